// Elements, text nodes and the document node: members, tree operations,
// innerText and innerHTML, and element collections.
#include "platform/browser/dom.h"
#include "platform/browser/input.h"
#include "platform/browser/layout.h"
#include "platform/browser/style_tree.h"

#include <plat/guids.h>

#include <algorithm>

namespace plat::browser {

namespace {

// These numbers tie a row in a member table to its case in Get, Put or Call. The groups start at
// fixed values, and the element group ends at kElAll, 77, so only 78 and 79 are free before kBody
// at 80. DocumentGet and DocumentCall hand ids from kWrite, 120, upward to Unsupported, so a new
// document member needs a number below 120 or a test ahead of that check, as kActiveElement (213)
// has.
enum : DISPID {
  // every node
  kNodeType = 1, kNodeName, kParentNode, kChildNodes, kFirstChild, kLastChild, kNextSibling, kPreviousSibling,
  kOwnerDocument, kAppendChild, kInsertBefore, kRemoveChild, kReplaceChild, kContains, kGetElementsByTagName,
  kAttachEvent, kDetachEvent, kFireEvent, kNodeValue, kCloneNode, kHasChildNodes, kImgWidth, kImgHeight,
  kImgComplete,
  // elements
  kId = 40, kClassName, kTagName, kParentElement, kChildren, kDocumentProp, kInnerText, kInnerHtml, kOuterHtml,
  kGetAttribute, kSetAttribute, kRemoveAttribute, kUniqueId, kTitle, kTextProp, kSrc, kType, kLanguage, kDefer,
  kHtmlFor, kEvent, kData, kElReadyState, kValue, kChecked, kDefaultChecked, kName, kForm, kElements, kSubmit,
  kSelect, kOptions, kSelectedIndex, kSelected, kContentWindow, kInsertAdjacentHtml, kClick, kElAll,
  // document
  kBody = 80, kDocumentElement, kAll, kGetElementById, kGetElementsByName, kScripts, kCreateElement,
  kCreateTextNode, kCreateEventObject, kReadyState, kParentWindow, kScript, kUrl, kDocTitle, kCookie, kForms,
  kLocation, kAnchors, kCreateDocumentFragment,
  // members the engine does not offer: they throw "not supported: <name>"
  kWrite = 120, kWriteln, kExecCommand, kSelection, kElementFromPoint,
  // element styles and behaviours
  kCurrentStyle = 160, kAddBehavior, kRemoveBehavior, kStyleObject,
  // element geometry
  kOffsetLeft = 180, kOffsetTop, kOffsetWidth, kOffsetHeight, kOffsetParent, kClientLeft, kClientTop, kClientWidth,
  kClientHeight, kScrollLeft, kScrollTop, kScrollWidth, kScrollHeight, kGetBoundingClientRect, kSetCapture,
  kReleaseCapture,
  // focus
  kFocus = 210, kBlur, kTabIndex, kActiveElement,
  // scrolling to elements
  kScrollIntoView = 220,
};

// Shorthand for the third column of the member tables: readable, readable and writable, callable.
constexpr unsigned char G = DispObj::kGet, GP = DispObj::kGet | DispObj::kPut, C = DispObj::kCall;

// A new element member needs a row here, an id in the enum and a case in Get, Put or Call to match
// its flags; without the case the call ends in DISP_E_MEMBERNOTFOUND. Text, comment and fragment
// nodes are given this table too, so the cases must cope with nodes that are not elements.
const std::vector<DispObj::Member> kElementMembers = {
    {u"nodeType", kNodeType, G}, {u"nodeName", kNodeName, G}, {u"parentNode", kParentNode, G},
    {u"childNodes", kChildNodes, G}, {u"firstChild", kFirstChild, G}, {u"lastChild", kLastChild, G},
    {u"nextSibling", kNextSibling, G}, {u"previousSibling", kPreviousSibling, G},
    {u"ownerDocument", kOwnerDocument, G}, {u"appendChild", kAppendChild, C}, {u"insertBefore", kInsertBefore, C},
    {u"removeChild", kRemoveChild, C}, {u"replaceChild", kReplaceChild, C}, {u"contains", kContains, C},
    {u"getElementsByTagName", kGetElementsByTagName, C}, {u"attachEvent", kAttachEvent, C},
    {u"detachEvent", kDetachEvent, C}, {u"fireEvent", kFireEvent, C}, {u"nodeValue", kNodeValue, GP},
    {u"cloneNode", kCloneNode, C}, {u"hasChildNodes", kHasChildNodes, C},
    {u"insertAdjacentHTML", kInsertAdjacentHtml, C}, {u"click", kClick, C}, {u"all", kElAll, G},
    {u"id", kId, GP}, {u"className", kClassName, GP}, {u"tagName", kTagName, G},
    {u"parentElement", kParentElement, G}, {u"children", kChildren, G}, {u"document", kDocumentProp, G},
    {u"innerText", kInnerText, GP}, {u"innerHTML", kInnerHtml, GP}, {u"outerHTML", kOuterHtml, G},
    {u"getAttribute", kGetAttribute, C}, {u"setAttribute", kSetAttribute, C},
    {u"removeAttribute", kRemoveAttribute, C}, {u"uniqueID", kUniqueId, G}, {u"title", kTitle, GP},
    {u"text", kTextProp, GP}, {u"src", kSrc, GP}, {u"type", kType, GP}, {u"language", kLanguage, GP},
    {u"defer", kDefer, GP}, {u"htmlFor", kHtmlFor, GP}, {u"event", kEvent, GP}, {u"data", kData, GP},
    {u"readyState", kElReadyState, G}, {u"currentStyle", kCurrentStyle, G}, {u"addBehavior", kAddBehavior, C},
    {u"removeBehavior", kRemoveBehavior, C}, {u"style", kStyleObject, G},
    {u"offsetLeft", kOffsetLeft, G}, {u"offsetTop", kOffsetTop, G}, {u"offsetWidth", kOffsetWidth, G},
    {u"offsetHeight", kOffsetHeight, G}, {u"offsetParent", kOffsetParent, G}, {u"clientLeft", kClientLeft, G},
    {u"clientTop", kClientTop, G}, {u"clientWidth", kClientWidth, G}, {u"clientHeight", kClientHeight, G},
    {u"scrollLeft", kScrollLeft, GP}, {u"scrollTop", kScrollTop, GP}, {u"scrollWidth", kScrollWidth, G},
    {u"scrollHeight", kScrollHeight, G}, {u"getBoundingClientRect", kGetBoundingClientRect, C},
    {u"setCapture", kSetCapture, C}, {u"releaseCapture", kReleaseCapture, C}, {u"focus", kFocus, C},
    {u"blur", kBlur, C}, {u"tabIndex", kTabIndex, GP}, {u"scrollIntoView", kScrollIntoView, C},
};

// Form elements add their own members (FORM, INPUT, TEXTAREA, SELECT, OPTION, BUTTON).
const std::vector<DispObj::Member> kFormMembers = [] {
  // The copy is taken during static initialisation, which runs top to bottom within one source
  // file. kElementMembers must therefore stay defined above this list; moved below, it would be
  // copied before it was constructed.
  std::vector<DispObj::Member> m = kElementMembers;
  // The six form tags share this one list, so a member can be asked of a tag it does not suit. The
  // cases in Get deal with that: selectedIndex on anything but a SELECT answers -1, and options on
  // an INPUT with no OPTION inside is an empty collection.
  m.insert(m.end(), {{u"value", kValue, GP}, {u"checked", kChecked, GP}, {u"defaultChecked", kDefaultChecked, GP},
                     {u"name", kName, GP}, {u"form", kForm, G}, {u"elements", kElements, G}, {u"submit", kSubmit, C},
                     {u"select", kSelect, C}, {u"options", kOptions, G}, {u"selectedIndex", kSelectedIndex, GP},
                     {u"selected", kSelected, GP}});
  return m;
}();

// Pictures (IMG) add their size and whether they have arrived.
const std::vector<DispObj::Member> kImageMembers = [] {
  // Like the form list, this depends on kElementMembers being defined earlier in the file.
  std::vector<DispObj::Member> m = kElementMembers;
  m.insert(m.end(), {{u"width", kImgWidth, GP}, {u"height", kImgHeight, GP}, {u"complete", kImgComplete, G}});
  return m;
}();

// The comparison is exact, so the tag must be in lower case, as the Node constructor stores it.
bool IsFormTag(const std::u16string& tag) {
  return tag == u"form" || tag == u"input" || tag == u"textarea" || tag == u"select" || tag == u"option" ||
         tag == u"button";
}

// The members the engine does not offer have rows here as well. The name then resolves to an id,
// the access reaches Unsupported, and Unsupported takes the name for its error text from the row.
const std::vector<DispObj::Member> kDocumentMembers = {
    {u"nodeType", kNodeType, G}, {u"nodeName", kNodeName, G}, {u"parentNode", kParentNode, G},
    {u"childNodes", kChildNodes, G}, {u"firstChild", kFirstChild, G}, {u"lastChild", kLastChild, G},
    {u"appendChild", kAppendChild, C}, {u"insertBefore", kInsertBefore, C}, {u"removeChild", kRemoveChild, C},
    {u"getElementsByTagName", kGetElementsByTagName, C}, {u"attachEvent", kAttachEvent, C},
    {u"detachEvent", kDetachEvent, C}, {u"fireEvent", kFireEvent, C}, {u"body", kBody, G},
    {u"documentElement", kDocumentElement, G}, {u"all", kAll, G}, {u"getElementById", kGetElementById, C},
    {u"getElementsByName", kGetElementsByName, C}, {u"scripts", kScripts, G},
    {u"createElement", kCreateElement, C}, {u"createTextNode", kCreateTextNode, C},
    {u"createEventObject", kCreateEventObject, C}, {u"readyState", kReadyState, G},
    {u"parentWindow", kParentWindow, G}, {u"Script", kScript, G}, {u"URL", kUrl, G}, {u"title", kDocTitle, GP},
    {u"cookie", kCookie, GP}, {u"forms", kForms, G}, {u"location", kLocation, GP},
    {u"contains", kContains, C}, {u"write", kWrite, C}, {u"writeln", kWriteln, C},
    {u"execCommand", kExecCommand, C}, {u"selection", kSelection, G}, {u"elementFromPoint", kElementFromPoint, C},
    {u"activeElement", kActiveElement, G}, {u"anchors", kAnchors, G},
    {u"createDocumentFragment", kCreateDocumentFragment, C}, {u"hasChildNodes", kHasChildNodes, C},
};

const char16_t* const kVoid[] = {u"area", u"base", u"br", u"col", u"embed", u"hr", u"img", u"input",
                                 u"link", u"meta", u"param", u"source", u"track", u"wbr"};
// Elements that cannot have content. SerializeTo gives them no end tag, and innerHTML and the
// inside positions of insertAdjacentHTML are refused for them with E_INVALIDARG.
bool IsVoid(const std::u16string& tag) {
  return std::any_of(std::begin(kVoid), std::end(kVoid), [&](const char16_t* t) { return tag == t; });
}

const char16_t* const kBlocks[] = {u"address", u"blockquote", u"body", u"center", u"dd", u"div", u"dl", u"dt",
                                   u"fieldset", u"form", u"h1", u"h2", u"h3", u"h4", u"h5", u"h6", u"hr",
                                   u"li", u"ol", u"p", u"pre", u"table", u"tr", u"ul", u"html"};
// Decides where TextTo puts line breaks; it has no say in the layout. BR is not listed because
// TextTo treats it on its own.
bool IsBlock(const std::u16string& tag) {
  return std::any_of(std::begin(kBlocks), std::end(kBlocks), [&](const char16_t* t) { return tag == t; });
}

// Turns a script argument into a node, or null when it is not an object, is a null object, or is
// an engine object of another kind. The result is used as a borrowed pointer: nothing is released
// here, and a caller that needs the node to outlast a removal takes its own reference.
Node* AsNode(const VARIANT* v) {
  if (!v || (v->vt != VT_DISPATCH && v->vt != VT_UNKNOWN) || !v->punkVal) return nullptr;
  void* p = nullptr;
  if (FAILED(v->punkVal->QueryInterface(IID_IEngineObject, &p)) || !p) return nullptr;
  // The void pointer must have been made from a DispObj pointer, since the static_cast only
  // reinterprets it. The dynamic_cast then sorts nodes from other engine objects such as
  // collections and events.
  return dynamic_cast<Node*>(static_cast<DispObj*>(p));
}

// The counterpart of AsNode for event objects, with the same borrowed result; fireEvent adds a
// reference before it uses the event.
EventObj* AsEvent(const VARIANT* v) {
  if (!v || (v->vt != VT_DISPATCH && v->vt != VT_UNKNOWN) || !v->punkVal) return nullptr;
  void* p = nullptr;
  if (FAILED(v->punkVal->QueryInterface(IID_IEngineObject, &p)) || !p) return nullptr;
  return dynamic_cast<EventObj*>(static_cast<DispObj*>(p));
}

void SetNode(VARIANT* out, Node* n) { SetDispatch(out, n); }

// Text and attribute values escape different characters. In text the angle brackets become
// entities and a double quote stays; in an attribute the quote must become an entity, because
// SerializeTo puts the value between double quotes, and the brackets stay. The ampersand and the
// no-break space are replaced in both.
void EscapeInto(std::u16string& out, const std::u16string& s, bool attr) {
  for (char16_t c : s) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += attr ? u"<" : u"&lt;"; break;
      case u'>': out += attr ? u">" : u"&gt;"; break;
      case u'"': out += attr ? u"&quot;" : u"\""; break;
      case u'\xA0': out += u"&nbsp;"; break;
      default: out += c;
    }
  }
}

