// A Platform that keeps its files in memory, for running the programs'
// runs inside a test with faults no real disk makes on demand:
// - the Nth primitive call fails (an I/O error; a write fails half-way,
//   with half of its bytes written);
// - the power goes at the Nth call: that call and every later one fail and
//   do nothing, and LosePower then turns the files back into what the disk
//   would hold: each file's bytes as last flushed, and the names created,
//   renamed or removed since a flush of their folders undone (or kept).
//
// Names are plain strings joined with platform::JoinPath; a name's folder
// is platform::ParentOf of it. There are no pipes, and the only symbolic
// links are those PutLink makes. Files have owners and permission bits (see
// "Accounts" below). Other traits of
// real folders, and other programs acting at call N, are switched on in
// the block so marked below. The program directory is ProgramDir(), and it
// exists from the start.
#ifndef TESTS_FAKE_PLATFORM_H_
#define TESTS_FAKE_PLATFORM_H_

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/os/platform.h"

class FakePlatform : public platform::Platform {
 public:
  FakePlatform();

  static std::string ProgramDir();
  // `name` inside the program directory (a relative path such as
  // "Old_CProxies/x" is joined part by part).
  static std::string PathOf(const std::string& name);

  // Setting up and looking at the folder, outside the count of calls. The
  // files Put makes, and the folders MakeFolder makes, are on the disk.
  void Put(const std::string& name, const std::string& contents);
  void MakeFolder(const std::string& name);
  // Adds `data` to the end of the file, on the disk, keeping the file.
  void Append(const std::string& name, const std::string& data);
  // Replaces the bytes of the file, on the disk, keeping the file (as a
  // program that cuts it and writes it anew).
  void Rewrite(const std::string& name, const std::string& data);
  bool Has(const std::string& name) const;
  bool IsFolder(const std::string& name) const;
  std::string Get(const std::string& name) const;
  // The names in a folder of the program directory ("" for itself).
  std::vector<std::string> List(const std::string& folder = "") const;
  void Erase(const std::string& name) { names_.erase(PathOf(name)); }
  // A file outside the program directory, at the full path `path`, and
  // every name of the platform with its bytes ("" for a folder): for
  // checking that nothing outside the folder is touched.
  void PutOutside(const std::string& path, const std::string& contents);
  std::string GetOutside(const std::string& path) const;
  std::map<std::string, std::string> Everything() const;
  // A symbolic link of `owner`'s at `name`, on the disk, to the full path
  // `target` (a file PutOutside made, say). As on POSIX: Stat follows it
  // and says whether it belongs to the running account or root
  // (FileInfo::link_owned_by_me_or_root), ResolveLinks and the opens asked
  // to follow go to its target, other opens fail (ELOOP), and creating,
  // renaming or removing the name acts on the link itself. Only the last
  // name of a path is ever a link.
  void PutLink(const std::string& name, const std::string& target, uint32_t owner);

  // Faults. Calls are counted from 1 from the start (or the last Reset).
  int calls() const { return calls_; }
  void FailAt(int call) { fail_at_ = call; }
  void CrashAt(int call) { crash_at_ = call; }
  bool crashed() const { return dead_; }
  // Renames between folders fail as across file systems.
  void SetCrossDeviceRenames(bool on) { cross_device_ = on; }
  // Called before each counted call, with its number.
  void SetHook(std::function<void(FakePlatform&, int)> hook) { hook_ = std::move(hook); }
  // What the counted call in progress does, as its failure would say it
  // ("cannot close"): for hooks that act before some kinds of call only.
  const char* call_in_progress() const { return call_in_progress_; }
  // What the disk holds after the power went: files back to their flushed
  // bytes; names not yet flushed undone when `undo_names`, else kept. The
  // counters and faults are reset, and the machine runs again.
  void LosePower(bool undo_names);
  void Reset();
  // The folder's file system mounted again (the power came back, the stick
  // was plugged in again), where that gives every file a new identity: FAT
  // and exFAT number their files afresh at each mount, and FAT even while
  // mounted, once the system has forgotten a file it did not use for a
  // while. Outside the count of calls.
  void Remount();
  int remounts() const { return remounts_; }

