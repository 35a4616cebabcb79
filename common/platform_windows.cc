// Windows implementation of platform.h, on the ANSI ("A") functions: paths
// are 8-bit text in the system's ANSI code page, like the files' contents.
#include "common/platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

// windows.h maps these names to their "A" functions; here they are the
// platform layer's own.
#undef DeleteFile
#undef ReplaceFile

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {
namespace {

// The system's text for `error`, on one line, with its number.
std::string ErrorText(DWORD error) {
  char* text = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER |
                               FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, 0, reinterpret_cast<char*>(&text),
                           0, nullptr);
  std::string reason;
  if (n != 0 && text != nullptr) reason.assign(text, n);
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
  return Status::Error(action, path, ErrorText(error));
}

// Writes all of `data`. Returns 0, or the error of the write that failed.
DWORD WriteAll(HANDLE file, std::string_view data) {
  // WriteFile takes a 32-bit count; large blocks go in pieces.
  constexpr size_t kPiece = size_t{1} << 24;
  while (!data.empty()) {
    DWORD want = static_cast<DWORD>(data.size() < kPiece ? data.size() : kPiece);
    DWORD written = 0;
    if (!WriteFile(file, data.data(), want, &written, nullptr)) {
      return GetLastError();
    }
    if (written == 0) return ERROR_WRITE_FAULT;
    data.remove_prefix(written);
  }
  return 0;
}

// Opens an existing file for reading. Other readers may share it, writers
// may not: a list still held open for writing by the program that fills it
// is refused rather than read half-written.
HANDLE OpenForReading(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                     OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

std::string TemporaryPathFor(const std::string& target) {
  return target + ".rewrite-tmp";
}

// The record of an append in progress: the file's length before it, or
// "new" when the append created the file.
std::string UndoPathFor(const std::string& target) {
  return target + ".append-undo";
}

// The folder part of `path`.
std::string ParentOf(const std::string& path) {
  const size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? "." : path.substr(0, separator);
}

// The temporary file that a copy into `folder` writes before it takes its
// final name.
std::string CopyTemporaryIn(const std::string& folder) {
  return folder + "\\partial-copy.tmp";
}

// Creates `path` afresh (a leftover or planted name is removed first;
// CREATE_NEW never follows a link), writes `data` and flushes it. Returns 0
// or the error of the step that failed; on failure nothing is left.
DWORD WriteNewFileDurably(const std::string& path, std::string_view data) {
  DeleteFileA(path.c_str());
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD error = WriteAll(file, data);
  if (error == 0 && !FlushFileBuffers(file)) error = GetLastError();
  if (!CloseHandle(file) && error == 0) error = GetLastError();
  if (error != 0) DeleteFileA(path.c_str());
  return error;
}

// Puts back a file whose append was cut short by a kill or a crash, as its
// undo record says, and removes the record.
void UndoInterruptedAppend(const std::string& target) {
  const std::string undo = UndoPathFor(target);
  HANDLE record = CreateFileA(undo.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (record == INVALID_HANDLE_VALUE) return;
  char text[32];
  DWORD n = 0;
  if (!::ReadFile(record, text, sizeof text - 1, &n, nullptr)) n = 0;
  CloseHandle(record);
  text[n] = '\0';
  const DWORD attributes = GetFileAttributesA(target.c_str());
  if (n > 0 && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    if (std::strcmp(text, "new") == 0) {
      DeleteFileA(target.c_str());
    } else {
      char* end = nullptr;
      const long long length = std::strtoll(text, &end, 10);
      HANDLE file = CreateFileA(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      LARGE_INTEGER size;
      if (file != INVALID_HANDLE_VALUE) {
        if (end != text && *end == '\0' && length >= 0 && GetFileSizeEx(file, &size) &&
            length < size.QuadPart) {
          LARGE_INTEGER keep;
          keep.QuadPart = length;
          if (SetFilePointerEx(file, keep, nullptr, FILE_BEGIN) && SetEndOfFile(file)) {
            FlushFileBuffers(file);
          }
        }
        CloseHandle(file);
      }
    }
  }
  DeleteFileA(undo.c_str());
}

// The file a path finally names: symbolic links resolved. Falls back to the
// path itself when it cannot be resolved.
std::string ResolvedTarget(const std::string& path) {
  HANDLE file = CreateFileA(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return path;
  std::vector<char> buffer(MAX_PATH);
  DWORD n;
  for (;;) {
    n = GetFinalPathNameByHandleA(file, buffer.data(),
                                  static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n < buffer.size()) break;
    buffer.resize(n + 1);
  }
  CloseHandle(file);
  if (n == 0) return path;
  std::string target(buffer.data(), n);
  // The answer comes in the "\\?\" form, which takes no doubled or
  // relative parts; the plain form names the same file.
  if (target.rfind("\\\\?\\UNC\\", 0) == 0) {
    target = "\\\\" + target.substr(8);
  } else if (target.rfind("\\\\?\\", 0) == 0) {
    target = target.substr(4);
  }
  return target;
}

// The attributes a rewritten file takes over from the original. Read-only
// is left out: the move below refuses to replace a read-only file, so such
// a file is reported and never rewritten (and a read-only temporary file
// could not be removed again).
constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                  FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

const char kDeduplicatorFile[] = "Mellick.exe";

void PrepareProcess() {
  // No "insert a disk" or crash dialog: nobody is there to answer it, and
  // the program must end by itself.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

Status ProgramDirectory(std::string* dir) {
  std::vector<char> buffer(MAX_PATH);
  DWORD n;
  for (;;) {
    n = GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      return OsError("cannot find the file of", "the running program", GetLastError());
    }
    // A full buffer means the name was cut short.
    if (n < buffer.size()) break;
    buffer.resize(buffer.size() * 2);
  }
  const std::string file(buffer.data(), n);
  const size_t separator = file.find_last_of("\\/");
  if (separator == std::string::npos) {
    return Status::Error("cannot find the folder of", file, "no folder in the name");
  }
  *dir = file.substr(0, separator);
  // A drive's root folder keeps its separator ("C:\"), as "C:" alone names
  // the current folder of drive C; joined paths then hold a doubled
  // separator, which the file system accepts.
  if (!dir->empty() && dir->back() == ':') *dir += '\\';
  return Status();
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string path = dir;
  path += '\\';
  path += name;
  return path;
}

int32_t TickCount() {
  // GetTickCount wraps after about 49.7 days; read as signed, it turns
  // negative after about 24.8.
  return static_cast<int32_t>(static_cast<uint32_t>(GetTickCount()));
}

std::string LocalDate() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  char text[16];
  std::snprintf(text, sizeof text, "%02u-%02u-%04u", unsigned{now.wMonth},
                unsigned{now.wDay}, unsigned{now.wYear});
  return text;
}

bool IsOrdinaryFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN |
                        FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DEVICE)) == 0;
}

Status CreateFolder(const std::string& path) {
  if (!CreateDirectoryA(path.c_str(), nullptr)) {
    return OsError("cannot create the folder", path, GetLastError());
  }
  return Status();
}

Status ReadFile(const std::string& path, std::string* contents) {
  HANDLE file = OpenForReading(path);
  if (file == INVALID_HANDLE_VALUE) {
    return OsError("cannot open", path, GetLastError());
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) {
    DWORD error = GetLastError();
    CloseHandle(file);
    return OsError("cannot read", path, error);
  }
  contents->clear();
  // One read of the expected size; the loop also takes whatever was added
  // since the size was read.
  contents->resize(static_cast<size_t>(size.QuadPart) + 1);
  size_t used = 0;
  for (;;) {
    if (used == contents->size()) contents->resize(contents->size() * 2);
    const size_t room = contents->size() - used;
    DWORD want = static_cast<DWORD>(room < (size_t{1} << 30) ? room : (size_t{1} << 30));
    DWORD got = 0;
    if (!::ReadFile(file, &(*contents)[used], want, &got, nullptr)) {
      DWORD error = GetLastError();
      CloseHandle(file);
      return OsError("cannot read", path, error);
    }
    if (got == 0) break;
    used += got;
  }
  CloseHandle(file);
  contents->resize(used);
  return Status();
}

Status AppendFile(const std::string& path, std::string_view data) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // OPEN_ALWAYS tells an opened file from a created one by this error.
  const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
  if (file == INVALID_HANDLE_VALUE) {
    return OsError("cannot open for appending", path, GetLastError());
  }
  LARGE_INTEGER size;
  const LARGE_INTEGER zero = {};
  DWORD error = 0;
  if (!GetFileSizeEx(file, &size) ||
      !SetFilePointerEx(file, zero, nullptr, FILE_END)) {
    error = GetLastError();
    CloseHandle(file);
    if (created) DeleteFileA(path.c_str());
    return OsError("cannot append to", path, error);
  }
  // A process killed during the write leaves part of the block behind. The
  // undo record, on disk before the first byte is written, lets the next
  // run put the file back (RemoveStaleTemporary).
  const std::string undo = UndoPathFor(ResolvedTarget(path));
  error = WriteNewFileDurably(
      undo, created ? std::string("new") : std::to_string(size.QuadPart));
  if (error != 0) {
    CloseHandle(file);
    if (created) DeleteFileA(path.c_str());
    return OsError("cannot create", undo, error);
  }
  error = WriteAll(file, data);
  // FlushFileBuffers writes the data and the file's size and name to the
  // disk; there is no separate flush of the folder on Windows.
  if (error == 0 && !FlushFileBuffers(file)) error = GetLastError();
  if (error != 0) {
    // Leave no partial line for the next run to continue.
    if (created) {
      CloseHandle(file);
      DeleteFileA(path.c_str());
    } else {
      if (SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && SetEndOfFile(file)) {
        FlushFileBuffers(file);
      }
      CloseHandle(file);
    }
    DeleteFileA(undo.c_str());
    return OsError("cannot append to", path, error);
  }
  if (!CloseHandle(file)) {
    error = GetLastError();
    DeleteFileA(undo.c_str());
    return OsError("cannot append to", path, error);
  }
  // The record must not outlive the append: one found later would undo a
  // completed block.
  if (!DeleteFileA(undo.c_str())) {
    return OsError("cannot delete", undo, GetLastError());
  }
  return Status();
}

