// Typing into a page on a real X server (an Xvfb of the test's own): a
// browser control in a visible window, an xdotool click on its text field
// and xdotool typing, arriving in the field's value.
#include <gtest/gtest.h>
#include <plat/browser.h>
#include <plat/com.h>
#include <plat/display.h>
#include <plat/testing/display.h>
#include <plat/testing/user.h>
#include <plat/user.h>
#include <plat/webbrowser.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "tests/browser/harness.h"
#include "tests/testing/child_process.h"
#include "tests/testing/needs.h"
#include "tests/testing/pump_until.h"
#include "tests/testing/xvfb.h"

namespace typing_peertest {

using browser_test::ObjectProperty;
using qorhs::testing::PumpUntil;
using qorhs::testing::RunCommand;

// A property of a dispatch object as text ("" when it has none).
std::string TextProperty(IDispatch* d, const char16_t* name) {
  // GetIDsOfNames turns the name into an id, and Invoke then reads the property under that id.
  DISPID id = 0;
  LPOLESTR n = const_cast<LPOLESTR>(name);
  // A null object or an unknown name ends here with "", before anything is invoked, so a caller
  // can pass on a failed lookup.
  if (!d || FAILED(d->GetIDsOfNames(IID_NULL, &n, 1, 0, &id))) return "";
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT r;
  VariantInit(&r);
  std::string out;
  // A value of another type, such as a number or an object, also gives "".
  if (SUCCEEDED(d->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr)) &&
      r.vt == VT_BSTR) {
    // The length comes from the BSTR and not from a terminating zero. Units from 0x80 up become
    // '?', so the result stays plain ASCII for the comparisons.
    for (UINT i = 0; i < SysStringLen(r.bstrVal); ++i)
      out += r.bstrVal[i] < 0x80 ? static_cast<char>(r.bstrVal[i]) : '?';
  }
  // Runs whatever the type was: it frees a BSTR and releases an object that the test above turned
  // down.
  VariantClear(&r);
  return out;
}

// Holds the X server, the display backend and the COM objects of one test. Each stage of SetUp
// needs the one before it, and TearDown takes them apart the other way round.
class XTyping : public ::testing::Test {
 public:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("Xvfb", "xdotool");
    server_ = std::make_unique<qorhs::testing::Xvfb>("1280x800x24");
    // The same name goes to MakeX11 and into Run's environment, so the window and xdotool meet on
    // one server.
    name_ = server_->display();
    ASSERT_FALSE(name_.empty()) << "Xvfb did not start";
    std::string error;
    x11_ = plat::display::MakeX11(name_.c_str(), &error);
    ASSERT_NE(x11_, nullptr) << error;
    scope_ = std::make_unique<plat::testing::DisplayScope>(*x11_);
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    plat::browser::RegisterBrowserClasses();
    // The process id keeps test processes that run at the same time from sharing a page.
    page_ = "/tmp/qorhs-typing-" + std::to_string(getpid()) + ".htm";
  }
  // Also runs after a failed ASSERT, so the control, the browser and the window are each tested
  // for null first.
  void TearDown() override {
    if (ole_) {
      // The control is closed and released before its parent window is destroyed and before
      // CoUninitialize.
      ole_->Close(OLECLOSE_NOSAVE);
      ole_->Release();
    }
    if (browser_) browser_->Release();
    if (top_) DestroyWindow(top_);
    plat::testing::PumpUntilIdle();
    CoUninitialize();
    std::remove(page_.c_str());
    // The scope was made from *x11_, and x11_ is a connection to server_, hence this order.
    scope_.reset();
    x11_.reset();
    server_.reset();
  }
  // The assignment in front sets DISPLAY for this one command, and 2>&1 puts its error text into
  // the returned string.
  std::string Run(const std::string& command) { return RunCommand("DISPLAY=" + name_ + " " + command + " 2>&1"); }
  // The value of the page's focused element ("" without one).
  std::string FocusedValue() {
    // The answer is the id and the value joined by '=', for example "field=Ola 7", so one
    // comparison checks both where the focus is and what was typed. "" means no document or no
    // active element.
    IDispatch* document = nullptr;
    if (browser_->get_Document(&document) != S_OK || !document) return "";
    IDispatch* active = ObjectProperty(document, u"activeElement");
    document->Release();
    if (!active) return "";
    std::string value = TextProperty(active, u"id") + "=" + TextProperty(active, u"value");
    active->Release();
    return value;
  }

  std::unique_ptr<qorhs::testing::Xvfb> server_;
  std::string name_;
  std::unique_ptr<plat::display::Backend> x11_;
  std::unique_ptr<plat::testing::DisplayScope> scope_;
  std::string page_;
  // These three are raw handles and counted pointers, let go in TearDown and not by their
  // destructors.
  HWND top_ = nullptr;
  IOleObject* ole_ = nullptr;
  IWebBrowser2* browser_ = nullptr;
};

