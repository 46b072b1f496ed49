/*
 * Passes the lock's life and use straight to the platform's critical section; each Enter needs a
 * Leave on the same thread.
 */
#include "engine/voice/critical_section.h"

#include <new>

namespace vox {

CriticalSection* CriticalSection::Create() { return new (std::nothrow) CriticalSection(); }

CriticalSection::CriticalSection() { InitializeCriticalSection(&section_); }

CriticalSection::~CriticalSection() { DeleteCriticalSection(&section_); }

void CriticalSection::Enter() { EnterCriticalSection(&section_); }

void CriticalSection::Leave() { LeaveCriticalSection(&section_); }

}  // namespace vox
