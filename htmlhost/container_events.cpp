// Events of native modules delivered to a container's document script.
#include "htmlhost/container_events.h"

#include "htmlhost/calls/apc.h"
#include "script/return_data.h"

#include <string>

namespace {

class DeliveryTarget final : public QORScriptTarget {
 public:
  explicit DeliveryTarget(HWND window) : window_(window) {}
  LONG InvokeEvent(const char* name, VARIANT* args, UINT count, DWORD flags) override {
    if (name == nullptr || *name == 0) return QORAPC_NOTFOUND;
    std::u16string wide;
    for (const char* p = name; *p; ++p) wide += static_cast<char16_t>(static_cast<unsigned char>(*p));
    JSARRAY list;
    for (UINT i = 0; i < count; ++i) QORArgListAddVariant(&list, &args[i]);
    // Only the queue bit of the caller's flags is kept: every event is
    // spread into separate arguments, answers with a code and carries no
    // container object in front of its arguments.
    const DWORD delivery = (flags & QORAPC_COALESCE) | QORAPC_EXPAND | QORAPC_RESULTCODE | QORAPC_NOIBC;
    return QORInvokeEvent(window_, wide.c_str(), &list, nullptr, delivery, nullptr, 0, nullptr, {});
  }

 private:
  HWND window_;
};

}  // namespace

std::shared_ptr<QORScriptTarget> QORNewContainerEventTarget(HWND window) {
  return std::make_shared<DeliveryTarget>(window);
}
