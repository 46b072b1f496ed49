// Path and URL helpers: whether a text is a local path, a web address or a
// "qor:" location; file-system and URL forms; path parts; the key of the
// virtual file table; URL parsing and escaping.
//
// Free functions over NUL-terminated texts (ANSI unless the name ends in W).
// New texts are process-heap blocks (free with HeapFree). No state is kept.
#pragma once
#include <plat/types.h>

#include <cstddef>
#include <string>

// The parts of a parsed URL: seven zero-filled heap texts.
struct URLComponents {
  char* scheme = nullptr;  // 34 bytes: "http:" with its colon, or empty
  char* slashes = nullptr; // 34: "/" or "//"
  char* user = nullptr;    // 515: user information with its closing '@'
  char* host = nullptr;    // 2051
  char* port = nullptr;    // 34: digits without the colon
  char* path = nullptr;    // 2051: from the first '/' or '\' after the host
  char* extra = nullptr;   // 2051: from the first '?' with it
  void Free();
};

// Location tests; null or empty is false. All look past a leading "qor:".
BOOL IsLocalPathA(const char* text);
BOOL IsLocalPathW(const WCHAR* text);
BOOL IsWebURLA(const char* text);
BOOL IsWebURLW(const WCHAR* text);
// "url(" (four characters, any case, no "qor:" skip), a local path or a web URL.
BOOL IsURLOrPath(const char* text);
// A local path whose first ':' is absent or the second character, holding none of * ? " < > |.
BOOL IsValidLocalFileName(const char* text);
// The text after the last '.' of the whole path equals ext (without the dot), any case.
BOOL IsFileExtension(const char* path, const char* ext);
// 1 when the text begins with "qor:" (any case); with strip the prefix is removed in place.
BOOL HasQORScheme(char* text, BOOL strip);

// In place. A local path is put in file-system form ('/' to '\'; a "file:" URL
// unescaped, its scheme and leading backslashes dropped, "\\" put in front unless
// a drive follows): 1. Other texts are left: 0. Null or empty is logged: 0.
BOOL NormalizePathToFSFormat(char* text);
// In place. A web URL gets '/' for every '\': 1 (a text that is then also a local
// path is put in file-system form with "file://" in front, when capacity allows:
// capacity 0 means the text's own length). Otherwise 0; null or empty is logged.
BOOL NormalizePathToURLFormat(char* text, size_t capacity = 0);
// New heap text: "qor:" removed, file-system or URL form, "." and ".." resolved;
// null when canonicalisation fails.
char* SmartNormalizePath(const char* text);
// In place: "qor:" removed, then the file-system form (NormalizePathToFSFormat;
// a path put in that form answers 0), else NormalizePathToURLFormat and its
// answer. Null or empty is logged: 0. "." and ".." are kept.
BOOL SmartNormalizePathInPlace(char* text, size_t capacity = 0);
// The wide file-system form of a local path: 1, else 0 (text unchanged).
BOOL FileURLToPath(WCHAR* text);
// '\' to '/'; a local path then gets "file://" in front (capacity in characters,
// terminator included; the prefix is left out when it does not fit) and answers 0;
// otherwise 1.
BOOL PathToFileURL(WCHAR* text, size_t capacity);
// Strips "qor:", then FileURLToPath for a local path or PathToFileURL for a web URL.
BOOL NormalizeLocationW(WCHAR* text, size_t capacity);
// Resolves a path of settings or script against the protocol table and the
// loader folder. *path is a process-heap text of *capacity bytes that may be
// replaced by a larger one. Start-up installs the resolver; without one the
// path stays as it is (0). 1 when the path was changed.
using QORPathResolver = BOOL (*)(char** path, DWORD* capacity);
QORPathResolver QORSetPathResolver(QORPathResolver resolver);
BOOL QORResolvePath(char** path, DWORD* capacity);
// Drops one trailing '\' or '/'; 0 for null or empty.
BOOL RemoveTrailingSlash(char* text);
// Drops one trailing '\'; always 1.
BOOL RemoveTrailingBackslash(char* text);

// The file-name part of a path or URL into dst (261 bytes), at most 260
// characters keeping the extension. 1, or 0 when the path has no separator.
BOOL ExtractFileName(char* dst, const char* path);
// Both name the same file-system path: the normalised long forms are equal, or
// both reach one existing file (same device and inode).
BOOL IsSameFSFullPath(const char* a, const char* b);
// The key a location is looked up under in the virtual file table: "qor:"
// removed, "." and ".." resolved, then file-system form for a local path or
// URL form for a web URL. False for an empty text or one that cannot be
// normalised.
bool VirtualFileKey(const char* path, std::string* key);

// The folder part of a path, up to its last '\\' or '/' (empty when it has
// none).
std::string PathFolderOf(const std::string& path);

// Fills parts (free them with Free in every case); the text is cut at its first
// '?'. Fields longer than their size are cut. 0 for a null text.
BOOL QORParseURL(char* text, URLComponents* parts);
// Escapes the spaces of text in place; the buffer must hold strlen(text) + 2049
// bytes, and the result is cut to that room.
void EscapeURL(char* text);
// The escaped text in a new heap block of at least length + 2051 bytes.
char* EscapeURLAlloc(const char* text);
// Completes a typed address in place (the buffer holds 260 more characters):
// with bit 2 of flags, Ctrl adds "www." and ".com", Shift "www." and ".br"/".com.br";
// an empty scheme becomes "http:" and empty slashes "//". 0 when it cannot be parsed.
BOOL QORAdjustURLString(char* text, DWORD flags);
// The same with the key state given.
BOOL QORAdjustURLStringKeys(char* text, DWORD flags, BOOL ctrlHeld, BOOL shiftHeld);
// Where QORAdjustURLString reads the Ctrl and Shift keys (virtual-key codes 0x11,
// 0x10; the high bit 0x8000 means held). None installed: GetAsyncKeyState, the
// keys as the user holds them.
using QORKeyStateReader = SHORT (*)(int virtualKey);
void QORSetKeyStateReader(QORKeyStateReader reader);
