// The audio meters' data side: settings read from the element, the sample
// fetch from calls and jobs, the level meter, the timers and the PCM mix.
#include "sound/meter.h"

#include "browser/fakes/html_fakes.h"
#include "core/handle.h"
#include "core/ringbuffer.h"
#include "core/wndtimer.h"
#include "script/handle_object.h"
#include "sound/play_job.h"
#include "testing/test_dir.h"
#include "ui/skin/skin.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/testing/clock.h>
#include <plat/testing/user.h>

#include <cstring>
#include <string>
#include <vector>

namespace meter_test {

using browser_fakes::FakeHtmlDocument;
using browser_fakes::FakeHtmlElement;

// The behaviour site of one meter element: counts invalidations.
class FakeBehaviorSite : public SoundMeterBehavior {
 public:
  // The element is borrowed: the site takes no reference, so whoever builds it must keep the
  // element alive. Null is allowed, as in the fixture's own site.
  explicit FakeBehaviorSite(FakeHtmlElement* e) : element(e) {}
  // Hands out a new reference each time, which the caller has to release; without an element the
  // answer is null.
  IDispatch* Element() override {
    if (element) element->AddRef();
    return element;
  }
  void Invalidate() override { ++invalidations; }
  void FreeDrawingCache() override { ++cacheFrees; }
  void CreateScopeState(AudioScope* s) override { stateFor = s; }
  FakeHtmlElement* element;
  int invalidations = 0, cacheFrees = 0;
  AudioScope* stateFor = nullptr;
};

// Call sources of the tests: a VT_DISPATCH whose object is the fake call.
struct FakeCall {
  std::vector<uint8_t> rings[2];  // 0 sent, 1 played
  // Pairs of side and bytes in the order the calls came, so a test can check the order as well as
  // the sizes.
  std::vector<std::pair<int, LONG>> resized;
  // The two sides differ so that a result shows which one was read.
  int32_t levels[2] = {4, 7};
  IDispatch* object = nullptr;
};
// The procs capture nothing and reach the running test's call through this pointer, which SetUp
// sets and TearDown clears.
FakeCall* g_call = nullptr;

// The type is checked before pdispVal, because that union member only has a meaning for
// VT_DISPATCH. With no call installed every variant is turned away.
bool IsFakeCall(const VARIANT* v) { return g_call && v->vt == VT_DISPATCH && v->pdispVal == g_call->object; }

SoundMeterCallProcs FakeProcs() {
  SoundMeterCallProcs p;
  p.isCall = &IsFakeCall;
  p.resizeRing = [](const VARIANT* v, int side, LONG bytes) {
    if (!IsFakeCall(v)) return false;
    g_call->resized.emplace_back(side, bytes);
    return true;
  };
  // All or nothing: a ring with fewer bytes than asked for refuses and keeps them, and out stays
  // untouched. A successful read takes its bytes off the front, so the next one continues behind
  // them.
  p.readRing = [](const VARIANT* v, int side, void* out, LONG bytes) {
    if (!IsFakeCall(v)) return false;
    std::vector<uint8_t>& r = g_call->rings[side];
    if (r.size() < static_cast<size_t>(bytes)) return false;
    std::memcpy(out, r.data(), static_cast<size_t>(bytes));
    r.erase(r.begin(), r.begin() + bytes);
    return true;
  };
  p.speechLevel = [](const VARIANT* v, int side) { return IsFakeCall(v) ? g_call->levels[side] : -1; };
  return p;
}

std::vector<uint8_t> Pcm16(std::initializer_list<int16_t> values) {
  std::vector<uint8_t> b(values.size() * 2);
  std::memcpy(b.data(), values.begin(), b.size());
  return b;
}

// An odd last byte is dropped: 5 bytes give 2 samples.
std::vector<int16_t> AsPcm16(const std::vector<uint8_t>& b) {
  std::vector<int16_t> out(b.size() / 2);
  std::memcpy(out.data(), b.data(), out.size() * 2);
  return out;
}

class MeterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    document_ = new FakeHtmlDocument();
    element_ = document_->MakeElement(u"div");
    // The width and height come back in the tests as the defaults of ASWidth (200) and ASBarHeight
    // (100).
    element_->SetLong(u"offsetWidth", 200);
    element_->SetLong(u"offsetHeight", 100);
    callObject_ = document_->MakeElement(u"span");
    call_.object = callObject_;
    g_call = &call_;
    QORSoundMeterSetCallProcs(FakeProcs());
    site_.scope = &scope_;
  }
  void TearDown() override {
    // The procs are set for the whole process, so an empty set has to replace them or the next
    // test would still reach this fixture's call.
    QORSoundMeterSetCallProcs(SoundMeterCallProcs{});
    g_call = nullptr;
    callObject_->Release();
    element_->Release();
    document_->Close();
    document_->Release();
  }
  void Attribute(const std::u16string& name, LONG value) {
    VARIANT v;
    v.vt = VT_I4;
    v.lVal = value;
    element_->SetAttribute(name, v);
  }
  // The object goes under both attribute names, but the side is written only as ASSourceType.
  // Tests of the level meter therefore set its side themselves.
  void SourceIsCall(const char16_t* side) {
    VARIANT v;
    v.vt = VT_DISPATCH;
    v.pdispVal = callObject_;
    element_->SetAttribute(u"ASSourceData", v);
    element_->SetAttribute(u"SourceData", v);
    element_->CurrentStyle()->SetText(u"ASSourceType", side);
  }
  // Marking the settings changed is what makes the attach read the element again. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  void Read() {
    site_.settingsChanged = 1;
    ASSERT_EQ(AudioSpectrumAttach(element_, &site_), 1);
  }

  FakeHtmlDocument* document_ = nullptr;
  FakeHtmlElement* element_ = nullptr;
  FakeHtmlElement* callObject_ = nullptr;
  FakeCall call_;
  AudioScope scope_;
  FakeBehaviorSite site_{nullptr};
};

