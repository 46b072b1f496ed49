// Snap layout: linking a "QORSnap" element to its target and rewriting its
// inline style from the target's box.
#include "htmlhost/behaviors/behavior_snap.h"

#include "htmlhost/behaviors/behavior.h"
#include "htmlhost/behaviors/behavior_style.h"
#include "htmlhost/calls/dispatch_property.h"

#include <plat/crt.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace behavior_snap {
namespace {

// Places an element over a target found through its style values and keeps it there by writing the
// element's inline style over COM automation. LayoutSnap finds the target, joins two behaviours by
// each other's id, reads the snap settings and calls SnapRelayout for the first placement.
// SnapRelayout measures both boxes with GetElementOffsetSums, works out the new box in
// ComputeSnapBox and writes the edges that differ. The elements written are remembered per thread
// in t_chain, which ends the relayouts of elements snapped in a circle. SnapUnlink empties that
// chain and clears both sides of a link.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The element of that id: the document's first, or with a parent the first
// among the parent's descendants. One reference; null when none.
IDispatch* FindById(IDispatch* scope, const std::string& id, bool descendants) {
  VARIANT found;
  VariantInit(&found);
  VARIANT name = TextVariant(Wide(id).c_str());
  if (!descendants) {
    CallDispatchMethod(scope, u"getElementById", {name}, &found);
    VariantClear(&name);
    return TakeVariantDispatch(&found);
  }
  VariantClear(&name);
  // An element scope is searched by walking its descendants through "*" and comparing ids, so the
  // cost grows with the size of the subtree.
  VARIANT star = TextVariant(u"*");
  VARIANT list;
  CallDispatchMethod(scope, u"getElementsByTagName", {star}, &list);
  VariantClear(&star);
  IDispatch* all = TakeVariantDispatch(&list);
  if (!all) return nullptr;
  IDispatch* hit = nullptr;
  const LONG count = GetDispatchLong(all, u"length");
  for (LONG i = 0; i < count && !hit; ++i) {
    VARIANT item;
    CallDispatchMethod(all, u"item", {LongVariant(i)}, &item);
    IDispatch* element = TakeVariantDispatch(&item);
    if (!element) continue;
    VARIANT idText;
    // The id must match exactly, case included. The matching element keeps its reference for the
    // caller; an element that does not match is released before the next index.
    if (GetDispatchProperty(element, u"id", &idText) && idText.vt == VT_BSTR && idText.bstrVal &&
        std::u16string(idText.bstrVal) == Wide(id))
      hit = element;
    else
      element->Release();
    VariantClear(&idText);
  }
  all->Release();
  return hit;
}

// A position word: 'a' keeps the start; a number, or with '%' a percentage
// of the reference. Values are clamped to the 32-bit pixel range.
bool PositionValue(const std::string& word, LONG reference, LONG* value) {
  if (word.empty() || word[0] == 'a') return false;
  long long v = std::strtoll(word.c_str(), nullptr, 10);
  // Clamped before the percentage, so the product stays within 64 bits.
  v = v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v;
  // Multiplied before dividing, so small percentages keep their precision: "-10%" of 290 is -2900
  // / 100 = -29.
  if (word.find('%') != std::string::npos) v = v * reference / 100;
  *value = static_cast<LONG>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v);
  return true;
}

LONG Clamp(long long v) { return static_cast<LONG>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v); }

// The elements a chain of snap relayouts wrote, each with a reference: a
// move or resize of one of them continues the chain; of any other element
// it starts a new one. A relayout that would write an element of its own
// chain again stops the chain.
struct SnapChain {
  std::vector<IUnknown*> written;
  bool Has(IUnknown* element) const {
    for (IUnknown* e : written)
      if (e == element) return true;
    return false;
  }
  void Clear() {
    // The list is swapped out before the first Release, so code that runs inside a Release finds
    // an empty chain and not pointers already given up.
    std::vector<IUnknown*> gone;
    gone.swap(written);
    for (IUnknown* e : gone) e->Release();
  }
};
thread_local SnapChain t_chain;

