// RIFF/WAVE writer of call recordings.
#include "sip/interim_soundfile.h"

#include <plat/errors.h>
#include <plat/file.h>
#include <plat/heap.h>

#include <cstring>
#include <new>

#include "core/pathurl.h"
#include "package/vfs.h"

namespace {

// Stores the low 16 bits, least significant byte first as RIFF requires; higher bits are dropped,
// so 0x12345 is written as 45 23.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}

// A short write counts as a failure even when the call itself succeeds; the last error may then be
// 0, so callers need a fallback code.
bool WriteAll(HANDLE file, const void* data, DWORD length) {
  DWORD written = 0;
  return VFSWriteFile(&written, file, data, length) && written == length;
}

}  // namespace

HANDLE QORSoundFileOpenForWrite(DWORD* error, const char* fileName, const char* /*customData*/) {
  if (error) *error = 0;
  // A lone "+" asks for appending but leaves no name once the mark is dropped.
  if (!fileName || !*fileName || (fileName[0] == '+' && !fileName[1])) {
    if (error) *error = ERROR_INVALID_PARAMETER;
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const bool append = fileName[0] == '+';
  const char* name = append ? fileName + 1 : fileName;
  // Stays invalid if an allocation throws, which leads into the common failure return below.
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD openError = 0;
  char* normal = nullptr;
  try {
    normal = SmartNormalizePath(name);
    file = CreateFileExt(normal ? normal : name, GENERIC_WRITE | GENERIC_READ, 0, append ? OPEN_ALWAYS : CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, TRUE);
    // Read at once, before HeapFree can replace the last error.
    openError = GetLastError();
  } catch (const std::bad_alloc&) {
    // A recording is started from script and stopped on the media path: no
    // exception may leave here.
    openError = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (normal) HeapFree(GetProcessHeap(), 0, normal);
  if (file == INVALID_HANDLE_VALUE || file == nullptr) {
    const DWORD e = openError;
    if (error) *error = e ? e : ERROR_OPEN_FAILED;
    return INVALID_HANDLE_VALUE;
  }
  const DWORD size = append ? VFSGetFileSize(file) : 0;
  // INVALID_FILE_SIZE is the largest DWORD and would pass the length comparison, so it is ruled
  // out by itself.
  if (append && size != INVALID_FILE_SIZE && size >= kQORSoundHeaderSize) {
    VFSSetFilePointer(file, FILE_END, 0);
    return file;
  }
  // A new file, or one too short to hold samples: start over.
  uint8_t header[kQORSoundHeaderSize] = {};
  // Cutting the file at position 0 drops a partial header: a 20-byte file becomes empty, then
  // grows to 44 zero bytes.
  VFSSetFilePointer(file, FILE_BEGIN, 0);
  if (!VFSSetEndOfFile(file) || !WriteAll(file, header, sizeof header)) {
    // Saved before the close, which may change the last error.
    const DWORD e = GetLastError();
    if (error) *error = e ? e : ERROR_OPEN_FAILED;
    VFSCloseHandle(&file);
    return INVALID_HANDLE_VALUE;
  }
  return file;
}

// dataSize is written as given, so after an append it has to count the kept samples too.
BOOL QORSoundFileWriteHeader(const WAVEFORMATEX* format, HANDLE file, const void* /*headerData*/, DWORD /*flags*/,
                             DWORD dataSize, WORD bitsPerSample) {
  if (!format || !file || file == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const WORD channels = format->nChannels ? format->nChannels : 1;
  const WORD bits = format->wBitsPerSample ? format->wBitsPerSample : (bitsPerSample ? bitsPerSample : 16);
  const DWORD rate = format->nSamplesPerSec ? format->nSamplesPerSec : 8000;
  // Bytes per sample frame: 1 channel of 16 bits gives 2, and at 8000 Hz a byte rate of 16000.
  const WORD align = static_cast<WORD>(channels * bits / 8);
  // RIFF sizes are 32-bit: a larger recording reports the most that fits.
  const DWORD data = dataSize > 0xFFFFFFFFu - 36 ? 0xFFFFFFFFu - 36 : dataSize;
  uint8_t h[kQORSoundHeaderSize];
  std::memcpy(h, "RIFF", 4);
  // Counts everything after the first 8 bytes: 36 header bytes plus the samples, so 16000 bytes of
  // samples give 16036.
  Put32(h + 4, 36 + data);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 16);
  Put16(h + 20, WAVE_FORMAT_PCM);
  Put16(h + 22, channels);
  Put32(h + 24, rate);
  Put32(h + 28, rate * align);
  Put16(h + 32, align);
  Put16(h + 34, bits);
  std::memcpy(h + 36, "data", 4);
  Put32(h + 40, data);
  VFSSetFilePointer(file, FILE_BEGIN, 0);
  const BOOL ok = WriteAll(file, h, sizeof h) ? 1 : 0;
  VFSSetFilePointer(file, FILE_END, 0);
  return ok;
}
