// Media streamed through the platform's media graph: opening reads only the
// start of the media and decoding goes on piece by piece as bytes arrive; an
// http address is loaded while the server still holds most of the file back
// and then plays through the grabber; an https server whose certificate is
// not trusted is refused.
#include <gtest/gtest.h>
#include <plat/dshow.h>
#include <plat/ole.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>
#include <plat/wave.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/mp3decode.h"
#include "platform/audio/wavfile.h"
#include "testing/held_media_server.h"
#include "testing/needs.h"
#include "testing/test_dir.h"
#include "testing/tone_measure.h"

namespace {

using plat::testing::ScopedAudioEndpoints;
using plat::testing::VirtualClock;
using qorhs::testing::TestFile;

// A mono tone made by ffmpeg (bounded in time) with the given codec.
std::string MakeTone(const std::string& name, const std::string& codec, int frequency, int seconds) {
  // A failed ffmpeg run is recorded but the path is still returned, so callers then fail on a
  // missing or partial file. The extension in the name picks the container ffmpeg writes and the
  // codec only the encoder, so the two must fit each other.
  const std::string path = TestFile(name);
  const std::string cmd = "timeout 60 ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=" +
                          std::to_string(frequency) + ":sample_rate=44100:duration=" + std::to_string(seconds) +
                          " -ac 1 -c:a " + codec + " -b:a 64k " + path;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return path;
}

// A file read through a counter of the bytes handed out.
class CountedFile : public plat::audio::ByteSource {
 public:
  // The counter belongs to the test and must outlive this object, which the stream takes over
  // through a unique_ptr. That is how the test can still see the count after giving the file away.
  CountedFile(const std::string& path, std::atomic<size_t>* count) : in_(path, std::ios::binary), count_(count) {}
  int Read(uint8_t* to, int size) override {
    in_.read(reinterpret_cast<char*>(to), size);
    // The last read is usually short: gcount gives the bytes that really arrived, and 0 on each
    // call after the end, so the total can never exceed the file's size.
    const auto got = static_cast<int>(in_.gcount());
    *count_ += static_cast<size_t>(got);
    return got;
  }

