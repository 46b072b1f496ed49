// The media members of the QORSIP object against real peers: the codec order
// script sets reaches SIPp's offer check, and python3's Blowfish deciphers a
// password-protected recording.
#include <plat/ole.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "call_peer_fixture.h"
#include "qorsip_fixture.h"
#include "sip/sip_recording.h"
#include "testing/needs.h"

using namespace sippeer;

namespace {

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
  HWND window_ = nullptr;
};

TEST_P(QorsipMediaSippTest, OfferListsTheCodecsInTheOrderScriptAddedThem) {
  const std::string log = ::testing::TempDir() + "sipp_codec_order" + std::to_string(GetParam()) + ".log";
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
    ASSERT_TRUE(SIPRecordWriteBlock(&h->call.recording.rec, samples.data(), static_cast<DWORD>(samples.size() * 2),
                                    8000));
  }
  Put(call, 143, qorsiptest::VInt(0));
  std::ofstream(dir + "/plain.raw", std::ios::binary)
      .write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size() * 2));
  const std::string out = dir + "/python.txt";
  const std::string cmd = "timeout 60 python3 " QORHS_SOURCE_DIR "/tests/sip/peers/decipher_recording.py " + path +
                          " 's3cret pass' " + dir + "/plain.raw >" + out + " 2>&1";
  EXPECT_EQ(0, std::system(cmd.c_str())) << ReadFile(out);
  EXPECT_EQ("MATCH\n", ReadFile(out));
  // The wrong password does not decipher them.
  const std::string wrong = "timeout 60 python3 " QORHS_SOURCE_DIR "/tests/sip/peers/decipher_recording.py " + path +
                            " 'other pass' " + dir + "/plain.raw >" + out + " 2>&1";
  EXPECT_NE(0, std::system(wrong.c_str()));
  h.reset();
  call->Release();
  std::filesystem::remove_all(dir);
}

}  // namespace
