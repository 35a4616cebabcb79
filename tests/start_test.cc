// How the programs read their command line: --help and --version print
// and touch nothing; any other word is ignored and the run goes on as
// ever. And how a run's lines are graded for the system's log.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/base/status.h"
#include "common/run/program.h"
#include "common/text/case_fold.h"
#include "tests/test_folder.h"

namespace fs = std::filesystem;

namespace {

TEST(StartRequestTest, OnlyTheHelpAndVersionWordsPrint) {
  const struct {
    std::vector<const char*> argv;
    StartRequest request;
  } cases[] = {
      {{"Sorvane"}, StartRequest::kRun},
      {{"Sorvane", "--version"}, StartRequest::kVersion},
      {{"Sorvane", "--help"}, StartRequest::kHelp},
      {{"Sorvane", "-h"}, StartRequest::kHelp},
      {{"Sorvane", "/?"}, StartRequest::kHelp},
      // Whatever a checker passes is no request, wherever the words stand.
      {{"Sorvane", "C:\\lists\\CProxies.txt", "--version"}, StartRequest::kVersion},
      {{"Sorvane", "--help", "--version"}, StartRequest::kHelp},
      {{"Sorvane", "--version", "--help"}, StartRequest::kVersion},
      {{"Sorvane", "-v", "/help", "--Help", "help", ""}, StartRequest::kRun},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const char* word : c.argv) words += std::string(word) + " ";
    SCOPED_TRACE(words);
    EXPECT_EQ(RequestOf(static_cast<int>(c.argv.size()), c.argv.data()), c.request);
  }
}

TEST(StartRequestTest, BusyIsAWarningAndAnyOtherFailureAnError) {
  EXPECT_EQ(SeverityOf(Status::Error("cannot take", "the list", "still open",
                                     Status::Code::kBusy)),
            LogSeverity::kWarning);
  for (Status::Code code : {Status::Code::kIoError, Status::Code::kNotFound,
                            Status::Code::kExists, Status::Code::kNotSupported}) {
    EXPECT_EQ(SeverityOf(Status::Error("cannot append to", "HTTP.txt", "no", code)),
              LogSeverity::kError);
  }
}

// A run's steps that only hash one entry, as a run hashes its lists.
uint64_t hash_in_run = 0;
Status HashOneEntry(platform::Platform&, std::vector<std::string>*) {
  hash_in_run = HashIgnoringCase("proxy.example.net:8080");
  return Status();
}

// Each run hashes its lists under a key of its own, drawn before its steps
// start: not the fixed one, and not the last run's.
TEST(StartRequestTest, EachRunHashesUnderAKeyOfItsOwn) {
  std::unordered_set<uint64_t> seen = {HashIgnoringCase("proxy.example.net:8080")};
  const ProgramDescription program = {"Sorvane", "the sorter", "Sorts.\n"};
  const char* const argv[] = {"Sorvane"};
  for (int run = 0; run < 3; ++run) {
    ASSERT_EQ(RunOnThisSystem(program, HashOneEntry, 1, argv), 0);
    EXPECT_TRUE(seen.insert(hash_in_run).second) << run;
  }
  SetHashKey(HashKey());
}

// Every name under `root` (links not followed) with its bytes, or "<dir>".
std::map<std::string, std::string> Everything(const std::string& root) {
  std::map<std::string, std::string> all;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).generic_string();
    all[name] = entry.is_directory() ? "<dir>" : ReadWhole(entry.path().string());
  }
  return all;
}

// A folder with work waiting for both programs: an incoming list, lists
// with repeats, an archive copy, a stray record.
void LayWork(const TestFolder& folder) {
  folder.InstallSorter();
  folder.InstallDeduplicator();
  folder.Write("CProxies.txt", "h1~*\r\nb1\r\n");
  folder.Write("HTTP.txt", "h0\r\nh0\r\n\r\n");
  folder.Write("BattleNet.txt", "b0\r\nB0\r\n");
  fs::create_directories(folder.Path("Old_CProxies"));
  folder.Write("Old_CProxies/CP_01-02-2026_5.txt", "x\r\n");
  folder.Write("Sorvane.undo", "Sorvane undo");
}

TEST(StartArgumentsTest, HelpAndVersionPrintAndChangeNothing) {
  for (const char* program : {kSorterProgram, kDeduplicatorProgram}) {
    for (std::vector<std::string> arguments :
         std::vector<std::vector<std::string>>{{"--version"}, {"--help"}, {"-h"}, {"/?"},
                                               {"CProxies.txt", "--help"}}) {
      SCOPED_TRACE(std::string(program) + " " + arguments.back());
      TestFolder folder;
      LayWork(folder);
      const auto before = Everything(folder.path());
      RunOptions options;
      options.arguments = arguments;
      options.wait_for_started = true;
      RunResult result = RunProgram(folder.Path(program), options);
      // Windows' text mode ends lines in CR LF.
      for (size_t at; (at = result.stdout_text.find("\r\n")) != std::string::npos;) {
        result.stdout_text.erase(at, 1);
      }
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.stderr_text, "");
      const std::string name = fs::path(program).stem().string();
      EXPECT_EQ(result.stdout_text.rfind(name + " " NOLVARO_VERSION "\n", 0), 0u)
          << result.stdout_text;
      if (arguments.back() == "--version") {
        EXPECT_EQ(result.stdout_text, name + " " NOLVARO_VERSION "\n");
      } else {
        // Where it works and where its README is.
        EXPECT_NE(result.stdout_text.find(folder.path()), std::string::npos)
            << result.stdout_text;
        EXPECT_NE(result.stdout_text.find(folder.Path("README.md")), std::string::npos)
            << result.stdout_text;
      }
      EXPECT_EQ(Everything(folder.path()), before);
    }
  }
}

TEST(StartArgumentsTest, OtherArgumentsAreIgnoredAndTheRunHappens) {
  TestFolder folder;
  LayWork(folder);
  RunOptions options;
  options.arguments = {"/run", folder.Path("CProxies.txt")};
  options.wait_for_started = true;
  const RunResult result = RunProgram(folder.Path(kSorterProgram), options);
  EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
  EXPECT_EQ(result.stdout_text, "");
  EXPECT_FALSE(folder.Exists("CProxies.txt"));
  EXPECT_EQ(folder.Read("HTTP.txt"), "h0\r\nh1\r\n\r\n");
  EXPECT_EQ(folder.Read("BattleNet.txt"), "b0\r\nb1\r\n\r\n");
}

}  // namespace