 private:
  std::ifstream in_;
  std::atomic<size_t>* count_;
};

TEST(MediaStream, OpensFromTheStartAndDecodesAsItReads) {
  QORHS_NEED_PROGRAMS("ffmpeg");
  for (const std::string codec : {"libmp3lame", "wmav2"}) {
    const std::string path = MakeTone(codec == "wmav2" ? "long.wma" : "long.mp3", codec, 700, 60);
    const size_t size = std::filesystem::file_size(path);
    // At 64 kbit/s a minute is about 480000 bytes. The check makes sure the file is several times
    // larger than the read limits below, or they would prove nothing.
    ASSERT_GT(size, 400000u);
    std::atomic<size_t> read{0};
    auto stream = plat::audio::MediaStream::Open(std::make_unique<CountedFile>(path, &read));
    ASSERT_NE(stream, nullptr) << codec;
    EXPECT_EQ(stream->Rate(), 44100u);
    EXPECT_EQ(stream->Channels(), 1u);
    // Only the start was read to learn the format.
    EXPECT_LT(read.load(), 100000u) << codec;
    std::vector<int16_t> samples;
    // Next appends, so the samples pile up until there is a second of mono audio. An MP3 frame at
    // this rate holds 1152 samples, so at one frame a call 39 calls are enough; the limit of 50
    // keeps a stream that yields too little from looping on.
    for (int i = 0; i < 50 && samples.size() < 44100; ++i) ASSERT_TRUE(stream->Next(&samples));
    EXPECT_LT(read.load(), 120000u) << "a second decoded, little more read";
    // The first 4410 samples (0.1 s) are skipped to keep the encoder's start-up out of the half
    // second that is measured.
    EXPECT_NEAR(qorhs::testing::StrongestFrequency(
                    std::vector<int16_t>(samples.begin() + 4410, samples.begin() + 4410 + 22050), 44100, 600, 800),
                700, 2);
    // The rest decodes piece by piece to the end of the file.
    size_t frames = samples.size();
    std::vector<int16_t> piece;
    while (stream->Next(&piece)) {
      ASSERT_LT(piece.size(), 44100u) << "one packet at a time";
      frames += piece.size();
      // Without this the piece would keep growing, because Next appends; the size check would fail
      // and frames would count the same samples again.
      piece.clear();
    }
    // Next returned false only after the source had handed out its last byte, so nothing at the
    // end of the file was left unread.
    EXPECT_EQ(read.load(), size);
    EXPECT_NEAR(static_cast<double>(frames) / 44100, 60.0, 0.2) << codec;
  }
}

// Bytes in memory, handed out as asked.
class MemorySource : public plat::audio::ByteSource {
 public:
  explicit MemorySource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  int Read(uint8_t* to, int size) override {
    // at_ never passes the size of bytes_, so the subtraction cannot wrap. At the end it gives 0,
    // and Read then returns 0 as CountedFile does.
    const size_t take = std::min(static_cast<size_t>(size), bytes_.size() - at_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), take, to);
    at_ += take;
    return static_cast<int>(take);
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

// A PCM WAV file of half a second of a 16-bit ramp with the header's rate and
// channel count as given.
std::vector<uint8_t> WavWithHeader(uint32_t rate, uint16_t channels) {
  // The data is 8000 bytes whatever the header claims: 4000 samples, which is half a second only
  // at 8000 Hz mono. A huge claimed rate therefore costs the test no memory.
  const uint32_t dataBytes = 8000;
  std::vector<uint8_t> b;
  auto u32 = [&](uint32_t v) {
    // WAV numbers are little-endian, so the low byte goes first: 44100 (0xAC44) becomes 44 AC 00
    // 00.
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  // Takes exactly four characters and leaves out the terminating zero, so each tag passed in must
  // be four characters long.
  auto text = [&](const char* t) { b.insert(b.end(), t, t + 4); };
  text("RIFF");
  // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for the
  // data chunk's header make 36. With the data it is 8036, in a file of 8044 bytes.
  u32(36 + dataBytes);
  text("WAVE");
  text("fmt ");
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  // Bytes per second, in 32-bit unsigned arithmetic. For 0x56001f40 Hz with 2 channels the product
  // 0x158007D00 keeps only its low 32 bits, 0x58007D00.
  u32(rate * 2u * channels);
  u16(static_cast<uint16_t>(2 * channels));
  u16(16);
  text("data");
  u32(dataBytes);
  // Read as signed 16-bit samples the ramp climbs to 32752, jumps to -32768 at i = 2048 and ends
  // at -1552, so nearly all samples are non-zero.
  for (uint32_t i = 0; i < dataBytes / 2; ++i) u16(static_cast<uint16_t>(i * 16));
  return b;
}

// A header can claim any rate and channel count; one that no recording has
// (a rate of billions made the resampler build tables of gigabytes) is
// refused at once, while ordinary ones open and decode.
TEST(MediaStream, HeadersClaimingImpossibleLayoutsAreRefused) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    bool opens;
  };
  // The cases close in on the limits from both sides: 768000 Hz opens and 2000000 does not, 8000
  // Hz opens and 500 does not. The last case has an ordinary rate, so only its 200 channels can
  // get it refused.
  for (const Case& c : {Case{8000, 1, true}, Case{44100, 2, true}, Case{768000, 1, true},
                        Case{0x56001f40u, 2, false}, Case{2000000, 1, false}, Case{500, 1, false},
                        Case{8000, 200, false}}) {
    auto stream = plat::audio::MediaStream::Open(std::make_unique<MemorySource>(WavWithHeader(c.rate, c.channels)));
    EXPECT_EQ(stream != nullptr, c.opens) << c.rate << " Hz, " << c.channels << " channels";
    // A refused case is done here; if it should have opened, the line above has already recorded
    // the failure.
    if (!stream) continue;
    std::vector<int16_t> samples;
    EXPECT_TRUE(stream->Next(&samples)) << c.rate;
    EXPECT_FALSE(samples.empty()) << c.rate;
  }
}

// Collects what the grabber hands on.
class Grabbed final : public ISampleGrabberCB {
 public:
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The count starts at 1 for the test's own hold, and Release never deletes, because the object
  // lives on the test's stack. It must outlive the grabber's use of it.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT SampleCB(double, IMediaSample*) override { return S_OK; }
  HRESULT BufferCB(double, BYTE* buffer, LONG length) override {
    // The buffers can arrive on another thread than the test's, so the vector is guarded here and
    // in Samples, which hands out a copy rather than a reference.
    std::lock_guard<std::mutex> g(lock);
    const auto* s = reinterpret_cast<const int16_t*>(buffer);
    // The length is in bytes and a sample takes two. The samples are copied, so nothing depends on
    // the buffer after the call returns.
    samples.insert(samples.end(), s, s + length / 2);
    return S_OK;
  }
  std::vector<int16_t> Samples() {
    std::lock_guard<std::mutex> g(lock);
    return samples;
  }
  std::atomic<ULONG> refs{1};

