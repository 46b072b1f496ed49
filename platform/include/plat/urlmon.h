// URL monikers and pluggable protocols: the interfaces of a protocol handler
// and its sink, the security manager a host hands to its browser, and the
// process's internet session, where a handler registers the namespace of its
// scheme. The document engine (plat/browser.h) loads every URL of a
// registered scheme through that handler.
//
// Differs from Windows: the session is process-wide and in-process only; a
// namespace is found by its scheme name alone (patterns are ignored), the
// class id is not used, and the last registration of a scheme wins.
//
// URL monikers (http and https) bind to storage asynchronously over the
// internet client (plat/inet.h): the transfer runs on a thread of its own and
// every IBindStatusCallback call is made on the thread that called
// BindToStorage, which must pump its messages. Differs from Windows: only
// sequential stream storage, only GET, no cache; the moniker offers nothing but
// BindToStorage (BindToObject answers E_NOTIMPL).
#pragma once
#include <plat/dshow.h>
#include <plat/guids.h>
#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

inline constexpr IID IID_IInternetProtocolRoot = {0x79EAC9E3, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr IID IID_IInternetProtocol = {0x79EAC9E4, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr IID IID_IInternetProtocolSink = {0x79EAC9E5, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr IID IID_IInternetSession = {0x79EAC9E7, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr IID IID_IInternetProtocolInfo = {0x79EAC9EC, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr IID IID_IInternetSecurityManager = {0x79EAC9EE, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr IID IID_IAuthenticate = {0x79EAC9D0, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr IID IID_IWindowForBindingUI = {0x79EAC9D5, 0xBAFA, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr IID IID_IWinInetInfo = {0x79EAC9D6, 0xBAFA, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr IID IID_IWinInetHttpInfo = {0x79EAC9D8, 0xBAFA, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr IID IID_IBinding = {0x79EAC9C0, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr IID IID_IBindStatusCallback = {0x79EAC9C1, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr IID IID_IHttpNegotiate = {0x79EAC9D2, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr IID IID_IBindCtx = {0x0000000E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IMoniker = {0x0000000F, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// ---- results and codes ----
inline constexpr HRESULT INET_E_DEFAULT_ACTION = static_cast<HRESULT>(0x800C0011u);
inline constexpr HRESULT INET_E_UNKNOWN_PROTOCOL = static_cast<HRESULT>(0x800C000Du);
inline constexpr HRESULT INET_E_RESOURCE_NOT_FOUND = static_cast<HRESULT>(0x800C0005u);
inline constexpr HRESULT INET_E_CANNOT_CONNECT = static_cast<HRESULT>(0x800C0004u);
inline constexpr HRESULT MK_E_SYNTAX = static_cast<HRESULT>(0x800401E4u);
inline constexpr HRESULT MK_S_ASYNCHRONOUS = static_cast<HRESULT>(0x000401E8u);
inline constexpr DWORD URL_MK_UNIFORM = 1;
inline constexpr DWORD HTTP_QUERY_CONTENT_DISPOSITION = 47;

enum : ULONG {
  BINDSTATUS_FINDINGRESOURCE = 1,
  BINDSTATUS_CONNECTING = 2,
  BINDSTATUS_BEGINDOWNLOADDATA = 4,
  BINDSTATUS_DOWNLOADINGDATA = 5,
  BINDSTATUS_ENDDOWNLOADDATA = 6,
  BINDSTATUS_SENDINGREQUEST = 11,
  BINDSTATUS_MIMETYPEAVAILABLE = 13,
  BINDSTATUS_CACHECONTROL = 48,
};
enum : DWORD {
  BSCF_FIRSTDATANOTIFICATION = 0x1,
  BSCF_LASTDATANOTIFICATION = 0x4,
  BSCF_DATAFULLYAVAILABLE = 0x8,
};
enum : DWORD {
  BINDF_ASYNCHRONOUS = 0x1,
  BINDF_ASYNCSTORAGE = 0x2,
  BINDF_GETNEWESTVERSION = 0x10,
  BINDF_PULLDATA = 0x80,
  BINDF_NO_UI = 0x800,
};
inline constexpr DWORD BINDVERB_GET = 0;
inline constexpr DWORD PI_PARSE_URL = 0x1;
enum PARSEACTION : DWORD { PARSE_CANONICALIZE = 1, PARSE_FRIENDLY = 2, PARSE_SECURITY_URL = 3 };
inline constexpr DWORD URLZONE_LOCAL_MACHINE = 0;
inline constexpr DWORD URLPOLICY_ALLOW = 0;
inline constexpr DWORD URLACTION_SCRIPT_RUN = 0x1400;
inline constexpr DWORD MUTZ_NONE = 0;

struct BINDINFO {
  ULONG cbSize = sizeof(BINDINFO);
  LPWSTR szExtraInfo = nullptr;
  DWORD grfBindInfoF = 0;
  DWORD dwBindVerb = 0;
};


struct IBinding : IUnknown {
  virtual HRESULT Abort() = 0;
  virtual HRESULT Suspend() = 0;
  virtual HRESULT Resume() = 0;
  virtual HRESULT SetPriority(LONG priority) = 0;
  virtual HRESULT GetPriority(LONG* priority) = 0;
  virtual HRESULT GetBindResult(CLSID* protocol, DWORD* result, LPWSTR* text, DWORD* reserved) = 0;

 protected:
  ~IBinding() = default;
};

struct IBindStatusCallback : IUnknown {
  virtual HRESULT OnStartBinding(DWORD reserved, IBinding* binding) = 0;
  virtual HRESULT GetPriority(LONG* priority) = 0;
  virtual HRESULT OnLowResource(DWORD reserved) = 0;
  virtual HRESULT OnProgress(ULONG progress, ULONG progressMax, ULONG status, LPCWSTR text) = 0;
  virtual HRESULT OnStopBinding(HRESULT result, LPCWSTR error) = 0;
  virtual HRESULT GetBindInfo(DWORD* flags, BINDINFO* info) = 0;
  virtual HRESULT OnDataAvailable(DWORD flags, DWORD size, FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT OnObjectAvailable(REFIID riid, IUnknown* object) = 0;

 protected:
  ~IBindStatusCallback() = default;
};

struct IHttpNegotiate : IUnknown {
  virtual HRESULT BeginningTransaction(LPCWSTR url, LPCWSTR headers, DWORD reserved, LPWSTR* additional) = 0;
  virtual HRESULT OnResponse(DWORD code, LPCWSTR responseHeaders, LPCWSTR requestHeaders, LPWSTR* additional) = 0;

 protected:
  ~IHttpNegotiate() = default;
};

// Credentials for a server that asks for them: user name and password as
// CoTaskMemAlloc'd texts the caller frees; a null window means no dialog.
struct IAuthenticate : IUnknown {
  virtual HRESULT Authenticate(HWND* window, LPWSTR* user, LPWSTR* password) = 0;

 protected:
  ~IAuthenticate() = default;
};

// The bind context: named object parameters (the bind status callback is
// one of them).
struct IBindCtx : IUnknown {
  virtual HRESULT RegisterObjectParam(LPCWSTR key, IUnknown* object) = 0;
  virtual HRESULT GetObjectParam(LPCWSTR key, IUnknown** object) = 0;
  virtual HRESULT RevokeObjectParam(LPCWSTR key) = 0;

 protected:
  ~IBindCtx() = default;
};

// What a protocol hands back through its sink's Switch; the browser gives it
// to the protocol's Continue on the browser's own thread.
struct PROTOCOLDATA {
  DWORD grfFlags = 0;
  DWORD dwState = 0;
  LPVOID pData = nullptr;
  ULONG cbData = 0;
};

struct IInternetProtocolSink : IUnknown {
  virtual HRESULT Switch(PROTOCOLDATA* data) = 0;
  virtual HRESULT ReportProgress(ULONG status, LPCWSTR text) = 0;
  virtual HRESULT ReportData(DWORD flags, ULONG progress, ULONG progressMax) = 0;
  virtual HRESULT ReportResult(HRESULT result, DWORD error, LPCWSTR text) = 0;

 protected:
  ~IInternetProtocolSink() = default;
};

struct IInternetProtocolRoot : IUnknown {
  // The bind-information source is not offered by this platform's engine:
  // the argument is an IUnknown the protocol may ignore (null here).
  virtual HRESULT Start(LPCWSTR url, IInternetProtocolSink* sink, IUnknown* bindInfo, DWORD flags,
                        DWORD_PTR reserved) = 0;
  virtual HRESULT Continue(PROTOCOLDATA* data) = 0;
  virtual HRESULT Abort(HRESULT reason, DWORD options) = 0;
  virtual HRESULT Terminate(DWORD options) = 0;
  virtual HRESULT Suspend() = 0;
  virtual HRESULT Resume() = 0;

 protected:
  ~IInternetProtocolRoot() = default;
};

struct IInternetProtocol : IInternetProtocolRoot {
  virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) = 0;
  virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) = 0;
  virtual HRESULT LockRequest(DWORD options) = 0;
  virtual HRESULT UnlockRequest() = 0;

 protected:
  ~IInternetProtocol() = default;
};

struct IInternetProtocolInfo : IUnknown {
  virtual HRESULT ParseUrl(LPCWSTR url, PARSEACTION action, DWORD flags, LPWSTR result, DWORD resultSize,
                           DWORD* resultLength, DWORD reserved) = 0;
  virtual HRESULT CombineUrl(LPCWSTR base, LPCWSTR relative, DWORD flags, LPWSTR result, DWORD resultSize,
                             DWORD* resultLength, DWORD reserved) = 0;
  virtual HRESULT CompareUrl(LPCWSTR url1, LPCWSTR url2, DWORD flags) = 0;
  virtual HRESULT QueryInfo(LPCWSTR url, DWORD option, DWORD flags, LPVOID buffer, DWORD size, DWORD* sizeOut,
                            DWORD reserved) = 0;

 protected:
  ~IInternetProtocolInfo() = default;
};

struct IWinInetInfo : IUnknown {
  virtual HRESULT QueryOption(DWORD option, LPVOID buffer, DWORD* size) = 0;

 protected:
  ~IWinInetInfo() = default;
};

// The response headers of a binding's HTTP transfer, as HttpQueryInfoA
// answers them (plat/inet.h levels, HTTP_QUERY_CONTENT_DISPOSITION too).
struct IWinInetHttpInfo : IWinInetInfo {
  virtual HRESULT QueryInfo(DWORD option, LPVOID buffer, DWORD* size, DWORD* flags, DWORD* reserved) = 0;

 protected:
  ~IWinInetHttpInfo() = default;
};

struct IWindowForBindingUI : IUnknown {
  virtual HRESULT GetWindow(REFGUID reason, HWND* window) = 0;

 protected:
  ~IWindowForBindingUI() = default;
};

struct IInternetSecurityMgrSite;
struct IEnumString;
struct IInternetSecurityManager : IUnknown {
  virtual HRESULT SetSecuritySite(IInternetSecurityMgrSite* site) = 0;
  virtual HRESULT GetSecuritySite(IInternetSecurityMgrSite** site) = 0;
  virtual HRESULT MapUrlToZone(LPCWSTR url, DWORD* zone, DWORD flags) = 0;
  virtual HRESULT GetSecurityId(LPCWSTR url, BYTE* id, DWORD* size, DWORD_PTR reserved) = 0;
  virtual HRESULT ProcessUrlAction(LPCWSTR url, DWORD action, BYTE* policy, DWORD policySize, BYTE* context,
                                   DWORD contextSize, DWORD flags, DWORD reserved) = 0;
  virtual HRESULT QueryCustomPolicy(LPCWSTR url, REFGUID key, BYTE** policy, DWORD* policySize, BYTE* context,
                                    DWORD contextSize, DWORD reserved) = 0;
  virtual HRESULT SetZoneMapping(DWORD zone, LPCWSTR pattern, DWORD flags) = 0;
  virtual HRESULT GetZoneMappings(DWORD zone, IEnumString** enumString, DWORD flags) = 0;

 protected:
  ~IInternetSecurityManager() = default;
};

struct IInternetSession : IUnknown {
  virtual HRESULT RegisterNameSpace(IClassFactory* factory, REFCLSID clsid, LPCWSTR scheme, ULONG patternCount,
                                    const LPCWSTR* patterns, DWORD reserved) = 0;
  virtual HRESULT UnregisterNameSpace(IClassFactory* factory, LPCWSTR scheme) = 0;

 protected:
  ~IInternetSession() = default;
};

// The process's internet session, one reference. mode and reserved must be 0.
HRESULT CoInternetGetSession(DWORD mode, IInternetSession** session, DWORD reserved);

// The media type of a URL, as a CoTaskMemAlloc'd text in *mimeOut. Differs
// from Windows: the answer comes from the system's media-type database
// (/etc/mime.types, Debian's media-types) by the extension of
// the URL's path (any case; the query and fragment are ignored); the data,
// the proposed type and the flags are not looked at, and the bind context
// must be null. E_FAIL when the extension is not in the database,
// E_INVALIDARG for a null URL or out pointer.
HRESULT FindMimeFromData(void* bindContext, LPCWSTR url, void* buffer, DWORD size, LPCWSTR proposed, DWORD flags,
                         LPWSTR* mimeOut, DWORD reserved);

// Engine feature switches: recorded per process (nothing here acts on them).
// Flags other than SET_FEATURE_ON_PROCESS (2) give E_INVALIDARG. Also
// reached through the dynamic table as URLMON.DLL's export.
inline constexpr DWORD SET_FEATURE_ON_PROCESS = 0x2;
HRESULT CoInternetSetFeatureEnabled(DWORD feature, DWORD flags, BOOL enable);

// A URL moniker for the URL (http or https), one reference. context must be
// null; flags URL_MK_UNIFORM or 0. E_INVALIDARG for a null URL or out
// pointer, MK_E_SYNTAX (0x800401E4) for another scheme.
HRESULT CreateURLMonikerEx(IMoniker* context, LPCWSTR url, IMoniker** moniker, DWORD flags);
// A bind context holding the callback (and its reference) for the bind. The
// enumerator of formats is not used; reserved must be 0.
HRESULT CreateAsyncBindCtx(DWORD reserved, IBindStatusCallback* callback, IUnknown* formats, IBindCtx** context);

namespace plat::urlmon {
// The class factory registered for the scheme (no colon, any case), one
// reference, or null.
IClassFactory* FindNameSpace(const WCHAR* scheme);
// Whether the feature was last switched on (false when never set).
bool FeatureEnabled(DWORD feature);
}  // namespace plat::urlmon
