// The file-system group on a QORHS object without a container host: C: maps
// to a fresh temporary folder, and members are called by name with
// script-order arguments; array results come back as texts.
#pragma once
#include "core/comptr.h"
#include "platform/fs/fs_fixture.h"
#include "script/dispatch.h"
#include "script/qorhs.h"
#include "script/qorhs_filesystem.h"

#include <plat/com.h>
#include <plat/guids.h>
#include <plat/ole.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// One script value for an argument.
struct FsArg {
  // There is no destructor and copies are bitwise, so copies share one string or object reference.
  // Call clears its arguments after invoking, so an FsArg should be handed to one Call only.
  VARIANT v;
  FsArg(int n) {  // NOLINT: a script number
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = n;
  }
  FsArg(unsigned n) {  // NOLINT
    VariantInit(&v);
    v.vt = VT_I4;
    // Script numbers are signed here, so 0xFFFFFFFF arrives as -1.
    v.lVal = static_cast<LONG>(n);
  }
  FsArg(const char* text) {  // NOLINT: a script string (Windows-1252 bytes taken as Latin-1)
    VariantInit(&v);
    std::u16string w;
    // The cast to unsigned char prevents sign extension: byte 0xE9 becomes U+00E9 and not 0xFFE9.
    for (const char* p = text; *p; ++p) w.push_back(static_cast<unsigned char>(*p));
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
  }
  // Goes through c_str(), so the text ends at its first NUL; the UTF-16 overload passes the length
  // and keeps embedded NULs.
  FsArg(const std::string& text) : FsArg(text.c_str()) {}  // NOLINT
  FsArg(const std::u16string& text) {                      // NOLINT
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  }
  FsArg(IDispatch* object) {  // NOLINT
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = object;
    // The variant owns a reference of its own, which VariantClear in Call gives back; a null
    // object remains a VT_DISPATCH holding null.
    if (object) object->AddRef();
  }
  static FsArg Raw(const VARIANT& value) {
    // Starting from a number leaves nothing to free when VariantCopy overwrites it, and the copy
    // has its own string or reference.
    FsArg a(0);
    VariantCopy(&a.v, &value);
    return a;
  }
};

// A member's answer: the HRESULT, the items of an array result (or the one
// number) as texts, and the first object among them.
struct FsReply {
  HRESULT hr = S_OK;
  std::vector<std::string> items;
  // The reply owns one reference to this object, so copying adds one and destruction drops one.
  IDispatch* object = nullptr;
  FsReply() = default;
  FsReply(const FsReply& o) : hr(o.hr), items(o.items), object(o.object) {
    if (object) object->AddRef();
  }
  FsReply& operator=(const FsReply& o) {
    // The new reference is taken before the old one is dropped, so assigning a reply to itself
    // cannot bring the count to 0 halfway.
    if (o.object) o.object->AddRef();
    if (object) object->Release();
    hr = o.hr;
    items = o.items;
    object = o.object;
    return *this;
  }
  ~FsReply() {
    if (object) object->Release();
  }
  // Requires exactly S_OK: matching items with another success code such as S_FALSE do not compare
  // equal.
  bool operator==(const std::vector<std::string>& expect) const { return hr == S_OK && items == expect; }
};

// GoogleTest finds this function by its name and uses it to show a reply when an assertion fails.
inline void PrintTo(const FsReply& r, std::ostream* os) {
  *os << "hr=" << std::hex << r.hr << std::dec << " [";
  for (const auto& s : r.items) *os << '"' << s << "\" ";
  *os << "]";
}

