// Wake-ups of a call on the WAVE audio layer: one voice-engine channel
// sending PCMU in 20 ms packets to its own receiver on loopback, with
// playout, on null endpoints, on the real clock. Counted over a window of
// the running call from /proc: the context switches of every thread of the
// process (voluntary and not) per second, the audio thread's and the timer
// service thread's among them, and the process's CPU time per second.
#include <benchmark/benchmark.h>
#include <plat/testing/audio.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "sip/sip_text.h"
#include "sip/voice_engine_host.h"

namespace {

struct ThreadSwitches {
  std::string name;
  long switches = 0;
};

// Context switches of each live thread of this process, by thread id.
std::map<std::string, ThreadSwitches> Switches() {
  std::map<std::string, ThreadSwitches> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ThreadSwitches t;
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, t.name);
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        t.switches += std::atol(line.substr(line.find(':') + 1).c_str());
    }
    out[task.path().filename().string()] = t;
  }
  return out;
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool FindCodec(VoiceEngineHost* host, const char* name, SIPCodecInst* out) {
  for (int32_t i = 0; i < host->NumOfCodecs(); ++i)
    if (host->GetCodec(i, *out) == 0 && SIPEqualsNoCase(out->plname, name)) return true;
  return false;
}

void BM_WaveLayerCallWakeUps(benchmark::State& state) {
  constexpr int kSettleMs = 1000;
  const int windowMs = static_cast<int>(state.range(0));
  plat::testing::ScopedAudioEndpoints eps("render:Out=null;capture:In=null");
  VoiceEngineHost* host = VoiceEngineHost::Create(new VoiceEngineHost, "wave");
  SIPCodecInst pcmu{};
  const int32_t ch = host->engine ? host->CreateChannel() : -1;
  const int port = 42000 + static_cast<int>(std::time(nullptr) % 1000) * 2;
  const bool ok = ch != -1 && FindCodec(host, "PCMU", &pcmu) && host->SetLocalReceiver(ch, port, -1, nullptr, nullptr) == 0 &&
                  host->SetSendDestination(ch, port, "127.0.0.1") == 0 && host->SetSendCodec(ch, pcmu) == 0 &&
                  host->SetRecPayloadType(ch, pcmu) == 0 && host->StartReceive(ch) == 0 &&
                  host->StartSend(ch) == 0 && host->StartPlayout(ch) == 0;
  for (auto _ : state) {
    if (!ok) {
      state.SkipWithError("the call did not start");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const auto before = Switches();
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(windowMs));
    const auto after = Switches();
    const double cpu1 = ProcessCpuSeconds();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double all = 0, timers = 0, audio = 0;
    for (const auto& [tid, t] : after) {
      auto it = before.find(tid);
      const double n = static_cast<double>(t.switches - (it == before.end() ? 0 : it->second.switches));
      all += n;
      if (t.name == "qorhs-timers") timers += n;
      if (t.name.find("Audio") != std::string::npos || t.name.find("audio") != std::string::npos) audio += n;
    }
    state.counters["wakeups_per_s"] = all / seconds;
    state.counters["timer_thread_wakeups_per_s"] = timers / seconds;
    state.counters["audio_thread_wakeups_per_s"] = audio / seconds;
    state.counters["cpu_ms_per_s"] = 1000.0 * (cpu1 - cpu0) / seconds;
    state.counters["threads"] = static_cast<double>(after.size());
  }
  if (ch != -1) {
    host->StopPlayout(ch);
    host->StopSend(ch);
    host->StopReceive(ch);
    host->DeleteChannel(ch);
  }
  VoiceEngineHost::Delete(host);
}
BENCHMARK(BM_WaveLayerCallWakeUps)->Arg(3000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
