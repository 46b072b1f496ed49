// The registered window messages: registered before the entry point, in table
// order from 0xC000, found again by name, and which may come from another
// process.
#include "ui/registered_messages.h"

#include <plat/user.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(RegisteredMessages, AllFortyNineRegisterBeforeMainToStableIds) {
  ASSERT_EQ(kQORMessageCount, 49);
  std::set<std::string> names;
  for (int i = 0; i < kQORMessageCount; ++i) {
    const QORMsg m = static_cast<QORMsg>(i);
    names.insert(QORMessageName(m));
    // Registered by static initialisation, first of all names of the process.
    EXPECT_EQ(QORMessageId(m), 0xC000u + static_cast<UINT>(i)) << QORMessageName(m);
    // Code that registers the name where it uses it gets the same id.
    EXPECT_EQ(RegisterWindowMessageA(QORMessageName(m)), QORMessageId(m));
    EXPECT_EQ(QORMessageOf(QORMessageId(m)), m);
  }
  EXPECT_EQ(names.size(), 49u);
  EXPECT_EQ(std::string(QORMessageName(QORMsg::SystemBroadcast)), "CMSG_QORHSNOTIFY_SYSTEMBROADCAST");
  EXPECT_EQ(std::string(QORMessageName(QORMsg::HelperMessage)), "QORHS Helper Message");
  EXPECT_EQ(std::string(QORMessageName(QORMsg::PipeCommand)), "CIPCMsgBaseOnCommand");
  // Names compare without regard to case.
  EXPECT_EQ(RegisterWindowMessageA("cmsg_qortimer"), QORMessageId(QORMsg::Timer));
  EXPECT_EQ(QORMessageOf(WM_USER), QORMsg::Count);
  EXPECT_EQ(QORMessageOf(RegisterWindowMessageA("RegisteredMessagesTest other")), QORMsg::Count);
  EXPECT_EQ(QORMessageId(QORMsg::Count), 0u);
}

}  // namespace
