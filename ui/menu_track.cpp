// Tracking a menu: QORTrackMenu, item activation, the hover that opens
// sub-menus and the menu events.
#include "ui/menu_track.h"

#include "core/heap.h"
#include "core/comptr.h"
#include "core/log.h"
#include "core/wndtimer.h"
#include "script/return_data.h"
#include "ui/container_record.h"
#include "ui/control_draw.h"
#include "ui/input_checks.h"
#include "ui/menu_object.h"
#include "ui/menu_tracking.h"
#include "ui/menu_window.h"
#include "ui/registered_messages.h"
#include "ui/window_events.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"
#include "ui/window_skin.h"

#include <plat/clock.h>
#include <plat/stdctl.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

// The list box carries the target window in this property. TrackMenu sets it before the menu is
// filled, and hover, key and button actions read it back through TargetOfList, so they need no
// access to the original call.
constexpr char kMenuTargetProp[] = "VMENUTARGET";
constexpr DWORD kSubMenuPlacement = 0x8000009;
constexpr DWORD kMenuBaseWindowFlags = 72;

// The named function of the container's document, through the window-event
// delivery the HTML host installs: with the tracking option the answer is
// the handler's code, otherwise its value goes to the event's result.
std::atomic<MenuElementEventProc> g_menuElementEventProc{nullptr};

// The element form: "oncontextmenu" on the element, its event object's
// "QOREventData" a script array of the event's name and arguments; the
// answer is the event's return value as a number.
LONG DeliverToElement(const MenuEvent& event, const std::u16string& name) {
  // Read once into a local, so the null test and the call use the same pointer even if another
  // procedure is installed in between.
  MenuElementEventProc fire = g_menuElementEventProc.load();
  if (fire == nullptr) return kMenuActionContinue;
  JSARRAY list;
  QORArgListAddBSTR(&list, reinterpret_cast<const WCHAR*>(name.c_str()), QORARG_END);
  // The name goes in first, so the handler finds the arguments from index 1:
  // "QOROnMenuContextMenu" for an element gives name, item id, item data.
  for (UINT i = 0; i < event.count; ++i) QORArgListAddVariant(&list, &event.args[i]);
  VARIANT answer;
  VariantInit(&answer);
  fire(event.element, u"oncontextmenu", u"QOREventData", &list, &answer);
  LONG code = kMenuActionContinue;
  VARIANT number;
  VariantInit(&number);
  // Converted into a second variant so that event.result can still receive the answer in its own
  // type. An empty answer would convert to 0, which is no menu action, so it is left out; it and
  // an answer that is no number count as kMenuActionContinue.
  if (answer.vt != VT_EMPTY && SUCCEEDED(VariantChangeType(&number, &answer, 0, VT_I4))) code = number.lVal;
  if (event.result != nullptr) {
    // The caller must have initialised the result variant, because clearing one with a random type
    // would free garbage.
    VariantClear(event.result);
    VariantCopy(event.result, &answer);
  }
  VariantClear(&number);
  VariantClear(&answer);
  // Without the tracking option the handler's code is dropped, so "QOROnCallbackMenu" and
  // "QOROnMenuContextMenu" cannot be cancelled by their answer.
  return (event.flags & kMenuEventTrackOption) ? code : kMenuActionContinue;
}

LONG DeliverToNamedFunction(HWND containerWindow, const MenuEvent& event) {
  std::u16string name;
  // Each byte becomes one UTF-16 unit. Going through unsigned char keeps a byte such as 0xE9 at
  // 0x00E9; a signed char would widen it to 0xFFE9.
  for (const char* p = event.name; *p; ++p) name += static_cast<char16_t>(static_cast<unsigned char>(*p));
  if (event.element != nullptr) return DeliverToElement(event, name);
  JSARRAY list;
  for (UINT i = 0; i < event.count; ++i) QORArgListAddVariant(&list, &event.args[i]);
  const LONG code = QORRaiseWindowEvent(containerWindow, name.c_str(), &list, event.result, event.flags);
  return (event.flags & kMenuEventTrackOption) ? code : kMenuActionContinue;
}

// Holds a procedure at all times: MenuSetEventProc puts the default in place of null, which is why
// MenuFireEvent calls it without a test.
std::atomic<MenuEventProc> g_menuEventProc{DeliverToNamedFunction};

