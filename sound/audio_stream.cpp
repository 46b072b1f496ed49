// Sound streams, their DirectSound buffers and the level analysis.
#include "sound/audio_stream.h"

#include <plat/heap.h>
#include <plat/module.h>
#include <plat/user.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

namespace {

// The module is loaded at run time, so its entries are reached through these pointer types and not
// through an import library.
typedef HRESULT (*CreateSoundProc)(const GUID*, IDirectSound**, IUnknown*);
typedef HRESULT (*CreateCaptureProc)(const GUID*, IDirectSoundCapture**, IUnknown*);
typedef HRESULT (*ClassObjectProc)(REFCLSID, REFIID, void**);

// An entry of the DirectSound module, by name or ordinal.
FARPROC DirectSoundEntry(LPCSTR name) {
  // Loaded on the first call and never freed, so entry pointers stay valid. A failed load is
  // remembered as well and is not tried again.
  static HMODULE module = LoadLibraryA("DSOUND.DLL");
  return module ? GetProcAddress(module, name) : nullptr;
}

// Carries the request into the enumeration callback and the answer back out; found means something
// only when ok is true.
struct GuidSearch {
  DWORD flow;
  ULONG index;
  GUID found;
  bool ok;
};

// Called once per device. Returning FALSE ends the enumeration at the first match, TRUE asks for
// the next device.
BOOL MatchDevice(DSPROPERTY_DIRECTSOUNDDEVICE_DESCRIPTION_A_DATA* d, void* context) {
  auto* s = static_cast<GuidSearch*>(context);
  if (d->DataFlow == s->flow && d->WaveDeviceId == s->index) {
    s->found = d->DeviceId;
    s->ok = true;
    return FALSE;
  }
  return TRUE;
}

// A null result makes DirectSound open its default device, which is what both -1 and a device that
// cannot be found lead to. Otherwise the result points into storage, so storage must outlive its
// use.
const GUID* DeviceFor(DWORD flow, LONG waveDevice, GUID* storage) {
  return waveDevice != -1 && DirectSoundDeviceGuid(flow, waveDevice, storage) ? storage : nullptr;
}

// Returns a signed value centred on zero. 8-bit PCM is unsigned around 128, so byte 0x80 gives 0
// and byte 0 gives -128; 16-bit samples are little-endian, so bytes 00 80 give -32768. Other
// depths read as silence.
int Sample(const uint8_t* p, DWORD i, WORD bits) {
  if (bits == 16) return static_cast<int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  if (bits == 8) return static_cast<int>(p[i]) - 128;
  return 0;
}

}  // namespace

AudioLevelControl::AudioLevelControl() {
  MovingAverageInit(&average, 5);
  MovingAverageInit(&average20a, 20);
  MovingAverageInit(&average20b, 20);
}

AudioLevelControl::~AudioLevelControl() {
  MovingAverageFree(&average);
  MovingAverageFree(&average20a);
  MovingAverageFree(&average20b);
}

// Derives all sizes from the format but opens no device; the two Create functions do that later.
// For one channel at 8000 Hz and 16 bits, a block is 2 bytes and a second 16000 bytes; a length of
// -1 then gives a two-second buffer of 32000 bytes, and the scope ring gets 160 bytes, or 10 ms.
QORAUDIO::QORAUDIO(LONG ch, LONG rate, WORD bits, LONG bytes, double g)
    : lock(NamedLockNew("QORAUDIO")), channels(ch), samplesPerSecond(rate), bitsPerSample(bits),
      bytesPerSample(bits / 8), gain(g) {
  // Comes from the process heap, so the destructor must return it with HeapFree and not with
  // delete.
  format = static_cast<WAVEFORMATEX*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 20));
  format->wFormatTag = WAVE_FORMAT_PCM;
  format->nChannels = static_cast<WORD>(ch);
  format->nSamplesPerSec = static_cast<DWORD>(rate);
  format->wBitsPerSample = bits;
  format->nBlockAlign = static_cast<WORD>(static_cast<DWORD>(ch) * bits / 8);  // wraps, never overflows
  format->nAvgBytesPerSec = format->nBlockAlign * format->nSamplesPerSec;
  format->cbSize = 0;
  bufferBytes = bytes == -1 ? 2 * format->nAvgBytesPerSec : static_cast<DWORD>(bytes);
  bufferSeconds = format->nAvgBytesPerSec
                      ? static_cast<float>(bufferBytes) / static_cast<float>(format->nAvgBytesPerSec)
                      : 0.0f;
  levelControl = new AudioLevelControl();
  // Counted in samples, not milliseconds: AudioLevelAnalyse subtracts the sample count of each
  // quiet block. At 8000 Hz mono, 2000 lasts 250 ms.
  levelControl->hangTime = 2000;
  levelControl->voxThreshold = 32;  // trunc(10^-3 * 32767)
  scopeRing = QORCBufferNew(static_cast<LONG>(format->nAvgBytesPerSec / 100));
}

