// Events into page script (expando handlers, listeners of container objects)
// and the call-queue members of the QORHS object, through real pages.
#include "htmlhost/behaviors/delayed_mouse_up.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/calls/dispatch_lists.h"

#include "core/comptr.h"
#include "core/marshal.h"
#include "core/wbflags.h"
#include "htmlhost/container_browser.h"
#include "htmlhost/browser_container.h"
#include "script/dispatch.h"
#include "script/return_data.h"
#include "script/variant_bridge.h"
#include "startup/globals.h"

#include <plat/guids.h>
#include <plat/ole.h>
#include <plat/testing/clock.h>
#include <plat/user.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "tests/htmlhost/container_fixture.h"

namespace {

// Puts type and value into one text, so a single comparison checks both: an unsigned zero gives
// "UI4:0", which differs from "I4:0". Types without a case of their own show only their number.
std::string Describe(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_NULL: return "NULL";
    case VT_I4: return "I4:" + std::to_string(v.lVal);
    case VT_UI4: return "UI4:" + std::to_string(v.ulVal);
    case VT_BSTR: return "BSTR:" + Narrow(v.bstrVal);
    default: return "VT:" + std::to_string(v.vt);
  }
}

// Runs each test in a real page and checks afterwards that no queued calls or marshal blocks were
// left behind.
class ApcEventsTest : public PageHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost("qapce"));
    // The baselines are taken after the host has started, so whatever the start itself keeps alive
    // does not count as a leak.
    liveCalls_ = QORAPCLiveCount();
    blocks_ = LiveMarshalBlockCount();
  }
  void TearDown() override {
    // This reference has to go before the browser stops and before the counts are compared. It is
    // null when no page was opened.
    if (ibc_ != nullptr) ibc_->Release();
    StopBrowser();
    // The counts are compared after the browser has stopped but before the host does. Calls and
    // blocks are measured against the baseline, while the pending count has to be exactly zero.
    EXPECT_EQ(QORAPCLiveCount(), liveCalls_);
    EXPECT_EQ(LiveMarshalBlockCount(), blocks_);
    EXPECT_EQ(QORPendingCount(), 0u);
    StopHost();
  }
  // Opens the page with the container object as the global "ibc".
  HWND Open(const std::string& html) {
    HWND w = OpenPage("ev", WritePage(html));
    if (w == nullptr) return nullptr;
    // The fixture keeps this reference until TearDown. A second Open in the same test would
    // overwrite the pointer without releasing the first object, so each test opens one page.
    ibc_ = NewQORIBCObject(GetWindowContainer(w));
    SetGlobal(w, u"ibc", ibc_);
    return w;
  }
  // Runs statements in the page.
  static void Run(HWND w, const std::string& statements) { Eval(w, "0; " + statements, false); }
  // Answers String(expr) of an expression, or "throws <number>".
  static std::string Eval(HWND w, const std::string& expr, bool expression = true) {
    std::u16string code = Wide(expr);
    // The text is placed inside String( ), so it has to be a single expression. A script error
    // becomes text such as "throws -2147352562" and can be compared like an ordinary answer.
    if (expression) code = u"try { window.__r = String(" + code + u"); } catch (e) { window.__r = 'throws ' + e.number; }";
    return RunAndRead(w, code);
  }
  // An empty log reads as "", which is how the tests check that nothing was called.
  static std::string Log(HWND w) { return Eval(w, "log.join(',')"); }

  CQORDispatchEx* ibc_ = nullptr;
  LONG liveCalls_ = 0;
  std::size_t blocks_ = 0;
};

// The handlers log their name and arguments without a separator: f called with 3 logs "f3", and g
// with 'p' and 'q' logs "gpq". The listeners a1, a2 and b1 return 1, 2 and 3, so an answer can be
// traced to its function.
const char kPage[] =
    "<html><script>var log = [];\n"
    "function a1(x) { log.push('a1:' + x); return 1; }\n"
    "function a2(x) { log.push('a2:' + x); return 2; }\n"
    "function b1(x) { log.push('b1:' + x); return 3; }\n"
    "function f(v) { log.push('f' + (v === undefined ? '' : v)); }\n"
    "function g(a, b) { log.push('g' + a + b); }\n"
    "function tick() { log.push('tick'); }\n"
    "function faster() { log.push('fast'); }\n"
    "</script><body></body></html>";