// Arguments of one event, cleared when it is delivered.
class MenuEventArgs {
 public:
  MenuEventArgs() = default;
  MenuEventArgs(const MenuEventArgs&) = delete;
  MenuEventArgs& operator=(const MenuEventArgs&) = delete;
  // Clearing frees the strings and releases the objects held here, so the arguments must outlive
  // the call that delivers them. Copying is deleted because two copies would free the same values
  // twice.
  ~MenuEventArgs() {
    for (VARIANT& v : values_) VariantClear(&v);
  }
  MenuEventArgs& Int(LONG n) {
    VARIANT& v = Next();
    v.vt = VT_I4;
    v.lVal = n;
    return *this;
  }
  MenuEventArgs& UInt(ULONG n) {
    VARIANT& v = Next();
    v.vt = VT_UI4;
    v.ulVal = n;
    return *this;
  }
  MenuEventArgs& Bool(bool b) {
    VARIANT& v = Next();
    v.vt = VT_BOOL;
    v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
    return *this;
  }
  // Takes the text byte by byte, one character for each, with no code page conversion. The length
  // is passed explicitly, so a zero byte inside the text does not cut it short.
  MenuEventArgs& Text(const std::string& text) {
    std::u16string wide;
    for (unsigned char c : text) wide += static_cast<char16_t>(c);
    VARIANT& v = Next();
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(wide.c_str(), static_cast<UINT>(wide.size()));
    return *this;
  }
  MenuEventArgs& Object(IDispatch* object) {
    VARIANT& v = Next();
    v.vt = VT_DISPATCH;
    v.pdispVal = object;  // the reference is handed over
    return *this;
  }
  // The pointer holds only until the next value is added, since the vector may move its storage;
  // add all arguments before firing the event.
  VARIANT* data() { return values_.data(); }
  UINT size() const { return static_cast<UINT>(values_.size()); }

 private:
  // Initialises the new slot before a type is set, so the destructor can clear it in any state.
  // The reference is good only until the next call.
  VARIANT& Next() {
    values_.emplace_back();
    VariantInit(&values_.back());
    return values_.back();
  }
  std::vector<VARIANT> values_;
};

// A menu without a container answers cancel, which stops a tracking instead of letting it run
// unseen by page script. An element given here goes before the one the record holds. The handler
// can free the record, so callers that go on using it must look it up again by id.
LONG MenuFireEvent(const MenuRecord* record, const char* name, MenuEventArgs& args, DWORD flags, VARIANT* result,
                   IDispatch* element) {
  HWND container = MenuGetContainer(record);
  if (container == nullptr) return kMenuActionCancel;
  MenuEvent event;
  event.name = name;
  event.args = args.data();
  event.count = args.size();
  event.flags = flags;
  event.result = result;
  event.element = element != nullptr ? element : record->element;
  return g_menuEventProc.load()(container, event);
}

// A QORMenu object over the record for an event handler (one reference).
IDispatch* MenuMakeScriptObject(DWORD recordId, HWND owner) {
  CQORDispatchEx* object = QORMenuObjectForRecord(recordId, owner);
  return object != nullptr ? static_cast<IDispatchEx*>(object) : nullptr;
}

// The record id behind a script value holding a QORMenu object, else 0.
DWORD MenuRecordIdOfScriptValue(const VARIANT* value) {
  if (value == nullptr || (value->vt != VT_DISPATCH && value->vt != VT_UNKNOWN)) return 0;
  CQORDispatchEx* object = QORVariantToDispatchEx(*value);
  // The id is read before the reference is given back, as Release may destroy the object.
  const DWORD id = QORMenuRecordIdOf(object);
  if (object != nullptr) object->Release();
  return id;
}

bool ValidEntry(const MenuRecord* record, LONG index) {
  return record != nullptr && index >= 0 && static_cast<size_t>(index) < record->items.size();
}

// The id and data of the parent's current item (the menu's own for a
// top-level menu); id -1 when there is none.
void CurrentParentItem(const MenuRecord* record, LONG* id, std::string* data) {
  const MenuRecord* parent = MenuRecordFromId(record->parentMenu);
  const MenuRecord* of = parent != nullptr ? parent : record;
  *id = -1;
  data->clear();
  if (ValidEntry(of, of->currentIndex)) {
    *id = of->items[static_cast<size_t>(of->currentIndex)]->id;
    *data = of->items[static_cast<size_t>(of->currentIndex)]->data;
  }
}

HWND TargetOfList(HWND listBox) { return static_cast<HWND>(GetPropA(listBox, kMenuTargetProp)); }

// The timer belongs to the list box, so it can be killed only while that window is known. The
// field is reset either way, so a stale timer reference is not used later.
void KillHoverTimer(MenuRecord* record) {
  HWND list = MenuListBox(record);
  if (record->hoverTimer != 0 && list != nullptr) KillWindowTimerRef(&record->hoverTimer, list);
  record->hoverTimer = 0;
}

