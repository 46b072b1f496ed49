// Image texts of skins: file part, crop rectangle, words and the
// motion numbers. Parsing only: nothing is opened.
#include "ui/skin/skin.h"

#include <plat/heap.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  char* file = nullptr;
  RECT crop{};
  LONG flags = 0;
  SharedHandle<QORMOTION> motion;
  ParseMotionImageRef(&file, text.c_str(), &crop, &flags, &motion);
  if (file) HeapFree(GetProcessHeap(), 0, file);
  return 0;
}
