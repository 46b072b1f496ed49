// The browser control as a container sees it: the OLE embedding interfaces a
// container uses to site and drive the control (IOleObject, IPersistStreamInit,
// IOleInPlaceObject, IWebBrowser2, connection points), the interfaces the
// control asks of the container's client site (IDocHostUIHandler2,
// IDocHostShowUI, IOleCommandTarget), the DWebBrowserEvents2 DISPIDs and the
// class of the control (CLSID_WebBrowser in the platform class registry).
//
// Our own declarations: each interface carries the methods callers use; the
// interface ids are the ones containers compare against.
#pragma once
#include <plat/ole.h>
#include <plat/user.h>

struct IMoniker;
struct IDataObject;
struct IDropTarget;
struct IOleContainer;
struct IOleInPlaceActiveObject;
struct IOleInPlaceFrame;
struct IOleInPlaceUIWindow;
struct IEnumConnections;
struct IEnumConnectionPoints;

// ---- Identifiers ----
inline constexpr IID IID_IOleObject = {0x00000112, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleClientSite = {0x00000118, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleWindow = {0x00000114, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleInPlaceObject = {0x00000113, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleInPlaceActiveObject = {0x00000117, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IViewObject = {0x0000010D, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleInPlaceSite = {0x00000119, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleInPlaceUIWindow = {0x00000115, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleInPlaceFrame = {0x00000116, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IOleControlSite = {0xB196B289, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IPersist = {0x0000010C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IPersistStreamInit = {0x7FD52380, 0x4E07, 0x101B, {0xAE, 0x2D, 0x08, 0x00, 0x2B, 0x2E, 0xC7, 0x13}};
inline constexpr IID IID_IOleCommandTarget = {0xB722BCCB, 0x4E68, 0x101B, {0xA2, 0xBC, 0x00, 0xAA, 0x00, 0x40, 0x47, 0x70}};
inline constexpr IID IID_IConnectionPointContainer = {0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IProvideClassInfo = {0xB196B283, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IProvideClassInfo2 = {0xA6BC3AC0, 0xDBAA, 0x11CE, {0x9D, 0xE3, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
inline constexpr IID IID_IDocHostUIHandler = {0xBD3F23C0, 0xD43E, 0x11CF, {0x89, 0x3B, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x1A}};
inline constexpr IID IID_IDocHostUIHandler2 = {0x3050F6D0, 0x98B5, 0x11CF, {0xBB, 0x82, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x0B}};
inline constexpr IID IID_IDocHostShowUI = {0xC4D244B0, 0xD43E, 0x11CF, {0x89, 0x3B, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x1A}};
inline constexpr IID IID_IWebBrowser2 = {0xD30C1661, 0xCDAF, 0x11D0, {0x8A, 0x3E, 0x00, 0xC0, 0x4F, 0xC9, 0xE2, 0x6E}};
inline constexpr IID IID_IHTMLElement = {0x3050F1FF, 0x98B5, 0x11CF, {0xBB, 0x82, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x0B}};
// The default event interface of a document element (its connection point).
inline constexpr IID DIID_HTMLElementEvents = {0x3050F33C, 0x98B5, 0x11CF, {0xBB, 0x82, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x0B}};
inline constexpr IID DIID_DWebBrowserEvents2 = {0x34A715A0, 0x6587, 0x11D0, {0x92, 0x4A, 0x00, 0x20, 0xAF, 0xC7, 0xAC, 0x4D}};
inline constexpr CLSID CLSID_WebBrowser = {0x8856F961, 0x340A, 0x11D0, {0xA9, 0x6B, 0x00, 0xC0, 0x4F, 0xD7, 0x05, 0xA2}};
// The command group of the document host's commands (Exec 40: a script error).
inline constexpr GUID CGID_DocHostCommandHandler = {0xF38BC242, 0xB950, 0x11D1, {0x89, 0x18, 0x00, 0xC0, 0x4F, 0xC2, 0xC8, 0x36}};

// ---- Results and constants ----
#define OLECMDERR_E_NOTSUPPORTED QORHS_HR(0x80040100u)
#define OLECMDERR_E_UNKNOWNGROUP QORHS_HR(0x80040104u)
#define CONNECT_E_NOCONNECTION QORHS_HR(0x80040200u)
#define CONNECT_E_ADVISELIMIT QORHS_HR(0x80040201u)
#define CONNECT_E_CANNOTCONNECT QORHS_HR(0x80040202u)
#define OLE_E_NOTRUNNING QORHS_HR(0x80040005u)

#define OLEIVERB_PRIMARY 0
#define OLEIVERB_SHOW (-1)
#define OLEIVERB_HIDE (-3)
#define OLEIVERB_UIACTIVATE (-4)
#define OLEIVERB_INPLACEACTIVATE (-5)

#define OLECLOSE_SAVEIFDIRTY 0u
#define OLECLOSE_NOSAVE 1u
#define OLECLOSE_PROMPTSAVE 2u

#define GUIDKIND_DEFAULT_SOURCE_DISP_IID 1u

// Document host commands sent to the client site's IOleCommandTarget.
#define IDM_SHOWSCRIPTERROR 40u

enum OLECMDID : LONG {
  OLECMDID_PRINT = 6,
  OLECMDID_PRINTPREVIEW = 7,
  OLECMDID_PAGESETUP = 8,
  OLECMDID_FIND = 32,
  OLECMDID_SHOWFIND = 42,
  OLECMDID_SHOWPAGESETUP = 43,
  OLECMDID_ONUNLOAD = 37,
  OLECMDID_OPTICAL_ZOOM = 63,
};
enum OLECMDEXECOPT : LONG {
  OLECMDEXECOPT_DODEFAULT = 0,
  OLECMDEXECOPT_PROMPTUSER = 1,
  OLECMDEXECOPT_DONTPROMPTUSER = 2,
  OLECMDEXECOPT_SHOWHELP = 3,
};
enum READYSTATE : LONG {
  READYSTATE_UNINITIALIZED = 0,
  READYSTATE_LOADING = 1,
  READYSTATE_LOADED = 2,
  READYSTATE_INTERACTIVE = 3,
  READYSTATE_COMPLETE = 4,
};

struct OLECMD {
  ULONG cmdID;
  DWORD cmdf;
};
struct OLECMDTEXT {
  DWORD cmdtextf;
  ULONG cwActual;
  ULONG cwBuf;
  WCHAR rgwz[1];
};

// What the client site's GetHostInfo fills: cbSize is set by the caller; the
// texts are task memory the caller frees (CoTaskMemFree).
struct DOCHOSTUIINFO {
  ULONG cbSize;
  DWORD dwFlags;
  DWORD dwDoubleClick;
  OLECHAR* pchHostCss;
  OLECHAR* pchHostNS;
};

struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};

// Ambient properties the control reads from the client site's IDispatch.
#define DISPID_AMBIENT_DLCONTROL (-5512)
#define DISPID_AMBIENT_USERAGENT (-5513)

// ---- DWebBrowserEvents2 DISPIDs ----
// Events arrive as Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD, params) on the
// advised sink's IDispatch, arguments in reverse order; URLs are
// VT_BYREF|VT_VARIANT holding a BSTR, Cancel is VT_BYREF|VT_BOOL.
#define DISPID_BEFORENAVIGATE2 250
#define DISPID_NAVIGATECOMPLETE2 252
#define DISPID_ONVISIBLE 254
#define DISPID_ONTOOLBAR 255
#define DISPID_ONMENUBAR 256
#define DISPID_ONSTATUSBAR 257
#define DISPID_ONADDRESSBAR 261
#define DISPID_WINDOWSETRESIZABLE 262
#define DISPID_CLIENTTOHOSTWINDOW 268
#define DISPID_SETSECURELOCKICON 269
#define DISPID_FILEDOWNLOAD 270
#define DISPID_DOCUMENTCOMPLETE 259
#define DISPID_WINDOWCLOSING 263
#define DISPID_WINDOWSETLEFT 264
#define DISPID_WINDOWSETTOP 265
#define DISPID_WINDOWSETWIDTH 266
#define DISPID_WINDOWSETHEIGHT 267
#define DISPID_NAVIGATEERROR 271
#define DISPID_NEWWINDOW3 273
#define DISPID_STATUSTEXTCHANGE 102
#define DISPID_DOWNLOADCOMPLETE 104
#define DISPID_COMMANDSTATECHANGE 105
#define DISPID_DOWNLOADBEGIN 106
#define DISPID_PROGRESSCHANGE 108
#define DISPID_TITLECHANGE 113

// ---- Interfaces ----
struct IPersist : IUnknown {
  virtual HRESULT GetClassID(CLSID* clsid) = 0;

 protected:
  ~IPersist() = default;
};

// Only InitNew: the control loads its pages through Navigate2.
struct IPersistStreamInit : IPersist {
  virtual HRESULT InitNew() = 0;

 protected:
  ~IPersistStreamInit() = default;
};

struct IOleClientSite : IUnknown {
  virtual HRESULT SaveObject() = 0;
  virtual HRESULT GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) = 0;
  virtual HRESULT GetContainer(IOleContainer** container) = 0;
  virtual HRESULT ShowObject() = 0;
  virtual HRESULT OnShowWindow(BOOL show) = 0;
  virtual HRESULT RequestNewObjectLayout() = 0;

 protected:
  ~IOleClientSite() = default;
};

// The embedding slots a container calls.
struct IOleObject : IUnknown {
  virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
  virtual HRESULT GetClientSite(IOleClientSite** site) = 0;
  virtual HRESULT Close(DWORD saveOption) = 0;
  virtual HRESULT DoVerb(LONG verb, MSG* msg, IOleClientSite* site, LONG index, HWND parent, const RECT* position) = 0;

 protected:
  ~IOleObject() = default;
};

struct IOleWindow : IUnknown {
  virtual HRESULT GetWindow(HWND* hwnd) = 0;
  virtual HRESULT ContextSensitiveHelp(BOOL enterMode) = 0;

 protected:
  ~IOleWindow() = default;
};

struct POINTL;
struct POINTF;

// What an in-place site tells the object about its frame.
struct OLEINPLACEFRAMEINFO {
  UINT cb;
  BOOL fMDIApp;
  HWND hwndFrame;
  void* haccel;
  UINT cAccelEntries;
};

struct IOleInPlaceSite : IOleWindow {
  virtual HRESULT CanInPlaceActivate() = 0;
  virtual HRESULT OnInPlaceActivate() = 0;
  virtual HRESULT OnUIActivate() = 0;
  virtual HRESULT GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, RECT* position,
                                   RECT* clip, OLEINPLACEFRAMEINFO* info) = 0;
  virtual HRESULT Scroll(POINT extent) = 0;  // cx, cy
  virtual HRESULT OnUIDeactivate(BOOL undoable) = 0;
  virtual HRESULT OnInPlaceDeactivate() = 0;
  virtual HRESULT DiscardUndoState() = 0;
  virtual HRESULT DeactivateAndUndo() = 0;
  virtual HRESULT OnPosRectChange(const RECT* position) = 0;

 protected:
  ~IOleInPlaceSite() = default;
};

struct IOleInPlaceUIWindow : IOleWindow {
  virtual HRESULT GetBorder(RECT* border) = 0;
  virtual HRESULT RequestBorderSpace(const RECT* widths) = 0;
  virtual HRESULT SetBorderSpace(const RECT* widths) = 0;
  virtual HRESULT SetActiveObject(IOleInPlaceActiveObject* active, LPCOLESTR name) = 0;

 protected:
  ~IOleInPlaceUIWindow() = default;
};

struct IOleInPlaceFrame : IOleInPlaceUIWindow {
  virtual HRESULT InsertMenus(HMENU shared, void* widths) = 0;
  virtual HRESULT SetMenu(HMENU shared, HANDLE descriptor, HWND activeObject) = 0;
  virtual HRESULT RemoveMenus(HMENU shared) = 0;
  virtual HRESULT SetStatusText(LPCOLESTR text) = 0;
  virtual HRESULT EnableModeless(BOOL enable) = 0;
  virtual HRESULT TranslateAccelerator(MSG* msg, WORD id) = 0;

 protected:
  ~IOleInPlaceFrame() = default;
};

struct IOleControlSite : IUnknown {
  virtual HRESULT OnControlInfoChanged() = 0;
  virtual HRESULT LockInPlaceActive(BOOL lock) = 0;
  virtual HRESULT GetExtendedControl(IDispatch** control) = 0;
  virtual HRESULT TransformCoords(POINTL* himetric, POINTF* container, DWORD flags) = 0;
  virtual HRESULT TranslateAccelerator(MSG* msg, DWORD modifiers) = 0;
  virtual HRESULT OnFocus(BOOL gotFocus) = 0;
  virtual HRESULT ShowPropertyFrame() = 0;

 protected:
  ~IOleControlSite() = default;
};

struct IOleInPlaceObject : IOleWindow {
  virtual HRESULT InPlaceDeactivate() = 0;
  virtual HRESULT UIDeactivate() = 0;
  virtual HRESULT SetObjectRects(const RECT* position, const RECT* clip) = 0;
  virtual HRESULT ReactivateAndUndo() = 0;

 protected:
  ~IOleInPlaceObject() = default;
};

// The active object's keyboard shortcuts: TranslateAccelerator answers S_OK
// when the key was a shortcut of the object and was carried out, S_FALSE
// otherwise. The window activation, border and modeless calls answer S_OK
// and change nothing.
struct IOleInPlaceActiveObject : IOleWindow {
  virtual HRESULT TranslateAccelerator(MSG* msg) = 0;
  virtual HRESULT OnFrameWindowActivate(BOOL activate) = 0;
  virtual HRESULT OnDocWindowActivate(BOOL activate) = 0;
  virtual HRESULT ResizeBorder(const RECT* border, IOleInPlaceUIWindow* window, BOOL frameWindow) = 0;
  virtual HRESULT EnableModeless(BOOL enable) = 0;

 protected:
  ~IOleInPlaceActiveObject() = default;
};

#define DVASPECT_CONTENT 1u
#define DV_E_DVASPECT static_cast<HRESULT>(0x8004006BL)
struct RECTL {
  LONG left, top, right, bottom;
};
// Drawing a view of the object into any DC. Only Draw of the content
// aspect is served; the colour set, freezing and advise calls answer
// E_NOTIMPL.
struct IViewObject : IUnknown {
  virtual HRESULT Draw(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* target, HDC targetDc, HDC dc,
                       const RECTL* bounds, const RECTL* metafileBounds, BOOL (*cont)(ULONG_PTR),
                       ULONG_PTR contArg) = 0;
  virtual HRESULT GetColorSet(DWORD aspect, LONG index, void* aspectInfo, DVTARGETDEVICE* target, HDC targetDc,
                              void** colors) = 0;
  virtual HRESULT Freeze(DWORD aspect, LONG index, void* aspectInfo, DWORD* freeze) = 0;
  virtual HRESULT Unfreeze(DWORD freeze) = 0;
  virtual HRESULT SetAdvise(DWORD aspects, DWORD flags, IUnknown* sink) = 0;
  virtual HRESULT GetAdvise(DWORD* aspects, DWORD* flags, IUnknown** sink) = 0;

 protected:
  ~IViewObject() = default;
};

// Draws a view of the object (its IViewObject) into the rectangle of the DC:
// E_INVALIDARG without an object or rectangle, E_NOINTERFACE when it has no
// view, else what Draw answers.
inline HRESULT OleDraw(IUnknown* unknown, DWORD aspect, HDC dc, const RECT* bounds) {
  if (unknown == nullptr || bounds == nullptr) return E_INVALIDARG;
  IViewObject* view = nullptr;
  if (FAILED(unknown->QueryInterface(IID_IViewObject, reinterpret_cast<void**>(&view))) || view == nullptr)
    return E_NOINTERFACE;
  const RECTL r{bounds->left, bounds->top, bounds->right, bounds->bottom};
  const HRESULT hr = view->Draw(aspect, -1, nullptr, nullptr, nullptr, dc, &r, nullptr, nullptr, 0);
  view->Release();
  return hr;
}

struct IOleCommandTarget : IUnknown {
  virtual HRESULT QueryStatus(const GUID* group, ULONG count, OLECMD* commands, OLECMDTEXT* text) = 0;
  virtual HRESULT Exec(const GUID* group, DWORD command, DWORD option, VARIANT* in, VARIANT* out) = 0;

 protected:
  ~IOleCommandTarget() = default;
};

struct IDocHostUIHandler : IUnknown {
  virtual HRESULT ShowContextMenu(DWORD id, POINT* point, IUnknown* commandReserved, IDispatch* element) = 0;
  virtual HRESULT GetHostInfo(DOCHOSTUIINFO* info) = 0;
  virtual HRESULT ShowUI(DWORD id, IOleInPlaceActiveObject* active, IOleCommandTarget* target, IOleInPlaceFrame* frame,
                         IOleInPlaceUIWindow* doc) = 0;
  virtual HRESULT HideUI() = 0;
  virtual HRESULT UpdateUI() = 0;
  virtual HRESULT EnableModeless(BOOL enable) = 0;
  virtual HRESULT OnDocWindowActivate(BOOL activate) = 0;
  virtual HRESULT OnFrameWindowActivate(BOOL activate) = 0;
  virtual HRESULT ResizeBorder(const RECT* border, IOleInPlaceUIWindow* window, BOOL frameWindow) = 0;
  virtual HRESULT TranslateAccelerator(MSG* msg, const GUID* group, DWORD command) = 0;
  virtual HRESULT GetOptionKeyPath(LPOLESTR* key, DWORD reserved) = 0;
  virtual HRESULT GetDropTarget(IDropTarget* target, IDropTarget** replacement) = 0;
  virtual HRESULT GetExternal(IDispatch** external) = 0;
  virtual HRESULT TranslateUrl(DWORD translate, LPOLESTR url, LPOLESTR* translated) = 0;
  virtual HRESULT FilterDataObject(IDataObject* object, IDataObject** filtered) = 0;

 protected:
  ~IDocHostUIHandler() = default;
};

struct IDocHostUIHandler2 : IDocHostUIHandler {
  virtual HRESULT GetOverrideKeyPath(LPOLESTR* key, DWORD reserved) = 0;

 protected:
  ~IDocHostUIHandler2() = default;
};

struct IDocHostShowUI : IUnknown {
  // S_OK: the host showed the message and *result holds its answer; anything
  // else: the control answers on its own.
  virtual HRESULT ShowMessage(HWND hwnd, LPOLESTR text, LPOLESTR caption, DWORD type, LPOLESTR helpFile,
                              DWORD helpContext, LRESULT* result) = 0;
  virtual HRESULT ShowHelp(HWND hwnd, LPOLESTR helpFile, UINT command, DWORD data, POINT point, IDispatch* hit) = 0;

 protected:
  ~IDocHostShowUI() = default;
};

struct IConnectionPointContainer;

struct IConnectionPoint : IUnknown {
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** connections) = 0;

 protected:
  ~IConnectionPoint() = default;
};

struct IConnectionPointContainer : IUnknown {
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
  virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

struct IProvideClassInfo : IUnknown {
  virtual HRESULT GetClassInfo(ITypeInfo** info) = 0;

 protected:
  ~IProvideClassInfo() = default;
};

struct IProvideClassInfo2 : IProvideClassInfo {
  // GUIDKIND_DEFAULT_SOURCE_DISP_IID: the IID of the default event interface.
  virtual HRESULT GetGUID(DWORD kind, GUID* guid) = 0;

 protected:
  ~IProvideClassInfo2() = default;
};

// An element of a document. Callers ask whether an object is an element and
// then use it through IDispatch, so the face carries no methods of its own.
struct IHTMLElement : IDispatch {
 protected:
  ~IHTMLElement() = default;
};

// The automation face of the control (also an IDispatch).
struct IWebBrowser2 : IDispatch {
  virtual HRESULT GoBack() = 0;
  virtual HRESULT GoForward() = 0;
  virtual HRESULT Refresh2(VARIANT* level) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT get_Application(IDispatch** application) = 0;
  virtual HRESULT get_Document(IDispatch** document) = 0;
  virtual HRESULT get_LocationName(BSTR* name) = 0;
  virtual HRESULT get_LocationURL(BSTR* url) = 0;
  virtual HRESULT get_Busy(VARIANT_BOOL* busy) = 0;
  virtual HRESULT get_ReadyState(READYSTATE* state) = 0;
  virtual HRESULT Navigate2(VARIANT* url, VARIANT* flags, VARIANT* targetFrame, VARIANT* postData,
                            VARIANT* headers) = 0;
  virtual HRESULT ExecWB(OLECMDID command, OLECMDEXECOPT option, VARIANT* in, VARIANT* out) = 0;
  virtual HRESULT get_RegisterAsBrowser(VARIANT_BOOL* registered) = 0;
  virtual HRESULT put_RegisterAsBrowser(VARIANT_BOOL registered) = 0;
  virtual HRESULT get_RegisterAsDropTarget(VARIANT_BOOL* registered) = 0;
  virtual HRESULT put_RegisterAsDropTarget(VARIANT_BOOL registered) = 0;
  // The window's bars, sizing and visibility as a page asked for them
  // (window.open features): each fires its event (OnToolBar, OnMenuBar,
  // OnStatusBar, OnAddressBar, WindowSetResizable, OnVisible) for the host
  // that owns the window. The engine draws no bars itself.
  virtual HRESULT put_ToolBar(int shown) = 0;
  virtual HRESULT put_MenuBar(VARIANT_BOOL shown) = 0;
  virtual HRESULT put_StatusBar(VARIANT_BOOL shown) = 0;
  virtual HRESULT put_AddressBar(VARIANT_BOOL shown) = 0;
  virtual HRESULT put_Resizable(VARIANT_BOOL resizable) = 0;
  virtual HRESULT put_Visible(VARIANT_BOOL visible) = 0;

 protected:
  ~IWebBrowser2() = default;
};

// The browser's travel log (history of top-level entries), reached by
// QueryService on the control with the service id of the interface.
inline constexpr IID IID_ITravelLogStg = {0x7EBFDD80, 0xAD18, 0x11D3, {0xA4, 0xC5, 0x00, 0xC0, 0x4F, 0x72, 0xD6, 0xB8}};
inline constexpr IID IID_ITravelLogEntry = {0x7EBFDD87, 0xAD18, 0x11D3, {0xA4, 0xC5, 0x00, 0xC0, 0x4F, 0x72, 0xD6, 0xB8}};
inline constexpr IID IID_IEnumTravelLogEntry = {0x7EBFDD85, 0xAD18, 0x11D3, {0xA4, 0xC5, 0x00, 0xC0, 0x4F, 0x72, 0xD6, 0xB8}};
#define TLEF_RELATIVE_INCLUDE_CURRENT 0x1u
#define TLEF_RELATIVE_BACK 0x10u
#define TLEF_RELATIVE_FORE 0x20u
#define TLEF_INCLUDE_UNINVOKEABLE 0x40u
#define TLEF_ABSOLUTE 0x31u

struct ITravelLogEntry : IUnknown {
  // Task-memory texts the caller frees (CoTaskMemFree).
  virtual HRESULT GetTitle(LPOLESTR* title) = 0;
  virtual HRESULT GetURL(LPOLESTR* url) = 0;

 protected:
  ~ITravelLogEntry() = default;
};

struct IEnumTravelLogEntry : IUnknown {
  virtual HRESULT Next(ULONG count, ITravelLogEntry** entries, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumTravelLogEntry** copy) = 0;

 protected:
  ~IEnumTravelLogEntry() = default;
};

struct ITravelLogStg : IUnknown {
  virtual HRESULT CreateEntry(LPCOLESTR url, LPCOLESTR title, ITravelLogEntry* relativeTo, BOOL prepend,
                              ITravelLogEntry** entry) = 0;
  virtual HRESULT TravelTo(ITravelLogEntry* entry) = 0;
  virtual HRESULT EnumEntries(DWORD flags, IEnumTravelLogEntry** entries) = 0;
  virtual HRESULT FindEntries(DWORD flags, LPCOLESTR url, IEnumTravelLogEntry** entries) = 0;
  virtual HRESULT GetCount(DWORD flags, DWORD* count) = 0;
  virtual HRESULT RemoveEntry(ITravelLogEntry* entry) = 0;
  virtual HRESULT GetRelativeEntry(int offset, ITravelLogEntry** entry) = 0;

 protected:
  ~ITravelLogStg() = default;
};

// What the control asks its site before a page opens a window, runs its own
// download or takes the focus (QueryService with the interface id as the
// service id).
inline constexpr IID IID_INewWindowManager = {0xD2BC4C84, 0x3F72, 0x4A52, {0xA6, 0x04, 0x7B, 0xCB, 0xF3, 0x98, 0x2C, 0xBB}};
inline constexpr IID IID_IDownloadManager = {0x988934A4, 0x064B, 0x11D3, {0xBB, 0x80, 0x00, 0x10, 0x4B, 0x35, 0xE7, 0xF9}};
inline constexpr IID IID_IProtectFocus = {0xD81F90A3, 0x8156, 0x44F7, {0xAD, 0x28, 0x5A, 0xBB, 0x87, 0x00, 0x32, 0x74}};

struct INewWindowManager : IUnknown {
  // S_OK: the window may open; a failure blocks it.
  virtual HRESULT EvaluateNewWindow(LPCWSTR url, LPCWSTR name, LPCWSTR referrer, LPCWSTR features, BOOL replace,
                                    DWORD flags, DWORD userActionFlags) = 0;

 protected:
  ~INewWindowManager() = default;
};

struct IDownloadManager : IUnknown {
  // S_OK: the site took the download; a failure leaves it to the control.
  virtual HRESULT Download(IMoniker* moniker, IUnknown* bindContext, DWORD verb, LONG format, void* bindInfo,
                           LPCOLESTR headers, LPCOLESTR redirect, UINT codePage) = 0;

 protected:
  ~IDownloadManager() = default;
};

struct IProtectFocus : IUnknown {
  virtual HRESULT AllowFocusChange(BOOL* allow) = 0;

 protected:
  ~IProtectFocus() = default;
};

namespace plat::browser {
// Registers CLSID_WebBrowser (the document engine's BrowserControl) with the
// platform class registry and the apartment proxy of IWebBrowser2; once,
// later calls do nothing. Apartment threaded: the control lives on the thread
// that created it; other threads use it through the global interface table.
void RegisterBrowserClasses();
}  // namespace plat::browser
