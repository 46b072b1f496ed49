// Pages as application authors write them, on the probe application under a
// real X server: each case's steps build a page, read what the engine made of
// it from page script (element geometry and object model answers) and note
// it as "name value" lines for the test to check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "app/app_run.h"
#include "app/behavior_page.h"
#include "tests/testing/needs.h"
#include "tests/testing/place_program.h"
#include "tests/testing/x11_program_fixture.h"

namespace {
namespace authored_pages_x11_peertest {

// Steps that open this page again as a window of that name and size, with
// the container flags `flags`, and wait for it to close. Inside the window
// they run `body`, note "shown" soon after, and close the window once the
// test creates the file "done".
std::string InWindow(const std::string& name, int width, int height, int flags, const std::string& body) {
  return "if (openInnerWindow('" + name + "', 'page', 100, 100, " + std::to_string(width) + ", " +
         std::to_string(height) + ", " + std::to_string(flags) + ")) {\n" + body +
         "\n  setInterval(function () {\n"
         "    if (new VBArray(external.QORReadTextFile(home + 'done', 1)).toArray()[0] === 0) window.close();\n"
         "  }, 100);\n"
         "  setTimeout(function () { note('shown'); }, 200);\n"
         "}\n";
}

class AuthoredPagesX11 : public qorhs::testing::X11ProgramTest {
 protected:
  // Starts the probe in `home` (made and given the application) with
  // `steps`.
  std::unique_ptr<appcalls::Process> Start(const std::string& home, const std::string& steps) {
    std::filesystem::create_directories(home);
    for (const char* f : {"probe", "probe.def", "probe.pkg"})
      qorhs::testing::PlaceApplicationFile(std::string(QORHS_PROBE_APP_DIR) + "/" + f, home + "/" + f);
    appcalls::WriteFile(home + "/steps.js", steps);
    return std::make_unique<appcalls::Process>(
        "env -u QORHS_DISPLAY DISPLAY=" + display_ + " timeout 60 ./probe", home, home + "/app.out",
        std::map<std::string, std::string>{
            {"XDG_RUNTIME_DIR", dir_}, {"QORHS_AUDIO", "render:Out=wav:" + home + "/out.wav;capture:Mic=null"}});
  }
  // Runs the probe with `steps` (which end with finish(0)) and answers the
  // noted lines as name -> rest of the line.
  std::map<std::string, std::string> Run(const std::string& steps) {
    const auto app = Start(dir_ + "/app", steps);
    EXPECT_EQ(app->Wait(40000), 0) << app->Output();
    notes_ = appcalls::ReadNotes(dir_ + "/app/probe.out");
    std::map<std::string, std::string> out;
    std::istringstream lines(notes_);
    for (std::string line; std::getline(lines, line);) {
      const size_t space = line.find(' ');
      out[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return out;
  }
  static int Number(const std::map<std::string, std::string>& notes, const std::string& name) {
    const auto it = notes.find(name);
    return it == notes.end() ? -99999 : std::atoi(it->second.c_str());
  }
  std::string notes_;
};

// `<br>` ends a line wherever it comes from (innerHTML, the DOM); two in a
// row leave an empty line, one at the end of a block adds none. Generic
// families draw in faces of their own: the mono face gives "iiii" and
// "WWWW" one width, the serif face differs from the default face.
TEST_F(AuthoredPagesX11, LineBreaksAndGenericFaces) {
  const auto notes = Run(R"JS(
document.body.innerHTML =
    "<div id=one>x</div><div id=two>x<br>y</div><div id=three>x<br><br>y</div><div id=end>x<br></div>" +
    "<div id=inner>a <span>b<br>c</span></div><div id=built>x</div>" +
    "<span id=mi style='font-family:monospace'>iiii</span> <span id=mw style='font-family:monospace'>WWWW</span> " +
    "<pre><span id=pi>iiii</span></pre><span id=si style='font-family:serif'>iiiiWWWW</span> <span id=di>iiiiWWWW</span> " +
    "<span id=dw>WWWW</span> <span id=dii>iiii</span>";
var built = document.getElementById("built");
built.appendChild(document.createElement("br"));
built.appendChild(document.createTextNode("y"));
var heights = ["one", "two", "three", "end", "inner", "built"];
for (var i = 0; i < heights.length; ++i) note(heights[i] + " " + document.getElementById(heights[i]).offsetHeight);
var widths = {monoI: "mi", monoW: "mw", preI: "pi", serif: "si", sans: "di", sansW: "dw", sansI: "dii"};
for (var name in widths) note(name + " " + document.getElementById(widths[name]).offsetWidth);
finish(0);
)JS");
  const int line = Number(notes, "one");
  ASSERT_GT(line, 0) << notes_;
  EXPECT_EQ(Number(notes, "two"), 2 * line) << notes_;
  EXPECT_EQ(Number(notes, "three"), 3 * line) << notes_;
  EXPECT_EQ(Number(notes, "end"), line) << notes_;
  EXPECT_EQ(Number(notes, "inner"), 2 * line) << notes_;
  EXPECT_EQ(Number(notes, "built"), 2 * line) << notes_;
  // The default face is proportional; the mono face is not.
  EXPECT_NE(Number(notes, "sansW"), Number(notes, "sansI")) << notes_;
  EXPECT_GT(Number(notes, "monoI"), 0) << notes_;
  EXPECT_EQ(Number(notes, "monoI"), Number(notes, "monoW")) << notes_;
  EXPECT_EQ(Number(notes, "preI"), Number(notes, "monoI")) << notes_;
  EXPECT_NE(Number(notes, "serif"), Number(notes, "sans")) << notes_;
}

// A first child's top margin collapses through parents that have no top
// border or padding: the box lands at its own margin, not at the sum.
TEST_F(AuthoredPagesX11, TopMarginsCollapseThroughParents) {
  const auto notes = Run(R"JS(
function top(html) {
  document.body.innerHTML = html;
  return document.getElementById("x").getBoundingClientRect().top;
}
note("one " + top("<div id=x style='margin-top:20px;height:10px'></div>"));
note("two " + top("<div><div id=x style='margin-top:20px;height:10px'></div></div>"));
note("three " + top("<div style='margin-top:5px'><div><div id=x style='margin-top:20px;height:10px'></div></div></div>"));
note("bordered " + top("<div style='border-top:1px solid'><div id=x style='margin-top:20px;height:10px'></div></div>"));
note("padded " + top("<div style='padding-top:2px'><div id=x style='margin-top:20px;height:10px'></div></div>"));
finish(0);
)JS");
  EXPECT_EQ(Number(notes, "one"), 20) << notes_;
  EXPECT_EQ(Number(notes, "two"), 20) << notes_;
  EXPECT_EQ(Number(notes, "three"), 20) << notes_;
  EXPECT_EQ(Number(notes, "bordered"), 8 + 1 + 20) << notes_;
  EXPECT_EQ(Number(notes, "padded"), 8 + 2 + 20) << notes_;
}

// In a 400 x 300 window called "Controls": form controls without sizes of
// their own, with handlers noting what they see; the page notes each
// control's size and box, the offset of the client area on the screen
// (from the first mouse move) and the text field's value as it changes.
const char kControlsPage[] = R"JS(
  document.body.style.cssText = "margin:0";
  document.body.innerHTML =
      "<div style='position:absolute; left:10px; top:10px'><input id=t></div>" +
      "<div style='position:absolute; left:10px; top:50px'><input type=checkbox id=c " +
      "onclick='note(\"check \" + this.checked)'></div>" +
      "<div style='position:absolute; left:60px; top:50px'><input type=radio name=r id=r1 " +
      "onclick='note(\"radio \" + this.checked)'><input type=radio name=r id=r2 checked></div>" +
      "<div style='position:absolute; left:10px; top:90px'><input type=button id=b value='Press me' " +
      "onclick='note(\"button\")'></div>" +
      "<div style='position:absolute; left:10px; top:130px'><select id=s onchange='note(\"change \" + this.selectedIndex)'>" +
      "<option>one</option><option>two</option><option>three</option></select></div>" +
      "<div style='position:absolute; left:200px; top:10px'><textarea id=a rows=4 cols=10></textarea>" +
      "<textarea id=a2 rows=8 cols=10></textarea></div>";
  var ids = ["t", "c", "r1", "b", "s", "a", "a2"];
  for (var i = 0; i < ids.length; ++i) {
    var e = document.getElementById(ids[i]), r = e.getBoundingClientRect();
    note("box_" + ids[i] + " " + r.left + " " + r.top + " " + r.right + " " + r.bottom);
  }
  document.onmousemove = function () {
    note("origin " + (event.screenX - event.clientX) + " " + (event.screenY - event.clientY));
    document.onmousemove = null;
  };
  var seen = "";
  setInterval(function () {
    var v = document.getElementById("t").value;
    if (v !== seen) note("value " + (seen = v));
  }, 50);
)JS";

struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// Unsized controls show at their own sizes and take clicks and keys: a
// check box's onclick sees its new state, a radio button is checked by a
// click, a button's onclick runs, typing edits at the caret, and Down then
// Return on a list box, or a click on its open list, chooses an option and
// fires onchange.
TEST_F(AuthoredPagesX11, UnsizedControlsShowAndTakeClicksAndKeys) {
  const auto started = Start(dir_ + "/app", InWindow("Controls", 400, 300, 0x2 | 0x40, kControlsPage));
  appcalls::Process& app = *started;
  auto notes = [&] { return appcalls::ReadNotes(dir_ + "/app/probe.out"); };
  auto noted = [&](const std::string& line) { return ("\n" + notes()).find("\n" + line + "\n") != std::string::npos; };
  ASSERT_TRUE(appcalls::WaitFor([&] { return noted("shown") || !app.Running(); }, 30000)) << app.Output();
  const std::string window = WaitForWindow("Controls");
  ASSERT_FALSE(window.empty()) << X("xwininfo -root -tree") << notes() << app.Output();
  std::map<std::string, Box> boxes;
  {
    std::istringstream lines(notes());
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("box_", 0) != 0) continue;
      std::istringstream in(line.substr(4));
      std::string id;
      Box b;
      in >> id >> b.left >> b.top >> b.right >> b.bottom;
      boxes[id] = b;
    }
  }
  ASSERT_EQ(boxes.size(), 7u) << notes();
  // Sizes of their own: a field wider than high and one line high, check
  // boxes and radio buttons 13 pixels square, a button as wide as its
  // label, a list box as its widest option and an arrow, text areas as
  // many lines high as their rows.
  const auto width = [&](const char* id) { return boxes[id].right - boxes[id].left; };
  const auto height = [&](const char* id) { return boxes[id].bottom - boxes[id].top; };
  EXPECT_GT(width("t"), 3 * height("t")) << notes();
  EXPECT_GT(height("t"), 10) << notes();
  EXPECT_EQ(width("c"), 13) << notes();
  EXPECT_EQ(height("c"), 13) << notes();
  EXPECT_EQ(width("r1"), 13) << notes();
  EXPECT_GT(width("b"), 40) << notes();
  EXPECT_GT(height("b"), 10) << notes();
  EXPECT_GT(width("s"), 24) << notes();
  EXPECT_GT(height("s"), 10) << notes();
  EXPECT_GT(height("a2"), height("a") + 30) << notes();