TEST(AudioScopeRoundUp, PowersOfTwo) {
  // Powers of two stay as they are, and so does 0; anything else goes up to the next one, as 441
  // does to 512.
  const std::pair<DWORD, DWORD> cases[] = {{80, 128}, {128, 128}, {0, 0}, {1, 1}, {441, 512}, {65536, 65536}};
  for (auto [in, out] : cases) EXPECT_EQ(AudioScopeRoundUp(in), out) << in;
}

TEST_F(MeterTest, SettingsAndTheirDefaultsFromTheElement) {
  Read();
  EXPECT_EQ(site_.flags, 1);
  EXPECT_EQ(site_.settingsChanged, 0);
  EXPECT_EQ(site_.cacheFrees, 1);
  EXPECT_EQ(site_.stateFor, &scope_);
  EXPECT_EQ(scope_.ASSampleRate, 8000);
  // The default width is a hundredth of the sample rate before rounding: 8000 / 100 = 80, then
  // 128.
  EXPECT_EQ(scope_.ASSampleWidth, 128) << "80 rounded up";
  EXPECT_EQ(scope_.ASSampleWidthToProcess, 128);
  EXPECT_EQ(scope_.samples.size(), 128u);
  EXPECT_EQ(scope_.ASChannels, 1);
  EXPECT_EQ(scope_.ASRefreshInterval, 40);
  EXPECT_EQ(scope_.ASWidth, 200);
  EXPECT_EQ(scope_.ASSensibility, 100);
  EXPECT_EQ(scope_.ASPowerDecay, 10);
  EXPECT_EQ(scope_.ASPeakHeight, 2);
  EXPECT_EQ(scope_.ASPeakSeparation, 10);
  EXPECT_EQ(scope_.ASPeakSensibility, 20);
  EXPECT_EQ(scope_.ASBarWidth, 10);
  EXPECT_EQ(scope_.ASBarHeight, 100);
  EXPECT_EQ(scope_.ASBarSeparation, 2);
  EXPECT_EQ(scope_.ASPaintPeaks, 1);
  EXPECT_EQ(scope_.ASOnlyPaintPeaks, 0);
  EXPECT_EQ(scope_.ASColor, static_cast<COLORREF>(-1));
  EXPECT_EQ(scope_.ASBarColor, static_cast<COLORREF>(-1));
  EXPECT_FLOAT_EQ(scope_.ASFreqDivisor, 1.0f);
  EXPECT_EQ(scope_.ASGain, 0.0);
  EXPECT_STREQ(scope_.ASSourceType, "BOTH");
  EXPECT_EQ(scope_.ASSourceData.vt, VT_EMPTY);

  // Settings are read again only when the behaviour marks them changed.
  Attribute(u"ASSampleRate", 44100);
  // The flag is 0 since the first read, so this pass must leave the new rate unread.
  AudioSpectrumBehavior(&site_, element_, RECT{0, 0, 200, 100});
  EXPECT_EQ(scope_.ASSampleWidth, 128);
  Read();
  EXPECT_EQ(scope_.ASSampleWidth, 512) << "441 rounded up";
}

