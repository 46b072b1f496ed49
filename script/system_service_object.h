// The page's system service class "QORSystemService": `new
// QORSystemService(path, number)` names a service after its executable (the
// file name without its extension; blanks become "_" in the service name);
// the object's methods install, start, stop, query and remove that service
// and exchange one request and one reply with it over the pipe of the same
// name. Every method answers a result object; none throws for a failure of
// the service manager or the pipe.
#pragma once
#include "script/dispatch.h"

#include <plat/ole.h>

#include <cstddef>
#include <string>

constexpr DISPID DISPID_QORSYSTEMSERVICE_INSTALL = 1;
constexpr DISPID DISPID_QORSYSTEMSERVICE_START = 2;
constexpr DISPID DISPID_QORSYSTEMSERVICE_INVOKE = 3;
constexpr DISPID DISPID_QORSYSTEMSERVICE_STOP = 4;
constexpr DISPID DISPID_QORSYSTEMSERVICE_UNINSTALL = 5;
constexpr DISPID DISPID_QORSYSTEMSERVICE_QUERYINFO = 6;

namespace QORSystemService {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORSystemService

// Gives the page's QORSystemService class these callbacks.
void QORSystemServiceInstallClass();

// The service name and display name of an executable's path (the file name
// after the last '\' or '/', without the text from its last '.'; blanks of
// the service name become '_'); each at most 261 characters.
void QORServiceNames(const char* path, std::string* serviceName, std::string* displayName);

// A service's pipe reply: UTF-16 units as read (count of them, no
// terminator needed), converted to ANSI. code receives the leading decimal
// number; data the text after the first ',' and hasData whether there was
// one.
struct QORServiceReply {
  LONG code = 0;
  bool hasData = false;
  std::string data;
};
QORServiceReply QORParseServiceReply(const WCHAR* units, std::size_t count);
