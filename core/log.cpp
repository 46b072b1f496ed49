// Loggers, log lines and the log file.
#include "core/log.h"

#include "core/crypto.h"
#include "core/crypto_key.h"
#include "core/file.h"
#include "core/fileext.h"
#include "core/heap.h"
#include "core/list.h"

#include <plat/clock.h>
#include <plat/errors.h>
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/thread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Formats text into log lines and writes them to a logger's file, or keeps them in memory until
// that file opens. The calls that print to a logger meet in WriteLine, which reads the layout
// prefix, enciphers marked spans, adds a header and hands the pieces to LogWriteRaw to be written,
// held or refused. A logger goes through LogInit, LogOpen, LogFlushPending, LogClose and LogFree
// in that order. Its re-entrant lock keeps the pieces of a line together, while the sink, the
// banner and the global logger each have a mutex of their own.
constexpr const char kSevenBlanks[] = "       ";
constexpr size_t kSpanKeyMax = 128;  // a longer span key is cut

// ---- process-wide state ----

std::mutex& SinkLock() {
  // Built on the first call, so a static constructor in another source file can already use it.
  static std::mutex m;
  return m;
}
LogSink g_sink = nullptr;
void* g_context = nullptr;

// Atomic because LogWriteRaw reads it under a logger's lock while LogSetSizeLimit stores it
// without one.
std::atomic<DWORD> g_sizeLimit{kLogNoLimit};
std::atomic<LogPostHandler> g_postHandler{nullptr};

std::mutex& BannerLock() {
  static std::mutex m;
  return m;
}
// Never destroyed: the log is closed by the process teardown at exit, after
// the static destructors of later objects have run.
std::string& BannerText() {
  static std::string* banner = new std::string;
  return *banner;
}

std::mutex& GlobalLock() {
  static std::mutex m;
  return m;
}
QORHSLogger* g_global = nullptr;
// Stays true once set, so a LogPrint during teardown finds no logger instead of creating a second
// one.
bool g_globalFreed = false;

struct Hold {
  // Critical sections are re-entrant, so WriteLine can hold the lock while LogWriteRaw and
  // LogRestart take it again on the same thread.
  explicit Hold(CRITICAL_SECTION* s) : s_(s) { EnterCriticalSection(s_); }
  ~Hold() { LeaveCriticalSection(s_); }
  CRITICAL_SECTION* s_;
};

// Overwrites a string's characters before it goes (it may hold span texts).
void WipeString(std::string& s) {
  // Volatile keeps the compiler from dropping writes to characters that are not read again.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// A zeroed record has a null handle and a closed one INVALID_HANDLE_VALUE; both count as not open.
bool IsOpen(const QORHSLogger* logger) { return logger->file && logger->file != INVALID_HANDLE_VALUE; }

// Under the logger's lock: a line now would be dropped, not written or held.
bool DropsLines(const QORHSLogger* logger) {
  return !IsOpen(logger) && (logger->closedForGood || logger->heldDropped);
}

// The layout prefix of a line (see log.h); `end` is where the text begins.
struct LinePrefix {
  bool qor = false, warning = false, echo = false, dash = false;
  size_t end = 0;
};

// Marks are optional but count only in this order: byte 0xFF, '!', '>', '@', '-'. "!-Start" gives
// warning and dash with end 2, while "-!Start" gives dash alone and leaves '!' in the text.
LinePrefix ParsePrefix(const std::string& text) {
  LinePrefix p;
  size_t& pos = p.end;
  if (pos < text.size() && static_cast<unsigned char>(text[pos]) == 0xFF) {
    p.qor = true;
    ++pos;
  }
  if (pos < text.size() && text[pos] == '!') {
    p.warning = true;
    ++pos;
  }
  // A doubled ">>" is ordinary text: neither character is consumed and echo stays off.
  if (pos < text.size() && text[pos] == '>' && !(pos + 1 < text.size() && text[pos + 1] == '>')) {
    p.echo = true;
    ++pos;
  }
  if (pos < text.size() && text[pos] == '@') ++pos;
  // After an echo mark a '-' belongs to the text, so echo and dash are not set together.
  if (!p.echo && pos < text.size() && text[pos] == '-') {
    p.dash = true;
    ++pos;
  }
  return p;
}

std::string Banner() {
  std::string b;
  {
    std::lock_guard<std::mutex> g(BannerLock());
    b = BannerText();
  }
  std::string out;
  for (char c : b) {
    out += c;
    if (c == '\n') out += kSevenBlanks;
  }
  return out;
}

std::string TimeStamp() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d:%03d", t.wDay, t.wMonth, t.wYear, t.wHour, t.wMinute,
                t.wSecond, t.wMilliseconds);
  return buf;
}

