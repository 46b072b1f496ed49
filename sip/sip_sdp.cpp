/*
 * Turns received SDP bodies into records, picks the call's send codec from them and writes the
 * bodies the agent sends. The hook stores a parsed body in the call's request or answer slot;
 * SIPParseSDPCodecs then matches a record's payload list against the call's codecs and hands the
 * match to the voice engine. SIPPrepareSDP writes an answer when the request slot holds text and
 * an answer is wanted, and a full offer otherwise. Answers and single-codec offers need a send
 * codec set beforehand. The codec list is guarded by codecLock, and written records are swapped in
 * under the transaction-list lock.
 */
#include "sip/sip_sdp.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "sip/sip_state.h"
#include "sip/sip_stun.h"
#include "sip/sip_text.h"

namespace {

using Lines = std::vector<std::string_view>;

// The lines of text (without their CR LF).
Lines SplitLines(std::string_view text) {
  Lines out;
  size_t p = 0;
  // The views point into the caller's text, which must outlive them. A final newline adds no empty
  // last line, but blank lines in the middle are kept.
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string_view::npos) e = text.size();
    std::string_view line = text.substr(p, e - p);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    p = e + 1;
  }
  return out;
}

// Blank-separated tokens of a line.
std::vector<std::string_view> Tokens(std::string_view s) {
  std::vector<std::string_view> out;
  size_t p = 0;
  while (p < s.size()) {
    while (p < s.size() && SIPIsBlank(s[p])) ++p;
    size_t b = p;
    while (p < s.size() && !SIPIsBlank(s[p])) ++p;
    // Trailing blanks leave p equal to b, so no empty token is added.
    if (p > b) out.push_back(s.substr(b, p - b));
  }
  return out;
}

// Decimal text as a 32-bit value: leading sign and digits, wrapped into 32 bits
// (session ids and versions of peers run up to 64 bits). False without digits.
bool ReadInt(std::string_view s, int32_t* out) {
  size_t p = 0;
  while (p < s.size() && SIPIsBlank(s[p])) ++p;
  bool neg = false;
  if (p < s.size() && (s[p] == '-' || s[p] == '+')) neg = s[p++] == '-';
  if (p >= s.size() || s[p] < '0' || s[p] > '9') return false;
  // The sum is unsigned so that overflow wraps instead of being undefined: "4294967297" gives 1,
  // and "-1" becomes 0 - 1, which reads back as -1. Text after the digits is ignored.
  uint32_t v = 0;
  for (; p < s.size() && s[p] >= '0' && s[p] <= '9'; ++p) v = v * 10u + static_cast<uint32_t>(s[p] - '0');
  if (neg) v = 0u - v;
  *out = static_cast<int32_t>(v);
  return true;
}

