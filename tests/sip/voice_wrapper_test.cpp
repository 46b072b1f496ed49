// A call's voice wrapper over the real engine, and the engine trace lines
// that reach the log.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <plat/thread.h>
#include <plat/user.h>
#include <plat/wait.h>

#include <future>
#include <thread>

#include "core/log.h"
#include "core/msgloop.h"
#include "fake_voice_host.h"
#include "engine/voice/voe_codec_impl.h"
#include "engine/voice/voice_engine.h"
#include "sip/voice_engine_host.h"
#include "testing/free_port.h"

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
  // A port another process may hold is tried again elsewhere.
  ASSERT_NE(0, qorhs::testing::BindFreeEvenPort([&](int port) { return voice_.SetLocalReceiver(port) == 0; }));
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
  // Lines are posted only for a log that takes them.
  const std::string path = ::testing::TempDir() + "qorhs_ve_trace_" + std::to_string(GetCurrentProcessId()) + ".log";
  LogOpen(LogGlobal(), path.c_str(), TRUE);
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
  LogClose(LogGlobal());
  std::remove(path.c_str());
  EXPECT_GE(idle, 2u);
  EXPECT_GE(during, 1u);
  EXPECT_LT(during, idle);
}

// Collects the log lines of one test.
class WrapperLog {
 public:
  WrapperLog() { previous_ = SetLogSink(&WrapperLog::Sink, this, &previousContext_); }
  ~WrapperLog() { SetLogSink(previous_, previousContext_); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

 private:
  static void Sink(const char* line, void* context) {
    auto* self = static_cast<WrapperLog*>(context);
    std::lock_guard<std::mutex> g(self->mu_);
    self->lines_.push_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink previous_ = nullptr;
  void* previousContext_ = nullptr;
};

// Each wrapper's log lines carry its own identity, never 00000000.
TEST_F(VoiceWrapperTest, LogLinesNameTheirWrapper) {
  SIPVOICEENGINE other;
  other.SetHost(host_);
  ASSERT_NE(0u, voice_.Id());
  ASSERT_NE(0u, other.Id());
  ASSERT_NE(voice_.Id(), other.Id());
  WrapperLog log;
  ASSERT_EQ(1, voice_.Initialize());
  ASSERT_EQ(1, other.Initialize());
  other.Finalize();
  other.SetHost(nullptr);
  char mine[64], theirs[64];
  std::snprintf(mine, sizeof mine, "SIPVOICEENGINE (%08X) Initialize: CreateChannel: ", voice_.Id());
  std::snprintf(theirs, sizeof theirs, "SIPVOICEENGINE (%08X) Initialize: CreateChannel: ", other.Id());
  size_t found = 0;
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(std::string::npos, line.find("SIPVOICEENGINE (00000000)")) << line;
    found += line.find(mine) != std::string::npos;
    found += line.find(theirs) != std::string::npos;
  }
  EXPECT_EQ(2u, found);
}

// Finalize says in the log what it did: the channel it deleted, then, the
// second time, that there was nothing to do.
TEST_F(VoiceWrapperTest, FinalizeLogsWhatItDid) {
  WrapperLog log;
  ASSERT_EQ(1, voice_.Initialize());
  const int32_t channel = voice_.Channel();
  ASSERT_NE(-1, channel);
  EXPECT_EQ(1, voice_.Finalize());
  EXPECT_EQ(1, voice_.Finalize());
  char deleted[96], idle[96];
  std::snprintf(deleted, sizeof deleted, "SIPVOICEENGINE (%08X) Finalize: DeleteChannel: %d - OK!", voice_.Id(),
                channel);
  std::snprintf(idle, sizeof idle, "SIPVOICEENGINE (%08X) Finalize: Not initialized...", voice_.Id());
  std::vector<std::string> finalize;
  for (const std::string& line : log.Lines())
    if (line.find("Finalize: ") != std::string::npos) finalize.push_back(line.substr(line.find("SIPVOICEENGINE")));
  EXPECT_EQ((std::vector<std::string>{deleted, idle}), finalize);
}

// The telephone-event payload type of the call is the one events are
// received at too, not only sent at: the engine's table has 106, our offers
// and most peers 101.
TEST_F(VoiceWrapperTest, DtmfPayloadTypeIsTheReceivedOneToo) {
  ASSERT_EQ(1, voice_.Initialize());
  const int32_t channel = voice_.Channel();
  for (int payload : {101, 96}) {
    ASSERT_EQ(0, voice_.SetDTMFPayloadType(static_cast<uint8_t>(payload)));
    vox::CodecInst te{};
    std::snprintf(te.plname, sizeof te.plname, "%s", "telephone-event");
    te.plfreq = 8000;
    te.channels = 1;
    te.pltype = -1;
    ASSERT_EQ(0, host_->codec->GetRecPayloadType(channel, te));
    EXPECT_EQ(payload, te.pltype);
  }
}

// A host that refuses telephone events, as the engine does, until its
// channel sends.
class StartingHost : public sipcall::FakeVoiceHost {
 public:
  int32_t LastError() override { return sending_ ? 0 : 8027; }
  int32_t SetSendCodec(int32_t, const SIPCodecInst&) override { return 0; }
  int32_t SetRecPayloadType(int32_t, const SIPCodecInst&) override { return 0; }
  int32_t StartSend(int32_t) override {
    sending_ = true;
    return 0;
  }
  int32_t StartReceive(int32_t) override { return 0; }
  int32_t StopSend(int32_t ch) override {
    sending_ = false;
    return FakeVoiceHost::StopSend(ch);
  }
  int32_t SendTelephoneEvent(int32_t ch, int32_t ev, bool oob, int32_t ms, int32_t db) override {
    if (!sending_) return -1;
    return FakeVoiceHost::SendTelephoneEvent(ch, ev, oob, ms, db);
  }
  // The events the channel took, in order.
  std::vector<std::string> Sent() {
    std::vector<std::string> sent;
    for (const std::string& c : Calls())
      if (c.rfind("SendTelephoneEvent ", 0) == 0) sent.push_back(c);
    return sent;
  }

