// Start-up calls of a desktop program: common controls, the GDI+ session,
// device notifications and the executable's icons.
#include <gtest/gtest.h>
#include <plat/gdiplus.h>
#include <plat/module.h>
#include <plat/resource.h>
#include <plat/user.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

// Checks the calls a desktop program makes while starting: common controls, GDI+ sessions, device
// notification filters and the icons of its executable. The first three are tested mostly by
// passing records that are short, incomplete or of the wrong kind and comparing the exact error.
// The icon tests write a small file, append a hand-built icon group and its images through the
// resource update calls, and extract the icons again. An extracted icon is then opened up to see
// its width and image bytes, where empty bytes mean the generic icon.
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) == 32, "the interface filter is a 32-byte record");

TEST(DesktopInit, CommonControlsCheckTheirRecord) {
  INITCOMMONCONTROLSEX good{sizeof(INITCOMMONCONTROLSEX), ICC_WIN95_CLASSES};
  EXPECT_TRUE(InitCommonControlsEx(&good));
  // A size of 4 covers just the size field itself, not the whole 8-byte record.
  INITCOMMONCONTROLSEX shortRecord{4, ICC_WIN95_CLASSES};
  SetLastError(0);
  EXPECT_FALSE(InitCommonControlsEx(&shortRecord));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(InitCommonControlsEx(nullptr));
}

TEST(DesktopInit, GdiplusSessionsAndTheirFailures) {
  using namespace Gdiplus;
  GdiplusStartupInput input;
  ULONG_PTR a = 0, b = 0;
  ASSERT_EQ(GdiplusStartup(&a, &input, nullptr), Ok);
  ASSERT_EQ(GdiplusStartup(&b, &input, nullptr), Ok);
  EXPECT_NE(a, 0u);
  // Each start hands out a token of its own, so one session can end while the other goes on.
  EXPECT_NE(a, b);
  GdiplusShutdown(a);
  GdiplusShutdown(b);
  GdiplusShutdown(b);  // unknown by now: ignored

  ULONG_PTR token = 0;
  EXPECT_EQ(GdiplusStartup(nullptr, &input, nullptr), InvalidParameter);
  EXPECT_EQ(GdiplusStartup(&token, nullptr, nullptr), InvalidParameter);
  GdiplusStartupInput version2;
  version2.GdiplusVersion = 2;
  EXPECT_EQ(GdiplusStartup(&token, &version2, nullptr), UnsupportedGdiplusVersion);
  // With the background thread suppressed the caller has to run the notification hooks, so an
  // output record to receive them becomes mandatory; the same input succeeds below once one is
  // passed.
  GdiplusStartupInput noThread;
  noThread.SuppressBackgroundThread = TRUE;
  EXPECT_EQ(GdiplusStartup(&token, &noThread, nullptr), InvalidParameter);
  GdiplusStartupOutput hooks{};
  ASSERT_EQ(GdiplusStartup(&token, &noThread, &hooks), Ok);
  ASSERT_NE(hooks.NotificationHook, nullptr);
  ULONG_PTR hookToken = 99;
  EXPECT_EQ(hooks.NotificationHook(&hookToken), Ok);
  hooks.NotificationUnhook(hookToken);
  GdiplusShutdown(token);
}

