// System members for the keyboard, the mouse, the screen, text measuring,
// image resizing, notification-area icons and app bars (see system_input.h).
#include "htmlhost/members/system_input.h"

#include "core/diag.h"
#include "core/handle.h"
#include "core/variant.h"
#include "core/vars.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/members/member_helpers.h"
#include "script/handle_object.h"
#include "script/qorhs.h"
#include "script/qorhs_sys_input_text.h"
#include "script/return_data.h"
#include "startup/defaccess.h"
#include "ui/desktop_appbar.h"
#include "ui/desktop_capture.h"
#include "ui/image_stream.h"
#include "ui/registered_messages.h"
#include "ui/skin/markup_layout.h"
#include "ui/skin/skin.h"
#include "ui/window_records.h"

#include <plat/codepage.h>
#include <plat/file.h>
#include <plat/gdi.h>
#include <plat/gdiplus.h>
#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/shellapi.h>
#include <plat/user.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Each id here is paired with a row in kMembers and a case in SystemInputMembers. The default case
// there goes to AppBarAttachMember, so an id with a row but no case would run the docking code.
constexpr DISPID DISPID_QORHS_GETCURSORPOS = 1400;
constexpr DISPID DISPID_QORHS_GETBUTTONSSTATE = 1401;
constexpr DISPID DISPID_QORHS_SIMULATEKEYBOARDEVENT = 1450;
constexpr DISPID DISPID_QORHS_GETKEYSTATE = 1451;
constexpr DISPID DISPID_QORHS_GETSCREENINFO = 1070;
constexpr DISPID DISPID_QORHS_GETSYSTEMSCROLLINFO = 1393;
constexpr DISPID DISPID_QORHS_CALCULATETEXTEXTENTS = 1091;
constexpr DISPID DISPID_QORHS_CALCULATEHTMLTEXTEXTENTS = 1065;
constexpr DISPID DISPID_QORHS_RESIZEIMAGE = 1081;
constexpr DISPID DISPID_QORHS_NACREATE = 4100;
constexpr DISPID DISPID_QORHS_NAMODIFY = 4101;
constexpr DISPID DISPID_QORHS_NADESTROY = 4102;
constexpr DISPID DISPID_QORHS_APPBARATTACH = 60306;
constexpr DISPID DISPID_QORHS_TAKESCREENSHOT = 20710;
constexpr LONG kAborted = 303;

// A member that answers a list puts this first and answers an empty list on failure. The members
// that answer a plain number return this or kFailure directly.
constexpr LONG kNoError = 0;
constexpr LONG kFailure = 2;
// Each limit is one less than its NOTIFYICONDATAA field (szTip 128, szInfo 256, szInfoTitle 64),
// which leaves room for the terminating zero.
constexpr size_t kTipMax = 127, kInfoMax = 255, kInfoTitleMax = 63;
constexpr char kMeasureFunction[] = "QORHS3D1F6A529C0E4a7b8E215B6C7D8E9F01_QORCalculateTextRect";

// The two numbers match the arguments the members read. QORNACreate and QORNAModify have 1 and 6:
// argument 0 is required, and arguments 1 to 5 may be left out because FillIconData handles each
// one being absent.
const qor_member::Method kMembers[] = {
    {u"QORSimulateKeyboardEvent", DISPID_QORHS_SIMULATEKEYBOARDEVENT, 2, 2},
    {u"QORGetKeyState", DISPID_QORHS_GETKEYSTATE, 1, 1},
    {u"QORGetCursorPos", DISPID_QORHS_GETCURSORPOS, 1, 1},
    {u"QORGetButtonsState", DISPID_QORHS_GETBUTTONSSTATE, 0, 0},
    {u"QORGetScreenInfo", DISPID_QORHS_GETSCREENINFO, 0, 0},
    {u"QORGetSystemScrollInfo", DISPID_QORHS_GETSYSTEMSCROLLINFO, 0, 0},
    {u"QORCalculateTextExtents", DISPID_QORHS_CALCULATETEXTEXTENTS, 3, 3},
    {u"QORCalculateHTMLTextExtents", DISPID_QORHS_CALCULATEHTMLTEXTEXTENTS, 3, 3},
    {u"QORResizeImage", DISPID_QORHS_RESIZEIMAGE, 5, 5},
    {u"QORNACreate", DISPID_QORHS_NACREATE, 1, 6},
    {u"QORNAModify", DISPID_QORHS_NAMODIFY, 1, 6},
    {u"QORNADestroy", DISPID_QORHS_NADESTROY, 1, 1},
    {u"QORAppBarAttach", DISPID_QORHS_APPBARATTACH, 4, 4},
    {u"QORTakeScreenshot", DISPID_QORHS_TAKESCREENSHOT, 1, 1},
};

