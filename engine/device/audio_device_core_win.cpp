/*
 * Moves call audio between Windows Core Audio endpoints and the attached AudioDeviceBuffer in 10
 * ms blocks, and handles device choice, volume and mute for both directions. The order of use is:
 * attach the buffer, choose a device, initialise a direction, start it, stop it. Initialising
 * settles a 16-bit PCM format and passes it to the buffer; starting creates the threads that carry
 * the blocks. Capture runs on a WASAPI client or, with the built-in AEC on, on the system's
 * voice-capture object, which is polled. critSect_ guards the device pointers and stream state and
 * is dropped around calls that run engine code, while volumeCritSect_ guards the kept volume
 * interfaces.
 */
#include "engine/device/audio_device_core_win.h"

#include <plat/clock.h>
#include <plat/codepage.h>
#include <plat/errors.h>
#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/module.h>
#include <plat/sysinfo.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "engine/device/audio_device_buffer.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {

// Takes the pointer by reference so that the caller's own variable becomes null. A second call on
// the same member then does nothing, which the overlapping cleanup paths rely on, and the variable
// can be passed straight on as an output slot.
template <class T>
void SafeRelease(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

// The order is the preference. Negotiate goes through the rates from the left and tries both
// channel counts at each one, so 48000 Hz with the second-choice channel count still wins over
// 44100 Hz with the first.
constexpr uint32_t kCandidateRates[] = {48000, 44100, 16000, 96000, 32000, 8000};
// The limit on how many characters of two endpoint ids GetDefaultDeviceIndex compares.
constexpr DWORD kNameChars = 260;

// The engine's rate for a device rate: 44.1 kHz is run as 44000 Hz.
uint32_t EngineRate(uint32_t deviceRate) { return deviceRate / 100 == 441 ? 44000 : deviceRate; }

// UTF-8 of a wide text into a 128-byte field, cut at a character boundary.
void CopyUtf8(const std::string& text, char* out) {
  // The limit of 127 leaves the last byte of the field for the terminator. The loop below then
  // backs up while the first byte left out is a continuation byte: with a three-byte character at
  // bytes 126 to 128, n goes from 127 to 126 and the whole character is dropped.
  size_t n = std::min<size_t>(text.size(), 127);
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

// Converts in two passes, one to learn the size and one to fill the string. Null text, empty text
// and a failed conversion all give an empty string.
std::string Utf8(LPCWSTR w) {
  if (!w || !*w) return {};
  // A source length of -1 makes the count include the terminator, so 1 means empty text and 0
  // means failure. Both leave at the next line.
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  // Takes off the terminator that the second pass wrote, so that size() counts text bytes only and
  // CopyUtf8 cuts at the right place.
  s.resize(static_cast<size_t>(n - 1));
  return s;
}

// Linear stretch of one block of interleaved frames to another length.
void Stretch(const int16_t* in, uint32_t inFrames, int16_t* out, uint32_t outFrames, uint32_t channels) {
  // The first and last output frames fall exactly on the first and last input frames, and those
  // between are spaced evenly. The input must hold at least one frame, because inFrames - 1 is
  // unsigned.
  for (uint32_t i = 0; i < outFrames; ++i) {
    // For 440 frames stretched to 441 the step is 439/440. Output frame 220 lands at 219.5, an
    // even mix of input frames 219 and 220, and output frame 440 lands at 439, the last input
    // frame.
    const double pos = outFrames > 1 ? static_cast<double>(i) * (inFrames - 1) / (outFrames - 1) : 0.0;
    const uint32_t a = static_cast<uint32_t>(pos);
    // The last output frame has no right-hand neighbour. Clamping keeps the read inside the input,
    // and f is 0 there, so the neighbour has no weight anyway.
    const uint32_t b = std::min(a + 1, inFrames - 1);
    const double f = pos - a;
    for (uint32_t c = 0; c < channels; ++c) {
      // The two weights add up to 1, so the result lies between two 16-bit samples and the
      // narrowing cast below cannot overflow.
      const double v = in[a * channels + c] * (1.0 - f) + in[b * channels + c] * f;
      out[i * channels + c] = static_cast<int16_t>(std::lround(v));
    }
  }
}

// A fresh endpoint volume of the device, released on every path.
struct EndpointVolumeRef {
  // Starts as null so that a failed Activate leaves the destructor nothing to release.
  IAudioEndpointVolume* p = nullptr;
  ~EndpointVolumeRef() {
    if (p) p->Release();
  }
};

// The wave format fields, one trace line each, under the given labels.
void TraceFormat(int32_t id, const WAVEFORMATEX& f, const char* const labels[7]) {
  // The tag is passed twice because the first label of each set prints it once in hex and once in
  // decimal. The other labels take one value each.
  Trace::Write(kTraceDebug, kTraceAudioDevice, id, labels[0], static_cast<unsigned>(f.wFormatTag),
               static_cast<unsigned>(f.wFormatTag));
  Trace::Write(kTraceDebug, kTraceAudioDevice, id, labels[1], static_cast<int>(f.nChannels));
  Trace::Write(kTraceDebug, kTraceAudioDevice, id, labels[2], static_cast<int>(f.nSamplesPerSec));
  Trace::Write(kTraceDebug, kTraceAudioDevice, id, labels[3], static_cast<int>(f.nAvgBytesPerSec));
  Trace::Write(kTraceDebug, kTraceAudioDevice, id, labels[4], static_cast<int>(f.nBlockAlign));
  Trace::Write(kTraceDebug, kTraceAudioDevice, id, labels[5], static_cast<int>(f.wBitsPerSample));
  Trace::Write(kTraceDebug, kTraceAudioDevice, id, labels[6], static_cast<int>(f.cbSize));
}

// The entries follow the order in which TraceFormat writes the fields, and the first one needs two
// values. A change to the order here must be made there and in the two sets below as well.
constexpr const char* kMixLabels[7] = {"wFormatTag     : 0x%X (%u)", "nChannels      : %d", "nSamplesPerSec : %d",
                                       "nAvgBytesPerSec: %d",        "nBlockAlign    : %d", "wBitsPerSample : %d",
                                       "cbSize         : %d"};
constexpr const char* kPlayLabels[7] = {"wFormatTag         : 0x%X (%u)", "nChannels          : %d",
                                        "nSamplesPerSec     : %d",        "nAvgBytesPerSec    : %d",
                                        "nBlockAlign        : %d",        "wBitsPerSample     : %d",
                                        "cbSize             : %d"};
constexpr const char* kRecLabels[7] = {"wFormatTag        : 0x%X (%u)", "nChannels         : %d",
                                       "nSamplesPerSec    : %d",        "nAvgBytesPerSec   : %d",
                                       "nBlockAlign       : %d",        "wBitsPerSample    : %d",
                                       "cbSize            : %d"};

// The client's mix format under a heading.
void TraceMixFormat(int32_t id, IAudioClient* client, const char* heading) {
  WAVEFORMATEX* mix = nullptr;
  // Used for tracing alone, so a failure is passed over without a message and does not stop the
  // initialisation that called it.
  if (FAILED(client->GetMixFormat(&mix)) || !mix) return;
  Trace::Write(kTraceDebug, kTraceAudioDevice, id, "%s", heading);
  TraceFormat(id, *mix, kMixLabels);
  // GetMixFormat allocates the structure and leaves it to the caller to free with the COM task
  // allocator.
  CoTaskMemFree(mix);
}

// Raw performance-counter counts. Differences become seconds when divided by perfCounterFreq_, and
// a count times perfCounterFactor_ is a time in units of 100 ns.
int64_t Ticks() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

}  // namespace

// Creates what outlives a single stream: the events, the device enumerator and the voice-capture
// object. No device is opened here. An enumerator or capture object that could not be created
// stays null, and the methods that need it test for that.
AudioDeviceWindowsCore::AudioDeviceWindowsCore(int32_t id) : id_(id) {
  // CoInitialize also succeeds when COM is already up on this thread, and each success needs its
  // own CoUninitialize. The result is kept so that the destructor undoes only a call that took
  // effect.
  comInit_ = SUCCEEDED(CoInitialize(nullptr));
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "%s created", "vox::AudioDeviceWindowsCore::AudioDeviceWindowsCore");
  // The multimedia class scheduler lives in Avrt.dll; without it the threads
  // run at time-critical priority only.
  if (HMODULE avrt = LoadLibraryA("Avrt.dll")) FreeLibrary(avrt);
  // These are auto-reset events: a wait that returns also clears the signal. That suits them
  // because one thread at a time waits on each.
  hRenderSamplesReadyEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  hCaptureSamplesReadyEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  hRenderStartedEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  hCaptureStartedEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  hShutdownRenderEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Manual reset, unlike the others, because the capture thread and both volume threads wait on
  // it. An auto-reset event would wake just one of them. StopRecordingLocked clears it once all of
  // them have ended.
  hShutdownCaptureEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  hSetCaptureVolumeEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  plat::audio::RegisterCoreAudioClasses();
  CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                   reinterpret_cast<void**>(&ptrEnumerator_));
  // The system's voice-capture object; without it the built-in AEC stays off.
  HRESULT hr = CoCreateInstance(CLSID_CWMAudioAEC, nullptr, CLSCTX_INPROC_SERVER, IID_IMediaObject,
                                reinterpret_cast<void**>(&dmo_));
  // A null dmo_ is the mark that EnableBuiltInAEC checks before it agrees to turn the feature on.
  if (FAILED(hr) || !dmo_) {
    dmo_ = nullptr;
    TraceCOMError(hr);
  }
}

AudioDeviceWindowsCore::~AudioDeviceWindowsCore() {
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "%s destroyed", "vox::AudioDeviceWindowsCore::~AudioDeviceWindowsCore");
  // Stops the streams with a limited wait per thread. A thread that outlasts that wait keeps its
  // handle, and the loop below deals with it.
  Terminate();
  // A stream whose thread would not end keeps using the device: wait for it.
  for (HANDLE* h : {&hRenderThread_, &hCaptureThread_, &hGetCaptureVolumeThread_, &hSetCaptureVolumeThread_})
    if (*h) {
      // Both events are set on every pass, whichever thread is waited for. The render event clears
      // itself when it is consumed, and the capture event stays set for all its waiters.
      SetEvent(hShutdownRenderEvent_);
      SetEvent(hShutdownCaptureEvent_);
      // There is no time limit here because the threads run on this object's members. Going on
      // while one is alive would destroy the object under it.
      WaitForSingleObject(*h, INFINITE);
      CloseHandle(*h);
      *h = nullptr;
    }
  // The earlier ReleaseAll inside Terminate keeps the clients of a thread that is still running.
  // The handles are null by now, so this second call lets go of those as well.
  ReleaseAll();
  SafeRelease(ptrEnumerator_);
  ptrAudioBuffer_ = nullptr;
  SafeRelease(mediaBuffer_);
  SafeRelease(dmo_);
  // Closed only after every thread has ended, since the threads wait on these handles.
  for (HANDLE h : {hRenderSamplesReadyEvent_, hCaptureSamplesReadyEvent_, hRenderStartedEvent_, hCaptureStartedEvent_,
                   hShutdownRenderEvent_, hShutdownCaptureEvent_, hSetCaptureVolumeEvent_})
    if (h) CloseHandle(h);
  // Comes last because the interfaces released above need COM to be up on this thread.
  if (comInit_) CoUninitialize();
}

// Decides in three steps: the Windows version, whether the device enumerator can be created, and a
// trial with a temporary device object that opens every active endpoint. A single failure gives
// false. The trial really initialises streams, so the call is not cheap.
bool AudioDeviceWindowsCore::CoreAudioIsSupported() {
  Trace::Write(kTraceDebug, kTraceAudioDevice, -1, "%s", "vox::AudioDeviceWindowsCore::CoreAudioIsSupported");
  {
    // Vista before its first service pack lacks what the streams rely on.
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof version;
    version.dwMajorVersion = 6;
    version.dwMinorVersion = 0;
    version.wServicePackMajor = 0;
    version.wServicePackMinor = 0;
    version.wProductType = VER_NT_WORKSTATION;
    DWORDLONG mask = 0;
    // Together the conditions describe the systems to turn down: a workstation at version 6.0 or
    // lower with no service pack. Windows 6.0 without a service pack matches, and with service
    // pack 1 it does not. A server edition fails the product type test and goes on to the next
    // step.
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_LESS_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_LESS_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_LESS_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMINOR, VER_LESS_EQUAL);
    mask = VerSetConditionMask(mask, VER_PRODUCT_TYPE, VER_EQUAL);
    // A true result means that the system matches the unsupported description, so this branch is
    // the refusal.
    if (VerifyVersionInfoW(&version,
                           VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR |
                               VER_PRODUCT_TYPE,
                           mask)) {
      Trace::Write(kTraceStateInfo, kTraceAudioDevice, -1,
                   "*** Windows Core Audio is only supported on Vista SP1 or later => will revert to the Wave API ***");
      return false;
    }
  }
  // Balanced by a CoUninitialize on both later ways out. If it fails there is nothing to balance
  // and the function leaves at once.
  if (FAILED(CoInitialize(nullptr))) return false;
  plat::audio::RegisterCoreAudioClasses();
  IMMDeviceEnumerator* e = nullptr;
  HRESULT hr =
      CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, reinterpret_cast<void**>(&e));
  if (FAILED(hr)) {
    Trace::Write(kTraceError, kTraceAudioDevice, -1,
                 "AudioDeviceWindowsCore::CoreAudioIsSupported() Failed to create the required COM object");
    Trace::Write(kTraceDebug, kTraceAudioDevice, -1,
                 "AudioDeviceWindowsCore::CoreAudioIsSupported() CoCreateInstance(MMDeviceEnumerator) failed (hr=0x%x)",
                 static_cast<unsigned>(hr));
    CoUninitialize();
    return false;
  }
  Trace::Write(kTraceDebug, kTraceAudioDevice, -1,
               "AudioDeviceWindowsCore::CoreAudioIsSupported() CoCreateInstance(MMDeviceEnumerator) succeeded");
  e->Release();
  bool supported = false;
  {
    // The inner scope matters: the temporary object releases its interfaces and does its own COM
    // cleanup before the CoUninitialize further down.
    auto dev = std::make_unique<AudioDeviceWindowsCore>(-1);
    // Results are or'ed together, so one -1 from any device makes failed nonzero for good and
    // decides the verdict.
    int failed = dev->Init();
    // With no capture endpoints the loop does not run and failed stays as it was, so a machine
    // without a microphone can still count as supported.
    const int16_t recDevs = dev->RecordingDevices();
    for (int i = 0; i < recDevs; ++i) {
      bool available = false;
      failed |= dev->SetRecordingDevice(static_cast<uint16_t>(i));
      // More than a query: it runs InitRecording and StopRecording on the chosen device, so the
      // format negotiation and the client setup are tried for real.
      failed |= dev->RecordingIsAvailable(available);
      if (!available) failed |= 1;
      else failed |= dev->InitMicrophone();
      if (failed)
        Trace::Write(kTraceWarning, kTraceAudioDevice, -1,
                     "AudioDeviceWindowsCore::CoreAudioIsSupported() Failed to use Core Audio Recording for device id=%i", i);
    }
    const int16_t playDevs = dev->PlayoutDevices();
    for (int i = 0; i < playDevs; ++i) {
      bool available = false;
      failed |= dev->SetPlayoutDevice(static_cast<uint16_t>(i));
      failed |= dev->PlayoutIsAvailable(available);
      if (!available) failed |= 1;
      else failed |= dev->InitSpeaker();
      if (failed)
        Trace::Write(kTraceWarning, kTraceAudioDevice, -1,
                     "AudioDeviceWindowsCore::CoreAudioIsSupported() Failed to use Core Audio Playout for device id=%i", i);
    }
    // Terminate runs here only when nothing has failed, because && stops at the first false. In
    // the other case the destructor calls it.
    supported = failed == 0 && dev->Terminate() == 0;
  }
  Trace::Write(kTraceStateInfo, kTraceAudioDevice, -1,
               supported ? "*** Windows Core Audio is supported ***"
                         : "*** Windows Core Audio is NOT supported => will revert to the Wave API ***");
  CoUninitialize();
  return supported;
}

