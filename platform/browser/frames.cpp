// Frame documents: each IFRAME or FRAME element of a page gets a document,
// realm and browser object of its own. The frame's site passes the page's
// questions on to the page's site; its window's parent and top are the
// windows above it.
#include "platform/browser/dom.h"

#include "platform/user/thread_calls.h"

#include <plat/thread.h>

#include <algorithm>

namespace plat::browser {

namespace {

enum : DISPID { kFrameLocationUrl = 1, kFrameDocument, kFrameName };

}  // namespace

// What a frame's events name as their browser (pDisp).
class FrameBrowser final : public DispObj {
 public:
  explicit FrameBrowser(Document* doc, std::u16string name) : doc_(doc), name_(std::move(name)) {}
  const std::vector<Member>& Members() const override {
    static const std::vector<Member> members = {{u"LocationURL", kFrameLocationUrl, kGet},
                                                {u"Document", kFrameDocument, kGet},
                                                {u"Name", kFrameName, kGet}};
    return members;
  }
  HRESULT Get(DISPID id, VARIANT* out) override {
    switch (id) {
      case kFrameLocationUrl: SetText(out, doc_ ? doc_->Url() : u""); return S_OK;
      case kFrameName: SetText(out, name_); return S_OK;
      case kFrameDocument: {
        IDispatchEx* d = nullptr;
        if (doc_) doc_->GetDocument(&d);
        SetDispatch(out, d);
        if (d) d->Release();
        return S_OK;
      }
    }
    return DISP_E_MEMBERNOTFOUND;
  }
  bool Expandable() const override { return false; }
  void Detach() { doc_ = nullptr; }

 private:
  Document* doc_;
  std::u16string name_;
};

// The site of a frame document: questions go to the page's site.
class FrameSite final : public DocumentSite {
 public:
  FrameSite(DocState* parent, int depth) : parent_(parent), depth_(depth) {}
  void SetDocument(Document* doc, IDispatch* browser, std::u16string name) {
    doc_ = doc;
    browser_ = browser;
    name_ = std::move(name);
  }
  void SetSlot(std::weak_ptr<DocState::FrameSlot> slot) { slot_ = std::move(slot); }
  std::weak_ptr<DocState::FrameSlot> Slot() const { return slot_; }
  // Set while the frame navigates by itself: its new document is announced.
  bool navigating = false;
  DocumentSite* Up() const { return parent_->closed ? nullptr : parent_->site; }
  int depth() const { return depth_; }
  DocState* parent() const { return parent_; }

  int ShowMessage(const std::u16string& text, UINT type) override {
    return Up() ? Up()->ShowMessage(text, type) : 1;
  }
  IDispatch* GetExternal() override { return Up() && doc_ ? Up()->GetExternalFor(doc_->Url()) : nullptr; }
  IDispatch* GetExternalFor(const std::u16string& url) override { return Up() ? Up()->GetExternalFor(url) : nullptr; }
  bool OnScriptError(const ScriptError& error) override { return Up() ? Up()->OnScriptError(error) : true; }
  void OnDocumentCreated(const std::u16string& url) override {
    if (navigating && Up()) Up()->OnFrameEvent(DISPID_NAVIGATECOMPLETE2, browser_, url);
    // The frame's window sees the windows above it.
    IDispatchEx* window = nullptr;
    if (!doc_ || FAILED(doc_->GetWindow(&window)) || !window) return;
    DocState* top = parent_;
    while (const auto* site = dynamic_cast<FrameSite*>(top->site)) top = site->parent();
    SetWindowMember(window, u"parent", parent_->global);
    SetWindowMember(window, u"top", top->global);
    // An unnamed frame window is named after its element.
    if (!name_.empty() && WindowNameOf(window).empty()) {
      VARIANT name;
      SetText(&name, name_);
      SetWindowValue(window, u"name", &name);
      VariantClear(&name);
    }
    window->Release();
  }
  // The frame goes to another document on a later message turn, never under
  // its running script.
  void OnNavigate(const std::u16string& url) override;
  bool OnFrameNavigate(IDispatch* frame, const std::u16string& url) override {
    return Up() ? Up()->OnFrameNavigate(frame, url) : false;
  }
  void OnFrameEvent(DISPID event, IDispatch* frame, const std::u16string& url) override {
    if (Up()) Up()->OnFrameEvent(event, frame, url);
  }
  bool OnFrameNavigateError(IDispatch* frame, const std::u16string& url, LONG status) override {
    return Up() && Up()->OnFrameNavigateError(frame, url, status);
  }
  bool AskCredentials(const std::u16string& url, std::string* user, std::string* password) override {
    return Up() && Up()->AskCredentials(url, user, password);
  }
  bool OnNamedNavigate(const std::u16string& url, const std::u16string& name) override {
    return Up() && Up()->OnNamedNavigate(url, name);
  }
  // window.open in a frame opens through the page's browser.
  IDispatch* OnOpenWindow(const std::u16string& url, const std::u16string& name, const std::u16string& features,
                          bool userInput) override {
    return Up() ? Up()->OnOpenWindow(url, name, features, userInput) : nullptr;
  }
  // window.print in a frame is a print request of the page.
  void OnPrint() override {
    if (Up()) Up()->OnPrint();
  }
  std::u16string UserAgent() override { return Up() ? Up()->UserAgent() : std::u16string(); }
  HWND BindingWindow() override { return Up() ? Up()->BindingWindow() : nullptr; }
  IServiceProvider* CallerContext() override { return Up() ? Up()->CallerContext() : nullptr; }

