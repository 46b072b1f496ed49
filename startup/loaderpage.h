// The loader page: a bare script file given where a page is expected becomes
// a complete page that runs the script inside the labelled block QORLOADER
// and ends the application when it has loaded (unless "@noclose" cleared the
// handler). Built pages stay in memory under "qor:" addresses that the
// protocol serves.
#pragma once
#include <plat/types.h>

#include "core/wbflags.h"

#include <cstddef>


// Returns a new heap text with the address to open, or null. A source that
// is not a script file (and not page text) is answered as it is.
char* BuildLoaderPage(const char* source, DWORD windowFlags, void* container);

// The instance cookie folder under which in-memory pages are addressed
// (set by the launch; empty until then).
void SetInstanceCookiePath(const char* path);

// The text of an in-memory page by its address (with or without "qor:",
// escaped or not): a new heap copy and its length, or null.
char* FindLoaderMemoryPage(const char* address, DWORD* length);
// The source path of the last script built into a page (heap copy), or null.
char* GetCurrentLoaderScript();
// Drops every in-memory page (teardown and tests).
void ResetLoaderMemoryPages();