// Writes the code and the system's text for it. Callers use it just before they return -1, so the
// trace is where the actual HRESULT can be found.
void AudioDeviceWindowsCore::TraceCOMError(HRESULT hr) const {
  char text[256] = {};
  // The ignore-inserts flag is needed because no arguments are supplied for placeholders in the
  // system's message. If no text is found, n is 0 and the zeroed array prints as empty.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(hr),
                           1033, text, sizeof text, nullptr);
  // System messages usually end in a line break, which would split the trace line.
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '\t'))
    text[--n] = 0;
  Trace::Write(kTraceError, kTraceAudioDevice, id_, "Core Audio method failed (hr=0x%x)", static_cast<unsigned>(hr));
  Trace::Write(kTraceError, kTraceAudioDevice, id_, "Error details: %s", text);
}

int32_t AudioDeviceWindowsCore::ActiveAudioLayer(AudioLayer& audioLayer) {
  audioLayer = kWindowsCoreAudio;
  return 0;
}

int32_t AudioDeviceWindowsCore::Init() {
  Lock l(critSect_);
  // A repeated call succeeds without clearing the flags or listing the devices again.
  if (initialized_) return 0;
  playWarning_ = playError_ = recWarning_ = recError_ = 0;
  // The two listings only feed the trace. Their failures are not passed on, so Init succeeds even
  // on a machine where no device can be listed.
  EnumerateForTrace(eRender);
  EnumerateForTrace(eCapture);
  initialized_ = true;
  return 0;
}

// The endpoint volume's hardware support, channels and range, for the trace.
void AudioDeviceWindowsCore::TraceEndpointVolume(IMMDevice* device) {
  EndpointVolumeRef v;
  // Each step that fails ends the method quietly, and v releases the interface on the way out.
  if (FAILED(device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&v.p)))) return;
  DWORD mask = 0;
  if (FAILED(v.p->QueryHardwareSupport(&mask))) return;
  static const char* const kBits[] = {"HARDWARE_SUPPORT_VOLUME", "HARDWARE_SUPPORT_MUTE", "HARDWARE_SUPPORT_METER"};
  // Bits 0, 1 and 2 of the mask stand for volume, mute and meter, in the order of kBits.
  for (int b = 0; b < 3; ++b)
    if (mask & (1u << b)) Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "hwmask (0x%x) : %s", mask, kBits[b]);
  UINT channels = 0;
  if (FAILED(v.p->GetChannelCount(&channels))) return;
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "#channels    : %u", channels);
  // The range and step lines are written only for endpoints with a hardware volume control.
  if (!(mask & ENDPOINT_HARDWARE_SUPPORT_VOLUME)) return;
  float mn = 0, mx = 0, inc = 0;
  if (FAILED(v.p->GetVolumeRange(&mn, &mx, &inc))) return;
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "volume range : %4.2f (min), %4.2f (max), %4.2f (inc) [dB]",
               static_cast<double>(mn), static_cast<double>(mx), static_cast<double>(inc));
  // For a range of -96 dB to 0 dB in steps of 1.5 dB this prints 64. The test on inc avoids a
  // division by zero when the driver reports no step.
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "#intervals   : %d",
               inc > 0 ? static_cast<int>((mx - mn) / inc) : 0);
  UINT step = 0, steps = 0;
  if (FAILED(v.p->GetVolumeStepInfo(&step, &steps))) return;
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "volume steps : %d (nStep), %d (nStepCount)", static_cast<int>(step),
               static_cast<int>(steps));
}

// Lists every endpoint with its id, name, state and volume abilities.
void AudioDeviceWindowsCore::EnumerateForTrace(EDataFlow flow) {
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "%s", "vox::AudioDeviceWindowsCore::_EnumerateEndpointDevicesAll");
  if (!ptrEnumerator_) return;
  IMMDeviceCollection* all = nullptr;
  // This mask also takes in disabled, unplugged and absent endpoints, whereas RefreshDeviceList
  // asks for active ones alone. The endpoint numbers in this trace therefore need not match the
  // indexes that SetPlayoutDevice and SetRecordingDevice accept.
  HRESULT hr = ptrEnumerator_->EnumAudioEndpoints(flow, DEVICE_STATEMASK_ALL, &all);
  if (FAILED(hr)) {
    TraceCOMError(hr);
    return;
  }
  UINT count = 0;
  // If the call fails, count stays 0 and the loop below does not run.
  all->GetCount(&count);
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_,
               flow == eRender ? "#rendering endpoint devices (counting all): %u"
                               : "#capturing endpoint devices (counting all): %u",
               count);
  for (UINT i = 0; i < count; ++i) {
    IMMDevice* d = nullptr;
    if (FAILED(all->Item(i, &d))) break;
    char id[128], name[128];
    DeviceId(d, id);
    DeviceName(d, name);
    DWORD state = 0;
    d->GetState(&state);
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "Endpoint %d:", static_cast<int>(i));
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "ID string    : %s", id);
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "friendly name: \"%s\"", name);
    // The four state flags are single bits from 0 to 3, so the bit number picks the text.
    static const char* const kStates[] = {"*ACTIVE*", "DISABLED", "NOTPRESENT", "UNPLUGGED"};
    for (int b = 0; b < 4; ++b)
      if (state & (1u << b)) Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "state (0x%x)  : %s", state, kStates[b]);
    TraceEndpointVolume(d);
    d->Release();
  }
  all->Release();
}

int32_t AudioDeviceWindowsCore::Terminate() {
  // Streams end first: their threads use the clients released below.
  StopPlayout();
  StopRecording();
  // Taken after the two stops, not before them: they wait for threads that need critSect_ to
  // finish their current pass, and holding it here would make those waits run out.
  Lock l(critSect_);
  // A second call, or one without an earlier Init, returns 0 here, though the stops above have
  // been tried in any case.
  if (!initialized_) return 0;
  initialized_ = false;
  speakerIsInitialized_ = false;
  microphoneIsInitialized_ = false;
  playing_ = false;
  recording_ = false;
  ReleaseAll();
  return 0;
}

void AudioDeviceWindowsCore::ReleaseAll() {
  // Terminate already holds critSect_ at this point, so the lock has to allow the same thread to
  // enter it again. InitSpeaker and InitPlayout nest in the same way.
  Lock l(critSect_);
  // Clients stay while a thread that did not stop in time still runs.
  if (!hRenderThread_) {
    SafeRelease(ptrClientOut_);
    SafeRelease(ptrRenderClient_);
  }
  if (!hCaptureThread_) {
    SafeRelease(ptrClientIn_);
    SafeRelease(ptrCaptureClient_);
  }
  SafeRelease(ptrRenderCollection_);
  SafeRelease(ptrCaptureCollection_);
  SafeRelease(ptrDeviceOut_);
  SafeRelease(ptrDeviceIn_);
  // The order is critSect_ first and volumeCritSect_ second, as in InitSpeaker and InitMicrophone.
  // Taking them the other way round elsewhere could deadlock.
  Lock v(volumeCritSect_);
  // The two volume threads use this interface through MicrophoneVolume and SetMicrophoneVolume, so
  // it is kept until both handles are gone.
  if (!hGetCaptureVolumeThread_ && !hSetCaptureVolumeThread_) SafeRelease(ptrCaptureVolume_);
  SafeRelease(ptrRenderSimpleVolume_);
}

bool AudioDeviceWindowsCore::Initialized() { return initialized_; }

// Replaces the stored list of active endpoints for one direction. Callers hold critSect_. An index
// has a meaning only within the list it was counted in, since devices can come and go between
// refreshes.
int32_t AudioDeviceWindowsCore::RefreshDeviceList(EDataFlow flow) {
  if (!ptrEnumerator_) return -1;
  IMMDeviceCollection* c = nullptr;
  HRESULT hr = ptrEnumerator_->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &c);
  if (FAILED(hr)) {
    TraceCOMError(hr);
    return -1;
  }
  // A reference to the member pointer, so the lines below change the member itself. The old list
  // is dropped only after the new one has been obtained, and a failed listing leaves it usable.
  IMMDeviceCollection*& slot = flow == eRender ? ptrRenderCollection_ : ptrCaptureCollection_;
  SafeRelease(slot);
  slot = c;
  return 0;
}

// Counts the stored list without refreshing it, and gives -1 when there is no list.
int16_t AudioDeviceWindowsCore::DeviceListCount(EDataFlow flow) {
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "%s", "vox::AudioDeviceWindowsCore::_DeviceListCount");
  IMMDeviceCollection* c = flow == eRender ? ptrRenderCollection_ : ptrCaptureCollection_;
  UINT count = 0;
  if (!c || FAILED(c->GetCount(&count))) return -1;
  return static_cast<int16_t>(count);
}

// Refreshes before counting, so that the number returned fits the list that ListDevice will read
// next.
int16_t AudioDeviceWindowsCore::PlayoutDevices() {
  Lock l(critSect_);
  if (RefreshDeviceList(eRender) == -1) return -1;
  return DeviceListCount(eRender);
}

int16_t AudioDeviceWindowsCore::RecordingDevices() {
  Lock l(critSect_);
  if (RefreshDeviceList(eCapture) == -1) return -1;
  return DeviceListCount(eCapture);
}

// Fills a 128-byte field with the friendly name as UTF-8. Whatever goes wrong, including a null
// device, leaves the placeholder text in it and still returns 0, so callers need not check.
int32_t AudioDeviceWindowsCore::DeviceName(IMMDevice* device, char* name) {
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "%s", "vox::AudioDeviceWindowsCore::_GetDeviceName");
  std::string text = "<Device not available>";
  IPropertyStore* store = nullptr;
  if (device) {
    HRESULT hr = device->OpenPropertyStore(STGM_READ, &store);
    if (FAILED(hr)) {
      Trace::Write(kTraceError, kTraceAudioDevice, id_, "IMMDevice::OpenPropertyStore failed, hr = 0x%08X",
                   static_cast<unsigned>(hr));
    } else {
      PROPVARIANT v;
      // Puts the variant in a valid empty state, so that clearing it below is correct even when
      // GetValue fails.
      PropVariantInit(&v);
      hr = store->GetValue(PKEY_Device_FriendlyName, &v);
      if (FAILED(hr))
        Trace::Write(kTraceError, kTraceAudioDevice, id_, "IPropertyStore::GetValue failed, hr = 0x%08X",
                     static_cast<unsigned>(hr));
      else if (v.vt == VT_EMPTY)
        Trace::Write(kTraceError, kTraceAudioDevice, id_, "IPropertyStore::GetValue returned no value, hr = 0x%08X",
                     static_cast<unsigned>(E_FAIL));
      else if (v.vt != VT_LPWSTR)
        Trace::Write(kTraceError, kTraceAudioDevice, id_, "IPropertyStore::GetValue returned unexpected type, hr = 0x%08X",
                     static_cast<unsigned>(E_UNEXPECTED));
      else if (v.pwszVal)
        text = Utf8(v.pwszVal);
      // The clear frees the wide string, which is why Utf8 has to make its copy first.
      PropVariantClear(&v);
      store->Release();
    }
  }
  CopyUtf8(text, name);
  return 0;
}

// Works like DeviceName: 128 bytes of UTF-8, or the placeholder when there is no device or no id.
int32_t AudioDeviceWindowsCore::DeviceId(IMMDevice* device, char* id) {
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "%s", "vox::AudioDeviceWindowsCore::_GetDeviceID");
  std::string text = "<Device not available>";
  LPWSTR w = nullptr;
  if (device && SUCCEEDED(device->GetId(&w)) && w) text = Utf8(w);
  // Freeing a null pointer is allowed here, so the paths on which no id was obtained need no test.
  CoTaskMemFree(w);
  CopyUtf8(text, id);
  return 0;
}

// Hands out one entry of the stored list as it stands, with a reference that the caller has to
// release. It does not refresh, so the caller does that first where a current list matters.
int32_t AudioDeviceWindowsCore::ListDevice(EDataFlow flow, int index, IMMDevice** device) {
  IMMDeviceCollection* c = flow == eRender ? ptrRenderCollection_ : ptrCaptureCollection_;
  if (!c) return -1;
  HRESULT hr = c->Item(static_cast<UINT>(index), device);
  if (FAILED(hr)) {
    TraceCOMError(hr);
    return -1;
  }
  return 0;
}

// Asks the system afresh on each call, so a change of default device shows up the next time. The
// reference placed in device belongs to the caller.
int32_t AudioDeviceWindowsCore::DefaultDevice(EDataFlow flow, ERole role, IMMDevice** device) {
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "%s", "vox::AudioDeviceWindowsCore::_GetDefaultDevice");
  if (!ptrEnumerator_) return -1;
  HRESULT hr = ptrEnumerator_->GetDefaultAudioEndpoint(flow, role, device);
  if (FAILED(hr)) {
    TraceCOMError(hr);
    return -1;
  }
  return 0;
}

