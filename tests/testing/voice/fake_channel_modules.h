// Test fakes of a channel's audio coding module and UDP socket transport,
// and the factory that hands them to new channels. The fakes record what the
// channel asked of them; failures can be injected per operation.
#pragma once
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/voice/audio_frame.h"
#include "engine/voice/channel_modules.h"

namespace vox::testing {

// Stands in for the codec and network ends of a voice channel, so a test can see what the channel
// does without real coding or sockets. Constructing the factory installs it; channels built
// afterwards get their modules from it, and the test finds them by id in its maps and reads or
// sets their public fields. Channels own the modules, so a map entry is usable only while its
// channel lives. Socket transports write to the factory's log even while being destroyed, so
// channels must be gone before the factory.
class FakeCodingModule : public ChannelCodingModule {
 public:
  int32_t InitializeReceiver() override { return failInitialize ? -1 : 0; }
  int32_t InitializeSender() override { return failInitialize ? -1 : 0; }
  int32_t SetDtmfPlayoutStatus(bool enable) override {
    dtmfPlayout = enable;
    return 0;
  }
  bool DtmfPlayoutStatus() const override { return dtmfPlayout; }
  int32_t RegisterTransportCallback(AudioPacketizationCallback* callback) override {
    packetization = callback;
    return 0;
  }
  int32_t RegisterVADCallback(VadCallback* callback) override {
    vad = callback;
    return 0;
  }
  int32_t RegisterSendCodec(const CodecInst& codec) override {
    // Comfort noise is kept apart so that it does not replace the speech codec. Registering a
    // speech codec and then CN with type 98 adds 98 to the list, and SendCodec still reports the
    // speech codec.
    if (std::strcmp(codec.plname, "CN") == 0) {
      cnSendPayloadTypes.push_back(codec.pltype);
      return 0;
    }
    sendCodec = codec;
    haveSendCodec = true;
    return 0;
  }
  int32_t SendCodec(CodecInst& codec) const override {
    if (!haveSendCodec) return -1;
    codec = sendCodec;
    return 0;
  }
  int32_t RegisterReceiveCodec(const CodecInst& codec) override {
    // Only the name is kept, and repeats are not merged: registering one codec at two rates leaves
    // two equal entries.
    receiveCodecs.push_back(codec.plname);
    return 0;
  }
  int32_t Add10MsData(const AudioFrame& frame) override {
    // One sample stands for the whole frame, so a test that feeds constant frames can recognise
    // each by a single number: an 80-sample frame of 500s adds one 500.
    framesAdded.push_back(frame.data[0]);
    return 0;
  }
  int32_t Process() override { return 0; }
  int32_t ReceiveFrequency() const override { return receiveFrequency; }
  int32_t SetMinimumPlayoutDelay(int32_t timeMs) override {
    minimumPlayoutDelay = timeMs;
    return 0;
  }
  int32_t PlayoutFrequency() const override { return playoutFrequency; }
  int32_t IncomingPacket(const uint8_t*, int32_t, const RTPHeader&) override {
    ++packetsIn;
    return 0;
  }
  // Playout: a constant block of playoutValue, or a continuous sine of
  // playoutToneHz with that amplitude.
  int32_t PlayoutData10Ms(int32_t desiredFreqHz, AudioFrame& frame) override {
    // Ten milliseconds are a hundredth of the rate: 8000 Hz gives 80 samples and 48000 gives 480.
    // With three entries in playoutVad, calls 0 to 3 use entries 0, 1, 2 and 0; the count is
    // raised only afterwards, so the first frame gets the first entry. The test for empty also
    // keeps the remainder from dividing by zero.
    frame.UpdateFrame(-1, 0, nullptr, desiredFreqHz / 100, desiredFreqHz, AudioFrame::kNormalSpeech,
                      playoutVad.empty() ? AudioFrame::kVadActive : playoutVad[playoutCalls % playoutVad.size()], 1);
    ++playoutCalls;
    for (int32_t i = 0; i < frame.samplesPerChannel; ++i) {
      if (playoutToneHz > 0) {
        // The position runs on from frame to frame, so blocks join without a click. At 8000 Hz a
        // 400 Hz tone repeats every 20 samples, four times per block. It counts samples, not time,
        // so changing the rate or the tone midway makes the phase jump.
        const double phase = 2 * 3.14159265358979 * playoutToneHz * static_cast<double>(tonePosition_++) / desiredFreqHz;
        frame.data[i] = static_cast<int16_t>(playoutValue * std::sin(phase));
      } else {
        frame.data[i] = playoutValue;
      }
    }
    return 0;
  }
  int32_t SetPlayoutMode(int32_t mode) override {
    // A refused mode leaves the earlier one in place, so PlayoutMode still reports the last
    // accepted value.
    if (failModes || mode < 0 || mode > 2) return -1;
    playoutMode = mode;
    return 0;
  }
  int32_t PlayoutMode(int32_t& mode) const override {
    mode = playoutMode;
    return 0;
  }
  int32_t SetBackgroundNoiseMode(int32_t mode) override {
    // Shares failModes with SetPlayoutMode, so a test can't make just one of the two refuse a
    // valid mode.
    if (failModes || mode < 0 || mode > 2) return -1;
    bgnMode = mode;
    return 0;
  }
  int32_t BackgroundNoiseMode(int32_t& mode) const override {
    mode = bgnMode;
    return 0;
  }
  int32_t ReceiveCodec(CodecInst& codec) const override {
    // RegisterReceiveCodec does not set this flag. A test fills receiveCodec and haveReceiveCodec
    // itself to act as if a codec had been detected in the incoming stream.
    if (!haveReceiveCodec) return -1;
    codec = receiveCodec;
    return 0;
  }
  int32_t UnregisterReceiveCodec(int16_t payloadType) override {
    // Recorded only: the name stays in receiveCodecs, which therefore lists what was ever
    // registered, not what is active.
    unregisteredReceiveTypes.push_back(payloadType);
    return 0;
  }
  int32_t SetVAD(bool enableDtx, bool enableVad, int32_t mode) override {
    // Checked before anything is stored, so a bad mode changes neither the DTX nor the VAD
    // setting.
    if (mode < 0 || mode > 3) return -1;
    dtxEnabled = enableDtx;
    vadEnabled = enableVad;
    vadMode = mode;
    return 0;
  }
  int32_t VAD(bool& dtx, bool& vadOn, int32_t& mode) const override {
    dtx = dtxEnabled;
    vadOn = vadEnabled;
    mode = vadMode;
    return 0;
  }
  int32_t SetISACMaxRate(int32_t rateBps) override {
    isacMaxRate = rateBps;
    return 0;
  }
  int32_t SetISACMaxPayloadSize(int32_t bytes) override {
    isacMaxPayloadSize = bytes;
    return 0;
  }
  int32_t ConfigISACBandwidthEstimator(uint8_t frameSizeMs, uint16_t rateBps, bool) override {
    // Both values are unsigned on arrival but kept in wider signed fields, so the initial -1 can
    // mean that the call never came.
    isacInitFrameSizeMs = frameSizeMs;
    isacInitRate = rateBps;
    return 0;
  }

