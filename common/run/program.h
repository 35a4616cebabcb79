// What both programs' runs share: the start, the recovery of interrupted
// work, and the report of a failure.
#ifndef COMMON_RUN_PROGRAM_H_
#define COMMON_RUN_PROGRAM_H_

#include <chrono>
#include <string>
#include <vector>

#include "common/os/platform.h"
#include "common/os/system_log.h"
#include "common/base/status.h"
#include "common/run/watchdog.h"

// How long a program waits for another run in the same folder to let go of
// the folder's lock before it gives up, touching nothing: as long as the
// watchdog would let an idle program live.
constexpr std::chrono::milliseconds kLockWait = 3 * Watchdog::kInterval;

// The start every run shares: prepares the process and finds the program
// directory, `*dir`. A run as root stops here, changing nothing, in a
// folder where accounts other than its owner may replace the files
// (Platform::WhoElseMayReplaceFiles): one line says why and how to close
// it.
Status PrepareRun(platform::Platform& os, std::string* dir);

// PrepareRun, then takes the directory's lock (waiting at most kLockWait).
// On success `*dir` is the program directory and `*lock` is held.
Status BeginRun(platform::Platform& os, std::string* dir, platform::DirectoryLock* lock);

// Puts right what a run that was killed, lost power or failed to clean up
// left in `dir`, before anything else is touched: the sorter's undo record
// is acted on (run_journal.h), and the temporary files of a rewrite, an
// archive copy or a list of late lines are removed. Fails at the first
// step that fails, and the run must then stop. Things found that are not
// the programs' own are reported in `*warnings`.
// REQUIRES: the caller holds the lock of `dir`.
Status RecoverInterruptedWork(platform::Platform& os, const std::string& dir,
                               std::vector<std::string>* warnings);

// The exit status of a run that ended because another program still works
// on a file it needs, or another run kept the folder's lock for all of
// kLockWait (a Status of code kBusy): it changed nothing, and a later start
// will do the work. EX_TEMPFAIL of BSD's sysexits.h, which
// service managers can be told to retry on.
constexpr int kExitBusy = 75;

// A whole run of one program: its steps, on `os`, with the warnings it
// has to tell.
using RunSteps = Status (*)(platform::Platform& os, std::vector<std::string>* warnings);

// What a program tells of itself.
struct ProgramDescription {
  const char* name;     // "Sorvane": its file's name, and the name its lines carry
  const char* whole;    // "the sorter", for a message that names the whole run
  const char* purpose;  // what it does, in lines that each end in "\n"
};

// What a start's arguments ask for. A run takes no arguments; "--help"
// (also "-h" and "/?") and "--version" only print, and any other argument
// is ignored, so that a caller that passes some (a checker's "run after
// check" setting, say) still gets the run it always got. The first of
// those three found decides.
enum class StartRequest { kRun, kHelp, kVersion };
StartRequest RequestOf(int argc, const char* const* argv);

// The text --help prints for `program`, installed in `dir` ("" when it is
// not known).
std::string HelpText(const ProgramDescription& program, const std::string& dir);

// "<name> <version>\n", the text --version prints.
std::string VersionText(const ProgramDescription& program);

// Starts `program` on the running system and returns the process's exit
// status. With the arguments of a run: keys the lists' hash with a key
// drawn for the run (SetHashKey, case_fold.h), runs `steps` and returns 0 for a
// completed run, kExitBusy for a run that a busy file put off, else 1,
// with the failure reported (ReportFailure); warnings are reported either
// way, and memory that runs out where no step caught it fails the run as
// out of memory in `program.whole` (where even the report finds no
// memory, that one line is all it prints). With --help or --version: prints on
// stdout and returns 0 (1, with a line on stderr, when stdout cannot take
// it), touching nothing.
int RunOnThisSystem(const ProgramDescription& program, RunSteps steps, int argc,
                    const char* const* argv);

// How a failed run's line goes to the system's log: a run put off by a
// busy file changed nothing and a later run does its work, so it is a
// warning; any other failure is an error.
LogSeverity SeverityOf(const Status& failure);

// Prints "<program>: warning: <line>" on stderr for each warning and
// records each in the system's log as a warning.
void ReportWarnings(const char* program, const std::vector<std::string>& warnings);

// Prints "<program>: <status>" as one line on stderr, records the same
// line in the system's log (ReportToSystemLog, at SeverityOf) and returns
// the exit status of a failed run.
int ReportFailure(const char* program, const Status& status);

// The message of a run that ran out of memory while `doing` `path`.
Status OutOfMemory(const char* doing, const std::string& path);

#endif  // COMMON_RUN_PROGRAM_H_
