// The skin engine: reading a skin class's keys into its QORBASESKIN record,
// the readers of the recurring key groups, image loading with the process
// image cache, mask regions, pixel preparation and bitmap files.
#pragma once
#include "startup/skinrecord.h"

#include <plat/gdi.h>
#include <plat/types.h>

struct LLITEM;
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

LONG SkinReadImage(QORBASESKIN* skin, const char* prefix, SkinImageSpec* spec);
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

// A frame animation asked for by the word "motion" of an image specification.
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

// Splits an image specification into the resolved file name (heap text, the
// caller frees it with HeapFree), the crop rectangle x, y, width, height, the
// flags (1 "center") and a motion record ("motion"). 1.
LONG ParseMotionImageSpec(char** file, const char* spec, RECT* crop, LONG* flags, SharedHandle<QORMOTION>* motion);
// Loads the picture of a specification (through the image cache); size is
// the icon size asked for. out is emptied first and stays empty when nothing
// could be loaded.
SharedHandle<SkinImage>* SKINLoadImage(const char* spec, SharedHandle<SkinImage>* out, int size,
                                       const SkinEffect* effect, SharedHandle<QORMOTION>* motion);
SharedHandle<SkinImage>* SkinLoadImageFile(SkinImageSpec* spec, QORBASESKIN* skin, SharedHandle<SkinImage>* out,
                                           const char* file, int size);
SharedHandle<GDIObject>* SkinGetImageMaskRegion(const char* maskFile, QORBASESKIN* skin,
                                                SharedHandle<GDIObject>* out, SkinImageSpec* spec);
void SkinLoadImageEntry(SkinImageSpec* spec, QORBASESKIN* skin);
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
