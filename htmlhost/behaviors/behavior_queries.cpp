// Element queries and the small text helpers of the behaviour code.
#include "htmlhost/behaviors/behavior_queries.h"

#include "core/textenc.h"
#include "htmlhost/behaviors/behavior_snap.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/calls/dispatch_property.h"
#include "ui/color_text.h"
#include "ui/subclass.h"

#include <plat/heap.h>
#include <plat/listview.h>

namespace behavior_queries {
namespace {

// Reads text and object properties of script elements through late-bound IDispatch calls, and adds
// small text, colour and list-window helpers. The public queries are thin layers over Text, Member
// and FindByName, which turn a null object or a failed read into an empty string or a null
// pointer. Pointers from Member and FindByName carry a reference that the caller must release, so
// longer walks release each object once the next one is in hand. The text helpers edit the
// caller's string in place and, except for AppendWordA, work on UTF-16.
std::string Text(IDispatch* object, const char16_t* name) {
  VARIANT v;
  VariantInit(&v);
  std::string text;
  if (object && GetDispatchProperty(object, name, &v) && v.vt == VT_BSTR && v.bstrVal) {
    char* a = WideToAnsi(v.bstrVal, 0);
    if (a) text = a;
    HeapFree(GetProcessHeap(), 0, a);
  }
  VariantClear(&v);
  return text;
}

IDispatch* Member(IDispatch* object, const char16_t* name) {
  if (!object) return nullptr;
  VARIANT v;
  IDispatch* found = nullptr;
  if (GetDispatchProperty(object, name, &v)) found = TakeVariantDispatch(&v);
  VariantClear(&v);
  return found;
}

// item(name, index) over the all collection of an element or document.
IDispatch* FindByName(IDispatch* owner, const char16_t* name) {
  if (!owner || !name) return nullptr;
  IDispatch* all = Member(owner, u"all");
  if (!all) {
    // An owner without an all collection is asked for its descendants by the tag "*", which gives
    // a list that the same loop can walk.
    VARIANT star = TextVariant(u"*");
    VARIANT list;
    CallDispatchMethod(owner, u"getElementsByTagName", {star}, &list);
    VariantClear(&star);
    all = TakeVariantDispatch(&list);
  }
  if (!all) return nullptr;
  IDispatch* hit = nullptr;
  VARIANT length;
  // The count stays 0 when length can't be read or converted, so the loop is skipped and the
  // result is null.
  LONG count = 0;
  if (GetDispatchProperty(all, u"length", &length)) {
    VARIANT n;
    VariantInit(&n);
    if (SUCCEEDED(VariantChangeType(&n, &length, 0, VT_I4))) count = n.lVal;
    VariantClear(&n);
  }
  VariantClear(&length);
  // The index picks among elements that share the name, while the bound is the length of the whole
  // collection, so indexes without a match give null and are passed over.
  for (LONG i = 0; i < count && !hit; ++i) {
    VARIANT key = TextVariant(name);
    VARIANT item;
    CallDispatchMethod(all, u"item", {key, LongVariant(i)}, &item);
    VariantClear(&key);
    IDispatch* element = TakeVariantDispatch(&item);
    if (!element) continue;
    IUnknown* face = nullptr;
    // The query is only a probe for an HTML element: its pointer is released at once, and hit
    // keeps the reference that came from item. Other objects are released and the search goes on.
    if (SUCCEEDED(element->QueryInterface(IID_IHTMLElement, reinterpret_cast<void**>(&face))) && face) {
      face->Release();
      hit = element;
    } else {
      element->Release();
    }
  }
  all->Release();
  return hit;
}

bool Blank(WCHAR c) { return c == u' ' || c == u'\t'; }
// Folds ASCII only: 'A' (65) becomes 'a' (97), while accented letters come back unchanged.
WCHAR Lower(WCHAR c) { return c >= u'A' && c <= u'Z' ? static_cast<WCHAR>(c + 32) : c; }

}  // namespace
}  // namespace behavior_queries

namespace bq = behavior_queries;

std::string GetElementIdString(IDispatch* element) { return bq::Text(element, u"id"); }
std::string GetElementTagName(IDispatch* element) { return bq::Text(element, u"tagName"); }
std::string GetElementClassName(IDispatch* element) { return bq::Text(element, u"className"); }
std::string GetElementUniqueID(IDispatch* element) { return bq::Text(element, u"uniqueID"); }

// Walks document, location, href; a missing step ends the walk with an empty string.
std::string GetElementDocumentUrl(IDispatch* element) {
  IDispatch* document = bq::Member(element, u"document");
  if (!document) return {};
  IDispatch* location = bq::Member(document, u"location");
  document->Release();
  if (!location) return {};
  std::string href = bq::Text(location, u"href");
  location->Release();
  return href;
}

