// The local proxy's request info and head rewriting, and its answers to
// clients whose origin cannot be reached.
#include "services/httpproxy.h"

#include <gtest/gtest.h>
#include <plat/winsock.h>
#include <plat/thread.h>

#include <cstring>
#include <string>

#include "net_fixture.h"

namespace httpproxy_test {

TEST(HttpProxyText, RequestInfo) {
  struct Case {
    const char* head;
    const char* method;
    const char* host;
    int port;
  } cases[] = {
      {"GET http://example.org/x HTTP/1.1\r\nHost: example.org\r\n\r\n", "GET", "example.org", 80},
      {"CONNECT origin.test:8080 HTTP/1.1\r\n\r\n", "CONNECT", "origin.test", 8080},
      {"POST / HTTP/1.1\r\nhost: 127.0.0.1:9000\r\n\r\n", "POST", "127.0.0.1", 9000},
      {"GET http://plain.test:81/a/b HTTP/1.0\r\n\r\n", "GET", "plain.test", 81},
  };
  for (const Case& c : cases) {
    char host[261];
    char method[261];
    int port = 0;
    ASSERT_TRUE(QORHTTPProxyGetRequestInfo(c.head, host, method, &port)) << c.head;
    EXPECT_STREQ(c.method, method) << c.head;
    EXPECT_STREQ(c.host, host) << c.head;
    EXPECT_EQ(c.port, port) << c.head;
  }
  char host[261];
  char method[261];
  int port = 0;
  EXPECT_FALSE(QORHTTPProxyGetRequestInfo("", host, method, &port));
  const std::string longHost = "GET / HTTP/1.1\r\nHost: " + std::string(600, 'h') + "\r\n\r\n";
  EXPECT_TRUE(QORHTTPProxyGetRequestInfo(longHost.c_str(), host, method, &port));
  EXPECT_EQ(260u, strlen(host));
}

TEST(HttpProxyText, ProxyConnectionBecomesConnection) {
  char head[] = "GET http://www.youtube.com/watch HTTP/1.1\r\nProxy-Connection: keep-alive\r\nX: Proxy-Connection:\r\n\r\n";
  ASSERT_TRUE(QORHTTPProxyAdjustRequestMessage(head));
  // No site is special-cased: the request line stays as it came.
  EXPECT_STREQ("GET http://www.youtube.com/watch HTTP/1.1\r\nConnection: keep-alive\r\nX: Connection:\r\n\r\n", head);
  char partial[] = "GET / HTTP/1.1\r\nProxy-Connection: close\r\n";
  EXPECT_FALSE(QORHTTPProxyAdjustRequestMessage(partial));
}

TEST(HttpProxy, UnreachableOriginClosesWithoutAnswer) {
  netfixture::StartSockets();
  const unsigned sockets = plat::net::LiveSockets();
  auto proxy = QORHTTPProxyInitialize(0);
  ASSERT_NE(nullptr, proxy);
  int closedPort = 0;
  SOCKET l = netfixture::Listen(&closedPort);
  closesocket(l);
  netfixture::LogLines log;
  SOCKET c = netfixture::Connect(QORHTTPProxyPort(proxy));
  ASSERT_NE(INVALID_SOCKET, c);
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(closedPort) + "\r\n\r\n";
  ASSERT_TRUE(netfixture::SendAll(c, request));
  EXPECT_EQ("", netfixture::ReadAll(c));
  closesocket(c);
  EXPECT_TRUE(log.Has("[ERROR CONECTING TO PEER]")) << log.All();
  QORHTTPProxyStop(proxy);
  for (int i = 0; i < 3000 && QORHTTPProxyRunning() != 0; ++i) Sleep(10);
  EXPECT_EQ(0u, QORHTTPProxyRunning());
  // The request's thread closes its side after the peer already read the
  // end of the stream: wait for it, so no socket outlives the proxy.
  for (int i = 0; i < 3000 && plat::net::LiveSockets() != sockets; ++i) Sleep(10);
  EXPECT_EQ(sockets, plat::net::LiveSockets());
}

}  // namespace httpproxy_test
