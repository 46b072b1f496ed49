// Notification-area icons and app bars. Both are recorded (plat/testing/
// shell.h reads and drives them). Icons also show in the X desktop's system
// tray (the XEmbed tray protocol) when there is a display: their picture and
// tip follow NIM_MODIFY, and a press, release or double click on one posts
// the icon's callback message with the mouse message (WM_CONTEXTMENU after
// the right button's release from version 3 on). App bars change the work
// area of the primary monitor, as a docked bar does; on the X desktop a
// placed bar reserves its strip from the window manager, and a change of
// the desktop's work area sends the placed bars ABN_POSCHANGED. While any
// bar is registered, another program's window coming to be shown full
// screen where none was sends every bar ABN_FULLSCREENAPP with lParam 1,
// and the last one leaving full screen the same with lParam 0.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

// ---- notification-area icons ----

#define NIM_ADD 0x00000000u
#define NIM_MODIFY 0x00000001u
#define NIM_DELETE 0x00000002u
#define NIM_SETVERSION 0x00000004u
#define NIF_MESSAGE 0x00000001u
#define NIF_ICON 0x00000002u
#define NIF_TIP 0x00000004u
#define NIF_STATE 0x00000008u
#define NIF_INFO 0x00000010u
#define NIIF_NONE 0x00000000u
#define NIIF_INFO 0x00000001u
#define NIIF_WARNING 0x00000002u
#define NIIF_ERROR 0x00000003u
#define NOTIFYICON_VERSION 3u
#define NIN_SELECT 0x0400u
#define NIN_KEYSELECT 0x0401u
#define NIN_BALLOONUSERCLICK 0x0405u

// Our own layout: the time-out and the version are separate fields (one
// shared field on Windows), so a record can hold both.
struct NOTIFYICONDATAA {
  DWORD cbSize;  // sizeof(NOTIFYICONDATAA)
  HWND hWnd;
  UINT uID;
  UINT uFlags;
  UINT uCallbackMessage;
  HICON hIcon;
  char szTip[128];
  DWORD dwState;
  DWORD dwStateMask;
  char szInfo[256];
  UINT uTimeout;
  UINT uVersion;
  char szInfoTitle[64];
  DWORD dwInfoFlags;
};

// NIM_ADD records the icon of (hWnd, uID) (FALSE when it exists or hWnd is
// not a window); NIM_MODIFY changes the parts uFlags names and NIM_DELETE
// removes it (both FALSE when it does not exist); NIM_SETVERSION keeps
// uVersion. The callback message, icon, tip and balloon are taken only
// with their NIF_ flag; texts are cut at their field's size less one when
// the caller left no terminating NUL. A wrong cbSize: FALSE with 87. The
// icon handle is recorded, not copied: the caller keeps it alive while it
// is shown.
BOOL Shell_NotifyIconA(DWORD message, NOTIFYICONDATAA* data);

// ---- app bars ----

#define ABM_NEW 0x00000000u
#define ABM_REMOVE 0x00000001u
#define ABM_QUERYPOS 0x00000002u
#define ABM_SETPOS 0x00000003u
#define ABM_GETSTATE 0x00000004u
#define ABM_ACTIVATE 0x00000006u
#define ABM_WINDOWPOSCHANGED 0x00000009u
#define ABE_LEFT 0u
#define ABE_TOP 1u
#define ABE_RIGHT 2u
#define ABE_BOTTOM 3u
#define ABS_ALWAYSONTOP 0x0000002u
// Notices a bar's callback message carries in wParam.
#define ABN_STATECHANGE 0x0000000u
#define ABN_POSCHANGED 0x0000001u
#define ABN_FULLSCREENAPP 0x0000002u

struct APPBARDATA {
  DWORD cbSize;  // sizeof(APPBARDATA)
  HWND hWnd;
  UINT uCallbackMessage;
  UINT uEdge;
  RECT rc;
  LPARAM lParam;
};

// ABM_NEW registers the window's bar (FALSE when registered or not a
// window); ABM_REMOVE gives its edge back (the work area grows again);
// ABM_QUERYPOS moves the proposed rectangle onto the primary monitor's edge
// and off the bars already docked there (the bar keeps its thickness);
// ABM_SETPOS does the same, reserves the rectangle and shrinks the primary
// monitor's work area by it; ABM_GETSTATE answers ABS_ALWAYSONTOP;
// ABM_ACTIVATE and ABM_WINDOWPOSCHANGED are counted (TRUE). Whenever
// ABM_SETPOS or ABM_REMOVE changes the work area, every top-level window gets
// WM_SETTINGCHANGE(SPI_SETWORKAREA, 0) (SendNotifyMessageA, so the caller
// never waits on another thread). Calls for
// a window without a bar (other than ABM_NEW) answer FALSE; an edge above 3
// answers FALSE. A wrong cbSize: FALSE with 87.
UINT_PTR SHAppBarMessage(DWORD message, APPBARDATA* data);

// ---- taskbar buttons ----

inline constexpr CLSID CLSID_TaskbarList = {0x56FDF344, 0xFD6D, 0x11D0, {0x95, 0x8A, 0x00, 0x60, 0x97, 0xC9, 0xA0, 0x90}};
inline constexpr IID IID_ITaskbarList = {0x56FDF342, 0xFD6D, 0x11D0, {0x95, 0x8A, 0x00, 0x60, 0x97, 0xC9, 0xA0, 0x90}};

// The taskbar's button list. No shell is attached: the object records the
// windows given a button (plat/testing/shell.h reads them). Every method
// but HrInit answers E_UNEXPECTED before HrInit and E_INVALIDARG for a
// handle that is not a window; AddTab of a window that has a button and
// DeleteTab of one that has none change nothing and answer S_OK.
struct ITaskbarList : IUnknown {
  virtual HRESULT HrInit() = 0;
  virtual HRESULT AddTab(HWND hwnd) = 0;
  virtual HRESULT DeleteTab(HWND hwnd) = 0;
  virtual HRESULT ActivateTab(HWND hwnd) = 0;
  virtual HRESULT SetActiveAlt(HWND hwnd) = 0;
};

namespace plat::user {
// Registers CLSID_TaskbarList with the COM runtime (once; later calls do
// nothing). InstallApartmentHooks calls it.
void RegisterShellClasses();
}  // namespace plat::user
