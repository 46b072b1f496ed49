// The skin engine: reading a skin class's keys into its QORBASESKIN record,
// the readers of the recurring key groups, image loading with the process
// image cache, mask regions, pixel preparation and bitmap files.
#pragma once
#include "startup/skinrecord.h"

#include <plat/gdi.h>
#include <plat/types.h>

struct LLITEM;
struct LLList;
struct IDispatch;

// ---- class loading ----

// Reads every key of the class section "#class" of the skin's definition
// list; always 1.
BOOL SkinLoadClass(QORBASESKIN* skin);
// Layers, state colours and the default, focus and disabled state sets (and
// the named set when a name is set); 1.
LONG SkinReadLayers(QORBASESKIN* skin);
// Resets the set and reads the section stateset.<name>; 0 without a
// definition list, else 1.
LONG SkinReadStateSets(QORBASESKIN* skin, const char* name, SkinStateSet* set);

// ---- key group readers (the prefix is a key of section "#class") ----

LONG SkinReadImage(QORBASESKIN* skin, const char* prefix, SkinImageRef* ref);
LONG SkinReadArea(QORBASESKIN* skin, const char* prefix, SkinArea* area);
LONG SkinReadText(QORBASESKIN* skin, const char* prefix, SkinText* text);
LONG SkinReadFont(QORBASESKIN* skin, const char* prefix, SkinFont* font);
LONG SkinReadShapes(QORBASESKIN* skin, const char* prefix, SkinShape* shapes);
LONG SkinReadImageEffect(QORBASESKIN* skin, const char* prefix, SkinEffect* effect);
LONG SkinReadMesh(QORBASESKIN* skin, const char* prefix, SkinMesh* mesh);

// Position keywords ("lefttop", "center", ...), matched exactly; any other
// word gives the default.
LONG ParseImagePositionKeyword(const char* text, LONG defaultCode);

// ---- "-qor" style properties of an element's current style ----

// The property's text as an unsigned decimal; the default for a null element
// or an absent property. The thread's last error is ERROR_SUCCESS before the
// lookup and ERROR_INVALID_FUNCTION when the property was found.
int GetStyleInt(IDispatch* element, int defaultValue, const char* property);
// The property's text without a CSS url() wrapper (heap text, HeapFree), or null.
char* GetStyleUrl(IDispatch* element, const char* property);
// The property's text (heap text, HeapFree), or null.
char* GetStyleText(IDispatch* element, const char* property);

// ---- images ----

// A frame animation asked for by the word "motion" of an image reference.
struct QORMOTION {
  LONG vertical = 0;
  LONG stopOnLastFrame = 0;
  LONG inversePlay = 0;
  LONG frameWidth = 0;
  LONG frameHeight = 0;
  double frameRate = 0;
  LONG startFrame = 0;
  LONG flags = 0;
  SharedHandle<SkinImage> image;
};

// Splits an image reference into the resolved file name (heap text, the
// caller frees it with HeapFree), the crop rectangle x, y, width, height, the
// flags (1 "center") and a motion record ("motion"). 1.
LONG ParseMotionImageRef(char** file, const char* text, RECT* crop, LONG* flags, SharedHandle<QORMOTION>* motion);
// Loads the picture of a reference (through the image cache); size is
// the icon size asked for. out is emptied first and stays empty when nothing
// could be loaded.
SharedHandle<SkinImage>* SKINLoadImage(const char* text, SharedHandle<SkinImage>* out, int size,
                                       const SkinEffect* effect, SharedHandle<QORMOTION>* motion);
SharedHandle<SkinImage>* SkinLoadImageFile(SkinImageRef* ref, QORBASESKIN* skin, SharedHandle<SkinImage>* out,
                                           const char* file, int size);
SharedHandle<GDIObject>* SkinGetImageMaskRegion(const char* maskFile, QORBASESKIN* skin,
                                                SharedHandle<GDIObject>* out, SkinImageRef* ref);
void SkinLoadImageEntry(SkinImageRef* ref, QORBASESKIN* skin);
LONG SkinLoadImages(QORBASESKIN* skin);
// A cursor from a cursor file held in memory (width 32).
HICON LoadCursorFromBuffer(const BYTE* data, DWORD size);
// The icon of a file (the caller destroys it).
HICON GetFileIcon(BOOL small, const char* path);
// Prepares a 32-bit DIB section's pixels once before its first blend
// (premultiplying and the image effects). 1 when prepared now or before,
// 0 when it cannot be.
LONG SkinPrepareImagePixels(HBITMAP bitmap, int width, int height, SkinImage* image, const SkinEffect* effect,
                            int xOffset);

// ---- image cache ----

// Item flags of the image cache.
constexpr DWORD kCacheNeedsPremultiply = 0x1, kCacheHasAlpha = 0x2;
constexpr DWORD kImageCacheTTL = 30000;
// A fresh copy of the cached picture under the normalised name (the lookup
// refreshes its last use); null on a miss. flags receives the item's flags.
HANDLE SkinImageCacheFind(const char* name, DWORD* flags);
// Inserts a picture (the cache owns it from then on) with its flags and time
// to live; the first insertion starts the sweeping timer. 0 when it failed
// (the caller still owns the picture).
BOOL SkinImageCacheInsert(const char* name, HANDLE picture, DWORD flags, DWORD ttl);
// Removes every item whose time since last use has reached its time to live.
void SkinImageCacheSweep();
// Items held now.
LONG SkinImageCacheCount();
// Empties the cache and stops its timer (teardown and tests).
void SkinImageCacheClear();

