#include "common/run/program.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "common/durable/durable_file.h"
#include "common/base/file_names.h"
#include "common/durable/run_journal.h"
#include "common/durable/tail_rewrite.h"
#include "common/os/console.h"
#include "common/os/system_log.h"
#include "common/text/case_fold.h"

namespace {

// The project's version, given by the build.
#ifndef NOLVARO_VERSION
#error "the build gives NOLVARO_VERSION"
#endif
constexpr char kVersion[] = NOLVARO_VERSION;

// The README installed beside both programs.
constexpr char kReadme[] = "README.md";

// Refuses a run as root in a folder where other accounts may replace the
// files (StrictModes, as sshd has it): they could put a program of theirs
// in the place of Mellick, which Sorvane starts, or of either program
// before root's next start, and no check of the programs' records makes
// that safe. The folder's owner may do that anyway, so a run as the owner
// (or root in a folder only its owner may fill) goes on.
Status CheckFolderForRoot(platform::Platform& os, const std::string& dir) {
  if (!os.RunsAsRoot()) return Status();
  bool group = false;
  bool others = false;
  std::vector<std::string> listed;
  RETURN_IF_ERROR(os.WhoElseMayReplaceFiles(dir, &group, &others, &listed));
  if (!group && !others && listed.empty()) return Status();
  std::vector<std::string> whom;
  if (group) whom.push_back("its group");
  if (!listed.empty()) {
    std::string names;
    for (const std::string& name : listed) names += (names.empty() ? "" : ", ") + name;
    whom.push_back(names + " through its access list");
  }
  if (others) whom.push_back("all");
  std::string by;
  for (const std::string& part : whom) by += (by.empty() ? "by " : " and by ") + part;
  if (group && whom.size() == 1) by += ", which other accounts share";
  // With an access list the group bits are its mask, and clearing their
  // write takes it from every entry the list names.
  const bool group_bits = group || !listed.empty();
  const std::string bits = others && group_bits ? "go-w" : others ? "o-w" : "g-w";
  return Status::Error("will not run as root in", dir.empty() ? "/" : dir,
                       "other accounts may replace its files, these programs included "
                       "(writable " + by + ", no sticky bit); run \"chmod +t\" or \"chmod " +
                           bits + "\" on it, or run the programs as its owner");
}

}  // namespace

Status PrepareRun(platform::Platform& os, std::string* dir) {
  os.PrepareProcess();
  RETURN_IF_ERROR(os.ProgramDirectory(dir));
  return CheckFolderForRoot(os, *dir);
}

Status BeginRun(platform::Platform& os, std::string* dir, platform::DirectoryLock* lock) {
  RETURN_IF_ERROR(PrepareRun(os, dir));
  return lock->Acquire(*dir, kLockWait);
}

namespace {

// What a rewrite of `target` (a file as its name finally names it) may
// have left beside it: its temporary file, and the record of a tail
// rewrite, which puts the file's old end back.
Status RecoverBesideFile(platform::Platform& os, const std::string& target,
                      std::vector<std::string>* warnings) {
  RETURN_IF_ERROR(RecoverTail(os, target, warnings));
  return RemoveIfPresent(os, RewriteTemporaryFor(target));
}

}  // namespace

Status RecoverInterruptedWork(platform::Platform& os, const std::string& dir,
                               std::vector<std::string>* warnings) {
  RETURN_IF_ERROR(RecoverInterruptedRun(os, dir, warnings));
  // A record that was to take the place of the sorter's (ReplaceJournal).
  RETURN_IF_ERROR(RemoveIfPresent(os, RewriteTemporaryFor(platform::JoinPath(dir, kJournalFile))));
  // A list of late lines that never took its name (sorter/incoming.h), or
  // that recovery was putting in place of a list it sorted.
  const std::string taken = platform::JoinPath(dir, kTakenList);
  RETURN_IF_ERROR(RemoveIfPresent(os, platform::JoinPath(dir, kLateListTemporary)));
  RETURN_IF_ERROR(RemoveIfPresent(os, RewriteTemporaryFor(taken)));
  for (const char* name : kCategoryFiles) {
    const std::string path = platform::JoinPath(dir, name);
    RETURN_IF_ERROR(RecoverBesideFile(os, path, warnings));
    // For a link, the rewrite worked beside the file it names.
    platform::FileInfo info;
    RETURN_IF_ERROR(os.Stat(path, &info));
    if (info.link && info.link_owned_by_me_or_root && info.kind == platform::FileKind::kRegular) {
      std::string target;
      RETURN_IF_ERROR(os.ResolveLinks(path, &target));
      RETURN_IF_ERROR(RecoverBesideFile(os, target, warnings));
    }
  }
  platform::FileInfo archive;
  const std::string archive_folder = platform::JoinPath(dir, kArchiveFolder);
  RETURN_IF_ERROR(os.Stat(archive_folder, &archive));
  if (archive.kind == platform::FileKind::kFolder && !archive.link) {
    RETURN_IF_ERROR(RemoveIfPresent(os, CopyTemporaryIn(archive_folder)));
  }
  return Status();
}

