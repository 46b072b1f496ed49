// Loader choice and application launch.
#include "startup/launch.h"
#include "package/vfsfile.h"

#include "core/heap.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/sysprobe.h"
#include "core/wbflags.h"
#include "core/pathurl.h"
#include "startup/cmdline.h"
#include "startup/defaccess.h"
#include "startup/dict.h"
#include "package/extract.h"
#include "startup/host.h"
#include "startup/loaderpage.h"
#include "startup/fatal.h"
#include "startup/globals.h"
#include "package/package.h"
#include "startup/protocol.h"
#include "startup/settings.h"
#include "startup/skiff.h"
#include "package/vfs.h"
#include "package/vfstable.h"

#include <plat/env.h>
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/path.h>
#include <plat/thread.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <plat/crt.h>

namespace {

bool LoaderPageInMemory(const char* path) {
  DWORD length = 0;
  char* page = FindLoaderMemoryPage(path, &length);
  if (page == nullptr) return false;
  HeapFree(GetProcessHeap(), 0, page);
  return true;
}

void Trim(char* s) {
  size_t n = std::strlen(s);
  size_t b = 0;
  while (b < n && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (n > b && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
  std::memmove(s, s + b, n - b);
  s[n - b] = '\0';
}

void Unquote(char* s) {
  size_t n = std::strlen(s);
  if (n >= 2 && (s[0] == '"' || s[0] == '\'') && s[n - 1] == s[0]) {
    std::memmove(s, s + 1, n - 2);
    s[n - 2] = '\0';
  }
}

bool EndsWithNoCase(const char* s, const char* tail) {
  size_t n = std::strlen(s), t = std::strlen(tail);
  return n >= t && ::_stricmp(s + n - t, tail) == 0;
}

bool FileExists(const char* path) {
  if (QORHSVFSEntryExists(path)) return true;
  DWORD a = GetFileAttributesExt(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// path resolved against base through the protocol rules, cut to size.
void Resolve(char* path, size_t size, const char* base) {
  DWORD capacity = static_cast<DWORD>(std::strlen(path) + 1 + 1024);
  char* text = static_cast<char*>(HeapAllocZero(capacity));
  std::strcpy(text, path);
  ResolveLoaderPath(&text, &capacity, base);
  QORCopyText(path, size, text);
  HeapFree(GetProcessHeap(), 0, text);
}

// Normalised in place (file-system form for local paths, URL form otherwise).
void Normalize(char* path, size_t size) {
  if (path[0] == '\0') {
    LogPrint("@SmartNormalizePath: Path Is Empty");
    return;
  }
  char* n = SmartNormalizePath(path);
  if (n != nullptr) {
    QORCopyText(path, size, n);
    HeapFree(GetProcessHeap(), 0, n);
  }
}

}  // namespace

static bool PackagePasswordIsSet() { return QORHSPackageSettings()->password[0] != '\0'; }

bool AcceptHostFormPath(char* path, size_t size) {
  if (path == nullptr || path[0] != '/' || path[1] == '/') return true;
  char full[kQORPathSize];
  DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full || n >= size) return false;
  std::memcpy(path, full, n + 1);
  return true;
}

bool TakeFirstField(char* line, char* out, size_t size) {
  Trim(line);
  if (line[0] == '\0') {
    QORCopyText(out, size, "");
    return false;
  }
  size_t i = 0;
  bool quoted = false;
  while (line[i] != '\0' && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
    if (line[i] == '"') quoted = !quoted;
    ++i;
  }
  std::string field(line, i);
  QORCopyText(out, size, field.c_str());  // a longer field is cut, never overrun
  std::memmove(line, line + i, std::strlen(line + i) + 1);
  Trim(line);
  return true;
}

void QORHSFormInstanceCookiePath() {
  QORHSProcessState* p = QORHSProcess();
  if (!QORFormatPath(p->instanceCookiePath, sizeof p->instanceCookiePath, "%s\\appid.%d.ic", p->executableFolder,
                     static_cast<int>(GetCurrentProcessId()))) {
    LogPrint("QORHSAdjustLoader: instance cookie path too long");
  }
  // Pages held in memory live under this path, which counts as inside the
  // application.
  SetInstanceCookiePath(p->instanceCookiePath);
  QORSetApplicationPath(p->instanceCookiePath);
}

LONG QORHSAdjustLoader() {
  QORHSProcessState* p = QORHSProcess();
  char* cmd = ProcessCommandLine();
  QORHSFormInstanceCookiePath();
  QORPackageFile* package = nullptr;
  // Loader candidate.
  if (!p->signedBuild) {
    Trim(cmd);
    if (p->loaderEnabled && cmd[0] != '\0') TakeFirstField(cmd, p->loaderPath, sizeof p->loaderPath);
  } else {
    QORCopyText(p->loaderPath, sizeof p->loaderPath, ApplicationSettings()->loader);
    package = QORGetApplicationPackage();
  }
  if (std::strcmp(p->loaderPath, "%1") == 0) TakeFirstField(cmd, p->loaderPath, sizeof p->loaderPath);
  Unquote(p->loaderPath);
  if (std::strchr(p->loaderPath, '%') != nullptr) {
    char expanded[kQORLoaderPathSize];
    DWORD n = ExpandEnvironmentStringsA(p->loaderPath, expanded, sizeof expanded);
    if (n == 0 || n > sizeof expanded) QORHSError("Caminho longo demais.", 0x80000016u, p->loaderPath, TRUE);
    QORCopyText(p->loaderPath, sizeof p->loaderPath, expanded);
  }
  if (!AcceptHostFormPath(p->loaderPath, sizeof p->loaderPath)) {
    QORHSError("Caminho longo demais.", 0x80000016u, p->loaderPath, TRUE);
  }
  // Package candidate.
  char candidate[kQORPathSize];
  bool named = false;
  if (EndsWithNoCase(p->loaderPath, ".pkg")) {
    QORCopyText(candidate, sizeof candidate, p->loaderPath);
    named = true;
    p->loaderPath[0] = '\0';
  } else {
    if (!QORFormatPath(candidate, sizeof candidate, "%s\\%s.pkg", p->executableFolder, p->applicationName)) {
      LogPrint("QORHSAdjustLoader: package path too long");
    }
  }
  // A package named on the command line must open; the one beside the
  // executable only when it is there. Its own failure is the error shown.
  if (candidate[0] != '\0' && (named || QORHSVFSEntryExists(candidate) || GetFileAttributesExt(candidate) != INVALID_FILE_ATTRIBUTES)) {
    QORPackageFile* opened = QORPackageOpen(candidate, "", nullptr, 0);
    if (opened != nullptr) {
      package = opened;
    } else {
      LogPrint("QORHSAdjustLoader: package \"%s\" cannot be opened: %s", candidate, QORPackageLastOpenError());
      std::string description = std::string("Pacote inválido (") + QORPackageLastOpenError() + ").";
      QORHSError(description.c_str(), 0x80000016u, candidate, TRUE);
    }
  }
  std::string customId;
  if (package != nullptr) {
    customId = p->idOption[0] != '\0' ? p->idOption : package->custom;
    QORCopyText(p->instanceName, sizeof p->instanceName, customId.c_str());
    HandOffToRunningInstance(p->instanceName);
    if (PackagePasswordIsSet() && (package->header.flags & QORPKG_ENCRYPT) == 0) {
      LogPrint("QORHSAdjustLoader: package \"%s\" is not enciphered while a package password is set", candidate);
      QORHSError("Pacote sem criptografia recusado: uma senha de pacote está definida.", 0x80000016u, candidate, TRUE);
    }
    // Raw access to the package is a setting of the settings file beside the
    // executable: the loader's own settings are inside the package.
    if (LLListHolder* settings = ProcessDefinitionStore()) {
      ApplicationSettings()->vfsRawAccess = DefGetBoolean("enable raw access", "vfs", settings, FALSE);
    }
    if (!MountPackageToVFS(package, "", ApplicationSettings()->vfsRawAccess ? QORPKG_MOUNT_RAWACCESS : 0)) {
      QORHSError("O pacote não pode ser montado.", 0x80000016u, p->logPath, TRUE);
    }
    if (p->loaderPath[0] == '\0') {
      if (!QORFormatPath(p->loaderPath, sizeof p->loaderPath, "%s\\Loader.html", QORGetVFSBasePath().c_str())) {
        LogPrint("QORHSAdjustLoader: loader path too long");
      }
    }
  } else if (p->loaderPath[0] == '\0') {
    if (!QORFormatPath(p->loaderPath, sizeof p->loaderPath, "%s\\Loader.html", p->executableFolder)) {
      LogPrint("QORHSAdjustLoader: loader path too long");
    }
  }
  // A loader path under the root ("\\x.html", one backslash) is under the
  // virtual root while a package is mounted, else under the executable folder.
  if (p->loaderPath[0] == '\\' && p->loaderPath[1] != '\\' && !QORHSVFSEntryExists(p->loaderPath)) {
    const std::string root = QORVirtualFiles()->Count() > 0 ? QORGetVFSBasePath() : std::string(p->executableFolder);
    const std::string rooted = root + p->loaderPath;
    if (!QORFormatPath(p->loaderPath, sizeof p->loaderPath, "%s", rooted.c_str())) {
      LogPrint("QORHSAdjustLoader: loader path too long");
    }
  }
  // Relative loader paths ("main.html", or one from the signature record):
  // under the virtual root while a package is mounted, else under the
  // executable folder. A loader path that did not fit stays empty and the
  // launch reports it missing.
  if (p->loaderPath[0] != '\0') {
    const std::string root = QORVirtualFiles()->Count() > 0 ? QORGetVFSBasePath() : std::string(p->executableFolder);
    Resolve(p->loaderPath, sizeof p->loaderPath, root.c_str());
  }
  // Loader folder, file name, base name.
  std::string loader = p->loaderPath;
  for (char& c : loader) {
    if (c == '/') c = '\\';
  }
  size_t slash = loader.rfind('\\');
  QORCopyText(p->loaderFolder, sizeof p->loaderFolder, slash == std::string::npos ? "" : loader.substr(0, slash).c_str());
  QORCopyText(p->loaderFileName, sizeof p->loaderFileName,
              slash == std::string::npos ? loader.c_str() : loader.c_str() + slash + 1);
  QORCopyText(p->loaderBaseName, sizeof p->loaderBaseName, p->loaderFileName);
  if (char* dot = std::strrchr(p->loaderBaseName, '.')) *dot = '\0';
  Normalize(p->loaderPath, sizeof p->loaderPath);
  Normalize(p->loaderFolder, sizeof p->loaderFolder);
  LogPrint("QORHSAdjustLoader: Adjusted to \"%s\"", p->loaderPath);
  QORFormatPath(p->loaderClassFile, sizeof p->loaderClassFile, "%s\\%s.hdc", p->loaderFolder, p->loaderBaseName);
  RegisterProtocol(p->loaderFolder, "loader", TRUE);
  std::string systemFolder = std::string(p->loaderFolder) + "\\system";
  RegisterProtocol(systemFolder.c_str(), "system", TRUE);
  // Loader definitions.
  QORFormatPath(p->loaderDefFile, sizeof p->loaderDefFile, "%s\\%s.def", p->loaderFolder, p->loaderBaseName);
  // The loader page that a signed executable carries is held in memory: its
  // definitions are the signature record's, already in force.
  const bool signedPage = p->signedBuild && LoaderPageInMemory(p->loaderPath);
  if (p->loaderDefFile[0] != '\0' && FileExists(p->loaderDefFile)) {
    LLListHolder* target = ProcessDefinitionStore();
    LLListHolder* store = ParseSkiffDictionary(nullptr, p->loaderDefFile, nullptr, target, TRUE);
    p->loaderDefinitions = store;
    if (target == nullptr && store != nullptr) SetProcessDefinitionStore(store);
  } else if (!EndsWithNoCase(p->loaderFileName, ".qor") && !signedPage) {
    QORHSError("Arquivo de definições do Loader (.DEF) não encontrado!", 0x80000019u, p->logPath, TRUE);
  }
  if (!signedPage) ReadApplicationSettings(p->loaderDefinitions);
  // Instance name: the id option, else the package's Custom text, else the version tag.
  if (p->idOption[0] != '\0') {
    QORCopyText(p->instanceName, sizeof p->instanceName, p->idOption);
  } else if (customId.empty()) {
    QORApplicationSettings* app = ApplicationSettings();
    p->instanceName[0] = '\0';
    GetVersionTag(p->instanceName, sizeof p->instanceName, nullptr, static_cast<DWORD>(app->publisherId),
                  static_cast<DWORD>(app->id), static_cast<DWORD>(app->platformId));
  }
  if (package == nullptr) HandOffToRunningInstance(p->instanceName);
  return 1;
}

namespace {
std::atomic<QORSafeURLCheck> g_safeUrlCheck{nullptr};
}  // namespace

void QORSetSafeURLCheck(QORSafeURLCheck check) { g_safeUrlCheck.store(check); }

BOOL QORPackageContentAllowed(const char* path, const BYTE* content, DWORD size) {
  if (path != nullptr && QORHSVFSEntryExists(path)) return TRUE;
  const QORSafeURLCheck safe = g_safeUrlCheck.load();
  if (path != nullptr && path[0] != '\0' && safe != nullptr) {
    // The list holds what the application registered: the address as served
    // or the same path without its "qor:".
    if (safe(path)) return TRUE;
    if (_strnicmp(path, "qor:", 4) == 0 && path[4] != '\0' && safe(path + 4)) return TRUE;
  }
  if (!PackagePasswordIsSet()) return TRUE;
  if (content == nullptr || size < kPackageHeaderSize) return FALSE;
  if (_strnicmp(reinterpret_cast<const char*>(content), "QORPACKAGE", 10) != 0) return FALSE;
  QORPackageHeader header;
  std::memcpy(&header, content, sizeof header);
  return (header.flags & QORPKG_ENCRYPT) != 0 ? TRUE : FALSE;
}

BOOL CheckLoaderPackageHeader(const char* loaderPath) {
  if (loaderPath == nullptr || loaderPath[0] == '\0') return TRUE;
  if (QORStripAppPathPrefix(loaderPath) != nullptr) return TRUE;
  if (QORHSVFSEntryExists(loaderPath)) return TRUE;
  if (!QORFileExists(loaderPath)) return FALSE;
  // The head of the file decides: a shorter file reads as zero after its end.
  BYTE head[kLoaderHeadSize] = {};
  HANDLE file = CreateLocalFileExt(loaderPath, GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, FALSE);
  if (file == INVALID_HANDLE_VALUE) return FALSE;
  DWORD read = 0;
  const BOOL ok = VFSReadFile(sizeof head, file, head, &read);
  VFSCloseHandle(&file);
  if (!ok) return FALSE;
  return QORPackageContentAllowed(loaderPath, head, sizeof head);
}

LONG QORHSLaunch() {
  QORHSProcessState* p = QORHSProcess();
  try {
    if (!CheckLoaderPackageHeader(p->loaderPath)) QORHSError(nullptr, 0x80000001u, p->loaderPath, TRUE);
    if (p->loaderClassFile[0] != '\0' && FileExists(p->loaderClassFile)) ParseSkiffClasses(nullptr, p->loaderClassFile, 0, nullptr);
    // A bare script loader runs inside a page built around it; a script that
    // cannot be read leaves the path itself to the container's page load.
    char* page = BuildLoaderPage(p->loaderPath, kFirstContainerFlags, nullptr);
    const BOOL created = HostCreateContainer("", p->applicationName, page != nullptr ? page : p->loaderPath, -16384,
                                             -16384, 0, 0, nullptr, kFirstContainerFlags);
    if (page != nullptr) HeapFree(GetProcessHeap(), 0, page);
    if (!created) QORHSError(nullptr, 0x8000000Du, nullptr, TRUE);
  } catch (...) {
    QORHSError(nullptr, 0x8000000Du, nullptr, TRUE);
  }
  if (!HostMainContainerExists()) QORHSError(nullptr, 0x8000000Cu, nullptr, TRUE);
  return 0;
}