bool FormatInto(std::string& out, const char* fmt, va_list args) {
  va_list copy;
  // Formatting uses up a va_list, so each pass works on its own copy and the caller's list stays
  // usable.
  va_copy(copy, args);
  char small[1024];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return false;
  // The count leaves out the terminator: 1023 characters fit the stack buffer, 1024 need the
  // second pass.
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
    std::memset(small, 0, sizeof small);
    return true;
  }
  // One extra byte takes the terminator vsnprintf writes; the later resize cuts it off again.
  out.resize(static_cast<size_t>(n) + 1);
  va_list again;
  va_copy(again, args);
  std::vsnprintf(out.data(), out.size(), fmt, again);
  va_end(again);
  out.resize(static_cast<size_t>(n));
  std::memset(small, 0, sizeof small);
  return true;
}

// Folds only the text, so word must be given in lower case or its capitals would not match.
bool ContainsNoCase(const std::string& text, const char* word) {
  size_t n = std::strlen(word);
  if (text.size() < n) return false;
  for (size_t i = 0; i + n <= text.size(); ++i) {
    size_t k = 0;
    while (k < n) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[k]) break;
      ++k;
    }
    if (k == n) return true;
  }
  return false;
}

// Splits a span at its first comma outside double quotes; a double quote
// after a backslash does not count.
size_t FindSpanComma(const std::string& span) {
  bool quoted = false;
  for (size_t i = 0; i < span.size(); ++i) {
    char c = span[i];
    if (c == '"' && !(i > 0 && span[i - 1] == '\\'))
      quoted = !quoted;
    else if (c == ',' && !quoted)
      return i;
  }
  return std::string::npos;
}

// Strips outer blanks, then one pair of quotes, so blanks inside the quotes survive: a blank
// followed by "a b" in quotes becomes a b. The two quote characters need not be the same kind, and
// a lone quote is kept.
std::string TrimQuotes(std::string s) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  std::string t = s.substr(b, e - b);
  auto quote = [](char c) { return c == '"' || c == '\''; };
  if (t.size() >= 2 && quote(t.front()) && quote(t.back())) t = t.substr(1, t.size() - 2);
  WipeString(s);
  return t;
}

// Replaces every "{{\span/}}" by its enciphered base64; the delimiters stay.
void EncipherSpans(std::string& text) {
  static const char kOpen[] = "{{\\";
  static const char kClose[] = "/}}";
  size_t from = 0;
  for (;;) {
    size_t open = text.find(kOpen, from);
    if (open == std::string::npos) return;
    size_t start = open + 3;
    size_t close = text.find(kClose, start);
    // An opening mark without a closing one ends the search, and the rest of the text stays as it
    // is.
    if (close == std::string::npos) return;
    std::string span = text.substr(start, close - start);
    std::string plain, key;
    // With a comma the second part is the key: {{\name, "k1"/}} enciphers name under k1. Without
    // one the whole span is the plain text and the default package key is used.
    size_t comma = FindSpanComma(span);
    if (comma == std::string::npos) {
      plain = TrimQuotes(span);
      char keyText[kKeyTextSize];
      GetDefaultPackageKey(keyText, 0);
      key = keyText;
      WipeKeyText(keyText, sizeof keyText);
    } else {
      plain = TrimQuotes(span.substr(0, comma));
      key = TrimQuotes(span.substr(comma + 1));
      if (key.size() > kSpanKeyMax) key.resize(kSpanKeyMax);
    }
    char* cipher = LogEncryptText(plain.c_str(), key.c_str());
    std::string replacement;
    // Copying into the string can throw, and the cipher block from the process heap must be freed
    // on that path too.
    try {
      if (cipher) replacement = cipher;
    } catch (...) {
      HeapFree(GetProcessHeap(), 0, cipher);
      throw;
    }
    if (cipher) HeapFree(GetProcessHeap(), 0, cipher);
    // Clear the plain characters in place before the shorter or longer text replaces them.
    for (size_t i = start; i < close; ++i) text[i] = 0;
    text.replace(start, close - start, replacement);
    WipeString(span);
    WipeString(plain);
    WipeString(key);
    // Continues behind the three-character closing mark, so the base64 just inserted is not
    // searched again.
    from = start + replacement.size() + 3;
  }
}

