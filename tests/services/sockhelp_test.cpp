// Socket helpers over loopback: receive and send loops with their flags,
// closing, the free-port search, host resolution, overlapped sends and
// receives with their time-outs, and ReadHTTPMessage.
#include "services/sockhelp.h"

#include <gtest/gtest.h>
#include <plat/env.h>
#include <plat/heap.h>
#include <plat/testing/clock.h>
#include <plat/testing/heap.h>
#include <plat/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "net_fixture.h"

namespace sockhelp_test {

using namespace netfixture;

// Exercises the socket helpers over real loopback connections, comparing return codes, output
// arguments and log lines with fixed expectations. The fixture starts the socket layer before each
// test. A call that may block runs on its own thread while the test's thread drains the other end
// or moves a virtual clock that was created before that thread. AdvanceUntil links the two through
// an atomic flag the worker sets last, and the worker is joined before its results are read. The
// HTTP tests go through Read into a Message, which frees the returned buffers when it leaves
// scope.
class SockHelp : public ::testing::Test {
 protected:
  void SetUp() override { StartSockets(); }
};

// Advances the virtual clock until done is set (bounded in real time).
bool AdvanceUntil(plat::testing::VirtualClock& clock, const std::atomic<bool>& done, uint64_t stepMs) {
  // Each round sleeps at least 1 ms of real time, so 60000 rounds give the worker about a minute
  // or more before the loop gives up.
  for (int i = 0; i < 60000 && !done.load(); ++i) {
    clock.Advance(stepMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The flag is read again here, so a worker that ends during the last round still counts as
  // finished.
  return done.load();
}

TEST_F(SockHelp, ReceiveBufferPeerClosesAfterPartOfTheBytes) {
  TcpPair pair;
  ASSERT_TRUE(pair.Ok());
  // The 40 bytes are queued before the close, so the receiver gets them first and then sees the
  // end of the stream while it still wants 60 more.
  ASSERT_TRUE(SendAll(pair.client, std::string(40, 'x')));
  closesocket(pair.client);
  pair.client = INVALID_SOCKET;
  LogLines log;
  char buf[100];
  // The fill with 'q' means a zero at buf[40] must have been written by ReceiveBuffer.
  memset(buf, 'q', sizeof buf);
  // The amount goes in as the bytes wanted, 100, and comes back as the bytes received, 40, even
  // though the call reports WSAEDISCON.
  int amount = 100;
  EXPECT_EQ(WSAEDISCON, ReceiveBuffer(pair.server, buf, &amount, 0));
  EXPECT_EQ(40, amount);
  EXPECT_EQ(std::string(40, 'x'), std::string(buf, 40));
  EXPECT_EQ(0, buf[40]);  // the rest was zero-filled
  EXPECT_TRUE(log.Has("Connection Closed,  Last Error:")) << log.All();
}

TEST_F(SockHelp, ReceiveBufferOneChunkReturnsWhatCame) {
  TcpPair pair;
  ASSERT_TRUE(pair.Ok());
  ASSERT_TRUE(SendAll(pair.client, std::string(40, 'y')));
  char buf[100];
  int amount = 100;
  // The peer stays open and sends nothing more, so this call returns because the flag accepts a
  // partial read. Here 40 of 100 bytes is a success, not an error.
  EXPECT_EQ(0, ReceiveBuffer(pair.server, buf, &amount, SOCKIO_RETURN_PARTIAL));
  EXPECT_EQ(40, amount);
}

// The send time-out expires on the virtual clock while the peer reads nothing.
TEST_F(SockHelp, SendBufferTimeOutFailsWithoutRetryFlag) {
  TcpPair pair;
  ASSERT_TRUE(pair.Ok());
  plat::testing::VirtualClock clock;
  SetSocketTimeOut(pair.client, 1000);
  // 32 MiB to a peer that never reads fills the socket buffers, so the send has to block and run
  // into its time-out.
  const std::string data(32 << 20, 'd');
  std::atomic<bool> done{false};
  int result = 0;
  int error = 0;
  std::thread sender([&] {
    result = SendBuffer(pair.client, data.data(), static_cast<int>(data.size()), 0);
    // The last error is kept per thread, so it must be fetched on the sender's thread, directly
    // after the call.
    error = ws::WSAGetLastError();
    done = true;
  });
  const bool finished = AdvanceUntil(clock, done, 500);
  // This unblocks a send that is still waiting, so that the join can return. The join comes before
  // the assert because leaving the scope with a joinable std::thread ends the whole program.
  if (!finished) shutdown(pair.server, SD_BOTH);
  sender.join();
  ASSERT_TRUE(finished);
  // A failed send is reported as 65535, and the reason has to be taken from the last error.
  EXPECT_EQ(65535, result);
  EXPECT_EQ(WSAETIMEDOUT, error);
}

TEST_F(SockHelp, SendBufferRetriesTimeOutsWithFlag8) {
  TcpPair pair;
  ASSERT_TRUE(pair.Ok());
  plat::testing::VirtualClock clock;
  SetSocketTimeOut(pair.client, 1000);
  const std::string data(16 << 20, 'e');
  std::atomic<bool> done{false};
  // Starts at -1 so that the 0 expected below can come from nothing but the finished call.
  int result = -1;
  LogLines log;
  std::thread sender([&] {
    result = SendBuffer(pair.client, data.data(), static_cast<int>(data.size()), SOCKIO_RETRY_TIMEOUT);
    done = true;
  });
  // Several time-outs pass before the peer starts reading.
  for (int i = 0; i < 20; ++i) {
    // Each step of 1500 ms exceeds the 1000 ms time-out, and 20 steps make 30000 ms in all, so the
    // sender has to survive time-outs before anybody reads.
    clock.Advance(1500);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    // The reader stops by byte count, since the client stays open and the end of the stream would
    // not come. Only this thread touches the string until it is joined.
    while (got.size() < data.size()) {
      int n = recv(pair.server, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  sender.join();
  reader.join();
  EXPECT_EQ(0, result);
  EXPECT_EQ(data.size(), got.size());
  // Time-outs that were retried must leave no error line in the log.
  EXPECT_FALSE(log.Has("SendBuffer:")) << log.All();
}

TEST_F(SockHelp, CloseSocketExtTwiceSecondIsNotASocket) {
  SOCKET s = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(INVALID_SOCKET, s);
  // CloseSocketExt overwrites the caller's variable with INVALID_SOCKET, so the old handle is kept
  // here to build the expected log line.
  SOCKET copy = s;
  LogLines log;
  EXPECT_EQ(0, CloseSocketExt(&s));
  EXPECT_EQ(INVALID_SOCKET, s);
  // Counted before the second close, which must return WSAENOTSOCK without adding a line.
  const size_t lines = log.Count();
  EXPECT_TRUE(log.Has("@CloseSocketExt: Id: " + std::to_string(ws::SocketNumber(copy)) + " [OK]")) << log.All();
  EXPECT_EQ(WSAENOTSOCK, CloseSocketExt(&s));
  EXPECT_EQ(lines, log.Count());
  SOCKET zero = static_cast<SOCKET>(0);
  EXPECT_EQ(WSAENOTSOCK, CloseSocketExt(&zero));
}

TEST_F(SockHelp, FreeUdpPortSearch) {
  LogLines log;
  const int any = UDPGetValidListenPort(0, 10, false);
  EXPECT_GT(any, 0);
  EXPECT_TRUE(log.Has("UDPGetValidListenPort: [OK] - Port: " + std::to_string(any))) << log.All();
  // With even ports asked for, a search from 5001 moves up to 5002, which is past the end of 5001.
  // It therefore returns 0 and logs both numbers.
  EXPECT_EQ(0, UDPGetValidListenPort(5001, 5001, true));
  EXPECT_TRUE(log.Has("UDPGetValidListenPort: [OVERFLOW] - 5002-5001")) << log.All();
  // Both ends lie above 65535, the highest port number, so there is nothing to find.
  EXPECT_EQ(0, UDPGetValidListenPort(70000, 70010, false));
  // A taken port is passed over for the next free one.
  SOCKET taken = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  int len = sizeof a;
  // Binding to port 0 lets the system pick a free port, and getsockname then tells which one it
  // was.
  ASSERT_EQ(0, bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a));
  getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  // Keeps port + 1 within the valid range for the search below.
  if (port < 65534) {
    const int found = UDPGetValidListenPort(port, port + 1, false);
    // Another process may hold port + 1, so 0 is accepted too. The one answer that must not come
    // back is the taken port itself.
    EXPECT_TRUE(found == 0 || found == port + 1) << found;
  }
  closesocket(taken);
  const int even = UDPGetValidListenPort(0, 0, true);
  EXPECT_EQ(0, even & 1);
}

TEST_F(SockHelp, GetHostIPForms) {
  SetEnvironmentVariableA("QORHS_NET_LOOPBACK_ONLY", "1");
  LogLines log;
  // A port in the text wins over the one passed in, as 5070 does over 5060. Without one, a nonzero
  // port passed in stays, as 7000 does, and 0 becomes 5060. The port is settled even when the host
  // is refused, and addresses are in network byte order.
  struct Case {
    const char* host;
    int portIn;
    DWORD address;
    int portOut;
    const char* logged;
  } cases[] = {
      {"localhost:5070", 5060, htonl(INADDR_LOOPBACK), 5070, nullptr},
      {" localhost : 6000 ", 0, htonl(INADDR_LOOPBACK), 6000, nullptr},
      {"localhost", 0, htonl(INADDR_LOOPBACK), 5060, nullptr},
      {"localhost", 7000, htonl(INADDR_LOOPBACK), 7000, nullptr},
      {"10.0.0.1", 0, htonl(0x0A000001), 5060, nullptr},
      {"0.0.0.0", 0, INADDR_NONE, 5060, "GetHostIP: [INVALID] \"0.0.0.0\""},
      {"300.1.1.1", 0, INADDR_NONE, 5060, "GetHostIP: [ERROR] \"300.1.1.1\""},
  };
  for (const Case& c : cases) {
    int port = c.portIn;
    EXPECT_EQ(c.address, GetHostIP(&port, c.host, false)) << c.host;
    EXPECT_EQ(c.portOut, port) << c.host;
    if (c.logged) {
      EXPECT_TRUE(log.Has(c.logged)) << c.host << "\n" << log.All();
    }
  }
  EXPECT_FALSE(log.Has("[INVALID] \"300.1.1.1\""));
  SetEnvironmentVariableA("QORHS_NET_LOOPBACK_ONLY", nullptr);
}

TEST_F(SockHelp, GetHostIPTextOverTheLimitIsCut) {
  // 600 characters must end in INADDR_NONE like any other failed lookup, without harm to the
  // caller.
  std::string longName(600, 'a');
  int port = 0;
  SetEnvironmentVariableA("QORHS_NET_LOOPBACK_ONLY", "1");
  EXPECT_EQ(INADDR_NONE, GetHostIP(&port, longName.c_str(), false));
  SetEnvironmentVariableA("QORHS_NET_LOOPBACK_ONLY", nullptr);
}

TEST_F(SockHelp, HostCacheKeepsAddressUntilCleared) {
  // The cache outlives a single call, so it is emptied first to keep earlier lookups from
  // answering here.
  ClearHostIPCache();
  int port = 0;
  // A numeric host passes the cache as names do.
  EXPECT_EQ(htonl(0x7F000002), GetHostIP(&port, "127.0.0.2", true));
  EXPECT_EQ(htonl(INADDR_LOOPBACK), GetHostIP(&port, "localhost", true));
  ClearHostIPCache();
  EXPECT_EQ(htonl(INADDR_LOOPBACK), GetHostIP(&port, "localhost", true));
}

TEST_F(SockHelp, SocketReadLineBounds) {
  TcpPair pair;
  ASSERT_TRUE(pair.Ok());
  // Both lines go out in one send, so the first read must stop at its line feed and leave the rest
  // queued. The second line has its feed at byte 101, beyond the 79 bytes that fit in the buffer
  // with a terminator.
  ASSERT_TRUE(SendAll(pair.client, "220 ready\r\n" + std::string(100, 'z') + "\n"));
  char line[80];
  EXPECT_TRUE(SocketReadLine(line, pair.server));
  EXPECT_STREQ("220 ready\r\n", line);
  EXPECT_FALSE(SocketReadLine(line, pair.server));
}

TEST_F(SockHelp, DisconnectErrors) {
  for (int e : {10038, 10050, 10051, 10052, 10053, 10054, 10057, 10101}) EXPECT_TRUE(IsSocketDisconnectError(e)) << e;
  // 10060, the code a timed-out send logs, does not count as a disconnect, and neither does 0.
  for (int e : {0, 10035, 10060, 10061, 995}) EXPECT_FALSE(IsSocketDisconnectError(e)) << e;
}

TEST_F(SockHelp, PeerAddressAndBlockingSwitches) {
  TcpPair pair;
  ASSERT_TRUE(pair.Ok());
  EXPECT_EQ(htonl(INADDR_LOOPBACK), GetPeerAddress(pair.server));
  EXPECT_EQ(1, DisableBlockSocket(pair.server));
  char c;
  // Nothing has been sent, so a blocking socket would wait here. The immediate WSAEWOULDBLOCK
  // proves the switch took effect.
  EXPECT_EQ(SOCKET_ERROR, recv(pair.server, &c, 1, 0));
  EXPECT_EQ(WSAEWOULDBLOCK, ws::WSAGetLastError());
  EXPECT_EQ(1, EnableBlockSocket(pair.server));
  EXPECT_EQ(0, InitializeSocket(pair.server));
  linger l{};
  int len = sizeof l;
  ASSERT_EQ(0, getsockopt(pair.server, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&l), &len));
  // InitializeSocket must leave lingering switched on with 60 seconds, so a close may wait that
  // long for unsent data.
  EXPECT_EQ(1, l.l_onoff);
  EXPECT_EQ(60, l.l_linger);
  SOCKET dead = pair.client;
  closesocket(pair.client);
  pair.client = INVALID_SOCKET;
  LogLines log;
  // The return value is 1 for a closed socket as well, so a failure shows in the log and not in
  // the result.
  EXPECT_EQ(1, DisableBlockSocket(dead));
  EXPECT_TRUE(log.Has("DisableBlockSocket: Id: " + std::to_string(ws::SocketNumber(dead)) + " - Error: 10038"));
}

// Ties the event to the scope of the OVERLAPPED. Both must outlive the operation that uses them,
// so the helper has to be done with them when the test ends.
struct Overlapped {
  OVERLAPPED ov{};
  Overlapped() { ov.hEvent = ws::WSACreateEvent(); }
  ~Overlapped() { ws::WSACloseEvent(ov.hEvent); }
};

TEST_F(SockHelp, WSASendBufferSendsEverything) {
  TcpPair pair;
  ASSERT_TRUE(pair.Ok());
  std::string data(8 << 20, 0);
  // The second term grows by one every 8192 bytes: byte 0 is 0 and byte 8192 is 1, where i * 7
  // alone would give 0 again. Blocks that are swapped or sent twice therefore show up in the
  // comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 13));
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < data.size()) {
      int n = recv(pair.server, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  Overlapped o;
  WSABUF b{static_cast<ULONG>(data.size()), data.data()};
  EXPECT_EQ(0, WSASendBuffer(pair.client, &b, &o.ov));
  // The helper counts the caller's WSABUF down as it sends, so a length of 0 means nothing is
  // left.
  EXPECT_EQ(0u, b.len);
  reader.join();
  // Compared as a plain bool so that a mismatch does not print megabytes of data.
  EXPECT_TRUE(got == data);
}

TEST_F(SockHelp, WSASendBufferTimesOutAfter30Seconds) {
  TcpPair pair;
  ASSERT_TRUE(pair.Ok());
  plat::testing::VirtualClock clock;
  std::string data(32 << 20, 'w');
  Overlapped o;
  WSABUF b{static_cast<ULONG>(data.size()), data.data()};
  std::atomic<bool> done{false};
  int result = 0;
  LogLines log;
  std::thread sender([&] {
    result = WSASendBuffer(pair.client, &b, &o.ov);
    done = true;
  });
  // With steps of 5000 ms, a 30 second wait is over after about six rounds.
  const bool finished = AdvanceUntil(clock, done, 5000);
  if (!finished) shutdown(pair.server, SD_BOTH);
  sender.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(WSAETIMEDOUT, result);
  EXPECT_TRUE(log.Has("WSASendBuffer: WSAWaitForMultipleEvents Error: 10060")) << log.All();
  // After a time-out the buffer length still tells how much was not sent.
  EXPECT_GT(b.len, 0u);
}

TEST_F(SockHelp, RecvOverlappedTimeoutOutcomes) {
  TcpPair pair;
  ASSERT_TRUE(pair.Ok());
  Overlapped o;
  char buf[64] = {};
  WSABUF b{sizeof buf, buf};
  DWORD received = 99;
  ASSERT_TRUE(SendAll(pair.client, "hello"));
  EXPECT_EQ(0, RecvOverlappedTimeout(&b, &received, pair.server, &o.ov));
  EXPECT_EQ(5u, received);
  // The WSABUF moves past what arrived: 64 - 5 leaves 59 bytes, starting at buf + 5. A further
  // call with the same descriptor appends instead of overwriting.
  EXPECT_EQ(sizeof buf - 5, b.len);
  EXPECT_EQ(buf + 5, b.buf);
  EXPECT_STREQ("hello", buf);
  {
    // The inner scope ends the virtual clock before the last receive, which needs no time to pass.
    plat::testing::VirtualClock clock;
    std::atomic<bool> done{false};
    int result = 0;
    std::thread waiter([&] {
      result = RecvOverlappedTimeout(&b, &received, pair.server, &o.ov);
      done = true;
    });
    const bool finished = AdvanceUntil(clock, done, 5000);
    if (!finished) closesocket(pair.client);
    waiter.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(WSAETIMEDOUT, result);
  }
  closesocket(pair.client);
  pair.client = INVALID_SOCKET;
  // The same OVERLAPPED and buffer are used again after the time-out, so the timed-out receive
  // must not stay pending on them.
  EXPECT_EQ(WSAEDISCON, RecvOverlappedTimeout(&b, &received, pair.server, &o.ov));
  EXPECT_EQ(0u, received);
}

// ---- ReadHTTPMessage ----

struct Message {
  BOOL ok = FALSE;
  char* head = nullptr;
  char* body = nullptr;
  // Starts at -1, so a length of 0 after a call shows that ReadHTTPMessage wrote it.
  int length = -1;
  // A successful read hands both blocks to the caller, who must return them to the process heap.
  ~Message() {
    if (head) HeapFree(GetProcessHeap(), 0, head);
    if (body) HeapFree(GetProcessHeap(), 0, body);
  }
};

// A plain function so that it can also be the body of a thread. The Message must live until that
// thread is joined.
void Read(SOCKET s, Message* m) { m->ok = ReadHTTPMessage(s, &m->head, &m->body, &m->length); }

TEST_F(SockHelp, ReadHTTPMessageHeadInPiecesWithBody) {
  TcpPair pair;
  ASSERT_TRUE(pair.Ok());
  std::string head = "POST /x HTTP/1.1\r\nContent-Length: 10\r\nX-Fill: ";
  // The start takes 46 bytes and the closing line ends 4, so 4950 fill bytes bring the head to
  // exactly 5000.
  head += std::string(5000 - head.size() - 4, 'f');
  head += "\r\n\r\n";
  ASSERT_EQ(5000u, head.size());
  const std::string all = head + "0123456789";
  Message m;
  std::thread reader(Read, pair.server, &m);
  // Pieces of 1000 bytes; the last one carries 4 body bytes.
  size_t at = 0;
  // Sends 5004 bytes: five pieces of 1000 and then "0123". The remaining "456789" follows after
  // the loop, so the body is put together from separate sends.
  while (at < head.size() + 4) {
    size_t n = std::min<size_t>(1000, head.size() + 4 - at);
    ASSERT_TRUE(SendAll(pair.client, all.substr(at, n)));
    at += n;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(SendAll(pair.client, all.substr(at)));
  reader.join();
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(head, std::string(m.head));
  ASSERT_NE(nullptr, m.body);
  EXPECT_EQ(10, m.length);
  EXPECT_EQ("0123456789", std::string(m.body));
}

TEST_F(SockHelp, ReadHTTPMessageWithoutLengthHasNoBody) {
  TcpPair pair;
  ASSERT_TRUE(pair.Ok());
  // Without a Content-Length the bytes after the blank line are no body. They must not turn up in
  // the head either.
  ASSERT_TRUE(SendAll(pair.client, "GET / HTTP/1.1\r\nHost: a\r\n\r\nsurplus"));
  Message m;
  Read(pair.server, &m);
  ASSERT_TRUE(m.ok);
  EXPECT_STREQ("GET / HTTP/1.1\r\nHost: a\r\n\r\n", m.head);
  EXPECT_EQ(nullptr, m.body);
  EXPECT_EQ(0, m.length);
}

TEST_F(SockHelp, ReadHTTPMessageDropsBytesPastTheBody) {
  TcpPair pair;
  ASSERT_TRUE(pair.Ok());
  // Three of the seven bytes after the head belong to the body, which must come back terminated
  // right after "abc".
  ASSERT_TRUE(SendAll(pair.client, "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcNEXT"));
  Message m;
  Read(pair.server, &m);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(3, m.length);
  EXPECT_STREQ("abc", m.body);
  EXPECT_STREQ("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", m.head);
}

TEST_F(SockHelp, ReadHTTPMessageRefusesBadHeads) {
  // The setter returns the previous limit, which is put back at the end because it applies beyond
  // this test. With 1000 set, a length of 1001 is the smallest one refused for size.
  const DWORD old = SetHTTPMessageBodyLimit(1000);
  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {"GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'h') + "\r\n\r\n", "70 KB head"},
      {"POST / HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\n", "10^12"},
      {"POST / HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", "over the limit"},
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "negative"},
      {"POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", "not decimal"},
      {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", "sign"},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", "closed early"},
  };
  for (const Case& c : cases) {
    TcpPair pair;
    ASSERT_TRUE(pair.Ok());
    std::thread writer([&] {
      SendAll(pair.client, c.text);
      // Ending the stream lets the last case finish: 10 bytes are announced, 5 arrive, and the
      // reader sees the close instead of waiting.
      shutdown(pair.client, SD_SEND);
    });
    Message m;
    {
      // Nothing larger than the head's own buffer is allocated.
      plat::testing::FailAllocations big(plat::testing::FailAllocations::kAbove, 80 * 1024);
      Read(pair.server, &m);
    }
    writer.join();
    EXPECT_FALSE(m.ok) << c.why;
    // A refused message leaves null pointers and a length of 0, so the caller has nothing to free.
    EXPECT_EQ(nullptr, m.head) << c.why;
    EXPECT_EQ(nullptr, m.body) << c.why;
    EXPECT_EQ(0, m.length) << c.why;
  }
  SetHTTPMessageBodyLimit(old);
}

// The head limit counts bytes, however the head is cut into pieces: a head
// of exactly kHTTPMaxHeadBytes is read, one byte more is refused, and a head
// sent a byte at a time (many more receives than the limit has chunks) is read.
TEST_F(SockHelp, ReadHTTPMessageHeadLimitCountsBytes) {
  auto headOf = [](size_t size) {
    std::string head = "GET / HTTP/1.1\r\nX-Fill: ";
    // For 400 bytes this is 24 of start, 372 of fill and 4 of line ends. A size below 28 would
    // wrap the unsigned subtraction.
    head += std::string(size - head.size() - 4, 'f');
    return head + "\r\n\r\n";
  };
  struct Case {
    size_t size;
    size_t piece;
    bool ok;
  } cases[] = {
      {kHTTPMaxHeadBytes, kHTTPMaxHeadBytes, true},
      {kHTTPMaxHeadBytes, 1000, true},
      {kHTTPMaxHeadBytes + 1, kHTTPMaxHeadBytes + 1, false},
      {kHTTPMaxHeadBytes + 1, 999, false},
      {400, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes in pieces of " + std::to_string(c.piece));
    TcpPair pair;
    ASSERT_TRUE(pair.Ok());
    const std::string head = headOf(c.size);
    ASSERT_EQ(c.size, head.size());
    std::thread writer([&] {
      for (size_t at = 0; at < head.size(); at += c.piece) {
        if (!SendAll(pair.client, head.substr(at, c.piece))) break;
        // The pause makes it likely that pieces arrive in separate receives, since TCP may join
        // them. It is skipped when the head goes out whole.
        if (c.piece < head.size()) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    Message m;
    Read(pair.server, &m);
    shutdown(pair.client, SD_SEND);
    writer.join();
    EXPECT_EQ(c.ok, m.ok != FALSE);
    if (c.ok && m.ok) {
      EXPECT_EQ(head, std::string(m.head));
    }
  }
}

}  // namespace sockhelp_test
