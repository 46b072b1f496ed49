// The sound group of the QORHS object.
#include "sound/sound_group.h"

#include "core/handle.h"
#include "core/variant.h"
#include "script/handle_object.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "package/vfs.h"
#include "sound/play_job.h"
#include "sound/record_job.h"
#include "sound/ringtone_job.h"
#include "sound/soundfile.h"
#include "ui/container_record.h"

#include <plat/beep.h>
#include <plat/codepage.h>
#include <plat/heap.h>
#include <plat/mixer.h>
#include <plat/wave.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// A heap text of a conversion, freed at scope end.
struct SoundText {
  // Null when the conversion gave no text. The destructor then frees nothing and c_str() still
  // answers a usable text.
  char* p = nullptr;
  explicit SoundText(char* text) : p(text) {}
  ~SoundText() {
    if (p) HeapFree(GetProcessHeap(), 0, p);
  }
  // A copy would hold the same heap block and free it a second time at its own scope end, so
  // copying is ruled out.
  SoundText(const SoundText&) = delete;
  SoundText& operator=(const SoundText&) = delete;
  // Callers hand the result straight to functions taking a C string, so a null conversion reads as
  // the empty text, for example "no password" or "no path".
  const char* c_str() const { return p ? p : ""; }
};

// The variant returned is a plain copy that still shares any string or object with the call's
// parameters. It is borrowed: never clear it, and do not use it after the call has returned. A
// missing argument comes back as an empty variant.
VARIANT SoundArg(const DISPPARAMS* params, UINT i) {
  VARIANT v;
  VariantInit(&v);
  if (const VARIANT* a = QORHSArg(params, i)) v = *a;
  return v;
}

// Script may call without wanting a result, in which case result is null and the list is simply
// dropped.
void ReturnSoundList(VARIANT* result, JSARRAY* list) {
  if (result) QORArgListToVariant(result, list);
}

// Answers a list with the code as its single element, so a page can read element 0 whether the
// call failed or succeeded with more values behind it.
void ReturnSoundCode(VARIANT* result, LONG code) {
  JSARRAY list;
  QORArgListAddInt(&list, code, QORARG_END);
  ReturnSoundList(result, &list);
}

// The play job behind a kind-9 handle argument (empty for anything else).
SharedHandle<PlaySoundData> PlayJobArg(const DISPPARAMS* params, UINT i, SharedHandle<QORHANDLE>* handle) {
  // The out handle is filled before the kind is tested. StopSound relies on this: it gets an empty
  // job for a recording but can still look at the handle's kind.
  QORHandleFromVariant(handle, SoundArg(params, i));
  if (!QORHandleIsKind(kQORHandleKindPlaySound, *handle) || !(*handle)->ownsValue || !(*handle)->nativeValue)
    return {};
  SharedHandle<PlaySoundData> kept;
  // The handle record keeps its job as a raw marshal pointer. kept takes that pointer on without a
  // reference of its own, job is copied from it and holds one, and the detach stops kept's
  // destructor from giving up the reference that belongs to the handle.
  kept.AttachMarshal(reinterpret_cast<QORHSMARSHAL*>((*handle)->nativeValue));
  SharedHandle<PlaySoundData> job(kept);
  kept.DetachMarshal();
  return job;
}

// Answers [0, handle] when the job runs, otherwise [code]. The job is started first and wrapped in
// a script handle afterwards, so a failed start never creates a handle.
HRESULT PlaySound(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORBASECONTAINER> container = GetBaseContainer(object->owner());
  VARIANT source = SoundArg(params, 0);
  VARIANT device = SoundArg(params, 1);
  VARIANT deviceIndex;
  VariantInit(&deviceIndex);
  // Device -1 means "the default", which is the container's own choice if SetDefaultAudioDevice
  // has stored one. With a stored 2, a call with -1 plays on 2; with nothing stored, -1 goes on
  // unchanged. An object given as the device is passed through without being read as a number.
  if (device.vt != VT_DISPATCH && VariantToInt(device) == -1 && container.HasObject() &&
      container->playoutDevice.load() != -1) {
    deviceIndex.vt = VT_I4;
    deviceIndex.lVal = container->playoutDevice.load();
    // Overwriting the borrowed copy leaves the caller's argument untouched, and the integer put in
    // its place needs no clearing.
    device = deviceIndex;
  }
  SoundText path(VariantToPath(SoundArg(params, 2), 0, FALSE));
  SoundText password(VariantToAnsi(SoundArg(params, 3), 0));
  const LONG loopMs = VariantToInt(SoundArg(params, 4));
  const LONG repeat = VariantToInt(SoundArg(params, 5));
  const LONG gap = VariantToInt(SoundArg(params, 6));
  const double gain = VariantToDouble(SoundArg(params, 7));
  const LONG flags = VariantToInt(SoundArg(params, 8));
  // Only the two lowest flag bits given by script reach the job: a value of 7 arrives as 3.
  SharedHandle<PlaySoundData> job =
      QORPlaySoundStart(object->owner(), &source, &device, path.c_str(), password.c_str(), loopMs,
                        static_cast<DWORD>(repeat), static_cast<DWORD>(gap), flags & 3, gain);
  if (!job.HasObject()) {
    ReturnSoundCode(result, kPlaySoundFailed);
    return S_OK;
  }
  // A job can exist and still have failed to start. Its status is then the answer, and the job
  // goes away with the local reference.
  if (job->status.load() != 0) {
    ReturnSoundCode(result, job->status.load());
    return S_OK;
  }
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  CQORDispatchEx* handle = QORCreateSharedHandleObject(0, kQORHandleKindPlaySound, job, {});
  QORArgListAddDispatch(&list, handle ? static_cast<IDispatchEx*>(handle) : nullptr, QORARG_END);
  // Creation gave this function a reference to the object. It is dropped once the list has taken
  // the object, so the list carried to script decides how long the handle lives.
  if (handle) handle->Release();
  ReturnSoundList(result, &list);
  return S_OK;
}

