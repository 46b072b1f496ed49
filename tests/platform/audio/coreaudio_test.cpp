/*
 * Drives the audio COM interfaces against simulated endpoints and pins down their result codes,
 * buffer sizes and sample values. A test describes its endpoints in a spec string, reaches a
 * device through the enumerator, activates a client or a volume control on it, then fetches
 * services from the client once it is initialized. Where samples or positions matter, a virtual
 * clock moves time on by hand, so 10 ms at 8000 Hz is exactly 80 frames. Locals die in reverse
 * order, which is why the clock and the endpoints are declared ahead of the interface pointers:
 * the interfaces are released while both still exist.
 */
#include <gtest/gtest.h>
#include <plat/coreaudio.h>
#include <plat/dmo.h>
#include <plat/heap.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>
#include <plat/handles.h>
#include <plat/wait.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/audio/wavfile.h"
#include "tests/platform/audio/narrow.h"
#include "testing/test_dir.h"

namespace {

using namespace plat::audio;
using plat::testing::AudioScope;
using plat::testing::ScopedAudioEndpoints;
using plat::testing::VirtualClock;

// Owns one COM reference and releases it at scope end. The implicit copy would share the raw
// pointer without AddRef and release it twice, so the helpers take it by reference.
template <class T>
struct Ptr {
  T* p = nullptr;
  ~Ptr() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  // Hands out the raw slot without releasing what it holds. Pass only a Ptr that is still null, or
  // the earlier reference leaks.
  T** operator&() { return &p; }
  void** pv() { return reinterpret_cast<void**>(&p); }
};

using audio_test::Narrow;

// GetId allocates the string and the caller frees it, so the text is copied into a std::string
// before CoTaskMemFree.
std::string IdOf(IMMDevice* d) {
  LPWSTR w = nullptr;
  EXPECT_EQ(d->GetId(&w), S_OK);
  std::string s = Narrow(w);
  CoTaskMemFree(w);
  return s;
}

std::string NameOf(IMMDevice* d) {
  Ptr<IPropertyStore> store;
  EXPECT_EQ(d->OpenPropertyStore(STGM_READ, &store), S_OK);
  PROPVARIANT v;
  PropVariantInit(&v);
  EXPECT_EQ(store->GetValue(PKEY_Device_FriendlyName, &v), S_OK);
  EXPECT_EQ(v.vt, VT_LPWSTR);
  // EXPECT_EQ does not stop the function, so the type is tested again before pwszVal is read;
  // another variant type yields an empty name.
  std::string s = v.vt == VT_LPWSTR ? Narrow(v.pwszVal) : "";
  // Frees the string held by the variant, which is why the name is copied out first.
  PropVariantClear(&v);
  return s;
}

WAVEFORMATEX Pcm(DWORD rate, WORD channels) {
  // Samples are 16 bits wide, so a frame takes 2 * channels bytes: 44100 Hz stereo gives 176400
  // bytes per second and a block alignment of 4.
  return WAVEFORMATEX{WAVE_FORMAT_PCM, channels, rate, rate * 2u * channels, static_cast<WORD>(2 * channels), 16, 0};
}

// Sets COM up before each test body and takes it down after it. Interface pointers local to the
// body are therefore gone before CoUninitialize runs.
class CoreAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    // SUCCEEDED also accepts S_FALSE, which CoInitialize returns when the thread is already
    // initialized; that call needs its matching CoUninitialize too.
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    RegisterCoreAudioClasses();
  }
  void TearDown() override { CoUninitialize(); }

  // Returns void because ASSERT_EQ needs it. A failed assertion leaves only this helper, not the
  // test that called it.
  void MakeEnumerator(Ptr<IMMDeviceEnumerator>& e) {
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, e.pv()),
              S_OK);
  }
  // The enumerator and the device are released on return, so callers rely on the client staying
  // usable without them.
  void Client(EDataFlow flow, Ptr<IAudioClient>& client) {
    Ptr<IMMDeviceEnumerator> e;
    MakeEnumerator(e);
    Ptr<IMMDevice> d;
    ASSERT_EQ(e->GetDefaultAudioEndpoint(flow, eConsole, &d), S_OK);
    ASSERT_EQ(d->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.pv()), S_OK);
  }
  std::string Default(Flow flow) {
    std::string id;
    EXPECT_EQ(DefaultEndpoint(flow, kConsole, &id), S_OK);
    return id;
  }

  // As a member it is constructed before SetUp and destroyed after TearDown, so it spans the whole
  // life of COM in a test.
  AudioScope scope_;
};

