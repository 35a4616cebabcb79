// Faults and overlaps with the built programs, real processes and real
// files: runs killed at random moments, write failures part-way, many runs
// at once, and hostile input. Each case checks the files byte for byte,
// the incoming list, the archive, the exit status and the message.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/model.h"
#include "tests/test_folder.h"

namespace {

using namespace std::string_literals;

const char* const kCategoryFiles[] = {"HTTP.txt", "BattleNet.txt", "IPBanned.txt",
                                      "Denied_Socks.txt"};

// A category file whose clean form is known by construction: `unique`
// distinct entries, then as many again in other letter case, with empty
// lines between.
struct BigFile {
  std::string text;
  std::string clean;
};

BigFile MakeBigFile(const std::string& prefix, int unique) {
  BigFile file;
  for (int i = 0; i < unique; ++i) {
    const std::string entry = prefix + "." + std::to_string(i) + ":8080";
    file.text += entry + "\r\n";
    if (i % 7 == 0) file.text += "\r\n";
    file.clean += entry + "\r\n";
  }
  for (int i = 0; i < unique; ++i) {
    std::string entry = prefix + "." + std::to_string(i) + ":8080";
    std::transform(entry.begin(), entry.end(), entry.begin(), ::toupper);
    file.text += entry + "\r\n";
  }
  file.clean += "\r\n";
  return file;
}

// The names in `folder` other than the programs' own files and `expected`.
std::vector<std::string> Strays(const TestFolder& folder,
                                const std::vector<std::string>& expected) {
  std::vector<std::string> strays;
  for (const std::string& name : folder.List()) {
    if (name == "Sorvane" || name == "Mellick") continue;
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
      strays.push_back(name);
    }
  }
  return strays;
}

// Whole-file comparison that reports sizes and the first differing byte
// rather than printing megabytes.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << got.size() << " bytes instead of " << want.size()
                                       << ", first difference at byte " << at;
}

// Checks that `folder` holds exactly the category files and the incoming
// list of `files` (besides the programs and the archive folder, if any),
// and that the archive holds one complete copy per entry of `archived`.
void ExpectFolder(const TestFolder& folder, const model::Files& files,
                  const std::vector<std::string>& archived) {
  std::vector<std::string> names;
  for (const auto& [name, contents] : files) {
    if (name == "archive") continue;
    names.push_back(name);
    EXPECT_TRUE(SameBytes(folder.Read(name), contents)) << name;
  }
  names.push_back("Old_CProxies");
  EXPECT_EQ(Strays(folder, names), std::vector<std::string>{});
  std::vector<std::string> copies;
  if (folder.Exists("Old_CProxies")) {
    for (const std::string& copy : folder.List("Old_CProxies")) {
      copies.push_back(folder.Read("Old_CProxies/" + copy));
    }
  }
  EXPECT_EQ(copies.size(), archived.size());
  std::sort(copies.begin(), copies.end());
  std::vector<std::string> want = archived;
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(copies == want) << "archive copies differ";
}

// How long one unhindered run of `program` takes here, to aim kills inside
// it; `*exit_code` is that run's.
std::chrono::microseconds TimeOfOneRun(const std::string& program, int* exit_code) {
  const auto start = std::chrono::steady_clock::now();
  *exit_code = RunProgram(program).exit_code;
  return std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
}

// Starts `program` and kills it at a random moment within `span`.
void StartAndKillWithin(const std::string& program, std::chrono::microseconds span,
                        std::mt19937* random) {
  pid_t pid = StartProgram(program);
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(
      std::chrono::microseconds((*random)() % static_cast<uint32_t>(span.count() + 1)));
  kill(pid, SIGKILL);
  WaitForChild(pid);
}

