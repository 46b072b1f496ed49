// The device-interface queries over the platform's device table: nothing
// listed, a USB stick's disk and a fixed disk, a HID device and the volumes
// with their drive letters, and the entry text's fields.
#include "script/qorhs_sys_devices.h"

#include "core/sysprobe.h"
#include "script/qorhs.h"

#include <plat/errors.h>
#include <plat/sysrec.h>
#include <plat/testing/sysrec.h>
#include <plat/volume.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace qorhs_sys_devices_test {

// The member's array, its elements as texts joined by "|".
std::string Query(CQORDispatchEx* object, DISPID id, UINT count = 1) {
  // Value-initialising the vector zero-fills each VARIANT, so setting vt to VT_I4 below makes each
  // argument the integer 0. count only varies how many are sent, which is how the callers provoke
  // DISP_E_BADPARAMCOUNT.
  std::vector<VARIANT> args(count);
  for (VARIANT& v : args) {
    VariantInit(&v);
    v.vt = VT_I4;
  }
  // data() on an empty vector need not be null, so a call without arguments passes nullptr
  // explicitly beside the count of 0.
  DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr, count, 0};
  VARIANT result;
  VariantInit(&result);
  const HRESULT hr = QORHSInvokeDeviceQueries(object, id, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
  // A refusal comes back as "hr " plus the decimal HRESULT. It therefore cannot be mistaken for an
  // array's text, and callers compare one string in either case.
  if (hr != S_OK) return "hr " + std::to_string(hr);
  std::string text;
  // A result of another type leaves the text empty, which matches none of the expected answers, so
  // a wrong result type shows up as a mismatch.
  if (result.vt == (VT_ARRAY | VT_VARIANT)) {
    VARIANT* items = static_cast<VARIANT*>(result.parray->pvData);
    for (ULONG i = 0; i < result.parray->rgsabound[0].cElements; ++i) {
      // Each element is converted into a separate BSTR, so the numeric status and the entry texts
      // read alike. The array keeps its own elements, and the copy is cleared on each pass.
      VARIANT as;
      VariantInit(&as);
      VariantChangeType(&as, &items[i], 0, VT_BSTR);
      std::string item;
      // Wide characters are narrowed one by one, which is lossless for the ASCII paths and ids
      // used here. The loop ends at the first NUL and also accepts a null BSTR.
      for (const WCHAR* c = as.bstrVal; c != nullptr && *c != 0; ++c) item += static_cast<char>(*c);
      text += (i ? "|" : "") + item;
      VariantClear(&as);
    }
  }
  // Clearing the result destroys the array together with the BSTRs in it. The items pointer is
  // dead from here on.
  VariantClear(&result);
  return text;
}

// Gives each case an empty device table and a fresh object, with the dynamically loaded functions
// bound to the recorder. TearDown also checks that a query has closed what it opened, so a handle
// leak fails even a case whose answers were right.
class DeviceQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: functions loaded earlier are dropped first, then the recorder's exports
    // are registered, and only then does loading look the functions up. Registering after the load
    // would come too late for that lookup.
    FreeDynamicAPIs();
    plat::RegisterSystemRecorderExports();
    ASSERT_TRUE(LoadDynamicAPIs());
    object_ = QORHSCreateObject(nullptr);
    ASSERT_NE(object_, nullptr);
  }
  void TearDown() override {
    // TearDown runs even when an ASSERT in SetUp has failed, so object_ can still be null here.
    if (object_ != nullptr) object_->Release();
    EXPECT_EQ(recorders_.OpenDeviceObjects(), 0u) << "every list and device handle is released";
    FreeDynamicAPIs();
  }
  // As a member it is built before SetUp and destroyed after TearDown, so the table exists for the
  // whole case and the handle count can still be read at the end.
  plat::testing::ScopedSystemRecorders recorders_;
  CQORDispatchEx* object_ = nullptr;
};

