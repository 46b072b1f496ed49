// Internals of the document engine: the IDispatchEx base with a member table
// and an attribute/expando bag, the node tree, event objects, collections and
// the window host that the realm's window shim forwards to.
#pragma once
#include <plat/behavior.h>
#include <plat/browser.h>
#include <plat/ccpre.h>
#include <plat/script.h>
#include <plat/webbrowser.h>
#include <plat/webfetch.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plat::browser {

// Identifies engine objects behind an IDispatch (no AddRef; answers `this`).
inline constexpr IID IID_IEngineObject = {0x3D1C9B44, 0x7E2A, 0x4F61, {0x8A, 0x0B, 0x52, 0x6C, 0x19, 0xE4, 0x30, 0x7D}};

// Positional arguments of a call (rgvarg is in reverse order); by-reference
// VARIANTs are followed.
class Args {
 public:
  explicit Args(const DISPPARAMS* dp);
  size_t size() const { return n_; }
  const VARIANT* operator[](size_t i) const;  // null when missing
  const DISPPARAMS* params() const { return dp_; }
 private:
  const DISPPARAMS* dp_;
  size_t n_;
};

std::u16string ToText(const VARIANT* v);
LONG ToLong(const VARIANT* v, LONG fallback = 0);
bool ToBool(const VARIANT* v);
bool IsMissing(const VARIANT* v);
const VARIANT* PutValue(const DISPPARAMS* dp);
void SetText(VARIANT* out, const std::u16string& text);
void SetBool(VARIANT* out, bool value);
void SetLong(VARIANT* out, LONG value);
void SetDispatch(VARIANT* out, IDispatch* value);  // AddRefs; null gives VT_NULL
// attachEvent/detachEvent on a handler list: a function is found by its COM
// identity, attached once (true in `out`) and released when detached.
void AttachOrDetachHandler(std::vector<IDispatch*>& list, IDispatch* handler, bool attach, VARIANT* out);
std::u16string Lower(std::u16string s);
// A URL against the page's URL (relative paths, "/...", "#...").
std::u16string ResolveUrl(const std::u16string& base, const std::u16string& url);
// The text of window.name ("" when it is not text).
std::u16string WindowNameOf(IDispatchEx* window);
// Puts a member of a script object (made when missing).
void SetWindowValue(IDispatchEx* object, const char16_t* name, VARIANT* value);
// The object-valued member of a script object (AddRef'd), or null.
IDispatch* MemberOf(IDispatchEx* object, const char16_t* name);
bool EqualNoCase(const std::u16string& a, const std::u16string& b);
std::string Utf8(const std::u16string& s);
std::u16string FromUtf8(const char* s, size_t n);
// "http:" and "https:" addresses, fetched through the internet layer.
bool IsWebAddress(const std::u16string& url);
// The navigation-error status of a failed web fetch (an INET_E_ result).
LONG WebFailureStatus(const plat::inet::WebResponse& response);

class DispObj : public IDispatchEx {
 public:
  enum Kind : unsigned char { kGet = 1, kPut = 2, kCall = 4 };
  struct Member {
    const char16_t* name;
    DISPID id;
    unsigned char kind;
  };
  static constexpr DISPID kBagBase = 100000;
  static constexpr DISPID kIndexBase = 200000;

  DispObj() = default;
  virtual ~DispObj();
  DispObj(const DispObj&) = delete;
  DispObj& operator=(const DispObj&) = delete;

  // Member table of the object's class.
  virtual const std::vector<Member>& Members() const = 0;
  virtual HRESULT Get(DISPID id, VARIANT* out);
  virtual HRESULT Put(DISPID id, const VARIANT* value);
  virtual HRESULT Call(DISPID id, const Args& args, VARIANT* out);
  // Extra names (collection indexes); DISP_E_UNKNOWNNAME when none.
  virtual HRESULT ResolveExtra(const std::u16string& name, DISPID* id);
  virtual bool Callable() const { return false; }
  // Whether expandos may be made with fdexNameEnsure.
  virtual bool Expandable() const { return true; }

