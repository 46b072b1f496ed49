// Drops from another X program in the built container: a drag source of the
// test's own speaks the drag-and-drop protocol (XDND 5) to the page's
// window, which says it takes drops, answers each position and the drop,
// fetches the data through the drag's selection, and fires the page's
// "QOROnDragEnter" and "QOROnDrop" with the local files of a URI list or the
// text; data of a type the window does not take is refused. A drag the page
// starts goes on over another program's window, which takes the files as a
// URI list.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_run.h"
#include "app/probe_run.h"
#include "tests/testing/x11_program_fixture.h"

namespace drops_x11_peertest {

// First run: open this page again as a 400 x 300 window called "Drops" and
// wait until it closes. Second run: note the drag's entering and every drop
// with its kind and data; "done" closes the window.
const char kSteps[] = R"JS(
if (openInnerWindow("Drops", "drops")) {
  this.QOROnDragEnter = function (e, kind, keys, effect) { inner("enter " + kind + " " + effect); return 1; };
  this.QOROnDragOver = function (e, kind, keys, effect) { return 1; };
  this.QOROnDrop = function (e, kind, keys, effect) {
    var data = [];
    for (var i = 4; i < arguments.length; ++i) data.push(arguments[i]);
    inner("drop " + kind + " " + (typeof e) + " " + data.join("|"));
  };
  inner("shown");
  setInterval(function () { if (has("done")) window.close(); }, 50);
}
)JS";

// The other side's windows may go at any moment (a window the program
// shows anew, a program that ended): an error on one is no failure of the
// test's own client, which Xlib's default handler would end.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// A drag source on the test's display: one window of its own that owns the
// drag's selection and serves one type of data.
class DragSource {
 public:
  explicit DragSource(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    XSetErrorHandler(IgnoreXError);
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    for (const char* name : {"XdndAware", "XdndEnter", "XdndPosition", "XdndStatus", "XdndDrop", "XdndFinished",
                             "XdndLeave", "XdndSelection", "XdndActionCopy"})
      atoms_.push_back(XInternAtom(dpy_, name, False));
    XSync(dpy_, False);
  }
  ~DragSource() {
    if (dpy_ == nullptr) return;
    XDestroyWindow(dpy_, window_);
    XCloseDisplay(dpy_);
  }
  bool Ok() const { return dpy_ != nullptr; }
  Atom A(const char* name) { return XInternAtom(dpy_, name, False); }

  // The XDND version the window says it takes; 0 when it says none.
  long AwareVersion(Window target) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long version = 0;
    if (XGetWindowProperty(dpy_, target, atoms_[0], 0, 1, False, XA_ATOM, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && format == 32 && count == 1)
      version = *reinterpret_cast<long*>(data);
    if (data != nullptr) XFree(data);
    return version;
  }

  // Drags data of that type over the window to the root point, and drops it
  // when the window takes it. Answers what the window said: "refused" at
  // the position, or "finished <accepted> <action is copy>"; "no answer"
  // when it said nothing within 30 s.
  std::string DragAndDrop(Window target, int x, int y, const std::string& type, const std::string& data) {
    type_ = A(type.c_str());
    data_ = data;
    XSetSelectionOwner(dpy_, atoms_[7], window_, CurrentTime);
    Send(target, atoms_[1], 5L << 24, static_cast<long>(type_), 0, 0);
    Send(target, atoms_[2], 0, (static_cast<long>(x) << 16) | y, CurrentTime, static_cast<long>(atoms_[8]));
    XClientMessageEvent status{};
    if (!Await(atoms_[3], &status)) return "no answer";
    if ((status.data.l[1] & 1) == 0) {
      Send(target, atoms_[6], 0, 0, 0, 0);
      return "refused";
    }
    if (static_cast<Atom>(status.data.l[4]) != atoms_[8]) return "status action " + std::to_string(status.data.l[4]);
    Send(target, atoms_[4], 0, CurrentTime, 0, 0);
    XClientMessageEvent finished{};
    if (!Await(atoms_[5], &finished)) return "no answer";
    return "finished " + std::to_string(finished.data.l[1] & 1) + " " +
           std::to_string(static_cast<Atom>(finished.data.l[2]) == atoms_[8] ? 1 : 0);
  }

 private:
  void Send(Window target, Atom type, long l1, long l2, long l3, long l4) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = target;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(window_);
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = l3;
    ev.xclient.data.l[4] = l4;
    XSendEvent(dpy_, target, False, NoEventMask, &ev);
    XFlush(dpy_);
  }

  // Serves the selection until a message of that type comes (30 s at most).
  bool Await(Atom type, XClientMessageEvent* out) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (XPending(dpy_) == 0) {
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        poll(&p, 1, 100);
        continue;
      }
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == ClientMessage && e.xclient.message_type == type) {
        *out = e.xclient;
        return true;
      }
      if (e.type == SelectionRequest) Serve(e.xselectionrequest);
    }
    return false;
  }

  void Serve(const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    reply.xselection.property = None;
    if (r.target == type_ && r.property != None) {
      XChangeProperty(dpy_, r.requestor, r.property, type_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data_.data()), static_cast<int>(data_.size()));
      reply.xselection.property = r.property;
    }
    XSendEvent(dpy_, r.requestor, False, NoEventMask, &reply);
    XFlush(dpy_);
  }

  Display* dpy_;
  Window window_ = 0;
  std::vector<Atom> atoms_;
  Atom type_ = None;
  std::string data_;
};

