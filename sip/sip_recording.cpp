// Call recording data writer.
#include "sip/sip_recording.h"

#include "core/heap.h"
#include "core/list.h"
#include "core/log.h"
#include "package/vfs.h"
#include "services/recupload.h"
#include "sound/soundfile.h"

#include <plat/errors.h>
#include <plat/file.h>
#include <plat/heap.h>

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Carries a call recording from start to stop. SIPRecordStart prepares the list or the file and
// sets active last; SIPRecordWriteBlock enciphers blocks when a cipher is present and hands them
// to Store, which picks list or file; SIPRecordStop flushes the held tail, drains the list into a
// file, completes the header and clears the record. These functions guard the record with its
// NamedLock through Hold and call one another while holding it, so the lock must let its owner
// enter again. A failed store is remembered in writeFailed and makes the stop return 0 even if
// later blocks succeed.
struct Hold {
  explicit Hold(NamedLock* l) : l_(l) {
    if (l_) NamedLockEnter(l_);
  }
  ~Hold() {
    if (l_) NamedLockLeave(l_);
  }
  NamedLock* l_;
};

bool FileOpen(HANDLE h) { return h && h != INVALID_HANDLE_VALUE; }

// Logs the first failure of a recording and stays silent for the rest, so a full disk does not
// fill the log with a line per audio block. SIPRecordStart clears the flag.
void ReportFailure(SIPRecording* rec, DWORD error) {
  if (!rec->writeFailed)
    LogPrint("SIPRecordWriteBlock: [FAILED] - Unable to store the recording block - ErrorCode: %d",
             static_cast<int>(error));
  rec->writeFailed = 1;
}

// Stores bytes that are ready (enciphered when a cipher is set).
BOOL Store(SIPRecording* rec, const void* data, DWORD length) {
  if (!length) return 1;
  if (rec->memoryMode) {
    if (!rec->memory) return 1;  // no list: nothing stored, the file is not tried
    LLITEM* item = nullptr;
    DWORD error = ERROR_NOT_ENOUGH_MEMORY;
    try {
      item = LLListInsert(rec->memory, data, length, 0x7FFFFFFF, nullptr, nullptr, 0);
      if (!item) error = GetLastError();
    } catch (const std::bad_alloc&) {
      // The list's blocks come from a throwing heap; the media thread that
      // stores here must see a failed store, not an exception.
    }
    if (!item) {
      ReportFailure(rec, error);
      return 0;
    }
    return 1;
  }
  if (!FileOpen(rec->file)) return 1;
  DWORD written = 0;
  // A short write counts as a failure too, since the missing bytes would leave a gap in the audio.
  if (!VFSWriteFile(&written, rec->file, data, length) || written != length) {
    ReportFailure(rec, GetLastError());
    return 0;
  }
  return 1;
}

// The volatile pointer keeps the compiler from dropping writes to memory that is not read again.
void WipeBytes(void* p, size_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (n--) *b++ = 0;
}

void FreeTrailer(SIPRecording* rec) {
  delete[] rec->trailer;
  rec->trailer = nullptr;
}

// Opens the recording file. Its trailer block (kept in the recording for the
// stop) carries the custom data as information text; a continued recording
// ('+') brings its earlier trailer instead.
HANDLE OpenRecordingFile(SIPRecording* rec, const char* name, const char* customData, DWORD* error) {
  // A block left from an earlier open is reused; the memset below clears its old text.
  if (!rec->trailer) rec->trailer = new (std::nothrow) uint8_t[kSoundTrailerBlockSize];
  if (!rec->trailer) {
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return INVALID_HANDLE_VALUE;
  }
  std::memset(rec->trailer, 0, kSoundTrailerBlockSize);
  // At most one byte less than the field is copied, so the zeroed block always leaves the text
  // terminated.
  const size_t n = strnlen(customData, kSoundInfoTextSize - 1);
  std::memcpy(rec->trailer + kSoundInfoTextOffset, customData, n);
  return QORSoundFileOpenForWrite(name, rec->trailer, error);
}

