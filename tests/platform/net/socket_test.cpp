// Sockets: notifications of the reactor, time-outs on the virtual clock,
// ICMP errors, dead ids, the errno table and the loopback-only guard.
#include <plat/testing/system.h>
#include <gtest/gtest.h>
#include <errno.h>
#include <plat/clock.h>
#include <plat/testing/clock.h>
#include <plat/user.h>
#include <plat/winsock.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace socket_test {
namespace {

// The message number given to WSAAsyncSelect and the only one Sink takes off the queue, so other
// window messages are left out of the counts.
constexpr UINT kNet = WM_APP + 40;

struct Startup {
  Startup() {
    WSADATA d;
    ws::WSAStartup(0x0202, &d);
  }
  ~Startup() { ws::WSACleanup(); }
};

// One notification unpacked: the socket from wParam, the event and the error from the two halves
// of lParam.
struct Note {
  SOCKET s;
  int event;
  int error;
};

// A window on the test thread that collects the socket messages it is posted.
class Sink {
 public:
  Sink() {
    // The static initialiser registers the window class once per process; each later Sink reuses
    // it, since registering the same name twice fails.
    static bool once = [] {
      WNDCLASSEXA wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = DefWindowProcA;
      wc.lpszClassName = "NetTestSink";
      return RegisterClassExA(&wc) != 0;
    }();
    (void)once;
    hwnd_ = CreateWindowExA(0, "NetTestSink", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  }
  ~Sink() { DestroyWindow(hwnd_); }
  HWND hwnd() const { return hwnd_; }
  // Collects messages for the given real time.
  std::vector<Note> Collect(int ms) {
    std::vector<Note> out;
    // Time is taken from steady_clock and not from GetTickCount64, which follows the virtual clock
    // in these tests. With 0 ms the loop does not run at all and the queue is left untouched.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      MSG m;
      while (PeekMessageA(&m, hwnd_, kNet, kNet, PM_REMOVE))
        out.push_back({static_cast<SOCKET>(m.wParam), WSAGETSELECTEVENT(m.lParam), WSAGETSELECTERROR(m.lParam)});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return out;
  }
  // Waits (up to 5 s) until a message of the event arrives; all collected.
  std::vector<Note> Until(int event) {
    std::vector<Note> out;
    // 500 rounds of 10 ms give the 5 seconds. A whole batch is added before the search, so
    // duplicates that came with the wanted event are returned too and Count can see them. When
    // time runs out, the caller gets what has come so far and must check it.
    for (int i = 0; i < 500; ++i) {
      for (const Note& n : Collect(10)) out.push_back(n);
      for (const Note& n : out)
        if (n.event == event) return out;
    }
    return out;
  }

 private:
  HWND hwnd_;
};

// The comparison adds 1 or 0 for each note.
int Count(const std::vector<Note>& v, int event) {
  int n = 0;
  for (const Note& x : v) n += x.event == event;
  return n;
}

// Takes the port in host order. Port 0 asks bind for a free one.
sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// Binds to a port the system picks and reports it in host order, ready to be passed to Loopback.
// The caller closes the socket.
SOCKET BoundUdp(int* port) {
  SOCKET s = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a = Loopback(0);
  EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

TEST(Socket, OneReadNotificationPerDatagramUntilReceive) {
  Startup up;
  Sink sink;
  int port = 0;
  SOCKET rx = BoundUdp(&port);
  SOCKET tx = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_EQ(0, WSAAsyncSelect(rx, sink.hwnd(), kNet, FD_READ | FD_CLOSE));
  sockaddr_in to = Loopback(port);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(1, sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  // Takes the first notification off the queue, so that the next Collect sees only surplus ones.
  std::vector<Note> first = sink.Until(FD_READ);
  first = sink.Collect(100);  // nothing more until recvfrom
  EXPECT_EQ(0, Count(first, FD_READ));
  char buf[8];
  // Each receive arms the notification again. After the first and second, data is still queued and
  // exactly one message follows; after the third the queue is empty and 100 ms must pass without
  // one.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(1, recvfrom(rx, buf, sizeof buf, 0, nullptr, nullptr));
    // Collect(0) returns at once without reading the queue, so for the first two rounds the
    // notification is left for Until.
    std::vector<Note> got = sink.Collect(i < 2 ? 0 : 100);
    if (i < 2) got = sink.Until(FD_READ);
    EXPECT_EQ(i < 2 ? 1 : 0, Count(got, FD_READ)) << "after receive " << i;
  }
  // WSAAsyncSelect made the socket non-blocking, so an empty queue gives an error here instead of
  // a hang.
  EXPECT_EQ(SOCKET_ERROR, recvfrom(rx, buf, sizeof buf, 0, nullptr, nullptr));
  EXPECT_EQ(WSAEWOULDBLOCK, ws::WSAGetLastError());
  closesocket(rx);
  closesocket(tx);
}

TEST(Socket, CloseComesAfterTheLastData) {
  Startup up;
  Sink sink;
  SOCKET lst = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(0, bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a));
  int len = sizeof a;
  getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(0, listen(lst, 4));
  ASSERT_EQ(0, WSAAsyncSelect(lst, sink.hwnd(), kNet, FD_ACCEPT));
  SOCKET cl = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // The connect succeeds through the backlog, before the accept below.
  ASSERT_EQ(0, connect(cl, reinterpret_cast<sockaddr*>(&a), sizeof a));
  std::vector<Note> acc = sink.Until(FD_ACCEPT);
  ASSERT_EQ(1, Count(acc, FD_ACCEPT));
  SOCKET sv = accept(lst, nullptr, nullptr);
  ASSERT_NE(ws::INVALID_SOCKET, sv);
  // The accepted socket gets its own selection, for reading and closing instead of accepting.
  ASSERT_EQ(0, WSAAsyncSelect(sv, sink.hwnd(), kNet, FD_READ | FD_CLOSE));
  ASSERT_EQ(3, send(cl, "abc", 3, 0));
  // The sender is gone while its three bytes are still unread, which is the state this test is
  // about.
  ASSERT_EQ(0, closesocket(cl));
  std::vector<Note> got = sink.Until(FD_READ);
  got = sink.Collect(100);
  EXPECT_EQ(0, Count(got, FD_CLOSE)) << "close must wait for the data";
  char buf[8];
  EXPECT_EQ(3, recv(sv, buf, sizeof buf, 0));
  got = sink.Until(FD_CLOSE);
  EXPECT_EQ(1, Count(got, FD_CLOSE));
  // Zero bytes is the normal end of stream, and reading it must not bring a second FD_CLOSE.
  EXPECT_EQ(0, recv(sv, buf, sizeof buf, 0));
  got = sink.Collect(100);
  EXPECT_EQ(0, Count(got, FD_CLOSE)) << "close comes once";
  closesocket(sv);
  closesocket(lst);
}

TEST(Socket, ReceiveTimeOutFollowsTheVirtualClock) {
  Startup up;
  // Created before the receive starts, so the receive time-out is measured on this clock and moves
  // only through Advance.
  plat::testing::VirtualClock clock;
  int port = 0;
  SOCKET s = BoundUdp(&port);
  DWORD ms = 5000;
  ASSERT_EQ(0, setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms));
  uint64_t start = GetTickCount64();
  std::promise<void> entered;
  auto f = std::async(std::launch::async, [s, &entered] {
    char buf[8];
    // Set just before the blocking call; the short sleep in the test thread then gives the receive
    // time to begin, so the clock is not advanced too early.
    entered.set_value();
    int r = recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr);
    // The last error belongs to the calling thread, so it has to be fetched here and handed back
    // with the result.
    return std::make_pair(r, ws::WSAGetLastError());
  });
  entered.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // inside the receive
  clock.Advance(4000);
  // 4000 of the 5000 virtual milliseconds are over, so the receive must still be blocked after a
  // further 100 real ones.
  EXPECT_EQ(std::future_status::timeout, f.wait_for(std::chrono::milliseconds(100)));
  // 4000 + 1000 reaches the time-out exactly, and get() returns once the receive gives up.
  clock.Advance(1000);
  auto [r, err] = f.get();
  EXPECT_EQ(SOCKET_ERROR, r);
  EXPECT_EQ(WSAETIMEDOUT, err);
  EXPECT_GE(GetTickCount64() - start, 5000u);
  closesocket(s);
}

