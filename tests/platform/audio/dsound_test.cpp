// The DirectSound face: the module table's entries, the property set that
// maps wave indices to endpoint GUIDs, playback buffers that reach the render
// WAV sample-exact on the virtual clock, lost buffers, and capture buffers.
#include <gtest/gtest.h>
#include <plat/audio.h>
#include <plat/dsound.h>
#include <plat/module.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>
#include <plat/testing/dsound.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/audio/wavfile.h"
#include "testing/test_dir.h"

namespace {

using plat::testing::AudioScope;
using plat::testing::ScopedAudioEndpoints;
using plat::testing::VirtualClock;

// The byte rate is derived from nBlockAlign, so that field is set first. For 8000 Hz, stereo, 8
// bits: 1 * 2 = 2 bytes per frame and 16000 bytes per second.
WAVEFORMATEX Pcm(DWORD rate, WORD channels, WORD bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

// Gathers what the enumeration callback reports. The structs are copied shallowly, with their
// string pointers, so the names are kept as separate strings.
struct Found {
  std::vector<DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_A_DATA> devices;
  std::vector<std::string> names;
};

// The context is the Found passed along with the callback. Returning TRUE asks for the next
// device; FALSE would end the enumeration early.
BOOL Collect(DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_A_DATA* d, void* context) {
  auto* f = static_cast<Found*>(context);
  f->devices.push_back(*d);
  f->names.push_back(d->Description);
  return TRUE;
}

std::string GuidText(const GUID& g) {
  // The braced GUID text has 38 characters plus a terminator, so 40 is enough. It is pure ASCII,
  // which makes the narrowing cast below lossless.
  OLECHAR text[40];
  StringFromGUID2(g, text, 40);
  std::string out;
  for (OLECHAR* p = text; *p; ++p) out += static_cast<char>(*p);
  return out;
}

TEST(DirectSoundFace, ModuleTableServesTheEntries) {
  HMODULE m = LoadLibraryA("DSOUND.DLL");
  ASSERT_NE(m, nullptr);
  // A small integer in place of the name pointer asks for an export by ordinal. The table must
  // return the very functions that direct calls link to.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(m, reinterpret_cast<LPCSTR>(1))),
            reinterpret_cast<void*>(&DirectSoundCreate));
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(m, reinterpret_cast<LPCSTR>(6))),
            reinterpret_cast<void*>(&DirectSoundCaptureCreate));
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(m, "DllGetClassObject")),
            reinterpret_cast<void*>(&DirectSoundDllGetClassObject));
  FreeLibrary(m);
}