  // The bag: attributes and expandos, names kept with their case, in the order written.
  struct Slot {
    std::u16string name;
    VARIANT value;
    bool live;
  };
  int FindSlot(const std::u16string& name, bool exact) const;
  int EnsureSlot(const std::u16string& name, bool exact);
  void SetSlot(const std::u16string& name, const VARIANT* value, bool exact);
  const VARIANT* SlotValue(const std::u16string& name, bool exact) const;
  bool RemoveSlot(const std::u16string& name, bool exact);
  void ClearBag();
  // A slot was written or removed.
  virtual void BagChanged() {}
  // Script wrote an expando of that name through the object's dispatch.
  virtual void ScriptWrote(const std::u16string& name) { (void)name; }
  std::vector<Slot> bag;

  // IUnknown / IDispatch / IDispatchEx
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  HRESULT GetTypeInfoCount(UINT* n) override {
    if (n) *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* dp, VARIANT* result, EXCEPINFO* ei,
                 UINT*) override {
    return InvokeEx(id, lcid, flags, dp, result, ei, nullptr);
  }
  HRESULT GetDispID(BSTR name, DWORD flags, DISPID* id) override;
  HRESULT InvokeEx(DISPID id, LCID lcid, WORD flags, DISPPARAMS* dp, VARIANT* result, EXCEPINFO* ei,
                   IServiceProvider* caller) override;
  HRESULT DeleteMemberByName(BSTR name, DWORD flags) override;
  HRESULT DeleteMemberByDispID(DISPID id) override;
  HRESULT GetMemberProperties(DISPID id, DWORD mask, DWORD* props) override;
  HRESULT GetMemberName(DISPID id, BSTR* name) override;
  HRESULT GetNextDispID(DWORD flags, DISPID id, DISPID* next) override;
  HRESULT GetNameSpaceParent(IUnknown** parent) override {
    if (parent) *parent = nullptr;
    return E_NOTIMPL;
  }

 protected:
  // Fills EXCEPINFO for a failure that script should see as an Error.
  static HRESULT Throw(EXCEPINFO* ei, const std::u16string& message, LONG number);
  // Hands a callee's EXCEPINFO (its error token included) to the caller as it is.
  HRESULT PassException(HRESULT hr, const EXCEPINFO& ei);
  std::u16string pendingError_;
  LONG pendingNumber_ = 0;
  EXCEPINFO passed_{};
  bool hasPassed_ = false;

 private:
  const Member* FindMember(const std::u16string& name, bool exact) const;
  const Member* MemberById(DISPID id) const;
  std::atomic<ULONG> refs_{1};
};

struct DocState;
// Posts the teardown of an unloaded page whose last engine call returned.
void TeardownPendingDocument(DocState* s);
class Node;
struct ElementGeometry;
class BehaviorSite;
class StyleTree;
class PageLayout;
class InputState;

class EventObj final : public DispObj {
 public:
  EventObj();
  const std::vector<Member>& Members() const override;
  HRESULT Call(DISPID id, const Args& args, VARIANT* out) override;
  void SetField(const char16_t* name, const VARIANT* value) { SetSlot(name, value, true); }
  bool ReturnedFalse() const;
  bool CancelBubble() const;
};

class Collection final : public DispObj {
 public:
  Collection(DocState* doc, std::vector<Node*> items);  // takes references of its own
  ~Collection() override;
  const std::vector<Member>& Members() const override;
  HRESULT Get(DISPID id, VARIANT* out) override;
  HRESULT Call(DISPID id, const Args& args, VARIANT* out) override;
  HRESULT ResolveExtra(const std::u16string& name, DISPID* id) override;
  bool Callable() const override { return true; }
  bool Expandable() const override { return false; }
  const std::vector<Node*>& items() const { return items_; }

 private:
  HRESULT Lookup(const Args& args, VARIANT* out);
  // Ids given to the names script looked up (all["name"]), from kNameBase
  // (above every index id).
  static constexpr DISPID kNameBase = 0x40000000;
  DocState* doc_;
  std::vector<Node*> items_;
  std::vector<std::u16string> names_;
};

