/*
 * Hands out SSRCs that are unique within the process through one reference-counted instance.
 * g_instanceLock covers the creation and deletion of the instance, while lock_ covers its set of
 * used numbers. Each GetSSRCDatabase call needs a matching ReturnSSRCDatabase, and the pointer
 * must not be used after that.
 */
#include "engine/rtp/ssrc_database.h"

#include <mutex>

#include "engine/rtp/rtp_random.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {
// Guards the instance pointer and its count together, so a release and a
// concurrent first use cannot interleave into a deleted or doubled instance.
std::mutex g_instanceLock;
SSRCDatabase* g_instance = nullptr;
int g_references = 0;
}  // namespace

SSRCDatabase* SSRCDatabase::GetSSRCDatabase() {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  if (!g_instance) g_instance = new SSRCDatabase();
  ++g_references;
  return g_instance;
}

void SSRCDatabase::ReturnSSRCDatabase() {
  std::lock_guard<std::mutex> guard(g_instanceLock);
  // A release without a matching get is ignored, so the count cannot go below zero.
  if (g_references == 0) return;
  if (--g_references == 0) {
    delete g_instance;
    g_instance = nullptr;
  }
}

SSRCDatabase::SSRCDatabase() : lock_(CriticalSection::Create()) {
  Trace::Write(kTraceMemory, kTraceRtpRtcp, -1, "%s created", "vox::SSRCDatabase::SSRCDatabase");
}

SSRCDatabase::~SSRCDatabase() {
  used_.clear();
  delete lock_;
  Trace::Write(kTraceMemory, kTraceRtpRtcp, -1, "%s deleted", "vox::SSRCDatabase::~SSRCDatabase");
}

uint32_t SSRCDatabase::CreateSSRC() {
  ScopedLock guard(lock_);
  uint32_t candidate;
  do {
    candidate = RtpRandom32();
  } while (candidate == 0 || candidate == 0xFFFFFFFFu || used_.count(candidate));
  used_.insert(candidate);
  return candidate;
}

int32_t SSRCDatabase::RegisterSSRC(uint32_t ssrc) {
  ScopedLock guard(lock_);
  // A number already in the set is accepted silently and still gives 0.
  used_.insert(ssrc);
  return 0;
}

int32_t SSRCDatabase::RemoveSSRC(uint32_t ssrc) {
  ScopedLock guard(lock_);
  used_.erase(ssrc);
  return 0;
}

}  // namespace vox
