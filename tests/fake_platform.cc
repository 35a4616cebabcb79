#include "tests/fake_platform.h"

#include <algorithm>

using platform::FileInfo;
using platform::FileKind;
using platform::Handle;
using platform::kNoHandle;

namespace {

Status Fault(const char* what, const std::string& path, const char* why,
             Status::Code code = Status::Code::kIoError) {
  return Status::Error(what, path, why, code);
}

constexpr char kDenied[] = "Permission denied";

}  // namespace

FakePlatform::FakePlatform() {
  auto dir = NewNode(true);
  names_[ProgramDir()] = dir;
}

// ---- Accounts ----

void FakePlatform::SetOwner(const std::string& name, uint32_t owner, uint32_t mode) {
  auto node = NodeAt(name.empty() ? ProgramDir() : PathOf(name));
  node->owner = owner;
  node->mode = mode;
}

uint32_t FakePlatform::OwnerOf(const std::string& name) const {
  return NodeAt(name.empty() ? ProgramDir() : PathOf(name))->owner;
}

uint32_t FakePlatform::ModeOf(const std::string& name) const {
  return NodeAt(name.empty() ? ProgramDir() : PathOf(name))->mode;
}

bool FakePlatform::PutAs(uint32_t account, const std::string& name, const std::string& contents) {
  const std::string path = PathOf(name);
  if (NodeAt(path) != nullptr || !FolderExists(platform::ParentOf(path))) return false;
  const uint32_t running = account_;
  account_ = account;
  const bool allowed = MayChangeName(path, nullptr);
  account_ = running;
  if (!allowed) return false;
  auto node = NewNode(false);
  node->data = node->synced = contents;
  node->owner = account;
  names_[path] = node;
  OnTheDisk(path);
  return true;
}

bool FakePlatform::MayRead(const Node& node) const {
  if (account_ == kRoot) return true;
  return (node.mode & (node.owner == account_ ? 0400u : 0004u)) != 0;
}

bool FakePlatform::MayWrite(const Node& node) const {
  if (account_ == kRoot) return true;
  return (node.mode & (node.owner == account_ ? 0200u : 0002u)) != 0;
}

bool FakePlatform::MayChangeName(const std::string& path, const Node* node) const {
  if (account_ == kRoot) return true;
  auto folder = NodeAt(platform::ParentOf(path));
  if (folder == nullptr) return true;  // the call fails for that
  if (!MayWrite(*folder)) return false;
  const bool sticky = (folder->mode & 01000u) != 0;
  return !sticky || node == nullptr || node->owner == account_ || folder->owner == account_;
}

uint32_t FakePlatform::NewOwnerIn(const std::string& path) const {
  auto folder = NodeAt(platform::ParentOf(path));
  return account_ == kRoot && folder != nullptr ? folder->owner : account_;
}

Status FakePlatform::MayRemove(const std::string& path, bool* allowed) {
  Status error;
  if (Failing("cannot look at", path, &error)) return error;
  auto node = NodeAt(path);
  if (node == nullptr) return Fault("cannot look at", path, "no such file", Status::Code::kNotFound);
  *allowed = MayChangeName(path, node.get());
  return Status();
}

Status FakePlatform::IsTrustedOwner(Handle file, const std::string& folder, bool* trusted,
                                    std::string* owner) {
  Status error;
  if (Failing("cannot look at", "an open file", &error)) return error;
  OpenFile* open = Find(file);
  if (open == nullptr) return Fault("cannot look at", "an open file", "bad handle");
  return OwnerTrusted(open->node->owner, folder, trusted, owner);
}

Status FakePlatform::IsTrustedFolderOwner(const std::string& path, bool* trusted,
                                          std::string* owner) {
  Status error;
  if (Failing("cannot look at", path, &error)) return error;
  auto node = NodeAt(path);
  if (node == nullptr) return Fault("cannot look at", path, "no such file", Status::Code::kNotFound);
  return OwnerTrusted(node->owner, platform::ParentOf(path), trusted, owner);
}