using qor_member::Text;

// An argument that was not given reads as 0, so callers that must tell "absent" from 0 test the
// pointer themselves.
LONG Int(const VARIANT* v) { return v != nullptr ? VariantToInt(*v) : 0; }

// The list is cleared once it has been written, so it must not be used again after this call. S_OK
// is returned even for a failed member, since script learns of the failure from the list's
// content.
HRESULT ReturnList(JSARRAY* list, VARIANT* result) {
  qor_member::WriteList(result, list);
  QORArgListClear(list);
  return S_OK;
}

HRESULT ReturnEmptyList(VARIANT* result) {
  JSARRAY list;
  return ReturnList(&list, result);
}

// ---- the notification-area records ----

}  // namespace

// One notification-area icon. The id serves as registry key, as the shell's uID and as the
// nativeValue of the script handle, so the three must stay equal. data lives on between calls, and
// its hIcon is a private copy that TrayIconRemove or the next icon change destroys.
struct TrayRecord {
  DWORD id = 0;
  SharedHandle<QORBASECONTAINER> container;
  NOTIFYICONDATAA data{};
};

namespace {

// Guards the map and the order list, and is also held while the refresh timer's entry is added or
// removed so that both change together. The fields inside a record are not covered by it.
std::mutex g_trayLock;
std::atomic<DWORD> g_nextTrayId{1};
// Records by registry id, and their ids newest first.
std::map<DWORD, std::shared_ptr<TrayRecord>>& TrayRecords() {
  static std::map<DWORD, std::shared_ptr<TrayRecord>> records;
  return records;
}
// An id enters this list only after the shell has accepted the icon, so a record that is still
// being set up is in the map but not here. A successful modify moves its id back to the front.
std::vector<DWORD>& TrayOrder() {
  static std::vector<DWORD> order;
  return order;
}

// The returned pointer shares ownership, so the record stays valid even if another caller removes
// it from the map after the lock is released. It must not be called with g_trayLock held, because
// std::mutex is not recursive.
std::shared_ptr<TrayRecord> FindTray(DWORD id) {
  std::lock_guard<std::mutex> lock(g_trayLock);
  auto it = TrayRecords().find(id);
  return it != TrayRecords().end() ? it->second : nullptr;
}

// What the refresh timer needs to show the icon again: its window, id,
// callback message, icon and tip.
QORTrayIcon TrayIconOf(const NOTIFYICONDATAA& d) {
  // The icon handle is passed on, not copied, and it still belongs to the record. That is why
  // TrayIconRemove unregisters the timer entry before it destroys the icon.
  QORTrayIcon icon{d.hWnd, d.uID, d.uCallbackMessage, d.hIcon, ""};
  // The copy is bounded by the smaller of the two buffers and may stop in the middle of the text,
  // so the last byte is set to zero afterwards.
  std::memcpy(icon.tip, d.szTip, std::min(sizeof icon.tip, sizeof d.szTip));
  icon.tip[sizeof icon.tip - 1] = '\0';
  return icon;
}

// Runs when a tray handle is destroyed. The handle carries only the record's id, so a record that
// is already gone is simply not found and nothing happens.
void DestroyTrayIcon(QORHANDLE* record) {
  if (record != nullptr) TrayIconRecordDelete(static_cast<DWORD>(record->nativeValue));
}

// ---- members ----

HRESULT SimulateKeyboardEvent(DISPPARAMS* params, VARIANT* result) {
  const LONG vk = Int(QORHSArg(params, 0));
  // True when the low 16 bits are not zero; a script true (VT_BOOL -1) is.
  const VARIANT* second = QORHSArg(params, 1);
  // Any other type is read as a number and cut to 16 bits: 1 releases the key, while 0x10000 masks
  // to 0 and presses it.
  const bool release = second != nullptr && (second->vt == VT_BOOL ? second->boolVal != 0 : (Int(second) & 0xFFFF) != 0);
  DWORD flags = release ? KEYEVENTF_KEYUP : 0;
  // These are the paging, arrow, Insert and Delete keys, which share scan codes with the numeric
  // keypad. Without the extended flag the event would look like the keypad key. The test uses the
  // full number, before the cut to one byte below.
  if ((vk >= 0x21 && vk <= 0x28) || vk == 0x2D || vk == 0x2E) flags |= KEYEVENTF_EXTENDEDKEY;
  const BYTE key = static_cast<BYTE>(vk);
  keybd_event(key, static_cast<BYTE>(MapVirtualKeyA(key, MAPVK_VK_TO_VSC)), flags, 0);
  QORHSReturnInt(result, kNoError);
  return S_OK;
}

HRESULT GetKeyStateMember(DISPPARAMS* params, VARIANT* result) {
  // The high bit means the key is down now, so the signed cast makes a held key negative: 0x8000
  // reads as -32768. The asynchronous state is used, which does not depend on the messages this
  // thread has handled.
  QORHSReturnInt(result, static_cast<SHORT>(GetAsyncKeyState(Int(QORHSArg(params, 0)))));
  return S_OK;
}

HRESULT GetCursorPosMember(DISPPARAMS* params, VARIANT* result) {
  // Starts at the origin, so a failed query still gives defined coordinates.
  POINT p{0, 0};
  GetCursorPos(&p);
  const VARIANT* owner = QORHSArg(params, 0);
  if (owner != nullptr) {
    SharedHandle<QORBASECONTAINER> c = GetObjectContainer(*owner);
    // The answer is relative to the container's client area, and negative when the pointer is left
    // of or above it. Without a usable container the screen coordinates are kept.
    if (c.HasObject() && c->window != nullptr) ScreenToClient(c->window, &p);
  }
  JSARRAY list;
  QORArgListAddInt(&list, kNoError, QORARG_END);
  QORArgListAddInt(&list, p.x, QORARG_END);
  QORArgListAddInt(&list, p.y, QORARG_END);
  return ReturnList(&list, result);
}

HRESULT GetButtonsState(VARIANT* result) {
  // GetAsyncKeyState reports physical buttons and ignores the swap setting. With swapped buttons
  // the primary one is therefore the physical right button.
  const bool swapped = GetSystemMetrics(SM_SWAPBUTTON) != 0;
  // Only the high bit makes the value negative, so a click that has already ended, which may leave
  // the low bit set, does not count as pressed.
  const bool primary = GetAsyncKeyState(swapped ? VK_RBUTTON : VK_LBUTTON) < 0;
  const bool secondary = GetAsyncKeyState(swapped ? VK_LBUTTON : VK_RBUTTON) < 0;
  JSARRAY list;
  QORArgListAddInt(&list, kNoError, QORARG_END);
  QORArgListAddBool(&list, primary ? TRUE : FALSE, QORARG_END);
  QORArgListAddBool(&list, secondary ? TRUE : FALSE, QORARG_END);
  return ReturnList(&list, result);
}

// Coordinates are signed numbers, so monitors left of or above the primary
// one read as negative values.
HRESULT GetScreenInfo(VARIANT* result) {
  MONITORINFO info{};
  // GetMonitorInfoA fails unless the size is filled in first.
  info.cbSize = sizeof info;
  if (!GetMonitorInfoA(MonitorFromWindow(nullptr, MONITOR_DEFAULTTOPRIMARY), &info)) return ReturnEmptyList(result);
  // Script reads these by position, so the order is fixed: status, monitor count, then the virtual
  // screen, the primary monitor and its work area, each as left, top, width and height. A 1920 by
  // 1080 primary monitor with a 40 pixel taskbar at the bottom ends in 0, 0, 1920, 1040.
  const LONG values[] = {kNoError,
                         GetSystemMetrics(SM_CMONITORS),
                         GetSystemMetrics(SM_XVIRTUALSCREEN),
                         GetSystemMetrics(SM_YVIRTUALSCREEN),
                         GetSystemMetrics(SM_CXVIRTUALSCREEN),
                         GetSystemMetrics(SM_CYVIRTUALSCREEN),
                         info.rcMonitor.left,
                         info.rcMonitor.top,
                         info.rcMonitor.right - info.rcMonitor.left,
                         info.rcMonitor.bottom - info.rcMonitor.top,
                         info.rcWork.left,
                         info.rcWork.top,
                         info.rcWork.right - info.rcWork.left,
                         info.rcWork.bottom - info.rcWork.top};
  JSARRAY list;
  for (LONG v : values) QORArgListAddInt(&list, v, QORARG_END);
  return ReturnList(&list, result);
}

HRESULT GetSystemScrollInfo(VARIANT* result) {
  JSARRAY list;
  QORArgListAddInt(&list, kNoError, QORARG_END);
  for (int metric : {SM_CXHSCROLL, SM_CYHSCROLL, SM_CXVSCROLL, SM_CYVSCROLL})
    QORArgListAddInt(&list, GetSystemMetrics(metric), QORARG_END);
  return ReturnList(&list, result);
}

HRESULT CalculateTextExtents(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(object->owner());
  if (!base.HasObject() || base->window == nullptr) return ReturnEmptyList(result);
  const std::string text = Text(QORHSArg(params, 0));
  // The rectangle goes in as the space for the text and comes back with the measured extent. If it
  // returns as 10, 20, 110, 60, script gets 100 and 40.
  RECT rect = ParseRectText(Text(QORHSArg(params, 1)).c_str());
  // Measuring and wrapping are forced on whatever flags script passes.
  const DWORD flags = static_cast<DWORD>(Int(QORHSArg(params, 2))) | kMarkupMeasure | kMarkupWrap;
  MarkupBlend blend;
  blend.dc = GetDC(base->window);
  DrawTextAsMarkup(nullptr, &blend, text.c_str(), static_cast<LONG>(text.size()), &rect, GetDefaultUIFontName(),
                   GetDefaultUIFontSize(), FW_NORMAL, 0, flags);
  ReleaseDC(base->window, blend.dc);
  JSARRAY list;
  QORArgListAddInt(&list, kNoError, QORARG_END);
  QORArgListAddInt(&list, rect.right - rect.left, QORARG_END);
  QORArgListAddInt(&list, rect.bottom - rect.top, QORARG_END);
  return ReturnList(&list, result);
}

HRESULT CalculateHTMLTextExtents(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  std::string font = Text(QORHSArg(params, 1));
  // An empty font name means the default UI font, as in CalculateTextExtents.
  if (font.empty()) font = GetDefaultUIFontName();
  JSARRAY args;
  // A missing first argument still takes its place as null, so that the font and the size stay
  // second and third for the script function.
  const VARIANT* html = QORHSArg(params, 0);
  if (html != nullptr) {
    QORArgListAddVariant(&args, html);
  } else {
    QORArgListAddNull(&args);
  }
  QORArgListAddString(&args, font.c_str());
  QORArgListAddInt(&args, Int(QORHSArg(params, 2)), QORARG_END);
  VARIANT answer;
  VariantInit(&answer);
  // The name is plain ASCII, so widening it character by character is exact. The minus 1 leaves
  // out the terminating zero.
  std::u16string name(kMeasureFunction, kMeasureFunction + sizeof kMeasureFunction - 1);
  // The measuring is done by a script function in the calling window. It answers with text, which
  // is parsed into width and height below.
  const LONG code = QORInvokeEvent(object->owner(), name.c_str(), &args, &answer, QORAPC_NOIBC | QORAPC_EXPAND,
                                   nullptr, 0, nullptr, SharedHandle<QORBASECONTAINER>());
  QORArgListClear(&args);
  LONG width = 0, height = 0;
  // The answer is looked at only when the call succeeded. Its text has to be read before
  // VariantClear, which then runs for success and failure alike.
  const bool parsed = code == QORAPC_OK && QORParseExtentText(Text(&answer), &width, &height);
  VariantClear(&answer);
  if (!parsed) return ReturnEmptyList(result);
  JSARRAY list;
  QORArgListAddInt(&list, kNoError, QORARG_END);
  QORArgListAddInt(&list, width, QORARG_END);
  QORArgListAddInt(&list, height, QORARG_END);
  return ReturnList(&list, result);
}

std::u16string WidePath(const std::string& ansi) {
  // With a length of -1 the count includes the terminating zero: "abc" gives 4, the buffer holds 4
  // and is cut to 3 afterwards. A count of 0 is a failed conversion and 1 an empty path, and both
  // return an empty string.
  const int n = MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, nullptr, 0);
  if (n <= 1) return u"";
  std::u16string out(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, out.data(), n);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

LONG ResizeImage(DISPPARAMS* params) {
  const std::string source = Text(QORHSArg(params, 0));
  const std::string target = Text(QORHSArg(params, 1));
  if (source.empty() || target.empty()) return kFailure;
  // Only the formats of the image writer's table are written.
  if (ImageMimeForFile(target.c_str()) == nullptr) return kFailure;
  const std::u16string wideSource = WidePath(source);
  Gdiplus::Bitmap picture(wideSource.c_str());
  if (picture.GetLastStatus() != Gdiplus::Ok) return kFailure;
  const bool keep = QORHSArg(params, 4) != nullptr && VariantToBool(*QORHSArg(params, 4));
  LONG width = 0, height = 0;
  // The last argument says whether the aspect is kept, and the final size comes from here. A false
  // answer ends the call before any bitmap is made.
  if (!QORResizeTargetSize(static_cast<LONG>(picture.GetWidth()), static_cast<LONG>(picture.GetHeight()),
                           Int(QORHSArg(params, 2)), Int(QORHSArg(params, 3)), keep, &width, &height))
    return kFailure;
  Gdiplus::Bitmap scaled(width, height, picture.GetPixelFormat());
  if (scaled.GetLastStatus() != Gdiplus::Ok) return kFailure;
  Gdiplus::Graphics graphics(&scaled);
  graphics.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHighQuality);
  graphics.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
  graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQuality);
  if (graphics.DrawImage(&picture, 0, 0, width, height) != Gdiplus::Ok) return kFailure;
  GdipImageRecord written;
  // This points at the local bitmap, so the record must not be used after this function returns.
  written.image = &scaled;
  return GetImageEncoderForFile(target.c_str(), &written) != 0 ? kNoError : kFailure;
}

