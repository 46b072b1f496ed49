// The media, device and recording members of the QORSIP script object: the
// codecs a call offers, what its media session uses, devices, mutes, volumes
// and the call recording.
#include <plat/heap.h>
#include <plat/file.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/lock.h"
#include "core/log.h"
#include "core/netaddr.h"
#include "core/variant.h"
#include "package/vfs.h"
#include "script/return_data.h"
#include "script/variant_bridge.h"
#include "sip/sip_destroy.h"
#include "sip/sip_events.h"
#include "sip/sip_qorsip.h"
#include "sip/sip_sdp.h"
#include "sip/sip_session.h"
#include "sip/sip_text.h"
#include "sip/voice_engine_host.h"

namespace {


// Gives script the media side of a call: its codec list, facts about the media session, device
// choice, mutes, volumes and recording. SIPMediaMember switches on the DISPID and passes the
// recording ids to RecordMember, which edits the call's recordSettings and drives its recorder.
// Shared state has its own guard in each area: codecLock for the codec list, currentLock for the
// remote address, the recorder's NamedLock for the recording, and atomics for the session counters
// and mute flags. Recording failures reach script as an event, raised after the recorder's lock is
// released.
void Wipe(char* text) {
  if (!text) return;
  volatile char* w = text;
  for (size_t i = 0; w[i] != '\0'; ++i) w[i] = 0;
}

// The text of a value, or "".
std::string TextOf(VARIANT* v) {
  char* t = v ? VariantToAnsi(*v, 0) : nullptr;
  std::string s = t ? t : "";
  if (t) HeapFree(GetProcessHeap(), 0, t);
  return s;
}

// A flag put: script's boolean, a number, or a text other than "", "false" and "no".
bool PutFlag(DISPPARAMS* p) {
  VARIANT* v = SIPPutValue(p);
  return v && VariantToBool(*v) != 0;
}

// Holds the recorder's lock for a scope and does nothing when the recorder has no lock.
// RecordMember calls SIPRecordStart and SIPRecordSetPassword inside such a scope and both enter
// the same lock again, so it must allow its owner to re-enter. Copying is barred because a copy
// would leave the lock twice.
struct RecordLock {
  explicit RecordLock(SIPRecording* r) : lock(r->lock) {
    if (lock) NamedLockEnter(lock);
  }
  ~RecordLock() {
    if (lock) NamedLockLeave(lock);
  }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;
  NamedLock* lock;
};

// A cleared recording holds null while a failed open yields INVALID_HANDLE_VALUE, so both count as
// closed.
bool HandleIsOpen(HANDLE h) { return h && h != INVALID_HANDLE_VALUE; }

// Null when the call has no host or its host is of another type; callers have to test the result.
VoiceEngineHost* EngineHost(const SIPHandle& h) { return dynamic_cast<VoiceEngineHost*>(h->call.voice.Host()); }

void TrimBlanks(std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && SIPIsBlank(s[a])) ++a;
  while (b > a && SIPIsBlank(s[b - 1])) --b;
  s = s.substr(a, b - a);
}

// Longest codec name the text may carry.
constexpr size_t kCodecNameMax = 128;

// Adds one codec to the call's list, or empties the list when number is 0. Entries are appended
// without a check for duplicates, so the list keeps the order of script's calls. A codec that
// cannot be found leaves the list as it was.
LONG SetCodecs(const SIPHandle& h, const std::string& text, LONG number) {
  SIPCallFields& call = h->call;
  std::lock_guard<std::mutex> g(call.codecLock);
  if (number == 0) {
    call.codecs.clear();
    return QORERROR_NOERROR;
  }
  // "name,payload type,clock rate"; the numbers are -1 when absent.
  const size_t comma = text.find(',');
  std::string name = text.substr(0, comma);
  if (name.empty() || name.size() > kCodecNameMax) return QORERROR_GENERALFAILURE;
  int payload = -1, rate = -1;
  // "PCMU,0,8000" gives payload 0 and rate 8000; "PCMU,0" leaves the rate at -1, and a second
  // field that is not a number leaves both at -1.
  if (comma != std::string::npos) std::sscanf(text.c_str() + comma, ",%d,%d", &payload, &rate);
  TrimBlanks(name);
  SIPCodecInst codec{};
  if (SIPFindCodec(call.voice.Host(), name.c_str(), rate, &codec) != 1) return QORERROR_GENERALFAILURE;
  // Script's payload type replaces the one from the lookup; without one the found type stays.
  if (payload != -1) codec.pltype = payload;
  if (SIPEqualsNoCase(codec.plname, "telephone-event")) {
    // Overrides any payload type that script gave for this codec.
    codec.pltype = 101;
  } else if (SIPEqualsNoCase(codec.plname, "iLBC")) {
    // Payload type 97 selects the 20 ms iLBC mode, 15200 bit/s with 160 samples a packet at 8000
    // Hz; any other type gets the 30 ms mode, 13300 bit/s with 240 samples.
    const bool short20 = codec.pltype == 97;
    codec.rate = short20 ? 15200 : 13300;
    codec.pacsize = short20 ? 160 : 240;
  }
  call.codecs.push_back(codec);
  return QORERROR_NOERROR;
}

