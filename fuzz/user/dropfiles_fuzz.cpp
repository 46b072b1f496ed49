// DROPFILES blocks that another program's drop hands over: a block that
// reads as well formed gives the same names when written again (ANSI) and
// DragQueryFileA agrees with the reader on the count.
#include <plat/dragdrop.h>
#include <plat/heap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> files;
  const bool ok = plat::ParseDropFiles(data, size, &files);
  if (!ok && !files.empty()) std::abort();
  if (ok && size >= sizeof(DROPFILES)) {
    DROPFILES head;
    std::memcpy(&head, data, sizeof head);
    if (!head.fWide) {
      const std::string again = plat::MakeDropFiles(files, head.pt, head.fNC != 0, false);
      std::vector<std::string> back;
      if (!plat::ParseDropFiles(again.data(), again.size(), &back) || back != files) std::abort();
    }
  }
  HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, size);
  if (mem == nullptr) return 0;
  if (size != 0) std::memcpy(GlobalLock(mem), data, size);
  const UINT count = DragQueryFileA(static_cast<HDROP>(mem), 0xFFFFFFFFu, nullptr, 0);
  if (count != (ok ? files.size() : 0)) std::abort();
  for (UINT i = 0; i < count; ++i) {
    char name[MAX_PATH];
    const UINT n = DragQueryFileA(static_cast<HDROP>(mem), i, name, sizeof name);
    if (n >= sizeof name || name[n] != '\0') std::abort();
  }
  GlobalFree(mem);
  return 0;
}
