// The record server listens on its port: a port probe with nc connects to
// it on loopback after QORStartSIPRecordServer(0), and no longer once it has
// been replaced by a server on another port.
#include "htmlhost/members/system_sharing.h"

#include "htmlhost/browser_container.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testing/needs.h"
#include "tests/htmlhost/container_fixture.h"

namespace {

const char kPage[] =
    "<html><script>\n"
    "function run(code) { try { return String((0, eval)(code)); } catch (e) { return 'throw ' + e.number; } }\n"
    "</script><body></body></html>";

bool Probe(int port) {
  return std::system(("nc -z -w 2 127.0.0.1 " + std::to_string(port) + " >/dev/null 2>&1").c_str()) == 0;
}

class RecordServerPeer : public PageHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost("qrec"));
    w_ = OpenPage("rec", WritePage(kPage));
    ASSERT_NE(w_, nullptr);
  }
  void TearDown() override {
    QORStopRecordService();
    if (w_ != nullptr && IsWindow(w_)) DestroyWindow(w_);
    StopBrowser();
    QORSetProcessState(0);
    StopHost();
  }
  std::string Js(const std::string& code) { return Eval(w_, Wide("run(\"" + code + "\")").c_str()); }
  HWND w_ = nullptr;
};

TEST_F(RecordServerPeer, PortZeroListensOn3261) {
  QORHS_NEED_PROGRAMS("nc");
  ASSERT_EQ(Js("external.QORStartSIPRecordServer(0)"), "1");
  EXPECT_EQ(QORRecordServerPort(), 3261);
  EXPECT_TRUE(Probe(3261));
  // With a server held, starting a client answers 1.
  EXPECT_EQ(Js("external.QORStartSIPRecordClient('/nonexistent-qorhs-outbox', 'localhost')"), "1");
  EXPECT_EQ(QORRecordClientAddress(), "localhost:3261");
  EXPECT_EQ(Js("external.QORStopSIPRecordClient()"), "1");
  // A new server replaces the old one.
  ASSERT_EQ(Js("external.QORStartSIPRecordServer(3262)"), "1");
  EXPECT_TRUE(Probe(3262));
  EXPECT_FALSE(Probe(3261));
  EXPECT_EQ(Js("external.QORStartSIPRecordServer(70000)"), "0");
  EXPECT_FALSE(Probe(3262));
}

}  // namespace
