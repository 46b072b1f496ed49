// The package script class (see package_object.h).
#include "htmlhost/members/package_object.h"

#include "core/comptr.h"
#include "core/crypto_key.h"
#include "core/heap.h"
#include "core/textenc.h"
#include "core/variant.h"
#include "htmlhost/calls/apc.h"
#include "package/extract.h"
#include "package/package.h"
#include "package/vfsfile.h"
#include "package/vfstable.h"
#include "script/qorhs.h"
#include "script/qorhs_globals.h"
#include "script/return_data.h"
#include "script/variant_bridge.h"
#include "startup/object_args.h"

#include <plat/heap.h>
#include <plat/ole.h>

#include <cstring>
#include <string>

namespace {

// Gives page script an object for creating, opening, reading, changing and extracting a package
// file. Constructing it stores the path in a PackageRecord kept as the object's instance data;
// Create or Open then attaches a package, which the other methods need until Close or destruction
// lets it go. Invoke sorts out notifications and construction and leaves the rest to CallMember,
// which checks the argument count against a table before it acts. Failures of package work are
// reported in a return object, not as a failed call. Extraction errors travel back to the page's
// handler through QORPackageScriptExtractError.
constexpr DWORD kInstanceFlags = QORDISPEX_RESULTS | QORDISPEX_NAMES;
constexpr size_t kMaxScriptPath = 2048;
// Counted in bytes after the conversion to narrow text; 64 bytes pass and 65 are refused.
constexpr size_t kMaxCustom = 64;

// Result codes of the members (the QORERROR_ values of the page).
constexpr DWORD kNotFound = 104;
// Create or Open was called on an object that already has a package; it must be closed first.
constexpr DWORD kAlreadyExists = 105;
constexpr DWORD kOutOfRange = 107;
// The member needs an open package and there is none. SetPassword answers it in the opposite case,
// with a package open.
constexpr DWORD kNotPrepared = 309;
// The object given as the extraction target does not hold the application package.
constexpr DWORD kNotAcceptable = 501;
// The member does not suit the package type, such as GetContent on a package of many items or
// Remove on a single one.
constexpr DWORD kNotApplicable = 502;

// The answer of an extract-error handler that asks to go on: true, or
// QORACTION_CONTINUE (the same value).
constexpr LONG kHandlerContinue = 0x2001;

// One script object: its package path, its open package and the page's
// extract-error handler (a global-interface-table cookie the object owns;
// every package it opens or creates is given it).
struct PackageRecord {
  std::string path;
  // False for a path that the mapping refused. The text may still be in path, so test this flag
  // before using the path for a file.
  bool pathOk = false;
  // Null until Create or Open succeeds. The record owns the package unless it is the application
  // package.
  QORPackageFile* package = nullptr;
  DWORD handler = 0;
};

// Null for an object that has no record, or has lost it in Destroy; CallMember answers such a call
// as an unknown member.
PackageRecord* RecordOf(CQORDispatchEx* object) { return static_cast<PackageRecord*>(object->instanceData()); }

// ---- results ----

void Answer(VARIANT* result, CQORDispatchEx* answer) {
  // Takes over the caller's reference to the return object: it moves into the result, or is
  // released when script wants no result. A null object becomes a script null.
  if (answer == nullptr) {
    if (result != nullptr) result->vt = VT_NULL;
    return;
  }
  if (result == nullptr) {
    answer->Release();
    return;
  }
  result->vt = VT_DISPATCH;
  result->pdispVal = static_cast<IDispatchEx*>(answer);
}

// Success when ok is non-zero; ErrorCode 0 or 2.
CQORDispatchEx* StatusResult(CQORDispatchEx* object, BOOL ok) {
  return QORCreateReturnObject(object->owner(), ok ? 1 : 0, 1, static_cast<DWORD>(-1), QORRESULT_NONZERO);
}
// ErrorCode the code; success only for 0.
CQORDispatchEx* CodeResult(CQORDispatchEx* object, DWORD code) {
  return QORCreateReturnObject(object->owner(), code, 0, static_cast<DWORD>(-1), QORRESULT_EQUAL);
}

// S_OK goes back whatever ok says, so script reads the failure from the return object instead of
// catching an exception.
HRESULT AnswerStatus(CQORDispatchEx* object, VARIANT* result, BOOL ok) {
  if (result != nullptr) Answer(result, StatusResult(object, ok));
  return S_OK;
}
HRESULT AnswerCode(CQORDispatchEx* object, VARIANT* result, DWORD code) {
  if (result != nullptr) Answer(result, CodeResult(object, code));
  return S_OK;
}

// ---- the package of an object ----

bool IsApplicationPackage(const QORPackageFile* package) {
  // The null test matters when no application package is loaded: two null pointers would otherwise
  // compare as equal.
  return package != nullptr && package == QORGetApplicationPackage();
}

// The options of a read or an extraction: the application package's items
// come from the virtual file table, where its mount put them.
DWORD ReadOptions(const QORPackageFile* package, DWORD options) {
  return IsApplicationPackage(package) ? options | QORPKG_OPT_RAWVFS : options;
}

// Ties package and object both ways, so that an extraction error can find the object, its window
// and its handler. For the application package this replaces the ties of an object that adopted it
// earlier.
void Adopt(CQORDispatchEx* object, PackageRecord* r, QORPackageFile* package) {
  r->package = package;
  package->owner = object;
  package->extractErrorHandler = r->handler;
}

// Lets go of the package: the record is freed unless it is the application
// package, which only loses its ties to this object.
void Release(CQORDispatchEx* object, PackageRecord* r) {
  QORPackageFile* package = r->package;
  r->package = nullptr;
  if (package == nullptr) return;
  if (IsApplicationPackage(package)) {
    // Another object may have adopted the application package since, so each tie is cut only if it
    // is still this object's.
    if (package->owner == object) package->owner = nullptr;
    if (package->extractErrorHandler == r->handler) package->extractErrorHandler = 0;
    return;
  }
  QORPackageFile::Delete(package);
}

std::string Arg(const DISPPARAMS* params, UINT i) { return ScriptArgAnsi(QORHSArg(params, i)); }

// A missing argument counts as 0, which makes trailing numbers and flags optional.
LONG IntArg(const DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  return v != nullptr ? VariantToInt(*v) : 0;
}

// A file or folder path argument through the path mapping; false when it
// has none.
bool PathArg(const DISPPARAMS* params, UINT i, std::string* out) {
  return ScriptPathText(Arg(params, i), out, kMaxScriptPath);
}

// ---- reading items into script ----

// Adds the extracted content, converted by the encoding bits, to the answer;
// the extracted content is freed in every case.
void TakeContent(QORPackageFile* package, DWORD encoding, CQORDispatchEx* answer) {
  // The block leaves the package before anything else happens, so the package cannot hand it out
  // or free it a second time.
  BYTE* data = package->extracted;
  DWORD size = package->extractedSize > 0 ? static_cast<DWORD>(package->extractedSize) : 0;
  package->extracted = nullptr;
  package->extractedSize = 0;
  if (answer != nullptr && data != nullptr) {
    // The conversion may replace the block and its size, hence the addresses. The steps below,
    // including the wipe and the free, work on whatever block it leaves.
    const DWORD format = ConvertTextEncoding(&size, &data, encoding);
    if (encoding & 4) {
      // UTF-16 text up to its terminator, within the block.
      const size_t units = HeapSize(GetProcessHeap(), 0, data) / sizeof(char16_t);
      const auto* chars = reinterpret_cast<const char16_t*>(data);
      size_t length = 0;
      while (length < units && chars[length] != 0) ++length;
      std::u16string wide(chars, length);
      QORReturnAddBSTR(answer, u"Content", wide.c_str());
    } else {
      std::string text(reinterpret_cast<const char*>(data), size);
      QORReturnAddString(answer, u"Content", text.c_str());
    }
    QORReturnAddUInt(answer, u"ContentLenght", size);
    QORReturnAddUInt(answer, u"ContentFormat", format);
  }
  if (data != nullptr) {
    // The content may come from an encrypted item, so the whole block is zeroed before it goes
    // back to the heap, beyond the content size if the block is larger.
    SecureZeroBlock(data, HeapSize(GetProcessHeap(), 0, data));
    HeapFree(GetProcessHeap(), 0, data);
  }
}

// Extracts into memory by passing no target folder, then moves the content into the return object.
// It serves GetData with a pattern and GetContent with "*".
HRESULT ReadIntoScript(CQORDispatchEx* object, PackageRecord* r, const std::string& pattern, DWORD options,
                       DWORD encoding, VARIANT* result) {
  QORPackageFile* package = r->package;
  LONG code =
      QORPackageExtract(package, nullptr, nullptr, nullptr, pattern.c_str(), "*", nullptr, ReadOptions(package, options));
  // Nothing matched: no content, and no success either.
  if (code == 0 && package->extracted == nullptr) code = kNotFound;
  // The return object is made after the code is final, because its success and error values are
  // fixed from that code.
  CQORDispatchEx* answer = result != nullptr ? CodeResult(object, static_cast<DWORD>(code)) : nullptr;
  // On failure the content is withheld from script, but the call is still needed to wipe and free
  // what the extraction left behind.
  TakeContent(package, encoding, code == 0 ? answer : nullptr);
  if (result != nullptr) Answer(result, answer);
  return S_OK;
}

// ---- Extract ----

bool HasParentStep(const std::string& path) {
  // Looks for a ".." step between separators of either kind. The loop runs one past the end and
  // treats that position as a separator, so the last part is tested as well: "a\.." and "..\b" are
  // found, "a..b" is not.
  std::string part;
  for (size_t i = 0; i <= path.size(); ++i) {
    const char c = i < path.size() ? path[i] : '\\';
    if (c == '\\' || c == '/') {
      if (part == "..") return true;
      part.clear();
    } else {
      part += c;
    }
  }
  return false;
}

// The object form: one item of this package put into the virtual file table
// under the base path and the virtual path.
HRESULT ExtractToVirtualFiles(CQORDispatchEx* object, PackageRecord* r, DISPPARAMS* params, VARIANT* result) {
  CQORDispatchEx* target = QORVariantToDispatchEx(*QORHSArg(params, 0));
  PackageRecord* targetRecord = nullptr;
  // The name is checked first because RecordOf casts blindly; another class keeps something else
  // in its instance data.
  if (target != nullptr && IsDispatchObjectNamed(target, u"QORPackage")) targetRecord = RecordOf(target);
  // Decided before the target is released, since the record belongs to that object and may go with
  // it.
  const bool accepted = targetRecord != nullptr && IsApplicationPackage(targetRecord->package);
  if (target != nullptr) target->Release();
  if (!accepted) return AnswerCode(object, result, kNotAcceptable);
  // The item's place in the virtual file table, relative to the base path; parent steps are
  // refused before anything is extracted.
  const std::string virtualPath = Arg(params, 1);
  // The virtual path stays under the base path.
  if (HasParentStep(virtualPath)) return AnswerCode(object, result, QORPKG_EXTRACT_ERROR_RELATIVEPATH);
  std::string pattern = Arg(params, 2);
  if (pattern.empty()) pattern = "*";
  char key[kKeyTextSize] = {};
  GetDefaultPackageKey(key, FALSE);
  QORPackageFile* package = r->package;
  LONG code = QORPackageExtract(package, nullptr, nullptr, nullptr, pattern.c_str(), "*", key,
                                ReadOptions(package, QORPKG_OPT_RECURSIVE | QORPKG_OPT_KEYTEXT));
  // The key text is wiped right after its one use, before any result is looked at, so no later
  // return can leave it on the stack.
  WipeKeyText(key, sizeof key);
  if (code == 0 && package->extracted == nullptr) code = kNotFound;
  if (code == 0) {
    const std::string base = QORGetVFSBasePath();
    // Avoids a doubled separator: "\a.txt" is appended as it is and "a.txt" gets a backslash in
    // front, so both end up as the base path followed by \a.txt.
    const bool rooted = !virtualPath.empty() && (virtualPath[0] == '\\' || virtualPath[0] == '/');
    const std::string full = rooted ? base + virtualPath : base + "\\" + virtualPath;
    // The block is freed a few steps further down, so the table must not go on using this pointer.
    if (!QORVirtualFiles()->Put(full.c_str(), package->extracted, static_cast<DWORD>(package->extractedSize)))
      code = QORPKG_EXTRACT_ERROR_WRITEDATA;
  }
  // With no answer object this just wipes and frees the extracted block, after success and failure
  // alike.
  TakeContent(package, 0, nullptr);
  return AnswerCode(object, result, static_cast<DWORD>(code));
}

// The number of arguments decides their meaning. Two are target and pattern; three add options;
// four are target, pattern, password, options; five put the pattern of encoded items before the
// password. Five with an object in front mean extraction into the virtual file table.
HRESULT Extract(CQORDispatchEx* object, PackageRecord* r, DISPPARAMS* params, VARIANT* result) {
  const UINT n = QORHSArgCount(params);
  const VARIANT* first = QORHSArg(params, 0);
  if (n == 5 && first != nullptr && IsVariantDispatch(first)) return ExtractToVirtualFiles(object, r, params, result);
  std::string target;
  // A target that the path mapping refuses is reported with the code for a folder that could not
  // be created.
  if (!PathArg(params, 0, &target)) return AnswerCode(object, result, QORPKG_EXTRACT_ERROR_CREATEFOLDER);
  std::string pattern = n >= 2 ? Arg(params, 1) : "*";
  if (pattern.empty()) pattern = "*";
  std::string encodePattern = "*", password, options;
  bool withPassword = false;
  if (n == 3) {
    options = Arg(params, 2);
  } else if (n == 4) {
    password = Arg(params, 2);
    // Keeps a missing password apart from an empty one: the first reaches the extraction as null,
    // the second as an empty string.
    withPassword = QORHSArg(params, 2) != nullptr;
    options = Arg(params, 3);
  } else if (n == 5) {
    encodePattern = Arg(params, 2);
    if (encodePattern.empty()) encodePattern = "*";
    password = Arg(params, 3);
    withPassword = QORHSArg(params, 3) != nullptr;
    options = Arg(params, 4);
  }
  LONG code = QORPackageExtract(r->package, nullptr, nullptr, target.c_str(), pattern.c_str(), encodePattern.c_str(),
                                withPassword ? password.c_str() : nullptr,
                                ReadOptions(r->package, ParsePackageOptions(options.c_str())));
  // Nothing is returned to script here, but content that the extraction left in memory still has
  // to be wiped and freed.
  TakeContent(r->package, 0, nullptr);
  return AnswerCode(object, result, static_cast<DWORD>(code));
}

// ---- GetInfo ----

HRESULT GetInfo(CQORDispatchEx* object, PackageRecord* r, VARIANT* result) {
  if (result == nullptr) return S_OK;
  CQORDispatchEx* answer = StatusResult(object, TRUE);
  const QORPackageFile* p = r->package;
  // The header field has a fixed width with no promise of a terminator, so it is copied into a
  // zeroed buffer one byte longer.
  char uuid[sizeof p->header.uuid + 1] = {};
  std::memcpy(uuid, p->header.uuid, sizeof p->header.uuid);
  QORReturnAddString(answer, u"FullPath", r->path.c_str());
  QORReturnAddString(answer, u"UUID", uuid);
  QORReturnAddString(answer, u"Custom", p->custom);
  QORReturnAddInt(answer, u"Version", p->header.version);
  QORReturnAddInt(answer, u"Release", p->header.release);
  QORReturnAddInt(answer, u"Build", p->header.build);
  QORReturnAddInt(answer, u"Type", p->header.type);
  QORReturnAddUInt(answer, u"Flags", p->header.flags);
  // Sent as a double, script's own number type, which is exact for whole numbers up to 2^53.
  QORReturnAddDouble(answer, u"FilesCount", static_cast<double>(p->header.itemCount));
  QORReturnAddDouble(answer, u"FilesSize", p->header.totalSize);
  Answer(result, answer);
  return S_OK;
}

// ---- onextracterror ----

HRESULT ExtractErrorProperty(PackageRecord* r, WORD flags, DISPPARAMS* params, VARIANT* result) {
  // Assigning replaces the handler and reading returns it. This works with or without an open
  // package, so a page can set the handler before Open.
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    if (params == nullptr || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
    IDispatch* handler = VariantGetDispatch(params->rgvarg[0]);
    // The record owns the cookie, so the old one is revoked before it is overwritten; otherwise
    // the old handler would stay registered.
    if (r->handler != 0) RevokeGITCookie(r->handler);
    r->handler = handler != nullptr ? GITRegisterInterface(handler) : 0;
    // The interface table holds its own reference from here on, so the local one can go.
    if (handler != nullptr) handler->Release();
    // An open package has its own copy of the cookie and would go on using the revoked one without
    // this update.
    if (r->package != nullptr) r->package->extractErrorHandler = r->handler;
    return S_OK;
  }
  if (flags & DISPATCH_PROPERTYGET) {
    // Without a handler the property reads as empty, because Invoke has already initialised the
    // result.
    if (result == nullptr || r->handler == 0) return S_OK;
    IDispatch* handler = GITGetDispatch(r->handler);
    if (handler != nullptr) {
      result->vt = VT_DISPATCH;
      result->pdispVal = handler;
    }
    return S_OK;
  }
  return DISP_E_MEMBERNOTFOUND;
}

// ---- the members ----

struct MemberForm {
  DISPID id;
  // Both limits are inclusive.
  UINT minCount;
  UINT maxCount;
};

// A method missing from this table cannot be called, even if its name is registered. A new one
// needs an entry here, a name in kMembers and a case in CallMember. The error handler is absent
// because it is a property and is dealt with before the table is searched.
const MemberForm kForms[] = {
    {DISPID_QORPACKAGE_CREATE, 1, 3},     {DISPID_QORPACKAGE_OPEN, 1, 2},      {DISPID_QORPACKAGE_CLOSE, 0, 1},
    {DISPID_QORPACKAGE_GETINFO, 0, 1},    {DISPID_QORPACKAGE_SETCUSTOM, 1, 2}, {DISPID_QORPACKAGE_ADDDATA, 3, 4},
    {DISPID_QORPACKAGE_GETDATA, 1, 2},    {DISPID_QORPACKAGE_ADDFILE, 2, 3},   {DISPID_QORPACKAGE_ADDFOLDER, 2, 4},
    {DISPID_QORPACKAGE_EXTRACT, 1, 5},    {DISPID_QORPACKAGE_GETCONTENT, 0, 1}, {DISPID_QORPACKAGE_SETCONTENT, 1, 1},
    {DISPID_QORPACKAGE_SETPASSWORD, 2, 3}, {DISPID_QORPACKAGE_REMOVE, 1, 2},   {DISPID_QORPACKAGE_CHANGE, 2, 3},
};

HRESULT CallMember(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) {
  PackageRecord* r = RecordOf(object);
  if (r == nullptr) return DISP_E_MEMBERNOTFOUND;
  if (id == DISPID_QORPACKAGE_ONEXTRACTERROR) return ExtractErrorProperty(r, flags, params, result);
  const MemberForm* form = nullptr;
  for (const MemberForm& f : kForms) {
    if (f.id == id) form = &f;
  }
  if (form == nullptr) return DISP_E_MEMBERNOTFOUND;
  const HRESULT check = QORHSCheckCall(flags, params, form->minCount, form->maxCount);
  if (check != S_OK) return check;
  const UINT n = QORHSArgCount(params);
  // A snapshot: Adopt and Release change the record, not this pointer, so it must not be used
  // after either of them.
  QORPackageFile* package = r->package;

  // Create and Open come first because they want the opposite of the other members: the object
  // must not have a package yet.
  switch (id) {
    case DISPID_QORPACKAGE_CREATE: {
      if (package != nullptr) return AnswerCode(object, result, kAlreadyExists);
      LONG type = QORPKG_TYPE_MULTIPLE;
      std::string password;
      // The flags stand last in every form: (flags), (password, flags) or (type, password, flags).
      // Hence n - 1 below, and the type stays "multiple" unless three arguments are given.
      if (n == 2) password = Arg(params, 0);
      if (n == 3) {
        type = IntArg(params, 0);
        password = Arg(params, 1);
      }
      const DWORD createFlags = static_cast<DWORD>(IntArg(params, n - 1));
      QORPackageFile* made =
          r->pathOk ? QORPackageCreate(createFlags, r->path.c_str(), type, password.c_str()) : nullptr;
      if (made != nullptr) Adopt(object, r, made);
      return AnswerStatus(object, result, made != nullptr);
    }
    case DISPID_QORPACKAGE_OPEN: {
      if (package != nullptr) return AnswerCode(object, result, kAlreadyExists);
      const std::string password = Arg(params, 0);
      // Without a second argument the length is that of the password text, 3 for "abc"; with one,
      // script's number is passed on as given.
      const LONG length = n == 2 ? IntArg(params, 1) : static_cast<LONG>(password.size());
      // An empty path opens the application package.
      if (!r->pathOk && !r->path.empty()) return AnswerStatus(object, result, FALSE);
      QORPackageFile* opened = QORPackageOpen(r->path.c_str(), password.c_str(), nullptr, length);
      if (opened != nullptr) Adopt(object, r, opened);
      return AnswerStatus(object, result, opened != nullptr);
    }
    default: break;
  }
  if (id == DISPID_QORPACKAGE_SETPASSWORD) {
    // Nothing changes through this member.
    if (package != nullptr) return AnswerCode(object, result, kNotPrepared);
    return AnswerStatus(object, result, FALSE);
  }
  // From here on the members can rely on an open package.
  if (package == nullptr) return AnswerCode(object, result, kNotPrepared);
  const bool multiple = package->header.type != QORPKG_TYPE_SINGLE;

  switch (id) {
    case DISPID_QORPACKAGE_CLOSE: {
      const BOOL ok = QORPackageClose(package, nullptr, IntArg(params, 0) != 0);
      // Done after a successful close alone; if closing fails, the package stays attached and the
      // object can still be used.
      if (ok) Release(object, r);
      return AnswerStatus(object, result, ok);
    }
    case DISPID_QORPACKAGE_GETINFO: return GetInfo(object, r, result);
    case DISPID_QORPACKAGE_SETCUSTOM: {
      const std::string custom = Arg(params, 0);
      // Tested before the old text is cleared, so a refused value leaves the package unchanged.
      if (custom.size() > kMaxCustom) return AnswerCode(object, result, kOutOfRange);
      // Clearing the whole field first keeps the tail of a longer old text from showing behind a
      // shorter new one.
      std::memset(package->custom, 0, sizeof package->custom);
      std::memcpy(package->custom, custom.data(), custom.size());
      package->dirty = 1;
      return AnswerStatus(object, result, TRUE);
    }
    case DISPID_QORPACKAGE_ADDDATA: {
      const std::string path = Arg(params, 0), type = Arg(params, 1), data = Arg(params, 2);
      return AnswerStatus(object, result,
                          QORPackageAddData(package, path.c_str(), type.c_str(), data.data(),
                                            static_cast<DWORD>(data.size())));
    }
    case DISPID_QORPACKAGE_GETDATA: {
      // One option text serves two parsers, one for how the item is found and read and one for how
      // its content is converted.
      const std::string options = Arg(params, 1);
      return ReadIntoScript(object, r, Arg(params, 0), ParsePackageOptions(options.c_str()),
                            ParseTextEncodingOptions(options.c_str()), result);
    }
    case DISPID_QORPACKAGE_ADDFILE: {
      std::string source;
      // The source is the second argument; the first names the item inside the package.
      if (!PathArg(params, 1, &source)) return AnswerStatus(object, result, FALSE);
      return AnswerStatus(object, result, QORPackageAddFile(package, Arg(params, 0).c_str(), source.c_str()));
    }
    case DISPID_QORPACKAGE_ADDFOLDER: {
      std::string folder;
      if (!PathArg(params, 1, &folder)) return AnswerStatus(object, result, FALSE);
      std::string pattern = Arg(params, 2);
      if (pattern.empty()) pattern = "*";
      return AnswerStatus(object, result,
                          QORPackageAddFolder(package, Arg(params, 0).c_str(), folder.c_str(), pattern.c_str(),
                                              static_cast<DWORD>(IntArg(params, 3))));
    }
    case DISPID_QORPACKAGE_EXTRACT: return Extract(object, r, params, result);
    case DISPID_QORPACKAGE_GETCONTENT: {
      // GetContent and SetContent treat the package as one body of data, so they are limited to
      // the single type.
      if (multiple) return AnswerCode(object, result, kNotApplicable);
      const std::string options = Arg(params, 0);
      return ReadIntoScript(object, r, "*", 0, ParseTextEncodingOptions(options.c_str()), result);
    }
    case DISPID_QORPACKAGE_SETCONTENT: {
      if (multiple) return AnswerCode(object, result, kNotApplicable);
      const std::string text = Arg(params, 0);
      package->Seek(0, 0);
      // The old content is cut off before writing, as a shorter text would otherwise leave the end
      // of it in place. Empty text stops here and leaves the package empty.
      BOOL ok = package->Truncate();
      if (ok && !text.empty()) ok = QORPackageWriteFile(static_cast<DWORD>(text.size()), package, text.data());
      package->dirty = 1;
      return AnswerStatus(object, result, ok);
    }
    case DISPID_QORPACKAGE_REMOVE: {
      if (!multiple) return AnswerCode(object, result, kNotApplicable);
      const std::string options = Arg(params, 1);
      // No data means removal: the same call with a data block replaces the item.
      const LONG code = QORPackageChangeEntry(package, Arg(params, 0).c_str(), nullptr, 0,
                                              ParsePackageOptions(options.c_str()));
      return AnswerStatus(object, result, code == 0);
    }
    case DISPID_QORPACKAGE_CHANGE: {
      if (!multiple) return AnswerCode(object, result, kNotApplicable);
      const std::string options = Arg(params, 2);
      const DWORD bits = ParsePackageOptions(options.c_str());
      const std::string path = Arg(params, 0);
      // This option, matched in lower case, decides what the second argument is: the new content
      // itself, or else the path of a file to read it from.
      if (std::strstr(options.c_str(), "directcontent") != nullptr) {
        const std::string data = Arg(params, 1);
        const LONG code =
            QORPackageChangeEntry(package, path.c_str(), data.data(), static_cast<DWORD>(data.size()), bits);
        return AnswerStatus(object, result, code == 0);
      }
      std::string file;
      if (!PathArg(params, 1, &file)) return AnswerStatus(object, result, FALSE);
      DWORD size = 0;
      BYTE* data = nullptr;
      // The test for null matters beyond the read error: Remove passes null data of size 0 to the
      // same function, so a read without a block must not get through to it.
      if (!ReadFileToHeap(file.c_str(), &data, &size) || data == nullptr) return AnswerStatus(object, result, FALSE);
      const LONG code = QORPackageChangeEntry(package, path.c_str(), data, size, bits);
      HeapFree(GetProcessHeap(), 0, data);
      return AnswerStatus(object, result, code == 0);
    }
    default: return DISP_E_MEMBERNOTFOUND;
  }
}

// Runs on the destroy notification. The package is let go whether or not closing it succeeded, as
// nobody is left to try again.
void Destroy(CQORDispatchEx* object) {
  PackageRecord* r = RecordOf(object);
  if (r == nullptr) return;
  if (r->package != nullptr) QORPackageClose(r->package, nullptr, FALSE);
  Release(object, r);
  // Comes after Release, so no package still refers to the cookie when it is revoked.
  if (r->handler != 0) RevokeGITCookie(r->handler);
  delete r;
  object->setInstanceData(nullptr);
}

}  // namespace

