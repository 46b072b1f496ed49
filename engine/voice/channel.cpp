/*
 * Runs one voice channel by tying together an RTP/RTCP module, a coding module, a socket transport
 * and far-end audio processing, with the channel itself as the receiver of their callbacks. A
 * channel is made by CreateChannel, given the engine's shared objects by SetEngineInformation and
 * then readied by Init, in that order; the start, stop and registration calls follow. Packets go
 * out through transportPtr_, which is either the channel's own sockets or an external transport,
 * and the two exclude each other. callbackCritSect_ guards that pointer, the observer slots and
 * changes of the sending state, while fileCritSect_ guards the file players and the recorder.
 * Failures are mostly recorded through SetError in the engine's statistics.
 */
#include "engine/voice/channel.h"

#include <plat/crt.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/device/audio_device.h"
#include "engine/coding/acm_codec_db.h"
#include "engine/rtp/rtp_header.h"
#include "engine/rtp/rtp_rtcp_module.h"
#include "engine/voice/audio_processing.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/file_player.h"
#include "engine/voice/file_recorder.h"
#include "engine/voice/output_mixer.h"
#include "engine/voice/process_thread.h"
#include "engine/voice/rtp_dump.h"
#include "engine/voice/trace.h"
#include "engine/voice/transmit_mixer.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voe_statistics.h"

namespace vox {
// The constructor cannot report a failure, so Complete() is asked afterwards and a half-made
// channel is deleted again. On failure the caller's pointer is null.
int32_t Channel::CreateChannel(Channel*& channel, int32_t channelId, uint32_t instanceId) {
  const int32_t id = VoEId(static_cast<int32_t>(instanceId), channelId);
  Trace::Write(kTraceMemory, kTraceVoice, id, "Channel::CreateChannel(channelId=%d, instanceId=%d)", channelId,
               instanceId);
  channel = new (std::nothrow) Channel(channelId, instanceId);
  if (channel && !channel->Complete()) {
    delete channel;
    channel = nullptr;
  }
  if (!channel) {
    Trace::Write(kTraceMemory, kTraceVoice, id, "Channel::CreateChannel() unable to allocate memory for channel");
    return -1;
  }
  return 0;
}

// Creates the modules but registers nothing with the engine, whose objects are not known yet.
// inbandDtmfGenerator_ is built from moduleId_, so moduleId_ has to be declared before it in the
// class.
Channel::Channel(int32_t channelId, uint32_t instanceId)
    : channelId_(channelId),
      moduleId_(VoEId(static_cast<int32_t>(instanceId), channelId)),
      fileCritSect_(CriticalSection::Create()),
      callbackCritSect_(CriticalSection::Create()),
      inbandDtmfGenerator_(moduleId_) {
  Trace::Write(kTraceMemory, kTraceVoice, moduleId_, "Channel::Channel() - ctor");
  inbandDtmfQueue_->ResetDtmf();
  // The module gets this channel for all its callbacks, so the channel must stay alive as long as
  // the module can call.
  RtpRtcpModuleConfig config;
  config.id = moduleId_;
  config.audio = true;
  config.incomingData = this;
  config.incomingMessages = this;
  config.outgoingTransport = this;
  config.rtcpFeedback = this;
  config.audioMessages = this;
  rtpRtcpModule_ = ModuleRtpRtcpImpl::Create(config);
  ChannelModuleFactory* factory = GetChannelModuleFactory();
  audioCodingModule_ = factory->CreateCodingModule(moduleId_);
  socketTransport_ = factory->CreateSocketTransport(moduleId_, 1);
  rxAudioProcessing_ = AudioProcessing::Create(moduleId_);
  rtpDumpIn_ = RtpDump::CreateRtpDump();
  rtpDumpOut_ = RtpDump::CreateRtpDump();
}

// Tells whether the parts that the channel cannot do without were made. rxAudioProcessing_ is left
// out on purpose of this test; Init checks it and reports it with an error of its own.
bool Channel::Complete() const {
  return rtpRtcpModule_ && audioCodingModule_ && socketTransport_ && fileCritSect_ && callbackCritSect_ &&
         rtpDumpIn_ && rtpDumpOut_;
}

// Undoes the wiring first and frees the objects afterwards: traffic is stopped, callbacks are
// removed and the modules are taken off the process thread before they are deleted.
Channel::~Channel() {
  Trace::Write(kTraceMemory, kTraceVoice, moduleId_, "Channel::~Channel() - dtor");
  // An incomplete channel was not wired to anything, and the calls below would go through null
  // pointers.
  if (Complete()) {
    if (outputExternalMedia_) DeRegisterExternalMediaProcessing(kPlaybackPerChannel);
    if (inputExternalMedia_) DeRegisterExternalMediaProcessing(kRecordingPerChannel);
    // The three stop calls return early when their state is already off, so they also suit a
    // channel that was never given an output mixer.
    StopSend();
    StopReceiving();
    // A null callback detaches this channel from the socket transport, so that no more packets are
    // delivered to it.
    if (socketTransport_->InitializeReceiveSockets(nullptr, 0, nullptr, nullptr, 0) != 0) {
      Trace::Write(kTraceWarning, kTraceVoice, moduleId_, "~Channel() failed to de-register receive callback");
    }
    StopPlayout();
    {
      // The file objects are shared with other users of fileCritSect_, so they are taken down and
      // set to null under it.
      ScopedLock guard(fileCritSect_);
      // Both players go through the same steps. The callback is removed before the stop, so that
      // stopping cannot report back into a channel that is going away.
      FilePlayer** players[] = {&inputFilePlayerPtr_, &outputFilePlayerPtr_};
      for (FilePlayer** player : players) {
        if (!*player) continue;
        (*player)->RegisterModuleFileCallback(nullptr);
        (*player)->StopPlayingFile();
        FilePlayer::DestroyFilePlayer(*player);
        *player = nullptr;
      }
      if (outputFileRecorderPtr_) {
        outputFileRecorderPtr_->RegisterModuleFileCallback(nullptr);
        outputFileRecorderPtr_->StopRecording();
        FileRecorder::DestroyFileRecorder(outputFileRecorderPtr_);
        outputFileRecorderPtr_ = nullptr;
      }
    }
    // From here on the coding module no longer hands encoded data to this channel; the next call
    // does the same for voice detection results.
    if (audioCodingModule_->RegisterTransportCallback(nullptr) == -1) {
      Trace::Write(kTraceWarning, kTraceVoice, moduleId_,
                   "~Channel() failed to de-register transport callback (Audio coding module)");
    }
    if (audioCodingModule_->RegisterVADCallback(nullptr) == -1) {
      Trace::Write(kTraceWarning, kTraceVoice, moduleId_,
                   "~Channel() failed to de-register VAD callback (Audio coding module)");
    }
    // Null when SetEngineInformation was not called. The process thread must let go of both
    // modules before they are deleted, or it would go on working on freed objects.
    if (moduleProcessThread_) {
      if (moduleProcessThread_->DeRegisterModule(socketTransport_) == -1) {
        Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "~Channel() failed to deregister socket module");
      }
      if (moduleProcessThread_->DeRegisterModule(rtpRtcpModule_) == -1) {
        Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "~Channel() failed to deregister RTP/RTCP module");
      }
    }
  }
  // From here on the code also runs for an incomplete channel, where some of the pointers are
  // null.
  delete socketTransport_;
  delete audioCodingModule_;
  delete rxAudioProcessing_;
  delete rtpAudioProc_;
  RtpDump::DestroyRtpDump(rtpDumpIn_);
  RtpDump::DestroyRtpDump(rtpDumpOut_);
  // The four buffers are null unless RegisterExternalEncryption made them, and delete[] accepts
  // null.
  delete[] encryptionRTPBuffer_;
  delete[] encryptionRTCPBuffer_;
  delete[] decryptionRTPBuffer_;
  delete[] decryptionRTCPBuffer_;
  delete fileCritSect_;
  delete callbackCritSect_;
  delete rtpRtcpModule_;
}

