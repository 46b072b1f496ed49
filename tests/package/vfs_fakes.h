// Test support for the virtual file system: a small in-memory stand-in for
// the package's virtual file table, and a web access that counts its calls.
#pragma once
#include "package/vfs.h"
#include "package/vfstable.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// In-memory virtual file table keyed by exact (already normalised) paths,
// installed as the process's table while it lives.
class FakeVirtualFileTable : public QORVirtualFileTable {
 public:
  FakeVirtualFileTable() { previous_ = QORSetVirtualFileTable(this); }
  ~FakeVirtualFileTable() override { QORSetVirtualFileTable(previous_); }

  // Adds or replaces a file (a replacement keeps the entry, as the table does).
  void Put(const std::string& key, const std::string& data) {
    std::lock_guard<std::mutex> g(lock_);
    auto& e = files_[key];
    if (!e) e = std::make_unique<Entry>();
    e->data.assign(data.begin(), data.end());
  }
  int finds() const { return finds_; }

  QORVFSEntry* Find(const char* key) override {
    std::lock_guard<std::mutex> g(lock_);
    ++finds_;
    auto it = files_.find(key);
    return it == files_.end() ? nullptr : reinterpret_cast<QORVFSEntry*>(it->second.get());
  }
  DWORD Size(QORVFSEntry* entry) override {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<DWORD>(reinterpret_cast<Entry*>(entry)->data.size());
  }
  DWORD Read(QORVFSEntry* entry, DWORD offset, void* buffer, DWORD count) override {
    std::lock_guard<std::mutex> g(lock_);
    const auto& d = reinterpret_cast<Entry*>(entry)->data;
    if (offset >= d.size()) return 0;
    DWORD n = static_cast<DWORD>(d.size() - offset) < count ? static_cast<DWORD>(d.size() - offset) : count;
    std::memcpy(buffer, d.data() + offset, n);
    return n;
  }

 private:
  struct Entry {
    std::vector<unsigned char> data;
  };
  std::mutex lock_;
  std::map<std::string, std::unique_ptr<Entry>> files_;
  QORVirtualFileTable* previous_ = nullptr;
  int finds_ = 0;
};

// A web access that finds addresses holding "good" and never downloads;
// installed while it lives.
class FakeWebAccess : public QORWebAccess {
 public:
  FakeWebAccess() { previous_ = QORSetWebAccess(this); }
  ~FakeWebAccess() override { QORSetWebAccess(previous_); }
  BOOL Probe(const char* address) override {
    ++probes;
    return std::strstr(address, "good") != nullptr;
  }
  BOOL Download(const char*, char*, DWORD) override {
    ++downloads;
    return FALSE;
  }
  int probes = 0;
  int downloads = 0;

 private:
  QORWebAccess* previous_ = nullptr;
};
