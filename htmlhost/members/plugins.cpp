// Native plug-ins: the QORHS members that load a plug-in library, call its
// functions by name and unload it, the destruction of its handle, and the
// export through which a plug-in calls page script (see qorhs_plugin.h).
#include "htmlhost/members/plugins.h"

#include "core/handle.h"
#include "core/textenc.h"
#include "core/variant.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/qorhs_plugin.h"
#include "package/vfsfile.h"
#include "script/handle_object.h"
#include "script/qorhs.h"
#include "script/return_data.h"

#include <plat/file.h>
#include <plat/heap.h>
#include <plat/guids.h>
#include <plat/module.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// PluginMembers registers these ids while the QORHS object is being constructed and later switches
// on the same values, so an id, its registration and its case must change together. A load puts a
// record in the live set and wraps it in a handle object. Calls and unloads start from that handle
// and go through RecordOf, which returns nothing once the record has left the set.
constexpr DISPID DISPID_QORHS_LOADPLUGIN = 60000;
constexpr DISPID DISPID_QORHS_UNLOADPLUGIN = 60001;
constexpr DISPID DISPID_QORHS_CALLFUNCTIONFROMPLUGIN = 60002;
constexpr char kPluginTag[] = "+QORPLUGIN";
constexpr char kCallTag[] = "+QORHANDLE";
constexpr LCID kPluginLcid = 0x800;
constexpr LONG kFailure = 2;

// The live plug-in records: a record reached through a handle is used only
// while it is listed here.
std::mutex g_recordLock;
// Callers hold g_recordLock for as long as they use the returned set. It is allocated once and not
// deleted, so it stays usable while other static objects are destroyed at process exit.
std::set<const QORPLUGINRECORD*>& Records() {
  static auto* s = new std::set<const QORPLUGINRECORD*>;
  return *s;
}
std::atomic<DWORD> g_nextIdentity{0};

// The caller must have checked the path against kQORPluginPathMax, because the copy here has no
// bound of its own. The module and entry pointers stay null from HEAP_ZERO_MEMORY until LoadPlugin
// fills them. The caller owns the record and gives it back with FreeRecord.
QORPLUGINRECORD* NewRecord(const char* path) {
  auto* r = static_cast<QORPLUGINRECORD*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(QORPLUGINRECORD)));
  if (r == nullptr) return nullptr;
  std::memcpy(r->tag, kPluginTag, sizeof kPluginTag);
  r->size = sizeof(QORPLUGINRECORD);
  r->self = r;
  std::memcpy(r->path, path, std::strlen(path) + 1);
  std::lock_guard<std::mutex> g(g_recordLock);
  Records().insert(r);
  return r;
}

// The record leaves the set before its memory goes back to the heap. In the other order a new
// record could get the same address, and the erase would then delist that one.
void FreeRecord(QORPLUGINRECORD* r) {
  {
    std::lock_guard<std::mutex> g(g_recordLock);
    Records().erase(r);
  }
  HeapFree(GetProcessHeap(), 0, r);
}

// Only the pointer value is looked up and nothing is read through it, so a pointer to a freed
// record, or null, may be passed.
bool IsLiveRecord(const QORPLUGINRECORD* r) {
  std::lock_guard<std::mutex> g(g_recordLock);
  return r != nullptr && Records().count(r) != 0;
}

// The plug-in record of a kind-10 handle argument, or null.
QORPLUGINRECORD* RecordOf(const VARIANT* argument, SharedHandle<QORHANDLE>* handle) {
  if (argument == nullptr) return nullptr;
  QORHandleFromVariant(handle, *argument);
  // The kind is tested before nativeValue is taken for a record pointer, since handles of other
  // kinds may keep something else there.
  if (!QORHandleIsKind(kQORHandleKindPlugInCallback, *handle)) return nullptr;
  auto* r = reinterpret_cast<QORPLUGINRECORD*>((*handle)->nativeValue);
  return IsLiveRecord(r) ? r : nullptr;
}

