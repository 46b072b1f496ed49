// Property lists: keyed lists of "section.key" names whose parameters point to
// the values (settings, class definitions, skin classes, window properties).
// Keys compare case-sensitively and are held in ascending byte order, so a
// section's item is followed by the keys that continue it with "-", then ".",
// then a letter or digit.
#pragma once
#include "core/list.h"

#include <plat/types.h>

// New heap text "section.key", or the key alone when the section is null or
// empty (a null key counts as empty). Freed with HeapFree.
char* MakeQualifiedKey(const char* key, const char* section);

// Stores a heap copy of the value (an empty text for null) under the key,
// replacing (and freeing) an existing value. Returns 1, or 0 (nothing stored)
// for a null or empty key, a holder without a list or a frozen list.
LONG PropListSetValue(LLListHolder* holder, const char* key, const char* value);
// 1 when the item with exactly this key was removed, else 0.
LONG PropListRemoveKey(LLListHolder* holder, const char* key);
bool PropListHasKey(LLListHolder* holder, const char* section, const char* key);
// The value under the qualified key, else the default; found (when given) is
// set to 1 or 0. The pointer stays valid until the property is replaced or
// removed.
void* PropListGetValue(LLListHolder* holder, const char* section, const char* key, void* defaultValue,
                       LONG* found);
// New unkeyed list of the children of the qualified key (the key must be an
// item of its own, else null): direct children only unless deep, filtered by
// the comma-separated wildcard list nameFilter when given. Items are text
// items with a copy of the full key, the same parameter and value (not owned)
// and the source's sequence numbers. The caller deletes it with LLListDelete.
LLList* PropListGetSection(LLListHolder* holder, const char* section, const char* key, const char* nameFilter,
                           BOOL deep);
// Parameter of the item whose key matches case-insensitively, else the
// default; found is set when given. A null list returns the default and
// leaves found alone.
void* LLListGetParamByKey(const char* key, LLList* list, void* defaultValue, LONG* found);
