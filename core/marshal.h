// Marshal blocks: the only way a shared handle crosses threads.
//
// A block is a small tagged process-heap record that carries one reference to
// an object through a heap-made handle of its own. The block holds the 32-bit
// id of that handle in the process's marshal table, never a pointer, so a
// stale or forged block can only name an id that resolves to nothing. The tag
// includes the process id; a block is proven by membership in the live-record
// registry plus an exact comparison of its tag bytes.
#pragma once
#include <plat/types.h>

#include <cstddef>

constexpr std::size_t kMarshalTagSize = 24;

struct QORHSMARSHAL {
  char tag[kMarshalTagSize];  // "+QORHSMARSHAL%08X" with the process id; "-..." once freed
  DWORD handleId;             // id of the block's heap-made handle in the marshal table
  DWORD freeAfterAttach;      // non-zero: the receiver's attach frees the block
};
static_assert(sizeof(QORHSMARSHAL) == 32);

// The marshal tag of this process into a buffer of at least 24 bytes.
char* FormatMarshalTag(char* buffer);

// True when the block is a live marshal record of this process whose tag bytes
// equal this process's marshal tag exactly (terminator included). Never reads
// memory that is not a registered live block.
bool IsOwnMarshalBlock(const QORHSMARSHAL* block);

// Frees a block made by SharedHandle Marshal: its tag's first character
// becomes '-', its reference is released and its memory freed. A block that
// fails IsOwnMarshalBlock is left alone (never freed twice, never a foreign
// free). The block does not record its object's type; the object's own
// destruction travels with its shared control, so one function serves every T.
void FreeMarshalBlock(QORHSMARSHAL* block);

// Number of marshal blocks alive (leak checks in tests and diagnostics).
std::size_t LiveMarshalBlockCount();

struct LLITEM;
// Destroy callback of list items whose parameter is a marshal block (queued
// calls, skins, containers): the block is freed and the parameter cleared.
// Anything that is not a list item is left alone.
void LLItemDestroyMarshalParam(LLITEM* item, void* userData);
