// The page's HTTP client class "QORHTTP": one request per object over the
// asynchronous internet face (plat/inet.h), sent and read by a worker thread
// of the object's own while script calls return at once or wait pumping
// messages. Progress reaches script as ready states (10 opened, 20 sending,
// 30 status known, 40 data received, 50 aborted, 60 finished), three callback
// properties and the application event "QOROnQueryHTTPProxyAuthentication".
#pragma once
#include "script/dispatch.h"

#include <plat/inet.h>
#include <plat/ole.h>

// Method DISPIDs.
constexpr DISPID DISPID_QORHTTP_OPEN = 1;
constexpr DISPID DISPID_QORHTTP_ADDHEADER = 2;
constexpr DISPID DISPID_QORHTTP_SETHEADER = 3;
constexpr DISPID DISPID_QORHTTP_DELETEHEADER = 4;
constexpr DISPID DISPID_QORHTTP_GETHEADER = 5;
constexpr DISPID DISPID_QORHTTP_GETALLHEADERS = 6;
constexpr DISPID DISPID_QORHTTP_SEND = 8;
constexpr DISPID DISPID_QORHTTP_RECEIVE = 9;
constexpr DISPID DISPID_QORHTTP_RESETCACHE = 11;
constexpr DISPID DISPID_QORHTTP_GETINFO = 12;
constexpr DISPID DISPID_QORHTTP_ABORT = 13;
constexpr DISPID DISPID_QORHTTP_CLOSE = 14;
constexpr DISPID DISPID_QORHTTP_LOCKCACHE = 15;
constexpr DISPID DISPID_QORHTTP_UNLOCKCACHE = 16;
constexpr DISPID DISPID_QORHTTP_SETOUTPUTSTREAM = 17;
// Property DISPIDs.
constexpr DISPID DISPID_QORHTTP_VERSION = 1000;
constexpr DISPID DISPID_QORHTTP_ACCEPTTYPES = 1001;
constexpr DISPID DISPID_QORHTTP_REFERER = 1002;
constexpr DISPID DISPID_QORHTTP_USER = 1003;
constexpr DISPID DISPID_QORHTTP_USERPASSWORD = 1004;
constexpr DISPID DISPID_QORHTTP_USERAGENT = 1005;
constexpr DISPID DISPID_QORHTTP_KEEPALIVE = 1006;
constexpr DISPID DISPID_QORHTTP_CONNECTTIMEOUT = 1007;
constexpr DISPID DISPID_QORHTTP_CERTIFICATE = 1008;
constexpr DISPID DISPID_QORHTTP_OUTPUTFILE = 1010;
constexpr DISPID DISPID_QORHTTP_IGNOREOFFLINE = 1013;
constexpr DISPID DISPID_QORHTTP_PROXYUSER = 1016;
constexpr DISPID DISPID_QORHTTP_PROXYUSERPASSWORD = 1017;
constexpr DISPID DISPID_QORHTTP_RECEIVETIMEOUT = 1018;
constexpr DISPID DISPID_QORHTTP_SENDTIMEOUT = 1019;
constexpr DISPID DISPID_QORHTTP_CERTIFICATEPASSWORD = 1024;
constexpr DISPID DISPID_QORHTTP_ONDATAAVAILABLE = 1025;
constexpr DISPID DISPID_QORHTTP_RECEIVEBUFFERSIZE = 1026;
constexpr DISPID DISPID_QORHTTP_STATUSCODE = 1027;
constexpr DISPID DISPID_QORHTTP_STATUSTEXT = 1028;
constexpr DISPID DISPID_QORHTTP_ONDATAAVAILABLERATE = 1029;
constexpr DISPID DISPID_QORHTTP_ONDATASENT = 1030;
constexpr DISPID DISPID_QORHTTP_ONHEADERSTATUSCHANGE = 1031;

// Result codes of a transaction.
constexpr DWORD QORHTTP_RESULT_OK = 0;
constexpr DWORD QORHTTP_RESULT_FAILED = 2;
constexpr DWORD QORHTTP_RESULT_NOTOPEN = 105;
constexpr DWORD QORHTTP_RESULT_ABORTED = 303;

namespace QORHTTP {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
// new QORHTTP([access type [, proxy name [, proxy bypass [, open flags]]]]).
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORHTTP

// The internet status callback of the objects (context: the object's id).
void QORHTTPStatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength);
// Sets the ready state of an HTTP object only when it has a ready-state
// handler; 0 without one, else whether the handler answered true.
LONG QORHTTPSetReadyState(CQORDispatchEx* object, DWORD state, DWORD extra);
// Marks the object's transaction aborted (result code 303); 1, or 0 for an
// object that is not an HTTP object.
LONG QORHTTPMarkAborted(CQORDispatchEx* object);

// The application's name and version that the default agent text names
// (the application settings give them at start-up).
void QORHTTPSetApplicationIdentity(const char* name, const char* version);

// The process-wide proxy credential pair that the objects give a proxy asking
// for authentication (407). Null texts clear it.
void QORHTTPSetProxyCredentials(const char* user, const char* password);

// Gives the page's QORHTTP class these callbacks (QORHSSetClassCallbacks).
void QORHTTPInstallClass();
