// The container's script object (see container_external.h).
#include "htmlhost/members/container_external.h"

#include "htmlhost/browser/browser_group.h"
#include "htmlhost/members/dictionary_object.h"
#include "htmlhost/members/package_object.h"
#include "htmlhost/members/application_group.h"
#include "htmlhost/members/qorhs_thread.h"
#include "htmlhost/members/qorhs_window_group.h"

#include "core/log.h"
#include "core/variant.h"
#include "core/wbflags.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/container_browser.h"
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
#include "startup/fatal.h"
#include "startup/globals.h"
#include "startup/macros.h"

#include <plat/ole.h>

namespace {

// Builds the script object a page sees as window.external and writes the script vocabulary into
// its document. Creation installs the container probe, the member groups and the script classes
// first and makes the object last, so the object finds them in place. The probe looks up the
// container of a window and leaves the state untouched when there is none. Writing the globals is
// a separate step that needs a usable container with a browser.
bool ContainerState(HWND owner, QORHSContainerState* state) {
  const SharedHandle<QORBASECONTAINER> c = GetBaseContainer(owner);
  if (!c.HasObject()) return false;
  state->present = true;
  state->flags = c->flags;
  state->usable = QORBaseContainerIsUsable(c);
  return true;
}

}  // namespace

CQORDispatchEx* QORHSCreateScriptObject(HWND containerWindow) {
  QORHSSetContainerProbe(ContainerState);
  QORHSInstallApplicationGroup();
  QORHSInstallWindowGroup();
  QORThreadInstallClass();
  QORHSSetGroupCallback(QORHS_GROUP_INCLUDE, QORHSInvokeIncludeGroup);
  QORHSInstallBrowserGroup();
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

int QORHSRegisterGlobals(SharedHandle<QORBASECONTAINER> container) {
  if (!QORBaseContainerIsUsable(container)) return 0;
  // A usable container without a browser still answers 1, with nothing written; 0 is kept for an
  // unusable container.
  ContainerBrowser* browser = IBCGetWebBrowser(container);
  if (browser == nullptr) return 1;
  IDispatchEx* window = browser->ScriptWindow();
  IDispatchEx* script = browser->ScriptObject();
  QORHSWriteGlobals(container->window, window, script);
  // Both script objects were obtained with a reference for this call, and either may be null, so
  // each is checked on its own.
  if (window != nullptr) window->Release();
  if (script != nullptr) script->Release();
  return 1;
}