StartRequest RequestOf(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "/?") return StartRequest::kHelp;
    if (arg == "--version") return StartRequest::kVersion;
  }
  return StartRequest::kRun;
}

std::string VersionText(const ProgramDescription& program) {
  return std::string(program.name) + " " + kVersion + "\n";
}

std::string HelpText(const ProgramDescription& program, const std::string& dir) {
  std::string text = std::string(program.name) + " " + kVersion + "\n" + program.purpose;
  text += "Folder: " + (dir.empty() ? std::string("the one that holds the program") : dir) +
          " (the program's own; the\n"
          "working directory does not matter). It takes no arguments and asks\n"
          "nothing; each failure or warning is one line on stderr and in the\n"
          "system's log, and a failure also gives a non-zero exit status. What\n"
          "a run changed is one line in the system's log (and on a terminal).\n"
          "--help and --version only print.\n";
  text += "README: " + (dir.empty() ? std::string(kReadme) : platform::JoinPath(dir, kReadme)) +
          "\n";
  return text;
}

namespace {

// Prints `text` on stdout; the exit status of the start.
int Print(const ProgramDescription& program, const std::string& text) {
  // A Windows GUI program has no console of its own: the caller's, if any.
  ConnectOutputToCaller();
  const bool written = std::fputs(text.c_str(), stdout) >= 0;
  if (std::fflush(stdout) != 0 || !written) {
    std::fprintf(stderr, "%s: cannot write to the standard output\n", program.name);
    return 1;
  }
  return 0;
}

// Keys the lists' hash for this run (SetHashKey, case_fold.h). Where the
// system's random source gives nothing, the key comes from the moment the
// run started and from where its stack lies: less random, but still not
// known to whoever wrote a list before the run; and the key changes no
// file either way.
void KeyTheHash(platform::Platform& os) {
  uint64_t words[3];
  if (!platform::RandomBytes(words, sizeof words)) {
    const auto now = static_cast<uint64_t>(os.SteadyTime().count());
    const auto where = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&words));
    words[0] = now * 0x9e3779b97f4a7c15ull ^ where;
    words[1] = (where * 0xc2b2ae3d27d4eb4full) ^ (now >> 7);
    words[2] = (now ^ where) * 0x165667b19e3779f9ull;
  }
  HashKey key;
  key.words = words[0];
  key.state = words[1];
  key.start = words[2];
  SetHashKey(key);
}

}  // namespace

int RunOnThisSystem(const ProgramDescription& program, RunSteps steps, int argc,
                    const char* const* argv) {
  switch (RequestOf(argc, argv)) {
    case StartRequest::kVersion:
      return Print(program, VersionText(program));
    case StartRequest::kHelp: {
      std::string dir;
      // Without its folder, the help tells where in words.
      if (!platform::OperatingSystem().ProgramDirectory(&dir).ok()) dir.clear();
      return Print(program, HelpText(program, dir));
    }
    case StartRequest::kRun:
      break;
  }
  KeyTheHash(platform::OperatingSystem());
  std::vector<std::string> warnings;
  Status status;
  bool out_of_memory = false;
  try {
    status = steps(platform::OperatingSystem(), &warnings);
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  try {
    if (out_of_memory) status = OutOfMemory("in", program.whole);
    ReportWarnings(program.name, warnings);
    if (!status.ok()) return ReportFailure(program.name, status);
  } catch (const std::bad_alloc&) {
    // Not even the report fits: its line from fixed text, which needs no
    // memory (stderr is unbuffered).
    std::fprintf(stderr, "%s: out of memory in %s: the list does not fit in the memory this "
                 "program may use\n", program.name, program.whole);
    return 1;
  }
  return 0;
}

LogSeverity SeverityOf(const Status& failure) {
  return failure.IsBusy() ? LogSeverity::kWarning : LogSeverity::kError;
}

// A stderr that cannot take a line (a pipe without a reader, a full disk)
// loses it there only: the system log still takes it, and the exit status
// tells a failure in any case.
void ReportWarnings(const char* program, const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) {
    const std::string line = OneLine(warning);
    (void)std::fprintf(stderr, "%s: warning: %s\n", program, line.c_str());
    ReportToSystemLog(program, LogSeverity::kWarning, line);
  }
}

int ReportFailure(const char* program, const Status& status) {
  const std::string line = status.ToString();
  (void)std::fprintf(stderr, "%s: %s\n", program, line.c_str());
  ReportToSystemLog(program, SeverityOf(status), line);
  return status.IsBusy() ? kExitBusy : 1;
}

Status OutOfMemory(const char* doing, const std::string& path) {
  return Status::Error(std::string("out of memory ") + doing, path,
                       "the list does not fit in the memory this program may use");
}
