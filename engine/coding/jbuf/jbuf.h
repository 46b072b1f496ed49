// Jbuf: the receive-side jitter buffer and decoder of one audio stream.
//
// Plain functions over one caller-owned instance block (size from
// VoxJbuf_AssignSize) and a caller-owned packet buffer block. No threads, no
// locks, no heap: the caller serialises all calls on one instance.
// Functions return 0 on success and -1 on failure unless noted; the failure
// code is kept in the instance (VoxJbuf_GetErrorCode).
#pragma once
#include <cstdint>

// Decoder ids.
enum JbufDecoder : int {
  kJbufDecoderNone = 0,
  kJbufDecoderPcmu = 1,
  kJbufDecoderPcma = 2,
  kJbufDecoderPcmuStereo = 3,
  kJbufDecoderPcmaStereo = 4,
  kJbufDecoderIlbc = 5,
  kJbufDecoderIsac = 6,
  kJbufDecoderIsacSwb = 7,
  kJbufDecoderPcm16b = 8,
  kJbufDecoderPcm16bWb = 9,
  kJbufDecoderPcm16bSwb32 = 10,
  kJbufDecoderPcm16bStereo = 12,
  kJbufDecoderPcm16bWbStereo = 13,
  kJbufDecoderPcm16bSwb32Stereo = 14,
  kJbufDecoderG722 = 15,
  kJbufDecoderG722Stereo = 16,
  kJbufDecoderRed = 17,
  kJbufDecoderAvt = 18,
  kJbufDecoderCng = 19,
  kJbufDecoderG729 = 21,
  kJbufDecoderOpus = 33,
};
constexpr int kJbufMaxDecoderId = 40;

// Error codes (internal steps return them negated; see VoxJbuf_GetErrorName).
enum JbufError : int {
  kJbufOtherError = 1,
  kJbufFaultyInstruction = 1001,
  kJbufFaultyNetworkType = 1002,
  kJbufFaultyDelayValue = 1003,
  kJbufFaultyPlayoutMode = 1004,
  kJbufCorruptInstance = 1005,
  kJbufIllegalMasterSlaveSwitch = 1006,
  kJbufMasterSlaveError = 1007,
  kJbufUnknownBufstatDecision = 2001,
  kJbufRecoutErrorDecoding = 2002,
  kJbufRecoutErrorSampleUnderrun = 2003,
  kJbufRecoutErrorDecodedTooMuch = 2004,
  kJbufRecinCngError = 3001,
  kJbufRecinUnknownPayload = 3002,
  kJbufRecinBufferInsertError = 3003,
  kJbufPbufferInitError = 4001,
  kJbufPbufferInsertError1 = 4002,
  kJbufPbufferInsertError2 = 4003,
  kJbufPbufferInsertError3 = 4004,
  kJbufPbufferInsertError4 = 4005,
  kJbufPbufferInsertError5 = 4006,
  kJbufUnknownG723Header = 4007,
  kJbufPbufferNonexistingPacket = 4008,
  kJbufPbufferNotInitialized = 4009,
  kJbufAmbiguousIlbcFrameSize = 4010,
  kJbufCodecDbFull = 5001,
  kJbufCodecDbNotExist1 = 5002,
  kJbufCodecDbNotExist2 = 5003,
  kJbufCodecDbNotExist3 = 5004,
  kJbufCodecDbNotExist4 = 5005,
  kJbufCodecDbUnknownCodec = 5006,
  kJbufCodecDbPayloadTaken = 5007,
  kJbufCodecDbUnsupportedCodec = 5008,
  kJbufCodecDbUnsupportedFs = 5009,
  kJbufDtmfDecParameterError = 6001,
  kJbufDtmfInsertError = 6002,
  kJbufDtmfGenUnknownSampFreq = 6003,
  kJbufDtmfNotSupported = 6004,
  kJbufRedSplitError1 = 7001,
  kJbufRedSplitError2 = 7002,
  kJbufRtpTooShortPacket = 7003,
  kJbufRtpCorruptPacket = 7004,
};

// Decoder functions registered with the buffer; state is the decoder instance.
// Decode returns the number of samples written (negative on error) and sets
// *speechType to 1 (speech) or 2 (comfort noise).
using JbufDecodeFn = int16_t (*)(void* state, const uint8_t* encoded, int16_t lengthBytes, int16_t* decoded,
                                 int16_t* speechType);
using JbufConcealFn = int16_t (*)(void* state, int16_t* decoded, int16_t frames);
using JbufResetFn = int16_t (*)(void* state);
using JbufAddLateFn = int16_t (*)(void* state, const uint8_t* encoded, int16_t lengthBytes);
using JbufMoreFramesFn = int16_t (*)(void* state);
using JbufPitchFn = int16_t (*)(void* state, const uint8_t* encoded, int16_t lengthBytes, int16_t* pitch);
using JbufBandwidthFn = int16_t (*)(void* state, const uint8_t* encoded, int32_t lengthBytes, uint16_t sequenceNumber,
                                    uint32_t sendTimestamp, uint32_t arrivalTimestamp);
