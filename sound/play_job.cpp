// Sound playback jobs.
#include "sound/play_job.h"

#include "core/crypto.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/ringbuffer.h"
#include "core/variant.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/calls/apc.h"
#include "script/handle_object.h"
#include "sound/record_job.h"

#include <plat/handles.h>
#include <plat/thread.h>
#include <plat/clock.h>
#include <plat/user.h>
#include <plat/wait.h>

#include <cstring>
#include <exception>
#include <mutex>

namespace {

// Raised in the PlaySoundData constructor and lowered in its destructor. Either can run on a
// thread other than the window's, because a job's thread may drop the last reference, so the count
// is atomic.
std::atomic<LONG> g_jobs{0};

std::mutex g_callLock;
PlaySoundCallProcs g_call;

// Hands out a copy, so the lock is already free when a caller runs one of the procs. Each pointer
// in it may be null and has to be tested before the call.
PlaySoundCallProcs CallProcs() {
  std::lock_guard<std::mutex> g(g_callLock);
  return g_call;
}

// The job sends its sound into a call.
bool BoundToCall(const PlaySoundData* job) {
  // A device index ends here and never reaches isCall.
  if (job->target.vt != VT_DISPATCH) return false;
  const PlaySoundCallProcs procs = CallProcs();
  return procs.isCall && procs.isCall(&job->target);
}

// The volatile pointer keeps the compiler from dropping writes to memory that is about to be
// freed.
void WipePlayBytes(void* p, size_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (n--) *b++ = 0;
}

// Speakers off in the owner's container mute every playback of it.
void FollowSpeaker(const SharedHandle<QORBASECONTAINER>& container, QORAUDIO* stream) {
  if (!stream || !stream->playBuffer) return;
  // Sets the mute state both ways, so turning the speakers on again brings the sound back. A
  // window without a container counts as not muted.
  QORAudioMute(stream, container.HasObject() && container->speakerOn.load() == 0);
}

// The block carries a reference of its own, so the job lives until QORPlaySoundFinalize takes it
// out of the message. If the post fails nobody will receive the block, and it is freed here.
void PostEnd(const SharedHandle<PlaySoundData>& job) {
  SharedHandle<PlaySoundData> copy(job);
  QORHSMARSHAL* block = copy.Marshal(TRUE);
  if (!block) return;
  if (!PostMessageA(job->ownerWindow, QORPlaySoundFinalizeMessage(), 0, reinterpret_cast<LPARAM>(block)))
    FreeMarshalBlock(block);
}

BOOL PlayWave(const SharedHandle<PlaySoundData>& job) {
  PlaySoundData* j = job.get();
  SoundInfo& info = j->sound;
  if (!QORSoundFileReadSamples(j->path, &info, &j->data)) return 0;
  // A data chunk before any format chunk leaves no format.
  if (!info.channels || !info.samplesPerSecond || !info.bitsPerSample || !info.averageBytesPerSecond) return 0;
  // The password is checked against the trailer before QORPlaySoundBuffer deciphers anything, so a
  // wrong one ends with its own status instead of being played as noise.
  if (!QORSoundFileCheckPassword(info.trailer, j->password, info.channels, info.samplesPerSecond,
                                 info.bitsPerSample)) {
    j->status = kPlaySoundWrongPassword;
    return 0;
  }
  // Has to be set before the play: QORPlaySoundBuffer refuses a job whose length is 0.
  j->dataLength = static_cast<DWORD>(j->data.size());
  if (!QORPlaySoundBuffer(job)) return 0;
  j->status = 0;
  return 1;
}

// Copies a sound held in memory (a kind-23 handle source) into the job:
// false for any other source or a block that holds no PCM sound.
bool TakeMemorySound(const VARIANT* source, PlaySoundData* j) {
  if (!source || source->vt != VT_DISPATCH) return false;
  SharedHandle<QORHANDLE> handle;
  QORHandleFromVariant(&handle, *source);
  // The kind and the pointer are tested before the cast, since other kinds of handle hold
  // something else in nativeValue.
  if (!QORHandleIsKind(kQORHandleKindSecureBlock, handle) || !handle->nativeValue) return false;
  const auto* block = reinterpret_cast<const SoundMemoryHeader*>(handle->nativeValue);
  const uint8_t* samples = QORSoundMemorySamples(block);
  const SoundInfo& f = block->info;
  // The byte rate must agree with the other fields: 44100 Hz, 2 channels and 16 bits need 44100 *
  // 2 * 2 = 176400. A block that fails the test leaves the job untouched, and the start goes on to
  // the path.
  if (!samples || !block->length || (f.channels != 1 && f.channels != 2) ||
      (f.bitsPerSample != 8 && f.bitsPerSample != 16) || !f.samplesPerSecond ||
      f.averageBytesPerSecond != f.samplesPerSecond * f.channels * (f.bitsPerSample / 8u))
    return false;
  j->sound = f;
  // The job needs its own copy because it works on the samples in place and may outlive the
  // source's handle.
  j->data.assign(samples, samples + block->length);
  j->dataLength = block->length;
  return true;
}

BOOL PlayMp3(const SharedHandle<PlaySoundData>& job);

// Runs on the job's thread or inline in QORPlaySoundStart. The failure status is set first, so an
// early return reports a failure unless a later step has stored a more exact code.
BOOL PlayThread(const SharedHandle<PlaySoundData>& job) {
  if (!job.HasObject()) return 0;
  PlaySoundData* j = job.get();
  j->status = kPlaySoundFailed;
  // Before the play only TakeMemorySound sets a length; a WAV file gets its length later, in
  // PlayWave.
  if (j->dataLength) {
    // A sound held in memory, taken at the start.
    if (!QORPlaySoundBuffer(job)) return 0;
    j->status = 0;
    return 1;
  }
  if (QORSoundPathHasExtension(j->path, "wav")) return PlayWave(job);
  if (QORSoundPathHasExtension(j->path, "mp3")) return PlayMp3(job);
  return 0;
}

// An MP3 file through a media file graph on the target device (-1 taken as
// 0); a file the graph cannot open answers 0 and the job keeps status 2.
BOOL PlayMp3Graph(const SharedHandle<PlaySoundData>& job);

BOOL PlayMp3(const SharedHandle<PlaySoundData>& job) {
  // The job's own thread has no COM yet; an inline play keeps the caller's.
  const HRESULT com = CoInitialize(nullptr);
  const BOOL ok = PlayMp3Graph(job);
  // Each successful CoInitialize needs its CoUninitialize, also when it answers S_FALSE because
  // COM was already running. A refusal, such as a different threading model, must not be balanced.
  if (SUCCEEDED(com)) CoUninitialize();
  return ok;
}

BOOL PlayMp3Graph(const SharedHandle<PlaySoundData>& job) {
  PlaySoundData* j = job.get();
  LONG device = VariantToInt(j->target);
  if (device == -1) device = 0;
  auto* graph = new QORFileGraph;
  // The graph is not yet in the job at this point, so a failed open has to release and delete it
  // here.
  if (!QORSoundOpenFileGraph(j->path, graph, device)) {
    QORFileGraphRelease(graph);
    delete graph;
    return 0;
  }
  // From here on the job owns the graph, and stop, pause and seek on other threads can reach it
  // through the atomic pointer.
  if (QORFileGraph* old = j->graph.exchange(graph)) {
    QORFileGraphRelease(old);
    delete old;
  }
  j->status = 0;
  const LONG flags = j->flags.load();
  const LONG length = (flags & kPlaySoundLoop) ? j->loopMs : static_cast<LONG>(graph->duration);
  DWORD plays = 0;
  while (j->alive.load()) {
    j->flags |= kPlaySoundStarted;
    if (graph->ready) QORFileGraphRun(graph);
    ++plays;
    j->playing = 1;
    if (j->repeatCount.load() > 0) {
      // The count is tested after the graph has been started: with repeatCount 2, the third pass
      // makes plays 3, stops the graph and leaves.
      if (plays > j->repeatCount.load()) {
        QORFileGraphStop(graph);
        break;
      }
      // The wait answers 1 even when the job was stopped during it. What ends the repeats then is
      // the alive test at the top of the loop.
      if (!QORPlaySoundSleep(length, job)) break;
      QORFileGraphStop(graph);
      if (j->gapMs > 0 && !QORPlaySoundSleep(static_cast<LONG>(j->gapMs), job)) break;
      continue;
    }
    // An asynchronous play without repeats does not wait: the function returns and the graph runs
    // on by itself. A synchronous one holds the caller here for the sound's duration.
    if (flags & kPlaySoundOwnThread)
      QORPlaySoundSleep(length, job);
    else if (!(flags & kPlaySoundAsync))
      QORPlaySoundSleep(static_cast<LONG>(graph->duration), job);
    break;
  }
  return 1;
}

// The argument is a heap copy of the shared handle that belongs to this thread. It keeps the job
// alive while it plays, even if the caller has dropped its own; deleting it may destroy the job
// right here.
unsigned ThreadEntry(void* arg) {
  SharedHandle<PlaySoundData>* job = static_cast<SharedHandle<PlaySoundData>*>(arg);
  PlayThread(*job);
  delete job;
  return 0;
}

// Stops the job when its handle goes. A playing thread still holds its own reference, so the job
// is not destroyed under it; it sees alive at 0 and leaves its loops.
void DestroyPlayHandle(QORHANDLE* record) {
  if (!record->ownsValue || !record->nativeValue) return;
  SharedHandle<PlaySoundData> job;
  job.AttachMarshal(reinterpret_cast<QORHSMARSHAL*>(record->nativeValue));
  if (job.HasObject()) QORSoundStop(job.get());
  job.DetachMarshal();
}

}  // namespace

