// The QORSkiff script class through a real page: loading class files and
// texts, binding classes, changing colours, images, masks and visibility,
// merging state sets, and the window group's class object.
#include "htmlhost/members/qorhs_skiff.h"

#include "htmlhost/browser_container.h"
#include "htmlhost/members/qorhs_window_group.h"
#include "startup/dict.h"
#include "startup/skiff.h"
#include "startup/skinrecord.h"
#include "ui/container_record.h"
#include "ui/skin/skin.h"
#include "ui/window_records.h"

#include <plat/heap.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/htmlhost/container_fixture.h"

namespace {
namespace skiff_object_test {

// Runs QORSkiff calls as script in a page of a real host window, then checks both the text script
// gets back and the QORBASESKIN record behind the object. Js turns a result or a thrown error
// number into text, LoadText binds a class to a page global, and Bound fetches the record of such
// a global so that C++ can read or alter it. SetUp clears the class state before the page opens,
// and TearDown restores the load procedure after the host has stopped. The last two tests run no
// script and call the style and element lookups directly.
constexpr char kButtonClass[] =
    "@define #button\n"
    "\tlayer1\n\t\tname: face\n"
    "\tlayer2\n\t\tname: edge\n"
    "\timage\n\t\tfile: back.png\n";

class SkiffObjectTest : public PageHostTest {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper only leaves that helper, so the wrapper is what stops SetUp
    // here instead of opening a page without a host.
    ASSERT_NO_FATAL_FAILURE(StartHost("qskif"));
    ResetDefinitionState();
    ResetSkinClasses();
    // The load procedure is set for the whole process, so the former one is kept and put back in
    // TearDown.
    previous_ = SetSkinLoadClassProc(SkinLoadClass);
    a_ = OpenPage("a", WritePage("<html><QOR:Initialize /><body></body></html>", "a.html"));
    ASSERT_NE(a_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there may be no page window.
    if (a_ != nullptr) DestroyWindow(a_);
    Pump();
    StopBrowser();
    QORSetProcessState(0);
    StopHost();
    SetSkinLoadClassProc(previous_);
    ResetSkinClasses();
  }
  // Evaluates an expression in the page and gives its String() form. A script error becomes
  // "throws N", where N is the HRESULT as a signed number: DISP_E_BADPARAMCOUNT, 0x8002000E, reads
  // as -2147352562. A call that returns an error code and one that throws can thus be told apart.
  std::string Js(const std::string& expr) {
    const std::u16string code =
        u"try { window.__r = String(" + Wide(expr) + u"); } catch (e) { window.__r = 'throws ' + e.number; }";
    return RunAndRead(a_, code);
  }
  // The class a global QORSkiff object of the page is bound to.
  SharedHandle<QORBASESKIN> Bound(const char16_t* name) {
    VARIANT v;
    SharedHandle<QORBASESKIN> skin;
    // If the global can't be read, the handle stays empty, which is why the tests ask HasObject
    // before using it.
    if (ReadGlobal(a_, name, &v) == S_OK) DispatchGetSkin(&skin, v);
    VariantClear(&v);
    return skin;
  }
  static std::string Escaped(const std::string& path) {
    std::string out;
    for (char c : path) {
      if (c == '\\') out += '\\';
      out += c;
    }
    return out;
  }
  // Binds a class made from the text to the page's global `name`.
  std::string LoadText(const std::string& name, const std::string& text, const std::string& cls) {
    std::string quoted;
    // A raw line break would end the script literal, and the tabs carry the nesting of the class
    // text, so both are written as escapes. Quotes and backslashes pass unchanged and must not
    // occur in the text.
    for (char c : text) quoted += c == '\n' ? std::string("\\n") : c == '\t' ? std::string("\\t") : std::string(1, c);
    return Js("(window." + name + " = new QORSkiff(), " + name + ".LoadHDC('" + quoted + "', '" + cls + "'))");
  }

