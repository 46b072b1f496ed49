// Reading a skin class: layers, state colours, state sets and the
// window-wide groups of the class section.
#include "ui/skin/skin_internal.h"

#include "core/list.h"
#include "core/proplist.h"
#include "core/textenc.h"
#include "startup/defaccess.h"

#include <plat/heap.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace qorhs::skin;

namespace {

// The order gives the state index that ReadLayer passes to Colors, so the names must not be
// rearranged.
constexpr const char* kStateNames[kSkinStates] = {"default", "over", "down"};

struct HitWord {
  const char* word;
  DWORD code;
};
// Each code fits in four bits, since ReadLayer shifts it into the top four bits of hitAction.
constexpr HitWord kHitWords[] = {{"left", 0x2},        {"top", 0x3},         {"lefttop", 0x4},
                                 {"righttop", 0x5},    {"bottom", 0x6},      {"leftbottom", 0x7},
                                 {"rightbottom", 0x8}, {"right", 0x9},       {"grow", 0xA},
                                 {"move", 0xB}};

// Keys count from 1 while the layers array counts from 0, so callers convert between the two.
std::string LayerKey(int n) { return "layer" + std::to_string(n); }

// v + d held within LONG's range (the corners are read from skin text).
LONG Offset(LONG v, LONG d) {
  const long long r = static_cast<long long>(v) + d;
  return static_cast<LONG>(std::clamp<long long>(r, std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max()));
}

// Places the inner divisions 5 inside the edges: left 0 and right 100 give 0, 5, 95, 100. Here the
// rectangle holds edges, not a width and height.
void MeshFromCorners(SkinMesh* mesh, const RECT& c) {
  SkinMeshReset(mesh);
  mesh->horizontal[0] = c.left;
  mesh->horizontal[1] = Offset(c.left, 5);
  mesh->horizontal[2] = Offset(c.right, -5);
  mesh->horizontal[3] = c.right;
  mesh->vertical[0] = c.top;
  mesh->vertical[1] = Offset(c.top, 5);
  mesh->vertical[2] = Offset(c.bottom, -5);
  mesh->vertical[3] = c.bottom;
}

// A size point: the mesh is reset and its outer divisions become the size.
void MeshFromSize(QORBASESKIN* skin, const std::string& key, SkinMesh* mesh) {
  Value v = Get(skin, key);
  // Without the key the mesh keeps its earlier divisions, because the reset comes after this
  // check.
  if (!v.found) return;
  POINT size = ParsePointText(v.text);
  SkinMeshReset(mesh);
  mesh->horizontal[3] = size.x;
  mesh->vertical[3] = size.y;
}

// Sets the type number and the mesh that goes with it: 0 for none, 1 static, 2 mesh, 3 vector. The
// words are compared exactly, and an unknown word leaves type and mesh as they were.
void ReadLayerType(QORBASESKIN* skin, const std::string& k, SkinLayer* layer) {
  Value type = Get(skin, k + ".type");
  if (!type.found || type.text[0] == 0) {
    layer->type = 0;
    MeshFromCorners(&layer->mesh, layer->roundCorners);
  } else if (std::strcmp(type.text, "static") == 0) {
    layer->type = 1;
    MeshFromSize(skin, k + ".static.size", &layer->mesh);
    layer->staticAlignment = 0;
    Value alignment = Get(skin, k + ".static.alignment");
    if (alignment.found)
      layer->staticAlignment = ParseImagePositionKeyword(alignment.text, static_cast<LONG>(0x81E00000u));
    // Read after the alignment because a given position wins: it sets staticAlignment back to 0.
    Value position = Get(skin, k + ".static.position");
    if (position.found) {
      layer->staticPosition = ParsePointText(position.text);
      layer->staticAlignment = 0;
    }
  } else if (std::strcmp(type.text, "mesh") == 0) {
    layer->type = 2;
    SkinReadMesh(skin, (k + ".mesh.vertex").c_str(), &layer->mesh);
  } else if (std::strcmp(type.text, "vector") == 0) {
    layer->type = 3;
    // The round group is a child of the vector group.
    if (HasKey(skin, k + ".vector") && HasKey(skin, k + ".vector.round")) {
      // ReadRect keeps the present corners when the key is absent, so the mesh is built from valid
      // numbers in either case.
      ReadRect(skin, k + ".vector.round.corners", &layer->roundCorners);
      MeshFromCorners(&layer->mesh, layer->roundCorners);
      ReadNumber(skin, k + ".vector.round.line.width", &layer->roundLineWidth);
      Value shadow = Get(skin, k + ".vector.round.shadow.type");
      if (shadow.found) {
        // Skin texts must use the spellings inner and outter exactly as compared here; other words
        // leave roundShadow unchanged.
        if (std::strcmp(shadow.text, "inner") == 0)
          layer->roundShadow = 1;
        else if (std::strcmp(shadow.text, "outter") == 0)
          layer->roundShadow = 2;
      }
    }
    // Comes last so that an explicit size replaces the mesh made from the round corners.
    if (HasKey(skin, k + ".vector.size")) MeshFromSize(skin, k + ".vector.size", &layer->mesh);
  }
}

// Fills one layer from its "layerN" keys. The type is read before the states, because it decides
// whether the state groups are counted as frames.
void ReadLayer(QORBASESKIN* skin, int index) {
  SkinLayer* layer = &skin->layers[index];
  const std::string k = LayerKey(index + 1);
  layer->present = 1;
  ReadText(skin, k + ".name", &layer->name);
  SkinReadImage(skin, (k + ".image").c_str(), &layer->image);

  Value property = Get(skin, k + ".property");
  layer->property = 0;
  if (HasWord(property.text, "overdraw")) layer->property += 2;
  if (HasWord(property.text, "hidden")) layer->property += 1;

  Value display = Get(skin, k + ".display");
  LONG d = 0;
  if (HasWord(display.text, "none")) layer->property += 1;
  // Pairs in this order; where both words of a pair stand, the later wins.
  static constexpr struct {
    const char* word;
    LONG clear;
    LONG set;
  } kDisplay[] = {{"!window.maximized", 2, 4}, {"window.maximized", 4, 2}, {"!window.activated", 8, 0x10},
                  {"window.activated", 0x10, 8}, {"!state.over", 0x20, 0x40}, {"state.over", 0x40, 0x20}};
  // For a text with both "!state.over" and "state.over", d becomes 0x40 and then 0x20. A pair that
  // is not mentioned leaves both of its bits clear.
  for (const auto& w : kDisplay)
    if (HasWord(display.text, w.word)) d = (d & ~w.clear) | w.set;
  layer->display = d;

  layer->hitAction = 0;
  if (HasKey(skin, k + ".hit")) {
    Value action = Get(skin, k + ".hit.action");
    // The code is unsigned, so the largest one also shifts cleanly: "move" gives 0xB0000000 and
    // "left" gives 0x20000000.
    for (const HitWord& w : kHitWords)
      if (HasWord(action.text, w.word)) layer->hitAction |= w.code << 28;
    ReadText(skin, k + ".hit.onclick", &layer->onClick);
    Value tip = Get(skin, k + ".hit.tip");
    if (tip.found) {
      LONG length = 0;
      char* ansi = Utf8ToAnsi(tip.text, &length);
      // Falls back to the unconverted text when the conversion returns null. The converted buffer
      // is freed right after, so the tip must hold its own copy.
      layer->tip.Assign(ansi ? ansi : tip.text);
      if (ansi) HeapFree(GetProcessHeap(), 0, ansi);
    }
  }

  ReadLayerType(skin, k, layer);
  SkinReadArea(skin, (k + ".header").c_str(), &layer->header);
  SkinReadArea(skin, (k + ".client").c_str(), &layer->client);
  SkinReadArea(skin, (k + ".footer").c_str(), &layer->footer);
  SkinReadShapes(skin, (k + ".rectangle").c_str(), layer->shapes);
  if (HasKey(skin, k + ".onload")) SkinReadImageEffect(skin, (k + ".onload.effect").c_str(), &layer->onLoadEffect);

  if (HasKey(skin, k + ".resize") && HasKey(skin, k + ".resize.border")) {
    Value side = Get(skin, k + ".resize.border.side");
    LONG sides = 0;
    // Plain substring tests, so "topleft" sets both bits, 2 and 1, which makes 3. The word any
    // comes last and replaces the others with 15.
    if (std::strstr(side.text, "left")) sides |= 1;
    if (std::strstr(side.text, "top")) sides |= 2;
    if (std::strstr(side.text, "right")) sides |= 4;
    if (std::strstr(side.text, "bottom")) sides |= 8;
    if (std::strstr(side.text, "any")) sides = 15;
    layer->resizeSides = sides;
    ReadNumber(skin, k + ".resize.border.size", &layer->resizeBorder);
  }

  // These types count their state groups as frames. For static and mesh layers SkinLoadImages
  // works the count out from the picture's width instead.
  const bool counted = layer->type == 0 || layer->type == 3;
  if (counted) layer->stateFrames = 0;
  for (int s = 0; s < kSkinStates; ++s) {
    const std::string sk = k + ".state." + kStateNames[s];
    // States must be given without a gap: with default and down but no over, reading stops after
    // default and down is not used.
    if (!HasKey(skin, sk)) break;
    SkinStateColors& c = skin->Colors(index, s);
    ReadColor(skin, sk + ".color.fore", &c.fore, TRUE);
    ReadColor(skin, sk + ".color.back", &c.back, TRUE);
    ReadColor(skin, sk + ".color.separator", &c.separator, TRUE);
    ReadColor(skin, sk + ".color.disabled", &c.disabled, TRUE);
    Value format = Get(skin, sk + ".format");
    // Unlike the colours, which keep their value when the key is absent, the format is then
    // replaced by an empty text.
    c.format.Assign(format.text);
    if (counted) {
      ++layer->stateFrames;
      ReadColor(skin, sk + ".color.line", &c.line, TRUE);
      ReadColor(skin, sk + ".color.shadow", &c.shadow, TRUE);
    }
  }
}

}  // namespace