// Calls the page's handler with the code, destination, item path and package object, in that
// order. Returns 1 if the handler asks to go on, otherwise 0, which is also the answer without a
// handler or an owning object.
DWORD QORPackageScriptExtractError(DWORD cookie, DWORD code, const char* destination, const char* itemPath,
                                   void* owner) {
  auto* object = static_cast<CQORDispatchEx*>(owner);
  if (cookie == 0 || object == nullptr) return 0;
  JSARRAY args;
  QORArgListAddUInt(&args, code, QORARG_END);
  QORArgListAddString(&args, destination != nullptr ? destination : "");
  QORArgListAddString(&args, itemPath != nullptr ? itemPath : "");
  QORArgListAddDispatch(&args, static_cast<IDispatchEx*>(object), QORARG_END);
  // The event is addressed by the cookie written in decimal, so cookie 7 becomes the name "7".
  // Digits are ASCII, which makes widening them one by one exact.
  const std::u16string name = [cookie] {
    std::u16string text;
    for (char c : std::to_string(cookie)) text += static_cast<char16_t>(c);
    return text;
  }();
  // Delivered on the object's window: that is the page whose handler it is.
  const LONG answer = QORInvokeEvent(object->owner(), name.c_str(), &args, nullptr,
                                     QORAPC_RESULTCODE | QORAPC_KEEPNAMECOOKIE, nullptr, 0, nullptr, {});
  return answer == kHandlerContinue ? 1 : 0;
}

