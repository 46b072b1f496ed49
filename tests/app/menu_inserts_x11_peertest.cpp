// Items inserted into a page's shown menu in the built container, on an X
// server of the test's own: a separator put next to a separator shows as
// one, and an item put above the rows a scrolled menu shows leaves those
// rows where they are. The menu's separators are read off the screen as
// grey lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/app_run.h"
#include "app/behavior_page.h"
#include "app/probe_run.h"
#include "tests/testing/needs.h"
#include "tests/testing/x11_program_fixture.h"

namespace menu_inserts_x11_peertest {

using behavior_page::Shot;

// First run: opens this page again as a window "Inserts". Second run
// (inside it): a menu of 90 rows with a separator after every third row
// (the separators are the items 3, 7, 11, 15, ...), shown beside the window
// without its loop. The test's file "a" makes a timer of the page put a
// separator right after the separator 11 and an item "seen a" at 20, just
// before "row 15"; the file "b" an item "new" at the very top and "seen b"
// at 24, just before "row 17". Each is noted once done; "done" closes.
const char kSteps[] = R"JS(
if (openInnerWindow("Inserts", "w", 10, 10, 200, 100)) {
  var menu = new QORMenu("long");
  for (var i = 0; i < 90; ++i) {
    menu.AppendString("row " + i, 100 + i);
    if (i % 3 == 2) menu.AppendSeparator();
  }
  menu.Track(300, 10, null, 0, "nomodal,visible");
  inner("shown");
  var steps = {
    a: function () { menu.InsertSeparator(12); menu.InsertString("seen a", 900, 20); },
    b: function () { menu.InsertString("new", 901, 0); menu.InsertString("seen b", 902, 24); }
  };
  setInterval(function () {
    if (has("done")) { menu.Destroy(); window.close(); return; }
    for (var s in steps) {
      if (!steps[s] || !has(s)) continue;
      steps[s]();
      steps[s] = null;
      inner(s);
    }
  }, 50);
}
)JS";

constexpr uint32_t kSeparator = 0xA0A0A0u;  // the menu's separator line

// The separator lines of a shot: the rows holding a run of at least 40
// separator pixels, top first, with the columns of the widest run.
struct Separators {
  std::vector<int> ys;
  int left = 1 << 20, right = -1;
};
Separators Find(const Shot& s) {
  Separators found;
  for (int y = 0; y < s.h; ++y) {
    int run = 0, best = 0, bestEnd = 0;
    for (int x = 0; x < s.w; ++x) {
      run = s.At(x, y) == kSeparator ? run + 1 : 0;
      if (run > best) best = run, bestEnd = x + 1;
    }
    if (best < 40) continue;
    found.ys.push_back(y);
    found.left = std::min(found.left, bestEnd - best);
    found.right = std::max(found.right, bestEnd);
  }
  return found;
}

// The first row where two shots differ between the columns; -1 when none.
int FirstChange(const Shot& a, const Shot& b, int left, int right) {
  if (a.w != b.w || a.h != b.h) return 0;
  for (int y = 0; y < a.h; ++y)
    for (int x = std::max(left, 0); x < std::min(right, a.w); ++x)
      if (a.At(x, y) != b.At(x, y)) return y;
  return -1;
}

// The smallest distance between separator lines that follow each other.
int LeastGap(const Separators& s) {
  int least = 1 << 20;
  for (size_t i = 1; i < s.ys.size(); ++i) least = std::min(least, s.ys[i] - s.ys[i - 1]);
  return least;
}

class MenuInsertsX11 : public qorhs::testing::X11ProgramTest {
 public:
  std::string Screen() const override { return "640x480x24"; }