// COM gives the same IUnknown pointer for the same object whichever interface is asked, so these
// pointers can be compared where IDispatch pointers may differ. The caller owns the reference;
// null when the query fails.
IUnknown* Identity(IDispatch* element) {
  IUnknown* id = nullptr;
  if (FAILED(element->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id)))) return nullptr;
  return id;
}

}  // namespace
}  // namespace behavior_snap

namespace bsnap = behavior_snap;

ElementOffsetSums GetElementOffsetSums(IDispatch* element) {
  ElementOffsetSums sums;
  if (!element) return sums;
  long long left = 0, top = 0, scrollLeft = 0, scrollTop = 0;
  sums.width = GetDispatchLong(element, u"clientWidth");
  sums.height = GetDispatchLong(element, u"clientHeight");
  element->AddRef();
  // The walk starts at the element itself, so its own border and scroll offsets count too. One
  // reference is held at a time: the next parent is taken before the current element is released.
  IDispatch* at = element;
  // The chain is bounded by the document's nesting; the guard keeps a
  // broken chain from running on.
  for (int depth = 0; at && depth < 4096; ++depth) {
    left += GetDispatchLong(at, u"offsetLeft") + GetDispatchLong(at, u"clientLeft");
    top += GetDispatchLong(at, u"offsetTop") + GetDispatchLong(at, u"clientTop");
    scrollLeft += GetDispatchLong(at, u"scrollLeft");
    scrollTop += GetDispatchLong(at, u"scrollTop");
    VARIANT parent;
    IDispatch* next = nullptr;
    if (GetDispatchProperty(at, u"offsetParent", &parent)) next = TakeVariantDispatch(&parent);
    VariantClear(&parent);
    at->Release();
    at = next;
  }
  // Still set only when the depth guard ended the loop; that last parent's reference is given back
  // here.
  if (at) at->Release();
  // The page's own scroll belongs to the root element, which no offset
  // chain reaches.
  VARIANT documentValue;
  IDispatch* document = nullptr;
  if (GetDispatchProperty(element, u"document", &documentValue)) document = TakeVariantDispatch(&documentValue);
  VariantClear(&documentValue);
  if (document) {
    VARIANT rootValue;
    IDispatch* root = nullptr;
    if (GetDispatchProperty(document, u"documentElement", &rootValue)) root = TakeVariantDispatch(&rootValue);
    VariantClear(&rootValue);
    if (root) {
      scrollLeft += GetDispatchLong(root, u"scrollLeft");
      scrollTop += GetDispatchLong(root, u"scrollTop");
      root->Release();
    }
    document->Release();
  }
  // Summed in 64 bits and clamped once at the end. With offsets of 400 and a scroll of 150, left
  // is 250 and scrollLeft 150, so a caller gets the unscrolled 400 back by adding the two.
  sums.left = bsnap::Clamp(left - scrollLeft);
  sums.top = bsnap::Clamp(top - scrollTop);
  sums.scrollLeft = bsnap::Clamp(scrollLeft);
  sums.scrollTop = bsnap::Clamp(scrollTop);
  return sums;
}

void ParseSnapPositionWords(const char* text, std::string words[4]) {
  std::string line = text ? text : "";
  for (char& c : line)
    if (c == ',' || c == ';') c = ' ';
  // Preset to "a", so words that sscanf does not reach keep the automatic placement: "10, 20"
  // gives 10, 20, a, a. The 17 bytes hold the 16 characters of the format and the terminator.
  char read[4][17] = {"a", "a", "a", "a"};
  std::sscanf(line.c_str(), "%16s %16s %16s %16s", read[0], read[1], read[2], read[3]);
  for (int i = 0; i < 4; ++i) words[i] = read[i];
}

