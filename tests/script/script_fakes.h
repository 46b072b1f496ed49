// Test doubles for script-object tests: a caller whose services are set per
// test, a container source, a recording script function, a memory stream and
// a fixture that sets up COM and the global interface table.
#pragma once
#include "core/comptr.h"
#include "script/dispatch.h"

#include <gtest/gtest.h>
#include <plat/guids.h>
#include <plat/ole.h>

#include <atomic>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

// A caller (IServiceProvider) whose QueryService answers are set per test.
class FakeCallerContext final : public IServiceProvider {
 public:
  ~FakeCallerContext() {
    for (auto& [sid, unknown] : services_) unknown->Release();
  }
  // Answers the service with the object (a reference is kept).
  void SetService(REFGUID sid, IUnknown* object) {
    // The new object is referenced before the old one is released, so setting the same object
    // again cannot drop its count to zero in between.
    object->AddRef();
    auto it = services_.find(sid);
    if (it != services_.end()) {
      it->second->Release();
      it->second = object;
    } else {
      services_.emplace(sid, object);
    }
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IServiceProvider) return E_NOINTERFACE;
    *out = static_cast<IServiceProvider*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }  // lives on the test's stack
  HRESULT QueryService(REFGUID sid, REFIID riid, void** out) override {
    // A null out fails before the count, but a query for an unset service still adds to queries.
    // On success the reference comes from the object's own QueryInterface and belongs to the
    // caller.
    if (!out) return E_POINTER;
    *out = nullptr;
    ++queries;
    auto it = services_.find(sid);
    if (it == services_.end()) return E_NOINTERFACE;
    return it->second->QueryInterface(riid, out);
  }
  // Starts at one for the test itself, so code that balances its references brings the count back
  // to 1.
  std::atomic<long> refs{1};
  int queries = 0;

 private:
  // GUID has no less-than operator, and the map needs only a consistent order, so comparing the
  // raw bytes is enough.
  struct Less {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
  };
  std::map<GUID, IUnknown*, Less> services_;
};

// A container source answering set windows.
class FakeContainerSource final : public ScriptContainerSource {
 public:
  // Installs itself for its lifetime and puts the previous source back at the end. Nested sources
  // must therefore end in reverse order of creation.
  FakeContainerSource() { previous_ = QORSetScriptContainerSource(this); }
  ~FakeContainerSource() { QORSetScriptContainerSource(previous_); }
  bool ContainerOfWindow(HWND owner, ScriptContainerInfo* out) override {
    // The first entry for a window wins if it is listed twice. When none matches, out is left
    // untouched.
    for (auto& [window, info] : containers)
      if (window == owner) {
        *out = info;
        return true;
      }
    return false;
  }
  std::vector<std::pair<HWND, ScriptContainerInfo>> containers;

 private:
  ScriptContainerSource* previous_;
};

// Turns a number into a handle value to compare by. No window is created, so it must not be used
// where a real one is needed.
inline HWND FakeWindow(uintptr_t n) { return reinterpret_cast<HWND>(n); }

// A script function: records every Invoke with a copy of its arguments and answers a set value.
class RecordingFunction final : public IDispatch {
 public:
  RecordingFunction() { VariantInit(&answer); }
  ~RecordingFunction() {
    VariantClear(&answer);
    for (auto& call : calls)
      for (auto& v : call) VariantClear(&v);
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch) return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }  // owned by the test
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // No name resolves here, so callers have to invoke by DISPID. Invoke accepts and records
  // whatever id it gets.
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    std::vector<VARIANT> args;
    // Arguments are kept in DISPPARAMS order, last one first: a script call f(1, 2) is recorded as
    // {2, 1}.
    for (UINT i = 0; params && i < params->cArgs; ++i) {
      VARIANT copy;
      VariantInit(&copy);
      // VariantCopy duplicates strings and references objects, so the record outlives the caller's
      // own arguments. The destructor clears these copies.
      VariantCopy(&copy, &params->rgvarg[i]);
      args.push_back(copy);
    }
    // calls, ids and callFlags grow together, so the same index in each describes one Invoke.
    calls.push_back(std::move(args));
    ids.push_back(id);
    callFlags.push_back(flags);
    // VariantCopy clears its destination first, so the caller must pass an initialized result. The
    // answer itself stays set for the next call.
    if (result) VariantCopy(result, &answer);
    return S_OK;
  }
  std::atomic<long> refs{1};
  VARIANT answer;
  std::vector<std::vector<VARIANT>> calls;
  std::vector<DISPID> ids;
  std::vector<WORD> callFlags;
};

