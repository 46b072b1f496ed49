// Keyed value lists and element events with arguments (see dispatch_lists.h).
#include "htmlhost/calls/dispatch_lists.h"

#include "core/list.h"
#include "core/variant.h"
#include "htmlhost/calls/apc.h"
#include "script/return_data.h"

bool DispatchValueListRemove(const WCHAR* name, LLList* list) {
  if (name == nullptr || list == nullptr) return false;
  // Held until the return, because the position found is only meaningful while the list cannot
  // change between the search, the read and the removal.
  LLListGuard lock(list);
  const LONG position = LLListFindWide(list, name, LLCMP_CASE);
  if (position < 0) return false;
  const auto* item = static_cast<const LLITEM*>(LLListGetItem(list, position, TRUE));
  // Worked out before the removal, since the item must not be read once its entry is gone.
  const bool holder = item != nullptr && item->destroy == LLItemDestroyVariantHolder && item->param != nullptr;
  // The item's destroy callback frees the holder.
  LLListRemoveAt(list, position);
  return holder;
}

VARIANT_BOOL FireElementEventWithArgs(IDispatch* element, const WCHAR* event, const WCHAR* dataName, JSARRAY* list,
                                      VARIANT* result) {
  VARIANT value;
  VariantInit(&value);
  const bool withData = list != nullptr && dataName != nullptr && *dataName != 0;
  // An empty list leaves the value VT_EMPTY, yet the data name is still passed on with it.
  if (withData && QORArgListCount(list) > 0) QORArgListToSafeArray(list, &value);
  const VARIANT_BOOL fired =
      QORFireElementEvent(element, event, withData ? dataName : nullptr, withData ? &value : nullptr, result);
  // Frees the array built from the list once the event has been fired; it does nothing to a value
  // left empty.
  VariantClear(&value);
  return fired;
}
