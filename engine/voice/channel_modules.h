// What a channel needs of the two per-channel modules that it creates: its
// audio coding module and its UDP socket transport. The engine makes them
// through the installed ChannelModuleFactory, or through the built-in one
// (engine/voice/channel_module_factory.h) when none is installed.
#pragma once
#include <cstdint>

#include "engine/coding/audio_coding_module.h"
#include "engine/voice/codec_inst.h"
#include "engine/voice/module.h"
#include "engine/voice/transport.h"

namespace vox {

// The operations of the audio coding module that the channel calls.
class ChannelCodingModule {
 public:
  virtual ~ChannelCodingModule() = default;
  virtual int32_t InitializeReceiver() = 0;
  virtual int32_t InitializeSender() = 0;
  virtual int32_t SetDtmfPlayoutStatus(bool enable) = 0;
  virtual bool DtmfPlayoutStatus() const = 0;
  virtual int32_t RegisterTransportCallback(AudioPacketizationCallback* callback) = 0;
  virtual int32_t RegisterVADCallback(VadCallback* callback) = 0;
  virtual int32_t RegisterSendCodec(const CodecInst& codec) = 0;
  virtual int32_t SendCodec(CodecInst& codec) const = 0;
  // The send codec's rate and channel count; -1 without a send codec.
  virtual int32_t SendFormat(int32_t& frequencyHz, int32_t& channels) const {
    CodecInst codec{};
    if (SendCodec(codec) != 0) return -1;
    frequencyHz = codec.plfreq;
    channels = codec.channels;
    return 0;
  }
  virtual int32_t RegisterReceiveCodec(const CodecInst& codec) = 0;
  virtual int32_t Add10MsData(const AudioFrame& frame) = 0;
  virtual int32_t Process() = 0;
  virtual int32_t IncomingPacket(const uint8_t* payload, int32_t payloadLength, const RTPHeader& header) = 0;
  virtual int32_t PlayoutData10Ms(int32_t desiredFreqHz, AudioFrame& frame) = 0;
  virtual int32_t SetPlayoutMode(int32_t mode) = 0;
  virtual int32_t PlayoutMode(int32_t& mode) const = 0;
  virtual int32_t SetBackgroundNoiseMode(int32_t mode) = 0;
  virtual int32_t BackgroundNoiseMode(int32_t& mode) const = 0;
  // Receive codecs, VAD and DTX, and the iSAC limits.
  virtual int32_t ReceiveCodec(CodecInst& codec) const = 0;
  virtual int32_t UnregisterReceiveCodec(int16_t payloadType) = 0;
  virtual int32_t SetVAD(bool enableDtx, bool enableVad, int32_t mode) = 0;
  virtual int32_t VAD(bool& dtxEnabled, bool& vadEnabled, int32_t& mode) const = 0;
  virtual int32_t SetISACMaxRate(int32_t rateBps) = 0;
  virtual int32_t SetISACMaxPayloadSize(int32_t bytes) = 0;
  virtual int32_t ConfigISACBandwidthEstimator(uint8_t frameSizeMs, uint16_t rateBps, bool enforceFrameSize) = 0;

  // Receive-side timing and codec state; a module without them reports -1.
  virtual int32_t ReceiveFrequency() const { return -1; }
  virtual int32_t PlayoutFrequency() const { return -1; }
  virtual int32_t PlayoutTimestamp(uint32_t&) const { return -1; }
  virtual int32_t SetMinimumPlayoutDelay(int32_t) { return -1; }
  virtual int32_t NetworkStatistics(ACMNetworkStatistics&) { return -1; }
  // Redundant coding (RED) of the send side.
  virtual int32_t SetFECStatus(bool) { return -1; }
  virtual bool FECStatus() const { return false; }
};

// Receives the packets of the channel's sockets.
class SocketTransportReceiver {
 public:
  virtual ~SocketTransportReceiver() = default;
  virtual void IncomingRTPPacket(const int8_t* packet, int32_t length, const char* fromIP, uint16_t fromPort) = 0;
  virtual void IncomingRTCPPacket(const int8_t* packet, int32_t length, const char* fromIP,
                                  uint16_t fromPort) = 0;
};

// The channel's UDP transport: sends what the channel hands it and delivers
// what its receive sockets get. Driven by the process thread.
class ChannelSocketTransport : public Transport, public Module {
 public:
  ~ChannelSocketTransport() override = default;
  // receiver null and port 0 detach the receive side.
  virtual int32_t InitializeReceiveSockets(SocketTransportReceiver* receiver, uint16_t rtpPort,
                                           const char* ipAddr, const char* multicastIpAddr,
                                           uint16_t rtcpPort) = 0;
  virtual bool ReceiveSocketsInitialized() const = 0;
  virtual int32_t ReceiveSocketInformation(char ipAddr[64], uint16_t& rtpPort, uint16_t& rtcpPort) const = 0;
  virtual int32_t InitializeSendSockets(const char* ipAddr, uint16_t rtpPort, uint16_t rtcpPort) = 0;
  virtual int32_t InitializeSourcePorts(uint16_t rtpPort, uint16_t rtcpPort) = 0;
  virtual bool SendSocketsInitialized() const = 0;
  virtual int32_t SendSocketInformation(char ipAddr[64], uint16_t& rtpPort, uint16_t& rtcpPort) const = 0;
  virtual int32_t SourcePorts(uint16_t& rtpPort, uint16_t& rtcpPort) const = 0;
  virtual int32_t StartReceiving(uint32_t numberOfSocketBuffers) = 0;
  virtual int32_t StopReceiving() = 0;
  virtual bool Receiving() const = 0;

  // Source of the last packet, marking, QoS, IPv6 and source filters, raw
  // sends and the transport's last-error value (UdpTransport::ErrorCode). A
  // transport without them refuses with -1.
  virtual int32_t RemoteSocketInformation(char[64], uint16_t&, uint16_t&) const { return -1; }
  virtual int32_t SetToS(int32_t, bool) { return -1; }
  virtual int32_t ToS(int32_t&, bool&) const { return -1; }
  virtual int32_t SetPCP(int32_t) { return -1; }
  virtual int32_t PCP(int32_t&) const { return -1; }
  virtual int32_t SetQoS(bool, int32_t, uint32_t, int32_t, bool) { return -1; }
  virtual int32_t QoS(bool&, int32_t&, int32_t&) const { return -1; }
  virtual int32_t EnableIpV6() { return -1; }
  virtual bool IpV6Enabled() const { return false; }
  virtual int32_t SetFilterIP(const char*) { return -1; }
  virtual int32_t FilterIP(char[64]) const { return -1; }
  virtual int32_t SetFilterPorts(uint16_t, uint16_t) { return -1; }
  virtual int32_t FilterPorts(uint16_t&, uint16_t&) const { return -1; }
  virtual int32_t LastError() const { return 0; }
};

class ChannelModuleFactory {
 public:
  virtual ~ChannelModuleFactory() = default;
  // Each returns null on failure; id is the channel's module id.
  virtual ChannelCodingModule* CreateCodingModule(int32_t id) = 0;
  virtual ChannelSocketTransport* CreateSocketTransport(int32_t id, uint8_t numSocketThreads) = 0;
};

// Installs the factory that every later channel uses (null: the built-in
// one). The caller keeps ownership; returns the previously installed one.
ChannelModuleFactory* SetChannelModuleFactory(ChannelModuleFactory* factory);
// The installed factory, else the built-in one; never null.
ChannelModuleFactory* GetChannelModuleFactory();

}  // namespace vox