// Fills the record from A2 to A6 (the icon, tip and balloon parts given).
void FillIconData(TrayRecord* record, DISPPARAMS* params) {
  // QORNACreate and QORNAModify both come through here. Fields that are not given keep their value
  // from the earlier call.
  NOTIFYICONDATAA& d = record->data;
  d.cbSize = sizeof d;
  d.hWnd = record->container->window;
  d.uID = record->id;
  // The flags start afresh on each call and only the parts given now are added, so the shell
  // leaves the others as they are. Changing just the tip sends NIF_MESSAGE and NIF_TIP.
  d.uFlags = NIF_MESSAGE;
  d.uCallbackMessage = QORMessageId(QORMsg::NotificationArea);
  d.uVersion = NOTIFYICON_VERSION;
  const std::string iconPath = Text(QORHSArg(params, 1));
  if (!iconPath.empty()) {
    SharedHandle<SkinImage> image;
    SKINLoadImage(iconPath.c_str(), &image, 16, nullptr, nullptr);
    if (image.HasObject() && image->type == kSkinIcon && image->handle != nullptr) {
      // The record needs an icon of its own, because the loaded image is let go at the end of this
      // block.
      HICON copy = static_cast<HICON>(CopyImage(image->handle, IMAGE_ICON, 0, 0, 0));
      if (copy != nullptr) {
        // The old icon is destroyed only once its replacement exists. A path that cannot be loaded
        // therefore leaves the current icon in place.
        if (d.hIcon != nullptr) DestroyIcon(d.hIcon);
        d.hIcon = copy;
        d.uFlags |= NIF_ICON;
      }
    }
  }
  const std::string tip = Text(QORHSArg(params, 2));
  // An empty tip counts as not given and keeps the current one.
  if (!tip.empty()) {
    d.uFlags |= NIF_TIP;
    QORCopyFieldText(d.szTip, sizeof d.szTip, ExpandVariablesText(tip), kTipMax);
  }
  const VARIANT* balloon = QORHSArg(params, 3);
  // Unlike the tip, a balloon argument counts even when its text is empty. The shell takes an
  // empty balloon text as the order to remove the balloon.
  if (balloon != nullptr) {
    d.uFlags |= NIF_INFO;
    d.dwInfoFlags = static_cast<DWORD>(Int(QORHSArg(params, 5)));
    std::string title, text;
    // The split comes before the variables are expanded, so a separator inside a variable's value
    // cannot move the border between title and text.
    QORSplitBalloonText(Text(balloon), &title, &text);
    QORCopyFieldText(d.szInfoTitle, sizeof d.szInfoTitle, title.empty() ? "" : ExpandVariablesText(title),
                     kInfoTitleMax);
    QORCopyFieldText(d.szInfo, sizeof d.szInfo, text.empty() ? "" : ExpandVariablesText(text), kInfoMax);
    d.uTimeout = static_cast<UINT>(Int(QORHSArg(params, 4)));
  }
}