// Before SetEngineInformation there is nowhere to record an error, so it is dropped and callers
// have just the return value to go by.
void Channel::SetError(int32_t code, TraceLevel level, const char* text) {
  if (engineStatistics_) engineStatistics_->SetLastErrorWithText(code, level, text);
}

// Stores the addresses of objects that the channel uses but does not own, so they must outlive it.
// The critical section passed in is kept apart from the channel's own callbackCritSect_.
int32_t Channel::SetEngineInformation(Statistics& engineStatistics, OutputMixer& outputMixer,
                                      TransmitMixer& transmitMixer, ProcessThread& moduleProcessThread,
                                      AudioDeviceModule& audioDeviceModule,
                                      VoiceEngineObserver* voiceEngineObserver,
                                      CriticalSection* callbackCritSect) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::SetEngineInformation()");
  engineStatistics_ = &engineStatistics;
  outputMixer_ = &outputMixer;
  transmitMixer_ = &transmitMixer;
  moduleProcessThread_ = &moduleProcessThread;
  audioDeviceModule_ = &audioDeviceModule;
  // This fills the same slot as RegisterVoiceEngineObserver, which therefore refuses a new
  // observer when the one given here is not null.
  voiceEngineObserver_ = voiceEngineObserver;
  engineCallbackCritSect_ = callbackCritSect;
  return 0;
}

