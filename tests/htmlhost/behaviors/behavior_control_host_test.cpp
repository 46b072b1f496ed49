// The host of the list, tree and header behaviours on real pages:
// page script fills a tree and a list through the behaviours' objects, the
// controls' notices and mouse messages reach the page's handlers in order,
// a handler vetoes an expansion, and unloading the page takes the controls,
// their item records and the routing away.
#include "htmlhost/behaviors/behavior.h"
#include "htmlhost/behaviors/behavior_control_host.h"
#include "tests/htmlhost/container_fixture.h"

#include "ui/container_record.h"
#include "ui/control_notify.h"
#include "ui/list_items.h"
#include "ui/registered_messages.h"
#include "ui/tree_items.h"

#include "tests/testing/dib.h"

#include "startup/skiff.h"
#include "ui/skin/skin.h"

#include <plat/gdi.h>
#include <plat/header.h>
#include <plat/listview.h>
#include <plat/treeview.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace {

const char kControlPage[] =
    "<html><body>"
    "<div id=t style='behavior:url(#default#QORTreeView); width:300px; height:200px'></div>"
    "<div id=l style='behavior:url(#default#QORListView); width:300px; height:200px'></div>"
    "<div id=h style='behavior:url(#default#QORHeader); width:300px; height:20px'></div>"
    "<script>var log = [], veto = false;\n"
    "function list(v) { var o = []; for (var i = 0; i < v.length; ++i) o.push(v[i]); return o.join(','); }\n"
    "function data() { var d = window.event.getAttribute('QOREventData');\n"
    "  return d == null ? '-' : new VBArray(d).toArray().join(','); }\n"
    "function on(id, name, answer) { document.getElementById(id).attachEvent(name, function () {\n"
    "  log.push(name.substring(2) + ':' + data()); if (answer) window.event.returnValue = answer(); }); }\n"
    "on('t', 'onitemselectionchanging'); on('t', 'onitemselectionchanged'); on('t', 'onitemclick');\n"
    "on('t', 'onitembeforeexpand', function () { return veto; }); on('t', 'onitemafterexpand');\n"
    "on('t', 'onitembeforecollapse'); on('t', 'onitemaftercollapse');\n"
    "on('l', 'onitemclick'); on('l', 'oncheckboxitemclick');\n"
    "on('h', 'onbegintrack', function () { return false; }); on('t', 'onfocus');\n"
    "function byCustomDown(a, b) { return a < b ? 1 : a > b ? -1 : 0; }\n"
    "function texts(tv) { var out = [], c = tv.Get('itemchild', 0).Item;\n"
    "  while (c) { out.push(tv.Get('itemtext', c).Text); c = tv.Get('itemnextsibling', c).Item; }\n"
    "  return out.join(','); }\n"
    "</script></body></html>";

class BehaviorControlHostTest : public PageHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost("qbch"));
    instances_ = CQORElementBehavior::Instances();
    hosted_ = BehaviorControlHostCount();
    trees_ = TreeViewItemLiveCount();
    lists_ = ListViewItemLiveCount();
  }
  void TearDown() override {
    StopBrowser();
    EXPECT_EQ(CQORElementBehavior::Instances(), instances_);
    EXPECT_EQ(BehaviorControlHostCount(), hosted_);
    // Every item record went with its control.
    EXPECT_EQ(TreeViewItemLiveCount(), trees_);
    EXPECT_EQ(ListViewItemLiveCount(), lists_);
    QORSetProcessState(0);
    StopHost();
  }
  static std::string Log(HWND w) {
    const std::string out = Eval(w, u"log.join(' | ')");
    Eval(w, u"log = []; 0");
    return out;
  }
  // The control of that class made in a holder of the page's document
  // window (the list view's own header lies deeper).
  static HWND Child(HWND w, const char* className) {
    const HWND server = FindIEServerWindow(w);
    for (HWND holder = FindWindowExA(server, nullptr, "STATIC", nullptr); holder != nullptr;
         holder = FindWindowExA(server, holder, "STATIC", nullptr)) {
      if (HWND control = FindWindowExA(holder, nullptr, className, nullptr)) return control;
    }
    return nullptr;
  }
  // The first hosted behaviour of the type, with a reference; null when none.
  static CQORElementBehavior* HostedBehavior(LONG type) {
    CQORElementBehavior* behavior = nullptr;
    for (DWORD id : BehaviorControlHostBehaviorIds()) {
      CQORElementBehavior* b = CQORElementBehavior::FromId(id);
      if (b != nullptr && b->TypeId() == type && behavior == nullptr) {
        behavior = b;
        continue;
      }
      if (b != nullptr) b->Release();
    }
    return behavior;
  }
  static bool Expanded(HWND tree, DWORD item) {
    TVITEMEXA it{};
    it.mask = TVIF_STATE;
    it.hItem = plat::TreeItemHandle(item);
    it.stateMask = TVIS_EXPANDED;
    SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it));
    return (it.state & TVIS_EXPANDED) != 0;
  }

  LONG instances_ = 0;
  size_t hosted_ = 0;
  size_t trees_ = 0;
  size_t lists_ = 0;
};

