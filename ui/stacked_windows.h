// Stacked windows: the container windows that follow a leader (moving with
// it, shown and hidden with it, kept above it in the z-order), and small
// services around windows of other threads and closing: focus across
// threads, the close request and the closing marks.
#pragma once
#include "core/sharedhandle.h"

#include <plat/types.h>
#include <plat/user.h>

struct QORBASEWINDOW;
struct QORBASECONTAINER;

// The leader's three follower lists (indexes into QORBASEWINDOW::lists).
constexpr int kQORZOrderFollowers = 1;
constexpr int kQORVisibilityFollowers = 2;
constexpr int kQORMovementFollowers = 3;
// The dependants list (busy and disabled states pass on to them).
constexpr int kQORDependants = 4;

// Layout mode flags.
constexpr DWORD QORSTACK_HIDEWITHLEADER = 0x1;
constexpr DWORD QORSTACK_SHOWWITHLEADER = 0x2;
constexpr DWORD QORSTACK_MOVE = 0x4;
constexpr DWORD QORSTACK_ZORDER = 0x8;
constexpr DWORD QORSTACK_VISIBILITY = 0x10;
constexpr DWORD QORSTACK_REORDER = 0x20;
constexpr DWORD QORSTACK_SHOW = 0x80;
constexpr DWORD QORSTACK_HIDE = 0x100;
constexpr DWORD QORSTACK_ASYNC = 0x200;

// Adds a follower to one of the leader's lists: the item keeps a counted
// handle of the follower's container, or for one use a marshalled handle that
// the next walk of the list consumes.
bool QORAddFollower(QORBASEWINDOW* leader, int list, const SharedHandle<QORBASECONTAINER>& follower, bool oneUse);
// The number of items in one of the leader's lists.
LONG QORFollowerCount(QORBASEWINDOW* leader, int list);

// Moves, shows, hides and re-stacks the leader's followers (window position:
// the leader's new position, or null for its current one). Answers 1.
int StackedWindowsLayout(const WINDOWPOS* position, QORBASEWINDOW* leader, DWORD mode);
// Attaches (or detaches) the input of the window's thread (the caller's when
// the window is null) to the partner's thread, detaching a recorded partner
// first. 0 without a base window, else 1.
int SetFocusAcrossThreads(HWND window, HWND partner, BOOL attach);
// Posts "CMSG_CLOSEWINDOW" (wParam the value, lParam checking) to the window:
// never to the main window or the start container's window while the process
// runs, and with checking not to a window whose close was refused. 1 when
// posted.
int PostCloseWindow(BOOL checking, HWND window, WPARAM value);
// Clears the close-in-progress mark. 1, or 0 without a base window.
int ResetClosingMarks(HWND window);