TEST(DirectSoundFace, PropertySevenMapsWaveIndicesToEndpointGuids) {
  AudioScope scope;
  ScopedAudioEndpoints eps("render:Speakers=null;render:Headset=null;capture:Mic=silence;capture:Line=silence");
  typedef HRESULT (*GetClassObject)(REFCLSID, REFIID, void**);
  HMODULE m = LoadLibraryA("DSOUND");
  auto get = reinterpret_cast<GetClassObject>(GetProcAddress(m, "DllGetClassObject"));
  ASSERT_NE(get, nullptr);
  IClassFactory* factory = nullptr;
  // A class id that the entry does not serve gives CLASS_E_CLASSNOTAVAILABLE; the next call reuses
  // the same factory pointer.
  EXPECT_EQ(get(IID_IUnknown, IID_IClassFactory, reinterpret_cast<void**>(&factory)), CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_EQ(get(CLSID_DirectSoundPrivate, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  IKsPropertySet* set = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IKsPropertySet, reinterpret_cast<void**>(&set)), S_OK);
  factory->Release();
  Found found;
  DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_A_DATA data{&Collect, &found};
  // The results arrive through Collect while Get runs, so found is complete on return and stays
  // usable after the set and the module are released.
  ASSERT_EQ(set->Get(DSPROPSETID_DirectSoundDevice, DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_A, nullptr, 0, &data,
                     sizeof data, nullptr),
            S_OK);
  set->Release();
  FreeLibrary(m);
  ASSERT_EQ(found.devices.size(), 4u);
  const auto render = plat::audio::Endpoints(plat::audio::Flow::kRender, DEVICE_STATE_ACTIVE);
  const auto capture = plat::audio::Endpoints(plat::audio::Flow::kCapture, DEVICE_STATE_ACTIVE);
  // The expected order is render devices first, then capture devices, with the wave index starting
  // again at 0 for each direction.
  struct Want {
    DWORD flow;
    ULONG index;
    std::string id, name;
  } want[] = {{0, 0, render[0].id, "Speakers"}, {0, 1, render[1].id, "Headset"},
              {1, 0, capture[0].id, "Mic"},     {1, 1, capture[1].id, "Line"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(found.devices[i].DataFlow, want[i].flow);
    EXPECT_EQ(found.devices[i].WaveDeviceId, want[i].index);
    EXPECT_EQ(found.names[i], want[i].name);
    // The endpoint id ends in the device GUID (written in lower case there).
    std::string tail = want[i].id.substr(want[i].id.size() - 38);
    // StringFromGUID2 writes upper-case hex digits, so the tail is raised to match. The cast to
    // unsigned char keeps toupper within its valid argument range.
    for (char& ch : tail) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(tail, GuidText(found.devices[i].DeviceId)) << want[i].name;
  }
  // The GUID opens that endpoint; an unknown one none.
  IDirectSound* ds = nullptr;
  EXPECT_EQ(DirectSoundCreate(&found.devices[1].DeviceId, &ds, nullptr), S_OK);
  ds->Release();
  GUID unknown = found.devices[1].DeviceId;
  // Flipping one bit keeps the GUID well formed but makes it differ from the device just opened.
  unknown.Data1 ^= 1;
  EXPECT_EQ(DirectSoundCreate(&unknown, &ds, nullptr), DSERR_NODRIVER);
  EXPECT_EQ(scope.Leaks(), "");
}

TEST(DirectSoundFace, BlocksWrittenAtTheWriteCursorReachTheRenderWav) {
  AudioScope scope;
  VirtualClock clock;
  const std::string path = qorhs::testing::TestFile("render.wav");
  {
    ScopedAudioEndpoints eps("render:Speakers=wav:" + path);
    IDirectSound* ds = nullptr;
    ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), S_OK);
    EXPECT_EQ(ds->SetCooperativeLevel(nullptr, DSSCL_PRIORITY), S_OK);
    WAVEFORMATEX f = Pcm(8000, 1, 16);
    // 3200 bytes at 16000 bytes per second make a 200 ms ring of twenty 160-byte blocks.
    DSBUFFERDESC desc{sizeof desc, 0x180A0, 3200, 0, &f, {}};
    IDirectSoundBuffer* b = nullptr;
    ASSERT_EQ(ds->CreateSoundBuffer(&desc, &b, nullptr), S_OK);
    // Playback starts before anything is written, so the first period heard is the ring's initial
    // silence.
    ASSERT_EQ(b->Play(0, 0, DSBPLAY_LOOPING), S_OK);
    DWORD status = 0;
    ASSERT_EQ(b->GetStatus(&status), S_OK);
    EXPECT_EQ(status, DSBSTATUS_PLAYING | DSBSTATUS_LOOPING);
    const int blocks = 30;  // 300 ms: the 200 ms ring wraps
    for (int k = 0; k < blocks; ++k) {
      DWORD play = 0, write = 0;
      ASSERT_EQ(b->GetCurrentPosition(&play, &write), S_OK);
      EXPECT_EQ(play, static_cast<DWORD>(k * 160 % 3200));
      // The write cursor runs one 10 ms period ahead and wraps first: at k = 19, play is 3040 and
      // write is 0.
      EXPECT_EQ(write, (play + 160) % 3200);
      void *p1 = nullptr, *p2 = nullptr;
      DWORD n1 = 0, n2 = 0;
      // A lock can come back in two parts where the ring ends, so the copy below follows n1 and n2
      // rather than assuming a single span.
      ASSERT_EQ(b->Lock(write, 160, &p1, &n1, &p2, &n2, 0), S_OK);
      ASSERT_EQ(n1 + n2, 160u);
      std::vector<int16_t> block(80);
      // The values run from 1 to 2400 across all blocks. They fit in 16 bits and are never zero,
      // so each sample's place in the file can be checked.
      for (int i = 0; i < 80; ++i) block[static_cast<size_t>(i)] = static_cast<int16_t>(k * 80 + i + 1);
      std::memcpy(p1, block.data(), n1);
      if (n2) std::memcpy(p2, reinterpret_cast<uint8_t*>(block.data()) + n1, n2);
      ASSERT_EQ(b->Unlock(p1, n1, p2, n2), S_OK);
      // Plays the block at the play cursor, which was written one step earlier. The block written
      // in the final step is therefore never heard.
      clock.Advance(10);
    }
    ASSERT_EQ(b->Stop(), S_OK);
    ASSERT_EQ(b->GetStatus(&status), S_OK);
    EXPECT_EQ(status, 0u);
    b->Release();
    ds->Release();
  }
  plat::audio::WavData wav;
  std::string error;
  ASSERT_TRUE(plat::audio::ReadWavFile(path, &wav, &error)) << error;
  // 10 ms of the silent ring, then every block but the last, in order.
  ASSERT_EQ(wav.samples.size(), static_cast<size_t>(30 * 80));
  for (size_t i = 0; i < 80; ++i) ASSERT_EQ(wav.samples[i], 0) << i;
  // One period of silence shifts the ramp by 80: sample 80 holds 1 and sample 2399 holds 2320.
  for (size_t i = 80; i < wav.samples.size(); ++i) ASSERT_EQ(wav.samples[i], static_cast<int16_t>(i - 79)) << i;
  EXPECT_EQ(scope.Leaks(), "");
}

