// Drag and drop inside the process: the DoDragDrop loop on synthetic input,
// drop-target registration, DROPFILES blocks read from outside, global
// blocks and another program's drop.
#include <gtest/gtest.h>
#include <plat/dragdrop.h>
#include <plat/heap.h>
#include <plat/sync.h>
#include <plat/testing/dragdrop.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <cstring>
#include <future>
#include <thread>
#include <string>
#include <vector>

namespace dragdrop_test {

// Drives drag and drop inside one process with a recording target and a source that follows the
// mouse button. Some tests run DoDragDrop themselves and steer it from a hook called with the
// number of each turn, which moves the synthetic mouse or changes a key; others imitate a drop by
// another program at a screen point. The target logs each call as a word, so one string shows the
// order of enter, over, leave and drop. The last tests need no window and check DROPFILES blocks,
// global memory and clipboard format numbers directly.
HWND MakeDropWindow(int x, int y) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "DragDropTestWindow";
  // Later calls register the same class again; that result is ignored because the first
  // registration is enough.
  RegisterClassExA(&wc);
  // A popup without a frame, so the window covers exactly x to x + 99 and y to y + 99, which the
  // drop points in the tests rely on.
  return CreateWindowExA(0, "DragDropTestWindow", "", WS_POPUP | WS_VISIBLE, x, y, 100, 100, nullptr, nullptr,
                         nullptr, nullptr);
}

// Records what a drag tells it; answers the effect set in `answer`.
class RecordingTarget final : public IDropTarget {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDropTarget) return E_NOINTERFACE;
    *out = static_cast<IDropTarget*>(this);
    AddRef();
    return S_OK;
  }
  // The count is only watched and never deletes the object, which lives in the fixture or on a
  // test's stack. It starts at 1 for that owner, so 2 means that the registry holds a reference.
  ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs)); }
  ULONG Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs)); }
  HRESULT DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect) override {
    log += "enter ";
    FORMATETC f{};
    f.tymed = TYMED_HGLOBAL;
    f.cfFormat = CF_HDROP;
    // Compared with S_OK and not with SUCCEEDED, because a data object may answer S_FALSE, a
    // success code, for a format it lacks.
    if (data->QueryGetData(&f) == S_OK) log += "(files) ";
    f.cfFormat = CF_TEXT;
    if (data->QueryGetData(&f) == S_OK) log += "(text) ";
    *effect = answer;
    return S_OK;
  }
  HRESULT DragOver(DWORD, POINTL, DWORD* effect) override {
    log += "over ";
    *effect = answer;
    return S_OK;
  }
  HRESULT DragLeave() override {
    log += "leave ";
    return S_OK;
  }
  // Tries files and text separately and keeps copies of both, since the data belongs to the drag.
  // Each medium received is released here; the thread and point are kept for the tests to compare.
  HRESULT Drop(IDataObject* data, DWORD, POINTL point, DWORD* effect) override {
    log += "drop ";
    dropThread = GetCurrentThreadId();
    dropPoint = point;
    FORMATETC f{};
    f.tymed = TYMED_HGLOBAL;
    STGMEDIUM m{};
    f.cfFormat = CF_HDROP;
    if (data->GetData(&f, &m) == S_OK) {
      // The index 0xFFFFFFFF asks for the number of names instead of a name.
      const UINT n = DragQueryFileA(static_cast<HDROP>(m.hGlobal), 0xFFFFFFFFu, nullptr, 0);
      for (UINT i = 0; i < n; ++i) {
        char name[MAX_PATH];
        DragQueryFileA(static_cast<HDROP>(m.hGlobal), i, name, sizeof name);
        files.push_back(name);
      }
      ReleaseStgMedium(&m);
    }
    f.cfFormat = CF_TEXT;
    if (data->GetData(&f, &m) == S_OK) {
      // The text is copied into the string before the release below gives up the block.
      text = static_cast<const char*>(GlobalLock(m.hGlobal));
      ReleaseStgMedium(&m);
    }
    *effect = answer;
    return S_OK;
  }

  LONG refs = 1;
  DWORD answer = DROPEFFECT_COPY;
  std::string log;
  std::vector<std::string> files;
  std::string text;
  POINTL dropPoint{};
  DWORD dropThread = 0;
};