CQORDispatchEx* NewReturn(CQORDispatchEx* object) {
  return QORCreateReturnObject(object->owner(), 0, 0, 0, QORRESULT_EQUAL);
}

// Hands a return object over to result and drops the reference made by NewReturn. The release also
// happens when result is null, so the object does not leak.
void SetReturn(VARIANT* result, CQORDispatchEx* ret) {
  if (result) VariantSetDispatch(result, static_cast<IDispatchEx*>(ret));
  if (ret) ret->Release();
}

// Encoder and decoder fields are filled from the same send codec, so the two halves carry equal
// values.
void StreamInfo(CQORDispatchEx* object, const SIPHandle& h, VARIANT* result) {
  const SIPCodecInst c = h->call.voice.SendCodec();
  CQORDispatchEx* ret = NewReturn(object);
  QORReturnAddString(ret, u"EncoderRTPMapName", c.plname);
  QORReturnAddUInt(ret, u"EncoderPayload", static_cast<ULONG>(c.pltype));
  QORReturnAddUInt(ret, u"EncoderRate", static_cast<ULONG>(c.rate));
  QORReturnAddString(ret, u"DecoderRTPMapName", c.plname);
  QORReturnAddUInt(ret, u"DecoderPayload", static_cast<ULONG>(c.pltype));
  QORReturnAddUInt(ret, u"DecoderRate", static_cast<ULONG>(c.rate));
  SetReturn(result, ret);
}

void CoderInfo(CQORDispatchEx* object, const SIPHandle& h, VARIANT* result) {
  const SIPCodecInst c = h->call.voice.SendCodec();
  char remote[sizeof(SIPSDPRecord::address)];
  int32_t remotePort = 0;
  {
    // The remote address and port are copied together under the lock, so they belong to one
    // session description; the scope ends before the return object is built.
    std::lock_guard<std::mutex> g(h->call.session.currentLock);
    SIPCopy(remote, h->call.session.current.address);
    remotePort = h->call.session.current.port;
  }
  CQORDispatchEx* ret = NewReturn(object);
  QORReturnAddString(ret, u"Description", c.plname);
  QORReturnAddString(ret, u"RTPMapName", c.plname);
  QORReturnAddUInt(ret, u"Payload", static_cast<ULONG>(c.pltype));
  QORReturnAddUInt(ret, u"RTPIP", ParseIPv4Address(h->call.localAddress));
  QORReturnAddUInt(ret, u"RTPPort", static_cast<ULONG>(h->call.localRtpPort));
  QORReturnAddUInt(ret, u"Address", ParseIPv4Address(remote));
  QORReturnAddUInt(ret, u"Port", static_cast<ULONG>(remotePort));
  SetReturn(result, ret);
}

// Percent of script to the host's 0 to 255 scale and back.
uint32_t ToHostScale(LONG percent) {
  // Zero and negative percentages become 0, which also keeps a negative number from turning into a
  // huge unsigned one.
  if (percent <= 0) return 0;
  // Anything above this already gives the playout side its highest gain.
  const int64_t v = static_cast<int64_t>(percent) * 255 / 100;
  // The cap is reached at 25700 percent (25700 * 255 / 100 = 65535). The 64-bit product cannot
  // overflow for any LONG.
  return static_cast<uint32_t>(v > 65535 ? 65535 : v);
}
// Passes a failed read on as -1. Both conversions cut fractions: 100 percent becomes 255 and reads
// back as 100, but 50 becomes 127 and reads back as 49.
LONG ToPercent(int32_t v) { return v < 0 ? -1 : static_cast<LONG>(static_cast<int64_t>(v) * 100 / 255); }

