#include "dedup/rewrite_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "common/durable/tail_rewrite.h"

namespace {

// The rewrite goes to the temporary file in parts of about this size (the
// memory it takes beside the file's bytes, held once for the whole
// rewrite); a line at least half as long goes as it is, without a copy.
constexpr size_t kPart = size_t{256} << 10;

// While an end rewrite is prepared, the kept lines are held as views,
// which take no more memory than the part buffer (made only afterwards)
// would; lines that stand one after another in the text are one view, of
// up to a megabyte. When they are more, the lines wait.
constexpr size_t kHeldViews = (kPart + kPart / 2) / sizeof(std::string_view);
constexpr size_t kHeldViewBytes = size_t{1} << 20;

constexpr uint64_t kNoGuess = UINT64_MAX;

// Where the rewrite of `text` changes at the latest, when that leaves it
// an end rewrite: the first empty line of the text's second half, after a
// line ending in CR LF, that is not its last line.
uint64_t GuessedChange(std::string_view text) {
  const size_t first = text.size() - text.size() / 2;
  // The LF before the empty line, which starts just past it.
  for (size_t at = std::max<size_t>(first, 2) - 1; at < text.size(); ++at) {
    const void* lf = std::memchr(text.data() + at, '\n', text.size() - at);
    if (lf == nullptr) break;
    at = static_cast<size_t>(static_cast<const char*>(lf) - text.data());
    if (at + 3 >= text.size()) break;
    if (text[at - 1] == '\r' && text[at + 1] == '\r') return at + 1;
  }
  return kNoGuess;
}

}  // namespace

bool RewritesTailOnly(size_t kept, size_t size) { return kept > 0 && size - kept <= size / 2; }

RewriteStream::RewriteStream(platform::Platform& os, const std::string& path,
                             std::string_view text, const platform::FileInfo& info,
                             bool apart)
    : os_(os), path_(path), text_(text), info_(info), writer_(os), apart_(apart) {
  tail_writer_.emplace(os);
}

RewriteStream::~RewriteStream() {
  // Its calls end by themselves; the rewriter it uses goes with the stream.
  if (preparer_.joinable()) preparer_.join();
}

void RewriteStream::Take(const std::string_view* lines, size_t count) {
  if (holding_) Proceed(/*wait=*/false);
  lines_ += count;
  size_t i = 0;
  if (mode_ == Mode::kSame) {
    for (; i < count; ++i) {
      const std::string_view line = lines[i];
      const size_t end = kept_ + line.size();
      if (line.data() != text_.data() + kept_ || end + 2 > text_.size() || text_[end] != '\r' ||
          text_[end + 1] != '\n') {
        break;
      }
      kept_ = end + 2;
    }
    if (i == count) {
      MaybeGuess();
      return;
    }
    Diverge();
  }
  for (; i < count; ++i) EmitLine(lines[i]);
}

void RewriteStream::TakeSpan(std::string_view bytes, size_t lines) {
  if (holding_) Proceed(/*wait=*/false);
  lines_ += lines;
  if (mode_ == Mode::kSame) {
    // Its lines stand where they stood exactly when the span does.
    if (bytes.data() == text_.data() + kept_) {
      kept_ += bytes.size();
      MaybeGuess();
      return;
    }
    Diverge();
  }
  // The span is its lines' rewrite already.
  Emit(bytes);
}

void RewriteStream::MaybeGuess() {
  // Only once a sixteenth of the file stands as it was: one that changes
  // sooner is most often rewritten whole, and its guess would be wasted.
  if (!apart_ || guessed_ || kept_ < text_.size() / 16 || info_.read_only) return;
  guessed_ = true;
  PrepareApart(0, /*guess=*/true);
}

void RewriteStream::Dropped(size_t empty, size_t repeats) {
  empty_ += empty;
  repeats_ += repeats;
}

void RewriteStream::Diverge() {
  if (info_.read_only) {
    mode_ = Mode::kRefused;
    return;
  }
  mode_ = RewritesTailOnly(kept_, text_.size()) ? Mode::kTail : Mode::kWhole;
  Proceed(/*wait=*/false);
}

bool RewriteStream::PrepareApart(uint64_t offset, bool guess) {
  if (!apart_) return false;
  const auto prepare = [this, offset, guess] {
    try {
      const uint64_t at = guess ? GuessedChange(text_) : offset;
      if (at != kNoGuess) PrepareHere(at);
    } catch (...) {
      prepare_threw_ = std::current_exception();
    }
    prepared_now_.store(true, std::memory_order_release);
  };
  try {
    preparer_ = std::thread(prepare);
    return true;
  } catch (...) {
    return false;  // the caller does without
  }
}

void RewriteStream::PrepareHere(uint64_t offset) {
  prepared_ = true;
  prepared_at_ = offset;
  tail_writer_->Prepare(path_, info_, text_, offset);
}