// Goes on while a button is down, drops when none is; cancels on Escape.
class ButtonSource final : public IDropSource {
 public:
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Sources live on a test's stack, so the counts are fixed numbers and nothing is ever deleted.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT QueryContinueDrag(BOOL escape, DWORD keys) override {
    ++queries;
    // Escape is looked at first, so it cancels even on a turn where the button is up as well.
    if (escape) return DRAGDROP_S_CANCEL;
    return (keys & MK_LBUTTON) != 0 ? S_OK : DRAGDROP_S_DROP;
  }
  HRESULT GiveFeedback(DWORD effect) override {
    // One entry for each call, so the list also shows on how many turns feedback was asked for.
    feedback.push_back(effect);
    return DRAGDROP_S_USEDEFAULTCURSORS;
  }
  int queries = 0;
  std::vector<DWORD> feedback;
};

// Drives the synthetic input and leaves it released.
class DragDrop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The corner lies outside the window at 200, 200, so a drag starts over no target unless the
    // test moves the mouse first.
    plat::testing::MouseMove(0, 0);
    window = MakeDropWindow(200, 200);
    ASSERT_EQ(RegisterDragDrop(window, &target), S_OK);
  }
  void TearDown() override {
    // The hook and the synthetic keys and button outlast the fixture; left set, they would steer
    // the next test's drag.
    plat::testing::SetDragTurnHook(nullptr);
    plat::testing::SetKeyDown(VK_ESCAPE, false);
    plat::testing::MouseButton(VK_LBUTTON, false);
    RevokeDragDrop(window);
    DestroyWindow(window);
    // Back to the fixture's own reference: the registry has let go of the target, which is about
    // to be destroyed with the fixture.
    EXPECT_EQ(target.refs, 1);
  }
  RecordingTarget target;
  HWND window = nullptr;
};

// A data object with one CF_TEXT block.
class TextData final : public IDataObject {
 public:
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetData(FORMATETC* f, STGMEDIUM* m) override {
    if (QueryGetData(f) != S_OK) return DV_E_FORMATETC;
    m->tymed = TYMED_HGLOBAL;
    // Five letters and the terminator.
    m->hGlobal = GlobalAlloc(GHND, 6);
    std::memcpy(GlobalLock(m->hGlobal), "hello", 6);
    // Null means that no other object owns the block, so ReleaseStgMedium frees it for the
    // receiver.
    m->pUnkForRelease = nullptr;
    return S_OK;
  }
  HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return DV_E_FORMATETC; }
  HRESULT QueryGetData(FORMATETC* f) override { return f->cfFormat == CF_TEXT ? S_OK : S_FALSE; }
  HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }
};

TEST_F(DragDrop, ButtonReleasedOverTheTargetDrops) {
  // Pressed before the loop starts; with the button up, the source would ask for a drop on its
  // first query.
  plat::testing::MouseButton(VK_LBUTTON, true);
  // Turn 0 finds the mouse at 0, 0, outside the window. Turn 1 moves it in, giving "enter"; turn 2
  // moves it one pixel, giving "over"; turn 3 lets go, giving "drop". Feedback is asked for on
  // turns 0 to 2 but not on the turn that drops, hence three entries.
  plat::testing::SetDragTurnHook([](int turn) {
    if (turn == 1) plat::testing::MouseMove(250, 260);
    if (turn == 2) plat::testing::MouseMove(251, 260);
    if (turn == 3) plat::testing::MouseButton(VK_LBUTTON, false);
  });
  TextData data;
  ButtonSource source;
  // No drop effect has this value, so the check below proves that the loop wrote a result.
  DWORD effect = 99;
  EXPECT_EQ(DoDragDrop(&data, &source, DROPEFFECT_COPY | DROPEFFECT_MOVE, &effect), DRAGDROP_S_DROP);
  EXPECT_EQ(effect, DROPEFFECT_COPY);
  EXPECT_EQ(target.log, "enter (text) over drop ");
  EXPECT_EQ(target.text, "hello");
  EXPECT_EQ(target.dropPoint.x, 251);
  ASSERT_EQ(source.feedback.size(), 3u);
  EXPECT_EQ(source.feedback[0], DROPEFFECT_NONE);  // turn 0: outside the window
  EXPECT_EQ(source.feedback[2], DROPEFFECT_COPY);
}

