// OLE drag and drop inside the process: the drop-target registry, the
// DoDragDrop loop on the synthetic input, DROPFILES blocks and the hooks that
// play another program's drop.
#include <plat/codepage.h>
#include <plat/dragdrop.h>
#include <plat/errors.h>
#include <plat/heap.h>
#include <plat/sync.h>
#include <plat/testing/dragdrop.h>
#include <plat/thread.h>
#include <plat/user.h>

#include "platform/user/system_cursors.h"
#include "platform/user/thread_calls.h"
#include "platform/user/user_internal.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Guards the three tables and hook below. It is not recursive, so a registered target's reference
// is given back after the lock is let go: the last Release may run code that calls into the
// registry again.
std::mutex g_dropLock;
// Each entry owns one reference, taken by RegisterDragDrop and given back by RevokeDragDrop or
// ForgetDropTarget.
std::map<HWND, IDropTarget*> g_dropTargets;
// Lower-cased name to format id. Entries are never erased, because the next id is computed from
// the table's size.
std::map<std::string, UINT> g_clipFormats;
std::function<void(int)> g_dragTurnHook;

// The registered target of the window or its nearest ancestor, with a
// reference for the caller.
IDropTarget* DropTargetAt(POINT at, HWND* found) {
  HWND hwnd = WindowFromPoint(at);
  std::lock_guard<std::mutex> g(g_dropLock);
  for (; hwnd != nullptr; hwnd = GetParent(hwnd)) {
    auto it = g_dropTargets.find(hwnd);
    if (it != g_dropTargets.end()) {
      // Taken while the lock still keeps the entry in place; otherwise a revoke on another thread
      // could release the last reference before the caller used the pointer.
      it->second->AddRef();
      if (found != nullptr) *found = hwnd;
      return it->second;
    }
  }
  // *found is not written here, so callers start their variable at nullptr.
  return nullptr;
}

DWORD DragKeyState() {
  DWORD keys = 0;
  // A negative GetKeyState has its high bit set, which means the key or button is held; the low
  // toggle bit must not count.
  if (GetKeyState(VK_LBUTTON) < 0) keys |= MK_LBUTTON;
  if (GetKeyState(VK_RBUTTON) < 0) keys |= MK_RBUTTON;
  if (GetKeyState(VK_MBUTTON) < 0) keys |= MK_MBUTTON;
  if (GetKeyState(VK_SHIFT) < 0) keys |= MK_SHIFT;
  if (GetKeyState(VK_CONTROL) < 0) keys |= MK_CONTROL;
  return keys;
}

// Consumes the thread's input messages and dispatches the rest; false when
// WM_QUIT came (posted again for the caller's loop).
bool PumpDragMessages() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return false;
    }
    // Keyboard and mouse messages are swallowed so that no window reacts to the clicks and moves
    // of the drag itself. The loop reads keys and pointer through GetKeyState and GetCursorPos
    // instead.
    const bool input = (msg.message >= WM_KEYDOWN && msg.message <= 0x0109u) ||
                       (msg.message >= WM_MOUSEFIRST && msg.message <= 0x020Eu);
    if (input) continue;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return true;
}

// Runs a call of a drop target on the thread of the window it was
// registered for (its apartment), as OLE does; E_UNEXPECTED when that
// thread has gone.
HRESULT OnTargetThread(HWND window, const std::function<HRESULT()>& call) {
  const DWORD owner = GetWindowThreadProcessId(window, nullptr);
  if (owner == 0 || owner == GetCurrentThreadId()) return call();
  HRESULT result = E_UNEXPECTED;
  // The lambda writes into this frame, as do the callers' own lambdas, so this relies on
  // CallOnThread not returning before the call has run.
  if (FAILED(plat::user::CallOnThread(owner, [&] { result = call(); }))) return E_UNEXPECTED;
  return result;
}