TEST_F(ApcEventsTest, ListenersOfAnEventNameAreCalledAndAnswerOneElementEach) {
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Eval(w, "[ibc.AddEventListener('a', a1) > 0, ibc.AddEventListener('a', a2) > 0,"
                    " ibc.AddEventListener('b', b1) > 0]"),
            "true,true,true");
  // The answer is an automation array, which script can read only through VBArray. Its elements
  // follow the order in which the listeners were added.
  EXPECT_EQ(Eval(w, "new VBArray(ibc.FireEvent('a', 7)).toArray()"), "1,2");
  EXPECT_EQ(Log(w), "a1:7,a2:7");
  // "async:" returns at once; the listeners run on later message turns.
  EXPECT_EQ(Eval(w, "new VBArray(ibc.FireEvent('async:b', 8)).toArray().length"), "1");
  // Read before any messages are pumped, so the asynchronous listener must not show up yet. The
  // single answer element above stood for it although it had not run.
  EXPECT_EQ(Log(w), "a1:7,a2:7");
  Pump();
  EXPECT_EQ(Log(w), "a1:7,a2:7,b1:8");
  // A removed id is gone; removing it again answers 104.
  EXPECT_EQ(Eval(w, "(function(){ var id = ibc.AddEventListener('c', b1);"
                    " return [ibc.RemoveEventListener(id), ibc.RemoveEventListener(id)]; })()"),
            "0,104");
  DestroyWindow(w);
}

TEST_F(ApcEventsTest, NativeListenersOtherThanContainerObjectsAreSkipped) {
  HWND w = Open(kPage);
  // A native object of the wrong kind, registered as the first listener, to show that skipping it
  // does not shift the answers of those behind it.
  CQORDispatchEx* other = QORCreateReturnObject(w, 0, 0, 0, 1);
  SetGlobal(w, u"ret", other);
  // The test gives up its own reference here; from now on the object is used through the page's
  // global.
  other->Release();
  Run(w, "ibc.AddEventListener('a', ret); ibc.AddEventListener('a', a1);");
  // The result object is not called: its element stays empty.
  EXPECT_EQ(Eval(w, "(function(){ var r = new VBArray(ibc.FireEvent('a', 1)).toArray();"
                    " return [r.length, typeof r[0], r[1]]; })()"),
            "2,undefined,1");
  // A container object as listener calls the event's own name in its page.
  EXPECT_EQ(Eval(w, "ibc.AddEventListener('g', ibc) > 0"), "true");
  // The listener is the container object itself, so the event name picks the page function g,
  // which logs "gxy".
  Eval(w, "ibc.FireEvent('g', 'x', 'y')");
  EXPECT_EQ(Log(w), "a1:1,gxy");
  // Without the window's behaviour sink nothing is called.
  RemovePropA(GetBrowserControlWindow(w), kQORBehaviorInitProperty);
  // One call passes only the event name and the other no arguments at all; both have to give 2
  // once the sink is gone.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT event;
  VariantInit(&event);
  event.vt = VT_BSTR;
  event.bstrVal = SysAllocString(u"a");
  DISPPARAMS one{&event, nullptr, 1, 0};
  VARIANT result;
  VariantInit(&result);
  EXPECT_EQ(QORIBCInvokeRegisteredObject(ibc_, &one, &result), 2);
  // The result stays empty, so a caller cannot take the failed call for an answer.
  EXPECT_EQ(result.vt, VT_EMPTY);
  EXPECT_EQ(QORIBCInvokeRegisteredObject(ibc_, &none, &result), 2);
  VariantClear(&event);
  EXPECT_EQ(Log(w), "a1:1,gxy");
  DestroyWindow(w);
}

