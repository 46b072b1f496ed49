// The skin record: one per Skiff class (and per window or behaviour that
// draws from images). The class-definition code fills its class part; the
// skin engine (ui/skin) reads the class keys into the rest and loads its
// images. Held through SharedHandle<QORBASESKIN>; the last release runs the
// destructor.
#pragma once
#include "core/record.h"
#include "core/sharedhandle.h"

#include <plat/sync.h>
#include <plat/types.h>
#include <plat/user.h>

#include <vector>

struct LLListHolder;
struct DispatchMemberTable;

constexpr int kSkinLayers = 15;
constexpr int kSkinStates = 3;  // default, over, down
constexpr int kSkinShapes = 10;
// Value texts are parsed in a work buffer of this many characters.
constexpr size_t kSkinValueMax = 260;
// The unset marker of state-set positions.
constexpr LONG kSkinUnset = static_cast<LONG>(0xCCCCCCCCu);

// A process-heap text owned by its record (replaced whenever a key is read).
struct SkinHeapText {
  DWORD length = 0;
  char* text = nullptr;
  SkinHeapText() = default;
  SkinHeapText(const SkinHeapText&) = delete;
  SkinHeapText& operator=(const SkinHeapText&) = delete;
  ~SkinHeapText() { Clear(); }
  void Assign(const char* value);
  void Clear();
  const char* c_str() const { return text ? text : ""; }
};

// One GDI handle (bitmap, icon, cursor or region), destroyed with the cell.
struct GDIObject {
  HANDLE handle = nullptr;
  explicit GDIObject(HANDLE h) : handle(h) {}
  GDIObject(const GDIObject&) = delete;
  GDIObject& operator=(const GDIObject&) = delete;
  ~GDIObject();
};
// A new handle owning the GDI handle (null gives a handle to an empty cell).
SharedHandle<GDIObject> NewGDIObjectHandle(HANDLE handle);

// Effect of an image: flags 1 "gcb", 2 "acb", 4 "mcb", 8 "dlb".
struct SkinEffect {
  LONG type = 0;
  LONG alphaOrFore = 0;  // the 0..254 alpha of "acb", else the fore colour
  LONG back = 0;
  RECT area{};  // x, y, width, height; negative means 0 or the whole image
};

// Image type of a SkinImage handle.
enum SkinImageType : LONG { kSkinBitmap = 0, kSkinIcon = 1, kSkinCursor = 2 };

// A loaded picture.
struct SkinImage {
  LONG prepared = 0;
  LONG premultiplied = 0;
  LONG ownsHandle = 0;
  LONG reserved = 0;
  LONG hasAlpha = 0;
  SkinEffect effect;
  LONG width = 0;
  LONG height = 0;
  LONG refFlags = 0;  // 1 "center"
  LONG type = kSkinBitmap;
  HANDLE handle = nullptr;
  SkinImage() = default;
  SkinImage(const SkinImage&) = delete;
  SkinImage& operator=(const SkinImage&) = delete;
  ~SkinImage();
};
// Puts a new handle into the image: destroys the previous one when owned,
// reads the new size and marks the image as owning.
void ImageSlotSet(SkinImage* image, HANDLE handle, LONG type);
// Destroys a bitmap, icon or cursor handle by its kind.
void DestroyImageHandle(HANDLE handle);

struct SkinFont {
  SkinHeapText face;
  LONG height = 0;
  LONG weight = 0;
  LONG alignment = 0;
};

struct SkinMeshState {
  DWORD color = 0;
  LONG words[5] = {};
  SkinHeapText text;
};

struct SkinMesh {
  LONG vertical[4] = {};    // y0..y3
  LONG horizontal[4] = {};  // x0..x3
  SkinHeapText scan;
  SkinMeshState states[kSkinStates];
};
// Zeroes both lists and the states' words (the scan text is kept).
void SkinMeshReset(SkinMesh* mesh);

