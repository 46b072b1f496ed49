// Class-definition texts from outside (".hdc" files of applications and
// packages): the parser, class compilation, inheritance and references.
#include "fuzz/startup/fuzz_paths.h"
#include "startup/skiff.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  NeutraliseFileLines(text);
  if (!text.empty()) ParseSkiffClasses(nullptr, text.c_str(), static_cast<DWORD>(text.size()), nullptr);
  SkinClassHandle h;
  FindSkinClass("#a", &h, nullptr);
  h.Release();
  ResetSkinClasses();
  return 0;
}
