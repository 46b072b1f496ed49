// The extraction walk: the items of a package in order, each read, selected
// and handed to the item writer (package/extract_item.cpp) or skipped; and
// mounting a package as the virtual file system.
#include "package/extract.h"

#include "core/crypto.h"
#include "core/heap.h"
#include "core/list.h"
#include "core/log.h"
#include "core/text.h"
#include "core/textenc.h"
#include "core/vars.h"
#include "package/extract_internal.h"
#include "package/extract_paths.h"
#include "package/package.h"
#include "package/packagekey.h"
#include "package/vfs.h"
#include "package/vfstable.h"

#include <plat/errors.h>
#include <plat/heap.h>
#include <plat/path.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <plat/crt.h>

using namespace extract_detail;

namespace {

std::atomic<QORExtractErrorEvent> g_errorEvent{nullptr};
std::mutex g_appIdLock;
char g_appId[65];

bool HasWildcard(const char* pattern) { return pattern && std::strpbrk(pattern, "*?"); }

}  // namespace

namespace extract_detail {

void CopyCut(char* field, size_t capacity, const char* text) {
  size_t n = text ? strnlen(text, capacity - 1) : 0;
  if (n) std::memcpy(field, text, n);
  field[n] = 0;
}

bool WordIn(const char* list, const char* word) { return StrFindListItem(list, word, FALSE) != nullptr; }

BOOL ReadTag(QORPackageFile* package, const char* tag) {
  char got[3];
  return QORPackageReadFile(got, nullptr, package, 3) && std::memcmp(got, tag, 3) == 0;
}

bool Tagged(const QORPackageFile* package) { return (package->header.flags & QORPKG_TAGGED) != 0; }

void CallProgress(QORPackageFile* package, const char* text) {
  if (package->progress) package->progress(package, text, 0);
}

void AddTemporaryFile(QORPackageFile* package, const char* path) {
  if (!package->temporaryFiles || !path || !*path) return;
  LLListInsertString(package->temporaryFiles, path, LLListCount(package->temporaryFiles) + 1, nullptr, nullptr, 0);
}

bool SetExtracted(QORPackageFile* package, const BYTE* data, DWORD size) {
  BYTE* copy = PackageAllocBlock(size);
  if (!copy) return false;
  if (size) std::memcpy(copy, data, size);
  PackageFreeBlock(package->extracted, package->extracted ? static_cast<size_t>(package->extractedSize) : 0);
  package->extracted = copy;
  package->extractedSize = static_cast<LONG>(size);
  return true;
}

LONG WriteFail(LONG code, const char* message, QORPackageFile* package, const char* destination) {
  LogPrint("QORPackageWriteFile: [FAILED] %s - Package: \"%s\", Extract File: \"%s\"", message, package->path,
           destination);
  return code;
}

LONG WalkFail(LONG code, const char* message, QORPackageFile* package, const char* target) {
  LogPrint("QORPackageExtract: [FAILED] %s - Package: \"%s\", Extract To: \"%s\"", message, package->path,
           target ? target : "");
  return code;
}

QORPackageFile* OpenImage(const BYTE* data, DWORD size, const char* name, const char* keyText, DWORD flagsSet,
                          DWORD flagsClear, bool* headerFailed) {
  if (headerFailed) *headerFailed = false;
  QORPackageFile* nested = QORPackageFile::Create(kPackageTypeOpening, 0);
  if (!nested) return nullptr;
  CopyCut(nested->path, sizeof nested->path, name);
  CopyCut(nested->key, sizeof nested->key, keyText);
  if (size < kPackageHeaderSize) {
    if (headerFailed) *headerFailed = true;
    QORPackageFile::Delete(nested);
    return nullptr;
  }
  std::memcpy(&nested->header, data, kPackageHeaderSize);
  nested->header.flags = (nested->header.flags | flagsSet) & ~flagsClear;
  if (!QORPackageCheckHeader(nested, nested->key)) {
    if (headerFailed) *headerFailed = true;
    QORPackageFile::Delete(nested);
    return nullptr;
  }
  if (!QORPackagePrepareContents(nested, data + kPackageHeaderSize, nested->header.flags, size - kPackageHeaderSize,
                                 nullptr)) {
    QORPackageFile::Delete(nested);
    return nullptr;
  }
  return nested;
}

}  // namespace extract_detail

