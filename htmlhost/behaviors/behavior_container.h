// The child container of a "QORContainer" element: a browser container in a
// host window in the page, started on the element's "Loader" page, kept over
// its element and shown and hidden with it, closed when the behaviour
// detaches.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>

#include <vector>

class CQORDispatchEx;
class CQORElementBehavior;

// Creates the child container of the behaviour's element; false without the
// container's document window, a loader page, or when it cannot be made.
bool StartContainerBehavior(CQORElementBehavior* behavior, IDispatch* element);
// Closes the child container (its window is destroyed on its own thread,
// posted otherwise); nothing for a behaviour without one.
void StopContainerBehavior(CQORElementBehavior* behavior);
// The behaviour's document is ready: the element gets the "QORContainer"
// script object of its child container, the child window is marked
// "TOPMOST" when the element's "TopMost" asked for it, and
// "QOROnInterfaceReady" fires at the element.
void ContainerBehaviorDocumentReady(CQORElementBehavior* behavior, IDispatch* element);
// The behaviour's "QORContainer" object (one reference), or null before its
// document is ready and without a child container.
CQORDispatchEx* ContainerBehaviorObject(const CQORElementBehavior* behavior);
// The host window of the behaviour's child container, or null.
HWND ContainerBehaviorWindow(const CQORElementBehavior* behavior);
// The registry ids of the behaviours holding a child container.
std::vector<DWORD> ContainerBehaviorIds();