// Registers the modules with the process thread, initialises them, enters the built-in codecs and
// sets the far-end processing to its starting state. Steps already done are not rolled back on
// failure; the destructor takes the modules off the thread again.
int32_t Channel::Init() {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::Init()");
  if (!engineStatistics_ || !moduleProcessThread_) {
    Trace::Write(kTraceError, kTraceVoice, moduleId_, "Channel::Init() must call SetEngineInformation() first");
    return -1;
  }
  if (moduleProcessThread_->RegisterModule(rtpRtcpModule_) != 0 ||
      moduleProcessThread_->RegisterModule(socketTransport_) != 0) {
    SetError(VE_CANNOT_INIT_CHANNEL, kTraceError, "Channel::Init() modules not registered");
    return -1;
  }
  if (audioCodingModule_->InitializeReceiver() == -1 || audioCodingModule_->SetDtmfPlayoutStatus(true) == -1 ||
      audioCodingModule_->InitializeSender() == -1) {
    SetError(VE_AUDIO_CODING_MODULE_ERROR, kTraceError, "Channel::Init() unable to initialize the ACM - 1");
    return -1;
  }
  if (rtpRtcpModule_->SetTelephoneEventStatus(false, true, true) == -1 ||
      rtpRtcpModule_->SetRTCPStatus(kRtcpCompound) == -1) {
    SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceError, "Channel::Init() RTP/RTCP module not initialized");
    return -1;
  }
  // With these two the coding module delivers its encoded packets and its voice detection results
  // to this channel.
  if (audioCodingModule_->RegisterTransportCallback(this) == -1 ||
      audioCodingModule_->RegisterVADCallback(this) == -1) {
    SetError(VE_CANNOT_INIT_CHANNEL, kTraceError, "Channel::Init() callbacks not registered");
    return -1;
  }
  // Every built-in codec is offered to the RTP receiver, and some get extra registrations by name.
  // A codec that fails here costs a warning and the loop goes on, so Init can succeed with fewer
  // codecs.
  const int nCodecs = AudioCodingModule::NumberOfCodecs();
  for (int idx = 0; idx < nCodecs; ++idx) {
    CodecInst codec;
    if (AudioCodingModule::Codec(static_cast<uint8_t>(idx), codec) == -1 ||
        rtpRtcpModule_->RegisterReceivePayload(codec) == -1) {
      Trace::Write(kTraceWarning, kTraceVoice, moduleId_,
                   "Channel::Init() unable to register %s (%d/%d/%d/%d) to RTP/RTCP receiver", codec.plname,
                   codec.pltype, codec.plfreq, codec.channels, codec.rate);
    } else {
      Trace::Write(kTraceInfo, kTraceVoice, moduleId_,
                   "Channel::Init() %s (%d/%d/%d/%d) has been added to the RTP/RTCP receiver", codec.plname,
                   codec.pltype, codec.plfreq, codec.channels, codec.rate);
    }
    // Mono PCMU becomes the send codec that a channel starts with, until SetSendCodec is called
    // with another one. Its result is not looked at.
    if (_stricmp(codec.plname, "PCMU") == 0 && codec.channels == 1) SetSendCodec(codec);
    if (_stricmp(codec.plname, "telephone-event") == 0) {
      // Telephone events are sent by the RTP module and decoded by the coding module, hence one
      // registration in each.
      if (rtpRtcpModule_->RegisterSendPayload(codec) == -1 || audioCodingModule_->RegisterReceiveCodec(codec) == -1) {
        Trace::Write(kTraceWarning, kTraceVoice, moduleId_,
                     "Channel::Init() failed to register outband 'telephone-event' (%d/%d) correctly", codec.pltype,
                     codec.plfreq);
      }
    }
    if (_stricmp(codec.plname, "CN") == 0) {
      // Comfort noise needs three registrations: the coding module both makes and decodes it, and
      // the RTP module sends it. The first failure skips the rest.
      if (audioCodingModule_->RegisterSendCodec(codec) == -1 || audioCodingModule_->RegisterReceiveCodec(codec) == -1 ||
          rtpRtcpModule_->RegisterSendPayload(codec) == -1) {
        Trace::Write(kTraceWarning, kTraceVoice, moduleId_, "Channel::Init() failed to register CN (%d/%d) correctly - 1",
                     codec.pltype, codec.plfreq);
      }
    }
    if (_stricmp(codec.plname, "RED") == 0) {
      // RED is entered for receiving only; nothing here sets it up for sending.
      if (audioCodingModule_->RegisterReceiveCodec(codec) == -1) {
        Trace::Write(kTraceWarning, kTraceVoice, moduleId_, "Channel::Init() failed to register RED (%d/%d) correctly",
                     codec.pltype, codec.plfreq);
      }
    }
  }
  {
    // The channel's own sockets are the transport to begin with; RegisterExternalTransport swaps
    // the pointer under the same lock.
    ScopedLock guard(callbackCritSect_);
    transportPtr_ = socketTransport_;
  }
  // This is the check that Complete() leaves out; a channel without far-end processing cannot be
  // initialised.
  if (!rxAudioProcessing_) {
    SetError(VE_NO_MEMORY, kTraceCritical, "Channel::Init() failed to create the far-end AudioProcessing module");
    return -1;
  }
  // The settings from here on are not vital: a failure is recorded as a warning and Init still
  // returns 0. The channel starts with 8000 Hz mono.
  if (rxAudioProcessing_->set_sample_rate_hz(8000) != 0)
    SetError(VE_APM_ERROR, kTraceWarning, "Channel::Init() failed to set the sample rate to 8K for far-end AP module");
  if (rxAudioProcessing_->set_num_channels(1, 1) != 0)
    SetError(VE_SOUNDCARD_ERROR, kTraceWarning, "Init() failed to set channels for the primary audio stream");
  if (rxAudioProcessing_->HighPassEnable(false) != 0)
    SetError(VE_APM_ERROR, kTraceWarning, "Channel::Init() failed to set the high-pass filter for far-end AP module");
  // The noise level here and the gain mode below are chosen although both functions start switched
  // off, so they are in place for a later enable.
  if (rxAudioProcessing_->NoiseSetLevel(AudioProcessing::kModerate) != 0)
    SetError(VE_APM_ERROR, kTraceWarning, "Init() failed to set noise reduction level for far-end AP module");
  if (rxAudioProcessing_->NoiseEnable(false) != 0)
    SetError(VE_APM_ERROR, kTraceWarning, "Init() failed to set noise reduction state for far-end AP module");
  if (rxAudioProcessing_->GainSetMode(AudioProcessing::kAdaptiveDigital) != 0)
    SetError(VE_APM_ERROR, kTraceWarning, "Init() failed to set AGC mode for far-end AP module");
  if (rxAudioProcessing_->GainEnable(false) != 0)
    SetError(VE_APM_ERROR, kTraceWarning, "Init() failed to set AGC state for far-end AP module");
  return 0;
}

