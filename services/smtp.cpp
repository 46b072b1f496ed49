#include "services/smtp.h"

#include <plat/clock.h>
#include <plat/heap.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "services/sockhelp.h"

namespace {

constexpr size_t kReplySize = 80;
constexpr size_t kCommandMax = 8192;

bool HasLineBreak(const char* text) { return text && (strchr(text, '\r') || strchr(text, '\n')); }

// One formatted command with one send; a longer line is cut at 8192 characters.
bool SendFormatted(SOCKET s, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool SendFormatted(SOCKET s, const char* format, ...) {
  std::string line(kCommandMax + 1, '\0');
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line.data(), line.size(), format, args);
  va_end(args);
  if (n < 0) return false;
  const size_t length = static_cast<size_t>(n) < kCommandMax ? static_cast<size_t>(n) : kCommandMax;
  return send(s, line.data(), static_cast<int>(length), 0) == static_cast<int>(length);
}

bool SendText(SOCKET s, const std::string& text) {
  return send(s, text.data(), static_cast<int>(text.size()), 0) == static_cast<int>(text.size());
}

// Sends a command line and reads the whole reply.
bool Exchange(SOCKET s, const std::string& line, char* reply) {
  return SendText(s, line) && SMTPReadReply(s, reply);
}

// The reply's code starts with prefix.
bool Starts(const char* reply, const char* prefix) { return strncmp(reply, prefix, strlen(prefix)) == 0; }

// Base64 of bytes that may hold zeros (the PLAIN token), no line breaks.
std::string Base64(const std::string& bytes) {
  std::string out(Base64EncodedLength(static_cast<DWORD>(bytes.size()), 0) + 4, '\0');
  Base64State state;
  Base64StateInit(&state);
  const DWORD n = Base64EncodeBuffer(out.data(), bytes.data(), &state, static_cast<DWORD>(bytes.size()), 0);
  out.resize(n);
  return out;
}

// Base64 of a text, encoded in place in a work buffer large enough for any
// length, so that no user or password text is ever sent in clear.
std::string Base64Text(const std::string& text) {
  std::vector<char> work(text.size() / 3 * 4 + 8, '\0');
  std::memcpy(work.data(), text.data(), text.size());
  if (!Base64EncodeInPlace(work.data(), static_cast<DWORD>(work.size()))) return std::string();
  const std::string out = work.data();
  std::fill(work.begin(), work.end(), '\0');
  return out;
}

// The address inside angle brackets for MAIL FROM and RCPT TO: a text that
// already carries them gives what stands between them.
std::string Path(const char* address) {
  std::string text = address ? address : "";
  const size_t open = text.find('<');
  const size_t close = text.find('>', open == std::string::npos ? 0 : open);
  if (open != std::string::npos && close != std::string::npos) return text.substr(open + 1, close - open - 1);
  const size_t b = text.find_first_not_of(" \t");
  const size_t e = text.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

// "Mon, 14 Dec 2026 03:07:15 +0000" in local time (RFC 5322).
std::string MessageDate() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  FILETIME utc{};
  FILETIME local{};
  GetSystemTimeAsFileTime(&utc);
  SYSTEMTIME st{};
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) {
    local = utc;
    FileTimeToSystemTime(&utc, &st);
  }
  const auto ticks = [](const FILETIME& f) {
    return static_cast<long long>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
  };
  const long long minutes = (ticks(local) - ticks(utc)) / 600000000LL;
  const long long offset = minutes < 0 ? -minutes : minutes;
  char text[64];
  snprintf(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u %c%02lld%02lld", kDays[st.wDayOfWeek % 7], st.wDay,
           kMonths[(st.wMonth + 11) % 12], st.wYear, st.wHour, st.wMinute, st.wSecond, minutes < 0 ? '-' : '+',
           offset / 60, offset % 60);
  return text;
}

// The HELO/EHLO argument: the user text as the dialogue has always sent it,
// or this host's name when there is no user (servers refuse an empty one).
std::string Greeting(const char* user) {
  if (user && *user) return user;
  char name[256] = {};
  if (ws::gethostname(name, sizeof name - 1) == 0 && name[0]) return name;
  return "localhost";
}

bool Authenticate(SOCKET s, const char* user, const char* password, char* reply) {
  const std::string u = user;
  const std::string p = password ? password : "";
  // A failed send or read inside an exchange fails the whole dialogue.
  if (!Exchange(s, "AUTH LOGIN\r\n", reply)) return false;
  if (Starts(reply, "334")) {
    if (!Exchange(s, Base64Text(u) + "\r\n", reply) || !Starts(reply, "334")) return false;
    return Exchange(s, Base64Text(p) + "\r\n", reply) && reply[0] == '2';
  }
  if (!Exchange(s, "AUTH PLAIN\r\n", reply)) return false;
  if (Starts(reply, "334")) {
    std::string token;
    token += '\0';
    token += u;
    token += '\0';
    token += p;
    return Exchange(s, Base64(token) + "\r\n", reply) && reply[0] == '2';
  }
  if (!Exchange(s, "AUTH CRAM-MD5\r\n", reply)) return false;
  if (!Starts(reply, "334")) return true;  // no mechanism offered: go on without
  std::string challenge = reply + 3;
  while (!challenge.empty() && (challenge[0] == ' ' || challenge[0] == '-')) challenge.erase(0, 1);
  while (!challenge.empty() && (challenge.back() == '\r' || challenge.back() == '\n')) challenge.pop_back();
  char* response = CRAMMD5Response(password ? password : "", challenge.c_str(), user);
  if (!response) return false;
  const bool ok = Exchange(s, std::string(response) + "\r\n", reply) && reply[0] == '2';
  HeapFree(GetProcessHeap(), 0, response);
  return ok;
}