// A payload number: digits only, 0..127.
bool ReadPayload(std::string_view s, int* out) {
  // Three characters at most keep v within 999, so it cannot overflow before the check against
  // 127.
  if (s.empty() || s.size() > 3) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > 127) return false;
  *out = v;
  return true;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ContainsNoCase(std::string_view s, std::string_view word) {
  if (word.size() > s.size()) return false;
  for (size_t i = 0; i + word.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < word.size() && SIPLower(s[i + k]) == SIPLower(word[k])) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

// Fills the connection fields from the value of a c= line.
void ReadConnection(std::string_view value, SIPSDPRecord* r) {
  std::vector<std::string_view> t = Tokens(value);
  // A line with fewer than three tokens changes nothing, so a malformed c= in the media section
  // leaves the session's address in force.
  if (t.size() < 3) return;
  SIPCopyBounded(r->networkType, sizeof r->networkType, t[0].data(), t[0].size());
  SIPCopyBounded(r->addressType, sizeof r->addressType, t[1].data(), t[1].size());
  // The address runs to the end of the line; a TTL or count after '/' is dropped.
  std::string_view a = value.substr(static_cast<size_t>(t[2].data() - value.data()));
  size_t slash = a.find('/');
  if (slash != std::string_view::npos) a = a.substr(0, slash);
  while (!a.empty() && SIPIsBlank(a.back())) a.remove_suffix(1);
  SIPCopyBounded(r->address, sizeof r->address, a.data(), a.size());
}

// The encoding name of an "a=rtpmap:<payload> name/..." line of text; empty when none.
std::string RtpmapName(const char* text, int payload) {
  for (std::string_view line : SplitLines(text)) {
    if (!StartsWith(line, "a=rtpmap:")) continue;
    std::string_view rest = line.substr(9);
    std::vector<std::string_view> t = Tokens(rest);
    int n = -1;
    // The first line with the wanted payload decides: for 97, "a=rtpmap:97 iLBC/8000" gives
    // "iLBC". A line with an unreadable number or no name is passed over.
    if (t.size() < 2 || !ReadPayload(t[0], &n) || n != payload) continue;
    std::string_view name = t[1].substr(0, t[1].find('/'));
    return std::string(name);
  }
  return std::string();
}

SIPAccountSettings* Settings(const SIPHandle& h) { return h ? SIPGetRootSettings(h.get()) : nullptr; }

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list a;
  va_start(a, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, a);
  va_end(a);
  if (n < 0) return std::string();
  // vsnprintf returns the length the full text would have had, so a result of 600 is cut to the
  // 511 characters that buf really holds.
  return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// The common head of every body, up to "RTP/AVP".
std::string Head(const SIPHandle& h) {
  // The o= line carries the call's local address, while c= carries the one SIPSDPGetConnectionIP
  // chooses, which may be the STUN address. The text stops without a blank or line end; callers
  // append " <payload>" for each format and then CR LF.
  const SIPCallFields& c = h->call;
  return Format("v=0\r\no=- %u %u IN IP4 %s\r\ns=%s\r\nc=IN IP4 %s\r\nt=0 0\r\nm=audio %d RTP/AVP", h->sdpSessionId,
                h->sdpSessionVersion, c.localAddress, h->msg.userAgent, SIPSDPGetConnectionIP(h).c_str(),
                c.localRtpPort);
}

// Opus is written with two channels whatever the engine's count, as its rtpmap form requires.
int Channels(const SIPCodecInst& c) { return SIPEqualsNoCase(c.plname, "opus") ? 2 : c.channels; }

std::string CodecLines(const SIPCodecInst& c) {
  std::string s = Format("a=rtpmap:%d %s/%d/%d\r\n", c.pltype, c.plname, SIPCodecRtpClock(c), Channels(c));
  // Payload 97 stands for 20 ms frames and any other iLBC number for 30 ms; SIPParseSDPCodecs
  // applies the same rule when reading.
  if (SIPEqualsNoCase(c.plname, "iLBC")) s += Format("a=fmtp:%d mode=%d\r\n", c.pltype, c.pltype == 97 ? 20 : 30);
  if (SIPEqualsNoCase(c.plname, "opus")) s += Format("a=fmtp:%d useinbandfec=1; maxptime=40\r\n", c.pltype);
  return s;
}

bool Fits(std::string* out, std::string text) {
  // A body of exactly the capacity passes. On failure the caller's string is left as it was.
  if (text.size() > kSIPSDPBodyCapacity) {
    LogPrint("SIPPrepareSDP: body of %zu characters is too long", text.size());
    return false;
  }
  *out = std::move(text);
  return true;
}

// Keeps a body the agent wrote as the record of its slot. The record is
// replaced whole under the transaction-list lock: the listener copies the
// records of a transaction (with its parsed message) from another thread.
void PublishSDPRecord(const SIPHandle& h, int slot, const std::string& body) {
  // The parse works on a copy and is done before the lock is taken, so the lock is held just for
  // the assignment.
  SIPSDPRecord parsed = h->call.sdp[slot];
  SIPParseSDP(&parsed, body.c_str());
  SIPListLock g;
  h->call.sdp[slot] = parsed;
}

}  // namespace

