// Headless document engine: loads a page, builds its element tree, runs its
// script in a realm of its own and dispatches events and timers in the
// legacy (attachEvent, window.event) model. Every object that script sees is
// an IDispatchEx. A document lives on the thread that made it; its timers
// are thread timers of that thread, so its message loop drives them.
#pragma once
#include <plat/ole.h>
#include <plat/user.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat::browser {

// A script error as the engine reports it: line numbers of inline script
// count from the top of the HTML file; duktape keeps no columns.
struct ScriptError {
  std::u16string message;
  std::u16string url;
  LONG line = 0;
  LONG number = 0;
};

// What the hosting code offers a document (the client site's part).
class DocumentSite {
 public:
  virtual ~DocumentSite() = default;
  // alert (type 0x30) and confirm (type 0x21); answers IDOK (1) or IDCANCEL (2).
  virtual int ShowMessage(const std::u16string& text, UINT type) {
    (void)text;
    (void)type;
    return 1;
  }
  // window.external: an AddRef'd object or null. Asked once per document.
  virtual IDispatch* GetExternal() { return nullptr; }
  // window.external of a frame document of that URL (a frame inside the
  // site's page, at any depth); the same question as GetExternal, asked for
  // the frame's own document.
  virtual IDispatch* GetExternalFor(const std::u16string& url) {
    (void)url;
    return nullptr;
  }
  // A script error that onerror did not end. False stops the document's script.
  virtual bool OnScriptError(const ScriptError& error) {
    (void)error;
    return true;
  }
  // A navigated page's document exists ("loading"); its parsing follows.
  virtual void OnDocumentCreated(const std::u16string& url) { (void)url; }
  // window.close(): the engine closes nothing itself, the host decides.
  virtual void OnWindowClose() {}
  // window.focus(): the host gives the page's window the focus when it
  // allows that.
  virtual void OnFocus() {}
  // window.print(): the host offers the request to its client site and,
  // when the site leaves printing to the browser, prints the page. The call
  // answers nothing; a print that fails is the host's to log.
  virtual void OnPrint() {}
  // A right click that no "contextmenu" handler cancelled: the host may show
  // a menu of its own for the element (menu kind as the host interface
  // numbers them: 0 default, 1 picture, 2 control, 5 link) at the screen
  // point. The engine has no menu of its own.
  virtual void OnContextMenu(DWORD kind, POINT screen, IDispatch* element) {
    (void)kind;
    (void)screen;
    (void)element;
  }
  // window.moveTo and resizeTo: one call per value, with the browser event
  // that carries it (264 left, 265 top, 266 width, 267 height). The engine
  // moves nothing itself.
  virtual void OnWindowSet(DISPID event, LONG value) {
    (void)event;
    (void)value;
  }
  // window.open of the (absolute) URL, with the window name and feature
  // text; userInput: asked while a handler of a page event runs. The new
  // window's script window (one reference), or null when none opened.
  virtual IDispatch* OnOpenWindow(const std::u16string& url, const std::u16string& name,
                                  const std::u16string& features, bool userInput) {
    (void)url;
    (void)name;
    (void)features;
    (void)userInput;
    return nullptr;
  }
  // The page asks to go to the (absolute) URL: location.href, assign,
  // replace, reload. The host navigates on a later message turn.
  virtual void OnNavigate(const std::u16string& url) { (void)url; }
  // A link whose target names a window: true when a browser of that name
  // (one registered as a browser) takes the (absolute) URL; false leaves
  // the link to the page itself.
  virtual bool OnNamedNavigate(const std::u16string& url, const std::u16string& name) {
    (void)url;
    (void)name;
    return false;
  }
  // history.back, forward and go(n): the host moves that many steps in its
  // travel log (nothing past its ends).
  virtual void OnTravel(LONG steps) { (void)steps; }
  // history.length: the number of entries in that travel log.
  virtual LONG HistoryLength() { return 0; }
  // A frame document asks to go to the (absolute) URL; `frame` is the
  // frame's browser object. False cancels the navigation.
  virtual bool OnFrameNavigate(IDispatch* frame, const std::u16string& url) {
    (void)frame;
    (void)url;
    return true;
  }
  // A navigated frame's progress: NavigateComplete2 when its new document
  // exists, DocumentComplete for each of its own frames and then for it.
  virtual void OnFrameEvent(DISPID event, IDispatch* frame, const std::u16string& url) {
    (void)event;
    (void)frame;
    (void)url;
  }
  // A frame's navigation failed (`frame` is the frame's browser object):
  // the status is an HTTP error status or an INET_E_ result. True when the
  // host cancels the server's error page (the frame then stays empty).
  virtual bool OnFrameNavigateError(IDispatch* frame, const std::u16string& url, LONG status) {
    (void)frame;
    (void)url;
    (void)status;
    return false;
  }
  // A web server asks for credentials for the (absolute) URL: the host's
  // user name and password, or false when it has none.
  virtual bool AskCredentials(const std::u16string& url, std::string* user, std::string* password) {
    (void)url;
    (void)user;
    (void)password;
    return false;
  }
  // navigator.userAgent: the host's text, or empty for the engine's own.
  virtual std::u16string UserAgent() { return {}; }
  // The host's style sheet (from its host information): the lowest of the
  // page's author sheets. Asked once per document.
  virtual std::u16string HostStyleSheet() { return {}; }
  // The window that a protocol's binding UI belongs to (the container's
  // window, whose owner chain leads to the container), or null.
  virtual HWND BindingWindow() { return nullptr; }
  // The page looks different (laid out again, scrolled, or a painter asked):
  // the host's window paints it again at its next WM_PAINT.
  virtual void OnRepaint() {}
  // The caller context that the document's script passes with every call
  // into native objects (an AddRef'd service provider of the host, or null).
  virtual IServiceProvider* CallerContext() { return nullptr; }
};

