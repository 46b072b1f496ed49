// Readers of the recurring key groups of a skin class: images, areas, texts,
// fonts, shapes, effects and meshes; the position keywords.
#include "ui/skin/skin_internal.h"

#include "core/color.h"
#include "core/proplist.h"
#include "core/text.h"
#include "core/textenc.h"
#include "startup/defaccess.h"

#include <plat/crt.h>
#include <plat/heap.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qorhs::skin {

// Reads the recurring key groups of a skin class from the skin's property list into its
// structures. Get fetches one key and tells a missing key from an empty one; the small readers
// write only when the key exists, so values set beforehand act as defaults. The group readers
// append suffixes to a prefix and mostly require the prefix itself to be a key. They nest: a text
// reads an area, an area reads a font and an image, and an image reads an effect and a mesh.
bool HasKey(QORBASESKIN* skin, const std::string& key) {
  return skin && skin->store && PropListHasKey(skin->store, kClassSection, key.c_str());
}

Value Get(QORBASESKIN* skin, const std::string& key) {
  Value v;
  if (!skin || !skin->store) return v;
  LONG found = 0;
  void* p = PropListGetValue(skin->store, kClassSection, key.c_str(), nullptr, &found);
  if (!found) return v;
  v.found = true;
  // The value is copied into the fixed buffer, cut to fit and always terminated. A found key with
  // a null value reads as empty text, yet still counts as found.
  std::snprintf(v.text, sizeof v.text, "%s", p ? static_cast<const char*>(p) : "");
  return v;
}

bool HasWord(const char* value, const char* word) { return StrFindListItem(value, word, TRUE) != nullptr; }

void ReadText(QORBASESKIN* skin, const std::string& key, SkinHeapText* out) {
  Value v = Get(skin, key);
  if (v.found) out->Assign(v.text);
}

void ReadNumber(QORBASESKIN* skin, const std::string& key, LONG* out) {
  Value v = Get(skin, key);
  if (v.found) *out = DefParseNumber(v.text);
}

void ReadColor(QORBASESKIN* skin, const std::string& key, DWORD* out, BOOL modifiers) {
  Value v = Get(skin, key);
  if (v.found) *out = ParseColor(v.text, modifiers);
}

void ReadRect(QORBASESKIN* skin, const std::string& key, RECT* out) {
  Value v = Get(skin, key);
  if (v.found) *out = ParseRectText(v.text);
}

void ReadPoint(QORBASESKIN* skin, const std::string& key, POINT* out) {
  Value v = Get(skin, key);
  if (v.found) *out = ParsePointText(v.text);
}

void ReadBoolean(QORBASESKIN* skin, const std::string& key, LONG* out) {
  Value v = Get(skin, key);
  // Anything but YES or TRUE, in either case, gives 0, including "1". A missing key leaves the old
  // value.
  if (v.found) *out = (_stricmp(v.text, "YES") == 0 || _stricmp(v.text, "TRUE") == 0) ? 1 : 0;
}

}  // namespace qorhs::skin

using namespace qorhs::skin;

namespace {

struct PositionWord {
  const char* word;
  DWORD code;
};
// Words are compared whole, so "left" does not catch "leftright" and the order of entries is free.
// The codes for "hidden" and "stretched" are the ones SkinPlaceImageRef tests for, so they must
// stay equal to its constants.
constexpr PositionWord kPositionWords[] = {
    {"hidden", 0xFFFFFFFFu},      {"vertical", 0x80100000u},    {"horizontal", 0x80200000u},
    {"tiled", 0x80300000u},       {"stretched", 0x80500000u},   {"leftright", 0x80600000u},
    {"lefttop", 0x80700000u},     {"leftbottom", 0x80800000u},  {"leftcenter", 0x80900000u},
    {"left", 0x80A00000u},        {"rightleft", 0x80B00000u},   {"righttop", 0x80C00000u},
    {"rightbottom", 0x80D00000u}, {"rightcenter", 0x80E00000u}, {"right", 0x80F00000u},
    {"topleft", 0x81000000u},     {"topright", 0x81100000u},    {"topbottom", 0x81200000u},
    {"topcenter", 0x81300000u},   {"top", 0x81400000u},         {"bottomleft", 0x81500000u},
    {"bottomright", 0x81600000u}, {"bottomtop", 0x81700000u},   {"bottomcenter", 0x81800000u},
    {"bottom", 0x81900000u},      {"centerleft", 0x81A00000u},  {"centerright", 0x81B00000u},
    {"centertop", 0x81C00000u},   {"centerbottom", 0x81D00000u}, {"center", 0x81E00000u},
};

// The text of a key converted from UTF-8 to the ANSI code page.
void ReadAnsiText(QORBASESKIN* skin, const std::string& key, SkinHeapText* out) {
  Value v = Get(skin, key);
  if (!v.found) return;
  LONG length = 0;
  char* ansi = Utf8ToAnsi(v.text, &length);
  // If the conversion yields nothing, the text is stored unconverted rather than lost.
  out->Assign(ansi ? ansi : v.text);
  if (ansi) HeapFree(GetProcessHeap(), 0, ansi);
}

// Four comma-separated integers: zeroed, then the pieces before the first
// three commas and the rest read as decimal integers.
void ReadFour(QORBASESKIN* skin, const std::string& key, LONG* out) {
  Value v = Get(skin, key);
  if (!v.found) return;
  RECT r = ParseRectText(v.text);
  // The rectangle serves only as a carrier: left, top, right and bottom become elements 0 to 3,
  // the edge order CellEdges relies on.
  out[0] = r.left;
  out[1] = r.top;
  out[2] = r.right;
  out[3] = r.bottom;
}

}  // namespace