// getBoundingClientRect's answer: the border box in the viewport.
class BoundingRect final : public DispObj {
 public:
  // The rectangle is copied, so the object keeps the place measured at the time of the call and
  // does not follow later scrolling or layout.
  explicit BoundingRect(const RECT& r) : r_(r) {}
  const std::vector<Member>& Members() const override {
    static const std::vector<Member> members = {{u"left", 1, G}, {u"top", 2, G}, {u"right", 3, G},
                                                {u"bottom", 4, G}, {u"width", 5, G}, {u"height", 6, G}};
    return members;
  }
  HRESULT Get(DISPID id, VARIANT* out) override {
    switch (id) {
      case 1: SetLong(out, r_.left); return S_OK;
      case 2: SetLong(out, r_.top); return S_OK;
      case 3: SetLong(out, r_.right); return S_OK;
      case 4: SetLong(out, r_.bottom); return S_OK;
      // The difference is taken in 64 bits because it may not fit a LONG: left -2000000000 and
      // right 2000000000 give 4000000000, which is clamped to 2147483647. The height below works
      // the same way.
      case 5: SetLong(out, static_cast<LONG>(std::clamp<long long>(static_cast<long long>(r_.right) - r_.left,
                                                                      INT32_MIN, INT32_MAX))); return S_OK;
      case 6: SetLong(out, static_cast<LONG>(std::clamp<long long>(static_cast<long long>(r_.bottom) - r_.top,
                                                                      INT32_MIN, INT32_MAX))); return S_OK;
    }
    return DispObj::Get(id, out);
  }

 private:
  RECT r_;
};

// The names that stand for the same attribute.
std::u16string AttrName(const std::u16string& name) {
  if (EqualNoCase(name, u"className")) return u"class";
  if (EqualNoCase(name, u"htmlFor")) return u"for";
  return name;
}

}  // namespace

// ---- collections ----

Collection::Collection(DocState* doc, std::vector<Node*> items) : doc_(doc), items_(std::move(items)) {
  for (Node* n : items_) n->AddRef();
}

Collection::~Collection() {
  for (Node* n : items_) n->Release();
}

namespace {
enum : DISPID { kLength = 1, kItem, kTags, kNamedItem };
}

const std::vector<DispObj::Member>& Collection::Members() const {
  static const std::vector<Member> members = {
      {u"length", kLength, G}, {u"item", kItem, C}, {u"tags", kTags, C}, {u"namedItem", kNamedItem, C}};
  return members;
}

// Gives ids to names that are not in the member table. Up to nine digits make an index, so "12" is
// item 12 if there are that many; anything else must be the id or name of an item. An unmatched
// name is reported as unknown, not as an empty value.
HRESULT Collection::ResolveExtra(const std::u16string& name, DISPID* id) {
  if (name.empty()) return DISP_E_UNKNOWNNAME;
  // With at most nine digits the index is no more than 999999999, so the sum below cannot
  // overflow. A longer run of digits is looked up as a name.
  if (name.size() > 9 || std::any_of(name.begin(), name.end(), [](char16_t c) { return c < u'0' || c > u'9'; })) {
    // all["id"]: an item's id or name, as item() looks it up.
    if (std::none_of(items_.begin(), items_.end(),
                     [&](Node* n) { return n->Id() == name || n->Attr(u"name") == name; }))
      return DISP_E_UNKNOWNNAME;
    // Names are only appended to names_, and a known name is used again, so an id that has been
    // handed out keeps standing for the same name.
    auto known = std::find(names_.begin(), names_.end(), name);
    if (known == names_.end()) known = names_.insert(names_.end(), name);
    *id = kNameBase + static_cast<DISPID>(known - names_.begin());
    return S_OK;
  }
  // Builds the number digit by digit: "12" gives 1, then 1 * 10 + 2 = 12.
  size_t index = 0;
  for (char16_t c : name) index = index * 10 + static_cast<size_t>(c - u'0');
  if (index >= items_.size()) return DISP_E_UNKNOWNNAME;
  *id = kIndexBase + static_cast<DISPID>(index);
  return S_OK;
}

// Answers length, then ids given out for names, then ids given out for indexes. Names are tested
// before indexes so that an id belonging to a known name is not read as a position.
HRESULT Collection::Get(DISPID id, VARIANT* out) {
  if (id == kLength) {
    SetLong(out, static_cast<LONG>(items_.size()));
    return S_OK;
  }
  if (id >= kNameBase && static_cast<size_t>(id - kNameBase) < names_.size()) {
    // Lookup takes script arguments, so the remembered name is wrapped as a one-argument call. The
    // search runs again at each read, so an item whose id has changed since the name was resolved
    // is judged by its present id. The string made here is freed by VariantClear once Lookup is
    // done.
    VARIANT key;
    VariantInit(&key);
    key.vt = VT_BSTR;
    const std::u16string& name = names_[static_cast<size_t>(id - kNameBase)];
    key.bstrVal = SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
    DISPPARAMS one{&key, nullptr, 1, 0};
    const HRESULT hr = Lookup(Args(&one), out);
    VariantClear(&key);
    return hr;
  }
  if (id >= kIndexBase) {
    const size_t i = static_cast<size_t>(id - kIndexBase);
    if (i >= items_.size()) return DISP_E_MEMBERNOTFOUND;
    SetNode(out, items_[i]);
    return S_OK;
  }
  return DISP_E_MEMBERNOTFOUND;
}

// The common path of item, namedItem, calling the collection itself, and reads by name. A key that
// is not a string is a position; a string is matched against id and name, even when it consists of
// digits. A missing key, a position out of range or a name without a match answers null and still
// succeeds.
HRESULT Collection::Lookup(const Args& args, VARIANT* out) {
  const VARIANT* key = args[0];
  if (IsMissing(key)) {
    out->vt = VT_NULL;
    return S_OK;
  }
  if (key->vt != VT_BSTR) {
    const LONG i = ToLong(key, -1);
    if (i < 0 || static_cast<size_t>(i) >= items_.size()) {
      out->vt = VT_NULL;
      return S_OK;
    }
    SetNode(out, items_[i]);
    return S_OK;
  }
  const std::u16string name = ToText(key);
  std::vector<Node*> hits;
  for (Node* n : items_)
    if (n->Id() == name || n->Attr(u"name") == name) hits.push_back(n);
  // The second argument picks one of the matches: with three items named "a", all("a", 2) is the
  // third and all("a", 3) is null.
  if (args.size() > 1 && !IsMissing(args[1])) {  // all(name, i)
    const LONG i = ToLong(args[1], -1);
    if (i < 0 || static_cast<size_t>(i) >= hits.size()) {
      out->vt = VT_NULL;
      return S_OK;
    }
    SetNode(out, hits[i]);
    return S_OK;
  }
  if (hits.empty()) {
    out->vt = VT_NULL;
  } else if (hits.size() == 1) {
    SetNode(out, hits[0]);
  } else {
    // Several items may share a name, and then script gets them all as a new collection. The
    // Release drops the reference that came with new, leaving the result's own to keep the object
    // alive.
    auto* c = new Collection(doc_, hits);
    SetDispatch(out, c);
    c->Release();
  }
  return S_OK;
}

