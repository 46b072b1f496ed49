// Message boxes. On an X display, with a screen box installed
// (plat::InstallScreenMessageBoxes, from the standard controls) and no
// answers scripted, a box shows as a dialog and answers the button the user
// chose. Otherwise a box is logged (to the platform diagnostic sink: stderr
// unless a test takes the record) and answered at once: from the scripted
// answer list when one is set (tests; also the environment variable
// QORHS_BOX_ANSWERS, a comma list of numbers, for subprocess tests), else with
// the box's default button. Tests script the answers with
// plat/testing/boxes.h.
#pragma once
#include <plat/types.h>

#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_ICONHAND 0x00000010u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_DEFBUTTON1 0x00000000u
#define MB_DEFBUTTON2 0x00000100u
#define MB_DEFBUTTON3 0x00000200u
#define MB_APPLMODAL 0x00000000u
#define MB_SYSTEMMODAL 0x00001000u
#define MB_TASKMODAL 0x00002000u
#define MB_SETFOREGROUND 0x00010000u
#define MB_TOPMOST 0x00040000u

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

// Shows the box as above; returns the button chosen, the scripted or the
// default answer.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

namespace plat {
// Message boxes show on an X display as dialogs of the standard controls
// (plat_controls).
void InstallScreenMessageBoxes();
}  // namespace plat

namespace plat::boxes {

// Shows a box on the screen, modal, and answers the button chosen; 0 when
// it could not be shown.
using ScreenBox = int (*)(HWND owner, const char* text, const char* caption, UINT type);
// The screen box MessageBoxA uses (null: none).
void SetScreenBox(ScreenBox show);

// The button a box of this type answers without a script (MB_DEFBUTTONn of
// its buttons; MB_OK boxes answer IDOK).
int DefaultAnswer(UINT type);

}  // namespace plat::boxes