  bool failInitialize = false;
  bool dtmfPlayout = false;
  AudioPacketizationCallback* packetization = nullptr;
  VadCallback* vad = nullptr;
  CodecInst sendCodec = {};
  bool haveSendCodec = false;
  std::vector<int32_t> cnSendPayloadTypes;
  std::vector<std::string> receiveCodecs;
  std::vector<int16_t> framesAdded;
  int packetsIn = 0;
  int16_t playoutValue = 0;
  double playoutToneHz = 0;
  int32_t playoutMode = 0;
  int32_t bgnMode = 0;
  bool failModes = false;  // the playout and background-noise modes are refused
  int32_t receiveFrequency = 8000;
  int32_t minimumPlayoutDelay = -1;
  std::vector<int32_t> playoutVad;  // VAD of successive playout frames, cycled
  size_t playoutCalls = 0;
  int32_t playoutFrequency = 8000;
  CodecInst receiveCodec = {};
  bool haveReceiveCodec = false;
  std::vector<int16_t> unregisteredReceiveTypes;
  bool dtxEnabled = false;
  bool vadEnabled = false;
  // Outside the accepted 0 to 3, so -1 shows that no SetVAD call has succeeded yet.
  int32_t vadMode = -1;
  int32_t isacMaxRate = 0;
  int32_t isacMaxPayloadSize = 0;
  int32_t isacInitFrameSizeMs = -1;
  int32_t isacInitRate = -1;

