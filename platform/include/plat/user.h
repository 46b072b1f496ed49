// Windows and messages: the in-process window manager (headless part).
//
// Window handles are small 32-bit ids (generation << 16 | slot + 0x10), never
// addresses. Every window procedure is an "A" procedure; text is Windows-1252.
// Each thread gets a message queue at its first USER call. Timers, time-outs
// and waits follow the platform clock, so the virtual clock of the tests
// drives them. No platform lock is held while a procedure or callback runs.
#pragma once
#include <plat/errors.h>
#include <plat/handles.h>
#include <plat/types.h>

#include <string>

#ifndef ERROR_INVALID_WINDOW_HANDLE
#define ERROR_INVALID_WINDOW_HANDLE 1400u
#endif
#ifndef ERROR_CLASS_ALREADY_EXISTS
#define ERROR_CLASS_ALREADY_EXISTS 1410u
#endif
#ifndef ERROR_CLASS_DOES_NOT_EXIST
#define ERROR_CLASS_DOES_NOT_EXIST 1411u
#endif
#ifndef ERROR_CLASS_HAS_WINDOWS
#define ERROR_CLASS_HAS_WINDOWS 1412u
#endif
#ifndef ERROR_INVALID_THREAD_ID
#define ERROR_INVALID_THREAD_ID 1444u
#endif
#ifndef ERROR_NOT_ENOUGH_QUOTA
#define ERROR_NOT_ENOUGH_QUOTA 1816u
#endif
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5u
#endif
#ifndef ERROR_INVALID_PARAMETER
#define ERROR_INVALID_PARAMETER 87u
#endif
#ifndef ERROR_TIMEOUT
#define ERROR_TIMEOUT 1460u
#endif

using ATOM = WORD;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);
using HBRUSH = HANDLE;
using HCURSOR = HICON;

struct POINT {
  LONG x;
  LONG y;
};
struct RECT {
  LONG left, top, right, bottom;
};
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
using LPMSG = MSG*;

struct WNDCLASSEXA {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
  HICON hIconSm;
};

struct CREATESTRUCTA {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy, cx, y, x;
  LONG style;
  LPCSTR lpszName;
  LPCSTR lpszClass;
  DWORD dwExStyle;
};

struct MINMAXINFO {
  POINT ptReserved, ptMaxSize, ptMaxPosition, ptMinTrackSize, ptMaxTrackSize;
};

struct PAINTSTRUCT {
  HDC hdc;
  BOOL fErase;
  RECT rcPaint;
  BOOL fRestore, fIncUpdate;
  BYTE rgbReserved[32];
};

// Messages.
#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_MOVE 0x0003u
#define WM_SIZE 0x0005u
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_PAINT 0x000Fu
#ifndef WM_PRINT
#define WM_PRINT 0x0317u
#endif
// Window icons: DefWindowProcA keeps one small and one big icon per window
// (WM_SETICON answers the one it replaced, WM_GETICON answers it; ICON_SMALL2
// reads the small one). It neither copies nor destroys them.
#define WM_GETICON 0x007Fu
#define WM_SETICON 0x0080u
#define ICON_SMALL 0
#define ICON_BIG 1
#define ICON_SMALL2 2
#ifndef WM_PRINTCLIENT
#define WM_PRINTCLIENT 0x0318u
#endif
// WM_PRINT's and WM_PRINTCLIENT's options: only when visible, the client
// area, its background first, and the visible children too.
#define PRF_CHECKVISIBLE 0x00000001L
#define PRF_CLIENT 0x00000004L
#define PRF_ERASEBKGND 0x00000008L
#define PRF_CHILDREN 0x00000010L
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_ERASEBKGND 0x0014u
#define WM_SHOWWINDOW 0x0018u
#define WM_GETMINMAXINFO 0x0024u
#define WM_NCCREATE 0x0081u
#define WM_NCDESTROY 0x0082u
#define WM_NCCALCSIZE 0x0083u
// Sent by STATIC, EDIT, BUTTON and LISTBOX controls to their parent before
// they paint: wParam the DC (text colour, background colour and mode set to
// the control's defaults), lParam the control; the answer is the brush that
// fills the control's background, or 0 for the control's own fill.
#define WM_CTLCOLORMSGBOX 0x0132u
#define WM_CTLCOLOREDIT 0x0133u
#define WM_CTLCOLORLISTBOX 0x0134u
#define WM_CTLCOLORBTN 0x0135u
#define WM_CTLCOLORDLG 0x0136u
#define WM_CTLCOLORSCROLLBAR 0x0137u
#define WM_CTLCOLORSTATIC 0x0138u
#define WM_NCACTIVATE 0x0086u
// Asked before a press reaches a window whose top-level window is not in the
// foreground; DefWindowProcA answers the parent's answer for a child window
// (when non-zero), else MA_ACTIVATE.
#ifndef WM_MOUSEACTIVATE
#define WM_MOUSEACTIVATE 0x0021u
#endif
#define MA_ACTIVATE 1
#define MA_ACTIVATEANDEAT 2
#ifndef MA_NOACTIVATE
#define MA_NOACTIVATE 3
#endif
#ifndef MA_NOACTIVATEANDEAT
#define MA_NOACTIVATEANDEAT 4
#endif
#define WM_KEYFIRST 0x0100u
#define WM_KEYDOWN 0x0100u
#define WM_KEYUP 0x0101u
#define WM_CHAR 0x0102u
#define WM_SYSKEYDOWN 0x0104u
#define WM_SYSKEYUP 0x0105u
#define WM_SYSCHAR 0x0106u
#define WM_KEYLAST 0x0109u
#define WM_COMMAND 0x0111u
#define WM_SYSCOMMAND 0x0112u
#define WM_TIMER 0x0113u
#define WM_MOUSEFIRST 0x0200u
#define WM_MOUSELAST 0x020Eu
#define WM_QUERYENDSESSION 0x0011u
#define WM_ENDSESSION 0x0016u
#define ENDSESSION_LOGOFF 0x80000000u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

