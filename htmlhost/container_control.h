// The container group's members that act on one browser container: show,
// hide and enable its window, read its rectangle, choose its page cursor,
// register its browser control, repaint its element behaviours, its splash
// window, refusing user input, joining two containers' thread input,
// running script text in its document and hiding the open popup menu.
// Also the container's list of element behaviours and its splash cover.
#pragma once
#include "core/sharedhandle.h"

#include <plat/behavior.h>
#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

#include <memory>
#include <vector>

class CQORDispatchEx;
struct QORBASECONTAINER;
struct IWebBrowser2;

// The members' DISPIDs.
constexpr DISPID DISPID_QORHS_SHOWCONTAINER = 15011;
constexpr DISPID DISPID_QORHS_ENABLECONTAINER = 15014;
constexpr DISPID DISPID_QORHS_GETCONTAINERRECT = 15008;
constexpr DISPID DISPID_QORHS_SETCONTAINERCURSOR = 15013;
constexpr DISPID DISPID_QORHS_SETCONTAINEREVENTHANDLER = 15012;
constexpr DISPID DISPID_QORHS_REGISTERCONTAINERASBROWSER = 15009;
constexpr DISPID DISPID_QORHS_REGISTERCONTAINERASDROPTARGET = 15010;
constexpr DISPID DISPID_QORHS_FORCEINTERFACEUPDATE = 15903;
constexpr DISPID DISPID_QORHS_SHOWSPLASH = 4200;
constexpr DISPID DISPID_QORHS_ENABLEUSERINPUT = 1035;
constexpr DISPID DISPID_QORHS_ATTACHINPUT = 1059;
constexpr DISPID DISPID_QORHS_EXECSCRIPT = 15900;
constexpr DISPID DISPID_QORHS_HIDEMENUS = 10976;

// State-word bit: the container's browser control was registered as a
// named browser (by script, or for a new window placed in it); it outlives
// navigations (QORIBC_KEPTBITS).
constexpr DWORD QORIBC_REGISTEREDASBROWSER = 0x40000000;

// The container-control part of the container group (group-callback form:
// registers its names on the construct notification, answers
// DISP_E_MEMBERNOTFOUND for a DISPID it does not own).
HRESULT QORContainerControlMembers(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO* error, IServiceProvider* caller);

// The automation face of the container's browser control (one reference;
// directly on the control's thread, else through the global interface
// table), or null.
IWebBrowser2* QORContainerWebBrowser(const SharedHandle<QORBASECONTAINER>& container);

// ---- element behaviours of a container ----

// Where a behaviour paints: the element's paint site.
struct QORBehaviorPaintSite {
  virtual ~QORBehaviorPaintSite() = default;
  // Invalidates a part of the element (null: all of it).
  virtual void InvalidateRect(const RECT* rect) = 0;
  // The painter's information (z-order, flags) changed.
  virtual void InvalidatePainterInfo() = 0;
  // The element itself needs a new layout and paint.
  virtual void InvalidateElement() = 0;
};

// One element behaviour as the container keeps it: the behaviour, its
// site's object-model face, its paint site, its own window (if any) and its
// cached drawing.
class CQORBehavior {
 public:
  // Keeps a reference to the behaviour and the site; the paint site is
  // shared with the element.
  CQORBehavior(IUnknown* behavior, IElementBehaviorSiteOM* site, std::shared_ptr<QORBehaviorPaintSite> paintSite,
               HWND window);
  ~CQORBehavior();
  CQORBehavior(const CQORBehavior&) = delete;
  CQORBehavior& operator=(const CQORBehavior&) = delete;

  IUnknown* Behavior() const { return behavior_; }
  IElementBehaviorSiteOM* Site() const { return site_; }
  // Keeps a drawing for the next paint.
  void SetDrawCache(std::vector<BYTE> drawing) { drawCache_ = std::move(drawing); }
  bool HasDrawCache() const { return !drawCache_.empty(); }
  DWORD PaintState() const { return paintState_; }
  void SetPaintState(DWORD state) { paintState_ = state; }
  bool FullRepaint() const { return fullRepaint_; }
  // Resets the paint state, frees the cached drawing and asks for a full
  // repaint.
  void ReleaseDrawCache();
  // Invalidates the whole element through the paint site, the behaviour's
  // own window, the painter information, then the element.
  void Invalidate();

 private:
  IUnknown* behavior_;
  IElementBehaviorSiteOM* site_;
  std::shared_ptr<QORBehaviorPaintSite> paintSite_;
  HWND window_;
  std::vector<BYTE> drawCache_;
  DWORD paintState_ = 0;
  bool fullRepaint_ = false;
};

// The container's behaviour list, in the order behaviours were added. The
// list, like the splash window, ends with the container window when the
// first addition was made on the window's thread.
void QORContainerAddBehavior(const SharedHandle<QORBASECONTAINER>& container, std::shared_ptr<CQORBehavior> behavior);
void QORContainerRemoveBehavior(const SharedHandle<QORBASECONTAINER>& container, const CQORBehavior* behavior);
std::vector<std::shared_ptr<CQORBehavior>> QORContainerBehaviors(const SharedHandle<QORBASECONTAINER>& container);
// The "QORWindowBackground" behaviours of the pages shown in a container
// window, newest first, kept by the window's base container; the list ends
// with the container window like the behaviour list.
void QORContainerAddBackgroundBehavior(const SharedHandle<QORBASECONTAINER>& container,
                                       std::shared_ptr<CQORBehavior> behavior);
void QORContainerRemoveBackgroundBehavior(const SharedHandle<QORBASECONTAINER>& container,
                                          const CQORBehavior* behavior);
std::vector<std::shared_ptr<CQORBehavior>> QORContainerBackgroundBehaviors(
    const SharedHandle<QORBASECONTAINER>& container);
// Repaints every behaviour of the container (QORForceInterfaceUpdate): fires
// "QOROnInterfaceUpdate" on each synchronously, releases its drawing and
// invalidates it. The number of behaviours visited.
int QORContainerForceInterfaceUpdate(const SharedHandle<QORBASECONTAINER>& container);

// ---- the splash ----

// The cover of the container window's splash (ui/skin/desktop_splash.h),
// or null.
HWND QORSplashWindow(const SharedHandle<QORBASECONTAINER>& container);
// Ends the window's splash and waits (bounded) until its thread has taken
// the cover down; nothing when none shows.
void QORContainerEndSplash(HWND window);
