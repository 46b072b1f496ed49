// The page's serving and watching classes: "QORHTTPServer" (an HTTP server
// with a long-poll events listener), "QORWebSocketServer", and the
// connectivity watchers "QORNetworkMonitor" and "QORHostMonitor". Each object
// drives a service of services/ and turns its callbacks into script events
// fired on the object (handlers that script stored under the event names).
#pragma once
#include "script/dispatch.h"
#include "services/httpserver.h"
#include "services/wsserver.h"

#include <plat/ole.h>

#include <string>
#include <vector>

// QORHTTPServer members.
constexpr DISPID DISPID_QORHTTPSERVER_STARTLISTENER = 1;
constexpr DISPID DISPID_QORHTTPSERVER_STOPLISTENER = 2;
constexpr DISPID DISPID_QORHTTPSERVER_PUSHEVENT = 3;
// QORWebSocketServer members.
constexpr DISPID DISPID_QORWEBSOCKETSERVER_STOP = 2;
constexpr DISPID DISPID_QORWEBSOCKETSERVER_BROADCAST = 3;
constexpr DISPID DISPID_QORWEBSOCKETSERVER_SEND = 4;
// Monitor members.
constexpr DISPID DISPID_QORMONITOR_START = 1;
constexpr DISPID DISPID_QORMONITOR_ENSURE = 2;
constexpr DISPID DISPID_QORMONITOR_ISINTERNETAVAILABLE = 3;
constexpr DISPID DISPID_QORMONITOR_FINALIZE = 4;

// What the classes take from the application's settings. The port of a
// server comes from its constructor (7080 and 7070 without one); the other
// fields of the service settings apply as they are.
struct QORServerClassSettings {
  HTTPServerSettings http;
  WsServerSettings webSocket;
  std::string dnsProbeDomain;  // IsInternetAvailable's probe name; empty: no probe
};
void QORSetServerClassSettings(const QORServerClassSettings& settings);
QORServerClassSettings QORGetServerClassSettings();

namespace QORHTTPServer {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORHTTPServer

namespace QORWebSocketServer {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORWebSocketServer

namespace QORNetworkMonitor {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORNetworkMonitor

namespace QORHostMonitor {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORHostMonitor

// The port a QORHTTPServer or QORWebSocketServer object listens on (0 when
// it does not); for tests that let the system pick the port (0).
int QORServerObjectPort(CQORDispatchEx* object);

// Gives the page's four classes these callbacks (QORHSSetClassCallbacks).
void QORServerClassesInstall();
