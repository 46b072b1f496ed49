// The marshalling interface that script objects implement: our own
// declaration of the IMarshal slots this code calls. Its streams are the
// platform's sequential streams (plat/ole.h).
#pragma once
#include <plat/ole.h>

inline constexpr IID IID_IMarshal = {0x00000003, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

#define MSHCTX_LOCAL 0u
#define MSHCTX_NOSHAREDMEM 1u
#define MSHCTX_DIFFERENTMACHINE 2u
#define MSHCTX_INPROC 3u

struct IMarshal : IUnknown {
  virtual HRESULT GetUnmarshalClass(REFIID riid, void* object, DWORD destContext, void* reserved, DWORD flags,
                                    CLSID* clsid) = 0;
  virtual HRESULT GetMarshalSizeMax(REFIID riid, void* object, DWORD destContext, void* reserved, DWORD flags,
                                    DWORD* size) = 0;
  virtual HRESULT MarshalInterface(IStream* stream, REFIID riid, void* object, DWORD destContext, void* reserved,
                                   DWORD flags) = 0;
  virtual HRESULT UnmarshalInterface(IStream* stream, REFIID riid, void** object) = 0;
  virtual HRESULT ReleaseMarshalData(IStream* stream) = 0;
  virtual HRESULT DisconnectObject(DWORD reserved) = 0;

 protected:
  ~IMarshal() = default;
};
