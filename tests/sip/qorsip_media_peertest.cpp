// The media members of the QORSIP object against real peers: the codec order
// script sets reaches SIPp's offer check, python3's Blowfish deciphers a
// password-protected recording, and baresip hears device switches and mutes.
#include <plat/ole.h>
#include <plat/testing/audio.h>

#include <algorithm>
#include <sstream>
#include <map>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "call_peer_fixture.h"
#include "qorsip_fixture.h"
#include "sip/sip_recording.h"
#include "sip/sip_session.h"
#include "sip/voice_engine_host.h"
#include "htmlhost/browser_container.h"
#include "core/marshal.h"
#include "sound/meter.h"
#include "sound/play_job.h"
#include "sound/soundfile.h"
#include "testing/needs.h"
#include "testing/sox.h"
#include "testing/tone_measure.h"
#include "testing/test_dir.h"

using namespace sippeer;

namespace qorsip_media_peertest {

class QorsipMediaSippTest : public CallPeerTest {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("sipp", "ss");
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    window_ = qorsiptest::OpenContainerWindow("QorsipMediaSippContainer");
    ASSERT_NE(window_, nullptr);
    CallPeerTest::SetUp();
  }
  void TearDown() override {
    CallPeerTest::TearDown();
    qorsiptest::CloseContainerWindow(window_);
    CoUninitialize();
  }
  LONG SetCodecs(CQORDispatchEx* o, const WCHAR* text, LONG number) {
    VARIANT r;
    VariantInit(&r);
    EXPECT_EQ(S_OK, qorsiptest::Call(o, 55200, DISPATCH_METHOD, {qorsiptest::VText(text), qorsiptest::VInt(number)},
                                     &r));
    return r.lVal;
  }
  static VARIANT Get(CQORDispatchEx* o, DISPID id) {
    VARIANT r;
    VariantInit(&r);
    EXPECT_EQ(S_OK, qorsiptest::Call(o, id, DISPATCH_PROPERTYGET, {}, &r));
    return r;
  }
  static void Put(CQORDispatchEx* o, DISPID id, VARIANT v) {
    EXPECT_EQ(S_OK, qorsiptest::Call(o, id, DISPATCH_PROPERTYPUT, {v}, nullptr));
  }
  static VARIANT Method(CQORDispatchEx* o, DISPID id, std::vector<VARIANT> args) {
    VARIANT r;
    VariantInit(&r);
    EXPECT_EQ(S_OK, qorsiptest::Call(o, id, DISPATCH_METHOD, std::move(args), &r));
    return r;
  }
  HWND window_ = nullptr;
};

TEST_P(QorsipMediaSippTest, OfferListsTheCodecsInTheOrderScriptAddedThem) {
  const std::string log = qorhs::testing::TestDir() + "/sipp_codec_order" + std::to_string(GetParam()) + ".log";
  Background sipp(SippCall("codec_order_uas.xml", GetParam(), sippPort_, "", log));
  ASSERT_TRUE(WaitFor([&] { return PortInUse(GetParam(), sippPort_); }, 30000));
  SIPHandle h = NewCall();
  CQORDispatchEx* call = QORSIP::CreateForTransaction(window_, h);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(QORERROR_NOERROR, SetCodecs(call, u"", 0));
  EXPECT_EQ(QORERROR_NOERROR, SetCodecs(call, u"PCMA,8,8000", 1));
  EXPECT_EQ(QORERROR_NOERROR, SetCodecs(call, u"PCMU,0,8000", 1));
  EXPECT_EQ(QORERROR_NOERROR, SetCodecs(call, u"telephone-event,101,8000", 1));
  call->Release();
  ASSERT_EQ(QORERROR_NOERROR, SIPInviteTarget(h, Target().c_str()));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPInvite"); }, 30000)) << Names() << Log(log);
  EXPECT_STREQ("PCMA", h->call.voice.SendCodec().plname);
  ASSERT_EQ(1, SIPFinalizeINVITE(h, 0));
  EXPECT_EQ(0, sipp.Wait()) << Log(log);
}

INSTANTIATE_TEST_SUITE_P(Udp, QorsipMediaSippTest, ::testing::Values(1));