// Serves pause, resume and set position, and answers a bare number instead of a list. The code
// starts as failed, so an argument that is no play-job handle needs no branch of its own.
HRESULT ControlSound(DISPID id, DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORHANDLE> handle;
  SharedHandle<PlaySoundData> job = PlayJobArg(params, 0, &handle);
  LONG code = kPlaySoundFailed;
  if (job.HasObject()) {
    // Whatever is neither pause nor resume is taken as set position, the one of the three with a
    // second argument. An id newly routed here needs its own test before the last branch.
    if (id == DISPID_QORHS_PAUSESOUND)
      code = QORSoundPause(job.get());
    else if (id == DISPID_QORHS_RESUMESOUND)
      code = QORSoundResume(job.get());
    else
      code = QORSoundSetPosition(job, VariantToDouble(SoundArg(params, 1)));
  }
  QORHSReturnInt(result, code);
  return S_OK;
}

// Declared ahead because StopSound also ends recordings, whose functions stand further down with
// the rest of the recording code.
void StopRecording(const SharedHandle<RecordJobRef>& ref, SharedHandle<QORHANDLE>& handle, VARIANT* result);
SharedHandle<RecordJobRef> RecordJobArg(const DISPPARAMS* params, UINT i, SharedHandle<QORHANDLE>* handle);

// One script member stops both playing and recording; the handle's kind decides which. The
// recording branch must come before the test for kind play sound, which turns every other kind
// away as failed.
HRESULT StopSound(DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORHANDLE> handle;
  SharedHandle<PlaySoundData> job = PlayJobArg(params, 0, &handle);
  if (QORHandleIsKind(kQORHandleKindRecordWave, handle)) {
    SharedHandle<QORHANDLE> recording;
    SharedHandle<RecordJobRef> ref = RecordJobArg(params, 0, &recording);
    StopRecording(ref, recording, result);
    return S_OK;
  }
  if (!QORHandleIsKind(kQORHandleKindPlaySound, handle)) {
    ReturnSoundCode(result, kPlaySoundFailed);
    return S_OK;
  }
  const LONG code = job.HasObject() ? QORSoundStop(job.get()) : kPlaySoundFailed;
  // This function's own reference goes first, so that it does not keep the job alive beyond the
  // destruction of the handle on the next line. The code was taken before, since the job may be
  // gone afterwards.
  job.Release();
  QORHandleDestroy(TRUE, handle);
  ReturnSoundCode(result, code);
  return S_OK;
}

// Widens byte by byte without a code page: byte 0xE9 becomes U+00E9. Reading through unsigned char
// matters, because a signed char would be sign-extended and give U+FFE9.
std::u16string WideText(const char* text) {
  std::u16string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) out += static_cast<char16_t>(*p);
  return out;
}

// Answers [0, format values, duration, protected or not, information text] or [failed]. Script
// reads the values by position, so new ones belong at the end.
HRESULT GetSoundInfo(DISPPARAMS* params, VARIANT* result) {
  SoundText path(VariantToPath(SoundArg(params, 0), 0, FALSE));
  SoundInfo info;
  if (!QORSoundGetInfo(path.c_str(), &info)) {
    ReturnSoundCode(result, kPlaySoundFailed);
    return S_OK;
  }
  // The information text is NUL-terminated within its field.
  char text[kSoundInfoTextSize + 1] = {};
  // The buffer is zeroed and one byte longer than the field, so the text ends even if the field is
  // filled to its last byte. Without a trailer it stays empty.
  if (info.hasTrailer) std::memcpy(text, info.trailer + kSoundInfoTextOffset, kSoundInfoTextSize);
  const std::u16string wide = WideText(text);
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  QORArgListAddUInt(&list, info.formatTag, QORARG_END);
  QORArgListAddUInt(&list, info.channels, QORARG_END);
  QORArgListAddUInt(&list, info.samplesPerSecond, QORARG_END);
  QORArgListAddUInt(&list, info.averageBytesPerSecond, QORARG_END);
  QORArgListAddUInt(&list, info.blockAlign, QORARG_END);
  QORArgListAddUInt(&list, info.bitsPerSample, QORARG_END);
  // This call takes its end mark before the value, the other way round from its neighbours.
  QORArgListAddDouble(&list, QORARG_END, info.durationMs);
  // The flag says whether the trailer carries a key check, which is how a page can tell that the
  // sound needs a password.
  QORArgListAddBool(&list, QORSoundTrailerHasKeyCheck(info.trailer) ? TRUE : FALSE, QORARG_END);
  QORArgListAddBSTR(&list, wide.c_str(), QORARG_END);
  ReturnSoundList(result, &list);
  return S_OK;
}

// Takes path, old password and new password in that order and answers the rewrite's code as a bare
// number. An argument without text counts as an empty password.
HRESULT SetSoundPassword(DISPPARAMS* params, VARIANT* result) {
  SoundText path(VariantToPath(SoundArg(params, 0), 0, FALSE));
  SoundText oldPassword(VariantToAnsi(SoundArg(params, 1), 0));
  SoundText newPassword(VariantToAnsi(SoundArg(params, 2), 0));
  QORHSReturnInt(result, static_cast<LONG>(QORSoundFileRewrite(path.c_str(), oldPassword.c_str(), newPassword.c_str())));
  return S_OK;
}

