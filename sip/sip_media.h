// The media side of a call as the SIP code sees it: the SDP record, the
// codec description, the voice-engine host the calls use, the wrapper that
// holds a call's channel, the entry points of the media session, and the call
// fields every transaction carries.
#pragma once
#include <plat/sync.h>
#include <plat/types.h>

#include "core/ringbuffer.h"
#include "core/sharedhandle.h"
#include "engine/coding/signal/resampler.h"
#include "engine/voice/voe_callbacks.h"
#include "sip/sip_recording.h"
#include "sound/play_job.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SIPHandle;
struct SIPCallFields;
struct SIPTransaction;
struct SIPMediaDocument;

// One audio codec as the engine describes it.
struct SIPCodecInst {
  int32_t pltype;
  char plname[32];
  int32_t plfreq;
  int32_t pacsize;
  int32_t channels;
  int32_t rate;
};

// What an SDP body says about its one audio stream.
struct SIPSDPRecord {
  int32_t hasAudio;
  char networkType[64];
  char addressType[64];
  char address[129];
  int32_t port;
  char transport[64];
  char payloads[130];
  int32_t ptime;
  int32_t maxptime;
  int32_t sessionId;
  int32_t sessionVersion;
  int32_t direction;  // 0 sendrecv, 1 sendonly, 2 recvonly, -1 inactive
  char text[4099];
};
enum SIPSDPSlot { kSIPSDPRequest = 0, kSIPSDPAnswer = 1, kSIPSDPThird = 2 };

// The voice engine as calls use it. Every operation answers 0 on success and
// -1 on failure (the reason left for LastError), as the engine's own
// sub-interfaces do.
class SIPVoiceHost {
 public:
  virtual ~SIPVoiceHost() = default;
  virtual bool HasBase() = 0;
  virtual bool HasCodec() = 0;
  virtual int32_t LastError() = 0;
  virtual int32_t NumOfCodecs() = 0;
  virtual int32_t GetCodec(int32_t index, SIPCodecInst& codec) = 0;
  virtual int32_t CreateChannel() = 0;
  virtual int32_t DeleteChannel(int32_t channel) = 0;
  virtual int32_t SetLocalReceiver(int32_t channel, int32_t port, int32_t rtcpPort, const char* address,
                                   const char* multicast) = 0;
  virtual int32_t GetLocalReceiver(int32_t channel, int32_t& port, int32_t& rtcpPort, char address[64]) = 0;
  virtual int32_t StopReceive(int32_t channel) = 0;
  virtual int32_t StopSend(int32_t channel) = 0;
  virtual int32_t StopPlayout(int32_t channel) = 0;
  virtual int32_t SetOnHoldStatus(int32_t channel, bool on, int32_t mode) = 0;
  virtual int32_t SendTelephoneEvent(int32_t channel, int32_t event, bool outOfBand, int32_t lengthMs,
                                     int32_t attenuationDb) = 0;
  virtual int32_t SetExternalMediaProcessing(int32_t channel, bool on) = 0;
  // The engine's media start and the audio taps; a host without them fails
  // each with -1.
  virtual bool HasExternalMedia() { return false; }
  virtual int32_t SetSendDestination(int32_t, int32_t, const char*) { return -1; }
  virtual int32_t GetSendDestination(int32_t, int32_t&, char[64], int32_t&, int32_t&) { return -1; }
  virtual int32_t SetSendCodec(int32_t, const SIPCodecInst&) { return -1; }
  virtual int32_t SetRecPayloadType(int32_t, const SIPCodecInst&) { return -1; }
  virtual int32_t StartSend(int32_t) { return -1; }
  virtual int32_t StartReceive(int32_t) { return -1; }
  virtual int32_t StartPlayout(int32_t) { return -1; }
  virtual int32_t SetDtmfPlayoutStatus(int32_t, bool) { return -1; }
  virtual int32_t SetSendTelephoneEventPayloadType(int32_t, uint8_t) { return -1; }
  virtual int32_t RegisterMediaProcess(int32_t, int32_t, vox::VoEMediaProcess&) { return -1; }
  virtual int32_t DeRegisterMediaProcess(int32_t, int32_t) { return -1; }
  // Jitter buffer and audio processing of a new channel.
  virtual void PrepareChannel(int32_t, bool /*agc*/) {}
  // Software gain the playout side applies to calls (1.0 to 10.0).
  virtual float OutputGain() { return 1.0f; }
  virtual int32_t SetChannelOutputVolumeScaling(int32_t, float) { return -1; }
  // Speech levels (0 to 9) of a channel's playout and of the capture device;
  // a host without a volume interface has neither.
  virtual bool HasVolume() { return false; }
  virtual int32_t GetSpeechOutputLevel(int32_t, uint32_t&) { return -1; }
  virtual int32_t GetSpeechInputLevel(uint32_t&) { return -1; }
  // Noise suppression and echo cancellation in the modes of a conference or
  // of a single call, and the automatic gain switch; -1 without the
  // engine's audio processing.
  virtual int32_t SetAudioProcessingMode(bool /*conference*/, bool /*automaticGain*/) { return -1; }
  // Ends the engine a private host holds, before the host is freed.
  virtual void Shutdown() {}
};
// The application's shared host (null until one is installed).
void SIPSetVoiceHost(SIPVoiceHost* host);
SIPVoiceHost* SIPGetVoiceHost();

