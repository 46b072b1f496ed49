// Drag and drop for page script: the start answer, the data object and its
// formats, drops from another program on a container, and drags that a
// page starts, steers and cancels.
#include "htmlhost/browser/drag_drop.h"

#include "htmlhost/browser/browser_small_ops.h"
#include "htmlhost/container_control.h"
#include "ui/window_state.h"
#include <plat/dragdrop.h>
#include <plat/listview.h>
#include <plat/treeview.h>
#include <plat/testing/dragdrop.h>
#include <plat/testing/user.h>
#include <plat/webbrowser.h>

#include "tests/htmlhost/container_fixture.h"

namespace {
namespace drag_drop_test {

// Checks the drag and drop code at two levels: parsing, data objects and the frame walk are called
// directly, while whole drags run against live pages. Listed and Fetch read data objects only
// through their COM interface, as a drop target would. The pages' script functions push each call
// into a global array `got`, which the tests read back with Eval, so the order of calls is checked
// along with their arguments. Simulated mouse and key state drives the drags, and a turn hook
// changes it while BehaviorStartDragDrop is still running. That state outlives a single call, so
// the fixture resets it after each test.
std::string Bytes(const char* s, size_t n) { return std::string(s, n); }

// Kind 1 data is a list in which each path ends in a null and one more null closes the list: a and
// b give a, 0, b, 0, 0, five bytes. Unquoted fields are trimmed, quoted ones keep their spaces.
// For kinds 2 and 4 everything after the second comma is data, further commas included, and kind 2
// also splits off a trailing name in angle brackets, even when the closing bracket is missing.
TEST(DragStartAnswer, FieldsAndKinds) {
  struct Case {
    const char* answer;
    DWORD kind;
    DWORD effects;
    std::string data;
    const char* name;  // null: no virtual file name
  } cases[] = {
      {"1,1,\"a\",\"b\"", 1, 1, Bytes("a\0b\0\0", 5), nullptr},
      {" 1 , \"3\" , \" /tmp/x y \" ,/tmp/z", 1, 3, Bytes(" /tmp/x y \0/tmp/z\0\0", 19), nullptr},
      {"1,1,a,,b", 1, 1, Bytes("a\0b\0\0", 5), nullptr},  // an empty path would end the list
      {"1,1", 1, 1, Bytes("\0\0", 2), nullptr},
      {"4,7,hello, \"world\"", 4, 7, "hello, \"world\"", nullptr},
      {"\"4,5\",2,x", 4, 2, "x", nullptr},  // a quoted comma does not split
      {"2,1,some <text><report.url>", 2, 1, "some <text>", "report.url"},
      {"2,1,no name", 2, 1, "no name", nullptr},
      {"2,1,open <name", 2, 1, "open ", "name"},
      {"x,y", 0, 0, "", nullptr},
  };
  for (const Case& c : cases) {
    const DragStartRequest r = ParseDragStartAnswer(c.answer);
    EXPECT_EQ(r.kind, c.kind) << c.answer;
    EXPECT_EQ(r.effects, c.effects) << c.answer;
    EXPECT_EQ(r.data, c.data) << c.answer;
    EXPECT_EQ(r.hasVirtualName, c.name != nullptr) << c.answer;
    if (c.name != nullptr) {
      EXPECT_EQ(r.virtualName, c.name) << c.answer;
    }
  }
}

// Returns the formats in the order the object lists them, or an empty list when it gives no
// enumerator. At most four are read, so an object with more would be reported short.
std::vector<UINT> Listed(IDataObject* data) {
  std::vector<UINT> out;
  IEnumFORMATETC* e = nullptr;
  if (data->EnumFormatEtc(DATADIR_GET, &e) != S_OK) return out;
  FORMATETC f[4];
  ULONG n = 0;
  // Next answers S_FALSE when fewer than four formats are left, which is the normal case here, so
  // the count in n is used and not the result.
  e->Next(4, f, &n);
  for (ULONG i = 0; i < n; ++i) out.push_back(f[i].cfFormat);
  e->Release();
  return out;
}

std::string Fetch(IDataObject* data, UINT format) {
  FORMATETC f = DragFormat(format);
  STGMEDIUM m{};
  if (data->GetData(&f, &m) != S_OK) return "<none>";
  // The length comes from the block's size and not from a search for a null, because file lists
  // hold nulls between their paths. The copy is made before the medium is released, as that may
  // free the block.
  std::string out(static_cast<const char*>(GlobalLock(m.hGlobal)), GlobalSize(m.hGlobal));
  ReleaseStgMedium(&m);
  return out;
}

TEST(DragData, FormatsListedAreTheOnesHeld) {
  const UINT own = QORDragOwnFormat();
  const UINT descriptor = QORDragFileDescriptorFormat();
  // RegisterClipboardFormat hands out numbers from 0xC000 to 0xFFFF, so a registered format can't
  // collide with a predefined one such as CF_TEXT.
  EXPECT_GE(own, 0xC000u);
  EXPECT_NE(own, descriptor);
  auto* text = new CDataObject(nullptr, "hi", 2, kDragKindText);
  EXPECT_EQ(Listed(text), std::vector<UINT>{CF_TEXT});
  // The object was given two bytes but hands out three: it adds the closing null that CF_TEXT
  // requires.
  EXPECT_EQ(Fetch(text, CF_TEXT), Bytes("hi\0", 3));
  EXPECT_EQ(Fetch(text, CF_HDROP), "<none>");
  FORMATETC stream = DragFormat(CF_TEXT);
  // The format is one the object holds, but the medium is not. Both have to match for QueryGetData
  // to accept.
  stream.tymed = TYMED_ISTREAM;
  EXPECT_EQ(text->QueryGetData(&stream), S_FALSE);
  IEnumFORMATETC* e = nullptr;
  EXPECT_EQ(text->EnumFormatEtc(DATADIR_SET, &e), E_NOTIMPL);
  // 7 is neither DATADIR_GET nor DATADIR_SET, so it counts as a bad argument, while the valid but
  // unsupported SET direction gives E_NOTIMPL.
  EXPECT_EQ(text->EnumFormatEtc(7, &e), E_INVALIDARG);
  text->Release();

  // Nine bytes: "/a" and its null are 3, "/b c" and its null are 5, and the closing null is 1. The
  // length must be given because the text has nulls inside.
  const std::string list = Bytes("/a\0/b c\0\0", 9);
  auto* files = new CDataObject(nullptr, list.data(), list.size(), kDragKindFiles);
  EXPECT_EQ(Listed(files), std::vector<UINT>{CF_HDROP});
  const std::string block = Fetch(files, CF_HDROP);
  std::vector<std::string> names;
  ASSERT_TRUE(plat::ParseDropFiles(block.data(), block.size(), &names));
  EXPECT_EQ(names, (std::vector<std::string>{"/a", "/b c"}));
  files->Release();

  auto* mine = new CDataObject("report.url", "payload", 7, kDragKindOwn);
  // With a virtual file name the object offers two formats, its own first. The order matters to
  // this comparison.
  EXPECT_EQ(Listed(mine), (std::vector<UINT>{own, descriptor}));
  EXPECT_EQ(Fetch(mine, own), Bytes("payload\0", 8));
  const std::string group = Fetch(mine, descriptor);
  // A group of one file descriptor: 4 bytes for the count, 72 for the fields ahead of the name and
  // 260 for the name make 336. The name therefore starts at 4 + 72 = 76.
  ASSERT_EQ(group.size(), 336u);
  EXPECT_EQ(group[0], 1);
  EXPECT_STREQ(group.c_str() + 76, "report.url");
  mine->Release();
}

TEST(DragData, EnumeratorStepsAndCopies) {
  std::vector<FORMATETC> formats{DragFormat(CF_TEXT), DragFormat(CF_HDROP), DragFormat(QORDragOwnFormat())};
  // Only the first byte is set, which on a little-endian machine makes the leading tdSize field
  // 24, the size of the whole buffer. The alignment lets the bytes be read as a DVTARGETDEVICE.
  alignas(DVTARGETDEVICE) unsigned char device[24] = {24};
  formats[1].ptd = reinterpret_cast<DVTARGETDEVICE*>(device);
  IEnumFORMATETC* e = nullptr;
  ASSERT_EQ(CreateEnumFormatEtc(3, formats.data(), &e), S_OK);
  FORMATETC got[3];
  // Starts at a value no call here can return, so the check below shows that Next really wrote the
  // count.
  ULONG n = 9;
  EXPECT_EQ(e->Next(1, got, &n), S_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(got[0].cfFormat, CF_TEXT);
  IEnumFORMATETC* copy = nullptr;
  // The clone is taken after one step and starts at the second format. From here on the two
  // enumerators move independently.
  ASSERT_EQ(e->Clone(&copy), S_OK);
  // Three are asked for and two remain: the call still delivers those two and reports the
  // shortfall with S_FALSE. got[0] now holds the second format, the one with a device.
  EXPECT_EQ(e->Next(3, got, &n), S_FALSE);
  EXPECT_EQ(n, 2u);
  ASSERT_NE(got[0].ptd, nullptr);
  EXPECT_NE(static_cast<void*>(got[0].ptd), static_cast<void*>(device));  // a copy for the caller
  EXPECT_EQ(got[0].ptd->tdSize, 24u);
  // The device block handed out with a format belongs to the caller, who frees it with the COM
  // task allocator.
  CoTaskMemFree(got[0].ptd);
  EXPECT_EQ(e->Next(1, nullptr, &n), E_INVALIDARG);
  // Skipping five with two left answers S_FALSE and leaves the clone at the end, as the empty Next
  // after it shows.
  EXPECT_EQ(copy->Skip(5), S_FALSE);
  EXPECT_EQ(copy->Next(1, got, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(copy->Reset(), S_OK);
  EXPECT_EQ(copy->Next(1, got, &n), S_OK);
  EXPECT_EQ(got[0].cfFormat, CF_TEXT);
  copy->Release();
  e->Release();
}

// A script object of named values; "elementFromPoint" answers `hit` and
// records its point.
class FakeNode final : public IDispatch {
 public:
  // Knows just the two interfaces and clears the out pointer first, so a refused caller is left
  // with null.
  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch) return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  // Counts without ever deleting, because the nodes live on the test's stack. The count is there
  // to be compared with its starting value of 1.
  ULONG Release() override { return static_cast<ULONG>(--refs); }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // Looks up the first name only, case-sensitively. The id is the table position plus one, so
  // elementFromPoint is 1 and body is 9. Invoke's cases depend on this order.
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID, DISPID* ids) override {
    const std::u16string name(names[0]);
    static const char16_t* const kNames[] = {u"elementFromPoint", u"tagName",    u"contentWindow", u"document",
                                             u"offsetLeft",       u"offsetTop",  u"offsetWidth",   u"offsetHeight",
                                             u"body"};
    for (DISPID i = 0; i < 9; ++i) {
      if (name == kNames[i]) {
        ids[0] = i + 1;
        return S_OK;
      }
    }
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, UINT*) override {
    VariantInit(result);
    auto object = [&](IDispatch* d) {
      // A pointer the test left unset behaves like a member that fails, which is how a document
      // without an element at the point is played.
      if (d == nullptr) return DISP_E_MEMBERNOTFOUND;
      result->vt = VT_DISPATCH;
      result->pdispVal = d;
      // The reference in the result belongs to the caller, so one is added here. A caller that
      // forgets to release it shows up in refs.
      d->AddRef();
      return S_OK;
    };
    switch (id) {
      case 1:
        if (params->cArgs != 2) return DISP_E_BADPARAMCOUNT;
        // DISPPARAMS holds arguments last first, so x is at index 1 and y at index 0.
        asked.push_back({params->rgvarg[1].lVal, params->rgvarg[0].lVal});
        return object(hit);
      case 2:
        result->vt = VT_BSTR;
        result->bstrVal = SysAllocString(tag.c_str());
        return S_OK;
      case 3:
        return object(content);
      case 4:
        return object(document);
      case 9:
        return object(body);
      default:
        result->vt = VT_I4;
        // Ids 5 to 8 are offsetLeft, offsetTop, offsetWidth and offsetHeight and map to box[0] to
        // box[3].
        result->lVal = box[id - 5];
        return S_OK;
    }
  }
  LONG refs = 1;
  std::u16string tag = u"DIV";
  IDispatch* hit = nullptr;
  IDispatch* content = nullptr;
  IDispatch* document = nullptr;
  IDispatch* body = nullptr;
  LONG box[4] = {0, 0, 0, 0};  // left, top, width, height
  std::vector<std::pair<LONG, LONG>> asked;
};

// The walk goes from the outer document's hit to the frame, its contentWindow, that window's
// document and the hit there. With the frame at (50, 40), the point (60, 45) becomes (10, 5)
// inside it.
TEST(DragElement, AnElementInsideAnInlineFrameIsNamed) {
  FakeNode inner, innerDocument, frameWindow, frame, outerDocument, outside;
  inner.tag = u"SPAN";
  innerDocument.hit = &inner;
  frameWindow.document = &innerDocument;
  // Lower case on purpose for the check: the frame must be recognised without regard to the case
  // of its tag.
  frame.tag = u"iframe";
  frame.content = &frameWindow;
  frame.box[0] = 50, frame.box[1] = 40, frame.box[2] = 200, frame.box[3] = 100;
  outerDocument.hit = &frame;
  // Inside the frame: the element found in the frame's document, at the
  // point moved into the frame's coordinates.
  IDispatch* found = WalkDocumentFrames(&outerDocument, 60, 45);
  EXPECT_EQ(found, static_cast<IDispatch*>(&inner));
  ASSERT_EQ(innerDocument.asked.size(), 1u);
  EXPECT_EQ(innerDocument.asked[0], (std::pair<LONG, LONG>(10, 5)));
  if (found != nullptr) found->Release();
  // On the frame's edge the frame itself is the element.
  found = WalkDocumentFrames(&outerDocument, 50, 45);
  // At x = 50 the moved coordinate is 50 - 50 = 0, which does not count as inside the frame. The
  // inner document must not be asked a second time.
  EXPECT_EQ(found, static_cast<IDispatch*>(&frame));
  if (found != nullptr) found->Release();
  EXPECT_EQ(innerDocument.asked.size(), 1u);
  // A document that answers no element names its body.
  FakeNode bare;
  bare.body = &outside;
  found = WalkDocumentFrames(&bare, 1, 1);
  EXPECT_EQ(found, static_cast<IDispatch*>(&outside));
  if (found != nullptr) found->Release();
  // Every node is back at its first reference, so the walk released each object it fetched on the
  // way, and the results were released above.
  for (FakeNode* n : {&inner, &innerDocument, &frameWindow, &frame, &outerDocument, &outside, &bare})
    EXPECT_EQ(n->refs, 1);
}

// Drops on containers and drags out of them, on pages with the real engine.
class DragDropPage : public BrowserContainerTest {
 protected:
  // Runs even when an ASSERT ended the test early, so a held button, a held Escape key or a hook
  // can't reach into the next test.
  void TearDown() override {
    plat::testing::SetDragTurnHook(nullptr);
    plat::testing::SetKeyDown(VK_ESCAPE, false);
    plat::testing::MouseButton(VK_LBUTTON, false);
    BrowserContainerTest::TearDown();
  }
  // Opens the page with its container window shown at (100, 100), 400 x 300.
  HWND Show(const std::string& html) {
    // Returns null when the page didn't open. The messages are pumped after the move so that the
    // window is in place before a test works out screen points from it.
    HWND w = Open(html);
    if (w == nullptr) return nullptr;
    SetWindowPos(w, nullptr, 100, 100, 400, 300, SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    Pump();
    return w;
  }
  // A screen point inside the page's "Internet Explorer_Server" window.
  static POINT Inside(HWND w) {
    RECT r{};
    GetWindowRect(FindIEServerWindow(w), &r);
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }
  // The document's body, the element a page drags here.
  static IDispatch* Body(HWND w) {
    // Returns null without a browser. Otherwise the caller owns the reference and must release it.
    IWebBrowser2* browser = QORContainerWebBrowser(GetWindowContainer(w));
    if (browser == nullptr) return nullptr;
    IDispatch* document = nullptr;
    browser->get_Document(&document);
    browser->Release();
    // The point (-1, -1) lies outside the page, where elementFromPoint finds nothing, so the walk
    // falls back to the body.
    IDispatch* body = WalkDocumentFrames(document, -1, -1);
    if (document != nullptr) document->Release();
    return body;
  }
};

// Enter and over both return 1, the copy effect, so the page accepts what is dragged. The drop
// entry joins its last two arguments with a bar, and a missing second one leaves the bar at the
// end.
constexpr char kTargetPage[] =
    "<html><body><script>var got = [];"
    "function QOROnDragEnter(e, kind, keys, effect) { got.push('enter ' + kind + ' ' + effect); return 1; }"
    "function QOROnDragOver(e, kind, keys, effect) { got.push('over'); return 1; }"
    "function QOROnDragLeave() { got.push('leave'); }"
    "function QOROnDrop(e, kind, keys, effect, a, b) {"
    "  got.push('drop ' + (typeof e) + ' ' + kind + ' ' + [a, b].join('|')); }"
    "</script></body></html>";

TEST_F(DragDropPage, FilesAndTextFromAnotherProgramReachThePage) {
  HWND w = Show(kTargetPage);
  ASSERT_NE(w, nullptr);
  DWORD effect = 0;
  ASSERT_EQ(plat::testing::DropFilesFromOtherProgram(Inside(w), {"/tmp/one file.txt", "/tmp/two"}, &effect), S_OK);
  EXPECT_EQ(effect, DROPEFFECT_COPY);
  // Kind 1 is a file list and kind 4 is text, as in the start answers. The 7 is copy 1 + move 2 +
  // link 4, the effects on offer. Each file arrives as an argument of its own.
  EXPECT_EQ(Eval(w, u"got.join(',')"), "enter 1 7,over,drop object 1 /tmp/one file.txt|/tmp/two");
  Eval(w, u"got = []");
  ASSERT_EQ(plat::testing::DropTextFromOtherProgram(Inside(w), "some words", &effect), S_OK);
  EXPECT_EQ(Eval(w, u"got.join(',')"), "enter 4 7,over,drop object 4 some words|");
  // A browser that is no drop target takes no drops.
  IWebBrowser2* browser = QORContainerWebBrowser(GetWindowContainer(w));
  ASSERT_NE(browser, nullptr);
  // Turning the property off withdraws the window as a drop target, and turning it on again
  // restores it without reloading the page.
  EXPECT_EQ(browser->put_RegisterAsDropTarget(VARIANT_FALSE), S_OK);
  EXPECT_EQ(plat::testing::DropTextFromOtherProgram(Inside(w), "more", &effect), DRAGDROP_E_NOTREGISTERED);
  EXPECT_EQ(browser->put_RegisterAsDropTarget(VARIANT_TRUE), S_OK);
  EXPECT_EQ(plat::testing::DropTextFromOtherProgram(Inside(w), "more", &effect), S_OK);
  browser->Release();
  DestroyWindow(w);
}

TEST_F(DragDropPage, WideFileNamesFromOutsideArriveAsText) {
  HWND w = Show(kTargetPage);
  ASSERT_NE(w, nullptr);
  const std::string block = plat::MakeDropFiles({"/tmp/\xc3\xa9t\xc3\xa9"}, {0, 0}, false, true);
  DWORD effect = 0;
  ASSERT_EQ(plat::testing::DropFromOtherProgram(Inside(w), CF_HDROP, block, 0, &effect), S_OK);
  // got[2] is the drop entry. "drop object 1 " takes 14 characters and "/tmp/" 5, so index 19 is
  // the first accented letter, code 233. Three letters and the bar bring the length to 23;
  // undecoded UTF-8 bytes would make it 25.
  EXPECT_EQ(Eval(w, u"got[2].charCodeAt(19) + ' ' + got[2].length"), "233 23");
  DestroyWindow(w);
}

TEST_F(DragDropPage, MalformedFileListsFromOutsideAreRefused) {
  HWND w = Show(kTargetPage);
  ASSERT_NE(w, nullptr);
  const std::string good = plat::MakeDropFiles({"/tmp/a"}, {0, 0}, false, false);
  // The first block lacks the two nulls that end the last name and the list. The second is shorter
  // than the DROPFILES header itself.
  for (const std::string& bad : {good.substr(0, good.size() - 2), std::string(8, '\0')}) {
    Eval(w, u"got = []");
    DWORD effect = 0;
    EXPECT_EQ(plat::testing::DropFromOtherProgram(Inside(w), CF_HDROP, bad, 0, &effect), E_UNEXPECTED);
    EXPECT_EQ(effect, DROPEFFECT_NONE);
    // Enter and over still reach the page, because the kind is known from the format alone. The
    // contents are read at the drop, and there the refusal comes before the page's drop function.
    EXPECT_EQ(Eval(w, u"got.join(',')"), "enter 1 7,over");
  }
  DestroyWindow(w);
}

// The start function returns the global `answer`, which tests overwrite to choose the drag.
// Continue and feedback return 0, which leaves the default behaviour in place. QOROnDrop serves
// both the source's question and a drop on the page, hence its neutral parameter names.
constexpr char kSourcePage[] =
    "<html><body><script>var got = []; var answer = '1,1,\"a\",\"b\"';"
    "function QOROnDragStart(e, n, t) { got.push('start ' + n + ' ' + t); return answer; }"
    "function QOROnDragQueryContinue(e, effects, t, keys) { got.push('continue'); return 0; }"
    "function QOROnDragQueryFeedback(e, effects, t, effect) { got.push('feedback ' + effect); return 0; }"
    "function QOROnDrop(e, a, b, c, d) { got.push('drop ' + [a, b, c, d].join('|')); }"
    "function QOROnDragEnd(e, n, t) { got.push('end ' + n + ' ' + t); }"
    "</script></body></html>";

// A drop target outside the container recording the files dropped on it.
class FileCatcher final : public IDropTarget {
 public:
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed counts: the catcher lives on the test's stack and is never deleted through its
  // interface.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
    formats = Listed(data);
    *effect = DROPEFFECT_COPY;
    return S_OK;
  }
  HRESULT DragOver(DWORD, POINTL, DWORD* effect) override {
    *effect = DROPEFFECT_COPY;
    return S_OK;
  }
  HRESULT DragLeave() override { return S_OK; }
  HRESULT Drop(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
    const std::string block = Fetch(data, CF_HDROP);
    plat::ParseDropFiles(block.data(), block.size(), &files);
    *effect = DROPEFFECT_COPY;
    return S_OK;
  }
  std::vector<UINT> formats;
  std::vector<std::string> files;
};

// Covers (700, 100) to (800, 200), clear of the container, which ends at x = 500. It has to be
// visible for the drag to find it under the cursor.
HWND MakeCatcherWindow() {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "DragDropCatcher";
  RegisterClassExA(&wc);
  return CreateWindowExA(0, "DragDropCatcher", "", WS_POPUP | WS_VISIBLE, 700, 100, 100, 100, nullptr, nullptr,
                         nullptr, nullptr);
}

TEST_F(DragDropPage, AStartAnswerDragsBothFilesAsAFileList) {
  HWND w = Show(kSourcePage);
  ASSERT_NE(w, nullptr);
  HWND catcherWindow = MakeCatcherWindow();
  FileCatcher catcher;
  ASSERT_EQ(RegisterDragDrop(catcherWindow, &catcher), S_OK);
  IDispatch* body = Body(w);
  ASSERT_NE(body, nullptr);
  plat::testing::MouseMove(Inside(w).x, Inside(w).y);
  // The button has to be down before the drag starts, since a source that sees no button held
  // takes that as the release.
  plat::testing::MouseButton(VK_LBUTTON, true);
  // The first turn moves the cursor to the middle of the catcher and the second lets go, so the
  // drag sees one round over the page and one over the catcher before the drop.
  plat::testing::SetDragTurnHook([](int turn) {
    if (turn == 1) plat::testing::MouseMove(750, 150);
    if (turn == 2) plat::testing::MouseButton(VK_LBUTTON, false);
  });
  EXPECT_EQ(BehaviorStartDragDrop(w, body, 5, "row"), DRAGDROP_S_DROP);
  EXPECT_EQ(catcher.formats, std::vector<UINT>{CF_HDROP});
  EXPECT_EQ(catcher.files, (std::vector<std::string>{"a", "b"}));
  // The source's drop question, then the closing event with the number.
  EXPECT_EQ(Eval(w, u"got.join(',')"),
            "start 5 row,continue,feedback 0,continue,feedback 1,drop 1|row|true|1,drop 5|row|true|1");
  body->Release();
  // Must come before the window is destroyed and the catcher goes out of scope, as the
  // registration refers to both.
  RevokeDragDrop(catcherWindow);
  DestroyWindow(catcherWindow);
  DestroyWindow(w);
}

TEST_F(DragDropPage, EscapeCancelsWithoutAskingScript) {
  HWND w = Show(kSourcePage);
  ASSERT_NE(w, nullptr);
  IDispatch* body = Body(w);
  ASSERT_NE(body, nullptr);
  plat::testing::MouseButton(VK_LBUTTON, true);
  // The button stays held, so Escape alone is what ends the drag. The log has no continue entry,
  // but the closing event still comes.
  plat::testing::SetKeyDown(VK_ESCAPE, true);
  EXPECT_EQ(BehaviorStartDragDrop(w, body, 2, "x"), DRAGDROP_S_CANCEL);
  EXPECT_EQ(Eval(w, u"got.join(',')"), "start 2 x,end 2 x");
  // An empty or missing answer starts no drag.
  Eval(w, u"got = []; answer = ''");
  // No drag took place, so the result is S_FALSE and the log shows no closing event after the
  // start question.
  EXPECT_EQ(BehaviorStartDragDrop(w, body, 3, "y"), S_FALSE);
  EXPECT_EQ(Eval(w, u"got.join(',')"), "start 3 y");
  body->Release();
  DestroyWindow(w);
}

TEST_F(DragDropPage, ScriptAnswersSteerTheSource) {
  HWND w = Show("<html><body><script>var goOn = 0, drop = 0, cursor = 0;"
                "function QOROnDragQueryContinue() { return goOn; }"
                "function QOROnDrop() { return drop; }"
                "function QOROnDragQueryFeedback() { return cursor; }</script></body></html>");
  ASSERT_NE(w, nullptr);
  IDispatch* body = Body(w);
  ASSERT_NE(body, nullptr);
  // The source is called directly, without a drag loop, so each row can choose its own keys and
  // Escape state.
  CDropSource* source = CDropSource::CDropSourceForElement(w, body, 3, "t");
  struct Case {
    const char16_t* script;
    BOOL escape;
    DWORD keys;
    HRESULT result;
  } cases[] = {
      {u"goOn = 0", FALSE, MK_LBUTTON, S_OK},
      {u"goOn = 1", FALSE, MK_LBUTTON, DRAGDROP_S_CANCEL},
      {u"goOn = 2; drop = 0", FALSE, MK_RBUTTON, DRAGDROP_S_DROP},
      {u"goOn = 2; drop = 1", FALSE, MK_MBUTTON, DRAGDROP_S_CANCEL},
      {u"drop = 0", FALSE, 0, DRAGDROP_S_DROP},
      {u"drop = 1", FALSE, 0, DRAGDROP_S_CANCEL},
      {u"drop = 0", TRUE, 0, DRAGDROP_S_CANCEL},
  };
  // The script variables keep their values from row to row. An answer of 0 goes on, 1 cancels and
  // 2 asks for the drop, which QOROnDrop can still turn down with 1. With no button held the drop
  // question decides, and Escape overrides it.
  for (const Case& c : cases) {
    Eval(w, c.script);
    EXPECT_EQ(source->QueryContinueDrag(c.escape, c.keys), c.result) << Narrow(c.script) << " keys " << c.keys;
  }
  // A cursor answer of 0 leaves the cursor to the system, while 1 gives S_OK, meaning the source
  // has set it itself.
  EXPECT_EQ(source->GiveFeedback(DROPEFFECT_COPY), DRAGDROP_S_USEDEFAULTCURSORS);
  Eval(w, u"cursor = 1");
  EXPECT_EQ(source->GiveFeedback(DROPEFFECT_COPY), S_OK);
  source->Release();
  body->Release();
  DestroyWindow(w);
}

TEST_F(DragDropPage, TheContainersOwnFormatTravelsWithinTheProcess) {
  // Replacing zero characters inserts the two accepting functions ahead of "var answer", which
  // makes the source page a drop target as well.
  HWND w = Show(std::string(kSourcePage).replace(std::string(kSourcePage).find("var answer"), 0,
                                                  "function QOROnDragEnter() { return 1; }"
                                                  "function QOROnDragOver() { return 1; }"));
  ASSERT_NE(w, nullptr);
  Eval(w, u"answer = '2,1,payload<Report.URL>'");
  IDispatch* body = Body(w);
  ASSERT_NE(body, nullptr);
  const POINT at = Inside(w);
  plat::testing::MouseMove(at.x, at.y);
  plat::testing::MouseButton(VK_LBUTTON, true);
  // The button is released on the first turn with the cursor unmoved, so the drop lands on the
  // page that started the drag.
  plat::testing::SetDragTurnHook([](int turn) {
    if (turn == 1) plat::testing::MouseButton(VK_LBUTTON, false);
  });
  EXPECT_EQ(BehaviorStartDragDrop(w, body, 1, "t"), DRAGDROP_S_DROP);
  // The target's drop (kind 2, the name cut before ".url") comes between
  // the source's drop question and the closing event.
  EXPECT_EQ(Eval(w, u"got.join(',')"),
            "start 1 t,continue,feedback 1,drop 1|t|true|1,drop 2|0|1|Report<payload>,drop 1|t|true|1");
  body->Release();
  DestroyWindow(w);
}

// A list row or tree item dragged with the mouse starts the page's drag of
// the behaviour's element with the row or item and its custom text.
TEST_F(DragDropPage, ListRowsAndTreeItemsStartThePagesDrag) {
  HWND w = Show(
      "<html><body>"
      "<div id=t style='behavior:url(#default#QORTreeView); width:300px; height:100px'></div>"
      "<div id=l style='behavior:url(#default#QORListView); width:300px; height:100px'></div>"
      "<script>var got = [], answer = '';"
      "function QOROnDragStart(e, n, t) { got.push('start ' + e.id + ' ' + n + ' ' + t); return answer; }"
      "function QOROnDragEnd(e, n, t) { got.push('end ' + e.id + ' ' + n + ' ' + t); }"
      "</script></body></html>");
  ASSERT_NE(w, nullptr);
  // The controls live in holders in the document window.
  const auto control = [w](const char* className) -> HWND {
    const HWND server = FindIEServerWindow(w);
    // Each control sits in a STATIC holder of its own, so the holders are walked until one has a
    // child of the wanted class.
    for (HWND holder = FindWindowExA(server, nullptr, "STATIC", nullptr); holder != nullptr;
         holder = FindWindowExA(server, holder, "STATIC", nullptr))
      if (HWND found = FindWindowExA(holder, nullptr, className, nullptr)) return found;
    return nullptr;
  };
  HWND tree = control(WC_TREEVIEWA);
  HWND list = control(WC_LISTVIEWA);
  ASSERT_NE(tree, nullptr);
  ASSERT_NE(list, nullptr);
  // The item's value is not known beforehand, so it is kept as text and built into the expected
  // logs below.
  const std::string item = Eval(w, u"var tv = document.getElementById('t').QORTreeView;"
                                   u"tv.AddItem(0, 'last', 'a', '', 20, 'custom a', 0, 0).Item");
  ASSERT_EQ(Eval(w, u"var lv = document.getElementById('l').QORListView;"
                    u"lv.AddItem(0, 'x', '', '', 'cx', 0, 0); lv.AddItem(1, 'y', '', '', 'custom y', 0, 0); 'ok'"),
            "ok");
  // Press on the item, move far with the button held.
  auto drag = [](HWND control, POINT from) {
    // The 30 pixel move is well past the system's drag threshold, so the control takes it as a
    // drag and not as a click.
    SendMessageA(control, WM_LBUTTONDOWN, MK_LBUTTON, MAKELONG(from.x, from.y));
    SendMessageA(control, WM_MOUSEMOVE, MK_LBUTTON, MAKELONG(from.x + 30, from.y + 30));
    SendMessageA(control, WM_LBUTTONUP, 0, MAKELONG(from.x + 30, from.y + 30));
  };
  RECT row{};
  // LVM_GETITEMRECT reads the wanted part from the left field before it fills in the rectangle, so
  // this must be set before the message is sent.
  row.left = LVIR_LABEL;
  ASSERT_TRUE(SendMessageA(list, LVM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&row)));
  const POINT inRow{(row.left + row.right) / 2, (row.top + row.bottom) / 2};
  // An empty start answer drags nothing.
  drag(tree, POINT{60, 10});
  drag(list, inRow);
  EXPECT_EQ(Eval(w, u"got.join(',')"), "start t " + item + " custom a,start l 1 custom y");
  // A text drag cancelled with Escape ends with the closing event.
  Eval(w, u"got = []; answer = '4,1,words'");
  // With Escape already down the drag ends by itself at its first check, so sending the mouse move
  // returns without a hook.
  plat::testing::SetKeyDown(VK_ESCAPE, true);
  drag(tree, POINT{60, 10});
  drag(list, inRow);
  EXPECT_EQ(Eval(w, u"got.join(',')"), "start t " + item + " custom a,end t " + item + " custom a," +
                                           "start l 1 custom y,end l 1 custom y");
  DestroyWindow(w);
}

// The container's mouse events name the element under the cursor through
// the same finder as drag and drop.
TEST_F(DragDropPage, MouseEventsNameTheElementUnderTheCursor) {
  // The engine names the DIV that fills the page.
  HWND w = Show("<html><body style='margin:0'><div style='width:2000px; height:2000px'>x</div>"
                "<script>var got = [];"
                "function QOROnMouseProbe(e) { got.push(typeof e + ' ' + e.tagName);"
                " return 0x2002; }</script></body></html>");
  ASSERT_NE(w, nullptr);
  const POINT at = Inside(w);
  plat::testing::MouseMove(at.x, at.y);
  HWND server = FindIEServerWindow(w);
  // The element is looked up at the cursor, so the test first makes sure that no other window
  // covers that point.
  ASSERT_EQ(WindowFromPoint(at), server);
  EXPECT_EQ(FireContainerMouseEvent(server, u"QOROnMouseProbe", GetWindowContainer(w)), QORANSWER_CANCEL);
  EXPECT_EQ(Eval(w, u"got.join(',')"), "object DIV");
  DestroyWindow(w);
}

}  // namespace drag_drop_test
}  // namespace
