/*
 * Builds the coding module and the socket transport of a channel and lets a program put its own
 * factory in place of the built-in one. The built-in factory wraps an AudioCodingModule or a
 * UdpTransport in an adapter that owns it and forwards the channel's calls, mostly unchanged.
 * Incoming packets take the opposite way, from the transport through the adapter to the channel's
 * receiver. The current factory is a global pointer behind a mutex, and null there selects the
 * built-in one.
 */
#include "engine/voice/channel_module_factory.h"

#include <atomic>
#include <mutex>
#include <new>

#include "engine/voice/udp_transport.h"

namespace vox {
namespace {

// The channel's coding operations on an AudioCodingModule, which it owns.
class AcmChannelCodingModule final : public ChannelCodingModule {
 public:
  // Takes over a module that must not be null, since the methods below call through it without a
  // test. The factory checks this before constructing.
  explicit AcmChannelCodingModule(AudioCodingModule* acm) : acm_(acm) {}
  // The module came from AudioCodingModule::Create, so it goes back through the matching Destroy
  // and not through delete.
  ~AcmChannelCodingModule() override { AudioCodingModule::Destroy(acm_); }
  // A copy would hold the same module and destroy it a second time.
  AcmChannelCodingModule(const AcmChannelCodingModule&) = delete;
  AcmChannelCodingModule& operator=(const AcmChannelCodingModule&) = delete;

  int32_t InitializeReceiver() override { return acm_->InitializeReceiver(); }
  int32_t InitializeSender() override { return acm_->InitializeSender(); }
  int32_t SetDtmfPlayoutStatus(bool enable) override { return acm_->SetDtmfPlayoutStatus(enable); }
  bool DtmfPlayoutStatus() const override { return acm_->DtmfPlayoutStatus(); }
  int32_t RegisterTransportCallback(AudioPacketizationCallback* callback) override {
    return acm_->RegisterTransportCallback(callback);
  }
  int32_t RegisterVADCallback(VadCallback* callback) override { return acm_->RegisterVADCallback(callback); }
  int32_t RegisterSendCodec(const CodecInst& codec) override { return acm_->RegisterSendCodec(codec); }
  int32_t SendCodec(CodecInst& codec) const override { return acm_->SendCodec(codec); }
  int32_t SendFormat(int32_t& frequencyHz, int32_t& channels) const override {
    return acm_->SendFormat(frequencyHz, channels);
  }
  int32_t RegisterReceiveCodec(const CodecInst& codec) override { return acm_->RegisterReceiveCodec(codec); }
  int32_t Add10MsData(const AudioFrame& frame) override { return acm_->Add10MsData(frame); }
  int32_t Process() override { return acm_->Process(); }
  int32_t IncomingPacket(const uint8_t* payload, int32_t payloadLength, const RTPHeader& header) override {
    return acm_->IncomingPacket(payload, payloadLength, header);
  }
  int32_t PlayoutData10Ms(int32_t desiredFreqHz, AudioFrame& frame) override {
    return acm_->PlayoutData10Ms(desiredFreqHz, frame);
  }
  int32_t SetPlayoutMode(int32_t mode) override { return acm_->SetPlayoutMode(mode); }
  // The module returns the mode itself, or a negative value on failure. This splits it into a
  // status and an output: a result of 2 becomes mode 2 with return value 0, while a negative one
  // gives -1 and leaves mode alone.
  int32_t PlayoutMode(int32_t& mode) const override {
    const int32_t current = acm_->PlayoutMode();
    if (current < 0) return -1;
    mode = current;
    return 0;
  }
  int32_t SetBackgroundNoiseMode(int32_t mode) override { return acm_->SetBackgroundNoiseMode(mode); }
  // Read through a local int, the type the module is given by reference, and copied out only on
  // success, so a failure leaves the caller's mode as it was.
  int32_t BackgroundNoiseMode(int32_t& mode) const override {
    int current = 0;
    if (acm_->BackgroundNoiseMode(current) != 0) return -1;
    mode = current;
    return 0;
  }
  int32_t ReceiveCodec(CodecInst& codec) const override { return acm_->ReceiveCodec(codec); }
  int32_t UnregisterReceiveCodec(int16_t payloadType) override { return acm_->UnregisterReceiveCodec(payloadType); }
  int32_t SetVAD(bool enableDtx, bool enableVad, int32_t mode) override {
    return acm_->SetVAD(enableDtx, enableVad, mode);
  }
  // Unlike the two mode getters above, mode is written even when the module reports an error, so
  // it means something only together with a result of success.
  int32_t VAD(bool& dtxEnabled, bool& vadEnabled, int32_t& mode) const override {
    int acmMode = 0;
    const int32_t result = acm_->VAD(dtxEnabled, vadEnabled, acmMode);
    mode = acmMode;
    return result;
  }
  int32_t SetISACMaxRate(int32_t rateBps) override { return acm_->SetISACMaxRate(rateBps); }
  int32_t SetISACMaxPayloadSize(int32_t bytes) override { return acm_->SetISACMaxPayloadSize(bytes); }
  int32_t ConfigISACBandwidthEstimator(uint8_t frameSizeMs, uint16_t rateBps, bool enforceFrameSize) override {
    return acm_->ConfigISACBandwidthEstimator(frameSizeMs, rateBps, enforceFrameSize);
  }
  int32_t ReceiveFrequency() const override { return acm_->ReceiveFrequency(); }
  int32_t PlayoutFrequency() const override { return acm_->PlayoutFrequency(); }
  int32_t PlayoutTimestamp(uint32_t& timestamp) const override { return acm_->PlayoutTimestamp(timestamp); }
  int32_t SetMinimumPlayoutDelay(int32_t timeMs) override { return acm_->SetMinimumPlayoutDelay(timeMs); }
  int32_t NetworkStatistics(ACMNetworkStatistics& statistics) override { return acm_->NetworkStatistics(statistics); }
  int32_t SetFECStatus(bool enable) override { return acm_->SetFECStatus(enable); }
  bool FECStatus() const override { return acm_->FECStatus(); }

