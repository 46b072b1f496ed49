// SDP records, codec choice and the bodies the agent writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_voice_host.h"
#include "sip/sip_sdp.h"
#include "sip/sip_stun.h"
#include "sip_test_util.h"

using namespace sipcall;

namespace {

class SdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SIPSetVoiceHost(&host_);
    account_ = MakeAccount();
    call_ = SIPNewTransactionBasedOn(account_, SIPHandle(), SIPHandle());
    // Address and port are set by hand, so the builders have something to write without SIPSetRTP
    // or a port search.
    SIPCopy(call_->call.localAddress, "10.0.0.5");
    call_->call.localRtpPort = 40000;
  }
  void TearDown() override {
    // The call and account are released while the voice host is still set; the pointer is cleared
    // before host_ is destroyed.
    call_ = SIPHandle();
    account_ = SIPHandle();
    SIPSetVoiceHost(nullptr);
  }
  void Use(std::vector<std::pair<const char*, int>> list) { UseCodecs(call_, &host_, std::move(list)); }
  // Parses the offer into the request record and chooses the codec from it.
  bool Offer(const std::string& sdp) {
    SIPSDPRecord& r = call_->call.sdp[kSIPSDPRequest];
    // Crlf lets the tests write their SDP with plain line feeds. A false result can mean two
    // things: a body that does not parse, or no codec in common. The record filled here is the
    // request record, which the answer builder relies on later.
    if (!SIPParseSDP(&r, Crlf(sdp).c_str())) return false;
    return SIPParseSDPCodecs(&r, -1, false, call_);
  }
  std::string Chosen() { return call_->call.voice.SendCodec().plname; }
  std::string Answer() {
    std::string out;
    // EXPECT, since the fatal ASSERT macros cannot be used in a function that returns a value.
    // After a failure the caller gets the string as it stands and its own checks fail too.
    EXPECT_TRUE(SIPPrepareSDPAnswer(call_, &out));
    return out;
  }
  FakeVoiceHost host_;
  SIPHandle account_, call_;
};

// media continues the m= line, so it has to begin with the payload numbers, followed by any
// attribute lines. Audio("0\n") ends in "m=audio 5004 RTP/AVP 0\n".
std::string Audio(const std::string& media) {
  return "v=0\no=bob 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 5004 RTP/AVP " + media;
}

TEST_F(SdpTest, RemoteOrderWinsAndStaticPayloadsMatchByNumber) {
  // PCMU comes first locally while the offer puts 8 before 0, so a choice by local order would
  // give the wrong codec. Neither 8 nor 0 has an rtpmap line, which leaves the number as the only
  // way to match them.
  Use({{"PCMU", 8000}, {"PCMA", 8000}, {"telephone-event", 8000}});
  ASSERT_TRUE(Offer(Audio("8 0 101\na=rtpmap:101 telephone-event/8000\n")));
  EXPECT_EQ("PCMA", Chosen());
  EXPECT_EQ(8, call_->call.voice.SendCodec().pltype);
  EXPECT_EQ(101, call_->call.dtmfPayload);
}

TEST_F(SdpTest, NoCommonCodecKeepsThePreviousOne) {
  Use({{"PCMU", 8000}});
  ASSERT_TRUE(Offer(Audio("0\n")));
  // Neither PCMA nor speex is in the local list, so the choice fails; the send codec of the first
  // offer has to survive that.
  EXPECT_FALSE(Offer(Audio("8 96\na=rtpmap:96 speex/8000\n")));
  EXPECT_EQ("PCMU", Chosen());
}

