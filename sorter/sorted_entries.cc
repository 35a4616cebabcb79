#include "sorter/sorted_entries.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "common/os/platform.h"
#include "common/parallel/thread_pool.h"
#include "common/text/case_fold.h"
#include "common/text/line_reader.h"
#include "sorter/share_table.h"

namespace {

// The bits of the hash that pick the share are its top ones (the records
// keep its lowest): a share's entries have tags of every value.
constexpr unsigned kMostShareBits = 16;

// Texts are parts of at least this many bytes, and no more parts than
// kMostParts (so that a part has fewer than 2^31 bytes).
constexpr size_t kLeastPart = size_t{64} << 10;
constexpr size_t kMostParts = 512;

// One line of the incoming list, as the judging sees it.
struct ScannedLine {
  size_t next = 0;        // where the next line starts
  bool has_entry = false;
  bool comment = false;
  unsigned category = 0;  // when it has an entry: 0 HTTP, 1 BattleNet, 2 IPBanned, 3 Denied_Socks
  size_t length = 0;      // of the entry
  uint64_t hash = 0;      // the entry's folded hash
};

// Reads the line at `offset` once (ClassifyLine's rules, classify.h).
ScannedLine ScanLine(std::string_view text, size_t offset) {
  const HashedLineEnds line = HashLineEndsAt(text, offset);
  ScannedLine scanned;
  scanned.next = offset + line.size;
  if (scanned.next < text.size()) {
    ++scanned.next;  // the CR
    if (scanned.next < text.size() && text[scanned.next] == '\n') ++scanned.next;
  }
  scanned.comment = line.has_three_hashes;
  if (line.has_three_hashes) return scanned;
  const LineMarker marker = MarkerOf(std::string_view(text.data() + offset, line.size));
  if (marker.category == Category::kNone) return scanned;
  scanned.has_entry = true;
  scanned.category = static_cast<unsigned>(ListIndexOf(marker.category));
  scanned.length = line.size - marker.length;
  scanned.hash = HashOfLineLess(line, marker.length);
  return scanned;
}

// Calls `work(part)` for each of `parts` parts, shared out among the
// pool's threads (or on this thread alone without a pool).
template <typename Work>
void ShareOut(ThreadPool* pool, size_t parts, Work&& work) {
  if (pool == nullptr) {
    for (size_t part = 0; part < parts; ++part) work(part, 0);
    return;
  }
  std::atomic<size_t> next{0};
  pool->Run([&](size_t thread) {
    for (size_t part; (part = next.fetch_add(1)) < parts;) work(part, thread);
  });
}

// The number of threads that `plan` gives `text`: 1 when the calling
// thread does it alone.
size_t ThreadsFor(std::string_view text, const SortPlan& plan) {
  if (text.size() < plan.min_threaded_size) return 1;
  return plan.threads > 0 ? plan.threads : platform::UsableProcessors();
}

void Add(SortCounts* sum, const SortCounts& counts) {
  sum->lines += counts.lines;
  sum->without_entry += counts.without_entry;
  sum->comments += counts.comments;
  for (size_t i = 0; i < 4; ++i) sum->taken[i] += counts.taken[i];
  sum->repeats += counts.repeats;
  sum->pruned += counts.pruned;
}

}  // namespace

// One part of the text: its lines' records, share by share.
struct SortedEntries::Part {
  size_t begin = 0, end = 0;  // its lines start in [begin, end)
  size_t first_word = 0;      // its marks: words [first_word, the next part's)
  std::unique_ptr<uint64_t[]> records;
  std::vector<uint32_t> share_end;  // share s: records [share_end[s - 1], share_end[s])
  SortCounts counts;                // lines and without_entry
};

