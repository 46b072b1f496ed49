// QORContainer: the script object through which a page drives the child
// browser container that an element behaviour holds (its loader, its
// QORIBC object, its place in the z-order and its unload question), and the
// behaviour's interface-ready step that hands the object to the element.
#pragma once
#include "core/sharedhandle.h"

#include <plat/behavior.h>
#include <plat/ole.h>
#include <plat/types.h>

struct QORBASECONTAINER;
struct QORBASESKIN;
class CQORDispatchEx;

enum : DISPID {
  DISPID_QORCONTAINER_LOADER = 1,
  DISPID_QORCONTAINER_LOADERASCODE = 2,
  DISPID_QORCONTAINER_QORID = 4,
  DISPID_QORCONTAINER_TOPMOST = 5,
  DISPID_QORCONTAINER_RESETNAVIGATIONSTATE = 6,
  DISPID_QORCONTAINER_LOADERCSS = 7,
  DISPID_QORCONTAINER_REGISTEREVENT = 8,
  DISPID_QORCONTAINER_QUIT = 1000,
};

// What the element behaviour of a child container supplies. The behaviour
// owns the record and every reference in it; it attaches the record to its
// window before the interface is ready and detaches it before it lets go.
struct QORContainerBehavior {
  IUnknown* behavior = nullptr;              // the behaviour (events are fired for it)
  IElementBehaviorSite* site = nullptr;      // its element site
  IElementBehaviorSiteOM* siteOM = nullptr;  // the site's object model
  HWND window = nullptr;                     // the behaviour window: the child container's
  SharedHandle<QORBASECONTAINER> child;      // the child container
  SharedHandle<QORBASESKIN> skin;
  SharedHandle<QORBASECONTAINER> owner;      // the behaviour's own container (owner of its classes)
  bool topMost = false;                      // the element's "TopMost"
  bool documentReady = false;                // the behaviour was told its document is ready
  HWND attachWaiting = nullptr;              // owner window whose attachment notice waits for the document
  bool interfaceReady = false;               // "QOROnInterfaceReady" has fired at the element
  CQORDispatchEx* object = nullptr;          // the QORContainer object (one reference), once made
};

// Makes the record the behaviour of its window; false when
// the window is not a live window or already carries a behaviour.
bool QORAttachContainerBehavior(QORContainerBehavior* behavior);
// Forgets the window's behaviour and releases the record's object.
void QORDetachContainerBehavior(HWND window);
// The behaviour record of a window, or null. Valid on the window's thread
// while the behaviour is attached.
QORContainerBehavior* QORContainerBehaviorOfWindow(HWND window);

// A new QORContainer object owned by the behaviour window (one reference).
CQORDispatchEx* NewQORContainerObject(HWND behaviorWindow);
HRESULT QORContainerInvoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* excepInfo, IServiceProvider* caller);

// The interface-ready step: the element gets its QORContainer object, the
// child window paints with the class of the element's "-qor-class" style
// (when one is found), the top-most mark is set, "QOROnInterfaceReady" fires
// at the element (once per behaviour, whichever road comes first), then the
// child container starts on its start page. Always 1.
LONG ContainerInterfaceReady(QORContainerBehavior* behavior);

// The attachment of a child container is reported to the owning container's
// window: CMSG_ATTACHEDQORCONTAINER with the behaviour window as wParam.
// Posts it; false when it could not be posted.
bool QORPostContainerAttached(HWND owner, HWND behaviorWindow);
// The router's step for that message on the owner's thread: while the
// behaviour of the window has not been told that its document is ready,
// the message waits for that (answer 0); then the interface-ready step runs
// and the answer is 1. A window without a behaviour answers 1.
LRESULT QORContainerAttachedMessage(HWND owner, WPARAM wParam, LPARAM lParam);
// The behaviour's document is ready: a notice that came before is posted
// again to its owner's window.
void QORContainerDocumentReady(QORContainerBehavior* behavior);
