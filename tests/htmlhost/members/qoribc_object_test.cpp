// The QORIBC object of a real container: call kinds and argument counts,
// access tokens, zoom, names, downloads, audio values, freezing and
// screenshots.
#include "htmlhost/members/qoribc_object.h"

#include "htmlhost/browser/navigation.h"
#include "htmlhost/members/qorhs_thread.h"
#include "htmlhost/members/qorhs_window_group.h"
#include "htmlhost/renderer.h"
#include "core/wbflags.h"
#include "ui/container_record.h"
#include "ui/window_framework.h"

#include <gtest/gtest.h>

#include <plat/user.h>
#include <plat/webbrowser.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/htmlhost/container_fixture.h"
#include "tests/htmlhost/ibc_calls.h"
#include "tests/htmlhost/script_fakes.h"
#include "tests/htmlhost/ui_thread.h"
#include "tests/testing/dib.h"

namespace {

using script_fakes::Describe;
using ibc_calls::IbcArgs;
using ibc_calls::IbcHr;
using ibc_calls::IbcInvoke;
using ibc_calls::IbcOutcome;
using ibc_calls::IbcText;

// Width and height of a PNG file (its IHDR), or {0, 0}.
std::pair<unsigned, unsigned> IbcPngSize(const std::string& path) {
  // The first 24 bytes are enough: an 8-byte signature, the length and type of the first chunk,
  // then width at offset 16 and height at offset 20. A missing or shorter file fails the read and
  // gives {0, 0}.
  std::ifstream in(path, std::ios::binary);
  unsigned char h[24] = {};
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return {0, 0};
  if (h[1] != 'P' || h[2] != 'N' || h[3] != 'G') return {0, 0};
  // PNG numbers are big-endian, so the bytes are joined by hand: 00 00 00 C8 at offset 16 gives a
  // width of 200.
  auto be = [&](int at) { return (unsigned{h[at]} << 24) | (unsigned{h[at + 1]} << 16) | (unsigned{h[at + 2]} << 8) | h[at + 3]; };
  return {be(16), be(20)};
}

// Each test gets a fresh window with a green page, the container of that window, one object made
// for it, and the container's renderer as the calling side. Tests talk to the object through Do,
// Get and Put and compare the textual outcome.
class QORIBCObjectTest : public BrowserContainerTest {
 protected:
  void SetUp() override {
    BrowserContainerTest::SetUp();
    // The page's run() uses an indirect eval, so the code runs in global scope and sees globals
    // set by SetGlobal. It turns the result into a string and a thrown error into 'throw ' plus
    // its number, so a failing call can be compared like a value.
    w_ = Open("<html><script>function run(code) { try { return String((0, eval)(code)); }"
              " catch (e) { return 'throw ' + e.number; } }</script>"
              "<body style='background:#00ff00'>page</body></html>");
    ASSERT_NE(w_, nullptr);
    c_ = GetWindowContainer(w_);
    ASSERT_TRUE(c_.HasObject());
    ibc_ = NewQORIBCObject(c_);
    ASSERT_NE(ibc_, nullptr);
    // A plain pointer that TearDown does not release; it is usable only while the container keeps
    // its renderer.
    caller_ = static_cast<IServiceProvider*>(c_->renderer);
  }
  // Runs even when an ASSERT in SetUp stopped early, hence the null checks. The services go back
  // to an empty set so that one test's fakes do not reach the next, and the object and the handle
  // are let go before the window is destroyed.
  void TearDown() override {
    if (ibc_ != nullptr) ibc_->Release();
    QORIBCSetServices(QORIBCServices{});
    c_.Release();
    if (w_ != nullptr) DestroyWindow(w_);
    BrowserContainerTest::TearDown();
  }
  // The outcome is one string: a type prefix with the value, such as "I4:100", "EMPTY" for a call
  // without a result, or the HRESULT's text when the call fails.
  std::string Do(DISPID id, WORD flags, IbcArgs&& args = IbcArgs()) {
    return IbcOutcome(ibc_, id, flags, args, caller_);
  }
  std::string Get(DISPID id) { return Do(id, DISPATCH_PROPERTYGET); }
  std::string Put(DISPID id, VARIANT v) { return Do(id, DISPATCH_PROPERTYPUT, IbcArgs{v}); }
  // The zoom the browser control itself reports.
  std::string BrowserZoom() {
    IWebBrowser2* b = IBCGetWebBrowser2(c_);
    if (b == nullptr) return "<none>";
    VARIANT out;
    VariantInit(&out);
    // With a null input and an output variant the command reads the zoom and leaves it as it is,
    // so this can be polled without disturbing the test.
    b->ExecWB(OLECMDID_OPTICAL_ZOOM, OLECMDEXECOPT_DONTPROMPTUSER, nullptr, &out);
    b->Release();
    const std::string s = Describe(out);
    VariantClear(&out);
    return s;
  }

