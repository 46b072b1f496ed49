// The QORHS object (see qorhs.h).
#include "script/qorhs.h"

#include "script/qorhs_text.h"
#include "script/return_data.h"

#include <atomic>
#include <cstring>

namespace {

// Answers script's name lookups and calls on the QORHS object of a container window. A lookup
// turns a name into a DISPID; QORHSInvoke then offers that DISPID to the version member, the text
// members, the system parts and the group callbacks in turn, until one gives an answer other than
// DISP_E_MEMBERNOTFOUND. The callbacks and the container probe sit in process-wide atomics shared
// by all objects. Names are registered while an object is constructed, so a callback has to be
// installed before that for its names to reach the object's table.
constexpr DWORD kAllowsApi = 0x100000u;  // WB_ALLOWSQOR
constexpr DWORD kObjectFlags = 0x80001u;

std::atomic<QORInvokeProc> g_groups[QORHS_GROUP_COUNT];
// Every member file of the system group adds its part; room for all with
// some to spare (a part that finds no room is never asked).
constexpr int kSystemParts = 32;
std::atomic<QORInvokeProc> g_systemParts[kSystemParts];
std::atomic<QORHSContainerProbe> g_probe{nullptr};

// Resets the state first, so the caller reads defaults (absent, not usable, no flags) when no
// probe is installed.
bool Probe(HWND owner, QORHSContainerState* state) {
  *state = QORHSContainerState{};
  // Loaded once into a local, so the null test and the call use the same pointer even if another
  // thread swaps the probe in between.
  const QORHSContainerProbe probe = g_probe.load();
  return probe != nullptr && probe(owner, state) && state->present;
}

// Exact, case-sensitive comparison. The loop stops at the first difference or at the end of a, and
// the last test holds only if both texts end there: "QORGet" against "QORGetVersion" compares 0
// with 'V' and fails.
bool SameName(const WCHAR* a, const char16_t* b) {
  if (a == nullptr) return false;
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// The system group's names that are registered although no code answers
// their DISPIDs.
void RegisterSystemNames(CQORDispatchEx* object) {
  CQORDispatchEx::RegisterMember(u"QORSetDebugMethod", object, DISPID_QORHS_SETDEBUGMETHOD, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"QORGetDebugMethod", object, DISPID_QORHS_GETDEBUGMETHOD, QORMEMBER_METHOD);
}

// QORGetVersion: the error code, the container version and the object-model version.
HRESULT GetVersion(WORD flags, DISPPARAMS* params, VARIANT* result) {
  const HRESULT hr = QORHSCheckCall(flags, params, 0, 0);
  if (hr != S_OK) return hr;
  if (result == nullptr) return S_OK;
  JSARRAY list;
  for (LONG v : {0, 3, 7, 132, 2, 5, 0}) QORArgListAddInt(&list, v, QORARG_END);
  QORArgListToVariant(result, &list);
  return S_OK;
}

}  // namespace

QORInvokeProc QORHSSetGroupCallback(QORHSGroup group, QORInvokeProc callback) {
  // A value outside the enum would index past g_groups. It installs nothing, and its null answer
  // looks the same as that of a group that had no callback.
  if (group < 0 || group >= QORHS_GROUP_COUNT) return nullptr;
  return g_groups[group].exchange(callback);
}

bool QORHSAddSystemPart(QORInvokeProc part) {
  if (part == nullptr) return false;
  // Slots fill from the front and are never emptied, so a part added earlier is met before the
  // first free slot.
  for (auto& slot : g_systemParts) {
    QORInvokeProc expected = nullptr;
    // When the exchange fails, expected holds what the slot contained. If another thread has just
    // stored this same part there, it counts as added; otherwise the next slot is tried.
    if (slot.load() == part || slot.compare_exchange_strong(expected, part) || expected == part) return true;
  }
  return false;
}

QORHSContainerProbe QORHSSetContainerProbe(QORHSContainerProbe probe) { return g_probe.exchange(probe); }

bool QORHSContainerUsable(HWND owner) {
  QORHSContainerState state;
  return Probe(owner, &state) && state.usable;
}

HRESULT QORHSLookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  if (id == nullptr) return E_POINTER;
  // These two resolve everywhere, before any registration.
  if (SameName(name, u"QORGetVersion")) {
    *id = DISPID_QORHS_GETVERSION;
    return S_OK;
  }
  if (SameName(name, u"QORGetEnvironmentData")) {
    *id = DISPID_QORHS_GETENVIRONMENTDATA;
    return S_OK;
  }
  QORHSContainerState state;
  // Names are hidden only when a container is present and lacks the flag. With no probe or
  // container the table is still searched, though QORHSInvoke then refuses the call.
  if (Probe(object->owner(), &state) && (state.flags & kAllowsApi) == 0) {
    *id = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT QORHSInvoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                    EXCEPINFO* error, IServiceProvider* caller) {
  // The caller's variant is treated as uninitialised, so it is not cleared here. Members can then
  // use VariantClear on it, as QORHSReturnInt does.
  if (result != nullptr) VariantInit(result);
  if (flags & DISPATCH_CONSTRUCT) return DISP_E_UNKNOWNINTERFACE;
  // Comes before the container check, so names are registered even while no probe reports a usable
  // container. The callbacks get DISPID 0 and null pointers here and must test inCallback() before
  // they touch params.
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    for (auto& group : g_groups) {
      if (const QORInvokeProc g = group.load()) g(object, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    }
    for (auto& part : g_systemParts) {
      if (const QORInvokeProc p = part.load()) p(object, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    }
    RegisterSystemNames(object);
    QORHSInvokeTextMembers(object, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    return S_OK;
  }
  if (object->inCallback() == QORDISPEX_DESTROYING) return S_OK;
  QORHSContainerState state;
  if (!Probe(object->owner(), &state) || !state.usable) return DISP_E_MEMBERNOTFOUND;
  // Returned as it is, so a version call not made as a method ends here and is not offered to the
  // groups.
  if (id == DISPID_QORHS_GETVERSION) return GetVersion(flags, params, result);
  {
    const HRESULT hr = QORHSInvokeTextMembers(object, id, lcid, flags, params, result, error, caller);
    if (hr != DISP_E_MEMBERNOTFOUND) return hr;
  }
  for (auto& part : g_systemParts) {
    const QORInvokeProc p = part.load();
    if (p == nullptr) continue;
    const HRESULT hr = p(object, id, lcid, flags, params, result, error, caller);
    if (hr != DISP_E_MEMBERNOTFOUND) return hr;
  }
  for (auto& group : g_groups) {
    const QORInvokeProc g = group.load();
    if (g == nullptr) continue;
    const HRESULT hr = g(object, id, lcid, flags, params, result, error, caller);
    if (hr != DISP_E_MEMBERNOTFOUND) return hr;
  }
  return DISP_E_MEMBERNOTFOUND;
}

CQORDispatchEx* QORHSCreateObject(HWND containerWindow) {
  return CQORDispatchEx::New(u"QORHS", containerWindow, QORHSLookupName, QORHSInvoke, kObjectFlags);
}

UINT QORHSArgCount(const DISPPARAMS* params) {
  // Guards the unsigned subtraction, which would wrap to a huge count if cNamedArgs were above
  // cArgs.
  if (params == nullptr || params->cArgs < params->cNamedArgs) return 0;
  return params->cArgs - params->cNamedArgs;
}

const VARIANT* QORHSArg(const DISPPARAMS* params, UINT i) {
  if (i >= QORHSArgCount(params)) return nullptr;
  // rgvarg holds the arguments last to first, with the named ones in front. With cArgs 3 and
  // cNamedArgs 1, argument 0 is rgvarg[2] and argument 1 is rgvarg[1]; rgvarg[0] is the named one,
  // which the count check keeps out of reach.
  const VARIANT* v = &params->rgvarg[params->cArgs - 1 - i];
  if (v->vt == VT_EMPTY || v->vt == VT_NULL || (v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND)) {
    return nullptr;
  }
  return v;
}

HRESULT QORHSCheckCall(WORD flags, const DISPPARAMS* params, UINT minCount, UINT maxCount) {
  // Tests just this bit, so a call flagged as both method and property get passes.
  if ((flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
  const UINT n = QORHSArgCount(params);
  // Arguments passed as null count here, although QORHSArg later reads them as absent.
  if (n < minCount || n > maxCount) return DISP_E_BADPARAMCOUNT;
  return S_OK;
}

void QORHSReturnInt(VARIANT* result, LONG value) {
  if (result == nullptr) return;
  VariantClear(result);
  result->vt = VT_I4;
  result->lVal = value;
}