// Frame documents nest at most this deep; deeper frames stay empty.
inline constexpr int kMaxFrameDepth = 16;

// Element nesting allowed in a document (parsing flattens deeper levels;
// insertions that would exceed it fail).
inline constexpr int kMaxDepth = 512;

class Node final : public DispObj {
 public:
  enum Type { kElement = 1, kText = 3, kComment = 8, kDocument = 9, kFragment = 11 };
  Node(DocState* doc, Type type, std::u16string tagOrText);
  ~Node() override;
  const std::vector<Member>& Members() const override;
  HRESULT Get(DISPID id, VARIANT* out) override;
  HRESULT Put(DISPID id, const VARIANT* value) override;
  HRESULT Call(DISPID id, const Args& args, VARIANT* out) override;
  // Elements also answer IHTMLElement (a face that forwards to the node).
  HRESULT QueryInterface(REFIID riid, void** out) override;

  // Tree
  HRESULT InsertBefore(Node* child, Node* ref);  // ref null: append; detaches child first
  // cloneNode: a new node (one reference) with this node's name, text and
  // plain attributes, and with copies of its children when `deep`.
  Node* Clone(bool deep, int depth) const;
  void Remove(Node* child);
  void RemoveAllChildren();
  bool Connected() const;
  // Where an element without a box of its own (an empty anchor) stands in
  // the laid-out flow: the top of the next element in document order that
  // has a box, else the bottom of its nearest ancestor with one.
  bool FlowPlace(ElementGeometry* out);
  bool Contains(const Node* other) const;
  int IndexInParent() const;
  int Depth() const;   // ancestors above this node
  int Height() const;  // levels below this node
  void Collect(const std::u16string& lowerTag, std::vector<Node*>& out);  // descendants, document order
  Node* FindById(const std::u16string& id);

  std::u16string Attr(const char16_t* name) const;  // text of an attribute ignoring case, "" when absent
  std::u16string Id() const { return Attr(u"id"); }
  std::u16string InnerText() const;
  void SetInnerText(const std::u16string& text);
  std::u16string InnerHtml() const;
  std::u16string OuterHtml() const;
  HRESULT SetInnerHtml(const std::u16string& html);
  // Form fields: the enclosing FORM, a SELECT's options and selected index,
  // the current value of INPUT, TEXTAREA, SELECT and OPTION.
  Node* FormOf() const;
  std::vector<Node*> Options();
  LONG SelectedIndex();
  std::u16string FieldValue();
  // Drops handlers, attached functions and expandos of this node and its subtree.
  void Scrub();

  DocState* doc;
  Type type;
  std::u16string tag;   // lower-case name for elements
  std::u16string text;  // text and comment data
  Node* parent = nullptr;
  std::vector<Node*> kids;  // counted references
  std::map<std::u16string, std::vector<IDispatch*>> attached;  // lower event name -> functions
  std::map<std::u16string, IDispatch*> compiled;               // inline handlers compiled from text
  bool scriptStarted = false;
  bool scriptDone = false;  // ran (or failed): readyState "complete"
  LONG line = 1;  // source line of an element's first text (script line numbers)
  unsigned unique = 0;
  // Behaviours attached to this element, in attach order (one reference each).
  struct Behavior {
    IElementBehavior* behavior;
    BehaviorSite* site;
    std::u16string name;  // the "#default#" name; "" for addBehavior with a factory of its own
    LONG cookie;          // addBehavior's answer
    bool ready;           // Notify(1) went out
  };
  std::vector<Behavior> behaviors;
  LONG nextBehaviorCookie = 1;
  // onpropertychange after a change by script (a handler's own changes of
  // this element fire no further events).
  void PropertyChanged(const std::u16string& name);
  void ScriptWrote(const std::u16string& name) override { PropertyChanged(name); }
  // Names the element does not have reach its behaviours' members (the
  // first behaviour, in attach order, that knows the name).
  HRESULT ResolveExtra(const std::u16string& name, DISPID* id) override;
  HRESULT GetMemberProperties(DISPID id, DWORD mask, DWORD* props) override;
  std::vector<std::u16string> forwarded;  // names behind DISPIDs from kIndexBase on
  bool firingPropertyChange = false;
  bool behaviorHolder = false;  // listed in its document's behaviorHolders
  // The element's connection point for sinks of its events (element_events.cpp).
  class ElementEvents* sinkPoint = nullptr;
  std::vector<std::u16string> refusedBehaviors;  // names the factory refused for this element
  void BagChanged() override;

