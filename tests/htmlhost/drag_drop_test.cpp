// Drag and drop for page script: the start answer, the data object and its
// formats, drops from another program on a container, and drags that a
// page starts, steers and cancels.
#include "htmlhost/drag_drop.h"

#include "htmlhost/browser_small_ops.h"
#include "htmlhost/container_control.h"
#include <plat/dragdrop.h>
#include <plat/testing/dragdrop.h>
#include <plat/testing/user.h>
#include <plat/webbrowser.h>

#include "container_fixture.h"

namespace {
namespace drag_drop_test {

// The length is passed because the expected data holds zero bytes: a string built from the bare
// literal would end at the first one. Bytes("a\0b\0\0", 5) is a, zero, b, zero, zero; the zero the
// compiler adds to the literal is not counted.
std::string Bytes(const char* s, size_t n) { return std::string(s, n); }

// An answer is kind, effects and then data that is read by kind. Kind 1 gives a path list: a zero
// follows each path and one more ends the list, so /tmp/z takes 7 bytes and the quoted path with
// its blanks 11, which makes 19 with the last zero. Kind 4 keeps the rest as it stands, commas and
// quotes included. Kind 2 cuts a file name off at "<", and the closing ">" may be missing. Fields
// that are no numbers give kind 0 and no data.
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
    // A null expected name cannot be compared with a string, so those rows end with the
    // hasVirtualName check.
    if (c.name != nullptr) {
      EXPECT_EQ(r.virtualName, c.name) << c.answer;
    }
  }
}

// The formats come in the order the object lists them, which the tests compare as well. One Next
// call asks for four, so a fifth would go unnoticed. Its result is not looked at because a shorter
// list ends with S_FALSE; n says how many entries are filled.
std::vector<UINT> Listed(IDataObject* data) {
  std::vector<UINT> out;
  IEnumFORMATETC* e = nullptr;
  if (data->EnumFormatEtc(DATADIR_GET, &e) != S_OK) return out;
  FORMATETC f[4];
  ULONG n = 0;
  e->Next(4, f, &n);
  for (ULONG i = 0; i < n; ++i) out.push_back(f[i].cfFormat);
  e->Release();
  return out;
}

std::string Fetch(IDataObject* data, UINT format) {
  FORMATETC f = DragFormat(format);
  STGMEDIUM m{};
  if (data->GetData(&f, &m) != S_OK) return "<none>";
  // The copy has to be made before ReleaseStgMedium, which gives up the medium's memory.
  std::string out(static_cast<const char*>(GlobalLock(m.hGlobal)), GlobalSize(m.hGlobal));
  ReleaseStgMedium(&m);
  return out;
}

TEST(DragData, FormatsListedAreTheOnesHeld) {
  const UINT own = QORDragOwnFormat();
  const UINT descriptor = QORDragFileDescriptorFormat();
  // Registered clipboard formats have numbers from 0xC000 up, so a smaller one would mean that the
  // registration failed.
  EXPECT_GE(own, 0xC000u);
  EXPECT_NE(own, descriptor);
  // The new object starts with the reference that the Release at the end of its block gives back;
  // it is not deleted directly.
  auto* text = new CDataObject(nullptr, "hi", 2, kDragKindText);
  EXPECT_EQ(Listed(text), std::vector<UINT>{CF_TEXT});
  // Two characters went in and three bytes come out: text is handed over with a closing zero.
  EXPECT_EQ(Fetch(text, CF_TEXT), Bytes("hi\0", 3));
  EXPECT_EQ(Fetch(text, CF_HDROP), "<none>");
  FORMATETC stream = DragFormat(CF_TEXT);
  // The format is right but the medium is not: the object gives memory blocks and must refuse a
  // stream even for the text it holds.
  stream.tymed = TYMED_ISTREAM;
  EXPECT_EQ(text->QueryGetData(&stream), S_FALSE);
  IEnumFORMATETC* e = nullptr;
  EXPECT_EQ(text->EnumFormatEtc(DATADIR_SET, &e), E_NOTIMPL);
  EXPECT_EQ(text->EnumFormatEtc(7, &e), E_INVALIDARG);
  text->Release();

  // The nine bytes are "/a" and its zero (3), "/b c" and its zero (5), and the zero that ends the
  // list.
  const std::string list = Bytes("/a\0/b c\0\0", 9);
  auto* files = new CDataObject(nullptr, list.data(), list.size(), kDragKindFiles);
  EXPECT_EQ(Listed(files), std::vector<UINT>{CF_HDROP});
  // What CF_HDROP delivers is a DROPFILES block and not the bare list given to the constructor, so
  // the names are read back with the parser a drop target would use.
  const std::string block = Fetch(files, CF_HDROP);
  std::vector<std::string> names;
  ASSERT_TRUE(plat::ParseDropFiles(block.data(), block.size(), &names));
  EXPECT_EQ(names, (std::vector<std::string>{"/a", "/b c"}));
  files->Release();

  auto* mine = new CDataObject("report.url", "payload", 7, kDragKindOwn);
  EXPECT_EQ(Listed(mine), (std::vector<UINT>{own, descriptor}));
  EXPECT_EQ(Fetch(mine, own), Bytes("payload\0", 8));
  const std::string group = Fetch(mine, descriptor);
  // A FILEGROUPDESCRIPTORA with one entry has a 4-byte count and a 332-byte descriptor, 336
  // together. The name lies 72 bytes into the descriptor, hence at offset 76 of the block, and
  // group[0] is the low byte of the count.
  ASSERT_EQ(group.size(), 336u);
  EXPECT_EQ(group[0], 1);
  EXPECT_STREQ(group.c_str() + 76, "report.url");
  mine->Release();
}