#define SC_CLOSE 0xF060u

// Window, mouse, sizing and system messages the window procedures test.
#ifndef WM_ACTIVATE
#define WM_ACTIVATE 0x0006u
#define WM_SETFOCUS 0x0007u
#define WM_KILLFOCUS 0x0008u
#define WM_ENABLE 0x000Au
#define WM_ACTIVATEAPP 0x001Cu
#define WM_CANCELMODE 0x001Fu
#define WM_SETCURSOR 0x0020u
#define WM_GETFONT 0x0031u
#define WM_CONTEXTMENU 0x007Bu
#define WM_NCHITTEST 0x0084u
#define WM_NCPAINT 0x0085u
#define WM_NCLBUTTONDOWN 0x00A1u
#define WM_NCLBUTTONUP 0x00A2u
#define WM_NCLBUTTONDBLCLK 0x00A3u
#define WM_NCRBUTTONDOWN 0x00A4u
#define WM_MOUSEMOVE 0x0200u
#define WM_LBUTTONDOWN 0x0201u
#define WM_LBUTTONUP 0x0202u
#define WM_LBUTTONDBLCLK 0x0203u
#define WM_RBUTTONDOWN 0x0204u
#define WM_RBUTTONUP 0x0205u
#define WM_SIZING 0x0214u
#define WM_MOVING 0x0216u
#define WM_POWERBROADCAST 0x0218u
#define WM_ENTERSIZEMOVE 0x0231u
#define WM_EXITSIZEMOVE 0x0232u
#endif
#ifndef SC_MOVE
#define SC_SIZE 0xF000u
#define SC_MOVE 0xF010u
#define SC_MINIMIZE 0xF020u
#define SC_MAXIMIZE 0xF030u
#define SC_MOUSEMENU 0xF090u
#define SC_KEYMENU 0xF100u
#define SC_RESTORE 0xF120u
#endif
#ifndef WMSZ_LEFT
#define WMSZ_LEFT 1
#define WMSZ_RIGHT 2
#define WMSZ_TOP 3
#define WMSZ_TOPLEFT 4
#define WMSZ_TOPRIGHT 5
#define WMSZ_BOTTOM 6
#define WMSZ_BOTTOMLEFT 7
#define WMSZ_BOTTOMRIGHT 8
#endif
#ifndef HTNOWHERE
#define HTNOWHERE 0
#define HTCLIENT 1
#define HTCAPTION 2
#endif
#ifndef WA_INACTIVE
#define WA_INACTIVE 0u
#define WA_ACTIVE 1u
#endif
#ifndef PBT_APMRESUMEAUTOMATIC
#define PBT_APMRESUMEAUTOMATIC 0x0012u
#endif

// Styles.
#define WS_OVERLAPPED 0x00000000u
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CAPTION 0x00C00000u
#define WS_THICKFRAME 0x00040000u
#define WS_OVERLAPPEDWINDOW 0x00CF0000u
#define CW_USEDEFAULT (static_cast<int>(0x80000000u))

#define CS_VREDRAW 0x0001u
#define CS_HREDRAW 0x0002u
#define CS_DBLCLKS 0x0008u
#define CS_PARENTDC 0x0080u
#define CS_DROPSHADOW 0x00020000u

#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWLP_USERDATA (-21)
#define GCL_STYLE (-26)
#define GCLP_HBRBACKGROUND (-10)

#define GA_PARENT 1u
#define GA_ROOT 2u
#define GA_ROOTOWNER 3u
#define GW_HWNDFIRST 0u
#define GW_HWNDLAST 1u
#define GW_HWNDNEXT 2u
#define GW_HWNDPREV 3u
#define GW_OWNER 4u
#define GW_CHILD 5u

#define HWND_MESSAGE (reinterpret_cast<HWND>(static_cast<intptr_t>(-3)))
#define HWND_BROADCAST (reinterpret_cast<HWND>(static_cast<intptr_t>(0xFFFF)))

// Retrieval.
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
#define PM_NOYIELD 0x0002u

#define QS_KEY 0x0001u
#define QS_MOUSEMOVE 0x0002u
#define QS_MOUSEBUTTON 0x0004u
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_PAINT 0x0020u
#define QS_SENDMESSAGE 0x0040u
#define QS_HOTKEY 0x0080u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_RAWINPUT 0x0400u
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_ALLEVENTS | QS_SENDMESSAGE)

