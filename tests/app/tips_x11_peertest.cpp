// Tips on the X screen, through the probe application in the built
// container:
// - QORShowTip shows a top-level tip window at the point it is given; a
//   title adds a line above the text, and an icon word before the title
//   ("info", "warning", "error") shows that icon in its own colour;
// - the pointer resting on a skin layer with a tip, and on a skinned
//   element styled with "-qor-tip", shows a tip window with that text: it
//   looks exactly like a script tip of the same text.
// The tip windows are found among the screen's top-level windows and read
// back pixel by pixel.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_run.h"
#include "app/probe_run.h"
#include "tests/testing/x11_program_fixture.h"

namespace tips_x11_peertest {

// One tip without skin colours; on each file the test writes ("plain",
// "info", "warning", "error", "bare") it shows the tip at (600, 500) with
// that heading and notes the answer; "done" ends the run.
const char kSteps[] = R"JS(
var made = new VBArray(external.QORCreateTip(2)).toArray();
note("created " + made[0]);
var headings = {plain: "", info: "info, Note", warning: "warning,   Careful  ", error: "Error,Failed",
                bare: "Heading only"};
var done = {};
setInterval(function () {
  for (var name in headings) {
    if (done[name] || !has(name)) continue;
    done[name] = true;
    note(name + " " + new VBArray(external.QORShowTip(made[1], headings[name], "The tip text", 600, 500)).toArray()[0]);
  }
  if (has("done")) finish(0);
}, 50);
)JS";

// First run: open this page again as a 400 x 300 window called "Hover" and
// wait for it. Second run (inside it): the window takes a class whose one
// layer has the tip "Layer tip", and the page holds a skinned element
// styled "-qor-tip:Element tip" at (40, 40), 120 x 60. On "refs" two script
// tips without titles show the same texts at (600, 500) and (600, 560);
// "done" closes the window.
const char kHoverSteps[] = R"JS(
if (openInnerWindow("Hover", "hover")) {
  external.QORWriteTextFile(home + "hover.hdc", [
    "@define #hover as public", "\tframe", "\t\twork", "\t\t\tarea: 8,8,8,8",
    "\tlayer1", "\t\tname: back", "\t\ttype: vector", "\t\thit", "\t\t\ttip: Layer tip",
    "\t\tvector", "\t\t\tround", "\t\t\t\tcorners: 0,0,0,0",
    "\t\tstate", "\t\t\tdefault", "\t\t\t\tcolor", "\t\t\t\t\tback: #0000FF",
    "\tstateset", "\t\tdefault", "\t\t\tlayer1", ""].join("\n"), 2);
  external.QORWriteTextFile(home + "element.hdc", [
    "@define #element as public",
    "\tlayer1", "\t\tname: face", "\t\ttype: vector",
    "\t\tvector", "\t\t\tround", "\t\t\t\tcorners: 0,0,0,0",
    "\t\tstate", "\t\t\tdefault", "\t\t\t\tcolor", "\t\t\t\t\tback: #00C000",
    "\tstateset", "\t\tdefault", "\t\t\tlayer1", ""].join("\n"), 2);
  var init = document.createElement("div");
  init.id = "QORInitialize";
  init.setAttribute("qorWindowClass", home + "hover.hdc#hover");
  document.body.appendChild(init);
  init.addBehavior("#default#QORBase");
  var e = document.createElement("div");
  e.style.cssText = "position:absolute; left:40px; top:40px; width:120px; height:60px; -qor-tip:Element tip; " +
                    "-qor-class:url('" + home + "element.hdc#element')";
  document.body.appendChild(e);
  e.addBehavior("#default#QORImage");
  inner("shown");
  // The tips live as long as their handles: these are kept.
  var shown = false, a = null, b = null;
  setInterval(function () {
    if (!shown && has("refs")) {
      shown = true;
      a = new VBArray(external.QORCreateTip(2)).toArray();
      b = new VBArray(external.QORCreateTip(2)).toArray();
      inner("refs " + new VBArray(external.QORShowTip(a[1], "", "Layer tip", 600, 500)).toArray()[0] + " " +
            new VBArray(external.QORShowTip(b[1], "", "Element tip", 600, 560)).toArray()[0]);
    }
    if (has("done")) window.close();
  }, 50);
}
)JS";

// The icons' colours (0xRRGGBB).
constexpr uint32_t kInfoBlue = 0x2060D0u;
constexpr uint32_t kWarningAmber = 0xF0B000u;
constexpr uint32_t kErrorRed = 0xD02020u;

