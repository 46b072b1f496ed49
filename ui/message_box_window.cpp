// The container's message box window (see message_box_window.h).
#include "ui/message_box_window.h"
#include "ui/text_out_window.h"

#include "core/log.h"
#include "core/msgloop.h"
#include "core/text.h"
#include "core/vars.h"
#include "startup/skiff.h"
#include "startup/skinrecord.h"
#include "ui/message_box_body.h"
#include "ui/message_box_details.h"
#include "ui/message_box_layout.h"
#include "ui/message_box_place.h"
#include "ui/registered_messages.h"
#include "ui/stacked_windows.h"
#include "ui/window_framework.h"
#include "ui/window_helpers.h"
#include "ui/window_procs.h"
#include "ui/window_records.h"
#include "ui/window_skin.h"

#include <plat/dialog.h>
#include <plat/gdi.h>
#include <plat/stdctl.h>
#include <plat/thread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace message_box_window {

constexpr DWORD kBoxStyle = WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
constexpr DWORD kButtonStyle = WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | BS_OWNERDRAW;
constexpr DWORD kStaticStyle = WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN;
constexpr int kMargin = 4;
constexpr int kGap = 4;
constexpr const char* kBoxClass = "QORHS MessageBox Window";

std::string Or(const char* s) { return s != nullptr ? s : ""; }

HMENU IdMenu(int id) { return reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)); }

std::atomic<QORMessageBoxMeasureProc> g_measureProc{nullptr};

// Width and height of a plain text in the GUI font, line by line.
SIZE PlainMeasure(const std::string& text) {
  SIZE out{0, 0};
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    SIZE s{0, 0};
    GetTextExtentPoint32A(dc, line.empty() ? " " : line.c_str(), line.empty() ? 1 : static_cast<int>(line.size()), &s);
    out.cx = std::max(out.cx, line.empty() ? 0 : s.cx);
    out.cy += s.cy;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  return out;
}

// Width and height of a box text: as markup through the installed measurer
// (wrapped within maxWidth when it is above 0), else as plain lines.
SIZE MeasureText(const std::string& text, int maxWidth = 0) {
  if (const QORMessageBoxMeasureProc proc = g_measureProc.load()) return proc(text.c_str(), maxWidth);
  SIZE out = PlainMeasure(text);
  if (maxWidth > 0) out.cx = std::min<LONG>(out.cx, maxWidth);
  return out;
}

HWND MakeControl(HWND box, const char* cls, const char* text, DWORD style, int id) {
  HWND control = CreateWindowExA(0, cls, text, style, 0, 0, 0, 0, box, IdMenu(id), nullptr, nullptr);
  if (control != nullptr) SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), 0);
  return control;
}

void Place(HWND control, const RECT& r, bool show = true) {
  if (control != nullptr)
    SetWindowPos(control, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top,
                 SWP_NOZORDER | SWP_NOACTIVATE | (show ? SWP_SHOWWINDOW : 0));
}

// The owner's top-level window: parents are climbed while the window is a child.
HWND TopLevelOf(HWND window) {
  while (window != nullptr && (GetWindowLongPtrA(window, GWL_STYLE) & WS_CHILD) != 0) {
    HWND parent = GetParent(window);
    if (parent == nullptr) break;
    window = parent;
  }
  return window;
}

bool HasOwner(const QORMESSAGEBOX* r) { return r->owner != nullptr && r->owner != reinterpret_cast<HWND>(-1); }

bool IsBoxButton(int id) { return id >= kMessageBoxFirstButtonId && id < kMessageBoxFirstButtonId + 3; }

bool IsChildModal(const QORMESSAGEBOX* r) { return (r->options & kMessageBoxOptionChildModal) != 0 && HasOwner(r); }

std::atomic<QORMessageBoxEventProc> g_eventProc{nullptr};
std::atomic<QORMessageBoxClosingProc> g_closingProc{nullptr};

// Whether the box may close: a box with an owner, its own base window and an
// HTML body asks the owner's page first.
bool ClosingAllowed(HWND box, QORMESSAGEBOX* r) {
  const QORMessageBoxClosingProc proc = g_closingProc.load();
  if (proc == nullptr || !HasOwner(r)) return true;
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(box);
  if (!base.HasObject() || base->window != box) return true;
  HWND body = GetDlgItem(box, kMessageBoxBodyId);
  if (!IsMessageBoxBrowserBody(body)) return true;
  return proc(r, body) != kMessageBoxActionCancel;
}