TEST_F(DeviceQueries, NothingListedGivesNotFound) {
  // The query ids are consecutive, so the loop covers the whole group. "104" without a "|" means
  // the array holds the status alone and no entry follows it.
  for (DISPID id = DISPID_QORHS_QUERYHIDEVICES; id <= DISPID_QORHS_QUERYCOMPORTDEVICES; ++id) {
    EXPECT_EQ(Query(object_, id), "104") << id;
  }
  // Exactly one argument is accepted: none is too few and two are too many. The id just past the
  // range gets DISP_E_MEMBERNOTFOUND instead, which keeps "not my member" apart from "called
  // wrongly".
  EXPECT_EQ(Query(object_, DISPID_QORHS_QUERYHIDEVICES, 0), "hr " + std::to_string(DISP_E_BADPARAMCOUNT));
  EXPECT_EQ(Query(object_, DISPID_QORHS_QUERYCOMPORTDEVICES, 2), "hr " + std::to_string(DISP_E_BADPARAMCOUNT));
  EXPECT_EQ(Query(object_, DISPID_QORHS_QUERYCOMPORTDEVICES + 1), "hr " + std::to_string(DISP_E_MEMBERNOTFOUND));
}

// The first element is the status, 0 for success, and each further element is one device. An entry
// starts with its index and the two halves of the storage number, so "1, 7, 1" is entry 1, upper
// half 7, disk number 1. Path, parent id, instance id and USB location follow.
TEST_F(DeviceQueries, DisksWithTheirUsbLocation) {
  recorders_.PreloadFixedDisk({'C', 0});
  plat::testing::PreloadedUsbDevice stick;
  stick.instanceId = "USB\\VID_0781&PID_5567\\4C530001230517111234";
  stick.driverKey = "{36fc9e60-c465-11cf-8056-444553540000}\\0012";
  stick.vendor = 0x0781;
  stick.product = 0x5567;
  stick.hubInstanceId = "USB\\ROOT_HUB20\\4&1B2C3D4E&0";
  // The port becomes the last part of the location text, the "\3" after the hub path in the
  // expected entry.
  stick.port = 3;
  stick.driveLetter = 'E';
  stick.diskNumber = 1;
  recorders_.PreloadDevice(stick);
  // The fixed disk hangs on a controller: no USB location, and the table
  // has no hardware id for it. The stick's disk gets "<hub path>\\<port>".
  EXPECT_EQ(Query(object_, DISPID_QORHS_QUERYHIDEVICES + 1),
            "0|"
            "0, 7, 0, \"\\\\?\\scsi#disk#0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\", "
            "\"PCI\\VEN_8086&DEV_2922\\3&11583659&0&FA\", \"SCSI\\DISK&VEN_ATA\\0\", \"\", \"\", \"\", 0, "
            "\"\", \"\", \"\"|"
            "1, 7, 1, \"\\\\?\\usbstor#disk#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\", "
            "\"USB\\VID_0781&PID_5567\\4C530001230517111234\", \"USBSTOR\\DISK&VEN_QORHS\\1\", "
            "\"\\\\.\\USB#ROOT_HUB20#4&1B2C3D4E&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}\\3\", \"\", \"\", 0, "
            "\"\", \"\", \"\"");
  // Without the configuration manager there are no parents and no location.
  FreeDynamicAPIs();
  // The device is still listed after the functions are gone, only with less detail. A search for a
  // fragment is used because just the fields around the instance id matter: the location and the
  // field after it must both be empty.
  const std::string bare = Query(object_, DISPID_QORHS_QUERYHIDEVICES + 1);
  EXPECT_NE(bare.find("\"USBSTOR\\DISK&VEN_QORHS\\1\", \"\", \"\""), std::string::npos) << bare;
  EXPECT_EQ(bare.find("ROOT_HUB20"), std::string::npos) << bare;
  // The other classes have no devices in the table.
  for (DISPID id : {22002, 22003, 22004, 22005, 22007, 22008, 22009, 22010, 22011}) {
    EXPECT_EQ(Query(object_, id), "104") << id;
  }
}

