// Registration of the standard controls, and the fonts of dialogs.
#include <plat/dialog.h>

#include "platform/controls/stdctl_common.h"

namespace stdctl_register_impl {

// The dialog's font and its base units: the average width of the letters
// and the character height.
HANDLE MakeDialogFont(const char* face, int points, int weight, BOOL italic, int* baseX, int* baseY) {
  HDC screen = GetDC(nullptr);
  const int dpi = 96;
  HFONT font = CreateFontA(-((points * dpi + 36) / 72), 0, 0, 0, weight, italic ? 1u : 0u, 0, 0, 0, 0, 0, 0, 0,
                           face != nullptr && *face != 0 ? face : "MS Shell Dlg");
  HDC dc = CreateCompatibleDC(screen);
  HGDIOBJ old = SelectObject(dc, font);
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  SIZE size{0, 0};
  GetTextExtentPoint32A(dc, kLetters, 52, &size);
  *baseX = static_cast<int>((size.cx / 26 + 1) / 2);
  *baseY = stdctl_common::LineHeight(dc);
  SelectObject(dc, old);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  return font;
}

void DeleteDialogFont(HANDLE font) { DeleteObject(font); }

}  // namespace stdctl_register_impl

BOOL plat::RegisterStandardControlClasses() {
  plat::SetDialogFontFactory(stdctl_register_impl::MakeDialogFont, stdctl_register_impl::DeleteDialogFont);
  const bool ok = controls_detail::RegisterStatic() && controls_detail::RegisterButton() &&
                  controls_detail::RegisterEdit() && controls_detail::RegisterComboBox() && controls_detail::RegisterListBox();
  return ok ? TRUE : FALSE;
}
