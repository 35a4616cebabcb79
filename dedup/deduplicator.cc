#include "dedup/deduplicator.h"

#include <iterator>
#include <new>

#include "common/durable/durable_file.h"
#include "common/base/file_names.h"
#include "common/text/line_reader.h"
#include "common/os/platform.h"
#include "common/run/program.h"
#include "common/durable/tail_rewrite.h"
#include "dedup/pass_report.h"

namespace {

constexpr char kProgram[] = "Mellick";

constexpr const char* kFilesInOrder[] = {kDeniedSocksFile, kIpBannedFile,
                                         kBattleNetFile, kHttpFile};

}  // namespace

Status Deduplicator::LoadFile(const std::string& sFile, std::vector<std::string>* warnings) {
  stream_.reset();
  read_.CloseWithoutWaiting();
  platform::FileInfo named;
  RETURN_IF_ERROR(os_->Stat(sFile, &named));
  if (!platform::IsVisibleRegularFile(named)) return Status();
  if (!named.link_owned_by_me_or_root) {
    warnings->push_back("left " + sFile + " alone: it is a link that belongs to another user");
    return Status();
  }
  try {
    // The buffer of the file before is used again: its pages are in
    // memory already.
    platform::FileInfo info;
    RETURN_IF_ERROR(os_->OpenForReading(sFile, /*follow=*/named.link, read_.out()));
    RETURN_IF_ERROR(ReadOpenFile(*os_, read_, sFile, &text_, &info));
    KeepOpenWhereReplacingLeavesNothing();
    // The rewrite is written while the lines are judged.
    stream_.emplace(*os_, sFile, text_, info, JudgesOnThreads(text_, plan_));
    AddUniqueLines(text_, &*stream_, plan_);
  } catch (const std::bad_alloc&) {
    // The temporary file, if the rewrite had begun, is closed here and
    // taken away by the recovery that follows.
    stream_.reset();
    read_.CloseIgnoringError();
    std::string().swap(text_);
    throw;
  }
  return Status();
}

void Deduplicator::KeepOpenWhereReplacingLeavesNothing() {
  // Where the platform cannot tell, the file counts as one that must be
  // closed before it is replaced.
  bool may = false;
  if (!os_->MayReplaceWhileOpen(read_.get(), &may).ok() || !may) read_.CloseIgnoringError();
}

Status Deduplicator::SaveFile(const std::string& sFile, RewriteOutcome* outcome) {
  (void)sFile;  // the file LoadFile read, whose rewrite it began
  if (outcome != nullptr) *outcome = RewriteOutcome();
  if (!stream_.has_value()) return Status();
  const Status status = stream_->Finish();
  if (status.ok() && outcome != nullptr) *outcome = stream_->outcome();
  stream_.reset();
  // The file as it was read, replaced now when it was rewritten whole.
  read_.CloseWithoutWaiting();
  return status;
}

namespace {

// CleanAllFiles but for its report, which gets each list rewritten.
Status CleanEachFile(platform::Platform& os, const std::string& dir,
                     std::vector<std::string>* warnings, const UniqueLinesPlan& plan,
                     PassReport* report) {
  RETURN_IF_ERROR(RecoverInterruptedWork(os, dir, warnings));
  UniqueLinesPlan current = plan;
  std::optional<Deduplicator> deduplicator(std::in_place, &os, current);
  // Room for every list now: adding one to the report after its rewrite
  // cannot run out of memory then, which would fail a list already saved.
  report->rewritten.reserve(std::size(kFilesInOrder));
  for (const char* name : kFilesInOrder) {
    const std::string path = platform::JoinPath(dir, name);
    for (;;) {
      try {
        RETURN_IF_ERROR(deduplicator->LoadFile(path, warnings));
        RewriteOutcome outcome;
        RETURN_IF_ERROR(deduplicator->SaveFile(path, &outcome));
        if (outcome.written != RewriteOutcome::Written::kNone) {
          report->rewritten.push_back({name, outcome});
        }
        break;
      } catch (const std::bad_alloc&) {
      }
      // Memory ran out in the midst of a rewrite: what it left (its
      // temporary file, or a cut file and the record of its end) is put
      // right at once, as the next run's recovery would. The file is then
      // as it was or wholly rewritten, and rewriting it again gives the
      // same bytes; so a pass that ran short on threads (each of which
      // needs memory of its own) is done again, and the rest of the files
      // too, on this thread alone before the run gives up.
      deduplicator.reset();
      const Status recovered = RecoverInterruptedWork(os, dir, warnings);
      if (!recovered.ok() || current.threads == 1) {
        return OutOfMemory("rewriting", path).With(recovered);
      }
      current.threads = 1;
      deduplicator.emplace(&os, current);
    }
  }
  return Status();
}

}  // namespace

Status CleanAllFiles(platform::Platform& os, const std::string& dir,
                     std::vector<std::string>* warnings, const UniqueLinesPlan& plan) {
  const std::chrono::nanoseconds start = os.SteadyTime();
  PassReport report;
  const Status status = CleanEachFile(os, dir, warnings, plan, &report);
  report.took = os.SteadyTime() - start;
  ReportPass(os, kProgram, report);
  return status;
}

Status DeduplicatorRun(platform::Platform& os, std::vector<std::string>* warnings) {
  std::string dir;
  platform::DirectoryLock lock(&os);
  RETURN_IF_ERROR(BeginRun(os, &dir, &lock));
  return CleanAllFiles(os, dir, warnings);
}

int RunDeduplicator(int argc, const char* const* argv) {
  static const ProgramDescription kDeduplicator = {
      kProgram, "the deduplicator",
      "Rewrites Denied_Socks.txt, IPBanned.txt, BattleNet.txt and HTTP.txt\n"
      "without empty lines and without repeats (lines equal but for letter\n"
      "case), keeping every line that contains \"~~\". Sorvane runs it at the\n"
      "end of each of its runs.\n"};
  return RunOnThisSystem(kDeduplicator, DeduplicatorRun, argc, argv);
}
