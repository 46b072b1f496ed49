// Page text to nodes: the charset rule, gumbo's parse, and the walk that
// builds the engine's tree in document order, running each script element
// when its end is reached.
#include "platform/browser/dom.h"
#include "platform/browser/layout.h"

#include <plat/codepage.h>

#include <gumbo.h>
#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace plat::browser {

// One open element of the page's walk: its children from `next` on go to
// `parent` (elements deeper than kMaxDepth to elementParent, one level up);
// `owner`'s end follows them. Nodes held.
struct ParseLevel {
  const GumboVector* kids;
  unsigned next;
  Node* parent;
  Node* elementParent;
  int depth;
  Node* owner;
};

namespace {

void PushLevel(std::vector<ParseLevel>& levels, const GumboVector& kids, Node* parent, Node* elementParent, int depth,
               Node* owner) {
  parent->AddRef();
  elementParent->AddRef();
  if (owner) owner->AddRef();
  levels.push_back({&kids, 0, parent, elementParent, depth, owner});
}

void PopLevel(std::vector<ParseLevel>& levels) {
  const ParseLevel l = levels.back();
  levels.pop_back();
  l.parent->Release();
  l.elementParent->Release();
  if (l.owner) l.owner->Release();
}


std::u16string Cp1252(const std::string& bytes, size_t from) {
  std::u16string out;
  out.reserve(bytes.size() - from);
  for (size_t i = from; i < bytes.size(); ++i) out += static_cast<char16_t>(Cp1252ToWide(static_cast<BYTE>(bytes[i])));
  return out;
}

std::u16string Utf16Le(const std::string& bytes, size_t from) {
  std::u16string out;
  for (size_t i = from; i + 1 < bytes.size(); i += 2)
    out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  return out;
}

bool ValidUtf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0, n = s.size();
  while (i < n) {
    const unsigned c = p[i];
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!len || i + len > n) return false;
    for (size_t k = 1; k < len; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

std::string LowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// The charset named after "charset=" in a text, lower case, or "".
std::string CharsetIn(const std::string& text) {
  const std::string lower = LowerAscii(text);
  const size_t at = lower.find("charset");
  if (at == std::string::npos) return {};
  size_t i = at + 7;
  while (i < lower.size() && (lower[i] == ' ' || lower[i] == '=' || lower[i] == '"' || lower[i] == '\'')) ++i;
  size_t end = i;
  while (end < lower.size() && (isalnum(static_cast<unsigned char>(lower[end])) || lower[end] == '-' || lower[end] == '_'))
    ++end;
  return lower.substr(i, end - i);
}

// Any other charset the C library's converter knows; a byte it cannot read
// shows as U+FFFD and the reading goes on after it.
bool ByConverter(const std::string& charset, const std::string& bytes, std::u16string* out) {
  iconv_t cd = iconv_open("UTF-16LE", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string wide;
  char chunk[4096];
  char* in = const_cast<char*>(bytes.data());
  size_t left = bytes.size();
  while (left > 0) {
    char* to = chunk;
    size_t room = sizeof chunk;
    const size_t r = iconv(cd, &in, &left, &to, &room);
    wide.append(chunk, static_cast<size_t>(to - chunk));
    if (r != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // An invalid or cut-off sequence: one byte stands for it.
    wide.append("\xFD\xFF", 2);
    ++in;
    --left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  *out = Utf16Le(wide, 0);
  return true;
}

std::u16string ByCharset(const std::string& charset, const std::string& bytes, bool* known) {
  *known = true;
  if (charset == "utf-8" || charset == "utf8") return FromUtf8(bytes.data(), bytes.size());
  if (charset == "utf-16" || charset == "utf-16le") return Utf16Le(bytes, 0);
  if (charset == "windows-1252" || charset == "iso-8859-1" || charset == "us-ascii" || charset == "latin1")
    return Cp1252(bytes, 0);
  std::u16string text;
  *known = ByConverter(charset, bytes, &text);
  return text;
}

struct Builder {
  DocState& doc;
  bool runScripts;

  Node* MakeElement(const GumboNode* g) {
    const GumboElement& e = g->v.element;
    std::u16string tag;
    if (e.tag != GUMBO_TAG_UNKNOWN) {
      const char* n = gumbo_normalized_tagname(e.tag);
      tag = FromUtf8(n, std::strlen(n));
    } else {
      GumboStringPiece piece = e.original_tag;
      gumbo_tag_from_original_text(&piece);
      tag = FromUtf8(piece.data, piece.length);
    }
    Node* n = doc.CreateElement(tag.empty() ? u"unknown" : tag);
    for (unsigned i = 0; i < e.attributes.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
      // Attribute names keep their written case.
      const std::u16string name = a->original_name.length
                                      ? FromUtf8(a->original_name.data, a->original_name.length)
                                      : FromUtf8(a->name, std::strlen(a->name));
      VARIANT v;
      SetText(&v, FromUtf8(a->value, std::strlen(a->value)));
      if (n->FindSlot(name, false) < 0) n->SetSlot(name, &v, true);
      VariantClear(&v);
    }
    n->line = static_cast<LONG>(e.start_pos.line);
    return n;
  }

  // Appends g's children to parent, in document order. At kMaxDepth the
  // tree stops growing: deeper elements become siblings (their text stays
  // in them), so no walk of the tree recurses without bound on page text.
  // depth: levels above parent's children (the document's children are at 1).
  void Children(const GumboVector& kids, Node* parent, int depth) {
    std::vector<ParseLevel> levels;
    PushLevel(levels, kids, parent, parent, depth, nullptr);
    Walk(levels);
  }

  // Walks in document order without recursion until the walk ends (true)
  // or a script the parser reached waits for its web source (false: the
  // levels left are where the walk goes on).
  bool Walk(std::vector<ParseLevel>& levels) {
    while (!levels.empty()) {
      if (doc.closed) {
        while (!levels.empty()) PopLevel(levels);
        return true;
      }
      ParseLevel& top = levels.back();
      if (top.next == top.kids->length) {
        Node* owner = top.owner;
        if (owner) owner->AddRef();
        PopLevel(levels);
        if (owner) {
          End(owner);
          owner->Release();
          if (runScripts && doc.blocking && !doc.closed) return false;
        }
        continue;
      }
      const auto* k = static_cast<const GumboNode*>(top.kids->data[top.next++]);
      Node* n = nullptr;
      switch (k->type) {
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: n = MakeElement(k); break;
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_CDATA:
        case GUMBO_NODE_WHITESPACE:
          n = new Node(&doc, Node::kText, FromUtf8(k->v.text.text, std::strlen(k->v.text.text)));
          n->line = static_cast<LONG>(k->v.text.start_pos.line);
          break;
        case GUMBO_NODE_COMMENT: n = new Node(&doc, Node::kComment, FromUtf8(k->v.text.text, std::strlen(k->v.text.text))); break;
        case GUMBO_NODE_DOCUMENT: continue;
      }
      const int depth = top.depth;
      const bool hoist = n->type == Node::kElement && depth >= kMaxDepth;
      if (hoist) doc.LogOnce(u"nesting deeper than 512 elements");
      Node* into = hoist ? top.elementParent : top.parent;
      into->kids.push_back(n);  // takes the reference made above
      n->parent = into;
      // Boxes made before this node came (a behaviour or a script of the
      // page read geometry) are made again with it.
      if (runScripts && doc.layout) MarkLayoutDirty(doc);
      if (n->type != Node::kElement) continue;
      if (runScripts) AttachStyleBehaviors(doc, n);
      const int level = hoist ? depth - 1 : depth;  // n's own level
      PushLevel(levels, k->v.element.children, n, level + 1 >= kMaxDepth ? into : n, level + 1, n);
    }
    return true;
  }

  // What follows an element's end tag: its behaviours hear of it, a sheet
  // styles, a script runs, a frame loads.
  void End(Node* n) {
    if (runScripts && !doc.closed) NotifyBehaviors(n, 0);
    // A sheet's end reached: the elements so far are styled again.
    if (n->tag == u"style" || n->tag == u"link") StylesChanged(doc, n, StyleChange::kAttributes);
    if (n->tag == u"script") {
      // Line numbers count from the top of the file: the script's text starts on its first line.
      if (!n->kids.empty()) n->line = n->kids.front()->line;
      if (runScripts) {
        const std::u16string id = n->Id();
        if (!id.empty()) doc.DefineName(id);
        if (n->parent) doc.RunScriptElement(n);
        return;
      }
      n->scriptStarted = true;
    }
    if (runScripts) {
      // The first <base href> sets where the addresses after it resolve.
      if (n->tag == u"base" && doc.base.empty() && !n->Attr(u"href").empty())
        doc.base = ResolveUrl(doc.url, n->Attr(u"href"));
      const std::u16string id = n->Id(), name = n->Attr(u"name");
      if (!id.empty()) doc.DefineName(id);
      if (!name.empty() && name != id) doc.DefineName(name);
      if (n->tag == u"iframe" || n->tag == u"frame") doc.LoadFrame(n);
    }
  }
};

}  // namespace

std::string MediaType(const std::string& contentType) {
  std::string type = LowerAscii(contentType.substr(0, contentType.find(';')));
  type.erase(0, std::min(type.find_first_not_of(" \t"), type.size()));
  type.erase(type.find_last_not_of(" \t") + 1);
  return type;
}

std::u16string DecodePage(const std::string& bytes, const std::string& mime) {
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    const std::string rest = bytes.substr(3);
    return FromUtf8(rest.data(), rest.size());
  }
  if (bytes.size() >= 2 && bytes.compare(0, 2, "\xFF\xFE") == 0) return Utf16Le(bytes, 2);
  bool known = false;
  std::u16string text;
  const std::string fromMime = CharsetIn(mime);
  if (!fromMime.empty()) {
    text = ByCharset(fromMime, bytes, &known);
    if (known) return text;
  }
  // A meta charset within the first 1024 bytes.
  const std::string head = LowerAscii(bytes.substr(0, 1024));
  for (size_t at = head.find("<meta"); at != std::string::npos; at = head.find("<meta", at + 5)) {
    const size_t end = head.find('>', at);
    const std::string cs = CharsetIn(head.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (cs.empty()) continue;
    text = ByCharset(cs, bytes, &known);
    if (known) return text;
  }
  return Cp1252(bytes, 0);
}

std::vector<std::u16string> PageParts(const std::u16string& html, const std::u16string& pageUrl, size_t limit,
                                      std::vector<std::u16string>* frames, std::vector<std::u16string>* scripts) {
  std::vector<std::u16string> out;
  const std::string utf8 = Utf8(html);
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* parsed = gumbo_parse_with_options(&options, utf8.data(), utf8.size());
  if (!parsed) return out;
  auto attribute = [](const GumboElement& e, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
    return a ? FromUtf8(a->value, std::strlen(a->value)) : std::u16string();
  };
  // Relative addresses after the first <base href> resolve against it.
  std::u16string base = pageUrl;
  bool based = false;
  // Depth-first in document order, without recursion (pages may nest deeply).
  std::vector<const GumboNode*> stack{parsed->document};
  while (!stack.empty() && out.size() < limit) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    const GumboVector* kids = nullptr;
    if (n->type == GUMBO_NODE_DOCUMENT) {
      kids = &n->v.document.children;
    } else if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) {
      const GumboElement& e = n->v.element;
      kids = &e.children;
      std::u16string src;
      if (e.tag == GUMBO_TAG_BASE && !based && !attribute(e, "href").empty()) {
        base = ResolveUrl(pageUrl, attribute(e, "href"));
        based = true;
      }
      if (e.tag == GUMBO_TAG_SCRIPT || e.tag == GUMBO_TAG_IFRAME || e.tag == GUMBO_TAG_FRAME) {
        src = attribute(e, "src");
      } else if (e.tag == GUMBO_TAG_LINK) {
        std::u16string rel = attribute(e, "rel");
        for (char16_t& c : rel) c = c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
        if (rel.find(u"stylesheet") != std::u16string::npos) src = attribute(e, "href");
      }
      if (!src.empty()) {
        out.push_back(ResolveUrl(base, src));
        if (frames && (e.tag == GUMBO_TAG_IFRAME || e.tag == GUMBO_TAG_FRAME)) frames->push_back(out.back());
        if (scripts && e.tag == GUMBO_TAG_SCRIPT) scripts->push_back(out.back());
      }
    }
    if (kids)
      for (unsigned i = kids->length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(kids->data[i - 1]));
  }
  gumbo_destroy_output(&options, parsed);
  return out;
}

std::u16string DecodeScript(const std::string& bytes, const std::string& mime) {
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return FromUtf8(bytes.data() + 3, bytes.size() - 3);
  if (bytes.size() >= 2 && bytes.compare(0, 2, "\xFF\xFE") == 0) return Utf16Le(bytes, 2);
  if (const std::string charset = CharsetIn(mime); !charset.empty()) {
    bool known = false;
    std::u16string text = ByCharset(charset, bytes, &known);
    if (known) return text;
  }
  if (ValidUtf8(bytes)) return FromUtf8(bytes.data(), bytes.size());
  return Cp1252(bytes, 0);
}

// The page's walk while it waits: gumbo's tree and the open levels.
struct ParseWalk {
  GumboOptions options = kGumboDefaultOptions;
  std::string input;  // gumbo's original texts point into it
  GumboOutput* out = nullptr;
  std::vector<ParseLevel> levels;
  ParseWalk() = default;
  ParseWalk(const ParseWalk&) = delete;
  ParseWalk& operator=(const ParseWalk&) = delete;
  ~ParseWalk() {
    while (!levels.empty()) PopLevel(levels);
    if (out) gumbo_destroy_output(&options, out);
  }
};

bool ParseDocument(DocState& doc, const std::u16string& html) {
  auto walk = std::make_shared<ParseWalk>();
  walk->input = Utf8(html);
  // Parse errors are not used; recording them costs a copy of the open
  // elements per error, which deep pages make quadratic.
  walk->options.max_errors = 0;
  walk->out = gumbo_parse_with_options(&walk->options, walk->input.data(), walk->input.size());
  if (!walk->out) return true;
  doc.base.clear();
  PushLevel(walk->levels, walk->out->document->v.document.children, doc.root, doc.root, 1, nullptr);
  doc.parseWalk = std::move(walk);
  return ContinueParse(doc);
}

bool ContinueParse(DocState& doc) {
  // Held here: script may drop the page's walk (the page unloads).
  std::shared_ptr<ParseWalk> walk = doc.parseWalk;
  if (!walk) return true;
  Builder b{doc, true};
  if (!b.Walk(walk->levels)) return false;
  if (doc.parseWalk == walk) doc.parseWalk.reset();
  return true;
}

std::vector<Node*> ParseFragment(DocState& doc, const std::u16string& html) {
  return ParseFragmentIn(doc, html, u"div", nullptr);
}

std::vector<Node*> ParseFragmentIn(DocState& doc, const std::u16string& html, const std::u16string& context,
                                   bool* clean) {
  const std::string utf8 = Utf8(html);
  GumboOptions options = kGumboDefaultOptions;
  GumboTag tag = gumbo_tag_enum(Utf8(context).c_str());
  options.fragment_context = tag == GUMBO_TAG_UNKNOWN ? GUMBO_TAG_DIV : tag;
  // One recorded error is enough to tell markup that does not close.
  options.max_errors = clean ? 1 : 0;
  GumboOutput* out = gumbo_parse_with_options(&options, utf8.data(), utf8.size());
  std::vector<Node*> nodes;
  if (clean) *clean = out && out->errors.length == 0;
  if (!out) return nodes;
  // The fragment's nodes are the children of the synthetic root element.
  Node holder(&doc, Node::kElement, u"div");
  Builder b{doc, false};
  b.Children(out->root->v.element.children, &holder, 1);
  gumbo_destroy_output(&options, out);
  for (Node* n : holder.kids) {
    n->parent = nullptr;
    nodes.push_back(n);  // the holder's reference moves to the caller
  }
  holder.kids.clear();
  return nodes;
}

}  // namespace plat::browser
