// Delivery of parseable log entries (script/log_entries.h) to a page.
#pragma once
#include "core/sharedhandle.h"

#include <plat/types.h>

struct QORBASECONTAINER;

// Reads the file's entries and calls the page function named callback (the
// container's QORIBC object and the entry object as its arguments) in the
// top-level window of the container, once for each entry that has Type and
// Id; a function that returns false stops the reading. True when at least one
// entry was found and none was too long; false for an unreadable file.
BOOL ReadParseableLogEntries(const char* path, SharedHandle<QORBASECONTAINER> container, const WCHAR* callback);
