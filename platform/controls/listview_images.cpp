// Image lists of the size only, for the icon column of list rows.
#include <plat/listview.h>

#include <new>

struct ImageListRecord {
  int cx;
  int cy;
};

HIMAGELIST ImageList_Create(int cx, int cy, UINT, int, int) {
  if (cx <= 0 || cy <= 0) return nullptr;
  return new (std::nothrow) ImageListRecord{cx, cy};
}

BOOL ImageList_Destroy(HIMAGELIST list) {
  if (list == nullptr) return FALSE;
  delete list;
  return TRUE;
}

BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy) {
  if (list == nullptr || cx == nullptr || cy == nullptr) return FALSE;
  *cx = list->cx;
  *cy = list->cy;
  return TRUE;
}
