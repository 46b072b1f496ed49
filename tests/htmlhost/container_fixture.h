// The container fixture of the HTML host's tests: a container opened on a
// page written to a temporary folder, with the real document engine, the
// log captured and the page's globals readable.
#pragma once
#include "htmlhost/browser_container.h"

#include "core/comptr.h"
#include "core/crypto_key.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/wbflags.h"
#include "htmlhost/behaviors/behavior.h"
#include "htmlhost/container_browser.h"
#include "htmlhost/members/container_external.h"
#include "script/dispatch.h"
#include "script/variant_bridge.h"
#include "startup/fatal.h"
#include "startup/globals.h"
#include "startup/macros.h"
#include "testing/eventually.h"

#include <plat/guids.h>
#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/thread.h>
#include <plat/user.h>
#include <plat/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr DWORD kQor = WB_ALLOWSQOR | WB_MAINWINDOW;
const HRESULT kBadCount = DISP_E_BADPARAMCOUNT;
// What ReadGlobal answers when the page has no script window.
const HRESULT kNoScriptWindow = E_HANDLE;

// Lines come from any thread; the list is read and switched under its lock.
std::mutex g_linesLock;
std::vector<std::string>* g_lines = nullptr;
void CaptureLine(const char* line, void*) {
  std::lock_guard<std::mutex> g(g_linesLock);
  if (g_lines != nullptr) g_lines->push_back(line);
}

