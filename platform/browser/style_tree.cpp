// The style tree: litehtml elements made from the DOM, the page's sheets and
// litehtml's cascade. Selector matching, specificity, !important and
// inheritance are litehtml's; this file feeds it and reads its answers.
#include "platform/browser/style_tree.h"

#include "platform/browser/layout.h"
#include "platform/browser/style_metrics.h"

#include <litehtml/litehtml.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>

namespace plat::browser {

namespace style_tree_parts {

// The engine's user-agent sheet, after the newest IE document mode: block
// elements, table display, form controls as inline blocks, hidden head
// content and the default margins.
constexpr const char* kUserAgentSheet = R"css(
html, address, article, aside, blockquote, body, center, dd, details, dialog, dir, div, dl, dt, fieldset,
figcaption, figure, footer, form, frameset, h1, h2, h3, h4, h5, h6, header, hgroup, hr, legend, listing, main,
menu, nav, ol, optgroup, p, plaintext, pre, section, summary, ul, xmp { display: block }
head, script, style, title, meta, link, base, basefont, noscript, template, datalist, param, area, noembed,
noframes, [hidden] { display: none }
li { display: list-item }
table { display: table; border-collapse: separate; border-spacing: 2px }
caption { display: table-caption; text-align: center }
colgroup { display: table-column-group }
col { display: table-column }
thead { display: table-header-group; vertical-align: middle }
tbody { display: table-row-group; vertical-align: middle }
tfoot { display: table-footer-group; vertical-align: middle }
tr { display: table-row; vertical-align: inherit }
td, th { display: table-cell; vertical-align: inherit; padding: 1px }
th { font-weight: bold; text-align: center }
input, select, textarea, button { display: inline-block }
button { text-align: center }
img { display: inline-block }
body { margin: 8px }
p, dl, multicol, xmp, listing, plaintext, pre { margin-top: 1em; margin-bottom: 1em }
blockquote, figure { margin: 1em 40px }
h1 { font-size: 2em; margin-top: 0.67em; margin-bottom: 0.67em; font-weight: bold }
h2 { font-size: 1.5em; margin-top: 0.83em; margin-bottom: 0.83em; font-weight: bold }
h3 { font-size: 1.17em; margin-top: 1em; margin-bottom: 1em; font-weight: bold }
h4 { font-size: 1em; margin-top: 1.33em; margin-bottom: 1.33em; font-weight: bold }
h5 { font-size: 0.83em; margin-top: 1.67em; margin-bottom: 1.67em; font-weight: bold }
h6 { font-size: 0.67em; margin-top: 2.33em; margin-bottom: 2.33em; font-weight: bold }
ul, ol, menu, dir { margin-top: 1em; margin-bottom: 1em; padding-left: 40px }
ul, menu, dir { list-style-type: disc }
ol { list-style-type: decimal }
ul ul, ol ul { list-style-type: circle }
dd { margin-left: 40px }
hr { border-style: inset; border-width: 1px; margin-top: 0.5em; margin-bottom: 0.5em }
fieldset { margin-left: 2px; margin-right: 2px; padding: 0.35em 0.75em 0.625em; border: 2px groove }
b, strong { font-weight: bold }
i, em, cite, var, dfn, address { font-style: italic }
pre, xmp, listing, plaintext { white-space: pre; font-family: monospace }
tt, code, kbd, samp { font-family: monospace }
u, ins { text-decoration: underline }
s, strike, del { text-decoration: line-through }
big { font-size: larger }
small, sub, sup { font-size: smaller }
sub { vertical-align: sub }
sup { vertical-align: super }
center { text-align: center }
nobr { white-space: nowrap }
a[href] { color: #0000ff; text-decoration: underline; cursor: pointer }
)css";

// Properties litehtml gives that inherit, and the initial values of the
// properties `currentStyle` knows.
struct KnownProperty {
  // Lower-case dashed name. Besides being looked up for reads, a name in this table tells
  // StylePropertyName that a camel-case spelling such as "backgroundColor" stands for a dashed
  // property.
  const char* name;
  // Answer for a property no rule sets. An empty string means there is no fixed initial value, and
  // CascadedValue then reports that nothing was found.
  const char* initial;
  // Passed to litehtml's property lookup, which then searches the ancestors when the element
  // itself has no value.
  bool inherited;
};

// Searched from front to back, so the alphabetical order is for the reader and no lookup depends
// on it. A property missing here can still be read when a rule sets it, but it has no initial
// value, is not looked up on ancestors, and its camel-case form is not split at the capitals
// unless StylePropertyName lists it as a shorthand.
constexpr KnownProperty kKnownProperties[] = {
    {"background-attachment", "scroll", false},
    {"background-color", "transparent", false},
    {"background-image", "none", false},
    {"background-position", "0% 0%", false},
    {"background-repeat", "repeat", false},
    {"border-bottom-color", "", false},
    {"border-bottom-style", "none", false},
    {"border-bottom-width", "medium", false},
    {"border-collapse", "separate", true},
    {"border-left-color", "", false},
    {"border-left-style", "none", false},
    {"border-left-width", "medium", false},
    {"border-right-color", "", false},
    {"border-right-style", "none", false},
    {"border-right-width", "medium", false},
    {"border-spacing", "0px", true},
    {"border-top-color", "", false},
    {"border-top-style", "none", false},
    {"border-top-width", "medium", false},
    {"bottom", "auto", false},
    {"box-sizing", "content-box", false},
    {"caption-side", "top", true},
    {"clear", "none", false},
    {"clip", "auto", false},
    {"color", "#000000", true},
    {"content", "normal", false},
    {"cursor", "auto", true},
    {"direction", "ltr", true},
    {"display", "inline", false},
    {"empty-cells", "show", true},
    {"float", "none", false},
    {"font-family", "Times New Roman", true},
    {"font-size", "medium", true},
    {"font-style", "normal", true},
    {"font-variant", "normal", true},
    {"font-weight", "normal", true},
    {"height", "auto", false},
    {"left", "auto", false},
    {"letter-spacing", "normal", true},
    {"line-height", "normal", true},
    {"list-style-image", "none", true},
    {"list-style-position", "outside", true},
    {"list-style-type", "disc", true},
    {"margin-bottom", "0px", false},
    {"margin-left", "0px", false},
    {"margin-right", "0px", false},
    {"margin-top", "0px", false},
    {"max-height", "none", false},
    {"max-width", "none", false},
    {"min-height", "0px", false},
    {"min-width", "0px", false},
    {"overflow", "visible", false},
    {"overflow-x", "visible", false},
    {"overflow-y", "visible", false},
    {"padding-bottom", "0px", false},
    {"padding-left", "0px", false},
    {"padding-right", "0px", false},
    {"padding-top", "0px", false},
    {"position", "static", false},
    {"quotes", "none", true},
    {"right", "auto", false},
    {"table-layout", "auto", false},
    {"text-align", "left", true},
    {"text-decoration", "none", false},
    {"text-indent", "0px", true},
    {"text-transform", "none", true},
    {"top", "auto", false},
    {"vertical-align", "baseline", false},
    {"visibility", "visible", true},
    {"white-space", "normal", true},
    {"width", "auto", false},
    {"word-spacing", "normal", true},
    {"z-index", "auto", false},
};

// Expects the name as StylePropertyName returns it, since the comparison is exact. Null means the
// property is not in the table, which callers treat as not inherited and without an initial value.
const KnownProperty* FindKnownProperty(const std::string& name) {
  for (const KnownProperty& p : kKnownProperties)
    if (name == p.name) return &p;
  return nullptr;
}

// Bytes from 0x80 up count as identifier characters, so a name with UTF-8 letters is kept whole
// instead of being cut inside a character.
bool StyleIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Changes A to Z and leaves other bytes as they are, so UTF-8 text survives and the result does
// not depend on the locale.
std::string StyleLowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// strchr also matches the terminating zero of its list, so the extra test on the character keeps
// an embedded zero byte from being trimmed as a blank. Text made of blanks alone gives an empty
// string.
std::string StyleTrimAscii(const std::string& s) {
  size_t from = 0, to = s.size();
  while (from < to && std::strchr(" \t\r\n\f", s[from]) && s[from]) ++from;
  while (to > from && std::strchr(" \t\r\n\f", s[to - 1]) && s[to - 1]) --to;
  return s.substr(from, to - from);
}

// Whether a change at `n` can change the page's sheets.
bool TouchesSheets(const Node* n) {
  // Text counts when it is the content of a style element; other text cannot alter a sheet or a
  // selector's match here, and Changed ignores it.
  if (n->type == Node::kText) return n->parent && n->parent->tag == u"style";
  if (n->tag == u"style" || n->tag == u"link") return true;
  // A subtree is searched as well, because inserting or removing a plain container brings or takes
  // the style and link elements inside it.
  for (const Node* k : n->kids)
    if (k->type == Node::kElement && TouchesSheets(k)) return true;
  return false;
}

// Whether a sheet may hold selectors whose match depends on the siblings
// before an element ("+", "~", ":first-child", ":nth-child()"), or on those
// after it too (":last-child", ":nth-last-child()", ":empty" and the like).
bool SiblingsAfterMatter(const std::string& text) {
  // Whatever matches here also matches in SiblingSelectors (":nth-last" through its ":nth").
  // Changed and Refresh rely on that: they ask for sibling selectors first and look at this finer
  // answer only inside that case.
  return text.find(":last") != std::string::npos || text.find(":nth-last") != std::string::npos ||
         text.find(":only") != std::string::npos || text.find(":empty") != std::string::npos;
}
bool SiblingSelectors(const std::string& text) {
  // A plain search of the sheet's text, not a parse. A "+" in a calc() or the "~" of "[class~=x]"
  // also counts, which costs a wider restyle but leaves the styles right.
  return text.find('+') != std::string::npos || text.find('~') != std::string::npos ||
         text.find(":first") != std::string::npos || text.find(":last") != std::string::npos ||
         text.find(":nth") != std::string::npos || text.find(":only") != std::string::npos ||
         text.find(":empty") != std::string::npos;
}

// CSS that litehtml does not lay out, by a mark in declaration text with
// white space removed, and the name it is logged under.
struct UnsupportedCss {
  // Must be lower case and without white space, because it is searched for in text that has been
  // packed that way.
  const char* mark;
  const char16_t* name;
};
constexpr UnsupportedCss kUnsupportedCss[] = {
    {"display:flex", u"CSS flex layout"},     {"display:inline-flex", u"CSS flex layout"},
    {"display:grid", u"CSS grid layout"},     {"display:inline-grid", u"CSS grid layout"},
    {"@font-face", u"CSS @font-face"},        {"filter:", u"CSS filters"},
    {"opacity:", u"CSS opacity"},             {"transition", u"CSS transitions"},
    {"transform:", u"CSS transforms"},        {"expression(", u"CSS expression()"},
};

// Logs, once per document and feature, what of the text litehtml ignores.
void NoteUnsupportedCss(DocState& doc, const std::string& text) {
  if (text.empty()) return;
  std::string packed;
  packed.reserve(text.size());
  // Packing makes "Display : Flex" read "display:flex", so one mark covers the ways of writing it.
  // The test for a zero byte is there because strchr would find it as the end of the blank list.
  for (char c : text)
    if (!std::strchr(" \t\r\n\f", c) || !c) packed += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  for (const UnsupportedCss& u : kUnsupportedCss)
    if (packed.find(u.mark) != std::string::npos) doc.LogOnce(u.name);
}

}  // namespace style_tree_parts

using namespace style_tree_parts;

std::string NamedBorderWidthsAsLengths(const std::string& css) {
  // litehtml reads thin, medium and thick in a one-side border shorthand as
  // a colour, so the border keeps its initial width: in the values of the
  // border properties they become the lengths browsers draw (1, 3, 5 px).
  static const char* const kNames[] = {"border",       "border-top",       "border-right",        "border-bottom",
                                       "border-left",  "border-width",     "border-top-width",    "border-right-width",
                                       "border-bottom-width", "border-left-width"};
  // Most text passes without a border property, so it is returned before the
  // character-by-character copy starts.
  if (StyleLowerAscii(css).find("border") == std::string::npos) return css;
  std::string out;
  out.reserve(css.size());
  size_t i = 0;
  // Starting as if after a semicolon lets the text of a style attribute, which has no brace in
  // front, begin with a border property.
  char before = ';';  // the last character that was not a blank
  while (i < css.size()) {
    const char c = css[i];
    // A declaration can start only after ";" or "{", so the word "border" inside a value or
    // further along in a selector is not taken for one. The names looked for share the first
    // letter b.
    if ((c == 'b' || c == 'B') && (before == ';' || before == '{')) {
      size_t end = i;
      while (end < css.size() && (StyleIdentChar(css[end]) || css[end] == '-')) ++end;
      const std::string name = StyleLowerAscii(css.substr(i, end - i));
      size_t colon = end;
      while (colon < css.size() && (css[colon] == ' ' || css[colon] == '\t' || css[colon] == '\n' || css[colon] == '\r'))
        ++colon;
      // The whole name has to match: "border-color" and "border-radius" are copied unchanged, as
      // their values hold no widths of this kind.
      const bool border = std::find_if(std::begin(kNames), std::end(kNames),
                                       [&](const char* n) { return name == n; }) != std::end(kNames);
      // Without a colon this is no declaration. The code below then copies just the first letter,
      // and since `before` becomes that letter the rest of the word is not tried again.
      if (border && colon < css.size() && css[colon] == ':') {
        size_t stop = colon + 1;
        while (stop < css.size() && css[stop] != ';' && css[stop] != '}') ++stop;
        // Name, blanks and colon go out as written; only words of the value are replaced.
        out.append(css, i, colon + 1 - i);
        const std::string value = css.substr(colon + 1, stop - colon - 1);
        // The value is taken word by word so that only whole words change. "border-left: thin
        // solid red" becomes "border-left: 1px solid red", while a longer word that merely
        // contains "thin" stays.
        for (size_t v = 0; v < value.size();) {
          if (!StyleIdentChar(value[v])) {
            out += value[v++];
            continue;
          }
          size_t w = v;
          while (w < value.size() && (StyleIdentChar(value[w]) || value[w] == '-')) ++w;
          const std::string word = StyleLowerAscii(value.substr(v, w - v));
          const char* const kNamed[] = {"thin", "medium", "thick"};
          const auto named = std::find(std::begin(kNamed), std::end(kNamed), word);
          out += named == std::end(kNamed) ? value.substr(v, w - v)
                                           : std::to_string(kNamedBorderWidths[named - std::begin(kNamed)]) + "px";
          v = w;
        }
        // Goes on at the ";" or "}" itself, so the main loop copies it and records it in `before`;
        // that is how the next declaration is recognised.
        i = stop;
        before = 'x';
        continue;
      }
    }
    out += c;
    // Blanks do not count, so a property on a new line after ";" is still seen as the start of a
    // declaration.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') before = c;
    ++i;
  }
  return out;
}

// Keeps a litehtml mirror of the document's elements and brings it up to date when styles are
// read, not when the page changes. Changes are noted in two strengths: `dirty_` asks for
// everything to be made again, `stale_` lists single elements to be made again in place. When the
// second way cannot be carried out it falls back to the first.
class StyleTree {
 public:
  // The user-agent sheet is parsed once into the context, which outlives each Build; only the
  // author sheets and the mirrors are made again.
  explicit StyleTree(DocState& doc) : doc_(doc) { context_.load_master_stylesheet(kUserAgentSheet); }