ElementGeometry GetElementGeometry(IDispatch* element) {
  ElementGeometry g;
  if (!element) return g;
  const ElementOffsetSums sums = GetElementOffsetSums(element);
  g.clientWidth = sums.width;
  g.clientHeight = sums.height;
  g.scrollX = sums.scrollLeft;
  g.scrollY = sums.scrollTop;
  g.x = sums.left;
  g.y = sums.top;
  return g;
}

RECT GetElementRect(IDispatch* element, LONG forcedWidth, LONG forcedHeight) {
  const ElementGeometry g = GetElementGeometry(element);
  // A forced 0 counts as a size, and only a negative value selects the client one: at x 10 with
  // client width 200, a forced 0 gives right 10 and -1 gives right 210.
  const LONG w = forcedWidth >= 0 ? forcedWidth : g.clientWidth;
  const LONG h = forcedHeight >= 0 ? forcedHeight : g.clientHeight;
  return RECT{g.x, g.y, g.x + w, g.y + h};
}

IDispatch* FindElementByNameInDocument(IDispatch* document, const char16_t* name) {
  return bq::FindByName(document, name);
}
IDispatch* FindElementByNameInElement(IDispatch* element, const char16_t* name) {
  return bq::FindByName(element, name);
}

SharedHandle<QORBASECONTAINER> GetContainerOfObjectArgs(IDispatch* element, const char16_t* attribute) {
  if (!element || !attribute) return SharedHandle<QORBASECONTAINER>();
  VARIANT name = TextVariant(attribute);
  VARIANT value;
  VariantInit(&value);
  const HRESULT hr = CallDispatchMethod(element, u"getAttribute", {name, LongVariant(1)}, &value);
  VariantClear(&name);
  SharedHandle<QORBASECONTAINER> container;
  if (SUCCEEDED(hr)) container = GetObjectContainer(value);
  // The value is cleared only after the container lookup, because it may hold the reference that
  // keeps the script object alive.
  VariantClear(&value);
  return container;
}

void ListViewResetItems(HWND list) {
  if (!IsWindow(list)) return;
  constexpr DWORD kStyles = LVS_EX_LABELTIP | LVS_EX_INFOTIP | LVS_EX_FULLROWSELECT | LVS_EX_HEADERDRAGDROP;
  SendMessageA(list, LVM_DELETEALLITEMS, 0, 0);
  // The first argument is the mask, so just these four style bits are set and other extended
  // styles of the list stay as they were.
  SendMessageA(list, LVM_SETEXTENDEDLISTVIEWSTYLE, kStyles, kStyles);
  EnumChildWindows(list, SubclassChildWindows, 0);
}

DWORD ParseColorWToColorRef(const WCHAR* text) {
  const DWORD argb = text ? ParseColorW(text) : 0;
  // Swaps red and blue and leaves alpha and green in place: 0xFF112233 becomes 0xFF332211. Null
  // text gives 0.
  return (argb & 0xFF000000u) | ((argb & 0xFFu) << 16) | (argb & 0xFF00u) | ((argb >> 16) & 0xFFu);
}

bool HasWildcards(const WCHAR* text) {
  if (!text) return false;
  for (const WCHAR* c = text; *c; ++c)
    if (*c == u'*' || *c == u'?') return true;
  return false;
}

// The result points into the set, so subtracting the set gives the index. A c of 0 finds nothing,
// since the loop stops at the terminator.
const WCHAR* FindCharNoCaseW(WCHAR c, bool exact, const WCHAR* set) {
  if (!set) return nullptr;
  for (const WCHAR* s = set; *s; ++s)
    if (exact ? *s == c : bq::Lower(*s) == bq::Lower(c)) return s;
  return nullptr;
}

void TrimBlanksW(std::u16string* text) {
  size_t from = 0, to = text->size();
  while (from < to && bq::Blank((*text)[from])) ++from;
  while (to > from && bq::Blank((*text)[to - 1])) --to;
  *text = text->substr(from, to - from);
}

// The two quotes need not match, and blanks inside them survive because trimming comes first. A
// lone quote is removed by the first test, and the second then finds the text empty.
void StripQuotesW(std::u16string* text) {
  TrimBlanksW(text);
  const auto quote = [](WCHAR c) { return c == u'"' || c == u'\''; };
  if (!text->empty() && quote(text->front())) text->erase(0, 1);
  if (!text->empty() && quote(text->back())) text->pop_back();
}

void ReplaceCharW(WCHAR c, WCHAR replacement, std::u16string* text) {
  std::u16string out;
  out.reserve(text->size());
  for (WCHAR x : *text) {
    if (x != c)
      out.push_back(x);
    else if (replacement != 0)
      out.push_back(replacement);
  }
  text->swap(out);
}

void AppendWordA(std::string* text, const char* word) {
  if (!text->empty() && text->back() != ' ') text->push_back(' ');
  // A null word adds nothing itself, but the separating blank has already been added.
  if (word) text->append(word);
}
