// The loader pre-processor: every text file the "qor:" protocol serves to a
// page, and the core script, passes through ExpandLoaderDirectives. It
// expands "@import" lines (script tags, inline text or include calls),
// rewrites "@exit" and "@noclose" into script, replaces the
// "<QOR:Initialize ... />" tag by the header that loads the core script, and
// expands string-table tokens and built-in macros. Also: the MIME type of
// served content and small text routines shared with the protocol.
#pragma once
#include <plat/types.h>

#include <cstddef>

// Pre-processor flags.
constexpr DWORD kPreprocHtml = 0x1;          // treat the text as HTML, whatever the extension
constexpr DWORD kPreprocInline = 0x2;        // imports are inline by default
constexpr DWORD kPreprocRecursive = 0x4;     // imports are recursive by default
constexpr DWORD kPreprocKeepUtf8 = 0x8;      // the result stays UTF-8
constexpr DWORD kPreprocAsHtml = 0x40;       // imported text is HTML
constexpr DWORD kPreprocAsJs = 0x80;         // imported text is script
constexpr DWORD kPreprocAsQor = 0x100;       // imported text is script
constexpr DWORD kPreprocExitRewrite = 0x200; // rewrite "@exit" and "@noclose"
constexpr DWORD kPreprocGivenText = 0x400;   // the caller gives the text; no file is read

// *text is a process-heap text of *length bytes (in with kPreprocGivenText,
// out always); it is replaced by the result. 1 on success, 0 when the file
// cannot be read or an import fails (the text is then left as it was).
LONG ExpandLoaderDirectives(const char* path, char** text, DWORD* length, DWORD flags);

// Writes the MIME type of the path into result (at least 64 bytes); 1 for a
// non-empty path, else 0.
LONG GetContentMimeType(char* result, const char* path);

// New heap copy of the whole line holding position (from the previous CR or
// LF to the next), trimmed of blanks and tabs when trim is set; null when the
// position is not inside the text.
char* ExtractLine(const char* position, const char* textStart, BOOL trim);

// Splits the text at the separator outside double quotes into up to count
// heap fields (outputs[i], null when absent; free with HeapFree); the last
// field keeps the rest. Each field is cut to limit characters (0: no limit).
// Returns the number of fields written.
int SplitFields(const char* text, char separator, size_t limit, int count, char** outputs);

// The '<' in front of the word (case-insensitive, blanks allowed between),
// or null.
const char* FindTagStart(const char* text, const char* word);

// Copies at most *length bytes (0: all) of a virtual file into a new heap
// block; *length receives the bytes copied. False when the path is not a
// virtual file.
BOOL CopyVirtualFile(const char* path, BYTE** data, DWORD* length);

// The final text step of the browser host (font macros, run-time information
// comment, conversion back to the file's encoding unless kPreprocKeepUtf8),
// installed by the application; without one the text stays as it is.
// The step returns 1 on success. Answers the previous step.
using PrepareLoaderTextProc = LONG (*)(const char* path, char** text, DWORD* length, DWORD encoding, DWORD flags);
PrepareLoaderTextProc SetPrepareLoaderTextProc(PrepareLoaderTextProc proc);

// Whether a page may take "@import" lines that name web addresses (settings
// key "application.allowremoteimports"; off when unset). Without it such an
// import is refused like a missing file, because a served page runs with the
// native interface.
BOOL RemoteImportsAllowed();
