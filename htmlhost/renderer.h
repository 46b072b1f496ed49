// CQORRenderer: the COM site of one container's browser control. It is the
// control's client site, in-place site and frame, control site, command
// target, document host, message host and service provider: it gives the
// engine the container's host flags, style sheet, namespaces and option
// keys, exposes the container's script object as window.external, turns
// script errors, print, page-setup, find and context-menu requests into
// events of the page, and shows the page's alerts in the container's box.
// All of it runs on the container's UI thread.
#pragma once
#include "core/sharedhandle.h"

#include <plat/ole.h>
#include <plat/types.h>
#include <plat/webbrowser.h>

#include <atomic>
#include <string>

struct QORBASECONTAINER;
class CQORDispatchEx;

// Host flags (DOCHOSTUIFLAG) of a container with and without WB_ALLOWSQOR;
// SCROLL_NO is added when the creation flags allow no scroll bars.
constexpr DWORD kHostFlagsQor = 0x0C012094u;
constexpr DWORD kHostFlagsOther = 0x0C876096u;
constexpr DWORD kHostFlagScrollNo = 0x8u;
// Download-control values answered for the ambient DLCONTROL property.
constexpr LONG kDownloadControlQor = 0x44070;
constexpr LONG kDownloadControlOther = 0x42070;
// The host style sheet every container starts with.
inline constexpr char16_t kHostFormRule[] = u"FORM{ behavior: url( #default#QORForm ); }\r\n";
// Element-behaviour namespaces of a WB_ALLOWSQOR container.
inline constexpr char16_t kHostNamespaces[] = u"QORHS;QOR;";
// Commands of the document host's command group.
constexpr DWORD kRendererCommandFind = 42;
constexpr DWORD kRendererCommandScriptError = 40;
// Answers of a page event: continue (true) and cancel (false).
constexpr LONG kRendererActionContinue = 0x2001;
constexpr LONG kRendererActionCancel = 0x2002;

// True for "qor:" addresses of the application's content and local content
// ("file:" addresses and plain paths); false for web addresses, "qor:"
// addresses that wrap one, and every other scheme.
bool IsQorOrLocalAddress(const std::u16string& url);

// The host flags a container with these creation flags gives the engine.
DWORD RendererHostFlags(DWORD containerFlags);