Status CopyToNewFile(const std::string& from, const std::string& to) {
  HANDLE in = OpenForReading(from);
  if (in == INVALID_HANDLE_VALUE) {
    return OsError("cannot open", from, GetLastError());
  }
  // The copy is written under a temporary name and moved to `to` only when
  // complete, so that a process killed part-way leaves no partial copy
  // under a real name; the next copy into the folder removes the leftover.
  const std::string temporary = CopyTemporaryIn(ParentOf(to));
  if (GetFileAttributesA(to.c_str()) != INVALID_FILE_ATTRIBUTES) {
    CloseHandle(in);
    return OsError("cannot create", to, ERROR_FILE_EXISTS);
  }
  DeleteFileA(temporary.c_str());
  HANDLE out = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    CloseHandle(in);
    return OsError("cannot create", to, error);
  }
  std::vector<char> buffer(1 << 20);
  DWORD error = 0;
  const char* failed = "cannot write";
  const std::string* failed_path = &to;
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      error = GetLastError();
      failed = "cannot read";
      failed_path = &from;
      break;
    }
    if (got == 0) break;
    error = WriteAll(out, std::string_view(buffer.data(), got));
    if (error != 0) break;
  }
  CloseHandle(in);
  if (error == 0 && !FlushFileBuffers(out)) error = GetLastError();
  if (!CloseHandle(out) && error == 0) error = GetLastError();
  // Without MOVEFILE_REPLACE_EXISTING the move never overwrites a copy.
  if (error == 0 &&
      !MoveFileExA(temporary.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    error = GetLastError();
  }
  if (error != 0) {
    DeleteFileA(temporary.c_str());
    return OsError(failed, *failed_path, error);
  }
  return Status();
}

