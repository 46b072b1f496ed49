// The process-wide set of SSRCs used by this process's RTP senders, so that
// two senders never draw the same one.
#pragma once
#include <cstdint>
#include <set>

namespace vox {

class CriticalSection;

class SSRCDatabase {
 public:
  // The instance, created on first use; each call holds one reference.
  static SSRCDatabase* GetSSRCDatabase();
  // Releases a reference; the last one deletes the instance.
  static void ReturnSSRCDatabase();

  // A new SSRC from the strong random source (full 32 bits, never 0,
  // 0xFFFFFFFF or one in use), recorded as used.
  uint32_t CreateSSRC();
  int32_t RegisterSSRC(uint32_t ssrc);
  int32_t RemoveSSRC(uint32_t ssrc);

 private:
  SSRCDatabase();
  ~SSRCDatabase();
  std::set<uint32_t> used_;
  CriticalSection* lock_;
};

}  // namespace vox
