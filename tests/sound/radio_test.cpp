// The media player as page script sees it: without media graph classes
// every Load fails; with recording fakes of the graph, the ASF reader, the
// sample grabber and the device enumerator it builds its graph, plays,
// pauses, stops, seeks, sets the volume and tells its handler.
#include "sound/radio.h"

#include "../htmlhost/container_fixture.h"
#include "media_graph_fakes.h"
#include "script/qorhs.h"

#include <plat/testing/audio.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using media_graph_fakes::MediaGraphFakes;

// Each test keeps its player in the page's global p, because the page's changed() compares the
// player it is handed with that name.
class RadioPage : public PageHostTest {
 protected:
  // The class is installed before the page opens, since the page's scripts construct QORRadio by
  // name.
  void SetUp() override {
    QORRadioInstallClass();
    StartHost("qorhs_radio_");
    // fails() turns a thrown error into its number and answers 'ran' when nothing was thrown;
    // changed() records an event as state, a bar and true or false.
    const std::string page = WritePage(
        "<html><QOR:Initialize /><head><script>var __r = ''; var events = [];"
        "function fails(f) { try { f(); return 'ran'; } catch (e) { return e.number; } }"
        "function changed(state, player) { events.push(state + '|' + (player === p)); }"
        "</script></head><body></body></html>");
    w_ = OpenPage("Radio", page);
    ASSERT_NE(w_, nullptr);
  }
  // Runs even when SetUp gave up, hence the check of w_. The count of living graph objects is read
  // last: script variables may hold players until the browser and host have stopped.
  void TearDown() override {
    if (w_) DestroyWindow(w_);
    Pump();
    StopBrowser();
    StopHost();
    EXPECT_EQ(fakes_.state.alive.load(), 0) << "every graph object released";
  }
  // Widens character by character, so the code passed in has to be plain ASCII.
  std::string Ev(const std::string& code) {
    std::u16string wide(code.begin(), code.end());
    return Eval(w_, wide.c_str());
  }
  // Empties the log as it reads it, so each expectation sees just the calls made since the
  // previous Log().
  std::string Log() {
    std::string out;
    for (const std::string& e : fakes_.state.log) out += (out.empty() ? "" : " ") + e;
    fakes_.state.log.clear();
    return out;
  }

  // Declared before the fakes and therefore destroyed after them: the endpoint exists for the
  // whole life of the graph classes.
  plat::testing::ScopedAudioEndpoints eps_{"render:Speakers=null"};
  MediaGraphFakes fakes_;
  HWND w_ = nullptr;
};

TEST_F(RadioPage, LoadBuildsTheGraphAndPlaysThroughIt) {
  EXPECT_EQ(Ev("p = new QORRadio(); p.State"), "");
  EXPECT_EQ(Ev("String(p.Position)"), "0");
  // The four numbers agree with each other: 2 channels * 16 bits / 8 * 44100 samples = 176400
  // bytes per second.
  EXPECT_EQ(Ev("r = p.Load('http://radio.example/live.asf', 0); [r.Success, r.PCMChannels, r.PCMBitsPerSample, "
               "r.PCMSamplesPerSecond, r.PCMBytesPerSecond].join()"),
            "true,2,16,44100,176400");
  // The order is part of the expectation: the device's renderer is bound first, the grabber is set
  // up before the pins are rendered, and the time format is set last.
  EXPECT_EQ(Log(),
            "BindToObject(Speakers (virtual)) AddFilter AddFilter AddFilter Load(http://radio.example/live.asf) "
            "SetMediaType(pcm) SetOneShot(0) SetBufferSamples(1) SetCallback(1) Render Render "
            "put_AutoShow(0) put_Visible(0) SetWindowPosition(0,0,0,0) SetTimeFormat(media)");
  // State is a list of words with a space on both sides; the brackets make those spaces visible in
  // the comparison.
  EXPECT_EQ(Ev("'[' + p.State + ']'"), "[ loaded ]");
  EXPECT_EQ(Ev("String(p.Play().Success)"), "true");
  EXPECT_EQ(Ev("'[' + p.State + ']'"), "[ loaded playing ]");
  EXPECT_EQ(Ev("String(p.Pause().Success)"), "true");
  EXPECT_EQ(Ev("'[' + p.State + ']'"), "[ loaded paused ]");
  EXPECT_EQ(Log(), "Run Pause");
  // Positions go in as seconds and reach the graph in units of 100 ns: 12.5 * 10,000,000 =
  // 125000000. Stop also rewinds, which is the second SetPositions, with 0.
  EXPECT_EQ(Ev("p.Position = 12.5; String(p.Stop().Success)"), "true");
  EXPECT_EQ(Log(), "SetPositions(125000000,1,-,0) Stop SetPositions(0,1,-,0)");
  EXPECT_EQ(Ev("'[' + p.State + ']'"), "[ loaded ]");
  EXPECT_EQ(Ev("String(p.Position)"), "12.5") << "the value last put, not the playing position";
  // Close stops and releases the graph: nothing is loaded any more.
  EXPECT_EQ(Ev("String(p.Close().Success)"), "true");
  // The first Stop and the rewind are the same pair that p.Stop() logs; one more Stop follows as
  // the graph is let go.
  EXPECT_EQ(Log(), "Stop SetPositions(0,1,-,0) Stop");
  EXPECT_EQ(Ev("'[' + p.State + ']'"), "[]");
  // Without a graph the methods do not throw: Play reports Success false, and Volume reads -1.
  EXPECT_EQ(Ev("String(p.Play().Success)"), "false");
  EXPECT_EQ(Ev("String(p.Volume)"), "-1");
  // A later Load starts on a fresh graph.
  EXPECT_EQ(Ev("String(p.Load('b.wma', 0).Success)"), "true");
  // The player is dropped with its second graph still loaded and never closed, so the count in
  // TearDown also covers a graph that only the player's end releases.
  EXPECT_EQ(Ev("p = null; 1"), "1");
}