// Looks up a name and, if wanted, an id for display, without changing which device is selected.
int32_t AudioDeviceWindowsCore::DeviceNameAndId(EDataFlow flow, uint16_t index, char name[128], char guid[128]) {
  const int16_t count = flow == eRender ? PlayoutDevices() : RecordingDevices();
  // The value 0xFFFF, which is -1 as a 16-bit number, asks for the default communications endpoint
  // instead of a list position.
  const bool useDefault = index == 0xFFFF;
  if (useDefault) {
    // The index is not used for the default device. Setting it to 0 lets the range check below
    // pass whenever at least one device exists.
    index = 0;
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "Default Communication endpoint device will be used");
  }
  if (count <= 0 || index > count - 1 || !name) return -1;
  // Clearing first means that a lookup that fails later leaves empty strings, not old text.
  std::memset(name, 0, 128);
  if (guid) std::memset(guid, 0, 128);
  Lock l(critSect_);
  IMMDevice* d = nullptr;
  const int32_t r = useDefault ? DefaultDevice(flow, eCommunications, &d) : ListDevice(flow, index, &d);
  if (r == 0) {
    DeviceName(d, name);
    if (guid) DeviceId(d, guid);
  }
  SafeRelease(d);
  return r;
}

int32_t AudioDeviceWindowsCore::PlayoutDeviceName(uint16_t index, char name[128], char guid[128]) {
  return DeviceNameAndId(eRender, index, name, guid);
}

int32_t AudioDeviceWindowsCore::RecordingDeviceName(uint16_t index, char name[128], char guid[128]) {
  return DeviceNameAndId(eCapture, index, name, guid);
}

// Selects a default endpoint by its role. It is refused while the direction is initialised,
// because the open client belongs to the device selected before.
int32_t AudioDeviceWindowsCore::SetDeviceType(EDataFlow flow, DefaultDeviceKind kind) {
  if (flow == eRender ? playIsInitialized_ : recIsInitialized_) return -1;
  // kDefaultDevice maps to the console role and any other kind to the communications role.
  // InitSpeaker and InitMicrophone repeat this mapping when they fetch the device again.
  const ERole role = kind == kDefaultDevice ? eConsole : eCommunications;
  Lock l(critSect_);
  RefreshDeviceList(flow);
  IMMDevice*& dev = flow == eRender ? ptrDeviceOut_ : ptrDeviceIn_;
  SafeRelease(dev);
  // The former device has already been released, so a failure here leaves no selection and
  // InitPlayout or InitRecording will refuse until a new one is made.
  if (DefaultDevice(flow, role, &dev) == -1) return -1;
  (flow == eRender ? outputDevice_ : inputDevice_) = kind;
  (flow == eRender ? usingOutputDeviceIndex_ : usingInputDeviceIndex_) = false;
  char name[128];
  DeviceName(dev, name);
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "friendly name: \"%s\"", name);
  return 0;
}

// Selects an endpoint by its position in a freshly read list, and is refused while the direction
// is initialised, as SetDeviceType is.
int32_t AudioDeviceWindowsCore::SetDeviceIndex(EDataFlow flow, uint16_t index) {
  if (flow == eRender ? playIsInitialized_ : recIsInitialized_) return -1;
  const int16_t count = flow == eRender ? PlayoutDevices() : RecordingDevices();
  // The comparison is done in int, so a count of 0 or -1 gives a limit below zero and every index
  // is turned down.
  if (index > count - 1) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "device index is out of range [0,%u]",
                 static_cast<unsigned>(count - 1));
    return -1;
  }
  Lock l(critSect_);
  IMMDevice*& dev = flow == eRender ? ptrDeviceOut_ : ptrDeviceIn_;
  SafeRelease(dev);
  if (ListDevice(flow, index, &dev) == -1) return -1;
  (flow == eRender ? outputDeviceIndex_ : inputDeviceIndex_) = index;
  (flow == eRender ? usingOutputDeviceIndex_ : usingInputDeviceIndex_) = true;
  char name[128];
  DeviceName(dev, name);
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "friendly name: \"%s\"", name);
  return 0;
}

int32_t AudioDeviceWindowsCore::SetPlayoutDeviceType(DefaultDeviceKind device) { return SetDeviceType(eRender, device); }
int32_t AudioDeviceWindowsCore::SetPlayoutDevice(uint16_t index) { return SetDeviceIndex(eRender, index); }
int32_t AudioDeviceWindowsCore::SetRecordingDeviceType(DefaultDeviceKind device) {
  return SetDeviceType(eCapture, device);
}
int32_t AudioDeviceWindowsCore::SetRecordingDevice(uint16_t index) { return SetDeviceIndex(eCapture, index); }

// Reports whether a device is selected and opens nothing. On -1 the caller's variable is left
// untouched, so it needs a starting value.
int32_t AudioDeviceWindowsCore::SpeakerIsAvailable(bool& available) {
  Lock l(critSect_);
  if (!ptrDeviceOut_) return -1;
  available = true;
  return 0;
}

int32_t AudioDeviceWindowsCore::MicrophoneIsAvailable(bool& available) {
  Lock l(critSect_);
  if (!ptrDeviceIn_) return -1;
  available = true;
  return 0;
}

// Fetches the selected device again and gets the volume control for its audio session. InitPlayout
// also calls this, so a separate call is needed only for volume or mute before playout.
int32_t AudioDeviceWindowsCore::InitSpeaker() {
  Lock l(critSect_);
  if (playing_ || !ptrDeviceOut_) return -1;
  if (usingOutputDeviceIndex_) {
    const int16_t count = PlayoutDevices();
    // The chosen index was valid when it was set, but a device may have been unplugged since, so
    // it is checked against a fresh count.
    if (outputDeviceIndex_ > count - 1) {
      Trace::Write(kTraceError, kTraceAudioDevice, id_, "current device selection is invalid => unable to initialize");
      return -1;
    }
  }
  // The device is fetched anew instead of being reused, so a default that changed after the
  // selection is picked up here.
  SafeRelease(ptrDeviceOut_);
  const int32_t r = usingOutputDeviceIndex_
                        ? (RefreshDeviceList(eRender) == 0 ? ListDevice(eRender, outputDeviceIndex_, &ptrDeviceOut_) : -1)
                        : DefaultDevice(eRender, outputDevice_ == kDefaultDevice ? eConsole : eCommunications,
                                        &ptrDeviceOut_);
  if (r != 0 || !ptrDeviceOut_) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "failed to initialize the rendering enpoint device");
    SafeRelease(ptrDeviceOut_);
    return -1;
  }
  IAudioSessionManager* manager = nullptr;
  // A failure from here on leaves ptrDeviceOut_ in place. That is what lets InitPlayout carry on
  // with a warning when only the volume control is missing.
  HRESULT hr = ptrDeviceOut_->Activate(IID_IAudioSessionManager, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&manager));
  if (FAILED(hr) || !manager) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "  failed to initialize the render manager");
    return -1;
  }
  Lock v(volumeCritSect_);
  SafeRelease(ptrRenderSimpleVolume_);
  // The null session id means the default session of this process, which is also the one that
  // InitPlayout's stream joins. The volume therefore affects this program's sound and not the
  // whole endpoint.
  hr = manager->GetSimpleAudioVolume(nullptr, FALSE, &ptrRenderSimpleVolume_);
  manager->Release();
  if (FAILED(hr) || !ptrRenderSimpleVolume_) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "  failed to initialize the render simple volume");
    return -1;
  }
  speakerIsInitialized_ = true;
  return 0;
}

// The capture counterpart of InitSpeaker, with the same checks and the same renewed fetch of the
// device.
int32_t AudioDeviceWindowsCore::InitMicrophone() {
  Lock l(critSect_);
  if (recording_ || !ptrDeviceIn_) return -1;
  if (usingInputDeviceIndex_) {
    const int16_t count = RecordingDevices();
    if (inputDeviceIndex_ > count - 1) {
      Trace::Write(kTraceError, kTraceAudioDevice, id_, "current device selection is invalid => unable to initialize");
      return -1;
    }
  }
  SafeRelease(ptrDeviceIn_);
  const int32_t r = usingInputDeviceIndex_
                        ? (RefreshDeviceList(eCapture) == 0 ? ListDevice(eCapture, inputDeviceIndex_, &ptrDeviceIn_) : -1)
                        : DefaultDevice(eCapture, inputDevice_ == kDefaultDevice ? eConsole : eCommunications,
                                        &ptrDeviceIn_);
  if (r != 0 || !ptrDeviceIn_) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "failed to initialize the capturing enpoint device");
    SafeRelease(ptrDeviceIn_);
    return -1;
  }
  Lock v(volumeCritSect_);
  SafeRelease(ptrCaptureVolume_);
  HRESULT hr =
      ptrDeviceIn_->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&ptrCaptureVolume_));
  if (FAILED(hr) || !ptrCaptureVolume_) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "  failed to initialize the capture volume");
    SafeRelease(ptrCaptureVolume_);
    return -1;
  }
  microphoneIsInitialized_ = true;
  return 0;
}

bool AudioDeviceWindowsCore::SpeakerIsInitialized() { return speakerIsInitialized_; }
bool AudioDeviceWindowsCore::MicrophoneIsInitialized() { return microphoneIsInitialized_; }

// ---- Volumes ----

int32_t AudioDeviceWindowsCore::SpeakerVolumeIsAvailable(bool& available) {
  Lock l(critSect_);
  if (!ptrDeviceOut_) return -1;
  IAudioSessionManager* manager = nullptr;
  // A fresh volume object is used for the test, so only a selected device is needed, not an
  // InitSpeaker call.
  HRESULT hr = ptrDeviceOut_->Activate(IID_IAudioSessionManager, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&manager));
  if (FAILED(hr)) {
    TraceCOMError(hr);
    return -1;
  }
  ISimpleAudioVolume* volume = nullptr;
  hr = manager->GetSimpleAudioVolume(nullptr, FALSE, &volume);
  manager->Release();
  if (FAILED(hr)) {
    TraceCOMError(hr);
    return -1;
  }
  float level = 0;
  available = SUCCEEDED(volume->GetMasterVolume(&level));
  volume->Release();
  return 0;
}

// Sets the session volume on a scale of 0 to 255. It needs an earlier InitSpeaker and rejects
// larger values without changing anything.
int32_t AudioDeviceWindowsCore::SetSpeakerVolume(uint32_t volume) {
  {
    // Held only for the check and given up before volumeCritSect_ is taken, so a slow volume call
    // does not hold up the stream threads. The pointer is tested again below because it may have
    // been released in between.
    Lock l(critSect_);
    if (!speakerIsInitialized_ || !ptrDeviceOut_) return -1;
  }
  if (volume > 255) return -1;
  Lock v(volumeCritSect_);
  if (!ptrRenderSimpleVolume_) return -1;
  // Maps 0 to 255 onto 0.0 to 1.0, so 128 becomes about 0.502. SpeakerVolume applies the reverse,
  // and both depend on the 255 that MaxSpeakerVolume reports.
  HRESULT hr = ptrRenderSimpleVolume_->SetMasterVolume(static_cast<float>(volume) / 255.0f, nullptr);
  if (FAILED(hr)) {
    TraceCOMError(hr);
    return -1;
  }
  return 0;
}

int32_t AudioDeviceWindowsCore::SpeakerVolume(uint32_t& volume) {
  {
    Lock l(critSect_);
    if (!speakerIsInitialized_ || !ptrDeviceOut_) return -1;
  }
  Lock v(volumeCritSect_);
  if (!ptrRenderSimpleVolume_) return -1;
  float level = 0;
  HRESULT hr = ptrRenderSimpleVolume_->GetMasterVolume(&level);
  if (FAILED(hr)) {
    TraceCOMError(hr);
    return -1;
  }
  // The fraction is cut off, not rounded: a level of 0.5 gives 127.5 and is reported as 127.
  volume = static_cast<uint32_t>(level * 255.0f);
  return 0;
}

// The limits and the step are fixed by the 0 to 255 scale used above and not read from the device.
// They are still withheld until InitSpeaker has succeeded.
int32_t AudioDeviceWindowsCore::MaxSpeakerVolume(uint32_t& maxVolume) {
  if (!speakerIsInitialized_) return -1;
  maxVolume = 255;
  return 0;
}
int32_t AudioDeviceWindowsCore::MinSpeakerVolume(uint32_t& minVolume) {
  if (!speakerIsInitialized_) return -1;
  minVolume = 0;
  return 0;
}
int32_t AudioDeviceWindowsCore::SpeakerVolumeStepSize(uint16_t& stepSize) {
  if (!speakerIsInitialized_) return -1;
  stepSize = 1;
  return 0;
}

int32_t AudioDeviceWindowsCore::MicrophoneVolumeIsAvailable(bool& available) {
  Lock l(critSect_);
  if (!ptrDeviceIn_) return -1;
  IAudioEndpointVolume* volume = nullptr;
  HRESULT hr = ptrDeviceIn_->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&volume));
  if (FAILED(hr)) {
    TraceCOMError(hr);
    return -1;
  }
  float level = 0;
  // Available means that the level can be read at this moment. The write path is not tried.
  available = SUCCEEDED(volume->GetMasterVolumeLevelScalar(&level));
  volume->Release();
  return 0;
}

// Called by the application and also by SetVolumeThread with levels chosen by AGC. The two locks
// are taken one after the other, as in SetSpeakerVolume.
int32_t AudioDeviceWindowsCore::SetMicrophoneVolume(uint32_t volume) {
  Trace::Write(kTraceStream, kTraceAudioDevice, id_, "AudioDeviceWindowsCore::SetMicrophoneVolume(volume=%u)", volume);
  {
    Lock l(critSect_);
    if (!microphoneIsInitialized_ || !ptrDeviceIn_) return -1;
  }
  if (volume > 255) return -1;
  Lock v(volumeCritSect_);
  if (!ptrCaptureVolume_) return -1;
  HRESULT hr = ptrCaptureVolume_->SetMasterVolumeLevelScalar(static_cast<float>(volume) / 255.0f, nullptr);
  if (FAILED(hr)) {
    TraceCOMError(hr);
    return -1;
  }
  return 0;
}

// GetVolumeThread calls this about once a second while AGC is on. The caller's variable is written
// only on success.
int32_t AudioDeviceWindowsCore::MicrophoneVolume(uint32_t& volume) {
  {
    Lock l(critSect_);
    if (!microphoneIsInitialized_ || !ptrDeviceIn_) return -1;
  }
  Lock v(volumeCritSect_);
  if (!ptrCaptureVolume_) return -1;
  float level = 0;
  HRESULT hr = ptrCaptureVolume_->GetMasterVolumeLevelScalar(&level);
  if (FAILED(hr)) {
    TraceCOMError(hr);
    return -1;
  }
  volume = static_cast<uint32_t>(level * 255.0f);
  return 0;
}

