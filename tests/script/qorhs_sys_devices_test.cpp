// The device-interface queries over the platform's device table: nothing
// listed, a USB stick's disk and a fixed disk, and the entry text's fields.
#include "script/qorhs_sys_devices.h"

#include "core/sysprobe.h"
#include "script/qorhs.h"

#include <plat/sysrec.h>
#include <plat/testing/sysrec.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace qorhs_sys_devices_test {

// The member's array, its elements as texts joined by "|".
std::string Query(CQORDispatchEx* object, DISPID id, UINT count = 1) {
  std::vector<VARIANT> args(count);
  for (VARIANT& v : args) {
    VariantInit(&v);
    v.vt = VT_I4;
  }
  DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr, count, 0};
  VARIANT result;
  VariantInit(&result);
  const HRESULT hr = QORHSInvokeDeviceQueries(object, id, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
  if (hr != S_OK) return "hr " + std::to_string(hr);
  std::string text;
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
  return text;
}

class DeviceQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    FreeDynamicAPIs();
    plat::RegisterSystemRecorderExports();
    ASSERT_TRUE(LoadDynamicAPIs());
    object_ = QORHSCreateObject(nullptr);
    ASSERT_NE(object_, nullptr);
  }
  void TearDown() override {
    if (object_ != nullptr) object_->Release();
    EXPECT_EQ(recorders_.OpenDeviceObjects(), 0u) << "every list and device handle is released";
    FreeDynamicAPIs();
  }
  plat::testing::ScopedSystemRecorders recorders_;
  CQORDispatchEx* object_ = nullptr;
};

TEST_F(DeviceQueries, NothingListedGivesNotFound) {
  for (DISPID id = DISPID_QORHS_QUERYHIDEVICES; id <= DISPID_QORHS_QUERYCOMPORTDEVICES; ++id) {
    EXPECT_EQ(Query(object_, id), "104") << id;
  }
  EXPECT_EQ(Query(object_, DISPID_QORHS_QUERYHIDEVICES, 0), "hr " + std::to_string(DISP_E_BADPARAMCOUNT));
  EXPECT_EQ(Query(object_, DISPID_QORHS_QUERYCOMPORTDEVICES, 2), "hr " + std::to_string(DISP_E_BADPARAMCOUNT));
  EXPECT_EQ(Query(object_, DISPID_QORHS_QUERYCOMPORTDEVICES + 1), "hr " + std::to_string(DISP_E_MEMBERNOTFOUND));
}

TEST_F(DeviceQueries, DisksWithTheirUsbLocation) {
  recorders_.PreloadFixedDisk({'C', 0});
  plat::testing::PreloadedUsbDevice stick;
  stick.instanceId = "USB\\VID_0781&PID_5567\\4C530001230517111234";
  stick.driverKey = "{36fc9e60-c465-11cf-8056-444553540000}\\0012";
  stick.vendor = 0x0781;
  stick.product = 0x5567;
  stick.hubInstanceId = "USB\\ROOT_HUB20\\4&1B2C3D4E&0";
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
  const std::string bare = Query(object_, DISPID_QORHS_QUERYHIDEVICES + 1);
  EXPECT_NE(bare.find("\"USBSTOR\\DISK&VEN_QORHS\\1\", \"\", \"\""), std::string::npos) << bare;
  EXPECT_EQ(bare.find("ROOT_HUB20"), std::string::npos) << bare;
  // The other classes have no devices in the table.
  for (DISPID id : {22002, 22003, 22004, 22005, 22007, 22008, 22009, 22010, 22011}) {
    EXPECT_EQ(Query(object_, id), "104") << id;
  }
}

TEST(DeviceEntryText, FieldsInOrderAndCut) {
  QORDeviceEntry e;
  e.index = 2;
  e.storageNumber = (7u << 16) + 1;
  e.path = "\\\\?\\usbstor#disk#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  e.parentId = "USB\\VID_0781&PID_5567\\4C53";
  e.instanceId = "USBSTOR\\DISK\\1";
  e.hardwareId = "\\\\.\\USB#ROOT_HUB20#4&1#{f18a0e88-c30c-11d0-8815-00a0c906bed8}\\3";
  e.objectName = "\\Device\\00000042";
  e.classGuid = "{4d36e967-e325-11ce-bfc1-08002be10318}";
  e.capabilities = 0x84;
  EXPECT_EQ(QORFormatDeviceEntry(e),
            "2, 7, 1, \"\\\\?\\usbstor#disk#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}\", "
            "\"USB\\VID_0781&PID_5567\\4C53\", \"USBSTOR\\DISK\\1\", "
            "\"\\\\.\\USB#ROOT_HUB20#4&1#{f18a0e88-c30c-11d0-8815-00a0c906bed8}\\3\", "
            "\"\\Device\\00000042\", \"{4d36e967-e325-11ce-bfc1-08002be10318}\", 132, \"\", \"\", \"\"");
  // Unknown storage numbers read 65535, 65535; every text stops at 260.
  QORDeviceEntry big;
  big.path = std::string(300, 'p');
  big.classGuid = std::string(261, 'g');
  big.instanceId = std::string(260, 'i');
  EXPECT_EQ(QORFormatDeviceEntry(big), "0, 65535, 65535, \"" + std::string(260, 'p') + "\", \"\", \"" +
                                           std::string(260, 'i') + "\", \"\", \"\", \"" + std::string(260, 'g') +
                                           "\", 0, \"\", \"\", \"\"");
}

}  // namespace qorhs_sys_devices_test
}  // namespace
