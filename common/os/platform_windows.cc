// Windows implementation of platform.h, on the wide ("W") functions: paths
// are UTF-8 here and UTF-16 at each call (wide_names.h), so that any folder
// name works whatever the system's ANSI code page; the files' contents are
// bytes, read and written as they are.
//
// Where POSIX needs leases and folder flushes, Windows has sharing modes and
// write-through renames: a list that its writer still holds open cannot be
// opened here at all, and a rename is on the disk when it returns.
#include "common/os/platform.h"

#include "common/os/system_log.h"
#include "common/os/wide_names.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>

#include <cstdio>
#include <cwchar>
#include <initializer_list>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace platform {
namespace {

// The system's text for `error`, on one line, with its number.
std::string ErrorText(DWORD error) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason;
  if (n != 0 && text != nullptr) reason = Narrow(std::wstring(text, n));
  // LocalFree fails only for a pointer it did not hand out.
  if (text != nullptr) LocalFree(text);
  // The messages end in CR LF and some hold line breaks inside.
  for (char& c : reason) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!reason.empty() && (reason.back() == ' ' || reason.back() == '.')) {
    reason.pop_back();
  }
  const std::string number = "error " + std::to_string(error);
  return reason.empty() ? number : reason + " (" + number + ")";
}

Status OsError(const char* action, const std::string& path, DWORD error) {
  Status::Code code = Status::Code::kIoError;
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    code = Status::Code::kNotFound;
  }
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) code = Status::Code::kExists;
  if (error == ERROR_NOT_SAME_DEVICE) code = Status::Code::kCrossDevice;
  // Another program holds the file open in a way that keeps us out.
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
    code = Status::Code::kBusy;
  }
  if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) {
    code = Status::Code::kNotSupported;
  }
  return Status::Error(action, path, ErrorText(error), code);
}

// A missing name, or a missing folder on the way to it.
bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// `path` as Windows' calls take it: UTF-16, and a long path in its "\\?\"
// form (wide_names.h), so that a folder deep down works like any other.
std::wstring SystemName(const std::string& path) { return LongPathForm(Widen(path)); }

// The root folder of the drive that holds Windows (C:\ as a rule): a
// working folder that every system has; C:\ where the system does not
// tell.
std::wstring WindowsDriveRoot() {
  wchar_t windows[MAX_PATH + 1];
  const UINT n = GetSystemWindowsDirectoryW(windows, MAX_PATH + 1);
  if (n >= 3 && n <= MAX_PATH && windows[1] == L':' && windows[2] == L'\\') {
    return std::wstring(windows, 3);
  }
  return L"C:\\";
}

// Starts the program whose file is `file` with the command line `command`
// (which CreateProcessW may change), in the root folder of the drive that
// holds Windows (a working folder must exist and be shorter than MAX_PATH),
// shown hidden, with none of our handles inherited. Returns 0, or the
// system's error.
DWORD StartProcess(const std::wstring& file, std::wstring* command,
                   PROCESS_INFORMATION* process) {
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  const std::wstring folder = WindowsDriveRoot();
  if (!CreateProcessW(file.c_str(), &(*command)[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, folder.c_str(), &startup, process)) {
    return GetLastError();
  }
  return 0;
}

// The short (8.3) form of the long path `file`, as GetShortPathNameW gives
// it for the "\\?\" form; false when that is not shorter than MAX_PATH (the
// drive keeps no short names, or they are long still) or the file is not
// there.
bool ShortName(const std::wstring& file, std::wstring* short_name) {
  const DWORD size = GetShortPathNameW(file.c_str(), nullptr, 0);
  if (size == 0) return false;
  std::vector<wchar_t> buffer(size);
  const DWORD n = GetShortPathNameW(file.c_str(), buffer.data(), size);
  if (n == 0 || n >= size || n >= MAX_PATH) return false;
  short_name->assign(buffer.data(), n);
  return true;
}

// Paths of open files, for the messages of operations on handles.
std::string NameOf(Handle file) { return "open file " + std::to_string(file); }

HANDLE Win(Handle file) { return reinterpret_cast<HANDLE>(file); }
Handle Own(HANDLE file) { return reinterpret_cast<Handle>(file); }

// The path of the open file, in the "\\?\" form with its drive letter
// ("\\?\UNC\server\..." on a share), its names as the file system keeps
// them; false, with GetLastError set, when it cannot be had.
bool FinalPathOf(HANDLE file, std::wstring* path) {
  std::vector<wchar_t> buffer(MAX_PATH);
  DWORD n;
  for (;;) {
    n = GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n < buffer.size()) break;
    buffer.resize(n + 1);
  }
  if (n == 0) return false;
  path->assign(buffer.data(), n);
  return true;
}