#define MWMO_WAITALL 0x0001u
#define MWMO_ALERTABLE 0x0002u
#define MWMO_INPUTAVAILABLE 0x0004u

#define SMTO_NORMAL 0x0000u
#define SMTO_BLOCK 0x0001u
#define SMTO_ABORTIFHUNG 0x0002u
#define SMTO_NOTIMEOUTIFNOTHUNG 0x0008u

#define COWAIT_WAITALL 0x00000001u
#define COWAIT_ALERTABLE 0x00000002u
// HRESULTs of the waits and apartment calls below (the COM headers may define
// the same values under their usual names).
namespace plat::user {
constexpr HRESULT kCallPending = static_cast<HRESULT>(0x80010115u);   // RPC_S_CALLPENDING
constexpr HRESULT kDisconnected = static_cast<HRESULT>(0x80010108u);  // RPC_E_DISCONNECTED
}  // namespace plat::user

// --- Classes and atoms --------------------------------------------------

// Atoms from 0xC000; a second registration of a name fails with 1410. Class
// names are case-insensitive; the instance is not part of the class key.
ATOM RegisterClassExA(const WNDCLASSEXA* wc);
// Fails with 1412 while windows of the class exist, 1411 for an unknown class.
BOOL UnregisterClassA(LPCSTR className, HINSTANCE instance);
int GetClassNameA(HWND hwnd, LPSTR buffer, int size);
ULONG_PTR GetClassLongPtrA(HWND hwnd, int index);
ULONG_PTR SetClassLongPtrA(HWND hwnd, int index, LONG_PTR value);
// Same id for the same name (case-insensitive), from 0xC000 in first
// registration order; usable before main. Ids are local to the process.
UINT RegisterWindowMessageA(LPCSTR name);

// --- Windows -------------------------------------------------------------

// Headless: geometry is recorded as given (CW_USEDEFAULT cascades from (26, 26)
// with 3/4 of the 1920x1040 work area); WS_VISIBLE sets the flag and sends
// WM_SHOWWINDOW only. Fails with 1400 (or the procedure's error) when
// WM_NCCREATE returns 0 or WM_CREATE returns -1.
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// Owner thread only (else 5). Owned windows first, WM_DESTROY parent first,
// WM_NCDESTROY children first; timers, properties and queued posts of the
// window go away. The record lives until the last dispatch holding it returns.
BOOL DestroyWindow(HWND hwnd);
// Answer from any thread without messages.
BOOL IsWindow(HWND hwnd);
BOOL IsWindowVisible(HWND hwnd);
BOOL IsWindowEnabled(HWND hwnd);
BOOL IsChild(HWND parent, HWND hwnd);
HWND GetParent(HWND hwnd);
HWND GetAncestor(HWND hwnd, UINT flags);
HWND GetWindow(HWND hwnd, UINT cmd);
// The fixed handle of the desktop window (class "#32769").
HWND GetDesktopWindow();
DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId);
LONG_PTR GetWindowLongPtrA(HWND hwnd, int index);
// GWL_STYLE/GWL_EXSTYLE send no WM_STYLECHANGING/CHANGED yet.
LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value);
LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL SetWindowTextA(HWND hwnd, LPCSTR text);
int GetWindowTextA(HWND hwnd, LPSTR buffer, int size);
int GetWindowTextLengthA(HWND hwnd);
// Case-insensitive name atoms; any thread may use them without a message.
BOOL SetPropA(HWND hwnd, LPCSTR name, HANDLE value);
HANDLE GetPropA(HWND hwnd, LPCSTR name);
HANDLE RemovePropA(HWND hwnd, LPCSTR name);
// Top-level windows of the process from the top of the z-order down (a new
// window starts below the others; SetWindowPos moves them).
using WNDENUMPROC = BOOL (*)(HWND, LPARAM);
BOOL EnumWindows(WNDENUMPROC fn, LPARAM lParam);
BOOL EnumThreadWindows(DWORD tid, WNDENUMPROC fn, LPARAM lParam);
BOOL EnumChildWindows(HWND parent, WNDENUMPROC fn, LPARAM lParam);
// Class and title case-insensitive (title exact when given): the process's
// own windows, then with no parent and no `after` the top-level windows of
// the other processes on the desktop bus (plat/bus.h), then those of other
// programs on the desktop (X: WM_CLASS and the title), whose handles only
// answer IsWindow and GetWindowThreadProcessId (process id _NET_WM_PID,
// thread 0) and refuse messages (ERROR_ACCESS_DENIED).
HWND FindWindowA(LPCSTR className, LPCSTR windowName);
HWND FindWindowExA(HWND parent, HWND after, LPCSTR className, LPCSTR windowName);

