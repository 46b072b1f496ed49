// The machine's devices reach the built container's pages: with a device
// tree laid out like the kernel's (a SATA disk, a USB stick on a root hub,
// a serial port and a serial placeholder without a UART) the disk and COM
// port queries list exactly those devices with their ids, USB location,
// device nodes and setup classes; on the machine itself the queries list
// what its /sys shows. In a network namespace of its own, network adapters
// that the page adds and deletes reach its insert and remove handlers once
// each, through the kernel's device events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/probe_run.h"
#include "testing/needs.h"
#include "testing/sysfs_tree.h"

namespace devices_peertest {

namespace fs = std::filesystem;

using qorhs::testing::sysfs::Device;
using qorhs::testing::sysfs::Link;
using qorhs::testing::sysfs::Put;

void UsbDevice(const std::string& root, const std::string& dir, const char* vendor, const char* product,
               const char* release, const char* devnum, const char* maxchild) {
  Device(root, dir, "usb");
  Put(dir + "/idVendor", vendor);
  Put(dir + "/idProduct", product);
  Put(dir + "/bcdDevice", release);
  Put(dir + "/busnum", "1");
  Put(dir + "/devnum", devnum);
  Put(dir + "/maxchild", maxchild);
  Put(dir + "/version", " 2.00");
}

// A whole disk under a SCSI device folder, listed in class/block.
void Disk(const std::string& root, const std::string& scsi, const std::string& name, const char* removable) {
  const std::string block = scsi + "/block/" + name;
  fs::create_directories(block);
  Link(scsi, block + "/device");
  Put(block + "/size", "2048");
  Put(block + "/removable", removable);
  Put(block + "/uevent", "MAJOR=8\nDEVNAME=" + name + "\nDEVTYPE=disk");
  Put(block + "/" + name + "1/partition", "1");
  Link(block, root + "/class/block/" + name);
  Link(block + "/" + name + "1", root + "/class/block/" + name + "1");
}

void Tree(const std::string& root) {
  const std::string pci = root + "/devices/pci0000:00";
  // A SATA disk.
  Device(root, pci + "/0000:00:1f.2", "pci");
  const std::string host0 = pci + "/0000:00:1f.2/ata1/host0";
  Device(root, host0, "scsi");
  Device(root, host0 + "/target0:0:0", "scsi");
  Device(root, host0 + "/target0:0:0/0:0:0:0", "scsi");
  Put(host0 + "/target0:0:0/0:0:0:0/modalias", "scsi:t-0x00");
  Disk(root, host0 + "/target0:0:0/0:0:0:0", "sda", "0");
  // A USB stick on port 2 of the first root hub.
  Device(root, pci + "/0000:00:14.0", "pci");
  const std::string hub = pci + "/0000:00:14.0/usb1";
  UsbDevice(root, hub, "1d6b", "0002", "0606", "1", "4");
  UsbDevice(root, hub + "/1-2", "0781", "5567", "0100", "3", "0");
  Device(root, hub + "/1-2/1-2:1.0", "usb");
  const std::string host1 = hub + "/1-2/1-2:1.0/host1";
  Device(root, host1, "scsi");
  Device(root, host1 + "/target1:0:0", "scsi");
  Device(root, host1 + "/target1:0:0/1:0:0:0", "scsi");
  Disk(root, host1 + "/target1:0:0/1:0:0:0", "sdb", "1");
  // An empty loop device is no disk.
  Put(root + "/devices/virtual/block/loop0/size", "0");
  Link(root + "/devices/virtual/block/loop0", root + "/class/block/loop0");
  // A serial port with a UART, a placeholder without one, and a console
  // terminal of no device.
  const std::string serial = root + "/devices/platform/serial8250";
  Device(root, serial, "platform");
  Put(serial + "/modalias", "platform:serial8250");
  for (const char* name : {"ttyS0", "ttyS1"}) {
    const std::string tty = serial + "/tty/" + name;
    fs::create_directories(tty);
    Link(serial, tty + "/device");
    Put(tty + "/type", std::string(name) == "ttyS0" ? "4" : "0");
    Put(tty + "/uevent", std::string("DEVNAME=") + name);
    Link(tty, root + "/class/tty/" + name);
  }
  Put(root + "/devices/virtual/tty/console/uevent", "DEVNAME=console");
  Link(root + "/devices/virtual/tty/console", root + "/class/tty/console");
}

constexpr const char* kSteps =
    "function items(v) { return new VBArray(v).toArray(); }\n"
    "var lists = {disk: items(external.QORQueryDiskDevices(0)), com: items(external.QORQueryCOMPortDevices(0)),\n"
    "             tape: items(external.QORQueryTapeDevices(0))};\n"
    "for (var k in lists) {\n"
    "  note(k + ' ' + lists[k][0] + ' ' + (lists[k].length - 1));\n"
    "  for (var i = 1; i < lists[k].length; ++i) note(lists[k][i]);\n"
    "}\n"
    "finish(42);\n";

TEST(Devices, AKernelDeviceTreeListsItsDisksAndSerialPorts) {
  appcalls::ProbeRun run("devices");
  const std::string root = run.dir() + "/sys";
  Tree(root);
  run.Start(kSteps, {{"QORHS_SYSFS_ROOT", root}});
  ASSERT_EQ(run.Wait(60000), 42) << run.Notes() << run.Output();
  const std::string disk = "{4d36e967-e325-11ce-bfc1-08002be10318}";
  const std::vector<std::string> want = {
      "disk 0 2",
      "0, 7, 0, \"\\\\?\\disk#sda#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\", \"SCSI\\0:0:0:0\", \"DISK\\sda\", "
      "\"scsi:t-0x00\", \"/dev/sda\", \"" + disk + "\", 0, \"\", \"\", \"\"",
      // On a USB device: the parent is the stick, the hardware id field its
      // place on the hub, and the capabilities say removable.
      "1, 7, 1, \"\\\\?\\disk#sdb#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\", \"USB\\VID_0781&PID_5567\\1-2\", "
      "\"DISK\\sdb\", \"\\\\.\\USB#ROOT_HUB#1#{f18a0e88-c30c-11d0-8815-00a0c906bed8}\\2\", \"/dev/sdb\", \"" +
          disk + "\", 4, \"\", \"\", \"\"",
      "com 0 1",
      "0, 65535, 65535, \"\\\\?\\serial#ttys0#{86e0d1e0-8089-11d0-9ce4-08003e301f73}\", \"PLATFORM\\serial8250\", "
      "\"SERIAL\\ttyS0\", \"platform:serial8250\", \"/dev/ttyS0\", \"{4d36e978-e325-11ce-bfc1-08002be10318}\", 0, "
      "\"\", \"\", \"\"",
      "tape 104 0",
      "exit 42"};
  EXPECT_EQ(appcalls::Lines(run.Notes()), want) << run.Notes();
}

// The whole disks and serial ports this machine's kernel shows.
int MachineCount(const std::string& classDir, bool disks) {
  int count = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(classDir, ec)) {
    const std::string dir = e.path().string();
    if (disks) {
      const std::string name = e.path().filename().string();
      std::string size = appcalls::ReadFile(dir + "/size");
      if (name.rfind("sr", 0) == 0 || name.rfind("fd", 0) == 0 || fs::exists(dir + "/partition") || size.empty() ||
          size == "0\n")
        continue;
    } else {
      if (!fs::exists(dir + "/device") || appcalls::ReadFile(dir + "/type") == "0\n") continue;
    }
    ++count;
  }
  return count;
}

