// The media player of page script ("new QORRadio()"): a filter graph per
// player that opens a URL or file through the ASF reader on a chosen wave
// output device, with a sample grabber copying the decoded PCM into a ring;
// Load, Close, Play, Pause, Stop, Position, Volume, State and a state-change
// handler. Also the simple file graphs the play jobs use for MP3 files.
#pragma once
#include <plat/coreaudio.h>
#include <plat/dshow.h>
#include <plat/ole.h>
#include <plat/types.h>

#include <atomic>
#include <string>

#include "core/ringbuffer.h"
#include "script/dispatch.h"

constexpr DISPID DISPID_QORRADIO_LOAD = 1;
constexpr DISPID DISPID_QORRADIO_CLOSE = 2;
constexpr DISPID DISPID_QORRADIO_PLAY = 3;
constexpr DISPID DISPID_QORRADIO_PAUSE = 4;
constexpr DISPID DISPID_QORRADIO_STOP = 5;
constexpr DISPID DISPID_QORRADIO_POSITION = 6;
constexpr DISPID DISPID_QORRADIO_VOLUME = 7;
constexpr DISPID DISPID_QORRADIO_STATE = 8;
constexpr DISPID DISPID_QORRADIO_ONSTATECHANGE = 9;
constexpr DISPID DISPID_QORRADIO_SCOPE = 10;

// State flags of a player graph.
constexpr DWORD kRadioLoaded = 1, kRadioPlaying = 2, kRadioPaused = 4;

// The grabber's callback: copies each buffer into the player's ring. It
// holds its own reference to the ring, so a buffer that arrives while the
// graph is being released never writes into a freed ring.
class CISampleGrabberCB final : public ISampleGrabberCB {
 public:
  CISampleGrabberCB() = default;
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT SampleCB(double time, IMediaSample* sample) override;
  HRESULT BufferCB(double time, BYTE* buffer, LONG length) override;
  // Takes a reference to the ring (a previous one is dropped).
  void SetRing(QORCBUFFER* ring);

 private:
  ~CISampleGrabberCB();
  std::atomic<LONG> refs_{1};
  std::atomic<QORCBUFFER*> ring_{nullptr};
};

// The graph of one player.
struct QORRadioGraph {
  IGraphBuilder* graphBuilder = nullptr;
  IMediaControl* mediaControl = nullptr;
  IMediaEventEx* mediaEvent = nullptr;
  IBasicAudio* basicAudio = nullptr;
  IVideoWindow* videoWindow = nullptr;
  IBaseFilter* sampleGrabber = nullptr;
  IBaseFilter* sourceFilter = nullptr;
  IBaseFilter* furtherFilter = nullptr;
  IMediaSeeking* mediaSeeking = nullptr;
  CISampleGrabberCB* grabberCallback = nullptr;
  WAVEFORMATEX format{};
  LONGLONG duration = 0;  // ms
  double position = 0;    // seconds, as last put
  DWORD stateFlags = 0;
  DWORD ready = 0;
  QORCBUFFER* ring = nullptr;  // one second of grabbed PCM
};

// A file graph of a play job.
struct QORFileGraph {
  IGraphBuilder* graphBuilder = nullptr;
  IMediaControl* mediaControl = nullptr;
  IMediaEventEx* mediaEvent = nullptr;
  IMediaSeeking* mediaSeeking = nullptr;
  LONGLONG duration = 0;  // ms
  DWORD ready = 0;
};

// A new graph with its control interfaces (null when the filter graph
// cannot be made or lacks one of them).
QORRadioGraph* QORRadioNewGraph();
// Builds the player graph for url on the wave output device. 1 or 0.
LONG QORRadioBuildGraph(LONG device, QORRadioGraph* graph, const char* url);
// Stops the graph and releases everything it holds (the record stays).
void QORRadioReleaseGraph(QORRadioGraph* graph);
// " loaded ", " playing ", " paused " as set, doubled blanks collapsed.
std::string QORRadioStateText(const QORRadioGraph* graph);
// The audio renderer whose friendly name begins with the wave output
// device's product name (one reference), or null.
IBaseFilter* AudioRendererForWaveOut(LONG device);
// Renders every output pin of the filter; the last result, E_FAIL for none.
HRESULT RenderOutputPins(IBaseFilter* filter, IGraphBuilder* graph);

// File graphs: open answers ready; seek 1 on success; stop, pause and run
// answer ready.
DWORD QORSoundOpenFileGraph(const char* path, QORFileGraph* graph, LONG device);
LONG QORFileGraphSeek(QORFileGraph* graph, double seconds);
DWORD QORFileGraphStop(QORFileGraph* graph);
DWORD QORFileGraphPause(QORFileGraph* graph);
DWORD QORFileGraphRun(QORFileGraph* graph);
// Stops the graph and releases its interfaces.
void QORFileGraphRelease(QORFileGraph* graph);

namespace QORRadio {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORRadio

// Gives the page's QORRadio class these callbacks.
void QORRadioInstallClass();