// Basic defaults only: WM_CLOSE destroys, WM_NCCREATE 1, WM_SETTEXT/GETTEXT/
// GETTEXTLENGTH on the stored text, WM_PAINT validates, WM_ERASEBKGND 1 with
// a class brush, WM_NCACTIVATE and WM_QUERYENDSESSION TRUE, SC_CLOSE posts
// nothing but sends WM_CLOSE; SC_MOVE and SC_SIZE (low four bits the WMSZ_
// edge, lParam the screen point where the drag starts, 0 for the cursor)
// run a move/size loop on the thread's mouse messages: the capture is
// taken, WM_ENTERSIZEMOVE, then per mouse message WM_MOVING or WM_SIZING
// with the rectangle the handler may change, the size kept within the
// WM_GETMINMAXINFO tracking limits, and the window placed; the button
// release ends it, Escape ends it back where it began, losing the capture
// (WM_CANCELMODE releases it) ends it where it is; WM_EXITSIZEMOVE last;
// WM_PRINT (DC in wParam, PRF_ options in lParam): with PRF_CHECKVISIBLE
// nothing for a hidden window; PRF_ERASEBKGND sends WM_ERASEBKGND,
// PRF_CLIENT sends WM_PRINTCLIENT with the same options, then PRF_CHILDREN
// sends WM_PRINT to each visible child, bottom of the z-order first, with
// the DC's origin at the child's client area and its clip cut to it (the
// non-client frame is not drawn);
// WM_NCHITTEST: HTCLIENT in the client area, else the style's frame part
// (sizing edges and corners with WS_THICKFRAME, HTBORDER without, HTCAPTION),
// HTNOWHERE outside; WM_SETCURSOR (sent before each mouse message, the hit
// code in the low word of lParam, the message in the high word): a child
// asks its parent first and answers TRUE when the parent did; the window
// under the pointer then sets its class cursor in the client area, the
// sizing arrow of a border, the arrow elsewhere, and answers FALSE;
// everything else 0.
LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// --- Painting state (no drawing) ---------------------------------------

// The update region is a flag plus its bounding rectangle.
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
BOOL ValidateRect(HWND hwnd, const RECT* rect);
BOOL UpdateWindow(HWND hwnd);
BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL erase);
// Returns a null HDC (no GDI yet) and validates the window.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps);

// --- Queues ---------------------------------------------------------------

// A posted queue holds at most 10,000 messages (then 1816, logged once).
BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// 1444 for a thread without a queue.
BOOL PostThreadMessageA(DWORD tid, UINT msg, WPARAM wParam, LPARAM lParam);
// Sets the quit flag and code; repeated calls give one WM_QUIT with the last code.
void PostQuitMessage(int exitCode);
LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Calls the procedure at once for a window of the calling thread, else queues
// the message without waiting; HWND_BROADCAST: each top-level window of the
// process in turn (never other processes).
BOOL SendNotifyMessageA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Sent to every top-level window when a system setting changed; wParam
// SPI_SETWORKAREA when the work area did.
#ifndef WM_SETTINGCHANGE
#define WM_SETTINGCHANGE 0x001Au
#endif
#define SPI_SETWORKAREA 0x002Fu
// Time-out on the platform clock (0 expires at once unless the message is
// served meanwhile); a receiver is hung when it has left input or sent
// messages unserved for 5 s of platform time. SMTO_NOTIMEOUTIFNOTHUNG lets
// the time-out end the wait only while the receiver is hung.
LRESULT SendMessageTimeoutA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                            DWORD_PTR* result);
BOOL InSendMessage();
// Order: sent messages (always), posted, WM_QUIT, WM_PAINT, WM_TIMER; hwnd -1
// means thread messages only; a filter window of another thread gives -1
// with 1400.
BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT min, UINT max);
BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT min, UINT max, UINT remove);
BOOL WaitMessage();
// No keyboard layout yet: posts nothing and returns FALSE.
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessageA(const MSG* msg);
LONG GetMessageTime();
DWORD GetMessagePos();
DWORD GetQueueStatus(UINT flags);

// --- Timers ---------------------------------------------------------------

// Elapse clamped to [10, 0x7FFFFFFF] ms from the platform clock; a window
// timer fires on the window's owner thread. A thread timer id is unique in
// the process and never reused while the timer lives.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc);
// 1400 for a dead window; FALSE without error for an unknown id.
BOOL KillTimer(HWND hwnd, UINT_PTR id);

// --- Pumping waits ----------------------------------------------------------

// The wait is cut at the thread's next timer so that QS_TIMER is reported;
// input of the mask's kinds gives WAIT_OBJECT_0 + n (with MWMO_INPUTAVAILABLE
// also input already queued, otherwise only input new since the last
// Get/Peek). MWMO_WAITALL and MWMO_ALERTABLE are not supported (87).
DWORD MsgWaitForMultipleObjectsEx(DWORD n, const HANDLE* handles, DWORD ms, DWORD mask, DWORD flags);
DWORD MsgWaitForMultipleObjects(DWORD n, const HANDLE* handles, BOOL waitAll, DWORD ms, DWORD mask);
// Serves sent messages and apartment calls while it waits; RPC_S_CALLPENDING
// on time-out (kCallPending), 0 with the index otherwise.
HRESULT CoWaitForMultipleHandles(DWORD flags, DWORD ms, ULONG n, const HANDLE* handles, LPDWORD index);

// Common controls: every class group of the mask is available at once, so the
// call checks only its record (null or a size other than 8: FALSE with 87).
struct INITCOMMONCONTROLSEX {
  DWORD dwSize;
  DWORD dwICC;
};
#define ICC_WIN95_CLASSES 0x000000FFu
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init);

