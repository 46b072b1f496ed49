// The platform's media graph with MP3 files that ffmpeg makes: the device
// enumerator names one renderer per wave output device, the graph decodes
// the file and plays it on the renderer's endpoint on the virtual clock,
// seeks, pauses and keeps its volume; files it cannot decode are refused.
#include <gtest/gtest.h>
#include <plat/dshow.h>
#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>
#include <plat/wave.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/audio/wavfile.h"
#include "testing/needs.h"
#include "testing/test_dir.h"
#include "testing/tone_measure.h"

namespace {

using plat::testing::ScopedAudioEndpoints;
using plat::testing::VirtualClock;
using qorhs::testing::TestFile;

// A mono MP3 of a tone made by ffmpeg (bounded in time).
std::string MakeMp3(const std::string& name, int frequency, double seconds, int rate) {
  const std::string path = TestFile(name);
  const std::string cmd = "timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=" +
                          std::to_string(frequency) + ":sample_rate=" + std::to_string(rate) +
                          ":duration=" + std::to_string(seconds) + " -ac 1 -c:a libmp3lame -b:a 64k " + path;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return path;
}

template <class T>
T* Make(REFCLSID clsid, REFIID riid) {
  void* out = nullptr;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, riid, &out), S_OK);
  return static_cast<T*>(out);
}

// The renderer of the enumerator's n-th device, and its name.
IBaseFilter* Renderer(size_t n, std::u16string* name) {
  auto* devices = Make<ICreateDevEnum>(CLSID_SystemDeviceEnum, IID_ICreateDevEnum);
  if (!devices) return nullptr;
  IEnumMoniker* monikers = nullptr;
  IBaseFilter* filter = nullptr;
  if (devices->CreateClassEnumerator(CLSID_AudioRendererCategory, &monikers, 0) == S_OK) {
    IMoniker* m = nullptr;
    for (size_t i = 0; monikers->Next(1, &m, nullptr) == S_OK; ++i) {
      if (i == n) {
        IPropertyBag* bag = nullptr;
        EXPECT_EQ(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)), S_OK);
        VARIANT v;
        VariantInit(&v);
        EXPECT_EQ(bag->Read(u"FriendlyName", &v, nullptr), S_OK);
        if (v.vt == VT_BSTR) *name = v.bstrVal;
        VariantClear(&v);
        bag->Release();
        EXPECT_EQ(m->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter)), S_OK);
      }
      m->Release();
    }
    monikers->Release();
  }
  devices->Release();
  return filter;
}

class MediaGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("ffmpeg");
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    plat::audio::RegisterMediaGraphClasses();
    eps_ = std::make_unique<ScopedAudioEndpoints>(config_);
  }
  void TearDown() override {
    eps_.reset();
    CoUninitialize();
  }
  // What the first endpoint rendered (closes the endpoints).
  plat::audio::WavData Rendered() {
    eps_.reset();
    plat::audio::WavData wav;
    std::string error;
    EXPECT_TRUE(plat::audio::ReadWavFile(out_, &wav, &error)) << error;
    return wav;
  }
  // A graph playing path on the first device.
  IGraphBuilder* Graph(const std::string& path, HRESULT expected = S_OK) {
    auto* graph = Make<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
    std::u16string name;
    IBaseFilter* renderer = Renderer(0, &name);
    EXPECT_EQ(name, u"Out");
    EXPECT_EQ(graph->AddFilter(renderer, nullptr), S_OK);
    renderer->Release();
    const std::u16string wide(path.begin(), path.end());
    EXPECT_EQ(graph->RenderFile(wide.c_str(), nullptr), expected);
    return graph;
  }
  template <class T>
  static T* As(IUnknown* o, REFIID riid) {
    void* out = nullptr;
    EXPECT_EQ(o->QueryInterface(riid, &out), S_OK);
    return static_cast<T*>(out);
  }

  VirtualClock clock_;
  std::string out_ = TestFile("out.wav");
  std::string config_ = "render:Out=wav:" + out_ + ";render:Second=null";
  std::unique_ptr<ScopedAudioEndpoints> eps_;
};