HRESULT Collection::Call(DISPID id, const Args& args, VARIANT* out) {
  switch (id) {
    // DISPID_VALUE is the collection called like a function, so all(0) and all.item(0) take the
    // same path.
    case DISPID_VALUE:
    case kItem:
    case kNamedItem: return Lookup(args, out);
    case kTags: {
      // Nodes store their tag in lower case, so the argument is lowered before the comparison.
      const std::u16string tag = Lower(ToText(args[0]));
      std::vector<Node*> hits;
      for (Node* n : items_)
        if (n->tag == tag) hits.push_back(n);
      auto* c = new Collection(doc_, hits);
      SetDispatch(out, c);
      c->Release();
      return S_OK;
    }
  }
  return DISP_E_MEMBERNOTFOUND;
}

// ---- nodes ----

Node::Node(DocState* d, Type t, std::u16string tagOrText) : doc(d), type(t) {
  if (t == kElement)
    tag = Lower(std::move(tagOrText));
  else
    text = std::move(tagOrText);
}

// Script may still hold children of a dying node, so each child's parent pointer is cleared before
// the tree's reference to it is released; otherwise the child would be left pointing at freed
// memory.
Node::~Node() {
  // The document's list of behaviour holders has plain pointers, so this node must take itself out
  // before it goes.
  if (behaviorHolder && doc) {
    auto& holders = doc->behaviorHolders;
    holders.erase(std::remove(holders.begin(), holders.end(), this), holders.end());
  }
  for (Node* k : kids) {
    k->parent = nullptr;
    k->Release();
  }
  Scrub();
  ElementEventsFree(this);
}

// elementFace_ is part of this node and not a separate object, so the reference is added to the
// node. Nodes that are not elements do not offer IHTMLElement.
HRESULT Node::QueryInterface(REFIID riid, void** out) {
  if (riid == IID_IHTMLElement && type == kElement) {
    if (!out) return E_POINTER;
    *out = static_cast<IHTMLElement*>(&elementFace_);
    AddRef();
    return S_OK;
  }
  if (type == kElement && ElementEventsQuery(this, riid, out)) return S_OK;
  return DispObj::QueryInterface(riid, out);
}

// Frame elements add the frame's window.
const std::vector<DispObj::Member> kFrameElementMembers = [] {
  std::vector<DispObj::Member> m = kElementMembers;
  m.push_back({u"contentWindow", kContentWindow, G});
  return m;
}();

// Picks the table by type first and then by tag, so the members script sees depend on the kind of
// element. Nodes with an empty tag, such as text, fall through to the plain element table.
const std::vector<DispObj::Member>& Node::Members() const {
  if (type == kDocument) return kDocumentMembers;
  if (tag == u"iframe" || tag == u"frame") return kFrameElementMembers;
  if (tag == u"img") return kImageMembers;
  return IsFormTag(tag) ? kFormMembers : kElementMembers;
}

// The nearest FORM above this node; the node itself is not considered, so a FORM outside any other
// answers null.
Node* Node::FormOf() const {
  for (Node* p = parent; p; p = p->parent)
    if (p->tag == u"form") return p;
  return nullptr;
}

std::vector<Node*> Node::Options() {
  std::vector<Node*> out;
  Collect(u"option", out);
  return out;
}

// The first OPTION that carries a selected attribute, whatever its value. With none marked, a list
// with options answers 0, its first option, but one with the multiple attribute answers -1, as
// does an empty list.
LONG Node::SelectedIndex() {
  const std::vector<Node*> options = Options();
  for (size_t i = 0; i < options.size(); ++i)
    if (options[i]->FindSlot(u"selected", false) >= 0) return static_cast<LONG>(i);
  return options.empty() || FindSlot(u"multiple", false) >= 0 ? -1 : 0;
}

// The value by kind of field: a TEXTAREA joins its text children, an OPTION without a value
// attribute uses its text, and a SELECT asks its selected OPTION, or is empty without one. The
// call on the option goes no deeper, since an OPTION does not pass the question on.
std::u16string Node::FieldValue() {
  // A TEXTAREA's content is raw text: its value keeps line breaks and spaces.
  if (tag == u"textarea") {
    std::u16string s;
    for (const Node* k : kids)
      if (k->type == kText) s += k->text;
    return s;
  }
  if (tag == u"option") return FindSlot(u"value", false) >= 0 ? Attr(u"value") : InnerText();
  if (tag == u"select") {
    const std::vector<Node*> options = Options();
    const LONG i = SelectedIndex();
    return i >= 0 && i < static_cast<LONG>(options.size()) ? options[static_cast<size_t>(i)]->FieldValue()
                                                           : std::u16string();
  }
  // Without a value attribute a checkbox or radio button has the value "on" and other inputs an
  // empty one. FindSlot is needed here because Attr gives an empty string both for a missing
  // attribute and for an empty one.
  if (tag == u"input" && FindSlot(u"value", false) < 0) {
    const std::u16string t = Lower(Attr(u"type"));
    return t == u"checkbox" || t == u"radio" ? u"on" : u"";
  }
  return Attr(u"value");
}

// Lets go of what ties the node to script: behaviours, handlers and object values. The destructor
// calls it, and it can be called on a node that lives on, since it leaves the maps empty and
// valid.
void Node::Scrub() {
  DetachBehaviors(this);
  ElementEventsDrop(this);
  // Both maps are emptied before anything is released. A Release can run foreign code that comes
  // back to this node, and that code must find empty maps and not a list in the middle of being
  // walked.
  std::map<std::u16string, std::vector<IDispatch*>> a;
  a.swap(attached);
  std::map<std::u16string, IDispatch*> c;
  c.swap(compiled);
  for (auto& [name, list] : a)
    for (IDispatch* f : list) f->Release();
  for (auto& [name, f] : c)
    if (f) f->Release();
  // Script-made values (functions, objects) go; markup attribute texts stay.
  for (Slot& s : bag)
    if (s.live && s.value.vt != VT_BSTR) {
      // The slot is marked dead before its value is cleared, for the same reason as with the maps.
      // It is not erased, so the other slots keep their positions.
      s.live = false;
      VariantClear(&s.value);
    }
}

// True when the topmost ancestor is the document node. A detached tree ends in an element or a
// fragment and is not connected.
bool Node::Connected() const {
  const Node* n = this;
  while (n->parent) n = n->parent;
  return n->type == kDocument;
}

// Finds where an element without a box of its own stands, as a box of zero height. It takes the
// top of the first laid-out element that follows in document order, climbing a level whenever the
// siblings run out. If nothing follows, it takes the lower inside edge of the nearest laid-out
// ancestor. False means that the node is detached or that no such box exists.
bool Node::FlowPlace(ElementGeometry* out) {
  if (!doc || !Connected()) return false;
  // Following nodes in document order, this subtree skipped.
  for (Node* at = this; at && at->type != kDocument; at = at->parent) {
    Node* up = at->parent;
    if (!up) break;
    const int index = at->IndexInParent();
    for (size_t i = static_cast<size_t>(index) + 1; i < up->kids.size(); ++i) {
      // Collect lists descendants only, so the sibling itself is put in front. It may be a text
      // node, which is why the type is checked below.
      std::vector<Node*> order{up->kids[i]};
      up->kids[i]->Collect(u"*", order);
      for (Node* n : order) {
        if (n->type != kElement || !ReadGeometry(*doc, n, out)) continue;
        out->client.bottom = out->client.top;
        return true;
      }
    }
  }
  // Nothing laid out follows, so the place is the end of the ancestor's content. The bottom border
  // is what remains of the height: with offsetHeight 100, clientTop 2 and clientHeight 95 it is 3,
  // and a box ending at 500 gives 497.
  for (Node* up = parent; up && up->type == kElement; up = up->parent) {
    if (!ReadGeometry(*doc, up, out)) continue;
    // The inside of the ancestor's bottom border.
    out->client.top = out->client.bottom - (out->offsetHeight - out->clientTop - out->clientHeight);
    out->client.bottom = out->client.top;
    return true;
  }
  return false;
}

// A node contains itself, and null is contained nowhere. InsertBefore relies on the first point to
// refuse putting a node inside its own subtree.
bool Node::Contains(const Node* other) const {
  for (const Node* n = other; n; n = n->parent)
    if (n == this) return true;
  return false;
}

// The position among the parent's children, or -1 for a node without a parent, which callers must
// check before they use it as an index.
int Node::IndexInParent() const {
  if (!parent) return -1;
  const auto it = std::find(parent->kids.begin(), parent->kids.end(), this);
  return static_cast<int>(it - parent->kids.begin());
}

// The number of ancestors: 0 for a node without a parent, 1 for its children.
int Node::Depth() const {
  int d = 0;
  for (const Node* n = parent; n; n = n->parent) ++d;
  return d;
}

// The number of levels below this node, 0 for a leaf. Together with Depth it tells how deep a
// subtree would reach at a new place.
int Node::Height() const {
  int h = 0;
  for (const Node* k : kids) h = std::max(h, k->Height() + 1);
  return h;
}

