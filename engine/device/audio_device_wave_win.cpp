/*
 * Plays and records 16-bit PCM through the Windows waveOut and waveIn calls in blocks of 10 ms. A
 * timer wakes the audio thread, which carries out start requests, keeps the playout queue filled,
 * empties recorded headers and raises warning and error flags. Callers run Init, choose a device,
 * initialise a direction and then start it. Shared state is guarded by _deviceLock, which is
 * released around calls into the audio buffer, so the wave handle is checked again afterwards. Two
 * more threads read and set the microphone level, keeping slow mixer calls off the audio thread.
 */
#include "engine/device/audio_device_wave_win.h"

#include <plat/clock.h>
#include <plat/codepage.h>
#include <plat/errors.h>
#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "engine/device/audio_device_buffer.h"
#include "engine/device/wave_default_open.h"
#include "engine/voice/event.h"
#include "engine/voice/thread.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {

// How long a start waits for the audio thread to take up its request before it gives up and closes
// the direction.
constexpr uint32_t kStartWaitMs = 10000;
constexpr DWORD kVolumeThreadWaitMs = 2000;
// Serves both as the period for reading the microphone level and as the wait for the shutdown
// event, so one wait does both jobs.
constexpr DWORD kMicLevelPollMs = 1000;
// Positions above 2^31 can only come from a counter that uses all 32 bits, whose wrap needs no
// correction in unsigned arithmetic. The wrap tests compare against this value.
constexpr uint32_t kTwo31 = 0x80000000u;
constexpr size_t kNameBytes = 128;

// The driver updates these header fields from its own thread.
DWORD LoadFlags(WAVEHDR& h) { return std::atomic_ref<DWORD>(h.dwFlags).load(std::memory_order_acquire); }
DWORD LoadRecorded(WAVEHDR& h) { return std::atomic_ref<DWORD>(h.dwBytesRecorded).load(std::memory_order_acquire); }
void StoreRecorded(WAVEHDR& h, DWORD v) { std::atomic_ref<DWORD>(h.dwBytesRecorded).store(v, std::memory_order_release); }

// UTF-8 of a wide text into a field of kNameBytes, cut at a character
// boundary and always terminated; false when the conversion failed.
bool CopyUtf8Bounded(const WCHAR* text, char* out) {
  // Written first, so that a failed conversion leaves an empty, terminated text.
  out[0] = 0;
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  std::string s(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, s.data(), n, nullptr, nullptr) <= 0) return false;
  // The measured length n includes the terminator, because the input length was given as -1. It is
  // dropped here so that size() counts text only.
  s.resize(static_cast<size_t>(n - 1));
  // The loop below steps back while the first byte left out is a UTF-8 continuation byte. With a
  // three-byte character at offsets 126 to 128, len goes from 127 to 126 and the whole character
  // is left out instead of being split.
  size_t len = std::min(s.size(), kNameBytes - 1);
  while (len > 0 && len < s.size() && (static_cast<unsigned char>(s[len]) & 0xC0) == 0x80) --len;
  std::memcpy(out, s.data(), len);
  out[len] = 0;
  return true;
}

// The largest i in 30..15 with value > 2^i, or -1.
int WrapBit(uint32_t value) {
  // The comparison is strict so that a value equal to a power of two maps to that power itself:
  // both 1000000 and 1048576 give 19, and callers then use 2^20 as the modulus. Values up to 32768
  // give -1, which callers take as no known wrap.
  for (int i = 30; i >= 15; --i)
    if (value > (1u << i)) return i;
  return -1;
}

// Difference of a position since its previous value; a position below its
// previous value wrapped at the smallest power of two not below that value.
int64_t WrappedDiff(uint32_t now, uint32_t old) {
  if (now >= old) return static_cast<int64_t>(now) - old;
  // Held in 64 bits, so that an old position above 2^31 gives 2^32 without overflow. With old
  // 1000000 and now 100, m becomes 1048576 and the difference is 48676.
  uint64_t m = 2;
  while (m < old) m <<= 1;
  return static_cast<int64_t>(now) + static_cast<int64_t>(m) - old;
}

int32_t TickDiff(int64_t later, int64_t earlier) {
  // Only the low 32 bits are subtracted, so a wrap between the two readings does no harm as long
  // as the true distance fits in 31 bits. At 10 MHz that is about 214 seconds.
  return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}

WAVEFORMATEX PcmFormat(uint8_t channels) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = AudioDeviceWindowsWave::kSampleRate;
  // Must equal the sample rate times the block alignment: 48000 samples of 2 bytes are 96000 bytes
  // a second for one channel and 192000 for two. A change of kSampleRate has to be followed here
  // and in the header lengths.
  f.nAvgBytesPerSec = 96000u * channels;
  f.nBlockAlign = static_cast<WORD>(2 * channels);
  f.wBitsPerSample = 16;
  f.cbSize = 0;
  return f;
}

}  // namespace

// Creates the events and clears the headers, but starts no thread and opens no device. The Windows
// events are auto-reset and start unsignalled, so one SetEvent releases one wait and is used up by
// it.
AudioDeviceWindowsWave::AudioDeviceWindowsWave(int32_t id)
    : _timerEvent(Event::Create()),
      _recordStartedEvent(Event::Create()),
      _playoutStartedEvent(Event::Create()),
      _shutdownGetVolumeEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      _shutdownSetVolumeEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      _setVolumeEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      _id(id),
      _mixer(id) {
  std::memset(_inHeaders, 0, sizeof _inHeaders);
  std::memset(_outHeaders, 0, sizeof _outHeaders);
  std::memset(_inBuffers, 0, sizeof _inBuffers);
  std::memset(_outBuffers, 0, sizeof _outBuffers);
  LARGE_INTEGER freq;
  // A frequency of 0 marks a missing performance counter. ThreadProcess then leaves out the load
  // calculation, which would divide by it.
  _perfCounterFrequency = QueryPerformanceFrequency(&freq) ? freq.QuadPart : 0;
  Trace::Write(kTraceMemory, kTraceAudioDevice, _id, "%s created", "vox::AudioDeviceWindowsWave::AudioDeviceWindowsWave");
}

AudioDeviceWindowsWave::~AudioDeviceWindowsWave() {
  Trace::Write(kTraceMemory, kTraceAudioDevice, _id, "%s destroyed",
               "vox::AudioDeviceWindowsWave::~AudioDeviceWindowsWave");
  // Returns at once when Init did not complete, and may return early when a thread does not stop.
  // The steps below therefore deal again with whatever may be left.
  Terminate();
  // Directions opened without Init are closed too.
  StopRecording();
  StopPlayout();
  // A thread that did not end in time still points at this device: it is
  // waited for here, never left running.
  while (_audioThread) {
    _audioThread->SetNotAlive();
    // Wakes the thread from its wait on the timer event, which could otherwise last up to a
    // second.
    _timerEvent->Set();
    if (_audioThread->Stop()) {
      // Stop may answer from the thread's ended flag alone; Terminate takes
      // the thread object's lock, which its body holds to its last step.
      _audioThread->Terminate();
      delete _audioThread;
      _audioThread = nullptr;
    } else {
      SleepMilliseconds(1);
    }
  }
  if (_getVolumeThread) {
    SetEvent(_shutdownGetVolumeEvent);
    // The thread uses this object and its events until it returns, so the wait has no limit. If it
    // has already ended, its handle is signalled and the wait returns immediately.
    WaitForSingleObject(_getVolumeThread, INFINITE);
    CloseHandle(_getVolumeThread);
  }
  if (_setVolumeThread) {
    SetEvent(_shutdownSetVolumeEvent);
    WaitForSingleObject(_setVolumeThread, INFINITE);
    CloseHandle(_setVolumeThread);
  }
  // The events go last, after the threads that wait on them have ended.
  delete _recordStartedEvent;
  delete _playoutStartedEvent;
  delete _timerEvent;
  for (HANDLE h : {_shutdownGetVolumeEvent, _shutdownSetVolumeEvent, _setVolumeEvent})
    if (h) CloseHandle(h);
}

void AudioDeviceWindowsWave::TraceWaveOutError(MMRESULT error) const {
  WCHAR text[MAXERRORLENGTH] = {};
  waveOutGetErrorTextW(error, text, MAXERRORLENGTH);
  text[MAXERRORLENGTH - 1] = 0;
  // A UTF-16 unit needs at most three bytes in UTF-8, so four per unit leave room for the longest
  // error text and its terminator.
  char utf8[4 * MAXERRORLENGTH] = {};
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr) <= 0) utf8[0] = 0;
  utf8[sizeof utf8 - 1] = 0;
  Trace::Write(kTraceInfo, kTraceAudioDevice, _id, "Error details: %s", utf8);
}

void AudioDeviceWindowsWave::TraceWaveInError(MMRESULT error) const {
  WCHAR text[MAXERRORLENGTH] = {};
  waveInGetErrorTextW(error, text, MAXERRORLENGTH);
  text[MAXERRORLENGTH - 1] = 0;
  char utf8[4 * MAXERRORLENGTH] = {};
  if (WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr) <= 0) utf8[0] = 0;
  utf8[sizeof utf8 - 1] = 0;
  Trace::Write(kTraceInfo, kTraceAudioDevice, _id, "Error details: %s", utf8);
}

int64_t AudioDeviceWindowsWave::PerfCounter() const {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

int32_t AudioDeviceWindowsWave::ActiveAudioLayer(AudioLayer& audioLayer) {
  audioLayer = kWindowsWaveAudio;
  return 0;
}

void AudioDeviceWindowsWave::AttachAudioBuffer(AudioDeviceBuffer* audioBuffer) {
  Lock l(_deviceLock);
  // The buffer is not owned. The audio thread copies this pointer and uses the copy with the lock
  // released, so the buffer must stay alive while a direction runs, and passing null here does not
  // end a call already under way.
  _audioBuffer = audioBuffer;
  if (!audioBuffer) return;
  audioBuffer->SetRecordingSampleRate(kSampleRate);
  audioBuffer->SetPlayoutSampleRate(kSampleRate);
  audioBuffer->SetRecordingChannels(1);
  audioBuffer->SetPlayoutChannels(2);
}

// ---- initialisation and shutdown ----

int32_t AudioDeviceWindowsWave::Init() {
  Lock l(_deviceLock);
  if (_initDone) return 0;
  // All time stamps start from the same moment, so that the first differences do not include the
  // time before Init.
  const uint32_t now = timeGetTime();
  _prevRecByteCheckTime = now;
  _lastPlayProcTime = now;
  _lastRecProcTime = now;
  _lastTimerTick = now;
  _recBytesSinceCheck = 0;
  _playoutWarning = 0;
  _playoutError = 0;
  _recordingWarning = 0;
  _recordingError = 0;
  _mixer.EnumerateAll();
  if (_audioThread) return 0;

  _audioThread = Thread::Create(ThreadFunc, this, kRealtimePriority, "vox_audio_module_thread");
  if (!_audioThread) {
    Trace::Write(kTraceCritical, kTraceAudioDevice, _id, "failed to create the audio thread");
    return -1;
  }
  unsigned int threadId = 0;
  if (!_audioThread->Start(threadId)) {
    Trace::Write(kTraceCritical, kTraceAudioDevice, _id, "failed to start the audio thread");
    delete _audioThread;
    _audioThread = nullptr;
    return -1;
  }
  // The thread is already running at this point, but without the timer its waits just time out
  // after a second and do no audio work.
  if (!_timerEvent->StartTimer(true, kTimerPeriodMs)) {
    Trace::Write(kTraceCritical, kTraceAudioDevice, _id, "failed to start the timer event");
    _audioThread->SetNotAlive();
    _timerEvent->Set();
    // The thread object may be deleted only after the thread has stopped. Otherwise the pointer is
    // kept and the destructor goes on waiting for it.
    if (_audioThread->Stop()) {
      delete _audioThread;
      _audioThread = nullptr;
    } else {
      Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "unable to stop the activated thread");
    }
    return -1;
  }
  Trace::Write(kTraceInfo, kTraceAudioDevice, _id, "periodic timer (dT=%d) is now active", static_cast<int>(kTimerPeriodMs));

  if (!_getVolumeThread) {
    DWORD tid = 0;
    _getVolumeThread = CreateThread(nullptr, 0, GetVolumeThreadEntry, this, 0, &tid);
    if (!_getVolumeThread) {
      Trace::Write(kTraceError, kTraceAudioDevice, _id, "  failed to create the volume getter thread");
      return -1;
    }
    SetThreadPriority(_getVolumeThread, THREAD_PRIORITY_NORMAL);
  }
  if (!_setVolumeThread) {
    DWORD tid = 0;
    _setVolumeThread = CreateThread(nullptr, 0, SetVolumeThreadEntry, this, 0, &tid);
    if (!_setVolumeThread) {
      Trace::Write(kTraceError, kTraceAudioDevice, _id, "  failed to create the volume setter thread");
      return -1;
    }
    SetThreadPriority(_setVolumeThread, THREAD_PRIORITY_NORMAL);
  }
  // Set last, so after a failed Init this stays false. Terminate then does nothing, and the
  // destructor ends the threads that were already started.
  _initDone = true;
  return 0;
}

