// The virtual file table and the paths of the virtual file system.
#include "package/vfstable.h"

#include "core/pathurl.h"

#include "core/heap.h"

#include <plat/heap.h>
#include <plat/path.h>
#include <plat/thread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <plat/crt.h>

struct QORVFSEntry {
  BYTE* data;
  DWORD size;
  std::atomic<bool> handedOut;
  QORVFSEntry* nextRetired;  // chain of the retired entries
};

namespace {

QORVFSEntry* NewEntry(const void* data, DWORD size) {
  auto* block = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(size) + 2));
  if (!block) return nullptr;
  if (size) std::memcpy(block, data, size);
  block[size] = block[size + 1] = 0;
  auto* e = new (std::nothrow) QORVFSEntry;
  if (!e) {
    HeapFree(GetProcessHeap(), 0, block);
    return nullptr;
  }
  e->data = block;
  e->size = size;
  e->handedOut.store(false);
  e->nextRetired = nullptr;
  return e;
}

void FreeEntry(QORVFSEntry* e) {
  if (!e) return;
  // Contents may be deciphered package data: wiped before they are freed.
  SecureZeroBlock(e->data, e->size);
  HeapFree(GetProcessHeap(), 0, e->data);
  delete e;
}

// Entries that a lookup handed out and that were since replaced or cleared,
// chained through the entries themselves: retiring needs no memory, so it
// cannot fail half way through a commit or a clear. Never destroyed, so
// tables destroyed at exit can still put entries here.
struct Retired {
  std::mutex lock;
  QORVFSEntry* head = nullptr;
};
Retired& RetiredEntries() {
  static Retired* r = new Retired;
  return *r;
}

std::mutex g_pathLock;
std::string g_basePath;
std::string g_appPath;

bool StartsNoCase(const char* text, const char* prefix) { return _strnicmp(text, prefix, std::strlen(prefix)) == 0; }

}  // namespace

QORVFSTable::~QORVFSTable() {
  if (QORGetVirtualFileTable() == this) QORSetVirtualFileTable(nullptr);
  for (auto& [key, entry] : files_) Retire(entry);
  files_.clear();
}

const BYTE* QORVFSTable::EntryData(QORVFSEntry* entry) { return entry->data; }
DWORD QORVFSTable::EntrySize(QORVFSEntry* entry) { return entry->size; }

void QORVFSTable::Retire(QORVFSEntry* entry) {
  if (!entry) return;
  if (!entry->handedOut.load()) {
    FreeEntry(entry);
    return;
  }
  Retired& r = RetiredEntries();
  std::lock_guard<std::mutex> g(r.lock);
  entry->nextRetired = r.head;
  r.head = entry;
}

bool QORVFSTable::MakeKey(const char* path, std::string* key) {
  // One normalisation for every lookup of a virtual file: the table's own
  // and the file helpers' (QORHSVFSFindEntry) find the same entries.
  std::string k;
  if (!VirtualFileKey(path, &k) || k.empty() || k.size() >= MAX_PATH) return false;
  *key = k;
  return true;
}

QORVFSEntry* QORVFSTable::FindLocked(const std::string& key) {
  if (stage_) {
    if (QORVFSEntry* e = stage_->Find(key.c_str())) return e;
    if (hideOwn_) return nullptr;
  }
  auto it = files_.find(key);
  if (it == files_.end()) return nullptr;
  it->second->handedOut.store(true);
  return it->second;
}

QORVFSEntry* QORVFSTable::Find(const char* key) {
  if (!key) return nullptr;
  std::lock_guard<std::recursive_mutex> g(lock_);
  return FindLocked(key);
}

DWORD QORVFSTable::Size(QORVFSEntry* entry) { return entry ? entry->size : 0; }

DWORD QORVFSTable::Read(QORVFSEntry* entry, DWORD offset, void* buffer, DWORD count) {
  // An entry's contents never change and a handed-out entry is never freed,
  // so the copy needs no lock.
  if (!entry || !buffer || offset >= entry->size) return 0;
  DWORD n = entry->size - offset < count ? entry->size - offset : count;
  std::memcpy(buffer, entry->data + offset, n);
  return n;
}