  // Where the page's client area is on the screen, from a mouse move.
  const std::string info = X("xwininfo -id " + window);
  const int wx = InfoField(info, "Absolute upper-left X:"), wy = InfoField(info, "Absolute upper-left Y:");
  ASSERT_GT(wx, -99999) << info;
  int ox = 0, oy = 0;
  ASSERT_TRUE(appcalls::WaitFor(
      [&] {
        X("xdotool mousemove " + std::to_string(wx + 300) + " " + std::to_string(wy + 250));
        X("xdotool mousemove " + std::to_string(wx + 301) + " " + std::to_string(wy + 251));
        const std::string text = notes();
        const size_t at = text.find("\norigin ");
        if (at == std::string::npos) return false;
        std::istringstream(text.substr(at + 8)) >> ox >> oy;
        return true;
      },
      10000))
      << notes();
  const auto click = [&](const char* id) {
    const Box& b = boxes[id];
    X("xdotool mousemove " + std::to_string(ox + (b.left + b.right) / 2) + " " +
      std::to_string(oy + (b.top + b.bottom) / 2) + " click 1");
  };
  click("c");
  EXPECT_TRUE(appcalls::WaitFor([&] { return noted("check true"); }, 10000)) << notes();
  click("r1");
  EXPECT_TRUE(appcalls::WaitFor([&] { return noted("radio true"); }, 10000)) << notes();
  click("b");
  EXPECT_TRUE(appcalls::WaitFor([&] { return noted("button"); }, 10000)) << notes();