TEST(DragData, EnumeratorStepsAndCopies) {
  std::vector<FORMATETC> formats{DragFormat(CF_TEXT), DragFormat(CF_HDROP), DragFormat(QORDragOwnFormat())};
  // The first field of a DVTARGETDEVICE is its size, so the leading byte 24 makes tdSize 24, the
  // length of the whole array. The alignment is needed because the bytes are read through that
  // type.
  alignas(DVTARGETDEVICE) unsigned char device[24] = {24};
  formats[1].ptd = reinterpret_cast<DVTARGETDEVICE*>(device);
  IEnumFORMATETC* e = nullptr;
  ASSERT_EQ(CreateEnumFormatEtc(3, formats.data(), &e), S_OK);
  FORMATETC got[3];
  // The count starts at a value no call here should return, so a Next that leaves it unwritten is
  // noticed.
  ULONG n = 9;
  EXPECT_EQ(e->Next(1, got, &n), S_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(got[0].cfFormat, CF_TEXT);
  IEnumFORMATETC* copy = nullptr;
  ASSERT_EQ(e->Clone(&copy), S_OK);
  // One of three formats has been taken, so a request for three gets the remaining two, and
  // S_FALSE tells that it fell short. got[0] is now the second format, the one with the target
  // device.
  EXPECT_EQ(e->Next(3, got, &n), S_FALSE);
  EXPECT_EQ(n, 2u);
  ASSERT_NE(got[0].ptd, nullptr);
  EXPECT_NE(static_cast<void*>(got[0].ptd), static_cast<void*>(device));  // a copy for the caller
  EXPECT_EQ(got[0].ptd->tdSize, 24u);
  // Next allocates the device block for its caller, who has to free it with CoTaskMemFree.
  CoTaskMemFree(got[0].ptd);
  EXPECT_EQ(e->Next(1, nullptr, &n), E_INVALIDARG);
  // A skip past the end reports S_FALSE and leaves the copy at the end, so the Next after it gets
  // nothing until Reset. The copy keeps its own position, apart from e.
  EXPECT_EQ(copy->Skip(5), S_FALSE);
  EXPECT_EQ(copy->Next(1, got, &n), S_FALSE);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(copy->Reset(), S_OK);
  EXPECT_EQ(copy->Next(1, got, &n), S_OK);
  EXPECT_EQ(got[0].cfFormat, CF_TEXT);
  copy->Release();
  e->Release();
}

// Drops on containers and drags out of them, on pages with the real engine.
class DragDropPage : public BrowserContainerTest {
 protected:
  // The hook, the Escape key and the mouse button belong to the simulated desktop and not to one
  // window. They are put back here because a failed ASSERT leaves a test before its last lines,
  // and a key still down would cancel the next test's drag.
  void TearDown() override {
    plat::testing::SetDragTurnHook(nullptr);
    plat::testing::SetKeyDown(VK_ESCAPE, false);
    plat::testing::MouseButton(VK_LBUTTON, false);
    BrowserContainerTest::TearDown();
  }
  // Opens the page with its container window shown at (100, 100), 400 x 300.
  HWND Show(const std::string& html) {
    HWND w = Open(html);
    if (w == nullptr) return nullptr;
    // The window reaches from x = 100 to x = 500, which leaves the catcher window at x = 700 clear
    // of it.
    SetWindowPos(w, nullptr, 100, 100, 400, 300, SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    Pump();
    return w;
  }
  // A screen point inside the page's "Internet Explorer_Server" window.
  static POINT Inside(HWND w) {
    // The middle of the browser's own window is taken, since a point on the container's border
    // need not belong to the page.
    RECT r{};
    GetWindowRect(FindIEServerWindow(w), &r);
    return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }
  // The document's body, the element a page drags here.
  static IDispatch* Body(HWND w) {
    // The browser and the document are released here; the body is returned with a reference that
    // the caller releases. Null means that one of the steps failed.
    IWebBrowser2* browser = QORContainerWebBrowser(GetBaseContainer(w));
    if (browser == nullptr) return nullptr;
    IDispatch* document = nullptr;
    browser->get_Document(&document);
    browser->Release();
    IDispatch* body = WalkDocumentFrames(document, -1, -1);
    if (document != nullptr) document->Release();
    return body;
  }
};

// Returning 1 from the enter and over handlers accepts the drag as a copy. The drop handler joins
// its last two arguments, and a missing one joins as empty text: a text drop therefore ends in "|"
// with nothing after it.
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
  // The effects offered are 7, that is copy, move and link together; the page's answer of 1
  // narrows them to the copy reported back. The blank in the first name must not split it.
  ASSERT_EQ(plat::testing::DropFilesFromOtherProgram(Inside(w), {"/tmp/one file.txt", "/tmp/two"}, &effect), S_OK);
  EXPECT_EQ(effect, DROPEFFECT_COPY);
  EXPECT_EQ(Eval(w, u"got.join(',')"), "enter 1 7,over,drop object 1 /tmp/one file.txt|/tmp/two");
  Eval(w, u"got = []");
  ASSERT_EQ(plat::testing::DropTextFromOtherProgram(Inside(w), "some words", &effect), S_OK);
  EXPECT_EQ(Eval(w, u"got.join(',')"), "enter 4 7,over,drop object 4 some words|");
  DestroyWindow(w);
}

TEST_F(DragDropPage, MalformedFileListsFromOutsideAreRefused) {
  HWND w = Show(kTargetPage);
  ASSERT_NE(w, nullptr);
  // The first bad block is a good one without its last two bytes, and so without the end of its
  // list. The second, eight bytes long, is shorter than the 20-byte DROPFILES header.
  const std::string good = plat::MakeDropFiles({"/tmp/a"}, {0, 0}, false, false);
  for (const std::string& bad : {good.substr(0, good.size() - 2), std::string(8, '\0')}) {
    Eval(w, u"got = []");
    DWORD effect = 0;
    // Entering and moving depend on the format alone, so the page still sees both. The content is
    // read at the drop, which fails before QOROnDrop is called.
    EXPECT_EQ(plat::testing::DropFromOtherProgram(Inside(w), CF_HDROP, bad, 0, &effect), E_UNEXPECTED);
    EXPECT_EQ(effect, DROPEFFECT_NONE);
    EXPECT_EQ(Eval(w, u"got.join(',')"), "enter 1 7,over");
  }
  DestroyWindow(w);
}

// The page's answer is a global so that a test can change it before the drag. QOROnDrop has
// neutral parameter names because it gets two kinds of call: the source's questions with number
// and text, and the target's drop with kind, keys, effect and data.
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
  // The catcher offers no other interface; the drag has to use the IDropTarget pointer given to
  // RegisterDragDrop.
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are fixed because the object lives on the test's stack. It must be revoked before
  // it goes out of scope, as no reference can keep it alive.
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
    // The files are fetched during the call, while the data object is certain to exist.
    const std::string block = Fetch(data, CF_HDROP);
    plat::ParseDropFiles(block.data(), block.size(), &files);
    *effect = DROPEFFECT_COPY;
    return S_OK;
  }
  std::vector<UINT> formats;
  std::vector<std::string> files;
};

