// Ring-tone jobs.
#include "sound/ringtone_job.h"

#include "core/handle.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/variant.h"
#include "htmlhost/calls/apc.h"
#include "script/handle_object.h"
#include "ui/container_record.h"

#include <plat/clock.h>
#include <plat/beep.h>
#include <plat/handles.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <exception>

namespace {

// 1 when ms have passed, 0 when the job was stopped first.
BOOL RingSleep(DWORD ms, RTTTLPlayData* job) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (GetTickCount() - start >= ms) return 1;
    if (!job->alive.load()) return 0;
    Sleep(1);
  }
}

// 1 when ms have passed, 0 when the stream stopped playing first. The
// stream's positions are brought up to date meanwhile, which keeps it fed.
BOOL StreamSleep(DWORD ms, QORAUDIO* stream, RTTTLPlayData* job) {
  const DWORD start = GetTickCount();
  for (;;) {
    try {
      if (GetTickCount() - start >= ms) return 1;
      if (!stream->playing.load() || !job->alive.load()) return 0;
      QORAudioUpdatePlayPosition(stream);
    } catch (const std::exception&) {
      LogPrint("!QORAudioSleep: Unexpected exception...");
      return 0;
    }
    Sleep(1);
  }
}

BOOL PlayTone(DWORD frequency, DWORD lengthMs, QORAUDIO* s, double gain, RTTTLPlayData* job, LONG device) {
  NamedLockEnter(s->lock);
  if (!s->playBuffer) {
    if (!QORAudioCreatePlayBuffer(s, nullptr, device)) {
      NamedLockLeave(s->lock);
      return 0;
    }
    s->created = 1;
  }
  DWORD n = s->bufferBytes;
  const uint64_t wanted = (static_cast<uint64_t>(lengthMs) + 500) * 16;
  if (wanted < n) n = static_cast<DWORD>(wanted);
  std::vector<uint8_t> tone(n);
  PCMTone(tone.data(), n, 8000, static_cast<double>(frequency));
  AudioLevelAnalyse(tone.data(), tone.data(), n, 16, gain, 0, nullptr);
  s->writeCursor = 0;
  QORAudioUpdatePlayPosition(s);
  QORAudioWritePlay(s, n, tone.data());
  QORAudioPlayFrom(s, 0, FALSE);
  StreamSleep(lengthMs, s, job);
  QORAudioStopAndRewind(s);
  NamedLockLeave(s->lock);
  return 1;
}

// The job's end event. The worker waits until the page has run it; a page
// not yet ready for calls (QORPlayRTTTL called from onload) cannot run it
// while it waits for the worker, so the worker hands the event to the
// waiting starter, which queues it from the page's thread once the worker
// has ended: it then reaches the page when the page is ready.
void DeliverEnd(const SharedHandle<RTTTLPlayData>& job, bool fromStarter = false) {
  SharedHandle<QORBASECONTAINER> container = GetBaseContainer(job->window);
  if (!container.HasObject()) return;
  if (!fromStarter && !(container->state.load() & QORIBC_READYFORCALLS)) {
    LONG starterWaits = kRTTTLEndStarterWaits;
    if (job->endHandOver.compare_exchange_strong(starterWaits, kRTTTLEndHandedOver)) return;
  }
  SharedHandle<RTTTLPlayData> copy(job);
  VARIANT argument;
  VariantInit(&argument);
  CQORDispatchEx* object = QORCreateSharedHandleObject(0, kQORHandleKindRTTTL, copy, {});
  if (object) {
    argument.vt = VT_DISPATCH;
    argument.pdispVal = static_cast<IDispatchEx*>(object);
  } else {
    argument.vt = VT_NULL;
  }
  QORDeliverAPC(job->window, u"QOROnPlayRTTTLFinalize", nullptr, SharedHandle<QORBASECONTAINER>(), &argument,
                nullptr, fromStarter ? QORAPC_COALESCE : 0, nullptr, 0, nullptr);
  VariantClear(&argument);
}

