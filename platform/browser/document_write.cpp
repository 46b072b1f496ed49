// document.write while the page parses, and the onbeforeunload question of
// the unload command.
#include "platform/browser/dom.h"

#include <algorithm>

namespace plat::browser {

bool DocState::Write(const std::u16string& text) {
  if (closed || !parsing || !writeScript) return false;
  Node* parent = writeScript->parent;
  if (!parent) return false;  // the script took itself out of the page
  Node* anchor = writeAfter && writeAfter->parent == parent ? writeAfter : writeScript;
  // The new nodes go before the node that followed the anchor: writes of
  // scripts they carry land after them and before the next ones.
  const auto at = std::find(parent->kids.begin(), parent->kids.end(), anchor);
  Node* ref = at != parent->kids.end() && at + 1 != parent->kids.end() ? *(at + 1) : nullptr;
  if (ref) ref->AddRef();
  parent->AddRef();
  Depth busy(this);
  bool clean = true;
  std::vector<Node*> nodes = ParseFragmentIn(*this, text, parent->tag, &clean);
  // Scripts written here run in their place, as the parser's own do.
  ++writing;
  struct Written {
    int& n;
    ~Written() { --n; }
  } written{writing};
  if (!clean) LogOnce(u"document.write of unbalanced markup");
  for (Node* n : nodes) {
    // Scripts in the text run when they join the page.
    std::vector<Node*> scripts;
    n->Collect(u"script", scripts);
    if (n->tag == u"script") scripts.push_back(n);
    for (Node* s : scripts) s->scriptStarted = false;
    if (ref && ref->parent != parent) {
      ref->Release();
      ref = nullptr;
    }
    if (closed || !parent->Connected() || FAILED(parent->InsertBefore(n, ref))) {
      if (!closed) LogOnce(u"document.write beyond the nesting limit");
      for (Node* s : scripts) s->scriptStarted = true;
    }
    n->Release();
  }
  if (!closed && writeScript && writeScript->parent == parent) {
    const auto end = ref && ref->parent == parent ? std::find(parent->kids.begin(), parent->kids.end(), ref)
                                                  : parent->kids.end();
    writeAfter = end != parent->kids.begin() ? *(end - 1) : writeScript;
  }
  if (ref) ref->Release();
  parent->Release();
  return true;
}

bool DocState::BeforeUnload(std::u16string* message) {
  message->clear();
  if (closed || !global) return false;
  Depth busy(this);
  auto* ev = new EventObj();
  VARIANT type;
  SetText(&type, u"beforeunload");
  ev->SetField(u"type", &type);
  VariantClear(&type);
  events.push_back(ev);
  std::vector<IDispatch*> handlers;
  IDispatch* own = MemberOf(global, u"onbeforeunload");
  if (!own && root) {
    // <body onbeforeunload="..."> is the window's handler.
    std::vector<Node*> bodies;
    root->Collect(u"body", bodies);
    if (!bodies.empty()) HandlerOf(bodies[0], u"beforeunload", &own);
  }
  if (own) handlers.push_back(own);
  if (host) {
    const auto it = host->attached.find(u"beforeunload");
    if (it != host->attached.end())
      for (IDispatch* f : it->second) {
        f->AddRef();
        handlers.push_back(f);
      }
  }
  bool asks = false;
  for (IDispatch* f : handlers) {
    VARIANT r;
    if (Invoke(f, global, ev, &r) && r.vt != VT_EMPTY && r.vt != VT_NULL) {
      *message = ToText(&r);
      asks = true;
    }
    VariantClear(&r);
    f->Release();
  }
  // A text left in event.returnValue asks too.
  const VARIANT* left = ev->SlotValue(u"returnValue", true);
  if (!asks && left && left->vt != VT_EMPTY && left->vt != VT_NULL && left->vt != VT_BOOL) {
    *message = ToText(left);
    asks = true;
  }
  if (!events.empty()) events.pop_back();
  ev->Release();
  return asks;
}

}  // namespace plat::browser
