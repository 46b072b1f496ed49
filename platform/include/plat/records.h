// Registry of live tagged records: the membership half of core's record checks.
//
// A record is registered when it is stamped and unregistered when it is
// destroyed. A check is one lookup (the header of the heap block the record
// starts, or a hash table) plus a tag comparison against the registered tag;
// it never reads the memory it is asked about, so garbage addresses cannot
// fault. Freeing (or moving) a heap block drops every record
// registered inside it. Safe before main and during static destruction.
#pragma once
#include <cstddef>

namespace plat {
// Maximum number of tag characters that are kept and compared.
inline constexpr size_t kMaxRecordTag = 64;

// Registers (or re-registers, replacing size and tag) the record at addr. The tag text
// is copied (at most 64 characters), so a formatted temporary is fine. A null addr or
// tag is ignored.
void RegisterRecord(const void* addr, size_t size, const char* tag);
// Removes the record at addr; unknown addresses are ignored.
void UnregisterRecord(const void* addr);
// True only when addr is registered with at least size bytes and a tag that begins
// with tag's first 64 characters. Null addr or tag: false.
bool IsLiveRecord(const void* addr, size_t size, const char* tag);
// Number of registered records (diagnostics and tests).
size_t LiveRecordCount();
}  // namespace plat
