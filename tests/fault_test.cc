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
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunProgram(folder.Path("Mellick")).exit_code, 0);
  const auto pass = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);

  std::mt19937 random(6);
  int mixed = 0;
  for (int round = 0; round < 40; ++round) {
    restore();
    pid_t pid = StartProgram(folder.Path("Mellick"));
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(
        random() % static_cast<uint32_t>(pass.count() + 1)));
    kill(pid, SIGKILL);
    WaitForChild(pid);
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

TEST(KilledRunTest, SorterKilledAtAnyMomentLosesNothing) {
  TestFolder folder;
  folder.InstallSorter();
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
    mkdir(folder.Path("Old_CProxies").c_str(), 0777);
    for (const std::string& copy : folder.List("Old_CProxies")) {
      unlink(folder.Path("Old_CProxies/" + copy).c_str());
    }
  };

  restore();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(RunProgram(folder.Path("Sorvane")).exit_code, 0);
  const auto run = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);

  std::mt19937 random(7);
  for (int round = 0; round < 30; ++round) {
    restore();
    pid_t pid = StartProgram(folder.Path("Sorvane"));
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(
        random() % static_cast<uint32_t>(run.count() + 1)));
    kill(pid, SIGKILL);
    WaitForChild(pid);
    SCOPED_TRACE("round " + std::to_string(round));
    // Each file is old, complete, or part-way with its undo record beside
    // it for the next run.
    bool all_appended = true;
    for (const char* name : kCategoryFiles) {
      const std::string now = folder.Read(name);
      const std::string done = "old\r\n" + block[name] + "\r\n";
      const bool part_way = now.size() > 5 && now.size() < done.size() &&
                            done.compare(0, now.size(), now) == 0;
      ASSERT_TRUE(now == "old\r\n" || now == done ||
                  (part_way && folder.Exists(name + ".append-undo"s)))
          << name << " holds " << now.size() << " bytes";
      all_appended = all_appended && now == done;
    }
    for (const std::string& copy : folder.List("Old_CProxies")) {
      if (copy == "partial-copy.tmp") continue;
      ASSERT_TRUE(folder.Read("Old_CProxies/" + copy) == incoming)
          << "partial archive copy " << copy;
    }
    if (!folder.Exists("CProxies.txt")) {
      EXPECT_TRUE(all_appended);
      EXPECT_EQ(folder.List("Old_CProxies").size(), 1u);
    }
    for (const std::string& stray : Strays(folder, {"HTTP.txt", "BattleNet.txt",
                                                    "IPBanned.txt", "Denied_Socks.txt",
                                                    "CProxies.txt", "Old_CProxies"})) {
      EXPECT_NE(stray.find(".append-undo"), std::string::npos) << stray;
    }

    // The next chain completes the job: every entry once.
    folder.InstallDeduplicator();
    RunOptions chain;
    chain.wait_for_started = true;
    RunResult result = RunProgram(folder.Path("Sorvane"), chain);
    unlink(folder.Path("Mellick").c_str());
    ASSERT_EQ(result.exit_code, 0);
    ASSERT_EQ(result.stderr_text, "");
    EXPECT_FALSE(folder.Exists("CProxies.txt"));
    for (const char* name : kCategoryFiles) {
      ASSERT_TRUE(folder.Read(name) == "old\r\n" + block[name] + "\r\n") << name;
    }
    EXPECT_EQ(folder.List(), (std::vector<std::string>{"BattleNet.txt", "Denied_Socks.txt",
                                                       "HTTP.txt", "IPBanned.txt",
                                                       "Old_CProxies", "Sorvane"}));
    const std::vector<std::string> copies = folder.List("Old_CProxies");
    EXPECT_TRUE(std::find(copies.begin(), copies.end(), "partial-copy.tmp") == copies.end());
  }
}

}  // namespace
