// Fixed-point signal-processing library shared by the codecs, the voice
// activity detector, the resampler and the jitter buffer.
//
// Conventions: samples and coefficients are int16, accumulators int32; a value
// in Qn stands for value / 2^n; right shifts of signed values are arithmetic;
// a length of 0 or less processes nothing. Functions work on caller-owned
// arrays, allocate nothing and keep no state (the random seed is the caller's).
#pragma once
#include <cstdint>

// ---------------------------------------------------------------------------
// One-time initialisation and the kernel pointers.
// ---------------------------------------------------------------------------
using VoxSplMaxAbsValueW16Fn = int16_t (*)(const int16_t* vector, int length);
using VoxSplMaxAbsValueW32Fn = int32_t (*)(const int32_t* vector, int length);
using VoxSplMaxValueW16Fn = int16_t (*)(const int16_t* vector, int length);
using VoxSplMaxValueW32Fn = int32_t (*)(const int32_t* vector, int length);
using VoxSplMinValueW16Fn = int16_t (*)(const int16_t* vector, int length);
using VoxSplMinValueW32Fn = int32_t (*)(const int32_t* vector, int length);
using VoxSplCrossCorrelationFn = void (*)(int32_t* out, const int16_t* seq1, const int16_t* seq2,
                                          int16_t dim_seq, int16_t dim_cross, int16_t right_shifts,
                                          int16_t step_seq2);
using VoxSplDownsampleFastFn = int (*)(const int16_t* in, int in_length, int16_t* out, int out_length,
                                       const int16_t* coefficients, int coefficients_length, int factor,
                                       int delay);
using VoxSplScaleAndAddVectorsWithRoundFn = int (*)(const int16_t* in1, int16_t scale1, const int16_t* in2,
                                                    int16_t scale2, int right_shifts, int16_t* out, int length);

// Null until VoxSpl_Init has run; then the generic implementations below.
extern VoxSplMaxAbsValueW16Fn VoxSpl_MaxAbsValueW16;
extern VoxSplMaxAbsValueW32Fn VoxSpl_MaxAbsValueW32;
extern VoxSplMaxValueW16Fn VoxSpl_MaxValueW16;
extern VoxSplMaxValueW32Fn VoxSpl_MaxValueW32;
extern VoxSplMinValueW16Fn VoxSpl_MinValueW16;
extern VoxSplMinValueW32Fn VoxSpl_MinValueW32;
extern VoxSplCrossCorrelationFn VoxSpl_CrossCorrelation;
extern VoxSplDownsampleFastFn VoxSpl_DownsampleFast;
extern VoxSplScaleAndAddVectorsWithRoundFn VoxSpl_ScaleAndAddVectorsWithRound;

// Installs the kernel pointers once; safe from any thread, any number of times.
void VoxSpl_Init();
void VoxSpl_InitPointers();

// ---------------------------------------------------------------------------
// Vector searches. Bad input (null vector or length <= 0) gives the value
// noted. "First" means a later equal element never replaces an earlier one.
// ---------------------------------------------------------------------------
int16_t VoxSpl_MaxAbsValueW16C(const int16_t* vector, int length);  // -1; limited to 32767
int32_t VoxSpl_MaxAbsValueW32C(const int32_t* vector, int length);  // -1; limited to 0x7FFFFFFF
int16_t VoxSpl_MaxValueW16C(const int16_t* vector, int length);     // -32768
int32_t VoxSpl_MaxValueW32C(const int32_t* vector, int length);     // INT32_MIN
int16_t VoxSpl_MinValueW16C(const int16_t* vector, int length);     // 32767
int32_t VoxSpl_MinValueW32C(const int32_t* vector, int length);     // INT32_MAX
int VoxSpl_MaxAbsIndexW16(const int16_t* vector, int length);       // -1
int VoxSpl_MaxIndexW16(const int16_t* vector, int length);          // -1
int VoxSpl_MaxIndexW32(const int32_t* vector, int length);          // -1
int VoxSpl_MinIndexW32(const int32_t* vector, int length);          // -1

// ---------------------------------------------------------------------------
// Fills and copies.
// ---------------------------------------------------------------------------
void VoxSpl_MemSetW16(int16_t* ptr, int16_t value, int length);
void VoxSpl_MemSetW32(int32_t* ptr, int32_t value, int length);
// dest points at the last place to write: dest[-i] = source[i].
void VoxSpl_MemCpyReversedOrder(int16_t* dest, const int16_t* source, int length);
// Copies in[length-samples .. length-1] to out and returns samples; copies
// nothing and returns 0 when samples is not within 0..length.
int VoxSpl_CopyFromEndW16(const int16_t* in, int length, int samples, int16_t* out);

