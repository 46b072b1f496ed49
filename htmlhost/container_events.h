// The script target of a container in the running product: events of native
// modules (the SIP user agent among them) reach the functions of the
// container's document through call delivery, on the document's thread.
#pragma once
#include "htmlhost/browser_container.h"

#include <memory>

// A target that delivers each event to the document of the container window:
// the arguments become the function's arguments in order, the handler's
// answer comes back as a code (a number as it is, true 8193, false 8194).
// With flag bit 0 the event is queued and not waited for. The target names
// the container by its window only, so it keeps no container alive.
std::shared_ptr<QORScriptTarget> QORNewContainerEventTarget(HWND window);
