// The call recording under failing allocations and file calls: a recording
// that reports success has written a complete WAV file with every sample; one
// that fails reports it, leaks nothing and leaves the group ready for the next.
#include "sip/sip_recording.h"

#include "core/log.h"
#include "sip_agent_fixture.h"
#include "testing/fault_loop.h"

#include <plat/testing/clock.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class RecordingFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorrecording_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/call.wav";
    for (int i = 0; i < 480; ++i) samples_.push_back(static_cast<int16_t>(i * 61));
    clock_.set_sleep_advances(true);  // retried opens take no real time
    previousSink_ = SetLogSink([](const char*, void*) {}, nullptr, &previousContext_);
    // Lines held for a log file that is not open would count as leaked blocks.
    log_ = std::make_unique<sipagent::LogFile>();
  }
  void TearDown() override {
    log_.reset();
    SetLogSink(previousSink_, previousContext_); EXPECT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The file holds a complete header, exactly the samples and one trailer.
  bool Complete() {
    const std::string wav = Read();
    const uint32_t data = static_cast<uint32_t>(samples_.size() * 2);
    if (wav.size() != 44 + data + 4114 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(36, 4, "data") != 0 ||
        wav.compare(44 + data, 4, "xQOR") != 0)
      return false;
    uint32_t riff = 0, chunk = 0;
    std::memcpy(&riff, wav.data() + 4, 4);
    std::memcpy(&chunk, wav.data() + 40, 4);
    return riff == 36 + data && chunk == data && std::memcmp(wav.data() + 44, samples_.data(), data) == 0;
  }
  // Three blocks of 10 ms at 16 kHz, made before the faults start.
  void MakeBlocks() {
    blocks_.clear();
    for (size_t at = 0; at < samples_.size(); at += 160)
      blocks_.emplace_back(samples_.begin() + static_cast<long>(at), samples_.begin() + static_cast<long>(at) + 160);
  }
  bool WriteBlocks(SIPRecording* r) {
    bool ok = true;
    for (std::vector<int16_t>& block : blocks_) ok = SIPRecordWriteBlock(r, block.data(), 320, 16000) && ok;
    return ok;
  }
  std::string dir_, path_;
  std::vector<int16_t> samples_;
  std::vector<std::vector<int16_t>> blocks_;
  plat::testing::VirtualClock clock_{1000};
  std::unique_ptr<sipagent::LogFile> log_;
  LogSink previousSink_ = nullptr;
  void* previousContext_ = nullptr;
};

TEST_F(RecordingFaults, FileAndMemoryRecordings) {
  for (bool memory : {false, true}) {
    SCOPED_TRACE(memory ? "memory" : "file");
    // The call's recording and what script set for it.
    struct Group {
      Group() { SIPRecordingInit(&rec); }
      ~Group() { SIPRecordingFree(&rec); }
      SIPRecording rec;
      SIPRecordSettings settings;
    };
    std::unique_ptr<Group> group;
    qorhs_testing::FaultCase c;
    c.setup = [&] {
      std::remove(path_.c_str());
      group = std::make_unique<Group>();
      MakeBlocks();
      const std::string name = (memory ? "*" : "") + path_;
      std::snprintf(group->settings.fileName, sizeof group->settings.fileName, "%s", name.c_str());
    };
    c.run = [&] {
      DWORD error = 0;
      if (!SIPRecordStart(&group->rec, &group->settings, &error)) return false;
      const bool ok = WriteBlocks(&group->rec);
      return SIPRecordStop(&group->rec, &group->settings) && ok && !group->rec.active;
    };
    c.teardown = [&] {
      EXPECT_FALSE(group->rec.active);
      EXPECT_EQ(nullptr, group->rec.memory);
      group.reset();
    };
    c.verify = [&] { return Complete(); };
    c.pathPattern = dir_ + "/*";
    qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
    EXPECT_GT(r.fileCalls["open"], 0);
    EXPECT_GT(r.fileCalls["write"], 0);
    EXPECT_GT(r.reportedFailure, 0);
  }
}

}  // namespace
