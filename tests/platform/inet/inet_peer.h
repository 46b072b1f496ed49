// Helpers of the internet-face peer tests: a python3 peer on loopback that
// prints its port first, a program run to its end, and an asynchronous
// session whose status callback records every notification.
#pragma once
#include <gtest/gtest.h>
#include <plat/inet.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace inetpeer {

// A python3 server (its source) that prints its port on its first line.
using PythonServer = qorhs::testing::PythonPeer;

// Runs a shell command line to its end; its exit status.
inline int Run(const std::string& command) { return std::system(command.c_str()); }

// In dir: a test CA (ca.pem), a server certificate for 127.0.0.1, a client
// certificate in client.pfx (password "pfx-pass") and a second CA that
// signed nothing (other.pem).
inline bool MakeTestCertificates(const std::string& dir) {
  const std::string d = dir;
  // A test CA, a server certificate for 127.0.0.1, a client certificate in
  // a PFX file, and a second CA nobody trusts.
  const std::string script =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA "
      "  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=OtherCA && "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
      "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
      "  -extfile san.ext && "
      "openssl req -newkey rsa:2048 -nodes -keyout client.key -out client.csr -subj /CN=client && "
      "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2 && "
      "openssl pkcs12 -export -inkey client.key -in client.pem -out client.pfx -passout pass:pfx-pass "
      ">/dev/null 2>&1";
  return Run(script) == 0;
}

// openssl s_server on a free loopback port (found by python3) with the
// certificates of MakeTestCertificates, answering with a page; with
// verifyClient it demands a client certificate of the test CA.
inline std::unique_ptr<PythonServer> StartTlsServer(const std::string& dir, bool verifyClient) {
  const char* launcher = R"PY(
import os, socket, subprocess, sys, time, signal
signal.alarm(120)
d, verify = sys.argv[1], sys.argv[2] == "1"
for attempt in range(20):
  s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
  args = ["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", d + "/server.pem",
          "-key", d + "/server.key", "-www", "-quiet"]
  if verify:
      args += ["-Verify", "1", "-CAfile", d + "/ca.pem"]
  p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
  for i in range(100):
      try:
          socket.create_connection(("127.0.0.1", port), 0.2).close(); break
      except OSError:
          time.sleep(0.05)
          if p.poll() is not None: break
  if p.poll() is None:
      break
print(port, flush=True)
signal.signal(signal.SIGTERM, lambda *a: (p.kill(), sys.exit(0)))
p.wait()
)PY";
  return std::make_unique<PythonServer>(launcher, std::vector<std::string>{dir, verifyClient ? "1" : "0"});
}

struct Notice {
  HINTERNET handle;
  DWORD status;
  DWORD_PTR result;
  DWORD error;
};

// Collects the status notifications of the handles whose context is this.
class Notices {
 public:
  static void Callback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* self = reinterpret_cast<Notices*>(context);
    Notice n{handle, status, 0, 0};
    if (info && length >= sizeof(INTERNET_ASYNC_RESULT)) {
      auto* r = static_cast<INTERNET_ASYNC_RESULT*>(info);
      n.result = r->dwResult;
      n.error = r->dwError;
    }
    std::lock_guard<std::mutex> g(self->mu_);
    self->list_.push_back(n);
    self->cv_.notify_all();
  }
  // The next notice of the status (older ones of other kinds stay); false
  // when none came within the bound.
  bool Next(DWORD status, Notice* out, int seconds = 60) {
    std::unique_lock<std::mutex> lk(mu_);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      for (auto it = list_.begin(); it != list_.end(); ++it) {
        if (it->status != status) continue;
        *out = *it;
        list_.erase(it);
        return true;
      }
      if (cv_.wait_until(lk, until) == std::cv_status::timeout) return false;
    }
  }
  DWORD_PTR context() { return reinterpret_cast<DWORD_PTR>(this); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Notice> list_;
};

// The answer of a call that may be pending: its completion's result and error.
inline bool Complete(Notices& notices, BOOL ok, DWORD* error) {
  if (ok) {
    *error = 0;
    return true;
  }
  if (GetLastError() != ERROR_IO_PENDING) {
    *error = GetLastError();
    return false;
  }
  Notice n{};
  if (!notices.Next(INTERNET_STATUS_REQUEST_COMPLETE, &n)) {
    *error = 0xFFFFFFFFu;
    return false;
  }
  *error = n.error;
  return n.result != 0;
}

// Reads the whole response asynchronously in pieces of `piece` bytes.
inline bool ReadAll(Notices& notices, HINTERNET request, std::string* body, DWORD piece = 16384,
                    DWORD* error = nullptr) {
  std::vector<char> buffer(piece);
  for (;;) {
    INTERNET_BUFFERSA b{};
    b.dwStructSize = sizeof b;
    b.lpvBuffer = buffer.data();
    b.dwBufferLength = piece;
    DWORD e = 0;
    if (!Complete(notices, InternetReadFileExA(request, &b, 0, 0), &e)) {
      if (error) *error = e;
      return false;
    }
    if (b.dwBufferLength == 0) return true;
    body->append(buffer.data(), b.dwBufferLength);
  }
}

inline std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

}  // namespace inetpeer