// Both calls find a record, fill it, pass it to the shell, enter it in the order list and the
// refresh timer, and answer with the handle. A record made here is deleted again on any later
// failure, while a failed modify leaves the existing record registered.
HRESULT NotifyIconMember(CQORDispatchEx* object, DISPID id, DISPPARAMS* params, VARIANT* result) {
  std::shared_ptr<TrayRecord> record;
  bool created = false;
  const VARIANT* first = QORHSArg(params, 0);
  if (first == nullptr) return ReturnEmptyList(result);
  if (id == DISPID_QORHS_NACREATE) {
    SharedHandle<QORBASECONTAINER> container = GetObjectContainer(*first);
    if (!container.HasObject() || container->window == nullptr) return ReturnEmptyList(result);
    record = FindTray(TrayIconRecordInit(container));
    created = true;
  } else {
    SharedHandle<QORHANDLE> handle;
    QORHandleFromVariant(&handle, *first);
    // The kind must be checked first, since nativeValue is a tray record id only for handles of
    // this kind.
    if (!QORHandleIsKind(kQORHandleKindTrayIcon, handle)) return ReturnEmptyList(result);
    record = FindTray(static_cast<DWORD>(handle->nativeValue));
  }
  if (!record) return ReturnEmptyList(result);
  FillIconData(record.get(), params);
  if (!Shell_NotifyIconA(created ? NIM_ADD : NIM_MODIFY, &record->data)) {
    if (created) TrayIconRecordDelete(record->id);
    return ReturnEmptyList(result);
  }
  {
    std::lock_guard<std::mutex> lock(g_trayLock);
    auto it = TrayRecords().find(record->id);
    // The lock was not held during the shell call, so the record may have been removed meanwhile.
    // Without this check the timer would bring back a destroyed icon and the order list would name
    // an id that has no record.
    if (it != TrayRecords().end() && it->second == record) {
      auto& order = TrayOrder();
      // The id is taken out before it goes to the front, so it never appears twice: with 3, 2, 1,
      // modifying 1 gives 1, 3, 2.
      order.erase(std::remove(order.begin(), order.end(), record->id), order.end());
      order.insert(order.begin(), record->id);
      // The refresh timer shows it again should the shell lose it.
      QORTrayIconRegister(TrayIconOf(record->data));
    }
  }
  JSARRAY list;
  QORArgListAddInt(&list, kNoError, QORARG_END);
  if (created) {
    // Script could never remove an icon it has no handle for, so if the handle cannot be made the
    // icon is taken down again.
    if (QORArgListAddObjectHandle(&list, object->owner(), kQORHandleKindTrayIcon, record->id) != kNoError) {
      QORArgListClear(&list);
      TrayIconRecordDelete(record->id);
      return ReturnEmptyList(result);
    }
  } else {
    // A modify gives back the same handle value script passed in.
    QORArgListAddVariant(&list, first);
  }
  return ReturnList(&list, result);
}