// The files (CF_HDROP, as host paths) or else the text (CF_TEXT) a data
// object holds, as other programs are offered them.
plat::display::OfferedDrag OfferedData(IDataObject* data) {
  plat::display::OfferedDrag out;
  // Files are tried first and the loop stops at the first format that yields something.
  for (UINT format : {CF_HDROP, CF_TEXT}) {
    FORMATETC f{static_cast<WORD>(format), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    if (data->QueryGetData(&f) != S_OK || data->GetData(&f, &medium) != S_OK) continue;
    if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal != nullptr) {
      const SIZE_T size = GlobalSize(medium.hGlobal);
      const void* block = GlobalLock(medium.hGlobal);
      if (block != nullptr && format == CF_HDROP && plat::ParseDropFiles(block, size, &out.files)) {
        // Names (UTF-8, as drops carry them here) in either path form, as
        // host paths: "X:" is the root and "\\" separates; relative names
        // name no file another program could find.
        std::vector<std::string> paths;
        for (std::string name : out.files) {
          // Or-ing 0x20 folds the drive letter to lower case for the test. For example
          // "C:\docs\a.txt" loses "C:", becomes "/docs/a.txt" and is kept, while "a.txt" has no
          // leading slash and is dropped.
          if (name.size() >= 2 && name[1] == ':' && ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z'))
            name.erase(0, 2);
          std::replace(name.begin(), name.end(), '\\', '/');
          if (!name.empty() && name[0] == '/') paths.push_back(name);
        }
        out.files = std::move(paths);
      } else if (block != nullptr) {
        const auto* text = static_cast<const char*>(block);
        // The block may be larger than its text, so the copy ends at the first zero byte, or at
        // the block's size if there is none.
        out.text.assign(text, strnlen(text, size));
      }
      GlobalUnlock(medium.hGlobal);
    }
    ReleaseStgMedium(&medium);
    if (!out.files.empty() || !out.text.empty()) break;
  }
  return out;
}

// Whether the screen point lies over no window of this process.
bool OverNoWindowOfOurs(POINT at) {
  HWND under = WindowFromPoint(at);
  return under == nullptr || under == GetDesktopWindow();
}

// A data object of one format, as another program's drag offers it.
class ForeignData final : public IDataObject {
 public:
  ForeignData(UINT format, std::string bytes) : format_(static_cast<WORD>(format)), bytes_(std::move(bytes)) {}

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDataObject) return E_NOINTERFACE;
    *out = static_cast<IDataObject*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG Release() override {
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }
  HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override {
    if (format == nullptr || medium == nullptr) return E_INVALIDARG;
    // Only the clipboard format and the HGLOBAL bit are compared; aspect and index are not looked
    // at.
    if (QueryGetData(format) != S_OK) return DV_E_FORMATETC;
    // Every call hands out a fresh copy that belongs to the caller. pUnkForRelease stays null, so
    // ReleaseStgMedium frees the block with GlobalFree.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DDESHARE, bytes_.size());
    if (block == nullptr) return E_OUTOFMEMORY;
    if (!bytes_.empty()) std::memcpy(GlobalLock(block), bytes_.data(), bytes_.size());
    GlobalUnlock(block);
    *medium = STGMEDIUM{};
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = block;
    return S_OK;
  }
  HRESULT GetDataHere(FORMATETC*, STGMEDIUM*) override { return DV_E_FORMATETC; }
  HRESULT QueryGetData(FORMATETC* format) override {
    if (format == nullptr) return E_INVALIDARG;
    // S_FALSE is a success code, so a caller must compare with S_OK; SUCCEEDED would take a
    // refused format for an accepted one.
    return format->cfFormat == format_ && (format->tymed & TYMED_HGLOBAL) != 0 ? S_OK : S_FALSE;
  }
  HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
  HRESULT EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

 private:
  // Private, so that the object can only live on the heap and end through Release.
  ~ForeignData() = default;
  WORD format_;
  std::string bytes_;
  // The creator owns this first reference and releases it after calling the target. A target that
  // wants the data for longer takes its own.
  LONG refs_ = 1;
};

std::string DragUtf8(const WCHAR* text, int units) {
  if (units == 0) return std::string();
  // The first call only measures and the second fills. The length is passed explicitly, so no
  // terminator is counted or written into the string.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, units, out.data(), n, nullptr, nullptr);
  return out;
}