void RewriteStream::Proceed(bool wait) {
  if (preparer_.joinable()) {
    holding_ = true;
    if (!wait && !prepared_now_.load(std::memory_order_acquire)) return;
    preparer_.join();
    prepared_now_.store(false, std::memory_order_relaxed);
    if (prepare_threw_) {
      holding_ = false;
      std::rethrow_exception(std::exchange(prepare_threw_, nullptr));
    }
  }
  // The writers keep the first failure of their calls here and in Emit:
  // their later calls do nothing, and Finish's Commit returns it. Taking
  // away a record made for another end is a step of its own: the file is
  // untouched, but a record left would put that end back.
  if (prepared_ && !(mode_ == Mode::kTail && prepared_at_ == kept_)) {
    prepared_ = false;
    const Status withdrawn = tail_writer_->Withdraw();
    tail_writer_.emplace(os_);
    if (!withdrawn.ok()) {
      mode_ = Mode::kFailed;
      failure_ = withdrawn;
    }
  }
  if (mode_ == Mode::kFailed) {
    holding_ = false;
    held_.clear();
    return;
  }
  if (mode_ == Mode::kTail && !prepared_) {
    if (PrepareApart(kept_, /*guess=*/false)) {
      holding_ = true;
      return;
    }
    PrepareHere(kept_);
  }
  holding_ = false;
  std::vector<std::string_view> held;
  held.swap(held_);
  // A part is put once it reaches kPart, and what is added to it is
  // shorter than kPart / 2.
  tail_.reserve(kPart + kPart / 2);
  if (mode_ == Mode::kTail) {
    tail_writer_->Cut();
  } else {
    writer_.BeginRewrite(path_);
    Emit(text_.substr(0, kept_));
  }
  for (const std::string_view bytes : held) Emit(bytes);
}

void RewriteStream::Hold(std::string_view bytes) {
  if (bytes.empty()) return;
  if (!held_.empty()) {
    std::string_view& last = held_.back();
    if (last.data() + last.size() == bytes.data() && last.size() < kHeldViewBytes) {
      last = std::string_view(last.data(), last.size() + bytes.size());
      return;
    }
  }
  if (held_.size() >= kHeldViews) Proceed(/*wait=*/true);
  if (holding_) {
    held_.push_back(bytes);
  } else {
    Emit(bytes);
  }
}

void RewriteStream::Put(std::string_view part) {
  if (mode_ == Mode::kTail) {
    tail_writer_->Put(part);
  } else {
    writer_.Put(part);
  }
}

void RewriteStream::EmitLine(std::string_view line) {
  if (holding_) {
    // A line followed by CR LF in the text is held with it, so that lines
    // that stand one after another make one view.
    const uintptr_t at = reinterpret_cast<uintptr_t>(line.data());
    const uintptr_t start = reinterpret_cast<uintptr_t>(text_.data());
    if (at >= start && at - start <= text_.size()) {
      const size_t end = static_cast<size_t>(at - start) + line.size();
      if (end + 2 <= text_.size() && text_[end] == '\r' && text_[end + 1] == '\n') {
        Hold(text_.substr(end - line.size(), line.size() + 2));
        return;
      }
    }
  }
  const bool writing = !holding_ && (mode_ == Mode::kWhole || mode_ == Mode::kTail);
  if (writing && line.size() < kPart / 2 && tail_.size() + line.size() + 2 < kPart) {
    tail_.append(line);
    tail_.append("\r\n", 2);
    return;
  }
  Emit(line);
  Emit("\r\n");
}

void RewriteStream::Emit(std::string_view bytes) {
  if (holding_) {
    Hold(bytes);
    return;
  }
  switch (mode_) {
    case Mode::kTail:
    case Mode::kWhole:
      if (bytes.size() >= kPart / 2) {
        if (!tail_.empty()) Put(tail_);
        tail_.clear();
        Put(bytes);
        return;
      }
      tail_.append(bytes);
      if (tail_.size() >= kPart) {
        Put(tail_);
        tail_.clear();
      }
      return;
    case Mode::kSame:
    case Mode::kRefused:
    case Mode::kFailed:
      return;
  }
}

Status RewriteStream::Finish() {
  if (mode_ == Mode::kSame) {
    // No line to keep, or every one in its place and nothing after them
    // but the one empty line: the rewrite would give these very bytes.
    // (No record was guessed at then: a guess is made only for an empty
    // line before the last, which breaks the run of lines in place.)
    if (lines_ == 0) return Status();
    if (kept_ + 2 == text_.size() && text_[kept_] == '\r' && text_[kept_ + 1] == '\n') {
      return Status();
    }
    Diverge();
  }
  Emit("\r\n");
  while (holding_) Proceed(/*wait=*/true);
  switch (mode_) {
    case Mode::kTail:
    case Mode::kWhole:
      if (!tail_.empty()) Put(tail_);
      return mode_ == Mode::kTail ? tail_writer_->Commit() : writer_.Commit();
    case Mode::kFailed:
      return failure_;
    case Mode::kRefused:
    case Mode::kSame:
      break;
  }
  return Status::Error("cannot rewrite", path_, "the file is read-only");
}

RewriteOutcome RewriteStream::outcome() const {
  RewriteOutcome outcome;
  outcome.written = mode_ == Mode::kTail    ? RewriteOutcome::Written::kTail
                    : mode_ == Mode::kWhole ? RewriteOutcome::Written::kWhole
                                            : RewriteOutcome::Written::kNone;
  outcome.kept = lines_;
  outcome.repeats = repeats_;
  outcome.empty = empty_;
  return outcome;
}
