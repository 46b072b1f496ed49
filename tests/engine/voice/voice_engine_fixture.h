// An engine with the fake audio device and the fake channel modules.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/voice/channel.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voice_engine.h"
#include "engine/voice/voice_engine_impl.h"
#include "testing/voice/fake_audio_device.h"
#include "testing/voice/fake_channel_modules.h"

namespace vox::testing {

// Notices stay in arrival order as (channel, code) pairs, so a test can compare the whole vector
// at once.
class RecordingObserver : public VoiceEngineObserver {
 public:
  void CallbackOnError(int32_t channel, int32_t errCode) override { notices.push_back({channel, errCode}); }
  std::vector<std::pair<int32_t, int32_t>> notices;
};

// The factory is a plain member, so it exists before SetUp creates the engine and is destroyed
// only after TearDown has deleted it.
class VoiceEngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = VoiceEngine::Create();
    ASSERT_NE(engine, nullptr);
    base = VoEBase::GetInterface(engine);
    ASSERT_NE(base, nullptr);
    device = new FakeAudioDevice();
  }
  // gtest runs TearDown even when an ASSERT in SetUp failed, so each pointer may still be null.
  // The interface goes first, which leaves Delete the last reference.
  void TearDown() override {
    if (base) base->Release();
    if (engine) VoiceEngine::Delete(engine);
    if (device) device->Release();
  }
  // Returns void because ASSERT_EQ compiles only in functions that do.
  void InitEngine() { ASSERT_EQ(base->Init(device), 0); }
  VoiceEngineImpl& Impl() { return *static_cast<VoiceEngineImpl*>(engine); }
  // The channel object behind an id (valid while the channel exists).
  Channel* ChannelOf(int32_t id) {
    ScopedChannel sc(Impl().channel_manager(), id);
    return sc.ChannelPtr();
  }
  // Modules are keyed by engine instance and channel together.
  int32_t ModuleId(int32_t channel) { return VoEId(Impl().instance_id(), channel); }
  FakeCodingModule& Coding(int32_t channel) { return *factory.coding.at(ModuleId(channel)); }
  FakeSocketTransport& Sockets(int32_t channel) { return *factory.sockets.at(ModuleId(channel)); }

  FakeChannelModuleFactory factory;
  VoiceEngine* engine = nullptr;
  VoEBase* base = nullptr;
  FakeAudioDevice* device = nullptr;
};

}  // namespace vox::testing
