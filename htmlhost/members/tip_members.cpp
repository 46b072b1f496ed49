// Tips of page script (see tip_members.h).
#include "htmlhost/members/tip_members.h"

#include "core/handle.h"
#include "core/variant.h"
#include "htmlhost/calls/apc.h"
#include "script/dialog_texts.h"
#include "script/dispatch.h"
#include "script/handle_object.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "ui/color_text.h"
#include "ui/container_record.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"
#include "ui/window_skin.h"

#include <plat/gdi.h>
#include <plat/header.h>
#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/thread.h>
#include <plat/tooltip.h>
#include <plat/user.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Gives page script tooltips that it makes, shows, hides and destroys by itself. Each tip is a
// window with a TipRecord in a map shared by the whole process, and script holds a handle object
// that TipArg turns back into the window. Making the handle also puts ToolTipSubclassProc in front
// of the window's procedure, which handles clicks and the close mark. That procedure takes
// g_tipLock, so the code copies what it needs under the lock and sends window messages only after
// releasing it.
constexpr DISPID DISPID_QORHS_CREATETIP = 1066;
constexpr DISPID DISPID_QORHS_SHOWTIP = 1067;
constexpr DISPID DISPID_QORHS_HIDETIP = 1068;
constexpr DISPID DISPID_QORHS_DESTROYTIP = 1069;

// Tip creation flags script passes.
constexpr LONG kTipBalloon = 0x1;
// The tip keeps the tooltip control's own colours, not its window's skin.
constexpr LONG kTipNoSkinColours = 0x2;
// A click on the tip hides it instead of reaching the page.
constexpr LONG kTipHideOnClick = 0x20;
// The tip shows a close mark at its right end.
constexpr LONG kTipCloseMark = 0x40;

// The first property keeps the procedure that the subclass replaced and also marks the window as
// subclassed; the second keeps the registry id of the tip's handle.
const char kOldProcProperty[] = "OLDWNDPROC";
const char kTipHandleProperty[] = "QORHANDLE::TOOLTIP";

// One tip: its window, its one tracking tool, the flags it was made with,
// the text the tool shows and the container window that made it.
struct TipRecord {
  HWND window = nullptr;
  // Its uId is the address of this very member, so a record must stay where it was allocated.
  TOOLINFOA tool{};
  LONG flags = 0;
  // Owns the characters that tool.lpszText points to, so the two must be changed together.
  std::string text;
  HWND container = nullptr;
  // Drawn from g_nextTipIdentity, the first being 1, and passed along with the window whenever a
  // handle object is made for this tip.
  DWORD identity = 0;
};

// Guards the map and the records in it. It is not recursive: sending a tip a message while holding
// it would block in ToolTipSubclassProc.
std::mutex g_tipLock;
// The map is never freed, so no destructor takes it away at process end. Callers hold g_tipLock.
std::map<HWND, TipRecord*>& Tips() {
  static auto* tips = new std::map<HWND, TipRecord*>;
  return *tips;
}
std::atomic<DWORD> g_nextTipIdentity{0};

// The record of a tip window, looked up under the lock (null when gone).
TipRecord* TipOf(HWND window) {
  auto it = Tips().find(window);
  return it != Tips().end() ? it->second : nullptr;
}