Status FakePlatform::OwnerTrusted(uint32_t uid, const std::string& folder, bool* trusted,
                                  std::string* owner) const {
  auto dir = NodeAt(folder);
  if (dir == nullptr) return Fault("cannot look at", folder, "no such folder");
  *trusted = uid == account_ || uid == kRoot || uid == dir->owner;
  *owner = "uid " + std::to_string(uid);
  return Status();
}

// ---- end of Accounts ----

std::string FakePlatform::ProgramDir() { return platform::JoinPath("", "lists"); }

std::string FakePlatform::PathOf(const std::string& name) {
  std::string path = ProgramDir();
  size_t start = 0;
  while (start <= name.size()) {
    const size_t slash = name.find('/', start);
    const size_t end = slash == std::string::npos ? name.size() : slash;
    if (end > start) path = platform::JoinPath(path, name.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return path;
}

std::shared_ptr<FakePlatform::Node> FakePlatform::NewNode(bool folder) {
  auto node = std::make_shared<Node>();
  node->folder = folder;
  node->inode = next_inode_++;
  node->modified = clock_++;
  node->owner = account_;
  node->mode = folder ? 0755 : 0644;
  return node;
}

void FakePlatform::Describe(const Node& node, FileInfo* info) const {
  info->kind = node.folder ? FileKind::kFolder : FileKind::kRegular;
  info->size = node.data.size();
  info->device = 1;
  info->inode = node.inode;
  info->modified_ns = node.modified;
  info->links = LinksTo(&node);
  info->mode = node.mode;
  info->owner = node.owner;
  info->group = node.owner;
  info->owned_by_me = node.owner == account_;
  info->read_only = (node.mode & 0222u) == 0;
}

void FakePlatform::Put(const std::string& name, const std::string& contents) {
  auto node = NewNode(false);
  node->data = node->synced = contents;
  node->owner = kOwner;
  names_[PathOf(name)] = node;
  OnTheDisk(PathOf(name));
}

void FakePlatform::OnTheDisk(const std::string& path) {
  // A name that reached the disk took the changes of its folder before it
  // along (a file system writes a folder's changes in order): the power
  // cannot undo a rename and keep the file that took its name afterwards.
  const std::string folder = platform::ParentOf(path);
  for (NameChange& change : changes_) {
    if (change.folders.erase(folder) > 0 && change.folders.empty()) change.durable = true;
  }
}

void FakePlatform::PutOutside(const std::string& path, const std::string& contents) {
  auto node = NewNode(false);
  node->data = node->synced = contents;
  names_[path] = node;
}

std::string FakePlatform::GetOutside(const std::string& path) const {
  auto node = NodeAt(path);
  return node == nullptr ? std::string() : node->data;
}

void FakePlatform::PutLink(const std::string& name, const std::string& target, uint32_t owner) {
  auto node = NewNode(false);
  node->link = target;
  node->owner = owner;
  node->mode = 0777;
  names_[PathOf(name)] = node;
  OnTheDisk(PathOf(name));
}

std::map<std::string, std::string> FakePlatform::Everything() const {
  std::map<std::string, std::string> all;
  for (const auto& [path, node] : names_) all[path] = node->folder ? "" : node->data;
  return all;
}

void FakePlatform::Append(const std::string& name, const std::string& data) {
  auto node = NodeAt(PathOf(name));
  node->data += data;
  node->synced = node->data;
  node->modified = clock_++;
}

void FakePlatform::Rewrite(const std::string& name, const std::string& data) {
  auto node = NodeAt(PathOf(name));
  node->data = node->synced = data;
  node->modified = clock_++;
}

void FakePlatform::MakeFolder(const std::string& name) {
  auto node = NewNode(true);
  node->owner = kOwner;
  names_[PathOf(name)] = node;
}

bool FakePlatform::Has(const std::string& name) const { return NodeAt(PathOf(name)) != nullptr; }

bool FakePlatform::IsFolder(const std::string& name) const {
  auto node = NodeAt(PathOf(name));
  return node != nullptr && node->folder;
}

std::string FakePlatform::Get(const std::string& name) const {
  auto node = NodeAt(PathOf(name));
  return node == nullptr ? std::string() : node->data;
}

std::vector<std::string> FakePlatform::List(const std::string& folder) const {
  const std::string dir = folder.empty() ? ProgramDir() : PathOf(folder);
  std::vector<std::string> names;
  for (const auto& [path, node] : names_) {
    if (platform::ParentOf(path) == dir) names.push_back(path.substr(dir.size() + 1));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void FakePlatform::LosePower(bool undo_names) {
  if (undo_names) {
    for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
      if (change->durable) continue;
      for (const auto& [path, node] : change->before) {
        if (node == nullptr) {
          names_.erase(path);
        } else {
          names_[path] = node;
        }
      }
    }
  }
  for (auto& [path, node] : names_) node->data = node->synced;
  programs_.clear();
  Reset();
  if (renumbered_on_remount_) Remount();
}

void FakePlatform::Remount() {
  // A file with two names is still one file.
  ++remounts_;
  std::set<Node*> renumbered;
  for (auto& [path, node] : names_) {
    if (renumbered.insert(node.get()).second) node->inode = next_inode_++;
  }
}

void FakePlatform::Reset() {
  changes_.clear();
  open_.clear();
  calls_ = 0;
  changing_calls_ = 0;
  bytes_written_ = 0;
  replaced_while_open_ = 0;
  fail_at_ = 0;
  crash_at_ = 0;
  dead_ = false;
  hook_ = nullptr;
  slept_ms_ = 0;
  slept_locked_ms_ = 0;
  locks_held_ = 0;
  // The run's handles are gone, and their leases with them.
  for (auto& [path, node] : names_) {
    if (node->lease != platform::kNoHandle) GiveUpLease(node.get());
  }
}

bool FakePlatform::Failing(const char* what, const std::string& path, Status* error) {
  ++calls_;
  call_in_progress_ = what;
  if (hook_) hook_(*this, calls_);
  if (calls_ == crash_at_) dead_ = true;
  if (dead_) {
    *error = Fault(what, path, "the power went");
    return true;
  }
  if (calls_ == fail_at_) {
    *error = Fault(what, path, "Input/output error (injected)");
    return true;
  }
  return false;
}

std::shared_ptr<FakePlatform::Node> FakePlatform::NodeAt(const std::string& path) const {
  auto it = names_.find(path);
  return it == names_.end() ? nullptr : it->second;
}

std::string FakePlatform::Resolved(const std::string& path) const {
  std::string at = path;
  // Linux gives up after 40 links (ELOOP).
  for (int links = 0; links <= 40; ++links) {
    auto node = NodeAt(at);
    if (node == nullptr || node->link.empty()) return at;
    at = node->link;
  }
  return std::string();
}

bool FakePlatform::FolderExists(const std::string& path) const {
  auto node = NodeAt(path);
  return node != nullptr && node->folder;
}

uint64_t FakePlatform::LinksTo(const Node* node) const {
  uint64_t links = 0;
  for (const auto& [path, other] : names_) links += other.get() == node;
  return links;
}

void FakePlatform::ChangeNames(const std::map<std::string, std::shared_ptr<Node>>& after) {
  NameChange change;
  for (const auto& [path, node] : after) {
    change.folders.insert(platform::ParentOf(path));
    change.before[path] = NodeAt(path);
    if (node == nullptr) {
      names_.erase(path);
    } else {
      names_[path] = node;
    }
  }
  changes_.push_back(std::move(change));
}

FakePlatform::OpenFile* FakePlatform::Find(Handle file) {
  auto it = open_.find(file);
  return it == open_.end() ? nullptr : &it->second;
}

Status FakePlatform::ProgramDirectory(std::string* dir) {
  *dir = ProgramDir();
  return Status();
}

Status FakePlatform::Stat(const std::string& path, FileInfo* info) {
  Status error;
  if (Failing("cannot look at", path, &error)) return error;
  *info = FileInfo();
  auto node = NodeAt(path);
  if (node != nullptr && !node->link.empty()) {
    info->link = true;
    info->link_owned_by_me_or_root = node->owner == account_ || node->owner == kRoot;
    const std::string target = Resolved(path);
    if (target.empty()) return Fault("cannot look at", path, "Too many levels of symbolic links");
    // A link to nothing describes an absent file.
    node = NodeAt(target);
  }
  if (node == nullptr) return Status();
  Describe(*node, info);
  return Status();
}

Status FakePlatform::ResolveLinks(const std::string& path, std::string* target) {
  Status error;
  if (Failing("cannot resolve", path, &error)) return error;
  const std::string resolved = Resolved(path);
  if (resolved.empty()) return Fault("cannot resolve", path, "Too many levels of symbolic links");
  if (NodeAt(resolved) == nullptr) {
    return Fault("cannot resolve", path, "no such file", Status::Code::kNotFound);
  }
  *target = resolved;
  return Status();
}

Status FakePlatform::OpenForReadingAndFlushing(const std::string& path, bool follow,
                                               Handle* file) {
  return OpenForReading(path, follow, file);
}

Status FakePlatform::NodeToOpen(const char* action, const std::string& path, bool follow,
                                std::shared_ptr<Node>* node) const {
  *node = NodeAt(path);
  if (*node == nullptr || (*node)->link.empty()) return Status();
  if (!follow) return Fault(action, path, "Too many levels of symbolic links");
  *node = NodeAt(Resolved(path));
  return Status();
}

Status FakePlatform::OpenForReading(const std::string& path, bool follow, Handle* file) {
  Status error;
  if (Failing("cannot open", path, &error)) return error;
  std::shared_ptr<Node> node;
  RETURN_IF_ERROR(NodeToOpen("cannot open", path, follow, &node));
  if (node == nullptr) return Fault("cannot open", path, "no such file", Status::Code::kNotFound);
  if (!MayRead(*node)) return Fault("cannot open", path, kDenied);
  // A real open would wait for the run's own lease to be given up.
  if (node->lease != kNoHandle) return Fault("cannot open", path, "waits for its own lease");
  OpenFile open;
  open.node = node;
  *file = next_handle_++;
  open_[*file] = open;
  return Status();
}

Status FakePlatform::OpenForAppending(const std::string& path, bool follow, Handle* file) {
  ++changing_calls_;
  Status error;
  if (Failing("cannot open for appending", path, &error)) return error;
  std::shared_ptr<Node> node;
  RETURN_IF_ERROR(NodeToOpen("cannot open for appending", path, follow, &node));
  if (node == nullptr) {
    return Fault("cannot open for appending", path, "no such file", Status::Code::kNotFound);
  }
  if (node->folder) return Fault("cannot open for appending", path, "is a folder");
  if (!MayWrite(*node)) return Fault("cannot open for appending", path, kDenied);
  OpenFile open;
  open.node = node;
  open.append = open.writable = true;
  *file = next_handle_++;
  open_[*file] = open;
  return Status();
}

Status FakePlatform::CreateExclusive(const std::string& path, bool shared, Handle* file) {
  ++changing_calls_;
  Status error;
  if (Failing("cannot create", path, &error)) return error;
  if (NodeAt(path) != nullptr) return Fault("cannot create", path, "exists", Status::Code::kExists);
  if (!FolderExists(platform::ParentOf(path))) {
    return Fault("cannot create", path, "no such folder", Status::Code::kNotFound);
  }
  if (!MayChangeName(path, nullptr)) return Fault("cannot create", path, kDenied);
  auto node = NewNode(false);
  node->owner = NewOwnerIn(path);
  node->mode = shared ? 0644 : 0600;
  ChangeNames({{path, node}});
  OpenFile open;
  open.node = node;
  open.writable = true;
  *file = next_handle_++;
  open_[*file] = open;
  return Status();
}

Status FakePlatform::StatHandle(Handle file, FileInfo* info) {
  Status error;
  if (Failing("cannot look at", "an open file", &error)) return error;
  OpenFile* open = Find(file);
  if (open == nullptr) return Fault("cannot look at", "an open file", "bad handle");
  *info = FileInfo();
  Describe(*open->node, info);
  open->node->last_look = calls_;
  return Status();
}

Status FakePlatform::ReadAt(Handle file, uint64_t offset, char* buffer, size_t size,
                            size_t* got) {
  Status error;
  if (Failing("cannot read", "an open file", &error)) return error;
  OpenFile* open = Find(file);
  if (open == nullptr) return Fault("cannot read", "an open file", "bad handle");
  const std::string& data = open->node->data;
  const size_t at = static_cast<size_t>(offset);
  const size_t n = at >= data.size() ? 0 : std::min(size, data.size() - at);
  std::copy_n(data.data() + at, n, buffer);
  *got = n;
  return Status();
}

Status FakePlatform::Write(Handle file, std::string_view data) {
  ++changing_calls_;
  OpenFile* open = Find(file);
  const bool failing = Failing("cannot write", "an open file", &error_);
  if (open == nullptr || !open->writable) return Fault("cannot write", "an open file", "bad handle");
  if (failing && dead_) return error_;
  std::string_view written = failing ? data.substr(0, data.size() / 2) : data;
  std::string& bytes = open->node->data;
  if (open->append) open->position = bytes.size();
  if (bytes.size() < open->position + written.size()) bytes.resize(open->position + written.size());
  bytes.replace(open->position, written.size(), written.data(), written.size());
  open->position += written.size();
  bytes_written_ += written.size();
  open->node->modified = clock_++;
  if (failing) return Fault("cannot write", "an open file", "No space left on device (injected)");
  return Status();
}

Status FakePlatform::Truncate(Handle file, uint64_t length) {
  ++changing_calls_;
  Status error;
  if (Failing("cannot truncate", "an open file", &error)) return error;
  OpenFile* open = Find(file);
  if (open == nullptr || !open->writable) return Fault("cannot truncate", "an open file", "bad handle");
  open->node->data.resize(static_cast<size_t>(length));
  open->node->modified = clock_++;
  return Status();
}

Status FakePlatform::Sync(Handle file) {
  ++changing_calls_;
  Status error;
  if (Failing("cannot flush", "an open file", &error)) return error;
  OpenFile* open = Find(file);
  if (open == nullptr) return Fault("cannot flush", "an open file", "bad handle");
  open->node->synced = open->node->data;
  return Status();
}

Status FakePlatform::StartWriteback(Handle file, uint64_t, uint64_t) {
  Status error;
  if (Failing("cannot write", "an open file", &error)) return error;
  if (Find(file) == nullptr) return Fault("cannot write", "an open file", "bad handle");
  return Status();
}

Status FakePlatform::CopyAttributes(Handle file, const FileInfo& like) {
  ++changing_calls_;
  Status error;
  if (Failing("cannot set the attributes of", "an open file", &error)) return error;
  OpenFile* open = Find(file);
  if (open == nullptr) return Fault("cannot set the attributes of", "an open file", "bad handle");
  if (no_permission_bits_) {
    return Fault("cannot set the permissions of", "an open file", "Function not implemented",
                 Status::Code::kNotSupported);
  }
  Node& node = *open->node;
  // Only root gives a file away; anyone else keeps it, as on Linux.
  if (account_ == kRoot) node.owner = like.owner;
  if (account_ != kRoot && node.owner != account_) {
    return Fault("cannot set the permissions of", "an open file", kDenied);
  }
  node.mode = like.mode & 07777u;
  return Status();
}

Status FakePlatform::Close(Handle file) {
  Status error;
  const bool failing = Failing("cannot close", "an open file", &error);
  // The handle is gone either way, and its lease with it.
  OpenFile* open = Find(file);
  if (open != nullptr && open->node->lease == file) GiveUpLease(open->node.get());
  open_.erase(file);
  return failing ? error : Status();
}

void FakePlatform::CloseWithoutWaiting(Handle file) {
  const Status closed = Close(file);
  (void)closed;  // only read from: nothing to lose
}

Status FakePlatform::LeaseForWriting(Handle file) {
  Status error;
  if (Failing("cannot lease", "an open file", &error)) return error;
  OpenFile* open = Find(file);
  if (open == nullptr) return Fault("cannot lease", "an open file", "bad handle");
  if (no_leases_) {
    return Fault("cannot lease", "an open file", "no leases here", Status::Code::kNotSupported);
  }
  if (OpenedByOthers(open->node.get(), file)) {
    return Fault("cannot take", "an open file", "open elsewhere", Status::Code::kBusy);
  }
  open->node->lease = file;
  open->node->lease_broken = false;
  return Status();
}

Status FakePlatform::IsOnLocalDisk(Handle file, bool* local) {
  Status error;
  if (Failing("cannot look at the file system of", "an open file", &error)) return error;
  if (Find(file) == nullptr) {
    return Fault("cannot look at the file system of", "an open file", "bad handle");
  }
  *local = !not_local_disk_;
  return Status();
}

Status FakePlatform::MayReplaceWhileOpen(Handle file, bool* may) {
  // As on Linux: where the file lies on a local disk.
  return IsOnLocalDisk(file, may);
}

Status FakePlatform::LeaseStillHeld(Handle file, bool* held) {
  Status error;
  if (Failing("cannot look at the lease of", "an open file", &error)) return error;
  OpenFile* open = Find(file);
  if (open == nullptr) return Fault("cannot look at the lease of", "an open file", "bad handle");
  *held = open->node->lease == file && !open->node->lease_broken;
  return Status();
}

Status FakePlatform::CopyFolderAttributes(const std::string& path, const FileInfo& like) {
  ++changing_calls_;
  Status error;
  if (Failing("cannot set the attributes of", path, &error)) return error;
  auto node = NodeAt(path);
  if (node == nullptr || !node->folder) {
    return Fault("cannot set the attributes of", path, "no such folder", Status::Code::kNotFound);
  }
  if (no_permission_bits_) {
    return Fault("cannot set the permissions of", path, "Function not implemented",
                 Status::Code::kNotSupported);
  }
  // As for a file: only root gives a folder away.
  if (account_ == kRoot) node->owner = like.owner;
  if (account_ != kRoot && node->owner != account_) {
    return Fault("cannot set the permissions of", path, kDenied);
  }
  node->mode = like.mode & 07777u;
  return Status();
}

Status FakePlatform::EndLease(Handle file) {
  Status error;
  if (Failing("cannot give up the lease of", "an open file", &error)) return error;
  OpenFile* open = Find(file);
  if (open == nullptr) return Fault("cannot give up the lease of", "an open file", "bad handle");
  if (open->node->lease == file) GiveUpLease(open->node.get());
  return Status();
}

bool FakePlatform::OpenedByOthers(const Node* node, Handle self) const {
  for (const auto& [handle, open] : open_) {
    if (handle != self && open.node.get() == node) return true;
  }
  for (const auto& [program, open] : programs_) {
    if (open.node.get() == node && !not_local_disk_) return true;
  }
  return false;
}

void FakePlatform::GiveUpLease(Node* node) {
  node->lease = kNoHandle;
  node->lease_broken = false;
  // The programs that waited get in, and their writes land.
  for (auto it = programs_.begin(); it != programs_.end();) {
    ProgramFile& program = it->second;
    if (program.node.get() == node && program.waiting) {
      program.waiting = false;
      if (!program.held_back.empty()) {
        node->data += program.held_back;
        node->synced = node->data;
        node->modified = clock_++;
        program.held_back.clear();
      }
    }
    ++it;
  }
}

int FakePlatform::OpenElsewhere(const std::string& name) {
  const std::string path = PathOf(name);
  auto node = NodeAt(path);
  if (node == nullptr) {
    node = NewNode(false);
    names_[path] = node;
    OnTheDisk(path);
  }
  ProgramFile program;
  program.node = node;
  if (node->lease != kNoHandle && !not_local_disk_) {
    node->lease_broken = true;
    program.waiting = true;
  }
  programs_[next_program_] = program;
  opened_by_programs_[next_program_] = node;
  return next_program_++;
}

void FakePlatform::WriteElsewhere(int program, const std::string& data) {
  ProgramFile& open = programs_.at(program);
  if (open.waiting) {
    open.held_back += data;
    return;
  }
  open.node->data += data;
  open.node->synced = open.node->data;
  open.node->modified = clock_++;
}

void FakePlatform::CloseElsewhere(int program) {
  ProgramFile& open = programs_.at(program);
  // A program still waiting behind a lease closes once it got in.
  if (open.waiting) {
    open.node->data += open.held_back;
    open.node->synced = open.node->data;
    if (!open.held_back.empty()) open.node->modified = clock_++;
  }
  programs_.erase(program);
}

int FakePlatform::LastLookAt(int program) const {
  auto it = opened_by_programs_.find(program);
  return it == opened_by_programs_.end() ? 0 : it->second->last_look;
}

void FakePlatform::AddName(const std::string& name, const std::string& other_path) {
  names_[other_path] = NodeAt(PathOf(name));
}

Status FakePlatform::Link(const std::string& from, const std::string& to) {
  ++changing_calls_;
  Status error;
  if (Failing("cannot link", from, &error)) return error;
  if (no_hard_links_) return Fault("cannot link", from, "no hard links here", Status::Code::kNotSupported);
  auto node = NodeAt(from);
  if (node == nullptr) return Fault("cannot link", from, "no such file", Status::Code::kNotFound);
  if (node->folder) return Fault("cannot link", from, "is a folder");
  if (!FolderExists(platform::ParentOf(to))) {
    return Fault("cannot link", from, "no such folder", Status::Code::kNotFound);
  }
  if (NodeAt(to) != nullptr) return Fault("cannot link", from, "exists", Status::Code::kExists);
  ChangeNames({{to, node}});
  return Status();
}

void FakePlatform::Sleep(std::chrono::milliseconds duration) {
  Status error;
  Failing("cannot sleep", "", &error);
  slept_ms_ += duration.count();
  if (locks_held_ > 0) slept_locked_ms_ += duration.count();
}

Status FakePlatform::CreateFolder(const std::string& path) {
  ++changing_calls_;
  Status error;
  if (Failing("cannot create the folder", path, &error)) return error;
  if (NodeAt(path) != nullptr) {
    return Fault("cannot create the folder", path, "exists", Status::Code::kExists);
  }
  if (!MayChangeName(path, nullptr)) return Fault("cannot create the folder", path, kDenied);
  auto node = NewNode(true);
  node->owner = NewOwnerIn(path);
  ChangeNames({{path, node}});
  return Status();
}

Status FakePlatform::SyncFolder(const std::string& path) {
  ++changing_calls_;
  Status error;
  if (Failing("cannot flush the folder", path, &error)) return error;
  if (!FolderExists(path)) return Fault("cannot flush the folder", path, "no such folder");
  // A change is on the disk once every folder it touched has been flushed
  // after it.
  for (NameChange& change : changes_) change.folders.erase(path);
  for (NameChange& change : changes_) change.durable = change.durable || change.folders.empty();
  return Status();
}

Status FakePlatform::Rename(const std::string& from, const std::string& to, bool replace) {
  ++changing_calls_;
  Status error;
  if (Failing("cannot rename", from, &error)) return error;
  auto node = NodeAt(from);
  if (node == nullptr) return Fault("cannot rename", from, "no such file", Status::Code::kNotFound);
  if (!FolderExists(platform::ParentOf(to))) {
    return Fault("cannot rename", from, "no such folder", Status::Code::kNotFound);
  }
  if (cross_device_ && platform::ParentOf(from) != platform::ParentOf(to)) {
    return Fault("cannot rename", from, "across file systems", Status::Code::kCrossDevice);
  }
  if (!replace && no_rename_noreplace_) {
    return Fault("cannot rename", from, "Invalid argument (no rename without replacing)",
                 Status::Code::kNotSupported);
  }
  auto existing = NodeAt(to);
  if (existing != nullptr && (!replace || existing->folder)) {
    return Fault("cannot rename", from, "exists", Status::Code::kExists);
  }
  if (!MayChangeName(from, node.get()) || !MayChangeName(to, existing.get())) {
    return Fault("cannot rename", from, kDenied);
  }
  if (existing != nullptr) {
    for (const auto& [handle, open] : open_) {
      if (open.node == existing) {
        ++replaced_while_open_;
        break;
      }
    }
  }
  ChangeNames({{from, nullptr}, {to, node}});
  if (identity_from_place_) node->inode = next_inode_++;
  return Status();
}

Status FakePlatform::Remove(const std::string& path) {
  ++changing_calls_;
  Status error;
  if (Failing("cannot delete", path, &error)) return error;
  auto node = NodeAt(path);
  if (node == nullptr) return Fault("cannot delete", path, "no such file", Status::Code::kNotFound);
  if (node->folder) return Fault("cannot delete", path, "is a folder");
  if (!MayChangeName(path, node.get())) return Fault("cannot delete", path, kDenied);
  if (no_removal_while_open_) {
    for (const auto& [program, open] : programs_) {
      if (open.node == node) {
        return Fault("cannot delete", path, "Device or resource busy", Status::Code::kBusy);
      }
    }
  }
  ChangeNames({{path, nullptr}});
  return Status();
}

Status FakePlatform::WhoElseMayReplaceFiles(const std::string& dir, bool* group, bool* others,
                                            std::vector<std::string>* listed) {
  Status error;
  if (Failing("cannot look at", dir, &error)) return error;
  auto node = NodeAt(dir);
  if (node == nullptr || !node->folder) {
    return Fault("cannot look at", dir, "no such folder", Status::Code::kNotFound);
  }
  const bool sticky = (node->mode & 01000u) != 0;
  *group = !sticky && (node->mode & 0020u) != 0;
  *others = !sticky && (node->mode & 0002u) != 0;
  listed->clear();
  return Status();
}

Status FakePlatform::LockFolder(const std::string& dir, std::chrono::milliseconds wait,
                                Handle* lock) {
  Status error;
  ++lock_attempts_;
  if (Failing("cannot lock the folder", dir, &error)) return error;
  if (locked_elsewhere_) {
    slept_ms_ += wait.count();
    return Status::Error("gave up waiting for another run to finish in", dir,
                         "the folder is still locked", Status::Code::kBusy);
  }
  *lock = next_handle_++;
  ++locks_held_;
  return Status();
}

Status FakePlatform::OpenProgram(const std::string& path, bool, Handle* program) {
  Status error;
  if (Failing("cannot start", path, &error)) return error;
  auto node = NodeAt(path);
  if (node == nullptr) {
    // The stand-in for an installed program, in no name of the folder.
    node = std::make_shared<Node>();
    const auto folder = NodeAt(platform::ParentOf(path));
    node->owner = folder != nullptr ? folder->owner : kOwner;
    node->mode = 0755;
  }
  OpenFile open;
  open.node = node;
  *program = next_handle_++;
  open_[*program] = open;
  return Status();
}

Status FakePlatform::RunProgram(Handle program, const std::string& path, int* exit_status) {
  Status error;
  if (Failing("cannot start", path, &error)) return error;
  OpenFile* open = Find(program);
  if (open == nullptr) return Fault("cannot start", path, "bad handle");
  if (open->node->folder) return Fault("cannot start", path, kDenied, Status::Code::kNotFound);
  started_.push_back(path);
  *exit_status = program_exit_status_;
  return Status();
}
