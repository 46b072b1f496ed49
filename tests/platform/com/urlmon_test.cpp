// The internet session: namespace handlers by scheme, and the feature
// switches that URLMON.DLL's export in the dynamic table reaches.
#include <plat/errors.h>
#include <plat/module.h>
#include <plat/urlmon.h>

#include <gtest/gtest.h>

namespace {

// Counts references and creates nothing. Instances live on the test's stack, so Release never
// deletes. The count starts at 1 for the test itself, and anything above that is a reference held
// elsewhere.
class CountedFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID, void** object) override {
    *object = this;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT CreateInstance(IUnknown*, REFIID, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
  ULONG refs = 1;
};

TEST(InternetSession, NamespacesByScheme) {
  IInternetSession* session = nullptr;
  ASSERT_EQ(CoInternetGetSession(0, &session, 0), S_OK);
  IInternetSession* other = nullptr;
  EXPECT_EQ(CoInternetGetSession(1, &other, 0), E_INVALIDARG);
  EXPECT_EQ(other, nullptr);
  CountedFactory first, second;
  ASSERT_EQ(session->RegisterNameSpace(&first, GUID_NULL, u"Tst", 0, nullptr, 0), S_OK);
  IClassFactory* found = plat::urlmon::FindNameSpace(u"tst");  // any case
  EXPECT_EQ(found, &first);
  // The lookup hands back a reference of its own; without this release the count checked below
  // would be 2, not 1.
  found->Release();
  // The last registration wins and the one it replaces is released.
  ASSERT_EQ(session->RegisterNameSpace(&second, GUID_NULL, u"tst", 0, nullptr, 0), S_OK);
  EXPECT_EQ(first.refs, 1u);
  EXPECT_EQ(session->UnregisterNameSpace(&first, u"tst"), E_INVALIDARG);  // not the registered one
  // Removal also matches the scheme in any case, and it gives back the session's reference.
  EXPECT_EQ(session->UnregisterNameSpace(&second, u"TST"), S_OK);
  EXPECT_EQ(second.refs, 1u);
  EXPECT_EQ(plat::urlmon::FindNameSpace(u"tst"), nullptr);
  EXPECT_EQ(session->RegisterNameSpace(nullptr, GUID_NULL, u"tst", 0, nullptr, 0), E_INVALIDARG);
  session->Release();
}

TEST(InternetSession, FeatureSwitchThroughTheDynamicTable) {
  HMODULE urlmon = LoadLibraryA("URLMON.DLL");
  ASSERT_NE(urlmon, nullptr);
  using SetFeature = HRESULT (*)(DWORD, DWORD, BOOL);
  // The export is found by name, so the compiler cannot check the signature: SetFeature has to
  // agree with the real function.
  auto set = reinterpret_cast<SetFeature>(GetProcAddress(urlmon, "CoInternetSetFeatureEnabled"));
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set(21, SET_FEATURE_ON_PROCESS, TRUE), S_OK);
  EXPECT_TRUE(plat::urlmon::FeatureEnabled(21));
  // The switch holds for the whole process, so it is turned off again before other tests run.
  EXPECT_EQ(set(21, SET_FEATURE_ON_PROCESS, FALSE), S_OK);
  EXPECT_FALSE(plat::urlmon::FeatureEnabled(21));
  // 0x1 is not SET_FEATURE_ON_PROCESS, and that scope is refused.
  EXPECT_EQ(set(21, 0x1, TRUE), E_INVALIDARG);
  FreeLibrary(urlmon);
}

}  // namespace