class CQORRenderer final : public IOleClientSite,
                           public IOleInPlaceSite,
                           public IOleCommandTarget,
                           public IOleInPlaceFrame,
                           public IOleControlSite,
                           public IDocHostUIHandler2,
                           public IDocHostShowUI,
                           public IServiceProvider {
 public:
  // One reference, for the container.
  CQORRenderer(const SharedHandle<QORBASECONTAINER>& container, DWORD containerFlags);
  CQORRenderer(const CQORRenderer&) = delete;
  CQORRenderer& operator=(const CQORRenderer&) = delete;

  // The container's script object (a reference is kept) and the browser
  // control (not counted: the control holds the site) with its cookie in
  // the global interface table.
  void SetExternal(CQORDispatchEx* external);
  void SetBrowser(IUnknown* browser, DWORD cookie);
  // Drops the script object and the browser (the container is closing).
  void Detach();

  // The browser control's rectangle in the container's window, as the
  // browser-control operations below last set it.
  const RECT& ControlRect() const { return controlRect_; }
  void SetControlRect(const RECT& rect) { controlRect_ = rect; }
  // The browser control (no reference), or null once detached.
  IUnknown* Browser() const { return browser_; }

  DWORD HostFlags() const { return hostFlags_; }
  LONG DownloadControl() const { return downloadControl_; }
  DWORD BrowserCookie() const { return browserCookie_; }
  // The texts the last GetHostInfo gave.
  const std::u16string& HostStyleSheet() const { return hostCss_; }
  const std::u16string& HostNamespaceText() const { return hostNs_; }

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IOleClientSite
  HRESULT SaveObject() override { return E_NOTIMPL; }
  HRESULT GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
  HRESULT GetContainer(IOleContainer**) override { return E_NOINTERFACE; }
  HRESULT ShowObject() override { return S_OK; }
  HRESULT OnShowWindow(BOOL) override { return S_OK; }
  HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }

  // IOleWindow (in-place site and frame)
  HRESULT GetWindow(HWND* hwnd) override;
  HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  // IOleInPlaceSite
  HRESULT CanInPlaceActivate() override { return S_OK; }
  HRESULT OnInPlaceActivate() override { return S_OK; }
  HRESULT OnUIActivate() override { return S_OK; }
  HRESULT GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, RECT* position, RECT* clip,
                           OLEINPLACEFRAMEINFO* info) override;
  HRESULT Scroll(POINT) override { return E_NOTIMPL; }
  HRESULT OnUIDeactivate(BOOL) override { return E_NOTIMPL; }
  HRESULT OnInPlaceDeactivate() override { return S_OK; }
  HRESULT DiscardUndoState() override { return E_NOTIMPL; }
  HRESULT DeactivateAndUndo() override { return E_NOTIMPL; }
  HRESULT OnPosRectChange(const RECT*) override { return E_NOTIMPL; }

  // IOleCommandTarget
  HRESULT QueryStatus(const GUID*, ULONG, OLECMD*, OLECMDTEXT*) override { return OLECMDERR_E_UNKNOWNGROUP; }
  HRESULT Exec(const GUID* group, DWORD command, DWORD option, VARIANT* in, VARIANT* out) override;

  // IOleInPlaceUIWindow and IOleInPlaceFrame
  HRESULT GetBorder(RECT*) override { return E_NOTIMPL; }
  HRESULT RequestBorderSpace(const RECT*) override { return E_NOTIMPL; }
  HRESULT SetBorderSpace(const RECT*) override { return E_NOTIMPL; }
  HRESULT SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override { return E_NOTIMPL; }
  HRESULT InsertMenus(HMENU, void*) override { return E_NOTIMPL; }
  HRESULT SetMenu(HMENU, HANDLE, HWND) override { return E_NOTIMPL; }
  HRESULT RemoveMenus(HMENU) override { return E_NOTIMPL; }
  HRESULT SetStatusText(LPCOLESTR) override { return S_OK; }
  HRESULT EnableModeless(BOOL) override { return E_NOTIMPL; }
  HRESULT TranslateAccelerator(MSG*, WORD) override { return E_NOTIMPL; }

  // IOleControlSite
  HRESULT OnControlInfoChanged() override { return E_NOTIMPL; }
  HRESULT LockInPlaceActive(BOOL) override { return E_NOTIMPL; }
  HRESULT GetExtendedControl(IDispatch** control) override;
  HRESULT TransformCoords(POINTL*, POINTF*, DWORD) override { return E_NOTIMPL; }
  HRESULT TranslateAccelerator(MSG*, DWORD) override { return E_NOTIMPL; }
  HRESULT OnFocus(BOOL) override { return E_NOTIMPL; }
  HRESULT ShowPropertyFrame() override { return E_NOTIMPL; }

  // IDocHostUIHandler2
  HRESULT ShowContextMenu(DWORD id, POINT* point, IUnknown* commandReserved, IDispatch* element) override;
  HRESULT GetHostInfo(DOCHOSTUIINFO* info) override;
  HRESULT ShowUI(DWORD, IOleInPlaceActiveObject*, IOleCommandTarget*, IOleInPlaceFrame*,
                 IOleInPlaceUIWindow*) override {
    return S_OK;
  }
  HRESULT HideUI() override { return S_OK; }
  HRESULT UpdateUI() override { return S_OK; }
  // (EnableModeless is shared with the frame: E_NOTIMPL.)
  HRESULT OnDocWindowActivate(BOOL) override { return S_OK; }
  HRESULT OnFrameWindowActivate(BOOL) override { return S_OK; }
  HRESULT ResizeBorder(const RECT*, IOleInPlaceUIWindow*, BOOL) override { return S_OK; }
  HRESULT TranslateAccelerator(MSG*, const GUID*, DWORD) override { return E_NOTIMPL; }
  HRESULT GetOptionKeyPath(LPOLESTR* key, DWORD reserved) override { return GetOverrideKeyPath(key, reserved); }
  HRESULT GetDropTarget(IDropTarget* target, IDropTarget** replacement) override;
  HRESULT GetExternal(IDispatch** external) override;
  HRESULT TranslateUrl(DWORD, LPOLESTR, LPOLESTR* translated) override;
  HRESULT FilterDataObject(IDataObject*, IDataObject** filtered) override;
  HRESULT GetOverrideKeyPath(LPOLESTR* key, DWORD reserved) override;

  // IDocHostShowUI
  HRESULT ShowMessage(HWND hwnd, LPOLESTR text, LPOLESTR caption, DWORD type, LPOLESTR helpFile, DWORD helpContext,
                      LRESULT* result) override;
  HRESULT ShowHelp(HWND, LPOLESTR, UINT, DWORD, POINT, IDispatch*) override { return S_OK; }

  // IServiceProvider
  HRESULT QueryService(REFGUID service, REFIID riid, void** out) override;

 private:
  ~CQORRenderer();
  // The container's window while it exists.
  HWND ContainerWindow() const;
  // The address of the document the browser shows ("" when none).
  std::u16string DocumentUrl() const;
  // A page event for a print-style command: the browser's own handling
  // (OLECMDERR_E_NOTSUPPORTED) when the page cancels, else S_OK.
  HRESULT PrintEvent(const WCHAR* name);
  HRESULT ScriptError(VARIANT* in, VARIANT* out);

  std::atomic<ULONG> refs_{1};
  SharedHandle<QORBASECONTAINER> container_;
  CQORDispatchEx* external_ = nullptr;
  DWORD browserCookie_ = 0;
  IUnknown* browser_ = nullptr;
  RECT controlRect_{0, 0, 0, 0};
  DWORD flags_;
  DWORD hostFlags_;
  LONG downloadControl_;
  std::u16string hostCss_;
  std::u16string hostNs_;
};

// The browser control on its renderer site: shown (OLEIVERB_SHOW) or
// activated in place (OLEIVERB_INPLACEACTIVATE) in the container's window
// at the site's rectangle, the site as its client site. False when the site
// holds no browser or the browser has no IOleObject.
bool ShowBrowserControl(CQORRenderer* site);
bool ActivateBrowserControl(CQORRenderer* site);
// Stores the rectangle in the site and gives it to the browser as its
// position and clip rectangle; false when the browser has no
// IOleInPlaceObject.
bool SetBrowserControlRect(LONG left, LONG top, LONG right, LONG bottom, CQORRenderer* site);