// Destruction of a plug-in handle: the uninitialise entry when the plug-in
// has one, then the library and the record.
void DestroyPlugin(QORHANDLE* handle) {
  auto* r = reinterpret_cast<QORPLUGINRECORD*>(handle->nativeValue);
  // A second destruction ends here: the first one has delisted the record and set nativeValue to
  // 0.
  if (!IsLiveRecord(r)) return;
  auto module = static_cast<HMODULE>(r->module);
  // The uninitialise entry is code inside the library, so it has to run before FreeLibrary. The
  // record is freed last because the plug-in was given its address.
  if (auto done = reinterpret_cast<QORPlugInUninitializeProc>(GetProcAddress(module, "QORPlugInUninitialize"))) {
    done();
  }
  FreeLibrary(module);
  FreeRecord(r);
  handle->nativeValue = 0;
}

// Every failed load answers with this empty list, so script tells failure from success by the
// missing first element.
void ReturnEmptyList(VARIANT* result) {
  if (result == nullptr) return;
  JSARRAY list;
  QORArgListToVariant(result, &list);
}

// Gives script a list holding just the code, such as [2] for kFailure.
void ReturnCode(VARIANT* result, LONG code) {
  if (result == nullptr) return;
  JSARRAY list;
  QORArgListAddInt(&list, code, QORARG_END);
  QORArgListToVariant(result, &list);
}

// A path argument as the file members convert it: variables expanded,
// resolved against the loader folder, in file-system form.
std::string PathArg(const VARIANT* v) {
  if (v == nullptr) return "";
  // The converted path is a process-heap buffer that must be freed here after copying. A failed
  // conversion becomes an empty string, which LoadPlugin refuses.
  char* p = VariantToPath(*v, 0, TRUE);
  std::string out = p != nullptr ? p : "";
  if (p != nullptr) HeapFree(GetProcessHeap(), 0, p);
  return out;
}

// Success answers [0, handle object]. Failures return S_OK with an empty list, so they do not
// surface as script errors. Each exit undoes just what has been acquired so far: first the
// library, then also the record.
HRESULT LoadPlugin(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  const std::string path = PathArg(QORHSArg(params, 0));
  // A path that does not fit the record is refused, never cut to another name.
  if (path.empty() || path.size() > kQORPluginPathMax || !QORFileExists(path.c_str())) {
    ReturnEmptyList(result);
    return S_OK;
  }
  // The library's own folder comes first for its dependencies, for this load
  // only: the search path of the process (and of its children) is left alone.
  HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    ReturnEmptyList(result);
    return S_OK;
  }
  QORPLUGINRECORD* r = NewRecord(path.c_str());
  if (r == nullptr) {
    FreeLibrary(module);
    ReturnEmptyList(result);
    return S_OK;
  }
  r->module = module;
  // The entries are looked up before initialise runs, so the plug-in receives a filled record.
  // Missing name or invoke entries do not stop the load; CallFunction answers [2] for such a
  // plug-in.
  r->initialize = reinterpret_cast<void*>(GetProcAddress(module, "QORPlugInInitialize"));
  r->getIDsOfNames = reinterpret_cast<void*>(GetProcAddress(module, "QORInterfaceGetIDsOfNames"));
  r->invoke = reinterpret_cast<void*>(GetProcAddress(module, "QORInterfaceInvoke"));
  auto initialize = reinterpret_cast<QORPlugInInitializeProc>(r->initialize);
  // A library without the initialise entry is no plug-in.
  const bool accepted = initialize != nullptr && initialize(object->owner(), r) != 0;
  // A plug-in that refused to initialise is unloaded directly, without its uninitialise entry
  // being called.
  if (!accepted) {
    FreeLibrary(module);
    FreeRecord(r);
    ReturnEmptyList(result);
    return S_OK;
  }
  SharedHandle<DispatchMemberTable> noTable;
  const DWORD window = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(object->owner()));
  CQORDispatchEx* handle = QORCreateHandleObject(nullptr, window, kQORHandleKindPlugInCallback,
                                                 reinterpret_cast<UINT_PTR>(r), ++g_nextIdentity, noTable);
  if (handle == nullptr) {
    // Initialise has succeeded by now, so the cleanup must include uninitialise. A temporary
    // QORHANDLE on the stack lets DestroyPlugin do the whole sequence.
    QORHANDLE stand{};
    stand.nativeValue = reinterpret_cast<UINT_PTR>(r);
    DestroyPlugin(&stand);
    ReturnEmptyList(result);
    return S_OK;
  }
  if (result != nullptr) {
    JSARRAY list;
    QORArgListAddInt(&list, 0, QORARG_END);
    QORArgListAddDispatch(&list, static_cast<IDispatchEx*>(handle), QORARG_END);
    QORArgListToVariant(result, &list);
  }
  // Drops the reference this function got from QORCreateHandleObject.
  handle->Release();
  return S_OK;
}

