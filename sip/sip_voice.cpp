// The voice-engine wrapper of a call and the call fields of a transaction.
#include <plat/user.h>
#include <plat/wait.h>

#include <atomic>
#include <cstdio>

#include "core/log.h"
#include "core/msgloop.h"
#include "sip/sip_media.h"

namespace {
// Borrowed pointer: replacing it neither shuts down nor deletes the previous host.
std::atomic<SIPVoiceHost*> g_host{nullptr};
// Read again for each audio block, so a new tap, or null to turn tapping off, counts from the next
// block.
std::atomic<SIPAudioTap> g_tap{nullptr};
// Goes up in Initialize and down in Finalize only if the wrapper was initialized, so repeated
// Finalize calls keep it balanced.
std::atomic<int32_t> g_initialized{0};
// Read when a channel is prepared or the processing mode is set; changing it does not touch the
// engine by itself.
std::atomic<bool> g_automaticGain{false};
// Called from Initialize with the wrapper's mutex held, so the hook must not call methods of that
// wrapper that lock it again.
std::atomic<SIPChannelPreparedHook> g_channelPrepared{nullptr};
// Digits that may wait for a call's network to start: as many as the RTP
// sender's own event queue holds.
constexpr size_t kMaxPendingDigits = 20;

// Hands each 10 ms block of one side of the call to the call's taps.
class SIPVEProcess final : public vox::VoEMediaProcess {
 public:
  // The owner is borrowed and has to outlive the registration with the engine.
  SIPVEProcess(SIPCallFields* owner, int32_t side) : owner_(owner), side_(side) {}
  void Process(int32_t, int32_t, int16_t* audio, int32_t samplesPerChannel, int32_t samplingFreqHz,
               bool stereo) override {
    if (!owner_) return;
    // Loads the pointer once, so the null test and the call see the same tap even if it is changed
    // in between.
    if (SIPAudioTap tap = g_tap.load()) tap(owner_, side_, audio, samplesPerChannel, samplingFreqHz, stereo);
    // Marks that audio has been seen on this side, whether or not a tap is set. Any side other
    // than recording counts as playout.
    if (side_ == vox::kRecordingPerChannel)
      owner_->session.captureSeen.store(1);
    else
      owner_->session.playoutSeen.store(1);
  }

 private:
  SIPCallFields* owner_;
  int32_t side_;
};
}  // namespace

void SIPSetAudioTap(SIPAudioTap tap) { g_tap = tap; }
int32_t SIPInitializedVoiceWrappers() { return g_initialized.load(); }
void SIPSetAutomaticGain(bool on) { g_automaticGain = on; }
void SIPSetChannelPreparedHook(SIPChannelPreparedHook hook) { g_channelPrepared = hook; }

void SIPSetVoiceHost(SIPVoiceHost* host) { g_host = host; }
SIPVoiceHost* SIPGetVoiceHost() { return g_host; }

SIPMediaHooks& SIPGetMediaHooks() {
  // Built on first use and shared by all callers through the returned reference.
  static SIPMediaHooks hooks;
  return hooks;
}

// Posts instead of sending, because StartNetwork calls this with its mutex held and must not wait
// for the window's thread. Without a main window the notice is dropped.
void SIPPostMicrophoneAccessDenied(int32_t error) {
  static const UINT message = RegisterWindowMessageA("CMSG_QORHSMICACCESSDENIED");
  if (HWND w = QORGetMainWindow()) PostMessageA(w, message, 0, static_cast<LPARAM>(error));
}

// Returns 1 in every case, even for a null voice or a failed mode change.
int SIPSetAudioProcessingMode(SIPVOICEENGINE* voice, bool conference) {
  if (voice) voice->SetAudioProcessingMode(conference);
  return 1;
}

SIPVOICEENGINE::~SIPVOICEENGINE() { Release(); }

// Zero is never given out. When the counter wraps, the old value 0xFFFFFFFF plus 1 gives 0, and
// the loop goes on to 1.
uint32_t SIPVOICEENGINE::NextId() {
  static std::atomic<uint32_t> next{0};
  uint32_t id;
  do {
    id = next.fetch_add(1) + 1;
  } while (id == 0);
  return id;
}