// The drag of another program over our windows: the drop target it is
// over (with a reference), that target's window and the effect it chose.
struct ForeignDragState {
  // Guards the fields below, and is not held while a target is being called, since that call may
  // run on another thread or come back here.
  std::mutex mu;
  // This reference is separate from the registry's, so a target revoked in mid-drag stays alive
  // until the visit ends.
  IDropTarget* target = nullptr;
  HWND window = nullptr;
  // Already limited to the effects the other program offers. ForeignDrop does not call Drop while
  // this is DROPEFFECT_NONE.
  DWORD effect = DROPEFFECT_NONE;
};
ForeignDragState& TheForeignDrag() {
  // Never deleted, so it stays usable while static objects are destroyed at exit.
  static auto* state = new ForeignDragState;
  return *state;
}

// Ends the drag's visit of its target: DragLeave unless it dropped there.
void LeaveForeignTarget(bool dropped) {
  ForeignDragState& f = TheForeignDrag();
  IDropTarget* target = nullptr;
  HWND window = nullptr;
  {
    std::lock_guard<std::mutex> g(f.mu);
    // Swapping the fields out under the lock gives the reference to exactly one caller. A second
    // call finds null and does nothing, so DragLeave is not sent twice.
    std::swap(target, f.target);
    std::swap(window, f.window);
    f.effect = DROPEFFECT_NONE;
  }
  if (target == nullptr) return;
  if (!dropped) OnTargetThread(window, [&] { return target->DragLeave(); });
  target->Release();
}

// On the top-level window's thread: the target under the drag's point hears
// DragEnter when the drag comes to it (DragLeave for the one it left) or
// DragOver; answers the effect it chose.
DWORD ForeignPosition(const plat::display::InputEvent& e, DWORD keys) {
  const POINT at{e.x, e.y};
  const POINTL pt{e.x, e.y};
  // The page finds the element under the pointer.
  SetCursorPos(at.x, at.y);
  HWND under = nullptr;
  IDropTarget* now = DropTargetAt(at, &under);
  ForeignDragState& f = TheForeignDrag();
  bool same = false;
  {
    std::lock_guard<std::mutex> g(f.mu);
    // Both must match, because one target object may be registered for two windows. Moving from
    // one of those windows to the other is then a leave and an enter, not a DragOver.
    same = now != nullptr && now == f.target && under == f.window;
  }
  DWORD effect = e.effects;
  if (same) {
    const HRESULT over = OnTargetThread(under, [&] { return now->DragOver(keys, pt, &effect); });
    // The effect goes in as what is offered and comes back as the target's choice, which may name
    // more than that. With copy (1) offered and copy or move (3) answered, 3 & 1 leaves copy.
    effect = SUCCEEDED(over) ? effect & e.effects : DROPEFFECT_NONE;
    // Gives back only the lookup's reference; the state keeps the one it got when the drag
    // entered.
    now->Release();
  } else {
    // The old target hears DragLeave before the new one hears DragEnter. This also empties the
    // state, so returning without a target leaves nothing stale behind.
    LeaveForeignTarget(false);
    if (now == nullptr) return DROPEFFECT_NONE;
    // While the drag hovers, the object serves to tell the target which format is coming.
    // ForeignDrop builds another object with the files or text themselves.
    auto* data = new ForeignData(e.offers == plat::display::kDragFiles ? CF_HDROP : CF_TEXT, std::string());
    const HRESULT entered = OnTargetThread(under, [&] { return now->DragEnter(data, keys, pt, &effect); });
    data->Release();
    effect = SUCCEEDED(entered) ? effect & e.effects : DROPEFFECT_NONE;
    std::lock_guard<std::mutex> g(f.mu);
    // The lock was free during DragEnter, so another target may have been stored meanwhile; its
    // reference must not be lost.
    if (f.target != nullptr) f.target->Release();
    // The lookup's reference passes to the state, hence no Release here. A target whose DragEnter
    // failed is stored too, with no effect, so the next position over it is a DragOver rather than
    // another DragEnter.
    f.target = now;
    f.window = under;
  }
  std::lock_guard<std::mutex> g(f.mu);
  f.effect = effect;
  return effect;
}

