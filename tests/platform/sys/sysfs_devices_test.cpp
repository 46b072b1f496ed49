// Device interface lists read from a tree laid out like the kernel's: a HID
// device on a USB device answers its bus ids through the HID query, and a
// serial port that leaves the tree leaves the next list; a USB disk stays
// one entry of the disk list once a drive letter on it was looked up. The
// kernel's device announcements name the paths the lists give.
#include "platform/sys/sysfs_devices.h"

#include <plat/sysrec.h>
#include <plat/testing/sysrec.h>

#include <plat/path.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/sysfs_tree.h"

namespace {
namespace sysfs_devices_test {

namespace fs = std::filesystem;

using qorhs::testing::sysfs::Device;
using qorhs::testing::sysfs::Link;
using qorhs::testing::sysfs::Put;

// Points QORHS_SYSFS_ROOT at an empty temporary tree that each test fills with the devices it
// needs, then puts the variable back and removes the tree. The tests here change the environment
// of the whole process, so they must not run in parallel threads with other readers of it.
class SysfsDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qorhs-sysfs-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/devices");
    const char* old = std::getenv("QORHS_SYSFS_ROOT");
    // The value is copied before setenv, which may invalidate the pointer that getenv returned.
    if (old != nullptr) old_ = old;
    // Kept apart from the text because a variable set to an empty string has to be restored,
    // whereas an unset one has to be unset again.
    hadOld_ = old != nullptr;
    setenv("QORHS_SYSFS_ROOT", root_.c_str(), 1);
    recorders_.ScanMachineDevices(true);
  }
  void TearDown() override {
    if (hadOld_) setenv("QORHS_SYSFS_ROOT", old_.c_str(), 1);
    else unsetenv("QORHS_SYSFS_ROOT");
    fs::remove_all(root_);
  }

  // The device paths of an interface class's list.
  static std::vector<std::string> Paths(const GUID& iface) {
    std::vector<std::string> out;
    HDEVINFO set = SetupDiGetClassDevsA(&iface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // The list's length is not known beforehand: the index rises until the enumeration refuses it,
    // so an empty list ends at index 0.
    for (DWORD i = 0;; ++i) {
      SP_DEVICE_INTERFACE_DATA data{};
      data.cbSize = sizeof data;
      if (!SetupDiEnumDeviceInterfaces(set, nullptr, &iface, i, &data)) break;
      // The detail structure ends in a path of variable length, so it is laid over a larger block.
      // Its cbSize holds the size of the fixed structure, while the room for the path is told by
      // the separate sizeof block argument.
      char block[512] = {};
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(block);
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
      EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof block, nullptr, nullptr));
      out.push_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
  }

  std::string root_;
  std::string old_;
  bool hadOld_ = false;
  // As a member it is built before SetUp and destroyed after TearDown, so it covers the whole
  // test.
  plat::testing::ScopedSystemRecorders recorders_;
};

TEST_F(SysfsDevices, AHidDeviceOnAUsbDeviceAnswersItsBusIds) {
  // The tree has three levels: the USB device with the id files, its interface 1-3:1.0, and the
  // HID device inside that. The HID directory gets no id files of its own.
  const std::string usb = root_ + "/devices/pci0000:00/0000:00:14.0/usb1/1-3";
  Device(root_, usb, "usb");
  // The kernel writes these ids as hexadecimal text without a prefix, so "046d" has to come back
  // as 0x046d and "1211" as version 0x1211.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"idVendor", "046d"}, {"idProduct", "c52b"}, {"bcdDevice", "1211"}, {"busnum", "1"}, {"devnum", "4"}})
    Put(usb + "/" + name, value);
  Device(root_, usb + "/1-3:1.0", "usb");
  const std::string hid = usb + "/1-3:1.0/0003:046D:C52B.0001";
  Device(root_, hid, "hid");
  fs::create_directories(hid + "/hidraw/hidraw0");
  // Link takes the existing directory first and the place of the link second.
  Link(hid, root_ + "/bus/hid/devices/0003:046D:C52B.0001");

  const std::vector<std::string> paths = Paths(GUID_DEVINTERFACE_HID);
  // The path is made of the directory's name in lower case and the interface class:
  // 0003:046D:C52B.0001 becomes 0003:046d:c52b.0001.
  ASSERT_EQ(paths, std::vector<std::string>{"\\\\?\\hid#0003:046d:c52b.0001#{4d1e55b2-f16f-11cf-88cb-001111000030}"});
  HANDLE device = plat::devices::OpenDevice(paths[0].c_str());
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  HIDD_ATTRIBUTES a{};
  a.Size = sizeof a;
  EXPECT_TRUE(HidD_GetAttributes(device, &a));
  EXPECT_EQ(a.VendorID, 0x046d);
  EXPECT_EQ(a.ProductID, 0xc52b);
  EXPECT_EQ(a.VersionNumber, 0x1211);
  EXPECT_TRUE(plat::devices::CloseDevice(device));
  // After the close no device object may remain, which would point to a leaked handle.
  EXPECT_EQ(recorders_.OpenDeviceObjects(), 0u);
}

