// The virtual file table: files of mounted packages held in memory, keyed by
// their normalised paths under the virtual file system's base path, and the
// process-wide paths of the virtual file system.
//
// Entries are immutable once made: replacing a file makes a new entry. An
// entry that a lookup has handed out (a virtual file handle may hold it) is
// never freed while the table lives; when it is replaced or cleared it is
// kept aside, so an open handle keeps reading the contents it opened.
#pragma once
#include <plat/types.h>

#include <map>
#include <mutex>
#include <string>

// One file of a virtual file table; opaque outside the table.
struct QORVFSEntry;

// A virtual file table as the file code sees it: files held in memory, keyed
// by their normalised paths. A table entry outlives every virtual handle
// opened on it. QORVFSTable below is the process's table; tests put small
// tables of their own in its place.
class QORVirtualFileTable {
 public:
  virtual ~QORVirtualFileTable() = default;
  // The entry under the normalised key (exact text), or null.
  virtual QORVFSEntry* Find(const char* key) = 0;
  // The entry's current length.
  virtual DWORD Size(QORVFSEntry* entry) = 0;
  // Copies up to count bytes of the entry's current contents from offset into
  // buffer; returns the bytes copied (0 at or past the end). Runs under the
  // table's lock, so a replacement of the contents never overlaps a copy.
  virtual DWORD Read(QORVFSEntry* entry, DWORD offset, void* buffer, DWORD count) = 0;
};

// The table that file lookups and virtual handles use (null: none). Returns
// the previous one.
QORVirtualFileTable* QORSetVirtualFileTable(QORVirtualFileTable* table);
QORVirtualFileTable* QORGetVirtualFileTable();

class QORVFSTable final : public QORVirtualFileTable {
 public:
  QORVFSTable() = default;
  ~QORVFSTable() override;
  QORVFSTable(const QORVFSTable&) = delete;
  QORVFSTable& operator=(const QORVFSTable&) = delete;

  // The interface of the file code. Find takes a normalised key (exact text);
  // during a staged mount the staged files are seen first (below).
  QORVFSEntry* Find(const char* key) override;
  DWORD Size(QORVFSEntry* entry) override;
  DWORD Read(QORVFSEntry* entry, DWORD offset, void* buffer, DWORD count) override;

  // Adds or replaces the file under the path (normalised first) with a copy of
  // the data. False when the path cannot be normalised or memory is short.
  BOOL Put(const char* path, const void* data, DWORD size);
  // The file under the path (normalised first), or false.
  BOOL Contains(const char* path);
  LONG Count();
  void Clear();

  // Calls visit(key, data, size) for every entry, in key order, under the
  // table's lock (which is re-entrant: visit may look files up).
  template <class F>
  void ForEach(F&& visit) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (auto& [key, entry] : files_) visit(key.c_str(), EntryData(entry), EntrySize(entry));
  }

  // Staged mounts: while a stage is set, Find looks in it first and, with
  // hideOwn, nowhere else (the table reads as already replaced). Commit moves
  // the staged files in (replacing the table's own files with replace set);
  // Discard drops the stage and leaves the table as it was.
  void BeginStage(QORVFSTable* stage, bool hideOwn);
  void CommitStage(bool replace);
  void DiscardStage();

  // The normalised key of a path: VirtualFileKey ("qor:" removed, "." and
  // ".." resolved, file-system form for local paths and "file:" URLs, URL
  // form for web addresses); false for an empty or over-long path.
  static bool MakeKey(const char* path, std::string* key);

 private:
  static const BYTE* EntryData(QORVFSEntry* entry);
  static DWORD EntrySize(QORVFSEntry* entry);
  // Frees an entry no lookup handed out; keeps the others aside.
  static void Retire(QORVFSEntry* entry);
  QORVFSEntry* FindLocked(const std::string& key);

  std::recursive_mutex lock_;
  std::map<std::string, QORVFSEntry*> files_;
  QORVFSTable* stage_ = nullptr;
  bool hideOwn_ = false;
};

// The process's table, made on first use and then installed as the table of
// the file code (QORSetVirtualFileTable).
QORVFSTable* QORVirtualFiles();

// The base path under which the application package's files are keyed
// (empty until start-up or a mount sets it).
void QORHSGetVFSBasePath(char* out, size_t size);
std::string QORGetVFSBasePath();
void QORSetVFSBasePath(const char* path);
// The default root "%sQORCVFS\PID.%X" of the drive root "C:\" and the process id.
std::string QORMakeDefaultVFSRoot();

// The application path "%s\appid.%d.ic" (set by the loader; empty while none).
std::string QORGetApplicationPath();
void QORSetApplicationPath(const char* path);

// Removes a "qor:" prefix (any case) and, when the rest begins (ignoring
// case) with the application path, returns the text after it; null otherwise
// and when no application path is set.
const char* QORStripAppPathPrefix(const char* path);