// ---------------------------------------------------------------------------
// Shifts and scalings (int16 results keep the low 16 bits unless saturated).
// ---------------------------------------------------------------------------
void VoxSpl_VectorBitShiftW16(int16_t* out, int16_t length, const int16_t* in, int16_t right_shifts);
void VoxSpl_VectorBitShiftW32(int32_t* out, int16_t length, const int32_t* in, int16_t right_shifts);
void VoxSpl_VectorBitShiftW32ToW16(int16_t* out, int length, const int32_t* in, int16_t right_shifts);
void VoxSpl_ScaleVector(const int16_t* in, int16_t* out, int16_t gain, int16_t length, int right_shifts);
void VoxSpl_ScaleVectorWithSat(const int16_t* in, int16_t* out, int16_t gain, int16_t length,
                               int right_shifts);
void VoxSpl_ScaleAndAddVectors(const int16_t* in1, int16_t gain1, int shift1, const int16_t* in2,
                               int16_t gain2, int shift2, int16_t* out, int length);
int VoxSpl_ScaleAndAddVectorsWithRoundC(const int16_t* in1, int16_t scale1, const int16_t* in2,
                                        int16_t scale2, int right_shifts, int16_t* out, int length);
void VoxSpl_ElementwiseVectorMult(int16_t* out, const int16_t* in, const int16_t* win, int16_t length,
                                  int right_shifts);
// win is read backwards from the element given.
void VoxSpl_ReverseOrderMultArrayElements(int16_t* out, const int16_t* in, const int16_t* win,
                                          int16_t length, int right_shifts);
void VoxSpl_AddVectorsAndShift(int16_t* out, const int16_t* in1, const int16_t* in2, int16_t length,
                               int right_shifts);
void VoxSpl_AffineTransformVector(int16_t* out, const int16_t* in, int16_t gain, int32_t add_constant,
                                  int right_shifts, int length);
void VoxSpl_AddAffineVectorToVector(int16_t* out, const int16_t* in, int16_t gain, int32_t add_constant,
                                    int right_shifts, int length);

// ---------------------------------------------------------------------------
// Arithmetic.
// ---------------------------------------------------------------------------
uint32_t VoxSpl_DivU32U16(uint32_t num, uint16_t den);     // 0xFFFFFFFF for den 0
int32_t VoxSpl_DivW32W16(int32_t num, int16_t den);        // 0x7FFFFFFF for den 0
int16_t VoxSpl_DivW32W16ResW16(int32_t num, int16_t den);  // 0x7FFF for den 0
int32_t VoxSpl_DivResultInQ31(int32_t num, int32_t den);
int32_t VoxSpl_DivW32HiLow(int32_t num, int16_t den_hi, int16_t den_low);
int16_t VoxSpl_NormW32(int32_t value);
int16_t VoxSpl_NormU32(uint32_t value);
int16_t VoxSpl_GetSizeInBits(uint32_t value);
int32_t VoxSpl_Sqrt(int32_t value);
int32_t VoxSpl_SqrtFloor(int32_t value);
int16_t VoxSpl_RandN(uint32_t* seed);
int16_t VoxSpl_RandUArray(int16_t* vector, int16_t length, uint32_t* seed);
int32_t VoxSpl_DotProductWithScale(const int16_t* vector1, const int16_t* vector2, int length, int scaling);
int16_t VoxSpl_GetScalingSquare(const int16_t* in, int length, int times);
int32_t VoxSpl_Energy(const int16_t* in, int length, int* scale_factor);

// ---------------------------------------------------------------------------
// Filters and linear prediction.
// ---------------------------------------------------------------------------
constexpr int kVoxSplMaxLpcOrder = 20;

int VoxSpl_AutoCorrelation(const int16_t* in, int in_length, int order, int32_t* result, int* scale);
int16_t VoxSpl_LevinsonDurbin(const int32_t* R, int16_t* A, int16_t* K, int16_t order);
void VoxSpl_ReflCoefToLpc(const int16_t* k, int use_order, int16_t* a);
void VoxSpl_AutoCorrToReflCoef(const int32_t* R, int use_order, int16_t* K);
// in must have B_length-1 samples of history before it.
void VoxSpl_FilterMAFastQ12(const int16_t* in, int16_t* out, const int16_t* B, int16_t B_length,
                            int16_t length);
