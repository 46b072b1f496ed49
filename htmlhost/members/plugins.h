// Native plug-ins seen from the container: the QORHS members that load,
// call and unload them, and the export plug-ins call script through.
#pragma once
#include <plat/types.h>

#include <cstdint>

// Installs the plug-in members of the QORHS object and the destruction of
// plug-in handles.
void QORInstallPluginMembers();
// Plug-ins loaded and not yet unloaded (tests and diagnostics).
LONG QORPluginLiveCount();

// Exported by the container (see qorhs_plugin.h).
extern "C" int32_t QORPlugInInvokeSZInterface(HWND window, const char* name, const char* text, uint32_t flags);
