// The diagnostics sources of the application (see diagnostics.h).
#include "app/diagnostics.h"

#include <plat/env.h>
#include <plat/heap.h>
#include <plat/path.h>
#include <plat/process.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/voicehost.h"
#include "core/diag.h"
#include "core/list.h"
#include "core/sysprobe.h"
#include "core/timer.h"
#include "engine/device/audio_device.h"
#include "engine/voice/voe_video_sync.h"
#include "engine/voice/voice_engine_impl.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/members/dialog_members.h"
#include "script/handle_object.h"
#include "sip/sip_dialogs.h"
#include "sip/sip_media.h"
#include "sip/sip_socket.h"
#include "sip/sip_transaction.h"
#include "sip/voice_engine_host.h"
#include "sound/play_job.h"
#include "startup/globals.h"
#include "startup/dict.h"
#include "startup/settings.h"
#include "startup/skiff.h"
#include "ui/window_records.h"

namespace {

constexpr char kCaptureClass[] = "QORHSDiagnosticsFile";
constexpr WPARAM kLastLine = static_cast<WPARAM>(static_cast<DWORD>(-30) & 0xFFFFu);

std::string g_file;                    // QORHS_DIAGNOSTICS, read at install
std::atomic<HWND> g_capture{nullptr};  // the hidden window of the main thread
std::string* g_pass = nullptr;

// Rewrites the file in one step, so a reader never sees half a pass.
void WriteCaptureFile(const std::string& text) {
  const std::string temporary = g_file + ".part";
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) return;
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !written) {
    std::remove(temporary.c_str());
    return;
  }
  std::rename(temporary.c_str(), g_file.c_str());
}

// The jitter buffer of every channel of the shared engine, one line each:
// "Jitter buffer: channel <n>: current <ms> ms, preferred <ms> ms, loss <%>,
// discard <%>, expand <%>, preemptive <%>, accelerate <%>". The rates cover
// the time since the previous pass (reading them starts them afresh). Then
// the line of the engine's audio device.
std::string VoiceEngineLines() {
  auto* host = static_cast<VoiceEngineHost*>(SharedVoiceEngineHost());
  if (!host || !host->engine) return {};
  auto* engine = static_cast<vox::VoiceEngineImpl*>(host->engine);
  int32_t ids[64];
  int32_t count = static_cast<int32_t>(std::size(ids));
  engine->channel_manager().GetChannelIds(ids, count);
  vox::VoEJbufStats* stats = vox::VoEJbufStats::GetInterface(host->engine);
  if (!stats) return {};
  auto percent = [](uint16_t q14) { return q14 * 100.0 / 16384.0; };
  std::string lines;
  for (int32_t i = 0; i < count && i < static_cast<int32_t>(std::size(ids)); ++i) {
    vox::ACMNetworkStatistics n{};
    if (stats->GetNetworkStatistics(ids[i], n) != 0) continue;  // ended meanwhile
    char line[256];
    std::snprintf(line, sizeof line,
                  "Jitter buffer: channel %d: current %u ms, preferred %u ms, loss %.2f %%, discard %.2f %%, "
                  "expand %.2f %%, preemptive %.2f %%, accelerate %.2f %%\n",
                  static_cast<int>(ids[i]), static_cast<unsigned>(n.currentBufferMs),
                  static_cast<unsigned>(n.preferredBufferMs), percent(n.packetLossRate), percent(n.discardRate),
                  percent(n.expandRate), percent(n.preemptiveRate), percent(n.accelerateRate));
    lines += line;
  }
  stats->Release();
  // The engine's audio device: "Audio device: render underruns <n>", the
  // times its render side found nothing written ahead of the endpoint.
  uint32_t underruns = 0;
  if (vox::AudioDeviceModule* device = engine->audio_device(); device && device->RenderUnderruns(underruns) == 0)
    lines += "Audio device: render underruns " + std::to_string(underruns) + "\n";
  return lines;
}

// Adds a line to the pass; the SIP line closes the pass and rewrites the file.
void RecordLine(WPARAM wParam, const char* text) {
  if (!g_pass) g_pass = new std::string();
  if (text) {
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    *g_pass += line + "\n";
  }
  if (wParam == kLastLine) {
    char extra[96];
    std::snprintf(extra, sizeof extra, "Handles: %ld\nTimers: %ld\n", static_cast<long>(QORHandleTableCount()),
                  static_cast<long>(QORTimerCount()));
    WriteCaptureFile(*g_pass + extra + VoiceEngineLines());
    g_pass->clear();
  }
}

LRESULT CaptureWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg != WM_USER) return DefWindowProcA(hwnd, msg, wParam, lParam);
  char* text = reinterpret_cast<char*>(lParam);
  RecordLine(wParam, text);
  if (text) HeapFree(GetProcessHeap(), 0, text);
  return 0;
}

