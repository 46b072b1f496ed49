// Internal records of a Jbuf instance: the control half (packet buffer,
// decoder table, packet input, jitter statistics, playout decision) and the
// signal half, and the message block through which they talk once per
// output call.
#pragma once
#include <cstdint>

#include "engine/coding/jbuf/jbuf.h"

// ---------------------------------------------------------------------------
// Packet record and packet buffer.
// ---------------------------------------------------------------------------

// One payload on its way between input, buffer and decision. For input the
// payload is read from `payload` (already at its first byte); for extraction
// it is written to `dest`.
struct JbufPacket {
  uint16_t sequenceNumber;
  uint32_t timestamp;
  uint32_t ssrc;
  int payloadType;  // -1 empty
  const uint8_t* payload;
  uint8_t* dest;
  int16_t lengthBytes;
  int16_t redundancyCounter;  // 0 primary, else index of the redundant block
};

// Largest payload the buffer stores; it also fits the message block whole.
constexpr int kJbufMaxPayloadBytes = 8000;
constexpr int kJbufMinSlots = 2;
constexpr int kJbufMaxSlots = 600;
constexpr int kJbufMinBufferWords = 150;
constexpr int kJbufBytesPerSlot = 20;

// The slot arrays live at the start of the caller's memory (timestamps,
// payload offsets, sequence numbers, payload types, lengths, redundancy
// counters, waiting times: 20 bytes a slot); the rest is payload memory used
// as a ring of 16-bit words. Payload positions are word offsets into it.
struct JbufPacketBuffer {
  uint16_t packetLengthSamples;
  int16_t* memory;  // payload memory start; null before init
  int memoryWords;
  int32_t position;  // next write, words from memory
  int packets;
  int insertSlot;
  int slots;
  uint32_t* timestamps;
  int32_t* offsets;
  uint16_t* sequenceNumbers;
  int16_t* payloadTypes;
  int16_t* lengths;
  int16_t* redundancyCounters;
  int32_t* waitingTimes;
  uint16_t discarded;
};

int JbufPb_Init(JbufPacketBuffer* pb, int slots, int16_t* memory, int words);
int JbufPb_Flush(JbufPacketBuffer* pb);
int JbufPb_Insert(JbufPacketBuffer* pb, const JbufPacket* packet, int16_t* flushed);
int JbufPb_Extract(JbufPacketBuffer* pb, JbufPacket* packet, int slot, int* waitingTime);
int JbufPb_FindLowest(JbufPacketBuffer* pb, uint32_t current, uint32_t* timestamp, int* slot, int eraseOld,
                      int16_t* payloadType);
// Empties a slot without extracting it; counted adds it to the discarded packets.
void JbufPb_Drop(JbufPacketBuffer* pb, int slot, bool counted);
int32_t JbufPb_SizeInSamples(const JbufPacketBuffer* pb);
void JbufPb_IncrementWaitingTimes(JbufPacketBuffer* pb);

// ---------------------------------------------------------------------------
// Decoder table.
// ---------------------------------------------------------------------------
constexpr int kJbufDbEntries = 47;

struct JbufCodecDb {
  int16_t positions[kJbufMaxDecoderId + 1];
  int16_t count;
  int16_t payloadTypes[kJbufDbEntries];
  JbufDecodeFn decode[kJbufDbEntries];
  JbufDecodeFn decodeRedundant[kJbufDbEntries];
  JbufConcealFn conceal[kJbufDbEntries];
  JbufResetFn reset[kJbufDbEntries];
  JbufAddLateFn addLate[kJbufDbEntries];
  JbufMoreFramesFn moreFrames[kJbufDbEntries];
  JbufPitchFn pitch[kJbufDbEntries];
  JbufBandwidthFn bandwidth[kJbufDbEntries];
  JbufErrorFn errorQuery[kJbufDbEntries];
  void* states[kJbufDbEntries];
  uint16_t sampleRates[kJbufDbEntries];
  int16_t cnPayloadTypes[3];  // 8, 16, 32 kHz
};

// The functions the signal half decodes with; travels whole in the message block.
struct JbufDecoderFns {
  JbufDecodeFn decode;
  JbufDecodeFn decodeRedundant;
  JbufConcealFn conceal;
  JbufResetFn reset;
  JbufAddLateFn addLate;
  JbufMoreFramesFn moreFrames;
  JbufBandwidthFn bandwidth;
  JbufErrorFn errorQuery;
  void* state;
  uint16_t sampleRate;
  uint32_t timestamp;
};

struct JbufSplitInfo {
  int16_t splitBytes;
  int16_t splitTime;
};

int JbufDb_Init(JbufCodecDb* db);
int JbufDb_Add(JbufCodecDb* db, const JbufCodecDef* def);
int JbufDb_Remove(JbufCodecDb* db, int decoder);
int JbufDb_GetPointers(const JbufCodecDb* db, int decoder, JbufDecoderFns* fns);
int JbufDb_GetPayload(const JbufCodecDb* db, int decoder);
int JbufDb_GetDecoder(const JbufCodecDb* db, int payloadType);
int JbufDb_GetSampleRate(const JbufCodecDb* db, int payloadType);
int JbufDb_IsCnPayload(const JbufCodecDb* db, int payloadType);
int JbufDb_GetSplitInfo(int decoder, int lengthBytes, JbufSplitInfo* split);
// Bytes of the largest payload and slots one decoder needs; -5006 for an unknown id.
int JbufDb_BufferNeeds(int decoder, int* bytes, int* slots);