// A window of another program that takes drops: it answers every position
// with "copy", fetches a dropped URI list and says it took it.
class DropWindow {
 public:
  DropWindow(const std::string& display, int x, int y, int width, int height)
      : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
    XSetErrorHandler(IgnoreXError);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect, &a);
    const long version = 5;
    XChangeProperty(dpy_, window_, A("XdndAware"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&version), 1);
    XMapRaised(dpy_, window_);
    XSync(dpy_, False);
    serving_ = std::thread([this] { Serve(); });
  }
  ~DropWindow() {
    stop_ = true;
    if (serving_.joinable()) serving_.join();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool Ok() const { return dpy_ != nullptr; }
  int Positions() const { return positions_.load(); }
  // The data dropped, once it came.
  std::string Dropped() {
    std::lock_guard<std::mutex> g(mu_);
    return dropped_;
  }

 private:
  Atom A(const char* name) { return XInternAtom(dpy_, name, False); }
  void Reply(Window source, const char* type, long l1, long l2, long l4) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = source;
    ev.xclient.message_type = A(type);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(window_);
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[4] = l4;
    XSendEvent(dpy_, source, False, NoEventMask, &ev);
    XFlush(dpy_);
  }
  void Serve() {
    Window source = 0;
    while (!stop_) {
      if (XPending(dpy_) == 0) {
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        poll(&p, 1, 50);
        continue;
      }
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == ClientMessage && e.xclient.message_type == A("XdndPosition")) {
        source = static_cast<Window>(e.xclient.data.l[0]);
        Reply(source, "XdndStatus", 3, 0, static_cast<long>(A("XdndActionCopy")));
        ++positions_;
      } else if (e.type == ClientMessage && e.xclient.message_type == A("XdndDrop")) {
        source = static_cast<Window>(e.xclient.data.l[0]);
        XConvertSelection(dpy_, A("XdndSelection"), A("text/uri-list"), A("DROPPED"), window_,
                          static_cast<Time>(e.xclient.data.l[2]));
        XFlush(dpy_);
      } else if (e.type == SelectionNotify && e.xselection.property != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(dpy_, window_, e.xselection.property, 0, 1 << 16, True, AnyPropertyType, &type, &format,
                           &count, &after, &data);
        {
          std::lock_guard<std::mutex> g(mu_);
          if (data != nullptr) dropped_.assign(reinterpret_cast<const char*>(data), count);
        }
        if (data != nullptr) XFree(data);
        Reply(source, "XdndFinished", 1, static_cast<long>(A("XdndActionCopy")), 0);
      }
    }
  }

  Display* dpy_;
  Window window_ = 0;
  std::thread serving_;
  std::atomic<bool> stop_{false};
  std::atomic<int> positions_{0};
  std::mutex mu_;
  std::string dropped_;
};

// First run: open this page again as a window called "Source" and wait until
// it closes. Second run: a green box on the left that starts a drag of two
// files beside the application when pressed, noting the drag's start and its
// drop events.
const char kSourceSteps[] = R"JS(
if (openInnerWindow("Source", "source")) {
  var box = document.createElement("div");
  box.style.cssText = "position:absolute; left:0px; top:0px; width:180px; height:300px; background:#00FF00;";
  document.body.appendChild(box);
  box.addBehavior("#default#QORButton");
  var files = [home + "one file.txt", home + "d\u00e9j\u00e0"];
  this.QOROnDragStart = function (e, n, t) { inner("start " + n + " " + t); return '1,1,"' + files[0] + '","' + files[1] + '"'; };
  this.QOROnDrop = function (e, n, t, here, effect) { inner("drop " + n + " " + t + " " + here + " " + effect); };
  box.onmousedown = function () { box.StartDragDrop(7, "arrastar"); };
  inner("shown");
  setInterval(function () { if (has("done")) window.close(); }, 50);
}
)JS";

class DropsX11 : public qorhs::testing::X11ProgramTest {};

