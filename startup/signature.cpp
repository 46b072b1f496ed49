// Reading and writing the signature resource of an executable.
#include "startup/signature.h"
#include "core/pathurl.h"

#include "core/fileext.h"

#include <plat/crt.h>
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/module.h>
#include <plat/path.h>
#include <plat/resource.h>
#include <plat/thread.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/crypto_key.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/textenc.h"
#include "startup/brand.h"
#include "startup/globals.h"
#include "startup/loaderpage.h"
#include "package/package.h"
#include "package/packagekey.h"
#include "startup/settings.h"
#include "startup/update_guard.h"
#include "package/vfs.h"

namespace {

// Reads and writes the signature resource that lets an executable carry its own settings and an
// attached package, script or page. The resource holds the attachment, then a marker block with a
// seal, then a record of fixed size, so readers work from its end. QORHSSign pads, enciphers and
// then seals. The readers go the other way: the settings are deciphered with the built-in key, the
// seal is compared over the stored bytes, and only then is the attachment deciphered in place.
// Settings accepted at start-up go into the shared application and package records.
constexpr const char* kSigType = "QORSIGNATURE";
constexpr const char* kSigName = "IDR_QORHSBASE";
// Used by two nested loops: when PutSignature runs an update of its own, each of its five tries
// can include five tries inside EndUpdateResourceExt.
constexpr int kAttempts = 5;
constexpr DWORD kRetryWait = 1000;
constexpr DWORD kEndRetryWait = 500;
constexpr int kCbc = 1;

// Reads a little-endian number byte by byte, so p needs no alignment: the bytes 34 12 00 00 give
// 0x1234. Widening to uint32_t first keeps the shift by 24 out of the sign bit of an int.
LONG Get32(const BYTE* p) {
  return static_cast<LONG>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}
void Put32(BYTE* p, LONG v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(u >> (8 * i));
}

// A key text held on the heap and wiped when it goes.
struct KeyText {
  char* text;
  // A failed allocation raises an exception instead of returning null, so users of text need no
  // test. The zero fill makes it an empty string until a key is written.
  KeyText() : text(static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY | HEAP_GENERATE_EXCEPTIONS, kKeyTextSize))) {}
  ~KeyText() {
    WipeKeyText(text, kKeyTextSize);
    HeapFree(GetProcessHeap(), 0, text);
  }
  // Not copyable: two objects with the same pointer would wipe and free it twice.
  KeyText(const KeyText&) = delete;
  KeyText& operator=(const KeyText&) = delete;
};

// The record on the heap, its secrets wiped when it goes.
struct HeapRecord {
  QORHSSignatureRecord* r;
  HeapRecord()
      : r(static_cast<QORHSSignatureRecord*>(
            HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY | HEAP_GENERATE_EXCEPTIONS, sizeof(QORHSSignatureRecord)))) {}
  ~HeapRecord() {
    r->WipeSecrets();
    HeapFree(GetProcessHeap(), 0, r);
  }
  HeapRecord(const HeapRecord&) = delete;
  HeapRecord& operator=(const HeapRecord&) = delete;
};

// A heap buffer wiped and freed when it goes.
struct WipedBuffer {
  // Set data and size together: size decides how many bytes are wiped. The memory must come from
  // the process heap, because Reset returns it there.
  BYTE* data = nullptr;
  DWORD size = 0;
  ~WipedBuffer() { Reset(); }
  void Reset() {
    if (data) {
      volatile BYTE* p = data;
      for (DWORD i = 0; i < size; ++i) p[i] = 0;
      HeapFree(GetProcessHeap(), 0, data);
    }
    data = nullptr;
    size = 0;
  }
};

// Derives the key from the password inside the record. key must have room for kKeyTextSize bytes.
void MakeAttachmentKey(const QORHSSignatureRecord& record, char* key) {
  char password[sigfield::kPasswordSize];
  std::memcpy(password, record.settings() + sigfield::kPassword, sizeof password);
  // The field may be filled to its last byte, so the local copy is terminated here before it is
  // used as a string.
  password[sizeof password - 1] = 0;
  key[0] = 0;
  MakePackageKey(password, key);
  WipeKeyText(password, sizeof password);
}

// The key of the seal and the marker block: the attachment key of a record
// that names a password; otherwise the built-in key, never the password of
// the settings in force, so that the process reading a record finds the key
// that the process writing it used.
void MakeSealKey(const QORHSSignatureRecord& record, char* key) {
  if (record.settings()[sigfield::kPassword] != 0) {
    MakeAttachmentKey(record, key);
  } else {
    GetBuiltInKeyText(key);
  }
}

// Works in place and takes the key's length from its NUL. Decipher must use the same mode and key
// text to undo it.
BOOL Encipher(const char* key, BYTE* data, DWORD size) {
  return BlowfishEncryptWithKey(static_cast<DWORD>(std::strlen(key)), size, key, data, data, kCbc);
}
BOOL Decipher(const char* key, BYTE* data, DWORD size) {
  return BlowfishDecryptWithKey(static_cast<DWORD>(std::strlen(key)), size, key, data, data, kCbc);
}

