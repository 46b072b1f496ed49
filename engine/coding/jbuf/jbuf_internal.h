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
  // Bit s set while slot s holds a packet (its length above 0): the scans
  // over held packets find them without reading every slot.
  uint64_t occupied[(kJbufMaxSlots + 63) / 64];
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
  uint32_t iatUpdates;     // inter-arrival times counted since the reset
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
// Signal half: speech buffer, decoding, output assembly, concealment,
// background noise, time stretching, tones and post-decode VAD.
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

// Speech buffer: 565 samples per 8 kHz of rate, 32 kHz at most.
constexpr int kJbufSpeechBufferSize = 2260;
// Largest decoded amount one output call accepts.
constexpr int kJbufMaxDecoded = 3840;
// Room of the algorithm buffer (time-stretched or concealed output).
constexpr int kJbufAlgorithmSize = 5120;

// Concealment state. The expansion vectors and the unvoiced filter are kept
// here rather than in the speech buffer, which shifts on every call.
struct JbufExpandState {
  int16_t overlap;
  int16_t consecutiveExpands;
  int16_t arFilter[7];       // Q12 unvoiced LPC filter
  int16_t arFilterState[6];  // its memory
  int16_t arGain;
  int16_t arGainShift;
  int16_t voiceMixFactor;         // Q14 target share of the voiced part
  int16_t currentVoiceMixFactor;  // Q14 share in use
  int16_t expandVector0[130 * 4];
  int16_t expandVector1[130 * 4];
  int16_t lags[3];
  int16_t maxLag;
  int16_t lagDirection;
  int16_t lagIndex;
  int16_t muteFactor;  // Q14
  int16_t stopMuting;
  int16_t onset;
  int16_t muteSlope;  // Q20 per sample
};

struct JbufBackgroundNoise {
  int32_t energy;
  int32_t energyMax;
  int32_t updateThreshold;
  int32_t updateThresholdLow;
  int16_t filterState[8];
  int16_t filter[9];  // Q12
  int16_t muteFactor;  // Q14
  int16_t scale;
  int16_t scaleShift;
  int16_t initialised;
  int mode;  // 0 on, 1 fade, 2 off
};

struct JbufToneGenerator {
  int16_t reinit;
  int16_t low[2];   // y[n-1], y[n-2]
  int16_t high[2];
  int32_t lastToneSample;  // speech-buffer index where a tone-only period ended
};

struct JbufSignal {
  int16_t* msgRead;
  int16_t* msgWrite;
  JbufInst* main;
  int16_t msPerCall;
  int16_t samplesPerCall;
  int16_t speech[kJbufSpeechBufferSize];
  int current;  // next sample to play
  int end;      // end of valid data
  uint32_t endTimestamp;
  uint32_t playedTimestamp;
  uint16_t fs;
  int16_t frameLength;
  uint16_t mode;
  int16_t muteFactor;  // Q14 gain on decoded speech after concealment
  int16_t seedIncrement;
  uint32_t seed;
  int concealedSamples;
  JbufDecoderFns fns;
  void* cngState;
  JbufToneGenerator tone;
  JbufVadBinding vad;
  JbufExpandState expand;
  JbufBackgroundNoise bgn;
  uint32_t expandSamples;
  uint32_t preemptiveSamples;
  uint32_t accelerateSamples;
  JbufMasterSlaveInfo* msInfo;
};

int JbufSignal_Init(JbufSignal* s, uint16_t fs);
void JbufSignal_Flush(JbufSignal* s);
int JbufSignal_VadInit(JbufSignal* s);
int JbufSignal_Output(JbufInst* inst, int16_t* out, int16_t* len);

// Concealment and background noise.
extern const int16_t kJbufRandomVector[256];
extern const int16_t kJbufDecimationFilters[3][7];
int JbufExpand(JbufSignal* s, int16_t* out, int16_t* len, bool bgnOnly);
int JbufGenerateBackgroundNoise(JbufSignal* s, int16_t* out, int n);
void JbufUpdateBackgroundNoise(JbufSignal* s);
// Lags 0..order of x[0..n), each product shifted right by `shift` (0..31)
// before the sum, which wraps modulo 2^32.
void JbufAutoCorrelationShifted(const int16_t* x, int n, int order, int shift, int32_t* r);
// Kernels shared with merge and time stretching.
void JbufRandomVector(uint32_t* seed, int16_t* out, int n, int16_t increment);
void JbufMix(int16_t* out, const int16_t* voiced, const int16_t* unvoiced, int16_t* factor, int16_t step, int n);
void JbufMute(int16_t* x, int16_t slope, int n);
void JbufUnmute(const int16_t* in, int16_t* factor, int16_t* out, int16_t step, int n);
int JbufPeakDetection(int16_t* data, int length, int peaks, int M, int* indices, int16_t* values);
void JbufParabolicFit(const int16_t* y, int M, int* index, int16_t* value);
int JbufMinDistortion(const int16_t* data, int minLag, int maxLag, int length, int32_t* distortion);
// 4 kHz decimation; `first` is the newest input of the first output (the
// filter reads taps-1 samples before it). -1 for another rate or too little input.
int JbufDecimate4k(const int16_t* first, int inLength, int16_t* out, int outLength, int fs, bool delayCompensation);

// Merge and time stretching.
int JbufMerge(JbufSignal* s, int16_t* decoded, int n, int16_t* out, int* outLen);
int JbufAccelerate(JbufSignal* s, const int16_t* decoded, int n, int16_t* out, int* outLen, bool bgnOnly);
int JbufPreemptiveExpand(JbufSignal* s, const int16_t* decoded, int n, int oldDataLen, int16_t* out, int* outLen,
                         bool bgnOnly);

// Tone generation (event 0..15, volume 0..36, length -1 for one block).
int JbufToneGenerate(JbufToneGenerator* t, int event, int volume, int16_t* out, int fs, int length);

struct JbufInst {
  JbufSignal sig;
  JbufControl ctrl;
  int16_t errorCode;
  int16_t stereoRole;  // 0 undecided, 1 used as master, 2 as slave
};
