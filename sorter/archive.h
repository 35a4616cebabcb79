// Archiving the incoming list once its entries are safely appended.
#ifndef SORTER_ARCHIVE_H_
#define SORTER_ARCHIVE_H_

#include <cstdint>
#include <string>

#include "common/os/platform.h"
#include "common/base/status.h"
#include "sorter/incoming.h"

// "CP_" + date + "_" + tick count + ".txt", the tick count in decimal with
// a minus sign when negative.
std::string ArchiveCopyName(const std::string& date, int32_t ticks);

// Creates the archive folder of `dir` unless it is there, with the owner,
// group and permission bits of `dir`, less the others' right to write: in
// a folder anyone may write to, nobody else may put a file where an
// archive copy is to go. Ok when it exists as a folder afterwards, one
// that neither another user's link leads to nor belongs to another user
// (an account not trusted with the folder's records: such an owner could
// rename it away under the run, and put a link in its place).
Status MakeArchiveFolder(platform::Platform& os, const std::string& dir);

// Reads the tick count and the date and names the archive copy after
// them. Fails when a file of that name exists already.
Status ChooseArchiveCopy(platform::Platform& os, const std::string& dir, std::string* name);

// Moves the incoming list of `dir` to the archive copy `name` in the
// archive folder, flushed to disk (MoveToNewFile). An existing copy of the
// same name is never overwritten: the run fails and the incoming list
// stays. `*archived`: whether the list got its archive name (or its copy
// did), also when a step after that failed; that is the commit.
Status ArchiveIncomingList(platform::Platform& os, const std::string& dir,
                           const IncomingList& incoming, const std::string& name,
                           bool* archived);

#endif  // SORTER_ARCHIVE_H_
