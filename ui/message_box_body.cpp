// Body controls of message boxes and the input they give back.
#include "ui/message_box_body.h"

#include "core/pathurl.h"
#include "core/text.h"
#include "startup/defaccess.h"
#include "startup/skinrecord.h"
#include "ui/window_framework.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"
#include "ui/window_skin.h"

#include <plat/gdi.h>
#include <plat/stdctl.h>
#include <plat/trackbar.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// Makes the input control inside a message box and later reads what the user entered back into the
// box's record. Creation switches on the parsed kind and returns the control, made with zero size,
// together with the width and height it should get. Collection finds that control again by its
// fixed id and tells edit from list by window class, so no handle has to be kept in between. A
// browser body also depends on a process-wide procedure that must be installed before the box is
// made, or the body stays hidden.
constexpr DWORD kBodyEditStyle = WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL;
constexpr DWORD kBodyComboStyle = 0x50210603u;  // visible tab-stop child drop-down list with strings
constexpr DWORD kBodyTrackBarStyle = 0x50010001u;  // visible tab-stop child with automatic ticks
constexpr DWORD kBodyBrowserStyle = WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
constexpr DWORD kBodyImageStyle = WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
constexpr DWORD kBodyBrowserOptions = 0x1000002u;  // visible, waiting for the page to render
// The mark is this array's address, not its text: IsMessageBoxBrowserBody compares pointers, so
// another "TRUE" string does not count.
const char kBodyBrowserMark[] = "TRUE";

std::atomic<QORMessageBoxBrowserProc> g_browserProc{nullptr};

// Trimming needs a writable, terminated buffer, so it works on a copy and the caller's text stays
// as it was.
std::string Unquoted(const std::string& text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  return StrTrimQuotes(buffer.data());
}

HWND MakeBody(HWND box, DWORD exStyle, const char* cls, DWORD style) {
  // For a child window the menu argument carries the control id, by which CollectMessageBoxInput
  // finds the control.
  HWND control = CreateWindowExA(exStyle, cls, "", style, 0, 0, 0, 0, box,
                                 reinterpret_cast<HMENU>(static_cast<UINT_PTR>(kMessageBoxBodyId)), nullptr, nullptr);
  if (control != nullptr) SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), 0);
  return control;
}

}  // namespace

MessageBoxBodyControl CreateMessageBoxBodyControl(HWND box, const MessageBoxBody& body) {
  MessageBoxBodyControl out;
  out.width = body.width;
  out.height = body.height;
  switch (body.kind) {
    case MessageBoxBodyKind::kWebBrowser: {
      out.control = MakeBody(box, 0, WC_STATICA, kBodyBrowserStyle);
      if (out.control == nullptr) break;
      // Both properties are set before the procedure runs, so it already gets a static that counts
      // as a browser body.
      SetPropA(out.control, "PAINTING::DEFAULT", reinterpret_cast<HANDLE>(1));
      SetPropA(out.control, "WEBBROWSER", const_cast<char*>(kBodyBrowserMark));
      const QORMessageBoxBrowserProc attach = g_browserProc.load();
      const std::string address = Unquoted(body.content);
      QORMESSAGEBOX* record = MessageBoxFromWindow(box);
      // Without a procedure or a record nothing is attached; the static is still returned, flagged
      // hidden, and does not count as a failed creation.
      out.hidden = attach == nullptr || record == nullptr ||
                   !attach(out.control, record, address.c_str(), body.style | kBodyBrowserOptions);
      break;
    }
    case MessageBoxBodyKind::kImage: {
      // The skin counts only when the base window belongs to this very box and the skin has a
      // class name. With null, just URLs and paths can name a picture.
      SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(box);
      const QORBASESKIN* skin = base.HasObject() && base->window == box && base->skin.HasObject() &&
                                        base->skin->className != nullptr
                                    ? base->skin.get()
                                    : nullptr;
      const std::string image = MessageBoxImageName(Unquoted(body.content), skin);
      // The name is resolved before the static is made, so a missing picture leaves no empty
      // control behind.
      if (image.empty()) break;
      out.control = MakeBody(box, 0, WC_STATICA, kBodyImageStyle);
      if (out.control == nullptr) break;
      int width = 0, height = 0;
      // The load stands first in the condition because it must run for any height. A 48-pixel
      // picture gives 48 for a height of -1, while a given height of 100 stays 100.
      if (LoadWindowImage(out.control, image.c_str(), &width, &height) && body.height == -1) out.height = height;
      break;
    }
    case MessageBoxBodyKind::kEdit: {
      // The body's style bits are added to the fixed ones and cannot take any of those away.
      out.control = MakeBody(box, WS_EX_CLIENTEDGE, WC_EDITA, body.style | kBodyEditStyle);
      if (out.control == nullptr) break;
      const std::string text = Unquoted(body.content);
      if (!text.empty()) {
        SetWindowTextA(out.control, text.c_str());
        SendMessageA(out.control, EM_SETSEL, 0, -1);
      }
      break;
    }
    case MessageBoxBodyKind::kComboBox: {
      out.control = MakeBody(box, WS_EX_CLIENTEDGE, WC_COMBOBOXA, kBodyComboStyle);
      if (out.control == nullptr) break;
      const int widest = FillComboBoxFromText(body.content.c_str(), out.control);
      // With a widest item of 120 pixels, -2 becomes 150; other widths pass through unchanged.
      if (body.width == -2) out.width = widest + 30;
      break;
    }
    case MessageBoxBodyKind::kTrackBar:
      out.control = MakeBody(box, 0, TRACKBAR_CLASSA, kBodyTrackBarStyle);
      if (out.control == nullptr) break;
      SendMessageA(out.control, TBM_SETRANGE, TRUE, MAKELONG(0, 100));
      SendMessageA(out.control, TBM_SETPOS, TRUE, 10);
      SendMessageA(out.control, TBM_SETPAGESIZE, 0, 4);
      SendMessageA(out.control, TBM_SETSEL, FALSE, MAKELONG(0, 50));
      SendMessageA(out.control, TBM_SETSELSTART, FALSE, 0);
      SendMessageA(out.control, TBM_SETSELEND, TRUE, 40);
      break;
    default:
      break;
  }
  return out;
}