 private:
  AudioCodingModule* const acm_;
};

// The channel's socket operations on a UdpTransport, which it owns. The
// transport delivers to this object, which hands packets to the channel.
class UdpChannelSocketTransport final : public ChannelSocketTransport, private UdpTransportDataCallback {
 public:
  // The pointer must be valid and belongs to this object from here on. Nothing is received until
  // InitializeReceiveSockets registers the object with the transport.
  explicit UdpChannelSocketTransport(UdpTransport* udp) : udp_(udp) {}
  ~UdpChannelSocketTransport() override {
    // Destroy closes the sockets and waits for their deliveries to end, so
    // nothing reaches this object once it is gone.
    UdpTransport::Destroy(udp_);
  }
  // Copying is ruled out because the transport is destroyed once, by its one owner, and because it
  // delivers to the address of this very object.
  UdpChannelSocketTransport(const UdpChannelSocketTransport&) = delete;
  UdpChannelSocketTransport& operator=(const UdpChannelSocketTransport&) = delete;

  // Module
  int32_t ChangeUniqueId(int32_t id) override { return udp_->ChangeUniqueId(id); }
  int32_t TimeUntilNextProcess() override { return udp_->TimeUntilNextProcess(); }
  int32_t Process() override { return udp_->Process(); }

  // Transport
  int SendPacket(int channel, const void* data, int length) override {
    return udp_->SendPacket(channel, data, length);
  }
  int SendRTCPPacket(int channel, const void* data, int length) override {
    return udp_->SendRTCPPacket(channel, data, length);
  }