 private:
  // The IHTMLElement face: every call goes to the node, identity included.
  class ElementFace final : public IHTMLElement {
   public:
    explicit ElementFace(Node* node) : node_(node) {}
    HRESULT QueryInterface(REFIID riid, void** out) override { return node_->QueryInterface(riid, out); }
    ULONG AddRef() override { return node_->AddRef(); }
    ULONG Release() override { return node_->Release(); }
    HRESULT GetTypeInfoCount(UINT* n) override { return node_->GetTypeInfoCount(n); }
    HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override {
      return node_->GetTypeInfo(index, lcid, info);
    }
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
      return node_->GetIDsOfNames(riid, names, count, lcid, ids);
    }
    HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* dp, VARIANT* result, EXCEPINFO* ei,
                   UINT* argErr) override {
      return node_->Invoke(id, riid, lcid, flags, dp, result, ei, argErr);
    }

   private:
    Node* node_;
  };
  ElementFace elementFace_{this};

  void SerializeTo(std::u16string& out) const;
  void TextTo(std::u16string& out) const;
  HRESULT DocumentGet(DISPID id, VARIANT* out);
  HRESULT DocumentCall(DISPID id, const Args& args, VARIANT* out);
  HRESULT Unsupported(DISPID id);
};

// The native half of the window: the realm's shim forwards here.
class WindowHost final : public DispObj {
 public:
  explicit WindowHost(DocState* doc) : doc_(doc) {}
  const std::vector<Member>& Members() const override;
  HRESULT Get(DISPID id, VARIANT* out) override;
  HRESULT Call(DISPID id, const Args& args, VARIANT* out) override;
  bool Expandable() const override { return false; }
  void Detach() { doc_ = nullptr; }
  std::map<std::u16string, std::vector<IDispatch*>> attached;  // lower event name -> functions

 private:
  DocState* doc_;
};

// The state of one loaded page. Document::Impl owns it; nodes point back to
// it until the page unloads (then `closed` is set and they stop entering script).
// Web parts of a page fetched with it on the worker thread, by address:
// what DocState::Fetch would have fetched on the window thread.
struct WebPart {
  bool ok = false;
  LONG failure = 0;  // the navigation-error status when not ok
  std::u16string url;  // after redirects
  std::string bytes, mime;
};
struct WebParts {
  std::map<std::u16string, WebPart> parts;
  // Parts (no frame pages) whose server asked for credentials: fetched
  // again with the host's answer before the page loads.
  std::vector<std::u16string> guarded;
};

// A web fetch run on a worker thread whose answer comes back on the thread
// that started it. A server asking for credentials is answered on that
// thread (the host's IAuthenticate runs there), once, and the fetch goes
// back to a worker. Cancel, on that thread, ends the transfer and drops the
// answer and the functions given (their captures are released there); an
// owner cancels its jobs before it goes.
class WebJob : public std::enable_shared_from_this<WebJob> {
 public:
  struct Result {
    plat::inet::WebResponse response;
    // A page's parts its markup names, fetched with it (when asked for).
    std::shared_ptr<WebParts> parts;
  };
  // The user name and password for a server that asks for them at the
  // (absolute) address; false for none.
  using Credentials = std::function<bool(const std::u16string& url, std::string* user, std::string* password)>;
  using Arrived = std::function<void(Result& result)>;
  static std::shared_ptr<WebJob> Start(plat::inet::WebRequest request, bool withParts, Credentials ask,
                                       Arrived arrived);
  void Cancel();
  // Neither cancelled nor arrived yet.
  bool Live() const { return static_cast<bool>(arrived_); }

