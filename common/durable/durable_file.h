// Reading and writing whole files safely, on top of the Platform's
// primitives.
//
// Every write here is flushed to the disk before it reports success, with
// the folder entries it made or changed, so that what a caller does next
// (deleting the incoming list, say) never rests on data that lives only in
// a cache. Each operation either completes or leaves the files it was
// given as they were; what a kill part-way may leave behind is a temporary
// file under a name of the programs' own, which the next run's recovery
// (RecoverInterruptedWork, common/run/program.h) takes away.
//
// Temporary names:
//   <file>.rewrite-tmp                  ReplaceFileContents, beside the file
//                                       a path finally names
//   <archive folder>/partial-copy.tmp   CopyToNewFile
//   a name the caller gives             WriteNewFileLike
//
// Renames that must not replace go through RenameWithoutReplacing or
// RenameToOwnName, which also work on file systems whose rename cannot
// refuse to replace (NFS, SMB, FUSE); each way they choose is one function
// in durable_file.cc, with its reason.
#ifndef COMMON_DURABLE_DURABLE_FILE_H_
#define COMMON_DURABLE_DURABLE_FILE_H_

#include <functional>
#include <string>
#include <string_view>

#include "common/os/platform.h"
#include "common/base/status.h"

// The temporary names above.
std::string RewriteTemporaryFor(const std::string& target);
std::string CopyTemporaryIn(const std::string& folder);

// Gives `from` the name `to`, failing with kExists when `to` is taken: one
// rename that refuses to replace, else (kNotSupported from it) a hard link
// `to` and the removal of `from`. kNotSupported when the file system offers
// neither. Killed part-way after the link, or when the removal of `from`
// fails, both names are left, naming the same file (unless another program
// gave `to` to another file meanwhile: `to` is never removed). On failure
// otherwise `from` is as it was.
// REQUIRES: `from` is a name that no other program gives to another file
// meanwhile (the removal after the link would remove that file).
Status RenameWithoutReplacing(platform::Platform& os, const std::string& from,
                              const std::string& to);

// Gives `from` the name `to`, failing with kExists when `to` is taken: one
// rename that refuses to replace, else a look that `to` is absent and a
// rename that replaces. `from` may be a name that other programs change at
// any moment: whatever it names at the rename is what moves.
// REQUIRES: the caller holds the program directory's lock, and `to` is a
// name that only the programs make, under that lock (a temporary name of
// theirs, the taken incoming list, a fresh archive copy): nothing can take
// it between the look and the rename.
Status RenameToOwnName(platform::Platform& os, const std::string& from,
                       const std::string& to);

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

// Opens `path` for reading (a link followed only when `follow`) into
// `*file`, and tells in `*same` whether the file opened is the one `named`
// describes: a name looked at and then opened may lead elsewhere by then.
Status OpenAsLookedAt(platform::Platform& os, const std::string& path, bool follow,
                      const platform::FileInfo& named, platform::File* file, bool* same);

// The result of Platform::CopyAttributes or CopyFolderAttributes, with a
// file system that keeps no permission bits (kNotSupported) taken as done:
// the file keeps what that file system gives every file, the lists already
// there included.
Status AttributesCopiedAsKept(const Status& copied);

// Creates the new file `path`, shared as the user's files usually are,
// with the permission bits, owner and group that `like` describes, holding
// `data`, flushed with its folder. It is written as the temporary file
// `temporary` (whatever is found there is removed first, never followed),
// flushed, and only then named `path` (RenameToOwnName), so that `path`
// never names a part of `data`, whenever the run stops. Fails with kExists
// when `path` is taken; on any other failure before the rename nothing is
// left at `path` and the temporary file is removed (a kill leaves it for
// the next run's recovery); a failure to flush the folder afterwards
// leaves `path` whole.
// REQUIRES: the caller holds the program directory's lock, and both names
// are the programs' own.
Status WriteNewFileLike(platform::Platform& os, const std::string& temporary,
                        const std::string& path, std::string_view data,
                        const platform::FileInfo& like);

// Replaces the contents of the existing regular file `path` with `data`,
// atomically: a reader, or the disk after a crash at any moment, sees
// either the old contents or the new ones. The new contents go into
// <target>.rewrite-tmp beside the file that `path` finally names (a link
// stays a link), are flushed, take the original's permission bits, owner
// and group (on Windows its attributes) and are renamed over it. On
// failure the original is as it was and the temporary file is removed.
Status ReplaceFileContents(platform::Platform& os, const std::string& path,
                           std::string_view data);

// The writeback of a file written from a given end on: each time what was
// written since it last started reaches a step (8 MB), it is handed to
// the system (Platform::StartWriteback), so that the flush that ends the
// writing finds little left.
class WritebackSteps {
 public:
  explicit WritebackSteps(uint64_t end = 0) : end_(end), started_(end) {}

  // After `bytes` more were written at the end of `file`.
  Status Wrote(platform::Platform& os, platform::Handle file, uint64_t bytes);

  // Hands over what is not on its way yet, if anything.
  Status StartRest(platform::Platform& os, platform::Handle file);

 private:
  uint64_t end_;      // where the next write goes
  uint64_t started_;  // bytes before this are on their way
};

