// Test support on Windows: processes through CreateProcess, and a job
// object to wait for the programs a child starts.
#include "tests/test_folder.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "common/os/platform.h"

namespace fs = std::filesystem;

const char kSorterProgram[] = "Sorvane.exe";
const char kDeduplicatorProgram[] = "Mellick.exe";

namespace {

// The folder that holds this test program.
std::string OwnFolder() {
  std::vector<char> buffer(MAX_PATH);
  DWORD n;
  // A return equal to the buffer's size means the path was cut off, so the buffer doubles (260,
  // 520, ...) until the path fits. On success n leaves out the terminating null.
  while ((n = GetModuleFileNameA(nullptr, buffer.data(),
                                 static_cast<DWORD>(buffer.size()))) == buffer.size()) {
    buffer.resize(buffer.size() * 2);
  }
  std::string file(buffer.data(), n);
  return file.substr(0, file.find_last_of('\\'));
}

// The built programs lie in bin\ beside the tests' folder.
std::string BuiltProgram(const char* name) {
  return OwnFolder() + "\\..\\bin\\" + name;
}

// Started children, by process id, until they are waited for.
std::map<pid_t, HANDLE>& Children() {
  static std::map<pid_t, HANDLE> children;
  return children;
}

// Starts `program` with its own path, then `arguments` (each quoted, none
// holding a quote mark), as its command line. Returns false when it
// cannot be started.
bool Spawn(const std::string& program, HANDLE err, DWORD flags,
           PROCESS_INFORMATION* process, const std::vector<std::string>& arguments = {},
           HANDLE out = nullptr) {
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  // `err` decides for both streams: without it `out` is not used and the child inherits no
  // handles.
  if (err != nullptr) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = err;
    startup.hStdOutput = out;
  }
  // The quotes keep paths and arguments with spaces whole: the argument a b is appended as "a b"
  // and arrives as one word.
  std::string command = "\"" + program + "\"";
  for (const std::string& argument : arguments) command += " \"" + argument + "\"";
  return CreateProcessA(program.c_str(), &command[0], nullptr, nullptr,
                        err != nullptr, flags, nullptr, nullptr, &startup,
                        process) != 0;
}

// The wait comes first because a running process has no final exit code yet. Codes above
// 0x7FFFFFFF turn negative, so a crash with 0xC0000005 is returned as -1073741819.
int ExitCodeOf(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return static_cast<int>(code);
}

}  // namespace

TestFolder::TestFolder(const std::string& leaf) {
  std::string base = fs::temp_directory_path().string();
  while (!base.empty() && (base.back() == '\\' || base.back() == '/')) base.pop_back();
  // Shared by all folders of this process, so each attempt gets a new number.
  static unsigned counter = 0;
  for (;;) {
    // Process 812 first tries nolvaro-812-0. If an earlier process with the same id left that
    // folder behind, the loop goes on to nolvaro-812-1; any other error ends it with an exception.
    parent_ = base + "\\nolvaro-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(counter++);
    if (CreateDirectoryA(parent_.c_str(), nullptr)) break;
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      throw std::runtime_error("cannot create " + parent_);
    }
  }
  // Only the leaf may have an awkward name; the destructor works from parent_ and removes
  // everything below it.
  path_ = parent_ + "\\" + leaf;
  fs::create_directories(path_);
}

