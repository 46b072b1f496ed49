// A file opened by a UTF-8 name that serves both as input stream and as
// output stream (media files, RTP dumps, audio written to a file).
#pragma once
#include <cstdint>
#include <cstdio>

namespace vox {

class RWLock;

class InStream {
 public:
  // Bytes read, or -1.
  virtual int Read(void* buffer, int length) = 0;
  virtual int Rewind() { return -1; }
  virtual ~InStream() = default;
};

class OutStream {
 public:
  // True when every byte was written.
  virtual bool Write(const void* buffer, int length) = 0;
  virtual int Rewind() { return -1; }
  virtual ~OutStream() = default;
};

class FileWrapper : public InStream, public OutStream {
 public:
  static constexpr int kMaxFileNameSize = 1024;

  // A new closed file, or null.
  static FileWrapper* Create();
  // Closes the file.
  ~FileWrapper() override;

  // Reads up to length bytes. A short read closes a file opened without the
  // loop flag. -1 for a negative length or a closed file.
  int Read(void* buffer, int length) override;
  // Back to the start (and the written count to 0) for a looping or
  // writable open file; -1 otherwise.
  int Rewind() override;
  virtual bool Open() const;
  // Opens "rb"/"wb" (text: "r"/"w"); a file opened before is closed once the
  // new one is open, and stays open when the new one fails. -1 for a name of
  // 1024 bytes or more or a file that cannot be opened.
  virtual int OpenFile(const char* fileNameUtf8, bool readOnly, bool loop = false, bool text = false);
  virtual int CloseFile();
  // 0: no limit.
  virtual int SetMaxFileSize(int32_t bytes);
  virtual int Flush();
  // Copies the name, cut to size - 1 characters; -1 without a name.
  virtual int FileName(char* buffer, uint32_t size) const;
  // The number of characters written, or -1 (a failed write closes the file).
  virtual int WriteText(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // False for a null buffer, a negative length, a read-only or closed file,
  // or when the maximum size would be exceeded (the file is flushed); a
  // failed or short write closes the file. Writing 0 bytes succeeds.
  bool Write(const void* buffer, int length) override;

 private:
  FileWrapper() = default;
  FileWrapper(const FileWrapper&) = delete;
  FileWrapper& operator=(const FileWrapper&) = delete;
  void CloseFileLocked();

  RWLock* lock_ = nullptr;
  FILE* file_ = nullptr;
  bool open_ = false;
  bool looping_ = false;
  bool readOnly_ = false;
  int32_t maxSizeInBytes_ = 0;
  int32_t sizeInBytes_ = 0;
  char fileName_[kMaxFileNameSize] = {};
};

}  // namespace vox