namespace QORPackage {

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  // Done before any return, so a call that sets no result leaves a valid empty variant.
  if (result != nullptr) VariantInit(result);
  // Tested before the general check below, which would otherwise swallow the destroy notification
  // and leave the record and its package behind.
  if (object->inCallback() & QORDISPEX_DESTROYING) {
    Destroy(object);
    return S_OK;
  }
  if (object->inCallback() != 0) return S_OK;
  if (flags & DISPATCH_CONSTRUCT) {
    if (QORHSArgCount(params) != 1) return DISP_E_BADPARAMCOUNT;
    // The new object shares these two callbacks, so its later method calls come back to Invoke and
    // fall through to CallMember.
    CQORDispatchEx* made = CQORDispatchEx::New(object->name(), object->owner(), LookupName, Invoke, kInstanceFlags);
    if (made == nullptr) {
      if (result != nullptr) result->vt = VT_NULL;
      return S_OK;
    }
    // Get and GetData, Remove and RemoveData, Change and ChangeData are pairs of names for one id
    // each, so both names run the same code.
    static const struct {
      const char16_t* name;
      DISPID id;
      DWORD kind;
    } kMembers[] = {
        {u"Create", DISPID_QORPACKAGE_CREATE, QORMEMBER_METHOD},
        {u"Open", DISPID_QORPACKAGE_OPEN, QORMEMBER_METHOD},
        {u"Close", DISPID_QORPACKAGE_CLOSE, QORMEMBER_METHOD},
        {u"GetInfo", DISPID_QORPACKAGE_GETINFO, QORMEMBER_METHOD},
        {u"SetCustom", DISPID_QORPACKAGE_SETCUSTOM, QORMEMBER_METHOD},
        {u"AddData", DISPID_QORPACKAGE_ADDDATA, QORMEMBER_METHOD},
        {u"GetData", DISPID_QORPACKAGE_GETDATA, QORMEMBER_METHOD},
        {u"Get", DISPID_QORPACKAGE_GETDATA, QORMEMBER_METHOD},
        {u"AddFile", DISPID_QORPACKAGE_ADDFILE, QORMEMBER_METHOD},
        {u"AddFolder", DISPID_QORPACKAGE_ADDFOLDER, QORMEMBER_METHOD},
        {u"Extract", DISPID_QORPACKAGE_EXTRACT, QORMEMBER_METHOD},
        {u"GetContent", DISPID_QORPACKAGE_GETCONTENT, QORMEMBER_METHOD},
        {u"SetContent", DISPID_QORPACKAGE_SETCONTENT, QORMEMBER_METHOD},
        {u"onextracterror", DISPID_QORPACKAGE_ONEXTRACTERROR, QORMEMBER_PROPERTY},
        {u"SetPassword", DISPID_QORPACKAGE_SETPASSWORD, QORMEMBER_METHOD},
        {u"Remove", DISPID_QORPACKAGE_REMOVE, QORMEMBER_METHOD},
        {u"RemoveData", DISPID_QORPACKAGE_REMOVE, QORMEMBER_METHOD},
        {u"Change", DISPID_QORPACKAGE_CHANGE, QORMEMBER_METHOD},
        {u"ChangeData", DISPID_QORPACKAGE_CHANGE, QORMEMBER_METHOD},
    };
    for (const auto& m : kMembers) CQORDispatchEx::RegisterMember(m.name, made, m.id, m.kind);
    auto* record = new PackageRecord;
    const std::string source = ScriptArgAnsi(QORHSArg(params, 0));
    record->pathOk = ScriptPathText(source, &record->path, kMaxScriptPath);
    if (!record->pathOk && !source.empty()) record->path = source;  // kept for GetInfo; never opened
    // From here the record belongs to the object, and Destroy frees it.
    made->setInstanceData(record);
    CQORDispatchEx::SetSuccess(made);
    if (result != nullptr) {
      result->vt = VT_DISPATCH;
      // The reference from New passes to script with the result; without a result it is released
      // instead.
      result->pdispVal = static_cast<IDispatchEx*>(made);
    } else {
      made->Release();
    }
    return S_OK;
  }
  return CallMember(object, id, flags, params, result);
}

}  // namespace QORPackage

// Registers the class and the route for extraction errors together; without the second, a handler
// set by a page would not be called.
void QORPackageInstallClass() {
  QORHSSetClassCallbacks(u"QORPackage", QORPackage::LookupName, QORPackage::Invoke);
  QORSetExtractErrorEvent(QORPackageScriptExtractError);
}