// ---------------------------------------------------------------------------
// Telephone-event queue.
// ---------------------------------------------------------------------------
struct JbufEventQueue {
  int16_t holdTime;
  int16_t currentHold;
  int16_t events[4];
  int16_t volumes[4];
  int16_t ended[4];
  uint32_t startTimes[4];
  uint32_t endTimes[4];
  int16_t count;
  int16_t frameLength;
};

int JbufEvents_Init(JbufEventQueue* q, int fs, int16_t holdTime);
int JbufEvents_Insert(JbufEventQueue* q, const uint8_t* payload, int lengthBytes, uint32_t timestamp);
int JbufEvents_Decode(JbufEventQueue* q, uint32_t now, int16_t* event, int16_t* volume);
void JbufEvents_RemoveFirst(JbufEventQueue* q);

// ---------------------------------------------------------------------------
// Automatic mode, buffer statistics and the control half.
// ---------------------------------------------------------------------------
struct JbufAutoMode {
  uint16_t levelFilterFactor;
  uint16_t filteredLevel;  // Q8 packets
  int32_t iatProb[65];     // Q30
  int16_t iatProbFactor;   // Q15
  uint32_t packetIatCount;
  uint16_t optimalLevel;  // Q8 packets
  int16_t packetLength;
  int16_t specialMark;
  uint16_t lastSequenceNumber;
  uint32_t lastTimestamp;
  int32_t sampleMemory;
  int16_t timeScaled;
  uint32_t holdOff;
  int16_t extraDelayMs;
  uint32_t peakPeriods[8];
  int16_t peakHeights[8];
  int16_t peakIndex;
  uint16_t peakThreshold;
  uint32_t peakIatCount;
  uint32_t currentPeakPeriod;
  int16_t currentPeakHeight;
  int16_t peakModeDisabled;
  uint16_t peakFound;
  int16_t cumulativeIat;
  int16_t cumulativeIatMax;
  uint32_t cumulativeMaxAge;
};

struct JbufBufferStats {
  int16_t cnState;   // 0 off, 1 RFC 3389 noise, 2 codec-internal noise
  int16_t noExpand;  // last mode was neither expand nor fade
  uint32_t noisePlayed;
  JbufAutoMode am;
};

struct JbufWaitStore {
  int32_t times[100];
  int count;
  int next;
};

struct JbufInst;

struct JbufControl {
  JbufInst* main;
  int16_t* msgRead;
  int16_t* msgWrite;
  int msgWords;  // capacity of the message block
  JbufCodecDb db;
  JbufPacketBuffer pb;
  JbufSplitInfo split;
  JbufBufferStats bs;
  JbufEventQueue events;
  int avtPlayout;
  int16_t currentDecoder;
  int16_t currentPayloadType;
  uint32_t timestamp;
  uint32_t ssrc;
  int16_t newDecoder;
  int16_t firstPacket;
  uint32_t externalTs;
  uint32_t internalTs;
  int16_t scalingActive;
  int scalingFactor;
  int stereo;
  int16_t samplesPerCall;
  int16_t msPerCall;
  uint16_t fs;
  int consecutiveExpands;
  int playoutMode;
  uint32_t lostTimestamps;
  uint32_t reportSamples;
  JbufWaitStore waits;
};

// Message block: report words written by the signal half, then overwritten
// by the instruction of the control half.
constexpr int kJbufMessageWords = 4320;
constexpr int kJbufMinMessageWords = 128;
enum JbufReportWord : int {
  kJbufReportPlayedOutHi = 0,
  kJbufReportPlayedOutLo = 1,
  kJbufReportSamplesLeft = 2,
  kJbufReportMoreFrames = 3,
  kJbufReportMode = 4,
  kJbufReportFrameLength = 5,
};
// Instruction word 0: instruction in bits 15..12, decoder operation in 11..8.
constexpr int kJbufInstrNormal = 1, kJbufInstrMerge = 2, kJbufInstrExpand = 3, kJbufInstrAccelerate = 4,
              kJbufInstrCng = 5, kJbufInstrToneOnly = 6, kJbufInstrNormalFurther = 7, kJbufInstrCodecCng = 8,
              kJbufInstrPreemptive = 9, kJbufInstrAltPlc = 11, kJbufInstrAltPlcInc = 12, kJbufInstrRepeat = 13,
              kJbufInstrRepeatInc = 14, kJbufInstrFadeToBgn = 15;
