// Apartment calls between threads with message queues, for the platform's
// own code (the COM stand-in's proxies, the script engine).
#pragma once
#include <plat/types.h>

#include <functional>

namespace plat::user {

// Apartment calls: run fn on thread `owner`. Same thread: at once. Otherwise
// it is queued with the owner's sent messages (FIFO, before posted messages),
// the owner is woken, and the caller pumps fully (sent, calls, posted,
// timers) until it ran. An exception thrown by fn is rethrown here. An owner
// without a queue or one that ended gives kDisconnected.
HRESULT CallOnThread(DWORD owner, const std::function<void()>& fn);
// Queues fn to the owner without waiting; false when the owner has no queue.
bool PostToThread(DWORD owner, std::function<void()> fn);

}  // namespace plat::user
