// The sound group of window.external in a real page: argument counts, file
// information, plays that fail with their codes, a synchronous play, and an
// asynchronous play whose end reaches the page with its handle.
#include "sound/sound_group.h"

#include "../htmlhost/container_fixture.h"
#include "script/qorhs.h"
#include "sound/play_job.h"

#include <plat/testing/audio.h>
#include <plat/testing/clock.h>

#include <chrono>
#include <thread>

namespace {

void PutSoundLE(std::vector<uint8_t>& b, size_t at, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// One second of 8 kHz mono 16-bit sound.
void WriteSecond(const std::string& path) {
  std::vector<uint8_t> b(44 + 16000);
  std::memcpy(&b[0], "RIFF", 4);
  PutSoundLE(b, 4, 36 + 16000, 4);
  std::memcpy(&b[8], "WAVEfmt ", 8);
  PutSoundLE(b, 16, 16, 4);
  PutSoundLE(b, 20, 1, 2);
  PutSoundLE(b, 22, 1, 2);
  PutSoundLE(b, 24, 8000, 4);
  PutSoundLE(b, 28, 16000, 4);
  PutSoundLE(b, 32, 2, 2);
  PutSoundLE(b, 34, 16, 2);
  std::memcpy(&b[36], "data", 4);
  PutSoundLE(b, 40, 16000, 4);
  for (size_t i = 44; i < b.size(); i += 2) PutSoundLE(b, i, 3000, 2);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                               static_cast<std::streamsize>(b.size()));
}

class SoundGroup : public PageHostTest {
 protected:
  void SetUp() override {
    clock_.set_sleep_advances(true);
    QORHSInstallSoundGroup();
    StartHost("qorhs_soundgroup_");
    WriteSecond(dir_ + "/second.wav");
    const std::string page = WritePage(
        "<html><head><script>var __r = ''; var ends = 0; var kept = null;"
        "function QOROnPlaySoundFinalize(h) { ends++; kept = h; __r = 'end:' + typeof h; }"
        "var rings = 0; function QOROnPlayRTTTLFinalize(h) { rings++; kept = h; }"
        "function list(a) { return new VBArray(a).toArray(); }"
        "</script></head><body></body></html>");
    w_ = OpenPage("SoundGroup", page);
    ASSERT_NE(w_, nullptr);
  }
  void TearDown() override {
    if (w_) DestroyWindow(w_);
    Pump();
    StopBrowser();
    StopHost();
    QORHSSetGroupCallback(QORHS_GROUP_SOUND, nullptr);
    QORSetContainerMessageHandler(QORPlaySoundFinalizeMessage(), nullptr);
    QORHandleSetKindProcs(kQORHandleKindPlaySound, QORHandleKindProcs{});
  }
  std::string Ev(const std::string& code) { return Eval(w_, Wide(code).c_str()); }
  // The page's path form of a file in the test folder, as a script string.
  std::string File(const std::string& name) { return "'" + dir_ + "/" + name + "'"; }

