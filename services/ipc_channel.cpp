// The instance channel: pipe server, message handling, sending and reply
// callbacks (see ipc_channel.h).
#include "services/ipc_channel.h"

#include "core/log.h"
#include "services/pipe_send.h"

#include <plat/errors.h>
#include <plat/file.h>
#include <plat/pipe.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <cstring>
#include <vector>

namespace {

constexpr DWORD kPipeBuffer = 32768;
// "QORHSOnIPC" and a command of at most 57 characters fit the 68-byte name
// of the event's script function.
constexpr size_t kMaxEventCommand = 57;

std::mutex g_hooksLock;
IPCScriptHooks g_hooks;

IPCScriptHooks Hooks() {
  std::lock_guard<std::mutex> g(g_hooksLock);
  return g_hooks;
}

// Channels by the registry id that travels in wParam. The map is never
// destroyed: a server thread may still end (and unregister its channel)
// while the process runs its exit handlers.
std::mutex g_registryLock;
std::map<DWORD, std::weak_ptr<IPCPipeServer>>& Registry() {
  static auto* registry = new std::map<DWORD, std::weak_ptr<IPCPipeServer>>;
  return *registry;
}
DWORD g_nextRegistryId = 0;

IPCChannel FromRegistryId(DWORD id) {
  std::lock_guard<std::mutex> g(g_registryLock);
  auto it = Registry().find(id);
  return it != Registry().end() ? it->second.lock() : IPCChannel();
}

std::mutex g_processLock;
IPCChannel g_processChannel;

// Takes a posted message out of the channel's pending set; false when the
// handler (or the server) already took it or it never was posted.
bool TakePending(const IPCChannel& channel, IPCMessage* message) {
  std::lock_guard<std::mutex> g(channel->pendingLock);
  return channel->pending.erase(message) != 0;
}

// Waits for the handler's answer to a waiting request. When the window goes,
// or the channel stops, before the handler took the request, the server
// takes it back and answers it as unhandled, so the client is not left
// waiting and the server thread is free to end.
void WaitForAnswer(const IPCChannel& channel, HWND window, IPCMessage* handed) {
  constexpr DWORD kCheckMs = 100;
  for (;;) {
    if (WaitForSingleObject(channel->replyEvent, kCheckMs) == WAIT_OBJECT_0) return;
    if (IsWindow(window) && channel->stop.load() == 0) continue;
    if (!TakePending(channel, handed)) continue;  // the handler is at work; its answer comes
    std::unique_ptr<IPCMessage> request(handed);
    IPCMessage reply(kIPCMsgReply | kIPCMsgUnhandled, nullptr);
    reply.callbackName = request->callbackName;
    reply.callbackData = request->callbackData;
    const std::string text = IPCMsgReplaceId(channel->id, IPCMsgFormat(reply));
    DWORD written = 0;
    plat::pipe::Write(request->connection, text.data(), static_cast<DWORD>(text.size()), &written);
    LogPrint("IPCMsgServerThread: [CANCELLED] the window went before handling a waiting request");
    return;
  }
}

void ServePipe(const IPCChannel& channel, HANDLE pipe) {
  std::vector<char> buffer(kPipeBuffer + 1);
  while (channel->stop.load() == 0) {
    std::memset(buffer.data(), 0, buffer.size());
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
      Sleep(100);
      continue;
    }
    if (channel->stop.load() != 0) break;
    std::memset(buffer.data(), 0, buffer.size());
    DWORD read = 0;
    // A message longer than the buffer fails the read and is dropped.
    if (!plat::pipe::Read(pipe, buffer.data(), kPipeBuffer, &read)) {
      DisconnectNamedPipe(pipe);
      continue;
    }
    const std::string text(buffer.data(), strnlen(buffer.data(), read));
    if (text == channel->id) {
      // The bare channel id tells the server to stop.
      channel->stop.store(1);
      DisconnectNamedPipe(pipe);
      continue;
    }
    if (read == 0) {
      DisconnectNamedPipe(pipe);
      continue;
    }
    try {
      auto message = std::make_unique<IPCMessage>();
      if (!IPCMsgDispatch(text, message.get()) || (message->type & kIPCMsgTypeMask) == 0) {
        DisconnectNamedPipe(pipe);
        continue;
      }
      message->connection = pipe;
      const bool waits = (message->type & kIPCMsgAsync) == 0 && message->callbackName.empty();
      HWND window = channel->window;
      bool posted = false;
      if (window != nullptr && IsWindow(window)) {
        if (waits) message->replyEvent = channel->replyEvent;
        IPCMessage* handed = message.get();
        {
          std::lock_guard<std::mutex> g(channel->pendingLock);
          channel->pending.insert(message.release());
        }
        if (PostMessageA(window, CIPCMsgBaseOnCommand(), channel->registryId, reinterpret_cast<LPARAM>(handed))) {
          posted = true;
          if (waits) WaitForAnswer(channel, window, handed);
        } else if (TakePending(channel, handed)) {
          message.reset(handed);
          message->replyEvent = nullptr;
        }
      }
      if (!posted && message != nullptr) IPCMsgTransact(message.release(), channel);
    } catch (...) {
      // An allocation failure or an unreadable value drops this connection.
    }
    DisconnectNamedPipe(pipe);
  }
  DisconnectNamedPipe(pipe);
  CloseHandle(pipe);
}