// The new host is borrowed. An owned old host is detached under the lock but shut down outside it,
// so other methods do not wait for the teardown. The channel number is left alone and means
// nothing to another host, so change hosts only while no channel exists.
void SIPVOICEENGINE::SetHost(SIPVoiceHost* host) {
  SIPVoiceHost* owned = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (ownsHost_ && host_ != host) owned = host_;
    host_ = host;
    ownsHost_ = false;
  }
  if (owned) {
    owned->Shutdown();
    delete owned;
  }
}

// SetHost clears the ownership flag, so it can be raised only afterwards. From then on this
// wrapper shuts the host down and deletes it.
void SIPVOICEENGINE::AdoptHost(SIPVoiceHost* host) {
  SetHost(host);
  std::lock_guard<std::mutex> g(mu_);
  ownsHost_ = host != nullptr;
}

// Finalize has to run first, as it needs the host to delete the channel. A borrowed host stays set
// and is not destroyed.
void SIPVOICEENGINE::Release() {
  Finalize();
  SIPVoiceHost* owned = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (ownsHost_) owned = host_;
    if (owned) host_ = nullptr;
    ownsHost_ = false;
  }
  // The channel went with Finalize; the private engine goes now.
  if (owned) {
    LogPrint("SIPVOICEENGINE (%08X) Release: private host destroyed", id_);
    owned->Shutdown();
    delete owned;
  }
}

// Needs no channel: the mode goes to the host as a whole, not to this call alone.
int32_t SIPVOICEENGINE::SetAudioProcessingMode(bool conference) {
  SIPVoiceHost* host = Host();
  if (!host) return -1;
  return host->SetAudioProcessingMode(conference, g_automaticGain.load());
}

int32_t SIPVOICEENGINE::Initialize() {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || !host->HasBase()) return -1;
  // A repeated call returns 1 without making a second channel.
  if (initialized_) return initialized_;
  channel_ = host->CreateChannel();
  if (channel_ == -1)
    LogPrint("SIPVOICEENGINE (%08X) Initialize: CreateChannel - Error: %d", id_, host->LastError());
  else
    LogPrint("SIPVOICEENGINE (%08X) Initialize: CreateChannel: %d - OK!", id_, channel_);
  if (channel_ != -1) {
    // The hook runs after the default settings, so whatever it sets on the channel wins.
    host->PrepareChannel(channel_, g_automaticGain.load());
    if (SIPChannelPreparedHook prepared = g_channelPrepared.load()) prepared(host, channel_);
  }
  initialized_ = 1;
  ++g_initialized;
  return initialized_;
}

// Takes down in the reverse sense of the setup: processors are deregistered, then the channel is
// deleted, and only then are the processor objects freed, because the engine may call them as long
// as they are registered.
int32_t SIPVOICEENGINE::Finalize() {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || !host->HasBase()) return -1;
  if (!initialized_) {
    LogPrint("SIPVOICEENGINE (%08X) Finalize: Not initialized...", id_);
  } else if (channel_ < 0) {
    LogPrint("SIPVOICEENGINE (%08X) Finalize: No CHANNEL initialized...", id_);
  }
  if (channel_ != -1) {
    if (externalMedia_) host->SetExternalMediaProcessing(channel_, false);
    if (input_) host->DeRegisterMediaProcess(channel_, vox::kRecordingPerChannel);
    if (output_) host->DeRegisterMediaProcess(channel_, vox::kPlaybackPerChannel);
    if (host->DeleteChannel(channel_) != 0)
      LogPrint("SIPVOICEENGINE (%08X) Finalize: DeleteChannel - Error: %d", id_, host->LastError());
    else
      LogPrint("SIPVOICEENGINE (%08X) Finalize: DeleteChannel: %d - OK!", id_, channel_);
  }
  delete input_;
  delete output_;
  input_ = output_ = nullptr;
  if (initialized_) --g_initialized;
  externalMedia_ = false;
  // Digits that never went out must not be sent on the next channel.
  pendingDigits_.clear();
  channel_ = -1;
  receiving_ = sending_ = playing_ = 0;
  initialized_ = 0;
  return 1;
}