  // The element's litehtml element, the tree made or extended as needed;
  // null when the element is not in the document.
  litehtml::element::ptr Find(Node* element) {
    // Must come before the lookup, because the map may still hold the mirror an element had before
    // its attributes changed. A failure in here sets `dirty_`, and the code below then builds the
    // whole tree.
    if (!dirty_ && !stale_.empty()) ApplyStale();
    if (!dirty_) {
      const auto it = map_.find(element);
      if (it != map_.end()) return it->second;
      // An element appended during parsing joins the tree by itself.
      if (element->parent && (element->parent->type == Node::kDocument || map_.count(element->parent)) &&
          AppendOne(element))
        return map_[element];
    }
    // Reached when the tree is dirty, and also when a clean tree neither holds the element nor can
    // take it as an appended one. An element that is outside the document is still missing
    // afterwards and yields null.
    Build();
    const auto it = map_.find(element);
    return it == map_.end() ? nullptr : it->second;
  }

  // Gives back the references held by elements still waiting to be refreshed.
  ~StyleTree() { DropStale(); }
  // A copy would release the same waiting elements a second time.
  StyleTree(const StyleTree&) = delete;
  StyleTree& operator=(const StyleTree&) = delete;

  void MarkDirty(bool sheets) {
    dirty_ = true;
    // Kept apart from `dirty_` so that questions about the sheets alone need no rebuild when just
    // elements changed. A pending sheet change stays pending whatever the argument.
    sheetsDirty_ = sheetsDirty_ || sheets;
    // A full pass reads each element afresh, so the single refreshes have nothing left to do.
    DropStale();
  }

