// Page script engine: one script heap per UI thread, one realm (global object
// and built-ins) per document. Native IDispatch(Ex) objects appear in script
// as host proxies; script objects reach native code as IDispatchEx wrappers.
// Every call is made on the thread that created the realm.
#pragma once
#include <plat/ole.h>

#include <functional>
#include <string>

#ifndef RPC_E_WRONG_THREAD
#define RPC_E_WRONG_THREAD QORHS_HR(0x8001010Eu)
#endif

// The private interface through which a script wrapper coming back into
// script unwraps to the original script object.
inline constexpr IID IID_IScriptValue = {0x6B0E6F2A, 0x41C3, 0x4D7E, {0x9B, 0x52, 0x1E, 0x7A, 0x33, 0xC0, 0x58, 0x14}};

namespace plat::script {

// Maximum number of nested native-to-script entries per heap.
inline constexpr int kMaxNesting = 128;
// The number of the error thrown beyond kMaxNesting ("Out of stack space").
inline constexpr LONG kOutOfStackNumber = -2146828260;
// The number of syntax errors, conditional-compilation errors included.
inline constexpr LONG kSyntaxErrorNumber = -2146827286;

// A script error as the realm reports it: message, line (1-based, 0 when
// unknown), character (always 0: the engine keeps no columns), the error's
// number and the URL of the script it came from.
struct ScriptError {
  std::u16string message;
  LONG line = 0;
  LONG character = 0;
  LONG number = 0;
  std::u16string url;
};

class ScriptRealm {
 public:
  // Creates a realm in the calling thread's heap (the heap is made on first use).
  ScriptRealm();
  ~ScriptRealm();
  ScriptRealm(const ScriptRealm&) = delete;
  ScriptRealm& operator=(const ScriptRealm&) = delete;

  // Defines a global of the realm from a VARIANT (converted as any argument is).
  HRESULT SetGlobal(const OLECHAR* name, const VARIANT* value);
  // Runs code as global code. Errors answer DISP_E_EXCEPTION with the error's
  // message in bstrDescription and its number (or E_FAIL) in scode.
  HRESULT Eval(const std::u16string& code, VARIANT* result, EXCEPINFO* error);
  // As Eval, with the URL errors of this code carry.
  HRESULT EvalFrom(const std::u16string& code, const std::u16string& url, VARIANT* result, EXCEPINFO* error);
  // window.execScript: "JScript" or "JavaScript" (any case; empty means
  // JScript) runs the code as global code of this realm; any other language is
  // a script error "<language> is not supported". Errors are reported as any
  // script error is and answer DISP_E_EXCEPTION; a calling script sees the
  // original error.
  HRESULT ExecScript(const std::u16string& code, const std::u16string& language, VARIANT* result, EXCEPINFO* error);
  // The realm's error report (the document engine's window.onerror and site
  // notification). An error escaping an entry waits in the innermost frame of
  // the heap (a host call made by script, or a message dispatch) and is
  // reported when that frame closes, unless the host call hands it back to its
  // calling script; with no frame it is reported at once. Without a reporter
  // the error is logged. Errors raised while reporting are logged only.
  void SetErrorReporter(std::function<void(const ScriptError&)> reporter);
  // The realm's global object as an IDispatchEx wrapper (AddRef'd).
  HRESULT GetGlobal(IDispatchEx** global);
  // The caller context (IServiceProvider) every host call made by this
  // realm's script passes to InvokeEx: the document's host chain. Null clears it.
  void SetCallerContext(IServiceProvider* caller);
  // Entry threads of the realm alive now (busy and idle).
  int EntryThreads() const;
  // Marks the realm closed: further entries are refused with DISP_E_EXCEPTION.
  void Close();

  struct Impl;

 private:
  Impl* impl_;
};

// Number of script heaps alive in the process (one per thread that made a realm).
int LiveHeaps();
// Where the engine's log lines go (the busy-script watchdog, wrappers used
// from foreign threads, unreported errors); stderr when null. Called from any
// thread; the sink is called outside the engine's own lock.
void SetLogSink(std::function<void(const std::string& line)> sink);
// Writes one line to that sink (any thread); the document engine logs
// through it too.
void LogLine(const std::string& line);
// A UI thread that stays in script without a message turn for this long is
// logged by the watchdog, once per period.
inline constexpr DWORD kBusyScriptReportMs = 10000;
// Idle entry threads a realm keeps for later entries.
inline constexpr int kIdleEntryThreads = 2;
// Number of live script wrappers in the calling thread's heap.
int LiveWrappers();

}  // namespace plat::script