// On the top-level window's thread: the data goes to the target under the
// drop's point (a DROPFILES list of UTF-16 names, or the text); answers
// the effect done, DROPEFFECT_NONE when the target refused it.
DWORD ForeignDrop(const plat::display::InputEvent& e) {
  ForeignDragState& f = TheForeignDrag();
  IDropTarget* target = nullptr;
  HWND window = nullptr;
  DWORD effect = DROPEFFECT_NONE;
  // The first pass takes the target that earlier positions left in the state. Only when there is
  // none does the second pass play a position and look again.
  for (int pass = 0; pass < 2 && target == nullptr; ++pass) {
    // A drop where no position was answered on this thread: the target
    // under it hears the drag come first.
    if (pass == 1) ForeignPosition(e, DragKeyState() | MK_LBUTTON);
    std::lock_guard<std::mutex> g(f.mu);
    target = f.target;
    window = f.window;
    effect = f.effect;
    // A reference of this call's own keeps the target alive through Drop, even if the state lets
    // go of it meanwhile.
    if (target != nullptr) target->AddRef();
  }
  // A target that chose no effect hears DragLeave in place of Drop.
  if (target == nullptr || effect == DROPEFFECT_NONE) {
    if (target != nullptr) target->Release();
    LeaveForeignTarget(false);
    return DROPEFFECT_NONE;
  }
  const POINT at{e.x, e.y};
  const bool files = e.offers == plat::display::kDragFiles;
  // Files go as a wide list, text with the zero byte that ends CF_TEXT data.
  auto* data = new ForeignData(files ? CF_HDROP : CF_TEXT,
                               files ? plat::MakeDropFiles(e.files, at, false, true) : e.text + std::string(1, '\0'));
  const POINTL pt{e.x, e.y};
  const HRESULT dropped = OnTargetThread(window, [&] { return target->Drop(data, DragKeyState(), pt, &effect); });
  data->Release();
  target->Release();
  // Drop already ended the visit, so the state is emptied without a DragLeave.
  LeaveForeignTarget(true);
  return SUCCEEDED(dropped) ? effect & e.effects : DROPEFFECT_NONE;
}

}  // namespace

HRESULT RegisterDragDrop(HWND hwnd, IDropTarget* target) {
  if (hwnd == nullptr || !IsWindow(hwnd)) return DRAGDROP_E_INVALIDHWND;
  DWORD process = 0;
  GetWindowThreadProcessId(hwnd, &process);
  // Targets are called through plain pointers, which mean something only inside this process.
  if (process != GetCurrentProcessId()) return DRAGDROP_E_INVALIDHWND;
  if (target == nullptr) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(g_dropLock);
  // Checked before AddRef, so a refused registration leaves the target's reference count as it
  // was.
  if (g_dropTargets.count(hwnd) != 0) return DRAGDROP_E_ALREADYREGISTERED;
  target->AddRef();
  g_dropTargets[hwnd] = target;
  return S_OK;
}

HRESULT RevokeDragDrop(HWND hwnd) {
  IDropTarget* target = nullptr;
  {
    std::lock_guard<std::mutex> g(g_dropLock);
    auto it = g_dropTargets.find(hwnd);
    if (it == g_dropTargets.end()) return DRAGDROP_E_NOTREGISTERED;
    target = it->second;
    g_dropTargets.erase(it);
  }
  target->Release();
  return S_OK;
}

