// The element sink of behaviours on pages in real containers: element events
// reach the sink through the element's connection point and become the
// behaviour's state, its protected "onclick", and re-read properties.
#include "htmlhost/behaviors/behavior.h"
#include "htmlhost/behaviors/behavior_control_host.h"
#include "htmlhost/behaviors/behavior_events.h"
#include "htmlhost/behaviors/delayed_mouse_up.h"
#include "tests/htmlhost/container_fixture.h"

#include "core/list.h"
#include "core/text.h"
#include "core/vars.h"
#include "startup/macros.h"
#include "startup/skinrecord.h"

#include "ui/container_record.h"

#include <plat/testing/clock.h>

#include <cstdlib>

namespace {

class BehaviorEventsTest : public BehaviorPageHostTest {
 protected:
  BehaviorEventsTest() : BehaviorPageHostTest("qbev", true) {}
  // The live behaviour on the element of that id (one reference), or null.
  static CQORElementBehavior* BehaviorOf(const char* elementId) {
    for (DWORD id = 1; id < 4096; ++id) {
      CQORElementBehavior* b = CQORElementBehavior::FromId(id);
      if (!b) continue;
      if (b->ElementId() == elementId && b->DocumentReady()) return b;
      b->Release();
    }
    return nullptr;
  }
  // A left click made of its down and up events, then the posted "onclick".
  static std::string Click(HWND w) {
    const std::string r = Eval(w, u"var e = document.createEventObject(); e.button = 1; b.fireEvent('onmousedown', e);"
                                  u"e = document.createEventObject(); e.button = 1; e.clientX = 20; e.clientY = 12;"
                                  u"b.fireEvent('onmouseup', e); 1");
    Pump();
    return r;
  }
};

constexpr char kEventsButtonPage[] =
    "<html><body><div id=b style='behavior:url(#default#QORButton);width:100px;height:20px' %s>Go</div>"
    "<script>var clicks = 0, seen = []; var b = document.getElementById('b');"
    "b.attachEvent('onclick', function () { ++clicks; });"
    "document.attachEvent('onclick', function () { seen.push('page-click'); });"
    "</script></body></html>";

std::string EventsButtonPage(const char* attributes) {
  char page[512];
  std::snprintf(page, sizeof page, kEventsButtonPage, attributes);
  return page;
}

// With a time-out, a click within it of the last accepted one is refused
// and logged; a click after it passes. The native click never reaches the
// page: only the behaviour's own "onclick" does.
TEST_F(BehaviorEventsTest, ProtectionTimeOutRefusesAClickTooSoonAfterTheLast) {
  plat::testing::VirtualClock clock(50000);
  HWND w = OpenPage("bev", WritePage(EventsButtonPage("ProtectAgainstAccidentalClick=500")));
  ASSERT_NE(w, nullptr);
  Pump();
  CQORElementBehavior* b = BehaviorOf("b");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->EventSinkConnected());

  Click(w);
  EXPECT_EQ(Eval(w, u"clicks"), "1");
  EXPECT_EQ(b->EventState().stateWord & 0xFFFF, 1u);  // back over the element after the up
  clock.Advance(300);
  Click(w);
  EXPECT_EQ(Eval(w, u"clicks"), "1");
  EXPECT_EQ(CountLinesWith("*** Protected Against Accidental Click: [TIMEOUT]"), 1u);
  EXPECT_EQ(CountLinesWith("Id: \"b\", Timeout: 500"), 1u);
  clock.Advance(300);  // 600 ms after the accepted click
  Click(w);
  EXPECT_EQ(Eval(w, u"clicks"), "2");
  EXPECT_EQ(CountLinesWith("[TIMEOUT]"), 1u);
  // The page's handlers heard the behaviour's two "onclick" events; the
  // native click of the element reaches neither the element's nor the document's.
  EXPECT_EQ(Eval(w, u"b.fireEvent('onclick'); seen.join() + ':' + clicks"), "page-click,page-click:2");
  b->Release();
}

