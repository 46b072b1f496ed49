// The page's "QORInitialize" element and the class its "qorWindowClass"
// names: a container window without a class takes it as its skin; a window
// with one takes the class's state sets. Script that changes the property on
// a behaviour's element applies the class it names then.
#include "htmlhost/behaviors/behavior.h"
#include "tests/htmlhost/container_fixture.h"

#include "startup/skiff.h"
#include "startup/skinrecord.h"
#include "ui/skin/skin.h"
#include "ui/container_record.h"
#include "ui/window_records.h"

#include <plat/heap.h>

#include <cstring>
#include <fstream>
#include <string>

namespace {

class BehaviorWindowClassTest : public BehaviorPageHostTest {
 protected:
  BehaviorWindowClassTest() : BehaviorPageHostTest("qwcls", false) {}
  // Classes load with their skin keys read, as in the application.
  void SetUp() override {
    BehaviorPageHostTest::SetUp();
    ResetSkinClasses();
    previous_ = SetSkinLoadClassProc(SkinLoadClass);
  }
  void TearDown() override {
    SetSkinLoadClassProc(previous_);
    BehaviorPageHostTest::TearDown();
    ResetSkinClasses();
  }
  SkinLoadClassProc previous_ = nullptr;
  // The class file beside the pages, its path as a page names it.
  std::string WriteClass() {
    std::ofstream(dir_ + "/window.hdc", std::ios::binary)
        << "@define #page as public\n\ttitle\n\t\tactive\n\t\t\tcolor\n\t\t\t\tfore: #FFFFFF\n"
           "\t\t\t\tback: #202060\n\tstateset\n\t\tfocus\n\t\t\tlayer1\n\t\t\t\tproperty: hidden\n";
    std::string path = "C:" + dir_ + "/window.hdc";
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }
};

TEST_F(BehaviorWindowClassTest, AWindowWithoutAClassTakesTheOneTheInitializeElementNames) {
  const std::string cls = WriteClass();
  HWND w = OpenPage("wcls", WritePage("<html><body>"
                                      "<div id=QORInitialize style='behavior:url(#default#QORBase)' "
                                      "qorWindowClass='" + cls + "#page'></div></body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(w);
  ASSERT_TRUE(base.HasObject());
  SkinClassHandle page;
  FindSkinClass((cls + "#page").c_str(), &page, GetWindowContainer(w).get());
  ASSERT_TRUE(page.HasObject());
  EXPECT_EQ(base->skin.get(), page.get());
  // An element of another id names no class for the window.
  Eval(w, u"var d = document.createElement('div'); d.id = 'other'; "
          u"d.setAttribute('qorWindowClass', 'C:\\nowhere.hdc#none'); document.body.appendChild(d); "
          u"d.addBehavior('#default#QORBase'); 1");
  Pump();
  EXPECT_EQ(GetWindowBaseWindow(w)->skin.get(), page.get());
}

TEST_F(BehaviorWindowClassTest, AWindowWithAClassTakesTheStateSetsOfTheOneNamed) {
  const std::string cls = WriteClass();
  HWND w = OpenPage("wcls2", WritePage("<html><body></body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(w);
  ASSERT_TRUE(base.HasObject());
  SkinClassHandle own;
  own.AttachNew(new QORBASESKIN());
  auto* name = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, 6));
  std::memcpy(name, "#mine", 6);
  own->className = name;
  SetWindowPaintingMode(base->window, own);
  ASSERT_EQ(own->focusSet.present, 0);
  std::string js = cls;
  for (size_t at = 0; (at = js.find('\\', at)) != std::string::npos; at += 2) js.insert(at, 1, '\\');
  const std::string code = "var d = document.createElement('div'); d.id = 'QORInitialize'; "
                           "d.setAttribute('qorWindowClass', '" + js + "#page'); document.body.appendChild(d); "
                           "d.addBehavior('#default#QORBase'); 1";
  EXPECT_EQ(Eval(w, std::u16string(code.begin(), code.end()).c_str()), "1");
  Pump();
  SkinClassHandle page;
  FindSkinClass((cls + "#page").c_str(), &page, GetWindowContainer(w).get());
  ASSERT_TRUE(page.HasObject());
  EXPECT_EQ(page->focusSet.present, 1);
  // The window keeps its own skin, which now has the class's focus set.
  EXPECT_EQ(GetWindowBaseWindow(w)->skin.get(), own.get());
  EXPECT_EQ(own->focusSet.present, 1);
}


TEST_F(BehaviorWindowClassTest, AChangedWindowClassPropertyAppliesTheClassItNames) {
  const std::string cls = WriteClass();
  HWND w = OpenPage("wcls3", WritePage("<html><body><div id=b style='behavior:url(#default#QORBkColor);"
                                       "width:10px;height:10px'></div></body></html>"));
  ASSERT_NE(w, nullptr);
  Pump();
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(w);
  ASSERT_TRUE(base.HasObject());
  EXPECT_FALSE(base->skin.HasObject() && base->skin->className != nullptr);
  std::string js = cls;
  for (size_t at = 0; (at = js.find('\\', at)) != std::string::npos; at += 2) js.insert(at, 1, '\\');
  const std::string code = "document.getElementById('b').setAttribute('qorWindowClass', '" + js + "#page'); 1";
  EXPECT_EQ(Eval(w, std::u16string(code.begin(), code.end()).c_str()), "1");
  Pump();
  SkinClassHandle page;
  FindSkinClass((cls + "#page").c_str(), &page, GetWindowContainer(w).get());
  ASSERT_TRUE(page.HasObject());
  EXPECT_EQ(GetWindowBaseWindow(w)->skin.get(), page.get());
}

}  // namespace
