// Builds the data files of the FEC protection tables (fec_tables_rate.inc and
// fec_tables_recovery.inc in engine/video/). The rules are stated in
// fec_tables_generator.cpp; a test checks that the checked-in files are
// exactly what these functions write.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vox::fec_tables_generator {

// 50 x 129 protection factors, row by row.
std::vector<uint8_t> RateTable();
// 300 x 129 recovery values, row by row.
std::vector<uint8_t> RecoveryTable();

// The text of each data file: a comment line, then one brace-enclosed row
// per line, as an initializer list.
std::string RateTableText();
std::string RecoveryTableText();

}  // namespace vox::fec_tables_generator