PlaySoundData::PlaySoundData() {
  // Both variants must be initialised before use, because VariantCopy clears its destination first
  // and would otherwise read garbage.
  VariantInit(&source);
  VariantInit(&target);
  ++g_jobs;
}

// Runs when the last reference goes, so the job's thread no longer uses it. The output is stopped
// before the samples and the stream are freed.
PlaySoundData::~PlaySoundData() {
  if (stream) {
    QORAudioStopAndRewind(stream.get());
    stream.reset();
  }
  if (QORFileGraph* g = graph.exchange(nullptr)) {
    QORFileGraphStop(g);
    QORFileGraphRelease(g);
    delete g;
  }
  if (thread) CloseHandle(thread);
  VariantClear(&source);
  VariantClear(&target);
  // With a password the buffer may hold deciphered samples, so it is overwritten before the vector
  // gives its memory back.
  if (password[0] && !data.empty()) WipePlayBytes(data.data(), data.size());
  WipePlayBytes(password, sizeof password);
  --g_jobs;
}

LONG QORPlaySoundJobCount() { return g_jobs.load(); }

// Replaces the whole set at once under the lock; a default-constructed set takes the call output
// away again.
void QORPlaySoundSetCallProcs(const PlaySoundCallProcs& procs) {
  std::lock_guard<std::mutex> g(g_callLock);
  g_call = procs;
}