// The attributes a rewritten file takes over from the original. Read-only
// is left out: a rename refuses to replace a read-only file, so such a file
// is reported and never rewritten (and a read-only temporary file could not
// be removed again).
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Nanoseconds since 1970 from a FILETIME (100 ns steps since 1601). Taken
// from 1970 so that the product fits in 64 bits until 2262; later times
// (anyone may give a file one up to the year 30827) wrap in unsigned
// arithmetic instead of overflowing. The time is only ever compared with
// itself.
int64_t UnixNanoseconds(const FILETIME& time) {
  constexpr uint64_t k1601To1970 = 116444736000000000;
  const uint64_t steps = (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
  return static_cast<int64_t>((steps - k1601To1970) * 100);
}

// Describes the open file. `info->link` is left as it is.
Status DescribeHandle(HANDLE file, const std::string& path, FileInfo* info) {
  SetLastError(NO_ERROR);
  const DWORD type = GetFileType(file);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
    return OsError("cannot look at", path, GetLastError());
  }
  if (type != FILE_TYPE_DISK) {
    // A device ("NUL", "COM1") or a pipe: never a list.
    info->kind = FileKind::kOther;
    return Status();
  }
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(file, &data)) {
    return OsError("cannot look at", path, GetLastError());
  }
  const DWORD attributes = data.dwFileAttributes;
  if (attributes & FILE_ATTRIBUTE_DEVICE) {
    info->kind = FileKind::kOther;
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    info->kind = FileKind::kFolder;
  } else {
    info->kind = FileKind::kRegular;
  }
  info->hidden = info->hidden || (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  info->read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  info->size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  info->device = data.dwVolumeSerialNumber;
  info->inode = (uint64_t{data.nFileIndexHigh} << 32) | data.nFileIndexLow;
  info->modified_ns = UnixNanoseconds(data.ftLastWriteTime);
  info->links = data.nNumberOfLinks;
  // Files have no owners here (see FileInfo); the attributes travel in
  // `mode`, for CopyAttributes.
  info->mode = attributes;
  info->link_owned_by_me_or_root = true;
  info->owned_by_me = true;
  return Status();
}

// A file system without owners (FAT, exFAT) answers a question about one
// so.
bool HasNoOwners(DWORD error) {
  return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION;
}

// The SID of the account the process runs as, copied into `*sid`.
Status RunningUserSid(std::vector<unsigned char>* sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return OsError("cannot look at", "the running account", GetLastError());
  }
  DWORD size = 0;
  // The first call only tells the size; it fails for that.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size > 0 ? size : 1);
  const bool told = size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  const DWORD error = told ? 0 : GetLastError();
  // Only queried: nothing a failed close could lose.
  CloseHandle(token);
  if (!told) return OsError("cannot look at", "the running account", error);
  const PSID user = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const unsigned char*>(user);
  sid->assign(bytes, bytes + GetLengthSid(user));
  return Status();
}

// The SID of the owner of the folder `folder`, copied into `*sid`; empty
// where files have no owners.
Status FolderOwnerSid(const std::string& folder, std::vector<unsigned char>* sid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetNamedSecurityInfoW(SystemName(folder).c_str(), SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                            nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS && !HasNoOwners(error)) {
    return OsError("cannot look at the owner of", folder, error);
  }
  sid->clear();
  if (error == ERROR_SUCCESS && owner != nullptr && IsValidSid(owner)) {
    const auto* bytes = static_cast<const unsigned char*>(owner);
    sid->assign(bytes, bytes + GetLengthSid(owner));
  }
  // LocalFree fails only for a pointer it did not hand out.
  if (descriptor != nullptr) LocalFree(descriptor);
  return Status();
}

// `sid` as text ("S-1-5-21-..."), for messages.
std::string SidText(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "an unknown account";
  std::string result = text;
  LocalFree(text);
  return result;
}

// Whether the owner of the open file `file` is trusted with records in
// `folder` (see Platform::IsTrustedOwner).
Status FileOwnerTrusted(HANDLE file, const std::string& name, const std::string& folder,
                        bool* trusted, std::string* owner_text) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                      nullptr, nullptr, nullptr, &descriptor);
  if (error != ERROR_SUCCESS && !HasNoOwners(error)) {
    return OsError("cannot look at the owner of", name, error);
  }
  if (error != ERROR_SUCCESS || owner == nullptr || !IsValidSid(owner)) {
    // No owners here: anyone who may write the folder may write any file
    // in it, as the owner check would allow.
    if (descriptor != nullptr) LocalFree(descriptor);
    *trusted = true;
    *owner_text = "nobody (no owners on this drive)";
    return Status();
  }
  std::vector<unsigned char> me;
  std::vector<unsigned char> folder_owner;
  Status status = RunningUserSid(&me);
  if (status.ok()) status = FolderOwnerSid(folder, &folder_owner);
  if (status.ok()) {
    *trusted = EqualSid(owner, me.data()) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
               IsWellKnownSid(owner, WinLocalSystemSid) ||
               (!folder_owner.empty() && EqualSid(owner, folder_owner.data()));
    *owner_text = SidText(owner);
  }
  LocalFree(descriptor);
  return status;
}

// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than failing on
// it: a link opened so is refused here, as POSIX's O_NOFOLLOW does, and its
// handle closed (nothing was read or written through it yet, so the close
// can lose nothing).
Status CloseIfLink(HANDLE handle, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION data;
  const bool described = GetFileInformationByHandle(handle, &data) != 0;
  const DWORD error = described ? 0 : GetLastError();
  if (described && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return Status();
  CloseHandle(handle);
  if (!described) return OsError("cannot open", path, error);
  return Status::Error("cannot open", path, "it is a link");
}

// A folder's lock (LockFolder): the mutex of this machine's runs and the
// byte-range lock that reaches other machines' runs on a share.
struct FolderLock {
  HANDLE mutex;
  HANDLE range;  // INVALID_HANDLE_VALUE: no deduplicator's file to lock
};

std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

Status GaveUpWaiting(const std::string& dir) {
  // As for a list its writer still holds: nothing was touched, and a
  // later run does the work.
  return Status::Error("gave up waiting for another run to finish in", dir,
                       "the folder is still locked", Status::Code::kBusy);
}

// Takes the named mutex of the folder `dir`, waiting until `deadline`.
Status TakeFolderMutex(const std::string& dir, std::chrono::steady_clock::time_point deadline,
                       HANDLE* taken) {
  HANDLE folder = CreateFileW(SystemName(dir).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    return OsError("cannot open the folder", dir, GetLastError());
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool described = GetFileInformationByHandle(folder, &info) != 0;
  const DWORD error = described ? 0 : GetLastError();
  // Opened with no access: nothing a failed close could lose.
  CloseHandle(folder);
  if (!described) return OsError("cannot lock the folder", dir, error);
  char name[64];
  // "Global\" reaches runs of other users and sessions as well.
  std::snprintf(name, sizeof name, "Global\\Nolvaro-%08lx-%08lx%08lx",
                static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow));
  for (;;) {
    const DWORD left_ms = static_cast<DWORD>(Left(deadline).count());
    HANDLE mutex = CreateMutexW(nullptr, FALSE, Widen(name).c_str());
    if (mutex == nullptr) {
      const DWORD failed = GetLastError();
      // Another user's run created it and its security keeps us out:
      // that run holds the folder.
      if (failed != ERROR_ACCESS_DENIED) return OsError("cannot lock the folder", dir, failed);
      if (left_ms == 0) return GaveUpWaiting(dir);
      ::Sleep(left_ms < 20 ? left_ms : 20);
      continue;
    }
    const DWORD result = WaitForSingleObject(mutex, left_ms);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
      *taken = mutex;
      return Status();
    }
    const DWORD failed = GetLastError();
    // Not held: closing it gives nothing up.
    CloseHandle(mutex);
    if (result != WAIT_TIMEOUT) return OsError("cannot lock the folder", dir, failed);
    return GaveUpWaiting(dir);
  }
}

// Takes the byte-range lock on the deduplicator's file in `dir`, waiting
// until `deadline`; `*taken` stays INVALID_HANDLE_VALUE when there is no
// such file.
Status TakeFolderRange(const std::string& dir, std::chrono::steady_clock::time_point deadline,
                       HANDLE* taken) {
  const std::string path = JoinPath(dir, kDeduplicatorFile);
  HANDLE file = CreateFileW(SystemName(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return Status();
    return OsError("cannot lock the folder at", path, error);
  }
  for (;;) {
    OVERLAPPED at = {};
    at.Offset = 0;
    at.OffsetHigh = 0x7fff0000;  // far past the end of any program file
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      *taken = file;
      return Status();
    }
    const DWORD error = GetLastError();
    const DWORD left_ms = static_cast<DWORD>(Left(deadline).count());
    if ((error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) || left_ms == 0) {
      // Nothing locked through it.
      CloseHandle(file);
      if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
        return OsError("cannot lock the folder at", path, error);
      }
      return GaveUpWaiting(dir);
    }
    ::Sleep(left_ms < 20 ? left_ms : 20);
  }
}