TEST_F(BehaviorControlHostTest, PageFillsATreeAndAListAndGetsTheirEventsInOrder) {
  HWND w = OpenPage("bch", WritePage(kControlPage));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(BehaviorControlHostCount(), hosted_ + 3);
  HWND tree = Child(w, WC_TREEVIEWA);
  HWND list = Child(w, WC_LISTVIEWA);
  ASSERT_NE(tree, nullptr);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(Child(w, WC_HEADERA), nullptr);
  EXPECT_EQ(GetParent(GetParent(tree)), FindIEServerWindow(w));
  // The list starts empty with label and info tips, full-row select and
  // header drag and drop.
  EXPECT_EQ(SendMessageA(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0), 0x4430);
  EXPECT_EQ(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0), 0);

  // The tree: a fresh one counts its hidden root and spacer; script adds a
  // parent with one child below the root.
  ASSERT_EQ(Eval(w, u"window.tv = document.getElementById('t').QORTreeView;"
                    u"window.a = tv.AddItem(0, 'last', 'a', '', 20, 'ca', 0, 0).Item;"
                    u"String(tv.AddItem(a, 'last', 'a1', '', 20, 'ca1', 0, 0).Success)"),
            "true");
  const auto a = static_cast<DWORD>(std::stoul(Eval(w, u"a")));
  EXPECT_EQ(SendMessageA(tree, TVM_GETCOUNT, 0, 0), 4);
  EXPECT_EQ(Log(w), "");

  // A click on the parent's button selects it and asks to expand it; the
  // handler's true keeps it collapsed and no after-event fires.
  const std::string id = std::to_string(a);
  Eval(w, u"veto = true; 0");
  SendMessageA(tree, WM_LBUTTONUP, 0, MAKELONG(5, 10));
  EXPECT_FALSE(Expanded(tree, a));
  Pump();
  EXPECT_EQ(Log(w), "itemselectionchanging:" + id + ",ca,0,bymouse | itembeforeexpand:" + id +
                        ",ca,true | itemselectionchanged:" + id + ",ca,0,bymouse");
  EXPECT_EQ(Eval(w, u"String(tv.ExpandItem(a).Success)"), "false");
  EXPECT_FALSE(Expanded(tree, a));
  EXPECT_EQ(Log(w), "itembeforeexpand:" + id + ",ca,true");

  // Without the veto the same click expands it, then collapses it again.
  Eval(w, u"veto = false; 0");
  SendMessageA(tree, WM_LBUTTONUP, 0, MAKELONG(5, 10));
  EXPECT_TRUE(Expanded(tree, a));
  SendMessageA(tree, WM_LBUTTONUP, 0, MAKELONG(5, 10));
  EXPECT_FALSE(Expanded(tree, a));
  Pump();
  EXPECT_EQ(Log(w), "itembeforeexpand:" + id + ",ca,true | itemafterexpand:" + id + ",ca | itembeforecollapse:" +
                        id + ",ca | itemaftercollapse:" + id + ",ca");
  // A click on the text is an item click, posted.
  SendMessageA(tree, WM_LBUTTONUP, 0, MAKELONG(60, 10));
  EXPECT_EQ(Log(w), "");
  Pump();
  EXPECT_EQ(Log(w), "itemclick:" + id + ",ca");

  // The list: two rows; a click on the second selects it and reports its id.
  ASSERT_EQ(Eval(w, u"window.lv = document.getElementById('l').QORListView;"
                    u"window.x = lv.AddItem(0, 'x', '', '', 'cx', 0, 0);"
                    u"window.y = lv.AddItem(1, 'y', '', '', 'cy', 0, 0);"
                    u"String(list(lv.GetItems(-1, 0)) == [0, x, y].join(','))"),
            "true");
  RECT row{};
  row.left = LVIR_LABEL;
  ASSERT_TRUE(SendMessageA(list, LVM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&row)));
  SendMessageA(list, WM_LBUTTONDOWN, MK_LBUTTON, MAKELONG((row.left + row.right) / 2, (row.top + row.bottom) / 2));
  SendMessageA(list, WM_LBUTTONUP, 0, MAKELONG((row.left + row.right) / 2, (row.top + row.bottom) / 2));
  Pump();
  EXPECT_EQ(Log(w), "itemclick:0," + Eval(w, u"y"));
}

