// Page script in the document engine makes an account with new QORSIP(),
// configures it, registers with a SIPp registrar that challenges with 401,
// sees its events in its own handlers and unregisters with StopListener.
// The container's script target stands for the call-delivery layer: it runs
// each event's page function on the document's thread.
#include <gtest/gtest.h>
#include <plat/guids.h>
#include <plat/ole.h>
#include <plat/user.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "core/comptr.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/wbflags.h"
#include "htmlhost/container_fixture.h"
#include "htmlhost/container_browser.h"
#include "htmlhost/browser_container.h"
#include "register_fixture.h"
#include "sip/sip_qorsip.h"
#include "startup/globals.h"
#include "startup/macros.h"
#include "testing/test_dir.h"

using namespace sipregister;

namespace {

// Runs every event on the thread of a window made by the document's thread:
// a cross-thread SendMessage is served while that thread pumps.
class PageEvents final : public QORScriptTarget {
 public:
  // 0x8000 is WM_APP, so this number lies in the range an application may use for its own
  // messages. Proc acts on it alone and hands every other message to DefWindowProcA.
  static constexpr UINT kRun = 0x8000u + 0x300u;
  explicit PageEvents(HWND container) : container_(container) {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = "QorsipPageEvents";
    RegisterClassExA(&wc);
    window_ = CreateWindowExA(0, "QorsipPageEvents", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, this);
    // The property is set after CreateWindowExA returns, so messages sent during creation would
    // not find it. Proc reads it for kRun alone, and kRun is sent only by InvokeEvent on a
    // finished object.
    SetPropA(window_, "self", this);
  }
  ~PageEvents() override { DestroyWindow(window_); }
  LONG InvokeEvent(const char* name, VARIANT* args, UINT count, DWORD flags) override {
    // The record lives on this stack frame and Proc writes into it through the pointer, which
    // works because SendMessageA returns only after Proc has handled the message. A posted message
    // would outlive the record. The preset 8195 is what the caller gets when the document has no
    // script dispatch, the function is missing, the call fails, or it returns something other than
    // a VT_I4.
    Call call{name, args, count, flags, 8195};
    SendMessageA(window_, kRun, 0, reinterpret_cast<LPARAM>(&call));
    return call.result;
  }

 private:
  struct Call {
    const char* name;
    VARIANT* args;
    UINT count;
    DWORD flags;
    LONG result;
  };
  static LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m != kRun) return DefWindowProcA(h, m, w, l);
    auto* self = static_cast<PageEvents*>(GetPropA(h, "self"));
    auto* call = reinterpret_cast<Call*>(l);
    IDispatchEx* window = GetDocumentScriptDispatch(IBCGetWebBrowser(GetWindowContainer(self->container_)));
    if (window == nullptr) return 0;
    std::u16string name = Wide(call->name);
    BSTR b = SysAllocString(name.c_str());
    DISPID id = 0;
    // The lookup matches case and does not pass fdexNameEnsure, so an event without a page
    // function creates no name in the page and keeps the preset result.
    if (window->GetDispID(b, fdexNameCaseSensitive, &id) == S_OK) {
      // DISPPARAMS takes arguments last first, so (sip, code) has to be passed as (code, sip).
      // These are plain struct copies: the strings and objects in them still belong to the caller
      // and are not cleared here.
      std::vector<VARIANT> reversed(call->args, call->args + call->count);
      std::reverse(reversed.begin(), reversed.end());
      DISPPARAMS p{reversed.empty() ? nullptr : reversed.data(), nullptr, call->count, 0};
      VARIANT r;
      VariantInit(&r);
      // The handlers' "return 0" arrives as VT_I4 and replaces 8195 with 0. VariantClear below
      // then frees whatever other type a handler may have returned.
      if (window->InvokeEx(id, 0, DISPATCH_METHOD, &p, &r, nullptr, nullptr) == S_OK && r.vt == VT_I4)
        call->result = r.lVal;
      VariantClear(&r);
    }
    SysFreeString(b);
    window->Release();
    return 0;
  }
  HWND container_;
  HWND window_ = nullptr;
};

