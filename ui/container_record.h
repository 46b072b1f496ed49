// The browser-container record every container window carries in its
// "QORBASECONTAINER" property, and the look-ups that find a container, its
// browser host window and the top and main containers from any window. The
// HTML host owns the browser behind a record; it installs the entries the
// record calls into (`QORSetContainerHostEntries`).
#pragma once
#include "core/list.h"
#include "core/record.h"
#include "core/sharedhandle.h"
#include "script/member_table.h"
#include "startup/skiff.h"

#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ContainerBrowser;
class ContainerBrowserEvents;
class CQORRenderer;
class CQORDispatchEx;

// The target of events into a container's document script: calls the named
// function of the document with the arguments (in script order) and gives
// the handler's integer result. The call-delivery layer of the container
// supplies it; it is called on any thread.
struct QORScriptTarget {
  virtual ~QORScriptTarget() = default;
  virtual LONG InvokeEvent(const char* name, VARIANT* args, UINT count, DWORD flags) = 0;
};

// Entries of a container's voice-engine conference table.
constexpr int kQORConferenceSlots = 100;

// An item of a container's voice-engine user list: keyed by the call's
// record, it holds a heap handle copy of the call that `destroy` frees with
// the item.
struct QORVoiceEngineUser {
  static constexpr DWORD kType = 0x80000000;
  QORVoiceEngineUser(const void* k, SharedHandleBase* h, void (*d)(SharedHandleBase*))
      : key(k), handle(h), destroy(d) {}
  QORVoiceEngineUser(QORVoiceEngineUser&& o) noexcept : key(o.key), handle(o.handle), destroy(o.destroy), type(o.type) {
    o.handle = nullptr;
  }
  QORVoiceEngineUser& operator=(QORVoiceEngineUser&& o) noexcept {
    if (this != &o) {
      Free();
      key = o.key;
      handle = o.handle;
      destroy = o.destroy;
      type = o.type;
      o.handle = nullptr;
    }
    return *this;
  }
  QORVoiceEngineUser(const QORVoiceEngineUser&) = delete;
  QORVoiceEngineUser& operator=(const QORVoiceEngineUser&) = delete;
  ~QORVoiceEngineUser() { Free(); }
  void Free() {
    if (handle && destroy) destroy(handle);
    handle = nullptr;
  }

  const void* key;
  SharedHandleBase* handle;
  void (*destroy)(SharedHandleBase*);
  DWORD type = kType;
};

// State-word bits. The low bits follow the page: a top-level navigation sets
// the word to exactly QORIBC_NAVIGATIONSTARTED; the bits of QORIBC_KEPTBITS
// belong to the container and outlive its navigations.
constexpr DWORD QORIBC_READYFORCALLS = 0x1;  // the document completed; it accepts interface calls
constexpr DWORD QORIBC_LOADERCSSINSERTED = 0x10;   // the loader style sheet went into a page
constexpr DWORD QORIBC_QORDOCUMENTCOMPLETE = 0x20;  // first document of a "qor:" container completed
constexpr DWORD QORIBC_READYEVENTSSENT = 0x40;      // the ready events of this navigation ran
constexpr DWORD QORIBC_NAVIGATIONSTARTED = 0x80;    // a top-level navigation began
constexpr DWORD QORIBC_RENAVIGATION = QORIBC_NAVIGATIONSTARTED;  // read by the re-navigation check
constexpr DWORD QORIBC_NAVIGATIONCOMPLETE = 0x100;  // the navigation reached its document
constexpr DWORD QORIBC_ANYDOCUMENTCOMPLETE = 0x8000000;  // a document (top or frame) completed
constexpr DWORD QORIBC_CLOSING = 0x80000000;        // the window is being destroyed
constexpr DWORD QORIBC_KEPTBITS = 0xC0000000;       // this bit, and the browser registration's

// Control id of the browser host control of a "QORHS Window".
constexpr int kBrowserHostControlId = 2000;
// Values of QORBASECONTAINER::ownOutputGain that are not a gain.
constexpr float kQORSharedHostGain = -1.0f;
constexpr float kQORNoHostGain = 0.0f;

