// The behaviour page application in the built container, headless: its
// page's behaviours report ready, stand in the container's list (a forced
// update reaches each once, a behaviour taken away no more) and answer
// their members through the page's script.
#include <gtest/gtest.h>

#include <string>

#include "app/behavior_page.h"
#include "testing/test_dir.h"

namespace {
namespace behavior_page_test {

TEST(BehaviorPage, HeadlessPageBehavioursAreListedAndAnswerTheirMembers) {
  const std::string dir = qorhs::testing::TestDir();
  ASSERT_NO_FATAL_FAILURE(behavior_page::CopyApplication(dir));
  appcalls::Process app("timeout 60 ./behaviors", dir, dir + "/app.out",
                        {{"XDG_RUNTIME_DIR", dir}, {"QORHS_AUDIO", "render:Out=wav:" + dir + "/speaker.wav"}});
  ASSERT_EQ(app.Wait(70000), 42) << app.Output();
  behavior_page::ExpectPageNotes(behavior_page::ReadNotes(dir));
}

}  // namespace behavior_page_test
}  // namespace