using JbufErrorFn = int16_t (*)(void* state);

// One decoder registration.
struct JbufCodecDef {
  int decoder;
  int payloadType;
  JbufDecodeFn decode;
  JbufDecodeFn decodeRedundant;  // may be null
  JbufConcealFn conceal;         // may be null
  JbufResetFn reset;             // may be null
  JbufAddLateFn addLatePacket;   // carried, never called
  JbufMoreFramesFn moreFrames;   // may be null
  JbufPitchFn pitch;             // stored only
  JbufBandwidthFn bandwidthUpdate;  // may be null
  JbufErrorFn errorCode;         // may be null
  void* state;
  uint16_t sampleRate;  // 8000, 16000, 32000 or 48000
};

// RTP fields of one received packet.
struct JbufRtpInfo {
  uint8_t payloadType;
  uint16_t sequenceNumber;
  uint32_t timestamp;
  uint32_t ssrc;
  uint8_t markerBit;  // not read
};

// Shared by the two instances of a stereo pair; owned by the caller.
struct JbufMasterSlaveInfo {
  int role;         // 0 mono, 1 master, 2 slave
  int masterEvent;  // 0 none, 1 accelerate failed, 2 pre-emptive failed, 3 tone overdub, 4 tone only
  uint16_t masterInstruction;
  int16_t distortionLag;
  int16_t correlationLag;
  int16_t stretchLag;
  uint32_t endTimestamp;
  uint16_t unplayedSamples;
};

struct JbufNetworkStatistics {
  uint16_t currentBufferSize;    // ms
  uint16_t preferredBufferSize;  // ms
  uint16_t jitterPeaksFound;     // 0/1
  uint16_t packetLossRate;       // Q14
  uint16_t discardRate;          // Q14
  uint16_t expandRate;           // Q14
  uint16_t preemptiveRate;       // Q14
  uint16_t accelerateRate;       // Q14
  int32_t clockDriftPpm;
};

enum JbufOutputType : int {
  kJbufOutputNormal = 0,
  kJbufOutputConceal = 1,
  kJbufOutputComfortNoise = 2,
  kJbufOutputBackgroundNoise = 3,
  kJbufOutputVadPassive = 4,
};

enum JbufPlayoutMode : int { kJbufPlayoutOn = 0, kJbufPlayoutOff = 1, kJbufPlayoutFax = 2, kJbufPlayoutStreaming = 3 };

using JbufVadInitFn = int (*)(void* state);
using JbufVadSetModeFn = int (*)(void* state, int mode);
using JbufVadFn = int (*)(void* state, int fs, int16_t* frame, int samples);

int VoxJbuf_AssignSize(int* sizeBytes);
int VoxJbuf_Assign(void** inst, void* memory);
int VoxJbuf_GetRecommendedBufferSize(void* inst, const int* decoders, int count, int networkType, int* maxBytes,
                                     int* maxSlots);
int VoxJbuf_AssignBuffer(void* inst, int maxSlots, void* memory, int bytes);
int VoxJbuf_Init(void* inst, uint16_t fs);
int VoxJbuf_FlushBuffers(void* inst);
int VoxJbuf_SetAVTPlayout(void* inst, int on);
int VoxJbuf_SetExtraDelay(void* inst, int ms);
int VoxJbuf_SetPlayoutMode(void* inst, int mode);
int VoxJbuf_SetBGNMode(void* inst, int mode);
int VoxJbuf_GetBGNMode(void* inst, int* mode);
int VoxJbuf_CodecDbAdd(void* inst, const JbufCodecDef* def);
int VoxJbuf_CodecDbRemove(void* inst, int decoder);
int VoxJbuf_RecInRTPStruct(void* inst, const JbufRtpInfo* rtp, const uint8_t* payload, int16_t lengthBytes,
                           uint32_t arrivalTimestamp);
// out must hold 320 samples (10 ms at 32 kHz).
int VoxJbuf_RecOut(void* inst, int16_t* out, int16_t* len);
int VoxJbuf_RecOutMasterSlave(void* inst, int16_t* out, int16_t* len, JbufMasterSlaveInfo* info, int16_t isMaster);
int VoxJbuf_GetMasterSlaveInfoSize();
int VoxJbuf_GetSpeechTimeStamp(void* inst, uint32_t* timestamp);
int VoxJbuf_GetSpeechOutputType(void* inst, int* type);
int VoxJbuf_GetNetworkStatistics(void* inst, JbufNetworkStatistics* stats);
// Returns the number of waiting times copied (ms each) and clears the store.
int VoxJbuf_GetRawFrameWaitingTimes(void* inst, int max, int16_t* out);
int VoxJbuf_SetVADInstance(void* inst, void* vadState, JbufVadInitFn init, JbufVadSetModeFn setMode, JbufVadFn vad);
int VoxJbuf_SetVADMode(void* inst, int mode);
int VoxJbuf_GetErrorCode(void* inst);
// Writes the code's name, always terminated within maxLen (a longer name is
// cut). 0 for a known code, -1 for an unknown one or bad arguments.
int VoxJbuf_GetErrorName(int code, char* out, int maxLen);