TEST(DirectSoundFace, ABufferThatDoesNotLoopStopsAtItsEnd) {
  AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps("render:Speakers=null");
  IDirectSound* ds = nullptr;
  ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), S_OK);
  WAVEFORMATEX f = Pcm(8000, 2, 8);
  DSBUFFERDESC desc{sizeof desc, 0, 1600, 0, &f, {}};  // 100 ms
  IDirectSoundBuffer* b = nullptr;
  ASSERT_EQ(ds->CreateSoundBuffer(&desc, &b, nullptr), S_OK);
  // Byte 800 is the middle of the buffer, which leaves 50 ms to play.
  ASSERT_EQ(b->SetCurrentPosition(800), S_OK);
  ASSERT_EQ(b->Play(0, 0, 0), S_OK);
  clock.Advance(40);
  DWORD status = 0, play = 0;
  ASSERT_EQ(b->GetStatus(&status), S_OK);
  EXPECT_EQ(status, DSBSTATUS_PLAYING);
  ASSERT_EQ(b->GetCurrentPosition(&play, nullptr), S_OK);
  // 40 ms at 16000 bytes per second are 640 bytes, so the cursor stands at 1440, still short of
  // 1600.
  EXPECT_EQ(play, 800u + 640u);
  // 60 ms in total exceed the 50 ms that were left, so the buffer must stop by itself, without a
  // call to Stop.
  clock.Advance(20);
  ASSERT_EQ(b->GetStatus(&status), S_OK);
  EXPECT_EQ(status, 0u);
  // A format the endpoint does not take is refused.
  WAVEFORMATEX odd = Pcm(11025, 1, 16);
  DSBUFFERDESC bad{sizeof bad, 0, 1600, 0, &odd, {}};
  IDirectSoundBuffer* none = nullptr;
  EXPECT_EQ(ds->CreateSoundBuffer(&bad, &none, nullptr), DSERR_BADFORMAT);
  EXPECT_EQ(none, nullptr);
  b->Release();
  ds->Release();
  EXPECT_EQ(scope.Leaks(), "");
}

TEST(DirectSoundFace, ALostBufferRestoresOnce) {
  AudioScope scope;
  ScopedAudioEndpoints eps("render:Speakers=null");
  IDirectSound* ds = nullptr;
  ASSERT_EQ(DirectSoundCreate(nullptr, &ds, nullptr), S_OK);
  WAVEFORMATEX f = Pcm(8000, 1, 16);
  DSBUFFERDESC desc{sizeof desc, 0, 1600, 0, &f, {}};
  IDirectSoundBuffer* b = nullptr;
  ASSERT_EQ(ds->CreateSoundBuffer(&desc, &b, nullptr), S_OK);
  // Strikes the buffers that exist at this moment; b is the only one.
  plat::testing::LoseDirectSoundBuffers();
  void *p1 = nullptr, *p2 = nullptr;
  DWORD n1 = 0, n2 = 0, status = 0;
  EXPECT_EQ(b->Lock(0, 160, &p1, &n1, &p2, &n2, 0), DSERR_BUFFERLOST);
  EXPECT_EQ(b->Play(0, 0, 0), DSERR_BUFFERLOST);
  ASSERT_EQ(b->GetStatus(&status), S_OK);
  EXPECT_EQ(status, DSBSTATUS_BUFFERLOST);
  // A buffer made after the loss is not lost.
  IDirectSoundBuffer* fresh = nullptr;
  ASSERT_EQ(ds->CreateSoundBuffer(&desc, &fresh, nullptr), S_OK);
  EXPECT_EQ(fresh->Lock(0, 160, &p1, &n1, &p2, &n2, 0), S_OK);
  fresh->Release();
  // Restore makes the same object usable again, so the lock that failed above can now succeed.
  ASSERT_EQ(b->Restore(), S_OK);
  ASSERT_EQ(b->Lock(1500, 160, &p1, &n1, &p2, &n2, 0), S_OK);
  // The span 1500 to 1660 crosses the end at 1600: 100 bytes lie before it and 60 continue from
  // the start of the ring.
  EXPECT_EQ(n1, 100u);
  EXPECT_EQ(n2, 60u);
  EXPECT_EQ(b->Unlock(p1, n1, p2, n2), S_OK);
  b->Release();
  ds->Release();
}

