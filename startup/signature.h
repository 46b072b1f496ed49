// The signature resource of a signed executable: the record that carries the
// application's settings and describes what is attached before it; reading it
// at start-up and for attached packages; writing it when signing.
//
// Resource "IDR_QORHSBASE" of type "QORSIGNATURE", language 0:
//   attachment (record attachment length, padded by 1..8 bytes each holding
//   the pad count; enciphered when record flag 2 is set), marker block (65537
//   bytes, when flag 1), record (16552 bytes, always last).
#pragma once
#include <plat/types.h>

#include <cstddef>
#include <cstdint>

struct QORPackageFile;

constexpr DWORD kSignatureRecordSize = 16552;
constexpr DWORD kSettingsBlockSize = 16488;
constexpr DWORD kSignatureMarkerBlockSize = 65537;
constexpr DWORD kSignatureSettingsOffset = 64;
constexpr const char* kSignatureMarker = "QORHS.{3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01}";
constexpr const char* kDroppedSignature = "<{3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01}>";

// Record flags, kinds and attachment kinds.
constexpr DWORD kSigFlagMarkerBlock = 1;
constexpr DWORD kSigFlagEnciphered = 2;
constexpr LONG kSigKindNone = 0;
constexpr LONG kSigKindAttached = 1;
constexpr LONG kAttachPackage = 1;
constexpr LONG kAttachScript = 2;
constexpr LONG kAttachPage = 3;

// Offsets inside the settings block.
namespace sigfield {
constexpr size_t kFirstWord = 0, kId = 4, kPlatformId = 8, kImageId = 12, kLoader = 16, kLoaderSize = 4097,
                 kName = 4113, kNameSize = 1025, kIcon = 5138, kIconSize = 1025, kVersion = 6163,
                 kVersionSize = 513, kPublisherId = 6676, kPublisherName = 6680, kPublisherNameSize = 1025,
                 kPublisherAlias = 7705, kPublisherAliasSize = 513, kPublisherDescription = 8218,
                 kPublisherDescriptionSize = 8193, kPassword = 16411, kPasswordSize = 65, kCompress = 16480,
                 kEncrypt = 16484;
}  // namespace sigfield

// The record as stored (offsets 0..63 plain, the settings block after them).
struct QORHSSignatureRecord {
  BYTE bytes[kSignatureRecordSize];

  LONG kind() const;
  void setKind(LONG v);
  LONG attachmentLength() const;
  void setAttachmentLength(LONG v);
  LONG attachmentKind() const;
  void setAttachmentKind(LONG v);
  DWORD flags() const;
  void setFlags(DWORD v);
  BYTE* settings() { return bytes + kSignatureSettingsOffset; }
  const BYTE* settings() const { return bytes + kSignatureSettingsOffset; }
  // A fresh record: the marker text, zero fields and settings.
  void Init();
  // Overwrites the package password and the first word with zeros.
  void WipeSecrets();
};

// Settings-block texts and numbers (texts are cut to their field and terminated).
void SettingsSetText(BYTE* settings, size_t offset, size_t size, const char* text);
const char* SettingsText(const BYTE* settings, size_t offset);  // terminated inside its field by SettingsSetText
LONG SettingsNumber(const BYTE* settings, size_t offset);
void SettingsSetNumber(BYTE* settings, size_t offset, LONG value);
// The settings block of the settings in force (application and package settings).
void SettingsFromCurrent(BYTE* settings);
// Replaces the settings in force with a block; withSecrets 0 leaves out the
// package password.
void SettingsToCurrent(const BYTE* settings, BOOL withSecrets);

// Reads and deciphers the record of an executable; resource (HeapFree) and
// size receive a copy of the whole resource when given. 1 on success.
BOOL QORHSGetSignature(const char* executable, QORHSSignatureRecord* record, BYTE** resource, DWORD* size);
// The start-up check of the running executable: 1 passes, 0 fails.
BOOL QORHSCheckSignature();
// The package attached to an executable, opened with password; null otherwise.
QORPackageFile* QORHSGetEmbededPackage(const char* executable, const char* password);

// Signing options.
constexpr DWORD kSignAutoCopy = 1;
constexpr DWORD kSignInherit = 2;

// Attaches a package image, loader script or loader page (attachmentLength 0:
// attachment is a file path; otherwise data of that length) with a signature
// record (descriptor, or the target's own with kSignInherit). With an update
// handle the resources are added to it and the caller ends the update.
BOOL QORHSSign(const char* target, HANDLE update, const QORHSSignatureRecord* descriptor, const void* attachment,
               DWORD attachmentLength, DWORD options);
BOOL QORHSAddSignature(HANDLE update, const char* target, const void* data, DWORD size);
BOOL QORHSDropSignature(const char* target, HANDLE update);
// EndUpdateResource with up to 5 attempts 500 ms apart; stops at once on
// ERROR_OPEN_FAILED and ERROR_INVALID_HANDLE.
BOOL EndUpdateResourceExt(HANDLE update);

// Closing a changed package whose path names an executable: encodes it and
// attaches it to that executable, keeping the executable's record.
BOOL QORHSWritePackageToExecutable(QORPackageFile* package);
// Installs the executable branches of opening and closing packages.
void QORHSInstallSignatureHooks();
