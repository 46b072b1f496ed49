// Packages from outside, opened from memory: the header check, body decoding
// (decipher, inflate), the item walk with path records and tags, and the item
// change walk with nested packages.
#include "core/log.h"
#include "package/package.h"

#include <plat/heap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void WalkItems(QORPackageFile* package) {
  bool tagged = package->header.flags & QORPKG_TAGGED;
  package->Seek(0, 0);
  char tag[3];
  while (package->position < package->size) {
    if (tagged && !QORPackageReadFile(tag, nullptr, package, 3)) return;
    char* path = nullptr;
    char type[2];
    if (!QORPackageReadPathRecord(package, &path, type, nullptr)) return;
    if (path[0] != '\\') std::abort();
    HeapFree(GetProcessHeap(), 0, path);
    if (type[0] == '1') {
      uint32_t n = 0;
      if (!QORPackageReadFile(&n, nullptr, package, 4)) return;
      if (tagged && !QORPackageReadFile(tag, nullptr, package, 3)) return;
      if (!package->Skip(n)) return;
      if (tagged && !QORPackageReadFile(tag, nullptr, package, 3)) return;
    }
    if (tagged && !QORPackageReadFile(tag, nullptr, package, 3)) return;
    if (package->position > package->size) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    SetLogSink([](const char*, void*) {}, nullptr);
    return true;
  }();
  (void)quiet;
  if (size < kPackageHeaderSize) return 0;
  QORPackageFile* package = QORPackageFile::Create(kPackageTypeOpening, 0);
  QORPackageSetKey(package, "fuzz", 0);
  std::memcpy(&package->header, data, kPackageHeaderSize);
  DWORD flags = package->header.flags;
  bool headerOk = QORPackageCheckHeader(package, package->key);
  // The body is decoded even when the Custom check fails, so the decoders see
  // every input.
  if (QORPackagePrepareContents(package, data + kPackageHeaderSize, flags,
                                static_cast<DWORD>(size - kPackageHeaderSize), nullptr)) {
    if (package->size > size * 1100 + 4096) std::abort();
    WalkItems(package);
    if (headerOk) {
      package->header.type = QORPKG_TYPE_MULTIPLE;
      QORPackageChangeEntry(package, "\\a\\b.txt", "new", 3, kPackageChangeRecursive);
      QORPackageChangeEntry(package, "\\a*", nullptr, 0, 0);
    }
  }
  QORPackageFile::Delete(package);
  return 0;
}