class QorsipPageTest : public PageHostTest {
 protected:
  static void SetUpTestSuite() { RegisterEnvironment::Start(); }
  static void TearDownTestSuite() { RegisterEnvironment::Stop(); }
  void SetUp() override {
    QORHS_NEED_PROGRAMS("sipp", "ss");
    ASSERT_NO_FATAL_FAILURE(StartHost("qsippage"));
    SetMacroVariable("!%applicationname%", "Hello");
    // The script class has to be installed before a page is created, because the page script runs
    // new QORSIP() while it loads.
    SIPInstallScriptClass();
  }
  void TearDown() override {
    StopBrowser();
    StopHost();
  }
  // Pumps the document's thread until pred holds (bounded, real time).
  template <class Pred>
  static bool PumpUntil(Pred pred, int ms) {
    // Each round pumps before it tests pred. Events sent from other threads are blocked in
    // SendMessageA until this thread takes messages, so a plain wait would hold them up and pred
    // would never see them.
    return WaitFor(
        [&] {
          Pump();
          return pred();
        },
        ms);
  }
};

TEST_F(QorsipPageTest, PageScriptRegistersAndUnregistersAnAccount) {
  const int port = FreePort(SOCK_DGRAM);
  const std::string log = qorhs::testing::TestDir() + "/sipp_qorsip_page.log";
  Background sipp(Sipp("register.xml", 1, port, log));
  // The registrar must own its port before the page is created, since the page script itself calls
  // StartListener.
  ASSERT_TRUE(WaitFor([&] { return PortInUse(1, port); }, 10000));
  // Capture begins before the script sets the password, so the check near the end covers the whole
  // life of the account.
  sipagent::LogCapture capture;

  // Each entry reads name:code:sameId:sameWeakId. A successful registration is
  // "Register:1:true:true", where both flags say that the object passed to the handler has the
  // same identity as acc. The handlers compare Id and WeakId rather than the objects themselves.
  // User is given with quotes on purpose of the check on setup, which expects them gone.
  const std::string page =
      "<html><QOR:Initialize /><script>\n"
      "var events = [];\n"
      "function note(name, sip, code) {\n"
      "  events.push(name + ':' + code + ':' + (sip.Id === acc.Id) + ':' + (sip.WeakId === acc.WeakId));\n"
      "  return 0;\n"
      "}\n"
      "function QOROnSIPLocalConnect(sip, code) { return note('LocalConnect', sip, code); }\n"
      "function QOROnSIPRemoteConnect(sip, code) { return note('RemoteConnect', sip, code); }\n"
      "function QOROnSIPRegister(sip, code) { return note('Register', sip, code); }\n"
      "function QOROnSIPReRegister(sip, code) { return note('ReRegister', sip, code); }\n"
      "function QOROnSIPUnRegister(sip, code) { return note('UnRegister', sip, code); }\n"
      "function QOROnSIPError(sip, code, error) { events.push('Error:' + error); return 0; }\n"
      "var acc = new QORSIP();\n"
      "acc.User = '\"alice\"';\n"
      "acc.Domain = '127.0.0.1';\n"
      "acc.DisplayName = 'Alice';\n"
      "acc.AuthenticationPassword = 'secret';\n"
      "acc.ProxyRemotePort = " +
      std::to_string(port) +
      ";\n"
      "acc.Outbound = 1;\n"
      "acc.Transport = 1;\n"
      "var setup = [acc.User, acc.AuthenticationUser, acc.AuthenticationPassword === '', acc.Alive,\n"
      "             acc.Status].join(',');\n"
      "var localPort = acc.ProxyLocalPort(5070, 5080);\n"
      "var started = acc.StartListener(0);\n"
      "</script></html>";
  const std::string path = WritePage(page);
  ASSERT_TRUE(QORIBCCreate("", "sip", path.c_str(), -16384, -16384, 0, 0, nullptr, WB_ALLOWSQOR));
  HWND w = QORIBCLastWindow();
  ASSERT_NE(w, nullptr);
  auto events = std::make_shared<PageEvents>(w);
  QORContainerSetScriptTarget(GetWindowContainer(w), events);
  Pump();

  // setup was taken before the listener started. AuthenticationUser was never assigned and follows
  // User, and the password reads back as an empty string although it was set.
  EXPECT_EQ(Eval(w, u"setup"), "alice,alice,true,true,idle");
  const std::string localPort = Eval(w, u"String(localPort)");
  // The lower bound also rejects 0, which ProxyLocalPort returns when no port in the range is
  // free.
  EXPECT_GE(std::atoi(localPort.c_str()), 5070) << localPort;
  EXPECT_LE(std::atoi(localPort.c_str()), 5080) << localPort;
  EXPECT_EQ(Eval(w, u"String(started)"), "0");

  auto has = [&](const std::string& entry) {
    return Eval(w, u"events.join(' ')").find(entry) != std::string::npos;
  };
  ASSERT_TRUE(PumpUntil([&] { return has("Register:1:true:true"); }, 10000))
      << Eval(w, u"events.join(' ')") << "\n" << Lines(capture);
  // The listener port is compared inside the page with ===, so ConnectionInfo has to give it as a
  // number equal to the one ProxyLocalPort returned.
  EXPECT_EQ(Eval(w, u"[acc.ConnectionInfo.ListenerPort === localPort, acc.ConnectionInfo.ProxyPort, "
                    u"(acc.ConnectionStatus & 2) !== 0].join(',')"),
            "true," + std::to_string(port) + ",true");
  // Nothing in the page or the test asks for this event: the running account renews its
  // registration by itself, and the wait has to be long enough for that.
  ASSERT_TRUE(PumpUntil([&] { return has("ReRegister:1:true:true"); }, 8000)) << Eval(w, u"events.join(' ')");
  // A result of 0 means only that the stop was accepted. The outcome comes later as the UnRegister
  // event.
  EXPECT_EQ(Eval(w, u"String(acc.StopListener(0))"), "0");
  ASSERT_TRUE(PumpUntil([&] { return has("UnRegister:1:true:true"); }, 8000)) << Eval(w, u"events.join(' ')");
  EXPECT_TRUE(has("LocalConnect:0:true:true")) << Eval(w, u"events.join(' ')");
  EXPECT_FALSE(has("Error:")) << Eval(w, u"events.join(' ')");
  // The SIPp scenario includes the unregistration, so its exit status is collected after that
  // event has been seen.
  EXPECT_EQ(0, sipp.Wait());
  EXPECT_EQ(0, capture.Count("secret")) << "the password reached the log";

  // This handle lets the test watch the threads of the transaction behind acc. The VARIANT is
  // cleared at once and the handle is what remains.
  SIPHandle root;
  {
    VARIANT v;
    ASSERT_EQ(ReadGlobal(w, u"acc", &v), S_OK);
    root = SIPTransactionFromScriptArg(&v);
    VariantClear(&v);
  }
  ASSERT_TRUE(root);
  // The threads are given time to end before the transaction and the window go away. The listener
  // must have ended for the test to go on, while the keep-alive wait is bounded and its result is
  // not checked.
  ASSERT_TRUE(PumpUntil([&] { return root->transport.listenerThread == nullptr; }, 20000));
  PumpUntil([&] { return root->transport.keepAliveThread == nullptr; }, 5000);
  Eval(w, u"String(acc.DestroyTransaction())");
  // The target is detached while the window still exists, because the container is looked up from
  // that window.
  QORContainerSetScriptTarget(GetWindowContainer(w), nullptr);
  DestroyWindow(w);
  Pump();
  sipagent::PopAll();
}

}  // namespace