  HWND w_ = nullptr;
  SharedHandle<QORBASECONTAINER> c_;
  CQORDispatchEx* ibc_ = nullptr;
  IServiceProvider* caller_ = nullptr;
};

// A table of calls, each run with the same valid caller, so that a row differs from its neighbours
// in member, call kind or argument count alone. Methods and properties are kept apart, except that
// Id answers both ways.
TEST_F(QORIBCObjectTest, CallKindsArgumentCountsAndCallers) {
  const WORD m = DISPATCH_METHOD, g = DISPATCH_PROPERTYGET;
  const std::string mismatch = IbcHr(DISP_E_TYPEMISMATCH), badCount = IbcHr(DISP_E_BADPARAMCOUNT);
  const struct {
    const char* what;
    DISPID id;
    WORD flags;
    // How many arguments to pass. The loop below fills them with the numbers 0, 1, 2 and so on.
    int args;
    // Held as a std::string because some answers are built at run time, such as the container's
    // id.
    std::string answer;
  } cases[] = {
      {"Id as a method", DISPID_QORIBC_ID, m, 0, "UI4:" + std::to_string(c_->id)},
      {"Id as a property", DISPID_QORIBC_ID, g, 0, "UI4:" + std::to_string(c_->id)},
      {"a property called", DISPID_QORIBC_ZOOM, m, 0, mismatch},
      {"a method read", DISPID_QORIBC_PRINT, g, 0, mismatch},
      {"QueryLDAPContacts with 3", DISPID_QORIBC_QUERYLDAPCONTACTS, m, 3, badCount},
      {"QueryLDAPContacts with none", DISPID_QORIBC_QUERYLDAPCONTACTS, m, 0, "I4:0"},
      {"QueryLDAPContacts with 9, no query service", DISPID_QORIBC_QUERYLDAPCONTACTS, m, 9, "I4:2"},
      {"CreateAccessToken with 2", DISPID_QORIBC_CREATEACCESSTOKEN, m, 2, badCount},
      {"SetAccessToken with 1", DISPID_QORIBC_SETACCESSTOKEN, m, 1, badCount},
      {"DownloadFileAsync with none", DISPID_QORIBC_DOWNLOADFILEASYNC, m, 0, badCount},
      {"TakeScreenshot with 2", DISPID_QORIBC_TAKESCREENSHOT, m, 2, badCount},
      {"CloseAudioDevice with 1", DISPID_QORIBC_CLOSEAUDIODEVICE, m, 1, badCount},
      {"an unknown member", 4711, m, 0, IbcHr(DISP_E_MEMBERNOTFOUND)},
      {"MaxMemoryUsage at creation", DISPID_QORIBC_MAXMEMORYUSAGE, g, 0, "I4:-1"},
      {"PopupBlocker at creation", DISPID_QORIBC_POPUPBLOCKER, g, 0, "I4:1"},
      {"OpenAudioDevice without an engine host", DISPID_QORIBC_OPENAUDIODEVICE, m, 0, "BOOL:false"},
  };
  for (const auto& c : cases) {
    IbcArgs args;
    for (int i = 0; i < c.args; ++i) args.values().push_back(script_fakes::Long(i));
    EXPECT_EQ(IbcOutcome(ibc_, c.id, c.flags, args, caller_), c.answer) << c.what;
  }
  // Flag 0x4000, no calling container, and a container that has ended.
  IbcArgs none;
  // Both calls name a valid member, so the two different errors come from the extra flag and from
  // the missing caller.
  EXPECT_EQ(IbcOutcome(ibc_, DISPID_QORIBC_ID, DISPATCH_METHOD | 0x4000, none, caller_), IbcHr(DISP_E_UNKNOWNINTERFACE));
  EXPECT_EQ(IbcOutcome(ibc_, DISPID_QORIBC_ID, DISPATCH_METHOD, none, nullptr), IbcHr(DISP_E_EXCEPTION));
  // Every member is found by name.
  BSTR name = SysAllocString(u"MicrophoneVolume");
  DISPID id = 0;
  // The lookup does not take over the BSTR, so the test frees it afterwards.
  EXPECT_EQ(ibc_->GetDispID(name, fdexNameCaseSensitive, &id), S_OK);
  EXPECT_EQ(id, DISPID_QORIBC_MICROPHONEVOLUME);
  SysFreeString(name);
}

// Run alone in a process of its own by the test below.
TEST_F(QORIBCObjectTest, DISABLED_IdOfTheFirstContainerIsOne) {
  // The DISABLED_ prefix keeps this out of normal runs, where containers opened by other tests
  // would already have used up id 1.
  EXPECT_EQ(Get(DISPID_QORIBC_ID), "UI4:1");
}

// Starts this same test binary again with a filter for the disabled test, so that its fixture
// opens the first container of a new process. It needs no container itself, hence TEST and not
// TEST_F.
TEST(QORIBCFreshProcessTest, TheFirstContainerOfTheApplicationHasIdOne) {
  char self[4096] = {};
  // readlink writes no terminating zero. Reading one byte less than the zeroed buffer leaves one
  // in place.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // A child that hangs is ended after 120 seconds and then counts as a failure. The filter must
  // name the test above exactly, since a googletest run that selects no test also exits with 0.
  const std::string command = std::string("timeout 120 '") + self +
                              "' --gtest_also_run_disabled_tests"
                              " --gtest_filter=QORIBCObjectTest.DISABLED_IdOfTheFirstContainerIsOne >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// Page script calls with its own container as the caller.
TEST_F(QORIBCObjectTest, PageScriptReachesTheMembers) {
  // The answers below carry no type prefix, unlike those of Do, because run() has already made
  // them strings.
  SetGlobal(w_, u"ibc", ibc_);
  EXPECT_EQ(Eval(w_, u"run('ibc.Id')"), std::to_string(c_->id));
  EXPECT_EQ(Eval(w_, u"run('ibc.Zoom')"), "100");
  // Write and read happen in one script, so the new value has to be there without any message
  // being handled in between.
  EXPECT_EQ(Eval(w_, u"run('ibc.Zoom = 150; ibc.Zoom')"), "150");
  // The mouse-move switch is the container's, where the window router reads it.
  EXPECT_EQ(Eval(w_, u"run('ibc.OnMouseMoveEvent')"), "false");
  EXPECT_EQ(Eval(w_, u"run('ibc.OnMouseMoveEvent = true; ibc.OnMouseMoveEvent')"), "true");
  EXPECT_EQ(c_->mouseMoveEvents.load(), 1);
  EXPECT_EQ(Eval(w_, u"run('ibc.OnMouseMoveEvent = false; ibc.OnMouseMoveEvent')"), "false");
  EXPECT_EQ(c_->mouseMoveEvents.load(), 0);
  EXPECT_EQ(Eval(w_, u"run('ibc.Name')"), c_->containerId);
  EXPECT_EQ(Eval(w_, u"run('ibc.QueryLDAPContacts()')"), "0");
  // DISP_E_BADPARAMCOUNT reaches script as its exception.
  EXPECT_EQ(Eval(w_, u"run('ibc.QueryLDAPContacts(1, 2, 3)')"), "throw -2147352562");
}

TEST_F(QORIBCObjectTest, QORGlobalSharesTheTopContainersTable) {
  IbcArgs none;
  VARIANT out;
  ASSERT_EQ(IbcInvoke(ibc_, DISPID_QORIBC_QORGLOBAL, DISPATCH_PROPERTYGET, none, &out, caller_), S_OK);
  ASSERT_EQ(out.vt, VT_DISPATCH);
  // The query hands out a reference of its own, so the object is released once here and once more
  // by clearing the variant.
  CQORDispatchEx* global = QueryQORDispatchEx(out.pdispVal);
  ASSERT_NE(global, nullptr);
  EXPECT_TRUE(IsDispatchObjectNamed(global, u"QORGlobal"));
  EXPECT_EQ(global->flags(), 0x10001u);
  // Compares the table pointers: the global object must use the very table of the container, not
  // one with equal contents.
  EXPECT_EQ(global->tableHandle().get(), c_->topMemberTable.get());
  global->Release();
  VariantClear(&out);
}

TEST_F(QORIBCObjectTest, AnObjectOutlivesItsContainer) {
  // The caller stays a live container; the object's own container ends.
  HWND other = OpenPage("other", WritePage("<html><body>o</body></html>", "o.html"));
  ASSERT_NE(other, nullptr);
  // The container handle is a temporary, so the test itself does not keep the second container
  // alive; what remains after the window is gone is the object.
  CQORDispatchEx* held = NewQORIBCObject(GetWindowContainer(other));
  ASSERT_NE(held, nullptr);
  IbcArgs none;
  // rfind with position 0 matches at the start only, so this asks for the "UI4:" prefix and leaves
  // the id itself open.
  EXPECT_NE(IbcOutcome(held, DISPID_QORIBC_ID, DISPATCH_METHOD, none, caller_).rfind("UI4:", 0), std::string::npos);
  DestroyWindow(other);
  Pump();
  // The caller is still the fixture's live container, so the failure comes from the object's own
  // container having ended. The object itself can still be called and must still be released.
  EXPECT_EQ(IbcOutcome(held, DISPID_QORIBC_ID, DISPATCH_METHOD, none, caller_), IbcHr(DISP_E_EXCEPTION));
  held->Release();
}

// A container of another thread: the call is taken at once, runs on that
// thread, and its result is dropped.
TEST_F(QORIBCObjectTest, CallsForAnotherThreadRunThere) {
  UiThread other;
  HWND b = nullptr;
  const std::string page = WritePage("<html><body>b</body></html>", "b.html");
  // The window has to be created on the other thread, as a window belongs to the thread that
  // creates it.
  ASSERT_TRUE(other.Run([&] { b = OpenPage("b", page); }));
  ASSERT_NE(b, nullptr);
  SharedHandle<QORBASECONTAINER> cb = GetWindowContainer(b);
  CQORDispatchEx* far = NewQORIBCObject(cb);
  ASSERT_NE(far, nullptr);
  IbcArgs zoom{script_fakes::Long(175)};
  EXPECT_EQ(IbcOutcome(far, DISPID_QORIBC_ZOOM, DISPATCH_PROPERTYPUT, zoom, caller_), "EMPTY");
  // Read on the container's own thread, which writes it.
  auto zoomThere = [&] {
    LONG z = 0;
    other.Run([&] { z = cb->zoom; });
    return z;
  };
  // The put was merely handed over, so the value is polled, with this thread's messages pumped
  // between the tries.
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return zoomThere() == 175; }, [] { Pump(); }));
  IbcArgs none;
  // The zoom is 175 by now, yet the read gives "EMPTY": a result produced on the other thread does
  // not come back to the caller.
  EXPECT_EQ(IbcOutcome(far, DISPID_QORIBC_ZOOM, DISPATCH_PROPERTYGET, none, caller_), "EMPTY");
  // The kind of call is still checked here.
  EXPECT_EQ(IbcOutcome(far, DISPID_QORIBC_ZOOM, DISPATCH_METHOD, none, caller_), IbcHr(DISP_E_TYPEMISMATCH));
  far->Release();
  cb.Release();
  // DestroyWindow works only on the thread that created the window, so this goes through Run as
  // well, after the object and the handle have been let go.
  ASSERT_TRUE(other.Run([&] { DestroyWindow(b); }));
}