TEST_F(MeterTest, SampleWidthsAreBoundedAndRounded) {
  struct Case {
    LONG rate, width, toProcess;
    LONG expectWidth, expectToProcess;
  };
  // A -1 here means the attribute is not set. A missing width comes from the rate (16000 / 100 =
  // 160, so 256), and a missing width to process follows the sample width. Negative widths become
  // 0 and larger ones stop at 65536, as 65537 does.
  const Case cases[] = {
      {16000, -1, -1, 256, 256},       {8000, 1000, -1, 1024, 1024},     {8000, 100, 3000, 128, 4096},
      {8000, 0x7FFFFFFF, -1, 65536, 65536}, {8000, -40, -1, 0, 0},      {8000, 65537, 70000, 65536, 65536},
  };
  for (const Case& c : cases) {
    Attribute(u"ASSampleRate", c.rate);
    // The element is shared by all cases, so VT_NULL has to wipe the widths that the case before
    // left behind.
    VARIANT none;
    none.vt = VT_NULL;
    element_->SetAttribute(u"ASSampleWidth", none);
    element_->SetAttribute(u"ASSampleWidthToProcess", none);
    if (c.width != -1) Attribute(u"ASSampleWidth", c.width);
    if (c.toProcess != -1) Attribute(u"ASSampleWidthToProcess", c.toProcess);
    Read();
    EXPECT_EQ(scope_.ASSampleWidth, c.expectWidth) << c.rate << " " << c.width;
    EXPECT_EQ(scope_.ASSampleWidthToProcess, c.expectToProcess) << c.rate << " " << c.toProcess;
    EXPECT_EQ(scope_.samples.size(), static_cast<size_t>(c.expectWidth));
  }
}

TEST_F(MeterTest, AttributeWinsOverStyleAndStylesFillTheRest) {
  element_->CurrentStyle()->SetText(u"ASSampleRate", u"44100");
  element_->CurrentStyle()->SetText(u"ASMode", u"3");
  element_->CurrentStyle()->SetText(u"ASColor", u"#102030");
  element_->CurrentStyle()->SetText(u"ASPaintPeaks", u"no");
  element_->CurrentStyle()->SetText(u"ASGain", u"0.1");
  // ASMode is now given twice, 3 in the style and 2 as attribute; the attribute must win. The
  // sample rate stands only in the style and still counts.
  Attribute(u"ASMode", 2);
  Read();
  EXPECT_EQ(scope_.ASSampleWidth, 512);
  EXPECT_EQ(scope_.ASMode, 2);
  // A COLORREF keeps red in its lowest byte, so #102030 turns into 0x302010.
  EXPECT_EQ(scope_.ASColor, 0x302010u);
  EXPECT_EQ(scope_.ASLineColor, 0x302010u) << "the line, bar and peak colours default to ASColor";
  EXPECT_EQ(scope_.ASPeakColor, 0x302010u);
  EXPECT_EQ(scope_.ASPaintPeaks, 0);
  // 0.1f widened to double is not equal to 0.1, so this exact comparison would fail if the value
  // were kept in double precision.
  EXPECT_EQ(scope_.ASGain, static_cast<double>(0.1f)) << "narrowed to single precision";
}