DWORD IPCMsgServerThread(LPVOID param) {
  std::unique_ptr<IPCChannel> held(static_cast<IPCChannel*>(param));
  IPCChannel channel = *held;
  held.reset();
  const std::string path = "\\\\.\\pipe\\" + channel->id;
  HANDLE pipe = CreateNamedPipeA(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                 1, kPipeBuffer, kPipeBuffer, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE || pipe == nullptr) {
    channel->running.store(0);
    HANDLE other = IPCMsgOpenPipe(channel->id.c_str());
    if (other != INVALID_HANDLE_VALUE) {
      channel->lastError.store(0);  // another process serves the name
      CloseHandle(other);
    } else {
      channel->lastError.store(GetLastError());
    }
  } else {
    channel->running.store(1);
    channel->opened.store(1);
    channel->lastError.store(0);
    SetEvent(channel->stateEvent);
    ServePipe(channel, pipe);
    channel->running.store(0);
  }
  channel->ended.store(1);
  SetEvent(channel->stateEvent);
  return 0;
}

}  // namespace

IPCPipeServer::~IPCPipeServer() {
  const IPCScriptHooks hooks = Hooks();
  {
    std::lock_guard<std::mutex> g(callbackLock);
    // Callbacks whose reply never came give their script functions back.
    for (const auto& [key, entry] : callbacks) {
      const DWORD cookie = static_cast<DWORD>(entry.data >> 32);
      if (cookie != 0 && hooks.releaseCallback != nullptr) hooks.releaseCallback(cookie);
    }
    callbacks.clear();
  }
  {
    std::lock_guard<std::mutex> g(g_registryLock);
    Registry().erase(registryId);
  }
  {
    // Messages still queued for a window that never handled them.
    std::lock_guard<std::mutex> g(pendingLock);
    for (IPCMessage* m : pending) delete m;
    pending.clear();
  }
  if (stateEvent != nullptr) CloseHandle(stateEvent);
  if (replyEvent != nullptr) CloseHandle(replyEvent);
  if (serverThread != nullptr) CloseHandle(serverThread);
}

void IPCSetScriptHooks(const IPCScriptHooks& hooks) {
  std::lock_guard<std::mutex> g(g_hooksLock);
  g_hooks = hooks;
}

UINT CIPCMsgBaseOnCommand() {
  static const UINT message = RegisterWindowMessageA("CIPCMsgBaseOnCommand");
  return message;
}

IPCChannel IPCPipeServerCreate(HWND window, const std::string& id) {
  if (id.empty()) return nullptr;
  auto channel = std::make_shared<IPCPipeServer>();
  channel->window = window;
  channel->id = id;
  channel->stateEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  channel->replyEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (channel->stateEvent == nullptr || channel->replyEvent == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> g(g_registryLock);
    do {
      channel->registryId = ++g_nextRegistryId;
    } while (channel->registryId == 0 || Registry().count(channel->registryId) != 0);
    Registry()[channel->registryId] = channel;
  }
  auto* param = new IPCChannel(channel);
  channel->serverThread = CreateThread(nullptr, 0, IPCMsgServerThread, param, 0, nullptr);
  if (channel->serverThread == nullptr) {
    delete param;
    channel->stop.store(1);
    return nullptr;
  }
  WaitForSingleObject(channel->stateEvent, INFINITE);
  return channel;
}