// A percentage p becomes 2000 * log10(p / 100) as a whole number, and reading reverses it. 50
// gives -602.06, stored as -602, which reads back as 100 * 10^(-602 / 2000) = 50.118723. 0 has no
// logarithm and is put as -10000, so it reads back as 0.001 rather than 0.
TEST_F(RadioPage, VolumeInHundredthsOfADecibel) {
  Ev("p = new QORRadio(); p.Load('a.asf', 0)");
  // Throws away the calls of Load, so that the first case finds only its own put.
  Log();
  struct Case {
    const char* put;
    const char* logged;
    double read;
  };
  const Case cases[] = {{"0", "put_Volume(-10000)", 0.001},
                        {"100", "put_Volume(0)", 100.0},
                        {"50", "put_Volume(-602)", 50.118723},
                        {"10", "put_Volume(-2000)", 10.0}};
  for (const Case& c : cases) {
    const std::string read = Ev(std::string("p.Volume = ") + c.put + "; p.Volume");
    // One entry for a put and a read together: reading the volume leaves nothing in the log.
    EXPECT_EQ(Log(), c.logged) << c.put;
    EXPECT_NEAR(std::stod(read), c.read, 1e-6) << c.put;
  }
  EXPECT_EQ(Ev("p.Volume = 50; p.Volume.toFixed(2)"), "50.12");
  // Above 100 % the renderer refuses the positive gain; the volume stays.
  EXPECT_EQ(Ev("p.Volume = 200; p.Volume.toFixed(2)"), "50.12");
  // The refused put is logged as well: 2000 * log10(2) is 602. The script sees no error, only the
  // unchanged value.
  EXPECT_EQ(Log(), "put_Volume(-602) put_Volume(602)");
  // A volume that cannot be read answers -1, the same as a player with nothing loaded.
  fakes_.state.getVolumeResult = E_FAIL;
  EXPECT_EQ(Ev("String(p.Volume)"), "-1");
}

TEST_F(RadioPage, MembersRefuseTheWrongUse) {
  Ev("p = new QORRadio()");
  // Script sees an HRESULT as a signed 32-bit number, hence the cast: 0x80020003 arrives as
  // -2147352573.
  const std::string notFound = std::to_string(static_cast<LONG>(DISP_E_MEMBERNOTFOUND));
  const std::string badCount = std::to_string(static_cast<LONG>(DISP_E_BADPARAMCOUNT));
  EXPECT_EQ(Ev("fails(function() { return p.Scope; })"), notFound);
  EXPECT_EQ(Ev("fails(function() { p.Scope = 1; })"), notFound);
  EXPECT_EQ(Ev("fails(function() { p.State = 'x'; })"), notFound);
  // Load takes exactly two arguments; one too few and one too many are refused alike.
  EXPECT_EQ(Ev("fails(function() { p.Load('a'); })"), badCount);
  EXPECT_EQ(Ev("fails(function() { p.Load('a', 0, 1); })"), badCount);
  // The counterpart with the right count: 'ran' says only that no error was thrown, since a failed
  // Load reports through Success.
  EXPECT_EQ(Ev("fails(function() { p.Load('a', 0); })"), "ran");
}

