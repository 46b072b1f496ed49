/*
 * Tests the wave output and input calls on simulated endpoints: device listing, opening, header
 * queues, positions, injected failures and error texts. A header goes through prepare, write or
 * add, done and unprepare, and the tests follow it by its flags. Tests that measure playing or
 * recording create a VirtualClock before the endpoints and move time by hand, so each amount of
 * audio is exact and the clock outlives the devices that use it. The shared fixture checks after
 * each test that nothing was leaked, so handles are closed within the test body.
 */
#include <gtest/gtest.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>
#include <plat/testing/wave.h>
#include <plat/wave.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/audio/wavfile.h"
#include "tests/platform/audio/narrow.h"
#include "testing/test_dir.h"

namespace wave_test {
namespace {

using plat::audio::Flow;
using plat::audio::ReadWavFile;
using plat::audio::WavData;
using plat::testing::AudioScope;
using plat::testing::ScopedAudioEndpoints;
using plat::testing::VirtualClock;

// Builds a 16-bit format whose derived fields agree with each other: 48000 Hz stereo gives 4 bytes
// per frame and 192000 bytes per second.
WAVEFORMATEX Pcm(DWORD rate, WORD channels) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = 16;
  f.nBlockAlign = static_cast<WORD>(channels * 2);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

using audio_test::Narrow;

// Read atomically because the device can change the flags while a header is queued, without any
// call from the test.
DWORD Flags(const WAVEHDR& h) { return std::atomic_ref<const DWORD>(h.dwFlags).load(); }

// A header together with the samples it points to. The header keeps a raw pointer into the vector,
// so a Buffer has to stay alive and in place, with its vector not resized, for as long as the
// header is queued. The size counts 16-bit samples and not frames, so stereo audio needs twice as
// many per millisecond.
struct Buffer {
  std::vector<int16_t> samples;
  WAVEHDR hdr{};
  explicit Buffer(size_t n, int16_t first = 0) : samples(n) {
    // A rising ramp makes lost, repeated or reordered samples visible: Buffer(80, 101) holds 101
    // to 180.
    for (size_t i = 0; i < n; ++i) samples[i] = static_cast<int16_t>(first + static_cast<int16_t>(i));
    hdr.lpData = reinterpret_cast<char*>(samples.data());
    // The length is in bytes, two per sample, so 80 samples give 160.
    hdr.dwBufferLength = static_cast<DWORD>(n * 2);
  }
};

class Wave : public ::testing::Test {
 protected:
  AudioScope scope_;
  // Runs after the test body has ended and its local endpoints and clock are gone, so whatever is
  // still open by then counts as a leak. The report is text, and an empty one means no leaks.
  void TearDown() override { EXPECT_EQ(scope_.Leaks(), ""); }
};

TEST_F(Wave, DevicesAreTheActiveEndpointsWithTheirIds) {
  const std::string config =
      "render:Speakers=null;render:A very long loudspeaker name that goes on=null;capture:Mic=null";
  ScopedAudioEndpoints eps(config);
  // IDs follow the config order: 0 and 1 are the two outputs and 2 is the microphone, although
  // that is wave input 0.
  const auto ids = plat::testing::AudioEndpointIds(config);
  ASSERT_EQ(waveOutGetNumDevs(), 2u);
  ASSERT_EQ(waveInGetNumDevs(), 1u);
  WAVEOUTCAPSW oc{};
  ASSERT_EQ(waveOutGetDevCapsW(1, &oc, sizeof oc), MMSYSERR_NOERROR);
  EXPECT_EQ(Narrow(oc.szPname), std::string("A very long loudspeaker name that goes on").substr(0, 31));
  EXPECT_EQ(oc.dwSupport, WAVECAPS_VOLUME | WAVECAPS_LRVOLUME);
  // Only the 48 kHz 16-bit formats are listed here, but that does not limit opening: the playback
  // tests below open an output at 8000 Hz.
  EXPECT_EQ(oc.dwFormats, WAVE_FORMAT_48M16 | WAVE_FORMAT_48S16);
  EXPECT_EQ(waveOutGetDevCapsW(2, &oc, sizeof oc), MMSYSERR_BADDEVICEID);
  WAVEINCAPSW ic{};
  ASSERT_EQ(waveInGetDevCapsW(0, &ic, sizeof ic), MMSYSERR_NOERROR);
  EXPECT_EQ(Narrow(ic.szPname), "Mic");

  // Function-instance ids: size in bytes with the NUL, then the text.
  for (UINT i = 0; i < 2; ++i) {
    ULONG size = 0;
    ASSERT_EQ(waveOutMessage(reinterpret_cast<HWAVEOUT>(static_cast<uintptr_t>(i)), DRV_QUERYFUNCTIONINSTANCEIDSIZE,
                             reinterpret_cast<DWORD_PTR>(&size), 0),
              MMSYSERR_NOERROR);
    EXPECT_EQ(size, (ids[i].size() + 1) * 2);
    // Filled with a visible character so that the terminator has to come from the call and not
    // from a zeroed buffer.
    std::vector<WCHAR> id(size / 2, u'x');
    ASSERT_EQ(waveOutMessage(reinterpret_cast<HWAVEOUT>(static_cast<uintptr_t>(i)), DRV_QUERYFUNCTIONINSTANCEID,
                             reinterpret_cast<DWORD_PTR>(id.data()), size),
              MMSYSERR_NOERROR);
    EXPECT_EQ(Narrow(id.data()), ids[i]);
    // A buffer one character short is refused, never overrun.
    EXPECT_EQ(waveOutMessage(reinterpret_cast<HWAVEOUT>(static_cast<uintptr_t>(i)), DRV_QUERYFUNCTIONINSTANCEID,
                             reinterpret_cast<DWORD_PTR>(id.data()), size - 2),
              MMSYSERR_INVALPARAM);
  }
  // A null handle is device index 0, here the microphone.
  ULONG size = 0;
  ASSERT_EQ(waveInMessage(nullptr, DRV_QUERYFUNCTIONINSTANCEIDSIZE, reinterpret_cast<DWORD_PTR>(&size), 0),
            MMSYSERR_NOERROR);
  EXPECT_EQ(size, (ids[2].size() + 1) * 2);
  {
    // The failure is tied to a function name and lasts until the end of this block.
    plat::testing::ScopedWaveFailure fail("waveOutMessage", MMSYSERR_NOTSUPPORTED);
    EXPECT_EQ(waveOutMessage(nullptr, DRV_QUERYFUNCTIONINSTANCEIDSIZE, reinterpret_cast<DWORD_PTR>(&size), 0),
              MMSYSERR_NOTSUPPORTED);
  }
  // The preset 9 shows that the mapper query really wrote the preferred index.
  DWORD preferred = 9, status = 9;
  ASSERT_EQ(waveOutMessage(reinterpret_cast<HWAVEOUT>(WAVE_MAPPER), DRVM_MAPPER_PREFERRED_GET,
                           reinterpret_cast<DWORD_PTR>(&preferred), reinterpret_cast<DWORD_PTR>(&status)),
            MMSYSERR_NOERROR);
  EXPECT_EQ(preferred, 0u);
}

TEST_F(Wave, OpenChecksDeviceFormatAndQuery) {
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  const WAVEFORMATEX good = Pcm(48000, 2);
  WAVEFORMATEX bad = Pcm(48000, 2);
  // Changes just the sample size and leaves the other fields as they were for 16 bits. The device
  // index is valid in these calls, so the error can only be about the format.
  bad.wBitsPerSample = 8;
  HWAVEOUT h = nullptr;
  EXPECT_EQ(waveOutOpen(&h, 5, &good, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(waveOutOpen(&h, 0, &bad, 0, 0, CALLBACK_NULL), WAVERR_BADFORMAT);
  EXPECT_EQ(waveOutOpen(&h, 0, &bad, 0, 0, WAVE_FORMAT_QUERY), WAVERR_BADFORMAT);
  // A query needs no place for a handle, since it checks the format without opening a stream.
  EXPECT_EQ(waveOutOpen(nullptr, 0, &good, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
  EXPECT_EQ(plat::audio::LiveStreams(), 0u) << "a query opens nothing";
  ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &good, 0, 0, CALLBACK_NULL | WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE),
            MMSYSERR_NOERROR);
  // Handles are 32-bit ids.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h) >> 32, 0u);
  UINT id = 9;
  ASSERT_EQ(waveOutGetID(h, &id), MMSYSERR_NOERROR);
  EXPECT_EQ(id, 0u);
  DWORD vol = 0;
  // The low word is the left channel and the high word the right one. Two different halves would
  // expose a swap or a copy of one channel to both.
  ASSERT_EQ(waveOutSetVolume(h, 0x1234ABCDu), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutGetVolume(h, &vol), MMSYSERR_NOERROR);
  EXPECT_EQ(vol, 0x1234ABCDu);
  // A device index reaches the same endpoint volume; a handle-sized value
  // that is neither fails.
  ASSERT_EQ(waveOutGetVolume(reinterpret_cast<HWAVEOUT>(uintptr_t{0}), &vol), MMSYSERR_NOERROR);
  EXPECT_EQ(vol, 0x1234ABCDu);
  // 7 is neither an open handle nor one of the device indices, so there is no volume to reach.
  EXPECT_EQ(waveOutSetVolume(reinterpret_cast<HWAVEOUT>(uintptr_t{7}), 1), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  // The first close retires the handle, so a second one has to fail.
  EXPECT_EQ(waveOutClose(h), MMSYSERR_INVALHANDLE);
  HWAVEIN in = nullptr;
  EXPECT_EQ(waveInOpen(&in, 1, &good, 0, 0, CALLBACK_NULL), MMSYSERR_BADDEVICEID);
  ASSERT_EQ(waveInOpen(&in, 0, &good, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(reinterpret_cast<HWAVEOUT>(in)), MMSYSERR_INVALHANDLE) << "an input handle is not output";
  EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
}

TEST_F(Wave, SupportFlagsCanBeNarrowedPerEndpoint) {
  ScopedAudioEndpoints eps("render:A=null;render:B=null");
  const auto renders = plat::audio::Endpoints(Flow::kRender, DEVICE_STATE_ACTIVE);
  WAVEOUTCAPSW caps{};
  {
    // The limit is bound to an endpoint ID, so device 1 loses left/right volume while device 0
    // keeps it. The full flags return at the end of the block.
    plat::testing::ScopedWaveOutSupport narrow(renders[1].id, WAVECAPS_VOLUME);
    ASSERT_EQ(waveOutGetDevCapsW(1, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_EQ(caps.dwSupport, WAVECAPS_VOLUME);
    ASSERT_EQ(waveOutGetDevCapsW(0, &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_EQ(caps.dwSupport, WAVECAPS_VOLUME | WAVECAPS_LRVOLUME);
  }
  ASSERT_EQ(waveOutGetDevCapsW(1, &caps, sizeof caps), MMSYSERR_NOERROR);
  EXPECT_EQ(caps.dwSupport, WAVECAPS_VOLUME | WAVECAPS_LRVOLUME);
}

TEST_F(Wave, MapperFollowsTheDefaultsOfEachRole) {
  const std::string config = "render:A=null;render:B=null";
  ScopedAudioEndpoints eps(config);
  const auto ids = plat::testing::AudioEndpointIds(config);
  const WAVEFORMATEX f = Pcm(48000, 2);
  const DWORD comm = WAVE_MAPPED_DEFAULT_COMMUNICATION_DEVICE;
  // Only the communications role moves to the second device. The mapper then picks device 1 with
  // the communication flag and device 0 without it.
  plat::testing::SetAudioDefault(Flow::kRender, plat::audio::kCommunications, ids[1]);
  HWAVEOUT h = nullptr;
  UINT id = 9;
  ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, comm), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutGetID(h, &id), MMSYSERR_NOERROR);
  EXPECT_EQ(id, 1u);
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutGetID(h, &id), MMSYSERR_NOERROR);
  EXPECT_EQ(id, 0u);
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  // No communications default: the communication query fails, the plain one does not.
  plat::testing::SetAudioDefault(Flow::kRender, plat::audio::kCommunications, "");
  // Any error will do here; the test does not fix which one.
  EXPECT_NE(waveOutOpen(nullptr, WAVE_MAPPER, &f, 0, 0, WAVE_FORMAT_QUERY | comm), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &f, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
  // Callbacks other than none are not offered.
  EXPECT_EQ(waveOutOpen(&h, 0, &f, 0, 0, CALLBACK_FUNCTION), MMSYSERR_NOTSUPPORTED);
}

TEST_F(Wave, OutputPlaysHeadersOnTheClockIntoTheEndpoint) {
  VirtualClock clock;
  const std::string path = qorhs::testing::TestFile("wave_out.wav");
  {
    ScopedAudioEndpoints eps("render:Speakers=wav:" + path);
    // At 8000 Hz mono, 80 samples last 10 ms, which matches the clock steps below.
    const WAVEFORMATEX f = Pcm(8000, 1);
    HWAVEOUT h = nullptr;
    ASSERT_EQ(waveOutOpen(&h, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    Buffer a(80, 1), b(80, 101);  // 10 ms each
    EXPECT_EQ(waveOutWrite(h, &a.hdr, sizeof(WAVEHDR)), WAVERR_UNPREPARED);
    ASSERT_EQ(waveOutPrepareHeader(h, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(Flags(a.hdr), WHDR_PREPARED);
    ASSERT_EQ(waveOutPrepareHeader(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    // Nothing queued: the position stands still.
    clock.Advance(5);
    // wType selects the unit of the answer, so it is set before each change between samples and
    // bytes.
    MMTIME t{TIME_SAMPLES, {}};
    ASSERT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    EXPECT_EQ(t.u.sample, 0u);
    ASSERT_EQ(waveOutWrite(h, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(Flags(a.hdr), WHDR_PREPARED | WHDR_INQUEUE);
    // A queued header still belongs to the device. Both unpreparing it and closing the handle are
    // refused until it is done or the queue is reset.
    EXPECT_EQ(waveOutUnprepareHeader(h, &a.hdr, sizeof(WAVEHDR)), WAVERR_STILLPLAYING);
    EXPECT_EQ(waveOutClose(h), WAVERR_STILLPLAYING);
    clock.Advance(10);
    // The timer marked the first header without the handle being touched.
    EXPECT_EQ(Flags(a.hdr), WHDR_PREPARED | WHDR_DONE);
    EXPECT_EQ(Flags(b.hdr), WHDR_PREPARED | WHDR_INQUEUE);
    t.wType = TIME_BYTES;
    ASSERT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    // 10 ms at 8000 Hz is 80 samples of 2 bytes each.
    EXPECT_EQ(t.u.cb, 160u);
    clock.Advance(10);
    EXPECT_EQ(Flags(b.hdr), WHDR_PREPARED | WHDR_DONE);
    // Both headers are finished, so these 20 ms have nothing to play and the position stays at 80
    // + 80 = 160 samples.
    clock.Advance(20);
    t.wType = TIME_SAMPLES;
    ASSERT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    EXPECT_EQ(t.u.sample, 160u) << "no header: no progress";
    // Writing a done header again queues it again.
    ASSERT_EQ(waveOutWrite(h, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    // Reset hands the queued header back as done without waiting for it to play, and sets the
    // position to 0.
    ASSERT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
    EXPECT_EQ(Flags(a.hdr), WHDR_PREPARED | WHDR_DONE);
    ASSERT_EQ(waveOutGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
    EXPECT_EQ(t.u.sample, 0u);
    ASSERT_EQ(waveOutUnprepareHeader(h, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(Flags(a.hdr) & WHDR_PREPARED, 0u);
    ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  }
  WavData wav;
  std::string error;
  // The file is read after the block above has closed the endpoints that write to it.
  ASSERT_TRUE(ReadWavFile(path, &wav, &error)) << error;
  // Both headers reached the sink in order and unchanged.
  std::vector<int16_t> expected;
  for (int i = 0; i < 80; ++i) expected.push_back(static_cast<int16_t>(1 + i));
  for (int i = 0; i < 80; ++i) expected.push_back(static_cast<int16_t>(101 + i));
  // The file may hold more than the two headers, so only the first 160 samples are compared.
  ASSERT_GE(wav.samples.size(), expected.size());
  EXPECT_EQ(std::vector<int16_t>(wav.samples.begin(), wav.samples.begin() + 160), expected);
}

// A header three times the output buffer plays out whole with nobody
// touching the handle: the device tops the stream up on its own, in time,
// and marks the header done at its last frame.
TEST_F(Wave, LongHeaderPlaysUntouchedWithoutUnderrun) {
  VirtualClock clock;
  ScopedAudioEndpoints eps("render:Speakers=null");
  const auto id = plat::testing::AudioEndpointIds("render:Speakers=null")[0];
  const WAVEFORMATEX f = Pcm(8000, 1);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  Buffer a(2400, 1);  // 300 ms
  ASSERT_EQ(waveOutPrepareHeader(h, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutWrite(h, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  // Counted after the write, so the idle time before it cannot affect the comparison.
  const uint64_t underruns = plat::testing::Underruns(id);
  // Covers 10 to 290 ms in steps of 10, with the header still queued after each one. The separate
  // step after the loop reaches 300 ms, when it must turn to done.
  for (int ms = 10; ms < 300; ms += 10) {
    clock.Advance(10);
    ASSERT_EQ(Flags(a.hdr), WHDR_PREPARED | WHDR_INQUEUE) << ms;
  }
  clock.Advance(10);
  EXPECT_EQ(Flags(a.hdr), WHDR_PREPARED | WHDR_DONE);
  EXPECT_EQ(plat::testing::Underruns(id), underruns);
  ASSERT_EQ(waveOutUnprepareHeader(h, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

TEST_F(Wave, InputFillsHeadersPartlyAndStopHandsBackThePartialOne) {
  VirtualClock clock;
  ScopedAudioEndpoints eps("capture:Mic=null");
  const auto id = plat::testing::AudioEndpointIds("capture:Mic=null")[0];
  std::vector<int16_t> source(48000);
  // The remainder keeps the ramp below 30000, within the range of a 16-bit sample.
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<int16_t>(i % 30000);
  ASSERT_TRUE(plat::testing::SetCaptureBuffer(id, source, true));
  const WAVEFORMATEX f = Pcm(48000, 2);  // the buffer is interleaved stereo
  HWAVEIN h = nullptr;
  ASSERT_EQ(waveInOpen(&h, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  Buffer a(1920), b(1920);  // 20 ms each; the endpoint's packets are 10 ms
  EXPECT_EQ(waveInAddBuffer(h, &a.hdr, sizeof(WAVEHDR)), WAVERR_UNPREPARED);
  ASSERT_EQ(waveInPrepareHeader(h, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInPrepareHeader(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInAddBuffer(h, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInAddBuffer(h, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(Flags(a.hdr), WHDR_PREPARED | WHDR_INQUEUE);
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  // 10 ms at 48 kHz is 480 frames of 4 bytes, so 1920 of the header's 3840 bytes are filled and it
  // stays queued.
  clock.Advance(10);
  EXPECT_EQ(std::atomic_ref<const DWORD>(a.hdr.dwBytesRecorded).load(), 1920u) << "half full";
  EXPECT_EQ(Flags(a.hdr), WHDR_PREPARED | WHDR_INQUEUE);
  // 30 ms have now been recorded: the first header took 20 ms and is done, and the remaining 10 ms
  // started the second.
  clock.Advance(20);
  EXPECT_EQ(Flags(a.hdr), WHDR_PREPARED | WHDR_DONE);
  EXPECT_EQ(a.hdr.dwBytesRecorded, 3840u);
  for (int i = 0; i < 1920; ++i) ASSERT_EQ(a.samples[i], source[i]) << i;
  EXPECT_EQ(std::atomic_ref<const DWORD>(b.hdr.dwBytesRecorded).load(), 1920u);
  MMTIME t{TIME_SAMPLES, {}};
  ASSERT_EQ(waveInGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
  // The position counts frames and not single samples: 30 ms at 48 kHz is 1440.
  EXPECT_EQ(t.u.sample, 1440u);
  EXPECT_EQ(waveInClose(h), WAVERR_STILLPLAYING);
  // Stop returns the partly filled header as done. dwBytesRecorded then tells the reader how much
  // of it holds audio, here 1920 of 3840 bytes.
  ASSERT_EQ(waveInStop(h), MMSYSERR_NOERROR);
  EXPECT_EQ(Flags(b.hdr), WHDR_PREPARED | WHDR_DONE);
  EXPECT_EQ(b.hdr.dwBytesRecorded, 1920u);
  // The second header continues right where the first one ended, with no gap between them.
  EXPECT_EQ(b.samples[0], source[1920]);
  // Started with nothing queued: the input is dropped and counted.
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  clock.Advance(20);
  // 20 ms at 48 kHz is 960 frames, counted in the same unit as the position.
  EXPECT_EQ(plat::testing::WaveInDropped(h), 960u);
  ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
  EXPECT_EQ(t.u.sample, 0u);
  ASSERT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

TEST_F(Wave, PositionsWrapAtTheEndpointsWidth) {
  VirtualClock clock;
  ScopedAudioEndpoints eps("capture:Mic=null");
  const auto id = plat::testing::AudioEndpointIds("capture:Mic=null")[0];
  plat::testing::SetPositionWrapBits(id, 10);  // 1024
  const WAVEFORMATEX f = Pcm(48000, 1);
  HWAVEIN h = nullptr;
  ASSERT_EQ(waveInOpen(&h, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  // The stream takes its wrap width when it is opened. Going back to 32 bits afterwards must not
  // affect this handle, which still wraps at 1024 below.
  plat::testing::SetPositionWrapBits(id, 32);
  ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
  clock.Advance(30);  // 1440 samples, 2880 bytes
  MMTIME t{TIME_SAMPLES, {}};
  ASSERT_EQ(waveInGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
  EXPECT_EQ(t.u.sample, 1440u - 1024u);
  t.wType = TIME_BYTES;
  ASSERT_EQ(waveInGetPosition(h, &t, sizeof t), MMSYSERR_NOERROR);
  // The wrap is defined in samples, so the byte position wraps at 1024 * 2 = 2048 and not at 1024.
  // Both answers describe the same point: 416 samples and 832 bytes.
  EXPECT_EQ(t.u.cb, 2880u - 2048u);
  ASSERT_EQ(waveInReset(h), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInClose(h), MMSYSERR_NOERROR);
}

TEST_F(Wave, InjectedWriteAndAddBufferFailures) {
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  const WAVEFORMATEX f = Pcm(48000, 2);
  HWAVEOUT out = nullptr;
  HWAVEIN in = nullptr;
  ASSERT_EQ(waveOutOpen(&out, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInOpen(&in, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  Buffer a(96), b(96);
  ASSERT_EQ(waveOutPrepareHeader(out, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInPrepareHeader(in, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  {
    // The last argument limits this failure to one call, so the second write succeeds. The input
    // failure has no such count and goes on until the block ends.
    plat::testing::ScopedWaveFailure w("waveOutWrite", MMSYSERR_NOMEM, 1);
    plat::testing::ScopedWaveFailure r("waveInAddBuffer", MMSYSERR_ERROR);
    EXPECT_EQ(waveOutWrite(out, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOMEM);
    EXPECT_EQ(Flags(a.hdr), WHDR_PREPARED) << "a failed write queues nothing";
    EXPECT_EQ(waveInAddBuffer(in, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_ERROR);
    EXPECT_EQ(waveInAddBuffer(in, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_ERROR);
    EXPECT_EQ(waveOutWrite(out, &a.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR) << "count used up";
  }
  EXPECT_EQ(waveInAddBuffer(in, &b.hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  // The headers are still queued, and a reset is needed to get them back before the handles can be
  // closed.
  ASSERT_EQ(waveOutReset(out), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInReset(in), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(out), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(in), MMSYSERR_NOERROR);
}

TEST_F(Wave, ErrorTextsAreBoundedAndTerminated) {
  struct Case {
    MMRESULT error;
    const char* start;
  };
  for (const Case& c : {Case{MMSYSERR_BADDEVICEID, "A device ID"}, Case{WAVERR_STILLPLAYING, "Cannot perform"},
                        Case{WAVERR_UNPREPARED, "The wave header"}, Case{WAVERR_BADFORMAT, "The specified format"}}) {
    WCHAR text[MAXERRORLENGTH];
    ASSERT_EQ(waveOutGetErrorTextW(c.error, text, MAXERRORLENGTH), MMSYSERR_NOERROR);
    // Compares just the start of each text, so the rest of the wording is free to change.
    EXPECT_EQ(Narrow(text).rfind(c.start, 0), 0u) << Narrow(text);
  }
  WCHAR small[8];
  // A marker just past the length passed to the call. With a length of 7 the text is cut to six
  // characters plus the terminator, and the marker has to survive.
  small[7] = u'#';
  ASSERT_EQ(waveInGetErrorTextW(WAVERR_UNPREPARED, small, 7), MMSYSERR_NOERROR);
  EXPECT_EQ(Narrow(small), "The wa");
  EXPECT_EQ(small[7], u'#');
  EXPECT_EQ(waveOutGetErrorTextW(12345, small, 8), MMSYSERR_BADERRNUM);
}

}  // namespace
}  // namespace wave_test