// Takes null, so callers can pass the result of a record lookup straight in.
void HideMenuWindowOf(MenuRecord* record) {
  if (record != nullptr && record->menuWindow != nullptr && IsWindowVisible(record->menuWindow))
    MenuShowWindow(record, false);
}

// The window is destroyed by a posted message, after the code now running on its behalf has
// returned. The record forgets it at once, so the next tracking makes a new window.
void PostDestroy(MenuRecord* record) {
  if (record->menuWindow != nullptr && IsWindow(record->menuWindow))
    PostMessageA(record->menuWindow, QORMessageId(QORMsg::DestroyWnd), 0, 0);
  record->menuWindow = nullptr;
}

}  // namespace

LONG MenuFireAfterTrack(const MenuRecord* record) {
  MenuEventArgs args;
  args.Int(record->chosenCommand).Text(record->chosenCommandData).UInt(record->endReason).UInt(record->alignment);
  args.Text(record->chosenItemData);
  return MenuFireEvent(record, "QOROnAfterTrackMenu", args, kMenuEventTrackOption, nullptr, nullptr);
}

namespace {

// The area object of "calculatearea".
void AnswerArea(const MenuRecord* record, VARIANT* areaResult) {
  RECT window{};
  GetWindowRect(record->menuWindow, &window);
  // Created before areaResult is touched, so a failure leaves the caller's value as it was. On
  // success the result variant takes over the object's reference.
  CQORDispatchEx* area = QORCreateReturnObject(record->eventWindow, 0, 0, 0, 0);
  if (area == nullptr) return;
  QORReturnAddUInt(area, u"mouseX", static_cast<ULONG>(record->position.x));
  QORReturnAddUInt(area, u"mouseY", static_cast<ULONG>(record->position.y));
  QORReturnAddUInt(area, u"Left", static_cast<ULONG>(window.left));
  QORReturnAddUInt(area, u"Top", static_cast<ULONG>(window.top));
  QORReturnAddUInt(area, u"Width", static_cast<ULONG>(window.right - window.left));
  QORReturnAddUInt(area, u"Height", static_cast<ULONG>(window.bottom - window.top));
  QORReturnAddBool(area, u"Arrows", record->arrowsShown != 0);
  QORReturnAddUInt(area, u"Alignment", record->alignment);
  VariantClear(areaResult);
  areaResult->vt = VT_DISPATCH;
  areaResult->pdispVal = static_cast<IDispatchEx*>(area);
}

// The first preparation of a menu window: page script is asked
// "QOROnQueryMenuClass" with the menu's name (its answer is read as text and
// not used: the skin is the one of the record's class name), then the window
// gets its base window with that skin (an empty skin without one) and takes
// it. False when the record went away during the event.
bool MenuPrepareWindow(MenuRecord*& record) {
  HWND window = record->menuWindow;
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  // A window that already has its own base window was prepared by an earlier tracking, so page
  // script is not asked again.
  if (base.HasObject() && base->window == window) return true;
  const DWORD id = record->id;
  VARIANT answer;
  VariantInit(&answer);
  MenuEventArgs args;
  args.Text(record->name);
  MenuFireEvent(record, "QOROnQueryMenuClass", args, 0, &answer, nullptr);
  VariantClear(&answer);
  if ((record = MenuRecordFromId(id)) == nullptr) return false;
  // The handler may have replaced or destroyed the window. The record still lives, so the answer
  // is true, but there is nothing left to give a skin to.
  if (record->menuWindow != window || !IsWindow(window)) return true;
  base = CreateBaseWindow(window, record->className.c_str(), "PopupMenu", kMenuBaseWindowFlags);
  if (base.HasObject() && base->window == window) CreateToolTipWindow(window, "", base->skin);
  return true;
}

// Runs one tracking from start to end: "QOROnBeforeTrackMenu", window and list, placement,
// "QOROnTrackMenu", then either the area answer, a shown menu without a loop, or the modal loop
// followed by "QOROnAfterTrackMenu". Each event and the loop can free the record, so it is fetched
// again by id after them, and -1 is returned when it is gone.
LONG TrackMenu(MenuRecord* record, LONG x, LONG y, HWND target, DWORD placementFlags, DWORD trackFlags,
               VARIANT* areaResult, IDispatch* element) {
  const DWORD id = record->id;
  record->placementFlags = placementFlags;
  record->trackFlags = trackFlags;
  record->tracked = 1;
  record->activating = 0;
  // When a sub-menu opens, the parent is still inside MenuActivateItem with its flag set, and
  // stays there for the whole nested loop. Without this reset the parent would refuse every
  // activation while the sub-menu is up.
  if (MenuRecord* parent = MenuRecordFromId(record->parentMenu)) parent->activating = 0;
  record->chosenCommand = -1;
  if (element != nullptr && !ComIsSameObject(element, record->element)) {
    // The record owns one reference to its element. The new one is taken before the old one is
    // released, and the same object is not swapped at all.
    element->AddRef();
    if (record->element != nullptr) record->element->Release();
    record->element = element;
  }
  if (MenuGetContainer(record) == nullptr) return record->chosenCommand;

  LONG parentItemId = -1;
  std::string parentItemData;
  CurrentParentItem(record, &parentItemId, &parentItemData);
  MenuTidySeparators(record);
  // Tidying may leave nothing to show. The parent must then forget this sub-menu, because
  // MenuActivateItem opens one only while openSubMenu is 0.
  if (record->items.empty()) {
    if (MenuRecord* parent = MenuRecordFromId(record->parentMenu)) {
      parent->openSubMenu = 0;
      parent->activating = 0;
      record->parentMenu = 0;
    }
    return record->chosenCommand;
  }
  {
    MenuEventArgs args;
    args.Int(parentItemId).UInt(record->alignment).Text(parentItemData);
    if (MenuFireEvent(record, "QOROnBeforeTrackMenu", args, kMenuEventTrackOption, nullptr, element) ==
        kMenuActionCancel)
      return record->chosenCommand;
  }
  if ((record = MenuRecordFromId(id)) == nullptr) return -1;
  POINT anchor{x, y};
  if (x == -1 && y == -1) GetCursorPos(&anchor);
  record->position = anchor;
  record->anchor = anchor;

  // Decides the window's fate at the end: one made for this tracking is destroyed afterwards, one
  // that was there before is kept.
  const bool existed = record->menuWindow != nullptr && IsWindow(record->menuWindow);
  if (!existed && NewMenuWindow(record) == nullptr) return record->chosenCommand;
  if (!(trackFlags & kMenuTrackTakeFocus)) SetPropA(record->menuWindow, "NOACTIVATE", reinterpret_cast<HANDLE>(1));
  if (!MenuPrepareWindow(record)) return -1;
  MenuCreateChildren(record);
  HWND list = MenuListBox(record);
  bool cancelled = list == nullptr;
  if (!cancelled) {
    SetPropA(list, kMenuTargetProp, target);
    MenuFillList(record);
    // Zero entries and the list box's error value of -1 both end the tracking here, without
    // "QOROnTrackMenu".
    cancelled = SendMessageA(list, LB_GETCOUNT, 0, 0) <= 0;
  }
  if (!cancelled) {
    // Placed before the event, so the handler is told the real rectangle and whether the arrows
    // are shown.
    MenuPlaceWindow(record, anchor);
    RECT window{};
    GetWindowRect(record->menuWindow, &window);
    MenuEventArgs args;
    args.Int(parentItemId).Int(window.left).Int(window.top).Int(anchor.x).Int(anchor.y);
    args.Int(window.right - window.left).Int(window.bottom - window.top).Bool(record->arrowsShown != 0);
    args.UInt(record->alignment).Text(parentItemData);
    cancelled = MenuFireEvent(record, "QOROnTrackMenu", args, kMenuEventTrackOption, nullptr, element) ==
                kMenuActionCancel;
    if ((record = MenuRecordFromId(id)) == nullptr) return -1;
  }
  if (!cancelled && (trackFlags & kMenuTrackCalculateArea) && areaResult != nullptr) {
    AnswerArea(record, areaResult);
    record->chosenCommand = -1;
    return record->chosenCommand;
  }
  if (!cancelled) {
    if (trackFlags & kMenuTrackVisible) MenuShowWindow(record, true);
    if (trackFlags & kMenuTrackTakeFocus) {
      const DWORD sticky = record->sticky;
      record->sticky = 1;
      SetForegroundWindowSafe(record->menuWindow);
      record->sticky = sticky;
    }
    // The menu stays up with no loop behind it. MenuListMouse then reports the choice through
    // MenuFireAfterTrack when the button is released.
    if (trackFlags & kMenuTrackNoModal) return record->chosenCommand;
    // Only a top-level menu closes the popup already up and becomes the current one; a sub-menu
    // doing so would close the menu it hangs from. The hiding can reach this menu's own window
    // too, hence the second look at its visibility.
    if (record->owningMenuWindow == nullptr && record->parentMenu == 0) {
      HidePopupMenu(nullptr);
      if ((record = MenuRecordFromId(id)) == nullptr) return -1;
      MenuSetCurrentPopup(record->menuWindow);
      if (!IsWindowVisible(record->menuWindow)) MenuShowWindow(record, true);
    }
    MSG ending{};
    MenuTrackLoop(record, &ending);
    if ((record = MenuRecordFromId(id)) == nullptr) return -1;
    KillHoverTimer(record);  // nothing opens once the loop is over
    // A cancel here ends the tracking at once: an outside press is not passed on and the window is
    // not posted for destruction.
    if (MenuFireAfterTrack(record) == kMenuActionCancel) {
      record = MenuRecordFromId(id);
      return record != nullptr ? record->chosenCommand : -1;
    }
    if ((record = MenuRecordFromId(id)) == nullptr) return -1;
    // The loop took the outside press from the queue without dispatching it. It is posted again so
    // that the window under the cursor still receives the click that closed the menu.
    if (record->endReason == kMenuEndOutsidePress && ending.hwnd != nullptr)
      PostMessageA(ending.hwnd, ending.message, ending.wParam, ending.lParam);
  }
  if (!(trackFlags & kMenuTrackNoModal) && !existed) PostDestroy(record);
  return record->chosenCommand;
}

// Opens the sub-menu of an item (asking page script for a callback item's).
void OpenSubMenu(HWND listBox, MenuRecord* record, LONG index, HWND target) {
  MenuItem* item = record->items[static_cast<size_t>(index)].get();
  if (item->flags & kMenuCallback) {
    VARIANT result;
    VariantInit(&result);
    MenuEventArgs args;
    IDispatch* menuObject = MenuMakeScriptObject(record->id, record->eventWindow);
    if (menuObject != nullptr) args.Object(menuObject);
    args.UInt(static_cast<ULONG>(item->id)).Text(item->data);
    const DWORD id = record->id;
    MenuFireEvent(record, "QOROnCallbackMenu", args, 0, &result, nullptr);
    // The id is taken first, because clearing the result may release the last reference to the
    // menu object.
    const DWORD made = MenuRecordIdOfScriptValue(&result);
    VariantClear(&result);
    // The handler may have changed or freed the menu.
    if ((record = MenuRecordFromId(id)) == nullptr || !ValidEntry(record, index)) return;
    item = record->items[static_cast<size_t>(index)].get();
    // The handler may have changed this item itself; if it no longer is a callback item, nothing
    // is opened here.
    if (!(item->flags & kMenuCallback)) return;
    // A handler that returns the menu being tracked is ignored, since a menu cannot be its own
    // sub-menu. Otherwise the item becomes an ordinary sub-menu item holding the new id, and while
    // it stays so the next opening does not ask the script.
    if (MenuRecord* sub = MenuRecordFromId(made); sub != nullptr && sub != record) {
      item->id = static_cast<LONG>(made);
      item->flags = (item->flags & ~kMenuCallback) | kMenuSubMenu;
      record->openSubMenu = made;
      sub->madeByCallback = 1;
    }
  } else {
    record->openSubMenu = static_cast<DWORD>(item->id);
  }
  MenuRecord* sub = MenuRecordFromId(record->openSubMenu);
  if (sub == nullptr || sub == record) {
    record->openSubMenu = 0;
    return;
  }
  if ((GetPropA(listBox, "MMENU") != nullptr || target != nullptr) && GetPropA(listBox, kMenuTargetProp) == nullptr)
    target = record->menuWindow;
  HideMenuWindowOf(sub);
  // These links must be in place before the tracking starts: TrackMenu uses parentMenu to find the
  // parent's item and to leave the parent open, and MenuListTimer compares indexInParent with the
  // current item.
  sub->parentMenu = record->id;
  sub->indexInParent = index;
  // Only the lowest bit is taken from the parent, the others stay the sub-menu's own: 6 under a
  // parent with 1 becomes 7.
  sub->stateFlags = (sub->stateFlags & ~1u) | (record->stateFlags & 1u);
  sub->owningMenuWindow = record->tracked ? record->menuWindow : nullptr;
  RECT r{};
  SendMessageA(listBox, LB_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&r));
  // The sub-menu starts at the item's top right corner. For an item from (0, 40) to (120, 60) in a
  // list at screen point (300, 200), that is (420, 240).
  POINT anchor{r.right, r.top};
  ClientToScreen(listBox, &anchor);
  ListBoxInvalidateItem(index, listBox);
  // The cursor's place at the opening is kept as the starting point from which MenuListTimer
  // judges whether it is heading for the sub-menu.
  GetCursorPos(&record->subMenuAnchor);
  record->lastAction = 2;
  // Tells MenuItemAction that the next button release belongs to the press that opened the
  // sub-menu and must not hide it.
  record->subMenuJustOpened = 1;
  sub->eventWindow = target == MenuNoTarget() ? record->eventWindow : target;
  QORTrackMenu(sub, anchor.x, anchor.y, target, kSubMenuPlacement, kMenuTrackVisible, nullptr, nullptr);
}