  X("xdotool windowfocus --sync " + window);
  click("t");
  X("xdotool type --delay 30 abc");
  EXPECT_TRUE(appcalls::WaitFor([&] { return noted("value abc"); }, 10000)) << notes();
  X("xdotool key --delay 30 Left BackSpace");
  X("xdotool type --delay 30 X");
  EXPECT_TRUE(appcalls::WaitFor([&] { return noted("value aXc"); }, 10000)) << notes();
  X("xdotool key --delay 30 Home Delete End");
  X("xdotool type --delay 30 Z");
  EXPECT_TRUE(appcalls::WaitFor([&] { return noted("value XcZ"); }, 10000)) << notes();

  // The click that focuses the list box opens its list below it; Down
  // then Return choose the next option and close the list. A click near
  // the box's left edge (away from the first, not a double click) opens it
  // again, and a click on the list's third row chooses the third option.
  click("s");
  X("xdotool key --delay 30 Down Return");
  EXPECT_TRUE(appcalls::WaitFor([&] { return noted("change 1"); }, 10000)) << notes();
  const Box& s = boxes["s"];
  X("xdotool mousemove " + std::to_string(ox + s.left + 4) + " " + std::to_string(oy + (s.top + s.bottom) / 2) +
    " click 1");
  const int row = s.bottom - s.top - 4;
  X("xdotool mousemove " + std::to_string(ox + s.left + 10) + " " + std::to_string(oy + s.bottom + 1 + 2 * row + row / 2) +
    " click 1");
  EXPECT_TRUE(appcalls::WaitFor([&] { return noted("change 2"); }, 10000)) << notes();

  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app.Wait(20000), 0) << app.Output() << notes();
}

