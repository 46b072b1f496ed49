// Feeds the HTTP text helpers and the proxy's head readers with arbitrary text.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "services/httpproxy.h"
#include "services/httptext.h"

// The text is cut to 16 KiB and at its first NUL, then goes to each reader in turn, with results
// in fixed buffers whose termination is partly checked. Functions that take a writable text get a
// copy of their own, so their edits don't reach the later calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) size = 16384;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  char value[21];
  memset(value, 0, sizeof value);
  GetHTTPHeaderValue(text.c_str(), "Content-Length", value, sizeof value - 1);
  if (strlen(value) > 20) __builtin_trap();
  char host[261];
  GetHTTPHeaderValue(text.c_str(), "Host", host, 260);
  int n = 0;
  FindContentLength(text.c_str(), &n);
  HTTPResponseHead head;
  ParseHTTPResponseHead(text.c_str(), &head);
  if (strnlen(head.version, sizeof head.version) >= sizeof head.version) __builtin_trap();
  char version[65];
  ParseHTTPStatusLine(text.c_str(), version, &n);
  GetHTTPRequestMethod(text.c_str());
  {
    std::vector<char> a(text.begin(), text.end());
    a.push_back('\0');
    std::vector<char> d(a.size() + 1, '\0');
    SplitHostPort(a.data(), d.data(), &n, 5060);
    // Source and destination are the same buffer here, so the split must also work in place, on
    // whatever the call above left in it.
    SplitHostPort(a.data(), a.data(), &n, 0);
  }
  char method[261];
  QORHTTPProxyGetRequestInfo(text.c_str(), host, method, &n);
  if (strlen(host) > 260 || strlen(method) > 260) __builtin_trap();
  {
    std::vector<char> a(text.begin(), text.end());
    a.push_back('\0');
    QORHTTPProxyAdjustRequestMessage(a.data());
  }
  return 0;
}