int32_t AudioDeviceWindowsWave::Terminate() {
  if (!_initDone) return 0;
  // Both directions close first, so that no wave device is left open behind
  // a stopped audio thread.
  StopRecording();
  StopPlayout();

  Lock l(_deviceLock);
  _mixer.Close();
  if (Thread* thread = _audioThread) {
    // The audio thread takes the device lock in its cycle, so holding it across Stop would keep
    // the thread from finishing the very cycle that Stop waits for.
    l.unlock();
    thread->SetNotAlive();
    _timerEvent->Set();
    if (!thread->Stop()) {
      // Kept: the destructor waits for it.
      Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "failed to close down the audio thread");
      // _initDone stays true here, so a later Terminate tries the remaining steps again.
      return -1;
    }
    l.lock();
    // Cleared under the lock before the object is deleted, so no one holding the lock finds a
    // pointer to a deleted thread.
    _audioThread = nullptr;
    l.unlock();
    delete thread;
  } else {
    l.unlock();
  }

  if (!StopVolumeThread(l, _getVolumeThread, _shutdownGetVolumeEvent, "  failed to close down volume getter thread",
                        "  volume getter thread is now closed"))
    return -1;
  if (!StopVolumeThread(l, _setVolumeThread, _shutdownSetVolumeEvent, "  failed to close down volume setter thread",
                        "  volume setter thread is now closed"))
    return -1;

  // The timer stops only after the audio thread has ended, so that thread cannot take its absence
  // for a fault.
  _timerEvent->StopTimer();
  _initDone = false;
  // The device choice does not outlast a Terminate. After the next Init a device must be chosen
  // again, or InitPlayout and InitRecording return -1.
  _outputChosen = false;
  _inputChosen = false;
  return 0;
}

// Signals a volume thread to stop and waits (bounded) for it; false where it
// did not stop, and then the handle stays for the destructor's wait. `l` is
// held only around the shared state, not over the wait.
bool AudioDeviceWindowsWave::StopVolumeThread(Lock& l, HANDLE& thread, HANDLE shutdown, const char* failed,
                                              const char* closed) {
  // A thread that is already gone counts as stopped, so a repeated Terminate gets past the one it
  // closed earlier. `l` must come in unlocked, and it is unlocked again on every return.
  if (!thread) return true;
  l.lock();
  SetEvent(shutdown);
  l.unlock();
  if (WaitForSingleObject(thread, kVolumeThreadWaitMs) != WAIT_OBJECT_0) {
    Trace::Write(kTraceError, kTraceAudioDevice, _id, "%s", failed);
    return false;
  }
  l.lock();
  Trace::Write(kTraceInfo, kTraceAudioDevice, _id, "%s", closed);
  CloseHandle(thread);
  thread = nullptr;
  l.unlock();
  return true;
}

bool AudioDeviceWindowsWave::Initialized() { return _initDone; }

// ---- devices ----

int16_t AudioDeviceWindowsWave::PlayoutDevices() { return static_cast<int16_t>(waveOutGetNumDevs()); }
int16_t AudioDeviceWindowsWave::RecordingDevices() { return static_cast<int16_t>(waveInGetNumDevs()); }

int32_t AudioDeviceWindowsWave::DeviceName(bool output, uint16_t index, char name[128], char guid[128]) {
  // Index 0xFFFF is accepted as another way to ask for device 0.
  const uint16_t device = index == 0xFFFF ? 0 : index;
  const int16_t count = output ? PlayoutDevices() : RecordingDevices();
  // The comparison is made in int, so with no devices the limit is -1 and even device 0 is
  // refused. A null name is refused too, while a null guid only means that no identifier is
  // wanted.
  if (static_cast<int>(device) > count - 1 || !name) return -1;
  std::memset(name, 0, kNameBytes);
  if (guid) std::memset(guid, 0, kNameBytes);

  // One character longer than the driver's field and zeroed, so the text ends even if the driver
  // fills the field completely.
  WCHAR product[MAXPNAMELEN + 1] = {};
  MMRESULT res;
  if (output) {
    WAVEOUTCAPSW caps{};
    res = waveOutGetDevCapsW(device, &caps, sizeof caps);
    std::memcpy(product, caps.szPname, sizeof caps.szPname);
  } else {
    WAVEINCAPSW caps{};
    res = waveInGetDevCapsW(device, &caps, sizeof caps);
    std::memcpy(product, caps.szPname, sizeof caps.szPname);
  }
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, _id,
                 output ? "waveOutGetDevCapsW() failed (err=%d)" : "waveInGetDevCapsW() failed (err=%d)",
                 static_cast<int>(res));
    return -1;
  }
  product[MAXPNAMELEN] = 0;
  if (!CopyUtf8Bounded(product, name))
    Trace::Write(kTraceError, kTraceAudioDevice, _id, "WideCharToMultiByte(CP_UTF8) failed with error code %d - 1",
                 static_cast<int>(GetLastError()));
  if (!guid) return 0;

  auto message = [&](UINT msg, DWORD_PTR p1, DWORD_PTR p2) {
    // The wave message calls accept a device number in place of an open handle, which is why the
    // index is cast and nothing has to be opened.
    return output ? waveOutMessage(reinterpret_cast<HWAVEOUT>(static_cast<uintptr_t>(device)), msg, p1, p2)
                  : waveInMessage(reinterpret_cast<HWAVEIN>(static_cast<uintptr_t>(device)), msg, p1, p2);
  };
  auto traceDetails = [&](MMRESULT r) {
    if (output)
      TraceWaveOutError(r);
    else
      TraceWaveInError(r);
  };
  ULONG size = 0;
  // The identifier is fetched in two steps, its size in bytes first and then the text. Where a
  // driver supports neither, the product name is written to guid instead, so the call still
  // succeeds with something to show.
  res = message(DRV_QUERYFUNCTIONINSTANCEIDSIZE, reinterpret_cast<DWORD_PTR>(&size), 0);
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceInfo, kTraceAudioDevice, _id,
                 output ? "waveOutMessage(DRV_QUERYFUNCTIONINSTANCEIDSIZE) failed (err=%d)"
                        : "waveInMessage(DRV_QUERYFUNCTIONINSTANCEIDSIZE) failed (err=%d)",
                 static_cast<int>(res));
    traceDetails(res);
    if (!CopyUtf8Bounded(product, guid))
      Trace::Write(kTraceError, kTraceAudioDevice, _id, "WideCharToMultiByte(CP_UTF8) failed with error code %d - 2",
                   static_cast<int>(GetLastError()));
    return 0;
  }
  // One character more than the driver asks for keeps the text terminated
  // whatever it writes.
  const size_t chars = size / sizeof(WCHAR) + 1;
  // For a size of 78 bytes this holds 40 characters, 39 for the driver and one that stays zero.
  // The block is freed at the end, after both outcomes of the second message.
  auto* id = static_cast<WCHAR*>(CoTaskMemAlloc(chars * sizeof(WCHAR)));
  if (!id) return -1;
  std::memset(id, 0, chars * sizeof(WCHAR));
  res = message(DRV_QUERYFUNCTIONINSTANCEID, reinterpret_cast<DWORD_PTR>(id), size);
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceInfo, kTraceAudioDevice, _id,
                 output ? "waveOutMessage(DRV_QUERYFUNCTIONINSTANCEID) failed (err=%d)"
                        : "waveInMessage(DRV_QUERYFUNCTIONINSTANCEID) failed (err=%d)",
                 static_cast<int>(res));
    traceDetails(res);
    if (!CopyUtf8Bounded(product, guid))
      Trace::Write(kTraceError, kTraceAudioDevice, _id, "WideCharToMultiByte(CP_UTF8) failed with error code %d - 3",
                   static_cast<int>(GetLastError()));
  } else {
    id[chars - 1] = 0;
    if (!CopyUtf8Bounded(id, guid))
      Trace::Write(kTraceError, kTraceAudioDevice, _id, "WideCharToMultiByte(CP_UTF8) failed with error code %d - 4",
                   static_cast<int>(GetLastError()));
  }
  CoTaskMemFree(id);
  return 0;
}

int32_t AudioDeviceWindowsWave::PlayoutDeviceName(uint16_t index, char name[128], char guid[128]) {
  return DeviceName(true, index, name, guid);
}

int32_t AudioDeviceWindowsWave::RecordingDeviceName(uint16_t index, char name[128], char guid[128]) {
  return DeviceName(false, index, name, guid);
}

int32_t AudioDeviceWindowsWave::SetPlayoutDeviceType(DefaultDeviceKind device) {
  // Refused while the device is open, because the choice is read only when OpenWaveDevice runs.
  // The same rule holds for the recording side and for a choice by index.
  if (_outputOpen) return -1;
  Lock l(_deviceLock);
  _outputDeviceType = device;
  // A choice by kind and a choice by index replace each other. This flag tells OpenWaveDevice and
  // InitSpeaker which of the two stored values counts.
  _outputByIndex = false;
  _outputChosen = true;
  return 0;
}

int32_t AudioDeviceWindowsWave::SetRecordingDeviceType(DefaultDeviceKind device) {
  if (_inputOpen) return -1;
  Lock l(_deviceLock);
  _inputDeviceType = device;
  _inputByIndex = false;
  _inputChosen = true;
  return 0;
}

int32_t AudioDeviceWindowsWave::SetDeviceIndex(bool output, uint16_t index) {
  if (output ? _outputOpen.load() : _inputOpen.load()) return -1;
  const UINT n = output ? waveOutGetNumDevs() : waveInGetNumDevs();
  Trace::Write(kTraceInfo, kTraceAudioDevice, _id,
               output ? "number of availiable waveform-audio output devices is %u"
                      : "number of availiable waveform-audio input devices is %u",
               n);
  // The test for 0 has to come first: n is unsigned, so n - 1 would become 4294967295 and no index
  // would be refused.
  if (n == 0 || index > n - 1) {
    Trace::Write(kTraceError, kTraceAudioDevice, _id, "device index is out of range [0,%u]", n - 1);
    return -1;
  }
  Lock l(_deviceLock);
  if (output) {
    _outputByIndex = true;
    _outputChosen = true;
    _outputIndex = index;
  } else {
    _inputByIndex = true;
    _inputChosen = true;
    _inputIndex = index;
  }
  return 0;
}

int32_t AudioDeviceWindowsWave::SetPlayoutDevice(uint16_t index) { return SetDeviceIndex(true, index); }
int32_t AudioDeviceWindowsWave::SetRecordingDevice(uint16_t index) { return SetDeviceIndex(false, index); }

// A line of the device listing.
#define LIST_TRACE(level, ...) Trace::Write(level, kTraceAudioDevice, _id, __VA_ARGS__)