// Both release functions accept a stream without buffers, so this works whichever Create calls
// were made or succeeded.
QORAUDIO::~QORAUDIO() {
  QORAudioReleasePlay(this);
  QORAudioReleaseCapture(this);
  if (lock) NamedLockFree(lock);
  lock = nullptr;
  HeapFree(GetProcessHeap(), 0, format);
  format = nullptr;
  delete levelControl;
  levelControl = nullptr;
  if (scopeRing) QORCBufferDelete(scopeRing);
  scopeRing = nullptr;
}

// Bytes to go forward from x to reach y in a ring. With size 100, from 90 to 10 is 20. Equal
// positions give 0, so a full turn looks like none and the caller has to tell the two apart.
DWORD RingDistance(DWORD size, DWORD x, DWORD y) { return y >= x ? y - x : size - x + y; }

// Finds the DirectSound GUID of a wave device by enumerating through the module's private property
// set. The class factory comes straight from the module's own DllGetClassObject. The output is
// written only on success.
bool DirectSoundDeviceGuid(DWORD flow, LONG waveDevice, GUID* out) {
  auto get = reinterpret_cast<ClassObjectProc>(DirectSoundEntry("DllGetClassObject"));
  if (!get || waveDevice < 0) return false;
  IClassFactory* factory = nullptr;
  if (FAILED(get(CLSID_DirectSoundPrivate, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) return false;
  IKsPropertySet* set = nullptr;
  const HRESULT hr = factory->CreateInstance(nullptr, IID_IKsPropertySet, reinterpret_cast<void**>(&set));
  factory->Release();
  if (FAILED(hr)) return false;
  GuidSearch search{flow, static_cast<ULONG>(waveDevice), {}, false};
  DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_A_DATA data{&MatchDevice, &search};
  // The result of Get is not needed: search.ok is set only when the callback saw a match.
  set->Get(DSPROPSETID_DirectSoundDevice, DSPROPERTY_DIRECTSOUNDDEVICE_ENUMERATE_A, nullptr, 0, &data, sizeof data,
           nullptr);
  set->Release();
  if (search.ok) *out = search.found;
  return search.ok;
}

// Refuses a stream that already has a DirectSound object, so QORAudioReleasePlay must run before
// another device is opened.
BOOL QORAudioCreatePlayBuffer(QORAUDIO* s, HWND owner, LONG waveDevice) {
  // An integer cast to LPCSTR makes GetProcAddress look up an ordinal instead of a name.
  auto create = reinterpret_cast<CreateSoundProc>(DirectSoundEntry(reinterpret_cast<LPCSTR>(1)));
  if (!create || s->directSound) return 0;
  GUID guid;
  if (FAILED(create(DeviceFor(0, waveDevice, &guid), &s->directSound, nullptr))) return 0;
  // DirectSound wants a window here, so the desktop window stands in when there is no owner.
  s->directSound->SetCooperativeLevel(owner ? owner : GetDesktopWindow(), DSSCL_PRIORITY);
  // Global focus keeps the sound audible while another application is in front. Volume control
  // must be requested here, or SetVolume in QORAudioMute would fail.
  DSBUFFERDESC desc{sizeof desc,
                    DSBCAPS_GETCURRENTPOSITION2 | DSBCAPS_GLOBALFOCUS | DSBCAPS_CTRLVOLUME | DSBCAPS_CTRLFREQUENCY,
                    s->bufferBytes, 0, s->format, {}};
  if (FAILED(s->directSound->CreateSoundBuffer(&desc, &s->playBuffer, nullptr))) {
    // Drops the DirectSound object too; otherwise the check at the top would refuse a second
    // attempt.
    QORAudioReleasePlay(s);
    return 0;
  }
  return 1;
}

BOOL QORAudioCreateCaptureBuffer(QORAUDIO* s, LONG waveDevice) {
  auto create = reinterpret_cast<CreateCaptureProc>(DirectSoundEntry(reinterpret_cast<LPCSTR>(6)));
  if (!create || s->directSoundCapture) return 0;
  GUID guid;
  if (FAILED(create(DeviceFor(1, waveDevice, &guid), &s->directSoundCapture, nullptr))) return 0;
  // The wave-mapped flag lets the system convert from a format the device does not record itself.
  DSCBUFFERDESC desc{sizeof desc, DSCBCAPS_WAVEMAPPED, s->bufferBytes, 0, s->format, 0, nullptr};
  if (FAILED(s->directSoundCapture->CreateCaptureBuffer(&desc, &s->captureBuffer, nullptr))) {
    QORAudioReleaseCapture(s);
    return 0;
  }
  return 1;
}

// Takes one snapshot of the cursors and derives the byte counts from it. With a 32000-byte ring, a
// move from 31000 to 1000 counts as 2000 played. Whole turns cannot be seen, so a looping stream
// must be polled at least once per buffer length or playedTotal falls short.
BOOL QORAudioUpdatePlayPosition(QORAUDIO* s) {
  DWORD play = 0, write = 0;
  if (!s->playBuffer || FAILED(s->playBuffer->GetCurrentPosition(&play, &write))) return 0;
  const DWORD n = s->bufferBytes;
  s->playPosition = play;
  s->writePosition = write;
  s->playedSinceUpdate = RingDistance(n, s->lastPlayPosition, play);
  // A buffer that does not loop stops at its end and its cursor goes back
  // to the start. When it ran out since the last look (read after the
  // cursor, so an end between the two reads is not missed), what it played
  // is the rest of the ring: from the cursors alone an end seen from the
  // start would look like nothing played.
  DWORD status = 0;
  if (s->playing.load() && !s->looping && SUCCEEDED(s->playBuffer->GetStatus(&status))) {
    if (status & DSBSTATUS_PLAYING) {
      s->playEnded = 0;
    } else if (!s->playEnded) {
      // If the last look was at 24000 of 32000, the remaining 8000 bytes are counted. playEnded
      // makes sure this happens once per run.
      s->playedSinceUpdate = n - s->lastPlayPosition;
      s->playEnded = 1;
    }
  }
  s->playedTotal += s->playedSinceUpdate;
  // Equal cursors are taken as an empty ring, all of it free. Otherwise, with the stream's cursor
  // at 6000 and play at 2000 in a 32000-byte ring, 28000 bytes can be filled before the cursor
  // meets unplayed data.
  s->freeBytes = s->writeCursor == play ? n : RingDistance(n, s->writeCursor, play);
  s->safeGap = RingDistance(n, play, write);
  // If the stream's cursor has fallen behind the device's write cursor, this wraps to nearly the
  // whole ring instead of going negative.
  s->queuedBytes = RingDistance(n, write, s->writeCursor);
  s->lastPlayPosition = play;
  s->lastWritePosition = write;
  return 1;
}

// Data is complete only up to the read cursor, which trails the capture cursor, so availableBytes
// is measured to the former. Equal cursors mean nothing to read here, the opposite of the play
// side, where they mean all free.
BOOL QORAudioUpdateCapturePosition(QORAUDIO* s) {
  DWORD capture = 0, read = 0;
  if (!s->captureBuffer || FAILED(s->captureBuffer->GetCurrentPosition(&capture, &read))) return 0;
  const DWORD n = s->bufferBytes;
  s->capturePosition = capture;
  s->readPosition = read;
  s->capturedSinceUpdate = RingDistance(n, s->lastReadPosition, read);
  s->availableBytes = RingDistance(n, s->readCursor, read);
  s->captureGap = RingDistance(n, read, capture);
  s->lastCapturePosition = capture;
  s->lastReadPosition = read;
  return 1;
}

// Copies length bytes into the ring at offset. Lock returns two pieces when the range passes the
// end: 4000 bytes at 30000 in a 32000-byte buffer become 2000 at the end and 2000 at the start.
BOOL DirectSoundBufferWrite(IDirectSoundBuffer* buffer, DWORD offset, DWORD length, const void* data) {
  if (!buffer) return 0;
  void *p1 = nullptr, *p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  HRESULT hr = buffer->Lock(offset, length, &p1, &n1, &p2, &n2, 0);
  // A lost buffer has no memory to lock until it is restored, so the lock is tried once more after
  // that.
  if (hr == DSERR_BUFFERLOST) {
    buffer->Restore();
    hr = buffer->Lock(offset, length, &p1, &n1, &p2, &n2, 0);
  }
  if (FAILED(hr)) return 0;
  const auto* src = static_cast<const uint8_t*>(data);
  std::memcpy(p1, src, n1);
  if (p2 && n2) std::memcpy(p2, src + n1, std::min(n2, length - n1));
  return SUCCEEDED(buffer->Unlock(p1, n1, p2, n2)) ? 1 : 0;
}

// Appends at the stream's own cursor; null data appends silence of the same length. The cursor
// advances whether or not the device took the bytes, so the result of 1 does not confirm that they
// reached the buffer.
BOOL QORAudioWritePlay(QORAUDIO* s, DWORD length, const void* data) {
  if (!length || !s->bufferBytes) return 1;
  std::vector<uint8_t> silence;
  if (!data) {
    // Zero bytes are already silence for 16-bit samples; PCMSilence then changes only the 8-bit
    // case.
    silence.assign(length, 0);
    PCMSilence(silence.data(), length, s->bitsPerSample);
    data = silence.data();
  }
  DirectSoundBufferWrite(s->playBuffer, s->writeCursor, length, data);
  // Adding in 64 bits keeps a large length from wrapping before the modulo. 30000 plus 4000 in a
  // 32000-byte ring lands on 2000.
  s->writeCursor = static_cast<DWORD>((static_cast<uint64_t>(s->writeCursor) + length) % s->bufferBytes);
  return 1;
}

// All or nothing: it fails when fewer than length bytes were available at the last
// QORAudioUpdateCapturePosition, which must therefore run first. Lowering availableBytes lets
// several reads follow a single update.
BOOL QORAudioReadCapture(QORAUDIO* s, DWORD length, void* buffer) {
  if (!s->captureBuffer || s->availableBytes < length || !length) return 0;
  void *p1 = nullptr, *p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  if (FAILED(s->captureBuffer->Lock(s->readCursor, length, &p1, &n1, &p2, &n2, 0))) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  std::memcpy(out, p1, n1);
  if (p2 && n2) std::memcpy(out + n1, p2, std::min(n2, length - n1));
  s->captureBuffer->Unlock(p1, n1, p2, n2);
  s->readCursor = static_cast<DWORD>((static_cast<uint64_t>(s->readCursor) + length) % s->bufferBytes);
  s->availableBytes -= length;
  return 1;
}

// Reads back what the device has just played, starting at the oldest byte since the last
// QORAudioUpdatePlayPosition. It consumes nothing, so a second call before the next update starts
// at the same place.
DWORD QORAudioReadPlayed(QORAUDIO* s, DWORD length, void* buffer) {
  if (!s->playBuffer || s->playedSinceUpdate < length || !length) return 0;
  const DWORD n = s->bufferBytes;
  // Adding the ring size first keeps the unsigned subtraction from going below zero. With play at
  // 1000 and 2000 bytes played in a 32000-byte ring, the start is 31000. The inner modulo covers a
  // whole buffer played at once.
  DWORD start = (s->playPosition + n - s->playedSinceUpdate % n) % n;
  void *p1 = nullptr, *p2 = nullptr;
  DWORD n1 = 0, n2 = 0;
  HRESULT hr = s->playBuffer->Lock(start, length, &p1, &n1, &p2, &n2, 0);
  if (hr == DSERR_BUFFERLOST) {
    s->playBuffer->Restore();
    start = s->playPosition;
    hr = s->playBuffer->Lock(start, length, &p1, &n1, &p2, &n2, 0);
  }
  if (FAILED(hr)) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  std::memcpy(out, p1, n1);
  if (p2 && n2) std::memcpy(out + n1, p2, std::min(n2, length - n1));
  s->playBuffer->Unlock(p1, n1, p2, n2);
  return length;
}

// Starts from wherever the buffer's cursor stands and uses the looping choice already stored in
// the stream. Clearing playEnded lets the next run-out be counted.
BOOL QORAudioStartPlay(QORAUDIO* s) {
  const bool ok = s->playBuffer && SUCCEEDED(s->playBuffer->Play(0, 0, s->looping ? DSBPLAY_LOOPING : 0));
  s->playing = ok ? 1 : 0;
  s->playEnded = 0;
  return ok ? 1 : 0;
}

namespace {
// Makes the current cursor the new baseline after a jump; otherwise the next update would count
// the jumped distance as played. The caller must have checked playBuffer.
void RereadPositions(QORAUDIO* s) {
  DWORD play = 0, write = 0;
  if (SUCCEEDED(s->playBuffer->GetCurrentPosition(&play, &write))) {
    s->lastPlayPosition = play;
    s->lastWritePosition = write;
  }
}
}  // namespace

BOOL QORAudioPlayFrom(QORAUDIO* s, DWORD offset, BOOL loop) {
  if (!s->playBuffer) return 0;
  s->looping = loop ? 1 : 0;
  const bool set = SUCCEEDED(s->playBuffer->SetCurrentPosition(offset));
  // The total continues from the offset, so it stays a position within the sound and not merely
  // the time since this call.
  s->playedTotal = offset;
  s->playEnded = 0;
  RereadPositions(s);
  const bool played = SUCCEEDED(s->playBuffer->Play(0, 0, loop ? DSBPLAY_LOOPING : 0));
  if (played) s->playing = 1;
  // Playback can be running even though 0 is returned, when only the positioning failed.
  return set && played ? 1 : 0;
}

// Moves the cursor without starting or stopping anything.
BOOL QORAudioSeek(QORAUDIO* s, DWORD offset) {
  if (!s->playBuffer) return 0;
  const bool set = SUCCEEDED(s->playBuffer->SetCurrentPosition(offset));
  s->playedTotal = offset;
  RereadPositions(s);
  return set ? 1 : 0;
}

// Keeps the cursor where it is, so QORAudioStartPlay resumes at the same point.
BOOL QORAudioPause(QORAUDIO* s) {
  if (!s->playBuffer) return 0;
  // Not playing before the buffer stops, so a look at the cursors meanwhile
  // does not take the pause for the sound's end.
  const LONG was = s->playing.exchange(0);
  if (FAILED(s->playBuffer->Stop())) {
    // The buffer is still running if Stop failed, so the earlier flag goes back.
    s->playing = was;
    return 0;
  }
  return 1;
}

// Handles one direction per call, playback first: a stream doing both needs a second call to stop
// capture. Returns 0 when nothing was running.
BOOL QORAudioStopAndRewind(QORAUDIO* s) {
  if (s->playing && s->playBuffer) {
    if (FAILED(s->playBuffer->Stop())) return 0;
    s->playBuffer->SetCurrentPosition(0);
    s->playing = 0;
    return 1;
  }
  if (s->capturing && s->captureBuffer) {
    if (FAILED(s->captureBuffer->Stop())) return 0;
    s->capturing = 0;
    return 1;
  }
  return 0;
}

// Capture loops so the buffer keeps filling as a ring; readers must keep up, since the device
// overwrites old data.
BOOL QORAudioStartCapture(QORAUDIO* s) {
  const bool ok = s->captureBuffer && SUCCEEDED(s->captureBuffer->Start(DSCBSTART_LOOPING));
  s->capturing = ok ? 1 : 0;
  return ok ? 1 : 0;
}

BOOL QORAudioStopCapture(QORAUDIO* s) {
  return s->captureBuffer && SUCCEEDED(s->captureBuffer->Stop()) ? 1 : 0;
}

// Unmuting sets the maximum volume, meaning no attenuation, and not some earlier level. The flag
// changes only after the device accepted the volume, so a failed call can be repeated.
BOOL QORAudioMute(QORAUDIO* s, BOOL mute) {
  const LONG want = mute ? 1 : 0;
  if (s->muted == want) return 1;
  if (!s->playBuffer || FAILED(s->playBuffer->SetVolume(want ? DSBVOLUME_MIN : DSBVOLUME_MAX))) return 0;
  s->muted = want;
  return 1;
}

// Lets go of the buffer before the object that created it. The pointers are cleared, so a second
// call does nothing and QORAudioCreatePlayBuffer is allowed again.
void QORAudioReleasePlay(QORAUDIO* s) {
  if (s->playBuffer) {
    s->playBuffer->Stop();
    s->playBuffer->Release();
    s->playBuffer = nullptr;
  }
  if (s->directSound) {
    s->directSound->Release();
    s->directSound = nullptr;
  }
}

void QORAudioReleaseCapture(QORAUDIO* s) {
  if (s->captureBuffer) {
    s->captureBuffer->Stop();
    s->captureBuffer->Release();
    s->captureBuffer = nullptr;
  }
  if (s->directSoundCapture) {
    s->directSoundCapture->Release();
    s->directSoundCapture = nullptr;
  }
}

// Touches only 8-bit buffers, whose midpoint is 0x80. For other depths the caller must have zeroed
// the memory already.
void PCMSilence(void* buffer, DWORD length, WORD bits) {
  if (bits == 8) std::memset(buffer, 0x80, length);
}

// Writes 16-bit mono at about a quarter of full scale. At 8000 samples per second a 1000 Hz tone
// repeats every 8 samples and crests at sample 2. The phase starts at zero on each call, so blocks
// join smoothly only when each holds whole cycles.
void PCMTone(void* buffer, DWORD length, DWORD samplesPerSecond, double frequency) {
  auto* out = static_cast<int16_t*>(buffer);
  for (DWORD i = 0; i < length / 2; ++i)
    out[i] = static_cast<int16_t>(std::sin(i * 6.2832 / samplesPerSecond * frequency) * 8192);
}

// The count is in samples, not bytes. The sum is formed as an int, so 30000 plus 10000 is 40000
// before it is clamped to 32767.
void PCMMixSaturate(DWORD count, const int16_t* source, int16_t* destination) {
  for (DWORD i = 0; i < count; ++i)
    destination[i] = static_cast<int16_t>(std::clamp(destination[i] + source[i], -32768, 32767));
}

// The length is the byte size of the stereo source, 4 bytes per frame. Source and destination may
// be the same buffer, because the write index never gets ahead of the samples still to be read.
void PCMStereoToMono(DWORD length, const int16_t* source, int16_t* destination) {
  for (DWORD i = 0; i < length / 4; ++i)
    destination[i] = static_cast<int16_t>((source[2 * i] + source[2 * i + 1]) >> 1);
}

// Works in two passes: the first measures the input, the second applies the gain, which needs the
// peak of the whole block. The levels describe the input before gain. Without a control record
// only the gain part has an effect, and without an output only the measurement does.
BOOL AudioLevelAnalyse(const void* data, void* output, DWORD length, WORD bits, double gain, DWORD flags,
                       AudioLevelControl* c) {
  // A negative gain is a divisor: -4 becomes 0.25.
  double g = gain < 0 ? 1.0 / std::fabs(gain) : gain;
  const DWORD count = bits == 16 ? length / 2 : length;
  // The largest positive sample of the depth: 32767 for 16 bits, 127 for 8.
  const int full = bits >= 2 && bits <= 32 ? static_cast<int>((1ll << (std::min<WORD>(bits, 31) - 1)) - 1) : 0;
  const auto* in = static_cast<const uint8_t*>(data);
  if (c) {
    // Only the results of the block are cleared; the moving average and the hang counter must
    // carry over between calls.
    c->level = c->levelDb = c->levelScaled = c->levelPercent = c->energy = c->gainUsed = 0;
    c->peak = c->maxPositive = c->minNegative = c->overCount1 = c->overCount2 = 0;
  }
  // Integer sums: exact, and the loop stays free of conversions.
  uint64_t sum = 0, squares = 0;
  int peak = 0, maxPositive = 0, minNegative = 0;
  // An unset threshold becomes a value no 8-bit or 16-bit sample can reach, so the loop needs no
  // extra test.
  const LONG t1 = c && c->threshold1 > 0 ? c->threshold1 : 0x7FFFFFFF;
  const LONG t2 = c && c->threshold2 > 0 ? c->threshold2 : 0x7FFFFFFF;
  LONG over1 = 0, over2 = 0;
  const bool energy = c && (flags & kLevelEnergy);
  for (DWORD i = 0; i < count; ++i) {
    int v;
    if (bits == 16) {
      int16_t x;
      std::memcpy(&x, in + 2 * i, 2);
      v = x;
    } else {
      v = Sample(in, i, bits);
    }
    const int a = v < 0 ? -v : v;
    maxPositive = std::max(maxPositive, v);
    minNegative = std::min(minNegative, v);
    peak = std::max(peak, a);
    sum += static_cast<uint64_t>(a);
    if (energy) squares += static_cast<uint64_t>(a) * static_cast<uint64_t>(a);
    // Compares the running peak, so the count runs from the first sample that reached the
    // threshold to the end of the block. With threshold 100, samples 50, 120, 10 count 2.
    over1 += peak >= t1;
    over2 += peak >= t2;
  }
  if (c) {
    c->overCount1 = over1;
    c->overCount2 = over2;
  }
  if (!(flags & kLevelAnalyseOnly)) {
    // Caps the gain so the loudest sample lands at full scale: with a peak of 16384, a gain of 4
    // drops to just under 2. The conversions below rely on this to fit without clamping. A gain of
    // exactly 1 stays as it is.
    if (g != 1.0 && peak > 0) g = std::min(g, static_cast<double>(full) / peak);
    if (output) {
      auto* out = static_cast<uint8_t*>(output);
      if (g == 0.0) {
        std::memset(out, bits == 8 ? 0x80 : 0, bits == 16 ? count * 2 : count);
      } else if (g == 1.0) {
        // Source and destination may overlap, hence memmove; when they are the same buffer there
        // is nothing to copy.
        if (out != in) std::memmove(out, in, bits == 16 ? count * 2 : count);
      } else if (bits == 16) {
        for (DWORD i = 0; i < count; ++i) {
          const auto v = static_cast<int16_t>(static_cast<int>(g * Sample(in, i, 16)));
          out[2 * i] = static_cast<uint8_t>(v & 0xFF);
          out[2 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
        }
      } else if (bits == 8) {
        for (DWORD i = 0; i < count; ++i)
          out[i] = static_cast<uint8_t>((static_cast<int>(g * Sample(in, i, 8)) + 128) & 0xFF);
      }
    }
  }
  if (!c) return 1;
  const double mean = count ? static_cast<double>(sum) / count : 0;
  // The level is the average magnitude smoothed across calls, not the value of this block alone.
  // An empty block feeds in 0.
  c->level = MovingAverageAdd(&c->average, mean);
  // The gain after the cap, which can be lower than the one asked for.
  c->gainUsed = g;
  const double L = std::trunc(c->level);
  const double reference = std::trunc(full * c->referencePercent / 100.0);
  // A level below 1 truncates to 0, which has no logarithm, so -90 dB serves as the floor. A level
  // of 3276 against a reference of 32767 gives about -20 dB, and levelPercent then comes out near
  // 10.
  c->levelDb = L == 0 || reference <= 0 ? -90.0 : 20.0 * std::log10(L / reference);
  c->levelPercent = std::max(0.0, 100.0 * std::pow(10.0, c->levelDb / 20.0));
  const double span = c->maxDb - c->minDb;
  // Places the level within the display range: -20 dB between -60 and 0 gives about 67. An empty
  // range gives 0 instead of a division by zero.
  c->levelScaled = span != 0 ? std::clamp(100.0 * (c->levelDb - c->minDb) / span, 0.0, 100.0) : 0.0;
  c->peak = peak;
  c->maxPositive = maxPositive;
  c->minNegative = minNegative;
  // The root of the plain sum of squares, not divided by the count, so it grows with block length.
  // Samples 3 and 4 give 5.
  if (flags & kLevelEnergy) c->energy = std::sqrt(static_cast<double>(squares));
  // Voice is reported while the smoothed level reaches the threshold and for the hang time after
  // that. With a hang time of 2000 and quiet blocks of 160 samples, 13 blocks still count as voice
  // and the 14th does not.
  if (flags & kLevelVoice) {
    c->voiceActive = 1;
    if (c->voxThreshold <= c->level) {
      c->hangCounter = c->hangTime;
    } else if (c->hangCounter > 0) {
      c->hangCounter -= static_cast<LONG>(count);
    } else {
      c->voiceActive = 0;
    }
  }
  return 1;
}