void CollectMessageBoxInput(HWND box, QORMESSAGEBOX* record) {
  // The record must be the one the window itself leads to; a mismatched pair leaves it untouched.
  if (record == nullptr || MessageBoxFromWindow(box) != record) return;
  // Cleared first, so a box without an edit or list body ends with empty input, not with an
  // earlier value.
  record->input.clear();
  record->checkState = 0;
  HWND body = GetDlgItem(box, kMessageBoxBodyId);
  if (body != nullptr && IsWindowOfClass(body, WC_EDITA)) {
    // The whole text, every line of a multi-line edit; the property lets a
    // password edit give it to the box.
    const int length = GetWindowTextLengthA(body);
    // One extra byte holds the terminator, and a length of 0 still gives a valid buffer.
    std::string text(static_cast<size_t>(length > 0 ? length : 0) + 1, '\0');
    // Must be in place before the read, and is removed straight after it.
    SetPropA(body, "PASSWORDMAGICNUMBER", reinterpret_cast<HANDLE>(static_cast<intptr_t>(kMessageBoxPasswordMagic)));
    const int got = GetWindowTextA(body, text.data(), static_cast<int>(text.size()));
    RemovePropA(body, "PASSWORDMAGICNUMBER");
    // Cuts the terminator and any unused room: six characters were read into seven bytes and leave
    // six.
    text.resize(static_cast<size_t>(got > 0 ? got : 0));
    record->input = text;
  } else if (body != nullptr && IsWindowOfClass(body, WC_COMBOBOXA)) {
    // The index is stored, not the item's text: the third entry gives "2", no selection CB_ERR,
    // thus "-1".
    record->input = std::to_string(static_cast<int>(SendMessageA(body, CB_GETCURSEL, 0, 0)));
  }
  HWND check = GetDlgItem(box, kMessageBoxCheckBoxId);
  if (check != nullptr && GetOwnWindowProp(check, "checked") != nullptr) record->checkState = 1;
}

QORMessageBoxBrowserProc QORSetMessageBoxBrowserProc(QORMessageBoxBrowserProc proc) {
  // Swaps in one atomic step, so the caller can put the previous procedure back later.
  return g_browserProc.exchange(proc);
}

bool IsMessageBoxBrowserBody(HWND body) {
  return body != nullptr && IsOwnWindow(body) && GetPropA(body, "WEBBROWSER") == kBodyBrowserMark;
}

std::string MessageBoxImageName(const std::string& name, const QORBASESKIN* skin) {
  // Tested before the skin, so a URL or path works for an unskinned box too.
  if (IsURLOrPath(name.c_str())) return name;
  if (skin == nullptr || skin->store == nullptr || name.empty()) return "";
  char value[MAX_PATH] = {};
  const std::string key = "image." + name;
  // "image." takes 6 of the 259 usable characters, so a name longer than 253 finds nothing.
  if (key.size() >= sizeof value) return "";
  if (!DefGetString(key.c_str(), "#class", skin->store, value, sizeof value)) return "";
  return StrTrimQuotes(value);
}
