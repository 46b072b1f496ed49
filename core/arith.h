// Small arithmetic: percentages, decibel levels, powers of two, rounding
// and single bits.
#pragma once
#include <plat/types.h>

int ParseSizeOrPercent(const char* text, int total);
int PercentOf(int a, int b);
int PercentValue(int a, int b);
int ReduceByPercent(int value, int percent);
// Clamped to 0..100; 0 when low equals high.
int PercentBetween(int value, int low, int high);
double PercentToDecibels(double percent);
double DecibelsToPercent(double decibels);
double RatioToDecibels(DWORD a, DWORD b);
double DecibelsToSample(double decibels);
// 0 for 0 and for values above 2^31 (no 32-bit power of two fits).
DWORD NextPowerOfTwo(DWORD n);
double RoundHalfAway(double x);
// Bits outside 0..31 read as clear and are never changed.
BOOL IsBitSet(int n, DWORD value);
DWORD SetBit(int n, DWORD* value, BOOL on);