// -1: the first click passes and latches; later ones are refused with the
// once line until the property changes.
TEST_F(BehaviorEventsTest, ProtectionOnceLatchesUntilThePropertyChanges) {
  plat::testing::VirtualClock clock(50000);
  HWND w = OpenPage("bev", WritePage(EventsButtonPage("ProtectAgainstAccidentalClick=-1")));
  ASSERT_NE(w, nullptr);
  Pump();
  Click(w);
  EXPECT_EQ(Eval(w, u"clicks"), "1");
  clock.Advance(5000);
  Click(w);
  Click(w);
  EXPECT_EQ(Eval(w, u"clicks"), "1");
  EXPECT_EQ(CountLinesWith("*** Protected Against Accidental Click: [ONCE]"), 2u);
  Eval(w, u"b.ProtectAgainstAccidentalClick = -1; 1");  // a change of the property clears the latch
  Click(w);
  EXPECT_EQ(Eval(w, u"clicks"), "2");
  Click(w);
  EXPECT_EQ(Eval(w, u"clicks"), "2");
  EXPECT_EQ(CountLinesWith("[ONCE]"), 3u);
}

// A double click becomes a second down and, 10 ms later, a second up on
// the element; the double click itself is cancelled.
TEST_F(BehaviorEventsTest, DoubleClickGivesASecondDownAndUpPair) {
  plat::testing::VirtualClock clock(50000);
  HWND w = OpenPage("bev", WritePage(EventsButtonPage("")));
  ASSERT_NE(w, nullptr);
  Pump();
  EXPECT_EQ(Eval(w, u"var order = [];"
                    u"['mousedown', 'mouseup', 'dblclick'].forEach(function (t) {"
                    u"  document.attachEvent('on' + t, function () { order.push(t); }); });"
                    u"[b.fireEvent('ondblclick'), order.join()].join(':')"),
            "false:mousedown");
  Pump();
  EXPECT_EQ(Eval(w, u"order.join()"), "mousedown");
  EXPECT_EQ(DelayedMouseUpCount(), 1u);  // the element waits for its up
  clock.Advance(10);
  Pump();
  EXPECT_EQ(Eval(w, u"order.join()"), "mousedown,mouseup");
  EXPECT_EQ(DelayedMouseUpCount(), 0u);
}

// A disabled behaviour cancels click, key, focus, down and up events, and
// gives no "onclick".
TEST_F(BehaviorEventsTest, ADisabledBehaviourSwallowsInput) {
  plat::testing::VirtualClock clock(50000);
  HWND w = OpenPage("bev", WritePage(EventsButtonPage("QORDisabled=true")));
  ASSERT_NE(w, nullptr);
  Pump();
  CQORElementBehavior* b = BehaviorOf("b");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->EventState().disabled);
  EXPECT_NE(b->EventState().stateWord & kBehaviorStateDisabled, 0u);
  EXPECT_EQ(Eval(w, u"var r = [];"
                    u"['onclick', 'onkeydown', 'onkeypress', 'onkeyup', 'onfocus', 'onmousedown', 'onmouseup',"
                    u" 'onmouseover'].forEach(function (n) { r.push(b.fireEvent(n)); });"
                    u"r.join()"),
            "false,false,false,false,false,false,false,true");
  Click(w);
  EXPECT_EQ(Eval(w, u"clicks"), "0");
  EXPECT_FALSE(b->EventState().pressed);
  // Enabled again by a property change: the next click passes.
  Eval(w, u"b.QORDisabled = false; 1");
  EXPECT_FALSE(b->EventState().disabled);
  EXPECT_EQ(b->EventState().stateWord & kBehaviorStateDisabled, 0u);
  Click(w);
  EXPECT_EQ(Eval(w, u"clicks"), "1");
  b->Release();
}