// The codec has to be known to the coding module, which encodes, and to the RTP module, which
// labels and sends the packets. The packet size is set last, once both have accepted the codec.
int32_t Channel::SetSendCodec(const CodecInst& codec) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::SetSendCodec()");
  if (audioCodingModule_->RegisterSendCodec(codec) != 0) {
    Trace::Write(kTraceError, kTraceVoice, moduleId_, "SetSendCodec() failed to register codec to ACM");
    return -1;
  }
  if (rtpRtcpModule_->RegisterSendPayload(codec) != 0) {
    // The payload type may still be taken by an earlier codec. It is released and the registration
    // tried once more; a second refusal is final.
    rtpRtcpModule_->DeRegisterSendPayload(static_cast<int8_t>(codec.pltype));
    if (rtpRtcpModule_->RegisterSendPayload(codec) != 0) {
      Trace::Write(kTraceError, kTraceVoice, moduleId_, "SetSendCodec() failed to register codec to RTP/RTCP module");
      return -1;
    }
  }
  if (rtpRtcpModule_->SetAudioPacketSize(static_cast<uint16_t>(codec.pacsize)) != 0) {
    Trace::Write(kTraceError, kTraceVoice, moduleId_, "SetSendCodec() failed to set audio packet size");
    return -1;
  }
  return 0;
}

int32_t Channel::GetSendCodec(CodecInst& codec) { return audioCodingModule_->SendCodec(codec); }

int32_t Channel::GetSendFormat(int32_t& frequencyHz, int32_t& channels) const {
  return audioCodingModule_->SendFormat(frequencyHz, channels);
}

int32_t Channel::GetRtpRtcp(ModuleRtpRtcpImpl*& rtpRtcpModule) {
  rtpRtcpModule = rtpRtcpModule_;
  return 0;
}

// Adds the channel to the output mixer. Calling it while already playing changes nothing and
// returns 0.
int32_t Channel::StartPlayout() {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::StartPlayout()");
  if (playing_) return 0;
  if (outputMixer_->SetMixabilityStatus(*this, true) != 0) {
    SetError(VE_AUDIO_CONF_MIX_MODULE_ERROR, kTraceError, "StartPlayout() failed to add participant to mixer");
    return -1;
  }
  // Set before the file step: if that step fails the call returns -1, but StopPlayout can still
  // take the channel out of the mixer.
  playing_ = true;
  // A file already playing into the channel keeps it always mixed.
  if (outputFilePlaying_ && outputMixer_->SetAnonymousMixabilityStatus(*this, true) != 0) {
    SetError(VE_AUDIO_CONF_MIX_MODULE_ERROR, kTraceError,
             "StartPlayout() failed to add participant as file to mixer");
    return -1;
  }
  return 0;
}

// When the mixer refuses, playing_ stays true, so the call can be repeated.
int32_t Channel::StopPlayout() {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::StopPlayout()");
  if (!playing_) return 0;
  if (outputMixer_->SetMixabilityStatus(*this, false) != 0) {
    SetError(VE_AUDIO_CONF_MIX_MODULE_ERROR, kTraceError, "StopPlayout() failed to remove participant from mixer");
    return -1;
  }
  playing_ = false;
  // Without this the last level heard would still be reported after the playout has ended.
  outputAudioLevel_.Clear();
  return 0;
}

// An atomic read, so callers need not hold callbackCritSect_.
bool Channel::Sending() const { return sending_.load(); }

// The test and the change of sending_ happen under one lock, so of two callers at the same time
// just one goes on to start the module.
int32_t Channel::StartSend() {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::StartSend()");
  {
    ScopedLock guard(callbackCritSect_);
    if (sending_) return 0;
    sending_ = true;
  }
  // The module is called with the lock released and the flag already true. If it fails, the flag
  // is taken back.
  if (rtpRtcpModule_->SetSendingStatus(true) != 0) {
    SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceError, "StartSend() RTP/RTCP failed to start sending");
    ScopedLock guard(callbackCritSect_);
    sending_ = false;
    return -1;
  }
  return 0;
}

// The flag is cleared first, so the channel counts as not sending even if the module then fails;
// that failure is a warning and the result is still 0.
int32_t Channel::StopSend() {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::StopSend()");
  {
    ScopedLock guard(callbackCritSect_);
    if (!sending_) return 0;
    sending_ = false;
  }
  // The counters are reset only when the module has stopped, as the second call is skipped if the
  // first one fails.
  if (rtpRtcpModule_->SetSendingStatus(false) == -1 || rtpRtcpModule_->ResetSendDataCountersRTP() == -1) {
    SetError(VE_RTP_RTCP_MODULE_ERROR, kTraceWarning, "StopSend() RTP/RTCP failed to stop sending");
  }
  return 0;
}