// The chaining value that continues a protected recording's cipher stream,
// or false when the file starts one (new file, or nothing to continue).
bool ContinuedChain(HANDLE file, const char* name, uint32_t iv[2]) {
  // Cleared first, so a caller that ignores the result still has the zero vector of a new stream.
  iv[0] = iv[1] = 0;
  return name[0] == '+' && QORSoundFileCipherChain(file, iv);
}

}  // namespace

void SIPRecordingInit(SIPRecording* recording) {
  // Overwrites the record without freeing anything, so it must not run on one that still owns a
  // lock, list or cipher.
  std::memset(recording, 0, sizeof *recording);
  recording->lock = NamedLockNew("SIPREC");
}

// Takes no lock because it destroys it; no other thread may still be using the recording. Fields
// are nulled after they are freed, so a second call finds nothing left to free.
void SIPRecordingFree(SIPRecording* recording) {
  if (recording->cipher) {
    BlowfishWipe(recording->cipher);
    HeapFree(GetProcessHeap(), 0, recording->cipher);
    recording->cipher = nullptr;
  }
  if (recording->memory) {
    LLListDelete(recording->memory);
    recording->memory = nullptr;
  }
  WipeBytes(recording->tail, sizeof recording->tail);
  recording->tailCount = 0;
  FreeTrailer(recording);
  if (recording->lock) {
    NamedLockFree(recording->lock);
    recording->lock = nullptr;
  }
}

void SIPRecordSetPassword(SIPRecording* recording, const char* password) {
  Hold h(recording->lock);
  if (recording->cipher) {
    BlowfishWipe(recording->cipher);
    HeapFree(GetProcessHeap(), 0, recording->cipher);
    recording->cipher = nullptr;
  }
  // Held bytes belong to the old cipher's stream, so they are dropped along with it.
  WipeBytes(recording->tail, sizeof recording->tail);
  recording->tailCount = 0;
  if (!password || !*password) return;
  auto* context = static_cast<BlowfishContext*>(HeapAllocZero(sizeof(BlowfishContext)));
  BlowfishInit(password, context, static_cast<DWORD>(std::strlen(password)), nullptr);
  recording->cipher = context;
}

