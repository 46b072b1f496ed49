// The browser-container record and its look-ups (see container_record.h).
#include "ui/container_record.h"

#include "core/wbflags.h"
#include "core/msgloop.h"
#include "ui/subclass.h"
#include "ui/window_framework.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"
#include "script/dispatch.h"

#include <plat/gdi.h>
#include <plat/handles.h>
#include <plat/sync.h>
#include <plat/thread.h>
#include <plat/wait.h>
#include <plat/webbrowser.h>

#include <algorithm>
#include <mutex>

namespace {

// Under these names a window holds its own heap-allocated SharedHandle to the container.
// QORSetWindowContainer creates these copies and QORRemoveWindowContainer deletes them, so a
// property removed any other way leaks its copy.
constexpr char kContainerProperty[] = "QORBASECONTAINER";
constexpr char kTopContainerProperty[] = "QORTOPCONTAINER";

volatile LONG g_containerSerial = 0;
std::atomic<LONG> g_liveContainers{0};
// The answer of FindTopContainerWindow when its walk finds no marked window.
std::atomic<HWND> g_mainContainer{nullptr};

// A local static is built on first use, so the lock also works for callers that run during the
// start-up of other translation units. The other accessors here follow the same pattern.
std::mutex& EntriesLock() {
  static std::mutex m;
  return m;
}
// Call-backs set by the host. Users copy the pointer they need under EntriesLock and call it after
// unlocking, because the mutex is not recursive and an entry may come back into this code.
QORContainerHostEntries& Entries() {
  static QORContainerHostEntries e;
  return e;
}

// Guards the script-target field of every container (read on SIP threads).
std::mutex& ScriptTargetLock() {
  static std::mutex m;
  return m;
}

struct Remembered {
  std::string key;  // "[key][url]"
  HWND window;
};
// A critical section can be entered again by its owner. A thread inside QORLockRememberedWindows
// can therefore still call the look-up functions, which take the same lock.
CRITICAL_SECTION& RememberedLock() {
  static CRITICAL_SECTION cs = [] {
    CRITICAL_SECTION c;
    InitializeCriticalSection(&c);
    return c;
  }();
  return cs;
}
std::vector<Remembered>& RememberedList() {
  static std::vector<Remembered> list;
  return list;
}

// The key "help" with the url "a.htm" becomes "[help][a.htm]"; QORRememberedWindowEntries appends
// the window in a third pair of brackets.
std::string RememberedKey(const std::string& key, const std::string& url) { return "[" + key + "][" + url + "]"; }

}  // namespace

// The tag and size stamped here are what QORBaseContainerIsUsable checks later. The voice engine
// lock and the document list exist from here until the destructor, so methods need not create
// them.
QORBASECONTAINER::QORBASECONTAINER() {
  QORRecordConstruct(this, QOR_TAG_BASECONTAINER, &g_containerSerial, false, sizeof(QORBASECONTAINER));
  plat::InitializeNamedCriticalSection(&voiceEngineLock, "SIPVEUsers");
  LLListCreate(&documentEvents);
  g_liveContainers.fetch_add(1);
}

// The order matters: the host's close entry runs first, while the record is still whole, and the
// voice engine users go before the lock that guards them is deleted. The stamp is removed near the
// end, once the parts are gone.
QORBASECONTAINER::~QORBASECONTAINER() {
  void (*close)(QORBASECONTAINER*) = nullptr;
  {
    std::lock_guard<std::mutex> g(EntriesLock());
    close = Entries().close;
  }
  if (close != nullptr) close(this);
  // Whoever waits on the page's documents is let go.
  if (documentEvent != nullptr) {
    // Signalled before closing, since closing a handle does not wake the threads waiting on the
    // event.
    SetEvent(documentEvent);
    CloseHandle(documentEvent);
    documentEvent = nullptr;
  }
  {
    std::lock_guard<std::mutex> g(ScriptTargetLock());
    scriptTarget.reset();
  }
  // Calls still registered with the voice engine hold a handle copy each;
  // they go with the record.
  QORContainerDropVoiceEngineUsers(this);
  voiceEngineMedia.reset();
  if (documentEvents.list != nullptr) LLListDelete(documentEvents.list);
  if (ownedWindows.list != nullptr) LLListDelete(ownedWindows.list);
  DeleteCriticalSection(&voiceEngineLock);
  QORRecordUnstamp(this);
  g_liveContainers.fetch_sub(1);
}