TestFolder::~TestFolder() {
  std::error_code ignored;
  // Read-only files cannot be deleted; tests set that and other attributes.
  for (auto it = fs::recursive_directory_iterator(parent_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Setting NORMAL replaces the other settable attributes, read-only among them, in one call.
    SetFileAttributesA(it->path().string().c_str(), FILE_ATTRIBUTE_NORMAL);
  }
  fs::remove_all(parent_, ignored);
}

std::string TestFolder::Path(const std::string& name) const {
  return path_ + "\\" + name;
}

void TestFolder::InstallSorter() const {
  fs::copy_file(BuiltProgram(kSorterProgram), Path(kSorterProgram),
                fs::copy_options::overwrite_existing);
}

void TestFolder::InstallDeduplicator() const {
  fs::copy_file(BuiltProgram(kDeduplicatorProgram), Path(kDeduplicatorProgram),
                fs::copy_options::overwrite_existing);
}

void TestFolder::InstallIdleDeduplicator() const {
  // The idle program is taken from the tests' own folder, not from bin, and gets the
  // deduplicator's name so that the sorter finds it there.
  fs::copy_file(OwnFolder() + "\\idle_program.exe", Path(kDeduplicatorProgram),
                fs::copy_options::overwrite_existing);
}

RunResult RunProgram(const std::string& program, const RunOptions& options) {
  if (options.file_size_limit != 0) {
    throw std::runtime_error("file-size limits exist on POSIX only");
  }
  RunResult result;
  // The child's stderr goes to a temporary file that vanishes once both
  // sides have closed it.
  char folder[MAX_PATH + 1];
  char name[MAX_PATH + 1];
  // With 0 as its number argument GetTempFileNameA also creates the file, which is why the open
  // below uses CREATE_ALWAYS instead of insisting on a new file.
  if (GetTempPathA(sizeof folder, folder) == 0 ||
      GetTempFileNameA(folder, "nlv", 0, name) == 0) {
    throw std::runtime_error("cannot name a temporary file");
  }
  // TRUE marks the handles as inheritable; without it the child could not use them as its stdout
  // and stderr.
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
  HANDLE err = CreateFileA(name, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           &inherited, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (err == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + std::string(name));
  char out_name[MAX_PATH + 1];
  if (GetTempFileNameA(folder, "nlv", 0, out_name) == 0) {
    throw std::runtime_error("cannot name a temporary file");
  }
  HANDLE out = CreateFileA(out_name, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           &inherited, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot create " + std::string(out_name));
  }

  // Programs that the child starts stay in its job, so the job tells when
  // the last of them has ended.
  HANDLE job = options.wait_for_started ? CreateJobObjectA(nullptr, nullptr) : nullptr;
  PROCESS_INFORMATION process;
  // A child bound for a job starts suspended; otherwise it could start a program of its own before
  // it is in the job, and that one would not be counted.
  if (!Spawn(program, err, job != nullptr ? CREATE_SUSPENDED : 0, &process, options.arguments,
             out)) {
    // A failed start is reported in the result, not thrown: exit_code keeps its -1 and stderr_text
    // holds this message.
    result.stderr_text = "cannot start " + program;
    CloseHandle(err);
    CloseHandle(out);
    if (job != nullptr) CloseHandle(job);
    return result;
  }
  if (job != nullptr) {
    // Joining the job has to come before the thread is resumed.
    AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
  }
  CloseHandle(process.hThread);
  result.exit_code = ExitCodeOf(process.hProcess);
  CloseHandle(process.hProcess);
  if (job != nullptr) {
    // The child itself has ended by now, so what still counts as active is what it started. The
    // count is polled every 10 ms, and a failed query ends the wait too.
    for (;;) {
      JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info = {};
      if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info,
                                     sizeof info, nullptr) ||
          info.ActiveProcesses == 0) {
        break;
      }
      Sleep(10);
    }
    CloseHandle(job);
  }

  // The child's inherited handle shares this file pointer, which now stands after the child's
  // output.
  SetFilePointer(err, 0, nullptr, FILE_BEGIN);
  char buffer[4096];
  DWORD got;
  while (ReadFile(err, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    result.stderr_text.append(buffer, got);
  }
  CloseHandle(err);
  SetFilePointer(out, 0, nullptr, FILE_BEGIN);
  while (ReadFile(out, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    result.stdout_text.append(buffer, got);
  }
  CloseHandle(out);
  return result;
}

pid_t StartProgram(const std::string& program) {
  PROCESS_INFORMATION process;
  // -1 is never a key in Children, so passing it on to WaitForChild simply returns -1 again.
  if (!Spawn(program, nullptr, 0, &process)) return -1;
  CloseHandle(process.hThread);
  const pid_t pid = static_cast<pid_t>(process.dwProcessId);
  // The map owns the process handle from here until WaitForChild closes it.
  Children()[pid] = process.hProcess;
  return pid;
}

int WaitForChild(pid_t pid) {
  auto it = Children().find(pid);
  // Covers an id that was already waited for, since its entry is erased below; a second wait
  // returns -1 and does not block.
  if (it == Children().end()) return -1;
  const int code = ExitCodeOf(it->second);
  CloseHandle(it->second);
  Children().erase(it);
  return code;
}

LockHolder::LockHolder(const std::string& dir) {
  // A copy of the helper beside the folder, so that the build's own stays
  // free to be rebuilt.
  const std::string helper = dir + "\\..\\lock-holder.exe";
  // FALSE lets the copy replace one left by an earlier holder for the same folder. For a
  // TestFolder's path the copy lands in its parent folder and is removed along with it.
  if (!CopyFileA((OwnFolder() + "\\windows_helper.exe").c_str(), helper.c_str(), FALSE)) {
    throw std::runtime_error("cannot copy the helper to " + helper);
  }
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION holder;
  std::string command = "\"" + helper + "\" hold \"" + dir + "\"";
  if (!CreateProcessA(helper.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &holder)) {
    throw std::runtime_error("cannot start " + helper);
  }
  CloseHandle(holder.hThread);
  // Stored before the probing starts, so that Kill can end the helper if the wait fails.
  process_ = reinterpret_cast<intptr_t>(holder.hProcess);
  // Until the helper has the lock, this process can take it.
  platform::DirectoryLock probe;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // An Acquire that succeeds shows that the helper does not have the lock yet, so it is released
  // at once for the helper to take. The first Acquire that fails is taken as the sign that the
  // helper holds it.
  while (probe.Acquire(dir, std::chrono::milliseconds(0)).ok()) {
    probe.Release();
    // The wait on the process doubles as the 10 ms pause between probes, and ends the loop early
    // if the helper has exited.
    if (std::chrono::steady_clock::now() > give_up ||
        WaitForSingleObject(holder.hProcess, 10) == WAIT_OBJECT_0) {
      // The destructor will not run after a throw from here, so the process and its handle are
      // dealt with first.
      Kill();
      throw std::runtime_error("no other process holds the lock of " + dir);
    }
  }
}

void LockHolder::Kill() {
  if (process_ < 0) return;
  HANDLE process = reinterpret_cast<HANDLE>(static_cast<intptr_t>(process_));
  TerminateProcess(process, 9);
  // TerminateProcess only starts the ending; returning before it is complete could leave the lock
  // still held.
  WaitForSingleObject(process, INFINITE);
  CloseHandle(process);
  process_ = -1;
}

// The tick count is 32 bits wide and wraps by itself after about 49.7 days, so no reduction is
// needed.
uint32_t SystemMillisecondsSinceBoot() { return GetTickCount(); }

void SetModifiedTime(const std::string& path, int64_t seconds) {
  // A FILETIME counts steps of 100 ns from 1601, and the added constant is 1970 on that scale. One
  // second gives 116444736010000000; for -1 the unsigned arithmetic wraps round to the right
  // 116444735990000000.
  const uint64_t steps = static_cast<uint64_t>(seconds) * 10000000u + 116444736000000000u;
  const FILETIME time = {static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
  // Asking only for the right to write attributes lets read-only files be dated as well.
  HANDLE file = CreateFileW(fs::path(path).wstring().c_str(), FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The two null pointers leave the creation and access times unchanged.
  const bool dated = file != INVALID_HANDLE_VALUE && SetFileTime(file, nullptr, nullptr, &time);
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (!dated) throw std::runtime_error("cannot date " + path);
}
