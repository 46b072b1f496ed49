// The engine object: the shared data and every sub-interface in one object,
// deleted when the last reference goes.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/voice/shared_data.h"
#include "engine/voice/voe_audio_processing_impl.h"
#include "engine/voice/voe_base_impl.h"
#include "engine/voice/voe_codec_impl.h"
#include "engine/voice/voe_dtmf_impl.h"
#include "engine/voice/voe_hardware_impl.h"
#include "engine/voice/voe_volume_control_impl.h"
#include "engine/voice/voe_network_impl.h"
#include "engine/voice/voe_rtp_rtcp_impl.h"
#include "engine/voice/voice_engine.h"

namespace vox {

class VoiceEngineImpl : public SharedData,
                        public VoiceEngine,
                        public VoEBaseImpl,
                        public VoECodecImpl,
                        public VoEDtmfImpl,
                        public VoENetworkImpl,
                        public VoERTP_RTCPImpl,
                        public VoEVolumeControlImpl,
                        public VoEHardwareImpl,
                        public VoEAudioProcessingImpl {
 public:
  VoiceEngineImpl();
  ~VoiceEngineImpl() override;

  int32_t AddRef();
  // Every sub-interface's Release lands here.
  int32_t Release() override;

 private:
  std::atomic<int32_t> refCount_{0};
};

}  // namespace vox
