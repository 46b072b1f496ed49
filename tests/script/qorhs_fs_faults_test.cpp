// File-system group writers under failing file calls: every failure is
// reported as one, nothing leaks, and a reported success holds the whole
// result. The conversions keep what they wrote before a failure, as their
// callers expect; the sources are never touched.
#include "fs_group_fixture.h"
#include "core/log.h"
#include "testing/fault_loop.h"

#include <plat/testing/clock.h>

#include <functional>
#include <string>

namespace {

using Strings = std::vector<std::string>;

class FsFaults : public FsGroupFixture {
 protected:
  void SetUp() override {
    FsGroupFixture::SetUp();
    clock_.set_sleep_advances(true);  // retries of failing file calls take no real time
    previousSink_ = SetLogSink([](const char*, void*) {}, nullptr, &previousContext_);
    // Lines held for a log file that never opens would count as leaked blocks.
    LogGlobalFree();
  }
  void TearDown() override {
    SetLogSink(previousSink_, previousContext_);
    FsGroupFixture::TearDown();
  }
  // Runs the loop over file faults for one member call that must answer [0].
  qorhs_testing::FaultReport Loop(const std::function<void()>& setup, const std::function<bool()>& run,
                                  const std::function<bool()>& verify, const std::vector<std::string>& untouched) {
    qorhs_testing::FaultCase c;
    c.setup = setup;
    c.run = run;
    c.verify = verify;
    c.unchangedFiles = untouched;
    c.failAllocations = false;
    c.pathPattern = root_ + "/*";
    return qorhs_testing::RunFaultLoop(c);
  }
  std::string Data(size_t size) const {
    std::string s(size, 0);
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 13 + i / 97);
    return s;
  }
  plat::testing::VirtualClock clock_{1000};
  LogSink previousSink_ = nullptr;
  void* previousContext_ = nullptr;
};

TEST_F(FsFaults, TextFileWithMark) {
  const auto r = Loop([&] { WriteHost("t.txt", "old"); },
                      [&] { return Call(u"QORWriteTextFile", {"C:\\t.txt", "text", 0x80000002u}) == Strings{"0"}; },
                      // The mark's write decides nothing: a failed one leaves the text alone.
                      [&] { return ReadHost("t.txt") == "\xEF\xBB\xBFtext" || ReadHost("t.txt") == "text"; }, {});
  EXPECT_GT(r.fileCalls.at("write"), 1);
  EXPECT_GT(r.reportedFailure, 0);
}

TEST_F(FsFaults, EncipherAndDecipher) {
  const std::string plain = Data(65536 * 2 + 5);
  // The header's write decides nothing: a run whose header write failed
  // answers success with the enciphered body alone.
  WriteHost("p.bin", plain);
  ASSERT_EQ(Call(u"QOREncryptFile", {"C:\\p.bin", "C:\\whole.bin", "key", 0}), (Strings{"0"}));
  const std::string body = ReadHost("whole.bin").substr(4);
  auto r = Loop([&] { WriteHost("p.bin", plain); },
                [&] { return Call(u"QOREncryptFile", {"C:\\p.bin", "C:\\e.bin", "key", 0}) == Strings{"0"}; },
                [&] {
                  return ReadHost("e.bin") == body ||
                         (Call(u"QORDecryptFile", {"C:\\e.bin", "C:\\check.bin", "key", 0}) == Strings{"0"} &&
                          ReadHost("check.bin") == plain);
                },
                {Host("p.bin")});
  EXPECT_GT(r.reportedFailure, 0);
  WriteHost("p.bin", plain);
  ASSERT_EQ(Call(u"QOREncryptFile", {"C:\\p.bin", "C:\\e.bin", "key", 0}), (Strings{"0"}));
  r = Loop([] {}, [&] { return Call(u"QORDecryptFile", {"C:\\e.bin", "C:\\d.bin", "key", 0}) == Strings{"0"}; },
           [&] { return ReadHost("d.bin") == plain; }, {Host("e.bin")});
  EXPECT_GT(r.reportedFailure, 0);
}

TEST_F(FsFaults, Base64BothWays) {
  const std::string plain = Data(65536 + 100);
  auto r = Loop([&] { WriteHost("p.bin", plain); },
                [&] { return Call(u"QORConvertFileToBase64", {"C:\\p.bin", "C:\\p.b64", 2}) == Strings{"0"}; },
                [&] {
                  return Call(u"QORConvertFileFromBase64", {"C:\\p.b64", "C:\\check.bin", 0}) == Strings{"0"} &&
                         ReadHost("check.bin") == plain;
                },
                {Host("p.bin")});
  EXPECT_GT(r.reportedFailure, 0);
  r = Loop([] {}, [&] { return Call(u"QORConvertFileFromBase64", {"C:\\p.b64", "C:\\d.bin", 0}) == Strings{"0"}; },
           [&] { return ReadHost("d.bin") == plain; }, {Host("p.b64")});
  EXPECT_GT(r.reportedFailure, 0);
}

TEST_F(FsFaults, Shortcut) {
  WriteHost("app.exe", "x");
  const auto r = Loop(
      [] {}, [&] { return Call(u"QORCreateShortcut", {"C:\\s.lnk", "C:\\app.exe", "d", "a", "", 0}) == Strings{"0"}; },
      [&] {
        return Call(u"QORGetShortcutInfo", {"C:\\s.lnk"}) ==
               Strings{"0", "d", "C:\\app.exe", "a", "", "", "0", "1", "0"};
      },
      {});
  EXPECT_GT(r.reportedFailure, 0);
}

}  // namespace
