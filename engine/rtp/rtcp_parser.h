// RTCP wire format (RFC 3550 SR, RR, SDES, BYE, APP; RFC 4585 NACK, PLI, SLI,
// RPSI; RFC 5104 TMMBR, TMMBN, FIR; RFC 5450 IJ; RFC 3611 VoIP metrics; REMB)
// and a pull parser that walks a received compound packet element by element.
#pragma once
#include <cstdint>

namespace vox {

// Single bits that can be combined into a mask of packet kinds; 0x1000 and 0x2000 have no name
// here.
enum RTCPPacketTypeFlags : uint32_t {
  kRtcpReport = 0x1,
  kRtcpSr = 0x2,
  kRtcpRr = 0x4,
  kRtcpBye = 0x8,
  kRtcpPli = 0x10,
  kRtcpNack = 0x20,
  kRtcpFir = 0x40,
  kRtcpTmmbr = 0x80,
  kRtcpTmmbn = 0x100,
  kRtcpSrReq = 0x200,
  kRtcpXrVoipMetric = 0x400,
  kRtcpApp = 0x800,
  kRtcpSli = 0x4000,
  kRtcpRpsi = 0x8000,
  kRtcpRemb = 0x10000,
  kRtcpTransmissionTimeOffset = 0x20000,
};

// What First and Next return, and the key to which member of RTCPPacket holds the data. Most item
// codes follow the code of the packet header they belong to; kRtcpPsfbRpsiCode serves for both
// header and item. Zero marks the end of the walk.
enum RTCPElementType : int32_t {
  kRtcpNotValidCode = 0,
  kRtcpRrCode = 1,
  kRtcpSrCode = 2,
  kRtcpReportBlockItemCode = 3,
  kRtcpSdesCode = 4,
  kRtcpSdesChunkCode = 5,
  kRtcpByeCode = 6,
  kRtcpExtendedIjCode = 7,
  kRtcpExtendedIjItemCode = 8,
  kRtcpRtpfbNackCode = 9,
  kRtcpRtpfbNackItemCode = 10,
  kRtcpPsfbPliCode = 11,
  kRtcpPsfbRpsiCode = 12,
  kRtcpPsfbSliCode = 13,
  kRtcpPsfbSliItemCode = 14,
  kRtcpPsfbAppCode = 15,
  kRtcpPsfbRembCode = 16,
  kRtcpPsfbRembItemCode = 17,
  kRtcpRtpfbTmmbrCode = 18,
  kRtcpRtpfbTmmbrItemCode = 19,
  kRtcpRtpfbTmmbnCode = 20,
  kRtcpRtpfbTmmbnItemCode = 21,
  kRtcpPsfbFirCode = 22,
  kRtcpPsfbFirItemCode = 23,
  kRtcpRtpfbSrReqCode = 24,
  kRtcpXrVoipMetricCode = 25,
  kRtcpAppCode = 26,
  kRtcpAppItemCode = 27,
};

constexpr int kRtcpCnameSize = 256;  // 255 characters and the NUL
// A multiple of 4, so splitting the data of an APP packet leaves whole 32-bit words for the next
// item.
constexpr int kRtcpAppDataSize = 128;
// The largest accepted feedback data of 32 bytes, less the padding count and payload type.
constexpr int kRtcpRpsiDataSize = 30;
// The SSRC count is a single byte on the wire, so the array has room for the highest one.
constexpr int kRtcpRembMaxSsrcs = 255;

struct RTCPPacketRR {
  uint32_t SenderSSRC;
  uint8_t NumberOfReportBlocks;
};
struct RTCPPacketSR {
  uint32_t SenderSSRC;
  // The count announced in the header; a truncated packet may yield fewer block items.
  uint8_t NumberOfReportBlocks;
  uint32_t NTPMostSignificant;
  uint32_t NTPLeastSignificant;
  uint32_t RTPTimestamp;
  uint32_t SenderPacketCount;
  uint32_t SenderOctetCount;
};
struct RTCPPacketReportBlockItem {
  uint32_t SSRC;
  uint8_t FractionLost;
  uint32_t CumulativeNumOfPacketsLost;
  uint32_t ExtendedHighestSequenceNumber;
  uint32_t Jitter;
  uint32_t LastSR;
  uint32_t DelayLastSR;
};
struct RTCPPacketSDESCName {
  uint32_t SenderSSRC;
  // NUL-terminated by the parser, which refuses a name with control characters, '%' or '\\' in it.
  char CName[kRtcpCnameSize];
};
struct RTCPPacketBYE {
  uint32_t SenderSSRC;
};
struct RTCPPacketExtendedJitterReportItem {
  uint32_t Jitter;
};
struct RTCPPacketFeedback {  // NACK, PLI, SLI, ALF, TMMBR, TMMBN, FIR headers
  uint32_t SenderSSRC;
  uint32_t MediaSSRC;
};
struct RTCPPacketRTPFBNACKItem {
  uint16_t PacketID;
  uint16_t BitMask;
};
// Has to begin with the same two fields as RTCPPacketFeedback, because ParseFeedback fills them
// through that union member.
struct RTCPPacketPSFBRPSI {
  uint32_t SenderSSRC;
  uint32_t MediaSSRC;
  uint8_t PayloadType;
  uint16_t NumberOfValidBits;
  uint8_t NativeBitString[kRtcpRpsiDataSize];
};
struct RTCPPacketPSFBSLIItem {
  uint16_t FirstMB;
  uint16_t NumberOfMB;
  uint8_t PictureId;
};
struct RTCPPacketPSFBREMBItem {
  uint8_t NumberOfSSRCs;
  // Unlike the TMMBR rate, not divided by 1000.
  uint32_t BitRate;
  uint32_t SSRCs[kRtcpRembMaxSsrcs];
};
struct RTCPPacketRTPFBTMMBRItem {  // also the TMMBN item
  uint32_t SSRC;
  uint32_t MaxTotalMediaBitRate;  // kbit/s
  uint32_t MeasuredOverhead;
};
struct RTCPPacketPSFBFIRItem {
  uint32_t SSRC;
  uint8_t CommandSequenceNumber;
};
struct RTCPPacketXRVOIPMetricItem {
  uint32_t SSRC;
  uint8_t lossRate;
  uint8_t discardRate;
  uint8_t burstDensity;
  uint8_t gapDensity;
  uint16_t burstDuration;
  uint16_t gapDuration;
  uint16_t roundTripDelay;
  uint16_t endSystemDelay;
  uint8_t signalLevel;
  uint8_t noiseLevel;
  uint8_t RERL;
  uint8_t Gmin;
  uint8_t Rfactor;
  uint8_t extRfactor;
  uint8_t MOSLQ;
  uint8_t MOSCQ;
  uint8_t RXconfig;
  uint16_t JBnominal;
  uint16_t JBmax;
  uint16_t JBabsMax;
};
struct RTCPPacketAPP {
  uint8_t SubType;
  uint32_t Name;
  uint8_t Data[kRtcpAppDataSize];
  // Bytes valid in Data for the current item; 0 while only the packet header has been read.
  uint16_t Size;
};

// The members share storage, so reading an item usually destroys the SSRCs of its packet header; a
// caller that needs them must copy them first.
union RTCPPacket {
  RTCPPacketRR RR;
  RTCPPacketSR SR;
  RTCPPacketReportBlockItem ReportBlockItem;
  RTCPPacketSDESCName CName;
  RTCPPacketBYE BYE;
  RTCPPacketExtendedJitterReportItem ExtendedJitterReportItem;
  RTCPPacketFeedback Feedback;
  RTCPPacketRTPFBNACKItem NACKItem;
  RTCPPacketPSFBRPSI RPSI;
  RTCPPacketPSFBSLIItem SLIItem;
  RTCPPacketPSFBREMBItem REMBItem;
  RTCPPacketRTPFBTMMBRItem TMMBRItem;
  RTCPPacketPSFBFIRItem FIRItem;
  RTCPPacketXRVOIPMetricItem XRVOIPMetricItem;
  RTCPPacketAPP APP;
};

// Reads a compound packet that the caller owns and keeps alive. Every length,
// count and item size is checked against the bytes left before it is used;
// malformed packets are skipped one at a time, and a header that cannot be
// trusted ends the walk.
class RTCPParser {
 public:
  // Looks at the first packet header alone; later headers are checked when the walk reaches them.
  // If IsValid() is false, First and Next return kRtcpNotValidCode.
  RTCPParser(const uint8_t* data, uint32_t length, bool reducedSizeAllowed);
  bool IsValid() const { return valid_; }
  RTCPElementType First();
  RTCPElementType Next();
  RTCPElementType ElementType() const { return type_; }
  // The reference stays the same throughout the walk while its contents change with Next.
  const RTCPPacket& Element() const { return packet_; }
  // Drops to 0 when the walk ends, even if Stop gave up unread bytes.
  uint32_t BytesLeft() const { return static_cast<uint32_t>(end_ - cursor_); }

