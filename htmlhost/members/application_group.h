// The application group of the QORHS object (window.external): start-up
// reporting, run mode, browser version, exit code and exit, broadcasts, the
// machine id, build information, heap-recycle settings, the safe-URL list and
// the main container; the packaging and virtual-file-system members; the
// instance identity members. Also the process-wide values these members set.
#pragma once
#include "script/dispatch.h"

#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

#include <cstddef>

struct JSARRAY;

// DISPIDs of the group.
constexpr DISPID DISPID_QORHS_SETAPPLICATIONASREADY = 999;
constexpr DISPID DISPID_QORHS_GETMODE = 1001;
constexpr DISPID DISPID_QORHS_ISIEATLEASTVERSION = 1002;
constexpr DISPID DISPID_QORHS_CREATEID = 1004;
constexpr DISPID DISPID_QORHS_CLOSEID = 1005;
constexpr DISPID DISPID_QORHS_GETID = 1006;
constexpr DISPID DISPID_QORHS_SENDMESSAGE = 1007;
constexpr DISPID DISPID_QORHS_EMBEDPACKAGE = 1010;
constexpr DISPID DISPID_QORHS_GETMACHINEID = 1014;
constexpr DISPID DISPID_QORHS_CHANGEICON = 1017;
constexpr DISPID DISPID_QORHS_EMBEDMANIFEST = 1026;
constexpr DISPID DISPID_QORHS_GETINFO = 1034;
constexpr DISPID DISPID_QORHS_REGISTERSAFEURL = 1043;
constexpr DISPID DISPID_QORHS_SETMAINWINDOW = 1044;
constexpr DISPID DISPID_QORHS_BROADCASTNOTIFICATION = 1061;
constexpr DISPID DISPID_QORHS_DEBUGBREAK = 1079;
constexpr DISPID DISPID_QORHS_BROADCASTSYSTEMCHANGE = 1080;
constexpr DISPID DISPID_QORHS_ENABLEHEAPRECYCLE = 1087;
constexpr DISPID DISPID_QORHS_HEAPRECYCLE = 1088;
constexpr DISPID DISPID_QORHS_SETHEAPRECYCLEINFO = 1089;
constexpr DISPID DISPID_QORHS_SETHEAPRECYCLEUNITMAXUSAGE = 1090;
constexpr DISPID DISPID_QORHS_VFSMOUNT = 5424;
constexpr DISPID DISPID_QORHS_GETVFSBASEPATH = 5425;
constexpr DISPID DISPID_QORHS_REGISTERFSPROTOCOL = 15905;
constexpr DISPID DISPID_QORHS_REGISTERTOSYSTEMFIREWALL = 15906;
constexpr DISPID DISPID_QORHS_NETWORKADDCONNECTION = 10617;

// The main window's heap-recycle timer.
constexpr UINT_PTR kQORRecycleTimerId = 220;
// Time a window may take to handle the setting-change broadcast before it is
// skipped (ms).
constexpr UINT kQORBroadcastTimeoutMs = 1000;
// The registered message of broadcast notifications.
inline constexpr char kQORBroadcastNotifyMessage[] = "CMSG_QORHSNOTIFY_SYSTEMBROADCAST";

// The group's callback (the invoke-callback form of QORHSSetGroupCallback).
HRESULT QORHSInvokeApplicationGroup(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
                                    VARIANT* result, EXCEPINFO* error, IServiceProvider* caller);
// The packaging and virtual-file-system members (called by the group).
HRESULT QORHSInvokePackagingMembers(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params,
                                    VARIANT* result);
void QORHSRegisterPackagingMembers(CQORDispatchEx* object);
// The instance identity members (called by the group).
HRESULT QORHSInvokeInstanceMembers(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params,
                                   VARIANT* result);
void QORHSRegisterInstanceMembers(CQORDispatchEx* object);

// The handle kind of instance handles: one of their own, which no resource
// of the handle table shares (its file records are kind 20).
constexpr LONG kQORHandleKindInstance = 28;
// The main window's share of instance commands: serves the command block
// that CMSG_QORHSNOTIFY announces (wParam its size, lParam the command id)
// while this instance holds an id (TRUE when msg was one).
BOOL QORHSInstanceCommandHook(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);
// Whether this instance holds an id; giving it up without script (tests and
// teardown): the mutex and the own handle go.
BOOL QORHSInstanceIdHeld();
// The size of the identity record an instance answers the get-info command
// with, and its values in record order appended to list (application id,
// name, version, version name, publisher id, run mode, settings word,
// container version, executable path, product version). A record from
// another instance is read field by field, each text cut at its field's
// size. FALSE (nothing appended) for a record shorter than the size.
constexpr size_t kQORIdentityRecordSize = 2460;
BOOL QORHSIdentityToList(const BYTE* record, size_t size, JSARRAY* list);
void QORHSReleaseInstanceId();

// Installs the group's callback and the main window's handling of broadcast
// notifications.
void QORHSInstallApplicationGroup();

// Heap-recycle values: the switch, the maximum (bytes, -1 unset), the recycle
// interval (ms, -1 absent) and the unit maximum (bytes).
struct QORHeapRecycleState {
  BOOL enabled;
  LONG maximum;
  LONG interval;
  LONG unitMaximum;
};
QORHeapRecycleState QORHSHeapRecycleState();

// Whether the url is in the safe-URL list (exact text).
BOOL QORHSIsSafeURL(const char* url);
// The main container's top-level parent (null when none).
HWND QORHSMainContainerParent();
// Back to the start values: empty safe-URL list, heap-recycle values unset,
// no main-container parent (tests).
void QORHSResetApplicationGroup();

// The connection flags named in an options text: the words "interactive",
// "prompt", "redirect" and "update-profile" (with case), each beginning the
// text or following a blank, comma or semicolon, and ending the text or
// followed by a blank, comma, colon, semicolon or equals sign.
DWORD QORHSNetworkConnectFlags(const char* options);

// The build information of an executable: [0, values...] in the list, or
// FALSE when it has none (missing file, no module, no resource, empty
// resource or text that does not parse).
BOOL QORHSReadBuildInfo(const char* path, JSARRAY* values);