int32_t AudioDeviceWindowsCore::MaxMicrophoneVolume(uint32_t& maxVolume) {
  Trace::Write(kTraceStream, kTraceAudioDevice, id_, "%s", "vox::AudioDeviceWindowsCore::MaxMicrophoneVolume");
  if (!microphoneIsInitialized_) return -1;
  maxVolume = 255;
  return 0;
}
int32_t AudioDeviceWindowsCore::MinMicrophoneVolume(uint32_t& minVolume) {
  if (!microphoneIsInitialized_) return -1;
  minVolume = 0;
  return 0;
}
int32_t AudioDeviceWindowsCore::MicrophoneVolumeStepSize(uint16_t& stepSize) {
  if (!microphoneIsInitialized_) return -1;
  stepSize = 1;
  return 0;
}


// Runs one mute call on a fresh endpoint volume. It declares v and hr in the calling function, so
// it fits once per scope, and body reaches the interface through v.p. Body is evaluated only if
// Activate succeeded, and on failure the macro makes the calling function itself return -1. The
// callers hold critSect_ and have checked the device.
#define QORHS_MUTE_OP(device, body)                                                                         \
  EndpointVolumeRef v;                                                                                      \
  HRESULT hr = device->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&v.p)); \
  if (SUCCEEDED(hr)) hr = body;                                                                             \
  if (FAILED(hr)) {                                                                                         \
    TraceCOMError(hr);                                                                                      \
    return -1;                                                                                              \
  }

int32_t AudioDeviceWindowsCore::SpeakerMuteIsAvailable(bool& available) {
  Lock l(critSect_);
  if (!ptrDeviceOut_) return -1;
  EndpointVolumeRef v;
  HRESULT hr = ptrDeviceOut_->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&v.p));
  if (FAILED(hr)) {
    TraceCOMError(hr);
    return -1;
  }
  BOOL mute = FALSE;
  // Being able to read the mute state is taken as the sign that the endpoint has one.
  available = SUCCEEDED(v.p->GetMute(&mute));
  return 0;
}

int32_t AudioDeviceWindowsCore::SetSpeakerMute(bool enable) {
  Lock l(critSect_);
  if (!speakerIsInitialized_ || !ptrDeviceOut_) return -1;
  // Acts on the endpoint and not on the session that SetSpeakerVolume works with, so it silences
  // the sound of other programs too.
  QORHS_MUTE_OP(ptrDeviceOut_, v.p->SetMute(enable ? TRUE : FALSE, nullptr));
  return 0;
}

int32_t AudioDeviceWindowsCore::SpeakerMute(bool& enabled) {
  Lock l(critSect_);
  if (!speakerIsInitialized_ || !ptrDeviceOut_) return -1;
  // Declared ahead of the macro because the call passed as body writes into it.
  BOOL mute = FALSE;
  QORHS_MUTE_OP(ptrDeviceOut_, v.p->GetMute(&mute));
  enabled = mute == TRUE;
  return 0;
}

int32_t AudioDeviceWindowsCore::MicrophoneMuteIsAvailable(bool& available) {
  Lock l(critSect_);
  if (!ptrDeviceIn_) return -1;
  EndpointVolumeRef v;
  HRESULT hr = ptrDeviceIn_->Activate(IID_IAudioEndpointVolume, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&v.p));
  if (FAILED(hr)) {
    TraceCOMError(hr);
    return -1;
  }
  BOOL mute = FALSE;
  available = SUCCEEDED(v.p->GetMute(&mute));
  return 0;
}

int32_t AudioDeviceWindowsCore::SetMicrophoneMute(bool enable) {
  Lock l(critSect_);
  if (!microphoneIsInitialized_ || !ptrDeviceIn_) return -1;
  QORHS_MUTE_OP(ptrDeviceIn_, v.p->SetMute(enable ? TRUE : FALSE, nullptr));
  return 0;
}

int32_t AudioDeviceWindowsCore::MicrophoneMute(bool& enabled) {
  Lock l(critSect_);
  if (!microphoneIsInitialized_ || !ptrDeviceIn_) return -1;
  BOOL mute = FALSE;
  QORHS_MUTE_OP(ptrDeviceIn_, v.p->GetMute(&mute));
  enabled = mute == TRUE;
  return 0;
}
#undef QORHS_MUTE_OP

// Boost is not offered at all: the query succeeds and answers false, and the setter and getter
// below return -1.
int32_t AudioDeviceWindowsCore::MicrophoneBoostIsAvailable(bool& available) {
  available = false;
  return 0;
}
int32_t AudioDeviceWindowsCore::SetMicrophoneBoost(bool) { return -1; }
int32_t AudioDeviceWindowsCore::MicrophoneBoost(bool&) { return -1; }

// ---- Small operations ----

int32_t AudioDeviceWindowsCore::SetAGC(bool enable) {
  // Takes effect while recording runs, since the capture and volume threads read the flag again on
  // each pass.
  AGC_ = enable;
  return 0;
}
bool AudioDeviceWindowsCore::AGC() { return AGC_; }
int32_t AudioDeviceWindowsCore::SetWaveOutVolume(uint16_t, uint16_t) { return -1; }
int32_t AudioDeviceWindowsCore::WaveOutVolume(uint16_t&, uint16_t&) { return -1; }

int32_t AudioDeviceWindowsCore::StereoPlayoutIsAvailable(bool& available) {
  available = true;
  return 0;
}
// Records a preference, not a promise: with true the list becomes 2, 1, so Negotiate tries stereo
// before mono at each rate on the next InitPlayout.
int32_t AudioDeviceWindowsCore::SetStereoPlayout(bool enable) {
  Lock l(critSect_);
  playChannelsPrioList_[0] = enable ? 2 : 1;
  playChannelsPrioList_[1] = enable ? 1 : 2;
  // Gives StereoPlayout an answer before initialisation. InitPlayout overwrites it with the
  // channel count the device accepted.
  playChannels_ = enable ? 2 : 1;
  return 0;
}
int32_t AudioDeviceWindowsCore::StereoPlayout(bool& enabled) {
  enabled = playChannels_ == 2;
  return 0;
}
int32_t AudioDeviceWindowsCore::StereoRecordingIsAvailable(bool& available) {
  available = true;
  return 0;
}
// Works like SetStereoPlayout for the capture side. With the built-in AEC on, InitRecordingDMO
// sets one channel whatever is preferred here.
int32_t AudioDeviceWindowsCore::SetStereoRecording(bool enable) {
  Lock l(critSect_);
  recChannelsPrioList_[0] = enable ? 2 : 1;
  recChannelsPrioList_[1] = enable ? 1 : 2;
  recChannels_ = enable ? 2 : 1;
  return 0;
}
int32_t AudioDeviceWindowsCore::StereoRecording(bool& enabled) {
  enabled = recChannels_ == 2;
  return 0;
}

int32_t AudioDeviceWindowsCore::SetPlayoutBuffer(PlayoutBufferMode type, uint16_t sizeMS) {
  Lock l(critSect_);
  playBufType_ = type;
  // The size counts in fixed mode only. In the other modes the argument is ignored and the
  // previous fixed size is kept.
  if (type == kFixedPlayoutBuffer) playBufDelayFixed_ = sizeMS;
  return 0;
}
int32_t AudioDeviceWindowsCore::PlayoutBuffer(PlayoutBufferMode& type, uint16_t& sizeMS) {
  Lock l(critSect_);
  type = playBufType_;
  // Outside fixed mode the answer is the delay that RenderThread measured last, which is 0 once
  // playout has stopped.
  sizeMS = type == kFixedPlayoutBuffer ? playBufDelayFixed_ : static_cast<uint16_t>(sndCardPlayDelay_.load());
  return 0;
}
int32_t AudioDeviceWindowsCore::PlayoutDelay(uint16_t& delayMS) {
  delayMS = static_cast<uint16_t>(sndCardPlayDelay_.load(std::memory_order_relaxed));
  return 0;
}
int32_t AudioDeviceWindowsCore::RecordingDelay(uint16_t& delayMS) {
  delayMS = static_cast<uint16_t>(sndCardRecDelay_.load(std::memory_order_relaxed));
  return 0;
}
int32_t AudioDeviceWindowsCore::CPULoad(uint16_t& load) {
  Lock l(critSect_);
  // avgCPULoad_ is a fraction of real time kept by CaptureThread, so 0.1 is reported as 10.
  load = static_cast<uint16_t>(100 * avgCPULoad_);
  return 0;
}

// Must be called before InitRecording, which picks its whole path by this flag. StartRecording and
// StopRecordingLocked read the flag again and expect it to be unchanged since then.
int32_t AudioDeviceWindowsCore::EnableBuiltInAEC(bool enable) {
  Lock l(critSect_);
  if (recIsInitialized_) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "Attempt to set Windows AEC with recording already initialized");
    return -1;
  }
  if (!dmo_) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "Built-in AEC DMO was not initialized properly at create time");
    return -1;
  }
  builtInAecEnabled_ = enable;
  return 0;
}
bool AudioDeviceWindowsCore::BuiltInAECIsEnabled() {
  Lock l(critSect_);
  return builtInAecEnabled_;
}

// The error flags are raised by the stream threads when they end without being asked to. They stay
// up until the matching clear call or until Init runs on an uninitialised object.
bool AudioDeviceWindowsCore::PlayoutWarning() { return playWarning_ != 0; }
bool AudioDeviceWindowsCore::PlayoutError() { return playError_ != 0; }
bool AudioDeviceWindowsCore::RecordingWarning() { return recWarning_ != 0; }
bool AudioDeviceWindowsCore::RecordingError() { return recError_ != 0; }
void AudioDeviceWindowsCore::ClearPlayoutWarning() { playWarning_ = 0; }
void AudioDeviceWindowsCore::ClearPlayoutError() { playError_ = 0; }
void AudioDeviceWindowsCore::ClearRecordingWarning() { recWarning_ = 0; }
void AudioDeviceWindowsCore::ClearRecordingError() { recError_ = 0; }

// The buffer is borrowed: the destructor forgets the pointer without deleting it. It must not be
// null, because it is used right away.
void AudioDeviceWindowsCore::AttachAudioBuffer(AudioDeviceBuffer* audioBuffer) {
  Lock l(critSect_);
  ptrAudioBuffer_ = audioBuffer;
  // Zero stands for a format that is not settled yet. InitPlayout and InitRecording fill in the
  // real values, so the buffer has to be attached before them; attaching later would wipe what
  // they had set.
  ptrAudioBuffer_->SetRecordingSampleRate(0);
  ptrAudioBuffer_->SetPlayoutSampleRate(0);
  ptrAudioBuffer_->SetRecordingChannels(0);
  ptrAudioBuffer_->SetPlayoutChannels(0);
}

// ---- Streams ----

bool AudioDeviceWindowsCore::Negotiate(IAudioClient* client, const uint16_t prefs[2], WAVEFORMATEX* out,
                                       WAVEFORMATEX** closest) {
  // Tries rates in the outer loop and channel counts in the inner one. When nothing is accepted,
  // out holds the last candidate and closest may hold the last suggestion, which the caller has to
  // free in either case.
  for (uint32_t rate : kCandidateRates)
    for (int k = 0; k < 2; ++k) {
      WAVEFORMATEX f{};
      f.wFormatTag = WAVE_FORMAT_PCM;
      f.nChannels = prefs[k];
      f.nSamplesPerSec = rate;
      f.wBitsPerSample = 16;
      // Two bytes per sample, so a stereo frame takes 4 bytes and 48000 Hz comes to 192000 bytes
      // per second on the next line.
      f.nBlockAlign = static_cast<WORD>(f.nChannels * 2);
      f.nAvgBytesPerSec = rate * f.nBlockAlign;
      f.cbSize = 0;
      *out = f;
      // The suggestion from the previous attempt has to be freed before the next call overwrites
      // the pointer.
      if (*closest) {
        CoTaskMemFree(*closest);
        *closest = nullptr;
      }
      // Only S_OK counts as accepted. S_FALSE means that the system offers a similar format
      // instead, and since S_FALSE is also a success code, a SUCCEEDED test would be wrong here.
      if (client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &f, closest) == S_OK) return true;
      Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "nChannels=%d, nSamplesPerSec=%d is not supported",
                   static_cast<int>(f.nChannels), static_cast<int>(rate));
    }
  return false;
}

// Both ordinary Init paths run this. With both values at 0, the drift that CaptureThread passes to
// SetVQEData also comes out as 0.
void AudioDeviceWindowsCore::UpdateDrift() {
  // A 44.1 kHz side runs at the true device rate (each 440-frame block is
  // stretched to 441 frames), so the pair does not drift.
  sampleDriftAt48kHz_ = 0;
  driftAccumulator_ = 0;
}

int32_t AudioDeviceWindowsCore::PlayoutIsAvailable(bool& available) {
  {
    // A playout that runs or stands ready answers for itself and is left
    // as it is: the test below would stop it.
    Lock l(critSect_);
    if (playing_ || playIsInitialized_) {
      available = true;
      return 0;
    }
  }
  available = false;
  // The honest test is to initialise and then undo it. Going by the device pointer alone would
  // miss an endpoint that refuses every format.
  const int32_t r = InitPlayout();
  // Needed after a success, to release the client. After a failure it returns at once, because the
  // direction was not marked as initialised.
  StopPlayout();
  available = r != -1;
  return 0;
}

int32_t AudioDeviceWindowsCore::RecordingIsAvailable(bool& available) {
  {
    // A capture that runs or stands ready answers for itself and is left
    // as it is: the test below would stop it.
    Lock l(critSect_);
    if (recording_ || recIsInitialized_) {
      available = true;
      return 0;
    }
  }
  available = false;
  const int32_t r = InitRecording();
  StopRecording();
  available = r != -1;
  return 0;
}

