// Built-in modules and plug-ins, for the data-file module functions.
#pragma once
#include <plat/types.h>

namespace plat::sys {
// True for handles of built-in modules and plug-ins.
bool IsDynamicModule(HMODULE h);
// A built-in module or a loaded plug-in by name; null with 126.
HMODULE FindModuleByName(const char* name);
// FreeLibrary of a built-in module (always TRUE) or a plug-in (counted).
BOOL FreeDynamicModule(HMODULE h);
// LoadLibraryA, the needs of a plug-in given by a drive or rooted path that
// sit in its own folder loaded from there first.
HMODULE LoadLibraryFolderFirst(LPCSTR path);
}  // namespace plat::sys