HRESULT SetSoundInfo(DISPPARAMS* params, VARIANT* result) {
  SoundText path(VariantToPath(SoundArg(params, 0), 0, FALSE));
  SoundText password(VariantToAnsi(SoundArg(params, 1), 0));
  SoundText text(VariantToAnsi(SoundArg(params, 2), 0));
  const DWORD code = QORSoundFileSetInfo(path.c_str(), password.c_str(), text.c_str());
  // Script sees three outcomes: done, wrong password, or failed. Any other code of the file layer
  // is folded into failed, so a new code stays hidden from pages until it is named here.
  ReturnSoundCode(result, code == kSoundOk || code == kSoundWrongPassword ? static_cast<LONG>(code) : kSoundFailed);
  return S_OK;
}

// The ring-tone job behind a kind-25 handle argument (empty for anything else).
SharedHandle<RTTTLPlayData> RingJobArg(const DISPPARAMS* params, UINT i) {
  SharedHandle<QORHANDLE> handle;
  QORHandleFromVariant(&handle, SoundArg(params, i));
  if (!QORHandleIsKind(kQORHandleKindRTTTL, handle) || !handle->ownsValue || !handle->nativeValue) return {};
  SharedHandle<RTTTLPlayData> kept;
  // Borrowed and copied in the same way as in PlayJobArg: the returned job has its own reference
  // and the handle keeps the one it had.
  kept.AttachMarshal(reinterpret_cast<QORHSMARSHAL*>(handle->nativeValue));
  SharedHandle<RTTTLPlayData> job(kept);
  kept.DetachMarshal();
  return job;
}

// Returns only when the tune has ended or was stopped, because the asynchronous flag is never
// passed on. The starter serves the window's messages while it waits, so other work of the page
// can run before this call is back.
HRESULT PlayRTTTL(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORBASECONTAINER> container = GetBaseContainer(object->owner());
  VARIANT context = SoundArg(params, 0);
  VARIANT device = SoundArg(params, 1);
  VARIANT deviceIndex;
  VariantInit(&deviceIndex);
  // The same replacement of -1 as in PlaySound. Other negative numbers pass through, which keeps
  // kRTTTLBeeper (-2) reaching the job as the system beeper.
  if (VariantToInt(device) == -1 && container.HasObject() && container->playoutDevice.load() != -1) {
    deviceIndex.vt = VT_I4;
    deviceIndex.lVal = container->playoutDevice.load();
    device = deviceIndex;
  }
  // The ring-tone text is taken as it is: path resolution would read its
  // "name:" as a drive.
  SoundText text(VariantToAnsi(SoundArg(params, 2), 0));
  SoundText label(VariantToAnsi(SoundArg(params, 3), 0));
  const LONG maxDuration = VariantToInt(SoundArg(params, 4));
  const LONG repeatCount = VariantToInt(SoundArg(params, 5));
  const LONG repeatPause = VariantToInt(SoundArg(params, 6));
  const double gain = VariantToDouble(SoundArg(params, 7));
  // Only the longest-time flag passes: the call always waits for the end.
  const LONG flags = VariantToInt(SoundArg(params, 8)) & kRTTTLMaxDuration;
  SharedHandle<RTTTLPlayData> job = QORPlayRTTTLStart(object->owner(), &context, &device, text.c_str(),
                                                      label.c_str(), maxDuration, repeatCount, repeatPause, flags,
                                                      gain);
  // Empty when the worker could not be created, or when the job was stopped before the start had
  // finished waiting for the first note.
  if (!job.HasObject()) {
    ReturnSoundCode(result, kPlaySoundFailed);
    return S_OK;
  }
  // The worker sets state to 2 when it starts and to 0 once the text is parsed. A text the parser
  // turns down therefore leaves 2 behind, and the page gets [2] without a handle.
  if (job->state.load() != 0) {
    ReturnSoundCode(result, job->state.load());
    return S_OK;
  }
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  CQORDispatchEx* handle = QORCreateSharedHandleObject(0, kQORHandleKindRTTTL, job, {});
  QORArgListAddDispatch(&list, handle ? static_cast<IDispatchEx*>(handle) : nullptr, QORARG_END);
  if (handle) handle->Release();
  ReturnSoundList(result, &list);
  return S_OK;
}

// Pause and resume only set a flag that the worker reads. Stopping leaves the handle in place,
// unlike StopSound, which destroys it.
HRESULT ControlRTTTL(DISPID id, DISPPARAMS* params, VARIANT* result) {
  SharedHandle<RTTTLPlayData> job = RingJobArg(params, 0);
  LONG code = kPlaySoundFailed;
  if (job.HasObject()) {
    if (id == DISPID_QORHS_PAUSERTTTL) {
      // The worker looks at this flag before it takes the next note, so a note already sounding is
      // played to its end. While paused it looks again every 10 ms and also watches for a stop, so
      // a paused job can be stopped without resuming it.
      job->paused = 1;
      code = 0;
    } else if (id == DISPID_QORHS_RESUMERTTTL) {
      job->paused = 0;
      code = 0;
    } else {
      code = RTTTLPlayDataStop(job.get());
    }
  }
  QORHSReturnInt(result, code);
  return S_OK;
}

// Guards g_soundProcs, which is replaced as a whole by QORHSSetSoundGroupProcs and read through
// SoundProcs().
std::mutex g_soundProcsLock;
SoundGroupProcs g_soundProcs;

// Hands out a copy so that the lock is not held while a procedure runs. Callers should take one
// copy and both test and call through it; two separate calls could see different sets.
SoundGroupProcs SoundProcs() {
  std::lock_guard<std::mutex> g(g_soundProcsLock);
  return g_soundProcs;
}

