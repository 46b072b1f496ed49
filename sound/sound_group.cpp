// The sound group of the QORHS object.
#include "sound/sound_group.h"

#include "core/handle.h"
#include "core/variant.h"
#include "script/handle_object.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "sound/play_job.h"
#include "sound/ringtone_job.h"
#include "sound/soundfile.h"
#include "ui/container_record.h"

#include <plat/heap.h>

#include <cstring>
#include <string>

namespace {

// A heap text of a conversion, freed at scope end.
struct SoundText {
  char* p = nullptr;
  explicit SoundText(char* text) : p(text) {}
  ~SoundText() {
    if (p) HeapFree(GetProcessHeap(), 0, p);
  }
  SoundText(const SoundText&) = delete;
  SoundText& operator=(const SoundText&) = delete;
  const char* c_str() const { return p ? p : ""; }
};

VARIANT SoundArg(const DISPPARAMS* params, UINT i) {
  VARIANT v;
  VariantInit(&v);
  if (const VARIANT* a = QORHSArg(params, i)) v = *a;
  return v;
}

void ReturnSoundList(VARIANT* result, JSARRAY* list) {
  if (result) QORArgListToVariant(result, list);
}

void ReturnSoundCode(VARIANT* result, LONG code) {
  JSARRAY list;
  QORArgListAddInt(&list, code, QORARG_END);
  ReturnSoundList(result, &list);
}

// The play job behind a kind-9 handle argument (empty for anything else).
SharedHandle<PlaySoundData> PlayJobArg(const DISPPARAMS* params, UINT i, SharedHandle<QORHANDLE>* handle) {
  QORHandleFromVariant(handle, SoundArg(params, i));
  if (!QORHandleIsKind(kQORHandleKindPlaySound, *handle) || !(*handle)->ownsValue || !(*handle)->nativeValue)
    return {};
  SharedHandle<PlaySoundData> kept;
  kept.AttachMarshal(reinterpret_cast<QORHSMARSHAL*>((*handle)->nativeValue));
  SharedHandle<PlaySoundData> job(kept);
  kept.DetachMarshal();
  return job;
}

HRESULT PlaySound(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORBASECONTAINER> container = GetBaseContainer(object->owner());
  VARIANT source = SoundArg(params, 0);
  VARIANT device = SoundArg(params, 1);
  VARIANT deviceIndex;
  VariantInit(&deviceIndex);
  if (device.vt != VT_DISPATCH && VariantToInt(device) == -1 && container.HasObject() &&
      container->playoutDevice.load() != -1) {
    deviceIndex.vt = VT_I4;
    deviceIndex.lVal = container->playoutDevice.load();
    device = deviceIndex;
  }
  SoundText path(VariantToPath(SoundArg(params, 2), 0, FALSE));
  SoundText password(VariantToAnsi(SoundArg(params, 3), 0));
  const LONG loopMs = VariantToInt(SoundArg(params, 4));
  const LONG repeat = VariantToInt(SoundArg(params, 5));
  const LONG gap = VariantToInt(SoundArg(params, 6));
  const double gain = VariantToDouble(SoundArg(params, 7));
  const LONG flags = VariantToInt(SoundArg(params, 8));
  SharedHandle<PlaySoundData> job =
      QORPlaySoundStart(object->owner(), &source, &device, path.c_str(), password.c_str(), loopMs,
                        static_cast<DWORD>(repeat), static_cast<DWORD>(gap), flags & 3, gain);
  if (!job.HasObject()) {
    ReturnSoundCode(result, kPlaySoundFailed);
    return S_OK;
  }
  if (job->status.load() != 0) {
    ReturnSoundCode(result, job->status.load());
    return S_OK;
  }
  JSARRAY list;
  QORArgListAddInt(&list, 0, QORARG_END);
  CQORDispatchEx* handle = QORCreateSharedHandleObject(0, kQORHandleKindPlaySound, job, {});
  QORArgListAddDispatch(&list, handle ? static_cast<IDispatchEx*>(handle) : nullptr, QORARG_END);
  if (handle) handle->Release();
  ReturnSoundList(result, &list);
  return S_OK;
}

HRESULT ControlSound(DISPID id, DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORHANDLE> handle;
  SharedHandle<PlaySoundData> job = PlayJobArg(params, 0, &handle);
  LONG code = kPlaySoundFailed;
  if (job.HasObject()) {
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

HRESULT StopSound(DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORHANDLE> handle;
  SharedHandle<PlaySoundData> job = PlayJobArg(params, 0, &handle);
  if (!QORHandleIsKind(kQORHandleKindPlaySound, handle)) {
    ReturnSoundCode(result, kPlaySoundFailed);
    return S_OK;
  }
  const LONG code = job.HasObject() ? QORSoundStop(job.get()) : kPlaySoundFailed;
  job.Release();
  QORHandleDestroy(TRUE, handle);
  ReturnSoundCode(result, code);
  return S_OK;
}

std::u16string WideText(const char* text) {
  std::u16string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) out += static_cast<char16_t>(*p);
  return out;
}

HRESULT GetSoundInfo(DISPPARAMS* params, VARIANT* result) {
  SoundText path(VariantToPath(SoundArg(params, 0), 0, FALSE));
  SoundInfo info;
  if (!QORSoundGetInfo(path.c_str(), &info)) {
    ReturnSoundCode(result, kPlaySoundFailed);
    return S_OK;
  }
  // The information text is NUL-terminated within its field.
  char text[kSoundInfoTextSize + 1] = {};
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
  QORArgListAddDouble(&list, QORARG_END, info.durationMs);
  QORArgListAddBool(&list, QORSoundTrailerHasKeyCheck(info.trailer) ? TRUE : FALSE, QORARG_END);
  QORArgListAddBSTR(&list, wide.c_str(), QORARG_END);
  ReturnSoundList(result, &list);
  return S_OK;
}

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
  ReturnSoundCode(result, code == kSoundOk || code == kSoundWrongPassword ? static_cast<LONG>(code) : kSoundFailed);
  return S_OK;
}

// The ring-tone job behind a kind-25 handle argument (empty for anything else).
SharedHandle<RTTTLPlayData> RingJobArg(const DISPPARAMS* params, UINT i) {
  SharedHandle<QORHANDLE> handle;
  QORHandleFromVariant(&handle, SoundArg(params, i));
  if (!QORHandleIsKind(kQORHandleKindRTTTL, handle) || !handle->ownsValue || !handle->nativeValue) return {};
  SharedHandle<RTTTLPlayData> kept;
  kept.AttachMarshal(reinterpret_cast<QORHSMARSHAL*>(handle->nativeValue));
  SharedHandle<RTTTLPlayData> job(kept);
  kept.DetachMarshal();
  return job;
}

HRESULT PlayRTTTL(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORBASECONTAINER> container = GetBaseContainer(object->owner());
  VARIANT context = SoundArg(params, 0);
  VARIANT device = SoundArg(params, 1);
  VARIANT deviceIndex;
  VariantInit(&deviceIndex);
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
  if (!job.HasObject()) {
    ReturnSoundCode(result, kPlaySoundFailed);
    return S_OK;
  }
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

HRESULT ControlRTTTL(DISPID id, DISPPARAMS* params, VARIANT* result) {
  SharedHandle<RTTTLPlayData> job = RingJobArg(params, 0);
  LONG code = kPlaySoundFailed;
  if (job.HasObject()) {
    if (id == DISPID_QORHS_PAUSERTTTL) {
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

struct SoundMember {
  const char16_t* name;
  DISPID id;
  UINT count;  // arguments, all required
};
// In the order the group registers them.
constexpr SoundMember kSoundMembers[] = {
    {u"QORPlaySound", DISPID_QORHS_PLAYSOUND, 9},
    {u"QORGetSoundInfo", DISPID_QORHS_GETSOUNDINFO, 2},
    {u"QORSetSoundInfo", DISPID_QORHS_SETSOUNDINFO, 4},
    {u"QORSetSoundPassword", DISPID_QORHS_SETSOUNDPASSWORD, 3},
    {u"QORSetSoundPosition", DISPID_QORHS_SETSOUNDPOSITION, 2},
    {u"QORStopSound", DISPID_QORHS_STOPSOUND, 1},
    {u"QORPauseSound", DISPID_QORHS_PAUSESOUND, 1},
    {u"QORResumeSound", DISPID_QORHS_RESUMESOUND, 1},
    {u"QORPlayRTTTL", DISPID_QORHS_PLAYRTTTL, 9},
    {u"QORPauseRTTTL", DISPID_QORHS_PAUSERTTTL, 1},
    {u"QORResumeRTTTL", DISPID_QORHS_RESUMERTTTL, 1},
    {u"QORStopRTTTL", DISPID_QORHS_STOPRTTTL, 1},
};

}  // namespace

HRESULT QORHSInvokeSoundGroup(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params,
                              VARIANT* result, EXCEPINFO*, IServiceProvider*) {
  if (result) VariantInit(result);
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    for (const SoundMember& m : kSoundMembers) CQORDispatchEx::RegisterMember(m.name, object, m.id, QORMEMBER_METHOD);
    return S_OK;
  }
  if (object->inCallback() != 0) return S_OK;
  const SoundMember* member = nullptr;
  for (const SoundMember& m : kSoundMembers)
    if (m.id == id) member = &m;
  if (!member || !QORHSContainerUsable(object->owner())) return DISP_E_MEMBERNOTFOUND;
  const HRESULT check = QORHSCheckCall(flags, params, member->count, member->count);
  if (check != S_OK) return check;
  switch (id) {
    case DISPID_QORHS_PLAYSOUND: return PlaySound(object, params, result);
    case DISPID_QORHS_STOPSOUND: return StopSound(params, result);
    case DISPID_QORHS_GETSOUNDINFO: return GetSoundInfo(params, result);
    case DISPID_QORHS_SETSOUNDPASSWORD: return SetSoundPassword(params, result);
    case DISPID_QORHS_SETSOUNDINFO: return SetSoundInfo(params, result);
    case DISPID_QORHS_PLAYRTTTL: return PlayRTTTL(object, params, result);
    case DISPID_QORHS_PAUSERTTTL:
    case DISPID_QORHS_RESUMERTTTL:
    case DISPID_QORHS_STOPRTTTL: return ControlRTTTL(id, params, result);
    default: return ControlSound(id, params, result);
  }
}

void QORHSInstallSoundGroup() {
  QORInstallPlaySound();
  QORInstallRingTones();
  QORHSSetGroupCallback(QORHS_GROUP_SOUND, QORHSInvokeSoundGroup);
}