// The match is exact and case-sensitive. Null or unknown text gives the caller's default, which
// differs: images pass the code of "leftcenter", fonts that of "center".
LONG ParseImagePositionKeyword(const char* text, LONG defaultCode) {
  if (text)
    for (const PositionWord& w : kPositionWords)
      if (std::strcmp(text, w.word) == 0) return static_cast<LONG>(w.code);
  return defaultCode;
}

LONG SkinReadImage(QORBASESKIN* skin, const char* prefix, SkinImageRef* ref) {
  std::string p(prefix ? prefix : "");
  // Without the prefix key nothing is read, so ".file" or ".width" alone has no effect and the
  // record stays as it was.
  if (!ref || !HasKey(skin, p)) return 0;
  ReadText(skin, p + ".file", &ref->file);
  SkinReadImageEffect(skin, (p + ".effect").c_str(), &ref->effect);
  ReadNumber(skin, p + ".offset.left", &ref->offsetLeft);
  ReadNumber(skin, p + ".offset.top", &ref->offsetTop);
  ReadNumber(skin, p + ".width", &ref->width);
  ReadNumber(skin, p + ".height", &ref->height);
  ReadNumber(skin, p + ".index", &ref->index);
  ReadRect(skin, p + ".area", &ref->area);
  ReadText(skin, p + ".mask.file", &ref->maskFile);
  SkinReadMesh(skin, (p + ".mask.vertex").c_str(), &ref->maskMesh);
  ReadRect(skin, p + ".mask.position", &ref->maskPosition);
  Value alignment = Get(skin, p + ".alignment");
  // The default applies only to an unknown word; a missing key leaves the alignment untouched.
  if (alignment.found) ref->alignment = ParseImagePositionKeyword(alignment.text, static_cast<LONG>(0x80900000u));
  Value position = Get(skin, p + ".position");
  if (position.found) {
    ref->position = ParsePointText(position.text);
    // An explicit position overrides the keyword, so this must come after the alignment is read.
    // SkinPlaceImageRef then passes code 0 together with the position.
    ref->alignment = 0;
  }
  Value property = Get(skin, p + ".property");
  // A property without the word clears the flag, while a missing property keeps it.
  if (property.found) ref->stateRelative = HasWord(property.text, "staterelative") ? 1 : 0;
  return 1;
}

LONG SkinReadArea(QORBASESKIN* skin, const char* prefix, SkinArea* area) {
  std::string p(prefix ? prefix : "");
  if (!area || !HasKey(skin, p)) return 0;
  ReadRect(skin, p + ".area", &area->area);
  if (HasKey(skin, p + ".font")) {
    // The flag is raised when the key exists and not lowered when it doesn't, so reading into a
    // used record keeps an earlier flag.
    area->hasFont = 1;
    SkinReadFont(skin, (p + ".font").c_str(), &area->font);
  }
  if (HasKey(skin, p + ".image")) {
    area->hasImage = 1;
    SkinReadImage(skin, (p + ".image").c_str(), &area->image);
  }
  return 0;
}

LONG SkinReadText(QORBASESKIN* skin, const char* prefix, SkinText* text) {
  std::string p(prefix ? prefix : "");
  if (!text) return 0;
  text->present = HasKey(skin, p) ? 1 : 0;
  // A missing text is not an error: it is marked absent, its other fields stay, and the result is
  // still 1.
  if (!text->present) return 1;
  ReadAnsiText(skin, p + ".text", &text->text);
  if (HasKey(skin, p + ".area")) {
    text->hasArea = 1;
    // The text's own prefix is passed because SkinReadArea appends ".area" itself. The font and
    // image therefore come from ".font" and ".image" directly under the text, and are read only if
    // its ".area" key exists.
    SkinReadArea(skin, p.c_str(), &text->area);
  }
  ReadRect(skin, p + ".padding", &text->padding);
  if (HasKey(skin, p + ".color")) {
    text->hasColor = 1;
    ReadColor(skin, p + ".color", &text->color, TRUE);
  }
  return 1;
}

