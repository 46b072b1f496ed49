// The virtual audio system under the audio faces: endpoints with stable ids,
// states, roles, formats, volume and mute, and streams timed on the platform
// clock. Backends: `null` (render discards, capture gives silence), `wav`
// (render writes a 16-bit WAV file; capture reads a WAV file or computes a
// tone) and `alsa` (sound devices through libasound, on real time only: a
// stream does not start while a virtual clock is installed).
//
// Configuration: $QORHS_AUDIO, else the first line of
// $XDG_CONFIG_HOME/qorhs/audio (~/.config when unset), else `null`. The text
// is a list of entries separated by ';':
//   render:<name>=null            render:<name>=wav:<file>
//   capture:<name>=null           capture:<name>=silence
//   capture:<name>=tone:<Hz>[:<dBFS>]
//   capture:<name>=wav:<file>[:loop]
//   render:<name>=alsa:<pcm>      capture:<name>=alsa:<pcm>
// The single word `null` stands for one render and one capture endpoint on
// the null backend; `alsa` for the PCM `default` of both flows plus one
// `plughw:CARD=<id>` endpoint per sound card and direction, named after the
// card. A bad entry is logged and skipped. The first endpoint
// of each flow is the default for every role.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Results, with the Windows numbers the faces hand on.
#define AUDCLNT_E_NOT_INITIALIZED static_cast<HRESULT>(0x88890001u)
#define AUDCLNT_E_ALREADY_INITIALIZED static_cast<HRESULT>(0x88890002u)
#define AUDCLNT_E_WRONG_ENDPOINT_TYPE static_cast<HRESULT>(0x88890003u)
#define AUDCLNT_E_DEVICE_INVALIDATED static_cast<HRESULT>(0x88890004u)
#define AUDCLNT_E_NOT_STOPPED static_cast<HRESULT>(0x88890005u)
#define AUDCLNT_E_BUFFER_TOO_LARGE static_cast<HRESULT>(0x88890006u)
#define AUDCLNT_E_OUT_OF_ORDER static_cast<HRESULT>(0x88890007u)
#define AUDCLNT_E_UNSUPPORTED_FORMAT static_cast<HRESULT>(0x88890008u)
#define AUDCLNT_E_DEVICE_IN_USE static_cast<HRESULT>(0x8889000Au)
#define AUDCLNT_E_SERVICE_NOT_RUNNING static_cast<HRESULT>(0x88890010u)
#define AUDCLNT_E_BUFFER_SIZE_ERROR static_cast<HRESULT>(0x88890016u)
#define AUDCLNT_S_BUFFER_EMPTY static_cast<HRESULT>(0x08890001u)
#define AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY 0x1u
#define AUDCLNT_BUFFERFLAGS_SILENT 0x2u
#define AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR 0x4u
#define DEVICE_STATE_ACTIVE 0x1u
#define DEVICE_STATE_DISABLED 0x2u
#define DEVICE_STATE_NOTPRESENT 0x4u
#define DEVICE_STATE_UNPLUGGED 0x8u
#define DEVICE_STATEMASK_ALL 0xFu
#ifndef E_NOTFOUND
#define E_NOTFOUND static_cast<HRESULT>(0x80070490u)
#endif