TEST_F(MeterTest, CallSidesSizeTheirRings) {
  // The side text is matched without regard to case, and both sides are sized input first. A text
  // that names no side resizes nothing. 128 is the default width at 8000 Hz.
  const std::pair<const char16_t*, std::vector<std::pair<int, LONG>>> cases[] = {
      {u"INPUT", {{0, 128}}}, {u"output", {{1, 128}}}, {u"Both", {{0, 128}, {1, 128}}}, {u"LEFT", {}}};
  for (const auto& [side, expected] : cases) {
    call_.resized.clear();
    SourceIsCall(side);
    Read();
    EXPECT_EQ(call_.resized, expected) << browser_fakes::Narrow(side);
  }
}

TEST_F(MeterTest, BothMixesTheCallsRingsOutputFirst) {
  SourceIsCall(u"BOTH");
  // The width counts bytes: 8 bytes hold four 16-bit samples.
  Attribute(u"ASSampleWidth", 8);
  Read();
  ASSERT_EQ(scope_.samples.size(), 8u);
  call_.rings[1] = Pcm16({1000, 32000, -32000, 5});
  call_.rings[0] = Pcm16({24, 2000, -2000, -5});
  EXPECT_EQ(AudioMeterGetSamples(&scope_), 8);
  // 1000 + 24 = 1024 and 5 - 5 = 0, while 34000 and -34000 are cut to 32767 and -32767.
  EXPECT_EQ(AsPcm16(scope_.samples), (std::vector<int16_t>{1024, 32767, -32767, 0}));
  // A short output ring answers 0; what the input had is still mixed in.
  call_.rings[1] = Pcm16({1});
  call_.rings[0] = Pcm16({3, 3, 3, 3});
  // The output ring has 2 of the 8 bytes wanted, so its read fails and decides the result. A
  // result of 0 thus does not prove that the buffer is silent.
  EXPECT_EQ(AudioMeterGetSamples(&scope_), 0);
  EXPECT_EQ(AsPcm16(scope_.samples), (std::vector<int16_t>{3, 3, 3, 3}));
}

TEST_F(MeterTest, OneSideReadsItsRingAndShortRingsLeaveZeros) {
  SourceIsCall(u"input");
  Attribute(u"ASSampleWidth", 4);
  Read();
  // Six bytes against a width of four: the first fetch takes 7 and -7, and the 9 left over is too
  // short for a second.
  call_.rings[0] = Pcm16({7, -7, 9});
  call_.rings[1] = Pcm16({1, 1});
  EXPECT_EQ(AudioMeterGetSamples(&scope_), 4);
  EXPECT_EQ(AsPcm16(scope_.samples), (std::vector<int16_t>{7, -7}));
  EXPECT_EQ(AudioMeterGetSamples(&scope_), 0) << "two bytes left";
  // Zeros instead of the old 7 and -7 show that the buffer is cleared before each fetch.
  EXPECT_EQ(AsPcm16(scope_.samples), (std::vector<int16_t>{0, 0}));
  // Another side text reads nothing.
  SourceIsCall(u"MIC");
  Read();
  // The input ring has enough data, so the 0 that follows can only come from the unknown side
  // text.
  call_.rings[0] = Pcm16({7, 7});
  EXPECT_EQ(AudioMeterGetSamples(&scope_), 0);
}