// The keyboard of a hosted tree: Home selects the first item, Right expands
// it with the page's events (a veto keeps it closed), Down moves over the
// visible items and stops above the spacer; the element's "onkeydown" comes
// first and may swallow the key.
TEST_F(BehaviorControlHostTest, TreeKeysSelectAndExpandWithThePagesEvents) {
  HWND w = OpenPage("bch", WritePage(kControlPage));
  ASSERT_NE(w, nullptr);
  HWND tree = Child(w, WC_TREEVIEWA);
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(Eval(w, u"window.tv = document.getElementById('t').QORTreeView;"
                    u"window.a = tv.AddItem(0, 'last', 'a', '', 20, 'ca', 0, 0).Item;"
                    u"window.a1 = tv.AddItem(a, 'last', 'a1', '', 20, 'ca1', 0, 0).Item;"
                    u"window.b = tv.AddItem(0, 'last', 'b', '', 20, 'cb', 0, 0).Item; 'ok'"),
            "ok");
  const auto a = static_cast<DWORD>(std::stoul(Eval(w, u"a")));
  const std::string id = std::to_string(a);
  auto selected = [&] {
    return std::to_string(plat::TreeItemId(
        reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, TVGN_CARET, 0))));
  };
  auto key = [&](WPARAM vk) { return SendMessageA(tree, WM_KEYDOWN, vk, 1); };
  EXPECT_EQ(key(VK_HOME), 0);
  EXPECT_EQ(selected(), id);
  Pump();
  Log(w);

  Eval(w, u"veto = true; 0");
  key(VK_RIGHT);
  EXPECT_FALSE(Expanded(tree, a));
  Eval(w, u"veto = false; 0");
  key(VK_RIGHT);
  EXPECT_TRUE(Expanded(tree, a));
  Pump();
  EXPECT_EQ(Log(w), "itembeforeexpand:" + id + ",ca,true | itembeforeexpand:" + id + ",ca,true | itemafterexpand:" +
                        id + ",ca");

  key(VK_DOWN);
  EXPECT_EQ(selected(), Eval(w, u"a1"));
  key(VK_DOWN);
  EXPECT_EQ(selected(), Eval(w, u"b"));
  key(VK_DOWN);  // the spacer is next: the selection stays
  EXPECT_EQ(selected(), Eval(w, u"b"));
  key(VK_LEFT);  // b has nothing to collapse; a stays open
  EXPECT_TRUE(Expanded(tree, a));

  // The element hears each key first; a handler's false swallows it.
  ASSERT_EQ(Eval(w, u"window.keys = []; window.block = false;"
                    u"document.getElementById('t').attachEvent('onkeydown', function () {"
                    u"  keys.push(window.event.getAttribute('QOREventData'));"
                    u"  if (block) window.event.returnValue = false; }); 'ok'"),
            "ok");
  key(VK_HOME);
  EXPECT_EQ(selected(), id);
  Eval(w, u"block = true; 0");
  key(VK_DOWN);
  EXPECT_EQ(selected(), id);
  EXPECT_EQ(Eval(w, u"keys.join(',')"), "36,40");
  DestroyWindow(w);
}

