// The interim browser container: the container record that script objects
// and start-up read, the functions that find a container and its browser,
// and the container window that hosts the document engine. The first
// container's document runs on the main thread.
#pragma once
#include "core/record.h"
#include "core/sharedhandle.h"
#include "htmlhost/browser_host.h"
#include "script/member_table.h"

#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class InterimBrowser;
class InterimSite;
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

// State-word bits.
constexpr DWORD QORIBC_READYFORCALLS = 0x1;  // the document accepts interface calls
constexpr DWORD QORIBC_RENAVIGATION = 0x80;  // read by the re-navigation check
constexpr DWORD QORIBC_CLOSING = 0x100;      // the window is being destroyed

// The browser-container record (tag "+QORBASECONTAINER"). One per container
// window; the window's "QORBASECONTAINER" property holds its owning handle.
struct QORBASECONTAINER {
  QORRecordHeader header;
  DWORD id = 0;                       // registry id (keys "%s:%08X", log lines)
  HWND window = nullptr;              // the container window
  DWORD flags = 0;                    // WB_ flags
  std::atomic<DWORD> state{0};        // QORIBC_ bits
  DWORD stateMask = 0;                // tested with 0x4000800 by the global store rule
  InterimBrowser* browser = nullptr;  // the browser holder (owned)
  InterimSite* site = nullptr;        // the browser's site and event sink (owned)
  std::atomic<LONG> callCounter{0};   // one per interface call
  SharedHandle<DispatchMemberTable> topMemberTable;  // the top container's member table
  LONG downloadControl = 0;           // the ambient DLCONTROL value
  CQORDispatchEx* external = nullptr; // window.external (one reference)
  std::u16string page;                // the address the container opened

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

  QORBASECONTAINER();
  ~QORBASECONTAINER();
  QORBASECONTAINER(const QORBASECONTAINER&) = delete;
  QORBASECONTAINER& operator=(const QORBASECONTAINER&) = delete;
};

// The script target of a container (empty when none is set or the handle
// holds no container), and its replacement.
std::shared_ptr<QORScriptTarget> QORContainerScriptTarget(const SharedHandle<QORBASECONTAINER>& container);
void QORContainerSetScriptTarget(const SharedHandle<QORBASECONTAINER>& container,
                                 std::shared_ptr<QORScriptTarget> target);

// The container of a container window (its "QORBASECONTAINER" property); an
// empty handle when the window carries none.
SharedHandle<QORBASECONTAINER> GetBaseContainer(HWND window);
// True while the handle holds a live container record whose window exists
// and is not being destroyed.
bool QORBaseContainerIsUsable(const SharedHandle<QORBASECONTAINER>& container);
// The container's browser, or null (valid while the container lives).
InterimBrowser* IBCGetWebBrowser(const SharedHandle<QORBASECONTAINER>& container);
// The browser's current document and its script object (the window), with
// one reference each; null when there is none.
IDispatchEx* GetDocumentFromBrowser(InterimBrowser* browser);
IDispatchEx* GetDocumentScriptDispatch(InterimBrowser* browser);
// Walks up from a container window through its parents and owners to the
// window that carries "QORTOPCONTAINER"; null when there is none.
HWND FindTopContainerWindow(HWND window);

// The window of the application's main container (null when none), and its
// replacement (script may make another container the main one, or none).
HWND QORIBCMainContainerWindow();
void QORIBCSetMainContainerWindow(HWND window);

// ---- the containers, as start-up's host table names them ----
// The browser host's start and stop (browser_host.h) run these: call
// delivery, the sharing classes and the global interface table; the stop
// closes the containers still open.
void InterimContainersStart();
void InterimContainersStop();
// Opens a container window on the page; FALSE when it cannot be created.
BOOL QORIBCCreate(const char* name, const char* title, const char* page, int x, int y, int width, int height,
                  HWND parent, DWORD flags);
// Whether the application's main container exists (between create and close).
BOOL QORIBCMainContainerExists();
// The procedure of the container window class "QORHS Window".
LRESULT QORHSWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Test hooks: the number of containers made so far and the flags of the
// last request.
int InterimContainerCreateCount();
DWORD InterimContainerLastFlags();
// The window of the last container made (null after a failed request).
HWND InterimContainerLastWindow();
// Makes QORIBCCreate fail (tests).
void InterimContainerFailCreate(BOOL fail);
// Private message of a container window: navigate to the container's page.
constexpr UINT kInterimContainerNavigateMessage = 0x8000u + 0x0F2u;