DWORD ParsePackageOptions(const char* text) {
  static const struct {
    const char* word;
    DWORD bit;
  } kWords[] = {{"execute", QORPKG_OPT_EXECUTE}, {"root", QORPKG_OPT_ROOT},         {"rawvfs", QORPKG_OPT_RAWVFS},
                {"file", QORPKG_OPT_FILE},       {"encrypt", QORPKG_OPT_ENCRYPT},   {"compress", QORPKG_OPT_COMPRESS},
                {"recursive", QORPKG_OPT_RECURSIVE}};
  DWORD bits = 0;
  for (const auto& w : kWords)
    if (WordIn(text, w.word)) bits |= w.bit;
  return bits;
}

DWORD ParseTextEncodingOptions(const char* text) {
  DWORD bits = 0;
  if (WordIn(text, "ansi")) bits |= 1;
  if (WordIn(text, "utf-8")) bits |= 2;
  if (WordIn(text, "utf-16")) bits |= 4;
  return bits;
}

BOOL QORPackageParseItemDirectives(QORItemDirectives* d, QORPackageFile* package, char* itemPath) {
  CopyCut(d->path, sizeof d->path, itemPath);
  ExtractCallArguments(itemPath, ":opt", d->opt, sizeof d->opt);
  if (std::strstr(d->opt, "spwd")) {
    char copy[sizeof d->opt];
    std::memcpy(copy, d->opt, sizeof copy);
    char value[sizeof d->opt] = {};
    StrExtractField(copy, "spwd", value, sizeof value, "^ :=", "^ ", kFieldCase | kFieldAlone | kFieldQuotes, nullptr);
    StrTrimQuotes(value);
    if (value[0]) {
      char key[kKeyTextSize] = {};
      MakePackageKey(value, key);
      CopyCut(d->key, sizeof d->key, key);
      WipeKeyText(key, sizeof key);
    } else {
      CopyCut(d->key, sizeof d->key, package ? package->key : "");
    }
    SecureZeroBlock(value, sizeof value);
    SecureZeroBlock(copy, sizeof copy);
  } else {
    CopyCut(d->key, sizeof d->key, package ? package->key : "");
  }
  ExtractCallArguments(itemPath, ":ref", d->ref, sizeof d->ref);
  ExtractCallArguments(itemPath, ":file", d->file, sizeof d->file);
  if (std::strstr(d->file, "name")) {
    char copy[sizeof d->file];
    std::memcpy(copy, d->file, sizeof copy);
    StrExtractField(copy, "name", d->fileName, sizeof d->fileName, "^ :=", "^ ", kFieldCase | kFieldAlone | kFieldQuotes,
                    nullptr);
    StrTrimQuotes(d->fileName);
  }
  ExtractCallArguments(itemPath, ":exec", d->exec, sizeof d->exec);
  StrTrim(itemPath);
  return 1;
}

DWORD QORPackageExtractProgress(QORPackageFile* package, const char* destination, const QORItemDirectives* d,
                                DWORD code) {
  if (!package || !package->extractErrorHandler) return 0;
  QORExtractErrorEvent event = g_errorEvent.load();
  if (!event) return 0;
  return event(package->extractErrorHandler, code, destination ? destination : "", d ? d->path : "", package->owner);
}

