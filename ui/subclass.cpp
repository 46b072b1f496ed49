// Subclassing of child controls (see subclass.h).
#include "ui/subclass.h"

#include "ui/container_record.h"
#include "ui/window_helpers.h"
#include "ui/window_ops.h"
#include "ui/window_records.h"

#include <plat/crt.h>

namespace {

constexpr DWORD kStaticOwnerDraw = 0x0D;  // SS_OWNERDRAW
constexpr DWORD kStaticNotify = 0x100;    // SS_NOTIFY
constexpr DWORD kButtonOwnerDraw = 0x0B;  // BS_OWNERDRAW
constexpr DWORD kTabMultiline = 0x200;    // TCS_MULTILINE
constexpr LONG_PTR kTakenTabControlId = 2001;

// Window class names are case-insensitive, so the comparison ignores case too.
bool SubclassClassIs(const char* cls, const char* name) { return lstrcmpiA(cls, name) == 0; }

}  // namespace

BOOL SubclassChildWindows(HWND window, LPARAM) {
  if (window == nullptr || !IsWindow(window)) return 0;
  DWORD style = static_cast<DWORD>(GetWindowLongPtrA(window, GWL_STYLE));
  if ((style & WS_CHILD) == 0) return 0;
  // The property marks a window that already has its record; answering 1 lets the enumeration go
  // on to the next one.
  if (GetOwnWindowProp(window, "QORWINDOWPARAM") != nullptr) return 1;
  char cls[129] = {};
  GetClassNameA(window, cls, sizeof cls);
  if (SubclassClassIs(cls, "STATIC")) {
    const DWORD type = style & 0xFF;
    // Icons, bitmaps and frames keep their own drawing. For the others bit 0x2 must go before the
    // OR: right-aligned text (2) would otherwise become 0xF instead of 0xD. SS_NOTIFY makes the
    // static report clicks.
    if (type != 3 && type != 7 && type != 8 && type != 9 && type != 14 && type != 18)
      style = (style & ~0x2u) | kStaticOwnerDraw | kStaticNotify;
  } else if (SubclassClassIs(cls, "SYSTABCONTROL32")) {
    if (GetWindowLongPtrA(window, GWLP_ID) != kTakenTabControlId) return 0;
    style &= ~kTabMultiline;
  } else if (SubclassClassIs(cls, "BUTTON")) {
    // The whole type nibble is cleared first, because a group box (7) combined with 0xB would give
    // 0xF.
    style = (style & ~0xFu) | kButtonOwnerDraw;
  } else if (SubclassClassIs(cls, "EDIT")) {
    SetPropA(window, "TRANSPARENT", reinterpret_cast<HANDLE>(1));
    HWND parent = GetNonDesktopParent(window);
    char parentClass[129] = {};
    if (parent != nullptr && GetClassNameA(parent, parentClass, sizeof parentClass) > 0 &&
        SubclassClassIs(parentClass, "COMBOBOX"))
      SetPropA(parent, "EMBEDEDIT", window);
  }
  style |= WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
  SetWindowLongPtrA(window, GWL_STYLE, static_cast<LONG_PTR>(style));
  // This changes the window class, so it affects the other windows of that class in the process as
  // well.
  SetClassLongPtrA(window, GCL_STYLE,
                   static_cast<LONG_PTR>(GetClassLongPtrA(window, GCL_STYLE) &
                                         ~static_cast<ULONG_PTR>(CS_HREDRAW | CS_VREDRAW)));
  SubclassWindowOnce(window, ContainerWindowRouter);
  // Windows caches frame data, so the new style takes full effect only with SWP_FRAMECHANGED;
  // size, place and z-order stay.
  SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
  return 1;
}