TEST_F(SysfsDevices, APortThatLeavesTheTreeLeavesTheNextList) {
  const GUID comPorts = {0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};
  const std::string usb = root_ + "/devices/pci0000:00/0000:00:14.0/usb1/1-1";
  Device(root_, usb, "usb");
  Device(root_, usb + "/1-1:1.0", "usb");
  const std::string tty = usb + "/1-1:1.0/ttyUSB0/tty/ttyUSB0";
  fs::create_directories(tty);
  // The link back to the port's directory ties the tty to the USB interface it sits on.
  Link(usb + "/1-1:1.0/ttyUSB0", tty + "/device");
  Link(tty, root_ + "/class/tty/ttyUSB0");
  const std::string path = "\\\\?\\serial#ttyusb0#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
  EXPECT_EQ(Paths(comPorts), std::vector<std::string>{path});
  // Removes the link and not the directory it points to. The device directory stays in place, so
  // the empty list shows that ports are found through class/tty.
  fs::remove(root_ + "/class/tty/ttyUSB0");
  EXPECT_TRUE(Paths(comPorts).empty());
  // A path taken from an earlier list must not open once its port has gone.
  HANDLE gone = plat::devices::OpenDevice(path.c_str());
  EXPECT_EQ(gone, INVALID_HANDLE_VALUE);
  // Back again: the same path.
  Link(tty, root_ + "/class/tty/ttyUSB0");
  EXPECT_EQ(Paths(comPorts), std::vector<std::string>{path});
}