// Purely diagnostic: it changes no state, and a device whose capabilities cannot be read is traced
// and passed over.
void AudioDeviceWindowsWave::TraceDeviceList(bool output) {
  const std::string equals(63, '=');
  const UINT n = output ? waveOutGetNumDevs() : waveInGetNumDevs();
  LIST_TRACE(kTraceInfo, "%s", equals.c_str());
  LIST_TRACE(kTraceInfo, output ? "#output devices: %u" : "#input devices: %u", n);
  for (UINT i = 0; i < n; ++i) {
    WORD mid = 0, pid = 0, channels = 0;
    UINT version = 0;
    DWORD formats = 0, support = 0;
    WCHAR product[MAXPNAMELEN + 1] = {};
    MMRESULT res;
    if (output) {
      WAVEOUTCAPSW caps{};
      res = waveOutGetDevCapsW(i, &caps, sizeof caps);
      mid = caps.wMid, pid = caps.wPid, version = caps.vDriverVersion, formats = caps.dwFormats;
      channels = caps.wChannels, support = caps.dwSupport;
      std::memcpy(product, caps.szPname, sizeof caps.szPname);
    } else {
      WAVEINCAPSW caps{};
      res = waveInGetDevCapsW(i, &caps, sizeof caps);
      mid = caps.wMid, pid = caps.wPid, version = caps.vDriverVersion, formats = caps.dwFormats;
      channels = caps.wChannels;
      std::memcpy(product, caps.szPname, sizeof caps.szPname);
    }
    if (res != MMSYSERR_NOERROR) {
      LIST_TRACE(kTraceWarning, output ? "waveOutGetDevCaps() failed (err=%d)" : "waveInGetDevCaps() failed (err=%d)",
        static_cast<int>(res));
      continue;
    }
    char name[kNameBytes];
    CopyUtf8Bounded(product, name);
    LIST_TRACE(kTraceInfo, "%s", equals.c_str());
    LIST_TRACE(kTraceInfo, "Device ID %u:", i);
    LIST_TRACE(kTraceInfo, "manufacturer ID      : %u", static_cast<unsigned>(mid));
    LIST_TRACE(kTraceInfo, "product ID           : %u", static_cast<unsigned>(pid));
    // The driver version holds the major number in its high byte and the minor number in its low
    // byte, so 0x0501 is shown as 5.1.
    LIST_TRACE(kTraceInfo, "version of driver    : %u.%u", (version >> 8) & 0xFF, version & 0xFF);
    LIST_TRACE(kTraceInfo, "product name         : %s", name);
    LIST_TRACE(kTraceInfo, "dwFormats            : 0x%x", formats);
    if (formats & WAVE_FORMAT_48S16)
      LIST_TRACE(kTraceInfo, "  48kHz,stereo,16bit : SUPPORTED");
    else
      LIST_TRACE(kTraceWarning, " 48kHz,stereo,16bit  : *NOT* SUPPORTED");
    if (formats & WAVE_FORMAT_48M16)
      LIST_TRACE(kTraceInfo, "  48kHz,mono,16bit   : SUPPORTED");
    else
      LIST_TRACE(kTraceWarning, " 48kHz,mono,16bit    : *NOT* SUPPORTED");
    LIST_TRACE(kTraceInfo, "wChannels            : %u", static_cast<unsigned>(channels));
    if (output) {
      char line[160];
      snprintf(line, sizeof line, "support flags        : 0x%x ", support);
      std::string s = line;
      // The order follows the bits of dwSupport from bit 0 upwards. A value of 0x2c has bits 2, 3
      // and 5 set and adds (VOLUME), (LRVOLUME) and (SAMPLEACCURATE).
      static const char* const kBits[] = {"(PITCH)", "(PLAYBACKRATE)", "(VOLUME)", "(LRVOLUME)", "(SYNC)", "(SAMPLEACCURATE)"};
      for (int b = 0; b < 6; ++b)
        if (support & (1u << b)) s += kBits[b];
      LIST_TRACE(kTraceInfo, "%s", s.c_str());
    }
  }
}

#undef LIST_TRACE

// Opens the chosen device of a direction with the current channel count.
int32_t AudioDeviceWindowsWave::OpenWaveDevice(bool output, MMRESULT& res) {
  // The channel count is read at this point, so a stereo setting has to be made before the
  // direction is initialised to shape the format of the device.
  const WAVEFORMATEX format = PcmFormat(output ? _playoutChannels : _recordChannels);
  HANDLE handle = nullptr;
  // Hides the difference between the two APIs, so the choice of device below is written once for
  // both directions. No callback is registered: finished headers are found by polling their
  // fields.
  auto open = [&](HANDLE* h, UINT device, DWORD flags) -> MMRESULT {
    if (output) return waveOutOpen(reinterpret_cast<LPHWAVEOUT>(h), device, &format, 0, 0, flags);
    return waveInOpen(reinterpret_cast<LPHWAVEIN>(h), device, &format, 0, 0, flags);
  };
  const bool byIndex = output ? _outputByIndex : _inputByIndex;
  const DefaultDeviceKind type = output ? _outputDeviceType : _inputDeviceType;
  if (byIndex) {
    const uint16_t index = output ? _outputIndex : _inputIndex;
    // With WAVE_FORMAT_QUERY the call only asks whether the device supports the format and opens
    // nothing, hence the null handle. The real open follows only if the answer is yes.
    res = open(nullptr, index, WAVE_FORMAT_QUERY);
    if (res == MMSYSERR_NOERROR) {
      res = open(&handle, index, 0);
      Trace::Write(kTraceInfo, kTraceAudioDevice, _id,
                   output ? "opening output device corresponding to device ID %u"
                          : "opening input device corresponding to device ID %u",
                   static_cast<unsigned>(index));
    }
  } else if (type == kDefaultCommunicationDevice) {
    res = OpenDefaultCommunicationDevice(open, &handle, _id);
  } else if (type == kDefaultDevice) {
    res = open(nullptr, WAVE_MAPPER, WAVE_FORMAT_QUERY);
    if (res == MMSYSERR_NOERROR) {
      res = open(&handle, WAVE_MAPPER, 0);
      Trace::Write(kTraceInfo, kTraceAudioDevice, _id,
                   output ? "opening default output device" : "opening default input device");
    }
  } else {
    res = MMSYSERR_ERROR;
  }
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceError, kTraceAudioDevice, _id, output ? "waveOutOpen() failed (err=%d)" : "waveInOpen() failed (err=%d)",
                 static_cast<int>(res));
    if (output)
      TraceWaveOutError(res);
    else
      TraceWaveInError(res);
    return -1;
  }

  // The device is open from here on. The calls below only gather details for the trace, so their
  // failures are reported and the method still returns 0.
  WCHAR product[MAXPNAMELEN + 1] = {};
  UINT deviceId = 0;
  MMRESULT r;
  if (output) {
    WAVEOUTCAPSW caps{};
    // The capability calls accept an open handle where a device number is expected. This also
    // works for the wave mapper, where the actual number is not known yet.
    r = waveOutGetDevCapsW(reinterpret_cast<UINT_PTR>(handle), &caps, sizeof caps);
    std::memcpy(product, caps.szPname, sizeof caps.szPname);
  } else {
    WAVEINCAPSW caps{};
    r = waveInGetDevCapsW(reinterpret_cast<UINT_PTR>(handle), &caps, sizeof caps);
    std::memcpy(product, caps.szPname, sizeof caps.szPname);
  }
  if (r != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, _id,
                 output ? "waveOutGetDevCaps() failed (err=%d)" : "waveInGetDevCaps() failed (err=%d)", static_cast<int>(r));
    output ? TraceWaveOutError(r) : TraceWaveInError(r);
  }
  r = output ? waveOutGetID(reinterpret_cast<HWAVEOUT>(handle), &deviceId)
             : waveInGetID(reinterpret_cast<HWAVEIN>(handle), &deviceId);
  if (r != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, _id, output ? "waveOutGetID() failed (err=%d)" : "waveInGetID() failed (err=%d)",
                 static_cast<int>(r));
    output ? TraceWaveOutError(r) : TraceWaveInError(r);
  }
  char name[kNameBytes];
  CopyUtf8Bounded(product, name);
  Trace::Write(kTraceInfo, kTraceAudioDevice, _id, "utilized device ID : %u", deviceId);
  Trace::Write(kTraceInfo, kTraceAudioDevice, _id, "product name       : %s", name);
  if (output)
    _hWaveOut = reinterpret_cast<HWAVEOUT>(handle);
  else
    _hWaveIn = reinterpret_cast<HWAVEIN>(handle);
  return 0;
}

int32_t AudioDeviceWindowsWave::PlayoutIsAvailable(bool& available) {
  {
    // A playout that runs or stands ready answers for itself and is left
    // as it is: the test below would stop it.
    Lock l(_deviceLock);
    if (_playoutRuns || _outputOpen) {
      available = true;
      return 0;
    }
  }
  // The test really opens the chosen device and closes it again. Without a chosen device
  // InitPlayout fails and the answer is false, and StopPlayout then finds nothing open and does
  // nothing.
  available = InitPlayout() != -1;
  StopPlayout();
  return 0;
}

int32_t AudioDeviceWindowsWave::RecordingIsAvailable(bool& available) {
  {
    // A capture that runs or stands ready answers for itself and is left
    // as it is: the test below would stop it.
    Lock l(_deviceLock);
    if (_recordingRuns || _inputOpen) {
      available = true;
      return 0;
    }
  }
  // Works like the playout test. No header has been prepared at this stage, so StopRecording only
  // has to stop, reset and close the device.
  available = InitRecording() != -1;
  StopRecording();
  return 0;
}

int32_t AudioDeviceWindowsWave::InitPlayout() {
  Lock l(_deviceLock);
  // A running playout is refused with -1, while one that is open but not started counts as success
  // and is left as it is.
  if (_playoutRuns) return -1;
  if (!_outputChosen) return -1;
  if (_outputOpen) return 0;
  // The mixer is needed only for volume and mute. Playout goes on without it, so a failure is just
  // a warning.
  if (InitSpeaker() == -1) Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "InitSpeaker() failed");
  TraceDeviceList(true);
  if (HWAVEOUT old = _hWaveOut.exchange(nullptr)) {
    const MMRESULT res = waveOutClose(old);
    if (res != MMSYSERR_NOERROR) {
      Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "waveOutClose() failed (err=%d)", static_cast<int>(res));
      TraceWaveOutError(res);
    }
  }
  MMRESULT res = MMSYSERR_NOERROR;
  if (OpenWaveDevice(true, res) == -1) return -1;

  const HWAVEOUT h = _hWaveOut;
  for (int i = 0; i < kHeaders; ++i) {
    WAVEHDR& hdr = _outHeaders[i];
    hdr.lpData = reinterpret_cast<char*>(_outBuffers[i]);
    // 480 frames of 2 bytes, which is 10 ms at 48 kHz: 960 bytes in mono and 1920 in stereo. The
    // delay calculation counts a queued header as 10 ms and depends on this length.
    hdr.dwBufferLength = 960u * _playoutChannels;
    hdr.dwFlags = 0;
    hdr.dwLoops = 0;
    std::memset(_outBuffers[i], 0, kBufferBytes);
    res = waveOutPrepareHeader(h, &hdr, sizeof(WAVEHDR));
    if (res != MMSYSERR_NOERROR) {
      Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "waveOutPrepareHeader(%d) failed (err=%d)", i, static_cast<int>(res));
      TraceWaveOutError(res);
    }
    if (LoadFlags(hdr) != WHDR_PREPARED)
      Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "waveOutPrepareHeader(%d) failed (dwFlags != WHDR_PREPARED)", i);
  }

  _playCheckIntervalMs = 10;
  // The fill target starts at 80 ms with a floor of 25 ms, and the floor may grow to 65 ms.
  // PlayProc moves the first two as the queue runs dry or stays full.
  _playBufDelay = 80;
  _minPlayBufDelay = 25;
  _maxMinPlayBufDelay = 65;
  _emptyPlayoutCount = 0;
  _useHeader = 0;
  _introPhase = 1;
  // Counts calls of PlayProc, not milliseconds. A start at 1700 is above 30, so the target may
  // rise at once, and it takes 301 calls to pass 2000 and lower the target for the first time.
  _adaptHoldCounter = 1700;
  _playHeaderIndex = 0;
  // A newly opened device counts its position from zero, so the written count has to start there
  // too. Their difference is taken as the amount still queued.
  _writtenSamples = 0;
  _writtenSamplesOld = 0;
  _playedSamplesOld = 0;
  _lastPlayDelayMs = 0;
  _lastRecDelayMs = 0;
  // Set last, because StartHandshake reads it without the lock and must not see a device whose
  // headers are unprepared.
  _outputOpen = true;
  Trace::Write(kTraceInfo, kTraceUtility, _id, "initial playout status: _playBufDelay=%d, _minPlayBufDelay=%d",
               static_cast<int>(_playBufDelay), static_cast<int>(_minPlayBufDelay));
  return 0;
}

