// Writes SIP trace records whose Call-ID, account, attribute, message and body
// texts come from the input (split at NUL bytes), and checks that every
// outside text reaches the record as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log.h"
#include "sip/sip_events.h"
#include "sip/sip_text.h"
#include "sip/sip_trace.h"

namespace {

// Cuts each input into six texts, builds one trace record from them and aborts when the build
// fails, the record outgrows its capacity or a text is missing from it. One transaction, made on
// the first input, serves every later one, so its Call-ID and this account string are overwritten
// before each build. The account reaches the record through a service hook that returns this
// string.
std::string g_account;

struct Setup {
  SIPHandle root;
  SIPHandle t;
  Setup() {
    LogOpen(LogGlobal(), "/dev/null", FALSE);
    root = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
    SIPCopy(root->transport.listenerAddress, "192.0.2.1");
    root->transport.listenerPort = 5060;
    t = SIPNewTransactionBasedOn(root, SIPHandle(), SIPHandle());
    SIPPushTransaction(t, SIPHandle(), SIPHandle(), 3);
    SIPGetServiceHooks().connectionUserAndDomain = [](const SIPHandle&, const SIPHandle&) { return g_account; };
  }
};

void Expect(const std::string& record, const std::string& part) {
  // A record at capacity may have been cut, so a missing text proves nothing there.
  if (part.empty() || record.size() >= kSIPTraceRecordCapacity) return;
  if (record.find(part) == std::string::npos) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  std::vector<std::string> parts(6);
  size_t k = 0;
  for (size_t i = 0; i < size; ++i) {
    // Only the first five NULs split; later ones stay in the sixth text, where c_str() ends at the
    // first of them.
    if (data[i] == 0 && k + 1 < parts.size()) {
      ++k;
      continue;
    }
    parts[k] += static_cast<char>(data[i]);
  }
  const SIPHandle& t = setup.t;
  SIPCopy(t->msg.callId, parts[0]);
  g_account = parts[1];
  const std::string& attributes = parts[2];
  const std::string& message = parts[3];
  const std::string& body = parts[4];
  const std::string& type = parts[5].empty() ? std::string("SIP:Message") : parts[5];
  std::string record;
  if (!SIPBuildTraceRecord(type.c_str(), message.c_str(), body.c_str(), 0, attributes.c_str(), attributes.c_str(),
                           parts[1].c_str(), 5060, t, SIPHandle(), &record))
    abort();
  if (record.size() > kSIPTraceRecordCapacity) abort();
  // Looks for the stored Call-ID, not parts[0], which may be longer than its field.
  Expect(record, t->msg.callId);
  Expect(record, attributes);
  Expect(record, message);
  Expect(record, body);
  if (type == "SIP:Message") Expect(record, g_account);
  SIPTraceLog(type.c_str(), message.c_str(), body.c_str(), 0x7FFFFFFF, message.c_str(), attributes.c_str(),
              parts[1].c_str(), 65535, 0, t, SIPHandle());
  return 0;
}
