// The container's optical zoom: given to its browser when the router handles
// the container's zoom message, and once at the first completed document.
#pragma once
#include "core/sharedhandle.h"

#include <plat/types.h>

struct QORBASECONTAINER;

// Gives the container's browser its zoom percent (optical zoom, no prompt);
// 1 when the browser took it, 0 for an unusable container, one without a
// browser or a refused value.
LONG QORIBCApplyZoom(const SharedHandle<QORBASECONTAINER>& container);

// Installs the router's handling of the zoom message (once per process).
void QORInstallBrowserEvents();
