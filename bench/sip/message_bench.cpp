// Parse and build of a typical INVITE with an SDP offer.
#include <benchmark/benchmark.h>

#include <string>

#include "sip/sip_builder.h"
#include "sip/sip_parser.h"
#include "sip/sip_text.h"

namespace {

// Times one INVITE in three ways: parsing its text, building a request from filled-in transaction
// fields, and parsing followed by building a 200 answer. The same SDP constant is the body in all
// three. Accounts and the INVITE text are prepared before each loop and stay out of the timing, so
// a step moved across a loop's start changes what its figure means.
const char* kSdp =
    "v=0\r\no=alice 2890844526 2890844526 IN IP4 192.0.2.10\r\ns=-\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
    "m=audio 49170 RTP/AVP 0 8 18 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:18 G729/8000\r\na=fmtp:18 annexb=no\r\na=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\na=ptime:20\r\na=sendrecv\r\n";

// Content-Length is computed from the SDP constant, so the body can be edited without making the
// header wrong.
std::string Invite() {
  return std::string(
             "INVITE sip:bob@biloxi.example.com SIP/2.0\r\n"
             "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK74bf9;rport\r\n"
             "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKnashds8;received=192.0.2.1\r\n"
             "Record-Route: <sip:proxy.atlanta.example.com;lr>\r\n"
             "Max-Forwards: 69\r\n"
             "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=9fxced76sl\r\n"
             "To: \"Bob\" <sip:bob@biloxi.example.com>\r\n"
             "Call-ID: 3848276298220188511@atlanta.example.com\r\n"
             "CSeq: 1 INVITE\r\n"
             "Contact: <sip:alice@192.0.2.10:5060;transport=udp>\r\n"
             "Allow: INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, NOTIFY, MESSAGE, SUBSCRIBE, INFO\r\n"
             "Supported: replaces, timer\r\n"
             "User-Agent: bench\r\n"
             "Content-Type: application/sdp\r\n"
             "Content-Length: ") +
         std::to_string(strlen(kSdp)) + "\r\n\r\n" + kSdp;
}

void BM_ParseInvite(benchmark::State& state) {
  const std::string invite = Invite();
  // One transaction serves all passes, so its creation is not timed and later parses work on a
  // transaction that has already been through one.
  SIPHandle t = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
  for (auto _ : state) {
    // A fresh copy gives each pass the same input whatever the parser does to its argument; the
    // copying is part of the measured time.
    std::string text = invite;
    benchmark::DoNotOptimize(SIPCreateParsed(text, kSdp, t, SIPHandle()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseInvite);

void BM_BuildInvite(benchmark::State& state) {
  SIPHandle account = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
  // The account's identity is filled in before a transaction is based on it, so the new
  // transaction starts from a complete account.
  SIPCopy(account->settings.User, "alice");
  SIPCopy(account->settings.Domain, "atlanta.example.com");
  SIPCopy(account->settings.DisplayName, "Alice");
  SIPHandle t = SIPNewTransactionBasedOn(account, SIPHandle(), SIPHandle());
  t->typeCode = 4;
  SIPParseNameAddrHeader(&t->msg.to, "\"Bob\" <sip:bob@biloxi.example.com>");
  t->msg.cseq = 1;
  for (auto _ : state) benchmark::DoNotOptimize(SIPPrepareRequestBuffer("INVITE", "application/sdp", kSdp, t));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildInvite);

void BM_ParseAndBuildInvite(benchmark::State& state) {
  const std::string invite = Invite();
  SIPHandle account = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
  SIPCopy(account->settings.User, "bob");
  SIPCopy(account->settings.Domain, "biloxi.example.com");
  for (auto _ : state) {
    // Unlike in the two benchmarks above, the transaction is created inside the loop, so nothing
    // parsed in one pass carries over to the next, and its creation is timed.
    SIPHandle t = SIPNewTransactionBasedOn(account, SIPHandle(), SIPHandle());
    std::string text = invite;
    SIPCreateParsed(text, kSdp, t, SIPHandle());
    t->typeCode = 3;
    // The INVITE's To header has no tag, and a SIP 200 answer to it must carry one. It is set
    // after the parse, which works on the same transaction, and before the response is built.
    SIPCopy(t->msg.to.tag, "a6c85cf");
    benchmark::DoNotOptimize(SIPPrepareResponseBuffer(200, nullptr, "application/sdp", kSdp, t));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndBuildInvite);

}  // namespace
