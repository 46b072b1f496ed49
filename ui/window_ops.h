// Window operations shared by the window procedures and the skin code.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

// True when the window (of this process) has a direct child with control id
// 2000 whose container is usable.
bool HasChildBrowserContainer(HWND window);
// Installs the procedure on a window of this process unless its window
// record already keeps a replaced procedure; the replaced one is kept in the
// record (RemoveWindowParam puts it back). True when installed now.
bool SubclassWindowOnce(HWND window, WNDPROC procedure);
