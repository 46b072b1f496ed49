/*
 * Drives the codec interface: the codec list, the choice of send and receive codecs, comfort
 * noise, voice detection and the iSAC limits. Calls go in through VoECodec, and their effect is
 * read from Coding(channel), the coding module behind that channel. Tests also write codec records
 * straight into that object to reach states the interface itself would refuse to set up. Refusals
 * return -1 with a code in base->LastError(), and several tests use that code to prove which check
 * ran first.
 */
#include "engine/voice/voe_codec_impl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/coding/audio_coding_module.h"
#include "engine/voice/trace_capture.h"
#include "tests/engine/voice/voice_engine_fixture.h"

namespace vox {
namespace {

using testing::ScopedTraceCapture;

// The defaults describe PCMU: mono, payload type 0, 64000 bit/s. Rows for other codecs keep them
// unless they pass their own. The arguments after the name are all int32_t, so two swapped by
// mistake still compile; channels comes before pltype and rate. A name too long for plname is cut,
// but always terminated.
CodecInst Codec(const char* name, int32_t freq, int32_t pacsize, int32_t channels = 1, int32_t pltype = 0,
                int32_t rate = 64000) {
  CodecInst c{};
  c.pltype = pltype;
  std::snprintf(c.plname, sizeof(c.plname), "%s", name);
  c.plfreq = freq;
  c.pacsize = pacsize;
  c.channels = channels;
  c.rate = rate;
  return c;
}

class VoECodecTest : public testing::VoiceEngineFixture {
 protected:
  void SetUp() override {
    VoiceEngineFixture::SetUp();
    codec = VoECodec::GetInterface(engine);
    ASSERT_NE(codec, nullptr);
  }
  void TearDown() override {
    // Null when SetUp() stopped at its assertion, since TearDown() runs even then.
    if (codec) codec->Release();
    VoiceEngineFixture::TearDown();
  }
  VoECodec* codec = nullptr;
};

TEST_F(VoECodecTest, TheCodecListIsReadableBeforeInitAndEndsAtItsSize) {
  EXPECT_EQ(codec->NumOfCodecs(), AudioCodingModule::NumberOfCodecs());
  // The literal guards against an unnoticed change of the list. A codec added or removed means
  // updating it here and in the lookup below, where 23 is the first index past the end.
  EXPECT_EQ(codec->NumOfCodecs(), 23);
  for (int32_t i = 0; i < codec->NumOfCodecs(); ++i) {
    CodecInst c{};
    ASSERT_EQ(codec->GetCodec(i, c), 0) << i;
    EXPECT_NE(c.plname[0], '\0') << i;
  }
  CodecInst c{};
  EXPECT_EQ(codec->GetCodec(23, c), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_LISTNR);
  EXPECT_EQ(codec->GetCodec(-1, c), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_LISTNR);
}

TEST_F(VoECodecTest, SilkPacketSizesDifferBetweenTheApiAndTheCodingModule) {
  // SILK sizes grow by 4/3 on the way into the coding module at 24000 and 12000 Hz: 480 becomes
  // 640 and 240 becomes 320. At 16000 Hz both sides agree. The name is matched without regard to
  // case. A size that is no known SILK packet, such as 500, and other codecs pass unchanged.
  struct Case {
    const char* name;
    int32_t freq, api, acm;
  } cases[] = {
      {"SILK", 24000, 480, 640}, {"silk", 24000, 960, 1280}, {"SILK", 24000, 1440, 1920}, {"SILK", 12000, 240, 320},
      {"SILK", 12000, 720, 960}, {"SILK", 16000, 320, 320},  {"SILK", 24000, 500, 500},   {"PCMU", 24000, 480, 480},
  };
  for (const Case& k : cases) {
    CodecInst acm{};
    VoECodecImpl::ExternalToACMCodecRepresentation(acm, Codec(k.name, k.freq, k.api));
    EXPECT_EQ(acm.pacsize, k.acm) << k.name << " " << k.freq << " " << k.api;
    CodecInst api{};
    // Fed with the result of the first conversion, so each row also proves that the two undo each
    // other.
    VoECodecImpl::ACMToExternalCodecRepresentation(api, acm);
    EXPECT_EQ(api.pacsize, k.api) << k.name << " " << k.freq << " " << k.api;
  }
}

TEST_F(VoECodecTest, ASilkSendCodecIsPassedInTheModuleFormAndReadBackInTheApiForm) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  ScopedTraceCapture trace;
  // The coding module's database has no SILK entry: the record reaches its
  // validity check converted, and is refused there.
  EXPECT_EQ(codec->SetSendCodec(0, Codec("SILK", 24000, 480, 1, 120)), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
  EXPECT_EQ(trace.Count("SetSendCodec() invalid codec"), 1);
  // The trace shows the size as the caller gave it, 480, and not the converted 640.
  EXPECT_EQ(trace.Count("codec: plname=SILK, pacsize=480, plfreq=24000"), 1);
  // A channel whose coding module holds SILK at 640 reports 480.
  Coding(0).sendCodec = Codec("SILK", 24000, 640, 1, 120);
  // The record is written directly because SetSendCodec() has just refused SILK. Reading it back
  // applies the reverse step: 640 * 3 / 4 = 480.
  Coding(0).haveSendCodec = true;
  CodecInst out{};
  ASSERT_EQ(codec->GetSendCodec(0, out), 0);
  EXPECT_STREQ(out.plname, "SILK");
  EXPECT_EQ(out.pacsize, 480);
}

TEST_F(VoECodecTest, AValidSendCodecReachesTheChannel) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  CodecInst pcmu{};
  int32_t index = -1;
  // Takes the record from the engine's own list, so that its fields are ones the coding module
  // accepts.
  for (int32_t i = 0; i < codec->NumOfCodecs(); ++i) {
    CodecInst c{};
    codec->GetCodec(i, c);
    if (std::strcmp(c.plname, "PCMU") == 0) {
      pcmu = c;
      index = i;
      break;
    }
  }
  // Stops the test if the list has no PCMU, before the zeroed record could be sent on.
  ASSERT_GE(index, 0);
  ASSERT_EQ(codec->SetSendCodec(0, pcmu), 0);
  EXPECT_STREQ(Coding(0).sendCodec.plname, "PCMU");
  CodecInst out{};
  ASSERT_EQ(codec->GetSendCodec(0, out), 0);
  EXPECT_EQ(out.pltype, pcmu.pltype);
  // L16 below 960 samples goes on to the channel.
  ASSERT_EQ(codec->SetSendCodec(0, Codec("l16", 8000, 80, 1, 105, 128000)), 0);
  // The codec name reaches the coding module in the caller's spelling, lower case included.
  EXPECT_STREQ(Coding(0).sendCodec.plname, "l16");
}

TEST_F(VoECodecTest, SendCodecRefusalsComeInTheirOrder) {
  ScopedTraceCapture trace;
  // No channel exists yet either, but the missing Init is reported first.
  EXPECT_EQ(codec->SetSendCodec(0, Codec("PCMU", 8000, 160)), -1);
  EXPECT_EQ(base->LastError(), VE_NOT_INITED);
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  // Kept to show at the end that no refused call changed the codec of channel 0.
  const std::string sendCodecBefore = Coding(0).sendCodec.plname;
  // Rows with two faults pin the order. L16 with 960 samples and 3 channels reports the packet
  // size, and CN with 3 channels reports the name, so both checks precede the channel count. The
  // lookup of the channel follows, and the coding module's verdict on the codec comes last.
  struct Case {
    int32_t channel;
    CodecInst codec;
    int32_t error;
    const char* text;
  } cases[] = {
      // Channel 5 does not exist: each check before the lookup still wins.
      {5, Codec("l16", 8000, 960), VE_INVALID_ARGUMENT, "SetSendCodec() invalid L16 packet size"},
      {5, Codec("L16", 16000, 960, 3), VE_INVALID_ARGUMENT, "SetSendCodec() invalid L16 packet size"},
      {5, Codec("CN", 8000, 240, 3), VE_INVALID_ARGUMENT, "SetSendCodec() invalid codec name"},
      {5, Codec("red", 8000, 240), VE_INVALID_ARGUMENT, "SetSendCodec() invalid codec name"},
      {5, Codec("Telephone-Event", 8000, 240), VE_INVALID_ARGUMENT, "SetSendCodec() invalid codec name"},
      {5, Codec("PCMU", 8000, 160, 3), VE_INVALID_ARGUMENT, "SetSendCodec() invalid number of channels"},
      {5, Codec("PCMU", 8000, 160, 0), VE_INVALID_ARGUMENT, "SetSendCodec() invalid number of channels"},
      {5, Codec("PCMU", 8000, 160, 1), VE_CHANNEL_NOT_VALID, "SetSendCodec() failed to locate channel"},
      {0, Codec("NOSUCH", 8000, 160, 1), VE_INVALID_ARGUMENT, "SetSendCodec() invalid codec"},
  };
  for (const Case& k : cases) {
    // Several rows expect the same text, so without clearing, the second L16 row would count 2.
    trace.Clear();
    EXPECT_EQ(codec->SetSendCodec(k.channel, k.codec), -1) << k.text;
    EXPECT_EQ(base->LastError(), k.error) << k.text;
    EXPECT_EQ(trace.Count(k.text), 1) << k.text;
  }
  EXPECT_EQ(Coding(0).sendCodec.plname, sendCodecBefore);
}

TEST_F(VoECodecTest, ComfortNoisePayloadTypeAndFrequencyAreCheckedBeforeTheChannel) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  // Channel 7 does not exist, and each call repairs one more argument until only the channel is
  // wrong. Type 13 is the fixed RTP type for comfort noise at 8000 Hz, and 128 does not fit the
  // seven bits of a payload type.
  EXPECT_EQ(codec->SetSendCNPayloadType(7, 13, 16000), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_PLTYPE);
  EXPECT_EQ(codec->SetSendCNPayloadType(7, 128, 16000), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_PLTYPE);
  EXPECT_EQ(codec->SetSendCNPayloadType(7, 100, 8000), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_PLFREQ);
  EXPECT_EQ(codec->SetSendCNPayloadType(7, 100, 16000), -1);
  EXPECT_EQ(base->LastError(), VE_CHANNEL_NOT_VALID);
  // The channel may already hold comfort noise types of its own, so the test compares against the
  // count before the call.
  const size_t registered = Coding(0).cnSendPayloadTypes.size();
  ASSERT_EQ(codec->SetSendCNPayloadType(0, 100, 32000), 0);
  ASSERT_EQ(Coding(0).cnSendPayloadTypes.size(), registered + 1);
  EXPECT_EQ(Coding(0).cnSendPayloadTypes.back(), 100);
}