  // Elements follow script changes without a full pass: a removed subtree
  // leaves the tree at once; inserted and changed elements are made again
  // (with their subtree's styles) when next read.
  void Changed(Node* n, StyleChange kind) {
    // A null node means the caller cannot name what changed, so the sheets are taken as changed
    // too.
    if (!n || TouchesSheets(n)) {
      MarkDirty(true);
      return;
    }
    // A dirty tree is going to be rebuilt from the DOM anyway, so noting one more element would be
    // wasted.
    if (dirty_ || n->type != Node::kElement) return;
    if (kind == StyleChange::kRemoving) {
      // For a removal this has to run while n still hangs from its parent: the sibling search
      // below looks n up among its parent's children.
      Unmirror(n);
      // Siblings may match differently without it.
      // Siblings may match differently without it: the one after it is made
      // again (with those after that), else the one before it.
      if (siblingSelectors_ && n->parent && n->parent->type == Node::kElement) {
        if (siblingsAfter_) {
          // With selectors that look ahead, siblings on both sides may match differently, so the
          // parent is made again and its whole subtree restyled.
          Stale(n->parent);
        } else {
          Node* next = ElementSibling(n, +1);
          Node* prev = ElementSibling(n, -1);
          // Refresh restyles the listed element and the siblings after it, so naming the next one
          // covers those that selectors looking back could affect.
          if (next || prev) Stale(next ? next : prev);
        }
      }
      return;
    }
    // Inserted and changed elements take the same path. Refresh tells them apart by whether the
    // element already has a mirror.
    Stale(n);
  }
  // A web sheet in: the sheets are made again and the page laid out anew.
  void SheetArrived(const std::u16string& url, const WebPart& part) {
    // No longer on the way; from here on the entry in `fetched_` answers for this address.
    arriving_.erase(url);
    // A failure is stored too, with empty text. AddLinked then logs it and moves on instead of
    // asking for the same address at each rebuild.
    fetched_[url] = std::make_pair(part.ok, part.ok ? Utf8(DecodeScript(part.bytes)) : std::string());
    MarkDirty(true);
    MarkLayoutDirty(doc_);
  }
  void SetHostSheet(const std::u16string& css) {
    // Kept as text, because Build empties the author sheets and has to parse it again each time.
    host_ = Utf8(css);
    MarkDirty(true);
  }
  const litehtml::css* Author() {
    // A missing document means no build has run yet or the last one failed, and both are answered
    // by building. The pointer refers to this tree's own member, whose content is replaced by the
    // next build.
    if (sheetsDirty_ || !document_) Build();
    return document_ ? &author_ : nullptr;
  }
  // Whether any sheet of the page has a "behavior" declaration in its text.
  bool SheetsNameBehaviors() {
    // A text search done when the sheets were parsed, so the word in a comment or selector counts
    // as well. Element changes alone do not make this answer out of date.
    if (sheetsDirty_) Build();
    return namesBehaviors_;
  }
  bool SheetsUseHover() {
    if (sheetsDirty_) Build();
    return usesHover_;
  }

