// The container's script object (see interim_external.h).
#include "htmlhost/interim_external.h"

#include "core/log.h"
#include "core/variant.h"
#include "core/wbflags.h"
#include "htmlhost/interim_browser.h"
#include "htmlhost/interim_container.h"
#include "script/binary_object.h"
#include "script/dispatch.h"
#include "script/ini_file.h"
#include "script/list_object.h"
#include "script/qorhs.h"
#include "script/qorhs_filesystem.h"
#include "script/qorhs_globals.h"
#include "script/qorhs_include.h"
#include "script/qorhs_text.h"
#include "script/sqlite_object.h"
#include "startup/dictionary_object.h"
#include "startup/fatal.h"
#include "startup/globals.h"
#include "startup/macros.h"
#include "startup/package_object.h"

#include <plat/ole.h>

namespace {

// The probe that script objects use to ask about their owner window. Without a container record it
// returns false and leaves the state untouched; a container that is closing still counts as
// present, but with usable false.
bool ContainerState(HWND owner, QORHSContainerState* state) {
  const SharedHandle<QORBASECONTAINER> c = GetBaseContainer(owner);
  if (!c.HasObject()) return false;
  state->present = true;
  state->flags = c->flags;
  state->usable = QORBaseContainerIsUsable(c);
  return true;
}

// The application group: the exit code and the exit.
HRESULT ApplicationGroup(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO*, IServiceProvider*) {
  // The callback serves two phases. While the object is being constructed it only registers the
  // two names with their ids; later calls arrive with one of those ids and are carried out below.
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    CQORDispatchEx::RegisterMember(u"QORHSSetExitCode", object, DISPID_QORHS_SETEXITCODE, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORHSExit", object, DISPID_QORHS_EXIT, QORMEMBER_METHOD);
    return S_OK;
  }
  if (id == DISPID_QORHS_SETEXITCODE) {
    const HRESULT hr = QORHSCheckCall(flags, params, 1, 1);
    if (hr != S_OK) return hr;
    const VARIANT* code = QORHSArg(params, 0);
    // Only stores the code for a later exit; an argument that is not there counts as 0.
    QORHSProcess()->exitCode = code != nullptr ? VariantToInt(*code) : 0;
    QORHSReturnInt(result, 0);
    return S_OK;
  }
  if (id != DISPID_QORHS_EXIT) return DISP_E_MEMBERNOTFOUND;
  // QORHSExit: one or two arguments; the second is read and not used.
  const HRESULT hr = QORHSCheckCall(flags, params, 1, 2);
  if (hr != S_OK) return hr;
  const VARIANT* code = QORHSArg(params, 0);
  QORHSProcess()->exitCode = code != nullptr ? VariantToInt(*code) : 0;
  // The value is converted and dropped, so a second argument has no effect on the exit code.
  if (const VARIANT* second = QORHSArg(params, 1)) (void)VariantToInt(*second);
  LogPrint("QORHSExit: exit code %d", static_cast<int>(QORHSProcess()->exitCode));
  // The exit code has to be stored and logged before this call, as nothing after it returns a
  // result to the script.
  QORFatalExit();
}

}  // namespace

// The group callbacks go in before QORHSCreateObject because ApplicationGroup registers its
// members during construction; set later, the new object would lack them. None of these set-up
// calls takes the window, so they are simply repeated for each container.
CQORDispatchEx* NewInterimExternal(HWND containerWindow) {
  QORHSSetContainerProbe(ContainerState);
  QORHSSetGroupCallback(QORHS_GROUP_APPLICATION, ApplicationGroup);
  QORHSSetGroupCallback(QORHS_GROUP_INCLUDE, QORHSInvokeIncludeGroup);
  QORHSInstallFileSystemGroup();
  QORBinaryInstallClass();
  QORDictionaryInstallClass();
  QORPackageInstallClass();
  QORListInstallClass();
  QORSQLiteInstallClass();
  QORINIFileInstallClass();
  QORHSSetMacroSetter(SetMacroVariable);
  return QORHSCreateObject(containerWindow);
}

// The handle is taken by value, which keeps the record alive while the globals are written. A
// usable container that has no browser yet also gives 1, with nothing written.
int QORHSRegisterGlobals(SharedHandle<QORBASECONTAINER> container) {
  if (!QORBaseContainerIsUsable(container)) return 0;
  InterimBrowser* browser = IBCGetWebBrowser(container);
  if (browser == nullptr) return 1;
  IDispatchEx* window = browser->ScriptWindow();
  IDispatchEx* script = browser->ScriptObject();
  QORHSWriteGlobals(container->window, window, script);
  // Both script objects came with a reference of their own, which is given back once the globals
  // are written; either may be null.
  if (window != nullptr) window->Release();
  if (script != nullptr) script->Release();
  return 1;
}
