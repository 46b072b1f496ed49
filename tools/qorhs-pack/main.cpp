// qorhs-pack: builds an application package from a folder.
//   qorhs-pack [--compress] <out.pkg> <folder> <application id>
//   qorhs-pack --help
// The package is a tagged multiple package holding every file of the folder
// (recursively) under its relative path; the application id goes into the
// package's Custom text, which names the running instance.
#include <cstdio>
#include <cstring>
#include <string>

#include "package/package.h"

namespace {

void PrintUsage(FILE* to) {
  std::fprintf(to,
               "usage: qorhs-pack [--compress] <out.pkg> <folder> <application id>\n"
               "Packs every file of <folder> (recursively, under its relative path) into the\n"
               "application package <out.pkg>; --compress compresses the files. The\n"
               "application id names the running instance. A container named <name> opens\n"
               "<name>.pkg beside it.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    PrintUsage(stdout);
    return 0;
  }
  int arg = 1;
  DWORD flags = QORPKG_TAGGED;
  if (arg < argc && std::strcmp(argv[arg], "--compress") == 0) {
    flags |= QORPKG_COMPRESS;
    ++arg;
  }
  if (argc - arg != 3) {
    PrintUsage(stderr);
    return 2;
  }
  const char* out = argv[arg];
  const char* folder = argv[arg + 1];
  const char* id = argv[arg + 2];
  if (std::strlen(id) >= sizeof(QORPackageFile{}.custom)) {
    std::fprintf(stderr, "qorhs-pack: application id longer than %zu characters\n", sizeof(QORPackageFile{}.custom) - 1);
    return 2;
  }
  std::remove(out);
  QORPackageFile* package = QORPackageCreate(flags, out, QORPKG_TYPE_MULTIPLE, "");
  if (package == nullptr) {
    std::fprintf(stderr, "qorhs-pack: cannot create %s\n", out);
    return 1;
  }
  std::strcpy(package->custom, id);
  const bool added = QORPackageAddFolder(package, "", folder, "*", QORPKG_FOLDER_RECURSIVE) != FALSE;
  const bool closed = added && QORPackageClose(package, nullptr, TRUE) != FALSE;
  QORPackageFile::Delete(package);
  if (!closed) {
    std::fprintf(stderr, "qorhs-pack: %s failed for %s\n", added ? "writing the package" : "adding the folder", folder);
    std::remove(out);
    return 1;
  }
  return 0;
}
