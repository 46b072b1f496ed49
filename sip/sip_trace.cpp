/*
 * Turns one SIP message or event into a single text block and hands it to the application log.
 * SIPTraceLog takes the list lock, skips the work when the log would drop the record, and
 * otherwise has SIPBuildTraceRecord fill a string that it posts or prints. The builder first
 * resolves the given transaction to a matched one, then draws the ids, the group and the addresses
 * from that record, its related one and the top of its based-on chain. The kind text decides which
 * fields appear and in what order, while the closing thread and time fields are common to all
 * kinds.
 */
#include "sip/sip_trace.h"

#include <plat/clock.h>
#include <plat/thread.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "sip/sip_dialogs.h"
#include "sip/sip_events.h"
#include "sip/sip_match.h"
#include "sip/sip_state.h"

namespace {

// Appends our own constant formats with numbers only; outside texts are
// appended as data, never passed as a format.
void AppendNumbers(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// vsnprintf returns the length the full text needs, so the append is clipped to what the buffer
// holds: a result of 200 appends 159 characters. A negative result appends nothing.
void AppendNumbers(std::string* out, const char* fmt, ...) {
  char buffer[160];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  if (n > 0) out->append(buffer, static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1);
}

const char* Text(const char* s) { return s ? s : ""; }

// The top of the based-on chain: the first record whose base is not live.
SIPTransaction* RootOf(SIPTransaction* t) {
  if (!t) return nullptr;
  SIPTransaction* cur = t;
  // The step limit ends the walk even if the links form a ring.
  for (int guard = 0; guard < 1 << 20; ++guard) {
    SIPTransaction* up = cur->basedOn.get();
    if (!SIPIsLiveTransactionPointer(up)) return cur;
    cur = up;
  }
  return cur;
}

// With name Target, address host and port 5060 this appends a comma, a space and
// Target="host:5060".
void Pair(std::string* out, const char* name, const std::string& address, int port) {
  *out += ", ";
  *out += name;
  *out += "=\"";
  *out += address;
  AppendNumbers(out, ":%d\"", port);
}

}  // namespace

bool SIPBuildTraceRecord(const char* type, const char* message, const char* detail, DWORD resultCode,
                         const char* resultMessage, const char* attributesIn, const char* addressIn, int port,
                         const SIPHandle& t, const SIPHandle& related, std::string* out) {
  if (!out) return false;
  out->clear();
  // The time is read before the wait for the lock, so a busy lock does not shift the record's time
  // stamp.
  SYSTEMTIME st{};
  GetLocalTime(&st);
  SIPListLock g;
  // A null t ends in the false return below, with the output already cleared.
  SIPHandle matched = t ? SIPFindMatchingTransaction(false, false, t) : SIPHandle();
  if (!matched) return false;
  // Getting t itself back means the search led to no other record; the transaction of t's dialog
  // then takes its place, if there is one.
  if (matched == t) {
    SIPDialogHandle d = SIPFindDialog(t);
    if (d.get() && d->transaction) matched = d->transaction;
  }
  SIPHandle relatedOfMatched = SIPGetRelatedTransaction(matched);
  // Id and GroupId come from this reference, but BaseId comes from the matched record, so with a
  // live related transaction the two describe different records.
  SIPHandle reference = relatedOfMatched ? relatedOfMatched : matched;
  SIPTransaction* root = RootOf(reference.get());
  const std::string kind = Text(type);
  const std::string attributes = Text(attributesIn);
  const std::string address = Text(addressIn);
  // The direction is read from the attribute text, so the caller must spell it exactly like this,
  // capitals and quotes included.
  const bool out_ = attributes.find("Direction=\"OUT\"") != std::string::npos;
  const bool in_ = attributes.find("Direction=\"IN\"") != std::string::npos;
  const uint32_t id = SIPWeakId(reference);
  const uint32_t baseId = SIPWeakId(matched->basedOn);
  // RootId is the root's instanceId, whereas Id and BaseId are weak ids, so the values cannot be
  // compared with each other.
  const uint32_t rootId = root ? root->instanceId : 0;
  std::string group = reference->msg.callId;
  std::string& r = *out;
  r = "<<\\Type=\"" + kind + "\"";
  // The lambda captures group by reference and reads it when called, so a change made before the
  // call shows in the record.
  auto ids = [&](std::string* o) {
    AppendNumbers(o, ", Id=\"%08X\", BaseId=\"%08X\", RootId=\"%08X\"", id, baseId, rootId);
    *o += ", GroupId=\"" + group + "\"";
  };
  auto result = [&](std::string* o) {
    AppendNumbers(o, ", ResultCode=\"%08X\"", resultCode);
    *o += ", ResultMessage=\"";
    *o += Text(resultMessage);
    *o += "\"";
  };
  bool attributesInHeader = false;
  if (kind == "SIP:Message") {
    std::string account;
    if (auto f = SIPGetServiceHooks().connectionUserAndDomain) account = f(reference, related);
    std::string category;
    if (reference->companion && reference->companion->msg.method[0])
      category = reference->companion->msg.method;
    else
      category = matched->msg.method;
    // This must come before ids runs, which then writes an empty GroupId.
    if (category.empty()) group.clear();
    SIPTransportBlock* listener = SIPGetRootTransport(t.get());
    std::string listenerAddress = listener ? listener->listenerAddress : "";
    int listenerPort = listener ? listener->listenerPort : 0;
    r += ", Account=\"" + account + "\", Category=\"" + category + "\"";
    ids(&r);
    // For messages, a missing direction counts as incoming; the other kinds below write an address
    // only when a direction is stated.
    if (out_) {
      Pair(&r, "Source", listenerAddress, listenerPort);
      Pair(&r, "Target", address, port);
    } else {
      Pair(&r, "Target", listenerAddress, listenerPort);
      Pair(&r, "Source", address, port);
    }
    result(&r);
  } else if (kind == "SIP:Event") {
    if (!attributes.empty()) r += ", " + attributes;
    // Keeps the attributes, already placed ahead of the ids, from being added again below.
    attributesInHeader = true;
    ids(&r);
    result(&r);
  } else {
    ids(&r);
    if (out_)
      Pair(&r, "Target", address, port);
    else if (in_)
      Pair(&r, "Source", address, port);
    result(&r);
  }
  if (!attributesInHeader && !attributes.empty()) r += ", " + attributes;
  if (kind == "SIP:Message" && matched->typeCode == 0) r += std::string(r.empty() ? "" : ", ") + "Mode=\"Probe\"";
  if (message && *message) {
    if (kind == "SIP:Message")
      r += out_ ? "\r\n> " : "\r\n< ";
    else
      r += "\r\n";
    r += message;
  }
  if (detail && *detail) {
    r += "\r\n";
    r += detail;
  }
  QORHSLogger* logger = LogGlobal();
  double counter = logger ? QORProfilerNow(&logger->profiler) : 0.0;
  r += "\r\n";
  // The date is day first: 5 March is written 05/03. The fixed part takes 74 characters, which
  // leaves ample room for the counter in the 160-byte buffer.
  AppendNumbers(&r, "Thread=\"%08X\", Date=\"%02d/%02d/%04d\", Time=\"%02d:%02d:%02d:%03d\", HRCounter=\"%.0f\"/>>",
                GetCurrentThreadId(), st.wDay, st.wMonth, st.wYear, st.wHour, st.wMinute, st.wSecond,
                st.wMilliseconds, counter);
  // The cut takes the end of the block: of 2100 characters the first 2048 stay.
  if (r.size() > kSIPTraceRecordCapacity) r.resize(kSIPTraceRecordCapacity);
  return true;
}

bool SIPTraceLog(const char* type, const char* message, const char* detail, DWORD resultCode,
                 const char* resultMessage, const char* attributes, const char* address, int port, DWORD writeFlags,
                 const SIPHandle& t, const SIPHandle& related) {
  // Building the record enters the list lock again on this thread, so the lock has to allow nested
  // entry.
  SIPListLock g;  // records of different threads are written whole and in order
  QORHSLogger* logger = LogGlobal();
  // No record is built for a log that would drop it (not open, for records
  // written at once; closed, or past its held lines, for posted ones); the
  // answer still says whether the transaction resolved.
  const bool written = (writeFlags & 1) ? LogTakesLines(logger) : LogIsOpen(logger);
  if (!written) return t && SIPFindMatchingTransaction(false, false, t);
  std::string record;
  if (!SIPBuildTraceRecord(type, message, detail, resultCode, resultMessage, attributes, address, port, t, related,
                           &record))
    return false;
  if (writeFlags & 1)
    LogPost(logger, "%s", record.c_str());
  else
    LogPrintTo(logger, "%s", record.c_str());
  return true;
}
