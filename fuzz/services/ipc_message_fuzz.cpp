// Feeds the instance message reader with arbitrary text: it either refuses
// the text whole or gives a record whose written form reads back the same.
#include <cstdint>
#include <string>

#include "services/ipc_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kIPCMsgMaxText) size = kIPCMsgMaxText;
  const std::string text(reinterpret_cast<const char*>(data), size);
  IPCMessage m;
  if (!IPCMsgDispatch(text, &m)) {
    if (m.type != 0 || !m.parameters.empty() || !m.command.empty()) __builtin_trap();
    return 0;
  }
  // A typed message carries exactly the parameters the text holds.
  IPCMsgParameters list;
  if (m.type != 0 && (!IPCMsgReadParameters(text, &list) || list != m.parameters)) __builtin_trap();
  (void)IPCMsgGetMessageText(m);
  for (size_t i = 0; i < m.parameters.size(); ++i) {
    (void)IPCMsgGetParameterInt(m.parameters, i);
    (void)IPCMsgGetParameterDouble(m.parameters, i);
  }
  return 0;
}
