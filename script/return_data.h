// Result objects ("QORReturn"), argument lists (JSARRAY), positional argument
// copies (VariantArgs) and the type-checked argument builder.
#pragma once
#include "core/list.h"
#include "core/record.h"
#include "script/dispatch.h"

#include <plat/ole.h>
#include <plat/types.h>

#include <cstddef>
#include <initializer_list>

// One value of a result object; its member id is its DISPID.
struct QORRETURNDATA {
  char tag[kQORTagArea];  // "+QORRETURNDATA"
  VARIANT value;
  DWORD callWord;         // 0 for every value made here
  IUnknown* userData;     // released with the record
  DWORD id;               // the member id under which the value is registered
};

// A list of heap VARIANTs in argument order.
struct JSARRAY {
  char tag[kQORTagArea];  // "+JSARRAY"
  LLListHolder list;
  JSARRAY();
  ~JSARRAY();
  JSARRAY(const JSARRAY&) = delete;
  JSARRAY& operator=(const JSARRAY&) = delete;
  // Deletes a heap-made list (made with new).
  static void Delete(JSARRAY* list);
};

// Positional arguments in DISPPARAMS order.
struct VariantArgs {
  VARIANT* args = nullptr;  // process heap
  LONG count = 0;
  // Clears every VARIANT and frees the array.
  static void Free(VariantArgs* args);
  // Free, then the record (made with new).
  static void Delete(VariantArgs* args);
};

// ---- result objects ----