TEST_F(SdpTest, DynamicPayloadsMatchByNameAndCodecSpecificRules) {
  struct Case {
    const char* media;
    const char* codec;
    int wantPtime;      // record's ptime after the choice
    int wantPltype;     // chosen codec's payload type
    int wantPacsize;    // chosen codec's packet size
  };
  // iLBC keeps its local number 102 even when offered as 97, while opus takes the offered 120.
  // Packet sizes are in samples: G729 at 8 samples per millisecond gives 240 for 30 ms and stays
  // at 160 without a ptime, where the record holds -1. 268435456 is 2^28, and times 8 that is
  // 2^31, one more than an int32_t can hold.
  const Case cases[] = {
      {"97\na=rtpmap:97 iLBC/8000\n", "iLBC", 20, 102, 240},
      {"102\na=rtpmap:102 iLBC/8000\na=fmtp:102 mode=20\n", "iLBC", 30, 102, 240},
      {"120\na=rtpmap:120 OPUS/48000/2\n", "opus", -1, 120, 960},
      {"18\na=rtpmap:18 G729/8000\na=ptime:30\n", "G729", 30, 18, 240},
      {"18\na=rtpmap:18 G729/8000\n", "G729", -1, 18, 160},
      // A ptime whose packet size does not fit 32 bits leaves the size as it was.
      {"18\na=rtpmap:18 G729/8000\na=ptime:268435456\n", "G729", 268435456, 18, 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media);
    // Set again for each case, and with PCMU first, which none of the offers contains.
    Use({{"PCMU", 8000}, {"iLBC", 8000}, {"opus", 48000}, {"G729", 8000}});
    ASSERT_TRUE(Offer(Audio(c.media)));
    EXPECT_EQ(c.codec, Chosen());
    EXPECT_EQ(c.wantPtime, call_->call.sdp[kSIPSDPRequest].ptime);
    EXPECT_EQ(c.wantPltype, call_->call.voice.SendCodec().pltype);
    EXPECT_EQ(c.wantPacsize, call_->call.voice.SendCodec().pacsize);
  }
}