 private:
  static void Run(std::shared_ptr<WebJob> job, std::shared_ptr<plat::inet::WebRequest> request);
  void Arrive(const std::shared_ptr<plat::inet::WebRequest>& request, const std::shared_ptr<Result>& result);
  // Asks for the guarded parts' credentials; true when their fetch with
  // them went to a worker (the answer arrives again).
  bool AskForParts(const std::shared_ptr<plat::inet::WebRequest>& request, const std::shared_ptr<Result>& result);
  bool partsAsked_ = false;
  std::atomic<bool> cancel_{false};
  DWORD thread_ = 0;
  bool withParts_ = false;
  bool credentialsTried_ = false;
  Credentials ask_;    // the starting thread's only
  Arrived arrived_;    // the starting thread's only
};

// The request for a part of a page (script, style sheet, frame page):
// bounded in size and time, sent with the page as referrer.
plat::inet::WebRequest WebPartRequest(const std::u16string& url, const std::u16string& referer,
                                      const std::u16string& userAgent);
// The address a fetched web page shows: where its redirects ended, with the
// fragment asked for.
std::u16string WebAddressOf(const plat::inet::WebResponse& response, const std::u16string& asked);
// A part as a fetch answered it: missing after a failed fetch or an HTTP
// error status.
WebPart WebPartOf(plat::inet::WebResponse response);

struct ParseWalk;

struct DocState {
  DocumentSite* site = nullptr;
  std::unique_ptr<plat::script::ScriptRealm> realm;
  Node* root = nullptr;         // the document node
  WindowHost* host = nullptr;
  IDispatchEx* global = nullptr;
  IDispatch* fnCompile = nullptr;  // (params, body, url) -> function or null, errors reported
  IDispatch* fnName = nullptr;     // (name) defines the named-element accessor
  IDispatch* fnFrame = nullptr;    // (index) defines the frame accessor window[index]
  IDispatch* fnReport = nullptr;   // (message, url, line, number) reports an error
  plat::script::CcPreprocessor cc;
  std::u16string url;
  // The address of the page's first <base href>, resolved; empty without one.
  std::u16string base;
  // What the page's relative addresses resolve against.
  const std::u16string& BaseUrl() const { return base.empty() ? url : base; }
  std::u16string ready = u"uninitialized";
  std::vector<EventObj*> events;  // window.event stack
  struct Timer {
    VARIANT code;  // function or text
    bool repeat;
  };
  std::map<UINT_PTR, Timer> timers;
  std::vector<ScriptError>* errors = nullptr;
  std::vector<Node*> deferred;
  std::vector<std::u16string> names;  // names with accessors in the realm
  LONG frameIndexes = 0;              // window[0 .. n-1] accessors defined
  std::vector<std::u16string> logged;
  IDispatch* external = nullptr;
  bool externalAsked = false;
  IElementBehaviorFactory* behaviorFactory = nullptr;  // asked of the host once per document
  // Elements that were given a behaviour (not held): those script took out
  // of the page end their behaviours with the page too.
  std::vector<Node*> behaviorHolders;
  std::shared_ptr<StyleTree> styleTree;                 // litehtml's mirror and cascade (style_tree.h)
  std::shared_ptr<PageLayout> layout;                   // litehtml's boxes (layout.h)
  std::shared_ptr<InputState> input;                    // focus and typing (input.h)
  bool behaviorFactoryAsked = false;
  bool behaviorsReady = false;  // Notify(1) went out
  Node* behaviorFiring = nullptr;  // the element whose behaviour fires its own event now
  bool closed = false;
  bool parsing = false;
  bool scriptStopped = false;
  unsigned nextUnique = 1;
  // Engine calls of this page on the stack (script entries, the parse):
  // while any is left, an unloaded page is not torn down.
  int depth = 0;
  // Unloaded while engine calls were on the stack: torn down once the last
  // of them returns.
  bool teardownPending = false;
  struct Depth {
    explicit Depth(DocState* d) : d(d) { ++d->depth; }
    ~Depth() {
      if (--d->depth == 0 && d->teardownPending) TeardownPendingDocument(d);
    }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
    DocState* d;
  };
  // document.cookie: a web page reads and writes the process's cookie jar
  // (HttpOnly cookies hidden); any other page keeps name=value pairs of its
  // own here, in setting order.
  std::vector<std::pair<std::u16string, std::u16string>> cookies;
  std::u16string CookieText() const;
  void SetCookie(const std::u16string& text);

