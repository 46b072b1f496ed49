// Dialogs from in-memory templates (DLGTEMPLATE or the extended form), the
// dialog class "#32770" with its default procedure, and the dialog manager's
// keyboard handling (IsDialogMessageA: Tab, Enter, Escape).
#pragma once
#include <plat/boxes.h>
#include <plat/types.h>
#include <plat/user.h>

#include <string>
#include <vector>

#define WC_DIALOGA "#32770"

#define DS_SETFONT 0x0040u
#define DS_MODALFRAME 0x0080u
#define DS_CENTER 0x0800u

#define DWLP_MSGRESULT 0
#define DWLP_DLGPROC 8
#define DWLP_USER 16
#define DLGWINDOWEXTRA 32

#define DM_GETDEFID (WM_USER + 0)
#define DM_SETDEFID (WM_USER + 1)
#define DC_HASDEFID 0x534B
#define WM_NEXTDLGCTL 0x0028u

using DLGPROC = INT_PTR (*)(HWND, UINT, WPARAM, LPARAM);

#pragma pack(push, 2)
struct DLGTEMPLATE {
  DWORD style;
  DWORD dwExtendedStyle;
  WORD cdit;
  short x;
  short y;
  short cx;
  short cy;
};
#pragma pack(pop)
using LPCDLGTEMPLATEA = const DLGTEMPLATE*;

// Creates a modeless dialog: the window (class "#32770" unless the template
// names one), its controls, their font (WM_SETFONT), then WM_INITDIALOG with
// param; a TRUE answer puts the focus on the first control with WS_TABSTOP.
// Shown when the template has WS_VISIBLE. Null when the template cannot be
// read or a window cannot be created.
HWND CreateDialogIndirectParamA(HINSTANCE instance, LPCDLGTEMPLATEA tmpl, HWND parent, DLGPROC proc, LPARAM param);
// Creates the dialog, disables its owner and runs the dialog's own message
// loop (through IsDialogMessageA) until EndDialog; then enables the owner,
// destroys the dialog and answers EndDialog's result. A WM_QUIT ends the
// loop too: it is posted again and the answer is 0. -1 when the dialog
// cannot be created.
INT_PTR DialogBoxIndirectParamA(HINSTANCE instance, LPCDLGTEMPLATEA tmpl, HWND parent, DLGPROC proc, LPARAM param);
// Marks the dialog ended with the result and hides it (the modal loop then
// ends); FALSE for a window that is not a dialog.
BOOL EndDialog(HWND dialog, INT_PTR result);
// The procedure of the dialog class: the dialog procedure first, then WM_CLOSE
// as IDCANCEL, DM_GETDEFID/DM_SETDEFID, WM_NEXTDLGCTL, WM_GETFONT and the
// focus kept across activation; DefWindowProcA for the rest.
LRESULT DefDlgProcA(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam);
// Handles a message meant for the dialog or one of its controls: Tab and
// Shift+Tab move the focus among WS_TABSTOP controls, Enter sends WM_COMMAND
// for the focused push button or else the default id (DM_GETDEFID, IDOK
// without one), Escape sends IDCANCEL; keys a control asks for through
// WM_GETDLGCODE go to it. Every other message of the dialog is dispatched.
// FALSE (nothing done) for a message of another window.
BOOL IsDialogMessageA(HWND dialog, MSG* msg);
// Sets or clears WS_DISABLED (sending WM_ENABLE on a change); answers
// whether the window was disabled before. A disabled window loses the focus.
BOOL EnableWindow(HWND hwnd, BOOL enable);
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT msg, WPARAM wParam, LPARAM lParam);

namespace plat {

// A dialog template read into plain values: sizes in dialog units, text in
// UTF-8, class and title ordinals as "#n" (class ordinals 0x80 to 0x85 as
// their class names).
struct DialogItem {
  DWORD style = 0;
  DWORD exStyle = 0;
  short x = 0, y = 0, cx = 0, cy = 0;
  DWORD id = 0;
  std::string className;
  std::string title;
  std::vector<BYTE> extra;  // creation data
};
struct DialogTemplate {
  DWORD style = 0;
  DWORD exStyle = 0;
  short x = 0, y = 0, cx = 0, cy = 0;
  std::string className;  // empty: "#32770"
  std::string title;
  std::string face;  // with DS_SETFONT
  int points = 0;
  int weight = 400;
  bool italic = false;
  std::vector<DialogItem> items;
};
// Reads a template of at most size bytes; false when it is cut short or
// malformed.
bool ReadDialogTemplate(const void* data, size_t size, DialogTemplate* out);

// Makes a dialog's font (face, size in points, weight, italic) and gives
// its dialog base units (average character width, character height);
// null leaves the dialog in the system font with base units 6 by 13.
// The release deletes a font the factory made, when the dialog goes.
using DialogFontFactory = HANDLE (*)(const char* face, int points, int weight, BOOL italic, int* baseX,
                                     int* baseY);
using DialogFontRelease = void (*)(HANDLE font);
void SetDialogFontFactory(DialogFontFactory factory, DialogFontRelease release);

}  // namespace plat