// With an external transport the sockets are left alone and only the state changes. Otherwise
// SetLocalReceiver must have been called before.
int32_t Channel::StartReceiving() {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::StartReceiving()");
  if (receiving_) return 0;
  if (!externalTransport_) {
    if (!socketTransport_->ReceiveSocketsInitialized()) {
      SetError(VE_SOCKETS_NOT_INITED, kTraceError, "StartReceive() must set local receiver first");
      return -1;
    }
    if (socketTransport_->StartReceiving(8) != 0) {
      SetError(VE_SOCKET_TRANSPORT_MODULE_ERROR, kTraceError, "StartReceiving() failed to start receiving");
      return -1;
    }
  }
  receiving_ = true;
  // The count of discarded packets starts again with each start of reception.
  numberOfDiscardedPackets_ = 0;
  return 0;
}

// If the sockets cannot be stopped, receiving_ stays true and the caller may try again. The later
// steps cannot make the call fail.
int32_t Channel::StopReceiving() {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::StopReceiving()");
  if (!receiving_) return 0;
  if (!externalTransport_ && socketTransport_->ReceiveSocketsInitialized()) {
    if (socketTransport_->StopReceiving() != 0) {
      SetError(VE_SOCKET_TRANSPORT_MODULE_ERROR, kTraceError, "StopReceiving() failed to stop receiving.");
      return -1;
    }
  }
  // The first argument is read back from the module and so keeps its value, while the other two
  // are set to true again, as in Init.
  if (rtpRtcpModule_->SetTelephoneEventStatus(rtpRtcpModule_->TelephoneEvent(), true, true) != 0) {
    SetError(VE_INVALID_OPERATION, kTraceWarning, "StopReceiving() failed to restore telephone-event status.");
  }
  // Enters the built-in codecs again, so that the next StartReceiving begins with their payload
  // types registered.
  RegisterReceiveCodecsToRTPModule();
  receiving_ = false;
  return 0;
}

// Does the same receive registration as the loop in Init, without the extra steps for single
// codecs. A codec that is refused is logged and passed over.
void Channel::RegisterReceiveCodecsToRTPModule() {
  const int nCodecs = AudioCodingModule::NumberOfCodecs();
  for (int idx = 0; idx < nCodecs; ++idx) {
    CodecInst codec;
    if (AudioCodingModule::Codec(static_cast<uint8_t>(idx), codec) == -1 ||
        rtpRtcpModule_->RegisterReceivePayload(codec) == -1) {
      Trace::Write(kTraceWarning, kTraceVoice, moduleId_,
                   "Channel::RegisterReceiveCodecsToRTPModule() unable to register %s (%d/%d/%d/%d) to RTP/RTCP "
                   "receiver",
                   codec.plname, codec.pltype, codec.plfreq, codec.channels, codec.rate);
    }
  }
}

// Binds the receive sockets and names this channel as the receiver of their packets. It is refused
// with an external transport and while sending or receiving, so the ports cannot change under
// running traffic.
int32_t Channel::SetLocalReceiver(uint16_t rtpPort, uint16_t rtcpPort, const char* ipAddr,
                                  const char* multicastIpAddr) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::SetLocalReceiver()");
  if (externalTransport_) {
    SetError(VE_EXTERNAL_TRANSPORT_ENABLED, kTraceError, "SetLocalReceiver() conflict with external transport");
    return -1;
  }
  if (Sending()) {
    SetError(VE_ALREADY_SENDING, kTraceError, "SetLocalReceiver() already sending");
    return -1;
  }
  if (receiving_) {
    SetError(VE_ALREADY_LISTENING, kTraceError, "SetLocalReceiver() already receiving");
    return -1;
  }
  if (socketTransport_->InitializeReceiveSockets(this, rtpPort, ipAddr, multicastIpAddr, rtcpPort) != 0) {
    // The transport's own error numbers are turned into the engine's error codes; a number without
    // a case here becomes VE_SOCKET_ERROR.
    switch (socketTransport_->LastError()) {
      case 1: SetError(VE_BINDING_SOCKET_TO_LOCAL_ADDRESS_FAILED, kTraceError, "SetLocalReceiver() binding failed"); break;
      case 2: SetError(VE_INVALID_IP_ADDRESS, kTraceError, "SetLocalReceiver() invalid IP address"); break;
      case 4: SetError(VE_SOCKET_ERROR, kTraceError, "SetLocalReceiver() invalid socket"); break;
      case 5: SetError(VE_INVALID_PORT_NMBR, kTraceError, "SetLocalReceiver() invalid port"); break;
      default: SetError(VE_SOCKET_ERROR, kTraceError, "SetLocalReceiver() undefined socket error"); break;
    }
    return -1;
  }
  return 0;
}

// The results are written only after the query has succeeded, so on -1 the caller's variables are
// unchanged.
int32_t Channel::GetLocalReceiver(int32_t& port, int32_t& rtcpPort, char ipAddr[64]) {
  char address[64] = {};
  uint16_t rtp = 0;
  uint16_t rtcp = 0;
  if (socketTransport_->ReceiveSocketInformation(address, rtp, rtcp) != 0) {
    SetError(VE_CANNOT_GET_SOCKET_INFO, kTraceError, "GetLocalReceiver() failed to retrieve socket information");
    return -1;
  }
  port = rtp;
  rtcpPort = rtcp;
  // ipAddr may be null when the caller wants just the ports. The copy is bounded to 64 bytes and
  // always terminated.
  if (ipAddr) std::snprintf(ipAddr, 64, "%s", address);
  return 0;
}