 private:
  std::mutex lock;
  std::vector<int16_t> samples;
};

// The IID must be that of T, since the cast from void* checks nothing. A failure is recorded
// without ending the test and gives null, so callers check the pointer; otherwise they own one
// reference.
template <class T>
T* Made(REFCLSID clsid, REFIID iid) {
  void* out = nullptr;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, &out), S_OK);
  return static_cast<T*>(out);
}

// The result carries its own reference, to be released apart from the object it was asked of. The
// object must not be null.
template <class T>
T* Face(IUnknown* o, REFIID riid) {
  void* out = nullptr;
  EXPECT_EQ(o->QueryInterface(riid, &out), S_OK);
  return static_cast<T*>(out);
}

IBaseFilter* FirstRenderer() {
  auto* devices = Made<ICreateDevEnum>(CLSID_SystemDeviceEnum, IID_ICreateDevEnum);
  IEnumMoniker* monikers = nullptr;
  IBaseFilter* filter = nullptr;
  // The comparison is with S_OK rather than a test for success, because an empty category answers
  // S_FALSE and leaves the enumerator null.
  if (devices && devices->CreateClassEnumerator(CLSID_AudioRendererCategory, &monikers, 0) == S_OK) {
    IMoniker* m = nullptr;
    if (monikers->Next(1, &m, nullptr) == S_OK) {
      // The filter holds its own reference, so the moniker, enumerator and device list can all go
      // before it is returned. The caller releases it, and gets null when there is no device or
      // the bind fails.
      m->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
      m->Release();
    }
    monikers->Release();
  }
  if (devices) devices->Release();
  return filter;
}

class StreamedMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("ffmpeg", "python3");
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // The classes have to be registered before a test creates a graph, reader or grabber by CLSID.
    plat::audio::RegisterMediaGraphClasses();
    dir_ = TestFile("streamed");
    std::filesystem::create_directories(dir_);
    eps_ = std::make_unique<ScopedAudioEndpoints>("render:Out=wav:" + dir_ + "/out.wav");
  }
  void TearDown() override {
    // The endpoints go before COM is shut down. A test that has already reset them to read the WAV
    // file leaves a null pointer here, and resetting that does nothing.
    eps_.reset();
    CoUninitialize();
  }
  std::string dir_;
  VirtualClock clock_;
  std::unique_ptr<ScopedAudioEndpoints> eps_;
};