// Identities of the handle resources made here that have no registry id of
// their own (sounds in memory, mixers).
std::atomic<DWORD> g_soundIdentity{0};
DWORD NextSoundIdentity() {
  // The increment is atomic, so calls on different threads get different numbers. Zero is left
  // out: after 0xFFFFFFFF the counter wraps to 0 and the second increment gives 1.
  DWORD id = ++g_soundIdentity;
  if (id == 0) id = ++g_soundIdentity;
  return id;
}

// ---- recording ----

SharedHandle<RecordJobRef> RecordJobArg(const DISPPARAMS* params, UINT i, SharedHandle<QORHANDLE>* handle) {
  QORHandleFromVariant(handle, SoundArg(params, i));
  if (!QORHandleIsKind(kQORHandleKindRecordWave, *handle) || !(*handle)->ownsValue || !(*handle)->nativeValue)
    return {};
  SharedHandle<RecordJobRef> kept;
  // The same borrowing as in PlayJobArg. The reference object returned holds the recording through
  // its shared pointer.
  kept.AttachMarshal(reinterpret_cast<QORHSMARSHAL*>((*handle)->nativeValue));
  SharedHandle<RecordJobRef> ref(kept);
  kept.DetachMarshal();
  return ref;
}

// Runs as the destroy procedure of recording handles, so a page that drops its handle without
// stopping still ends the capture and gets its file completed. StopRecording stops the job and
// then destroys the handle, which leads here again, so QORRecordStop has to accept a second call
// for the same job.
void DestroyRecordHandle(QORHANDLE* record) {
  if (!record->ownsValue || !record->nativeValue) return;
  SharedHandle<RecordJobRef> ref;
  ref.AttachMarshal(reinterpret_cast<QORHSMARSHAL*>(record->nativeValue));
  if (ref.HasObject() && ref->job) QORRecordStop(ref->job);
  // ref only borrowed the record's reference; without the detach its destructor would release it
  // as well.
  ref.DetachMarshal();
}

HRESULT RecordSound(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORBASECONTAINER> container = GetBaseContainer(object->owner());
  LONG device = VariantToInt(SoundArg(params, 0));
  // Device -1 takes the container's recording device if one was chosen, as PlaySound does with the
  // playing device.
  if (device == -1 && container.HasObject() && container->recordingDevice.load() != -1)
    device = container->recordingDevice.load();
  const LONG channels = VariantToInt(SoundArg(params, 2));
  const LONG rate = VariantToInt(SoundArg(params, 3));
  const LONG bits = VariantToInt(SoundArg(params, 4));
  SoundText path(VariantToPath(SoundArg(params, 5), 0, FALSE));
  SoundText password(VariantToAnsi(SoundArg(params, 6), 0));
  const double gain = VariantToDouble(SoundArg(params, 7));
  // With an empty path no file is opened and the blocks are kept in memory only, to be fetched
  // when the recording is stopped.
  std::shared_ptr<RecordWaveData> job =
      QORRecordSoundBegin(object->owner(), device, channels, rate, bits, path.c_str(), password.c_str(), gain);
  if (!job) {
    ReturnSoundCode(result, kPlaySoundFailed);
    return S_OK;
  }
  // Status 2 reports a job that failed to start; it goes to the page as [2].
  if (job->status.load() != 0) {
    ReturnSoundCode(result, job->status.load());
    return S_OK;
  }
  // Script handles keep their values as SharedHandle, while the recording code shares its job
  // through shared_ptr. This small object joins the two: the handle counts references to it, and
  // it keeps the job alive.
  SharedHandle<RecordJobRef> ref(new RecordJobRef{job});
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  CQORDispatchEx* handle = QORCreateSharedHandleObject(0, kQORHandleKindRecordWave, ref, {});
  QORArgListAddDispatch(&list, handle ? static_cast<IDispatchEx*>(handle) : nullptr, QORARG_END);
  if (handle) handle->Release();
  ReturnSoundList(result, &list);
  return S_OK;
}

// Stops a recording through its handle: [0, the sound held in memory] or [code].
void StopRecording(const SharedHandle<RecordJobRef>& ref, SharedHandle<QORHANDLE>& handle, VARIANT* result) {
  // This shared pointer of its own keeps the job alive past the destruction of the handle below,
  // since the recorded sound is taken from the job only after that.
  std::shared_ptr<RecordWaveData> job = ref.HasObject() ? ref->job : nullptr;
  const LONG code = job ? QORRecordStop(job) : kPlaySoundFailed;
  QORHandleDestroy(TRUE, handle);
  // The blocks are joined only after a successful stop, when the capture thread has ended and adds
  // no more.
  std::unique_ptr<SoundRecord> sound = code == 0 && job ? QORRecordTakeSound(job) : nullptr;
  SoundMemoryHeader* block = sound ? QORSoundMemoryBlock(*sound) : nullptr;
  // Two cases meet here. Without a sound the stop's own code is answered, so a job without a
  // memory list gives [0]. A sound for which no block could be made gives [failed].
  if (!block) {
    ReturnSoundCode(result, sound ? kPlaySoundFailed : code);
    return;
  }
  // From here the handle owns the block, and destroying the handle frees it. These blocks have no
  // registry id, so a fresh identity is given.
  CQORDispatchEx* object = QORCreateHandleObject(nullptr, 0, kQORHandleKindSecureBlock,
                                                 reinterpret_cast<UINT_PTR>(block), NextSoundIdentity(), {});
  if (!object) {
    // No handle took the block, so it is still ours. It contains samples and a password, hence the
    // wiping free over the block's whole size and not a plain HeapFree.
    SecureHeapFree(block, HeapBlockSize(block), TRUE);
    ReturnSoundCode(result, kPlaySoundFailed);
    return;
  }
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  QORArgListAddDispatch(&list, static_cast<IDispatchEx*>(object), QORARG_END);
  object->Release();
  ReturnSoundList(result, &list);
}

