// iSAC LPC (masking) analysis state.
#include "engine/coding/isac/lpc_analysis.h"

#include <cstring>

#include "engine/coding/isac/transform.h"

void VoxIsac_InitMasking(IsacMaskingState* state) {
  std::memset(state, 0, sizeof(*state));
  state->oldEnergy = 10.0;
  // The tables are built once, on first use, and never rewritten, so other
  // instances may read them meanwhile.
  VoxIsac_TransformTables();
}
