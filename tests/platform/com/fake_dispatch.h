// A reference-counted test object answering IUnknown, IDispatch, IDispatchEx and
// IServiceProvider from one identity. DISPID_VALUE property gets answer the
// value set with SetValue; every call records the thread it ran on.
#pragma once
#include <plat/guids.h>
#include <plat/ole.h>
#include <plat/sync.h>
#include <plat/thread.h>

#include <atomic>

class FakeDispatch final : public IDispatchEx, public IServiceProvider {
 public:
  explicit FakeDispatch(bool agile = false) : agile_(agile) { VariantInit(&value_); }

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Set before the riid is matched, so a refused query still records its thread.
    lastThread = GetCurrentThreadId();
    // Both bases derive from IUnknown, so one of them has to be chosen. Using the IDispatchEx base
    // each time gives callers one address to compare as the identity.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IDispatchEx) {
      *out = static_cast<IDispatchEx*>(this);
    } else if (riid == IID_IServiceProvider) {
      *out = static_cast<IServiceProvider*>(this);
    } else if (riid == IID_IPlatAgile && agile_) {
      *out = static_cast<IDispatchEx*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override {
    // The count is kept in a local because the object may be deleted before the return.
    long n = --refs;
    if (n == 0) {
      VariantClear(&value_);
      delete this;
    }
    return static_cast<ULONG>(n);
  }

  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
    lastThread = GetCurrentThreadId();
    ++invokes;
    // Refused calls have already been counted in invokes. The flag is tested as a bit, so a get
    // combined with DISPATCH_METHOD passes.
    if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || !result) return DISP_E_MEMBERNOTFOUND;
    if (value_.vt == VT_EMPTY) return DISP_E_MEMBERNOTFOUND;
    // VariantCopy clears its destination first, so an uninitialised result must be made empty
    // beforehand. Anything the caller left in it is not released.
    VariantInit(result);
    return VariantCopy(result, &value_);
  }
  HRESULT GetDispID(BSTR, DWORD, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT InvokeEx(DISPID id, LCID lcid, WORD flags, DISPPARAMS* p, VARIANT* r, EXCEPINFO* e,
                   IServiceProvider*) override {
    // Forwarding keeps one path for both entry points, so invokes and lastThread cover either.
    return Invoke(id, IID_NULL, lcid, flags, p, r, e, nullptr);
  }
  HRESULT DeleteMemberByName(BSTR, DWORD) override { return S_FALSE; }
  HRESULT DeleteMemberByDispID(DISPID) override { return S_FALSE; }
  HRESULT GetMemberProperties(DISPID, DWORD, DWORD*) override { return DISP_E_MEMBERNOTFOUND; }
  HRESULT GetMemberName(DISPID, BSTR*) override { return DISP_E_MEMBERNOTFOUND; }
  HRESULT GetNextDispID(DWORD, DISPID, DISPID*) override { return S_FALSE; }
  HRESULT GetNameSpaceParent(IUnknown** parent) override {
    if (parent) *parent = nullptr;
    return E_NOTIMPL;
  }
  // The service id is ignored; the object itself is the answer whenever it supports riid.
  HRESULT QueryService(REFGUID, REFIID riid, void** out) override { return QueryInterface(riid, out); }

  // The IUnknown identity.
  IUnknown* Unknown() { return static_cast<IDispatchEx*>(this); }
  // No reference is added, so the pointer is good only while someone else holds one.
  IDispatch* Dispatch() { return static_cast<IDispatchEx*>(this); }
  // The copy releases the previous value and leaves the caller owning v.
  void SetValue(const VARIANT& v) { VariantCopy(&value_, &v); }

  // Starts at 1 for the creator, who must balance it with Release.
  std::atomic<long> refs{1};
  std::atomic<DWORD> lastThread{0};
  std::atomic<int> invokes{0};

 private:
  // Private, so the object can't live on the stack and goes away through Release.
  ~FakeDispatch() = default;
  bool agile_;
  VARIANT value_;
};
