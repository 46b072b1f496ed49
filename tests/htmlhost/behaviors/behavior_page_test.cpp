// Element behaviours on pages in real containers: the document asks the
// container's factory for the behaviours that elements name in their style,
// and each runs its start as the page loads.
#include "htmlhost/behaviors/behavior.h"
#include "tests/htmlhost/container_fixture.h"

#include "ui/container_record.h"

#include <plat/testing/clock.h>

namespace {

class BehaviorPageTest : public BehaviorPageHostTest {
 protected:
  BehaviorPageTest() : BehaviorPageHostTest("qbhv", true) {}
};

TEST_F(BehaviorPageTest, InitializeBaseStartsOnceAndASecondOneLogsTwice) {
  HWND w = OpenPage("bhv", WritePage("<html><body>"
                                     "<div id=QORInitialize style='behavior:url(#default#QORBase)'>x</div>"
                                     "<span id=QORInitialize style='behavior:url(#default#qorbase)'></span>"
                                     "</body></html>"));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(CQORElementBehavior::Instances(), instances_ + 2);

  SharedHandle<QORBASECONTAINER> container = GetWindowContainer(w);
  ASSERT_TRUE(container.HasObject());
  const auto id = static_cast<DWORD>(reinterpret_cast<uintptr_t>(GetPropA(container->window, kBehaviorInitializeProperty)));
  CQORElementBehavior* base = CQORElementBehavior::FromId(id);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->TypeId(), kBehaviorBase);
  EXPECT_EQ(base->ElementTag(), "DIV");  // the first element holds the property
  EXPECT_EQ(base->ElementId(), "QORInitialize");
  EXPECT_TRUE(base->DocumentReady());   // Notify(1) came after parsing
  EXPECT_NE(base->DocumentUrl().find("page.html"), std::string::npos);
  base->Release();
  EXPECT_EQ(CountLinesWith("QORInitialize - Twice Initialization"), 1u);
  EXPECT_EQ(CountLinesWith("Tag: \"SPAN\""), 1u);
}

TEST_F(BehaviorPageTest, SheetRulesNameBehavioursAsInlineStyleDoes) {
  HWND w = OpenPage("bhv", WritePage("<html><head><style>.base { behavior: url(#default#QORBase) }"
                                     "QOR\\:BUTTON { behavior: url(#default#QORButton) }</style></head><body>"
                                     "<div id=QORInitialize class=base>x</div><qor:button id=b>Go</qor:button>"
                                     "</body></html>"));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(CQORElementBehavior::Instances(), instances_ + 2);
  SharedHandle<QORBASECONTAINER> container = GetWindowContainer(w);
  ASSERT_TRUE(container.HasObject());
  const auto id = static_cast<DWORD>(reinterpret_cast<uintptr_t>(GetPropA(container->window, kBehaviorInitializeProperty)));
  CQORElementBehavior* base = CQORElementBehavior::FromId(id);
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->TypeId(), kBehaviorBase);
  EXPECT_TRUE(base->DocumentReady());
  base->Release();
}

TEST_F(BehaviorPageTest, ElementsForwardTheirBehavioursMembers) {
  HWND w = OpenPage("bhv", WritePage("<html><body>"
                                     "<div id=QORInitialize style='behavior:url(#default#QORBase)'>x</div>"
                                     "<qor:button id=b style='behavior:url(#default#QORButton#big)'>Go</qor:button>"
                                     "<div id=plain></div></body></html>"));
  ASSERT_NE(w, nullptr);
  // QORForceState is dual: read (+ takes the value now), called, and written (ignored).
  EXPECT_EQ(Eval(w, u"var b = document.getElementById('b'); var r = [b.QORName, +b.QORForceState];"
                    u"b.QORForceState(3); r.push(+b.QORForceState); b.QORForceState = 9; r.push(+b.QORForceState);"
                    u"r.push(typeof document.getElementById('plain').QORName); r.join()"),
            "QORButton,-2,3,3,undefined");
}

