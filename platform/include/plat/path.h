// Path and URL text functions with Windows semantics, and the mapping between
// Windows-form paths and host (Linux) paths.
//
// In: '\' and '/' both separate; "X:" (any letter) maps to the drive root, which
// is '/' unless a test rebases it; "\\?\X:\" is accepted; other "\\server\share"
// paths fail with 53 and "\\.\" device paths with 2; runs of separators
// collapse; "." and ".." are resolved textually. Out: every path handed out is
// in Windows form, "C:\dir\file".
#pragma once
#include <plat/types.h>

#include <string>

namespace plat::fs {
// Maps a Windows-1252 path in either form to an absolute host path (UTF-8).
// Returns 0, or the Windows error number for a path that cannot be mapped.
DWORD ToHostPath(const char* path, std::string* out);
// The Windows form ("C:\...", Windows-1252, '?' for characters outside 1252) of
// an absolute host path.
std::string ToWindowsPath(const std::string& hostPath);
}  // namespace plat::fs

// The file of a module in Windows form: a null module is the executable
// (/proc/self/exe, or the test hook's path); other modules are answered by the
// resolver the module table registers (none: 0 with 126). A short buffer gets
// the cut, terminated text, returns size and sets 122.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

namespace plat::fs {
// How the module table answers GetModuleFileName for a module handle: the host
// path of its file, false for an unknown handle.
using ModuleFileResolver = bool (*)(HMODULE module, std::string* hostPath);
void SetModuleFileResolver(ModuleFileResolver resolver);
}  // namespace plat::fs

// The Windows form of the full path; returns the length, or the size needed
// (with the terminator) when the buffer is short. filePart (when given) points
// at the name after the last backslash. Fails with 53 or 2 for paths that
// cannot be mapped.
DWORD GetFullPathNameA(LPCSTR path, DWORD size, LPSTR buffer, LPSTR* filePart);
// The process-wide current folder in Windows form; length or size needed.
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer);
BOOL SetCurrentDirectoryA(LPCSTR path);
// Identity for an existing path (copied into buffer), else 0 with 2 or 3.
// Returns the length or the size needed.
DWORD GetLongPathNameA(LPCSTR path, LPSTR buffer, DWORD size);
DWORD GetShortPathNameA(LPCSTR path, LPSTR buffer, DWORD size);
// Resolves "." and ".." segments of a Windows path text into dst (MAX_PATH
// characters); ".." never climbs above the root ("C:\" or "\\server\share").
// Only text is changed; nothing is looked up.
BOOL PathCanonicalizeA(LPSTR dst, LPCSTR src);

#define URL_ESCAPE_SPACES_ONLY 0x04000000u
#define URL_DONT_ESCAPE_EXTRA_INFO 0x02000000u
#define URL_ESCAPE_PERCENT 0x00001000u
#define URL_UNESCAPE_INPLACE 0x00100000u
#define URL_DONT_UNESCAPE_EXTRA_INFO 0x02000000u

// Escapes unsafe characters as %XX (with URL_ESCAPE_SPACES_ONLY only spaces).
// *size is the capacity of out in characters; a short buffer returns
// E_POINTER with the size needed in *size. Only the flags above are honoured.
HRESULT UrlEscapeA(LPCSTR url, LPSTR out, DWORD* size, DWORD flags);
// Decodes %XX; with URL_DONT_UNESCAPE_EXTRA_INFO nothing after a '?' or '#' is
// decoded; with URL_UNESCAPE_INPLACE the result replaces url (out and size are
// ignored). Invalid escapes are kept as they stand.
HRESULT UrlUnescapeA(LPSTR url, LPSTR out, DWORD* size, DWORD flags);
