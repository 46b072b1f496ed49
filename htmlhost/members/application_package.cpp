// The packaging, virtual-file-system and protocol members of the application
// group (see application_group.h).
#include "htmlhost/members/application_group.h"

#include "core/bstr_helpers.h"
#include "core/heap.h"
#include "core/variant.h"
#include "package/extract.h"
#include "package/package.h"
#include "package/vfsfile.h"
#include "package/vfstable.h"
#include "script/qorhs.h"
#include "startup/brand.h"
#include "startup/protocol.h"
#include "startup/settings.h"
#include "startup/signature.h"

#include <plat/heap.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// Serves the script members that pack and sign executables, change their icon, mount packages into
// the virtual file system and register file protocols. QORHSRegisterPackagingMembers publishes the
// names, and QORHSInvokePackagingMembers later receives the ids, checks the argument count, turns
// the arguments into heap texts and passes them to a helper. The helpers reduce their outcome to a
// small result code for script. Protocol registration differs: its failure comes back as the
// HRESULT of the call itself.
constexpr LONG kNoError = 0;
constexpr LONG kGeneralFailure = 2;
constexpr LONG kNotFound = 104;

// Owns one text on the process heap and frees it at the end of the scope. c_str gives "" for a
// null block, so the helpers can test the first character without a null check. Copying is deleted
// because two owners would free the same block.
struct HeapText {
  char* p = nullptr;
  explicit HeapText(char* text) : p(text) {}
  ~HeapText() {
    if (p != nullptr) HeapFree(GetProcessHeap(), 0, p);
  }
  HeapText(const HeapText&) = delete;
  HeapText& operator=(const HeapText&) = delete;
  const char* c_str() const { return p != nullptr ? p : ""; }
};

// The copy is shallow: it takes no reference and duplicates no string, so it must not be cleared
// and is good only while params lives. A missing argument gives VT_EMPTY.
VARIANT ArgOrEmpty(const DISPPARAMS* params, UINT i) {
  VARIANT v;
  VariantInit(&v);
  if (const VARIANT* a = QORHSArg(params, i)) v = *a;
  return v;
}

// The caller owns the returned block, as with TextArg, which is why the results go straight into a
// HeapText.
char* PathArg(const DISPPARAMS* params, UINT i, size_t spare = 0) {
  return VariantToPath(ArgOrEmpty(params, i), spare, TRUE);
}
char* TextArg(const DISPPARAMS* params, UINT i) { return VariantToAnsi(ArgOrEmpty(params, i), 0); }

// Signs the executable with the package, the settings in force as descriptor.
LONG EmbedPackage(const char* executable, const char* package, LONG flags) {
  auto record = std::make_unique<QORHSSignatureRecord>();
  record->Init();
  SettingsFromCurrent(record->settings());
  // Script flags map bit by bit: 1 gives kSignAutoCopy, 2 gives kSignInherit, 3 gives both. Other
  // bits are dropped, so 5 acts like 1.
  DWORD options = 0;
  if (flags & 1) options |= kSignAutoCopy;
  if (flags & 2) options |= kSignInherit;
  const BOOL signedOk = QORHSSign(executable, nullptr, record.get(), package, 0, options);
  // The wipe runs whether signing worked or not, and before the record's memory goes back to the
  // heap.
  record->WipeSecrets();
  SecureZeroBlock(record->bytes, sizeof record->bytes);
  return signedOk ? kNoError : kGeneralFailure;
}

// The manifest argument is a path when fromFile is set and the manifest text itself otherwise.
LONG EmbedManifest(const char* executable, VARIANT manifest, BOOL fromFile) {
  if (fromFile) {
    HeapText path(VariantToPath(manifest, 0, TRUE));
    BYTE* data = nullptr;
    DWORD size = 0;
    // A file that cannot be read gives empty contents (the manifest is removed).
    if (path.c_str()[0] == '\0' || !ReadFileToHeap(path.c_str(), &data, &size)) {
      data = nullptr;
      size = 0;
    }
    const BOOL ok = QORHSEmbedManifest(executable, reinterpret_cast<const char*>(data), size);
    // The buffer is freed only now because the embedding call reads from it.
    if (data != nullptr) HeapFree(GetProcessHeap(), 0, data);
    return ok ? kNoError : kGeneralFailure;
  }
  HeapText text(VariantToAnsi(manifest, 0));
  const char* t = text.c_str();
  return QORHSEmbedManifest(executable, t, static_cast<DWORD>(std::strlen(t))) ? kNoError : kGeneralFailure;
}

// Answers 104 for an empty path or a missing file, 2 when the package cannot be opened or mounted,
// and 0 on success. Only bit 1 of flags counts here; raw access follows the application's
// settings, not the script.
LONG Mount(const char* path, const char* folder, LONG flags) {
  if (path[0] == '\0' || !QORFileExists(path)) return kNotFound;
  QORPackageFile* package = QORPackageOpen(path, nullptr, nullptr, 0);
  if (package == nullptr) return kGeneralFailure;
  DWORD options = (flags & 1) ? QORPKG_MOUNT_ADD : 0;
  if (ApplicationSettings()->vfsRawAccess) options |= QORPKG_MOUNT_RAWACCESS;
  if (!MountPackageToVFS(package, folder, options)) {
    // The application's own package is spared, since deleting it would leave
    // QORGetApplicationPackage with a dangling pointer.
    if (QORGetApplicationPackage() != package) QORPackageFile::Delete(package);
    return kGeneralFailure;
  }
  // A package added beside the application package is no longer needed once
  // its files are in the table.
  if (QORGetApplicationPackage() != package) QORPackageFile::Delete(package);
  return kNoError;
}

