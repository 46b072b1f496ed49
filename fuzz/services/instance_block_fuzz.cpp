// The instance command receiver acts on a block another process wrote:
// arbitrary header, payload, size and command id. It never touches memory
// outside the block, marks every block of header size or more done, and
// leaves a shorter one alone.
#include "services/instance_command.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

class Replier : public InstanceCommandTarget {
 public:
  explicit Replier(size_t replyLength) : reply_(replyLength, 'r') {}
  void GetInfo(InstanceInfo* info) override {
    info->name = reply_;
    info->executable = reply_;
  }
  bool InstanceMessage(const std::string& text, LONG* result) override {
    *result = static_cast<LONG>(text.size());
    return true;
  }
  bool UserMessage(LONG id, const std::string&, bool* isText, std::string* reply, LONG* result) override {
    *isText = (id & 1) != 0;
    *reply = reply_;
    *result = id;
    return true;
  }
  void LateMessage(LONG) override {}

 private:
  std::string reply_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6 || size > 70000) return 0;
  LONG command;
  std::memcpy(&command, data, 4);
  const size_t replyLength = (static_cast<size_t>(data[4]) << 4) | data[5];
  // The block lives in a heap buffer of exactly its size.
  const size_t blockSize = size - 6;
  std::unique_ptr<unsigned char[]> block(new unsigned char[blockSize == 0 ? 1 : blockSize]);
  std::memcpy(block.get(), data + 6, blockSize);
  Replier target(replyLength);
  ServeInstanceCommandBlock(blockSize != 0 ? block.get() : nullptr, blockSize, command, &target);
  if (blockSize >= kInstanceCommandHeaderSize) {
    QORHSCommandHeader h;
    std::memcpy(&h, block.get(), sizeof h);
    if (h.state != QORHSMR_STATE_DONE) std::abort();
  } else if (blockSize != 0 && std::memcmp(block.get(), data + 6, blockSize) != 0) {
    std::abort();
  }
  return 0;
}
