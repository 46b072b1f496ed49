// The sound group of window.external in a real page: argument counts, file
// information, plays that fail with their codes, a synchronous play, an
// asynchronous play whose end reaches the page with its handle, recordings
// kept in memory and saved, devices, default devices and mixers.
#include "sound_group_fixture.h"

#include <plat/mixer.h>

#include <chrono>
#include <thread>

namespace {



TEST_F(SoundGroup, OneArgumentTooManyIsRefused) {
  const struct {
    const char* name;
    int count;
  } members[] = {{"QORPlaySound", 9},        {"QORGetSoundInfo", 2},     {"QORSetSoundInfo", 4},
                 {"QORSetSoundPassword", 3}, {"QORSetSoundPosition", 2}, {"QORStopSound", 1},
                 {"QORPauseSound", 1},       {"QORResumeSound", 1},      {"QORPlayRTTTL", 9},
                 {"QORPauseRTTTL", 1},       {"QORResumeRTTTL", 1},      {"QORStopRTTTL", 1},
                 {"QORRecordSound", 9},      {"QORSaveRawSound", 3},     {"QORBeep", 3},
                 {"QORQueryAudioDevices", 2}, {"QORQueryPreferredAudioDevices", 0},
                 {"QORSetDefaultAudioDevice", 3}, {"QOROpenMixer", 1}, {"QORMixerPerformAction", 6},
                 {"QORCloseMixer", 1}};
  EXPECT_EQ(std::size(members), 21u);
  for (const auto& m : members) {
    std::string args;
    for (int i = 0; i <= m.count; ++i) args += i ? ",0" : "0";
    // One argument fewer is refused as well.
    if (m.count > 0) {
      std::string fewer;
      for (int i = 0; i + 1 < m.count; ++i) fewer += i ? ",0" : "0";
      EXPECT_EQ(Ev(std::string("(function(){ try { external.") + m.name + "(" + fewer +
                   "); return 'ran'; } catch (e) { return e.number; } })()"),
                std::to_string(static_cast<LONG>(DISP_E_BADPARAMCOUNT)))
          << m.name << " with fewer";
    }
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

namespace {


std::vector<uint8_t> GroupFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t GroupWord(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

using SoundGroupMembers = SoundGroup;

// A recording kept in memory and in a file at once: the memory sound saved
// gives the very file the recording wrote (header, enciphered samples and
// trailer with the key check); "+" appends to a saved sound.
TEST_F(SoundGroupMembers, RecordingInMemorySavesAsTheRecordedFile) {
  plat::testing::ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=tone:440:-6");
  EXPECT_EQ(Ev("(function(){ var r = list(external.QORRecordSound(-1, 0, 1, 8000, 16, " + File("rec.wav") +
               ", 'secret', 1, 0)); window.rec = r[1]; return r[0] + ':' + typeof r[1]; })()"),
            "0:object");
  CaptureInto(dir_ + "/rec.wav", 50 * 160);
  EXPECT_EQ(Ev("(function(){ var r = list(external.QORStopSound(rec)); window.mem = r[1];"
               " return r[0] + ':' + typeof r[1]; })()"),
            "0:object");
  EXPECT_EQ(Ev("external.QORSaveRawSound(mem, " + File("saved.wav") + ", 0)"), "0");
  const std::vector<uint8_t> recorded = GroupFileBytes(dir_ + "/rec.wav");
  const std::vector<uint8_t> saved = GroupFileBytes(dir_ + "/saved.wav");
  ASSERT_GT(recorded.size(), 44u + 4114u);
  const uint32_t data = GroupWord(recorded, 40);
  EXPECT_GT(data, 0u);
  EXPECT_EQ(data % 160, 0u);
  EXPECT_EQ(recorded.size(), 44u + data + 4114u);
  EXPECT_TRUE(saved == recorded);
  // The saved sound opens with the recording's password only.
  EXPECT_EQ(Ev("list(external.QORPlaySound(null, -1, " + File("saved.wav") + ", 'wrong', 0, 0, 0, 1, 0)).join()"),
            "501");
  // "+" continues the saved file: twice the samples, one trailer.
  EXPECT_EQ(Ev("external.QORSaveRawSound(mem, '+' + " + File("saved.wav") + ", 0)"), "0");
  const std::vector<uint8_t> twice = GroupFileBytes(dir_ + "/saved.wav");
  ASSERT_GE(twice.size(), 44u);
  EXPECT_EQ(GroupWord(twice, 40), 2 * data);
  EXPECT_EQ(twice.size(), 44u + 2 * data + 4114u);
  // The recording handle went with the stop; only sounds in memory are saved;
  // a file that cannot be made is no saved sound.
  EXPECT_EQ(Ev("list(external.QORStopSound(rec)).join()"), "2");
  EXPECT_EQ(Ev("external.QORSaveRawSound(rec, " + File("other.wav") + ", 0)"), "2");
  EXPECT_EQ(Ev("external.QORSaveRawSound(5, " + File("other.wav") + ", 0)"), "2");
  EXPECT_EQ(Ev("external.QORSaveRawSound(mem, '" + dir_ + "/no/such/other.wav', 0)"), "2");
}

// A recording without path answers its sound in memory; saved, it is a plain
// WAV file of the recorded format with a trailer and no key check.
TEST_F(SoundGroupMembers, RecordingWithoutPathSavesAPlainFile) {
  plat::testing::ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=tone:440:-6");
  EXPECT_EQ(Ev("(function(){ window.rec = list(external.QORRecordSound(-1, 0, 1, 8000, 16, '', '', 1, 0))[1];"
               " return typeof rec; })()"),
            "object");
  // A recording into a file beside it shows the capture going on.
  EXPECT_EQ(Ev("(function(){ window.gauge = list(external.QORRecordSound(-1, 0, 1, 8000, 16, " + File("gauge.wav") +
               ", '', 1, 0))[1]; return typeof gauge; })()"),
            "object");
  CaptureInto(dir_ + "/gauge.wav", 50 * 160);
  EXPECT_EQ(Ev("(function(){ var r = list(external.QORStopSound(rec)); window.mem = r[1];"
               " return r[0] + ':' + typeof r[1]; })()"),
            "0:object");
  EXPECT_EQ(Ev("external.QORSaveRawSound(mem, " + File("raw.wav") + ", 0)"), "0");
  const std::vector<uint8_t> saved = GroupFileBytes(dir_ + "/raw.wav");
  ASSERT_GT(saved.size(), 44u);
  const uint32_t data = GroupWord(saved, 40);
  EXPECT_GT(data, 0u);
  EXPECT_EQ(saved.size(), 44u + data + 4114u);
  EXPECT_EQ(Ev("list(external.QORGetSoundInfo(" + File("raw.wav") + ", 0)).slice(0, 7).join() + ':' +"
               " list(external.QORGetSoundInfo(" + File("raw.wav") + ", 0))[8]"),
            "0,1,1,8000,16000,2,16:false");
  // The tone is in the samples.
  int peak = 0;
  for (size_t i = 44; i + 1 < 44 + data; i += 2)
    peak = std::max(peak, std::abs(static_cast<int>(static_cast<int16_t>(saved[i] | (saved[i + 1] << 8)))));
  EXPECT_GT(peak, 10000);
  // The sound in memory plays like a file; a handle of another kind is no sound.
  const std::vector<std::string> ids = plat::testing::AudioEndpointIds("render:Speakers=null;capture:Mic=tone:440:-6");
  ASSERT_FALSE(ids.empty());
  const uint64_t before = plat::testing::Rendered(ids[0]);
  EXPECT_EQ(Ev("(function(){ var r = list(external.QORPlaySound(mem, -1, '', '', 0, 0, 0, 1, 0));"
               " return r[0] + ':' + typeof r[1]; })()"),
            "0:object");
  EXPECT_GE(plat::testing::Rendered(ids[0]) - before, data / 2);
  EXPECT_EQ(Ev("list(external.QORPlaySound(gauge, -1, '', '', 0, 0, 0, 1, 0)).join()"), "2");
}

TEST_F(SoundGroupMembers, DevicesInOrderWithTheirMixers) {
  // The fixture's machine has speakers and no wave input device.
  EXPECT_EQ(Ev("list(external.QORQueryAudioDevices(0, 0)).join()"), "104");
  EXPECT_EQ(Ev("list(external.QORQueryAudioDevices(5, 0)).join()"), "2");
  EXPECT_EQ(Ev("list(external.QORQueryAudioDevices(-1, 0)).join()"), "2");
  EXPECT_EQ(Ev("list(external.QORQueryPreferredAudioDevices()).join()"), "0,4294967295,0");
  plat::testing::ScopedAudioEndpoints eps("render:Front=null;render:Back=null;capture:Mic=silence");
  const std::string device = "function(k, i) { return list(list(external.QORQueryAudioDevices(k, 0))[i + 1]); }";
  EXPECT_EQ(Ev("list(external.QORQueryAudioDevices(1, 0)).length"), "3");
  // Index, mixer id, manufacturer, product, driver version, name, empty text,
  // interface path, formats, channels.
  EXPECT_EQ(Ev("(function(){ var d = (" + device + ")(1, 1); return d.slice(0, 7).join() + '|' + d.slice(8).join(); })()"),
            "1,1,1,100,1536,Back,|49152,2");
  EXPECT_EQ(Ev("(function(){ var d = (" + device + ")(0, 0); return d.slice(0, 7).join() + '|' + d.slice(8).join(); })()"),
            "0,2,1,101,1536,Mic,|49152,2");
  EXPECT_EQ(Ev("(" + device + ")(0, 0)[7].indexOf('\\\\\\\\?\\\\SWD#MMDEVAPI#')"), "0");
  // Mixers: the render mixers in wave-out order, then the capture mixers.
  EXPECT_EQ(Ev("list(external.QORQueryAudioDevices(2, 0)).length"), "4");
  EXPECT_EQ(Ev("(function(){ var d = (" + device + ")(2, 2); return [d[0], d[1], d[3], d[6]].join(); })()"),
            "2,2,104,");
  // A mixer's interface path is its endpoint's: the capture mixer's is the
  // wave input device's, the second render mixer's the second output's.
  EXPECT_EQ(Ev("(" + device + ")(2, 2)[7] === (" + device + ")(0, 0)[7]"), "-1");
  EXPECT_EQ(Ev("(" + device + ")(2, 1)[7] === (" + device + ")(1, 1)[7]"), "-1");
  EXPECT_EQ(Ev("(" + device + ")(2, 0)[7] === (" + device + ")(1, 1)[7]"), "0");
  EXPECT_EQ(Ev("list(external.QORQueryPreferredAudioDevices()).join()"), "0,0,0");
}

TEST_F(SoundGroupMembers, DefaultDevicesAreStoredAppliedAndUsed) {
  plat::testing::ScopedAudioEndpoints eps("render:Front=null;render:Back=null");
  const std::vector<std::string> ids = plat::testing::AudioEndpointIds("render:Front=null;render:Back=null");
  ASSERT_EQ(ids.size(), 2u);
  SharedHandle<QORBASECONTAINER> container = GetWindowContainer(w_);
  ASSERT_TRUE(container.HasObject());
  // Without a voice-engine host the index is stored and the answer is 2.
  EXPECT_EQ(Ev("external.QORSetDefaultAudioDevice(1, 1, 0)"), "2");
  EXPECT_EQ(container->playoutDevice.load(), 1);
  EXPECT_EQ(Ev("external.QORSetDefaultAudioDevice(2, 1, 0)"), "2");
  // A play on device -1 goes to the chosen device.
  const uint64_t front = plat::testing::Rendered(ids[0]), back = plat::testing::Rendered(ids[1]);
  EXPECT_EQ(Ev("list(external.QORPlaySound(null, -1, " + File("second.wav") + ", '', 0, 0, 0, 1, 0))[0]"), "0");
  EXPECT_EQ(plat::testing::Rendered(ids[0]), front);
  EXPECT_GT(plat::testing::Rendered(ids[1]), back);
  // With a host, its answer comes back.
  static std::vector<std::pair<LONG, LONG>> applied;
  applied.clear();
  SoundGroupProcs procs;
  procs.applyDefaultDevice = [](HWND, LONG kind, LONG index, LONG* answer) {
    applied.emplace_back(kind, index);
    *answer = index == 7 ? -1 : 0;
    return true;
  };
  QORHSSetSoundGroupProcs(procs);
  EXPECT_EQ(Ev("external.QORSetDefaultAudioDevice(0, 1, 0) + ',' + external.QORSetDefaultAudioDevice(1, 7, 0)"),
            "0,-1");
  EXPECT_EQ(container->recordingDevice.load(), 1);
  EXPECT_EQ(container->playoutDevice.load(), 7);
  EXPECT_EQ(applied, (std::vector<std::pair<LONG, LONG>>{{0, 1}, {1, 7}}));
}

TEST_F(SoundGroupMembers, MixersOpenActAndClose) {
  static HMIXER seen = nullptr;
  static int32_t lastValue = 0;
  SoundGroupProcs procs;
  procs.mixerAction = [](HMIXER__* mixer, int32_t* value, DWORD destination, DWORD, int operation) {
    seen = mixer;
    if (operation & 1)
      *value = 77;
    else
      lastValue = *value;
    return destination == MIXERLINE_COMPONENTTYPE_DST_SPEAKERS ? 1 : 0;
  };
  // Without the action every operation fails.
  EXPECT_EQ(Ev("(function(){ window.m = list(external.QOROpenMixer(0))[1]; return typeof m; })()"), "object");
  EXPECT_EQ(Ev("list(external.QORMixerPerformAction(m, 4, 4, 0, 1, 0)).join()"), "2");
  QORHSSetSoundGroupProcs(procs);
  EXPECT_EQ(Ev("list(external.QOROpenMixer(9)).join()"), "2");
  EXPECT_EQ(Ev("list(external.QORMixerPerformAction(m, 4, 4, 0, 1, 0)).join()"), "0,77");
  EXPECT_EQ(Ev("list(external.QORMixerPerformAction(m, 4, 4, 50, 0, 0)).join()"), "0");
  EXPECT_EQ(lastValue, 50);
  EXPECT_EQ(Ev("list(external.QORMixerPerformAction(m, 4, 4, 1, 5, 0)).join()"), "0,77");
  EXPECT_EQ(Ev("list(external.QORMixerPerformAction(m, 4, 4, 0, 6, 0)).join()"), "2");
  EXPECT_EQ(Ev("list(external.QORMixerPerformAction(m, 7, 4, 0, 1, 0)).join()"), "2");
  EXPECT_EQ(Ev("list(external.QORMixerPerformAction(5, 4, 4, 0, 1, 0)).join()"), "2");
  UINT id = 99;
  ASSERT_EQ(mixerGetID(reinterpret_cast<HANDLE>(seen), &id, MIXER_OBJECTF_HMIXER), MMSYSERR_NOERROR);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(Ev("external.QORCloseMixer(m)"), "0");
  EXPECT_EQ(mixerGetID(reinterpret_cast<HANDLE>(seen), &id, MIXER_OBJECTF_HMIXER), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(Ev("external.QORCloseMixer(m)"), "2");
  EXPECT_EQ(Ev("external.QORCloseMixer(5)"), "2");
}

TEST_F(SoundGroupMembers, BeepWaitsItsLength) {
  plat::testing::ClearBeeps();
  const uint64_t before = clock_.NowNs();
  EXPECT_EQ(Ev("external.QORBeep(880, 250, 0)"), "0");
  EXPECT_GE(clock_.NowNs() - before, 250'000'000u);
  EXPECT_EQ(Ev("external.QORBeep(20, 250, 0)"), "2");
  const auto beeps = plat::testing::Beeps();
  ASSERT_EQ(beeps.size(), 2u);
  EXPECT_EQ(beeps[0].frequency, 880u);
  EXPECT_EQ(beeps[0].duration, 250u);
  EXPECT_EQ(beeps[1].frequency, 20u);
}

// A ring tone on device -2 plays through the beeper, note by note.
TEST_F(SoundGroupMembers, RingToneOnTheBeeper) {
  plat::testing::ClearBeeps();
  EXPECT_EQ(Ev("list(external.QORPlayRTTTL(null, -2, 'x:d=4,o=5,b=100:c,e,g', '', 0, 0, 0, 1, 0))[0]"), "0");
  Pump();
  EXPECT_EQ(Ev("rings"), "1");
  const auto beeps = plat::testing::Beeps();
  ASSERT_EQ(beeps.size(), 3u);
  const DWORD tones[] = {523, 659, 784};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(beeps[i].frequency, tones[i]) << i;
    EXPECT_EQ(beeps[i].duration, 600u) << i;
  }
}

}  // namespace
