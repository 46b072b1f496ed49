// INI files for page script (see ini_file.h).
#include "script/ini_file.h"

#include "core/heap.h"
#include "core/list.h"
#include "core/text.h"
#include "core/textenc.h"
#include "core/variant.h"
#include "package/vfs.h"
#include "package/vfsfile.h"
#include "script/qorhs.h"
#include "script/qorhs_globals.h"
#include "script/return_data.h"

#include <plat/errors.h>
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/profile.h>

#include <cstdio>
#include <cstring>

namespace {

// Turns INI text into a keyed list and serves it to script as an object that reads from memory and
// writes through to disk. Construct makes the record, creates the file if asked, and parses it
// once; from then on Get answers from the list alone, while Set and Delete change both the list
// and the file. Parser and members build their keys with MakeKey, so a pair stored by one is found
// by the other. The record hangs on the object as its instance data and is freed when Invoke sees
// the destroying callback.
constexpr DWORD kInstanceFlags = QORDISPEX_RESULTS | QORDISPEX_NAMES;
// With LLITEM_PARAM_HEAP the value copy belongs to the item, so nothing here frees it once SetPair
// has stored it.
constexpr DWORD kPairType = LLITEM_TEXT | LLITEM_PARAM_HEAP;
constexpr DWORD kCreateAlways = 1;
constexpr DWORD kOpenAlways = 2;

// The object record.
struct INIFileRecord {
  char* path = nullptr;      // process heap
  LLList* entries = nullptr;  // null when the file could not be read
  DWORD flags = 0;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Copies [begin, end) trimmed of blanks and tabs into out (cut to max characters).
void CopyTrimmed(const char* begin, const char* end, char* out, DWORD max) {
  while (begin < end && IsBlank(*begin)) ++begin;
  while (end > begin && IsBlank(end[-1])) --end;
  DWORD n = static_cast<DWORD>(end - begin);
  // The cut comes after trimming, so the limit counts the text without its outer blanks; out needs
  // max + 1 bytes for the terminator.
  if (n > max) n = max;
  std::memcpy(out, begin, n);
  out[n] = 0;
}

// Section Main and key Port give Main:Port. The parser's names have at most 511 characters each,
// so their keys need at most 1023; longer names from script are cut at kINIKeyMax.
void MakeKey(char* out, const char* section, const char* key) {
  std::snprintf(out, kINIKeyMax + 1, "%s:%s", section, key);
}

void SetPair(LLList* entries, const char* fullKey, const char* value, DWORD options) {
  char* copy = StrDupEx(value, 0);
  // The list owns the copy once this succeeds; on null nothing has taken the block, so it is freed
  // here.
  if (LLListSetStringKey(entries, fullKey, kPairType, copy, nullptr, options) == nullptr) {
    HeapFree(GetProcessHeap(), 0, copy);
  }
}

// Parses one line [begin, end) into the list.
void ParseLine(const char* begin, const char* end, LLList* entries, DWORD flags, char* section, bool* inSection,
               char* name, char* value, char* fullKey) {
  if (begin == end) return;
  // "[name]": a bracket, then at least one character up to ']' or the line end.
  if (*begin == '[' && begin + 1 < end && begin[1] != ']') {
    // A missing closing bracket is tolerated, and text after the bracket is ignored.
    const char* close = static_cast<const char*>(std::memchr(begin + 1, ']', static_cast<size_t>(end - begin - 1)));
    CopyTrimmed(begin + 1, close != nullptr ? close : end, section, kININameMax);
    *inSection = section[0] != 0;
    // A name of blanks only, such as [ ], ends the current section without opening another, so the
    // pairs below it are dropped until the next usable header.
    if (*inSection) LLListSetStringKey(entries, section, LLITEM_TEXT, nullptr, nullptr, 0);
    return;
  }
  // "key=value": at least one character before '=', and at least one after it.
  const char* eq = static_cast<const char*>(std::memchr(begin, '=', static_cast<size_t>(end - begin)));
  // The test sees the line before trimming: a= is dropped, while a= followed by a blank is stored
  // with an empty value.
  if (eq == nullptr || eq == begin || eq + 1 >= end) return;
  if (!*inSection) return;
  // In section Main the line " Port = 80 " becomes key Main:Port with value 80. No comment mark is
  // recognised, so ;Port=80 is stored as well, with the key Main:;Port.
  CopyTrimmed(begin, eq, name, kININameMax);
  CopyTrimmed(eq + 1, end, value, kINIValueMax);
  MakeKey(fullKey, section, name);
  // Names beginning with @ are matched by case only when the caller asked for it; Set applies the
  // same rule to entries from script.
  const DWORD options = ((flags & kINIParseCaseAt) != 0 && name[0] == '@') ? LLCMP_CASE : 0;
  SetPair(entries, fullKey, value, options);
}

INIFileRecord* RecordOf(CQORDispatchEx* object) { return static_cast<INIFileRecord*>(object->instanceData()); }

// Accepts null, since an object can be destroyed before Construct has attached its record.
void FreeRecord(INIFileRecord* record) {
  if (record == nullptr) return;
  if (record->entries != nullptr) LLListDelete(record->entries);
  if (record->path != nullptr) HeapFree(GetProcessHeap(), 0, record->path);
  delete record;
}

// Argument i as a heap ANSI text ("" when absent).
char* ArgText(DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  char* text = v != nullptr ? VariantToAnsi(*v, 0) : nullptr;
  // The fallback is allocated too, so callers free each result the same way through FreeTexts.
  return text != nullptr ? text : StrDupEx("", 0);
}

void FreeTexts(std::initializer_list<char*> texts) {
  for (char* t : texts)
    if (t != nullptr) HeapFree(GetProcessHeap(), 0, t);
}

// The result object of a member: Success as given, the last error after the operation.
void Answer(CQORDispatchEx* object, VARIANT* result, bool ok, const char* value) {
  // Read before anything else is called, because creating the answer object may overwrite the
  // error.
  const DWORD error = GetLastError();
  if (result == nullptr) return;
  CQORDispatchEx* answer = QORCreateReturnObject(object->owner(), ok ? 1 : 0, 1, error, QORRESULT_NONZERO);
  if (answer == nullptr) return;
  if (value != nullptr) QORReturnAddString(answer, u"Value", value);
  result->vt = VT_DISPATCH;
  result->pdispVal = static_cast<IDispatchEx*>(answer);
}

HRESULT Get(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  if (QORHSArgCount(params) != 3) return DISP_E_BADPARAMCOUNT;
  INIFileRecord* record = RecordOf(object);
  char* section = ArgText(params, 0);
  char* key = ArgText(params, 1);
  char* fallback = ArgText(params, 2);
  char* found = nullptr;
  if (record != nullptr && record->entries != nullptr) {
    // The lock spans lookup and copy, because the pointer belongs to the list and a Set on another
    // thread could free it in between. QORINIFileLookup takes the same lock again, so it has to be
    // re-entrant.
    LLListLock(record->entries);
    const char* value = QORINIFileLookup(record->entries, section, key);
    if (value != nullptr) found = StrDupEx(value, 0);
    LLListUnlock(record->entries);
  }
  // A miss is no system failure; without this reset Answer would report an error left by some
  // earlier call.
  SetLastError(0);
  Answer(object, result, found != nullptr, found != nullptr ? found : fallback);
  FreeTexts({section, key, fallback, found});
  return S_OK;
}

// Updates the list first, then the file. The answer reflects only the file write, so after a
// failed write Get still returns the new value from memory.
HRESULT Set(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  if (QORHSArgCount(params) != 3) return DISP_E_BADPARAMCOUNT;
  INIFileRecord* record = RecordOf(object);
  char* section = ArgText(params, 0);
  char* key = ArgText(params, 1);
  char* value = ArgText(params, 2);
  bool ok = false;
  if (record != nullptr) {
    // A file that could not be read left no list; the first Set starts one so that later Gets find
    // the value.
    if (record->entries == nullptr) record->entries = LLListCreate(nullptr);
    char fullKey[kINIKeyMax + 1];
    MakeKey(fullKey, section, key);
    const DWORD options = ((record->flags & kINIParseCaseAt) != 0 && key[0] == '@') ? LLCMP_CASE : 0;
    SetPair(record->entries, fullKey, value, options);
    ok = WritePrivateProfileStringA(section, key, value, record->path) != FALSE;
  }
  Answer(object, result, ok, nullptr);
  FreeTexts({section, key, value});
  return S_OK;
}

// The list entry goes even if the file write then fails, and the answer reports the write alone.
// The section's own item stays in the list.
HRESULT Delete(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  if (QORHSArgCount(params) != 2) return DISP_E_BADPARAMCOUNT;
  INIFileRecord* record = RecordOf(object);
  char* section = ArgText(params, 0);
  char* key = ArgText(params, 1);
  bool ok = false;
  if (record != nullptr) {
    if (record->entries != nullptr) {
      char fullKey[kINIKeyMax + 1];
      MakeKey(fullKey, section, key);
      LLListRemoveString(record->entries, fullKey);
    }
    // A null value makes the profile function remove the key from the file.
    ok = WritePrivateProfileStringA(section, key, nullptr, record->path) != FALSE;
  }
  Answer(object, result, ok, nullptr);
  FreeTexts({section, key});
  return S_OK;
}

// An unreadable file does not fail construction: script still gets an object, whose result state
// shows the failure.
HRESULT Construct(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  CQORDispatchEx* made = CQORDispatchEx::New(object->name(), object->owner(), QORINIFile::LookupName,
                                             QORINIFile::Invoke, kInstanceFlags);
  if (made == nullptr) {
    if (result != nullptr) result->vt = VT_NULL;
    return S_OK;
  }
  const UINT count = QORHSArgCount(params);
  if (count < 1 || count > 2) {
    made->Release();
    return DISP_E_BADPARAMCOUNT;
  }
  auto* record = new INIFileRecord;
  record->path = ArgText(params, 0);
  const VARIANT* flagArg = QORHSArg(params, 1);
  record->flags = flagArg != nullptr ? static_cast<DWORD>(VariantToInt(*flagArg)) : 0;
  made->setInstanceData(record);
  // Flag 1 wins over flag 2, so flags 3 empties an existing file. Zero is no valid disposition and
  // means that the file is left alone.
  const DWORD disposition = (record->flags & kCreateAlways) != 0 ? CREATE_ALWAYS
                            : (record->flags & kOpenAlways) != 0 ? OPEN_ALWAYS
                                                                 : 0;
  if (disposition != 0) {
    HANDLE file = CreateLocalFileExt(record->path, GENERIC_WRITE, FILE_SHARE_READ, disposition,
                                     FILE_ATTRIBUTE_NORMAL, FALSE);
    // The handle was needed only for its effect on the file and is closed before the parser reads
    // the path.
    if (file != INVALID_HANDLE_VALUE) VFSCloseHandle(&file);
  }
  record->entries = QORINIFileParse(record->path, record->flags & kINIParseCaseAt, TRUE);
  CQORDispatchEx::RegisterMember(u"Get", made, DISPID_QORINIFILE_GET, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"Set", made, DISPID_QORINIFILE_SET, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"Delete", made, DISPID_QORINIFILE_DELETE, QORMEMBER_METHOD);
  CQORDispatchEx::SetResultState(made, record->entries != nullptr ? 1 : 0, 1, GetLastError(), QORRESULT_NONZERO);
  if (result != nullptr) {
    result->vt = VT_DISPATCH;
    result->pdispVal = static_cast<IDispatchEx*>(made);
  } else {
    // With nobody to receive the object its reference is dropped, though the file may already have
    // been created or emptied.
    made->Release();
  }
  return S_OK;
}

}  // namespace

LLList* QORINIFileParse(const char* source, DWORD flags, BOOL fromFile) {
  if (source == nullptr) return nullptr;
  BYTE* text = nullptr;
  DWORD size = 0;
  if (fromFile) {
    if (!ReadFileToHeap(source, &text, &size) || text == nullptr) return nullptr;
    // The conversion may replace the block and its size, so the pointer is tested again.
    TextToAnsi(&text, &size);
    if (text == nullptr) return nullptr;
  } else {
    // Text input is copied so that both sources end in a heap block with one common free below.
    text = reinterpret_cast<BYTE*>(StrDupEx(source, 0));
    size = static_cast<DWORD>(std::strlen(source));
  }
  // A converted block may be shorter than its size counts: stop at a zero byte.
  const char* p = reinterpret_cast<const char*>(text);
  const char* end = p + strnlen(p, size);

  auto* section = static_cast<char*>(HeapAllocZero(kININameMax + 1));
  auto* name = static_cast<char*>(HeapAllocZero(kININameMax + 1));
  auto* value = static_cast<char*>(HeapAllocZero(kINIValueMax + 1));
  auto* fullKey = static_cast<char*>(HeapAllocZero(kINIKeyMax + 1));
  LLList* entries = LLListCreate(nullptr);
  bool inSection = false;
  while (p < end) {
    const char* lineEnd = p;
    while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n') ++lineEnd;
    ParseLine(p, lineEnd, entries, flags, section, &inSection, name, value, fullKey);
    p = lineEnd;
    // CR and LF are consumed in turn, so CR LF counts as one line end. One of the two tests
    // succeeds unless the text is finished, so the loop moves on even over empty lines.
    if (p < end && *p == '\r') ++p;
    if (p < end && *p == '\n') ++p;
  }
  for (char* block : {section, name, value, fullKey}) HeapFree(GetProcessHeap(), 0, block);
  HeapFree(GetProcessHeap(), 0, text);
  return entries;
}

const char* QORINIFileLookup(LLList* entries, const char* section, const char* key) {
  if (entries == nullptr || section == nullptr || key == nullptr) return nullptr;
  char fullKey[kINIKeyMax + 1];
  MakeKey(fullKey, section, key);
  LLListLock(entries);
  const LONG position = LLListFindString(entries, fullKey, 0, LLITEM_TEXT);
  const char* value = position >= 0 ? static_cast<const char*>(LLListGetParam(entries, position)) : nullptr;
  LLListUnlock(entries);
  return value;
}

namespace QORINIFile {

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  if (result != nullptr) VariantInit(result);
  // Callbacks are tested first, so neither Construct nor a member can run while the object is
  // being destroyed.
  if (object->inCallback() & QORDISPEX_DESTROYING) {
    FreeRecord(RecordOf(object));
    // Clearing the pointer keeps a second destroying call from freeing the record twice.
    object->setInstanceData(nullptr);
    return S_OK;
  }
  if (object->inCallback() != 0) return S_OK;
  if (flags & DISPATCH_CONSTRUCT) return Construct(object, params, result);
  if (id != DISPID_QORINIFILE_GET && id != DISPID_QORINIFILE_SET && id != DISPID_QORINIFILE_DELETE)
    return DISP_E_MEMBERNOTFOUND;
  // The members are methods only; reading Get as a property fails like an unknown id.
  if ((flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
  switch (id) {
    case DISPID_QORINIFILE_GET: return Get(object, params, result);
    case DISPID_QORINIFILE_SET: return Set(object, params, result);
    default: return Delete(object, params, result);
  }
}

}  // namespace QORINIFile

void QORINIFileInstallClass() {
  QORHSSetClassCallbacks(u"QORINIFile", QORINIFile::LookupName, QORINIFile::Invoke);
}