TEST_F(VoECodecTest, VadModesOutsideTheDetectorsFourArePassedAsZero) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  struct Case {
    int32_t mode, passed;
  } cases[] = {{7, 0}, {-1, 0}, {4, 0}, {0, 0}, {1, 1}, {2, 2}, {3, 3}};
  for (const Case& k : cases) {
    // An unknown mode is not an error: the call returns 0, and only the mode read back shows the
    // replacement. The last argument disables DTX, so false asks for it to run.
    ASSERT_EQ(codec->SetVADStatus(0, true, k.mode, false), 0) << k.mode;
    EXPECT_EQ(Coding(0).vadMode, k.passed) << k.mode;
    bool enabled = false, disabledDtx = true;
    int32_t mode = -1;
    ASSERT_EQ(codec->GetVADStatus(0, enabled, mode, disabledDtx), 0);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(mode, k.passed);
    EXPECT_FALSE(disabledDtx);
  }
  // DTX runs only with VAD on and DTX not disabled.
  ASSERT_EQ(codec->SetVADStatus(0, true, 1, true), 0);
  EXPECT_FALSE(Coding(0).dtxEnabled);
  ASSERT_EQ(codec->SetVADStatus(0, false, 1, false), 0);
  EXPECT_FALSE(Coding(0).dtxEnabled);
  EXPECT_FALSE(Coding(0).vadEnabled);
}

