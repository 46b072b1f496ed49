// The host services start-up calls, as a table that the application (app/)
// fills at start: the browser host that opens containers, the window
// procedures of the container's own classes and the voice-engine host.
// Start-up includes none of the subsystems that provide them; an entry left
// empty answers as said with each.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

struct QORHostServices {
  // ---- browser host ----
  // Prepares the browser engine before the first container opens; FALSE
  // fails the start. Empty: nothing to prepare (TRUE).
  BOOL (*initBrowserHost)() = nullptr;
  void (*shutdownBrowserHost)() = nullptr;
  // Opens a container window on the page; FALSE when it cannot be created
  // (empty: FALSE).
  BOOL (*createContainer)(const char* name, const char* title, const char* page, int x, int y, int width,
                          int height, HWND parent, DWORD flags) = nullptr;
  // Whether the application's main container exists (empty: FALSE).
  BOOL (*mainContainerExists)() = nullptr;

  // ---- window procedures of the container's classes (empty: DefWindowProcA) ----
  WNDPROC mainWindowProc = nullptr;
  WNDPROC ctrlWindowProc = nullptr;
  WNDPROC containerWindowProc = nullptr;
  WNDPROC menuWindowProc = nullptr;
  WNDPROC messageBoxWindowProc = nullptr;
  // Registers the container's six window classes; 0, or the start-up code of
  // the class that failed. Empty: the procedures above are registered here.
  DWORD (*registerWindowClasses)(HINSTANCE instance) = nullptr;

  // ---- voice-engine host ----
  // Creates the process's shared voice-engine host (once) and makes it the
  // host of the calls; empty: the process has none.
  void* (*createVoiceEngineHost)() = nullptr;

  // ---- application settings ----
  // Called once the loader's settings were read, so that the subsystems get
  // the application's name, version and network settings. Empty: nothing.
  void (*applicationSettingsRead)() = nullptr;
};

// Replaces the table (a copy is kept); answers the previous one.
QORHostServices QORSetHostServices(const QORHostServices& services);
// The installed table.
const QORHostServices& QORHost();

// Calls through the table with the answers of an empty entry.
BOOL HostInitBrowserHost();
void HostShutdownBrowserHost();
BOOL HostCreateContainer(const char* name, const char* title, const char* page, int x, int y, int width, int height,
                         HWND parent, DWORD flags);
BOOL HostMainContainerExists();
void* HostCreateVoiceEngineHost();
void HostApplicationSettingsRead();
// The procedure of a class: the table's, else DefWindowProcA.
inline WNDPROC HostWindowProc(WNDPROC proc) { return proc != nullptr ? proc : DefWindowProcA; }
