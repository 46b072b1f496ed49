// Media graph interfaces as the media player uses them: the filter graph
// and its control, seeking, audio and video faces; filters, pins, a file
// source, the sample grabber and its callback; the system device
// enumerator with its monikers and property bags.
//
// Our own declarations: each interface carries the methods callers use; the
// class and interface ids are the ones callers and registrations compare
// against. The platform's media graph (RegisterMediaGraphClasses below)
// provides the filter graph, the device enumerator, the file reader (under
// CLSID_WMAsfReader) and the sample grabber.
#pragma once
#include <plat/dmo.h>
#include <plat/ole.h>
#include <plat/types.h>

// ---- class ids ----
inline constexpr CLSID CLSID_FilterGraph = {0xE436EBB3, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr CLSID CLSID_SystemDeviceEnum = {0x62BE5D10, 0x60EB, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
inline constexpr CLSID CLSID_AudioRendererCategory = {0xE0F158E1, 0xCB04, 0x11D0, {0xBD, 0x4E, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
inline constexpr CLSID CLSID_SampleGrabber = {0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
inline constexpr CLSID CLSID_WMAsfReader = {0x187463A0, 0x5BB7, 0x11D3, {0xAC, 0xBE, 0x00, 0x80, 0xC7, 0x5E, 0x24, 0x6E}};

// ---- time formats (the media types are those of plat/dmo.h) ----
inline constexpr GUID TIME_FORMAT_MEDIA_TIME = {0x7B785574, 0x8C82, 0x11CF, {0xBC, 0x0C, 0x00, 0xAA, 0x00, 0xAC, 0x74, 0xF6}};

// ---- interface ids ----
inline constexpr IID IID_IGraphBuilder = {0x56A868A9, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaControl = {0x56A868B1, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaEventEx = {0x56A868C0, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IBasicAudio = {0x56A868B3, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IVideoWindow = {0x56A868B4, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IMediaSeeking = {0x36B73880, 0xC2C8, 0x11CF, {0x8B, 0x46, 0x00, 0x80, 0x5F, 0x6C, 0xEF, 0x60}};
inline constexpr IID IID_IBaseFilter = {0x56A86895, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_IFileSourceFilter = {0x56A868A6, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr IID IID_ISampleGrabber = {0x6B652FFF, 0x11FE, 0x4FCE, {0x92, 0xAD, 0x02, 0x66, 0xB5, 0xD7, 0xC7, 0x8F}};
inline constexpr IID IID_ISampleGrabberCB = {0x0579154A, 0x2B53, 0x4994, {0xB0, 0xD0, 0xE7, 0x73, 0x14, 0x8E, 0xFF, 0x85}};
inline constexpr IID IID_ICreateDevEnum = {0x29840822, 0x5B84, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
inline constexpr IID IID_IPropertyBag = {0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};

// AM_SEEKING_* positioning flags.
constexpr DWORD AM_SEEKING_NoPositioning = 0;
constexpr DWORD AM_SEEKING_AbsolutePositioning = 1;

enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

struct AM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown* pUnk;
  ULONG cbFormat;
  BYTE* pbFormat;  // CoTaskMemAlloc'd
};

struct IBindCtx;
struct IErrorLog;
struct IMediaSample;

struct IMediaControl : IUnknown {
  virtual HRESULT Run() = 0;
  virtual HRESULT Pause() = 0;
  virtual HRESULT Stop() = 0;

 protected:
  ~IMediaControl() = default;
};

// Obtained and released by the player; no method is called.
struct IMediaEventEx : IUnknown {
 protected:
  ~IMediaEventEx() = default;
};

struct IBasicAudio : IUnknown {
  // Hundredths of a dB, -10000 to 0.
  virtual HRESULT put_Volume(LONG volume) = 0;
  virtual HRESULT get_Volume(LONG* volume) = 0;

 protected:
  ~IBasicAudio() = default;
};

struct IVideoWindow : IUnknown {
  virtual HRESULT put_AutoShow(LONG on) = 0;
  virtual HRESULT put_Visible(LONG on) = 0;
  virtual HRESULT SetWindowPosition(LONG left, LONG top, LONG width, LONG height) = 0;

 protected:
  ~IVideoWindow() = default;
};

struct IMediaSeeking : IUnknown {
  virtual HRESULT SetTimeFormat(const GUID* format) = 0;
  // In the time format's units (media time: 100 ns).
  virtual HRESULT GetDuration(LONGLONG* duration) = 0;
  virtual HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) = 0;

 protected:
  ~IMediaSeeking() = default;
};

struct IPin : IUnknown {
  virtual HRESULT QueryDirection(PIN_DIRECTION* direction) = 0;

 protected:
  ~IPin() = default;
};

struct IEnumPins : IUnknown {
  virtual HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) = 0;

 protected:
  ~IEnumPins() = default;
};

struct IBaseFilter : IUnknown {
  virtual HRESULT EnumPins(IEnumPins** pins) = 0;

 protected:
  ~IBaseFilter() = default;
};

struct IGraphBuilder : IUnknown {
  virtual HRESULT AddFilter(IBaseFilter* filter, LPCWSTR name) = 0;
  virtual HRESULT Render(IPin* pin) = 0;
  virtual HRESULT RenderFile(LPCWSTR file, LPCWSTR playList) = 0;

 protected:
  ~IGraphBuilder() = default;
};

struct IFileSourceFilter : IUnknown {
  virtual HRESULT Load(LPCWSTR fileName, const AM_MEDIA_TYPE* type) = 0;

 protected:
  ~IFileSourceFilter() = default;
};

// The grabber's callback: which 0 calls SampleCB, 1 BufferCB.
struct ISampleGrabberCB : IUnknown {
  virtual HRESULT SampleCB(double time, IMediaSample* sample) = 0;
  virtual HRESULT BufferCB(double time, BYTE* buffer, LONG length) = 0;

 protected:
  ~ISampleGrabberCB() = default;
};

struct ISampleGrabber : IUnknown {
  virtual HRESULT SetOneShot(BOOL oneShot) = 0;
  virtual HRESULT SetMediaType(const AM_MEDIA_TYPE* type) = 0;
  // A copy of the connected type; the caller frees its format block and
  // releases pUnk.
  virtual HRESULT GetConnectedMediaType(AM_MEDIA_TYPE* type) = 0;
  virtual HRESULT SetBufferSamples(BOOL buffer) = 0;
  virtual HRESULT SetCallback(ISampleGrabberCB* callback, LONG which) = 0;

 protected:
  ~ISampleGrabber() = default;
};

struct IPropertyBag : IUnknown {
  virtual HRESULT Read(LPCWSTR name, VARIANT* value, IErrorLog* log) = 0;

 protected:
  ~IPropertyBag() = default;
};

struct IMoniker : IUnknown {
  virtual HRESULT BindToObject(IBindCtx* context, IMoniker* left, REFIID riid, void** out) = 0;
  virtual HRESULT BindToStorage(IBindCtx* context, IMoniker* left, REFIID riid, void** out) = 0;

 protected:
  ~IMoniker() = default;
};

struct IEnumMoniker : IUnknown {
  virtual HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) = 0;

 protected:
  ~IEnumMoniker() = default;
};

struct ICreateDevEnum : IUnknown {
  // S_FALSE (and no enumerator) when the category is empty.
  virtual HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** out, DWORD flags) = 0;

 protected:
  ~ICreateDevEnum() = default;
};

namespace plat::audio {
// Registers the platform's media graph: CLSID_SystemDeviceEnum (one audio
// renderer per wave output device, named as the device); CLSID_FilterGraph,
// whose RenderFile plays MP3 files on the renderer added to it (other files
// answer VFW_E_UNSUPPORTED_STREAM) and whose Render of a file reader's output
// pin plays its audio there, through the graph's sample grabber when it has
// one; CLSID_WMAsfReader, a file reader whose IFileSourceFilter::Load opens a
// local file (a path or a "file:" URL) or an http/https address (through the
// platform's internet client: certificates verified, only a 200 answer) of
// any format libavformat reads (WMA/ASF, MP3, WAV, Ogg, ...) and reads only
// its start to learn the format (other URLs, and media it cannot open, answer
// VFW_E_UNSUPPORTED_STREAM); CLSID_SampleGrabber, which connects to PCM
// audio, reports it as a WAVEFORMATEX media type and hands the callback given
// with which 1 each buffer of PCM (50 ms) once the device has played it
// (BufferCB; the SampleCB form gets nothing). While the graph runs, a feed
// thread decodes the media as its bytes arrive and keeps two seconds queued
// on the device (for a local file Run queues the first of them before it
// returns; a web server's media is read on the feed thread only), so memory
// stays bounded whatever the media's length; a run that ends while the feed
// waits on a stalled server aborts that read. Run, Pause, Stop, SetPositions,
// GetDuration (when the media tells its length) and the volume work on the
// graph; Stop keeps the position, like Pause; a new position opens the media
// again and decodes up to it. Once per process; later registrations (a
// test's) replace it.
void RegisterMediaGraphClasses();
}  // namespace plat::audio