class FsGroupFixture : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    // Temporary files go to a folder on the test drive.
    const char* tmp = std::getenv("TMPDIR");
    // Copied before the setenv below, which may invalidate the pointer getenv returned.
    savedTmp_ = tmp != nullptr ? tmp : "";
    hadTmp_ = tmp != nullptr;
    ASSERT_EQ(::mkdir(Host("tmp").c_str(), 0700), 0);
    ::setenv("TMPDIR", Host("tmp").c_str(), 1);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IGlobalInterfaceTable* git = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&git)),
              S_OK);
    QORSetGlobalInterfaceTable(git);
    git->Release();
    // Answers for the container that these tests do not have. The previous probe is kept so that
    // TearDown can put it back.
    previousProbe_ = QORHSSetContainerProbe([](HWND, QORHSContainerState* state) {
      *state = QORHSContainerState{true, true, 0x100000};
      return true;
    });
    // Installed before the object is created and put back only after it is released, so the object
    // lives entirely under the test's callbacks.
    previousGroup_ = QORHSSetGroupCallback(QORHS_GROUP_FILESYSTEM, QORHSInvokeFileSystemGroup);
    object_ = QORHSCreateObject(nullptr);
    ASSERT_NE(object_, nullptr);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a failed ASSERT in SetUp, so the object may still be
    // null.
    if (object_) object_->Release();
    QORHSSetGroupCallback(QORHS_GROUP_FILESYSTEM, previousGroup_);
    QORHSSetContainerProbe(previousProbe_);
    QORSetGlobalInterfaceTable(nullptr);
    CoUninitialize();
    if (hadTmp_) ::setenv("TMPDIR", savedTmp_.c_str(), 1);
    else ::unsetenv("TMPDIR");
    DriveFixture::TearDown();
  }

  static std::string ItemText(const VARIANT& v) {
    switch (v.vt) {
      case VT_I4:
        return std::to_string(v.lVal);
      case VT_UI4:
        return std::to_string(v.ulVal);
      case VT_BOOL:
        return v.boolVal ? "true" : "false";
      case VT_R8: {
        char b[64];
        // Prints without fraction or exponent, so 4294967296.0 becomes "4294967296".
        std::snprintf(b, sizeof b, "%.0f", v.dblVal);
        return b;
      }
      case VT_BSTR: {
        std::string s;
        // Loops over the stored length, so embedded NULs are kept; units above 255 turn into a
        // question mark.
        for (UINT i = 0; i < SysStringLen(v.bstrVal); ++i)
          s.push_back(v.bstrVal[i] < 256 ? static_cast<char>(v.bstrVal[i]) : '?');
        return s;
      }
      case VT_DISPATCH:
        return "<object>";
      default:
        return "<vt " + std::to_string(v.vt) + ">";
    }
  }

  // Resolves the name with matching case and then invokes by id. An unknown name returns the
  // lookup's HRESULT with no items.
  FsReply Call(const char16_t* name, std::vector<FsArg> args = {}, WORD flags = DISPATCH_METHOD) {
    FsReply reply;
    DISPID id = DISPID_UNKNOWN;
    BSTR b = SysAllocString(name);
    reply.hr = object_->GetDispID(b, fdexNameCaseSensitive, &id);
    SysFreeString(b);
    if (reply.hr != S_OK) return reply;
    std::vector<VARIANT> reversed;
    // DISPPARAMS holds arguments last to first, so {1, 2} is sent as 2, 1. These are bitwise
    // copies, and clearing args alone frees the contents.
    for (auto it = args.rbegin(); it != args.rend(); ++it) reversed.push_back(it->v);
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    VARIANT result;
    VariantInit(&result);
    reply.hr = object_->InvokeEx(id, 0, flags, &params, &result, nullptr, nullptr);
    if (result.vt == (VT_ARRAY | VT_VARIANT)) {
      VARIANT* data = nullptr;
      SAFEARRAY* a = result.parray;
      if (SUCCEEDED(SafeArrayAccessData(a, reinterpret_cast<void**>(&data)))) {
        for (ULONG i = 0; i < a->rgsabound[0].cElements; ++i) {
          reply.items.push_back(ItemText(data[i]));
          // Takes a reference to the first object, because clearing the result below destroys the
          // array and the references in it.
          if (data[i].vt == VT_DISPATCH && reply.object == nullptr && data[i].pdispVal) {
            reply.object = data[i].pdispVal;
            reply.object->AddRef();
          }
        }
        SafeArrayUnaccessData(a);
      }
    } else if (result.vt != VT_EMPTY) {
      // A single value becomes one item, while an empty result leaves the list empty. An object
      // returned this way shows as text and does not fill reply.object.
      reply.items.push_back(ItemText(result));
    }
    VariantClear(&result);
    for (auto& a : args) VariantClear(&a.v);
    return reply;
  }

  CQORDispatchEx* object_ = nullptr;
  std::string savedTmp_;
  bool hadTmp_ = false;
  QORHSContainerProbe previousProbe_ = nullptr;
  QORInvokeProc previousGroup_ = nullptr;
};
