// COM and OLE Automation: HRESULTs, the core interfaces, BSTR, VARIANT,
// SAFEARRAY, the Var* conversions, GUID texts and the COM runtime entry points.
//
// Our own declarations. Interfaces are plain abstract classes (no calling
// convention tricks); WCHAR/OLECHAR are char16_t; BSTRs are length-prefixed
// UTF-16 texts in process-heap blocks. Each function says where it differs
// from Windows.
#pragma once
#include <plat/errors.h>
#include <plat/guids.h>
#include <plat/strfmt.h>
#include <plat/types.h>

// ---- HRESULTs ----
#define QORHS_HR(x) static_cast<HRESULT>(static_cast<uint32_t>(x))
#define S_OK QORHS_HR(0)
#define S_FALSE QORHS_HR(1)
#define E_NOTIMPL QORHS_HR(0x80004001u)
#define E_NOINTERFACE QORHS_HR(0x80004002u)
#define E_POINTER QORHS_HR(0x80004003u)
#define E_ABORT QORHS_HR(0x80004004u)
#define E_FAIL QORHS_HR(0x80004005u)
#define E_UNEXPECTED QORHS_HR(0x8000FFFFu)
#define E_PENDING QORHS_HR(0x8000000Au)
#define E_ACCESSDENIED QORHS_HR(0x80070005u)
#define E_HANDLE QORHS_HR(0x80070006u)
#define E_OUTOFMEMORY QORHS_HR(0x8007000Eu)
#define E_INVALIDARG QORHS_HR(0x80070057u)
#define CLASS_E_NOAGGREGATION QORHS_HR(0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE QORHS_HR(0x80040111u)
#define REGDB_E_CLASSNOTREG QORHS_HR(0x80040154u)
#define CO_E_NOTINITIALIZED QORHS_HR(0x800401F0u)
#define CO_E_CLASSSTRING QORHS_HR(0x800401F3u)
#define RPC_E_CHANGED_MODE QORHS_HR(0x80010106u)
#define RPC_E_DISCONNECTED QORHS_HR(0x80010108u)
#define DISP_E_UNKNOWNINTERFACE QORHS_HR(0x80020001u)
#define DISP_E_MEMBERNOTFOUND QORHS_HR(0x80020003u)
#define DISP_E_PARAMNOTFOUND QORHS_HR(0x80020004u)
#define DISP_E_TYPEMISMATCH QORHS_HR(0x80020005u)
#define DISP_E_UNKNOWNNAME QORHS_HR(0x80020006u)
#define DISP_E_NONAMEDARGS QORHS_HR(0x80020007u)
#define DISP_E_BADVARTYPE QORHS_HR(0x80020008u)
#define DISP_E_EXCEPTION QORHS_HR(0x80020009u)
#define DISP_E_OVERFLOW QORHS_HR(0x8002000Au)
#define DISP_E_BADINDEX QORHS_HR(0x8002000Bu)
#define DISP_E_ARRAYISLOCKED QORHS_HR(0x8002000Du)
#define DISP_E_BADPARAMCOUNT QORHS_HR(0x8002000Eu)
#define DISP_E_PARAMNOTOPTIONAL QORHS_HR(0x8002000Fu)
#define DISP_E_BADCALLEE QORHS_HR(0x80020010u)
// HRESULT_FROM_WIN32 is defined in plat/errors.h.

// ---- Scalar types ----
using SCODE = LONG;
using LCID = DWORD;
using DISPID = LONG;
using MEMBERID = DISPID;
using VARTYPE = USHORT;
using VARIANT_BOOL = SHORT;
using DATE = double;
using OLECHAR_PTR = OLECHAR*;
using BSTR = OLECHAR*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
#define VARIANT_TRUE (static_cast<VARIANT_BOOL>(-1))
#define VARIANT_FALSE (static_cast<VARIANT_BOOL>(0))
#define LOCALE_USER_DEFAULT 0x0400u
#define LOCALE_SYSTEM_DEFAULT 0x0800u

