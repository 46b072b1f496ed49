/*
 * Runs the audio of a call on a thread of its own. SIPSessionStart compares the proposed
 * description with the current one and, when address or port differ, stores it, counts a waiter
 * and creates SIPSessionThread, which takes the call's critical section, brings the voice channel
 * up step by step, reports the streams and takes everything down again. The waiters count ties the
 * parts together: it includes the holder of the section, so a holder leaves its loop once the
 * count passes one. SIPSessionStart does not wait for the thread, so later failures reach the
 * caller as events and not as its result.
 */
#include "sip/sip_session.h"

#include <plat/sync.h>
#include <plat/clock.h>
#include <plat/ole.h>
#include <plat/thread.h>
#include <plat/wait.h>
#include "sip/sip_text.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "sip/sip_events.h"
#include "sip/sip_sdp.h"
#include "sip/sip_state.h"
#include "sip/sip_trace.h"
#include "sip/voice_engine_host.h"

namespace {

// Atomic because a session thread tests and clears it while another thread may set it.
std::atomic<int> g_injected{0};

// Handed from SIPSessionStart to its thread. Once CreateThread has succeeded the thread owns it,
// closes done and deletes the record, so the starter must not touch it again.
struct SessionStartRecord {
  SIPHandle h;
  int selector;
  HANDLE done;
};

// The result points into the call's record and lives no longer than that. A selector other than 1
// or 2 gives null, which SIPGetSessionDescription turns into false.
SIPSDPRecord* Slot(int selector, const SIPHandle& h) {
  if (selector == 1) return &h->call.sdp[kSIPSDPAnswer];
  if (selector == 2) return &h->call.sdp[kSIPSDPRequest];
  return nullptr;
}

// Fires once: the exchange clears the stored code when it equals the one asked for. With 904
// stored, the tests for 901 to 903 leave it alone and the one for 904 consumes it. Callers test
// this before the engine call, which is then skipped.
bool Injected(int code) {
  int expected = code;
  return g_injected.compare_exchange_strong(expected, 0);
}

void FireEvent(const SIPHandle& h, const char* name, uint32_t code, DWORD flags) {
  SIPInvokeEvent(h, name, "", code, SIPEventArgs(), flags);
}

// Both error fields are filled before the event goes out, so that a handler can read them. The
// thread sets done once more at its end; the event is manual-reset, so the second set changes
// nothing.
void ThreadError(SessionStartRecord* r, const SIPHandle& h, int code) {
  h->LastError = code;
  h->systemError = h->call.voice.LastError();
  LogPrint("SIPSessionThreadError: SIP: %08X - [SIGNAL]", SIPWeakId(h));
  SIPFireErrorEvent(h, code, 0);
  SetEvent(r->done);
}

void StreamReport(const SIPHandle& h, bool out) {
  SIPCodecInst c = h->call.voice.SendCodec();
  char address[64] = {};
  int32_t port = 0, rtcpPort = 0, sourcePort = 0;
  int32_t r = out ? h->call.voice.GetSendDestination(port, address, sourcePort, rtcpPort)
                  : h->call.voice.GetLocalReceiver(port, rtcpPort, address);
  // Without an address from the engine there is nothing to trace. The loop tries again at its next
  // report.
  if (r != 0) {
    LogPrint(out ? "SIPSessionThread: [ERROR] GetSendDestination() failed"
                 : "SIPSessionThread: [ERROR] GetLocalReceiver() failed");
    return;
  }
  char message[256], detail[256];
  std::snprintf(message, sizeof message, "RTPPort: %d, RTCPPort: %d, %s: Name=\"%s\", Payload=\"%d\"", port, rtcpPort,
                out ? "Encoder" : "Decoder", c.plname, c.pltype);
  std::snprintf(detail, sizeof detail, "Rate=\"%d\", Frequency=\"%d\", Channels=\"%d\", Packet Size=\"%d\"", c.rate,
                c.plfreq, c.channels, c.pacsize);
  SIPTraceLog("SIP:RTPStreamInfo", message, detail, 0, "", out ? "Direction=\"OUT\"" : "Direction=\"IN\"", address,
              port, 1, h, SIPHandle());
}

// Counts one more waiter for the call's exclusive media section and wakes
// a running session loop, which gives the section up when it sees a second.
void AnnounceWaiter(const SIPHandle& h) {
  SIPSessionFields& s = h->call.session;
  LogPrint("SIPSessionEnterExclusive: [WAITING] QORSIP: %08X", SIPWeakId(h));
  // The count must rise before the wake: the loop tests it on waking and would go back to sleep if
  // it still read 1.
  ++s.waiters;
  s.Wake();
}

// Takes the section for a waiter already counted; false (and the waiter
// no longer counted) when the call ended meanwhile.
bool TakeExclusive(const SIPHandle& h) {
  SIPSessionFields& s = h->call.session;
  // Blocks until the present holder has finished its stop sequence. On true the section stays
  // entered, and the same thread has to leave it through SIPSessionLeaveExclusive.
  EnterCriticalSection(&s.lock);
  // Tested inside the section, because the call can end while this thread waits to enter.
  if (!SIPIsTransactionLive(h)) {
    LogPrint("SIPSessionEnterExclusive: [NOT ACTIVE] QORSIP: %08X", SIPWeakId(h));
    --s.waiters;
    LeaveCriticalSection(&s.lock);
    return false;
  }
  s.run = 1;
  ++s.grants;
  LogPrint("SIPSessionEnterExclusive: [GRANTED] QORSIP: %08X", SIPWeakId(h));
  return true;
}

// The thread of one session start; SIPSessionStart has already counted it
// as a waiter for the section.
DWORD SIPSessionThread(LPVOID param) {
  auto* r = static_cast<SessionStartRecord*>(param);
  SIPHandle h = r->h;
  const int selector = r->selector;
  LogPrint("SIPSessionThread: - [PREPARING...]");
  // Remembered because CoUninitialize may follow only a successful initialization.
  const bool ole = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  const uint32_t id = SIPWeakId(h);
  SIPSessionFields& s = h->call.session;
  SIPVOICEENGINE& v = h->call.voice;
  if (!SIPIsTransactionLive(h)) {
    LogPrint("SIPSessionThread: SIP: %08X - [TRANSACTION NOT ACTIVE]", id);
    // Takes back the count made by SIPSessionStart. The next branch needs no such step, since
    // TakeExclusive does it when it fails.
    --s.waiters;
  } else if (!TakeExclusive(h)) {
    LogPrint("SIPSessionThread: QORSIP: %08X - Error Granting exclusive access", id);
    LogPrint("SIPSessionThread: SIP: %08X - [LEAVE #2]", id);
  } else {
    SIPSessionSetAsActive(h, true);
    SIPSDPRecord current;
    {
      // Works on a private copy, because a later start may overwrite the current description while
      // this thread is using it.
      std::lock_guard<std::mutex> g(s.currentLock);
      current = s.current;
    }
    LogPrint("SIPSessionThread: [ENTER] QORSIP: %08X - channel: %d, address: %s, recv port: %d, send port: %d", id,
             v.Channel(), current.address, h->call.localRtpPort, current.port);
    int error = 0;
    bool telephoneEvent = false;
    SIPCodecInst te{};
    // The steps form a chain: the first that fails sets the error code and the rest are passed
    // over. Registering and setting the destination share 901.
    if (Injected(901) || !QORVERegister(h, true)) {
      LogPrint("SIPSessionThread: [ERROR] SIPVERegisterChannel( TRUE ) - Channel: %d, Error: %d", v.Channel(),
               v.LastError());
      LogPrint("SIPSessionThread: SIP: %08X - [LEAVE #3]", id);
      error = 901;
    } else if (v.SetSendDestination(current.address, current.port) != 0) {
      LogPrint("SIPSessionThread: [ERROR] SetSendDestination - Channel: %d, Address: %s, Port: %d, Error: %d",
               v.Channel(), current.address, current.port, v.LastError());
      error = 901;
    } else if (Injected(902) || v.SetExternalMediaProcessing(true) != 0) {
      LogPrint("SIPSessionThread: [ERROR] EnableExternalMediaProcessing - Channel: %d, Error: %d", v.Channel(),
               v.LastError());
      error = 902;
    } else if ((telephoneEvent = SIPFindLocalCodec(h, "telephone-event", &te) != 0) &&
               (Injected(903) || v.SetDTMFPayloadType(static_cast<uint8_t>(te.pltype & 0xFF)) != 0)) {
      LogPrint("SIPSessionThread: [ERROR] SetDTMFPayloadType - Channel: %d, Error: %d", v.Channel(), v.LastError());
      // Reached only when the codec exists, so the 903 test for calls without it needs the branch
      // below.
      error = 903;
    } else if (!telephoneEvent && Injected(903)) {
      error = 903;
    }
    if (!error) {
      LogPrint("SIPSessionThread: SIP: %08X - [SIGNAL]", id);
      const int key = SIPSessionMediaIsConfirmed(h);
      if (s.lastMediaKey.exchange(key) != key) FireEvent(h, "QOROnPlayRTPMedia", static_cast<uint32_t>(selector), 0x200);
      if (Injected(904) || v.StartNetwork() != 0) {
        LogPrint("SIPSessionThread: [ERROR] Start network - Channel: %d, Error: %d", v.Channel(), v.LastError());
        error = 904;
      } else if (Injected(905) || v.StartPlayout() != 0) {
        LogPrint("SIPSessionThread: [ERROR] Start playout - Channel: %d, Error: %d", v.Channel(), v.LastError());
        error = 905;
      }
    }
    if (error) {
      ThreadError(r, h, error);
    } else {
      LogPrint("SIPSessionThread: [ENTER] QORSIP: %08X - Receive Loop", id);
      bool captureReported = false, playoutReported = false;
      DWORD t0 = GetTickCount();
      // Reports once a second; between reports the thread sleeps until the
      // call ends, is told to stop or another start waits for the section.
      while (SIPIsTransactionLive(h) && s.run.load() == 1 && s.waiters.load() == 1) {
        const DWORD now = GetTickCount();
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to 0x100
        // it gives 512.
        DWORD elapsed = now - t0;
        if (elapsed > 1000) {
          elapsed = 0;
          t0 = now;
          if (s.captureSeen.load()) {
            // Announced once per session, on the first report after audio was seen; the flag also
            // decides whether the matching stop event is sent.
            if (!captureReported) FireEvent(h, "QOROnRTPStartStreaming", 2, 1);
            captureReported = true;
            StreamReport(h, true);
          }
          if (s.playoutSeen.load()) {
            if (!playoutReported) FireEvent(h, "QOROnRTPStartStreaming", 1, 1);
            playoutReported = true;
            StreamReport(h, false);
          }
        }
        // The timeout lands just past the next report: with 400 ms elapsed it is 601, which makes
        // 1001 and passes the test above. As elapsed is at most 1000 here, the timeout is at least
        // 1 and cannot wrap.
        WaitForSingleObject(s.wake.load(), 1001 - elapsed);
      }
      LogPrint("SIPSessionThread: [LEAVE] QORSIP: %08X - Receive Loop", id);
      if (captureReported) FireEvent(h, "QOROnRTPStopStreaming", 2, 0x200);
      if (playoutReported) FireEvent(h, "QOROnRTPStopStreaming", 1, 0x200);
      FireEvent(h, "QOROnStopRTPMedia", static_cast<uint32_t>(selector), 0x200);
    }
    // Stop sequence.
    if (v.SetExternalMediaProcessing(false) != 0 && error != 902 && error != 901)
      LogPrint("SIPSessionThread: DisableExternalMediaProcessing - SPK (FALSE) - Error: %d", v.LastError());
    // The stop steps also run after a failed start. A failure is logged and does not keep the
    // later steps from running.
    if (v.StopNetwork() != 0)
      LogPrint("SIPSessionThread: StopSend - Channel: %d, Error: %d", v.Channel(), v.LastError());
    if (v.StopPlayout() != 0)
      LogPrint("SIPSessionThread: [ERROR] Stop playout - Channel: %d, Error: %d", v.Channel(), v.LastError());
    if (!QORVERegister(h, false))
      LogPrint("SIPSessionThread: [ERROR] SIPVERegisterChannel( FALSE) - Channel: %d, Error: %d", v.Channel(),
               v.LastError());
    std::string pending;
    uint32_t pendingCode = 0;
    {
      // Swapping under the lock takes the event and its code together and leaves the record empty,
      // so the event is delivered once. The handler is called after the lock is left.
      SIPListLock g;
      pending.swap(h->pendingEndEvent);
      pendingCode = h->pendingEndCode;
      h->pendingEndCode = 0;
    }
    if (!pending.empty()) {
      // The voice channel is finalized before script hears that the call ended.
      v.Finalize();
      SIPInvokeEvent(h, pending.c_str(), "", pendingCode, SIPEventArgs(), 0x200);
    }
    // Done while the section is still held, so that the next holder marks itself active only after
    // this one has finished.
    SIPSessionSetAsActive(h, false);
    SIPSessionLeaveExclusive(h);
  }
  if (ole) CoUninitialize();
  LogPrint("SIPSessionThread: SIP: %08X - [LEAVE]", id);
  LogPrint("SIPSessionThread: [LEAVE] QORSIP: %08X", id);
  SetEvent(r->done);
  CloseHandle(r->done);
  delete r;
  return 0;
}

}  // namespace