 private:
  static void SetWindowMember(IDispatchEx* window, const char16_t* name, IDispatchEx* value) {
    if (!value) return;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = value;
    SetWindowValue(window, name, &v);
  }
  DocState* parent_;
  int depth_;
  Document* doc_ = nullptr;
  IDispatch* browser_ = nullptr;
  std::u16string name_;  // the frame element's name
  std::weak_ptr<DocState::FrameSlot> slot_;
};

namespace {

DocState* TopOf(DocState* d) {
  while (const auto* site = dynamic_cast<FrameSite*>(d->site)) d = site->parent();
  return d;
}

}  // namespace

struct DocState::FrameSlot {
  FrameSlot(DocState* parent, int depth, Node* el) : element(el), site(parent, depth), doc(&site) {
    element->AddRef();
    browser = new FrameBrowser(&doc, el->Attr(u"name"));
    site.SetDocument(&doc, browser, el->Attr(u"name"));
  }
  // The frame's own navigation: asked, loaded, then completed (its frames first).
  void Navigate(const std::u16string& url) {
    DocumentSite* up = site.Up();
    if (!up || !up->OnFrameNavigate(browser, url)) return;
    DocState::Depth busy(site.parent());
    Load(url, true);
  }
  // Loads the frame's page; a web page that did not come with the page
  // above arrives later, and its completion is told then.
  void Load(const std::u16string& url, bool navigation) {
    site.navigating = navigation;
    std::weak_ptr<FrameSlot> self = site.Slot();
    doc.NavigateThen(url, [self, url](LoadResult r, bool later) {
      if (std::shared_ptr<FrameSlot> slot = self.lock()) slot->Loaded(url, r, later);
    });
  }
  void Loaded(const std::u16string& url, LoadResult r, bool later) {
    const bool navigation = site.navigating;
    site.navigating = false;
    pending = false;
    DocumentSite* up = site.Up();
    if (!up) return;
    if (r != LoadResult::kOk) {
      // As at the top: a server's error page shows unless the host cancels.
      if (up->OnFrameNavigateError(browser, url, doc.FailureStatus()) || !site.Up() || !doc.ShowErrorPage()) return;
      if (!(up = site.Up())) return;
    }
    // A page loaded with the page above completes with it.
    if (!navigation && !later) return;
    for (auto& f : doc.Frames()) {
      up->OnFrameEvent(DISPID_DOCUMENTCOMPLETE, f.browser, f.url);
      f.browser->Release();
      if (!(up = site.Up())) return;
    }
    up->OnFrameEvent(DISPID_DOCUMENTCOMPLETE, browser, doc.Url());
  }
  ~FrameSlot() {
    doc.Unload();
    browser->Detach();
    browser->Release();
    element->Release();
  }
  FrameSlot(const FrameSlot&) = delete;
  FrameSlot& operator=(const FrameSlot&) = delete;
  Node* element;
  FrameSite site;
  Document doc;
  FrameBrowser* browser;
  bool pending = true;  // its page is on the way
};

void FrameSite::OnNavigate(const std::u16string& url) {
  std::weak_ptr<DocState::FrameSlot> slot = slot_;
  plat::user::PostToThread(GetCurrentThreadId(), [slot, url] {
    // A frame whose page unloaded meanwhile is gone.
    if (std::shared_ptr<DocState::FrameSlot> s = slot.lock()) s->Navigate(url);
  });
}

int DocState::FrameDepth() const {
  const auto* site = dynamic_cast<const FrameSite*>(this->site);
  return site ? site->depth() : 0;
}

void DocState::LoadFrame(Node* element) {
  // A tree parsed without a realm (no live page) loads nothing.
  if (closed || !element || !realm) return;
  if (std::any_of(frames.begin(), frames.end(), [&](const auto& f) { return f->element == element; })) return;
  const int depth = FrameDepth() + 1;
  if (depth > kMaxFrameDepth) {
    TopOf(this)->LogOnce(u"frames nested deeper than 16 levels");
    return;
  }
  std::u16string src = element->Attr(u"src");
  const std::u16string target = src.empty() ? std::u16string(u"about:blank") : ResolveUrl(BaseUrl(), src);
  auto slot = std::make_shared<FrameSlot>(this, depth, element);
  slot->site.SetSlot(slot);
  frames.push_back(slot);
  DefineFrameIndexes();
  Depth busy(this);
  // A frame named in a web page's markup came with the page.
  slot->doc.ShareWebParts(prefetched);
  slot->Load(target, false);
}

bool DocState::HasFrame(const Node* element) const {
  return std::any_of(frames.begin(), frames.end(), [&](const auto& f) { return f->element == element; });
}

std::vector<Node*> DocState::FrameElements() const {
  std::vector<Node*> all, out;
  if (root) root->Collect(u"*", all);
  for (Node* n : all)
    if ((n->tag == u"iframe" || n->tag == u"frame") && HasFrame(n)) out.push_back(n);
  return out;
}

HRESULT DocState::FrameWindow(Node* element, VARIANT* out) {
  for (const auto& f : frames)
    if (f->element == element) {
      IDispatchEx* w = nullptr;
      f->doc.GetWindow(&w);
      SetDispatch(out, w);
      if (w) w->Release();
      return S_OK;
    }
  SetDispatch(out, nullptr);
  return S_OK;
}

void DocState::UnloadFrames() {
  std::vector<std::shared_ptr<FrameSlot>> old;
  old.swap(frames);
  old.clear();
}

void DocState::StopFrameFetches() {
  for (const auto& f : frames) f->doc.StopFetches();
}

void DocState::CollectFrames(std::vector<Document::FrameInfo>& out) const {
  for (const auto& f : frames) {
    if (f->pending) continue;  // completes when its page arrives
    std::vector<Document::FrameInfo> inner = f->doc.Frames();
    out.insert(out.end(), inner.begin(), inner.end());
    f->browser->AddRef();
    out.push_back({f->browser, f->doc.Url()});
  }
}

}  // namespace plat::browser
