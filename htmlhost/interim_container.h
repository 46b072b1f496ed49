// The interim browser container: the container record that script objects
// and start-up read, the functions that find a container and its browser,
// and the container window that hosts the document engine. The first
// container's document runs on the main thread.
#pragma once
#include "core/record.h"
#include "core/sharedhandle.h"
#include "script/member_table.h"
#include "startup/host.h"

#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

#include <atomic>
#include <string>

class InterimBrowser;
class InterimSite;
class CQORDispatchEx;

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

  QORBASECONTAINER();
  ~QORBASECONTAINER();
  QORBASECONTAINER(const QORBASECONTAINER&) = delete;
  QORBASECONTAINER& operator=(const QORBASECONTAINER&) = delete;
};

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