// A call's handle on the voice engine: its channel and what runs on it.
class SIPVOICEENGINE {
 public:
  SIPVOICEENGINE() = default;
  ~SIPVOICEENGINE();
  SIPVOICEENGINE(const SIPVOICEENGINE&) = delete;
  SIPVOICEENGINE& operator=(const SIPVOICEENGINE&) = delete;

  // 1 once initialised (also when the channel could not be made: that shows
  // as channel -1); -1 without an engine.
  int32_t Initialize();
  int32_t Finalize();
  int32_t SetLocalReceiver(int32_t port);
  int32_t GetLocalReceiver(int32_t& port, int32_t& rtcpPort, char address[64]);
  int32_t StartNetwork();
  int32_t StopNetwork();
  int32_t StartPlayout();
  int32_t StopPlayout();
  int32_t SetSendDestination(const char* address, int32_t port);
  int32_t GetSendDestination(int32_t& port, char address[64], int32_t& sourcePort, int32_t& rtcpPort);
  int32_t SetDTMFPayloadType(uint8_t payloadType);
  int32_t SetOnHold(bool on);
  // A digit the engine refuses because this call's network has not started
  // sending yet (the page may send one from the handler that tells it the
  // call was answered, while the media session is still starting) waits
  // and goes out as soon as StartNetwork has started it.
  int32_t SendDTMF(int32_t event, bool outOfBand);
  int32_t SetExternalMediaProcessing(bool on);
  int32_t SetSendCodec(const SIPCodecInst& codec);
  int32_t LastError();

  int32_t Channel() const { return channel_; }
  // A number of its own for each wrapper (never 0), shown in its log lines.
  uint32_t Id() const { return id_; }
  bool CodecSet() const { return codecSet_ != 0; }
  SIPCodecInst SendCodec() const;
  // A host of the caller's for this call (null: the shared host again); the
  // caller keeps it.
  void SetHost(SIPVoiceHost* host);
  // A private host the wrapper owns from now on: Release ends its engine and
  // frees it.
  void AdoptHost(SIPVoiceHost* host);
  // Finalize, then the end of a private host the wrapper owns.
  void Release();
  // Through the host's audio processing (see SIPVoiceHost); -1 without it.
  int32_t SetAudioProcessingMode(bool conference);
  void SetOwner(SIPCallFields* owner) { owner_ = owner; }
  SIPVoiceHost* Host() const { return host_ ? host_ : SIPGetVoiceHost(); }

 private:
  mutable std::mutex mu_;
  SIPVoiceHost* host_ = nullptr;  // null: the shared host
  bool ownsHost_ = false;
  int32_t initialized_ = 0;
  int32_t receiving_ = 0, sending_ = 0, playing_ = 0;
  int32_t channel_ = -1;
  SIPCodecInst codec_{};
  int32_t codecSet_ = 0;
  bool externalMedia_ = false;
  struct PendingDigit {
    int32_t event;
    bool outOfBand;
  };
  std::vector<PendingDigit> pendingDigits_;  // refused before the network started sending
  SIPCallFields* owner_ = nullptr;
  vox::VoEMediaProcess* input_ = nullptr;
  vox::VoEMediaProcess* output_ = nullptr;
  const uint32_t id_ = NextId();  // the wrapper's identity in its log lines