// The window covers x 700 to 800 and y 100 to 200, so the point (750, 150) used by the drag is its
// middle. The caller destroys it.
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
  // The button has to be down before the drag starts, since letting it go is what ends the drag
  // with a drop.
  plat::testing::MouseButton(VK_LBUTTON, true);
  // The drag runs inside BehaviorStartDragDrop until it is over, so the mouse can be moved from
  // this hook alone. The trace shows two rounds: feedback 0 over the page, which has no enter or
  // over handler, then feedback 1 over the catcher.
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
  // Escape is already down when the drag begins, so the first round cancels it. No "continue"
  // appears in the trace, and the closing call is QOROnDragEnd instead of QOROnDrop.
  plat::testing::SetKeyDown(VK_ESCAPE, true);
  EXPECT_EQ(BehaviorStartDragDrop(w, body, 2, "x"), DRAGDROP_S_CANCEL);
  EXPECT_EQ(Eval(w, u"got.join(',')"), "start 2 x,end 2 x");
  // An empty or missing answer starts no drag.
  Eval(w, u"got = []; answer = ''");
  // S_FALSE tells a drag that never began from a cancelled one, and there is no closing event
  // either.
  EXPECT_EQ(BehaviorStartDragDrop(w, body, 3, "y"), S_FALSE);
  EXPECT_EQ(Eval(w, u"got.join(',')"), "start 3 y");
  body->Release();
  DestroyWindow(w);
}

TEST_F(DragDropPage, TheContainersOwnFormatTravelsWithinTheProcess) {
  // The two handlers are inserted in front of "var answer", which makes the source page accept
  // drags as well; without them it would be no target for its own data.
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
  // The pointer stays where it is and the button goes up after one round, so the page drops on
  // itself.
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

}  // namespace drag_drop_test
}  // namespace