struct BodySink {
  SOCKET s;
};

void SendBodyLine(const char* text, size_t length, void* context) {
  auto* sink = static_cast<BodySink*>(context);
  std::string line(text, length);
  line += "\r\n";
  SendText(sink->s, line);
}

}  // namespace

BOOL SMTPReadReplyFrom(int (*readByte)(void* context, char* byte), void* context, char* reply) {
  for (;;) {
    memset(reply, 0, kReplySize);
    size_t i = 0;
    for (;;) {
      if (i >= kReplySize - 1) return FALSE;
      if (!readByte(context, reply + i)) return FALSE;
      if (reply[i++] == '\n') break;
    }
    // "nnn-" lines continue the reply; the last line ("nnn " or shorter) ends it.
    if (!(i > 3 && reply[3] == '-')) return TRUE;
  }
}

BOOL SMTPReadReply(SOCKET s, char* reply) {
  // One line at a time into the zero-filled 80-byte reply buffer; "nnn-"
  // lines continue the reply.
  for (;;) {
    if (!SocketReadLine(reply, s)) return FALSE;
    if (reply[3] != '-') return TRUE;
  }
}

void SMTPBodyLines(const char* body, void (*line)(const char* text, size_t length, void* context), void* context) {
  const char* p = body ? body : "";
  for (;;) {
    const char* lf = strchr(p, '\n');
    const char* end = lf ? lf : p + strlen(p);
    std::string text;
    for (const char* c = p; c < end; ++c)
      if (*c != '\r') text += *c;
    if (!text.empty() && text[0] == '.') text.insert(0, 1, '.');
    line(text.data(), text.size(), context);
    if (!lf) return;
    p = lf + 1;
  }
}

char* CRAMMD5Response(const char* password, const char* challenge, const char* user) {
  if (!password || !challenge || !user) return nullptr;
  const size_t length = strlen(challenge);
  std::string decoded(challenge, length);
  decoded.resize(length + 1, '\0');
  if (!Base64DecodeInPlace(decoded.data(), static_cast<DWORD>(length + 1))) return nullptr;
  decoded.resize(strlen(decoded.c_str()));
  uint8_t digest[16];
  HMACMD5(static_cast<DWORD>(strlen(password)), password, decoded.data(), static_cast<DWORD>(decoded.size()), digest);
  char hex[33] = {};
  DigestToHex(digest, hex);
  const std::string encoded = Base64Text(std::string(user) + " " + hex);
  char* out = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, encoded.size() + 1));
  if (out) memcpy(out, encoded.c_str(), encoded.size());
  return out;
}

SOCKET SMTPConnect(const char* server) {
  int port = 25;
  const DWORD address = GetHostIP(&port, server, true);
  if (address == INADDR_NONE || port <= 0 || port > 0xFFFF) return INVALID_SOCKET;
  SOCKET s = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return INVALID_SOCKET;
  SetSocketTimeOut(s, 10000);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(static_cast<u_short>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  SetSocketTimeOut(s, 10000);
  return s;
}

BOOL QORSendEMail(const char* server, const char* user, const char* password, const char* sender,
                  const char* recipient, const char* subject, const char* body) {
  if (!server || !sender || !recipient) return FALSE;
  if (HasLineBreak(sender) || HasLineBreak(recipient) || HasLineBreak(subject) || HasLineBreak(user)) return FALSE;
  const std::string date = MessageDate();
  SOCKET s = SMTPConnect(server);
  if (s == INVALID_SOCKET) return FALSE;
  char reply[kReplySize];
  bool ok = SMTPReadReply(s, reply);
  // EHLO first (AUTH and SIZE are extensions); HELO when it is refused.
  bool extended = false;
  if (ok) {
    const std::string name = Greeting(user);
    extended = SendFormatted(s, "EHLO %s\r\n", name.c_str()) && SMTPReadReply(s, reply) && reply[0] == '2';
    if (!extended) ok = SendFormatted(s, "HELO %s\r\n", name.c_str()) && SMTPReadReply(s, reply) && reply[0] == '2';
  }
  if (ok && user && *user) ok = Authenticate(s, user, password, reply);
  if (ok) {
    const std::string from = Path(sender);
    const size_t size = body ? strlen(body) : 0;
    ok = (extended ? SendFormatted(s, "MAIL FROM:<%s> SIZE=%zu\r\n", from.c_str(), size)
                   : SendFormatted(s, "MAIL FROM:<%s>\r\n", from.c_str())) &&
         SMTPReadReply(s, reply) && reply[0] == '2';
  }
  if (ok) {
    const std::string to = Path(recipient);
    ok = SendFormatted(s, "RCPT TO:<%s>\r\n", to.c_str()) && SMTPReadReply(s, reply) && reply[0] == '2';
  }
  if (ok) ok = SendText(s, "DATA\r\n") && SMTPReadReply(s, reply) && reply[0] == '3';
  if (ok) {
    std::string head;
    head += "From: " + std::string(sender) + "\r\n";
    head += "To: " + std::string(recipient) + "\r\n";
    head += "Date: " + date + "\r\n";
    head += "Subject: " + std::string(subject ? subject : "") + "\r\n\r\n";
    SendText(s, head);
    BodySink sink{s};
    SMTPBodyLines(body, SendBodyLine, &sink);
    // The end of the data is judged: a refused message is a failure.
    ok = SendText(s, ".\r\n") && SMTPReadReply(s, reply) && reply[0] == '2';
  }
  if (ok) ok = SendText(s, "QUIT\r\n") && SMTPReadReply(s, reply) && reply[0] == '2';
  closesocket(s);
  return ok ? TRUE : FALSE;
}
