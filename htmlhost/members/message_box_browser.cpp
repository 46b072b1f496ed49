// HTML bodies of message boxes (see message_box_browser.h).
#include "htmlhost/members/message_box_browser.h"

#include "htmlhost/calls/apc.h"
#include "htmlhost/members/qorhs_window_group.h"
#include "script/return_data.h"
#include "ui/container_record.h"
#include "ui/message_box_body.h"
#include "ui/message_box_window.h"
#include "ui/window_records.h"

#include <plat/ole.h>
#include <plat/user.h>

namespace message_box_browser {

// The owner's container: the nearest window up from the owner that carries
// one.
SharedHandle<QORBASECONTAINER> OwnerContainer(const QORMESSAGEBOX* r) {
  return GetBaseContainer(FindBaseContainerWindow(r->owner));
}

// A child container of the owner's in the body static, loading the address;
// the box's base window takes it and the container takes the box's skin.
bool AttachBody(HWND body, QORMESSAGEBOX* r, const char* address, DWORD options) {
  if (address == nullptr || *address == '\0') return false;
  SharedHandle<QORBASECONTAINER> owner = OwnerContainer(r);
  if (!QORBaseContainerIsUsable(owner)) owner.Release();
  SharedHandle<QORBASECONTAINER> made =
      AttachContainerWindow(body, owner, owner, 0, "MessageBox", address, nullptr, "", "", options, 0);
  if (!made.HasObject()) return false;
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(r->box);
  if (base.HasObject() && base->window == r->box) {
    base->container = made;
    made->skin = base->skin;
  }
  return true;
}

// "QOROnMessageBoxClosing" in the owner's container, the body's container
// calling; its answer read as an action code.
LONG DeliverClosing(QORMESSAGEBOX* r, HWND body) {
  SharedHandle<QORBASECONTAINER> owner = OwnerContainer(r);
  SharedHandle<QORBASECONTAINER> caller = GetBaseContainer(body);
  if (!QORBaseContainerIsUsable(owner) || !QORBaseContainerIsUsable(caller)) return 0;
  JSARRAY args;
  VARIANT answer;
  VariantInit(&answer);
  const LONG code = QORInvokeEvent(owner->window, u"QOROnMessageBoxClosing", &args, &answer, QORAPC_RESULTCODE,
                                   nullptr, 0, nullptr, caller);
  VariantClear(&answer);
  return code == kMessageBoxActionCancel ? kMessageBoxActionCancel : 0;
}

}  // namespace message_box_browser

void QORInstallMessageBoxBrowser() {
  QORSetMessageBoxBrowserProc(message_box_browser::AttachBody);
  QORSetMessageBoxClosingProc(message_box_browser::DeliverClosing);
}
