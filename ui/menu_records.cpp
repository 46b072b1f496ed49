// Popup-menu records, item keywords, insertion and separator tidying.
#include "ui/menu_records.h"

#include "ui/menu_window.h"

#include "core/text.h"
#include "core/vars.h"
#include "ui/text_out.h"
#include "ui/window_helpers.h"

#include <plat/thread.h>
#include <plat/user.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace {

std::atomic<void (*)(void*)> g_menuLayoutFree{nullptr};

struct MenuKeyword {
  const char* word;
  DWORD flag;
};

// "descending" and "ascending" are handled apart (one excludes the other).
constexpr MenuKeyword kMenuKeywords[] = {
    {"unselectable", kMenuUnselectable},
    {"disabled", kMenuDisabled},
    {"bold", kMenuBold},
    {"title-separator", kMenuTitleSeparator},
    {"sub-menu", kMenuSubMenu},
    {"color-item", kMenuColorItem},
    {"callback", kMenuCallback},
    {"checked", kMenuChecked},
    {"large-icon", kMenuLargeIcon},
    {"no-icon-area", kMenuNoIconArea},
    {"title-description", kMenuTitleDescription},
    {"no-mark-area", kMenuNoMarkArea},
    {"no-margins", kMenuNoMargins},
};

// The registry of live records. Records are used on the menu's thread; the
// map itself is reached from any thread that resolves an id.
std::mutex g_menuRegistryLock;
std::map<DWORD, MenuRecord*>& MenuRegistry() {
  static auto* registry = new std::map<DWORD, MenuRecord*>();
  return *registry;
}
// Record ids start far above the automatic item ids, so that the id of a
// "sub-menu" item that names no menu never resolves to an unrelated menu.
constexpr DWORD kMenuRecordIdBase = 0x40000000u;
DWORD g_menuNextRecordId = kMenuRecordIdBase;

std::atomic<LONG> g_menuAutoId{0};
std::atomic<HWND> g_currentPopupMenu{nullptr};

std::string CutName(const char* text) {
  if (text == nullptr) return {};
  std::string out(text);
  if (out.size() > kMenuNameMax) out.resize(kMenuNameMax);
  return out;
}

bool IsOwnProcessWindow(HWND window) {
  if (window == nullptr || !IsWindow(window)) return false;
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  return process == GetCurrentProcessId();
}

void HideMenuWindow(const MenuRecord* record) {
  if (record->menuWindow != nullptr && IsWindow(record->menuWindow)) {
    SetWindowPosSafe(record->menuWindow, SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE, nullptr, 0, 0, 0, 0);
  }
}

bool IsAnySeparator(const MenuItem& item) { return (item.flags & (kMenuSeparator | kMenuTitleSeparator)) != 0; }
bool IsPlainSeparator(const MenuItem& item) { return (item.flags & kMenuSeparator) != 0; }

// A keyword as a whole word of the option list, without regard to case: the
// first occurrence counts, and it stands at the start or after a blank,
// comma, colon or semicolon, and ends at the end or before one of those or
// "=". (The general list search takes no colon before a word; option texts
// such as "sub-menu:callback" separate their words with colons too.)
bool MenuHasKeyword(const char* optionText, const char* word) {
  const char* hit = StrFindNoCase(optionText, word);
  if (hit == nullptr) return false;
  if (hit != optionText && std::strchr(" ,:;", hit[-1]) == nullptr) return false;
  const char end = hit[std::strlen(word)];
  return end == 0 || std::strchr(" ,:;=", end) != nullptr;
}

}  // namespace

DWORD MenuParseItemKeywords(const char* optionText) {
  if (optionText == nullptr || *optionText == 0) return 0;
  DWORD flags = 0;
  for (const MenuKeyword& keyword : kMenuKeywords) {
    if (MenuHasKeyword(optionText, keyword.word)) flags |= keyword.flag;
  }
  if (MenuHasKeyword(optionText, "descending")) {
    flags |= kMenuDescending;
  } else if (MenuHasKeyword(optionText, "ascending")) {
    flags |= kMenuAscending;
  }
  return flags;
}

MenuRecord* MenuRecordCreate(const char* name, const char* className, HWND eventWindow, LONG widthSetting,
                             LONG heightSetting) {
  auto* record = new MenuRecord();
  record->name = CutName(name);
  if (className != nullptr) record->className = CutName(className);
  record->eventWindow = eventWindow;
  record->widthSetting = widthSetting;
  record->heightSetting = heightSetting;
  std::lock_guard<std::mutex> hold(g_menuRegistryLock);
  record->id = ++g_menuNextRecordId;
  MenuRegistry()[record->id] = record;
  return record;
}

void MenuRecordFree(DWORD id) {
  MenuRecord* record = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_menuRegistryLock);
    auto found = MenuRegistry().find(id);
    if (found == MenuRegistry().end()) return;
    record = found->second;
    MenuRegistry().erase(found);
  }
  MenuClearItems(record);
  if (record->element != nullptr) {
    record->element->Release();
    record->element = nullptr;
  }
  // A menu freed while it has a window takes the window with it.
  if (record->menuWindow != nullptr && IsWindow(record->menuWindow)) DestroyWindowCrossThread(record->menuWindow, FALSE);
  delete record;
}