int32_t SIPVOICEENGINE::SetLocalReceiver(int32_t port) {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || !host->HasBase() || channel_ == -1) return -1;
  return host->SetLocalReceiver(channel_, port, -1, nullptr, nullptr);
}

int32_t SIPVOICEENGINE::GetLocalReceiver(int32_t& port, int32_t& rtcpPort, char address[64]) {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || !host->HasBase() || channel_ == -1) return -1;
  return host->GetLocalReceiver(channel_, port, rtcpPort, address);
}

// Applies the stored codec to both directions, then starts sending and receiving; each step runs
// only if the one before returned 0. If a step fails, whatever was started is stopped again, and
// the caller gets the code of the failed step, not the result of the stop.
int32_t SIPVOICEENGINE::StartNetwork() {
  int32_t r = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    SIPVoiceHost* host = Host();
    if (!host || !host->HasBase()) {
      LogPrint("SIPVOICEENGINE (%08X) StartNetwork - Invalid _veBasePtr", id_);
      return -1;
    }
    if (!host->HasCodec()) {
      LogPrint("SIPVOICEENGINE (%08X) StartNetwork - Invalid _veCodecPtr", id_);
      return -1;
    }
    if (channel_ == -1) {
      LogPrint("SIPVOICEENGINE (%08X) StartNetwork - Invalid Channel", id_);
      return -1;
    }
    if ((r = host->SetSendCodec(channel_, codec_)) != 0) {
      LogPrint("SIPVOICEENGINE (%08X) StartNetwork::SetSendCodec, Error: %d", id_, host->LastError());
    } else if ((r = host->SetRecPayloadType(channel_, codec_)) != 0) {
      LogPrint("SIPVOICEENGINE (%08X) StartNetwork::SetRecPayloadType, Error: %d", id_, host->LastError());
    } else if ((r = host->StartSend(channel_)) != 0) {
      const int32_t error = host->LastError();
      LogPrint("SIPVOICEENGINE (%08X) StartNetwork::StartSend, Error: %d", id_, error);
      // The window layer turns it into the notice that the microphone is denied.
      SIPPostMicrophoneAccessDenied(error);
    } else {
      // Set before receiving starts, so that StopNetwork stops sending if StartReceive fails.
      sending_ = 1;
      if ((r = host->StartReceive(channel_)) != 0) {
        LogPrint("SIPVOICEENGINE (%08X) StartNetwork::StartReceive, Error: %d", id_, host->LastError());
      } else {
        receiving_ = 1;
        // Digits kept by SendDTMF go out in the order they were dialled, with the same length and
        // attenuation as a direct send. One that fails is logged and not kept.
        for (const PendingDigit& d : pendingDigits_)
          if (host->SendTelephoneEvent(channel_, d.event, d.outOfBand, 160, 10) != 0)
            LogPrint("SIPVOICEENGINE (%08X) StartNetwork: digit %d not sent, Error: %d", id_, d.event,
                     host->LastError());
        pendingDigits_.clear();
        return 0;
      }
    }
  }
  // Reached only on failure and outside the block above: StopNetwork locks the same mutex, which
  // is not recursive.
  StopNetwork();
  return r;
}

