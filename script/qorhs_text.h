// The text members of the QORHS object's system group: base64 and code-page
// conversions, MD5 digests, Blowfish encipherment of texts, splitting texts
// into tokens or CSV rows, wildcard matching, accent folding, address
// completion, formatters, text macros and bit fields.
#pragma once
#include "script/dispatch.h"

#include <plat/ole.h>

constexpr DISPID DISPID_QORHS_REMOVESTRINGACCENTS = 1033;
constexpr DISPID DISPID_QORHS_MD5 = 1057;
constexpr DISPID DISPID_QORHS_MATCHWILDCARD = 1058;
constexpr DISPID DISPID_QORHS_ANSITOUTF8 = 1075;
constexpr DISPID DISPID_QORHS_UTF8TOANSI = 1076;
constexpr DISPID DISPID_QORHS_UTF8TOUTF16 = 1077;
constexpr DISPID DISPID_QORHS_SETBITS = 1083;
constexpr DISPID DISPID_QORHS_GETBITS = 1084;
constexpr DISPID DISPID_QORHS_GETFORMATEDTIME = 1300;
constexpr DISPID DISPID_QORHS_GETFORMATEDNUMBER = 1301;
constexpr DISPID DISPID_QORHS_GETFORMATEDFILESIZE = 1302;
constexpr DISPID DISPID_QORHS_REGISTERMACRO = 1303;
constexpr DISPID DISPID_QORHS_ADJUSTURLSTRING = 1304;
constexpr DISPID DISPID_QORHS_PROCESSMACRO = 1305;
constexpr DISPID DISPID_QORHS_PROCESSSYSTEMMACRO = 1306;
constexpr DISPID DISPID_QORHS_ENCRYPTBUFFER = 4500;
constexpr DISPID DISPID_QORHS_DECRYPTBUFFER = 4501;
constexpr DISPID DISPID_QORHS_CONVERTTOBASE64 = 4502;
constexpr DISPID DISPID_QORHS_CONVERTFROMBASE64 = 4503;
constexpr DISPID DISPID_QORHS_SPLIT = 15902;

// Where QORRegisterMacro defines text macros (the container's macro list);
// answers 0 when the macro could not be set. Null uninstalls; without a
// setter every definition fails.
using QORHSMacroSetter = LONG (*)(const char* name, const char* value);
QORHSMacroSetter QORHSSetMacroSetter(QORHSMacroSetter setter);

// The members' callback in the invoke-callback form: on the construct
// notification it registers the names; DISP_E_MEMBERNOTFOUND for other ids.
HRESULT QORHSInvokeTextMembers(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
                               VARIANT* result, EXCEPINFO* error, IServiceProvider* caller);

// Splits a text as QORSplit does into result ([0, ...] or [] for an empty
// delimiter; [311] when splitting fails).
void QORSplitText(const WCHAR* text, const WCHAR* delimiter, bool stripQuotes, const char* options,
                  VARIANT* result);