// Counts text bytes against the cap. The piece that would pass it is discarded and a single notice
// takes its place; after that nothing more is held until ClearHeld resets the flag.
void HoldPiece(QORHSLogger* logger, const char* text, size_t len) {
  if (logger->heldDropped) return;
  if (logger->heldBytes + len > kLogHeldCapBytes) {
    logger->heldDropped = 1;
    LLListInsertString(logger->held, "\r\n[LOG] Held log lines dropped: too many lines before the log file opened\r\n",
                       0x7FFFFFFF, nullptr, nullptr, 0);
    return;
  }
  // A position past the last item appends, which keeps the pieces in the order LogFlushPending
  // writes them.
  LLListInsertString(logger->held, text, 0x7FFFFFFF, nullptr, nullptr, 0);
  logger->heldBytes += static_cast<DWORD>(len);
}

void ClearHeld(QORHSLogger* logger) {
  if (logger->held) LLListClear(logger->held, FALSE);
  logger->heldBytes = 0;
  logger->heldDropped = 0;
}

// Builds fixed columns: marks 7, thread 8, time 8, lap 10 and run time 10, with single blanks
// between and a three-character separator, 49 in all. A column switched off is filled with blanks
// so the texts stay aligned; only numbers from 1000000 up widen it.
std::string FormatHeader(QORHSLogger* logger, const std::string& text, DWORD threadId, LONG flags) {
  // Taken even when the lap column is off, because the [$] mark depends on it.
  float lap = static_cast<float>(QORProfilerLap(&logger->profiler, 1));
  std::string header;
  if (ContainsNoCase(text, "failed") || ContainsNoCase(text, "error") || ContainsNoCase(text, "retry"))
    header += "[!]";
  if (lap > 0.25f) header += "[$]";
  // Both marks take six characters, so at least one blank remains before the thread column.
  header.resize(7, ' ');
  char buf[64];
  if (flags & 0x01) {
    // A posted line carries the id of the thread that posted it; 0 means the current thread.
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(threadId ? threadId : GetCurrentThreadId()));
    header += buf;
  } else {
    header += "        ";
  }
  header += ' ';
  if (flags & 0x04) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.wHour, t.wMinute, t.wSecond);
    header += buf;
  } else {
    header += "        ";
  }
  header += ' ';
  if (flags & 0x10) {
    std::snprintf(buf, sizeof buf, "%010.03f", static_cast<double>(lap));
    header += buf;
  } else {
    header += "          ";
  }
  header += ' ';
  bool run = false;
  if (flags & 0x20) {
    double now = QORProfilerNow(&logger->profiler);
    if (logger->start > 0) {
      std::snprintf(buf, sizeof buf, "%010.03f", now - logger->start);
      header += buf;
      run = true;
    }
  }
  if (!run) header += "          ";
  header += ' ';
  header.pop_back();
  header += (flags & 0x40) ? "   " : " - ";
  return header;
}