// A USB stick holding disk sdb, whose partition sdb1 carries the file system
// behind drive E: (its major:minor link under dev/block). The disk list
// shows sdb once, before and after the letter's lookup learned the stick.
TEST_F(SysfsDevices, AUsbDiskIsListedOnceAfterItsLetterWasLookedUp) {
  const GUID disks = {0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
  std::string host;
  // The test borrows whatever host directory stands behind E: and needs its real device number,
  // since the lookup of the letter starts from the mounted file system.
  ASSERT_EQ(plat::fs::ToHostPath("E:\\", &host), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(host.c_str(), &st), 0) << host;
  const std::string bus = root_ + "/devices/pci0000:00/0000:00:14.0/usb2";
  const std::string stick = bus + "/2-1";
  // The hub comes before the stick, so a parent directory exists before its child is added.
  for (const auto& [dir, values] : std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>{
           {bus, {{"idVendor", "1d6b"}, {"idProduct", "0002"}, {"busnum", "2"}, {"devnum", "1"}, {"maxchild", "4"}}},
           {stick, {{"idVendor", "0781"}, {"idProduct", "5567"}, {"bcdDevice", "0126"}, {"busnum", "2"},
                    {"devnum", "5"}, {"version", " 2.00"}}}}) {
    Device(root_, dir, "usb");
    for (const auto& [name, value] : values) Put(dir + "/" + name, value);
  }
  Device(root_, stick + "/2-1:1.0", "usb");
  const std::string disk = stick + "/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
  // Sizes count 512-byte sectors: 31260672 of them make 16005464064 bytes, about 16 GB. The
  // partition below is 2048 sectors smaller.
  Put(disk + "/size", "31260672");
  Put(disk + "/removable", "1");
  Put(disk + "/sdb1/partition", "1");
  Put(disk + "/sdb1/size", "31258624");
  Link(disk, root_ + "/class/block/sdb");
  Link(disk + "/sdb1", root_ + "/class/block/sdb1");
  // Ties the file system behind E: to sdb1. With major 8 and minor 17 the link would be
  // dev/block/8:17.
  Link(disk + "/sdb1", root_ + "/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));

  const std::vector<std::string> once = {"\\\\?\\disk#sdb#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"};
  EXPECT_EQ(Paths(disks), once);
  // Each lookup of the letter, and each list after it: the disk once, under
  // its path, and the path opens the disk the letter's volume is on.
  for (int round = 0; round < 2; ++round) {
    HANDLE volume = plat::devices::OpenDevice("\\\\.\\E:");
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    DWORD byLetter[3] = {}, byPath[3] = {};  // device type, number, partition
    DWORD got = 0;
    EXPECT_TRUE(plat::devices::Control(volume, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, byLetter,
                                       sizeof byLetter, &got));
    plat::devices::CloseDevice(volume);
    EXPECT_EQ(Paths(disks), once) << round;
    HANDLE disk = plat::devices::OpenDevice(once[0].c_str());
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(plat::devices::Control(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, byPath, sizeof byPath,
                                       &got));
    plat::devices::CloseDevice(disk);
    // Compares the device number alone, because the letter opens a volume on a partition and the
    // path opens the whole disk, so the partition fields may differ.
    EXPECT_EQ(byPath[1], byLetter[1]) << round;
  }
}

// Pairs one kernel announcement with the path expected for it.
struct EventCase {
  plat::sysfs::Event event;
  const char* path;  // "" for a device no interface class stands for
};

TEST(SysfsDeviceEvents, AnnouncedDevicesAreNamedAsTheListsNameThem) {
  // The rows cover the decisions one by one. sr0 is announced as a disk yet gets the cdrom class,
  // and a tty under devices/virtual gets no path. The product text "781/5567/100" is hexadecimal
  // without leading zeros, so 781 is padded to vid_0781. The same USB device without that text
  // gets no path, and neither does a USB interface or a block device without a name.
  const EventCase cases[] = {
      {{"block", "disk", "sda", "/devices/pci0000:00/x/block/sda", ""},
       "\\\\?\\disk#sda#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"},
      {{"block", "partition", "sda1", "/devices/pci0000:00/x/block/sda/sda1", ""},
       "\\\\?\\partition#sda1#{53f5630a-b6bf-11d0-94f2-00a0c91efb8b}"},
      {{"block", "disk", "sr0", "/devices/x/block/sr0", ""},
       "\\\\?\\cdrom#sr0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}"},
      {{"tty", "", "ttyUSB0", "/devices/pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0", ""},
       "\\\\?\\serial#ttyusb0#{86e0d1e0-8089-11d0-9ce4-08003e301f73}"},
      {{"tty", "", "tty7", "/devices/virtual/tty/tty7", ""}, ""},
      {{"usb", "usb_device", "1-2", "/devices/pci0000:00/usb1/1-2", "781/5567/100"},
       "\\\\?\\usb#vid_0781&pid_5567#1-2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"},
      {{"usb", "usb_device", "1-2", "/devices/pci0000:00/usb1/1-2", ""}, ""},
      {{"usb", "usb_interface", "1-2:1.0", "/devices/pci0000:00/usb1/1-2/1-2:1.0", "781/5567/100"}, ""},
      {{"net", "", "eth0", "/devices/pci0000:00/x/net/eth0", ""},
       "\\\\?\\net#eth0#{cac88484-7515-4c03-82e6-71a87abac361}"},
      {{"queues", "", "rx-0", "/devices/virtual/net/v0/queues/rx-0", ""}, ""},
      {{"scsi_tape", "", "nst0", "/devices/x/scsi_tape/nst0", ""}, ""},
      {{"block", "disk", "", "/devices/x", ""}, ""},
  };
  for (const EventCase& c : cases) {
    GUID iface{};
    std::string id;
    const bool known = plat::sysfs::EventInterface(c.event, &iface, &id);
    // For an unknown device the id and class have no use, so no path is built and the empty string
    // stands for the refusal.
    EXPECT_EQ(known ? plat::sysfs::InterfacePath(id, iface) : std::string(), c.path) << c.event.devpath;
  }
}

}  // namespace sysfs_devices_test
}  // namespace