// Property changes: a class change runs the type's start again (a new skin
// for a class without a Skiff class), "DrawEnabled" is read again, and a
// visibility change shows or hides the behaviour's window.
TEST_F(BehaviorEventsTest, PropertyChangesReReadWhatTheyName) {
  HWND w = OpenPage("bev", WritePage("<html><body><div id=b style='behavior:url(#default#QORButton)'>Go</div>"
                                     "<div id=l style='behavior:url(#default#QORListView);width:100px;height:50px'>"
                                     "</div><script>var b = document.getElementById('b');"
                                     "var l = document.getElementById('l');</script></body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  CQORElementBehavior* b = BehaviorOf("b");
  CQORElementBehavior* l = BehaviorOf("l");
  ASSERT_NE(b, nullptr);
  ASSERT_NE(l, nullptr);
  // Over the element the skin draws state 1; a class change starts the
  // type again with a fresh skin (no Skiff class here).
  Eval(w, u"b.fireEvent('onmouseover'); 1");
  ASSERT_TRUE(b->Skin().HasObject());
  EXPECT_EQ(b->Skin()->state & 0xFFFF, 1u);
  Eval(w, u"b.className = 'other'; 1");
  ASSERT_TRUE(b->Skin().HasObject());
  EXPECT_EQ(b->Skin()->state & 0xFFFF, 0u);
  EXPECT_TRUE(b->StylesChanged());

  EXPECT_TRUE(b->EventState().drawEnabled);
  Eval(w, u"b.DrawEnabled = 0; 1");
  EXPECT_FALSE(b->EventState().drawEnabled);
  Eval(w, u"b.style.QORForceState = 2; 1");
  EXPECT_EQ(b->ForcedState(), 2);

  const HWND list = BehaviorControlHostWindow(l);
  ASSERT_NE(list, nullptr);
  const auto shown = [list] { return (GetWindowLongPtrA(list, GWL_STYLE) & WS_VISIBLE) != 0; };
  EXPECT_TRUE(shown());
  Eval(w, u"l.style.visibility = 'hidden'; 1");
  EXPECT_FALSE(shown());
  Eval(w, u"l.style.visibility = 'visible'; 1");
  EXPECT_TRUE(shown());
  Eval(w, u"l.style.display = 'none'; 1");
  EXPECT_FALSE(shown());
  b->Release();
  l->Release();
}

// A new label becomes the text of the element's skin, and an element that
// sizes itself to its label measures it in the skin's label font.
TEST_F(BehaviorEventsTest, ANewLabelIsTheSkinsTextSizedInTheSkinsFont) {
  HWND w = OpenPage("bevl", WritePage("<html><body><div id=b style='behavior:url(#default#QORButton);"
                                      "-qor-autosize:true;position:absolute'></div>"
                                      "<script>var b = document.getElementById('b');</script></body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  CQORElementBehavior* b = BehaviorOf("b");
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->Skin().HasObject());
  QORBASESKIN* skin = b->Skin().get();
  const auto width = [&](LONG fontHeight, const char16_t* label) {
    skin->titleFont.height = fontHeight;
    Eval(w, (std::u16string(u"b.setAttribute('qorLabel', '") + label + u"'); 1").c_str());
    Pump();
    return std::atol(Eval(w, u"b.style.pixelWidth").c_str());
  };
  const long small = width(10, u"WWWWWW");
  EXPECT_STREQ(skin->label.text.c_str(), "WWWWWW");
  EXPECT_STREQ(skin->ownerText.c_str(), "WWWWWW");
  // The same label again, the skin's font four times as high.
  const long large = width(40, u"WWWWWW");
  EXPECT_GT(small, 2);
  EXPECT_GT(large, small * 2) << "small " << small << ", large " << large;
  b->Release();
}

// Mouse over, down and out drive the state word and the skin's state.
TEST_F(BehaviorEventsTest, MouseStatesFollowOverDownAndOut) {
  HWND w = OpenPage("bev", WritePage(EventsButtonPage("")));
  ASSERT_NE(w, nullptr);
  Pump();
  CQORElementBehavior* b = BehaviorOf("b");
  ASSERT_NE(b, nullptr);
  struct Step {
    const char16_t* event;
    DWORD state;
    bool hover, pressed;
  };
  for (const Step& s : {Step{u"b.fireEvent('onmouseover'); 1", 1, true, false},
                        Step{u"b.fireEvent('onmousedown'); 1", 2, true, true},
                        Step{u"b.fireEvent('onmouseout'); 1", 0, false, true},
                        Step{u"b.fireEvent('onfocus'); 1", 0, false, true}}) {
    Eval(w, s.event);
    EXPECT_EQ(b->EventState().stateWord & 0xFFFF, s.state);
    EXPECT_EQ(b->EventState().hover, s.hover);
    EXPECT_EQ(b->EventState().pressed, s.pressed);
    ASSERT_TRUE(b->Skin().HasObject());
    EXPECT_EQ(b->Skin()->state & 0xFFFF, s.state);
  }
  EXPECT_NE(b->EventState().stateWord & kBehaviorStateFocused, 0u);
  Eval(w, u"b.fireEvent('onblur'); 1");
  EXPECT_EQ(b->EventState().stateWord & kBehaviorStateFocused, 0u);
  b->Release();
}

}  // namespace

namespace {

// Closing a child container's browser unloads its page: every behaviour of
// it, connected sinks included, is detached and released, and the parent's
// behaviours keep working.
TEST_F(BehaviorEventsTest, ClosingAChildContainerReleasesItsBehaviours) {
  plat::testing::VirtualClock clock(50000);
  HWND w = OpenPage("bev", WritePage(EventsButtonPage("")));
  ASSERT_NE(w, nullptr);
  Pump();
  const LONG parentOnly = CQORElementBehavior::Instances();
  SharedHandle<QORBASECONTAINER> parent = GetWindowContainer(w);
  ASSERT_TRUE(parent.HasObject());
  const std::string kid = WritePage(
      "<html><body><div id=k style='behavior:url(#default#QORButton)'>k</div>"
      "<div id=kl style='behavior:url(#default#QORListView);width:50px;height:50px'></div></body></html>",
      "kid.html");
  SharedHandle<QORBASECONTAINER> child = CreateChildContainer(parent, "kid", kid.c_str(), kQor);
  ASSERT_TRUE(child.HasObject());
  Pump();
  // The button, the list and the list's dummies on itself and the body.
  EXPECT_GE(CQORElementBehavior::Instances(), parentOnly + 4);
  CQORElementBehavior* k = BehaviorOf("k");
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(k->EventSinkConnected());
  k->Release();
  const HWND host = child->window;
  child.Release();
  DestroyWindow(host);
  Pump();
  EXPECT_EQ(CQORElementBehavior::Instances(), parentOnly);
  Click(w);
  EXPECT_EQ(Eval(w, u"clicks"), "1");
  parent.Release();
}

}  // namespace

namespace {

// A painted scroll bar: a press above or below the thumb scrolls a tenth of
// the client height; a press on the thumb starts a drag that the mouse
// moves follow, scaled to the content on the bar's right 8 pixels; the up
// ends it.
TEST_F(BehaviorEventsTest, AScrollBarPressPagesAndItsThumbDrags) {
  HWND w = OpenPage("bev", WritePage("<html><body style='margin:0'>"
                                     "<div id=s style='behavior:url(#default#QORScrollBar);position:absolute;left:0;"
                                     "top:0;width:100px;height:100px;overflow:auto'><div style='height:400px'></div>"
                                     "</div><script>var s = document.getElementById('s');"
                                     "function at(type, x, y) { var e = document.createEventObject(); e.button = 1;"
                                     " e.clientX = x; e.clientY = y; s.fireEvent(type, e); return s.scrollTop; }"
                                     "</script></body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  // Client height 100 of 400: the thumb is 25 long and lies at scrollTop / 4.
  EXPECT_EQ(Eval(w, u"at('onmousedown', 50, 90)"), "10");  // below the thumb (0..25)
  EXPECT_EQ(Eval(w, u"at('onmousedown', 50, 95)"), "20");  // below (2.5..27.5)
  EXPECT_EQ(Eval(w, u"at('onmousedown', 50, 2)"), "10");   // above (5..30)
  EXPECT_EQ(Eval(w, u"at('onmouseup', 50, 2)"), "10");
  // On the thumb (2.5..27.5): a drag inside the bar moves one to one...
  EXPECT_EQ(Eval(w, u"at('onmousedown', 50, 20)"), "10");
  EXPECT_EQ(Eval(w, u"at('onmousemove', 50, 25)"), "15");
  EXPECT_EQ(Eval(w, u"at('onmouseup', 50, 25)"), "15");
  EXPECT_EQ(Eval(w, u"at('onmousemove', 50, 40)"), "15");  // no drag after the up
  // ...and on the painted bar (x above 92) scaled by 400 / 100.
  EXPECT_EQ(Eval(w, u"at('onmousedown', 95, 20)"), "15");
  EXPECT_EQ(Eval(w, u"at('onmousemove', 95, 25)"), "35");
  EXPECT_EQ(Eval(w, u"at('onmouseup', 95, 35)"), "35");
}

}  // namespace

namespace {

// Type steps of a property change: a "QORParseInnerText" element expands
// the text script writes; an animated image that does not play shows its
// new stop frame.
TEST_F(BehaviorEventsTest, TypeStepsOfPropertyChanges) {
  ASSERT_NE(LLListInsertString(GlobalVariableList(), "!%who%", 0x7FFFFFFF, StrDupEx("Ana", 0), nullptr,
                               LLITEM_PARAM_HEAP),
            nullptr);
  HWND w = OpenPage("bev", WritePage("<html><body><div id=p style='behavior:url(#default#QORParseInnerText)'>x</div>"
                                     "<div id=a style='behavior:url(#default#QORAnimatedImage)'></div>"
                                     "<script>var p = document.getElementById('p');"
                                     "var a = document.getElementById('a');</script></body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  EXPECT_EQ(Eval(w, u"p.innerText = 'hi %who%'; p.innerText"), "hi Ana");
  EXPECT_EQ(Eval(w, u"p.title = 'plain'; p.innerText"), "hi Ana");
  SetMacroVariable("-!%who%", nullptr);
  CQORElementBehavior* a = BehaviorOf("a");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->Motion(), nullptr);
  Eval(w, u"a.OnStopGoToFrame = 3; 1");
  EXPECT_EQ(a->Motion()->stopFrame, 3);
  EXPECT_EQ(a->Motion()->currentFrame.load(), 3);
  a->Release();
}

}  // namespace

namespace {

// While the browser window is being activated, mouse input to behaviours is
// cancelled; the down or up marks the window as activated.
TEST_F(BehaviorEventsTest, InputWhileTheBrowserActivatesIsCancelled) {
  HWND w = OpenPage("bev", WritePage(EventsButtonPage("")));
  ASSERT_NE(w, nullptr);
  Pump();
  const HWND server = FindIEServerWindow(w);
  ASSERT_NE(server, nullptr);
  SetPropA(server, "IESERVERACTIVATING", reinterpret_cast<HANDLE>(1));
  EXPECT_EQ(Eval(w, u"[b.fireEvent('onmouseover'), b.fireEvent('onmousemove'), b.fireEvent('onmousedown')].join()"),
            "false,false,false");
  EXPECT_NE(GetPropA(server, "IESERVERACTIVATED"), nullptr);
  Click(w);
  EXPECT_EQ(Eval(w, u"clicks"), "0");
  RemovePropA(server, "IESERVERACTIVATING");
  RemovePropA(server, "IESERVERACTIVATED");
  Click(w);
  EXPECT_EQ(Eval(w, u"clicks"), "1");
}

}  // namespace

namespace {

// Keys from the control's window and the focus that Tab moves reach the
// behaviour's element sink: disabled, it swallows the keys (the page hears
// none) and takes no focused state; enabled, both pass.
TEST_F(BehaviorEventsTest, EngineKeysAndFocusReachTheElementSink) {
  HWND w = OpenPage("bev", WritePage("<html><body><input id=t>"
                                     "<div id=b tabindex=1 QORDisabled=true "
                                     "style='behavior:url(#default#QORButton);width:100px;height:20px'>Go</div>"
                                     "<script>var seen = []; var b = document.getElementById('b');"
                                     "['keydown', 'keypress', 'keyup'].forEach(function (n) {"
                                     " document.attachEvent('on' + n, function () { seen.push(n); }); });"
                                     "b.attachEvent('onfocus', function () { seen.push('focus'); });"
                                     "</script></body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  const HWND server = FindIEServerWindow(w);
  ASSERT_NE(server, nullptr);
  CQORElementBehavior* b = BehaviorOf("b");
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->EventState().disabled);
  auto focused = [b] { return (b->EventState().stateWord & kBehaviorStateFocused) != 0; };
  auto typeA = [server] {
    SendMessageA(server, WM_KEYDOWN, 'A', 1);
    SendMessageA(server, WM_CHAR, 'a', 1);
    SendMessageA(server, WM_KEYUP, 'A', 0xC0000001);
  };
  // Tab from the field: the focus moves to the element (its tabindex leads).
  Eval(w, u"document.getElementById('t').focus(); 1");
  SendMessageA(server, WM_KEYDOWN, VK_TAB, 1);
  EXPECT_EQ(Eval(w, u"String(document.activeElement == b)"), "true");
  EXPECT_FALSE(focused());
  Eval(w, u"seen = []; 1");
  typeA();
  EXPECT_EQ(Eval(w, u"seen.join()"), "");

  Eval(w, u"b.QORDisabled = false; 1");
  ASSERT_FALSE(b->EventState().disabled);
  typeA();
  EXPECT_EQ(Eval(w, u"seen.join()"), "keydown,keypress,keyup");
  // Away to the field and back by Tab: the focus now sets the state.
  SendMessageA(server, WM_KEYDOWN, VK_TAB, 1);
  EXPECT_EQ(Eval(w, u"document.activeElement.id"), "t");
  Eval(w, u"seen = []; 1");
  SendMessageA(server, WM_KEYDOWN, VK_TAB, 1);
  EXPECT_EQ(Eval(w, u"seen.join()"), "keydown,focus");
  EXPECT_TRUE(focused());
  b->Release();
}

}  // namespace