TEST_F(VoECodecTest, AmrSettersAreAlwaysRefused) {
  // Refused as unsupported even before Init, so these setters do not report VE_NOT_INITED.
  EXPECT_EQ(codec->SetAMREncFormat(0, 0), -1);
  EXPECT_EQ(base->LastError(), VE_FUNC_NOT_SUPPORTED);
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  // The four setters share one signature, which lets the loop call them through member pointers.
  for (auto op : {&VoECodec::SetAMREncFormat, &VoECodec::SetAMRDecFormat, &VoECodec::SetAMRWbEncFormat,
                  &VoECodec::SetAMRWbDecFormat}) {
    EXPECT_EQ((codec->*op)(0, 1), -1);
    EXPECT_EQ(base->LastError(), VE_FUNC_NOT_SUPPORTED);
  }
}

TEST_F(VoECodecTest, ReceiveCodecAndIsacLimitsGoThroughTheChannel) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  CodecInst out{};
  EXPECT_EQ(codec->GetRecCodec(0, out), -1);
  EXPECT_EQ(base->LastError(), VE_CANNOT_GET_REC_CODEC);
  Coding(0).receiveCodec = Codec("SILK", 12000, 960, 1, 121);
  // As with send codecs, the SILK size is converted on reading: 960 at 12000 Hz comes back as 960
  // * 3 / 4 = 720.
  Coding(0).haveReceiveCodec = true;
  ASSERT_EQ(codec->GetRecCodec(0, out), 0);
  EXPECT_EQ(out.pacsize, 720);

  // The iSAC limits need an iSAC send codec and a value in its range.
  EXPECT_EQ(codec->SetISACMaxRate(0, 40000), -1);
  EXPECT_EQ(base->LastError(), VE_CODEC_ERROR);
  Coding(0).sendCodec = Codec("ISAC", 16000, 480, 1, 103, 32000);
  // With an iSAC send codec in place the error changes from VE_CODEC_ERROR to VE_INVALID_ARGUMENT,
  // so the value is judged only once the codec fits.
  Coding(0).haveSendCodec = true;
  EXPECT_EQ(codec->SetISACMaxRate(0, 60000), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
  ASSERT_EQ(codec->SetISACMaxRate(0, 40000), 0);
  EXPECT_EQ(Coding(0).isacMaxRate, 40000);
  EXPECT_EQ(codec->SetISACMaxPayloadSize(0, 401), -1);
  ASSERT_EQ(codec->SetISACMaxPayloadSize(0, 400), 0);
  EXPECT_EQ(Coding(0).isacMaxPayloadSize, 400);
  // A rate of 0 is accepted, while 33000 is refused below. The frame size of 30 ms agrees with the
  // codec written above: 480 samples at 16000 Hz.
  ASSERT_EQ(codec->SetISACInitTargetRate(0, 0, true), 0);
  EXPECT_EQ(Coding(0).isacInitFrameSizeMs, 30);
  EXPECT_EQ(codec->SetISACInitTargetRate(0, 33000, true), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
}

TEST_F(VoECodecTest, ReceivePayloadTypesAreRegisteredAndFoundAgain) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  CodecInst pcmu = Codec("PCMU", 8000, 160, 1, 110, 64000);
  ASSERT_EQ(codec->SetRecPayloadType(0, pcmu), 0);
  ASSERT_FALSE(Coding(0).receiveCodecs.empty());
  EXPECT_EQ(Coding(0).receiveCodecs.back(), "PCMU");
  CodecInst query = pcmu;
  // Cleared so that the 110 below can only come from the lookup, which finds the codec by its
  // other fields.
  query.pltype = -1;
  ASSERT_EQ(codec->GetRecPayloadType(0, query), 0);
  EXPECT_EQ(query.pltype, 110);
  // -1 removes it again.
  query.pltype = -1;
  ASSERT_EQ(codec->SetRecPayloadType(0, query), 0);
  ASSERT_EQ(Coding(0).unregisteredReceiveTypes.size(), 1u);
  // The caller passed -1, yet the coding module is told to drop 110, so the registered type was
  // looked up first.
  EXPECT_EQ(Coding(0).unregisteredReceiveTypes[0], 110);
  EXPECT_EQ(codec->GetRecPayloadType(0, query), -1);
}

}  // namespace
}  // namespace vox