LONG QORBaseContainerInstances() { return g_liveContainers.load(); }

// Prepares the container for the next page: the document event is unsignalled, the page and the
// noted documents are emptied and the window's per-page properties are removed. A closing
// container does not get its behaviour mark back.
void ClearBehaviorDocumentEvents(QORBASECONTAINER* c) {
  if (c == nullptr) return;
  if (c->documentEvent != nullptr) ResetEvent(c->documentEvent);
  c->page.clear();
  if (c->window != nullptr && IsOwnWindow(c->window)) {
    RemovePropA(c->window, kQORBehaviorInitProperty);
    RemovePropA(c->window, "CQORBASEBEHAVIOR::QORRefreshDocument");
    // The window still takes listener and behaviour calls for the next
    // page: the mark the attachment set comes back.
    if ((c->state.load() & QORIBC_CLOSING) == 0 && GetOwnWindowProp(c->window, kContainerProperty) != nullptr)
      SetPropA(c->window, kQORBehaviorInitProperty, reinterpret_cast<HANDLE>(1));
  }
  QORContainerForgetDocuments(c);
}

// Empties the list but keeps it, so that QORContainerNoteDocument can go on using it for the next
// page.
void QORContainerForgetDocuments(QORBASECONTAINER* c) {
  if (c == nullptr || c->documentEvents.list == nullptr) return;
  LLListGuard g(c->documentEvents.list);
  LLListClear(c->documentEvents.list, TRUE);
}

// True when the url is in the list afterwards, whether it was there or has just been added. False
// for a null container, a missing list, an empty url or a failed insertion.
bool QORContainerNoteDocument(QORBASECONTAINER* c, const std::u16string& url) {
  if (c == nullptr || c->documentEvents.list == nullptr || url.empty()) return false;
  // One guard spans search and insertion; otherwise two threads could both miss the same url and
  // add it twice.
  LLListGuard g(c->documentEvents.list);
  if (LLListFindWide(c->documentEvents.list, url.c_str(), LLCMP_CASE) >= 0) return true;
  return LLListInsertWide(c->documentEvents.list, url.c_str(), 0x7FFFFFFF, nullptr, nullptr, 0) != nullptr;
}

// The texts are copied under the guard, so the result stays valid when the list is cleared later.
std::vector<std::u16string> QORContainerDocuments(QORBASECONTAINER* c) {
  std::vector<std::u16string> out;
  if (c == nullptr || c->documentEvents.list == nullptr) return out;
  LLListGuard g(c->documentEvents.list);
  for (LLITEM* item = c->documentEvents.list->head; item != nullptr; item = item->next)
    if (item->data != nullptr) out.emplace_back(static_cast<const WCHAR*>(item->data));
  return out;
}

// Replaces the whole set; an entry left null in the new one is skipped by its users.
void QORSetContainerHostEntries(const QORContainerHostEntries& entries) {
  std::lock_guard<std::mutex> g(EntriesLock());
  Entries() = entries;
}

// Null without a container or a registered entry. The result carries a reference that the caller
// releases, as PaintChildBrowserProc does.
IUnknown* QORContainerBrowserControl(const SharedHandle<QORBASECONTAINER>& container) {
  if (!container.HasObject()) return nullptr;
  IUnknown* (*entry)(QORBASECONTAINER*) = nullptr;
  {
    std::lock_guard<std::mutex> g(EntriesLock());
    entry = Entries().browserControl;
  }
  return entry != nullptr ? entry(container.get()) : nullptr;
}