LONG NotifyIconDestroy(DISPPARAMS* params) {
  const VARIANT* first = QORHSArg(params, 0);
  if (first == nullptr) return kFailure;
  SharedHandle<QORHANDLE> handle;
  QORHandleFromVariant(&handle, *first);
  if (!QORHandleIsKind(kQORHandleKindTrayIcon, handle)) return kFailure;
  // A handle may outlive its record, and destroying such a handle again answers failure.
  if (!FindTray(static_cast<DWORD>(handle->nativeValue))) return kFailure;
  // The record is not deleted directly: destroying the handle leads to DestroyTrayIcon, which
  // QORInstallSystemInputMembers sets for this kind.
  return QORHandleDestroy(TRUE, handle) == 1 ? kNoError : kFailure;
}

// ---- app bars ----

// Docks the calling container's window (A2 edge, A3 thickness, A4 attach):
// a window docked already keeps its record (taken off its old edge first
// when the edge changes); undocking frees the record. [0], or [] without a
// container window.
HRESULT AppBarAttachMember(DISPPARAMS* params, VARIANT* result) {
  const VARIANT* owner = QORHSArg(params, 0);
  if (owner == nullptr) return ReturnEmptyList(result);
  SharedHandle<QORBASECONTAINER> container = GetObjectContainer(*owner);
  if (!container.HasObject() || container->window == nullptr) return ReturnEmptyList(result);
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(container->window);
  if (!base.HasObject() || base->window == nullptr) return ReturnEmptyList(result);
  HWND window = base->window;
  // The record belongs to the base window and not to the container's own window, so containers in
  // one base window share its docking.
  AppBarRecord* record = AppBarRecordOf(window);
  const bool attach = QORHSArg(params, 3) != nullptr && VariantToBool(*QORHSArg(params, 3));
  LONG ok = 0;
  if (attach) {
    const LONG edge = Int(QORHSArg(params, 1));
    if (record == nullptr) {
      record = AppBarRecordCreate();
      if (record == nullptr) return ReturnEmptyList(result);
    } else if (record->edge != edge) {
      AppBarRegister(window, FALSE);
    }
    record->window = window;
    record->edge = edge;
    record->thickness = Int(QORHSArg(params, 2));
    ok = AppBarAttach(TRUE, record);
  } else if (record != nullptr) {
    ok = AppBarAttach(FALSE, record);
    // The record is freed whatever the undocking answered, and must not be touched after this.
    AppBarRecordFree(record);
  }
  JSARRAY list;
  // Undocking a window that was not docked leaves ok at 0 and so answers an empty list.
  if (ok) QORArgListAddInt(&list, kNoError, QORARG_END);
  return ReturnList(&list, result);
}

}  // namespace