 private:
  // The element before (-1) or after (+1) n among its parent's children.
  static Node* ElementSibling(Node* n, int step) {
    // n must have a parent. Text and comment nodes between elements are stepped over, as selectors
    // do not see them.
    const std::vector<Node*>& kids = n->parent->kids;
    const auto at = std::find(kids.begin(), kids.end(), n);
    if (at == kids.end()) return nullptr;
    if (step > 0) {
      for (auto it = at + 1; it != kids.end(); ++it)
        if ((*it)->type == Node::kElement) return *it;
    } else {
      // The decrement comes before the read, so the search starts with the child in front of n and
      // ends after the first child has been looked at.
      for (auto it = at; it != kids.begin();)
        if ((*--it)->type == Node::kElement) return *it;
    }
    return nullptr;
  }

  void Stale(Node* n) {
    // The reference keeps the node alive until the next read, which may come long after script has
    // let go of it. ApplyStale and DropStale are the places that give it back.
    n->AddRef();
    stale_.push_back(n);
  }
  void DropStale() {
    std::vector<Node*> list;
    // The list is emptied before any release, so if a release leads back into this tree it meets a
    // consistent, empty list.
    list.swap(stale_);
    for (Node* n : list) n->Release();
  }

  void Unmirror(Node* n) {
    const auto it = map_.find(n);
    if (it != map_.end()) {
      try {
        if (litehtml::element::ptr parent = it->second->parent()) parent->removeChild(it->second);
      } catch (...) {
        // The litehtml tree may be half changed at this point, so it is made again as a whole at
        // the next read.
        dirty_ = true;
      }
    }
    // Done even when there was no mirror, since descendants may have entries of their own.
    Forget(n);
  }
  // The maps are keyed by plain pointers that hold no reference. Entries have to go with the
  // element, or a new node at a reused address would be given the old one's styles.
  void Forget(Node* n) {
    map_.erase(n);
    depth_.erase(n);
    for (Node* k : n->kids)
      if (k->type == Node::kElement) Forget(k);
  }

  void ApplyStale() {
    std::vector<Node*> list;
    // Taken out first, so an element that becomes stale during the loop is kept for the next
    // round.
    list.swap(stale_);
    bool ok = true;
    std::set<Node*> done;
    for (Node* n : list) {
      // An element listed several times is refreshed once, and one that has since left the
      // document is skipped. After the first failure the loop goes on just to release the rest, as
      // a full pass is coming.
      if (ok && n->doc && done.insert(n).second && n->Connected()) ok = Refresh(n);
      n->Release();
    }
    if (!ok) dirty_ = true;
  }

  // Makes the element's mirror again at its place, with its attributes as
  // they are now, and restyles it with its subtree (its parent's, when
  // sibling selectors are in use). False when only a full pass will do.
  bool Refresh(Node* n) {
    Node* parentNode = n->parent;
    // Elements directly under the document have no mirror as parent to be placed in, so they need
    // the full pass.
    if (!parentNode || parentNode->type != Node::kElement) return false;
    const auto p = map_.find(parentNode);
    // Without a mirror for the parent there is nowhere to attach this one.
    if (p == map_.end()) return false;
    const litehtml::element::ptr parentEl = p->second;
    const int depth = depth_[parentNode] + 1;
    if (depth >= kMaxStyleDepth) return false;  // flattened levels: a full pass
    try {
      // The new mirror is made before the old one is touched, so a null result leaves the tree as
      // it was.
      litehtml::element::ptr el = Make(n);
      if (!el) return false;
      const auto old = map_.find(n);
      if (old != map_.end()) {
        const litehtml::element::ptr o = old->second;
        // Copied to a list of their own first, because taking children off while counting through
        // them would shift the indexes. The children's mirrors are moved, not remade, so their map
        // entries stay valid.
        std::vector<litehtml::element::ptr> kids;
        for (size_t i = 0; i < o->get_children_count(); ++i) kids.push_back(o->get_child(static_cast<int>(i)));
        for (const auto& k : kids) o->removeChild(k);
        for (const auto& k : kids) el->appendChild(k);
        if (litehtml::element::ptr up = o->parent()) up->removeChild(o);
        map_[n] = el;
        depth_[n] = depth;
      } else {
        map_[n] = el;
        depth_[n] = depth;
        // Mirror needs this list for elements without a parent. Here each has one, so it stays
        // empty.
        std::vector<litehtml::element::ptr> roots;
        for (Node* k : n->kids)
          if (k->type == Node::kElement) Mirror(k, el, depth + 1, roots);
      }
      // Goes in at the end, and the loop below restores the order. With A, n, B, C in the DOM the
      // mirrors read A, B, C, n at this point; moving B and then C behind gives A, n, B, C.
      parentEl->appendChild(el);
      // Document order: the mirrored elements after it go after it again.
      bool after = false;
      for (Node* sib : parentNode->kids) {
        if (sib == n) {
          after = true;
        } else if (after && sib->type == Node::kElement) {
          const auto s = map_.find(sib);
          // A sibling may lack a mirror when it was inserted too and its own refresh is still to
          // come. That refresh puts it in its place.
          if (s == map_.end()) continue;
          parentEl->removeChild(s->second);
          parentEl->appendChild(s->second);
        }
      }
      if (!siblingSelectors_) {
        // No selector looks at siblings, so the change cannot reach beyond this element and its
        // descendants.
        Restyle(el);
      } else if (siblingsAfter_) {
        // Selectors that look ahead can change siblings before this one too, so the parent's whole
        // subtree is restyled.
        Restyle(parentEl);
      } else {
        // Selectors that look back: this element and those after it.
        bool from = false;
        for (Node* sib : parentNode->kids) {
          if (sib == n) from = true;
          if (!from || sib->type != Node::kElement) continue;
          const auto s = map_.find(sib);
          if (s != map_.end()) Restyle(s->second);
        }
      }
      return true;
    } catch (...) {
      // The mirror may be half moved. Returning false makes ApplyStale mark the tree dirty, and
      // the rebuild throws this state away.
      return false;
    }
  }

