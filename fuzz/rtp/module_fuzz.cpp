// Arbitrary datagrams (RTP and RTCP) into IncomingPacket of a running audio
// module that sends RTP, keeps a resend history, answers NACKs, reads the
// audio-level extension, telephone events, RED and an RTX stream, and runs
// its process step between packets; the same datagrams go to a video module.
// Each datagram is a length byte and that many bytes. Everything the modules
// send back must be well formed and fit 1500 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <algorithm>
#include <vector>

#include "engine/rtp/rtp_rtcp_module.h"

namespace {

class CheckingTransport : public vox::Transport {
 public:
  int SendPacket(int, const void*, int length) override {
    if (length <= 0 || length > 1500) std::abort();
    return length;
  }
  int SendRTCPPacket(int, const void* data, int length) override {
    const auto* p = static_cast<const uint8_t*>(data);
    if (length < 8 || length > 1500) std::abort();
    int pos = 0;
    while (pos + 4 <= length) {
      if ((p[pos] >> 6) != 2) std::abort();
      pos += 4 * (((p[pos + 2] << 8) | p[pos + 3]) + 1);
    }
    if (pos != length) std::abort();
    return length;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckingTransport transport;
  vox::RtpRtcpModuleConfig config;
  config.outgoingTransport = &transport;
  std::unique_ptr<vox::ModuleRtpRtcpImpl> module(vox::ModuleRtpRtcpImpl::Create(config));
  vox::CodecInst pcmu{0, "PCMU", 8000, 160, 1, 64000};
  module->RegisterSendPayload(pcmu);
  module->RegisterReceivePayload(pcmu);
  module->SetRTCPStatus(vox::kRtcpCompound);
  module->SetCNAME("fuzz@example.org");
  module->SetStorePacketsStatus(true, 50);
  module->SetNACKStatus(vox::ModuleRtpRtcpImpl::kNackMethodRtcp);
  module->SetTMMBRStatus(true);
  module->SetSendingStatus(true);
  module->SetRemoteSSRC(0x11223344);
  module->RegisterReceivePayload(vox::CodecInst{101, "telephone-event", 8000, 160, 1, 0});
  module->RegisterReceivePayload(vox::CodecInst{117, "red", 8000, 160, 1, 0});
  module->SetTelephoneEventStatus(true, true, true);
  module->SetRTPAudioLevelIndicationStatus(true, 1);
  module->RegisterReceiveRtpHeaderExtension(vox::kRtpExtensionTransmissionTimeOffset, 2);
  module->SetRTXReceiveStatus(true, 0x55667788);

  vox::RtpRtcpModuleConfig videoConfig = config;
  videoConfig.audio = false;
  std::unique_ptr<vox::ModuleRtpRtcpImpl> video(vox::ModuleRtpRtcpImpl::Create(videoConfig));
  vox::VideoCodec vp8;
  std::strcpy(vp8.plName, "VP8");
  vp8.plType = 100;
  vp8.maxBitrate = 500;
  video->RegisterSendPayload(vp8);
  video->RegisterReceivePayload(vp8);
  vox::VideoCodec fec;
  std::strcpy(fec.plName, "ULPFEC");
  fec.plType = 97;
  video->RegisterReceivePayload(fec);
  video->SetRTCPStatus(vox::kRtcpCompound);
  video->SetTMMBRStatus(true);
  video->SetKeyFrameRequestMethod(2);
  const uint8_t frame[20] = {};
  for (uint32_t ts = 0; ts < 10 * 160; ts += 160) module->SendOutgoingData(vox::kAudioFrameSpeech, 0, ts, -1, frame, 20);

  size_t pos = 0;
  while (pos < size) {
    const size_t n = std::min<size_t>(data[pos], size - pos - 1);
    std::vector<uint8_t> packet(data + pos + 1, data + pos + 1 + n);  // exact size, so overreads show
    module->IncomingPacket(packet.empty() ? nullptr : packet.data(), static_cast<uint16_t>(packet.size()));
    module->Process();
    video->IncomingPacket(packet.empty() ? nullptr : packet.data(), static_cast<uint16_t>(packet.size()));
    video->Process();
    pos += 1 + n;
  }
  module->SendRTCP(vox::kRtcpReport);
  uint16_t nack[3] = {1, 2, 3};
  module->SendNACK(nack, 3);
  module->SetSendingStatus(false);
  video->SendRTCP(vox::kRtcpReport);
  video->RequestKeyFrame();
  return 0;
}