LRESULT ToolTipSubclassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Read before anything else, because each path below passes messages on to it and WM_NCDESTROY
  // removes the property.
  const auto old = reinterpret_cast<WNDPROC>(GetPropA(hwnd, kOldProcProperty));
  if (old == nullptr) return DefWindowProcA(hwnd, msg, wParam, lParam);
  LONG flags = 0;
  HWND container = nullptr;
  DWORD identity = 0;
  TOOLINFOA tool{};
  bool known = false;
  {
    // Copies only: the tip's own messages sent below come back through here.
    std::lock_guard<std::mutex> g(g_tipLock);
    if (TipRecord* tip = TipOf(hwnd)) {
      known = true;
      flags = tip->flags;
      container = tip->container;
      identity = tip->identity;
      tool = tip->tool;
    }
  }
  // DestroyTip takes the record out of the map before it destroys the window, so the messages of
  // that destruction pass straight through here.
  if (!known) return CallWindowProcA(old, hwnd, msg, wParam, lParam);
  switch (msg) {
    case WM_PAINT: {
      if ((flags & kTipCloseMark) == 0) break;
      // The tip paints itself into this paint's DC, then the mark goes over it.
      PAINTSTRUCT ps{};
      if (HDC dc = BeginPaint(hwnd, &ps)) {
        // BeginPaint has already marked the area as painted, so the old procedure is asked to draw
        // into this DC instead of getting WM_PAINT. Returning 0 below keeps it from painting over
        // the mark.
        CallWindowProcA(old, hwnd, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
        ToolTipDrawCloseMark(hwnd, dc, &tool);
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_MOUSEACTIVATE:
      // The click neither activates the tip nor delivers its button-down message, so the active
      // window stays as it is. The button-up cases below do the work.
      return MA_NOACTIVATEANDEAT;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP: {
      if (flags & kTipHideOnClick) {
        POINT p{};
        RECT r{};
        GetCursorPos(&p);
        GetWindowRect(hwnd, &r);
        // The cursor position is moved 5 pixels left and up before the test: with a tip from x =
        // 100 to 200, positions 105 to 205 count as inside.
        if (p.x - 5 >= r.left && p.x - 5 <= r.right && p.y - 5 >= r.top && p.y - 5 <= r.bottom)
          SendMessageA(hwnd, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&tool));
        // The click ends here whether or not the tip was hidden, so the page gets no
        // QOROnToolTipClick.
        return 1;
      }
      // The container may have closed since the tip was made; the click then just goes to the old
      // procedure.
      SharedHandle<QORBASECONTAINER> c = GetWindowContainer(container);
      if (c.HasObject()) {
        SharedHandle<DispatchMemberTable> noTable;
        CQORDispatchEx* handle = QORCreateHandleObject(nullptr, 0, kQORHandleKindTooltip,
                                                       reinterpret_cast<UINT_PTR>(hwnd), identity, noTable);
        if (handle != nullptr) {
          VARIANT argument;
          VariantInit(&argument);
          argument.vt = VT_DISPATCH;
          argument.pdispVal = static_cast<IDispatchEx*>(handle);
          // The page receives a handle to the clicked tip as the only argument, so one script
          // function can serve several tips.
          QORDeliverAPC(container, u"QOROnToolTipClick", nullptr, c, &argument, nullptr, 0, nullptr, 0, nullptr);
        }
      }
      break;
    }
    case WM_NCDESTROY: {
      RemovePropA(hwnd, kTipHandleProperty);
      RemovePropA(hwnd, kOldProcProperty);
      // The old procedure is put back before the message is passed on, which ends the subclass
      // with the window's last message.
      SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(old));
      break;
    }
    default:
      break;
  }
  return CallWindowProcA(old, hwnd, msg, wParam, lParam);
}

// The end of a tip handle: the window goes (on its own thread), then the
// record.
void DestroyTip(QORHANDLE* record) {
  const HWND window = reinterpret_cast<HWND>(record->nativeValue);
  TipRecord* tip = nullptr;
  {
    std::lock_guard<std::mutex> g(g_tipLock);
    tip = TipOf(window);
    // Removing the record under the lock lets only one caller go on to the delete; a second one
    // finds nothing and returns.
    if (tip != nullptr) Tips().erase(window);
  }
  if (tip == nullptr) return;
  // Runs without the lock, since destroying the window sends messages to ToolTipSubclassProc. The
  // window may already be gone, as a popup dies with its owner.
  if (IsWindow(window)) DestroyWindowCrossThread(window, FALSE);
  delete tip;
  // A later TipArg with this handle then looks up a null window and finds no tip.
  record->nativeValue = 0;
}

// The tip record behind a script argument: a live tip handle's window.
HWND TipArg(const VARIANT* arg) {
  if (arg == nullptr) return nullptr;
  SharedHandle<QORHANDLE> handle;
  QORHandleFromVariant(&handle, *arg);
  if (!QORHandleIsKind(kQORHandleKindTooltip, handle)) return nullptr;
  const HWND window = reinterpret_cast<HWND>(handle->nativeValue);
  // Only the window leaves this function, not the record, because the record may be deleted once
  // the lock is released. Callers look it up again when they need it.
  std::lock_guard<std::mutex> g(g_tipLock);
  return TipOf(window) != nullptr ? window : nullptr;
}