// A command item chosen: noted on the list box for the hiding, then handed
// to the container (a script) or the target (a command or a message).
void ChooseCommand(HWND listBox, MenuRecord* record, LONG index, HWND target) {
  const MenuItem& chosen = *record->items[static_cast<size_t>(index)];
  // Copied now, because HidePopupMenu below can free the record and with it the item that `chosen`
  // refers to.
  const LONG itemId = chosen.id;
  const DWORD itemFlags = chosen.flags;
  const std::string script = chosen.script;
  const DWORD id = record->id;
  record->lastAction = 1;
  // MenuPressTooSoon measures from this tick, so a press too soon after the choice does not choose
  // again.
  record->lastActivationTick = GetTickCount();
  if (MenuRecord* parent = MenuRecordFromId(record->parentMenu); parent != nullptr && parent->menuWindow != nullptr)
    RemovePropA(parent->menuWindow, "VMAINMENU_OPENEDMENU");
  SetPropA(listBox, kMenuChosenCommandProp, reinterpret_cast<HANDLE>(static_cast<INT_PTR>(itemId)));
  // Stored plus one, because a property value of 0 cannot be told from a missing property: the
  // first entry is kept as 1.
  SetPropA(listBox, kMenuChosenIndexProp, reinterpret_cast<HANDLE>(static_cast<INT_PTR>(index + 1)));
  HidePopupMenu(nullptr);
  if ((record = MenuRecordFromId(id)) == nullptr) return;
  if (target == nullptr) target = record->menuWindow;
  // An item with a script never sends a command, even when no container is found to run it.
  if (!script.empty()) {
    HWND container = MenuGetContainer(record);
    if (container != nullptr) {
      PostAsyncScript(container, script.c_str());
      HideMenuWindowOf(record);
      PostDestroy(record);
    }
    return;
  }
  if (target == MenuNoTarget()) return;
  HWND receiver = record->tracked ? target : record->menuWindow;
  if (receiver == nullptr || !IsWindow(receiver)) return;
  // For a message item the id is the message number itself, and the send waits for the receiver. A
  // command goes by SendNotifyMessageA, which does not wait when the receiver belongs to another
  // thread.
  if (itemFlags & kMenuMessageItem) {
    SendMessageA(receiver, static_cast<UINT>(itemId), 0, 0);
  } else {
    SendNotifyMessageA(receiver, WM_COMMAND, static_cast<WPARAM>(static_cast<ULONG>(itemId)), 0);
  }
}