void SIPSessionInjectFailure(int code) { g_injected = code; }

bool SIPGetSessionDescription(int selector, const SIPHandle& h, SIPSDPRecord* destination) {
  SIPSDPRecord* slot = h ? Slot(selector, h) : nullptr;
  if (!slot || !destination) return false;
  *destination = *slot;
  return true;
}

// Only address and port decide; a description that differs in codecs alone counts as unchanged.
// The same address with port 4002 instead of 4000 is a change. An unknown selector or a null call
// gives false.
bool SIPSessionHasChanged(int selector, const SIPHandle& h) {
  SIPSDPRecord proposed;
  if (!SIPGetSessionDescription(selector, h, &proposed)) return false;
  SIPApplyTelephoneEvent(&proposed, h);
  SIPSDPRecord current;
  {
    std::lock_guard<std::mutex> g(h->call.session.currentLock);
    current = h->call.session.current;
  }
  // The all-zero address is the SDP way to put a call on hold: there is nowhere to send, so no new
  // session is started for it.
  if (std::strcmp(proposed.address, "0.0.0.0") == 0) return false;
  if (!SIPEqualsNoCase(proposed.address, current.address)) {
    LogPrint("SIPSessionHasChanged: <c.Address> = Current: \"%s\", Proposed: \"%s\"", current.address,
             proposed.address);
    return true;
  }
  if (proposed.port != current.port) {
    LogPrint("SIPSessionHasChanged: <m.nPort> = Current: %d, Proposed: %d", current.port, proposed.port);
    return true;
  }
  return false;
}