  // Same order as in Build, after dropping the styles gathered before: user-agent sheet, then what
  // the attributes say, then the author sheets, so that later sources win over earlier ones.
  // parse_styles comes last, since it works out values from all that has been gathered. Each call
  // covers the descendants too.
  void Restyle(const litehtml::element::ptr& el) {
    el->refresh_styles();
    el->apply_stylesheet(context_.master_css());
    el->parse_attributes();
    el->apply_stylesheet(author_);
    el->parse_styles();
  }

  void Build() {
    // The elements waiting for a refresh are about to be mirrored from the DOM as they are now.
    DropStale();
    siblingSelectors_ = false;
    siblingsAfter_ = false;
    // Cleared before the work starts, not after it, so a change reported while the build runs
    // marks the tree dirty again instead of being lost.
    dirty_ = false;
    sheetsDirty_ = false;
    namesBehaviors_ = false;
    usesHover_ = false;
    // The limit on linked sheets counts for one build. `fetched_` and `arriving_` are not cleared
    // here, so a rebuild uses the text already loaded.
    linked_ = 0;
    map_.clear();
    depth_.clear();
    document_.reset();
    author_.clear();
    try {
      // An empty document, there to create the elements and to carry the media state. The mirrors
      // are kept in `map_` and are not put under its root.
      document_ = litehtml::document::createFromString("", &container_, &context_);
      // The host's sheet goes in ahead of the page's sheets, so at equal specificity the page's
      // rules come later and win.
      if (!host_.empty()) AddSheet(host_, Utf8(doc_.url), "", 0, {});
      if (doc_.root) CollectSheets(doc_.root);
      // Has to follow the last AddSheet and come before the first element is matched: rules are
      // applied in list order, and the sort puts the stronger ones later.
      author_.sort_selectors();
      // Settles which media lists apply on the container's screen before elements are matched
      // against the rules that depend on them.
      document_->media_changed();
      std::vector<litehtml::element::ptr> roots;
      if (doc_.root)
        for (Node* k : doc_.root->kids)
          if (k->type == Node::kElement) Mirror(k, nullptr, 0, roots);
      // Styling waits until the mirrors are complete, because selectors look at ancestors and
      // siblings. One pass from each root covers its subtree.
      for (const litehtml::element::ptr& r : roots) {
        r->apply_stylesheet(context_.master_css());
        r->parse_attributes();
        r->apply_stylesheet(author_);
        r->parse_styles();
      }
    } catch (...) {
      // A page litehtml cannot take leaves the document without styles.
      map_.clear();
      depth_.clear();
      // A null document is the sign of failure that Author and AppendOne test.
      document_.reset();
      doc_.LogOnce(u"style sheets of this page");
    }
  }

  // Takes an element whose parent is the document or already has a mirror, which Find checks. It
  // is put last among its parent's children, which is right as long as elements arrive in document
  // order. Just the element itself is mirrored; its children join in the same way when they are
  // asked for.
  bool AppendOne(Node* element) {
    if (!document_) return false;
    try {
      litehtml::element::ptr parent;
      int depth = 0;
      // An element directly under the document keeps a null parent and depth 0, like the roots in
      // Build.
      if (element->parent->type != Node::kDocument) {
        parent = map_[element->parent];
        depth = depth_[element->parent] + 1;
      }
      litehtml::element::ptr el = Make(element);
      if (!el) return false;
      if (depth > kMaxStyleDepth) {
        // Below the deepest kept level, elements hang from their parent's parent.
        doc_.LogOnce(u"style tree nesting deeper than 256 elements");
        // Mirror places such elements in the same way: as a sibling of its DOM parent, with that
        // parent's depth. A tree grown by appending thus has the shape a full build gives it.
        parent = parent->parent();
        depth = kMaxStyleDepth;
      }
      if (parent) parent->appendChild(el);
      map_[element] = el;
      depth_[element] = depth;
      // The author sheets were sorted by Build and have not changed since, so one element can be
      // matched against them directly.
      el->apply_stylesheet(context_.master_css());
      el->parse_attributes();
      el->apply_stylesheet(author_);
      el->parse_styles();
      return true;
    } catch (...) {
      return false;
    }
  }

  // Needs `document_` to be set. The result may be null, which callers have to check before they
  // record it in the maps.
  litehtml::element::ptr Make(Node* element) {
    litehtml::string_map attrs;
    for (const DispObj::Slot& s : element->bag) {
      if (!s.live || s.name.empty()) continue;
      // Objects, such as a function assigned to an event property, and empty values have no text a
      // selector or style could use.
      if (s.value.vt == VT_DISPATCH || s.value.vt == VT_UNKNOWN || s.value.vt == VT_EMPTY) continue;
      // Lower case lets selectors and litehtml's own attribute lookups find names the page wrote
      // in capitals. If two slots differ only in case, the later one wins.
      const std::string name = StyleLowerAscii(Utf8(s.name));
      // Span counts are brought into range here, so the table code is not handed a negative or
      // huge number.
      attrs[name] = SpanAttributeText(name, Utf8(ToText(&s.value)));
    }
    const auto style = attrs.find("style");
    if (style != attrs.end()) {
      NoteUnsupportedCss(doc_, style->second);
      // Inline styles do not pass through AddSheet, so they get the same border rewriting here.
      style->second = NamedBorderWidthsAsLengths(style->second);
    }
    const std::string tag = StyleTagName(element->tag);
    return document_->create_element(tag.c_str(), attrs);
  }

  void Mirror(Node* n, const litehtml::element::ptr& parent, int depth, std::vector<litehtml::element::ptr>& roots) {
    // When litehtml gives no element, the whole subtree stays out of the tree.
    litehtml::element::ptr el = Make(n);
    if (!el) return;
    map_[n] = el;
    // The level in the litehtml tree, which for flattened elements is smaller than their level in
    // the DOM.
    depth_[n] = depth;
    if (parent)
      parent->appendChild(el);
    else
      roots.push_back(el);
    // Below the deepest kept level, children hang from this element's parent.
    const bool full = depth >= kMaxStyleDepth;
    if (full && !n->kids.empty()) doc_.LogOnce(u"style tree nesting deeper than 256 elements");
    for (Node* k : n->kids)
      if (k->type == Node::kElement) {
        // The child gets this element's parent and this element's depth, so the litehtml tree
        // stops growing deeper although this function still descends with the DOM.
        if (full && parent)
          Mirror(k, parent, depth, roots);
        else
          Mirror(k, el, depth + 1, roots);
      }
  }