// The executable's path. Lower case is used only in log lines: file names
// here are case-sensitive, so a lowered path could name no file at all.
std::string ExecutablePath() {
  char path[MAX_PATH + 1] = {};
  GetModuleFileNameA(nullptr, path, MAX_PATH);
  return path;
}
std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // char above 127 can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Where the attachment lies in a resource, checked against its size; the
// padding is deciphered (flag 2) and removed. false for any field that does
// not fit.
bool LocateAttachment(const QORHSSignatureRecord& record, BYTE* resource, DWORD size, const char* key, BYTE** start,
                      DWORD* length) {
  LONG len = record.attachmentLength();
  DWORD marker = (record.flags() & kSigFlagMarkerBlock) ? kSignatureMarkerBlockSize : 0;
  // Testing the size first keeps the unsigned subtraction below from wrapping to a huge room.
  if (len <= 0 || size < kSignatureRecordSize + marker) return false;
  DWORD room = size - kSignatureRecordSize - marker;
  if (static_cast<DWORD>(len) > room) return false;
  // The attachment ends where the marker block, or without one the record, begins. With a room of
  // 24 bytes and a length of 16 it starts at offset 8.
  BYTE* p = resource + (room - static_cast<DWORD>(len));
  if (record.flags() & kSigFlagEnciphered) {
    // Deciphers inside the caller's resource, so this may run only once per copy and only after
    // ContentSealed, whose seal covers the bytes as stored.
    if (len % 8 != 0 || !Decipher(key, p, static_cast<DWORD>(len))) return false;
  }
  // The last byte tells how many padding bytes to drop: a length of 16 ending in 3 leaves 13 bytes
  // of content. The upper bound by len keeps the result from going below zero.
  BYTE pad = p[len - 1];
  if (pad < 1 || pad > 8 || pad > len) return false;
  *start = p;
  *length = static_cast<DWORD>(len) - pad;
  return true;
}

// The marker block carries the seal of the signature after the marker text
// and its NUL: an HMAC-SHA-256, under the seal key, of the attachment as
// stored followed by the record as stored. The block is enciphered with the
// seal key.
constexpr DWORD kSealOffset = 48;
// 48 + 32 = 80 bytes, ten whole cipher blocks. In CBC mode a block depends only on itself and the
// ciphertext before it, so the head can be deciphered without the rest.
constexpr DWORD kSealedHead = kSealOffset + kHMACSHA256Size;  // a multiple of 8: deciphered alone

// storedRecord must be the record with its settings already enciphered, since ContentSealed hashes
// it as it lies in the resource. The order of the pieces must match there too.
BOOL SealOf(const char* key, const BYTE* attachment, DWORD attachmentLength, const BYTE* storedRecord,
            uint8_t seal[kHMACSHA256Size]) {
  const DigestPiece pieces[] = {{attachment, attachmentLength}, {storedRecord, kSignatureRecordSize}};
  return HMACSHA256(static_cast<DWORD>(std::strlen(key)), key, pieces, 2, seal);
}

// Whether the attachment (may be empty) and the record of a resource are the
// ones sealed in its marker block under key. A record without a marker block,
// or with one that does not decipher to the marker, is not sealed.
bool ContentSealed(const QORHSSignatureRecord& record, const BYTE* resource, DWORD size, const char* key) {
  const LONG len = record.attachmentLength();
  if (!(record.flags() & kSigFlagMarkerBlock) || len < 0 || size < kSignatureRecordSize + kSignatureMarkerBlockSize)
    return false;
  const DWORD room = size - kSignatureRecordSize - kSignatureMarkerBlockSize;
  if (static_cast<DWORD>(len) > room) return false;
  BYTE head[kSealedHead];
  // Deciphers a copy, so the resource keeps its stored bytes for LocateAttachment.
  std::memcpy(head, resource + room, sizeof head);
  bool sealed = false;
  // The comparison includes the NUL, so text that merely begins with the marker does not pass. A
  // wrong key shows up here, before the seal is computed.
  if (Decipher(key, head, sizeof head) && std::memcmp(head, kSignatureMarker, std::strlen(kSignatureMarker) + 1) == 0) {
    const DigestPiece pieces[] = {{resource + room - static_cast<DWORD>(len), static_cast<DWORD>(len)},
                                  {resource + size - kSignatureRecordSize, kSignatureRecordSize}};
    sealed = HMACSHA256Matches(static_cast<DWORD>(std::strlen(key)), key, pieces, 2, head + kSealOffset) != 0;
  }
  // The deciphered head contains the expected seal, so it is cleared whichever way the comparison
  // went.
  SecureZeroBlock(head, sizeof head);
  return sealed;
}

// Serves as the test that the settings were deciphered properly: with a wrong key the loader field
// would hold noise instead of readable text.
bool LoaderIsPlain(const QORHSSignatureRecord& record) {
  return IsPlainTextBuffer(4096, record.settings() + sigfield::kLoader) != 0;
}

