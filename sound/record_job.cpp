// Sound recording jobs.
#include "sound/record_job.h"

#include "core/heap.h"
#include "core/list.h"
#include "core/log.h"
#include "htmlhost/browser_container.h"
#include "package/vfs.h"

#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <cstring>
#include <exception>
#include <new>

namespace {

bool FileIsOpen(HANDLE h) { return h && h != INVALID_HANDLE_VALUE; }

void WipeJobBytes(void* p, size_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (n--) *b++ = 0;
}

// Stores bytes ready for the file and the memory list.
void Store(RecordWaveData* job, const void* data, DWORD length) {
  if (!length) return;
  if (FileIsOpen(job->file)) {
    DWORD written = 0;
    VFSWriteFile(&written, job->file, data, length);
  }
  if (job->memory) LLListInsert(job->memory, data, length, 0x7FFFFFFF, nullptr, nullptr, 0);
}

// Enciphers a block into the job's cipher stream: whole 8-byte blocks go on,
// the rest waits for the next block.
void StoreBlock(RecordWaveData* job, uint8_t* block, DWORD length) {
  if (!job->cipher) {
    Store(job, block, length);
    return;
  }
  std::vector<uint8_t> buf(job->tailCount + length);
  std::memcpy(buf.data(), job->tail, job->tailCount);
  std::memcpy(buf.data() + job->tailCount, block, length);
  const DWORD whole = static_cast<DWORD>(buf.size() / 8 * 8);
  job->tailCount = static_cast<DWORD>(buf.size() - whole);
  std::memcpy(job->tail, buf.data() + whole, job->tailCount);
  BlowfishEncryptBuffer(whole, buf.data(), kBlowfishCBC, job->cipher, buf.data());
  Store(job, buf.data(), whole);
  WipeJobBytes(buf.data(), buf.size());
}

unsigned CaptureThread(void* arg) {
  std::unique_ptr<std::shared_ptr<RecordWaveData>> holder(static_cast<std::shared_ptr<RecordWaveData>*>(arg));
  RecordWaveData* job = holder->get();
  if (!job || !job->stream) return 0;
  QORAUDIO* s = job->stream.get();
  const DWORD block = s->format->nAvgBytesPerSec / 100;
  std::vector<uint8_t> buffer(2 * static_cast<size_t>(block));
  SharedHandle<QORBASECONTAINER> container = GetBaseContainer(job->ownerWindow);
  while (s->capturing.load() == 1) {
    try {
      WaitForSingleObject(job->wake, 10);
      if (s->capturing.load() != 1) break;
      if (!QORAudioUpdateCapturePosition(s)) continue;
      if (!QORAudioReadCapture(s, block, buffer.data())) continue;
      const bool microphone = !container.HasObject() || container->microphoneOn.load() != 0;
      if (microphone)
        AudioLevelAnalyse(buffer.data(), nullptr, block, s->bitsPerSample, s->gain, kLevelEnergy | kLevelVoice,
                          s->levelControl);
      else
        std::memset(buffer.data(), s->bitsPerSample == 8 ? 0x80 : 0, block);
      QORCBufferWrite(s->scopeRing, buffer.data(), static_cast<LONG>(block));
      StoreBlock(job, buffer.data(), block);
    } catch (const std::exception&) {
      LogPrint("!QORRecordWaveThread: Unexpected exception...");
    }
  }
  return 0;
}

}  // namespace

RecordWaveData::~RecordWaveData() {
  if (memory) LLListDelete(memory);
  if (thread) CloseHandle(thread);
  if (wake) CloseHandle(wake);
  if (FileIsOpen(file)) VFSCloseHandle(&file);
  if (cipher) {
    BlowfishWipe(cipher);
    delete cipher;
  }
  WipeJobBytes(tail, sizeof tail);
  WipeJobBytes(password, sizeof password);
}

SoundRecord::~SoundRecord() { WipeJobBytes(password, sizeof password); }

std::shared_ptr<RecordWaveData> QORRecordSoundBegin(HWND owner, LONG device, LONG channels, LONG samplesPerSecond,
                                                    LONG bitsPerSample, const char* path, const char* password,
                                                    double gain) {
  auto job = std::make_shared<RecordWaveData>();
  job->ownerWindow = owner;
  job->inputDevice = device;
  job->channels = channels;
  job->samplesPerSecond = samplesPerSecond;
  job->bitsPerSample = bitsPerSample;
  job->gain = gain;
  if (password && *password) {
    std::strncpy(job->password, password, sizeof job->password - 1);
    job->cipher = new BlowfishContext;
    BlowfishInit(job->password, job->cipher, static_cast<DWORD>(std::strlen(job->password)), nullptr);
  }
  if (path && *path) {
    job->file = QORSoundFileOpenForWrite(path, job->trailer, nullptr);
    if (!FileIsOpen(job->file)) return nullptr;
    uint32_t iv[2];
    if (job->cipher && path[0] == '+' && QORSoundFileCipherChain(job->file, iv))
      BlowfishInit(job->password, job->cipher, static_cast<DWORD>(std::strlen(job->password)), iv);
  }
  job->memory = LLListCreate(nullptr);
  return QORRecordSoundStart(job) ? job : nullptr;
}