  static uint32_t NextId();
};

// Switches the audio processing of the wrapper's host to the modes of a
// conference or back to those of a single call; answers 1.
int SIPSetAudioProcessingMode(SIPVOICEENGINE* voice, bool conference);
// Tells the application's main window that the microphone could not be
// opened (the registered message CMSG_QORHSMICACCESSDENIED, the engine's
// error as its second parameter).
void SIPPostMicrophoneAccessDenied(int32_t error);

// Hands a block of a call's audio to the call's taps. side 0: playout, 2: capture.
using SIPAudioTap = void (*)(SIPCallFields* call, int32_t side, int16_t* audio, int32_t samplesPerChannel,
                             int32_t samplingFreqHz, bool stereo);
void SIPSetAudioTap(SIPAudioTap tap);
// Wrappers initialised now, in the whole process.
int32_t SIPInitializedVoiceWrappers();
// The automatic gain switch new channels get.
void SIPSetAutomaticGain(bool on);
// Called with the call's host and channel once the channel has been made and
// prepared (a test hook; null: none).
using SIPChannelPreparedHook = void (*)(SIPVoiceHost* host, int32_t channel);
void SIPSetChannelPreparedHook(SIPChannelPreparedHook hook);

// A byte ring that keeps the newest bytes: writing past its size drops the
// oldest; a read of more than it holds takes nothing and fails.
class SIPAudioRing {
 public:
  explicit SIPAudioRing(size_t size = 0) : data_(size) {}
  void Write(const void* bytes, size_t n);
  bool Read(void* out, size_t n);
  // New storage of that size, emptied.
  void Resize(size_t size);
  size_t Size() {
    std::lock_guard<std::mutex> g(lock_);
    return data_.size();
  }
  size_t Held();

 private:
  std::mutex lock_;
  std::vector<uint8_t> data_;
  size_t start_ = 0, held_ = 0;
};

// A shared pointer that several threads read and replace. The lock is held
// only to copy or swap the pointer; a replaced object is released after it.
template <class T>
class SIPSharedSlot {
 public:
  std::shared_ptr<T> load() const {
    std::lock_guard<std::mutex> g(mu_);
    return p_;
  }
  void store(std::shared_ptr<T> p) {
    {
      std::lock_guard<std::mutex> g(mu_);
      p_.swap(p);
    }
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> p_;
};

// A sound played into a call. The sound side fills `ring` with 16-bit mono
// samples at `rate` and sets `active` under the ring's lock; the capture tap
// takes one block at a time from it, mixes it into the sent audio and leaves
// it in `monitor` for the playout tap, so the local user hears it too. When
// the ring runs dry the capture tap clears `active` and posts
// "CMSG_QORPSFINALIZE" to `window` with `endNotice`, a marshal block of `job`.
struct SIPInputConnector {
  SIPInputConnector();
  ~SIPInputConnector();
  SIPInputConnector(const SIPInputConnector&) = delete;
  SIPInputConnector& operator=(const SIPInputConnector&) = delete;

  QORCBUFFER* ring;     // the sound's samples; its lock guards the fields below
  QORCBUFFER* monitor;  // the connector's audio at the capture rate, for the playout tap
  std::atomic<int32_t> rate{0};
  std::atomic<int32_t> monitorRate{0};
  std::atomic<int32_t> active{0};  // HasInputConnector
  std::atomic<HWND> window{nullptr};
  SharedHandle<PlaySoundData> job;  // the play job, held until the next binding
  QORHSMARSHAL* endNotice = nullptr;  // lParam of the end notice, made at binding
  vox::Resampler resampler;  // the sound's rate to the capture rate (capture tap only)
};

// What the audio taps keep per call.
struct SIPTapFields {
  SIPTapFields();
  ~SIPTapFields();
  SIPTapFields(const SIPTapFields&) = delete;
  SIPTapFields& operator=(const SIPTapFields&) = delete;