Status MoveToNewFile(const std::string& from, const std::string& to) {
  // A copy killed part-way in an earlier run may have left its temporary
  // file; the move below would never meet it.
  DeleteFileA(CopyTemporaryIn(ParentOf(to)).c_str());
  // Only a plain file moves: a link would move in place of the bytes it
  // names. The bytes are flushed before the move, and without
  // MOVEFILE_REPLACE_EXISTING the move never overwrites an archive copy;
  // write-through puts the new name on the disk before it returns.
  const DWORD attributes = GetFileAttributesA(from.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0) {
    HANDLE file = CreateFileA(from.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return OsError("cannot open", from, GetLastError());
    const bool flushed = FlushFileBuffers(file) != 0;
    const DWORD error = flushed ? 0 : GetLastError();
    CloseHandle(file);
    if (!flushed) return OsError("cannot flush", from, error);
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return Status();
    // Any failure (another volume, `to` exists, no folder) is met again,
    // and reported, by the copy.
  }
  RETURN_IF_ERROR(CopyToNewFile(from, to));
  return DeleteFile(from);
}

Status DeleteFile(const std::string& path) {
  if (!DeleteFileA(path.c_str())) {
    return OsError("cannot delete", path, GetLastError());
  }
  return Status();
}

Status ReplaceFile(const std::string& path, std::string_view data) {
  const std::string target = ResolvedTarget(path);
  const std::string temporary = TemporaryPathFor(target);
  const DWORD attributes = GetFileAttributesA(target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return OsError("cannot rewrite", path, GetLastError());
  }
  // A name left by a killed pass, or planted, is removed; CREATE_NEW then
  // refuses whatever could not be removed, and never follows a link.
  DeleteFileA(temporary.c_str());
  const DWORD kept = attributes & kKeptAttributes;
  HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return OsError("cannot create", temporary, GetLastError());
  }
  DWORD error = WriteAll(file, data);
  if (error == 0 && !FlushFileBuffers(file)) error = GetLastError();
  if (!CloseHandle(file) && error == 0) error = GetLastError();
  // Write-through: the move itself is on the disk when it returns. It
  // fails, leaving the original, while another program holds the file open
  // without allowing its deletion.
  if (error == 0 &&
      !MoveFileExA(temporary.c_str(), target.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = GetLastError();
  }
  if (error != 0) {
    DeleteFileA(temporary.c_str());
    return OsError("cannot rewrite", path, error);
  }
  return Status();
}

void RemoveStaleTemporary(const std::string& path) {
  const std::string target = ResolvedTarget(path);
  for (const std::string& name : {path, target}) {
    DeleteFileA(TemporaryPathFor(name).c_str());
    UndoInterruptedAppend(name);
  }
}

void StartProgram(const std::string& path) {
  // No window of ours to pass, no verb (the default action), no
  // parameters, show state 0 (hidden). The shell starts the program
  // without handing it any of our handles, and the result is not examined.
  ShellExecuteA(nullptr, nullptr, path.c_str(), nullptr, "C:\\", SW_HIDE);
}

Status DirectoryLock::Acquire(const std::string& dir,
                              std::chrono::milliseconds wait) {
  // The lock is a named mutex: the system releases it when its holder dies
  // (the next waiter gets it "abandoned"), a started program does not
  // inherit it, and it leaves nothing in the folder. Its name comes from
  // the folder's identity (volume serial number and file index), so every
  // spelling of the folder's path (letter case, short names, a second
  // drive letter) names the same lock. A thread that holds it may take it
  // again; the programs never do.
  HANDLE folder = CreateFileA(
      dir.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    return OsError("cannot open the folder", dir, GetLastError());
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(folder, &info)) {
    DWORD error = GetLastError();
    CloseHandle(folder);
    return OsError("cannot lock the folder", dir, error);
  }
  CloseHandle(folder);
  char name[64];
  // "Global\" reaches runs of other users and sessions as well.
  std::snprintf(name, sizeof name, "Global\\Nolvaro-%08lx-%08lx%08lx",
                static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh),
                static_cast<unsigned long>(info.nFileIndexLow));

  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const DWORD left_ms = left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr) {
      DWORD error = GetLastError();
      // Another user's run created it and its security keeps us out: that
      // run holds the folder.
      if (error != ERROR_ACCESS_DENIED) {
        return OsError("cannot lock the folder", dir, error);
      }
      if (left_ms == 0) break;
      Sleep(left_ms < 20 ? left_ms : 20);
      continue;
    }
    const DWORD result = WaitForSingleObject(mutex, left_ms);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
      handle_ = reinterpret_cast<intptr_t>(mutex);
      return Status();
    }
    DWORD error = GetLastError();
    CloseHandle(mutex);
    if (result != WAIT_TIMEOUT) {
      return OsError("cannot lock the folder", dir, error);
    }
    break;
  }
  return Status::Error("gave up waiting for another run to finish in", dir,
                       "the folder is still locked");
}

void DirectoryLock::Release() {
  if (handle_ != -1) {
    HANDLE mutex = reinterpret_cast<HANDLE>(handle_);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    handle_ = -1;
  }
}

}  // namespace platform
