// Sound files: RIFF/WAVE PCM with an optional protection trailer.
#include "sound/soundfile.h"
#include "sound/radio.h"

#include "core/crypto.h"
#include "core/pathurl.h"
#include "package/vfs.h"

#include <plat/errors.h>
#include <plat/file.h>
#include <plat/heap.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Bytes go out one at a time, low byte first, so the RIFF fields are little-endian whatever the
// alignment of p. Bits above the low 16 of v are dropped, which Put32 relies on for its upper
// half.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}
uint32_t Get16(const uint8_t* p) { return p[0] | (static_cast<uint32_t>(p[1]) << 8); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | (Get16(p + 2) << 16); }

// Both null and INVALID_HANDLE_VALUE count as no file, so the open calls here can be tested the
// same way whichever of the two they give back.
bool Valid(HANDLE h) { return h && h != INVALID_HANDLE_VALUE; }

// A short write counts as a failure, so callers can chain several writes with && and know that a
// true result means all the bytes went out.
bool WriteAll(HANDLE file, const void* data, DWORD length) {
  DWORD written = 0;
  return VFSWriteFile(&written, file, data, length) && written == length;
}

// Fails at the end of the file too: fewer bytes than asked for is false, and data may then be
// partly filled. Where a shorter read is acceptable, the code calls VFSReadFile directly.
bool ReadAll(HANDLE file, void* data, DWORD length) {
  DWORD read = 0;
  return VFSReadFile(length, file, data, &read) && read == length;
}

// The offset is handed on as a signed LONG, so anything past 0x7FFFFFFF is refused here instead of
// turning into a negative distance. Comparing the returned position with the wanted one also
// catches a failed move.
bool Seek(HANDLE file, uint64_t offset) {
  if (offset > 0x7FFFFFFFu) return false;
  return VFSSetFilePointer(file, FILE_BEGIN, static_cast<LONG>(offset)) == offset;
}

void Wipe(void* p, size_t n) {
  // Writing through a volatile pointer keeps the compiler from dropping the stores as dead when
  // the buffer goes out of use right afterwards.
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (n--) *b++ = 0;
}

// Closes a file opened here on every path out.
struct FileHolder {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~FileHolder() {
    if (Valid(h)) VFSCloseHandle(&h);
  }
};

// The path in file-system form, on the heap of the normaliser or as given.
std::string FileSystemPath(const char* path) {
  char* normal = SmartNormalizePath(path);
  std::string out;
  try {
    out = normal ? normal : path;
  } catch (const std::bad_alloc&) {
    // The normaliser's buffer belongs to this function, so it is freed before the exception goes
    // on to the caller.
    if (normal) HeapFree(GetProcessHeap(), 0, normal);
    throw;
  }
  if (normal) HeapFree(GetProcessHeap(), 0, normal);
  return out;
}

// The first 8 characters of the key-check text.
void KeyCheckText(WORD channels, DWORD rate, WORD bits, char out[9]) {
  char text[32];
  // The fields have minimum widths of 2, 4 and 2 digits, so there are at least 8 characters to
  // copy. Mono, 8000 Hz, 16 bits gives "011F4010". A rate above 65535 takes a fifth digit and
  // pushes the end out: 2 channels, 96000 Hz, 16 bits prints "021770010" and keeps "02177001".
  // SetKeyCheck and QORSoundFileCheckPassword must build the same text, so a change here makes
  // existing key checks fail to match.
  std::snprintf(text, sizeof text, "%02X%04X%02X", static_cast<unsigned>(channels), static_cast<unsigned>(rate),
                static_cast<unsigned>(bits));
  std::memcpy(out, text, 8);
  out[8] = 0;
}

// Keys a context with the 32 hex characters of MD5(password).
void KeyCheckCipher(const char* password, BlowfishContext* context) {
  // The key is the hex text itself, 32 characters, not the 16 digest bytes; the 33rd byte is for
  // the terminator. Only the key check is keyed this way: QORSoundFileRewrite keys the samples
  // with the password as given.
  char hex[33] = {};
  MD5Hex(static_cast<DWORD>(std::strlen(password)), password, hex);
  BlowfishInit(hex, context, 32, nullptr);
  Wipe(hex, sizeof hex);
}

