// Start-up errors, the fatal exit, the single-instance hand-off and the
// process monitor.
#include "startup/fatal.h"

#include "core/heap.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/vars.h"
#include "startup/cmdline.h"
#include "startup/host.h"
#include "startup/globals.h"
#include "services/instance_command.h"
#include "services/pipe_send.h"

#include <plat/boxes.h>
#include <plat/clock.h>
#include <plat/errors.h>
#include <plat/heap.h>
#include <plat/process.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every way out of the process here, whether a start-up error, an accepted hand-off or the loss of
// the watched instance, goes through QORFatalExit, which reads the exit code from the shared
// process record. The error box and the hand-off therefore store their code there first, while the
// monitor leaves it as it is. A hand-off finds the other instance by a window title built from its
// name, and returns to the caller when start-up should go on.
QORFatalExitHook g_fatalHook = nullptr;

constexpr const char kInstanceTitleFormat[] =
    "QORHS Instance Name: \"%s\", QORHS GUID: \"{3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01}\"";

void TrimBlanks(std::string* s) {
  size_t b = s->find_first_not_of(" \t");
  // Text of blanks alone has no first character to cut from, so it is emptied here. Otherwise both
  // ends are kept: "  a b " gives b = 2, e = 4 and a length of 3.
  if (b == std::string::npos) {
    s->clear();
    return;
  }
  size_t e = s->find_last_not_of(" \t");
  *s = s->substr(b, e - b + 1);
}

}  // namespace

// Returns the previous hook so that a test can put it back; null restores the real process exit.
QORFatalExitHook QORSetFatalExitHook(QORFatalExitHook hook) {
  QORFatalExitHook old = g_fatalHook;
  g_fatalHook = hook;
  return old;
}

void QORFatalExit() {
  QORHSProcessState* p = QORHSProcess();
  if (p->instanceLock != nullptr) {
    CloseHandle(p->instanceLock);
    // Cleared so that a second pass, possible when a test hook throws, does not close the handle
    // twice.
    p->instanceLock = nullptr;
  }
  QORSetProcessState(0x80000000u);
  LogClose(LogGlobal());
  LONG code = p->exitCode;
  if (g_fatalHook != nullptr) g_fatalHook(code);
  ExitProcess(static_cast<UINT>(code));
}

LONG QORHSError(const char* description, DWORD code, const char* detail, BOOL fatal) {
  LogPrint("QORHSError: Description: \"%s\", Code: %08X", description != nullptr ? description : "", code);
  std::string caption = ExpandVariablesText("%applicationname% - Erro durante execução...");
  char head[64];
  // The box shows only the low 16 bits, so 0x80070005 reads 0005; the log line above and the exit
  // code keep the full value.
  std::snprintf(head, sizeof head, "Código: QORHS.%04X\r\n", code & 0xFFFFu);
  std::string text = head;
  if (description != nullptr && description[0] != '\0') {
    text += "\r\nDescrição: ";
    text += description;
    text += "\r\n";
  }
  if (detail != nullptr && detail[0] != '\0') {
    text += "\r\nURL: ";
    text += detail;
    text += "\r\n";
  }
  text += "\r\nSe este erro persistir, consulte seu serviço de suporte técnico ou tente reinstalar a aplicação.";
  // Expansion runs over the joined text, so variables inside the description or detail are
  // replaced too.
  text = ExpandVariablesText(text);
  int answer = MessageBoxA(nullptr, text.c_str(), caption.c_str(),
                           MB_ICONHAND | MB_SYSTEMMODAL | (fatal ? MB_OK : MB_OKCANCEL));
  // Cancel, or a box that could not be shown (answer 0), ends the process even for a non-fatal
  // error.
  if (fatal || answer != IDOK) {
    // A start-up failure must not look like success to whoever started us.
    QORHSProcessState* p = QORHSProcess();
    // An exit code that was already set wins over the error code.
    if (p->exitCode == 0) p->exitCode = static_cast<LONG>(code);
    QORFatalExit();
  }
  return 1;
}

bool BuildInstanceTitle(char* out, size_t size, const char* name) {
  if (out == nullptr || size == 0) return false;
  int n = std::snprintf(out, size, kInstanceTitleFormat, name != nullptr ? name : "");
  // snprintf returns the length it needed without the terminator, so n equal to size is already a
  // cut. The fixed text takes 77 characters, which leaves 51 for the name in a 129-byte buffer.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return false;
  }
  return true;
}

void HandOffToRunningInstance(const char* instanceName) {
  QORHSProcessState* p = QORHSProcess();
  DWORD start = GetTickCount();
  char title[kQORInstanceTitleSize];
  if (!BuildInstanceTitle(title, sizeof title, instanceName)) {
    LogPrint("HandOffToRunningInstance: instance name too long, no hand-off");
    return;
  }
  HWND found = nullptr;
  for (;;) {
    // A main window of this process or, through the desktop bus, of another.
    found = FindWindowExA(nullptr, nullptr, "QORHS Main Window", title);
    // Also the normal end of a restart wait: the old instance has closed and this one carries on
    // starting.
    if (found == nullptr) return;
    if (!p->restart) break;
    // The unsigned difference stays right when the tick count wraps. After ten seconds the restart
    // is given up and the command line is handed over as in a plain launch.
    if (GetTickCount() - start >= 10000) {
      p->restart = FALSE;
      break;
    }
    LogPrint("HandOffToRunningInstance: restart - waiting for \"%s\" to close", instanceName);
    Sleep(1000);
  }
  std::string line = ProcessCommandLine();
  TrimBlanks(&line);
  // The size check keeps a lone quote from making size - 2 wrap around.
  if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') &&
      (line.back() == '"' || line.back() == '\'')) {
    line = line.substr(1, line.size() - 2);
  }
  std::vector<char> text(line.begin(), line.end());
  text.push_back('\0');
  QORHSCommandHeader* answer = QORHSInstanceSendCommand(title, static_cast<int>(line.size()), found,
                                                        QORHSMC_QORHSINSTANCEMSG, text.data(), 5000, QORHSIC_WAIT);
  // The verdict is taken before the answer block is freed; no answer counts as not accepted, and
  // the function then returns so start-up continues.
  const bool accepted = answer != nullptr && answer->result == 0x2002;
  if (answer != nullptr) HeapFree(GetProcessHeap(), 0, answer);
  if (accepted) {
    p->exitCode = 0;
    LogPrint("HandOffToRunningInstance: handed over to \"%s\"", instanceName);
    QORFatalExit();
  }
}

bool WatchedInstanceAlive(const char* watchedName, DWORD maxWaits) {
  HANDLE pipe = IPCMsgOpenPipe(watchedName, maxWaits);
  if (pipe != INVALID_HANDLE_VALUE && pipe != nullptr) {
    CloseHandle(pipe);
    return true;
  }
  // Missing, or busy through every wait (an instance that no longer serves
  // its pipe): gone.
  return false;
}

DWORD MonitorMainProcess(void* unused) {
  (void)unused;
  // Points into the process record rather than at a copy, so later changes to the name reach the
  // next probe.
  const char* watched = QORHSProcess()->watchedName;
  for (;;) {
    if (!WatchedInstanceAlive(watched)) {
      LogPrint("MonitorMainProcess: Finalizing current process. \"%s\" is not alive anymore", watched);
      QORFatalExit();
    }
    Sleep(1000);
  }
}
