// Service calls over the service recorder through the loaded entry points,
// the process list, the retrying read and the USB lookup over a preloaded
// device table, and the firewall entry.
#include "services/firewall.h"
#include "services/system_services.h"
#include "services/usb_devices.h"

#include "core/log.h"
#include "core/sysprobe.h"

#include <plat/errors.h>
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/netadmin.h>
#include <plat/process.h>
#include <plat/sysrec.h>
#include <plat/testing/netadmin.h>
#include <plat/testing/sysrec.h>
#include <plat/testing/system.h>
#include <plat/path.h>
#include <plat/thread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {
namespace system_services_test {

// Runs service control, process listing, USB lookup and firewall registration against recorders
// that stand in for the system, then compares answers, log lines and recorded requests. The
// service and USB fixtures drop the loaded entry points, register the recorder's exports and load
// again, so that the code under test reaches the recorder. Log text goes through Capture into the
// running test's own vector, found through g_lines. Tear-down checks for open handles before the
// entry points are freed. The USB tests can also read a device tree written to disk, chosen by an
// environment variable.
std::vector<std::string>* g_lines = nullptr;
// The sink is a plain function, so the target vector is found through g_lines. A line that arrives
// while no test has set it is dropped.
void Capture(const char* line, void*) {
  if (g_lines != nullptr) g_lines->push_back(line);
}

class ServiceCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: old entry points go first, the recorder's exports are registered next,
    // and the load then finds those exports.
    FreeDynamicAPIs();
    plat::RegisterSystemRecorderExports();
    ASSERT_TRUE(LoadDynamicAPIs());
    // Set before the sink is installed, so the first captured line already has a vector to go to.
    g_lines = &lines_;
    previous_ = SetLogSink(Capture, nullptr, &previousContext_);
  }
  void TearDown() override {
    // The earlier sink is put back before g_lines is cleared and before lines_ dies with the
    // fixture, so no later line is sent to a vector that is gone.
    SetLogSink(previous_, previousContext_);
    g_lines = nullptr;
    EXPECT_EQ(recorders_.OpenServiceHandles(), 0u) << "every handle is closed before the call answers";
    FreeDynamicAPIs();
  }
  // Matches a part anywhere inside a line, so text around the expected words does not matter.
  bool Logged(const std::string& part) const {
    for (const std::string& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  plat::testing::ScopedSystemRecorders recorders_;
  std::vector<std::string> lines_;
  LogSink previous_ = nullptr;
  void* previousContext_ = nullptr;
};

TEST_F(ServiceCalls, AnswersOfTheRecorder) {
  // Asking for a state that already holds counts as success: stopping a stopped service and
  // starting a running one both give 1. Stopping or removing a missing service also gives 1, and
  // none of these four calls logs anything.
  recorders_.PreloadService("Stopped", false);
  recorders_.PreloadService("Running", true);
  EXPECT_EQ(StopService("Stopped"), 1);
  EXPECT_EQ(StartService("Running"), 1);
  EXPECT_EQ(UninstallService("Missing"), 1);
  EXPECT_EQ(StopService("Missing"), 1);
  // The streamed front() is evaluated only when the expectation fails, which means that the vector
  // holds at least one line.
  EXPECT_TRUE(lines_.empty()) << lines_.front();
  // A missing service cannot be started: the open failure is logged.
  EXPECT_EQ(StartService("Missing"), 0);
  // 1060 is ERROR_SERVICE_DOES_NOT_EXIST.
  EXPECT_TRUE(Logged("StartService: xOpenService [FAILED] \"Missing\", Error: 1060"));

  // InstallService answers with an error code, where 0 is success, unlike the other three calls,
  // whose success is 1. The 1073 in the log line is the same ERROR_SERVICE_EXISTS.
  EXPECT_EQ(InstallService("Running", "Running Service", "C:\\app\\svc.exe"), ERROR_SERVICE_EXISTS);
  EXPECT_TRUE(Logged("InstallService: Path: \"C:\\app\\svc.exe\", Name: \"Running\", DisplayName: \"Running "
                     "Service\", Result: 1073"));
  // Without the right to install (the recorder's default) the error comes back.
  EXPECT_EQ(InstallService("New", "New", "C:\\app\\svc.exe"), ERROR_ACCESS_DENIED);
}

TEST_F(ServiceCalls, LifeCycleActsOnTheRecordsOnly) {
  // Needed before the install: the recorder otherwise refuses creation with ERROR_ACCESS_DENIED,
  // as the test above shows.
  recorders_.AcceptServiceCreation(true);
  EXPECT_EQ(InstallService("Qor", "Qor Service", "C:\\app\\svc.exe"), 0u);
  EXPECT_EQ(recorders_.ServiceState("Qor"), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(StartService("Qor"), 1);
  EXPECT_EQ(recorders_.ServiceState("Qor"), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(StopService("Qor"), 1);
  EXPECT_EQ(recorders_.ServiceState("Qor"), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(UninstallService("Qor"), 1);
  // 0 means that the record is gone. It cannot be mistaken for a stopped service, because
  // SERVICE_STOPPED is 1.
  EXPECT_EQ(recorders_.ServiceState("Qor"), 0u);
  EXPECT_TRUE(lines_.empty());

  // The access each call asks for.
  std::vector<std::pair<std::string, DWORD>> asked;
  for (const auto& c : recorders_.ServiceCalls())
    if (c.call == "OpenServiceA" || c.call == "CreateServiceA" || c.call == "OpenSCManagerA")
      asked.emplace_back(c.call, c.access);
  // Four pairs in the order install, start, stop, uninstall, each a manager open followed by the
  // service itself. Comparing whole vectors fixes the order and the count as well as the rights,
  // so a call that asked for wider access or opened the manager twice would fail here.
  const std::vector<std::pair<std::string, DWORD>> expected = {
      {"OpenSCManagerA", SC_MANAGER_CREATE_SERVICE}, {"CreateServiceA", SERVICE_ALL_ACCESS},
      {"OpenSCManagerA", SC_MANAGER_CONNECT},        {"OpenServiceA", SERVICE_START},
      {"OpenSCManagerA", SC_MANAGER_CONNECT},        {"OpenServiceA", SERVICE_STOP},
      {"OpenSCManagerA", SC_MANAGER_CONNECT},        {"OpenServiceA", SERVICE_DELETE_ACCESS | SERVICE_QUERY_STATUS}};
  EXPECT_EQ(asked, expected);
}

TEST_F(ServiceCalls, MissingEntryPointsFailWithoutACall) {
  // Undoes the load from SetUp. TearDown frees once more afterwards, so FreeDynamicAPIs has to
  // stand being called twice in a row.
  FreeDynamicAPIs();
  EXPECT_EQ(InstallService("Qor", "Qor", "C:\\x.exe"), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(StartService("Qor"), 0);
  EXPECT_TRUE(recorders_.ServiceCalls().empty());
}

TEST(ProcessList, WalksToTheEndThenReportsIt) {
  // The enumerator starts as a zeroed heap block, not through a constructor, and is given back
  // through ProcessEnumFree at the end.
  auto* e = static_cast<ProcessEnumerator*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ProcessEnumerator)));
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(ProcessEnumLoadToolhelp(e));
  // The id lies above 4194304, the ceiling Linux sets for process ids, so no real process can
  // share it. The fake has to exist before the enumeration takes its list.
  plat::testing::ScopedFakeProcess fake(4194400, "qorhs-fake.exe");
  ProcessList* list = EnumRunningProcesses(e);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(e->state, kProcessListOk);
  bool sawFake = false, sawSelf = false;
  int status = -1;
  ProcessEntry entry{};
  std::size_t walked = 0;
  // Each true answer fills entry and sets status to kProcessListOk. The call that returns false
  // sets the end status, which is checked after the loop.
  while (NextProcessEntry(list, &status, &entry)) {
    EXPECT_EQ(status, kProcessListOk);
    // Id and name have to match in the same entry, and the flag stays set once it has been found.
    sawFake = sawFake || (entry.pid == 4194400 && std::strcmp(entry.name, "qorhs-fake.exe") == 0);
    sawSelf = sawSelf || entry.pid == GetCurrentProcessId();
    ++walked;
  }
  EXPECT_EQ(status, kProcessListEnd);
  EXPECT_EQ(walked, ProcessListCount(list));
  // Asking again past the end repeats the end status and does not start over.
  EXPECT_FALSE(NextProcessEntry(list, &status, &entry));
  EXPECT_EQ(status, kProcessListEnd);
  EXPECT_TRUE(sawFake);
  EXPECT_TRUE(sawSelf);
  ProcessListFree(list);
  // A null list is told apart from a finished one by its own status.
  EXPECT_FALSE(NextProcessEntry(nullptr, &status, &entry));
  EXPECT_EQ(status, kProcessListBeyond);

  // No entry points loaded: the enumeration fails with 4.
  ProcessEnumFreeModules(e);
  // The enumerator itself stays allocated and is used again. The failed enumeration still returns
  // a list, empty but not null, which has to be freed like a full one, so callers must look at
  // e->state.
  ProcessEnumClear(e);
  list = EnumRunningProcesses(e);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(e->state, kProcessListFailed);
  EXPECT_EQ(ProcessListCount(list), 0u);
  ProcessListFree(list);
  ProcessEnumFree(e);
}

TEST(ReadHandleRetry, EndsOnAnInvalidHandleAndAfterItsBound) {
  std::vector<char> buffer(65536);
  // Starts at 77 so that the 0 expected below proves that the failing call wrote the count. The
  // last error is cleared for the same reason: the code read afterwards cannot be left over.
  DWORD got = 77;
  SetLastError(0);
  EXPECT_FALSE(ReadHandleRetry(buffer.data(), INVALID_HANDLE_VALUE, &got));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(got, 0u);
  // A null handle with an explicit bound must also come back with false.
  EXPECT_FALSE(ReadHandleRetry(buffer.data(), nullptr, &got, 1000000));
}

// ---- devices ----

plat::testing::PreloadedUsbDevice Stick() {
  // The numeric fields repeat what the instance id says, 0781 and 5567. Version and release are
  // binary-coded decimal, so 0x0200 reads as 2.00 and 0x0126 as 1.26.
  plat::testing::PreloadedUsbDevice d;
  d.instanceId = "USB\\VID_0781&PID_5567\\4C530001230517111234";
  d.driverKey = "{36fc9e60-c465-11cf-8056-444553540000}\\0012";
  d.usbVersion = 0x0200;
  d.vendor = 0x0781;
  d.product = 0x5567;
  d.release = 0x0126;
  d.hubInstanceId = "USB\\ROOT_HUB20\\4&1B2C3D4E&0";
  d.port = 3;
  d.hubPorts = 6;
  d.driveLetter = 'E';
  d.diskNumber = 1;
  return d;
}

class UsbLookup : public ::testing::Test {
 protected:
  // Two tests point the variable at their own tree after this set-up has run, so the lookup has to
  // read it when it is called and not keep the value from loading.
  void SetUp() override {
    // The machine's own device tree stays out unless a test writes one.
    setenv("QORHS_SYSFS_ROOT", "/nonexistent/qorhs-sysfs", 1);
    FreeDynamicAPIs();
    plat::RegisterSystemRecorderExports();
    ASSERT_TRUE(LoadDynamicAPIs());
  }
  void TearDown() override {
    EXPECT_EQ(recorders_.OpenDeviceObjects(), 0u) << "every list and device handle is released";
    FreeDynamicAPIs();
    // The environment belongs to the whole process, so a value left here would reach later tests.
    unsetenv("QORHS_SYSFS_ROOT");
  }
  plat::testing::ScopedSystemRecorders recorders_;
};

// A device tree shaped as the kernel's: the block device of the file system
// behind the drive root (its major:minor link under dev/block) hangs, as
// partition sdb1 of disk sdb, on a USB stick on port 3 of a hub on port 1 of
// root hub usb2. Without the stick's directory in between it is a disk on a
// controller.
std::string WriteDeviceTree(const std::string& root, bool onUsb) {
  // The link must carry the device number of the file system that really lies behind E:, so the
  // host path is resolved and its st_dev taken.
  std::string host;
  EXPECT_EQ(plat::fs::ToHostPath("E:\\", &host), 0u);
  struct stat st {};
  EXPECT_EQ(::stat(host.c_str(), &st), 0);
  // A tree left by an earlier run would make create_symlink throw, because the link would already
  // exist.
  std::filesystem::remove_all(root);
  auto put = [](const std::string& dir, std::initializer_list<std::pair<const char*, const char*>> values) {
    std::filesystem::create_directories(dir);
    for (const auto& v : values) std::ofstream(dir + "/" + v.first) << v.second << "\n";
  };
  const std::string bus = root + "/devices/pci0000:00/0000:00:14.0/usb2";
  // Both hubs carry maxchild, their port count, and the stick has none.
  put(bus, {{"idVendor", "1d6b"}, {"idProduct", "0002"}, {"busnum", "2"}, {"devnum", "1"}, {"maxchild", "4"}});
  const std::string hub = bus + "/2-1";
  put(hub, {{"idVendor", "05e3"}, {"idProduct", "0608"}, {"busnum", "2"}, {"devnum", "2"}, {"maxchild", "4"},
            {"version", " 2.00"}});
  // The name is the route to the device: bus 2, port 1 of the root hub, then port 3 of the hub.
  // The tests expect that last 3 as the port.
  const std::string stick = hub + "/2-1.3";
  put(stick, {{"idVendor", "0781"}, {"idProduct", "5567"}, {"bcdDevice", "0126"}, {"busnum", "2"}, {"devnum", "5"},
              {"version", " 2.00"}});
  // The USB directories are written in both cases. Only the place of the disk changes, so a lookup
  // has to climb from the block device and not just find a stick somewhere in the tree.
  const std::string above = onUsb ? stick + "/2-1.3:1.0" : root + "/devices/pci0000:00/0000:00:17.0/ata1";
  const std::string block = above + "/host6/target6:0:0/6:0:0:0/block/sdb/sdb1";
  std::filesystem::create_directories(block);
  std::filesystem::create_directories(root + "/dev/block");
  // Named as major:minor; a device with major 8 and minor 17 would get dev/block/8:17.
  std::filesystem::create_symlink(block, root + "/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                                std::to_string(minor(st.st_dev)));
  return root;
}

TEST_F(UsbLookup, StickGivesItsDescriptorAndPort) {
  recorders_.PreloadFixedDisk({'C', 0});
  recorders_.PreloadDevice(Stick());
  // A second device on the same hub with its own id, key and port but no drive letter, so taking
  // whichever device comes first is not enough.
  plat::testing::PreloadedUsbDevice other = Stick();
  other.instanceId = "USB\\VID_046D&PID_C52B\\5&2A3B";
  other.driverKey = "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}\\0003";
  other.port = 1;
  other.driveLetter = 0;
  recorders_.PreloadDevice(other);

  UsbDeviceInfo info{};
  ASSERT_EQ(GetUSBVolumeInfo(&info, 'E'), 1);
  EXPECT_EQ(info.vendor, 0x0781);
  EXPECT_EQ(info.product, 0x5567);
  EXPECT_EQ(info.usbVersion, 0x0200);
  EXPECT_EQ(info.release, 0x0126);
  EXPECT_EQ(info.port, 3u);
  EXPECT_STREQ(info.instanceId, "USB\\VID_0781&PID_5567\\4C530001230517111234");
  EXPECT_STREQ(info.driverKey, "{36fc9e60-c465-11cf-8056-444553540000}\\0012");
  // The path is the hub's instance id with its backslashes turned into '#', the device prefix in
  // front and the interface class of USB hubs behind.
  EXPECT_STREQ(info.hubPath, "\\\\.\\USB#ROOT_HUB20#4&1B2C3D4E&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}");
  EXPECT_EQ(USBGetHubPortCount(info.hubPath), 6u);
  // The device type, 7 for a disk, sits in the upper 16 bits and the disk number in the lower
  // ones: 7 * 65536 + 1 = 458753. Failure is -1.
  EXPECT_EQ(GetStorageDeviceNumber("\\\\.\\E:"), (7 << 16) + 1);

  // A fixed internal disk, a letter without a disk, an empty port.
  EXPECT_EQ(GetUSBVolumeInfo(&info, 'C'), 0);
  EXPECT_EQ(GetUSBVolumeInfo(&info, 'Q'), 0);
  EXPECT_EQ(GetStorageDeviceNumber("\\\\.\\Q:"), -1);
  EXPECT_EQ(USBGetConnectionDriverKeyName(info.hubPath, 2), "");
  EXPECT_EQ(GetUSBDeviceInstanceIdByDriverKey("{745a17a0-74d3-11d0-b6fe-00a0c90f57da}\\0003"),
            "USB\\VID_046D&PID_C52B\\5&2A3B");
  // One character short of the other device's key, so a prefix must not count as a match.
  EXPECT_EQ(GetUSBDeviceInstanceIdByDriverKey("{745a17a0-74d3-11d0-b6fe-00a0c90f57da}\\000"), "");
  // Only USB instance ids are looked for.
  EXPECT_FALSE(FindUSBDeviceOnHub(&info, "PCI\\VEN_8086", info.hubPath));
}

TEST_F(UsbLookup, VolumeOnAUsbDiskOfTheMachineIsReadFromItsDeviceTree) {
  const std::string root = WriteDeviceTree(::testing::TempDir() + "qorhs-sysfs-usb", true);
  setenv("QORHS_SYSFS_ROOT", root.c_str(), 1);
  UsbDeviceInfo info{};
  // No device is preloaded here, so these values can come only from the tree: bcdDevice "0126" is
  // read as hexadecimal and version " 2.00" becomes 0x0200.
  ASSERT_EQ(GetUSBVolumeInfo(&info, 'E'), 1);
  EXPECT_EQ(info.vendor, 0x0781);
  EXPECT_EQ(info.product, 0x5567);
  EXPECT_EQ(info.release, 0x0126);
  EXPECT_EQ(info.usbVersion, 0x0200);
  EXPECT_EQ(info.port, 3u);
  // The last part of the id is the directory name 2-1.3, and the hub path below uses 2-1 in the
  // same way.
  EXPECT_STREQ(info.instanceId, "USB\\VID_0781&PID_5567\\2-1.3");
  EXPECT_STREQ(info.hubPath, "\\\\.\\USB#VID_05E3&PID_0608#2-1#{f18a0e88-c30c-11d0-8815-00a0c906bed8}");
  EXPECT_EQ(USBGetHubPortCount(info.hubPath), 4u);
}

TEST_F(UsbLookup, VolumeOnADiskOfTheMachineWithoutUsbAnswersNothing) {
  const std::string root = WriteDeviceTree(::testing::TempDir() + "qorhs-sysfs-ata", false);
  setenv("QORHS_SYSFS_ROOT", root.c_str(), 1);
  UsbDeviceInfo info{};
  EXPECT_EQ(GetUSBVolumeInfo(&info, 'E'), 0);
  EXPECT_EQ(GetStorageDeviceNumber("\\\\.\\E:"), -1);
}

TEST_F(UsbLookup, TextsLongerThanTheirFieldsAreNeverOverrun) {
  const std::string hub = "\\\\.\\USB#ROOT_HUB20#4&1B2C3D4E&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
  // A driver key of 300 characters does not fit the 260 of the property
  // read: the device is not found. One of 259 fits and is kept whole.
  for (const std::size_t length : {300u, 259u}) {
    // A fresh recorder for each pass, so the device of the first pass is not there in the second.
    plat::testing::ScopedSystemRecorders recorders;
    plat::testing::PreloadedUsbDevice d = Stick();
    d.driverKey = std::string(length, 'k');
    // 1004 characters with the prefix, which must come back whole when the device is found.
    d.instanceId = "USB\\" + std::string(1000, 'i');
    recorders.PreloadDevice(d);
    UsbDeviceInfo info{};
    // 259 characters and the terminator fill the 260 exactly.
    EXPECT_EQ(FindUSBDeviceOnHub(&info, d.instanceId.c_str(), hub.c_str()), length < 260) << length;
    if (length < 260) {
      EXPECT_EQ(std::string(info.driverKey), d.driverKey);
      EXPECT_EQ(std::string(info.instanceId), d.instanceId);
    }
  }
}

TEST_F(UsbLookup, NothingWithoutTheConfigurationManager) {
  // The stick is present, so the 0 below comes from the missing entry points and not from an empty
  // table.
  recorders_.PreloadDevice(Stick());
  FreeDynamicAPIs();
  UsbDeviceInfo info{};
  EXPECT_EQ(GetUSBVolumeInfo(&info, 'E'), 0);
}

// ---- firewall ----

TEST(Firewall, UnreachableFirewallFails) {
  plat::testing::ScopedSystemRecorders recorders;
  // The request list is cleared separately because it is not part of the recorder object. Without
  // this, counts from another test could show up here.
  plat::testing::ClearNetAdminRequests();
  EXPECT_FALSE(RegisterToSystemFirewall("C:\\apps\\hello.exe", "Hello", true));
  EXPECT_TRUE(recorders.AuthorizedPrograms().empty());
}

TEST(Firewall, AuthorisesOnceAndLeavesTheFirewallOn) {
  // Starting with the firewall off and then on shows that registration leaves it on either way.
  for (const bool on : {false, true}) {
    plat::testing::ScopedSystemRecorders recorders;
    plat::testing::ClearNetAdminRequests();
    recorders.EnableFirewallRecorder(on);
    EXPECT_TRUE(RegisterToSystemFirewall("C:\\apps\\hello.exe", "Hello", true));
    // The second call finds the program already authorised and answers true without another
    // request, so the count below stays at one.
    EXPECT_TRUE(RegisterToSystemFirewall("C:\\apps\\hello.exe", "Hello", true));
    EXPECT_TRUE(recorders.FirewallOn());
    ASSERT_EQ(plat::testing::FirewallRequests().size(), 1u) << "one authorisation";
    EXPECT_EQ(plat::testing::FirewallRequests()[0].name, "Hello");
    EXPECT_EQ(recorders.AuthorizedPrograms().size(), 1u);
    EXPECT_TRUE(RegisterToSystemFirewall("C:\\apps\\hello.exe", "Hello", false));
    EXPECT_TRUE(recorders.AuthorizedPrograms().empty());
    EXPECT_TRUE(recorders.FirewallOn());
    // The registration opens the web port once, whether it added or removed.
    EXPECT_EQ(recorders.OpenPorts(), std::vector<std::string>{"80/6 WWW"});
    plat::testing::ClearNetAdminRequests();
  }
}

TEST(Firewall, WebPortOpensOnceUnderItsName) {
  {
    plat::testing::ScopedSystemRecorders recorders;
    // The return value says whether the question could be answered, and the argument carries the
    // answer itself.
    bool open = true;
    EXPECT_FALSE(IsWebPortOpen(&open));
    EXPECT_FALSE(FirewallOpenWebPort());
  }
  plat::testing::ScopedSystemRecorders recorders;
  recorders.EnableFirewallRecorder(true);
  // Starts as true so that the false expected below must have been written by the call.
  bool open = true;
  ASSERT_TRUE(IsWebPortOpen(&open));
  EXPECT_FALSE(open);
  EXPECT_TRUE(FirewallOpenWebPort());
  EXPECT_TRUE(FirewallOpenWebPort());
  // Port 80, protocol 6, which is TCP, and the name of the entry.
  EXPECT_EQ(recorders.OpenPorts(), std::vector<std::string>{"80/6 WWW"});
  ASSERT_TRUE(IsWebPortOpen(&open));
  EXPECT_TRUE(open);
}

}  // namespace system_services_test
}  // namespace