// navigator.userAgent when the site gives none.
inline constexpr char16_t kEngineUserAgent[] = u"Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.1)";

// Fetches the bytes of a URL for a scheme the hosting code serves (the
// application's package for "qor:"). False: the URL does not exist.
using SchemeFetcher = std::function<bool(const std::u16string& url, std::string& bytes, std::string& mime)>;
// Registers (or with an empty function removes) the fetcher of a scheme,
// process-wide. "file:", plain paths, "about:blank", "http:" and "https:"
// are built in; a scheme with a namespace handler in the internet session
// (plat/urlmon.h) loads through that handler, which wins over a fetcher;
// every other scheme is a navigation error.
void SetSchemeFetcher(const std::u16string& scheme, SchemeFetcher fetcher);

// "http:" and "https:" pages and their parts come through the internet
// layer (plat/webfetch.h). A page or part larger than this fails; a part
// (script, style sheet, frame, picture) that takes longer than the time-out
// is missing.
inline constexpr std::size_t kMaxWebDocumentBytes = 16u << 20;
inline constexpr long kWebPartTimeoutSeconds = 60;

enum class LoadResult { kOk, kNotFound, kUnknownProtocol };

struct WebParts;

class Document {
 public:
  explicit Document(DocumentSite* site = nullptr);
  ~Document();  // unloads
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Navigates to the URL: unloads the current page, fetches and parses the
  // new one and runs its script; onload runs when parsing and deferred
  // scripts are done. A failed fetch leaves an empty document.
  LoadResult Navigate(const std::u16string& url);
  // Navigate without waiting on the network: a web page that did not come
  // with the parts shared (ShareWebParts) is fetched on a worker thread,
  // with the parts its markup names, and loaded when it arrives; the page
  // shown (or an empty one) stays meanwhile. `done` runs with the result and whether it came
  // on a later message turn. Another navigation or Unload cancels the fetch.
  void NavigateThen(const std::u16string& url, std::function<void(LoadResult result, bool later)> done);
  // Ends every fetch of the page and of its frames (a frame's page on the
  // way, parts, pictures): nothing of them arrives. The page stays.
  void StopFetches();
  // The status of the last failed Navigate: the HTTP error status of a web
  // page, an INET_E_ result for a failed fetch, 404 for a missing file.
  LONG FailureStatus() const;
  // After a navigation that failed with an HTTP error status: shows the
  // page the server answered with. False when there is none.
  bool ShowErrorPage();
  // Loads the bytes as a page of the given URL and MIME type (charset from
  // a BOM, the MIME charset, a meta charset, else Windows-1252).
  void LoadBytes(const std::string& bytes, const std::u16string& url, const std::string& mime = "text/html");
  // LoadBytes of a web page whose parts (scripts, style sheets, frames)
  // were fetched with it: those are not fetched again.
  void LoadWebBytes(const std::string& bytes, const std::u16string& url, const std::string& mime,
                    std::shared_ptr<const WebParts> parts);
  // The next Navigate takes its page (a frame's) from these parts when they
  // hold it.
  void ShareWebParts(std::shared_ptr<const WebParts> parts);
  // Leaves an empty document after a failed navigation (the site hears of
  // no new document).
  void LoadFailed();
  // Loads a UTF-16 page text. Its parse may wait for a script that the
  // parser reached and whose web source did not come with the page: the
  // page then completes (deferred scripts, onload) on a later message turn.
  void LoadText(const std::u16string& html, const std::u16string& url = u"about:blank");
  // Runs `then` once the page loaded last has completed its parse: at once
  // when it has (or there is none), else when it does; never when another
  // page or Unload comes first.
  void WhenParsed(std::function<void()> then);
  // A loaded page moves to another fragment of its own address: the URL
  // changes, nothing reloads, and the page scrolls to the element of that
  // id (else the link of that name). False when no page is loaded.
  bool MoveToFragment(const std::u16string& url);
  // Runs onunload, clears every handler, timer and expando, closes the realm.
  void Unload();
  // Frame documents of the page (IFRAME and FRAME elements), inner ones
  // before the frames that hold them: each frame's browser object (one
  // reference) and its document's URL.
  struct FrameInfo {
    IDispatch* browser;
    std::u16string url;
  };
  std::vector<FrameInfo> Frames() const;
  // Runs the page's onbeforeunload: true, with the text a handler answered
  // (or left in event.returnValue), when the page asks before it goes.
  bool BeforeUnload(std::u16string* message);

