// Element behaviours: the names an element's "behavior" declaration gives,
// the host factory that creates them, the site each behaviour talks to, and
// the Init, Notify and Detach calls of their lifecycle.
#include "platform/browser/dom.h"
#include "platform/browser/layout.h"
#include "platform/browser/paint.h"
#include "platform/browser/style_tree.h"

#include <algorithm>

namespace plat::browser {

// The site of one behaviour on one element. The element owns the site; the
// site points back at the element until the behaviour is detached.
// Its painting face repaints the element; its window face answers the
// window of the element's document (the host's window), so a behaviour finds
// its container's window without asking anything of its own.
class BehaviorSite final : public IElementBehaviorSite,
                           public IElementBehaviorSiteOM,
                           public IHTMLPaintSite,
                           public IOleWindow {
 public:
  explicit BehaviorSite(Node* element) : element_(element) {}

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IElementBehaviorSite) {
      *out = static_cast<IElementBehaviorSite*>(this);
    } else if (riid == IID_IElementBehaviorSiteOM) {
      *out = static_cast<IElementBehaviorSiteOM*>(this);
    } else if (riid == IID_IHTMLPaintSite) {
      *out = static_cast<IHTMLPaintSite*>(this);
    } else if (riid == IID_IOleWindow) {
      *out = static_cast<IOleWindow*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG Release() override {
    const LONG left = --refs_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  HRESULT GetElement(IHTMLElement** element) override {
    if (!element) return E_POINTER;
    *element = nullptr;
    if (!element_) return E_FAIL;
    return element_->QueryInterface(IID_IHTMLElement, reinterpret_cast<void**>(element));
  }
  HRESULT RegisterNotification(LONG) override { return S_OK; }

  // Registered events bubble as the page's own events of their type do.
  HRESULT RegisterEvent(const WCHAR* name, LONG, LONG* cookie) override {
    if (!name || !cookie) return E_POINTER;
    const std::u16string text(name);
    auto at = std::find(events_.begin(), events_.end(), text);
    if (at == events_.end()) {
      events_.push_back(text);
      at = events_.end() - 1;
    }
    *cookie = static_cast<LONG>(at - events_.begin());
    return S_OK;
  }
  HRESULT GetEventCookie(const WCHAR* name, LONG* cookie) override {
    if (!name || !cookie) return E_POINTER;
    const auto at = std::find(events_.begin(), events_.end(), std::u16string(name));
    if (at == events_.end()) return E_INVALIDARG;
    *cookie = static_cast<LONG>(at - events_.begin());
    return S_OK;
  }
  HRESULT FireEvent(LONG cookie, IDispatch* eventObject) override {
    if (cookie < 0 || static_cast<size_t>(cookie) >= events_.size()) return E_INVALIDARG;
    if (!element_ || !element_->doc || element_->doc->closed) return E_FAIL;
    std::u16string type = events_[static_cast<size_t>(cookie)];
    if (type.size() > 2 && (type[0] == u'o' || type[0] == u'O') && (type[1] == u'n' || type[1] == u'N'))
      type = type.substr(2);
    // Event objects this site made are fired as they are; any other gets a
    // fresh one of the engine's own.
    EventObj* ev = nullptr;
    const auto made = std::find(made_.begin(), made_.end(), eventObject);
    if (eventObject && made != made_.end()) {
      ev = *made;
      made_.erase(made);
    } else {
      ev = new EventObj();
    }
    Node* element = element_;
    element->AddRef();
    element->doc->behaviorFiring = element;
    element->doc->Fire(element, type, ev);
    element->Release();
    ev->Release();
    return S_OK;
  }
  HRESULT CreateEventObject(IDispatch** eventObject) override {
    if (!eventObject) return E_POINTER;
    auto* ev = new EventObj();
    ev->AddRef();
    made_.push_back(ev);  // the site's reference, until fired or detached
    *eventObject = ev;
    return S_OK;
  }
  HRESULT RegisterName(const WCHAR*) override { return S_OK; }
  HRESULT RegisterUrn(const WCHAR*) override { return S_OK; }

  // Painting reads the element's boxes when it runs: a request only counts
  // while the site still serves an element of an open document.
  HRESULT InvalidatePainterInfo() override {
    if (!Serving()) return E_FAIL;
    ++painterInfoRequests_;
    if (element_->doc->site) element_->doc->site->OnRepaint();
    return S_OK;
  }
  // The page's window paints again at its next WM_PAINT.
  HRESULT InvalidateRect(RECT*) override {
    if (!Serving()) return E_FAIL;
    ++paintRequests_;
    if (element_->doc->site) element_->doc->site->OnRepaint();
    return S_OK;
  }
  HRESULT InvalidateRegion(HRGN) override {
    if (!Serving()) return E_FAIL;
    ++paintRequests_;
    if (element_->doc->site) element_->doc->site->OnRepaint();
    return S_OK;
  }

  HRESULT GetWindow(HWND* window) override {
    if (!window) return E_POINTER;
    *window = Serving() && element_->doc->site ? element_->doc->site->BindingWindow() : nullptr;
    return *window ? S_OK : E_FAIL;
  }
  HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

  bool Registered(const std::u16string& onName) const {
    for (const std::u16string& e : events_) {
      if (e.size() != onName.size()) continue;
      bool same = true;
      for (size_t i = 0; i < e.size() && same; ++i) {
        const char16_t a = e[i] >= u'A' && e[i] <= u'Z' ? static_cast<char16_t>(e[i] + 32) : e[i];
        same = a == onName[i];
      }
      if (same) return true;
    }
    return false;
  }

  // Repaint and painter-information requests since the site was made.
  LONG PaintRequests() const { return paintRequests_; }
  LONG PainterInfoRequests() const { return painterInfoRequests_; }

  void Disconnect() {
    element_ = nullptr;
    for (EventObj* ev : made_) ev->Release();
    made_.clear();
    if (painter_) painter_->Release();
    painter_ = nullptr;
  }

  // The behaviour's painter (asked for once) and its painter information,
  // asked again after InvalidatePainterInfo; false without a painter.
  bool Painter(IElementBehavior* behavior, IHTMLPainter** painter, HTML_PAINTER_INFO* info) {
    if (!Serving() || !behavior) return false;
    if (!painterAsked_) {
      painterAsked_ = true;
      if (FAILED(behavior->QueryInterface(IID_IHTMLPainter, reinterpret_cast<void**>(&painter_)))) painter_ = nullptr;
    }
    if (!painter_) return false;
    if (!infoRead_ || infoAt_ != painterInfoRequests_) {
      infoRead_ = true;
      infoAt_ = painterInfoRequests_;
      HTML_PAINTER_INFO fresh{};
      IHTMLPainter* held = painter_;
      held->AddRef();
      if (FAILED(held->GetPainterInfo(&fresh))) fresh = HTML_PAINTER_INFO{};
      held->Release();
      info_ = fresh;
      if (!painter_) return false;  // detached while it answered
    }
    *painter = painter_;
    *info = info_;
    return true;
  }

 private:
  ~BehaviorSite() { Disconnect(); }
  bool Serving() const { return element_ && element_->doc && !element_->doc->closed; }

  std::atomic<LONG> refs_{1};
  Node* element_;
  LONG paintRequests_ = 0;
  LONG painterInfoRequests_ = 0;
  IHTMLPainter* painter_ = nullptr;  // counted
  bool painterAsked_ = false;
  bool infoRead_ = false;
  LONG infoAt_ = 0;  // painterInfoRequests_ when the information was read
  HTML_PAINTER_INFO info_{};
  std::vector<std::u16string> events_;
  std::vector<EventObj*> made_;
};

namespace {

bool BehaviorSpaceChar(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f'; }

char16_t BehaviorLowerChar(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

std::u16string BehaviorTrim(const std::u16string& s) {
  size_t from = 0, to = s.size();
  while (from < to && BehaviorSpaceChar(s[from])) ++from;
  while (to > from && BehaviorSpaceChar(s[to - 1])) --to;
  return s.substr(from, to - from);
}

bool BehaviorSameText(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (BehaviorLowerChar(a[i]) != BehaviorLowerChar(b[i])) return false;
  return true;
}

IElementBehaviorFactory* BehaviorFactoryOf(DocState& doc) {
  if (doc.behaviorFactoryAsked) return doc.behaviorFactory;
  doc.behaviorFactoryAsked = true;
  if (!doc.site) return nullptr;
  IServiceProvider* services = doc.site->CallerContext();
  if (!services) return nullptr;
  IElementBehaviorFactory* factory = nullptr;
  if (FAILED(services->QueryService(IID_IElementBehaviorFactory, IID_IElementBehaviorFactory,
                                    reinterpret_cast<void**>(&factory))))
    factory = nullptr;
  services->Release();
  doc.behaviorFactory = factory;
  return factory;
}

void NotifyBehaviorTree(Node* n, LONG event) {
  if (n->type != Node::kElement && n->type != Node::kDocument) return;
  NotifyBehaviors(n, event);
  for (size_t i = 0; i < n->kids.size(); ++i) NotifyBehaviorTree(n->kids[i], event);
}

}  // namespace

bool BehaviorRegisteredEvent(const Node* element, const std::u16string& type) {
  if (element->type != Node::kElement || element->behaviors.empty()) return false;
  std::u16string name = u"on";
  for (char16_t c : type) name.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c);
  for (const Node::Behavior& b : element->behaviors)
    if (b.site && b.site->Registered(name)) return true;
  return false;
}

std::u16string InlineStyleValue(const std::u16string& style, const std::u16string& name) {
  std::u16string found;
  size_t at = 0;
  while (at <= style.size()) {
    size_t end = style.find(u';', at);
    if (end == std::u16string::npos) end = style.size();
    const std::u16string decl = style.substr(at, end - at);
    const size_t colon = decl.find(u':');
    if (colon != std::u16string::npos && BehaviorSameText(BehaviorTrim(decl.substr(0, colon)), name))
      found = BehaviorTrim(decl.substr(colon + 1));  // the last declaration wins
    at = end + 1;
  }
  return found;
}

std::vector<std::u16string> DefaultBehaviorNames(const std::u16string& value, std::vector<std::u16string>* others) {
  static const std::u16string kDefault = u"#default#";
  std::vector<std::u16string> names;
  size_t at = 0;
  while (at < value.size()) {
    while (at < value.size() && (BehaviorSpaceChar(value[at]) || value[at] == u',')) ++at;
    if (at >= value.size()) break;
    if (value.size() - at < 4 || !BehaviorSameText(value.substr(at, 4), u"url(")) {
      // Not a url: skip the word.
      while (at < value.size() && !BehaviorSpaceChar(value[at]) && value[at] != u',') ++at;
      continue;
    }
    at += 4;
    const size_t close = value.find(u')', at);
    const size_t end = close == std::u16string::npos ? value.size() : close;
    std::u16string url = BehaviorTrim(value.substr(at, end - at));
    if (url.size() >= 2 && (url.front() == u'"' || url.front() == u'\'') && url.back() == url.front())
      url = url.substr(1, url.size() - 2);
    at = end + 1;
    if (url.size() >= kDefault.size() && BehaviorSameText(url.substr(0, kDefault.size()), kDefault)) {
      if (url.size() > kDefault.size()) names.push_back(url.substr(kDefault.size()));
    } else if (others && !url.empty()) {
      others->push_back(url);
    }
  }
  return names;
}

namespace {

// Creates and initialises one behaviour of the element through `factory`;
// its cookie, or 0 when the factory has none of that name.
LONG AttachOneBehavior(DocState& doc, Node* element, IElementBehaviorFactory* factory, const std::u16string& name,
                       const std::u16string& url) {
  auto* site = new BehaviorSite(element);
  IElementBehavior* behavior = nullptr;
  if (FAILED(factory->FindBehavior(name.c_str(), url.c_str(), site, &behavior)) || !behavior) {
    doc.LogOnce(u"element behaviour " + name);
    element->refusedBehaviors.push_back(name);
    site->Disconnect();
    site->Release();
    return 0;
  }
  const LONG cookie = element->nextBehaviorCookie++;
  element->behaviors.push_back({behavior, site, name, cookie, false});
  if (!element->behaviorHolder && element->doc == &doc) {
    element->behaviorHolder = true;
    doc.behaviorHolders.push_back(element);
  }
  behavior->Init(site);
  // The element is laid out again as a painted one.
  MarkLayoutDirty(doc);
  return cookie;
}

bool HasBehaviorNamed(const Node* element, const std::u16string& name) {
  for (const Node::Behavior& b : element->behaviors)
    if (!b.name.empty() && BehaviorSameText(b.name, name)) return true;
  for (const std::u16string& refused : element->refusedBehaviors)
    if (BehaviorSameText(refused, name)) return true;
  return false;
}

// Notify(0), and Notify(1) in a ready document, to the behaviours from `from` on.
// One that a behaviour's call added and started already is not started again.
void StartBehaviorsFrom(DocState& doc, Node* element, size_t from) {
  for (size_t i = from; i < element->behaviors.size() && !doc.closed; ++i) {
    if (element->behaviors[i].ready) continue;
    IElementBehavior* behavior = element->behaviors[i].behavior;
    behavior->AddRef();
    behavior->Notify(0, nullptr);
    if (doc.behaviorsReady && !doc.closed && i < element->behaviors.size() &&
        element->behaviors[i].behavior == behavior) {
      element->behaviors[i].ready = true;
      behavior->Notify(1, nullptr);
    }
    behavior->Release();
  }
}

void AttachLateBehaviors(DocState& doc, Node* n) {
  if (doc.closed) return;
  if (n->type == Node::kElement) {
    const size_t before = n->behaviors.size();
    AttachStyleBehaviors(doc, n);
    StartBehaviorsFrom(doc, n, before);
  }
  std::vector<Node*> kids = n->kids;
  for (Node* k : kids) k->AddRef();
  for (Node* k : kids) {
    if (k->parent == n) AttachLateBehaviors(doc, k);
    k->Release();
  }
}

}  // namespace

void AttachStyleBehaviors(DocState& doc, Node* element) {
  if (!element || element->type != Node::kElement || doc.closed) return;
  std::u16string value;
  if (InlineStyleValue(element->Attr(u"style"), u"behavior").empty() && !SheetsNameBehaviors(doc)) return;
  if (!CascadedValue(doc, element, u"behavior", &value) || value.empty()) return;
  std::vector<std::u16string> others;
  const std::vector<std::u16string> names = DefaultBehaviorNames(value, &others);
  if (!others.empty()) doc.LogOnce(u"behaviour files (" + others.front() + u")");
  if (names.empty()) return;
  IElementBehaviorFactory* factory = BehaviorFactoryOf(doc);
  if (!factory) {
    doc.LogOnce(u"element behaviours without a host factory");
    return;
  }
  for (const std::u16string& name : names) {
    if (HasBehaviorNamed(element, name)) continue;  // attached ones stay
    AttachOneBehavior(doc, element, factory, name, u"#default#" + name);
    if (doc.closed) return;
  }
}

void AttachJoinedBehaviors(DocState& doc, Node* element) {
  if (!element || element->type != Node::kElement || doc.closed) return;
  const size_t before = element->behaviors.size();
  AttachStyleBehaviors(doc, element);
  StartBehaviorsFrom(doc, element, before);
}

LONG AddBehavior(DocState& doc, Node* element, const std::u16string& url, IUnknown* factoryGiven) {
  if (!element || element->type != Node::kElement || doc.closed) return 0;
  std::vector<std::u16string> others;
  const std::vector<std::u16string> names = DefaultBehaviorNames(u"url(" + url + u")", &others);
  if (names.empty()) {
    doc.LogOnce(u"behaviour files (" + url + u")");
    return 0;
  }
  IElementBehaviorFactory* factory = nullptr;
  if (factoryGiven &&
      FAILED(factoryGiven->QueryInterface(IID_IElementBehaviorFactory, reinterpret_cast<void**>(&factory))))
    factory = nullptr;
  if (!factory) {
    factory = BehaviorFactoryOf(doc);
    if (!factory) {
      doc.LogOnce(u"element behaviours without a host factory");
      return 0;
    }
    factory->AddRef();
  }
  element->AddRef();
  const size_t before = element->behaviors.size();
  const LONG cookie = AttachOneBehavior(doc, element, factory, names.front(), url);
  factory->Release();
  // On an element of a ready document the behaviour starts at once.
  if (cookie && element->Connected() && doc.behaviorsReady) StartBehaviorsFrom(doc, element, before);
  element->Release();
  return cookie;
}

bool RemoveBehavior(Node* element, LONG cookie) {
  for (size_t i = 0; i < element->behaviors.size(); ++i) {
    if (element->behaviors[i].cookie != cookie) continue;
    const Node::Behavior b = element->behaviors[i];
    element->behaviors.erase(element->behaviors.begin() + static_cast<std::ptrdiff_t>(i));
    // Its painter goes: a paint under way stops asking the page's painters.
    if (element->doc) MarkLayoutDirty(*element->doc);
    b.behavior->Detach();
    b.site->Disconnect();
    b.behavior->Release();
    b.site->Release();
    return true;
  }
  return false;
}

namespace {

void AskSubmitInfo(DocState& doc, Node* n) {
  if (n->type != Node::kElement || doc.closed) return;
  std::vector<IElementBehavior*> list;
  for (const Node::Behavior& b : n->behaviors) {
    b.behavior->AddRef();
    list.push_back(b.behavior);
  }
  for (IElementBehavior* behavior : list) {
    IElementBehaviorSubmit* submit = nullptr;
    if (!doc.closed && SUCCEEDED(behavior->QueryInterface(IID_IElementBehaviorSubmit,
                                                          reinterpret_cast<void**>(&submit))) &&
        submit) {
      submit->GetSubmitInfo(nullptr);
      submit->Release();
    }
    behavior->Release();
  }
  std::vector<Node*> kids = n->kids;
  for (Node* k : kids) k->AddRef();
  for (Node* k : kids) {
    AskSubmitInfo(doc, k);
    k->Release();
  }
}

}  // namespace

void SubmitForm(DocState& doc, Node* form) {
  form->AddRef();
  auto* ev = new EventObj();
  const bool go = doc.Fire(form, u"submit", ev);
  ev->Release();
  if (go && !doc.closed) {
    // The elements of the form take part in its submission, not the form's
    // own behaviours (those see the submit event).
    std::vector<Node*> kids = form->kids;
    for (Node* k : kids) k->AddRef();
    for (Node* k : kids) {
      AskSubmitInfo(doc, k);
      k->Release();
    }
    // Sending the form would load its action from a server: the engine loads nothing from the network.
    if (!doc.closed) doc.LogOnce(u"form submission");
  }
  form->Release();
}

void NotifyBehaviors(Node* element, LONG event) {
  // A behaviour's call may attach or detach others: walk by index over a
  // snapshot of the count, checking each entry is still there. Behaviours
  // added during the content round (0) hear it too, unless their adding
  // started them already.
  const size_t count = element->behaviors.size();
  for (size_t i = 0; i < element->behaviors.size(); ++i) {
    if (i >= count) {
      if (event != 0) break;
      if (element->behaviors[i].ready) continue;
    }
    if (event == 1) {
      if (element->behaviors[i].ready) continue;
      element->behaviors[i].ready = true;
    }
    IElementBehavior* behavior = element->behaviors[i].behavior;
    behavior->AddRef();
    behavior->Notify(event, nullptr);
    behavior->Release();
  }
}

void NotifyDocumentReady(DocState& doc) {
  if (!doc.root || doc.closed) return;
  // Sheets that came late may name behaviours of elements made before them.
  AttachLateBehaviors(doc, doc.root);
  if (doc.closed) return;
  doc.behaviorsReady = true;
  NotifyBehaviorTree(doc.root, 1);
}

void DetachBehaviors(Node* element) {
  std::vector<Node::Behavior> list;
  list.swap(element->behaviors);
  for (const Node::Behavior& b : list) {
    b.behavior->Detach();
    b.site->Disconnect();
    b.behavior->Release();
    b.site->Release();
  }
}

std::vector<ElementPainter> PaintersOf(Node* element) {
  std::vector<ElementPainter> out;
  if (!element) return out;
  // A painter's answer may change the element's behaviours: copy first,
  // and hold the element and the sites while asking.
  const std::vector<Node::Behavior> list = element->behaviors;
  element->AddRef();
  for (const Node::Behavior& b : list)
    if (b.site) b.site->AddRef();
  for (const Node::Behavior& b : list) {
    if (!b.site) continue;
    ElementPainter p{};
    if (b.site->Painter(b.behavior, &p.painter, &p.info)) out.push_back(p);
  }
  for (const Node::Behavior& b : list)
    if (b.site) b.site->Release();
  element->Release();
  return out;
}

}  // namespace plat::browser