// The browser-container record (tag "+QORBASECONTAINER"). One per container
// window; the window's "QORBASECONTAINER" property holds its owning handle.
struct QORBASECONTAINER {
  QORRecordHeader header;
  DWORD id = 0;                       // serial number, the first container 1 (keys "%s:%08X", log lines)
  DWORD attached = 0;                 // 1 once the browser is attached
  HWND window = nullptr;              // the container window
  HWND eventWindow = nullptr;         // the window whose document receives the events
  SharedHandle<QORBASECONTAINER> baseContainer;  // opened from or living in
  SharedHandle<QORBASECONTAINER> topContainer;
  DWORD openerId = 0;  // registry id of the container whose page opened this window (window.open)
  SharedHandle<QORBASESKIN> skin;
  std::string containerId;            // the id text given at creation, else a GUID text
  std::string loaderCss;
  std::string hostNamespaces;         // added after "QORHS;QOR;"
  DWORD flags = 0;                    // WB_ flags
  std::atomic<DWORD> state{0};        // QORIBC_ bits
  DWORD secondFlags = 0;              // bit 8: events go to the top container's window
  DWORD stateMask = 0;                // tested with 0x4000800 by the global store rule
  LONG maxMemoryUsage = -1;
  LONG popupBlocker = 1;
  std::atomic<LONG> mouseMoveEvents{0};  // 1: the page hears the mouse moving over the browser (OnMouseMoveEvent)
  LONG zoom = 100;
  POINT pressPoint{-1, -1};
  LONG hostWindowSize[2] = {-2, -2};
  LONG requestedRect[4] = {-2, -2, -2, -2};
  LONG browserWindowValues[10] = {-2, -2, -2, -2, -2, -2, -2, -2, -2, -2};
  std::u16string statusText;          // the text of the last StatusTextChange of a browser container
  LLListHolder ownedWindows = {};     // windows created with this container as parent (0x10000000)
  ContainerBrowser* browser = nullptr;        // the browser control's holder (owned by the host)
  CQORRenderer* renderer = nullptr;           // the browser's site (one reference)
  ContainerBrowserEvents* events = nullptr;   // what the browser's events do (owned by the host)
  std::atomic<LONG> callCounter{0};   // one per interface call
  SharedHandle<DispatchMemberTable> topMemberTable;  // the top container's member table
  LONG downloadControl = 0;           // the ambient DLCONTROL value
  CQORDispatchEx* external = nullptr; // window.external (one reference)
  std::u16string page;                // the start location: the address the container opened
  DWORD childContainer = 0;            // 1: made inside another container's page (CreateChildContainer)
  DWORD closeAsked = 0;                // 1: a child container's page asked to close its window
  // The documents of the current page: one text entry per document (the
  // top one and its frames) that completed, by address. The list has its
  // own lock; a top-level navigation and ClearBehaviorDocumentEvents empty it.
  LLListHolder documentEvents = {};
  // Manual-reset event of the page's documents: made at the attachment,
  // reset by ClearBehaviorDocumentEvents, signalled (then closed) when the
  // record goes.
  HANDLE documentEvent = nullptr;
  // The container's arguments and close arguments (heap VARIANTs, null
  // when none), replaced under argumentsLock.
  std::mutex argumentsLock;
  std::shared_ptr<VARIANT> arguments;
  std::shared_ptr<VARIANT> closeArguments;

  // What the SIP user agent reads and keeps per container: the target of
  // its events, the call that has the focus (a registry id, 0: none) and
  // the calls that use the voice engine.
  std::shared_ptr<QORScriptTarget> scriptTarget;  // read and set through QORContainer*ScriptTarget
  std::atomic<DWORD> focusedCall{0};
  // The voice-engine users. The lock ("SIPVEUsers") guards the
  // user list, the conference table, its count and the activity flag, and
  // the publishing of the view of them the calls' audio taps read.
  CRITICAL_SECTION voiceEngineLock;
  std::vector<QORVoiceEngineUser> voiceEngineUsers;
  // The users' handle copies of the calls in conference, and their number.
  const SharedHandleBase* conference[kQORConferenceSlots] = {};
  int32_t conferenceCount = 0;
  std::atomic<LONG> voiceEngineActive{0};  // 1 while the voice engine has active users
  std::shared_ptr<void> voiceEngineMedia;  // the SIP agent's view for the audio taps
  std::atomic<LONG> microphoneOn{1};           // 0: the calls send silence
  std::atomic<LONG> speakerOn{1};              // 0: the calls play silence
  std::atomic<int> recordingDevice{-1};        // default devices (-1: the system's)
  std::atomic<int> playoutDevice{-1};
  // The software output gain of the container's own voice-engine host
  // (opened by its script object), which its calls play with:
  // kQORSharedHostGain while it uses the process-wide host (the calls'
  // host's gain then), kQORNoHostGain once it closed its own.
  std::atomic<float> ownOutputGain{kQORSharedHostGain};