  // Global code in the document's realm (the page's globals).
  HRESULT Eval(const std::u16string& code, VARIANT* result, EXCEPINFO* error = nullptr);
  // The document object and the window (the realm's global); AddRef'd.
  HRESULT GetDocument(IDispatchEx** document);
  HRESULT GetWindow(IDispatchEx** window);
  // The element of that id, AddRef'd, or null.
  IDispatchEx* GetElementById(const std::u16string& id);

  // The view the page is laid out in: the control's client size in device
  // pixels (a negative one keeps the current) and its optical zoom in
  // percent; kept for the pages that follow.
  void SetView(LONG width, LONG height, LONG zoomPercent);
  // Whether a page taller than the view shows a vertical scroll bar at the
  // view's right edge (and is laid out beside it); kept for the pages that
  // follow. Off until set.
  void SetPageScrollBar(bool shown);

  // Mouse input of the control's window at a client point in device
  // pixels and on the screen (mouse messages and WM_MOUSELEAVE; `keys`
  // the MK_ flags).
  void MouseInput(UINT message, LONG x, LONG y, LONG screenX, LONG screenY, WPARAM keys);
  // The system cursor (an IDC_ id) the page shows at a client point in
  // device pixels: the element's CSS "cursor"; for "auto", the hand over a
  // link and the I-beam over a text field; 0 where it asks for none.
  unsigned CursorAt(LONG x, LONG y);
  // The advisory title ("title" attribute) of the element at a client point
  // in device pixels, or of its nearest ancestor that has one; "" where
  // none has. `owner` receives that element (null for none), for telling
  // one titled element from another.
  std::u16string TitleAt(LONG x, LONG y, const void** owner);
  // The address of the link (an A element with an href) at a client point
  // in device pixels, as the page resolves it ("javascript:" ones as they
  // stand); empty where there is none.
  std::u16string LinkAt(LONG x, LONG y);
  // Paints the page into the DC: the view's top left at `origin` (logical
  // units of the DC), within `update`; nothing without a page.
  void Paint(HDC dc, POINT origin, const RECT& update);
  // Prints the page on the default printer: the whole document, laid out
  // at the printable width of an A4 sheet (half-inch margins; a wider
  // document is scaled down to it), unscrolled and cut into pages at the
  // printable height. S_OK when the printer took the job;
  // HRESULT_FROM_WIN32 of the failure otherwise (ERROR_FILE_NOT_FOUND
  // without a default printer).
  HRESULT Print();
  // Keys of the control's window (WM_KEYDOWN, WM_KEYUP, WM_CHAR) to the
  // focused element.
  void KeyInput(UINT message, WPARAM wparam, LPARAM lparam);

  std::u16string Url() const;
  // "uninitialized", "loading", "interactive" or "complete".
  std::u16string ReadyState() const;
  // Pending window timers of this document.
  size_t TimerCount() const;
  // Script errors reported so far (kept for hosts and tests).
  const std::vector<ScriptError>& Errors() const;
  // The element tree as indented lines "tag#id.class" and quoted text, for
  // tests and diagnostics.
  std::u16string DumpTree() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plat::browser