// Adds the protocol with its base path, itself mapped first when it names a
// protocol; FALSE when the name is empty or the table refuses it.
BOOL RegisterFSProtocol(const char* name, const char* base, BOOL option) {
  if (name[0] == '\0') return FALSE;
  // Room for the base, 260 more characters and the terminator: a base of 7 characters gives 268
  // bytes. The block must be zeroed, because the copy below leaves out the terminator.
  DWORD capacity = static_cast<DWORD>(std::strlen(base) + 261);
  char* path = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, capacity));
  if (path == nullptr) return FALSE;
  std::memcpy(path, base, std::strlen(base));
  // Pointer and capacity go in by address, so the block is used and freed through path afterwards,
  // whatever the mapping left there.
  MapProtocolPath(&path, &capacity, FALSE);
  const BOOL ok = RegisterUserProtocol(path, name, option);
  HeapFree(GetProcessHeap(), 0, path);
  return ok;
}

}  // namespace

// An id added here also needs a case in both switches of QORHSInvokePackagingMembers, or its name
// would resolve and the call still answer DISP_E_MEMBERNOTFOUND.
void QORHSRegisterPackagingMembers(CQORDispatchEx* object) {
  static const struct {
    const char16_t* name;
    DISPID id;
  } kMembers[] = {
      {u"QORHSEmbedPackage", DISPID_QORHS_EMBEDPACKAGE},
      {u"QORHSEmbedManifest", DISPID_QORHS_EMBEDMANIFEST},
      {u"QORHSChangeIcon", DISPID_QORHS_CHANGEICON},
      {u"QORHSVFSMount", DISPID_QORHS_VFSMOUNT},
      {u"QORHSGetVFSBasePath", DISPID_QORHS_GETVFSBASEPATH},
      {u"QORHSRegisterFSProtocol", DISPID_QORHS_REGISTERFSPROTOCOL},
  };
  for (const auto& m : kMembers) CQORDispatchEx::RegisterMember(m.name, object, m.id, QORMEMBER_METHOD);
}

HRESULT QORHSInvokePackagingMembers(CQORDispatchEx*, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) {
  // The first switch only picks the exact argument count, so a call with the wrong number is
  // refused before an argument is converted or a file touched.
  UINT count = 0;
  switch (id) {
    case DISPID_QORHS_GETVFSBASEPATH:
      count = 0;
      break;
    case DISPID_QORHS_CHANGEICON:
      count = 2;
      break;
    case DISPID_QORHS_EMBEDPACKAGE:
    case DISPID_QORHS_EMBEDMANIFEST:
    case DISPID_QORHS_VFSMOUNT:
    case DISPID_QORHS_REGISTERFSPROTOCOL:
      count = 3;
      break;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
  const HRESULT hr = QORHSCheckCall(flags, params, count, count);
  if (hr != S_OK) return hr;

  switch (id) {
    case DISPID_QORHS_EMBEDPACKAGE: {
      HeapText executable(PathArg(params, 0));
      HeapText package(PathArg(params, 1));
      const VARIANT f = ArgOrEmpty(params, 2);
      QORHSReturnInt(result, EmbedPackage(executable.c_str(), package.c_str(), VariantToInt(f)));
      return S_OK;
    }
    case DISPID_QORHS_EMBEDMANIFEST: {
      HeapText executable(PathArg(params, 0));
      QORHSReturnInt(result,
                     EmbedManifest(executable.c_str(), ArgOrEmpty(params, 1), VariantToBool(ArgOrEmpty(params, 2))));
      return S_OK;
    }
    case DISPID_QORHS_CHANGEICON: {
      HeapText executable(PathArg(params, 0));
      HeapText source(PathArg(params, 1));
      // Script names the executable first and the icon source second, while QORHSChangeIcon takes
      // the source first.
      QORHSReturnInt(result, QORHSChangeIcon(source.c_str(), executable.c_str()) ? kNoError : kGeneralFailure);
      return S_OK;
    }
    case DISPID_QORHS_VFSMOUNT: {
      HeapText package(PathArg(params, 0));
      HeapText folder(TextArg(params, 1));
      QORHSReturnInt(result, Mount(package.c_str(), folder.c_str(), VariantToInt(ArgOrEmpty(params, 2))));
      return S_OK;
    }
    case DISPID_QORHS_GETVFSBASEPATH:
      // A caller that wants no value passes a null result. Otherwise the old content is cleared
      // before it is overwritten, and the caller owns the new string.
      if (result != nullptr) {
        VariantClear(result);
        result->vt = VT_BSTR;
        result->bstrVal = AnsiToBSTR(QORGetVFSBasePath().c_str());
      }
      return S_OK;
    case DISPID_QORHS_REGISTERFSPROTOCOL: {
      HeapText name(TextArg(params, 0));
      HeapText base(PathArg(params, 1, 260));
      // An empty name or a refused registration fails the call.
      if (!RegisterFSProtocol(name.c_str(), base.c_str(), VariantToBool(ArgOrEmpty(params, 2)))) {
        return DISP_E_MEMBERNOTFOUND;
      }
      QORHSReturnInt(result, kNoError);
      return S_OK;
    }
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}
