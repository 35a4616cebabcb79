// Archiving the incoming list once its entries are safely appended.
#ifndef SORTER_ARCHIVE_H_
#define SORTER_ARCHIVE_H_

#include <cstdint>
#include <string>

#include "common/status.h"

// "CP_" + date + "_" + tick count + ".txt", the tick count in decimal with
// a minus sign when negative.
std::string ArchiveCopyName(const std::string& date, int32_t ticks);

// Creates the archive folder in `dir`. A failure (it exists already, most
// often) is absorbed: the archive copy then fails if the folder is missing.
void EnsureArchiveFolder(const std::string& dir);

// Copies the incoming list of `dir` to a new, time-stamped file in the
// archive folder, flushed to disk, and then deletes the incoming list; done
// as one rename where the file system allows it (MoveToNewFile). An
// existing copy of the same name is never overwritten: the run fails and
// the incoming list stays.
Status ArchiveIncomingList(const std::string& dir);

#endif  // SORTER_ARCHIVE_H_
