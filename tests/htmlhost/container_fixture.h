// The container fixture of the HTML host's tests: a container opened on a
// page written to a temporary folder, with the real document engine, the
// log captured and the page's globals readable.
#pragma once
#include "htmlhost/interim_container.h"

#include "core/comptr.h"
#include "core/crypto_key.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/wbflags.h"
#include "htmlhost/interim_browser.h"
#include "htmlhost/interim_external.h"
#include "script/dispatch.h"
#include "startup/fatal.h"
#include "startup/globals.h"
#include "startup/host.h"
#include "startup/macros.h"

#include <plat/guids.h>
#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/user.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr DWORD kQor = WB_ALLOWSQOR | WB_MAINWINDOW;
const HRESULT kBadCount = DISP_E_BADPARAMCOUNT;

std::vector<std::string>* g_lines = nullptr;
void CaptureLine(const char* line, void*) {
  if (g_lines != nullptr) g_lines->push_back(line);
}

LONG g_fatalCode = -1;
[[maybe_unused]] void FatalHook(LONG code) {
  g_fatalCode = code;
  throw 1;  // QORFatalExit must not return
}

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

class InterimContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IGlobalInterfaceTable* git = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&git)),
              S_OK);
    QORSetGlobalInterfaceTable(git);
    git->Release();
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = QORHSWindowProc;
    wc.lpszClassName = "QORHS Window";
    RegisterClassExA(&wc);
    ASSERT_TRUE(InitBrowserHost());
    previousSink_ = SetLogSink(CaptureLine, nullptr, &previousContext_);
    g_lines = &lines_;
    QORHSResetProcess();
    SetMacroVariable("!%applicationname%", "Hello");
    char tmpl[] = "/tmp/qibcXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    ShutdownBrowserHost();
    Pump();
    UnregisterClassA("QORHS Window", nullptr);
    g_lines = nullptr;
    SetLogSink(previousSink_, previousContext_);
    QORSetFatalExitHook(nullptr);
    QORSetProcessState(0);
    QORHSResetProcess();
    EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    QORSetGlobalInterfaceTable(nullptr);
    CoUninitialize();
  }

  static void Pump() {
    MSG m;
    for (int guard = 0; guard < 10000 && PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE); ++guard) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
  }
  // The page's path in the form start-up gives it ("C:\tmp\...").
  std::string WritePage(const std::string& html, const std::string& name = "page.html") {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << html;
    std::string path = "C:" + dir_ + "/" + name;
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    return path;
  }
  // Opens a container on the page and runs its messages; its window.
  HWND Open(const std::string& html, DWORD flags = kQor) {
    page_ = WritePage(html);
    if (!QORIBCCreate("", "hello", page_.c_str(), -16384, -16384, 0, 0, nullptr, flags)) return nullptr;
    HWND w = InterimContainerLastWindow();
    Pump();
    return w;
  }
  // A global of the page's script as text ("" when absent).
  static std::string Global(HWND w, const char16_t* name) {
    IDispatchEx* window = GetDocumentScriptDispatch(IBCGetWebBrowser(GetBaseContainer(w)));
    if (window == nullptr) return "<no window>";
    BSTR b = SysAllocString(name);
    DISPID id = 0;
    std::string out;
    if (window->GetDispID(b, fdexNameCaseSensitive, &id) == S_OK) {
      VARIANT v;
      VariantInit(&v);
      DISPPARAMS none{nullptr, nullptr, 0, 0};
      if (window->InvokeEx(id, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr) == S_OK && v.vt == VT_BSTR) {
        out = Narrow(v.bstrVal);
      }
      VariantClear(&v);
    }
    SysFreeString(b);
    window->Release();
    return out;
  }
  // Runs code in the page's script (the window's eval): its value as text,
  // or "<error 0xHHHHHHHH>" when the call failed.
  static std::string Eval(HWND w, const char16_t* code) {
    IDispatchEx* window = GetDocumentScriptDispatch(IBCGetWebBrowser(GetBaseContainer(w)));
    if (window == nullptr) return "<no window>";
    BSTR name = SysAllocString(u"eval");
    DISPID id = 0;
    std::string out = "<no eval>";
    if (window->GetDispID(name, fdexNameCaseSensitive, &id) == S_OK) {
      VARIANT arg;
      VariantInit(&arg);
      arg.vt = VT_BSTR;
      arg.bstrVal = SysAllocString(code);
      DISPPARAMS params{&arg, nullptr, 1, 0};
      VARIANT result;
      VariantInit(&result);
      EXCEPINFO error{};
      const HRESULT hr = window->InvokeEx(id, 0, DISPATCH_METHOD, &params, &result, &error, nullptr);
      if (FAILED(hr)) {
        char text[32];
        std::snprintf(text, sizeof text, "<error 0x%08X>", static_cast<unsigned>(hr));
        out = text;
      } else if (VariantChangeType(&result, &result, 0, VT_BSTR) == S_OK && result.bstrVal != nullptr) {
        out = Narrow(result.bstrVal);
      } else {
        out = "<value>";
      }
      VariantClear(&result);
      VariantClear(&arg);
      SysFreeString(error.bstrDescription);
      SysFreeString(error.bstrSource);
      SysFreeString(error.bstrHelpFile);
    }
    SysFreeString(name);
    window->Release();
    return out;
  }
  std::string LinesWith(const std::string& text) const {
    std::string out;
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) out += l + "\n";
    }
    return out;
  }
  static std::string Sealed(const std::string& text) {
    char key[kKeyTextSize] = "";
    GetDefaultPackageKey(key, FALSE);
    char* s = LogEncryptText(text.c_str(), key);
    std::string out = s != nullptr ? s : "";
    if (s != nullptr) HeapFree(GetProcessHeap(), 0, s);
    return out;
  }
  static HRESULT Call(CQORDispatchEx* o, DISPID id, std::vector<VARIANT> args, WORD flags = DISPATCH_METHOD,
                      VARIANT* result = nullptr) {
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS p{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    return o->InvokeEx(id, 0, flags, &p, result, nullptr, nullptr);
  }
  static VARIANT Int(LONG v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
  }

  std::vector<std::string> lines_;
  LogSink previousSink_ = nullptr;
  void* previousContext_ = nullptr;
  std::string dir_;
  std::string page_;
};

}  // namespace