HRESULT CallFunction(DISPPARAMS* params, VARIANT* result) {
  const UINT n = QORHSArgCount(params);
  SharedHandle<QORHANDLE> handle;
  // Requiring two arguments also keeps n - 1 and n - 2 below from wrapping around, as n is
  // unsigned.
  QORPLUGINRECORD* r = n >= 2 ? RecordOf(QORHSArg(params, 0), &handle) : nullptr;
  auto ids = r != nullptr ? reinterpret_cast<QORInterfaceGetIDsOfNamesProc>(r->getIDsOfNames) : nullptr;
  auto invoke = r != nullptr ? reinterpret_cast<QORInterfaceInvokeProc>(r->invoke) : nullptr;
  if (ids == nullptr || invoke == nullptr) {
    ReturnCode(result, kFailure);
    return S_OK;
  }
  // The name reaches the plug-in as script gave it, every character kept.
  VARIANT nameText;
  VariantInit(&nameText);
  const VARIANT* nameArg = QORHSArg(params, 1);
  const bool named = nameArg != nullptr && SUCCEEDED(VariantChangeType(&nameText, nameArg, 0, VT_BSTR)) &&
                     nameText.vt == VT_BSTR && nameText.bstrVal != nullptr;
  // The array points into nameText's own buffer, so nameText may be cleared only after the lookup.
  // When conversion failed, the plug-in is not asked and E_INVALIDARG leads to the [2] answer.
  WCHAR* names[1] = {named ? nameText.bstrVal : nullptr};
  DISPID id = DISPID_UNKNOWN;
  const HRESULT found = named ? ids(&IID_NULL, names, 1, kPluginLcid, &id) : E_INVALIDARG;
  VariantClear(&nameText);
  if (FAILED(found)) {
    ReturnCode(result, kFailure);
    return S_OK;
  }
  // The context lives for one call: it is freed as soon as invoke returns, so its address means
  // nothing to the plug-in afterwards.
  auto* context = static_cast<QORPLUGINCALL*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(QORPLUGINCALL)));
  if (context == nullptr) {
    ReturnCode(result, kFailure);
    return S_OK;
  }
  std::memcpy(context->tag, kCallTag, sizeof kCallTag);
  context->size = sizeof(QORPLUGINCALL);
  context->kind = kQORHandleKindPlugInCallback;
  context->plugin = r;
  // The call context first in script order, then the script's arguments
  // after the name.
  std::vector<VARIANT> args(n - 1);
  // VariantCopy clears its destination first, so each slot must hold a valid empty value
  // beforehand.
  for (VARIANT& v : args) VariantInit(&v);
  // DISPPARAMS stores arguments in reverse, so the last slot is the first argument. It carries the
  // context's address as a 64-bit integer.
  args[n - 2].vt = VT_UI8;
  args[n - 2].ullVal = reinterpret_cast<uintptr_t>(context);
  // For a script call (plugin, "Add", 3, 4), n is 4 and args has three slots: args[2] is the
  // context, args[1] gets 3 and args[0] gets 4.
  for (UINT i = 2; i < n; ++i) {
    VariantCopy(&args[n - 1 - i], &params->rgvarg[params->cArgs - 1 - i]);
  }
  DISPPARAMS call{args.data(), nullptr, n - 1, 0};
  VARIANT answer;
  VariantInit(&answer);
  uint32_t argErr = 0;
  invoke(id, &IID_NULL, kPluginLcid, DISPATCH_METHOD, &call, &answer, nullptr, &argErr);
  HeapFree(GetProcessHeap(), 0, context);
  if (result != nullptr) {
    JSARRAY list;
    QORArgListAddInt(&list, 0, QORARG_END);
    QORArgListAddVariant(&list, &answer);
    QORArgListToVariant(result, &list);
  }
  VariantClear(&answer);
  // Clears the copied arguments and leaves out the last slot, whose integer owns nothing. With n =
  // 4 it clears slots 0 and 1; with n = 2 it does not run.
  for (UINT i = 0; i + 1 < n - 1; ++i) VariantClear(&args[i]);
  return S_OK;
}

