// A socket handed to script as a handle object (kind 1) closes with it.
#include <gtest/gtest.h>
#include <plat/ole.h>
#include <plat/winsock.h>

#include "htmlhost/members/system_sharing.h"
#include "script/dispatch.h"
#include "script/handle_object.h"

namespace socket_handle_test {

// Opens a real TCP socket, wraps its number in a handle object and probes it with getsockopt
// before and after that object is released. The test never calls closesocket, so the first probe
// shows the socket was live and the second shows that the release closed it.
TEST(SocketHandle, ClosesWithItsHandleObject) {
  WSADATA data;
  ASSERT_EQ(0, ws::WSAStartup(0x0202, &data));
  ASSERT_EQ(S_OK, CoInitialize(nullptr));
  QORInstallSystemSharingMembers();
  SOCKET s = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(INVALID_SOCKET, s);
  const auto number = ws::SocketNumber(s);
  SharedHandle<DispatchMemberTable> noTable;
  CQORDispatchEx* o = QORCreateHandleObject(nullptr, 0, kQORHandleKindSocket, number,
                                            static_cast<DWORD>(number), noTable);
  ASSERT_NE(nullptr, o);
  int type = 0;
  int len = sizeof type;
  EXPECT_EQ(0, getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len));
  o->Release();
  EXPECT_EQ(SOCKET_ERROR, getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len));
  // The code tells a closed socket from other getsockopt failures, so it is read before any other
  // socket call can replace it.
  EXPECT_EQ(WSAENOTSOCK, ws::WSAGetLastError());
  CoUninitialize();
  ws::WSACleanup();
}

}  // namespace socket_handle_test
