// The QORHS object's window group (finding, creating, closing and waiting
// for container windows), the container group's finders, and what both
// share: container objects in results, the container's arguments and close
// arguments, and the modal state a window puts on another.
#pragma once
#include "core/sharedhandle.h"
#include "script/dispatch.h"
#include "ui/container_record.h"
#include "ui/window_records.h"

#include <plat/ole.h>
#include <plat/types.h>

#include <string>
#include <vector>

struct JSARRAY;

// DISPIDs of the window group's members.
constexpr DISPID DISPID_QORHS_NEWWINDOW = 20200;
constexpr DISPID DISPID_QORHS_CLOSEWINDOW = 20300;
constexpr DISPID DISPID_QORHS_GETTOPWINDOW = 20002;
constexpr DISPID DISPID_QORHS_GETWINDOW = 20001;
constexpr DISPID DISPID_QORHS_GETMAINWINDOW = 20011;
constexpr DISPID DISPID_QORHS_GETBASEWINDOW = 20016;
constexpr DISPID DISPID_QORHS_GETPARENTWINDOW = 20003;
constexpr DISPID DISPID_QORHS_VALIDATEWINDOW = 20100;
constexpr DISPID DISPID_QORHS_WAITWINDOWTOCLOSE = 20104;
constexpr DISPID DISPID_QORHS_WINDOWSIMULATEMODAL = 20503;
constexpr DISPID DISPID_QORHS_ENUMTOPLEVELWINDOWS = 20107;
constexpr DISPID DISPID_QORHS_ENUMEXCLUSIVEWINDOWS = 20108;
constexpr DISPID DISPID_QORHS_GETWINDOWOPENERTYPE = 20007;
constexpr DISPID DISPID_QORHS_SETWINDOWPARENT = 20408;
constexpr DISPID DISPID_QORHS_GETWINDOWSKIFFCLASS = 20105;
constexpr DISPID DISPID_QORHS_STATESET = 20013;
constexpr DISPID DISPID_QORHS_GETFOCUS = 20014;

// Flags of SetWindowModalState (the values of the busy-state flags).
constexpr DWORD QORMODAL_BEGIN = 0x1;
constexpr DWORD QORMODAL_END = 0x2;
constexpr DWORD QORMODAL_MODAL = 0x4;  // deny-close, wait cursor
constexpr DWORD QORMODAL_BUSY = 0x8;   // busy (disabled) counter

// The window group's callback (the group-callback form of script/qorhs.h)
// and its installation.
HRESULT QORHSInvokeWindowGroup(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
                               VARIANT* result, EXCEPINFO* error, IServiceProvider* caller);
void QORHSInstallWindowGroup();
// The attribute and appearance members, the showing, focus and slide
// members, and the position, size and state members of the group (DISP_E_MEMBERNOTFOUND
// for any other DISPID); the caller's container was found usable.
HRESULT QORHSInvokeWindowLookMembers(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params,
                                     VARIANT* result);
HRESULT QORHSInvokeWindowShowMembers(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params,
                                     VARIANT* result);
HRESULT QORHSInvokeWindowPlaceMembers(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params,
                                      VARIANT* result);

// The container group's finders: their names registered on a QORHS object,
// and their calls (DISP_E_MEMBERNOTFOUND for any other DISPID).
void QORHSRegisterContainerFinders(CQORDispatchEx* object);
HRESULT QORHSInvokeContainerFinders(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params,
                                    VARIANT* result);

// The container a script object belongs to, seen from the calling
// container's window: a native object by its owner window, the caller's own
// page (window, document, script object) by identity; empty otherwise.
SharedHandle<QORBASECONTAINER> QORScriptObjectContainer(const VARIANT* object, HWND caller);

// Appends the container's QORIBC object to the list (VT_NULL when the
// handle holds no usable container).
void ReturnContainerObject(const SharedHandle<QORBASECONTAINER>& container, JSARRAY* list);

// The modal state the window puts on the record (and the record's
// dependants): QORMODAL_BEGIN or QORMODAL_END with QORMODAL_MODAL and/or
// QORMODAL_BUSY; BEGIN or END alone changes nothing. The modal kind also
// makes the window the record's modal child (busyOwner) at the begin and
// clears it at the end. False without a record.
bool SetWindowModalState(HWND window, DWORD flags, const SharedHandle<QORBASEWINDOW>& record);

// What an attached container may take beyond its texts and flags: its top
// container (empty: the top container above its parent), its skin, its
// loader style sheet and the namespaces its documents add after
// "QORHS;QOR;". With holdStart the container does not start on its page:
// whoever attached it navigates it when it is ready to.
struct QORContainerAttachExtras {
  SharedHandle<QORBASECONTAINER> top;
  SharedHandle<QORBASESKIN> skin;
  std::string loaderCss;
  std::string hostNamespaces;
  bool holdStart = false;
};

// Attaches a new container to a host window not of the container class (a
// child control inside another container's document): the window is
// subclassed so the container navigates, follows the window's size, takes
// calls and ends with it. The caller's and the parent container, the option
// flags' top bit, the name, page address, arguments, title and key texts,
// the option (WB_) and relation flags, and what else the record starts with
// (null: nothing). The new container's handle; empty when none was made
// (the window is then left as it was).
SharedHandle<QORBASECONTAINER> AttachContainerWindow(HWND host, const SharedHandle<QORBASECONTAINER>& caller,
                                                     const SharedHandle<QORBASECONTAINER>& parent, DWORD topBit,
                                                     const char* name, const char* page, const VARIANT* arguments,
                                                     const char* title, const char* key, DWORD options,
                                                     DWORD relation, const QORContainerAttachExtras* extras = nullptr);

// A container's arguments and close arguments: replaced with a copy of the
// value (null clears), read as a copy (VT_EMPTY when none).
void QORIBCSetArguments(const SharedHandle<QORBASECONTAINER>& container, const VARIANT* value);
void QORIBCSetCloseArguments(const SharedHandle<QORBASECONTAINER>& container, const VARIANT* value);
void QORIBCGetArguments(const SharedHandle<QORBASECONTAINER>& container, VARIANT* out);
void QORIBCGetCloseArguments(const SharedHandle<QORBASECONTAINER>& container, VARIANT* out);

// Waits, pumping the caller's messages, until the window's alive event is
// set; the wait holds its own reference to the event, so a window that ends
// meanwhile ends the wait. timeout in milliseconds (INFINITE: none);
// waitFlags those of WaitForHandleExt. True when the event was set (or the
// window has none); false on time-out.
bool QORWaitWindowAlive(HWND window, DWORD timeout, DWORD waitFlags);