// A flag is cleared only when the engine confirms the stop, so a later call tries again. A failure
// to stop receiving is only logged; the return value speaks for sending alone and is 0 if nothing
// was being sent.
int32_t SIPVOICEENGINE::StopNetwork() {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || !host->HasBase()) {
    LogPrint("SIPVOICEENGINE (%08X) StopNetwork - Invalid _veBasePtr", id_);
    return -1;
  }
  if (channel_ == -1) {
    LogPrint("SIPVOICEENGINE (%08X) StopNetwork - Invalid Channel", id_);
    return -1;
  }
  if (receiving_) {
    if (host->StopReceive(channel_) == 0)
      receiving_ = 0;
    else
      LogPrint("SIPVOICEENGINE (%08X) StopNetwork::StopReceive, Error: %d", id_, host->LastError());
  } else {
    LogPrint("SIPVOICEENGINE (%08X) StopNetwork - Not receiving", id_);
  }
  if (!sending_) {
    LogPrint("SIPVOICEENGINE (%08X) StopNetwork - Not sending", id_);
    return 0;
  }
  int32_t r = host->StopSend(channel_);
  if (r == 0)
    sending_ = 0;
  else
    LogPrint("SIPVOICEENGINE (%08X) StopNetwork::StopSend, Error: %d", id_, host->LastError());
  return r;
}

int32_t SIPVOICEENGINE::StartPlayout() {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || !host->HasBase() || channel_ == -1) return -1;
  int32_t r = host->StartPlayout(channel_);
  // Changes only on success, so the flag follows what the engine accepted.
  if (r == 0) playing_ = 1;
  return r;
}

int32_t SIPVOICEENGINE::SetSendDestination(const char* address, int32_t port) {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || !host->HasBase() || channel_ == -1) return -1;
  return host->SetSendDestination(channel_, port, address);
}

int32_t SIPVOICEENGINE::GetSendDestination(int32_t& port, char address[64], int32_t& sourcePort,
                                           int32_t& rtcpPort) {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || !host->HasBase() || channel_ == -1) return -1;
  return host->GetSendDestination(channel_, port, address, sourcePort, rtcpPort);
}

int32_t SIPVOICEENGINE::SetDTMFPayloadType(uint8_t payloadType) {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || channel_ == -1) return -1;
  host->SetDtmfPlayoutStatus(channel_, true);
  // Events arrive at the negotiated number too (the peer's, or the 101 of
  // our offer), not only at the codec table's: the receive side learns it
  // before the network starts.
  if (host->HasCodec()) {
    // Describes telephone events as a codec, with the rate left at zero. Failing to register it
    // for receiving is logged but does not stop the send side from being set, whose result is
    // returned.
    SIPCodecInst te{};
    te.pltype = payloadType;
    std::snprintf(te.plname, sizeof te.plname, "%s", "telephone-event");
    te.plfreq = 8000;
    te.pacsize = 240;
    te.channels = 1;
    if (host->SetRecPayloadType(channel_, te) != 0)
      LogPrint("SIPVOICEENGINE (%08X) SetDTMFPayloadType: receive payload %d - Error: %d", id_, payloadType,
               host->LastError());
  }
  return host->SetSendTelephoneEventPayloadType(channel_, payloadType);
}

int32_t SIPVOICEENGINE::StopPlayout() {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || !host->HasBase() || channel_ == -1) return -1;
  int32_t r = host->StopPlayout(channel_);
  if (r == 0) playing_ = 0;
  return r;
}

int32_t SIPVOICEENGINE::SetOnHold(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || !host->HasBase() || channel_ == -1) return -1;
  return host->SetOnHoldStatus(channel_, on, 2);
}

// Returns 0 both for a digit sent now and for one queued until StartNetwork. Once sending has
// started, a refusal is a real failure and gives -1. Before that up to 20 digits wait, and the
// 21st gives -1.
int32_t SIPVOICEENGINE::SendDTMF(int32_t event, bool outOfBand) {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || channel_ == -1) return -1;
  if (host->SendTelephoneEvent(channel_, event, outOfBand, 160, 10) == 0) return 0;
  if (sending_ || pendingDigits_.size() >= kMaxPendingDigits) return -1;
  pendingDigits_.push_back({event, outOfBand});
  LogPrint("SIPVOICEENGINE (%08X) SendDTMF: digit %d waits for the network to start", id_, event);
  return 0;
}