TEST_F(CoreAudio, EnumeratesEndpointsWithIdsNamesAndDefaults) {
  ScopedAudioEndpoints eps("render:Speakers=null;render:Headset=null;capture:Mic=null");
  Ptr<IMMDeviceEnumerator> e;
  MakeEnumerator(e);
  Ptr<IMMDeviceCollection> all;
  ASSERT_EQ(e->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &all), S_OK);
  UINT count = 0;
  ASSERT_EQ(all->GetCount(&count), S_OK);
  ASSERT_EQ(count, 2u);
  const auto infos = Endpoints(Flow::kRender, DEVICE_STATE_ACTIVE);
  // Compares by index, so the enumerator must list endpoints in the same order as Endpoints().
  for (UINT i = 0; i < count; ++i) {
    Ptr<IMMDevice> d;
    ASSERT_EQ(all->Item(i, &d), S_OK);
    EXPECT_EQ(IdOf(d.p), infos[i].id);
    EXPECT_EQ(NameOf(d.p), infos[i].name);
    DWORD state = 0;
    ASSERT_EQ(d->GetState(&state), S_OK);
    EXPECT_EQ(state, DEVICE_STATE_ACTIVE);
  }
  Ptr<IMMDevice> past;
  // The first index past the end is refused and the out pointer stays null, so the destructor of
  // past has nothing to release.
  EXPECT_EQ(all->Item(count, &past), E_INVALIDARG);
  EXPECT_EQ(past.p, nullptr);

  // Only the communications role moves to the second endpoint; the console role must stay on the
  // first, as the two names below show.
  plat::testing::SetAudioDefault(Flow::kRender, kCommunications, infos[1].id);
  Ptr<IMMDevice> comms, console;
  ASSERT_EQ(e->GetDefaultAudioEndpoint(eRender, eCommunications, &comms), S_OK);
  ASSERT_EQ(e->GetDefaultAudioEndpoint(eRender, eConsole, &console), S_OK);
  EXPECT_EQ(NameOf(comms.p), "Headset");
  EXPECT_EQ(NameOf(console.p), "Speakers");

  Ptr<IMMDeviceCollection> both;
  // eAll joins both directions: two render endpoints and one capture endpoint make 3.
  ASSERT_EQ(e->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, &both), S_OK);
  ASSERT_EQ(both->GetCount(&count), S_OK);
  EXPECT_EQ(count, 3u);

  LPWSTR id = nullptr;
  ASSERT_EQ(comms->GetId(&id), S_OK);
  Ptr<IMMDevice> again;
  // An id taken from a device must lead back to a device, while a made-up id gives E_NOTFOUND.
  EXPECT_EQ(e->GetDevice(id, &again), S_OK);
  CoTaskMemFree(id);
  Ptr<IMMDevice> none;
  const WCHAR unknown[] = u"{0.0.0.00000000}.{nothing}";
  EXPECT_EQ(e->GetDevice(unknown, &none), E_NOTFOUND);

  // An invalidated endpoint leaves the active set and refuses activation.
  plat::testing::InvalidateEndpoint(infos[1].id);
  Ptr<IAudioClient> client;
  // comms was obtained before the invalidation, so this shows that a device pointer already held
  // is affected as well.
  EXPECT_EQ(comms->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.pv()), AUDCLNT_E_DEVICE_INVALIDATED);
  Ptr<IMMDeviceCollection> active;
  ASSERT_EQ(e->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &active), S_OK);
  ASSERT_EQ(active->GetCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
}

