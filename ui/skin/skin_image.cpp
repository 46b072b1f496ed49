// Skin images: image reference texts, loading through the process image
// cache, mask regions, the images of a loaded skin and pixel preparation.
#include "ui/skin/skin_internal.h"

#include "core/heap.h"
#include "core/list.h"
#include "core/log.h"
#include "core/pathurl.h"
#include "core/text.h"
#include "core/vars.h"
#include "package/vfsfile.h"
#include "startup/defaccess.h"
#include "startup/protocol.h"
#include "ui/image_stream.h"

#include <plat/boxes.h>
#include <plat/clock.h>
#include <plat/crt.h>
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/user.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

using namespace qorhs::skin;

namespace {

// ---- image reference texts ----

// Position of the first comma outside double quotes, or npos.
size_t CommaOutsideQuotes(const std::string& s, size_t from) {
  // Quotes have no escape: every double quote flips the state, so a comma after an unclosed quote
  // is not found. Callers pass the npos result straight to substr, which then takes the whole
  // text.
  bool quoted = false;
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    if (s[i] == ',' && !quoted) return i;
  }
  return std::string::npos;
}

std::string Trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

// Removes a CSS url( ) wrapper: "url(" at the start and its closing
// parenthesis (outside double quotes).
std::string StripCssUrl(const std::string& text) {
  std::string t = Trimmed(text);
  // Five characters are the least that can hold "url(" and its parenthesis. A text without the
  // wrapper is returned as it came, with its blanks.
  if (t.size() < 5 || _strnicmp(t.c_str(), "url(", 4) != 0) return text;
  bool quoted = false;
  for (size_t i = 4; i < t.size(); ++i) {
    if (t[i] == '"') quoted = !quoted;
    // What follows the parenthesis is kept, so crop numbers outside the wrapper survive:
    // url(a.png),0,0,16,16 becomes a.png,0,0,16,16.
    if (t[i] == ')' && !quoted) return t.substr(4, i - 4) + t.substr(i + 1);
  }
  return text;
}

// Reads a decimal number at *p (blanks skipped) and moves past it and one
// following comma.
LONG NextNumber(const char** p) {
  while (**p == ' ' || **p == '\t') ++*p;
  char* end = nullptr;
  // Without digits strtol returns 0 and leaves end at the start, so a missing field reads as 0 and
  // parsing goes on: ",5" gives 0 on the first call and 5 on the second. At the end of the text
  // each further call gives 0.
  long v = std::strtol(*p, &end, 10);
  *p = end;
  while (**p == ' ' || **p == '\t') ++*p;
  if (**p == ',') ++*p;
  return static_cast<LONG>(v);
}

}  // namespace

