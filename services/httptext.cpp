/*
 * Reads and builds raw HTTP/1.x text and, on top of that, probes whether a web address answers.
 * HTTPURLExists escapes and splits the URL, resolves the host and connects; HTTPProbeGet then
 * sends the request and collects the head, from which ParseHTTPResponseHead takes the status. The
 * parsers expect zero-terminated text, so the probe terminates its buffer after each piece
 * received. InstallHTTPWebProbe hands the probe and a cache download to the file services.
 */
#include "services/httptext.h"

#include <plat/heap.h>
#include <plat/urlcache.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/pathurl.h"
#include "package/vfs.h"
#include "services/sockhelp.h"

namespace {

// Only A to Z are folded. Other bytes go through unsigned char, so those above 127 compare as
// positive numbers.
int LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : static_cast<unsigned char>(c); }

// Case-blind comparison of n ASCII characters; 0 when equal.
int CompareNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int d = LowerAscii(a[i]) - LowerAscii(b[i]);
    // Stopping at a common terminator keeps the loop inside both texts; a text that ends early
    // already differs there, as "GE" against "GET " does at index 2.
    if (d != 0 || a[i] == 0) return d;
  }
  return 0;
}

// Case-blind search of needle in text.
const char* FindNoCase(const char* text, const char* needle) {
  const size_t n = strlen(needle);
  if (n == 0) return text;
  for (const char* p = text; *p; ++p)
    if (CompareNoCase(p, needle, n) == 0) return p;
  return nullptr;
}

// Works in place: the write position cannot overtake the read position, because the text only
// shrinks.
void DeleteTabs(char* text) {
  char* out = text;
  for (const char* p = text; *p; ++p)
    if (*p != '\t') *out++ = *p;
  *out = 0;
}

}  // namespace

BOOL SplitHostPort(char* text, char* destination, int* port, int defaultPort) {
  if (!text) return FALSE;
  char* colon = strchr(text, ':');
  if (!colon) {
    // memmove, because destination may overlap text; the extra byte is the terminator.
    if (destination && destination != text) memmove(destination, text, strlen(text) + 1);
    if (port && defaultPort != 0) *port = defaultPort;
    return FALSE;
  }
  // Read before the text is changed. atoi stops at the first non-digit and gives 0 without digits:
  // "localhost:7080" yields port 7080 and the part "localhost".
  if (port) *port = atoi(colon + 1);
  if (destination == text) {
    *colon = 0;
  } else if (destination) {
    const size_t n = static_cast<size_t>(colon - text);
    memmove(destination, text, n);
    destination[n] = 0;
  }
  return TRUE;
}

BOOL ParseHTTPStatusLine(const char* text, char* version, int* status) {
  if (!text) return FALSE;
  char v[65] = {};
  int code = 0;
  // The width of 64 leaves room for the terminator in v. "HTTP/1.1 200 OK" gives 2 items,
  // "HTTP/1.1" alone gives 1 and status 0, and text without the prefix gives less than 1.
  const int n = sscanf(text, "HTTP/%64s %d", v, &code);
  if (n < 1) return FALSE;
  if (version) memcpy(version, v, strlen(v) + 1);
  if (status) *status = n >= 2 ? code : 0;
  return TRUE;
}

BOOL ParseHTTPResponseHead(const char* text, HTTPResponseHead* head) {
  // Cleared first, so a failed parse leaves a zeroed record and not old values.
  memset(head, 0, sizeof *head);
  char v[65] = {};
  int status = 0;
  if (!ParseHTTPStatusLine(text, v, &status)) return FALSE;
  // A longer version token is cut.
  const size_t n = strnlen(v, sizeof head->version - 1);
  memcpy(head->version, v, n);
  head->version[n] = 0;
  head->status = status;
  int length = 0;
  // A missing length does not fail the parse; contentLength then stays 0.
  if (FindContentLength(text, &length)) head->contentLength = length;
  return TRUE;
}

