// Test helper: the LSF quantiser's history as a fresh coder holds it (four
// copies of the initial row) and that initial row.
#pragma once
#include <cstdint>
#include <vector>

#include "speech/tables_lsp.h"

namespace speechtest {

inline std::vector<int16_t> FreshHistory() {
  std::vector<int16_t> h;
  for (int k = 0; k < 4; ++k)
    h.insert(h.end(), qorhs::speech::kLsfHistoryInitialRow.begin(), qorhs::speech::kLsfHistoryInitialRow.end());
  return h;
}

inline const std::vector<int16_t> kInitial(qorhs::speech::kLsfHistoryInitialRow.begin(),
                                           qorhs::speech::kLsfHistoryInitialRow.end());

}  // namespace speechtest
