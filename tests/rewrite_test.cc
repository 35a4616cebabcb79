// Rewrites made on threads against the literal model, in every way a
// rewrite is written: not at all (the list is its own rewrite), its end
// only, and whole. Kept lines that stand one after another, each with its
// CR LF, reach the rewrite as spans of bytes; lines of every other kind
// one by one; the bytes must come out the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/os/platform.h"
#include "dedup/deduplicator.h"
#include "tests/dedup_pass.h"
#include "tests/fake_platform.h"
#include "tests/model.h"
#include "tests/random_text.h"

namespace {

// Entries that differ from each other: a list of them is clean.
std::string Entries(RandomText& random, int count, const std::string& name) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += name + std::to_string(i) + (random.OneIn(9) ? " ~~" : "") + "\r\n";
  }
  return text;
}

// Lists as a pass meets them: clean, clean with a sorter run's block after
// it (short: the end is rewritten; long: the whole list), with repeats and
// other line ends here and there, and random ones; and lists that change
// before the empty line of their second half, where the end that changes
// is guessed to begin, in their first half or in their second.
std::vector<std::string> Lists(uint32_t seed) {
  RandomText random(seed);
  const std::string clean = Entries(random, 300 + static_cast<int>(random.Below(300)), "e");
  std::string repeats = Entries(random, 20, "E");  // case variants of the first entries
  const std::string repeat = repeats.substr(0, repeats.find('\n') + 1);
  std::vector<std::string> lists = {
      clean + repeat + Entries(random, 900, "n") + "\r\n" + Entries(random, 20, "m") + "\r\n",
      clean + Entries(random, 100, "p") + repeat + Entries(random, 100, "n") + "\r\n" +
          Entries(random, 20, "m") + "\r\n",
      clean + "\r\n",
      clean + "\r\n" + Entries(random, 10, "n") + "\r\n",
      clean + "\r\n" + Entries(random, 200, "n") + repeats + Entries(random, 200, "m") + "\r\n",
      repeats + clean + "\r\n",
      clean.substr(0, clean.size() / 2) + "\r" + clean.substr(clean.size() / 2) + "last",
      clean + "\r\n" + random.CategoryFile() + Entries(random, 100, "n"),
      random.CategoryFile() + clean + random.CategoryFile(),
  };
  return lists;
}

}  // namespace

TEST(RewriteTest, RewritesOnThreadsGiveTheModelsBytesInEveryWayOfWriting) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    const std::vector<std::string> lists = Lists(seed);
    for (size_t l = 0; l < lists.size(); ++l) {
      for (const size_t piece_size : {size_t{16}, size_t{200}, size_t{4096}}) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", list " + std::to_string(l) +
                     ", pieces of " + std::to_string(piece_size));
        FakePlatform os;
        os.Put("HTTP.txt", lists[l]);
        UniqueLinesPlan plan;
        plan.threads = 3;
        plan.min_threaded_size = 1;
        plan.piece_size = piece_size;
        std::vector<std::string> warnings;
        ASSERT_TRUE(CleanAllFiles(os, FakePlatform::ProgramDir(), &warnings, plan).ok());
        EXPECT_TRUE(os.Get("HTTP.txt") == model::CleanText(lists[l]));
        EXPECT_EQ(os.List(), std::vector<std::string>{"HTTP.txt"});
      }
    }
  }
}

namespace {

TEST(RewriteTest, ReadOnlyListIsLeftAloneAndLeavesNoRecordOfAGuessedEnd) {
  // A read-only list is refused, as the owner and as root, who could
  // write it. Judged on threads, it has its end guessed at the empty line
  // of its second half, whose record must not stay behind: it would have
  // the next runs put an end back into a file no run may write.
  std::string text;
  for (int i = 0; i < 40; ++i) text += "10.0.0." + std::to_string(i) + ":80\r\n";
  text += "\r\n";
  for (int i = 40; i < 44; ++i) text += "10.0.0." + std::to_string(i) + ":80\r\n";
  const UniqueLinesPlan threaded = ThreadedPlan();
  for (const uint32_t account : {FakePlatform::kOwner, FakePlatform::kRoot}) {
    SCOPED_TRACE("account " + std::to_string(account));
    FakePlatform os;
    os.Put("HTTP.txt", text);
    os.SetOwner("HTTP.txt", FakePlatform::kOwner, 0444);
    os.RunAs(account);
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<std::string> warnings;
      EXPECT_FALSE(CleanAllFiles(os, FakePlatform::ProgramDir(), &warnings, threaded).ok());
      EXPECT_EQ(os.Get("HTTP.txt"), text);
      EXPECT_EQ(os.List(), std::vector<std::string>{"HTTP.txt"});
      os.Reset();
    }
  }
}

}  // namespace
