#include "engine/voice/rtp_dump.h"

#include <plat/clock.h>

#include <new>

#include "engine/voice/critical_section.h"
#include "engine/voice/file_wrapper.h"
#include "engine/voice/trace.h"

namespace vox {
namespace {

// Bytes of the record header in front of each packet.
constexpr uint32_t kRecordHeaderBytes = 8;

void PutBe16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

void PutBe32(uint8_t* at, uint32_t value) {
  PutBe16(at, static_cast<uint16_t>(value >> 16));
  PutBe16(at + 2, static_cast<uint16_t>(value));
}

// RTCP packet types 192 and 200 to 207 in the second byte; everything else
// is taken for RTP.
bool IsRtcp(const uint8_t* packet, uint16_t length) {
  if (length < 2) return false;
  const uint8_t type = packet[1];
  return type == 192 || (type >= 200 && type <= 207);
}

class RtpDumpImpl : public RtpDump {
 public:
  RtpDumpImpl();
  ~RtpDumpImpl() override;
  bool Valid() const { return critSect_ != nullptr && file_ != nullptr; }

  int32_t Start(const char* fileNameUTF8) override;
  int32_t Stop() override;
  bool IsActive() const override;
  int32_t DumpPacket(const uint8_t* packet, uint16_t packetLength) override;

 private:
  CriticalSection* critSect_;
  FileWrapper* file_;
  uint32_t startTime_ = 0;
};

RtpDumpImpl::RtpDumpImpl() : critSect_(CriticalSection::Create()), file_(FileWrapper::Create()) {
  Trace::Write(kTraceMemory, kTraceUtility, -1, "%s created", "vox::RtpDumpImpl::RtpDumpImpl");
}

RtpDumpImpl::~RtpDumpImpl() {
  if (file_) {
    file_->Flush();
    file_->CloseFile();
  }
  delete file_;
  delete critSect_;
  Trace::Write(kTraceMemory, kTraceUtility, -1, "%s deleted", "vox::RtpDumpImpl::~RtpDumpImpl");
}

int32_t RtpDumpImpl::Start(const char* fileNameUTF8) {
  if (!fileNameUTF8) return -1;
  ScopedLock guard(critSect_);
  file_->Flush();
  file_->CloseFile();
  if (file_->OpenFile(fileNameUTF8, false, false, false) == -1) {
    Trace::Write(kTraceError, kTraceUtility, -1, "failed to open the specified file");
    return -1;
  }
  startTime_ = timeGetTime();
  // The text line ends in a blank after the version, then the newline.
  static constexpr char kFirstLine[] = "#!rtpplay1.0 \n";
  if (!file_->Write(kFirstLine, static_cast<int>(sizeof(kFirstLine) - 1))) {
    Trace::Write(kTraceError, kTraceUtility, -1, "error writing to file");
    return -1;
  }
  // Start time, source address and port of the format's file header are
  // left empty.
  const uint8_t header[16] = {};
  if (!file_->Write(header, static_cast<int>(sizeof(header)))) {
    Trace::Write(kTraceError, kTraceUtility, -1, "error writing to file");
    return -1;
  }
  return 0;
}

int32_t RtpDumpImpl::Stop() {
  ScopedLock guard(critSect_);
  file_->Flush();
  file_->CloseFile();
  return 0;
}

bool RtpDumpImpl::IsActive() const {
  ScopedLock guard(critSect_);
  return file_->Open();
}

int32_t RtpDumpImpl::DumpPacket(const uint8_t* packet, uint16_t packetLength) {
  ScopedLock guard(critSect_);
  if (!file_->Open()) return 0;
  if (!packet || packetLength == 0) return -1;
  // The record length counts its own header and has 16 bits: a longer
  // packet would be written with a wrong length and break the file.
  if (uint32_t{packetLength} + kRecordHeaderBytes > 0xFFFF) {
    Trace::Write(kTraceError, kTraceUtility, -1, "packet too long for an rtpdump record");
    return -1;
  }
  uint8_t record[kRecordHeaderBytes];
  PutBe16(record, static_cast<uint16_t>(packetLength + kRecordHeaderBytes));
  PutBe16(record + 2, IsRtcp(packet, packetLength) ? uint16_t{0} : packetLength);
  PutBe32(record + 4, timeGetTime() - startTime_);
  if (!file_->Write(record, static_cast<int>(sizeof(record))) || !file_->Write(packet, packetLength)) {
    Trace::Write(kTraceError, kTraceUtility, -1, "error writing to file");
    return -1;
  }
  return 0;
}

}  // namespace

RtpDump* RtpDump::CreateRtpDump() {
  RtpDumpImpl* dump = new (std::nothrow) RtpDumpImpl();
  if (dump && !dump->Valid()) {
    delete dump;
    dump = nullptr;
  }
  return dump;
}

void RtpDump::DestroyRtpDump(RtpDump* object) { delete object; }

}  // namespace vox