// A play job's stream as source: its level ring is sized to the sample width
// and read; its level control gives the level meter's value.
TEST_F(MeterTest, PlayJobStreamAsSource) {
  SharedHandle<PlaySoundData> job(new PlaySoundData);
  auto stream = std::make_shared<QORAUDIO>(1, 8000, 16, -1, 1.0);
  job->stream = stream;
  CQORDispatchEx* handle = QORCreateSharedHandleObject(0, kQORHandleKindPlaySound, job, {});
  ASSERT_NE(handle, nullptr);
  VARIANT v;
  v.vt = VT_DISPATCH;
  v.pdispVal = static_cast<IDispatchEx*>(handle);
  element_->SetAttribute(u"ASSourceData", v);
  element_->SetAttribute(u"SourceData", v);
  Attribute(u"ASSampleRate", 16000);
  Read();
  // The ring follows the element's rate, not the stream's: 16000 gives 160 and so 256, where the
  // stream's 8000 would give 128.
  EXPECT_EQ(stream->scopeRing->capacity, 256);
  std::vector<uint8_t> block(256);
  // Each byte value occurs once, so a shifted or partial copy would not compare equal.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
  QORCBufferWrite(stream->scopeRing, block.data(), 256);
  EXPECT_EQ(AudioMeterGetSamples(&scope_), 256);
  EXPECT_EQ(scope_.samples, block);
  QORCBufferWrite(stream->scopeRing, block.data(), 100);
  EXPECT_EQ(AudioMeterGetSamples(&scope_), 0);
  EXPECT_EQ(scope_.samples, std::vector<uint8_t>(256, 0));

  FakeBehaviorSite site(element_);
  AudioLevelMeter level;
  level.behavior = &site;
  AudioLevelReadSource(&level, element_);
  EXPECT_STREQ(level.side, "BOTH");
  // The scaled level is cut, not rounded: 42.7 reads as 42.
  stream->levelControl->levelScaled = 42.7;
  EXPECT_EQ(AudioLevelBehavior(&level), 42);
  // A stream that is gone gives 0.
  std::atomic_store(&job->stream, std::shared_ptr<QORAUDIO>());
  // The local pointer still keeps the stream alive, so the 0 comes from the job's emptied pointer
  // and not from a destroyed object.
  EXPECT_EQ(AudioLevelBehavior(&level), 0);
  EXPECT_EQ(AudioMeterGetSamples(&scope_), 0);
  handle->Release();
}

TEST_F(MeterTest, LevelOfACallSide) {
  FakeBehaviorSite site(element_);
  AudioLevelMeter level;
  level.behavior = &site;
  SourceIsCall(u"BOTH");
  element_->SetText(u"SourceType", u"INPUT");
  AudioLevelReadSource(&level, element_);
  ASSERT_EQ(level.source.vt, VT_DISPATCH);
  struct Case {
    const char* side;
    int32_t input, output;
    LONG expected;
  };
  // One side gives its level times 11: 4 gives 44. BOTH halves the sum in whole numbers before
  // scaling: (4 + 7) / 2 = 5, so 55, and (0 + 7) / 2 = 3, so 33. Levels of -1 and unknown sides
  // give 0.
  const Case cases[] = {
      {"INPUT", 4, 7, 44}, {"output", 4, 7, 77}, {"BOTH", 4, 7, 55},
      {"BOTH", 0, 7, 33},  // microphone off: half the playout level
      {"BOTH", -1, -1, 0}, {"SPEAKER", 4, 7, 0},
  };
  for (const Case& c : cases) {
    std::snprintf(level.side, sizeof level.side, "%s", c.side);
    call_.levels[0] = c.input;
    call_.levels[1] = c.output;
    EXPECT_EQ(AudioLevelBehavior(&level), c.expected) << c.side << " " << c.input;
  }
  // A "Level" style property, then a "Level" attribute, freeze the meter.
  std::snprintf(level.side, sizeof level.side, "INPUT");
  element_->CurrentStyle()->SetText(u"Level", u"12");
  EXPECT_EQ(AudioLevelBehavior(&level), 12);
  Attribute(u"Level", 30);
  // The style's 12 is still set, so the attribute goes first. The live input level would be 44.
  EXPECT_EQ(AudioLevelBehavior(&level), 30);
  // Without element: 0.
  site.element = nullptr;
  EXPECT_EQ(AudioLevelBehavior(&level), 0);
}

