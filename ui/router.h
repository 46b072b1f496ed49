// The container window message router: the registered messages through which
// other threads and subsystems make a container window, or a child control of
// one, act on the window's own thread. Each message reaches the handler its
// owner installed (window_events.h); the router itself destroys windows,
// redraws them, runs timers and raises the notification-area events.
#pragma once
#include <plat/gdi.h>
#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

struct QORBASESKIN;

// A construct request ("CMSG_QORSCOPEDOBJECT_THCONSTRUCTOR"), owned by the
// sender, which waits for its event: the router runs the constructor on the
// window's thread and writes hr (DISP_E_EXCEPTION unless the construction
// ran) and, on success, the global interface table cookie of the new
// object (IDispatchEx) before it signals.
struct QORScopedConstructRequest {
  DWORD constructor = 0;  // cookie of the constructor (IDispatchEx)
  DWORD object = 0;       // written: cookie of the new object
  HANDLE done = nullptr;  // signalled when the request has run
  DISPPARAMS* params = nullptr;
  VARIANT* result = nullptr;
  EXCEPINFO* exception = nullptr;
  IServiceProvider* caller = nullptr;
  HRESULT hr = 0;         // written
};

// Handles one of the router's registered messages on the window's thread:
// true with *result set when msg is one, false for any other message (which
// the caller handles itself).
bool QORRouteRegisteredMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);
// The procedure of subclassed windows: nothing (0) for a window that is gone,
// of another process or without its "QORWINDOWPARAM" record; the registered
// messages as above; everything else to the procedure the subclass replaced.
// At WM_DESTROY the window leaves its thread's window list and its record goes.
LRESULT ContainerWindowRouter(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Notification-area mouse messages (the low word of lParam) and the event
// each gives, with its button text; false for a message that gives none.
bool QORNotificationAreaEvent(UINT mouseMessage, const WCHAR** event, const char** button);

// How the router paints a window's skin over (0, 0, width, height) of the
// DC (1 when a layer was drawn): installed by the skin engine, which sits
// above this folder. Without it skinned windows paint as unskinned ones.
using QORRouterSkinPaintProc = LONG (*)(HWND window, QORBASESKIN* skin, HDC dc, LONG width, LONG height);
void QORSetRouterSkinPainter(QORRouterSkinPaintProc paint);
// How the router paints a skinned header control: its background and each
// item in its skin (installed by the skin engine too). Without it a header
// paints itself, as do unskinned headers.
void QORSetRouterHeaderPainter(QORRouterSkinPaintProc paint);
// How the router paints the picture of a static that shows one: the
// motion frame in its "QORSPLASH" or the image in its "QORIMAGE::MARSHAL"
// (installed by the skin engine). True when something was drawn.
using QORRouterStaticImageProc = bool (*)(HWND window, HDC dc, LONG width, LONG height);
void QORSetRouterStaticImagePainter(QORRouterStaticImageProc paint);

// The background of a window at a background erase, over the area of the
// DC: a window with a skin to show gets its skin (in its current state),
// any other window the skin of the window behind it at its place. False
// when no skin painter is installed.
bool QORPaintWindowBackground(HWND hwnd, HDC dc, const RECT& area);
// The background erase of a "TRANSPARENT" tree view with a behaviour: the
// clip box built in a memory bitmap from the behaviour's "color-back" fill,
// or from the skin behind the tree without one, copied to the DC; the
// tree's simulated scroll bar (control id 3000 beside it) is repainted
// with its background. False for a tree without a behaviour or an empty
// clip box.
bool QOREraseTransparentTree(HWND tree, HDC dc);

// The router's painting (WM_PAINT, WM_PRINT, WM_PRINTCLIENT with the DC in
// wParam): true with *result set when answered here, false when the previous
// procedure paints. "PAINTING::DEFAULT", the browser window (id 2000) and
// windows whose own skin has no layer go to the previous procedure;
// "PAINTING::NO" and "PAINT:DISABLED" are validated without drawing (a print
// gets the previous procedure's print) and answer 1. A skinned edit (or combo
// box, which draws its selection itself) paints
// itself first, then gets its skin around its content (the parent's
// background behind it) and answers what it answered. Any other skinned
// window is drawn into one memory bitmap (its current picture, the parent's
// skin behind a "TRANSPARENT" window, then its own skin) copied once to the
// DC; the answer is 1. A skinned header control is drawn the same way by
// the header painter, its items in their skin. A static that shows a
// picture (a window image or a motion) or simulates a tree's scroll bar is
// drawn the same way, with or without a skin: the parent's background, its
// skin, then its picture or the tree's scroll bar. WM_SETICON of a window with a skin to show goes to the
// previous procedure and repaints the window, whose caption shows the icon.
// The shared window procedure paints skinned top-level windows through it
// too (no previous procedure: DefWindowProcA).
bool QORRoutePaint(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, WNDPROC previous, LRESULT* result);
