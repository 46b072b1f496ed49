// Loader choice (which page or package the first container opens, the
// hand-off to a running instance, the loader definitions) and the launch of
// the first container.
#pragma once
#include <plat/types.h>

#include <cstddef>

// Forms the instance cookie path of the process (executable folder and
// process id), under which pages held in memory are addressed and which counts
// as inside the application. Start-up forms it before the signature check,
// which may hold the loader page in memory.
void QORHSFormInstanceCookiePath();
// Returns 1; the fatal errors 0x80000016 and 0x80000019 end the process.
LONG QORHSAdjustLoader();
// The main window's handler of command 1000; returns 0.
LONG QORHSLaunch();
// Whether the first container may open the loader: an empty path, a path
// inside the application or a virtual file passes; any other loader must exist
// and its first kLoaderHeadSize bytes pass QORPackageContentAllowed.
constexpr DWORD kLoaderHeadSize = 624;
BOOL CheckLoaderPackageHeader(const char* loaderPath);
// Whether content from outside the application may be served: always for a
// virtual file, a path on the safe-URL list or while no package password is
// set; with a password only an enciphered package (content of at least a
// package header, beginning with "QORPACKAGE" in any case, whose header
// carries the cipher flag).
BOOL QORPackageContentAllowed(const char* path, const BYTE* content, DWORD size);
// The safe-URL list's lookup (installed by the application group; none: no
// path is on the list).
using QORSafeURLCheck = BOOL (*)(const char* path);
void QORSetSafeURLCheck(QORSafeURLCheck check);

// Takes the first blank-separated field (double quotes group blanks) of line,
// removes it and the blanks after it from line, and copies it (quotes kept)
// into out of size bytes, cut to fit. False when the line is empty.
bool TakeFirstField(char* line, char* out, size_t size);

// A path given in host form ("/home/user/app.pkg") becomes its Windows form
// ("C:\\home\\user\\app.pkg") in place; other paths stay as they are. False when
// the converted path does not fit size bytes (the path is then left alone).
bool AcceptHostFormPath(char* path, size_t size);
