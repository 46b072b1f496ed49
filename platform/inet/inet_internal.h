// Shared inside the internet face: secrets that are wiped when replaced or
// dropped, and the PKCS#12 data behind a client-certificate context.
#pragma once
#include <plat/inet.h>

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plat::inet {

// The transfer results that every transfer reports alike (no name, no
// connection, time-out, an untrusted certificate, a bad address, a transfer
// stopped by its owner): true with the error in *error (0 for success).
bool MapCommonCurlResult(CURLcode code, DWORD* error);

// A password: its bytes are overwritten before the memory is given back.
class Secret {
 public:
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(); }
  void Set(const std::string& value);
  void Wipe();
  std::string str() const { return value_; }
  const char* c_str() const { return value_.c_str(); }
  bool empty() const { return value_.empty(); }

 private:
  std::string value_;
};

// What a client certificate gives libcurl: the PKCS#12 data and its password.
struct CertData {
  std::string p12;
  Secret password;
};

// The data behind a live certificate context, or null.
std::shared_ptr<CertData> CertDataOf(PCCERT_CONTEXT context);

// The cookie jar (cookies.cpp): a transfer's easy handle joins it; a
// response header line that sets a cookie marks the jar for saving, which
// happens when the transfer ends; the end of the browser session drops the
// session cookies.
void AttachCookieJar(void* easy);
void NoteResponseHeader(std::string_view line);
void SaveCookieJar();
void SaveCookieJarIfChanged();
void EndCookieSession();
// The jar seen as URL-cache entries: one per domain and path (the path
// ending in '/') of the cookies alive, with the bytes of their
// "name=value" texts.
struct CookieEntry {
  std::string domain, path;
  std::size_t bytes = 0;
};
std::vector<CookieEntry> CookieEntries();
// Drops every cookie of the domain and entry path; false when there was none.
bool DeleteCookieEntry(const std::string& domain, const std::string& path);
// The jar's file (host path).
std::string CookieJarPath();
// The checks of InternetSetCookieExA without storing: 0 when the cookie text
// is taken (and makes a well-formed jar line), else the error.
DWORD CheckCookieText(const char* url, const char* name, const char* data, DWORD flags);

// A transfer's easy handle verifies the peer's certificate against the
// system store (and $QORHS_CA_FILE); its sockets keep to the loopback rule.
void VerifyCertificates(void* easy);
void GuardSockets(void* easy);

// The parts of an http or https URL the client connects with.
struct UrlParts {
  bool secure = false;
  std::string host;
  INTERNET_PORT port = 0;
  std::string object;     // path and query
  std::string extension;  // of the last path segment, letters and digits only
};
// False for other schemes, credentials in the address, blanks or control
// characters, a bad port or an address over 8192 characters.
bool ParseUrl(const std::string& url, UrlParts* out);

// Test hooks (plat/testing/inet.h).
HINTERNET NewRequestWithHeaders(const char* block, std::size_t length);
std::size_t LiveHandles();

}  // namespace plat::inet