  // Script entries (all refuse once closed).
  bool RunScript(const std::u16string& code, const std::u16string& url, LONG line);
  bool Invoke(IDispatch* fn, IDispatch* self, IDispatch* arg, VARIANT* result);
  IDispatch* Compile(const std::u16string& params, const std::u16string& body, const std::u16string& url);
  void Report(const ScriptError& error);
  // The realm's error report: window.onerror, then Report.
  void RealmError(const plat::script::ScriptError& error);
  void LogOnce(const std::u16string& what);
  // Script elements: parsed ones when their end is reached, inserted ones during insertion.
  void RunScriptElement(Node* script, bool inserted = false);
  // Names and scripts of a subtree that just joined the document.
  void Connected(Node* subtree, bool runScripts);
  void DefineName(const std::u16string& name);
  // Accessors window[i] for as many indexes as the page has frames.
  void DefineFrameIndexes();
  HRESULT Named(const std::u16string& name, VARIANT* out);
  // Events: the legacy dispatch from target up to the document.
  bool Fire(Node* target, const std::u16string& type, EventObj* event);
  bool FireWindow(const std::u16string& type);
  HRESULT HandlerOf(Node* node, const std::u16string& type, IDispatch** fn);
  // Timers.
  UINT_PTR AddTimer(const VARIANT* code, LONG ms, bool repeat);
  void ClearTimer(UINT_PTR id);
  void ClearTimers();
  // Fetches a sub-resource relative to the page; a failed web fetch leaves
  // its navigation-error status in fetchStatus, and for an HTTP error status
  // the server's page (with its type and address) in the out parameters.
  LONG fetchStatus = 0;
  std::shared_ptr<const WebParts> prefetched;  // the page's web parts fetched with it
  bool Fetch(const std::u16string& url, std::string& bytes, std::string& mime, std::u16string* absolute);
  // Web fetches of the page running on workers; the page's unload cancels
  // them.
  std::vector<std::shared_ptr<WebJob>> webJobs;
  // Fetches on a worker thread: `arrived` runs on this thread with the part
  // when it is in, never after the page unloaded.
  void StartWebFetch(plat::inet::WebRequest request, std::function<void(const WebPart&)> arrived);
  // A web part (absolute address) the page did not come with: fetched by
  // StartWebFetch. False, and nothing started, for other addresses and for
  // parts the page came with (Fetch has those at once).
  bool FetchLater(const std::u16string& absolute, std::function<void(const WebPart&)> arrived);
  void CancelWebFetches();
  DocState() = default;
  DocState(const DocState&) = delete;
  DocState& operator=(const DocState&) = delete;
  ~DocState() { CancelWebFetches(); }
  Node* CreateElement(const std::u16string& tag);

