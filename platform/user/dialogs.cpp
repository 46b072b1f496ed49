// Dialogs: templates read with bounds checks, the dialog class and its
// default procedure, modal and modeless creation, and the dialog manager's
// keyboard handling.
#include <plat/dialog.h>
#include <plat/errors.h>
#include <plat/stdctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/utf8.h"

namespace {

// ---- templates ----

class TemplateReader {
 public:
  TemplateReader(const BYTE* data, size_t size) : data_(data), size_(size) {}
  bool ok() const { return ok_; }
  void Restart() { pos_ = 0; }
  // Rounds up to a multiple of n, counted from the template's start: position 18 with n 4 becomes
  // 20. The result may lie past the end, which the reads below allow for.
  void Align(size_t n) { pos_ = (pos_ + n - 1) / n * n; }
  WORD Word() {
    WORD v = 0;
    Take(&v, sizeof v);
    return v;
  }
  DWORD Dword() {
    DWORD v = 0;
    Take(&v, sizeof v);
    return v;
  }
  short Short() { return static_cast<short>(Word()); }
  BYTE Byte() {
    BYTE v = 0;
    Take(&v, 1);
    return v;
  }
  // On a short read the output is left as it was and the reader fails for good.
  void Bytes(size_t n, std::vector<BYTE>* out) {
    if (!ok_ || n > size_ - std::min(pos_, size_)) {
      ok_ = false;
      return;
    }
    out->assign(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
  }
  // A NUL-terminated UTF-16 string, as UTF-8.
  std::string String() {
    std::string out;
    while (ok_) {
      unsigned c = Word();
      if (!ok_ || c == 0) break;
      // A high surrogate must be followed by a low one, or the whole template is refused. For D83D
      // DE00 the sum is 0x10000 + 0xF400 + 0x200 = 0x1F600.
      if (c >= 0xD800 && c < 0xDC00) {
        const unsigned low = Word();
        if (low < 0xDC00 || low > 0xDFFF) {
          ok_ = false;
          break;
        }
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      }
      plat::AppendUtf8(&out, c);  // a lone low surrogate becomes U+FFFD
    }
    return out;
  }
  // A string or an ordinal (0xFFFF then the number, kept as "#n").
  std::string StringOrOrdinal(bool isClass) {
    const size_t at = pos_;
    const WORD first = Word();
    if (first == 0) return std::string();
    if (first == 0xFFFF) {
      const WORD ord = Word();
      if (isClass) {
        static const char* const kClasses[] = {"BUTTON", "EDIT", "STATIC", "LISTBOX", "SCROLLBAR", "COMBOBOX"};
        // Class ordinals index the table from 0x80, so 0x82 gives STATIC; one outside the range
        // falls through to the "#n" form.
        if (ord >= 0x80 && ord <= 0x85) return kClasses[ord - 0x80];
      }
      return "#" + std::to_string(ord);
    }
    // The word just read was the string's first character, so step back and let String read it
    // again.
    pos_ = at;
    return String();
  }

 private:
  // A failed read zeroes the target and clears ok_ for good, so callers can read on and check ok()
  // at the end. Capping pos_ at size_ keeps the unsigned subtraction from wrapping: with size 10
  // and position 12, 0 bytes remain rather than a huge number.
  void Take(void* dst, size_t n) {
    if (!ok_ || n > size_ - std::min(pos_, size_)) {
      ok_ = false;
      std::memset(dst, 0, n);
      return;
    }
    std::memcpy(dst, data_ + pos_, n);
    pos_ += n;
  }
  const BYTE* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// ---- dialog records ----

struct DialogData {
  DLGPROC proc = nullptr;
  INT_PTR result = 0;
  bool ended = false;
  HANDLE font = nullptr;  // made for the dialog, deleted with it
  int defId = 0;
  HWND lastFocus = nullptr;
};

// Guards the map, not the fields of the records in it.
std::mutex g_dialogsLock;
std::map<HWND, std::shared_ptr<DialogData>> g_dialogs;
std::atomic<plat::DialogFontFactory> g_fontFactory{nullptr};
std::atomic<plat::DialogFontRelease> g_fontRelease{nullptr};

void ReleaseFont(HANDLE font) {
  // Uses the release function set at this moment, which need not be the one that was set when the
  // font was made.
  plat::DialogFontRelease release = g_fontRelease.load();
  if (font != nullptr && release != nullptr) release(font);
}
std::once_flag g_classOnce;

// The caller shares ownership, so the record outlives its map entry when a message handled
// meanwhile destroys the dialog.
std::shared_ptr<DialogData> FindDialog(HWND dialog) {
  std::lock_guard<std::mutex> lock(g_dialogsLock);
  auto it = g_dialogs.find(dialog);
  return it != g_dialogs.end() ? it->second : nullptr;
}

void RegisterDialogClass() {
  std::call_once(g_classOnce, [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = DefDlgProcA;
    // Room for the DWLP_ slots that DefDlgProcA and dialog creation write.
    wc.cbWndExtra = DLGWINDOWEXTRA;
    wc.lpszClassName = WC_DIALOGA;
    RegisterClassExA(&wc);
  });
}

// Converts dialog units to pixels, rounding to nearest for positive values: 7 units with base 13
// and divisor 8 give (91 + 4) / 8 = 11. The product is taken in 64 bits so it cannot overflow.
int Scale(int units, int base, int divisor) {
  return static_cast<int>((static_cast<long long>(units) * base + divisor / 2) / divisor);
}

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongPtrA(hwnd, GWL_STYLE)); }

LRESULT DialogCodeOf(HWND control, MSG* msg) {
  return control != nullptr ? SendMessageA(control, WM_GETDLGCODE, msg != nullptr ? msg->wParam : 0,
                                           reinterpret_cast<LPARAM>(msg))
                            : 0;
}

// Focus on a control; an edit field's text is selected whole.
void FocusControl(HWND control) {
  if (control == nullptr) return;
  SetFocus(control);
  if (DialogCodeOf(control, nullptr) & DLGC_HASSETSEL) SendMessageA(control, EM_SETSEL, 0, -1);
}

// Climbs from a nested window, such as the edit field inside a combo box, to the dialog's direct
// child. Gives null when the climb meets a window without WS_CHILD first, as it does from a
// top-level dialog itself.
HWND ControlOf(HWND dialog, HWND hwnd) {
  while (hwnd != nullptr && GetParent(hwnd) != dialog) {
    if (!(StyleOf(hwnd) & WS_CHILD)) return nullptr;
    hwnd = GetParent(hwnd);
  }
  return hwnd;
}

// Turns the old default button plain before marking the new one. Controls that do not report
// themselves as push buttons keep their style, yet the id is recorded even then; id 0 means no
// default.
void SetDefaultButton(HWND dialog, DialogData& data, int id) {
  auto restyle = [&](int which, DWORD type) {
    if (which == 0) return;
    HWND b = GetDlgItem(dialog, which);
    if (b == nullptr) return;
    const LRESULT code = DialogCodeOf(b, nullptr);
    if (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) SendMessageA(b, BM_SETSTYLE, type, TRUE);
  };
  restyle(data.defId, BS_PUSHBUTTON);
  data.defId = id;
  restyle(id, BS_DEFPUSHBUTTON);
}

}  // namespace