TEST_F(ApcEventsTest, ExpandoHandlerFiresOnTheOwnerThread) {
  HWND w = Open(kPage);
  VARIANT arg;
  VariantInit(&arg);
  VARIANT result;
  VariantInit(&result);
  // Never assigned: 2, nothing called.
  EXPECT_EQ(CQORDispatchEx::FireEvent(u"onping", ibc_, &arg, &result, 0), 2);
  // The handler returns three times its argument, so passing 4 has to give 12.
  Run(w, "ibc.onping = function (v) { log.push('ping' + v); return v * 3; }; ibc.plain = 5;");
  VariantSetInt(&arg, 4);
  EXPECT_EQ(CQORDispatchEx::FireEvent(u"onping", ibc_, &arg, &result, 0), 0);
  // The call takes the argument over and leaves the variant empty, so it has to be filled again
  // before the next event.
  EXPECT_EQ(arg.vt, VT_EMPTY);
  EXPECT_EQ(VariantToInt(result), 12);
  VariantClear(&result);
  // The handler's cookie stays: it fires again.
  VariantSetInt(&arg, 1);
  // The result pointer may be null when the caller does not need the answer.
  EXPECT_EQ(CQORDispatchEx::FireEvent(u"onping", ibc_, &arg, nullptr, 0), 0);
  // A value that is no object answers 2.
  EXPECT_EQ(CQORDispatchEx::FireEvent(u"plain", ibc_, nullptr, nullptr, 0), 2);
  // A list with 0x40: its items are the arguments.
  JSARRAY list;
  QORArgListAddInt(&list, 2, QORARG_END);
  EXPECT_EQ(CQORDispatchEx::FireEventArgs(0, ibc_, u"onping", &list, nullptr), 0);
  // The attempt on "plain" left no entry, and the list delivered its item as a plain argument,
  // giving "ping2".
  EXPECT_EQ(Log(w), "ping4,ping1,ping2");
  DestroyWindow(w);
}

TEST_F(ApcEventsTest, QueueAPCFreezeAndUnfreezeRunOnlyTheNewestCall) {
  HWND w = Open(kPage);
  // The freeze applies to one function name in one container, so the unfreeze has to name the same
  // pair.
  EXPECT_EQ(Eval(w, "external.QORFreezeAPC('f', external)"), "0");
  // All three calls are accepted with 0 although the name is frozen. The "async:" form counts as
  // the same function, so it replaces the two calls before it.
  EXPECT_EQ(Eval(w, "[external.QORQueueAPC(external, 'f', '', 0, '', 1),"
                    " external.QORQueueAPC(external, 'f', '', 0, '', 2),"
                    " external.QORQueueAPC(external, 'async:f', '', 0, '', 3)].join(';')"),
            "0;0;0");
  // Pumping while frozen has to deliver nothing.
  Pump();
  EXPECT_EQ(Log(w), "");
  EXPECT_EQ(Eval(w, "external.QORUnfreezeAPC('f', external)"), "0");
  // The unfreeze releases the kept call, which arrives with the next messages. Only the argument 3
  // is left; 1 and 2 were replaced.
  Pump();
  EXPECT_EQ(Log(w), "f3");
  // Not frozen: 0 and nothing delivered.
  EXPECT_EQ(Eval(w, "external.QORUnfreezeAPC('f', external)"), "0");
  // A script array as argument: its elements are the arguments.
  Eval(w, "external.QORQueueAPC(external, 'g', null, 0, '', ['p', 'q'])");
  Pump();
  EXPECT_EQ(Log(w), "f3,gpq");
  // One argument throws DISP_E_BADPARAMCOUNT; an object without container gives [2].
  EXPECT_EQ(Eval(w, "external.QORQueueAPC(external)"), "throws -2147352562");
  EXPECT_EQ(Eval(w, "external.QORQueueAPC({}, 'f')"), "2");
  // An empty function name is refused with a return code and not with a script error.
  EXPECT_EQ(Eval(w, "external.QORQueueAPC(external, '')"), "2");
  DestroyWindow(w);
}