// A sequential stream over a byte vector.
class MemoryStream final : public ISequentialStream {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_ISequentialStream) return E_NOINTERFACE;
    *out = static_cast<ISequentialStream*>(this);
    return S_OK;
  }
  // The counts are constant and nothing is deleted on Release. The test owns the stream and must
  // keep it alive while others hold a pointer.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    // Reads no more than what is left: with 5 bytes, position 3 and size 4, n is 2 and the result
    // is S_FALSE. The subtraction is unsigned, so a test that sets position must keep it within
    // bytes.size().
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(size, bytes.size() - position));
    if (n) std::memcpy(buffer, bytes.data() + position, n);
    position += n;
    if (read) *read = n;
    return n == size ? S_OK : S_FALSE;
  }
  HRESULT Write(const void* buffer, ULONG size, ULONG* written) override {
    const auto* p = static_cast<const BYTE*>(buffer);
    // Writes append at the end whatever position is, since position is the read cursor only.
    bytes.insert(bytes.end(), p, p + size);
    if (written) *written = size;
    return S_OK;
  }
  std::vector<BYTE> bytes;
  std::size_t position = 0;
};

// COM on the test thread and the process global interface table.
class ComFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A thread where COM is already initialized would answer S_FALSE and fail here, so each test
    // has to start without it.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IGlobalInterfaceTable* git = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&git)),
              S_OK);
    QORSetGlobalInterfaceTable(git);
    git->Release();
  }
  void TearDown() override {
    // The table goes first, because a COM pointer must not be used after CoUninitialize.
    QORSetGlobalInterfaceTable(nullptr);
    CoUninitialize();
  }
};

// DISPPARAMS over script-order arguments (stored reversed, as engines pass them).
class Args {
 public:
  Args() = default;
  // Takes over the variants by plain struct copy, and the destructor clears them, so the caller
  // must not. {1, "a"} is stored as {"a", 1}.
  explicit Args(std::vector<VARIANT> scriptOrder) {
    for (auto it = scriptOrder.rbegin(); it != scriptOrder.rend(); ++it) values_.push_back(*it);
  }
  ~Args() {
    for (auto& v : values_) VariantClear(&v);
  }
  // A copy would clear the same strings and objects a second time.
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  // The result points into this object. It is valid while the object lives and until the next
  // Method or Put, which refill the same struct.
  DISPPARAMS* Method() {
    params_ = {values_.empty() ? nullptr : values_.data(), nullptr, static_cast<UINT>(values_.size()), 0};
    return &params_;
  }
  // The single named argument names rgvarg[0], which is the last one in script order: for {index,
  // value} that is the value. At least one argument is needed.
  DISPPARAMS* Put() {
    params_ = {values_.data(), &putId_, static_cast<UINT>(values_.size()), 1};
    return &params_;
  }

 private:
  std::vector<VARIANT> values_;
  DISPPARAMS params_{};
  DISPID putId_ = DISPID_PROPERTYPUT;
};

inline VARIANT VInt(LONG n) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = n;
  return v;
}
inline VARIANT VBool(bool b) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  // VARIANT_TRUE is -1, not 1, so a bool can't be stored directly.
  v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}
inline VARIANT VStr(const WCHAR* s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(s);
  return v;
}
inline VARIANT VDisp(IDispatch* d) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = d;
  // The variant holds its own reference, which VariantClear gives back. d must not be null.
  d->AddRef();
  return v;
}

// A BSTR freed at scope end.
class Bstr {
 public:
  explicit Bstr(const WCHAR* s) : b_(SysAllocString(s)) {}
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  // Lends the string without giving it up, so the receiver must not free it or keep it past this
  // object's scope.
  operator BSTR() const { return b_; }

 private:
  BSTR b_;
};