// The object answers from its stored value while the browser control follows later through a
// message. Nothing may pump messages between the put and the first BrowserZoom check, or the old
// value 100 would no longer be seen there.
TEST_F(QORIBCObjectTest, ZoomReadsAtOnceAndIsAppliedByTheRouter) {
  EXPECT_EQ(Get(DISPID_QORIBC_ZOOM), "I4:100");
  EXPECT_EQ(Put(DISPID_QORIBC_ZOOM, script_fakes::Long(150)), "EMPTY");
  EXPECT_EQ(Get(DISPID_QORIBC_ZOOM), "I4:150");
  EXPECT_EQ(BrowserZoom(), "I4:100");  // posted, not yet handled
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return BrowserZoom() == "I4:150"; }, [] { Pump(); }));
}

TEST_F(QORIBCObjectTest, NameFallsBackToTheContainerId) {
  EXPECT_EQ(Get(DISPID_QORIBC_NAME), "BSTR:" + c_->containerId);
  // The closing 0 makes the script's result a number instead of the assigned string.
  Eval(w_, u"window.name = 'pane'; 0");
  EXPECT_EQ(Get(DISPID_QORIBC_NAME), "BSTR:pane");
}

TEST_F(QORIBCObjectTest, AccessTokensAreIdsOfLiveTokensForTheirTarget) {
  // Gives the new token's id, or 0 when the answer is not a VT_UI4. A refused token is still a
  // successful call, so the HRESULT is checked as S_OK in both cases.
  auto create = [&](const std::string& options, const std::string& target) {
    VARIANT out;
    IbcArgs args{IbcText(options), script_fakes::Long(7), IbcText(target)};
    EXPECT_EQ(IbcInvoke(ibc_, DISPID_QORIBC_CREATEACCESSTOKEN, DISPATCH_METHOD, args, &out, caller_), S_OK);
    const DWORD id = out.vt == VT_UI4 ? out.ulVal : 0;
    VariantClear(&out);
    return id;
  };
  // The token goes in as a double, the way script passes larger numbers. A double holds each
  // 32-bit id exactly, so nothing is lost.
  auto set = [&](double token, bool grant) {
    VARIANT t;
    VariantInit(&t);
    t.vt = VT_R8;
    t.dblVal = token;
    return Do(DISPID_QORIBC_SETACCESSTOKEN, DISPATCH_METHOD, IbcArgs{t, script_fakes::Bool(grant)});
  };
  const DWORD mine = create("RelateToThread", c_->containerId);
  const DWORD foreign = create("", "another-container");
  ASSERT_NE(mine, 0u);
  ASSERT_NE(foreign, 0u);
  EXPECT_NE(mine, foreign);
  // The longest target fits; one character more is refused.
  EXPECT_NE(create("", std::string(kQORIBCTokenTargetMax, 'x')), 0u);
  EXPECT_EQ(create("", std::string(kQORIBCTokenTargetMax + 1, 'x')), 0u);
  // The steps share one container and depend on their order. "I4:2" is a refusal and "I4:0" a
  // success; heldAfter tells whether the container holds the token "mine" after the step, also
  // when the step was about another number.
  const struct {
    const char* what;
    double token;
    bool grant;
    const char* answer;
    bool heldAfter;
  } steps[] = {
      {"a token for another container", static_cast<double>(foreign), true, "I4:2", false},
      {"a number that names no token", 987654.0, true, "I4:2", false},
      {"the id of the container itself", static_cast<double>(c_->id), true, "I4:2", false},
      {"no token", 0.0, true, "I4:2", false},
      {"removing what was never granted", static_cast<double>(mine), false, "I4:2", false},
      {"the container's own token", static_cast<double>(mine), true, "I4:0", true},
      {"granted again", static_cast<double>(mine), true, "I4:0", true},
      {"removed", static_cast<double>(mine), false, "I4:0", false},
  };
  // Granting is not counted: the token is granted twice and a single removal takes it away.
  // Removing it before the first grant is refused.
  for (const auto& s : steps) {
    // Token and container ids come from different counters: when the token's
    // id happens to be the container's, that number does name the token.
    if (s.token == static_cast<double>(c_->id) && (c_->id == mine || c_->id == foreign)) continue;
    EXPECT_EQ(set(s.token, s.grant), s.answer) << s.what;
    EXPECT_EQ(QORIBCHasAccessToken(c_, mine), s.heldAfter) << s.what;
  }
  EXPECT_FALSE(QORIBCHasAccessToken(c_, foreign));
  // A closed container holds no tokens.
  EXPECT_EQ(set(static_cast<double>(mine), true), "I4:0");
  DestroyWindow(w_);
  // Keeps TearDown from destroying the same window a second time. The handle c_ stays held, so the
  // closed container can still be asked.
  w_ = nullptr;
  Pump();
  EXPECT_FALSE(QORIBCHasAccessToken(c_, mine));
}

