// One http or https resource fetched whole, for the document engine: the
// caller's thread waits for it, so callers on a window thread run it on a
// worker. Certificates are verified (the system store plus $QORHS_CA_FILE);
// redirects are followed up to a limit, to http and https only; gzip and
// deflate bodies are decoded; cookies go through the process's cookie jar
// (the one InternetGetCookie and InternetSetCookie read and write).
// Credentials are sent only when the server asks (Basic or Digest).
#pragma once
#include <plat/inet.h>
#include <plat/types.h>

#include <atomic>
#include <cstddef>
#include <string>

namespace plat::inet {

struct WebRequest {
  std::string url;
  std::string referer;
  std::string userAgent;
  std::string user, password;
  // A body larger than this (decoded) fails the fetch.
  std::size_t maxBytes = 64u << 20;
  long maxRedirects = 10;
  // Whole-transfer limit in seconds; 0 for none (a stalled server then
  // waits until cancelled).
  long timeoutSeconds = 0;
  // A transfer that receives nothing for this many seconds fails with
  // ERROR_INTERNET_TIMEOUT; 0 for no such limit.
  long stallSeconds = 0;
  // Set from another thread to end the fetch early (ERROR_INTERNET_OPERATION_CANCELLED).
  const std::atomic<bool>* cancel = nullptr;
};

struct WebResponse {
  DWORD error = 0;      // 0, or an ERROR_INTERNET_* number
  bool tooLarge = false;  // the body passed maxBytes (error is ERROR_INTERNET_OPERATION_CANCELLED)
  long status = 0;      // HTTP status of the last response
  bool authAsked = false;  // the last response was a 401 asking for credentials
  bool attachment = false;  // the last response's Content-Disposition asks that it be saved, not shown
  std::string url;      // the address after redirects
  std::string contentType;
  std::string body;
};

// True for "http:" and "https:" addresses (any letter case).
bool IsWebAddress(const std::string& url);

WebResponse FetchWeb(const WebRequest& request);

}  // namespace plat::inet