// Reads both template layouts into one form. The output is reset first and may be partly filled
// when the result is false, so callers must not use it then.
bool plat::ReadDialogTemplate(const void* data, size_t size, DialogTemplate* out) {
  if (data == nullptr || out == nullptr) return false;
  *out = DialogTemplate{};
  TemplateReader r(static_cast<const BYTE*>(data), size);
  const WORD version = r.Word();
  const WORD signature = r.Word();
  // An extended template opens with the words 1 and 0xFFFF. In a plain one those four bytes are
  // the style, hence the restart; the two layouts also store style and extended style in opposite
  // order.
  const bool extended = version == 1 && signature == 0xFFFF;
  if (extended) {
    r.Dword();  // help id
    out->exStyle = r.Dword();
    out->style = r.Dword();
  } else {
    r.Restart();
    out->style = r.Dword();
    out->exStyle = r.Dword();
  }
  const WORD count = r.Word();
  out->x = r.Short();
  out->y = r.Short();
  out->cx = r.Short();
  out->cy = r.Short();
  r.StringOrOrdinal(false);  // menu: dialogs here have none
  out->className = r.StringOrOrdinal(true);
  out->title = r.StringOrOrdinal(false);
  if (out->style & DS_SETFONT) {
    out->points = r.Word();
    if (extended) {
      out->weight = r.Word();
      out->italic = r.Byte() != 0;
      r.Byte();  // character set
    }
    out->face = r.String();
  }
  // The ok() test ends the loop early when the data runs out, however large the stated count is.
  for (WORD i = 0; i < count && r.ok(); ++i) {
    r.Align(4);
    DialogItem item;
    if (extended) {
      r.Dword();  // help id
      item.exStyle = r.Dword();
      item.style = r.Dword();
    } else {
      item.style = r.Dword();
      item.exStyle = r.Dword();
    }
    item.x = r.Short();
    item.y = r.Short();
    item.cx = r.Short();
    item.cy = r.Short();
    // The id must be read at its own width, 32 bits or 16, or the fields after it would be
    // misread.
    item.id = extended ? r.Dword() : r.Word();
    item.className = r.StringOrOrdinal(true);
    item.title = r.StringOrOrdinal(false);
    const WORD extra = r.Word();
    // The creation data: extended templates count the bytes after the
    // count; plain ones count the count word itself too.
    if (extended) {
      r.Bytes(extra, &item.extra);
    } else if (extra > sizeof(WORD)) {
      // A count of 6 means 4 bytes of data; counts of 0 to 2 mean none, and the test above keeps
      // the subtraction from going below zero.
      r.Bytes(extra - sizeof(WORD), &item.extra);
    }
    if (item.className.empty()) return false;
    out->items.push_back(std::move(item));
  }
  return r.ok();
}

