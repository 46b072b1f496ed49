// A recording server on a free port with its events captured, below a
// folder of the running test's own.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net_fixture.h"
#include "services/recupload.h"
#include "testing/test_dir.h"

namespace recfixture {

struct Events {
  std::mutex mu;
  std::vector<std::string> seen;  // "Function" or "Function|arg|arg"
  static void Sink(const char* function, const std::vector<std::string>& args, void* context) {
    auto* self = static_cast<Events*>(context);
    std::string line = function;
    for (const auto& a : args) line += "|" + a;
    std::lock_guard<std::mutex> g(self->mu);
    self->seen.push_back(line);
  }
  std::vector<std::string> Copy() {
    std::lock_guard<std::mutex> g(mu);
    return seen;
  }
  // The events after the start event.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (const auto& e : Copy())
      if (e.rfind("QOROnSIPRecordServerStarted", 0) != 0) out.push_back(e);
    return out;
  }
  size_t Count(const std::string& name) {
    size_t n = 0;
    for (const auto& e : Copy()) n += e == name || e.rfind(name + "|", 0) == 0;
    return n;
  }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

inline bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// Waits in real time, bounded (peers and threads outside the clock).
template <class F>
bool WaitFor(F condition, int seconds = 30) {
  for (int i = 0; i < seconds * 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

class RecServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    netfixture::StartSockets();
    folder_ = qorhs::testing::TestDir();
    RecServerHost host;
    host.folder = folder_;
    host.event = &Events::Sink;
    host.context = &events_;
    server_ = QORHSRECServerInitialize(0, host);
    ASSERT_NE(nullptr, server_);
    port_ = QORHSRECServerPort(server_);
  }
  void TearDown() override {
    QORHSRECServerClose(server_);
    // The accept loop ends by itself once its socket is gone.
    EXPECT_TRUE(WaitFor([] { return QORHSRECServerRunning() == 0; }));
  }
  std::string Stored(const std::string& name) { return folder_ + "/RECORD-SERVER/" + name; }
  // Sends the text on a new connection and reads the whole answer.
  std::string Exchange(const std::string& text, bool closeAfterSend = false) {
    SOCKET s = netfixture::Connect(port_);
    if (s == INVALID_SOCKET) return "connect failed";
    netfixture::SendAll(s, text);
    if (closeAfterSend) shutdown(s, SD_SEND);
    std::string answer = netfixture::ReadAll(s);
    closesocket(s);
    return answer;
  }
  std::string folder_;
  Events events_;
  std::shared_ptr<RecServerRecord> server_;
  int port_ = 0;
};

}  // namespace recfixture
