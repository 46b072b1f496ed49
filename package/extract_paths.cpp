// The path policy of extraction.
#include "package/extract_paths.h"

#include "core/file.h"
#include "package/extract.h"

#include <plat/file.h>
#include <plat/path.h>

#include <cstring>
#include <string>
#include <plat/crt.h>

namespace {

// Decides whether text from a package may become part of a disk path, and joins the accepted
// parts. The checks are lexical: they look at characters and do not touch the disk or resolve
// anything. IsContainedRelativePath carries the main rule; the absolute and mount folder checks
// deal with their own prefix and then rely on it, and QORPackageBuildExtractPath applies it before
// an item path is joined to the target.
bool IsDriveForm(const char* p) {
  return ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':';
}

// A local absolute form: after an optional "qor:", two separators, a drive or "file:".
bool IsLocalAbsolute(const char* p) {
  if (_strnicmp(p, "qor:", 4) == 0) p += 4;
  if (_strnicmp(p, "file:", 5) == 0) return true;
  if ((p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/')) return true;
  return IsDriveForm(p);
}

}  // namespace

bool IsContainedRelativePath(const char* path) {
  if (IsLocalAbsolute(path)) return false;
  std::string component;
  // The terminator is handled like a separator, so the last component is checked too: "a\.."
  // fails, while "a..b" passes.
  for (const char* p = path;; ++p) {
    if (*p == '\\' || *p == '/' || *p == 0) {
      if (component == "..") return false;
      component.clear();
      if (!*p) break;
    } else {
      if (*p == ':') return false;
      component += *p;
    }
  }
  return true;
}

bool IsPlainExtractName(const char* name) {
  return name && *name && IsValidFileName(name) && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

bool IsValidAbsoluteExtractFolder(const std::string& folder) {
  return IsDriveForm(folder.c_str()) && IsContainedRelativePath(folder.c_str() + 2);
}

bool IsValidMountFolder(const char* folder) {
  if (!folder || std::strlen(folder) <= 1) return true;
  bool lead = folder[0] == '\\' || folder[0] == '/';
  bool doubled = folder[1] == '\\' || folder[1] == '/';
  return lead && !doubled && IsContainedRelativePath(folder);
}

bool AppendExtractPath(char* destination, const char* text) {
  size_t have = std::strlen(destination);
  size_t add = std::strlen(text);
  if (have + add > MAX_PATH) return false;
  std::memcpy(destination + have, text, add + 1);
  return true;
}

DWORD ExtractFileAttributes(const char* fileDirective) {
  DWORD attributes = 0;
  if (std::strstr(fileDirective, "+r")) attributes |= FILE_ATTRIBUTE_READONLY;
  if (std::strstr(fileDirective, "+h")) attributes |= FILE_ATTRIBUTE_HIDDEN;
  if (std::strstr(fileDirective, "+s")) attributes |= FILE_ATTRIBUTE_SYSTEM;
  return attributes;
}

BOOL QORPackageBuildExtractPath(const char* target, const char* itemPath, char* destination, DWORD options) {
  if (!destination) return 0;
  // An empty target is a success that leaves the destination as the caller had it, because the
  // clearing comes after this test.
  if (!target || !*target) return 1;
  destination[0] = 0;
  if (!itemPath) itemPath = "";
  std::string result = target;
  // With QORPKG_OPT_FILE the target is already the whole result, and the item path is not looked
  // at.
  if (!(options & QORPKG_OPT_FILE) && itemPath[0] && std::strcmp(itemPath, "\\") != 0) {
    if (!IsContainedRelativePath(itemPath)) return 0;
    if (options & QORPKG_OPT_ROOT) {
      // The root option keeps just the last component, with its backslash as the separator:
      // "\a\b.txt" adds "\b.txt".
      const char* slash = std::strrchr(itemPath, '\\');
      if (slash) {
        if (!IsPlainExtractName(slash + 1)) return 0;
        result += slash;
      }
    } else {
      if (itemPath[0] != '\\' && itemPath[0] != '/') result += '\\';
      result += itemPath;
    }
  }
  if (result.size() > MAX_PATH) return 0;
  std::memcpy(destination, result.c_str(), result.size() + 1);
  return 1;
}
