// The host of the list, tree and header behaviours' controls. It sets up
// the control of a "QORListView", "QORTreeView" or
// "QORHeader" behaviour when its element's content is ready: the control
// window in the page's document window, the list or tree script object bound
// to it, the behaviour's events registered with its site, and a router of its
// own that hands the control's WM_NOTIFY notices and its mouse messages to
// the list and tree handlers with their pass-on answer. The handlers' events
// reach the page's handlers of the element.
//
// Page script reaches the behaviour object as the element's expando named
// after the behaviour type (element.QORTreeView, element.QORListView,
// element.QORHeader); the object answers the members of its list or tree
// object, and a header behaviour the header members.
#pragma once
#include <plat/behavior.h>
#include <plat/ole.h>
#include <plat/types.h>

#include <vector>

class CQORDispatchEx;
class CQORElementBehavior;

// Sets up the control of a list, tree or header behaviour; false for other
// types, without a document window or when the control cannot be made.
bool BehaviorControlHostAttach(CQORElementBehavior* behavior, IElementBehaviorSiteOM* site, IDispatch* element);
// Unbinds and destroys the behaviour's control (no events fire meanwhile);
// nothing for a behaviour without one.
void BehaviorControlHostDetach(CQORElementBehavior* behavior);

// The member id of a name on the behaviour's list or tree object, or a
// header member's; DISP_E_UNKNOWNNAME when the behaviour has none of that name.
HRESULT BehaviorControlHostGetDispID(const CQORElementBehavior* behavior, const WCHAR* name, DISPID* id);
// Runs such a member; DISP_E_MEMBERNOTFOUND when the behaviour has no
// control or the id is not one of its object's.
HRESULT BehaviorControlHostInvoke(const CQORElementBehavior* behavior, DISPID id, LCID lcid, WORD flags,
                                 DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, IServiceProvider* caller);
// The call kinds of such a member, as IDispatchEx::GetMemberProperties
// answers them: the list or tree object's own answer; header members are
// methods only. DISP_E_MEMBERNOTFOUND when the id is not one of the
// behaviour's hosted members.
HRESULT BehaviorControlHostGetMemberProperties(const CQORElementBehavior* behavior, DISPID id, DWORD mask,
                                               DWORD* properties);

// The list or tree script object of a behaviour, with a reference; null for
// a header behaviour or one without a control.
CQORDispatchEx* BehaviorControlHostObject(const CQORElementBehavior* behavior);

// The control window of a behaviour (null when it has none).
HWND BehaviorControlHostWindow(const CQORElementBehavior* behavior);
// Behaviours whose control is hosted.
size_t BehaviorControlHostCount();
// A tree behaviour's styles read again from its element (nothing for others).
void BehaviorControlHostApplyStyles(const CQORElementBehavior* behavior, IDispatch* element);
// The registry ids of those behaviours.
std::vector<DWORD> BehaviorControlHostBehaviorIds();