// One table with a fixed disk, a HID device and a stick shows that each query picks out its own
// kind: the mouse does not appear among the disks, and the disks do not appear among the HID
// devices.
TEST_F(DeviceQueries, HidDeviceDiskAndVolumeOnAStick) {
  recorders_.PreloadFixedDisk({'C', 0});
  plat::testing::PreloadedUsbDevice mouse;
  mouse.instanceId = "USB\\VID_046D&PID_C52B\\5&2F1A&0&2";
  mouse.driverKey = "{36fc9e60-c465-11cf-8056-444553540000}\\0007";
  // These three values end the HID entry in decimal: 0x046D is 1133, 0xC52B is 50475 and 0x1201 is
  // 4609.
  mouse.vendor = 0x046D;
  mouse.product = 0xC52B;
  mouse.release = 0x1201;
  mouse.hubInstanceId = "USB\\ROOT_HUB20\\4&1B2C3D4E&0";
  // Both devices hang on the same hub, so only the port tells their locations apart: "\2" for the
  // mouse and "\3" for the stick. A location taken from the wrong device would show.
  mouse.port = 2;
  mouse.hid = true;
  recorders_.PreloadDevice(mouse);
  plat::testing::PreloadedUsbDevice stick;
  stick.instanceId = "USB\\VID_0781&PID_5567\\4C530001230517111234";
  stick.driverKey = "{36fc9e60-c465-11cf-8056-444553540000}\\0012";
  stick.vendor = 0x0781;
  stick.product = 0x5567;
  stick.hubInstanceId = "USB\\ROOT_HUB20\\4&1B2C3D4E&0";
  stick.port = 3;
  // The letter is given in lower case on purpose: the volume entry must still read "E:\".
  stick.driveLetter = 'e';
  stick.diskNumber = 1;
  recorders_.PreloadDevice(stick);
  // The hub path follows from hubInstanceId: each backslash becomes '#', "\\.\" goes in front, and
  // '#' with the hub's interface class goes behind. The letter case of the id is kept.
  const std::string hub = "\\\\.\\USB#ROOT_HUB20#4&1B2C3D4E&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";

  // HID: no storage number, the USB location, and vendor, product and
  // version appended.
  EXPECT_EQ(Query(object_, DISPID_QORHS_QUERYHIDEVICES),
            "0|"
            "0, 65535, 65535, \"\\\\?\\hid#vid_046d&pid_c52b#2&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}\", "
            "\"USB\\VID_046D&PID_C52B\\5&2F1A&0&2\", \"HID\\VID_046D&PID_C52B\\2&0000\", \"" +
                hub + "\\2\", \"\", \"\", 0, \"\", \"\", \"\", 1133, 50475, 4609");
  // The stick's disk, beside the fixed one.
  EXPECT_EQ(Query(object_, DISPID_QORHS_QUERYHIDEVICES + 1),
            "0|"
            "0, 7, 0, \"\\\\?\\scsi#disk#0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\", "
            "\"PCI\\VEN_8086&DEV_2922\\3&11583659&0&FA\", \"SCSI\\DISK&VEN_ATA\\0\", \"\", \"\", \"\", 0, "
            "\"\", \"\", \"\"|"
            "1, 7, 1, \"\\\\?\\usbstor#disk#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\", "
            "\"USB\\VID_0781&PID_5567\\4C530001230517111234\", \"USBSTOR\\DISK&VEN_QORHS\\1\", \"" +
                hub + "\\3\", \"\", \"\", 0, \"\", \"\", \"\"");
  // Volumes: the USB location of the stick (found through the volume's
  // grandparent), the drive root and its DOS device name appended.
  EXPECT_EQ(Query(object_, 22006),
            "0|"
            "0, 7, 0, \"\\\\?\\storage#volume#0&1#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}\", "
            "\"SCSI\\DISK&VEN_ATA\\0\", \"STORAGE\\VOLUME\\0&1\", \"\", \"\", \"\", 0, \"\", \"\", \"\", "
            "\"C:\\\", \"\\Device\\HarddiskVolume1\"|"
            "1, 7, 1, \"\\\\?\\storage#volume#1&1#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}\", "
            "\"USBSTOR\\DISK&VEN_QORHS\\1\", \"STORAGE\\VOLUME\\1&1\", \"" +
                hub + "\\3\", \"\", \"\", 0, \"\", \"\", \"\", \"E:\\\", \"\\Device\\HarddiskVolume2\"");
  // Filling the table with three kinds of device must not make any other class answer. 22006 is
  // left out because it is the volume query checked above.
  for (DISPID id : {22002, 22003, 22004, 22005, 22007, 22008, 22009, 22010, 22011}) {
    EXPECT_EQ(Query(object_, id), "104") << id;
  }
  // Without the volume-name lookup no volume has a letter: none is listed,
  // while the HID device stays (without its USB location).
  FreeDynamicAPIs();
  EXPECT_EQ(Query(object_, 22006), "104");
  // Location, object name and class are the three empty texts after the instance id. Vendor,
  // product and version are still filled in, so they do not depend on the functions just freed.
  const std::string bare = Query(object_, DISPID_QORHS_QUERYHIDEVICES);
  EXPECT_NE(bare.find("\"HID\\VID_046D&PID_C52B\\2&0000\", \"\", \"\", \"\", 0, \"\", \"\", \"\", 1133, 50475, 4609"),
            std::string::npos)
      << bare;
}