 private:
  uint64_t tonePosition_ = 0;
};

class FakeSocketTransport : public ChannelSocketTransport {
 public:
  // Puts the end of the transport in the same sequence as its other events, so a test can check
  // that "stop-receiving" came before "destroyed".
  ~FakeSocketTransport() override { Log("destroyed"); }
  void Log(const char* event) {
    // A transport made without the factory has no log and stays silent. The lock is used only past
    // this check, so the two pointers must be set together.
    if (!log) return;
    std::lock_guard<std::mutex> guard(*logLock);
    log->push_back(event);
  }
  int32_t ChangeUniqueId(int32_t) override { return 0; }
  int32_t TimeUntilNextProcess() override { return 1000; }
  int32_t Process() override { return 0; }
  int SendPacket(int, const void*, int length) override {
    // Counts attempts, not deliveries: a packet sent before the send sockets exist is counted and
    // still returns -1.
    ++rtpSent;
    return sendSockets ? length : -1;
  }
  int SendRTCPPacket(int, const void*, int length) override {
    ++rtcpSent;
    // RTCP is logged while RTP is only counted, which shows where a report falls relative to
    // stopping and destruction without filling the log with audio packets.
    Log("rtcp");
    return sendSockets ? length : -1;
  }
  int32_t InitializeReceiveSockets(SocketTransportReceiver* r, uint16_t rtpPort, const char* ip, const char*,
                                   uint16_t rtcpPort) override {
    receiver = r;
    localPort = rtpPort;
    // An RTCP port of 0 means the one after RTP: 5004 gives 5005.
    localRtcpPort = rtcpPort ? rtcpPort : static_cast<uint16_t>(rtpPort + 1);
    localIp = ip ? ip : "0.0.0.0";
    // A null receiver or port 0 closes the receive side. The call still returns 0, but
    // StartReceiving then fails until a proper call is made.
    receiveSockets = r != nullptr && rtpPort != 0;
    return 0;
  }
  bool ReceiveSocketsInitialized() const override { return receiveSockets; }
  int32_t ReceiveSocketInformation(char ipAddr[64], uint16_t& rtpPort, uint16_t& rtcpPort) const override {
    if (!receiveSockets) return -1;
    std::snprintf(ipAddr, 64, "%s", localIp.c_str());
    rtpPort = localPort;
    rtcpPort = localRtcpPort;
    return 0;
  }
  int32_t InitializeSendSockets(const char* ip, uint16_t rtpPort, uint16_t rtcpPort) override {
    // The address must not be null, as a std::string can't be assigned from a null pointer; only
    // the receive side has a fallback.
    remoteIp = ip;
    remotePort = rtpPort;
    remoteRtcpPort = rtcpPort ? rtcpPort : static_cast<uint16_t>(rtpPort + 1);
    // Set after the address and ports, so a sending thread that sees true also sees them filled
    // in.
    sendSockets = true;
    return 0;
  }
  int32_t InitializeSourcePorts(uint16_t rtpPort, uint16_t) override {
    sourcePort = rtpPort;
    return 0;
  }
  bool SendSocketsInitialized() const override { return sendSockets; }
  int32_t SendSocketInformation(char ipAddr[64], uint16_t& rtpPort, uint16_t& rtcpPort) const override {
    if (!sendSockets) return -1;
    std::snprintf(ipAddr, 64, "%s", remoteIp.c_str());
    rtpPort = remotePort;
    rtcpPort = remoteRtcpPort;
    return 0;
  }
  int32_t SourcePorts(uint16_t& rtpPort, uint16_t& rtcpPort) const override {
    rtpPort = sourcePort;
    // Zero means no source port was set and stays zero, so that 1 is not reported as a port. A
    // source port of 6000 gives 6001.
    rtcpPort = static_cast<uint16_t>(sourcePort ? sourcePort + 1 : 0);
    return 0;
  }
  int32_t StartReceiving(uint32_t buffers) override {
    if (!receiveSockets) return -1;
    receiving = true;
    socketBuffers = buffers;
    return 0;
  }
  int32_t StopReceiving() override {
    // The receive sockets stay initialized, so StartReceiving can follow directly. Stopping when
    // nothing is being received also succeeds and is counted.
    receiving = false;
    ++stopReceivingCalls;
    Log("stop-receiving");
    return 0;
  }
  bool Receiving() const override { return receiving; }

