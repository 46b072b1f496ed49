// What the extraction walk and the item actions share inside the package
// library.
#pragma once
#include "package/extract.h"
#include "package/package_internal.h"

#include <plat/types.h>

#include <cstddef>

class QORVFSTable;

namespace extract_detail {

constexpr char kTagOpen[] = "//{";
constexpr char kTagDataOpen[] = "//(";
constexpr char kTagDataClose[] = ")//";
constexpr char kTagClose[] = "}//";

// Copies text into a field of capacity bytes, cut to fit.
void CopyCut(char* field, size_t capacity, const char* text);
// The word is an item of the blank-separated list.
bool WordIn(const char* list, const char* word);
// Reads three bytes and compares them with the tag.
BOOL ReadTag(QORPackageFile* package, const char* tag);
bool Tagged(const QORPackageFile* package);
void CallProgress(QORPackageFile* package, const char* text);
void AddTemporaryFile(QORPackageFile* package, const char* path);
// A copy of the data as the package's extracted content (a block even for no bytes).
bool SetExtracted(QORPackageFile* package, const BYTE* data, DWORD size);
// One log line of the item writer or the walk; returns code.
LONG WriteFail(LONG code, const char* message, QORPackageFile* package, const char* destination);
LONG WalkFail(LONG code, const char* message, QORPackageFile* package, const char* target);

// A package block owned while an item is handled; wiped when freed.
struct HeapBlock {
  BYTE* data = nullptr;
  DWORD size = 0;
  ~HeapBlock() { Reset(); }
  void Reset() {
    PackageFreeBlock(data, data ? size : 0);
    data = nullptr;
    size = 0;
  }
  void Take(BYTE* block, DWORD length) {
    Reset();
    data = block;
    size = length;
  }
};

// A package record over data held in memory (a nested or referenced image),
// its header flags with flagsSet added and flagsClear taken off. Null when the
// header (headerFailed set) or the contents cannot be read.
QORPackageFile* OpenImage(const BYTE* data, DWORD size, const char* name, const char* keyText, DWORD flagsSet,
                          DWORD flagsClear, bool* headerFailed);

// The raw export of the virtual file table (application package only): the
// last entry written decides the result; *written counts the entries put in
// place.
LONG ExportVirtualFiles(QORPackageFile* package, const char* target, const char* pattern, DWORD options,
                        int* written);

// QORPackageExtract before its wildcard rule: the walk's own result, the
// first failure that ended it; *extracted counts what was put in place.
LONG ExtractItems(QORPackageFile* package, const QORItemDirectives* directiveTemplate, QORVFSTable* vfs,
                  const char* target, const char* pattern, const char* encodePattern, const char* password,
                  DWORD options, int* extracted);

}  // namespace extract_detail