SnapBox ComputeSnapBox(const ElementOffsetSums& target, const int padding[4], const int expand[4],
                       const std::string words[4]) {
  // Example: target left 100 and width 300, padding 10 in slots 0 and 2, automatic words. x is
  // 110, w is 290, and the automatic width adds 100 - 110 to give 280. An expansion of 5 in slot 0
  // and 10 in slot 2 then makes x 105 and w 290.
  long long x = static_cast<long long>(target.left) + padding[0];
  long long y = static_cast<long long>(target.top) + padding[1];
  long long w = static_cast<long long>(target.width) - padding[2];
  long long h = static_cast<long long>(target.height) - padding[3];
  LONG value = 0;
  // A negative start counts back from the far edge: with w at 290, "-10%" is -29 and moves x by
  // 261.
  if (bsnap::PositionValue(words[0], bsnap::Clamp(w), &value)) x += value < 0 ? value + w : value;
  if (bsnap::PositionValue(words[1], bsnap::Clamp(h), &value)) y += value < 0 ? value + h : value;
  // A given width replaces w outright. An automatic one shrinks by the distance x has moved from
  // the target's left, so the right edge stays put. The start must therefore be settled first.
  if (bsnap::PositionValue(words[2], bsnap::Clamp(w), &value))
    w = value;
  else
    w += target.left - x;
  if (bsnap::PositionValue(words[3], bsnap::Clamp(h), &value))
    h = value;
  else
    h += target.top - y;
  x -= expand[0];
  y -= expand[1];
  w += expand[2];
  h += expand[3];
  return SnapBox{bsnap::Clamp(x), bsnap::Clamp(y), bsnap::Clamp(w), bsnap::Clamp(h)};
}

void SnapUnlink(CQORElementBehavior* behavior) {
  // The chain's elements may be leaving with this page.
  bsnap::t_chain.Clear();
  auto& own = behavior->Snap();
  if (own.partner == 0) return;
  if (CQORElementBehavior* other = CQORElementBehavior::FromId(own.partner)) {
    // The partner may have been linked to another behaviour since, so its side is cleared only if
    // it still names this one.
    if (other->Snap().partner == behavior->Id()) {
      other->Snap().linked = false;
      other->Snap().partner = 0;
    }
    other->Release();
  }
  own.partner = 0;
  own.linked = false;
}

void LayoutSnap(CQORElementBehavior* owner, IDispatch* element) {
  if (!owner || !element) return;
  const std::string parentId = GetStyleString(element, "SnapParent", "");
  const std::string snapId = GetStyleString(element, "Snap", "");
  if (snapId.empty()) return;
  VARIANT document;
  IDispatch* doc = nullptr;
  if (GetDispatchProperty(element, u"document", &document)) doc = TakeVariantDispatch(&document);
  VariantClear(&document);
  if (!doc) return;
  IDispatch* target = nullptr;
  // With a parent named, the target must lie inside it; a parent that is not found ends the layout
  // and does not fall back to the whole document.
  if (!parentId.empty()) {
    if (IDispatch* parent = bsnap::FindById(doc, parentId, false)) {
      target = bsnap::FindById(parent, snapId, true);
      parent->Release();
    }
  } else {
    target = bsnap::FindById(doc, snapId, false);
  }
  doc->Release();
  // Leaving here comes before the old link is touched, so an earlier link of this owner stays as
  // it was.
  if (!target) return;

  // A previous link of this owner ends.
  if (CQORElementBehavior* old = CQORElementBehavior::FromId(owner->Snap().partner)) {
    if (old->TypeId() == kBehaviorSnap) old->Snap().linked = false;
    old->Release();
  }
  CQORElementBehavior* snap = RegisterSnapBehavior(owner, target);
  if (!snap) {
    target->Release();
    return;
  }
  // Both sides keep ids and not pointers, so neither holds the other alive. SnapRelayout tests the
  // linked flag on the target's side and finds the owner through the partner id.
  owner->Snap().partner = snap->Id();
  auto& s = snap->Snap();
  s.partner = owner->Id();
  s.linked = true;
  int values[4];
  // The copy starts from the current values, so a text with fewer than four numbers changes just
  // the leading ones. The padding is read from the target, the expansion from the snapped element.
  std::memcpy(values, s.padding, sizeof values);
  if (ParseQuadText(target, "SnapPadding", values)) std::memcpy(s.padding, values, sizeof values);
  std::memcpy(values, s.expand, sizeof values);
  if (ParseQuadText(element, "SnapExpand", values)) std::memcpy(s.expand, values, sizeof values);
  s.noSize = GetStyleBool(element, "SnapNoSize", false);
  ParseSnapPositionWords(GetStyleString(element, "SnapPosition", "auto auto auto auto").c_str(), s.position);
  SnapRelayout(snap, target);
  snap->Release();
  target->Release();
}

