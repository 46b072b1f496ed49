// The browser a container drives: the platform's browser control sited on
// the container's renderer (renderer.h), behind the few operations the
// container needs, and what the container does on the control's events
// (document created and complete, navigation errors, the page closing its
// window).
#pragma once
#include "core/sharedhandle.h"

#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct QORBASECONTAINER;
class CQORRenderer;

// The container's answers to its browser's events.
class ContainerBrowserEvents {
 public:
  ContainerBrowserEvents(const SharedHandle<QORBASECONTAINER>& container, DWORD flags);
  ContainerBrowserEvents(const ContainerBrowserEvents&) = delete;
  ContainerBrowserEvents& operator=(const ContainerBrowserEvents&) = delete;

  // A top-level navigation began: the container takes no interface calls
  // until its document completes.
  void OnNavigateStarted();
  // A top-level document finished loading (after its onload): the container
  // takes interface calls and the page's "QOROnContainerReady" runs, once
  // per load.
  void OnDocumentComplete();
  // A page that could not be loaded (logged).
  void OnNavigateError(const std::u16string& url);
  // The page asked to close its window: the container closes (posted).
  void OnWindowClosing();

  const SharedHandle<QORBASECONTAINER>& Container() const { return container_; }
  // The event sink ran the ready events of a load.
  void ReadyEventsSent() {
    readyPending_ = false;
    ++readyCalls_;
  }

  // Loads that reached QOROnContainerReady (tests).
  int ReadyCalls() const { return readyCalls_; }

  // The top-level document completed: the splash that a WB_USESPLASH
  // container showed since its creation gives way to the browser.
  void EndStartSplash();

  // A document completed: the browser gets the container's zoom the first
  // time only.
  void ApplyZoomOnce();
  bool ZoomApplied() const { return zoomApplied_; }

  // A top-level navigation of the browser began (its first one may be the
  // start page's, or one that a page asked before the start page loads).
  void NoteNavigationBegun() { navigationBegun_ = true; }
  bool NavigationBegun() const { return navigationBegun_; }

  // The page on show when a top-level navigation began (its state flags and
  // documents), kept until the navigation reaches a document of its own: a
  // navigation that turns into a file to save leaves that page on show, and
  // it takes calls again as before. The first one noted since the last
  // document stands.
  void NoteShownPage(DWORD state, std::vector<std::u16string> documents) {
    if (shownPage_) return;
    shownPage_ = true;
    shownState_ = state;
    shownDocuments_ = std::move(documents);
  }
  void ForgetShownPage() {
    shownPage_ = false;
    shownDocuments_.clear();
  }
  bool TakeShownPage(DWORD* state, std::vector<std::u16string>* documents) {
    if (!shownPage_) return false;
    shownPage_ = false;
    *state = shownState_;
    *documents = std::move(shownDocuments_);
    shownDocuments_.clear();
    return true;
  }

 private:
  SharedHandle<QORBASECONTAINER> container_;
  DWORD flags_;
  bool navigationBegun_ = false;
  bool shownPage_ = false;
  DWORD shownState_ = 0;
  std::vector<std::u16string> shownDocuments_;
  bool readyPending_ = false;
  int readyCalls_ = 0;
  bool zoomApplied_ = false;
};

class ContainerBrowser {
 public:
  // The browser control of a container, sited on the renderer, its events
  // going to `events`; null when none can be made. The control is in place
  // in the renderer's container window.
  static std::unique_ptr<ContainerBrowser> Create(CQORRenderer* renderer, ContainerBrowserEvents* events);
  virtual ~ContainerBrowser() = default;
  // Loads the address (script runs, onload, then the document-complete
  // event). False when the address cannot be loaded.
  virtual bool Navigate(const std::u16string& url) = 0;
  // The current document and its script window, one reference each, or null.
  virtual IDispatchEx* Document() = 0;
  virtual IDispatchEx* ScriptWindow() = 0;
  // The document's script global object (document.Script), one reference, or null.
  virtual IDispatchEx* ScriptObject() = 0;
  virtual std::u16string LocationUrl() const = 0;
  // Gives the control its new place in the container window's client area.
  virtual void SetRects(const RECT& area) { (void)area; }
  // Shows the control in the container window (a window the container was
  // attached to).
  virtual void Show() {}
  // Unloads the document; no event reaches the container afterwards.
  virtual void Close() = 0;
  // The browser control (one reference; its view draws the page), or null.
  virtual IUnknown* Control() { return nullptr; }
};

// Replaces the browser that Create makes for new containers (tests give
// containers browsers of their own this way); an empty function restores the
// browser control.
using ContainerBrowserFactory = std::function<std::unique_ptr<ContainerBrowser>(ContainerBrowserEvents* events)>;
void ContainerBrowserSetFactory(ContainerBrowserFactory factory);

// The unload question of QORContainer.Quit: only a container registered as
// a browser is asked (else the result stays VT_EMPTY). The result is then
// VT_BOOL: whether its page lets it go (OLECMDID_ONUNLOAD, which runs the
// page's onbeforeunload and asks the user when the page has something to
// say); true when the browser cannot be asked. The caller closes the
// container only on true.
void QORContainerQuit(const SharedHandle<QORBASECONTAINER>& container, VARIANT* result);

// The container's browser, or null (valid while the container lives).
ContainerBrowser* IBCGetWebBrowser(const SharedHandle<QORBASECONTAINER>& container);
// The browser's current document and its script object (the window), with
// one reference each; null when there is none.
IDispatchEx* GetDocumentFromBrowser(ContainerBrowser* browser);
IDispatchEx* GetDocumentScriptDispatch(ContainerBrowser* browser);
// Runs JScript code as global code of a page through its script window's
// execScript; the lookup's or the call's result.
HRESULT ExecScriptInWindow(IDispatchEx* window, const std::u16string& code);

// The container handle of a browser event sink (a copy into *out; empty for
// anything that is not a container's sink).
void GetSinkContainer(IDispatch* sink, SharedHandle<QORBASECONTAINER>* out);
// The hook a browser event sink calls with its copy of the container handle
// once an event is handled: the copy is released; answers 0.
LONG ReleaseContainerHandleStub(SharedHandle<QORBASECONTAINER> container);