// Device notifications: the registration of a window for WM_DEVICECHANGE
// messages of a device-interface class (or of all of them) or of a handle.
#define WM_DEVICECHANGE 0x0219u
#define DBT_DEVTYP_DEVICEINTERFACE 0x00000005u
#define DBT_DEVTYP_HANDLE 0x00000006u
#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000u
#define DEVICE_NOTIFY_SERVICE_HANDLE 0x00000001u
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x00000004u
struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};
#ifndef DBT_DEVICEARRIVAL
#define DBT_DEVICEARRIVAL 0x8000u
#define DBT_DEVICEREMOVECOMPLETE 0x8004u
#define DBT_DEVTYP_VOLUME 0x00000002u
#endif
#define DBTF_MEDIA 0x0001u
#define DBTF_NET 0x0002u
struct DEV_BROADCAST_VOLUME {
  DWORD dbcv_size;
  DWORD dbcv_devicetype;
  DWORD dbcv_reserved;
  DWORD dbcv_unitmask;
  WORD dbcv_flags;
};
struct DEV_BROADCAST_DEVICEINTERFACE_A {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  char dbcc_name[1];
};
using HDEVNOTIFY = void*;
// Records the filter for the window and returns its handle (a small id, never
// an address). Failures: a recipient that is not a window 1400; a null filter,
// a filter smaller than its type's record, service recipients or unknown flags
// 87; a device type other than the interface and handle types 13.
HDEVNOTIFY RegisterDeviceNotificationA(HANDLE recipient, const void* filter, DWORD flags);
// Ends a registration; an unknown handle gives FALSE with 6.
BOOL UnregisterDeviceNotification(HDEVNOTIFY handle);

// Icons of executables: the group "QORHS_MAIN" of a file's appended resources
// (the running executable's own when the path names it), the images of the
// group nearest to 32 pixels (large) and 16 pixels (small). A file without that
// group, or one that cannot be read, gives the generic application icon of
// each size. Index 0 is the only icon of a file; index -1 with no output
// asks for the count (1). Returns the number of icons given (large and small
// of one index count once); 0 for a null path or another index.
UINT ExtractIconExA(LPCSTR file, int index, HICON* large, HICON* small, UINT icons);
// Frees an icon; an unknown handle gives FALSE with 1402.
BOOL DestroyIcon(HICON icon);
// Keyboard state (keybd_event, the display's keys, plat/testing/user.h).
// The live state: bit 15, the key is down; bit 0, it went down since the
// previous query of this key (cleared by the query). 0 outside 1..254.
SHORT GetAsyncKeyState(int vk);
// Bit 15 when the key is down as this thread took the key's messages; a
// change that came without one counts at once on every thread.
SHORT GetKeyState(int vk);

#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_ESCAPE 0x1B
#define VK_PRIOR 0x21
#define VK_NEXT 0x22
#define VK_END 0x23
#define VK_HOME 0x24
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_F4 0x73
#define VK_F5 0x74
#define VK_ADD 0x6B
#define VK_SUBTRACT 0x6D
#define VK_OEM_PLUS 0xBB
#define VK_OEM_MINUS 0xBD
#define VK_LBUTTON 0x01
#define VK_RBUTTON 0x02
#define KEYEVENTF_EXTENDEDKEY 0x0001u
#define KEYEVENTF_KEYUP 0x0002u
#define VK_INSERT 0x2D
#define VK_DELETE 0x2E
#define MAPVK_VK_TO_VSC 0u
#define MAPVK_VSC_TO_VK 1u
// Virtual keys and set-1 scan codes of a US keyboard (letters, digits,
// editing and arrow keys, F1 to F12, the modifiers); 0 for a code the
// table lacks or another map type.
UINT MapVirtualKeyA(UINT code, UINT mapType);
#define WS_TABSTOP 0x00010000u
#define WM_MOUSEWHEEL 0x020Au
#define WM_HSCROLL 0x0114u
#define WM_VSCROLL 0x0115u
// Clipboard edits of an edit control (plat/clipboard.h).
#define WM_CUT 0x0300u
#define WM_COPY 0x0301u
#define WM_PASTE 0x0302u
#define WM_CLEAR 0x0303u
#define WM_UNDO 0x0304u
#define SB_LINEUP 0
#define SB_LINEDOWN 1
#define SB_PAGEUP 2
#define SB_PAGEDOWN 3
#define SB_THUMBPOSITION 4
#define SB_THUMBTRACK 5
#define SB_TOP 6
#define SB_BOTTOM 7
#define SB_ENDSCROLL 8
// Scroll bars of a window: SB_HORZ and SB_VERT (the bars are not drawn;
// their range, page and position are kept on the window).
#define SB_HORZ 0
#define SB_VERT 1
#define SB_CTL 2
#define SB_BOTH 3
#define SIF_RANGE 0x0001u
#define SIF_PAGE 0x0002u
#define SIF_POS 0x0004u
#define SIF_DISABLENOSCROLL 0x0008u
#define SIF_TRACKPOS 0x0010u
#define SIF_ALL (SIF_RANGE | SIF_PAGE | SIF_POS | SIF_TRACKPOS)
#define ERROR_NO_SCROLLBARS 1447u
struct SCROLLINFO {
  UINT cbSize;
  UINT fMask;
  int nMin;
  int nMax;
  UINT nPage;
  int nPos;
  int nTrackPos;
};
using LPSCROLLINFO = SCROLLINFO*;
using LPCSCROLLINFO = const SCROLLINFO*;
// Sets the parts named by fMask; the page is kept within the range and the
// position within min .. max - page + 1. Answers the new position.
int SetScrollInfo(HWND hwnd, int bar, LPCSCROLLINFO info, BOOL redraw);
// FALSE (ERROR_NO_SCROLLBARS) for a bar nobody has set.
BOOL GetScrollInfo(HWND hwnd, int bar, LPSCROLLINFO info);
// The previous position.
int SetScrollPos(HWND hwnd, int bar, int pos, BOOL redraw);
int GetScrollPos(HWND hwnd, int bar);
BOOL SetScrollRange(HWND hwnd, int bar, int minPos, int maxPos, BOOL redraw);
// A bar nobody has set reads as 0 .. 0.
BOOL GetScrollRange(HWND hwnd, int bar, int* minPos, int* maxPos);
#define ES_PASSWORD 0x0020u
#define EM_GETSEL 0x00B0u
#define EM_SETSEL 0x00B1u
#define BM_GETCHECK 0x00F0u
#define BM_SETCHECK 0x00F1u
#define CB_ADDSTRING 0x0143u
#define CB_SETCURSEL 0x014Eu
#define CB_GETDROPPEDSTATE 0x0157u
#define CB_FINDSTRINGEXACT 0x0158u
#define HTLEFT 10
#define HTRIGHT 11
#define HTTOP 12
#define HTTOPLEFT 13
#define HTTOPRIGHT 14
#define HTBOTTOM 15
#define HTBOTTOMLEFT 16
#define HTBOTTOMRIGHT 17
#define WS_GROUP 0x00020000u