TEST_F(MeterTest, LevelTimerInvalidatesOnlyOnChange) {
  plat::testing::VirtualClock clock;
  FakeBehaviorSite site(element_);
  AudioLevelMeter level;
  level.behavior = &site;
  SourceIsCall(u"BOTH");
  AudioLevelReadSource(&level, element_);
  // Written after the source is read, so that the read cannot replace it.
  std::snprintf(level.side, sizeof level.side, "OUTPUT");
  Attribute(u"Interval", 50);
  ASSERT_EQ(AudioLevelTimer(&level, element_), 1);
  EXPECT_EQ(level.interval, 50);
  EXPECT_EQ(site.cacheFrees, 1);
  ASSERT_NE(level.timer, 0u);
  clock.Advance(50);
  plat::testing::PumpUntilIdle();
  // The first tick finds 77, which differs from the level the meter started with, and repaints
  // once.
  EXPECT_EQ(site.invalidations, 1);
  EXPECT_EQ(level.lastLevel, 77);
  clock.Advance(50);
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(site.invalidations, 1) << "same level, no repaint";
  call_.levels[1] = 2;
  clock.Advance(50);
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(site.invalidations, 2);
  EXPECT_EQ(level.lastLevel, 22);
  // The timer works on level and site, which are locals of this test, so it has to be gone before
  // they are.
  AudioLevelStop(&level);
  EXPECT_EQ(level.timer, 0u);
  EXPECT_EQ(WindowTimerCount(), 0u);
}

TEST_F(MeterTest, SpectrumTickFetchesAndInvalidates) {
  plat::testing::VirtualClock clock;
  FakeBehaviorSite site(element_);
  site.scope = &scope_;
  SourceIsCall(u"OUTPUT");
  Attribute(u"ASSampleWidth", 4);
  site.settingsChanged = 1;
  AudioSpectrumAttach(element_, &site);
  // The test sets the timer itself and passes its local site as the reference; the kill further
  // down must come before the site goes out of scope.
  UINT_PTR timer = SetWindowTimer(nullptr, 0, 40, &AudioSpectrumTick, &site);
  call_.rings[1] = Pcm16({11, 12});
  clock.Advance(40);
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(site.invalidations, 1);
  EXPECT_EQ(AsPcm16(scope_.samples), (std::vector<int16_t>{11, 12}));
  clock.Advance(40);
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(site.invalidations, 2) << "invalidated although no samples came";
  // The first tick emptied the ring, so the second leaves a cleared buffer rather than the samples
  // 11 and 12.
  EXPECT_EQ(AsPcm16(scope_.samples), (std::vector<int16_t>{0, 0}));
  KillWindowTimerRef(&timer, nullptr);

  scope_.spectrum.assign(4, 1.5);
  scope_.peakHold.assign(4, 3);
  scope_.counters[2] = 9;
  // Refills the buffer with sound first, because it is already zero here and the reset would
  // otherwise prove nothing.
  call_.rings[1] = Pcm16({11, 12});
  AudioMeterGetSamples(&scope_);
  AudioScopeReset(&scope_);
  EXPECT_EQ(AsPcm16(scope_.samples), (std::vector<int16_t>{0, 0}));
  // The reset clears the values but keeps the four entries.
  EXPECT_EQ(scope_.spectrum, std::vector<double>(4, 0.0));
  EXPECT_EQ(scope_.peakHold, std::vector<LONG>(4, 0));
  EXPECT_EQ(scope_.counters[2], 0);

  // A start again (script's "QORPlay" after a stop) with settings that did
  // not change begins from empty buffers as well.
  call_.rings[1] = Pcm16({11, 12});
  AudioMeterGetSamples(&scope_);
  ASSERT_EQ(AsPcm16(scope_.samples), (std::vector<int16_t>{11, 12}));
  scope_.peakHold.assign(4, 3);
  ASSERT_EQ(site.settingsChanged, 0);
  // With the flag at 0 no setting is read again, yet the attach still has to empty the buffers.
  AudioSpectrumAttach(element_, &site);
  EXPECT_EQ(AsPcm16(scope_.samples), (std::vector<int16_t>{0, 0}));
  EXPECT_EQ(scope_.peakHold, std::vector<LONG>(4, 0));
}

