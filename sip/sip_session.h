// The media session of a call: a thread per start that takes the call's
// exclusive media section, starts the voice channel towards the remote
// description, reports the streams while audio flows and stops again.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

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
// Installs the session as the calls' media entries.
void SIPInstallSessionHooks();

// Which engine start step fails next (901..905, 0 for none); tests only.
void SIPSessionInjectFailure(int code);

// Voice-engine users of the account's container and its activity events.
bool QORVERegister(const SIPHandle& h, bool on);
LONG QORVEUpdateActivity(const SIPHandle& h);
// Calls in the container's conference table now.
int QORVEConferenceCount(const SIPHandle& h);
// The live calls of the voice-engine user list of h's container, in the
// list's order, taken under the list's lock.
std::vector<SIPHandle> QORVEUsers(const SIPHandle& h);

// What the audio taps of a call read of its document: the focused call and
// the conference members. The user list publishes a new view whole whenever
// one of them changes, so the taps read it without taking the user-list
// lock. The document's switches are read from its record through `target`.
struct SIPMediaView {
  SIPHandle focused;
  int conferenceCount = 0;
  SIPHandle conference[100];
};
struct SIPMediaDocument {
  SIPSharedSlot<const SIPMediaView> view;
  // A live target of the document (any of those of the record).
  std::shared_ptr<SIPScriptTarget> Target() const {
    std::lock_guard<std::mutex> g(targetLock_);
    return target_.lock();
  }
  void SetTarget(const std::shared_ptr<SIPScriptTarget>& target) {
    std::lock_guard<std::mutex> g(targetLock_);
    target_ = target;
  }

 private:
  mutable std::mutex targetLock_;
  std::weak_ptr<SIPScriptTarget> target_;
};
// The current view of the call's document; null when the call is not a
// voice-engine user of a document.
std::shared_ptr<const SIPMediaView> SIPGetMediaView(const SIPCallFields* call);
// The document's switches, kept on its record (both on for a call without
// a document).
struct SIPMediaSwitches {
  bool microphoneOn = true, speakerOn = true;
};
SIPMediaSwitches SIPGetMediaSwitches(const SIPCallFields* call);
void SIPSetMediaSwitches(const SIPHandle& h, bool microphoneOn, bool speakerOn);
// The capture (side 2) and playout (side 0) taps of a call's audio.
void SIPFeedAudioTaps(SIPCallFields* call, int32_t side, int16_t* audio, int32_t samplesPerChannel,
                      int32_t samplingFreqHz, bool stereo);

// Speech level 0 to 9 of what the call plays and of the capture device; 0
// when muted by the document (or, for playout, without a channel); -1 when
// the call's host has no volume interface.
int32_t SIPGetOutputSpeechLevel(SIPCallFields* call);
int32_t SIPGetInputSpeechLevel(SIPCallFields* call);

// Chooses the call's playout or capture device on the call's host: -1 takes
// the container's device index (which may itself be -1); the same index as
// the host's current one changes nothing. 0, or -1 when the engine refuses
// or the call's host is not the engine's.
int32_t SIPSelectPlayoutDevice(int32_t index, SIPCallFields* call);
int32_t SIPSelectRecordingDevice(int32_t index, SIPCallFields* call);

// Binds a sound to the call's input connector: length bytes of 16-bit mono
// samples at rate replace what the connector held; window is told through
// "CMSG_QORPSFINALIZE" (lParam: a marshal block of job, which the receiver
// frees) when the capture tap has sent the last whole block.
void SIPBindInputConnector(SIPCallFields* call, const void* samples, LONG length, int32_t rate, HWND window,
                           const SharedHandle<PlaySoundData>& job);
// Pauses (false) or resumes (true) the bound sound; the ring keeps its place.
void SIPSetInputConnectorActive(SIPCallFields* call, bool on);
// Stops the sound of job when it is the one bound: the ring is emptied and
// the connector switched off, so the next capture block sends none of it
// and no end notice follows. False when another sound (or none) is bound.
bool SIPStopInputConnector(SIPCallFields* call, const PlaySoundData* job);
// The registered id of "CMSG_QORPSFINALIZE".
UINT SIPPlaySoundFinalizeMessage();
// Lets sound playback jobs send into calls: a QORSIP call object given as a
// job's target binds the job to that call's input connector.
void SIPInstallSoundPlayback();
