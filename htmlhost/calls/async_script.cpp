// Script handed to a container window (see async_script.h).
#include "htmlhost/calls/async_script.h"

#include "core/comptr.h"
#include "core/textenc.h"
#include "htmlhost/container_browser.h"
#include "ui/container_record.h"
#include "ui/registered_messages.h"
#include "ui/window_caption.h"
#include "ui/window_events.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <plat/heap.h>
#include <plat/ole.h>

#include <cstdint>
#include <string>

namespace {

// Calls the function of a global-interface cookie without arguments.
void CallScriptFunction(DWORD cookie) {
  // The pointer fetched for the cookie is a reference of this call, so each path past the null
  // test must reach the Release below.
  IDispatchEx* function = GITGetDispatchEx(cookie);
  if (function == nullptr) return;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // DISPID_VALUE addresses the object's default member, which for a script function is the call
  // itself. The null result and exception pointers drop whatever the function returns or throws.
  function->InvokeEx(DISPID_VALUE, 0x409, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr);
  function->Release();
}

// Runs JScript code as global code of the page of the window's container.
void ExecuteScriptInContainer(HWND window, const std::u16string& code) {
  SharedHandle<QORBASECONTAINER> container = GetWindowContainer(window);
  if (!QORBaseContainerIsUsable(container)) return;
  IDispatchEx* scope = GetDocumentScriptDispatch(IBCGetWebBrowser(container));
  if (scope == nullptr) return;
  ExecScriptInWindow(scope, code);
  scope->Release();
}

// Builds an own copy of the text whatever its encoding, so the caller may free the block behind
// wParam as soon as this returns. A zero wParam or a failed conversion gives an empty string,
// which the handler takes as nothing to run.
std::u16string ScriptText(WPARAM wParam, bool wide) {
  if (wParam == 0) return {};
  if (wide) return reinterpret_cast<const WCHAR*>(wParam);
  WCHAR* converted = AnsiToWide(reinterpret_cast<const char*>(wParam), 0);
  if (converted == nullptr) return {};
  // The copy has to be made before the converted block goes back to the process heap.
  std::u16string text = converted;
  HeapFree(GetProcessHeap(), 0, converted);
  return text;
}

// The caption button whose script this was is drawn released again.
void ResetRelatedCaptionButton(HWND window) {
  auto related = static_cast<HWND>(GetOwnWindowProp(window, "SKINSTATE::RELATEDSKINWINDOW"));
  const auto layer = static_cast<LONG>(reinterpret_cast<intptr_t>(GetOwnWindowProp(window, "SKINSTATE::RELATEDSKINLAYER")));
  // Leaving here, or at the test for a usable skin below, keeps both properties on the window.
  if (related == nullptr || !IsOwnWindow(related)) return;
  auto* param = static_cast<QORWINDOWPARAM*>(GetPropA(related, "QORWINDOWPARAM"));
  if (param == nullptr || !param->skin.HasObject()) return;
  SharedHandle<QORBASESKIN> skin = param->skin;
  // The stored layer counts from 1 while the array and the caption command count from 0: a stored
  // 3 resets layers[2]. A missing property reads as 0 and resets nothing.
  if (layer >= 1 && layer <= kSkinLayers) {
    SkinLayer& l = skin->layers[layer - 1];
    l.forcedLayerState = 0xFFFFFFFFu;
    l.mouseOverChanged = 1;
    WindowCaptionCommand(layer - 1, QORCAPTION_RESET, skin.get());
  }
  // Both records are dropped even when the layer was out of range, so a later script message does
  // not reset the same button again.
  RemovePropA(window, "SKINSTATE::RELATEDSKINWINDOW");
  RemovePropA(window, "SKINSTATE::RELATEDSKINLAYER");
}

}  // namespace

LRESULT QORRunAsynchScriptMessage(HWND window, WPARAM wParam, LPARAM lParam) {
  // Flags combine: 0x03 is a UTF-16 text on the process heap, while 0x05 still means a cookie and
  // frees nothing.
  const LPARAM flags = lParam & 0xFF;
  if ((flags & QORASYNCH_FUNCTION) != 0) {
    // A cookie, not a text: the other flags do not apply.
    CallScriptFunction(static_cast<DWORD>(wParam));
  } else {
    const std::u16string code = ScriptText(wParam, (flags & QORASYNCH_WIDE) != 0);
    // By now the code holds its own copy, so the sender's block is freed before the script runs
    // and also when the text is empty.
    if ((flags & QORASYNCH_HEAPTEXT) != 0 && wParam != 0) HeapFree(GetProcessHeap(), 0, reinterpret_cast<void*>(wParam));
    if (!code.empty()) ExecuteScriptInContainer(window, code);
  }
  // Reached for a function as well as a text, and also when nothing could be run, so the button
  // does not stay pressed.
  ResetRelatedCaptionButton(window);
  return 0;
}

void QORInstallAsynchScript() { QORSetMessageHandler(QORMsg::ExecuteAsynchScript, QORRunAsynchScriptMessage); }