TEST_F(RadioPage, HandlerHearsEverySuccessfulChange) {
  Ev("p = new QORRadio(); p.QOROnStateChange = changed");
  EXPECT_EQ(Ev("String(p.QOROnStateChange === changed)"), "true");
  Ev("p.Load('a.asf', 0); p.Play(); p.Pause(); p.Stop()");
  // From here the graph refuses control calls. The Play that follows must add no event, so four
  // entries are expected after five calls.
  fakes_.state.controlResult = E_FAIL;
  Ev("p.Play()");
  // Pumped before the events are read, so that any still waiting as messages are counted too.
  Pump();
  EXPECT_EQ(Ev("events.join(';')"), " loaded |true; loaded playing |true; loaded paused |true; loaded |true");
  // A new handler replaces the old one.
  Ev("events = []; p.QOROnStateChange = function(s) { events.push('new:' + s); }");
  fakes_.state.controlResult = S_OK;
  Ev("p.Play()");
  Pump();
  // A single entry with the prefix proves that the old handler is no longer called; it would have
  // added one ending in |true.
  EXPECT_EQ(Ev("events.join(';')"), "new: loaded playing ");
}

TEST_F(RadioPage, FailuresLeaveThePlayerUnloaded) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; each changes one
    // field of the fakes' state.
    void (*arrange)(media_graph_fakes::State&);
  };
  // The endpoint is called Speakers, so a lone renderer named Headset exists but does not belong
  // to the chosen device.
  const Case cases[] = {
      {"no renderer of the device", [](media_graph_fakes::State& s) { s.rendererNames = {u"Headset"}; }},
      {"no renderers", [](media_graph_fakes::State& s) { s.rendererNames.clear(); }},
      {"source refuses the url", [](media_graph_fakes::State& s) { s.loadResult = E_FAIL; }},
      {"pins cannot be rendered", [](media_graph_fakes::State& s) { s.renderResult = E_FAIL; }},
  };
  for (const Case& c : cases) {
    // All three fields go back to working values first. Otherwise the failure of one case would
    // carry over and hide whether the next one fails by itself.
    fakes_.state.rendererNames = {u"Speakers (virtual)"};
    fakes_.state.loadResult = S_OK;
    fakes_.state.renderResult = S_OK;
    c.arrange(fakes_.state);
    // A failed Load leaves nothing half done: no format in the result, no word in State, and a
    // Play that fails.
    EXPECT_EQ(Ev("p = new QORRadio(); r = p.Load('a.asf', 0); [r.Success, r.PCMChannels, '[' + p.State + ']', "
                 "p.Play().Success].join()"),
              "false,0,[],false")
        << c.what;
  }
  // A wave device that does not exist.
  fakes_.state.rendererNames = {u"Speakers (virtual)"};
  // With the renderer name restored, only the device number can be the cause: eps_ declares one
  // render endpoint, reached as 0 in the other tests.
  EXPECT_EQ(Ev("p = new QORRadio(); String(p.Load('a.asf', 7).Success)"), "false");
}

// Not derived from RadioPage, whose fakes member would supply the very classes that have to be
// absent here.
class RadioWithoutClasses : public PageHostTest {
 protected:
  void SetUp() override {
    QORRadioInstallClass();
    StartHost("qorhs_radio0_");
    w_ = OpenPage("Radio", WritePage("<html><QOR:Initialize /><body><script>var __r = '';</script></body></html>"));
    ASSERT_NE(w_, nullptr);
  }
  void TearDown() override {
    if (w_) DestroyWindow(w_);
    Pump();
    StopBrowser();
    StopHost();
  }
  plat::testing::ScopedAudioEndpoints eps_{"render:Speakers=null"};
  HWND w_ = nullptr;
};

// The platform registers no media graph classes: the player has no graph
// and every Load fails.
TEST_F(RadioWithoutClasses, LoadFails) {
  // The constructor itself does not throw; p.Success is where the script learns that there is no
  // graph. Load still returns a result object with its fields at false and 0.
  EXPECT_EQ(Eval(w_, u"p = new QORRadio(); r = p.Load('a.asf', 0); [p.Success, r.Success, r.PCMChannels, "
                     u"'[' + p.State + ']', p.Volume].join()"),
            "false,false,0,[],-1");
}