struct SkinImageRef {
  SkinHeapText file;
  SharedHandle<SkinImage> image;
  SkinEffect effect;
  LONG offsetLeft = 0;
  LONG offsetTop = 0;
  LONG height = 0;
  LONG width = 0;
  LONG index = 0;
  LONG alignment = 0;
  POINT position{};
  RECT area{};
  SkinHeapText maskFile;
  SharedHandle<GDIObject> maskRegion;
  SharedHandle<GDIObject> clipRegion;
  SkinMesh maskMesh;
  RECT maskPosition{};
  LONG stateRelative = 0;
};

struct SkinArea {
  RECT area{};
  LONG hasFont = 0;
  SkinFont font;
  LONG hasImage = 0;
  SkinImageRef image;
};

struct SkinText {
  LONG present = 0;
  SkinHeapText text;
  LONG hasColor = 0;
  DWORD color = 0;
  LONG hasArea = 0;
  SkinArea area;
  RECT padding{};
};

struct SkinShape {
  LONG present = 0;
  RECT area{};
  LONG relativeToClient = 0;
  LONG lineWidth = 0;
  DWORD lineColor = 0;
  DWORD fillColor = 0;
  RECT border{};
};

struct SkinCursor {
  SkinHeapText file;
  SharedHandle<SkinImage> cursor;
};

struct SkinFrame {
  SkinArea work;
  DWORD colorFore = 0;
  DWORD colorBack = 0;
  DWORD colorLine = 0;
  LONG regionDirty = 0;
  SharedHandle<GDIObject> regions[2];  // the second is the window region
  LONG reserved = 0;
  SharedHandle<SkinImage> noImage;
  SkinCursor hand, wait, arrow;
  LONG menuHeight = 22;
  RECT menuPosition{};
  LONG menuReserveArea = 0;
  LONG clipX = 0, clipY = 0, clipWidth = 0, clipHeight = 0;
  SharedHandle<GDIObject> clipRegion;
  SkinFrame();
};

// Prepared pictures of a layer, one per state frame (made by the drawing code).
using SkinSegmentCache = std::vector<SharedHandle<SkinImage>>;

struct SkinLayer {
  SkinHeapText name;
  LONG present = 0;
  LONG enabled = 1;
  LONG type = 0;  // 0 none, 1 static, 2 mesh, 3 vector
  LONG property = 0;
  LONG display = 0;
  LONG stateFrames = 0;
  DWORD hitAction = 0;
  SkinHeapText onClick;
  SkinHeapText tip;
  LONG staticAlignment = 0;
  POINT staticPosition{};
  SkinImageRef image;
  SkinMesh mesh;
  RECT roundCorners{};
  LONG roundLineWidth = 0;
  LONG roundShadow = 0;
  SkinArea header, client, footer;
  SkinShape shapes[kSkinShapes];
  SkinEffect onLoadEffect;
  LONG behaviour = 0;
  LONG mouseOver = 0;
  LONG mouseOverChanged = 0;
  DWORD layerState = 0;
  DWORD forcedLayerState = 0xFFFFFFFFu;
  LONG resizeSides = 15;
  LONG resizeBorder = 4;
  SkinSegmentCache* segmentCache = nullptr;
  SharedHandle<SkinImage>* stripCache = nullptr;
  SharedHandle<GDIObject> region;
  SkinLayer() = default;
  SkinLayer(const SkinLayer&) = delete;
  SkinLayer& operator=(const SkinLayer&) = delete;
  ~SkinLayer();
};
// Frees the layer's segment and strip caches.
void SkinLayerFreeCache(SkinLayer* layer);

struct SkinStateColors {
  DWORD fore = 0, back = 0, line = 0, shadow = 0, separator = 0, disabled = 0;
  DWORD reserved = 0;
  SkinHeapText format;
};

struct SkinStateSet {
  LONG present = 0;
  LONG listedCount = 0;
  LONG listed[kSkinLayers];
  LONG flags[kSkinLayers];
  RECT paddings[kSkinLayers];
  POINT positions[kSkinLayers];
  SkinImageRef image;
  SkinText label;
  LONG textLayer = -1;
  LONG tipLayer = -1;
  SkinStateSet() { SkinStateSetReset(this); }
  static void SkinStateSetReset(SkinStateSet* set);
};
// Present 0, nothing listed, flags and paddings 0, positions unset, no text or
// tip layer.
inline void SkinStateSetInit(SkinStateSet* set) { SkinStateSet::SkinStateSetReset(set); }

