// The browser-helper script (see bho_script.h).
#include "htmlhost/browser/bho_script.h"

#include "core/heap.h"
#include "core/textenc.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/container_control.h"
#include "package/vfsfile.h"
#include "script/injection.h"
#include "script/return_data.h"
#include "startup/protocol.h"
#include "ui/window_records.h"

#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/webbrowser.h>

#include <cstring>

namespace {

constexpr char kBhoScriptPath[] = "qor:system.extension:\\BHOScript.js";

// The script's text as a BSTR (a UTF-8 mark is dropped), or null.
BSTR ReadBhoScript() {
  DWORD capacity = MAX_PATH * 2;
  // The path lives in a heap block because ResolveLoaderPath takes the pointer and its capacity by
  // address and can change both; what is freed below is whatever the pointer holds afterwards.
  char* path = static_cast<char*>(HeapAllocZero(capacity));
  std::memcpy(path, kBhoScriptPath, sizeof kBhoScriptPath);
  // Without a system extension folder there is no script.
  const BOOL mapped = ResolveLoaderPath(&path, &capacity, nullptr);
  BYTE* data = nullptr;
  DWORD size = 0;
  const BOOL read = mapped && ReadFileToHeap(path, &data, &size);
  HeapFree(GetProcessHeap(), 0, path);
  if (!read || data == nullptr) return nullptr;
  const char* text = reinterpret_cast<const char*>(data);
  // Only the reading position moves past the three mark bytes; data stays at the start of the
  // block, which is what HeapFree needs.
  if (size >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) text += 3;
  LONG length = 0;
  WCHAR* wide = Utf8ToWide(text, &length);
  HeapFree(GetProcessHeap(), 0, data);
  if (wide == nullptr) return nullptr;
  // An empty script gives null, so the caller treats it like a script that could not be read.
  BSTR code = length > 0 ? SysAllocStringLen(wide, static_cast<UINT>(length)) : nullptr;
  HeapFree(GetProcessHeap(), 0, wide);
  return code;
}

}  // namespace

BOOL InjectBHOScript(const SharedHandle<QORBASECONTAINER>& container) {
  if (!container.HasObject()) return FALSE;
  BSTR code = ReadBhoScript();
  if (code == nullptr) return FALSE;
  IWebBrowser2* browser = QORContainerWebBrowser(container);
  IDispatch* document = nullptr;
  if (browser != nullptr && FAILED(browser->get_Document(&document))) document = nullptr;
  if (browser != nullptr) browser->Release();
  // Without a document the code 2 stands in for a script error, so both cases leave through the
  // same exit after the BSTR is freed.
  const LONG ran = document != nullptr ? QORExecScript(code, document) : 2;
  SysFreeString(code);
  if (document != nullptr) document->Release();
  if (ran != 0) return FALSE;
  std::string name;
  // The name stays empty when the container has no window or the window has no record; the start
  // event is sent even then.
  if (container->window != nullptr) {
    SharedHandle<QORBASEWINDOW> record = GetWindowBaseWindow(container->window);
    if (record.HasObject()) name = record->name;
  }
  JSARRAY args;
  QORArgListAddString(&args, name.c_str());
  // The event goes out only after the script ran without error, because the function it calls is
  // expected from that script.
  QORInvokeEvent(container->window, u"KZBHO_Start", &args, nullptr, QORAPC_COALESCE, nullptr, 0, nullptr, {});
  return TRUE;
}
