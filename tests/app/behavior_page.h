// The behaviour page application (tests/app/behaviors) in the built
// container: one run in a folder of the test's own, the notes its page
// writes, and screenshots compared by what shows where they differ.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/app_run.h"
#include "testing/place_program.h"

namespace behavior_page {

using appcalls::Lines;
using appcalls::ReadFile;

// A screenshot: 0xRRGGBB pixels, top row first; empty when unreadable.
struct Shot {
  int w = 0, h = 0;
  std::vector<uint32_t> px;
  uint32_t At(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

inline uint32_t Le32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

inline Shot ReadBmp(const std::string& path) {
  Shot s;
  const std::string b = ReadFile(path);
  if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return s;
  const uint32_t offset = Le32(b, 10);
  const int w = static_cast<int>(Le32(b, 18));
  int h = static_cast<int>(Le32(b, 22));
  const int bits = static_cast<unsigned char>(b[28]) | (static_cast<unsigned char>(b[29]) << 8);
  const bool bottomUp = h > 0;
  if (h < 0) h = -h;
  if (w <= 0 || (bits != 24 && bits != 32)) return s;
  const size_t stride = ((static_cast<size_t>(w) * bits / 8) + 3) & ~size_t{3};
  if (b.size() < offset + stride * h) return s;
  s.w = w;
  s.h = h;
  s.px.resize(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    const size_t row = offset + stride * (bottomUp ? h - 1 - y : y);
    for (int x = 0; x < w; ++x) {
      const size_t p = row + static_cast<size_t>(x) * (bits / 8);
      s.px[static_cast<size_t>(y) * w + x] = (static_cast<unsigned char>(b[p + 2]) << 16) |
                                             (static_cast<unsigned char>(b[p + 1]) << 8) |
                                             static_cast<unsigned char>(b[p]);
    }
  }
  return s;
}

// Where two shots differ, split by what shows there: the blinking box (red
// in either shot), the level meter's bar (magenta in either), the scope's
// bars (yellow in either), a strip frame
// (no red, not black, in either) or anything else.
struct Box {
  int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
};
struct Diff {
  int red = 0, strip = 0, meter = 0, scope = 0, other = 0;
  Box redBox, stripBox;
};

inline bool IsRed(uint32_t c) { return c == 0xFF0000u; }
inline bool IsMeter(uint32_t c) { return c == 0xFF00FFu; }
inline bool IsScope(uint32_t c) { return c == 0xFFFF00u; }
inline bool IsStrip(uint32_t c) { return (c >> 16) == 0 && c != 0; }
inline void Grow(Box* r, int x, int y) {
  r->left = std::min(r->left, x);
  r->top = std::min(r->top, y);
  r->right = std::max(r->right, x + 1);
  r->bottom = std::max(r->bottom, y + 1);
}

// The box of the pixels of one colour in a shot (right and bottom
// exclusive), and how many there are.
struct Found {
  int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
  int count = 0;
};
inline Found Where(const Shot& s, uint32_t color) {
  Found f;
  for (int y = 0; y < s.h; ++y) {
    for (int x = 0; x < s.w; ++x) {
      if (s.At(x, y) != color) continue;
      ++f.count;
      f.left = std::min(f.left, x);
      f.top = std::min(f.top, y);
      f.right = std::max(f.right, x + 1);
      f.bottom = std::max(f.bottom, y + 1);
    }
  }
  return f;
}

// A shot of one X window: `x` runs a command on the test's display (the
// fixture's X), xwd takes the window and ImageMagick turns it into
// <dir>/<name>.bmp, which is read back.
template <class RunOnDisplay>
Shot TakeWindow(RunOnDisplay&& x, const std::string& dir, const std::string& window, const std::string& name) {
  x("xwd -id " + window + " -silent -out " + dir + "/" + name + ".xwd");
  x("convert xwd:" + dir + "/" + name + ".xwd BMP3:" + dir + "/" + name + ".bmp");
  return ReadBmp(dir + "/" + name + ".bmp");
}

// How many pixels of the shot have the colour.
inline size_t CountColor(const Shot& s, uint32_t color) { return std::count(s.px.begin(), s.px.end(), color); }
// Whether any pixel of the shot has the colour.
inline bool Shows(const Shot& s, uint32_t color) { return std::find(s.px.begin(), s.px.end(), color) != s.px.end(); }

inline Diff Compare(const Shot& a, const Shot& b) {
  Diff d;
  for (int y = 0; y < a.h; ++y) {
    for (int x = 0; x < a.w; ++x) {
      const uint32_t p = a.At(x, y), q = b.At(x, y);
      if (p == q) continue;
      if (IsRed(p) || IsRed(q)) {
        ++d.red;
        Grow(&d.redBox, x, y);
      } else if (IsMeter(p) || IsMeter(q)) {
        ++d.meter;
      } else if (IsScope(p) || IsScope(q)) {
        ++d.scope;
      } else if (IsStrip(p) || IsStrip(q)) {
        ++d.strip;
        Grow(&d.stripBox, x, y);
      } else {
        ++d.other;
      }
    }
  }
  return d;
}

// The page's notes ("key=value" lines of behaviors.out) by key.
inline std::map<std::string, std::string> ReadNotes(const std::string& dir) {
  std::map<std::string, std::string> notes;
  for (const std::string& line : Lines(ReadFile(dir + "/behaviors.out"))) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) notes[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return notes;
}

// Copies the application into the folder, with tone.wav for its page: a
// 440 Hz tone, 2 s loud then 2 s quiet.
inline void CopyApplication(const std::string& dir) {
  std::string out;
  const std::string sox = "sox -n -r 8000 -c 1 -b 16 ";
  ASSERT_TRUE(appcalls::Run(sox + dir + "/loud.wav synth 2 sine 440 vol 0.9 && " + sox + dir +
                                "/quiet.wav synth 2 sine 440 vol 0.02 && sox " + dir + "/loud.wav " + dir +
                                "/quiet.wav " + dir + "/tone.wav",
                            &out))
      << out;
  for (const char* f : {"behaviors", "behaviors.def", "behaviors.pkg"})
    qorhs::testing::PlaceApplicationFile(std::string(QORHS_BEHAVIORS_APP_DIR) + "/" + f, dir + "/" + f);
}

// What the page notes, whatever the display: interface events, the
// behaviour list and the members.
inline void ExpectPageNotes(const std::map<std::string, std::string>& notes) {
  auto note = [&](const std::string& key) {
    const auto it = notes.find(key);
    return it == notes.end() ? std::string("(none)") : it->second;
  };
  // Every behaviour type learns that its interface is ready, once.
  EXPECT_EQ(note("ready"), "bl:1,an:1,bt:1,gone:1");
  // A forced update visits each listed behaviour once; a behaviour taken
  // away has left the list.
  EXPECT_EQ(note("force1"), "0");
  EXPECT_EQ(note("updates1"), "bl:1,an:1,bt:1,gone:1");
  EXPECT_EQ(note("removed"), "true");
  EXPECT_EQ(note("updates2"), "bl:2,an:2,bt:2,gone:1");
  // Members, through the page's script.
  EXPECT_EQ(note("name"), "QORButton");
  EXPECT_EQ(note("redraw"), "0");
  EXPECT_EQ(note("resetcache"), "0");
  EXPECT_EQ(note("stateset0"), "[]");
  EXPECT_EQ(note("stateset1"), "[pressed]");
  EXPECT_EQ(note("state"), "default");
  EXPECT_EQ(note("skiff"), "object");
  EXPECT_EQ(note("lock"), "0,0");
  EXPECT_EQ(note("skinned"), "[pressed]");
  // The window takes the class that the "QORInitialize" element names.
  EXPECT_EQ(note("winclass0"), "null");
  EXPECT_EQ(note("winclass"), "0,true");
  // The check-box class loads; of the list's two rows one is checked (the
  // answer holds the code and its id).
  EXPECT_EQ(note("boxclass"), "0");
  EXPECT_EQ(note("rows"), "2");
  // A single-expand tree asks the page on each selection and follows its
  // answer: a opens; "skipnew" on b closes a and leaves b closed.
  EXPECT_EQ(note("singleexpand"), "3/4:10,00");
  // "QORPlay" and "QORStop" belong to the animated image and the scope only.
  EXPECT_EQ(note("playOnOther"), "undefined");
  EXPECT_EQ(note("stopOnOther"), "undefined");
  EXPECT_EQ(note("play"), "0");
  // The sound plays and the scope's timer starts; two stops leave it stopped.
  EXPECT_EQ(note("sound"), "0,0");
  EXPECT_EQ(note("scopeStop"), "0,0");
  // The stopped strip plays and stops again; a second stop keeps the count at 0.
  EXPECT_EQ(note("again"), "0,0,0");
}

}  // namespace behavior_page
