// Constant tables of the FEC protection methods, indexed by loss in 1/255
// units (0..128). The data files beside this header are written by
// fec_tables_generator/ and checked against it by a test.
#pragma once
#include <cstdint>

namespace vox {

constexpr int kFecLossColumns = 129;
constexpr int kFecRateRows = 50;
constexpr int kFecRecoveryMaxPackets = 24;
constexpr int kFecRecoveryRows = kFecRecoveryMaxPackets * (kFecRecoveryMaxPackets + 1) / 2;

// Protection factor (in 1/255 of all packets, 0..127) by rate index (the
// effective kbit per frame in steps of 5) and loss.
extern const uint8_t kFecRateTable[kFecRateRows][kFecLossColumns];
// Share of the media packets that FEC regains (in 1/255 units) by code index
// of (FEC packets, media packets), 1 <= FEC <= media <= 24, and loss.
extern const uint8_t kFecRecoveryTable[kFecRecoveryRows][kFecLossColumns];

// Code index of a pair: pairs are numbered by media count, then FEC count:
// (1,1) = 0, (1,2) = 1, (2,2) = 2, (1,3) = 3, ...
constexpr int FecCodeIndex(int fec, int media) { return media * (media - 1) / 2 + fec - 1; }

}  // namespace vox