TEST(DesktopInit, DeviceNotificationsNeedAWindowAndAKnownFilter) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "DeviceNotifyTestClass";
  RegisterClassExA(&wc);
  HWND window = CreateWindowExA(0, "DeviceNotifyTestClass", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  DEV_BROADCAST_DEVICEINTERFACE_A iface{};
  iface.dbcc_size = sizeof iface;
  iface.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  // A complete header of another device type: the size passes, so the error is ERROR_INVALID_DATA
  // and not ERROR_INVALID_PARAMETER.
  DEV_BROADCAST_HDR volume{sizeof(DEV_BROADCAST_HDR), 2, 0};
  // Claims 8 bytes where the header alone takes 12.
  DEV_BROADCAST_HDR tiny{8, DBT_DEVTYP_DEVICEINTERFACE, 0};
  // The right type, but its 12 bytes end before the class GUID of the 32-byte interface record.
  DEV_BROADCAST_HDR headerOnlyInterface{sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_DEVICEINTERFACE, 0};
  struct Case {
    const char* what;
    HANDLE recipient;
    const void* filter;
    DWORD flags;
    DWORD error;  // 0: registered
  } cases[] = {
      {"all interface classes", window, &iface, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES, 0},
      {"one interface class", window, &iface, DEVICE_NOTIFY_WINDOW_HANDLE, 0},
      {"no window", nullptr, &iface, 0, ERROR_INVALID_WINDOW_HANDLE},
      {"no filter", window, nullptr, 0, ERROR_INVALID_PARAMETER},
      {"filter smaller than a header", window, &tiny, 0, ERROR_INVALID_PARAMETER},
      {"interface filter without its class", window, &headerOnlyInterface, 0, ERROR_INVALID_PARAMETER},
      {"volume type", window, &volume, 0, ERROR_INVALID_DATA},
      {"service recipient", window, &iface, DEVICE_NOTIFY_SERVICE_HANDLE, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared so that an error left by the previous case cannot pass for this one's.
    SetLastError(0);
    HDEVNOTIFY handle = RegisterDeviceNotificationA(c.recipient, c.filter, c.flags);
    if (c.error == 0) {
      ASSERT_NE(handle, nullptr);
      EXPECT_TRUE(UnregisterDeviceNotification(handle));
      // A registration ends once; its handle is unknown afterwards.
      EXPECT_FALSE(UnregisterDeviceNotification(handle));
      EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    } else {
      EXPECT_EQ(handle, nullptr);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  DestroyWindow(window);
}

namespace desktopinit_test {

// A file whose appended resources carry the given main icon group and images.
class IconFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/qiconXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/program";
    // The file starts without any resources, which the test of files without the group relies on.
    std::ofstream(path_, std::ios::binary) << "program bytes";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }
  // Builds the bytes of an icon group: a 6-byte header of reserved 0, type 1 and count, then 14
  // bytes per image. The count comes from `declared` and not from the entries, so a group can
  // claim more than it holds. Group({{32, 1}}, 9) starts 0 0 1 0 9 0 and is followed by a single
  // entry.
  static std::vector<BYTE> Group(const std::vector<std::pair<BYTE, WORD>>& entries, WORD declared) {
    std::vector<BYTE> g = {0, 0, 1, 0, static_cast<BYTE>(declared), static_cast<BYTE>(declared >> 8)};
    for (auto [width, id] : entries) {
      // Width and height are one byte each, so 256 is written as 0. The image size field stays 0,
      // so the right image length cannot come from it; the id is stored low byte first.
      BYTE e[14] = {width, width, 0, 0, 1, 0, 32, 0, 0, 0, 0, 0, static_cast<BYTE>(id), static_cast<BYTE>(id >> 8)};
      g.insert(g.end(), e, e + 14);
    }
    return g;
  }
  void Write(const std::vector<BYTE>& group, const std::vector<std::pair<WORD, std::string>>& images) {
    // TRUE discards the resources already in the file, so one case's group and images do not reach
    // the next. Nothing is written until EndUpdateResourceA, where FALSE means keep the changes.
    HANDLE h = BeginUpdateResourceA(path_.c_str(), TRUE);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(UpdateResourceA(h, RT_GROUP_ICON, "QORHS_MAIN", 0, const_cast<BYTE*>(group.data()),
                                static_cast<DWORD>(group.size())));
    for (const auto& [id, bytes] : images) {
      ASSERT_TRUE(UpdateResourceA(h, RT_ICON, MAKEINTRESOURCEA(id), 0, const_cast<char*>(bytes.data()),
                                  static_cast<DWORD>(bytes.size())));
    }
    ASSERT_TRUE(EndUpdateResourceA(h, FALSE));
  }
  std::string dir_, path_;
};

struct Seen {
  int width = 0;
  std::string bytes;
};

Seen Inspect(HICON icon) {
  Seen s;
  int height = 0;
  EXPECT_TRUE(plat::user::IconImage(icon, &s.width, &height, &s.bytes));
  EXPECT_EQ(s.width, height);
  return s;
}

TEST_F(IconFileTest, TheMainGroupGivesTheNearestImagesElseTheGenericIcon) {
  // In "256 only" the single image serves both sizes at its own width. "Count beyond the data"
  // would need 6 + 9 * 14 = 132 bytes but has 20, and the whole group is dropped although its
  // first entry is good. "Image missing" names id 7, which is never written. The generic icon
  // comes as 32 and 16.
  struct Case {
    const char* what;
    std::vector<BYTE> group;
    int largeWidth, smallWidth;
    const char *largeBytes, *smallBytes;  // "" for the generic icon
  } cases[] = {
      {"48, 32 and 16", Group({{48, 3}, {32, 1}, {16, 2}}, 3), 32, 16, "image 32", "image 16"},
      {"256 only", Group({{0, 4}}, 1), 256, 256, "image 256", "image 256"},
      {"count beyond the data", Group({{32, 1}}, 9), 32, 16, "", ""},
      {"image missing", Group({{32, 7}}, 1), 32, 16, "", ""},
      {"empty group", Group({}, 0), 32, 16, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same four images are written for each case, so the results differ through the group
    // alone.
    Write(c.group, {{1, "image 32"}, {2, "image 16"}, {3, "image 48"}, {4, "image 256"}});
    HICON large = nullptr, small = nullptr;
    // The result is 1 although two handles are made: it counts the icon, not its sizes.
    ASSERT_EQ(ExtractIconExA(path_.c_str(), 0, &large, &small, 1), 1u);
    Seen l = Inspect(large), s = Inspect(small);
    EXPECT_EQ(l.width, c.largeWidth);
    EXPECT_EQ(s.width, c.smallWidth);
    EXPECT_EQ(l.bytes, c.largeBytes);
    EXPECT_EQ(s.bytes, c.smallBytes);
    EXPECT_TRUE(DestroyIcon(large));
    EXPECT_TRUE(DestroyIcon(small));
    EXPECT_FALSE(DestroyIcon(small));
  }
}

TEST_F(IconFileTest, FilesWithoutTheGroupAndOtherIndexes) {
  HICON large = nullptr, small = nullptr;
  // No resources at all, and a file that does not exist: the generic icon.
  for (const std::string& file : {path_, dir_ + "/missing"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(ExtractIconExA(file.c_str(), 0, &large, &small, 1), 1u);
    EXPECT_EQ(Inspect(large).bytes, "");
    EXPECT_EQ(Inspect(small).width, 16);
    DestroyIcon(large);
    DestroyIcon(small);
  }
  // Index -1 without output arrays asks how many icons there are; a file with no resources still
  // counts as one, the generic icon.
  EXPECT_EQ(ExtractIconExA(path_.c_str(), -1, nullptr, nullptr, 0), 1u);
  // Still holds the handle destroyed in the loop, which would spoil the null check below.
  large = nullptr;
  EXPECT_EQ(ExtractIconExA(path_.c_str(), 1, &large, nullptr, 1), 0u);
  EXPECT_EQ(large, nullptr);
  EXPECT_EQ(ExtractIconExA(nullptr, 0, &large, nullptr, 1), 0u);
}

}  // namespace desktopinit_test