struct Picture {
  Window window = 0;
  int width = 0, height = 0;
  std::map<uint32_t, int> colours;  // pixel counts
  int Count(uint32_t c) const {
    auto it = colours.find(c);
    return it == colours.end() ? 0 : it->second;
  }
  // Pixels that are neither the tip's background nor its frame's.
  int Dark() const {
    int n = 0;
    for (const auto& [c, k] : colours) {
      const int r = static_cast<int>(c >> 16), g = static_cast<int>((c >> 8) & 0xFF), b = static_cast<int>(c & 0xFF);
      if (r + g + b < 200) n += k;
    }
    return n;
  }
};

class TipsX11 : public qorhs::testing::X11ProgramTest {
 protected:
  void SetUp() override {
    X11ProgramTest::SetUp();
    if (HasFatalFailure()) return;
    dpy_ = XOpenDisplay(display_.c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    X11ProgramTest::TearDown();
  }

  // The shown top-level window whose top-left corner is at (x, y), read.
  Picture At(int x, int y) {
    Picture p;
    XSync(dpy_, False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &count)) return p;
    for (unsigned i = 0; i < count && p.window == 0; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(dpy_, children[i], &a) && a.map_state == IsViewable && a.x == x && a.y == y)
        p.window = children[i];
    }
    if (children != nullptr) XFree(children);
    if (p.window == 0) return p;
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, p.window, &a);
    XImage* image = XGetImage(dpy_, p.window, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                              AllPlanes, ZPixmap);
    if (image == nullptr) return p;
    p.width = a.width;
    p.height = a.height;
    for (int yy = 0; yy < a.height; ++yy)
      for (int xx = 0; xx < a.width; ++xx) ++p.colours[static_cast<uint32_t>(XGetPixel(image, xx, yy) & 0xFFFFFFu)];
    XDestroyImage(image);
    return p;
  }

  // The picture at (x, y) once it shows what `want` asks for and two reads
  // in a row agree (so it is painted), waiting (bounded); the last read
  // otherwise.
  Picture Settled(int x, int y, const std::function<bool(const Picture&)>& want) {
    Picture p, last;
    appcalls::WaitFor(
        [&] {
          p = At(x, y);
          const bool ok = p.window != 0 && want(p) && p.height == last.height && p.colours == last.colours;
          last = p;
          return ok;
        },
        10000);
    return p;
  }

  // Shows the tip with the heading named by `step`, then its picture at
  // (600, 500) as Settled gives it.
  Picture Show(const std::string& step, const std::function<bool(const Picture&)>& want) {
    appcalls::WriteFile(dir_ + "/app/" + step, "1\n");
    EXPECT_TRUE(appcalls::WaitFor([&] { return Notes().find(step + " 0") != std::string::npos; }, 20000))
        << step << "\n" << Notes() << app_->Output();
    return Settled(600, 500, want);
  }

  std::string Notes() { return appcalls::ReadNotes(dir_ + "/app/probe.out"); }

  // The shown top-level windows.
  std::vector<Window> Viewable() {
    std::vector<Window> out;
    XSync(dpy_, False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &count)) return out;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(dpy_, children[i], &a) && a.map_state == IsViewable) out.push_back(children[i]);
    }
    if (children != nullptr) XFree(children);
    return out;
  }

  // Waits (bounded) for a shown top-level window not among `before` that
  // looks like `want`; the last such window seen otherwise.
  Picture NewLike(const std::vector<Window>& before, const Picture& want) {
    Picture seen;
    appcalls::WaitFor(
        [&] {
          for (Window w : Viewable()) {
            if (std::find(before.begin(), before.end(), w) != before.end()) continue;
            XWindowAttributes a{};
            if (!XGetWindowAttributes(dpy_, w, &a)) continue;
            seen = At(a.x, a.y);
            if (seen.width == want.width && seen.height == want.height && seen.colours == want.colours) return true;
          }
          return false;
        },
        15000);
    return seen;
  }

  Display* dpy_ = nullptr;
  std::unique_ptr<appcalls::Process> app_;
};

