// A plug-in for the container tests, built four ways: one that accepts
// loading (TESTPLUGIN_ACCEPT), one that refuses it, one without an
// uninitialise entry (TESTPLUGIN_NO_UNINITIALIZE), and one that needs a
// library of its own (TESTPLUGIN_DEPENDENCY). It reports what it sees by
// calling page script through the container's export.
#include "htmlhost/qorhs_plugin.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

extern "C" int32_t QORPlugInInvokeSZInterface(HWND window, const char* name, const char* text, uint32_t flags);

namespace {

HWND g_window = nullptr;
QORPLUGINRECORD* g_record = nullptr;

#ifdef TESTPLUGIN_DEPENDENCY
extern "C" int32_t QORTestPluginDependencyValue();
const char16_t* const kNames[] = {u"Echo", u"CallScript", u"CallScriptFromThread", u"Dependency"};
#else
const char16_t* const kNames[] = {u"Echo", u"CallScript", u"CallScriptFromThread"};
#endif
constexpr int kNameCount = static_cast<int>(sizeof kNames / sizeof kNames[0]);

std::string Narrow(const BSTR text) {
  std::string out;
  for (const char16_t* p = text; p != nullptr && *p != 0; ++p) out += static_cast<char>(*p);
  return out;
}

std::string TextArg(const VARIANT& v) {
  if (v.vt == VT_BSTR) return Narrow(v.bstrVal);
  if (v.vt == VT_I4) return std::to_string(v.lVal);
  return "?";
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t QORPlugInInitialize(HWND window, QORPLUGINRECORD* record) {
  g_window = window;
  g_record = record;
  const bool layout = record != nullptr && record->self == record && record->size == sizeof(QORPLUGINRECORD) &&
                      std::strcmp(record->tag, "+QORPLUGIN") == 0 && record->getIDsOfNames != nullptr;
  QORPlugInInvokeSZInterface(window, "onInit", layout ? "layout ok" : "layout bad", 0);
#ifdef TESTPLUGIN_ACCEPT
  return 1;
#else
  return 0;
#endif
}

#ifndef TESTPLUGIN_NO_UNINITIALIZE
__attribute__((visibility("default"))) void QORPlugInUninitialize() {
  QORPlugInInvokeSZInterface(g_window, "onUninit", "bye", QORPLUGIN_NOWAIT);
}
#endif

__attribute__((visibility("default"))) HRESULT QORInterfaceGetIDsOfNames(const IID*, WCHAR** names, uint32_t count,
                                                                         uint32_t lcid, DISPID* ids) {
  if (count != 1 || lcid != 0x800) return static_cast<HRESULT>(0x80070057u);
  for (int i = 0; i < kNameCount; ++i) {
    if (std::char_traits<char16_t>::compare(names[0], kNames[i], std::char_traits<char16_t>::length(kNames[i]) + 1) ==
        0) {
      ids[0] = i + 1;
      return 0;
    }
  }
  // Echo also answers to a name outside any single-byte code page.
  if (std::char_traits<char16_t>::compare(names[0], u"\u00c9cho\u03c9", 6) == 0) {
    ids[0] = 1;
    return 0;
  }
  return static_cast<HRESULT>(0x80020006u);
}

// Echo(a, b, ...): reports through onEcho what arrived and answers the
// argument count (the call context included).
// CallScript(name, text): calls the page function on this thread.
// CallScriptFromThread(name, text, flags): calls it from a new thread and
// reports the export's result code through onCode (posted).
__attribute__((visibility("default"))) HRESULT QORInterfaceInvoke(DISPID id, const IID*, uint32_t lcid,
                                                                  uint16_t flags, DISPPARAMS* params, VARIANT* result,
                                                                  EXCEPINFO* excepInfo, uint32_t*) {
  if (lcid != 0x800 || flags != DISPATCH_METHOD || excepInfo != nullptr || params->cArgs == 0) {
    return static_cast<HRESULT>(0x80004005u);
  }
  const VARIANT& first = params->rgvarg[params->cArgs - 1];
  const auto* context = first.vt == VT_UI8 ? reinterpret_cast<const QORPLUGINCALL*>(first.ullVal) : nullptr;
  const bool contextOk = context != nullptr && std::strcmp(context->tag, "+QORHANDLE") == 0 && context->kind == 10 &&
                         context->size == sizeof(QORPLUGINCALL) && context->plugin == g_record;
  std::string args;
  for (uint32_t i = 1; i < params->cArgs; ++i) {
    args += (i > 1 ? "|" : "") + TextArg(params->rgvarg[params->cArgs - 1 - i]);
  }
  switch (id) {
    case 1: {
      const std::string report = std::string(contextOk ? "context" : "no context") + ":" + args;
      QORPlugInInvokeSZInterface(g_window, "onEcho", report.c_str(), 0);
      result->vt = VT_I4;
      result->lVal = static_cast<int32_t>(params->cArgs);
      return 0;
    }
    case 2: {
      if (params->cArgs < 3) return static_cast<HRESULT>(0x8002000Eu);
      const std::string name = TextArg(params->rgvarg[params->cArgs - 2]);
      const std::string text = TextArg(params->rgvarg[params->cArgs - 3]);
      result->vt = VT_I4;
      result->lVal = QORPlugInInvokeSZInterface(g_window, name.c_str(), text.c_str(), 0);
      return 0;
    }
    case 3: {
      if (params->cArgs < 4) return static_cast<HRESULT>(0x8002000Eu);
      const std::string name = TextArg(params->rgvarg[params->cArgs - 2]);
      const std::string text = TextArg(params->rgvarg[params->cArgs - 3]);
      const uint32_t callFlags = static_cast<uint32_t>(std::stoul(TextArg(params->rgvarg[params->cArgs - 4])));
      HWND window = g_window;
      std::thread([window, name, text, callFlags] {
        const int32_t code = QORPlugInInvokeSZInterface(window, name.c_str(), text.c_str(), callFlags);
        QORPlugInInvokeSZInterface(window, "onCode", std::to_string(code).c_str(), QORPLUGIN_NOWAIT);
      }).detach();
      result->vt = VT_I4;
      result->lVal = 1;
      return 0;
    }
#ifdef TESTPLUGIN_DEPENDENCY
    case 4:
      // Dependency(): the value of the library the plug-in needs.
      result->vt = VT_I4;
      result->lVal = QORTestPluginDependencyValue();
      return 0;
#endif
    default:
      return static_cast<HRESULT>(0x80020003u);
  }
}

}  // extern "C"