TEST_F(XTyping, TypedTextArrivesInAPagesTextField) {
  {
    // The block around the stream closes the file, so the whole page is on disk before the browser
    // opens it.
    std::ofstream out(page_);
    out << "<html><body style='margin:0'><input id=other style='display:block;width:300px;height:40px'>"
           "<input id=field style='display:block;width:300px;height:40px'></body></html>";
  }
  // A static runs this once per process; registering the same class name a second time would fail.
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "XTypingTop";
    return RegisterClassExA(&wc) != 0;
  }();
  ASSERT_TRUE(registered);
  top_ = CreateWindowExA(0, "XTypingTop", "digitar", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400, 300, nullptr,
                         nullptr, nullptr, nullptr);
  ASSERT_NE(top_, nullptr);
  ASSERT_EQ(CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                             reinterpret_cast<void**>(&ole_)),
            S_OK);
  ASSERT_EQ(ole_->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&browser_)), S_OK);
  RECT client{};
  GetClientRect(top_, &client);
  ASSERT_EQ(ole_->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, top_, &client), S_OK);
  IOleInPlaceObject* inplace = nullptr;
  ASSERT_EQ(ole_->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&inplace)), S_OK);
  inplace->SetObjectRects(&client, &client);
  inplace->Release();
  const std::string url = "file://" + page_;
  VARIANT u, empty;
  VariantInit(&u);
  VariantInit(&empty);
  u.vt = VT_BSTR;
  // Widening byte by byte is right only for ASCII, which this path is. The BSTR belongs to u until
  // VariantClear frees it.
  u.bstrVal = SysAllocStringLen(std::u16string(url.begin(), url.end()).c_str(), static_cast<UINT>(url.size()));
  ASSERT_EQ(browser_->Navigate2(&u, &empty, &empty, &empty, &empty), S_OK);
  VariantClear(&u);
  ASSERT_TRUE(PumpUntil([&] {
    // Starts as a state other than complete, so a failed call can't end the wait.
    READYSTATE state = READYSTATE_UNINITIALIZED;
    return browser_->get_ReadyState(&state) == S_OK && state == READYSTATE_COMPLETE;
  }));
  plat::testing::X11Sync(*x11_);

  // A click on the second field gives it the focus, and the page's window
  // the keyboard.
  POINT at{20, 60};
  // xdotool moves in screen coordinates, while (20, 60) is in the client area: below the first 40
  // pixel field and inside the second.
  ClientToScreen(top_, &at);
  Run("xdotool mousemove " + std::to_string(at.x) + " " + std::to_string(at.y) + " click 1");
  // The value is still empty, so "field=" shows focus alone. Waiting for it keeps the keys from
  // being sent before the field can take them.
  EXPECT_TRUE(PumpUntil([&] { return FocusedValue() == "field="; })) << FocusedValue();

  Run("xdotool type 'Ola 7x'");
  Run("xdotool key BackSpace");
  // Six characters are typed and BackSpace takes the x away, leaving "Ola 7".
  EXPECT_TRUE(PumpUntil([&] { return FocusedValue() == "field=Ola 7"; })) << FocusedValue();
  // Tab moves on (wrapping to the first field), and typing follows it.
  Run("xdotool key Tab type ok");
  // Nothing was typed into the first field before, so it holds just the new text.
  EXPECT_TRUE(PumpUntil([&] { return FocusedValue() == "other=ok"; })) << FocusedValue();
}

}  // namespace typing_peertest