// The sound behind a kind-23 handle argument (null for anything else).
const SoundMemoryHeader* SoundMemoryArg(const DISPPARAMS* params, UINT i, SharedHandle<QORHANDLE>* handle,
                                        const uint8_t** samples) {
  QORHandleFromVariant(handle, SoundArg(params, i));
  // The pointer returned lies inside the handle's block. The caller must hold on to its handle for
  // as long as it uses the header or the samples.
  if (!QORHandleIsKind(kQORHandleKindSecureBlock, *handle) || !(*handle)->nativeValue) return nullptr;
  const auto* block = reinterpret_cast<const SoundMemoryHeader*>((*handle)->nativeValue);
  *samples = QORSoundMemorySamples(block);
  // The handle's kind alone does not prove that the block holds a sound. Without samples that fit
  // the block's real size the header is not handed out either.
  return *samples ? block : nullptr;
}

HRESULT SaveRawSound(DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORHANDLE> handle;
  const uint8_t* samples = nullptr;
  const SoundMemoryHeader* sound = SoundMemoryArg(params, 0, &handle, &samples);
  SoundText path(VariantToPath(SoundArg(params, 1), 0, FALSE));
  if (!sound) {
    QORHSReturnInt(result, kSoundFailed);
    return S_OK;
  }
  uint8_t trailer[kSoundTrailerBlockSize];
  // The file functions work on a copy, so the sound in memory keeps its trailer and can be saved
  // again.
  std::memcpy(trailer, sound->info.trailer, sizeof trailer);
  HANDLE file = QORSoundFileOpenForWrite(path.c_str(), trailer, nullptr);
  if (!file || file == INVALID_HANDLE_VALUE) {
    QORHSReturnInt(result, kSoundFailed);
    return S_OK;
  }
  DWORD written = 0;
  // A sound without samples skips the write and counts as written. Otherwise a short write is a
  // failure even if the call itself reports success.
  bool ok = sound->length == 0 || (VFSWriteFile(&written, file, samples, sound->length) && written == sound->length);
  // The header call stands to the left of "&& ok", so it is made even after a failed write, while
  // the earlier failure still decides the result. With the operands swapped, a failed write would
  // skip the header.
  ok = QORSoundFileWriteHeader(trailer, file, sound->password, sound->info.channels, sound->info.samplesPerSecond,
                               sound->info.bitsPerSample) &&
       ok;
  VFSCloseHandle(&file);
  // A file the samples or the header did not reach is no saved sound.
  QORHSReturnInt(result, ok ? kSoundOk : kSoundFailed);
  return S_OK;
}

// ---- devices ----

std::string AnsiOf(const WCHAR* wide) {
  // Three bytes are set aside for each character of a device name. The array is zeroed and the
  // conversion is offered one byte less than its size, so the last byte stays NUL.
  char text[MAXPNAMELEN * 3] = {};
  WideCharToMultiByte(0, 0, wide, -1, text, sizeof text - 1, nullptr, nullptr);
  return text;
}

// Tells a page that the system has no device of the kind asked for, as opposed to a call that
// failed.
constexpr LONG kSoundNoDevice = 104;

// One device's list, or null when its capabilities cannot be read.
JSARRAY* DeviceList(LONG kind, UINT index) {
  // Stays -1 when no mixer belongs to the device; the result of mixerGetID is not needed for that.
  // In the same way path stays empty when the driver names no interface.
  UINT mixerId = static_cast<UINT>(-1);
  WCHAR path[1024] = {};
  if (kind == 0) {
    WAVEINCAPSW caps{};
    if (waveInGetDevCapsW(index, &caps, sizeof caps) != MMSYSERR_NOERROR) return nullptr;
    // The wave and mixer functions accept a device index in place of an open handle, so the index
    // is cast and nothing has to be opened or closed.
    mixerGetID(reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(index)), &mixerId, MIXER_OBJECTF_WAVEIN);
    waveInMessage(reinterpret_cast<HWAVEIN>(static_cast<UINT_PTR>(index)), DRV_QUERYDEVICEINTERFACE,
                  reinterpret_cast<DWORD_PTR>(path), 260);
    // The format has one letter for each value, in order: ten letters, ten values. Letter and cast
    // must be changed together. The temporary text of AnsiOf lives until the whole expression
    // ends, so its pointer holds during the call.
    return QORBuildArgList("uduuusswdd", {index, static_cast<int>(mixerId), static_cast<unsigned>(caps.wMid),
                                          static_cast<unsigned>(caps.wPid), caps.vDriverVersion,
                                          AnsiOf(caps.szPname).c_str(), "", static_cast<const WCHAR*>(path),
                                          static_cast<int>(caps.dwFormats), static_cast<int>(caps.wChannels)});
  }
  if (kind == 1) {
    WAVEOUTCAPSW caps{};
    if (waveOutGetDevCapsW(index, &caps, sizeof caps) != MMSYSERR_NOERROR) return nullptr;
    mixerGetID(reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(index)), &mixerId, MIXER_OBJECTF_WAVEOUT);
    waveOutMessage(reinterpret_cast<HWAVEOUT>(static_cast<UINT_PTR>(index)), DRV_QUERYDEVICEINTERFACE,
                   reinterpret_cast<DWORD_PTR>(path), sizeof path);
    return QORBuildArgList("uduuusswdd", {index, static_cast<int>(mixerId), static_cast<unsigned>(caps.wMid),
                                          static_cast<unsigned>(caps.wPid), caps.vDriverVersion,
                                          AnsiOf(caps.szPname).c_str(), "", static_cast<const WCHAR*>(path),
                                          static_cast<int>(caps.dwFormats), static_cast<int>(caps.wChannels)});
  }
  // Reached for any kind but 0 and 1; QueryAudioDevices lets only 2 through to here.
  MIXERCAPSW caps{};
  if (mixerGetDevCapsW(index, &caps, sizeof caps) != MMSYSERR_NOERROR) return nullptr;
  mixerGetID(reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(index)), &mixerId, MIXER_OBJECTF_MIXER);
  mixerMessage(reinterpret_cast<HMIXER>(static_cast<UINT_PTR>(index)), DRV_QUERYDEVICEINTERFACE,
               reinterpret_cast<DWORD_PTR>(path), sizeof path);
  // Same layout as for the wave devices, but the last two values are the support flags and the
  // number of destinations, where wave devices give formats and channels.
  return QORBuildArgList("uduuusswdd", {index, static_cast<int>(mixerId), static_cast<unsigned>(caps.wMid),
                                        static_cast<unsigned>(caps.wPid), caps.vDriverVersion,
                                        AnsiOf(caps.szPname).c_str(), "", static_cast<const WCHAR*>(path),
                                        static_cast<int>(caps.fdwSupport), static_cast<int>(caps.cDestinations)});
}