// Holds the lock for the whole line, because the line goes out as several LogWriteRaw pieces that
// other threads must not split. Takes the text by value so that its own copy can be wiped.
void WriteLine(QORHSLogger* logger, std::string text, DWORD threadId) {
  Hold h(logger->lock);
  const LinePrefix prefix = ParsePrefix(text);
  const bool qor = prefix.qor, warning = prefix.warning, echo = prefix.echo, dash = prefix.dash;
  LONG flags = logger->headerFlags;
  text.erase(0, prefix.end);
  // A line the logger would drop costs only its console echo.
  const bool dropped = DropsLines(logger);
  if (warning && !dropped) {
    // 42 blanks, 12 characters of title and 100 dashes make 154 columns, the same as the closing
    // rule of 42 and 112.
    std::string rule(42, ' ');
    rule += "--- WARNING ";
    rule.append(100, '-');
    rule += "\r\n";
    LogWriteRaw(logger, rule.c_str());
  }
  if (echo) {
    // The console shows spans enciphered too, never their plain text.
    std::string shown = text;
    EncipherSpans(shown);
    ConsolePrint(shown.c_str());
    WipeString(shown);
  }
  if (dropped) {
    WipeString(text);
    return;
  }
  // Continuation lines are indented.
  std::string indented;
  indented.reserve(text.size() + 16);
  for (char c : text) {
    indented += c;
    if (c == '\n') indented += kSevenBlanks;
  }
  WipeString(text);
  // A leading line break goes out before the header, so the blank line stands above the header
  // instead of splitting it from its text.
  if (indented.compare(0, 2, "\r\n") == 0) {
    LogWriteRaw(logger, "\r\n");
    indented.erase(0, 2);
  } else if (!indented.empty() && indented[0] == '\n') {
    LogWriteRaw(logger, "\n");
    indented.erase(0, 1);
  }
  // Must come before the header and the writes: the file or the held list then receives only the
  // enciphered span, and the header's word search does not look at its plain text.
  EncipherSpans(indented);
  if (!indented.empty() && indented[0] == '~') {
    indented.erase(0, 1);
    // Clears the column bits and sets 0x40, so a '~' line gets blank columns and a blank separator
    // but keeps its [!] and [$] marks.
    flags = (flags & ~0x3F) | 0x40;
  }
  // A '.' leaves out the header altogether, and the [QOR] mark with it, so the text can continue a
  // layout of its own.
  if (!indented.empty() && indented[0] == '.') {
    indented.erase(0, 1);
  } else {
    std::string header = FormatHeader(logger, indented, threadId, flags);
    LogWriteRaw(logger, header.c_str());
    if (qor) LogWriteRaw(logger, "[QOR] ");
  }
  if (dash) LogWriteRaw(logger, "-- ");
  LogWriteRaw(logger, indented.c_str());
  // The limit of 100 keeps the unsigned subtraction positive: 40 characters of text are followed
  // by 120 dashes, 99 by 61.
  if (dash && indented.size() < 100) {
    std::string rule = " ";
    rule.append(160 - indented.size(), '-');
    LogWriteRaw(logger, rule.c_str());
  }
  LogWriteRaw(logger, "\r\n");
  if (warning) {
    std::string rule(42, ' ');
    rule.append(112, '-');
    rule += "\r\n";
    LogWriteRaw(logger, rule.c_str());
  }
  WipeString(indented);
}

// Also leaves the file pointer at the end, which LogWriteRaw relies on to append.
DWORD FileEnd(HANDLE file) {
  LONG high = 0;
  DWORD low = SetFilePointer(file, 0, &high, FILE_END);
  // 0xFFFFFFFF can be the true low half of a size, so the last error decides whether the call
  // failed.
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != 0) return 0;
  // Sizes from 4 GB up are reported as the largest DWORD, so they do not wrap to a small number.
  if (high) return 0xFFFFFFFFu;
  return low;
}