// Raises the recording error event with two arguments in this order: the error number, then the
// file name.
void FireRecordError(const SIPHandle& h, DWORD error, const char* name) {
  SIPEventArgs list;
  QORArgListAddUInt(&list, error, 0x7FFFFFFF);
  SIPEventArg text;
  text.kind = SIPEventArg::kText;
  text.text = name;
  list.push_back(text);
  SIPInvokeEvent(h, "QOROnSIPRecordError", "", 0, list, 0x200);
}

// Handles the recording ids: 142 the file name and file facts, 143 start and stop, 144 the custom
// data, 159 the password. Puts of 142 and 144 just change the settings; the recorder reads them
// when it starts or stops.
HRESULT RecordMember(CQORDispatchEx* object, DISPID id, bool put, DISPPARAMS* params, VARIANT* result,
                     const SIPHandle& h) {
  SIPRecordSettings& g = h->call.recordSettings;
  SIPRecording* rec = &h->call.taps.recorder;
  switch (id) {
    case 142:
      if (put) {
        std::string name = TextOf(SIPPutValue(params));
        if (name.size() > sizeof g.fileName - 1) name.resize(sizeof g.fileName - 1);
        // With the upload client the name carries a one-character prefix.
        const size_t skip = SIPRecordUploadConfigured() && !name.empty() ? 1 : 0;
        SIPCopyBounded(g.fileName, sizeof g.fileName, name.c_str() + skip, name.size() - skip);
      } else {
        // Keeps a stop on another thread from closing the file between the test of the handle and
        // the size and time reads.
        RecordLock lock(rec);
        CQORDispatchEx* ret = NewReturn(object);
        QORReturnAddString(ret, u"File", g.fileName);
        // In memory mode no file is open while recording, so the object then carries just the
        // name.
        if (HandleIsOpen(rec->file)) {
          QORReturnAddUInt(ret, u"Size", VFSGetFileSize(rec->file));
          FILETIME created{};
          if (GetFileTime(rec->file, &created, nullptr, nullptr))
            QORReturnAddFileTime(ret, u"CreationTime", created.dwLowDateTime, created.dwHighDateTime);
        }
        SetReturn(result, ret);
      }
      return S_OK;
    case 144:
      if (put) {
        const std::string data = TextOf(SIPPutValue(params));
        SIPCopyBounded(g.customData, sizeof g.customData, data.c_str(), data.size());
      } else {
        VariantFromString(g.customData, result);
      }
      return S_OK;
    case 159:
      // Write-only: script never reads the password back, and it is not logged.
      if (put) {
        VARIANT* v = SIPPutValue(params);
        char* text = v ? VariantToAnsi(*v, 0) : nullptr;
        // SIPRecordStart reads the password under this lock, so the new text and the new cipher
        // have to change together within it.
        RecordLock lock(rec);
        SIPCopyBounded(g.password, sizeof g.password, text ? text : "", text ? std::strlen(text) : 0);
        SIPRecordSetPassword(rec, g.password);
        if (text) {
          // Wiped before it is freed, so that the password does not stay behind in the heap block.
          Wipe(text);
          HeapFree(GetProcessHeap(), 0, text);
        }
      } else {
        // A read answers with empty text instead of failing.
        VariantFromString("", result);
      }
      return S_OK;
    case 143: {
      if (!put) {
        RecordLock lock(rec);
        VariantSetBool(result, rec->active ? TRUE : FALSE);
        return S_OK;
      }
      char name[sizeof g.fileName];
      if (PutFlag(params)) {
        DWORD error = 0;
        BOOL started;
        {
          RecordLock lock(rec);
          // Copied under the lock so that the event names the file of this start even if script
          // sets another name meanwhile.
          SIPCopy(name, g.fileName);
          started = SIPRecordStart(rec, &g, &error);
        }
        // Raised once the scope above has released the lock, so a media thread storing audio does
        // not wait on the event.
        if (!started) FireRecordError(h, error, name);
        return S_OK;
      }
      bool running;
      {
        RecordLock lock(rec);
        // The state is sampled under the lock, which is released before SIPFinishRecording runs; a
        // put of false with no recording running does nothing.
        running = rec->active != 0;
        SIPCopy(name, g.fileName);
      }
      // The error is read straight after the failed finish, before another call can replace it.
      if (running && SIPFinishRecording(h) == 0) FireRecordError(h, GetLastError(), name);
      return S_OK;
    }
    default: break;
  }
  return S_OK;
}

}  // namespace

