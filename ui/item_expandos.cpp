/*
 * Keeps script values in a map that owns its variants; Set copies first, so a failed copy leaves
 * the earlier value in place.
 */
#include "ui/item_expandos.h"

ItemExpandos::~ItemExpandos() {
  for (auto& entry : values_) VariantClear(&entry.second);
}

bool ItemExpandos::Set(const std::string& name, const VARIANT& value) {
  VARIANT copy;
  VariantInit(&copy);
  if (FAILED(VariantCopyInd(&copy, &value))) return false;
  auto [it, added] = values_.try_emplace(name, copy);
  if (!added) {
    VariantClear(&it->second);
    // The plain assignment hands the copy's contents to the map, so the local variant is not
    // cleared.
    it->second = copy;
  }
  return true;
}

bool ItemExpandos::Get(const std::string& name, VARIANT* out) const {
  VariantInit(out);
  auto it = values_.find(name);
  return it != values_.end() && SUCCEEDED(VariantCopy(out, &it->second));
}