// Notifications of the common controls to their parent.
#ifndef WM_NOTIFY
#define WM_NOTIFY 0x004Eu
struct NMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
};
#endif

// --- Focus and thread input ----------------------------------------------

// The focus belongs to an input group (a thread, or threads joined by
// AttachThreadInput). SetFocus accepts windows of the caller's group only
// (else null with 5); it sends WM_KILLFOCUS to the old and WM_SETFOCUS to the
// new window and answers the old one. Null clears the focus. No activation.
HWND SetFocus(HWND hwnd);
HWND GetFocus();
// Activation and the foreground: the foreground window is process-wide, each input group keeps its active window.
// SetForegroundWindow makes the window's top-level window the foreground window and the active window of its
// thread's input group (the group that had the foreground loses its active window); SetActiveWindow does the
// latter for a window of the caller's input group only (else null with 5) and answers the previous active window.
// Both take a child's top-level window and fail with 1400 for a handle that is not a window. The window losing
// the activation, then the one gaining it, hear WM_NCACTIVATE and WM_ACTIVATE on their own threads; a group left
// without an active window loses its focus (WM_KILLFOCUS), and a newly active window takes the focus unless it
// is already in it. A window that is gone is reported as none.
BOOL SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();
HWND SetActiveWindow(HWND hwnd);
HWND GetActiveWindow();
// Flashing of a window's caption and taskbar button, recorded
// (plat/testing/shell.h): invert TRUE switches the highlight, FALSE turns
// it off. Answers whether the window was highlighted before the call;
// FALSE with 1400 for a handle that is not a window.
BOOL FlashWindow(HWND hwnd, BOOL invert);
// Joins (join TRUE) or separates two threads' input groups; both threads need
// a message queue and must differ (else FALSE with 87).
BOOL AttachThreadInput(DWORD attach, DWORD to, BOOL join);
// Sets the live key state and posts WM_KEYDOWN or WM_KEYUP (scan code in
// bits 16-23, KEYEVENTF_EXTENDEDKEY in bit 24) to the focused window of the
// caller's input group; its thread's GetKeyState follows as it takes the
// message (no focus: every thread's at once). Never reaches a display.
void keybd_event(BYTE vk, BYTE scan, DWORD flags, ULONG_PTR extra);
// Control ids: GetDlgCtrlID answers 0 for a window without WS_CHILD;
// GetDlgItem finds the child with the id (null with 1421).
int GetDlgCtrlID(HWND hwnd);
HWND GetDlgItem(HWND dialog, int id);
// The next (previous) visible, enabled child with WS_TABSTOP after the control
// in z-order, wrapping around; the control itself when there is no other.
HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous);
// No sound device is attached: the beep is counted (plat/testing/user.h).
BOOL MessageBeep(UINT type);
// The deepest visible window whose rectangle holds the screen point (top-level
// windows in enumeration order, then children in z-order); null for none.
HWND WindowFromPoint(POINT point);
// The cursor of the process: SetCursor answers the previous one and shows
// the new one on the display while a window of the calling thread is under
// the pointer (the capture window while there is one); null shows none.
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor();
// Mouse capture, process-wide: the synthetic mouse input goes to the
// capture window while it lives. SetCapture answers the previous one.
#define MK_LBUTTON 0x0001u
#define MK_RBUTTON 0x0002u
#define MK_SHIFT 0x0004u
#define MK_CONTROL 0x0008u
HWND SetCapture(HWND hwnd);
HWND GetCapture();
BOOL ReleaseCapture();