  // Goes through the DOM in document order, which becomes the order of the rules: at equal
  // specificity a later sheet wins.
  void CollectSheets(Node* n) {
    for (Node* k : n->kids) {
      if (k->type != Node::kElement) continue;
      if (k->tag == u"style") {
        std::u16string text;
        for (Node* t : k->kids)
          if (t->type == Node::kText) text += t->text;
        // Relative imports inside a style element resolve against the page's address. The chain is
        // empty because no sheet led here.
        AddSheet(Utf8(text), Utf8(doc_.url), Utf8(k->Attr(u"media")), 0, {});
      } else if (k->tag == u"link" && EqualNoCase(k->Attr(u"rel"), u"stylesheet") && !k->Attr(u"href").empty()) {
        // A link resolves against the document's base address, which can differ from the page's
        // own.
        AddLinked(k->Attr(u"href"), doc_.BaseUrl(), Utf8(k->Attr(u"media")), 0, {});
      }
      CollectSheets(k);
    }
  }

  void AddLinked(const std::u16string& href, const std::u16string& base, const std::string& media, int depth,
                 std::set<std::u16string> chain) {
    const std::u16string abs = ResolveUrl(base, href);
    // The chain holds the sheets that led here, copied for each branch. If A imports B and C and
    // both import D, D is read for each of them; if B imports A, that is a loop and stops.
    if (chain.count(abs)) {
      doc_.LogOnce(u"@import loop (" + abs + u")");
      return;
    }
    // Imports branching at every level would grow without bound in eight levels.
    if (++linked_ > kMaxLinkedSheets) {
      // The count covers linked and imported sheets of one build together, and a sheet named twice
      // counts twice.
      doc_.LogOnce(u"more than 256 linked and imported style sheets");
      return;
    }
    // Each sheet is fetched once per document; the tree is made again often.
    auto it = fetched_.find(abs);
    // Already asked for in an earlier build or by another link. It adds nothing now; SheetArrived
    // marks the tree dirty when it comes.
    if (it == fetched_.end() && arriving_.count(abs)) return;
    // A web sheet the page did not come with applies when it arrives.
    DocState* doc = &doc_;
    // True means the sheet comes later through the callback, false that it has to be fetched at
    // once below. The callback goes through the document to find the tree, as the tree may be gone
    // by the time the sheet arrives.
    if (it == fetched_.end() && doc_.FetchLater(abs, [doc, abs](const WebPart& part) {
          if (doc->styleTree) doc->styleTree->SheetArrived(abs, part);
        })) {
      arriving_.insert(abs);
      return;
    }
    if (it == fetched_.end()) {
      std::string bytes, mime;
      const bool ok = doc_.Fetch(abs, bytes, mime, nullptr);
      // Both outcomes are stored, so a sheet that failed is not fetched again by the next rebuild.
      it = fetched_.emplace(abs, std::make_pair(ok, ok ? Utf8(DecodeScript(bytes)) : std::string())).first;
    }
    if (!it->second.first) {
      doc_.LogOnce(u"style sheet not loaded (" + abs + u")");
      return;
    }
    // Added just before the sheet is parsed, so that its own imports, at whatever depth, see it as
    // one of those that led to them.
    chain.insert(abs);
    // A copy, so the text being parsed stays whole even if the stored entry is replaced while its
    // imports are read.
    const std::string text = it->second.second;
    AddSheet(text, Utf8(abs), media, depth, chain);
  }

  // Parses a sheet into the author sheets; its @import rules come first, in place.
  void AddSheet(const std::string& text, const std::string& base, const std::string& media, int depth,
                const std::set<std::u16string>& chain) {
    std::string rest;
    const std::u16string base16 = FromUtf8(base.data(), base.size());
    size_t at = 0;
    // Leading @import rules (with comments and white space between them).
    for (;;) {
      while (at < text.size() && std::strchr(" \t\r\n\f", text[at]) && text[at]) ++at;
      if (text.compare(at, 2, "/*") == 0) {
        const size_t end = text.find("*/", at + 2);
        // An unclosed comment swallows the rest of the sheet.
        at = end == std::string::npos ? text.size() : end + 2;
        continue;
      }
      if (text.size() - at < 7 || StyleLowerAscii(text.substr(at, 7)) != "@import") break;
      const size_t end = text.find(';', at);
      // What lies between "@import" and the semicolon. For @import url("a.css") print; this is
      // url("a.css") print, from which the code below takes "a.css", still in quotes, as the
      // address and "print" as the media.
      const std::string rule = text.substr(at + 7, (end == std::string::npos ? text.size() : end) - at - 7);
      at = end == std::string::npos ? text.size() : end + 1;
      std::string url, importMedia;
      const std::string r = StyleTrimAscii(rule);
      if (StyleLowerAscii(r.substr(0, 4)) == "url(") {
        const size_t close = r.find(')');
        url = StyleTrimAscii(r.substr(4, (close == std::string::npos ? r.size() : close) - 4));
        importMedia = close == std::string::npos ? "" : StyleTrimAscii(r.substr(close + 1));
      } else if (!r.empty() && (r[0] == '"' || r[0] == '\'')) {
        // The address ends at the same kind of quote it began with. The quotes are kept for now
        // and taken off below, as for the url() form.
        const size_t close = r.find(r[0], 1);
        url = r.substr(0, close == std::string::npos ? r.size() : close + 1);
        importMedia = close == std::string::npos ? "" : StyleTrimAscii(r.substr(close + 1));
      }
      if (url.size() >= 2 && (url[0] == '"' || url[0] == '\'') && url.back() == url[0])
        url = url.substr(1, url.size() - 2);
      // A rule in neither form, or with an empty address, is dropped and the reading goes on after
      // its semicolon.
      if (url.empty()) continue;
      // Sheets named by the page have depth 0, so an import directly in one of them has depth 1.
      if (depth + 1 > kMaxImportDepth) {
        doc_.LogOnce(u"@import nested deeper than 8");
        continue;
      }
      // An import without a media list takes that of the sheet that names it.
      const std::string& m = importMedia.empty() ? media : importMedia;
      // Comes back to AddSheet for the imported text before this sheet's own rules are parsed, so
      // those come later in the cascade. The recursion ends through the depth limit, the chain and
      // the count of linked sheets.
      AddLinked(FromUtf8(url.data(), url.size()), base16, m, depth + 1, chain);
    }
    // Selectors with a prefix get the same "__" spelling that StyleTagName gives elements, without
    // which the two would not match.
    rest = RewriteNamespacedSelectors(text.substr(std::min(at, text.size())));
    NoteUnsupportedCss(doc_, rest);
    // These four flags are only raised here, so each speaks for all the sheets together; Build
    // lowers them before it starts.
    namesBehaviors_ = namesBehaviors_ || StyleLowerAscii(rest).find("behavior") != std::string::npos;
    usesHover_ = usesHover_ || StyleLowerAscii(rest).find(":hover") != std::string::npos;
    siblingSelectors_ = siblingSelectors_ || SiblingSelectors(rest);
    siblingsAfter_ = siblingsAfter_ || SiblingsAfterMatter(rest);
    // Stays null when there is no media text, and the rules then apply on any medium.
    litehtml::media_query_list::ptr list;
    if (!StyleTrimAscii(media).empty()) list = litehtml::media_query_list::create_from_string(media, document_);
    rest = NamedBorderWidthsAsLengths(rest);
    author_.parse_stylesheet(rest.c_str(), base.c_str(), document_, list);
  }