TEST_F(ApcEventsTest, DelayedQueueAPCWithTimerNamesIntervalsAndReset) {
  HWND w = Open(kPage);
  // Time moves only through Advance, so the timer checks do not depend on how fast the machine is.
  plat::testing::VirtualClock clock;
  // A delayed call answers two elements: the status, 0 on success, and the handle used to re-time
  // or cancel it.
  EXPECT_EQ(Eval(w, "(window.h = external.QORQueueAPC(external, 'tick', null, 't:1000', 'interval')).length"), "2");
  EXPECT_EQ(Eval(w, "h[0]"), "0");
  // Messages are pumped after each step, so every elapsed period is delivered before the next one
  // begins.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(1000);
    Pump();
  }
  EXPECT_EQ(Log(w), "tick,tick,tick");
  // The same timer name with 500 ms replaces the call and its period.
  Run(w, "log.length = 0; window.h2 = external.QORQueueAPC(external, 'faster', null, 't:500', 'interval');");
  // Two steps of 500 ms give two "fast" entries. They add up to a full period of the old 1000 ms
  // timer, so a missing "tick" shows that the old call was replaced.
  for (int i = 0; i < 2; ++i) {
    clock.Advance(500);
    Pump();
  }
  EXPECT_EQ(Log(w), "fast,fast");
  // The first reset cancels the timer and uses up its handle, so the second answers 2, like the
  // plain number after it.
  EXPECT_EQ(Eval(w, "external.QORAPCResetTimeout(h2[1])"), "0");
  EXPECT_EQ(Eval(w, "external.QORAPCResetTimeout(h2[1])"), "2");
  EXPECT_EQ(Eval(w, "external.QORAPCResetTimeout(5)"), "2");
  // Six periods of 500 ms would fit in here if the timer were still running.
  clock.Advance(3000);
  Pump();
  EXPECT_EQ(Log(w), "fast,fast");
  // Digits only: no delay, the call runs at once; "Interval" adds nothing.
  Run(w, "log.length = 0; window.h3 = external.QORQueueAPC(external, 'tick', null, '1000', 'Interval');");
  // Without a delay there is no timer to name, so the answer holds only the status and no handle.
  EXPECT_EQ(Eval(w, "h3.length"), "1");
  Pump();
  // The call has already run once; the extra time shows that it does not repeat.
  clock.Advance(3000);
  Pump();
  EXPECT_EQ(Log(w), "tick");
  // A one-shot delay re-timed by QORAPCSetTimeout.
  Run(w, "log.length = 0; window.h4 = external.QORQueueAPC(external, 'tick', null, 2000);");
  EXPECT_EQ(Eval(w, "external.QORAPCSetTimeout(h4[1], 100)"), "0");
  EXPECT_EQ(Eval(w, "external.QORAPCSetTimeout(7, 100)"), "2");
  // Only 100 ms pass, far less than the original 2000, so a tick proves that the new delay took
  // effect.
  clock.Advance(100);
  Pump();
  EXPECT_EQ(Log(w), "tick");
  DestroyWindow(w);
}

TEST_F(ApcEventsTest, DelayHandlesAreHandlesOfTheirOwnKind) {
  HWND w = Open(kPage);
  plat::testing::VirtualClock clock;
  Run(w, "window.d = new VBArray(external.QORQueueAPC(external, 'tick', null, 'd:1000')).toArray()[1];");
  // Status 0, then kind 4 for a delay handle, then two empty elements. The event object made
  // further down reports kind 5.
  EXPECT_EQ(Eval(w, "new VBArray(external.QORGetIdInfo(d)).toArray().join('|')"), "0|4||");
  // Members that want another kind of handle refuse it with their own error.
  struct Case {
    const char* call;
    const char* answer;
  } cases[] = {
      {"external.QORSignalEventObject(d, 'x')", "2"},
      {"external.QORWaitEventObject(d, 0, 1)", "2"},
      {"external.QORDestroyEventObject(d)", "2"},
      {"new VBArray(external.QORCallFunctionFromPlugin(d, 'f')).toArray().join()", "2"},
      {"external.QORUnloadPlugin(d, 0)", "2"},
      {"external.QORResetProfiler(d)", "2"},
  };
  // The handle is live during all of these calls, so each 2 comes from its kind and not from being
  // stale.
  for (const Case& c : cases) EXPECT_EQ(Eval(w, c.call), c.answer) << c.call;
  // The delay members refuse handles of other kinds.
  Run(w, "window.e = new VBArray(external.QORCreateEventObject('no delay')).toArray()[1];");
  // The same check the other way round: a live event handle is refused by the delay members.
  EXPECT_EQ(Eval(w, "external.QORAPCSetTimeout(e, 10)"), "2");
  EXPECT_EQ(Eval(w, "external.QORAPCResetTimeout(e)"), "2");
  EXPECT_EQ(Eval(w, "new VBArray(external.QORGetIdInfo(e)).toArray()[1]"), "5");
  // The delay handle itself still works, and is spent by the reset.
  EXPECT_EQ(Eval(w, "external.QORAPCSetTimeout(d, 500)"), "0");
  EXPECT_EQ(Eval(w, "external.QORAPCResetTimeout(d)"), "0");
  EXPECT_EQ(Eval(w, "external.QORAPCResetTimeout(d)"), "2");
  // A spent handle gives only the error, without kind or further elements.
  EXPECT_EQ(Eval(w, "new VBArray(external.QORGetIdInfo(d)).toArray().join('|')"), "2");
  // Goes past both the original 1000 ms and the later 500 ms, so a timer that survived the reset
  // would log a tick.
  clock.Advance(2000);
  Pump();
  EXPECT_EQ(Log(w), "");
  DestroyWindow(w);
}