bool SIPParseSDP(SIPSDPRecord* record, const char* body) {
  if (!record || !body) return false;
  // Only what the record can keep is read.
  std::string text(body, strnlen(body, sizeof record->text - 1));
  // The search includes the newline before the media line, and m + 1 skips it, so sectionStart
  // points at the 'm'. The section ends before the next media line, which keeps a video stream's
  // attributes out of the audio record.
  size_t m = text.find("\nm=audio");
  if (m == std::string::npos) return false;
  size_t sectionStart = m + 1;
  size_t next = text.find("\nm=", sectionStart);
  std::string_view all(text);
  std::string_view section = all.substr(sectionStart, next == std::string::npos ? std::string::npos : next + 1 - sectionStart);
  // Parsing fills a copy that replaces the record at the end. Fields the body doesn't mention,
  // such as the address when there is no c= line, keep their former values.
  SIPSDPRecord r = *record;
  Lines lines = SplitLines(all.substr(0, sectionStart));
  bool haveO = false, haveC = false;
  for (std::string_view line : lines) {
    if (!haveO && StartsWith(line, "o=")) {
      // The flag is set even if the line turns out malformed, so just the first o= line counts; c=
      // lines before the media line are treated likewise.
      haveO = true;
      std::vector<std::string_view> t = Tokens(line.substr(2));
      if (t.size() >= 3) {
        ReadInt(t[1], &r.sessionId);
        ReadInt(t[2], &r.sessionVersion);
      }
    } else if (!haveC && StartsWith(line, "c=")) {
      haveC = true;
      ReadConnection(line.substr(2), &r);
    }
  }
  r.hasAudio = 0;
  Lines media = SplitLines(section);
  {
    // The section begins with "m=audio", seven characters, so substr(7) cannot run past the end of
    // the first line.
    std::string_view mline = media.empty() ? std::string_view() : media[0].substr(7);  // after "m=audio"
    std::vector<std::string_view> t = Tokens(mline);
    // ReadInt stops at the first non-digit, so "49170/2" gives port 49170; an unreadable port
    // stays 0.
    r.port = 0;
    if (!t.empty()) ReadInt(t[0], &r.port);
    r.transport[0] = 0;
    r.payloads[0] = 0;
    if (t.size() >= 2) {
      SIPCopyBounded(r.transport, sizeof r.transport, t[1].data(), t[1].size());
      // The payload list is kept as text in the peer's order: "49170 RTP/AVP 0 8 101" leaves "0 8
      // 101", which SIPParseSDPCodecs splits later.
      std::string_view rest = mline.substr(static_cast<size_t>(t[1].data() + t[1].size() - mline.data()));
      while (!rest.empty() && SIPIsBlank(rest.front())) rest.remove_prefix(1);
      SIPCopyBounded(r.payloads, sizeof r.payloads, rest.data(), rest.size());
    }
  }
  r.hasAudio = 1;
  r.direction = 0;
  r.ptime = -1;
  r.maxptime = -1;
  int dirSend = 0, dirRecv = 0, dirNone = 0;
  for (std::string_view line : media) {
    // Session lines were read earlier, so a c= line in the media section overrides the session's
    // address.
    if (StartsWith(line, "c=")) ReadConnection(line.substr(2), &r);
    if (StartsWith(line, "a=ptime:")) {
      int32_t v;
      if (ReadInt(line.substr(8), &v)) r.ptime = v;
    } else if (StartsWith(line, "a=maxptime:")) {
      int32_t v;
      if (ReadInt(line.substr(11), &v)) r.maxptime = v;
    }
    size_t a = line.find("a=");
    if (a == std::string_view::npos) continue;
    std::string_view attr = line.substr(a + 2);
    // The test looks for the word anywhere in the attribute. "sendrecv" contains none of the three
    // words, so direction stays 0.
    if (ContainsNoCase(attr, "sendonly")) dirSend = 1;
    if (ContainsNoCase(attr, "recvonly")) dirRecv = 1;
    if (ContainsNoCase(attr, "inactive")) dirNone = 1;
  }
  // A later pattern overrides an earlier one: inactive over recvonly over sendonly.
  if (dirSend) r.direction = 1;
  if (dirRecv) r.direction = 2;
  if (dirNone) r.direction = -1;
  // The body's text is kept because the rtpmap and telephone-event lookups search it again later.
  SIPCopy(r.text, text);
  *record = r;
  return true;
}