TEST_F(DropsX11, FilesAndTextDraggedFromAnotherProgramReachThePage) {
  std::unique_ptr<appcalls::Process> app = appcalls::StartProbeOnDisplay(dir_, display_, kSteps);
  auto inner = [&] { return appcalls::ReadNotes(dir_ + "/app/inner.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("shown") != std::string::npos || !app->Running(); }, 30000))
      << app->Output();
  // The page's window as it stands now, and a point inside it.
  auto find = [&](int* x, int* y) {
    const std::string id = WaitForWindow("Drops");
    const std::string info = X("xwininfo -id " + id);
    *x = InfoField(info, "Absolute upper-left X:") + 100;
    *y = InfoField(info, "Absolute upper-left Y:") + 100;
    return static_cast<Window>(std::strtoul(id.c_str(), nullptr, 10));
  };
  int x = 0, y = 0;
  ASSERT_NE(find(&x, &y), 0u) << X("xwininfo -root -tree") << app->Output();

  DragSource source(display_);
  ASSERT_TRUE(source.Ok());
  EXPECT_EQ(source.AwareVersion(find(&x, &y)), 5);
  // Files of another host and comments are no local files.
  const std::string files = dir_ + "/one file.txt|" + dir_ + "/d\xc3\xa9j\xc3\xa0";
  struct Case {
    std::string type, data, answer, note;
  };
  const std::vector<Case> cases = {
      {"text/uri-list",
       "# two files\r\nfile://" + dir_ + "/one%20file.txt\r\nfile://otherhost/etc/passwd\r\nfile://localhost" + dir_ +
           "/d%C3%A9j%C3%A0\r\n",
       "finished 1 1", "drop 1 object " + files},
      {"text/plain;charset=utf-8", "some words \xc3\xa9", "finished 1 1", "drop 4 object some words \xc3\xa9"},
      {"image/png", "\x89PNG", "refused", ""},
  };
  size_t drops = 0;
  for (const Case& c : cases) {
    const Window window = find(&x, &y);
    EXPECT_EQ(source.DragAndDrop(window, x, y, c.type, c.data), c.answer) << c.type << "\n" << inner() << app->Output();
    if (c.note.empty()) continue;
    ++drops;
    ASSERT_TRUE(appcalls::WaitFor(
        [&] {
          const std::string n = inner();
          size_t count = 0;
          for (size_t at = n.find("drop "); at != std::string::npos; at = n.find("drop ", at + 1)) ++count;
          return count >= drops;
        },
        30000))
        << inner();
    EXPECT_NE(inner().find(c.note + "\n"), std::string::npos) << c.type << "\n" << inner();
  }
  EXPECT_NE(inner().find("enter 1 1\n"), std::string::npos) << inner();
  EXPECT_NE(inner().find("enter 4 1\n"), std::string::npos) << inner();
  // The refused type never reached the page.
  EXPECT_EQ(inner().find("drop 0"), std::string::npos) << inner();
  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app->Wait(30000), 0) << app->Output();
}

// A drag the page starts, carried over another program's window and let go
// there: that window is told of it, fetches the files as a URI list and
// takes them; the page hears its drop ended outside the program.
TEST_F(DropsX11, FilesDraggedFromThePageDropOnAnotherProgram) {
  std::unique_ptr<appcalls::Process> app = appcalls::StartProbeOnDisplay(dir_, display_, kSourceSteps);
  auto inner = [&] { return appcalls::ReadNotes(dir_ + "/app/inner.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("shown") != std::string::npos || !app->Running(); }, 30000))
      << app->Output();
  const std::string id = WaitForWindow("Source");
  ASSERT_FALSE(id.empty()) << X("xwininfo -root -tree") << app->Output();
  const std::string info = X("xwininfo -id " + id);
  const int left = InfoField(info, "Absolute upper-left X:"), top = InfoField(info, "Absolute upper-left Y:");
  const int width = InfoField(info, "Width:"), height = InfoField(info, "Height:");
  // The other program's window, right of ours.
  const int tx = left + width + 100, ty = top;
  DropWindow target(display_, tx, ty, 300, 300);
  ASSERT_TRUE(target.Ok());
  X("xdotool mousemove " + std::to_string(left + width / 8) + " " + std::to_string(top + height / 2) + " mousedown 1");
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("start 7 arrastar") != std::string::npos; }, 30000))
      << inner() << app->Output();
  // Over the other window, and once more after its first answer: a second
  // position comes only after the first was answered.
  X("xdotool mousemove " + std::to_string(tx + 150) + " " + std::to_string(ty + 150));
  EXPECT_TRUE(appcalls::WaitFor([&] { return target.Positions() >= 1; }, 30000)) << inner();
  X("xdotool mousemove " + std::to_string(tx + 151) + " " + std::to_string(ty + 151));
  EXPECT_TRUE(appcalls::WaitFor([&] { return target.Positions() >= 2; }, 30000)) << inner();
  X("xdotool mouseup 1");
  EXPECT_TRUE(appcalls::WaitFor([&] { return !target.Dropped().empty(); }, 30000)) << inner();
  // The page's paths (in either form) as local file URIs of UTF-8 names.
  EXPECT_EQ(target.Dropped(),
            "file://" + dir_ + "/app/one%20file.txt\r\nfile://" + dir_ + "/app/d%C3%A9j%C3%A0\r\n");
  // The drop's closing event: the number and text of the start, not over
  // this program, copied.
  EXPECT_TRUE(appcalls::WaitFor([&] { return inner().find("drop 7 arrastar false 1\n") != std::string::npos; }, 30000))
      << inner();
  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app->Wait(30000), 0) << app->Output();
}

}  // namespace drops_x11_peertest