constexpr int kJbufOpNewDecoder = 2, kJbufOpReset = 4;
constexpr uint16_t kJbufToneBlockBit = 0x0010;
// Modes of the signal half and the flag bits added to its report.
constexpr int kJbufModeNormal = 0, kJbufModeExpand = 1, kJbufModeMerge = 2, kJbufModeAccelerateOk = 3,
              kJbufModeAccelerateFail = 4, kJbufModeCng = 5, kJbufModeAccelerateLow = 6, kJbufModeTone = 7,
              kJbufModeNormalFurther = 8, kJbufModeCodecCng = 9, kJbufModePreemptiveOk = 10,
              kJbufModePreemptiveFail = 11, kJbufModePreemptiveLow = 12, kJbufModeFadeToBgn = 13,
              kJbufModeError = 16;
constexpr uint16_t kJbufFlagNoDecoder = 0x0100, kJbufFlagBgnOnly = 0x0200, kJbufFlagMasterTone = 0x0400,
                   kJbufFlagStereo = 0x0800;
// Decisions of the buffer statistics.
enum JbufDecision : int {
  kJbufDecNormal = 0,
  kJbufDecAccelerate = 1,
  kJbufDecMerge = 2,
  kJbufDecExpand = 3,
  kJbufDecReinit = 4,
  kJbufDecCngWithPacket = 5,
  kJbufDecCngNoPacket = 6,
  kJbufDecCodecCngNoPacket = 7,
  kJbufDecPreemptive = 8,
  kJbufDecReinitDecoder = 9,
  kJbufDecToneOnly = 10,
  kJbufDecAltPlc = 11,
  kJbufDecAltPlcInc = 12,
  kJbufDecRepeat = 13,
  kJbufDecRepeatInc = 14,
};

// Resets the whole control half (instance assignment).
void JbufControl_Reset(JbufControl* c);
int JbufControl_SetRate(JbufControl* c, uint16_t fs);
void JbufControl_RestartCounters(JbufControl* c);
// Packet input of one RTP payload.
int JbufControl_Input(JbufControl* c, const JbufPacket* packet, uint32_t arrival);
// The decision step: reads the report at c->msgRead, writes the instruction at c->msgWrite.
int JbufControl_Signal(JbufControl* c);

// RFC 2198 split into up to max records (primary first). 0 or -7002.
int JbufRed_Split(JbufPacket* records, int max, int* count);
int JbufSplitAndInsert(JbufPacket* packet, JbufPacketBuffer* pb, const JbufSplitInfo* split, int16_t* flushed);

void JbufAuto_Reset(JbufAutoMode* am, int slots);
int JbufAuto_SetPacketLength(JbufAutoMode* am, int length, int fs);
int JbufAuto_UpdateIat(JbufAutoMode* am, int slots, uint16_t seq, uint32_t ts, int fs, int md, int streaming);
int JbufAuto_LevelFilter(JbufAutoMode* am, int32_t currentSize, int16_t samplesPerCall, int16_t fsMult);
int32_t JbufAuto_ClockDrift(const JbufAutoMode* am);

struct JbufDecisionInput {
  uint16_t frameSize;
  int32_t currentSize;  // 8 kHz samples
  uint32_t target;
  uint32_t available;
  bool noPacket;
  bool cnPacket;
  int prevMode;
  int16_t samplesPerCall;
  int16_t fsMult;
  bool bgnOnly;
  bool tone;
};
int JbufBufStats_Decide(JbufControl* c, const JbufDecisionInput& in);

void JbufWaits_Store(JbufWaitStore* w, int32_t value);
void JbufWaits_Reset(JbufWaitStore* w);

// ---------------------------------------------------------------------------
// Signal half (interim: decodes the blocks handed to it, else plays silence).
// ---------------------------------------------------------------------------
struct JbufVadBinding {
  void* state;
  int16_t enabled;
  int mode;
  int decision;
  int16_t sidCounter;
  JbufVadInitFn init;
  JbufVadSetModeFn setMode;
  JbufVadFn vad;
};

constexpr int kJbufSpeechCapacity = 4320;

struct JbufSignal {
  int16_t* msgRead;
  int16_t* msgWrite;
  JbufInst* main;
  int16_t msPerCall;
  int16_t samplesPerCall;
  int16_t unplayed[kJbufSpeechCapacity];  // decoded samples not yet played
  int unplayedCount;
  uint32_t endTimestamp;
  uint32_t playedTimestamp;
  uint16_t fs;
  int16_t frameLength;
  uint16_t mode;
  int16_t muteFactor;
  int16_t bgnOnly;
  int bgnMode;
  JbufDecoderFns fns;
  void* cngState;
  JbufVadBinding vad;
  uint32_t expandSamples;
  uint32_t preemptiveSamples;
  uint32_t accelerateSamples;
  JbufMasterSlaveInfo* msInfo;
};

int JbufSignal_Init(JbufSignal* s, uint16_t fs);
void JbufSignal_Flush(JbufSignal* s);
int JbufSignal_VadInit(JbufSignal* s);
int JbufSignal_Output(JbufInst* inst, int16_t* out, int16_t* len);

struct JbufInst {
  JbufSignal sig;
  JbufControl ctrl;
  int16_t errorCode;
  int16_t stereoRole;  // 0 undecided, 1 used as master, 2 as slave
};