namespace {

// The state of one walk over a package's items.
struct Walk {
  QORPackageFile* package;
  const QORItemDirectives* directiveTemplate;
  QORVFSTable* vfs;
  const char* target;
  const char* pattern;
  const char* encodePattern;
  const char* keyText;
  DWORD options;
  QORItemDirectives* d;
  char* destination;  // MAX_PATH + 1 bytes
  bool wildcard;
  bool tagged;
  bool recursive;
  int extracted = 0;  // files and folders put in place

  void ResetDirectives() {
    if (directiveTemplate)
      *d = *directiveTemplate;
    else
      std::memset(d, 0, sizeof *d);
  }
  LONG Fail(LONG code, const char* message) { return WalkFail(code, message, package, target); }
};

// Writes the selected file item, asking the extract-error handler after each
// failure whether to try again from the item's start. *stop is set when a
// pattern without wildcards found its one file.
LONG WriteSelectedFile(Walk& w, const char* itemPath, bool* stop) {
  DWORD mark = w.package->position;
  for (;;) {
    w.destination[0] = 0;
    LONG code = QORPackageWriteExtractedFile(w.pattern, w.vfs, w.package, w.d, w.target, itemPath, w.encodePattern,
                                             w.destination, w.keyText, w.options);
    if (code == 0) {
      ++w.extracted;
      if (!w.wildcard) *stop = true;
      return 0;
    }
    if (code == kExtractNotSelected) return 0;
    if (!QORPackageExtractProgress(w.package, w.destination, w.d, static_cast<DWORD>(code))) return code;
    // An item whose path leaves the target fails the same way every time:
    // going on means going on with the next item (its data is already read).
    char probe[MAX_PATH + 1] = {};
    if (code == QORPKG_EXTRACT_ERROR_CREATEFILE && w.target && *w.target &&
        !QORPackageBuildExtractPath(w.target, itemPath, probe, w.options))
      return 0;
    w.package->position = mark;
  }
}

// A selected folder item: the folder is made on disk (not for the virtual
// file table unless "forcedump"); a failure the handler does not answer ends
// the walk.
LONG MakeSelectedFolder(Walk& w, const char* itemPath) {
  if (!w.target) return 0;
  w.destination[0] = 0;
  QORPackageBuildExtractPath(w.target, itemPath, w.destination, w.options);
  if (w.destination[0] && std::strstr(w.d->opt, "provisional")) AddTemporaryFile(w.package, w.destination);
  bool made = w.destination[0] != 0;
  if (made && (!w.vfs || std::strstr(w.d->file, "forcedump"))) made = CreateFolderPath(w.destination) != 0;
  if (!made && !QORPackageExtractProgress(w.package, w.destination, w.d, 0)) {
    LogPrint("QORPackageExtract: [FAILED] Unable to create Folder: \"%s\" - Package: \"%s\", Extract To: \"%s\"",
             w.destination, w.package->path, w.target);
    return QORPKG_EXTRACT_ERROR_CREATEFOLDER;
  }
  ++w.extracted;
  return 0;
}

// A file item the pattern does not select: its data is skipped, or, in a
// recursive walk whose pattern goes on below the item, opened as a nested
// package and walked with the rest of the pattern (*stop set when that walk
// succeeded).
LONG PassUnselectedFile(Walk& w, const char* itemPath, bool* stop) {
  DWORD length = 0;
  if (!QORPackageReadFile(&length, nullptr, w.package, 4))
    return w.Fail(QORPKG_EXTRACT_ERROR_CONTENTLENGTH, "Unable to read Content Length");
  if (w.tagged && !ReadTag(w.package, kTagDataOpen))
    return w.Fail(QORPKG_EXTRACT_ERROR_CLOSETAG, "Unable to read Close TAG");
  size_t prefix = std::strlen(itemPath);
  if (w.recursive && w.pattern && prefix && _strnicmp(w.pattern, itemPath, prefix) == 0) {
    BYTE* block = length <= PackageRemaining(w.package) ? PackageAllocBlock(length) : nullptr;
    if (!block || !QORPackageReadFile(block, nullptr, w.package, length)) {
      PackageFreeBlock(block, 0);
      return w.Fail(QORPKG_EXTRACT_ERROR_READDATA, "Unable to read file data");
    }
    HeapBlock nestedData;
    nestedData.Take(block, length);
    QORPackageFile* nested = OpenImage(nestedData.data, nestedData.size, itemPath, w.d->key, 0, 0, nullptr);
    if (nested) {
      LONG code = QORPackageExtract(nested, nullptr, w.vfs, w.target, w.pattern + prefix, w.encodePattern, w.keyText,
                                    w.options | QORPKG_OPT_KEYTEXT);
      if (code == 0) {
        if (nested->extracted) {
          QORPackageFile* package = w.package;
          PackageFreeBlock(package->extracted, package->extracted ? static_cast<size_t>(package->extractedSize) : 0);
          package->extracted = nested->extracted;
          package->extractedSize = nested->extractedSize;
          nested->extracted = nullptr;
          nested->extractedSize = 0;
        }
        *stop = true;
      }
      QORPackageFile::Delete(nested);
    }
  } else if (!w.package->Skip(length)) {
    return w.Fail(QORPKG_EXTRACT_ERROR_SKIPDATA, "Unable to Skip File Data");
  }
  if (w.tagged && !ReadTag(w.package, kTagDataClose))
    return w.Fail(QORPKG_EXTRACT_ERROR_CLOSETAG, "Unable to read Close TAG");
  return 0;
}

// A single package: its body is the one item.
LONG WalkSingle(Walk& w) {
  LONG result = 0;
  for (;;) {
    w.ResetDirectives();
    w.d->path[0] = 0;
    w.destination[0] = 0;
    result = QORPackageWriteExtractedFile(w.pattern, w.vfs, w.package, w.d, w.target, "", w.encodePattern,
                                          w.destination, w.keyText, w.options);
    if (result == 0 || result == kExtractNotSelected) break;
    if (!QORPackageExtractProgress(w.package, w.destination, w.d, static_cast<DWORD>(result))) break;
    w.package->position = 0;
  }
  return result == kExtractNotSelected ? 0 : result;
}

using HeapText = std::unique_ptr<char, void (*)(char*)>;

// What reading an item's head gave.
enum class Head { Item, End, Failed };

// Reads an item's open tag, path record and directives: the item path (with
// variables expanded and the directive groups taken out) goes to path.
Head ReadItemHead(Walk& w, HeapText* path, char type[2], LONG* result) {
  if (w.tagged) {
    char tag[3];
    if (!QORPackageReadFile(tag, nullptr, w.package, 3)) return Head::End;  // the normal end of the items
    if (std::memcmp(tag, kTagOpen, 3) != 0) {
      *result = w.Fail(QORPKG_EXTRACT_ERROR_OPENTAG, "Unable to read Open TAG");
      return Head::Failed;
    }
  }
  char* rawPath = nullptr;
  SetLastError(0);
  if (!QORPackageReadPathRecord(w.package, &rawPath, type, nullptr)) {
    // No memory for the record is a failure, not the end of the items.
    if (GetLastError() == ERROR_NOT_ENOUGH_MEMORY) {
      *result = w.Fail(QORPKG_EXTRACT_ERROR_ALLOCATEMEMORY, "Unable to read relative path");
      return Head::Failed;
    }
    if (w.tagged) {
      *result = w.Fail(QORPKG_EXTRACT_ERROR_CLOSETAG, "Unable to read Close TAG");
      return Head::Failed;
    }
    if (w.recursive) {
      *result = w.Fail(QORPKG_EXTRACT_ERROR_RELATIVEPATH, "Unable to read relative path");
      return Head::Failed;
    }
    return Head::End;
  }
  LONG pathLength = static_cast<LONG>(std::strlen(rawPath));
  LONG growth = 0;
  path->reset(rawPath);  // freed also when the expansion throws
  char* expanded = ExpandVariables(nullptr, rawPath, &pathLength, &growth, kExpandGrow);
  if (expanded) {
    path->release();  // the expansion may have moved the text
    path->reset(expanded);
  }
  rawPath = expanded;
  w.ResetDirectives();
  if (!rawPath || !QORPackageParseItemDirectives(w.d, w.package, rawPath)) {
    *result = w.Fail(QORPKG_EXTRACT_ERROR_PARSEDIRECTIVES, "Unable to parse directives");
    return Head::Failed;
  }
  return Head::Item;
}

// A package of items: each item's head, then the item by its kind and
// selection, then its close tag.
LONG WalkItems(Walk& w) {
  for (;;) {
    CallProgress(w.package, "");
    HeapText path(nullptr, [](char* p) {
      if (p) HeapFree(GetProcessHeap(), 0, p);
    });
    char type[2];
    LONG result = 0;
    Head head = ReadItemHead(w, &path, type, &result);
    if (head != Head::Item) return result;
    const char* itemPath = path.get();
    bool selected = w.d->ref[0] || MatchWildcardList(w.pattern, itemPath, 0);
    bool isFile = type[0] == '1';
    bool stop = false;
    if (selected && !isFile)
      result = MakeSelectedFolder(w, itemPath);
    else if (selected)
      result = WriteSelectedFile(w, itemPath, &stop);
    else if (isFile)
      result = PassUnselectedFile(w, itemPath, &stop);
    if (result || stop) return result;
    if (w.tagged && !ReadTag(w.package, kTagClose))
      return w.Fail(QORPKG_EXTRACT_ERROR_CLOSETAG, "Unable to read Close TAG");
  }
}

}  // namespace