// A tree in single-expand mode: a click that moves the selection asks the
// page with the new and the old item; its answer decides whether the old
// item closes ("skipnew": the new one stays closed; another text: the old
// one stays open).
TEST_F(BehaviorControlHostTest, SingleExpandTreesAskThePageWhichItemsMove) {
  HWND w = OpenPage("bch", WritePage(kControlPage));
  ASSERT_NE(w, nullptr);
  HWND tree = Child(w, WC_TREEVIEWA);
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(Eval(w, u"window.tv = document.getElementById('t').QORTreeView;"
                    u"window.a = tv.AddItem(0, 'last', 'a', '', 20, 'ca', 0, 0).Item;"
                    u"tv.AddItem(a, 'last', 'a1', '', 20, 'ca1', 0, 0);"
                    u"window.b = tv.AddItem(0, 'last', 'b', '', 20, 'cb', 0, 0).Item;"
                    u"tv.AddItem(b, 'last', 'b1', '', 20, 'cb1', 0, 0);"
                    u"window.reply = false; on('t', 'onitemsingleexpanding', function () { return reply; });"
                    u"String(tv.Set('mode', 'singleexpand').Success)"),
            "true");
  const auto a = static_cast<DWORD>(std::stoul(Eval(w, u"a")));
  const auto b = static_cast<DWORD>(std::stoul(Eval(w, u"b")));
  const std::string ida = std::to_string(a), idb = std::to_string(b);
  auto clickText = [&](DWORD item) {
    RECT line{};
    HTREEITEM h = plat::TreeItemHandle(item);
    std::memcpy(&line, &h, sizeof h);
    ASSERT_TRUE(SendMessageA(tree, TVM_GETITEMRECT, FALSE, reinterpret_cast<LPARAM>(&line)));
    SendMessageA(tree, WM_LBUTTONUP, 0, MAKELONG(60, (line.top + line.bottom) / 2));
    Pump();
  };
  // The page's last question of the clicks since the previous one.
  auto asked = [&] {
    const std::string log = Log(w);
    const size_t at = log.rfind("itemsingleexpanding:");
    return at == std::string::npos ? std::string() : log.substr(at, log.find(" |", at) - at);
  };

  // A first selection has no old item; the new item opens.
  clickText(a);
  EXPECT_EQ(asked(), "itemsingleexpanding:" + ida + ",ca,0");
  EXPECT_TRUE(Expanded(tree, a));
  // "skipnew": a closes, b stays closed.
  Eval(w, u"reply = 'skipnew'; 0");
  clickText(b);
  EXPECT_EQ(asked(), "itemsingleexpanding:" + idb + ",cb," + ida + ",ca");
  EXPECT_FALSE(Expanded(tree, a));
  EXPECT_FALSE(Expanded(tree, b));
  // No text: both moves.
  Eval(w, u"reply = false; 0");
  clickText(a);
  clickText(b);
  EXPECT_EQ(asked(), "itemsingleexpanding:" + idb + ",cb," + ida + ",ca");
  EXPECT_FALSE(Expanded(tree, a));
  EXPECT_TRUE(Expanded(tree, b));
  // Another text: b stays open while a opens.
  Eval(w, u"reply = 'keep'; 0");
  clickText(a);
  EXPECT_EQ(asked(), "itemsingleexpanding:" + ida + ",ca," + idb + ",cb");
  EXPECT_TRUE(Expanded(tree, a));
  EXPECT_TRUE(Expanded(tree, b));
  DestroyWindow(w);
}

TEST_F(BehaviorControlHostTest, ListCheckBoxesPaintAndToggleThroughTheHost) {
  HWND w = OpenPage("bch", WritePage(kControlPage));
  ASSERT_NE(w, nullptr);
  HWND list = Child(w, WC_LISTVIEWA);
  ASSERT_NE(list, nullptr);
  // Icon view with a 20-pixel box column: rows at y 0 and 20.
  const std::string checked = Eval(w, u"window.lv = document.getElementById('l').QORListView;"
                                     u"window.x = lv.AddItem(0, 'x', '', 'checkbox checked', 'cx', 0, 0);"
                                     u"window.y = lv.AddItem(1, 'y', '', 'checkbox', 'cy', 0, 0);"
                                     u"list(lv.GetCheckedItems(-1))");
  const std::string x = Eval(w, u"x"), y = Eval(w, u"y");
  ASSERT_EQ(checked, "0," + x);
  uint32_t* px = nullptr;
  HBITMAP dib = qorhs::testing::Dib32(300, 300, &px);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, dib);
  SendMessageA(list, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), 0);
  auto pixel = [&](int x, int y) { return px[y * 300 + x] & 0xFFFFFF; };
  // The boxes' frames, the checked one filled.
  EXPECT_EQ(pixel(0, 8), 0x404040u);
  EXPECT_EQ(pixel(15, 28), 0x404040u);
  EXPECT_EQ(pixel(8, 8), 0x000000u);
  EXPECT_EQ(pixel(8, 28), 0xFFFFFFu);
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(dib);
  // A click on the second box checks it without selecting; the event is
  // posted without data.
  SendMessageA(list, WM_LBUTTONDOWN, MK_LBUTTON, MAKELONG(5, 25));
  EXPECT_EQ(Log(w), "");
  Pump();
  EXPECT_EQ(Log(w), "checkboxitemclick:-");
  EXPECT_EQ(Eval(w, u"list(lv.GetCheckedItems(-1)) + ':' + list(lv.GetItems(-1, 256))"), "0," + x + "," + y + ":0");
}