// Splits a reference into file, optional crop, option words and motion numbers. In
// "s.png,0,0,64,16,motion,16,16,12.5,2" the crop is 0,0,64,16, the word is motion, and the rest
// gives a 16 by 16 frame, rate 12.5 and start frame 2. The caller must free *file with HeapFree
// and must set *flags beforehand, because bits are only added to it. *motion is left alone unless
// the word motion is present.
LONG ParseMotionImageRef(char** file, const char* ref, RECT* crop, LONG* flags, SharedHandle<QORMOTION>* motion) {
  if (file) *file = nullptr;
  if (crop) *crop = RECT{0, 0, 0, 0};
  std::string text = StripCssUrl(ref ? ref : "");
  size_t comma = CommaOutsideQuotes(text, 0);
  std::string name = text.substr(0, comma);
  std::string rest = comma == std::string::npos ? std::string() : Trimmed(text.substr(comma + 1));

  // The file: macros expanded, blanks and one pair of quotes trimmed, resolved
  // against the loader's base.
  DWORD capacity = static_cast<DWORD>(name.size() + MAX_PATH + 4);
  // The copy below leaves out the terminator, so the text relies on the zeroed block to end it.
  // The extra MAX_PATH gives the expansion some room.
  char* path = static_cast<char*>(HeapAllocZero(capacity));
  std::memcpy(path, name.data(), name.size());
  LONG length = static_cast<LONG>(name.size());
  // Expansion may hand back a different block, so path is reassigned here and its capacity is
  // asked from the heap again before the resolver gets both by address.
  path = ExpandVariables(nullptr, path, &length, nullptr, kExpandGrow);
  StrTrim(path);
  StrTrimQuotes(path);
  capacity = static_cast<DWORD>(HeapSize(GetProcessHeap(), 0, path));
  ResolveLoaderPath(&path, &capacity, nullptr);
  if (file)
    *file = path;
  else
    HeapFree(GetProcessHeap(), 0, path);

  const char* p = rest.c_str();
  // The crop is recognised by its leading digit. When a word comes first, the crop stays all zero,
  // which SKINLoadImage takes as no crop.
  if (std::isdigit(static_cast<unsigned char>(*p))) {
    RECT r;
    // The four calls must run in this order, since each one moves p. Afterwards p stands on the
    // option words.
    r.left = NextNumber(&p);
    r.top = NextNumber(&p);
    r.right = NextNumber(&p);   // width
    r.bottom = NextNumber(&p);  // height
    if (crop) *crop = r;
  }
  std::string words(p);
  // The words end at the next comma, and everything after it belongs to the motion numbers.
  size_t next = CommaOutsideQuotes(words, 0);
  std::string numbers = next == std::string::npos ? std::string() : words.substr(next + 1);
  words = words.substr(0, next);
  if (HasWord(words.c_str(), "center") && flags) *flags |= 1;
  if (HasWord(words.c_str(), "motion") && motion) {
    auto* m = new QORMOTION();
    m->vertical = HasWord(words.c_str(), "vorient") ? 1 : 0;
    m->stopOnLastFrame = HasWord(words.c_str(), "stoponlastframe") ? 1 : 0;
    m->inversePlay = HasWord(words.c_str(), "inverseplay") ? 1 : 0;
    const char* q = numbers.c_str();
    m->frameWidth = NextNumber(&q);
    m->frameHeight = NextNumber(&q);
    while (*q == ' ' || *q == '\t') ++q;
    char* end = nullptr;
    // The rate may have a fraction, which NextNumber would cut off at the point and then misread
    // the remainder, so blanks and comma are skipped by hand around strtod.
    m->frameRate = std::strtod(q, &end);
    q = end;
    while (*q == ' ' || *q == '\t') ++q;
    if (*q == ',') ++q;
    m->startFrame = NextNumber(&q);
    motion->Release();
    motion->AttachNew(m);
  }
  return 1;
}

// ---- image cache ----

namespace {

// Guards the creation of the list and the sweep timer. The entries themselves are guarded by
// LLListGuard, and the functions below let go of one lock before they take the other.
std::mutex g_cacheSetup;
LLListHolder g_cache{nullptr};
UINT_PTR g_sweepTimer = 0;

// Creates the list on first use, under the lock, so that two threads asking at once get the same
// list.
LLList* CacheList() {
  std::lock_guard<std::mutex> lock(g_cacheSetup);
  if (!g_cache.list) LLListCreate(&g_cache);
  return g_cache.list;
}

void CacheItemDestroy(LLITEM* item, void*) { ImageListItemFree(item, nullptr); }

// The timer has no window, so this runs from the message loop of the thread that set the timer. No
// sweep happens while that thread does not dispatch messages.
void SweepTimerProc(HWND, UINT, UINT_PTR, DWORD) { SkinImageCacheSweep(); }

// The high word of the cache flags holds the picture kind and the low word the kCache bits. Kinds
// other than icon and cursor are copied as bitmaps.
UINT CopyTypeOf(DWORD flags) {
  DWORD type = flags >> 16;
  return type == kSkinIcon ? IMAGE_ICON : type == kSkinCursor ? IMAGE_CURSOR : IMAGE_BITMAP;
}

}  // namespace

// Hands out a copy that the caller owns, so the cached handle stays with the list and later pixel
// changes do not reach it. *flags is written on a hit and left alone on a miss.
HANDLE SkinImageCacheFind(const char* name, DWORD* flags) {
  if (!name || !*name) return nullptr;
  LLList* list = CacheList();
  LLListGuard guard(list);
  LONG at = LLListFindString(list, name, LLCMP_CASE, LLITEM_TEXT);
  if (at < 0) return nullptr;
  LLITEM* item = LLListGetItemRecord(list, at);
  if (!item || !item->value) return nullptr;
  // A hit restarts the entry's lifetime, so pictures in steady use outlast the sweeps.
  item->tick = GetTickCount();
  if (flags) *flags = item->userWord1;
  // The copy is made as a DIB section because SkinPrepareImagePixels works directly on the pixel
  // memory and refuses other bitmaps.
  return CopyImage(item->value, CopyTypeOf(item->userWord1), 0, 0, LR_CREATEDIBSECTION);
}