TEST(KilledRunTest, DeduplicatorKilledAtAnyMomentLeavesOldOrNewFiles) {
  TestFolder folder;
  folder.InstallDeduplicator();
  std::map<std::string, BigFile> files;
  int unique = 60000;
  for (const char* name : kCategoryFiles) {
    files[name] = MakeBigFile(std::string(name, 2), unique);
    unique += 10000;
  }
  auto restore = [&] {
    for (const auto& [name, file] : files) folder.Write(name, file.text);
  };

  // How long a whole pass takes here, to aim the kills inside it.
  restore();
  int exit_code = -1;
  const auto pass = TimeOfOneRun(folder.Path("Mellick"), &exit_code);
  ASSERT_EQ(exit_code, 0);

  std::mt19937 random(6);
  int mixed = 0;
  for (int round = 0; round < 40; ++round) {
    restore();
    StartAndKillWithin(folder.Path("Mellick"), pass, &random);
    int rewritten = 0;
    for (const auto& [name, file] : files) {
      const std::string now = folder.Read(name);
      ASSERT_TRUE(now == file.text || now == file.clean)
          << "round " << round << ": " << name << " is neither old nor new ("
          << now.size() << " bytes)";
      rewritten += now == file.clean;
    }
    if (rewritten > 0 && rewritten < 4) ++mixed;
    for (const std::string& stray : Strays(folder, {"HTTP.txt", "BattleNet.txt",
                                                    "IPBanned.txt", "Denied_Socks.txt"})) {
      EXPECT_NE(stray.find(".rewrite-tmp"), std::string::npos) << stray;
    }
  }
  // The kills landed inside passes, not only before or after them.
  EXPECT_GT(mixed, 0);

  RunResult result = RunProgram(folder.Path("Mellick"));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_text, "");
  for (const auto& [name, file] : files) EXPECT_TRUE(folder.Read(name) == file.clean) << name;
  EXPECT_EQ(folder.List(), (std::vector<std::string>{"BattleNet.txt", "Denied_Socks.txt",
                                                     "HTTP.txt", "IPBanned.txt", "Mellick"}));
}

TEST(KilledRunTest, TailRewriteKilledAtAnyMomentIsPutBackByTheNextPass) {
  // Clean lists with a sorter run's block after them: Mellick writes only
  // their ends. Killed anywhere, a file is old, new, or part-way with the
  // record of its old end beside it; the next pass makes it new.
  TestFolder folder;
  folder.InstallDeduplicator();
  std::map<std::string, BigFile> files;
  int unique = 200000;
  for (const char* name : kCategoryFiles) {
    BigFile& file = files[name];
    for (int i = 0; i < unique; ++i) file.text += std::string(name, 2) + std::to_string(i) + "\r\n";
    file.clean = file.text;
    file.text += "\r\n";
    for (int i = 0; i < 20000; ++i) {
      const std::string entry = "n" + std::to_string(i) + ":" + std::string(name, 2);
      file.text += entry + "\r\n";
      file.clean += entry + "\r\n";
    }
    file.text += "\r\n";
    file.clean += "\r\n";
    unique += 50000;
  }
  auto restore = [&] {
    for (const auto& [name, file] : files) folder.Write(name, file.text);
  };
  restore();
  int exit_code = -1;
  const auto pass = TimeOfOneRun(folder.Path("Mellick"), &exit_code);
  ASSERT_EQ(exit_code, 0);
  for (const auto& [name, file] : files) ASSERT_TRUE(folder.Read(name) == file.clean) << name;

  std::mt19937 random(9);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    restore();
    StartAndKillWithin(folder.Path("Mellick"), pass, &random);
    for (const auto& [name, file] : files) {
      const std::string now = folder.Read(name);
      ASSERT_TRUE(now == file.text || now == file.clean || folder.Exists(name + ".tail-undo"s))
          << name << " holds " << now.size() << " bytes";
    }
    RunResult result = RunProgram(folder.Path("Mellick"));
    ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
    for (const auto& [name, file] : files) ASSERT_TRUE(folder.Read(name) == file.clean) << name;
    EXPECT_EQ(folder.List(), (std::vector<std::string>{"BattleNet.txt", "Denied_Socks.txt",
                                                       "HTTP.txt", "IPBanned.txt", "Mellick"}));
  }
}