// Sets where packets are sent and, when sourcePort is not -1, which local port they leave from.
// The ports are narrowed to 16 bits, so callers must pass values from 0 to 65535.
int32_t Channel::SetSendDestination(int32_t rtpPort, const char* ipAddr, int32_t sourcePort, uint16_t rtcpPort) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::SetSendDestination()");
  if (externalTransport_) {
    SetError(VE_EXTERNAL_TRANSPORT_ENABLED, kTraceError, "SetSendDestination() conflict with external transport");
    return -1;
  }
  if (!ipAddr) {
    SetError(VE_INVALID_IP_ADDRESS, kTraceError, "SetSendDestination() invalid IP address 1");
    return -1;
  }
  if (socketTransport_->InitializeSendSockets(ipAddr, static_cast<uint16_t>(rtpPort), rtcpPort) != 0) {
    switch (socketTransport_->LastError()) {
      case 2: SetError(VE_INVALID_IP_ADDRESS, kTraceError, "SetSendDestination() invalid IP address 1"); break;
      case 4: SetError(VE_SOCKET_ERROR, kTraceError, "SetSendDestination() invalid socket 1"); break;
      case 7: SetError(VE_INVALID_MULTICAST_ADDRESS, kTraceError, "SetSendDestination() invalid multicast address"); break;
      case 8: SetError(VE_GQOS_ERROR, kTraceError, "SetSendDestination() failed to set QoS"); break;
      default: SetError(VE_SOCKET_ERROR, kTraceError, "SetSendDestination() undefined socket error 1"); break;
    }
    return -1;
  }
  // -1 means that the caller has no wish about the source port; the destination alone is enough.
  if (sourcePort == -1) return 0;
  char address[64] = {};
  uint16_t receiveRtpPort = 0;
  uint16_t receiveRtcpPort = 0;
  if (socketTransport_->ReceiveSocketInformation(address, receiveRtpPort, receiveRtcpPort) != 0) {
    SetError(VE_CANNOT_GET_SOCKET_INFO, kTraceError, "SetSendDestination() failed to retrieve socket information");
    return -1;
  }
  // Asking for the port that already receives needs no socket of its own.
  if (sourcePort == receiveRtpPort) {
    Trace::Write(kTraceInfo, kTraceVoice, moduleId_,
                 "SetSendDestination() sourcePort equals the local receive port => no extra socket is created");
    return 0;
  }
  // RTCP takes the port after the RTP one: a sourcePort of 5000 gives 5000 and 5001.
  if (socketTransport_->InitializeSourcePorts(static_cast<uint16_t>(sourcePort),
                                              static_cast<uint16_t>(sourcePort + 1)) != 0) {
    switch (socketTransport_->LastError()) {
      case 2: SetError(VE_INVALID_IP_ADDRESS, kTraceError, "SetSendDestination() invalid IP address 2"); break;
      case 4: SetError(VE_SOCKET_ERROR, kTraceError, "SetSendDestination() invalid socket 2"); break;
      default: SetError(VE_SOCKET_ERROR, kTraceError, "SetSendDestination() undefined socket error 2"); break;
    }
    return -1;
  }
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_,
               "SetSendDestination() extra local socket is created to facilitate unique source port");
  return 0;
}

// Both queries must succeed before a result is written, so the caller does not get a destination
// without its source port. As in GetLocalReceiver, ipAddr may be null.
int32_t Channel::GetSendDestination(int32_t& port, char ipAddr[64], int32_t& sourcePort, int32_t& rtcpPort) {
  char address[64] = {};
  uint16_t rtp = 0;
  uint16_t rtcp = 0;
  uint16_t srcRtp = 0;
  uint16_t srcRtcp = 0;
  if (socketTransport_->SendSocketInformation(address, rtp, rtcp) != 0 ||
      socketTransport_->SourcePorts(srcRtp, srcRtcp) != 0) {
    SetError(VE_CANNOT_GET_SOCKET_INFO, kTraceError, "GetSendDestination() failed to retrieve socket information");
    return -1;
  }
  port = rtp;
  rtcpPort = rtcp;
  sourcePort = srcRtp;
  if (ipAddr) std::snprintf(ipAddr, 64, "%s", address);
  return 0;
}

bool Channel::SendSocketsInitialized() const { return socketTransport_->SendSocketsInitialized(); }

// Accepted only while neither send nor receive sockets are set up; SetLocalReceiver and
// SetSendDestination check externalTransport_ for the other direction. Just the address of the
// transport is kept, so it must live until DeRegisterExternalTransport.
int32_t Channel::RegisterExternalTransport(Transport& transport) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::RegisterExternalTransport()");
  ScopedLock guard(callbackCritSect_);
  if (socketTransport_->SendSocketsInitialized()) {
    SetError(VE_SEND_SOCKETS_CONFLICT, kTraceError, "RegisterExternalTransport() send sockets already initialized");
    return -1;
  }
  if (socketTransport_->ReceiveSocketsInitialized()) {
    SetError(VE_RECEIVE_SOCKETS_CONFLICT, kTraceError,
             "RegisterExternalTransport() receive sockets already initialized");
    return -1;
  }
  // A transport in use is not replaced; it has to be deregistered first.
  if (externalTransport_) {
    SetError(VE_INVALID_OPERATION, kTraceError, "RegisterExternalTransport() external transport already enabled");
    return -1;
  }
  externalTransport_ = true;
  transportPtr_ = &transport;
  return 0;
}

