// Message-box records and link activation.
#include "ui/message_box_record.h"

#include "ui/container_record.h"
#include "ui/input_checks.h"
#include "ui/text_out.h"
#include "ui/window_helpers.h"

#include <plat/handles.h>
#include <plat/process.h>

#include <atomic>
#include <cstring>
#include <string>

namespace message_box_record {

// Stamps message box records as they are built, finds them again from a window property, and
// carries out clicks on links. A click goes from item index to address, then to the window it acts
// for. Scripts go to the installed procedure or the nearest usable container, web and mail
// addresses to the shell. The counters and the script procedure are shared by the whole process.
volatile LONG g_boxInstances = 0;
std::atomic<LONG> g_boxesAlive{0};
std::atomic<QORLinkScriptProc> g_linkScriptProc{nullptr};

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The window of the browser container that owns the window: the nearest
// window up the owner chain that has one.
HWND OwningContainerWindow(HWND window) {
  // The limit of 64 steps ends the climb even if the chain loops. The owner is tried before the
  // parent at each step.
  for (int depth = 0; window != nullptr && depth < 64; ++depth) {
    SharedHandle<QORBASECONTAINER> c = GetWindowContainer(window);
    if (QORBaseContainerIsUsable(c)) return c->window;
    HWND next = GetNonDesktopOwner(window);
    if (next == nullptr) next = GetNonDesktopParent(window);
    window = next;
  }
  return nullptr;
}

}  // namespace message_box_record

using namespace message_box_record;

QORMESSAGEBOX::QORMESSAGEBOX() {
  // The tag and size given here are the ones MessageBoxFromWindow checks before it casts a
  // property value.
  QORRecordStamp(this, QOR_TAG_MESSAGEBOX, &g_boxInstances, sizeof(QORMESSAGEBOX));
  VariantInit(&value);
  ++g_boxesAlive;
}

QORMESSAGEBOX::~QORMESSAGEBOX() {
  VariantClear(&value);
  QORRecordUnstamp(this);
  --g_boxesAlive;
}

LONG MessageBoxRecordsAlive() { return g_boxesAlive.load(); }

QORMESSAGEBOX* MessageBoxFromWindow(HWND window) {
  void* value = GetOwnWindowProp(window, "MESSAGEBOX::DATA");
  if (value == nullptr || !QORIsTypedRecord(value, sizeof(QORMESSAGEBOX), QOR_TAG_MESSAGEBOX)) return nullptr;
  return static_cast<QORMESSAGEBOX*>(value);
}

QORLinkScriptProc QORSetLinkScriptProc(QORLinkScriptProc proc) { return g_linkScriptProc.exchange(proc); }

int MessageBoxLinkActivate(const QORTextOutRecord* items, HWND window, const int* itemState) {
  if (items == nullptr || itemState == nullptr || *itemState < 0) return 0;
  const QORTextItem* item = items->items;
  // Index 0 is the first item and 2 takes two steps to the third; an index past the end leaves
  // null, which answers 0.
  for (int i = 0; item != nullptr && i < *itemState; ++i) item = item->next;
  if (item == nullptr) return 0;
  const char* address = item->data != nullptr ? item->data->link : nullptr;
  if (address == nullptr || *address == '\0') return 1;

  // A control inside a box acts for the box's owner, because the script belongs to the page behind
  // the box. A null owner finds no container, so nothing is posted.
  HWND target = window;
  if (HWND parent = GetNonDesktopParent(window))
    if (QORMESSAGEBOX* box = MessageBoxFromWindow(parent)) target = box->owner;

  if (StartsWith(address, "javascript:") || StartsWith(address, "js:")) {
    // Skips the prefix: 3 characters for "js:", 11 for "javascript:".
    const char* script = address + (address[0] == 'j' && address[1] == 's' && address[2] == ':' ? 3 : 11);
    if (QORLinkScriptProc run = g_linkScriptProc.load()) {
      run(target, script);
    } else if (HWND container = OwningContainerWindow(target)) {
      PostAsyncScript(container, script);
    }
    return 1;
  }
  if (StartsWith(address, "mailto:") || StartsWith(address, "http:") || StartsWith(address, "https:") ||
      StartsWith(address, "www.")) {
    // The opener knows "www." addresses only as web addresses.
    const std::string file = StartsWith(address, "www.") ? std::string("http://") + address : std::string(address);
    SHELLEXECUTEINFOA info{};
    info.cbSize = sizeof info;
    info.fMask = 0x540;  // no-close-process, DDE wait, no UI
    info.lpVerb = "open";
    // The pointer refers to the local string's buffer, so that string must outlive the call.
    info.lpFile = file.c_str();
    info.lpParameters = "";
    info.nShow = SW_SHOW;
    // The opener gets the address as its one argument, without a shell.
    if (ShellExecuteExA(&info) && info.hProcess != nullptr) CloseHandle(info.hProcess);
  }
  return 1;
}