// An EnumChildWindows call-back that adds the hidden browsers to a snapshot: TRUE goes on to the
// next window and FALSE ends the enumeration. The context is a QORSnapshotContext, whose stop flag
// also ends later calls at once.
BOOL PaintChildBrowserProc(HWND child, LPARAM context) {
  auto* snapshot = reinterpret_cast<QORSnapshotContext*>(context);
  if (snapshot == nullptr || snapshot->stop) return FALSE;
  // Visible windows are in the printed picture already, with their children.
  if (IsWindowVisible(child) || !IsWindowOfClass(child, "Shell Embedding")) return TRUE;
  IUnknown* control = QORContainerBrowserControl(GetBaseContainer(GetParent(child)));
  if (control == nullptr) return TRUE;
  RECT client{0, 0, 0, 0};
  GetClientRect(child, &client);
  POINT at{0, 0};
  // Turns the child's client origin into coordinates of the snapshot's window, where the picture
  // is placed.
  MapWindowPoints(child, snapshot->window, &at, 1);
  // An empty client area creates neither DC nor bitmap and does not count as lack of memory below.
  HDC memory = client.right > 0 && client.bottom > 0 ? CreateCompatibleDC(snapshot->dc) : nullptr;
  HBITMAP bitmap = memory != nullptr ? CreateCompatibleBitmap(snapshot->dc, client.right, client.bottom) : nullptr;
  if (bitmap != nullptr) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    // The control draws into the bitmap first, so a failed OleDraw leaves nothing half drawn in
    // the snapshot.
    if (SUCCEEDED(OleDraw(control, DVASPECT_CONTENT, memory, &client)))
      BitBlt(snapshot->dc, at.x, at.y, client.right, client.bottom, memory, 0, 0, SRCCOPY);
    // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back first.
    SelectObject(memory, old);
    DeleteObject(bitmap);
  } else if (client.right > 0 && client.bottom > 0) {
    snapshot->stop = true;  // no memory for pictures: the others would fail too
  }
  if (memory != nullptr) DeleteDC(memory);
  control->Release();
  return snapshot->stop ? FALSE : TRUE;
}

// The list is swapped into a local under the lock and destroyed after it, so no handle is released
// while the lock is held. The conference slots and counters are reset in the same locked step and
// therefore agree with the emptied list.
void QORContainerDropVoiceEngineUsers(QORBASECONTAINER* c) {
  if (c == nullptr) return;
  std::vector<QORVoiceEngineUser> users;
  EnterCriticalSection(&c->voiceEngineLock);
  users.swap(c->voiceEngineUsers);
  std::fill(std::begin(c->conference), std::end(c->conference), nullptr);
  c->conferenceCount = 0;
  c->voiceEngineActive = 0;
  LeaveCriticalSection(&c->voiceEngineLock);
  users.clear();  // frees the handle copies outside the lock
}