// out must have coefficients_length-1 outputs of history before it.
void VoxSpl_FilterARFastQ12(const int16_t* in, int16_t* out, const int16_t* coefficients,
                            int coefficients_length, int length);
// Returns x_length, or -1 (nothing done) when the lengths do not fit together.
int VoxSpl_FilterAR(const int16_t* a, int a_length, const int16_t* x, int x_length, int16_t* state,
                    int state_length, int16_t* state_low, int state_low_length, int16_t* filtered,
                    int16_t* filtered_low, int filtered_low_length);
int VoxSpl_DownsampleFastC(const int16_t* in, int in_length, int16_t* out, int out_length,
                           const int16_t* coefficients, int coefficients_length, int factor, int delay);
void VoxSpl_CrossCorrelationC(int32_t* out, const int16_t* seq1, const int16_t* seq2, int16_t dim_seq,
                              int16_t dim_cross, int16_t right_shifts, int16_t step_seq2);
void VoxSpl_GetHanningWindow(int16_t* v, int16_t size);

// ---------------------------------------------------------------------------
// Resampling and band splitting.
// ---------------------------------------------------------------------------
struct VoxSpl_State48khzTo16khz {
  int32_t S_48_48[16];
  int32_t S_48_32[8];
  int32_t S_32_16[8];
};
struct VoxSpl_State16khzTo48khz {
  int32_t S_16_32[8];
  int32_t S_32_24[8];
  int32_t S_24_48[8];
};
struct VoxSpl_State48khzTo8khz {
  int32_t S_48_24[8];
  int32_t S_24_24[16];
  int32_t S_24_16[8];
  int32_t S_16_8[8];
};
struct VoxSpl_State22khzTo16khz {
  int32_t S_22_44[8];
  int32_t S_44_32[8];
  int32_t S_32_16[8];
};
struct VoxSpl_State16khzTo22khz {
  int32_t S_16_32[8];
  int32_t S_32_22[8];
};
struct VoxSpl_State22khzTo8khz {
  int32_t S_22_22[16];
  int32_t S_22_16[8];
  int32_t S_16_8[8];
};
struct VoxSpl_State8khzTo22khz {
  int32_t S_8_16[8];
  int32_t S_16_11[8];
  int32_t S_11_22[8];
};

// Scratch sizes (int32 words) of the 10 ms converters.
constexpr int kVoxSplTmp48To16 = 496;
constexpr int kVoxSplTmp16To48 = 336;
constexpr int kVoxSplTmp48To8 = 496;
constexpr int kVoxSplTmp22To16 = 104;
constexpr int kVoxSplTmp16To22 = 88;
constexpr int kVoxSplTmp22To8 = 126;
constexpr int kVoxSplTmp8To22 = 98;

// Half-band converters (Q10 all-pass pairs). An odd len ignores the last sample.
void VoxSpl_DownsampleBy2(const int16_t* in, int16_t len, int16_t* out, int32_t* state);
void VoxSpl_UpsampleBy2(const int16_t* in, int16_t len, int16_t* out, int32_t* state);

// The by-2 family in Q15 (building blocks of the 10 ms converters).
void VoxSpl_DownBy2IntToShort(int32_t* in, int len, int16_t* out, int32_t* state);
void VoxSpl_DownBy2ShortToInt(const int16_t* in, int len, int32_t* out, int32_t* state);
void VoxSpl_UpBy2ShortToInt(const int16_t* in, int len, int32_t* out, int32_t* state);
void VoxSpl_UpBy2IntToShort(const int32_t* in, int len, int16_t* out, int32_t* state);
void VoxSpl_LPBy2ShortToInt(const int16_t* in, int len, int32_t* out, int32_t* state);
void VoxSpl_LPBy2IntToInt(const int32_t* in, int len, int32_t* out, int32_t* state);

// Polyphase stages; K blocks each.
void VoxSpl_Resample48khzTo32khz(const int32_t* in, int32_t* out, int K);
void VoxSpl_Resample32khzTo24khz(const int32_t* in, int32_t* out, int K);
void VoxSpl_Resample44khzTo32khz(const int32_t* in, int32_t* out, int K);
void VoxSpl_32khzTo22khzIntToInt(const int32_t* in, int32_t* out, int K);
void VoxSpl_32khzTo22khzIntToShort(const int32_t* in, int16_t* out, int K);
void VoxSpl_DotProdIntToInt(const int32_t* in1, const int32_t* in2, const int16_t* coef, int32_t* out1,
                            int32_t* out2);
