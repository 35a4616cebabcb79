/*
 * Builds test texts from the draws of one seeded engine. Join strings together lines from
 * IncomingLine or Entry with ends from LineEnd; IncomingList and CategoryFile choose only the line
 * count and the style. Each draw advances the engine, so adding or dropping one changes the texts
 * that follow it for a given seed.
 */
#include "tests/random_text.h"

#include <cctype>

using namespace std::string_literals;

namespace {

// The s suffix keeps the NUL as a one-byte string; a plain "\0" literal would become an empty
// stem, and Entry must not return one.
const std::string kStems[] = {
    "1.2.3.4:80", "10.0.0.1:8080", "proxy.example:3128", "a", "ab", "x",
    "X", "~", "*", "#", "##", " ", "a b", "\xe4\xc4", "\0"s, "\n", "a\nb",
    "prox~", "~~", "k~~k", "~x", "x~", "*x", "q ", " q"};

const std::string kAlphabet = "aAbBxXzZ~*# \n\t.:1\xe4\xc4\xff\0"s;

}  // namespace

std::string RandomText::Bytes(size_t max_size) {
  std::string text(Below(static_cast<uint32_t>(max_size) + 1), '\0');
  for (char& c : text) {
    const uint32_t pick = Below(8);
    c = pick == 0 ? '\r' : pick == 1 ? '\n' : static_cast<char>(Below(256));
  }
  return text;
}

std::string RandomText::Entry() {
  std::string entry;
  if (OneIn(3)) {
    const size_t length = 1 + Below(6);
    for (size_t i = 0; i < length; ++i) {
      entry += kAlphabet[Below(static_cast<uint32_t>(kAlphabet.size()))];
    }
  } else {
    entry = kStems[Below(sizeof kStems / sizeof kStems[0])];
  }
  if (OneIn(3)) {
    for (char& c : entry) {
      // The casts matter: a negative char, such as byte 0xe4 where char is signed, is outside the
      // range the cctype functions accept.
      if (std::isalpha(static_cast<unsigned char>(c)) && OneIn(2)) {
        c = static_cast<char>(std::islower(static_cast<unsigned char>(c))
                                  ? std::toupper(static_cast<unsigned char>(c))
                                  : std::tolower(static_cast<unsigned char>(c)));
      }
    }
  }
  return entry;
}

std::string RandomText::LineEnd() {
  const uint32_t pick = Below(20);
  if (pick < 14) return "\r\n";
  if (pick < 17) return "\r";
  return "\n";
}

std::string RandomText::IncomingLine() {
  static const char* const kMarkers[] = {"", "", "~*", "*", "x", "X", "~x",
                                         " *", "~", "~~*", "x*", "*~*"};
  // One draw picks the kind of line: 0 to 2 empty, 3 and 4 a lone marker, 5 and 6 an entry with #
  // signs inserted, the rest an entry with or without a marker.
  const uint32_t pick = Below(40);
  if (pick < 3) return "";
  if (pick < 5) {
    static const char* const kLone[] = {"*", "x", "~*", "X", "~"};
    return kLone[Below(5)];
  }
  std::string line = Entry() + kMarkers[Below(sizeof kMarkers / sizeof kMarkers[0])];
  if (pick < 7) {
    const char* comment = OneIn(4) ? "##" : "###";
    line.insert(Below(static_cast<uint32_t>(line.size()) + 1), comment);
  }
  return line;
}

std::string RandomText::Join(int lines, bool incoming) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    if (incoming) {
      text += IncomingLine();
    } else if (OneIn(6)) {
      // an empty line
    } else if (OneIn(8)) {
      text += Entry() + "~~" + (OneIn(2) ? Entry() : "");
    } else {
      text += Entry();
    }
    // Only the last line can lack its end, one time in four; no draw is made for the others.
    if (i + 1 < lines || !OneIn(4)) text += LineEnd();
  }
  return text;
}

std::string RandomText::IncomingList() {
  return Join(static_cast<int>(Below(30)), true);
}

std::string RandomText::CategoryFile() {
  return Join(static_cast<int>(Below(20)), false);
}