bool OpensSubMenu(const MenuItem& item) { return (item.flags & (kMenuSubMenu | kMenuCallback)) != 0; }

LONG EntryUnderCursor(HWND listBox) {
  POINT cursor{};
  GetCursorPos(&cursor);
  ScreenToClient(listBox, &cursor);
  return MenuItemFromPoint(listBox, cursor.x, cursor.y);
}

}  // namespace

MenuElementEventProc MenuSetElementEventProc(MenuElementEventProc proc) { return g_menuElementEventProc.exchange(proc); }

// Null brings back the default delivery. The answer is the procedure installed until now, so a
// caller can restore it later.
MenuEventProc MenuSetEventProc(MenuEventProc proc) {
  return g_menuEventProc.exchange(proc != nullptr ? proc : DeliverToNamedFunction);
}

HWND MenuGetContainer(const MenuRecord* record) {
  if (record == nullptr || record->eventWindow == nullptr) return nullptr;
  HWND window = FindBaseContainerWindow(record->eventWindow);
  return window != nullptr && GetBaseContainer(window).HasObject() ? window : nullptr;
}

LONG QORTrackMenu(MenuRecord* record, LONG x, LONG y, HWND target, DWORD placementFlags, DWORD trackFlags,
                  VARIANT* areaResult, IDispatch* element) {
  // Refuses a record that the table does not list under its own id.
  if (record == nullptr || MenuRecordFromId(record->id) != record) return -1;
  try {
    // Standard exceptions stop here, so they do not unwind through the window procedures that
    // start nested trackings. The caller sees -1, the same as when nothing was chosen.
    return TrackMenu(record, x, y, target, placementFlags, trackFlags, areaResult, element);
  } catch (const std::exception&) {
    LogPrint("!Menu Track: Unexpected exception...");
  }
  return -1;
}