  // Calls that could change what the disk holds (writes, flushes,
  // creations, renames, removals, truncations), made since the last Reset.
  int changing_calls() const { return changing_calls_; }
  // Bytes written since the last Reset.
  size_t bytes_written() const { return bytes_written_; }
  // Renames since the last Reset that replaced a file the run still had
  // open (on a network share that file would stay in the folder under a
  // name of the share's own until closed), and the run's files open now.
  int replaced_while_open() const { return replaced_while_open_; }
  size_t open_files() const { return open_.size(); }

  // The lines runs reported (ReportRun), each as "<program>: <line>", in
  // order. ReportRun is no counted call: it cannot fail.
  const std::vector<std::string>& reported() const { return reported_; }
  void ClearReported() { reported_.clear(); }
  // Each SteadyTime call (not counted) moves the clock on by this much, so
  // that every time a run measures between two readings is one step.
  static constexpr std::chrono::milliseconds kSteadyStep{25};

  // Programs started, in order. OpenProgram opens the file or folder at
  // the name (a link is never there), and where there is none, a program
  // of the program directory's owner's that stands in for one installed
  // there: runs start the deduplicator, and tests put none. A file that
  // another account puts at a free name (PutAs, in a hook before the
  // open) is the one opened.
  const std::vector<std::string>& started() const { return started_; }
  // The exit status every program started ends with (0 unless set).
  void SetProgramExitStatus(int status) { program_exit_status_ = status; }

  // ---- Accounts ----
  // Accounts are numbers, as POSIX user ids; root is 0, and groups are left
  // out. The program directory, the files Put makes and the folders
  // MakeFolder makes belong to kOwner (files 0644, folders 0755); a file or
  // folder a call creates belongs to the running account, or when that is
  // root to the folder's owner (a file 0644 when shared, else 0600). A call that a POSIX system would refuse for lack of
  // permission fails with "Permission denied": opening a file to read or
  // to write without the permission bit (the owner's bits for its owner,
  // the others' bits for everyone else; root may always); creating,
  // renaming or removing a name in a folder the account may not write to;
  // in a sticky folder (01000), renaming or removing a file that is
  // neither the account's nor in a folder of its own; giving a file away
  // (only root may; anyone else keeps it, as CopyAttributes says).
  static constexpr uint32_t kRoot = 0;
  static constexpr uint32_t kOwner = 1000;
  static constexpr uint32_t kOther = 1001;
  // The account the process runs as; kOwner from the start.
  void RunAs(uint32_t account) { account_ = account; }
  // Gives the file or folder `name` ("" for the program directory) to
  // `owner`, with the permission bits `mode`.
  void SetOwner(const std::string& name, uint32_t owner, uint32_t mode);
  uint32_t OwnerOf(const std::string& name) const;
  uint32_t ModeOf(const std::string& name) const;
  // Another program of `account` creates the file `name` with `contents`,
  // on the disk, outside the count of calls: only where that account may
  // create the name (the folder's bits, as for a call), and only when the
  // name is free. Returns whether it did.
  bool PutAs(uint32_t account, const std::string& name, const std::string& contents);
  Status MayRemove(const std::string& path, bool* allowed) override;
  bool RunsAsRoot() override { return account_ == kRoot; }
  // From the mode alone, and the fake keeps no access lists: groups are
  // left out here, so a folder writable by its group counts as shared with
  // other accounts.
  Status WhoElseMayReplaceFiles(const std::string& dir, bool* group, bool* others,
                                std::vector<std::string>* listed) override;
  Status IsTrustedOwner(platform::Handle file, const std::string& folder, bool* trusted,
                        std::string* owner) override;
  Status IsTrustedFolderOwner(const std::string& path, bool* trusted,
                              std::string* owner) override;
  // ---- end of Accounts ----

