// The process, environment and device members of the QORHS object's system
// group: finding, waiting for and ending processes, the tick count, sleeps,
// the boot time and the last input, name resolution, new UUIDs, the proxy
// credentials of the HTTP client, special folders, volume types and ids,
// drive formatting through the shell and comparing device-interface paths.
#pragma once
#include "script/dispatch.h"

#include <plat/ole.h>

#include <cstddef>
#include <string>

constexpr DISPID DISPID_QORHS_GETVOLUMEID = 1015;
constexpr DISPID DISPID_QORHS_GETVOLUMETYPE = 1016;
constexpr DISPID DISPID_QORHS_GETPROCESSINFO = 1020;
constexpr DISPID DISPID_QORHS_TERMINATEPROCESS = 1021;
constexpr DISPID DISPID_QORHS_GETPROCESSIDBYPATH = 1022;
constexpr DISPID DISPID_QORHS_ENUMRUNNINGPROCESSES = 1023;
constexpr DISPID DISPID_QORHS_GETCURRENTPROCESSID = 1024;
constexpr DISPID DISPID_QORHS_WAITPROCESSTOCLOSE = 1025;
constexpr DISPID DISPID_QORHS_RESTARTSYSTEMICONCACHE = 1027;
constexpr DISPID DISPID_QORHS_GETUSBVOLUMEINFO = 1028;
constexpr DISPID DISPID_QORHS_FORMATDRIVE = 1029;
constexpr DISPID DISPID_QORHS_CREATEUUID = 1056;
constexpr DISPID DISPID_QORHS_GETSYSTEMBOOTTIME = 1071;
constexpr DISPID DISPID_QORHS_GETTICKCOUNT = 1085;
constexpr DISPID DISPID_QORHS_SLEEP = 1086;
constexpr DISPID DISPID_QORHS_SETHTTPPROXYAUTHENTICATION = 1092;
constexpr DISPID DISPID_QORHS_SHELLGETPATH = 4007;
constexpr DISPID DISPID_QORHS_COMPAREDEVICEINTERFACE = 21153;
constexpr DISPID DISPID_QORHS_DNSTOIP = 60200;
constexpr DISPID DISPID_QORHS_GETLASTINPUTTICKCOUNT = 60201;

// The part's callback in the group-callback form (see QORHSAddSystemPart).
HRESULT QORHSInvokeSystemMembers(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
                                 VARIANT* result, EXCEPINFO* error, IServiceProvider* caller);
// Adds the part to the system group.
void QORHSInstallSystemMembers();

// A device-interface path reduced to the device it names: cut to 260
// characters, the reference text (from the last '\' after the first '#')
// and the interface class (from "#{") removed.
std::string QORDeviceInterfaceKey(const char* path);
// 0 when both paths name the same device (ignoring case), else 2; an empty
// path gives 2.
LONG QORCompareDeviceInterfacePaths(const char* a, const char* b);