BOOL QORVFSTable::Put(const char* path, const void* data, DWORD size) {
  std::string key;
  if (!MakeKey(path, &key) || (size && !data)) return FALSE;
  QORVFSEntry* e = NewEntry(data, size);
  if (!e) return FALSE;
  std::lock_guard<std::recursive_mutex> g(lock_);
  QORVFSEntry** slot = nullptr;
  try {
    slot = &files_[key];
  } catch (const std::bad_alloc&) {
    FreeEntry(e);
    return FALSE;
  }
  QORVFSEntry* old = *slot;
  *slot = e;
  Retire(old);
  return TRUE;
}

BOOL QORVFSTable::Contains(const char* path) {
  std::string key;
  if (!MakeKey(path, &key)) return FALSE;
  std::lock_guard<std::recursive_mutex> g(lock_);
  return files_.count(key) ? TRUE : FALSE;
}

LONG QORVFSTable::Count() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return static_cast<LONG>(files_.size());
}

void QORVFSTable::Clear() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  for (auto& [key, entry] : files_) Retire(entry);
  files_.clear();
}

void QORVFSTable::BeginStage(QORVFSTable* stage, bool hideOwn) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  stage_ = stage;
  hideOwn_ = hideOwn;
}

void QORVFSTable::CommitStage(bool replace) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  QORVFSTable* stage = stage_;
  stage_ = nullptr;
  hideOwn_ = false;
  if (!stage) return;
  // The staged nodes move over whole: nothing is allocated, so a commit on an
  // exhausted heap cannot stop half way.
  std::lock_guard<std::recursive_mutex> gs(stage->lock_);
  if (replace) {
    for (auto& [key, entry] : files_) Retire(entry);
    files_.clear();
    files_.swap(stage->files_);
    return;
  }
  while (!stage->files_.empty()) {
    auto node = stage->files_.extract(stage->files_.begin());
    auto found = files_.find(node.key());
    if (found == files_.end()) {
      files_.insert(std::move(node));
      continue;
    }
    QORVFSEntry* old = found->second;
    found->second = node.mapped();
    Retire(old);
  }
}

void QORVFSTable::DiscardStage() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  stage_ = nullptr;
  hideOwn_ = false;
}

namespace {
std::atomic<QORVirtualFileTable*> g_table{nullptr};
}  // namespace

QORVirtualFileTable* QORSetVirtualFileTable(QORVirtualFileTable* table) { return g_table.exchange(table); }
QORVirtualFileTable* QORGetVirtualFileTable() { return g_table.load(); }

QORVFSTable* QORVirtualFiles() {
  // Made once and never destroyed before exit; installed for the file code.
  static QORVFSTable* table = [] {
    static QORVFSTable t;
    QORSetVirtualFileTable(&t);
    return &t;
  }();
  return table;
}

void QORHSGetVFSBasePath(char* out, size_t size) {
  if (!out || !size) return;
  std::lock_guard<std::mutex> g(g_pathLock);
  size_t n = g_basePath.size() < size - 1 ? g_basePath.size() : size - 1;
  std::memcpy(out, g_basePath.data(), n);
  out[n] = 0;
}

std::string QORGetVFSBasePath() {
  std::lock_guard<std::mutex> g(g_pathLock);
  return g_basePath;
}

void QORSetVFSBasePath(const char* path) {
  std::lock_guard<std::mutex> g(g_pathLock);
  g_basePath = path ? std::string(path).substr(0, MAX_PATH - 1) : std::string();
}

std::string QORMakeDefaultVFSRoot() {
  char text[MAX_PATH];
  std::snprintf(text, sizeof text, "%sQORCVFS\\PID.%X", "C:\\", static_cast<unsigned>(GetCurrentProcessId()));
  return text;
}

std::string QORGetApplicationPath() {
  std::lock_guard<std::mutex> g(g_pathLock);
  return g_appPath;
}

void QORSetApplicationPath(const char* path) {
  std::lock_guard<std::mutex> g(g_pathLock);
  g_appPath = path ? std::string(path).substr(0, MAX_PATH - 1) : std::string();
}

const char* QORStripAppPathPrefix(const char* path) {
  if (!path) return nullptr;
  if (StartsNoCase(path, "qor:")) path += 4;
  std::string app = QORGetApplicationPath();
  if (app.empty() || _strnicmp(path, app.c_str(), app.size()) != 0) return nullptr;
  return path + app.size();
}