// The endpoint store is read-only; the voice-capture class is not there.
TEST_F(CoreAudio, StoreRefusesWritesAndVoiceCaptureIsNotRegistered) {
  ScopedAudioEndpoints eps("render:Speakers=null");
  Ptr<IMMDeviceEnumerator> e;
  MakeEnumerator(e);
  Ptr<IMMDevice> d;
  ASSERT_EQ(e->GetDefaultAudioEndpoint(eRender, eConsole, &d), S_OK);
  Ptr<IPropertyStore> store;
  ASSERT_EQ(d->OpenPropertyStore(STGM_READ, &store), S_OK);
  PROPVARIANT v;
  PropVariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = VARIANT_TRUE;
  EXPECT_EQ(store->SetValue(PKEY_Device_FriendlyName, v), STG_E_ACCESSDENIED);
  EXPECT_EQ(store->Commit(), STG_E_ACCESSDENIED);
  // Reading the name again proves that the refused write left the stored value alone.
  EXPECT_EQ(NameOf(d.p), "Speakers");
  Ptr<IMediaObject> dmo;
  EXPECT_EQ(CoCreateInstance(CLSID_CWMAudioAEC, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject, dmo.pv()),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(dmo.p, nullptr);
}

// Needs neither COM nor endpoints, so it runs outside the fixture. It covers a sized block, a
// zero-length block and null arguments.
TEST(MediaType, FormatBlockIsZeroedAndFreed) {
  DMO_MEDIA_TYPE mt{};
  EXPECT_EQ(MoInitMediaType(nullptr, 18), E_POINTER);
  ASSERT_EQ(MoInitMediaType(&mt, 18), S_OK);
  ASSERT_NE(mt.pbFormat, nullptr);
  EXPECT_EQ(mt.cbFormat, 18u);
  for (ULONG i = 0; i < mt.cbFormat; ++i) EXPECT_EQ(mt.pbFormat[i], 0) << i;
  EXPECT_EQ(MoFreeMediaType(&mt), S_OK);
  EXPECT_EQ(mt.pbFormat, nullptr);
  EXPECT_EQ(mt.cbFormat, 0u);
  // A zero length succeeds without allocating: pbFormat stays null, and freeing such a type still
  // returns S_OK.
  ASSERT_EQ(MoInitMediaType(&mt, 0), S_OK);
  EXPECT_EQ(mt.pbFormat, nullptr);
  EXPECT_EQ(MoFreeMediaType(&mt), S_OK);
  EXPECT_EQ(MoFreeMediaType(nullptr), E_POINTER);
}

TEST_F(CoreAudio, NoCaptureEndpointMeansNotFound) {
  ScopedAudioEndpoints eps("render:Speakers=null");
  Ptr<IMMDeviceEnumerator> e;
  MakeEnumerator(e);
  Ptr<IMMDevice> d;
  EXPECT_EQ(e->GetDefaultAudioEndpoint(eCapture, eCommunications, &d), E_NOTFOUND);
  EXPECT_EQ(d.p, nullptr);
  // eAll names no single direction, so it is an invalid argument rather than a missing endpoint.
  // The first call left d null, which makes reusing it here leak-free.
  EXPECT_EQ(e->GetDefaultAudioEndpoint(eAll, eConsole, &d), E_INVALIDARG);
}

TEST_F(CoreAudio, FormatOutsideTheSetAnswersTheMixFormat) {
  ScopedAudioEndpoints eps("capture:Mic=null");
  // Narrows the endpoint to 16 kHz mono before a client exists; the mix format and the closest
  // match below both come from this one entry.
  ASSERT_TRUE(plat::testing::SetEndpointFormats(Default(Flow::kCapture), {Format{16000, 1}}));
  Ptr<IAudioClient> c;
  Client(eCapture, c);
  WAVEFORMATEX* mix = nullptr;
  ASSERT_EQ(c->GetMixFormat(&mix), S_OK);
  EXPECT_EQ(mix->nSamplesPerSec, 16000u);
  EXPECT_EQ(mix->nChannels, 1);
  EXPECT_EQ(mix->wBitsPerSample, 16);
  EXPECT_EQ(mix->wFormatTag, WAVE_FORMAT_PCM);
  CoTaskMemFree(mix);

  const WAVEFORMATEX stereo48 = Pcm(48000, 2), mono16 = Pcm(16000, 1);
  WAVEFORMATEX* closest = nullptr;
  // S_FALSE means that the format is refused but an alternative was allocated, which the caller
  // must free.
  ASSERT_EQ(c->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &stereo48, &closest), S_FALSE);
  ASSERT_NE(closest, nullptr);
  EXPECT_EQ(closest->nSamplesPerSec, 16000u);
  EXPECT_EQ(closest->nChannels, 1);
  CoTaskMemFree(closest);
  // With no place to put an alternative, the same refusal becomes an error code.
  EXPECT_EQ(c->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &stereo48, nullptr), AUDCLNT_E_UNSUPPORTED_FORMAT);
  EXPECT_EQ(c->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &mono16, &closest), S_OK);
  // closest still held the address freed above, so a null here proves that the call clears the out
  // pointer on an exact match.
  EXPECT_EQ(closest, nullptr);
  // Initialize does not fall back to the closest format. The refusal leaves the client
  // uninitialized, so the next call can still succeed on the same object.
  EXPECT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 200000, 0, &stereo48, nullptr), AUDCLNT_E_UNSUPPORTED_FORMAT);
  EXPECT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 200000, 0, &mono16, nullptr), S_OK);
}