// The caller's callback, for boxes with an owner and a callback name.
LONG FireEvent(QORMESSAGEBOX* r, QORMessageBoxEvent event) {
  const QORMessageBoxEventProc proc = g_eventProc.load();
  if (proc == nullptr || !HasOwner(r) || r->callback.empty()) return 0;
  return proc(r, event);
}

// Marks what the box did to other windows, so that its destruction undoes
// exactly that: the owner's busy state, the owner's input lock, the windows
// a system-modal box disabled.
constexpr const char* kBusyMark = "MESSAGEBOX::BUSY";
constexpr const char* kInputLockMark = "MESSAGEBOX::INPUTLOCK";

// Windows a system-modal box disabled (box, window), kept until the box is
// destroyed; boxes of several threads share it under the lock.
std::mutex g_disabledLock;
std::vector<std::pair<HWND, HWND>>& DisabledWindows() {
  static auto* list = new std::vector<std::pair<HWND, HWND>>;
  return *list;
}

// Disables every other enabled top-level window of the process (the skin
// layer's list of created windows lies above this folder; disabling a
// top-level window blocks its children too).
BOOL CollectWindow(HWND window, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
  return TRUE;
}

void DisableOtherWindows(HWND box) {
  std::vector<HWND> windows;
  EnumWindows(CollectWindow, reinterpret_cast<LPARAM>(&windows));
  for (HWND w : windows) {
    if (w == nullptr || w == box || !IsOwnWindow(w) || !IsWindowEnabled(w)) continue;
    EnableWindow(w, FALSE);
    std::lock_guard<std::mutex> lock(g_disabledLock);
    DisabledWindows().emplace_back(box, w);
  }
}

// Enables again the windows this box disabled, each once.
void EnableOtherWindows(HWND box) {
  std::vector<HWND> mine;
  std::unique_lock<std::mutex> lock(g_disabledLock);
  auto& all = DisabledWindows();
  for (auto it = all.begin(); it != all.end();) {
    if (it->first == box) {
      mine.push_back(it->second);
      it = all.erase(it);
    } else {
      ++it;
    }
  }
  lock.unlock();
  for (HWND w : mine)
    if (IsWindow(w)) EnableWindow(w, TRUE);
}

// The integer value of a global variable ("%qormbwidth%"), -1 when it is not
// set.
int GlobalNumber(const char* name) {
  const std::string expanded = ExpandVariablesText(name);
  if (expanded == name) return -1;
  return std::atoi(expanded.c_str());
}

// The shared skin of a control class of the boxes ("#messagebox.button", ...);
// empty when the class is not defined.
SharedHandle<QORBASESKIN> ControlSkin(const char* name) {
  SharedHandle<QORBASESKIN> skin;
  FindSkinClass(name, &skin, nullptr);
  return skin;
}

// Gives a control the skin (painted by the router) and answers the skin's
// extra label width; 0 without a skin.
int TakeControlSkin(HWND control, const SharedHandle<QORBASESKIN>& skin) {
  if (control == nullptr || !skin.HasObject()) return 0;
  SetWindowPaintingMode(control, skin);
  return std::max<LONG>(skin->extraLabelWidth, 0);
}

