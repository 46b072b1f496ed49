// The start of the load benchmarks: the telephone test application in
// answer mode in a fresh folder, without baresip, ready to answer calls;
// and baresip answering every call the same way, to set beside it.
#pragma once
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/calls_run.h"

namespace appcalls {

// The diagnostics file of a run in `folder`: in memory (/dev/shm) where the
// system has it, so that rewriting it ten times a second costs the measured
// container no file-system flush, else in the folder.
inline std::string DiagnosticsFile(const std::string& folder) {
  std::error_code error;
  if (!std::filesystem::is_directory("/dev/shm", error))
    return folder + "/diagnostics.txt";
  return "/dev/shm/" + std::filesystem::path(folder).filename().string() + "-diagnostics.txt";
}

// The started run; null, with the benchmark skipped and the reason, when
// the page did not get ready. With `diagnostics` the container writes its
// diagnostics to DiagnosticsFile(run.dir()). The container does the work
// baresip's answerer does: no audio processing (baresip loads no speex_pp),
// playing to /dev/null and no log of its own (its SIP trace records of the
// running streams would be written there every second).
inline std::unique_ptr<CallsRun> StartAnsweringRun(benchmark::State& state, const std::string& name, int limitMs,
                                                   bool diagnostics = false) {
  std::string folder = "/tmp/qorhs-" + name + "-XXXXXX";
  if (!mkdtemp(folder.data())) {
    state.SkipWithError("no run folder");
    return nullptr;
  }
  CallsRunOptions o;
  o.folder = folder;
  o.mode = "answer";
  o.baresips = false;
  o.limitMs = limitMs;
  o.speaker = "/dev/null";
  o.log = false;
  o.environment["QORHS_AUDIO_PROCESSING"] = "off";
  if (diagnostics) o.environment["QORHS_DIAGNOSTICS"] = DiagnosticsFile(folder);
  auto run = std::make_unique<CallsRun>(o);
  run->Prepare();
  run->StartPeers(false);
  run->StartApplication();
  if (!WaitFor([&] { return run->HasEvent("ready-answer") || !run->application()->Running(); }, 60000) ||
      !run->HasEvent("ready-answer")) {
    state.SkipWithError(("the page did not get ready\n" + run->Diagnostics()).c_str());
    return nullptr;
  }
  return run;
}

// A fresh folder /tmp/qorhs-<name>-XXXXXX holding mic.wav, two minutes of a
// 440 Hz tone (mono 48 kHz) for baresip to send; false, with the benchmark
// skipped and the reason, when either cannot be made.
inline bool MakeBaresipFolder(benchmark::State& state, const std::string& name, std::string* dir) {
  std::string folder = "/tmp/qorhs-" + name + "-XXXXXX";
  if (!mkdtemp(folder.data())) {
    state.SkipWithError("no run folder");
    return false;
  }
  *dir = folder;
  std::string out;
  if (!Run("sox -n -r 48000 -c 1 -b 16 " + folder + "/mic.wav synth 120 sine 440 vol 0.5", &out)) {
    state.SkipWithError(("no microphone file\n" + out).c_str());
    return false;
  }
  return true;
}

// baresip answering every call to 127.0.0.1:<port> at once (answermode=auto,
// at most 32 calls), PCMU in 20 ms packets, reading `source` (mono 48 kHz)
// and playing to nothing, RTP on 64 ports from `rtp`; null, with the
// benchmark skipped, when it does not listen.
inline std::unique_ptr<Process> StartBaresipAnswerer(benchmark::State& state, const std::string& dir, int port,
                                                     int rtp, const std::string& source) {
  const std::string d = dir + "/answerer";
  std::filesystem::create_directories(d);
  WriteFile(d + "/config", "poll_method epoll\nnet_interface 127.0.0.1\nsip_listen 127.0.0.1:" +
                               std::to_string(port) + "\nsip_trans_def udp\nrtp_ports " + std::to_string(rtp) + "-" +
                               std::to_string(rtp + 63) + "\ncall_max_calls 32\naudio_player aufile,/dev/null\n" +
                               "audio_source aufile," + source + "\naudio_alert aufile,/dev/null\n" +
                               "ausrc_srate 48000\nausrc_channels 1\nauplay_srate 48000\nauplay_channels 1\n" +
                               "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aufile.so\n" +
                               "module_app account.so\nmodule_app menu.so\n");
  WriteFile(d + "/accounts", "<sip:alice@127.0.0.1>;regint=0;answermode=auto;audio_codecs=PCMU\n");
  auto p = std::make_unique<Process>("timeout 300 baresip -f " + d + " -t 290", dir, dir + "/answerer.log");
  if (!WaitFor([&] { return !PortFree(port, SOCK_DGRAM); }, 10000)) {
    state.SkipWithError(("baresip did not listen\n" + p->Output()).c_str());
    return nullptr;
  }
  return p;
}

}  // namespace appcalls
