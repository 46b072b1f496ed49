// The QORImageList script class (see image_list_object.h).
#include "ui/skin/image_list_object.h"

#include "core/variant.h"
#include "script/qorhs.h"
#include "script/qorhs_globals.h"

#include <string>
#include "ui/skin/skin.h"

#include <plat/gdi.h>
#include <plat/heap.h>

namespace {

constexpr DWORD kImageListFlags = QORDISPEX_RESULTS | QORDISPEX_NAMES;
constexpr int kRequestedSize = 32;

// The class object and its instances share the callback and the name; only the instance data, null
// on the class object, tells them apart.
bool IsImageList(CQORDispatchEx* object) {
  return object != nullptr && object->invokeCallback() == QORImageList::Invoke &&
         IsDispatchObjectNamed(object, u"QORImageList") && object->instanceData() != nullptr;
}

// Takes a path, optionally width and height together, then a value; two arguments are refused. An
// image that can't be loaded still yields an object, with result state 2 instead of 0.
HRESULT Construct(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  const UINT count = QORHSArgCount(params);
  if (count != 1 && count != 3 && count != 4) return DISP_E_BADPARAMCOUNT;
  auto* record = new QORImageListRecord;
  std::string path;
  if (const VARIANT* a = QORHSArg(params, 0)) {
    char* text = VariantToPath(*a, 0, TRUE);
    if (text != nullptr) {
      path = text;
      HeapFree(GetProcessHeap(), 0, text);
    }
  }
  if (count >= 3) {
    record->width = QORHSArg(params, 1) != nullptr ? VariantToInt(*QORHSArg(params, 1)) : 0;
    record->height = QORHSArg(params, 2) != nullptr ? VariantToInt(*QORHSArg(params, 2)) : 0;
  }
  if (count == 4 && QORHSArg(params, 3) != nullptr) record->value = static_cast<DWORD>(VariantToInt(*QORHSArg(params, 3)));
  bool loaded = false;
  if (!path.empty()) {
    SKINLoadImage(path.c_str(), &record->image, kRequestedSize, nullptr, nullptr);
    if (record->image.HasObject() && record->image->type == kSkinBitmap && record->image->handle != nullptr) {
      BITMAP b{};
      if (GetObjectA(record->image->handle, sizeof b, &b) >= static_cast<int>(sizeof b)) {
        // A size of -1 is taken from the bitmap: width 16 and height -1 with a 64 by 24 bitmap
        // give 16 by 24. If loading fails, the -1 stays.
        if (record->width == -1) record->width = b.bmWidth;
        if (record->height == -1) record->height = b.bmHeight;
        loaded = true;
      }
    }
  }
  CQORDispatchEx* made =
      CQORDispatchEx::New(object->name(), object->owner(), QORImageList::LookupName, QORImageList::Invoke,
                          kImageListFlags);
  // The record still belongs to this function here, so it is deleted by hand. The script gets null
  // rather than an error.
  if (made == nullptr) {
    delete record;
    if (result != nullptr) result->vt = VT_NULL;
    return S_OK;
  }
  // From here the object owns the record, and Invoke deletes it when the object is destroyed.
  made->setInstanceData(record);
  CQORDispatchEx::SetResultState(made, loaded ? 0 : 2, 0, 0, QORRESULT_EQUAL);
  // The new object's reference passes to the result; without a result it is given back at once.
  if (result != nullptr) {
    result->vt = VT_DISPATCH;
    result->pdispVal = static_cast<IDispatchEx*>(made);
  } else {
    made->Release();
  }
  return S_OK;
}

}  // namespace

namespace QORImageList {

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  if (result != nullptr) VariantInit(result);
  // Tested before the general callback check below, which would return without freeing the record.
  // On the class object the data is null and the delete does nothing.
  if (object->inCallback() & QORDISPEX_DESTROYING) {
    delete static_cast<QORImageListRecord*>(object->instanceData());
    object->setInstanceData(nullptr);
    return S_OK;
  }
  if (object->inCallback() != 0) return S_OK;
  // The class object constructs; an instance has no members of its own.
  if ((flags & DISPATCH_CONSTRUCT) && object->instanceData() == nullptr) return Construct(object, params, result);
  return DISP_E_MEMBERNOTFOUND;
}

}  // namespace QORImageList

// The record is borrowed: the reference taken for the check is released before returning, so the
// pointer holds only while the caller keeps the object alive. Null for other objects and for the
// class object itself.
const QORImageListRecord* QORImageListRecordOf(IUnknown* object) {
  CQORDispatchEx* ours = QueryQORDispatchEx(object);
  const QORImageListRecord* record =
      IsImageList(ours) ? static_cast<const QORImageListRecord*>(ours->instanceData()) : nullptr;
  if (ours != nullptr) ours->Release();
  return record;
}

void QORImageListInstallClass() {
  QORHSSetClassCallbacks(u"QORImageList", QORImageList::LookupName, QORImageList::Invoke);
}