TEST(Devices, TheMachinesOwnDisksAndPortsAreListed) {
  const int disks = MachineCount("/sys/class/block", true);
  const int ports = MachineCount("/sys/class/tty", false);
  if (disks == 0 && ports == 0) GTEST_SKIP() << "this machine's /sys shows no disk and no serial port";
  appcalls::ProbeRun run("machine-devices");
  run.Start(kSteps);
  ASSERT_EQ(run.Wait(60000), 42) << run.Notes() << run.Output();
  const std::string notes = run.Notes();
  if (disks > 0) {
    EXPECT_NE(notes.find("disk 0 " + std::to_string(disks) + "\n"), std::string::npos) << notes;
  }
  if (ports > 0) {
    EXPECT_NE(notes.find("com 0 " + std::to_string(ports) + "\n"), std::string::npos) << notes;
  }
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(Devices, AdaptersAddedAndDeletedReachThePageOnceEach) {
  QORHS_NEED_PROGRAMS("unshare", "ip");
  std::string out;
  if (!appcalls::Run("unshare -rn true", &out)) GTEST_SKIP() << "no private network namespace here: " << out;
  appcalls::ProbeRun run("device-events");
  run.Start("function QOROnDeviceInsert() { note('insert ' + Array.prototype.join.call(arguments, ',')); }\n"
            "function QOROnDeviceRemove() { note('remove ' + Array.prototype.join.call(arguments, ',')); }\n"
            "function sh(c) { external.QORShellExecute('', 'C:\\\\bin\\\\sh', '-c \"' + c + '\"', '', 0, external, 1); }\n"
            "note('ready');\n"
            "sh('ip link add qa0 type veth peer name qa1');\n"
            "var step = 0;\n"
            "setInterval(function () {\n"
            "  if (step == 0 && has('added')) { step = 1; sh('ip link del qa0'); }\n"
            "  if (step == 1 && has('done')) { step = 2; finish(0); }\n"
            "}, 50);\n",
            {}, "", "unshare -rn");
  const std::string net = "{cac88484-7515-4c03-82e6-71a87abac361}";
  const std::string qa0 = "0,\\\\?\\net#qa0#" + net + "\n";
  const std::string qa1 = "0,\\\\?\\net#qa1#" + net + "\n";
  EXPECT_TRUE(appcalls::WaitFor([&] { return Has(run.Notes(), "insert " + qa0) && Has(run.Notes(), "insert " + qa1); },
                                30000))
      << run.Notes() << run.Output();
  appcalls::WriteFile(run.App("added"), "added\n");
  EXPECT_TRUE(appcalls::WaitFor([&] { return Has(run.Notes(), "remove " + qa0) && Has(run.Notes(), "remove " + qa1); },
                                30000))
      << run.Notes();
  appcalls::WriteFile(run.App("done"), "done\n");
  EXPECT_EQ(run.Wait(30000), 0) << run.Output();
  const std::string notes = run.Notes();
  for (const std::string& line : {"insert " + qa0, "insert " + qa1, "remove " + qa0, "remove " + qa1})
    EXPECT_EQ(Count(notes, line), 1) << line << notes;
  // Nothing else: the adapters' queues are no devices of an interface class.
  EXPECT_EQ(Count(notes, "insert "), 2) << notes;
  EXPECT_EQ(Count(notes, "remove "), 2) << notes;
  EXPECT_LT(notes.find("insert " + qa0), notes.find("remove " + qa0)) << notes;
}

}  // namespace devices_peertest