  // Serves two purposes. With a receiver it opens the receive sockets and makes this object their
  // callback; with null it only detaches, ignores the other arguments and returns 0.
  int32_t InitializeReceiveSockets(SocketTransportReceiver* receiver, uint16_t rtpPort, const char* ipAddr,
                                   const char* multicastIpAddr, uint16_t rtcpPort) override {
    // Stored before the sockets are set up, so a packet that arrives at once already finds its
    // receiver. When detaching, deliveries that start after this line find null and are dropped.
    receiver_.store(receiver);
    if (!receiver) {
      // Clearing the transport's callback waits for a delivery in progress,
      // so the old receiver is no longer called once this returns.
      udp_->InitializeReceiveSockets(nullptr, 0);
      return 0;
    }
    return udp_->InitializeReceiveSockets(this, rtpPort, ipAddr, multicastIpAddr, rtcpPort);
  }
  bool ReceiveSocketsInitialized() const override { return udp_->ReceiveSocketsInitialized(); }
  // The transport also reports a multicast address, for which the channel's interface has no
  // place, so it goes into a local buffer and is discarded.
  int32_t ReceiveSocketInformation(char ipAddr[64], uint16_t& rtpPort, uint16_t& rtcpPort) const override {
    char multicast[64] = {};
    return udp_->ReceiveSocketInformation(ipAddr, rtpPort, rtcpPort, multicast);
  }
  // For this transport, preparing to send means setting the destination; the local ports are set
  // separately through InitializeSourcePorts.
  int32_t InitializeSendSockets(const char* ipAddr, uint16_t rtpPort, uint16_t rtcpPort) override {
    return udp_->SetSendDestination(ipAddr, rtpPort, rtcpPort);
  }
  int32_t InitializeSourcePorts(uint16_t rtpPort, uint16_t rtcpPort) override {
    return udp_->InitializeSourcePorts(rtpPort, rtcpPort);
  }
  bool SendSocketsInitialized() const override { return udp_->SendSocketsInitialized(); }
  int32_t SendSocketInformation(char ipAddr[64], uint16_t& rtpPort, uint16_t& rtcpPort) const override {
    return udp_->SendSocketInformation(ipAddr, rtpPort, rtcpPort);
  }
  int32_t SourcePorts(uint16_t& rtpPort, uint16_t& rtcpPort) const override {
    return udp_->SourcePorts(rtpPort, rtcpPort);
  }
  int32_t StartReceiving(uint32_t numberOfSocketBuffers) override {
    return udp_->StartReceiving(numberOfSocketBuffers);
  }
  int32_t StopReceiving() override { return udp_->StopReceiving(); }
  bool Receiving() const override { return udp_->Receiving(); }
  int32_t RemoteSocketInformation(char ipAddr[64], uint16_t& rtpPort, uint16_t& rtcpPort) const override {
    return udp_->RemoteSocketInformation(ipAddr, rtpPort, rtcpPort);
  }
  int32_t SetToS(int32_t dscp, bool useSetSockOpt) override { return udp_->SetToS(dscp, useSetSockOpt); }
  int32_t ToS(int32_t& dscp, bool& useSetSockOpt) const override { return udp_->ToS(dscp, useSetSockOpt); }
  int32_t SetPCP(int32_t pcp) override { return udp_->SetPCP(pcp); }
  int32_t PCP(int32_t& pcp) const override { return udp_->PCP(pcp); }
  int32_t SetQoS(bool enable, int32_t serviceType, uint32_t maxBitrate, int32_t overrideDscp, bool audio) override {
    return udp_->SetQoS(enable, serviceType, maxBitrate, overrideDscp, audio);
  }
  int32_t QoS(bool& enabled, int32_t& serviceType, int32_t& overrideDscp) const override {
    return udp_->QoS(enabled, serviceType, overrideDscp);
  }
  int32_t EnableIpV6() override { return udp_->EnableIpV6(); }
  bool IpV6Enabled() const override { return udp_->IpV6Enabled(); }
  int32_t SetFilterIP(const char* ip) override { return udp_->SetFilterIP(ip); }
  int32_t FilterIP(char ip[64]) const override { return udp_->FilterIP(ip); }
  int32_t SetFilterPorts(uint16_t rtpPort, uint16_t rtcpPort) override {
    return udp_->SetFilterPorts(rtpPort, rtcpPort);
  }
  int32_t FilterPorts(uint16_t& rtpPort, uint16_t& rtcpPort) const override {
    return udp_->FilterPorts(rtpPort, rtcpPort);
  }
  int32_t LastError() const override { return udp_->LastError(); }