// ---- cached image release and bitmap files ----

// Item destroy callback of the image cache: 0 for an argument that is not a
// live list item, else clears (and destroys) the item's handle and answers 1.
LONG ImageListItemFree(LLITEM* item, void* unused);
// Writes the bitmap as a BMP file; 1 on success, 0 on failure (a write that
// fails included).
BOOL SaveBitmapFile(HBITMAP bitmap, const char* path);

// ---- placement and state sets ----

// The state set chosen by the name (a named set when the name is neither
// empty nor "default", "focus" or "disabled") or by the state word's
// disabled and focus flags; a set that is not present gives the default set.
SkinStateSet* SkinGetStateRecord(const char* name, QORBASESKIN* skin, DWORD state);
// The first layer listed in the current set whose mouse is over it, that is
// not an overdraw layer and neither hidden nor "nomouseclick"; -1 for none.
LONG SkinFindStateLayer(QORBASESKIN* skin, const char* name);
// The layer's position in the current set when both coordinates are set,
// else its static position; 1.
LONG SkinGetLayerOffset(LONG layer, QORBASESKIN* skin, POINT* out);
// The rectangle given; for a static layer the frame placed in it by the
// static alignment or offset. 1 for static, mesh and vector layers, else 0.
LONG SkinGetLayerPlacement(LONG layer, QORBASESKIN* skin, LONG left, RECT* out, LONG top, LONG right, LONG bottom);
// The mesh cell (1 to 9, row by row) of the layer's geometry laid over the
// rectangle that holds the point, edges included; -1 outside.
LONG SkinMeshCellAtPoint(LONG layer, QORBASESKIN* skin, LONG x, LONG y, const RECT* rect);
// Where an image record's picture goes in an available size; 0 when it has
// no picture, is hidden, has a negative index or an empty size.
LONG SkinPlaceImageRef(LONG height, LONG width, const SkinImageRef* ref, RECT* out);
// The back colour of a layer's state colours (state clamped to its frames).
DWORD SkinGetLayerStateBack(LONG layer, QORBASESKIN* skin, LONG stateIndex);
// Fills the mesh's centre cell inside the rectangle with the state's mesh
// colour, or the layer's back colour when that is 0 (alpha blended); 1.
LONG SkinMapLayerRect(SkinMesh* mesh, LONG stateIndex, QORBASESKIN* skin, HDC dc, const RECT* rect, LONG layer);
// Draws an icon (or a bitmap) at x, y scaled to width x height (-1: its
// natural size); 1 when drawn.
int DrawIconScaled(HDC dc, HANDLE icon, int x, int y, int width, int height);

// ---- drawing ----

// Blit flag: the constant alpha of the request applies.
constexpr DWORD kBlitConstantAlpha = 0x2;

// One blit: the source rectangle (a negative width or height stands for the
// smaller of the destination's and the bitmap's), flags, constant alpha, the
// destination DC and the picture.
struct SkinBlit {
  LONG sx = 0, sy = 0, sw = -1, sh = -1;
  DWORD flags = 0;
  LONG alpha = 255;
  HDC dc = nullptr;
  SkinImage* image = nullptr;
};

// SRCCOPY of the source rectangle: BitBlt at equal sizes, else StretchBlt.
// 0 when the image has no readable bitmap.
LONG DrawBitmapStretched(const SkinBlit* blit, const RECT* dest);
// Blends a 32-bit DIB section (prepared once) onto the rectangle; other
// bitmaps are copied with DrawBitmapStretched. 0 without a readable bitmap.
LONG DrawBitmapAlpha(const RECT* dest, LONG sourceHeight, const SkinBlit* blit);
// Blends the bitmap selected into the memory DC.
LONG DrawSelectedBitmapAlpha(const RECT* dest, HDC dc, HDC memoryDc);
// Tiles the image at its natural size over the rectangle, clipped to it.
LONG SkinTileImage(HDC dc, const RECT* dest, SkinImage* image);
// The nine-cell painter: the scan list's words "left", "center" and "right"
// draw the mesh's columns and middle rows from the source rectangle (the
// whole picture when null) into the destination, clipped to it.
LONG SkinDrawMeshImage(HDC dc, const RECT* source, const RECT* dest, const char* scan, const LONG* vertical,
                       const LONG* horizontal, LONG segmentMode, SkinImage* image);
// Mesh part flags: 1 left column, 2 top middle, 4 bottom middle, 8 right column.
LONG SkinTileMeshSegments(HDC dc, POINT origin, const RECT* dest, const LONG* vertical, const LONG* horizontal,
                          LONG segmentMode, DWORD parts, SkinImage* image);
