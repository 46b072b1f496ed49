// The message layer's apartment transport: a call on an object of another
// thread is queued with that thread's sent messages and runs when it pumps,
// while the caller pumps fully until it ran; releases are posted there. The
// proxies themselves live in the COM stand-in (platform/com/proxy.cpp).
#include <plat/layered.h>
#include <plat/com.h>
#include <plat/shellapi.h>
#include <plat/ole.h>
#include <plat/testing/com.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include "platform/user/thread_calls.h"

namespace {

HRESULT Call(DWORD owner, const std::function<void()>& fn) {
  HRESULT hr = plat::user::CallOnThread(owner, fn);
  return hr == plat::user::kDisconnected ? RPC_E_DISCONNECTED : hr;
}

bool Post(DWORD owner, std::function<void()> fn) { return plat::user::PostToThread(owner, std::move(fn)); }

}  // namespace

namespace plat::user {

void InstallApartmentHooks() {
  // The dynamic table's window-manager entries exist from the start on.
  RegisterUserExports();
  RegisterShellClasses();
  plat::apartment::Transport t;
  t.call = &Call;
  t.post = &Post;
  plat::apartment::SetTransport(t);
}

}  // namespace plat::user

namespace plat::testing {

size_t LiveApartmentProxies() { return LiveProxyCount(); }

}  // namespace plat::testing