  // document.write while parsing: the running script element and the last
  // node its writes inserted; the text goes in after them, in the script's
  // parent. False when no parsed script is running (nothing is written).
  Node* writeScript = nullptr;
  Node* writeAfter = nullptr;
  int writing = 0;  // Write calls inserting their nodes now
  bool Write(const std::u16string& text);
  // A script that the parser reached (one in the page's markup, or one that
  // document.write put in while the page parses) whose web source did not
  // come with the page is fetched off the window thread: until it arrives
  // and runs, the parse walk waits and the parser's scripts reached
  // meanwhile (those written after it) wait in `waitingScripts`, in
  // document order. All held.
  Node* blocking = nullptr;
  std::vector<Node*> waitingScripts;
  std::shared_ptr<ParseWalk> parseWalk;  // the walk that waits (ParseDocument)
  // Runs when a walk that waited has ended (the page's parse is over).
  std::function<void()> parsed;
  // The blocking script ran: the waiting scripts run, then the walk goes on.
  void ResumeParse();
  // Lets go of the walk, its blocking script and the waiting ones.
  void DropParse();
  // Frames: each IFRAME or FRAME element of the page with a document of its
  // own (shared_ptr: the slot type is the frames code's).
  struct FrameSlot;
  std::vector<std::shared_ptr<FrameSlot>> frames;
  // Loads the element's frame document (once per element); frames nest at
  // most kMaxFrameDepth deep.
  void LoadFrame(Node* element);
  // The element's frame window (VT_NULL when it has none).
  HRESULT FrameWindow(Node* element, VARIANT* out);
  bool HasFrame(const Node* element) const;
  // The frame elements of the page that have documents, in document order
  // (window.length and window[i]).
  std::vector<Node*> FrameElements() const;
  // Unloads every frame document (their onunload runs).
  void UnloadFrames();
  // Document::StopFetches of every frame document.
  void StopFrameFetches();
  // The frames' browser objects (AddRef'd) and URLs, inner ones first.
  void CollectFrames(std::vector<Document::FrameInfo>& out) const;
  // Levels of frames above this page (0 at the top).
  int FrameDepth() const;
  // onbeforeunload: the text a handler returned or left in
  // event.returnValue, in `message`; false when none asks anything.
  bool BeforeUnload(std::u16string* message);
};

// Element behaviours named by an element's "behavior" style declaration
// ("url(#default#Name) ..."): created through the host's factory and
// initialised when the element is created.
void AttachStyleBehaviors(DocState& doc, Node* element);
// Behaviours of an element that just joined the document (or whose class
// or style changed): those its cascaded "behavior" names and it lacks are
// attached; in a ready document Init, Notify(0) and Notify(1) all run.
void AttachJoinedBehaviors(DocState& doc, Node* element);
// addBehavior: the cookie of the attached behaviour, 0 on failure.
// `factory`, when given, is used instead of the site's.
LONG AddBehavior(DocState& doc, Node* element, const std::u16string& url, IUnknown* factory);
// removeBehavior: detaches the behaviour of that cookie.
bool RemoveBehavior(Node* element, LONG cookie);
// A change of the DOM at `changed` (its subtree included), told to the style
// tree: inserted (after it joined its parent), removing (before it leaves)
// or its attributes. The tree follows when next read; a change that touches
// the sheets makes it again.
enum class StyleChange { kInserted, kRemoving, kAttributes };
void StylesChanged(DocState& doc, Node* changed, StyleChange kind);
// form.submit(): onsubmit, then (unless a handler returned false)
// GetSubmitInfo of each submit behaviour in the form, in document order.
// The form's action is not loaded (logged).
void SubmitForm(DocState& doc, Node* form);
// Notify(event) to each behaviour of the element (0: its content is ready).
void NotifyBehaviors(Node* element, LONG event);
// Notify(1) to every behaviour of the document, in document order.
void NotifyDocumentReady(DocState& doc);
// Detach() and release of every behaviour of the element.
void DetachBehaviors(Node* element);
// Whether a behaviour of the element registered the event ("on" + type,
// any case) through its site.
bool BehaviorRegisteredEvent(const Node* element, const std::u16string& type);

// The sinks advised on a connection point, each holding one reference,
// with cookies counted from 1. The owner clears it before its end.
class SinkList {
 public:
  SinkList() = default;
  SinkList(const SinkList&) = delete;
  SinkList& operator=(const SinkList&) = delete;

  // Takes the sink's reference; answers its cookie.
  DWORD Add(IDispatch* sink) {
    sinks_.push_back({sink, next_});
    return next_++;
  }
  // Releases the sink of that cookie; CONNECT_E_NOCONNECTION when none has it.
  HRESULT Remove(DWORD cookie) {
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
      if (it->cookie != cookie) continue;
      IDispatch* d = it->sink;
      sinks_.erase(it);
      d->Release();
      return S_OK;
    }
    return CONNECT_E_NOCONNECTION;
  }
  // The sinks advised now, each with a reference the caller releases: a
  // sink removed during the calls is still called, one added is not.
  std::vector<IDispatch*> Snapshot() const {
    std::vector<IDispatch*> now;
    now.reserve(sinks_.size());
    for (const Sink& s : sinks_) {
      s.sink->AddRef();
      now.push_back(s.sink);
    }
    return now;
  }
  // Releases every sink; a release that advises again lands in the new list.
  void Clear() {
    std::vector<Sink> gone;
    gone.swap(sinks_);
    for (const Sink& s : gone) s.sink->Release();
  }
  bool empty() const { return sinks_.empty(); }

 private:
  struct Sink {
    IDispatch* sink;
    DWORD cookie;
  };
  std::vector<Sink> sinks_;
  DWORD next_ = 1;
};