TEST_F(MediaGraph, RenderersAreTheWaveOutputDevices) {
  std::u16string name;
  IBaseFilter* second = Renderer(1, &name);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(name, u"Second");
  second->Release();
  EXPECT_EQ(Renderer(2, &name), nullptr);
  auto* devices = Make<ICreateDevEnum>(CLSID_SystemDeviceEnum, IID_ICreateDevEnum);
  IEnumMoniker* none = reinterpret_cast<IEnumMoniker*>(1);
  EXPECT_EQ(devices->CreateClassEnumerator(CLSID_FilterGraph, &none, 0), S_FALSE);
  EXPECT_EQ(none, nullptr);
  devices->Release();
}

// Counts and keeps what the grabber hands on.
class GrabbedAudio final : public ISampleGrabberCB {
 public:
  HRESULT QueryInterface(REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT SampleCB(double, IMediaSample*) override { return S_OK; }
  HRESULT BufferCB(double, BYTE* buffer, LONG length) override {
    const auto* p = reinterpret_cast<const int16_t*>(buffer);
    samples.insert(samples.end(), p, p + length / 2);
    ++calls;
    return S_OK;
  }
  std::atomic<ULONG> refs{1};
  std::vector<int16_t> samples;
  int calls = 0;
};

// A WMA file that ffmpeg makes goes through the file reader and the sample
// grabber to the renderer: the endpoint gets the tone, the grabber's
// callback the same samples as they play, and the grabber reports the PCM
// layout. URLs other than files are refused.
TEST_F(MediaGraph, PlaysAWmaThroughTheReaderAndTheGrabber) {
  const std::string wma = TestFile("tone.wma");
  const std::string cmd = "timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=1000:sample_rate=44100"
                          ":duration=1 -ac 1 -c:a wmav2 -b:a 64k " + wma;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  auto* graph = Make<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
  auto* reader = Make<IBaseFilter>(CLSID_WMAsfReader, IID_IBaseFilter);
  auto* grabberFilter = Make<IBaseFilter>(CLSID_SampleGrabber, IID_IBaseFilter);
  ASSERT_TRUE(graph && reader && grabberFilter);
  std::u16string name;
  IBaseFilter* renderer = Renderer(0, &name);
  ASSERT_EQ(graph->AddFilter(reader, nullptr), S_OK);
  ASSERT_EQ(graph->AddFilter(renderer, nullptr), S_OK);
  ASSERT_EQ(graph->AddFilter(grabberFilter, nullptr), S_OK);
  renderer->Release();
  auto* source = As<IFileSourceFilter>(reader, IID_IFileSourceFilter);
  EXPECT_EQ(source->Load(u"http://127.0.0.1:1/x.wma", nullptr), static_cast<HRESULT>(0x80040265));
  EXPECT_EQ(source->Load(u"/no/such/file.wma", nullptr), static_cast<HRESULT>(0x80040265));
  const std::u16string wide(wma.begin(), wma.end());
  ASSERT_EQ(source->Load(wide.c_str(), nullptr), S_OK);
  source->Release();
  auto* grabber = As<ISampleGrabber>(grabberFilter, IID_ISampleGrabber);
  AM_MEDIA_TYPE type{};
  type.majortype = MEDIATYPE_Audio;
  type.subtype = MEDIASUBTYPE_PCM;
  type.formattype = FORMAT_WaveFormatEx;
  EXPECT_EQ(grabber->GetConnectedMediaType(&type), static_cast<HRESULT>(0x80040209)) << "not connected yet";
  ASSERT_EQ(grabber->SetMediaType(&type), S_OK);
  GrabbedAudio grabbed;
  ASSERT_EQ(grabber->SetCallback(&grabbed, 1), S_OK);
  IEnumPins* pins = nullptr;
  ASSERT_EQ(reader->EnumPins(&pins), S_OK);
  IPin* pin = nullptr;
  ASSERT_EQ(pins->Next(1, &pin, nullptr), S_OK);
  PIN_DIRECTION direction = PINDIR_INPUT;
  EXPECT_EQ(pin->QueryDirection(&direction), S_OK);
  EXPECT_EQ(direction, PINDIR_OUTPUT);
  EXPECT_EQ(pins->Next(1, &pin, nullptr), S_FALSE);
  ASSERT_EQ(graph->Render(pin), S_OK);
  pin->Release();
  pins->Release();
  AM_MEDIA_TYPE connected{};
  ASSERT_EQ(grabber->GetConnectedMediaType(&connected), S_OK);
  ASSERT_NE(connected.pbFormat, nullptr);
  WAVEFORMATEX format{};
  std::memcpy(&format, connected.pbFormat, 18);
  CoTaskMemFree(connected.pbFormat);
  EXPECT_EQ(format.wFormatTag, WAVE_FORMAT_PCM);
  EXPECT_EQ(format.nChannels, 1);
  EXPECT_EQ(format.nSamplesPerSec, 44100u);
  EXPECT_EQ(format.wBitsPerSample, 16);
  EXPECT_EQ(format.nAvgBytesPerSec, 88200u);
  auto* control = As<IMediaControl>(graph, IID_IMediaControl);
  ASSERT_EQ(control->Run(), S_OK);
  // The feed thread steps every 20 ms of platform time and ends with the file.
  for (int i = 0; i < 70; ++i) {
    clock_.Advance(20);
    clock_.WaitForBlocked(1, 50);
  }
  EXPECT_EQ(control->Stop(), S_OK);
  control->Release();
  grabber->Release();
  grabberFilter->Release();
  reader->Release();
  graph->Release();
  EXPECT_EQ(grabbed.refs.load(), 1u) << "the grabber let go of its callback";
  const plat::audio::WavData wav = Rendered();
  EXPECT_EQ(wav.rate, 44100u);
  ASSERT_GE(wav.samples.size(), 44100u);
  EXPECT_GT(grabbed.calls, 10);
  // The grabber saw what the device played, sample for sample: the whole
  // second, less what the encoder trims at the end.
  ASSERT_GE(grabbed.samples.size(), 40000u);
  ASSERT_LE(grabbed.samples.size(), wav.samples.size());
  EXPECT_TRUE(std::equal(grabbed.samples.begin(), grabbed.samples.end(), wav.samples.begin()));
  const double tone = qorhs::testing::StrongestFrequency(
      std::vector<int16_t>(wav.samples.begin() + 11025, wav.samples.begin() + 33075), 44100, 900, 1100);
  EXPECT_NEAR(tone, 1000, 2);
}

TEST_F(MediaGraph, PlaysAnMp3OnTheRenderersEndpoint) {
  const std::string mp3 = MakeMp3("tone.mp3", 1000, 1.0, 44100);
  IGraphBuilder* graph = Graph(mp3);
  auto* seeking = As<IMediaSeeking>(graph, IID_IMediaSeeking);
  auto* control = As<IMediaControl>(graph, IID_IMediaControl);
  EXPECT_EQ(seeking->SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
  LONGLONG duration = 0;
  ASSERT_EQ(seeking->GetDuration(&duration), S_OK);
  // The encoder adds its delay and padding to the second.
  EXPECT_GE(duration, 10000000);
  EXPECT_LE(duration, 11000000);
  ASSERT_EQ(control->Run(), S_OK);
  clock_.Advance(1200);
  EXPECT_EQ(control->Stop(), S_OK);
  seeking->Release();
  control->Release();
  graph->Release();
  const plat::audio::WavData wav = Rendered();
  EXPECT_EQ(wav.rate, 44100u);
  EXPECT_EQ(wav.channels, 1u);
  const std::vector<int16_t>& out = wav.samples;
  // The whole second (and some of the encoder's delay and padding); the
  // endpoint wrote silence after it.
  size_t first = 0, last = out.size();
  while (first < out.size() && out[first] == 0) ++first;
  while (last > first && out[last - 1] == 0) --last;
  EXPECT_GE(last - first, 43000u);
  EXPECT_LE(last - first, 48510u);
  ASSERT_GE(out.size(), 44100u);
  const size_t middle = (first + last) / 2;
  const double tone = qorhs::testing::GoertzelAmplitude(out.data() + middle - 11025, 22050, 44100, 1000);
  const double other = qorhs::testing::GoertzelAmplitude(out.data() + middle - 11025, 22050, 44100, 1500);
  EXPECT_GT(tone, 3000) << other;
  EXPECT_LT(other * 20, tone);
}

TEST_F(MediaGraph, SeeksPausesAndKeepsItsVolume) {
  const std::string mp3 = MakeMp3("seek.mp3", 440, 2.0, 48000);
  IGraphBuilder* graph = Graph(mp3);
  auto* seeking = As<IMediaSeeking>(graph, IID_IMediaSeeking);
  auto* control = As<IMediaControl>(graph, IID_IMediaControl);
  auto* audio = As<IBasicAudio>(graph, IID_IBasicAudio);
  LONG volume = 1;
  EXPECT_EQ(audio->get_Volume(&volume), S_OK);
  EXPECT_EQ(volume, 0);
  EXPECT_EQ(audio->put_Volume(-602), S_OK);
  EXPECT_EQ(audio->put_Volume(602), E_INVALIDARG);
  EXPECT_EQ(audio->get_Volume(&volume), S_OK);
  EXPECT_EQ(volume, -602);
  // From 1.5 s: about half a second is left to play, 0.2 s of it before the
  // pause. The endpoint's file holds all the device played: the pause, with
  // nothing playing, leaves nothing in it.
  LONGLONG at = 15000000;
  EXPECT_EQ(seeking->SetPositions(&at, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
  ASSERT_EQ(control->Run(), S_OK);
  clock_.Advance(200);
  EXPECT_EQ(control->Pause(), S_OK);
  clock_.Advance(1000);  // paused: nothing plays
  ASSERT_EQ(control->Run(), S_OK);
  clock_.Advance(1000);
  EXPECT_EQ(control->Stop(), S_OK);
  audio->Release();
  seeking->Release();
  control->Release();
  graph->Release();
  const plat::audio::WavData wav = Rendered();
  ASSERT_EQ(wav.rate, 48000u);
  ASSERT_EQ(wav.channels, 1u);
  const std::vector<int16_t>& out = wav.samples;
  size_t first = 0, last = out.size();
  while (first < out.size() && out[first] == 0) ++first;
  while (last > first && out[last - 1] == 0) --last;
  const double seconds = static_cast<double>(last - first) / 48000;
  EXPECT_GT(seconds, 0.45);
  EXPECT_LT(seconds, 0.6);
  ASSERT_GT(last - first, 9600u);
  // At -6.02 dB: the tone at half the amplitude it was encoded with (ffmpeg's
  // sine is at 1/8 of full scale: 4096).
  const double tone = qorhs::testing::GoertzelAmplitude(out.data() + first, 9600, 48000, 440);
  EXPECT_NEAR(tone, 2048, 300);
}

TEST_F(MediaGraph, RefusesWhatItCannotDecode) {
  const std::string text = TestFile("not.mp3");
  std::ofstream(text) << "not an mp3 at all, only text\n";
  for (const std::string& path : {text, TestFile("missing.mp3")}) {
    IGraphBuilder* graph = Graph(path, static_cast<HRESULT>(0x80040265));
    auto* control = As<IMediaControl>(graph, IID_IMediaControl);
    EXPECT_EQ(control->Run(), E_UNEXPECTED) << path;
    EXPECT_EQ(graph->Render(nullptr), static_cast<HRESULT>(0x80040265));
    control->Release();
    graph->Release();
  }
}

}  // namespace