LONG extract_detail::ExtractItems(QORPackageFile* package, const QORItemDirectives* directiveTemplate,
                                  QORVFSTable* vfs, const char* targetIn, const char* pattern,
                                  const char* encodePattern, const char* password, DWORD options, int* extracted) {
  *extracted = 0;
  // The application package's items are read from the virtual file table,
  // also once its body is wiped after the mount.
  const bool fromTable = package != nullptr && (options & QORPKG_OPT_RAWVFS) && package == QORGetApplicationPackage();
  if (!package || (!PackageInMemory(package) && !fromTable)) return kExtractNoPackage;
  std::string targetText = targetIn ? targetIn : "";
  if (!targetText.empty() && (targetText.back() == '\\' || targetText.back() == '/')) targetText.pop_back();
  const char* target = targetIn ? targetText.c_str() : nullptr;
  char keyText[kKeyTextSize] = {};
  if (options & QORPKG_OPT_KEYTEXT)
    CopyCut(keyText, sizeof keyText, password);
  else if (password)
    MakePackageKey(password, keyText);
  struct KeyWipe {
    char* k;
    ~KeyWipe() { WipeKeyText(k, kKeyTextSize); }
  } keyWipe{keyText};

  if (options & QORPKG_OPT_RAWVFS) return ExportVirtualFiles(package, target, pattern, options, extracted);

  DWORD saved = package->position;
  package->position = 0;
  auto d = std::make_unique<QORItemDirectives>();
  char destination[MAX_PATH + 1];
  Walk w{package,  directiveTemplate, vfs,     target, pattern, encodePattern, keyText, options, d.get(), destination,
         HasWildcard(pattern), Tagged(package), (options & QORPKG_OPT_RECURSIVE) != 0};
  LONG result = package->header.type == QORPKG_TYPE_SINGLE ? WalkSingle(w) : WalkItems(w);
  SecureZeroBlock(d->key, sizeof d->key);
  package->position = saved;
  *extracted = w.extracted;
  return result;
}

