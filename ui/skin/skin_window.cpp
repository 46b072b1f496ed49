// Services of the container's window procedures: the created-window list,
// the first message step, the alert box, the call-delivery steps the HTML
// host installs, and the destroy callback of cached class definitions.
#include "ui/skin/skin.h"

#include "core/list.h"
#include "core/record.h"

#include <plat/boxes.h>
#include <plat/user.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace skin_window {

constexpr size_t kAlertTextMax = 1024;
// In pixels, as WM_MEASUREITEM expects.
constexpr UINT kComboItemHeight = 15;

// Both stay null until QORSetAPCWindowHooks runs; the delivery functions below then do without
// them.
std::atomic<void (*)(SharedHandle<QORAPCCall>, HWND)> g_post{nullptr};
std::atomic<LONG (*)(SharedHandle<QORAPCCall>)> g_cancel{nullptr};

}  // namespace skin_window

using namespace skin_window;

// The list is created on the first call and shared by all later ones.
LLList* QORCreatedWindowList() {
  static LLList* list = LLListCreate(nullptr);
  return list;
}

void QORForgetCreatedWindow(HWND window) {
  LLList* list = QORCreatedWindowList();
  LLListLock(list);
  // Runs from the end because a removal shifts the later entries down; going on after a match also
  // drops a window that was recorded twice.
  for (LONG i = LLListCount(list) - 1; i >= 0; --i)
    if (LLListGetValue(list, i) == window) LLListRemoveAt(list, i);
  LLListUnlock(list);
}

LONG PreprocessWindowMessage(LPARAM lParam, HWND window, UINT message) {
  switch (message) {
    case WM_CREATE:
    case WM_INITDIALOG:
      LLListInsert(QORCreatedWindowList(), window, 0, 0x7FFFFFFF, nullptr, window, LLITEM_POINTER);
      return 0;
    case WM_MEASUREITEM: {
      auto* mis = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam);
      // Answers 0 for other control types and leaves their height untouched.
      if (!mis || mis->CtlType != ODT_COMBOBOX) return 0;
      mis->itemHeight = kComboItemHeight;
      return 1;
    }
    default:
      return 0;
  }
}

// The format follows printf rules. The formatted part holds at most 1023 characters; the title is
// not limited. Tabs are dropped from both, and a null title or format just leaves its part empty.
LONG ShowAlertBox(const char* title, const char* format, ...) {
  char text[kAlertTextMax];
  text[0] = '\0';
  if (format) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);  // longer text is cut
    va_end(args);
  }
  std::string shown;
  if (title) shown = title;
  shown += "\r\n\r\n";
  shown += text;
  std::string clean;
  clean.reserve(shown.size());
  for (char c : shown)
    if (c != '\t') clean.push_back(c);
  MessageBoxA(nullptr, clean.c_str(), "Alert", MB_OK);
  return 1;
}

LONG SkinFreeDefinitionItem(LLITEM* item, void*) {
  // The item is checked before its value is read; a rejected item gives 0, while a valid one
  // without a value still gives 1.
  if (!item || !QORIsValidPointer(item, sizeof(LLITEM)) || !QORCheckTag(QOR_TAG_LLITEM, item)) return 0;
  if (item->value) {
    LLListHolderDelete(static_cast<LLListHolder*>(item->value));
    // Cleared so that a second call on the same item does not delete the holder again.
    item->value = nullptr;
  }
  return 1;
}

// A null member uninstalls that hook. The two are stored one after the other, not as a pair.
void QORSetAPCWindowHooks(const QORAPCWindowHooks& hooks) {
  g_post.store(hooks.post);
  g_cancel.store(hooks.cancel);
}

void QORAPCPostToWindow(SharedHandle<QORAPCCall> call, HWND target) {
  // Loaded once, so the pointer tested is the one called even if the hooks change meanwhile.
  // Without a hook nothing is posted.
  if (auto post = g_post.load()) post(call, target);
}

LONG QORAPCCancelTimeout(SharedHandle<QORAPCCall> call) {
  if (auto cancel = g_cancel.load()) return cancel(call);
  // Without a hook the cancel is reported as done.
  return 1;
}