// Switching on registers one processor per side, or none if either fails. It returns -1 if already
// on. Switching off returns the result of the last deregistration, or -1 if nothing was
// registered.
int32_t SIPVOICEENGINE::SetExternalMediaProcessing(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || channel_ == -1) return -1;
  if (!host->HasExternalMedia()) {
    // A host without audio taps keeps its own switch.
    int32_t r = host->SetExternalMediaProcessing(channel_, on);
    // Set only on this path, so Finalize can tell the host's own switch from registered
    // processors.
    if (r == 0) externalMedia_ = on;
    return r;
  }
  if (on) {
    if (input_) return -1;
    input_ = new SIPVEProcess(owner_, vox::kRecordingPerChannel);
    int32_t r = host->RegisterMediaProcess(channel_, vox::kRecordingPerChannel, *input_);
    if (r != 0) {
      delete input_;
      input_ = nullptr;
      return r;
    }
    if (!output_) {
      output_ = new SIPVEProcess(owner_, vox::kPlaybackPerChannel);
      r = host->RegisterMediaProcess(channel_, vox::kPlaybackPerChannel, *output_);
      if (r != 0) {
        delete output_;
        output_ = nullptr;
        // Undoes the recording side, so a failure does not leave one side tapped. Deregistering
        // comes before the delete, since the engine holds a reference to the object.
        host->DeRegisterMediaProcess(channel_, vox::kRecordingPerChannel);
        delete input_;
        input_ = nullptr;
        return r;
      }
    }
    return 0;
  }
  int32_t r = -1;
  if (input_) {
    r = host->DeRegisterMediaProcess(channel_, vox::kRecordingPerChannel);
    delete input_;
    input_ = nullptr;
  }
  if (output_) {
    r = host->DeRegisterMediaProcess(channel_, vox::kPlaybackPerChannel);
    delete output_;
    output_ = nullptr;
  }
  return r;
}

// Only stores the codec; the channel gets it at the next StartNetwork. Needs neither host nor
// channel.
int32_t SIPVOICEENGINE::SetSendCodec(const SIPCodecInst& codec) {
  std::lock_guard<std::mutex> g(mu_);
  codec_ = codec;
  codecSet_ = 1;
  return 1;
}

// Returns a copy taken under the lock, so a change made at the same time cannot be seen half done.
SIPCodecInst SIPVOICEENGINE::SendCodec() const {
  std::lock_guard<std::mutex> g(mu_);
  return codec_;
}

int32_t SIPVOICEENGINE::LastError() {
  SIPVoiceHost* host = Host();
  if (!host || !host->HasBase()) return -1;
  return host->LastError();
}

SIPCallFields::SIPCallFields() {
  plat::InitializeNamedCriticalSection(&holdLock, "SIPHOLD");
  // The wrapper passes this address to its audio processors, so the record must not move while
  // they are registered.
  voice.SetOwner(this);
}
SIPSessionFields::SIPSessionFields() { plat::InitializeNamedCriticalSection(&lock, "SIPRTP"); }
SIPSessionFields::~SIPSessionFields() {
  // Taking the handle out in one step leaves null behind, so later code finds no closed handle
  // there.
  if (HANDLE e = wake.exchange(nullptr)) CloseHandle(e);
  DeleteCriticalSection(&lock);
}
// Threads may race here: each may create an event, but only one is stored and the loser closes its
// own. Returns false only if the event cannot be created.
bool SIPSessionFields::PrepareWake() {
  if (wake.load()) return true;
  // An auto-reset event that starts unsignalled: one wake releases one wait, and several wakes
  // before a wait count as one.
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!e) return false;
  HANDLE expected = nullptr;
  if (!wake.compare_exchange_strong(expected, e)) CloseHandle(e);
  return true;
}
// Does nothing until PrepareWake has created the event.
void SIPSessionFields::Wake() {
  if (HANDLE e = wake.load()) SetEvent(e);
}
SIPCallFields::~SIPCallFields() {
  // A recording still running when the record goes is completed and closed.
  SIPRecordStop(&taps.recorder, &recordSettings);
  DeleteCriticalSection(&holdLock);
}
