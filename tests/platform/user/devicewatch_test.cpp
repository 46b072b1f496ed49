// The device watcher in a network namespace of its own (the test runs itself
// again under unshare): network adapters added and deleted there reach a
// window registered for all interface classes once each, with their device
// paths, while a window registered for disks only hears nothing.
#include <gtest/gtest.h>
#include <plat/desktop.h>
#include <plat/user.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace devicewatch_test {

// Runs the device watcher against real adapter changes and records what two windows are told. The
// outer test starts this same program under unshare with an environment variable set; the variable
// lets the inner test run and makes the outer one skip there. Inside, both windows share a
// procedure that adds one line per WM_DEVICECHANGE to a common list, and the inner test pumps
// messages until the line it expects appears. The windows belong to the pumping thread, so the
// list needs no lock.
std::vector<std::string>& Heard() {
  static std::vector<std::string> heard;
  return heard;
}

LRESULT Recorder(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_DEVICECHANGE) {
    const auto* r = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
    // The user data tells the two windows apart: 1 is the one registered for all classes.
    std::string line = GetWindowLongPtrA(hwnd, GWLP_USERDATA) == 1 ? "all " : "disks ";
    line += wParam == DBT_DEVICEARRIVAL ? "arrival " : wParam == DBT_DEVICEREMOVECOMPLETE ? "removal " : "other ";
    if (r != nullptr && r->dbcc_devicetype == DBT_DEVTYP_DEVICEINTERFACE) line += r->dbcc_name;
    Heard().push_back(line);
    return TRUE;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

int Count(const std::string& line) {
  int n = 0;
  for (const std::string& h : Heard()) n += h == line;
  return n;
}

// Pumps this thread's messages until the line was heard or 20 s passed.
bool PumpUntilHeard(const std::string& line) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The list is looked at before pumping, as a line may have arrived during the wait for an
  // earlier one.
  while (Count(line) == 0 && std::chrono::steady_clock::now() < end) {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    // Sleeps until a message comes or 20 ms pass, so the loop neither spins nor misses its
    // deadline by much.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return Count(line) > 0;
}

// The window class must be registered first. A null `onlyClass` leaves the GUID zero and asks for
// all classes by flag; null comes back if either step fails.
HWND Registered(LONG_PTR kind, const GUID* onlyClass) {
  HWND w = CreateWindowExA(0, "DeviceWatchTestClass", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  if (w == nullptr) return nullptr;
  SetWindowLongPtrA(w, GWLP_USERDATA, kind);
  DEV_BROADCAST_DEVICEINTERFACE_A filter{};
  filter.dbcc_size = sizeof filter;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  if (onlyClass != nullptr) filter.dbcc_classguid = *onlyClass;
  const DWORD flags = DEVICE_NOTIFY_WINDOW_HANDLE | (onlyClass == nullptr ? DEVICE_NOTIFY_ALL_INTERFACE_CLASSES : 0);
  return RegisterDeviceNotificationA(w, &filter, flags) != nullptr ? w : nullptr;
}

TEST(DeviceWatch, InsidePrivateNamespace) {
  if (std::getenv("QORHS_DEVICEWATCH_NETNS") == nullptr) GTEST_SKIP() << "runs inside the namespace only";
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = Recorder;
  wc.lpszClassName = "DeviceWatchTestClass";
  RegisterClassExA(&wc);
  const GUID disks = {0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
  HWND all = Registered(1, nullptr);
  HWND diskOnly = Registered(2, &disks);
  ASSERT_NE(all, nullptr);
  ASSERT_NE(diskOnly, nullptr);
  plat::desktop::StartDeviceWatch();
  const std::string net = "#{cac88484-7515-4c03-82e6-71a87abac361}";
  // The two ends of a veth pair come and go together, so one command gives two arrivals and
  // deleting qb0 also removes qb1.
  ASSERT_EQ(std::system("ip link add qb0 type veth peer name qb1"), 0);
  EXPECT_TRUE(PumpUntilHeard("all arrival \\\\?\\net#qb0" + net));
  EXPECT_TRUE(PumpUntilHeard("all arrival \\\\?\\net#qb1" + net));
  ASSERT_EQ(std::system("ip link del qb0"), 0);
  EXPECT_TRUE(PumpUntilHeard("all removal \\\\?\\net#qb0" + net));
  EXPECT_TRUE(PumpUntilHeard("all removal \\\\?\\net#qb1" + net));
  plat::desktop::StopDeviceWatch();
  std::string heard;
  for (const std::string& h : Heard()) heard += h + "\n";
  // Two arrivals and two removals; a line from the disks window would make it five.
  EXPECT_EQ(Heard().size(), 4u) << heard;
  for (const std::string& h : Heard()) EXPECT_EQ(Count(h), 1) << heard;
  DestroyWindow(all);
  DestroyWindow(diskOnly);
}

TEST(DeviceWatch, AdaptersOfAPrivateNamespaceReachRegisteredWindows) {
  if (std::getenv("QORHS_DEVICEWATCH_NETNS") != nullptr) GTEST_SKIP();
  // Some systems forbid private namespaces to ordinary users, so this is tried first.
  if (std::system("unshare -rn true > /dev/null 2>&1") != 0) GTEST_SKIP() << "no private network namespace here";
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // The limit of 120 s leaves room for the inner test's four waits of up to 20 s each.
  const std::string command = std::string("QORHS_DEVICEWATCH_NETNS=1 timeout 120 unshare -rn ") + self +
                              " --gtest_filter=DeviceWatch.InsidePrivateNamespace > /dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace devicewatch_test
