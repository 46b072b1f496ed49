// The Core script: a JScript text prepared once per process (from the file
// the settings name, else from the executable's enciphered resource) behind
// a conditional-compilation header. The cache is locked; it is freed when
// the browser host stops.
#pragma once
#include <plat/types.h>

#include <string>

// True when the Core script is ready (or was before); false when it could
// not be read, deciphered or expanded (nothing is cached; a later call tries
// again).
BOOL LoadCoreScript();
// A copy of the cached text (empty while none).
std::string CoreScriptText();
// Puts the new language code behind "@qorhslang=" in the cached header (the
// start-up's language-change hook; nothing while no text is cached).
void CoreScriptLanguageChanged(DWORD id);
// Drops the cache.
void FreeCoreScript();