  std::vector<std::string>* log = nullptr;  // events, kept by the factory
  std::mutex* logLock = nullptr;
  SocketTransportReceiver* receiver = nullptr;
  bool receiveSockets = false;
  std::atomic<bool> sendSockets{false};  // read by the sending threads
  bool receiving = false;
  uint32_t socketBuffers = 0;
  int stopReceivingCalls = 0;
  uint16_t localPort = 0;
  uint16_t localRtcpPort = 0;
  std::string localIp;
  std::string remoteIp;
  uint16_t remotePort = 0;
  uint16_t remoteRtcpPort = 0;
  uint16_t sourcePort = 0;
  std::atomic<int> rtpSent{0};
  std::atomic<int> rtcpSent{0};  // the process thread sends reports
};

// Installs itself for its lifetime. The channel owns the modules; the
// factory keeps pointers to the latest ones per module id for inspection.
class FakeChannelModuleFactory : public ChannelModuleFactory {
 public:
  // Runs after all members are built, so the factory is ready as soon as it is installed.
  // Factories can nest if they are destroyed in reverse order, each putting back the one it
  // replaced.
  FakeChannelModuleFactory() { previous_ = SetChannelModuleFactory(this); }
  ~FakeChannelModuleFactory() override { SetChannelModuleFactory(previous_); }

  ChannelCodingModule* CreateCodingModule(int32_t id) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (failNextCreate) {
      // Cleared on use, so one creation fails and the next succeeds without the test resetting
      // anything.
      failNextCreate = false;
      return nullptr;
    }
    auto* acm = new FakeCodingModule();
    // Copied at creation: changing the factory's flag later does not affect modules already made,
    // which have to be changed through coding.
    acm->failInitialize = failInitialize;
    // A second module for the same id replaces the pointer but does not delete the earlier module,
    // which belongs to its channel.
    coding[id] = acm;
    return acm;
  }
  ChannelSocketTransport* CreateSocketTransport(int32_t id, uint8_t) override {
    std::lock_guard<std::mutex> guard(lock_);
    auto* transport = new FakeSocketTransport();
    transport->log = &log;
    transport->logLock = &logLock;
    sockets[id] = transport;
    return transport;
  }

  bool failNextCreate = false;   // the next channel cannot be built
  bool failInitialize = false;   // new channels' coding modules refuse Init
  std::map<int32_t, FakeCodingModule*> coding;
  std::map<int32_t, FakeSocketTransport*> sockets;
  std::vector<std::string> log;  // read once the channels are quiet
  // Apart from lock_, which guards creation: transports take this one from whatever thread logs an
  // event, without holding up the building of channels.
  std::mutex logLock;

 private:
  std::mutex lock_;
  ChannelModuleFactory* previous_ = nullptr;
};

}  // namespace vox::testing