void plat::SetDialogFontFactory(DialogFontFactory factory, DialogFontRelease release) {
  // Stored before the factory, so a thread that already sees the new factory also finds a release
  // function at least as new.
  g_fontRelease.store(release);
  g_fontFactory.store(factory);
}

// Returns whether the window was disabled before. A call that changes nothing sends no WM_ENABLE.
BOOL EnableWindow(HWND hwnd, BOOL enable) {
  if (!IsWindow(hwnd)) return FALSE;
  const DWORD style = StyleOf(hwnd);
  const BOOL wasDisabled = (style & WS_DISABLED) != 0 ? TRUE : FALSE;
  const DWORD now = enable ? (style & ~WS_DISABLED) : (style | WS_DISABLED);
  if (now == style) return wasDisabled;
  SetWindowLongPtrA(hwnd, GWL_STYLE, static_cast<LONG_PTR>(now));
  if (!enable) {
    HWND focus = GetFocus();
    // A disabled window must not keep the keyboard, whether it or a window inside it has the
    // focus.
    if (focus != nullptr && (focus == hwnd || IsChild(hwnd, focus))) SetFocus(nullptr);
  }
  SendMessageA(hwnd, WM_ENABLE, enable ? TRUE : FALSE, 0);
  return wasDisabled;
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT msg, WPARAM wParam, LPARAM lParam) {
  HWND item = GetDlgItem(dialog, id);
  return item != nullptr ? SendMessageA(item, msg, wParam, lParam) : 0;
}