// The open debug output window's lines are recorded as they reach it: its
// procedure is wrapped once per window (the window still draws and frees
// each text).
HWND g_recorded = nullptr;
WNDPROC g_debugProc = nullptr;
LRESULT RecordingDebugProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_USER) RecordLine(wParam, reinterpret_cast<const char*>(lParam));
  return CallWindowProcA(g_debugProc, hwnd, msg, wParam, lParam);
}
void RecordDebugWindow(HWND open) {
  if (open == g_recorded) return;
  const auto proc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(open, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(RecordingDebugProc)));
  if (proc == nullptr) return;
  g_debugProc = proc;
  g_recorded = open;
}
void StopRecordingDebugWindow() {
  if (g_recorded && IsWindow(g_recorded) &&
      GetWindowLongPtrA(g_recorded, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(RecordingDebugProc))
    SetWindowLongPtrA(g_recorded, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_debugProc));
  g_recorded = nullptr;
}

// The open debug output window (whose lines, under the test setting, are
// recorded too); else, under the test setting, the hidden window (made on
// the first pass, on the main window's thread).
HWND DiagnosticsWindow() {
  if (HWND open = QORDebugWindow(); open && IsWindow(open)) {
    if (!g_file.empty()) RecordDebugWindow(open);
    return open;
  }
  if (g_file.empty()) return nullptr;
  HWND capture = g_capture.load();
  if (capture && IsWindow(capture)) return capture;
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = CaptureWindowProc;
  wc.lpszClassName = kCaptureClass;
  RegisterClassExA(&wc);
  capture = CreateWindowExA(0, kCaptureClass, "", WS_POPUP, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  g_capture.store(capture);
  return capture;
}

bool ProcessMemory(double* workingSet, double* pagefile) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return false;
  *workingSet = static_cast<double>(counters.WorkingSetSize);
  *pagefile = static_cast<double>(counters.PagefileUsage);
  return true;
}

int ListCount(LLList* list) { return list ? static_cast<int>(LLListCount(list)) : 0; }

void SipCounters(int out[8]) {
  out[0] = static_cast<int>(SIPAllocatedTransactions());
  out[1] = SIPCountPushedTransactions();
  out[2] = static_cast<int>(SIPLiveSockets());
  out[3] = static_cast<int>(SIPAllocatedDialogs());
  out[4] = SIPCountListedDialogs();
  out[5] = SIPCountSubscriptions();
  out[6] = SIPCountKeptTransactions();
  out[7] = static_cast<int>(SIPInitializedVoiceWrappers());
}

}  // namespace

void QORAppInstallDiagnostics() {
  char file[1024] = {};
  const DWORD length = GetEnvironmentVariableA("QORHS_DIAGNOSTICS", file, sizeof file);
  g_file = length > 0 && length < sizeof file ? file : "";
  QORDiagnosticsSources s{};
  s.debugWindow = DiagnosticsWindow;
  s.runMode = [] { return QORHSProcess()->signedBuild ? 1 : 0; };
  s.startTime = [](SYSTEMTIME* local) {
    *local = QORHSProcess()->startTime;
    return local->wYear != 0;
  };
  // The running executable's path, looked up once: a pass every 100 ms
  // would otherwise read it from the system each time.
  s.executablePath = [](char* buffer, size_t size) {
    static const std::string path = [] {
      char p[MAX_PATH * 2] = {};
      const DWORD n = GetModuleFileNameA(nullptr, p, sizeof p);
      return n > 0 && n < sizeof p ? std::string(p, n) : std::string();
    }();
    if (path.empty() || size == 0) return false;
    const size_t n = std::min(path.size(), size - 1);
    std::memcpy(buffer, path.data(), n);
    buffer[n] = '\0';
    return true;
  };
  s.versionBanner = FormatVersionBanner;
  s.memory = ProcessMemory;
  s.recycleInterval = [] { return static_cast<int>(ApplicationSettings()->memoryRecycleInterval); };
  s.windowRecords = [] { return static_cast<int>(QORBaseWindowInstances()); };
  s.browserContainers = [] { return static_cast<int>(QORContainerWindowList().size()); };
  s.classFiles = [] { return static_cast<int>(DefCacheCount()); };
  s.classes = [] { return ListCount(SkinClassTable()); };
  s.classExtensions = [] { return ListCount(SkinExtensionTable()); };
  s.soundJobs = [] { return static_cast<int>(QORPlaySoundJobCount()); };
  s.interfaceCalls = [] { return static_cast<int>(QORAPCLiveCount()); };
  s.sip = SipCounters;
  QORSetDiagnosticsSources(s);
}

void QORAppRemoveDiagnostics() {
  QORSetDiagnosticsSources(QORDiagnosticsSources{});
  StopRecordingDebugWindow();
  if (HWND capture = g_capture.exchange(nullptr)) DestroyWindow(capture);
  UnregisterClassA(kCaptureClass, nullptr);
  g_file.clear();
}