void SIPApplyTelephoneEvent(const SIPSDPRecord* record, const SIPHandle& h) {
  if (!record || !h) return;
  SIPAccountSettings* s = Settings(h);
  SIPCallFields& c = h->call;
  // Without account settings the call falls back to type 1 and payload 101. Type 0 leaves the
  // choice to the peer's body: mode 2 if it mentions telephone-event, else 1.
  const int type = s ? s->DTMFType : 1;
  c.dtmfPayload = s ? s->DTMFPayload : 101;
  c.dtmfMode = type;
  const char* te = strstr(record->text, "telephone-event");
  if (te) {
    const char* b = te;
    while (b > record->text && b[-1] != '\n') --b;
    const char* e = te;
    while (*e && *e != '\r' && *e != '\n') ++e;
    std::string line(b, static_cast<size_t>(e - b));
    // The sscanf pattern is lower case and literal text compares exactly, so the line is lowered
    // first.
    for (char& ch : line) ch = SIPLower(ch);
    int n = -1;
    if (sscanf(line.c_str(), "a=rtpmap:%3d telephone-event/8000", &n) == 1 && n >= 0 && n <= 127) {
      c.dtmfPayload = n;
      std::lock_guard<std::mutex> g(c.codecLock);
      // The local entry takes the peer's number, so that an answer built later names the events as
      // the peer does: 96 in its rtpmap replaces our 101.
      for (SIPCodecInst& k : c.codecs)
        if (SIPEqualsNoCase(k.plname, "telephone-event") && k.plfreq == 8000) k.pltype = n;
    }
  }
  if (type == 0) c.dtmfMode = te ? 2 : 1;
}

bool SIPParseSDPCodecs(SIPSDPRecord* record, int preferredPayload, bool acceptNoSDP, const SIPHandle& h) {
  if (!record || !h) return false;
  // With no stored body there is nothing to match: the caller's flag is the result, and no send
  // codec is set here.
  if (!record->text[0]) return acceptNoSDP;
  SIPUseDefaultCodecs(h);
  std::vector<int> list;
  for (std::string_view t : Tokens(record->payloads)) {
    int n;
    if (ReadPayload(t, &n)) list.push_back(n);
  }
  // The preferred payload takes the first place instead of being inserted before it: with 8
  // preferred, "0 8 101" is tried as 8, 8, 101.
  if (preferredPayload != -1 && !list.empty()) list[0] = preferredPayload;
  else if (preferredPayload != -1) list.push_back(preferredPayload);
  SIPCallFields& c = h->call;
  for (int payload : list) {
    // This call takes codecLock itself, so it must run before the lock below; the mutex is not
    // recursive.
    SIPApplyTelephoneEvent(record, h);
    std::string name = RtpmapName(record->text, payload);
    std::unique_lock<std::mutex> g(c.codecLock);
    for (SIPCodecInst& k : c.codecs) {
      // Numbers up to 95 match by number, higher ones by their rtpmap name, so a dynamic payload
      // without an rtpmap line matches nothing. The outer loop follows the offered list, so its
      // order decides, not the order of the local codecs.
      bool match = payload <= 95 ? k.pltype == payload : (!name.empty() && SIPEqualsNoCase(k.plname, name.c_str()));
      if (!match) continue;
      if (SIPEqualsNoCase(k.plname, "iLBC")) record->ptime = payload == 97 ? 20 : 30;
      // The entry takes on the peer's dynamic number, so the send codec and the answer's media
      // line carry it.
      if (SIPEqualsNoCase(k.plname, "opus")) k.pltype = payload;
      // A ptime whose packet size would not fit the field is not taken.
      if (SIPEqualsNoCase(k.plname, "G729") && record->ptime != -1 && record->ptime >= INT32_MIN / 8 &&
          record->ptime <= INT32_MAX / 8)
        k.pacsize = record->ptime * 8;
      // The engine gets a copy after the lock is released, so codecLock isn't held during
      // SetSendCodec.
      SIPCodecInst chosen = k;
      g.unlock();
      c.voice.SetSendCodec(chosen);
      return true;
    }
  }
  return false;
}