int32_t AudioDeviceWindowsWave::InitRecording() {
  Lock l(_deviceLock);
  if (_recordingRuns) return -1;
  if (!_inputChosen) return -1;
  if (_inputOpen) return 0;
  // The load figures are cleared here, so a recording does not begin with the average of an
  // earlier one.
  _cpuLoadAverage = 0;
  _playTimeAccum = 0;
  if (InitMicrophone() == -1) Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "InitMicrophone() failed");
  TraceDeviceList(false);
  if (HWAVEIN old = _hWaveIn.exchange(nullptr)) {
    const MMRESULT res = waveInClose(old);
    if (res != MMSYSERR_NOERROR) {
      Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "waveInClose() failed (err=%d)", static_cast<int>(res));
      TraceWaveInError(res);
    }
  }
  MMRESULT res = MMSYSERR_NOERROR;
  if (OpenWaveDevice(false, res) == -1) return -1;
  _recQueuedCount = 0;
  _recHeaderIndex = 0;
  // The capture headers are not prepared yet. PrepareStartRecording does that on the audio thread,
  // which is why StopRecording unprepares them only if recording was running.
  _inputOpen = true;
  return 0;
}

bool AudioDeviceWindowsWave::PlayoutIsInitialized() { return _outputOpen; }
bool AudioDeviceWindowsWave::RecordingIsInitialized() { return _inputOpen; }
bool AudioDeviceWindowsWave::Playing() { return _playoutRuns; }
bool AudioDeviceWindowsWave::Recording() { return _recordingRuns; }

// The caller raises a request and waits; the audio thread prepares the start
// at its next cycle. No lock is held here, so that the thread can take it.
int32_t AudioDeviceWindowsWave::StartHandshake(bool output) {
  std::atomic<bool>& open = output ? _outputOpen : _inputOpen;
  std::atomic<bool>& runs = output ? _playoutRuns : _recordingRuns;
  std::atomic<bool>& request = output ? _playStartRequested : _recStartRequested;
  Event* started = output ? _playoutStartedEvent : _recordStartedEvent;
  // The direction must have been initialised. Init must have run as well, since without an audio
  // thread nobody answers the request and the wait lasts the full 10 seconds.
  if (!open) return -1;
  if (runs) return 0;
  // Removes a signal left by an earlier start that was answered after its caller had given up.
  // Left in place, it would end the wait below before the request is handled.
  started->Reset();
  request = true;
  const EventTypeWrapper r = started->Wait(kStartWaitMs);
  if (r == kEventTimeout) {
    // Withdrawn before the direction is closed, so the audio thread does not start it later with
    // no one waiting. The caller has to initialise the direction again before another attempt.
    request = false;
    if (output)
      StopPlayout();
    else
      StopRecording();
    Trace::Write(kTraceError, kTraceAudioDevice, _id, output ? "failed to activate playout" : "failed to activate recording");
    return -1;
  }
  // The event alone is not enough, because another thread may have stopped the direction between
  // the signal and this check.
  if (runs) return 0;
  Trace::Write(kTraceError, kTraceAudioDevice, _id, output ? "failed to activate playing" : "failed to activate recording");
  return -1;
}

int32_t AudioDeviceWindowsWave::StartPlayout() { return StartHandshake(true); }
int32_t AudioDeviceWindowsWave::StartRecording() { return StartHandshake(false); }

int32_t AudioDeviceWindowsWave::StopPlayout() {
  Lock l(_deviceLock);
  if (!_outputOpen) return 0;
  const HWAVEOUT h = _hWaveOut;
  if (!h) return -1;
  // The flags change under the lock, so the audio thread starts no further playout work on this
  // device in its next cycle.
  _outputOpen = false;
  _playoutRuns = false;
  _lastPlayDelayMs = 0;
  _lastRecDelayMs = 0;
  // The reset hands all queued headers back. It must come before the loop, since a header still in
  // the queue cannot be unprepared, and a device with queued headers cannot be closed.
  MMRESULT res = waveOutReset(h);
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "waveOutReset() failed (err=%d)", static_cast<int>(res));
    TraceWaveOutError(res);
  }
  for (int i = 0; i < kHeaders; ++i) {
    res = waveOutUnprepareHeader(h, &_outHeaders[i], sizeof(WAVEHDR));
    if (res != MMSYSERR_NOERROR) {
      Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "waveOutUnprepareHeader() failed (err=%d)", static_cast<int>(res));
      TraceWaveOutError(res);
    }
  }
  res = waveOutClose(h);
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "waveOutClose() failed (err=%d)", static_cast<int>(res));
    TraceWaveOutError(res);
  }
  // PlayProc looks at this handle after it has taken the lock again. Null tells it that playout
  // was stopped while it was outside the lock.
  _hWaveOut = nullptr;
  Trace::Write(kTraceInfo, kTraceAudioDevice, _id, "_hWaveOut is now set to NULL");
  return 0;
}

int32_t AudioDeviceWindowsWave::StopRecording() {
  Lock l(_deviceLock);
  if (!_inputOpen) return 0;
  const HWAVEIN h = _hWaveIn;
  if (!h) return -1;
  // Read before the flag is cleared, because it decides below whether there are prepared headers
  // to release.
  const bool wasRecording = _recordingRuns;
  _inputOpen = false;
  _recordingRuns = false;
  auto check = [&](MMRESULT res, const char* text) {
    if (res == MMSYSERR_NOERROR) return;
    Trace::Write(kTraceWarning, kTraceAudioDevice, _id, text, static_cast<int>(res));
    TraceWaveInError(res);
  };
  check(waveInStop(h), "waveInStop() failed (err=%d)");
  // Returns the buffers that are still waiting for data. Only after that can their headers be
  // unprepared and the device be closed.
  check(waveInReset(h), "waveInReset() failed (err=%d)");
  if (wasRecording) {
    Trace::Write(kTraceInfo, kTraceAudioDevice, _id, "waveInUnprepareHeader() will be performed");
    for (int i = 0; i < kHeaders; ++i)
      check(waveInUnprepareHeader(h, &_inHeaders[i], sizeof(WAVEHDR)), "waveInUnprepareHeader() failed (err=%d)");
  }
  check(waveInClose(h), "waveInClose() failed (err=%d)");
  _hWaveIn = nullptr;
  Trace::Write(kTraceInfo, kTraceAudioDevice, _id, "_hWaveIn is now set to NULL");
  return 0;
}

int32_t AudioDeviceWindowsWave::SetAGC(bool enable) {
  // Only the flag changes here. It makes the level reader thread pass the microphone level to the
  // buffer and makes RecProc act on the level the buffer asks for.
  _agcEnabled = enable;
  return 0;
}
bool AudioDeviceWindowsWave::AGC() { return _agcEnabled; }

// ---- wave-out volume ----

// Whether the open playout device (or, with none open, the default one) has
// a wave volume control; the caller holds the device lock.
bool AudioDeviceWindowsWave::WaveOutHasVolume(HWAVEOUT h) {
  if (!h) Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "no open playout device exists => using default");
  // Zeroed, so that a failed query leaves no support bits set and ends in the answer false.
  WAVEOUTCAPSW caps{};
  const MMRESULT res = waveOutGetDevCapsW(reinterpret_cast<UINT_PTR>(h), &caps, sizeof caps);
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "waveOutGetDevCaps() failed (err=%d)", static_cast<int>(res));
    TraceWaveOutError(res);
  }
  if (!(caps.dwSupport & WAVECAPS_VOLUME)) {
    Trace::Write(kTraceError, kTraceAudioDevice, _id, "device does not support volume control using the Wave API");
    return false;
  }
  if (!(caps.dwSupport & WAVECAPS_LRVOLUME))
    Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "device does not support volume control on both channels");
  return true;
}

int32_t AudioDeviceWindowsWave::SetWaveOutVolume(uint16_t volumeLeft, uint16_t volumeRight) {
  Lock l(_deviceLock);
  HWAVEOUT h = _hWaveOut;
  if (!WaveOutHasVolume(h)) return -1;
  // The left channel goes into the low word and the right channel into the high word: left 0x4000
  // and right 0xFFFF give 0xFFFF4000. WaveOutVolume takes the value apart in the same way.
  const DWORD volume = (static_cast<DWORD>(volumeRight) << 16) | volumeLeft;
  const MMRESULT res = waveOutSetVolume(h, volume);
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceError, kTraceAudioDevice, _id, "waveOutSetVolume() failed (err=%d)", static_cast<int>(res));
    TraceWaveOutError(res);
    return -1;
  }
  return 0;
}

int32_t AudioDeviceWindowsWave::WaveOutVolume(uint16_t& volumeLeft, uint16_t& volumeRight) {
  Lock l(_deviceLock);
  HWAVEOUT h = _hWaveOut;
  if (!WaveOutHasVolume(h)) return -1;
  DWORD volume = 0;
  const MMRESULT res = waveOutGetVolume(h, &volume);
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceError, kTraceAudioDevice, _id, "waveOutGetVolume() failed (err=%d)", static_cast<int>(res));
    TraceWaveOutError(res);
    return -1;
  }
  volumeLeft = static_cast<uint16_t>(volume & 0xFFFF);
  volumeRight = static_cast<uint16_t>(volume >> 16);
  return 0;
}

// ---- mixer lines ----

int32_t AudioDeviceWindowsWave::InitSpeaker() {
  // InitPlayout calls this with the lock already held, so the lock has to be one that the same
  // thread can take twice.
  Lock l(_deviceLock);
  if (_playoutRuns) return -1;
  if (_mixer.EnumerateSpeakers() == -1) return -1;
  // Follows the choice made for the wave device, so the volume controls belong to the same output
  // as the sound.
  const int32_t r = _outputByIndex ? _mixer.OpenSpeaker(_outputIndex) : _mixer.OpenSpeaker(_outputDeviceType);
  return r == -1 ? -1 : 0;
}

int32_t AudioDeviceWindowsWave::InitMicrophone() {
  Lock l(_deviceLock);
  if (_recordingRuns) return -1;
  if (_mixer.EnumerateMicrophones() == -1) return -1;
  const int32_t r = _inputByIndex ? _mixer.OpenMicrophone(_inputIndex) : _mixer.OpenMicrophone(_inputDeviceType);
  if (r == -1) return -1;
  uint32_t maxVol = 0, minVol = 0;
  if (_mixer.MaxMicrophoneVolume(maxVol) == -1) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "  unable to retrieve max microphone volume");
    // A maximum of 0 stands for unknown, and MaxMicrophoneVolume turns it into a failure. A
    // minimum of 0 is an ordinary value and is reported as it is.
    maxVol = 0;
  }
  _micVolumeMax = maxVol;
  if (_mixer.MinMicrophoneVolume(minVol) == -1) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "  unable to retrieve min microphone volume");
    minVol = 0;
  }
  _micVolumeMin = minVol;
  return 0;
}

bool AudioDeviceWindowsWave::SpeakerIsInitialized() { return _mixer.SpeakerIsInitialized(); }
bool AudioDeviceWindowsWave::MicrophoneIsInitialized() { return _mixer.MicrophoneIsInitialized(); }

int32_t AudioDeviceWindowsWave::SpeakerIsAvailable(bool& available) {
  // InitSpeaker refuses while playout runs, so the answer is then false. On success the line is
  // closed again, even if it was open before, and a caller that needs it must call InitSpeaker
  // once more.
  available = InitSpeaker() != -1;
  if (available) _mixer.CloseSpeaker();
  return 0;
}

