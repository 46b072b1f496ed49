// Device-interface paths reduced to the device they name and compared.
#include "script/qorhs_system.h"

#include "core/sysprobe.h"
#include "script/qorhs.h"

#include <plat/clock.h>
#include <plat/layered.h>
#include <plat/sysrec.h>
#include <plat/shellnotify.h>
#include <plat/testing/clock.h>
#include <plat/testing/shellnotify.h>
#include <plat/testing/system.h>
#include <plat/testing/sysrec.h>
#include <plat/testing/user.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace qorhs_system_test {

// The answer is 0 for the same device and 2 for different ones. An empty path matches nothing, not
// even another empty path, so two missing names are never taken for one device.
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
  // In the last case the texts differ in letter case and in character 261, which lies past the
  // compared length, so they still count as equal.
  for (const Case& c : cases) EXPECT_EQ(QORCompareDeviceInterfacePaths(c.a.c_str(), c.b.c_str()), c.same) << c.a;
  // The key ends before the '#' in front of the class and keeps its letter case. Ignoring case is
  // therefore the comparison's work, and keys must not be compared byte for byte.
  EXPECT_EQ(QORDeviceInterfaceKey((disk + "\\ref").c_str()), "\\\\?\\USBSTOR#Disk&Ven_SanDisk&Prod_Cruzer#4C53&0");
}

// QORSleep(ms, key, flags) on the virtual clock: time moves in 10 ms steps
// while the call waits; Escape goes down after one second and is seen at
// the next look, 10 ms on.
TEST(SystemSleep, EscapeEndsTheWaitEarly) {
  // The clock is set up before anything reads the time, so the waits and GetTickCount below run on
  // virtual time and five seconds cost next to none.
  plat::testing::VirtualClock clock;
  CQORDispatchEx* object = QORHSCreateObject(nullptr);
  ASSERT_NE(object, nullptr);
  struct Case {
    LONG key, flags;
    DWORD expected;
  } cases[] = {{0, 1, 1010}, {27, 0, 1010}, {0, 0, 5000}, {65, 0, 5000}};
  // Escape cuts the wait short when flags is 1 or when key is 27 itself. Waiting for key 65, or
  // for no key, ignores it and runs the full 5000 ms.
  for (const Case& c : cases) {
    plat::testing::SetKeyDown(27, false);
    // Threads already blocked on the clock are counted first, so idle + 1 means that the sleeping
    // call has joined them.
    const unsigned idle = clock.Blocked();
    std::atomic<bool> done{false};
    const DWORD start = GetTickCount();
    std::thread advancer([&] {
      while (!done.load()) {
        // The limit of 20 brings the thread back to look at done. Without it the loop could wait
        // forever for a blocked thread once the call has returned.
        if (!clock.WaitForBlocked(idle + 1, 20)) continue;
        // The key goes down before the clock moves, so the sleeper woken by this very step already
        // sees it: 1000 + 10 gives 1010.
        if (GetTickCount() - start >= 1000) plat::testing::SetKeyDown(27, true);
        clock.Advance(10);
      }
    });
    // DISPPARAMS holds the arguments last first, so args[2] is the script's first argument, the
    // milliseconds, and args[0] its last, the flags.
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
    // The thread uses this pass's variables by reference, so it must be told to stop and be joined
    // before they go out of scope.
    done = true;
    advancer.join();
    ASSERT_EQ(result.vt, VT_UI4);
    // The member returns the tick at which the wait ended, not a duration, so the start is
    // subtracted.
    EXPECT_EQ(result.ulVal - start, c.expected) << c.key << "/" << c.flags;
  }
  plat::testing::SetKeyDown(27, false);
  object->Release();
}