// Returns an owning copy, so a thread can go on using the target while another replaces it in the
// container.
std::shared_ptr<QORScriptTarget> QORContainerScriptTarget(const SharedHandle<QORBASECONTAINER>& container) {
  QORBASECONTAINER* c = container.get();
  if (c == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(ScriptTargetLock());
  return c->scriptTarget;
}

void QORContainerSetScriptTarget(const SharedHandle<QORBASECONTAINER>& container,
                                 std::shared_ptr<QORScriptTarget> target) {
  QORBASECONTAINER* c = container.get();
  if (c == nullptr) return;
  // Declared before the guard, so it is destroyed after it: the old target's destructor runs with
  // the lock already released. Swapping the two lines would let that destructor deadlock if it
  // asked for a script target.
  std::shared_ptr<QORScriptTarget> old;
  std::lock_guard<std::mutex> g(ScriptTargetLock());
  old.swap(c->scriptTarget);
  c->scriptTarget = std::move(target);
}

// The answer is a copy of the window's handle, empty when the window has none, so the caller's
// hold does not depend on the property staying set.
SharedHandle<QORBASECONTAINER> GetBaseContainer(HWND window) {
  SharedHandle<QORBASECONTAINER> copy;
  if (auto* owner = static_cast<SharedHandle<QORBASECONTAINER>*>(GetOwnWindowProp(window, kContainerProperty)))
    copy = *owner;
  return copy;
}

// A top-level window without a container of its own answers with that of its browser host control.
// Child windows do not get this second look-up.
SharedHandle<QORBASECONTAINER> GetWindowContainer(HWND window) {
  SharedHandle<QORBASECONTAINER> c = GetBaseContainer(window);
  if (!c.HasObject() && window != nullptr && GetTopLevelWindow(window) == window)
    c = GetBaseContainer(GetBrowserControlWindow(window));
  return c;
}

// Goes from a browser host control to the frame around it. A window without a parent, with another
// control id or under a parent of another class is returned unchanged.
HWND QORContainerFrameWindow(HWND window) {
  HWND parent = window != nullptr ? GetParent(window) : nullptr;
  if (parent == nullptr || GetWindowLongPtrA(window, GWLP_ID) != kBrowserHostControlId) return window;
  return IsWindowOfClass(parent, "QORHS Window") ? parent : window;
}

// Takes the old handles off first, so setting twice leaks nothing and an empty container simply
// detaches the window. With top set, the window gets a second, separately allocated copy.
void QORSetWindowContainer(HWND window, const SharedHandle<QORBASECONTAINER>& container, bool top) {
  if (!IsWindow(window)) return;
  QORRemoveWindowContainer(window);
  if (!container.HasObject()) return;
  SetPropA(window, kContainerProperty, new SharedHandle<QORBASECONTAINER>(container));
  if (top) SetPropA(window, kTopContainerProperty, new SharedHandle<QORBASECONTAINER>(container));
}

// RemovePropA hands back the stored pointer, or null when there was none, and deleting null does
// nothing. A second call is therefore harmless.
void QORRemoveWindowContainer(HWND window) {
  delete static_cast<SharedHandle<QORBASECONTAINER>*>(RemovePropA(window, kTopContainerProperty));
  delete static_cast<SharedHandle<QORBASECONTAINER>*>(RemovePropA(window, kContainerProperty));
}

// The stamp is checked before any field is read. After that a usable container needs a nonzero id,
// no closing mark and a window that still exists.
bool QORBaseContainerIsUsable(const SharedHandle<QORBASECONTAINER>& container) {
  QORBASECONTAINER* c = container.get();
  if (c == nullptr || !QORIsTypedRecord(c, sizeof(QORBASECONTAINER), QOR_TAG_BASECONTAINER)) return false;
  if (c->id == 0 || (c->state.load() & QORIBC_CLOSING) != 0) return false;
  return c->window != nullptr && IsWindow(c->window);
}

// The search starts at the parent, so the window itself is not the answer even when it carries a
// container.
HWND GetBaseContainerOfWindow(HWND window) {
  if (window == nullptr) return nullptr;
  return FindBaseContainerWindow(GetNonDesktopParent(window));
}

// The window itself counts. The limit of 256 steps ends the walk even if the parent chain should
// run in a circle.
HWND FindBaseContainerWindow(HWND window) {
  for (int depth = 0; window != nullptr && depth < 256; ++depth) {
    if (GetOwnWindowProp(window, kContainerProperty) != nullptr) return window;
    window = GetNonDesktopParent(window);
  }
  return nullptr;
}

// Looks at the direct children of the top-level window, not at deeper descendants, whichever
// window of the tree was passed in.
HWND GetBrowserControlWindow(HWND window) {
  if (window == nullptr || !IsWindow(window)) return nullptr;
  HWND top = GetTopLevelWindow(window);
  for (HWND c = GetWindow(top, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT))
    if (GetWindowLongPtrA(c, GWLP_ID) == kBrowserHostControlId) return c;
  return nullptr;
}

// Climbs to the nearest window marked as a top container. When a window tree ends, it goes on in
// the tree that holds the host's base container, so the search can cross several top-level
// windows.
HWND FindTopContainerWindow(HWND window) {
  HWND w = window;
  std::vector<HWND> seen;
  for (int depth = 0; w != nullptr && depth < 256; ++depth) {
    if (GetOwnWindowProp(w, kTopContainerProperty) != nullptr) return w;
    HWND up = GetNonDesktopParent(w);
    if (up == nullptr) {
      // At the top of a window tree: go on from the base container of the
      // window's browser host control, once per window.
      if (std::find(seen.begin(), seen.end(), w) != seen.end()) break;
      // Meeting the same tree top twice means that the base containers form a circle; the check
      // above then leaves the loop for the main container.
      seen.push_back(w);
      SharedHandle<QORBASECONTAINER> host = GetWindowContainer(w);
      if (host.HasObject() && host->baseContainer.HasObject()) up = host->baseContainer->window;
    }
    w = up;
  }
  return g_mainContainer.load();
}

// True for a window whose host control was made with WB_QORLOADERWINDOW, and for the main window
// whatever its flags.
bool HasBrowserContainer(HWND window) {
  SharedHandle<QORBASECONTAINER> c = GetBaseContainer(GetBrowserControlWindow(window));
  if (c.HasObject() && (c->flags & WB_QORLOADERWINDOW) != 0) return true;
  return window != nullptr && window == QORGetMainWindow();
}

HWND FindIEServerWindow(HWND window) { return FindDescendantOfClass(window, "Internet Explorer_Server"); }
HWND FindShellEmbeddingWindow(HWND window) { return FindDescendantOfClass(window, "Shell Embedding"); }
HWND FindShellDocObjectViewWindow(HWND window) { return FindDescendantOfClass(window, "Shell DocObject View"); }

// True once per server window: the first call after activation began sets the second property, and
// later calls find it and answer false.
bool MarkIEServerActivating(HWND containerWindow) {
  HWND server = FindIEServerWindow(containerWindow);
  if (GetOwnWindowProp(server, "IESERVERACTIVATING") == nullptr) return false;
  if (GetOwnWindowProp(server, "IESERVERACTIVATED") != nullptr) return false;
  SetPropA(server, "IESERVERACTIVATED", reinterpret_cast<HANDLE>(1));
  return true;
}

bool IsIEServerActivating(HWND containerWindow) {
  return GetOwnWindowProp(FindIEServerWindow(containerWindow), "IESERVERACTIVATING") != nullptr;
}

// A container without WB_ALLOWSQOR gets bit 0x100, and a container with that bit sends its events
// to its top container's window. The bit may have been set before, so WB_ALLOWSQOR alone does not
// rule this out. Without a top window eventWindow stays as it was.
void LinkHostContainerWindow(QORBASECONTAINER* c) {
  if (c == nullptr) return;
  if ((c->flags & WB_ALLOWSQOR) == 0) c->secondFlags |= 0x100;
  if ((c->secondFlags & 0x100) != 0 && c->topContainer.HasObject() && c->topContainer->window != nullptr)
    c->eventWindow = c->topContainer->window;
}

HWND QORIBCMainContainerWindow() { return g_mainContainer.load(); }
void QORIBCSetMainContainerWindow(HWND window) { g_mainContainer = window; }

// A WB_SEPARATEDTHREAD passed in is dropped first; bit 0x40 decides whether it is set in the
// result.
DWORD QORIBCCreateFlags(DWORD flags) {
  flags &= ~WB_SEPARATEDTHREAD;
  if (flags & 0x40) flags |= WB_SEPARATEDTHREAD;
  return flags;
}

QORIBCPlacement QORIBCPlaceWindow(DWORD flags, bool hasRect, int x, int y, int width, int height,
                                  const RECT& frame) {
  // Without a rectangle the window is centred on the desktop. That case is answered before the
  // others, so it also wins over a given position or WB_SIZERELATIVETOCONTAINER: a maximized size
  // of 1000 x 800 gives 100, 100, 800, 600.
  if (!hasRect) {
    flags |= WB_CENTERONDESKTOP;
    x = y = width = height = 0;
  }
  const int cx = GetSystemMetrics(SM_CXMAXIMIZED);
  const int cy = GetSystemMetrics(SM_CYMAXIMIZED);
  if (flags & WB_CENTERONDESKTOP) return QORIBCPlacement{true, 100, 100, cx - 200, cy - 200};
  // The given size is that of the content, so the frame's borders are added. This has to come
  // before the centring below, which needs the outer size.
  if (flags & WB_SIZERELATIVETOCONTAINER) {
    width += frame.left + frame.right;
    height += frame.top + frame.bottom;
  }
  // Only -1 for both values asks for centring: a width of 400 on 1000 gives 500 - 200 = 300. A
  // single -1 is taken as a real coordinate.
  if (x == -1 && y == -1) return QORIBCPlacement{true, cx / 2 - (width + 1) / 2, cy / 2 - (height + 1) / 2, width, height};
  // Any other left and top are where the caller wants the window.
  return QORIBCPlacement{true, x, y, width, height};
}

// Cleans the list before searching it. The loop does not stop at the first match, so of several
// windows under one key the one remembered last is returned; null when there is none.
HWND QORFindRememberedWindow(const std::string& key, const std::string& url) {
  const std::string k = RememberedKey(key, url);
  EnterCriticalSection(&RememberedLock());
  auto& list = RememberedList();
  // Entries whose window is gone are dropped, never answered.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](const Remembered& r) { return !GetWindowContainer(r.window).HasObject(); }),
             list.end());
  HWND found = nullptr;
  for (const Remembered& r : list)
    if (r.key == k) found = r.window;
  LeaveCriticalSection(&RememberedLock());
  return found;
}