// The single way in for appendChild, insertBefore, replaceChild and insertAdjacentHTML. The checks
// come before any change, so a refused single node stays where it was. A null ref appends, and a
// child that already has a parent is moved.
HRESULT Node::InsertBefore(Node* child, Node* ref) {
  if (child && child->type == kFragment && child != this) {
    // A fragment's children move here in their order; the fragment stays, empty.
    if (ref && ref->parent != this) return E_INVALIDARG;
    // Holds the fragment while its children leave. Each pass takes the first child, and the
    // recursive call removes it from the fragment, which is what ends the loop. A failure stops
    // the move: children already moved stay here and the rest stay in the fragment.
    child->AddRef();
    HRESULT hr = S_OK;
    while (!child->kids.empty() && SUCCEEDED(hr)) hr = InsertBefore(child->kids.front(), ref);
    child->Release();
    return hr;
  }
  if (!child || child == this || child->Contains(this)) return E_INVALIDARG;
  // The sum is the depth of the deepest node after the insertion: under a parent at depth 3, a
  // child with two levels below it reaches 3 + 1 + 2 = 6, which must be below kMaxDepth. Many
  // methods here recurse over the tree, and this limit keeps their stack use bounded.
  if (Depth() + 1 + child->Height() >= kMaxDepth) return E_INVALIDARG;
  if (child->type == kDocument || (type != kElement && type != kDocument && type != kFragment)) return E_INVALIDARG;
  if (ref && ref->parent != this) return E_INVALIDARG;
  // Must come before Remove, which releases the old parent's reference and could otherwise destroy
  // the child. On success this reference is not released: it becomes the one that kids holds.
  child->AddRef();
  if (child->parent) child->parent->Remove(child);
  // Looked up only after the child has left its old place. When it moves within the same parent,
  // the removal shifts the list, and a position found earlier would be invalid.
  auto at = ref ? std::find(kids.begin(), kids.end(), ref) : kids.end();
  kids.insert(at, child);
  child->parent = this;
  if (doc) StylesChanged(*doc, child, StyleChange::kInserted);
  // Nodes added to a detached tree are not announced. That happens later, when the top of that
  // tree is inserted into the document.
  if (doc && Connected()) doc->Connected(child, true);
  return S_OK;
}

// Returns a copy without a parent, holding one reference that the caller must release or hand on.
// The children are linked directly and not through InsertBefore, since a detached copy has no
// styles to update and nothing to announce.
Node* Node::Clone(bool deep, int depth) const {
  auto* copy = new Node(doc, type, type == kElement ? tag : text);
  // Attributes and expandos that are plain values; handlers attached by
  // script, behaviours and objects stay with the original.
  for (const Slot& slot : bag)
    if (slot.live && slot.value.vt != VT_DISPATCH && slot.value.vt != VT_UNKNOWN)
      copy->SetSlot(slot.name, &slot.value, true);
  if (deep && depth < kMaxDepth)
    for (Node* k : kids) {
      Node* kid = k->Clone(true, depth + 1);
      copy->kids.push_back(kid);  // takes the new node's reference
      kid->parent = copy;
    }
  return copy;
}

// Takes a child out and releases the tree's reference to it, which may destroy it; a caller that
// still needs the node must hold its own. A node that is not a child is ignored.
void Node::Remove(Node* child) {
  const auto it = std::find(kids.begin(), kids.end(), child);
  if (it == kids.end()) return;
  // Sent while the child is still linked, so its old position can be read from the tree; after the
  // erase its parent and siblings could not be found from it.
  if (doc) StylesChanged(*doc, child, StyleChange::kRemoving);
  kids.erase(it);
  child->parent = nullptr;
  child->Release();
}

// The style notices go out for all children while the list is still whole. The list is then
// swapped away before the first Release, so code run by a release sees a node that is already
// empty.
void Node::RemoveAllChildren() {
  if (doc)
    for (Node* k : kids) StylesChanged(*doc, k, StyleChange::kRemoving);
  std::vector<Node*> old;
  old.swap(kids);
  for (Node* k : old) {
    k->parent = nullptr;
    k->Release();
  }
}

// Appends the matching descendants in document order: each element before its children, this node
// left out. The tag must be given in lower case, "*" takes every element, and out is added to, not
// cleared.
void Node::Collect(const std::u16string& lowerTag, std::vector<Node*>& out) {
  for (Node* k : kids) {
    if (k->type != kElement) continue;
    if (lowerTag == u"*" || k->tag == lowerTag) out.push_back(k);
    k->Collect(lowerTag, out);
  }
}

// Depth first in document order, so when several elements share an id the first one wins. The
// comparison is case sensitive, and this node itself is not tested.
Node* Node::FindById(const std::u16string& id) {
  for (Node* k : kids) {
    if (k->type != kElement) continue;
    if (k->Id() == id) return k;
    if (Node* n = k->FindById(id)) return n;
  }
  return nullptr;
}

// Finds the attribute ignoring case and gives its value as text. A missing attribute and an empty
// one look the same here; use FindSlot where the difference matters.
std::u16string Node::Attr(const char16_t* name) const {
  const VARIANT* v = SlotValue(name, false);
  return v ? ToText(v) : std::u16string();
}

// Adds the text of the children to out, folding white space as it goes. The state is the end of
// out itself, so folding works across node borders: "a " followed by " b" in another node gives "a
// b". SCRIPT and STYLE contents are left out.
void Node::TextTo(std::u16string& out) const {
  // Ends the line unless out is empty or already stands at a line start. Nested blocks that open
  // or close together thus make one break and not several.
  auto newline = [&out] {
    while (!out.empty() && out.back() == u' ') out.pop_back();
    if (!out.empty() && out.back() != u'\n') out += u"\r\n";
  };
  for (const Node* k : kids) {
    if (k->type == kText) {
      // Text directly inside a PRE is copied with its spaces and line breaks.
      if (tag == u"pre") {
        out += k->text;
        continue;
      }
      for (char16_t c : k->text) {
        // The no-break space is not in this list, so it is kept like a letter and is not folded.
        const bool space = c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
        if (!space) {
          out += c;
        } else if (!out.empty() && out.back() != u' ' && out.back() != u'\n') {
          out += u' ';
        }
      }
    } else if (k->type == kElement) {
      if (k->tag == u"script" || k->tag == u"style") continue;
      if (k->tag == u"br") {
        while (!out.empty() && out.back() == u' ') out.pop_back();
        // A BR adds a break without looking at what is there, so two in a row leave an empty line,
        // unlike the breaks around blocks.
        out += u"\r\n";
        continue;
      }
      const bool block = IsBlock(k->tag);
      if (block) newline();
      k->TextTo(out);
      if (block) newline();
    }
  }
}

// A text node answers its text untouched. For other nodes spaces and line breaks are trimmed at
// both ends, which also removes the break that TextTo leaves after a last block.
std::u16string Node::InnerText() const {
  if (type == kText) return text;
  std::u16string out;
  TextTo(out);
  while (!out.empty() && (out.back() == u' ' || out.back() == u'\n' || out.back() == u'\r')) out.pop_back();
  size_t lead = 0;
  while (lead < out.size() && (out[lead] == u' ' || out[lead] == u'\r' || out[lead] == u'\n')) ++lead;
  return out.substr(lead);
}

// Replaces the content with text nodes and a BR for each line break, without reading the value as
// markup. An empty value just empties the node.
void Node::SetInnerText(const std::u16string& value) {
  RemoveAllChildren();
  std::u16string run;
  // Turns the characters gathered so far into one text node. Empty runs make no node, so two
  // breaks in a row give two BR elements side by side. The reference from new passes to kids.
  auto flush = [&] {
    if (run.empty()) return;
    auto* t = new Node(doc, kText, run);
    kids.push_back(t);
    t->parent = this;
    run.clear();
  };
  for (size_t i = 0; i < value.size(); ++i) {
    const char16_t c = value[i];
    if (c == u'\r' || c == u'\n') {
      // A carriage return followed by a line feed is one break: "a", CR, LF, "b" becomes text, BR,
      // text.
      if (c == u'\r' && i + 1 < value.size() && value[i + 1] == u'\n') ++i;
      flush();
      Node* br = doc ? doc->CreateElement(u"br") : new Node(doc, kElement, u"br");
      kids.push_back(br);
      br->parent = this;
    } else {
      run += c;
    }
  }
  flush();
}

// Writes the node as markup. A document or fragment writes only its children, and SCRIPT and STYLE
// text goes out unescaped, because entities would change the meaning of the code in it.
void Node::SerializeTo(std::u16string& out) const {
  switch (type) {
    case kText:
      if (parent && (parent->tag == u"script" || parent->tag == u"style"))
        out += text;
      else
        EscapeInto(out, text, false);
      return;
    case kComment:
      out += u"<!--";
      out += text;
      out += u"-->";
      return;
    case kDocument:
    case kFragment:
      for (const Node* k : kids) k->SerializeTo(out);
      return;
    case kElement: break;
  }
  out += u'<';
  out += tag;
  for (const Slot& s : bag) {
    // Only live string values are written. Numbers, functions and objects that script has stored
    // on the element do not show up in the markup.
    if (!s.live || s.value.vt != VT_BSTR) continue;
    out += u' ';
    out += s.name;
    out += u"=\"";
    EscapeInto(out, ToText(&s.value), true);
    out += u'"';
  }
  out += u'>';
  if (IsVoid(tag)) return;
  for (const Node* k : kids) k->SerializeTo(out);
  out += u"</";
  out += tag;
  out += u'>';
}

std::u16string Node::InnerHtml() const {
  std::u16string out;
  for (const Node* k : kids) k->SerializeTo(out);
  return out;
}

std::u16string Node::OuterHtml() const {
  std::u16string out;
  SerializeTo(out);
  return out;
}

// Parses and checks first and removes the old children last, so markup that is refused for its
// depth leaves the content as it was. The depth rule is that of InsertBefore, with each height
// counted from this node: at depth 3, parsed nodes of height 2 reach 3 + 3 = 6.
HRESULT Node::SetInnerHtml(const std::u16string& html) {
  if (!doc || type != kElement) return E_FAIL;
  if (IsVoid(tag)) return E_INVALIDARG;
  std::vector<Node*> nodes = ParseFragment(*doc, html);
  int height = 0;
  for (Node* n : nodes) height = std::max(height, n->Height() + 1);
  if (Depth() + height >= kMaxDepth) {
    for (Node* n : nodes) n->Release();
    return E_INVALIDARG;
  }
  RemoveAllChildren();
  for (Node* n : nodes) {
    kids.push_back(n);  // takes the parser's reference
    n->parent = this;
  }
  // Runs after all the new nodes are linked, so the complete content is in place when the first of
  // them is announced.
  if (Connected())
    for (Node* n : nodes) doc->Connected(n, false);
  return S_OK;
}

namespace {
HRESULT InvokeForwarded(Node* element, DISPID id, WORD flags, DISPPARAMS* dp, VARIANT* out);
HRESULT PutForwarded(Node* element, DISPID id, const VARIANT* value);
}  // namespace