bool SaveBitmapToFile(HBITMAP bitmap, const char* path) {
  BITMAP b{};
  // GetObjectA returns the number of bytes it filled in, which is 0 for a null handle and too few
  // for an object that is no bitmap.
  if (path == nullptr || *path == 0 || GetObjectA(bitmap, sizeof b, &b) < static_cast<int>(sizeof b)) return false;
  // A file that could not be written whole is not left behind (the writer
  // removes the one it made); nothing else at the path is touched.
  return SaveBitmapFile(bitmap, path) != FALSE;
}

namespace {

// The user picks the area (the screen-area capture); the bitmap is written
// as a BMP file. [303] when nothing was captured, [] when the file could not
// be written.
HRESULT TakeScreenshot(DISPPARAMS* params, VARIANT* result) {
  const std::string path = Text(QORHSArg(params, 0));
  JSARRAY list;
  // The user picks the area before the path is looked at, so an empty path shows up only
  // afterwards, as an empty list.
  HBITMAP bitmap = SKINTakeScreenShot();
  if (bitmap == nullptr) {
    QORArgListAddInt(&list, kAborted, QORARG_END);
    return ReturnList(&list, result);
  }
  const bool saved = SaveBitmapToFile(bitmap, path.c_str());
  // The captured bitmap belongs to this function, and it is deleted whether or not it could be
  // saved.
  DeleteObject(bitmap);
  if (saved) QORArgListAddInt(&list, kNoError, QORARG_END);
  return ReturnList(&list, result);
}

HRESULT SystemInputMembers(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO*, IServiceProvider*) {
  bool registered = false;
  const HRESULT hr = qor_member::CheckTableCall(object, kMembers, id, flags, params, &registered);
  // A registration request is fully answered by the table check, and a call it rejects returns
  // with its error. Only a valid call reaches the switch.
  if (hr != S_OK || registered) return hr;
  switch (id) {
    case DISPID_QORHS_SIMULATEKEYBOARDEVENT: return SimulateKeyboardEvent(params, result);
    case DISPID_QORHS_GETKEYSTATE: return GetKeyStateMember(params, result);
    case DISPID_QORHS_GETCURSORPOS: return GetCursorPosMember(params, result);
    case DISPID_QORHS_GETBUTTONSSTATE: return GetButtonsState(result);
    case DISPID_QORHS_GETSCREENINFO: return GetScreenInfo(result);
    case DISPID_QORHS_GETSYSTEMSCROLLINFO: return GetSystemScrollInfo(result);
    case DISPID_QORHS_CALCULATETEXTEXTENTS: return CalculateTextExtents(object, params, result);
    case DISPID_QORHS_CALCULATEHTMLTEXTEXTENTS: return CalculateHTMLTextExtents(object, params, result);
    case DISPID_QORHS_RESIZEIMAGE: QORHSReturnInt(result, ResizeImage(params)); return S_OK;
    case DISPID_QORHS_NACREATE:
    case DISPID_QORHS_NAMODIFY: return NotifyIconMember(object, id, params, result);
    case DISPID_QORHS_NADESTROY: QORHSReturnInt(result, NotifyIconDestroy(params)); return S_OK;
    case DISPID_QORHS_TAKESCREENSHOT: return TakeScreenshot(params, result);
    default: return AppBarAttachMember(params, result);
  }
}

}  // namespace

