/*
 * Defines the two FEC lookup tables, whose rows are generated files included as initializers.
 */
#include "engine/video/fec_tables.h"

namespace vox {

const uint8_t kFecRateTable[kFecRateRows][kFecLossColumns] = {
#include "engine/video/fec_tables_rate.inc"
};

const uint8_t kFecRecoveryTable[kFecRecoveryRows][kFecLossColumns] = {
#include "engine/video/fec_tables_recovery.inc"
};

}  // namespace vox