union CY {
  struct {
    ULONG Lo;
    LONG Hi;
  } s;
  LONGLONG int64;
};

struct DECIMAL {
  USHORT wReserved;
  BYTE scale;
  BYTE sign;
  ULONG Hi32;
  ULONGLONG Lo64;
};
static_assert(sizeof(DECIMAL) == 16);

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

struct IUnknown;
struct IDispatch;
struct ITypeInfo;
struct SAFEARRAY;

// 24 bytes: the type word, three reserved words and a 16-byte value union.
// A DECIMAL is laid over the whole record starting at vt, as on Windows.
struct VARIANT {
  union {
    struct {
      VARTYPE vt;
      WORD wReserved1;
      WORD wReserved2;
      WORD wReserved3;
      union {
        LONGLONG llVal;
        ULONGLONG ullVal;
        LONG lVal;
        ULONG ulVal;
        BYTE bVal;
        CHAR cVal;
        SHORT iVal;
        USHORT uiVal;
        INT intVal;
        UINT uintVal;
        FLOAT fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        CY cyVal;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        SAFEARRAY* parray;
        BYTE* pbVal;
        CHAR* pcVal;
        SHORT* piVal;
        USHORT* puiVal;
        LONG* plVal;
        ULONG* pulVal;
        LONGLONG* pllVal;
        ULONGLONG* pullVal;
        INT* pintVal;
        UINT* puintVal;
        FLOAT* pfltVal;
        double* pdblVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        CY* pcyVal;
        DATE* pdate;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        DECIMAL* pdecVal;
        void* byref;
        struct {
          void* pvRecord;
          void* pRecInfo;
        } brecVal;
      };
    };
    DECIMAL decVal;
  };
};
static_assert(sizeof(VARIANT) == 24);
using VARIANTARG = VARIANT;
using LPVARIANT = VARIANT*;

#define V_VT(v) ((v)->vt)
#define V_ISBYREF(v) ((V_VT(v) & VT_BYREF) != 0)
#define V_ISARRAY(v) ((V_VT(v) & VT_ARRAY) != 0)
#define V_I1(v) ((v)->cVal)
#define V_UI1(v) ((v)->bVal)
#define V_I2(v) ((v)->iVal)
#define V_UI2(v) ((v)->uiVal)
#define V_I4(v) ((v)->lVal)
#define V_UI4(v) ((v)->ulVal)
#define V_I8(v) ((v)->llVal)
#define V_UI8(v) ((v)->ullVal)
#define V_INT(v) ((v)->intVal)
#define V_UINT(v) ((v)->uintVal)
#define V_R4(v) ((v)->fltVal)
#define V_R8(v) ((v)->dblVal)
#define V_BOOL(v) ((v)->boolVal)
#define V_BSTR(v) ((v)->bstrVal)
#define V_UNKNOWN(v) ((v)->punkVal)
#define V_DISPATCH(v) ((v)->pdispVal)
#define V_ARRAY(v) ((v)->parray)
#define V_BYREF(v) ((v)->byref)
#define V_VARIANTREF(v) ((v)->pvarVal)
#define V_BSTRREF(v) ((v)->pbstrVal)
#define V_I4REF(v) ((v)->plVal)
#define V_DATE(v) ((v)->date)
#define V_CY(v) ((v)->cyVal)
#define V_ERROR(v) ((v)->scode)

// ---- SAFEARRAY ----
struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};
// rgsabound holds cDims entries (the record is allocated with room for them);
// rgsabound[0] is the last (rightmost) dimension, as on Windows.
struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  PVOID pvData;
  SAFEARRAYBOUND rgsabound[1];
};
using LPSAFEARRAY = SAFEARRAY*;
#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_RECORD 0x0020
#define FADF_HAVEIID 0x0040
#define FADF_HAVEVARTYPE 0x0080
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800

// ---- Dispatch records and constants ----
struct DISPPARAMS {
  VARIANTARG* rgvarg;          // arguments in reverse order, named ones first
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};
struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  PVOID pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8
#define DISPATCH_CONSTRUCT 0x4000