// Members called the wrong way, at the dispatch interface; a player that is
// destroyed releases its graph with it.
TEST(RadioObject, WrongFlagsAndDestruction) {
  plat::testing::ScopedAudioEndpoints eps{"render:Speakers=null"};
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  {
    // The inner scope ends the fakes before CoUninitialize below.
    MediaGraphFakes fakes;
    CQORDispatchEx* cls = CQORDispatchEx::New(u"QORRadio", nullptr, QORRadio::LookupName, QORRadio::Invoke, 0);
    ASSERT_NE(cls, nullptr);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT made;
    VariantInit(&made);
    ASSERT_EQ(QORRadio::Invoke(cls, 0, 0, DISPATCH_CONSTRUCT, &none, &made, nullptr, nullptr), S_OK);
    ASSERT_EQ(made.vt, VT_DISPATCH);
    // A borrowed pointer: made holds the reference, so player must not be used once made is
    // cleared.
    auto* player = static_cast<CQORDispatchEx*>(static_cast<IDispatchEx*>(made.pdispVal));
    // Dispatch arguments are stored last to first: args[1] is the url, args[0] the device number.
    VARIANT args[2];
    args[1].vt = VT_BSTR;
    args[1].bstrVal = SysAllocString(u"a.asf");
    args[0].vt = VT_I4;
    args[0].lVal = 0;
    DISPPARAMS load{args, nullptr, 2, 0};
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(player->Invoke(DISPID_QORRADIO_LOAD, IID_NULL, 0, DISPATCH_METHOD, &load, &out, nullptr, nullptr), S_OK);
    VariantClear(&out);
    // The caller keeps ownership of its arguments and frees the string. args[1] must not be passed
    // again until it has been given a new value.
    SysFreeString(args[1].bstrVal);
    struct Case {
      DISPID id;
      WORD flags;
    };
    const Case cases[] = {{DISPID_QORRADIO_PLAY, DISPATCH_PROPERTYGET},     {DISPID_QORRADIO_LOAD, DISPATCH_PROPERTYPUT},
                          {DISPID_QORRADIO_POSITION, DISPATCH_METHOD},     {DISPID_QORRADIO_STATE, DISPATCH_PROPERTYPUT},
                          {DISPID_QORRADIO_SCOPE, DISPATCH_PROPERTYGET},   {DISPID_QORRADIO_SCOPE, DISPATCH_PROPERTYPUT},
                          {11, DISPATCH_METHOD},                          {0, DISPATCH_PROPERTYGET}};
    for (const Case& c : cases) {
      VARIANT one;
      one.vt = VT_I4;
      one.lVal = 1;
      // A property put carries its value as one argument named DISPID_PROPERTYPUT; the other kinds
      // of call here go without arguments.
      DISPID named = DISPID_PROPERTYPUT;
      DISPPARAMS p = c.flags == DISPATCH_PROPERTYPUT ? DISPPARAMS{&one, &named, 1, 1} : none;
      EXPECT_EQ(player->Invoke(c.id, IID_NULL, 0, c.flags, &p, &out, nullptr, nullptr), DISP_E_MEMBERNOTFOUND)
          << c.id << " " << c.flags;
      VariantClear(&out);
    }
    DISPPARAMS two{args, nullptr, 2, 0};
    // Replaces the freed string by a number. Both arguments are now integers, so their count is
    // what gets the put refused.
    args[1].vt = VT_I4;
    args[1].lVal = 3;
    EXPECT_EQ(player->Invoke(DISPID_QORRADIO_VOLUME, IID_NULL, 0, DISPATCH_PROPERTYPUT, &two, nullptr, nullptr, nullptr),
              DISP_E_BADPARAMCOUNT);
    // Without this check the zero below would also pass if Load had never built a graph.
    EXPECT_GT(fakes.state.alive.load(), 0);
    VariantClear(&made);
    cls->Release();
    EXPECT_EQ(fakes.state.alive.load(), 0) << "the graph went with the player";
  }
  CoUninitialize();
}