// The object scope of these tests: it wraps the object whose cookie its
// instance data holds and revokes that cookie when it goes.
HRESULT ScopeInvoke(CQORDispatchEx* object, DISPID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                    IServiceProvider*) {
  // Frees the instance data at the end of the object's life. The data is null if the object goes
  // before any was attached, so the cookie is revoked only when there is data.
  if (object->inCallback() == QORDISPEX_DESTROYING) {
    auto* data = static_cast<QORObjectScopeData*>(object->instanceData());
    if (data != nullptr) RevokeGITCookie(data->wrapped);
    delete data;
    // Cleared so that the object does not keep a pointer to freed memory.
    object->setInstanceData(nullptr);
    return S_OK;
  }
  if (result != nullptr) VariantInit(result);
  // Construction has to succeed or the object could not be made. Other calls are refused, so a
  // listener call can only succeed by going to the wrapped object.
  return object->inCallback() == QORDISPEX_CONSTRUCTING ? S_OK : DISP_E_MEMBERNOTFOUND;
}

// Knows no names and sets the id to unknown, so a caller does not read an old value.
HRESULT ScopeLookup(CQORDispatchEx*, const WCHAR*, DWORD, DISPID* id) {
  if (id != nullptr) *id = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

TEST_F(ApcEventsTest, ElementListenersAreSkippedAndObjectScopesCallWhatTheyWrap) {
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  // The body has a method of the event's name, yet as an element it is not called.
  Run(w, "document.body.a = function (x) { log.push('body:' + x); return 9; };"
         "window.wrapped = { a: function (x) { log.push('scoped:' + x); return 4; } };");
  VARIANT wrapped;
  ASSERT_EQ(ReadGlobal(w, u"wrapped", &wrapped), S_OK);
  ASSERT_EQ(wrapped.vt, VT_DISPATCH);
  CQORDispatchEx* scope = CQORDispatchEx::New(u"QORHSObjectScope", w, ScopeLookup, ScopeInvoke, QORDISPEX_RAW);
  ASSERT_NE(scope, nullptr);
  // The scope object owns this from setInstanceData on; ScopeInvoke deletes it and revokes the
  // cookie when the object is destroyed.
  auto* data = new QORObjectScopeData;
  data->window = w;
  // The global interface table holds its own reference under this cookie, so the variant can be
  // cleared right after.
  data->wrapped = GITRegisterInterface(wrapped.pdispVal);
  scope->setInstanceData(data);
  VariantClear(&wrapped);
  SetGlobal(w, u"scope", scope);
  scope->Release();
  // The order matters for the answer: body is element 0, the scope element 1 and a1 element 2.
  Run(w, "ibc.AddEventListener('a', document.body); ibc.AddEventListener('a', scope);"
         "ibc.AddEventListener('a', a1);");
  // The body's function would have returned 9, but its element stays undefined. The 4 comes from
  // the wrapped object's method and the 1 from a1.
  EXPECT_EQ(Eval(w, "(function(){ var r = new VBArray(ibc.FireEvent('a', 5)).toArray();"
                    " return [r.length, typeof r[0], r[1], r[2]]; })()"),
            "3,undefined,4,1");
  EXPECT_EQ(Log(w), "scoped:5,a1:5");
  DestroyWindow(w);
}

TEST_F(ApcEventsTest, ElementEventsAnswerTheHandlersValue) {
  HWND w = Open(
      "<html><script>var log = [], mode = '';\n"
      "function setUp() { document.getElementById('d').attachEvent('onclick', function () {\n"
      "  var e = window.event; log.push(mode + ':' + e.getAttribute('QOREventData'));\n"
      "  if (mode == 'answer') e.setAttribute('QORReturnValue', 42);\n"
      "  if (mode == 'value') e.returnValue = 7;\n"
      "  if (mode == 'cancel') e.returnValue = false; }); }\n"
      "</script><body><div id='d'></div></body></html>");
  ASSERT_NE(w, nullptr);
  Run(w, "setUp(); window.el = document.getElementById('d');");
  VARIANT element;
  ASSERT_EQ(ReadGlobal(w, u"el", &element), S_OK);
  ASSERT_EQ(element.vt, VT_DISPATCH);
  // In "answer" the attribute set by the handler supplies the result, 42. In "value" it is the
  // event's own returnValue, 7. "cancel" returns false, and "none" fires an event without a
  // handler; both report not fired with an unsigned zero.
  struct Case {
    const char* mode;
    const char16_t* event;
    bool withAttribute;
    VARIANT_BOOL fired;
    const char* result;
  } cases[] = {
      {"answer", u"onclick", true, VARIANT_TRUE, "I4:42"},
      {"value", u"onclick", false, VARIANT_TRUE, "I4:7"},
      {"cancel", u"onclick", false, VARIANT_FALSE, "UI4:0"},
      {"none", u"onping", true, VARIANT_FALSE, "UI4:0"},
  };
  for (const Case& k : cases) {
    Run(w, std::string("mode = '") + k.mode + "';");
    VARIANT value;
    // Built for every row, though only rows with an attribute pass it on. The clear at the end of
    // the loop frees it for the others.
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(u"v");
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(QORFireElementEvent(element.pdispVal, k.event, k.withAttribute ? u"QOREventData" : nullptr,
                                  k.withAttribute ? &value : nullptr, &result),
              k.fired)
        << k.mode;
    EXPECT_EQ(Describe(result), k.result) << k.mode;
    if (k.withAttribute) {
      // The event took the text over, so the caller's variant is left empty and clearing it again
      // does no harm.
      EXPECT_EQ(value.vt, VT_EMPTY) << k.mode;
    }
    VariantClear(&value);
    VariantClear(&result);
  }
  // There is no entry for "none", because no handler was attached to that event. Rows fired
  // without the attribute read it as null.
  EXPECT_EQ(Log(w), "answer:v,value:null,cancel:null");
  VariantClear(&element);
  DestroyWindow(w);
}

TEST_F(ApcEventsTest, ElementEventsCarryTheArgumentListAsAnArray) {
  HWND w = Open(
      "<html><script>var log = [];\n"
      "function setUp() { document.getElementById('d').attachEvent('onclick', function () {\n"
      "  var d = window.event.getAttribute('QOREventData');\n"
      "  log.push(d == null ? 'none' : typeof d == 'unknown' || typeof d == 'object'\n"
      "    ? new VBArray(d).toArray().join('|') : String(d));\n"
      "  window.event.setAttribute('QORReturnValue', 9); }); }\n"
      "</script><body><div id='d'></div></body></html>");
  ASSERT_NE(w, nullptr);
  Run(w, "setUp(); window.el = document.getElementById('d');");
  VARIANT element;
  ASSERT_EQ(ReadGlobal(w, u"el", &element), S_OK);
  ASSERT_EQ(element.vt, VT_DISPATCH);
  // Mixes a number, a text and an object, so the array the handler receives has to carry different
  // types: "3|b|[object]".
  JSARRAY list;
  QORArgListAddInt(&list, 3, QORARG_END);
  QORArgListAddString(&list, "b");
  QORArgListAddDispatch(&list, element.pdispVal, QORARG_END);
  JSARRAY empty;
  // An empty list reaches the handler as no data, yet its answer 9 is still read because a data
  // name was given. Without a name neither the data nor the answer passes through.
  struct Case {
    JSARRAY* list;
    const char16_t* dataName;
    const char* result;
  } cases[] = {
      {&list, u"QOREventData", "I4:9"},
      {&empty, u"QOREventData", "I4:9"},
      {&list, nullptr, "EMPTY"},  // without data the handler's answer is not read
  };
  for (const Case& k : cases) {
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(FireElementEventWithArgs(element.pdispVal, u"onclick", k.dataName, k.list, &result), VARIANT_TRUE);
    EXPECT_EQ(Describe(result), k.result);
    VariantClear(&result);
  }
  // The list keeps its items: the event got copies.
  EXPECT_EQ(QORArgListCount(&list), 3);
  EXPECT_EQ(Log(w), "3|b|[object],none,none");
  // The caller still owns the list after the events and has to clear it.
  QORArgListClear(&list);
  VariantClear(&element);
  DestroyWindow(w);
}

TEST_F(ApcEventsTest, DelayedMouseUpFiresOnceAfterItsDelay) {
  HWND w = Open(
      "<html><script>var log = [];\n"
      "function setUp() { document.getElementById('d').attachEvent('onmouseup', function () {\n"
      "  log.push('up'); }); }\n"
      "</script><body><div id='d'></div></body></html>");
  ASSERT_NE(w, nullptr);
  Run(w, "setUp(); window.el = document.getElementById('d');");
  VARIANT element;
  ASSERT_EQ(ReadGlobal(w, u"el", &element), S_OK);
  ASSERT_EQ(element.vt, VT_DISPATCH);
  plat::testing::VirtualClock clock;
  // The count is compared with this baseline, so elements already waiting would not disturb the
  // test.
  const size_t waiting = DelayedMouseUpCount();
  const UINT_PTR id = StartDelayedMouseUp(w, element.pdispVal, 10);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(DelayedMouseUpCount(), waiting + 1);
  // Half of the 10 ms delay; the next step of 5 ms completes it, and only then may the handler
  // run.
  clock.Advance(5);
  Pump();
  EXPECT_EQ(Log(w), "");
  clock.Advance(5);
  Pump();
  EXPECT_EQ(Log(w), "up");
  EXPECT_EQ(DelayedMouseUpCount(), waiting);
  // One shot: the timer is gone.
  clock.Advance(50);
  Pump();
  EXPECT_EQ(Log(w), "up");
  // A timer that keeps no element is only killed; nothing starts without
  // an element or a window.
  DelayedMouseUpTimer(w, WM_TIMER, id, 0);
  // A return of 0 means that no timer was started.
  EXPECT_EQ(StartDelayedMouseUp(w, nullptr, 10), 0u);
  EXPECT_EQ(StartDelayedMouseUp(nullptr, element.pdispVal, 10), 0u);
  EXPECT_EQ(Log(w), "up");
  VariantClear(&element);
  DestroyWindow(w);
}

TEST_F(ApcEventsTest, DelayedMouseUpOfAWindowThatWentAwayReleasesTheElement) {
  HWND w = Open("<html><body><div id='d'></div></body></html>");
  ASSERT_NE(w, nullptr);
  Run(w, "window.el = document.getElementById('d');");
  VARIANT element;
  ASSERT_EQ(ReadGlobal(w, u"el", &element), S_OK);
  ASSERT_EQ(element.vt, VT_DISPATCH);
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  // The window needs no behaviour of its own; it only has to exist when the timer starts and be
  // gone before the timer fires.
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "DelayedMouseUpTest";
  RegisterClassExA(&wc);
  HWND gone = CreateWindowExA(0, "DelayedMouseUpTest", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(gone, nullptr);
  const size_t waiting = DelayedMouseUpCount();
  // Release returns the remaining count, so this pair reads the element's reference count without
  // changing it.
  element.pdispVal->AddRef();
  const ULONG before = element.pdispVal->Release();
  ASSERT_NE(StartDelayedMouseUp(gone, element.pdispVal, 10), 0u);
  // No messages are pumped in between, so the timer of this window gets no chance to release the
  // element itself.
  DestroyWindow(gone);
  // The next start drops the element kept for the window that is gone.
  const UINT_PTR id = StartDelayedMouseUp(w, element.pdispVal, 10);
  ASSERT_NE(id, 0u);
  // One more than the baseline and not two: the new element is counted and the one of the lost
  // window is not.
  EXPECT_EQ(DelayedMouseUpCount(), waiting + 1);
  // Calls the timer procedure directly, so the element is released without waiting for the delay.
  DelayedMouseUpTimer(w, WM_TIMER, id, 0);
  EXPECT_EQ(DelayedMouseUpCount(), waiting);
  element.pdispVal->AddRef();
  // Back at the count read earlier, so both starts gave up their references, including the one
  // whose timer never ran.
  EXPECT_EQ(element.pdispVal->Release(), before);
  VariantClear(&element);
  // The class can be removed only once its window is gone.
  UnregisterClassA("DelayedMouseUpTest", nullptr);
  DestroyWindow(w);
}

}  // namespace
