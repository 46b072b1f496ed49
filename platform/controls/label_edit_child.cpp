// The edit child in which lists and trees edit a label: Enter ends the
// edit, Escape cancels it, losing the focus ends it; each time the
// control's own end runs, which tells its parent and takes the text.
#include <plat/user.h>

#include "platform/controls/stdctl_common.h"

#include <cstdint>

namespace {

constexpr char kPreviousProcProp[] = "LABELEDIT::PREVIOUSPROC";
constexpr char kEndProp[] = "LABELEDIT::END";

LRESULT LabelEditPrevious(HWND edit, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto previous = reinterpret_cast<WNDPROC>(GetPropA(edit, kPreviousProcProp));
  return previous != nullptr ? CallWindowProcA(previous, edit, msg, wParam, lParam)
                             : DefWindowProcA(edit, msg, wParam, lParam);
}

LRESULT LabelEditProc(HWND edit, UINT msg, WPARAM wParam, LPARAM lParam) {
  const auto end = reinterpret_cast<stdctl_common::LabelEditEnd>(reinterpret_cast<uintptr_t>(GetPropA(edit, kEndProp)));
  HWND control = GetParent(edit);
  if (end != nullptr && control != nullptr) {
    if (msg == WM_KEYDOWN && (wParam == VK_RETURN || wParam == VK_ESCAPE)) {
      end(control, wParam == VK_ESCAPE);
      return 0;
    }
    // Enter and Escape are the edit's own, also inside a dialog.
    if (msg == WM_GETDLGCODE) return LabelEditPrevious(edit, msg, wParam, lParam) | DLGC_WANTALLKEYS;
    if (msg == WM_KILLFOCUS) {
      LabelEditPrevious(edit, msg, wParam, lParam);
      end(control, false);
      return 0;
    }
  }
  return LabelEditPrevious(edit, msg, wParam, lParam);
}

}  // namespace

namespace stdctl_common {

HWND CreateLabelEdit(HWND control, const std::string& text, const RECT& r, LabelEditEnd end) {
  HWND edit = CreateWindowExA(0, WC_EDITA, text.c_str(), WS_CHILD | WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, r.left,
                              r.top, r.right - r.left, r.bottom - r.top, control, nullptr, nullptr, nullptr);
  if (edit == nullptr) return nullptr;
  SetPropA(edit, kPreviousProcProp,
           reinterpret_cast<HANDLE>(SetWindowLongPtrA(edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(LabelEditProc))));
  SetPropA(edit, kEndProp, reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(end)));
  return edit;
}

void ForgetLabelEdit(HWND edit) { RemovePropA(edit, kEndProp); }

}  // namespace stdctl_common