int32_t AudioDeviceWindowsWave::MicrophoneIsAvailable(bool& available) {
  available = InitMicrophone() != -1;
  if (available) _mixer.CloseMicrophone();
  return 0;
}

// Opens the mixer of one side for the question, asks whether it has the
// control, and closes it again; a side that cannot be opened has none.
int32_t AudioDeviceWindowsWave::MixerControlIsAvailable(bool output, int32_t (AudioMixerManager::*query)(bool&),
                                                        bool& available) {
  // One routine serves all the questions about volume, mute and boost, with the mixer method
  // passed in as a pointer. A side that cannot be opened is reported as not available, not as an
  // error.
  if ((output ? InitSpeaker() : InitMicrophone()) == -1) {
    available = false;
    return 0;
  }
  // Starts as false and the result code of the query is ignored, so a query that fails without an
  // answer counts as not available.
  bool a = false;
  (_mixer.*query)(a);
  available = a;
  if (output)
    _mixer.CloseSpeaker();
  else
    _mixer.CloseMicrophone();
  return 0;
}

int32_t AudioDeviceWindowsWave::SpeakerVolumeIsAvailable(bool& available) {
  return MixerControlIsAvailable(true, &AudioMixerManager::SpeakerVolumeIsAvailable, available);
}

int32_t AudioDeviceWindowsWave::SpeakerMuteIsAvailable(bool& available) {
  return MixerControlIsAvailable(true, &AudioMixerManager::SpeakerMuteIsAvailable, available);
}

int32_t AudioDeviceWindowsWave::MicrophoneVolumeIsAvailable(bool& available) {
  return MixerControlIsAvailable(false, &AudioMixerManager::MicrophoneVolumeIsAvailable, available);
}

int32_t AudioDeviceWindowsWave::MicrophoneMuteIsAvailable(bool& available) {
  return MixerControlIsAvailable(false, &AudioMixerManager::MicrophoneMuteIsAvailable, available);
}

int32_t AudioDeviceWindowsWave::MicrophoneBoostIsAvailable(bool& available) {
  return MixerControlIsAvailable(false, &AudioMixerManager::MicrophoneBoostIsAvailable, available);
}

int32_t AudioDeviceWindowsWave::SetSpeakerVolume(uint32_t volume) { return _mixer.SetSpeakerVolume(volume); }
int32_t AudioDeviceWindowsWave::SpeakerVolume(uint32_t& volume) { return _mixer.SpeakerVolume(volume); }
int32_t AudioDeviceWindowsWave::MaxSpeakerVolume(uint32_t& maxVolume) { return _mixer.MaxSpeakerVolume(maxVolume); }
int32_t AudioDeviceWindowsWave::MinSpeakerVolume(uint32_t& minVolume) { return _mixer.MinSpeakerVolume(minVolume); }
int32_t AudioDeviceWindowsWave::SpeakerVolumeStepSize(uint16_t& stepSize) { return _mixer.SpeakerVolumeStepSize(stepSize); }
int32_t AudioDeviceWindowsWave::SetMicrophoneVolume(uint32_t volume) { return _mixer.SetMicrophoneVolume(volume); }

int32_t AudioDeviceWindowsWave::MicrophoneVolume(uint32_t& volume) {
  uint32_t level = 0;
  // Read into a local first, so the caller's variable keeps its value when the mixer fails.
  if (_mixer.MicrophoneVolume(level) == -1) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "failed to retrive current microphone level");
    return -1;
  }
  volume = level;
  return 0;
}

int32_t AudioDeviceWindowsWave::MaxMicrophoneVolume(uint32_t& maxVolume) {
  Lock l(_deviceLock);
  if (_micVolumeMax == 0) return -1;
  maxVolume = _micVolumeMax;
  return 0;
}

int32_t AudioDeviceWindowsWave::MinMicrophoneVolume(uint32_t& minVolume) {
  Lock l(_deviceLock);
  minVolume = _micVolumeMin;
  return 0;
}

int32_t AudioDeviceWindowsWave::MicrophoneVolumeStepSize(uint16_t& stepSize) {
  return _mixer.MicrophoneVolumeStepSize(stepSize);
}
int32_t AudioDeviceWindowsWave::SetSpeakerMute(bool enable) { return _mixer.SetSpeakerMute(enable); }
int32_t AudioDeviceWindowsWave::SpeakerMute(bool& enabled) { return _mixer.SpeakerMute(enabled); }
int32_t AudioDeviceWindowsWave::SetMicrophoneMute(bool enable) { return _mixer.SetMicrophoneMute(enable); }
int32_t AudioDeviceWindowsWave::MicrophoneMute(bool& enabled) { return _mixer.MicrophoneMute(enabled); }
int32_t AudioDeviceWindowsWave::SetMicrophoneBoost(bool enable) { return _mixer.SetMicrophoneBoost(enable); }
int32_t AudioDeviceWindowsWave::MicrophoneBoost(bool& enabled) { return _mixer.MicrophoneBoost(enabled); }

// ---- channels, buffer, delays, flags ----

int32_t AudioDeviceWindowsWave::StereoPlayoutIsAvailable(bool& available) {
  available = true;
  return 0;
}
int32_t AudioDeviceWindowsWave::SetStereoPlayout(bool enable) {
  Lock l(_deviceLock);
  // Takes effect with the next InitPlayout, which uses it for the format and the header lengths.
  // Write sizes its blocks from the same field, so the setting belongs before the device is
  // opened.
  _playoutChannels = enable ? 2 : 1;
  return 0;
}
int32_t AudioDeviceWindowsWave::StereoPlayout(bool& enabled) {
  Lock l(_deviceLock);
  enabled = _playoutChannels == 2;
  return 0;
}
int32_t AudioDeviceWindowsWave::StereoRecordingIsAvailable(bool& available) {
  available = true;
  return 0;
}
int32_t AudioDeviceWindowsWave::SetStereoRecording(bool enable) {
  Lock l(_deviceLock);
  _recordChannels = enable ? 2 : 1;
  return 0;
}
int32_t AudioDeviceWindowsWave::StereoRecording(bool& enabled) {
  Lock l(_deviceLock);
  enabled = _recordChannels == 2;
  return 0;
}

int32_t AudioDeviceWindowsWave::SetPlayoutBuffer(PlayoutBufferMode type, uint16_t sizeMS) {
  Lock l(_deviceLock);
  _playoutBufferType = type;
  // The size counts only in fixed mode. In adaptive mode it is ignored, because PlayProc works out
  // its own target, and PlayoutBuffer then reports that target.
  if (type == kFixedPlayoutBuffer) _playBufDelayFixed = sizeMS;
  return 0;
}

int32_t AudioDeviceWindowsWave::PlayoutBuffer(PlayoutBufferMode& type, uint16_t& sizeMS) {
  Lock l(_deviceLock);
  type = _playoutBufferType;
  sizeMS = type == kAdaptivePlayoutBuffer ? _playBufDelay : _playBufDelayFixed;
  return 0;
}

int32_t AudioDeviceWindowsWave::PlayoutDelay(uint16_t& delayMS) {
  Lock l(_deviceLock);
  // The figure comes from the last block that RecProc handled. It is therefore refreshed only
  // while recording runs, and it is 0 after playout has been stopped or initialised.
  delayMS = static_cast<uint16_t>(_lastPlayDelayMs);
  return 0;
}

int32_t AudioDeviceWindowsWave::RecordingDelay(uint16_t& delayMS) {
  Lock l(_deviceLock);
  delayMS = static_cast<uint16_t>(_lastRecDelayMs);
  return 0;
}

int32_t AudioDeviceWindowsWave::CPULoad(uint16_t& load) {
  // The average is a fraction, so a load of 0.1 is reported as 10 percent.
  load = static_cast<uint16_t>(100 * _cpuLoadAverage.load());
  return 0;
}

// A raised flag stays until its Clear method runs. A condition that occurs several times before
// that is reported once.
bool AudioDeviceWindowsWave::PlayoutWarning() { return _playoutWarning != 0; }
bool AudioDeviceWindowsWave::PlayoutError() { return _playoutError != 0; }
bool AudioDeviceWindowsWave::RecordingWarning() { return _recordingWarning != 0; }
bool AudioDeviceWindowsWave::RecordingError() { return _recordingError != 0; }
void AudioDeviceWindowsWave::ClearPlayoutWarning() { _playoutWarning = 0; }
void AudioDeviceWindowsWave::ClearPlayoutError() { _playoutError = 0; }
void AudioDeviceWindowsWave::ClearRecordingWarning() { _recordingWarning = 0; }
void AudioDeviceWindowsWave::ClearRecordingError() { _recordingError = 0; }

// ---- microphone level threads ----

DWORD AudioDeviceWindowsWave::GetVolumeThreadEntry(LPVOID self) {
  return static_cast<AudioDeviceWindowsWave*>(self)->DoGetCaptureVolumeThread();
}

DWORD AudioDeviceWindowsWave::SetVolumeThreadEntry(LPVOID self) {
  return static_cast<AudioDeviceWindowsWave*>(self)->DoSetCaptureVolumeThread();
}

DWORD AudioDeviceWindowsWave::DoGetCaptureVolumeThread() {
  for (;;) {
    // The wait on the shutdown event is also the pause between two readings, so the thread ends
    // promptly when asked and does not sleep out its second.
    const DWORD r = WaitForSingleObject(_shutdownGetVolumeEvent, kMicLevelPollMs);
    if (r == WAIT_OBJECT_0) return 0;
    if (r != WAIT_TIMEOUT) {
      Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "  unknown wait termination on get volume thread");
      return static_cast<DWORD>(-1);
    }
    if (!AGC()) continue;
    uint32_t level = 0;
    if (MicrophoneVolume(level) != 0) continue;
    // The level was read without the device lock, so a slow mixer does not hold up the audio
    // thread. The lock covers only the use of the buffer pointer.
    Lock l(_deviceLock);
    if (_audioBuffer) _audioBuffer->SetCurrentMicLevel(level);
  }
}

DWORD AudioDeviceWindowsWave::DoSetCaptureVolumeThread() {
  // When both events are signalled, the wait reports the one with the lowest index. Shutdown
  // stands first and so wins over a pending level change.
  const HANDLE events[2] = {_shutdownSetVolumeEvent, _setVolumeEvent};
  for (;;) {
    const DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) return 0;
    if (r != WAIT_OBJECT_0 + 1) {
      Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "  unknown wait termination on set volume thread");
      return static_cast<DWORD>(-1);
    }
    uint32_t level;
    {
      Lock l(_deviceLock);
      // Only the latest level is kept. If RecProc asks twice before this thread wakes, the event
      // releases it once and the newer value is applied.
      level = _pendingMicLevel;
    }
    if (SetMicrophoneVolume(level) == -1)
      Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "  the required modification of the microphone volume failed");
  }
}

// ---- the audio thread ----

bool AudioDeviceWindowsWave::ThreadFunc(void* self) { return static_cast<AudioDeviceWindowsWave*>(self)->ThreadProcess(); }

