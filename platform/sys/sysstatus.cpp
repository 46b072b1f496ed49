// Memory status and language ids (see plat/sysstatus.h).
#include <plat/sysstatus.h>

#include <sys/sysinfo.h>

#include <cstdint>

namespace {

// Fills the caller's memory record from the Linux sysinfo call, whose failure leaves the physical,
// page-file and load figures at zero, and answers both language queries with one fixed id.
constexpr LANGID kUsEnglish = 0x0409;
// The user part of the address space of a 64-bit process (128 TiB less 64 KiB).
constexpr uint64_t kUserSpace = 0x7FFFFFFEFFFFull - 0x10000ull + 1;

}  // namespace

void GlobalMemoryStatus(LPMEMORYSTATUS status) {
  if (status == nullptr) return;
  const DWORD length = status->dwLength;
  *status = MEMORYSTATUS{};
  status->dwLength = length;
  struct sysinfo info {};
  if (sysinfo(&info) == 0) {
    // A zero unit counts as one byte; otherwise every figure below would become zero.
    const uint64_t unit = info.mem_unit != 0 ? info.mem_unit : 1;
    const uint64_t total = static_cast<uint64_t>(info.totalram) * unit;
    const uint64_t free = (static_cast<uint64_t>(info.freeram) + info.bufferram) * unit;
    status->dwTotalPhys = static_cast<SIZE_T>(total);
    // Capped at the total, so that the subtraction for the load cannot wrap.
    status->dwAvailPhys = static_cast<SIZE_T>(free < total ? free : total);
    status->dwTotalPageFile = static_cast<SIZE_T>(total + static_cast<uint64_t>(info.totalswap) * unit);
    status->dwAvailPageFile = static_cast<SIZE_T>(status->dwAvailPhys + static_cast<uint64_t>(info.freeswap) * unit);
    // With 8 GiB in total and 2 GiB available this gives 6 * 100 / 8 = 75.
    if (total > 0) status->dwMemoryLoad = static_cast<DWORD>((total - status->dwAvailPhys) * 100 / total);
  }
  status->dwTotalVirtual = static_cast<SIZE_T>(kUserSpace);
  status->dwAvailVirtual = static_cast<SIZE_T>(kUserSpace);
}

LANGID GetSystemDefaultLangID() { return kUsEnglish; }

LANGID GetUserDefaultLangID() { return kUsEnglish; }
