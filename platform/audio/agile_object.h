// Reference counting and QueryInterface for one interface plus IUnknown and
// the agile marker (never proxied): the objects of the audio system's faces.
#pragma once
#include <plat/com.h>
#include <plat/guids.h>

#include <atomic>

namespace plat::audio {

template <class I>
class AgileObject : public I {
 public:
  virtual ~AgileObject() = default;
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == Iid() || riid == IID_IPlatAgile) {
      AddRef();
      *out = static_cast<I*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG r = --refs_;
    if (r == 0) delete this;
    return r;
  }

 protected:
  virtual const IID& Iid() const = 0;

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace plat::audio