void SnapRelayout(CQORElementBehavior* snap, IDispatch* target) {
  if (!snap || !target) return;
  const auto& s = snap->Snap();
  if (!s.linked) return;
  CQORElementBehavior* owner = CQORElementBehavior::FromId(s.partner);
  if (!owner) return;
  IDispatch* element = owner->Element();
  owner->Release();
  if (!element) return;
  IUnknown* targetId = bsnap::Identity(target);
  IUnknown* ownerId = bsnap::Identity(element);
  if (!targetId || !ownerId) {
    if (targetId) targetId->Release();
    if (ownerId) ownerId->Release();
    element->Release();
    return;
  }
  // A move of an element no relayout wrote starts a new chain.
  if (!bsnap::t_chain.Has(targetId)) bsnap::t_chain.Clear();
  targetId->Release();
  // With A and B snapped to each other, moving A writes B, B's move writes A, and A's next move
  // finds B in the chain and stops here.
  if (bsnap::t_chain.Has(ownerId)) {
    ownerId->Release();
    element->Release();
    return;
  }

  // Both boxes are measured before the first write, because a style write can change the layout
  // they are read from.
  const ElementOffsetSums own = GetElementOffsetSums(element);
  const ElementOffsetSums box = GetElementOffsetSums(target);
  const SnapBox placed = ComputeSnapBox(box, s.padding, s.expand, s.position);
  const LONG x = placed.x, y = placed.y, w = placed.width, h = placed.height;

  VARIANT styleValue;
  IDispatch* style = nullptr;
  if (GetDispatchProperty(element, u"style", &styleValue)) style = TakeVariantDispatch(&styleValue);
  VariantClear(&styleValue);
  if (style) {
    bool wrote = false;
    if (own.left != x) {
      // The placed box is in view coordinates while the inline position is not scrolled, so the
      // scroll subtracted from the target's sums is added back.
      PutDispatchProperty(style, u"pixelLeft", LongVariant(bsnap::Clamp(static_cast<long long>(x) + box.scrollLeft)));
      wrote = true;
    }
    if (own.top != y) {
      PutDispatchProperty(style, u"pixelTop", LongVariant(bsnap::Clamp(static_cast<long long>(y) + box.scrollTop)));
      wrote = true;
    }
    if (!s.noSize) {
      if (own.width != w) {
        PutDispatchProperty(style, u"pixelWidth", LongVariant(w));
        wrote = true;
      }
      if (own.height != h) {
        PutDispatchProperty(style, u"pixelHeight", LongVariant(h));
        wrote = true;
      }
    }
    style->Release();
    if (wrote) {
      // The chain takes over the reference, and clearing ownerId keeps the release below from
      // dropping it. When nothing was written the element does not join the chain.
      bsnap::t_chain.written.push_back(ownerId);
      ownerId = nullptr;
    }
  }
  if (ownerId) ownerId->Release();
  element->Release();
}