 protected:
  Shot Take() {
    const std::string name = dir_ + "/shot" + std::to_string(shots_++);
    X("xwd -root -silent -out " + name + ".xwd");
    X("convert xwd:" + name + ".xwd BMP3:" + name + ".bmp");
    return behavior_page::ReadBmp(name + ".bmp");
  }
  // Waits for the screen to show something else than `before` between the
  // columns (with `moved`, separator lines elsewhere) and to hold it over
  // two shots; that screen in *now, false when it did not come.
  bool Changed(const Shot& before, int left, int right, Shot* now, bool moved = false) {
    Shot last = Take();
    return appcalls::WaitFor(
        [&] {
          *now = Take();
          const bool settled = FirstChange(last, *now, left, right) < 0 &&
                               FirstChange(before, *now, left, right) >= 0 &&
                               (!moved || Find(*now).ys != Find(before).ys);
          last = *now;
          return settled;
        },
        20000);
  }
  int shots_ = 0;
};

TEST_F(MenuInsertsX11, InsertsIntoTheShownMenuTidySeparatorsAndKeepTheShownRows) {
  QORHS_NEED_PROGRAMS("xwd", "convert", "xdotool");
  std::unique_ptr<appcalls::Process> app = appcalls::StartProbeOnDisplay(dir_, display_, kSteps);
  auto inner = [&] { return appcalls::ReadNotes(dir_ + "/app/inner.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("shown") != std::string::npos || !app->Running(); }, 30000))
      << app->Output();
  // The menu shows with its separator lines, and holds still.
  Shot shown = Take(), previous;
  ASSERT_TRUE(appcalls::WaitFor(
      [&] {
        previous = shown;
        shown = Take();
        return Find(shown).ys.size() >= 4 && FirstChange(previous, shown, 0, shown.w) < 0;
      },
      30000))
      << Find(shown).ys.size() << " separator lines" << app->Output();
  const Separators first = Find(shown);
  const int left = first.left, right = first.right;
  ASSERT_GT(right - left, 40);

  // Two turns of the wheel over the list scroll it by six rows (its first
  // row is then "row 5"); the pointer then leaves the menu.
  Shot scrolled = shown;
  for (int turn = 0; turn < 2; ++turn) {
    X("xdotool mousemove " + std::to_string((left + right) / 2) + " " + std::to_string(first.ys[1] + 8) +
      " click 5 mousemove 100 400");
    const Shot from = scrolled;
    ASSERT_TRUE(Changed(from, left, right, &scrolled, true)) << "the menu did not scroll";
  }
  const Separators before = Find(scrolled);
  ASSERT_GE(before.ys.size(), 4u);

  // A separator put next to a separator: the rows and separator lines down
  // to the one "seen a" comes after stay in place, and no two lines come
  // together; the rows below move down for "seen a".
  appcalls::WriteFile(dir_ + "/app/a", "a\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("\na\n") != std::string::npos; }, 20000)) << inner();
  Shot a;
  ASSERT_TRUE(Changed(scrolled, left, right, &a)) << "the insert does not show";
  const Separators afterA = Find(a);
  ASSERT_GE(afterA.ys.size(), 4u);
  EXPECT_GT(FirstChange(scrolled, a, left, right), before.ys[3]) << "shown rows moved";
  EXPECT_EQ(std::vector<int>(afterA.ys.begin(), afterA.ys.begin() + 4),
            std::vector<int>(before.ys.begin(), before.ys.begin() + 4));
  EXPECT_EQ(LeastGap(afterA), LeastGap(before)) << "two separators show side by side";

  // An item put above the first shown row: the rows shown stay where they
  // are, down to the separator "seen b" comes after.
  appcalls::WriteFile(dir_ + "/app/b", "b\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("\nb\n") != std::string::npos; }, 20000)) << inner();
  Shot b;
  ASSERT_TRUE(Changed(a, left, right, &b)) << "the insert does not show";
  const Separators afterB = Find(b);
  ASSERT_GE(afterB.ys.size(), 4u);
  EXPECT_GT(FirstChange(a, b, left, right), afterA.ys[3]) << "shown rows moved";
  EXPECT_EQ(std::vector<int>(afterB.ys.begin(), afterB.ys.begin() + 4),
            std::vector<int>(afterA.ys.begin(), afterA.ys.begin() + 4));

  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app->Wait(30000), 0) << app->Output() << inner();
}

}  // namespace menu_inserts_x11_peertest