// Opens package from an attachment: header checked with its key, body loaded.
bool LoadAttachedPackage(QORPackageFile* package, const BYTE* data, DWORD length) {
  if (length < kPackageHeaderSize) return false;
  std::memcpy(&package->header, data, kPackageHeaderSize);
  if (!QORPackageCheckHeader(package, package->key)) return false;
  return QORPackagePrepareContents(package, data + kPackageHeaderSize, package->header.flags,
                                   length - kPackageHeaderSize, nullptr) != 0;
}

// This is a snprintf format whose only conversion is the title, so a literal percent sign added
// here must be doubled.
const char kPageHead[] =
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\r\n<html><QOR:Initialize />\r\n<head>\r\n<meta "
    "http-equiv=\"Content-Type\" content=\"text/html;charset=UTF-8\">\r\n<title>%s</title>\r\n</head><body "
    "onload=\"window.external.QORHSExit( 0 );\">\r\n";

// Makes the script the body of a labelled block, which it can leave early with "break QORLOADER".
std::string WrapLoaderScript(const std::string& script) { return "QORLOADER: {\r\n" + script + "\r\n}"; }

std::string BuildScriptPage(const std::string& script, const char* title) {
  // The first call only measures. The second writes n characters, and its NUL falls on the
  // string's own terminator, hence size() + 1.
  int n = std::snprintf(nullptr, 0, kPageHead, title);
  std::string page(static_cast<size_t>(n), '\0');
  std::snprintf(page.data(), page.size() + 1, kPageHead, title);
  page += "<script language=\"javascript\" type=\"text/javascript\">\r\n\r\n";
  // The script is appended rather than formatted, so percent signs in it stay as they are.
  page += WrapLoaderScript(script);
  page += "\r\n\r\n</script>";
  page += "</body></html>";
  return page;
}

}  // namespace

// ---- Record ----

LONG QORHSSignatureRecord::kind() const { return Get32(bytes + 48); }
void QORHSSignatureRecord::setKind(LONG v) { Put32(bytes + 48, v); }
LONG QORHSSignatureRecord::attachmentLength() const { return Get32(bytes + 52); }
void QORHSSignatureRecord::setAttachmentLength(LONG v) { Put32(bytes + 52, v); }
LONG QORHSSignatureRecord::attachmentKind() const { return Get32(bytes + 56); }
void QORHSSignatureRecord::setAttachmentKind(LONG v) { Put32(bytes + 56, v); }
DWORD QORHSSignatureRecord::flags() const { return static_cast<DWORD>(Get32(bytes + 60)); }
void QORHSSignatureRecord::setFlags(DWORD v) { Put32(bytes + 60, static_cast<LONG>(v)); }

void QORHSSignatureRecord::Init() {
  std::memset(bytes, 0, sizeof bytes);
  // Copied without its NUL; the zero fill above supplies the terminator and the rest of the 48
  // bytes.
  std::memcpy(bytes, kSignatureMarker, std::strlen(kSignatureMarker));
}

// Clears the password and the four bytes at kFirstWord through a volatile pointer, which the
// compiler may not skip even right before the memory is freed.
void QORHSSignatureRecord::WipeSecrets() {
  volatile BYTE* p = settings();
  for (size_t i = 0; i < sigfield::kPasswordSize; ++i) p[sigfield::kPassword + i] = 0;
  for (size_t i = 0; i < 4; ++i) p[sigfield::kFirstWord + i] = 0;
}

void SettingsSetText(BYTE* settings, size_t offset, size_t size, const char* text) {
  // At most size - 1 characters are taken, so the field keeps a terminating zero. The whole field
  // is then cleared, which removes the tail of a longer older text; text must therefore not point
  // into the same field.
  size_t n = text ? strnlen(text, size - 1) : 0;
  std::memset(settings + offset, 0, size);
  if (n) std::memcpy(settings + offset, text, n);
}

// Returns a pointer into the block, not a copy, so it is valid only as long as the block is.
const char* SettingsText(const BYTE* settings, size_t offset) { return reinterpret_cast<const char*>(settings + offset); }
LONG SettingsNumber(const BYTE* settings, size_t offset) { return Get32(settings + offset); }
void SettingsSetNumber(BYTE* settings, size_t offset, LONG value) { Put32(settings + offset, value); }

namespace {
// Copies a field of the block into a buffer of size bytes, cut and terminated.
void CopyField(char* out, size_t size, const BYTE* settings, size_t offset, size_t fieldSize) {
  // The search stops at the field's size, since a field read from a file may have no NUL. Ten
  // characters copied into an 8-byte buffer become seven and a NUL.
  size_t n = strnlen(reinterpret_cast<const char*>(settings + offset), fieldSize);
  if (n > size - 1) n = size - 1;
  std::memcpy(out, settings + offset, n);
  out[n] = 0;
}
}  // namespace