struct LASTINPUTINFO {
  UINT cbSize;
  DWORD dwTime;
};
// The tick count of the last input: here the last key change of the test
// hook (plat/testing/user.h); 0 before any. cbSize other than 8: FALSE with 87.
BOOL GetLastInputInfo(LASTINPUTINFO* info);

// --- Position, visibility and display -------------------------------------

#define WM_WINDOWPOSCHANGING 0x0046u
#define WM_WINDOWPOSCHANGED 0x0047u

#define WS_MINIMIZE 0x20000000u
#define WS_CLIPSIBLINGS 0x04000000u
#define WS_CLIPCHILDREN 0x02000000u
#define WS_MAXIMIZE 0x01000000u
#define WS_BORDER 0x00800000u
#define WS_DLGFRAME 0x00400000u
#define WS_EX_TOPMOST 0x00000008u
#define WS_EX_TOOLWINDOW 0x00000080u
#define WS_EX_CLIENTEDGE 0x00000200u
#define WS_EX_APPWINDOW 0x00040000u

#define SWP_NOSIZE 0x0001u
#define SWP_NOMOVE 0x0002u
#define SWP_NOZORDER 0x0004u
#define SWP_NOREDRAW 0x0008u
#define SWP_NOACTIVATE 0x0010u
#define SWP_FRAMECHANGED 0x0020u
#define SWP_SHOWWINDOW 0x0040u
#define SWP_HIDEWINDOW 0x0080u
#define SWP_NOCOPYBITS 0x0100u
#define SWP_NOOWNERZORDER 0x0200u
#define SWP_NOSENDCHANGING 0x0400u
#define SWP_ASYNCWINDOWPOS 0x4000u

#define HWND_TOP (reinterpret_cast<HWND>(static_cast<intptr_t>(0)))
#define HWND_BOTTOM (reinterpret_cast<HWND>(static_cast<intptr_t>(1)))
#define HWND_TOPMOST (reinterpret_cast<HWND>(static_cast<intptr_t>(-1)))
#define HWND_NOTOPMOST (reinterpret_cast<HWND>(static_cast<intptr_t>(-2)))

#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_SHOWNOACTIVATE 4
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_SHOWMINNOACTIVE 7
#define SW_SHOWNA 8
#define SW_RESTORE 9
#define SW_SHOWDEFAULT 10

#define SIZE_RESTORED 0u
#define SIZE_MINIMIZED 1u
#define SIZE_MAXIMIZED 2u

struct WINDOWPOS {
  HWND hwnd;
  HWND hwndInsertAfter;
  int x, y, cx, cy;
  UINT flags;
};
// WM_NCCALCSIZE with wParam TRUE: rgrc[0] the new window rectangle (parent
// coordinates) that the answer turns into the new client rectangle,
// rgrc[1] the old window and rgrc[2] the old client rectangle. The
// answer's valid-area flags are not used.
struct NCCALCSIZE_PARAMS {
  RECT rgrc[3];
  WINDOWPOS* lppos;
};

// Geometry is headless bookkeeping: a top-level window's rectangle is in
// screen coordinates, a child's in its parent's client coordinates. The
// client area is what the window answered to WM_NCCALCSIZE, sent with
// wParam FALSE at creation and TRUE when the size changes or with
// SWP_FRAMECHANGED (a style change alone does not move it, as on Windows).
// DefWindowProc answers by a fixed frame table (WS_CAPTION 23 px caption
// with 3 px edges, WS_THICKFRAME 8 px, WS_DLGFRAME 3 px, WS_BORDER 1 px,
// WS_EX_CLIENTEDGE 2 px more); a plain WS_POPUP has client = window.
BOOL GetWindowRect(HWND hwnd, RECT* rect);
BOOL GetClientRect(HWND hwnd, RECT* rect);
BOOL ClientToScreen(HWND hwnd, POINT* point);
BOOL ScreenToClient(HWND hwnd, POINT* point);
// From client coordinates of `from` to those of `to` (null: the screen).
// Answers the shift packed as MAKELONG(dx, dy).
int MapWindowPoints(HWND from, HWND to, POINT* points, UINT count);
// On the owner thread: WM_WINDOWPOSCHANGING (unless SWP_NOSENDCHANGING; the
// handler may rewrite the record), WM_NCCALCSIZE when the size changes or
// SWP_FRAMECHANGED, the change (visibility for SWP_SHOWWINDOW/HIDEWINDOW,
// without WM_SHOWWINDOW; HWND_TOPMOST/NOTOPMOST set and clear WS_EX_TOPMOST;
// without SWP_NOZORDER the window moves among its siblings: HWND_TOP,
// HWND_TOPMOST and HWND_NOTOPMOST to the top, HWND_BOTTOM to the bottom, a
// sibling's handle just below it (HWND_TOP and HWND_NOTOPMOST keep a
// window that is not top-most below its top-most siblings)), an
// invalidation of a
// visible window that was sized or shown, then WM_WINDOWPOSCHANGED whose
// DefWindowProc sends WM_MOVE and WM_SIZE for what changed. No activation.
// From another thread the call runs on the owner thread and waits, or is
// queued there with SWP_ASYNCWINDOWPOS (answer TRUE).
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
BOOL MoveWindow(HWND hwnd, int x, int y, int cx, int cy, BOOL repaint);
// Answers whether the window was visible. WM_SHOWWINDOW when visibility
// changes, then SetWindowPos. Minimising moves the window to (-32000,
// -32000) at 160 x 28; maximising (after WM_GETMINMAXINFO) fills the work
// area of the nearest monitor; SW_RESTORE, SW_SHOWNORMAL and SW_SHOWDEFAULT
// return to the remembered normal rectangle. Another thread's window: the
// call runs on its owner thread. No activation.
BOOL ShowWindow(HWND hwnd, int command);
// Queues ShowWindow on the owner thread (runs at once on the own thread).
BOOL ShowWindowAsync(HWND hwnd, int command);
BOOL IsIconic(HWND hwnd);
BOOL IsZoomed(HWND hwnd);

