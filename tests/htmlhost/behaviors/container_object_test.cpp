// The QORContainer object of a child container held by an element
// behaviour, and the behaviour's interface-ready step.
#include "htmlhost/behaviors/container_object.h"

#include "htmlhost/browser/navigation.h"
#include "htmlhost/members/qoribc_object.h"
#include "htmlhost/members/qorhs_window_group.h"
#include "htmlhost/renderer.h"
#include "ui/container_record.h"
#include "ui/registered_messages.h"

#include <gtest/gtest.h>

#include <plat/user.h>
#include <plat/webbrowser.h>

#include <string>
#include <vector>

#include "tests/htmlhost/container_fixture.h"
#include "tests/htmlhost/ibc_calls.h"
#include "tests/htmlhost/script_fakes.h"

namespace {

using script_fakes::FakeBehavior;
using script_fakes::FakeBehaviorSite;
using script_fakes::FakeScriptElement;
using script_fakes::ScriptCall;
using ibc_calls::IbcArgs;
using ibc_calls::IbcHr;
using ibc_calls::IbcInvoke;
using ibc_calls::IbcOutcome;
using ibc_calls::IbcText;

// The z-order requests the behaviour window received (WM_WINDOWPOSCHANGED
// without SWP_NOZORDER): what it was inserted after.
std::vector<HWND> g_ibcInsertedAfter;
LRESULT IbcHostProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_WINDOWPOSCHANGED) {
    const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
    if ((pos->flags & SWP_NOZORDER) == 0) g_ibcInsertedAfter.push_back(pos->hwndInsertAfter);
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

class QORContainerObjectTest : public BrowserContainerTest {
 protected:
  void SetUp() override {
    BrowserContainerTest::SetUp();
    w_ = Open("<html><body>parent</body></html>");
    ASSERT_NE(w_, nullptr);
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = IbcHostProc;
    wc.lpszClassName = "QORContainerTestHost";
    RegisterClassExA(&wc);
    host_ = CreateWindowExA(0, "QORContainerTestHost", "", WS_CHILD | WS_VISIBLE, 0, 0, 100, 100, w_, nullptr,
                            nullptr, nullptr);
    ASSERT_NE(host_, nullptr);
    element_ = new FakeScriptElement;
    site_ = new FakeBehaviorSite(element_);
    fake_ = new FakeBehavior(host_);
    b_.behavior = static_cast<IElementBehavior*>(fake_);
    b_.site = site_;
    b_.siteOM = site_;
    b_.window = host_;
  }
  void TearDown() override {
    QORDetachContainerBehavior(host_);
    b_.child.Release();
    if (fake_ != nullptr) fake_->Release();
    if (site_ != nullptr) static_cast<IElementBehaviorSite*>(site_)->Release();
    if (element_ != nullptr) element_->Release();
    DestroyWindow(w_);
    BrowserContainerTest::TearDown();
  }
  // The child container in the host window, on that page ("" for none).
  void AttachChild(const std::string& page) {
    SharedHandle<QORBASECONTAINER> parent = GetWindowContainer(w_);
    b_.child = AttachContainerWindow(host_, parent, parent, 0, "kid", page.c_str(), nullptr, "", "", kQor, 0);
    ASSERT_TRUE(b_.child.HasObject());
    ASSERT_TRUE(QORAttachContainerBehavior(&b_));
  }
  std::string Do(CQORDispatchEx* o, DISPID id, WORD flags, IbcArgs&& args = IbcArgs()) {
    return IbcOutcome(o, id, flags, args, nullptr);
  }
  // Whether the child's browser is loading a page.
  std::string ChildBusy() {
    IWebBrowser2* b = IBCGetWebBrowser2(b_.child);
    if (b == nullptr) return "<none>";
    VARIANT_BOOL busy = VARIANT_FALSE;
    b->get_Busy(&busy);
    b->Release();
    return busy != VARIANT_FALSE ? "busy" : "idle";
  }

  HWND w_ = nullptr;
  HWND host_ = nullptr;
  FakeScriptElement* element_ = nullptr;
  FakeBehaviorSite* site_ = nullptr;
  FakeBehavior* fake_ = nullptr;
  QORContainerBehavior b_;
};

TEST_F(QORContainerObjectTest, InterfaceReadyFiresBeforeTheChildPageStarts) {
  const std::string child = WritePage("<html><body>child</body></html>", "child.html");
  AttachChild(child);
  b_.topMost = true;
  std::vector<std::string> seen;
  element_->Define(u"QOROnInterfaceReady", [&](ScriptCall&) {
    seen.push_back("ready while " + ChildBusy() + ", object " + (b_.object != nullptr ? "made" : "missing") +
                   " topmost " + (GetPropA(host_, "TOPMOST") != nullptr ? "set" : "unset"));
    return S_OK;
  });
  EXPECT_EQ(ContainerInterfaceReady(&b_), 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "ready while idle, object made topmost set");
  // The child navigated at once, after the event.
  EXPECT_EQ(ChildBusy(), "busy");
  ASSERT_NE(b_.object, nullptr);
  EXPECT_TRUE(IsDispatchObjectNamed(b_.object, u"QORContainer"));
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return Eval(host_, u"document.body.innerText") == "child"; },
                                        [] { Pump(); }));
}

