// Windows hosted in elements on pages in real containers: the holder of a
// control, the dummy behaviours on ancestors, visibility and placement.
#include "htmlhost/behaviors/behavior.h"
#include "htmlhost/behaviors/behavior_container.h"
#include "htmlhost/container_control.h"
#include "htmlhost/behaviors/container_object.h"
#include "htmlhost/behaviors/behavior_control_host.h"
#include "htmlhost/behaviors/behavior_hosted.h"
#include "htmlhost/calls/dispatch_property.h"
#include "htmlhost/members/qorhs_window_group.h"
#include "htmlhost/renderer.h"
#include "tests/htmlhost/container_fixture.h"

#include "startup/skiff.h"
#include "ui/container_record.h"
#include "ui/window_records.h"


namespace {

class BehaviorHostedTest : public BehaviorPageHostTest {
 protected:
  BehaviorHostedTest() : BehaviorPageHostTest("qbho", false) {}
  // The live behaviours of a type on the element of that id (read from the
  // element, which also names the behaviours added to it by others).
  static int BehavioursOn(const char* elementId, LONG type) {
    int n = 0;
    for (DWORD id = 1; id < 4096; ++id) {
      CQORElementBehavior* b = CQORElementBehavior::FromId(id);
      if (!b) continue;
      if (b->TypeId() == type && b->DocumentReady()) {
        if (IDispatch* element = b->Element()) {
          VARIANT v;
          VariantInit(&v);
          if (GetDispatchProperty(element, u"id", &v) && v.vt == VT_BSTR && v.bstrVal) {
            const std::u16string text(v.bstrVal);
            n += std::string(text.begin(), text.end()) == elementId;
          }
          VariantClear(&v);
          element->Release();
        }
      }
      b->Release();
    }
    return n;
  }
  static CQORElementBehavior* BehaviorOf(const char* elementId, LONG type) {
    for (DWORD id = 1; id < 4096; ++id) {
      CQORElementBehavior* b = CQORElementBehavior::FromId(id);
      if (!b) continue;
      if (b->ElementId() == elementId && b->TypeId() == type) return b;
      b->Release();
    }
    return nullptr;
  }
  static HWND WindowOf(const char* elementId, LONG type) {
    CQORElementBehavior* b = BehaviorOf(elementId, type);
    if (!b) return nullptr;
    const HWND window = b->Window();
    b->Release();
    return window;
  }
  static bool Shown(HWND window) { return (GetWindowLongPtrA(window, GWL_STYLE) & WS_VISIBLE) != 0; }
  // The window's rectangle in its document window, as "left,top,width,height".
  static std::string Where(HWND w, HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    MapWindowPoints(nullptr, FindIEServerWindow(w), reinterpret_cast<POINT*>(&r), 2);
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right - r.left) + "," +
           std::to_string(r.bottom - r.top);
  }
};

constexpr char kHostedPage[] =
    "<html><body style='margin:0'>"
    "<div id=pt><div id=t style='behavior:url(#default#QORTreeView);position:absolute;left:10px;top:20px;"
    "width:300px;height:200px'></div></div>"
    "<div id=pl><div id=l style='behavior:url(#default#QORListView);position:absolute;left:10px;top:240px;"
    "width:200px;height:100px'></div></div>"
    "<div id=ph><div id=h style='behavior:url(#default#QORHeader);position:absolute;left:10px;top:350px;"
    "width:200px;height:20px'></div></div>"
    "<script>function el(id) { return document.getElementById(id); }</script></body></html>";