HRESULT QueryAudioDevices(DISPPARAMS* params, VARIANT* result) {
  const LONG kind = VariantToInt(SoundArg(params, 0));
  // Kinds are 0 for wave input, 1 for wave output and 2 for mixers.
  if (kind < 0 || kind > 2) {
    ReturnSoundCode(result, kPlaySoundFailed);
    return S_OK;
  }
  const UINT count = kind == 0 ? waveInGetNumDevs() : kind == 1 ? waveOutGetNumDevs() : mixerGetNumDevs();
  if (count == 0) {
    ReturnSoundCode(result, kSoundNoDevice);
    return S_OK;
  }
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  for (UINT i = 0; i < count; ++i) {
    JSARRAY* device = DeviceList(kind, i);
    // A device that cannot be read is left out, so a position in the answer is not a device index.
    // With devices 0, 1 and 2 and number 1 unreadable, the answer holds 0 and 2; the index to use
    // is the first value of each device's list.
    if (!device) continue;
    QORArgListAddArgList(&list, device);
    // The list made by DeviceList belongs to this loop, also after it has been added to the
    // answer.
    JSARRAY::Delete(device);
  }
  ReturnSoundList(result, &list);
  return S_OK;
}

HRESULT SetDefaultAudioDevice(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  const LONG kind = VariantToInt(SoundArg(params, 0));
  const LONG index = VariantToInt(SoundArg(params, 1));
  SharedHandle<QORBASECONTAINER> container = GetBaseContainer(object->owner());
  // Mixers have no default here, so kind 2 is refused although QueryAudioDevices knows it.
  if ((kind != 0 && kind != 1) || !container.HasObject()) {
    QORHSReturnInt(result, kPlaySoundFailed);
    return S_OK;
  }
  (kind == 0 ? container->recordingDevice : container->playoutDevice).store(index);
  // The choice is already stored in the container by now. Later sounds and recordings that ask for
  // device -1 use it even if applying it further fails or no procedure is installed; the answer
  // speaks only of the latter step. Storing -1 takes the choice back.
  const SoundGroupProcs procs = SoundProcs();
  LONG answer = kPlaySoundFailed;
  // The procedure may have written to answer before it reported failure, so the failed code is set
  // again.
  if (!procs.applyDefaultDevice || !procs.applyDefaultDevice(object->owner(), kind, index, &answer))
    answer = kPlaySoundFailed;
  QORHSReturnInt(result, answer);
  return S_OK;
}

HRESULT QueryPreferredAudioDevices(VARIANT* result) {
  // Both start as -1 and are set back to it if a query fails, so one failing side does not spoil
  // the other. They are returned unsigned: no preferred device reads as 4294967295. The message
  // also demands a place for its status, which is not evaluated.
  DWORD input = static_cast<DWORD>(-1), output = static_cast<DWORD>(-1), status = 0;
  if (waveInMessage(reinterpret_cast<HWAVEIN>(static_cast<UINT_PTR>(WAVE_MAPPER)), DRVM_MAPPER_PREFERRED_GET,
                    reinterpret_cast<DWORD_PTR>(&input), reinterpret_cast<DWORD_PTR>(&status)) != MMSYSERR_NOERROR)
    input = static_cast<DWORD>(-1);
  if (waveOutMessage(reinterpret_cast<HWAVEOUT>(static_cast<UINT_PTR>(WAVE_MAPPER)), DRVM_MAPPER_PREFERRED_GET,
                     reinterpret_cast<DWORD_PTR>(&output), reinterpret_cast<DWORD_PTR>(&status)) != MMSYSERR_NOERROR)
    output = static_cast<DWORD>(-1);
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  QORArgListAddUInt(&list, input, QORARG_END);
  QORArgListAddUInt(&list, output, QORARG_END);
  ReturnSoundList(result, &list);
  return S_OK;
}