#define DISPID_VALUE 0
#define DISPID_UNKNOWN (-1)
#define DISPID_PROPERTYPUT (-3)
#define DISPID_NEWENUM (-4)
#define DISPID_EVALUATE (-5)
#define DISPID_STARTENUM DISPID_UNKNOWN
#define DISPID_THIS (-613)

#define fdexNameCaseSensitive 0x00000001u
#define fdexNameEnsure 0x00000002u
#define fdexNameImplicit 0x00000004u
#define fdexNameCaseInsensitive 0x00000008u
#define fdexNameInternal 0x00000010u
#define fdexNameNoDynamicProperties 0x00000020u
#define fdexPropCanGet 0x00000001u
#define fdexPropCannotGet 0x00000002u
#define fdexPropCanPut 0x00000004u
#define fdexPropCannotPut 0x00000008u
#define fdexPropCanPutRef 0x00000010u
#define fdexPropCannotPutRef 0x00000020u
#define fdexPropNoSideEffects 0x00000040u
#define fdexPropDynamicType 0x00000080u
#define fdexPropCanCall 0x00000100u
#define fdexPropCannotCall 0x00000200u
#define fdexPropCanConstruct 0x00000400u
#define fdexPropCannotConstruct 0x00000800u
#define fdexPropCanSourceEvents 0x00001000u
#define fdexPropCannotSourceEvents 0x00002000u
#define fdexEnumDefault 0x00000001u
#define fdexEnumAll 0x00000002u

// ---- Interfaces ----
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
  virtual HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                         EXCEPINFO* excepInfo, UINT* argErr) = 0;

 protected:
  ~IDispatch() = default;
};

inline constexpr IID IID_ISequentialStream = {0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// A stream offers only sequential Read and Write here (what marshalling and
// URL bindings use); IStream names the same interface.
struct ISequentialStream : IUnknown {
  virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) = 0;
  virtual HRESULT Write(const void* buffer, ULONG size, ULONG* written) = 0;

 protected:
  ~ISequentialStream() = default;
};
using IStream = ISequentialStream;

// The format and medium of data exchanged between objects (our layout): URL
// bindings hand over streams, data objects of drag and drop global blocks.
inline constexpr DWORD TYMED_HGLOBAL = 1;
inline constexpr DWORD TYMED_ISTREAM = 4;
inline constexpr DWORD DVASPECT_CONTENT = 1;
// A target device block; tdSize counts the whole block.
struct DVTARGETDEVICE {
  DWORD tdSize;
  WORD tdDriverNameOffset;
  WORD tdDeviceNameOffset;
  WORD tdPortNameOffset;
  WORD tdExtDevmodeOffset;
  BYTE tdData[1];
};
struct FORMATETC {
  WORD cfFormat = 0;
  DVTARGETDEVICE* ptd = nullptr;
  DWORD dwAspect = DVASPECT_CONTENT;
  LONG lindex = -1;
  DWORD tymed = TYMED_ISTREAM;
};
struct STGMEDIUM {
  DWORD tymed = TYMED_ISTREAM;
  IStream* pstm = nullptr;
  HGLOBAL hGlobal = nullptr;
  IUnknown* pUnkForRelease = nullptr;
};

struct IServiceProvider : IUnknown {
  virtual HRESULT QueryService(REFGUID service, REFIID riid, void** object) = 0;

 protected:
  ~IServiceProvider() = default;
};

struct IDispatchEx : IDispatch {
  virtual HRESULT GetDispID(BSTR name, DWORD flags, DISPID* id) = 0;
  virtual HRESULT InvokeEx(DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* excepInfo, IServiceProvider* caller) = 0;
  virtual HRESULT DeleteMemberByName(BSTR name, DWORD flags) = 0;
  virtual HRESULT DeleteMemberByDispID(DISPID id) = 0;
  virtual HRESULT GetMemberProperties(DISPID id, DWORD fetchMask, DWORD* properties) = 0;
  virtual HRESULT GetMemberName(DISPID id, BSTR* name) = 0;
  virtual HRESULT GetNextDispID(DWORD flags, DISPID id, DISPID* next) = 0;
  virtual HRESULT GetNameSpaceParent(IUnknown** parent) = 0;