  struct Tap {
    const SIPTransaction* source;
    uint32_t serial;
    int32_t rate;
    std::unique_ptr<SIPAudioRing> ring;
    // The source's rate to this call's capture rate (capture tap only).
    std::unique_ptr<vox::Resampler> resampler = std::make_unique<vox::Resampler>();
  };
  std::mutex tapsLock;  // the rings other conference members leave their received audio in
  std::vector<Tap> taps;
  float appliedGain = 0.0f;        // output gain last applied to the channel below (none yet: 0)
  int32_t appliedGainChannel = -1;  // the channel it was applied to
  std::atomic<int32_t> disableInput{0}, disableOutput{0};
  SIPAudioRing inputMeter{320}, outputMeter{320};
  // The document's media view the taps read (set while the call is a
  // voice-engine user of a document).
  SIPSharedSlot<SIPMediaDocument> document;
  SIPInputConnector connector;
  // Call recording: the playout tap leaves the received audio (mono) in
  // `recorderPlayoutRing`; the capture tap mixes it with the sent audio and
  // hands the mix to `recorder`. Both fields are guarded by recorder.lock,
  // which the taps only try.
  SIPRecording recorder;
  std::unique_ptr<SIPAudioRing> recorderPlayoutRing;
  int32_t recorderPlayoutRate = 0;
  vox::Resampler recorderResampler;  // the sent audio to recorderPlayoutRate (under recorder.lock)
};

// The media session of a call: its exclusive section and what its thread
// reports. The session loop sleeps on `wake` between its once-a-second
// reports; whoever changes what ends the loop (run, waiters, the record's
// end) calls Wake().
struct SIPSessionFields {
  SIPSessionFields();
  ~SIPSessionFields();
  // Makes the wake event once; false when no event could be made.
  bool PrepareWake();
  // Wakes the session loop, if the call ever had one.
  void Wake();
  CRITICAL_SECTION lock;  // "SIPRTP"
  // Auto-reset event, made by the first session start and closed with the record.
  std::atomic<HANDLE> wake{nullptr};
  std::atomic<int32_t> waiters{0};
  std::atomic<int32_t> run{0};
  std::atomic<int32_t> grants{0};
  std::atomic<int32_t> users{0};
  std::atomic<int32_t> captureSeen{0};
  std::atomic<int32_t> playoutSeen{0};
  std::atomic<int32_t> lastMediaKey{-1};
  std::mutex currentLock;
  SIPSDPRecord current{};
};

// Entry points of the media session and of the engine's user count. Every
// entry is optional: an empty one does nothing and answers 0 or false.
struct SIPMediaHooks {
  // Starts (or keeps) the media session from SDP slot selector (1 answer, 2 request).
  int (*sessionStart)(const SIPHandle& h, int selector) = nullptr;
  void (*adjustAudioDevices)(const SIPHandle& h) = nullptr;
  void (*updateActivity)(const SIPHandle& h) = nullptr;
  bool (*isSessionActive)(const SIPHandle& h) = nullptr;
};
SIPMediaHooks& SIPGetMediaHooks();

// The call group of a transaction: SDP records, local codecs, the voice
// wrapper, the RTP ports and address, DTMF and hold state.
struct SIPCallFields {
  SIPCallFields();
  ~SIPCallFields();
  SIPCallFields(const SIPCallFields&) = delete;
  SIPCallFields& operator=(const SIPCallFields&) = delete;

  SIPSDPRecord sdp[3]{};
  std::mutex codecLock;
  std::vector<SIPCodecInst> codecs;  // local codecs in order of preference
  SIPVOICEENGINE voice;
  int32_t dtmfPayload = 101;
  int32_t dtmfMode = 1;  // 1 tones in the audio, 2 telephone events, 3 SIP INFO
  int32_t rtpFirst = 0, rtpLast = 0;
  int32_t localRtpPort = 0, localRtcpPort = 0;
  char localAddress[34]{};
  int32_t ringingReported = 0;
  // Read by the audio taps on the engine's threads.
  std::atomic<int32_t> focus{0}, conference{0};
  int32_t userHold = 0;
  CRITICAL_SECTION holdLock;  // "SIPHOLD"
  int32_t holdRetryOn = 0;    // what the pending hold retry asks for
  int32_t recordingDevice = -1, playoutDevice = -1;  // -1: the default device
  SIPSessionFields session;
  SIPTapFields taps;
  SIPRecordSettings recordSettings;  // what script set for the next recording
  SIPTransaction* owner = nullptr;
};