// One cycle of the audio thread. It returns true on every path, also after a fault, so the thread
// ends only when it is told to through SetNotAlive.
bool AudioDeviceWindowsWave::ThreadProcess() {
  // Besides the timer, Init, Terminate and the destructor may set this event to wake the thread.
  // The limit of one second keeps the thread responsive even if the timer fails.
  switch (_timerEvent->Wait(1000)) {
    case kEventSignaled:
      break;
    case kEventError:
      Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "EventWrapper::Wait() failed => restarting timer");
      _timerEvent->StopTimer();
      _timerEvent->StartTimer(true, kTimerPeriodMs);
      return true;
    case kEventTimeout:
      return true;
  }
  const uint32_t time = timeGetTime();

  // PrepareStartPlayout takes the lock itself. If it fails, the request stays raised and is tried
  // again in the next cycle, until StartHandshake gives up and withdraws it.
  if (_playStartRequested && PrepareStartPlayout() == 0) {
    Lock l(_deviceLock);
    // The time stamps move to this cycle, so that the idle time before the start is not taken for
    // a late timer or a missed block.
    _lastTimerTick = time;
    _lastPlayProcTime = time;
    _playStartRequested = false;
    _playoutRuns = true;
    // Signalled after _playoutRuns is set, because the waiting caller checks that flag as soon as
    // it wakes.
    _playoutStartedEvent->Set();
  }
  if (_recStartRequested && PrepareStartRecording() == 0) {
    Lock l(_deviceLock);
    _lastTimerTick = time;
    _lastRecProcTime = time;
    _prevRecByteCheckTime = time;
    _recStartRequested = false;
    _recordingRuns = true;
    _recordStartedEvent->Set();
  }

  Lock l(_deviceLock);
  // Both distances are taken before any work is done, since the processing below moves the time
  // stamps. Unsigned subtraction stays correct when the millisecond clock wraps to 0.
  const uint32_t playDiff = _playoutRuns ? time - _lastPlayProcTime : 0;
  const uint32_t recDiff = _recordingRuns ? time - _lastRecProcTime : 0;
  if (_playoutRuns || _recordingRuns) RestartTimerIfNeeded(time);

  // With an interval of 10 ms, a distance of 10 runs the first step only, and a distance of 14
  // runs both and may queue two blocks. _playoutRuns is tested again for each step because
  // PlayProc releases the lock and playout may be stopped meanwhile.
  for (int step = 0; step < 2; ++step) {
    // A second step catches up after a late cycle.
    if (!_playoutRuns || (step == 0 ? playDiff < _playCheckIntervalMs : playDiff <= 12)) continue;
    int64_t consumed = 0;
    if (PlayProc(consumed) == -1) Trace::Write(kTraceError, kTraceAudioDevice, _id, "PlayProc() failed");
    _lastPlayProcTime = time;
    // Time spent on playout is collected here and added to the load at the next recorded block.
    _playTimeAccum += consumed;
  }

  if (_recordingRuns && recDiff > 4) {
    // Used only to trace that ten blocks were waiting. It does not end the loop, which runs until
    // RecProc finds no more data or fails.
    uint16_t maxIter = 10;
    int32_t nRecordedBytes = 0;
    int64_t consumed = 0;
    while ((nRecordedBytes = RecProc(consumed)) > 0) {
      --maxIter;
      _recBytesSinceCheck += static_cast<uint32_t>(nRecordedBytes);
      if (consumed != 0 && _perfCounterFrequency != 0) {
        // Settles at the share of a 10 ms block spent on audio work. If each block costs 1 ms,
        // 0.001 is added per block, and with the factor 0.99 the sum approaches 0.001 / 0.01 =
        // 0.1, or 10 percent.
        const double load = 0.99 * static_cast<double>(_cpuLoadAverage.load()) +
                            static_cast<double>(consumed + _playTimeAccum) / static_cast<double>(_perfCounterFrequency);
        _cpuLoadAverage = static_cast<float>(load);
        _playTimeAccum = 0;
      }
      if (maxIter == 0)
        Trace::Write(kTraceInfo, kTraceAudioDevice, _id, "failed to compensate for reduced MM-timer resolution");
    }
    if (nRecordedBytes == -1) Trace::Write(kTraceError, kTraceAudioDevice, _id, "RecProc() failed");
    // Tested again, because recording may have been stopped while RecProc had the lock released.
    if (_recordingRuns) {
      _lastRecProcTime = time;
      MonitorRecording(time);
    }
  }
  if (!_recordingRuns) {
    // Moves along while nothing is recorded, so the idle time does not count towards the limits in
    // MonitorRecording.
    _prevRecByteCheckTime = time;
    _cpuLoadAverage = 0;
  }
  return true;
}

int32_t AudioDeviceWindowsWave::PrepareStartPlayout() {
  Lock l(_deviceLock);
  if (!_hWaveOut) return -1;
  int8_t zeros[kBufferBytes] = {};
  // Three blocks of silence give the device a lead of 30 ms before the first real block is
  // requested. Write accepts them although playout is not marked as running, since it asks only
  // whether the device is open.
  for (int i = 0; i < 3; ++i) Write(zeros, kBlockFrames);
  _playoutWarning = 0;
  _playoutError = 0;
  _playTimeAccum = 0;
  // The clock comparison in GetPlayoutBufferDelay starts afresh, and the hold counter keeps its
  // first readings out of the average.
  _clockDiffMean = 0;
  _clockPrevY = 0;
  _clockHoldCounter = 20;
  _lastPlayoutCheckTime = 0;
  return 0;
}

int32_t AudioDeviceWindowsWave::PrepareStartRecording() {
  Lock l(_deviceLock);
  const HWAVEIN h = _hWaveIn;
  if (!h) return -1;
  _playTimeAccum = 0;
  _recBytesSinceCheck = 0;
  // A header goes back to the driver four blocks after it was read. RecProc raises this distance
  // when the driver refuses a header.
  _recPutBackDelay = 4;
  MMTIME mmtime{};
  mmtime.wType = TIME_SAMPLES;
  MMRESULT res = waveInGetPosition(h, &mmtime, sizeof mmtime);
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "waveInGetPosition(TIME_SAMPLES) failed (err=%d)", static_cast<int>(res));
    TraceWaveInError(res);
  }
  // The read count starts at the device's own position, so the difference between the two is the
  // amount recorded but not yet read.
  _readSamples = mmtime.u.sample;
  _rec_samples_old = _readSamples;
  _wrapCounter = 0;
  for (int i = 0; i < kHeaders; ++i) {
    WAVEHDR& hdr = _inHeaders[i];
    hdr.lpData = reinterpret_cast<char*>(_inBuffers[i]);
    hdr.dwBufferLength = 960u * _recordChannels;
    hdr.dwFlags = 0;
    // RecProc takes 0 as the sign that a header holds no data yet, so an old value here would be
    // read as sound.
    hdr.dwBytesRecorded = 0;
    hdr.dwUser = 0;
    std::memset(_inBuffers[i], 0, kBufferBytes);
    res = waveInPrepareHeader(h, &hdr, sizeof(WAVEHDR));
    if (res != MMSYSERR_NOERROR) {
      Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "waveInPrepareHeader(%d) failed (err=%d)", i, static_cast<int>(res));
      TraceWaveInError(res);
    }
    // All headers are queued before waveInStart, so the first samples already have a place to go.
    // Failures here are traced, and the start is still reported as successful.
    res = waveInAddBuffer(h, &hdr, sizeof(WAVEHDR));
    if (res != MMSYSERR_NOERROR) {
      Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "waveInAddBuffer(%d) failed (err=%d)", i, static_cast<int>(res));
      TraceWaveInError(res);
    }
  }
  res = waveInStart(h);
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "waveInStart() failed (err=%d)", static_cast<int>(res));
    TraceWaveInError(res);
  }
  return 0;
}

// Adds a block when the queue is below its target and adapts that target. The caller must hold the
// device lock exactly once: the lock can be taken repeatedly by one thread, and with a second
// level the unlock below would not really release it.
int32_t AudioDeviceWindowsWave::PlayProc(int64_t& consumedTime) {
  consumedTime = 0;
  ++_adaptHoldCounter;
  uint32_t written = 0, played = 0;
  const int32_t remaining = GetPlayoutBufferDelay(written, played);
  const int32_t threshold = _playoutBufferType == kAdaptivePlayoutBuffer ? _playBufDelay : _playBufDelayFixed;

  // With a target of 80 ms, a block is added below 89 ms, nothing happens at 89 ms, and above that
  // the queue is only checked again sooner. At least 9 ms of slack keeps blocks of 10 ms from
  // switching back and forth around the target.
  if (remaining < threshold + 9) {
    _playCheckIntervalMs = 5;
    if (remaining == 0) {
      Trace::Write(kTraceInfo, kTraceUtility, _id, "playout buffer is empty => we must adapt...");
      // Starting from 80 and 25, three empty readings without recovery raise the target to 95, 110
      // and 140 and the floor to 35, 55 and 80, which is then cut to 65. A counter of 50 allows
      // the next rise at once, while 0 after the third holds it off for 31 calls.
      if (_adaptHoldCounter > 30) {
        ++_emptyPlayoutCount;
        if (_emptyPlayoutCount == 2) {
          _playBufDelay += 15;
          _minPlayBufDelay += 20;
          _adaptHoldCounter = 50;
          Trace::Write(kTraceDebug, kTraceUtility, _id,
                       "New playout states (er=0,erZero=2): minPlayBufDelay=%u, playBufDelay=%u",
                       static_cast<unsigned>(_minPlayBufDelay), static_cast<unsigned>(_playBufDelay));
        } else if (_emptyPlayoutCount == 3) {
          _playBufDelay += 30;
          _minPlayBufDelay += 25;
          _emptyPlayoutCount = 0;
          _adaptHoldCounter = 0;
          Trace::Write(kTraceDebug, kTraceUtility, _id,
                       "New playout states (er=0, erZero=3): minPlayBufDelay=%u, playBufDelay=%u",
                       static_cast<unsigned>(_minPlayBufDelay), static_cast<unsigned>(_playBufDelay));
        } else {
          _minPlayBufDelay += 10;
          _playBufDelay += 15;
          _adaptHoldCounter = 50;
          Trace::Write(kTraceDebug, kTraceUtility, _id,
                       "New playout states (er=0, erZero=1): minPlayBufDelay=%u, playBufDelay=%u",
                       static_cast<unsigned>(_minPlayBufDelay), static_cast<unsigned>(_playBufDelay));
        }
      }
    } else if (remaining < _minPlayBufDelay) {
      if (_adaptHoldCounter > 30) {
        _playBufDelay += 10;
        // In the first phase the counter is not reset, so the target may rise on successive calls
        // and find its level quickly. Later a rise must wait until 31 more calls have passed.
        if (_introPhase == 0) _adaptHoldCounter = 0;
        Trace::Write(kTraceDebug, kTraceUtility, _id, "Playout threshold is increased: playBufDelay=%u",
                     static_cast<unsigned>(_playBufDelay));
      }
    } else {
      _emptyPlayoutCount = 0;
      // Close to the target the usual interval of 10 ms is enough. Further below it the interval
      // stays at 5 ms, so the queue fills faster than it is played.
      if (remaining >= threshold - 9) _playCheckIntervalMs = 10;
    }

    const int64_t t1 = PerfCounter();
    // The pointer is copied while the lock is held, since the member may change once the lock is
    // released.
    AudioDeviceBuffer* buffer = _audioBuffer;
    // The request runs code outside this device that may take long or call back into it. With the
    // lock held, other threads could not even stop playout meanwhile.
    _deviceLock.unlock();
    if (buffer) buffer->RequestPlayoutData(kBlockFrames);
    _deviceLock.lock();
    // StopPlayout may have closed the device during the request. Nothing may be written then, and
    // the lock is held again as the caller expects.
    if (!_hWaveOut) {
      Trace::Write(kTraceError, kTraceAudioDevice, _id, "output state has been modified during unlocked period");
      return -1;
    }
    // Zeroed, so that without an attached buffer silence is written. A wrong frame count is only
    // traced and the block is still queued.
    int8_t block[kBufferBytes] = {};
    const int32_t frames = buffer ? buffer->GetPlayoutData(block) : 0;
    if (frames != static_cast<int32_t>(kBlockFrames))
      Trace::Write(kTraceError, kTraceUtility, _id, "invalid number of output samples(%d)", static_cast<int>(frames));
    consumedTime = TickDiff(PerfCounter(), t1);
    Write(block, kBlockFrames);
  } else if (remaining > threshold + 9) {
    _emptyPlayoutCount = 0;
    _playCheckIntervalMs = 2;
    Trace::Write(kTraceDebug, kTraceUtility, _id, "Need to check playout buffer more often (dT=%u, remTimeMS=%u)", 2u,
                 static_cast<unsigned>(remaining));
    Trace::Write(kTraceDebug, kTraceUtility, _id, "(thresholdMS=%u, adapdative=%u, delay=%u, delayfixed=%u)",
                 static_cast<unsigned>(threshold), _playoutBufferType == kAdaptivePlayoutBuffer ? 1u : 0u,
                 static_cast<unsigned>(_playBufDelay), static_cast<unsigned>(_playBufDelayFixed));
  }

  // After a long time without a rise the target sinks by 1 ms, and from 1990 again after every 11
  // calls. Delay is thus given back slowly, while a dry queue raises it in large steps.
  if (_adaptHoldCounter > 2000) {
    _introPhase = 0;
    --_playBufDelay;
    _adaptHoldCounter = 1990;
    Trace::Write(kTraceDebug, kTraceUtility, _id, "Playout threshold is decreased: playBufDelay=%u",
                 static_cast<unsigned>(_playBufDelay));
  }
  // The floor is applied first and the ceiling of 150 after it, so the ceiling wins if both apply.
  if (_playBufDelay < _minPlayBufDelay) {
    _playBufDelay = _minPlayBufDelay;
    Trace::Write(kTraceDebug, kTraceUtility, _id, "Playout threshold is limited to %u", static_cast<unsigned>(_playBufDelay));
  }
  if (_playBufDelay > 150) {
    _playBufDelay = 150;
    Trace::Write(kTraceDebug, kTraceUtility, _id, "Playout threshold is limited to %d", static_cast<int>(_playBufDelay));
  }
  // The limit of 65 holds only while the delay comes from sample positions. Once
  // GetPlayoutBufferDelay counts headers instead, it sets a floor of 80 or 100, which must not be
  // cut here.
  if (_minPlayBufDelay > _maxMinPlayBufDelay && _useHeader == 0) {
    _minPlayBufDelay = _maxMinPlayBufDelay;
    Trace::Write(kTraceDebug, kTraceUtility, _id, "Minimum playout threshold is limited to %d",
                 static_cast<int>(_minPlayBufDelay));
  }
  return 0;
}

