// Class-definition texts read by the skin engine: every class of the text
// goes through SkinLoadClass, and the state set named by the first line of
// the input is read.
#include "fuzz/startup/fuzz_paths.h"
#include "startup/skiff.h"
#include "ui/skin/skin.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool installed = (SetSkinLoadClassProc(SkinLoadClass), true);
  (void)installed;
  std::string text(reinterpret_cast<const char*>(data), size);
  NeutraliseFileLines(text);
  if (!text.empty()) ParseSkiffClasses(nullptr, text.c_str(), static_cast<DWORD>(text.size()), nullptr);
  SkinClassHandle h;
  FindSkinClass("#a", &h, nullptr);
  if (h.HasObject()) {
    if (h->layerCount < 0 || h->layerCount > kSkinLayers) std::abort();
    std::string name = text.substr(0, text.find('\n'));
    SkinStateSet set;
    SkinReadStateSets(h.get(), name.c_str(), &set);
    if (set.listedCount < 0 || set.listedCount > kSkinLayers) std::abort();
    for (int i = 0; i < set.listedCount; ++i)
      if (set.listed[i] < 0 || set.listed[i] >= kSkinLayers) std::abort();
  }
  h.Release();
  ResetSkinClasses();
  return 0;
}
