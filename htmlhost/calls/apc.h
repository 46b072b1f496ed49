// Call delivery: native code calling page script on the thread of the
// container window that shows the page. A call is a QORAPCCall record; on the
// target window's thread it runs at once, from any other thread it travels as
// the registered message "CMSG_QORINVOKEINTERFACE" (optionally after a delay,
// optionally with the sender waiting for the result).
#pragma once
#include "core/record.h"
#include "core/sharedhandle.h"

#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

#include <mutex>
#include <string>
#include <vector>

struct QORBASECONTAINER;
struct JSARRAY;
struct IElementBehaviorSiteOM;
struct VariantHolder;
class CQORDispatchEx;

// Call flags.
constexpr DWORD QORAPC_COALESCE = 0x1;
constexpr DWORD QORAPC_SAMETHREAD = 0x2;
constexpr DWORD QORAPC_REPEAT = 0x8;
constexpr DWORD QORAPC_IMMEDIATE = 0x20;
constexpr DWORD QORAPC_EXPAND = 0x40;
constexpr DWORD QORAPC_CREATEPENDING = 0x80;
constexpr DWORD QORAPC_NOIBC = 0x100;
constexpr DWORD QORAPC_RESULTCODE = 0x200;
constexpr DWORD QORAPC_KEEPNAMECOOKIE = 0x400;
constexpr DWORD QORAPC_KEEPCALLBACKCOOKIE = 0x800;
constexpr DWORD QORAPC_EXCLUSIVE = 0x1000;
constexpr DWORD QORAPC_COALESCED = 0x2000;
constexpr DWORD QORAPC_RESOLVEONLY = 0x40000000;

// Result codes.
constexpr LONG QORAPC_OK = 0;
constexpr LONG QORAPC_NOSOURCE = 2;
constexpr LONG QORAPC_FORBIDDEN = 102;
constexpr LONG QORAPC_NOTFOUND = 104;
constexpr LONG QORAPC_NOTPREPARED = 309;
constexpr LONG QORAPC_UNEXPECTED = 311;
constexpr LONG QORAPC_NOTACCEPTABLE = 501;
constexpr LONG QORAPC_NOTALLOWED = 504;
constexpr LONG QORAPC_TRUE = 0x2001;
constexpr LONG QORAPC_FALSE = 0x2002;

// Re-posts of a call whose target container is not ready, before it is dropped.
constexpr DWORD kQORAPCMaxRetries = 10000;
// Delay of one re-post (ms).
constexpr UINT kQORAPCRetryDelay = 10;

// Text prefix of an argument element that stands for an object in the global
// interface table (the cookie follows in decimal).
inline constexpr char kQORGITArgumentPrefix[] = "{E6B2D4F8-1A3C-4E5D-8F70-9A1B2C3D4E5F}.QORHSGIT.";

struct QORAPCCall {
  QORRecordHeader header;
  DWORD sequence = 0;
  DWORD retries = 0;
  HWND target = nullptr;
  DWORD targetThread = 0;
  HWND reply = nullptr;
  DWORD replyThread = 0;
  UINT_PTR timerId = 0;
  std::u16string name;
  std::u16string callback;
  DWORD sourceId = 0;           // registry id of the calling container, 0 for none
  VARIANT* argument = nullptr;              // same-thread copy of the argument
  VariantHolder* argumentCopy = nullptr;    // cross-thread copy (objects as cookies)
  VARIANT result;
  VariantHolder* resultCopy = nullptr;
  HANDLE done = nullptr;        // the waiting sender's event
  std::mutex doneLock;          // guards done and resultCopy between sender and target thread
  DWORD flags = 0;
  DWORD delay = 0;
  std::string timerName;
  DWORD lastPost = 0;
  LONG code = 0;
  DWORD running = 0;
  DWORD finished = 0;
  // Cookies the container itself minted for objects inside a cross-thread
  // array argument (element index, cookie); only these elements turn back
  // into objects on the target thread.
  std::vector<std::pair<LONG, DWORD>> minted;

  QORAPCCall();
  ~QORAPCCall();
  QORAPCCall(const QORAPCCall&) = delete;
  QORAPCCall& operator=(const QORAPCCall&) = delete;
};

// The registered message of a posted call (lParam: marshal block of the call).
UINT QORInvokeInterfaceMessage();
// Withdraws one posted call (the lParam of a "CMSG_QORINVOKEINTERFACE" taken
// from a window's queue): a waiting sender is released with 104 and the
// call's block is freed. The destroy clean-up of routed windows runs it.
void QORCancelPostedCall(HWND window, LPARAM call);
// The registered message of a posted behaviour event.
UINT QORFireBehaviorEventMessage();

LONG QORDeliverAPC(HWND target, const WCHAR* name, const WCHAR* callback, SharedHandle<QORBASECONTAINER> source,
                   VARIANT* argument, VARIANT* result, DWORD flags, HWND reply, DWORD delay, const char* timerName);
LONG QORDeliverAPCNoArgs(HWND target, const WCHAR* name, SharedHandle<QORBASECONTAINER> source, DWORD flags);
LONG QORInvokeSZInterface(HWND target, const WCHAR* name, const char* text, DWORD flags,
                          SharedHandle<QORBASECONTAINER> source);