 protected:
  ~IDispatchEx() = default;
};

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// The process table (CLSID_StdGlobalInterfaceTable). Register and get need COM on the
// calling thread (CO_E_NOTINITIALIZED otherwise); an unknown or revoked cookie gives
// E_INVALIDARG. A get on another thread than the registering one goes through the
// apartment proxy hook of plat/com.h.
struct IGlobalInterfaceTable : IUnknown {
  virtual HRESULT RegisterInterfaceInGlobal(IUnknown* unk, REFIID riid, DWORD* cookie) = 0;
  virtual HRESULT RevokeInterfaceFromGlobal(DWORD cookie) = 0;
  virtual HRESULT GetInterfaceFromGlobal(DWORD cookie, REFIID riid, void** object) = 0;

 protected:
  ~IGlobalInterfaceTable() = default;
};

// ---- BSTR ----
// Process-heap blocks: a 32-bit byte count, the UTF-16 text, two zero bytes. No cache.
BSTR SysAllocString(const OLECHAR* text);
// A null text gives n zeroed characters.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
// Byte strings; odd lengths kept; a null source gives zeroed bytes.
BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length);
// FALSE when out is null. The old BSTR is freed after the copy (the source may lie inside it).
INT SysReAllocString(BSTR* out, const OLECHAR* text);
INT SysReAllocStringLen(BSTR* out, const OLECHAR* text, UINT length);
// Null is a no-op; a pointer that is not a BSTR block is ignored (the heap refuses it).
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);
// Does nothing: there is no cache.
void SetOaNoCache();

// ---- VARIANT ----
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_CALENDAR_HIJRI 0x08
#define VARIANT_LOCALBOOL 0x10

void VariantInit(VARIANT* v);
// Frees what the variant owns (nothing for VT_BYREF); a locked array fails with
// DISP_E_ARRAYISLOCKED, an unknown type with DISP_E_BADVARTYPE.
HRESULT VariantClear(VARIANT* v);
// Deep copy (new BSTR, AddRef, SafeArrayCopy); a by-reference value is copied as the reference.
HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);
// Like VariantCopy with the reference followed once.
HRESULT VariantCopyInd(VARIANT* dst, const VARIANT* src);
// Locale 1033 rules for every lcid; VT_DATE, VT_CY and VT_DECIMAL targets and
// sources are not converted (DISP_E_TYPEMISMATCH). dst may equal src.
HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, USHORT flags, VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANT* dst, const VARIANT* src, LCID lcid, USHORT flags, VARTYPE vt);

// The named conversions are entries into the same converter as VariantChangeType.
HRESULT VarI4FromI1(CHAR in, LONG* out);
HRESULT VarI4FromI2(SHORT in, LONG* out);
HRESULT VarI4FromR4(FLOAT in, LONG* out);
HRESULT VarI4FromR8(double in, LONG* out);
HRESULT VarI4FromUI4(ULONG in, LONG* out);
HRESULT VarI4FromStr(LPCOLESTR in, LCID lcid, ULONG flags, LONG* out);
HRESULT VarUI4FromUI1(BYTE in, ULONG* out);
HRESULT VarUI4FromUI2(USHORT in, ULONG* out);
HRESULT VarUI4FromI4(LONG in, ULONG* out);
HRESULT VarUI4FromR4(FLOAT in, ULONG* out);
HRESULT VarUI4FromR8(double in, ULONG* out);
HRESULT VarUI4FromStr(LPCOLESTR in, LCID lcid, ULONG flags, ULONG* out);
HRESULT VarR8FromStr(LPCOLESTR in, LCID lcid, ULONG flags, double* out);
HRESULT VarR8FromR4(FLOAT in, double* out);
HRESULT VarBoolFromStr(LPCOLESTR in, LCID lcid, ULONG flags, VARIANT_BOOL* out);
HRESULT VarBstrFromI4(LONG in, LCID lcid, ULONG flags, BSTR* out);
HRESULT VarBstrFromR8(double in, LCID lcid, ULONG flags, BSTR* out);
HRESULT VarBstrFromBool(VARIANT_BOOL in, LCID lcid, ULONG flags, BSTR* out);