LONG QORPackageExtract(QORPackageFile* package, const QORItemDirectives* directiveTemplate, QORVFSTable* vfs,
                       const char* target, const char* pattern, const char* encodePattern, const char* password,
                       DWORD options) {
  int extracted = 0;
  const LONG result =
      ExtractItems(package, directiveTemplate, vfs, target, pattern, encodePattern, password, options, &extracted);
  // A walk over a wildcard pattern that put anything in place succeeded.
  if (HasWildcard(pattern) && extracted > 0) return 0;
  return result;
}

BOOL MountPackageToVFS(QORPackageFile* package, const char* mountFolder, DWORD options) {
  if (!package) return FALSE;
  // With a package password set only an enciphered package may be mounted.
  char withPassword[kKeyTextSize] = {}, builtIn[kKeyTextSize] = {};
  GetDefaultPackageKey(withPassword, 0);
  GetDefaultPackageKey(builtIn, 1);
  bool passwordSet = std::strcmp(withPassword, builtIn) != 0;
  WipeKeyText(withPassword, sizeof withPassword);
  WipeKeyText(builtIn, sizeof builtIn);
  if (passwordSet && !(package->header.flags & QORPKG_ENCRYPT)) {
    LogPrint("MountPackageToVFS: [FAILED] \"%s\" - Package is not encrypted", package->path);
    return FALSE;
  }
  // The mount folder is checked before anything changes.
  std::string destination = QORGetVFSBasePath();
  if (destination.empty()) {
    destination = QORMakeDefaultVFSRoot();
    QORSetVFSBasePath(destination.c_str());
  }
  if (!IsValidMountFolder(mountFolder)) {
    LogPrint("MountPackageToVFS: [FAILED] \"%s\" - Invalid mount folder \"%s\"", package->path, mountFolder);
    return FALSE;
  }
  if (mountFolder && std::strlen(mountFolder) > 1) destination += mountFolder;
  if (destination.size() >= MAX_PATH) return FALSE;

  bool replace = !(options & 1);
  QORVFSTable* table = QORVirtualFiles();
  auto stage = std::make_unique<QORVFSTable>();
  table->BeginStage(stage.get(), replace);
  LONG code;
  try {
    // Every item must load: a package that breaks half-way mounts nothing.
    int extracted = 0;
    code = ExtractItems(package, nullptr, stage.get(), destination.c_str(), "*", nullptr, "", QORPKG_OPT_EXECUTE,
                        &extracted);
  } catch (const std::bad_alloc&) {
    // The stage must not outlive this call in the table.
    code = QORPKG_EXTRACT_ERROR_ALLOCATEMEMORY;
  }
  if (code != 0) {
    table->DiscardStage();
    LogPrint("MountPackageToVFS: [FAILED] \"%s\" - Extraction failed (%d)", package->path, static_cast<int>(code));
    return FALSE;
  }
  table->CommitStage(replace);

  QORPackageFile* previous = QORGetApplicationPackage();
  if (!replace) {
    if (!previous) QORSetApplicationPackage(package);
  } else {
    // A previous application package may still be held by a script object:
    // its body is wiped but the record stays valid.
    if (previous && previous != package) previous->Wipe();
    QORSetApplicationPackage(package);
  }
  {
    std::lock_guard<std::mutex> g(g_appIdLock);
    CopyCut(g_appId, sizeof g_appId, package->custom);
  }
  if (!(options & QORPKG_MOUNT_RAWACCESS)) {
    if (QORPackageFile* app = QORGetApplicationPackage()) QORPackageClose(app, nullptr, 0);
  }
  LogPrint("MountPackageToVFS: [OK] \"%s\" -> \"%s\"", package->path, destination.c_str());
  return TRUE;
}

void QORGetMountedApplicationId(char* out, size_t size) {
  if (!out || !size) return;
  std::lock_guard<std::mutex> g(g_appIdLock);
  CopyCut(out, size, g_appId);
}

void QORSetExtractErrorEvent(QORExtractErrorEvent event) { g_errorEvent.store(event); }
