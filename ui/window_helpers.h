// Small operations on windows and controls shared by the container's window
// code: lookups that read properties only from windows of this process,
// operations that take their posted or asynchronous form for a window of
// another thread, and geometry.
#pragma once
#include <plat/treeview.h>
#include <plat/types.h>
#include <plat/user.h>

// "CMSG_DESTROYWND": a window receiving it destroys itself on its own thread.
UINT QORDestroyWindowMessage();

// ---- lookup ----
// GetPropA on a live window of this process; null otherwise.
HANDLE GetOwnWindowProp(HWND window, const char* name);
// The parent, or null when it is the desktop window ("#32769").
HWND GetNonDesktopParent(HWND window);
// The owner, or null when it is the desktop window.
HWND GetNonDesktopOwner(HWND window);
// Climbs through non-desktop parents while the window is a child window.
HWND GetTopLevelWindow(HWND window);
// Whether a screen point lies off the window as it shows: outside its
// rectangle or, for a shaped window, outside its region.
bool IsPointOutsideWindow(LONG x, LONG y, HWND window);
// EnumChildWindows procedure over a search record: the first window whose
// class (case-insensitive, up to 128 characters) and text (up to 1,024,
// case-insensitive) match the given non-empty ones.
struct QORWindowSearch {
  const char* className;
  const char* text;
  HWND found;
};
BOOL ChildWindowFinderProc(HWND window, LPARAM search);
// The first descendant of that class, or null.
HWND FindDescendantOfClass(HWND window, const char* className);
// By class: "Internet Explorer_Server" 0, list views 1, tree views 2, list
// boxes 3, tooltips 4, headers 5, tab controls 6, any other 0.
int GetControlKind(HWND window);
bool IsDialogClassWindow(HWND window);
bool IsRadioButton(HWND window);
// The direct child of the window under the cursor, skipping hidden and
// disabled children; the window itself when the cursor lies in its client
// area over no such child; null outside it or for a dead window.
HWND ChildWindowUnderCursor(HWND window);
// The frame's thickness beside the client area: left of it (width) and
// below it (height); the caption is not counted. 0 for a dead window.
int GetWindowBorderWidth(HWND window);
int GetWindowBorderHeight(HWND window);

// ---- operations safe across threads ----
// Null: 0. On the window's thread and without forcePost: DestroyWindow.
// Otherwise "CMSG_DESTROYWND" is posted and the answer is 1.
BOOL DestroyWindowCrossThread(HWND window, BOOL forcePost);
// CreateWindowExA, then SetWindowTextA with the same text (a control whose
// class ignores the creation text still shows it). The new window or null.
HWND CreateControlWindow(HMENU idOrMenu, const char* text, DWORD exStyle, const char* className, DWORD style, int x,
                         int y, int width, int height, HWND parent, HINSTANCE instance, void* parameter);
// Nothing (0) for a docked app-bar window ("QORAPPBAR"); ShowWindowAsync
// from another thread, ShowWindow on the own thread.
BOOL ShowWindowAsyncSafe(HWND window, int command);
// A minimised window is restored whatever is asked; a plain show command
// honours a new container's "SHOWWINDOW::MAXIMIZED" or
// "SHOWWINDOW::MINIMIZED" once (both marks are then removed); the own
// thread also updates the window.
BOOL ShowContainerWindow(HWND window, int command);
// SetWindowPos with SWP_NOACTIVATE, SWP_ASYNCWINDOWPOS for another thread's
// window and SWP_NOCOPYBITS for a "TRANSPARENT" one; FALSE for a dead window.
BOOL SetWindowPosSafe(HWND window, UINT flags, HWND insertAfter, int x, int y, int width, int height);
BOOL InvalidateRectSafe(HWND window, const RECT* rect, BOOL erase);
BOOL InvalidateWindow(HWND window);
// Set: "PAINT:DISABLED" = 1; clear: the mark goes and the window is
// invalidated with erasing.
void SetWindowPaintDisabled(HWND window, BOOL disabled);
// The window's owner, when minimised, is restored.
void RestoreIconicOwner(HWND window);
// SetActiveWindow when the window exists and is visible.
void SetActiveWindowIfVisible(HWND window);
// SetForegroundWindow when the window exists.
void SetForegroundWindowSafe(HWND window);
// Sends "CMSG_SETACTIVEIESERVER" with lParam 1 (activate, focus, select all).
void SendSetActiveIEServer(HWND window);

// ---- geometry ----
// A screen rectangle as (x, y, width, height) relative to the window's
// top-left corner, x and y clipped at 0 (the size shrinks by the clip).
// Unchanged when the window is gone.
void ScreenRectToWindowRect(RECT* rect, HWND window);
bool PointInRectInclusive(const RECT& rect, LONG x, LONG y);
// Position codes of the image and layer keywords.
constexpr DWORD kPosLeftTop = 0x80700000u, kPosLeftCenter = 0x80900000u, kPosLeftBottom = 0x80800000u,
                kPosTopLeft = 0x81000000u, kPosTopCenter = 0x81300000u, kPosTopRight = 0x81100000u,
                kPosCenterLeft = 0x81A00000u, kPosCenter = 0x81E00000u, kPosCenterTop = 0x81C00000u,
                kPosCenterBottom = 0x81D00000u, kPosCenterRight = 0x81B00000u, kPosRightTop = 0x80C00000u,
                kPosRightCenter = 0x80E00000u, kPosRightBottom = 0x80D00000u, kPosBottomLeft = 0x81500000u,
                kPosBottomCenter = 0x81800000u, kPosBottomRight = 0x81600000u;