// The counterpart of SettingsToCurrent: a field added to one must be added to the other. The block
// then holds the password in plain text, so the caller has to wipe it.
void SettingsFromCurrent(BYTE* s) {
  std::memset(s, 0, kSettingsBlockSize);
  const QORApplicationSettings* a = ApplicationSettings();
  const QORPackageSettings* p = QORHSPackageSettings();
  SettingsSetNumber(s, sigfield::kId, a->id);
  SettingsSetNumber(s, sigfield::kPlatformId, a->platformId);
  SettingsSetNumber(s, sigfield::kImageId, a->imageId);
  SettingsSetText(s, sigfield::kLoader, sigfield::kLoaderSize, a->loader);
  SettingsSetText(s, sigfield::kName, sigfield::kNameSize, a->name);
  SettingsSetText(s, sigfield::kIcon, sigfield::kIconSize, a->icon);
  SettingsSetText(s, sigfield::kVersion, sigfield::kVersionSize, a->version);
  SettingsSetNumber(s, sigfield::kPublisherId, a->publisherId);
  SettingsSetText(s, sigfield::kPublisherName, sigfield::kPublisherNameSize, a->publisherName);
  SettingsSetText(s, sigfield::kPublisherAlias, sigfield::kPublisherAliasSize, a->publisherAlias);
  SettingsSetText(s, sigfield::kPublisherDescription, sigfield::kPublisherDescriptionSize, a->publisherDescription);
  SettingsSetText(s, sigfield::kPassword, sigfield::kPasswordSize, p->password);
  SettingsSetNumber(s, sigfield::kCompress, p->compress);
  SettingsSetNumber(s, sigfield::kEncrypt, p->encrypt);
}

void SettingsToCurrent(const BYTE* s, BOOL withSecrets) {
  QORApplicationSettings* a = ApplicationSettings();
  QORPackageSettings* p = QORHSPackageSettings();
  a->id = SettingsNumber(s, sigfield::kId);
  a->platformId = SettingsNumber(s, sigfield::kPlatformId);
  a->imageId = SettingsNumber(s, sigfield::kImageId);
  CopyField(a->loader, sizeof a->loader, s, sigfield::kLoader, sigfield::kLoaderSize);
  CopyField(a->name, sizeof a->name, s, sigfield::kName, sigfield::kNameSize);
  CopyField(a->icon, sizeof a->icon, s, sigfield::kIcon, sigfield::kIconSize);
  CopyField(a->version, sizeof a->version, s, sigfield::kVersion, sigfield::kVersionSize);
  a->publisherId = SettingsNumber(s, sigfield::kPublisherId);
  CopyField(a->publisherName, sizeof a->publisherName, s, sigfield::kPublisherName, sigfield::kPublisherNameSize);
  CopyField(a->publisherAlias, sizeof a->publisherAlias, s, sigfield::kPublisherAlias, sigfield::kPublisherAliasSize);
  CopyField(a->publisherDescription, sizeof a->publisherDescription, s, sigfield::kPublisherDescription,
            sigfield::kPublisherDescriptionSize);
  if (withSecrets) {
    CopyField(p->password, sizeof p->password, s, sigfield::kPassword, sigfield::kPasswordSize);
  } else {
    // Without secrets the password in force is cleared, not kept, so an earlier one cannot be
    // combined with the signed settings.
    WipeKeyText(p->password, sizeof p->password);
  }
  p->compress = SettingsNumber(s, sigfield::kCompress);
  p->encrypt = SettingsNumber(s, sigfield::kEncrypt);
}

// ---- Reading ----

BOOL QORHSGetSignature(const char* executable, QORHSSignatureRecord* record, BYTE** resource, DWORD* size) {
  if (resource) *resource = nullptr;
  if (size) *size = 0;
  if (!executable || !record) return 0;
  KeyText key;
  GetBuiltInKeyText(key.text);
  // Loaded as a data file, the executable is only mapped for resource access; none of its code
  // runs.
  HMODULE module = LoadLibraryExA(executable, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!module) {
    LogPrint("QORHSGetSignature: Unable to Open \"%s\"", executable);
    return 0;
  }
  BOOL ok = 0;
  HRSRC found = FindResourceA(module, kSigName, kSigType);
  const BYTE* data = found ? static_cast<const BYTE*>(LockResource(LoadResource(module, found))) : nullptr;
  DWORD length = found ? SizeofResource(module, found) : 0;
  if (data && length >= kSignatureRecordSize) {
    // The record is taken from the end of the resource, so its position does not depend on the
    // length of the attachment in front of it.
    std::memcpy(record->bytes, data + length - kSignatureRecordSize, kSignatureRecordSize);
    if (strncmp(reinterpret_cast<const char*>(record->bytes), kSignatureMarker, 48) != 0) {
      LogPrint("QORHSGetSignature: Signature not found \"%s\"", executable);
      std::memset(record->bytes, 0, sizeof record->bytes);
    } else if (Decipher(key.text, record->settings(), kSettingsBlockSize)) {
      ok = 1;
      if (resource) {
        *resource = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_GENERATE_EXCEPTIONS, length));
        // The resource data lies in the mapped module and goes away with FreeLibrary, so the
        // caller gets a heap copy.
        std::memcpy(*resource, data, length);
        if (size) *size = length;
      }
    }
  }
  FreeLibrary(module);
  return ok;
}