// Draws one image record: placement, press offset, mask clip and picture.
LONG SkinDrawImageRef(const RECT* dest, LONG availWidth, LONG availHeight, QORBASESKIN* skin, SkinImageRef* ref, DWORD state,
                       DWORD blitFlags, LONG alpha, HDC dc, LONG layer);
// Builds the target region cell by cell from the source region over a
// drawing of the size (the border cells by the mask mesh).
LONG SkinBuildMeshRegion(HRGN source, HRGN target, const SkinMesh* mesh, LONG width, LONG height);
// The skin's window region for a window of the size, in window coordinates:
// for a rounded vector frame layer its shape, for a mesh frame layer the
// whole window less the transparent pixels of the frame's border cells.
// Built once per size and state set and kept in frame.regions[1] (the
// caller must not delete it); null when the skin has no frame layer.
HRGN SkinWindowRegion(QORBASESKIN* skin, LONG width, LONG height);
// In the target, replaces the rectangle by the source region's part that
// starts at the source origin; 0 when a region is missing.
LONG RegionReplaceRect(HRGN target, HRGN source, const RECT* rect, LONG sx, LONG sy);
// Makes the layer caches valid for the rectangle's size; the prepared flag.
LONG SkinPrepareLayers(const RECT* dest, QORBASESKIN* skin, HDC dc);
LONG SkinBuildLayerStrip(QORBASESKIN* skin, LONG layer, LONG width, LONG height);
LONG SkinBuildLayerSegments(QORBASESKIN* skin, LONG layer, LONG width, LONG height);
// placement: x, y, width, height. Both draws, the preparation and SkinReset
// hold the skin lock.
LONG SkinDrawLayerStrip(LONG layer, QORBASESKIN* skin, const RECT* paint, const RECT* placement, DWORD blitFlags,
                        LONG alpha, HDC dc);
LONG SkinDrawLayerSegments(QORBASESKIN* skin, const RECT* paint, LONG layer, LONG stateIndex, const RECT* placement,
                           DWORD blitFlags, LONG alpha, HDC dc);
// Layer index 1 of a menu skin as an item's highlight.
LONG SkinDrawMenuItemLayer(QORBASESKIN* skin, HDC dc, const RECT* item, DWORD stateFlags);
// Selects the client clip rectangle's region into the DC (RGN_XOR) when the
// skin keeps one; out receives a copy of the client clip handle.
LONG SkinSelectClientClip(QORBASESKIN* skin, SharedHandle<GDIObject>* out, HDC dc);
// Removes the DC's clip region when the skin keeps a client clip region; 1.
LONG SkinClearIconCursor(QORBASESKIN* skin, HDC dc);
// Removes the visible direct child windows from the DC's clip region; 1.
LONG ExcludeChildWindows(HWND window, HDC dc);

// ---- hit testing and state sets ----

// Which of the first count layers the point touches (1 when any, or when
// the skin has no layers); update keeps each layer's mouse-over words. The
// hot layer is set in every case. tested, when given, receives how many
// layers were tested (layers without a picture, or marked "nohit", are not).
LONG SkinHitTestLayers(QORBASESKIN* skin, LONG x, LONG y, LONG width, LONG height, LONG count, LONG update,
                       LONG* tested = nullptr);
// Switches to the named state set; 1 when switched. A top-level window lays
// itself out again for the new set: the window the skin draws for here, the
// given window (none: no window) with SkinSetStateSetFor.
LONG SkinSetStateSet(QORBASESKIN* skin, const char* name);
LONG SkinSetStateSetFor(QORBASESKIN* skin, const char* name, HWND window);

// ---- container window services ----

// The process-wide list of the container's created windows (pointer items,
// the window handle as value).
LLList* QORCreatedWindowList();
// Takes a window that goes out of the list.
void QORForgetCreatedWindow(HWND window);
// First step of the container's window procedures: WM_CREATE and
// WM_INITDIALOG add the window to the list (0); WM_MEASUREITEM of an
// owner-drawn combo box gets item height 15 (1); anything else 0.
LONG PreprocessWindowMessage(LPARAM lParam, HWND window, UINT message);
// A modal "Alert" box: the text formatted with the caller's constant format
// and cut at 1024 characters, the title and two line breaks before it, TABs
// removed. 1.
LONG ShowAlertBox(const char* title, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Destroy callback of cached class definitions: deletes the definition list
// held in the item's value; 1 for a valid item, else 0.
LONG SkinFreeDefinitionItem(LLITEM* item, void* userData);

// Call delivery onto window threads lives in the HTML host, above this
// folder; it installs these two steps.
struct QORAPCCall;
struct QORAPCWindowHooks {
  // Posts the call to the window's thread; a window that is gone gets
  // nothing and the call loses its time-out timer.
  void (*post)(SharedHandle<QORAPCCall> call, HWND target) = nullptr;
  // Stops the call's time-out timer.
  LONG (*cancel)(SharedHandle<QORAPCCall> call) = nullptr;
};
void QORSetAPCWindowHooks(const QORAPCWindowHooks& hooks);
void QORAPCPostToWindow(SharedHandle<QORAPCCall> call, HWND target);
LONG QORAPCCancelTimeout(SharedHandle<QORAPCCall> call);