// A recording made with a password, deciphered by python3's cryptography.
class QorsipRecordingPeerTest : public qorsiptest::QorsipObjectTest {
 protected:
  QorsipRecordingPeerTest() : QorsipObjectTest("QorsipRecordingPeerContainer") {}
};

TEST_F(QorsipRecordingPeerTest, PythonDeciphersThePasswordProtectedSamples) {
  QORHS_NEED_PYTHON_MODULES("cryptography");
  const std::string dir = ::testing::TempDir() + "qorsip_record_peer_" + std::to_string(GetCurrentProcessId());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  CQORDispatchEx* call = Construct({});
  ASSERT_NE(call, nullptr);
  SIPHandle h = TransactionOf(call);
  const std::string path = dir + "/protected.wav";
  const std::u16string wide(path.begin(), path.end());
  Put(call, 142, qorsiptest::VText(wide.c_str()));
  Put(call, 159, qorsiptest::VText(u"s3cret pass"));
  Put(call, 143, qorsiptest::VInt(1));
  // Blocks of 10 ms at 8 kHz, the last one short: the stream runs across blocks.
  std::vector<int16_t> all;
  for (int block = 0; block < 20; ++block) {
    std::vector<int16_t> samples(block == 19 ? 37 : 80);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((block * 80 + i) * 101);
    all.insert(all.end(), samples.begin(), samples.end());
    ASSERT_TRUE(SIPRecordWriteBlock(&h->call.taps.recorder, samples.data(), static_cast<DWORD>(samples.size() * 2),
                                    8000));
  }
  Put(call, 143, qorsiptest::VInt(0));
  std::ofstream(dir + "/plain.raw", std::ios::binary)
      .write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size() * 2));
  const std::string out = dir + "/python.txt";
  const std::string cmd = "timeout 60 python3 " + std::string(QORHS_SOURCE_DIR) + "/tests/sip/peers/decipher_recording.py " + path +
                          " 's3cret pass' " + dir + "/plain.raw >" + out + " 2>&1";
  EXPECT_EQ(0, std::system(cmd.c_str())) << ReadFile(out);
  EXPECT_EQ("MATCH\n", ReadFile(out));
  // The wrong password does not decipher them.
  const std::string wrong = "timeout 60 python3 " + std::string(QORHS_SOURCE_DIR) + "/tests/sip/peers/decipher_recording.py " + path +
                            " 'other pass' " + dir + "/plain.raw >" + out + " 2>&1";
  EXPECT_NE(0, std::system(wrong.c_str()));
  h.reset();
  call->Release();
  std::filesystem::remove_all(dir);
}

// A call recording of "secret" as outside readers see it: python3 `wave`,
// soxi and ffprobe agree on its format and length, the trailer follows the
// RIFF chunk, and python3 `cryptography` deciphers the tone.
TEST_F(QorsipRecordingPeerTest, ProtectedToneReadsTheSameEverywhere) {
  QORHS_NEED_PROGRAMS("python3", "soxi", "ffprobe");
  QORHS_NEED_PYTHON_MODULES("cryptography");
  CQORDispatchEx* call = Construct({});
  ASSERT_NE(call, nullptr);
  SIPHandle h = TransactionOf(call);
  const std::string path = qorhs::testing::TestFile("secret.wav");
  const std::u16string wide(path.begin(), path.end());
  Put(call, 142, qorsiptest::VText(wide.c_str()));
  Put(call, 159, qorsiptest::VText(u"secret"));
  Put(call, 143, qorsiptest::VInt(1));
  std::vector<int16_t> tone(24000);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 8000)));
  for (size_t at = 0; at < tone.size(); at += 80) {
    std::vector<int16_t> block(tone.begin() + static_cast<long>(at), tone.begin() + static_cast<long>(at) + 80);
    ASSERT_TRUE(SIPRecordWriteBlock(&h->call.taps.recorder, block.data(), 160, 8000));
  }
  Put(call, 143, qorsiptest::VInt(0));
  const std::string plain = qorhs::testing::TestFile("tone.raw");
  std::ofstream(plain, std::ios::binary).write(reinterpret_cast<const char*>(tone.data()), 48000);
  std::string out;
  ASSERT_TRUE(qorhs::testing::RunSox("/usr/bin/python3 " + std::string(QORHS_SOURCE_DIR) +
                                         "/tests/sound/peers/check_protected_wav.py " + path + " secret " + plain,
                                     &out))
      << out;
  std::map<std::string, std::string> r;
  std::istringstream lines(out);
  std::string key, value;
  while (lines >> key >> value) r[key] = value;
  for (const char* k : {"wave_frames", "soxi_samples", "ffprobe_samples"}) EXPECT_EQ(r[k], "24000") << k;
  for (const char* k : {"wave_rate", "soxi_rate", "ffprobe_rate"}) EXPECT_EQ(r[k], "8000") << k;
  for (const char* k : {"wave_channels", "soxi_channels", "ffprobe_channels"}) EXPECT_EQ(r[k], "1") << k;
  EXPECT_EQ(r["riff_size"], "48036");
  EXPECT_EQ(r["data_length"], "48000");
  EXPECT_EQ(r["trailer_tag"], "xQOR");
  EXPECT_EQ(r["trailer_length"], "4106");
  EXPECT_EQ(r["key_check"], "41a253e151b75a3f");
  EXPECT_EQ(r["deciphered_equal"], "1");
  h.reset();
  call->Release();
}