// The connection point of elements (element_events.cpp). Elements answer
// IConnectionPointContainer and IProvideClassInfo2 through it; Drop releases
// the sinks (unload), Free the point itself (the node's end).
bool ElementEventsQuery(Node* element, REFIID riid, void** out);
// Calls the element's sinks with the event's member id and the event object
// as the one argument; a VT_BOOL false answer sets returnValue false.
void ElementEventsFire(Node* element, const std::u16string& type, EventObj* event);
void ElementEventsDrop(Node* element);
// Whether any sink is advised on the element.
bool ElementEventsAdvised(const Node* element);
void ElementEventsFree(Node* element);

// The names of "#default#" behaviours in a "behavior" value (url list).
std::vector<std::u16string> DefaultBehaviorNames(const std::u16string& value, std::vector<std::u16string>* others);
// The value of a declaration in inline style text (name ignoring case), or "".
std::u16string InlineStyleValue(const std::u16string& style, const std::u16string& name);

// URLs of schemes with a namespace handler in the internet session
// (plat/urlmon.h) load through that handler's protocol object.
enum class NameSpaceLoad { kNoHandler, kLoaded, kFailed };
bool HasNameSpace(const std::u16string& url);
// kLoaded with the bytes (empty for a request the protocol ended with
// S_FALSE) and the MIME type it reported; kFailed when it reported a failure.
NameSpaceLoad LoadThroughNameSpace(const std::u16string& url, HWND window, std::string& bytes, std::string& mime);
// The handler's CombineUrl of a relative URL against a base of its scheme;
// false when the handler leaves it to the standard resolution.
bool CombineThroughNameSpace(const std::u16string& base, const std::u16string& relative, std::u16string* out);

// Parses a whole page (UTF-16) into the document node, running scripts as
// their ends are reached. Named here so fuzzing and benchmarks can parse.
// False when the walk waits for a script's web source (doc.blocking): it
// goes on with ContinueParse.
bool ParseDocument(DocState& doc, const std::u16string& html);
// Goes on with the walk that waited: true once it has ended (or the page
// closed), false when it waits again.
bool ContinueParse(DocState& doc);
// Parses a fragment in a DIV context into new nodes (no script runs).
std::vector<Node*> ParseFragment(DocState& doc, const std::u16string& html);
// Parses a fragment in the context of an element of that tag (DIV when the
// tag is unknown); `clean`, when given, tells whether the text parsed
// without errors (unclosed or stray tags among them).
std::vector<Node*> ParseFragmentIn(DocState& doc, const std::u16string& html, const std::u16string& context,
                                   bool* clean);
// Decodes page bytes by the charset rule: BOM, MIME charset, meta charset, Windows-1252.
std::u16string DecodePage(const std::string& bytes, const std::string& mime);
// The media type of a Content-Type value: before any parameters, trimmed,
// in lower case ("" for none).
std::string MediaType(const std::string& contentType);
// The addresses of the parts a page loads while it is parsed (script
// sources, style sheets, frames), resolved against the page's address, in
// document order, at most `limit`. The frames and the scripts among them
// are also added to `frames` and `scripts` when given.
std::vector<std::u16string> PageParts(const std::u16string& html, const std::u16string& pageUrl, size_t limit,
                                      std::vector<std::u16string>* frames = nullptr,
                                      std::vector<std::u16string>* scripts = nullptr);
// Decodes a script file: BOM, else the charset its MIME type names, else
// UTF-8 when valid, else Windows-1252.
std::u16string DecodeScript(const std::string& bytes, const std::string& mime = {});

}  // namespace plat::browser