// Layer flags of a state set.
constexpr LONG kSetListed = 0x1, kSetHidden = 0x2, kSetHit = 0x4, kSetNoMouseDown = 0x8, kSetNoMouseClick = 0x10,
               kSetOverdraw = 0x20, kSetNoHit = 0x40;
// State-word flags.
constexpr DWORD kSkinDisabled = 0x10000000u, kSkinFocus = 0x20000000u, kSkinThirdFlag = 0x40000000u;

struct QORBASESKIN {
  QORRecordHeader header;  // "+QORBASESKIN"; the instance number is the skin's serial
  // ---- the class part (the class-definition code) ----
  void* owner = nullptr;                  // container that loaded the defining file (access checks)
  SharedHandle<QORBASESKIN> parentLink;   // class named from the second '#' of the name
  SharedHandle<QORBASESKIN> baseLink;     // class named after "based"
  LONG isPublic = 0;
  LLListHolder* store = nullptr;          // the definition list (section "#class")
  LONG storeOwned = 0;                    // 1: one reference of the list is held
  char* className = nullptr;              // heap copy, with its leading '#'
  char* definingFile = nullptr;           // normalised path of the defining file (heap)
  char* currentStateSet = nullptr;        // name of the named state set ("" or null: none)
  // ---- the skin part ----
  HWND ownerWindow = nullptr;
  SkinHeapText ownerText;
  LONG framePresent = 0;
  SharedHandle<DispatchMemberTable> memberTable;  // attached by the window code
  SkinFont titleFont;
  DWORD titleActiveBack = 0xFFFFFFFFu, titleActiveFore = 0xFFFFFFFFu;
  DWORD titleInactiveBack = 0xFFFFFFFFu, titleInactiveFore = 0xFFFFFFFFu;
  LONG titleAlignment = 0;
  RECT titlePosition{};
  SkinImageRef splashImage;
  POINT splashPosition{}, splashSize{};
  double splashFrameRate = 0;
  LONG splashStopAtFirstFrame = 0;
  LONG splashOrientation = 0;
  // Size limits and the maximised place; -1 leaves a value unset.
  POINT maxSize{-1, -1}, maxPosition{-1, -1}, minTracking{-1, -1}, maxTracking{-1, -1};
  SkinFrame frame;
  SkinImageRef imageListImage, brandImage, mainImage, overlayImage;
  SkinText label;
  SkinLayer layers[kSkinLayers];
  LONG layerCount = 0;
  SkinStateColors stateColors[kSkinLayers * kSkinStates];
  SkinStateSet defaultSet, focusSet, disabledSet;
  CRITICAL_SECTION lock;
  LONG prepared = 0;
  LONG preparedWidth = 0, preparedHeight = 0;
  SkinStateSet namedSet;
  DWORD state = 0;
  LONG hotLayer = -1;
  LONG secondLayer = -1;
  UINT_PTR timer = 0;
  LONG minimumWidth = 0;     // "frame.minimum width": the least width of a box's text
  LONG extraLabelWidth = 0;  // "label.extra width": added to a control's measured label

  QORBASESKIN();
  ~QORBASESKIN();
  QORBASESKIN(const QORBASESKIN&) = delete;
  QORBASESKIN& operator=(const QORBASESKIN&) = delete;
  LONG Serial() const { return header.instance; }
  // The state colours of a layer (0-based) and state (0 default, 1 over, 2 down).
  SkinStateColors& Colors(int layer, int stateIndex) { return stateColors[layer * kSkinStates + stateIndex]; }
};

// The skin's content margins (left, top, right, bottom): its frame work
// area read as the widths of the borders around the content; all 0 when the
// skin (or null) has no frame or the work area is given from the far edge (a
// negative number), which names no margin.
RECT SkinContentMargins(const QORBASESKIN* skin);

// Under the skin lock: not prepared, size 0 by 0, every layer's caches freed,
// the frame's window region and the main image's second region emptied.
void SkinReset(QORBASESKIN* skin);
