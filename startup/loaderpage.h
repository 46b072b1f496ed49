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
// Puts the content (a process-heap block of *size bytes, freed here) inside
// the labelled block QORLOADER: "QORLOADER: {" CR LF in front, CR LF "}"
// behind, a byte-order mark kept in front (behind FF FE both are written in
// UTF-16LE). Gives the new block; *size becomes its length.
BYTE* WrapLoaderScript(BYTE* content, DWORD* size);
// True once for the recorded loader script: when the address (with or
// without "qor:") names it, any case, the record is cleared and the answer
// is true; any later request of it is served as it is.
BOOL TakeLoaderScriptRecord(const char* address);
// Drops every in-memory page (teardown and tests).
void ResetLoaderMemoryPages();