TEST_F(StreamedMedia, HttpAddressLoadsBeforeTheFileIsSentAndPlays) {
  const std::string mp3 = MakeTone("streamed.mp3", "libmp3lame", 600, 20);
  // 20 s at 64 kbit/s is about 160000 bytes, so the first 32768 are some four seconds of sound and
  // most of the file is still held back.
  qorhs::testing::HeldMediaServer server(dir_, mp3, 32768);
  ASSERT_GT(server.port(), 0);
  auto* graph = Made<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
  auto* reader = Made<IBaseFilter>(CLSID_WMAsfReader, IID_IBaseFilter);
  auto* grabberFilter = Made<IBaseFilter>(CLSID_SampleGrabber, IID_IBaseFilter);
  IBaseFilter* renderer = FirstRenderer();
  ASSERT_TRUE(graph && reader && grabberFilter && renderer);
  ASSERT_EQ(graph->AddFilter(reader, nullptr), S_OK);
  ASSERT_EQ(graph->AddFilter(renderer, nullptr), S_OK);
  ASSERT_EQ(graph->AddFilter(grabberFilter, nullptr), S_OK);
  renderer->Release();
  auto* source = Face<IFileSourceFilter>(reader, IID_IFileSourceFilter);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/streamed.mp3";
  ASSERT_EQ(source->Load(std::u16string(url.begin(), url.end()).c_str(), nullptr), S_OK);
  // Loaded while the server holds all but the first 32 KiB back.
  EXPECT_EQ(server.Notes().find("sent"), std::string::npos) << server.Notes();
  source->Release();
  // Lets the held part go, only after the check that Load managed without it.
  server.Go();
  Grabbed grabbed;
  auto* grabber = Face<ISampleGrabber>(grabberFilter, IID_ISampleGrabber);
  ASSERT_EQ(grabber->SetCallback(&grabbed, 1), S_OK);
  IEnumPins* pins = nullptr;
  ASSERT_EQ(reader->EnumPins(&pins), S_OK);
  IPin* pin = nullptr;
  ASSERT_EQ(pins->Next(1, &pin, nullptr), S_OK);
  // The grabber is already in the graph and has its callback, so rendering the reader's pin can
  // route the sound through it and no early buffer is missed.
  ASSERT_EQ(graph->Render(pin), S_OK);
  pin->Release();
  pins->Release();
  auto* seeking = Face<IMediaSeeking>(graph, IID_IMediaSeeking);
  LONGLONG duration = 0;
  ASSERT_EQ(seeking->GetDuration(&duration), S_OK) << "from the length the server gave";
  // Media time counts units of 100 ns, so 20 s is 200000000 and dividing by 1e7 gives seconds.
  EXPECT_NEAR(static_cast<double>(duration) / 1e7, 20.0, 0.5);
  auto* control = Face<IMediaControl>(graph, IID_IMediaControl);
  ASSERT_EQ(control->Run(), S_OK);
  // 75 steps of 20 ms make 1.5 s of virtual time, enough for the full second of samples asked for
  // below. Small steps with a wait between them let the feed thread keep up with the clock.
  for (int i = 0; i < 75; ++i) {
    clock_.Advance(20);
    clock_.WaitForBlocked(1, 50);
  }
  EXPECT_EQ(control->Stop(), S_OK);
  control->Release();
  seeking->Release();
  grabber->Release();
  grabberFilter->Release();
  reader->Release();
  graph->Release();
  const std::vector<int16_t> samples = grabbed.Samples();
  ASSERT_GE(samples.size(), 44100u);
  EXPECT_NEAR(qorhs::testing::StrongestFrequency(
                  std::vector<int16_t>(samples.begin() + 11025, samples.begin() + 33075), 44100, 500, 700),
              600, 2);
  // Closes the endpoint so that its WAV file is complete before it is read.
  eps_.reset();
  plat::audio::WavData wav;
  std::string error;
  ASSERT_TRUE(plat::audio::ReadWavFile(dir_ + "/out.wav", &wav, &error)) << error;
  EXPECT_EQ(wav.rate, 44100u);
  EXPECT_GE(wav.samples.size(), samples.size());
}

