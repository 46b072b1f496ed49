// Thread-portable VARIANT copies.
#include "ui/variant_handle.h"

#include "core/comptr.h"

void VariantCopyFromHandle(VARIANT* destination, const VariantHolder* holder) {
  if (!destination) return;
  VariantInit(destination);
  if (!holder) return;
  if (holder->cookie) {
    // A reference for this thread; empty when the object has left the table.
    if (IDispatch* dispatch = GITGetDispatch(holder->cookie)) {
      destination->vt = VT_DISPATCH;
      destination->pdispVal = dispatch;
    }
    return;
  }
  VariantCopy(destination, &holder->value);
}
