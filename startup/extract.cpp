// Extracting packages and mounting the virtual file system.
#include "startup/extract.h"

#include "core/crypto.h"
#include "core/file.h"
#include "core/heap.h"
#include "core/list.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/text.h"
#include "core/textenc.h"
#include "core/vars.h"
#include "startup/package.h"
#include "startup/package_internal.h"
#include "startup/packagekey.h"
#include "startup/settings.h"
#include "startup/spawn.h"
#include "startup/vfs.h"
#include "startup/vfstable.h"

#include <plat/errors.h>
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/path.h>
#include <plat/user.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>

namespace {

// A tagged package frames each item with these three-character marks: "//{", the path record, then
// for a file the 4-byte length, "//(", the data and ")//", and last "}//". A folder item has only
// the outer pair. The terminating zero of the constants is not part of the mark, since ReadTag
// compares three bytes.
constexpr char kTagOpen[] = "//{";
constexpr char kTagDataOpen[] = "//(";
constexpr char kTagDataClose[] = ")//";
constexpr char kTagClose[] = "}//";
constexpr DWORD kPageWindowFlags = 0x0211B000u;

// Both hooks may be exchanged while an extraction runs. Their users load the pointer once into a
// local, so the null test and the call see the same function.
std::atomic<QORExtractErrorEvent> g_errorEvent{nullptr};
std::atomic<QORExtractedPageOpener> g_pageOpener{nullptr};
// Guards g_appId, which a mount writes and QORGetMountedApplicationId reads. The text is copied in
// and out under the lock, so a reader does not see half of a new id.
std::mutex g_appIdLock;
char g_appId[65];

// Copies at most capacity - 1 characters and terminates the field: with capacity 4, "abcdef"
// becomes "abc". A null text gives an empty field. The capacity must be at least 1, as the
// terminator is always written, and bytes behind it keep their old values.
void CopyCut(char* field, size_t capacity, const char* text) {
  size_t n = text ? strnlen(text, capacity - 1) : 0;
  if (n) std::memcpy(field, text, n);
  field[n] = 0;
}

// Tells whether a pattern can name several items; the item walk stops after its first written file
// when it cannot. Null counts as no wildcard.
bool HasWildcard(const char* pattern) { return pattern && std::strpbrk(pattern, "*?"); }

bool WordIn(const char* list, const char* word) { return StrFindListItem(list, word, FALSE) != nullptr; }

// Reads on from the current position and gives false for a short read as well as for a different
// mark. A mismatch has already used up the three bytes, so callers treat false as the end of the
// walk or as a failed item and do not read on.
BOOL ReadTag(QORPackageFile* package, const char* tag) {
  char got[3];
  return QORPackageReadFile(got, nullptr, package, 3) && std::memcmp(got, tag, 3) == 0;
}

bool Tagged(const QORPackageFile* package) { return (package->header.flags & QORPKG_TAGGED) != 0; }

void CallProgress(QORPackageFile* package, const char* text) {
  if (package->progress) package->progress(package, text, 0);
}

// Appends the path behind the last entry of the package's list. Packages without such a list, and
// empty paths, are passed over silently.
void AddTemporaryFile(QORPackageFile* package, const char* path) {
  if (!package->temporaryFiles || !path || !*path) return;
  LLListInsertString(package->temporaryFiles, path, LLListCount(package->temporaryFiles) + 1, nullptr, nullptr, 0);
}

// A copy of the data as the package's extracted content (a block even for no bytes).
bool SetExtracted(QORPackageFile* package, const BYTE* data, DWORD size) {
  // The copy is made before the old content is freed, so a failed allocation leaves the previous
  // content in place. Because even an empty item gets a block, a null extracted pointer means that
  // nothing was found; FetchReference relies on that.
  BYTE* copy = PackageAllocBlock(size);
  if (!copy) return false;
  if (size) std::memcpy(copy, data, size);
  PackageFreeBlock(package->extracted, package->extracted ? static_cast<size_t>(package->extractedSize) : 0);
  package->extracted = copy;
  package->extractedSize = static_cast<LONG>(size);
  return true;
}

// Only the first two characters count, so "C:name" is a drive form just like "C:\name". An empty
// string fails at the letter test and p[1] is not read.
bool IsDriveForm(const char* p) {
  return ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':';
}

// A local absolute form: after an optional "qor:", two separators, a drive or "file:".
bool IsLocalAbsolute(const char* p) {
  // The prefix is stepped over first, so "qor:C:\a" is judged by "C:\a". A single leading
  // separator is not an absolute form: item paths such as "\lib\a.js" must pass here.
  if (strncasecmp(p, "qor:", 4) == 0) p += 4;
  if (strncasecmp(p, "file:", 5) == 0) return true;
  if ((p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/')) return true;
  return IsDriveForm(p);
}

// A relative item path stays below its folder: no "..", no drive, stream or
// scheme (':'), and not an absolute form.
bool IsContainedRelativePath(const char* path) {
  if (IsLocalAbsolute(path)) return false;
  std::string component;
  for (const char* p = path;; ++p) {
    // The end of the text closes a component like a separator does, so a trailing ".." is caught
    // too. Only a whole component counts: "a\..\b" is refused while "a\..b" passes.
    if (*p == '\\' || *p == '/' || *p == 0) {
      if (component == "..") return false;
      component.clear();
      if (!*p) break;
    } else {
      // A colon at any place ends the test, which covers drives and stream names further down the
      // path as well.
      if (*p == ':') return false;
      component += *p;
    }
  }
  return true;
}

// A plain file name (no separators, drive or wildcard characters, not "." or "..").
bool IsPlainName(const char* name) {
  return name && *name && IsValidFileName(name) && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// The destination buffer must hold MAX_PATH + 1 bytes: up to MAX_PATH characters are accepted,
// plus the terminator. When the text does not fit, nothing is written and the old text stays
// whole.
bool AppendText(char* destination, const char* text) {
  size_t have = std::strlen(destination);
  size_t add = std::strlen(text);
  if (have + add > MAX_PATH) return false;
  std::memcpy(destination + have, text, add + 1);
  return true;
}

// Logs the failure and hands the code back, so that a caller can report and return in one
// statement. WalkFail does the same for the item walk.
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

// Owns one package block and frees it on every way out of a function. It is passed by pointer
// because the password change and the wrapping into a single package exchange both block and size
// in place; the destructor then frees whatever block is there at the end. Take frees the block
// held before.
struct HeapBlock {
  BYTE* data = nullptr;
  DWORD size = 0;
  ~HeapBlock() { Reset(); }
  void Reset() {
    PackageFreeBlock(data, data ? size : 0);
    data = nullptr;
    size = 0;
  }
  void Take(BYTE* block, DWORD length) {
    Reset();
    data = block;
    size = length;
  }
};

// A package record over data held in memory (a nested or referenced image).
QORPackageFile* OpenImage(const BYTE* data, DWORD size, const char* name, const char* keyText, DWORD flagsSet,
                          DWORD flagsClear, bool* headerFailed) {
  // The flag separates a short or refused header from a failed allocation or unreadable contents;
  // both give a null result, but PlaceData logs them with different messages.
  if (headerFailed) *headerFailed = false;
  QORPackageFile* nested = QORPackageFile::Create(kPackageTypeOpening, 0);
  if (!nested) return nullptr;
  CopyCut(nested->path, sizeof nested->path, name);
  // The key text must be in the record before the header check below, which is given nested->key.
  CopyCut(nested->key, sizeof nested->key, keyText);
  // This size test comes before the header copy and the subtraction further down; a shorter image
  // would be read past its end and the body length would wrap around.
  if (size < kPackageHeaderSize) {
    if (headerFailed) *headerFailed = true;
    QORPackageFile::Delete(nested);
    return nullptr;
  }
  std::memcpy(&nested->header, data, kPackageHeaderSize);
  // The changed flags have to be in place before the header check and the preparation of the
  // contents, which both work from them. Clearing comes last, so a flag that is both set and
  // cleared ends up cleared.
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

bool StartsWithMagic(const BYTE* data, DWORD size) {
  return data && size >= sizeof(kPackageMagic) && std::memcmp(data, kPackageMagic, sizeof(kPackageMagic)) == 0;
}

// The parent folder is made first, since creating a file does not create the folders above it. An
// existing file is emptied by CREATE_ALWAYS. Callers test the result against both null and
// INVALID_HANDLE_VALUE.
HANDLE CreateTargetFile(const char* destination) {
  CreateParentDirectory(destination);
  return CreateFileExt(destination, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                       1);
}

// A write that succeeds but stores fewer bytes than asked counts as a failure.
bool WriteAll(HANDLE file, const BYTE* data, DWORD size) {
  DWORD written = 0;
  return VFSWriteFile(&written, file, data, size) && written == size;
}

// Closes a destination file; one whose writing failed is removed, so that no
// file cut short is left behind.
void FinishTargetFile(HANDLE* file, const char* destination, bool written) {
  // The handle is closed before the removal, as an open file without delete sharing cannot be
  // deleted.
  VFSCloseHandle(file);
  if (!written) DeleteFileA(SkipQORScheme(destination));
}

// The length test keeps the pointer from starting before the text when the suffix is the longer
// one.
bool EndsWithNoCase(const char* text, const char* suffix) {
  size_t n = std::strlen(text), m = std::strlen(suffix);
  return n >= m && strcasecmp(text + n - m, suffix) == 0;
}

// Runs an extracted file (exec "immediate"); 0 or 18.
LONG RunExtracted(QORPackageFile* package, const QORItemDirectives* d, const char* destination) {
  bool wait = WordIn(d->exec, "wait");
  bool ok = false;
  // The extension of the destination picks the way to run it: a process for ".exe", a generated
  // page for ".qor", ".js" and ".html". Any other extension leaves ok false and ends in the
  // execute error.
  if (EndsWithNoCase(destination, ".exe")) {
    ok = QORSpawnProcess(destination, wait ? TRUE : FALSE, nullptr);
  } else if (EndsWithNoCase(destination, ".qor") || EndsWithNoCase(destination, ".js") ||
             EndsWithNoCase(destination, ".html")) {
    BYTE* text = nullptr;
    DWORD size = 0;
    if (ReadFileToHeap(destination, &text, &size)) {
      std::string page;
      // The fixed part of the head is well below 1024 characters and a destination has at most
      // MAX_PATH, so the text fits without being cut.
      char head[1024 + MAX_PATH];
      std::snprintf(head, sizeof head,
                    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\r\n<QOR:Initialize />\r\n"
                    "<html><head>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html;charset=UTF-8\">\r\n"
                    "<title>%s</title>\r\n</head><body onload=\"window.external.QORCloseWindow( QORSELFCONTAINERID, "
                    "'', 0 );\">\r\n",
                    destination);
      page = head;
      page += "<script language=\"javascript\" type=\"text/javascript\" defer=\"false\">\r\n\r\n";
      // Wrapping the script in a labelled block lets it end early with a break to that label; a
      // return is not allowed at the top level of a script.
      page += "QORLOADER: {\r\n";
      // Appended by byte count, so a zero byte within the file does not cut the script short.
      page.append(reinterpret_cast<const char*>(text), size);
      page += "\r\n}";
      page += "\r\n\r\n</script>";
      page += "</body></html>";
      HeapFree(GetProcessHeap(), 0, text);
      ok = true;  // the page was built
      QORExtractedPageOpener opener = g_pageOpener.load();
      HWND window = opener ? opener(page.c_str(), destination, kPageWindowFlags) : nullptr;
      // The page closes its own window on load, so the window may be gone by the time the opener
      // returns; hence the IsWindow test before a loop is run for it. Without "wait" the
      // extraction goes on at once.
      if (window && wait && IsWindow(window)) RunMessageLoop(window);
    }
  }
  if (ok) return 0;
  return WriteFail(QORPKG_EXTRACT_ERROR_UNABLETOEXECUTE, "Unable to execute package file", package, destination);
}

// Fetches the data of a ":ref" item into data; appends the referenced name
// to the destination. A result code.
LONG FetchReference(const char* pattern, QORPackageFile* package, QORItemDirectives* d, char* destination,
                    const char* encodePattern, const char* keyText, HeapBlock* data) {
  // The fields are parsed from a copy, so d->ref stays whole when the item is tried again after an
  // error.
  char refText[sizeof d->ref];
  std::memcpy(refText, d->ref, sizeof refText);
  char refPath[MAX_PATH + 1] = {};
  char itemPattern[MAX_PATH + 1] = {};
  // The first field is the path of the referenced file or package, the second an optional item
  // pattern. With a pattern the reference is opened as a package and the item taken out of it;
  // without one the file's own bytes are the data.
  char* next = StrExtractField(refText, nullptr, refPath, sizeof refPath, "^ ", "^ ", kFieldQuotes, nullptr);
  StrExtractField(next, nullptr, itemPattern, sizeof itemPattern, "^ ", "^ ", kFieldQuotes, nullptr);
  StrTrimQuotes(refPath);
  StrTrimQuotes(itemPattern);
  if (!refPath[0]) return WriteFail(QORPKG_EXTRACT_ERROR_PARSEREFERENCE, "Unable to parse :ref", package, destination);

  std::string reference = refPath;
  // A reference without a colon is resolved against the folder of the package. With the package at
  // "C:\app\main.qor", both "lib.js" and "/lib.js" become "\lib.js" and then "C:\app\lib.js".
  if (!std::strchr(refPath, ':')) {
    if (reference[0] == '/') reference[0] = '\\';
    if (reference[0] != '\\') reference = "\\" + reference;
    std::string folder = package->path;
    size_t sep = folder.find_last_of("\\/");
    if (sep == std::string::npos) {
      reference = "/*" + reference + "*/";
      LogPrint("QORPackageWriteFile: [FAILED] Unable adjust relative path :ref file \"%s\" - Package: \"%s\", Extract "
               "File: \"%s\"",
               reference.c_str(), package->path, destination);
    } else {
      reference = folder.substr(0, sep) + reference;
    }
  }

  // Adds only the part after the last backslash to the destination, and only when it is a plain
  // name. A reference can therefore choose the file name below the item's folder but not another
  // folder.
  auto appendName = [&](const char* from) -> bool {
    const char* slash = std::strrchr(from, '\\');
    const char* name = slash ? slash + 1 : from;
    if (!IsPlainName(name)) return false;
    return AppendText(destination, "\\") && AppendText(destination, name);
  };

  if (itemPattern[0]) {
    // Tested before the package is opened, so an item that is not wanted costs no opening and
    // cannot fail on a missing package.
    if (!MatchWildcardList(pattern, itemPattern, 0)) return kExtractNotSelected;
    QORPackageFile* referenced = QORPackageOpen(reference.c_str(), d->key, package->progress, -1);
    if (!referenced) {
      LogPrint("QORPackageWriteFile: [FAILED] Unable to open :ref package \"%s\" - Package: \"%s\", Extract File: "
               "\"%s\"",
               reference.c_str(), package->path, destination);
      return QORPKG_EXTRACT_ERROR_OPENREFERENCEDATA;
    }
    auto templ = std::make_unique<QORItemDirectives>();
    std::memset(templ.get(), 0, sizeof *templ);
    CopyCut(templ->key, sizeof templ->key, d->key);
    // With a null target the walk places the item in referenced->extracted instead of writing a
    // file, which is where the code below picks it up.
    LONG code = QORPackageExtract(referenced, templ.get(), nullptr, nullptr, itemPattern, encodePattern, keyText,
                                  0x80000080u);
    SecureZeroBlock(templ->key, sizeof templ->key);
    // A walk that found nothing leaves no content: the referenced item is missing.
    if (code == 0 && !referenced->extracted) code = QORPKG_EXTRACT_ERROR_READREFERENCEDATA;
    if (code == 0) {
      // The bytes are copied because the referenced record, and its content with it, may be
      // deleted just below.
      BYTE* copy = PackageAllocBlock(static_cast<DWORD>(referenced->extractedSize));
      if (!copy) {
        code = QORPKG_EXTRACT_ERROR_ALLOCATEMEMORY;
      } else {
        if (referenced->extractedSize) std::memcpy(copy, referenced->extracted, referenced->extractedSize);
        data->Take(copy, static_cast<DWORD>(referenced->extractedSize));
      }
    }
    // The application package is a process-wide record that is still in use after this call, so it
    // must be neither closed nor deleted here.
    if (referenced != QORGetApplicationPackage()) {
      QORPackageClose(referenced, nullptr, 0);
      QORPackageFile::Delete(referenced);
    }
    if (code) {
      LogPrint("QORPackageWriteFile: [FAILED] Unable to extract :ref package \"%s\" -> \"%s\" - Package: \"%s\", "
               "Extract File: \"%s\"",
               reference.c_str(), itemPattern, package->path, destination);
      return code;
    }
    if (!appendName(itemPattern))
      return WriteFail(QORPKG_EXTRACT_ERROR_INVALIDTARGETFILE, "Package Extract file name invalid", package,
                       destination);
    return 0;
  }

  if (!appendName(reference.c_str()))
    return WriteFail(QORPKG_EXTRACT_ERROR_INVALIDTARGETFILE, "Package Extract file name invalid", package,
                     destination);
  if (!MatchWildcardList(pattern, reference.c_str(), 0)) return kExtractNotSelected;
  // Tested apart from the read so that a missing file and an unreadable one give different result
  // codes.
  if (!QORFileExists(reference.c_str())) {
    LogPrint("QORPackageWriteFile: [FAILED] Unable to locate :ref file \"%s\" - Package: \"%s\", Extract File: \"%s\"",
             reference.c_str(), package->path, destination);
    return QORPKG_EXTRACT_ERROR_LOCATEREFERENCE;
  }
  BYTE* block = nullptr;
  DWORD size = 0;
  if (!ReadFileToHeap(reference.c_str(), &block, &size)) {
    LogPrint("QORPackageWriteFile: [FAILED] Unable to read :ref file \"%s\" - Package: \"%s\", Extract File: \"%s\"",
             reference.c_str(), package->path, destination);
    return QORPKG_EXTRACT_ERROR_READREFERENCEDATA;
  }
  data->Take(block, size);
  return 0;
}

// Places the data of a file item (step "place" of the writer). A result code.
LONG PlaceData(const char* pattern, QORVFSTable* vfs, QORPackageFile* package, QORItemDirectives* d,
               const char* target, const char* itemPath, const char* encodePattern, char* destination,
               const char* keyText, DWORD options, HeapBlock* data) {
  // Three routes follow: an item marked "unpack" is extracted as a package of its own, data that
  // already is a package is stored without being wrapped again, and other data is stored plain or
  // wrapped as a single package. "forcedump" sends the last two to disk even when a table is
  // given.
  bool toVfs = vfs && !std::strstr(d->file, "forcedump");
  if (std::strstr(d->file, "unpack")) {
    // These words override the flags in the nested header: "plain" and "deflate" clear the
    // encryption and compression bits, "encrypt" and "compress" set them. When both words of a
    // pair are present, clearing wins, because OpenImage applies it last.
    DWORD set = 0, clear = 0;
    if (WordIn(d->file, "plain")) clear |= QORPKG_ENCRYPT;
    if (WordIn(d->file, "encrypt")) set |= QORPKG_ENCRYPT;
    if (WordIn(d->file, "deflate")) clear |= QORPKG_COMPRESS;
    if (WordIn(d->file, "compress")) set |= QORPKG_COMPRESS;
    bool headerFailed = false;
    QORPackageFile* nested = OpenImage(data->data, data->size, itemPath, d->key, set, clear, &headerFailed);
    if (!nested) {
      if (headerFailed)
        return WriteFail(QORPKG_EXTRACT_ERROR_INVALIDFILE, "Unable to unpack :file due toQORPackageCheckHeader error",
                         package, destination);
      return WriteFail(QORPKG_EXTRACT_ERROR_INVALIDFILE, "Unable to unpack :file due to QORPackageExtract error",
                       package, destination);
    }
    std::string folder;
    bool ok = true;
    // The nested items go straight into the target with "root", into the folder named by the item
    // path with "absolute", and otherwise into a folder named like the item itself.
    if (WordIn(d->file, "root")) {
      folder = target;
    } else if (WordIn(d->file, "absolute")) {
      // The one absolute destination: the item path without its first character.
      folder = itemPath[0] ? itemPath + 1 : "";
      if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
      // An item path "\C:\tools\" has become "C:\tools" here. The drive is required, and the rest,
      // "\tools", is checked on its own because the containment check refuses every path with a
      // drive.
      ok = IsDriveForm(folder.c_str()) && IsContainedRelativePath(folder.c_str() + 2);
    } else {
      folder = destination;
    }
    // keyText is already in derived form, so the option bit tells the nested walk to use it as it
    // stands; otherwise it would be derived a second time and give another key.
    LONG code = ok ? QORPackageExtract(nested, nullptr, vfs, folder.c_str(), pattern, encodePattern, keyText,
                                       options | QORPKG_OPT_KEYTEXT)
                   : QORPKG_EXTRACT_ERROR_INVALIDTARGETFILE;
    QORPackageFile::Delete(nested);
    if (code)
      return WriteFail(code, "Unable to unpack :file due to QORPackageExtract error", package, destination);
    return 0;
  }

  // The encode pattern is matched against the full destination, not against the path inside the
  // package.
  bool encodeMatch = MatchWildcardList(encodePattern, destination, 0);
  if (StartsWithMagic(data->data, data->size)) {
    if (toVfs) {
      if (!vfs->Put(destination, data->data, data->size))
        return WriteFail(QORPKG_EXTRACT_ERROR_ALLOCATEMEMORY, "Unable Allocate Memory to Package file system", package,
                         destination);
      return 0;
    }
    // Data that already is a package only changes its key, from the item's key to keyText, and
    // only for a copy on disk. The call replaces the block and the size held in data.
    if (encodeMatch && (options & QORPKG_OPT_ENCRYPT)) {
      if (!QORPackageUpdatePassword(keyText, &data->size, &data->data, d->key))
        return WriteFail(QORPKG_EXTRACT_ERROR_PREPAREDATA, "Unable to update package password file", package,
                         destination);
    }
    HANDLE file = CreateTargetFile(destination);
    if (file == INVALID_HANDLE_VALUE || !file)
      return WriteFail(QORPKG_EXTRACT_ERROR_CREATEFILE, "Unable to create package file #1", package, destination);
    bool ok = WriteAll(file, data->data, data->size);
    FinishTargetFile(&file, destination, ok);
    if (!ok) return WriteFail(QORPKG_EXTRACT_ERROR_WRITEDATA, "Unable to write data to file", package, destination);
    return 0;
  }

  DWORD wrapFlags = 0;
  if (encodeMatch && (options & QORPKG_OPT_ENCRYPT)) wrapFlags |= QORPKG_ENCRYPT;
  if (encodeMatch && (options & QORPKG_OPT_COMPRESS)) wrapFlags |= QORPKG_COMPRESS;
  if (toVfs) {
    // Without an output handle the finished image just replaces the block in data, and that image
    // is what the table receives.
    if (wrapFlags && !QORPackageWriteSinglePackage(keyText, nullptr, &data->data, &data->size, wrapFlags))
      return WriteFail(QORPKG_EXTRACT_ERROR_WRITEDATA, "Unable to create package file due to QORPackageWriteSinglePackage",
                       package, destination);
    if (!vfs->Put(destination, data->data, data->size))
      return WriteFail(QORPKG_EXTRACT_ERROR_ALLOCATEMEMORY, "Unable Allocate Memory to Package file system", package,
                       destination);
    return 0;
  }
  HANDLE file = CreateTargetFile(destination);
  if (file == INVALID_HANDLE_VALUE || !file)
    return WriteFail(QORPKG_EXTRACT_ERROR_CREATEFILE, "Unable to create package file #2", package, destination);
  LONG code = 0;
  if (wrapFlags) {
    if (!QORPackageWriteSinglePackage(keyText, file, &data->data, &data->size, wrapFlags))
      code = WriteFail(QORPKG_EXTRACT_ERROR_WRITEDATA, "Unable to create package file due to QORPackageWriteSinglePackage",
                       package, destination);
  } else if (!WriteAll(file, data->data, data->size)) {
    code = WriteFail(QORPKG_EXTRACT_ERROR_WRITEDATA, "Unable to write data to file", package, destination);
  }
  // The file is closed here, and removed when its writing failed, before its attributes are set; a
  // read-only file is thus complete by the time it gets the mark.
  FinishTargetFile(&file, destination, code == 0);
  if (code) return code;
  DWORD attributes = 0;
  // Found as parts of the text, so the marks may stand together, as in "+r+h".
  if (std::strstr(d->file, "+r")) attributes |= FILE_ATTRIBUTE_READONLY;
  if (std::strstr(d->file, "+h")) attributes |= FILE_ATTRIBUTE_HIDDEN;
  if (std::strstr(d->file, "+s")) attributes |= FILE_ATTRIBUTE_SYSTEM;
  if (attributes) SetFileAttributesA(SkipQORScheme(destination), attributes);
  return 0;
}

// The raw export of the virtual file table (application package only).
LONG ExportVirtualFiles(QORPackageFile* package, const char* target, const char* pattern, DWORD options) {
  // The table belongs to the mounted application, so any other package has nothing to export and
  // the call ends with success.
  if (package != QORGetApplicationPackage()) return 0;
  LONG result = 0;
  LONG firstFailure = 0;
  std::string base = QORGetVFSBasePath();
  QORVirtualFiles()->ForEach([&](const char* key, const BYTE* data, DWORD size) {
    if (!MatchWildcardList(pattern, key, 0)) return;
    // Without a target each match replaces the content before it, so the last matching entry
    // visited is the one that remains.
    if (!target || !*target) {
      if (!SetExtracted(package, data, size)) {
        if (!firstFailure) firstFailure = QORPKG_EXTRACT_ERROR_ALLOCATEMEMORY;
      }
      return;
    }
    const char* relative = key;
    // Table keys start with the base path, which is taken off to get the path below the target:
    // with the base "C:\vfs", the key "C:\vfs\a\b.txt" becomes "\a\b.txt". The base is compared
    // without regard to case.
    if (!base.empty() && strncasecmp(key, base.c_str(), base.size()) == 0) relative = key + base.size();
    char destination[MAX_PATH + 1] = {};
    HANDLE file = INVALID_HANDLE_VALUE;
    // A refused path leaves the handle invalid, so it ends in the same branch as a file that
    // cannot be created. The export then goes on with the next entry.
    if (QORPackageBuildExtractPath(target, relative, destination, options) && destination[0])
      file = CreateTargetFile(destination);
    if (file == INVALID_HANDLE_VALUE || !file) {
      if (!firstFailure) firstFailure = QORPKG_EXTRACT_ERROR_CREATEFILE;
      return;
    }
    bool ok = WriteAll(file, data, size);
    FinishTargetFile(&file, destination, ok);
    if (!ok) {
      LogPrint("QORPackageExtractVFSFile: [FAILED] Unable to write data to file - Extract File: \"%s\"", destination);
      if (!firstFailure) firstFailure = QORPKG_EXTRACT_ERROR_WRITEDATA;
    }
  });
  // The first failure decides, not the last file written.
  return firstFailure ? firstFailure : result;
}

}  // namespace

// Collects one bit for each known word found in the text; other words are ignored, and a text with
// none of them gives 0.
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

// The encodings can be combined: a list with "ansi" and "utf-16" gives 1 | 4 = 5.
DWORD ParseTextEncodingOptions(const char* text) {
  DWORD bits = 0;
  if (WordIn(text, "ansi")) bits |= 1;
  if (WordIn(text, "utf-8")) bits |= 2;
  if (WordIn(text, "utf-16")) bits |= 4;
  return bits;
}

// Splits an item path record into its directives and the bare path. The whole text is first kept
// in d->path, which the error event later receives; what remains in itemPath after the four
// extractions is trimmed and used by the walk as the item's path. The result is always 1.
BOOL QORPackageParseItemDirectives(QORItemDirectives* d, QORPackageFile* package, char* itemPath) {
  CopyCut(d->path, sizeof d->path, itemPath);
  ExtractCallArguments(itemPath, ":opt", d->opt, sizeof d->opt);
  if (std::strstr(d->opt, "spwd")) {
    char copy[sizeof d->opt];
    std::memcpy(copy, d->opt, sizeof copy);
    char value[sizeof d->opt] = {};
    StrExtractField(copy, "spwd", value, sizeof value, "^ :=", "^ ", kFieldCase | kFieldAlone | kFieldQuotes, nullptr);
    StrTrimQuotes(value);
    // A given "spwd" value is turned into key text for this item alone. An empty value, like a
    // missing directive, falls back to the key of the package, or to an empty key when there is no
    // package.
    if (value[0]) {
      char key[kKeyTextSize] = {};
      MakePackageKey(value, key);
      CopyCut(d->key, sizeof d->key, key);
      WipeKeyText(key, sizeof key);
    } else {
      CopyCut(d->key, sizeof d->key, package ? package->key : "");
    }
    // Both buffers hold the password in readable form and are cleared before they go out of scope.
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

// With the target "C:\out" and the item "\lib\a.js" the result is "C:\out\lib\a.js", with the root
// option "C:\out\a.js", and with the file option "C:\out" itself. An empty target gives success
// and leaves the destination untouched. Otherwise the destination is emptied first and stays empty
// on failure, which callers use as a sign. The buffer needs MAX_PATH + 1 bytes.
BOOL QORPackageBuildExtractPath(const char* target, const char* itemPath, char* destination, DWORD options) {
  if (!destination) return 0;
  if (!target || !*target) return 1;
  destination[0] = 0;
  if (!itemPath) itemPath = "";
  std::string result = target;
  // An empty item path or a lone "\" stands for the target itself, so nothing is added and the
  // path checks are not needed.
  if (!(options & QORPKG_OPT_FILE) && itemPath[0] && std::strcmp(itemPath, "\\") != 0) {
    if (!IsContainedRelativePath(itemPath)) return 0;
    if (options & QORPKG_OPT_ROOT) {
      const char* slash = std::strrchr(itemPath, '\\');
      if (slash) {
        if (!IsPlainName(slash + 1)) return 0;
        // The name is appended from its backslash on, so no separator has to be added.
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

LONG QORPackageWriteExtractedFile(const char* pattern, QORVFSTable* vfs, QORPackageFile* package,
                                  QORItemDirectives* d, const char* target, const char* itemPath,
                                  const char* encodePattern, char* destination, const char* keyText, DWORD options) {
  // A refused path is not an error yet: an item unpacked to an absolute folder needs no
  // destination, and that is decided further down, after the content has been read.
  bool pathOk = QORPackageBuildExtractPath(target, itemPath, destination, options);
  CallProgress(package, destination);
  // A single package is one bare body without marks or a length field, so its flags are not asked
  // for tags.
  bool tagged = package->header.type != QORPKG_TYPE_SINGLE && Tagged(package);

  DWORD length = 0;
  if (package->header.type == QORPKG_TYPE_SINGLE) {
    // All bytes from the current position to the end are the content. The comparison keeps the
    // unsigned subtraction from wrapping when the position is at or behind the end.
    length = package->size > package->position ? package->size - package->position : 0;
  } else {
    if (!QORPackageReadFile(&length, nullptr, package, 4))
      return WriteFail(QORPKG_EXTRACT_ERROR_CONTENTLENGTH, "Unable to read Content Length", package, destination);
    if (tagged && !ReadTag(package, kTagDataOpen))
      return WriteFail(QORPKG_EXTRACT_ERROR_OPENTAG, "Unable to read Content Open TAG", package, destination);
  }

  HeapBlock data;
  LONG code = 0;
  if (!d->ref[0]) {
    // The length comes from the package, so it is held against the bytes that are left before
    // memory is asked for; a damaged length fails here instead of causing a huge allocation.
    BYTE* block = length <= PackageRemaining(package) ? PackageAllocBlock(length) : nullptr;
    if (!block || !QORPackageReadFile(block, nullptr, package, length)) {
      PackageFreeBlock(block, 0);
      return WriteFail(QORPKG_EXTRACT_ERROR_READDATA, "Unable to read Content", package, destination);
    }
    data.Take(block, length);
  } else {
    // A reference item carries no data of its own; any bytes it has are passed.
    if (!package->Skip(length))
      return WriteFail(QORPKG_EXTRACT_ERROR_READDATA, "Unable to read Content", package, destination);
    if (pathOk) {
      code = FetchReference(pattern, package, d, destination, encodePattern, keyText, &data);
      // An item that is not selected is only remembered at this point, because its close mark
      // still has to be read; other codes end the item at once.
      if (code && code != kExtractNotSelected) return code;
    }
  }

  // The close tag is read for a reference that does not match too, so the walk
  // stays on the item boundaries.
  if (tagged && !ReadTag(package, kTagDataClose))
    return WriteFail(QORPKG_EXTRACT_ERROR_CLOSETAG, "Unable to read Content Close TAG", package, destination);
  if (code == kExtractNotSelected) return code;

  // An unpacked item with "absolute" names its own folder and needs no destination.
  bool absoluteUnpack = std::strstr(d->file, "unpack") && WordIn(d->file, "absolute");
  if (!pathOk && !absoluteUnpack)
    return WriteFail(QORPKG_EXTRACT_ERROR_CREATEFILE, "Item path leaves the extraction folder", package, itemPath);

  if (d->fileName[0] && target && *target) {
    char* slash = std::strrchr(destination, '\\');
    // The "name" directive replaces the last part of the destination: "C:\out\a.js" with the name
    // "b.js" becomes "C:\out\b.js". The name must be plain, so it cannot move the file to another
    // folder.
    if (!slash || !IsPlainName(d->fileName))
      return WriteFail(QORPKG_EXTRACT_ERROR_INVALIDTARGETFILE, "Package Extract file name invalid", package,
                       destination);
    slash[1] = 0;
    if (!AppendText(destination, d->fileName))
      return WriteFail(QORPKG_EXTRACT_ERROR_INVALIDTARGETFILE, "Package Extract file name invalid", package,
                       destination);
  }

  // Without a target the bytes become the package's own content, to be picked up by the caller.
  if (!target || !*target) {
    code = SetExtracted(package, data.data, data.size) ? 0 : QORPKG_EXTRACT_ERROR_ALLOCATEMEMORY;
    // "nofail" turns a failed placing into success so that the walk goes on. Errors in reading the
    // item have returned earlier and are not hidden by it.
    return WordIn(d->opt, "nofail") ? 0 : code;
  }

  code = PlaceData(pattern, vfs, package, d, target, itemPath, encodePattern, destination, keyText, options, &data);
  // Frees the content before the file is run, as a run with "wait" may hold this function for
  // long.
  data.Reset();
  // An item runs only when the caller allows it, its directive asks for it and the file has been
  // placed completely.
  if (code == 0 && (options & QORPKG_OPT_EXECUTE) && WordIn(d->exec, "immediate"))
    code = RunExtracted(package, d, destination);
  // Recorded even when placing or running has failed, so the list may name files that do not
  // exist.
  if (WordIn(d->opt, "provisional")) AddTemporaryFile(package, destination);
  return WordIn(d->opt, "nofail") ? 0 : code;
}

// Builds a single package from *data and replaces the block and size with the finished image; with
// a valid output handle the image is written there too. On any failure *data and *size are left as
// they were, so the caller still owns its old block. Empty data may come with a null block.
BOOL QORPackageWriteSinglePackage(const char* keyText, HANDLE output, BYTE** data, DWORD* size, DWORD flags) {
  if (!data || !size || (*size && !*data)) return 0;
  QORPackageFile* single = QORPackageFile::Create(QORPKG_TYPE_SINGLE, flags);
  if (!single) return 0;
  CopyCut(single->key, sizeof single->key, keyText);
  BOOL ok = 0;
  BYTE* body = PackageAllocBlock(*size);
  if (body) {
    // The package record gets its own copy of the body, because the caller's block has to survive
    // until the image is known to be good.
    if (*size) std::memcpy(body, *data, *size);
    single->body = body;
    single->size = single->capacity = *size;
    DWORD imageSize = 0;
    BYTE* image = QORPackageBuildImage(single, &imageSize);
    if (image) {
      ok = 1;
      if (output && output != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        // Written from the start of the file and cut off behind the image, so that bytes of longer
        // earlier content do not remain at the end.
        ok = VFSSetFilePointer(output, 0, 0) != INVALID_SET_FILE_POINTER &&
             VFSWriteFile(&written, output, image, imageSize) && written == imageSize && VFSSetEndOfFile(output);
      }
      if (ok) {
        PackageFreeBlock(*data, *size);
        *data = image;
        *size = imageSize;
      } else {
        PackageFreeBlock(image, imageSize);
      }
    }
  }
  QORPackageFile::Delete(single);
  return ok;
}

// Exchanges the key of a package image held in memory: header and body are opened with the old
// key, closed with the new one and joined in a new block. The caller's image is replaced only at
// the very end, so after a failure it is unchanged. A null new key leaves the package unencrypted;
// an empty text is not null and still encrypts.
BOOL QORPackageUpdatePassword(const char* newKeyText, DWORD* size, BYTE** image, const char* oldKeyText) {
  if (!size || !image || !*image || *size < kPackageHeaderSize) return 0;
  QORPackageHeader header;
  std::memcpy(&header, *image, sizeof header);
  if (std::memcmp(header.magic, kPackageMagic, sizeof(kPackageMagic)) != 0) return 0;
  // Cannot wrap around, since images shorter than the header were refused above.
  DWORD length = *size - kPackageHeaderSize;
  BYTE* body = PackageAllocBlock(length);
  if (!body) return 0;
  if (length) std::memcpy(body, *image + kPackageHeaderSize, length);
  // Key lengths stop at kKeyTextMax, and a null key has the length 0.
  auto keyLength = [](const char* k) { return k ? static_cast<DWORD>(strnlen(k, kKeyTextMax)) : 0; };
  if (header.flags & QORPKG_ENCRYPT) {
    // The old key must open the package: its Custom field deciphers to plain text.
    if (!BlowfishDecryptWithKey(keyLength(oldKeyText), sizeof header.custom, oldKeyText, header.custom, header.custom,
                                kBlowfishCBC) ||
        !IsPlainTextBuffer(sizeof header.custom, reinterpret_cast<const BYTE*>(header.custom))) {
      PackageFreeBlock(body, length);
      return 0;
    }
    body = QORPackageDecompressData(oldKeyText, body, &length, nullptr);
    if (!body) return 0;
  }
  if (newKeyText) {
    header.flags |= QORPKG_ENCRYPT;
    body = QORPackageEncryptData(body, &length, nullptr, newKeyText);
    if (!body) return 0;
    // The Custom field is enciphered apart from the body, so it has to change to the new key too;
    // otherwise the next opening would fail the plain-text check on it.
    if (!BlowfishEncryptWithKey(keyLength(newKeyText), sizeof header.custom, newKeyText, header.custom, header.custom,
                                kBlowfishCBC)) {
      PackageFreeBlock(body, length);
      return 0;
    }
  } else {
    // Header and body must agree: the body is in the clear here, so the flag has to go as well.
    header.flags &= ~QORPKG_ENCRYPT;
  }
  BYTE* out = PackageAllocBlock(static_cast<size_t>(length) + kPackageHeaderSize);
  if (!out) {
    PackageFreeBlock(body, length);
    return 0;
  }
  std::memcpy(out, &header, sizeof header);
  if (length) std::memcpy(out + kPackageHeaderSize, body, length);
  PackageFreeBlock(body, length);
  PackageFreeBlock(*image, *size);
  *image = out;
  *size = length + kPackageHeaderSize;
  return 1;
}

// Asks the installed event what to do about a failure. Nonzero makes the caller carry on: a file
// item is tried again, a folder that could not be made is passed over. Without a handler or an
// event the answer is 0 and the failure stands.
DWORD QORPackageExtractProgress(QORPackageFile* package, const char* destination, const QORItemDirectives* d,
                                DWORD code) {
  if (!package || !package->extractErrorHandler) return 0;
  QORExtractErrorEvent event = g_errorEvent.load();
  if (!event) return 0;
  return event(package->extractErrorHandler, code, destination ? destination : "", d ? d->path : "", package->owner);
}

// Walks the items from the start, or handles the one body of a single package, and writes what the
// pattern selects to the target folder, to the table vfs or, without a target, into
// package->extracted. Nested packages call it again, from PlaceData for "unpack" items and from
// the recursive search below. The read position is put back before it returns from a walk.
LONG QORPackageExtract(QORPackageFile* package, const QORItemDirectives* directiveTemplate, QORVFSTable* vfs,
                       const char* targetIn, const char* pattern, const char* encodePattern, const char* password,
                       DWORD options) {
  if (!package || !PackageInMemory(package)) return kExtractNoPackage;
  std::string targetText = targetIn ? targetIn : "";
  // One trailing separator is dropped because QORPackageBuildExtractPath puts its own between
  // target and item.
  if (!targetText.empty() && (targetText.back() == '\\' || targetText.back() == '/')) targetText.pop_back();
  const char* target = targetIn ? targetText.c_str() : nullptr;
  char keyText[kKeyTextSize] = {};
  // The password is either finished key text, as in nested calls, or a plain password from which
  // the key is derived here. With neither the key text stays empty.
  if (options & QORPKG_OPT_KEYTEXT)
    CopyCut(keyText, sizeof keyText, password);
  else if (password)
    MakePackageKey(password, keyText);
  // Clears the key text on every return from here on, including the early one for the raw export.
  struct KeyWipe {
    char* k;
    ~KeyWipe() { WipeKeyText(k, kKeyTextSize); }
  } keyWipe{keyText};

  if (options & QORPKG_OPT_RAWVFS) return ExportVirtualFiles(package, target, pattern, options);

  // The walk uses the package's own read position; it is saved so that a caller that was reading
  // the same package finds its place again.
  DWORD saved = package->position;
  package->position = 0;
  LONG result = 0;
  auto d = std::make_unique<QORItemDirectives>();
  char destination[MAX_PATH + 1];
  bool wildcard = HasWildcard(pattern);

  if (package->header.type == QORPKG_TYPE_SINGLE) {
    for (;;) {
      if (directiveTemplate)
        *d = *directiveTemplate;
      else
        std::memset(d.get(), 0, sizeof *d);
      // The body of a single package has no path, so a path from the template must not reach the
      // error event.
      d->path[0] = 0;
      destination[0] = 0;
      result = QORPackageWriteExtractedFile(pattern, vfs, package, d.get(), target, "", encodePattern, destination,
                                            keyText, options);
      if (result == 0 || result == kExtractNotSelected) break;
      // The event may ask for another try, which then reads the body again from position 0.
      if (!QORPackageExtractProgress(package, destination, d.get(), static_cast<DWORD>(result))) break;
      package->position = 0;
    }
    // A single package left out by the pattern is an empty result, not an error.
    if (result == kExtractNotSelected) result = 0;
  } else {
    bool tagged = Tagged(package);
    bool recursive = (options & QORPKG_OPT_RECURSIVE) != 0;
    bool stop = false;
    while (!stop && result == 0) {
      CallProgress(package, "");
      if (tagged) {
        char tag[3];
        if (!QORPackageReadFile(tag, nullptr, package, 3)) break;  // the normal end of the items
        if (std::memcmp(tag, kTagOpen, 3) != 0) {
          result = WalkFail(QORPKG_EXTRACT_ERROR_OPENTAG, "Unable to read Open TAG", package, target);
          break;
        }
      }
      char* rawPath = nullptr;
      char type[2];
      // An untagged package has no end mark, so a failed read here is its normal end and gives 0.
      // In a recursive search the same end gives an error code, which tells the outer walk that
      // the item was not found in this nested package. In a tagged package an open mark without a
      // path record is damage.
      if (!QORPackageReadPathRecord(package, &rawPath, type, nullptr)) {
        if (tagged)
          result = WalkFail(QORPKG_EXTRACT_ERROR_CLOSETAG, "Unable to read Close TAG", package, target);
        else if (recursive)
          result = WalkFail(QORPKG_EXTRACT_ERROR_RELATIVEPATH, "Unable to read relative path", package, target);
        break;
      }
      LONG pathLength = static_cast<LONG>(std::strlen(rawPath));
      LONG growth = 0;
      rawPath = ExpandVariables(nullptr, rawPath, &pathLength, &growth, kExpandGrow);
      // Takes ownership only after the expansion, since that call may return another block than it
      // was given. The block is freed at the end of each pass, on the breaks too.
      std::unique_ptr<char, void (*)(char*)> pathOwner(rawPath, [](char* p) {
        if (p) HeapFree(GetProcessHeap(), 0, p);
      });
      if (!rawPath) {
        result = WalkFail(QORPKG_EXTRACT_ERROR_PARSEDIRECTIVES, "Unable to parse directives", package, target);
        break;
      }
      // The directives start afresh for every item, so nothing set by one item carries over to the
      // next.
      if (directiveTemplate)
        *d = *directiveTemplate;
      else
        std::memset(d.get(), 0, sizeof *d);
      if (!QORPackageParseItemDirectives(d.get(), package, rawPath)) {
        result = WalkFail(QORPKG_EXTRACT_ERROR_PARSEDIRECTIVES, "Unable to parse directives", package, target);
        break;
      }
      const char* itemPath = rawPath;
      // A reference item takes its name from the referenced file, so it passes here whatever its
      // path is; FetchReference matches the real name and answers kExtractNotSelected when it is
      // not wanted.
      bool selected = d->ref[0] || MatchWildcardList(pattern, itemPath, 0);
      bool isFile = type[0] == '1';

      if (selected && !isFile) {
        if (target) {
          destination[0] = 0;
          // The result is not needed: the destination was emptied above and stays empty when the
          // path is refused.
          QORPackageBuildExtractPath(target, itemPath, destination, options);
          if (destination[0] && std::strstr(d->opt, "provisional")) AddTemporaryFile(package, destination);
          bool made = destination[0] != 0;
          // With a table no folder is made on disk, unless "forcedump" sends the item there.
          if (made && (!vfs || std::strstr(d->file, "forcedump"))) made = CreateFolderPath(destination) != 0;
          if (!made && !QORPackageExtractProgress(package, destination, d.get(), 0)) {
            LogPrint("QORPackageExtract: [FAILED] Unable to create Folder: \"%s\" - Package: \"%s\", Extract To: "
                     "\"%s\"",
                     destination, package->path, target);
            result = QORPKG_EXTRACT_ERROR_CREATEFOLDER;
            break;
          }
        }
      } else if (selected) {
        // The mark lies behind the path record, so another try reads length and data again but
        // keeps the parsed directives.
        DWORD mark = package->position;
        for (;;) {
          destination[0] = 0;
          LONG code = QORPackageWriteExtractedFile(pattern, vfs, package, d.get(), target, itemPath, encodePattern,
                                                   destination, keyText, options);
          if (code == 0) {
            // A pattern without wildcards names one item, so the search ends with the first file
            // written.
            if (!wildcard) stop = true;
            break;
          }
          // The item's data has been read past by now, so the walk can go on with its close mark.
          if (code == kExtractNotSelected) break;
          if (!QORPackageExtractProgress(package, destination, d.get(), static_cast<DWORD>(code))) {
            result = code;
            break;
          }
          package->position = mark;
        }
        if (result || stop) break;
      } else if (isFile) {
        DWORD length = 0;
        if (!QORPackageReadFile(&length, nullptr, package, 4)) {
          result = WalkFail(QORPKG_EXTRACT_ERROR_CONTENTLENGTH, "Unable to read Content Length", package, target);
          break;
        }
        if (tagged && !ReadTag(package, kTagDataOpen)) {
          result = WalkFail(QORPKG_EXTRACT_ERROR_CLOSETAG, "Unable to read Close TAG", package, target);
          break;
        }
        size_t prefix = std::strlen(itemPath);
        // Looks for a pattern that reaches into a nested package: for the item "\lib.qor" the
        // pattern "\lib.qor\a.js" matches on the first 8 characters and leaves "\a.js" for the
        // search inside. An empty item path would match everything and is left out.
        if (recursive && pattern && prefix && strncasecmp(pattern, itemPath, prefix) == 0) {
          BYTE* block = length <= PackageRemaining(package) ? PackageAllocBlock(length) : nullptr;
          if (!block || !QORPackageReadFile(block, nullptr, package, length)) {
            PackageFreeBlock(block, 0);
            result = WalkFail(QORPKG_EXTRACT_ERROR_READDATA, "Unable to read file data", package, target);
            break;
          }
          HeapBlock nestedData;
          nestedData.Take(block, length);
          QORPackageFile* nested = OpenImage(nestedData.data, nestedData.size, itemPath, d->key, 0, 0, nullptr);
          // An item that cannot be opened as a package is simply passed over; its data has already
          // been read, so the position is right for the next item. A failed search inside is
          // passed over in the same way.
          if (nested) {
            LONG code = QORPackageExtract(nested, nullptr, vfs, target, pattern + prefix, encodePattern, keyText,
                                          options | QORPKG_OPT_KEYTEXT);
            if (code == 0) {
              if (nested->extracted) {
                PackageFreeBlock(package->extracted,
                                 package->extracted ? static_cast<size_t>(package->extractedSize) : 0);
                package->extracted = nested->extracted;
                package->extractedSize = nested->extractedSize;
                // The content now belongs to the outer package. The nested record must let go of
                // it before it is deleted, or the block would be released with it.
                nested->extracted = nullptr;
                nested->extractedSize = 0;
              }
              stop = true;
            }
            QORPackageFile::Delete(nested);
          }
        } else if (!package->Skip(length)) {
          result = WalkFail(QORPKG_EXTRACT_ERROR_SKIPDATA, "Unable to Skip File Data", package, target);
          break;
        }
        if (tagged && !ReadTag(package, kTagDataClose)) {
          result = WalkFail(QORPKG_EXTRACT_ERROR_CLOSETAG, "Unable to read Close TAG", package, target);
          break;
        }
        if (stop) break;
      }
      // Reached by folders, unselected items and files written under a wildcard pattern. Reading
      // the mark here puts the position on the next item.
      if (tagged && !ReadTag(package, kTagClose)) {
        result = WalkFail(QORPKG_EXTRACT_ERROR_CLOSETAG, "Unable to read Close TAG", package, target);
        break;
      }
    }
  }
  SecureZeroBlock(d->key, sizeof d->key);
  package->position = saved;
  return result;
}

// Extracts the whole package into a staging table and joins it with the live one only on success,
// then settles which package is the application package. Option bit 1 adds to the mounted files
// instead of replacing them.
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
  // Null, an empty text and a lone separator all mean the base folder itself. Anything longer must
  // start with exactly one separator and stay below the base: "\app" is accepted, "app", "\\app"
  // and "\a\..\b" are refused.
  if (mountFolder && std::strlen(mountFolder) > 1) {
    bool lead = mountFolder[0] == '\\' || mountFolder[0] == '/';
    bool doubled = mountFolder[1] == '\\' || mountFolder[1] == '/';
    if (!lead || doubled || !IsContainedRelativePath(mountFolder)) {
      LogPrint("MountPackageToVFS: [FAILED] \"%s\" - Invalid mount folder \"%s\"", package->path, mountFolder);
      return FALSE;
    }
    destination += mountFolder;
  }
  if (destination.size() >= MAX_PATH) return FALSE;

  bool replace = !(options & 1);
  QORVFSTable* table = QORVirtualFiles();
  // The items are collected apart from the live table, so a mount that fails halfway can be
  // discarded without leaving some of its files visible.
  auto stage = std::make_unique<QORVFSTable>();
  table->BeginStage(stage.get(), replace);
  // The execute option lets items marked "immediate" run during the extraction, which is before
  // the stage is committed to the live table.
  LONG code = QORPackageExtract(package, nullptr, stage.get(), destination.c_str(), "*", nullptr, "",
                                QORPKG_OPT_EXECUTE);
  if (code != 0) {
    table->DiscardStage();
    LogPrint("MountPackageToVFS: [FAILED] \"%s\" - Extraction failed (%d)", package->path, static_cast<int>(code));
    return FALSE;
  }
  table->CommitStage(replace);

  QORPackageFile* previous = QORGetApplicationPackage();
  // When adding, the first mounted package remains the application package and later ones only
  // contribute files.
  if (!replace) {
    if (!previous) QORSetApplicationPackage(package);
  } else {
    // A previous application package may still be held by a script object:
    // its body is wiped but the record stays valid.
    if (previous && previous != package) previous->Wipe();
    QORSetApplicationPackage(package);
  }
  {
    // The id is taken from the package mounted last, also when it was only added and another one
    // stays the application package.
    std::lock_guard<std::mutex> g(g_appIdLock);
    CopyCut(g_appId, sizeof g_appId, package->custom);
  }
  if (!ApplicationSettings()->vfsRawAccess) {
    if (QORPackageFile* app = QORGetApplicationPackage()) QORPackageClose(app, nullptr, 0);
  }
  LogPrint("MountPackageToVFS: [OK] \"%s\" -> \"%s\"", package->path, destination.c_str());
  return TRUE;
}

// Gives the id cut to the size of the buffer, or an empty text before the first mount.
void QORGetMountedApplicationId(char* out, size_t size) {
  if (!out || !size) return;
  std::lock_guard<std::mutex> g(g_appIdLock);
  CopyCut(out, size, g_appId);
}

// Setting null removes the event again; failures then stop an extraction without a question.
void QORSetExtractErrorEvent(QORExtractErrorEvent event) { g_errorEvent.store(event); }
void QORSetExtractedPageOpener(QORExtractedPageOpener opener) { g_pageOpener.store(opener); }
