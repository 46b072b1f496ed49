// Pages whose window.external has the sound group, on the virtual clock,
// with a folder of their own and a one-second sound file in it.
#pragma once
#include "sound/sound_group.h"

#include "../htmlhost/container_fixture.h"
#include "script/handle_object.h"
#include "script/qorhs.h"
#include "sound/play_job.h"

#include <plat/testing/audio.h>
#include <plat/testing/clock.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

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
    QORHandleSetKindProcs(kQORHandleKindRecordWave, QORHandleKindProcs{});
    QORHandleSetKindProcs(kQORHandleKindMixer, QORHandleKindProcs{});
    QORHSSetSoundGroupProcs(SoundGroupProcs{});
  }
  std::string Ev(const std::string& code) { return Eval(w_, Wide(code).c_str()); }
  // Moves the clock in steps of 10 ms, serving this window thread's messages
  // (a capture thread asks it for its container), until the recording file
  // holds at least the given bytes of samples. A step a capture thread misses
  // only moves its capture cursor on.
  void CaptureInto(const std::string& path, size_t bytes) {
    for (int i = 0; i < 20000 && FileSize(path) < 44 + bytes; ++i) {
      Pump();
      clock_.WaitForBlocked(1, 20);
      clock_.Advance(10);
    }
    ASSERT_GE(FileSize(path), 44 + bytes);
  }
  static size_t FileSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<size_t>(in.tellg()) : 0;
  }
  // The page's path form of a file in the test folder, as a script string.
  std::string File(const std::string& name) { return "'" + dir_ + "/" + name + "'"; }

  plat::testing::AudioScope scope_;
  plat::testing::VirtualClock clock_;
  plat::testing::ScopedAudioEndpoints eps_{"render:Speakers=null"};
  HWND w_ = nullptr;
};

}  // namespace