// The tick of the last injected input, through the loaded entry point.
TEST(SystemLastInput, TickOfTheLastKeyChange) {
  // Starting at 5000 makes the expected ticks easy to follow: 5250 after the first step and 6250
  // after the second.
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
        // Converting to VT_UI4 keeps ticks unsigned, so a value above 0x7FFFFFFF would not turn
        // negative.
        VariantChangeType(&as, &items[i], 0, VT_UI4);
        text += (i ? "," : "") + std::to_string(as.ulVal);
      }
    }
    VariantClear(&result);
    return text;
  };
  plat::user::RegisterUserExports();
  FreeDynamicAPIs();
  // With the entry point not loaded, the array holds only the status 503 and no tick.
  EXPECT_EQ(call(), "503");
  ASSERT_TRUE(LoadDynamicAPIs());
  clock.Advance(250);
  plat::testing::SetKeyDown(65, true);
  clock.Advance(1000);
  // The clock has moved on to 6250, but the answer stays at the tick of the key press. Letting the
  // key go is input as well, so the next call gives 6250.
  EXPECT_EQ(call(), "0,5250");
  plat::testing::SetKeyDown(65, false);
  EXPECT_EQ(call(), "0,6250");
  FreeDynamicAPIs();
  object->Release();
}

// The member's array as text, numbers and texts alike.
std::string Answer(CQORDispatchEx* object, DISPID id, std::vector<VARIANT> args) {
  // Callers list the arguments in script order and the reversal puts them in DISPPARAMS order.
  // Only the VARIANT structures are copied, so a BSTR inside still belongs to the caller, who must
  // clear it.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  VARIANT result;
  VariantInit(&result);
  const HRESULT hr = QORHSInvokeSystemMembers(object, id, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
  if (hr != S_OK) return "hr " + std::to_string(hr);
  // The brackets set an empty array, "[]", apart from a refusal, which returns "hr ..." without
  // them.
  std::string text = "[";
  if (result.vt == (VT_ARRAY | VT_VARIANT)) {
    VARIANT* items = static_cast<VARIANT*>(result.parray->pvData);
    for (ULONG i = 0; i < result.parray->rgsabound[0].cElements; ++i) {
      VARIANT as;
      VariantInit(&as);
      VariantChangeType(&as, &items[i], 0, VT_BSTR);
      std::string item;
      for (const WCHAR* c = as.bstrVal; c != nullptr && *c != 0; ++c) item += static_cast<char>(*c);
      text += (i ? "|" : "") + item;
      VariantClear(&as);
    }
  }
  VariantClear(&result);
  return text + "]";
}

// The string is allocated here and passes to the caller, who has to release it with VariantClear.
VARIANT Bstr(const char16_t* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  return v;
}

// The USB stick that carries drive E: in the device table.
TEST(SystemUsbVolume, DescriptorAndPortOfTheDrive) {
  FreeDynamicAPIs();
  plat::RegisterSystemRecorderExports();
  ASSERT_TRUE(LoadDynamicAPIs());
  {
    // The inner block ends the recorder's life before the functions are freed, and the table
    // starts empty for this case.
    plat::testing::ScopedSystemRecorders recorders;
    recorders.PreloadFixedDisk({'C', 0});
    plat::testing::PreloadedUsbDevice stick;
    stick.instanceId = "USB\\VID_0781&PID_5567\\4C530001230517111234";
    stick.driverKey = "{36fc9e60-c465-11cf-8056-444553540000}\\0012";
    // The descriptor numbers come back in decimal: 0x0200 is 512, 0x0781 is 1921, 0x5567 is 21863
    // and 0x0126 is 294.
    stick.usbVersion = 0x0200;
    stick.vendor = 0x0781;
    stick.product = 0x5567;
    stick.release = 0x0126;
    stick.hubInstanceId = "USB\\ROOT_HUB20\\4&1B2C3D4E&0";
    stick.port = 3;
    stick.driveLetter = 'E';
    stick.diskNumber = 1;
    recorders.PreloadDevice(stick);
    CQORDispatchEx* object = QORHSCreateObject(nullptr);
    ASSERT_NE(object, nullptr);
    VARIANT zero;
    VariantInit(&zero);
    zero.vt = VT_I4;
    const std::string stickAnswer =
        "[0|512|1921|21863|294||||USB\\VID_0781&PID_5567\\4C530001230517111234|"
        "\\\\.\\USB#ROOT_HUB20#4&1B2C3D4E&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}\\3]";
    struct Case {
      const char16_t* drive;
      std::string answer;
    } cases[] = {
        {u"E", stickAnswer},
        {u"e:\\", stickAnswer},
        {u"C", "[]"},
        {u"Q", "[]"},
        {u"", "[]"},
    };
    // Only the letter counts: "E" and "e:\" give the same answer. A fixed disk, an unknown drive
    // and an empty text all give an empty array rather than an error.
    for (const Case& c : cases) {
      VARIANT drive = Bstr(c.drive);
      EXPECT_EQ(Answer(object, DISPID_QORHS_GETUSBVOLUMEINFO, {drive, zero}), c.answer);
      VariantClear(&drive);
    }
    EXPECT_EQ(Answer(object, DISPID_QORHS_GETUSBVOLUMEINFO, {zero}), "hr " + std::to_string(DISP_E_BADPARAMCOUNT));
    object->Release();
    // The failed lookups count too: after all five drives no list or device handle may be left
    // open.
    EXPECT_EQ(recorders.OpenDeviceObjects(), 0u);
  }
  FreeDynamicAPIs();
}

// QORWaitProcessToClose on the virtual clock: a process that does not end
// gives 2 once the time-out has passed; one that ends during the wait 0.
TEST(SystemWaitProcess, TimeOutOnTheVirtualClock) {
  plat::testing::VirtualClock clock;
  plat::testing::ScopedFakeProcess process(4194400, "waited.exe");
  CQORDispatchEx* object = QORHSCreateObject(nullptr);
  ASSERT_NE(object, nullptr);
  for (const bool ends : {false, true}) {
    const unsigned idle = clock.Blocked();
    std::atomic<bool> done{false};
    const DWORD start = GetTickCount();
    std::thread advancer([&] {
      while (!done.load()) {
        if (!clock.WaitForBlocked(idle + 1, 20)) continue;
        // Ending the process after 1000 ms and leaving the loop stops the clock, so the wait can
        // finish only because the process ended, well before the 3000 ms limit. The exit code 5
        // does not show in the result, which is 0.
        if (ends && GetTickCount() - start >= 1000) {
          process.End(5);
          break;
        }
        clock.Advance(10);
      }
    });
    VARIANT args[3];
    args[2].vt = VT_I4;
    args[2].lVal = 4194400;
    args[1].vt = VT_I4;
    args[1].lVal = 3000;
    args[0].vt = VT_I4;
    args[0].lVal = 1;  // no messages
    DISPPARAMS params{args, nullptr, 3, 0};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(QORHSInvokeSystemMembers(object, DISPID_QORHS_WAITPROCESSTOCLOSE, 0, DISPATCH_METHOD, &params, &result,
                                       nullptr, nullptr),
              S_OK);
    done = true;
    advancer.join();
    // Read only after the join, when the advancing thread can no longer move the clock.
    const DWORD waited = GetTickCount() - start;
    ASSERT_EQ(result.vt, VT_I4);
    if (ends) {
      EXPECT_EQ(result.lVal, 0);
      EXPECT_LT(waited, 3000u);
    } else {
      EXPECT_EQ(result.lVal, 2);
      EXPECT_GE(waited, 3000u);
      // The upper bound leaves room for a few 10 ms steps past the limit, so the exact step at
      // which the wait notices the time-out does not matter.
      EXPECT_LT(waited, 3100u);
    }
  }
  object->Release();
}

TEST(SystemIconCache, TwoShellNotificationsInOrder) {
  plat::testing::ScopedShellNotifyRecorder shell;
  CQORDispatchEx* object = QORHSCreateObject(nullptr);
  ASSERT_NE(object, nullptr);
  DISPPARAMS none{};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(QORHSInvokeSystemMembers(object, DISPID_QORHS_RESTARTSYSTEMICONCACHE, 0, DISPATCH_METHOD, &none, &result,
                                     nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 0);
  const std::vector<std::pair<LONG, UINT>> calls = shell.Calls();
  // This one is an ASSERT because the lines below index both elements. The recorder lists the
  // calls as they were made, so swapped notifications would fail.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(LONG{0x08000000}, UINT{0x1000}));
  EXPECT_EQ(calls[1], std::make_pair(LONG{0x8000}, UINT{0x3000}));
  VARIANT one;
  VariantInit(&one);
  one.vt = VT_I4;
  EXPECT_EQ(Answer(object, DISPID_QORHS_RESTARTSYSTEMICONCACHE, {one}), "hr " + std::to_string(DISP_E_BADPARAMCOUNT));
  // The count is still two: a call with a wrong number of arguments is refused before anything is
  // sent to the shell.
  EXPECT_EQ(shell.Calls().size(), 2u);
  object->Release();
}

}  // namespace qorhs_system_test
}  // namespace
