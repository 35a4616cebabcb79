// The programs' own records (the sorter's undo record, a tail rewrite's
// record): small files that only the programs write, in a folder that
// others may write to as well.
#ifndef COMMON_DURABLE_RECORD_FILE_H_
#define COMMON_DURABLE_RECORD_FILE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/os/platform.h"
#include "common/base/status.h"

// Reads the record at `path`. `*found` false when there is none, and also
// when what is there is not the running user's own regular file no larger
// than `largest` (a link, a pipe, another user's file): that is reported in
// `*warnings` and removed, never acted on. The record is opened without
// following a link or waiting on a pipe, and checked again once open.
Status ReadRecordFile(platform::Platform& os, const std::string& path, uint64_t largest,
                     std::string* text, bool* found, std::vector<std::string>* warnings);

// Removes `path` when it is there, and flushes its folder.
Status RemoveDurably(platform::Platform& os, const std::string& path);

// A number as the records write them: plain decimal digits, no sign, no
// space, no leading zero, within 64 bits.
bool ParsePlainNumber(std::string_view text, uint64_t* value);

#endif  // COMMON_DURABLE_RECORD_FILE_H_