  DocState& doc_;
  // Declared before the document, so it is destroyed after it: litehtml's document calls its
  // container while it is being torn down.
  EngineTagsContainer container_;
  litehtml::context context_;
  litehtml::document::ptr document_;
  litehtml::css author_;
  std::string host_;
  // The keys hold no reference, so an element's entry must be removed by Forget when the element
  // is taken out.
  std::unordered_map<Node*, litehtml::element::ptr> map_;
  std::unordered_map<Node*, int> depth_;
  // Survives rebuilds. A failed load is an entry as well, with false and empty text.
  std::map<std::u16string, std::pair<bool, std::string>> fetched_;  // URL -> loaded, text
  std::set<std::u16string> arriving_;  // web sheets on the way
  // True from the start, so the first read builds the tree.
  bool dirty_ = true;
  // Set together with `dirty_`, while `dirty_` can be set without it.
  bool sheetsDirty_ = true;
  bool namesBehaviors_ = false;
  bool usesHover_ = false;
  int linked_ = 0;
  bool siblingSelectors_ = false;
  bool siblingsAfter_ = false;
  std::vector<Node*> stale_;  // counted references
};

namespace {

StyleTree& TreeOf(DocState& doc) {
  // Made on first demand. The tree keeps a reference to the document, so it must not outlive it.
  if (!doc.styleTree) doc.styleTree = std::make_shared<StyleTree>(doc);
  return *doc.styleTree;
}

}  // namespace


void StylesChanged(DocState& doc, Node* changed, StyleChange kind) {
  MarkLayoutDirty(doc);
  // Without a tree there is nothing to update: the first read builds it from the DOM as it is
  // then.
  if (doc.styleTree) doc.styleTree->Changed(changed, kind);
}

// A closed document gives null without making a tree for it.
const litehtml::css* AuthorSheets(DocState& doc) { return doc.closed ? nullptr : TreeOf(doc).Author(); }

const char* UserAgentStyleSheet() { return kUserAgentSheet; }

bool SheetsNameBehaviors(DocState& doc) { return !doc.closed && TreeOf(doc).SheetsNameBehaviors(); }

bool SheetsUseHover(DocState& doc) { return !doc.closed && TreeOf(doc).SheetsUseHover(); }

void SetHostStyleSheet(DocState& doc, const std::u16string& css) {
  // Makes the tree if there is none yet, since the tree is where the host's text is kept.
  TreeOf(doc).SetHostSheet(css);
  MarkLayoutDirty(doc);
}

std::string SpanAttributeText(const std::string& name, const std::string& value) {
  const bool cols = name == "colspan";
  if (!cols && name != "rowspan") return value;
  // HTML's rules for non-negative integers: spaces, an optional '+', digits.
  const long long most = cols ? 1000 : 65534;
  // For an empty or blank value the position is past the end, so the loop below does not run and
  // the result is one.
  size_t i = value.find_first_not_of(" \t\n\f\r");
  if (i != std::string::npos && value[i] == '+') ++i;
  long long n = 0;
  size_t digits = 0;
  // The limit is applied at each digit, so a long row of digits cannot overflow: a column span of
  // "99999" ends as 1000. Reading stops at the first other character, so "2.5" gives 2 and "-3"
  // has no digits and gives 1.
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i, ++digits)
    n = std::min(n * 10 + (value[i] - '0'), most);
  // No number (or a negative one) spans one; a column span of 0 spans one,
  // a row span of 0 the rest of its group.
  if (digits == 0 || (cols && n == 0)) n = 1;
  return std::to_string(n);
}

std::string StyleTagName(const std::u16string& tag) {
  std::string name = Utf8(tag);
  const size_t colon = name.find(':');
  // "QOR:BUTTON" becomes "qor__button", the form RewriteNamespacedSelectors leads to, since a
  // plain colon in a selector starts a pseudo-class. Only the first colon is replaced.
  if (colon != std::string::npos) name = name.substr(0, colon) + "__" + name.substr(colon + 1);
  return StyleLowerAscii(name);
}

std::string StylePropertyName(const std::u16string& name16) {
  std::string name = Utf8(name16);
  // Scripts use these names because "float" is a reserved word in their language; no rule about
  // capitals would lead to it.
  if (name == "cssFloat" || name == "styleFloat") return "float";
  bool upper = false;
  for (char c : name) upper = upper || (c >= 'A' && c <= 'Z');
  // A name without capitals, or one that already has dashes, needs no splitting.
  if (!upper || name.find('-') != std::string::npos) return StyleLowerAscii(name);
  std::string dashed;
  for (size_t i = 0; i < name.size(); ++i) {
    // A leading capital gets no dash, so "MarginTop" gives "margin-top" as "marginTop" does.
    if (name[i] >= 'A' && name[i] <= 'Z' && i > 0) dashed += '-';
    dashed += name[i];
  }
  dashed = StyleLowerAscii(dashed);
  static const char* const kShorthands[] = {"margin", "padding", "border", "background", "font", "list-style",
                                            "border-top", "border-left", "border-right", "border-bottom",
                                            "border-color", "border-style", "border-width", "border-radius"};
  // The split form is used only when it names a property known here. "COLOR" would split into
  // "c-o-l-o-r", which is not known, so it comes back as "color".
  bool known = FindKnownProperty(dashed) != nullptr;
  for (const char* s : kShorthands) known = known || dashed == s;
  return known ? dashed : StyleLowerAscii(name);
}

