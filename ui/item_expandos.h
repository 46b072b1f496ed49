// Named script values of a list or tree item: copies of what script
// stored, kept with the item record and released with it.
#pragma once
#include <plat/ole.h>

#include <map>
#include <string>

class ItemExpandos {
 public:
  ItemExpandos() = default;
  ~ItemExpandos();
  ItemExpandos(const ItemExpandos&) = delete;
  ItemExpandos& operator=(const ItemExpandos&) = delete;

  // Stores a copy of the value (by-reference values dereferenced) under the
  // name, replacing an earlier one. False when the value cannot be copied.
  bool Set(const std::string& name, const VARIANT& value);
  // A copy of the stored value; false (out left empty) for an unknown name.
  bool Get(const std::string& name, VARIANT* out) const;

 private:
  std::map<std::string, VARIANT> values_;
};
