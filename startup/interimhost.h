// The interim host: the host services of startup/host.h done with the least
// start-up needs. The browser host records each container request and, in
// place of rendering the page, reads what the page asks for from <meta> tags;
// the main window closes when the container does. Instance commands travel
// over a per-user pipe named after the instance title. Each service logs that
// it is the interim one; tests use the records below.
#pragma once
#include "startup/host.h"

#include <string>

// The last container request, as recorded.
struct InterimContainerRequest {
  std::string name;
  std::string title;
  std::string page;
  int x = 0, y = 0, width = 0, height = 0;
  DWORD flags = 0;
};
// The page's <meta> tags read by QORIBCCreate:
// - name="qorhs-fake-exit-code" content="N": the exit code the page sets
//   (stands in for script setting it);
// - name="qorhs-fake-stay-open" content="ms": how long the container stays
//   open before it closes (0 or absent: it closes when the message loop next
//   runs), which destroys the main window and ends the process's main loop;
// - name="qorhs-fake-ready" content="1": the application is ready (the
//   start-up time line in the log).
int InterimBrowserHostCreateCount();
InterimContainerRequest InterimBrowserHostLastRequest();
// Makes QORIBCCreate fail (tests).
void InterimBrowserHostFailCreate(BOOL fail);
// Private message of the interim container to the main window: close now.
constexpr UINT kInterimContainerCloseMessage = 0x8000u + 0x0F1u;

// Instance commands: the pipe lives in the per-user 0700 folder and both ends
// check the peer (same user only). The server answers command -2 (a handed
// command line, logged) with 0x2002 and other commands with 0. The instance
// pipe server named after ipcid accepts and drops its clients.