// With the check-box class of the message boxes defined, a list row's box
// is that class, in its state set "selected" when checked, else "default".
TEST_F(BehaviorControlHostTest, ListCheckBoxesShowTheCheckBoxClassInItsStateSets) {
  // Classes load with their skin keys read, as in the application; the
  // class table is left empty.
  struct Classes {
    Classes() : previous(SetSkinLoadClassProc(SkinLoadClass)) { ResetSkinClasses(); }
    ~Classes() {
      ResetSkinClasses();
      SetSkinLoadClassProc(previous);
    }
    SkinLoadClassProc previous;
  } classes;
  auto square = [&](const char* name, uint32_t colour) {
    uint32_t* bits = nullptr;
    HBITMAP b = qorhs::testing::Dib32(16, 16, &bits);
    for (int i = 0; i < 16 * 16; ++i) bits[i] = colour;
    EXPECT_TRUE(SaveBitmapFile(b, (dir_ + "/" + name).c_str()));
    DeleteObject(b);
  };
  square("off.bmp", 0xFF00C000u);
  square("on.bmp", 0xFF0000C0u);
  // Paths in the form start-up gives them ("C:\\tmp\\...").
  auto windowsPath = [&](const std::string& name) {
    std::string path = "C:" + dir_ + "/" + name;
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  };
  const std::string layer = "\t\ttype: static\n\t\tstatic\n\t\t\tsize: 16,16\n\t\t\talignment: lefttop\n";
  std::ofstream(dir_ + "/box.hdc", std::ios::binary)
      << "@define #messagebox.checkbox as public\n\tlayer1\n\t\tname: off\n" << layer
      << "\t\timage\n\t\t\tfile: " << windowsPath("off.bmp") << "\n\tlayer2\n\t\tname: on\n" << layer
      << "\t\timage\n\t\t\tfile: " << windowsPath("on.bmp")
      << "\n\tstateset\n\t\tdefault\n\t\t\tlayer1\n\t\t\t\tproperty: text\n"
         "\t\t\tlayer2\n\t\t\t\tproperty: hidden\n\t\tselected\n\t\t\tlayer1\n\t\t\t\tproperty: hidden\n"
         "\t\t\tlayer2\n\t\t\t\tproperty: text\n";
  const std::string path = windowsPath("box.hdc");
  ASSERT_EQ(ParseSkiffClasses(nullptr, path.c_str(), 0, nullptr), 1);
  HWND w = OpenPage("bch", WritePage(kControlPage));
  ASSERT_NE(w, nullptr);
  HWND list = Child(w, WC_LISTVIEWA);
  ASSERT_NE(list, nullptr);
  Eval(w, u"window.lv = document.getElementById('l').QORListView;"
          u"lv.AddItem(0, 'x', '', 'checkbox checked', 'cx', 0, 0); lv.AddItem(1, 'y', '', 'checkbox', 'cy', 0, 0); 1");
  uint32_t* px = nullptr;
  HBITMAP dib = qorhs::testing::Dib32(300, 300, &px);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, dib);
  SendMessageA(list, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), 0);
  auto pixel = [&](int x, int y) { return px[y * 300 + x] & 0xFFFFFF; };
  // Rows at y 0 and 20: the checked box shows "on", the other "off", over
  // the whole 16 x 16 square.
  EXPECT_EQ(pixel(1, 1), 0x0000C0u);
  EXPECT_EQ(pixel(14, 14), 0x0000C0u);
  EXPECT_EQ(pixel(1, 21), 0x00C000u);
  EXPECT_EQ(pixel(14, 34), 0x00C000u);
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(dib);
}

