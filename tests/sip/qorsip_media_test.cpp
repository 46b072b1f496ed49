// The media, device and recording members of the QORSIP object, driven
// through InvokeEx: codec lists, media state, stream information, mutes,
// volumes over the real engine and recordings written to WAV files.
#include <gtest/gtest.h>

#include <plat/ole.h>
#include <plat/testing/audio.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/netaddr.h"
#include "engine/voice/voe_hardware_impl.h"
#include "fake_voice_host.h"
#include "qorsip_fixture.h"
#include "sip/sip_destroy.h"
#include "sip/sip_qorsip.h"
#include "sip/sip_recording.h"
#include "services/recupload.h"
#include "sip/sip_session.h"
#include "sip/voice_engine_host.h"
#include "sound/soundfile.h"
#include "sip_agent_fixture.h"

using namespace qorsiptest;

namespace {

// The enum is unscoped so that its members convert to DISPID by themselves and can go straight to
// Get, Put and Method. The values are the ids the object dispatches on, so they have to change
// together with the object's own.
enum : DISPID {
  kSetCodecs = 55200,
  kBeforeFinal = 132,
  kStreaming = 133,
  kListenerActive = 136,
  kListenerCount = 137,
  kActivateCount = 138,
  kInputConnector = 140,
  kRecordOutputFile = 142,
  kSetRecord = 143,
  kCustomData = 144,
  kStreamInfo = 148,
  kEncoderInfo = 149,
  kDecoderInfo = 150,
  kRecordPassword = 159,
  kMicDevice = 200,
  kSpeakerDevice = 201,
  kDisableInput = 203,
  kDisableOutput = 204,
  kSpeakerVolume = 205,
  kMicVolume = 206,
};

// The value of one field of a result object as text ("<none>" when absent).
std::string Field(const VARIANT& v, const WCHAR* name) {
  // This pointer carries a reference that the Release at the end gives back. The variant itself
  // stays the caller's to clear, which is why the tests call VariantClear after their last Field.
  CQORDispatchEx* o = QORVariantToDispatchEx(v);
  if (!o) return "<none>";
  DISPID id = 0;
  BSTR b = SysAllocString(name);
  const HRESULT found = o->GetDispID(b, fdexNameCaseSensitive, &id);
  SysFreeString(b);
  std::string s = "<none>";
  if (found == S_OK) {
    VARIANT r;
    VariantInit(&r);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    o->InvokeEx(id, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr);
    // Unsigned values are formatted here, so that IP addresses and sizes appear as plain decimal
    // text; other types go through Text.
    s = r.vt == VT_UI4 ? std::to_string(r.ulVal) : Text(r);
    VariantClear(&r);
  }
  o->Release();
  return s;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, so most tests assert the size before they index into the result.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Puts four little-endian bytes together, the order WAV headers use: 40 1F 00 00 gives 0x1F40,
// which is 8000. The casts to uint8_t stop bytes above 0x7F from being sign-extended, and the top
// byte is widened to unsigned before its shift so that it cannot reach a sign bit. The caller must
// know that at + 3 lies inside the string.
uint32_t U32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 | static_cast<uint8_t>(s[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
uint16_t U16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// Gives each test one constructed call whose voice host is a fake and whose events land in a
// container the test can read. Tests drive the call through its dispatch members and look behind
// them through h_, the handle of the same transaction.
class QorsipMediaTest : public QorsipObjectTest {
 protected:
  QorsipMediaTest() : QorsipObjectTest("QorsipMediaTestContainer") {}
  void SetUp() override {
    QorsipObjectTest::SetUp();
    // The process id keeps test processes running side by side out of each other's files. Tests in
    // one process reuse the name, so the directory is emptied before each of them.
    dir_ = ::testing::TempDir() + "qorsip_media_" + std::to_string(GetCurrentProcessId());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    call_ = Construct({});
    ASSERT_NE(call_, nullptr);
    h_ = TransactionOf(call_);
    ASSERT_TRUE(h_);
    h_->call.voice.SetHost(&fake_);
    // The call's events reach a recording container.
    h_->settings.container = events_;
    h_->transport.Registered = 1;
  }
  void TearDown() override {
    // The setting belongs to no single call and would outlast the test, so it is reset even when a
    // test stopped at a failed assertion.
    SIPSetRecordUploadConfigured(false);
    if (h_) {
      // The recorder is stopped first, while its container and its directory still exist, because
      // stopping can write a file and report an error. The host is detached after that, since
      // fake_ belongs to the fixture and not to the call.
      SIPRecordStop(&h_->call.taps.recorder, &h_->call.recordSettings);
      h_->settings.container.reset();
      h_->call.voice.SetHost(nullptr);
    }
    h_.reset();
    if (call_) call_->Release();
    QorsipObjectTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  // Returns the member's own result code. A failed codec text shows up in this value.
  LONG SetCodecs(const WCHAR* text, LONG number) {
    VARIANT r = Method(call_, kSetCodecs, {VText(text), VInt(number)});
    const LONG code = r.lVal;
    VariantClear(&r);
    return code;
  }
  std::string GetText(DISPID id) { return Text(Get(call_, id)); }
  void PutText(DISPID id, const std::string& text) {
    // Widens char by char, which is right for ASCII only; the paths and texts used here have to
    // stay within that.
    std::u16string wide(text.begin(), text.end());
    Put(call_, id, VText(wide.c_str()));
  }
  // Samples as the media taps hand them to the recording.
  void Record(std::vector<int16_t> samples, LONG rate = 8000) {
    // The length is in bytes, two for each sample. A failed assertion here leaves Record only, and
    // the test that called it goes on.
    ASSERT_TRUE(SIPRecordWriteBlock(&h_->call.taps.recorder, samples.data(),
                                    static_cast<DWORD>(samples.size() * 2), rate));
  }
  std::vector<sipagent::FakeContainer::Call> RecordErrors() {
    std::vector<sipagent::FakeContainer::Call> out;
    for (const auto& c : events_->Calls())
      if (c.name == "QOROnSIPRecordError") out.push_back(c);
    return out;
  }

  // Declared before h_, so it is destroyed after it and the call's host pointer does not outlive
  // its target during destruction.
  sipcall::FakeVoiceHost fake_;
  std::shared_ptr<sipagent::FakeContainer> events_ = std::make_shared<sipagent::FakeContainer>();
  CQORDispatchEx* call_ = nullptr;
  SIPHandle h_;
  std::string dir_;
};

TEST_F(QorsipMediaTest, SetCodecsTable) {
  struct Case {
    const char16_t* text;
    LONG number;
    LONG code;
    const char* name;  // the entry added (null: the list is unchanged)
    int payload, packet, rate;
  };
  // The text is name, payload, clock rate. The payload asked for is not always the one stored: -1
  // takes the codec's own number (8 for PCMA), and telephone-event asked for as 96 is stored as
  // 101. For iLBC the payload also picks the variant: 97 gives 160-sample packets at 15200, while
  // 98 and -1 give 240 samples at 13300. Names match without regard to case or surrounding blanks,
  // and a number of 7 adds an entry just as 1 does.
  const Case cases[] = {
      {u"PCMU,0,8000", 1, 0, "PCMU", 0, 160, 64000},
      {u"iLBC,97,8000", 1, 0, "iLBC", 97, 160, 15200},
      {u"iLBC,98,8000", 1, 0, "iLBC", 98, 240, 13300},
      {u"ilbc,-1,8000", 1, 0, "iLBC", 102, 240, 13300},
      {u"telephone-event,96,8000", 1, 0, "telephone-event", 101, 160, 0},
      {u" \tpcma\t ,-1,8000", 7, 0, "PCMA", 8, 160, 64000},
      {u"opus,120,48000", 1, 0, "opus", 120, 960, 64000},
      {u"PCMU", 1, QORERROR_GENERALFAILURE, nullptr, 0, 0, 0},
      {u"PCMU,0", 1, QORERROR_GENERALFAILURE, nullptr, 0, 0, 0},
      {u"PCMU,0,16000", 1, QORERROR_GENERALFAILURE, nullptr, 0, 0, 0},
      {u"GSM,3,8000", 1, QORERROR_GENERALFAILURE, nullptr, 0, 0, 0},
      {u"", 1, QORERROR_GENERALFAILURE, nullptr, 0, 0, 0},
      {u",0,8000", 1, QORERROR_GENERALFAILURE, nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    // The list is not cleared between cases, so it grows by one for each accepted row and must
    // keep its size for each rejected one. Seven accepted rows leave the seven entries checked
    // below.
    const size_t before = h_->call.codecs.size();
    EXPECT_EQ(c.code, SetCodecs(c.text, c.number));
    if (!c.name) {
      EXPECT_EQ(before, h_->call.codecs.size());
      continue;
    }
    ASSERT_EQ(before + 1, h_->call.codecs.size());
    const SIPCodecInst& k = h_->call.codecs.back();
    EXPECT_STREQ(c.name, k.plname);
    EXPECT_EQ(c.payload, k.pltype);
    EXPECT_EQ(c.packet, k.pacsize);
    EXPECT_EQ(c.rate, k.rate);
  }
  // Entries stay in the order they were added; number 0 clears whatever the text.
  ASSERT_EQ(7u, h_->call.codecs.size());
  EXPECT_STREQ("PCMA", h_->call.codecs[5].plname);
  EXPECT_EQ(0, SetCodecs(u"PCMU,0,8000", 0));
  EXPECT_TRUE(h_->call.codecs.empty());
  EXPECT_EQ(0, SetCodecs(u"", 0));
  EXPECT_TRUE(h_->call.codecs.empty());
}

TEST_F(QorsipMediaTest, SetCodecsNameLongerThanItsFieldFails) {
  // 128 characters of name (blanks included) still find the codec; 129 do not.
  std::u16string fits = u"PCMU" + std::u16string(124, u' ') + u",0,8000";
  std::u16string longer = u"PCMU" + std::u16string(125, u' ') + u",0,8000";
  // The name that is too long goes first, while the list is still empty, so the check after it
  // proves that a failure adds nothing.
  EXPECT_EQ(QORERROR_GENERALFAILURE, SetCodecs(longer.c_str(), 1));
  EXPECT_TRUE(h_->call.codecs.empty());
  EXPECT_EQ(QORERROR_NOERROR, SetCodecs(fits.c_str(), 1));
  EXPECT_EQ(1u, h_->call.codecs.size());
  std::u16string huge(5000, u'x');
  EXPECT_EQ(QORERROR_GENERALFAILURE, SetCodecs(huge.c_str(), 1));
  // An engine without a codec list finds nothing.
  fake_.hasCodec = false;
  EXPECT_EQ(QORERROR_GENERALFAILURE, SetCodecs(u"PCMU,0,8000", 1));
  EXPECT_EQ(1u, h_->call.codecs.size());
}

TEST_F(QorsipMediaTest, ArgumentCounts) {
  const std::pair<DISPID, int> counts[] = {{kSetCodecs, 2}, {kMicDevice, 1}, {kSpeakerDevice, 1}};
  for (const auto& [id, n] : counts) {
    // With n = 2 this tries 0, 1 and 3 arguments, and with n = 1 it tries 0 and 2.
    for (int given : {0, n - 1, n + 1}) {
      if (given == n) continue;
      std::vector<VARIANT> args(static_cast<size_t>(given), VInt(1));
      // The 77 is a marker: a call refused for its argument count must leave the caller's result
      // as it was.
      VARIANT r = VInt(77);
      EXPECT_EQ(Call(call_, id, DISPATCH_METHOD, args, &r), DISP_E_BADPARAMCOUNT) << id << " " << given;
      EXPECT_EQ(r.lVal, 77);
    }
  }
}

TEST_F(QorsipMediaTest, MediaStateFollowsTheSession) {
  // Reads the four flags into one string, in the order of the list: before final, streaming,
  // listener active, input connector. "1110" therefore means that only the connector is off.
  auto flags = [&] {
    std::string s;
    for (DISPID id : {kBeforeFinal, kStreaming, kListenerActive, kInputConnector}) {
      VARIANT r = Get(call_, id);
      EXPECT_EQ(VT_BOOL, r.vt) << id;
      s += r.boolVal ? '1' : '0';
    }
    return s;
  };
  auto count = [&](DISPID id) {
    VARIANT r = Get(call_, id);
    EXPECT_EQ(VT_UI4, r.vt) << id;
    return r.ulVal;
  };
  EXPECT_EQ("0000", flags());
  EXPECT_EQ(0u, count(kListenerCount));
  // The session thread holds the section, runs and was granted it twice.
  ASSERT_TRUE(SIPSessionEnterExclusive(h_));
  h_->call.session.run = 1;
  h_->call.session.grants = 2;
  EXPECT_EQ("1110", flags());
  // The two counters differ on purpose: the listener count reads 1 although the section was
  // granted twice, and only the activate count follows grants.
  EXPECT_EQ(1u, count(kListenerCount));
  EXPECT_EQ(2u, count(kActivateCount));
  h_->call.taps.connector.active = 1;
  EXPECT_EQ("1111", flags());
  // The flags must fall back to 0 once the session no longer runs, its section is free and the
  // connector is off. The grants stay at 2, so the activate count is not part of the closing
  // checks.
  h_->call.session.run = 0;
  SIPSessionLeaveExclusive(h_);
  h_->call.taps.connector.active = 0;
  EXPECT_EQ("0000", flags());
  EXPECT_EQ(0u, count(kListenerCount));
}

TEST_F(QorsipMediaTest, EncoderAndDecoderInfoAreTheSendCodecAndBothEnds) {
  fake_.CreateChannel();
  ASSERT_EQ(1, h_->call.voice.Initialize());
  SIPCodecInst pcma{};
  ASSERT_EQ(1, SIPFindCodec(&fake_, "PCMA", 8000, &pcma));
  h_->call.voice.SetSendCodec(pcma);
  ASSERT_TRUE(h_->call.voice.CodecSet());
  SIPCopy(h_->call.localAddress, "127.0.0.1");
  h_->call.localRtpPort = 40000;
  {
    // The remote end is written under its lock. The braces end the lock before the properties are
    // read, because a getter taking this non-recursive mutex on the same thread would hang.
    std::lock_guard<std::mutex> g(h_->call.session.currentLock);
    SIPCopy(h_->call.session.current.address, "192.0.2.7");
    h_->call.session.current.port = 5004;
  }
  VARIANT enc = Get(call_, kEncoderInfo), dec = Get(call_, kDecoderInfo);
  // Both objects must show the same values. RTPIP and RTPPort are the local end, Address and Port
  // the remote one, and the addresses are compared as the decimal text of their 32-bit value.
  const std::pair<const WCHAR*, std::string> want[] = {
      {u"Description", "PCMA"},
      {u"RTPMapName", "PCMA"},
      {u"Payload", "8"},
      {u"RTPIP", std::to_string(ParseIPv4Address("127.0.0.1"))},
      {u"RTPPort", "40000"},
      {u"Address", std::to_string(ParseIPv4Address("192.0.2.7"))},
      {u"Port", "5004"}};
  for (const auto& [name, value] : want) {
    EXPECT_EQ(value, Field(enc, name));
    EXPECT_EQ(value, Field(dec, name));
  }
  VariantClear(&enc);
  VariantClear(&dec);
  // The stream information holds both directions in one object, told apart by the Encoder and
  // Decoder prefixes of the field names.
  VARIANT info = Get(call_, kStreamInfo);
  EXPECT_EQ("PCMA", Field(info, u"EncoderRTPMapName"));
  EXPECT_EQ("PCMA", Field(info, u"DecoderRTPMapName"));
  EXPECT_EQ("8", Field(info, u"EncoderPayload"));
  EXPECT_EQ("64000", Field(info, u"DecoderRate"));
  VariantClear(&info);
  // A remote address that is no dotted quad reads as 0.
  {
    std::lock_guard<std::mutex> g(h_->call.session.currentLock);
    SIPCopy(h_->call.session.current.address, "host.example");
  }
  enc = Get(call_, kEncoderInfo);
  EXPECT_EQ("0", Field(enc, u"Address"));
  VariantClear(&enc);
}

TEST_F(QorsipMediaTest, DisableFlagsSilenceTheTaps) {
  h_->call.focus = 1;
  for (DISPID id : {kDisableInput, kDisableOutput}) {
    SCOPED_TRACE(id);
    // Side 2 is the audio that kDisableInput silences, and side 0 the audio that kDisableOutput
    // silences.
    const int32_t side = id == kDisableInput ? 2 : 0;
    std::vector<int16_t> block(80, 1000);
    // This first pass is the control: with the flag off the samples come through unchanged, so the
    // zeros found later are the flag's doing. The taps work on the block in place.
    SIPFeedAudioTaps(&h_->call, side, block.data(), 80, 8000, false);
    EXPECT_EQ(1000, block[40]);
    // The flag is set from text and cleared with a number, which covers the conversion of both to
    // a boolean; it reads back as VT_BOOL either way.
    Put(call_, id, VText(u"yes"));
    VARIANT r = Get(call_, id);
    EXPECT_EQ(VT_BOOL, r.vt);
    EXPECT_TRUE(r.boolVal);
    SIPFeedAudioTaps(&h_->call, side, block.data(), 80, 8000, false);
    EXPECT_EQ(std::vector<int16_t>(80, 0), block);
    Put(call_, id, VInt(0));
    EXPECT_FALSE(Get(call_, id).boolVal);
  }
}

TEST_F(QorsipMediaTest, WithoutTheEngineVolumesReadMinusOneAndDevicesFail) {
  EXPECT_EQ(-1, Get(call_, kSpeakerVolume).lVal);
  Put(call_, kMicVolume, VInt(50));
  EXPECT_EQ(-1, Get(call_, kMicVolume).lVal);
  VARIANT r = Method(call_, kMicDevice, {VInt(1)});
  EXPECT_EQ(QORERROR_GENERALFAILURE, r.lVal);
  // The index is stored although the selection failed, so the stored value alone does not tell
  // which device is in use.
  EXPECT_EQ(1, h_->call.recordingDevice);
  r = Method(call_, kSpeakerDevice, {VInt(2)});
  EXPECT_EQ(QORERROR_GENERALFAILURE, r.lVal);
  EXPECT_EQ(2, h_->call.playoutDevice);
}

// Replaces the fake host with a real engine running on synthetic endpoints, two microphones that
// play tones and one silent output, so that volume and device calls go through the whole path
// without sound hardware.
class QorsipEngineMediaTest : public QorsipMediaTest {
 protected:
  void SetUp() override {
    const std::string config = "capture:Mic=tone:440;capture:Mic2=tone:660;render:Out=null";
    ids_ = plat::testing::AudioEndpointIds(config);
    // The endpoints are put in place before the engine is created, so that it finds them, and
    // TearDown removes them last for the same reason.
    endpoints_ = std::make_unique<plat::testing::ScopedAudioEndpoints>(config);
    QorsipMediaTest::SetUp();
    engine_ = VoiceEngineHost::Create(new VoiceEngineHost, "");
    ASSERT_NE(engine_->engine, nullptr);
    h_->call.voice.SetHost(engine_);
  }
  void TearDown() override {
    // The call has to let go of the host before the engine is deleted, or the base TearDown would
    // run with a dangling pointer in the call.
    if (h_) h_->call.voice.SetHost(nullptr);
    if (engine_) VoiceEngineHost::Delete(engine_);
    QorsipMediaTest::TearDown();
    endpoints_.reset();
  }
  std::vector<std::string> ids_;
  std::unique_ptr<plat::testing::ScopedAudioEndpoints> endpoints_;
  VoiceEngineHost* engine_ = nullptr;
};

TEST_F(QorsipEngineMediaTest, SpeakerVolumeInPercent) {
  // Both conversions, to the 0 to 255 scale and back, cut off the fraction, so most values read
  // back one lower. 50 becomes 127 (127.5 cut), and 127 * 100 / 255 is 49.8, read as 49. 1 becomes
  // 2 and reads as 0, while 100 becomes 255 and comes back exactly. Negative input is held at 0.
  const std::pair<LONG, LONG> cases[] = {{50, 49}, {0, 0}, {100, 100}, {-20, 0}, {1, 0}, {2, 1}, {30, 29}};
  for (const auto& [written, read] : cases) {
    SCOPED_TRACE(written);
    Put(call_, kSpeakerVolume, VInt(written));
    VARIANT r = Get(call_, kSpeakerVolume);
    EXPECT_EQ(VT_I4, r.vt);
    EXPECT_EQ(read, r.lVal);
  }
  // The host keeps its own 0 to 255 scale: 30 % is 76.
  EXPECT_EQ(76, VoiceEngineHost::GetSpeakerVolume(engine_));
}

TEST_F(QorsipEngineMediaTest, MicrophoneVolumeReachesTheCaptureEndpoint) {
  ASSERT_FALSE(ids_.empty());
  float low = 0, high = 0;
  Put(call_, kMicVolume, VInt(20));
  // The level is read from the endpoint itself, past the call and the engine. Only the order of
  // the two decibel values is checked, as their exact size depends on the endpoint's range.
  ASSERT_EQ(S_OK, plat::audio::GetVolumeDb(ids_[0], &low));
  const LONG lowRead = Get(call_, kMicVolume).lVal;
  Put(call_, kMicVolume, VInt(100));
  ASSERT_EQ(S_OK, plat::audio::GetVolumeDb(ids_[0], &high));
  EXPECT_LT(low, high);
  // The percentage passes through other scales on its way to the endpoint and back, so a small
  // rounding difference is allowed here; the full volume must come back exactly.
  EXPECT_NEAR(20, lowRead, 2);
  EXPECT_EQ(100, Get(call_, kMicVolume).lVal);
}

// Device selections the engine is asked for, seen through the endpoint mapping.
std::atomic<int> g_mapped{0};
// Stands in for the endpoint mapping and counts how often it is asked. The first parameter is
// ignored, so microphone and speaker selections add to the same counter, and the counter is global
// because a free function has no test object to keep it in.
int32_t CountingMapper(bool, int32_t waveIndex) {
  ++g_mapped;
  return waveIndex == 7 ? -5 : waveIndex;  // index 7 maps to nothing the engine takes
}

TEST_F(QorsipEngineMediaTest, DeviceSelectionReachesTheEngineOnlyWhenChanged) {
  int32_t layer = 0;
  ASSERT_EQ(0, engine_->hardware->GetAudioDeviceLayer(layer));
  ASSERT_EQ(2, layer) << "the endpoint mapping runs for the core audio layer";
  // The mapper is not tied to this call and has to be taken out again at the end. The checks in
  // between are EXPECTs, so a failed one still reaches that last line.
  SIPSetEndpointMapper(CountingMapper);
  g_mapped = 0;
  VARIANT r = Method(call_, kMicDevice, {VInt(1)});
  EXPECT_EQ(QORERROR_NOERROR, r.lVal);
  EXPECT_EQ(1, h_->call.recordingDevice);
  EXPECT_EQ(1, g_mapped.load());
  r = Method(call_, kMicDevice, {VInt(1)});
  EXPECT_EQ(QORERROR_NOERROR, r.lVal);
  EXPECT_EQ(1, g_mapped.load()) << "the same index again makes no engine call";
  // Index 0 counts as a change here: the counter moves to 2, so a fresh call does not pass for one
  // that already has speaker 0 selected.
  r = Method(call_, kSpeakerDevice, {VInt(0)});
  EXPECT_EQ(QORERROR_NOERROR, r.lVal);
  EXPECT_EQ(0, h_->call.playoutDevice);
  EXPECT_EQ(2, g_mapped.load());
  // A device the engine refuses fails.
  r = Method(call_, kMicDevice, {VInt(7)});
  EXPECT_EQ(QORERROR_GENERALFAILURE, r.lVal);
  // As without an engine, the refused index is kept as the call's device.
  EXPECT_EQ(7, h_->call.recordingDevice);
  SIPSetEndpointMapper(nullptr);
}

// ---- recording ----

TEST_F(QorsipMediaTest, RecordingToAFileWritesACompleteWav) {
  const std::string path = dir_ + "/call.wav";
  PutText(kRecordOutputFile, path);
  PutText(kCustomData, "agent=7");
  EXPECT_EQ("agent=7", GetText(kCustomData));
  EXPECT_FALSE(Get(call_, kSetRecord).boolVal);
  VARIANT info = Get(call_, kRecordOutputFile);
  // Before the recording starts the object knows only the name; Size is missing altogether, not 0.
  EXPECT_EQ(path, Field(info, u"File"));
  EXPECT_EQ("<none>", Field(info, u"Size"));
  VariantClear(&info);

  Put(call_, kSetRecord, VInt(1));
  EXPECT_TRUE(Get(call_, kSetRecord).boolVal);
  std::vector<int16_t> samples(1600);
  // The products pass 32767 from i = 886 on (32782 becomes -32754), so the samples cover both
  // signs and a swapped or lost byte would show.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 37);
  Record(std::vector<int16_t>(samples.begin(), samples.begin() + 800));
  // The second block claims another rate. It is stored as it is, without resampling, and the
  // header keeps the rate of the first.
  Record(std::vector<int16_t>(samples.begin() + 800, samples.end()), 16000);
  info = Get(call_, kRecordOutputFile);
  EXPECT_EQ(path, Field(info, u"File"));
  // 44 bytes of header and 1600 samples of two bytes. The trailer is not counted, since it is
  // added only when the recording stops.
  EXPECT_EQ(std::to_string(44 + 3200), Field(info, u"Size"));
  EXPECT_NE("<none>", Field(info, u"CreationTime"));
  VariantClear(&info);

  Put(call_, kSetRecord, VInt(0));
  EXPECT_FALSE(Get(call_, kSetRecord).boolVal);
  EXPECT_TRUE(RecordErrors().empty());
  const std::string wav = ReadAll(path);
  ASSERT_EQ(44u + 3200u + kSoundTrailerSize, wav.size());
  EXPECT_EQ("RIFF", wav.substr(0, 4));
  // The RIFF size is the header and data less the first 8 bytes, 44 + 3200 - 8. The trailer lies
  // behind the end of the RIFF chunk, so ordinary WAV readers do not take it for sound.
  EXPECT_EQ(36u + 3200u, U32(wav, 4));
  EXPECT_EQ("WAVEfmt ", wav.substr(8, 8));
  EXPECT_EQ(16u, U32(wav, 16));
  EXPECT_EQ(1, U16(wav, 20));
  EXPECT_EQ(1, U16(wav, 22));
  EXPECT_EQ(8000u, U32(wav, 24));  // the first block's rate
  EXPECT_EQ(16000u, U32(wav, 28));
  EXPECT_EQ(2, U16(wav, 32));
  EXPECT_EQ(16, U16(wav, 34));
  EXPECT_EQ("data", wav.substr(36, 4));
  EXPECT_EQ(3200u, U32(wav, 40));
  EXPECT_EQ(0, std::memcmp(wav.data() + 44, samples.data(), 3200));
  // The trailer carries the custom data; no password, no key check.
  EXPECT_EQ("xQOR", wav.substr(44 + 3200, 4));
  // The trailer starts with a 4-byte tag, and its information block begins 8 bytes in. The first
  // nine bytes of that block stay zero when no password is set.
  EXPECT_EQ(std::string(9, '\0'), wav.substr(44 + 3200 + 8, 9));
  EXPECT_EQ("agent=7", std::string(wav.c_str() + 44 + 3200 + 8 + kSoundInfoTextOffset));
  // Stopping again does nothing.
  Put(call_, kSetRecord, VInt(0));
  EXPECT_TRUE(RecordErrors().empty());
}

TEST_F(QorsipMediaTest, MemoryRecordingIsWrittenWhenItStops) {
  const std::string path = dir_ + "/memory.wav";
  PutText(kRecordOutputFile, "*" + path);
  Put(call_, kSetRecord, VInt(1));
  EXPECT_TRUE(Get(call_, kSetRecord).boolVal);
  Record(std::vector<int16_t>(160, 1234));
  Record(std::vector<int16_t>(160, -1234));
  // With a leading "*" the samples stay in memory, so the target file must not exist until the
  // recording stops.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/*memory.wav"));
  Put(call_, kSetRecord, VInt(0));
  const std::string wav = ReadAll(path);
  ASSERT_EQ(44u + 640u + kSoundTrailerSize, wav.size());
  EXPECT_EQ(640u, U32(wav, 40));
  EXPECT_EQ(1234, static_cast<int16_t>(U16(wav, 44)));
  // The second block follows the first directly: 160 samples of two bytes put it 320 bytes further
  // on.
  EXPECT_EQ(-1234, static_cast<int16_t>(U16(wav, 44 + 320)));
  EXPECT_TRUE(RecordErrors().empty());
}

TEST_F(QorsipMediaTest, RecordingPasswordIsWriteOnlyAndEnciphersTheSamples) {
  const std::string path = dir_ + "/secret.wav";
  PutText(kRecordOutputFile, path);
  PutText(kRecordPassword, "call password");
  EXPECT_EQ("", GetText(kRecordPassword));
  // The cipher is made when the password is set, before the recording starts, and is gone again
  // once the recording has stopped.
  ASSERT_NE(nullptr, h_->call.taps.recorder.cipher);
  Put(call_, kSetRecord, VInt(1));
  // 163 samples are 326 bytes, 6 past a multiple of Blowfish's 8-byte block, so two bytes of
  // padding are needed. The data size in the header counts them too.
  std::vector<int16_t> samples(163, 2000);  // not a whole number of cipher blocks
  Record(samples);
  Put(call_, kSetRecord, VInt(0));
  EXPECT_EQ(nullptr, h_->call.taps.recorder.cipher);
  const std::string wav = ReadAll(path);
  // 326 bytes padded to 328.
  ASSERT_EQ(44u + 328u + kSoundTrailerSize, wav.size());
  EXPECT_EQ(328u, U32(wav, 40));
  const auto* block = reinterpret_cast<const uint8_t*>(wav.data() + 44 + 328 + 8);
  // The check needs the channel count, rate and sample width as well as the password; they are the
  // same values the WAV header carries.
  EXPECT_EQ(1, QORSoundFileCheckPassword(block, "call password", 1, 8000, 16));
  EXPECT_EQ(0, QORSoundFileCheckPassword(block, "other", 1, 8000, 16));
  std::string data = wav.substr(44, 328);
  BlowfishContext ctx;
  // 13 is the length of the password. The buffer is then decrypted in place, and only 326 bytes
  // are compared because the last two are padding.
  BlowfishInit("call password", &ctx, 13, nullptr);
  ASSERT_TRUE(BlowfishDecryptBuffer(328, data.data(), kBlowfishCBC, &ctx, data.data()));
  EXPECT_EQ(0, std::memcmp(data.data(), samples.data(), 326));
  EXPECT_NE(0, std::memcmp(wav.data() + 44, samples.data(), 326));
}

TEST_F(QorsipMediaTest, PasswordStillSetEnciphersTheNextRecordingToo) {
  // The password is set once for both recordings. Stopping drops the cipher, so the second start
  // has to make a new one from the password still stored; without that the second file would be in
  // clear.
  PutText(kRecordPassword, "call password");
  std::vector<int16_t> samples(160, 777);
  for (const char* name : {"/first.wav", "/second.wav"}) {
    SCOPED_TRACE(name);
    PutText(kRecordOutputFile, dir_ + name);
    Put(call_, kSetRecord, VInt(1));
    Record(samples);
    Put(call_, kSetRecord, VInt(0));
    const std::string wav = ReadAll(dir_ + name);
    ASSERT_EQ(44u + 320u + kSoundTrailerSize, wav.size());
    EXPECT_EQ(1, QORSoundFileCheckPassword(reinterpret_cast<const uint8_t*>(wav.data() + 44 + 320 + 8),
                                           "call password", 1, 8000, 16));
    std::string data = wav.substr(44, 320);
    // At this point data still holds the bytes as stored in the file; it is decrypted only below.
    EXPECT_NE(0, std::memcmp(data.data(), samples.data(), 320)) << "stored in clear";
    BlowfishContext ctx;
    BlowfishInit("call password", &ctx, 13, nullptr);
    ASSERT_TRUE(BlowfishDecryptBuffer(320, data.data(), kBlowfishCBC, &ctx, data.data()));
    EXPECT_EQ(0, std::memcmp(data.data(), samples.data(), 320));
  }
  // An emptied password records in clear.
  PutText(kRecordPassword, "");
  PutText(kRecordOutputFile, dir_ + "/third.wav");
  Put(call_, kSetRecord, VInt(1));
  Record(samples);
  Put(call_, kSetRecord, VInt(0));
  EXPECT_EQ(0, std::memcmp(ReadAll(dir_ + "/third.wav").data() + 44, samples.data(), 320));
}

TEST_F(QorsipMediaTest, DestroyingTheCallCompletesItsRecording) {
  const std::string path = dir_ + "/destroyed.wav";
  PutText(kRecordOutputFile, "*" + path);
  Put(call_, kSetRecord, VInt(1));
  Record(std::vector<int16_t>(240, 42));
  // The recording is still running and exists only in memory, so destroying the call is the last
  // chance to write it. The handle stays valid afterwards, and the recorder can still be inspected
  // through it.
  SIPDestroyTransaction(h_);
  EXPECT_FALSE(h_->call.taps.recorder.active);
  const std::string wav = ReadAll(path);
  ASSERT_EQ(44u + 480u + kSoundTrailerSize, wav.size());
  EXPECT_EQ(480u, U32(wav, 40));
}

TEST_F(QorsipMediaTest, UnopenablePathFiresRecordErrorAndStaysOff) {
  const std::string path = dir_ + "/missing/folder/call.wav";
  PutText(kRecordOutputFile, path);
  // The Put itself reports nothing to the caller. The failure shows in the property, which stays
  // false, and in the event.
  Put(call_, kSetRecord, VInt(1));
  EXPECT_FALSE(Get(call_, kSetRecord).boolVal);
  auto errors = RecordErrors();
  ASSERT_EQ(1u, errors.size());
  // The object, the code, then the open error and the name.
  const SIPEventArgs& args = errors[0].args;
  ASSERT_GE(args.size(), 2u);
  // The arguments are read from the end, so the check does not depend on how many come before the
  // error and the name.
  EXPECT_EQ(SIPEventArg::kText, args.back().kind);
  EXPECT_EQ(path, args.back().text);
  const SIPEventArg& error = args[args.size() - 2];
  EXPECT_EQ(SIPEventArg::kUInt, error.kind);
  EXPECT_NE(0u, error.number);
  // An empty name starts nothing and reports nothing.
  PutText(kRecordOutputFile, "");
  Put(call_, kSetRecord, VInt(1));
  EXPECT_FALSE(Get(call_, kSetRecord).boolVal);
  // Still 1: this is the error from the first attempt, and the empty name has added none.
  EXPECT_EQ(1u, RecordErrors().size());
}

TEST_F(QorsipMediaTest, MemoryRecordingThatCannotBeWrittenReportsOnStop) {
  const std::string path = dir_ + "/missing/memory.wav";
  PutText(kRecordOutputFile, "*" + path);
  Put(call_, kSetRecord, VInt(1));
  Record(std::vector<int16_t>(160, 1));
  // Starting succeeded because a memory recording does not touch the path before it stops, so the
  // missing folder is noticed only here. The samples are lost, and the event gives the name with
  // its "*".
  Put(call_, kSetRecord, VInt(0));
  EXPECT_FALSE(Get(call_, kSetRecord).boolVal);
  auto errors = RecordErrors();
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ("*" + path, errors[0].args.back().text);
}

// Script starting the upload client (the system group's record client) is
// what makes recording names carry the prefix; stopping it ends that.
TEST_F(QorsipMediaTest, RunningUploadClientMakesNamesCarryThePrefix) {
  const std::string outbox = dir_ + "/outbox";
  std::filesystem::create_directories(outbox);
  ASSERT_TRUE(QORHSRECClientStart(outbox.c_str(), "127.0.0.1:1"));
  PutText(kRecordOutputFile, "#" + dir_ + "/up.wav");
  VARIANT info = Get(call_, kRecordOutputFile);
  EXPECT_EQ(dir_ + "/up.wav", Field(info, u"File"));
  VariantClear(&info);
  ASSERT_TRUE(QORHSRECClientStop());
  // The same name is put again after the client has stopped. The "#" is now an ordinary character
  // and stays part of the file name.
  PutText(kRecordOutputFile, "#" + dir_ + "/up.wav");
  info = Get(call_, kRecordOutputFile);
  EXPECT_EQ("#" + dir_ + "/up.wav", Field(info, u"File"));
  VariantClear(&info);
}

TEST_F(QorsipMediaTest, UploadPrefixIsDroppedOnceAndFieldsAreCut) {
  // Sets the condition directly, without starting a client. One leading "#" is then taken off the
  // name, and the recording is written under the bare path.
  SIPSetRecordUploadConfigured(true);
  const std::string path = dir_ + "/upload.wav";
  PutText(kRecordOutputFile, "#" + path);
  VARIANT info = Get(call_, kRecordOutputFile);
  EXPECT_EQ(path, Field(info, u"File"));
  VariantClear(&info);
  Put(call_, kSetRecord, VInt(1));
  Record(std::vector<int16_t>(80, 5));
  Put(call_, kSetRecord, VInt(0));
  EXPECT_TRUE(RecordErrors().empty());
  EXPECT_EQ(44u + 160u + kSoundTrailerSize, ReadAll(path).size());
  SIPSetRecordUploadConfigured(false);

  PutText(kRecordOutputFile, std::string(400, 'n'));
  // Overlong values are cut without an error: 260 characters of name, 4096 of custom data, 128 of
  // password. Name and password are read from the settings, the password because its property
  // reads back empty.
  EXPECT_EQ(std::string(260, 'n'), std::string(h_->call.recordSettings.fileName));
  PutText(kCustomData, std::string(5000, 'c'));
  EXPECT_EQ(std::string(4096, 'c'), GetText(kCustomData));
  PutText(kRecordPassword, std::string(300, 'p'));
  EXPECT_EQ(128u, std::strlen(h_->call.recordSettings.password));
}

}  // namespace

namespace {

// Script starts and stops recordings while the media thread stores blocks:
// every recording that ends is a whole WAV file.
TEST_F(QorsipMediaTest, RecordingTogglesWhileTheMediaThreadWrites) {
  std::atomic<bool> stop{false};
  std::thread media([&] {
    std::vector<int16_t> block(80, 300);
    while (!stop) {
      // The result is ignored on purpose, since many blocks arrive while no recording is running.
      // Each block is 80 samples, 160 bytes.
      SIPRecordWriteBlock(&h_->call.taps.recorder, block.data(), 160, 8000);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 40; ++i) {
    const std::string path = dir_ + "/toggle" + std::to_string(i) + ".wav";
    // Odd rounds record in memory and every third round uses a password, so all four combinations
    // occur: 0 is a file with a password, 1 memory in clear, 2 a file in clear and 3 memory with a
    // password.
    PutText(kRecordOutputFile, (i % 2 ? "*" : "") + path);
    if (i % 3 == 0) PutText(kRecordPassword, "pw" + std::to_string(i));
    Put(call_, kSetRecord, VInt(1));
    // Gives the media thread time to store blocks, but does not guarantee any. A recording with no
    // samples is therefore accepted below, as long as header and trailer are whole.
    Sleep(1);
    Put(call_, kSetRecord, VInt(0));
    const std::string wav = ReadAll(path);
    ASSERT_GE(wav.size(), 44u + kSoundTrailerSize) << path;
    // The data size in the header must match what really lies between header and trailer. A block
    // stored after the header was completed, or half stored, would break this or move the tag
    // checked next.
    EXPECT_EQ(wav.size() - 44 - kSoundTrailerSize, U32(wav, 40)) << path;
    EXPECT_EQ("xQOR", wav.substr(wav.size() - kSoundTrailerSize, 4)) << path;
    // The password outlives the recording, so it is emptied here; otherwise the rounds after it
    // would be enciphered too.
    if (i % 3 == 0) PutText(kRecordPassword, "");
  }
  stop = true;
  // The thread uses the recorder inside h_, so it must have ended before TearDown stops the
  // recorder and lets the handle go.
  media.join();
  EXPECT_TRUE(RecordErrors().empty());
}

}  // namespace