// Fills the job, picks the kind of sound, then plays it inline or on a thread. The returned handle
// is one more reference to the job, which script can use to stop, pause or move it.
SharedHandle<PlaySoundData> QORPlaySoundStart(HWND owner, const VARIANT* source, const VARIANT* target,
                                              const char* path, const char* password, LONG loopMs,
                                              DWORD repeatCount, DWORD gapMs, LONG flags, double gain) {
  SharedHandle<PlaySoundData> job(new PlaySoundData);
  PlaySoundData* j = job.get();
  j->ownerWindow = owner;
  if (source) VariantCopy(&j->source, source);
  if (target) VariantCopy(&j->target, target);
  j->loopMs = loopMs;
  j->repeatCount = repeatCount;
  j->gapMs = gapMs;
  j->gain = gain;
  // Only these two flags are accepted from the caller; the own-thread and started flags are set by
  // the job's own code.
  j->flags = flags & (kPlaySoundAsync | kPlaySoundLoop);
  // The array starts zeroed and its last byte is never written, so the path stays terminated; one
  // longer than 267 characters is cut.
  if (path && *path) std::strncpy(j->path, path, sizeof j->path - 1);
  if (password && *password) std::strncpy(j->password, password, sizeof j->password - 1);

  // A sound in memory comes first; once it is taken the path is not looked at.
  const bool wav = TakeMemorySound(source, j) || QORSoundPathHasExtension(j->path, "wav");
  if (!wav && !QORSoundPathHasExtension(j->path, "mp3")) return {};
  // A WAV job runs on a thread when it repeats or plays asynchronously; an
  // MP3 job only when it repeats.
  if (repeatCount > 0 || (wav && (flags & kPlaySoundAsync))) {
    // Set before the thread begins, because the play code reads it to decide whether to wait for
    // the sound's end.
    j->flags |= kPlaySoundOwnThread;
    auto* copy = new SharedHandle<PlaySoundData>(job);
    unsigned id = 0;
    j->thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &ThreadEntry, copy, 0, &id));
    if (!j->thread) {
      delete copy;
      return {};
    }
    // Until the sound has started, or the thread has ended without starting it.
    while (!(j->flags.load() & kPlaySoundStarted)) {
      if (!j->alive.load()) return {};
      // This wait is also the polling interval: the started flag is looked at again every 10 ms.
      if (WaitForSingleObject(j->thread, 10) == WAIT_OBJECT_0) break;
    }
  } else {
    PlayThread(job);
  }
  if (!j->alive.load()) return {};
  // A synchronous play that repeats has its own thread too, and the call returns only once that
  // thread has ended.
  if (j->thread && !(j->flags.load() & kPlaySoundAsync)) {
    // The job keeps its thread handle, so the wait never sees it closed.
    HANDLE thread = j->thread;
    WaitForHandleExt(&thread, INFINITE, owner, QORWAIT_ALLINPUT);
  }
  return job;
}