BOOL QORRecordSoundStart(const std::shared_ptr<RecordWaveData>& job) {
  job->status = 2;
  auto stream = std::make_shared<QORAUDIO>(job->channels, job->samplesPerSecond, static_cast<WORD>(job->bitsPerSample),
                                           -1, job->gain);
  std::atomic_store(&job->stream, stream);  // meters read it from the window thread
  stream->created = QORAudioCreateCaptureBuffer(stream.get(), job->inputDevice);
  stream->device = job->inputDevice;
  if (stream->created && QORAudioStartCapture(stream.get())) job->alive = 1;
  job->wake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  auto* copy = new std::shared_ptr<RecordWaveData>(job);
  unsigned id = 0;
  job->thread = job->wake ? reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &CaptureThread, copy, 0, &id))
                          : nullptr;
  if (job->thread) {
    job->status = 0;
  } else {
    delete copy;
    job->stream.reset();
  }
  return job->status == 0 ? 1 : 0;
}

LONG QORRecordStop(const std::shared_ptr<RecordWaveData>& job) {
  job->alive = 0;
  QORAUDIO* s = job->stream.get();
  if (s && s->created) QORAudioStopAndRewind(s);
  if (s) s->capturing = 0;
  // Every block the thread writes lies inside the completed data length.
  if (job->wake) SetEvent(job->wake);
  if (job->thread) WaitForSingleObject(job->thread, INFINITE);
  if (job->cipher && job->tailCount) {
    uint8_t last[8] = {};
    std::memcpy(last, job->tail, job->tailCount);
    BlowfishEncryptBuffer(8, last, kBlowfishCBC, job->cipher, last);
    Store(job.get(), last, 8);
    job->tailCount = 0;
    WipeJobBytes(job->tail, sizeof job->tail);
  }
  if (FileIsOpen(job->file)) {
    const WAVEFORMATEX* f = s ? s->format : nullptr;
    QORSoundFileWriteHeader(job->trailer, job->file, job->password,
                            f ? f->nChannels : static_cast<WORD>(job->channels),
                            f ? f->nSamplesPerSec : static_cast<DWORD>(job->samplesPerSecond),
                            f ? f->wBitsPerSample : static_cast<WORD>(job->bitsPerSample));
    VFSCloseHandle(&job->file);
    job->file = nullptr;
  }
  return 0;
}

std::unique_ptr<SoundRecord> QORRecordTakeSound(const std::shared_ptr<RecordWaveData>& job) {
  if (!job->memory) return nullptr;
  auto sound = std::make_unique<SoundRecord>();
  char* joined = nullptr;
  LONG length = 0;
  if (LLListJoin(job->memory, &joined, &length, nullptr, 0) && joined) {
    sound->data.assign(joined, joined + length);
    HeapFree(GetProcessHeap(), 0, joined);
  }
  if (const QORAUDIO* s = job->stream.get()) {
    const WAVEFORMATEX* f = s->format;
    sound->info.formatTag = f->wFormatTag;
    sound->info.channels = f->nChannels;
    sound->info.samplesPerSecond = f->nSamplesPerSec;
    sound->info.averageBytesPerSecond = f->nAvgBytesPerSec;
    sound->info.blockAlign = f->nBlockAlign;
    sound->info.bitsPerSample = f->wBitsPerSample;
    if (f->nAvgBytesPerSec)
      sound->info.durationMs =
          static_cast<float>(static_cast<float>(sound->data.size()) / static_cast<float>(f->nAvgBytesPerSec)) *
          1000.0f;
  }
  std::memcpy(sound->password, job->password, sizeof sound->password);
  return sound;
}

SoundMemoryHeader* QORSoundMemoryBlock(const SoundRecord& sound) {
  if (sound.data.size() > 0xFFFFFFFFu - sizeof(SoundMemoryHeader)) return nullptr;
  SoundMemoryHeader* block = nullptr;
  try {
    block = static_cast<SoundMemoryHeader*>(HeapAllocZero(sizeof(SoundMemoryHeader) + sound.data.size()));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  block->info = sound.info;
  std::memcpy(block->password, sound.password, sizeof block->password);
  block->password[sizeof block->password - 1] = 0;
  block->length = static_cast<DWORD>(sound.data.size());
  if (!sound.data.empty()) std::memcpy(block + 1, sound.data.data(), sound.data.size());
  return block;
}

const uint8_t* QORSoundMemorySamples(const SoundMemoryHeader* block) {
  const SIZE_T size = block ? HeapBlockSize(block) : static_cast<SIZE_T>(-1);
  if (size == static_cast<SIZE_T>(-1) || size < sizeof(SoundMemoryHeader) ||
      size - sizeof(SoundMemoryHeader) < block->length)
    return nullptr;
  return reinterpret_cast<const uint8_t*>(block + 1);
}