namespace plat::audio {

enum class Flow { kRender = 0, kCapture = 1 };
enum Role { kConsole = 0, kMultimedia = 1, kCommunications = 2 };

// 16-bit PCM.
struct Format {
  uint32_t rate = 48000;
  uint16_t channels = 2;
  bool operator==(const Format&) const = default;
};

struct EndpointInfo {
  std::string id;    // "{0.0.0.00000000}.{GUID}" render, "{0.0.1.00000000}.{GUID}" capture
  std::string name;  // friendly name
  Flow flow = Flow::kRender;
  DWORD state = DEVICE_STATE_ACTIVE;
  std::string backend;  // "null", "wav" or "alsa"
  Format mix;
  std::vector<Format> formats;     // accepted formats, the mix format first
  int64_t period100ns = 100000;    // default device period (10 ms)
  int64_t minPeriod100ns = 30000;  // minimum device period (3 ms)
  float minDb = -65.25f, maxDb = 0.0f, stepDb = 0.03125f;
  DWORD hardwareSupport = 0x7;  // volume | mute | meter
};

// Endpoints of a flow whose state is in the mask, in configuration order.
std::vector<EndpointInfo> Endpoints(Flow flow, DWORD stateMask);
bool FindEndpoint(const std::string& id, EndpointInfo* out);
// E_NOTFOUND when the flow has no active endpoint.
HRESULT DefaultEndpoint(Flow flow, Role role, std::string* id);
// True when the format is in the endpoint's set.
bool FormatSupported(const std::string& id, const Format& format);

// Endpoint volume: dB within the endpoint's range; mute. Rendered samples are
// scaled by volume and mute (with saturation); capture sources likewise.
HRESULT SetVolumeDb(const std::string& id, float db);
HRESULT GetVolumeDb(const std::string& id, float* db);
HRESULT SetMute(const std::string& id, bool mute);
HRESULT GetMute(const std::string& id, bool* mute);

// The process's audio session on a render endpoint: a scalar 0..1
// (E_INVALIDARG outside) and a mute, applied on top of the endpoint volume.
HRESULT SetSessionVolume(const std::string& id, float scalar);
HRESULT GetSessionVolume(const std::string& id, float* scalar);
HRESULT SetSessionMute(const std::string& id, bool mute);
HRESULT GetSessionMute(const std::string& id, bool* mute);

// One packet of a capture stream.
struct Packet {
  const int16_t* data = nullptr;  // interleaved, valid until ReleasePacket
  uint32_t frames = 0;
  DWORD flags = 0;
  uint64_t devicePosition = 0;  // index of the first frame in the stream
  uint64_t qpcPosition = 0;     // capture time of the first frame, 100 ns
};

// A stream on one endpoint. Its state follows the platform clock: a started
// stream's device position at time t is floor((t - t0) * rate / 10^7), plus
// what earlier runs counted. The stream is brought up to date whenever it is
// touched and when it stops; between calls nothing runs for it (the period
// event is set by its waiter at the boundary, see plat::wait::PeriodSignal).
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Flow flow() const = 0;
  virtual Format format() const = 0;
  virtual uint32_t BufferFrames() const = 0;
  virtual uint32_t PeriodFrames() const = 0;
  // AUDCLNT_E_NOT_STOPPED when running.
  virtual HRESULT Start() = 0;
  // S_FALSE when already stopped.
  virtual HRESULT Stop() = 0;
  // Empties the queue and zeroes the position; AUDCLNT_E_NOT_STOPPED when running.
  virtual HRESULT Reset() = 0;
  // Render: frames written and not yet played. Capture: frames in the
  // complete packets waiting.
  virtual HRESULT Padding(uint32_t* frames) = 0;
  // Render: queues frames (null or `silent`: silence).
  // AUDCLNT_E_BUFFER_TOO_LARGE beyond the free space.
  virtual HRESULT Write(const int16_t* samples, uint32_t frames, bool silent) = 0;
  // Capture: the oldest complete packet (AUDCLNT_S_BUFFER_EMPTY with 0 frames
  // when none), then ReleasePacket.
  virtual HRESULT NextPacket(Packet* packet) = 0;
  virtual HRESULT ReleasePacket() = 0;
  // Frames of the next packet, 0 when none.
  virtual HRESULT NextPacketSize(uint32_t* frames) = 0;
  // Render: frames played; capture: frames produced. With the QPC time.
  virtual HRESULT Position(uint64_t* frames, uint64_t* qpc100ns) = 0;
  // An event set at each period boundary while running (null: none).
  virtual void SetEventHandle(HANDLE event) = 0;
};

// AUDCLNT_E_DEVICE_INVALIDATED for an unknown or inactive endpoint;
// AUDCLNT_E_UNSUPPORTED_FORMAT for a format outside its set. The buffer is the
// larger of the duration and two periods, rounded up to whole periods.
HRESULT OpenStream(const std::string& id, const Format& format, int64_t bufferDuration100ns,
                   std::shared_ptr<Stream>* out);
// Streams alive in the process.
size_t LiveStreams();

}  // namespace plat::audio