// On TRUE the cache owns the picture and frees it later. On FALSE it still belongs to the caller,
// which has to destroy it, as SKINLoadImage does with its copy.
BOOL SkinImageCacheInsert(const char* name, HANDLE picture, DWORD flags, DWORD ttl) {
  if (!name || !*name || !picture) return FALSE;
  LLList* list = CacheList();
  {
    LLListGuard guard(list);
    LLITEM* item = LLListSetStringKey(list, name, LLITEM_TEXT, nullptr, nullptr, LLCMP_CASE);
    if (!item) return FALSE;
    // A replaced item's picture goes with it.
    if (item->value && item->value != picture) ImageListItemFree(item, nullptr);
    item->value = picture;
    item->destroy = CacheItemDestroy;
    item->userWord1 = flags;
    // Lifetimes are signed: a ttl above 0x7FFFFFFF turns negative, and the sweep leaves such an
    // entry in place until the cache is cleared.
    item->lifetime = static_cast<LONG>(ttl);
    item->tick = GetTickCount();
  }
  std::lock_guard<std::mutex> lock(g_cacheSetup);
  // One timer serves the whole cache. An entry is dropped by the first sweep that finds it old
  // enough, so it can stay somewhat longer than its ttl.
  if (!g_sweepTimer) g_sweepTimer = SetTimer(nullptr, 0, kImageCacheTTL, SweepTimerProc);
  return TRUE;
}

void SkinImageCacheSweep() {
  LLList* list = CacheList();
  LLListGuard guard(list);
  DWORD now = GetTickCount();
  // Runs from the end so that a removal does not shift the entries still to be visited.
  for (LONG i = LLListCount(list) - 1; i >= 0; --i) {
    LLITEM* item = LLListGetItemRecord(list, i);
    // The unsigned difference stays right when the tick count wraps: a tick of 0xFFFFFFF0 and a
    // now of 0x10 give an age of 32 ms.
    if (item && item->lifetime >= 0 && now - item->tick >= static_cast<DWORD>(item->lifetime)) LLListRemoveAt(list, i);
  }
}

LONG SkinImageCacheCount() {
  LLList* list = CacheList();
  return LLListCount(list);
}

// Drops all entries whatever their lifetime and stops the timer. Setting the timer id back to 0
// lets the next insert start a new one.
void SkinImageCacheClear() {
  LLList* list = CacheList();
  {
    LLListGuard guard(list);
    for (LONG i = LLListCount(list) - 1; i >= 0; --i) LLListRemoveAt(list, i);
  }
  std::lock_guard<std::mutex> lock(g_cacheSetup);
  if (g_sweepTimer) KillTimer(nullptr, g_sweepTimer);
  g_sweepTimer = 0;
}

// ---- loading ----

HICON LoadCursorFromBuffer(const BYTE* data, DWORD size) { return DecodeIconResource(data, size, 32); }

// Tries the file's own icon first and falls back to the shell's icon for that type of file. The
// caller owns the result; null means that both ways failed.
HICON GetFileIcon(BOOL small, const char* path) {
  if (!path) return nullptr;
  const int side = small ? 16 : 32;
  HICON icon = nullptr;
  if (IsFileExtension(path, "ico")) {
    // The file's icon of that size, else its first one scaled.
    BYTE* data = nullptr;
    DWORD length = 0;
    if (ReadFileToHeap(path, &data, &length) && data) {
      // The size argument asks for an image of that side, while 0 in the second call takes the
      // first image whatever its size.
      icon = DecodeIconResource(data, length, side);
      if (!icon) {
        if (HICON first = DecodeIconResource(data, length, 0)) {
          icon = static_cast<HICON>(CopyImage(first, IMAGE_ICON, side, side, LR_CREATEDIBSECTION));
          DestroyCursor(first);
        }
      }
      HeapFree(GetProcessHeap(), 0, data);
    }
  } else if (IsFileExtension(path, "exe") || IsFileExtension(path, "dll")) {
    HICON large = nullptr, little = nullptr;
    // Only the wanted size is requested, so there is just one extracted icon to destroy
    // afterwards.
    if (ExtractIconExA(path, 0, small ? nullptr : &large, small ? &little : nullptr, 1) > 0) {
      HICON found = small ? little : large;
      // The icon image of the file's resources, made a graphics icon that the
      // drawing code can read; the generic icon has none.
      int w = 0, h = 0;
      std::string bytes;
      if (plat::user::IconImage(found, &w, &h, &bytes) && !bytes.empty())
        icon = CreateIconFromResourceEx(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                                        TRUE, 0x30000, side, side, 0);
      if (found) DestroyIcon(found);
    }
  }
  if (!icon) {
    SHFILEINFOA info{};
    // With SHGFI_USEFILEATTRIBUTES the shell goes by the name and the given attributes without
    // opening the file, so this also gives an icon for a path that does not exist.
    UINT flags = SHGFI_ICON | SHGFI_USEFILEATTRIBUTES | (small ? SHGFI_SMALLICON : 0);
    if (SHGetFileInfoA(path, FILE_ATTRIBUTE_NORMAL, &info, sizeof info, flags)) icon = info.hIcon;
  }
  return icon;
}