// The fake download service captures nothing and reaches the test's list through this pointer. It
// points at a local of the test, so it is set before the service is installed and cleared at the
// end.
std::vector<std::string>* g_ibcDownloads = nullptr;

TEST_F(QORIBCObjectTest, DownloadFileAsyncTakesTheLastArgument) {
  std::vector<std::string> seen;
  g_ibcDownloads = &seen;
  QORIBCServices services;
  services.downloadFileAsync = [](const SharedHandle<QORBASECONTAINER>&, const std::string& url) {
    g_ibcDownloads->push_back(url);
    return true;
  };
  QORIBCSetServices(services);
  EXPECT_EQ(Do(DISPID_QORIBC_DOWNLOADFILEASYNC, DISPATCH_METHOD, IbcArgs{IbcText("http://a/first"), IbcText("http://a/last")}),
            "BOOL:true");
  EXPECT_EQ(Do(DISPID_QORIBC_DOWNLOADFILEASYNC, DISPATCH_METHOD, IbcArgs{IbcText("http://a/only")}), "BOOL:true");
  // An empty last argument is refused; the call does not fall back to the earlier one. The list
  // compared below shows that the service was not asked either.
  EXPECT_EQ(Do(DISPID_QORIBC_DOWNLOADFILEASYNC, DISPATCH_METHOD, IbcArgs{IbcText("http://a/x"), IbcText("")}), "BOOL:false");
  EXPECT_EQ(seen, (std::vector<std::string>{"http://a/last", "http://a/only"}));
  // Without a download service nothing starts.
  QORIBCSetServices(QORIBCServices{});
  EXPECT_EQ(Do(DISPID_QORIBC_DOWNLOADFILEASYNC, DISPATCH_METHOD, IbcArgs{IbcText("http://a/y")}), "BOOL:false");
  g_ibcDownloads = nullptr;
}

