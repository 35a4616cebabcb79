// Random texts shaped like the system's files, for differential tests.
//
// Entries come from a small pool, so repeats and letter-case variants are
// frequent, and are built from the bytes that matter to the rules: the
// markers "*", "x", "~", uppercase X, "#", spaces, LF, NUL and bytes above
// 127. Lines end in CR LF, CR or a lone LF, and a file's last line may lack
// an end. The same seed always gives the same texts (the generator is the
// standard mt19937, used without any library distribution).
#ifndef TESTS_RANDOM_TEXT_H_
#define TESTS_RANDOM_TEXT_H_

#include <cstdint>
#include <random>
#include <string>

class RandomText {
 public:
  explicit RandomText(uint32_t seed) : engine_(seed) {}

  // A number in [0, n). REQUIRES: n > 0.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(engine_() % n); }
  bool OneIn(uint32_t n) { return Below(n) == 0; }

  // Any bytes, weighted towards CR and LF.
  std::string Bytes(size_t max_size);

  // An entry: never empty, often a case variant of an earlier one.
  std::string Entry();

  // "\r\n", "\r" or "\n".
  std::string LineEnd();

  // A line of an incoming list, without its end: an entry with or without
  // a marker, a comment, an empty line or a lone marker.
  std::string IncomingLine();

  // A whole incoming list (possibly empty).
  std::string IncomingList();

  // A whole category file: entries, "~~" lines and empty lines.
  std::string CategoryFile();

 private:
  std::string Join(int lines, bool incoming);

  std::mt19937 engine_;
};

#endif  // TESTS_RANDOM_TEXT_H_
