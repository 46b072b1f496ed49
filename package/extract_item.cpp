// Extraction actions: writing one item on disk, into the virtual file table
// or into the package's extracted content; fetching ":ref" data; unpacking
// nested packages; running extracted files; exporting the virtual files.
#include "package/extract.h"

#include "core/crypto.h"
#include "core/file.h"
#include "core/heap.h"
#include "core/list.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/text.h"
#include "core/textenc.h"
#include "core/vars.h"
#include "package/extract_internal.h"
#include "package/extract_paths.h"
#include "package/package.h"
#include "package/packagekey.h"
#include "package/vfs.h"
#include "package/vfsfile.h"
#include "package/vfstable.h"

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
#include <utility>
#include <vector>
#include <plat/crt.h>

using namespace extract_detail;

namespace {

// Takes one item at the package's cursor, works out its destination, reads its bytes or fetches
// them through ":ref", and puts them on disk, into the virtual file table or into the package's
// extracted content. QORPackageWriteExtractedFile drives this: FetchReference and PlaceData share
// one HeapBlock, and RunExtracted follows once the data is placed. Nested and referenced packages
// go back through QORPackageExtract, so an item can start another walk. Pages run before an opener
// is installed wait in a locked list until QOROpenHeldExtractedPages is called. ExportVirtualFiles
// works the other way, from the virtual file table to files.
constexpr DWORD kPageWindowFlags = 0x0211B000u;

// Both hooks are atomic, so a layer above can install one while another thread extracts. Users
// load the pointer once into a local, so the null test and the call see the same value.
std::atomic<QORExtractedPageOpener> g_pageOpener{nullptr};
std::atomic<QORExtractedProgramRunner> g_programRunner{nullptr};

// Pages of items run while no page opener was installed (the package mounted
// at start-up, before the browser host runs): they open once it does.
struct HeldPage {
  // The finished page text, so opening it later does not read the extracted file again.
  std::string html;
  std::string name;
  bool wait = false;  // "wait": the opening holds until the page's window is gone
};
// Guards g_heldPages. It is not held while a page opens, because opener code and message loops may
// come back here and a std::mutex cannot be taken twice by one thread.
std::mutex g_heldPagesLock;
std::vector<HeldPage> g_heldPages;

// Tells data that is already a package image from plain data. The size is tested before the
// compare, so null or very short data gives false without reading past its end.
bool StartsWithMagic(const BYTE* data, DWORD size) {
  return data && size >= sizeof(kPackageMagic) && std::memcmp(data, kPackageMagic, sizeof(kPackageMagic)) == 0;
}

HANDLE CreateTargetFile(const char* destination) {
  // CREATE_ALWAYS creates the file but not its folders, so the parent has to exist first.
  CreateParentDirectory(destination);
  return CreateFileExt(destination, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                       1);
}

// A short write counts as a failure even when the call itself succeeds, so callers may treat true
// as "the whole block is in the file".
bool WriteAll(HANDLE file, const BYTE* data, DWORD size) {
  DWORD written = 0;
  return VFSWriteFile(&written, file, data, size) && written == size;
}

// A destination file while it is written. Unless it was kept, it is removed
// when it closes, also when an exhausted heap throws half way, so that no
// file cut short is left behind. The removal goes through the open handle:
// it needs no memory, which a removal by name may not find.
class TargetFile {
 public:
  explicit TargetFile(const char* destination) : handle_(CreateTargetFile(destination)) {}
  ~TargetFile() { Close(); }
  // The handle has one owner; a copy would close the same handle a second time.
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  bool opened() const { return handle_ && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE handle() const { return handle_; }
  // The file was written whole: closing keeps it.
  void Keep() { keep_ = true; }
  void Close() {
    // Close can run twice, once by hand and once from the destructor, and the open may have
    // failed; in these cases there must be no open handle left to act on.
    if (!opened()) return;
    if (!keep_) {
      FILE_DISPOSITION_INFO drop{TRUE};
      SetFileInformationByHandle(handle_, FileDispositionInfo, &drop, sizeof drop);
    }
    VFSCloseHandle(&handle_);
  }

 private:
  HANDLE handle_;
  bool keep_ = false;
};

bool EndsWithNoCase(const char* text, const char* suffix) {
  size_t n = std::strlen(text), m = std::strlen(suffix);
  // The length test comes first because text + n - m would point before the text for a short name.
  // With "SETUP.EXE" and ".exe", n is 9 and m is 4, so the compare starts at offset 5 and matches
  // in any case.
  return n >= m && _stricmp(text + n - m, suffix) == 0;
}

// Runs an extracted file (exec "immediate"); 0 or 18.
LONG RunExtracted(QORPackageFile* package, const QORItemDirectives* d, const char* destination) {
  bool wait = WordIn(d->exec, "wait");
  bool ok = false;
  if (EndsWithNoCase(destination, ".exe")) {
    QORExtractedProgramRunner runner = g_programRunner.load();
    ok = runner && runner(destination, wait ? TRUE : FALSE);
  } else if (EndsWithNoCase(destination, ".qor") || EndsWithNoCase(destination, ".js") ||
             EndsWithNoCase(destination, ".html")) {
    BYTE* text = nullptr;
    DWORD size = 0;
    if (ReadFileToHeap(destination, &text, &size)) {
      std::string page;
      char head[1024 + MAX_PATH];
      std::snprintf(head, sizeof head,
                    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\r\n<QOR:Initialize />\r\n"
                    "<html><head>\r\n<meta http-equiv=\"Content-Type\" content=\"text/html;charset=UTF-8\">\r\n"
                    "<title>%s</title>\r\n</head><body onload=\"window.external.QORCloseWindow( window.external, "
                    "'', 0 );\">\r\n",
                    destination);
      page = head;
      page += "<script language=\"javascript\" type=\"text/javascript\" defer=\"false\">\r\n\r\n";
      page += "QORLOADER: {\r\n";
      // Appended with its size rather than as a C string, so the file text needs no terminator and
      // is not cut at a zero byte.
      page.append(reinterpret_cast<const char*>(text), size);
      page += "\r\n}";
      page += "\r\n\r\n</script>";
      page += "</body></html>";
      HeapFree(GetProcessHeap(), 0, text);
      ok = true;  // the page was built
      QORExtractedPageOpener opener = g_pageOpener.load();
      if (opener == nullptr) {
        LogPrint("QORPackageWriteFile: \"%s\" opens once the browser host runs", destination);
        // The page is moved into the list and must not be used after this. The lock covers only
        // the insertion.
        std::lock_guard<std::mutex> g(g_heldPagesLock);
        g_heldPages.push_back(HeldPage{std::move(page), destination, wait});
      } else {
        HWND window = opener(page.c_str(), destination, kPageWindowFlags);
        // With "wait" the extraction stops here until the window is gone, while its messages are
        // still handled. The IsWindow test skips the loop for a page that closed itself during
        // opening.
        if (window && wait && IsWindow(window)) RunMessageLoop(window);
      }
    }
  }
  if (ok) return 0;
  return WriteFail(QORPKG_EXTRACT_ERROR_UNABLETOEXECUTE, "Unable to execute package file", package, destination);
}

// Fetches the data of a ":ref" item into data; appends the referenced name
// to the destination. A result code.
LONG FetchReference(const char* pattern, QORPackageFile* package, QORItemDirectives* d, char* destination,
                    const char* encodePattern, const char* keyText, HeapBlock* data) {
  // The fields are taken from a copy, so d->ref keeps its full text for the caller.
  char refText[sizeof d->ref];
  std::memcpy(refText, d->ref, sizeof refText);
  char refPath[MAX_PATH + 1] = {};
  char itemPattern[MAX_PATH + 1] = {};
  char* next = StrExtractField(refText, nullptr, refPath, sizeof refPath, "^ ", "^ ", kFieldQuotes, nullptr);
  StrExtractField(next, nullptr, itemPattern, sizeof itemPattern, "^ ", "^ ", kFieldQuotes, nullptr);
  StrTrimQuotes(refPath);
  StrTrimQuotes(itemPattern);
  if (!refPath[0]) return WriteFail(QORPKG_EXTRACT_ERROR_PARSEREFERENCE, "Unable to parse :ref", package, destination);

  std::string reference = refPath;
  // A path without a colon is relative to the folder of the package file. For package
  // "C:\app\main.qor", the reference "data\a.txt" first becomes "\data\a.txt" and then
  // "C:\app\data\a.txt". A path with a colon is used as it stands.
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

  // Adds only the part after the last backslash, so "C:\app\data\a.txt" adds "\a.txt" to the
  // destination. The name must pass IsPlainExtractName, since it comes from package text and
  // becomes part of a path on disk. False also covers a result that does not fit.
  auto appendName = [&](const char* from) -> bool {
    const char* slash = std::strrchr(from, '\\');
    const char* name = slash ? slash + 1 : from;
    if (!IsPlainExtractName(name)) return false;
    return AppendExtractPath(destination, "\\") && AppendExtractPath(destination, name);
  };

  if (itemPattern[0]) {
    // Tested before the open, so an item that was not asked for does not cost opening the other
    // package.
    if (!MatchWildcardList(pattern, itemPattern, 0)) return kExtractNotSelected;
    QORPackageFile* referenced = QORPackageOpen(reference.c_str(), d->key, package->progress, -1);
    // Closed and freed on every way out (the application package only closed).
    struct ReferencedClose {
      QORPackageFile* p;
      ~ReferencedClose() {
        // Null means the open failed and there is nothing to release. The application package is
        // left alone here because its record is in use beyond this item.
        if (!p || p == QORGetApplicationPackage()) return;
        QORPackageClose(p, nullptr, 0);
        QORPackageFile::Delete(p);
      }
    } referencedClose{referenced};
    if (!referenced) {
      LogPrint("QORPackageWriteFile: [FAILED] Unable to open :ref package \"%s\" - Package: \"%s\", Extract File: "
               "\"%s\"",
               reference.c_str(), package->path, destination);
      return QORPKG_EXTRACT_ERROR_OPENREFERENCEDATA;
    }
    auto templ = std::make_unique<QORItemDirectives>();
    std::memset(templ.get(), 0, sizeof *templ);
    // The template hands this item's key text to the inner walk. It is a secret in heap memory, so
    // it is wiped below before the block is freed.
    CopyCut(templ->key, sizeof templ->key, d->key);
    // No target and no virtual table are given, so the item ends in the referenced package's
    // extracted content. The option value is QORPKG_OPT_KEYTEXT (0x80000000) with
    // QORPKG_OPT_RECURSIVE (0x80): keyText is already a key text and must not be treated as a
    // password again. QORPKG_OPT_EXECUTE is not passed on, so the fetch does not run the item.
    LONG code = QORPackageExtract(referenced, templ.get(), nullptr, nullptr, itemPattern, encodePattern, keyText,
                                  0x80000080u);
    SecureZeroBlock(templ->key, sizeof templ->key);
    // A walk that found nothing leaves no content: the referenced item is missing.
    if (code == 0 && !referenced->extracted) code = QORPKG_EXTRACT_ERROR_READREFERENCEDATA;
    if (code == 0) {
      // The content has to be copied because it belongs to the referenced record, which
      // referencedClose releases when this function returns.
      BYTE* copy = PackageAllocBlock(static_cast<DWORD>(referenced->extractedSize));
      if (!copy) {
        code = QORPKG_EXTRACT_ERROR_ALLOCATEMEMORY;
      } else {
        if (referenced->extractedSize) std::memcpy(copy, referenced->extracted, referenced->extractedSize);
        data->Take(copy, static_cast<DWORD>(referenced->extractedSize));
      }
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

  // Here the name is appended before the pattern and existence checks, so the messages below show
  // the full destination.
  if (!appendName(reference.c_str()))
    return WriteFail(QORPKG_EXTRACT_ERROR_INVALIDTARGETFILE, "Package Extract file name invalid", package,
                     destination);
  if (!MatchWildcardList(pattern, reference.c_str(), 0)) return kExtractNotSelected;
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
  // "forcedump" sends this item to disk although a virtual table is given. The unpack route passes
  // vfs on itself, so the word does not reach the nested items.
  bool toVfs = vfs && !std::strstr(d->file, "forcedump");
  if (std::strstr(d->file, "unpack")) {
    // These words override the flags in the nested image's header before it is opened. For example
    // "plain compress" puts QORPKG_ENCRYPT in clear and QORPKG_COMPRESS in set.
    DWORD set = 0, clear = 0;
    if (WordIn(d->file, "plain")) clear |= QORPKG_ENCRYPT;
    if (WordIn(d->file, "encrypt")) set |= QORPKG_ENCRYPT;
    if (WordIn(d->file, "deflate")) clear |= QORPKG_COMPRESS;
    if (WordIn(d->file, "compress")) set |= QORPKG_COMPRESS;
    bool headerFailed = false;
    PackageRecordOwner owner(OpenImage(data->data, data->size, itemPath, d->key, set, clear, &headerFailed));
    QORPackageFile* nested = owner.package;
    if (!nested) {
      if (headerFailed)
        return WriteFail(QORPKG_EXTRACT_ERROR_INVALIDFILE, "Unable to unpack :file due toQORPackageCheckHeader error",
                         package, destination);
      return WriteFail(QORPKG_EXTRACT_ERROR_INVALIDFILE, "Unable to unpack :file due to QORPackageExtract error",
                       package, destination);
    }
    std::string folder;
    bool ok = true;
    // "root" wins over "absolute" when both are given. With neither, the item's own destination
    // becomes the folder: target "C:\out" and item "\lib" put the nested items under "C:\out\lib".
    if (WordIn(d->file, "root")) {
      folder = target;
    } else if (WordIn(d->file, "absolute")) {
      // The one absolute destination: the item path without its first character.
      folder = itemPath[0] ? itemPath + 1 : "";
      if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
      ok = IsValidAbsoluteExtractFolder(folder);
    } else {
      folder = destination;
    }
    // keyText was already derived from the password, so QORPKG_OPT_KEYTEXT is added to stop the
    // nested walk from deriving it again. The other options go along, including
    // QORPKG_OPT_EXECUTE, so nested items can run too.
    LONG code = ok ? QORPackageExtract(nested, nullptr, vfs, folder.c_str(), pattern, encodePattern, keyText,
                                       options | QORPKG_OPT_KEYTEXT)
                   : QORPKG_EXTRACT_ERROR_INVALIDTARGETFILE;
    if (code)
      return WriteFail(code, "Unable to unpack :file due to QORPackageExtract error", package, destination);
    return 0;
  }

  // The encode pattern is matched against the full destination, not against the item path as
  // stored.
  bool encodeMatch = MatchWildcardList(encodePattern, destination, 0);
  if (StartsWithMagic(data->data, data->size)) {
    if (toVfs) {
      if (!vfs->Put(destination, data->data, data->size))
        return WriteFail(QORPKG_EXTRACT_ERROR_ALLOCATEMEMORY, "Unable Allocate Memory to Package file system", package,
                         destination);
      return 0;
    }
    if (encodeMatch && (options & QORPKG_OPT_ENCRYPT)) {
      // d->key is the key that opens the image now and keyText is the one it gets. This comes
      // before the file is created, so an image that does not open with the old key leaves an
      // existing destination untouched.
      if (!QORPackageUpdatePassword(keyText, &data->size, &data->data, d->key))
        return WriteFail(QORPKG_EXTRACT_ERROR_PREPAREDATA, "Unable to update package password file", package,
                         destination);
    }
    TargetFile file(destination);
    if (!file.opened())
      return WriteFail(QORPKG_EXTRACT_ERROR_CREATEFILE, "Unable to create package file #1", package, destination);
    if (!WriteAll(file.handle(), data->data, data->size))
      return WriteFail(QORPKG_EXTRACT_ERROR_WRITEDATA, "Unable to write data to file", package, destination);
    file.Keep();
    return 0;
  }

  DWORD wrapFlags = 0;
  // Translates option bits into header flags, which have other values: options 0x60 (encrypt 0x20,
  // compress 0x40) give header flags 4 and 2, so wrapFlags is 6.
  if (encodeMatch && (options & QORPKG_OPT_ENCRYPT)) wrapFlags |= QORPKG_ENCRYPT;
  if (encodeMatch && (options & QORPKG_OPT_COMPRESS)) wrapFlags |= QORPKG_COMPRESS;
  if (toVfs) {
    // With no output handle the image is only built in memory; data then holds the wrapped form
    // that Put receives.
    if (wrapFlags && !QORPackageWriteSinglePackage(keyText, nullptr, &data->data, &data->size, wrapFlags))
      return WriteFail(QORPKG_EXTRACT_ERROR_WRITEDATA, "Unable to create package file due to QORPackageWriteSinglePackage",
                       package, destination);
    if (!vfs->Put(destination, data->data, data->size))
      return WriteFail(QORPKG_EXTRACT_ERROR_ALLOCATEMEMORY, "Unable Allocate Memory to Package file system", package,
                       destination);
    return 0;
  }
  TargetFile file(destination);
  if (!file.opened())
    return WriteFail(QORPKG_EXTRACT_ERROR_CREATEFILE, "Unable to create package file #2", package, destination);
  if (wrapFlags) {
    // This call writes the image to the handle itself, so WriteAll is needed only on the branch
    // without wrapping.
    if (!QORPackageWriteSinglePackage(keyText, file.handle(), &data->data, &data->size, wrapFlags))
      return WriteFail(QORPKG_EXTRACT_ERROR_WRITEDATA,
                       "Unable to create package file due to QORPackageWriteSinglePackage", package, destination);
  } else if (!WriteAll(file.handle(), data->data, data->size)) {
    return WriteFail(QORPKG_EXTRACT_ERROR_WRITEDATA, "Unable to write data to file", package, destination);
  }
  // Keep has to come before Close, because Close looks at the mark while the handle is still open.
  file.Keep();
  file.Close();
  DWORD attributes = ExtractFileAttributes(d->file);
  if (attributes) SetFileAttributesA(SkipQORScheme(destination), attributes);
  return 0;
}

}  // namespace

LONG extract_detail::ExportVirtualFiles(QORPackageFile* package, const char* target, const char* pattern, DWORD options,
                                        int* written) {
  *written = 0;
  // The virtual file table belongs to the application package, so any other package exports
  // nothing and reports success with a count of 0.
  if (package != QORGetApplicationPackage()) return 0;
  // Every entry put in place sets the result to 0 again: the last entry
  // written decides.
  LONG result = 0;
  std::string base = QORGetVFSBasePath();
  QORVirtualFiles()->ForEach([&](const char* key, const BYTE* data, DWORD size) {
    // The pattern sees the full key including the base path, while the destination is built
    // without it. A return in this callback ends one entry only; a failure does not stop the
    // export.
    if (!MatchWildcardList(pattern, key, 0)) return;
    if (!target || !*target) {
      if (!SetExtracted(package, data, size)) {
        result = QORPKG_EXTRACT_ERROR_ALLOCATEMEMORY;
        return;
      }
      result = 0;
      ++*written;
      return;
    }
    const char* relative = key;
    // With base "C:\app", the key "C:\app\lib\a.js" becomes "\lib\a.js", so target "D:\out"
    // receives "D:\out\lib\a.js". A key outside the base is kept whole, and
    // QORPackageBuildExtractPath then refuses it if it is absolute.
    if (!base.empty() && _strnicmp(key, base.c_str(), base.size()) == 0) relative = key + base.size();
    char destination[MAX_PATH + 1] = {};
    if (!QORPackageBuildExtractPath(target, relative, destination, options) || !destination[0]) {
      result = QORPKG_EXTRACT_ERROR_CREATEFILE;
      return;
    }
    TargetFile file(destination);
    if (!file.opened()) {
      result = QORPKG_EXTRACT_ERROR_CREATEFILE;
      return;
    }
    if (!WriteAll(file.handle(), data, size)) {
      file.Close();
      LogPrint("QORPackageExtractVFSFile: [FAILED] Unable to write data to file - Extract File: \"%s\"", destination);
      result = QORPKG_EXTRACT_ERROR_WRITEDATA;
      return;
    }
    file.Keep();
    result = 0;
    ++*written;
  });
  return result;
}

// Reads in the order of the stored item: length, open tag, data, close tag. A refused path is
// therefore reported only after the item has been read past, which leaves the cursor on the next
// item if the handler chooses to go on. Placing, running and the "provisional" mark follow.
LONG QORPackageWriteExtractedFile(const char* pattern, QORVFSTable* vfs, QORPackageFile* package,
                                  QORItemDirectives* d, const char* target, const char* itemPath,
                                  const char* encodePattern, char* destination, const char* keyText, DWORD options) {
  bool pathOk = QORPackageBuildExtractPath(target, itemPath, destination, options);
  CallProgress(package, destination);
  bool tagged = package->header.type != QORPKG_TYPE_SINGLE && Tagged(package);

  DWORD length = 0;
  if (package->header.type == QORPKG_TYPE_SINGLE) {
    // A single package has no length field; its data is what lies after the cursor. Size 100 at
    // position 40 gives 60. A cursor at or beyond the end gives 0 instead of an unsigned wrap to a
    // huge length.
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
    // The length comes from the package, so it is compared with what is left before memory is
    // allocated; a false length fails as a read error.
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

  // Replaces the last component, after any ":ref" name was added, so "name" wins over both:
  // "C:\out\a.txt" with name "b.txt" is cut to "C:\out\" and becomes "C:\out\b.txt".
  if (d->fileName[0] && target && *target) {
    char* slash = std::strrchr(destination, '\\');
    if (!slash || !IsPlainExtractName(d->fileName))
      return WriteFail(QORPKG_EXTRACT_ERROR_INVALIDTARGETFILE, "Package Extract file name invalid", package,
                       destination);
    slash[1] = 0;
    if (!AppendExtractPath(destination, d->fileName))
      return WriteFail(QORPKG_EXTRACT_ERROR_INVALIDTARGETFILE, "Package Extract file name invalid", package,
                       destination);
  }

  // Without a target the bytes become the package's extracted content, which is how FetchReference
  // gets its data. Nothing is unpacked, wrapped or run on this route.
  if (!target || !*target) {
    code = SetExtracted(package, data.data, data.size) ? 0 : QORPKG_EXTRACT_ERROR_ALLOCATEMEMORY;
    return WordIn(d->opt, "nofail") ? 0 : code;
  }

  code = PlaceData(pattern, vfs, package, d, target, itemPath, encodePattern, destination, keyText, options, &data);
  // Frees the item's memory before the run, which may last long with "wait". The destination file
  // is closed by now too, since its TargetFile ended with PlaceData.
  data.Reset();
  if (code == 0 && (options & QORPKG_OPT_EXECUTE) && WordIn(d->exec, "immediate"))
    code = RunExtracted(package, d, destination);
  // Recorded whatever the result was, so a file that was placed but failed to run is listed as
  // well. "nofail" then hides the code of placing and running; the earlier returns keep theirs.
  if (WordIn(d->opt, "provisional")) AddTemporaryFile(package, destination);
  return WordIn(d->opt, "nofail") ? 0 : code;
}

BOOL QORPackageWriteSinglePackage(const char* keyText, HANDLE output, BYTE** data, DWORD* size, DWORD flags) {
  // No data is valid only together with size 0, which wraps an empty body.
  if (!data || !size || (*size && !*data)) return 0;
  PackageRecordOwner single(QORPackageFile::Create(QORPKG_TYPE_SINGLE, flags));
  if (!single.package) return 0;
  CopyCut(single.package->key, sizeof single.package->key, keyText);
  BYTE* body = PackageAllocBlock(*size);
  if (!body) return 0;
  if (*size) std::memcpy(body, *data, *size);
  // From here the record owns body, and the returns below release it through single.
  single.package->body = body;
  single.package->size = single.package->capacity = *size;
  DWORD imageSize = 0;
  PackageBlockOwner image(QORPackageBuildImage(single.package, &imageSize), 0);
  if (!image.block) return 0;
  // The wipe size can be set only now, because imageSize is filled by the call that builds the
  // block.
  image.wipe = imageSize;
  if (output && output != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    // Writes from the start and then cuts the file at the image's end, so a file of 500 bytes that
    // receives an image of 300 keeps no old tail.
    if (VFSSetFilePointer(output, 0, 0) == INVALID_SET_FILE_POINTER ||
        !VFSWriteFile(&written, output, image.block, imageSize) || written != imageSize || !VFSSetEndOfFile(output))
      return 0;
  }
  // The caller's block is given up only after the image was built and written. On an earlier
  // failure *data and *size are unchanged.
  PackageFreeBlock(*data, *size);
  *data = image.Release();
  *size = imageSize;
  return 1;
}

// Works on copies of the header and the body and replaces *image and *size as the last step, so a
// failure leaves the caller's image as it was.
BOOL QORPackageUpdatePassword(const char* newKeyText, DWORD* size, BYTE** image, const char* oldKeyText) {
  if (!size || !image || !*image || *size < kPackageHeaderSize) return 0;
  QORPackageHeader header;
  std::memcpy(&header, *image, sizeof header);
  if (std::memcmp(header.magic, kPackageMagic, sizeof(kPackageMagic)) != 0) return 0;
  // Cannot wrap, since the size was checked against the header above. A length of 0 is an image
  // with no body.
  DWORD length = *size - kPackageHeaderSize;
  BYTE* body = PackageAllocBlock(length);
  if (!body) return 0;
  if (length) std::memcpy(body, *image + kPackageHeaderSize, length);
  auto keyLength = [](const char* k) { return k ? static_cast<DWORD>(strnlen(k, kKeyTextMax)) : 0; };
  if (header.flags & QORPKG_ENCRYPT) {
    // The old key must open the package: its Custom field deciphers to plain text.
    if (!BlowfishDecryptWithKey(keyLength(oldKeyText), sizeof header.custom, oldKeyText, header.custom, header.custom,
                                kBlowfishCBC) ||
        !IsPlainTextBuffer(sizeof header.custom, reinterpret_cast<const BYTE*>(header.custom))) {
      PackageFreeBlock(body, length);
      return 0;
    }
    // body is replaced by the result. On null it is not freed here, so the call is relied on to
    // have consumed the old block; the same holds for QORPackageEncryptData below.
    body = QORPackageDecompressData(oldKeyText, body, &length, nullptr);
    if (!body) return 0;
  }
  if (newKeyText) {
    header.flags |= QORPKG_ENCRYPT;
    body = QORPackageEncryptData(body, &length, nullptr, newKeyText);
    if (!body) return 0;
    // The Custom field has to be enciphered with the same new key as the body, because the check
    // above uses it to recognise the key the next time.
    if (!BlowfishEncryptWithKey(keyLength(newKeyText), sizeof header.custom, newKeyText, header.custom, header.custom,
                                kBlowfishCBC)) {
      PackageFreeBlock(body, length);
      return 0;
    }
  } else {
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

// Only stores the hook. Pages already held stay held until QOROpenHeldExtractedPages is called.
void QORSetExtractedPageOpener(QORExtractedPageOpener opener) { g_pageOpener.store(opener); }

int QOROpenHeldExtractedPages() {
  QORExtractedPageOpener opener = g_pageOpener.load();
  if (opener == nullptr) return 0;
  std::vector<HeldPage> held;
  {
    std::lock_guard<std::mutex> g(g_heldPagesLock);
    // Takes the whole list under the lock and opens the pages outside it. A page held while these
    // open goes into the now empty list and waits for the next call.
    held.swap(g_heldPages);
  }
  int opened = 0;
  for (const HeldPage& p : held) {
    if (HWND window = opener(p.html.c_str(), p.name.c_str(), kPageWindowFlags)) {
      ++opened;
      if (p.wait && IsWindow(window)) RunMessageLoop(window);
    } else {
      // A page that could not be opened is logged and dropped, not held again, and is missing from
      // the returned number.
      LogPrint("QORPackageWriteFile: [FAILED] Unable to open the page of package file \"%s\"", p.name.c_str());
    }
  }
  return opened;
}
void QORSetExtractedProgramRunner(QORExtractedProgramRunner runner) { g_programRunner.store(runner); }