BOOL MenuActivateItem(HWND listBox, LONG index, HWND target) {
  MenuRecord* record = MenuRecordFromWindow(GetParent(listBox));
  if (record == nullptr) return 0;
  const DWORD id = record->id;
  KillHoverTimer(record);
  // Keeps the action from starting twice: a timer tick or a press that arrives while a callback
  // script runs finds the flag set. Each way out with a living record must clear it again, or the
  // menu would stop reacting.
  if (record->activating) return 1;
  record->activating = 1;
  if (!record->tracked) HidePopupMenu(nullptr);
  if ((record = MenuRecordFromId(id)) == nullptr) return 0;
  // Index -1 chooses nothing; for an untracked menu the call has then only closed the open popup.
  if (index == -1) {
    record->activating = 0;
    return 1;
  }
  if (!ValidEntry(record, index)) {
    record->activating = 0;
    return 1;
  }
  const MenuItem& item = *record->items[static_cast<size_t>(index)];
  if (item.flags & kMenuUnselectable) {
    record->activating = 0;
    return 1;
  }
  SendMessageA(listBox, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
  if (OpensSubMenu(item)) {
    if (record->openSubMenu == 0) OpenSubMenu(listBox, record, index, target);
  } else {
    ChooseCommand(listBox, record, index, target);
  }
  // Opening a sub-menu runs script and a whole nested loop, and choosing a command runs the
  // receiver, so the old pointer cannot be relied on.
  record = MenuRecordFromId(id);
  if (record == nullptr) return 0;
  record->activating = 0;
  return 1;
}

BOOL MenuItemAction(HWND listBox, UINT message, LONG index, int key) {
  MenuRecord* record = MenuRecordFromWindow(GetParent(listBox));
  if (!ValidEntry(record, index)) return 0;
  if (record->openSubMenu == 0) {
    const MenuItem& item = *record->items[static_cast<size_t>(index)];
    if (item.id == 0) return 1;
    // A release counts only after a press noted on this menu, so letting go of the button that
    // brought the menu up chooses nothing.
    if (message == WM_LBUTTONUP && record->buttonPressed == 0) return 0;
    if (message == WM_RBUTTONDOWN) {
      MenuEventArgs args;
      // The element form names no menu object.
      if (record->element == nullptr) {
        if (IDispatch* menuObject = MenuMakeScriptObject(record->id, record->eventWindow)) args.Object(menuObject);
      }
      args.UInt(static_cast<ULONG>(item.id)).Text(item.data);
      MenuFireEvent(record, "QOROnMenuContextMenu", args, 0, nullptr, nullptr);
      return 0;
    }
    // MenuListKeyDown passes kMenuKeyLeft for the Right key as well. The value marks a key that
    // may open a sub-menu but must not choose a command.
    if (key == kMenuKeyLeft && !OpensSubMenu(item)) return 0;
    const DWORD id = record->id;
    if (!MenuActivateItem(listBox, index, TargetOfList(listBox))) return 0;
    if (message == WM_LBUTTONUP) {
      if (MenuRecord* still = MenuRecordFromId(id)) still->buttonPressed = 0;
    }
    return 1;
  }
  if (message == WM_LBUTTONUP) {
    // With a sub-menu open, the release of the press that opened it finds the flag at 1, keeps the
    // sub-menu and sets the flag to 0. The next release on the list finds 0 and hides it.
    if (record->subMenuJustOpened == 0) HideMenuWindowOf(MenuRecordFromId(record->openSubMenu));
    record->subMenuJustOpened = 0;
  }
  return 0;
}

BOOL MenuSelectIndex(HWND listBox, LONG index, int key) {
  MenuRecord* record = MenuRecordFromWindow(GetParent(listBox));
  if (record == nullptr) return 0;
  const DWORD id = record->id;
  if (index == -1) {
    // While a sub-menu is open the item it hangs from stays selected, although the cursor is over
    // no entry.
    if (record->openSubMenu == 0) {
      record->currentIndex = -1;
      SendMessageA(listBox, LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    }
    return 1;
  }
  if (index != record->currentIndex) {
    const LONG count = static_cast<LONG>(record->items.size());
    if (key != 0) {
      const LONG step = key == kMenuKeyUp ? -1 : 1;
      // Keys step over unselectable entries in their own direction: with a separator at 1, Down
      // from 0 arrives with index 1 and ends on 2. Running off either end keeps the current item,
      // so there is no wrapping.
      while (index >= 0 && index < count && (record->items[static_cast<size_t>(index)]->flags & kMenuUnselectable))
        index += step;
      if (index < 0 || index >= count) return 0;
    }
    RECT item{}, client{};
    SendMessageA(listBox, LB_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
    GetClientRect(listBox, &client);
    // Selecting an entry that is cut off at the bottom makes the list box scroll it into view. The
    // old top index is put back so the rows do not move, and no hover timer is started.
    if (item.bottom > client.bottom) {
      const LRESULT top = SendMessageA(listBox, LB_GETTOPINDEX, 0, 0);
      SendMessageA(listBox, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
      SendMessageA(listBox, LB_SETTOPINDEX, static_cast<WPARAM>(top), 0);
      record->currentIndex = index;
      return 0;
    }
    record->currentIndex = index;
    SendMessageA(listBox, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
    HideMenuWindowOf(MenuRecordFromId(record->attachedMenu));
    if (MenuRecord* parent = MenuRecordFromId(record->parentMenu)) {
      HWND parentList = MenuListBox(parent);
      // On its way to the sub-menu the cursor may have crossed other items of the parent. The
      // parent's selection is set back to the item this menu hangs from.
      if (parentList != nullptr && SendMessageA(parentList, LB_GETCURSEL, 0, 0) != record->indexInParent) {
        parent->currentIndex = record->indexInParent;
        SendMessageA(parentList, LB_SETCURSEL, static_cast<WPARAM>(record->indexInParent), 0);
      }
    }
  }
  if ((record = MenuRecordFromId(id)) == nullptr || !ValidEntry(record, record->currentIndex)) return 0;
  // The cursor or key is now working in this menu, so a hover still pending in the parent is
  // dropped; it could otherwise act on another parent item.
  if (MenuRecord* parent = MenuRecordFromId(record->parentMenu)) {
    parent->subMenuAnchor = POINT{};
    parent->lastAction = 0;
    parent->hoverStart = -1;
    KillHoverTimer(parent);
  }
  if (record->openSubMenu != 0 && OpensSubMenu(*record->items[static_cast<size_t>(record->currentIndex)])) {
    // The current item can open a sub-menu while one is already open, so the timer check runs at
    // once. It answers 0 while the cursor heads for the open sub-menu, which then stays; any other
    // answer is followed by a press that can open the new one without the hover delay.
    if (SendMessageA(listBox, WM_TIMER, 1, 0) != 0) SendMessageA(listBox, WM_LBUTTONDOWN, 0, 0);
    if ((record = MenuRecordFromId(id)) == nullptr) return 0;
  }
  // The wait is counted from here. The timer only causes the checks; MenuListTimer decides from
  // hoverStart whether the delay has passed.
  record->hoverStart = static_cast<LONG>(GetTickCount());
  record->hoverTimer = SetWindowTimer(listBox, kMenuHoverTimerId, 50, nullptr, nullptr);
  return 1;
}

LRESULT MenuListTimer(HWND listBox, UINT_PTR timerId) {
  if (!IsWindowVisible(listBox)) return 1;
  MenuRecord* record = MenuRecordFromWindow(GetParent(listBox));
  if (record == nullptr) return 1;
  const DWORD id = record->id;
  MenuRecord* sub = MenuRecordFromId(record->openSubMenu);
  // The open sub-menu hangs from another item than the current one, so it is due to be hidden.
  // Only a tick with id 1 allows it to stay while the cursor moves towards it.
  if (sub != nullptr && record->currentIndex != -1 && record->currentIndex != sub->indexInParent) {
    if (timerId == 1 && sub->menuWindow != nullptr) {
      POINT cursor{};
      GetCursorPos(&cursor);
      RECT window{};
      GetWindowRect(sub->menuWindow, &window);
      if (MenuCursorHeadsToSubMenu(record->subMenuAnchor, cursor, window, sub->alignment)) return 0;
    }
    HideMenuWindowOf(sub);
    if ((record = MenuRecordFromId(id)) == nullptr) return 1;
  }
  if (record->openSubMenu == 0 && ValidEntry(record, record->currentIndex)) {
    const DWORD now = GetTickCount();
    // The value -1 means no hover is being timed, so the count begins with this tick.
    if (record->hoverStart == -1) record->hoverStart = static_cast<LONG>(now);
    const LONG current = record->currentIndex;
    // The cursor must still be over the current entry, so an item reached by keys alone is not
    // opened by the timer.
    if (OpensSubMenu(*record->items[static_cast<size_t>(current)]) && EntryUnderCursor(listBox) == current &&
        MenuHoverDue(now, record->hoverStart, timerId)) {
      if (!MenuActivateItem(listBox, current, TargetOfList(listBox))) return 1;
      if ((record = MenuRecordFromId(id)) == nullptr) return 1;
    }
  }
  // For a list box with this property the selection goes away once the cursor is off its entries,
  // unless a sub-menu still needs its item marked.
  if (GetPropA(listBox, "MMENU") != nullptr && record->openSubMenu == 0 && EntryUnderCursor(listBox) < 0) {
    record->currentIndex = -1;
    record->hoverStart = -1;
    SendMessageA(listBox, LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  }
  return 1;
}
