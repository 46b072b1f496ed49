// Log lines and log files: the printf-style LogPrint that every subsystem
// writes through, and the loggers behind it.
//
// A line carries a fixed-width header (marker column, thread id, time of day,
// time since the previous line, run time) and the caller's text. Leading
// characters of the text select layouts:
//   0xFF  "[QOR] " after the header
//   '!'   framed by warning rule lines
//   '>'   also echoed on the console (">>" is kept and not echoed)
//   '@'   removed, nothing else
//   '-'   a dash rule (not after '>')
//   '~'   the header keeps its marker column only and ends in three blanks
//   '.'   no header
// A part of a line between "{{\" and "/}}" is enciphered (Blowfish CBC, zero
// initial vector) and written as base64; "{{\text,key/}}" names the key,
// otherwise the default package key is used.
//
// A logger holds the lines written before its file opens (bounded: past the
// cap further lines are dropped and one marker line says so) and writes them
// with LogFlushPending; after LogClose nothing is held.
#pragma once
#include "core/profiler.h"

#include <plat/sync.h>
#include <plat/types.h>

#include <cstdarg>

struct LLList;

constexpr LONG kLogHeaderFlags = 0x35;
constexpr DWORD kLogNoLimit = 0xFFFFFFFFu;
// Bytes held before a log file opens; past this, held lines are dropped.
constexpr DWORD kLogHeldCapBytes = 1u << 20;

struct QORHSLogger {
  HANDLE file;                 // 0 or INVALID_HANDLE_VALUE while closed
  CRITICAL_SECTION* lock;      // re-entrant; taken by every operation
  QORProfiler profiler;        // "QORHSLOG Profiler": lap and run-time columns
  double start;                // profiler clock when the logger was made
  LLList* held;                // pieces written while the file is closed
  char path[MAX_PATH];
  LONG previousRunNotClosed;   // set by LogOpen when the last line lacks "[CLOSED]"
  LONG headerFlags;            // kLogHeaderFlags
  DWORD heldBytes;             // bytes in held
  LONG heldDropped;            // the cap was reached; the marker is held
  LONG closedForGood;          // LogClose ran: lines are dropped, not held
  LONG restarting;             // LogRestart is writing its mark
};

// ---- The global logger ----

// Formats one line into the global logger (calling thread's id). The thread's
// last error survives; exceptions while writing are swallowed.
void LogPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogPrintV(const char* fmt, va_list args);

// Receives the text of every LogPrint line as formatted (without a line end),
// enciphered spans already replaced by their base64. Tests install one to
// capture lines; nullptr drops them. Returns the previous sink.
using LogSink = void (*)(const char* line, void* context);
LogSink SetLogSink(LogSink sink, void* context, void** previousContext = nullptr);

// The process-wide logger behind LogPrint (made on first use, file closed).
QORHSLogger* LogGlobal();
// Destroys the global logger (process teardown); later lines are dropped.
void LogGlobalFree();

// Process-wide size limit of log files in bytes; kLogNoLimit (the initial
// value) for none.
void LogSetSizeLimit(DWORD bytes);
DWORD LogGetSizeLimit();
// The version banner written in the start, restart and closing marks.
void LogSetBanner(const char* banner);

// ---- Loggers ----

void LogInit(QORHSLogger* logger);
void LogFree(QORHSLogger* logger);
// 1 when opened; 0 when already open or the file cannot be opened.
BOOL LogOpen(QORHSLogger* logger, const char* path, BOOL truncate);
// Writes the held pieces in order and empties the list; 0 when closed.
BOOL LogFlushPending(QORHSLogger* logger);
// Writes the closing mark and closes; 0 when not open.
BOOL LogClose(QORHSLogger* logger);
// True while a line written now can reach the file: the file is open, or
// lines are still held for it (below the cap, not closed for good). Writers
// that build long lines only to log them ask first.
bool LogTakesLines(QORHSLogger* logger);
// True while the logger's file is open (what LogPrintTo writes into).
bool LogIsOpen(QORHSLogger* logger);
// Appends a piece unchanged (held while closed); 0 for an empty text.
BOOL LogWriteRaw(QORHSLogger* logger, const char* text);
// Truncates the file and writes the restart mark.
BOOL LogRestart(QORHSLogger* logger);
// The core of every line. With args the format is expanded printf-style; with
// null args it is the text unchanged. threadId 0 means the calling thread.
void LogWriteV(const char* fmt, QORHSLogger* logger, DWORD threadId, va_list* args);
// As LogPrint into a logger of the caller's own, only while its file is open
// (otherwise the line is dropped).
void LogPrintTo(QORHSLogger* logger, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// A line handed to the main window by a thread that must not write itself.
struct LogPostRecord {
  DWORD threadId;
  QORHSLogger* logger;
  char* text;  // heap text
};
// Empties a record's payload (logger and text); the thread id stays.
void LogPostRecordClear(LogPostRecord* record);
// Installed by the main window: posts the record (CMSG_QORHSASYNCHLOG) and
// returns 1, or returns 0 when it cannot (the line is then written at once).
using LogPostHandler = BOOL (*)(LogPostRecord* record);
void LogSetPostHandler(LogPostHandler handler);
// Formats now; the main window writes the line later (header shows the
// posting thread). Without a handler the line is written at once.
void LogPost(QORHSLogger* logger, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Called by the main window for a posted record: writes it and frees it.
void LogDeliverPosted(LogPostRecord* record);

// The cipher of enciphered spans: the text zero-padded by 1 to 8 bytes to a
// multiple of 8, Blowfish CBC with a zero initial vector under the key text's
// bytes, then base64. A heap text (free with HeapFree), or null on failure.
char* LogEncryptText(const char* text, const char* key);

// Prints a text on the process console with a line feed unless one of its
// last two characters is one; 0 when the process has no standard output.
BOOL ConsolePrint(const char* text);
