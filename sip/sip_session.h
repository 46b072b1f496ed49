// The media session of a call: a thread per start that takes the call's
// exclusive media section, starts the voice channel towards the remote
// description, reports the streams while audio flows and stops again.
#pragma once
#include "sip/sip_transaction.h"

int SIPSessionStart(const SIPHandle& h, int selector);
bool SIPSessionHasChanged(int selector, const SIPHandle& h);
bool SIPGetSessionDescription(int selector, const SIPHandle& h, SIPSDPRecord* destination);
bool SIPSessionEnterExclusive(const SIPHandle& h);
LONG SIPSessionLeaveExclusive(const SIPHandle& h);
bool SIPSessionIsInExclusiveUse(const SIPHandle& h);
LONG SIPSessionSignalToTerminate(const SIPHandle& h);
bool SIPSessionSetAsActive(const SIPHandle& h, bool on);
bool IsSIPSessionActive(const SIPHandle& h);
int SIPSessionMediaIsConfirmed(const SIPHandle& h);
int SIPAdjustAudioDevices(const SIPHandle& h);
// Selects a call's recording or playout device (a wave index; -1: the
// default device of the account's container) on the call's voice-engine
// host: 0 on success or when unchanged, else -1.
int32_t SIPSelectRecordingDevice(int32_t index, const SIPHandle& h);
int32_t SIPSelectPlayoutDevice(int32_t index, const SIPHandle& h);
// Installs the session as the calls' media entries.
void SIPInstallSessionHooks();

// Which engine start step fails next (901..905, 0 for none); tests only.
void SIPSessionInjectFailure(int code);

// Voice-engine users of the account's container and its activity events.
bool QORVERegister(const SIPHandle& h, bool on);
LONG QORVEUpdateActivity(const SIPHandle& h);
// Calls in the container's conference table now.
int QORVEConferenceCount(const SIPHandle& h);

// What the audio taps of a call read of its document: the microphone and
// speaker switches, the focused call and the conference members.
struct SIPMediaView {
  bool microphoneOn = true, speakerOn = true;
  SIPHandle focused;
  int conferenceCount = 0;
  SIPHandle conference[100];
};
bool SIPGetMediaView(const SIPTransaction* t, SIPMediaView* out);
void SIPSetMediaSwitches(const SIPHandle& h, bool microphoneOn, bool speakerOn);
// The capture (side 2) and playout (side 0) taps of a call's audio.
void SIPFeedAudioTaps(SIPCallFields* call, int32_t side, int16_t* audio, int32_t samplesPerChannel,
                      int32_t samplingFreqHz, bool stereo);
