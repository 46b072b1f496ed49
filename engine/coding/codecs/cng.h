// Comfort-noise codec: silence insertion descriptors (RFC 3389: one level
// byte followed by reflection coefficients) and the noise generator that
// plays them back.
#pragma once
#include <cstdint>

constexpr int16_t kVoxCngErrorEncoderNotInitialised = 6120;
constexpr int16_t kVoxCngErrorOrderOutOfRange = 6130;
constexpr int16_t kVoxCngErrorFrameTooLarge = 6140;
constexpr int16_t kVoxCngErrorDecoderNotInitialised = 6220;
constexpr int kVoxCngMaxFrame = 640;
constexpr int kVoxCngMaxOrder = 12;

struct CngEncInst {
  int16_t order;
  uint16_t sampleRate;
  int16_t sidInterval;
  int16_t msSinceSid;
  int32_t energy;
  int16_t reflCoefs[13];
  int32_t corrStore[13];
  uint32_t seed;
  int16_t errorCode;
  int16_t initialised;
};

struct CngDecInst {
  uint32_t seed;
  int32_t targetEnergy;
  int32_t usedEnergy;
  int16_t targetReflCoefs[13];
  int16_t usedReflCoefs[13];
  int16_t filterState[13];
  int16_t filterStateLow[13];
  int16_t spare1[13];
  int16_t spare2[13];
  int16_t scale[3];
  int16_t order;
  int16_t errorCode;
  int16_t initialised;
};

int16_t VoxCng_CreateEnc(CngEncInst** inst);
int16_t VoxCng_CreateDec(CngDecInst** inst);
int16_t VoxCng_FreeEnc(CngEncInst* inst);
int16_t VoxCng_FreeDec(CngDecInst* inst);
// quality is the number of reflection coefficients, 1..12.
int16_t VoxCng_InitEnc(CngEncInst* inst, uint16_t fs, int16_t interval, int16_t quality);
int16_t VoxCng_InitDec(CngDecInst* inst);
// Bytes of descriptor written (order + 1), 0 when none is due, -1 on error.
int16_t VoxCng_Encode(CngEncInst* inst, const int16_t* speech, int16_t nrOfSamples, uint8_t* SIDdata,
                      int16_t* bytesOut, int16_t forceSID);
// Takes a received descriptor of length bytes (at least the level byte).
int16_t VoxCng_UpdateSid(CngDecInst* inst, uint8_t* SID, int16_t length);
int16_t VoxCng_Generate(CngDecInst* inst, int16_t* out, int16_t nrOfSamples, int16_t new_period);
int16_t VoxCng_GetErrorCodeDec(const CngDecInst* inst);
int16_t VoxCng_GetErrorCodeEnc(const CngEncInst* inst);

// Step-up recursion with rounding: k[0..11] (Q15) to a[0..12] (Q12).
void VoxCng_ReflToLpcRounded(const int16_t* k, int use_order, int16_t* a);
extern const int32_t kVoxCngLevelTable[94];