// Calls the recorder's device functions directly, without the script object, to pin down the
// buffer sizes, error codes and letter-case rules that the queries above build on.
TEST(DeviceRecorder, VolumeNamesDosNamesAndHidAttributes) {
  plat::testing::ScopedSystemRecorders recorders;
  char name[MAX_PATH] = {};
  char dos[MAX_PATH] = {};
  // Nothing preloaded: only the machine's own drive C.
  EXPECT_EQ(plat::devices::LogicalDrives(), GetLogicalDrives());
  // The drive exists but has no entry in the table, so the lookup fails with ERROR_FILE_NOT_FOUND
  // instead of falling back to a real volume name.
  EXPECT_FALSE(plat::devices::VolumeNameForMountPoint("C:\\", name, sizeof name));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(plat::devices::QueryDosDevice("E:", dos, sizeof dos), 0u);

  plat::testing::PreloadedUsbDevice stick;
  stick.instanceId = "USB\\VID_0781&PID_5567\\1";
  stick.driverKey = "{36fc9e60-c465-11cf-8056-444553540000}\\0012";
  stick.hubInstanceId = "USB\\ROOT_HUB20\\4&1";
  stick.driveLetter = 'E';
  // Disk number 2 appears unchanged in the interface paths, as "volume#2&1" and "disk#2", while
  // the DOS device name counts from one and ends in HarddiskVolume3.
  stick.diskNumber = 2;
  recorders.PreloadDevice(stick);
  // Bit 0 stands for drive A, so E is bit 4, which is 0x10. It is added to the machine's own
  // drives and does not replace them.
  EXPECT_EQ(plat::devices::LogicalDrives(), GetLogicalDrives() | 0x10u);
  // The drive root and the volume interface path name the same volume.
  ASSERT_TRUE(plat::devices::VolumeNameForMountPoint("e:\\", name, sizeof name));
  // A copy is needed because the next lookup writes into the same buffer.
  const std::string byRoot = name;
  EXPECT_EQ(byRoot.rfind("\\\\?\\Volume{", 0), 0u) << byRoot;
  EXPECT_EQ(byRoot.back(), '\\');
  // The path is spelled in upper case here and must find the same volume, so letter case does not
  // count. The trailing backslash does, as the next check shows.
  ASSERT_TRUE(plat::devices::VolumeNameForMountPoint(
      "\\\\?\\STORAGE#VOLUME#2&1#{53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}\\", name, sizeof name));
  EXPECT_EQ(std::string(name), byRoot);
  EXPECT_FALSE(plat::devices::VolumeNameForMountPoint(
      "\\\\?\\storage#volume#2&1#{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}", name, sizeof name))
      << "without the trailing backslash";
  // A buffer of exactly the name's length has no room for the closing NUL, so the call fails
  // rather than cutting the name.
  EXPECT_FALSE(plat::devices::VolumeNameForMountPoint("e:\\", name, static_cast<DWORD>(byRoot.size())));
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  // The DOS name is a list: the text, then a second NUL.
  const std::string expected = "\\Device\\HarddiskVolume3";
  // The returned count includes both NULs: the name has 23 characters, so the answer is 25.
  ASSERT_EQ(plat::devices::QueryDosDevice("e:", dos, sizeof dos), expected.size() + 2);
  EXPECT_EQ(std::string(dos), expected);
  EXPECT_EQ(dos[expected.size() + 1], '\0');
  // One byte short: 24 bytes hold the text and one NUL but not the second, so the answer is 0 and
  // the error ERROR_INSUFFICIENT_BUFFER.
  EXPECT_EQ(plat::devices::QueryDosDevice("E:", dos, static_cast<DWORD>(expected.size() + 1)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Drive C still answers as the machine's drive.
  char own[MAX_PATH] = {};
  EXPECT_EQ(plat::devices::QueryDosDevice("C:", dos, sizeof dos), QueryDosDeviceA("C:", own, sizeof own));
  EXPECT_EQ(std::string(dos), std::string(own));

  // HidD_GetAttributes answers HID interfaces only.
  HIDD_ATTRIBUTES a{};
  // The caller states the structure's size before asking for attributes, as the HID call expects.
  a.Size = sizeof a;
  HANDLE disk = plat::devices::OpenDevice("\\\\?\\usbstor#disk#2#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  ASSERT_NE(disk, INVALID_HANDLE_VALUE);
  // The handle is open and valid but belongs to a disk, so the refusal comes from the kind of
  // device and not from a bad handle.
  EXPECT_EQ(HidD_GetAttributes(disk, &a), 0);
  EXPECT_TRUE(plat::devices::CloseDevice(disk));
  EXPECT_EQ(HidD_GetAttributes(disk, &a), 0) << "a closed handle";
  EXPECT_EQ(recorders.OpenDeviceObjects(), 0u);
}

TEST(DeviceEntryText, FieldsInOrderAndCut) {
  QORDeviceEntry e;
  e.index = 2;
  // Two values share this number: the upper 16 bits hold 7 and the lower 16 hold 1, printed as "7,
  // 1" after the index.
  e.storageNumber = (7u << 16) + 1;
  e.path = "\\\\?\\usbstor#disk#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  e.parentId = "USB\\VID_0781&PID_5567\\4C53";
  e.instanceId = "USBSTOR\\DISK\\1";
  e.hardwareId = "\\\\.\\USB#ROOT_HUB20#4&1#{f18a0e88-c30c-11d0-8815-00a0c906bed8}\\3";
  e.objectName = "\\Device\\00000042";
  e.classGuid = "{4d36e967-e325-11ce-bfc1-08002be10318}";
  // Capabilities are printed in decimal, so 0x84 appears as 132.
  e.capabilities = 0x84;
  EXPECT_EQ(QORFormatDeviceEntry(e),
            "2, 7, 1, \"\\\\?\\usbstor#disk#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\", "
            "\"USB\\VID_0781&PID_5567\\4C53\", \"USBSTOR\\DISK\\1\", "
            "\"\\\\.\\USB#ROOT_HUB20#4&1#{f18a0e88-c30c-11d0-8815-00a0c906bed8}\\3\", "
            "\"\\Device\\00000042\", \"{4d36e967-e325-11ce-bfc1-08002be10318}\", 132, \"\", \"\", \"\"");
  // Unknown storage numbers read 65535, 65535; every text stops at 260.
  QORDeviceEntry big;
  // The lengths sit around the limit of 260: 300 is far over, 261 is over by one and 260 fits
  // exactly. The first two are cut to 260 and the third stays whole.
  big.path = std::string(300, 'p');
  big.classGuid = std::string(261, 'g');
  big.instanceId = std::string(260, 'i');
  // The output order is fixed by the format, not by the order of assignment: the unset parent id
  // still takes its place as "" between the path and the instance id.
  EXPECT_EQ(QORFormatDeviceEntry(big), "0, 65535, 65535, \"" + std::string(260, 'p') + "\", \"\", \"" +
                                           std::string(260, 'i') + "\", \"\", \"\", \"" + std::string(260, 'g') +
                                           "\", 0, \"\", \"\", \"\"");
}

}  // namespace qorhs_sys_devices_test
}  // namespace