class Windows : public Platform {
 public:
  void PrepareProcess() override {
    // No "insert a disk" or crash dialog: nobody is there to answer it, and
    // the program must end by itself. Returns the previous mode only.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  }

  Status ProgramDirectory(std::string* dir) override {
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD n;
    for (;;) {
      n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) {
        return OsError("cannot find the file of", "the running program", GetLastError());
      }
      // A full buffer means the name was cut short.
      if (n < buffer.size()) break;
      buffer.resize(buffer.size() * 2);
    }
    // A program started by its "\\?\" name (as Sorvane starts Mellick from
    // a long path) is told that name; the plain form names the same file.
    const std::string file = PlainPathForm(Narrow(std::wstring(buffer.data(), n)));
    if (file.find_last_of("\\/") == std::string::npos) {
      return Status::Error("cannot find the folder of", file, "no folder in the name");
    }
    *dir = ParentOf(file);
    return Status();
  }

  int32_t TickCount() override {
    // GetTickCount wraps after about 49.7 days; read as signed, it turns
    // negative after about 24.8.
    return static_cast<int32_t>(static_cast<uint32_t>(GetTickCount()));
  }

  std::string LocalDate() override {
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[16];
    std::snprintf(text, sizeof text, "%02u-%02u-%04u", unsigned{now.wMonth},
                  unsigned{now.wDay}, unsigned{now.wYear});
    return text;
  }

  std::chrono::nanoseconds SteadyTime() override {
    return std::chrono::steady_clock::now().time_since_epoch();
  }