TEST(DirectSoundFace, CaptureBufferReceivesWholePeriods) {
  AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps("capture:Mic=tone:440:-6");
  IDirectSoundCapture* dsc = nullptr;
  ASSERT_EQ(DirectSoundCaptureCreate(nullptr, &dsc, nullptr), S_OK);
  // One capture device serves both sample sizes. Each pass creates and releases its own buffer
  // while the virtual clock simply runs on.
  for (WORD bits : {16, 8}) {
    SCOPED_TRACE(bits);
    WAVEFORMATEX f = Pcm(8000, 1, bits);
    // The size comes to one second either way: 16000 bytes for 16-bit samples and 8000 for 8-bit
    // ones.
    DSCBUFFERDESC desc{sizeof desc, DSCBCAPS_WAVEMAPPED, 16000u * bits / 8 / 2, 0, &f, 0, nullptr};
    IDirectSoundCaptureBuffer* c = nullptr;
    ASSERT_EQ(dsc->CreateCaptureBuffer(&desc, &c, nullptr), S_OK);
    ASSERT_EQ(c->Start(DSCBSTART_LOOPING), S_OK);
    DWORD status = 0, capture = 0, read = 0;
    ASSERT_EQ(c->GetStatus(&status), S_OK);
    EXPECT_EQ(status, DSCBSTATUS_CAPTURING | DSCBSTATUS_LOOPING);
    const DWORD block = 80u * bits / 8;
    for (DWORD k = 1; k <= 12; ++k) {
      clock.Advance(10);
      ASSERT_EQ(c->GetCurrentPosition(&capture, &read), S_OK);
      // The read cursor moves by whole periods, 160 or 80 bytes. Twelve of them reach 1920 or 960,
      // well short of the wrap.
      EXPECT_EQ(read, k * block % desc.dwBufferBytes);
    }
    void *p1 = nullptr, *p2 = nullptr;
    DWORD n1 = 0, n2 = 0;
    // A block at offset 0 is shorter than the ring and cannot wrap, so reading p1 alone is enough.
    ASSERT_EQ(c->Lock(0, block, &p1, &n1, &p2, &n2, 0), S_OK);
    // The tone at -6 dBFS: its peak in a 10 ms block lies near half scale.
    int peak = 0;
    for (DWORD i = 0; i < block; i += bits / 8) {
      const auto* bytes = static_cast<const uint8_t*>(p1);
      // 8-bit PCM is unsigned around 128, so it is centred and scaled to the 16-bit range: byte
      // 192 becomes 64 * 256 = 16384. 16-bit samples are assembled low byte first.
      const int v = bits == 8 ? (bytes[i] - 128) * 256 : static_cast<int16_t>(bytes[i] | (bytes[i + 1] << 8));
      peak = std::max(peak, v < 0 ? -v : v);
    }
    // -6 dB of 32767 is about 16422. The block holds 4.4 cycles of 440 Hz, so it contains peaks;
    // the margins allow for coarse 8-bit steps and for samples that miss the crest.
    EXPECT_GT(peak, 14000);
    EXPECT_LT(peak, 18000);
    c->Unlock(p1, n1, p2, n2);
    ASSERT_EQ(c->Stop(), S_OK);
    ASSERT_EQ(c->GetStatus(&status), S_OK);
    EXPECT_EQ(status, 0u);
    c->Release();
  }
  dsc->Release();
  EXPECT_EQ(scope.Leaks(), "");
}

}  // namespace