BOOL IPCMsgOnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg != CIPCMsgBaseOnCommand() || msg == 0) return FALSE;
  auto* message = reinterpret_cast<IPCMessage*>(lParam);
  IPCChannel channel = FromRegistryId(static_cast<DWORD>(wParam));
  // Only a message the channel posted and still holds is handled: a gone
  // channel freed its messages, and the server may have taken one back.
  if (channel == nullptr || !TakePending(channel, message)) return TRUE;
  IPCMsgTransact(message, channel);
  return TRUE;
}

LONG IPCMsgDeliverToScript(const IPCMessage& message, IPCMessage* reply, const IPCChannel& channel) {
  const IPCScriptHooks hooks = Hooks();
  switch (message.type & kIPCMsgTypeMask) {
    case kIPCMsgCommand: {
      if (message.command != "Message" || hooks.message == nullptr) return 0;
      const std::string text = IPCMsgGetMessageText(message);
      if (text.empty()) return 0;
      std::string answer;
      bool isString = false;
      if (!hooks.message(channel->id, text, reply != nullptr, &answer, &isString)) return 0;
      if (reply != nullptr && isString) IPCMsgAddString(&reply->parameters, answer);
      return 1;
    }
    case kIPCMsgEvent: {
      if (message.command.size() > kMaxEventCommand) {
        LogPrint("IPCMsgDeliverToScript: [DROPPED] event name too long (%u characters)",
                 static_cast<unsigned>(message.command.size()));
        return 0;
      }
      if (hooks.event == nullptr) return 0;
      hooks.event("QORHSOnIPC" + message.command, message.parameters);
      return 1;
    }
    default:
      return 0;
  }
}

LONG IPCMsgTransact(IPCMessage* message, IPCChannel channel) {
  std::unique_ptr<IPCMessage> m(message);
  if (m == nullptr || channel == nullptr) return 0;
  LONG result = 0;
  if ((m->type & kIPCMsgTypeMask) == kIPCMsgReply) {
    if (!m->callbackName.empty()) {
      // The data the sender registered decides where the reply goes, not
      // what the reply claims. Only the call that removes the entry runs the
      // callback, so a key answered twice reaches its callback once.
      uint64_t data = 0;
      const IPCMsgCallback callback = IPCMsgFindCallback(m->callbackName, channel.get(), &data);
      if (IPCMsgRemoveCallback(m->callbackName, channel.get()) != 0 && callback != nullptr)
        result = callback(channel, *m, data) ? 1 : 0;
    }
    return result;
  }
  IPCMessage reply(kIPCMsgReply, nullptr);
  reply.callbackName = m->callbackName;
  reply.callbackData = m->callbackData;
  result = IPCMsgDeliverToScript(*m, &reply, channel);
  if (result == 0) reply.type |= kIPCMsgUnhandled;
  const std::string text = IPCMsgReplaceId(channel->id, IPCMsgFormat(reply));
  if (!m->callbackName.empty()) {
    if (!m->senderId.empty()) result = IPCMsgSendText(text.c_str(), m->senderId.c_str()) == kIPCSendOk ? 1 : 0;
  } else if ((m->type & kIPCMsgAsync) == 0) {
    if (m->connection != nullptr && m->connection != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      plat::pipe::Write(m->connection, text.data(), static_cast<DWORD>(text.size()), &written);
    }
    if (m->replyEvent != nullptr) {
      SetEvent(m->replyEvent);
      m->replyEvent = nullptr;
    }
  }
  return result;
}

// ---- sending ----

DWORD IPCMsgSend(const std::string& target, IPCPipeServer* channel, IPCMessage message) {
  if ((message.type & kIPCMsgTypeMask) != kIPCMsgReply) message.type |= kIPCMsgAsync;
  const std::string text = IPCMsgReplaceId(channel != nullptr ? channel->id : std::string(), IPCMsgFormat(message));
  return IPCMsgSendText(text.c_str(), target.c_str());
}