TEST_F(CoreAudio, InitializeBufferServicesAndStartRules) {
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  Ptr<IAudioClient> c;
  Client(eRender, c);
  UINT32 frames = 0;
  EXPECT_EQ(c->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED);
  const WAVEFORMATEX f = Pcm(44100, 2);
  const DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST;
  ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 300000, 0, &f, nullptr), S_OK);
  EXPECT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 300000, 0, &f, nullptr), AUDCLNT_E_ALREADY_INITIALIZED);
  ASSERT_EQ(c->GetBufferSize(&frames), S_OK);
  // Durations count 100 ns units: 300000 is 30 ms, and 0.030 * 44100 = 1323 frames.
  EXPECT_EQ(frames, 1323u);
  REFERENCE_TIME def = 0, min = 0, latency = 0;
  ASSERT_EQ(c->GetDevicePeriod(&def, &min), S_OK);
  // In the same units the default period is 10 ms and the minimum 3 ms.
  EXPECT_EQ(def, 100000);
  EXPECT_EQ(min, 30000);
  ASSERT_EQ(c->GetStreamLatency(&latency), S_OK);
  EXPECT_EQ(latency, def);

  Ptr<IAudioCaptureClient> wrong;
  EXPECT_EQ(c->GetService(IID_IAudioCaptureClient, wrong.pv()), AUDCLNT_E_WRONG_ENDPOINT_TYPE);
  Ptr<IAudioClock> clock;
  ASSERT_EQ(c->GetService(IID_IAudioClock, clock.pv()), S_OK);
  UINT64 freq = 0;
  ASSERT_EQ(clock->GetFrequency(&freq), S_OK);
  // The clock counts frames, so its frequency equals the sample rate and a position divided by it
  // gives seconds.
  EXPECT_EQ(freq, 44100u);

  // The stream was initialized with the event flag, so it cannot start until SetEventHandle
  // supplies an event. The S_FALSE from Stop confirms that the failed Start left it stopped.
  EXPECT_EQ(c->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
  EXPECT_EQ(c->Stop(), S_FALSE);
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_EQ(c->SetEventHandle(ev), S_OK);
  EXPECT_EQ(c->Start(), S_OK);
  EXPECT_EQ(c->Start(), AUDCLNT_E_NOT_STOPPED);
  // Reset is allowed only on a stopped stream, hence the refusal here and the success after Stop.
  EXPECT_EQ(c->Reset(), AUDCLNT_E_NOT_STOPPED);
  EXPECT_EQ(c->Stop(), S_OK);
  EXPECT_EQ(c->Reset(), S_OK);
  c->Release();
  // Clears the pointer after the manual release, so the destructor does not release it again. The
  // client's reference is dropped before its event handle is closed.
  c.p = nullptr;
  CloseHandle(ev);

  // The injected failure holds for the endpoint named, not for the other one.
  plat::testing::ScopedFailInitialize fail(Default(Flow::kRender), AUDCLNT_E_DEVICE_INVALIDATED);
  Ptr<IAudioClient> r, cap;
  Client(eRender, r);
  Client(eCapture, cap);
  const WAVEFORMATEX m = Pcm(48000, 2);
  EXPECT_EQ(r->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &m, nullptr), AUDCLNT_E_DEVICE_INVALIDATED);
  EXPECT_EQ(cap->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &m, nullptr), S_OK);
}

