// Device-interface paths reduced to the device they name and compared.
#include "script/qorhs_system.h"

#include "core/sysprobe.h"
#include "script/qorhs.h"

#include <plat/clock.h>
#include <plat/layered.h>
#include <plat/testing/clock.h>
#include <plat/testing/user.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {
namespace qorhs_system_test {

TEST(DeviceInterfacePaths, CompareByDevice) {
  const std::string disk = "\\\\?\\USBSTOR#Disk&Ven_SanDisk&Prod_Cruzer#4C53&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  struct Case {
    std::string a, b;
    LONG same;
  } cases[] = {
      // Letter case and the interface class do not count.
      {disk, "\\\\?\\usbstor#disk&ven_sandisk&prod_cruzer#4c53&0#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}", 0},
      // Nor does a reference text after the class.
      {disk, disk + "\\kbd", 0},
      {disk, "\\\\?\\USBSTOR#Disk&Ven_SanDisk&Prod_Cruzer#4C54&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", 2},
      {"", "", 2},
      {disk, "", 2},
      // Without '#' the whole text is the device.
      {"\\\\.\\C:", "\\\\.\\c:", 0},
      {"\\\\.\\C:\\x", "\\\\.\\C:", 2},
      // Only the first 260 characters count.
      {std::string(260, 'a') + "x", std::string(260, 'A') + "y", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(QORCompareDeviceInterfacePaths(c.a.c_str(), c.b.c_str()), c.same) << c.a;
  EXPECT_EQ(QORDeviceInterfaceKey((disk + "\\ref").c_str()), "\\\\?\\USBSTOR#Disk&Ven_SanDisk&Prod_Cruzer#4C53&0");
}

// QORSleep(ms, key, flags) on the virtual clock: time moves in 10 ms steps
// while the call waits; Escape goes down after one second and is seen at
// the next look, 10 ms on.
TEST(SystemSleep, EscapeEndsTheWaitEarly) {
  plat::testing::VirtualClock clock;
  CQORDispatchEx* object = QORHSCreateObject(nullptr);
  ASSERT_NE(object, nullptr);
  struct Case {
    LONG key, flags;
    DWORD expected;
  } cases[] = {{0, 1, 1010}, {27, 0, 1010}, {0, 0, 5000}, {65, 0, 5000}};
  for (const Case& c : cases) {
    plat::testing::SetKeyDown(27, false);
    const unsigned idle = clock.Blocked();
    std::atomic<bool> done{false};
    const DWORD start = GetTickCount();
    std::thread advancer([&] {
      while (!done.load()) {
        if (!clock.WaitForBlocked(idle + 1, 20)) continue;
        if (GetTickCount() - start >= 1000) plat::testing::SetKeyDown(27, true);
        clock.Advance(10);
      }
    });
    VARIANT args[3];
    args[2].vt = VT_I4;
    args[2].lVal = 5000;
    args[1].vt = VT_I4;
    args[1].lVal = c.key;
    args[0].vt = VT_I4;
    args[0].lVal = c.flags;
    DISPPARAMS params{args, nullptr, 3, 0};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(QORHSInvokeSystemMembers(object, DISPID_QORHS_SLEEP, 0, DISPATCH_METHOD, &params, &result, nullptr,
                                       nullptr),
              S_OK);
    done = true;
    advancer.join();
    ASSERT_EQ(result.vt, VT_UI4);
    EXPECT_EQ(result.ulVal - start, c.expected) << c.key << "/" << c.flags;
  }
  plat::testing::SetKeyDown(27, false);
  object->Release();
}

// The tick of the last injected input, through the loaded entry point.
TEST(SystemLastInput, TickOfTheLastKeyChange) {
  plat::testing::VirtualClock clock(5000);
  CQORDispatchEx* object = QORHSCreateObject(nullptr);
  ASSERT_NE(object, nullptr);
  auto call = [&]() {
    DISPPARAMS none{};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(QORHSInvokeSystemMembers(object, DISPID_QORHS_GETLASTINPUTTICKCOUNT, 0, DISPATCH_METHOD, &none,
                                       &result, nullptr, nullptr),
              S_OK);
    std::string text;
    if (result.vt == (VT_ARRAY | VT_VARIANT)) {
      VARIANT* items = static_cast<VARIANT*>(result.parray->pvData);
      for (ULONG i = 0; i < result.parray->rgsabound[0].cElements; ++i) {
        VARIANT as;
        VariantInit(&as);
        VariantChangeType(&as, &items[i], 0, VT_UI4);
        text += (i ? "," : "") + std::to_string(as.ulVal);
      }
    }
    VariantClear(&result);
    return text;
  };
  plat::user::RegisterUserExports();
  FreeDynamicAPIs();
  EXPECT_EQ(call(), "503");
  ASSERT_TRUE(LoadDynamicAPIs());
  clock.Advance(250);
  plat::testing::SetKeyDown(65, true);
  clock.Advance(1000);
  EXPECT_EQ(call(), "0,5250");
  plat::testing::SetKeyDown(65, false);
  EXPECT_EQ(call(), "0,6250");
  FreeDynamicAPIs();
  object->Release();
}

}  // namespace qorhs_system_test
}  // namespace