LONG SkinReadFont(QORBASESKIN* skin, const char* prefix, SkinFont* font) {
  std::string p(prefix ? prefix : "");
  if (!font || !HasKey(skin, p)) return 0;
  ReadText(skin, p + ".face", &font->face);
  Value height = Get(skin, p + ".height");
  // Unlike the other readers, a missing height, weight or alignment resets the field to 0; only
  // the face keeps its earlier value.
  font->height = height.found ? DefParseNumber(height.text) : 0;
  Value weight = Get(skin, p + ".weight");
  font->weight = weight.found ? DefParseNumber(weight.text) : 0;
  font->alignment = 0;
  Value alignment = Get(skin, p + ".alignment");
  if (alignment.found) font->alignment = ParseImagePositionKeyword(alignment.text, static_cast<LONG>(0x81E00000u));
  return 1;
}

LONG SkinReadShapes(QORBASESKIN* skin, const char* prefix, SkinShape* shapes) {
  std::string p(prefix ? prefix : "");
  if (!shapes) return 0;
  for (int n = 1; n <= kSkinShapes; ++n) {
    // Keys count from 1 and entries from 0, and gaps are allowed: with only numbers 1 and 3
    // present, shapes[0] and shapes[2] are filled and shapes[1] is left alone.
    std::string k = p + std::to_string(n);
    if (!HasKey(skin, k)) continue;
    SkinShape& s = shapes[n - 1];
    s.present = 1;
    // Cleared first because ReadBoolean writes nothing for a missing key, and a shape without it
    // must not keep an old setting.
    s.relativeToClient = 0;
    ReadBoolean(skin, k + ".relative to client area", &s.relativeToClient);
    ReadRect(skin, k + ".area", &s.area);
    ReadNumber(skin, k + ".line.width", &s.lineWidth);
    ReadColor(skin, k + ".color.line", &s.lineColor, TRUE);
    ReadColor(skin, k + ".color.fill", &s.fillColor, TRUE);
    ReadRect(skin, k + ".border", &s.border);
  }
  return 1;
}

LONG SkinReadImageEffect(QORBASESKIN* skin, const char* prefix, SkinEffect* effect) {
  std::string p(prefix ? prefix : "");
  if (!effect || !HasKey(skin, p)) return 0;
  Value type = Get(skin, p + ".type");
  if (type.found) {
    // Only the first word present, in this order, counts.
    static constexpr struct {
      const char* word;
      LONG flag;
    } kWords[] = {{"acb", 2}, {"gcb", 1}, {"mcb", 4}, {"dlb", 8}};
    for (const auto& w : kWords)
      if (HasWord(type.text, w.word)) {
        // The flag is added to bits already there, so an effect read twice can carry several. A
        // type naming both mcb and acb gets only 2, since acb comes first in the table.
        effect->type |= w.flag;
        break;
      }
  }
  // The bits decide what alphaOrFore means: an alpha for acb, a fore colour for mcb and dlb. Bit 2
  // is tested first and wins if several are set. HasKey has already ruled out a null skin or
  // store, so the store is used directly.
  if (effect->type & 2) {
    DefGetAlphaPercent((p + ".acb.alpha").c_str(), kClassSection, skin->store, &effect->alphaOrFore,
                       effect->alphaOrFore);
  } else if (effect->type & (4 | 8)) {
    const char* word = (effect->type & 8) ? "dlb" : "mcb";
    // Both colours start from the current values, so a missing colour key writes the old one back
    // unchanged.
    DWORD fore = static_cast<DWORD>(effect->alphaOrFore), back = static_cast<DWORD>(effect->back);
    ReadColor(skin, p + "." + word + ".color.fore", &fore, TRUE);
    ReadColor(skin, p + "." + word + ".color.back", &back, TRUE);
    effect->alphaOrFore = static_cast<LONG>(fore);
    effect->back = static_cast<LONG>(back);
  }
  ReadRect(skin, p + ".area", &effect->area);
  return 1;
}

LONG SkinReadMesh(QORBASESKIN* skin, const char* prefix, SkinMesh* mesh) {
  std::string p(prefix ? prefix : "");
  if (!mesh || !HasKey(skin, p)) return 0;
  ReadFour(skin, p + ".horizontal", mesh->horizontal);
  ReadFour(skin, p + ".vertical", mesh->vertical);
  ReadText(skin, p + ".scan", &mesh->scan);
  // The suffixes default, over and down map to states 0, 1 and 2, the index by which
  // SkinMapLayerRect picks its fill colour. Colour modifiers are switched off here, unlike for
  // texts, shapes and effects.
  ReadColor(skin, p + ".color.default", &mesh->states[0].color, FALSE);
  ReadColor(skin, p + ".color.over", &mesh->states[1].color, FALSE);
  ReadColor(skin, p + ".color.down", &mesh->states[2].color, FALSE);
  return 1;
}