std::string IPCMsgRegisterCallback(IPCPipeServer* channel, uint64_t data) {
  const LONG n = channel->callbackCounter.fetch_add(1) + 1;
  const std::string key = std::to_string(n);
  std::lock_guard<std::mutex> g(channel->callbackLock);
  if (!channel->callbacks.emplace(key, IPCPipeServer::CallbackEntry{IPCMsgCallbackThunk, data}).second) return "";
  return key;
}

IPCMsgCallback IPCMsgFindCallback(const std::string& key, IPCPipeServer* channel, uint64_t* data) {
  std::lock_guard<std::mutex> g(channel->callbackLock);
  auto it = channel->callbacks.find(key);
  if (it == channel->callbacks.end()) return nullptr;
  if (data != nullptr) *data = it->second.data;
  return it->second.callback;
}

LONG IPCMsgRemoveCallback(const std::string& key, IPCPipeServer* channel) {
  std::lock_guard<std::mutex> g(channel->callbackLock);
  return channel->callbacks.erase(key) != 0 ? 1 : 0;
}

DWORD QORHSSendIPCMessage(IPCMessage message, IPCPipeServer* channel, const std::string& target,
                          uint64_t callbackData) {
  if (channel == nullptr) return kIPCNoTarget;
  const std::string key = IPCMsgRegisterCallback(channel, callbackData);
  if (key.empty()) return kIPCNoTarget;
  message.callbackName = key;
  message.callbackData = callbackData;
  const DWORD sent = IPCMsgSend(target, channel, std::move(message));
  // A request that never left gets no reply: its entry goes at once. The
  // caller still owns the callback's cookie.
  if (sent != kIPCSent) IPCMsgRemoveCallback(key, channel);
  return sent;
}

bool IPCMsgCallbackThunk(const IPCChannel&, const IPCMessage& reply, uint64_t data) {
  const DWORD window = static_cast<DWORD>(data & 0xFFFFFFFFu);
  const DWORD cookie = static_cast<DWORD>(data >> 32);
  if (window == 0 && cookie == 0) return false;
  const IPCScriptHooks hooks = Hooks();
  if (!IsWindow(reinterpret_cast<HWND>(static_cast<UINT_PTR>(window)))) {
    if (cookie != 0 && hooks.releaseCallback != nullptr) hooks.releaseCallback(cookie);
    return false;
  }
  if (hooks.callback == nullptr) return false;
  return hooks.callback(window, cookie, reply.parameters);
}

DWORD IPCMsgSendOnDestroy(IPCPipeServer* channel) {
  if (channel->stop.exchange(1) == 0 && channel->opened.load() != 0 && channel->ended.load() == 0) {
    // Wakes the server from its wait for a client; it then sees the flag. A
    // busy pipe is not waited for: the server checks the flag once it is done
    // with its client. A name another process serves is never written to.
    IPCMessage message(kIPCMsgEvent | kIPCMsgAsync, "OnDestroy");
    const std::string text = IPCMsgReplaceId(channel->id, IPCMsgFormat(message));
    HANDLE pipe = IPCMsgOpenPipe(channel->id.c_str(), 0);
    if (pipe != INVALID_HANDLE_VALUE && pipe != nullptr) {
      DWORD mode = PIPE_READMODE_MESSAGE;
      if (SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) PipeWriteText(pipe, text.c_str());
      CloseHandle(pipe);
    }
  }
  return channel->stop.load();
}

// ---- the process's channel ----

BOOL IPCStartProcessChannel(HWND window, const char* id) {
  if (id == nullptr || id[0] == '\0') return FALSE;
  IPCChannel channel = IPCPipeServerCreate(window, id);
  if (channel == nullptr) return FALSE;
  if (channel->running.load() != 0) {
    LogPrint("IPCPipeServer: serving \"%s\"", id);
  } else {
    LogPrint("IPCPipeServer: not serving \"%s\" - LastError: %u", id, static_cast<unsigned>(channel->lastError.load()));
  }
  std::lock_guard<std::mutex> g(g_processLock);
  g_processChannel = channel;
  return TRUE;
}

void IPCStopProcessChannel() {
  IPCChannel channel;
  {
    std::lock_guard<std::mutex> g(g_processLock);
    channel.swap(g_processChannel);
  }
  if (channel != nullptr) IPCMsgSendOnDestroy(channel.get());
}

IPCChannel IPCProcessChannel() {
  std::lock_guard<std::mutex> g(g_processLock);
  return g_processChannel;
}