TEST_F(QORContainerObjectTest, TheAttachmentNoticeWaitsForTheBehavioursDocument) {
  AttachChild("");
  int fired = 0;
  element_->Define(u"QOROnInterfaceReady", [&](ScriptCall&) {
    ++fired;
    return S_OK;
  });
  const auto host = reinterpret_cast<WPARAM>(host_);
  // Not ready yet: the notice waits and nothing fires; nothing is posted
  // again, so the thread does not spin while the document loads.
  EXPECT_EQ(QORContainerAttachedMessage(w_, host, 0), 0);
  MSG m;
  EXPECT_FALSE(PeekMessageA(&m, w_, QORMessageId(QORMsg::AttachedContainer),
                            QORMessageId(QORMsg::AttachedContainer), PM_REMOVE));
  EXPECT_EQ(fired, 0);
  // The document's ready notice posts it again, to the window it came to.
  QORContainerDocumentReady(&b_);
  ASSERT_TRUE(PeekMessageA(&m, w_, QORMessageId(QORMsg::AttachedContainer), QORMessageId(QORMsg::AttachedContainer),
                           PM_REMOVE));
  EXPECT_EQ(m.wParam, host);
  EXPECT_EQ(m.lParam, 0);
  // Through the router: the interface-ready step runs once.
  b_.documentReady = false;
  ASSERT_TRUE(QORPostContainerAttached(w_, host_));
  Pump();
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(b_.object, nullptr);
  QORContainerDocumentReady(&b_);
  Pump();
  EXPECT_EQ(fired, 1);
  EXPECT_NE(b_.object, nullptr);
  QORContainerDocumentReady(&b_);
  Pump();
  EXPECT_EQ(fired, 1);
  // A window whose behaviour went answers without a step.
  QORDetachContainerBehavior(host_);
  EXPECT_EQ(QORContainerAttachedMessage(w_, host, 0), 1);
  EXPECT_FALSE(PeekMessageA(&m, w_, QORMessageId(QORMsg::AttachedContainer),
                            QORMessageId(QORMsg::AttachedContainer), PM_REMOVE));
  EXPECT_EQ(fired, 1);
}

TEST_F(QORContainerObjectTest, LoaderMembers) {
  AttachChild("");
  ASSERT_EQ(ContainerInterfaceReady(&b_), 1);
  CQORDispatchEx* o = b_.object;
  ASSERT_NE(o, nullptr);
  const std::u16string before = b_.child->page;
  EXPECT_EQ(Do(o, DISPID_QORCONTAINER_LOADER, DISPATCH_PROPERTYPUT, IbcArgs{IbcText("")}), IbcHr(E_INVALIDARG));
  EXPECT_EQ(Do(o, DISPID_QORCONTAINER_LOADERASCODE, DISPATCH_PROPERTYPUT, IbcArgs{IbcText("")}), IbcHr(E_INVALIDARG));
  EXPECT_EQ(b_.child->page, before);
  // Code becomes a built page: the get answers its address, not the code.
  const std::string code = "<html><body>coded</body></html>";
  EXPECT_EQ(Do(o, DISPID_QORCONTAINER_LOADERASCODE, DISPATCH_PROPERTYPUT, IbcArgs{IbcText(code)}), "EMPTY");
  const std::string built = Do(o, DISPID_QORCONTAINER_LOADER, DISPATCH_PROPERTYGET);
  EXPECT_EQ(built, "BSTR:" + script_fakes::Narrow(b_.child->page));
  EXPECT_NE(built, "BSTR:" + code);
  EXPECT_NE(built, "BSTR:");
  EXPECT_EQ(b_.child->flags & WB_USEADDRESSASCODE, 0u);  // the container's own flags stay
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return Eval(host_, u"document.body.innerText") == "coded"; },
                                        [] { Pump(); }));
  // The loaded page refuses another navigation until the state is reset;
  // then a location loads as given.
  const std::string page = WritePage("<html><body>located</body></html>", "located.html");
  EXPECT_EQ(Do(o, DISPID_QORCONTAINER_LOADER, DISPATCH_PROPERTYPUT, IbcArgs{IbcText(page)}), IbcHr(E_ACCESSDENIED));
  EXPECT_EQ(Do(o, DISPID_QORCONTAINER_RESETNAVIGATIONSTATE, DISPATCH_METHOD), "EMPTY");
  EXPECT_EQ(Do(o, DISPID_QORCONTAINER_LOADER, DISPATCH_PROPERTYPUT, IbcArgs{IbcText(page)}), "EMPTY");
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return Eval(host_, u"document.body.innerText") == "located"; },
                                        [] { Pump(); }));
  b_.child->loaderCss = "body{}";
  EXPECT_EQ(Do(o, DISPID_QORCONTAINER_LOADERCSS, DISPATCH_PROPERTYGET), "BSTR:body{}");
}