// Success gives [0], or [0, handle] for a new tip; failure gives an empty list, not an error code.
void ReturnCodeList(VARIANT* result, bool ok, IDispatch* handle = nullptr) {
  if (result == nullptr) return;
  JSARRAY list;
  if (ok) {
    QORArgListAddInt(&list, 0, QORARG_END);
    if (handle != nullptr) QORArgListAddDispatch(&list, handle, QORARG_END);
  }
  QORArgListToVariant(result, &list);
}

void CreateTip(HWND owner, const DISPPARAMS* params, VARIANT* result) {
  const VARIANT* a = QORHSArg(params, 0);
  const LONG flags = a != nullptr ? VariantToInt(*a) : 0;
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(owner);
  // The tip's tool belongs to the browser window inside the container, so a container without one
  // can't have tips.
  const HWND browser = c.HasObject() ? FindIEServerWindow(c->window) : nullptr;
  if (browser == nullptr) {
    ReturnCodeList(result, false);
    return;
  }
  const DWORD style = WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP | ((flags & kTipBalloon) ? TTS_BALLOON : 0);
  // A popup: owned by the window that frames the container.
  HWND window = CreateWindowExA(WS_EX_TOPMOST, TOOLTIPS_CLASSA, nullptr, style, 0, 0, 0, 0,
                                QORContainerFrameWindow(c->window), nullptr, nullptr, nullptr);
  if (window == nullptr) {
    ReturnCodeList(result, false);
    return;
  }
  auto* tip = new TipRecord;
  tip->window = window;
  tip->flags = flags;
  tip->container = c->window;
  tip->identity = ++g_nextTipIdentity;
  tip->tool.cbSize = sizeof(TOOLINFOA);
  tip->tool.uFlags = TTF_TRACK;
  tip->tool.hwnd = browser;
  // The address of the record's own tool serves as the tool id.
  tip->tool.uId = reinterpret_cast<UINT_PTR>(&tip->tool);
  SendMessageA(window, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tip->tool));
  // Setting a maximum width also lets the control break text into several lines; the screen width
  // is the limit until QORShowTip passes another.
  SendMessageA(window, TTM_SETMAXTIPWIDTH, 0, GetSystemMetrics(SM_CXSCREEN));
  {
    std::lock_guard<std::mutex> g(g_tipLock);
    // The record must be in the map before QORCreateTipHandle runs, as that looks up the tip's
    // identity there.
    Tips()[window] = tip;
  }
  CQORDispatchEx* handle = QORCreateTipHandle(owner, window);
  if (handle == nullptr) {
    {
      std::lock_guard<std::mutex> g(g_tipLock);
      // Without a handle nobody could ever destroy the tip, so it is undone here: out of the map
      // first, then the window, then the record.
      Tips().erase(window);
    }
    DestroyWindow(window);
    delete tip;
    ReturnCodeList(result, false);
    return;
  }
  ReturnCodeList(result, true, static_cast<IDispatch*>(static_cast<IDispatchEx*>(handle)));
  handle->Release();
}

// Colours the tip from the skin of the window that made it: the background
// is the first layer's back colour in its first state, the text its fore
// colour in the first state, or in its last one while the window is disabled.
// Skin colours are ARGB; a colour the skin leaves unset (no alpha) keeps the
// tip's own.
void ColourTipFromSkin(HWND tip, HWND window) {
  SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(window);
  if (!skin.HasObject()) return;
  QORBASESKIN* s = skin.get();
  DWORD back = 0;
  DWORD fore = 0;
  EnterCriticalSection(&s->lock);
  if (s->layerCount > 0) {
    // The clamp gives at least one state, so the last index is never negative: stateFrames of 0
    // gives state 0, and 4 gives state 3 for a disabled window if kSkinStates allows it.
    const LONG frames = std::clamp<LONG>(s->layers[0].stateFrames, 1, kSkinStates);
    const LONG state = IsWindowEnabled(window) ? 0 : frames - 1;
    back = s->Colors(0, 0).back;
    fore = s->Colors(0, state).fore;
  }
  // The colours are copied by now, so the messages below are sent without holding the skin's lock.
  LeaveCriticalSection(&s->lock);
  // The top byte is the alpha: 0xFF336699 is sent, 0x00336699 is not. A skin without layers leaves
  // both values 0 and changes nothing.
  if ((back >> 24) != 0) SendMessageA(tip, TTM_SETTIPBKCOLOR, ColorToColorRef(back), 0);
  if ((fore >> 24) != 0) SendMessageA(tip, TTM_SETTIPTEXTCOLOR, ColorToColorRef(fore), 0);
}