// The dialog procedure sees a message first, and a nonzero return ends the handling; otherwise the
// defaults below apply. The local shared pointer keeps the record valid even if the procedure
// destroys the dialog.
LRESULT DefDlgProcA(HWND dialog, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<DialogData> data = FindDialog(dialog);
  if (data != nullptr && data->proc != nullptr) {
    // Cleared beforehand, so a procedure that handles a message without setting a result answers 0
    // and not an earlier message's value.
    SetWindowLongPtrA(dialog, DWLP_MSGRESULT, 0);
    const INT_PTR handled = data->proc(dialog, msg, wParam, lParam);
    if (handled != 0) {
      // For WM_INITDIALOG the return value itself is the answer: it tells the creator whether to
      // set the focus.
      if (msg == WM_INITDIALOG) return handled;
      return IsWindow(dialog) ? GetWindowLongPtrA(dialog, DWLP_MSGRESULT) : 0;
    }
  }
  // No record exists while the window is being created, nor after WM_NCDESTROY has erased it.
  if (data == nullptr) return DefWindowProcA(dialog, msg, wParam, lParam);
  switch (msg) {
    case WM_CLOSE:
      // Closing is turned into a Cancel command; the dialog stays until its procedure reacts.
      SendMessageA(dialog, WM_COMMAND, MAKELONG(IDCANCEL, 0), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
      return 0;
    case DM_GETDEFID:
      // The high word marks that an id is present, which IsDialogMessageA tests before using the
      // low word.
      return data->defId != 0 ? MAKELONG(data->defId, DC_HASDEFID) : 0;
    case DM_SETDEFID:
      SetDefaultButton(dialog, *data, static_cast<int>(wParam));
      return TRUE;
    case WM_NEXTDLGCTL: {
      // With lParam set, wParam is the control's handle; without it, wParam nonzero means the
      // previous tab stop and zero the next.
      HWND to = lParam != 0 ? reinterpret_cast<HWND>(wParam)
                            : GetNextDlgTabItem(dialog, GetFocus(), wParam != 0 ? TRUE : FALSE);
      FocusControl(to);
      return 0;
    }
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(data->font);
    case WM_ACTIVATE:
      // Zero is WA_INACTIVE: remember the control in use, so that WM_SETFOCUS can return to it.
      if (LOWORD(wParam) == 0) {
        HWND focus = ControlOf(dialog, GetFocus());
        if (focus != nullptr) data->lastFocus = focus;
      }
      return 0;
    case WM_SETFOCUS: {
      // The remembered control may have been destroyed since, hence the IsChild test. Plain
      // SetFocus leaves an edit field's selection alone, unlike FocusControl.
      HWND to = data->lastFocus != nullptr && IsChild(dialog, data->lastFocus) ? data->lastFocus
                                                                               : GetNextDlgTabItem(dialog, nullptr, FALSE);
      if (to != nullptr) SetFocus(to);
      return 0;
    }
    case WM_NCDESTROY: {
      {
        // The lock ends with this block, before the release function is called.
        std::lock_guard<std::mutex> lock(g_dialogsLock);
        g_dialogs.erase(dialog);
      }
      ReleaseFont(data->font);
      data->font = nullptr;
      return DefWindowProcA(dialog, msg, wParam, lParam);
    }
    default:
      break;
  }
  return DefWindowProcA(dialog, msg, wParam, lParam);
}

HWND CreateDialogIndirectParamA(HINSTANCE instance, LPCDLGTEMPLATEA tmpl, HWND parent, DLGPROC proc, LPARAM param) {
  plat::DialogTemplate t;
  // The caller vouches for the template; its size is not given.
  if (tmpl == nullptr || !plat::ReadDialogTemplate(tmpl, 0x10000000u, &t)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  RegisterDialogClass();
  auto data = std::make_shared<DialogData>();
  data->proc = proc;
  // Fallback size of the base character. Four horizontal or eight vertical units make one base, so
  // 100 by 40 units become 150 by 65 pixels.
  int baseX = 6;
  int baseY = 13;
  if ((t.style & DS_SETFONT) != 0) {
    if (plat::DialogFontFactory factory = g_fontFactory.load()) {
      int bx = 0;
      int by = 0;
      data->font = factory(t.face.c_str(), t.points, t.weight, t.italic ? TRUE : FALSE, &bx, &by);
      // The measured pair is taken whole or not at all; the font is kept either way.
      if (bx > 0 && by > 0) {
        baseX = bx;
        baseY = by;
      }
    }
  }
  const int w = Scale(t.cx, baseX, 4);
  const int h = Scale(t.cy, baseY, 8);
  POINT origin{Scale(t.x, baseX, 4), Scale(t.y, baseY, 8)};
  // A top-level dialog's template position counts from the parent's client area, while window
  // creation wants screen coordinates.
  if (!(t.style & WS_CHILD) && parent != nullptr) ClientToScreen(parent, &origin);
  if (t.style & DS_CENTER) {
    RECT area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    if (parent != nullptr) GetWindowRect(parent, &area);
    // Replaces the template's position: in an area from 0 to 800, a width of 300 starts at 250.
    origin = POINT{area.left + (area.right - area.left - w) / 2, area.top + (area.bottom - area.top - h) / 2};
  }
  const std::string cls = t.className.empty() ? std::string(WC_DIALOGA) : t.className;
  // Created hidden and shown at the end, so the controls do not appear one by one.
  HWND dialog = CreateWindowExA(t.exStyle, cls.c_str(), t.title.c_str(), t.style & ~WS_VISIBLE, origin.x, origin.y, w,
                                h, parent, nullptr, instance, reinterpret_cast<LPVOID>(param));
  if (dialog == nullptr) {
    ReleaseFont(data->font);
    return nullptr;
  }
  // The template gives the client area: the frame and caption come on top.
  RECT client{};
  // Adds what the frame took: if 300 was asked and the client area came out 294 wide, the window
  // becomes 306.
  if (GetClientRect(dialog, &client) && (client.right != w || client.bottom != h))
    SetWindowPos(dialog, nullptr, 0, 0, w + (w - client.right), h + (h - client.bottom),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  {
    std::lock_guard<std::mutex> lock(g_dialogsLock);
    // From here on DefDlgProcA finds the record and passes messages to the dialog procedure; the
    // creation and resize messages above went by without it.
    g_dialogs[dialog] = data;
  }
  SetWindowLongPtrA(dialog, DWLP_DLGPROC, reinterpret_cast<LONG_PTR>(proc));
  for (const plat::DialogItem& item : t.items) {
    const std::string title = !item.title.empty() && item.title[0] == '#' ? std::string() : item.title;
    HWND control = CreateWindowExA(item.exStyle, item.className.c_str(), title.c_str(), item.style | WS_CHILD,
                                   Scale(item.x, baseX, 4), Scale(item.y, baseY, 8), Scale(item.cx, baseX, 4),
                                   Scale(item.cy, baseY, 8), dialog, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(item.id)),
                                   instance, item.extra.empty() ? nullptr : const_cast<BYTE*>(item.extra.data()));
    if (control == nullptr) {
      DestroyWindow(dialog);
      // Set after DestroyWindow, whose own calls could overwrite the error code.
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    if (data->font != nullptr) SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(data->font), FALSE);
    const LRESULT code = DialogCodeOf(control, nullptr);
    // The first control that reports itself as a default push button wins.
    if (data->defId == 0 && (code & DLGC_DEFPUSHBUTTON)) data->defId = static_cast<int>(item.id);
  }
  HWND first = GetNextDlgTabItem(dialog, nullptr, FALSE);
  // The tab stop is looked up afresh, because the procedure may have disabled, hidden or destroyed
  // controls, or the dialog itself.
  if (SendMessageA(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param) != 0 && IsWindow(dialog))
    FocusControl(GetNextDlgTabItem(dialog, nullptr, FALSE));
  if (!IsWindow(dialog)) return nullptr;
  // A dialog ended during WM_INITDIALOG stays hidden.
  if ((t.style & WS_VISIBLE) && !data->ended) ShowWindow(dialog, SW_SHOWNORMAL);
  return dialog;
}

// Runs its own message loop until EndDialog or the window's destruction, with the owner disabled
// meanwhile. Returns -1 when the dialog cannot be created, and 0 when the program is quitting.
INT_PTR DialogBoxIndirectParamA(HINSTANCE instance, LPCDLGTEMPLATEA tmpl, HWND parent, DLGPROC proc, LPARAM param) {
  HWND owner = parent;
  while (owner != nullptr && (StyleOf(owner) & WS_CHILD)) owner = GetParent(owner);
  HWND dialog = CreateDialogIndirectParamA(instance, tmpl, owner, proc, param);
  if (dialog == nullptr) return -1;
  // Held across the loop, since destroying the dialog erases the map entry and the result is read
  // afterwards.
  std::shared_ptr<DialogData> data = FindDialog(dialog);
  if (data == nullptr) return -1;
  // An owner that was already disabled, for example by another modal dialog, is left so and not
  // enabled at the end.
  const bool disabledOwner = owner != nullptr && IsWindowEnabled(owner) && !data->ended;
  if (disabledOwner) EnableWindow(owner, FALSE);
  if (!data->ended) ShowWindow(dialog, SW_SHOWNORMAL);
  bool quit = false;
  MSG msg{};
  while (!data->ended && IsWindow(dialog)) {
    const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0) {
      // The quit message has been consumed here, so it is posted again for the loop outside.
      PostQuitMessage(static_cast<int>(msg.wParam));
      quit = true;
      break;
    }
    if (got == -1) break;
    if (!IsDialogMessageA(dialog, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
  // Enabled before the dialog goes away, so that activation can pass back to the owner.
  if (disabledOwner && IsWindow(owner)) EnableWindow(owner, TRUE);
  if (IsWindow(dialog)) DestroyWindow(dialog);
  return quit ? 0 : data->result;
}

// Does not destroy the dialog: the modal loop does so when it sees ended, while a modeless one
// remains hidden until its program destroys it.
BOOL EndDialog(HWND dialog, INT_PTR result) {
  std::shared_ptr<DialogData> data = FindDialog(dialog);
  if (data == nullptr) return FALSE;
  data->result = result;
  data->ended = true;
  ShowWindow(dialog, SW_HIDE);
  PostMessageA(dialog, WM_NULL, 0, 0);  // wakes the modal loop
  return TRUE;
}

// TRUE means the message has been dealt with, including dispatch, so the caller must not dispatch
// it again. FALSE is for messages outside this dialog.
BOOL IsDialogMessageA(HWND dialog, MSG* msg) {
  if (dialog == nullptr || msg == nullptr || msg->hwnd == nullptr) return FALSE;
  if (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd)) return FALSE;
  const bool key = msg->message == WM_KEYDOWN;
  const bool chr = msg->message == WM_CHAR;
  if (key || chr) {
    const LRESULT code = DialogCodeOf(msg->hwnd, msg);
    // A control that claims this message gets it untouched, even Tab, Enter or Escape.
    if (!(code & DLGC_WANTMESSAGE)) {
      const WPARAM k = msg->wParam;
      if (key && k == VK_TAB && !(code & DLGC_WANTTAB)) {
        const bool back = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
        // The focus may sit on a control inside a window that hosts it.
        HWND next = GetNextDlgTabItem(dialog, GetFocus(), back ? TRUE : FALSE);
        FocusControl(next);
        return TRUE;
      }
      if (key && k == VK_RETURN) {
        HWND focus = ControlOf(dialog, GetFocus());
        int id = IDOK;
        // Enter presses the focused push button; with the focus elsewhere it takes the default id,
        // and IDOK when there is none.
        if (focus != nullptr && (DialogCodeOf(focus, nullptr) & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON))) {
          id = GetDlgCtrlID(focus);
        } else {
          const LRESULT def = SendMessageA(dialog, DM_GETDEFID, 0, 0);
          if (HIWORD(def) == DC_HASDEFID) id = LOWORD(def);
        }
        HWND button = GetDlgItem(dialog, id);
        // A disabled button swallows the key without a command, but an id with no control still
        // sends one.
        if (button == nullptr || IsWindowEnabled(button))
          SendMessageA(dialog, WM_COMMAND, MAKELONG(id, 0), reinterpret_cast<LPARAM>(button));
        return TRUE;
      }
      if (key && k == VK_ESCAPE) {
        SendMessageA(dialog, WM_COMMAND, MAKELONG(IDCANCEL, 0),
                     reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
        return TRUE;
      }
      // The characters of the keys the dialog took go nowhere.
      if (chr && (k == '\r' || k == '\t' || k == 0x1B)) return TRUE;
    }
  }
  TranslateMessage(msg);
  DispatchMessageA(msg);
  return TRUE;
}
