// Test support for the file code: a captured log, and a small in-memory
// stand-in for the package's virtual file table (the package reader provides
// the real one).
#pragma once
#include "core/file_services.h"
#include "core/log.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Collects every LogPrint line while it lives.
class LogCapture {
 public:
  LogCapture() { previous_ = SetLogSink(&LogCapture::Sink, this, &previousContext_); }
  ~LogCapture() { SetLogSink(previous_, previousContext_); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }
  size_t Count(const std::string& needle) {
    std::lock_guard<std::mutex> g(lock_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  static void Sink(const char* line, void* self) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard<std::mutex> g(c->lock_);
    c->lines_.push_back(line);
  }
  std::mutex lock_;
  std::vector<std::string> lines_;
  LogSink previous_ = nullptr;
  void* previousContext_ = nullptr;
};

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

// Restores the file services table when it goes out of scope.
class ScopedFileServices {
 public:
  ScopedFileServices() : saved_(QORGetFileServices()) {}
  ~ScopedFileServices() { QORRestoreFileServices(saved_); }

 private:
  QORFileServices saved_;
};
