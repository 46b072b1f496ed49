// Recording through the system's voice-capture object, run against a scripted
// object registered under its class id.
#include <gtest/gtest.h>
#include <plat/audio.h>
#include <plat/dmo.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>
#include <plat/testing/com.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/device/audio_device_buffer.h"
#include "engine/device/audio_device_core_win.h"
#include "tests/engine/voice/trace_capture.h"
#include "tests/engine/device/clock_steps.h"

namespace vox {
namespace {

using plat::audio::Flow;
using plat::testing::AudioScope;
using plat::testing::ScopedAudioEndpoints;
using plat::testing::ScopedClassRegistration;
using plat::testing::VirtualClock;
using testing::ScopedTraceCapture;

// What one ProcessOutput call answers.
struct Output {
  // 16-bit samples, copied out as two bytes apiece: 80 samples fill 160 bytes of the caller's
  // buffer.
  std::vector<int16_t> samples;
  // Sets the status bit that tells the caller more output is ready now, which makes it poll again
  // without waiting.
  bool incomplete = false;
  // Looked at for failure alone: a failing code is returned and the samples are ignored, while any
  // success code ends up as S_OK.
  HRESULT hr = S_OK;
};

// The meeting point of a test and the scripted object: the test queues answers and reads back what
// the object was told. The device may reach it from its own threads, so both sides take the mutex
// for every access.
struct Script {
  std::mutex m;
  std::vector<std::pair<DWORD, PROPVARIANT>> properties;  // pid, value, in order
  std::vector<uint8_t> outputFormat;
  // Its format pointer is always null after being stored; the bytes it pointed to are in
  // outputFormat.
  DMO_MEDIA_TYPE outputType{};
  // Used up from the front, one entry per accepted ProcessOutput call. An empty queue is a normal
  // state and means no data yet.
  std::deque<Output> outputs;
  int processCalls = 0;
  int allocations = 0;
  int frees = 0;
};
// The creation function receives no context argument, so new objects find their script through
// this global. Rig sets and clears it, which means two Rigs must not be alive at the same time.
Script* g_script = nullptr;

class TestDmo final : public IMediaObject, public IPropertyStore {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    // Both interfaces derive from IUnknown, so the cast has to name one of them. Always using the
    // IMediaObject side keeps the COM identity rule that IUnknown requests on one object give the
    // same pointer.
    if (riid == IID_IUnknown || riid == IID_IMediaObject) *out = static_cast<IMediaObject*>(this);
    else if (riid == IID_IPropertyStore) *out = static_cast<IPropertyStore*>(this);
    else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is copied to a local because the object, with its member, may be gone by the time
    // of the return.
    const ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  // IPropertyStore
  HRESULT GetCount(DWORD*) override { return E_NOTIMPL; }
  HRESULT GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
  HRESULT GetValue(REFPROPERTYKEY, PROPVARIANT*) override { return E_NOTIMPL; }
  HRESULT SetValue(REFPROPERTYKEY key, const PROPVARIANT& value) override {
    // Keys from another property set are refused, so the recorded pids all belong to a single set
    // and need no further label.
    if (!(key.fmtid == kWmaAecMaPropertySet)) return E_INVALIDARG;
    std::lock_guard g(g_script->m);
    // Appended rather than replaced, so setting a pid twice leaves two entries and a test can see
    // repeated configuration.
    g_script->properties.emplace_back(key.pid, value);
    return S_OK;
  }
  HRESULT Commit() override { return S_OK; }
  // IMediaObject
  HRESULT GetStreamCount(DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetInputStreamInfo(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetOutputStreamInfo(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetInputType(DWORD, DWORD, DMO_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT GetOutputType(DWORD, DWORD, DMO_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT SetInputType(DWORD, const DMO_MEDIA_TYPE*, DWORD) override { return E_NOTIMPL; }
  HRESULT SetOutputType(DWORD stream, const DMO_MEDIA_TYPE* type, DWORD flags) override {
    if (stream != 0) return DMO_E_INVALIDSTREAMINDEX;
    if (!type || flags != 0) return E_INVALIDARG;
    std::lock_guard g(g_script->m);
    g_script->outputType = *type;
    // The format block belongs to the caller and may be freed after this call. The pointer is
    // dropped and the bytes are copied on the next line, so the script holds nothing that can
    // dangle.
    g_script->outputType.pbFormat = nullptr;
    g_script->outputFormat.assign(type->pbFormat, type->pbFormat + type->cbFormat);
    return S_OK;
  }
  HRESULT GetInputCurrentType(DWORD, DMO_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT GetOutputCurrentType(DWORD, DMO_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT GetInputSizeInfo(DWORD, DWORD*, DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetOutputSizeInfo(DWORD, DWORD*, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetInputMaxLatency(DWORD, REFERENCE_TIME*) override { return E_NOTIMPL; }
  HRESULT SetInputMaxLatency(DWORD, REFERENCE_TIME) override { return E_NOTIMPL; }
  HRESULT Flush() override { return S_OK; }
  HRESULT Discontinuity(DWORD) override { return S_OK; }
  HRESULT AllocateStreamingResources() override {
    std::lock_guard g(g_script->m);
    ++g_script->allocations;
    return S_OK;
  }
  HRESULT FreeStreamingResources() override {
    std::lock_guard g(g_script->m);
    ++g_script->frees;
    return S_OK;
  }
  HRESULT GetInputStatus(DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT ProcessInput(DWORD, IMediaBuffer*, DWORD, REFERENCE_TIME, REFERENCE_TIME) override { return E_NOTIMPL; }
  HRESULT ProcessOutput(DWORD flags, DWORD count, DMO_OUTPUT_DATA_BUFFER* buffers, DWORD* status) override {
    // A malformed call is turned away before the counter moves, so processCalls counts well-formed
    // polls, including empty and failing ones.
    if (flags != 0 || count != 1 || !buffers || !status || !buffers[0].pBuffer) return E_INVALIDARG;
    std::lock_guard g(g_script->m);
    ++g_script->processCalls;
    buffers[0].dwStatus = 0;
    if (g_script->outputs.empty()) return S_FALSE;  // nothing yet
    // The entry is removed before its result is examined, so a scripted failure is given once and
    // the next poll moves on to the next entry.
    Output o = std::move(g_script->outputs.front());
    g_script->outputs.pop_front();
    if (FAILED(o.hr)) return o.hr;
    BYTE* data = nullptr;
    DWORD length = 0, max = 0;
    buffers[0].pBuffer->GetBufferAndLength(&data, &length);
    buffers[0].pBuffer->GetMaxLength(&max);
    const DWORD bytes = static_cast<DWORD>(o.samples.size() * 2);
    // Compares with the room left, not the full size: in a 320-byte buffer already holding 160
    // bytes, 80 samples fit and 81 do not.
    if (bytes > max - length) return E_FAIL;
    // Written after the existing content, as the length is not reset here. If the caller failed to
    // empty its buffer between polls, old samples would show up at the front of the next block.
    std::memcpy(data + length, o.samples.data(), bytes);
    buffers[0].pBuffer->SetLength(length + bytes);
    if (o.incomplete) buffers[0].dwStatus = DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE;
    return S_OK;
  }
  HRESULT Lock(LONG) override { return S_OK; }

 private:
  // Private, so the object can be destroyed through Release but not by a stack variable or an
  // outside delete.
  ~TestDmo() = default;
  // Starts at 1 for the creator, who must give that reference up.
  std::atomic<ULONG> refs_{1};
};

HRESULT CreateTestDmo(IUnknown* outer, REFIID riid, void** out) {
  if (outer) return CLASS_E_NOAGGREGATION;
  auto* d = new TestDmo;
  const HRESULT hr = d->QueryInterface(riid, out);
  // Drops the creator's reference. After a successful query the count goes from 2 to 1, leaving
  // the caller's reference; after a failed one it goes from 1 to 0 and the object deletes itself.
  d->Release();
  return hr;
}

// Receives the recorded audio at the far end of the device buffer and keeps a copy of every block
// with its rate and channel count, index for index. For playout it supplies silence.
class Transport : public AudioTransport {
 public:
  std::mutex m;
  std::vector<std::vector<int16_t>> blocks;
  std::vector<uint32_t> rates;
  std::vector<uint8_t> channels;
  int32_t RecordedDataIsAvailable(const void* s, uint32_t frames, uint8_t bytes, uint8_t ch, uint32_t rate,
                                  uint32_t, int32_t, uint32_t, uint32_t& newMicLevel) override {
    std::lock_guard g(m);
    const auto* p = static_cast<const int16_t*>(s);
    // Converts the byte size to 16-bit samples: 80 frames of 2 bytes give 80 samples. The data is
    // copied because the test reads it after this callback has returned.
    blocks.emplace_back(p, p + frames * bytes / 2);
    rates.push_back(rate);
    channels.push_back(ch);
    newMicLevel = 0;
    return 0;
  }
  int32_t NeedMorePlayData(uint32_t frames, uint8_t, uint8_t ch, uint32_t, void* out, uint32_t& n) override {
    std::memset(out, 0, static_cast<size_t>(frames) * ch * 2);
    // Reports the full request as delivered, so playout is not short of data while the recording
    // side is under test.
    n = frames;
    return 0;
  }
  // Takes the mutex itself, so it must not be called while the caller holds it; code that already
  // has the lock reads blocks.size() directly.
  size_t Count() {
    std::lock_guard g(m);
    return blocks.size();
  }
};

struct Rig {
  Script script;
  ScopedClassRegistration dmo{CLSID_CWMAudioAEC, "TestVoiceCapture", &CreateTestDmo};
  AudioDeviceBuffer buffer;
  Transport transport;
  std::unique_ptr<AudioDeviceWindowsCore> dev;
  Rig() {
    // Set before the device exists, so any object the device creates finds its script.
    g_script = &script;
    dev = std::make_unique<AudioDeviceWindowsCore>(5);
    buffer.RegisterAudioCallback(&transport);
    dev->AttachAudioBuffer(&buffer);
    EXPECT_EQ(dev->Init(), 0);
  }
  ~Rig() {
    // The device goes first, while the script pointer is still valid, because shutting down may
    // still call into the scripted object. Leaving this to member destruction would run it after
    // the pointer had been cleared.
    dev.reset();
    g_script = nullptr;
  }
  int Calls() {
    std::lock_guard g(script.m);
    return script.processCalls;
  }
};

// For stop calls that wait on threads sleeping on the virtual clock: time has to keep moving while
// the call runs, or it would not return.
int32_t WhileAdvancing(VirtualClock& clock, const std::function<int32_t()>& op) {
  return clock_steps::WhileAdvancing(clock, op, 5);
}

TEST(MediaBuffer, InterfaceAnswers) {
  auto* b = new MediaBufferImpl(320);
  // The buffer starts with a count of 0, unlike TestDmo, so the first AddRef returns 1.
  EXPECT_EQ(b->AddRef(), 1u);  // the holder's reference
  void* p = nullptr;
  EXPECT_EQ(b->QueryInterface(IID_IMediaBuffer, nullptr), E_POINTER);
  EXPECT_EQ(b->QueryInterface(IID_IMediaObject, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(b->QueryInterface(IID_IUnknown, &p), S_OK);
  EXPECT_EQ(p, static_cast<IMediaBuffer*>(b));
  EXPECT_EQ(b->Release(), 1u);
  // Preset to 7 so that the later check for 0 proves the length was really written.
  DWORD max = 0, length = 7;
  BYTE* data = nullptr;
  EXPECT_EQ(b->GetMaxLength(nullptr), E_POINTER);
  EXPECT_EQ(b->GetMaxLength(&max), S_OK);
  EXPECT_EQ(max, 320u);
  EXPECT_EQ(b->GetBufferAndLength(nullptr, &length), E_POINTER);
  EXPECT_EQ(b->GetBufferAndLength(&data, nullptr), E_POINTER);
  EXPECT_EQ(b->GetBufferAndLength(&data, &length), S_OK);
  EXPECT_NE(data, nullptr);
  EXPECT_EQ(length, 0u);
  // The capacity itself is the limit: 320 is accepted and 321, one byte more, is not.
  EXPECT_EQ(b->SetLength(321), E_INVALIDARG);
  EXPECT_EQ(b->SetLength(320), S_OK);
  EXPECT_EQ(b->GetBufferAndLength(&data, &length), S_OK);
  EXPECT_EQ(length, 320u);
  EXPECT_EQ(b->Release(), 0u);
}

TEST(VoiceCapture, PropertiesOutputTypeAndFormat) {
  AudioScope scope;
  ScopedAudioEndpoints eps("render:A=null;render:B=null;capture:M1=null;capture:M2=null;capture:M3=null");
  const auto renders = plat::audio::Endpoints(Flow::kRender, DEVICE_STATE_ACTIVE);
  const auto captures = plat::audio::Endpoints(Flow::kCapture, DEVICE_STATE_ACTIVE);
  // Index 1 for render and 2 for capture differ from each other and from 0, so swapped or
  // defaulted indexes would be noticed.
  plat::testing::SetAudioDefault(Flow::kRender, plat::audio::kCommunications, renders[1].id);
  plat::testing::SetAudioDefault(Flow::kCapture, plat::audio::kCommunications, captures[2].id);
  Rig rig;
  ASSERT_EQ(rig.dev->SetPlayoutDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev->SetRecordingDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev->EnableBuiltInAEC(true), 0);
  EXPECT_TRUE(rig.dev->BuiltInAECIsEnabled());
  ScopedTraceCapture trace;
  ASSERT_EQ(rig.dev->InitRecording(), 0);
  EXPECT_EQ(trace.Count("Capture device index: 2, render device index: 1"), 1);
  EXPECT_EQ(trace.Count("Capture side is now initialized"), 1);
  {
    std::lock_guard g(rig.script.m);
    const auto& p = rig.script.properties;
    ASSERT_EQ(p.size(), 6u);
    // The rows follow the order in which the properties must arrive. VT_BOOL true is -1, not 1.
    // The last row packs the render index into the high word and the capture index into the low
    // word: (1 << 16) | 2 is 65538.
    const struct {
      DWORD pid;
      VARTYPE vt;
      LONG value;
    } expected[] = {{2, VT_I4, 0}, {3, VT_BOOL, -1}, {5, VT_BOOL, -1}, {21, VT_BOOL, 0}, {8, VT_I4, 0},
                    {4, VT_I4, (1 << 16) | 2}};
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(p[i].first, expected[i].pid) << i;
      EXPECT_EQ(p[i].second.vt, expected[i].vt) << i;
      EXPECT_EQ(expected[i].vt == VT_BOOL ? p[i].second.boolVal : p[i].second.lVal, expected[i].value) << i;
    }
    EXPECT_EQ(rig.script.outputType.majortype, MEDIATYPE_Audio);
    EXPECT_EQ(rig.script.outputType.subtype, MEDIASUBTYPE_PCM);
    EXPECT_EQ(rig.script.outputType.formattype, FORMAT_WaveFormatEx);
    EXPECT_FALSE(rig.script.outputType.bFixedSizeSamples);
    EXPECT_EQ(rig.script.outputType.lSampleSize, 0u);
    ASSERT_EQ(rig.script.outputFormat.size(), sizeof(WAVEFORMATEX));
    WAVEFORMATEX wf;
    std::memcpy(&wf, rig.script.outputFormat.data(), sizeof wf);
    EXPECT_EQ(wf.wFormatTag, 1);
    EXPECT_EQ(wf.nChannels, 1);
    EXPECT_EQ(wf.nSamplesPerSec, 16000u);
    // 16000 samples a second times one channel times 2 bytes gives 32000.
    EXPECT_EQ(wf.nAvgBytesPerSec, 32000u);
    EXPECT_EQ(wf.nBlockAlign, 2);
    EXPECT_EQ(wf.wBitsPerSample, 16);
    EXPECT_EQ(wf.cbSize, 0);
    EXPECT_EQ(rig.script.allocations, 1);
  }
  EXPECT_EQ(rig.buffer.RecordingSampleRate(), 16000u);
  EXPECT_EQ(rig.buffer.RecordingChannels(), 1);
  // The flag cannot change while recording is initialised.
  EXPECT_EQ(rig.dev->EnableBuiltInAEC(false), -1);
  EXPECT_EQ(trace.Count("Attempt to set Windows AEC with recording already initialized"), 1);
  EXPECT_TRUE(rig.dev->BuiltInAECIsEnabled());
  // Playout initialised afterwards sends the indexes again, now by index.
  ASSERT_EQ(rig.dev->SetPlayoutDevice(0), 0);
  ASSERT_EQ(rig.dev->InitPlayout(), 0);
  {
    // This lock is confined to its block because StopRecording below makes the object count a free
    // under the same mutex; holding it across that call would deadlock.
    std::lock_guard g(rig.script.m);
    // The whole set of six is sent a second time, making 12. The final value is 2 because render
    // index 0 leaves the high word empty: (0 << 16) | 2.
    ASSERT_EQ(rig.script.properties.size(), 12u);
    EXPECT_EQ(rig.script.properties.back().first, 4u);
    EXPECT_EQ(rig.script.properties.back().second.lVal, 2);
  }
  EXPECT_EQ(rig.dev->StopRecording(), 0);
  std::lock_guard g(rig.script.m);
  EXPECT_EQ(rig.script.frees, 1);
}

TEST(VoiceCapture, PollingDeliversWhatTheObjectGives) {
  AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  Rig rig;
  ASSERT_EQ(rig.dev->SetPlayoutDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev->SetRecordingDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev->EnableBuiltInAEC(true), 0);
  ASSERT_EQ(rig.dev->InitRecording(), 0);
  ASSERT_EQ(rig.dev->InitPlayout(), 0);
  {
    ScopedTraceCapture trace;
    // Playout is initialised but not yet running, which is not enough: the start is refused and
    // recording stays off.
    EXPECT_EQ(rig.dev->StartRecording(), -1);
    EXPECT_EQ(trace.Count("Playout must be started before recording when using the built-in AEC"), 1);
    EXPECT_FALSE(rig.dev->Recording());
  }
  // The three blocks differ in length and in value range (1 to 80, -1 to -160, 1000 to 1039), so
  // merged, reordered or leftover samples cannot pass for the right ones.
  std::vector<int16_t> a(80), b(160), c(40);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int16_t>(i + 1);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<int16_t>(-1 - static_cast<int>(i));
  for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<int16_t>(1000 + i);
  ASSERT_EQ(rig.dev->StartPlayout(), 0);
  ASSERT_EQ(rig.dev->StartRecording(), 0);
  // render thread, polling thread and the two volume threads
  ASSERT_TRUE(clock.WaitForBlocked(4));
  EXPECT_EQ(rig.Calls(), 0);
  // An empty poll: one call, nothing delivered.
  clock.Advance(5);
  // Waiting until all four threads sleep again means the poll has finished, so the counts below
  // are stable.
  ASSERT_TRUE(clock.WaitForBlocked(4));
  EXPECT_EQ(rig.Calls(), 1);
  EXPECT_EQ(rig.transport.Count(), 0u);
  // 160 bytes are an 80-frame block; an incomplete answer is polled again at once.
  {
    std::lock_guard g(rig.script.m);
    rig.script.outputs.push_back({a, true});
    rig.script.outputs.push_back({b, false});
    rig.script.outputs.push_back({c, false});
  }
  clock.Advance(5);
  ASSERT_TRUE(clock.WaitForBlocked(4));
  // One earlier empty poll plus two now: the first answer was marked incomplete and triggered the
  // second. The third entry stays queued until the next step of the clock.
  EXPECT_EQ(rig.Calls(), 3);
  ASSERT_EQ(rig.transport.Count(), 2u);
  clock.Advance(5);
  ASSERT_TRUE(clock.WaitForBlocked(4));
  EXPECT_EQ(rig.Calls(), 4);
  {
    std::lock_guard g(rig.transport.m);
    ASSERT_EQ(rig.transport.blocks.size(), 3u);
    EXPECT_EQ(rig.transport.blocks[0], a);
    EXPECT_EQ(rig.transport.blocks[1], b);
    EXPECT_EQ(rig.transport.blocks[2], c);  // the buffer was emptied between polls
    for (uint32_t r : rig.transport.rates) EXPECT_EQ(r, 16000u);
    for (uint8_t ch : rig.transport.channels) EXPECT_EQ(ch, 1);
  }
  {
    ScopedTraceCapture trace;
    // Stopping in the wrong order is reported in the trace but still succeeds, and recording is
    // stopped separately afterwards.
    EXPECT_EQ(WhileAdvancing(clock, [&] { return rig.dev->StopPlayout(); }), 0);
    EXPECT_EQ(trace.Count("Recording should be stopped before playout when using the built-in AEC"), 1);
  }
  EXPECT_EQ(WhileAdvancing(clock, [&] { return rig.dev->StopRecording(); }), 0);
  EXPECT_FALSE(rig.dev->RecordingError());
  std::lock_guard g(rig.script.m);
  EXPECT_EQ(rig.script.frees, 1);
}

TEST(VoiceCapture, FailedPollPostsTheRecordingError) {
  AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  Rig rig;
  ASSERT_EQ(rig.dev->SetPlayoutDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev->SetRecordingDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev->EnableBuiltInAEC(true), 0);
  ASSERT_EQ(rig.dev->InitPlayout(), 0);
  ASSERT_EQ(rig.dev->InitRecording(), 0);
  ASSERT_EQ(rig.dev->StartPlayout(), 0);
  ASSERT_EQ(rig.dev->StartRecording(), 0);
  ASSERT_TRUE(clock.WaitForBlocked(4));
  ScopedTraceCapture trace;
  {
    std::lock_guard g(rig.script.m);
    // No samples, not incomplete, and a failing result: the next poll gets E_FAIL.
    rig.script.outputs.push_back({{}, false, E_FAIL});
  }
  clock.Advance(5);
  // The flag is raised just before the line is written: wait for both.
  const char* const posted = "kRecordingError message posted: capturing thread has ended prematurely";
  // Real sleeping is used since a capture thread that has ended no longer blocks on the virtual
  // clock. The loop gives up after 5000 rounds of at least 1 ms, so a missing error fails the
  // checks below instead of hanging.
  for (int spin = 0; spin < 5000 && (!rig.dev->RecordingError() || trace.Count(posted) == 0); ++spin)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(rig.dev->RecordingError());
  EXPECT_EQ(trace.Count(posted), 1);
  // Stopping must still succeed after the capture thread has ended by itself.
  EXPECT_EQ(WhileAdvancing(clock, [&] { return rig.dev->StopRecording(); }), 0);
  EXPECT_EQ(WhileAdvancing(clock, [&] { return rig.dev->StopPlayout(); }), 0);
}

}  // namespace
}  // namespace vox