namespace {

// Copies the crop rectangle (clipped to the picture) of a bitmap into a new
// one; null when the crop does not meet the picture.
HBITMAP CropBitmap(HBITMAP source, const RECT& crop) {
  BITMAP bm{};
  if (!GetObjectA(source, sizeof bm, &bm)) return nullptr;
  // The crop's right and bottom hold width and height. A negative left or top is cut off rather
  // than shifted: left -4 with width 20 starts at 0 and ends at 16, so 16 columns remain.
  LONG x = crop.left < 0 ? 0 : crop.left, y = crop.top < 0 ? 0 : crop.top;
  // The sums are 64-bit because the numbers come from skin text and could overflow a LONG.
  int64_t right = static_cast<int64_t>(crop.left) + crop.right, bottom = static_cast<int64_t>(crop.top) + crop.bottom;
  if (right > bm.bmWidth) right = bm.bmWidth;
  if (bottom > bm.bmHeight) bottom = bm.bmHeight;
  if (right <= x || bottom <= y) return nullptr;
  int w = static_cast<int>(right - x), h = static_cast<int>(bottom - y);
  // The whole picture as 32-bit rows from the top.
  std::vector<BYTE> all(static_cast<size_t>(bm.bmWidth) * 4 * static_cast<size_t>(bm.bmHeight));
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = bm.bmWidth;
  // A negative height asks for rows from the top, which lets the copy below use y + row directly.
  // At 32 bits a row needs no padding, so its length is exactly four bytes per pixel.
  info.bmiHeader.biHeight = -bm.bmHeight;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  if (GetDIBits(nullptr, source, 0, static_cast<UINT>(bm.bmHeight), all.data(), &info, DIB_RGB_COLORS) !=
      bm.bmHeight)
    return nullptr;
  std::vector<BYTE> part(static_cast<size_t>(w) * 4 * static_cast<size_t>(h));
  for (int row = 0; row < h; ++row)
    std::memcpy(part.data() + static_cast<size_t>(row) * 4 * w,
                all.data() + (static_cast<size_t>(y + row) * bm.bmWidth + x) * 4, static_cast<size_t>(w) * 4);
  BITMAPINFO out{};
  out.bmiHeader = info.bmiHeader;
  out.bmiHeader.biWidth = w;
  out.bmiHeader.biHeight = -h;
  // The result is of the same sort as the source. A DIB section has to stay one, or
  // SkinPrepareImagePixels would later refuse the cropped picture.
  if (bm.bmBits) {
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(nullptr, &out, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (dib) std::memcpy(bits, part.data(), part.size());
    return dib;
  }
  return CreateDIBitmap(nullptr, &out.bmiHeader, CBM_INIT, part.data(), &out, DIB_RGB_COLORS);
}

}  // namespace

// Parses the reference, looks in the cache, then decodes the file or asks the shell for an icon,
// and wraps the picture in a new SkinImage. Effect and crop are applied after caching, so
// references with different crops of one file share a cache entry. On failure *out is empty. The
// size matters for icons; bitmaps come in their own size.
SharedHandle<SkinImage>* SKINLoadImage(const char* ref, SharedHandle<SkinImage>* out, int size,
                                       const SkinEffect* effect, SharedHandle<QORMOTION>* motion) {
  if (!out) return out;
  out->Release();
  if (!ref || !*ref) return out;
  char* file = nullptr;
  RECT crop{};
  LONG refFlags = 0;
  ParseMotionImageRef(&file, ref, &crop, &refFlags, motion);
  if (!file) return out;
  char* key = SmartNormalizePath(file);
  DWORD flags = 0;
  HANDLE picture = SkinImageCacheFind(key ? key : file, &flags);
  // A name such as C:\a\tool.exe#system.ico asks for the shell icon of C:\a\tool.exe. The marker
  // is matched in lower case.
  const char* system = IsFileExtension(file, "ico") ? std::strstr(file, "#system.ico") : nullptr;
  if (!picture && system) {
    // The shell's icon of the file named before the marker; the marked name
    // itself is no file, so nothing is read.
    std::string owner(file, static_cast<size_t>(system - file));
    picture = GetFileIcon(size <= 16 ? TRUE : FALSE, owner.c_str());
    flags = kCacheNeedsPremultiply | static_cast<DWORD>(kSkinIcon) << 16;
    if (picture) {
      // The cache gets its own copy, since the picture itself goes to the image, whose pixels may
      // later be changed in place.
      HANDLE copy = CopyImage(picture, IMAGE_ICON, 0, 0, LR_CREATEDIBSECTION);
      if (copy && !SkinImageCacheInsert(key ? key : file, copy, flags, kImageCacheTTL)) DestroyImageHandle(copy);
    }
  }
  if (!picture && !system) {
    BYTE* data = nullptr;
    DWORD length = 0;
    if (ReadFileToHeap(file, &data, &length) && data) {
      // Bitmap is the starting kind; the icon and cursor branches change it. An extension that
      // matches no branch leaves picture null and ends in the failure path below.
      LONG type = kSkinBitmap;
      if (IsFileExtension(file, "bmp")) {
        picture = DecodeBMPFile(data, length);
        flags = kCacheNeedsPremultiply;
      } else if (IsFileExtension(file, "png")) {
        BOOL alpha = FALSE;
        picture = DecodePNGToBitmap(data, length, &alpha);
        // PNG pictures do not get kCacheNeedsPremultiply, so their image starts out marked as
        // premultiplied. The other three formats leave that work to SkinPrepareImagePixels.
        flags = alpha ? kCacheHasAlpha : 0;
      } else if (IsFileExtension(file, "ico")) {
        type = kSkinIcon;
        flags = kCacheNeedsPremultiply;
        picture = DecodeICOFile(data, length, size);
      } else if (IsFileExtension(file, "cur")) {
        type = kSkinCursor;
        flags = kCacheNeedsPremultiply;
        picture = LoadCursorFromBuffer(data, length);
      }
      // The kind moves into the high word, where CopyTypeOf and ImageSlotSet's caller below look
      // for it, also after a later cache hit.
      flags |= static_cast<DWORD>(type) << 16;
      HeapFree(GetProcessHeap(), 0, data);
      if (picture) {
        HANDLE copy = CopyImage(picture, CopyTypeOf(flags), 0, 0, LR_CREATEDIBSECTION);
        if (copy && !SkinImageCacheInsert(key ? key : file, copy, flags, kImageCacheTTL)) DestroyImageHandle(copy);
      }
    }
  }
  if (key) HeapFree(GetProcessHeap(), 0, key);
  auto* image = new SkinImage();
  out->AttachNew(image);
  if (picture) {
    ImageSlotSet(image, picture, static_cast<LONG>(flags >> 16));
    image->premultiplied = (flags & kCacheNeedsPremultiply) ? 0 : 1;
    image->hasAlpha = (flags & kCacheHasAlpha) ? 1 : 0;
    image->refFlags = refFlags;
    // The motion shares the same SkinImage as *out, so a crop put into that image further down is
    // seen by both. After a failed load the motion gets no image.
    if (motion && motion->HasObject()) {
      (*motion)->image = *out;
      (*motion)->flags = refFlags;
    }
  }
  if (effect) image->effect = *effect;
  if (!picture) {
    LogPrint("SKINLoadImage: Unable to load \"%s\", Size: %d", file, size);
    // Releasing the handle gives up the image made above, so image must not be used after this
    // point.
    out->Release();
  } else if (crop.right > 0 && crop.bottom > 0 && (IsFileExtension(file, "png") || IsFileExtension(file, "bmp"))) {
    // When the crop misses the picture, CropBitmap returns null and the whole picture stays in
    // place.
    if (HBITMAP part = CropBitmap(static_cast<HBITMAP>(picture), crop)) ImageSlotSet(image, part, kSkinBitmap);
  }
  HeapFree(GetProcessHeap(), 0, file);
  return out;
}

// Loads the file with the effect of ref and fills in a width or height that is still 0; sizes
// given by the skin stay. For a cropped reference these are the sizes of the crop. Icons and
// cursors return before the size step.
SharedHandle<SkinImage>* SkinLoadImageFile(SkinImageRef* ref, QORBASESKIN* skin, SharedHandle<SkinImage>* out,
                                           const char* file, int size) {
  if (!out) return out;
  SKINLoadImage(file, out, size, ref ? &ref->effect : nullptr, nullptr);
  if (!out->HasObject() || (*out)->type != kSkinBitmap) return out;
  BITMAP bm{};
  if (GetObjectA((*out)->handle, sizeof bm, &bm)) {
    if (ref && ref->width == 0) ref->width = bm.bmWidth;
    if (ref && ref->height == 0) ref->height = bm.bmHeight;
  } else {
    ShowAlertBox(skin && skin->className ? skin->className : nullptr, "%s - Failed to load.", file ? file : "");
  }
  return out;
}

// Makes the region either from stored region data or from the pixels of a picture. *out is empty
// when the name is empty or no region could be made.
SharedHandle<GDIObject>* SkinGetImageMaskRegion(const char* maskFile, QORBASESKIN* skin, SharedHandle<GDIObject>* out,
                                                SkinImageRef* ref) {
  if (!out) return out;
  out->Release();
  if (!maskFile || !*maskFile) return out;
  HRGN region = nullptr;
  if (IsFileExtension(maskFile, "mask")) {
    // Region data (RGNDATA) as written by GetRegionData.
    char* path = nullptr;
    RECT crop;
    LONG flags = 0;
    // Used here for its path handling, so that mask names get the same macros, quotes and base
    // folder as pictures. Crop and flags are not used.
    ParseMotionImageRef(&path, maskFile, &crop, &flags, nullptr);
    BYTE* data = nullptr;
    DWORD length = 0;
    if (path && ReadFileToHeap(path, &data, &length) && data) {
      region = ExtCreateRegion(nullptr, length, reinterpret_cast<const RGNDATA*>(data));
      HeapFree(GetProcessHeap(), 0, data);
    }
    if (path) HeapFree(GetProcessHeap(), 0, path);
  } else {
    // The picture is needed just to build the region and is released at the end of this block.
    // Passing ref applies its effect to the mask picture too.
    SharedHandle<SkinImage> image;
    SkinLoadImageFile(ref, skin, &image, maskFile, 0);
    if (image.HasObject() && image->type == kSkinBitmap)
      region = CreateRegionFromBitmap(static_cast<HBITMAP>(image->handle));
  }
  if (region) *out = NewGDIObjectHandle(region);
  return out;
}

// May be called repeatedly: an entry that already has its image is left alone, while one whose
// load failed is tried again. The mask is read only after the picture has loaded.
void SkinLoadImageEntry(SkinImageRef* ref, QORBASESKIN* skin) {
  if (!ref || ref->file.length == 0 || ref->image.HasObject()) return;
  SkinLoadImageFile(ref, skin, &ref->image, ref->file.c_str(), ref->width);
  if (ref->image.HasObject() && ref->image->handle)
    SkinGetImageMaskRegion(ref->maskFile.c_str(), skin, &ref->maskRegion, ref);
}

namespace {

// A cursor the class names by file takes the place of the system cursor it
// started with; a file that gives no cursor leaves the system one.
void SkinLoadCursor(SkinCursor* cursor, LPCSTR system) {
  if (!cursor->file.length || !cursor->file.text || !*cursor->file.text) return;
  // System cursors are shared handles, so loading the same one again gives an equal handle. A
  // different handle means that a file cursor is already in place, and it is kept.
  if (cursor->cursor.HasObject() && cursor->cursor->handle != LoadCursorA(nullptr, system)) return;
  SharedHandle<SkinImage> loaded;
  SKINLoadImage(cursor->file.c_str(), &loaded, 32, nullptr, nullptr);
  // A bitmap cannot serve as a cursor, so a file that yields one is ignored.
  if (loaded.HasObject() && loaded->handle != nullptr && loaded->type != kSkinBitmap) cursor->cursor = loaded;
}

}  // namespace

// Loads the pictures of the references that the class readers filled in, so it has to run after
// them. It returns 1 even when pictures fail; those entries simply stay empty.
LONG SkinLoadImages(QORBASESKIN* skin) {
  if (!skin) return 1;
  SkinLoadCursor(&skin->frame.hand, IDC_HAND);
  SkinLoadCursor(&skin->frame.wait, IDC_WAIT);
  SkinLoadCursor(&skin->frame.arrow, IDC_ARROW);
  for (int i = 0; i < skin->layerCount && i < kSkinLayers; ++i) {
    SkinLayer& layer = skin->layers[i];
    SkinImageRef& ref = layer.image;
    if (ref.file.length && !ref.image.HasObject()) {
      SkinLoadImageFile(&ref, skin, &ref.image, ref.file.c_str(), ref.width);
      if (ref.image.HasObject() && ref.image->handle) {
        BITMAP bm{};
        if (ref.image->type == kSkinBitmap && layer.type != 3 && GetObjectA(ref.image->handle, sizeof bm, &bm)) {
          // The outer mesh divisions span one frame. A picture 160 wide with 40 wide frames holds
          // 4, which is capped at the 3 states, and TestLayer then finds the hit frame at column
          // 120. A picture narrower than one frame gives 0. The check for a positive width also
          // avoids dividing by zero.
          LONG frame = layer.mesh.horizontal[3] - layer.mesh.horizontal[0];
          if (frame > 0) {
            LONG frames = bm.bmWidth / frame;
            layer.stateFrames = frames > 3 ? 3 : frames;
          }
        }
        SkinGetImageMaskRegion(ref.maskFile.c_str(), skin, &ref.maskRegion, &ref);
      }
    }
    SkinLoadImageEntry(&layer.client.image, skin);
  }
  SkinLoadImageEntry(&skin->brandImage, skin);
  SkinLoadImageEntry(&skin->mainImage, skin);
  SkinLoadImageEntry(&skin->imageListImage, skin);
  SkinLoadImageEntry(&skin->overlayImage, skin);
  SkinLoadImageEntry(&skin->defaultSet.image, skin);
  SkinLoadImageEntry(&skin->focusSet.image, skin);
  SkinLoadImageEntry(&skin->disabledSet.image, skin);
  SkinLoadImageEntry(&skin->namedSet.image, skin);
  return 1;
}

// ---- pixel preparation ----

namespace {

inline BYTE Channel(uint32_t v, int shift) { return static_cast<BYTE>(v >> shift); }

}  // namespace

// Recolours and premultiplies a strip of the bitmap in place, once per image. Returns 1 when the
// image is prepared, and 0 when the bitmap has no 32-bit pixel memory or the strip is empty.
LONG SkinPrepareImagePixels(HBITMAP bitmap, int width, int height, SkinImage* image, const SkinEffect* effect,
                            int xOffset) {
  if (!image) return 0;
  // A second pass would multiply by alpha again: a channel of 200 at alpha 128 becomes 100 and
  // would then become 50.
  if (image->prepared) return 1;
  DIBSECTION ds{};
  if (GetObjectA(bitmap, sizeof ds, &ds) != static_cast<int>(sizeof ds) || ds.dsBm.bmBitsPixel != 32 ||
      !ds.dsBm.bmBits)
    return 0;
  const int bw = ds.dsBm.bmWidth, bh = ds.dsBm.bmHeight;
  if (xOffset < 0 || xOffset >= bw) return 0;
  // Cuts the strip to the bitmap: with 100 columns and an offset of 80, a width of 40 becomes 20.
  if (width > bw - xOffset) width = bw - xOffset;
  if (height > bh) height = bh;
  if (width <= 0 || height <= 0) return 0;
  const bool bottomUp = ds.dsBmih.biHeight > 0;
  BYTE* bits = static_cast<BYTE*>(ds.dsBm.bmBits);
  const size_t stride = static_cast<size_t>(ds.dsBm.bmWidthBytes);
  // Rows are counted from the top of the displayed picture.
  auto pixel = [&](int x, int y) -> BYTE* {
    // Bottom-up bitmaps store the lowest row first, so the top row of a 10 row picture is stored
    // row 9.
    size_t row = static_cast<size_t>(bottomUp ? bh - 1 - y : y);
    return bits + row * stride + 4 * static_cast<size_t>(x);
  };
  // An effect passed in replaces the image's own one entirely.
  const SkinEffect fx = effect ? *effect : image->effect;
  const LONG type = fx.type;
  auto premultiplyAll = [&]() {
    bool translucent = false;
    for (int y = 0; y < height; ++y)
      for (int x = xOffset; x < xOffset + width; ++x) {
        BYTE* p = pixel(x, y);
        unsigned a = p[3];
        // A single pixel below full alpha marks the whole image as having alpha. The mark is set
        // here but not cleared.
        if (a != 255) translucent = true;
        p[0] = static_cast<BYTE>(p[0] * a / 255);
        p[1] = static_cast<BYTE>(p[1] * a / 255);
        p[2] = static_cast<BYTE>(p[2] * a / 255);
      }
    if (translucent) image->hasAlpha = 1;
  };
  if (type & (1 | 4 | 8)) {
    const LONG imageW = width, imageH = height;
    LONG ax = fx.area.left < 0 ? 0 : fx.area.left;
    LONG ay = fx.area.top < 0 ? 0 : fx.area.top;
    // The area's right and bottom act as width and height, and a negative one means the full size:
    // 10,0,20,-1 covers columns 10 to 29 of all rows.
    LONG aw = fx.area.right < 0 ? imageW : fx.area.right;
    LONG ah = fx.area.bottom < 0 ? imageH : fx.area.bottom;
    // An area of all zeros stands for the whole strip, not for an empty one.
    const bool every = fx.area.left == 0 && fx.area.top == 0 && fx.area.right == 0 && fx.area.bottom == 0;
    auto inside = [&](int x, int y) {
      // Area columns count from the start of the strip, not from the start of the bitmap.
      int lx = x - xOffset;
      return every || (lx >= ax && lx - ax < aw && y >= ay && y - ay < ah);
    };
    const uint32_t fore = static_cast<uint32_t>(fx.alphaOrFore), back = static_cast<uint32_t>(fx.back);
    for (int y = 0; y < height; ++y)
      for (int x = xOffset; x < xOffset + width; ++x) {
        BYTE* p = pixel(x, y);
        const BYTE sb = p[0], sg = p[1], sr = p[2];
        // The bits are tested in the order 1, 4, 8 and the first that applies wins for a pixel.
        // Bit 1 ignores the area.
        if (type & 1) {
          // The weights add up to 100: red 200, green 100 and blue 50 give 12450 / 100 = 124.
          BYTE grey = static_cast<BYTE>((sg * 59u + sr * 30u + sb * 11u) / 100u);
          p[0] = p[1] = p[2] = grey;
        } else if ((type & 4) && inside(x, y)) {
          for (int c = 0; c < 3; ++c) {
            // Red scales the back colour and green blends the fore colour over it. With green 0
            // and red 255 a back channel of 200 comes out as 198; with green 255 a fore channel of
            // 200 comes out as 199. The lowest byte of each colour goes to p[0], the blue byte.
            unsigned k = Channel(back, 8 * c), f = Channel(fore, 8 * c);
            p[c] = static_cast<BYTE>((((k * sr) >> 8) * (255u - sg) + f * sg) >> 8);
          }
        } else if ((type & 8) && inside(x, y)) {
          // The pixel h rows further when the picture has it, else the pixel itself.
          unsigned l = y + height < bh ? pixel(x, y + height)[1] : sg;
          // Here the green read for l scales the back colour and the pixel's own green blends in
          // the fore colour. Rows from height on are outside the loop, so l comes from unchanged
          // pixels.
          for (int c = 0; c < 3; ++c) {
            unsigned k = Channel(back, 8 * c), f = Channel(fore, 8 * c);
            unsigned v = (k * l) >> 8;
            p[c] = static_cast<BYTE>(((255u - sg) * v + f * sg) >> 8);
          }
        }
      }
    // Has to follow the recolouring, because the formulas above read the source channels as blend
    // weights, and scaling by alpha first would change those weights.
    premultiplyAll();
    image->premultiplied = 1;
  } else {
    if (type & 2) image->hasAlpha = 1;
    if (!image->premultiplied) {
      premultiplyAll();
      image->premultiplied = 1;
    }
  }
  // Set only at the end, so a call that returned 0 can be repeated with a usable bitmap.
  image->prepared = 1;
  return 1;
}