void SIPGetSDPDirectionLine(std::string* out, bool localHold, bool remoteHold, bool forceHoldDirection) {
  // When forced, the remote hold is ignored: a call held by the peer alone still gets sendrecv,
  // where the unforced form gives recvonly.
  if (forceHoldDirection) *out = localHold ? "a=sendonly\r\n" : "a=sendrecv\r\n";
  else if (localHold) *out = remoteHold ? "a=inactive\r\n" : "a=sendonly\r\n";
  else *out = remoteHold ? "a=recvonly\r\n" : "a=sendrecv\r\n";
}

std::string SIPSDPGetConnectionIP(const SIPHandle& h) {
  if (!h) return std::string();
  SIPAccountSettings* s = Settings(h);
  const char* stun = s ? s->stunAddress : "";
  LogPrint("SIPSDPGetConnectionIP: STUN: %s - RTP: %s", stun, h->call.localAddress);
  // The mapped address counts only when the classification learned one; with
  // no STUN answer the local address stands, as with STUN off.
  const DWORD mask = s ? static_cast<DWORD>(s->stunResolved) : 0;
  // Either the failed or the blocked bit rules out the mapped address, even if one is stored in
  // the settings.
  if (mask != 0 && !(mask & (kSTUNFailed | kSTUNBlocked)) && stun[0] && strcmp(stun, "0.0.0.0") != 0) return stun;
  return h->call.localAddress;
}

int SIPFindCodec(SIPVoiceHost* host, const char* name, int rate, SIPCodecInst* out) {
  if (!host || !host->HasCodec()) return -1;
  const int n = host->NumOfCodecs();
  for (int i = 0; i < n; ++i) {
    SIPCodecInst k{};
    if (host->GetCodec(i, k) != 0) continue;
    // The name is compared as a C string, so its last byte is forced to zero whatever the engine
    // filled in.
    k.plname[sizeof k.plname - 1] = 0;
    if (SIPEqualsNoCase(k.plname, name) && k.plfreq == rate) {
      if (out) *out = k;
      return 1;
    }
  }
  return 0;
}

int SIPFindLocalCodec(const SIPHandle& h, const char* name, SIPCodecInst* out) {
  if (!h || !h->call.voice.Host()) return -1;
  std::lock_guard<std::mutex> g(h->call.codecLock);
  for (const SIPCodecInst& k : h->call.codecs) {
    if (SIPEqualsNoCase(k.plname, name) && k.plfreq == 8000) {
      if (out) *out = k;
      return 1;
    }
  }
  return 0;
}

bool SIPUseDefaultCodecs(const SIPHandle& h) {
  if (!h) return false;
  SIPCallFields& c = h->call;
  std::lock_guard<std::mutex> g(c.codecLock);
  // Codecs already chosen are kept. The lock spans both this test and the filling, so two threads
  // cannot both add the defaults.
  if (!c.codecs.empty()) return true;
  SIPVoiceHost* host = c.voice.Host();
  for (const char* name : {"PCMU", "PCMA", "telephone-event"}) {
    SIPCodecInst k{};
    if (SIPFindCodec(host, name, 8000, &k) != 1) continue;
    if (SIPEqualsNoCase(k.plname, "telephone-event")) k.pltype = 101;
    c.codecs.push_back(k);
  }
  if (!c.codecs.empty()) LogPrint("SIPUseDefaultCodecs: SIP: %08X - %d codecs", SIPWeakId(h), static_cast<int>(c.codecs.size()));
  return !c.codecs.empty();
}

int SIPCodecRtpClock(const SIPCodecInst& c) { return SIPEqualsNoCase(c.plname, "G722") ? 8000 : c.plfreq; }