// Returns 1 both for an executable without a readable signature and for one that was accepted;
// signedBuild is set only in the second case. 0 means that a signature was found but could not be
// used.
BOOL QORHSCheckSignature() {
  std::string exe = ExecutablePath();
  LogPrint("QORHSCheckSignature: Check Signature for \"%s\"", Lower(exe).c_str());
  QORHSProcessState* state = QORHSProcess();
  HeapRecord record;
  BOOL result = 0;
  if (state->naked) {
    if (!QORHSGetSignature(exe.c_str(), record.r, nullptr, nullptr)) return 1;
    if (!LoaderIsPlain(*record.r)) {
      LogPrint("QORHSCheckSignature: Invalid password");
    } else {
      // The command-line loader runs with the signed settings but never with
      // the application's package password.
      SettingsToCurrent(record.r->settings(), FALSE);
      state->signedBuild = 1;
      // Replaces the signed loader, which SettingsToCurrent has just stored, with the placeholder
      // for the command line's first argument.
      QORCopyText(ApplicationSettings()->loader, sizeof ApplicationSettings()->loader, "%1");
      result = 1;
    }
    if (!result) LogPrint("QORHSCheckSignature: [FAILED] - ErrorCode: %d", static_cast<int>(GetLastError()));
    return result;
  }
  WipedBuffer resource;
  if (!QORHSGetSignature(exe.c_str(), record.r, &resource.data, &resource.size)) return 1;
  KeyText key;
  // Two keys are needed: this one deciphers the attachment, the other checks the seal. They are
  // made alike when the record names a password; without one the seal uses the built-in key.
  MakeAttachmentKey(*record.r, key.text);
  KeyText sealKey;
  MakeSealKey(*record.r, sealKey.text);
  if (!LoaderIsPlain(*record.r)) {
    LogPrint("QORHSCheckSignature: Invalid password");
  } else if (!ContentSealed(*record.r, resource.data, resource.size, sealKey.text)) {
    // Changed after signing, or signed without a seal: nothing of it runs.
    LogPrint("QORHSCheckSignature: the signed content does not match its seal");
  } else {
    // Stored before the kind is examined, because the branches below read the name and the loader
    // from the current settings and may overwrite the loader.
    SettingsToCurrent(record.r->settings(), TRUE);
    LONG kind = record.r->kind();
    LONG attach = record.r->attachmentKind();
    if (kind == kSigKindNone) {
      LogPrint("QORHSCheckSignature: Signed for External Loader \"%s\"", ApplicationSettings()->loader);
      state->signedBuild = 1;
      result = 1;
    } else if (kind == kSigKindAttached && attach == kAttachPackage) {
      LogPrint("QORHSCheckSignature: Signed for External Packager");
      QORPackageFile* package = QORPackageFile::Create(kPackageTypeOpening, 0);
      BYTE* start = nullptr;
      DWORD length = 0;
      bool ok = package != nullptr;
      if (ok) {
        QORCopyText(package->path, sizeof package->path, exe.c_str());
        ok = QORPackageSetKey(package, "", 0) &&
             LocateAttachment(*record.r, resource.data, resource.size, key.text, &start, &length) &&
             LoadAttachedPackage(package, start, length);
      }
      if (ok) {
        // The package now belongs to the application and is not deleted here; only the failure
        // branch deletes it.
        QORSetApplicationPackage(package);
        state->signedBuild = 1;
        LogPrint("QORHSCheckSignature: Signed for External packager \"%s\"", ApplicationSettings()->loader);
        result = 1;
      } else {
        QORPackageFile::Delete(package);
      }
    } else if (kind == kSigKindAttached && (attach == kAttachScript || attach == kAttachPage)) {
      LogPrint("QORHSCheckSignature: Signed for Internal Loader type %d", static_cast<int>(attach));
      BYTE* start = nullptr;
      DWORD length = 0;
      if (LocateAttachment(*record.r, resource.data, resource.size, key.text, &start, &length)) {
        // The text ends at its first NUL, or at the attachment's length if it contains none.
        std::string text(reinterpret_cast<const char*>(start), strnlen(reinterpret_cast<const char*>(start), length));
        std::string page = attach == kAttachScript ? BuildScriptPage(text, ApplicationSettings()->name) : text;
        QORCopyText(state->loaderFolder, sizeof state->loaderFolder, PathFolderOf(exe).c_str());
        char* address = BuildLoaderPage(page.c_str(), WB_USEADDRESSASCODE, nullptr);
        if (address) {
          // The loader setting now names the page just built. The address is a heap string owned
          // here, so it is freed after copying.
          QORCopyText(ApplicationSettings()->loader, sizeof ApplicationSettings()->loader, address);
          HeapFree(GetProcessHeap(), 0, address);
          state->signedBuild = 1;
          result = 1;
        }
      }
    } else if (kind != kSigKindAttached) {
      LogPrint("QORHSCheckSignature: Signed for unknown type");
    }
  }
  if (!result) LogPrint("QORHSCheckSignature: [FAILED] - ErrorCode: %d", static_cast<int>(GetLastError()));
  return result;
}