// A tree lives in a holder with its scroll companion 3000; the holder lies
// over the element and the tree fills the holder (the related-scroll
// message sized it, not the placement).
TEST_F(BehaviorHostedTest, ATreeLivesInAHolderWithItsScrollCompanion) {
  HWND w = OpenPage("bho", WritePage(kHostedPage));
  ASSERT_NE(w, nullptr);
  Pump();
  const HWND tree = WindowOf("t", kBehaviorTreeView);
  ASSERT_NE(tree, nullptr);
  const HWND holder = GetParent(tree);
  EXPECT_TRUE(IsBehaviorHolder(holder));
  EXPECT_EQ(GetDlgCtrlID(holder), kBehaviorHolderId);
  EXPECT_EQ(GetPropA(holder, "PAINTING::DEFAULT"), reinterpret_cast<HANDLE>(1));
  EXPECT_EQ(GetParent(holder), FindIEServerWindow(w));
  const HWND companion = GetDlgItem(holder, kTreeScrollCompanionId);
  ASSERT_NE(companion, nullptr);
  EXPECT_EQ(GetPropA(companion, "SCROLLBAR:SIMULATE"), reinterpret_cast<HANDLE>(tree));
  EXPECT_EQ(GetPropA(companion, "TOPMOST"), reinterpret_cast<HANDLE>(1));
  EXPECT_EQ(GetPropA(holder, "TRANSPARENT"), reinterpret_cast<HANDLE>(1));
  EXPECT_EQ(Where(w, holder), "10,20,300,200");
  EXPECT_EQ(Where(w, tree), "10,20,300,200");
  EXPECT_TRUE(Shown(holder));
  EXPECT_TRUE(Shown(tree));
  // A list fills its holder directly.
  const HWND list = WindowOf("l", kBehaviorListView);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(GetDlgItem(GetParent(list), kTreeScrollCompanionId), nullptr);
  EXPECT_EQ(Where(w, list), "10,240,200,100");
  // The element's focus goes on to the behaviour window.
  Eval(w, u"el('l').fireEvent('onfocus'); 1");
  EXPECT_EQ(GetFocus(), list);
}

// List and tree elements put "QORDummy" on themselves and their ancestors
// (not the root); a header does not.
TEST_F(BehaviorHostedTest, ListAndTreePutDummiesOnTheirAncestorsAHeaderDoesNot) {
  HWND w = OpenPage("bho", WritePage(kHostedPage));
  ASSERT_NE(w, nullptr);
  Pump();
  EXPECT_EQ(BehavioursOn("pt", kBehaviorDummy), 1);
  EXPECT_EQ(BehavioursOn("t", kBehaviorDummy), 1);
  EXPECT_EQ(BehavioursOn("pl", kBehaviorDummy), 1);
  EXPECT_EQ(BehavioursOn("ph", kBehaviorDummy), 0);
  EXPECT_EQ(BehavioursOn("h", kBehaviorDummy), 0);
}

