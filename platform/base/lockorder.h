// Lock-order witness over named critical sections (internal to plat_base).
#pragma once
#include <cstdint>

namespace plat::lockorder {
// Id for a section name (1-based, interned); 0 when the table is full.
uint32_t NameId(const char* name);
// True while the witness watches acquisitions (debug builds, or a test turned it on).
bool Enabled();
// Called before a blocking first acquisition of a named section; checks the order
// against the named sections the thread holds.
void BeforeAcquire(uint32_t id);
// Called after a first acquisition / before the final release.
void Acquired(uint32_t id);
void Released(uint32_t id);
}  // namespace plat::lockorder