void VoxSpl_DotProdIntToShort(const int32_t* in1, const int32_t* in2, const int16_t* coef, int16_t* out1,
                              int16_t* out2);

// 10 ms converters ("22 kHz" is 22000 samples per second).
void VoxSpl_Resample48khzTo16khz(const int16_t* in, int16_t* out, VoxSpl_State48khzTo16khz* state,
                                 int32_t* tmpmem);
void VoxSpl_Resample16khzTo48khz(const int16_t* in, int16_t* out, VoxSpl_State16khzTo48khz* state,
                                 int32_t* tmpmem);
void VoxSpl_Resample48khzTo8khz(const int16_t* in, int16_t* out, VoxSpl_State48khzTo8khz* state,
                                int32_t* tmpmem);
void VoxSpl_Resample22khzTo16khz(const int16_t* in, int16_t* out, VoxSpl_State22khzTo16khz* state,
                                 int32_t* tmpmem);
void VoxSpl_Resample16khzTo22khz(const int16_t* in, int16_t* out, VoxSpl_State16khzTo22khz* state,
                                 int32_t* tmpmem);
void VoxSpl_Resample22khzTo8khz(const int16_t* in, int16_t* out, VoxSpl_State22khzTo8khz* state,
                                int32_t* tmpmem);
void VoxSpl_Resample8khzTo22khz(const int16_t* in, int16_t* out, VoxSpl_State8khzTo22khz* state,
                                int32_t* tmpmem);
void VoxSpl_ResetResample48khzTo16khz(VoxSpl_State48khzTo16khz* state);
void VoxSpl_ResetResample16khzTo48khz(VoxSpl_State16khzTo48khz* state);
void VoxSpl_ResetResample48khzTo8khz(VoxSpl_State48khzTo8khz* state);
void VoxSpl_ResetResample22khzTo16khz(VoxSpl_State22khzTo16khz* state);
void VoxSpl_ResetResample16khzTo22khz(VoxSpl_State16khzTo22khz* state);
void VoxSpl_ResetResample22khzTo8khz(VoxSpl_State22khzTo8khz* state);
void VoxSpl_ResetResample8khzTo22khz(VoxSpl_State8khzTo22khz* state);

// Two-band splitting (320 samples <-> 160 + 160).
constexpr int kVoxSplQmfBandLength = 160;
void VoxSpl_AllPassQMF(int32_t* in, int16_t len, int32_t* out, const uint16_t* coef, int32_t* state);
void VoxSpl_AnalysisQMF(const int16_t* in, int16_t* low, int16_t* high, int32_t* state1, int32_t* state2);
void VoxSpl_SynthesisQMF(const int16_t* low, const int16_t* high, int16_t* out, int32_t* state1,
                         int32_t* state2);

// ---------------------------------------------------------------------------
// Fixed-point FFT (radix 2, in place, up to 1024 complex points). Complex
// data is interleaved: element k is re at 2k, im at 2k+1. Both transforms
// expect bit-reversed input.
// ---------------------------------------------------------------------------
// 0, or -1 (data untouched) when 2^stages exceeds 1024. Mode 0 halves at
// every stage (result = transform / n); other modes round.
int VoxSpl_ComplexFFT(int16_t* frfi, int stages, int mode);
// Total number of one-bit scalings applied, or -1 when 2^stages exceeds 1024.
int VoxSpl_ComplexIFFT(int16_t* frfi, int stages, int mode);
// Reorders 2^stages complex elements into bit-reversed order (its own inverse).
void VoxSpl_ComplexBitReverse(int16_t* frfi, int stages);

// Real FFT of 2^order complex points (order 0..10), from the C heap (free()).
struct RealFFT {
  int32_t order;
};
RealFFT* VoxSpl_CreateRealFFT(int order);
using VoxSplRealFFTFn = int (*)(RealFFT* self, const int16_t* in, int16_t* out);
// Kernel pointers: copy in (2^(order+1) values) to out, bit-reverse, then
// transform in place. Forward returns 0 or -1, inverse its scaling count.
extern VoxSplRealFFTFn VoxSpl_RealForwardFFT;
extern VoxSplRealFFTFn VoxSpl_RealInverseFFT;
int VoxSpl_RealForwardFFTC(RealFFT* self, const int16_t* in, int16_t* out);
int VoxSpl_RealInverseFFTC(RealFFT* self, const int16_t* in, int16_t* out);
