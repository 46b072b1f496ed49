/*
 * Creates the engine and governs its life by one reference count shared by the engine pointer and
 * its sub-interfaces. Create hands out the first reference, GetInterface adds one, and Delete or
 * an interface's Release drops one; whichever call drops the last destroys the object. The trace
 * setters are static and need no engine.
 */
#include "engine/voice/voice_engine_impl.h"

#include <plat/module.h>

#include <atomic>
#include <new>

#include "engine/voice/trace.h"

namespace vox {
namespace {

// Counts engines built by Create and never goes down, even when one is deleted.
std::atomic<int32_t> g_engineCounter{0};

// Gives 99 before the first engine is built and 65536 + 99 = 65635 after it.
int32_t StaticId() { return (g_engineCounter.load() << 16) + 99; }

}  // namespace

// SharedData is the first base, so it is complete before the parts receive this.
VoiceEngineImpl::VoiceEngineImpl()
    : VoEBaseImpl(this),
      VoECodecImpl(this),
      VoEDtmfImpl(this),
      VoENetworkImpl(this),
      VoERTP_RTCPImpl(this),
      VoEVolumeControlImpl(this),
      VoEHardwareImpl(this),
      VoEAudioProcessingImpl(this) {}

VoiceEngineImpl::~VoiceEngineImpl() = default;

int32_t VoiceEngineImpl::AddRef() { return ++refCount_; }

int32_t VoiceEngineImpl::Release() {
  // Keep this result: another thread may change the count, or delete the object, before a second
  // read.
  const int32_t remaining = --refCount_;
  if (remaining != 0) return remaining;
  Trace::Write(kTraceApiCall, kTraceVoice, -1, "VoiceEngineImpl self deleting (voiceEngine=0x%p)",
               static_cast<void*>(this));
  delete this;
  return 0;
}

// A testing library beside the executable may stand in for the whole engine:
// its "GetVoiceEngine" gives the engine, and the library stays loaded. Only
// the executable's own folder is looked in (no search path, no current
// folder), so no library elsewhere can take the engine's place.
VoiceEngine* VoiceEngine::Create() {
  if (HMODULE testing = LoadLibraryW(u"VoiceEngineTestingDynamic.dll")) {
    using GetVoiceEngineFn = VoiceEngine* (*)();
    if (const auto get = reinterpret_cast<GetVoiceEngineFn>(GetProcAddress(testing, "GetVoiceEngine")))
      return get();
    FreeLibrary(testing);
  }
  VoiceEngineImpl* engine = new (std::nothrow) VoiceEngineImpl();
  if (!engine) return nullptr;
  // The count starts at 0; this is the caller's reference, which Delete drops.
  engine->AddRef();
  ++g_engineCounter;
  return engine;
}

bool VoiceEngine::Delete(VoiceEngine*& voiceEngine) {
  if (!voiceEngine) return false;
  VoiceEngineImpl* engine = static_cast<VoiceEngineImpl*>(voiceEngine);
  voiceEngine = nullptr;
  const int32_t remaining = engine->Release();
  // With one interface still held, the count goes from 2 to 1: the engine lives on until that
  // interface's Release.
  if (remaining != 0) {
    Trace::Write(kTraceWarning, kTraceVoice, -1,
                 "VoiceEngine::Delete did not release the very last reference.  %d references remain.", remaining);
  }
  return true;
}

int32_t VoiceEngine::SetTraceFilter(uint32_t filter) {
  Trace::Write(kTraceApiCall, kTraceVoice, StaticId(), "SetTraceFilter(filter=0x%x)", filter);
  uint32_t oldFilter = 0;
  Trace::LevelFilter(oldFilter);
  const int32_t result = Trace::SetLevelFilter(filter);
  // The first write ran under the old filter; after a filter of 0, repeat it under the new one.
  if (oldFilter == 0) Trace::Write(kTraceApiCall, kTraceVoice, -1, "SetTraceFilter(filter=0x%x)", filter);
  return result;
}

int32_t VoiceEngine::SetTraceCallback(TraceCallback* callback) {
  Trace::Write(kTraceApiCall, kTraceVoice, StaticId(), "SetTraceCallback(callback=0x%x)",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(callback)));
  return Trace::SetCallback(callback);
}

VoEBase* VoEBase::GetInterface(VoiceEngine* voiceEngine) {
  if (!voiceEngine) return nullptr;
  VoiceEngineImpl* engine = static_cast<VoiceEngineImpl*>(voiceEngine);
  engine->AddRef();
  return engine;
}

}  // namespace vox