BOOL SIPRecordWriteBlock(SIPRecording* recording, void* block, DWORD length, LONG sampleRate) {
  if (!recording) return 1;
  Hold h(recording->lock);
  // Tested again under the lock, because a recording may have stopped since the caller looked at
  // the flag.
  if (!recording->active) return 1;
  // The first block's rate stays for the whole recording and goes into the file header at the
  // stop.
  if (recording->sampleRate <= 0) recording->sampleRate = sampleRate;
  if (!length || !block) return 1;
  if (!recording->cipher) return Store(recording, block, length);

  // The fast path needs an empty tail; with bytes held, they must go in front or the audio would
  // be stored out of order.
  if (!recording->tailCount && length % 8 == 0) {
    BlowfishEncryptBuffer(length, block, kBlowfishCBC, recording->cipher, block);
    return Store(recording, block, length);
  }
  // Held bytes in front, whole blocks enciphered, the rest held for the next block.
  DWORD total = recording->tailCount + length;
  // With 3 bytes held and a block of 10, total is 13 and whole is 8: 5 bytes of the block complete
  // the cipher block and the other 5 are held. When whole is not 0 it is at least 8 and the tail
  // at most 7, so the subtractions below cannot wrap.
  DWORD whole = total / 8 * 8;
  BOOL ok = 1;
  if (whole) {
    std::vector<uint8_t> buf;
    try {
      buf.resize(whole);
    } catch (const std::bad_alloc&) {
      // This block is lost, but the tail is untouched and the cipher has not moved on, so the next
      // block can still be stored.
      ReportFailure(recording, ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    std::memcpy(buf.data(), recording->tail, recording->tailCount);
    std::memcpy(buf.data() + recording->tailCount, block, whole - recording->tailCount);
    BlowfishEncryptBuffer(whole, buf.data(), kBlowfishCBC, recording->cipher, buf.data());
    ok = Store(recording, buf.data(), whole);
    DWORD used = whole - recording->tailCount;
    DWORD rest = length - used;
    std::memcpy(recording->tail, static_cast<uint8_t*>(block) + used, rest);
    recording->tailCount = rest;
  } else {
    // Here total is below 8, so the bytes fit into the tail.
    std::memcpy(recording->tail + recording->tailCount, block, length);
    recording->tailCount = total;
  }
  return ok;
}

BOOL SIPRecordFlushTail(SIPRecording* recording) {
  if (!recording) return 1;
  Hold h(recording->lock);
  if (!recording->cipher || !recording->tailCount) return 1;
  uint8_t last[8] = {};
  std::memcpy(last, recording->tail, recording->tailCount);
  WipeBytes(recording->tail, sizeof recording->tail);
  recording->tailCount = 0;
  // With 3 bytes held, 5 zero bytes fill the block. It goes through the same context as the blocks
  // before it, so the CBC chain continues.
  BlowfishEncryptBuffer(8, last, kBlowfishCBC, recording->cipher, last);
  return Store(recording, last, 8);
}

namespace {
std::atomic<bool> g_uploadConfigured{false};
}  // namespace

// Turning the switch off does not by itself make SIPRecordUploadConfigured false: a client with a
// server set still does.
void SIPSetRecordUploadConfigured(bool on) { g_uploadConfigured = on; }
// The upload client is configured from the time script starts it (the system
// group's record client) until script stops it.
bool SIPRecordUploadConfigured() { return g_uploadConfigured.load() || !QORHSRECClientServer().empty(); }

// The first byte is enough to make each text empty; the rest of the arrays stays unset.
SIPRecordSettings::SIPRecordSettings() { fileName[0] = customData[0] = password[0] = 0; }

SIPRecordSettings::~SIPRecordSettings() { WipeBytes(password, sizeof password); }

BOOL SIPRecordStart(SIPRecording* rec, const SIPRecordSettings* settings, DWORD* openError) {
  if (openError) *openError = 0;
  Hold h(rec->lock);
  // An empty name or a running recording returns 1 without touching the recorder, so a result of 1
  // does not prove that this call started one.
  if (!settings->fileName[0] || rec->active) return 1;
  rec->tailCount = 0;
  rec->writeFailed = 0;
  rec->sampleRate = 0;
  // The last recording's stop freed the cipher: a password still set keys
  // this one as well, so no later recording of the call is stored in clear.
  if (!rec->cipher && settings->password[0]) SIPRecordSetPassword(rec, settings->password);
  if (settings->fileName[0] == '*') {
    // A list left from an earlier recording would put its old blocks in front of the new ones.
    if (rec->memory) LLListDelete(rec->memory);
    rec->memory = nullptr;
    try {
      rec->memory = LLListCreate(nullptr);
    } catch (const std::bad_alloc&) {
    }
    if (!rec->memory) {
      // Without its list a memory recording would end with no file.
      if (openError) *openError = ERROR_NOT_ENOUGH_MEMORY;
      return 0;
    }
    rec->memoryMode = 1;
    // Set last and with release order, so a thread that reads active with acquire order also sees
    // the mode and list stored before it.
    __atomic_store_n(&rec->active, 1, __ATOMIC_RELEASE);
    return 1;
  }
  DWORD error = 0;
  HANDLE file = OpenRecordingFile(rec, settings->fileName, settings->customData, &error);
  if (!FileOpen(file)) {
    if (openError) *openError = error;
    // active stays 0 on this path, so no stop would come to free the trailer.
    FreeTrailer(rec);
    return 0;
  }
  uint32_t iv[2];
  // Keys the cipher again with the file's last chaining value; with the zero vector the new audio
  // would not continue the existing stream. The password is needed for this, a ready context is
  // not enough.
  if (rec->cipher && settings->password[0] && ContinuedChain(file, settings->fileName, iv))
    BlowfishInit(settings->password, rec->cipher, static_cast<DWORD>(std::strlen(settings->password)), iv);
  rec->file = file;
  rec->memoryMode = 0;
  __atomic_store_n(&rec->active, 1, __ATOMIC_RELEASE);
  return 1;
}

BOOL SIPRecordStop(SIPRecording* rec, const SIPRecordSettings* settings) {
  Hold h(rec->lock);
  if (!rec->active) return 1;
  // Has to run before the list is drained: in memory mode the flushed block goes to the end of
  // that list.
  BOOL ok = SIPRecordFlushTail(rec) && !rec->writeFailed;
  DWORD error = ok ? 0 : GetLastError();
  if (rec->memoryMode && rec->memory) {
    // The name without its '*'.
    const char* name = settings->fileName[0] == '*' ? settings->fileName + 1 : settings->fileName;
    if (*name) {
      DWORD openError = 0;
      HANDLE file = OpenRecordingFile(rec, name, settings->customData, &openError);
      if (FileOpen(file)) {
        // The blocks were enciphered as a new stream; a continued protected
        // recording takes them on from its last cipher block instead.
        uint32_t iv[2];
        BlowfishContext* from = nullptr;
        BlowfishContext* to = nullptr;
        // Applies to a name such as "*+call.wav", which becomes "+call.wav" here and continues an
        // existing file.
        if (rec->cipher && settings->password[0] && ContinuedChain(file, name, iv)) {
          from = new (std::nothrow) BlowfishContext;
          to = new (std::nothrow) BlowfishContext;
          const DWORD len = static_cast<DWORD>(std::strlen(settings->password));
          if (from && to) {
            // "from" starts with the zero vector, as the recording did, and "to" starts with the
            // file's last chaining value. Each block is deciphered by the first and enciphered by
            // the second.
            BlowfishInit(settings->password, from, len, nullptr);
            BlowfishInit(settings->password, to, len, iv);
          }
        }
        // Oldest first: each CBC context carries its chain from one block to the next, so skipping
        // or reordering blocks would garble the audio.
        for (LONG i = 0; i < LLListCount(rec->memory); ++i) {
          LLITEM* item = LLListGetItemRecord(rec->memory, i);
          if (!item || !item->size) continue;
          if (from && to && item->size % 8 == 0) {
            BlowfishDecryptBuffer(item->size, item->data, kBlowfishCBC, from, item->data);
            BlowfishEncryptBuffer(item->size, item->data, kBlowfishCBC, to, item->data);
          }
          DWORD written = 0;
          // The first failed write ends the copy, but the file still gets its header and is closed
          // below.
          if (!VFSWriteFile(&written, file, item->data, item->size) || written != item->size) {
            ok = 0;
            error = GetLastError();
            break;
          }
        }
        for (BlowfishContext* c : {from, to}) {
          if (!c) continue;
          BlowfishWipe(c);
          delete c;
        }
        // Hands the file to the common finish below, which completes files of both modes.
        rec->file = file;
      } else {
        ok = 0;
        error = openError;
      }
    }
    LLListDelete(rec->memory);
    rec->memory = nullptr;
  }
  if (FileOpen(rec->file)) {
    // No block arrived, or none gave a positive rate: the header then says 8000 samples per
    // second.
    const DWORD rate = static_cast<DWORD>(rec->sampleRate > 0 ? rec->sampleRate : 8000);
    if (!QORSoundFileWriteHeader(rec->trailer, rec->file, settings->password, 1, rate, 16)) {
      ok = 0;
      error = GetLastError() ? GetLastError() : ERROR_OPEN_FAILED;
    }
    VFSCloseHandle(&rec->file);
  }
  rec->file = nullptr;
  FreeTrailer(rec);
  // The chain of this context has moved on, so it cannot serve another recording; SIPRecordStart
  // keys a fresh one from the password in the settings.
  if (rec->cipher) {
    BlowfishWipe(rec->cipher);
    HeapFree(GetProcessHeap(), 0, rec->cipher);
    rec->cipher = nullptr;
  }
  // Cleared after the file, trailer and cipher are gone; a new start is refused until then.
  __atomic_store_n(&rec->active, 0, __ATOMIC_RELEASE);
  rec->memoryMode = 0;
  // Set after the cleanup, whose calls may change the last error. An unknown reason becomes
  // ERROR_OPEN_FAILED, so a failure does not report error 0.
  if (!ok) SetLastError(error ? error : ERROR_OPEN_FAILED);
  return ok;
}