// Does not look for an existing entry, so a key can occur more than once.
void QORRememberWindow(const std::string& key, const std::string& url, HWND window) {
  EnterCriticalSection(&RememberedLock());
  RememberedList().push_back(Remembered{RememberedKey(key, url), window});
  LeaveCriticalSection(&RememberedLock());
}

// Removes every entry of the window, under whichever keys it was remembered.
void QORForgetWindow(HWND window) {
  EnterCriticalSection(&RememberedLock());
  auto& list = RememberedList();
  list.erase(std::remove_if(list.begin(), list.end(), [window](const Remembered& r) { return r.window == window; }),
             list.end());
  LeaveCriticalSection(&RememberedLock());
}

// Entries whose window has lost its container still count until the next QORFindRememberedWindow
// drops them.
size_t QORRememberedWindowCount() {
  EnterCriticalSection(&RememberedLock());
  const size_t n = RememberedList().size();
  LeaveCriticalSection(&RememberedLock());
  return n;
}

// Skips entries without a container but leaves them in the list, so the result can be shorter than
// QORRememberedWindowCount.
std::vector<std::string> QORRememberedWindowEntries() {
  std::vector<std::string> out;
  EnterCriticalSection(&RememberedLock());
  for (const Remembered& r : RememberedList()) {
    if (!GetWindowContainer(r.window).HasObject()) continue;
    out.push_back(r.key + "[" + std::to_string(static_cast<int>(reinterpret_cast<intptr_t>(r.window))) + "]");
  }
  LeaveCriticalSection(&RememberedLock());
  return out;
}