HRESULT Node::Get(DISPID id, VARIANT* out) {
  // Ids from kIndexBase upward were handed out by ResolveExtra for members of an attached
  // behaviour. They are tested first, since no case below knows them.
  if (id >= kIndexBase && type == kElement) return InvokeForwarded(this, id, DISPATCH_PROPERTYGET, nullptr, out);
  // The document's own members come first; DISP_E_MEMBERNOTFOUND means that the id belongs to the
  // members shared by all nodes, and the switch goes on with it.
  if (type == kDocument) {
    const HRESULT hr = DocumentGet(id, out);
    if (hr != DISP_E_MEMBERNOTFOUND) return hr;
  }
  switch (id) {
    case kNodeType: SetLong(out, type); return S_OK;
    case kNodeName:
      if (type != kElement) {
        SetText(out, type == kText      ? u"#text"
                     : type == kComment ? u"#comment"
                     : type == kFragment ? u"#document-fragment"
                                         : u"#document");
        return S_OK;
      }
      [[fallthrough]];
    case kTagName: {
      std::u16string u = tag;
      // Tags are stored in lower case but reported in upper case, so "div" is answered as "DIV".
      // Only the letters a to z are changed.
      for (auto& c : u)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
      SetText(out, type == kElement ? u : type == kComment ? u"!" : u"");
      return S_OK;
    }
    case kNodeValue:
    case kData:
      if (type == kText || type == kComment)
        SetText(out, text);
      else
        out->vt = VT_NULL;
      return S_OK;
    case kParentNode: SetNode(out, parent); return S_OK;
    case kParentElement: SetNode(out, parent && parent->type == kElement ? parent : nullptr); return S_OK;
    case kElAll:
    case kChildNodes:
    case kChildren: {
      std::vector<Node*> items;
      if (id == kElAll)
        Collect(u"*", items);
      else
        for (Node* k : kids)
          if (id == kChildNodes || k->type == kElement) items.push_back(k);
      // childNodes, children and all give a new snapshot at each read, so script that keeps one
      // does not see later changes to the tree.
      auto* c = new Collection(doc, items);
      SetDispatch(out, c);
      c->Release();
      return S_OK;
    }
    case kFirstChild: SetNode(out, kids.empty() ? nullptr : kids.front()); return S_OK;
    case kLastChild: SetNode(out, kids.empty() ? nullptr : kids.back()); return S_OK;
    case kNextSibling:
    case kPreviousSibling: {
      // A node without a parent gets -1 and so answers null for both siblings, as do the first and
      // last child on their outer side.
      const int i = IndexInParent();
      Node* n = nullptr;
      if (i >= 0) {
        const int j = id == kNextSibling ? i + 1 : i - 1;
        if (j >= 0 && j < static_cast<int>(parent->kids.size())) n = parent->kids[j];
      }
      SetNode(out, n);
      return S_OK;
    }
    case kOwnerDocument:
    case kDocumentProp: SetNode(out, doc && !doc->closed ? doc->root : nullptr); return S_OK;
    case kId: SetText(out, Id()); return S_OK;
    case kClassName: SetText(out, Attr(u"class")); return S_OK;
    case kTitle: SetText(out, Attr(u"title")); return S_OK;
    case kSrc: SetText(out, Attr(u"src")); return S_OK;
    case kImgWidth:
    case kImgHeight: {
      // As laid out (the content box), else the picture's own size, else
      // the attribute.
      ElementGeometry g;
      if (doc && ReadGeometry(*doc, this, &g)) {
        SetLong(out, id == kImgWidth ? g.clientWidth : g.clientHeight);
        return S_OK;
      }
      LONG w = 0, h = 0;
      if (doc) (void)ImageOf(*doc, this, &w, &h);
      const LONG own = id == kImgWidth ? w : h;
      SetLong(out, own > 0 ? own : ToLong(SlotValue(id == kImgWidth ? u"width" : u"height", false), 0));
      return S_OK;
    }
    case kImgComplete: {
      LONG w = 0, h = 0;
      SetBool(out, !doc || ImageOf(*doc, this, &w, &h));
      return S_OK;
    }
    case kType: SetText(out, Attr(u"type")); return S_OK;
    case kLanguage: SetText(out, Attr(u"language")); return S_OK;
    case kHtmlFor: SetText(out, Attr(u"for")); return S_OK;
    case kEvent: SetText(out, Attr(u"event")); return S_OK;
    // The presence of the attribute counts, whatever its value, with one exception: the text
    // "false" means not deferred.
    case kDefer: SetBool(out, FindSlot(u"defer", false) >= 0 && Attr(u"defer") != u"false"); return S_OK;
    case kInnerText: SetText(out, InnerText()); return S_OK;
    case kTextProp: {
      // For a SCRIPT the text is its source, joined from the text children as it stands. InnerText
      // would fold white space and line breaks and so change the code.
      std::u16string s;
      for (const Node* k : kids)
        if (k->type == kText) s += k->text;
      SetText(out, tag == u"script" ? s : InnerText());
      return S_OK;
    }
    case kInnerHtml: SetText(out, InnerHtml()); return S_OK;
    case kOuterHtml: SetText(out, OuterHtml()); return S_OK;
    case kElReadyState:
      // Only scripts pass through states; other nodes answer "complete". scriptDone is looked at
      // first, so a finished script is not reported as loading.
      SetText(out, tag != u"script" || scriptDone ? u"complete" : scriptStarted ? u"loading" : u"uninitialized");
      return S_OK;
    case kValue: SetText(out, FieldValue()); return S_OK;
    case kTabIndex: SetLong(out, ToLong(SlotValue(u"tabindex", false), 0)); return S_OK;
    case kContentWindow:
      if (doc) return doc->FrameWindow(this, out);
      SetDispatch(out, nullptr);
      return S_OK;
    case kOffsetLeft: case kOffsetTop: case kOffsetWidth: case kOffsetHeight: case kOffsetParent:
    case kClientLeft: case kClientTop: case kClientWidth: case kClientHeight: case kScrollLeft: case kScrollTop:
    case kScrollWidth: case kScrollHeight: {
      // Leaves the switch and ends in DISP_E_MEMBERNOTFOUND, so text nodes have no geometry
      // although their table lists these names.
      if (type != kElement) break;
      ElementGeometry g;
      // A failed read is no error for script: the members answer from g as it was declared, and
      // the call succeeds.
      if (doc) (void)ReadGeometry(*doc, this, &g);
      switch (id) {
        case kOffsetLeft: SetLong(out, g.offsetLeft); break;
        case kOffsetTop: SetLong(out, g.offsetTop); break;
        case kOffsetWidth: SetLong(out, g.offsetWidth); break;
        case kOffsetHeight: SetLong(out, g.offsetHeight); break;
        case kOffsetParent: SetNode(out, g.offsetParent); break;
        case kClientLeft: SetLong(out, g.clientLeft); break;
        case kClientTop: SetLong(out, g.clientTop); break;
        case kClientWidth: SetLong(out, g.clientWidth); break;
        case kClientHeight: SetLong(out, g.clientHeight); break;
        case kScrollLeft: SetLong(out, g.scrollLeft); break;
        case kScrollTop: SetLong(out, g.scrollTop); break;
        case kScrollWidth: SetLong(out, g.scrollWidth); break;
        default: SetLong(out, g.scrollHeight); break;
      }
      return S_OK;
    }
    case kCurrentStyle:
    case kStyleObject: {
      DispObj* style = id == kCurrentStyle ? MakeCurrentStyle(this) : MakeInlineStyle(this);
      SetDispatch(out, style);
      style->Release();
      return S_OK;
    }
    case kChecked:
    case kDefaultChecked:
    case kSelected:
      if (id == kSelected && tag == u"option" && parent) {
        // The select's first option counts as selected when none is marked.
        Node* select = parent;
        while (select && select->tag != u"select") select = select->parent;
        if (select) {
          const std::vector<Node*> options = select->Options();
          const LONG i = select->SelectedIndex();
          SetBool(out, i >= 0 && i < static_cast<LONG>(options.size()) && options[static_cast<size_t>(i)] == this);
          return S_OK;
        }
      }
      // checked and defaultChecked read the same attribute, and Put writes them to the same one,
      // so here the two do not differ. Presence alone counts.
      SetBool(out, FindSlot(id == kSelected ? u"selected" : u"checked", false) >= 0);
      return S_OK;
    case kName: SetText(out, Attr(u"name")); return S_OK;
    case kForm: SetNode(out, FormOf()); return S_OK;
    case kElements:
    case kOptions: {
      // Taken from all descendants in document order, so fields nested in tables or blocks are
      // found. An OPTION is listed under options but not under elements.
      std::vector<Node*> all, items;
      Collect(u"*", all);
      for (Node* n : all)
        if (id == kOptions ? n->tag == u"option"
                           : n->tag == u"input" || n->tag == u"select" || n->tag == u"textarea" || n->tag == u"button")
          items.push_back(n);
      auto* c = new Collection(doc, items);
      SetDispatch(out, c);
      c->Release();
      return S_OK;
    }
    case kSelectedIndex: SetLong(out, tag == u"select" ? SelectedIndex() : -1); return S_OK;
    case kUniqueId: {
      // The number is drawn from the document's counter at the first read and kept, so later reads
      // give the same answer. Zero stands for "not given yet"; number 7 reads "__id7".
      if (!unique && doc) unique = doc->nextUnique++;
      const std::string s = "__id" + std::to_string(unique);
      SetText(out, std::u16string(s.begin(), s.end()));
      return S_OK;
    }
  }
  return DISP_E_MEMBERNOTFOUND;
}

// Fires onpropertychange with the name of the changed property. The flag stops a handler that sets
// a property of the same element from starting the event again without end; changes to other
// elements still fire. The extra reference keeps the node alive until the flag is reset, even if a
// handler drops the last other one.
void Node::PropertyChanged(const std::u16string& name) {
  if (type != kElement || !doc || doc->closed || firingPropertyChange) return;
  AddRef();
  firingPropertyChange = true;
  auto* ev = new EventObj();
  VARIANT v;
  SetText(&v, name);
  ev->SetField(u"propertyName", &v);
  VariantClear(&v);
  if (doc && !doc->closed) doc->Fire(this, u"propertychange", ev);
  ev->Release();
  firingPropertyChange = false;
  Release();
}