 private:
  std::atomic<bool> sending_{false};
};

// Digits sent while the call's media is still starting (the page sends
// one as it learns the call was answered) go out, in order and each once,
// as soon as the network starts; a wrapper finalized first sends none.
TEST(VoiceWrapperDigits, DigitsBeforeTheNetworkStartsGoOutWithIt) {
  auto starting = std::make_unique<StartingHost>();
  StartingHost& host = *starting;
  auto wrapper = std::make_unique<SIPVOICEENGINE>();
  SIPVOICEENGINE& voice = *wrapper;
  voice.SetHost(&host);
  ASSERT_EQ(1, voice.Initialize());
  voice.SetSendCodec(sipcall::Codec(103, "ISAC", 16000, 480, 1, 32000));
  EXPECT_EQ(0, voice.SendDTMF(3, true));
  EXPECT_EQ(0, voice.SendDTMF(11, false));
  EXPECT_TRUE(host.Sent().empty());
  ASSERT_EQ(0, voice.StartNetwork());
  EXPECT_EQ((std::vector<std::string>{"SendTelephoneEvent 3 out 160 10 ch0", "SendTelephoneEvent 11 in 160 10 ch0"}),
            host.Sent());
  EXPECT_EQ(0, voice.SendDTMF(5, true));
  EXPECT_EQ(3u, host.Sent().size());
  EXPECT_EQ("SendTelephoneEvent 5 out 160 10 ch0", host.Sent().back());
  // A media restart (a new session on the same call) sends each digit once.
  EXPECT_EQ(0, voice.StopNetwork());
  ASSERT_EQ(0, voice.StartNetwork());
  EXPECT_EQ(3u, host.Sent().size());
  // Digits of a call that ends before its media starts are dropped; a
  // queue as long as the engine's own refuses the next digit.
  EXPECT_EQ(0, voice.StopNetwork());
  for (int digit = 0; digit < 20; ++digit) EXPECT_EQ(0, voice.SendDTMF(digit % 16, true)) << digit;
  EXPECT_EQ(-1, voice.SendDTMF(7, true));
  voice.Finalize();
  ASSERT_EQ(1, voice.Initialize());
  ASSERT_EQ(0, voice.StartNetwork());
  EXPECT_EQ(3u, host.Sent().size());
  voice.Release();
  voice.SetHost(nullptr);
}

// A host whose network start fails at StartSend with a given engine error.
class DeniedMicrophoneHost : public sipcall::FakeVoiceHost {
 public:
  int32_t LastError() override { return 8081; }
  int32_t SetSendCodec(int32_t, const SIPCodecInst&) override { return 0; }
  int32_t SetRecPayloadType(int32_t, const SIPCodecInst&) override { return 0; }
  int32_t StartSend(int32_t) override { return -1; }
};

// The application's main window on a thread of its own, keeping the
// microphone notices it receives.
class NoticeWindow {
 public:
  NoticeWindow() {
    message_ = RegisterWindowMessageA("CMSG_QORHSMICACCESSDENIED");
    std::promise<HWND> ready;
    thread_ = std::thread([this, &ready] {
      static bool registered = [] {
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = Proc;
        wc.lpszClassName = "SIPMicNoticeWindow";
        return RegisterClassExA(&wc) != 0;
      }();
      (void)registered;
      HWND h = CreateWindowExA(0, "SIPMicNoticeWindow", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
      SetWindowLongPtrA(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      ready.set_value(h);
      MSG m;
      while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
      DestroyWindow(h);
    });
    window_ = ready.get_future().get();
    threadId_ = GetWindowThreadProcessId(window_, nullptr);
    QORSetMainWindow(window_);
  }
  ~NoticeWindow() {
    QORSetMainWindow(nullptr);
    PostThreadMessageA(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }
  // The notices handled so far as (wParam, lParam), after those posted
  // before this call reached the window: it waits for a posted marker, as a
  // thread takes sent messages before posted ones but posted ones in order.
  std::vector<std::pair<WPARAM, LPARAM>> Notices() {
    HANDLE handled = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (PostMessageA(window_, WM_APP, 0, reinterpret_cast<LPARAM>(handled))) {
      EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(handled, 10000));
    }
    CloseHandle(handled);
    std::lock_guard<std::mutex> g(mu_);
    return notices_;
  }

 private:
  static LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<NoticeWindow*>(GetWindowLongPtrA(h, GWLP_USERDATA));
    if (m == WM_APP) {
      SetEvent(reinterpret_cast<HANDLE>(l));
      return 0;
    }
    if (self && m == self->message_) {
      std::lock_guard<std::mutex> g(self->mu_);
      self->notices_.emplace_back(w, l);
      return 0;
    }
    return DefWindowProcA(h, m, w, l);
  }
  UINT message_ = 0;
  std::mutex mu_;
  std::vector<std::pair<WPARAM, LPARAM>> notices_;
  std::thread thread_;
  HWND window_ = nullptr;
  DWORD threadId_ = 0;
};

// The wrappers below live on the heap: a mutex on the stack at an address an
// earlier test's lock used looks like that lock to ThreadSanitizer.

// A network start refused at StartSend tells the main window, with the
// engine's error, and undoes the start; earlier refusals say nothing there.
TEST(VoiceWrapperNotices, RefusedStartSendPostsTheMicrophoneNotice) {
  NoticeWindow window;
  auto denied = std::make_unique<DeniedMicrophoneHost>();
  DeniedMicrophoneHost& host = *denied;
  auto wrapper = std::make_unique<SIPVOICEENGINE>();
  SIPVOICEENGINE& voice = *wrapper;
  voice.SetHost(&host);
  ASSERT_EQ(1, voice.Initialize());
  voice.SetSendCodec(sipcall::Codec(0, "PCMU", 8000, 160, 1, 64000));
  EXPECT_NE(0, voice.StartNetwork());
  EXPECT_EQ((std::vector<std::pair<WPARAM, LPARAM>>{{0, 8081}}), window.Notices());
  EXPECT_EQ(0, host.Count("StopSend")) << "nothing was sending";
  // A failure before StartSend (no codec interface) posts nothing.
  host.hasCodec = false;
  EXPECT_NE(0, voice.StartNetwork());
  EXPECT_EQ(1u, window.Notices().size());
  voice.Release();
  voice.SetHost(nullptr);
}

// A private host, handed over to the wrapper, ends with the wrapper's
// Release (its channel first); a host the caller keeps is left alone.
TEST(VoiceWrapperRelease, PrivateHostIsDestroyedWithTheWrapper) {
  struct CountedHost : sipcall::FakeVoiceHost {
    explicit CountedHost(int* gone, int* shutdowns) : gone_(gone), shutdowns_(shutdowns) {}
    ~CountedHost() override { ++*gone_; }
    void Shutdown() override { ++*shutdowns_; }
    int* gone_;
    int* shutdowns_;
  };
  int gone = 0, shutdowns = 0;
  {
    auto wrapper = std::make_unique<SIPVOICEENGINE>();
  SIPVOICEENGINE& voice = *wrapper;
    auto* host = new CountedHost(&gone, &shutdowns);
    voice.AdoptHost(host);
    ASSERT_EQ(1, voice.Initialize());
    const int32_t before = SIPInitializedVoiceWrappers();
    voice.Release();
    EXPECT_EQ(1, gone);
    EXPECT_EQ(1, shutdowns);
    EXPECT_EQ(before - 1, SIPInitializedVoiceWrappers()) << "finalized first";
    EXPECT_EQ(SIPGetVoiceHost(), voice.Host()) << "the shared host again";
    voice.Release();
    EXPECT_EQ(1, gone) << "freed once";
  }
  EXPECT_EQ(1, gone);
  {
    // The destructor releases too.
    auto wrapper = std::make_unique<SIPVOICEENGINE>();
  SIPVOICEENGINE& voice = *wrapper;
    voice.AdoptHost(new CountedHost(&gone, &shutdowns));
    ASSERT_EQ(1, voice.Initialize());
  }
  EXPECT_EQ(2, gone);
  {
    auto keptHost = std::make_unique<CountedHost>(&gone, &shutdowns);
    CountedHost& kept = *keptHost;
    auto wrapper = std::make_unique<SIPVOICEENGINE>();
  SIPVOICEENGINE& voice = *wrapper;
    voice.SetHost(&kept);
    ASSERT_EQ(1, voice.Initialize());
    voice.Release();
    EXPECT_EQ(2, gone);
    EXPECT_EQ(2, shutdowns);
    EXPECT_EQ(1, kept.Count("DeleteChannel")) << "the channel still goes";
    voice.SetHost(nullptr);
  }
  // A real engine handed over: its engine ends with the wrapper (a leak
  // shows under the sanitizers).
  {
    auto wrapper = std::make_unique<SIPVOICEENGINE>();
  SIPVOICEENGINE& voice = *wrapper;
    VoiceEngineHost* engine = VoiceEngineHost::Create(new VoiceEngineHost, "");
    ASSERT_NE(nullptr, engine->engine);
    voice.AdoptHost(engine);
    ASSERT_EQ(1, voice.Initialize());
    EXPECT_NE(-1, voice.Channel());
    voice.Release();
    EXPECT_EQ(-1, voice.Channel());
  }
}

}  // namespace
