// Device-interface paths reduced to the device they name and compared.
#include "script/qorhs_system.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace qorhs_system_test
}  // namespace