  // ---- Folders as users have them, and other programs in them ----
  // Traits that the local disk of one account lacks, each off by default
  // (the default is a local Linux file system of the list's owner: leases,
  // renames that refuse to replace, hard links, identities that stay).
  // No leases (another account's list, NFS, SMB, FUSE, Windows without
  // its sharing modes): LeaseForWriting answers kNotSupported.
  void SetNoLeases(bool on) { no_leases_ = on; }
  // Not a local disk (FUSE, a network share): IsOnLocalDisk answers false,
  // and another program's open file (OpenElsewhere) is a writer on the
  // server, which no lease here sees: it neither breaks one nor keeps one
  // from being granted.
  void SetNotLocalDisk(bool on) { not_local_disk_ = on; }
  // No rename without replacing (NFS, SMB, FUSE): kNotSupported.
  void SetNoRenameWithoutReplacing(bool on) { no_rename_noreplace_ = on; }
  // No hard links (FAT, many SMB shares): Link answers kNotSupported.
  void SetNoHardLinks(bool on) { no_hard_links_ = on; }
  // No permission bits (FAT through FUSE, SMB without Unix extensions):
  // CopyAttributes and CopyFolderAttributes answer kNotSupported, and a
  // file keeps the bits it was made with.
  void SetNoPermissionBits(bool on) { no_permission_bits_ = on; }
  // A file's identity comes from its folder and its place in it (FAT and
  // exFAT): it changes when the file is renamed.
  void SetIdentityFromPlace(bool on) { identity_from_place_ = on; }
  // Files numbered afresh at each mount (FAT, exFAT): LosePower ends with
  // a Remount.
  void SetRenumberedOnRemount(bool on) { renumbered_on_remount_ = on; }
  // A file that another program holds open (OpenElsewhere) cannot be
  // removed: Remove answers kBusy, as a share through FUSE does while it
  // gives up the handle of a program that has just ended.
  void SetNoRemovalWhileOpen(bool on) { no_removal_while_open_ = on; }
  // A folder kind as the sweeps go over them: the traits above, all at
  // once, each off unless the kind names it.
  struct FolderKind {
    const char* name = "";
    bool no_leases = false;
    bool cross_device = false;  // the archive folder on another disk
    bool no_rename_noreplace = false;
    bool no_hard_links = false;
    bool identity_from_place = false;
    bool renumbered_on_remount = false;
    bool no_permission_bits = false;
    bool not_local_disk = false;
  };
  void SetFolderKind(const FolderKind& kind) {
    SetNoLeases(kind.no_leases);
    SetCrossDeviceRenames(kind.cross_device);
    SetNoRenameWithoutReplacing(kind.no_rename_noreplace);
    SetNoHardLinks(kind.no_hard_links);
    SetIdentityFromPlace(kind.identity_from_place);
    SetRenumberedOnRemount(kind.renumbered_on_remount);
    SetNoPermissionBits(kind.no_permission_bits);
    SetNotLocalDisk(kind.not_local_disk);
  }
  // Another program's open file, outside the count of calls. Opening it
  // breaks a lease held on the file; it then waits (its writes are held
  // back) until the lease is given up. While it is open no lease is
  // granted. Writes go to the end of the file, wherever it is named by
  // then. OpenElsewhere creates the file when the name is absent.
  int OpenElsewhere(const std::string& name);
  void WriteElsewhere(int program, const std::string& data);
  void CloseElsewhere(int program);
  // The last call that looked at the file `program` opened (also once it
  // has closed it) through a handle of the run (StatHandle): what it wrote
  // after that is past the run's last look. 0 when none did.
  int LastLookAt(int program) const;
  // Milliseconds spent in Sleep since the last Reset, and of them those
  // spent holding a folder lock.
  int64_t slept_ms() const { return slept_ms_; }
  int64_t slept_locked_ms() const { return slept_locked_ms_; }
  // A second name, outside the folder's own, for the file `name` (a hard
  // link elsewhere on the same file system).
  void AddName(const std::string& name, const std::string& other_path);
  // Another run holds the folder's lock and keeps it: LockFolder waits
  // all of its wait (counted in slept_ms) and fails as the systems do
  // then, with kBusy. `lock_attempts` counts the calls of LockFolder.
  void SetLockedElsewhere(bool on) { locked_elsewhere_ = on; }
  int lock_attempts() const { return lock_attempts_; }

