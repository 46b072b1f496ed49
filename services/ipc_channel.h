// The instance channel: a pipe server at "\\.\pipe\<id>" that receives
// instance messages (ipc_message.h) from other instances and outside
// programs, hands each to the main window's thread (or handles it on the
// server thread when there is no window), lets page script handle commands
// and events, and answers requests on the same connection or with a reply
// message to the requester's own pipe. Sending on a channel, reply callbacks
// and the end of a channel are here too.
//
// The pipes live in the per-user 0700 folder, and both ends check that the
// peer runs as the same user (plat/pipe.h).
#pragma once
#include "services/ipc_message.h"

#include <plat/types.h>
#include <plat/user.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

struct IPCPipeServer;
using IPCChannel = std::shared_ptr<IPCPipeServer>;

// A reply callback: (channel, reply, callback data) -> whether the reply was
// handed on.
using IPCMsgCallback = bool (*)(const IPCChannel& channel, const IPCMessage& reply, uint64_t data);

// What the channel asks of page script; installed by the HTML host. Every
// member may be null (nothing reaches script, requests are unhandled).
struct IPCScriptHooks {
  // Calls QORHSOnIPCMessage (channel id, text) of the main window; with wait
  // it waits for the return value, and *reply receives a string return value
  // as UTF-8 (*isString tells whether it was a string). False when the call
  // could not be made.
  bool (*message)(const std::string& channelId, const std::string& text, bool wait, std::string* reply,
                  bool* isString) = nullptr;
  // Calls the script function of this name of the main window, without
  // waiting, with one argument per convertible parameter.
  void (*event)(const std::string& name, const IPCMsgParameters& parameters) = nullptr;
  // Calls the script callback registered under cookie on the window, without
  // waiting, with the reply's parameters; false when the window is gone (the
  // cookie is released either way).
  bool (*callback)(DWORD window, DWORD cookie, const IPCMsgParameters& parameters) = nullptr;
  // Releases the cookie of a callback whose reply never came (channel end).
  void (*releaseCallback)(DWORD cookie) = nullptr;
};
void IPCSetScriptHooks(const IPCScriptHooks& hooks);

struct IPCPipeServer {
  HWND window = nullptr;           // receives CIPCMsgBaseOnCommand; null: handled on the server thread
  std::string id;                  // channel id, the pipe name
  HANDLE serverThread = nullptr;
  HANDLE stateEvent = nullptr;     // manual reset: pipe creation tried, and again at the thread's end
  HANDLE replyEvent = nullptr;     // auto reset: the answer of a waiting request is written
  std::atomic<DWORD> lastError{0};  // after a failed creation: 0 when another server owns the name
  std::atomic<DWORD> stop{0};
  std::atomic<DWORD> running{0};
  std::atomic<DWORD> ended{0};     // the server thread has finished
  std::atomic<DWORD> opened{0};    // this channel created its pipe (another process may own the name)
  std::atomic<LONG> callbackCounter{0};
  DWORD registryId = 0;            // wParam of CIPCMsgBaseOnCommand

  struct CallbackEntry {
    IPCMsgCallback callback;
    uint64_t data;
  };
  std::mutex callbackLock;
  std::map<std::string, CallbackEntry> callbacks;

  // Messages posted to the window and not yet taken by its handler: the
  // handler proves the lParam it gets by membership here, and the server
  // takes back a waiting request whose window went before handling it.
  std::mutex pendingLock;
  std::set<IPCMessage*> pending;

  IPCPipeServer() = default;
  ~IPCPipeServer();
  IPCPipeServer(const IPCPipeServer&) = delete;
  IPCPipeServer& operator=(const IPCPipeServer&) = delete;
};

// Result codes of sending.
constexpr DWORD kIPCSent = 0;
constexpr DWORD kIPCNoTarget = 1;     // the pipe was not opened, or no callback key was obtained
constexpr DWORD kIPCNoMessageMode = 2;
constexpr DWORD kIPCWriteFailed = 4;

// The registered message of a received message (wParam: the channel's
// registry id, lParam: the IPCMessage, owned by the receiver).
UINT CIPCMsgBaseOnCommand();

// Makes a channel and starts its server thread; returns once the thread has
// tried to create the pipe (running says whether it serves it). Null when
// the id is empty or no thread could be started.
IPCChannel IPCPipeServerCreate(HWND window, const std::string& id);
// The main window procedure's part: handles CIPCMsgBaseOnCommand (TRUE) and
// ignores every other message (FALSE).
BOOL IPCMsgOnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam);

// Handles one received message (takes it over) -> 1 handled or reply sent, 0 otherwise.
LONG IPCMsgTransact(IPCMessage* message, IPCChannel channel);
// Hands a message to script -> 1 when script handled it. reply may be null.
LONG IPCMsgDeliverToScript(const IPCMessage& message, IPCMessage* reply, const IPCChannel& channel);

// ---- sending ----
// Formats the message (requests and events travel asynchronous), puts the
// channel's id in place of "%id%" and writes it to the target's pipe.
DWORD IPCMsgSend(const std::string& target, IPCPipeServer* channel, IPCMessage message);
// The new callback key, or "" when the table already held it.
std::string IPCMsgRegisterCallback(IPCPipeServer* channel, uint64_t data);
// The callback registered under key (and, into *data, the callback data the
// sender registered with it), null when the key is absent.
IPCMsgCallback IPCMsgFindCallback(const std::string& key, IPCPipeServer* channel, uint64_t* data = nullptr);
LONG IPCMsgRemoveCallback(const std::string& key, IPCPipeServer* channel);
// Registers a callback for the reply, then sends.
DWORD QORHSSendIPCMessage(IPCMessage message, IPCPipeServer* channel, const std::string& target,
                          uint64_t callbackData);
bool IPCMsgCallbackThunk(const IPCChannel& channel, const IPCMessage& reply, uint64_t data);
// Sets the stop flag and, for a channel that created its pipe, wakes the
// server with an "OnDestroy" event on it (once, without waiting for a busy
// pipe) -> the stop flag. The thread is not waited for.
DWORD IPCMsgSendOnDestroy(IPCPipeServer* channel);

// ---- the process's channel ----
// Creates it (window: the hidden main window); FALSE when no channel was made.
BOOL IPCStartProcessChannel(HWND window, const char* id);
// Ends it: the server is told to stop and the process lets go of it.
void IPCStopProcessChannel();
IPCChannel IPCProcessChannel();