// The last line of an open file: 1 found (in line), 0 no line feed.
bool ReadLastLine(HANDLE file, std::string& line) {
  DWORD end = FileEnd(file);
  std::string tail;
  DWORD pos = end;
  char chunk[512];
  while (pos > 0) {
    // Reads backwards until a chunk holds a line feed. In a 1300-byte file the chunks start at
    // 788, 276 and 0, the last one 276 bytes long.
    DWORD step = pos > sizeof chunk ? sizeof chunk : pos;
    pos -= step;
    if (SetFilePointer(file, static_cast<LONG>(pos), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
    DWORD got = 0;
    if (!ReadFile(file, chunk, step, &got, nullptr) || got != step) return false;
    for (DWORD i = step; i > 0; --i) {
      if (chunk[i - 1] == '\n') {
        // The line is what follows the feed in this chunk plus the later chunks gathered in tail;
        // it is empty when the file ends with a line feed.
        line.assign(chunk + i, step - i);
        line += tail;
        return true;
      }
    }
    tail.insert(0, chunk, step);
  }
  return false;
}

}  // namespace

// ---- sink and global logger ----

LogSink SetLogSink(LogSink sink, void* context, void** previousContext) {
  // LogPrintV calls the sink under this same lock, so the old sink is no longer running when this
  // returns and its context may then be released. For the same reason a sink must not call
  // LogPrint or SetLogSink itself.
  std::lock_guard<std::mutex> g(SinkLock());
  LogSink old = g_sink;
  if (previousContext) *previousContext = g_context;
  g_sink = sink;
  g_context = context;
  return old;
}

QORHSLogger* LogGlobal() {
  std::lock_guard<std::mutex> g(GlobalLock());
  if (!g_global && !g_globalFreed) {
    auto* logger = static_cast<QORHSLogger*>(HeapAllocZero(sizeof(QORHSLogger)));
    LogInit(logger);
    // Published only after LogInit has finished, so other threads do not see a half-built logger.
    g_global = logger;
  }
  return g_global;
}

void LogGlobalFree() {
  QORHSLogger* logger;
  {
    // Only the pointer is taken under the lock; the logger is freed after the lock is released.
    std::lock_guard<std::mutex> g(GlobalLock());
    logger = g_global;
    g_global = nullptr;
    g_globalFreed = true;
  }
  if (!logger) return;
  LogFree(logger);
  HeapFree(GetProcessHeap(), 0, logger);
}

void LogSetSizeLimit(DWORD bytes) { g_sizeLimit.store(bytes); }
DWORD LogGetSizeLimit() { return g_sizeLimit.load(); }

void LogSetBanner(const char* banner) {
  std::lock_guard<std::mutex> g(BannerLock());
  BannerText() = banner ? banner : "";
}

void LogPrintV(const char* fmt, va_list args) {
  if (!fmt) return;
  plat::LastErrorKeeper keep;
  try {
    std::string line;
    if (!FormatInto(line, fmt, args)) return;
    {
      // The block ends before WriteLine, so the sink lock is not held during file output.
      std::lock_guard<std::mutex> g(SinkLock());
      if (g_sink) {
        std::string shown = line;
        EncipherSpans(shown);
        g_sink(shown.c_str(), g_context);
        WipeString(shown);
      }
    }
    // After LogGlobalFree there is no logger, and the line reaches only the sink.
    if (QORHSLogger* logger = LogGlobal()) WriteLine(logger, std::move(line), 0);
  } catch (...) {
  }
}

void LogPrint(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  LogPrintV(fmt, args);
  va_end(args);
}

// ---- loggers ----

void LogInit(QORHSLogger* logger) {
  // Overwrites the whole record, so it must not run on a logger that still owns a lock, list or
  // file.
  std::memset(logger, 0, sizeof *logger);
  logger->file = INVALID_HANDLE_VALUE;
  logger->lock = static_cast<CRITICAL_SECTION*>(HeapAllocZero(sizeof(CRITICAL_SECTION)));
  InitializeCriticalSection(logger->lock);
  QORProfilerInit(&logger->profiler, "QORHSLOG Profiler");
  // Read after the profiler is set up, since the run-time column is measured from this value on
  // the same clock.
  logger->start = QORProfilerNow(&logger->profiler);
  logger->held = LLListCreate(nullptr);
  logger->headerFlags = kLogHeaderFlags;
}

void LogFree(QORHSLogger* logger) {
  // The lock pointer also tells whether the logger is initialised; it is nulled at the end, so a
  // second call does nothing.
  if (!logger || !logger->lock) return;
  // Closes the file without a [CLOSED] mark; call LogClose first to have one. The record itself
  // stays with the caller.
  if (IsOpen(logger)) CloseFileHandle(&logger->file);
  LLListDelete(logger->held);
  logger->held = nullptr;
  QORProfilerFree(&logger->profiler);
  DeleteCriticalSection(logger->lock);
  HeapFree(GetProcessHeap(), 0, logger->lock);
  logger->lock = nullptr;
}

// The answer holds only for the moment of the call; WriteLine checks again under the lock because
// the logger may be closed in between.
bool LogTakesLines(QORHSLogger* logger) {
  if (!logger || !logger->lock) return false;
  Hold h(logger->lock);
  return !DropsLines(logger);
}

bool LogIsOpen(QORHSLogger* logger) {
  if (!logger || !logger->lock) return false;
  Hold h(logger->lock);
  return IsOpen(logger);
}

BOOL LogWriteRaw(QORHSLogger* logger, const char* text) {
  if (!logger || !text || !*text) return 0;
  Hold h(logger->lock);
  size_t len = std::strlen(text);
  if (!IsOpen(logger)) {
    if (logger->closedForGood) return 0;
    // The answer is 1 even when HoldPiece discards the piece because the cap was reached.
    HoldPiece(logger, text, len);
    return 1;
  }
  DWORD end = FileEnd(logger->file);
  DWORD limit = g_sizeLimit.load();
  // Checks the size before this write, so the file can pass the limit by one piece: with a limit
  // of 1000 and 990 bytes in the file, a 50-byte piece gives 1040 and the next piece restarts the
  // log.
  if (limit != kLogNoLimit && end > limit && !logger->restarting) LogRestart(logger);
  DWORD written = 0;
  return WriteFile(logger->file, text, static_cast<DWORD>(len), &written, nullptr);
}

BOOL LogRestart(QORHSLogger* logger) {
  if (!logger) return 0;
  Hold h(logger->lock);
  if (!IsOpen(logger)) return 0;
  // SetEndOfFile cuts at the current position, so moving to the start first is what empties the
  // file.
  if (SetFilePointer(logger->file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return 0;
  if (!SetEndOfFile(logger->file)) return 0;
  // The mark is written without size checks, so a limit smaller than the mark
  // cannot restart again while it is written.
  logger->restarting = 1;
  std::string mark = kSevenBlanks;
  mark += "[RESTARTED] ";
  mark += TimeStamp();
  mark += "\r\n";
  mark += kSevenBlanks;
  mark += Banner();
  mark += "\r\n";
  BOOL ok = LogWriteRaw(logger, mark.c_str());
  logger->restarting = 0;
  return ok;
}

// Does not write the held lines. Call LogFlushPending right after it, or newer lines reach the
// file ahead of the older held ones.
BOOL LogOpen(QORHSLogger* logger, const char* path, BOOL truncate) {
  if (!logger || !path || !*path) return 0;
  Hold h(logger->lock);
  if (IsOpen(logger)) return 0;
  std::strncpy(logger->path, path, sizeof logger->path - 1);
  logger->path[sizeof logger->path - 1] = 0;
  CreateParentDirectory(logger->path);
  // Must be asked before the open, because OPEN_ALWAYS creates a missing file.
  bool existed = GetFileAttributesA(logger->path) != INVALID_FILE_ATTRIBUTES;
  HANDLE file = CreateDiskFileExt(logger->path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, TRUE);
  if (!file || file == INVALID_HANDLE_VALUE) return 0;
  logger->file = file;
  // Lets a logger that was closed earlier take lines again.
  logger->closedForGood = 0;
  if (existed) {
    std::string last;
    // Read before truncation removes the evidence. A file without any line feed leaves the field
    // unchanged.
    if (ReadLastLine(file, last)) logger->previousRunNotClosed = last.find("[CLOSED]") == std::string::npos;
    if (truncate) {
      SetFilePointer(file, 0, nullptr, FILE_BEGIN);
      SetEndOfFile(file);
    } else {
      std::string gap = "\r\n";
      gap += kSevenBlanks;
      LogWriteRaw(logger, gap.c_str());
    }
  }
  std::string mark = kSevenBlanks;
  mark += "[STARTED] ";
  mark += TimeStamp();
  mark += "\r\n";
  mark += kSevenBlanks;
  mark += Banner();
  mark += "\r\n";
  LogWriteRaw(logger, mark.c_str());
  return 1;
}

// Held pieces were laid out when they were logged, so they are written as they are and keep their
// original times. Clearing the list afterwards also resets the cap.
BOOL LogFlushPending(QORHSLogger* logger) {
  if (!logger) return 0;
  Hold h(logger->lock);
  if (!IsOpen(logger)) return 0;
  LONG n = LLListCount(logger->held);
  for (LONG i = 0; i < n; ++i) {
    auto* piece = static_cast<const char*>(LLListGetItem(logger->held, i, FALSE));
    if (piece) LogWriteRaw(logger, piece);
  }
  ClearHeld(logger);
  return 1;
}

BOOL LogClose(QORHSLogger* logger) {
  if (!logger) return 0;
  Hold h(logger->lock);
  if (!IsOpen(logger)) return 0;
  // The banner comes before [CLOSED] and no line feed follows, so the mark stays in the last line,
  // where the next LogOpen looks for it.
  std::string mark = "\r\n";
  mark += kSevenBlanks;
  mark += Banner();
  mark += "[CLOSED] ";
  mark += TimeStamp();
  LogWriteRaw(logger, mark.c_str());
  CloseFileHandle(&logger->file);
  logger->file = INVALID_HANDLE_VALUE;
  // Nothing is held after the close: later lines are dropped.
  logger->closedForGood = 1;
  ClearHeld(logger);
  return 1;
}

// With null args, fmt is a finished text and its percent signs are not expanded, as
// LogDeliverPosted needs. Exceptions pass through to the caller, unlike in LogPrintV.
void LogWriteV(const char* fmt, QORHSLogger* logger, DWORD threadId, va_list* args) {
  if (!fmt || !logger) return;
  std::string text;
  if (args) {
    if (!FormatInto(text, fmt, *args)) return;
  } else {
    text = fmt;
  }
  WriteLine(logger, std::move(text), threadId);
}

void LogPrintTo(QORHSLogger* logger, const char* fmt, ...) {
  if (!logger || !fmt) return;
  plat::LastErrorKeeper keep;
  try {
    Hold h(logger->lock);
    // Lines for a logger that is not open are discarded here, neither held nor echoed. The lock is
    // kept through WriteLine so that the file cannot be closed in between.
    if (!IsOpen(logger)) return;
    va_list args;
    va_start(args, fmt);
    std::string text;
    bool ok = FormatInto(text, fmt, args);
    va_end(args);
    if (ok) WriteLine(logger, std::move(text), 0);
  } catch (...) {
  }
}

void LogSetPostHandler(LogPostHandler handler) { g_postHandler.store(handler); }

void LogPost(QORHSLogger* logger, const char* fmt, ...) {
  if (!logger || !fmt) return;
  plat::LastErrorKeeper keep;
  try {
    va_list args;
    va_start(args, fmt);
    std::string text;
    bool ok = FormatInto(text, fmt, args);
    va_end(args);
    if (!ok) return;
    // A line the logger would drop is posted only for its console echo.
    if (!ParsePrefix(text).echo && !LogTakesLines(logger)) {
      WipeString(text);
      return;
    }
    if (LogPostHandler handler = g_postHandler.load()) {
      auto* record = static_cast<LogPostRecord*>(HeapAllocZero(sizeof(LogPostRecord)));
      // Taken here because the handler may have the record delivered on another thread, while the
      // header should show the poster.
      record->threadId = GetCurrentThreadId();
      record->logger = logger;
      record->text = static_cast<char*>(HeapAllocZero(text.size() + 1));
      std::memcpy(record->text, text.data(), text.size());
      WipeString(text);
      // A nonzero answer means the handler has taken over the record and must see to its delivery;
      // on 0 it is delivered at once on this thread.
      if (handler(record)) return;
      LogDeliverPosted(record);
      return;
    }
    WriteLine(logger, std::move(text), 0);
  } catch (...) {
  }
}

// Uses up the record: text and record are freed even when writing throws, so the caller must not
// touch them afterwards. The logger must still exist at this point.
void LogDeliverPosted(LogPostRecord* record) {
  if (!record) return;
  plat::LastErrorKeeper keep;
  try {
    if (record->text) LogWriteV(record->text, record->logger, record->threadId, nullptr);
  } catch (...) {
  }
  if (record->text) {
    SecureZeroBlock(record->text, std::strlen(record->text));
    HeapFree(GetProcessHeap(), 0, record->text);
  }
  HeapFree(GetProcessHeap(), 0, record);
}

// Only detaches the pointers and frees nothing, so whoever calls it must still hold the text if it
// is to be released.
void LogPostRecordClear(LogPostRecord* record) {
  if (!record) return;
  record->logger = nullptr;
  record->text = nullptr;
}

// Returns base64 text in a process-heap block that the caller frees, or null for null input, a
// failed encryption or an exception.
char* LogEncryptText(const char* text, const char* key) {
  if (!text || !key) return nullptr;
  // Blocks taken before an allocation fails are wiped and freed on the way out.
  DWORD len = static_cast<DWORD>(std::strlen(text));
  // Pads to Blowfish's 8-byte blocks with at least one zero byte: 5 becomes 8, 8 becomes 16 and an
  // empty text becomes 8.
  DWORD padded = len + (8 - len % 8);
  uint8_t* buf = nullptr;
  BlowfishContext* context = nullptr;
  try {
    buf = static_cast<uint8_t*>(HeapAllocZero(padded));
    std::memcpy(buf, text, len);
    context = static_cast<BlowfishContext*>(HeapAllocZero(sizeof(BlowfishContext)));
    BlowfishInit(key, context, static_cast<DWORD>(std::strlen(key)), nullptr);
    BOOL ok = BlowfishEncryptBuffer(padded, buf, kBlowfishCBC, context, buf);
    BlowfishWipe(context);
    HeapFree(GetProcessHeap(), 0, context);
    // Nulled so that the handler below does not wipe and free it again if the next allocation
    // throws.
    context = nullptr;
    char* out = nullptr;
    if (ok) {
      out = static_cast<char*>(HeapAllocZero(Base64EncodedLength(padded, 0) + 1));
      Base64State state;
      Base64StateInit(&state);
      DWORD n = Base64EncodeBuffer(out, buf, &state, padded, 0);
      out[n] = 0;
    }
    SecureZeroBlock(buf, padded);
    HeapFree(GetProcessHeap(), 0, buf);
    return out;
  } catch (...) {
    if (context) {
      BlowfishWipe(context);
      HeapFree(GetProcessHeap(), 0, context);
    }
    if (buf) {
      SecureZeroBlock(buf, padded);
      HeapFree(GetProcessHeap(), 0, buf);
    }
    return nullptr;
  }
}

BOOL ConsolePrint(const char* text) {
  // A process here has no console to allocate: without a standard output the
  // text is not shown and the answer is 0.
  if (!text) text = "";
  size_t n = std::strlen(text);
  // A line feed in either of the last two places counts as a finished line; otherwise one is
  // added, also for an empty text.
  bool lineFeed = (n >= 1 && text[n - 1] == '\n') || (n >= 2 && text[n - 2] == '\n');
  bool ok = std::fputs(text, stdout) >= 0;
  if (ok && !lineFeed) ok = std::fputc('\n', stdout) != EOF;
  // The flush stands first so that it runs even after a failed write.
  ok = std::fflush(stdout) == 0 && ok;
  if (!ok) std::clearerr(stdout);
  return ok ? 1 : 0;
}