// The block's key check for the password (8 zero bytes without one) and its 0 byte.
void SetKeyCheck(uint8_t* block, const char* password, WORD channels, DWORD rate, WORD bits) {
  if (password && *password) {
    char text[9];
    KeyCheckText(channels, rate, bits, text);
    // Nine bytes are copied, the text and its terminator, but the cipher then runs in place over
    // the first 8, so the ninth stays 0.
    std::memcpy(block, text, 9);
    BlowfishContext context;
    KeyCheckCipher(password, &context);
    BlowfishEncryptBuffer(8, block, kBlowfishCBC, &context, block);
    BlowfishWipe(&context);
  } else {
    // Eight zero bytes are what QORSoundTrailerHasKeyCheck reads as "no password", so clearing
    // them is how a file is marked unprotected while it keeps its trailer.
    std::memset(block, 0, 9);
  }
}

// Whether the file begins with the 44-byte header of this system's layout.
bool HasCanonicalHeader(HANDLE file) {
  uint8_t h[kSoundHeaderSize];
  if (!Seek(file, 0) || !ReadAll(file, h, sizeof h)) return false;
  // With a format chunk of exactly 16 bytes the data chunk's name falls at offset 36 and the
  // samples start at 44. That is the layout QORSoundFileWriteHeader writes, so its header can be
  // laid over such a file without touching samples.
  return !std::memcmp(h, "RIFF", 4) && !std::memcmp(h + 8, "WAVEfmt ", 8) && Get32(h + 16) == 16 &&
         !std::memcmp(h + 36, "data", 4);
}

// Where the samples of a canonical file end: before the trailer, if any.
DWORD SamplesEnd(HANDLE file) {
  // A size that can't be read gives 0, which the caller then treats as a file too short to hold
  // samples.
  const DWORD size = VFSGetFileSize(file);
  if (size == INVALID_FILE_SIZE) return 0;
  uint8_t tag[4];
  if (size >= kSoundHeaderSize + kSoundTrailerSize && Seek(file, size - kSoundTrailerSize) &&
      ReadAll(file, tag, 4) && !std::memcmp(tag, "xQOR", 4))
    return size - kSoundTrailerSize;
  return size;
}

// 1 with the block read, 0 when the file has no trailer, -1 when reading
// failed (the callers must not take such a file for one without trailer).
int ReadTrailerBlock(HANDLE file, uint8_t* block) {
  std::memset(block, 0, kSoundTrailerBlockSize);
  const DWORD size = VFSGetFileSize(file);
  if (size == INVALID_FILE_SIZE) return -1;
  if (size < kSoundTrailerSize) return 0;
  uint8_t tag[8];
  // Reading the 8 bytes of name and length leaves the file position at the block, so the second
  // read below needs no seek of its own. The length field is not compared with anything.
  if (!Seek(file, size - kSoundTrailerSize) || !ReadAll(file, tag, sizeof tag)) return -1;
  if (std::memcmp(tag, "xQOR", 4)) return 0;
  if (!ReadAll(file, block, kSoundTrailerBlockSize)) {
    // A partial read may have filled some of the block; it is cleared so that a failure leaves
    // zeros, as the no-trailer answer does.
    std::memset(block, 0, kSoundTrailerBlockSize);
    return -1;
  }
  return 1;
}

}  // namespace

bool QORSoundTrailerHasKeyCheck(const uint8_t* block) {
  if (!block) return false;
  for (int i = 0; i < 8; ++i)
    if (block[i]) return true;
  return false;
}

