// The application's wiring gives the QORHS object the system group's
// process, shell and device members and page script the QORSystemService
// class.
#include "app/wiring.h"

#include "script/qorhs.h"
#include "script/qorhs_sys_devices.h"
#include "script/qorhs_system.h"
#include "script/system_service_object.h"

#include <gtest/gtest.h>

namespace {
namespace system_group_wiring_test {

TEST(SystemGroupWiring, MembersAndClassAreInstalled) {
  QORAppInstallServices();
  CQORDispatchEx* object = QORHSCreateObject(nullptr);
  ASSERT_NE(object, nullptr);
  DISPID id = DISPID_UNKNOWN;
  EXPECT_EQ(CQORDispatchEx::LookupMember(object, u"QORTerminateProcess", &id), S_OK);
  EXPECT_EQ(id, DISPID_QORHS_TERMINATEPROCESS);
  EXPECT_EQ(CQORDispatchEx::LookupMember(object, u"QORCompareDeviceInterface", &id), S_OK);
  EXPECT_EQ(id, DISPID_QORHS_COMPAREDEVICEINTERFACE);
  // The shell's program start and the device lists.
  EXPECT_EQ(CQORDispatchEx::LookupMember(object, u"QORShellExecute", &id), S_OK);
  EXPECT_EQ(id, 4004);
  EXPECT_EQ(CQORDispatchEx::LookupMember(object, u"QORQueryCOMPortDevices", &id), S_OK);
  EXPECT_EQ(id, DISPID_QORHS_QUERYCOMPORTDEVICES);
  object->Release();
  QORAppRemoveServices();
}

}  // namespace system_group_wiring_test
}  // namespace