// Deciphers the samples, applies the level step and then takes one of two routes. A call gets
// 16-bit mono samples and the function returns at once; a device gets a buffer with the whole
// sound, and the function stays to wait, meter and repeat.
BOOL QORPlaySoundBuffer(const SharedHandle<PlaySoundData>& job) {
  PlaySoundData* j = job.get();
  if (j->alive.load() != 1 || j->dataLength == 0) return 0;
  if (j->password[0]) {
    // The samples are one cipher stream; a last part short of a block stays plain.
    BlowfishContext context;
    BlowfishInit(j->password, &context, static_cast<DWORD>(std::strlen(j->password)), nullptr);
    // Blowfish works on blocks of 8 bytes: of 1003 bytes, 1003 / 8 * 8 = 1000 are deciphered and
    // the last 3 stay as they are.
    BlowfishDecryptBuffer(j->dataLength / 8 * 8, j->data.data(), kBlowfishCBC, &context, j->data.data());
    BlowfishWipe(&context);
  }
  const WORD bits = j->sound.bitsPerSample;
  // Source and destination are the same buffer. This must come after the deciphering, since
  // ciphered bytes are not samples.
  if (!AudioLevelAnalyse(j->data.data(), j->data.data(), j->dataLength, bits, j->gain, 0, nullptr)) {
    j->status = kPlaySoundFailed;
    return 0;
  }
  if (j->target.vt == VT_DISPATCH) {
    if (bits != 16) {
      j->status = kPlaySoundNeeds16Bit;
      return 0;
    }
    if (j->sound.channels > 1) {
      auto* samples = reinterpret_cast<int16_t*>(j->data.data());
      PCMStereoToMono(j->dataLength, samples, samples);
      // One channel is left, so 4000 bytes become 2000. The format fields must follow before
      // QORPlaySoundAt, which works out the offset and the remaining length from them.
      j->dataLength /= 2;
      j->sound.channels = 1;
      j->sound.blockAlign = 2;
      j->sound.averageBytesPerSecond = j->sound.samplesPerSecond * 2;
    }
    j->flags |= kPlaySoundStarted;
    j->status = 0;
    return QORPlaySoundAt(job, 0) ? 1 : 0;
  }
  auto stream = std::make_shared<QORAUDIO>(j->sound.channels, static_cast<LONG>(j->sound.samplesPerSecond), bits,
                                           static_cast<LONG>(j->dataLength), j->gain);
  // The stream is shared before it has a play buffer, so code that reaches it through the job
  // tests playBuffer first.
  std::atomic_store(&j->stream, stream);  // meters read it from the window thread
  const LONG device = VariantToInt(j->target);
  stream->device = device;
  if (!QORAudioCreatePlayBuffer(stream.get(), j->ownerWindow, device)) return 0;
  stream->created = 1;
  if (!QORAudioWritePlay(stream.get(), j->dataLength, j->data.data())) return 0;
  if (!QORPlaySoundAt(job, 0)) return 0;
  // Releases QORPlaySoundStart from its polling loop, so it is set only once the device is
  // playing.
  j->flags |= kPlaySoundStarted;
  j->status = 0;
  const bool loop = (j->flags.load() & kPlaySoundLoop) != 0;
  if (j->repeatCount.load() > 0) {
    // The play started above is the first one. With repeatCount 2: wait, rewind, count 1, gap,
    // play again, wait, rewind, count 0, leave.
    while (j->alive.load() && j->repeatCount.load() > 0) {
      // A looping buffer never reaches an end, so loopMs limits each play; otherwise -1 waits
      // until all samples have been played.
      if (!QORPlaySoundSleep(loop ? j->loopMs : -1, job)) break;
      QORAudioStopAndRewind(stream.get());
      if (--j->repeatCount == 0 || !j->alive.load()) break;
      if (j->gapMs > 0) QORPlaySoundSleep(static_cast<LONG>(j->gapMs), job);
      if (!j->alive.load()) break;
      QORAudioPlayFrom(stream.get(), 0, loop ? TRUE : FALSE);
      j->playing = stream->playing.load();
    }
    j->repeatCount = 0;
  } else {
    const LONG f = j->flags.load();
    if ((f & kPlaySoundOwnThread) || !(f & kPlaySoundAsync)) QORPlaySoundSleep(loop ? j->loopMs : -1, job);
  }
  return 1;
}

