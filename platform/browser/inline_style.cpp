// An element's `style` object: reads and writes of the inline declarations
// in its "style" attribute. Any name may be written; the written value
// reaches the cascade (and so `currentStyle` and behaviours) through the
// attribute. `pixelLeft`, `pixelTop`, `pixelWidth` and `pixelHeight` read
// and write whole pixels; each write fires `onpropertychange` with
// "style." and the name as script wrote it.
#include "platform/browser/dom.h"
#include "platform/browser/style_tree.h"

#include <algorithm>

namespace plat::browser {

namespace {

// kStylePixel stands last because four ids in a row start at it: 5 is pixelLeft, 6 pixelTop, 7
// pixelWidth and 8 pixelHeight. A new fixed id has to go before it, or it would collide with the
// pixel range.
enum : DISPID { kStyleCssText = 1, kStyleGetAttribute, kStyleSetAttribute, kStyleRemoveAttribute, kStylePixel };

// The two arrays are parallel: an id minus kStylePixel indexes both, so they must keep the same
// order and length. Id 7 gives "pixelWidth" here and "width" below.
const char16_t* const kPixelNames[] = {u"pixelLeft", u"pixelTop", u"pixelWidth", u"pixelHeight"};
const char16_t* const kPixelProperties[] = {u"left", u"top", u"width", u"height"};

bool InlineSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f'; }

std::u16string InlineTrim(const std::u16string& s) {
  size_t from = 0, to = s.size();
  while (from < to && InlineSpace(s[from])) ++from;
  while (to > from && InlineSpace(s[to - 1])) --to;
  return s.substr(from, to - from);
}

// The style text with every declaration of `property` (ignoring case)
// removed and, when `value` is not empty, "property: value" added last.
std::u16string WithDeclaration(const std::u16string& style, const std::u16string& property,
                               const std::u16string& value) {
  // The text is rebuilt piece by piece, so spacing is normalised on the way. With "color:red;LEFT:
  // 1px", property "left" and value "5px", the first piece is kept, the second is dropped, and the
  // result is "color:red; left: 5px".
  std::u16string out;
  size_t at = 0;
  while (at < style.size()) {
    size_t end = style.find(u';', at);
    if (end == std::u16string::npos) end = style.size();
    const std::u16string decl = InlineTrim(style.substr(at, end - at));
    at = end + 1;
    if (decl.empty()) continue;
    const size_t colon = decl.find(u':');
    // A piece without a colon names no property, so it is carried over unchanged.
    if (colon != std::u16string::npos && EqualNoCase(InlineTrim(decl.substr(0, colon)), property)) continue;
    out += decl + u"; ";
  }
  // A blank value adds nothing, which turns the call into a plain removal. The loop below then
  // strips the "; " left after the last kept piece.
  const std::u16string v = InlineTrim(value);
  if (!v.empty()) out += property + u": " + v;
  while (!out.empty() && (out.back() == u' ' || out.back() == u';')) out.pop_back();
  return out;
}

// Whole pixels at the start of a length ("12px", "12.7px" -> 12); 0 for none.
LONG LeadingPixels(const std::u16string& value) {
  size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == u'-' || value[i] == u'+')) negative = value[i++] == u'-';
  LONG n = 0;
  for (; i < value.size() && value[i] >= u'0' && value[i] <= u'9'; ++i) {
    // The test comes before the multiplication: the largest n that passes, 100000000, becomes at
    // most 1000000009, which still fits a LONG. Further digits of a longer number are ignored.
    if (n > 100000000) break;
    n = n * 10 + (value[i] - u'0');
  }
  return negative ? -n : n;
}

class InlineStyle final : public DispObj {
 public:
  // The object holds a reference on its element, so script may keep the style object after
  // dropping the element itself.
  explicit InlineStyle(Node* element) : element_(element) { element_->AddRef(); }
  ~InlineStyle() override { element_->Release(); }

  const std::vector<Member>& Members() const override {
    static const std::vector<Member> members = [] {
      std::vector<Member> m = {{u"cssText", kStyleCssText, kGet | kPut},
                               {u"getAttribute", kStyleGetAttribute, kCall},
                               {u"setAttribute", kStyleSetAttribute, kCall},
                               {u"removeAttribute", kStyleRemoveAttribute, kCall}};
      for (int i = 0; i < 4; ++i) m.push_back({kPixelNames[i], kStylePixel + i, kGet | kPut});
      return m;
    }();
    return members;
  }
  bool Expandable() const override { return false; }
  // Gives a name outside the fixed members an id on first use: the first gets kIndexBase, the next
  // kIndexBase + 1. Names are compared exactly and are not removed while the object lives, so an
  // id stays valid and keeps the spelling that the change event reports. Empty names and names
  // over 128 characters are refused.
  HRESULT ResolveExtra(const std::u16string& name, DISPID* id) override {
    if (name.empty() || name.size() > 128) return DISP_E_UNKNOWNNAME;
    auto at = std::find(names_.begin(), names_.end(), name);
    if (at == names_.end()) {
      names_.push_back(name);
      at = names_.end() - 1;
    }
    *id = kIndexBase + static_cast<DISPID>(at - names_.begin());
    return S_OK;
  }

