// The application's wiring gives page script the registry class and the
// service checks the recorder's entry points: an unknown service is
// "stopped" through the loaded pointers, without the 120 of a missing entry.
#include "app/wiring.h"

#include "core/sysprobe.h"
#include "services/system_services.h"

#include <plat/module.h>
#include <plat/sysrec.h>
#include <plat/testing/sysrec.h>

#include <gtest/gtest.h>

namespace {
namespace system_wiring_test {

TEST(SystemWiring, ServiceEntriesAnswerFromTheRecorder) {
  QORAppInstallServices();
  FreeDynamicAPIs();
  ASSERT_TRUE(LoadDynamicAPIs());
  plat::testing::ScopedSystemRecorders recorders;
  recorders.PreloadService("Spooler", true);
  EXPECT_EQ(StopService("Spooler"), 1);
  EXPECT_EQ(recorders.ServiceState("Spooler"), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(StopService("Missing"), 1);
  EXPECT_NE(GetDynamicAPI("CM_Get_Parent"), nullptr);
  DEVINST parent = 0;
  using GetParent = CONFIGRET (*)(DEVINST*, DEVINST, ULONG);
  EXPECT_EQ(reinterpret_cast<GetParent>(GetDynamicAPI("CM_Get_Parent"))(&parent, 1, 0),
            static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));
  FreeDynamicAPIs();
  QORAppRemoveServices();
}

}  // namespace system_wiring_test
}  // namespace