TEST_F(QORIBCObjectTest, DocumentNavigationAndRegisteredObjects) {
  EXPECT_NE(Get(DISPID_QORIBC_URL).find("page.html"), std::string::npos) << Get(DISPID_QORIBC_URL);
  EXPECT_NE(Get(DISPID_QORIBC_STARTLOCATIONURL).find("page.html"), std::string::npos);
  // A loaded page of a native container refuses another navigation until
  // its state is re-armed.
  const std::string next = WritePage("<html><body>next</body></html>", "next.html");
  EXPECT_EQ(Put(DISPID_QORIBC_LOCATIONURL, IbcText(next)), "BOOL:false");
  // Clears bit 0x80 alone and leaves the other state bits as they are. With it gone the same put
  // is accepted.
  c_->state.fetch_and(~0x80u);
  // Blanks around the address are dropped: two in front and one behind still lead to the page.
  EXPECT_EQ(Put(DISPID_QORIBC_LOCATIONURL, IbcText("  " + next + " ")), "BOOL:true");
  // The put returns before the new page is loaded, so the body text is polled until it reads
  // "next".
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return Eval(w_, u"document.body.innerText") == "next"; },
                                        [] { Pump(); }));
  // A native object joins the page's globals under its name; other values do not.
  VARIANT object;
  VariantInit(&object);
  VariantSetDispatch(&object, ibc_);
  // Registered after the navigation, so the name joins the globals of the page now shown, which is
  // the one the typeof checks look at.
  EXPECT_EQ(Do(DISPID_QORIBC_REGISTEROBJECT, DISPATCH_METHOD, IbcArgs{IbcText("named"), object}), "BOOL:true");
  EXPECT_EQ(Eval(w_, u"typeof named"), "object");
  EXPECT_EQ(Do(DISPID_QORIBC_REGISTEROBJECT, DISPATCH_METHOD, IbcArgs{IbcText("plain"), script_fakes::Long(3)}),
            "BOOL:false");
  EXPECT_EQ(Eval(w_, u"typeof plain"), "undefined");
}

// The "before" values are those of a newly made container, which holds because the fixture opens
// one for each test. Each put answers "EMPTY" and the next read gives the new value.
TEST_F(QORIBCObjectTest, StoredValuesReadBack) {
  const struct {
    const char* what;
    DISPID id;
    VARIANT value;
    std::string before, after;
  } cases[] = {
      {"default state set", DISPID_QORIBC_SETDEFAULTSTATESET, IbcText("blue"), "BSTR:", "BSTR:blue"},
      {"maximized state set", DISPID_QORIBC_SETMAXIMIZEDSTATESET, IbcText("wide"), "BSTR:", "BSTR:wide"},
      {"memory use", DISPID_QORIBC_MAXMEMORYUSAGE, script_fakes::Long(4096), "I4:-1", "I4:4096"},
      {"popup blocker", DISPID_QORIBC_POPUPBLOCKER, script_fakes::Long(0), "I4:1", "I4:0"},
      {"mouse-move events", DISPID_QORIBC_ONMOUSEMOVEEVENT, script_fakes::Bool(true), "BOOL:false", "BOOL:true"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Get(c.id), c.before) << c.what;
    EXPECT_EQ(Put(c.id, c.value), "EMPTY") << c.what;
    EXPECT_EQ(Get(c.id), c.after) << c.what;
  }
  // The two numbers are also checked in the container itself, to show that the object writes there
  // and keeps no private copy.
  EXPECT_EQ(c_->maxMemoryUsage, 4096);
  EXPECT_EQ(c_->popupBlocker, 0);
}

TEST_F(QORIBCObjectTest, AudioValuesWithoutAnEngineHost) {
  // Closing succeeds even though nothing was opened, and it records that the container has no
  // host.
  EXPECT_EQ(Do(DISPID_QORIBC_CLOSEAUDIODEVICE, DISPATCH_METHOD), "BOOL:true");
  EXPECT_EQ(c_->ownOutputGain.load(), kQORNoHostGain);
  EXPECT_EQ(Get(DISPID_QORIBC_MICROPHONEVOLUME), "I4:-1");
  // Without a host the write is accepted but has nowhere to go, so the volume still reads -1.
  EXPECT_EQ(Put(DISPID_QORIBC_MICROPHONEVOLUME, script_fakes::Long(50)), "EMPTY");
  EXPECT_EQ(Get(DISPID_QORIBC_MICROPHONEVOLUME), "I4:-1");
  EXPECT_EQ(Get(DISPID_QORIBC_SPEAKERVOLUME), "I4:-1");
  // Muting is the container's own microphone and speaker value.
  EXPECT_EQ(Get(DISPID_QORIBC_MUTEMICROPHONE), "BOOL:false");
  EXPECT_EQ(Put(DISPID_QORIBC_MUTEMICROPHONE, script_fakes::Bool(true)), "EMPTY");
  EXPECT_EQ(Get(DISPID_QORIBC_MUTEMICROPHONE), "BOOL:true");
  // The stored value is the opposite of the property: muting sets microphoneOn to 0. The speaker
  // value stays 1.
  EXPECT_EQ(c_->microphoneOn.load(), 0);
  EXPECT_EQ(c_->speakerOn.load(), 1);
}

