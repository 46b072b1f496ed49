// Whole-resource fetches for the document engine (see plat/webfetch.h).
#include <plat/inet.h>
#include <plat/webfetch.h>

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/inet/inet_internal.h"

namespace plat::inet {

namespace {

// Fetches one http or https resource into memory with libcurl, in a single blocking call. FetchWeb
// sets up a fresh handle from the request and runs it; during the run libcurl calls back with
// header lines, body bytes and progress ticks. These callbacks share one request/response pair
// that lives on FetchWeb's stack and write flags and body straight into the response. FetchWeb
// adds error, status, final address and content type once the transfer has ended, so a failed
// fetch still carries those details but no body.
struct WebTransfer {
  const WebRequest* request = nullptr;
  WebResponse* response = nullptr;
};

size_t OnWebBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<WebTransfer*>(user);
  const size_t n = size * count;
  // Tested before the append, so the body never grows past maxBytes: with a limit of 1000 and 900
  // held, a chunk of 200 is refused whole. The 0 returned makes libcurl end with
  // CURLE_WRITE_ERROR, and tooLarge lets WebError tell this from other write failures.
  if (t->response->body.size() + n > t->request->maxBytes) {
    t->response->tooLarge = true;
    return 0;  // ends the transfer
  }
  t->response->body.append(data, n);
  return n;
}

size_t OnWebHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<WebTransfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  // A new response (after a redirect or an authentication round) starts over.
  if (line.compare(0, 5, "HTTP/") == 0) {
    t->response->authAsked = false;
    t->response->attachment = false;
    t->response->body.clear();
  }
  // The line is not zero-terminated, so its size is checked first; 17 is the length of the header
  // name with its colon.
  if (line.size() > 17 && strncasecmp(line.data(), "WWW-Authenticate:", 17) == 0) t->response->authAsked = true;
  constexpr std::string_view kDisposition = "Content-Disposition:";
  if (line.size() > kDisposition.size() &&
      strncasecmp(line.data(), kDisposition.data(), kDisposition.size()) == 0) {
    std::string_view value = line.substr(kDisposition.size());
    // For a value of blanks alone the search gives npos, which min turns into the whole length,
    // leaving an empty value.
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    constexpr std::string_view kAttachment = "attachment";
    // The word must end there: "attachment" and "attachment; filename=x" count, "attachments" does
    // not.
    t->response->attachment =
        value.size() >= kAttachment.size() && strncasecmp(value.data(), kAttachment.data(), kAttachment.size()) == 0 &&
        (value.size() == kAttachment.size() || std::string_view(" \t;\r\n").find(value[kAttachment.size()]) !=
                                                    std::string_view::npos);
  }
  NoteResponseHeader(line);
  return n;
}

int OnWebProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<WebTransfer*>(user);
  // A non-zero result makes libcurl abort the transfer. The cancel flag is optional, so null means
  // the fetch cannot be cancelled.
  return t->request->cancel != nullptr && t->request->cancel->load() ? 1 : 0;
}

DWORD WebError(CURLcode code, const WebResponse& r) {
  DWORD error = 0;
  if (MapCommonCurlResult(code, &error)) return error;
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return ERROR_INTERNET_INVALID_URL;
    case CURLE_FILESIZE_EXCEEDED: return ERROR_INTERNET_OPERATION_CANCELLED;
    case CURLE_WRITE_ERROR: return r.tooLarge ? ERROR_INTERNET_OPERATION_CANCELLED : ERROR_INTERNET_INTERNAL_ERROR;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER: return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_TOO_MANY_REDIRECTS: return ERROR_HTTP_REDIRECT_FAILED;
    default: return ERROR_INTERNET_CONNECTION_ABORTED;
  }
}

}  // namespace

bool IsWebAddress(const std::string& url) {
  return strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
}

WebResponse FetchWeb(const WebRequest& request) {
  WebResponse r;
  r.url = request.url;
  if (!IsWebAddress(request.url)) {
    r.error = ERROR_INTERNET_INVALID_URL;
    return r;
  }
  CURL* e = curl_easy_init();
  if (e == nullptr) {
    r.error = ERROR_INTERNET_INTERNAL_ERROR;
    return r;
  }
  WebTransfer t{&request, &r};
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirect targets never pass through IsWebAddress, so the scheme limit is set for them too.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, request.maxRedirects);
  curl_easy_setopt(e, CURLOPT_AUTOREFERER, 1L);
  // Keeps libcurl from using signals for its timeouts, which does not work well in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
  if (request.timeoutSeconds > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT, request.timeoutSeconds);
  if (request.stallSeconds > 0) {
    // Less than a byte a second over that time counts as stalled.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, request.stallSeconds);
  }
  // Every encoding libcurl decodes (gzip and deflate among them).
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  // Refuses early when the server announces a larger size. OnWebBody still has to count, because a
  // length may be missing and compressed data grows when decoded.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnWebBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnWebHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnWebProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (!request.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, request.userAgent.c_str());
  if (!request.referer.empty()) curl_easy_setopt(e, CURLOPT_REFERER, request.referer.c_str());
  if (!request.user.empty()) {
    curl_easy_setopt(e, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, request.password.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
  }
  GuardSockets(e);
  VerifyCertificates(e);
  AttachCookieJar(e);
  const CURLcode code = curl_easy_perform(e);
  r.error = WebError(code, r);
  // Here libcurl stopped on the announced size, so OnWebBody had no chance to set the flag.
  if (code == CURLE_FILESIZE_EXCEEDED) r.tooLarge = true;
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  r.status = status;
  // The header alone is not enough; the request for credentials counts only when the final status
  // is 401.
  r.authAsked = r.authAsked && status == 401;
  char* effective = nullptr;
  // The strings libcurl hands out belong to the handle, so they are copied before the cleanup
  // below.
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) r.url = effective;
  char* type = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) r.contentType = type;
  curl_easy_cleanup(e);
  SaveCookieJarIfChanged();
  if (r.error != 0) r.body.clear();
  return r;
}

}  // namespace plat::inet
