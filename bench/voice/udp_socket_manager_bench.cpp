// 10,000 datagrams per second through 50 UDP transports on loopback, served
// by the one socket manager: delivered packets per second, the 99th
// percentile of send-to-delivery latency and the context pool's hit rate.
#include <benchmark/benchmark.h>
#include <plat/winsock.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/voice/udp_socket_manager.h"
#include "engine/voice/udp_transport.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class LatencySink : public vox::UdpTransportDataCallback {
 public:
  void IncomingRTPPacket(const int8_t* p, int32_t n, const char*, uint16_t) override {
    if (n < 8) return;
    int64_t sent;
    memcpy(&sent, p, sizeof sent);
    const int64_t now = NowNs();
    std::lock_guard<std::mutex> g(mu_);
    latencies_.push_back(now - sent);
  }
  void IncomingRTCPPacket(const int8_t*, int32_t, const char*, uint16_t) override {}
  std::vector<int64_t> Take() {
    std::lock_guard<std::mutex> g(mu_);
    return std::move(latencies_);
  }

 private:
  std::mutex mu_;
  std::vector<int64_t> latencies_;
};

void BM_SocketManager50Transports10kPps(benchmark::State& state) {
  constexpr int kTransports = 50;
  constexpr int kPerSlice = 100;  // 10 ms of traffic at 10,000 per second
  WSADATA d;
  ws::WSAStartup(0x0202, &d);
  LatencySink sink;
  std::vector<vox::UdpTransport*> transports;
  std::vector<uint16_t> ports;
  for (int i = 0; i < kTransports; ++i) {
    uint8_t threads = 1;
    vox::UdpTransport* t = vox::UdpTransport::Create(i, threads);
    // Ask the system for a free port pair by trying even ports from a base.
    for (uint16_t port = static_cast<uint16_t>(40000 + 2 * i); port < 60000; port = static_cast<uint16_t>(port + 200)) {
      if (t->InitializeReceiveSockets(&sink, port, "127.0.0.1") == 0) break;
    }
    if (!t->ReceiveSocketsInitialized() || t->StartReceiving(8) != 0) {
      state.SkipWithError("no free ports");
      break;
    }
    char ip[64];
    uint16_t rtp = 0, rtcp = 0;
    t->ReceiveSocketInformation(ip, rtp, rtcp, nullptr);
    ports.push_back(rtp);
    transports.push_back(t);
  }
  // A ring: each transport sends to the next one, so sends take their
  // contexts from the pool as the channels' RTP does.
  for (size_t i = 0; i < transports.size(); ++i)
    transports[i]->SetSendDestination("127.0.0.1", ports[(i + 1) % ports.size()]);
  uint8_t threads = 1;
  auto* mgr = static_cast<vox::UdpSocket2ManagerWindows*>(vox::UdpSocketManager::Create(-1, threads));
  const int64_t popsBefore = mgr->Pool().Pops();
  const int64_t allocsBefore = mgr->Pool().Allocations();
  char payload[172] = {};  // a 20 ms G.711 packet with its RTP header
  int64_t sent = 0;
  size_t next = 0;
  const auto start = Clock::now();
  auto slice = start;
  for (auto _ : state) {
    for (int i = 0; i < kPerSlice && !transports.empty(); ++i) {
      const int64_t now = NowNs();
      memcpy(payload, &now, sizeof now);
      if (transports[next++ % transports.size()]->SendPacket(0, payload, sizeof payload) > 0) ++sent;
    }
    slice += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(slice);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last deliveries
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<int64_t> lat = sink.Take();
  const int64_t pops = mgr->Pool().Pops() - popsBefore;
  const int64_t allocs = mgr->Pool().Allocations() - allocsBefore;
  for (vox::UdpTransport* t : transports) vox::UdpTransport::Destroy(t);
  vox::UdpSocketManager::Return();
  ws::WSACleanup();
  if (lat.empty()) return;
  std::sort(lat.begin(), lat.end());
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["delivered_pps"] = static_cast<double>(lat.size()) / seconds;
  state.counters["delivered_ratio"] = static_cast<double>(lat.size()) / static_cast<double>(sent);
  state.counters["p99_latency_us"] = static_cast<double>(lat[lat.size() * 99 / 100]) / 1000.0;
  state.counters["p50_latency_us"] = static_cast<double>(lat[lat.size() / 2]) / 1000.0;
  state.counters["pool_hit_rate"] = pops ? 1.0 - static_cast<double>(allocs) / static_cast<double>(pops) : 0.0;
}
BENCHMARK(BM_SocketManager50Transports10kPps)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