// A voice-engine host that records what the object asks of it.
struct IbcAudioLog {
  std::vector<std::string> calls;
  int alive = 0;
};
// Setters store or note what they are given and report success, while getters answer from the
// public fields and leave no trace in the log. Two hosts can share one log, told apart by name.
class IbcFakeAudioHost final : public QORIBCAudioHost {
 public:
  IbcFakeAudioHost(IbcAudioLog* log, std::string name) : log_(log), name_(std::move(name)) { ++log_->alive; }
  ~IbcFakeAudioHost() override {
    --log_->alive;
    Note("end");
  }
  int32_t Device() override { return device; }
  int32_t SetRecordingDevice(int32_t index) override { return Note("recording " + std::to_string(index)); }
  int32_t SetPlayoutDevice(int32_t index) override { return Note("playout " + std::to_string(index)); }
  int32_t MicrophoneVolume() override { return microphone; }
  // Stores the volume and logs it in one expression. Volumes at this level run from 0 to 255, not
  // in percent.
  int32_t SetMicrophoneVolume(uint32_t v) override { return Note("microphone " + std::to_string(microphone = v)); }
  int32_t SpeakerVolume() override { return speaker; }
  // A speaker volume above 128 gives a gain of its own (one per step here).
  int32_t SetSpeakerVolume(uint32_t v) override {
    // 102 or 128 gives a gain of 1, 129 gives 2 and 255 gives 128, so a loud setting can be told
    // from a normal one by the gain.
    gain = v > 128 ? static_cast<float>(v - 127) : 1.0f;
    return Note("speaker " + std::to_string(speaker = v));
  }
  float OutputGain() override { return gain; }
  int32_t SetAutomaticGain(bool on) override { return Note(std::string("agc ") + ((agc = on) ? "on" : "off")); }
  int32_t AutomaticGain(bool* on) override {
    *on = agc;
    return 0;
  }
  int32_t RecordingAvailable(bool* available) override {
    *available = recordable;
    return 0;
  }
  // The test reads a negative device as a host without one. It sets this and the microphone volume
  // on a new host before handing it over.
  int32_t device = 0;
  int32_t microphone = 128;
  // Stays at -1 until a volume is set, and the object passes that on as -1 rather than as a
  // percentage.
  int32_t speaker = -1;
  float gain = 1.0f;
  bool agc = false;
  bool recordable = true;

 private:
  // The 0 returned here is what the logging setters give back as success.
  int32_t Note(const std::string& what) {
    log_->calls.push_back(name_ + " " + what);
    return 0;
  }
  IbcAudioLog* log_;
  std::string name_;
};
IbcAudioLog g_ibcAudio;
std::shared_ptr<IbcFakeAudioHost> g_ibcShared;
// Read each time a host is opened, so the test can make a later opening produce a host without a
// device.
int32_t g_ibcOwnDevice = 0;

// Follows the container from the shared host to its own, then to none. At each stage it checks the
// values read, the gain published for the calls and the number of living hosts; the log at the end
// shows which host was asked for what.
TEST_F(QORIBCObjectTest, AudioValuesGoThroughTheContainersEngineHost) {
  g_ibcAudio = IbcAudioLog{};
  g_ibcShared = std::make_shared<IbcFakeAudioHost>(&g_ibcAudio, "shared");
  g_ibcOwnDevice = 0;
  QORIBCServices services;
  services.sharedAudioHost = [] { return std::shared_ptr<QORIBCAudioHost>(g_ibcShared); };
  // Makes a new host for each opening, in contrast to the shared one, so replacing and closing can
  // be seen in the alive count.
  services.openAudioHost = []() -> std::shared_ptr<QORIBCAudioHost> {
    auto made = std::make_shared<IbcFakeAudioHost>(&g_ibcAudio, "own");
    made->device = g_ibcOwnDevice;
    made->microphone = 51;
    return made;
  };
  QORIBCSetServices(services);
  // The process-wide host until the container opens its own.
  EXPECT_EQ(Get(DISPID_QORIBC_MICROPHONEVOLUME), "I4:50");
  EXPECT_EQ(Get(DISPID_QORIBC_SPEAKERVOLUME), "I4:-1");
  // 40 percent becomes 40 * 255 / 100 = 102, the value in the log, and reads back as 40.
  EXPECT_EQ(Put(DISPID_QORIBC_SPEAKERVOLUME, script_fakes::Long(40)), "EMPTY");
  EXPECT_EQ(Get(DISPID_QORIBC_SPEAKERVOLUME), "I4:40");
  // The calls take the process-wide host's gain from their own host.
  EXPECT_EQ(c_->ownOutputGain.load(), kQORSharedHostGain);
  // Set before opening, because opening passes the container's chosen devices to the new host; the
  // log shows it as "own recording 2".
  c_->recordingDevice = 2;
  EXPECT_EQ(Do(DISPID_QORIBC_OPENAUDIODEVICE, DISPATCH_METHOD), "BOOL:true");
  // The calls play with the own host's gain, and follow its speaker volume.
  EXPECT_EQ(c_->ownOutputGain.load(), 1.0f);
  EXPECT_EQ(Put(DISPID_QORIBC_SPEAKERVOLUME, script_fakes::Long(100)), "EMPTY");
  // 100 percent is 255 for the host, whose gain is then 255 - 127 = 128.
  EXPECT_EQ(c_->ownOutputGain.load(), 128.0f);
  // The own host starts at 51, and 51 * 100 / 255 is 20. The shared host's 50 no longer shows.
  EXPECT_EQ(Get(DISPID_QORIBC_MICROPHONEVOLUME), "I4:20");
  EXPECT_EQ(Put(DISPID_QORIBC_MICROPHONEVOLUME, script_fakes::Long(100)), "EMPTY");
  EXPECT_EQ(Put(DISPID_QORIBC_MICROPHONEAGC, script_fakes::Bool(true)), "EMPTY");
  EXPECT_EQ(Get(DISPID_QORIBC_MICROPHONEAGC), "BOOL:true");
  EXPECT_EQ(Do(DISPID_QORIBC_ISMICROPHONEACCESSGRANTED, DISPATCH_METHOD, IbcArgs{script_fakes::Long(0)}), "I4:1");
  // Opening again replaces the own host; one without a device answers false.
  g_ibcOwnDevice = -1;
  EXPECT_EQ(Do(DISPID_QORIBC_OPENAUDIODEVICE, DISPATCH_METHOD), "BOOL:false");
  // The shared host and the new own host. The first own host has ended, and the one without a
  // device is kept although the call answered false.
  EXPECT_EQ(g_ibcAudio.alive, 2);
  // Closing ends the own host and leaves none: the values read -1.
  EXPECT_EQ(Do(DISPID_QORIBC_CLOSEAUDIODEVICE, DISPATCH_METHOD), "BOOL:true");
  EXPECT_EQ(c_->ownOutputGain.load(), kQORNoHostGain);
  EXPECT_EQ(Get(DISPID_QORIBC_MICROPHONEVOLUME), "I4:-1");
  EXPECT_EQ(Do(DISPID_QORIBC_ISMICROPHONEACCESSGRANTED, DISPATCH_METHOD, IbcArgs{script_fakes::Long(0)}), "I4:0");
  EXPECT_EQ(g_ibcAudio.alive, 1);
  // The second own host has no recording or playout entry: without a device it is not given any.
  // The two "own end" entries come from the replacement and from the closing.
  EXPECT_EQ(g_ibcAudio.calls,
            (std::vector<std::string>{"shared speaker 102", "own recording 2", "own playout -1", "own speaker 255",
                                      "own microphone 255",
                                      "own agc on", "own end", "own end"}));
  g_ibcShared.reset();
  // Once the test drops its pointer the shared host ends too, so neither the container nor the
  // object still holds a reference to it.
  EXPECT_EQ(g_ibcAudio.alive, 0);
}