std::string RewriteNamespacedSelectors(const std::string& css) {
  // Only selector text changes: declaration blocks, strings and comments
  // are copied as they are.
  std::string out;
  out.reserve(css.size());
  // A stack, because a block such as "@media print { ... }" holds rules with selectors of their
  // own: inside it text is still rewritten, inside the braces of a rule it is not.
  std::vector<bool> blocks;  // open blocks: true for declaration blocks
  // A position in `out`, not in `css`: the two drift apart as soon as a "|" has become "__".
  size_t preludeStart = 0;
  for (size_t i = 0; i < css.size(); ++i) {
    const char c = css[i];
    if (c == '/' && i + 1 < css.size() && css[i + 1] == '*') {
      const size_t end = css.find("*/", i + 2);
      const size_t stop = end == std::string::npos ? css.size() : end + 2;
      out.append(css, i, stop - i);
      // One less than the place to go on from, because the loop adds one.
      i = stop - 1;
      continue;
    }
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < css.size() && css[j] != c && css[j] != '\n') j += css[j] == '\\' ? 2 : 1;
      // An escape steps over two characters and can carry j past the end, so the end is capped. A
      // line break ends a string that was not closed.
      const size_t stop = std::min(j + 1, css.size());
      out.append(css, i, stop - i);
      i = stop - 1;
      continue;
    }
    const bool inDeclarations = !blocks.empty() && blocks.back();
    if (c == '{') {
      const std::string prelude = StyleTrimAscii(out.substr(std::min(preludeStart, out.size())));
      // What stands before the brace decides: text starting with "@" opens a block of rules, other
      // text is a selector and opens declarations.
      blocks.push_back(prelude.empty() || prelude[0] != '@');
      out += c;
      preludeStart = out.size();
      continue;
    }
    if (c == '}') {
      // A stray closing brace with no open block is copied and otherwise ignored.
      if (!blocks.empty()) blocks.pop_back();
      out += c;
      preludeStart = out.size();
      continue;
    }
    // Ends a statement such as "@namespace ...;", so its "@" is not taken for the start of the
    // next rule.
    if (c == ';' && !inDeclarations) {
      out += c;
      preludeStart = out.size();
      continue;
    }
    // "QOR\:BUTTON" and "qor|button": a prefix, then the local name.
    if (!inDeclarations && !out.empty() && StyleIdentChar(out.back())) {
      if (c == '\\' && i + 2 < css.size() && css[i + 1] == ':' && StyleIdentChar(css[i + 2])) {
        out += "__";
        // Skips the backslash, and the loop's own step skips the colon: "QOR\:BUTTON" gives
        // "QOR__BUTTON".
        ++i;
        continue;
      }
      // Needs an identifier character on both sides, so the "|=" of "[lang|=en]" is left alone.
      if (c == '|' && i + 1 < css.size() && StyleIdentChar(css[i + 1])) {
        out += "__";
        continue;
      }
    }
    out += c;
  }
  return out;
}


bool CascadedValue(DocState& doc, Node* element, const std::u16string& name, std::u16string* value) {
  value->clear();
  // Names that are empty or longer than 256 characters are turned away before any styles are
  // built.
  if (!element || element->type != Node::kElement || name.empty() || name.size() > 256) return false;
  const std::string prop = StylePropertyName(name);
  const KnownProperty* known = FindKnownProperty(prop);
  const char* found = nullptr;
  litehtml::element::ptr el;
  // Finding the element may bring the tree up to date or build it, sheet loading included. It
  // stays null when the element is not in the document or the tree could not be built.
  if (element->Connected() && !doc.closed) el = TreeOf(doc).Find(element);
  if (el) {
    try {
      // The null default makes "no rule sets this" distinguishable from a value, so the initial
      // value below can step in.
      found = el->get_style_property(prop.c_str(), known && known->inherited, nullptr);
    } catch (...) {
      found = nullptr;
    }
  } else {
    // An element outside the document has its inline style only.
    const std::u16string inline_ = InlineStyleValue(element->Attr(u"style"), FromUtf8(prop.data(), prop.size()));
    if (!inline_.empty()) {
      *value = inline_;
      return true;
    }
  }
  if (found) {
    *value = FromUtf8(found, std::strlen(found));
    return true;
  }
  // Knows the initial value only for properties in the table. For one like "border-top-color",
  // listed with an empty initial value, the result is false.
  if (known && *known->initial) {
    *value = FromUtf8(known->initial, std::strlen(known->initial));
    return true;
  }
  return false;
}

namespace {

// `currentStyle`: every name is a property read through the cascade.
class CurrentStyle final : public DispObj {
 public:
  // The reference keeps the element alive for as long as script holds this object. No value is
  // stored, so each read gives the style as it is at that moment.
  explicit CurrentStyle(Node* element) : element_(element) { element_->AddRef(); }
  ~CurrentStyle() override { element_->Release(); }
  const std::vector<Member>& Members() const override {
    static const std::vector<Member> members = {{u"getAttribute", 1, kCall}};
    return members;
  }
  bool Expandable() const override { return false; }
  // Gives each name a number: kIndexBase plus its place in `names_`. Names are added at the end
  // and not removed, so a number handed out stays good. Any name that is not empty is accepted,
  // known property or not.
  HRESULT ResolveExtra(const std::u16string& name, DISPID* id) override {
    if (name.empty()) return DISP_E_UNKNOWNNAME;
    auto at = std::find(names_.begin(), names_.end(), name);
    if (at == names_.end()) {
      names_.push_back(name);
      at = names_.end() - 1;
    }
    *id = kIndexBase + static_cast<DISPID>(at - names_.begin());
    return S_OK;
  }
  HRESULT Get(DISPID id, VARIANT* out) override {
    // Numbers outside the range of handed-out names go to the base class. The lower bound is
    // tested first, as a negative difference would turn into a huge index.
    if (id < kIndexBase || static_cast<size_t>(id - kIndexBase) >= names_.size()) return DispObj::Get(id, out);
    return Read(names_[static_cast<size_t>(id - kIndexBase)], out);
  }
  HRESULT Call(DISPID id, const Args& args, VARIANT* out) override {
    // Number 1 is the getAttribute entry in Members; it reads the same way as a property of that
    // name.
    if (id == 1) return Read(ToText(args[0]), out);
    return DispObj::Call(id, args, out);
  }

 private:
  HRESULT Read(const std::u16string& name, VARIANT* out) {
    std::u16string value;
    // When the element no longer has a document, or no value is found, script gets null and the
    // call still succeeds.
    if (element_->doc && CascadedValue(*element_->doc, element_, name, &value))
      SetText(out, value);
    else
      out->vt = VT_NULL;
    return S_OK;
  }
  Node* element_;
  std::vector<std::u16string> names_;
};

}  // namespace

DispObj* MakeCurrentStyle(Node* element) { return new CurrentStyle(element); }

}  // namespace plat::browser
