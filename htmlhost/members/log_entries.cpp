// Delivery of parseable log entries (see log_entries.h).
#include "htmlhost/members/log_entries.h"

#include "htmlhost/browser_container.h"
#include "htmlhost/calls/apc.h"
#include "script/log_entries.h"

#include <plat/ole.h>
#include <plat/user.h>

namespace {

constexpr int kBrowserHostControlId = 2000;

struct Delivery {
  SharedHandle<QORBASECONTAINER> container;
  const WCHAR* callback;
};

bool Deliver(CQORDispatchEx* entry, void* context) {
  auto* d = static_cast<Delivery*>(context);
  if (d->callback == nullptr || d->callback[0] == 0 || !d->container.HasObject()) return true;
  HWND top = GetAncestor(d->container->window, GA_ROOT);
  if (top == nullptr || !IsWindow(top)) return true;  // no window: the entry is dropped
  // The top-level window's browser host control takes the entries; a
  // top-level window without one is the container itself.
  HWND host = GetDlgItem(top, kBrowserHostControlId);
  if (host != nullptr) top = host;
  VARIANT argument;
  VariantInit(&argument);
  argument.vt = VT_DISPATCH;
  argument.pdispVal = static_cast<IDispatchEx*>(entry);
  entry->AddRef();
  const LONG code = QORDeliverAPC(top, d->callback, nullptr, d->container, &argument, nullptr, QORAPC_RESULTCODE,
                                  nullptr, 0, nullptr);
  VariantClear(&argument);
  return code != QORAPC_FALSE;
}

}  // namespace

BOOL ReadParseableLogEntries(const char* path, SharedHandle<QORBASECONTAINER> container, const WCHAR* callback) {
  Delivery d{container, callback};
  const HWND owner = container.HasObject() ? container->window : nullptr;
  return QORReadLogEntriesFile(path, owner, Deliver, &d);
}