TEST_F(TipsX11, ShowTipShowsTheTitleAboveTheTextAndTheIconItsWordNames) {
  app_ = appcalls::StartProbeOnDisplay(dir_, display_, kSteps);
  ASSERT_TRUE(appcalls::WaitFor([&] { return Notes().find("created 0") != std::string::npos || !app_->Running(); },
                                30000))
      << Notes() << app_->Output();

  const Picture plain = Show("plain", [](const Picture& p) { return p.Dark() > 0; });
  ASSERT_NE(plain.window, 0u) << X("xwininfo -root -tree") << Notes();
  ASSERT_GT(plain.Dark(), 0) << "the tip's text shows";
  for (uint32_t icon : {kInfoBlue, kWarningAmber, kErrorRed}) EXPECT_EQ(plain.Count(icon), 0) << std::hex << icon;

  struct Case {
    const char* step;
    uint32_t icon;  // 0: none
  };
  const Case cases[] = {{"info", kInfoBlue}, {"warning", kWarningAmber}, {"error", kErrorRed}, {"bare", 0}};
  auto icons = [](const Picture& p, uint32_t want) {
    for (uint32_t icon : {kInfoBlue, kWarningAmber, kErrorRed})
      if ((icon == want) != (p.Count(icon) > 20)) return false;
    return true;
  };
  for (const Case& c : cases) {
    const Picture p = Show(c.step, [&](const Picture& q) {
      return q.height > plain.height && q.Dark() > plain.Dark() && icons(q, c.icon);
    });
    ASSERT_NE(p.window, 0u) << c.step;
    // The title is a line of its own above the text.
    EXPECT_GT(p.height, plain.height) << c.step;
    EXPECT_GT(p.Dark(), plain.Dark()) << c.step;
    for (uint32_t icon : {kInfoBlue, kWarningAmber, kErrorRed}) {
      if (icon == c.icon) EXPECT_GT(p.Count(icon), 20) << c.step << std::hex << " icon " << icon;
      else EXPECT_EQ(p.Count(icon), 0) << c.step << std::hex << " other icon " << icon;
    }
  }
  appcalls::WriteFile(dir_ + "/app/done", "1\n");
  EXPECT_EQ(app_->Wait(30000), 0) << app_->Output();
}

TEST_F(TipsX11, ThePointerRestingOnALayerOrAnElementWithATipShowsIt) {
  app_ = appcalls::StartProbeOnDisplay(dir_, display_, kHoverSteps);
  auto inner = [&] { return appcalls::ReadNotes(dir_ + "/app/inner.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("shown") != std::string::npos || !app_->Running(); }, 30000))
      << app_->Output();
  const std::string window = WaitForWindow("Hover");
  ASSERT_FALSE(window.empty()) << X("xwininfo -root -tree") << app_->Output();
  const std::string info = X("xwininfo -id " + window);
  const int left = InfoField(info, "Absolute upper-left X:"), top = InfoField(info, "Absolute upper-left Y:");

  // The looks to expect: script tips of the same texts.
  appcalls::WriteFile(dir_ + "/app/refs", "1\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("refs 0 0") != std::string::npos; }, 20000)) << inner();
  auto painted = [](const Picture& p) { return p.Dark() > 0; };
  const Picture layer = Settled(600, 500, painted), element = Settled(600, 560, painted);
  ASSERT_NE(layer.window, 0u) << X("xwininfo -root -tree");
  ASSERT_NE(element.window, 0u) << X("xwininfo -root -tree");
  ASSERT_NE(layer.colours, element.colours);

  struct Case {
    const char* what;
    int x, y;  // in the window
    const Picture* look;
  };
  // The window's 8-pixel frame shows the layer; the element lies at
  // (40, 40) of the page, which starts inside the frame.
  const Case cases[] = {{"layer", 3, 150, &layer}, {"element", 8 + 100, 8 + 70, &element}};
  for (const Case& c : cases) {
    // Away from both first, so the pointer comes to rest anew.
    X("xdotool mousemove " + std::to_string(left + 300) + " " + std::to_string(top + 250));
    const std::vector<Window> before = Viewable();
    X("xdotool mousemove " + std::to_string(left + c.x) + " " + std::to_string(top + c.y));
    const Picture seen = NewLike(before, *c.look);
    EXPECT_EQ(seen.width, c.look->width) << c.what << "\n" << X("xwininfo -root -tree");
    EXPECT_EQ(seen.height, c.look->height) << c.what;
    EXPECT_TRUE(seen.colours == c.look->colours) << c.what;
  }
  appcalls::WriteFile(dir_ + "/app/done", "1\n");
  EXPECT_EQ(app_->Wait(30000), 0) << app_->Output();
}

}  // namespace tips_x11_peertest