// A new file written through a temporary one, in parts, for callers that
// make the contents piece by piece: the disk writes the first parts while
// the rest are made, and the final flush finds little left to do.
// ReplaceFileContents and CopyToNewFile below are written with it.
//
// Begin makes the temporary file (a name left there, or planted, is
// removed, never followed) with the attributes of the file it stands for,
// Put writes the next part, Commit flushes the file, gives it its name and
// flushes the folder. A failed call leaves the writer failed: later Puts do
// nothing and Commit returns that failure. Abandon, or a Commit that
// fails, removes the temporary file; the original is then as it was.
// When the writer is destroyed without either (an exception went past
// it), its file is closed and the temporary file stays for the next run's
// recovery to take away.
// REQUIRES: one thread at a time uses the writer.
class TemporaryFileWriter {
 public:
  explicit TemporaryFileWriter(platform::Platform& os) : os_(os), file_(&os) {}
  TemporaryFileWriter(const TemporaryFileWriter&) = delete;
  TemporaryFileWriter& operator=(const TemporaryFileWriter&) = delete;

  // Starts a rewrite of the existing regular file `path`, with the
  // guarantee of ReplaceFileContents.
  Status BeginRewrite(const std::string& path);

  // Writes the next part; returns the writer's failure, if any. Begin,
  // BeginRewrite and Put may be called on after a failure: they do nothing
  // then, and Commit returns the first failure.
  Status Put(std::string_view part);

  Status Commit();
  Status Abandon();

  // Whether Commit gave the file its name (a failure to flush the folder
  // afterwards leaves it there).
  bool named() const { return named_; }

 private:
  friend Status CopyToNewFile(platform::Platform&, std::string_view,
                              const platform::FileInfo&, const std::string&, bool*);
  friend Status WriteNewFileLike(platform::Platform&, const std::string&, const std::string&,
                                 std::string_view, const platform::FileInfo&);
  Status Begin(const std::string& temporary, bool shared, const platform::FileInfo& like,
               const std::string& target, bool replace, const char* action,
               const std::string& path);
  // Record `status` as the writer's failure when it is one (Failed with
  // the action and path in front) and return the writer's failure.
  Status Failed(const Status& status);
  Status Keep(const Status& status);

  platform::Platform& os_;
  platform::File file_;
  std::string temporary_;
  std::string target_;
  bool replace_ = true;
  const char* action_ = "";
  std::string path_;
  bool started_ = false;  // the temporary file exists
  bool named_ = false;
  Status failure_;
  WritebackSteps writeback_;
};

// Writes `contents` as the new file `to`, with the permission bits, owner
// and group that `like` describes, flushed to the disk with its folder.
// Fails, without touching it, when `to` exists. The copy is written as
// partial-copy.tmp in the folder of `to` and renamed when complete, so `to`
// never holds a partial copy; on failure the temporary file is removed.
// `*made` (when given) tells whether `to` holds the copy, even when a
// flush after the rename failed.
// REQUIRES: the caller holds the program directory's lock, so that no
// other run takes the names meanwhile.
Status CopyToNewFile(platform::Platform& os, std::string_view contents,
                     const platform::FileInfo& like, const std::string& to,
                     bool* made = nullptr);

// Gives the file `from` the new name `to` and deletes `from`, flushed to
// the disk: afterwards only `to` exists, with `from`'s bytes. `opened` is
// `from` open for reading (OpenForReadingAndFlushing), `contents` its bytes
// and `info` its description. One rename where the file system allows it
// (the bytes are flushed first, through `opened`, and both folders after);
// across file systems a copy of `contents` (CopyToNewFile) and a delete. A
// file that has other names, or a link, is always copied, so that nothing
// but this name's bytes moves. Fails, without touching `to`, when `to`
// exists. When the copy succeeds and the delete fails, both files are left
// and the error is returned. `*moved` (when given) tells whether `to` names
// the file or its copy, whatever failed afterwards: the caller's own
// outcome, which no look at the name `to` could tell, as another program
// may put a file there.
// REQUIRES: as for CopyToNewFile; `from` is a name of the programs' own
// that no other program gives to another file meanwhile, so the file moved
// is by construction the one read.
Status MoveToNewFile(platform::Platform& os, const std::string& from,
                     const platform::File& opened, std::string_view contents,
                     const platform::FileInfo& info, const std::string& to,
                     bool* moved = nullptr);

// Removes the name `path` (Platform::Remove). A file that another program
// still holds open, where the file system will not remove it meanwhile
// (kBusy), is asked for again a few times over about 1.3 seconds:
// a share through FUSE releases the handle of a program that has just
// ended (a run killed a moment ago) only after it has ended. A file still
// held then fails as an I/O error, not as kBusy: a run that removes a name
// has changed the folder by then, or is finishing what another run left,
// so it was not put off unchanged.
Status RemoveName(platform::Platform& os, const std::string& path);

// Removes `path` (RemoveName) when it is there; ok when it is not.
Status RemoveIfPresent(platform::Platform& os, const std::string& path);

#endif  // COMMON_DURABLE_DURABLE_FILE_H_
