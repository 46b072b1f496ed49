// The skin record and its sub-records: construction, reset and destruction.
#include "startup/skinrecord.h"

#include "core/heap.h"
#include "core/proplist.h"
#include "core/wndtimer.h"
#include "startup/dict.h"

#include <plat/gdi.h>
#include <plat/heap.h>

#include <cstring>

namespace {
volatile LONG g_skinSerial = 0;
}

// Null is stored as an empty text, so after this call the pointer is set even for length 0,
// whereas Clear leaves it null; c_str() gives "" for both.
void SkinHeapText::Assign(const char* value) {
  if (!value) value = "";
  size_t n = std::strlen(value);
  char* copy = static_cast<char*>(HeapAllocZero(n + 1));
  std::memcpy(copy, value, n);
  // Freed only after the copy is made, so the value may point into the text being replaced.
  Clear();
  text = copy;
  length = static_cast<DWORD>(n);
}

void SkinHeapText::Clear() {
  if (text) HeapFree(GetProcessHeap(), 0, text);
  text = nullptr;
  length = 0;
}

// GetObjectType returns 0 for handles that are not GDI objects, so what fails both tests is
// destroyed as an icon.
void DestroyImageHandle(HANDLE handle) {
  if (!handle) return;
  if (IsGdiIcon(static_cast<HICON>(handle)))
    DestroyCursor(static_cast<HICON>(handle));
  else if (GetObjectType(handle) != 0)
    DeleteObject(handle);
  else
    DestroyIcon(static_cast<HICON>(handle));
}

GDIObject::~GDIObject() { DestroyImageHandle(handle); }

SharedHandle<GDIObject> NewGDIObjectHandle(HANDLE handle) { return SharedHandle<GDIObject>(new GDIObject(handle)); }

SkinImage::~SkinImage() {
  if (ownsHandle) DestroyImageHandle(handle);
}

// Passing the handle already held keeps it alive and only reads its size again. A null handle
// empties the slot and leaves the size 0 by 0.
void ImageSlotSet(SkinImage* image, HANDLE handle, LONG type) {
  if (!image) return;
  if (image->ownsHandle && image->handle && image->handle != handle) DestroyImageHandle(image->handle);
  image->handle = handle;
  image->type = type;
  image->ownsHandle = 1;
  image->width = image->height = 0;
  if (!handle) return;
  BITMAP bm{};
  if (type == kSkinBitmap && GetObjectA(handle, sizeof bm, &bm)) {
    image->width = bm.bmWidth;
    image->height = bm.bmHeight;
  } else if (type != kSkinBitmap) {
    ICONINFO ii{};
    if (GetIconInfo(static_cast<HICON>(handle), &ii)) {
      // A monochrome icon has no colour bitmap; GetObjectA then fails and the size stays 0 by 0.
      if (GetObjectA(ii.hbmColor, sizeof bm, &bm)) {
        image->width = bm.bmWidth;
        image->height = bm.bmHeight;
      }
      // GetIconInfo makes new bitmaps for the caller, so both must be deleted here or each call
      // leaks them.
      DeleteObject(ii.hbmColor);
      DeleteObject(ii.hbmMask);
    }
  }
}

void SkinMeshReset(SkinMesh* mesh) {
  std::memset(mesh->vertical, 0, sizeof mesh->vertical);
  std::memset(mesh->horizontal, 0, sizeof mesh->horizontal);
  for (SkinMeshState& s : mesh->states) {
    s.color = 0;
    std::memset(s.words, 0, sizeof s.words);
    s.text.Clear();
  }
}

SkinFrame::SkinFrame() {
  // The system cursors until the class names files.
  hand.cursor.AttachNew(new SkinImage());
  wait.cursor.AttachNew(new SkinImage());
  arrow.cursor.AttachNew(new SkinImage());
  // These cursors are shared system objects. The handle is assigned directly, since ImageSlotSet
  // would mark it as owned and the destructor would then destroy it.
  hand.cursor->handle = LoadCursorA(nullptr, IDC_HAND);
  wait.cursor->handle = LoadCursorA(nullptr, IDC_WAIT);
  arrow.cursor->handle = LoadCursorA(nullptr, IDC_ARROW);
  hand.cursor->type = wait.cursor->type = arrow.cursor->type = kSkinCursor;
}

void SkinLayerFreeCache(SkinLayer* layer) {
  delete layer->segmentCache;
  // Nulling the pointers lets SkinReset and later the layer's destructor both call this without a
  // double delete.
  layer->segmentCache = nullptr;
  delete layer->stripCache;
  layer->stripCache = nullptr;
}

SkinLayer::~SkinLayer() { SkinLayerFreeCache(this); }

void SkinStateSet::SkinStateSetReset(SkinStateSet* set) {
  set->present = 0;
  set->listedCount = 0;
  for (int i = 0; i < kSkinLayers; ++i) {
    set->listed[i] = -1;
    set->flags[i] = 0;
    set->paddings[i] = RECT{0, 0, 0, 0};
    // Zero is a usable coordinate, so an unset position needs its own marker.
    set->positions[i] = POINT{kSkinUnset, kSkinUnset};
  }
  set->textLayer = -1;
  set->tipLayer = -1;
}

QORBASESKIN::QORBASESKIN() {
  QORRecordConstruct(&header, QOR_TAG_BASESKIN, &g_skinSerial, false, sizeof(QORRecordHeader));
  InitializeCriticalSectionAndSpinCount(&lock, 4000);
  // No named state set yet: the name is empty, so that a switch to one is a change.
  currentStateSet = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 1));
  // A skin that was never loaded shows every layer in the default state.
  defaultSet.present = 1;
  // Only the flags mark the layers as listed; listedCount stays 0 and the listed entries stay -1.
  for (LONG& f : defaultSet.flags) f |= kSetListed;
}

QORBASESKIN::~QORBASESKIN() {
  if (timer && ownerWindow) KillWindowTimer(timer, ownerWindow);
  // Must come before DeleteCriticalSection, because SkinReset enters the lock.
  SkinReset(this);
  DeleteCriticalSection(&lock);
  memberTable.Release();
  if (store && storeOwned) ReleaseDefinitionStore(store);
  if (className) HeapFree(GetProcessHeap(), 0, className);
  if (definingFile) HeapFree(GetProcessHeap(), 0, definingFile);
  if (currentStateSet) HeapFree(GetProcessHeap(), 0, currentStateSet);
  QORRecordUnstamp(&header);
}

void SkinReset(QORBASESKIN* skin) {
  if (!skin) return;
  EnterCriticalSection(&skin->lock);
  skin->prepared = 0;
  skin->preparedWidth = skin->preparedHeight = 0;
  for (SkinLayer& layer : skin->layers) SkinLayerFreeCache(&layer);
  skin->frame.regions[1].Release();
  skin->mainImage.clipRegion.Release();
  LeaveCriticalSection(&skin->lock);
}

RECT SkinContentMargins(const QORBASESKIN* skin) {
  if (skin == nullptr || skin->framePresent == 0) return RECT{0, 0, 0, 0};
  const RECT& m = skin->frame.work.area;
  // One negative side voids all four margins: 4, 24, 4, 4 is returned as it stands, but 4, 24, -4,
  // 4 gives 0, 0, 0, 0.
  if (m.left < 0 || m.top < 0 || m.right < 0 || m.bottom < 0) return RECT{0, 0, 0, 0};
  return m;
}