TEST_F(QORIBCObjectTest, ThreadObjectAndModalState) {
  // Only the hidden container of a thread names its thread object.
  IDispatch* thread = ibc_;
  SetPropA(w_, kQORThreadObjectProperty, static_cast<IDispatchEx*>(ibc_));
  // The property is set but the container is not hidden yet, so nothing is named. Further down the
  // flag is set and the property gone, with the same answer: both are needed.
  EXPECT_EQ(Get(DISPID_QORIBC_THREADOBJECT), "EMPTY");
  c_->flags |= WB_ALWAYSHIDDEN;
  VARIANT out;
  IbcArgs none;
  ASSERT_EQ(IbcInvoke(ibc_, DISPID_QORIBC_THREADOBJECT, DISPATCH_PROPERTYGET, none, &out, caller_), S_OK);
  ASSERT_EQ(out.vt, VT_DISPATCH);
  EXPECT_EQ(out.pdispVal, thread);
  VariantClear(&out);
  RemovePropA(w_, kQORThreadObjectProperty);
  EXPECT_EQ(Get(DISPID_QORIBC_THREADOBJECT), "EMPTY");
  c_->flags &= ~WB_ALWAYSHIDDEN;
  // A modal child disables the window while it is open.
  EXPECT_EQ(Get(DISPID_QORIBC_ISMODAL), "BOOL:false");
  // Begin and end must come in pairs with the same QORBUSY_DISABLED flag, or the window would stay
  // modal.
  WindowBusyStateChange(w_, QORBUSY_BEGIN | QORBUSY_DISABLED);
  EXPECT_EQ(Get(DISPID_QORIBC_ISMODAL), "BOOL:true");
  WindowBusyStateChange(w_, QORBUSY_END | QORBUSY_DISABLED);
  EXPECT_EQ(Get(DISPID_QORIBC_ISMODAL), "BOOL:false");
}