// The power image's bitmap goes into a memory DC; the bar size still comes
// from the element when no setting names it.
TEST_F(MeterTest, PowerImageLoadsButTheBarSizeComesFromTheElement) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = 7;
  info.bmiHeader.biHeight = 9;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bitmap, nullptr);
  const std::string path = qorhs::testing::TestFile("power.bmp");
  ASSERT_TRUE(SaveBitmapFile(bitmap, path.c_str()));
  DeleteObject(bitmap);
  // The path is widened byte by byte, which is right only for ASCII paths.
  element_->CurrentStyle()->SetText(u"ASPowerBitmap", u"url(" + std::u16string(path.begin(), path.end()) + u")");
  Read();
  ASSERT_TRUE(scope_.powerImage.HasObject());
  EXPECT_NE(scope_.powerDC, nullptr);
  EXPECT_EQ(scope_.powerBitmap.bmWidth, 7);
  EXPECT_EQ(scope_.powerBitmap.bmHeight, 9);
  // The image is 7 by 9, so 10 and 100 show that its size is not taken for the bars.
  EXPECT_EQ(scope_.ASBarWidth, 10);
  EXPECT_EQ(scope_.ASBarHeight, 100);
  // An image that cannot be loaded keeps the DC that is there.
  HDC before = scope_.powerDC;
  AudioScopeLoadBitmaps(&scope_, nullptr, "/nonexistent/none.bmp", nullptr);
  EXPECT_EQ(scope_.powerDC, before);
  SkinImageCacheClear();
}

TEST(MixPCMBuffers, SaturatesSymmetrically) {
  struct Case {
    WORD bits;
    std::vector<uint8_t> a, b, expected;
  };
  // Both widths saturate symmetrically: -65536 ends at -32767, not -32768. 8-bit samples are
  // unsigned around 128, so 0 and 0 are -128 twice, cut to -127 and stored as 1; 200 and 20 are 72
  // - 108 = -36, stored as 92.
  const Case cases[] = {
      {16, Pcm16({32767, -32768, 100, -20000}), Pcm16({32767, -32768, -50, -20000}), Pcm16({32767, -32767, 50, -32767})},
      {8, {255, 0, 128, 200}, {255, 0, 130, 20}, {255, 1, 130, 92}},
      {24, {1, 2, 3}, {4, 5, 6}, {9, 9, 9}},  // other widths leave the destination
  };
  for (const Case& c : cases) {
    // The fill value 9 shows whether the mixer wrote at all; the 24-bit case must keep it although
    // the call still answers 1.
    std::vector<uint8_t> d(c.a.size(), 9);
    EXPECT_EQ(MixPCMBuffers(static_cast<DWORD>(c.a.size()), c.a.data(), d.data(), c.b.data(), c.bits), 1);
    EXPECT_EQ(d, c.expected) << c.bits;
  }
  // In place.
  std::vector<uint8_t> a = Pcm16({30000, 5}), b = Pcm16({30000, 6});
  // The length is in bytes, so 4 covers both samples. The destination is also the first source.
  MixPCMBuffers(4, a.data(), a.data(), b.data(), 16);
  EXPECT_EQ(AsPcm16(a), (std::vector<int16_t>{32767, 11}));
}

}  // namespace meter_test
