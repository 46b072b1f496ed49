// Keyed value lists: removing an entry by its UTF-16 name frees the VARIANT
// holder it owns, once.
#include "htmlhost/calls/dispatch_lists.h"

#include "core/list.h"
#include "core/variant.h"

#include <gtest/gtest.h>
#include <plat/ole.h>

namespace dispatch_lists_test {

// An object that counts its references.
class Counted : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID, void** out) override {
    *out = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  ULONG refs = 1;
};

// Adds an entry holding a copy of the object in a VARIANT holder.
void AddHeld(LLList* list, const WCHAR* name, Counted* object) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UNKNOWN;
  v.punkVal = object;
  LLITEM* item = LLListInsertWide(list, name, LLListCount(list), VariantDupHeap(v), nullptr, 0);
  ASSERT_NE(item, nullptr);
  item->destroy = LLItemDestroyVariantHolder;
}

TEST(DispatchValueListRemove, FreesTheHolderOfTheNamedEntryOnly) {
  LLListHolder holder{nullptr};
  LLList* list = LLListCreate(&holder);
  Counted a, b;
  AddHeld(list, u"alpha", &a);
  AddHeld(list, u"beta", &b);
  LLListInsertWide(list, u"plain", LLListCount(list), nullptr, nullptr, 0);
  ASSERT_EQ(a.refs, 2u);
  ASSERT_EQ(b.refs, 2u);
  struct Case {
    const char16_t* name;
    bool freed;
    LONG left;
  } cases[] = {
      {u"ALPHA", false, 3},  // names compare exactly
      {u"alph", false, 3},
      {u"", false, 3},
      {u"alpha", true, 2},
      {u"alpha", false, 2},  // gone already
      {u"plain", false, 1},  // removed, but it held no holder
  };
  for (const Case& k : cases) {
    EXPECT_EQ(DispatchValueListRemove(k.name, list), k.freed) << static_cast<int>(k.name[0]);
    EXPECT_EQ(LLListCount(list), k.left);
  }
  EXPECT_EQ(a.refs, 1u);  // released with its holder
  EXPECT_EQ(b.refs, 2u);
  EXPECT_FALSE(DispatchValueListRemove(nullptr, list));
  EXPECT_FALSE(DispatchValueListRemove(u"beta", nullptr));
  LLListClear(list, FALSE);
  EXPECT_EQ(b.refs, 1u);
  LLListDelete(list);
}

}  // namespace dispatch_lists_test