// The 0 or 1 serves as the key that is compared with lastMediaKey, so a call leaving
// kSIPProceeding announces its media once more.
int SIPSessionMediaIsConfirmed(const SIPHandle& h) { return h->state == kSIPProceeding ? 0 : 1; }

// Returns 1 when the media is unchanged or a thread was created, which does not yet mean that
// audio flows. Returns 0 for a call that is not live or has no codec, or when the wake event or
// the thread cannot be made.
int SIPSessionStart(const SIPHandle& h, int selector) {
  const uint32_t id = SIPWeakId(h);
  LogPrint("SIPSessionStart: SIP: %08X - [ENTER]", id);
  if (!SIPIsTransactionLive(h)) {
    LogPrint("SIPSessionStart: SIP: %08X - [TRANSACTION NOT ACTIVE]", id);
    return 0;
  }
  if (!h->call.voice.CodecSet()) {
    LogPrint("SIPSessionStart: SIP: %08X - No Codec Defined", id);
    return 0;
  }
  SIPSessionFields& s = h->call.session;
  if (!SIPSessionHasChanged(selector, h)) {
    LogPrint("SIPSessionStart: [UNCHANGED] QORSIP: %08X", id);
    const int key = SIPSessionMediaIsConfirmed(h);
    // Early media announces key 0. When the call is then answered with the same description the
    // key becomes 1 and the event fires again; one more start finds 1 already stored and stays
    // silent.
    if (s.lastMediaKey.exchange(key) != key) FireEvent(h, "QOROnPlayRTPMedia", static_cast<uint32_t>(selector), 1);
    LogPrint("SIPSessionStart: [LEAVE UNCHANGED] QORSIP: %08X", id);
    return 1;
  }
  SIPAdjustAudioDevices(h);
  {
    // Stored before the thread exists, because the thread takes its destination from here and not
    // from the selector.
    std::lock_guard<std::mutex> g(s.currentLock);
    SIPGetSessionDescription(selector, h, &s.current);
  }
  // Comes before the waiter is counted, so this failure has no count to take back.
  if (!s.PrepareWake()) {
    LogPrint("SIPSessionStart: SIP: %08X - No wake event", id);
    return 0;
  }
  // The session is in use from here, before its thread first runs: script
  // told that the call was answered may send a digit at once, and the
  // digit must wait for the media rather than be passed over as if the
  // call had none.
  AnnounceWaiter(h);
  auto* r = new SessionStartRecord{h, selector, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  HANDLE thread = CreateThread(nullptr, 0, SIPSessionThread, r, 0, nullptr);
  if (!thread) {
    // No thread will run, so the count, the event and the record are given back here.
    --s.waiters;
    CloseHandle(r->done);
    delete r;
    return 0;
  }
  // Drops only the handle; the thread runs on.
  CloseHandle(thread);
  LogPrint("SIPSessionStart: SIP: %08X - [LEAVE]", id);
  return 1;
}

bool SIPSessionEnterExclusive(const SIPHandle& h) {
  AnnounceWaiter(h);
  return TakeExclusive(h);
}

LONG SIPSessionLeaveExclusive(const SIPHandle& h) {
  // Lowered before the section is left. With one start running and one waiting the count is 2; it
  // drops to 1 here, and the newcomer finds 1 in its loop and stays. In the opposite order it
  // could still read 2 and stop at once.
  --h->call.session.waiters;
  LeaveCriticalSection(&h->call.session.lock);
  return 1;
}

// True from the moment a start or an entry is counted, so it also covers the time spent waiting
// for the section.
bool SIPSessionIsInExclusiveUse(const SIPHandle& h) { return h && h->call.session.waiters.load() > 0; }

LONG SIPSessionSignalToTerminate(const SIPHandle& h) {
  if (h && h->call.session.waiters.load() > 0) {
    LogPrint("SIPSessionSignalToTerminate: QORSIP: %08X", SIPWeakId(h));
    // Cleared before the wake, so that the woken loop sees it. This only asks: the stop sequence
    // runs later on the session's thread.
    h->call.session.run = 0;
    h->call.session.Wake();
  }
  return 1;
}

// Without a codec no counter changes and the result is false. Otherwise the call's own count and
// the global count of active sessions move together.
bool SIPSessionSetAsActive(const SIPHandle& h, bool on) {
  if (!h->call.voice.CodecSet()) {
    LogPrint("SIPSessionSetAsActive: SIP: %08X - No Codec Defined", SIPWeakId(h));
    return false;
  }
  LogPrint("SIPSessionSetAsActive( %s ): SIP: %08X", on ? "TRUE" : "FALSE", SIPWeakId(h));
  if (on) {
    ++h->call.session.users;
    SIPAddActiveMediaSession(1);
  } else {
    --h->call.session.users;
    SIPAddActiveMediaSession(-1);
    // -1 matches neither 0 nor 1, so the next session announces its media again.
    h->call.session.lastMediaKey = -1;
  }
  h->mediaUsers = h->call.session.users.load();
  return true;
}

// Unlike SIPSessionIsInExclusiveUse this turns true only once a thread has taken the section and
// marked the call active.
bool IsSIPSessionActive(const SIPHandle& h) {
  if (!h || h->Status != 0) return false;
  if (h->call.session.users.load() == 0) {
    LogPrint("IsSIPSessionActive: SIP: %08X - Transaction Session is not Active (%d)...", SIPWeakId(h), 0);
    return false;
  }
  return true;
}

int SIPAdjustAudioDevices(const SIPHandle& h) {
  SIPSelectRecordingDevice(h->call.recordingDevice, &h->call);
  SIPSelectPlayoutDevice(h->call.playoutDevice, &h->call);
  LogPrint("SIPAdjustAudioDevices: Input: %d, Output: %d", h->call.recordingDevice, h->call.playoutDevice);
  return 1;
}

void SIPInstallSessionHooks() {
  SIPMediaHooks& m = SIPGetMediaHooks();
  m.sessionStart = SIPSessionStart;
  // Wrapped in lambdas that drop the results of the two functions.
  m.adjustAudioDevices = [](const SIPHandle& h) { SIPAdjustAudioDevices(h); };
  m.updateActivity = [](const SIPHandle& h) { QORVEUpdateActivity(h); };
  m.isSessionActive = IsSIPSessionActive;
  SIPSetAudioTap(SIPFeedAudioTaps);
  SIPServiceHooks& k = SIPGetServiceHooks();
  k.sessionIsInExclusiveUse = SIPSessionIsInExclusiveUse;
  k.sessionSignalToTerminate = SIPSessionSignalToTerminate;
}
