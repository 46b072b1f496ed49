// Ring-tone texts: note frequencies and lengths, dotted notes, pauses,
// default octaves, and the texts that stop the parse.
#include "sound/rtttl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtttl_test {

std::vector<std::pair<DWORD, DWORD>> Notes(const std::string& text, bool* ok) {
  std::vector<RTTTLNote> notes;
  *ok = RTTTLParse(text.c_str(), &notes);
  std::vector<std::pair<DWORD, DWORD>> out;
  for (const RTTTLNote& n : notes) out.push_back({n.frequency, n.lengthMs});
  return out;
}

TEST(RTTTL, NotesOfAcceptedTexts) {
  using V = std::vector<std::pair<DWORD, DWORD>>;
  const struct {
    const char* text;
    V notes;
  } cases[] = {
      // 4000/4 = 1000; 1000 * 60 / 100 = 600 ms; octave 5 shifts by 2.
      {"x:d=4,o=5,b=100:c,e,g", V{{523, 600}, {659, 600}, {784, 600}}},
      // A dotted eighth at b=40: 750 + 375; in 8e.6 the octave is not read.
      {"x:d=4,o=5,b=40:8e6.,8e.6", V{{1318, 1125}, {659, 1125}}},
      {"x:d=4,o=5,b=100:16p", V{{0, 150}}},
      // Blanks go, the header's order and case do not matter.
      {"name : B=120 , O=6 , D=8 : c# , 2a7 , b4", V{{1108, 250}, {3520, 1000}, {493, 250}}},
      // Octave 8 in a note falls back to the default; a default outside the
      // table shifts by (7 - o) mod 32.
      {"x:d=4,o=5,b=100:c8", V{{523, 600}}},
      {"x:d=4,o=8,b=100:c", V{{0, 600}}},
      {"x:d=4,o=5,b=100:", V{}},
      // What follows a token and is no note character separates it, an
      // upper-case letter after a comma too.
      {"x:d=4,o=5,b=100:c,e,G", V{{523, 600}, {659, 600}}},
  };
  for (const auto& c : cases) {
    bool ok = false;
    EXPECT_EQ(Notes(c.text, &ok), c.notes) << c.text;
    EXPECT_TRUE(ok) << c.text;
  }
}

TEST(RTTTL, TextsThatStopTheParse) {
  const std::string longName(244, 'n');
  const std::string longestName(243, 'n');
  const char* cases[] = {
      "x:d=4,o=5,b=100:C",  // upper-case notes are no note characters
      "x:d=0,o=5,b=100:c",
      "x:d=4,o=5,b=0:c",
      "x:d=4,o=5,b=-60:c",
      "x:o=5,b=100:c",  // no default duration
      "x:d=4,o=5:c",    // no tempo
      "x:d=4,o=5,b=100:b#",
      "x:d=4,o=5,b=100:cc",
      "x:d=4,o=5,b=100:4",
      "x:d=4,o=5,b=100000000000000000000:c",  // a value of 21 characters
      "x:d=4,o=5,b=100:1111111111111111111c",   // a token of 20 characters
      "nothing",
  };
  for (const char* text : cases) {
    bool ok = true;
    EXPECT_TRUE(Notes(text, &ok).empty()) << text;
    EXPECT_FALSE(ok) << text;
  }
  bool ok = true;
  Notes(longName + ":d=4,o=5,b=100:c", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(Notes(longestName + ":d=4,o=5,b=100:c", &ok).size(), 1u);
  EXPECT_TRUE(ok);
  std::vector<RTTTLNote> none;
  EXPECT_FALSE(RTTTLParse(nullptr, &none));
}

}  // namespace rtttl_test