// Takes the tip, heading, body, x, y and an optional maximum width. Title, text and position are
// set before the tip is activated, so it appears complete.
void ShowTip(const DISPPARAMS* params, VARIANT* result) {
  const HWND window = TipArg(QORHSArg(params, 0));
  if (window == nullptr) {
    ReturnCodeList(result, false);
    return;
  }
  POINT at{};
  GetCursorPos(&at);
  // A coordinate of -1 or a missing one keeps the cursor's value, separately for x and y.
  if (const VARIANT* x = QORHSArg(params, 3); x != nullptr && VariantToInt(*x) != -1) at.x = VariantToInt(*x);
  if (const VARIANT* y = QORHSArg(params, 4); y != nullptr && VariantToInt(*y) != -1) at.y = VariantToInt(*y);
  auto text = [](const VARIANT* v) {
    char* a = v != nullptr ? VariantToAnsi(*v, 0) : nullptr;
    std::string out = a != nullptr ? a : "";
    if (a != nullptr) HeapFree(GetProcessHeap(), 0, a);
    return out;
  };
  LONG flags = 0;
  HWND container = nullptr;
  {
    std::lock_guard<std::mutex> g(g_tipLock);
    if (TipRecord* tip = TipOf(window)) {
      flags = tip->flags;
      container = tip->container;
    }
  }
  // The skin is the one of the window that frames the container.
  if ((flags & kTipNoSkinColours) == 0 && container != nullptr)
    ColourTipFromSkin(window, QORContainerFrameWindow(container));
  int icon = 0;
  std::string title;
  QORTipHeading(text(QORHSArg(params, 1)), &icon, &title);
  const std::string body = text(QORHSArg(params, 2));
  if (QORHSArgCount(params) >= 6) {
    const VARIANT* width = QORHSArg(params, 5);
    // A width below 1 is ignored, and the one set last stays in force.
    if (width != nullptr && VariantToInt(*width) >= 1) SendMessageA(window, TTM_SETMAXTIPWIDTH, 0, VariantToInt(*width));
  }
  SendMessageA(window, TTM_SETTITLEA, static_cast<WPARAM>(icon), reinterpret_cast<LPARAM>(title.c_str()));
  TOOLINFOA tool{};
  {
    std::lock_guard<std::mutex> g(g_tipLock);
    // Looked up again because the lock was free in between and the tip may have been destroyed
    // meanwhile.
    TipRecord* tip = TipOf(window);
    if (tip == nullptr) {
      ReturnCodeList(result, false);
      return;
    }
    tip->text = body;
    // Assigning the text may move its buffer, so the pointer is renewed each time.
    tip->tool.lpszText = tip->text.data();
    tool = tip->tool;
  }
  SendMessageA(window, TTM_SETTOOLINFOA, 0, reinterpret_cast<LPARAM>(&tool));
  // Each coordinate is cut to 16 bits: x = 300, y = 200 is sent as 0x00C8012C. The cast through
  // DWORD keeps a negative y from filling the upper half of a 64-bit LPARAM.
  SendMessageA(window, TTM_TRACKPOSITION, 0, static_cast<LPARAM>(static_cast<DWORD>(MAKELONG(at.x, at.y))));
  SendMessageA(window, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&tool));
  ReturnCodeList(result, true);
}

struct TipMember {
  const char16_t* name;
  DISPID id;
  UINT minArgs;
  UINT maxArgs;
};
// Drives both the registration and the argument check. A new row also needs its own case in
// TipMembers, since the default branch there destroys the tip.
constexpr TipMember kTipMembers[] = {
    {u"QORCreateTip", DISPID_QORHS_CREATETIP, 1, 1},
    {u"QORShowTip", DISPID_QORHS_SHOWTIP, 5, 6},
    {u"QORHideTip", DISPID_QORHS_HIDETIP, 1, 1},
    {u"QORDestroyTip", DISPID_QORHS_DESTROYTIP, 1, 1},
};