// The page window ("Internet Explorer_Server") under a container's window.
[[maybe_unused]] HWND FindPageServer(HWND top) {
  for (HWND child = GetWindow(top, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    char name[64] = {};
    GetClassNameA(child, name, sizeof name);
    if (std::strcmp(name, "Internet Explorer_Server") == 0) return child;
    if (HWND inner = FindPageServer(child)) return inner;
  }
  return nullptr;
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

[[maybe_unused]] std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Waits until thread (a handle the caller owns) has ended, serving this
// thread's messages and calls meanwhile (the other thread may need them);
// bounded in real time.
[[maybe_unused]] bool PumpUntilEnded(HANDLE thread) {
  return qorhs::testing::StepUntil([&] { return WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; },
                                   [&] {
                                     HANDLE h = thread;
                                     WaitForHandleExt(&h, 100, nullptr, QORWAIT_ALLINPUT);
                                   });
}

// A copy of a container thread's handle, valid after the record that owns
// the original is gone; null for null.
[[maybe_unused]] HANDLE CopyThreadHandle(HANDLE original) {
  HANDLE copy = nullptr;
  if (original != nullptr)
    DuplicateHandle(GetCurrentProcess(), original, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
  return copy;
}

// Pages in real containers: COM with the global interface table, the
// container window class, the browser host and a temporary folder for the
// pages. A test's set-up calls StartHost first; its tear-down StopBrowser,
// then StopHost.
class PageHostTest : public ::testing::Test {
 protected:
  // The host up, a fresh process state and the folder /tmp/<prefix>XXXXXX.
  void StartHost(const std::string& prefix) {
    // S_FALSE when an object that lives for the process (the voice engine's
    // devices) already set up COM on this thread; StopHost balances either.
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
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
    QORHSResetProcess();
    std::string tmpl = "/tmp/" + prefix + "XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // The browser host down and its last messages run.
  static void StopBrowser() {
    ShutdownBrowserHost();
    Pump();
  }
  // The window class, the process state, the folder and COM.
  void StopHost() {
    UnregisterClassA("QORHS Window", nullptr);
    QORHSResetProcess();
    EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    QORSetGlobalInterfaceTable(nullptr);
    CoUninitialize();
  }
  // Log lines go to lines_ until ReleaseLog.
  void CaptureLog() {
    {
      std::lock_guard<std::mutex> g(g_linesLock);
      g_lines = &lines_;
    }
    previousSink_ = SetLogSink(CaptureLine, nullptr, &previousContext_);
  }
  void ReleaseLog() {
    SetLogSink(previousSink_, previousContext_);
    std::lock_guard<std::mutex> g(g_linesLock);
    g_lines = nullptr;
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
  // Opens a container with this title on the page at path and runs its
  // messages; its window.
  static HWND OpenPage(const char* title, const std::string& path, DWORD flags = kQor) {
    if (!QORIBCCreate("", title, path.c_str(), -16384, -16384, 0, 0, nullptr, flags)) return nullptr;
    HWND w = QORIBCLastWindow();
    Pump();
    return w;
  }
  // Runs statements in the page (its execScript), then answers the page's
  // global __r as text ("<none>" when it is no string).
  static std::string RunAndRead(HWND w, const std::u16string& code) {
    ContainerBrowser* browser = IBCGetWebBrowser(GetWindowContainer(w));
    if (browser == nullptr) return "<no browser>";
    IDispatchEx* window = browser->ScriptWindow();
    {
      BSTR member = SysAllocString(u"execScript");
      DISPID exec = 0;
      if (window->GetDispID(member, fdexNameCaseSensitive, &exec) == S_OK) {
        VARIANT a;
        VariantInit(&a);
        a.vt = VT_BSTR;
        a.bstrVal = SysAllocString(code.c_str());
        DISPPARAMS p{&a, nullptr, 1, 0};
        window->InvokeEx(exec, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr);
        VariantClear(&a);
      }
      SysFreeString(member);
    }
    window->Release();
    return StringGlobal(w, u"__r", "<none>");
  }
  // Reads a global of the page's script into v (the caller clears it):
  // S_OK, kNoScriptWindow, or why the lookup or the read failed.
  static HRESULT ReadGlobal(HWND w, const char16_t* name, VARIANT* v) {
    VariantInit(v);
    IDispatchEx* window = GetDocumentScriptDispatch(IBCGetWebBrowser(GetWindowContainer(w)));
    if (window == nullptr) return kNoScriptWindow;
    BSTR b = SysAllocString(name);
    DISPID id = 0;
    HRESULT hr = window->GetDispID(b, fdexNameCaseSensitive, &id);
    if (hr == S_OK) {
      DISPPARAMS none{nullptr, nullptr, 0, 0};
      hr = window->InvokeEx(id, 0, DISPATCH_PROPERTYGET, &none, v, nullptr, nullptr);
    }
    SysFreeString(b);
    window->Release();
    return hr;
  }
  // A string global of the page's script as text; absent when there is none,
  // "<no window>" when the page has no script window.
  static std::string StringGlobal(HWND w, const char16_t* name, const std::string& absent) {
    VARIANT v;
    const HRESULT hr = ReadGlobal(w, name, &v);
    std::string out = hr == kNoScriptWindow ? "<no window>" : absent;
    if (hr == S_OK && v.vt == VT_BSTR) out = Narrow(v.bstrVal);
    VariantClear(&v);
    return out;
  }
  // A global of the page's script as text ("" when absent).
  static std::string Global(HWND w, const char16_t* name) { return StringGlobal(w, name, ""); }
  // Runs code in the page's script (the window's eval): its value as text,
  // or "<error 0xHHHHHHHH>" when the call failed.
  static std::string Eval(HWND w, const char16_t* code) {
    IDispatchEx* window = GetDocumentScriptDispatch(IBCGetWebBrowser(GetWindowContainer(w)));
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
  // Makes an object a global of the page's script.
  static void SetGlobal(HWND w, const char16_t* name, IDispatch* object) {
    IDispatchEx* window = IBCGetWebBrowser(GetWindowContainer(w))->ScriptWindow();
    BSTR b = SysAllocString(name);
    DISPID id = 0;
    window->GetDispID(b, fdexNameCaseSensitive | fdexNameEnsure, &id);
    VARIANT v;
    VariantInit(&v);
    VariantSetDispatch(&v, object);
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS p{&v, &put, 1, 1};
    window->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr);
    VariantClear(&v);
    SysFreeString(b);
    window->Release();
  }
  std::string LinesWith(const std::string& text) const {
    std::lock_guard<std::mutex> g(g_linesLock);
    std::string out;
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) out += l + "\n";
    }
    return out;
  }
  static VARIANT Int(LONG v) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_I4;
    x.lVal = v;
    return x;
  }

  std::string dir_;
  std::vector<std::string> lines_;
  LogSink previousSink_ = nullptr;
  void* previousContext_ = nullptr;
};

// Element behaviours on pages in real containers, in a folder
// /tmp/<prefix>XXXXXX, the log captured when asked: once the browser host is
// down, every behaviour the test's pages made has been released.
class BehaviorPageHostTest : public PageHostTest {
 protected:
  BehaviorPageHostTest(const char* prefix, bool captureLog) : prefix_(prefix), captureLog_(captureLog) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost(prefix_));
    if (captureLog_) CaptureLog();
    instances_ = CQORElementBehavior::Instances();
  }
  void TearDown() override {
    StopBrowser();
    EXPECT_EQ(CQORElementBehavior::Instances(), instances_);
    if (captureLog_) ReleaseLog();
    QORSetProcessState(0);
    StopHost();
  }
  // How many captured log lines hold the text.
  size_t CountLinesWith(const char* text) const {
    std::lock_guard<std::mutex> g(g_linesLock);
    size_t n = 0;
    for (const std::string& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

  LONG instances_ = 0;

 private:
  const char* prefix_;
  bool captureLog_;
};

class BrowserContainerTest : public PageHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost("qibc"));
    CaptureLog();
    SetMacroVariable("!%applicationname%", "Hello");
  }
  void TearDown() override {
    StopBrowser();
    ReleaseLog();
    QORSetFatalExitHook(nullptr);
    QORSetProcessState(0);
    StopHost();
  }

  // Opens a container on the page and runs its messages; its window.
  HWND Open(const std::string& html, DWORD flags = kQor) {
    page_ = WritePage(html);
    return OpenPage("hello", page_, flags);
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

  std::string page_;
};

}  // namespace
