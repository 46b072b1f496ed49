// The path policy of extraction: where an item may be written. Item paths
// from a package never leave the folder they are extracted to; the one
// absolute destination is the folder named by an unpacked item with the
// "absolute" word, and it must be a drive path that stays below its root.
#pragma once
#include <plat/types.h>

#include <string>

// A relative item path that stays below its folder: no ".." component, no
// drive, stream or scheme (':'), and not an absolute form.
bool IsContainedRelativePath(const char* path);
// A plain file name: no separators, drive or wildcard characters, not "." or "..".
bool IsPlainExtractName(const char* name);
// The folder of an "absolute" unpack: a drive path whose rest is contained.
bool IsValidAbsoluteExtractFolder(const std::string& folder);
// A mount folder: empty or one character (ignored), else one leading
// separator, not doubled, and contained.
bool IsValidMountFolder(const char* folder);
// Appends text to the destination (MAX_PATH + 1 bytes); false, leaving it
// unchanged, when the result would be longer than MAX_PATH.
bool AppendExtractPath(char* destination, const char* text);
// The attributes that the ":file" words "+r", "+h" and "+s" ask for.
DWORD ExtractFileAttributes(const char* fileDirective);
