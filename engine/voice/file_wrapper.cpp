/*
 * Wraps one stdio stream in a reader/writer lock. Create makes the lock, OpenFile attaches a
 * stream, and transfers use it until CloseFile, the destructor or a failing transfer detaches it.
 * Methods that move the position or change state hold the lock exclusively, reading included; Open
 * and FileName share it. After a detach, transfers are refused until the next OpenFile.
 */
#include "engine/voice/file_wrapper.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "engine/voice/rw_lock.h"

namespace vox {

namespace {

// Ties the exclusive lock to a scope, so each early return releases it. The lock must not be null.
class WriteGuard {
 public:
  explicit WriteGuard(RWLock* lock) : lock_(lock) { lock_->AcquireLockExclusive(); }
  ~WriteGuard() { lock_->ReleaseLockExclusive(); }

 private:
  RWLock* lock_;
};

class ReadGuard {
 public:
  explicit ReadGuard(RWLock* lock) : lock_(lock) { lock_->AcquireLockShared(); }
  ~ReadGuard() { lock_->ReleaseLockShared(); }

 private:
  RWLock* lock_;
};

}  // namespace

FileWrapper* FileWrapper::Create() {
  FileWrapper* file = new (std::nothrow) FileWrapper();
  if (!file) return nullptr;
  file->lock_ = RWLock::Create();
  if (!file->lock_) {
    delete file;
    return nullptr;
  }
  return file;
}

FileWrapper::~FileWrapper() {
  // Null when Create could not make a lock and deletes the half-built object. The inner block
  // releases the guard before the lock itself is deleted.
  if (lock_) {
    WriteGuard guard(lock_);
    CloseFileLocked();
  }
  delete lock_;
}

// The caller holds the exclusive lock already, so this takes none. A second call does no harm, and
// the size limit survives for the next file.
void FileWrapper::CloseFileLocked() {
  if (file_) {
    fclose(file_);
    file_ = nullptr;
  }
  fileName_[0] = '\0';
  open_ = false;
}

bool FileWrapper::Open() const {
  ReadGuard guard(lock_);
  return open_;
}

int FileWrapper::OpenFile(const char* fileNameUtf8, bool readOnly, bool loop, bool text) {
  WriteGuard guard(lock_);
  if (!fileNameUtf8) return -1;
  const size_t length = strnlen(fileNameUtf8, kMaxFileNameSize);
  // A name of 1023 bytes is the longest accepted: with its terminator it fills the 1024-byte array
  // exactly.
  if (length >= kMaxFileNameSize) return -1;
  const char* mode = readOnly ? (text ? "r" : "rb") : (text ? "w" : "wb");
  FILE* file = fopen(fileNameUtf8, mode);
  if (!file) return -1;  // the file opened before, with its flags, stays as it was
  CloseFileLocked();
  memcpy(fileName_, fileNameUtf8, length + 1);
  file_ = file;
  readOnly_ = readOnly;
  looping_ = loop;
  open_ = true;
  sizeInBytes_ = 0;
  return 0;
}

int FileWrapper::CloseFile() {
  WriteGuard guard(lock_);
  CloseFileLocked();
  return 0;
}

int FileWrapper::Read(void* buffer, int length) {
  WriteGuard guard(lock_);
  if (length < 0 || !open_ || !file_) return -1;
  if (length > 0 && !buffer) return -1;
  const size_t got = fread(buffer, 1, static_cast<size_t>(length), file_);
  // The bytes obtained are still returned after this close; the next Read gives -1. A looping file
  // stays open so that the caller can Rewind it.
  if (got != static_cast<size_t>(length) && !looping_) CloseFileLocked();
  return static_cast<int>(got);
}

bool FileWrapper::Write(const void* buffer, int length) {
  WriteGuard guard(lock_);
  if (!buffer || length < 0 || readOnly_ || !open_ || !file_) return false;
  if (length == 0) return true;
  // Summed in 64 bits so that it cannot overflow. With a limit of 1000 and 900 written, 100 more
  // bytes pass and 101 are refused whole.
  if (maxSizeInBytes_ > 0 && int64_t{sizeInBytes_} + length > maxSizeInBytes_) {
    fflush(file_);
    return false;
  }
  const size_t written = fwrite(buffer, 1, static_cast<size_t>(length), file_);
  if (written != static_cast<size_t>(length)) {
    CloseFileLocked();
    return false;
  }
  sizeInBytes_ += length;
  return true;
}

int FileWrapper::WriteText(const char* format, ...) {
  WriteGuard guard(lock_);
  if (!format || readOnly_ || !open_ || !file_) return -1;
  va_list args;
  va_start(args, format);
  const int written = vfprintf(file_, format, args);
  va_end(args);
  if (written < 0) {
    CloseFileLocked();
    return -1;
  }
  return written;
}

int FileWrapper::Rewind() {
  WriteGuard guard(lock_);
  if ((looping_ || !readOnly_) && open_ && file_) {
    sizeInBytes_ = 0;
    return fseek(file_, 0, SEEK_SET);
  }
  return -1;
}

int FileWrapper::SetMaxFileSize(int32_t bytes) {
  WriteGuard guard(lock_);
  maxSizeInBytes_ = bytes;
  return 0;
}

int FileWrapper::Flush() {
  WriteGuard guard(lock_);
  if (!open_ || !file_) return -1;
  return fflush(file_);
}

int FileWrapper::FileName(char* buffer, uint32_t size) const {
  ReadGuard guard(lock_);
  const size_t length = strnlen(fileName_, kMaxFileNameSize);
  if (length == 0 || length > kMaxFileNameSize || !buffer || size == 0) return -1;
  // With size 4, three characters and the terminator are copied. Size 0 was refused above, since
  // size - 1 would wrap round.
  const size_t copy = length < size - 1 ? length : size - 1;
  memcpy(buffer, fileName_, copy);
  buffer[copy] = '\0';
  return 0;
}

}  // namespace vox