TEST(KilledRunTest, SorterKilledAtAnyMomentLosesNothing) {
  TestFolder folder;
  folder.InstallSorter();
  folder.InstallIdleDeduplicator();
  // Entries distinct across the categories, so that the clean files after
  // any number of repeated appends are known.
  std::string incoming;
  std::map<std::string, std::string> block;
  const char* const kMarkers[] = {"~*", "", "*", "x"};
  for (int i = 0; i < 200000; ++i) {
    const int category = i % 4;
    const std::string entry = "10." + std::to_string(i) + ":" + std::to_string(category);
    incoming += entry + kMarkers[category] + "\r\n";
    block[kCategoryFiles[category]] += entry + "\r\n";
  }
  auto restore = [&] {
    for (const char* name : kCategoryFiles) folder.Write(name, "old\r\n");
    folder.Write("CProxies.txt", incoming);
    unlink(folder.Path("CProxies.txt.sorting").c_str());
    mkdir(folder.Path("Old_CProxies").c_str(), 0777);
    for (const std::string& copy : folder.List("Old_CProxies")) {
      unlink(folder.Path("Old_CProxies/" + copy).c_str());
    }
  };

  restore();
  int exit_code = -1;
  const auto run = TimeOfOneRun(folder.Path("Sorvane"), &exit_code);
  ASSERT_EQ(exit_code, 0);

  std::mt19937 random(7);
  for (int round = 0; round < 30; ++round) {
    restore();
    StartAndKillWithin(folder.Path("Sorvane"), run, &random);
    SCOPED_TRACE("round " + std::to_string(round));
    // Each file is old, complete, or part-way; unless all are old, the
    // undo record is there for the next run.
    bool all_appended = true;
    bool all_old = true;
    for (const char* name : kCategoryFiles) {
      const std::string now = folder.Read(name);
      const std::string done = "old\r\n" + block[name] + "\r\n";
      const bool part_way = now.size() > 5 && now.size() < done.size() &&
                            done.compare(0, now.size(), now) == 0;
      ASSERT_TRUE(now == "old\r\n" || now == done || part_way)
          << name << " holds " << now.size() << " bytes";
      all_appended = all_appended && now == done;
      all_old = all_old && now == "old\r\n";
    }
    // The list is in place under its name, or under the name the run took
    // it by.
    const bool list_in_place =
        folder.Exists("CProxies.txt") || folder.Exists("CProxies.txt.sorting");
    if (list_in_place && !all_old) {
      EXPECT_TRUE(folder.Exists("Sorvane.undo"));
    }
    for (const std::string& copy : folder.List("Old_CProxies")) {
      if (copy == "partial-copy.tmp") continue;
      ASSERT_TRUE(folder.Read("Old_CProxies/" + copy) == incoming)
          << "partial archive copy " << copy;
    }
    if (!list_in_place) {
      EXPECT_TRUE(all_appended);
      EXPECT_EQ(folder.List("Old_CProxies").size(), 1u);
    }
    for (const std::string& stray : Strays(folder, {"HTTP.txt", "BattleNet.txt",
                                                    "IPBanned.txt", "Denied_Socks.txt",
                                                    "CProxies.txt", "Old_CProxies",
                                                    "CProxies.txt.sorting"})) {
      EXPECT_EQ(stray, "Sorvane.undo");
    }

    // The next chain completes the job: every entry once.
    folder.InstallDeduplicator();
    RunOptions chain;
    chain.wait_for_started = true;
    RunResult result = RunProgram(folder.Path("Sorvane"), chain);
    folder.InstallIdleDeduplicator();
    ASSERT_EQ(result.exit_code, 0);
    // A kill while the undo record was being written leaves it cut short,
    // which the next run removes with a warning.
    const std::string incomplete =
        "Sorvane: warning: removed " + folder.Path("Sorvane.undo") + ": it is incomplete\n";
    ASSERT_TRUE(result.stderr_text.empty() || result.stderr_text == incomplete)
        << result.stderr_text;
    EXPECT_FALSE(folder.Exists("CProxies.txt"));
    for (const char* name : kCategoryFiles) {
      ASSERT_TRUE(folder.Read(name) == "old\r\n" + block[name] + "\r\n") << name;
    }
    EXPECT_EQ(folder.List(), (std::vector<std::string>{"BattleNet.txt", "Denied_Socks.txt",
                                                       "HTTP.txt", "IPBanned.txt", "Mellick",
                                                       "Old_CProxies", "Sorvane"}));
    const std::vector<std::string> copies = folder.List("Old_CProxies");
    EXPECT_TRUE(std::find(copies.begin(), copies.end(), "partial-copy.tmp") == copies.end());
  }
}