// Places a w x h box inside the rectangle by the position code (or by the
// offsets for other codes; negative offsets count from the far edge; no
// offsets: the top-left corner and an empty box). The rectangle becomes the
// box's; the answer is 1.
int ComputeAlignedPosition(int width, int height, RECT* rect, DWORD code, const POINT* offsets);
DWORD PositionCodeToAlignFlags(DWORD code);
// Resolves a layout rectangle inside the parent (0 takes the parent's value, a
// negative one counts from it).
void SubRectFromLayout(const RECT& parent, const RECT& layout, RECT* result);
void DeflateRectByMargins(RECT* rect, const RECT& margins);
// The work area of the monitor nearest the window's first visible parent (a
// child) or owner, as the rectangle itself; the primary screen when none.
RECT GetWorkArea(HWND window);
// Centres the window in its work area (flag 0x80: its size limited to the
// area); a hidden window is then shown unless flag 0x08 is set.
void CenterWindowOnWorkArea(HWND window, DWORD flags);
// Keeps a width x height window at (x, y) inside the work area of the
// monitor under the cursor (the virtual screen when there is none), then
// moves it there with SetWindowPosSafe and the flags; that move's result.
BOOL ClampRectToVirtualScreen(HWND window, int width, int height, int x, int y, UINT flags);
// The script column flags as list-view column formats.
DWORD ListViewColumnFormat(DWORD flags);
// A list row's parameter (its item identifier); failed when the row cannot
// be read.
LPARAM ListViewGetItemParam(int row, HWND list, LPARAM failed = -1);
// The row whose parameter is param (searched from the top, wrapping), -1 for none.
int ListViewFindItemByParam(LPARAM param, HWND list);
// Removes a column; whether the control removed it.
bool ListViewDeleteColumn(int column, HWND list);
// Inserts a left-aligned column with its width and text, sub-item number =
// column; whether the control inserted it.
bool ListViewInsertColumn(int column, int width, const char* text, HWND list);
// A tree item's parameter (its item record), null when the item cannot be read.
void* TreeViewGetItemData(HTREEITEM item, HWND tree);
// Whether a tree item has children: the given count, else the item's own
// (TVIF_CHILDREN); 1 means yes; I_CHILDRENAUTO (-2) or an item that cannot
// be read is answered by looking for a first child; any other count is no.
bool TreeViewItemHasChildren(const int* childCount, HTREEITEM item, HWND tree);
// Where an item's line lies against the client rectangle: 1 when it reaches
// below it (or the item has no line), -1 when it starts above it, 0 when it
// is visible.
int TreeViewItemPosition(HTREEITEM item, HWND tree, const RECT* client);
// Raises *tallest to the height of every child of the item, recursing into
// expanded children (depth first). Heights are integral heights, in units of
// the tree's line height, so the walk reads each item once. Answers 1; 0
// without an out value.
BOOL TreeViewMeasureExpanded(HWND tree, HTREEITEM item, int* tallest);
// The button, image and text rectangles of a tree item's line at an
// indentation level: 20 pixels a level, a 20-pixel button column, a 20-pixel
// image column and a 2-pixel gap; a part the record switches off stays
// empty. 0, with nothing written, for a missing record or the spacer.
struct TreeViewItem;
BOOL CalcItemButtonRects(RECT* button, int level, RECT* image, const RECT* line, const TreeViewItem* record,
                         RECT* text);
DWORD ToolTipFlagsFromStyle(DWORD style);

// How much of the reference text the text contains, in order: the length of
// their longest common subsequence (case-sensitive, byte by byte) over the
// reference's length, 0..1; 0 when either is empty.
float StringSimilarityScore(const char* text, const char* reference);
// WM_ERASEBKGND with the DC: sent directly on the window's own thread, else
// with a 250 ms time-out that runs only while the window's thread is hung.
// The message's answer (0 on time-out).
LRESULT SendEraseBackground(HWND window, HDC dc);
// The parent's background behind the child, erased into the child's DC: the
// point (x, y) of the child, mapped to the parent, becomes the DC's origin
// while the parent erases (SendEraseBackground); the origin is restored.
// The erase answer; 0 and nothing done when a window or the DC is missing.
LRESULT PaintParentBackgroundAt(HWND child, int x, int y, HWND parent, HDC dc);
// Where the system would put a new overlapped window of this window's size:
// the top-left corner of a "QORHS Dummy Window" made at CW_USEDEFAULT and
// destroyed at once; (-1, -1) when none could be made.
POINT CreateDummyWindow(HWND window);