// Opens the package attached to another executable with the caller's password. Null means no
// signature, another kind of attachment, a seal that does not match, or a password that does not
// fit; otherwise the caller owns the result.
QORPackageFile* QORHSGetEmbededPackage(const char* executable, const char* password) {
  HeapRecord record;
  WipedBuffer resource;
  if (!QORHSGetSignature(executable, record.r, &resource.data, &resource.size)) return nullptr;
  if (!LoaderIsPlain(*record.r)) {
    LogPrint("QORHSGetEmbededPackage - QORHSCheckSignature: Invalid password");
    return nullptr;
  }
  if (record.r->kind() != kSigKindAttached || record.r->attachmentKind() != kAttachPackage) return nullptr;
  {
    // The seal key lives only in this block, so it is wiped before the package is opened.
    KeyText sealKey;
    MakeSealKey(*record.r, sealKey.text);
    if (!ContentSealed(*record.r, resource.data, resource.size, sealKey.text)) {
      LogPrint("QORHSGetEmbededPackage: the signed content does not match its seal \"%s\"", executable);
      return nullptr;
    }
  }
  QORPackageFile* package = QORPackageFile::Create(kPackageTypeOpening, 0);
  if (!package) return nullptr;
  QORPackageSetKey(package, password, 0);
  QORCopyText(package->path, sizeof package->path, executable);
  BYTE* start = nullptr;
  DWORD length = 0;
  // Uses the key made from the caller's password, not from the record's. A wrong one fails at the
  // padding or at the header check, and the half-opened package is deleted.
  if (!LocateAttachment(*record.r, resource.data, resource.size, package->key, &start, &length) ||
      !LoadAttachedPackage(package, start, length)) {
    QORPackageFile::Delete(package);
    return nullptr;
  }
  return package;
}

// ---- Writing ----

BOOL EndUpdateResourceExt(HANDLE update) {
  bool failedBefore = false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt) Sleep(kEndRetryWait);
    if (EndUpdateResourceA(update, FALSE)) {
      if (failedBefore) LogPrint("EndUpdateResourceExt: Result: OK!");
      return 1;
    }
    DWORD err = GetLastError();
    failedBefore = true;
    LogPrint("EndUpdateResourceExt: Failed (%d)", static_cast<int>(err));
    // Waiting does not help with a bad handle or a file that cannot be opened, so these two errors
    // end the loop at once.
    if (err == ERROR_OPEN_FAILED || err == ERROR_INVALID_HANDLE) break;
  }
  DWORD err = GetLastError();
  EndUpdateResourceA(update, TRUE);  // drop the update that could not be written
  // The discarding call can set an error of its own, so the one that explains the failure is put
  // back.
  SetLastError(err);
  LogPrint("EndUpdateResourceExt: Result: FAILED!");
  return 0;
}

namespace {
// Writes one signature resource: begins (without handle) and ends its own update.
BOOL PutSignature(HANDLE update, const char* target, const void* data, DWORD size, const char* who, bool logUpdate) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt) Sleep(kRetryWait);
    HANDLE h = update ? update : BeginUpdateResourceA(target, FALSE);
    // The guard holds only a handle opened here. The caller's update must survive a failed try, so
    // in that case the guard stays empty.
    OwnUpdate own(update ? nullptr : h);
    if (!h) {
      LogPrint("%s: BeginUpdateResource - Error: %d, QORHS: \"%s\"", who, static_cast<int>(GetLastError()), target);
    } else if (!UpdateResourceA(h, kSigType, kSigName, 0, const_cast<void*>(data), size)) {
      if (logUpdate)
        LogPrint("%s: UpdateResource - Error: %d, QORHS: \"%s\"", who, static_cast<int>(GetLastError()), target);
    } else if (update || EndUpdateResourceExt(own.Release())) {
      return 1;
    } else {
      LogPrint("%s: EndUpdateResource - Error: %d, QORHS: \"%s\"", who, static_cast<int>(GetLastError()), target);
    }
    LogPrint("%s: Failed - Retrying in %d ms", who, static_cast<int>(kRetryWait));
  }
  return 0;
}
}  // namespace

// Overwrites the resource with a fixed text under the same type and name instead of deleting it.
BOOL QORHSDropSignature(const char* target, HANDLE update) {
  return PutSignature(update, target, kDroppedSignature, static_cast<DWORD>(std::strlen(kDroppedSignature)),
                      "QORHSDropSignature", false);
}

BOOL QORHSAddSignature(HANDLE update, const char* target, const void* data, DWORD size) {
  QORHSDropSignature(target, update);
  return PutSignature(update, target, data, size, "QORHSAddSignature", true);
}