 private:
  // Names the reader that the following Next call will run; kTopLevel stands for a new packet
  // header.
  enum class State {
    kTopLevel,
    kReportBlock,
    kSdesChunk,
    kByeItem,
    kIjItem,
    kNackItem,
    kTmmbrItem,
    kTmmbnItem,
    kSliItem,
    kRpsiItem,
    kFirItem,
    kAppLayerFeedback,
    kRembItem,
    kAppItem,
  };
  // Bytes up to the end of the current packet, not of the whole buffer; item readers test it
  // before they touch data.
  uint32_t Remaining() const { return static_cast<uint32_t>(packetEnd_ - cursor_); }
  void EndCurrentPacket();
  void Stop();
  bool NextPacket();
  bool ParseFeedback(uint8_t packetType, uint8_t format);
  bool ParseXr();
  bool ReadReportBlock();
  bool ReadSdesChunk();
  bool ReadSdesItems(bool& foundCname);
  bool ReadByeItem();
  bool ReadIjItem();
  bool ReadNackItem();
  bool ReadTmmbItem(RTCPElementType type);
  bool ReadSliItem();
  bool ReadRpsiItem();
  bool ReadFirItem();
  bool ReadAppLayerFeedback();
  bool ReadRembItem();
  bool ReadAppItem();

  const uint8_t* begin_;
  const uint8_t* end_;
  const uint8_t* cursor_;
  // One past the current packet, and so the place where the next header is expected.
  const uint8_t* packetEnd_;
  bool reducedSize_;
  bool valid_ = false;
  bool stopped_ = false;
  State state_ = State::kTopLevel;
  // Items still to be read in packets that announce a count; NACK, TMMBR, SLI, FIR and REMB
  // readers go by Remaining() instead.
  uint8_t itemCount_ = 0;
  RTCPElementType type_ = kRtcpNotValidCode;
  RTCPPacket packet_{};
};

}  // namespace vox