namespace QORReturn {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORReturn

// A "QORReturn" object (one reference) with its result state set.
CQORDispatchEx* QORCreateReturnObject(HWND owner, DWORD code, DWORD expected, DWORD systemError, DWORD mode);
// One in the general-failure state (Success false, ErrorCode 2, SystemErrorCode 1).
CQORDispatchEx* QORCreateFailedReturnObject(HWND owner);

// Value builders: 1 (0 for a null object). A later value of the same name
// replaces the earlier one.
LONG QORReturnAddBool(CQORDispatchEx* object, const WCHAR* name, BOOL flag);
LONG QORReturnAddInt(CQORDispatchEx* object, const WCHAR* name, LONG value);
LONG QORReturnAddUInt(CQORDispatchEx* object, const WCHAR* name, ULONG value);
LONG QORReturnAddDouble(CQORDispatchEx* object, const WCHAR* name, double value);
LONG QORReturnAddString(CQORDispatchEx* object, const WCHAR* name, const char* text);
LONG QORReturnAddBSTR(CQORDispatchEx* object, const WCHAR* name, const WCHAR* text);
LONG QORReturnAddNull(CQORDispatchEx* object, const WCHAR* name);
LONG QORReturnAddDispatch(CQORDispatchEx* object, const WCHAR* name, IDispatch* dispatch);
LONG QORReturnAddVariant(CQORDispatchEx* object, const WCHAR* name, const VARIANT* value);
// As QORReturnAddVariant, but takes *value over instead of copying it (left empty).
LONG QORReturnTakeVariant(CQORDispatchEx* object, const WCHAR* name, VARIANT* value);
LONG QORReturnAddFileTime(CQORDispatchEx* object, const WCHAR* name, DWORD low, DWORD high);
LONG QORReturnAddCacheLocalFileSize(CQORDispatchEx* object, DWORD high, DWORD low);
LONG QORReturnAddBinary(CQORDispatchEx* object, const WCHAR* name, SAFEARRAY* array);
LONG QORReturnAddArgList(CQORDispatchEx* object, const WCHAR* name, JSARRAY* list);
LONG QORReturnAddArgListVariant(CQORDispatchEx* object, const WCHAR* name, JSARRAY* list);
// texts: NUL-terminated texts, the list ending in a second NUL.
LONG QORReturnAddStringList(CQORDispatchEx* object, const WCHAR* name, const char* texts);
// "%s%x" of prefix and value, at most 32 characters.
LONG QORReturnAddHex(DWORD value, CQORDispatchEx* object, const WCHAR* name, const WCHAR* prefix);

// ---- argument lists ----

constexpr LONG QORARG_END = 0x7fffffff;

LONG QORArgListClear(JSARRAY* list);
LONG QORArgListSetUInt(JSARRAY* list, ULONG value);
LONG QORArgListAddBool(JSARRAY* list, BOOL flag, LONG position);
LONG QORArgListAddInt(JSARRAY* list, LONG value, LONG position);
LONG QORArgListAddUInt(JSARRAY* list, ULONG value, LONG position);
LONG QORArgListAddDouble(JSARRAY* list, LONG position, double value);
LONG QORArgListAddBSTR(JSARRAY* list, const WCHAR* text, LONG position);
LONG QORArgListAddDispatch(JSARRAY* list, IDispatch* dispatch, LONG position);
LONG QORArgListAddNull(JSARRAY* list);
LONG QORArgListAddString(JSARRAY* list, const char* text);
LONG QORArgListAddVariant(JSARRAY* list, const VARIANT* value);
LONG QORArgListAddVariantRef(JSARRAY* list, VARIANT* value);
LONG QORArgListAddArgList(JSARRAY* list, JSARRAY* nested);
LONG QORArgListAddFileTime(JSARRAY* list, DWORD low, DWORD high, BOOL local);
// One BSTR per text item of the list, in list order.
LONG QORArgListAddStrings(JSARRAY* list, LLList* texts);
// A VT_ARRAY|VT_VARIANT vector of copies of the items (nothing for an empty list).
VARIANT* QORArgListToSafeArray(JSARRAY* list, VARIANT* out);
LONG QORArgListToVariant(VARIANT* out, JSARRAY* list);
// The first item's VARIANT, or null.
VARIANT* QORArgListFirst(JSARRAY* list);
LONG QORArgListCount(JSARRAY* list);
// The item at a position (null when out of range).
VARIANT* QORArgListAt(JSARRAY* list, LONG position);

// Copies the positional arguments (after the named ones) in DISPPARAMS order.
VariantArgs* VariantArgsFromDispParams(const DISPPARAMS* params);
// A deep copy (VariantCopy of each item; no array for a count of 0); null
// for null arguments. The caller deletes it with VariantArgs::Delete.
VariantArgs* CopyVariantArgs(const VariantArgs* args);
// A VT_ARRAY|VT_VARIANT vector of copies of the items in reverse order (so
// DISPPARAMS order becomes script order) into *out, which is initialised
// first; an empty vector for no items. 0.
LONG SafeArrayFromVariantArgs(LONG count, const VARIANT* items, VARIANT* out);

// ---- the argument builder ----

// One value for QORBuildArguments; the letter it is given to must fit its type.
class QORArg {
 public:
  enum class Kind { Integer, Unsigned, Double, Dispatch, VariantPtr, Text, Wide, Null };
  QORArg(int v) : kind_(Kind::Integer), i_(v) {}
  QORArg(unsigned v) : kind_(Kind::Unsigned), u_(v) {}
  QORArg(long v) : kind_(Kind::Integer), i_(static_cast<int>(v)) {}
  QORArg(unsigned long v) : kind_(Kind::Unsigned), u_(static_cast<unsigned>(v)) {}
  QORArg(double v) : kind_(Kind::Double), d_(v) {}
  QORArg(IDispatch* v) : kind_(Kind::Dispatch), p_(v) {}
  QORArg(VARIANT* v) : kind_(Kind::VariantPtr), p_(v) {}
  QORArg(const char* v) : kind_(Kind::Text), p_(v) {}
  QORArg(const WCHAR* v) : kind_(Kind::Wide), p_(v) {}
  QORArg(std::nullptr_t) : kind_(Kind::Null), p_(nullptr) {}
  Kind kind() const { return kind_; }
  int integer() const { return kind_ == Kind::Unsigned ? static_cast<int>(u_) : i_; }
  unsigned unsignedValue() const { return kind_ == Kind::Integer ? static_cast<unsigned>(i_) : u_; }
  double real() const {
    return kind_ == Kind::Double ? d_ : (kind_ == Kind::Unsigned ? static_cast<double>(u_) : static_cast<double>(i_));
  }
  const void* pointer() const { return kind_ == Kind::Null ? nullptr : p_; }

 private:
  Kind kind_;
  union {
    int i_;
    unsigned u_;
    double d_;
    const void* p_;
  };
};

// Letters: "b" boolean, "d"/"i" int, "g" double, "n" null (takes no value),
// "o" IDispatch*, "r" VARIANT* by reference, "s" ANSI text, "u" unsigned,
// "v" VARIANT* copied, "w" UTF-16 text; other letters take no value and give
// an empty VARIANT. A leading "<" fills a VariantArgs from the last slot down.
// Mode 0 answers a VariantArgs*, mode 1 a heap JSARRAY*, other modes null.
// A value that does not fit its letter, or a count that differs from the
// letters, builds nothing (null).
void* QORBuildArguments(int mode, const char* types, std::initializer_list<QORArg> values);
VariantArgs* QORBuildVariantArgs(const char* types, std::initializer_list<QORArg> values);
JSARRAY* QORBuildArgList(const char* types, std::initializer_list<QORArg> values);
