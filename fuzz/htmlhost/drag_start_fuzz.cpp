// "QOROnDragStart" answers, which page script writes: the request is
// packed into a data object whose every format must come back readable
// (the file list as a well-formed DROPFILES block).
#include "htmlhost/browser/drag_drop.h"

#include <plat/dragdrop.h>
#include <plat/heap.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string answer(reinterpret_cast<const char*>(data), size);
  const DragStartRequest r = ParseDragStartAnswer(answer);
  if (r.kind == kDragKindFiles && (r.data.size() < 2 || r.data.compare(r.data.size() - 2, 2, std::string(2, '\0')) != 0))
    std::abort();
  auto* object = new CDataObject(r.hasVirtualName ? r.virtualName.c_str() : nullptr, r.data.data(), r.data.size(),
                                 r.kind);
  for (UINT format : object->Formats()) {
    FORMATETC f = DragFormat(format);
    STGMEDIUM m{};
    if (object->GetData(&f, &m) != S_OK) std::abort();
    if (format == CF_HDROP) {
      std::vector<std::string> files;
      if (!plat::ParseDropFiles(GlobalLock(m.hGlobal), GlobalSize(m.hGlobal), &files)) std::abort();
    }
    ReleaseStgMedium(&m);
  }
  object->Release();
  return 0;
}