// Lets a caller make a look-up and a following QORRememberWindow one step. Each call needs its
// QORUnlockRememberedWindows on the same thread.
void QORLockRememberedWindows() { EnterCriticalSection(&RememberedLock()); }
void QORUnlockRememberedWindows() { LeaveCriticalSection(&RememberedLock()); }

// Adds the window to the list its owner belongs to and stores the same holder on it, so the window
// can serve as owner for others. The holder is shared, not copied. False when the window is
// already in a list or the owner has none.
bool SetUIThreadObject(HWND window, HWND owner) {
  if (window == nullptr || owner == nullptr || !IsOwnWindow(window)) return false;
  if (GetOwnWindowProp(window, kQORUIThreadProperty) != nullptr) return false;
  auto* holder = static_cast<LLListHolder*>(GetOwnWindowProp(owner, kQORUIThreadProperty));
  if (holder == nullptr) return false;
  LLListHolderInsertAt(holder, window, -1, nullptr, nullptr, 0);
  SetPropA(window, kQORUIThreadProperty, holder);
  return true;
}

// Taking the property off first makes a second call do nothing. The wake-up message goes to the
// calling thread, so this belongs on the thread whose loop watches the list.
void QORLeaveUIThreadList(HWND window) {
  auto* holder = static_cast<LLListHolder*>(RemovePropA(window, kQORUIThreadProperty));
  if (holder == nullptr) return;
  LLListHolderLock(holder);
  // Found and removed under one lock, because another thread's change in between would make the
  // index point at a different window.
  const LONG at = holder->list != nullptr ? LLListFind(holder->list, window, 0, 0) : -1;
  if (at >= 0) LLListRemoveAt(holder->list, at);
  LLListHolderUnlock(holder);
  // Wakes the loop so that it sees the list emptied.
  PostThreadMessageA(GetCurrentThreadId(), WM_NULL, 0, 0);
}

namespace {

// EnumChildWindows also visits the children of children, so the whole tree below the window is
// subclassed.
BOOL SubclassChildrenOf(HWND window) {
  EnumChildWindows(window, SubclassChildWindows, 0);
  return TRUE;
}

}  // namespace

// Subclasses the container's windows and marks the three nested browser windows with
// "PAINTING::NO". Those not found are skipped, so a call made before the browser has created them
// marks only what is there.
void SetBrowserPaintingMode(HWND containerWindow) {
  if (containerWindow == nullptr || !IsOwnWindow(containerWindow)) return;
  SubclassChildrenOf(containerWindow);
  for (HWND marked : {FindShellEmbeddingWindow(containerWindow), FindShellDocObjectViewWindow(containerWindow),
                      FindIEServerWindow(containerWindow)}) {
    if (marked == nullptr) continue;
    SetPropA(marked, "PAINTING::NO", reinterpret_cast<HANDLE>(1));
    SubclassChildrenOf(marked);
  }
}