// Incoming entries of all four kinds with repeats, case variants and "~~"
// lines; the blocks grow from HTTP to Denied_Socks, so that a file-size
// limit between them stops the append at a chosen file.
std::string IncomingForLimits() {
  std::string incoming = "### checker ###\r\n";
  const struct {
    const char* stem;
    const char* marker;
    int count;
  } kinds[] = {{"h", "~*", 40}, {"b", "", 150}, {"i", "*", 350}, {"d", "x", 700}};
  for (const auto& kind : kinds) {
    for (int i = 0; i < kind.count; ++i) {
      incoming += kind.stem + std::to_string(i) + ".example:80" + kind.marker + "\r\n";
      if (i % 9 == 0) incoming += "B" + std::to_string(i) + ".EXAMPLE:80" + kind.marker + "\r\n";
      if (i % 50 == 0) incoming += "k~~" + std::to_string(i) + kind.marker + "\r\n";
    }
  }
  return incoming;
}

TEST(WriteFailureTest, SorterStoppedByAFileSizeLimitAnywhere) {
  const std::string incoming = IncomingForLimits();
  // HTTP.txt and Denied_Socks.txt are created by the run: a failure after
  // HTTP.txt got its whole block removes it again.
  model::Files before = {{"CProxies.txt", incoming}, {"BattleNet.txt", "old b"},
                         {"IPBanned.txt", "old i\r\n\r\n"}};
  model::Files done = before;
  model::SorterRun(&done);
  const char* const kOrder[] = {"HTTP.txt", "BattleNet.txt", "IPBanned.txt", "Denied_Socks.txt"};
  // A limit just below each file's new size. (The archive writes no bytes:
  // the incoming list is renamed into it, so no limit stops it there.)
  std::vector<std::pair<unsigned long, std::string>> limits;
  for (const char* name : kOrder) limits.emplace_back(done[name].size() - 1, name);
  std::sort(limits.begin(), limits.end());

  for (const auto& [limit, fails_at] : limits) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    TestFolder folder;
    folder.InstallSorter();
    for (const auto& [name, contents] : before) folder.Write(name, contents);

    RunOptions limited;
    limited.file_size_limit = limit;
    RunResult result = RunProgram(folder.Path("Sorvane"), limited);
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.stderr_text.find(fails_at), std::string::npos) << result.stderr_text;
    EXPECT_EQ(std::count(result.stderr_text.begin(), result.stderr_text.end(), '\n'), 1);

    // All or nothing: every file is as it was, the incoming list too.
    model::Files expected = before;
    ExpectFolder(folder, expected, {});

    // An unhindered chain then completes the job, sorting the list once.
    folder.InstallDeduplicator();
    RunOptions chain;
    chain.wait_for_started = true;
    result = RunProgram(folder.Path("Sorvane"), chain);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stderr_text, "");
    model::SorterRun(&expected);
    model::DeduplicatorPass(&expected);
    expected.erase("archive");
    ExpectFolder(folder, expected, {incoming});
  }
}