TEST_F(DragDrop, EscapeCancelsAndLeavesTheTarget) {
  plat::testing::MouseMove(250, 250);
  plat::testing::MouseButton(VK_LBUTTON, true);
  // The mouse is inside from the start, so turn 0 enters the target. It does not move on turn 1,
  // which therefore logs no "over", and the Escape of turn 2 is seen by the third query.
  plat::testing::SetDragTurnHook([](int turn) {
    if (turn == 2) plat::testing::SetKeyDown(VK_ESCAPE, true);
  });
  TextData data;
  ButtonSource source;
  DWORD effect = 99;
  EXPECT_EQ(DoDragDrop(&data, &source, DROPEFFECT_COPY, &effect), DRAGDROP_S_CANCEL);
  EXPECT_EQ(effect, DROPEFFECT_NONE);
  EXPECT_EQ(source.queries, 3);
  EXPECT_EQ(target.log, "enter (text) leave ");
}

TEST_F(DragDrop, AReleaseOverNoTargetOrARefusingOneCancels) {
  for (DWORD answer : {DROPEFFECT_COPY, DROPEFFECT_NONE}) {
    // The fixture's target serves both rounds, so the log of the first must not run into the
    // second.
    target.log.clear();
    target.answer = answer;
    // With COPY the mouse is at 20, left of the window, and the target is never called. With NONE
    // it is at 250, inside, where the target refuses and is told to leave instead of getting a
    // drop.
    const int x = answer == DROPEFFECT_COPY ? 20 : 250;
    plat::testing::MouseMove(x, 250);
    plat::testing::MouseButton(VK_LBUTTON, true);
    plat::testing::SetDragTurnHook([](int turn) {
      if (turn == 1) plat::testing::MouseButton(VK_LBUTTON, false);
    });
    TextData data;
    ButtonSource source;
    DWORD effect = 99;
    EXPECT_EQ(DoDragDrop(&data, &source, DROPEFFECT_COPY, &effect), DRAGDROP_S_CANCEL) << answer;
    EXPECT_EQ(effect, DROPEFFECT_NONE);
    EXPECT_EQ(target.log, answer == DROPEFFECT_COPY ? "" : "enter (text) leave ");
  }
}

TEST_F(DragDrop, RegistrationErrors) {
  EXPECT_EQ(RegisterDragDrop(window, &target), DRAGDROP_E_ALREADYREGISTERED);
  EXPECT_EQ(RegisterDragDrop(nullptr, &target), DRAGDROP_E_INVALIDHWND);
  HWND other = MakeDropWindow(0, 0);
  EXPECT_EQ(RegisterDragDrop(other, nullptr), E_INVALIDARG);
  // The refused registration above left nothing behind to revoke.
  EXPECT_EQ(RevokeDragDrop(other), DRAGDROP_E_NOTREGISTERED);
  DestroyWindow(other);
  DWORD effect = 0;
  EXPECT_EQ(DoDragDrop(nullptr, nullptr, DROPEFFECT_COPY, &effect), E_INVALIDARG);
}

TEST(DragDropRegistry, ADestroyedWindowLosesItsTarget) {
  RecordingTarget target;
  HWND w = MakeDropWindow(300, 300);
  ASSERT_EQ(RegisterDragDrop(w, &target), S_OK);
  // One reference for this test and one for the registry.
  EXPECT_EQ(target.refs, 2);
  DestroyWindow(w);
  // Destroying the window releases the target without a call to RevokeDragDrop.
  EXPECT_EQ(target.refs, 1);
  EXPECT_EQ(RevokeDragDrop(w), DRAGDROP_E_NOTREGISTERED);
  DWORD effect = 0;
  // The point was inside the window while it existed.
  EXPECT_EQ(plat::testing::DropTextFromOtherProgram({310, 310}, "x", &effect), DRAGDROP_E_NOTREGISTERED);
}