HRESULT BeepMember(DISPPARAMS* params, VARIANT* result) {
  const DWORD frequency = static_cast<DWORD>(VariantToInt(SoundArg(params, 0)));
  const DWORD duration = static_cast<DWORD>(VariantToInt(SoundArg(params, 1)));
  // Beep holds the calling thread until the tone is over, so the page stands still for that long.
  QORHSReturnInt(result, Beep(frequency, duration) ? 0 : kPlaySoundFailed);
  return S_OK;
}

// ---- mixers ----

// What a mixer handle holds.
struct SoundMixer {
  HMIXER mixer = nullptr;
  UINT id = static_cast<UINT>(-1);  // the id mixerGetID answers for the open mixer
  LONG asked = -1;                  // the id asked for
};

// The destroy procedure of mixer handles, and the place where an opened mixer is closed once a
// handle owns it.
void DestroyMixerHandle(QORHANDLE* record) {
  auto* mixer = reinterpret_cast<SoundMixer*>(record->nativeValue);
  if (!mixer) return;
  if (mixer->mixer) mixerClose(mixer->mixer);
  delete mixer;
  // Clearing the value makes a second destruction return early and lets MixerArg answer null for a
  // handle that was already closed.
  record->nativeValue = 0;
}

SoundMixer* MixerArg(const DISPPARAMS* params, UINT i, SharedHandle<QORHANDLE>* handle) {
  QORHandleFromVariant(handle, SoundArg(params, i));
  if (!QORHandleIsKind(kQORHandleKindMixer, *handle) || !(*handle)->nativeValue) return nullptr;
  // The mixer still belongs to the handle. The pointer holds only until the handle is destroyed,
  // and the caller must not delete it.
  return reinterpret_cast<SoundMixer*>((*handle)->nativeValue);
}

HRESULT OpenMixer(DISPPARAMS* params, VARIANT* result) {
  const LONG id = VariantToInt(SoundArg(params, 0));
  // Held by a unique_ptr so that a failed open frees it on the way out.
  auto mixer = std::make_unique<SoundMixer>();
  if (mixerOpen(&mixer->mixer, static_cast<UINT>(id), 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) {
    ReturnSoundCode(result, kPlaySoundFailed);
    return S_OK;
  }
  mixerGetID(reinterpret_cast<HANDLE>(mixer->mixer), &mixer->id, MIXER_OBJECTF_HMIXER);
  mixer->asked = id;
  // The handle takes a raw pointer, so ownership is let go just before. SoundMixer has no
  // destructor that closes the mixer, so if no handle can be made, both the close and the delete
  // must be done by hand.
  SoundMixer* kept = mixer.release();
  CQORDispatchEx* handle = QORCreateHandleObject(nullptr, 0, kQORHandleKindMixer, reinterpret_cast<UINT_PTR>(kept),
                                                 NextSoundIdentity(), {});
  if (!handle) {
    mixerClose(kept->mixer);
    delete kept;
    ReturnSoundCode(result, kPlaySoundFailed);
    return S_OK;
  }
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  QORArgListAddDispatch(&list, static_cast<IDispatchEx*>(handle), QORARG_END);
  handle->Release();
  ReturnSoundList(result, &list);
  return S_OK;
}

HRESULT MixerPerformAction(DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORHANDLE> handle;
  SoundMixer* mixer = MixerArg(params, 0, &handle);
  const DWORD destination = static_cast<DWORD>(VariantToInt(SoundArg(params, 1)));
  const DWORD source = static_cast<DWORD>(VariantToInt(SoundArg(params, 2)));
  // Goes in as the value to set and may come back changed by the procedure.
  int32_t value = VariantToInt(SoundArg(params, 3));
  const LONG operation = VariantToInt(SoundArg(params, 4));
  const SoundGroupProcs procs = SoundProcs();
  // The tests run from left to right: the mixer is only dereferenced in the last one, after it and
  // the procedure are known to exist. Any answer other than 1 counts as a failure.
  if (!mixer || operation < 0 || operation > 5 || !procs.mixerAction ||
      procs.mixerAction(mixer->mixer, &value, destination, source, static_cast<int>(operation)) != 1) {
    ReturnSoundCode(result, kPlaySoundFailed);
    return S_OK;
  }
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  // Odd operations (1, 3, 5) hand the value back and answer [0, value]; even ones (0, 2, 4) answer
  // just [0].
  if (operation & 1) QORArgListAddInt(&list, value, QORARG_END);
  ReturnSoundList(result, &list);
  return S_OK;
}

HRESULT CloseMixer(DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORHANDLE> handle;
  const bool mixer = MixerArg(params, 0, &handle) != nullptr;
  // The handle's kind is checked first, so a handle of another kind passed by mistake is not
  // destroyed.
  QORHSReturnInt(result, mixer && QORHandleDestroy(TRUE, handle) ? 0 : kPlaySoundFailed);
  return S_OK;
}

// One row per script member. The table feeds both the registration of names and the argument
// check, so a new member needs a row here and a case in QORHSInvokeSoundGroup.
struct SoundMember {
  const char16_t* name;
  DISPID id;
  UINT count;  // arguments, all required
};
// In the order the group registers them.
constexpr SoundMember kSoundMembers[] = {
    {u"QORPlaySound", DISPID_QORHS_PLAYSOUND, 9},
    {u"QORRecordSound", DISPID_QORHS_RECORDSOUND, 9},
    {u"QORGetSoundInfo", DISPID_QORHS_GETSOUNDINFO, 2},
    {u"QORSetSoundInfo", DISPID_QORHS_SETSOUNDINFO, 4},
    {u"QORSetSoundPassword", DISPID_QORHS_SETSOUNDPASSWORD, 3},
    {u"QORSetSoundPosition", DISPID_QORHS_SETSOUNDPOSITION, 2},
    {u"QORStopSound", DISPID_QORHS_STOPSOUND, 1},
    {u"QORPauseSound", DISPID_QORHS_PAUSESOUND, 1},
    {u"QORResumeSound", DISPID_QORHS_RESUMESOUND, 1},
    {u"QORSaveRawSound", DISPID_QORHS_SAVERAWSOUND, 3},
    {u"QORBeep", DISPID_QORHS_BEEP, 3},
    {u"QORPlayRTTTL", DISPID_QORHS_PLAYRTTTL, 9},
    {u"QORPauseRTTTL", DISPID_QORHS_PAUSERTTTL, 1},
    {u"QORResumeRTTTL", DISPID_QORHS_RESUMERTTTL, 1},
    {u"QORStopRTTTL", DISPID_QORHS_STOPRTTTL, 1},
    {u"QORQueryAudioDevices", DISPID_QORHS_QUERYAUDIODEVICES, 2},
    {u"QORQueryPreferredAudioDevices", DISPID_QORHS_QUERYPREFERREDAUDIODEVICES, 0},
    {u"QORSetDefaultAudioDevice", DISPID_QORHS_SETDEFAULTAUDIODEVICE, 3},
    {u"QOROpenMixer", DISPID_QORHS_OPENMIXER, 1},
    {u"QORMixerPerformAction", DISPID_QORHS_MIXERPERFORMACTION, 6},
    {u"QORCloseMixer", DISPID_QORHS_CLOSEMIXER, 1},
};

}  // namespace