  plat::testing::AudioScope scope_;
  plat::testing::VirtualClock clock_;
  plat::testing::ScopedAudioEndpoints eps_{"render:Speakers=null"};
  HWND w_ = nullptr;
};

TEST_F(SoundGroup, OneArgumentTooManyIsRefused) {
  const struct {
    const char* name;
    int count;
  } members[] = {{"QORPlaySound", 9},        {"QORGetSoundInfo", 2},     {"QORSetSoundInfo", 4},
                 {"QORSetSoundPassword", 3}, {"QORSetSoundPosition", 2}, {"QORStopSound", 1},
                 {"QORPauseSound", 1},       {"QORResumeSound", 1},      {"QORPlayRTTTL", 9},
                 {"QORPauseRTTTL", 1},       {"QORResumeRTTTL", 1},      {"QORStopRTTTL", 1}};
  for (const auto& m : members) {
    std::string args;
    for (int i = 0; i <= m.count; ++i) args += i ? ",0" : "0";
    EXPECT_EQ(Ev(std::string("(function(){ try { external.") + m.name + "(" + args +
                 "); return 'ran'; } catch (e) { return e.number; } })()"),
              std::to_string(static_cast<LONG>(DISP_E_BADPARAMCOUNT)))
        << m.name;
  }
}

TEST_F(SoundGroup, FileInformationAndProtection) {
  EXPECT_EQ(Ev("list(external.QORGetSoundInfo(" + File("second.wav") + ", 0)).join()"),
            "0,1,1,8000,16000,2,16,1000,false,");
  EXPECT_EQ(Ev("list(external.QORGetSoundInfo(" + File("missing.wav") + ", 0)).join()"), "2");
  EXPECT_EQ(Ev("list(external.QORSetSoundInfo(" + File("second.wav") + ", '', 'hello', 0)).join()"), "0");
  EXPECT_EQ(Ev("external.QORSetSoundPassword(" + File("second.wav") + ", '', 'secret')"), "0");
  EXPECT_EQ(Ev("list(external.QORGetSoundInfo(" + File("second.wav") + ", 0)).slice(8).join()"), "true,hello");
  EXPECT_EQ(Ev("list(external.QORPlaySound(null, -1, " + File("second.wav") + ", 'wrong', 0, 0, 0, 1, 0)).join()"),
            "501");
  EXPECT_EQ(Ev("list(external.QORPlaySound(null, -1, " + File("second.txt") + ", '', 0, 0, 0, 1, 0)).join()"),
            "2");
  // A synchronous play answers with its handle after the end; no event.
  EXPECT_EQ(Ev("(function(){ var r = list(external.QORPlaySound(null, -1, " + File("second.wav") +
               ", 'secret', 0, 0, 0, 1, 0)); return r[0] + ':' + typeof r[1]; })()"),
            "0:object");
  Pump();
  EXPECT_EQ(Ev("ends"), "0");
  // Members that take a play handle answer 2 for anything else.
  EXPECT_EQ(Ev("external.QORPauseSound(5)"), "2");
  EXPECT_EQ(Ev("list(external.QORStopSound('x')).join()"), "2");
}

TEST_F(SoundGroup, AsyncPlayEndsWithOneEventAndStopsThroughItsHandle) {
  EXPECT_EQ(Ev("(function(){ var r = list(external.QORPlaySound(null, -1, " + File("second.wav") +
               ", '', 0, 0, 0, 1, 1)); window.h = r[1]; return r[0]; })()"),
            "0");
  // The job's thread plays on the clock it moves itself; the page gets the
  // end event through its window's messages.
  for (int i = 0; i < 60000 && Ev("ends") == "0"; ++i) {
    Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(Ev("ends"), "1");
  EXPECT_EQ(Ev("__r"), "end:object");
  EXPECT_EQ(Ev("external.QORSetSoundPosition(h, 100)"), "0");
  EXPECT_EQ(Ev("list(external.QORStopSound(h)).join()"), "0");
  // The handle is gone with the stop.
  EXPECT_EQ(Ev("list(external.QORStopSound(h)).join()"), "2");
}

// Ring tones play while the call waits; the end event comes for a played
// text and for one that stops the parse.
TEST_F(SoundGroup, RingTonesEndWithOneEventEach) {
  EXPECT_EQ(Ev("(function(){ var r = list(external.QORPlayRTTTL(null, -1, 'x:d=4,o=5,b=100:c,e,g', 'l', 0, 0, 0,"
               " 1, 1)); window.t = r[1]; return r[0] + ':' + typeof r[1]; })()"),
            "0:object");
  Pump();
  EXPECT_EQ(Ev("rings"), "1");
  EXPECT_EQ(Ev("external.QORPauseRTTTL(t) + ',' + external.QORResumeRTTTL(t) + ',' + external.QORStopRTTTL(t)"),
            "0,0,0");
  EXPECT_EQ(Ev("external.QORPauseRTTTL(5)"), "2");
  EXPECT_EQ(Ev("list(external.QORPlayRTTTL(null, -1, 'x:d=0,o=5,b=100:c', '', 0, 0, 0, 1, 0)).join()"), "2");
  Pump();
  EXPECT_EQ(Ev("rings"), "2");
}

}  // namespace