// The object model pages of that era use, answered as that browser did.
TEST_F(AuthoredPagesX11, EverydayObjectModel) {
  const auto notes = Run(R"JS(
function t(name, f) { try { note(name + " " + f()); } catch (e) { note(name + " error " + e.message); } }
document.body.innerHTML = "<div id=d><span id=s title=x>a</span><b>b</b></div><p id=e></p>" +
    "<div id=x style='position:absolute; left:50px; top:20px'>x</div>" +
    "<div style='height:3000px'></div><a name=far id=farA>far</a>" +
    "<select id=sel></select><input type=checkbox id=c>";
var d = document.getElementById("d");
t("clone", function () {
  var c = d.cloneNode(true);
  return c.childNodes.length + "|" + c.firstChild.title + "|" + c.firstChild.firstChild.nodeValue + "|" +
         (c.parentNode == null) + "|" + (c.firstChild !== d.firstChild);
});
t("shallow", function () { return d.cloneNode(false).childNodes.length + "|" + d.cloneNode(false).id; });
t("hasChildNodes", function () { return d.hasChildNodes() + "|" + document.getElementById("e").hasChildNodes(); });
t("adjacent", function () {
  var e = document.getElementById("e");
  e.insertAdjacentHTML("beforeEnd", "<i>2</i>");
  e.insertAdjacentHTML("afterBegin", "<i>1</i>");
  e.insertAdjacentHTML("beforeBegin", "<u id=before></u>");
  e.insertAdjacentHTML("afterEnd", "<u id=after></u>");
  return e.innerText + "|" + e.previousSibling.id + "|" + e.nextSibling.id;
});
t("click", function () {
  var n = 0, c = document.getElementById("c");
  d.onclick = function () { ++n; };
  d.click();
  var seen = "";
  c.onclick = function () { seen = String(this.checked); };
  c.click();
  return n + "|" + seen + "|" + c.checked;
});
t("all", function () { return d.all.length + "|" + d.all["s"].tagName; });
t("docall", function () { return document.all["d"].id + "|" + document.all.item("x").id; });
t("fragment", function () {
  var f = document.createDocumentFragment();
  f.appendChild(document.createElement("em"));
  f.appendChild(document.createElement("strong"));
  var e = document.getElementById("e");
  var before = e.childNodes.length;
  e.appendChild(f);
  return f.nodeType + "|" + (e.childNodes.length - before) + "|" + f.childNodes.length;
});
t("option", function () {
  var s = document.getElementById("sel");
  s.appendChild(new Option("one", "1"));
  s.appendChild(new Option("two", "2", false, true));
  return s.options.length + "|" + s.selectedIndex + "|" + s.value + "|" + s.options[0].innerText;
});
t("offset", function () { var x = document.getElementById("x"); return x.offsetLeft + "|" + x.offsetTop; });
t("hash", function () {
  location.hash = "far";
  return location.hash;
});
setTimeout(function () {
  t("hashLater", function () { return location.hash + "|" + (document.documentElement.scrollTop > 1000); });
  window.scrollTo(0, 40);
  t("scrollTo", function () { return document.documentElement.scrollTop; });
  finish(0);
}, 300);
)JS");
  EXPECT_EQ(notes.at("clone"), "2|x|a|true|true") << notes_;
  EXPECT_EQ(notes.at("shallow"), "0|d") << notes_;
  EXPECT_EQ(notes.at("hasChildNodes"), "true|false") << notes_;
  EXPECT_EQ(notes.at("adjacent"), "12|before|after") << notes_;
  EXPECT_EQ(notes.at("click"), "1|true|true") << notes_;
  EXPECT_EQ(notes.at("all"), "2|SPAN") << notes_;
  EXPECT_EQ(notes.at("docall"), "d|x") << notes_;
  EXPECT_EQ(notes.at("fragment"), "11|2|0") << notes_;
  EXPECT_EQ(notes.at("option"), "2|1|2|one") << notes_;
  // An absolute box with the body's default margin is measured where it
  // is drawn.
  EXPECT_EQ(notes.at("offset"), "50|20") << notes_;
  EXPECT_EQ(notes.at("hashLater"), "#far|true") << notes_;
  EXPECT_EQ(notes.at("scrollTo"), "40") << notes_;
}

