// Instance messages and page script (see instance_channel.h).
#include "htmlhost/members/instance_channel.h"

#include "core/comptr.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/members/system_sharing.h"
#include "script/return_data.h"
#include "services/ipc_channel.h"
#include "ui/container_record.h"

#include <plat/codepage.h>
#include <plat/ole.h>
#include <plat/user.h>

#include <cstdio>
#include <string>

namespace {

// Each parameter is an argument of its own; no container object goes first.
constexpr DWORD kCallFlags = QORAPC_EXPAND | QORAPC_NOIBC;

std::u16string WideOfUtf8(const std::string& text) {
  if (text.empty()) return std::u16string();
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::u16string out(static_cast<size_t>(n > 0 ? n : 0), u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Utf8OfWide(const WCHAR* text, size_t length) {
  if (length == 0) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
  return out;
}

std::u16string WideOfAscii(const std::string& text) {
  std::u16string out;
  for (char c : text) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

bool CallMessage(const std::string& channelId, const std::string& text, bool wait, std::string* reply, bool* isString) {
  HWND window = QORIBCMainContainerWindow();
  if (window == nullptr) return false;
  JSARRAY args;
  QORArgListAddBSTR(&args, WideOfUtf8(channelId).c_str(), QORARG_END);
  QORArgListAddBSTR(&args, WideOfUtf8(text).c_str(), QORARG_END);
  VARIANT result;
  VariantInit(&result);
  QORInvokeEvent(window, u"QORHSOnIPCMessage", &args, wait ? &result : nullptr, kCallFlags, nullptr, 0, nullptr, {});
  *isString = result.vt == VT_BSTR;
  if (*isString && result.bstrVal != nullptr) *reply = Utf8OfWide(result.bstrVal, SysStringLen(result.bstrVal));
  VariantClear(&result);
  return true;
}

void CallEvent(const std::string& name, const IPCMsgParameters& parameters) {
  HWND window = QORIBCMainContainerWindow();
  if (window == nullptr) return;
  JSARRAY args;
  IPCMsgParametersToArgList(parameters, &args);
  QORInvokeEvent(window, WideOfAscii(name).c_str(), &args, nullptr, kCallFlags, nullptr, 0, nullptr, {});
}

// The callback is named by the decimal text of its cookie; the delivery
// gives the cookie back once it has called it.
bool CallCallback(DWORD window, DWORD cookie, const IPCMsgParameters& parameters) {
  char name[16];
  std::snprintf(name, sizeof name, "%u", static_cast<unsigned>(cookie));
  JSARRAY args;
  IPCMsgParametersToArgList(parameters, &args);
  QORInvokeEvent(reinterpret_cast<HWND>(static_cast<UINT_PTR>(window)), WideOfAscii(name).c_str(), &args, nullptr,
                 kCallFlags, nullptr, 0, nullptr, {});
  return true;
}

void ReleaseCallback(DWORD cookie) { RevokeGITCookie(cookie); }

// The sender of the QORHS object: a request of the given command with the
// text as its one string parameter, answered to the callback of replyAddress.
LONG SendOnProcessChannel(const char* target, const char* type, const char* text, uint64_t replyAddress) {
  IPCChannel channel = IPCProcessChannel();
  if (channel == nullptr) return 3;  // no channel in this process: a general failure
  IPCMessage message(kIPCMsgCommand, type);
  IPCMsgAddString(&message.parameters, text != nullptr ? text : "");
  return static_cast<LONG>(QORHSSendIPCMessage(std::move(message), channel.get(), target != nullptr ? target : "",
                                               replyAddress));
}

}  // namespace

void IPCMsgParametersToArgList(const IPCMsgParameters& parameters, JSARRAY* list) {
  // One argument per value that script can take, in order: a value of
  // another type (or a double that was not finite) adds none.
  for (size_t i = 0; i < parameters.size(); ++i) {
    const std::u16string& type = parameters[i].first;
    if (type == u"s") {
      const std::string bytes = Base64DecodeStd(IPCMsgGetParameterText(parameters, i));
      QORArgListAddBSTR(list, WideOfUtf8(bytes).c_str(), QORARG_END);
    } else if (type == u"i") {
      QORArgListAddInt(list, static_cast<LONG>(static_cast<int32_t>(IPCMsgGetParameterInt(parameters, i))),
                       QORARG_END);
    } else if (type == u"d") {
      if (parameters[i].second == u"null") continue;
      QORArgListAddDouble(list, QORARG_END, IPCMsgGetParameterDouble(parameters, i));
    } else if (type == u"b") {
      QORArgListAddBool(list, IPCMsgGetParameterBool(parameters, i) ? TRUE : FALSE, QORARG_END);
    }
  }
}

void QORInstallInstanceChannel() {
  IPCScriptHooks hooks;
  hooks.message = CallMessage;
  hooks.event = CallEvent;
  hooks.callback = CallCallback;
  hooks.releaseCallback = ReleaseCallback;
  IPCSetScriptHooks(hooks);
  QORSetInstanceChannel(SendOnProcessChannel);
}

void QORRemoveInstanceChannel() {
  QORSetInstanceChannel(nullptr);
  IPCSetScriptHooks(IPCScriptHooks());
}