// The list becomes one VT_ARRAY|VT_VARIANT argument (none for an empty list);
// the caller keeps and clears its list.
LONG QORInvokeEvent(HWND target, const WCHAR* name, JSARRAY* args, VARIANT* result, DWORD flags, HWND reply,
                    DWORD delay, const char* timerName, SharedHandle<QORBASECONTAINER> source);
LONG QORDeliverAPCQueued(SharedHandle<QORAPCCall> call, VARIANT* result, bool wait);
LONG QORDeliverAPCDirect(SharedHandle<QORAPCCall> call);
LONG QORCallInterface(HWND reply, HWND target, const WCHAR* name, const WCHAR* callback, VARIANT* argument,
                      VARIANT* result, DWORD flags, HRESULT* hrOut, SharedHandle<QORBASECONTAINER> source,
                      const std::vector<std::pair<LONG, DWORD>>* minted = nullptr);
LONG QORCallScriptFunction(const WCHAR* name, SharedHandle<QORBASECONTAINER> target, VARIANT* argument, DWORD flags,
                           VARIANT* result, HRESULT* hrOut, DWORD sequence, SharedHandle<QORBASECONTAINER> source,
                           const std::vector<std::pair<LONG, DWORD>>* minted = nullptr);

// Window-router steps: a posted call arrives; a window timer of a delayed call
// fires; a window goes away (its queued and held calls are discarded).
void QORReceiveAPCCall(HWND window, LPARAM block);
void QORPostAPCCall(SharedHandle<QORAPCCall> call);
void QORAPCTimerProc(HWND, UINT, UINT_PTR id, DWORD);
void QORDiscardWindowCalls(HWND window);
// Installs the posting and time-out cancelling of calls that the window
// services below this folder reach (QORAPCPostToWindow, QORAPCCancelTimeout).
void QORInstallAPCWindowHooks();

// A property get without arguments (DISPID -2700 gives a script array's
// elements as a VT_ARRAY|VT_VARIANT vector); false when the read fails.
bool QORGetScriptObjectPropertyByDispID(IDispatch* object, DISPID id, VARIANT* out);

// ---- the pending-call table ("%s:%08X": interface name, target container id) ----
std::u16string QORPendingKey(const WCHAR* name, DWORD containerId);
// Makes sure an (empty) entry exists.
void QORPendingEnsure(const std::u16string& key);
// Takes the entry out: its held call (an empty handle when none), and whether
// the entry existed. With recreate, an entry whose call has flag 0x80 is made again, empty.
bool QORPendingTake(const std::u16string& key, SharedHandle<QORAPCCall>* call, bool recreate);
std::size_t QORPendingCount();

// Stops a delay timer of the calling thread and frees the call it held;
// false when no call was stored with it.
bool QORAPCStopTimer(UINT_PTR id);
// Restarts a delay timer with a new period; false when no call is stored with it.
bool QORAPCRestartTimer(UINT_PTR id, DWORD delay);

// Live call records (diagnostics and tests).
LONG QORAPCLiveCount();

// ---- events of HTML elements and element behaviours ----

// Flags of QORFireBehaviorEvent.
constexpr DWORD QORBEHAVIOREVENT_SYNC = 0x1;
constexpr DWORD QORBEHAVIOREVENT_ASYNC = 0x2;  // posted to the behaviour's container window

// Fires the event (by its "on..." name) on the element with a new event
// object of the element's document; with an attribute name and value the
// attribute is set on the event object first, and a handler answers a value
// by setting the event object's "QORReturnValue". VARIANT_TRUE when the
// element fired the event and it was not cancelled. The value is consumed;
// the result receives VT_UI4 0, the event's returnValue, or the handler's
// "QORReturnValue".
VARIANT_BOOL QORFireElementEvent(IDispatch* element, const WCHAR* event, const WCHAR* attribute, VARIANT* value,
                                 VARIANT* result);
// Fires an event of an element behaviour through its site: the site's
// registered event when it has one (the event object's returnValue is the
// value), else the element's method of that name (the value stays 0x2001).
// With QORBEHAVIOREVENT_ASYNC the event is posted to the window of the
// behaviour's container (the window of the element's document, which the
// site answers through IOleWindow; else the behaviour's own IOleWindow) and
// fired there with the site the record holds; the caller gets no value. valueOut receives a VariantDupHeap copy of the
// value on success (the caller frees it). False without a site, when the
// firing failed, or when the event could not be posted.
BOOL QORFireBehaviorEvent(IUnknown* behavior, IElementBehaviorSiteOM* site, const WCHAR* event, DWORD flags,
                          const WCHAR* attribute, VARIANT* value, VariantHolder** valueOut);
// Window-router steps: a posted behaviour event arrives; a window goes away
// (its posted behaviour events are dropped).
void QORReceiveBehaviorEvent(HWND window, LPARAM record);
void QORDiscardBehaviorEvents(HWND window);

// The container object ("QORIBC") of a container: its registry id as
// instance word, the container's shared member table, RegisterInterface, the
// event members and the members of htmlhost/members/qoribc_object.h (one
// reference); null when the container is not usable.
CQORDispatchEx* NewQORIBCObject(const SharedHandle<QORBASECONTAINER>& container);
// Installs the delivery the script objects use for listeners, expando event
// handlers and ready-state handlers.
void QORInstallCallDelivery();
