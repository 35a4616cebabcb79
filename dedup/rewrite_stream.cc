#include "dedup/rewrite_stream.h"

#include <algorithm>
#include <cstring>

#include "common/durable/tail_rewrite.h"

namespace {

// The rewrite goes to the temporary file in parts of about this size (the
// memory it takes beside the file's bytes, held once for the whole
// rewrite); a line at least half as long goes as it is, without a copy.
constexpr size_t kPart = size_t{256} << 10;

}  // namespace

bool RewritesTailOnly(size_t kept, size_t size) { return kept > 0 && size - kept <= size / 2; }

RewriteStream::RewriteStream(platform::Platform& os, const std::string& path,
                             std::string_view text, const platform::FileInfo& info)
    : os_(os), path_(path), text_(text), info_(info), writer_(os), tail_writer_(os) {}

void RewriteStream::Take(const std::string_view* lines, size_t count) {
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
    if (i == count) return;
    Diverge();
  }
  for (; i < count; ++i) EmitLine(lines[i]);
}

void RewriteStream::TakeSpan(std::string_view bytes, size_t lines) {
  lines_ += lines;
  if (mode_ == Mode::kSame) {
    // Its lines stand where they stood exactly when the span does.
    if (bytes.data() == text_.data() + kept_) {
      kept_ += bytes.size();
      return;
    }
    Diverge();
  }
  // The span is its lines' rewrite already.
  Emit(bytes);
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
  // A part is put once it reaches kPart, and what is added to it is
  // shorter than kPart / 2.
  tail_.reserve(kPart + kPart / 2);
  // The writers keep the first failure of their calls here and in Emit:
  // their later calls do nothing, and Finish's Commit returns it.
  if (RewritesTailOnly(kept_, text_.size())) {
    mode_ = Mode::kTail;
    tail_writer_.Begin(path_, info_, kept_, text_.substr(kept_));
  } else {
    mode_ = Mode::kWhole;
    writer_.BeginRewrite(path_);
    Emit(text_.substr(0, kept_));
  }
}

void RewriteStream::Put(std::string_view part) {
  if (mode_ == Mode::kTail) {
    tail_writer_.Put(part);
  } else {
    writer_.Put(part);
  }
}

void RewriteStream::EmitLine(std::string_view line) {
  const bool writing = mode_ == Mode::kWhole || mode_ == Mode::kTail;
  if (writing && line.size() < kPart / 2 && tail_.size() + line.size() + 2 < kPart) {
    tail_.append(line);
    tail_.append("\r\n", 2);
    return;
  }
  Emit(line);
  Emit("\r\n");
}

void RewriteStream::Emit(std::string_view bytes) {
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
      return;
  }
}

Status RewriteStream::Finish() {
  if (mode_ == Mode::kSame) {
    // No line to keep, or every one in its place and nothing after them
    // but the one empty line: the rewrite would give these very bytes.
    if (lines_ == 0) return Status();
    if (kept_ + 2 == text_.size() && text_[kept_] == '\r' && text_[kept_ + 1] == '\n') {
      return Status();
    }
    Diverge();
  }
  Emit("\r\n");
  switch (mode_) {
    case Mode::kTail:
    case Mode::kWhole:
      if (!tail_.empty()) Put(tail_);
      return mode_ == Mode::kTail ? tail_writer_.Commit() : writer_.Commit();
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