  // Platform.
  void PrepareProcess() override {}
  Status ProgramDirectory(std::string* dir) override;
  int32_t TickCount() override { return ticks_++; }
  std::string LocalDate() override { return "12-22-2026"; }
  std::chrono::nanoseconds SteadyTime() override { return kSteadyStep * ++steady_readings_; }
  Status Stat(const std::string& path, platform::FileInfo* info) override;
  Status ResolveLinks(const std::string& path, std::string* target) override;
  Status OpenForReading(const std::string& path, bool follow, platform::Handle* file) override;
  Status OpenForReadingAndFlushing(const std::string& path, bool follow,
                                   platform::Handle* file) override;
  Status OpenForAppending(const std::string& path, bool follow,
                          platform::Handle* file) override;
  Status CreateExclusive(const std::string& path, bool shared, platform::Handle* file) override;
  Status StatHandle(platform::Handle file, platform::FileInfo* info) override;
  Status ReadAt(platform::Handle file, uint64_t offset, char* buffer, size_t size,
                size_t* got) override;
  Status Write(platform::Handle file, std::string_view data) override;
  Status Truncate(platform::Handle file, uint64_t length) override;
  Status Sync(platform::Handle file) override;
  // Counted, and fails as any call may, but makes nothing durable.
  Status StartWriteback(platform::Handle file, uint64_t offset, uint64_t length) override;
  Status CopyAttributes(platform::Handle file, const platform::FileInfo& like) override;
  Status Close(platform::Handle file) override;
  // Counted as a call, and fails as any may, unreported.
  void CloseWithoutWaiting(platform::Handle file) override;
  Status LeaseForWriting(platform::Handle file) override;
  Status IsOnLocalDisk(platform::Handle file, bool* local) override;
  Status MayReplaceWhileOpen(platform::Handle file, bool* may) override;
  Status LeaseStillHeld(platform::Handle file, bool* held) override;
  Status EndLease(platform::Handle file) override;
  Status Link(const std::string& from, const std::string& to) override;
  void Sleep(std::chrono::milliseconds duration) override;
  Status CreateFolder(const std::string& path) override;
  Status CopyFolderAttributes(const std::string& path, const platform::FileInfo& like) override;
  Status SyncFolder(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to, bool replace) override;
  Status Remove(const std::string& path) override;
  Status LockFolder(const std::string& dir, std::chrono::milliseconds wait,
                    platform::Handle* lock) override;
  void UnlockFolder(platform::Handle) override { --locks_held_; }
  Status OpenProgram(const std::string& path, bool follow, platform::Handle* program) override;
  // Starts nothing: a folder fails as a start, anything else ends with
  // the exit status set.
  Status RunProgram(platform::Handle program, const std::string& path,
                    int* exit_status) override;
  void ReportRun(const char* program, const std::string& line) override {
    reported_.push_back(std::string(program) + ": " + line);
  }

 private:
  struct Node {
    bool folder = false;
    uint64_t inode = 0;
    std::string data;    // what the file holds now
    std::string synced;  // what the disk holds for sure
    int64_t modified = 0;
    // Accounts.
    uint32_t owner = 0;
    uint32_t mode = 0;
    // The run's handle that holds a lease on the file (kNoHandle: none),
    // and whether another program has asked to open it since.
    platform::Handle lease = platform::kNoHandle;
    bool lease_broken = false;
    int last_look = 0;  // the call that last looked at it through a handle
    std::string link;   // a symbolic link's target, a full path ("" for none)
  };
  // Another program's open file.
  struct ProgramFile {
    std::shared_ptr<Node> node;
    bool waiting = false;  // behind a lease, with its writes held back
    std::string held_back;
  };
  struct OpenFile {
    std::shared_ptr<Node> node;
    size_t position = 0;
    bool append = false;
    bool writable = false;
  };
  // A change of names, undone when the power goes before every folder it
  // touched has been flushed after it.
  struct NameChange {
    std::set<std::string> folders;
    std::map<std::string, std::shared_ptr<Node>> before;  // path -> node (null: none)
    bool durable = false;
  };