// Opens the render endpoint up to the point where only a thread is missing. It returns -1 while
// playing and 0 if already done. The initialised flag is set at the very end, so a failure halfway
// leaves the direction closed.
int32_t AudioDeviceWindowsCore::InitPlayout() {
  Lock l(critSect_);
  if (playing_) return -1;
  if (playIsInitialized_) return 0;
  if (!ptrDeviceOut_) return -1;
  // Not fatal by itself, since sound can play without a volume control. The next line catches the
  // case in which the device could not be fetched.
  if (InitSpeaker() == -1) Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "InitSpeaker() failed");
  if (!ptrDeviceOut_) return -1;
  // The voice-capture object opens the render endpoint itself: tell it which.
  if (builtInAecEnabled_ && recIsInitialized_ && SetDMOProperties() == -1) return -1;
  SafeRelease(ptrClientOut_);
  WAVEFORMATEX* closest = nullptr;
  // One exit for every failure after this point. It sees closest by reference, so the null stored
  // once the suggestion is freed prevents a second free.
  auto fail = [&](HRESULT hr) {
    TraceCOMError(hr);
    CoTaskMemFree(closest);
    SafeRelease(ptrClientOut_);
    SafeRelease(ptrRenderClient_);
    return -1;
  };
  HRESULT hr = ptrDeviceOut_->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&ptrClientOut_));
  if (FAILED(hr)) return fail(hr);
  TraceMixFormat(id_, ptrClientOut_, "Audio Engine's current rendering mix format:");
  WAVEFORMATEX f{};
  if (Negotiate(ptrClientOut_, playChannelsPrioList_, &f, &closest)) {
    playAudioFrameSize_ = f.nBlockAlign;
    // Two sets of sizes are kept. At 44100 Hz the device block is 441 frames while the engine runs
    // at 44000 Hz with 440, and RenderThread stretches between them. At 48000 Hz both blocks are
    // 480 frames and nothing is stretched.
    devicePlaySampleRate_ = f.nSamplesPerSec;
    devicePlayBlockSize_ = f.nSamplesPerSec / 100;
    playSampleRate_ = EngineRate(f.nSamplesPerSec);
    playBlockSize_ = playSampleRate_ / 100;
    playChannels_ = f.nChannels;
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "VoE selected this rendering format:");
    TraceFormat(id_, f, kPlayLabels);
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "Additional settings:");
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "_playAudioFrameSize: %d", static_cast<int>(playAudioFrameSize_));
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "_playBlockSize     : %d", static_cast<int>(playBlockSize_));
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "_playChannels      : %d", static_cast<int>(playChannels_));
  }
  UpdateDrift();
  // In units of 100 ns, so 300000 asks for a 30 ms buffer. A value of 0 leaves the size to the
  // system.
  const REFERENCE_TIME duration = devicePlaySampleRate_ == 44100 ? 300000 : 0;
  // The event flag makes the endpoint signal hRenderSamplesReadyEvent_ whenever it wants data, and
  // RenderThread is built around that signal.
  hr = ptrClientOut_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, duration, 0, &f, nullptr);
  if (FAILED(hr)) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "IAudioClient::Initialize() failed:");
    if (closest)
      Trace::Write(kTraceError, kTraceAudioDevice, id_, "closest mix format: #channels=%d, samples/sec=%d, bits/sample=%d",
                   closest->nChannels, static_cast<int>(closest->nSamplesPerSec), closest->wBitsPerSample);
    else
      Trace::Write(kTraceError, kTraceAudioDevice, id_, "no format suggested");
    return fail(hr);
  }
  CoTaskMemFree(closest);
  closest = nullptr;
  if (ptrAudioBuffer_) {
    // The engine's rate is passed on, not the device's, because RequestPlayoutData is asked for
    // playBlockSize_ frames.
    ptrAudioBuffer_->SetPlayoutSampleRate(playSampleRate_);
    ptrAudioBuffer_->SetPlayoutChannels(static_cast<uint8_t>(playChannels_));
  } else {
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "AudioDeviceBuffer must be attached before streaming can start");
  }
  UINT32 frames = 0;
  ptrClientOut_->GetBufferSize(&frames);
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "IAudioClient::GetBufferSize() => %u (<=> %u bytes)", frames,
               frames * playAudioFrameSize_);
  // A stream opened with the event flag cannot be started until it has its event handle.
  hr = ptrClientOut_->SetEventHandle(hRenderSamplesReadyEvent_);
  if (FAILED(hr)) return fail(hr);
  SafeRelease(ptrRenderClient_);
  hr = ptrClientOut_->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&ptrRenderClient_));
  if (FAILED(hr)) return fail(hr);
  playIsInitialized_ = true;
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "render side is now initialized");
  return 0;
}

// Opens the capture endpoint, or hands over to InitRecordingDMO when the built-in AEC is on. It
// returns -1 while recording and 0 if already initialised.
int32_t AudioDeviceWindowsCore::InitRecording() {
  Lock l(critSect_);
  if (recording_) return -1;
  if (recIsInitialized_) return 0;
  LARGE_INTEGER freq;
  if (!QueryPerformanceFrequency(&freq)) return -1;
  perfCounterFreq_ = freq.QuadPart;
  // Turns counter values into units of 100 ns, the unit in which WASAPI stamps its capture
  // packets. For a counter running at 10 MHz the factor is 1.
  perfCounterFactor_ = 10000000.0 / static_cast<double>(perfCounterFreq_);
  if (!ptrDeviceIn_) return -1;
  if (InitMicrophone() == -1) Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "InitMicrophone() failed");
  if (!ptrDeviceIn_) return -1;
  // This path opens no WASAPI client. The microphone has still been fetched above, so its volume
  // control works either way.
  if (builtInAecEnabled_) return InitRecordingDMO();
  SafeRelease(ptrClientIn_);
  WAVEFORMATEX* closest = nullptr;
  auto fail = [&](HRESULT hr) {
    TraceCOMError(hr);
    CoTaskMemFree(closest);
    SafeRelease(ptrClientIn_);
    SafeRelease(ptrCaptureClient_);
    return -1;
  };
  HRESULT hr = ptrDeviceIn_->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&ptrClientIn_));
  if (FAILED(hr)) return fail(hr);
  TraceMixFormat(id_, ptrClientIn_, "Audio Engine's current capturing mix format:");
  WAVEFORMATEX f{};
  if (Negotiate(ptrClientIn_, recChannelsPrioList_, &f, &closest)) {
    recAudioFrameSize_ = f.nBlockAlign;
    // As on the render side, a 44100 Hz device delivers blocks of 441 frames, which CaptureThread
    // shrinks to 440 for an engine rate of 44000 Hz.
    deviceRecSampleRate_ = f.nSamplesPerSec;
    deviceRecBlockSize_ = f.nSamplesPerSec / 100;
    recSampleRate_ = EngineRate(f.nSamplesPerSec);
    recBlockSize_ = recSampleRate_ / 100;
    recChannels_ = f.nChannels;
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "VoE selected this capturing format:");
    TraceFormat(id_, f, kRecLabels);
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "Additional settings:");
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "_recAudioFrameSize: %d", static_cast<int>(recAudioFrameSize_));
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "_recBlockSize     : %d", static_cast<int>(recBlockSize_));
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "_recChannels      : %d", static_cast<int>(recChannels_));
  }
  UpdateDrift();
  // The no-persist flag keeps volume and mute changes of this session from being remembered for
  // the next run.
  hr = ptrClientIn_->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST, 0, 0, &f, nullptr);
  // Any result other than S_OK is traced, but only a real failure ends the initialisation.
  if (hr != S_OK) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "IAudioClient::Initialize() failed:");
    if (closest)
      Trace::Write(kTraceError, kTraceAudioDevice, id_, "closest mix format: #channels=%d, samples/sec=%d, bits/sample=%d",
                   closest->nChannels, static_cast<int>(closest->nSamplesPerSec), closest->wBitsPerSample);
    else
      Trace::Write(kTraceError, kTraceAudioDevice, id_, "no format suggested");
    if (FAILED(hr)) return fail(hr);
  }
  CoTaskMemFree(closest);
  closest = nullptr;
  if (ptrAudioBuffer_) {
    ptrAudioBuffer_->SetRecordingSampleRate(recSampleRate_);
    ptrAudioBuffer_->SetRecordingChannels(static_cast<uint8_t>(recChannels_));
  } else {
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "AudioDeviceBuffer must be attached before streaming can start");
  }
  UINT32 frames = 0;
  ptrClientIn_->GetBufferSize(&frames);
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "IAudioClient::GetBufferSize() => %u (<=> %u bytes)", frames,
               frames * recAudioFrameSize_);
  hr = ptrClientIn_->SetEventHandle(hCaptureSamplesReadyEvent_);
  if (FAILED(hr)) return fail(hr);
  SafeRelease(ptrCaptureClient_);
  hr = ptrClientIn_->GetService(IID_IAudioCaptureClient, reinterpret_cast<void**>(&ptrCaptureClient_));
  if (FAILED(hr)) return fail(hr);
  recIsInitialized_ = true;
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "capture side is now initialized");
  return 0;
}

bool AudioDeviceWindowsCore::PlayoutIsInitialized() { return playIsInitialized_; }
bool AudioDeviceWindowsCore::RecordingIsInitialized() { return recIsInitialized_; }
bool AudioDeviceWindowsCore::Playing() { return playing_; }
bool AudioDeviceWindowsCore::Recording() { return recording_; }

// Starts the render thread and waits until it reports in. Calling it while a thread exists returns
// 0 without starting another.
int32_t AudioDeviceWindowsCore::StartPlayout() {
  {
    Lock l(critSect_);
    if (!playIsInitialized_) return -1;
    if (hRenderThread_ || playing_) return 0;
    hRenderThread_ = CreateThread(nullptr, 0, &RenderThreadEntry, this, 0, nullptr);
    if (!hRenderThread_) {
      Trace::Write(kTraceError, kTraceAudioDevice, id_, "failed to create the playout thread");
      return -1;
    }
    SetThreadPriority(hRenderThread_, THREAD_PRIORITY_TIME_CRITICAL);
  }
  // The wait happens with critSect_ released, since RenderThread needs that lock for its setup
  // before it signals. Waiting inside the lock would always end in the timeout.
  if (WaitForSingleObject(hRenderStartedEvent_, 1000) != WAIT_OBJECT_0) {
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "rendering did not start up properly");
    return -1;
  }
  // The thread also signals when its stream failed to start, so this means the thread came up, not
  // that sound is playing. A failed start shows up through PlayoutError.
  playing_ = true;
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "rendering audio stream has now started...");
  return 0;
}

// Starts three threads: one for the audio and two that read and write the microphone level for
// AGC.
int32_t AudioDeviceWindowsCore::StartRecording() {
  {
    Lock l(critSect_);
    if (!recIsInitialized_) return -1;
    // An existing capture thread counts as already started, even if an earlier call gave up
    // waiting for it.
    if (hCaptureThread_ || recording_) return 0;
    if (builtInAecEnabled_ && !playing_) {
      // The voice-capture object reads both endpoints.
      Trace::Write(kTraceError, kTraceAudioDevice, id_,
                   "Playout must be started before recording when using the built-in AEC");
      return -1;
    }
    // Both entry points signal hCaptureStartedEvent_, so the wait below works the same for either
    // way of capturing.
    hCaptureThread_ = CreateThread(nullptr, 0, builtInAecEnabled_ ? &PollDmoThreadEntry : &CaptureThreadEntry, this,
                                   0, nullptr);
    if (!hCaptureThread_) {
      Trace::Write(kTraceError, kTraceAudioDevice, id_, "failed to create the recording thread");
      return -1;
    }
    SetThreadPriority(hCaptureThread_, THREAD_PRIORITY_TIME_CRITICAL);
    hGetCaptureVolumeThread_ = CreateThread(nullptr, 0, &GetVolumeThreadEntry, this, 0, nullptr);
    if (!hGetCaptureVolumeThread_) {
      Trace::Write(kTraceError, kTraceAudioDevice, id_, "  failed to create the volume getter thread");
      // The capture thread is already running at this point. The direction stays initialised, so a
      // StopRecording call can still end it.
      return -1;
    }
    hSetCaptureVolumeThread_ = CreateThread(nullptr, 0, &SetVolumeThreadEntry, this, 0, nullptr);
    if (!hSetCaptureVolumeThread_) {
      Trace::Write(kTraceError, kTraceAudioDevice, id_, "  failed to create the volume setter thread");
      return -1;
    }
  }
  if (WaitForSingleObject(hCaptureStartedEvent_, 1000) != WAIT_OBJECT_0) {
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "capturing did not start up properly");
    return -1;
  }
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "capture audio stream has now started...");
  Lock l(critSect_);
  // The load figures start afresh for each recording, so time that rendering gathered before
  // capture began is not counted.
  avgCPULoad_ = 0;
  playAcc_ = 0;
  recording_ = true;
  return 0;
}

int32_t AudioDeviceWindowsCore::StopPlayout() { return StopPlayoutLocked(false); }

// Signals the render thread, waits for it and only then releases the clients. The flag passed in
// is not used.
int32_t AudioDeviceWindowsCore::StopPlayoutLocked(bool) {
  HANDLE thread;
  {
    Lock l(critSect_);
    if (!playIsInitialized_) return 0;
    // Initialised but not started, which is also how PlayoutIsAvailable leaves things after its
    // trial. There is no thread to wait for, so the clients can go at once.
    if (!hRenderThread_) {
      Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "no rendering stream is active => close down WASAPI only");
      SafeRelease(ptrClientOut_);
      SafeRelease(ptrRenderClient_);
      playIsInitialized_ = false;
      playing_ = false;
      return 0;
    }
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "closing down the vox_core_audio_render_thread...");
    SetEvent(hShutdownRenderEvent_);
    thread = hRenderThread_;
  }
  // Waits without critSect_, which the thread may need to finish its pass. The thread also sleeps
  // for the length of its buffer before it stops, so some delay is normal.
  if (WaitForSingleObject(thread, 2000) != WAIT_OBJECT_0) {
    // The thread still uses the clients: the direction stays initialised
    // (and its clients alive) until a later stop finds it ended.
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "failed to close down vox_core_audio_render_thread");
    playing_ = false;
    return -1;
  }
  Lock l(critSect_);
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "vox_core_audio_render_thread is now closed");
  // If the thread had already ended by itself, nobody consumed the signal. Left set, it would end
  // the next RenderThread at its first wait.
  ResetEvent(hShutdownRenderEvent_);
  SafeRelease(ptrClientOut_);
  SafeRelease(ptrRenderClient_);
  playIsInitialized_ = false;
  playing_ = false;
  CloseHandle(hRenderThread_);
  hRenderThread_ = nullptr;
  if (builtInAecEnabled_ && recording_)
    Trace::Write(kTraceWarning, kTraceAudioDevice, id_,
                 "Recording should be stopped before playout when using the built-in AEC");
  sndCardPlayDelay_ = 0;
  return 0;
}

int32_t AudioDeviceWindowsCore::StopRecording() { return StopRecordingLocked(false); }