TEST_F(BehaviorPageTest, TheContainerOptionDecidesWhichNamesAreServed) {
  const std::string page =
      "<html><body><form id=f style='behavior:url(#default#QORForm)'></form>"
      "<div id=b style='behavior:url(#default#QORButton#big#x)'>b</div>"
      "<div id=n style='behavior:url(#default#NoSuchBehaviour)'></div></body></html>";
  struct Case {
    DWORD flags;
    LONG attached;
  };
  // The form's hook adds a submit span with a "QORForm" behaviour of its own.
  for (const Case& c : {Case{WB_MAINWINDOW, 2}, Case{kQor, 3}}) {
    HWND w = OpenPage("bhv", WritePage(page, "p" + std::to_string(c.flags) + ".html"), c.flags);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(CQORElementBehavior::Instances(), instances_ + c.attached) << c.flags;
    StopBrowser();
    EXPECT_EQ(CQORElementBehavior::Instances(), instances_) << c.flags;
    ASSERT_TRUE(InitBrowserHost());
  }
}

// A form's "QORForm" behaviour tells the container's script of the form and
// hooks a submit span into it: a submission reaches the script once, however
// often it is asked for within 2 s; a new one after that is reported again.
// Other behaviours inside the form take no part.
TEST_F(BehaviorPageTest, FormHookReportsEachSubmissionOnce) {
  plat::testing::VirtualClock clock(10000);
  HWND w = OpenPage("bhv", WritePage("<html><head><script>"
                                     "var seen = [];"
                                     "function QOROnWBFormElement(ibc, form) { seen.push('element:' + form.id); }"
                                     "function QOROnWBFormSubmit(ibc, form) { seen.push('submit:' + form.id); }"
                                     "</script></head><body>"
                                     "<form id=f style='behavior:url(#default#QORForm)'><input name=a>"
                                     "<span style='behavior:url(#default#QORButton)'>b</span></form>"
                                     "<div id=d style='behavior:url(#default#QORForm)'></div>"
                                     "</body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  // Only the FORM element gets the hook: one event, one span of 10 x 10.
  // The event of a form of the loading page arrives once the page takes calls.
  EXPECT_EQ(Eval(w, u"seen.join()"), "element:f");
  EXPECT_EQ(Eval(w, u"var f = document.getElementById('f'); var s = f.lastChild;"
                    u"[f.children.length, s.tagName, s.style.pixelWidth, s.style.pixelHeight,"
                    u" document.getElementById('d').children.length].join()"),
            "3,SPAN,10,10,0");
  // A form that script adds to the loaded page is reported at once.
  EXPECT_EQ(Eval(w, u"seen = []; var g = document.createElement('form'); g.id = 'g';"
                    u"g.style.behavior = 'url(#default#QORForm)'; document.body.appendChild(g); seen.join()"),
            "element:g");
  EXPECT_EQ(Eval(w, u"seen = []; f.submit(); f.submit(); seen.join()"), "submit:f");
  clock.Advance(2000);
  EXPECT_EQ(Eval(w, u"seen = []; f.submit(); seen.join()"), "submit:f");
  // A value that names no live form behaviour is ignored: every submission reports.
  EXPECT_EQ(Eval(w, u"s.setAttribute('QORForm_A4C81E37-2B9D-4F60-9E13-7C5D2A8B1F46', 12345, 1);"
                    u"seen = []; f.submit(); f.submit(); seen.join()"),
            "submit:f,submit:f");
}

// An event a behaviour fires without "sync:" is posted to the window of its
// element's document and reaches the page's handler on a later turn.
TEST_F(BehaviorPageTest, AsynchronousBehaviourEventsReachThePage) {
  HWND w = OpenPage("bhv", WritePage("<html><body>"
                                     "<div id=b style='behavior:url(#default#QORButton)'>Go</div>"
                                     "<script>var got = [];</script></body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  EXPECT_EQ(Eval(w, u"var b = document.getElementById('b'); b.QORRegisterEvent('onchoose');"
                    u"b.attachEvent('onchoose', function () { got.push(event.getAttribute('QOREventData')); });"
                    u"b.QORFireEvent('onchoose', 5); b.QORFireEvent('sync:onchoose', 6); got.join()"),
            "6");
  Pump();
  EXPECT_EQ(Eval(w, u"got.join()"), "6,5");
}

}  // namespace