TEST_F(BehaviorControlHostTest, TreeItemsTakeTheElementsColourStyles) {
  // The document engine keeps no computed style: the styles come as the
  // element's attributes, which are read first.
  HWND w = OpenPage("bch", WritePage("<html><body><div id=t style='behavior:url(#default#QORTreeView)'"
                                     " -qor-color-item='#102030 #405060' -qor-color-line='#ff0000'></div>"
                                     "</body></html>"));
  ASSERT_NE(w, nullptr);
  HWND tree = Child(w, WC_TREEVIEWA);
  ASSERT_NE(tree, nullptr);
  EXPECT_NE(static_cast<DWORD>(SendMessageA(tree, TVM_GETLINECOLOR, 0, 0)), TREE_CLR_DEFAULT);
  const std::string item =
      Eval(w, u"document.getElementById('t').QORTreeView.AddItem(0, 'last', 'a', '', 20, '', 0, 0).Item");
  TVITEMEXA it{};
  it.mask = TVIF_PARAM;
  it.hItem = plat::TreeItemHandle(static_cast<DWORD>(std::stoul(item)));
  ASSERT_TRUE(SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it)));
  const auto* record = reinterpret_cast<const TreeViewItem*>(it.lParam);
  ASSERT_TRUE(IsTreeViewItemRecord(record));
  const ColorBlock& block = record->colors[kTreeColorItem];
  EXPECT_TRUE(block.hasFirst && block.hasSecond);
  EXPECT_NE(block.first, block.second);
  EXPECT_FALSE(record->colors[kTreeColorHeader].hasFirst);
}

TEST_F(BehaviorControlHostTest, HeaderMembersNoticeVetoesAndElementEvents) {
  HWND w = OpenPage("bch", WritePage(kControlPage));
  ASSERT_NE(w, nullptr);
  HWND header = Child(w, WC_HEADERA);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(Eval(w, u"window.hd = document.getElementById('h').QORHeader;"
                    u"hd.QORAddColumn(0, 'Name', 120, 7) + ',' + list(hd.QORGetColumn(0)) + ',' +"
                    u"hd.QORGetColumn(5).length + ',' + hd.QORName"),
            "0,Name,120,7,1,QORHeader");
  EXPECT_EQ(SendMessageA(header, HDM_GETITEMCOUNT, 0, 0), 1);
  // The begin-track notice of the header reaches the page, whose false
  // prevents the tracking.
  NMHEADERA notice{};
  notice.hdr.hwndFrom = header;
  notice.hdr.code = HDN_BEGINTRACKA;
  notice.iItem = 0;
  EXPECT_EQ(SendMessageA(GetParent(header), WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&notice)), 1);
  EXPECT_EQ(Log(w), "begintrack:0");
  // Focus notices of a control become DOM events of its element.
  HWND tree = Child(w, WC_TREEVIEWA);
  NMHDR focus{tree, 0, NM_SETFOCUS};
  SendMessageA(GetParent(tree), WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&focus));
  EXPECT_EQ(Log(w), "focus:-");
}