  QORBASECONTAINER();
  ~QORBASECONTAINER();
  QORBASECONTAINER(const QORBASECONTAINER&) = delete;
  QORBASECONTAINER& operator=(const QORBASECONTAINER&) = delete;
};

// What the record asks of the HTML host.
struct QORContainerHostEntries {
  // Tears the browser, renderer and script object of the record down (its window
  // is going away, or its last handle went). Runs once per record.
  void (*close)(QORBASECONTAINER* container) = nullptr;
  // The browser control of the record (one reference), or null.
  IUnknown* (*browserControl)(QORBASECONTAINER* container) = nullptr;
};
// The browser control of the container through the host's entry (one
// reference), or null.
IUnknown* QORContainerBrowserControl(const SharedHandle<QORBASECONTAINER>& container);

// One step of EnumChildWindows over the window of a snapshot: a child that
// is the hidden window of a container's browser ("Shell Embedding", which
// the printed picture left out) gets the browser's view drawn (OleDraw,
// content aspect) into a bitmap of the child's client size, which is copied
// to the child's place in the snapshot. TRUE (go on) unless the context says
// stop.
struct QORSnapshotContext {
  HWND window = nullptr;  // the window of the snapshot
  HDC dc = nullptr;       // its picture, the window's client area at (0, 0)
  bool stop = false;
};
BOOL PaintChildBrowserProc(HWND child, LPARAM context);
void QORSetContainerHostEntries(const QORContainerHostEntries& entries);

// The script target of a container (empty when none is set or the handle
// holds no container), and its replacement.
std::shared_ptr<QORScriptTarget> QORContainerScriptTarget(const SharedHandle<QORBASECONTAINER>& container);
void QORContainerSetScriptTarget(const SharedHandle<QORBASECONTAINER>& container,
                                 std::shared_ptr<QORScriptTarget> target);
// Drops the voice-engine users of a container (its calls' handle copies)
// and empties its conference table.
void QORContainerDropVoiceEngineUsers(QORBASECONTAINER* container);

// The container of a window (its "QORBASECONTAINER" property, on a live
// window of this process); an empty handle when the window carries none.
SharedHandle<QORBASECONTAINER> GetBaseContainer(HWND window);
// The container of a host window or of a top-level window: the window's own,
// else that of the top-level window's browser host control (child 2000).
SharedHandle<QORBASECONTAINER> GetWindowContainer(HWND window);
// The window that frames a container window: the "QORHS Window" whose
// browser host control (child 2000) it is, else the window itself. Moving,
// showing, titling, owning and closing a container act on this window.
HWND QORContainerFrameWindow(HWND window);
// Sets (or with an empty handle removes) the window's container property;
// `top` marks the window as its chain's top container ("QORTOPCONTAINER").
void QORSetWindowContainer(HWND window, const SharedHandle<QORBASECONTAINER>& container, bool top);
// Removes the window's container properties and releases its handle.
void QORRemoveWindowContainer(HWND window);
// True while the handle holds a live container record whose window exists
// and is not being destroyed.
bool QORBaseContainerIsUsable(const SharedHandle<QORBASECONTAINER>& container);