TEST_F(DragDrop, AnotherProgramDropsFilesAndText) {
  DWORD effect = 0;
  // The point lies inside the fixture's window; 5, 5 further down does not. The space in the first
  // name checks that names are split at their terminators only.
  EXPECT_EQ(plat::testing::DropFilesFromOtherProgram({210, 220}, {"/tmp/a b.txt", "/tmp/c"}, &effect), S_OK);
  EXPECT_EQ(effect, DROPEFFECT_COPY);
  EXPECT_EQ(target.log, "enter (files) over drop ");
  EXPECT_EQ(target.files, (std::vector<std::string>{"/tmp/a b.txt", "/tmp/c"}));
  EXPECT_EQ(plat::testing::DropTextFromOtherProgram({210, 220}, "some words", &effect), S_OK);
  EXPECT_EQ(target.text, "some words");
  EXPECT_EQ(plat::testing::DropTextFromOtherProgram({5, 5}, "x", &effect), DRAGDROP_E_NOTREGISTERED);
}

// A target registered by another thread is called on that thread.
TEST(DragDropThreads, TheTargetRunsOnItsWindowsThread) {
  RecordingTarget target;
  std::promise<DWORD> ready;
  std::thread owner([&] {
    HWND w = MakeDropWindow(600, 400);
    RegisterDragDrop(w, &target);
    // The id is handed over only after the registration, so the drop cannot come before there is a
    // target.
    ready.set_value(GetCurrentThreadId());
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
    RevokeDragDrop(w);
    DestroyWindow(w);
  });
  const DWORD ownerId = ready.get_future().get();
  DWORD effect = 0;
  // The call is carried out by the owner's message loop, so that thread has to be pumping by then.
  EXPECT_EQ(plat::testing::DropTextFromOtherProgram({610, 410}, "across", &effect), S_OK);
  EXPECT_EQ(target.dropThread, ownerId);
  EXPECT_EQ(target.text, "across");
  // Makes GetMessageA return 0, which ends the loop; the owner then revokes and destroys its
  // window on the thread that made it.
  PostThreadMessageA(ownerId, WM_QUIT, 0, 0);
  owner.join();
  EXPECT_EQ(target.refs, 1);
}

// Puts a raw list behind a DROPFILES header, writing the offset and the wide flag as given,
// whether or not they fit the list. The header takes 20 bytes, so 20 is the offset at which the
// list really begins.
std::string DropBlock(DWORD offset, bool wide, const std::string& list) {
  DROPFILES head{};
  head.pFiles = offset;
  head.fWide = wide ? TRUE : FALSE;
  return std::string(reinterpret_cast<const char*>(&head), sizeof head) + list;
}