// Entry point of the group, called in two roles: while the object is being constructed it
// registers the names, later it carries out the calls. EXCEPINFO is not filled; errors go back as
// an HRESULT or as a code in the result.
HRESULT QORHSInvokeSoundGroup(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params,
                              VARIANT* result, EXCEPINFO*, IServiceProvider*) {
  // Done before anything can return, so the caller finds an empty variant on every early exit.
  if (result) VariantInit(result);
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    for (const SoundMember& m : kSoundMembers) CQORDispatchEx::RegisterMember(m.name, object, m.id, QORMEMBER_METHOD);
    return S_OK;
  }
  // In any other callback phase the group has nothing to do, and id and params are not looked at.
  if (object->inCallback() != 0) return S_OK;
  const SoundMember* member = nullptr;
  for (const SoundMember& m : kSoundMembers)
    if (m.id == id) member = &m;
  // Once the container can no longer be used, its members behave as if they did not exist.
  if (!member || !QORHSContainerUsable(object->owner())) return DISP_E_MEMBERNOTFOUND;
  // The count serves as both minimum and maximum, so a call with fewer or more arguments is turned
  // away before a handler runs.
  const HRESULT check = QORHSCheckCall(flags, params, member->count, member->count);
  if (check != S_OK) return check;
  switch (id) {
    case DISPID_QORHS_PLAYSOUND: return PlaySound(object, params, result);
    case DISPID_QORHS_STOPSOUND: return StopSound(params, result);
    case DISPID_QORHS_GETSOUNDINFO: return GetSoundInfo(params, result);
    case DISPID_QORHS_SETSOUNDPASSWORD: return SetSoundPassword(params, result);
    case DISPID_QORHS_SETSOUNDINFO: return SetSoundInfo(params, result);
    case DISPID_QORHS_PLAYRTTTL: return PlayRTTTL(object, params, result);
    case DISPID_QORHS_RECORDSOUND: return RecordSound(object, params, result);
    case DISPID_QORHS_SAVERAWSOUND: return SaveRawSound(params, result);
    case DISPID_QORHS_BEEP: return BeepMember(params, result);
    case DISPID_QORHS_QUERYAUDIODEVICES: return QueryAudioDevices(params, result);
    case DISPID_QORHS_SETDEFAULTAUDIODEVICE: return SetDefaultAudioDevice(object, params, result);
    case DISPID_QORHS_QUERYPREFERREDAUDIODEVICES: return QueryPreferredAudioDevices(result);
    case DISPID_QORHS_OPENMIXER: return OpenMixer(params, result);
    case DISPID_QORHS_MIXERPERFORMACTION: return MixerPerformAction(params, result);
    case DISPID_QORHS_CLOSEMIXER: return CloseMixer(params, result);
    case DISPID_QORHS_PAUSERTTTL:
    case DISPID_QORHS_RESUMERTTTL:
    case DISPID_QORHS_STOPRTTTL: return ControlRTTTL(id, params, result);
    // Pause, resume and set position of a sound end up here. A member that has a row in the table
    // but no case would land here too and be treated as set position.
    default: return ControlSound(id, params, result);
  }
}

// Replaces the whole set at once. Calls already under way go on with the copy they took, so
// replaced procedures must stay callable until those calls are done.
void QORHSSetSoundGroupProcs(const SoundGroupProcs& procs) {
  std::lock_guard<std::mutex> g(g_soundProcsLock);
  g_soundProcs = procs;
}

// The destroy procedures are set before the group callback, so no script call can create a
// recording or mixer handle whose kind does not yet know how to end its job or close its mixer.
void QORHSInstallSoundGroup() {
  QORInstallPlaySound();
  QORHandleKindProcs recording;
  recording.destroy = DestroyRecordHandle;
  QORHandleSetKindProcs(kQORHandleKindRecordWave, recording);
  QORHandleKindProcs mixer;
  mixer.destroy = DestroyMixerHandle;
  QORHandleSetKindProcs(kQORHandleKindMixer, mixer);
  QORInstallRingTones();
  QORHSSetGroupCallback(QORHS_GROUP_SOUND, QORHSInvokeSoundGroup);
}