TEST_F(SdpTest, AnswerLinesForILBCAndOpus) {
  Use({{"iLBC", 8000}});
  ASSERT_TRUE(Offer(Audio("97\na=rtpmap:97 iLBC/8000\n")));
  // iLBC keeps its local payload number, and the mode follows it.
  EXPECT_NE(Answer().find("a=rtpmap:102 iLBC/8000/1\r\na=fmtp:102 mode=30\r\n"), std::string::npos);
  // Unlike iLBC, opus answers with the number the offer gave it, here 111.
  Use({{"opus", 48000}});
  ASSERT_TRUE(Offer(Audio("111\na=rtpmap:111 opus/48000/2\n")));
  std::string a = Answer();
  EXPECT_NE(a.find("m=audio 40000 RTP/AVP 111\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("a=rtpmap:111 opus/48000/2\r\na=fmtp:111 useinbandfec=1; maxptime=40\r\n"), std::string::npos)
      << a;
}

TEST_F(SdpTest, ParsedFieldsOfTheAudioSection) {
  SIPSDPRecord r{};
  // Holds a connection line at both levels, two direction attributes in the audio section and
  // another under video, so that each rule of precedence has something to decide.
  const std::string body = Crlf(
      "v=0\no=- 2890844526 2890842807 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\n"
      "m=audio 49170 RTP/AVP 0 8\nc=IN IP4 198.51.100.7/127\na=ptime:20\na=maxptime:40\na=sendonly\n"
      "a=inactive\nm=video 51372 RTP/AVP 31\na=recvonly\n");
  ASSERT_TRUE(SIPParseSDP(&r, body.c_str()));
  EXPECT_EQ(1, r.hasAudio);
  EXPECT_STREQ("198.51.100.7", r.address) << "media level wins, cut at '/'";
  EXPECT_STREQ("IN", r.networkType);
  EXPECT_STREQ("IP4", r.addressType);
  EXPECT_EQ(49170, r.port);
  EXPECT_STREQ("RTP/AVP", r.transport);
  EXPECT_STREQ("0 8", r.payloads);
  EXPECT_EQ(20, r.ptime);
  EXPECT_EQ(40, r.maxptime);
  EXPECT_EQ(-1, r.direction) << "inactive after sendonly; the video's recvonly does not count";
  // The number is above 2^31 - 1, so it is kept as its 32-bit pattern: 2890844526 reads back as
  // -1404122770. The expected value needs the same cast.
  EXPECT_EQ(static_cast<int32_t>(2890844526u), r.sessionId);
  EXPECT_EQ(static_cast<int32_t>(2890842807u), r.sessionVersion);
  // The record also keeps the whole body, including the video section whose fields are not used.
  EXPECT_EQ(body, r.text);
}

TEST_F(SdpTest, DirectionOfEachAttribute) {
  // The codes used throughout these tests: 0 both ways, 1 sendonly, 2 recvonly, -1 inactive. A
  // section without an attribute counts as sendrecv.
  const std::pair<const char*, int> cases[] = {
      {"", 0}, {"a=sendrecv\n", 0}, {"a=sendonly\n", 1}, {"a=recvonly\n", 2}, {"a=inactive\n", -1}};
  for (auto& [attr, want] : cases) {
    SIPSDPRecord r{};
    ASSERT_TRUE(SIPParseSDP(&r, Crlf(Audio(std::string("0\n") + attr)).c_str()));
    EXPECT_EQ(want, r.direction) << attr;
  }
}

TEST_F(SdpTest, BodyWithoutAudioLeavesTheRecord) {
  SIPSDPRecord r{};
  // Marker values. The body has a valid connection line ahead of its video section, so a parser
  // that stored fields before finding audio would overwrite them.
  r.port = 1234;
  SIPCopy(r.address, "keep");
  EXPECT_FALSE(SIPParseSDP(&r, Crlf("v=0\nc=IN IP4 1.2.3.4\nm=video 5 RTP/AVP 31\n").c_str()));
  EXPECT_EQ(1234, r.port);
  EXPECT_STREQ("keep", r.address);
  EXPECT_FALSE(SIPParseSDP(&r, ""));
}

TEST_F(SdpTest, OverlongFieldsAndBodiesAreCut) {
  SIPSDPRecord r{};
  std::string longAddress(400, 'a');
  std::string body = Crlf(Audio("0\n")) + "a=x:" + std::string(6000, 'y') + "\r\n";
  body.replace(body.find("c=IN IP4 192.0.2.1"), 18, "c=IN IP4 " + longAddress);
  ASSERT_TRUE(SIPParseSDP(&r, body.c_str()));
  // Being too long is no error: parsing still succeeds and the address is cut to 128 characters.
  EXPECT_EQ(std::string(128, 'a'), r.address);
  // One byte less than the array, which leaves room for the terminating zero that strlen needs.
  EXPECT_EQ(sizeof r.text - 1, strlen(r.text));
  std::string payloads = Crlf(Audio(std::string(300, '1')));
  ASSERT_TRUE(SIPParseSDP(&r, payloads.c_str()));
  EXPECT_EQ(sizeof r.payloads - 1, strlen(r.payloads));
}

TEST_F(SdpTest, TelephoneEventsSetDtmfPayloadAndMode) {
  struct Case {
    int type;
    const char* media;
    int wantMode;
    int wantPayload;
  };
  // With DTMFType 0 the mode follows the offer: 2 when it lists telephone-event, otherwise 1.
  // Types 1 and 3 fix the mode, but the payload number is still learned, as the fourth row shows
  // with 98. Without a usable entry the number is 101.
  const Case cases[] = {
      {0, "0\n", 1, 101},
      {0, "0 98\na=rtpmap:98 telephone-event/8000\n", 2, 98},
      {0, "0 98\na=rtpmap:98 Telephone-Event/8000\n", 1, 101},  // only the exact name counts
      {1, "0 98\na=rtpmap:98 telephone-event/8000\n", 1, 98},
      {3, "0\n", 3, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media);
    // Has to be set before Offer, because the codec choice is what settles the mode.
    account_->settings.DTMFType = c.type;
    Use({{"PCMU", 8000}, {"telephone-event", 8000}});
    ASSERT_TRUE(Offer(Audio(c.media)));
    EXPECT_EQ(c.wantMode, call_->call.dtmfMode);
    EXPECT_EQ(c.wantPayload, call_->call.dtmfPayload);
    SIPCodecInst te{};
    // The number is kept in two places, the call and its local codec entry, and they must agree.
    ASSERT_EQ(1, SIPFindLocalCodec(call_, "telephone-event", &te));
    EXPECT_EQ(c.wantPayload, te.pltype);
  }
}

TEST_F(SdpTest, DirectionLineTable) {
  struct Case {
    bool forced, local, remote;
    const char* line;
  };
  // When forced, the remote flag has no effect and local hold alone picks between sendonly and
  // sendrecv. Otherwise each hold removes one direction, and both together leave inactive.
  const Case cases[] = {{true, true, false, "a=sendonly\r\n"},  {true, true, true, "a=sendonly\r\n"},
                        {true, false, true, "a=sendrecv\r\n"},  {false, true, true, "a=inactive\r\n"},
                        {false, true, false, "a=sendonly\r\n"}, {false, false, true, "a=recvonly\r\n"},
                        {false, false, false, "a=sendrecv\r\n"}};
  for (const Case& c : cases) {
    std::string out;
    // The function takes forced last, while the table has it first.
    SIPGetSDPDirectionLine(&out, c.local, c.remote, c.forced);
    EXPECT_EQ(c.line, out) << c.forced << c.local << c.remote;
  }
}

TEST_F(SdpTest, AnswerOfAHeldCallAndItsHead) {
  Use({{"PCMU", 8000}, {"telephone-event", 8000}});
  ASSERT_TRUE(Offer(Audio("0 101\na=rtpmap:101 telephone-event/8000\n")));
  call_->localHold = 1;
  std::string a = Answer();
  // Session id and version belong to the call, so they are read from it; the rest of the head is
  // fixed text.
  const std::string head = "v=0\r\no=- " + std::to_string(call_->sdpSessionId) + " " +
                           std::to_string(call_->sdpSessionVersion) +
                           " IN IP4 10.0.0.5\r\ns=QORHS 3.7\r\nc=IN IP4 10.0.0.5\r\nt=0 0\r\n";
  // Compares the entire answer, so the order of the lines counts as well as their content. The
  // closing a=sendonly comes from localHold.
  EXPECT_EQ(head +
                "m=audio 40000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000/1\r\na=rtpmap:101 telephone-event/8000\r\n"
                "a=fmtp:101 0-16\r\na=silenceSupp:off - - - -\r\na=sendonly\r\n",
            a);
  EXPECT_EQ(1, call_->call.sdp[kSIPSDPAnswer].direction) << "the answer is kept as the answer record";
  // Now both sides hold, and the answer changes from sendonly to inactive.
  call_->remoteHold = 1;
  EXPECT_NE(Answer().find("a=inactive\r\n"), std::string::npos);
}

TEST_F(SdpTest, AnswerWithoutCodecIsRefused) {
  std::string out = "untouched";
  // No offer was read, so no send codec has been chosen. The marker in out shows that a refusal
  // writes nothing.
  EXPECT_FALSE(SIPPrepareSDPAnswer(call_, &out));
  EXPECT_EQ("untouched", out);
}

TEST_F(SdpTest, FullOfferListsEveryCodecInOrder) {
  Use({{"PCMU", 8000}, {"PCMA", 8000}, {"G722", 16000}, {"telephone-event", 8000}, {"CN", 8000}});
  std::string out;
  // With false as the first argument a full offer is built, not an answer.
  ASSERT_TRUE(SIPPrepareSDP(false, call_, &out));
  EXPECT_NE(out.find("s=QORHS 3.7\r\n"), std::string::npos);
  const std::string media =
      "m=audio 40000 RTP/AVP 0 8 9 101 13\r\na=rtpmap:0 PCMU/8000/1\r\na=rtpmap:8 PCMA/8000/1\r\n"
      "a=rtpmap:9 G722/8000/1\r\na=rtpmap:101 telephone-event/8000/1\r\na=fmtp:101 0-16\r\n"
      "a=rtpmap:13 CN/8000/1\r\na=silenceSupp:off - - - -\r\na=sendrecv\r\n";
  // Taking the text from "m=audio" to the end also proves that nothing follows the direction line.
  EXPECT_EQ(media, out.substr(out.find("m=audio")));
  EXPECT_EQ(0, call_->call.sdp[kSIPSDPRequest].direction);
  // The offer just sent is stored as the request record, which is what later builders find there.
  EXPECT_STREQ("0 8 9 101 13", call_->call.sdp[kSIPSDPRequest].payloads);
  // With a request record present the answer is written unless it is not wanted.
  call_->localHold = 1;
  ASSERT_TRUE(SIPPrepareSDP(true, call_, &out));
  EXPECT_NE(out.find("a=sendonly\r\n"), std::string::npos);
}

TEST_F(SdpTest, HoldOfferIsForcedAndTakesTheSendCodec) {
  Use({{"PCMU", 8000}, {"PCMA", 8000}, {"telephone-event", 8000}});
  // Makes PCMA the send codec. The hold offer then lists 8 and telephone-event and leaves out
  // PCMU, though it comes first in the local list.
  ASSERT_TRUE(Offer(Audio("8\n")));
  std::string out;
  // All three flags are set. Unforced, two holds would give a=inactive; forced, the line is
  // a=sendonly, in keeping with DirectionLineTable.
  ASSERT_TRUE(SIPPrepareSDPOffer(true, true, true, call_, &out));
  EXPECT_EQ("m=audio 40000 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000/1\r\na=rtpmap:101 telephone-event/8000/1\r\n"
            "a=fmtp:101 0-16\r\na=silenceSupp:off - - - -\r\na=sendonly\r\n",
            out.substr(out.find("m=audio")));
  ASSERT_TRUE(SIPPrepareSDPOffer(false, false, true, call_, &out));
  EXPECT_NE(out.find("a=recvonly\r\n"), std::string::npos);
}

// A mapped address learned from STUN goes into the connection line only;
// a classification that learned none (no answer, detection failed) leaves
// the local address there, as with STUN off.
TEST_F(SdpTest, StunAddressGoesIntoTheConnectionLineOnlyWhenOneWasLearned) {
  struct Case {
    const char* name;
    DWORD mask;
    const char* mapped;
    const char* connection;
  };
  const Case cases[] = {
      {"full cone", kSTUNFullCone | kSTUNPortKept, "203.0.113.9", "203.0.113.9"},
      {"open", kSTUNOpen, "203.0.113.9", "203.0.113.9"},
      {"not detected yet", 0, "203.0.113.9", "10.0.0.5"},
      {"blocked, no answer", kSTUNBlocked, "0.0.0.0", "10.0.0.5"},
      {"blocked, nothing stored", kSTUNBlocked, "", "10.0.0.5"},
      {"detection failed", kSTUNFailed, "", "10.0.0.5"},
      {"no address in a usable class", kSTUNSymmetric, "0.0.0.0", "10.0.0.5"},
  };
  Use({{"PCMU", 8000}});
  ASSERT_TRUE(Offer(Audio("0\n")));
  // One offer serves all the rows, since just the account's STUN settings change between them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    account_->settings.stunResolved = static_cast<int32_t>(c.mask);
    SIPCopy(account_->settings.stunAddress, c.mapped);
    EXPECT_EQ(c.connection, SIPSDPGetConnectionIP(call_));
    std::string a = Answer();
    // The "\r\ns=" after the address ties the match to the o= line, which keeps the local address
    // whatever STUN found.
    EXPECT_NE(a.find("IN IP4 10.0.0.5\r\ns="), std::string::npos) << a;
    EXPECT_NE(a.find(std::string("c=IN IP4 ") + c.connection + "\r\n"), std::string::npos) << a;
    std::string offer;
    ASSERT_TRUE(SIPPrepareSDPFullOffer(call_, &offer));
    EXPECT_NE(offer.find(std::string("c=IN IP4 ") + c.connection + "\r\n"), std::string::npos) << offer;
  }
}

// A call whose script chose no codecs offers the defaults; without them the
// builder writes no media line at all.
TEST_F(SdpTest, NoChosenCodecsOfferTheDefaults) {
  std::string out;
  // Use is not called in this test, so the call's own codec list has not been filled.
  ASSERT_TRUE(SIPPrepareSDP(false, call_, &out));
  EXPECT_EQ(
      "m=audio 40000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000/1\r\na=rtpmap:8 PCMA/8000/1\r\n"
      "a=rtpmap:101 telephone-event/8000/1\r\na=fmtp:101 0-16\r\na=silenceSupp:off - - - -\r\na=sendrecv\r\n",
      out.substr(out.find("m=audio")));
  EXPECT_STREQ("0 8 101", call_->call.sdp[kSIPSDPRequest].payloads);
  // The answer to it is read against the same defaults.
  SIPSDPRecord& r = call_->call.sdp[kSIPSDPAnswer];
  ASSERT_TRUE(SIPParseSDP(&r, Crlf(Audio("8 101\na=rtpmap:101 telephone-event/8000\n")).c_str()));
  ASSERT_TRUE(SIPParseSDPCodecs(&r, -1, false, call_));
  EXPECT_EQ("PCMA", Chosen());
  EXPECT_EQ(101, call_->call.dtmfPayload);
}

TEST_F(SdpTest, NoMediaLineWithoutFormats) {
  struct Case {
    const char* name;
    bool hasCodec;  // the engine lists codecs
  };
  for (const Case& c : {Case{"engine without codecs", false}, Case{"engine codecs, none chosen", true}}) {
    SCOPED_TRACE(c.name);
    // Without engine codecs even the defaults cannot be found, so the full offer fails as well. In
    // the second round the engine has codecs and just the hold offer is tried.
    host_.hasCodec = c.hasCodec;
    std::string out = "untouched";
    if (!c.hasCodec) {
      EXPECT_FALSE(SIPPrepareSDPFullOffer(call_, &out));
      EXPECT_EQ("untouched", out);
    }
    // A hold offer of a call that never chose a send codec has no format either.
    out = "untouched";
    {
      // The codec list is guarded by codecLock; the inner braces release it before the builder is
      // called.
      std::lock_guard<std::mutex> g(call_->call.codecLock);
      call_->call.codecs.clear();
    }
    EXPECT_FALSE(SIPPrepareSDPOffer(true, true, false, call_, &out));
    EXPECT_EQ("untouched", out);
  }
  host_.hasCodec = true;
}

// RFC 3551 fixes the RTP clock of G.722 at 8000 Hz: offers and answers say
// so; offers with either rate are taken.
TEST_F(SdpTest, G722IsDescribedWithItsRtpClock) {
  Use({{"PCMU", 8000}, {"G722", 16000}, {"telephone-event", 8000}});
  std::string offer;
  ASSERT_TRUE(SIPPrepareSDPFullOffer(call_, &offer));
  EXPECT_NE(offer.find("a=rtpmap:9 G722/8000/1\r\n"), std::string::npos) << offer;
  // The sampling rate must not turn up anywhere in the offer, not even in another attribute.
  EXPECT_EQ(offer.find("16000"), std::string::npos) << offer;
  // The three forms a peer may use: the RTP clock, the sampling rate, or the bare static number
  // without an rtpmap line.
  for (const char* media : {"9 101\na=rtpmap:9 G722/8000\na=rtpmap:101 telephone-event/8000\n",
                            "9 101\na=rtpmap:9 G722/16000\na=rtpmap:101 telephone-event/8000\n", "9\n"}) {
    SCOPED_TRACE(media);
    ASSERT_TRUE(Offer(Audio(media)));
    EXPECT_EQ("G722", Chosen());
    EXPECT_EQ(16000, call_->call.voice.SendCodec().plfreq) << "the engine codec keeps its sampling rate";
    std::string a = Answer();
    EXPECT_NE(a.find("m=audio 40000 RTP/AVP 9 101\r\na=rtpmap:9 G722/8000/1\r\n"), std::string::npos) << a;
    std::string hold;
    // The hold offer is built from the send codec, which runs at 16000, so the rate has to be
    // translated on this path too.
    ASSERT_TRUE(SIPPrepareSDPOffer(true, true, false, call_, &hold));
    EXPECT_NE(hold.find("a=rtpmap:9 G722/8000/1\r\n"), std::string::npos) << hold;
  }
}

// The offer and answer examples of RFC 4317 (audio and video, telephone events, hold).
TEST_F(SdpTest, Rfc4317Examples) {
  struct Case {
    const char* name;
    const char* offer;
    const char* codec;
    int direction;
    int port;
  };
  // The second example has two audio sections. Port 49170 and direction 0 show that the first one
  // is used: the sendonly and port 49172 of the second must not leak into the record.
  const Case cases[] = {
      {"2.1 audio and video",
       "v=0\no=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com\ns=\nc=IN IP4 host.atlanta.example.com\n"
       "t=0 0\nm=audio 49170 RTP/AVP 0 8 97\na=rtpmap:0 PCMU/8000\na=rtpmap:8 PCMA/8000\na=rtpmap:97 iLBC/8000\n"
       "m=video 51372 RTP/AVP 31 32\na=rtpmap:31 H261/90000\na=rtpmap:32 MPV/90000\n",
       "PCMU", 0, 49170},
      {"2.4 audio with telephone events",
       "v=0\no=alice 2890844526 2890844526 IN IP4 host.atlanta.example.com\ns=\nc=IN IP4 host.atlanta.example.com\n"
       "t=0 0\nm=audio 49170 RTP/AVP 0 97\na=rtpmap:0 PCMU/8000\na=rtpmap:97 iLBC/8000\n"
       "m=audio 49172 RTP/AVP 98\na=rtpmap:98 telephone-event/8000\na=sendonly\n",
       "PCMU", 0, 49170},
      {"5.1 hold",
       "v=0\no=bob 2808844564 2808844565 IN IP4 host.biloxi.example.com\ns=\nc=IN IP4 host.biloxi.example.com\n"
       "t=0 0\nm=audio 49178 RTP/AVP 97\na=rtpmap:97 iLBC/8000\na=sendonly\n",
       "iLBC", 1, 49178},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PCMU leads the local list, but the hold example offers 97 alone, so iLBC has to be chosen
    // there.
    Use({{"PCMU", 8000}, {"iLBC", 8000}, {"telephone-event", 8000}});
    ASSERT_TRUE(Offer(c.offer));
    const SIPSDPRecord& r = call_->call.sdp[kSIPSDPRequest];
    EXPECT_EQ(c.codec, Chosen());
    EXPECT_EQ(c.direction, r.direction);
    EXPECT_EQ(c.port, r.port);
    // The hold example is the one offer sent from the biloxi host and the one with direction 1, so
    // the direction can select the expected address.
    EXPECT_STREQ(c.direction == 1 ? "host.biloxi.example.com" : "host.atlanta.example.com", r.address);
  }
}

TEST_F(SdpTest, FindCodecByNameAndRate) {
  SIPCodecInst c{};
  // The name matches regardless of case. The results are 1 for found, 0 for not in the list, and
  // -1 when there is no host or its engine lists no codecs.
  EXPECT_EQ(1, SIPFindCodec(&host_, "pcma", 8000, &c));
  EXPECT_EQ(8, c.pltype);
  // G722 is present in the engine at 16000 Hz, so a lookup at 8000 finds nothing and reports 0,
  // not -1.
  EXPECT_EQ(0, SIPFindCodec(&host_, "G722", 8000, &c));
  host_.hasCodec = false;
  EXPECT_EQ(-1, SIPFindCodec(&host_, "PCMU", 8000, &c));
  EXPECT_EQ(-1, SIPFindCodec(nullptr, "PCMU", 8000, &c));
  host_.hasCodec = true;
  Use({{"G722", 16000}, {"PCMU", 8000}});
  EXPECT_EQ(0, SIPFindLocalCodec(call_, "G722", &c)) << "local codecs are looked up at 8000 Hz";
  EXPECT_EQ(1, SIPFindLocalCodec(call_, "PCMU", &c));
}

}  // namespace