void SortedEntries::Sort(std::string_view text, const SortPlan& plan) {
  if (text.size() >= (uint64_t{1} << 40)) throw std::bad_alloc();
  Clear();
  text_ = text;

  const size_t threads = ThreadsFor(text, plan);
  std::unique_ptr<ThreadPool> pool;
  if (threads > 1) {
    pool = std::make_unique<ThreadPool>(threads);
    if (pool->size() < 2) pool.reset();
  }
  const size_t workers = pool ? pool->size() : 1;

  // The parts: a few per thread, each starting at the first line start at
  // or after a multiple of 128 bytes, so that each part's marks are whole
  // words of their own.
  const size_t words = (text.size() + 127) / 128;
  size_t part_count = std::max<size_t>(text.size() / kLeastPart, workers == 1 ? 1 : 4 * workers);
  part_count = std::max<size_t>(1, std::min({part_count, kMostParts, words}));
  std::vector<Part> parts(part_count);
  for (size_t p = 0; p < part_count; ++p) {
    parts[p].first_word = words * p / part_count;
    parts[p].begin = LineStartAtOrAfter(text, parts[p].first_word * 128);
  }
  for (size_t p = 0; p + 1 < part_count; ++p) parts[p].end = parts[p + 1].begin;
  parts.back().end = text.size();

  // The shares: about plan.share_entries entries each, judging by the
  // size of the text (lines of about 16 bytes), and a power of two.
  const size_t share_entries = std::max<size_t>(1, plan.share_entries);
  unsigned share_bits = 0;
  while (share_bits < kMostShareBits && (text.size() / 16 >> share_bits) > share_entries) {
    ++share_bits;
  }
  const size_t shares = size_t{1} << share_bits;
  const auto share_of = [share_bits](uint64_t hash) {
    return share_bits == 0 ? size_t{0} : static_cast<size_t>(hash >> (64 - share_bits));
  };

  // Each part reads its lines once, into records in line order, and then
  // sorts them by share into records of its own.
  // (Each thread keeps its records in line order for the next part.)
  // (Counted here, and kept in the part once it is done: the parts lie side
  // by side, so that a count kept there line by line would share a cache
  // line with a neighbouring part's, which another thread counts in.)
  struct Scratch {
    std::vector<uint64_t> in_order;
    std::vector<uint16_t> share;
  };
  std::vector<PerThread<Scratch>> scratches(workers);
  ShareOut(pool.get(), part_count, [&](size_t p, size_t thread) {
    Part& part = parts[p];
    std::vector<uint64_t>& in_order = scratches[thread].value.in_order;
    std::vector<uint16_t>& share = scratches[thread].value.share;
    in_order.clear();
    share.clear();
    part.share_end.assign(shares, 0);
    SortCounts counts;
    for (size_t at = part.begin; at < part.end;) {
      const ScannedLine line = ScanLine(text, at);
      ++counts.lines;
      if (line.has_entry) {
        // Its part's lines all start before the next part's multiple of
        // 128 bytes, fewer than 2^31 bytes on (at most kMostParts parts
        // of a text under 2^40 bytes).
        const size_t s = share_of(line.hash);
        in_order.push_back(share_record::Make(at - part.begin, line.category, line.length, line.hash));
        share.push_back(static_cast<uint16_t>(s));
        ++part.share_end[s];
      } else {
        ++counts.without_entry;
        counts.comments += line.comment;
      }
      at = line.next;
    }
    part.counts = counts;
    std::vector<uint32_t> next(shares);
    uint32_t sum = 0;
    for (size_t s = 0; s < shares; ++s) {
      next[s] = sum;
      sum += part.share_end[s];
      part.share_end[s] = sum;
    }
    part.records.reset(new uint64_t[std::max<size_t>(in_order.size(), 1)]);
    for (size_t i = 0; i < in_order.size(); ++i) part.records[next[share[i]]++] = in_order[i];
  });
  scratches.clear();

  // Each share judged in file order, on whichever thread takes it.
  std::vector<PerThread<SortCounts>> share_counts(workers);
  {
    std::vector<std::unique_ptr<EntryShareTable>> tables(workers);
    std::vector<PerThread<std::vector<EntryShareTable::Stretch>>> stretches(workers);
    // A thread takes kSharesPerTake neighbouring shares at a time. A part
    // holds each share's records next to the next share's, a few of them
    // per cache line, and the judging marks the records it takes: shares
    // judged at once by different threads would take those lines from each
    // other, while one thread's neighbouring shares read them once.
    constexpr size_t kSharesPerTake = 16;
    const size_t takes = (shares + kSharesPerTake - 1) / kSharesPerTake;
    ShareOut(pool.get(), takes, [&](size_t take, size_t thread) {
      std::vector<EntryShareTable::Stretch>& of_share = stretches[thread].value;
      const size_t end = std::min(shares, (take + 1) * kSharesPerTake);
      for (size_t s = take * kSharesPerTake; s < end; ++s) {
        of_share.clear();
        size_t count = 0;
        for (Part& part : parts) {
          const uint32_t begin = s == 0 ? 0 : part.share_end[s - 1];
          if (part.share_end[s] == begin) continue;
          of_share.push_back({part.records.get() + begin, part.share_end[s] - begin, part.begin});
          count += part.share_end[s] - begin;
        }
        if (count == 0) continue;
        if (!tables[thread]) tables[thread] = std::make_unique<EntryShareTable>(text);
        tables[thread]->Reset(std::min(count, 2 * share_entries));
        tables[thread]->Judge(of_share.data(), of_share.size(), &share_counts[thread].value);
      }
    });
  }

  // The marks: each part sets those of its own lines in words of its own,
  // and lets go of its records.
  marks_.resize(part_count);
  first_word_.resize(part_count + 1);
  for (size_t p = 0; p < part_count; ++p) first_word_[p] = parts[p].first_word;
  first_word_[part_count] = words;
  ShareOut(pool.get(), part_count, [&](size_t p, size_t) {
    Part& part = parts[p];
    const size_t part_words = first_word_[p + 1] - first_word_[p];
    marks_[p].reset(new uint64_t[std::max<size_t>(part_words, 1)]());
    uint64_t* marks = marks_[p].get();
    const size_t count = shares == 0 ? 0 : part.share_end[shares - 1];
    for (size_t i = 0; i < count; ++i) {
      const uint64_t record = part.records[i];
      if (!share_record::Taken(record)) continue;
      const size_t offset = part.begin + share_record::OffsetOf(record);
      marks[offset / 128 - first_word_[p]] |= uint64_t{1} << (offset / 2 % 64);
    }
    part.records.reset();
  });

  for (const Part& part : parts) Add(&counts_, part.counts);
  for (const PerThread<SortCounts>& counts : share_counts) Add(&counts_, counts.value);
}

void SortedEntries::Clear() {
  text_ = std::string_view();
  marks_.clear();
  first_word_.clear();
  counts_ = SortCounts();
}