// Polls every 10 ms until the time is over, the job is stopped or the sound has ended. A media
// graph has no stream here, so only the time and the stop count for it.
BOOL QORPlaySoundSleep(LONG t, const SharedHandle<PlaySoundData>& job) {
  PlaySoundData* j = job.get();
  SharedHandle<QORBASECONTAINER> container = GetBaseContainer(j->ownerWindow);
  QORAUDIO* s = j->stream.get();
  // A hundredth of a second of sound, matching the 10 ms poll: at 176400 bytes per second a block
  // is 1764 bytes.
  const DWORD block = s ? s->format->nAvgBytesPerSec / 100 : 0;
  std::vector<uint8_t> buffer(2 * static_cast<size_t>(block) + 2);
  const DWORD start = GetTickCount();
  for (;;) {
    // The unsigned difference stays right when the tick counter wraps around to 0.
    if (t != -1 && GetTickCount() - start >= static_cast<DWORD>(t)) break;
    if (!j->alive.load()) break;
    if (s) {
      try {
        // Repeated on each round, so a change of the speaker setting takes effect during the play.
        FollowSpeaker(container, s);
        // The meter and the scope are fed only with a full block; a shorter read is skipped for
        // this round.
        if (QORAudioUpdatePlayPosition(s) && block && QORAudioReadPlayed(s, block, buffer.data()) == block) {
          AudioLevelAnalyse(buffer.data(), nullptr, block, s->bitsPerSample, 1.0, 0, s->levelControl);
          QORCBufferWrite(s->scopeRing, buffer.data(), static_cast<LONG>(block));
        }
        if (!(j->flags.load() & kPlaySoundLoop) && t == -1 && s->playedTotal >= j->dataLength) {
          if ((j->flags.load() & kPlaySoundAsync) && j->repeatCount.load() == 0) PostEnd(job);
          break;
        }
      } catch (const std::exception&) {
        // An exception in the metering is logged and the wait goes on, so it does not cut the play
        // short.
        LogPrint("!QORPlaySoundSleep: Unexpected exception...");
      }
    }
    Sleep(10);
  }
  return 1;
}

LONG QORSoundStop(PlaySoundData* job) {
  // Cleared before the output is stopped, so the playing thread does not start another repeat once
  // it sees the change.
  job->alive = 0;
  job->playing = 0;
  if (BoundToCall(job)) {
    // What the call still holds of the sound goes; the call sends none of it.
    const PlaySoundCallProcs procs = CallProcs();
    if (procs.stop) procs.stop(&job->target, job);
  } else if (job->stream && job->stream->playBuffer)
    QORAudioStopAndRewind(job->stream.get());
  else if (QORFileGraph* g = job->graph.load())
    QORFileGraphStop(g);
  return 0;
}

// Starts the job's sound at a position, or moves it there if the device is already playing. A
// negative position changes nothing but the mute state and just answers whether the job plays.
LONG QORPlaySoundAt(const SharedHandle<PlaySoundData>& job, double positionMs) {
  PlaySoundData* j = job.get();
  SharedHandle<QORBASECONTAINER> container = GetBaseContainer(j->ownerWindow);
  QORAUDIO* s = j->stream.get();
  FollowSpeaker(container, s);
  if (positionMs < 0) return j->playing.load();
  const LONG offset = SoundPositionToByteOffset(j->sound, static_cast<LONG>(j->dataLength), positionMs);
  // What is left from the offset to the end: of 40000 bytes with an offset of 16000, the call is
  // given 24000.
  const LONG remaining = static_cast<LONG>(j->dataLength) - offset;
  if (BoundToCall(j)) {
    const PlaySoundCallProcs procs = CallProcs();
    if (procs.bind && procs.bind(&j->target, j->data.data() + offset, remaining,
                                 static_cast<int32_t>(j->sound.samplesPerSecond), j->ownerWindow, job))
      j->playing = 1;
  } else if (s && s->playBuffer) {
    // A running buffer is only moved; starting it anew is for one that is stopped or paused.
    if (s->playing.load()) {
      QORAudioSeek(s, static_cast<DWORD>(offset));
    } else {
      const BOOL played = QORAudioPlayFrom(s, static_cast<DWORD>(offset), (j->flags.load() & kPlaySoundLoop) != 0);
      s->playing = played;
      j->playing = played;
    }
  }
  return j->playing.load();
}