TEST_F(QORContainerObjectTest, IdentityZOrderEventsAndQuit) {
  AttachChild("");
  ASSERT_EQ(ContainerInterfaceReady(&b_), 1);
  CQORDispatchEx* o = b_.object;
  ASSERT_NE(o, nullptr);
  // QORId: the child's QORIBC object; a put is refused.
  VARIANT id;
  IbcArgs none;
  ASSERT_EQ(IbcInvoke(o, DISPID_QORCONTAINER_QORID, DISPATCH_PROPERTYGET, none, &id, nullptr), S_OK);
  ASSERT_EQ(id.vt, VT_DISPATCH);
  CQORDispatchEx* ibc = QueryQORDispatchEx(id.pdispVal);
  ASSERT_NE(ibc, nullptr);
  EXPECT_TRUE(IsDispatchObjectNamed(ibc, u"QORIBC"));
  IbcArgs noArgs;
  EXPECT_EQ(IbcOutcome(ibc, DISPID_QORIBC_ID, DISPATCH_METHOD, noArgs, static_cast<IServiceProvider*>(b_.child->renderer)),
            "UI4:" + std::to_string(b_.child->id));
  ibc->Release();
  VariantClear(&id);
  EXPECT_EQ(Do(o, DISPID_QORCONTAINER_QORID, DISPATCH_PROPERTYPUT, IbcArgs{script_fakes::Long(1)}), IbcHr(E_INVALIDARG));
  // TopMost: false on a window that never was top-most sends it to the
  // bottom; true marks it and brings it to the top.
  g_ibcInsertedAfter.clear();
  EXPECT_EQ(Do(o, DISPID_QORCONTAINER_TOPMOST, DISPATCH_PROPERTYGET), "BOOL:false");
  EXPECT_EQ(Do(o, DISPID_QORCONTAINER_TOPMOST, DISPATCH_PROPERTYPUT, IbcArgs{script_fakes::Bool(false)}), "EMPTY");
  EXPECT_EQ(Do(o, DISPID_QORCONTAINER_TOPMOST, DISPATCH_PROPERTYGET), "BOOL:false");
  EXPECT_EQ(Do(o, DISPID_QORCONTAINER_TOPMOST, DISPATCH_PROPERTYPUT, IbcArgs{script_fakes::Bool(true)}), "EMPTY");
  EXPECT_EQ(Do(o, DISPID_QORCONTAINER_TOPMOST, DISPATCH_PROPERTYGET), "BOOL:true");
  EXPECT_EQ(Do(o, DISPID_QORCONTAINER_TOPMOST, DISPATCH_PROPERTYPUT, IbcArgs{script_fakes::Bool(false)}), "EMPTY");
  EXPECT_EQ(Do(o, DISPID_QORCONTAINER_TOPMOST, DISPATCH_PROPERTYGET), "BOOL:false");
  EXPECT_EQ(g_ibcInsertedAfter, (std::vector<HWND>{HWND_BOTTOM, HWND_TOP, HWND_BOTTOM}));
  // Quit: a child never registered as a browser answers empty.
  EXPECT_EQ(Do(o, DISPID_QORCONTAINER_QUIT, DISPATCH_METHOD), "EMPTY");
  EXPECT_EQ(Do(o, DISPID_QORCONTAINER_QUIT, DISPATCH_PROPERTYGET), IbcHr(DISP_E_MEMBERNOTFOUND));
  // RegisterEvent goes to the site without flags; ResetNavigationState clears 0x80.
  EXPECT_EQ(Do(o, DISPID_QORCONTAINER_REGISTEREVENT, DISPATCH_METHOD, IbcArgs{IbcText("onfolded")}), "BOOL:true");
  bool registered = false;
  for (const std::string& entry : site_->Log()) registered |= entry == "RegisterEvent(onfolded,0)";
  EXPECT_TRUE(registered);
  b_.child->state.fetch_or(0x80u);
  EXPECT_EQ(Do(o, DISPID_QORCONTAINER_RESETNAVIGATIONSTATE, DISPATCH_METHOD), "EMPTY");
  EXPECT_EQ(b_.child->state.load() & 0x80u, 0u);
  // Once the window has lost its behaviour, every member is unknown.
  o->AddRef();
  QORDetachContainerBehavior(host_);
  EXPECT_EQ(b_.object, nullptr);
  EXPECT_EQ(Do(o, DISPID_QORCONTAINER_LOADER, DISPATCH_PROPERTYGET), IbcHr(DISP_E_MEMBERNOTFOUND));
  o->Release();
}

}  // namespace
