// The start of the load benchmarks: the telephone test application in
// answer mode in a fresh folder, without baresip, ready to answer calls.
#pragma once
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "app/calls_run.h"

namespace appcalls {

// The started run; null, with the benchmark skipped and the reason, when
// the page did not get ready.
inline std::unique_ptr<CallsRun> StartAnsweringRun(benchmark::State& state, const std::string& name, int limitMs) {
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

}  // namespace appcalls