int32_t AudioDeviceWindowsWave::Write(int8_t* data, uint16_t nSamples) {
  const HWAVEOUT h = _hWaveOut;
  if (!h) return -1;
  // A device that is no longer open takes the block without a word. This is not counted as a write
  // error.
  if (!_outputOpen) return 0;
  const size_t bytes = std::min<size_t>(size_t{nSamples} * _playoutChannels * 2, kBufferBytes);
  // The driver reads the samples after this call has returned, and the caller's block is on its
  // stack. The data therefore has to be copied into the buffer that belongs to the header.
  std::memcpy(_outBuffers[_playHeaderIndex], data, bytes);
  const MMRESULT res = waveOutWrite(h, &_outHeaders[_playHeaderIndex], sizeof(WAVEHDR));
  if (res == MMSYSERR_NOERROR) {
    _writeErrors = 0;
    // The slot and the sample count advance only on success, so a failed slot is used again next
    // time and the delay calculation does not count sound that was never queued.
    _playHeaderIndex = static_cast<uint16_t>((_playHeaderIndex + 1) % kHeaders);
    _writtenSamples += nSamples;
    return 0;
  }
  Trace::Write(kTraceError, kTraceAudioDevice, _id, "waveOutWrite(%d) failed (err=%d)", static_cast<int>(_playHeaderIndex),
               static_cast<int>(res));
  TraceWaveOutError(res);
  ++_writeErrors;
  // Eleven failures in a row are needed before the error flag is raised, since a success sets the
  // count back to 0.
  if (_writeErrors > 10) {
    if (_playoutError == 1) Trace::Write(kTraceWarning, kTraceUtility, _id, "pending playout error exists");
    _playoutError = 1;
    Trace::Write(kTraceError, kTraceUtility, _id, "kPlayoutError message posted: _writeErrors=%u",
                 static_cast<unsigned>(_writeErrors));
  }
  return -1;
}

// Handles one recorded header. A positive result is its byte count and invites another call, 0
// means that nothing is ready, and -1 is a failure. As in PlayProc, the caller must hold the
// device lock exactly once.
int32_t AudioDeviceWindowsWave::RecProc(int64_t& consumedTime) {
  consumedTime = 0;
  if (_recHeaderIndex == kHeaders) _recHeaderIndex = 0;
  const HWAVEIN h = _hWaveIn;
  if (!h) return -1;
  WAVEHDR& hdr = _inHeaders[_recHeaderIndex];
  const uint32_t full = 2u * _recordChannels * kBlockFrames;
  // The driver writes this count from outside, so it is limited to the size of the buffer before
  // anything relies on it.
  const uint32_t n = std::min<uint32_t>(LoadRecorded(hdr), kBufferBytes);
  if (n == 0) return 0;
  bool deliver = true;
  if (n < full) {
    ++_partialBufferCount;
    // A partly filled header may still be in progress, so it is left alone four times. At the
    // fifth it is given up: it passes through the bookkeeping below, but its sound is not
    // delivered.
    if (_partialBufferCount < 5) return 0;
    Trace::Write(kTraceDebug, kTraceUtility, _id, "nBytesRecorded=%d => don't use", static_cast<int>(n));
    _partialBufferCount = 0;
    deliver = false;
  } else {
    _partialBufferCount = 0;
  }

  AudioDeviceBuffer* buffer = _audioBuffer;
  const uint32_t frames = n / (2u * _recordChannels);
  if (buffer) buffer->SetRecordedBuffer(hdr.lpData, frames);
  // Advanced before the delays are worked out, so the recording delay covers only what is still
  // waiting behind this block.
  _readSamples += frames;

  uint32_t written = 0, played = 0, read = 0, recorded = 0;
  const int32_t playDelay = GetPlayoutBufferDelay(written, played);
  const int32_t recDelay = GetRecordingBufferDelay(read, recorded);
  // The playout call has to come first, because it supplies the played position used here. Once
  // the delay is taken from headers, the position is not relied on and the drift is given as 0.
  const int32_t drift = _useHeader <= 0 ? EstimateClockDrift(played, recorded) : 0;
  if (buffer) buffer->SetVQEData(static_cast<uint32_t>(playDelay), static_cast<uint32_t>(recDelay), drift);
  _lastPlayDelayMs = static_cast<uint32_t>(playDelay);
  _lastRecDelayMs = static_cast<uint32_t>(recDelay);

  int64_t t1 = 0, t2 = 0;
  if (deliver) {
    t1 = PerfCounter();
    // Released for the same reason as in PlayProc: the delivery runs outside code. A null handle
    // afterwards means that StopRecording has closed the device, and its headers must not be
    // touched any more.
    _deviceLock.unlock();
    if (buffer) buffer->DeliverRecordedData();
    _deviceLock.lock();
    t2 = PerfCounter();
    if (!_hWaveIn) {
      Trace::Write(kTraceError, kTraceAudioDevice, _id, "input state has been modified during unlocked period");
      return -1;
    }
  }

  if (_agcEnabled && buffer) {
    const uint32_t level = buffer->NewMicLevel();
    // A level of 0 means that no change is wanted. Any other value is left for the setter thread,
    // so this thread does not wait for the mixer.
    if (level != 0) {
      Trace::Write(kTraceStream, kTraceUtility, _id, "AGC change of volume: => new=%u", level);
      _pendingMicLevel = level;
      SetEvent(_setVolumeEvent);
    }
  }

  if (_recQueuedCount >= _recPutBackDelay) {
    // With a distance of 4, the first four blocks return nothing, and the fifth, at index 4,
    // returns header 0. Adding kHeaders keeps the result from going negative near the start of the
    // ring.
    const int k = (_recHeaderIndex - _recPutBackDelay + kHeaders) % kHeaders;
    WAVEHDR& back = _inHeaders[k];
    // Cleared before the driver gets the header back. Otherwise RecProc would come round to it and
    // take the old count for new data.
    StoreRecorded(back, 0);
    MMRESULT res = waveInUnprepareHeader(h, &back, sizeof(WAVEHDR));
    if (res != MMSYSERR_NOERROR) {
      Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "waveInUnprepareHeader(%d) failed (err=%d)", k, static_cast<int>(res));
      TraceWaveInError(res);
    }
    res = waveInPrepareHeader(h, &back, sizeof(WAVEHDR));
    if (res != MMSYSERR_NOERROR) {
      Trace::Write(kTraceError, kTraceAudioDevice, _id, "waveInPrepareHeader(%d) failed (err=%d)", k, static_cast<int>(res));
      TraceWaveInError(res);
      return -1;
    }
    res = waveInAddBuffer(h, &back, sizeof(WAVEHDR));
    if (res != MMSYSERR_NOERROR) {
      Trace::Write(kTraceError, kTraceAudioDevice, _id, "waveInAddBuffer(%d) failed (err=%d)", k, static_cast<int>(res));
      TraceWaveInError(res);
      // Each refusal puts one more block between reading a header and returning it, up to 50. A
      // refusal at that distance raises the recording error flag.
      if (_recPutBackDelay < 50) {
        ++_recPutBackDelay;
        Trace::Write(kTraceError, kTraceAudioDevice, _id, "_recPutBackDelay increased to %d", static_cast<int>(_recPutBackDelay));
      } else {
        if (_recordingError == 1) Trace::Write(kTraceWarning, kTraceUtility, _id, "pending recording error exists");
        _recordingError = 1;
        Trace::Write(kTraceError, kTraceUtility, _id, "kRecordingError message posted: _recPutBackDelay=%u",
                     static_cast<unsigned>(_recPutBackDelay));
      }
    }
  }
  // Stops at one above the distance, which is all the test above needs, so the count cannot
  // overflow in a long recording.
  if (_recQueuedCount < _recPutBackDelay + 1) ++_recQueuedCount;
  ++_recHeaderIndex;

  if (deliver) {
    const int32_t d = TickDiff(t2, t1);
    // A negative time or one above a second is taken as a counter fault and reported as 0, which
    // makes ThreadProcess leave the load as it is.
    consumedTime = (d < 0 || d > _perfCounterFrequency) ? 0 : d;
  }
  return static_cast<int32_t>(n);
}