TEST_F(CoreAudio, RenderClientWritesWhatPlaysOnTheClock) {
  VirtualClock clock;
  const std::string path = qorhs::testing::TestFile("coreaudio_render.wav");
  {
    ScopedAudioEndpoints eps("render:Speakers=wav:" + path);
    Ptr<IAudioClient> c;
    Client(eRender, c);
    const WAVEFORMATEX f = Pcm(8000, 1);
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &f, nullptr), S_OK);
    UINT32 size = 0;
    ASSERT_EQ(c->GetBufferSize(&size), S_OK);
    // A requested duration of 0 yields 160 frames here, which is 20 ms at 8000 Hz, or two 10 ms
    // periods.
    ASSERT_EQ(size, 160u);
    Ptr<IAudioRenderClient> rc;
    ASSERT_EQ(c->GetService(IID_IAudioRenderClient, rc.pv()), S_OK);
    BYTE* data = nullptr;
    ASSERT_EQ(rc->GetBuffer(80, &data), S_OK);
    auto* s = reinterpret_cast<int16_t*>(data);
    // The ramp 1..80 holds no zero, so a shifted, lost or silenced sample shows up in the file.
    for (int i = 0; i < 80; ++i) s[i] = static_cast<int16_t>(i + 1);
    // A second GetBuffer before ReleaseBuffer is out of order, even though 80 frames are still
    // free.
    EXPECT_EQ(rc->GetBuffer(10, &data), AUDCLNT_E_OUT_OF_ORDER);
    ASSERT_EQ(rc->ReleaseBuffer(80, 0), S_OK);
    ASSERT_EQ(rc->GetBuffer(80, &data), S_OK);
    std::fill_n(reinterpret_cast<int16_t*>(data), 80, int16_t{1234});
    // The silent flag overrides the contents: the 1234 values must come out as zeros in samples 80
    // to 159.
    ASSERT_EQ(rc->ReleaseBuffer(80, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    // Both halves are queued, 80 + 80 = 160, so not even one more frame fits.
    EXPECT_EQ(rc->GetBuffer(1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
    UINT32 padding = 0;
    ASSERT_EQ(c->GetCurrentPadding(&padding), S_OK);
    EXPECT_EQ(padding, 160u);
    ASSERT_EQ(c->Start(), S_OK);
    clock.Advance(10);
    ASSERT_EQ(c->GetCurrentPadding(&padding), S_OK);
    // 10 ms play 80 of the 160 queued frames. Padding counts those still waiting, and the clock
    // position counts those played.
    EXPECT_EQ(padding, 80u);
    Ptr<IAudioClock> ck;
    ASSERT_EQ(c->GetService(IID_IAudioClock, ck.pv()), S_OK);
    UINT64 pos = 0, qpc = 0;
    ASSERT_EQ(ck->GetPosition(&pos, &qpc), S_OK);
    EXPECT_EQ(pos, 80u);
    clock.Advance(10);
    ASSERT_EQ(c->Stop(), S_OK);
  }
  WavData wav;
  std::string error;
  ASSERT_TRUE(ReadWavFile(path, &wav, &error)) << error;
  ASSERT_EQ(wav.samples.size(), 160u);
  for (int i = 0; i < 80; ++i) EXPECT_EQ(wav.samples[i], i + 1) << i;
  for (int i = 80; i < 160; ++i) EXPECT_EQ(wav.samples[i], 0) << i;
}

TEST_F(CoreAudio, CaptureClientHandsOutPeriodPackets) {
  VirtualClock clock;
  ScopedAudioEndpoints eps("capture:Mic=tone:1000:-6");
  Ptr<IAudioClient> c;
  Client(eCapture, c);
  const WAVEFORMATEX f = Pcm(16000, 1);
  ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 1000000, 0, &f, nullptr), S_OK);
  Ptr<IAudioCaptureClient> cc;
  ASSERT_EQ(c->GetService(IID_IAudioCaptureClient, cc.pv()), S_OK);
  Ptr<IAudioRenderClient> wrong;
  EXPECT_EQ(c->GetService(IID_IAudioRenderClient, wrong.pv()), AUDCLNT_E_WRONG_ENDPOINT_TYPE);
  ASSERT_EQ(c->Start(), S_OK);
  BYTE* data = nullptr;
  // Starts at a value that no packet here has, so the zero below must have been written by the
  // empty GetBuffer call.
  UINT32 frames = 99;
  DWORD flags = 0;
  UINT64 dev = 0, qpc = 0;
  EXPECT_EQ(cc->GetBuffer(&data, &frames, &flags, &dev, &qpc), AUDCLNT_S_BUFFER_EMPTY);
  EXPECT_EQ(frames, 0u);
  // 25 ms cover 400 frames, but only the two complete 10 ms periods can be read; the last 5 ms
  // stay back until their period is full.
  clock.Advance(25);
  UINT32 next = 0;
  ASSERT_EQ(cc->GetNextPacketSize(&next), S_OK);
  // Reports the size of one packet, not the 320 frames that are ready in total.
  EXPECT_EQ(next, 160u);
  const double amp = 32767.0 * std::pow(10.0, -6.0 / 20);
  for (UINT64 k = 0; k < 2; ++k) {
    ASSERT_EQ(cc->GetBuffer(&data, &frames, &flags, &dev, &qpc), S_OK);
    EXPECT_EQ(frames, 160u);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(dev, k * 160);
    const auto* s = reinterpret_cast<const int16_t*>(data);
    // Sample 5 of a 1000 Hz tone at 16000 Hz lies 5/16 into a cycle: 16422.4 * sin(112.5°) rounds
    // to 15172. A packet spans ten whole cycles, so both packets expect the same value and the
    // device position tells them apart.
    EXPECT_EQ(s[5], static_cast<int16_t>(std::nearbyint(amp * std::sin(2 * M_PI * 1000.0 * double(k * 160 + 5) / 16000))));
    ASSERT_EQ(cc->ReleaseBuffer(frames), S_OK);
  }
  EXPECT_EQ(cc->GetBuffer(&data, &frames, &flags, &dev, &qpc), AUDCLNT_S_BUFFER_EMPTY);

  // One injected silent packet, then plain ones again.
  plat::testing::InjectSilentPackets(Default(Flow::kCapture), 1);
  // Time goes from 25 to 45 ms, which completes the periods ending at 30 and 40 ms and so gives
  // two packets.
  clock.Advance(20);
  for (DWORD want : {DWORD{AUDCLNT_BUFFERFLAGS_SILENT}, DWORD{0}}) {
    ASSERT_EQ(cc->GetBuffer(&data, &frames, &flags, &dev, &qpc), S_OK);
    EXPECT_EQ(flags, want);
    ASSERT_EQ(cc->ReleaseBuffer(frames), S_OK);
  }
  Ptr<IAudioClock> ck;
  ASSERT_EQ(c->GetService(IID_IAudioClock, ck.pv()), S_OK);
  UINT64 pos = 0;
  ASSERT_EQ(ck->GetPosition(&pos, nullptr), S_OK);
  // The clock also counts the unfinished period: 45 ms * 16 frames per ms = 720, although only 640
  // frames were handed out.
  EXPECT_EQ(pos, 720u);
  c->Stop();
}

