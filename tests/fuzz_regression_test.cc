// Replays every input kept under fuzz/corpus/ (seeds, and each input that
// once made a fuzz target fail) through the checks of all the targets.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fuzz/checks.h"
#include "tests/test_folder.h"

namespace fs = std::filesystem;

TEST(FuzzRegressionTest, KeptInputsAgreeWithTheModel) {
  int replayed = 0;
  for (const auto& entry : fs::recursive_directory_iterator(FUZZ_CORPUS_DIR)) {
    if (!entry.is_regular_file()) continue;
    const std::string data = ReadWhole(entry.path().string());
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(CheckLineReading(data), "") << name;
    EXPECT_EQ(CheckClassification(data), "") << name;
    EXPECT_EQ(CheckDeduplication(data), "") << name;
    ++replayed;
  }
  EXPECT_GT(replayed, 0) << "nothing kept under " << FUZZ_CORPUS_DIR;
}