// Goes back to the channel's own sockets. Calling it with no external transport leaves a warning
// but returns 0, so it may be repeated.
int32_t Channel::DeRegisterExternalTransport() {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::DeRegisterExternalTransport()");
  ScopedLock guard(callbackCritSect_);
  if (!externalTransport_) {
    SetError(VE_INVALID_OPERATION, kTraceWarning, "DeRegisterExternalTransport() external transport already disabled");
    return 0;
  }
  externalTransport_ = false;
  transportPtr_ = socketTransport_;
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "DeRegisterExternalTransport() internal Transport is enabled");
  return 0;
}

// Mode 0 addresses both directions, 1 the input and 2 the output; another mode changes nothing and
// still returns 0. The directions are kept apart: holding with mode 0 and then releasing with mode
// 1 leaves the output on hold.
int32_t Channel::SetOnHoldStatus(bool enable, int32_t mode) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::SetOnHoldStatus()");
  if (mode == 0) {
    inputIsOnHold_ = enable;
    outputIsOnHold_ = enable;
  } else if (mode == 1) {
    inputIsOnHold_ = enable;
  } else if (mode == 2) {
    outputIsOnHold_ = enable;
  }
  return 0;
}

// Works the mode out from the two flags, the reverse of SetOnHoldStatus: with only the output held
// it gives enabled and mode 2. When neither is held, mode keeps the value the caller passed in, so
// it should be initialised.
int32_t Channel::GetOnHoldStatus(bool& enabled, int32_t& mode) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::GetOnHoldStatus()");
  enabled = inputIsOnHold_ || outputIsOnHold_;
  if (inputIsOnHold_ && outputIsOnHold_) {
    mode = 0;
  } else if (outputIsOnHold_) {
    mode = 2;
  } else if (inputIsOnHold_) {
    mode = 1;
  }
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_, "Channel::GetOnHoldStatus() => enabled=%d, mode=%d",
               enabled, mode);
  return 0;
}

int32_t Channel::SetMute(bool enable) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::SetMute(enable=%d)", enable);
  mute_ = enable;
  return 0;
}


namespace {

// One observer slot: stores the pointer when none is stored yet.
template <class T>
int32_t RegisterSlot(T*& slot, T& observer, std::atomic<bool>* flag, Statistics* stats, const char* already) {
  // An observer already in the slot is kept and the new one refused. Callers hold
  // callbackCritSect_, which makes the test and the store one step.
  if (slot) {
    if (stats) stats->SetLastErrorWithText(VE_INVALID_OPERATION, kTraceError, already);
    return -1;
  }
  // The pointer is stored before the flag is raised, so a thread that sees the flag during
  // registration finds the slot filled.
  slot = &observer;
  if (flag) *flag = true;
  return 0;
}

// The counterpart of RegisterSlot. An empty slot is a warning and not a failure, so deregistering
// twice returns 0 both times.
template <class T>
int32_t DeRegisterSlot(T*& slot, std::atomic<bool>* flag, Statistics* stats, const char* notRegistered) {
  if (!slot) {
    if (stats) stats->SetLastErrorWithText(VE_INVALID_OPERATION, kTraceWarning, notRegistered);
    return 0;
  }
  // The pointer goes before the flag, so code that has seen the flag set must still test the
  // pointer under callbackCritSect_.
  slot = nullptr;
  if (flag) *flag = false;
  return 0;
}

}  // namespace