HRESULT UnloadPlugin(DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORHANDLE> handle;
  LONG code = kFailure;
  // RecordOf comes first, so a handle whose plug-in is already gone answers 2 without another
  // destroy attempt.
  if (RecordOf(QORHSArg(params, 0), &handle) != nullptr && QORHandleDestroy(TRUE, handle) != 0) code = 0;
  QORHSReturnInt(result, code);
  return S_OK;
}

HRESULT PluginMembers(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO*, IServiceProvider*) {
  // During construction the call only registers names; id and params are not looked at.
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    CQORDispatchEx::RegisterMember(u"QORLoadPlugin", object, DISPID_QORHS_LOADPLUGIN, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORUnloadPlugin", object, DISPID_QORHS_UNLOADPLUGIN, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORCallFunctionFromPlugin", object, DISPID_QORHS_CALLFUNCTIONFROMPLUGIN,
                                   QORMEMBER_METHOD);
    return S_OK;
  }
  HRESULT hr = S_OK;
  switch (id) {
    case DISPID_QORHS_LOADPLUGIN:
      hr = QORHSCheckCall(flags, params, 2, 2);
      return hr != S_OK ? hr : LoadPlugin(object, params, result);
    case DISPID_QORHS_UNLOADPLUGIN:
      hr = QORHSCheckCall(flags, params, 2, 2);
      return hr != S_OK ? hr : UnloadPlugin(params, result);
    case DISPID_QORHS_CALLFUNCTIONFROMPLUGIN:
      // Any count: fewer than two arguments answer [2].
      hr = QORHSCheckCall(flags, params, 0, 0xFFFFFFFFu);
      return hr != S_OK ? hr : CallFunction(params, result);
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace

void QORInstallPluginMembers() {
  // The destroy procedure is set before the members are added, so script cannot obtain a plug-in
  // handle that lacks it.
  QORHandleKindProcs procs;
  procs.destroy = DestroyPlugin;
  QORHandleSetKindProcs(kQORHandleKindPlugInCallback, procs);
  QORHSAddSystemPart(PluginMembers);
}

// A plug-in still inside its initialise entry is counted too, because its record is listed before
// that call.
LONG QORPluginLiveCount() {
  std::lock_guard<std::mutex> g(g_recordLock);
  return static_cast<LONG>(Records().size());
}

extern "C" __attribute__((visibility("default"))) int32_t QORPlugInInvokeSZInterface(HWND window, const char* name,
                                                                                     const char* text,
                                                                                     uint32_t flags) {
  // A null name, or one that cannot be converted, is passed on as an empty string. The wide buffer
  // has to outlive the script call and is freed after it.
  WCHAR* wide = AnsiToWide(name != nullptr ? name : "", 0);
  const LONG code = QORInvokeSZInterface(window, wide != nullptr ? wide : u"", text, flags, GetWindowContainer(window));
  if (wide != nullptr) HeapFree(GetProcessHeap(), 0, wide);
  return code;
}