TEST(WriteFailureTest, DeduplicatorStoppedByAFileSizeLimitAnywhere) {
  model::Files before;
  std::string text;
  int lines = 30;
  for (const char* name : {"Denied_Socks.txt", "IPBanned.txt", "BattleNet.txt", "HTTP.txt"}) {
    for (int i = 0; i < lines; ++i) {
      text += std::string(name, 1) + std::to_string(i) + ".example:80\r\n\r\n";
      if (i % 3 == 0) text += std::string(name, 1) + std::to_string(i) + ".EXAMPLE:80\r\n";
      if (i % 10 == 0) text += "k~~k\r\n";
    }
    before[name] = text;
    lines *= 3;
  }
  model::Files done = before;
  model::DeduplicatorPass(&done);
  const char* const kOrder[] = {"Denied_Socks.txt", "IPBanned.txt", "BattleNet.txt", "HTTP.txt"};

  for (const char* fails_at : kOrder) {
    const unsigned long limit = done[fails_at].size() - 1;
    SCOPED_TRACE(std::string("limit below ") + fails_at);
    TestFolder folder;
    folder.InstallDeduplicator();
    for (const auto& [name, contents] : before) folder.Write(name, contents);

    RunOptions limited;
    limited.file_size_limit = limit;
    RunResult result = RunProgram(folder.Path("Mellick"), limited);
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.stderr_text.find(fails_at), std::string::npos) << result.stderr_text;
    EXPECT_EQ(std::count(result.stderr_text.begin(), result.stderr_text.end(), '\n'), 1);
    model::Files expected = before;
    for (const char* name : kOrder) {
      if (name == std::string(fails_at)) break;
      expected[name] = done[name];
    }
    ExpectFolder(folder, expected, {});

    result = RunProgram(folder.Path("Mellick"));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stderr_text, "");
    ExpectFolder(folder, done, {});
  }
}

TEST(OverlapTest, EightPassesAtOnceGiveTheResultOfOne) {
  TestFolder folder;
  folder.InstallDeduplicator();
  std::map<std::string, BigFile> files;
  int unique = 20000;
  for (const char* name : kCategoryFiles) {
    files[name] = MakeBigFile(std::string(name, 3), unique);
    folder.Write(name, files[name].text);
    unique += 5000;
  }
  std::vector<RunResult> results(8);
  std::vector<std::thread> passes;
  for (RunResult& result : results) {
    passes.emplace_back([&folder, &result] { result = RunProgram(folder.Path("Mellick")); });
  }
  for (std::thread& pass : passes) pass.join();
  for (const RunResult& result : results) {
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stderr_text, "");
  }
  for (const auto& [name, file] : files) EXPECT_TRUE(SameBytes(folder.Read(name), file.clean)) << name;
  EXPECT_EQ(folder.List(), (std::vector<std::string>{"BattleNet.txt", "Denied_Socks.txt",
                                                     "HTTP.txt", "IPBanned.txt", "Mellick"}));
}

// Input no checker would write: each goes through the whole chain and
// must come out exactly as the model says.
TEST(HostileInputTest, ChainHandlesAnyBytes) {
  std::mt19937 random(8);
  auto random_bytes = [&random](size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xff);
    return bytes;
  };
  std::string one_long_line(40 << 20, 'a');
  for (size_t i = 0; i < one_long_line.size(); i += 4099) one_long_line[i] = '\n';
  one_long_line.back() = 'x';
  std::string high_bytes;
  for (int c = 128; c < 256; ++c) {
    high_bytes += std::string(2, static_cast<char>(c)) + "\r\n";
    high_bytes += std::string(2, static_cast<char>(c)) + "*\r\n";
  }
  const struct {
    const char* name;
    std::string incoming;
    std::string battle_net;
  } cases[] = {
      {"random bytes", random_bytes(3 << 20), random_bytes(1 << 20)},
      {"one 40 MB line without an end", one_long_line, one_long_line.substr(0, 1 << 20)},
      {"NUL bytes", "\0\r\n\0*\r\n\0\0x\r\n\0~*\r\na\0b\r\nA\0B\r\n\0"s,
       "\0\r\n\0\r\n\0\0\r\n"s},
      {"bytes above 127", high_bytes, high_bytes},
      {"CR only", "a*\rb\rc~*\rB\rdx\r\r\r", "q\rQ\r\rq"},
      {"LF only", "a*\nb\nc~*\nB\ndx\n", "q\nQ\n\nq\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestFolder folder;
    folder.InstallSorter();
    folder.InstallDeduplicator();
    model::Files files = {{"CProxies.txt", c.incoming}, {"BattleNet.txt", c.battle_net}};
    for (const auto& [name, contents] : files) folder.Write(name, contents);
    RunOptions chain;
    chain.wait_for_started = true;
    RunResult result = RunProgram(folder.Path("Sorvane"), chain);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stderr_text, "");
    model::SorterRun(&files);
    model::DeduplicatorPass(&files);
    files.erase("archive");
    ExpectFolder(folder, files, {c.incoming});
  }
}

}  // namespace