TEST(Socket, PortUnreachableAnswersTheNextReceiveWithReset) {
  Startup up;
  int deadPort = 0;
  // Binding and closing yields a port number that nobody listens on, so the datagram sent there
  // draws an ICMP port unreachable.
  SOCKET dead = BoundUdp(&deadPort);
  closesocket(dead);
  int port = 0;
  SOCKET s = BoundUdp(&port);
  // Bounds the receive at two seconds if no error comes back; the result would then be a time-out
  // and the test would fail instead of hanging.
  DWORD ms = 2000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  sockaddr_in to = Loopback(deadPort);
  ASSERT_EQ(4, sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  char buf[8];
  EXPECT_EQ(SOCKET_ERROR, recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr));
  EXPECT_EQ(WSAECONNRESET, ws::WSAGetLastError());
  // The socket stays usable.
  sockaddr_in self = Loopback(port);
  // The reset was reported once and is used up; a datagram sent to its own port goes through
  // normally.
  ASSERT_EQ(2, sendto(s, "ok", 2, 0, reinterpret_cast<sockaddr*>(&self), sizeof self));
  EXPECT_EQ(2, recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr));
  closesocket(s);
}

TEST(Socket, LateNotificationNamesADeadId) {
  Startup up;
  Sink sink;
  int port = 0;
  SOCKET rx = BoundUdp(&port);
  SOCKET tx = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_EQ(0, WSAAsyncSelect(rx, sink.hwnd(), kNet, FD_READ));
  sockaddr_in to = Loopback(port);
  sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // Wait until the reactor posted, then close before the message is handled.
  for (int i = 0; i < 500; ++i) {
    MSG m;
    // PM_NOREMOVE leaves the message in the queue, so it outlives the close and is collected
    // afterwards. The loop gives up after 500 looks 5 ms apart, about 2.5 seconds.
    if (PeekMessageA(&m, sink.hwnd(), kNet, kNet, PM_NOREMOVE)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(0, closesocket(rx));
  // Opened right after the close, when the system may hand out the freed descriptor number again;
  // the socket id must differ all the same.
  SOCKET fresh = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  std::vector<Note> got = sink.Collect(20);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(rx, got[0].s);
  EXPECT_NE(rx, fresh) << "ids are never reused";
  char buf[4];
  // The id from the late message must fail as no socket, rather than reach the new one.
  EXPECT_EQ(SOCKET_ERROR, recv(got[0].s, buf, sizeof buf, 0));
  EXPECT_EQ(WSAENOTSOCK, ws::WSAGetLastError());
  EXPECT_EQ(SOCKET_ERROR, closesocket(rx));
  closesocket(fresh);
  closesocket(tx);
}

TEST(Socket, ErrnoTable) {
  // Pairs of system errno and Winsock number. Several errnos share one result: EBADF and ENOTSOCK
  // both give 10038, ECONNRESET and EPIPE both give 10054.
  const std::pair<int, int> table[] = {
      {EBADF, 10038}, {ENOTSOCK, 10038}, {EINVAL, 10022}, {EACCES, 10013}, {EMSGSIZE, 10040},
      {EAFNOSUPPORT, 10047}, {EADDRINUSE, 10048}, {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},
      {ENETUNREACH, 10051}, {ENETRESET, 10052}, {ECONNABORTED, 10053}, {ECONNRESET, 10054}, {EPIPE, 10054},
      {ENOBUFS, 10055}, {EISCONN, 10056}, {ENOTCONN, 10057}, {ESHUTDOWN, 10058}, {ETIMEDOUT, 10060},
      {ECONNREFUSED, 10061}, {EHOSTUNREACH, 10065}, {EALREADY, 10037}, {EAGAIN, 10035}};
  for (auto [e, w] : table) EXPECT_EQ(w, plat::net::WsaErrorFromErrno(e)) << "errno " << e;
}

TEST(Socket, AddressInUseAndConnectRefusedAreWindowsNumbers) {
  Startup up;
  int port = 0;
  SOCKET a = BoundUdp(&port);
  SOCKET b = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in same = Loopback(port);
  EXPECT_EQ(SOCKET_ERROR, bind(b, reinterpret_cast<sockaddr*>(&same), sizeof same));
  EXPECT_EQ(WSAEADDRINUSE, ws::WSAGetLastError());
  SOCKET t = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // TCP and UDP ports are separate, so the UDP socket holding this number does not answer a TCP
  // connect, and the connect is refused.
  EXPECT_EQ(SOCKET_ERROR, connect(t, reinterpret_cast<sockaddr*>(&same), sizeof same));
  EXPECT_EQ(WSAECONNREFUSED, ws::WSAGetLastError());
  closesocket(a);
  closesocket(b);
  closesocket(t);
}

TEST(Socket, LoopbackGuardRefusesOtherAddresses) {
  Startup up;
  plat::testing::ScopedEnvironmentVariable guard("QORHS_NET_LOOPBACK_ONLY", "1");
  SOCKET s = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in doc{};
  doc.sin_family = AF_INET;
  // The target is in a block reserved for documentation, so it belongs to no real host.
  doc.sin_addr.s_addr = ws::inet_addr("192.0.2.7");
  doc.sin_port = htons(5060);
  EXPECT_EQ(SOCKET_ERROR, sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&doc), sizeof doc));
  EXPECT_EQ(WSAENETUNREACH, ws::WSAGetLastError());
  // A UDP connect sends nothing, yet the guard refuses it as well.
  EXPECT_EQ(SOCKET_ERROR, connect(s, reinterpret_cast<sockaddr*>(&doc), sizeof doc));
  EXPECT_EQ(WSAENETUNREACH, ws::WSAGetLastError());
  EXPECT_EQ(nullptr, ws::gethostbyname("example.invalid"));
  EXPECT_EQ(WSAHOST_NOT_FOUND, ws::WSAGetLastError());
  // A numeric loopback address still resolves under the guard.
  hostent* h = ws::gethostbyname("127.0.0.1");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), reinterpret_cast<in_addr*>(h->h_addr_list[0])->s_addr);
  closesocket(s);
}

}  // namespace
}  // namespace socket_test