// The behaviour object answers the call kinds of its hosted object's
// members (script asks them to tell a method from a property).
TEST_F(BehaviorControlHostTest, MemberPropertiesComeFromTheHostedObjects) {
  HWND w = OpenPage("bch", WritePage(kControlPage));
  ASSERT_NE(w, nullptr);
  const struct {
    LONG type;
    const char16_t* member;
  } cases[] = {{kBehaviorTreeView, u"AddItem"}, {kBehaviorListView, u"AddItem"}, {kBehaviorHeader, u"QORAddColumn"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    CQORElementBehavior* behavior = HostedBehavior(c.type);
    ASSERT_NE(behavior, nullptr);
    BSTR name = SysAllocString(c.member);
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(behavior->GetDispID(name, 0, &id), S_OK);
    SysFreeString(name);
    DWORD props = 0;
    EXPECT_EQ(behavior->GetMemberProperties(id, 0xFFFFFFFFu, &props), S_OK);
    EXPECT_NE(props & fdexPropCanCall, 0u);
    EXPECT_EQ(props & fdexPropCanPut, 0u);
    // The mask still limits the answer.
    EXPECT_EQ(behavior->GetMemberProperties(id, fdexPropCanGet, &props), S_OK);
    EXPECT_EQ(props, 0u);
    // Ids of no member stay unknown.
    EXPECT_EQ(behavior->GetMemberProperties(123456789, 0xFFFFFFFFu, &props), DISP_E_MEMBERNOTFOUND);
    behavior->Release();
  }
}

// The list and tree objects inside their behaviours answer for deleting
// members; a header behaviour carries no such object and refuses the
// delete.
TEST_F(BehaviorControlHostTest, InnerObjectsAnswerDeletes) {
  HWND w = OpenPage("bch", WritePage(kControlPage));
  ASSERT_NE(w, nullptr);
  const struct {
    const char16_t* script;
    const char* answer;
  } rows[] = {
      {u"String(delete document.getElementById('t').QORTreeView.nothing)", "true"},
      {u"String(delete document.getElementById('l').QORListView.nothing)", "true"},
      {u"try { String(delete document.getElementById('h').QORHeader.nothing) } catch (e) { 'threw ' + e.number }",
       "threw -2147467263"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer);
    EXPECT_EQ(Eval(w, row.script), row.answer);
  }
  // The tree still works after the delete.
  EXPECT_EQ(Eval(w, u"String(document.getElementById('t').QORTreeView.AddItem(0, 'last', 'x', '', 20, 'cx', 0, 0)"
                    u".Success)"),
            "true");
}

// The header's members by their table: only the header behaviour finds
// them, each a method of its own id that refuses reads and a wrong
// argument count; the tree and list behaviours do not know them.
TEST_F(BehaviorControlHostTest, HeaderMembersByTheirTableOnlyOnTheHeader) {
  HWND w = OpenPage("bch", WritePage(kControlPage));
  ASSERT_NE(w, nullptr);
  const struct {
    const char16_t* name;
    DISPID id;
  } rows[] = {{u"QORInitialize", 602000},     {u"QORSetMode", 602001},        {u"QORAddColumn", 602002},
              {u"QORGetColumn", 602003},      {u"QORSetSort", 602004},        {u"QORSetColumnWidth", 602005},
              {u"QORSetColumnText", 602006},  {u"QORSetColumnParam", 602007}};
  for (LONG type : {kBehaviorHeader, kBehaviorTreeView, kBehaviorListView}) {
    SCOPED_TRACE(type);
    CQORElementBehavior* behavior = HostedBehavior(type);
    ASSERT_NE(behavior, nullptr);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.id);
      BSTR name = SysAllocString(row.name);
      DISPID id = DISPID_UNKNOWN;
      const HRESULT found = behavior->GetDispID(name, fdexNameCaseSensitive, &id);
      SysFreeString(name);
      std::vector<VARIANT> args(9);
      for (VARIANT& v : args) VariantInit(&v);
      DISPPARAMS many{args.data(), nullptr, 9, 0};
      DISPPARAMS none{nullptr, nullptr, 0, 0};
      VARIANT r;
      VariantInit(&r);
      if (type != kBehaviorHeader) {
        EXPECT_FALSE(found == S_OK && id == row.id);
        EXPECT_EQ(behavior->InvokeEx(row.id, 0x409, DISPATCH_METHOD, &none, &r, nullptr, nullptr),
                  DISP_E_MEMBERNOTFOUND);
        VariantClear(&r);
        continue;
      }
      EXPECT_EQ(found, S_OK);
      EXPECT_EQ(id, row.id);
      DWORD props = 0;
      ASSERT_EQ(behavior->GetMemberProperties(row.id, 0xFFFFFFFFu, &props), S_OK);
      EXPECT_EQ(props & (fdexPropCanGet | fdexPropCanPut | fdexPropCanCall), static_cast<DWORD>(fdexPropCanCall));
      EXPECT_EQ(behavior->InvokeEx(row.id, 0x409, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr),
                DISP_E_MEMBERNOTFOUND);
      VariantClear(&r);
      EXPECT_EQ(behavior->InvokeEx(row.id, 0x409, DISPATCH_METHOD, &many, &r, nullptr, nullptr),
                DISP_E_BADPARAMCOUNT);
      VariantClear(&r);
    }
    behavior->Release();
  }
}