TEST_F(QORIBCObjectTest, FreezeKeepsASnapshotUntilUnfreeze) {
  SetWindowPos(w_, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER);
  HWND shell = FindShellEmbeddingWindow(w_);
  // Reads the window's own WS_VISIBLE bit. IsWindowVisible would also depend on the parents.
  const auto shown = [](HWND h) { return (GetWindowLongPtrA(h, GWL_STYLE) & WS_VISIBLE) != 0; };
  EXPECT_EQ(Do(DISPID_QORIBC_FREEZEUI, DISPATCH_METHOD), "BOOL:true");
  // While frozen, the snapshot bitmap hangs on the browser control window as a property. Its
  // presence marks the frozen state, and the copy below reads the picture from it.
  EXPECT_NE(GetPropA(GetBrowserControlWindow(w_), kQORFrozenPaintingProperty), nullptr);
  if (shell != nullptr) {
    EXPECT_FALSE(shown(shell));
  }
  // Meanwhile the window's background erase draws the snapshot.
  RECT area{};
  GetClientRect(w_, &area);
  const int width = area.right, height = area.bottom;
  ASSERT_GT(width, 0);
  qorhs::testing::DibCanvas snapshot(width, height, 0);
  {
    HDC memory = CreateCompatibleDC(snapshot.dc);
    HGDIOBJ old = SelectObject(memory, GetPropA(GetBrowserControlWindow(w_), kQORFrozenPaintingProperty));
    BitBlt(snapshot.dc, 0, 0, width, height, memory, 0, 0, SRCCOPY);
    // The bitmap has to leave this DC before the erase below, since a bitmap can be selected into
    // only one DC at a time.
    SelectObject(memory, old);
    DeleteDC(memory);
  }
  // Filled with a colour the page does not use, so a pixel the erase leaves out stands out in the
  // comparison.
  qorhs::testing::DibCanvas erased(width, height, 0xFF123456u);
  // The message carries the target DC in wParam, and the answer 1 says that the background has
  // been drawn.
  EXPECT_EQ(SendMessageA(GetBrowserControlWindow(w_), WM_ERASEBKGND, reinterpret_cast<WPARAM>(erased.dc), 0), 1);
  int differing = 0;
  for (int i = 0; i < width * height; ++i) differing += erased.bits[i] != snapshot.bits[i] ? 1 : 0;
  EXPECT_EQ(differing, 0);
  EXPECT_NE(erased.At(width / 2, height / 2), 0xFF123456u);
  EXPECT_EQ(Do(DISPID_QORIBC_UNFREEZEUI, DISPATCH_METHOD), "BOOL:true");
  EXPECT_EQ(GetPropA(GetBrowserControlWindow(w_), kQORFrozenPaintingProperty), nullptr);
  if (shell != nullptr) {
    EXPECT_TRUE(shown(shell));
  }
  qorhs::testing::DibCanvas after(width, height, 0xFF123456u);
  // With the snapshot gone the paint call reports false and must leave the canvas alone, so the
  // fill colour is still there.
  EXPECT_FALSE(QORPaintFrozenSnapshot(w_, after.dc));
  EXPECT_EQ(after.At(width / 2, height / 2), 0xFF123456u);
}

TEST_F(QORIBCObjectTest, TakeScreenshotWritesTheFormatOfTheExtension) {
  SetWindowPos(w_, nullptr, 0, 0, 400, 300, SWP_NOMOVE | SWP_NOZORDER);
  const std::string png = dir_ + "/s.png";
  auto shot = [&](const std::string& path, LONG width, LONG height) {
    return Do(DISPID_QORIBC_TAKESCREENSHOT, DISPATCH_METHOD,
              IbcArgs{IbcText(path), script_fakes::Long(width), script_fakes::Long(height)});
  };
  // The window is 400 by 300, so a file of 200 by 150 shows that the requested size counts, not
  // the window's.
  EXPECT_EQ(shot(png, 200, 150), "BOOL:true");
  EXPECT_EQ(IbcPngSize(png), (std::pair<unsigned, unsigned>{200, 150}));
  const struct {
    const char* what;
    std::string path;
  } refused[] = {
      {"an extension without a format", dir_ + "/s.xyz"},
      {"no extension", dir_ + "/s"},
      {"a folder that does not exist", dir_ + "/missing/s.png"},
      {"no file name", ""},
  };
  for (const auto& r : refused) EXPECT_EQ(shot(r.path, 200, 150), "BOOL:false") << r.what;
  // The path is a good one here; the width of 0 alone makes the call fail.
  EXPECT_EQ(shot(dir_ + "/z.png", 0, 150), "BOOL:false");
}

}  // namespace

namespace {

// The window snapshot of a container whose browser window is hidden (the
// printed picture leaves it out) still holds the page: the browser's view
// draws it at the browser window's place.
TEST_F(QORIBCObjectTest, SnapshotDrawsAHiddenBrowserThroughItsView) {
  SetWindowPos(w_, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER);
  HWND shell = FindShellEmbeddingWindow(c_->window);
  ASSERT_NE(shell, nullptr);
  // Takes a new snapshot and gives the colour at the middle of the browser window. The snapshot
  // belongs to the caller, so it is deleted here, after being deselected, because GDI does not
  // delete a bitmap that is still selected.
  const auto pageColourAtMiddle = [&]() {
    HBITMAP snapshot = QORIBCWindowBitmap(c_->window);
    EXPECT_NE(snapshot, nullptr);
    if (snapshot == nullptr) return 0u;
    BITMAP info{};
    GetObjectA(snapshot, sizeof info, &info);
    qorhs::testing::DibCanvas picture(info.bmWidth, info.bmHeight, 0);
    HDC memory = CreateCompatibleDC(picture.dc);
    HGDIOBJ old = SelectObject(memory, snapshot);
    BitBlt(picture.dc, 0, 0, info.bmWidth, info.bmHeight, memory, 0, 0, SRCCOPY);
    SelectObject(memory, old);
    DeleteDC(memory);
    DeleteObject(snapshot);
    RECT browser{};
    GetWindowRect(shell, &browser);
    // The middle is worked out in screen coordinates and then moved into the container window's
    // client area, which is how the snapshot is indexed.
    POINT middle{(browser.left + browser.right) / 2, (browser.top + browser.bottom) / 2};
    ScreenToClient(c_->window, &middle);
    // The mask drops the top byte and leaves the colour, 0x00FF00 for the page's green background.
    return picture.At(middle.x, middle.y) & 0xFFFFFFu;
  };
  EXPECT_EQ(pageColourAtMiddle(), 0x00FF00u);
  // The flags change visibility alone. Position and size stay, so the second snapshot is read at
  // the same point as the first.
  SetWindowPos(shell, nullptr, 0, 0, 0, 0, SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
  EXPECT_EQ(pageColourAtMiddle(), 0x00FF00u);
  SetWindowPos(shell, nullptr, 0, 0, 0, 0, SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
}

}  // namespace