  Status Stat(const std::string& path, FileInfo* info) override {
    *info = FileInfo();
    // The name itself first: whether it is there, and whether it is a link.
    WIN32_FILE_ATTRIBUTE_DATA named;
    if (!GetFileAttributesExW(SystemName(path).c_str(), GetFileExInfoStandard, &named)) {
      const DWORD error = GetLastError();
      if (IsMissing(error)) return Status();
      return OsError("cannot look at", path, error);
    }
    info->link = (named.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // A hidden name counts as absent even when what it points to is not.
    info->hidden = (named.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
    // Then the file it names, through a handle that asks for no access and
    // shares everything, so that it works on files open elsewhere and on
    // folders (backup semantics), and disturbs no other program.
    HANDLE file = CreateFileW(SystemName(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      // A link to nothing: the name it points to is absent.
      if (IsMissing(error)) {
        const bool link = info->link;
        *info = FileInfo();
        info->link = link;
        return Status();
      }
      return OsError("cannot look at", path, error);
    }
    Status status = DescribeHandle(file, path, info);
    // Opened with no access: nothing a failed close could lose.
    CloseHandle(file);
    return status;
  }

  Status ResolveLinks(const std::string& path, std::string* target) override {
    // A name that is no link names the file itself, in the folder it names
    // (a folder on the way that is a link leads to the same folder either
    // way). Asked only for links: GetFinalPathNameByHandleW fails on some
    // paths that every other call takes (under wine, any longer than
    // MAX_PATH, whatever the buffer).
    WIN32_FILE_ATTRIBUTE_DATA named;
    if (!GetFileAttributesExW(SystemName(path).c_str(), GetFileExInfoStandard, &named)) {
      return OsError("cannot resolve", path, GetLastError());
    }
    if (!(named.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      *target = path;
      return Status();
    }
    HANDLE file = CreateFileW(SystemName(path).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return OsError("cannot resolve", path, GetLastError());
    std::wstring final_path;
    const bool found = FinalPathOf(file, &final_path);
    const DWORD error = found ? 0 : GetLastError();
    // Opened with no access: nothing a failed close could lose.
    CloseHandle(file);
    if (!found) return OsError("cannot resolve", path, error);
    // The answer comes in the "\\?\" form, which takes no doubled or
    // relative parts; the plain form names the same file.
    *target = PlainPathForm(Narrow(final_path));
    return Status();
  }

  Status OpenForReading(const std::string& path, bool follow, Handle* file) override {
    // Other readers may share the file, writers may not: a list still held
    // open for writing by the program that fills it is refused rather than
    // read half-written, and no writer can open it while it is read. The
    // file may be renamed or deleted meanwhile, as the sorter does to the
    // list it holds open when it archives it; callers that care look at the
    // name again.
    HANDLE handle = CreateFileW(
        SystemName(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
        nullptr);
    if (handle == INVALID_HANDLE_VALUE) return OsError("cannot open", path, GetLastError());
    if (!follow) RETURN_IF_ERROR(CloseIfLink(handle, path));
    std::lock_guard<std::mutex> hold(read_only_mutex_);
    read_only_.insert(handle);
    *file = Own(handle);
    return Status();
  }

  Status OpenForReadingAndFlushing(const std::string& path, bool follow,
                                   Handle* file) override {
    // Write access as well, for FlushFileBuffers; the sharing mode is that
    // of OpenForReading, so a writer that holds the file keeps us out
    // (kBusy) and none gets in while the handle is open. A file that may
    // not be opened for writing (its read-only attribute, its permissions)
    // is opened for reading only, and Sync then does nothing for it.
    HANDLE handle = CreateFileW(
        SystemName(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING,
        FILE_FLAG_SEQUENTIAL_SCAN | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_ACCESS_DENIED) return OpenForReading(path, follow, file);
      return OsError("cannot open", path, error);
    }
    if (!follow) RETURN_IF_ERROR(CloseIfLink(handle, path));
    *file = Own(handle);
    return Status();
  }

  Status OpenForAppending(const std::string& path, bool follow, Handle* file) override {
    // Full write access rather than FILE_APPEND_DATA alone, which would
    // refuse the Truncate that puts back a file after a failed run. The
    // sharing mode keeps every other writer out while the file is open, so
    // the end found here stays its end until this handle writes.
    HANDLE handle = CreateFileW(SystemName(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      return OsError("cannot open for appending", path, GetLastError());
    }
    if (!follow) RETURN_IF_ERROR(CloseIfLink(handle, path));
    const LARGE_INTEGER zero = {};
    if (!SetFilePointerEx(handle, zero, nullptr, FILE_END)) {
      const DWORD error = GetLastError();
      // Nothing was written yet.
      CloseHandle(handle);
      return OsError("cannot open for appending", path, error);
    }
    *file = Own(handle);
    return Status();
  }

  Status CreateExclusive(const std::string& path, bool shared, Handle* file) override {
    // A new file takes its permissions from its folder, as the system's
    // own rules for the folder say; there is no separate "running user
    // only" here (and Stat counts every file as the running user's), so
    // `shared` changes nothing. CREATE_NEW never follows a link.
    (void)shared;
    HANDLE handle = CreateFileW(SystemName(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return OsError("cannot create", path, GetLastError());
    *file = Own(handle);
    return Status();
  }

  Status StatHandle(Handle file, FileInfo* info) override {
    *info = FileInfo();
    return DescribeHandle(Win(file), NameOf(file), info);
  }

  Status ReadAt(Handle file, uint64_t offset, char* buffer, size_t size,
                size_t* got) override {
    // With an OVERLAPPED offset a synchronous handle reads there (and moves
    // its position, which nothing that reads this way relies on).
    const DWORD want = static_cast<DWORD>(size < (size_t{1} << 30) ? size : (size_t{1} << 30));
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!ReadFile(Win(file), buffer, want, &n, &at)) {
      const DWORD error = GetLastError();
      if (error != ERROR_HANDLE_EOF) return OsError("cannot read", NameOf(file), error);
      n = 0;
    }
    *got = n;
    return Status();
  }

  Status Write(Handle file, std::string_view data) override {
    // WriteFile takes a 32-bit count; large blocks go in pieces.
    constexpr size_t kPiece = size_t{1} << 24;
    while (!data.empty()) {
      const DWORD want = static_cast<DWORD>(data.size() < kPiece ? data.size() : kPiece);
      DWORD written = 0;
      if (!WriteFile(Win(file), data.data(), want, &written, nullptr)) {
        return OsError("cannot write", NameOf(file), GetLastError());
      }
      if (written == 0) return OsError("cannot write", NameOf(file), ERROR_WRITE_FAULT);
      data.remove_prefix(written);
    }
    return Status();
  }

  Status StartWriteback(Handle, uint64_t, uint64_t) override {
    // Windows has no request to start writing a cached range without
    // waiting for it (FlushFileBuffers waits for the whole file): its lazy
    // writer starts on its own, and Sync does the rest.
    return Status();
  }

  Status Truncate(Handle file, uint64_t length) override {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFilePointerEx(Win(file), at, nullptr, FILE_BEGIN) || !SetEndOfFile(Win(file))) {
      return OsError("cannot truncate", NameOf(file), GetLastError());
    }
    return Status();
  }

  Status Sync(Handle file) override {
    if (IsReadOnly(Win(file))) {
      // FlushFileBuffers needs write access, and no handle with it can be
      // had while this one keeps writers out (not even ReOpenFile on it):
      // files that must be flushed are opened by OpenForReadingAndFlushing.
      // This one is a file that may not be opened for writing; nothing read
      // through it is dirty, and the bytes its last writer left in the
      // file's one cache are on their way to the disk whoever asks.
      return Status();
    }
    if (!FlushFileBuffers(Win(file))) return OsError("cannot flush", NameOf(file), GetLastError());
    return Status();
  }

  Status CopyAttributes(Handle file, const FileInfo& like) override {
    FILE_BASIC_INFO basic = {};
    // Zero times stay as they are; zero attributes would too, so a file
    // that keeps none gets "normal", which clears what creation set.
    const DWORD kept = like.mode & kKeptAttributes;
    basic.FileAttributes = kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(Win(file), FileBasicInfo, &basic, sizeof basic)) {
      const DWORD error = GetLastError();
      // Wine answers so where the host's file system keeps no modes (its
      // chmod refused): such a file system keeps no attributes either.
      if (error == ERROR_GEN_FAILURE) {
        return Status::Error("cannot set the attributes of", NameOf(file), ErrorText(error),
                             Status::Code::kNotSupported);
      }
      return OsError("cannot set the attributes of", NameOf(file), error);
    }
    return Status();
  }

  Status Close(Handle file) override {
    {
      std::lock_guard<std::mutex> hold(read_only_mutex_);
      read_only_.erase(Win(file));
    }
    if (!CloseHandle(Win(file))) return OsError("cannot close", NameOf(file), GetLastError());
    return Status();
  }

  void CloseWithoutWaiting(Handle file) override {
    // Only read from: a failed close loses nothing. Windows gives back the
    // space of a replaced file without keeping the closing program waiting.
    const Status closed = Close(file);
    (void)closed;
  }

  Status LeaseForWriting(Handle) override {
    // The sharing mode of OpenForReading is the lease: the file could not
    // be opened while a writer held it, and no writer gets in while the
    // handle is open.
    return Status();
  }

  Status IsOnLocalDisk(Handle file, bool* local) override {
    // The sharing modes are the lease where every writer goes through
    // them: on a disk of this machine's own. A file server keeps them for
    // its SMB clients, but not for programs on the server itself or its
    // clients of other kinds, and a file system that a program serves
    // (WinFsp, Dokan) keeps them for nobody elsewhere. So a file counts as
    // local only when it is no remote file, on no network drive, in a file
    // system of Windows' own; when any of it cannot be told, it does not.
    *local = false;
    FILE_REMOTE_PROTOCOL_INFO remote = {};
    if (GetFileInformationByHandleEx(Win(file), FileRemoteProtocolInfo, &remote,
                                     sizeof remote)) {
      return Status();
    }
    std::wstring path;
    if (!FinalPathOf(Win(file), &path)) return Status();
    // "\\?\C:\..." on a drive; a share's file is "\\?\UNC\server\...".
    const std::wstring prefix = L"\\\\?\\";
    if (path.compare(0, prefix.size(), prefix) != 0 || path.size() < prefix.size() + 3 ||
        path[prefix.size() + 1] != L':') {
      return Status();
    }
    const std::wstring root = path.substr(prefix.size(), 3);
    const UINT type = GetDriveTypeW(root.c_str());
    if (type != DRIVE_FIXED && type != DRIVE_REMOVABLE && type != DRIVE_RAMDISK) {
      return Status();
    }
    wchar_t system[MAX_PATH + 1] = {};
    if (!GetVolumeInformationByHandleW(Win(file), nullptr, 0, nullptr, nullptr, nullptr, system,
                                       MAX_PATH + 1)) {
      return Status();
    }
    for (const wchar_t* own : {L"NTFS", L"ReFS", L"FAT", L"FAT32", L"exFAT"}) {
      if (wcscmp(system, own) == 0) *local = true;
    }
    return Status();
  }

  Status MayReplaceWhileOpen(Handle, bool* may) override {
    *may = false;
    return Status();
  }

  Status LeaseStillHeld(Handle, bool* held) override {
    *held = true;
    return Status();
  }

  Status EndLease(Handle) override { return Status(); }

  Status CopyFolderAttributes(const std::string&, const FileInfo&) override {
    // A new folder takes its access from the folder that holds it.
    return Status();
  }

  Status CreateFolder(const std::string& path) override {
    if (!CreateDirectoryW(SystemName(path).c_str(), nullptr)) {
      return OsError("cannot create the folder", path, GetLastError());
    }
    return Status();
  }

  Status SyncFolder(const std::string&) override {
    // Nothing to do. The file system logs every change to a folder
    // (a name created, renamed or removed) in one journal, in order, so
    // after a crash a folder shows its changes up to some point and none
    // after it; a rename with MOVEFILE_WRITE_THROUGH and FlushFileBuffers
    // on a file both write that journal to the disk before they return.
    // A folder cannot be flushed on its own without write access to it.
    return Status();
  }

  Status Rename(const std::string& from, const std::string& to, bool replace) override {
    // Write-through: the new name is on the disk when the call returns.
    // Without MOVEFILE_REPLACE_EXISTING a taken name fails the move; with
    // it, a target that another program holds open without allowing its
    // deletion, or a read-only one, fails it too, and is left as it was.
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!MoveFileExW(SystemName(from).c_str(), SystemName(to).c_str(), flags)) {
      return OsError("cannot rename", from, GetLastError());
    }
    return Status();
  }

  Status Link(const std::string& from, const std::string& to) override {
    // FAT and exFAT drives have no hard links (ERROR_INVALID_FUNCTION).
    if (!CreateHardLinkW(SystemName(to).c_str(), SystemName(from).c_str(), nullptr)) {
      return OsError("cannot link", from, GetLastError());
    }
    return Status();
  }

  Status Remove(const std::string& path) override {
    // A link goes itself; its target stays.
    if (!DeleteFileW(SystemName(path).c_str())) {
      return OsError("cannot delete", path, GetLastError());
    }
    return Status();
  }

  Status MayRemove(const std::string& path, bool* allowed) override {
    // Opening the name itself for deletion asks exactly what DeleteFile
    // will; sharing everything, it disturbs no other program.
    HANDLE file = CreateFileW(SystemName(path).c_str(), DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error != ERROR_ACCESS_DENIED) return OsError("cannot look at", path, error);
      *allowed = false;
      return Status();
    }
    // Nothing was done through it.
    CloseHandle(file);
    *allowed = true;
    return Status();
  }

  Status IsTrustedOwner(Handle file, const std::string& folder, bool* trusted,
                        std::string* owner) override {
    return FileOwnerTrusted(Win(file), NameOf(file), folder, trusted, owner);
  }

  Status IsTrustedFolderOwner(const std::string& path, bool* trusted,
                              std::string* owner) override {
    // The name itself (a link is not followed), with the right to read its
    // owner only; sharing everything, it disturbs no other program.
    HANDLE file = CreateFileW(SystemName(path).c_str(), READ_CONTROL,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return OsError("cannot look at", path, GetLastError());
    Status status = FileOwnerTrusted(file, path, ParentOf(path), trusted, owner);
    // Nothing was done through it.
    CloseHandle(file);
    return status;
  }

  // No root here (platform.h), and no reading of a folder's rights for who
  // else may replace its files.
  bool RunsAsRoot() override { return false; }

  Status WhoElseMayReplaceFiles(const std::string&, bool* group, bool* others,
                                std::vector<std::string>* listed) override {
    *group = *others = false;
    listed->clear();
    return Status();
  }

  Status LockFolder(const std::string& dir, std::chrono::milliseconds wait,
                    Handle* lock) override {
    // Two locks, taken in turn within the one wait:
    // - a named mutex, for the runs on this machine: the system releases
    //   it when its holder dies (the next waiter gets it "abandoned"), a
    //   started program does not inherit it, and it leaves nothing in the
    //   folder. Its name comes from the folder's identity (volume serial
    //   number and file index), so every spelling of the folder's path
    //   (letter case, short names, a second drive letter) names the same
    //   lock. A thread that holds it may take it again; the programs never
    //   do.
    // - a byte-range lock on the deduplicator's file beside the programs,
    //   for the runs of other machines when the folder is on a share: the
    //   file server keeps byte-range locks for all its clients. The range
    //   lies far past the file's end, where nobody reads, so the program
    //   still starts; the lock goes with the handle, also when its holder
    //   dies. A folder without that file has the mutex only.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    HANDLE mutex = nullptr;
    RETURN_IF_ERROR(TakeFolderMutex(dir, deadline, &mutex));
    HANDLE range = INVALID_HANDLE_VALUE;
    Status status = TakeFolderRange(dir, deadline, &range);
    auto* held = status.ok() ? new (std::nothrow) FolderLock{mutex, range} : nullptr;
    if (held == nullptr) {
      // Nothing was done under either lock: letting go can lose nothing.
      if (range != INVALID_HANDLE_VALUE) CloseHandle(range);
      ReleaseMutex(mutex);
      CloseHandle(mutex);
      if (status.ok()) status = Status::Error("cannot lock the folder", dir, "out of memory");
      return status;
    }
    *lock = reinterpret_cast<Handle>(held);
    return Status();
  }

  void UnlockFolder(Handle lock) override {
    auto* held = reinterpret_cast<FolderLock*>(lock);
    // Closing the file's handle lets go of its byte-range lock; ReleaseMutex
    // fails only for a thread that does not hold the mutex, and closing the
    // last handle lets go of it anyway. The locks guard no data of their
    // own.
    if (held->range != INVALID_HANDLE_VALUE) CloseHandle(held->range);
    ReleaseMutex(held->mutex);
    CloseHandle(held->mutex);
    delete held;
  }

  void Sleep(std::chrono::milliseconds duration) override {
    ::Sleep(static_cast<DWORD>(duration.count()));
  }

  Status OpenProgram(const std::string& path, bool follow, Handle* program) override {
    // Others may read the file (CreateProcessW among them) but neither
    // write, rename nor delete it while the handle is open, so the file
    // that RunProgram starts by its name is this one. GENERIC_READ holds
    // the right to read its owner.
    HANDLE handle = CreateFileW(SystemName(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    Status opened = handle == INVALID_HANDLE_VALUE ? OsError("cannot start", path, GetLastError())
                    : follow                       ? Status()
                                                   : CloseIfLink(handle, path);
    if (!opened.ok()) {
      return Status::Error("cannot start", opened.path(), opened.reason(),
                           Status::Code::kNotFound);
    }
    *program = Own(handle);
    return Status();
  }

  Status RunProgram(Handle, const std::string& path, int* exit_status) override {
    // Started directly, not through the shell, which takes no path longer
    // than MAX_PATH. The command line is the program's plain name, quoted
    // (the C runtime's argv[0]; no arguments).
    std::wstring command = L"\"" + Widen(path) + L"\"";
    const std::wstring file = SystemName(path);
    PROCESS_INFORMATION process = {};
    DWORD error = StartProcess(file, &command, &process);
    std::wstring short_file;
    if (error != 0 && file.size() >= kLongPathFrom && ShortName(file, &short_file)) {
      // Windows before 10 starts no program whose file's name is longer
      // than MAX_PATH, in the "\\?\" form too, and wine none whose full long
      // name is (it looks the long name up, into room for MAX_PATH, unless
      // the name is in the "\\?\" form); the short (8.3) name in that form,
      // where the drive keeps short names, is within both limits. Should
      // that fail as well, the first failure is the one to tell.
      if (StartProcess(short_file, &command, &process) == 0) error = 0;
    }
    if (error != 0) {
      const Status failed = OsError("cannot start", path, error);
      return Status::Error(failed.action(), failed.path(), failed.reason(),
                           Status::Code::kNotFound);
    }
    // The thread's handle is not needed: closing it changes nothing for
    // the program.
    CloseHandle(process.hThread);
    Status status;
    DWORD code = 0;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0) {
      status = OsError("cannot wait for", path, GetLastError());
    } else if (!GetExitCodeProcess(process.hProcess, &code)) {
      status = OsError("cannot wait for", path, GetLastError());
    } else {
      *exit_status = static_cast<int>(code);
    }
    // Only waited on: a failed close can hide nothing.
    CloseHandle(process.hProcess);
    return status;
  }

  void ReportRun(const char* program, const std::string& line) override {
    ReportRunLine(program, line);
  }

 private:
  bool IsReadOnly(HANDLE file) {
    std::lock_guard<std::mutex> hold(read_only_mutex_);
    return read_only_.count(file) != 0;
  }

  // The handles OpenForReading made, until they are closed: Sync tells
  // them apart from handles it can flush.
  std::mutex read_only_mutex_;
  std::unordered_set<HANDLE> read_only_;
};

}  // namespace

const char kDeduplicatorFile[] = "Mellick.exe";

Platform& OperatingSystem() {
  static Windows os;
  return os;
}

size_t UsableProcessors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) {
    // Without an answer, every processor the system reports.
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
  }
  size_t count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return count;
}

// A process started on Windows has a memory of its own from the start:
// freeing a buffer holds nothing of it up, so the buffer's pages simply go
// with it.
void GiveBackPages(void*, size_t) {}

bool RandomBytes(void* out, size_t size) {
  if (size > ULONG_MAX) return false;
  // The system's preferred generator, which needs no algorithm opened.
  return BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(size),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string path = dir;
  path += '\\';
  path += name;
  return path;
}

std::string ParentOf(const std::string& path) {
  const size_t separator = path.find_last_of("\\/");
  if (separator == std::string::npos) return ".";
  // The root folder keeps its separator: "C:" alone names the current
  // folder of drive C, and "" no folder at all. Joined paths then hold a
  // doubled separator, which the file system accepts.
  if (separator == 0 || (separator == 2 && path[1] == ':')) return path.substr(0, separator + 1);
  return path.substr(0, separator);
}

}  // namespace platform