  HWND a_ = nullptr;
  SkinLoadClassProc previous_ = nullptr;
};

TEST_F(SkiffObjectTest, LoadHDCBindsTheClassKeyedByThePathText) {
  const std::string path = WritePage(kButtonClass, "ui.hdc");
  EXPECT_EQ(Js("(window.s = new QORSkiff(), s.LoadHDC('" + Escaped(path) + "', '#button'))"), "0");
  SharedHandle<QORBASESKIN> bound = Bound(u"s");
  ASSERT_TRUE(bound.HasObject());
  EXPECT_STREQ(bound->className, "#button");
  // layer1 and layer2 count as layers; the image block belongs to the class itself.
  EXPECT_EQ(bound->layerCount, 2);
  // The same record the class table keeps under the path text and the name.
  SharedHandle<QORBASECONTAINER> owner = GetWindowContainer(a_);
  SharedHandle<QORBASESKIN> keyed;
  // The key is the path with the class name directly behind it, as in "ui.hdc#button", looked up
  // for the container that owns the page.
  FindSkinClass((path + "#button").c_str(), &keyed, owner.get());
  EXPECT_EQ(keyed.get(), bound.get());
  EXPECT_EQ(Js("s.Id"), std::to_string(bound->Serial()));
  // A bare name does not find a private class of a file.
  EXPECT_EQ(Js("(window.t = new QORSkiff(), t.LoadHDC('" + Escaped(path) + "'), t.Id)"), "309");

  EXPECT_EQ(Js("new QORSkiff().LoadHDC('')"), "2");
  // An overlong path is cut, not overrun.
  EXPECT_EQ(Js("new QORSkiff().LoadHDC(new Array(5000).join('x') + '.hdc', '#button')"), "2");
  EXPECT_EQ(Js("new QORSkiff().LoadHDC('" + Escaped(path) + ".missing', '#button')"), "2");
  // A path that can't be loaded comes back as code 2, but a wrong argument count is thrown, for
  // the constructor as well as for the method.
  EXPECT_EQ(Js("new QORSkiff().LoadHDC()"), "throws -2147352562");
  EXPECT_EQ(Js("new QORSkiff(1)"), "throws -2147352562");
  bound.Release();
  keyed.Release();
  owner.Release();
}

TEST_F(SkiffObjectTest, DefinitionTextIsParsedAndColoursAreStoredExchanged) {
  ASSERT_EQ(LoadText("s", "@define #t as public\n\tlayer1\n\t\tname: a\n\tlayer2\n\t\tname: b\n", "#t"), "0");
  SharedHandle<QORBASESKIN> skin = Bound(u"s");
  ASSERT_TRUE(skin.HasObject());
  EXPECT_STREQ(skin->className, "#t");
  ASSERT_EQ(skin->layerCount, 2);

  // With three arguments only the back colour is set. Red and blue change places while the top
  // byte stays: 0xFF112233 is stored as 0xFF332211.
  EXPECT_EQ(Js("s.SetStateColor(0, 'OVER', 0xFF112233)"), "0");
  for (int layer = 0; layer < 2; ++layer) {
    // Every slot of both layers is read, so a write to a neighbouring layer or state would show;
    // 'OVER' is state 1.
    for (int state = 0; state < 3; ++state) {
      const bool changed = layer == 0 && state == 1;
      EXPECT_EQ(skin->Colors(layer, state).back, changed ? 0xFF332211u : 0u) << layer << state;
      EXPECT_EQ(skin->Colors(layer, state).fore, 0u) << layer << state;
    }
  }
  // Any other state text sets all three; four arguments set both colours.
  EXPECT_EQ(Js("s.SetStateColor(1, 'any', 0x80010203, 0x00040506)"), "0");
  for (int state = 0; state < 3; ++state) {
    EXPECT_EQ(skin->Colors(1, state).fore, 0x80030201u);
    EXPECT_EQ(skin->Colors(1, state).back, 0x00060504u);
  }
  // Layers are checked against the count before any slot is touched.
  EXPECT_EQ(Js("s.SetStateColor(2, 'over', 1)"), "throws -2147352566");
  EXPECT_EQ(Js("s.SetStateColor(-1, 'over', 1)"), "throws -2147352566");
  // The argument count is wrong without a colour, which gives DISP_E_BADPARAMCOUNT rather than the
  // DISP_E_OVERFLOW of a bad layer.
  EXPECT_EQ(Js("s.SetStateColor(0, 'over')"), "throws -2147352562");
  skin.Release();

  // A class without layers takes no layer at all.
  ASSERT_EQ(LoadText("e", "@define #empty as public\n\timage\n\t\tfile: x.png\n", "#empty"), "0");
  EXPECT_EQ(Js("e.SetStateColor(0, 'over', 1)"), "throws -2147352566");
  // The other members report a bad layer as DISP_E_TYPEMISMATCH, unlike SetStateColor. Index -1
  // means the class's own image, so it works even with no layers.
  EXPECT_EQ(Js("e.SetLayerVisibility(0, true)"), "throws -2147352571");
  EXPECT_EQ(Js("e.SetImageMaskPosition(0, '1,1,1,1')"), "throws -2147352571");
  EXPECT_EQ(Js("e.SetImageMaskPosition(-1, '1,2,3,4')"), "0");
}

TEST_F(SkiffObjectTest, ImagesMasksAndVisibility) {
  ASSERT_EQ(LoadText("s", "@define #t as public\n\tlayer1\n\t\tname: a\n\timage\n\t\tfile: back.png\n", "#t"), "0");
  SharedHandle<QORBASESKIN> skin = Bound(u"s");
  ASSERT_TRUE(skin.HasObject());
  EXPECT_STREQ(skin->mainImage.file.c_str(), "back.png");
  // An empty path on index -1 clears both the file name and the loaded picture of the main image.
  EXPECT_EQ(Js("s.SetImage(-1, '')"), "0");
  EXPECT_STREQ(skin->mainImage.file.c_str(), "");
  EXPECT_FALSE(skin->mainImage.image.HasObject());

  EXPECT_EQ(Js("s.SetImageMaskPosition(0, '1,2,30,40')"), "0");
  const RECT m = skin->layers[0].image.maskPosition;
  EXPECT_EQ(m.left, 1);
  EXPECT_EQ(m.bottom, 40);
  // The rectangle is filled first, so that the zeros left by the empty mask text can't be mistaken
  // for its starting value.
  skin->mainImage.maskPosition = RECT{5, 5, 5, 5};
  EXPECT_EQ(Js("s.SetImageMaskPosition(-1, '')"), "0");
  EXPECT_EQ(skin->mainImage.maskPosition.right, 0);

  EXPECT_EQ(Js("s.SetLayerVisibility(0, false)"), "0");
  // Bit 0 of property means hidden, so making the layer invisible sets it.
  EXPECT_EQ(skin->layers[0].property & 1, 1);
  EXPECT_EQ(Js("s.SetLayerVisibility(0, true)"), "0");
  EXPECT_EQ(skin->layers[0].property & 1, 0);

  struct Case {
    const char* call;
    const char* answer;
  };
  // With one layer, index 1 is just past the end. The image calls accept -1 but not -2, and
  // SetLayerVisibility refuses -1 because it needs a real layer.
  const Case cases[] = {
      {"s.SetImage(1, '')", "throws -2147352571"},          {"s.SetImage(-2, '')", "throws -2147352571"},
      {"s.SetImageMaskPosition(1, '')", "throws -2147352571"}, {"s.SetLayerVisibility(-1, true)", "throws -2147352571"},
      {"s.SetLayerVisibility(0)", "throws -2147352562"},
  };
  for (const Case& c : cases) EXPECT_EQ(Js(c.call), c.answer) << c.call;
  // A method reached as a property read refuses the access kind.
  CQORDispatchEx* object = CreateQORSkiffObject(a_, skin);
  ASSERT_NE(object, nullptr);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT r;
  VariantInit(&r);
  // Member 6 exists but is not a property, so the wrong access kind gives a type mismatch; an id
  // that doesn't exist gives DISP_E_MEMBERNOTFOUND.
  EXPECT_EQ(QORSkiffObject::Invoke(object, 6, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(QORSkiffObject::Invoke(object, 99, 0, DISPATCH_METHOD, &none, &r, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  VariantClear(&r);
  object->Release();
  skin.Release();
}

TEST_F(SkiffObjectTest, UnboundObjectsAreNotPreparedAndMergeCopiesTheStateSetsTheOtherHas) {
  EXPECT_EQ(Js("(window.u = new QORSkiff(), typeof u)"), "object");
  for (const char* call : {"u.Id", "u.SetStateColor(0, 'over', 1)", "u.SetImage(-1, '')",
                           "u.SetImageMaskPosition(-1, '')", "u.SetLayerVisibility(0, true)"}) {
    // The 309 is an ordinary result, not a thrown error, and reading Id answers it too.
    EXPECT_EQ(Js(call), "309") << call;
  }
  ASSERT_EQ(LoadText("p", "@define #p as public\n\tlayer1\n\t\tname: a\n", "#p"), "0");
  ASSERT_EQ(LoadText("q", "@define #q as public\n\tlayer1\n\t\tname: b\n", "#q"), "0");
  EXPECT_EQ(Js("u.Merge(p)"), "309");
  // An unbound receiver answers 309, but an unbound or non-object argument is refused as a type
  // mismatch.
  EXPECT_EQ(Js("p.Merge(u)"), "throws -2147352571");
  EXPECT_EQ(Js("p.Merge(5)"), "throws -2147352571");

  SharedHandle<QORBASESKIN> p = Bound(u"p"), q = Bound(u"q");
  ASSERT_TRUE(p.HasObject() && q.HasObject());
  // q has a focus set with a label and an image, and a label of its own;
  // p has a disabled set that q lacks.
  q->focusSet.present = 1;
  // 0x77 here and 0x55 below are marks that show which object a set came from after the merge.
  q->focusSet.flags[0] = 0x77;
  q->focusSet.label.present = 1;
  q->focusSet.label.text.Assign("focused");
  q->focusSet.image.file.Assign("focus.bmp");
  q->label.present = 1;
  q->label.text.Assign("caption of q");
  p->disabledSet.present = 1;
  p->disabledSet.flags[0] = 0x55;
  EXPECT_EQ(Js("p.Merge(q)"), "0");
  EXPECT_EQ(p->focusSet.present, 1);
  EXPECT_EQ(p->focusSet.flags[0], 0x77);
  EXPECT_STREQ(p->focusSet.label.text.c_str(), "focused");
  EXPECT_STREQ(p->focusSet.image.file.c_str(), "focus.bmp");
  EXPECT_STREQ(p->label.text.c_str(), "caption of q");
  // What q lacks, p keeps.
  EXPECT_EQ(p->disabledSet.present, 1);
  EXPECT_EQ(p->disabledSet.flags[0], 0x55);
  // q itself is unchanged.
  EXPECT_EQ(q->disabledSet.present, 0);
  p.Release();
  q.Release();
}

TEST_F(SkiffObjectTest, WindowClassObjectCarriesTheClassSerial) {
  // A window whose skin has no class name gives null instead of an object.
  EXPECT_EQ(Js("external.QORGetWindowSkiffClass(external)"), "null");
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(a_);
  ASSERT_TRUE(base.HasObject());
  // The record holds a plain pointer, so the name gets a heap block of its own: four characters
  // and the terminator make 5 bytes.
  auto* name = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, 5));
  std::memcpy(name, "#win", 5);
  base->skin->className = name;
  EXPECT_EQ(Js("external.QORGetWindowSkiffClass(external).Id"), std::to_string(base->skin->Serial()));
  // Reached without the method flag, the member refuses the access kind.
  SharedHandle<QORBASECONTAINER> own = GetWindowContainer(a_);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT r;
  VariantInit(&r);
  EXPECT_EQ(QORHSInvokeWindowGroup(own->external, DISPID_QORHS_GETWINDOWSKIFFCLASS, 0, DISPATCH_PROPERTYGET, &none,
                                   &r, nullptr, nullptr),
            DISP_E_TYPEMISMATCH);
  VariantClear(&r);
  own.Release();
  base.Release();
}

// An element of a page as the class style sees it: its style values, and
// the properties asked for, in order.
class RecordingStyleElement : public QORSkiffStyleElement {
 public:
  std::map<std::string, std::string> styles;
  std::vector<std::string> asked;
  void* owner = nullptr;
  std::string StyleValue(const std::string& property) override {
    // Noted before the lookup, so properties the element doesn't have are recorded as well; these
    // are answered with an empty text.
    asked.push_back(property);
    auto it = styles.find(property);
    return it != styles.end() ? it->second : "";
  }
  void* ClassOwner() override { return owner; }
};

TEST_F(SkiffObjectTest, ElementClassStyleBindsTheNamedClass) {
  const std::string text = "@define #big as public\n\tlayer1\n\t\tname: a\n";
  // Parsed without an owner and declared public, so the bare name in the style can find it.
  ASSERT_EQ(ParseSkiffClasses(nullptr, text.c_str(), static_cast<DWORD>(text.size()), nullptr), 1);
  struct Case {
    const char* value;
    bool found;
  };
  // The name may stand alone or inside url(), with or without quotes and with spaces around it. An
  // unknown name and an empty value bind nothing.
  const Case cases[] = {{"#big", true}, {"  url('#big') ", true}, {"url(#big)", true}, {"#small", false}, {"", false}};
  for (const Case& c : cases) {
    RecordingStyleElement element;
    // The property name is built from the behaviour's kind in lower case: "Button" asks for
    // "-qor-button-class".
    element.styles["-qor-button-class"] = c.value;
    QORSkiffBehavior behavior;
    behavior.kind = "Button";
    EXPECT_EQ(ApplySkiffClassStyle(&element, &behavior), c.found ? 1 : 0) << c.value;
    EXPECT_EQ(behavior.skin.HasObject(), c.found) << c.value;
    ASSERT_FALSE(element.asked.empty());
    EXPECT_EQ(element.asked[0], "-qor-button-class");
    if (c.found) {
      EXPECT_EQ(behavior.className, "#big");
      EXPECT_STREQ(behavior.skin->className, "#big");
      // No state set given: the default one (kept as no name).
      EXPECT_EQ(element.asked.back(), "-qor-button-stateset");
      // The default set may be kept as a null pointer, which EXPECT_STREQ would not take as equal
      // to "".
      const char* set = behavior.skin->currentStateSet;
      EXPECT_STREQ(set != nullptr ? set : "", "");
    }
  }
}

TEST_F(SkiffObjectTest, ElementFindsClassesAsItsContainersOwner) {
  const std::string path =
      WritePage("@define #button as public\n\tlayer1\n\t\tname: a\n@define #inner\n\tlayer1\n\t\tname: b\n",
                "ui.hdc");
  // Only the address of this variable matters: it stands for an owner and is compared with the one
  // in the record.
  int marker = 0;
  RecordingStyleElement element;
  element.owner = &marker;
  SharedHandle<QORBASESKIN> found;
  // A file-qualified name loads the file for the element's owner.
  ASSERT_TRUE(FindClassForElement((path + "#inner").c_str(), &found, &element));
  EXPECT_STREQ(found->className, "#inner");
  EXPECT_EQ(found->owner, &marker);
  // A bare name finds only the public class.
  struct Case {
    const char* name;
    bool found;
  };
  const Case cases[] = {{"#button", true}, {"#inner", false}, {"#none", false}, {"", false}};
  for (const Case& c : cases) {
    // found still holds the class of the previous lookup, so the HasObject check also proves that
    // a failed lookup empties it.
    EXPECT_EQ(FindClassForElement(c.name, &found, &element), c.found) << c.name;
    EXPECT_EQ(found.HasObject(), c.found) << c.name;
  }
  EXPECT_FALSE(FindClassForElement((path + "#none").c_str(), &found, nullptr));
  // Without a place for the result the lookup fails, even though "#button" was found above.
  EXPECT_FALSE(FindClassForElement("#button", nullptr, &element));
}

}  // namespace skiff_object_test
}  // namespace
