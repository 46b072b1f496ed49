// A call's voice wrapper over the real engine, and the engine trace lines
// that reach the log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <plat/thread.h>

#include "core/log.h"
#include "engine/voice/voice_engine.h"
#include "sip/voice_engine_host.h"

namespace {

class VoiceWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = VoiceEngineHost::Create(new VoiceEngineHost, "");
    voice_.SetHost(host_);
  }
  void TearDown() override {
    voice_.Finalize();
    voice_.SetHost(nullptr);
    VoiceEngineHost::Delete(host_);
  }
  VoiceEngineHost* host_ = nullptr;
  SIPVOICEENGINE voice_;
};

TEST_F(VoiceWrapperTest, AudioTapsOnTwiceRegistersOnce) {
  ASSERT_EQ(1, voice_.Initialize());
  ASSERT_NE(-1, voice_.Channel());
  EXPECT_EQ(0, voice_.SetExternalMediaProcessing(true));
  EXPECT_EQ(-1, voice_.SetExternalMediaProcessing(true));
  EXPECT_EQ(0, voice_.SetExternalMediaProcessing(false));
  EXPECT_EQ(-1, voice_.SetExternalMediaProcessing(false));
}

TEST_F(VoiceWrapperTest, StopNetworkThatNeverStartedAnswersZero) {
  ASSERT_EQ(1, voice_.Initialize());
  EXPECT_EQ(0, voice_.StopNetwork());
}

TEST_F(VoiceWrapperTest, FinalizeTwiceCountsOnce) {
  const int32_t before = SIPInitializedVoiceWrappers();
  ASSERT_EQ(1, voice_.Initialize());
  EXPECT_EQ(1, voice_.Initialize());
  EXPECT_EQ(before + 1, SIPInitializedVoiceWrappers());
  EXPECT_EQ(1, voice_.Finalize());
  EXPECT_EQ(1, voice_.Finalize());
  EXPECT_EQ(before, SIPInitializedVoiceWrappers());
}

// Without a send codec the network does not start; with one the channel
// sends and receives until stopped.
TEST_F(VoiceWrapperTest, StartNetworkNeedsTheCodecAndUndoesOnFailure) {
  ASSERT_EQ(1, voice_.Initialize());
  SIPCodecInst bad{};
  std::snprintf(bad.plname, sizeof bad.plname, "nonesuch");
  bad.plfreq = 8000;
  voice_.SetSendCodec(bad);
  EXPECT_NE(0, voice_.StartNetwork());
  SIPCodecInst pcmu{};
  for (int32_t i = 0; i < host_->NumOfCodecs(); ++i) {
    SIPCodecInst c{};
    if (host_->GetCodec(i, c) == 0 && std::string(c.plname) == "PCMU") pcmu = c;
  }
  ASSERT_STREQ("PCMU", pcmu.plname);
  voice_.SetSendCodec(pcmu);
  ASSERT_EQ(0, voice_.SetLocalReceiver(20000 + 2 * static_cast<int32_t>(GetCurrentProcessId() % 10000)));
  ASSERT_EQ(0, voice_.SetSendDestination("127.0.0.1", 9));
  EXPECT_EQ(0, voice_.StartNetwork());
  EXPECT_EQ(0, voice_.StopNetwork());
}

// The lines posted to the main window's log writer.
struct Lines {
  static Lines* current;
  std::mutex mu;
  std::vector<std::string> all;
  static BOOL Post(LogPostRecord* record) {
    {
      std::lock_guard<std::mutex> g(current->mu);
      if (record->text && std::strstr(record->text, "VE - ")) current->all.push_back(record->text);
    }
    LogDeliverPosted(record);
    return TRUE;
  }
  size_t Count(const char* text) {
    std::lock_guard<std::mutex> g(mu);
    size_t n = 0;
    for (const std::string& l : all) n += l.find(text) != std::string::npos;
    return n;
  }
};

Lines* Lines::current = nullptr;

// While a media session runs only error lines of the engine reach the log;
// the engine's text is data, never a format.
TEST_F(VoiceWrapperTest, EngineTraceDuringSessionsKeepsOnlyErrors) {
  Lines lines;
  Lines::current = &lines;
  LogSetPostHandler(&Lines::Post);
  vox::VoiceEngine::SetTraceFilter(0xFFFF);
  host_->base->StartSend(4711);  // an API line and an error line
  const size_t idle = lines.Count("VE - ");
  SIPAddActiveMediaSession(1);
  host_->base->StartSend(4712);
  const size_t during = lines.Count("VE - ") - idle;
  SIPAddActiveMediaSession(-1);
  vox::VoiceEngine::SetTraceFilter(0);
  LogSetPostHandler(nullptr);
  EXPECT_GE(idle, 2u);
  EXPECT_GE(during, 1u);
  EXPECT_LT(during, idle);
}

}  // namespace