// Calls with baresip through the real engine, driven by the media members:
// two capture endpoints (440 Hz and 660 Hz), our render to a WAV, baresip
// sending its own tone and recording what it receives.
class QorsipMediaCallTest : public QorsipMediaSippTest {
 protected:
  static constexpr int kBaresipTone = 1000;
  void SetUp() override {
    QORHS_NEED_PROGRAMS("baresip", "sox");
    dir_ = ::testing::TempDir() + "qorsip_media_call_" + std::to_string(GetCurrentProcessId()) + "_" +
           std::to_string(++serial_);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/rec");
    endpoints_ = std::make_unique<plat::testing::ScopedAudioEndpoints>(
        "render:Out=wav:" + dir_ + "/out.wav;capture:Mic=tone:440:-6;capture:Mic2=tone:660:-6");
    QorsipMediaSippTest::SetUp();
    engine_ = VoiceEngineHost::Create(new VoiceEngineHost, "");
    ASSERT_NE(engine_->engine, nullptr);
    SIPSetVoiceHost(engine_);
    SIPInstallSessionHooks();
    std::ofstream config(dir_ + "/config");
    config << "poll_method poll\nnet_interface 127.0.0.1\nsip_listen 127.0.0.1:" << sippPort_
           << "\nsip_trans_def udp\naudio_player aufile," << dir_ << "/bare_play.wav\naudio_source ausine,"
           << kBaresipTone << "\naudio_alert aufile,/dev/null\nausrc_srate 48000\nausrc_channels 2\nsnd_path " << dir_
           << "/rec\nmodule_path /usr/lib/baresip/modules\nmodule g711.so\nmodule ausine.so\nmodule aufile.so\n"
           << "module sndfile.so\nmodule_app account.so\nmodule_app menu.so\n";
    std::ofstream(dir_ + "/accounts") << "<sip:bob@127.0.0.1>;regint=0;answermode=auto;audio_codecs=PCMU\n";
  }
  void TearDown() override {
    QorsipMediaSippTest::TearDown();
    if (engine_) VoiceEngineHost::Delete(engine_);
    SIPSetVoiceHost(nullptr);
    endpoints_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Calls baresip; during runs while the call carries audio (between the
  // streams starting and our hang-up).
  void Talk(const std::function<void(CQORDispatchEx*)>& before, const std::function<void(CQORDispatchEx*)>& during) {
    Peer baresip("baresip -f " + dir_ + " -t 25", 30, "baresip");
    ASSERT_TRUE(WaitFor([&] { return PortInUse(1, sippPort_); }, 10000)) << baresip.Output();
    SIPHandle h = NewCall();
    CQORDispatchEx* call = QORSIP::CreateForTransaction(window_, h);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(QORERROR_NOERROR, SetCodecs(call, u"", 0));
    EXPECT_EQ(QORERROR_NOERROR, SetCodecs(call, u"PCMU,0,8000", 1));
    EXPECT_EQ(QORERROR_NOERROR, SetCodecs(call, u"telephone-event,101,8000", 1));
    before(call);
    EXPECT_EQ(QORERROR_NOERROR, SIPInviteTarget(h, Target().c_str()));
    EXPECT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPInvite"); }, 10000)) << Names() << baresip.Output();
    SIPPutOnFocus(h, true);
    EXPECT_TRUE(WaitFor([&] { return Count("QOROnRTPStartStreaming") == 2; }, 5000)) << Names();
    VARIANT streaming = Get(call, 133);
    EXPECT_TRUE(streaming.boolVal);
    during(call);
    EXPECT_EQ(1, SIPFinalizeINVITE(h, 0));
    EXPECT_TRUE(WaitFor([&] { return Has("QOROnStopVEActivity"); }, 10000)) << Names();
    // The session leaves its exclusive section just after its last event.
    EXPECT_TRUE(WaitFor([&] { return !Get(call, 133).boolVal; }, 5000));
    call->Release();
    baresip.Stop();
    WaitFor([] { return false; }, 500);
  }
  // Runs sox (bounded) and gives what it wrote to both streams.
  bool Sox(const std::string& command, std::string* output) {
    const std::string out = dir_ + "/sox.txt";
    const int rc = std::system(("timeout 60 " + command + " >" + out + " 2>&1").c_str());
    *output = ReadFile(out);
    return rc == 0;
  }
  double Seconds(const std::string& path) {
    std::string out;
    EXPECT_TRUE(Sox("soxi -D " + path, &out)) << out;
    return std::atof(out.c_str());
  }
  // sox's RMS amplitude of one second of the first channel.
  double Measure(const std::string& path, double start, const char* what) {
    std::string out;
    if (!Sox("sox " + path + " -n remix 1 trim " + std::to_string(start) + " 1 stat", &out)) {
      ADD_FAILURE() << out;
      return -1;
    }
    return qorhs::testing::SoxValue(out, what);
  }
  std::string Received() {
    for (auto& e : std::filesystem::directory_iterator(dir_ + "/rec"))
      if (e.path().string().find("dec") != std::string::npos) return e.path().string();
    return "";
  }
  // Records three seconds of a call with baresip (with the password, when one
  // is given) and checks the finished WAV holds our tone and baresip's.
 public:
  void RecordWhileTalking(const std::u16string& password);

 protected:
  static inline int serial_ = 0;
  std::string dir_;
  std::unique_ptr<plat::testing::ScopedAudioEndpoints> endpoints_;
  VoiceEngineHost* engine_ = nullptr;
};

TEST_P(QorsipMediaCallTest, MicrophoneDeviceSwitchMovesTheToneBaresipHears) {
  Talk([](CQORDispatchEx*) {},
       [&](CQORDispatchEx* call) {
         WaitFor([] { return false; }, 2500);
         VARIANT r = Method(call, 200, {qorsiptest::VInt(1)});
         EXPECT_EQ(QORERROR_NOERROR, r.lVal);
         WaitFor([] { return false; }, 2500);
       });
  const std::string received = Received();
  ASSERT_FALSE(received.empty());
  const double length = Seconds(received);
  ASSERT_GT(length, 4.0);
  EXPECT_NEAR(440, qorhs::testing::StrongestFrequencyOf(received, 0.7), 2);
  EXPECT_NEAR(660, qorhs::testing::StrongestFrequencyOf(received, length - 1.7), 2);
}

TEST_P(QorsipMediaCallTest, DisabledInputAndOutputCarrySilence) {
  Talk(
      [&](CQORDispatchEx* call) {
        Put(call, 203, qorsiptest::VInt(1));
        Put(call, 204, qorsiptest::VInt(1));
      },
      [](CQORDispatchEx*) { WaitFor([] { return false; }, 3000); });
  // Packets flowed all the call long: baresip recorded about three seconds of silence.
  const std::string received = Received();
  ASSERT_FALSE(received.empty());
  const double length = Seconds(received);
  EXPECT_GT(length, 2.5);
  EXPECT_LT(Measure(received, length / 2 - 0.5, "RMS\\s+amplitude:"), 0.001);
  // Our playout wrote silence although baresip sent its tone.
  const double ours = Seconds(dir_ + "/out.wav");
  ASSERT_GT(ours, 2.0);
  EXPECT_LT(Measure(dir_ + "/out.wav", ours / 2 - 0.5, "RMS\\s+amplitude:"), 0.001);
}

TEST_P(QorsipMediaCallTest, TonesFlowWhileNothingIsDisabled) {
  // The reference for the silence above: the same call carries both tones.
  Talk([](CQORDispatchEx*) {}, [](CQORDispatchEx*) { WaitFor([] { return false; }, 3000); });
  const std::string received = Received();
  ASSERT_FALSE(received.empty());
  const double length = Seconds(received);
  EXPECT_GT(Measure(received, length / 2 - 0.5, "RMS\\s+amplitude:"), 0.05);
  EXPECT_NEAR(440, qorhs::testing::StrongestFrequencyOf(received, length / 2 - 0.5), 2);
  const double ours = Seconds(dir_ + "/out.wav");
  EXPECT_NEAR(kBaresipTone, qorhs::testing::StrongestFrequencyOf(dir_ + "/out.wav", ours / 2 - 0.5), 2);
}

namespace {

// A finished call recording: its header fields and samples.
struct RecordedWav {
  bool complete = false;  // RIFF and data sizes agree with the file's length before its trailer
  std::string trailer;    // the trailer block
  uint16_t channels = 0;
  uint32_t rate = 0;
  std::vector<int16_t> samples;
};

uint32_t LittleEndian(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

// Reads a 44-byte-header PCM WAV; `raw`, when given, holds the samples instead
// of the file's data chunk (a deciphered copy).
RecordedWav ReadRecording(const std::string& path, const std::string& raw = "") {
  RecordedWav w;
  const std::string b = ReadFile(path);
  if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 8, "WAVEfmt ") != 0 ||
      b.compare(36, 4, "data") != 0)
    return w;
  w.channels = static_cast<uint16_t>(LittleEndian(b, 22, 2));
  w.rate = LittleEndian(b, 24, 4);
  const uint32_t data = LittleEndian(b, 40, 4);
  // The recorder always ends the file with its 4114-byte trailer.
  if (b.size() < 44 + kSoundTrailerSize || b.compare(b.size() - kSoundTrailerSize, 4, "xQOR") != 0) return w;
  const size_t end = b.size() - kSoundTrailerSize;
  w.trailer = b.substr(end + 8);
  w.complete = LittleEndian(b, 4, 4) == end - 8 && data == end - 44 && LittleEndian(b, 20, 2) == 1 &&
               LittleEndian(b, 34, 2) == 16;
  const std::string body = raw.empty() ? b.substr(44, end - 44) : ReadFile(raw);
  w.samples.resize(std::min<size_t>(body.size(), data) / 2);
  std::memcpy(w.samples.data(), body.data(), w.samples.size() * 2);
  return w;
}

// The strongest amplitude of a tone over one second of the first channel,
// among the seconds starting every quarter second from 0.5 s to 1.5 s before
// the end: a stretch that a busy machine left with a gap does not decide.
double BestAmplitude(const RecordedWav& w, double frequency) {
  const size_t frames = w.samples.size() / std::max<uint16_t>(w.channels, 1);
  if (w.rate == 0 || frames < 2 * static_cast<size_t>(w.rate)) return 0;
  double best = 0;
  for (size_t at = w.rate / 2; at + w.rate + w.rate / 2 <= frames; at += w.rate / 4)
    best = std::max(best, qorhs::testing::GoertzelAmplitude(w.samples.data() + at * w.channels,
                                                            static_cast<size_t>(w.rate) * w.channels, w.rate,
                                                            frequency, w.channels));
  return best;
}

// The amplitude of a tone over one second from `start` of a file's first
// channel, resampled to 8 kHz by sox.
double FileAmplitude(const std::string& path, double start, double frequency) {
  const std::string raw = qorhs::testing::TestFile("amplitude.raw");
  std::string out;
  if (!qorhs::testing::RunSox("sox " + path + " -t raw -e signed -b 16 -r 8000 " + raw + " remix 1 trim " +
                                  std::to_string(start) + " 1",
                              &out)) {
    ADD_FAILURE() << out;
    return 0;
  }
  const std::string bytes = ReadFile(raw);
  std::vector<int16_t> samples(bytes.size() / 2);
  if (samples.size() < 4000) return 0;
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return qorhs::testing::GoertzelAmplitude(samples.data(), samples.size(), 8000, frequency);
}

}  // namespace

void QorsipMediaCallTest::RecordWhileTalking(const std::u16string& password) {
  const std::string path = dir_ + (password.empty() ? "/call.wav" : "/protected_call.wav");
  const std::u16string wide(path.begin(), path.end());
  Talk([](CQORDispatchEx*) {},
       [&](CQORDispatchEx* call) {
         Put(call, 142, qorsiptest::VText(wide.c_str()));
         if (!password.empty()) Put(call, 159, qorsiptest::VText(password.c_str()));
         Put(call, 143, qorsiptest::VInt(1));
         EXPECT_TRUE(Get(call, 143).boolVal);
         WaitFor([] { return false; }, 3000);
         Put(call, 143, qorsiptest::VInt(0));
         EXPECT_FALSE(Get(call, 143).boolVal);
       });
  EXPECT_FALSE(Has("QOROnSIPRecordError")) << Names();
  std::string raw;
  if (!password.empty()) {
    raw = dir_ + "/deciphered.raw";
    const std::string out = dir_ + "/python.txt";
    const std::string pass(password.begin(), password.end());
    const std::string cmd = "timeout 60 python3 " + std::string(QORHS_SOURCE_DIR) + "/tests/sip/peers/decipher_recording.py " +
                            path + " '" + pass + "' --write " + raw + " >" + out + " 2>&1";
    ASSERT_EQ(0, std::system(cmd.c_str())) << ReadFile(out);
  }
  const RecordedWav w = ReadRecording(path, raw);
  EXPECT_TRUE(w.complete);
  // The key check opens with the recording's password only.
  const std::string pass(password.begin(), password.end());
  if (w.trailer.size() == kSoundTrailerBlockSize) {
    const auto* block = reinterpret_cast<const uint8_t*>(w.trailer.data());
    EXPECT_EQ(1, QORSoundFileCheckPassword(block, pass.c_str(), w.channels, w.rate, 16));
    EXPECT_EQ(QORSoundTrailerHasKeyCheck(block), !pass.empty());
  }
  ASSERT_GT(w.rate, 0u);
  ASSERT_GE(w.channels, 1);
  const double seconds = static_cast<double>(w.samples.size()) / w.channels / w.rate;
  EXPECT_GT(seconds, 2.0);
  EXPECT_LT(seconds, 4.0);
  // Our tone as strong as baresip received it (the recording holds what we
  // sent at the level we sent it), baresip's at the level its source makes
  // (-6 dBFS: 16384), and nothing of a tone neither side plays.
  const std::string received = Received();
  ASSERT_FALSE(received.empty());
  // What baresip received, at its strongest second in the middle of the call.
  const double middle = Seconds(received) / 2 - 0.5;
  double sent = 0;
  for (double at : {middle - 0.5, middle, middle + 0.5}) sent = std::max(sent, FileAmplitude(received, at, 440));
  const double ours = BestAmplitude(w, 440), theirs = BestAmplitude(w, kBaresipTone);
  const double neither = BestAmplitude(w, 777);
  const std::string levels = "440 Hz: " + std::to_string(ours) + " (sent " + std::to_string(sent) + "), " +
                             std::to_string(kBaresipTone) + " Hz: " + std::to_string(theirs);
  EXPECT_GT(sent, 1000) << levels;
  EXPECT_GT(ours, sent / 2) << levels;
  EXPECT_LT(ours, sent * 2) << levels;
  EXPECT_GT(theirs, 8000) << levels;
  EXPECT_LT(neither * 20, std::min(ours, theirs)) << levels;
}

TEST_P(QorsipMediaCallTest, RecordingHoldsBothTones) { RecordWhileTalking(u""); }

TEST_P(QorsipMediaCallTest, PasswordProtectedRecordingDeciphersToBothTones) {
  QORHS_NEED_PYTHON_MODULES("cryptography");
  RecordWhileTalking(u"call pass 7");
}

// A page sound played into the call: a ten-second 8 kHz WAV of 700 Hz goes
// out on the call (the microphone kept out of it), baresip's recording holds
// it, the job tells its end once, and nothing of it follows the end.
TEST_P(QorsipMediaCallTest, PlayedSoundReachesBaresipAndEndsOnce) {
  SIPInstallSoundPlayback();
  const std::string sound = dir_ + "/tone700.wav";
  {
    std::vector<int16_t> samples(80000);
    for (size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * 700 * static_cast<double>(i) / 8000)));
    std::string b(44, '\0');
    auto put = [&b](size_t at, uint32_t v, int n) {
      for (int k = 0; k < n; ++k) b[at + static_cast<size_t>(k)] = static_cast<char>(v >> (8 * k));
    };
    b.replace(0, 4, "RIFF");
    put(4, 36 + 160000, 4);
    b.replace(8, 8, "WAVEfmt ");
    put(16, 16, 4);
    put(20, 1, 2);
    put(22, 1, 2);
    put(24, 8000, 4);
    put(28, 16000, 4);
    put(32, 2, 2);
    put(34, 16, 2);
    b.replace(36, 4, "data");
    put(40, 160000, 4);
    b.append(reinterpret_cast<const char*>(samples.data()), 160000);
    std::ofstream(sound, std::ios::binary) << b;
  }
  const UINT finalize = QORPlaySoundFinalizeMessage();
  int ends = 0;
  SharedHandle<PlaySoundData> job;
  // Takes the end notices posted to the window (freeing their blocks).
  auto takeEnds = [&] {
    MSG m;
    while (PeekMessageA(&m, window_, finalize, finalize, PM_REMOVE)) {
      SharedHandle<PlaySoundData> ended = SharedHandle<PlaySoundData>::FromMarshal(reinterpret_cast<QORHSMARSHAL*>(m.lParam));
      EXPECT_EQ(ended.get(), job.get());
      ++ends;
    }
    return ends;
  };
  Talk([&](CQORDispatchEx* call) { Put(call, 203, qorsiptest::VInt(1)); },
       [&](CQORDispatchEx* call) {
         VARIANT target;
         VariantInit(&target);
         target.vt = VT_DISPATCH;
         target.pdispVal = static_cast<IDispatchEx*>(call);
         job = QORPlaySoundStart(window_, nullptr, &target, sound.c_str(), nullptr, 0, 0, 0, kPlaySoundAsync, 1.0);
         ASSERT_TRUE(job.HasObject());
         EXPECT_EQ(job->status.load(), 0);
         // Ten seconds of sound at the call's pace; a busy machine may take longer.
         EXPECT_TRUE(WaitFor([&] { return takeEnds() > 0; }, 20000));
         WaitFor([] { return false; }, 1500);
         EXPECT_EQ(takeEnds(), 1);
       });
  EXPECT_EQ(takeEnds(), 1);
  job.Release();
  QORPlaySoundSetCallProcs(PlaySoundCallProcs{});
  QORSoundMeterSetCallProcs(SoundMeterCallProcs{});
  const std::string received = Received();
  ASSERT_FALSE(received.empty());
  const double length = Seconds(received);
  ASSERT_GT(length, 11.0);
  // The sound's middle: its tone is the strongest there; after its end the
  // call carries none of it.
  EXPECT_NEAR(700, qorhs::testing::StrongestFrequencyOf(received, length - 7.5), 2);
  const double during = FileAmplitude(received, length - 7.5, 700);
  const double after = FileAmplitude(received, length - 1.2, 700);
  EXPECT_GT(during, 3000) << "after: " << after;
  EXPECT_LT(after * 20, during) << "during: " << during;
}

INSTANTIATE_TEST_SUITE_P(Udp, QorsipMediaCallTest, ::testing::Values(1));

}  // namespace qorsip_media_peertest