// Hiding an ancestor hides every behaviour window below it; showing it
// again shows them.
TEST_F(BehaviorHostedTest, HidingAnAncestorHidesTheWindowsBelowIt) {
  HWND w = OpenPage("bho", WritePage("<html><body style='margin:0'><div id=outer>"
                                     "<div id=t style='behavior:url(#default#QORTreeView);width:100px;height:50px'>"
                                     "</div><div><div id=l style='behavior:url(#default#QORListView);width:100px;"
                                     "height:50px'></div></div></div>"
                                     "<div id=l2 style='behavior:url(#default#QORListView);width:100px;height:50px'>"
                                     "</div><script>function el(id) { return document.getElementById(id); }"
                                     "</script></body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  const HWND tree = WindowOf("t", kBehaviorTreeView), list = WindowOf("l", kBehaviorListView),
             other = WindowOf("l2", kBehaviorListView);
  ASSERT_TRUE(tree && list && other);
  EXPECT_TRUE(Shown(tree) && Shown(list) && Shown(other));
  Eval(w, u"el('outer').style.display = 'none'; 1");
  EXPECT_FALSE(Shown(tree));
  EXPECT_FALSE(Shown(GetParent(tree)));
  EXPECT_FALSE(Shown(list));
  EXPECT_TRUE(Shown(other));
  Eval(w, u"el('outer').style.display = ''; 1");
  EXPECT_TRUE(Shown(tree) && Shown(list) && Shown(other));
  Eval(w, u"el('outer').style.visibility = 'hidden'; 1");
  EXPECT_FALSE(Shown(tree));
  EXPECT_FALSE(Shown(list));
}

// A tree in a scrolled box stays over its element as the box scrolls.
TEST_F(BehaviorHostedTest, ATreeStaysOverItsElementWhileItsBoxScrolls) {
  HWND w = OpenPage("bho", WritePage("<html><body style='margin:0'>"
                                     "<div id=box style='position:absolute;left:0;top:0;width:320px;height:100px;"
                                     "overflow:auto'><div style='height:60px'></div>"
                                     "<div id=t style='behavior:url(#default#QORTreeView);width:200px;height:100px'>"
                                     "</div></div>"
                                     "<script>function el(id) { return document.getElementById(id); }</script>"
                                     "</body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  const HWND tree = WindowOf("t", kBehaviorTreeView);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(Where(w, GetParent(tree)), "0,60,200,100");
  for (int top : {30, 45}) {
    const std::string number = std::to_string(top);
    Eval(w, (u"el('box').scrollTop = " + std::u16string(number.begin(), number.end()) + u"; 1").c_str());
    Pump();
    EXPECT_EQ(Where(w, GetParent(tree)), "0," + std::to_string(60 - top) + ",200,100");
    EXPECT_EQ(Eval(w, u"el('t').getBoundingClientRect().top"), std::to_string(60 - top));
  }
}

}  // namespace

namespace {

// A "QORContainer" element holds a child container over itself; it follows
// the element while it is shown and keeps its place while it is hidden.
TEST_F(BehaviorHostedTest, AContainerFollowsItsElementUnlessHidden) {
  const LONG records = QORBaseContainerInstances();
  const std::string kid = WritePage("<html><body>kid</body></html>", "kid.html");
  HWND w = OpenPage("bho", WritePage("<html><body style='margin:0'>"
                                     "<div id=c style='behavior:url(#default#QORContainer);position:absolute;"
                                     "left:10px;top:20px;width:100px;height:50px' Loader='" + kid + "'></div>"
                                     "<script>function el(id) { return document.getElementById(id); }</script>"
                                     "</body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  const HWND child = WindowOf("c", kBehaviorContainer);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(GetParent(child), FindIEServerWindow(w));
  EXPECT_EQ(Where(w, child), "10,20,100,50");
  EXPECT_TRUE(Shown(child));
  EXPECT_EQ(QORBaseContainerInstances(), records + 2);

  Eval(w, u"el('c').style.pixelLeft = 40; el('c').offsetLeft");
  Pump();
  EXPECT_EQ(Where(w, child), "40,20,100,50");
  Eval(w, u"el('c').style.visibility = 'hidden'; 1");
  EXPECT_FALSE(Shown(child));
  Eval(w, u"el('c').style.pixelLeft = 70; el('c').offsetLeft");
  Pump();
  EXPECT_EQ(Where(w, child), "40,20,100,50");  // hidden: it stays where it was
  Eval(w, u"el('c').style.visibility = 'visible'; 1");
  EXPECT_TRUE(Shown(child));
  EXPECT_EQ(Where(w, child), "70,20,100,50");

  StopBrowser();
  Pump();
  EXPECT_FALSE(IsWindow(child));
  ASSERT_TRUE(InitBrowserHost());
}

}  // namespace

namespace {

// At document ready a "QORContainer" element gets the script object of its
// child container, reached as the element's "QORContainer" and through the
// behaviour's own members; "TopMost" marks the child window, and
// "QOROnInterfaceReady" reaches the element's method once: the "QORDummy"
// that the system adds to the element tells nothing, and the attachment
// notice of the child container that follows does not tell it again.
TEST_F(BehaviorHostedTest, AContainerElementGetsItsScriptObject) {
  const std::string kid = WritePage("<html><body>kid</body></html>", "kid.html");
  HWND w = OpenPage("bho", WritePage("<html><body style='margin:0'>"
                                     "<div id=c style='behavior:url(#default#QORContainer);width:100px;height:50px' "
                                     "TopMost=true Loader='" + kid + "'></div>"
                                     "<script>function el(id) { return document.getElementById(id); }"
                                     "var ready = 0; el('c').QOROnInterfaceReady = function () { ++ready; };"
                                     "</script></body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  const HWND child = WindowOf("c", kBehaviorContainer);
  ASSERT_NE(child, nullptr);
  // The dummy on the element tells it at document ready, the container once
  // its object is set.
  EXPECT_EQ(Eval(w, u"ready"), "2");
  EXPECT_EQ(Eval(w, u"typeof el('c').QORContainer"), "object");
  // The child container's attachment notice, as the router hands it on.
  Eval(w, u"window.kept = el('c').QORContainer; 1");
  {
    CQORElementBehavior* c = BehaviorOf("c", kBehaviorContainer);
    ASSERT_NE(c, nullptr);
    const HWND held = ContainerBehaviorWindow(c);
    c->Release();
    ASSERT_NE(QORContainerBehaviorOfWindow(held), nullptr);
    EXPECT_EQ(QORContainerAttachedMessage(w, reinterpret_cast<WPARAM>(held), 0), 1);
  }
  Pump();
  EXPECT_EQ(Eval(w, u"ready"), "2");
  EXPECT_EQ(Eval(w, u"String(el('c').QORContainer === window.kept)"), "true");
  EXPECT_NE(GetPropA(child, "TOPMOST"), nullptr);
  EXPECT_EQ(Eval(w, u"String(el('c').QORContainer.TopMost)"), "true");
  EXPECT_NE(Eval(w, u"el('c').QORContainer.Loader").find("kid.html"), std::string::npos);
  EXPECT_EQ(Eval(w, u"String(el('c').QORContainer.RegisterEvent('onpicked'))"), "true");
  // The behaviour answers its inner object's members.
  CQORElementBehavior* b = BehaviorOf("c", kBehaviorContainer);
  ASSERT_NE(b, nullptr);
  BSTR name = SysAllocString(u"TopMost");
  DISPID id = DISPID_UNKNOWN;
  EXPECT_EQ(b->GetDispID(name, 0, &id), S_OK);
  SysFreeString(name);
  VARIANT v;
  VariantInit(&v);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(b->InvokeEx(id, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr), S_OK);
  EXPECT_EQ(v.vt, VT_BOOL);
  EXPECT_NE(v.boolVal, VARIANT_FALSE);
  b->Release();
  Eval(w, u"el('c').QORContainer.TopMost = false; 1");
  EXPECT_EQ(GetPropA(child, "TOPMOST"), nullptr);
}

}  // namespace

namespace {

// The class that a "QORContainer" element's "-qor-class" names skins its
// child window once the interface is ready.
TEST_F(BehaviorHostedTest, AContainerElementsClassSkinsItsChildWindow) {
  ResetSkinClasses();
  const std::string face = "@define #ctrface as public\n\tlayer1\n\t\tname: a\n";
  ASSERT_EQ(ParseSkiffClasses(nullptr, face.c_str(), static_cast<DWORD>(face.size()), nullptr), 1);
  const std::string kid = WritePage("<html><body>kid</body></html>", "kid.html");
  HWND w = OpenPage("bho", WritePage("<html><body style='margin:0'>"
                                     "<div id=c style='behavior:url(#default#QORContainer);width:100px;height:50px;"
                                     "-qor-class:url(#ctrface)' Loader='" + kid + "'></div>"
                                     "<div id=d style='behavior:url(#default#QORContainer);width:100px;height:50px'"
                                     " Loader='" + kid + "'></div>"
                                     "</body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  const HWND skinned = WindowOf("c", kBehaviorContainer), plain = WindowOf("d", kBehaviorContainer);
  ASSERT_NE(skinned, nullptr);
  ASSERT_NE(plain, nullptr);
  QORWINDOWPARAM* param = GetWindowParam(skinned);
  ASSERT_NE(param, nullptr);
  ASSERT_TRUE(param->skin.HasObject());
  EXPECT_STREQ(param->skin->className ? param->skin->className : "", "#ctrface");
  QORWINDOWPARAM* other = GetWindowParam(plain);
  EXPECT_TRUE(other == nullptr || !other->skin.HasObject() || other->skin->className == nullptr ||
              std::string(other->skin->className) != "#ctrface");
  ResetSkinClasses();
}

}  // namespace

namespace {

// "LoaderAsCode" starts the child on the page text itself, and "Arguments"
// become the child's arguments.
TEST_F(BehaviorHostedTest, AContainerStartsOnLoaderCodeWithItsArguments) {
  HWND w = OpenPage("bho", WritePage("<html><body style='margin:0'>"
                                     "<div id=c style='behavior:url(#default#QORContainer);width:100px;height:50px' "
                                     "Arguments='for the kid' "
                                     "LoaderAsCode='<html><body>from code</body></html>'></div>"
                                     "</body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  const HWND child = WindowOf("c", kBehaviorContainer);
  ASSERT_NE(child, nullptr);
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return Eval(child, u"document.body.innerText") == "from code"; },
                                        [] { Pump(); }));
  VARIANT args;
  VariantInit(&args);
  QORIBCGetArguments(GetWindowContainer(child), &args);
  ASSERT_EQ(args.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(args.bstrVal), u"for the kid");
  VariantClear(&args);
}

}  // namespace

namespace {

// What a "QORContainer" element's start properties make of its child
// container: "Method" its option flags (and "top" a top container),
// "LoaderAsCode" the code flag, "LoaderCSS" its loader style sheet (a file's
// text when it names one), "LoaderNS" its host namespaces, "Parent" and
// "RelatedTo" its base and top containers.
TEST_F(BehaviorHostedTest, AContainerElementStartsItsChildWithItsProperties) {
  const std::string kid = WritePage("<html><body>kid</body></html>", "kid.html");
  const std::string css = WritePage("BODY { color: blue }", "kid.css");
  const std::string kBox = "style='behavior:url(#default#QORContainer);width:60px;height:20px' ";
  HWND w = OpenPage("bho", WritePage("<html><body style='margin:0'>"
                                     "<div id=plain " + kBox + "Loader='" + kid + "'></div>"
                                     "<div id=opts " + kBox + "Loader='" + kid + "' Method='qor, scrollbar' "
                                     "Attributes='notifyparent' LoaderCSS='BODY{margin:3px}' "
                                     "LoaderNS='APP;'></div>"
                                     "<div id=file " + kBox + "LoaderAsCode='<html><body>code</body></html>' "
                                     "LoaderCSS='" + css + "'></div>"
                                     "<div id=top " + kBox + "Loader='" + kid + "' Method='top'></div>"
                                     "<script>function el(id) { return document.getElementById(id); }"
                                     "function related() { var d = document.createElement('div');"
                                     "d.id = 'related'; d.Parent = el('plain').QORContainer;"
                                     "d.RelatedTo = el('top').QORContainer;"
                                     "d.setAttribute('Loader', el('plain').getAttribute('Loader'));"
                                     "d.style.cssText = 'behavior:url(#default#QORContainer);width:60px;height:20px';"
                                     "document.body.appendChild(d); return 1; }</script>"
                                     "</body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  const SharedHandle<QORBASECONTAINER> own = GetWindowContainer(w);
  ASSERT_TRUE(own.HasObject());
  EXPECT_EQ(Eval(w, u"related()"), "1");
  Pump();
  auto childOf = [](const char* id) { return GetBaseContainer(WindowOf(id, kBehaviorContainer)); };
  const SharedHandle<QORBASECONTAINER> plain = childOf("plain");
  const SharedHandle<QORBASECONTAINER> top = childOf("top");
  ASSERT_TRUE(plain.HasObject());
  ASSERT_TRUE(top.HasObject());
  struct Row {
    const char* id;
    DWORD flags;
    const char* loaderCss;
    const char* hostNamespaces;
    const QORBASECONTAINER* base;
    const QORBASECONTAINER* top;  // null: the page's own top container
    bool topWindow;
  };
  const Row rows[] = {
      {"plain", 0, "", "", own.get(), nullptr, false},
      {"opts", WB_ALLOWSQOR | WB_ALLOWSSCROLLBAR, "BODY{margin:3px}", "APP;", own.get(), nullptr, false},
      {"file", WB_USEADDRESSASCODE, "BODY { color: blue }", "", own.get(), nullptr, false},
      {"top", WB_TOPWINDOW, "", "", own.get(), nullptr, true},
      {"related", 0, "", "", plain.get(), top.get(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const HWND window = WindowOf(row.id, kBehaviorContainer);
    ASSERT_NE(window, nullptr);
    const SharedHandle<QORBASECONTAINER> child = GetBaseContainer(window);
    ASSERT_TRUE(child.HasObject());
    EXPECT_EQ(GetParent(window), FindIEServerWindow(w));  // always in the element's own page
    EXPECT_EQ(child->flags, row.flags);
    EXPECT_EQ(child->loaderCss, row.loaderCss);
    EXPECT_EQ(child->hostNamespaces, row.hostNamespaces);
    EXPECT_EQ(child->baseContainer.get(), row.base);
    EXPECT_EQ(child->topContainer.get(), row.top != nullptr ? row.top : own.get());
    EXPECT_EQ(GetPropA(window, "QORTOPCONTAINER") != nullptr, row.topWindow);
    EXPECT_EQ(child->childContainer, 1u);
  }
  // The renderer hands the loader CSS and namespaces to the child's documents.
  const SharedHandle<QORBASECONTAINER> opts = childOf("opts");
  ASSERT_TRUE(opts.HasObject() && opts->renderer != nullptr);
  DOCHOSTUIINFO info{};
  ASSERT_EQ(opts->renderer->GetHostInfo(&info), S_OK);
  ASSERT_NE(info.pchHostNS, nullptr);
  EXPECT_EQ(std::u16string(info.pchHostNS), u"QORHS;QOR;APP;");
  ASSERT_NE(info.pchHostCss, nullptr);
  EXPECT_NE(std::u16string(info.pchHostCss).find(u"BODY{margin:3px}"), std::u16string::npos);
  CoTaskMemFree(info.pchHostNS);
  CoTaskMemFree(info.pchHostCss);
}

}  // namespace

namespace {

// A tree stays over its element while the page itself scrolls.
TEST_F(BehaviorHostedTest, ATreeStaysOverItsElementWhileThePageScrolls) {
  HWND w = OpenPage("bho", WritePage("<html><body style='margin:0'><div style='height:300px'></div>"
                                     "<div id=t style='behavior:url(#default#QORTreeView);width:200px;height:100px'>"
                                     "</div><div style='height:3000px'></div>"
                                     "<script>function el(id) { return document.getElementById(id); }</script>"
                                     "</body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  const HWND tree = WindowOf("t", kBehaviorTreeView);
  ASSERT_NE(tree, nullptr);
  const std::string top = Eval(w, u"el('t').getBoundingClientRect().top");
  EXPECT_EQ(Where(w, GetParent(tree)), "0," + top + ",200,100");
  Eval(w, u"document.documentElement.scrollTop = 120; 1");
  Pump();
  const std::string scrolled = Eval(w, u"el('t').getBoundingClientRect().top");
  EXPECT_EQ(std::atoi(scrolled.c_str()), std::atoi(top.c_str()) - 120);
  EXPECT_EQ(Where(w, GetParent(tree)), "0," + scrolled + ",200,100");
}

}  // namespace

namespace {

// "QORWindowBackground" behaviours enter the background list of their
// window's base container, newest first, and leave it when taken away and
// when the window ends.
TEST_F(BehaviorHostedTest, BackgroundBehavioursEnterTheirWindowsBackgroundList) {
  HWND w = OpenPage("bho", WritePage("<html><body>"
                                     "<div id=a style='behavior:url(#default#QORWindowBackground)'></div>"
                                     "<div id=b></div>"
                                     "<script>function el(id) { return document.getElementById(id); }</script>"
                                     "</body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  const SharedHandle<QORBASECONTAINER> own = GetWindowContainer(w);
  ASSERT_TRUE(own.HasObject());
  SharedHandle<QORBASECONTAINER> base = GetBaseContainer(own->window);
  if (!base.HasObject()) base = own;
  auto entryOf = [&](const char* id) -> IUnknown* {
    CQORElementBehavior* b = BehaviorOf(id, kBehaviorWindowBackground);
    if (!b) return nullptr;
    IUnknown* face = static_cast<IElementBehavior*>(b);
    b->Release();
    return face;
  };
  ASSERT_EQ(QORContainerBackgroundBehaviors(base).size(), 1u);
  EXPECT_EQ(QORContainerBackgroundBehaviors(base)[0]->Behavior(), entryOf("a"));
  EXPECT_EQ(Eval(w, u"window.cookie = el('b').addBehavior('#default#QORWindowBackground'); typeof cookie"), "number");
  Pump();
  auto list = QORContainerBackgroundBehaviors(base);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->Behavior(), entryOf("b"));
  EXPECT_EQ(list[1]->Behavior(), entryOf("a"));
  list.clear();
  EXPECT_EQ(Eval(w, u"String(el('b').removeBehavior(cookie))"), "true");
  ASSERT_EQ(QORContainerBackgroundBehaviors(base).size(), 1u);
  EXPECT_EQ(QORContainerBackgroundBehaviors(base)[0]->Behavior(), entryOf("a"));
  DestroyWindow(w);
  Pump();
  EXPECT_TRUE(QORContainerBackgroundBehaviors(base).empty());
}

// A "Scrollable" container element hears each move of its element from the
// document's paint: its child window follows content that pushes the
// element down at once, before the move events (which come on a later
// message turn) reach any behaviour, and follows the page's scrolling.
TEST_F(BehaviorHostedTest, AScrollableContainerFollowsItsElementThroughThePaint) {
  const std::string kid = WritePage("<html><body>kid</body></html>", "kid.html");
  const std::string page = "<html><body style='margin:0'>"
                           "<div id=spacer style='height:120px'></div>"
                           "<div id=c style='behavior:url(#default#QORContainer);margin-left:10px;"
                           "width:100px;height:50px' Scrollable=SCROLLABLE Loader='" + kid + "'></div>"
                           "<div style='height:3000px'></div>"
                           "<script>function el(id) { return document.getElementById(id); }</script>"
                           "</body></html>";
  for (const bool scrollable : {true, false}) {
    SCOPED_TRACE(scrollable);
    std::string text = page;
    text.replace(text.find("SCROLLABLE"), 10, scrollable ? "true" : "false");
    HWND w = OpenPage("bho", WritePage(text));
    ASSERT_NE(w, nullptr);
    // A view that paints and scrolls.
    SetWindowPos(w, nullptr, 0, 0, 300, 300, SWP_NOZORDER | SWP_SHOWWINDOW);
    Pump();
    const HWND child = WindowOf("c", kBehaviorContainer);
    ASSERT_NE(child, nullptr);
    CQORElementBehavior* b = BehaviorOf("c", kBehaviorContainer);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ((b->PainterFlags() & HTMLPAINTER_OVERLAY) != 0, scrollable);
    b->Release();
    EXPECT_EQ(Where(w, child), "10,120,100,50");
    const HWND view = FindIEServerWindow(w);
    // Laid out and painted, with no message turn in between.
    EXPECT_EQ(Eval(w, u"el('spacer').style.height = '150px'; el('c').getBoundingClientRect().top"), "150");
    UpdateWindow(view);
    EXPECT_EQ(Where(w, child), scrollable ? "10,150,100,50" : "10,120,100,50");
    // The move events reach a container without the painter's face on a
    // later message turn.
    Pump();
    EXPECT_EQ(Where(w, child), "10,150,100,50");
    // Scrolled: the page's paint (and the scroll event) place it.
    EXPECT_EQ(Eval(w, u"document.documentElement.scrollTop = 100; el('c').getBoundingClientRect().top"), "50");
    UpdateWindow(view);
    EXPECT_EQ(Where(w, child), "10,50,100,50");
    DestroyWindow(w);
    Pump();
  }
}

}  // namespace