// Builds the resource from a record and an optional attachment and puts it into target. With the
// caller's update, nothing is on disk until the caller ends it; without one, this function opens
// and ends its own. A failure on the way returns 0, and the guard then drops only an update opened
// here.
BOOL QORHSSign(const char* target, HANDLE update, const QORHSSignatureRecord* descriptor, const void* attachment,
               DWORD attachmentLength, DWORD options) {
  if (!target) return 0;
  if (options & kSignAutoCopy) {
    std::string self = ExecutablePath();
    if (!CopyFileExt(self.c_str(), target)) {
      LogPrint("QORHSSign: AutoCopy failed - \"%s\"", target);
      return 0;
    }
  }
  HeapRecord record;
  if (options & kSignInherit) {
    if (!QORHSGetSignature(target, record.r, nullptr, nullptr)) {
      LogPrint("QORHSSign: Inherit Signature failed - \"%s\"", target);
      return 0;
    }
    // The old attachment is not carried over. These fields start from 0 because the code below
    // adds to the kind and the length; the inherited flags and settings stay.
    record.r->setKind(0);
    record.r->setAttachmentLength(0);
    record.r->setAttachmentKind(0);
  } else {
    if (!descriptor) {
      LogPrint("QORHSSign: Invalid descriptor - \"%s\"", target);
      return 0;
    }
    // The descriptor's settings must be in plain form: the password is read from them next, and
    // they are enciphered later, in the output copy only.
    std::memcpy(record.r->bytes, descriptor->bytes, kSignatureRecordSize);
  }
  KeyText key;
  MakeAttachmentKey(*record.r, key.text);
  // Without the caller's update, one update of our own carries the version
  // and the signature: the target is changed whole or not at all, also when
  // the attachment cannot be read or a write fails.
  OwnUpdate own;
  if (!update) {
    own.handle = BeginUpdateResourceA(target, FALSE);
    if (!own.handle) {
      LogPrint("QORHSSign: BeginUpdateResource - Error: %d, QORHS: \"%s\"", static_cast<int>(GetLastError()), target);
      return 0;
    }
    update = own.handle;
  }
  if (!QORHSChangeVersion(target, record.r->settings(), update)) {
    LogPrint("QORHSSign: Change Version failed - \"%s\"", target);
    return 0;
  }

  // The attachment, padded to a multiple of 8 by 1..8 bytes.
  WipedBuffer body;
  DWORD plain = 0;
  const char* path = static_cast<const char*>(attachment);
  // A length of 0 with a non-empty string means that attachment is a file path; with a length it
  // is the data itself.
  bool fromFile = attachment && attachmentLength == 0 && path[0];
  if (attachment && attachmentLength) {
    plain = attachmentLength;
  } else if (fromFile) {
    plain = GetFileSizeByPath(path);
    // The upper limit leaves room for padding, marker block and record, so the whole resource
    // still fits into a signed 32-bit length.
    if (plain == INVALID_FILE_SIZE || plain == 0 || plain > 0x7FFFFFFFu - 8 - kSignatureMarkerBlockSize - kSignatureRecordSize) {
      LogPrint("QORHSSign: Attach file Invalid size - \"%s\", \"%s\"", target, path);
      return 0;
    }
  }
  if (plain) {
    // At least one byte is added even when the size already fits, so the last byte is a valid
    // padding count: 13 becomes 16 with padding 3, and 16 becomes 24 with padding 8.
    DWORD padded = plain + (8 - plain % 8);
    body.data = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY | HEAP_GENERATE_EXCEPTIONS, padded));
    body.size = padded;
    if (fromFile) {
      HANDLE file = CreateFileExt(path, GENERIC_READ, 0, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, TRUE);
      if (!file || file == INVALID_HANDLE_VALUE) {
        LogPrint("QORHSSign: Attach file Open failed - \"%s\", \"%s\"", target, path);
        return 0;
      }
      DWORD read = 0;
      BOOL ok = VFSReadFile(plain, file, body.data, &read) && read == plain;
      VFSCloseHandle(&file);
      if (!ok) {
        LogPrint("QORHSSign: Attach file Read failed - \"%s\", \"%s\"", target, path);
        return 0;
      }
    } else {
      std::memcpy(body.data, attachment, plain);
    }
    LONG attachKind = 0;
    // Eleven bytes are compared, the ten letters and the NUL. This test looks at the content, so a
    // package is recognised whatever its file is called.
    if (plain >= 11 && std::memcmp(body.data, "QORPACKAGE", 11) == 0) {
      attachKind = kAttachPackage;
      if (plain >= kPackageHeaderSize) {
        DWORD packageFlags = static_cast<DWORD>(Get32(body.data + offsetof(QORPackageHeader, flags)));
        // A package that is already encrypted is not enciphered a second time. Clearing the flag
        // in the record tells LocateAttachment to take the bytes as they are.
        if (packageFlags & QORPKG_ENCRYPT) record.r->setFlags(record.r->flags() & ~kSigFlagEnciphered);
      }
    } else {
      const char* dot = fromFile ? std::strrchr(path, '.') : nullptr;
      const char* slash = fromFile ? std::strrchr(path, '\\') : nullptr;
      // The dot must come after the last backslash: in C:\my.dir\page it belongs to the folder,
      // and the file has no extension.
      if (dot && (!slash || dot > slash)) {
        if (_stricmp(dot + 1, "js") == 0 || _stricmp(dot + 1, "qor") == 0) attachKind = kAttachScript;
        if (_stricmp(dot + 1, "htm") == 0 || _stricmp(dot + 1, "html") == 0) attachKind = kAttachPage;
      }
      // Data passed in memory has no file name to judge by, so it is accepted only when it is a
      // package.
      if (!attachKind) {
        LogPrint("QORHSSign: Type is invalid - \"%s\", \"%s\"", target, fromFile ? path : "");
        return 0;
      }
    }
    BYTE pad = static_cast<BYTE>(body.size - plain);
    for (DWORD i = plain; i < body.size; ++i) body.data[i] = pad;
    // Enciphered before it is copied to the output, because the seal is computed over the stored
    // form.
    if ((record.r->flags() & kSigFlagEnciphered) && !Encipher(key.text, body.data, body.size)) return 0;
    record.r->setAttachmentKind(attachKind);
    record.r->setKind(record.r->kind() + 1);
    record.r->setAttachmentLength(record.r->attachmentLength() + static_cast<LONG>(body.size));
  }

  // Resource: attachment, marker block (sealing the attachment and the
  // record as stored), record.
  WipedBuffer out;
  out.size = body.size + kSignatureMarkerBlockSize + kSignatureRecordSize;
  out.data = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY | HEAP_GENERATE_EXCEPTIONS, out.size));
  if (body.size) std::memcpy(out.data, body.data, body.size);
  BYTE* marker = out.data + body.size;
  // Set before the record is copied below; readers find the marker block, and with it the
  // attachment's position, through this flag.
  record.r->setFlags(record.r->flags() | kSigFlagMarkerBlock);
  BYTE* rec = marker + kSignatureMarkerBlockSize;
  std::memcpy(rec, record.r->bytes, kSignatureRecordSize);
  KeyText builtIn;
  GetBuiltInKeyText(builtIn.text);
  // Only the settings of the output copy are enciphered. The marker text and the four numbers stay
  // readable, and record.r keeps its plain password for MakeSealKey.
  if (!Encipher(builtIn.text, rec + kSignatureSettingsOffset, kSettingsBlockSize)) return 0;
  std::memcpy(marker, kSignatureMarker, std::strlen(kSignatureMarker));
  KeyText sealKey;
  MakeSealKey(*record.r, sealKey.text);
  // The seal must follow the enciphering of attachment and settings and precede that of the marker
  // block, which carries it. Changing a byte of the output record after this line breaks the seal.
  if (!SealOf(sealKey.text, out.data, body.size, rec, marker + kSealOffset)) return 0;
  if (!Encipher(sealKey.text, marker, kSignatureMarkerBlockSize - 1)) return 0;
  if (!QORHSAddSignature(update, target, out.data, out.size)) return 0;
  if (!own.handle) return 1;
  return EndUpdateResourceExt(own.Release());  // drops the update itself when it cannot be written
}