TEST_F(CoreAudio, EndpointVolumeScalarDbAndMute) {
  ScopedAudioEndpoints eps("render:Speakers=null");
  Ptr<IMMDeviceEnumerator> e;
  MakeEnumerator(e);
  Ptr<IMMDevice> d;
  ASSERT_EQ(e->GetDefaultAudioEndpoint(eRender, eConsole, &d), S_OK);
  Ptr<IAudioEndpointVolume> v;
  ASSERT_EQ(d->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, v.pv()), S_OK);
  float mn = 0, mx = 0, inc = 0, scalar = 0, db = 0;
  ASSERT_EQ(v->GetVolumeRange(&mn, &mx, &inc), S_OK);
  EXPECT_FLOAT_EQ(mn, -65.25f);
  EXPECT_FLOAT_EQ(mx, 0.0f);
  DWORD hw = 0;
  ASSERT_EQ(v->QueryHardwareSupport(&hw), S_OK);
  EXPECT_EQ(hw, 7u);
  UINT ch = 0;
  ASSERT_EQ(v->GetChannelCount(&ch), S_OK);
  EXPECT_EQ(ch, 2u);
  ASSERT_EQ(v->GetMasterVolumeLevelScalar(&scalar), S_OK);
  EXPECT_FLOAT_EQ(scalar, 1.0f);
  ASSERT_EQ(v->SetMasterVolumeLevelScalar(0.5f, nullptr), S_OK);
  ASSERT_EQ(v->GetMasterVolumeLevel(&db), S_OK);
  // The scalar runs linearly over the decibel range, so 0.5 lands halfway between -65.25 and 0.
  EXPECT_FLOAT_EQ(db, -32.625f);
  ASSERT_EQ(v->GetMasterVolumeLevelScalar(&scalar), S_OK);
  EXPECT_FLOAT_EQ(scalar, 0.5f);
  // Values out of range are rejected, not clamped. The step index below still matches 0.5, so the
  // rejected calls changed nothing.
  EXPECT_EQ(v->SetMasterVolumeLevelScalar(1.01f, nullptr), E_INVALIDARG);
  EXPECT_EQ(v->SetMasterVolumeLevelScalar(-0.01f, nullptr), E_INVALIDARG);
  EXPECT_EQ(v->SetMasterVolumeLevel(1.0f, nullptr), E_INVALIDARG);
  UINT step = 0, steps = 0;
  ASSERT_EQ(v->GetVolumeStepInfo(&step, &steps), S_OK);
  EXPECT_EQ(steps, 2089u);
  // The steps are numbered 0 to 2088, and half of 2088 is 1044.
  EXPECT_EQ(step, 1044u);
  BOOL mute = 7;
  ASSERT_EQ(v->GetMute(&mute), S_OK);
  EXPECT_EQ(mute, FALSE);
  // A nonzero value other than TRUE is accepted and read back as exactly TRUE.
  ASSERT_EQ(v->SetMute(2, nullptr), S_OK);
  ASSERT_EQ(v->GetMute(&mute), S_OK);
  EXPECT_EQ(mute, TRUE);
}

