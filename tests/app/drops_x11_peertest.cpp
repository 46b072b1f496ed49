// Drops from another X program in the built container: a drag source of the
// test's own speaks the drag-and-drop protocol (XDND 5) to the page's
// window, which says it takes drops, answers each position and the drop,
// fetches the data through the drag's selection, and fires the page's
// "QOROnDragEnter" and "QOROnDrop" with the local files of a URI list or the
// text; data of a type the window does not take is refused.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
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

// A drag source on the test's display: one window of its own that owns the
// drag's selection and serves one type of data.
class DragSource {
 public:
  explicit DragSource(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (dpy_ == nullptr) return;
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

class DropsX11 : public qorhs::testing::X11ProgramTest {};

TEST_F(DropsX11, FilesAndTextDraggedFromAnotherProgramReachThePage) {
  std::unique_ptr<appcalls::Process> app = appcalls::StartProbeOnDisplay(dir_, display_, kSteps);
  auto inner = [&] { return appcalls::ReadNotes(dir_ + "/app/inner.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("shown") != std::string::npos || !app->Running(); }, 30000))
      << app->Output();
  const std::string id = WaitForWindow("Drops");
  ASSERT_FALSE(id.empty()) << X("xwininfo -root -tree") << app->Output();
  const auto window = static_cast<Window>(std::strtoul(id.c_str(), nullptr, 10));
  const std::string info = X("xwininfo -id " + id);
  const int x = InfoField(info, "Absolute upper-left X:") + 100, y = InfoField(info, "Absolute upper-left Y:") + 100;

  DragSource source(display_);
  ASSERT_TRUE(source.Ok());
  EXPECT_EQ(source.AwareVersion(window), 5);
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

}  // namespace drops_x11_peertest