// Each turn runs the hook, takes the messages and asks the source whether to go on. It then either
// finishes, or brings the target up to date, offers the data outside, gives feedback and waits.
// While the drag is outside, target is null, so at most one side has to be told when the drag
// ends.
HRESULT DoDragDrop(IDataObject* data, IDropSource* source, DWORD okEffects, DWORD* effect) {
  if (data == nullptr || source == nullptr || effect == nullptr) return E_INVALIDARG;
  *effect = DROPEFFECT_NONE;
  // What other programs' windows are offered: the files or the text.
  const plat::display::OfferedDrag offered = OfferedData(data);
  bool outside = false;  // the drag is over no window of ours
  // Holds the reference DropTargetAt took, from the turn the drag entered until it leaves, drops
  // or is cancelled.
  IDropTarget* target = nullptr;
  HWND targetWindow = nullptr;
  // The choice of the target inside the process, or of the other program while the drag is
  // outside.
  DWORD targetEffect = DROPEFFECT_NONE;
  POINT last{-1, -1};
  DWORD lastKeys = ~0u;
  HRESULT hr = S_OK;
  for (int turn = 0;; ++turn) {
    std::function<void(int)> hook;
    {
      std::lock_guard<std::mutex> g(g_dropLock);
      // Copied so that it runs without the lock; the hook may then register targets or replace
      // itself.
      hook = g_dragTurnHook;
    }
    if (hook) hook(turn);
    const bool quit = !PumpDragMessages();
    const BOOL escape = GetKeyState(VK_ESCAPE) < 0 ? TRUE : FALSE;
    const DWORD keys = DragKeyState();
    // After WM_QUIT the source is not asked, and the drag ends as cancelled.
    hr = quit ? DRAGDROP_S_CANCEL : source->QueryContinueDrag(escape, keys);
    POINT at{};
    GetCursorPos(&at);
    const POINTL pt{at.x, at.y};
    // The target is null whenever outside is set, so this path has no reference to release. If the
    // other program accepted nothing, its answer is not waited for.
    if (hr == DRAGDROP_S_DROP && outside) {
      const DWORD done = targetEffect != DROPEFFECT_NONE ? plat::user::detail::DisplayDropOffered() & okEffects
                                                         : DROPEFFECT_NONE;
      // An offer that was not taken must not stay standing after the drag has ended.
      if (done == DROPEFFECT_NONE) plat::user::detail::DisplayWithdrawDrag();
      *effect = done;
      return done != DROPEFFECT_NONE ? DRAGDROP_S_DROP : DRAGDROP_S_CANCEL;
    }
    if (hr == DRAGDROP_S_DROP) {
      // Target and effect are those of the previous turn, because the lookup comes further down.
      // Drop gets the current point and keys.
      if (target != nullptr && targetEffect != DROPEFFECT_NONE) {
        DWORD dropped = targetEffect;
        if (SUCCEEDED(OnTargetThread(targetWindow, [&] { return target->Drop(data, keys, pt, &dropped); }))) {
          *effect = dropped & okEffects;
          target->Release();
          return DRAGDROP_S_DROP;
        }
        target->Release();
        // A failed Drop is reported as a cancel, with *effect still DROPEFFECT_NONE.
        return DRAGDROP_S_CANCEL;
      }
      // Released where nothing accepts the data: this falls through to the cancel below, so a
      // target that refused still hears DragLeave.
      hr = DRAGDROP_S_CANCEL;
    }
    if (hr != S_OK) {
      if (target != nullptr) {
        OnTargetThread(targetWindow, [&] { return target->DragLeave(); });
        target->Release();
      }
      if (outside) plat::user::detail::DisplayWithdrawDrag();
      // A cancel or an error from the source is passed on as it is. Any other success code, such
      // as S_FALSE, becomes a cancel.
      return hr == DRAGDROP_S_CANCEL || FAILED(hr) ? hr : DRAGDROP_S_CANCEL;
    }
    HWND under = nullptr;
    IDropTarget* now = DropTargetAt(at, &under);
    if (now != target || under != targetWindow) {
      if (target != nullptr) {
        OnTargetThread(targetWindow, [&] { return target->DragLeave(); });
        target->Release();
      }
      // The lookup's reference moves to target, so now is not released on this branch.
      target = now;
      targetWindow = under;
      targetEffect = DROPEFFECT_NONE;
      if (target != nullptr) {
        DWORD e = okEffects;
        const HRESULT entered = OnTargetThread(targetWindow, [&] { return target->DragEnter(data, keys, pt, &e); });
        targetEffect = SUCCEEDED(entered) ? (e & okEffects) : DROPEFFECT_NONE;
      }
    } else {
      // Same target as before: target already has its reference from the enter, so the lookup's
      // extra one goes back.
      if (now != nullptr) now->Release();
      // A resting pointer with unchanged keys makes no call, and targetEffect keeps the last
      // answer.
      if (target != nullptr && (at.x != last.x || at.y != last.y || keys != lastKeys)) {
        DWORD e = okEffects;
        const HRESULT over = OnTargetThread(targetWindow, [&] { return target->DragOver(keys, pt, &e); });
        targetEffect = SUCCEEDED(over) ? (e & okEffects) : DROPEFFECT_NONE;
      }
    }
    // Over no window of ours, another program's window may take the data.
    const bool wasOutside = outside;
    // A window of ours without a drop target is not outside: nothing is offered there and the
    // effect stays none.
    outside = target == nullptr && OverNoWindowOfOurs(at);
    if (outside) {
      // Offered again on every turn outside, since the point and the program under it may have
      // changed.
      targetEffect = plat::user::detail::DisplayOfferDrag(at, offered, okEffects) & okEffects;
    } else if (wasOutside) {
      plat::user::detail::DisplayWithdrawDrag();
    }
    last = at;
    lastKeys = keys;
    const HRESULT feedback = source->GiveFeedback(targetEffect);
    // The default drag cursors: the arrow over a target that takes the
    // data, the no-entry sign elsewhere.
    if (feedback == DRAGDROP_S_USEDEFAULTCURSORS) {
      if (HCURSOR shown = plat::user::cursors::System(targetEffect == DROPEFFECT_NONE ? 32648u : 32512u))
        SetCursor(shown);
    }
    // Without a hook the loop sleeps until a message comes or 50 ms pass, and then asks the source
    // again. With a hook the turns follow each other at once, so a test need not wait for real
    // time.
    if (!hook) MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
}

void ReleaseStgMedium(STGMEDIUM* medium) {
  if (medium == nullptr) return;
  // With pUnkForRelease set, the provider still owns the storage, so it is released through that
  // object and not freed here. Clearing the structure at the end makes a second call harmless.
  if (medium->pUnkForRelease != nullptr) {
    medium->pUnkForRelease->Release();
  } else if (medium->tymed == TYMED_HGLOBAL && medium->hGlobal != nullptr) {
    GlobalFree(medium->hGlobal);
  } else if (medium->tymed == TYMED_ISTREAM && medium->pstm != nullptr) {
    medium->pstm->Release();
  }
  *medium = STGMEDIUM{};
}

// The block is parsed anew on each call. Index 0xFFFFFFFF asks for the number of files, and a null
// buffer for the name's length without its terminator.
UINT DragQueryFileA(HDROP drop, UINT index, char* buffer, UINT size) {
  const SIZE_T bytes = GlobalSize(drop);
  const void* block = GlobalLock(drop);
  std::vector<std::string> files;
  const bool ok = block != nullptr && plat::ParseDropFiles(block, bytes, &files);
  GlobalUnlock(drop);
  if (!ok) return 0;
  if (index == 0xFFFFFFFFu) return static_cast<UINT>(files.size());
  if (index >= files.size()) return 0;
  const std::string& name = files[index];
  if (buffer == nullptr) return static_cast<UINT>(name.size());
  // Without this test size - 1 would wrap round to a huge length below.
  if (size == 0) return 0;
  // Leaves room for the terminator: a name of 10 bytes in a buffer of 5 gives 4 bytes and a zero,
  // and 4 is returned.
  const size_t n = name.size() < size - 1 ? name.size() : size - 1;
  std::memcpy(buffer, name.data(), n);
  buffer[n] = '\0';
  return static_cast<UINT>(n);
}

UINT RegisterClipboardFormatA(const char* name) {
  if (name == nullptr || *name == '\0') return 0;
  std::string key(name);
  for (char& c : key) {
    // Only ASCII letters are folded, so "Rich Text" and "RICH TEXT" share one id.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::lock_guard<std::mutex> g(g_dropLock);
  auto it = g_clipFormats.find(key);
  if (it != g_clipFormats.end()) return it->second;
  // Ids run from 0xC000 up to 0xC000 + 0x3FFE = 0xFFFE, which still fits the 16-bit cfFormat of a
  // FORMATETC.
  if (g_clipFormats.size() >= 0x3FFF) return 0;
  const UINT format = 0xC000u + static_cast<UINT>(g_clipFormats.size());
  g_clipFormats.emplace(key, format);
  return format;
}

namespace plat::user::detail {

void ForeignDrag(HWND top, const plat::display::InputEvent& e) {
  using plat::display::InputEvent;
  const DWORD owner = GetWindowThreadProcessId(top, nullptr);
  // The event is captured by value, because the posted call may run after the caller's event has
  // gone.
  const bool posted = owner != 0 && plat::user::PostToThread(owner, [top, e] {
    switch (e.kind) {
      case InputEvent::kDragPosition:
        // The other program holds the button down.
        DisplayDragAnswer(top, false, ForeignPosition(e, DragKeyState() | MK_LBUTTON));
        break;
      case InputEvent::kDrop:
        DisplayDragAnswer(top, true, ForeignDrop(e));
        break;
      default:
        // The drag left without a drop, and such an event gets no answer.
        LeaveForeignTarget(false);
        break;
    }
  });
  // With no thread to take the event, the other program is still told that nothing was accepted. A
  // leave expects no answer here either.
  if (!posted && e.kind != InputEvent::kDragLeave) DisplayDragAnswer(top, e.kind == InputEvent::kDrop, DROPEFFECT_NONE);
}

// Does what RevokeDragDrop does, but a window without a registration is simply ignored.
void ForgetDropTarget(HWND hwnd) {
  IDropTarget* target = nullptr;
  {
    std::lock_guard<std::mutex> g(g_dropLock);
    auto it = g_dropTargets.find(hwnd);
    if (it == g_dropTargets.end()) return;
    target = it->second;
    g_dropTargets.erase(it);
  }
  target->Release();
}

}  // namespace plat::user::detail

namespace plat {

bool ParseDropFiles(const void* block, size_t size, std::vector<std::string>* files) {
  // Emptied first and filled only at the very end, so a malformed block never leaves a partial
  // list.
  files->clear();
  if (block == nullptr || size < sizeof(DROPFILES)) return false;
  DROPFILES head;
  // Copied out rather than cast, so the block needs no particular alignment.
  std::memcpy(&head, block, sizeof head);
  const auto* bytes = static_cast<const unsigned char*>(block);
  size_t at = head.pFiles;
  // The names must start after the header and inside the block. This also keeps size - at above
  // zero for the first search below.
  if (at < sizeof(DROPFILES) || at >= size) return false;
  std::vector<std::string> out;
  if (head.fWide) {
    if (at % 2 != 0) return false;
    for (;;) {
      std::u16string name;
      for (;;) {
        // Every read is checked against the block's size, so a list without its closing empty name
        // is refused instead of read past the end.
        if (at + 2 > size) return false;
        WCHAR c;
        std::memcpy(&c, bytes + at, 2);
        at += 2;
        if (c == 0) break;
        name.push_back(c);
      }
      // An empty name closes the list; if it comes first, the result is an empty list and still a
      // success.
      if (name.empty()) break;
      out.push_back(DragUtf8(name.data(), static_cast<int>(name.size())));
    }
  } else {
    for (;;) {
      const void* end = std::memchr(bytes + at, 0, size - at);
      if (end == nullptr) return false;
      const size_t n = static_cast<const unsigned char*>(end) - (bytes + at);
      if (n == 0) break;
      out.emplace_back(reinterpret_cast<const char*>(bytes + at), n);
      at += n + 1;
      // The closing zero is missing: for names "a\0" alone, at moves from the name to the end of
      // the block. With "a\0b\0\0" the third search finds length 0 and the loop ends with two
      // names.
      if (at >= size) return false;
    }
  }
  *files = std::move(out);
  return true;
}

std::string MakeDropFiles(const std::vector<std::string>& files, POINT at, bool nonClient, bool wide) {
  DROPFILES head{};
  head.pFiles = sizeof(DROPFILES);
  head.pt = at;
  head.fNC = nonClient ? TRUE : FALSE;
  head.fWide = wide ? TRUE : FALSE;
  std::string out(reinterpret_cast<const char*>(&head), sizeof head);
  for (const std::string& f : files) {
    if (!wide) {
      // c_str cuts a name at an embedded zero, which would otherwise split it into two entries.
      // Names should not be empty, since a lone terminator reads as the end of the list.
      out.append(f.c_str());
      out.push_back('\0');
      continue;
    }
    const int n = MultiByteToWideChar(CP_UTF8, 0, f.data(), static_cast<int>(f.size()), nullptr, 0);
    std::u16string w(n > 0 ? static_cast<size_t>(n) : 0, u'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, f.data(), static_cast<int>(f.size()), w.data(), n);
    // The wide counterpart of the c_str cut above: the name ends at its first zero.
    w.resize(std::char_traits<char16_t>::length(w.c_str()));
    // Counts bytes and includes the terminator: "ab" takes (2 + 1) * 2 = 6.
    out.append(reinterpret_cast<const char*>(w.c_str()), (w.size() + 1) * 2);
  }
  // The empty name that ParseDropFiles needs to find the end, one character wide in either form.
  out.append(wide ? 2 : 1, '\0');
  return out;
}

}  // namespace plat

namespace plat::testing {

// An empty function takes the hook away, and DoDragDrop goes back to waiting between turns.
void SetDragTurnHook(std::function<void(int turn)> hook) {
  std::lock_guard<std::mutex> g(g_dropLock);
  g_dragTurnHook = std::move(hook);
}

HRESULT DropFromOtherProgram(POINT at, UINT format, const std::string& bytes, DWORD keyState, DWORD* effect) {
  DWORD ignored = 0;
  if (effect == nullptr) effect = &ignored;
  *effect = DROPEFFECT_NONE;
  plat::user::detail::NoteCursorPoint(at.x, at.y);
  HWND window = nullptr;
  IDropTarget* target = DropTargetAt(at, &window);
  if (target == nullptr) return DRAGDROP_E_NOTREGISTERED;
  auto* data = new ForeignData(format, bytes);
  const POINTL pt{at.x, at.y};
  const DWORD offered = DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK;
  DWORD e = offered;
  HRESULT hr = S_FALSE;
  // The whole visit runs as one call on the target's thread, so nothing else this function does
  // comes between its steps.
  OnTargetThread(window, [&] {
    target->DragEnter(data, keyState, pt, &e);
    // DragEnter has overwritten e with its answer, so the full offer is restored; the answer to
    // DragOver alone decides whether Drop follows.
    e = offered;
    target->DragOver(keyState, pt, &e);
    // On a refusal hr keeps its S_FALSE, which the caller receives together with an effect of
    // none.
    if ((e & offered) == DROPEFFECT_NONE) return target->DragLeave();
    hr = target->Drop(data, keyState, pt, &e);
    *effect = e;
    return hr;
  });
  data->Release();
  target->Release();
  return hr;
}

HRESULT DropFilesFromOtherProgram(POINT at, const std::vector<std::string>& files, DWORD* effect) {
  // Builds the list with single-byte names, so this takes the narrow branch of ParseDropFiles,
  // where ForeignDrop's lists take the wide one.
  return DropFromOtherProgram(at, CF_HDROP, MakeDropFiles(files, at, false, false), 0, effect);
}

HRESULT DropTextFromOtherProgram(POINT at, const std::string& text, DWORD* effect) {
  return DropFromOtherProgram(at, CF_TEXT, text + std::string(1, '\0'), 0, effect);
}

}  // namespace plat::testing
