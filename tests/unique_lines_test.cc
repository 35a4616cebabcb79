// The threaded load against the literal model, forced onto small texts by
// small pieces, so that lines cross piece and window boundaries of every
// kind.
#include "dedup/unique_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "common/text/item_list.h"
#include "tests/model.h"
#include "tests/random_text.h"

using namespace std::string_literals;

namespace {

UniqueLinesPlan Forced(size_t threads, size_t piece_size) {
  UniqueLinesPlan plan;
  plan.threads = threads;
  plan.min_threaded_size = 0;
  plan.piece_size = piece_size;
  return plan;
}

// The model's block for `text` (kept lines, each followed by CR LF).
std::string ModelBlock(const std::string& text) {
  model::List list;
  model::AddUniqueLines(text, &list);
  return list.Drain();
}

const UniqueLinesPlan kPlans[] = {Forced(2, 1), Forced(3, 5), Forced(4, 64),
                                  Forced(16, 2), Forced(7, 1000)};

}  // namespace

TEST(UniqueLinesTest, ThreadedLoadMatchesTheModel) {
  RandomText random(21);
  for (int n = 0; n < 3000; ++n) {
    // Several category files one after the other: long enough for many
    // pieces, with repeats far apart.
    std::string text;
    const uint32_t parts = 1 + random.Below(30);
    for (uint32_t i = 0; i < parts; ++i) {
      text += random.OneIn(10) ? random.Bytes(60) : random.CategoryFile();
    }
    const std::string want = ModelBlock(text);
    const UniqueLinesPlan& plan = kPlans[n % (sizeof kPlans / sizeof kPlans[0])];
    ItemList list;
    AddUniqueLines(text, &list, plan);
    ASSERT_EQ(list.Drain(), want) << "case " << n << ", " << plan.threads << " threads";
  }
}

TEST(UniqueLinesTest, LineEndsAndBytesAtPieceBoundaries) {
  const std::string cases[] = {
      "",
      "\r\n\r\n\r",                       // nothing but empty lines
      "a\rA\rb\rB\ra",                    // CR only, last line without an end
      "a\nA\nb\n",                        // LF only: one line
      "a\r\nA\r\n\na\r\n\nA\r\n",         // a lone LF after CR LF starts a line
      "x\r\r\r\nX\r\n\r\ny",
      "~~\r\n~~\r\n~~a\r\n~~A\r\na~~\r\nA~~\r\n",
      "ab\0\r\nAB\0\r\nab\r\nab\0\0\r\n"s,  // NUL is a byte like any other
      "\xe4\xc4\r\n\xc4\xe4\r\n\xe4\xc4\r\n",  // high bytes do not fold
      "abc\r\nabc \r\n abc\r\nABC\r\nab\r\nabcd\r\n",
      std::string(300, 'q') + "\r\n" + std::string(300, 'Q') + "\r" + std::string(299, 'q'),
  };
  for (const std::string& text : cases) {
    for (const UniqueLinesPlan& plan : kPlans) {
      ItemList list;
      AddUniqueLines(text, &list, plan);
      EXPECT_EQ(list.Drain(), ModelBlock(text))
          << plan.threads << " threads, pieces of " << plan.piece_size;
    }
  }
}

// A text that begins with repeats and goes on with new lines: the tables,
// nearly empty after the first pieces, grow while they are being filled.
TEST(UniqueLinesTest, TablesGrowWhenLaterLinesAreNewerThanTheFirst) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += i % 2 ? "same\r\n" : "SAME\r\n";
  for (int i = 0; i < 20000; ++i) text += "new" + std::to_string(i % 15000) + "\r\n";
  // The first of the repeats, then each new line once, in order (the
  // literal model would take a minute over 15,000 distinct lines).
  std::string want = "SAME\r\n";
  for (int i = 0; i < 15000; ++i) want += "new" + std::to_string(i) + "\r\n";
  for (const UniqueLinesPlan& plan : kPlans) {
    ItemList list;
    AddUniqueLines(text, &list, plan);
    EXPECT_EQ(list.Drain(), want) << plan.threads << " threads, pieces of " << plan.piece_size;
  }
}

TEST(UniqueLinesTest, ListFromTheThreadedLoadAnswersLookups) {
  ItemList list;
  AddUniqueLines("Alpha\r\nbeta\r\nALPHA\r\n~~x\r\n~~x\r\n", &list, Forced(3, 1));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_TRUE(list.Contains("alpha"));
  EXPECT_TRUE(list.Contains("BETA"));
  EXPECT_TRUE(list.Contains("~~X"));
  EXPECT_FALSE(list.Contains("gamma"));
  list.Add("Gamma");
  EXPECT_TRUE(list.Contains("GAMMA"));
  list.RemoveAt(1);  // beta
  EXPECT_FALSE(list.Contains("beta"));
  EXPECT_EQ(list.Drain(), "Alpha\r\n~~x\r\n~~x\r\nGamma\r\n");
}

TEST(UniqueLinesTest, DefaultPlanOnAFileAboveTheThreshold) {
  // Large enough for the threads the machine has, with repeats of every
  // kind; the single-thread result is the reference.
  RandomText random(8);
  std::string text;
  while (text.size() < UniqueLinesPlan().min_threaded_size + 4096) {
    text += random.CategoryFile();
  }
  for (int i = 0; i < 20000; ++i) text += std::to_string(i % 7919) + "\r\n";
  UniqueLinesPlan one;
  one.threads = 1;
  ItemList threaded, single;
  AddUniqueLines(text, &threaded);
  AddUniqueLines(text, &single, one);
  EXPECT_EQ(threaded.Drain(), single.Drain());
}

namespace {

// Keeps what it is handed, slowly when asked, and throws at its Nth Take.
class TestSink : public KeptLineSink {
 public:
  explicit TestSink(size_t throw_at = 0, bool slow = false) : throw_at_(throw_at), slow_(slow) {}
  void Take(const std::string_view* lines, size_t count) override {
    if (++takes_ == throw_at_) throw std::runtime_error("sink refused");
    if (slow_) std::this_thread::sleep_for(std::chrono::microseconds(200));
    for (size_t i = 0; i < count; ++i) (block_ += lines[i]) += "\r\n";
  }
  size_t takes() const { return takes_; }
  const std::string& block() const { return block_; }

 private:
  size_t takes_ = 0;
  size_t throw_at_;
  bool slow_;
  std::string block_;
};

}  // namespace

// The kept lines are handed over on a thread of their own while later
// windows are judged: a sink slower than the judging gets the same lines
// in the same order, and what a sink throws at any of its calls comes out
// of the load, after which the load has let go of the sink.
TEST(UniqueLinesTest, SinkThatLagsOrThrowsOnTheThreadedLoad) {
  RandomText random(5);
  std::string text;
  for (int i = 0; i < 200; ++i) text += random.CategoryFile();
  const std::string want = ModelBlock(text);
  for (const UniqueLinesPlan& plan : {Forced(2, 16), Forced(5, 64)}) {
    TestSink slow(0, true);
    AddUniqueLines(text, &slow, plan);
    ASSERT_EQ(slow.block(), want) << plan.threads << " threads";
    TestSink counting;
    AddUniqueLines(text, &counting, plan);
    ASSERT_GT(counting.takes(), 10u) << plan.threads << " threads";
    for (size_t n = 1; n <= counting.takes(); ++n) {
      TestSink failing(n, n % 2 == 0);
      EXPECT_THROW(AddUniqueLines(text, &failing, plan), std::runtime_error)
          << plan.threads << " threads, take " << n;
      EXPECT_EQ(failing.takes(), n);
    }
  }
}