// Returns the playout delay in milliseconds, worked out in two ways: from samples written and
// played, and from the number of headers still queued. It also watches whether the card keeps up
// with the system clock, and switches to the header count for good when it does not.
int32_t AudioDeviceWindowsWave::GetPlayoutBufferDelay(uint32_t& writtenSamples, uint32_t& playedSamples) {
  if (!_playoutRuns) {
    playedSamples = 0;
    return 0;
  }
  const HWAVEOUT h = _hWaveOut;
  MMTIME mmtime{};
  mmtime.wType = TIME_SAMPLES;
  const MMRESULT res = waveOutGetPosition(h, &mmtime, sizeof mmtime);
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "waveOutGetPosition() failed (err=%d)", static_cast<int>(res));
    TraceWaveOutError(res);
  }
  writtenSamples = _writtenSamples;
  playedSamples = mmtime.u.sample;
  // 48 samples are 1 ms, so 4800 outstanding samples give 100. The unsigned difference stays
  // correct when both counts run over 32 bits.
  uint32_t msecInPlayoutBuffer = (writtenSamples - playedSamples) / 48;

  const int32_t d = static_cast<int32_t>(_playedSamplesOld - playedSamples);
  // The position went back by more than 64000 samples, about 1.3 seconds, which is too far for a
  // small inaccuracy. A full 32-bit wrap gives a negative difference and does not come here.
  if (d > 64000 && _playedSamplesOld <= kTwo31) {
    // The card's counter wrapped before 32 bits: it runs modulo the
    // smallest power of two not below the old position.
    const int i = WrapBit(_playedSamplesOld);
    if (i >= 0) {
      Trace::Write(kTraceDebug, kTraceUtility, _id, "msecleft() => wrap around occured: %d bits used by sound card)", i + 1);
      // With an old position of 134217000 the modulus is 2^27. A written count of 134220000 drops
      // to 2272, and with a new position of 500 the difference is 1772 samples, or 36 ms.
      _writtenSamples -= 1u << (i + 1);
      writtenSamples = _writtenSamples;
      msecInPlayoutBuffer = (writtenSamples - playedSamples) / 48;
    }
  } else if (d <= 64000) {
    if (_writtenSamplesOld > kTwo31) {
      if (writtenSamples < 96000)
        Trace::Write(kTraceDebug, kTraceUtility, _id, "  msecleft() (wrap around occured after having used all 32 bits)");
    } else if (writtenSamples < 96000 && playedSamples > kTwo31) {
      Trace::Write(kTraceDebug, kTraceUtility, _id, "  msecleft() (wrap around occured: correction of output is done)");
    }
  }
  _writtenSamplesOld = writtenSamples;
  _playedSamplesOld = playedSamples;

  // Whether the card plays at the rate of the system clock.
  const uint32_t t = timeGetTime();
  // A nearly empty queue or a gap of more than 40 ms between calls makes the comparison
  // unreliable. It then pauses for about 100 calls.
  if (msecInPlayoutBuffer < 20 || t - _lastPlayoutCheckTime > 40) _clockHoldCounter = 100;
  if (playedSamples != 0) {
    // Played time minus system time, in milliseconds. The value stays constant while both clocks
    // run equally fast and falls when the card lags behind.
    const int32_t y = static_cast<int32_t>(playedSamples / 48 - t);
    if (_clockPrevY != 0 && _clockHoldCounter == 0) {
      // Each millisecond of change counts 10, and older changes fade by one percent per call. A
      // sudden lag of 21 ms adds -210 and passes the limit of -200 below. The products are formed
      // in 64 bits and then limited to the field's range.
      const int64_t mean = (990 * int64_t{_clockDiffMean}) / 1000 + 10 * (int64_t{y} - _clockPrevY);
      _clockDiffMean = static_cast<int32_t>(std::clamp<int64_t>(mean, INT32_MIN, INT32_MAX));
    }
    _clockPrevY = y;
  }
  if (_clockHoldCounter > 0) --_clockHoldCounter;

  if (_clockDiffMean < -200) {
    // Set back so that the next decision needs fresh evidence. The first switch sets the floor to
    // 80 ms and the second to 100 ms, and _useHeader returns to 0 only in InitPlayout.
    _clockDiffMean = 0;
    ++_useHeader;
    if (_useHeader == 1) {
      _minPlayBufDelay = 80;
      _playoutWarning = 1;
      Trace::Write(kTraceInfo, kTraceUtility, -1, "Modification #1: _useHeader = %d, _minPlayBufDelay = %d", _useHeader,
                   static_cast<int>(_minPlayBufDelay));
    } else if (_useHeader == 2) {
      _minPlayBufDelay = 100;
      Trace::Write(kTraceInfo, kTraceUtility, -1, "Modification #2: _useHeader = %d, _minPlayBufDelay = %d", _useHeader,
                   static_cast<int>(_minPlayBufDelay));
    } else {
      Trace::Write(kTraceWarning, kTraceUtility, -1, "further actions are required!");
    }
    if (_playoutWarning == 1) Trace::Write(kTraceWarning, kTraceUtility, _id, "pending playout warning exists");
    _playoutWarning = 1;
    Trace::Write(kTraceWarning, kTraceUtility, _id,
                 "kPlayoutWarning message posted: switching to alternative playout delay method");
  }
  _lastPlayoutCheckTime = t;

  int queued = 0;
  for (WAVEHDR& hdr : _outHeaders)
    if (LoadFlags(hdr) & WHDR_INQUEUE) ++queued;
  const int32_t msHeader = 10 * queued;
  const int32_t msec = static_cast<int32_t>(msecInPlayoutBuffer);

  // Headers claiming over 50 ms more than the positions point to a disagreement between the two
  // methods. It is only traced, and only at every twentieth count.
  if (msHeader - 50 > msec) {
    if (_no_of_msecleft_warnings % 20 == 0)
      Trace::Write(kTraceWarning, kTraceUtility, _id,
                   "writtenSamples=%i, playedSamples=%i, msecInPlayoutBuffer=%i, ms_Header=%i",
                   static_cast<int>(writtenSamples), static_cast<int>(playedSamples), msec, msHeader);
    ++_no_of_msecleft_warnings;
  }
  if (_useHeader > 0) return msHeader;
  // The position is the finer measure and is used as long as the queued headers can account for
  // it. Positions of 100 ms with 12 headers queued give 100.
  if (msHeader >= msec) return msec;
  if (_no_of_msecleft_warnings % 100 == 0)
    Trace::Write(kTraceWarning, kTraceUtility, _id,
                 "_no_of_msecleft_warnings=%i, msecInPlayoutBuffer=%i ms_Header=%i (minBuffer=%i buffersize=%i "
                 "writtenSamples=%i playedSamples=%i)",
                 _no_of_msecleft_warnings, msec, msHeader, static_cast<int>(_minPlayBufDelay),
                 static_cast<int>(_playBufDelay), static_cast<int>(writtenSamples), static_cast<int>(playedSamples));
  ++_no_of_msecleft_warnings;
  // The positions claim more sound than the headers hold, so the headers decide, less 6 ms and not
  // below 0. Positions of 140 ms with 12 headers queued give 114.
  return std::max(msHeader - 6, 0);
}

int32_t AudioDeviceWindowsWave::GetRecordingBufferDelay(uint32_t& readSamples, uint32_t& recSamples) {
  const HWAVEIN h = _hWaveIn;
  MMTIME mmtime{};
  mmtime.wType = TIME_SAMPLES;
  MMRESULT res = waveInGetPosition(h, &mmtime, sizeof mmtime);
  if (res != MMSYSERR_NOERROR) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, _id, "waveInGetPosition() failed (err=%d)", static_cast<int>(res));
    TraceWaveInError(res);
  }
  readSamples = _readSamples;
  recSamples = mmtime.u.sample;

  const int32_t d = static_cast<int32_t>(_rec_samples_old - recSamples);
  // The same wrap test as for playout. Here the read count is lowered by the card's modulus, so
  // that it stays comparable with the new position.
  if (d > 64000) {
    Trace::Write(kTraceDebug, kTraceUtility, -1, "WRAP 1 (recDifference =%d)", d);
    const int i = _rec_samples_old <= kTwo31 ? WrapBit(_rec_samples_old) : -1;
    if (i >= 0) {
      _readSamples -= 1u << (i + 1);
      readSamples = _readSamples;
      ++_wrapCounter;
    } else {
      Trace::Write(kTraceWarning, kTraceUtility, -1, "AEC (_rec_samples_old %d recSamples %d)",
                   static_cast<int>(_rec_samples_old), static_cast<int>(recSamples));
    }
  }
  // The two cases below recognise a counter that has used all 32 bits, where the new position is
  // small and the read count may still be large. The unsigned difference is right in that state
  // and is returned without the plausibility test.
  if (_wrapCounter <= 200) {
    bool wrapped = false;
    if (_rec_samples_old > kTwo31) {
      if (recSamples < 96000) {
        Trace::Write(kTraceDebug, kTraceUtility, -1, "WRAP 2 (_rec_samples_old %d recSamples %d)",
                     static_cast<int>(_rec_samples_old), static_cast<int>(recSamples));
        wrapped = true;
      }
    } else if (recSamples < 96000 && readSamples > kTwo31) {
      Trace::Write(kTraceDebug, kTraceUtility, -1, "WRAP 3 (readSamples %d recSamples %d)", static_cast<int>(readSamples),
                   static_cast<int>(recSamples));
      wrapped = true;
    }
    if (wrapped) {
      _rec_samples_old = recSamples;
      ++_wrapCounter;
      return static_cast<int32_t>((recSamples - readSamples) / 48);
    }
  }
  _rec_samples_old = recSamples;
  int32_t result = static_cast<int32_t>(recSamples - _readSamples) / 48;
  // The cast turns a negative delay into a huge number, so one comparison catches both negative
  // values and those above 2 seconds. The read count is then set to the card's position and a
  // delay of 20 ms is assumed.
  if (static_cast<uint32_t>(result) > 2000 || _wrapCounter > 200) {
    Trace::Write(kTraceWarning, kTraceUtility, -1, "msec_read error (res %d wrapCounter %d)", static_cast<int>(result),
                 static_cast<int>(_wrapCounter));
    MMTIME again{};
    again.wType = TIME_SAMPLES;
    res = waveInGetPosition(h, &again, sizeof again);
    if (res != MMSYSERR_NOERROR)
      Trace::Write(kTraceWarning, kTraceUtility, -1, "waveInGetPosition failed (mmr=%d)", static_cast<int>(res));
    _readSamples = again.u.sample;
    _rec_samples_old = again.u.sample;
    result = 20;
  }
  // Reached only without a full wrap in this call, so the counter measures wraps in close
  // succession. More than 200 of them force the new start above.
  _wrapCounter = 0;
  return result;
}

int32_t AudioDeviceWindowsWave::EstimateClockDrift(uint32_t playedSamples, uint32_t recSamples) {
  // Both distances run from the previous call to this one. If 480 samples were played and 478
  // recorded in that time, the drift is 2, and a negative result means that recording ran ahead.
  const int64_t playDiff = WrappedDiff(playedSamples, _driftPlaySamplesOld);
  const int64_t recDiff = WrappedDiff(recSamples, _driftRecSamplesOld);
  _driftPlaySamplesOld = playedSamples;
  _driftRecSamplesOld = recSamples;
  return static_cast<int32_t>(playDiff - recDiff);
}

void AudioDeviceWindowsWave::MonitorRecording(uint32_t time) {
  // The division turns bytes into frames, and 240000 frames are 5 seconds of sound. If they took
  // more than 5.7 seconds to arrive, data is coming in too slowly and the warning is raised.
  if (_recBytesSinceCheck / (2u * _recordChannels) > 240000) {
    const uint32_t elapsed = time - _prevRecByteCheckTime;
    if (elapsed > 5700) {
      if (_recordingWarning == 1) Trace::Write(kTraceWarning, kTraceUtility, _id, "pending recording warning exists");
      _recordingWarning = 1;
      Trace::Write(kTraceWarning, kTraceUtility, _id, "kRecordingWarning message posted: time-_prevRecByteCheckTime=%d",
                   static_cast<int>(elapsed));
    }
    _recBytesSinceCheck = 0;
    _prevRecByteCheckTime = time;
  }
  // Worked out again, because the block above may just have restarted the period. After more than
  // 8 seconds without 5 seconds of sound the error is raised, and the period restarts so that it
  // is not raised in every cycle.
  const uint32_t elapsed = time - _prevRecByteCheckTime;
  if (elapsed > 8000) {
    if (_recordingError == 1) Trace::Write(kTraceWarning, kTraceUtility, _id, "pending recording error exists");
    _recordingError = 1;
    Trace::Write(kTraceError, kTraceUtility, _id, "kRecordingError message posted: time-_prevRecByteCheckTime=%d",
                 static_cast<int>(elapsed));
    _prevRecByteCheckTime = time;
  }
}

void AudioDeviceWindowsWave::RestartTimerIfNeeded(uint32_t time) {
  const uint32_t dt = time - _lastTimerTick;
  _lastTimerTick = time;
  // A tick within 7 ms is on time and clears both counts, which also permits restarts again after
  // two have been used.
  if (dt <= 7) {
    _timerFaultCount = 0;
    _timerRestartCount = 0;
    return;
  }
  ++_timerFaultCount;
  // The sixth late tick in a row restarts the timer. The count then goes to -20, so 26 more late
  // ticks are needed for the second restart, and after that none follows until a tick is on time.
  if (_timerFaultCount > 5 && _timerRestartCount < 2) {
    Trace::Write(kTraceWarning, kTraceUtility, _id, " timer issue detected => timer is restarted");
    _timerEvent->StopTimer();
    _timerEvent->StartTimer(true, kTimerPeriodMs);
    ++_timerRestartCount;
    _timerFaultCount = -20;
  }
}

// The caller owns the returned device. No thread runs and no wave device is open until its other
// methods are called.
AudioDeviceGeneric* CreateWaveDevice(int32_t id) { return new AudioDeviceWindowsWave(id); }

}  // namespace vox
