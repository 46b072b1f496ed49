/*
 * Builds and tears down the state that the engine's parts share. The constructor hands the
 * statistics to both mixers, and the process thread and channel manager to the transmit mixer; the
 * destructor therefore takes the mixers down before those objects. The audio device is held
 * through a counted reference, while the audio processing module is owned outright.
 */
#include "engine/voice/shared_data.h"

#include <atomic>

#include "engine/device/audio_device.h"
#include "engine/voice/audio_processing.h"
#include "engine/voice/channel.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/output_mixer.h"
#include "engine/voice/process_thread.h"
#include "engine/voice/transmit_mixer.h"

namespace vox {
namespace {

std::atomic<int32_t> g_instanceCounter{0};

}  // namespace

// The id is initialised first because the statistics and the channel manager take it; the first
// instance gets 1.
SharedData::SharedData()
    : instanceId_(++g_instanceCounter),
      apiCritPtr_(CriticalSection::Create()),
      engineStatistics_(instanceId_),
      channelManager_(static_cast<uint32_t>(instanceId_)) {
  moduleProcessThreadPtr_ = ProcessThread::Create();
  Trace::Create();
  // The filter is process-wide, so a new instance resets it for existing ones too.
  Trace::SetLevelFilter(kTraceStateInfo | kTraceWarning | kTraceError | kTraceCritical | kTraceApiCall);
  if (OutputMixer::Create(outputMixerPtr_, instanceId_) == 0) outputMixerPtr_->SetEngineInformation(engineStatistics_);
  if (TransmitMixer::Create(transmitMixerPtr_, static_cast<uint32_t>(instanceId_)) == 0 && moduleProcessThreadPtr_) {
    transmitMixerPtr_->SetEngineInformation(*moduleProcessThreadPtr_, engineStatistics_, channelManager_);
  }
}

SharedData::~SharedData() {
  OutputMixer::Destroy(outputMixerPtr_);
  TransmitMixer::Destroy(transmitMixerPtr_);
  if (audioDevicePtr_) audioDevicePtr_->Release();
  audioDevicePtr_ = nullptr;
  delete audioprocessingPtr_;
  audioprocessingPtr_ = nullptr;
  delete apiCritPtr_;
  delete moduleProcessThreadPtr_;
  Trace::Release();
}

void SharedData::SetAudioDevice(AudioDeviceModule* audioDevice) {
  // Taking the new reference first matters when the same module is set again: a count of 1 goes to
  // 2 and back, not to 0.
  if (audioDevice) audioDevice->AddRef();
  if (audioDevicePtr_) audioDevicePtr_->Release();
  audioDevicePtr_ = audioDevice;
}

void SharedData::SetAudioProcessing(AudioProcessing* audioProcessing) {
  // Setting the current module again must not delete it; null deletes it and leaves none.
  if (audioprocessingPtr_ != audioProcessing) delete audioprocessingPtr_;
  audioprocessingPtr_ = audioProcessing;
}

uint16_t SharedData::NumOfSendingChannels() {
  const int32_t numOfChannels = channelManager_.NumOfChannels();
  if (numOfChannels <= 0) return 0;
  int32_t ids[ChannelManagerBase::kMaxNumberOfItems];
  int32_t count = ChannelManagerBase::kMaxNumberOfItems;
  channelManager_.GetChannelIds(ids, count);
  uint16_t sending = 0;
  for (int32_t i = 0; i < count; ++i) {
    ScopedChannel sc(channelManager_, ids[i]);
    // An id that yields no channel is skipped, not counted.
    if (Channel* channel = sc.ChannelPtr(); channel && channel->Sending()) ++sending;
  }
  return sending;
}

void SharedData::SetLastError(int32_t error, TraceLevel level) const { engineStatistics_.SetLastError(error, level); }

void SharedData::SetLastError(int32_t error, TraceLevel level, const char* msg) const {
  engineStatistics_.SetLastErrorWithText(error, level, msg);
}

}  // namespace vox