// history.back() returns to the page before: the steps go from the first
// load to a second address of the page, which goes back. history.length
// counts the entries: the first page alone, then both.
TEST_F(AuthoredPagesX11, HistoryBackReturnsToThePreviousPage) {
  Run(R"JS(
function log(line) {
  var r = new VBArray(external.QORReadTextFile(home + "visits", 1)).toArray();
  external.QORWriteTextFile(home + "visits", (r[0] === 0 ? String(r[1]) : "") + line + "\n", 2);
}
var r = new VBArray(external.QORReadTextFile(home + "visits", 1)).toArray();
if (location.search == "?second") {
  log("second " + typeof history.back + " " + history.length);
  history.back();
} else if (r[0] !== 0) {
  log("first " + history.length);
  location.href = String(document.URL).replace(/[?#].*$/, "") + "?second";
} else {
  log("first again " + history.length);
  finish(0);
}
)JS");
  EXPECT_EQ(appcalls::ReadNotes(dir_ + "/app/visits"), "first 1\nsecond function 2\nfirst again 2\n") << notes_;
}

// In a 300 x 300 window called "Scrolling": a 100 px box with
// overflow:auto over 300 px of content, on a blue box at the left of its
// padding box; the page notes the box's geometry, a scrollTop it set, and
// scrollTop at each onscroll.
const char kScrollPage[] = R"JS(
  document.body.style.cssText = "margin:0; background:#ffffff";
  document.body.innerHTML =
      "<div id=s style='position:absolute; left:20px; top:20px; width:100px; height:100px; overflow:auto; " +
      "background:#ffffff'><div style='height:300px; width:40px; background:#0000C0'></div></div>";
  var s = document.getElementById("s");
  note("geometry " + s.scrollHeight + " " + s.clientHeight + " " + s.clientWidth);
  s.scrollTop = 50;
  note("set " + s.scrollTop);
  s.scrollTop = 0;
  s.onscroll = function () { note("scrolled " + s.scrollTop); };
)JS";

// A box with overflow:auto and taller content shows a vertical scroll bar
// inside its right edge (its client width less the bar), reports the
// content's height as scrollHeight, keeps a scrollTop set by script, and
// scrolls with the mouse wheel over it.
TEST_F(AuthoredPagesX11, OverflowAutoBoxScrollsWithABar) {
  QORHS_NEED_PROGRAMS("xwd", "convert");
  const auto started = Start(dir_ + "/app", InWindow("Scrolling", 300, 300, 0x2 | 0x40, kScrollPage));
  appcalls::Process& app = *started;
  auto notes = [&] { return appcalls::ReadNotes(dir_ + "/app/probe.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return notes().find("shown") != std::string::npos || !app.Running(); }, 30000))
      << app.Output();
  EXPECT_NE(notes().find("geometry 300 100 83\n"), std::string::npos) << notes();
  EXPECT_NE(notes().find("set 50\n"), std::string::npos) << notes();
  const std::string window = WaitForWindow("Scrolling");
  ASSERT_FALSE(window.empty()) << X("xwininfo -root -tree") << notes() << app.Output();
  // The blue content and, right of it inside the box, the bar's thumb.
  constexpr uint32_t kBlue = 0x0000C0u, kThumb = 0xA0A0A0u;
  behavior_page::Shot shot;
  const bool shown = appcalls::WaitFor(
      [&] {
        shot = behavior_page::TakeWindow([this](const std::string& c) { return X(c); }, dir_, window, "shot");
        return behavior_page::Where(shot, kBlue).count > 0 && behavior_page::Where(shot, kThumb).count > 0;
      },
      10000);
  ASSERT_TRUE(shown) << "no scroll bar on screen " << notes();
  const behavior_page::Found blue = behavior_page::Where(shot, kBlue), thumb = behavior_page::Where(shot, kThumb);
  EXPECT_EQ(blue.right - blue.left, 40);
  EXPECT_EQ(blue.bottom - blue.top, 100);
  // The thumb: inside the bar's 17 pixels at the box's right edge (100 px
  // from its left), a third of the track high at the top.
  EXPECT_EQ(thumb.left, blue.left + 83 + 2);
  EXPECT_EQ(thumb.right, blue.left + 100 - 2);
  EXPECT_EQ(thumb.top, blue.top);
  EXPECT_EQ(thumb.bottom - thumb.top, 100 * 100 / 300);

  // The wheel over the box scrolls it.
  const std::string info = X("xwininfo -id " + window);
  const int wx = InfoField(info, "Absolute upper-left X:"), wy = InfoField(info, "Absolute upper-left Y:");
  ASSERT_GT(wx, -99999) << info;
  X("xdotool mousemove " + std::to_string(wx + blue.left + 20) + " " + std::to_string(wy + blue.top + 50) +
    " click 5");
  EXPECT_TRUE(appcalls::WaitFor([&] { return notes().find("scrolled ") != std::string::npos; }, 10000)) << notes();
  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app.Wait(20000), 0) << app.Output() << notes();
}

// Inside a box that scrolls with a vertical bar, the content is laid out
// in the width the bar leaves: a block child is the client width wide, a
// percentage width is of that, and inline content wraps before the bar.
// A box that clips without scrolling keeps its whole width.
TEST_F(AuthoredPagesX11, ContentOfAScrollingBoxIsLaidOutBesideItsBar) {
  const auto notes = Run(R"JS(
var tall = "<div style='height:200px'></div>";
var pair = "<span id=first style='display:inline-block;width:50px;height:10px'></span>" +
           "<span id=second style='display:inline-block;width:40px;height:10px'></span>";
var cases = {
  auto: ["overflow:auto", "<div id=in>x</div>" + tall],
  scroll: ["overflow:scroll", "<div id=in>x</div>"],
  hidden: ["overflow:hidden", "<div id=in>x</div>" + tall],
  padded: ["overflow:auto; padding:0 5px", "<div id=in>x</div>" + tall],
  percent: ["overflow:auto", "<div id=in style='width:50%'>x</div>" + tall],
  wraps: ["overflow:auto", pair + "<div id=in>x</div>" + tall],
  fits: ["overflow:hidden", pair + "<div id=in>x</div>" + tall]
};
for (var name in cases) {
  document.body.innerHTML = "<div id=box style='width:100px; height:60px; " + cases[name][0] + "'>" +
      cases[name][1] + "</div>";
  var box = document.getElementById("box"), inner = document.getElementById("in");
  var line = "";
  if (document.getElementById("second"))
    line = " " + (document.getElementById("second").getBoundingClientRect().top >
                  document.getElementById("first").getBoundingClientRect().top ? "wrapped" : "one-line");
  note(name + " " + box.offsetWidth + " " + box.clientWidth + " " + inner.offsetWidth + line);
}
finish(0);
)JS");
  // name -> the box's offsetWidth, clientWidth, the inner block's width
  // and where the two inline boxes went.
  const std::map<std::string, std::string> expected = {
      {"auto", "100 83 83"},        {"scroll", "100 83 83"},         {"hidden", "100 100 100"},
      {"padded", "110 93 83"},      {"percent", "100 83 41"},        {"wraps", "100 83 83 wrapped"},
      {"fits", "100 100 100 one-line"}};
  for (const auto& [name, line] : expected) {
    const auto it = notes.find(name);
    EXPECT_EQ(it == notes.end() ? "" : it->second, line) << name << "\n" << notes_;
  }
}

// With the container's popup blocker off, window.open reaches the page's
// "QOROnWBNewWindow", and the container the page answers with takes the
// new page. With the blocker on (as made), nothing reaches it and open
// answers null.
TEST_F(AuthoredPagesX11, WindowOpenReachesTheNewWindowEventWithoutTheBlocker) {
  const auto notes = Run(R"JS(
var target = null, asked = 0;
function QOROnWBNewWindow() { ++asked; return target; }
var me = new VBArray(external.QORGetWindow()).toArray()[1];
var blocked = window.open("about:blank", "", "width=200,height=100");
note("blocked " + (blocked === null) + " " + asked);
me.PopupBlocker = 0;
target = new VBArray(external.QORNewWindow(null, "about:blank", "Popup", -1, -1, 300, 200, 0, null,
                                           "popup", "", 0, "")).toArray()[1];
var opened = window.open("about:blank", "", "width=300,height=200");
note("opened " + typeof opened + " " + asked);
finish(0);
)JS");
  EXPECT_EQ(notes.count("blocked") ? notes.at("blocked") : "", "true 0") << notes_;
  EXPECT_EQ(notes.count("opened") ? notes.at("opened") : "", "object 1") << notes_;
}

// In a 300 x 200 window called "Long": a page twice the view's height, a
// blue band as wide as the page across its top; it notes the page's client
// width and the band's.
const char kLongPage[] = R"JS(
  document.body.style.cssText = "margin:0; background:#ffffff";
  document.body.innerHTML = "<div id=band style='height:30px; background:#0000C0'></div><div style='height:400px'></div>";
  note("widths " + document.documentElement.clientWidth + " " + document.getElementById("band").offsetWidth);
)JS";

// A window opened with flag 0x400 shows its page's scroll bar when the
// page is taller than the view, and the page is laid out beside it; one
// without the flag shows none and the page takes the whole width.
TEST_F(AuthoredPagesX11, PageScrollBarFollowsTheWindowsFlag) {
  QORHS_NEED_PROGRAMS("xwd", "convert");
  for (const bool allowed : {true, false}) {
    SCOPED_TRACE(allowed ? "with 0x400" : "without 0x400");
    const std::string home = dir_ + (allowed ? "/with" : "/without");
    const auto started = Start(home, InWindow("Long", 300, 200, 0x2 | 0x40 | (allowed ? 0x400 : 0), kLongPage));
    appcalls::Process& app = *started;
    auto notes = [&] { return appcalls::ReadNotes(home + "/probe.out"); };
    ASSERT_TRUE(
        appcalls::WaitFor([&] { return notes().find("shown") != std::string::npos || !app.Running(); }, 30000))
        << app.Output();
    int client = 0, band = 0;
    const size_t at = notes().find("widths ");
    ASSERT_NE(at, std::string::npos) << notes();
    std::istringstream(notes().substr(at + 7)) >> client >> band;
    const std::string window = WaitForWindow("Long");
    ASSERT_FALSE(window.empty()) << notes() << app.Output();
    constexpr uint32_t kBlue = 0x0000C0u, kThumb = 0xA0A0A0u;
    behavior_page::Shot shot;
    appcalls::WaitFor(
        [&] {
          shot = behavior_page::TakeWindow([this](const std::string& c) { return X(c); }, home, window, "shot");
          return behavior_page::Where(shot, kBlue).count > 0;
        },
        10000);
    appcalls::WriteFile(home + "/done", "done\n");
    EXPECT_EQ(app.Wait(20000), 0) << app.Output() << notes();
    const behavior_page::Found blue = behavior_page::Where(shot, kBlue), thumb = behavior_page::Where(shot, kThumb);
    ASSERT_GT(blue.count, 0);
    EXPECT_EQ(band, client) << notes();
    EXPECT_EQ(blue.right - blue.left, client) << notes();
    if (allowed) {
      // The thumb: in the 17 pixels right of the page, half the view high.
      ASSERT_GT(thumb.count, 0) << notes();
      EXPECT_EQ(thumb.left, blue.right + 2);
      EXPECT_EQ(thumb.right, blue.right + 17 - 2);
      EXPECT_EQ(thumb.top, blue.top);
    } else {
      EXPECT_EQ(thumb.count, 0) << notes();
    }
  }
}

// A 30 x 20 picture in BMP form, all blue.
std::string BluePicture() {
  const int w = 30, h = 20, row = (w * 3 + 3) / 4 * 4;
  const uint32_t size = 54 + static_cast<uint32_t>(row * h);
  std::string b(size, '\0');
  const auto put = [&](size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  b[0] = 'B';
  b[1] = 'M';
  put(2, size, 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, w, 4);
  put(22, h, 4);
  put(26, 1, 2);
  put(28, 24, 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b[54 + static_cast<size_t>(y * row + x * 3)] = static_cast<char>(0xC0);
  return b;
}

// Pictures answer their size and that they are complete; one that cannot
// be had shows its alt text in its place, or without one the broken-picture
// mark of its own size.
TEST_F(AuthoredPagesX11, PicturesAnswerTheirSizeAndMissingOnesShowTheirAltText) {
  std::filesystem::create_directories(dir_ + "/app");
  appcalls::WriteFile(dir_ + "/app/pic.bmp", BluePicture());
  const auto notes = Run(R"JS(
var folder = home.replace(/\\/g, "/");
document.body.innerHTML = "<img id=p src='file://" + folder + "pic.bmp'> <img id=m src='file://" + folder +
    "missing.bmp' alt='No picture here'> <span id=t>No picture here</span> <img id=q src='file://" + folder +
    "missing.bmp'>";
function g(id) { return document.getElementById(id); }
note("picture " + g("p").width + " " + g("p").height + " " + g("p").complete);
note("missing " + g("m").complete + " " + (g("m").offsetWidth == g("t").offsetWidth) + " " +
     (g("m").offsetWidth > 40));
note("bare " + g("q").offsetWidth + " " + g("q").complete);
var made = document.createElement("img");
made.width = 12;
note("made " + made.width);
finish(0);
)JS");
  EXPECT_EQ(notes.count("picture") ? notes.at("picture") : "", "30 20 true") << notes_;
  EXPECT_EQ(notes.count("missing") ? notes.at("missing") : "", "true true true") << notes_;
  EXPECT_EQ(notes.count("bare") ? notes.at("bare") : "", "20 true") << notes_;
  EXPECT_EQ(notes.count("made") ? notes.at("made") : "", "12") << notes_;
}

// The region of a shot between columns `from` and `to` (exclusive) where
// the colour shows.
behavior_page::Found WhereBetween(const behavior_page::Shot& shot, uint32_t color, int from, int to) {
  behavior_page::Shot part = shot;
  for (int y = 0; y < part.h; ++y)
    for (int x = 0; x < part.w; ++x)
      if (x < from || x >= to) part.px[static_cast<size_t>(y) * part.w + x] = ~color;
  return behavior_page::Where(part, color);
}

// In a 300 x 200 window called "Broken": a blue mark at the page's corner
// and two pictures that cannot be had and have no alt text, one without a
// size (at 40, 30) and one of 60 x 40 (at 150, 30); the page notes their
// sizes.
const char kBrokenPage[] = R"JS(
  var folder = home.replace(/\\/g, "/");
  document.body.style.cssText = "margin:0; background:#ffffff";
  document.body.innerHTML =
      "<div style='position:absolute; left:0; top:0; width:10px; height:10px; background:#0000C0'></div>" +
      "<img id=bare style='position:absolute; left:40px; top:30px' src='file://" + folder + "missing.bmp'>" +
      "<img id=sized style='position:absolute; left:150px; top:30px' width=60 height=40 src='file://" + folder +
      "missing.bmp'>";
  var ids = ["bare", "sized"];
  for (var i = 0; i < ids.length; ++i) {
    var e = document.getElementById(ids[i]);
    note(ids[i] + " " + e.offsetWidth + " " + e.offsetHeight);
  }
)JS";

// A picture that cannot be had and has no alt text shows the broken-picture
// mark: a grey frame around its box, 20 pixels square without a size of its
// own, with a small picture box holding a red cross inside.
TEST_F(AuthoredPagesX11, BrokenPicturesShowTheirMark) {
  QORHS_NEED_PROGRAMS("xwd", "convert");
  const auto started = Start(dir_ + "/app", InWindow("Broken", 300, 200, 0x2 | 0x40, kBrokenPage));
  appcalls::Process& app = *started;
  auto notes = [&] { return appcalls::ReadNotes(dir_ + "/app/probe.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return notes().find("shown") != std::string::npos || !app.Running(); }, 30000))
      << app.Output();
  EXPECT_NE(notes().find("bare 20 20\n"), std::string::npos) << notes();
  EXPECT_NE(notes().find("sized 60 40\n"), std::string::npos) << notes();
  const std::string window = WaitForWindow("Broken");
  ASSERT_FALSE(window.empty()) << X("xwininfo -root -tree") << notes() << app.Output();
  constexpr uint32_t kBlue = 0x0000C0u, kFrame = 0x808080u, kCross = 0xE00000u;
  behavior_page::Shot shot;
  appcalls::WaitFor(
      [&] {
        shot = behavior_page::TakeWindow([this](const std::string& c) { return X(c); }, dir_, window, "shot");
        return behavior_page::Where(shot, kBlue).count > 0 && behavior_page::Where(shot, kFrame).count > 0;
      },
      10000);
  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app.Wait(20000), 0) << app.Output() << notes();
  const behavior_page::Found blue = behavior_page::Where(shot, kBlue);
  ASSERT_GT(blue.count, 0) << notes();
  struct Case {
    const char* name;
    int left, top, width, height;
  };
  for (const Case& c : {Case{"bare", 40, 30, 20, 20}, Case{"sized", 150, 30, 60, 40}}) {
    SCOPED_TRACE(c.name);
    const int from = blue.left + c.left - 5, to = blue.left + c.left + c.width + 5;
    const behavior_page::Found frame = WhereBetween(shot, kFrame, from, to);
    const behavior_page::Found cross = WhereBetween(shot, kCross, from, to);
    EXPECT_EQ(frame.left, blue.left + c.left);
    EXPECT_EQ(frame.top, blue.top + c.top);
    EXPECT_EQ(frame.right - frame.left, c.width);
    EXPECT_EQ(frame.bottom - frame.top, c.height);
    // The cross lies inside the picture box at the frame's top left.
    ASSERT_GT(cross.count, 0);
    EXPECT_GT(cross.left, frame.left + 2);
    EXPECT_GT(cross.top, frame.top + 2);
    EXPECT_LT(cross.right, frame.left + 18);
    EXPECT_LT(cross.bottom, frame.top + 18);
  }
}

// In a 300 x 200 window called "Lists": a list box of four options at
// (10, 10); the page notes its box, the offset of the client area on the
// screen (from the first mouse move), and at each key's release the key,
// the chosen option and the number of onchange events so far.
const char kListPage[] = R"JS(
  document.body.style.cssText = "margin:0";
  document.body.innerHTML = "<div style='position:absolute; left:10px; top:10px'><select id=s>" +
      "<option>one</option><option>two</option><option>three</option><option>four</option></select></div>";
  var s = document.getElementById("s"), changes = 0;
  s.onchange = function () { ++changes; };
  s.onkeyup = function () { note("key " + event.keyCode + " " + s.selectedIndex + " " + changes); };
  var r = s.getBoundingClientRect();
  note("box " + r.left + " " + r.top + " " + r.right + " " + r.bottom);
  document.onmousemove = function () {
    note("origin " + (event.screenX - event.clientX) + " " + (event.screenY - event.clientY));
    document.onmousemove = null;
  };
)JS";

// In a list box's open list, Up and Down move the highlight without
// choosing; Return chooses the highlighted option (one onchange) and
// closes the list, Escape closes it unchanged. A closed list box's Down
// and Up choose at once.
TEST_F(AuthoredPagesX11, OpenListTakesReturnAndEscape) {
  const auto started = Start(dir_ + "/app", InWindow("Lists", 300, 200, 0x2 | 0x40, kListPage));
  appcalls::Process& app = *started;
  auto notes = [&] { return appcalls::ReadNotes(dir_ + "/app/probe.out"); };
  auto noted = [&](const std::string& line) { return ("\n" + notes()).find("\n" + line + "\n") != std::string::npos; };
  ASSERT_TRUE(appcalls::WaitFor([&] { return noted("shown") || !app.Running(); }, 30000)) << app.Output();
  const std::string window = WaitForWindow("Lists");
  ASSERT_FALSE(window.empty()) << X("xwininfo -root -tree") << notes() << app.Output();
  Box s;
  {
    const size_t at = notes().find("box ");
    ASSERT_NE(at, std::string::npos) << notes();
    std::istringstream(notes().substr(at + 4)) >> s.left >> s.top >> s.right >> s.bottom;
  }
  const std::string info = X("xwininfo -id " + window);
  const int wx = InfoField(info, "Absolute upper-left X:"), wy = InfoField(info, "Absolute upper-left Y:");
  ASSERT_GT(wx, -99999) << info;
  int ox = 0, oy = 0;
  ASSERT_TRUE(appcalls::WaitFor(
      [&] {
        X("xdotool mousemove " + std::to_string(wx + 200) + " " + std::to_string(wy + 150));
        X("xdotool mousemove " + std::to_string(wx + 201) + " " + std::to_string(wy + 151));
        const std::string text = notes();
        const size_t at = text.find("\norigin ");
        if (at == std::string::npos) return false;
        std::istringstream(text.substr(at + 8)) >> ox >> oy;
        return true;
      },
      10000))
      << notes();
  X("xdotool windowfocus --sync " + window);
  // Clicks at the box's left and right ends by turns: never a double click.
  int clicks = 0;
  const auto clickList = [&] {
    const int x = ++clicks % 2 ? s.left + 4 : s.right - 4;
    X("xdotool mousemove " + std::to_string(ox + x) + " " + std::to_string(oy + (s.top + s.bottom) / 2) + " click 1");
  };
  struct Step {
    bool open;         // a click opens the list first
    const char* keys;  // then these keys
    const char* seen;  // the note of the last key's release
  };
  const Step steps[] = {
      {true, "Down Down Escape", "key 27 0 0"},  // closed unchanged
      {false, "Down", "key 40 1 1"},             // closed: Down chose at once
      {true, "Down Down Return", "key 13 3 2"},  // the highlighted fourth, one change
      {false, "Up", "key 38 2 3"},               // closed again
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.keys);
    if (step.open) clickList();
    X(std::string("xdotool key --delay 50 ") + step.keys);
    EXPECT_TRUE(appcalls::WaitFor([&] { return noted(step.seen); }, 10000)) << notes();
  }
  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app.Wait(20000), 0) << app.Output() << notes();
}

}  // namespace authored_pages_x11_peertest
}  // namespace