// ---- SAFEARRAY ----
// Element types VT_I1..VT_UINT, VT_R4, VT_R8, VT_BOOL, VT_BSTR, VT_VARIANT, VT_UNKNOWN,
// VT_DISPATCH, VT_ERROR, VT_CY, VT_DATE, VT_DECIMAL; others give null.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG count);
// A locked array fails with DISP_E_ARRAYISLOCKED; null is E_INVALIDARG.
HRESULT SafeArrayDestroy(SAFEARRAY* array);
HRESULT SafeArrayLock(SAFEARRAY* array);
HRESULT SafeArrayUnlock(SAFEARRAY* array);  // E_UNEXPECTED when not locked
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
UINT SafeArrayGetDim(SAFEARRAY* array);
UINT SafeArrayGetElemsize(SAFEARRAY* array);
// Dimensions count from 1 (the leftmost); a bad dimension gives DISP_E_BADINDEX.
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* lbound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* ubound);
// indices[0] is the leftmost dimension. Get copies out (new BSTR, AddRef, VariantCopy);
// Put copies in, releasing what the slot held; an index out of range gives DISP_E_BADINDEX.
HRESULT SafeArrayGetElement(SAFEARRAY* array, LONG* indices, void* out);
HRESULT SafeArrayPutElement(SAFEARRAY* array, LONG* indices, void* value);
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* array, LONG* indices, void** element);
// Changes the last dimension; elements that fall away are released, new ones are zero.
HRESULT SafeArrayRedim(SAFEARRAY* array, SAFEARRAYBOUND* bound);
HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** out);
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt);

// ---- GUIDs ----
// RPC_STATUS, UuidToStringA and RpcStringFreeA come from plat/strfmt.h.
#define RPC_S_UUID_LOCAL_ONLY 1824
// Version-4 GUIDs from getrandom (or the deterministic test sequence).
HRESULT CoCreateGuid(GUID* guid);
RPC_STATUS UuidCreate(GUID* guid);
// Upper case with braces: 39 characters with the terminator; 0 when the buffer is short.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int size);
// The same text allocated with CoTaskMemAlloc.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
HRESULT StringFromIID(REFIID iid, LPOLESTR* text);
// Braces required; anything else gives CO_E_CLASSSTRING (no ProgID lookup).
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid);
HRESULT IIDFromString(LPCOLESTR text, IID* iid);

// ---- COM runtime ----
#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
#define COINIT_DISABLE_OLE1DDE 0x4u
#define COINIT_SPEED_OVER_MEMORY 0x8u
#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_REMOTE_SERVER 0x10u
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

// Per-thread counts: S_OK first, S_FALSE again, RPC_E_CHANGED_MODE for the other model.
// The reserved argument is ignored.
HRESULT CoInitialize(LPVOID reserved);
HRESULT CoInitializeEx(LPVOID reserved, DWORD coinit);
HRESULT OleInitialize(LPVOID reserved);
// The last call of a thread ends its apartment: its global-interface-table entries are
// released and removed.
void CoUninitialize();
void OleUninitialize();
#define REGCLS_SINGLEUSE 0x0u
#define REGCLS_MULTIPLEUSE 0x1u
#define REGCLS_MULTI_SEPARATE 0x2u
// Live class objects come first, then the in-process class registry (plat/com.h); no
// other server exists.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* out);
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID reserved, REFIID riid, LPVOID* out);
// Registers a live class object process-wide (found before the class registry); the
// table keeps a reference until CoRevokeClassObject. Context and flags are not checked
// beyond CLSCTX_INPROC_SERVER; REGCLS_SINGLEUSE is treated as multiple use.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD flags, DWORD* cookie);
// An unknown cookie gives E_INVALIDARG.
HRESULT CoRevokeClassObject(DWORD cookie);
