// Thread-portable VARIANT copies.
#include "ui/variant_handle.h"

#include "core/comptr.h"

void VariantCopyFromHandle(VARIANT* destination, const VariantHolder* holder) {
  if (!destination) return;
  VariantInit(destination);
  if (!holder) return;
  if (holder->cookie) {
    IDispatch* dispatch = GITGetDispatch(holder->cookie);  // a reference for this thread
    destination->vt = VT_DISPATCH;
    destination->pdispVal = dispatch;
    return;
  }
  VariantCopy(destination, &holder->value);
}