// Leaves alive at 1, so a thread in QORPlaySoundSleep keeps waiting and QORSoundResume can go on
// with the same output.
LONG QORSoundPause(PlaySoundData* job) {
  QORAUDIO* s = job->stream.get();
  if (BoundToCall(job)) {
    const PlaySoundCallProcs procs = CallProcs();
    if (procs.setActive) procs.setActive(&job->target, false);
  } else if (s && s->playBuffer) {
    QORAudioPause(s);
  } else if (QORFileGraph* g = job->graph.load()) {
    QORFileGraphPause(g);
  }
  job->playing = 0;
  return 0;
}

LONG QORSoundResume(PlaySoundData* job) {
  QORAUDIO* s = job->stream.get();
  if (BoundToCall(job)) {
    const PlaySoundCallProcs procs = CallProcs();
    if (procs.setActive) procs.setActive(&job->target, true);
  } else if (s && s->playBuffer) {
    // Play continues from the buffer's current position, but DirectSound needs the looping flag
    // again on each call.
    s->playing = SUCCEEDED(s->playBuffer->Play(0, 0, s->looping ? DSBPLAY_LOOPING : 0)) ? 1 : 0;
  } else if (QORFileGraph* g = job->graph.load()) {
    QORFileGraphRun(g);
  }
  job->playing = 1;
  return 0;
}

LONG QORSoundSetPosition(const SharedHandle<PlaySoundData>& job, double positionMs) {
  PlaySoundData* j = job.get();
  QORAUDIO* s = j->stream.get();
  if (BoundToCall(j)) {
    // A call has no seek: the samples from the new position on are bound to it again.
    QORPlaySoundAt(job, positionMs);
  } else if (s && s->playBuffer) {
    // DirectSound refuses a position outside the buffer.
    if (positionMs >= 0)
      QORAudioSeek(s, static_cast<DWORD>(SoundPositionToByteOffset(j->sound, static_cast<LONG>(j->dataLength),
                                                                    positionMs)));
  } else if (QORFileGraph* g = j->graph.load()) {
    // A media graph moves paused; the position is given in milliseconds and
    // the graph seeks in seconds.
    QORFileGraphPause(g);
    // 1500 ms becomes 1.5 s.
    QORFileGraphSeek(g, positionMs / 1000.0);
  }
  return 0;
}

UINT QORPlaySoundFinalizeMessage() {
  // Registered once per process; Windows gives the same id for the same name throughout the
  // session.
  static const UINT message = RegisterWindowMessageA("CMSG_QORPSFINALIZE");
  return message;
}

void QORPlaySoundFinalize(HWND window, LPARAM block) {
  // The job is taken out of the block before the container is checked, so the block is freed even
  // when the window is no longer usable.
  SharedHandle<PlaySoundData> job = SharedHandle<PlaySoundData>::FromMarshal(reinterpret_cast<QORHSMARSHAL*>(block));
  SharedHandle<QORBASECONTAINER> container = GetBaseContainer(window);
  if (!QORBaseContainerIsUsable(container)) return;
  VARIANT argument;
  VariantInit(&argument);
  CQORDispatchEx* object =
      job.HasObject() ? QORCreateSharedHandleObject(0, kQORHandleKindPlaySound, job, {}) : nullptr;
  if (object) {
    argument.vt = VT_DISPATCH;
    argument.pdispVal = static_cast<IDispatchEx*>(object);
  } else {
    argument.vt = VT_NULL;
  }
  QORDeliverAPC(window, u"QOROnPlaySoundFinalize", nullptr, SharedHandle<QORBASECONTAINER>(), &argument, nullptr, 0,
                nullptr, 0, nullptr);
  // Drops this function's reference to the handle object.
  VariantClear(&argument);
}

// Must run before the first play: without the message handler a posted end notice would not reach
// QORPlaySoundFinalize.
void QORInstallPlaySound() {
  QORHandleKindProcs procs;
  procs.destroy = &DestroyPlayHandle;
  QORHandleSetKindProcs(kQORHandleKindPlaySound, procs);
  QORSetContainerMessageHandler(QORPlaySoundFinalizeMessage(), &QORPlaySoundFinalize);
}