BOOL QORHSWritePackageToExecutable(QORPackageFile* package) {
  if (!package) return 0;
  DWORD size = 0;
  WipedBuffer image;
  image.data = QORPackageBuildImage(package, &size);
  image.size = size;
  // A null image leaves the guard without a handle, so a failed build and a failed begin share the
  // exit below.
  OwnUpdate update(image.data ? BeginUpdateResourceA(package->path, FALSE) : nullptr);
  if (!update.handle) {
    LogPrint("QORPackageClose: [FAILED] \"%s\" - Prepare to embeded Package Failed", package->path);
    return 0;
  }
  BOOL signedOk = 0;
  try {
    // Inheriting keeps the settings the executable was signed with, so it must already have a
    // readable signature; only the attachment is replaced. The image is passed as data with its
    // length, not as a path.
    signedOk = QORHSSign(package->path, update.handle, nullptr, image.data, image.size, kSignInherit);
  } catch (const std::bad_alloc&) {
    signedOk = 0;  // the update goes with its guard
  }
  if (!signedOk) {
    LogPrint("QORPackageClose: [FAILED] \"%s\" - Embeded Package Failed", package->path);
    return 0;
  }
  // QORHSSign leaves a caller's update open, so the new version and signature reach the file only
  // here. Release hands over the handle, so the guard does not discard it as well.
  if (!EndUpdateResourceExt(update.Release())) {
    LogPrint("QORPackageClose: [FAILED] \"%s\" - EndUpdateResourceExt Failed", package->path);
    return 0;
  }
  return 1;
}

// Connects the package code to executables: the first function opens a package attached to one,
// the second writes it back. Install them before such a package is opened or saved.
void QORHSInstallSignatureHooks() { QORSetPackageExecutableHooks(QORHSGetEmbededPackage, QORHSWritePackageToExecutable); }
