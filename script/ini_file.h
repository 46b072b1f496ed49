// INI files for page script: the text parser and the script class
// "QORINIFile" (Get, Set, Delete over a keyed list read once when the object
// is made; Set and Delete also write the file).
#pragma once
#include "script/dispatch.h"

#include <plat/ole.h>

struct LLList;

constexpr DISPID DISPID_QORINIFILE_GET = 1;
constexpr DISPID DISPID_QORINIFILE_SET = 2;
constexpr DISPID DISPID_QORINIFILE_DELETE = 3;

// Parse flag: key names that begin with '@' are kept case-sensitively.
constexpr DWORD kINIParseCaseAt = 4;

// Bounds of the parser's fields (characters, without the terminator).
constexpr DWORD kININameMax = 511;
constexpr DWORD kINIValueMax = 4095;
constexpr DWORD kINIKeyMax = 4095;

// Parses an INI text (fromFile 0: source is the text) or file (fromFile 1:
// source is its path; the file is read whole and converted to ANSI by its
// byte-order mark) into a new keyed list: one item per section keyed by its
// name, and one per pair keyed "section:key" whose parameter is a heap copy of
// the value. Lines end at CR, CR LF or LF. Null when the file cannot be read.
// Free the list with LLListDelete.
LLList* QORINIFileParse(const char* source, DWORD flags, BOOL fromFile);

// The value stored under section and key (case-insensitive), or null. The
// pointer stays valid while the list is not changed.
const char* QORINIFileLookup(LLList* entries, const char* section, const char* key);

namespace QORINIFile {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
// new QORINIFile(path [, flags]): flag 1 creates or empties the file first,
// flag 2 creates it when missing, flag 4 as kINIParseCaseAt.
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORINIFile

// Gives the page's QORINIFile class these callbacks (QORHSSetClassCallbacks).
void QORINIFileInstallClass();