// Reads the layers first and the state sets after them.
LONG SkinReadLayers(QORBASESKIN* skin) {
  if (!skin) return 0;
  for (int n = 1; n <= kSkinLayers; ++n) {
    // Layer numbers must follow each other from 1. With layer1 and layer3 but no layer2, only the
    // first is read.
    if (!HasKey(skin, LayerKey(n))) break;
    ++skin->layerCount;
    ReadLayer(skin, n - 1);
  }
  // The final count comes from the present marks and replaces the running count of the loop.
  LONG count = 0;
  for (const SkinLayer& layer : skin->layers) count += layer.present ? 1 : 0;
  skin->layerCount = count;
  SkinReadStateSets(skin, "default", &skin->defaultSet);
  SkinReadStateSets(skin, "focus", &skin->focusSet);
  SkinReadStateSets(skin, "disabled", &skin->disabledSet);
  // An empty name means that one of the fixed sets is current, as SkinSetStateSetFor stores it, so
  // there is no named set to read.
  if (skin->currentStateSet && *skin->currentStateSet)
    SkinReadStateSets(skin, skin->currentStateSet, &skin->namedSet);
  return 1;
}

// Fills set from the keys under "stateset.name". The set is initialised first, so an absent group
// still returns 1 with a usable set whose present mark is not raised. 0 means no set, no skin or
// no store.
LONG SkinReadStateSets(QORBASESKIN* skin, const char* name, SkinStateSet* set) {
  if (!set) return 0;
  SkinStateSetInit(set);
  if (!skin || !skin->store) return 0;
  const std::string k = std::string("stateset.") + (name ? name : "");
  if (!HasKey(skin, k)) return 1;
  set->present = 1;
  std::vector<std::string> children;
  if (LLList* list = PropListGetSection(skin->store, kClassSection, k.c_str(), nullptr, FALSE)) {
    LONG n = LLListCount(list);
    // The keys are copied into strings because the list is deleted before they are used.
    for (LONG i = 0; i < n; ++i)
      if (const char* key = static_cast<const char*>(LLListGetItem(list, i, FALSE))) children.emplace_back(key);
    LLListDelete(list);
  }
  // Gives a fixed order whatever the store returns. It is text order, so layer10 comes before
  // layer2, and listed then holds 0, 9, 1 for layers 1, 2 and 10.
  std::sort(children.begin(), children.end());
  bool sawText = false;
  int visible = 0;
  LONG lastVisible = -1;
  for (const std::string& child : children) {
    size_t dot = child.rfind('.');
    std::string last = dot == std::string::npos ? child : child.substr(dot + 1);
    if (last.compare(0, 5, "layer") != 0) continue;
    // Text without a number reads as 0, which gives index -1 and is dropped by the range check
    // below.
    long number = std::strtol(last.c_str() + 5, nullptr, 10);
    LONG index = static_cast<LONG>(number - 1);
    // Package content: only layers 1 to 15, and at most 15 listed.
    if (index < 0 || index >= kSkinLayers || set->listedCount >= kSkinLayers) continue;
    set->listed[set->listedCount++] = index;
    LONG& flags = set->flags[index];
    // Clears what SkinStateSetInit put there. Layers that the set does not list keep those initial
    // flags.
    flags = 0;
    const std::string lk = k + "." + last;
    Value property = Get(skin, lk + ".property");
    if (HasWord(property.text, "hidden")) {
      flags |= kSetHidden;
    } else {
      ++visible;
      lastVisible = index;
    }
    if (HasWord(property.text, "text")) {
      // When several layers carry the word, the last one in sorted order wins; tipLayer works the
      // same way.
      set->textLayer = index;
      sawText = true;
    }
    if (HasWord(property.text, "tip")) set->tipLayer = index;
    flags |= HasWord(property.text, "hit") ? kSetHit : kSetListed;
    if (HasWord(property.text, "nomouseclick")) flags |= kSetNoMouseClick;
    if (HasWord(property.text, "nomousedown")) flags |= kSetNoMouseDown;
    if (HasWord(property.text, "overdraw")) flags |= kSetOverdraw;
    // TestLayer skips a layer with this flag, so it counts neither as hit nor as tested.
    if (HasWord(property.text, "nohit")) flags |= kSetNoHit;
    // TestLayer takes these paddings off the window's size to get the rectangle in which the layer
    // can be hit.
    ReadRect(skin, lk + ".padding", &set->paddings[index]);
    ReadPoint(skin, lk + ".position", &set->positions[index]);
  }
  SkinReadImage(skin, (k + ".image").c_str(), &set->image);
  SkinReadText(skin, (k + ".label").c_str(), &set->label);
  // With no layer marked as text, a single visible layer takes that role. With two or more the
  // choice would be unclear, so textLayer keeps its initial value.
  if (!sawText && visible == 1) set->textLayer = lastVisible;
  return 1;
}