// The new record is only in the map: it has no icon yet and TrayIconList does not show it. The
// caller must either complete it, as NotifyIconMember does, or delete it by its id.
DWORD TrayIconRecordInit(const SharedHandle<QORBASECONTAINER>& container) {
  auto record = std::make_shared<TrayRecord>();
  record->id = g_nextTrayId.fetch_add(1);
  record->container = container;
  std::lock_guard<std::mutex> lock(g_trayLock);
  TrayRecords()[record->id] = record;
  return record->id;
}

// The caller must hold its own reference, as TrayIconRecordDelete does, because the map's
// reference is dropped halfway through and the record is used after that.
bool TrayIconRemove(TrayRecord* record) {
  if (record == nullptr) return false;
  {
    std::lock_guard<std::mutex> lock(g_trayLock);
    auto it = TrayRecords().find(record->id);
    // Comparing the pointer as well as the id lets just one caller win when two remove the same
    // record. The other gets false, so the icon is destroyed once.
    if (it == TrayRecords().end() || it->second.get() != record) return false;
    auto& order = TrayOrder();
    order.erase(std::remove(order.begin(), order.end(), record->id), order.end());
    TrayRecords().erase(it);  // the caller still holds the record
    // Before the icon goes: the refresh timer must not add it back.
    QORTrayIconUnregister(record->id);
  }
  // The shell finds the icon by window and uID alone, so these must be the values it was added
  // with. The call is made without the lock, so a slow shell does not hold up other users of the
  // registry.
  NOTIFYICONDATAA d{};
  d.cbSize = sizeof d;
  d.hWnd = record->data.hWnd;
  d.uID = record->id;
  Shell_NotifyIconA(NIM_DELETE, &d);
  if (record->data.hIcon != nullptr) DestroyIcon(record->data.hIcon);
  record->data.hIcon = nullptr;
  record->container.Release();
  return true;
}

// The local pointer keeps the record alive until the removal is finished. An unknown id answers
// false.
bool TrayIconRecordDelete(DWORD id) {
  std::shared_ptr<TrayRecord> record = FindTray(id);
  return record && TrayIconRemove(record.get());
}

std::vector<DWORD> TrayIconList() {
  std::lock_guard<std::mutex> lock(g_trayLock);
  // This is a copy made under the lock. A record may go right after, so each id has to be looked
  // up again before use.
  return TrayOrder();
}

// The destroy procedure is set before the members are added, so handles made by QORNACreate have a
// way to take their icon down from the start.
void QORInstallSystemInputMembers() {
  QORHandleKindProcs trays;
  trays.destroy = DestroyTrayIcon;
  QORHandleSetKindProcs(kQORHandleKindTrayIcon, trays);
  QORHSAddSystemPart(SystemInputMembers);
}