// Argument counts of the method-like ids; ids that are read or put as properties get -1, although
// SIPMediaMember serves them.
int SIPMediaMemberFixedCount(DISPID id) {
  switch (id) {
    case 55200: return 2;
    case 200:
    case 201: return 1;
    default: return -1;
  }
}

// Serves one media member for the call behind h, which must not be empty. As in SIPCallMember, the
// result is S_OK for a foreign id too and *handled makes the difference.
HRESULT SIPMediaMember(CQORDispatchEx* object, DISPID id, bool put, DISPPARAMS* params, VARIANT* result,
                       const SIPHandle& h, bool* handled) {
  *handled = true;
  SIPCallFields& call = h->call;
  switch (id) {
    case 55200: {
      VARIANT* number = SIPArgAt(params, 1);
      // A missing second argument counts as 0, which empties the codec list.
      VariantSetInt(result, SetCodecs(h, TextOf(SIPArgAt(params, 0)), number ? VariantToInt(*number) : 0));
      return S_OK;
    }
    case 148: StreamInfo(object, h, result); return S_OK;
    case 149:
    case 150: CoderInfo(object, h, result); return S_OK;
    case 132:
    case 133: VariantSetBool(result, SIPSessionIsInExclusiveUse(h) ? TRUE : FALSE); return S_OK;
    case 137: VariantSetUInt(result, static_cast<ULONG>(call.session.waiters.load())); return S_OK;
    case 136: VariantSetBool(result, call.session.run.load() ? TRUE : FALSE); return S_OK;
    case 138: VariantSetUInt(result, static_cast<ULONG>(call.session.grants.load())); return S_OK;
    case 140: VariantSetBool(result, call.taps.connector.active.load() ? TRUE : FALSE); return S_OK;
    case 200:
    case 201: {
      VARIANT* v = SIPArgAt(params, 0);
      const int32_t index = v ? VariantToInt(*v) : 0;
      int r;
      if (id == 200) {
        // The index is kept in the call before the device is selected and stays there when the
        // selection fails.
        call.recordingDevice = index;
        r = SIPSelectRecordingDevice(index, &call);
      } else {
        call.playoutDevice = index;
        r = SIPSelectPlayoutDevice(index, &call);
      }
      VariantSetInt(result, r == 0 ? QORERROR_NOERROR : QORERROR_GENERALFAILURE);
      return S_OK;
    }
    case 203:
    case 204: {
      // The flag is an atomic that the put just stores; no lock is taken.
      std::atomic<int32_t>& flag = id == 203 ? call.taps.disableInput : call.taps.disableOutput;
      if (put) flag = PutFlag(params) ? 1 : 0;
      else VariantSetBool(result, flag.load() ? TRUE : FALSE);
      return S_OK;
    }
    case 205:
    case 206: {
      VoiceEngineHost* host = EngineHost(h);
      const bool speaker = id == 205;
      if (put) {
        VARIANT* v = SIPPutValue(params);
        // A put without a value counts as 0 percent.
        const uint32_t value = ToHostScale(v ? VariantToInt(*v) : 0);
        if (host) {
          if (speaker) VoiceEngineHost::SetSpeakerVolume(host, value);
          else VoiceEngineHost::SetMicrophoneVolume(host, value);
        }
      } else {
        // Stays -1 when there is no engine, and ToPercent passes that on, so script can tell "no
        // volume" from volume 0.
        int32_t v = -1;
        if (host)
          v = speaker ? VoiceEngineHost::GetSpeakerVolume(host) : VoiceEngineHost::GetMicrophoneVolume(host);
        else
          LogPrint("VOICEENGINE - [ERROR] %s: no voice engine", speaker ? "GetSpeakerVolume" : "GetMicrophoneVolume");
        VariantSetInt(result, ToPercent(v));
      }
      return S_OK;
    }
    case 142:
    case 143:
    case 144:
    case 159: return RecordMember(object, id, put, params, result, h);
    default: break;
  }
  *handled = false;
  return S_OK;
}