// Ends all three capture threads before anything is released, because they share the shutdown
// event and this object's members.
int32_t AudioDeviceWindowsCore::StopRecordingLocked(bool) {
  HANDLE threads[3];
  {
    Lock l(critSect_);
    if (!recIsInitialized_) return 0;
    if (!hCaptureThread_) {
      Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "no capturing stream is active => close down WASAPI only");
      SafeRelease(ptrClientIn_);
      SafeRelease(ptrCaptureClient_);
      recIsInitialized_ = false;
      recording_ = false;
      // An initialised voice-capture object holds its streaming resources too.
      if (builtInAecEnabled_ && dmo_) {
        const HRESULT hr = dmo_->FreeStreamingResources();
        if (FAILED(hr)) {
          TraceCOMError(hr);
          return -1;
        }
      }
      return 0;
    }
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "closing down the vox_core_audio_capture_thread...");
    // One signal reaches every waiting thread, since this event stays set until it is reset below.
    SetEvent(hShutdownCaptureEvent_);
    threads[0] = hCaptureThread_;
    // The handles are copied while the lock is held and waited on after it is released, for the
    // same reason as in StopPlayoutLocked.
    threads[1] = hGetCaptureVolumeThread_;
    threads[2] = hSetCaptureVolumeThread_;
  }
  static const char* const kLate[] = {"failed to close down vox_core_audio_capture_thread",
                                      "  failed to close down volume getter thread",
                                      "  failed to close down volume setter thread"};
  static const char* const kClosed[] = {"vox_core_audio_capture_thread is now closed",
                                        "  volume getter thread is now closed", "  volume setter thread is now closed"};
  bool late = false;
  for (int i = 0; i < 3; ++i) {
    // A volume thread that could not be created has a null handle, which cannot be waited on.
    if (!threads[i]) continue;
    // Each thread gets up to two seconds in turn, so the worst case is about six seconds. One late
    // thread does not keep the others from being waited for.
    if (WaitForSingleObject(threads[i], 2000) != WAIT_OBJECT_0) {
      Trace::Write(kTraceError, kTraceAudioDevice, id_, "%s", kLate[i]);
      late = true;
    } else {
      Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "%s", kClosed[i]);
    }
  }
  Lock l(critSect_);
  recording_ = false;
  if (late) return -1;  // initialised until a later stop sees the threads end
  // Has to come after all the threads have ended and before the next start. Reset too early, a
  // slow thread would miss it; left set, new threads would quit at once.
  ResetEvent(hShutdownCaptureEvent_);
  recIsInitialized_ = false;
  for (HANDLE* h : {&hCaptureThread_, &hGetCaptureVolumeThread_, &hSetCaptureVolumeThread_})
    if (*h) {
      CloseHandle(*h);
      *h = nullptr;
    }
  SafeRelease(ptrClientIn_);
  SafeRelease(ptrCaptureClient_);
  int32_t result = 0;
  if (builtInAecEnabled_ && dmo_) {
    // Undoes the AllocateStreamingResources of InitRecordingDMO. A failure changes the return
    // value only, as the direction is already closed.
    const HRESULT hr = dmo_->FreeStreamingResources();
    if (FAILED(hr)) {
      TraceCOMError(hr);
      result = -1;
    }
  }
  sndCardRecDelay_ = 0;
  return result;
}

// CreateThread takes a plain function, so each of these static entries turns the pointer it is
// given back into the object and runs the real loop there.
DWORD AudioDeviceWindowsCore::RenderThreadEntry(LPVOID self) {
  return static_cast<AudioDeviceWindowsCore*>(self)->RenderThread();
}
DWORD AudioDeviceWindowsCore::CaptureThreadEntry(LPVOID self) {
  return static_cast<AudioDeviceWindowsCore*>(self)->CaptureThread();
}
DWORD AudioDeviceWindowsCore::PollDmoThreadEntry(LPVOID self) {
  return static_cast<AudioDeviceWindowsCore*>(self)->DoCaptureThreadPollDMO();
}
DWORD AudioDeviceWindowsCore::GetVolumeThreadEntry(LPVOID self) {
  return static_cast<AudioDeviceWindowsCore*>(self)->GetVolumeThread();
}
DWORD AudioDeviceWindowsCore::SetVolumeThreadEntry(LPVOID self) {
  return static_cast<AudioDeviceWindowsCore*>(self)->SetVolumeThread();
}

// The endpoint plays silence where nothing was written, and its position
// runs on: position + padding - frames written is the silence it played.
// The two positions read around the padding bound that figure; it has grown
// (an underrun) when its lower bound passes the upper bound of the last wake.
bool AudioDeviceWindowsCore::CountRenderUnderrun(UINT64 before, UINT64 after, UINT32 padding, int64_t* silenceHigh) {
  // All the arguments are in frames. With 1920 frames written, a position of 1500 before and 1501
  // after, and 480 still queued, the bounds are 60 and 61: the endpoint has moved on by about 60
  // frames that nobody wrote.
  const int64_t written = static_cast<int64_t>(writtenSamples_);
  const int64_t low = static_cast<int64_t>(before) + padding - written;
  const int64_t high = static_cast<int64_t>(after) + padding - written;
  // Comparing the lower bound with the old upper bound allows for the position advancing between
  // the two reads. With an old bound of 1, a new lower bound of 1 is not counted and 60 is.
  const bool underrun = low > *silenceHigh;
  if (underrun && ptrAudioBuffer_) ptrAudioBuffer_->CountRenderUnderrun();
  *silenceHigh = std::max(*silenceHigh, high);
  return underrun;
}

// Whole blocks fill the queue at each period boundary, so the frames left at
// a boundary stay what they were, modulo a block, until the queue runs dry;
// after an underrun they are set by how late that wake came and may be a
// few frames, which the next small delay runs out again. The silence that
// puts a full block back ahead of the next boundary (fewer blocks written
// now if the buffer has no room for it); 0 when the margin is whole.
uint32_t AudioDeviceWindowsCore::RenderRephaseSilence(uint32_t bufferLength, uint32_t padding, uint32_t period,
                                                       uint32_t phase, uint32_t* blocks) const {
  const int64_t block = devicePlayBlockSize_;
  // The reasoning holds only when one block is exactly one period and the phase lies within it.
  // For any other device no silence is added and blocks stays as it was.
  if (period == 0 || block != period || phase >= period) return 0;
  for (;;) {
    // What will be left at the next boundary: the frames queued now plus the blocks about to be
    // written, less the frames played until then. With a period of 480, phase 100, nothing queued
    // and two blocks, that is 960 - 380 = 580.
    const int64_t next = static_cast<int64_t>(padding) + *blocks * block - (period - phase);
    // Rounds the remainder up to whole blocks: 580 needs 380 more to reach 960. If the queue would
    // run dry first, as with no blocks and a remainder of -380, the gap plus one block is added,
    // 860 frames in all.
    const int64_t silence = next < 0 ? -next + block : (block - next % block) % block;
    // In a buffer of 1056 frames, 380 of silence and two blocks make 1340 and do not fit. With one
    // block the remainder is 100, the silence is again 380, and the total of 860 fits.
    if (padding + silence + *blocks * block <= bufferLength) return static_cast<uint32_t>(silence);
    // There is no block left to give up, so the silence is dropped and the buffer is not
    // overfilled.
    if (*blocks == 0) return 0;
    --*blocks;
  }
}

// Fills the buffer with silence, starts the stream, then writes as many whole blocks as fit each
// time the endpoint asks. It ends on the shutdown event, after half a second without an event, or
// on an error.
DWORD AudioDeviceWindowsCore::RenderThread() {
  // Becomes false only on a requested shutdown. If it is still true at the end, the thread stopped
  // by itself and playError_ is raised.
  bool keepPlaying = true;
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "failed to initialize COM in render thread");
    return static_cast<DWORD>(-1);
  }
  plat::SetThreadName("vox_core_audio_render_thread");
  IAudioClock* clock = nullptr;
  UINT32 bufferLength = 0;
  uint32_t periodFrames = 0;  // the endpoint's period: its event comes at each boundary
  double endpointBufferSizeMS = 0;
  // One engine block and, for a 44.1 kHz endpoint, its 441-frame stretch.
  std::vector<int16_t> block;
  // Locked by hand and not through a Lock object because the setup ends in the middle of the
  // function.
  critSect_.lock();
  {
    ptrClientOut_->GetBufferSize(&bufferLength);
    REFERENCE_TIME latency = 0, period = 0;
    ptrClientOut_->GetStreamLatency(&latency);
    ptrClientOut_->GetDevicePeriod(&period, nullptr);
    // The period comes in units of 100 ns: 100000 at 48000 Hz makes 480 frames. The product, 4.8
    // billion, does not fit in 32 bits, hence the wide cast.
    periodFrames = static_cast<uint32_t>(static_cast<int64_t>(period) * devicePlaySampleRate_ / 10000000);
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "[REND] size of buffer       : %u", bufferLength);
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "[REND] max stream latency   : %u (%3.2f ms)",
                 static_cast<unsigned>(latency), static_cast<double>(latency) / 10000.0);
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "[REND] device period        : %u (%3.2f ms)",
                 static_cast<unsigned>(period), static_cast<double>(period) / 10000.0);
    writtenSamples_ = 0;
    // A first estimate until the clock can be read. Latency and period adding up to 200000 units
    // give 20 ms, and a buffer of 1056 frames holds two whole blocks of 480 for another 20, so 40
    // ms in all.
    sndCardPlayDelay_ = static_cast<uint32_t>((latency + period) / 10000) + 10 * (bufferLength / devicePlayBlockSize_);
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "[REND] initial delay        : %u", sndCardPlayDelay_.load());
    endpointBufferSizeMS = 10.0 * bufferLength / devicePlayBlockSize_;
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "[REND] endpointBufferSizeMS : %3.2f", endpointBufferSizeMS);
    // Sized for the longer of the two block lengths. It is used only when they differ, as at 44100
    // Hz.
    block.assign(static_cast<size_t>(std::max(playBlockSize_, devicePlayBlockSize_)) * playChannels_, 0);
    BYTE* data = nullptr;
    // The whole buffer is queued before the start, so the endpoint has something to play until the
    // first event has been served.
    hr = ptrRenderClient_->GetBuffer(bufferLength, &data);
    // The silent flag tells the endpoint to treat the frames as silence, so the memory behind data
    // need not be written.
    if (SUCCEEDED(hr)) hr = ptrRenderClient_->ReleaseBuffer(bufferLength, AUDCLNT_BUFFERFLAGS_SILENT);
    // The silence counts as written. Without it the queue and underrun sums below would be off by
    // one whole buffer.
    writtenSamples_ += bufferLength;
    if (FAILED(ptrClientOut_->GetService(IID_IAudioClock, reinterpret_cast<void**>(&clock))))
      Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "failed to get IAudioClock interface from the IAudioClient");
    if (SUCCEEDED(hr)) hr = ptrClientOut_->Start();
  }
  IAudioClient* client = ptrClientOut_;
  // An extra reference keeps the client alive for the Stop and Reset calls that this thread makes
  // without holding critSect_.
  client->AddRef();
  critSect_.unlock();
  // Signalled after the unlock and also when the start failed, so StartPlayout does not sit out
  // its timeout.
  SetEvent(hRenderStartedEvent_);
  // The order matters: when both events are set the wait reports the lower index, so a shutdown is
  // seen before another request for data.
  HANDLE waits[2] = {hShutdownRenderEvent_, hRenderSamplesReadyEvent_};
  bool ok = SUCCEEDED(hr);
  int64_t silenceHigh = 0;  // frames of silence the endpoint had played, at most
  UINT64 clockFrequency = 0;
  // A frequency of 0 marks the clock as unusable for positions, which also keeps the divisions
  // below from dividing by zero.
  if (clock && FAILED(clock->GetFrequency(&clockFrequency))) clockFrequency = 0;
  while (ok) {
    const DWORD w = WaitForMultipleObjects(2, waits, FALSE, 500);
    if (w == WAIT_OBJECT_0) {
      keepPlaying = false;
      // Lets the sound already queued play out before the stream is stopped. A buffer of 1056
      // frames in blocks of 480 lasts 22 ms.
      Sleep(static_cast<DWORD>(endpointBufferSizeMS + 0.5));
      client->Stop();
      break;
    }
    if (w == WAIT_TIMEOUT) {
      client->Stop();
      Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "render event timed out after 0.5 seconds");
      break;
    }
    if (w != WAIT_OBJECT_0 + 1) {
      client->Stop();
      Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "unknown wait termination on render side");
      break;
    }
    Lock l(critSect_);
    // A stop may have released the clients while the thread was waiting, so they are checked again
    // under the lock on each pass.
    if (!ptrRenderClient_ || !ptrClientOut_) {
      Trace::Write(kTraceCritical, kTraceAudioDevice, id_, "output state has been modified during unlocked period");
      break;
    }
    UINT32 padding = 0;
    UINT64 before = 0, after = 0;
    // The position is read once before and once after the padding. The two values give
    // CountRenderUnderrun its lower and upper bound.
    const bool positioned = clock && clockFrequency > 0 && SUCCEEDED(clock->GetPosition(&before, nullptr));
    hr = ptrClientOut_->GetCurrentPadding(&padding);
    if (FAILED(hr)) break;
    // Only whole blocks are written: with 1056 frames of buffer and 480 queued, 576 are free,
    // which makes one block and leaves 96 unused.
    uint32_t blocks = (bufferLength - padding) / devicePlayBlockSize_;
    if (positioned && SUCCEEDED(clock->GetPosition(&after, nullptr))) {
      // The clock counts in units of its own, and dividing by its frequency gives seconds.
      // Multiplying by the sample rate first keeps the precision in whole numbers.
      const UINT64 position = after * devicePlaySampleRate_ / clockFrequency;
      if (CountRenderUnderrun(before * devicePlaySampleRate_ / clockFrequency, position, padding, &silenceHigh) &&
          periodFrames > 0) {
        // May lower blocks as well as return silence. The silence goes in ahead of this pass's
        // blocks, so the timing is mended before new sound is queued.
        const uint32_t silence = RenderRephaseSilence(bufferLength, padding, periodFrames,
                                                      static_cast<uint32_t>(position % periodFrames), &blocks);
        BYTE* data = nullptr;
        if (silence > 0 && SUCCEEDED(ptrRenderClient_->GetBuffer(silence, &data)) &&
            SUCCEEDED(ptrRenderClient_->ReleaseBuffer(silence, AUDCLNT_BUFFERFLAGS_SILENT)))
          writtenSamples_ += silence;
      }
    } else if (padding == 0 && ptrAudioBuffer_) {
      // Primed and refilled every period, the queue is empty only after
      // the endpoint ran dry.
      ptrAudioBuffer_->CountRenderUnderrun();
    }
    for (uint32_t n = 0; n < blocks && ok; ++n) {
      BYTE* data = nullptr;
      hr = ptrRenderClient_->GetBuffer(devicePlayBlockSize_, &data);
      if (FAILED(hr)) {
        ok = false;
        break;
      }
      // Measures the time spent producing one block, which CaptureThread later adds to its load
      // figure.
      const int64_t t0 = Ticks();
      if (ptrAudioBuffer_) {
        // The engine may take a while to mix and decode, and holding the lock would block the
        // capture thread and all control calls meanwhile. The endpoint buffer obtained above stays
        // reserved during the call.
        critSect_.unlock();
        const int32_t got = ptrAudioBuffer_->RequestPlayoutData(playBlockSize_);
        critSect_.lock();
        if (got == -1) {
          Trace::Write(kTraceCritical, kTraceAudioDevice, id_, "failed to read data from render client");
          ok = false;
          break;
        }
        // The lock was open during the call, so the clients have to be checked again before the
        // reserved buffer is filled.
        if (!ptrRenderClient_ || !ptrClientOut_) {
          Trace::Write(kTraceCritical, kTraceAudioDevice, id_, "output state has been modified during unlocked period");
          ok = false;
          break;
        }
        if (got != static_cast<int32_t>(playBlockSize_))
          Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "nSamples(%d) != _playBlockSize(%d)", got,
                       static_cast<int>(playBlockSize_));
        // With equal block sizes the sound is copied straight into the endpoint's buffer.
        // Otherwise it goes through block and is stretched, 440 frames to 441.
        if (playBlockSize_ == devicePlayBlockSize_) {
          ptrAudioBuffer_->GetPlayoutData(data);
        } else {
          ptrAudioBuffer_->GetPlayoutData(block.data());
          Stretch(block.data(), playBlockSize_, reinterpret_cast<int16_t*>(data), devicePlayBlockSize_, playChannels_);
        }
      } else {
        std::memset(data, 0, static_cast<size_t>(devicePlayBlockSize_) * playAudioFrameSize_);
      }
      playAcc_ += Ticks() - t0;
      // Hands the block to the endpoint. Each successful GetBuffer must be matched by this before
      // the next one is requested.
      hr = ptrRenderClient_->ReleaseBuffer(devicePlayBlockSize_, 0);
      if (FAILED(hr)) {
        ok = false;
        break;
      }
      writtenSamples_ += devicePlayBlockSize_;
    }
    if (!ok) break;
    if (clock) {
      // If a reading fails, position 0 and frequency 1 make the played time zero without a
      // division by zero.
      UINT64 pos = 0, freq = 1;
      if (FAILED(clock->GetPosition(&pos, nullptr))) pos = 0;
      if (FAILED(clock->GetFrequency(&freq)) || freq == 0) freq = 1;
      // The silence the endpoint played in underruns moved its position on
      // as well: what is still queued is written + silence - position.
      const double ms = (static_cast<double>(static_cast<int64_t>(writtenSamples_) + silenceHigh) /
                             devicePlaySampleRate_ -
                         static_cast<double>(pos) / static_cast<double>(freq)) * 1000.0;
      // Queued time in milliseconds: 4800 frames written at 48000 Hz are 100 ms, and a clock at 80
      // ms leaves 20. Negative results are raised to 0 because the field is unsigned.
      sndCardPlayDelay_ = static_cast<uint32_t>(std::max(0L, std::lround(ms)));
    }
  }
  SafeRelease(clock);
  if (FAILED(hr)) {
    client->Stop();
    TraceCOMError(hr);
  }
  if (keepPlaying) {
    client->Stop();
    // Throws away what is still queued. A stream has to be stopped before it can be reset.
    client->Reset();
    Trace::Write(kTraceError, kTraceUtility, id_, "kPlayoutError message posted: rendering thread has ended pre-maturely");
    playError_ = 1;
  } else {
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "_Rendering thread is now terminated properly");
  }
  // Balances the AddRef made after the setup, and comes before COM is shut down on this thread.
  client->Release();
  CoUninitialize();
  return static_cast<DWORD>(hr);
}