  HRESULT Get(DISPID id, VARIANT* out) override {
    if (id == kStyleCssText) {
      SetText(out, element_->Attr(u"style"));
      return S_OK;
    }
    if (id >= kStylePixel && id < kStylePixel + 4) {
      // The number is read from the inline declaration, not from layout: "left: 12.7px" gives 12,
      // and a missing declaration gives 0.
      SetLong(out, LeadingPixels(Read(kPixelProperties[id - kStylePixel])));
      return S_OK;
    }
    if (const std::u16string* name = NameOf(id)) {
      SetText(out, Read(*name));
      return S_OK;
    }
    return DispObj::Get(id, out);
  }

  HRESULT Put(DISPID id, const VARIANT* value) override {
    if (id == kStyleCssText) {
      SetStyle(ToText(value), u"cssText");
      return S_OK;
    }
    if (id >= kStylePixel && id < kStylePixel + 4) {
      // Writing 12 to pixelLeft stores "left: 12px", while the change event names
      // "style.pixelLeft".
      const LONG px = ToLong(value);
      const std::string digits = std::to_string(px) + "px";
      Write(kPixelProperties[id - kStylePixel], FromUtf8(digits.data(), digits.size()), kPixelNames[id - kStylePixel]);
      return S_OK;
    }
    if (const std::u16string* name = NameOf(id)) {
      // The name is copied because the write can run script handlers. If one of them uses a new
      // name, names_ may grow and move its strings, leaving the pointer dangling.
      const std::u16string written = *name;
      Write(written, ToText(value), written);
      return S_OK;
    }
    return DispObj::Put(id, value);
  }

  HRESULT Call(DISPID id, const Args& args, VARIANT* out) override {
    switch (id) {
      case kStyleGetAttribute: {
        // A missing declaration is reported as null here, whereas reading the same name as a
        // property gives empty text.
        const std::u16string v = Read(ToText(args[0]));
        if (v.empty())
          out->vt = VT_NULL;
        else
          SetText(out, v);
        return S_OK;
      }
      case kStyleSetAttribute: {
        const std::u16string name = ToText(args[0]);
        Write(name, ToText(args[1]), name);
        return S_OK;
      }
      case kStyleRemoveAttribute: {
        const std::u16string name = ToText(args[0]);
        // Presence is read before the write, since the declaration is gone afterwards. When there
        // was none, the attribute stays untouched and no change event fires.
        const bool had = !Read(name).empty();
        if (had) Write(name, u"", name);
        SetBool(out, had);
        return S_OK;
      }
    }
    return DispObj::Call(id, args, out);
  }

 private:
  const std::u16string* NameOf(DISPID id) const {
    if (id < kIndexBase || static_cast<size_t>(id - kIndexBase) >= names_.size()) return nullptr;
    return &names_[static_cast<size_t>(id - kIndexBase)];
  }
  static std::u16string Property(const std::u16string& name) {
    const std::string p = StylePropertyName(name);
    return FromUtf8(p.data(), p.size());
  }
  std::u16string Read(const std::u16string& name) const {
    return InlineStyleValue(element_->Attr(u"style"), Property(name));
  }
  // `name` selects the declaration after mapping to its property name; `written` is used just for
  // the event, so the two can differ, as they do for the pixel members.
  void Write(const std::u16string& name, const std::u16string& value, const std::u16string& written) {
    SetStyle(WithDeclaration(element_->Attr(u"style"), Property(name), value), written);
  }
  // The common end of all writes. The attribute is stored first, so behaviours and change handlers
  // already read the new text.
  void SetStyle(const std::u16string& text, const std::u16string& written) {
    VARIANT v;
    SetText(&v, text);
    element_->SetSlot(u"style", &v, false);
    VariantClear(&v);
    DocState* doc = element_->doc;
    if (!doc || doc->closed) return;
    // A style naming new behaviours attaches them.
    if (element_->Connected()) AttachJoinedBehaviors(*doc, element_);
    // The document is tested again because attaching behaviours can close it, and a closed
    // document gets no change event.
    if (doc->closed) return;
    element_->PropertyChanged(u"style." + written);
  }

  Node* element_;
  std::vector<std::u16string> names_;
};

}  // namespace

DispObj* MakeInlineStyle(Node* element) { return new InlineStyle(element); }

}  // namespace plat::browser