TEST_F(BehaviorControlHostTest, ScriptSortsWithAPageFunctionAndUnloadingTakesEverythingAway) {
  HWND w = OpenPage("bch", WritePage(kControlPage));
  ASSERT_NE(w, nullptr);
  HWND document = FindIEServerWindow(w);
  ASSERT_NE(document, nullptr);
  HWND tree = Child(w, WC_TREEVIEWA);
  HWND list = Child(w, WC_LISTVIEWA);
  ASSERT_EQ(Eval(w, u"window.tv = document.getElementById('t').QORTreeView;"
                    u"window.lv = document.getElementById('l').QORListView;"
                    u"for (var i = 0; i < 5; ++i) { tv.AddItem(0, 'last', 'i' + i, '', 20, 'c' + i, 0, 0);"
                    u" lv.AddItem(i, 'r' + i, '', '', 'c' + i, 0, 0); } lv.GetItems(-1, 0).length"),
            "6");
  EXPECT_EQ(TreeViewItemLiveCount(), trees_ + 7);
  EXPECT_EQ(ListViewItemLiveCount(), lists_ + 5);
  EXPECT_EQ(Eval(w, u"String(tv.Sort(0, 'byCustomDown', false).Success) + ':' + texts(tv)"), "true:i4,i3,i2,i1,i0");
  StopBrowser();
  EXPECT_FALSE(IsWindow(tree));
  EXPECT_FALSE(IsWindow(list));
  ASSERT_TRUE(InitBrowserHost());
}

// A behaviour detached on another thread leaves its controls to their own
// thread: they are unbound at once (their events reach no behaviour and no
// page handler), "CMSG_DESTROYWND" is posted to them, and the owner thread
// ends them with their item records when it reads its messages.
TEST_F(BehaviorControlHostTest, DetachOnAnotherThreadPostsTheControlsEnd) {
  HWND w = OpenPage("bch", WritePage(kControlPage));
  ASSERT_NE(w, nullptr);
  HWND tree = Child(w, WC_TREEVIEWA);
  HWND header = Child(w, WC_HEADERA);
  ASSERT_NE(tree, nullptr);
  ASSERT_NE(header, nullptr);
  ASSERT_EQ(Eval(w, u"window.tv = document.getElementById('t').QORTreeView;"
                    u"window.a = tv.AddItem(0, 'last', 'a', '', 20, 'ca', 0, 0).Item; String(!!a)"),
            "true");
  EXPECT_EQ(TreeViewItemLiveCount(), trees_ + 3);
  std::vector<CQORElementBehavior*> behaviours;
  for (HWND control : {tree, header}) {
    const auto id = static_cast<DWORD>(reinterpret_cast<uintptr_t>(GetPropA(control, "CQORBEHAVIOR")));
    CQORElementBehavior* b = CQORElementBehavior::FromId(id);
    ASSERT_NE(b, nullptr);
    behaviours.push_back(b);
  }
  const UINT destroyMessage = QORMessageId(QORMsg::DestroyWnd);
  std::thread other([&] {
    for (CQORElementBehavior* b : behaviours) b->Detach();
  });
  other.join();
  EXPECT_EQ(BehaviorControlHostCount(), hosted_ + 1);  // the list's host stays
  for (HWND control : {tree, header}) {
    EXPECT_TRUE(IsWindow(control));  // not destroyed on the other thread
    EXPECT_EQ(GetPropA(control, "CQORBEHAVIOR"), nullptr);
    MSG posted;
    EXPECT_TRUE(PeekMessageA(&posted, control, destroyMessage, destroyMessage, PM_NOREMOVE));
    EXPECT_EQ(posted.wParam, 0u);
    EXPECT_EQ(posted.lParam, 0);
  }
  // A click meanwhile reaches neither the detached behaviour nor the page.
  SendMessageA(tree, WM_LBUTTONUP, 0, MAKELONG(60, 10));
  Pump();
  EXPECT_EQ(Log(w), "");
  EXPECT_FALSE(IsWindow(tree));
  EXPECT_FALSE(IsWindow(header));
  EXPECT_EQ(TreeViewItemLiveCount(), trees_);
  for (CQORElementBehavior* b : behaviours) b->Release();
}

}  // namespace