// Collects packets of whatever size the endpoint delivers in sync, cuts them into 10 ms blocks and
// passes each to the engine. It ends under the same conditions as RenderThread.
DWORD AudioDeviceWindowsCore::CaptureThread() {
  bool keepRecording = true;
  HRESULT hr = CoInitialize(nullptr);
  if (FAILED(hr)) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "failed to initialize COM in capture thread");
    return static_cast<DWORD>(-1);
  }
  plat::SetThreadName("vox_core_audio_capture_thread");
  UINT32 bufferLength = 0;
  std::vector<int16_t> sync;
  std::vector<int16_t> block;
  uint32_t syncFill = 0;  // frames
  critSect_.lock();
  readSamples_ = 0;
  ptrClientIn_->GetBufferSize(&bufferLength);
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "[CAPT] size of buffer       : %u", bufferLength);
  // Twice the endpoint's buffer, so that a full buffer still fits behind the part of a block left
  // over from the packet before.
  sync.assign(static_cast<size_t>(2) * bufferLength * recChannels_, 0);
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "[CAPT] size of sync buffer  : %u [bytes]",
               static_cast<unsigned>(2 * bufferLength * recAudioFrameSize_));
  {
    REFERENCE_TIME latency = 0, period = 0;
    ptrClientIn_->GetStreamLatency(&latency);
    ptrClientIn_->GetDevicePeriod(&period, nullptr);
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "[CAPT] max stream latency   : %u (%3.2f ms)",
                 static_cast<unsigned>(latency), static_cast<double>(latency) / 10000.0);
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "[CAPT] device period        : %u (%3.2f ms)",
                 static_cast<unsigned>(period), static_cast<double>(period) / 10000.0);
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "[CAPT] extraDelayMS         : %3.2f",
                 static_cast<double>(latency + period) / 10000.0);
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "[CAPT] endpointBufferSizeMS : %3.2f",
                 10.0 * bufferLength / recBlockSize_);
  }
  block.assign(static_cast<size_t>(std::max(recBlockSize_, deviceRecBlockSize_)) * recChannels_, 0);
  hr = ptrClientIn_->Start();
  IAudioClient* client = ptrClientIn_;
  client->AddRef();
  critSect_.unlock();
  SetEvent(hCaptureStartedEvent_);
  HANDLE waits[2] = {hShutdownCaptureEvent_, hCaptureSamplesReadyEvent_};
  bool ok = SUCCEEDED(hr);
  while (ok) {
    const DWORD w = WaitForMultipleObjects(2, waits, FALSE, 500);
    // Unlike rendering, capture stops at once: packets still waiting are not read.
    if (w == WAIT_OBJECT_0) {
      keepRecording = false;
      client->Stop();
      break;
    }
    if (w == WAIT_TIMEOUT) {
      client->Stop();
      Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "capture event timed out after 0.5 seconds");
      break;
    }
    if (w != WAIT_OBJECT_0 + 1) {
      client->Stop();
      Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "unknown wait termination on capture side");
      break;
    }
    // One event can stand for several packets, so the inner loop reads until the endpoint reports
    // that it is empty. The lock is taken anew for each packet.
    while (ok) {
      Lock l(critSect_);
      if (!ptrCaptureClient_ || !ptrClientIn_) {
        Trace::Write(kTraceCritical, kTraceAudioDevice, id_, "input state has been modified during unlocked period");
        ok = false;
        break;
      }
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      UINT64 devPos = 0, qpcPos = 0;
      hr = ptrCaptureClient_->GetBuffer(&data, &frames, &flags, &devPos, &qpcPos);
      // The empty result is a success code and hands out no packet, so it has to be caught before
      // the FAILED test and before any release.
      if (hr == AUDCLNT_S_BUFFER_EMPTY) break;
      if (FAILED(hr)) {
        Trace::Write(kTraceError, kTraceAudioDevice, id_,
                     "IAudioCaptureClient::GetBuffer returned AUDCLNT_E_BUFFER_ERROR, hr = 0x%08X",
                     static_cast<unsigned>(hr));
        ok = false;
        break;
      }
      bool silent = false;
      if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
        Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "AUDCLNT_BUFFERFLAGS_SILENT");
        silent = true;
      }
      const size_t room = sync.size() / recChannels_ - syncFill;
      // Limits the copy to the room left in sync, counted in frames. Anything beyond that is
      // dropped, so nothing is written past the end.
      const uint32_t take = static_cast<uint32_t>(std::min<size_t>(frames, room));
      int16_t* dst = sync.data() + static_cast<size_t>(syncFill) * recChannels_;
      // With the silent flag set the packet's contents are not to be used, so zeros are stored in
      // their place and the timing stays right.
      if (silent || !data) std::memset(dst, 0, static_cast<size_t>(take) * recAudioFrameSize_);
      else std::memcpy(dst, data, static_cast<size_t>(take) * recAudioFrameSize_);
      // The full packet size is given back even when fewer frames were copied, because WASAPI
      // accepts only the whole packet or none of it.
      ptrCaptureClient_->ReleaseBuffer(frames);
      readSamples_ += frames;
      syncFill += take;
      const double nowTicks = static_cast<double>(Ticks()) * perfCounterFactor_;
      // Age of the oldest block in milliseconds: the frames held, plus the time since this packet
      // was captured, less one block. With one block of 480 held and a packet 12 ms old, that is
      // 10 + 12 - 10 = 12.
      int32_t recDelay = static_cast<int32_t>(10 * syncFill / deviceRecBlockSize_ +
                                              (nowTicks - static_cast<double>(qpcPos)) / 10000.0 - 10);
      // A packet need not match a block. Packets of 448 frames against blocks of 480 give no block
      // the first time, then one block with 416 frames kept for the next round.
      while (syncFill >= deviceRecBlockSize_) {
        sndCardRecDelay_ = static_cast<uint32_t>(std::max(recDelay, 0));
        if (ptrAudioBuffer_) {
          if (recBlockSize_ == deviceRecBlockSize_) {
            ptrAudioBuffer_->SetRecordedBuffer(sync.data(), recBlockSize_);
          } else {
            Stretch(sync.data(), deviceRecBlockSize_, block.data(), recBlockSize_, recChannels_);
            ptrAudioBuffer_->SetRecordedBuffer(block.data(), recBlockSize_);
          }
          // Only whole numbers can be passed on, so the fraction is carried over to the next block
          // and not lost.
          const float sum = sampleDriftAt48kHz_ + driftAccumulator_;
          const int32_t drift = static_cast<int32_t>(sum);
          driftAccumulator_ = sum - static_cast<float>(drift);
          // Has to come before DeliverRecordedData, so that the delays go out with the block they
          // belong to.
          ptrAudioBuffer_->SetVQEData(sndCardPlayDelay_, sndCardRecDelay_, drift);
          const int64_t t0 = Ticks();
          // Delivery runs the engine's processing and sending, so the lock is opened for it, and
          // the clients are checked again afterwards.
          critSect_.unlock();
          ptrAudioBuffer_->DeliverRecordedData();
          critSect_.lock();
          // Each block adds its own seconds and keeps 99% of the old sum, so the value settles at
          // 100 times the work per block. With 1 ms of work per 10 ms block that is 0.1, which
          // CPULoad reports as 10.
          avgCPULoad_ = static_cast<float>(static_cast<double>(Ticks() - t0 + playAcc_) / perfCounterFreq_) +
                        0.99f * avgCPULoad_;
          playAcc_ = 0;
          if (!ptrCaptureClient_ || !ptrClientIn_) {
            Trace::Write(kTraceCritical, kTraceAudioDevice, id_, "input state has been modified during unlocked period");
            ok = false;
            break;
          }
        }
        // The source and target ranges overlap when more than one further block is held, so
        // memmove is needed here and not memcpy.
        std::memmove(sync.data(), sync.data() + static_cast<size_t>(deviceRecBlockSize_) * recChannels_,
                     static_cast<size_t>(syncFill - deviceRecBlockSize_) * recAudioFrameSize_);
        syncFill -= deviceRecBlockSize_;
        // The next block in sync was recorded 10 ms later, so its delay is that much shorter.
        recDelay -= 10;
      }
      if (!ok) break;
      if (AGC_ && ptrAudioBuffer_) {
        const uint32_t level = ptrAudioBuffer_->NewMicLevel();
        // A level of 0 means that the engine asks for no change.
        if (level != 0) {
          Trace::Write(kTraceStream, kTraceAudioDevice, id_, "AGC change of volume: new=%u", level);
          // The device call is left to SetVolumeThread, so that a slow volume driver cannot hold
          // up the capture of audio.
          newMicLevel_ = static_cast<uint16_t>(level);
          SetEvent(hSetCaptureVolumeEvent_);
        }
      }
    }
  }
  if (FAILED(hr)) {
    client->Stop();
    TraceCOMError(hr);
  }
  if (keepRecording) {
    client->Stop();
    client->Reset();
    Trace::Write(kTraceError, kTraceUtility, id_,
                 "kRecordingError message posted: capturing thread has ended pre-maturely");
    recError_ = 1;
  } else {
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "_Capturing thread is now terminated properly");
  }
  client->Release();
  CoUninitialize();
  return static_cast<DWORD>(hr);
}

// Tells the engine the real microphone level about once a second while AGC is on, so that changes
// made by the user elsewhere are noticed.
DWORD AudioDeviceWindowsCore::GetVolumeThread() {
  for (;;) {
    if (AGC_) {
      uint32_t level = 0;
      if (MicrophoneVolume(level) == 0) {
        // Taken only after MicrophoneVolume has returned, which uses both locks one after the
        // other by itself.
        Lock l(critSect_);
        if (ptrAudioBuffer_) ptrAudioBuffer_->SetCurrentMicLevel(level);
      }
    }
    // Serves as the pause between readings and as the stop signal in one, so a shutdown does not
    // have to wait for the second to pass.
    const DWORD w = WaitForSingleObject(hShutdownCaptureEvent_, 1000);
    if (w == WAIT_OBJECT_0) return 0;
    if (w != WAIT_TIMEOUT) {
      Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "  unknown wait termination on get volume thread");
      return static_cast<DWORD>(-1);
    }
  }
}