BOOL FindContentLength(const char* text, int* length) {
  if (!text) return FALSE;
  static const char kName[] = "Content-Length";
  // A rejected hit resumes the search one character further on, so "Content-Length-Note: x" is
  // passed over and a later real header is still found.
  for (const char* hit = FindNoCase(text, kName); hit; hit = FindNoCase(hit + 1, kName)) {
    const char* p = hit + sizeof kName - 1;
    while (*p == ' ') ++p;
    if (*p != ':') continue;
    int v = 0;
    // The %d conversion skips blanks itself, so ": 42" gives 42; a colon without a number lets the
    // search go on.
    if (sscanf(p, ":%d", &v) == 1) {
      *length = v;
      return TRUE;
    }
  }
  return FALSE;
}

BOOL GetHTTPHeaderValue(const char* head, const char* name, char* value, size_t valueSize) {
  if (!head || !name || !value || !*name) return FALSE;
  const size_t n = strlen(name);
  for (const char* hit = FindNoCase(head, name); hit; hit = FindNoCase(hit + 1, name)) {
    const char* p = hit + n;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != ':') continue;
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    const char* end = strstr(p, "\r\n");
    // A value needs its CR LF, so a header cut off at the end of the text does not give half a
    // value.
    if (!end) continue;
    size_t len = static_cast<size_t>(end - p);
    // With valueSize 4 the value "close" becomes "clos", and the terminator goes to value[4], the
    // fifth byte.
    if (len > valueSize) len = valueSize;
    memcpy(value, p, len);
    value[len] = 0;
    return TRUE;
  }
  return FALSE;
}

int GetHTTPRequestMethod(const char* text) {
  if (!text || !*text) return kHTTPMethodNone;
  const char* eol = strstr(text, "\r\n");
  // The line must end in the version. In "GET / HTTP/1.1" eol is at 14 and the comparison starts
  // at 6; the length check keeps eol - 8 from pointing before the text.
  if (!eol || eol - text < 8 || CompareNoCase(eol - 8, "HTTP/1.1", 8) != 0) return kHTTPMethodNone;
  // The blank belongs to each word, so a longer word that merely starts with "GET" does not match.
  static const struct {
    const char* word;
    int kind;
  } kMethods[] = {{"HEAD ", kHTTPMethodHead},       {"GET ", kHTTPMethodGet},     {"POST ", kHTTPMethodPost},
                  {"PUT ", kHTTPMethodPut},         {"DELETE ", kHTTPMethodDelete}, {"OPTIONS ", kHTTPMethodOptions},
                  {"PATCH ", kHTTPMethodPatch},     {"TRACE ", kHTTPMethodTrace}};
  for (const auto& m : kMethods)
    if (CompareNoCase(text, m.word, strlen(m.word)) == 0) return m.kind;
  return kHTTPMethodNone;
}

int FormatHTTPText(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, 4097, format, args);
  va_end(args);
  DeleteTabs(buffer);
  // Measured after the tabs are gone, so the count from vsnprintf would be too high here.
  return static_cast<int>(strlen(buffer));
}

BOOL SendHTTPText(SOCKET s, char* text) {
  DeleteTabs(text);
  return send(s, text, static_cast<int>(strlen(text)), 0) == SOCKET_ERROR ? FALSE : TRUE;
}

char* BuildHTTPRequest(const char* method, const char* path, const char* headerFormat, ...) {
  va_list args;
  va_start(args, headerFormat);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures. It uses up its argument list, so it works on a copy and leaves
  // args for the second pass.
  const int headerLength = vsnprintf(nullptr, 0, headerFormat, copy);
  va_end(copy);
  if (headerLength < 0) {
    va_end(args);
    return nullptr;
  }
  // One character more for the terminator that vsnprintf writes; the resize below takes it off
  // again.
  std::string headers(static_cast<size_t>(headerLength) + 1, '\0');
  vsnprintf(headers.data(), headers.size(), headerFormat, args);
  va_end(args);
  headers.resize(static_cast<size_t>(headerLength));
  std::string target = path ? path : "";
  for (char& c : target)
    if (c == ' ') c = '_';
  std::string text;
  if (method) text = method;
  text += ' ';
  text += target;
  text += " HTTP/1.1\r\n";
  text += headers;
  text += "\r\n\r\n";
  // The caller owns this block and releases it with HeapFree on the process heap. Path "/a b" and
  // header "Host: x" give "GET /a_b HTTP/1.1", the header line and an empty line.
  char* out = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, text.size() + 1));
  if (!out) return nullptr;
  memcpy(out, text.c_str(), text.size() + 1);
  DeleteTabs(out);
  return out;
}

