// The interface between the container and a native plug-in (a shared
// library that script loads with QORHS.QORLoadPlugin). Plug-ins include this
// header; it is the whole contract.
//
// Entries a plug-in exports (found by name; a missing entry is not called):
//
//   QORPlugInInitialize(window, record) -> non-zero accepts loading; 0 refuses
//     and the container unloads the library at once (QORPlugInUninitialize is
//     then not called). Called once, right after loading, on the thread of the
//     script that loads the plug-in. Keep the window to call script later.
//   QORInterfaceGetIDsOfNames(iid, names, count, lcid, ids) -> HRESULT, as
//     IDispatch::GetIDsOfNames: IID_NULL, one UTF-16 name, count 1, LCID 0x800.
//   QORInterfaceInvoke(id, iid, lcid, flags, params, result, excepInfo, argErr)
//     -> HRESULT, as IDispatch::Invoke: IID_NULL, LCID 0x800, DISPATCH_METHOD;
//     the last element of params->rgvarg (the first argument in script order)
//     is the call context as VT_UI8 (its address, a QORPLUGINCALL); then the
//     script's own arguments. excepInfo is null. The container copies the
//     result to script whatever the HRESULT. The call context lives only
//     during this call.
//   QORPlugInUninitialize() -> nothing: called once when the plug-in's handle
//     goes, before the library is unloaded.
//
// Export of the container, for calling page script from any thread of the
// plug-in (look it up in the main program, e.g. with dlsym(RTLD_DEFAULT)):
//
//   QORPlugInInvokeSZInterface(window, name, text, flags) -> result code:
//     calls the page function `name` of the window's document with the text
//     (ANSI) as its one argument. On the window's own thread the function has
//     run when it returns; from another thread it waits until it has run,
//     unless flags holds QORPLUGIN_NOWAIT. 0 when delivered; 104 when the
//     window has no usable container; 0x2002 once the process no longer runs
//     calls.
//
// All records are 64-bit: addresses and handles are pointer-sized, and each
// record starts its fixed part with its own size so that a plug-in can check
// the layout it was built against. The entry names, the call order and the
// order of the arguments are those of the 32-bit interface.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>

#include <cstdint>

// Flags of QORPlugInInvokeSZInterface.
constexpr uint32_t QORPLUGIN_NOWAIT = 0x1;

// Longest library path a plug-in record holds (without the terminator).
constexpr uint32_t kQORPluginPathMax = 259;

// One per loaded plug-in; the plug-in receives its address in
// QORPlugInInitialize and keeps it as long as it is loaded.
struct QORPLUGINRECORD {
  char tag[72];                       // "+QORPLUGIN", NUL-padded
  uint32_t size;                      // sizeof(QORPLUGINRECORD)
  uint32_t flags;                     // 0
  QORPLUGINRECORD* self;              // the record's own address
  char path[kQORPluginPathMax + 1];   // the library as loaded (ANSI)
  void* module;                       // the container's module handle
  void* initialize;                   // the QORPlugInInitialize entry
  void* reserved;
  void* getIDsOfNames;                // the QORInterfaceGetIDsOfNames entry
  void* invoke;                       // the QORInterfaceInvoke entry
};

// The call context: the first argument of every QORInterfaceInvoke.
struct QORPLUGINCALL {
  char tag[16];                       // "+QORHANDLE", NUL-padded
  uint32_t size;                      // sizeof(QORPLUGINCALL)
  uint32_t kind;                      // 10
  QORPLUGINRECORD* plugin;            // the record of the plug-in called
  uint64_t reserved[4];               // zero
};

extern "C" {
using QORPlugInInitializeProc = int32_t (*)(HWND window, QORPLUGINRECORD* record);
using QORInterfaceGetIDsOfNamesProc = HRESULT (*)(const IID* iid, WCHAR** names, uint32_t count, uint32_t lcid,
                                                  DISPID* ids);
using QORInterfaceInvokeProc = HRESULT (*)(DISPID id, const IID* iid, uint32_t lcid, uint16_t flags,
                                           DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                                           uint32_t* argErr);
using QORPlugInUninitializeProc = void (*)();
using QORPlugInInvokeSZInterfaceProc = int32_t (*)(HWND window, const char* name, const char* text,
                                                   uint32_t flags);
}