// Lays out the box's controls and sizes the box (no skin: 4-pixel margins and
// a standard caption; a skin gives its minimum text width and, with a frame,
// its content margins, the bottom one holding the buttons when it is high
// enough for them).
void BuildBox(HWND box, QORMESSAGEBOX* r, const QORBASESKIN* skin) {
  const bool skinned = skin != nullptr;
  const DWORD type = r->type;
  const MessageBoxButtonSet& set = MessageBoxButtons(type);
  if (r->icon.empty()) r->icon = set.icon;
  const RECT margin =
      skinned && skin->framePresent != 0 ? SkinContentMargins(skin) : RECT{kMargin, kMargin, kMargin, kMargin};

  // A skin's bottom margin holds the buttons when it is high enough for them.
  const bool marginHoldsButtons = skinned && margin.bottom >= 34;
  MessageBoxSizeInput in;
  in.skinned = marginHoldsButtons;
  in.minimumTextWidth = skinned ? std::max<LONG>(skin->minimumWidth, 0) : 0;
  in.screenWidth = GetSystemMetrics(SM_CXSCREEN);
  in.screenHeight = GetSystemMetrics(SM_CYSCREEN);
  in.globalWidth = GlobalNumber("%qormbwidth%");
  in.globalHeight = GlobalNumber("%qormbheight%");
  in.minimumRowWidth = set.minimumRowWidth;
  in.buttonCount = set.count;
  HWND buttons[3] = {nullptr, nullptr, nullptr};
  const SharedHandle<QORBASESKIN> buttonSkin = ControlSkin("#messagebox.button");
  for (int i = 0; i < set.count; ++i) {
    const std::string label = MessageBoxButtonLabel(type, i, r->labels[i].c_str());
    buttons[i] = MakeControl(box, WC_BUTTONA, label.c_str(), kButtonStyle | WS_TABSTOP, kMessageBoxFirstButtonId + i);
    if (buttons[i] != nullptr) SetPropA(buttons[i], "TRANSPARENT", reinterpret_cast<HANDLE>(1));
    const int extra = TakeControlSkin(buttons[i], buttonSkin);
    // An owner-drawn button without a skin to paint it would show nothing:
    // the button class draws it as a plain push button.
    if (buttons[i] != nullptr && !buttonSkin.HasObject())
      SendMessageA(buttons[i], BM_SETSTYLE, BS_PUSHBUTTON, FALSE);
    in.buttonWidths[i] = MessageBoxButtonWidth(MeasureText(label).cx, extra);
  }

  HWND details = nullptr;
  SIZE detailsSize{0, 0};
  const MessageBoxDetails det = ParseMessageBoxDetails(r->details.c_str());
  if (det.present) {
    details = MakeControl(box, WC_BUTTONA, det.label.c_str(), kButtonStyle | WS_TABSTOP, kMessageBoxDetailsButtonId);
    const SIZE s = MeasureText(det.label);
    detailsSize = SIZE{s.cx + 16, s.cy + 8};
    in.detailsHeight = detailsSize.cy;
  }

  HWND check = nullptr;
  SIZE checkSize{0, 0};
  if (!r->checkBox.empty()) {
    const MessageBoxCheckBox cb = ParseMessageBoxCheckBox(r->checkBox.c_str());
    check = MakeControl(box, WC_BUTTONA, cb.label.c_str(), kButtonStyle | WS_TABSTOP, kMessageBoxCheckBoxId);
    if (check != nullptr) {
      SetPropA(check, "BUTTON::CHECKBOX", reinterpret_cast<HANDLE>(1));
      SetPropA(check, "TRANSPARENT", reinterpret_cast<HANDLE>(1));
      if (cb.checked) SetPropA(check, "checked", reinterpret_cast<HANDLE>(1));
    }
    const int extra = TakeControlSkin(check, ControlSkin("#messagebox.checkbox"));
    const SIZE s = MeasureText(cb.label);
    checkSize = SIZE{extra + s.cx, std::max<LONG>(s.cy, 20)};
    in.checkBoxHeight = checkSize.cy;
  }

  MessageBoxBodyControl bodyControl;
  if (!r->body.empty()) {
    const MessageBoxBody body = ParseMessageBoxBody(r->body.c_str());
    bodyControl = CreateMessageBoxBodyControl(box, body);
    const char* bodySkin = body.kind == MessageBoxBodyKind::kEdit       ? "#messagebox.edit"
                           : body.kind == MessageBoxBodyKind::kComboBox ? "#messagebox.combobox"
                                                                         : nullptr;
    const SharedHandle<QORBASESKIN> skinOfBody = bodySkin != nullptr ? ControlSkin(bodySkin) : SharedHandle<QORBASESKIN>();
    if (bodyControl.control != nullptr && skinOfBody.HasObject()) {
      SetPropA(bodyControl.control, "TRANSPARENT", reinterpret_cast<HANDLE>(1));
      TakeControlSkin(bodyControl.control, skinOfBody);
    }
    if (bodyControl.height >= 1) {
      in.bodyWidth = bodyControl.width;
      in.bodyHeight = bodyControl.height;
    }
  }

  HWND link = nullptr;
  SIZE linkSize{0, 0};
  if (!r->link.empty()) {
    link = MakeControl(box, WC_STATICA, r->link.c_str(), kStaticStyle, kMessageBoxLinkId);
    if (link != nullptr) {
      SetPropA(link, "TRANSPARENT", reinterpret_cast<HANDLE>(1));
      // Its links are text-out items: hovered, and activated by a click.
      QORMakeMarkupTextWindow(link);
    }
    linkSize = MeasureText(r->link);
    in.linkHeight = linkSize.cy;
    SetPropA(box, "LINKHREF", reinterpret_cast<HANDLE>(1));
  }

  // The icon, shown by skinned boxes whose type asks for one.
  HWND icon = nullptr;
  if (skinned && !r->icon.empty() && (type & kMessageBoxTypeIcon) != kMessageBoxTypeNoIcon) {
    const std::string image = MessageBoxImageName(r->icon, skin);
    if (!image.empty()) {
      icon = MakeControl(box, WC_STATICA, "", kStaticStyle, kMessageBoxIconId);
      int w = 0, h = 0;
      if (icon != nullptr && LoadWindowImage(icon, image.c_str(), &w, &h) && w > 0 && h > 0) {
        in.iconWidth = w;
        in.iconHeight = h;
      } else if (icon != nullptr) {
        DestroyWindow(icon);
        icon = nullptr;
      }
    }
  }

  HWND text = MakeControl(box, WC_STATICA, r->text.c_str(), kStaticStyle, kMessageBoxTextId);
  if (text != nullptr) {
    SetPropA(text, "TRANSPARENT", reinterpret_cast<HANDLE>(1));
    if ((r->options & kMessageBoxOptionPlainText) != 0) {
      SetPropA(text, "PLAIN", reinterpret_cast<HANDLE>(1));
    } else {
      // Marked-up text, measured as such below: its links hover and activate.
      QORMakeMarkupTextWindow(text);
    }
  }
  // The text's width limit: a child-modal box keeps within its owner beside
  // the icon, a narrow box within 400 pixels. Plain text is measured plain.
  int limit = 0;
  if (IsChildModal(r)) {
    RECT owner{};
    GetWindowRect(r->owner, &owner);
    limit = std::max<int>(owner.right - owner.left - in.iconWidth - 50, 1);
  } else if ((type & kMessageBoxNarrowText) != 0) {
    limit = 400;
  }
  SIZE textSize{0, 0};
  if ((r->options & kMessageBoxOptionPlainText) != 0) {
    textSize = PlainMeasure(r->text);
    if (limit > 0) textSize.cx = std::min<LONG>(textSize.cx, limit);
  } else {
    textSize = MeasureText(r->text, limit);
  }
  in.textWidth = textSize.cx;
  in.textHeight = textSize.cy;

  const MessageBoxSize size = MessageBoxComputeSize(in);
  const int clientWidth = size.width + margin.left + margin.right;
  const int clientHeight = size.height + margin.top + margin.bottom;

  // Without a skin a standard caption, keeping the client size: the frame is
  // what the window is larger than its client area. A skin draws its own.
  const DWORD frame = IsChildModal(r) ? (kBoxStyle & ~WS_POPUP) | WS_CHILD : kBoxStyle;
  SetWindowLongPtrA(box, GWL_STYLE, static_cast<LONG_PTR>(skinned ? frame : frame | WS_CAPTION));
  SetWindowPos(box, nullptr, 0, 0, clientWidth, clientHeight,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
  RECT client{};
  GetClientRect(box, &client);
  SetWindowPos(box, nullptr, 0, 0, 2 * clientWidth - (client.right - client.left),
               2 * clientHeight - (client.bottom - client.top), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  const int gap = in.iconWidth > 0 ? kGap : 0;
  const int textLeft = margin.left + in.iconWidth + gap;
  if (icon != nullptr) Place(icon, RECT{margin.left, margin.top, margin.left + in.iconWidth, margin.top + std::min(in.iconHeight, clientHeight)});
  Place(text, RECT{textLeft, margin.top, textLeft + size.textWidth, margin.top + size.textHeight});
  if (bodyControl.control != nullptr && in.bodyHeight >= 1) {
    const int top = margin.top + size.textHeight + kGap;
    const int width = std::min(size.bodyWidth, size.width - in.iconWidth - gap);
    Place(bodyControl.control, RECT{textLeft, top, textLeft + width, top + in.bodyHeight}, !bodyControl.hidden);
  }
  int rows = 0;
  if (details != nullptr) rows += detailsSize.cy + kGap;
  if (check != nullptr) rows += checkSize.cy + kGap;
  if (link != nullptr) rows += linkSize.cy;
  RECT area = MessageBoxPlainButtonArea(clientWidth, clientHeight);
  if (marginHoldsButtons) {
    area = RECT{margin.left, clientHeight - margin.bottom, clientWidth - margin.right, clientHeight};
  } else if (skinned) {
    // The 30 rows the size keeps for the buttons under the content: the
    // buttons cover none of it.
    area = RECT{margin.left, clientHeight - margin.bottom - 30, clientWidth - margin.right, clientHeight - margin.bottom};
  }
  int y = area.top - rows;
  const int rowWidth = size.width;
  if (details != nullptr) {
    Place(details, RECT{margin.left, y, margin.left + std::min<int>(detailsSize.cx, rowWidth), y + detailsSize.cy});
    y += detailsSize.cy + kGap;
  }
  if (check != nullptr) {
    Place(check, RECT{margin.left, y, margin.left + std::min<int>(checkSize.cx, rowWidth), y + checkSize.cy});
    y += checkSize.cy + kGap;
  }
  if (link != nullptr) Place(link, RECT{margin.left, y, margin.left + std::min<int>(linkSize.cx, rowWidth), y + linkSize.cy});
  RECT placed[3]{};
  MessageBoxPlaceButtons(area, in.buttonWidths, set.count, placed);
  for (int i = 0; i < set.count; ++i) Place(buttons[i], placed[i]);

  // The default button gets the focus; the body takes it when asked to.
  const int def = MessageBoxDefaultButton(type);
  if (def != 0) {
    HWND button = GetDlgItem(box, def);
    SetPropA(box, "DEFAULTBUTTON", reinterpret_cast<HANDLE>(static_cast<INT_PTR>(def)));
    // A skinned button stays owner-drawn: the skin marks the default.
    if (!skinned) SendMessageA(button, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
    SetFocus(button);
  }
  if ((type & kMessageBoxBodyFocus) != 0 && bodyControl.control != nullptr) SetFocus(bodyControl.control);
  if ((type & kMessageBoxTopmost) != 0 || r->owner == reinterpret_cast<HWND>(-1))
    SetWindowPos(box, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void Create(HWND box, QORMESSAGEBOX* r) {
  SetPropA(box, "MESSAGEBOX::DATA", r);
  r->box = box;
  if (IsChildModal(r)) {
    SetPropA(r->owner, "MESSAGEBOX::CHILDMODAL", box);
    SetPropA(box, "MESSAGEBOX::CHILDMODAL", reinterpret_cast<HANDLE>(1));
    SetPropA(box, "TOPMOST", reinterpret_cast<HANDLE>(1));
    // A child of its owner, the box stands above the owner's other children.
    SetWindowPos(box, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    SetWindowPos(r->owner, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
  }
  // The box's own base window with the container's box skin, when one is
  // defined; a child-modal box, a child of its owner, holds it as its own.
  SharedHandle<QORBASESKIN> skin;
  const bool parentShown = r->parent != nullptr && IsWindowVisible(r->parent);
  SharedHandle<QORBASEWINDOW> base =
      CreateBaseWindow(box, "#messagebox", "MessageBox", parentShown ? 0x600 : 0x80600, IsChildModal(r));
  if (base.HasObject() && base->window != box) base.Release();
  if (base.HasObject() && base->skin.HasObject() && base->skin->className != nullptr) skin = base->skin;
  if (FireEvent(r, QORMessageBoxEvent::kOpen) == kMessageBoxActionCancel) {
    PostCloseWindow(TRUE, box, 0);
    return;
  }
  // The box's own frame styles, font and, for tip texts, its tooltip.
  if (base.HasObject()) CreateToolTipWindow(box, "Aten\xE7\xE3o", skin);
  const std::string title = ExpandVariablesText(r->title);
  if (!title.empty()) SetWindowTextA(box, title.c_str());
  BuildBox(box, r, skin.HasObject() ? skin.get() : nullptr);
  if (MessageBoxHoldsOwnerBusy(r->type, HasOwner(r))) {
    if (IsChildModal(r)) {
      SetPropA(r->owner, "QORDISABLEUSERINPUT", reinterpret_cast<HANDLE>(1));
      SetPropA(box, kInputLockMark, reinterpret_cast<HANDLE>(1));
    } else {
      WindowBusyStateChange(r->parent, QORBUSY_BEGIN | QORBUSY_WAIT);
      SetPropA(box, kBusyMark, reinterpret_cast<HANDLE>(1));
      // The parent names the box that blocks it, so that closing the parent
      // closes the box first.
      SharedHandle<QORBASEWINDOW> parentBase = GetWindowBaseWindow(r->parent);
      if (parentBase.HasObject()) parentBase->busyOwner = box;
    }
  }
  if ((r->type & kMessageBoxSystemModal) != 0) DisableOtherWindows(box);
  // The box shows the program's icons, kept in its base window.
  if (base.HasObject()) SetWindowIconsFromExecutable(box);
  const bool overOwner = (r->type & kMessageBoxCentreOnOwner) != 0 || IsChildModal(r);
  CenterWindowOverWindow(box, overOwner && HasOwner(r) ? r->owner : nullptr, r->options);
  // A box that did not come to the foreground draws attention once; a
  // child-modal box stands in its owner's window, which is in the
  // foreground or not.
  const HWND shown = IsChildModal(r) ? GetAncestor(box, GA_ROOT) : box;
  if (base.HasObject() && GetForegroundWindow() != shown) {
    FlashWindow(box, FALSE);
    FlashWindow(box, TRUE);
    std::atomic_ref<LONG>(base->flashCount).store(1);
  }
}

void Destroy(HWND box, QORMESSAGEBOX* r) {
  if (IsChildModal(r) && IsWindow(r->owner) && GetPropA(r->owner, "MESSAGEBOX::CHILDMODAL") == box)
    RemovePropA(r->owner, "MESSAGEBOX::CHILDMODAL");
  CollectMessageBoxInput(box, r);
  ReleaseWindowImage(GetDlgItem(box, kMessageBoxIconId));
  ReleaseWindowImage(GetDlgItem(box, kMessageBoxBodyId));
  // Only what this box began ends here, so the owner's counts stay balanced.
  if (RemovePropA(box, kInputLockMark) != nullptr && IsWindow(r->owner)) RemovePropA(r->owner, "QORDISABLEUSERINPUT");
  if (RemovePropA(box, kBusyMark) != nullptr) {
    SharedHandle<QORBASEWINDOW> parentBase = GetWindowBaseWindow(r->parent);
    if (parentBase.HasObject() && parentBase->busyOwner == box) parentBase->busyOwner = nullptr;
    WindowBusyStateChange(r->parent, QORBUSY_END | QORBUSY_WAIT);
  }
  FireEvent(r, QORMessageBoxEvent::kClose);
  EnableOtherWindows(box);
  // The window lets go of the record before a modeless box frees it, so no
  // later message can reach it.
  RemovePropA(box, "MESSAGEBOX::DATA");
  r->box = nullptr;
  if ((r->options & kMessageBoxOptionModeless) != 0) delete r;
}

// Opens the details pane below the details button and runs its loop until
// it closes.
void ShowDetails(HWND box, QORMESSAGEBOX* r) {
  HWND button = GetDlgItem(box, kMessageBoxDetailsButtonId);
  // A skinned box draws its details button pressed while the pane is open.
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(box);
  const bool skinned = base.HasObject() && base->window == box && base->skin.HasObject() &&
                       base->skin->className != nullptr;
  if (skinned && button != nullptr) SendMessageA(button, BM_SETCHECK, 1, 0);
  HWND pane = CreateDialogIndirectParamA(nullptr, MessageBoxDetailsTemplate(), box, MessageBoxDetailsDialogProc,
                                         reinterpret_cast<LPARAM>(r));
  if (pane != nullptr) {
    RunMessageBoxDetailsLoop(pane, button);
    if (IsWindow(pane)) DestroyWindow(pane);
  }
  if (skinned && button != nullptr && IsWindow(button)) SendMessageA(button, BM_SETCHECK, 0, 0);
}

LRESULT Command(HWND box, QORMESSAGEBOX* r, int id) {
  if (id == IDOK) {
    // Enter: the focused box button, else the default button.
    HWND focus = GetFocus();
    const int focused = focus != nullptr && GetParent(focus) == box ? GetDlgCtrlID(focus) : 0;
    int target = IsBoxButton(focused) ? focused : MessageBoxDefaultButton(r->type);
    if (target != 0 && GetDlgItem(box, target) != nullptr) PostMessageA(box, WM_COMMAND, static_cast<WPARAM>(target), 0);
    return 0;
  }
  if (id == IDCANCEL) {
    PostCloseWindow(TRUE, box, 0);
    return 0;
  }
  if (id == kMessageBoxDetailsButtonId && GetDlgItem(box, id) != nullptr) {
    ShowDetails(box, r);
    return 0;
  }
  if (IsBoxButton(id) && GetDlgItem(box, id) != nullptr) {
    const int result = MessageBoxButtonResult(r->type, id);
    r->result = result;
    PostCloseWindow(TRUE, box, static_cast<WPARAM>(result));
    return 0;
  }
  return -1;
}

}  // namespace message_box_window


int CloseMessageBoxWindow(HWND window) {
  if (window == nullptr || !IsWindow(window)) return 0;
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (base.HasObject()) {
    // A modal box that keeps this window busy goes first, also while the
    // busy state still keeps the window itself from closing.
    const HWND blocker = base->busyOwner;
    if (blocker != nullptr && blocker != window && IsWindow(blocker) && MessageBoxFromWindow(blocker) != nullptr)
      PostCloseWindow(FALSE, blocker, 0);
    // The flag guards the base window's own window; a box found under
    // another window's base window must still close.
    const bool ownWindow = base->window == window || MessageBoxFromWindow(window) == nullptr;
    if (ownWindow && (base->windowFlags & QORWF_NOCLOSE) != 0) return 0;
  }
  if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId())
    DestroyWindow(window);
  else
    PostMessageA(window, QORMessageId(QORMsg::DestroyWnd), 0, 0);
  return 1;
}

LRESULT dlgMessageBox(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CREATE) {
    const auto* cs = reinterpret_cast<const CREATESTRUCTA*>(lParam);
    auto* r = cs != nullptr ? static_cast<QORMESSAGEBOX*>(cs->lpCreateParams) : nullptr;
    if (r != nullptr && QORIsTypedRecord(r, sizeof(QORMESSAGEBOX), QOR_TAG_MESSAGEBOX)) message_box_window::Create(hwnd, r);
    return 0;
  }
  QORMESSAGEBOX* r = MessageBoxFromWindow(hwnd);
  if (r == nullptr) return CommonWindowProcEntry(hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_DESTROY:
      message_box_window::Destroy(hwnd, r);
      return CommonWindowProcEntry(hwnd, msg, wParam, lParam);
    case WM_COMMAND: {
      const LRESULT answer = message_box_window::Command(hwnd, r, static_cast<int>(wParam & 0xFFFF));
      if (answer >= 0) return answer;
      break;
    }
    case WM_CLOSE:
      PostCloseWindow(TRUE, hwnd, 0);
      return 0;
    default:
      if (msg == QORMessageId(QORMsg::CloseWindow)) {
        if (!message_box_window::ClosingAllowed(hwnd, r)) return 0;
        r->result = MessageBoxCloseResult(wParam);
        r->checkState = 0;
        r->input.clear();
        CloseMessageBoxWindow(hwnd);
        return 0;
      }
      if (msg == QORMessageId(QORMsg::DestroyWnd)) return CloseMessageBoxWindow(hwnd);
      break;
  }
  return CommonWindowProcEntry(hwnd, msg, wParam, lParam);
}

HWND OpenMessageBoxWindow(QORMESSAGEBOX* record) {
  if (record == nullptr) return nullptr;
  HWND owner = message_box_window::HasOwner(record) ? record->owner : nullptr;
  // A child-modal box is made a child of its owner (created so rather than
  // re-parented afterwards).
  const bool childModal = message_box_window::IsChildModal(record);
  record->parent = childModal ? owner : message_box_window::TopLevelOf(owner);
  const DWORD style = childModal ? (message_box_window::kBoxStyle & ~WS_POPUP) | WS_CHILD : message_box_window::kBoxStyle;
  return CreateWindowExA(0, message_box_window::kBoxClass, "Aten\xE7\xE3o", style, 0, 0, 0, 0, record->parent, nullptr,
                         nullptr, record);
}

int RunMessageBoxLoop(HWND box) {
  MSG msg{};
  while (IsWindow(box)) {
    const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0) {
      PostQuitMessage(static_cast<int>(msg.wParam));
      return 0;
    }
    if (got == -1) {
      LogPrint("*** CRITICAL: GetMessageExt: returned -1");
      return 1;
    }
    // Browser accelerators as in the container's loop; the dialog keys act
    // for this box only; everything else is dispatched.
    if (PreTranslateContainerMessage(nullptr, &msg) == 0) continue;
    if (IsDialogMessageA(box, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return 1;
}

LONG_PTR CreateMessageBoxWindow(HWND owner, const char* text, const char* details, const char* title, DWORD type,
                                DWORD options, const char* label1, const char* label2, const char* label3,
                                const char* body, const char* checkBox, const char* link, const char* icon,
                                int* checkState, char** input, void* callbackArgument, const char* callback) {
  auto* r = new QORMESSAGEBOX;
  r->owner = owner;
  r->type = type;
  r->options = options;
  r->text = message_box_window::Or(text);
  r->details = message_box_window::Or(details);
  r->title = message_box_window::Or(title);
  r->labels[0] = message_box_window::Or(label1);
  r->labels[1] = message_box_window::Or(label2);
  r->labels[2] = message_box_window::Or(label3);
  r->body = message_box_window::Or(body);
  r->checkBox = message_box_window::Or(checkBox);
  r->link = message_box_window::Or(link);
  r->icon = message_box_window::Or(icon);
  r->callback = message_box_window::Or(callback);
  if (callbackArgument != nullptr) VariantCopy(&r->value, static_cast<VARIANT*>(callbackArgument));
  const bool modeless = (options & kMessageBoxOptionModeless) != 0;
  HWND box = OpenMessageBoxWindow(r);
  if (box == nullptr) {
    // No box was shown: no answer, for either kind.
    delete r;
    return 0;
  }
  if (modeless) {
    // The box's base window, marshalled for the caller (0 without one).
    SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(box);
    if (!base.HasObject() || base->window != box) return 0;
    return reinterpret_cast<LONG_PTR>(base.Marshal(TRUE));
  }
  if (RunMessageBoxLoop(box) == 0 && IsWindow(box)) {
    // WM_QUIT ended the wait: the box goes first, then its record.
    r->result = kMessageBoxClosedResult;
    DestroyWindow(box);
  }
  if (checkState != nullptr) *checkState = r->checkState;
  if (input != nullptr) {
    *input = nullptr;
    if (!r->input.empty()) {
      *input = new char[r->input.size() + 1];
      std::memcpy(*input, r->input.c_str(), r->input.size() + 1);
    }
  }
  if (message_box_window::HasOwner(r) && IsWindow(owner)) SetFocus(owner);
  const LONG_PTR result = r->result != 0 ? r->result : kMessageBoxClosedResult;
  delete r;
  return result;
}

QORMessageBoxEventProc QORSetMessageBoxEventProc(QORMessageBoxEventProc proc) {
  return message_box_window::g_eventProc.exchange(proc);
}

QORMessageBoxMeasureProc QORSetMessageBoxMeasureProc(QORMessageBoxMeasureProc proc) {
  return message_box_window::g_measureProc.exchange(proc);
}

QORMessageBoxClosingProc QORSetMessageBoxClosingProc(QORMessageBoxClosingProc proc) {
  return message_box_window::g_closingProc.exchange(proc);
}

INT_PTR MessageBoxDetailsDialogProc(HWND pane, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_INITDIALOG) {
    auto* r = reinterpret_cast<QORMESSAGEBOX*>(lParam);
    if (r == nullptr || !QORIsTypedRecord(r, sizeof(QORMESSAGEBOX), QOR_TAG_MESSAGEBOX)) return TRUE;
    HWND close = GetDlgItem(pane, kMessageBoxDetailsCloseId);
    HWND text = GetDlgItem(pane, kMessageBoxDetailsTextId);
    // The pane's own base window, whose skin (when its class names one)
    // gives the margins and the least width, and its skin applied.
    SharedHandle<QORBASEWINDOW> base = CreateBaseWindow(pane, "", "MessageBoxDetails", 0x408);
    if (base.HasObject() && base->window != pane) base.Release();
    RECT margins{4, 4, 4, 4};
    int minimumWidth = 0;
    if (base.HasObject()) {
      CreateToolTipWindow(pane, "", base->skin);
      if (base->skin.HasObject() && base->skin->className != nullptr) {
        margins = SkinContentMargins(base->skin.get());
        minimumWidth = base->skin->minimumWidth;
      }
    }
    SetWindowTextA(close, "Fechar");
    const std::string details = ParseMessageBoxDetails(r->details.c_str()).text;
    SetWindowTextA(text, details.c_str());
    // Measured as marked-up text, drawn as such: its links hover and activate.
    QORMakeMarkupTextWindow(text);
    const int screen = GetSystemMetrics(SM_CXSCREEN);
    const SIZE measured = message_box_window::MeasureText(details, screen - screen / 5);
    const MessageBoxDetailsLayout l = MessageBoxDetailsPlace(measured.cx, measured.cy, GetSystemMetrics(SM_CXSCREEN),
                                                             GetSystemMetrics(SM_CYSCREEN), minimumWidth, margins);
    message_box_window::Place(text, l.text);
    message_box_window::Place(close, l.button);
    // Below the details button, its top-left corner at the button's
    // bottom-left corner.
    RECT button{};
    GetWindowRect(GetDlgItem(r->box, kMessageBoxDetailsButtonId), &button);
    SetPropA(pane, "NOACTIVATE", reinterpret_cast<HANDLE>(1));
    SetWindowPos(pane, nullptr, button.left, button.bottom, l.width, l.height,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    return TRUE;
  }
  if (msg == WM_COMMAND && LOWORD(wParam) == kMessageBoxDetailsCloseId) {
    PostCloseWindow(FALSE, pane, 0);
    return TRUE;
  }
  if (msg == QORMessageId(QORMsg::CloseWindow)) {
    ShowWindow(pane, SW_HIDE);
    return TRUE;
  }
  if (msg == WM_DESTROY) {
    // The pane's base window record (made at WM_INITDIALOG) goes with it.
    RemoveWindowParam(pane);
    return FALSE;
  }
  return FALSE;
}