// Lets script use the members of attached behaviours as if they were the element's own. The id
// stands for the name and not for a certain behaviour: forwarded only grows, and InvokeForwarded
// looks for a behaviour again at each use. Removing a behaviour therefore leaves the ids already
// handed out valid.
HRESULT Node::ResolveExtra(const std::u16string& name, DISPID* id) {
  if (type != kElement || behaviors.empty() || name.empty()) return DISP_E_UNKNOWNNAME;
  bool known = false;
  for (const Behavior& b : behaviors) {
    IDispatch* d = nullptr;
    if (FAILED(b.behavior->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d))) || !d) continue;
    LPOLESTR names[1] = {const_cast<LPOLESTR>(name.c_str())};
    DISPID member = DISPID_UNKNOWN;
    known = SUCCEEDED(d->GetIDsOfNames(IID_NULL, names, 1, 0, &member));
    d->Release();
    if (known) break;
  }
  if (!known) return DISP_E_UNKNOWNNAME;
  auto at = std::find(forwarded.begin(), forwarded.end(), name);
  if (at == forwarded.end()) {
    forwarded.push_back(name);
    at = forwarded.end() - 1;
  }
  *id = kIndexBase + static_cast<DISPID>(at - forwarded.begin());
  return S_OK;
}

// A forwarded member has the form its behaviour gives it (a method when the
// behaviour does not say).
HRESULT Node::GetMemberProperties(DISPID id, DWORD mask, DWORD* props) {
  if (id < kIndexBase || type != kElement) return DispObj::GetMemberProperties(id, mask, props);
  if (!props) return E_POINTER;
  *props = 0;
  const size_t index = static_cast<size_t>(id - kIndexBase);
  if (index >= forwarded.size()) return DISP_E_MEMBERNOTFOUND;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(forwarded[index].c_str())};
  for (const Behavior& b : behaviors) {
    IDispatchEx* d = nullptr;
    if (FAILED(b.behavior->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&d))) || !d) continue;
    DISPID member = DISPID_UNKNOWN;
    // This value means that the behaviour at hand does not know the name, and the search goes on
    // with the next. Another result, good or bad, ends it, except that E_NOTIMPL first becomes
    // "callable".
    HRESULT hr = DISP_E_UNKNOWNNAME;
    if (SUCCEEDED(d->GetIDsOfNames(IID_NULL, names, 1, 0, &member))) {
      hr = d->GetMemberProperties(member, mask, props);
      if (hr == E_NOTIMPL) {
        *props = fdexPropCanCall & mask;
        hr = S_OK;
      }
    }
    d->Release();
    if (hr != DISP_E_UNKNOWNNAME) return hr;
  }
  *props = fdexPropCanCall & mask;
  return S_OK;
}

namespace {

// A forwarded member: invoked on the first behaviour of the element that
// knows its name now.
HRESULT InvokeForwarded(Node* element, DISPID id, WORD flags, DISPPARAMS* dp, VARIANT* out) {
  const size_t index = static_cast<size_t>(id - DispObj::kIndexBase);
  if (index >= element->forwarded.size()) return DISP_E_MEMBERNOTFOUND;
  // The name is copied because the call below runs foreign code, which may resolve new names on
  // this element and so move the strings in forwarded.
  const std::u16string name = element->forwarded[index];
  // The behaviours are held in a list of their own, since the member invoked may remove behaviours
  // from the element while the loop is running.
  std::vector<IElementBehavior*> list;
  for (const Node::Behavior& b : element->behaviors) {
    b.behavior->AddRef();
    list.push_back(b.behavior);
  }
  HRESULT hr = DISP_E_MEMBERNOTFOUND;
  bool done = false;
  // The loop runs to the end even after the call, because each entry holds a reference that must
  // be released. done is set when Invoke returns, also with an error, so a failing member is not
  // tried on the next behaviour.
  for (IElementBehavior* behavior : list) {
    IDispatch* d = nullptr;
    if (!done && SUCCEEDED(behavior->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d))) && d) {
      LPOLESTR names[1] = {const_cast<LPOLESTR>(name.c_str())};
      DISPID member = DISPID_UNKNOWN;
      if (SUCCEEDED(d->GetIDsOfNames(IID_NULL, names, 1, 0, &member))) {
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        hr = d->Invoke(member, IID_NULL, 0, flags, dp ? dp : &none, out, nullptr, nullptr);
        done = true;
      }
      d->Release();
    }
    behavior->Release();
  }
  return hr;
}

// Rebuilds the DISPPARAMS of a put for the behaviour's Invoke.
HRESULT PutForwarded(Node* element, DISPID id, const VARIANT* value) {
  // VariantCopyInd follows a by-reference value, so the behaviour gets the plain value. IDispatch
  // requires a property put to name its value argument DISPID_PROPERTYPUT, hence the one named
  // argument. The copy is ours and is cleared after the call.
  VARIANT arg;
  VariantInit(&arg);
  VariantCopyInd(&arg, value);
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS dp{&arg, &named, 1, 1};
  const HRESULT hr = InvokeForwarded(element, id, DISPATCH_PROPERTYPUT, &dp, nullptr);
  VariantClear(&arg);
  return hr;
}

}  // namespace

// Detached elements and other node types need no notice here; a detached subtree is reported as
// inserted once it joins the document.
void Node::BagChanged() {
  if (doc && type == kElement && Connected()) StylesChanged(*doc, this, StyleChange::kAttributes);
}

// Writes a member. Forwarded and scroll members leave early, the document has a short list of its
// own, and the rest goes through one switch, after which behaviours and onpropertychange are dealt
// with. Those last steps run only if the write succeeded.
HRESULT Node::Put(DISPID id, const VARIANT* v) {
  if (id >= kIndexBase && type == kElement) return PutForwarded(this, id, v);
  // Scrolling moves boxes without laying anything out again.
  if ((id == kScrollLeft || id == kScrollTop) && type == kElement) {
    if (doc) (void)ScrollElement(*doc, this, id == kScrollLeft, ToLong(v));
    return S_OK;
  }
  // One notice ahead of the switch serves all the attribute members below, so a case that only
  // sets a slot sends none itself.
  if (doc) StylesChanged(*doc, this, StyleChange::kAttributes);
  if (type == kDocument) {
    if (id == kDocTitle) {
      // Without a TITLE element nothing is written and none is created, yet the put succeeds.
      std::vector<Node*> titles;
      Collect(u"title", titles);
      if (!titles.empty()) titles[0]->SetInnerText(ToText(v));
      return S_OK;
    }
    if (id == kCookie) {
      if (doc) doc->SetCookie(ToText(v));
      return S_OK;
    }
    if (id == kLocation) {
      // document.location = url navigates as window.location does.
      if (doc && !doc->closed && doc->site) doc->site->OnNavigate(ResolveUrl(doc->BaseUrl(), ToText(v)));
      return S_OK;
    }
    return DISP_E_MEMBERNOTFOUND;
  }
  VARIANT text;
  // The value as text, shared by the cases that store a string. It is freed after the switch, so a
  // case must leave with break; a return from inside the switch would leak it.
  SetText(&text, ToText(v));
  HRESULT hr = S_OK;
  // Writes the slot and, when an element in the document gets a new id or name, passes that name
  // on to the document. Detached elements are not reported.
  auto setAttr = [&](const char16_t* name) {
    SetSlot(name, &text, false);
    if (doc && (EqualNoCase(name, u"id") || EqualNoCase(name, u"name")) && Connected()) doc->DefineName(ToText(v));
  };
  switch (id) {
    case kId: setAttr(u"id"); break;
    case kClassName: setAttr(u"class"); break;
    case kTitle: setAttr(u"title"); break;
    case kSrc: setAttr(u"src"); break;
    case kImgWidth: setAttr(u"width"); break;
    case kImgHeight: setAttr(u"height"); break;
    case kType: setAttr(u"type"); break;
    case kLanguage: setAttr(u"language"); break;
    case kHtmlFor: setAttr(u"for"); break;
    case kEvent: setAttr(u"event"); break;
    case kDefer:
      if (ToBool(v))
        setAttr(u"defer");
      else
        RemoveSlot(u"defer", false);
      break;
    case kNodeValue:
    case kData:
      // this-> is needed: the local VARIANT has the same name as the member and hides it here.
      if (type == kText || type == kComment) this->text = ToText(v);
      break;
    case kInnerText:
    case kTextProp: SetInnerText(ToText(v)); break;
    case kValue:
      if (tag == u"textarea") {
        // One text child holds the value as it is.
        RemoveAllChildren();
        auto* t = new Node(doc, kText, ToText(v));
        kids.push_back(t);
        t->parent = this;
      } else if (tag == u"select") {
        // The first option with that value becomes the selected one.
        const std::u16string want = ToText(v);
        const std::vector<Node*> options = Options();
        for (size_t i = 0; i < options.size(); ++i)
          if (options[i]->FieldValue() == want) {
            // The old marks go only once a match is found, so a value that no option has leaves
            // the selection alone.
            for (Node* o : options) o->RemoveSlot(u"selected", false);
            options[i]->SetSlot(u"selected", &text, false);
            break;
          }
      } else {
        setAttr(u"value");
      }
      break;
    case kChecked:
    case kDefaultChecked:
    case kSelected: {
      const char16_t* name = id == kSelected ? u"selected" : u"checked";
      if (!ToBool(v)) {
        RemoveSlot(name, false);
        break;
      }
      if (id == kSelected && tag == u"option") {
        Node* select = parent;
        while (select && select->tag != u"select") select = select->parent;
        // Without the multiple attribute only one option may be marked, so the others lose their
        // mark before this one is set. With it, the existing marks stay.
        if (select && select->FindSlot(u"multiple", false) < 0)
          for (Node* o : select->Options()) o->RemoveSlot(u"selected", false);
      } else if (id == kChecked && Lower(Attr(u"type")) == u"radio" && !Attr(u"name").empty()) {
        // One checked radio button per name within its form (or the document).
        Node* scope = FormOf();
        // Buttons outside a form make up a group across the whole document. The walk then also
        // meets buttons inside forms, and those with the same name are unchecked as well.
        if (!scope && doc) scope = doc->root;
        std::vector<Node*> all;
        if (scope) scope->Collect(u"input", all);
        for (Node* o : all)
          if (o != this && Lower(o->Attr(u"type")) == u"radio" && o->Attr(u"name") == Attr(u"name"))
            o->RemoveSlot(u"checked", false);
      }
      VARIANT on;
      SetText(&on, name);
      SetSlot(name, &on, false);
      VariantClear(&on);
      break;
    }
    case kName: setAttr(u"name"); break;
    case kTabIndex: {
      VARIANT number;
      // Stored as a number under the mixed-case name; Get asks for it in lower case, which works
      // because that lookup ignores case.
      SetLong(&number, ToLong(v, 0));
      SetSlot(u"tabIndex", &number, false);
      break;
    }
    case kSelectedIndex: {
      const LONG want = ToLong(v, -1);
      const std::vector<Node*> options = Options();
      // All marks are cleared first, so -1 or an index past the end leaves no option marked: with
      // three options, 2 marks the last and 3 marks none.
      for (Node* o : options) o->RemoveSlot(u"selected", false);
      if (want >= 0 && want < static_cast<LONG>(options.size())) {
        VARIANT on;
        SetText(&on, u"selected");
        options[static_cast<size_t>(want)]->SetSlot(u"selected", &on, false);
        VariantClear(&on);
      }
      break;
    }
    case kInnerHtml: hr = SetInnerHtml(ToText(v)); break;
    default: hr = DISP_E_MEMBERNOTFOUND;
  }
  VariantClear(&text);
  // The new class may bring behaviours with it. They are attached before onpropertychange fires,
  // so they are in place when handlers run.
  if (id == kClassName && SUCCEEDED(hr) && doc && Connected()) AttachJoinedBehaviors(*doc, this);
  if (SUCCEEDED(hr)) {
    // Only these members report a change; a put of src or type, for example, stays silent. The
    // name sent is the one script uses, className and not class.
    static const std::pair<DISPID, const char16_t*> kNotified[] = {
        {kClassName, u"className"}, {kId, u"id"},         {kTitle, u"title"}, {kInnerText, u"innerText"},
        {kInnerHtml, u"innerHTML"}, {kChecked, u"checked"}, {kValue, u"value"}};
    for (const auto& [member, name] : kNotified)
      if (member == id) PropertyChanged(name);
  }
  return hr;
}

