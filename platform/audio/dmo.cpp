// Media types of the media-object interfaces.
#include <plat/dmo.h>
#include <plat/heap.h>

#include <cstring>

// Sets up and tears down a media type's format block, which is zeroed CoTaskMemAlloc memory owned
// by the type until MoFreeMediaType frees it.
HRESULT MoInitMediaType(DMO_MEDIA_TYPE* type, DWORD formatBytes) {
  if (!type) return E_POINTER;
  // Old pointers are overwritten, not released, so free a filled type first.
  type->pUnk = nullptr;
  type->cbFormat = formatBytes;
  type->pbFormat = nullptr;
  if (formatBytes == 0) return S_OK;
  type->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(formatBytes));
  if (!type->pbFormat) {
    type->cbFormat = 0;
    return E_OUTOFMEMORY;
  }
  std::memset(type->pbFormat, 0, formatBytes);
  return S_OK;
}

HRESULT MoFreeMediaType(DMO_MEDIA_TYPE* type) {
  if (!type) return E_POINTER;
  if (type->pbFormat) CoTaskMemFree(type->pbFormat);
  type->pbFormat = nullptr;
  type->cbFormat = 0;
  if (type->pUnk) type->pUnk->Release();
  type->pUnk = nullptr;
  return S_OK;
}