TEST_F(StreamedMedia, StopAbortsAReadThatWaitsOnAStalledServer) {
  const std::string mp3 = MakeTone("stalled.mp3", "libmp3lame", 600, 20);
  // Two seconds of audio, then the server holds the rest for 20 s: the feed,
  // which reads two seconds ahead, soon waits on it.
  qorhs::testing::HeldMediaServer server(dir_, mp3, 16384);
  ASSERT_GT(server.port(), 0);
  auto* graph = Made<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
  auto* reader = Made<IBaseFilter>(CLSID_WMAsfReader, IID_IBaseFilter);
  IBaseFilter* renderer = FirstRenderer();
  ASSERT_TRUE(graph && reader && renderer);
  ASSERT_EQ(graph->AddFilter(reader, nullptr), S_OK);
  ASSERT_EQ(graph->AddFilter(renderer, nullptr), S_OK);
  renderer->Release();
  auto* source = Face<IFileSourceFilter>(reader, IID_IFileSourceFilter);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/stalled.mp3";
  ASSERT_EQ(source->Load(std::u16string(url.begin(), url.end()).c_str(), nullptr), S_OK);
  source->Release();
  IEnumPins* pins = nullptr;
  ASSERT_EQ(reader->EnumPins(&pins), S_OK);
  IPin* pin = nullptr;
  ASSERT_EQ(pins->Next(1, &pin, nullptr), S_OK);
  ASSERT_EQ(graph->Render(pin), S_OK);
  pin->Release();
  pins->Release();
  auto* control = Face<IMediaControl>(graph, IID_IMediaControl);
  // Real time, not the virtual clock: a read stuck on the network would not show on a clock that
  // the test itself moves.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(control->Run(), S_OK) << "the feed thread reads, not the caller";
  // After these 0.5 s of virtual time a feed that stays two seconds ahead wants 2.5 s of sound,
  // about 20000 bytes. That is more than the server has sent, so it is waiting when Stop is
  // called.
  for (int i = 0; i < 25; ++i) {
    clock_.Advance(20);
    clock_.WaitForBlocked(1, 50);
  }
  EXPECT_EQ(control->Stop(), S_OK);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Half of the server's 20 s hold: a Stop that sat out the stalled read could not get under it,
  // while a slow machine still has room.
  EXPECT_LT(seconds, 10.0) << "Stop waited for the stalled server";
  EXPECT_EQ(server.Notes().find("sent"), std::string::npos) << server.Notes();
  control->Release();
  reader->Release();
  graph->Release();
}

TEST_F(StreamedMedia, UntrustedCertificateIsRefused) {
  QORHS_NEED_PROGRAMS("openssl");
  const std::string mp3 = MakeTone("secure.mp3", "libmp3lame", 600, 2);
  const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
  // The certificate is self-signed but valid today and names the very address used in the URL, so
  // missing trust is the only reason left to refuse it.
  const std::string cmd = "timeout 60 openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                          " -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // 1 MiB is far more than the roughly 16000 bytes of a 2 s file, so nothing is held back and a
  // stall cannot be taken for the refusal.
  qorhs::testing::HeldMediaServer server(dir_, mp3, 1 << 20, cert, key);
  ASSERT_GT(server.port(), 0);
  auto* reader = Made<IBaseFilter>(CLSID_WMAsfReader, IID_IBaseFilter);
  auto* source = Face<IFileSourceFilter>(reader, IID_IFileSourceFilter);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/secure.mp3";
  EXPECT_EQ(source->Load(std::u16string(url.begin(), url.end()).c_str(), nullptr), static_cast<HRESULT>(0x80040265));
  EXPECT_EQ(server.Notes(), "") << "nothing was served";
  IEnumPins* pins = nullptr;
  ASSERT_EQ(reader->EnumPins(&pins), S_OK);
  IPin* pin = nullptr;
  // After a failed Load the reader offers no output pin, so there is nothing a graph could render.
  EXPECT_EQ(pins->Next(1, &pin, nullptr), S_FALSE);
  pins->Release();
  source->Release();
  reader->Release();
}

}  // namespace