// Sleeps until CaptureThread has a new level, then applies it. If several levels arrive before it
// wakes, the event counts once and only the latest is set.
DWORD AudioDeviceWindowsCore::SetVolumeThread() {
  HANDLE waits[2] = {hShutdownCaptureEvent_, hSetCaptureVolumeEvent_};
  for (;;) {
    const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0) return 0;
    if (w != WAIT_OBJECT_0 + 1) {
      Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "  unknown wait termination on set volume thread");
      return static_cast<DWORD>(-1);
    }
    uint16_t level;
    {
      // The level is copied under the lock and applied outside it, since SetMicrophoneVolume takes
      // its locks itself.
      Lock l(critSect_);
      level = newMicLevel_;
    }
    if (SetMicrophoneVolume(level) == -1)
      Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "  the required modification of the microphone volume failed");
  }
}

// ---- Voice capture through the system's echo-cancelling object ----

MediaBufferImpl::MediaBufferImpl(DWORD maxLength) : data_(new BYTE[maxLength ? maxLength : 1]), maxLength_(maxLength) {}
// Reached through Release when the last reference goes, so the object must be created with new.
MediaBufferImpl::~MediaBufferImpl() { delete[] data_; }

HRESULT MediaBufferImpl::QueryInterface(REFIID riid, void** object) {
  if (!object) return E_POINTER;
  if (riid == IID_IMediaBuffer || riid == IID_IUnknown) {
    *object = static_cast<IMediaBuffer*>(this);
    // Each pointer handed out carries its own reference, which the receiver has to release.
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}
ULONG MediaBufferImpl::AddRef() { return static_cast<ULONG>(++refs_); }
ULONG MediaBufferImpl::Release() {
  // The count is kept in a local because the member no longer exists once the object has deleted
  // itself.
  const LONG r = --refs_;
  if (r == 0) delete this;
  return static_cast<ULONG>(r);
}
HRESULT MediaBufferImpl::SetLength(DWORD length) {
  // A length beyond the allocation is refused and the old length stays. Setting 0 marks the buffer
  // as empty without touching the bytes.
  if (length > maxLength_) return E_INVALIDARG;
  length_ = length;
  return S_OK;
}
HRESULT MediaBufferImpl::GetMaxLength(DWORD* length) {
  if (!length) return E_POINTER;
  *length = maxLength_;
  return S_OK;
}
HRESULT MediaBufferImpl::GetBufferAndLength(BYTE** data, DWORD* length) {
  if (!data || !length) return E_POINTER;
  *data = data_;
  *length = length_;
  return S_OK;
}

// Finds where the default device stands in the stored list. The voice-capture object is told its
// devices by list position, so the default has to be turned into an index by comparing ids.
int32_t AudioDeviceWindowsCore::GetDefaultDeviceIndex(EDataFlow flow, ERole role, int* index) {
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "%s", "vox::AudioDeviceWindowsCore::_GetDefaultDeviceIndex");
  IMMDevice* def = nullptr;
  if (DefaultDevice(flow, role, &def) == -1) return -1;
  LPWSTR defId = nullptr;
  HRESULT hr = def->GetId(&defId);
  def->Release();
  if (FAILED(hr)) {
    TraceCOMError(hr);
    return -1;
  }
  // Copied before the system's string is freed. A null id becomes an empty text.
  const std::u16string wanted(defId ? reinterpret_cast<const char16_t*>(defId) : u"");
  CoTaskMemFree(defId);
  // The list as it was last refreshed. A default device that appeared since then is not found, and
  // the method returns -1.
  IMMDeviceCollection* c = flow == eRender ? ptrRenderCollection_ : ptrCaptureCollection_;
  if (!c) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "Device collection not valid");
    return -1;
  }
  UINT count = 0;
  hr = c->GetCount(&count);
  if (FAILED(hr)) {
    TraceCOMError(hr);
    return -1;
  }
  for (UINT i = 0; i < count; ++i) {
    IMMDevice* d = nullptr;
    hr = c->Item(i, &d);
    if (FAILED(hr)) {
      TraceCOMError(hr);
      return -1;
    }
    LPWSTR id = nullptr;
    hr = d->GetId(&id);
    d->Release();
    if (FAILED(hr)) {
      TraceCOMError(hr);
      return -1;
    }
    // Ids are compared over at most kNameChars characters.
    const std::u16string have(id ? reinterpret_cast<const char16_t*>(id) : u"");
    CoTaskMemFree(id);
    if (have.compare(0, kNameChars, wanted, 0, kNameChars) == 0) {
      *index = static_cast<int>(i);
      return 0;
    }
  }
  Trace::Write(kTraceError, kTraceAudioDevice, id_, "Unable to find collection index for default device");
  return -1;
}

// Writes the echo canceller's settings and the pair of devices it is to open. InitRecordingDMO
// calls it, and so does InitPlayout when recording is already initialised, since the render device
// may have changed by then.
int32_t AudioDeviceWindowsCore::SetDMOProperties() {
  if (!dmo_) return -1;
  IPropertyStore* store = nullptr;
  HRESULT hr = dmo_->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store));
  if (FAILED(hr) || !store) {
    TraceCOMError(FAILED(hr) ? hr : E_POINTER);
    return -1;
  }
  struct Setting {
    const PROPERTYKEY* key;
    VARTYPE vt;
    LONG value;
  };
  const Setting settings[] = {
      {&MFPKEY_WMAAECMA_SYSTEM_MODE, VT_I4, SINGLE_CHANNEL_AEC},
      {&MFPKEY_WMAAECMA_DMO_SOURCE_MODE, VT_BOOL, VARIANT_TRUE},   // the object reads the endpoints itself
      {&MFPKEY_WMAAECMA_FEATURE_MODE, VT_BOOL, VARIANT_TRUE},      // the settings below apply
      {&MFPKEY_WMAAECMA_MIC_GAIN_BOUNDER, VT_BOOL, VARIANT_FALSE},
      {&MFPKEY_WMAAECMA_FEATR_NS, VT_I4, 0},                        // noise suppression off
  };
  auto set = [&](const PROPERTYKEY& key, VARTYPE vt, LONG value) {
    PROPVARIANT pv;
    PropVariantInit(&pv);
    pv.vt = vt;
    // The value must go into the union member that belongs to the type, because booleans and
    // integers are stored differently in a variant.
    if (vt == VT_BOOL) pv.boolVal = static_cast<VARIANT_BOOL>(value);
    else pv.lVal = value;
    const HRESULT r = store->SetValue(key, pv);
    PropVariantClear(&pv);
    if (FAILED(r)) TraceCOMError(r);
    return r;
  };
  int32_t result = 0;
  // Stops at the first setting that fails. The steps below then skip their work and fall through
  // to the single release of store.
  for (const Setting& s : settings)
    if (FAILED(set(*s.key, s.vt, s.value))) {
      result = -1;
      break;
    }
  int captureIndex = 0, renderIndex = 0;
  if (result == 0) {
    // An explicitly chosen index is used as it is, and a default device is looked up by its role.
    if (usingInputDeviceIndex_) captureIndex = inputDeviceIndex_;
    else if (GetDefaultDeviceIndex(eCapture, inputDevice_ == kDefaultDevice ? eConsole : eCommunications,
                                   &captureIndex) == -1)
      result = -1;
  }
  if (result == 0) {
    if (usingOutputDeviceIndex_) renderIndex = outputDeviceIndex_;
    else if (GetDefaultDeviceIndex(eRender, outputDevice_ == kDefaultDevice ? eConsole : eCommunications,
                                   &renderIndex) == -1)
      result = -1;
  }
  if (result == 0) {
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "Capture device index: %d, render device index: %d",
                 captureIndex, renderIndex);
    // Both indexes share one 32-bit value, render in the upper half and capture in the lower.
    // Render device 1 with capture device 2 gives 0x00010002.
    const LONG indexes = static_cast<LONG>((static_cast<uint32_t>(renderIndex) << 16) |
                                           (static_cast<uint32_t>(captureIndex) & 0xFFFF));
    if (FAILED(set(MFPKEY_WMAAECMA_DEVICE_INDEXES, VT_I4, indexes))) result = -1;
  }
  store->Release();
  return result;
}

// Prepares capture through the voice-capture object in place of a WASAPI client. InitRecording
// calls it with critSect_ held and the microphone already fetched.
int32_t AudioDeviceWindowsCore::InitRecordingDMO() {
  if (SetDMOProperties() == -1) return -1;
  DMO_MEDIA_TYPE mt{};
  // Also allocates the format block that pbFormat points to, which is filled by the copy below and
  // freed with the media type.
  HRESULT hr = MoInitMediaType(&mt, sizeof(WAVEFORMATEX));
  if (FAILED(hr)) {
    MoFreeMediaType(&mt);
    TraceCOMError(hr);
    return -1;
  }
  mt.majortype = MEDIATYPE_Audio;
  mt.subtype = MEDIASUBTYPE_PCM;
  mt.formattype = FORMAT_WaveFormatEx;
  // 16 kHz mono 16-bit PCM: what the object delivers.
  WAVEFORMATEX wf{};
  wf.wFormatTag = WAVE_FORMAT_PCM;
  wf.nChannels = 1;
  wf.nSamplesPerSec = 16000;
  // 16000 frames of 2 bytes each per second.
  wf.nAvgBytesPerSec = 32000;
  wf.nBlockAlign = 2;
  wf.wBitsPerSample = 16;
  wf.cbSize = 0;
  std::memcpy(mt.pbFormat, &wf, sizeof wf);
  recAudioFrameSize_ = 2;
  // Engine and device values are the same here, so no stretching takes place, and 10 ms is 160
  // frames.
  recSampleRate_ = deviceRecSampleRate_ = 16000;
  recBlockSize_ = deviceRecBlockSize_ = 160;
  recChannels_ = 1;
  hr = dmo_->SetOutputType(0, &mt, 0);
  MoFreeMediaType(&mt);
  if (FAILED(hr)) {
    TraceCOMError(hr);
    return -1;
  }
  if (ptrAudioBuffer_) {
    ptrAudioBuffer_->SetRecordingSampleRate(recSampleRate_);
    ptrAudioBuffer_->SetRecordingChannels(static_cast<uint8_t>(recChannels_));
  } else {
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "AudioDeviceBuffer must be attached before streaming can start");
  }
  // Room for one block: 160 frames of 2 bytes make 320 bytes.
  IMediaBuffer* buffer = new MediaBufferImpl(recBlockSize_ * recAudioFrameSize_);
  // Takes the reference that mediaBuffer_ holds from here on. The buffer of an earlier
  // initialisation is released just below.
  buffer->AddRef();
  SafeRelease(mediaBuffer_);
  mediaBuffer_ = buffer;
  // Paired with FreeStreamingResources in StopRecordingLocked, which therefore has to run even if
  // recording was never started.
  hr = dmo_->AllocateStreamingResources();
  if (FAILED(hr)) {
    TraceCOMError(hr);
    return -1;
  }
  recIsInitialized_ = true;
  Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "Capture side is now initialized");
  return 0;
}

// The capture loop for the voice-capture object. It looks for output every 5 ms and passes what it
// finds to the engine. The object reads both endpoints itself, so no WASAPI client is touched.
DWORD AudioDeviceWindowsCore::DoCaptureThreadPollDMO() {
  if (FAILED(CoInitialize(nullptr))) {
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "failed to initialize COM in polling DMO thread");
    return static_cast<DWORD>(-1);
  }
  plat::SetThreadName("vox_core_audio_capture_thread");
  SetEvent(hCaptureStartedEvent_);
  HRESULT hr = S_OK;
  for (;;) {
    // The wait is both the polling interval and the shutdown test. Shutdown is seen between
    // drains, not within one.
    const DWORD w = WaitForSingleObject(hShutdownCaptureEvent_, 5);
    if (w == WAIT_OBJECT_0) break;
    if (w != WAIT_TIMEOUT) {
      Trace::Write(kTraceWarning, kTraceAudioDevice, id_, "Unknown wait termination on capture side");
      // A negative HRESULT counts as a failure, so this leads to the error branch at the end.
      hr = -1;
      break;
    }
    // Drain what the object has, at once while it says more is waiting.
    bool more = true;
    while (more && SUCCEEDED(hr)) {
      Lock l(critSect_);
      DMO_OUTPUT_DATA_BUFFER out{};
      out.pBuffer = mediaBuffer_;
      // Keeps the buffer alive across ProcessOutput, whatever the object does with its own
      // reference. It is released right after the call.
      out.pBuffer->AddRef();
      DWORD status = 0;
      hr = dmo_->ProcessOutput(0, 1, &out, &status);
      out.pBuffer->Release();
      if (FAILED(hr)) {
        TraceCOMError(hr);
        break;
      }
      BYTE* data = nullptr;
      DWORD length = 0;
      hr = mediaBuffer_->GetBufferAndLength(&data, &length);
      if (FAILED(hr)) {
        TraceCOMError(hr);
        break;
      }
      if (length > 0 && ptrAudioBuffer_) {
        // The length is in bytes and the call wants frames: 320 bytes at 2 bytes each are 160.
        ptrAudioBuffer_->SetRecordedBuffer(data, length / recAudioFrameSize_);
        // The object removes the echo itself: no delays, no drift.
        ptrAudioBuffer_->SetVQEData(0, 0, 0);
        // The lock is opened for the delivery, as in CaptureThread, so that control calls are not
        // held up by the engine's work.
        critSect_.unlock();
        ptrAudioBuffer_->DeliverRecordedData();
        critSect_.lock();
      }
      // Marks the buffer as empty again, so that the next output starts at its beginning and old
      // sound is not delivered twice.
      hr = mediaBuffer_->SetLength(0);
      if (FAILED(hr)) {
        TraceCOMError(hr);
        break;
      }
      // The object sets this flag when it has more output than fitted, in which case the next
      // round follows without the 5 ms pause.
      more = (out.dwStatus & DMO_OUTPUT_DATA_BUFFERF_INCOMPLETE) != 0;
    }
    if (FAILED(hr)) break;
  }
  if (FAILED(hr)) {
    // Raised on an early end only, so that RecordingError can tell the application that capture
    // has stopped by itself.
    recError_ = 1;
    Trace::Write(kTraceError, kTraceUtility, id_,
                 "kRecordingError message posted: capturing thread has ended prematurely");
  } else {
    Trace::Write(kTraceDebug, kTraceAudioDevice, id_, "Capturing thread is now terminated properly");
  }
  CoUninitialize();
  return static_cast<DWORD>(hr);
}

// The caller owns the new object. Its constructor does not report failures, so problems with COM
// or the devices show up in later calls.
AudioDeviceGeneric* CreateCoreAudioDevice(int32_t id) { return new AudioDeviceWindowsCore(id); }

}  // namespace vox
