// Test hooks of the notification-area and app-bar recorders. For tests only.
#pragma once
#include <plat/shellapi.h>

#include <string>
#include <vector>

namespace plat::testing {

// One icon as the notification area shows it.
struct TrayIcon {
  HWND hwnd;
  UINT id;
  UINT callbackMessage;
  HICON icon;
  std::string tip;
  std::string info;
  std::string infoTitle;
  UINT timeout;
  DWORD infoFlags;
  UINT version;
};
// The icons shown, oldest first.
std::vector<TrayIcon> TrayIcons();
// A mouse or keyboard action on the icon of (hwnd, id): posts the icon's
// callback message with wParam id and lParam the action (WM_LBUTTONUP,
// WM_RBUTTONUP, NIN_SELECT, ...). False when there is no such icon or it
// has no callback message.
bool ClickTrayIcon(HWND hwnd, UINT id, UINT action);

// One docked (or registered, not yet placed) app bar.
struct AppBar {
  HWND hwnd;
  UINT callbackMessage;
  UINT edge;
  RECT rect;
  bool placed;  // ABM_SETPOS reserved its rectangle
  int activations;  // ABM_ACTIVATE calls
  int posChanges;   // ABM_WINDOWPOSCHANGED calls
};
std::vector<AppBar> AppBars();

// Forgets every icon and bar (the work area comes back); for test set-up.
void ResetShellRecorders();

// One FlashWindow call, in call order.
struct FlashCall {
  HWND hwnd;
  BOOL invert;
};
std::vector<FlashCall> FlashCalls();
// The live windows that have a taskbar button (ITaskbarList::AddTab), in the
// order they got it.
std::vector<HWND> TaskbarTabs();
// Forgets the flash calls, the highlights and the taskbar buttons.
void ResetTaskbarRecorders();

}  // namespace plat::testing
