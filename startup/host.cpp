// The host services table (see host.h).
#include "startup/host.h"

#include <mutex>

namespace {
std::mutex g_hostLock;
QORHostServices g_host;
}  // namespace

QORHostServices QORSetHostServices(const QORHostServices& services) {
  std::lock_guard<std::mutex> g(g_hostLock);
  QORHostServices previous = g_host;
  g_host = services;
  return previous;
}

// Installed once at start before any thread calls through it; read without
// the lock like the other process globals of start-up.
const QORHostServices& QORHost() { return g_host; }

BOOL HostInitBrowserHost() { return QORHost().initBrowserHost ? QORHost().initBrowserHost() : TRUE; }

void HostShutdownBrowserHost() {
  if (QORHost().shutdownBrowserHost) QORHost().shutdownBrowserHost();
}

BOOL HostCreateContainer(const char* name, const char* title, const char* page, int x, int y, int width, int height,
                         HWND parent, DWORD flags) {
  auto create = QORHost().createContainer;
  return create ? create(name, title, page, x, y, width, height, parent, flags) : FALSE;
}

BOOL HostMainContainerExists() { return QORHost().mainContainerExists ? QORHost().mainContainerExists() : FALSE; }


void* HostCreateVoiceEngineHost() {
  return QORHost().createVoiceEngineHost ? QORHost().createVoiceEngineHost() : nullptr;
}

void HostApplicationSettingsRead() {
  if (QORHost().applicationSettingsRead != nullptr) QORHost().applicationSettingsRead();
}