// The grabber's callback answers only IUnknown and copies at most a ring's
// worth of each buffer; its own reference keeps the ring after the graph
// has dropped it.
TEST(SampleGrabberCallback, CopiesIntoItsRing) {
  auto* cb = new CISampleGrabberCB;
  // A non-null start value shows that a refused QueryInterface clears the pointer.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(cb->QueryInterface(IID_ISampleGrabberCB, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(cb->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  ASSERT_EQ(cb->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<IUnknown*>(cb));
  // The object starts with one reference and QueryInterface added a second, so this Release
  // answers 1.
  EXPECT_EQ(cb->Release(), 1u);
  EXPECT_EQ(cb->AddRef(), 2u);
  EXPECT_EQ(cb->Release(), 1u);
  EXPECT_EQ(cb->SampleCB(0, nullptr), S_OK);

  QORCBUFFER* ring = QORCBufferNew(8);
  // SetRing takes a reference of its own; that is why the ring survives the next line.
  cb->SetRing(ring);
  QORCBufferRelease(ring);  // the graph's reference
  std::vector<BYTE> block(12);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<BYTE>(i + 1);
  // 12 bytes meet a ring of 8: the call still succeeds, the first 8 bytes are kept and the last 4
  // are dropped.
  EXPECT_EQ(cb->BufferCB(0, block.data(), 12), S_OK);
  ASSERT_TRUE(IsQORCBuffer(ring));
  EXPECT_EQ(ring->fill, 8);
  BYTE got[8] = {};
  ASSERT_EQ(QORCBufferRead(ring, got, 8), 1);
  EXPECT_EQ(std::vector<BYTE>(got, got + 8), std::vector<BYTE>(block.begin(), block.begin() + 8));
  EXPECT_EQ(cb->Release(), 0u);
  // Only the address may be tested now; reading through ring would touch freed memory.
  EXPECT_FALSE(IsQORCBuffer(ring)) << "the last reference freed the ring";
}

// Buffers arrive on a streaming thread while the graph drops its ring and
// the callback's last reference goes.
TEST(SampleGrabberCallback, BuffersWhileTheGraphLetsGo) {
  // Repeated because the interleaving differs from run to run: either side may be the last to let
  // go.
  for (int round = 0; round < 20; ++round) {
    auto* cb = new CISampleGrabberCB;
    QORCBUFFER* ring = QORCBufferNew(4000);
    cb->SetRing(ring);
    // Taken before the thread starts. Taken inside it, the Release below could come first and
    // delete the callback under the thread.
    cb->AddRef();  // the streaming side's reference
    std::thread streaming([cb] {
      // 441 bytes at a time pass the 4000 of the ring with the tenth block, and nobody reads, so
      // most calls meet a full ring.
      std::vector<BYTE> block(441, 7);
      for (int i = 0; i < 200; ++i) cb->BufferCB(0, block.data(), static_cast<LONG>(block.size()));
      cb->Release();
    });
    QORCBufferRelease(ring);  // the graph's reference, as at its release
    cb->Release();
    // The ring can be judged only after the join, as the thread may hold the last reference until
    // then.
    streaming.join();
    EXPECT_FALSE(IsQORCBuffer(ring));
  }
}

// File graphs of the play jobs: with the fakes the file is rendered on the
// device's renderer; without a renderer it is not ready and answers 0.
TEST(FileGraph, OpensRunsStopsAndReleases) {
  plat::testing::ScopedAudioEndpoints eps{"render:Speakers=null"};
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  {
    MediaGraphFakes fakes;
    QORFileGraph g;
    EXPECT_EQ(QORSoundOpenFileGraph("/music/song.mp3", &g, 0), 1u);
    EXPECT_EQ(g.duration, 12345);
    EXPECT_EQ(QORFileGraphRun(&g), 1u);
    // 2.5 seconds are logged as 25000000 units of 100 ns.
    EXPECT_EQ(QORFileGraphSeek(&g, 2.5), 1);
    EXPECT_EQ(QORFileGraphPause(&g), 1u);
    EXPECT_EQ(QORFileGraphStop(&g), 1u);
    QORFileGraphRelease(&g);
    std::string log;
    for (const std::string& e : fakes.state.log) log += (log.empty() ? "" : " ") + e;
    // QORFileGraphStop accounts for Stop and the rewind; the final Stop comes from the release.
    EXPECT_EQ(log,
              "SetTimeFormat(media) BindToObject(Speakers (virtual)) AddFilter RenderFile(/music/song.mp3) Run "
              "SetPositions(25000000,1,-,0) Pause Stop SetPositions(0,1,-,0) Stop");
    fakes.state.rendererNames.clear();
    QORFileGraph none;
    EXPECT_EQ(QORSoundOpenFileGraph("/music/song.mp3", &none, 0), 0u);
    // A graph that failed to open may still be run, which answers 0, and must still be released;
    // the count below shows that nothing of it stays behind.
    EXPECT_EQ(QORFileGraphRun(&none), 0u);
    QORFileGraphRelease(&none);
    EXPECT_EQ(fakes.state.alive.load(), 0);
  }
  // The fakes are gone with the scope above, so here the graph classes themselves are missing.
  QORFileGraph unregistered;
  EXPECT_EQ(QORSoundOpenFileGraph("/music/song.mp3", &unregistered, 0), 0u);
  QORFileGraphRelease(&unregistered);
  CoUninitialize();
}

}  // namespace