// The session volume scales rendered samples on top of the endpoint volume.
TEST_F(CoreAudio, SessionVolumeScalesRendering) {
  VirtualClock clock;
  const std::string path = qorhs::testing::TestFile("coreaudio_session.wav");
  {
    ScopedAudioEndpoints eps("render:Speakers=wav:" + path);
    Ptr<IMMDeviceEnumerator> e;
    MakeEnumerator(e);
    Ptr<IMMDevice> d;
    ASSERT_EQ(e->GetDefaultAudioEndpoint(eRender, eConsole, &d), S_OK);
    Ptr<IAudioSessionManager> m;
    ASSERT_EQ(d->Activate(IID_IAudioSessionManager, CLSCTX_ALL, nullptr, m.pv()), S_OK);
    Ptr<ISimpleAudioVolume> sv;
    const GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // A session GUID other than null is refused here, so the test goes on with the default
    // session.
    EXPECT_EQ(m->GetSimpleAudioVolume(&other, FALSE, &sv), E_INVALIDARG);
    ASSERT_EQ(m->GetSimpleAudioVolume(nullptr, FALSE, &sv), S_OK);
    float level = 0;
    ASSERT_EQ(sv->GetMasterVolume(&level), S_OK);
    EXPECT_FLOAT_EQ(level, 1.0f);
    EXPECT_EQ(sv->SetMasterVolume(1.5f, nullptr), E_INVALIDARG);
    // Set before the audio client exists; the stream opened below must still pick it up.
    ASSERT_EQ(sv->SetMasterVolume(0.5f, nullptr), S_OK);
    ASSERT_EQ(sv->GetMasterVolume(&level), S_OK);
    EXPECT_FLOAT_EQ(level, 0.5f);

    Ptr<IAudioClient> c;
    ASSERT_EQ(d->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, c.pv()), S_OK);
    const WAVEFORMATEX f = Pcm(8000, 1);
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 0, 0, &f, nullptr), S_OK);
    Ptr<IAudioRenderClient> rc;
    ASSERT_EQ(c->GetService(IID_IAudioRenderClient, rc.pv()), S_OK);
    BYTE* data = nullptr;
    ASSERT_EQ(rc->GetBuffer(160, &data), S_OK);
    std::fill_n(reinterpret_cast<int16_t*>(data), 160, int16_t{20000});
    ASSERT_EQ(rc->ReleaseBuffer(160, 0), S_OK);
    ASSERT_EQ(c->Start(), S_OK);
    clock.Advance(10);
    // All 160 frames are already queued, so muting between the two periods shows that the session
    // volume applies when a period plays, not when it is written.
    ASSERT_EQ(sv->SetMute(TRUE, nullptr), S_OK);
    clock.Advance(10);
    c->Stop();
  }
  WavData wav;
  std::string error;
  ASSERT_TRUE(ReadWavFile(path, &wav, &error)) << error;
  ASSERT_EQ(wav.samples.size(), 160u);
  // 20000 * 0.5 = 10000. Samples 79 and 80 straddle the moment of muting.
  EXPECT_EQ(wav.samples[0], 10000);
  EXPECT_EQ(wav.samples[79], 10000);
  EXPECT_EQ(wav.samples[80], 0);
}

}  // namespace