// A leading '+' means append; otherwise the file is emptied. The result is positioned where the
// next samples go: after the existing ones, or after a zeroed header. When appending, the old
// trailer is moved into the caller's buffer and cut off the file, so the caller has to pass that
// buffer to QORSoundFileFinish or QORSoundFileWriteHeader to get it back at the new end. On
// success the last error is that of the open call, for instance ERROR_ALREADY_EXISTS.
HANDLE QORSoundFileOpenForWrite(const char* path, uint8_t* trailer, DWORD* lastError) {
  if (lastError) *lastError = 0;
  if (!path || !*path || (path[0] == '+' && !path[1])) {
    if (lastError) *lastError = ERROR_INVALID_PARAMETER;
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const bool append = path[0] == '+';
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD error = 0;
  try {
    const std::string name = FileSystemPath(append ? path + 1 : path);
    file = CreateLocalFileExt(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, append ? OPEN_ALWAYS : CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, TRUE);
    // Taken right after the open, because later file calls may change it. The append branch needs
    // it to tell an existing file from one OPEN_ALWAYS has just created.
    error = GetLastError();
  } catch (const std::bad_alloc&) {
    // Recordings start from script and the media path: no exception leaves here.
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  if (lastError) *lastError = error;
  if (!Valid(file)) {
    if (lastError && !error) *lastError = ERROR_OPEN_FAILED;
    return INVALID_HANDLE_VALUE;
  }
  // The error code arrives by value, so closing the file can't change it before it is reported in
  // both places.
  const auto fail = [&](DWORD e) {
    VFSCloseHandle(&file);
    if (lastError) *lastError = e;
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  };
  if (append && error == ERROR_ALREADY_EXISTS) {
    const DWORD size = VFSGetFileSize(file);
    if (size != INVALID_FILE_SIZE && size >= kSoundHeaderSize) {
      // Samples written later are counted by a rewritten 44-byte header:
      // a file laid out otherwise would be damaged by it.
      if (!HasCanonicalHeader(file)) return fail(ERROR_INVALID_DATA);
      const BOOL found = trailer ? QORSoundFileReadTrailer(file, trailer) : 0;
      // A zero result has two meanings, told apart by the last error: ERROR_SUCCESS is a file
      // without a trailer, which is fine to append to, while anything else is a failed read. Going
      // on after a failed read could leave an old trailer buried among the samples.
      if (!found && trailer && GetLastError() != ERROR_SUCCESS) return fail(GetLastError());
      if (found && (!Seek(file, size - kSoundTrailerSize) || !VFSSetEndOfFile(file)))
        return fail(GetLastError() ? GetLastError() : ERROR_GEN_FAILURE);
      VFSSetFilePointer(file, FILE_END, 0);
      SetLastError(error);
      return file;
    }
    // Too short to hold a header: started over below.
  }
  // The zero bytes hold the place of the header until its lengths are known.
  // QORSoundFileWriteHeader refuses a file shorter than this and counts everything after it as
  // samples.
  static const uint8_t kPlaceholder[kSoundHeaderSize] = {};
  if (!Seek(file, 0) || !VFSSetEndOfFile(file) || !WriteAll(file, kPlaceholder, sizeof kPlaceholder))
    return fail(GetLastError() ? GetLastError() : ERROR_GEN_FAILURE);
  SetLastError(error);
  return file;
}

// Lengths come from the file's current size, so call this after the last sample is written and
// while no trailer is at the end. A file of 8044 bytes gets 8036 in the RIFF field and 8000 in the
// data field. The trailer is then appended behind the counted data, so neither length includes it.
// Its first 9 bytes are overwritten with the key check for the password; the rest is written as
// the caller filled it. A null trailer writes the header alone.
BOOL QORSoundFileWriteHeader(uint8_t* trailer, HANDLE file, const char* password, WORD channels,
                             DWORD samplesPerSecond, WORD bitsPerSample) {
  const DWORD length = VFSGetFileSize(file);
  if (length == INVALID_FILE_SIZE || length < kSoundHeaderSize) return 0;
  // In 32 bits: two 16-bit fields multiplied as int can overflow; the header
  // field keeps the low 16 bits, as it would of any other format.
  const WORD align = static_cast<WORD>(static_cast<DWORD>(channels) * bitsPerSample / 8);
  uint8_t h[kSoundHeaderSize];
  std::memcpy(h, "RIFF", 4);
  Put32(h + 4, length - 8);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 16);
  Put16(h + 20, 1);
  Put16(h + 22, channels);
  Put32(h + 24, samplesPerSecond);
  Put32(h + 28, samplesPerSecond * align);
  Put16(h + 32, align);
  Put16(h + 34, bitsPerSample);
  std::memcpy(h + 36, "data", 4);
  Put32(h + 40, length - kSoundHeaderSize);
  if (!Seek(file, 0) || !WriteAll(file, h, sizeof h)) return 0;
  // The header write left the position at offset 44; without this move the trailer would overwrite
  // the first samples.
  VFSSetFilePointer(file, FILE_END, 0);
  if (!trailer) return 1;
  uint8_t tag[8];
  std::memcpy(tag, "xQOR", 4);
  Put32(tag + 4, kSoundTrailerBlockSize);
  SetKeyCheck(trailer, password, channels, samplesPerSecond, bitsPerSample);
  return WriteAll(file, tag, sizeof tag) && WriteAll(file, trailer, kSoundTrailerBlockSize) ? 1 : 0;
}

// Takes over the handle: the file is closed and the caller's variable reset whether or not the
// header could be written, so a failed finish can't be retried on the same handle.
BOOL QORSoundFileFinish(HANDLE* file, uint8_t* trailer, const char* password, WORD channels, DWORD samplesPerSecond,
                        WORD bitsPerSample) {
  const BOOL ok = QORSoundFileWriteHeader(trailer, *file, password, channels, samplesPerSecond, bitsPerSample);
  VFSCloseHandle(file);
  *file = INVALID_HANDLE_VALUE;
  return ok;
}

// Callers that get 0 must look at the last error at once. ERROR_SUCCESS means there is no trailer;
// a failed read is given ERROR_GEN_FAILURE if nothing more exact was set, so the two can't be
// confused.
BOOL QORSoundFileReadTrailer(HANDLE file, uint8_t* block) {
  const int found = ReadTrailerBlock(file, block);
  if (found == 0) SetLastError(ERROR_SUCCESS);
  if (found < 0 && GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_GEN_FAILURE);
  return found == 1 ? 1 : 0;
}

// The stored check is decrypted and compared with the text built from the format, so channels,
// rate and bits must be those of the file. Without a key check an empty or null password matches,
// but a non-empty one is still compared, against the decrypted zero bytes, and so is normally
// refused. Callers who want to accept a needless password have to test QORSoundTrailerHasKeyCheck
// first, as QORSoundFileRewrite does.
BOOL QORSoundFileCheckPassword(const uint8_t* block, const char* password, WORD channels, DWORD samplesPerSecond,
                               WORD bitsPerSample) {
  const char* pw = password ? password : "";
  if (!QORSoundTrailerHasKeyCheck(block) && !*pw) return 1;
  uint8_t check[8] = {};
  if (block) std::memcpy(check, block, 8);
  BlowfishContext context;
  KeyCheckCipher(pw, &context);
  BlowfishDecryptBuffer(8, check, kBlowfishCBC, &context, check);
  BlowfishWipe(&context);
  char text[9];
  KeyCheckText(channels, samplesPerSecond, bitsPerSample, text);
  const bool match = !std::memcmp(check, text, 8);
  Wipe(check, sizeof check);
  return match ? 1 : 0;
}

namespace {
// Reads the format and, when samples is given, the data chunk's bytes that
// the file really holds.
BOOL ReadWave(const char* path, SoundInfo* info, std::vector<uint8_t>* samples) {
  std::memset(info, 0, sizeof *info);
  if (!path || !*path) return 0;
  FileHolder f;
  f.h = CreateFileExt(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                      FILE_FLAG_SEQUENTIAL_SCAN, TRUE);
  if (!Valid(f.h)) return 0;
  const DWORD size = VFSGetFileSize(f.h);
  uint8_t head[12];
  if (size == INVALID_FILE_SIZE || !ReadAll(f.h, head, sizeof head) || std::memcmp(head, "RIFF", 4) ||
      std::memcmp(head + 8, "WAVE", 4))
    return 0;
  const uint64_t riff = Get32(head + 4);
  uint8_t fmt[16] = {};
  // Chunks are walked in 64 bits and only while their headers lie inside the file.
  for (uint64_t p = 4; p < riff && p + 16 <= size;) {
    uint8_t chunk[8];
    if (!Seek(f.h, p + 8) || !ReadAll(f.h, chunk, sizeof chunk)) return 0;
    const uint64_t s = Get32(chunk + 4);
    const uint64_t body = p + 16;
    if (!std::memcmp(chunk, "fmt ", 4)) {
      if (s == 0) return 0;
      std::memset(fmt, 0, sizeof fmt);
      // Only the 16 common bytes are kept. A longer format chunk is skipped by its full length at
      // the loop's end, and a shorter one leaves the missing fields 0.
      const DWORD n = static_cast<DWORD>(s < 16 ? s : 16);
      DWORD read = 0;
      if (!VFSReadFile(n, f.h, fmt, &read)) return 0;
    } else if (!std::memcmp(chunk, "data", 4)) {
      info->formatTag = static_cast<WORD>(Get16(fmt));
      info->channels = static_cast<WORD>(Get16(fmt + 2));
      info->samplesPerSecond = Get32(fmt + 4);
      info->averageBytesPerSecond = Get32(fmt + 8);
      info->blockAlign = static_cast<WORD>(Get16(fmt + 12));
      info->bitsPerSample = static_cast<WORD>(Get16(fmt + 14));
      // The walk stops at the first data chunk, so the trailer is looked up here. Moving the file
      // position does no harm, as the samples are reached by their own seek.
      const BOOL found = QORSoundFileReadTrailer(f.h, info->trailer);
      if (!found && GetLastError() != ERROR_SUCCESS) return 0;
      info->hasTrailer = found;
      // The samples the file really holds, before a trailer.
      const uint64_t end = size - (info->hasTrailer && size >= body + kSoundTrailerSize ? kSoundTrailerSize : 0);
      const uint64_t held = end > body ? end - body : 0;
      // The smaller of the stated and the held length wins, so a header that claims more than the
      // file has neither enlarges the buffer nor the duration. At 16000 bytes per second, 8000
      // bytes give 500 ms; a byte rate of 0 leaves the duration 0.
      const uint64_t bytes = s < held ? s : held;
      if (info->averageBytesPerSecond)
        info->durationMs = static_cast<float>(static_cast<float>(bytes) /
                                              static_cast<float>(info->averageBytesPerSecond)) *
                           1000.0f;
      if (samples) {
        samples->assign(static_cast<size_t>(bytes), 0);
        if (bytes && (!Seek(f.h, body) || !ReadAll(f.h, samples->data(), static_cast<DWORD>(bytes)))) return 0;
      }
      return 1;
    }
    // Chunk bodies are padded to an even length, and the pad byte is not in s: a body of 5 bytes
    // moves p by 5 + 8 + 1 = 14.
    p += s + 8 + (s & 1);
  }
  return 0;
}
}  // namespace

// Compares what follows the last dot, folding case by setting bit 0x20, so "A.WAV" matches "wav".
// Both strings must end together: "wave" doesn't match. The path must not be null.
bool QORSoundPathHasExtension(const char* path, const char* ext) {
  const char* dot = std::strrchr(path, '.');
  if (!dot) return false;
  const char* a = dot + 1;
  for (; *a && *ext; ++a, ++ext)
    if ((*a | 0x20) != (*ext | 0x20)) return false;
  return !*a && !*ext;
}

BOOL QORSoundFileReadInfo(const char* path, SoundInfo* info) { return ReadWave(path, info, nullptr); }

BOOL QORSoundFileReadSamples(const char* path, SoundInfo* info, std::vector<uint8_t>* samples) {
  return ReadWave(path, info, samples);
}

BOOL QORSoundGetInfo(const char* path, SoundInfo* info) {
  std::memset(info, 0, sizeof *info);
  if (!path) return 0;
  if (QORSoundPathHasExtension(path, "wav")) return QORSoundFileReadInfo(path, info);
  if (!QORSoundPathHasExtension(path, "mp3")) return 0;
  QORFileGraph graph;
  // For an mp3 the duration is the one field filled in; format and trailer stay zero. The graph is
  // released whether or not it opened.
  const DWORD ready = QORSoundOpenFileGraph(FileSystemPath(path).c_str(), &graph, 0);
  if (ready) info->durationMs = static_cast<float>(graph.duration);
  QORFileGraphRelease(&graph);
  return ready ? 1 : 0;
}

// Changes, adds or removes the password by reading all samples into memory, decrypting them with
// the old one if the file is protected, encrypting them with the new one if it isn't empty, and
// writing a new file. The old password is ignored for an unprotected file. The result has the
// 44-byte header, so chunks other than format and data are not carried over.
DWORD QORSoundFileRewrite(const char* path, const char* oldPassword, const char* newPassword) {
  if (!path || !QORSoundPathHasExtension(path, "wav")) return kSoundNotPcmWav;
  const char* oldPw = oldPassword ? oldPassword : "";
  const char* newPw = newPassword ? newPassword : "";
  FileHolder f;
  try {
    f.h = CreateLocalFileExt(FileSystemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN, TRUE);
  } catch (const std::bad_alloc&) {
    return kSoundCannotOpen;
  }
  if (!Valid(f.h)) return kSoundCannotOpen;
  const DWORD size = VFSGetFileSize(f.h);
  uint8_t head[12];
  if (size == INVALID_FILE_SIZE || !ReadAll(f.h, head, sizeof head) || std::memcmp(head, "RIFF", 4) ||
      std::memcmp(head + 8, "WAVE", 4))
    return kSoundFailed;
  uint8_t chunk[8];
  if (!ReadAll(f.h, chunk, sizeof chunk) || std::memcmp(chunk, "fmt ", 4)) return kSoundNotPcmWav;
  const uint64_t fmtSize = Get32(chunk + 4);
  uint8_t fmt[16] = {};
  DWORD read = 0;
  if (!VFSReadFile(static_cast<DWORD>(fmtSize < 16 ? fmtSize : 16), f.h, fmt, &read)) return kSoundFailed;
  if (fmtSize == 0 || Get16(fmt) != 1) return kSoundNotPcmWav;
  // The format body starts at offset 20, so 16 bytes put the data header at 36 and 18 bytes at 38.
  // The data chunk must follow directly; a file with another chunk in between is refused.
  const uint64_t dataHeader = 20 + fmtSize + (fmtSize & 1);
  if (dataHeader + 8 > size || !Seek(f.h, dataHeader) || !ReadAll(f.h, chunk, sizeof chunk) ||
      std::memcmp(chunk, "data", 4))
    return kSoundFailed;
  const WORD channels = static_cast<WORD>(Get16(fmt + 2));
  const DWORD rate = Get32(fmt + 4);
  const WORD bits = static_cast<WORD>(Get16(fmt + 14));
  const uint64_t start = dataHeader + 8;

  uint8_t block[kSoundTrailerBlockSize];
  const BOOL found = QORSoundFileReadTrailer(f.h, block);
  if (!found && GetLastError() != ERROR_SUCCESS) return kSoundFailed;
  const bool hasBlock = found != 0;
  const bool protectedFile = hasBlock && QORSoundTrailerHasKeyCheck(block);
  if (protectedFile && !QORSoundFileCheckPassword(block, oldPw, channels, rate, bits)) return kSoundWrongPassword;

  // The data chunk's length, but no more than the file holds before its trailer.
  const uint64_t end = size - (hasBlock && size >= start + kSoundTrailerSize ? kSoundTrailerSize : 0);
  const uint64_t held = end > start ? end - start : 0;
  uint64_t length = Get32(chunk + 4);
  if (length > held) length = held;
  std::vector<uint8_t> samples;
  try {
    // The 8 spare bytes leave room for filling the last cipher block, and resize has set them to
    // zero. With 1001 bytes read, n becomes 1008, within the 1009 allocated.
    samples.resize(length + 8);
  } catch (const std::bad_alloc&) {
    return kSoundFailed;
  }
  DWORD n = 0;
  if (!Seek(f.h, start) || !VFSReadFile(static_cast<DWORD>(length), f.h, samples.data(), &n)) return kSoundFailed;
  // Whole cipher blocks: a partial last block is filled with zero bytes.
  if (n % 8) n += 8 - n % 8;

  if (protectedFile) {
    BlowfishContext context;
    BlowfishInit(oldPw, &context, static_cast<DWORD>(std::strlen(oldPw)), nullptr);
    BlowfishDecryptBuffer(n, samples.data(), kBlowfishCBC, &context, samples.data());
    BlowfishWipe(&context);
  }
  // An existing trailer is kept even when the password is removed, so its info text survives; the
  // header call then clears its key check because newPw is empty.
  uint8_t* trailer = hasBlock ? block : nullptr;
  if (*newPw) {
    // A protected file needs a trailer, since the key check there is what tells readers that the
    // samples are encrypted.
    if (!trailer) {
      std::memset(block, 0, sizeof block);
      std::memcpy(block + kSoundInfoTextOffset, "1234567890", 10);
      trailer = block;
    }
    BlowfishContext context;
    BlowfishInit(newPw, &context, static_cast<DWORD>(std::strlen(newPw)), nullptr);
    BlowfishEncryptBuffer(n, samples.data(), kBlowfishCBC, &context, samples.data());
    BlowfishWipe(&context);
  }
  // The new file is made beside the old one and replaces it only when whole,
  // so a failure leaves the recording as it was. The temporary file stays
  // open (sharing deletion) until the move, so that a failure removes it
  // through its handle, which needs no memory.
  VFSCloseHandle(&f.h);
  static const uint8_t kPlaceholder[kSoundHeaderSize] = {};
  FileHolder out;
  bool ok = false;
  try {
    const std::string target = FileSystemPath(path);
    const std::string temporary = target + ".rewrite";
    out.h = CreateLocalFileExt(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, TRUE);
    // The order matters: the placeholder puts the samples at offset 44, the header call measures
    // the finished length and appends the trailer, and the move comes last so that it runs only if
    // all before it succeeded.
    ok = Valid(out.h) && WriteAll(out.h, kPlaceholder, sizeof kPlaceholder) && WriteAll(out.h, samples.data(), n) &&
         QORSoundFileWriteHeader(trailer, out.h, newPw, channels, rate, bits) &&
         MoveFileExA(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  // With no new password the buffer still holds the samples in the clear, so it is wiped before
  // the vector frees it.
  Wipe(samples.data(), samples.size());
  if (Valid(out.h) && !ok) {
    FILE_DISPOSITION_INFO drop{TRUE};
    SetFileInformationByHandle(out.h, FileDispositionInfo, &drop, sizeof drop);
  }
  return ok ? kSoundOk : kSoundFailed;
}

DWORD QORSoundFileSetInfo(const char* path, const char* password, const char* text) {
  SoundInfo info;
  if (!path || !QORSoundPathHasExtension(path, "wav") || !QORSoundFileReadInfo(path, &info)) return kSoundFailed;
  const char* pw = password ? password : "";
  if (info.hasTrailer &&
      !QORSoundFileCheckPassword(info.trailer, pw, info.channels, info.samplesPerSecond, info.bitsPerSample))
    return kSoundWrongPassword;
  FileHolder f;
  try {
    // Opening without sharing works because QORSoundFileReadInfo has already closed its own handle
    // on the same file.
    f.h = CreateLocalFileExt(FileSystemPath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, TRUE);
  } catch (const std::bad_alloc&) {
    return kSoundFailed;
  }
  if (!Valid(f.h)) return kSoundFailed;
  // The completing header is the 44-byte one: other layouts are left alone.
  if (!HasCanonicalHeader(f.h)) return kSoundFailed;
  const DWORD size = VFSGetFileSize(f.h);
  if (size == INVALID_FILE_SIZE) return kSoundFailed;
  std::memset(info.trailer + kSoundInfoTextOffset, 0, kSoundInfoTextSize);
  if (text) {
    size_t len = std::strlen(text);
    // One byte is kept back so that the text stays zero-terminated: the field was cleared just
    // above and the last byte is not written. Longer text is cut, and a null text leaves the field
    // empty.
    if (len > kSoundInfoTextSize - 1) len = kSoundInfoTextSize - 1;
    std::memcpy(info.trailer + kSoundInfoTextOffset, text, len);
  }
  if (info.hasTrailer) {
    // The block is written over the old one: nothing else of the file changes.
    SetKeyCheck(info.trailer, pw, info.channels, info.samplesPerSecond, info.bitsPerSample);
    return Seek(f.h, size - kSoundTrailerBlockSize) && WriteAll(f.h, info.trailer, kSoundTrailerBlockSize)
               ? kSoundOk
               : kSoundFailed;
  }
  if (QORSoundFileWriteHeader(info.trailer, f.h, pw, info.channels, info.samplesPerSecond, info.bitsPerSample))
    return kSoundOk;
  // A trailer that could not be written whole is taken off again.
  Seek(f.h, size);
  VFSSetEndOfFile(f.h);
  return kSoundFailed;
}

// The byte rate is first cut to whole bytes per millisecond: 176400 becomes 176, so 1500 ms gives
// 264000. The position is limited before the cast, because converting NaN or an out-of-range
// double to an integer is undefined. The product is formed in 64 bits, where the largest factors
// still fit, and is then held to dataLength.
LONG SoundPositionToByteOffset(const SoundInfo& info, LONG dataLength, double positionMs) {
  double ms = positionMs;
  if (!(ms > 0)) ms = 0;  // also NaN
  if (ms > 2147483647.0) ms = 2147483647.0;
  const int64_t offset = static_cast<int64_t>(info.averageBytesPerSecond / 1000) * static_cast<int64_t>(ms);
  return offset > dataLength ? dataLength : static_cast<LONG>(offset);
}

// In CBC mode the last encrypted block is the chaining value for the next one, so samples appended
// to a protected file can continue the chain from iv. For 16 sample bytes in a 60-byte file, bytes
// 52 to 59 are read. It fails, with iv zero, when there is no whole block or the samples aren't a
// multiple of 8.
bool QORSoundFileCipherChain(HANDLE file, uint32_t iv[2]) {
  iv[0] = iv[1] = 0;
  const DWORD end = SamplesEnd(file);
  bool ok = false;
  if (end >= kSoundHeaderSize + 8 && (end - kSoundHeaderSize) % 8 == 0) {
    uint8_t last[8];
    if (Seek(file, end - 8) && ReadAll(file, last, sizeof last)) {
      // The words are put together high byte first: 01 02 03 04 gives 0x01020304.
      iv[0] = (static_cast<uint32_t>(last[0]) << 24) | (last[1] << 16) | (last[2] << 8) | last[3];
      iv[1] = (static_cast<uint32_t>(last[4]) << 24) | (last[5] << 16) | (last[6] << 8) | last[7];
      ok = true;
    }
  }
  // Done on failure as well, so the caller finds the position at the end of the file either way.
  VFSSetFilePointer(file, FILE_END, 0);
  return ok;
}