// Reads layers and state sets first, then the window-wide groups. A group is entered only if its
// own key exists, so an absent group leaves its fields as they were. Returns 1 in every case, also
// for a null skin.
BOOL SkinLoadClass(QORBASESKIN* skin) {
  if (!skin) return 1;
  SkinReadLayers(skin);
  SkinReadImage(skin, "brand.image", &skin->brandImage);
  SkinReadImage(skin, "image", &skin->mainImage);
  SkinReadImage(skin, "overlay", &skin->overlayImage);
  SkinReadText(skin, "label", &skin->label);
  SkinReadImage(skin, "imagelist", &skin->imageListImage);

  if (HasKey(skin, "title")) {
    if (HasKey(skin, "title.active")) {
      ReadColor(skin, "title.active.color.fore", &skin->titleActiveFore, TRUE);
      ReadColor(skin, "title.active.color.back", &skin->titleActiveBack, TRUE);
    }
    if (HasKey(skin, "title.inactive")) {
      ReadColor(skin, "title.inactive.color.fore", &skin->titleInactiveFore, TRUE);
      ReadColor(skin, "title.inactive.color.back", &skin->titleInactiveBack, TRUE);
    }
    SkinReadFont(skin, "title.font", &skin->titleFont);
    ReadRect(skin, "title.position", &skin->titlePosition);
    Value alignment = Get(skin, "title.alignment");
    if (alignment.found)
      skin->titleAlignment = ParseImagePositionKeyword(alignment.text, static_cast<LONG>(0x80900000u));
  }
  if (HasKey(skin, "splash")) {
    SkinReadImage(skin, "splash.image", &skin->splashImage);
    ReadPoint(skin, "splash.position", &skin->splashPosition);
    ReadPoint(skin, "splash.size", &skin->splashSize);
    DefGetSplashFrameRate(skin->store, &skin->splashFrameRate, skin->splashFrameRate);
    ReadBoolean(skin, "splash.stop at first frame", &skin->splashStopAtFirstFrame);
    Value orientation = Get(skin, "splash.orientation");
    // Only the exact word horizontal gives 0. An absent key reads as an empty text and so gives 1,
    // whereas the Read helpers would keep the old value.
    skin->splashOrientation = std::strcmp(orientation.text, "horizontal") == 0 ? 0 : 1;
  }
  if (HasKey(skin, "menu")) {
    ReadNumber(skin, "menu.height", &skin->frame.menuHeight);
    ReadRect(skin, "menu.position", &skin->frame.menuPosition);
    ReadBoolean(skin, "menu.reserve area", &skin->frame.menuReserveArea);
  }
  if (HasKey(skin, "extents")) {
    if (HasKey(skin, "extents.max")) {
      ReadPoint(skin, "extents.max.size", &skin->maxSize);
      ReadPoint(skin, "extents.max.position", &skin->maxPosition);
      ReadPoint(skin, "extents.max.tracking", &skin->maxTracking);
    }
    ReadPoint(skin, "extents.min.tracking", &skin->minTracking);
  }
  if (HasKey(skin, "cursor")) {
    // Only the file names are stored here; SkinLoadImages loads the cursors from them, so it must
    // run afterwards.
    ReadText(skin, "cursor.hand", &skin->frame.hand.file);
    ReadText(skin, "cursor.wait", &skin->frame.wait.file);
    ReadText(skin, "cursor.arrow", &skin->frame.arrow.file);
  }
  if (HasKey(skin, "frame")) {
    // Marks that the group exists, even when none of the keys below it are given.
    skin->framePresent = 1;
    SkinReadArea(skin, "frame.work", &skin->frame.work);
    ReadColor(skin, "frame.color.fore", &skin->frame.colorFore, TRUE);
    ReadColor(skin, "frame.color.back", &skin->frame.colorBack, TRUE);
    ReadColor(skin, "frame.color.line", &skin->frame.colorLine, TRUE);
    ReadNumber(skin, "frame.minimum width", &skin->minimumWidth);
  }
  if (HasKey(skin, "label")) ReadNumber(skin, "label.extra width", &skin->extraLabelWidth);
  return 1;
}
