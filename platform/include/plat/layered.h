// Layered windows, foreground permission and DPI awareness: the entries of the
// dynamic table's "USER32" module that callers find with GetProcAddress.
#pragma once
#include <plat/gdi.h>
#include <plat/types.h>
#include <plat/user.h>

#define LWA_COLORKEY 0x00000001u
#define LWA_ALPHA 0x00000002u
#define ULW_COLORKEY 0x00000001u
#define ULW_ALPHA 0x00000002u
#define ULW_OPAQUE 0x00000004u

// Records the window's constant alpha and colour key (nothing is composed:
// the display has no screen). A window that is gone fails with 1400.
BOOL SetLayeredWindowAttributes(HWND window, COLORREF key, BYTE alpha, DWORD flags);
// The recorded values; FALSE with 1400 for a window that is gone, FALSE with
// 87 for a window that never had them set.
BOOL GetLayeredWindowAttributes(HWND window, COLORREF* key, BYTE* alpha, DWORD* flags);
// Moves and sizes the window to the given position and size (either may be
// null) and records the blend's constant alpha; the picture in the source DC
// is not kept. A window that is gone fails with 1400.
BOOL UpdateLayeredWindow(HWND window, HDC screen, POINT* position, SIZE* size, HDC source, POINT* sourcePoint,
                         COLORREF key, BLENDFUNCTION* blend, DWORD flags);
// Always TRUE: there is no other foreground owner to permit.
BOOL AllowSetForegroundWindow(DWORD processId);
// Always TRUE: the display is 96 dpi.
BOOL SetProcessDPIAware();

namespace plat::user {
// Puts the functions above and GetLastInputInfo (plat/user.h) into the
// dynamic table's "USER32" module (once).
void RegisterUserExports();
}  // namespace plat::user