MenuRecord* MenuRecordFromId(DWORD id) {
  if (id == 0) return nullptr;
  std::lock_guard<std::mutex> hold(g_menuRegistryLock);
  auto found = MenuRegistry().find(id);
  return found == MenuRegistry().end() ? nullptr : found->second;
}

MenuRecord* MenuRecordFromWindow(HWND menuWindow) {
  if (!IsOwnProcessWindow(menuWindow)) return nullptr;
  auto value = reinterpret_cast<UINT_PTR>(GetOwnWindowProp(menuWindow, "VMENUWINDOW"));
  if (value == 0 || value > 0xFFFFFFFFu) return nullptr;
  return MenuRecordFromId(static_cast<DWORD>(value));
}

size_t MenuRecordCount() {
  std::lock_guard<std::mutex> hold(g_menuRegistryLock);
  return MenuRegistry().size();
}

BOOL MenuClearItems(MenuRecord* record) {
  if (record == nullptr) return 0;
  HideMenuWindow(record);
  for (auto& item : record->items) {
    if (item->editWindow != nullptr) DestroyWindowCrossThread(item->editWindow, FALSE);
  }
  record->items.clear();
  return 1;
}

void MenuResetItemCaches(MenuRecord* record) {
  if (record == nullptr) return;
  record->currentIndex = -1;
  record->hoverStart = -1;
  for (auto& item : record->items) {
    item->lastDrawState = 0xFFFFFFFFu;
    MenuFreeLayoutCache(item.get());
    TimedItemDelete(item->links);
    item->links = nullptr;
  }
}

void MenuSetLayoutCacheFree(void (*release)(void* layout)) { g_menuLayoutFree.store(release); }

void MenuFreeLayoutCache(MenuItem* item) {
  if (item == nullptr || item->layoutCache == nullptr) return;
  if (auto release = g_menuLayoutFree.load()) release(item->layoutCache);
  item->layoutCache = nullptr;
}

MenuItem::~MenuItem() {
  MenuFreeLayoutCache(this);
  TimedItemDelete(links);
  if (imageList != nullptr) imageList->Release();
}

BOOL MenuInsertItem(DWORD flags, IUnknown* imageList, MenuRecord* record, LONG id, const char* text,
                    const char* script, LONG position, LONG iconIndex, const char* data) {
  if (record == nullptr) return 0;
  auto item = std::make_unique<MenuItem>();
  item->id = id;
  if (script != nullptr) item->script = script;
  item->imageList = imageList;
  if (imageList != nullptr) imageList->AddRef();
  item->iconIndex = iconIndex;
  if (flags & kMenuTitleSeparator) flags |= kMenuUnselectable | kMenuBold;
  if (flags & (kMenuDisabled | kMenuSeparator)) flags |= kMenuUnselectable;
  item->flags = flags;
  if (text != nullptr && *text != 0) item->text = ExpandVariablesText(text);
  if (data != nullptr) item->data = data;
  size_t at = position <= 0 ? 0 : static_cast<size_t>(position);
  if (at > record->items.size()) at = record->items.size();
  record->items.insert(record->items.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
  // A prepared menu shows the new item at once.
  MenuShowInsertedItem(record, static_cast<LONG>(at));
  return 1;
}

BOOL QORMenuInsertFlaggedItem(MenuRecord* record, const char* label, LONG position) {
  return MenuInsertItem(kMenuSeparator, nullptr, record, 0, label, nullptr, position, -1, nullptr);
}

BOOL MenuAppendCommand(const char* text, MenuRecord* record, LONG id) {
  return MenuInsertItem(0, nullptr, record, id, text, nullptr, kMenuAtEnd, -1, nullptr);
}

void MenuTidySeparators(MenuRecord* record) {
  if (record == nullptr) return;
  auto& items = record->items;
  size_t i = 1;
  while (i < items.size()) {
    const MenuItem& before = *items[i - 1];
    const MenuItem& current = *items[i];
    if (IsAnySeparator(before) && IsAnySeparator(current)) {
      // The list moves up by one either way; the survivor is compared next.
      if ((current.flags & kMenuTitleSeparator) == 0) {
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(i - 1));
      }
      continue;
    }
    ++i;
  }
  if (!items.empty() && IsPlainSeparator(*items.back())) items.pop_back();
  if (!items.empty() && IsPlainSeparator(*items.front())) items.erase(items.begin());
}

LONG MenuNextAutoId() { return ++g_menuAutoId; }

void MenuSetCurrentPopup(HWND menuWindow) { g_currentPopupMenu = menuWindow; }
HWND MenuCurrentPopup() { return g_currentPopupMenu; }

BOOL HidePopupMenu(HWND window) {
  if (window != nullptr) {
    HWND top = GetTopLevelWindow(window);
    if (top != nullptr && IsOwnProcessWindow(top) && GetOwnWindowProp(top, "IGNOREHIDEPOPUPMENU") != nullptr) {
      return 0;
    }
  }
  HWND current = g_currentPopupMenu;
  MenuRecord* record = MenuRecordFromWindow(current);
  if (record == nullptr) return 0;
  if (!record->sticky) {
    // Forgotten first: hiding runs the menu's own hide handling, which may
    // ask for the current popup menu to be hidden again.
    g_currentPopupMenu = nullptr;
    SetWindowPosSafe(current, SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE, nullptr, 0, 0, 0, 0);
  }
  return 1;
}
