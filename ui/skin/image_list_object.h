// The QORImageList script class: one picture, usually a strip of equal
// cells, with its cell size, for menus and list and tree views to draw
// from. The object has no members of its own; script reads only its result
// values (Success is true when the picture was loaded).
#pragma once
#include "core/sharedhandle.h"
#include "script/dispatch.h"
#include "startup/skinrecord.h"

#include <plat/ole.h>
#include <plat/types.h>

struct QORImageListRecord {
  SharedHandle<SkinImage> image;  // empty when nothing was loaded
  LONG width = -1;                // cell width; -1 until known
  LONG height = -1;               // cell height; -1 until known
  DWORD value = 0;                // the four-argument form's number for the consumers
};

namespace QORImageList {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORImageList

// The record of an image-list object; null for any other object. It lives
// as long as the object.
const QORImageListRecord* QORImageListRecordOf(IUnknown* object);

// Gives the page's QORImageList class these callbacks (QORHSSetClassCallbacks).
void QORImageListInstallClass();
