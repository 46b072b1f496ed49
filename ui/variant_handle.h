// A VARIANT kept for another thread (core's VariantHolder) made usable on
// the calling thread.
#pragma once
#include <plat/ole.h>

#include "core/variant.h"

// An interface parked in the global interface table is fetched for this
// thread as VT_DISPATCH (empty when it has left the table); any other value
// is copied. Nothing for a null
// destination; an empty destination for a null holder.
void VariantCopyFromHandle(VARIANT* destination, const VariantHolder* holder);
