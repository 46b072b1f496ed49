// Reads back the items of a multiple package, tags checked, for the package
// tests and their peer tests.
#pragma once
#include <plat/heap.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "package/package.h"

namespace package_test {

struct Item {
  char kind;
  std::string path;
  std::string data;
  bool operator==(const Item& o) const { return kind == o.kind && path == o.path && data == o.data; }
};

// Walks the items of an open multiple package from its start.
inline bool Walk(QORPackageFile* package, std::vector<Item>* items) {
  bool tagged = package->header.flags & QORPKG_TAGGED;
  package->Seek(0, 0);
  auto tag = [&](const char* t) {
    char got[3];
    return QORPackageReadFile(got, nullptr, package, 3) && std::memcmp(got, t, 3) == 0;
  };
  while (package->position < package->size) {
    if (tagged && !tag("//{")) return false;
    char* path = nullptr;
    char type[2];
    if (!QORPackageReadPathRecord(package, &path, type, nullptr)) return false;
    Item item{type[0], path, {}};
    HeapFree(GetProcessHeap(), 0, path);
    if (item.kind == '1') {
      uint32_t n = 0;
      if (!QORPackageReadFile(&n, nullptr, package, 4)) return false;
      if (tagged && !tag("//(")) return false;
      item.data.resize(n);
      if (!QORPackageReadFile(item.data.data(), nullptr, package, n)) return false;
      if (tagged && !tag(")//")) return false;
    }
    if (tagged && !tag("}//")) return false;
    items->push_back(item);
  }
  return true;
}

}  // namespace package_test