int32_t Channel::RegisterVoiceEngineObserver(VoiceEngineObserver& observer) {
  ScopedLock guard(callbackCritSect_);
  // This slot has no flag; the pointer alone tells whether an observer is there.
  return RegisterSlot(voiceEngineObserver_, observer, nullptr, engineStatistics_,
                      "RegisterVoiceEngineObserver() observer already enabled");
}
int32_t Channel::DeRegisterVoiceEngineObserver() {
  ScopedLock guard(callbackCritSect_);
  return DeRegisterSlot(voiceEngineObserver_, nullptr, engineStatistics_,
                        "DeRegisterVoiceEngineObserver() observer already disabled");
}
int32_t Channel::RegisterRxVadObserver(RxVadObserver& observer) {
  ScopedLock guard(callbackCritSect_);
  // The flag rxVadDetection_ follows the slot, so it can be tested without taking the lock.
  return RegisterSlot(rxVadObserverPtr_, observer, &rxVadDetection_, engineStatistics_,
                      "RegisterRxVadObserver() observer already enabled");
}
int32_t Channel::DeRegisterRxVadObserver() {
  ScopedLock guard(callbackCritSect_);
  return DeRegisterSlot(rxVadObserverPtr_, &rxVadDetection_, engineStatistics_,
                        "DeRegisterRxVadObserver() observer already disabled");
}
int32_t Channel::RegisterRTPObserver(RTPObserver& observer) {
  ScopedLock guard(callbackCritSect_);
  return RegisterSlot(rtpObserverPtr_, observer, &rtpObserver_, engineStatistics_,
                      "RegisterRTPObserver() observer already enabled");
}
int32_t Channel::DeRegisterRTPObserver() {
  ScopedLock guard(callbackCritSect_);
  return DeRegisterSlot(rtpObserverPtr_, &rtpObserver_, engineStatistics_,
                        "DeRegisterRTPObserver() observer already disabled");
}
int32_t Channel::RegisterRTCPObserver(RTCPObserver& observer) {
  ScopedLock guard(callbackCritSect_);
  return RegisterSlot(rtcpObserverPtr_, observer, &rtcpObserver_, engineStatistics_,
                      "RegisterRTCPObserver() observer already enabled");
}
int32_t Channel::DeRegisterRTCPObserver() {
  ScopedLock guard(callbackCritSect_);
  return DeRegisterSlot(rtcpObserverPtr_, &rtcpObserver_, engineStatistics_,
                        "DeRegisterRTCPObserver() observer already disabled");
}
int32_t Channel::RegisterDeadOrAliveObserver(DeadOrAliveObserver& observer) {
  ScopedLock guard(callbackCritSect_);
  return RegisterSlot(connectionObserverPtr_, observer, &connectionObserver_, engineStatistics_,
                      "RegisterDeadOrAliveObserver() observer already enabled");
}
int32_t Channel::DeRegisterDeadOrAliveObserver() {
  ScopedLock guard(callbackCritSect_);
  return DeRegisterSlot(connectionObserverPtr_, &connectionObserver_, engineStatistics_,
                        "DeRegisterDeadOrAliveObserver() observer already disabled");
}
// Puts one object in charge of both directions, so encrypting and decrypting are switched on
// together. The object is not owned and must live until it is deregistered.
int32_t Channel::RegisterExternalEncryption(ExternalEncryption& encryption) {
  ScopedLock guard(callbackCritSect_);
  if (encryptionPtr_) {
    SetError(VE_INVALID_OPERATION, kTraceError, "RegisterExternalEncryption() encryption already enabled");
    return -1;
  }
  // The packet paths run on the audio and socket threads, which must not
  // allocate: the buffers the callbacks write into are made here.
  uint8_t** buffers[] = {&encryptionRTPBuffer_, &encryptionRTCPBuffer_, &decryptionRTPBuffer_,
                         &decryptionRTCPBuffer_};
  // Buffers left from an earlier registration are used again. If one allocation fails, those
  // already made stay for the next try or for the destructor, and encryption remains off.
  for (uint8_t** buffer : buffers) {
    if (!*buffer) *buffer = new (std::nothrow) uint8_t[kCryptoBufferSize]();
    if (!*buffer) {
      SetError(VE_NO_MEMORY, kTraceError, "RegisterExternalEncryption() memory allocation failed");
      return -1;
    }
  }
  // The pointer and the flags are set last, when all four buffers exist, so a packet path that
  // sees a flag has somewhere to write.
  encryptionPtr_ = &encryption;
  encrypting_ = true;
  decrypting_ = true;
  return 0;
}
// Switches both directions off but keeps the buffers, which are freed in the destructor.
int32_t Channel::DeRegisterExternalEncryption() {
  ScopedLock guard(callbackCritSect_);
  if (!encryptionPtr_) {
    SetError(VE_INVALID_OPERATION, kTraceWarning, "DeRegisterExternalEncryption() encryption already disabled");
    return 0;
  }
  encryptionPtr_ = nullptr;
  encrypting_ = false;
  decrypting_ = false;
  return 0;
}

// Playback and recording have a slot each, so both can be in use at once, even with the same
// object. A type that is neither of the two changes nothing and returns 0.
int32_t Channel::RegisterExternalMediaProcessing(int32_t type, VoEMediaProcess& processObject) {
  ScopedLock guard(callbackCritSect_);
  if (type == kPlaybackPerChannel) {
    if (outputExternalMediaCallbackPtr_) {
      SetError(VE_INVALID_OPERATION, kTraceError,
               "Channel::RegisterExternalMediaProcessing() output external media already enabled");
      return -1;
    }
    // As in RegisterSlot, the pointer is in place before the flag announces it.
    outputExternalMediaCallbackPtr_ = &processObject;
    outputExternalMedia_ = true;
  } else if (type == kRecordingPerChannel) {
    if (inputExternalMediaCallbackPtr_) {
      SetError(VE_INVALID_OPERATION, kTraceError,
               "Channel::RegisterExternalMediaProcessing() input external media already enabled");
      return -1;
    }
    inputExternalMediaCallbackPtr_ = &processObject;
    inputExternalMedia_ = true;
  }
  return 0;
}

// Frees the slot of the given type; the destructor also calls this for each direction still
// enabled. An empty slot gives a warning and 0, and an unknown type does nothing.
int32_t Channel::DeRegisterExternalMediaProcessing(int32_t type) {
  ScopedLock guard(callbackCritSect_);
  if (type == kPlaybackPerChannel) {
    if (!outputExternalMediaCallbackPtr_) {
      SetError(VE_INVALID_OPERATION, kTraceWarning,
               "Channel::DeRegisterExternalMediaProcessing() output external media already disabled");
      return 0;
    }
    outputExternalMediaCallbackPtr_ = nullptr;
    outputExternalMedia_ = false;
  } else if (type == kRecordingPerChannel) {
    if (!inputExternalMediaCallbackPtr_) {
      SetError(VE_INVALID_OPERATION, kTraceWarning,
               "Channel::DeRegisterExternalMediaProcessing() input external media already disabled");
      return 0;
    }
    inputExternalMediaCallbackPtr_ = nullptr;
    inputExternalMedia_ = false;
  }
  return 0;
}

}  // namespace vox
