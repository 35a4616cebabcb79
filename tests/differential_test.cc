// The real code against the literal model (tests/model.h), on thousands of
// generated cases with fixed seeds: first the library pieces, then the
// built programs in real folders. A failure names the seed and the case so
// that it can be replayed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/text/item_list.h"
#include "common/text/line_reader.h"
#include "dedup/deduplicator.h"
#include "fuzz/checks.h"
#include "tests/model.h"
#include "tests/random_text.h"
#include "tests/test_folder.h"

namespace {

// The bytes of `text`, with every control byte and byte above 126 escaped.
std::string Escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 32 || c > 126 || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return '"' + out + '"';
}

// The library code against the model, through the same checks the fuzz
// targets use, on generated inputs instead of fuzzed ones.
TEST(DifferentialTest, LineReadingAndClassification) {
  RandomText random(1);
  for (int n = 0; n < 20000; ++n) {
    const std::string text = n % 2 == 0 ? random.Bytes(24) : random.IncomingList();
    ASSERT_EQ(CheckLineReading(text), "") << "case " << n << ": " << Escaped(text);
    ASSERT_EQ(CheckClassification(text), "") << "case " << n << ": " << Escaped(text);
  }
}

TEST(DifferentialTest, SorterListsAfterClassificationAndPruning) {
  RandomText random(2);
  for (int n = 0; n < 20000; ++n) {
    std::string text = random.IncomingList();
    if (n % 5 == 0) text += random.IncomingList() + random.IncomingList();
    ASSERT_EQ(CheckClassification(text), "") << "case " << n << ": " << Escaped(text);
  }
}

TEST(DifferentialTest, DeduplicatorLoad) {
  RandomText random(3);
  for (int n = 0; n < 20000; ++n) {
    const std::string text = n % 4 == 0 ? random.Bytes(40) : random.CategoryFile();
    ASSERT_EQ(CheckDeduplication(text), "") << "case " << n << ": " << Escaped(text);
  }
}

TEST(DifferentialTest, ItemListOperations) {
  RandomText random(4);
  for (int round = 0; round < 200; ++round) {
    ItemList real;
    model::List want;
    for (int step = 0; step < 400; ++step) {
      const uint32_t op = random.Below(100);
      const std::string text = random.Entry();
      SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step));
      if (op < 40) {
        real.Add(text);
        want.Add(text);
      } else if (op < 60) {
        ASSERT_EQ(real.Contains(text), want.Contains(text)) << Escaped(text);
      } else if (op < 75) {
        const size_t index = random.Below(static_cast<uint32_t>(want.size()) + 3);
        ASSERT_EQ(std::string(real.ItemAt(index)), want.ItemAt(index)) << index;
      } else if (op < 95) {
        if (want.size() == 0) continue;
        // Mostly the front, as the drain and the walks remove.
        const size_t index =
            random.OneIn(2) ? 0 : random.Below(static_cast<uint32_t>(want.size()));
        real.RemoveAt(index);
        want.RemoveAt(index);
      } else if (op < 98) {
        // Remove every item equal to `text`, walking one by one.
        ItemList gone;
        gone.Add(text);
        real.RemoveItemsIn(gone);
        for (size_t i = 0; !want.ItemAt(i).empty();) {
          if (model::EqualIgnoringCase(want.ItemAt(i), text)) {
            want.RemoveAt(i);
          } else {
            ++i;
          }
        }
      } else {
        ASSERT_EQ(real.Drain(), want.Drain());
      }
      ASSERT_EQ(real.size(), want.size());
    }
    ASSERT_EQ(real.Drain(), want.Drain());
  }
}

// The built programs on generated folders: the sorter alone in one folder
// (beside the deduplicator's idle stand-in),
// then its category files moved to a second folder that holds the
// deduplicator alone, each step compared with the model.
class ProgramsAgainstModelTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  ProgramsAgainstModelTest() {
    sorter_.InstallSorter();
    sorter_.InstallIdleDeduplicator();
    dedup_.InstallDeduplicator();
  }

  static void Put(const TestFolder& folder, const model::Files& files) {
    for (const auto& [name, contents] : files) folder.Write(name, contents);
  }

  // Checks that `folder` holds exactly `files` besides `others`.
  static void ExpectFiles(const TestFolder& folder, const model::Files& files,
                          std::vector<std::string> others, const std::string& what) {
    for (const auto& [name, contents] : files) {
      if (name == "archive") continue;
      ASSERT_TRUE(folder.Exists(name)) << what << ": " << name;
      ASSERT_EQ(Escaped(folder.Read(name)), Escaped(contents)) << what << ": " << name;
      others.push_back(name);
    }
    std::sort(others.begin(), others.end());
    ASSERT_EQ(folder.List(), others) << what;
  }

  TestFolder sorter_;
  TestFolder dedup_;
};

// Under wine each program start costs a good part of a second, so the
// Windows build runs fewer cases per seed.
#ifdef _WIN32
constexpr int kProgramCases = 25;
#else
constexpr int kProgramCases = 500;
#endif

TEST_P(ProgramsAgainstModelTest, SorterThenDeduplicator) {
  const char* const kCategoryFiles[] = {"HTTP.txt", "BattleNet.txt", "IPBanned.txt",
                                        "Denied_Socks.txt"};
  RandomText random(GetParam());
  for (int n = 0; n < kProgramCases; ++n) {
    model::Files files;
    std::string description = "seed " + std::to_string(GetParam()) + " case " +
                              std::to_string(n) + ":";
    if (!random.OneIn(10)) files["CProxies.txt"] = random.IncomingList();
    for (const char* name : kCategoryFiles) {
      if (random.OneIn(2)) files[name] = random.CategoryFile();
    }
    for (const auto& [name, contents] : files) {
      description += " " + name + "=" + Escaped(contents);
    }
    Put(sorter_, files);

    RunResult result = RunProgram(sorter_.Path(kSorterProgram));
    ASSERT_EQ(result.exit_code, 0) << description << result.stderr_text;
    ASSERT_EQ(result.stderr_text, "") << description;
    model::SorterRun(&files);
    ExpectFiles(sorter_, files, {kDeduplicatorProgram, "Old_CProxies", kSorterProgram},
                description);
    const std::vector<std::string> copies = sorter_.List("Old_CProxies");
    if (files.count("archive") != 0) {
      ASSERT_EQ(copies.size(), 1u) << description;
      ASSERT_EQ(sorter_.Read("Old_CProxies/" + copies[0]), files["archive"]);
      unlink(sorter_.Path("Old_CProxies/" + copies[0]).c_str());
      files.erase("archive");
    } else {
      ASSERT_TRUE(copies.empty()) << description;
    }
    for (const auto& entry : files) {
      ASSERT_EQ(rename(sorter_.Path(entry.first).c_str(), dedup_.Path(entry.first).c_str()), 0);
    }

    result = RunProgram(dedup_.Path(kDeduplicatorProgram));
    ASSERT_EQ(result.exit_code, 0) << description << result.stderr_text;
    ASSERT_EQ(result.stderr_text, "") << description;
    model::DeduplicatorPass(&files);
    ExpectFiles(dedup_, files, {kDeduplicatorProgram}, description);
    for (const auto& entry : files) unlink(dedup_.Path(entry.first).c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ProgramsAgainstModelTest, ::testing::Values(11u, 12u, 13u, 14u));

}  // namespace