TEST(DropFiles, BlocksFromOutsideAreChecked) {
  using std::string;
  const string z(1, '\0');
  const string w2(2, '\0');
  // A list is names with a terminator each, then one more terminator; "abc" with a single zero
  // ends the name but not the list. Wide characters take two bytes, so "ab" needs 4 + 2 + 2 = 8.
  // Offset 21 is refused for being odd, and three bytes of wide text do not make whole characters.
  struct Case {
    const char* name;
    string block;
    bool ok;
    std::vector<string> files;
  } cases[] = {
      {"two names", DropBlock(20, false, "a" + z + "bc" + z + z), true, {"a", "bc"}},
      {"empty list", DropBlock(20, false, z), true, {}},
      {"wide names", DropBlock(20, true, string("a\0b\0\0\0\0\0", 8)), true, {"ab"}},
      {"offset inside the header", DropBlock(12, false, "a" + z + z), false, {}},
      {"offset past the end", DropBlock(400, false, "a" + z + z), false, {}},
      {"name without terminator", DropBlock(20, false, "abc"), false, {}},
      {"list without its end", DropBlock(20, false, "abc" + z), false, {}},
      {"odd wide offset", DropBlock(21, true, string("xa\0\0\0\0", 6)), false, {}},
      {"wide name cut in half", DropBlock(20, true, string("a\0b", 3)), false, {}},
      {"short header", string(10, '\0'), false, {}},
  };
  for (const Case& c : cases) {
    // The old entry has to be gone in every case: a refused block leaves the list empty, not
    // untouched.
    std::vector<string> files{"stale"};
    EXPECT_EQ(plat::ParseDropFiles(c.block.data(), c.block.size(), &files), c.ok) << c.name;
    EXPECT_EQ(files, c.files) << c.name;
  }
  // Made blocks read back, wide ones as UTF-8.
  std::vector<string> names{"/tmp/\xc3\xa9t\xc3\xa9", "/x"};
  for (bool wide : {false, true}) {
    const string block = plat::MakeDropFiles(names, {1, 2}, true, wide);
    std::vector<string> files;
    ASSERT_TRUE(plat::ParseDropFiles(block.data(), block.size(), &files));
    EXPECT_EQ(files, names);
  }
}

TEST(DropFiles, QueryFileCountsCutsAndRefusesBadBlocks) {
  const std::string block = plat::MakeDropFiles({"/tmp/long-name", "/b"}, {0, 0}, false, false);
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, block.size());
  ASSERT_NE(mem, nullptr);
  std::memcpy(GlobalLock(mem), block.data(), block.size());
  GlobalUnlock(mem);
  HDROP drop = static_cast<HDROP>(mem);
  EXPECT_EQ(DragQueryFileA(drop, 0xFFFFFFFFu, nullptr, 0), 2u);
  // Without a buffer the result is the length needed, not counting the terminator: 5 for "/tmp/"
  // and 9 for "long-name".
  EXPECT_EQ(DragQueryFileA(drop, 0, nullptr, 0), 14u);
  char small[6];
  // Six bytes hold five characters and the terminator; the result counts the characters copied.
  EXPECT_EQ(DragQueryFileA(drop, 0, small, sizeof small), 5u);
  EXPECT_STREQ(small, "/tmp/");
  // Two names have the indexes 0 and 1, so 2 is already past the end.
  EXPECT_EQ(DragQueryFileA(drop, 2, small, sizeof small), 0u);
  // The same block one byte short ends its list inside nothing.
  HGLOBAL cut = GlobalAlloc(GMEM_MOVEABLE, block.size() - 1);
  std::memcpy(GlobalLock(cut), block.data(), block.size() - 1);
  // Just the final terminator is gone and both names are still whole, yet the count is 0: a block
  // is taken entirely or not at all.
  EXPECT_EQ(DragQueryFileA(static_cast<HDROP>(cut), 0xFFFFFFFFu, nullptr, 0), 0u);
  // Refusing a block does not free it; it stays with the caller.
  EXPECT_EQ(GlobalSize(cut), block.size() - 1);
  EXPECT_EQ(GlobalFree(cut), nullptr);
  EXPECT_EQ(GlobalFree(mem), nullptr);
  EXPECT_EQ(GlobalSize(mem), 0u);
  // The handle of a freed block is treated like a bad block and gives 0.
  EXPECT_EQ(DragQueryFileA(drop, 0xFFFFFFFFu, nullptr, 0), 0u);
}

TEST(ClipboardFormats, OneNumberPerNameWithoutCase) {
  const UINT a = RegisterClipboardFormatA("DragDropTest Private");
  // Registered formats are numbered from 0xC000 up, clear of the predefined ones such as CF_TEXT.
  EXPECT_GE(a, 0xC000u);
  EXPECT_EQ(RegisterClipboardFormatA("dragdroptest private"), a);
  EXPECT_NE(RegisterClipboardFormatA("DragDropTest Other"), a);
  // 0 reports failure: an empty name gets no number.
  EXPECT_EQ(RegisterClipboardFormatA(""), 0u);
}

}  // namespace dragdrop_test