 private:
  // UdpTransportDataCallback, on the socket threads.
  void IncomingRTPPacket(const int8_t* packet, int32_t length, const char* fromIP, uint16_t fromPort) override {
    // The pointer is loaded once, so the test and the call use the same value even if another
    // thread stores null in between. Without a receiver the packet is dropped.
    if (SocketTransportReceiver* receiver = receiver_.load()) receiver->IncomingRTPPacket(packet, length, fromIP, fromPort);
  }
  // Follows the same rule as the RTP path: one load, then the test and the call on that value.
  void IncomingRTCPPacket(const int8_t* packet, int32_t length, const char* fromIP, uint16_t fromPort) override {
    if (SocketTransportReceiver* receiver = receiver_.load())
      receiver->IncomingRTCPPacket(packet, length, fromIP, fromPort);
  }

  UdpTransport* const udp_;
  // Atomic because the socket threads read it while a thread that sets up or detaches the receiver
  // writes it.
  std::atomic<SocketTransportReceiver*> receiver_{nullptr};
};

// Holds no state of its own, so one instance can serve all callers. Both methods return null on
// failure and otherwise an adapter that owns its module or transport.
class BuiltInFactory final : public ChannelModuleFactory {
 public:
  ChannelCodingModule* CreateCodingModule(int32_t id) override {
    AudioCodingModule* acm = AudioCodingModule::Create(id);
    if (!acm) return nullptr;
    // The nothrow form returns null when memory runs out. A throwing new would leave this method
    // before the next line could destroy the module.
    auto* module = new (std::nothrow) AcmChannelCodingModule(acm);
    // Without an adapter nobody owns the module, so it is destroyed here and the null is returned.
    if (!module) AudioCodingModule::Destroy(acm);
    return module;
  }
  ChannelSocketTransport* CreateSocketTransport(int32_t id, uint8_t numSocketThreads) override {
    UdpTransport* udp = UdpTransport::Create(id, numSocketThreads);
    if (!udp) return nullptr;
    auto* transport = new (std::nothrow) UdpChannelSocketTransport(udp);
    // The same clean-up for the transport, which would otherwise stay behind without an owner.
    if (!transport) UdpTransport::Destroy(udp);
    return transport;
  }
};

// Guards the pointer below, not the factory it points to.
std::mutex g_factoryLock;
ChannelModuleFactory* g_factory = nullptr;

}  // namespace

// The static is constructed on the first call, which C++ makes once even when several threads
// arrive together, so it does not depend on the order in which globals are initialised.
ChannelModuleFactory& BuiltInChannelModuleFactory() {
  static BuiltInFactory factory;
  return factory;
}

// Returns the earlier setting so that a caller can put it back later. Passing null goes back to
// the built-in factory, and a null result means that one was in use. The factory is not owned and
// is not deleted here.
ChannelModuleFactory* SetChannelModuleFactory(ChannelModuleFactory* factory) {
  std::lock_guard<std::mutex> guard(g_factoryLock);
  ChannelModuleFactory* previous = g_factory;
  g_factory = factory;
  return previous;
}

// Does not return null: without a set factory the built-in one is given. The lock is released
// before the caller uses the result, so a factory that has been replaced must stay alive until
// those who already fetched it are done.
ChannelModuleFactory* GetChannelModuleFactory() {
  {
    std::lock_guard<std::mutex> guard(g_factoryLock);
    if (g_factory) return g_factory;
  }
  return &BuiltInChannelModuleFactory();
}

}  // namespace vox