// Display: the monitors and work area of the display backend where it shows
// a desktop (X: RandR and _NET_WORKAREA, read again when they change); else
// one monitor at (0, 0) of 1920 x 1080, work area 1920 x 1040. The test hook
// MonitorScope replaces either.
using HMONITOR = void*;
#define MONITOR_DEFAULTTONULL 0u
#define MONITOR_DEFAULTTOPRIMARY 1u
#define MONITOR_DEFAULTTONEAREST 2u
#define MONITORINFOF_PRIMARY 1u
struct MONITORINFO {
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
};
struct MONITORINFOEXA {
  DWORD cbSize;
  RECT rcMonitor;
  RECT rcWork;
  DWORD dwFlags;
  char szDevice[32];
};
HMONITOR MonitorFromPoint(POINT point, DWORD flags);
HMONITOR MonitorFromRect(const RECT* rect, DWORD flags);
HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags);
// cbSize must be the size of MONITORINFO or MONITORINFOEXA (else FALSE, 87).
BOOL GetMonitorInfoA(HMONITOR monitor, MONITORINFO* info);

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXVSCROLL 2
#define SM_CYHSCROLL 3
#define SM_CYCAPTION 4
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CXCURSOR 13
#define SM_CYCURSOR 14
#define SM_CYVSCROLL 20
#define SM_CXHSCROLL 21
#define SM_SWAPBUTTON 23
#define SM_CXSIZEFRAME 32
#define SM_CYSIZEFRAME 33
#define SM_CXDOUBLECLK 36
#define SM_CYDOUBLECLK 37
#define SM_CXSMICON 49
#define SM_CYSMICON 50
#define SM_CXMAXTRACK 59
#define SM_CYMAXTRACK 60
#define SM_CXMAXIMIZED 61
#define SM_CYMAXIMIZED 62
#define SM_CXDRAG 68
#define SM_CYDRAG 69
#define SM_XVIRTUALSCREEN 76
#define SM_YVIRTUALSCREEN 77
#define SM_CXVIRTUALSCREEN 78
#define SM_CYVIRTUALSCREEN 79
#define SM_CMONITORS 80
// From the monitor table: the screen and maximised sizes are the primary
// monitor's (its work area for the latter), the virtual screen spans all
// monitors; fixed values for the rest; 0 for an index not listed.
int GetSystemMetrics(int index);
// Swaps the meaning of the left and right buttons (SM_SWAPBUTTON answers
// it); answers whether they were swapped before. GetAsyncKeyState keeps
// reporting the physical buttons, as on Windows.
BOOL SwapMouseButton(BOOL swap);
// The synthetic cursor (no pointer device is attached); (0, 0) at start.
// Setting it generates no mouse messages.
BOOL GetCursorPos(POINT* point);
BOOL SetCursorPos(int x, int y);

namespace plat {
inline uint32_t HwndToU32(HWND h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }
inline HWND U32ToHwnd(uint32_t v) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(v)); }

namespace user {
// True when the thread has a message queue.
bool ThreadHasQueue(DWORD tid);
// True when AttachThreadInput joined the two threads' input.
bool ThreadInputAttached(DWORD a, DWORD b);
// Observer of the calling thread's message turns: called with entering true
// before and false after each DispatchMessage (timer procedures included) and
// each sent message or apartment call served from another thread, also when
// the procedure throws. One per thread; a null hook removes it.
using DispatchFrameHook = void (*)(void* context, bool entering);
void SetDispatchFrameHook(DispatchFrameHook hook, void* context);
// Observer of the mouse messages (client and non-client) and WM_NCDESTROY
// on their way to any window's procedure: called on the window's thread
// before the procedure, whatever subclassing the window has. One per
// process; the common controls watch their tools' windows through it.
using MessageObserver = void (*)(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
void SetMessageObserver(MessageObserver observer);
// Installs the message-layer transport of the COM stand-in's apartment
// proxies: proxy calls run on the object's home thread through CallOnThread
// and releases are posted there with PostToThread
// (platform/user/thread_calls.h). Start-up calls it once;
// needs plat_com.
void InstallApartmentHooks();
// What an icon holds: its size in pixels and its image bytes as stored in the
// resources (empty for the generic icon). False for an unknown handle.
bool IconImage(HICON icon, int* width, int* height, std::string* bytes);
}  // namespace user
}  // namespace plat
