// Reading and writing whole files safely, on top of the Platform's
// primitives.
//
// Every write here is flushed to the disk before it reports success, with
// the folder entries it made or changed, so that what a caller does next
// (deleting the incoming list, say) never rests on data that lives only in
// a cache. Each operation either completes or leaves the files it was
// given as they were; what a kill part-way may leave behind is a temporary
// file under a name of the programs' own, which RemoveLeftover takes away.
//
// Temporary names:
//   <file>.rewrite-tmp                  ReplaceFileContents, beside the file
//                                       a path finally names
//   <archive folder>/partial-copy.tmp   CopyToNewFile
//   <file>.archived-tmp                 MoveToNewFile, a copied file set
//                                       aside before it is deleted
#ifndef COMMON_DURABLE_DURABLE_FILE_H_
#define COMMON_DURABLE_DURABLE_FILE_H_

#include <string>
#include <string_view>

#include "common/os/platform.h"
#include "common/base/status.h"

// The temporary names above.
std::string RewriteTemporaryFor(const std::string& target);
std::string CopyTemporaryIn(const std::string& folder);
std::string ToBeDeletedNameFor(const std::string& path);

// Reads the whole of the regular file `path` into `*contents` and
// describes the file that was read in `*info` (taken from the open file,
// so it names what was read even if the name changes meanwhile). `follow`:
// whether a link at `path` is followed.
// On failure `*contents` is unspecified.
Status ReadWholeFile(platform::Platform& os, const std::string& path, bool follow,
                     std::string* contents, platform::FileInfo* info);

// Reads what is left of the open regular file `file` (named `path` in
// messages) into `*contents`, and describes it in `*info`.
Status ReadOpenFile(platform::Platform& os, const platform::File& file,
                    const std::string& path, std::string* contents,
                    platform::FileInfo* info);

// Creates the new file `path` for the running user only, writes `data` and
// flushes both the file and its folder. Fails with kExists when the name
// is taken; on any other failure nothing is left at `path`.
Status WriteNewFileDurably(platform::Platform& os, const std::string& path,
                           std::string_view data);

// Replaces the contents of the existing regular file `path` with `data`,
// atomically: a reader, or the disk after a crash at any moment, sees
// either the old contents or the new ones. The new contents go into
// <target>.rewrite-tmp beside the file that `path` finally names (a link
// stays a link), are flushed, take the original's permission bits, owner
// and group (on Windows its attributes) and are renamed over it. On
// failure the original is as it was and the temporary file is removed.
Status ReplaceFileContents(platform::Platform& os, const std::string& path,
                           std::string_view data);

// Writes `contents` as the new file `to`, with the permission bits, owner
// and group that `like` describes, flushed to the disk with its folder.
// Fails, without touching it, when `to` exists. The copy is written as
// partial-copy.tmp in the folder of `to` and renamed when complete, so `to`
// never holds a partial copy; on failure the temporary file is removed.
// REQUIRES: the caller holds the program directory's lock, so that no
// other run takes the names meanwhile.
Status CopyToNewFile(platform::Platform& os, std::string_view contents,
                     const platform::FileInfo& like, const std::string& to);

// Gives the file `from` the new name `to` and deletes `from`, flushed to
// the disk: afterwards only `to` exists, with `from`'s bytes. `opened` is
// `from` open for reading, `contents` its bytes and `info` its description.
// One atomic rename where the file system allows it (the bytes are flushed
// first, through `opened`, and both folders after); else a copy of
// `contents` (CopyToNewFile) and a delete. A file that has other names, or
// a link, is always copied, so that nothing but this name's bytes moves.
// Fails, without touching `to`, when `to` exists. When the copy succeeds
// and the delete fails, both files are left and the error is returned.
// When the name `from` has been given to another file since it was read,
// the copy is made from `contents` and that other file stays where it is.
// REQUIRES: as for CopyToNewFile; `from` is not written to meanwhile.
Status MoveToNewFile(platform::Platform& os, const std::string& from,
                     const platform::File& opened, std::string_view contents,
                     const platform::FileInfo& info, const std::string& to);

// Removes `path` when it is there; ok when it is not.
Status RemoveIfPresent(platform::Platform& os, const std::string& path);

#endif  // COMMON_DURABLE_DURABLE_FILE_H_