void Play(const SharedHandle<RTTTLPlayData>& handle) {
  RTTTLPlayData* job = handle.get();
  if (!RTTTLParse(job->text.c_str(), &job->notes)) {
    DeliverEnd(handle);
    return;
  }
  const LONG device = VariantToInt(job->device);
  // The system beeper needs no stream: its tones block in the beeper call.
  const bool beeper = device == kRTTTLBeeper;
  std::shared_ptr<QORAUDIO> stream;
  if (!beeper) {
    stream = std::make_shared<QORAUDIO>(1, 8000, 16, 160000, 1.0);
    stream->device = device;
    job->stream = stream;
  }
  job->flags |= kRTTTLStarted;
  job->state = 0;
  job->playing = 1;
  const bool limited = (job->flags.load() & kRTTTLMaxDuration) != 0;
  const DWORD maxDuration = static_cast<DWORD>(job->maxDuration);
  size_t index = 0;
  LONG pass = 0;
  DWORD played = 0;
  while (job->playing.load() && job->alive.load()) {
    while (job->paused.load() && job->alive.load()) Sleep(10);
    bool passEnded = index >= job->notes.size();
    RTTTLNote note{};
    if (!passEnded) note = job->notes[index++];
    if (passEnded) {
      ++pass;
      if (job->repeatCount <= 0 || pass > job->repeatCount) break;
      if (job->repeatPause > 0 && !RingSleep(static_cast<DWORD>(job->repeatPause), job)) break;
      index = 0;
      played = 0;
      continue;
    }
    DWORD length = note.lengthMs;
    if (limited && played + length > maxDuration) length = maxDuration > played ? maxDuration - played : 0;
    if (!job->playing.load()) break;
    if (note.frequency && beeper) {
      Beep(note.frequency, length);
    } else if (note.frequency) {
      PlayTone(note.frequency, length, stream.get(), job->gain, job, device);
    } else if (!RingSleep(length, job)) {
      break;
    }
    played += length;
    // The pass is over once it has taken its longest time.
    if (limited && played >= maxDuration) index = job->notes.size();
  }
  job->playing = 0;
  DeliverEnd(handle);
}

unsigned RingThread(void* arg) {
  auto* handle = static_cast<SharedHandle<RTTTLPlayData>*>(arg);
  (*handle)->state = 2;
  CoInitialize(nullptr);
  Play(*handle);
  CoUninitialize();
  delete handle;
  return 0;
}

void DestroyRingHandle(QORHANDLE* record) {
  if (!record->ownsValue || !record->nativeValue) return;
  SharedHandle<RTTTLPlayData> job;
  job.AttachMarshal(reinterpret_cast<QORHSMARSHAL*>(record->nativeValue));
  if (job.HasObject()) RTTTLPlayDataStop(job.get());
  job.DetachMarshal();
}

}  // namespace

RTTTLPlayData::RTTTLPlayData() {
  VariantInit(&context);
  VariantInit(&device);
}

RTTTLPlayData::~RTTTLPlayData() {
  if (stream) QORAudioStopAndRewind(stream.get());
  if (thread) CloseHandle(thread);
  VariantClear(&context);
  VariantClear(&device);
}

SharedHandle<RTTTLPlayData> QORPlayRTTTLStart(HWND window, const VARIANT* context, const VARIANT* device,
                                              const char* text, const char* label, LONG maxDuration,
                                              LONG repeatCount, LONG repeatPause, LONG flags, double gain) {
  SharedHandle<RTTTLPlayData> job(new RTTTLPlayData);
  RTTTLPlayData* j = job.get();
  j->window = window;
  if (context) VariantCopy(&j->context, context);
  if (device) VariantCopy(&j->device, device);
  j->text = text ? text : "";
  if (label && *label) j->label = label;
  j->maxDuration = maxDuration;
  j->repeatCount = repeatCount;
  j->repeatPause = repeatPause;
  j->flags = (flags & (kRTTTLAsync | kRTTTLMaxDuration)) | kRTTTLStartFlag;
  j->gain = gain;
  // An asynchronous start never waits for the worker: its end stays with it.
  if (j->flags.load() & kRTTTLAsync) j->endHandOver = kRTTTLEndStarterGone;
  // Every way out takes back the end event the worker may have handed over.
  auto leave = [&](SharedHandle<RTTTLPlayData> result) {
    if (j->endHandOver.exchange(kRTTTLEndStarterGone) == kRTTTLEndHandedOver) DeliverEnd(job, true);
    return result;
  };
  auto* copy = new SharedHandle<RTTTLPlayData>(job);
  unsigned id = 0;
  j->thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &RingThread, copy, 0, &id));
  if (!j->thread) {
    delete copy;
    return {};
  }
  // Until playing has begun or the worker has ended (a text that plays
  // nothing). The window's messages are served meanwhile: the worker hands
  // the end event to this thread and waits for it.
  while (!(j->flags.load() & kRTTTLStarted)) {
    if (!j->alive.load()) return leave({});
    HANDLE thread = j->thread;
    if (WaitForHandleExt(&thread, 10, window, QORWAIT_ALLINPUT)) break;
  }
  if (!j->alive.load()) return leave({});
  if (!(j->flags.load() & kRTTTLAsync)) {
    // The job keeps its thread handle, so the wait never sees it closed.
    HANDLE thread = j->thread;
    WaitForHandleExt(&thread, INFINITE, window, QORWAIT_ALLINPUT);
  }
  return leave(job);
}

LONG RTTTLPlayDataStop(RTTTLPlayData* job) {
  job->alive = 0;
  job->playing = 0;
  return 0;
}

void QORInstallRingTones() {
  QORHandleKindProcs procs;
  procs.destroy = &DestroyRingHandle;
  QORHandleSetKindProcs(kQORHandleKindRTTTL, procs);
}