HRESULT TipMembers(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO*, IServiceProvider*) {
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    for (const TipMember& m : kTipMembers) CQORDispatchEx::RegisterMember(m.name, object, m.id, QORMEMBER_METHOD);
    return S_OK;
  }
  const TipMember* member = nullptr;
  for (const TipMember& m : kTipMembers) {
    if (m.id == id) member = &m;
  }
  if (member == nullptr) return DISP_E_MEMBERNOTFOUND;
  const HRESULT hr = QORHSCheckCall(flags, params, member->minArgs, member->maxArgs);
  if (hr != S_OK) return hr;
  switch (id) {
    case DISPID_QORHS_CREATETIP:
      CreateTip(object->owner(), params, result);
      break;
    case DISPID_QORHS_SHOWTIP:
      ShowTip(params, result);
      break;
    case DISPID_QORHS_HIDETIP: {
      const HWND window = TipArg(QORHSArg(params, 0));
      TOOLINFOA tool{};
      if (window != nullptr) {
        std::lock_guard<std::mutex> g(g_tipLock);
        if (TipRecord* tip = TipOf(window)) tool = tip->tool;
      }
      if (window != nullptr) SendMessageA(window, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&tool));
      // Succeeds for a live tip whether or not it was showing.
      ReturnCodeList(result, window != nullptr);
      break;
    }
    default: {
      const VARIANT* arg = QORHSArg(params, 0);
      SharedHandle<QORHANDLE> handle;
      // TipArg first makes sure that the argument is a live tip; destroying the handle then runs
      // DestroyTip, which removes window and record.
      if (arg != nullptr && TipArg(arg) != nullptr) QORHandleFromVariant(&handle, *arg);
      ReturnCodeList(result, handle.HasObject() && QORHandleDestroy(TRUE, handle) != 0);
      break;
    }
  }
  return S_OK;
}

}  // namespace

// Makes a handle object for a window that is already in the map, and null for others. It can be
// called again for the same tip, which gives another handle but no second subclass.
CQORDispatchEx* QORCreateTipHandle(HWND owner, HWND window) {
  DWORD identity = 0;
  {
    std::lock_guard<std::mutex> g(g_tipLock);
    TipRecord* tip = TipOf(window);
    if (tip == nullptr) return nullptr;
    identity = tip->identity;
  }
  SharedHandle<DispatchMemberTable> noTable;
  const DWORD ownerId = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(owner));
  CQORDispatchEx* handle =
      QORCreateHandleObject(nullptr, ownerId, kQORHandleKindTooltip, reinterpret_cast<UINT_PTR>(window), identity, noTable);
  if (handle == nullptr) return nullptr;
  SharedHandle<QORHANDLE> record;
  QORHandleOfObject(handle, &record);
  // Subclassing twice would store ToolTipSubclassProc as its own old procedure, and each message
  // would then call itself without end.
  if (GetPropA(window, kOldProcProperty) == nullptr) {
    const LONG_PTR old = GetWindowLongPtrA(window, GWLP_WNDPROC);
    // The properties are set before the procedure is switched, because the new one needs the old
    // procedure from the first message on.
    SetPropA(window, kOldProcProperty, reinterpret_cast<HANDLE>(old));
    SetPropA(window, kTipHandleProperty, reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(record.GetRegistryId())));
    SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ToolTipSubclassProc));
  }
  return handle;
}

void QORHideTrackingTips(int) {
  // The tips are told outside the lock: their procedure takes it.
  std::vector<std::pair<HWND, TOOLINFOA>> tracking;
  {
    std::lock_guard<std::mutex> g(g_tipLock);
    for (const auto& [window, tip] : Tips())
      if (tip != nullptr && tip->window != nullptr) tracking.emplace_back(tip->window, tip->tool);
  }
  // The list is a snapshot, so a tip may be gone by the time its turn comes.
  for (auto& [window, tool] : tracking)
    if (IsWindow(window)) SendMessageA(window, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&tool));
}

void QORInstallTipMembers() {
  QORHandleKindProcs tips;
  // Connects the end of a tooltip handle with the removal of its window and record.
  tips.destroy = DestroyTip;
  QORHandleSetKindProcs(kQORHandleKindTooltip, tips);
  QORHSAddSystemPart(TipMembers);
}
