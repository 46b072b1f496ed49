// Keyed value lists of script objects and element events fired with an
// argument list.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>

struct LLList;
struct JSARRAY;

// Under the list's lock removes the entry whose UTF-16 name is exactly the
// name; a VARIANT holder it owns (LLItemDestroyVariantHolder) is freed with
// it. True when a holder was freed, false when the entry held none or no
// entry has the name.
bool DispatchValueListRemove(const WCHAR* name, LLList* list);

// Fires the DOM event on the element (QORFireElementEvent) with the
// argument list as a VT_ARRAY | VT_VARIANT vector set on the event object
// under the data name (empty for an empty list); without a list or a data
// name no data is set. The result receives what QORFireElementEvent answers.
VARIANT_BOOL FireElementEventWithArgs(IDispatch* element, const WCHAR* event, const WCHAR* dataName, JSARRAY* list,
                                      VARIANT* result);
