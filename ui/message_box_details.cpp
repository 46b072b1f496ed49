// The details pane of message boxes (see message_box_details.h).
#include "ui/message_box_details.h"

#include "core/log.h"

#include <algorithm>
#include <vector>

namespace {

// Builds the details pane's dialog template in memory, computes its layout and pumps messages
// while it shows. The template is an extended one, written field by field into a byte vector, so
// the calls in the constructor must keep the format's order. The bytes are then copied into DWORD
// storage for the alignment a template needs, and one static instance serves later calls. The loop
// neither hides nor destroys the pane; it reports why it ended and leaves the rest to its caller.
class DetailsTemplateBytes {
 public:
  DetailsTemplateBytes() {
    Word(1);
    Word(0xFFFF);
    Dword(0);            // help id
    Dword(0x00000080u);  // WS_EX_TOOLWINDOW
    Dword(WS_POPUP | DS_SETFONT);
    // The item count; it must match the number of Item calls below.
    Word(2);
    for (WORD v : {0, 0, 61, 38}) Word(v);
    Word(0);  // no menu
    Word(0);  // the dialog class
    Word(0);  // no caption
    // The font fields from here to the face name are expected because DS_SETFONT is in the style.
    Word(8);
    Word(400);
    bytes_.push_back(0);  // not italic
    bytes_.push_back(1);  // default character set
    Text("Tahoma");
    Item(0x80, kMessageBoxDetailsCloseId, WS_CHILD | WS_VISIBLE | WS_TABSTOP, 27, 19, 27, 14);
    Item(0x82, kMessageBoxDetailsTextId, WS_CHILD | WS_VISIBLE | WS_GROUP, 5, 6, 8, 8);
    // Rounds up to whole DWORDs, the spare bytes staying zero: 101 bytes would take 26.
    words_.assign((bytes_.size() + 3) / 4, 0);
    std::copy(bytes_.begin(), bytes_.end(), reinterpret_cast<BYTE*>(words_.data()));
  }
  const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

 private:
  void Word(WORD w) {
    bytes_.push_back(static_cast<BYTE>(w));
    bytes_.push_back(static_cast<BYTE>(w >> 8));
  }
  void Dword(DWORD d) {
    Word(static_cast<WORD>(d));
    Word(static_cast<WORD>(d >> 16));
  }
  // Widens byte by byte, which suits plain ASCII names such as this one.
  void Text(const char* s) {
    for (; *s != '\0'; ++s) Word(static_cast<unsigned char>(*s));
    Word(0);
  }
  void Item(WORD cls, DWORD id, DWORD style, WORD x, WORD y, WORD cx, WORD cy) {
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
    // Items start on a DWORD boundary, hence the padding above; these two zeros are the help id
    // and the extended style.
    Dword(0);
    Dword(0);
    Dword(style);
    for (WORD v : {x, y, cx, cy}) Word(v);
    Dword(id);
    Word(0xFFFF);
    Word(cls);
    Word(0);  // empty title
    Word(0);  // no creation data
  }
  std::vector<BYTE> bytes_;
  std::vector<DWORD> words_;
};

bool IsButtonDown(UINT message) {
  return message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN || message == WM_NCLBUTTONDOWN ||
         message == WM_NCRBUTTONDOWN;
}

}  // namespace

const DLGTEMPLATE* MessageBoxDetailsTemplate() {
  // Built on the first call and kept until the process ends, so the returned pointer stays valid.
  static const DetailsTemplateBytes bytes;
  return bytes.Get();
}

MessageBoxDetailsLayout MessageBoxDetailsPlace(int textWidth, int textHeight, int screenWidth, int screenHeight,
                                               int skinMinimumWidth, const RECT& margins) {
  MessageBoxDetailsLayout out;
  const int maxWidth = screenWidth - screenWidth / 5;
  const int maxHeight = screenHeight - screenHeight / 3;
  // The screen limit wins over the minimums: on a 1920-pixel screen the width ends at 1536, while
  // a 30-pixel text gets 68 or the skin's larger minimum.
  const int width = std::min(std::max({textWidth, 68, skinMinimumWidth}), std::max(maxWidth, 0));
  const int height = std::min(textHeight + 20, std::max(maxHeight, 0));
  out.width = width + margins.left + margins.right;
  out.height = height + margins.top + margins.bottom;
  out.text = RECT{margins.left, margins.top, margins.left + width, margins.top + textHeight};
  out.button = RECT{out.text.right - 60, out.text.bottom + 4, out.text.right, out.text.bottom + 24};
  return out;
}

MessageBoxDetailsEnd RunMessageBoxDetailsLoop(HWND pane, HWND detailsButton) {
  MSG msg{};
  while (IsWindow(pane) && IsWindowVisible(pane)) {
    // No window filter, so the thread's other windows keep working meanwhile.
    const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0) {
      // Posted again so that the outer message loop also sees the quit and ends.
      PostQuitMessage(static_cast<int>(msg.wParam));
      return MessageBoxDetailsEnd::kQuit;
    }
    // -1 is non-zero and would pass for a message, so it needs its own test before the dispatch.
    if (got == -1) {
      LogPrint("*** CRITICAL: GetMessageExt: returned -1");
      return MessageBoxDetailsEnd::kError;
    }
    // Controls inside the pane have the pane as their root, so presses on them go on to the normal
    // dispatch.
    if (IsButtonDown(msg.message) && msg.hwnd != nullptr && GetAncestor(msg.hwnd, GA_ROOT) != pane) {
      // A press elsewhere closes the pane and still reaches its window; the
      // details button only closes it (it would open it again).
      if (msg.hwnd != detailsButton) PostMessageA(msg.hwnd, msg.message, msg.wParam, msg.lParam);
      return MessageBoxDetailsEnd::kClickOutside;
    }
    try {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    } catch (...) {
      // An exception caught here costs one message; the loop then tests the pane again and goes
      // on.
      LogPrint("!dlgMessageBox: Unexpected exception...");
    }
  }
  return MessageBoxDetailsEnd::kHidden;
}