bool SIPPrepareSDPAnswer(const SIPHandle& h, std::string* out) {
  if (!h || !out) return false;
  if (!h->call.voice.CodecSet()) {
    LogPrint("SIPPrepareSDPAnswer - No Codec Defined.");
    return false;
  }
  SIPCodecInst codec = h->call.voice.SendCodec();
  SIPCodecInst te{};
  bool hasTe = SIPFindLocalCodec(h, "telephone-event", &te) == 1;
  std::string s = Head(h) + Format(" %d", codec.pltype);
  s += hasTe ? Format(" %d\r\n", te.pltype) : "\r\n";
  s += CodecLines(codec);
  if (hasTe) s += Format("a=rtpmap:%d telephone-event/8000\r\na=fmtp:%d 0-16\r\n", te.pltype, te.pltype);
  s += "a=silenceSupp:off - - - -\r\n";
  std::string dir;
  SIPGetSDPDirectionLine(&dir, h->localHold != 0, h->remoteHold != 0, false);
  s += dir;
  if (!Fits(out, std::move(s))) return false;
  // The record is stored after the size check has passed, so a rejected body never reaches the
  // answer slot.
  PublishSDPRecord(h, kSIPSDPAnswer, *out);
  return true;
}

bool SIPPrepareSDPOffer(bool forceHoldDirection, bool localHold, bool remoteHold, const SIPHandle& h,
                        std::string* out) {
  if (!h || !out) return false;
  // The media line carries the send codec: without one there is no format to offer.
  if (!h->call.voice.CodecSet()) {
    LogPrint("SIPPrepareSDPOffer - No Codec Defined.");
    return false;
  }
  SIPCodecInst codec = h->call.voice.SendCodec();
  SIPCodecInst te{};
  bool hasTe = SIPFindLocalCodec(h, "telephone-event", &te) == 1;
  std::string s = Head(h) + Format(" %d", codec.pltype);
  s += hasTe ? Format(" %d\r\n", te.pltype) : "\r\n";
  s += CodecLines(codec);
  if (hasTe) {
    s += Format("a=rtpmap:%d %s/%d/%d\r\n", te.pltype, te.plname, te.plfreq, te.channels);
    s += Format("a=fmtp:%d 0-16\r\n", te.pltype);
  }
  s += "a=silenceSupp:off - - - -\r\n";
  std::string dir;
  SIPGetSDPDirectionLine(&dir, localHold, remoteHold, forceHoldDirection);
  s += dir;
  // Unlike the answer and the full offer, this body is returned without being stored in a record
  // slot.
  return Fits(out, std::move(s));
}

bool SIPPrepareSDPFullOffer(const SIPHandle& h, std::string* out) {
  if (!h || !out) return false;
  std::vector<SIPCodecInst> codecs;
  SIPUseDefaultCodecs(h);
  {
    // The list is copied so that the number row and the attribute lines below come from the same
    // state, and the lock isn't held while they are written.
    std::lock_guard<std::mutex> g(h->call.codecLock);
    codecs = h->call.codecs;
  }
  // RFC 4566: a media line names at least one format.
  if (codecs.empty()) {
    LogPrint("SIPPrepareSDPFullOffer - No Codec Available.");
    return false;
  }
  std::string s = Head(h);
  for (const SIPCodecInst& k : codecs) s += Format(" %d", k.pltype);
  s += "\r\n";
  for (const SIPCodecInst& k : codecs) {
    s += CodecLines(k);
    if (SIPEqualsNoCase(k.plname, "telephone-event")) s += Format("a=fmtp:%d 0-16\r\n", k.pltype);
  }
  s += "a=silenceSupp:off - - - -\r\n";
  s += h->localHold ? "a=sendonly\r\n" : "a=sendrecv\r\n";
  if (!Fits(out, std::move(s))) return false;
  // This fills the request slot, so from here on SIPPrepareSDP writes an answer unless
  // answerNotWanted is set.
  PublishSDPRecord(h, kSIPSDPRequest, *out);
  return true;
}

bool SIPPrepareSDP(bool answerNotWanted, const SIPHandle& h, std::string* out) {
  if (!h) return false;
  if (h->call.sdp[kSIPSDPRequest].text[0] && !answerNotWanted) return SIPPrepareSDPAnswer(h, out);
  return SIPPrepareSDPFullOffer(h, out);
}

void SIPInstallSDPHooks() {
  SIPGetHooks().parseSdp = [](const SIPHandle& t, const char* body, bool isAnswer) {
    // The parse result is dropped: a body without an audio line leaves the slot as it was.
    if (t) SIPParseSDP(&t->call.sdp[isAnswer ? kSIPSDPAnswer : kSIPSDPRequest], body);
  };
}