  // Counts the call; returns the error to report when it is to fail.
  bool Failing(const char* what, const std::string& path, Status* error);
  void ChangeNames(const std::map<std::string, std::shared_ptr<Node>>& after);
  // A name set outside the count of calls is on the disk, and so is every
  // change of names in its folder before it.
  void OnTheDisk(const std::string& path);
  OpenFile* Find(platform::Handle file);
  std::shared_ptr<Node> NodeAt(const std::string& path) const;
  // The path that `path` finally names, its links followed; "" for a loop.
  std::string Resolved(const std::string& path) const;
  // The file an open of `path` reaches: a link's target when `follow`;
  // else, for a link, the failure of an open that does not follow one.
  Status NodeToOpen(const char* action, const std::string& path, bool follow,
                    std::shared_ptr<Node>* node) const;
  bool FolderExists(const std::string& path) const;
  uint64_t LinksTo(const Node* node) const;
  std::shared_ptr<Node> NewNode(bool folder);
  void Describe(const Node& node, platform::FileInfo* info) const;

  // ---- Accounts ----
  bool MayRead(const Node& node) const;
  bool MayWrite(const Node& node) const;
  // Whether the running account may create, rename or remove the name
  // `path`, whose file is `node` (null for a name not taken).
  bool MayChangeName(const std::string& path, const Node* node) const;
  // Who a file or folder created at `path` belongs to: the running
  // account, or (for root) the folder's owner.
  uint32_t NewOwnerIn(const std::string& path) const;
  // IsTrustedOwner's answer for a file or folder of `uid` in `folder`.
  Status OwnerTrusted(uint32_t uid, const std::string& folder, bool* trusted,
                      std::string* owner) const;
  uint32_t account_ = kOwner;
  // ---- end of Accounts ----
  bool OpenedByOthers(const Node* node, platform::Handle self) const;
  void GiveUpLease(Node* node);

  std::map<std::string, std::shared_ptr<Node>> names_;
  std::vector<NameChange> changes_;
  std::map<platform::Handle, OpenFile> open_;
  int replaced_while_open_ = 0;
  platform::Handle next_handle_ = 3;
  uint64_t next_inode_ = 100;
  int64_t clock_ = 1;
  int32_t ticks_ = 1000;
  int calls_ = 0;
  int fail_at_ = 0;
  int crash_at_ = 0;
  bool dead_ = false;
  bool cross_device_ = false;
  std::function<void(FakePlatform&, int)> hook_;
  const char* call_in_progress_ = "";
  std::vector<std::string> started_;
  std::vector<std::string> reported_;
  int64_t steady_readings_ = 0;
  int program_exit_status_ = 0;
  Status error_;
  int changing_calls_ = 0;
  size_t bytes_written_ = 0;

  bool no_leases_ = false;
  bool not_local_disk_ = false;
  bool no_rename_noreplace_ = false;
  bool no_hard_links_ = false;
  bool no_permission_bits_ = false;
  bool identity_from_place_ = false;
  bool renumbered_on_remount_ = false;
  int remounts_ = 0;
  bool no_removal_while_open_ = false;
  std::map<int, ProgramFile> programs_;
  std::map<int, std::shared_ptr<Node>> opened_by_programs_;
  int next_program_ = 1;
  int64_t slept_ms_ = 0;
  int64_t slept_locked_ms_ = 0;
  int locks_held_ = 0;
  bool locked_elsewhere_ = false;
  int lock_attempts_ = 0;
};

#endif  // TESTS_FAKE_PLATFORM_H_