BOOL HTTPProbeGet(URLComponents* parts, SOCKET s, char* buffer, size_t capacity) {
  if (capacity == 0) return FALSE;
  // Zeroing makes the buffer an empty text even when the peer closes without sending anything.
  memset(buffer, 0, capacity);
  const char* scheme = parts->scheme && *parts->scheme ? parts->scheme : "http:";
  const char* slashes = parts->slashes && *parts->slashes ? parts->slashes : "//";
  char request[2049] = {};
  snprintf(request, sizeof request,
           "GET %s%s%s%s HTTP/1.0\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1 )\r\n\r\n", scheme,
           slashes, parts->host ? parts->host : "", parts->path ? parts->path : "");
  if (!SendHTTPText(s, request)) return FALSE;
  size_t held = 0;
  bool first = true;
  // The head is cut at the buffer's end: the status line is what counts.
  while (held + 1 < capacity) {
    // Asks for at most 80 bytes a turn and keeps the last byte of the buffer for the terminator.
    int amount = static_cast<int>(capacity - 1 - held < 80 ? capacity - 1 - held : 80);
    const int rc = ReceiveBuffer(s, buffer + held, &amount, SOCKIO_RETURN_PARTIAL);
    // The peer has closed the connection in good order; what has arrived so far stands as the
    // head.
    if (rc == WSAEDISCON) return TRUE;
    if (rc != 0) return FALSE;
    held += static_cast<size_t>(amount);
    buffer[held] = 0;
    if (first) {
      first = false;
      char v[65];
      int status;
      // A first piece without version and number ends the reading. TRUE only says that no error
      // occurred; HTTPURLExists then finds no status 200 in it.
      if (sscanf(buffer, "HTTP/%64s %d", v, &status) < 2) return TRUE;
    }
    if (char* end = strstr(buffer, "\r\n\r\n")) {
      // Cuts off body bytes that came in the same piece as the empty line.
      end[4] = 0;
      return TRUE;
    }
  }
  return TRUE;
}

BOOL HTTPURLExists(const char* url) {
  if (!url) return FALSE;
  // The limit of 2049 is enough to tell a URL that is too long without measuring all of it.
  const size_t length = strnlen(url, 2049);
  if (length > 2048) return FALSE;
  std::string text(url, length);
  // EscapeURL gets a bare pointer without a size, so the text is given 2049 characters of room to
  // grow.
  text.resize(length + 2049 + 1, '\0');
  EscapeURL(text.data());
  URLComponents parts;
  BOOL ok = FALSE;
  if (QORParseURL(text.data(), &parts) && parts.host && *parts.host) {
    int port = parts.port && *parts.port ? atoi(parts.port) : 80;
    const DWORD address = GetHostIP(&port, parts.host, true);
    // Checked before the cast to u_short, which would turn 65616 into port 80.
    if (address != INADDR_NONE && port > 0 && port <= 0xFFFF) {
      SOCKET s = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      if (s != INVALID_SOCKET) {
        InitializeSocket(s);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = address;
        a.sin_port = htons(static_cast<u_short>(port));
        if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          static constexpr size_t kCapacity = 8192 + 3;
          char* buffer = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, kCapacity));
          HTTPResponseHead head;
          // The order matters: head is filled only when the buffer exists and the probe succeeded.
          if (buffer && HTTPProbeGet(&parts, s, buffer, kCapacity) && ParseHTTPResponseHead(buffer, &head) &&
              head.status == 200)
            ok = TRUE;
          if (buffer) HeapFree(GetProcessHeap(), 0, buffer);
        }
        CloseSocketExt(&s);
      }
    }
  }
  parts.Free();
  return ok;
}

namespace {

class HTTPWebProbe : public QORWebAccess {
 public:
  BOOL Probe(const char* address) override { return HTTPURLExists(address); }
  // A download lands in the internet face's URL cache.
  BOOL Download(const char* address, char* path, DWORD size) override {
    return SUCCEEDED(URLDownloadToCacheFileA(nullptr, address, path, size, 0, nullptr)) ? TRUE : FALSE;
  }
};

}  // namespace

void InstallHTTPWebProbe() {
  // Static, because QORSetWebAccess is given its address; repeated calls install the same object.
  static HTTPWebProbe probe;
  QORSetWebAccess(&probe);
}
