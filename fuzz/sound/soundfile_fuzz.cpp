// Sound files come from outside: the information reader, the information
// text setter and the password rewrite must refuse or handle any file
// without reading or allocating beyond it, and what they report as done must
// read back as a whole protected file.
#include "package/vfs.h"
#include "sound/soundfile.h"

#include <plat/file.h>
#include <plat/handles.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One file name of this process's own for every input, removed at exit.
struct Work {
  Work() {
    char dir[MAX_PATH + 1] = {};
    char name[MAX_PATH + 16] = {};
    GetTempPathA(sizeof dir, dir);
    GetTempFileNameA(dir, "QSF", 0, name);
    base = name;
    path = base + ".wav";
  }
  ~Work() {
    DeleteFileA(path.c_str());
    DeleteFileA(base.c_str());
  }
  std::string base, path;
};

const std::string& WorkFile() {
  static Work work;
  return work.path;
}

// Through the platform, which reads the "X:" form of its temporary folder.
void Put(const uint8_t* data, size_t size) {
  HANDLE f = CreateFileA(WorkFile().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) std::abort();
  DWORD written = 0;
  if (size && !WriteFile(f, data, static_cast<DWORD>(size), &written, nullptr)) std::abort();
  CloseHandle(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const char* path = WorkFile().c_str();
  Put(data, size);
  SoundInfo info;
  QORSoundFileReadInfo(path, &info);

  // A text set on a readable file reads back, with one trailer.
  if (QORSoundFileSetInfo(path, "", "fuzz") == kSoundOk) {
    SoundInfo after;
    if (!QORSoundFileReadInfo(path, &after) || !after.hasTrailer ||
        std::strcmp(reinterpret_cast<const char*>(after.trailer + kSoundInfoTextOffset), "fuzz") != 0)
      std::abort();
  }

  // A rewrite that succeeds leaves whole cipher blocks under a key check that opens.
  Put(data, size);
  if (QORSoundFileRewrite(path, "", "pw") == kSoundOk) {
    SoundInfo after;
    if (!QORSoundFileReadInfo(path, &after) || !after.hasTrailer ||
        !QORSoundFileCheckPassword(after.trailer, "pw", after.channels, after.samplesPerSecond, after.bitsPerSample))
      std::abort();
    const uint64_t length = GetFileSizeByPath(path);
    if (length < kSoundHeaderSize + kSoundTrailerSize || (length - kSoundHeaderSize - kSoundTrailerSize) % 8 != 0)
      std::abort();
  }
  return 0;
}