// The nearest strict ancestor (through non-desktop parents) of this process
// carrying a container; null when none.
HWND GetBaseContainerOfWindow(HWND window);
// The same walk starting at the window itself.
HWND FindBaseContainerWindow(HWND window);
// Walks up through non-desktop parents to the first window carrying
// "QORTOPCONTAINER"; at a window without a parent the walk goes on from the
// window of the base container of that window's browser host control; when
// nothing matches, the application's main container window.
HWND FindTopContainerWindow(HWND window);
// The child with control id 2000 of the window's top-level window.
HWND GetBrowserControlWindow(HWND window);
// True when the browser host control of the window has a container with
// WB_QORLOADERWINDOW, or the window is the process's main window.
bool HasBrowserContainer(HWND window);
HWND FindIEServerWindow(HWND window);
HWND FindShellEmbeddingWindow(HWND window);
HWND FindShellDocObjectViewWindow(HWND window);
// True exactly once: when the container's "Internet Explorer_Server" window
// carries "IESERVERACTIVATING" and not yet "IESERVERACTIVATED" (then set).
bool MarkIEServerActivating(HWND containerWindow);
bool IsIEServerActivating(HWND containerWindow);
// A container without WB_ALLOWSQOR gets second-flags bit 8; with bit 8 and a
// top container, the event window becomes the top container's window.
void LinkHostContainerWindow(QORBASECONTAINER* container);

// The window of the application's main container (null when none), and its
// replacement (script may make another container the main one, or none).
HWND QORIBCMainContainerWindow();
void QORIBCSetMainContainerWindow(HWND window);

// The flags a creation runs with: a caller's WB_SEPARATEDTHREAD is cleared
// and 0x40 asks for it.
DWORD QORIBCCreateFlags(DWORD flags);
// Where a new container window goes: with WB_CENTERONDESKTOP (also when no
// rectangle is given) at (100, 100) with the maximised size less 200 each
// way; else the given size (enlarged by the frame with
// WB_SIZERELATIVETOCONTAINER) at the given place, centred on the maximised
// area when x and y are both -1.
struct QORIBCPlacement {
  bool move;  // false: only the size is set
  int x, y, width, height;
};
QORIBCPlacement QORIBCPlaceWindow(DWORD flags, bool hasRect, int x, int y, int width, int height,
                                  const RECT& frame);

// The remembered windows of WB_EXCLUSIVE creations: one per key text and
// URL. A window leaves the list when it is destroyed (QORForgetWindow from
// its destruction, by any path); a handle that no longer names a live
// container window is never answered.
HWND QORFindRememberedWindow(const std::string& key, const std::string& url);
void QORRememberWindow(const std::string& key, const std::string& url, HWND window);
void QORForgetWindow(HWND window);
size_t QORRememberedWindowCount();
// The live remembered windows in list order, each as "[key][url][window]"
// (the window handle in decimal).
std::vector<std::string> QORRememberedWindowEntries();
// Held from the look-up to the end of placement, so that two creations with
// the same key cannot both make a window.
void QORLockRememberedWindows();
void QORUnlockRememberedWindows();

// Live container records (tests).
LONG QORBaseContainerInstances();

// A new page starts in the container: resets its document event, forgets
// its start location, takes the page's behaviour sinks
// ("CQORBASEBEHAVIOR::QORInitialize", "CQORBASEBEHAVIOR::QORRefreshDocument")
// off its window and empties its document list. A live container window
// keeps taking listener calls (the attachment's own mark comes back).
void ClearBehaviorDocumentEvents(QORBASECONTAINER* container);
// Notes a completed document of the container's page (once per address);
// false when the container has no list or the address is empty.
bool QORContainerNoteDocument(QORBASECONTAINER* container, const std::u16string& url);
// The addresses noted since the last top-level navigation, in order.
std::vector<std::u16string> QORContainerDocuments(QORBASECONTAINER* container);
// Empties the container's document list (a top-level navigation).
void QORContainerForgetDocuments(QORBASECONTAINER* container);

// The window list of a UI thread ("QORHSUITHREADOBJ"): the thread's message
// loop runs while the list holds a window. SetUIThreadObject makes the
// window share the list of the owner window (the window joins it); false
// when the owner has none or the window already carries one.
// QORLeaveUIThreadList takes the window out of its list (at its
// destruction) and wakes its thread's loop.
inline constexpr char kQORUIThreadProperty[] = "QORHSUITHREADOBJ";
bool SetUIThreadObject(HWND window, HWND owner);
void QORLeaveUIThreadList(HWND window);
// Subclasses the container window's children and marks the browser's
// "Shell Embedding", "Shell DocObject View" and "Internet Explorer_Server"
// windows with "PAINTING::NO", subclassing each one's children too.
void SetBrowserPaintingMode(HWND containerWindow);