// Runs a method. As in Get, forwarded ids go to the behaviours, the document gets the first try at
// its own methods, and what it does not know falls through to the methods shared by all nodes. A
// break out of the switch means that the method does not apply to this node.
HRESULT Node::Call(DISPID id, const Args& args, VARIANT* out) {
  if (id >= kIndexBase && type == kElement)
    return InvokeForwarded(this, id, DISPATCH_METHOD, const_cast<DISPPARAMS*>(args.params()), out);
  if (type == kDocument) {
    const HRESULT hr = DocumentCall(id, args, out);
    if (hr != DISP_E_MEMBERNOTFOUND) return hr;
  }
  switch (id) {
    case kSetCapture:
      if (type != kElement) break;
      if (doc) SetMouseCapture(*doc, this);
      return S_OK;
    case kReleaseCapture:
      if (type != kElement) break;
      // Only the holder can let go: the call on another element leaves the present capture as it
      // is.
      if (doc && MouseCapture(*doc) == this) SetMouseCapture(*doc, nullptr);
      return S_OK;
    case kFocus:
      if (type != kElement) break;
      if (doc) FocusElement(*doc, this);
      return S_OK;
    case kScrollIntoView: {
      // The viewport scrolls so that the element's top (true, the default)
      // or its bottom (false) lies at the same edge of the viewport.
      if (type != kElement || !doc || !doc->root) return S_OK;
      std::vector<Node*> roots;
      doc->root->Collect(u"html", roots);
      if (roots.empty()) return S_OK;
      ElementGeometry own, view;
      if (!ReadGeometry(*doc, roots[0], &view)) return S_OK;
      // An empty element (the usual named anchor) gets a box with no size
      // and no place of its own: it scrolls to where it stands in the flow.
      const bool placed = ReadGeometry(*doc, this, &own);
      if (!placed || (kids.empty() && own.offsetWidth == 0 && own.offsetHeight == 0)) {
        ElementGeometry flow;
        if (FlowPlace(&flow)) own = flow;
        else if (!placed) return S_OK;
      }
      // No argument or a missing one counts as true, which lines the element up with the top.
      const bool top = args.size() == 0 || IsMissing(args[0]) || ToBool(args[0]);
      // Element positions are relative to the viewport, so the present scroll offset is added.
      // With scrollTop 300 and an element top of 120 the target is 420. Lining up the bottom, 150
      // in a viewport 600 high, gives 300 + 150 - 600 = -150, which becomes 0.
      const LONG to = top ? view.scrollTop + own.client.top : view.scrollTop + own.client.bottom - view.clientHeight;
      (void)ScrollElement(*doc, roots[0], false, to < 0 ? 0 : to);
      return S_OK;
    }
    case kBlur:
      if (type != kElement) break;
      if (doc) BlurElement(*doc, this);
      return S_OK;
    case kGetBoundingClientRect: {
      if (type != kElement) break;
      ElementGeometry g;
      if (doc) (void)ReadGeometry(*doc, this, &g);
      auto* rect = new BoundingRect(g.client);
      SetDispatch(out, rect);
      rect->Release();
      return S_OK;
    }
    case kAppendChild:
    case kInsertBefore: {
      Node* child = AsNode(args[0]);
      // A null or non-node second argument gives no reference node, and insertBefore then appends
      // like appendChild.
      Node* ref = id == kInsertBefore ? AsNode(args[1]) : nullptr;
      if (!child) return E_INVALIDARG;
      const HRESULT hr = InsertBefore(child, ref);
      if (FAILED(hr)) return hr;
      SetNode(out, child);
      return S_OK;
    }
    case kRemoveChild: {
      Node* child = AsNode(args[0]);
      if (!child || child->parent != this) return E_INVALIDARG;
      // The result is filled before the removal so that it holds the child; Remove releases the
      // tree's reference, which may be the last.
      SetNode(out, child);
      Remove(child);
      return S_OK;
    }
    case kReplaceChild: {
      Node* fresh = AsNode(args[0]);
      Node* old = AsNode(args[1]);
      if (!fresh || !old || old->parent != this) return E_INVALIDARG;
      // Keeps the old node alive between its removal and the moment it is put into the result. The
      // new node goes in first, so if it is refused the old one is still in its place.
      old->AddRef();
      HRESULT hr = InsertBefore(fresh, old);
      if (SUCCEEDED(hr)) {
        Remove(old);
        SetNode(out, old);
      }
      old->Release();
      return hr;
    }
    case kContains: SetBool(out, Contains(AsNode(args[0]))); return S_OK;
    case kHasChildNodes: SetBool(out, !kids.empty()); return S_OK;
    case kCloneNode: {
      if (type == kDocument) break;
      // Without an argument the copy is shallow: the node and its attributes, but no children.
      Node* copy = Clone(IsMissing(args[0]) ? false : ToBool(args[0]), 0);
      SetNode(out, copy);
      copy->Release();
      return S_OK;
    }
    case kInsertAdjacentHtml: {
      if (!doc || type != kElement) return E_FAIL;
      const std::u16string where = Lower(ToText(args[0]));
      Node* into = nullptr;
      Node* before = nullptr;
      if (where == u"beforebegin" || where == u"afterend") {
        // The outer positions need a parent element to insert into. An element directly under the
        // document, or without a parent, fails with E_FAIL below.
        into = parent && parent->type == kElement ? parent : nullptr;
        const int i = IndexInParent();
        // With children a, x, b, afterend on x has index 1 and inserts before b; on b there is no
        // next sibling and the null means append.
        before = where == u"beforebegin" ? this
                 : i >= 0 && static_cast<size_t>(i) + 1 < parent->kids.size() ? parent->kids[static_cast<size_t>(i) + 1]
                                                                              : nullptr;
      } else if (where == u"afterbegin" || where == u"beforeend") {
        if (IsVoid(tag)) return E_INVALIDARG;
        into = this;
        before = where == u"afterbegin" && !kids.empty() ? kids.front() : nullptr;
      } else {
        return E_INVALIDARG;
      }
      if (!into) return E_FAIL;
      std::vector<Node*> nodes = ParseFragment(*doc, ToText(args[1]));
      HRESULT hr = S_OK;
      // The reference node stays the same for the whole loop, which keeps the parsed nodes in
      // their order. InsertBefore takes its own reference, so the parser's is released in each
      // pass, also after a failure, when the remaining nodes are dropped.
      for (Node* n : nodes) {
        if (SUCCEEDED(hr)) hr = into->InsertBefore(n, before);
        n->Release();
      }
      return hr;
    }
    case kClick:
      if (type != kElement) break;
      if (doc && !doc->closed) ClickElement(*doc, this);
      return S_OK;
    case kSelect: return S_OK;  // no text selection in a headless page
    case kSubmit:
      if (tag == u"form" && doc && !doc->closed) {
        SubmitForm(*doc, this);
        return S_OK;
      }
      // Submitting sends the form to a server: the engine loads nothing from the network.
      if (doc) doc->LogOnce(u"form submission");
      pendingError_ = u"not supported: submit";
      pendingNumber_ = static_cast<LONG>(E_NOTIMPL);
      return DISP_E_EXCEPTION;
    case kGetElementsByTagName: {
      std::vector<Node*> hits;
      Collect(Lower(ToText(args[0])), hits);
      auto* c = new Collection(doc, hits);
      SetDispatch(out, c);
      c->Release();
      return S_OK;
    }
    case kGetAttribute: {
      // Flags: 1 exact case; 0 and 2 the first match ignoring case; 2 answers text.
      const std::u16string name = AttrName(ToText(args[0]));
      const LONG flags = ToLong(args[1], 0);
      // The two bits work independently: flags 3 asks for an exact match and a text answer.
      // Without bit 2 the value keeps its stored type, so an object set by script comes back as an
      // object.
      const VARIANT* v = SlotValue(name, (flags & 1) != 0);
      if (!v) {
        out->vt = VT_NULL;
        return S_OK;
      }
      if (flags & 2) {
        SetText(out, ToText(v));
        return S_OK;
      }
      return VariantCopy(out, v);
    }
    case kSetAttribute: {
      if (args.size() < 2) return DISP_E_BADPARAMCOUNT;
      const std::u16string name = AttrName(ToText(args[0]));
      // An exact match is the default here, as in removeAttribute, while getAttribute ignores case
      // unless told otherwise.
      const bool exact = (ToLong(args[2], 1) & 1) != 0;
      SetSlot(name, args[1], exact);
      // Compiled handlers are kept under the event name without "on", in lower case: setting
      // onClick drops the entry "click". Otherwise the event would go on running the old code.
      if (name.size() > 2 && EqualNoCase(name.substr(0, 2), u"on")) {
        // A new handler text replaces what was compiled from the old one.
        const auto it = compiled.find(Lower(name.substr(2)));
        if (it != compiled.end()) {
          if (it->second) it->second->Release();
          compiled.erase(it);
        }
      }
      if (doc && EqualNoCase(name, u"id") && Connected()) doc->DefineName(ToText(args[1]));
      if (doc && (EqualNoCase(name, u"class") || EqualNoCase(name, u"style")) && Connected())
        AttachJoinedBehaviors(*doc, this);
      // Reports the name as script wrote it and not the one AttrName made of it.
      PropertyChanged(ToText(args[0]));
      return S_OK;
    }
    case kAddBehavior: {
      const VARIANT* f = args[1];
      // The factory is optional: without an object as second argument AddBehavior gets null and
      // only the text to go by.
      IUnknown* factory = f && (f->vt == VT_UNKNOWN || f->vt == VT_DISPATCH) ? f->punkVal : nullptr;
      SetLong(out, doc ? AddBehavior(*doc, this, ToText(args[0]), factory) : 0);
      return S_OK;
    }
    case kRemoveBehavior: SetBool(out, RemoveBehavior(this, ToLong(args[0]))); return S_OK;
    case kRemoveAttribute:
      SetBool(out, RemoveSlot(AttrName(ToText(args[0])), (ToLong(args[1], 1) & 1) != 0));
      return S_OK;
    case kAttachEvent:
    case kDetachEvent: {
      std::u16string name = Lower(ToText(args[0]));
      const VARIANT* f = args[1];
      // The name must be "on" and at least one more character, and the handler an object. Anything
      // else answers false and raises no error.
      if (name.size() < 3 || name.compare(0, 2, u"on") != 0 || !f || f->vt != VT_DISPATCH || !f->pdispVal) {
        SetBool(out, false);
        return S_OK;
      }
      if (doc && doc->closed) return E_FAIL;
      // Handlers are stored without the prefix, "onclick" under "click", which is the form Fire is
      // given as well.
      AttachOrDetachHandler(attached[name.substr(2)], f->pdispVal, id == kAttachEvent, out);
      return S_OK;
    }
    case kFireEvent: {
      if (!doc || doc->closed) return E_FAIL;
      std::u16string name = Lower(ToText(args[0]));
      static const char16_t* const kStandard[] = {
          u"onclick", u"ondblclick", u"onkeydown", u"onkeypress", u"onkeyup", u"onmousedown", u"onmousemove",
          u"onmouseup", u"onmouseover", u"onmouseout", u"onblur", u"onfocus", u"onpropertychange", u"onsubmit",
          u"onscroll", u"onresize", u"onmove", u"onchange", u"onload", u"onerror", u"onreadystatechange",
          u"onselect", u"oncontextmenu", u"onmouseenter", u"onmouseleave", u"onmousewheel", u"onreset",
          u"onselectstart", u"ondragstart", u"onbeforeunload", u"onunload", u"oninput", u"onfocusin",
          u"onfocusout"};
      // A name outside this list is an error here, although attachEvent takes any name that begins
      // with "on".
      if (std::none_of(std::begin(kStandard), std::end(kStandard), [&](const char16_t* s) { return name == s; }))
        return E_INVALIDARG;
      EventObj* ev = nullptr;
      if (EventObj* given = AsEvent(args[1])) {
        // An event object supplied by script is used itself, not copied, so values it carries
        // reach the handlers. The added reference matches the one that new gives in the other
        // branch, and one Release serves both.
        ev = given;
        ev->AddRef();
      } else {
        ev = new EventObj();
      }
      const bool ok = doc->Fire(this, name.substr(2), ev);
      ev->Release();
      SetBool(out, ok);
      return S_OK;
    }
  }
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT Node::DocumentGet(DISPID id, VARIANT* out) {
  // Must stay ahead of the next check: the id of activeElement, 213, is above kWrite and would
  // otherwise go to Unsupported.
  if (id == kActiveElement) {
    SetNode(out, doc && !doc->closed ? ActiveElement(*doc) : nullptr);
    return S_OK;
  }
  // Ids above kWrite that the document's table does not list come back as DISP_E_MEMBERNOTFOUND,
  // and Get then tries the shared members.
  if (id >= kWrite) return Unsupported(id);
  auto first = [&](const char16_t* tagName) -> Node* {
    std::vector<Node*> hits;
    Collect(tagName, hits);
    return hits.empty() ? nullptr : hits[0];
  };
  switch (id) {
    case kBody: SetNode(out, first(u"body")); return S_OK;
    case kDocumentElement: SetNode(out, first(u"html")); return S_OK;
    case kAll:
    case kScripts: {
      std::vector<Node*> hits;
      Collect(id == kAll ? u"*" : u"script", hits);
      auto* c = new Collection(doc, hits);
      SetDispatch(out, c);
      c->Release();
      return S_OK;
    }
    case kReadyState: SetText(out, doc ? doc->ready : u"uninitialized"); return S_OK;
    case kParentWindow:
    case kScript: SetDispatch(out, doc && !doc->closed ? doc->global : nullptr); return S_OK;
    case kUrl: SetText(out, doc ? doc->url : u""); return S_OK;
    case kCookie: SetText(out, doc ? doc->CookieText() : u""); return S_OK;
    case kAnchors: {
      // Links that carry a name.
      std::vector<Node*> links, hits;
      Collect(u"a", links);
      for (Node* n : links)
        if (!n->Attr(u"name").empty()) hits.push_back(n);
      auto* c = new Collection(doc, hits);
      SetDispatch(out, c);
      c->Release();
      return S_OK;
    }
    case kForms: {
      std::vector<Node*> hits;
      Collect(u"form", hits);
      auto* c = new Collection(doc, hits);
      SetDispatch(out, c);
      c->Release();
      return S_OK;
    }
    case kLocation: {
      // The window's location object.
      if (!doc || doc->closed || !doc->global) {
        out->vt = VT_NULL;
        return S_OK;
      }
      IDispatch* loc = MemberOf(doc->global, u"location");
      SetDispatch(out, loc);
      // MemberOf hands over a reference, which is dropped once the result is set; the location may
      // be null.
      if (loc) loc->Release();
      return S_OK;
    }
    case kDocTitle: {
      Node* t = first(u"title");
      SetText(out, t ? t->InnerText() : u"");
      return S_OK;
    }
  }
  return DISP_E_MEMBERNOTFOUND;
}

// Makes a known but missing member fail loudly: the name goes to the log, and script gets an error
// such as "not supported: execCommand". An id without a row in the table is left to the caller as
// not found.
HRESULT Node::Unsupported(DISPID id) {
  for (const Member& m : kDocumentMembers)
    if (m.id == id) {
      if (doc) doc->LogOnce(m.name);
      pendingError_ = std::u16string(u"not supported: ") + m.name;
      pendingNumber_ = static_cast<LONG>(E_NOTIMPL);
      return DISP_E_EXCEPTION;
    }
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT Node::DocumentCall(DISPID id, const Args& args, VARIANT* out) {
  // Writing works only while writeScript is set. At other times, or when Write answers false,
  // control falls through to the "not supported" error. The arguments are joined without a
  // separator, and writeln adds a line feed at the end.
  if ((id == kWrite || id == kWriteln) && doc && doc->writeScript) {
    std::u16string text;
    for (size_t i = 0; i < args.size(); ++i) text += ToText(args[i]);
    if (id == kWriteln) text += u'\n';
    if (doc->Write(text)) return S_OK;
  }
  // Needs its place before the range check, since its id, 124, lies above kWrite.
  if (id == kElementFromPoint) {
    SetNode(out, doc ? ElementFromPoint(*doc, ToLong(args[0]), ToLong(args[1])) : nullptr);
    return S_OK;
  }
  if (id >= kWrite) return Unsupported(id);
  switch (id) {
    case kGetElementById: SetNode(out, FindById(ToText(args[0]))); return S_OK;
    case kGetElementsByName: {
      const std::u16string name = ToText(args[0]);
      std::vector<Node*> all, hits;
      Collect(u"*", all);
      for (Node* n : all)
        if (n->Attr(u"name") == name) hits.push_back(n);
      auto* c = new Collection(doc, hits);
      SetDispatch(out, c);
      c->Release();
      return S_OK;
    }
    case kCreateElement: {
      if (!doc) return E_FAIL;
      std::u16string tagText = ToText(args[0]);
      if (!tagText.empty() && tagText[0] == u'<') {
        // The "<tag attr=...>" form: parse it as a fragment and take its element.
        std::vector<Node*> nodes = ParseFragment(*doc, tagText);
        Node* made = nullptr;
        for (Node* n : nodes) {
          // The first element keeps the parser's reference until it is in the result; the other
          // nodes are released at once. Markup without an element is refused.
          if (!made && n->type == kElement)
            made = n;
          else
            n->Release();
        }
        if (!made) return E_INVALIDARG;
        SetNode(out, made);
        made->Release();
        return S_OK;
      }
      if (tagText.empty()) return E_INVALIDARG;
      // Only ASCII letters, digits, colon, hyphen and underscore are allowed, so a name with a
      // space or a bracket is an error.
      for (char16_t c : tagText)
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u':' ||
              c == u'-' || c == u'_'))
          return E_INVALIDARG;
      Node* n = doc->CreateElement(tagText);
      SetNode(out, n);
      n->Release();
      return S_OK;
    }
    case kCreateDocumentFragment: {
      auto* n = new Node(doc, kFragment, u"");
      SetNode(out, n);
      n->Release();
      return S_OK;
    }
    case kCreateTextNode: {
      auto* n = new Node(doc, kText, ToText(args[0]));
      SetNode(out, n);
      n->Release();
      return S_OK;
    }
    case kCreateEventObject: {
      auto* ev = new EventObj();
      // A given event object serves as a template: its live values are copied to the new one, and
      // later changes to either do not reach the other's slots.
      if (EventObj* tmpl = AsEvent(args[0]))
        for (const Slot& s : tmpl->bag)
          if (s.live) ev->SetSlot(s.name, &s.value, true);
      SetDispatch(out, ev);
      ev->Release();
      return S_OK;
    }
  }
  return DISP_E_MEMBERNOTFOUND;
}

}  // namespace plat::browser
