// Sound recording jobs: capture from a wave input device through a
// DirectSound capture stream, meter each 10 ms block, and store the blocks in
// a WAV file and in memory until the job is stopped. A job with a password
// enciphers its samples as one Blowfish-CBC stream, as the player deciphers
// them.
#pragma once
#include <plat/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/crypto.h"
#include "sound/audio_stream.h"
#include "sound/soundfile.h"

struct LLList;

struct RecordWaveData {
  RecordWaveData() = default;
  ~RecordWaveData();
  RecordWaveData(const RecordWaveData&) = delete;
  RecordWaveData& operator=(const RecordWaveData&) = delete;

  HWND ownerWindow = nullptr;      // container window that started the job
  std::atomic<LONG> alive{0};      // 1 while capturing
  HANDLE file = nullptr;           // the WAV file being written, or none
  uint8_t trailer[kSoundTrailerBlockSize] = {};
  LONG inputDevice = -1;           // wave input device index
  LONG channels = 0, samplesPerSecond = 0, bitsPerSample = 0;
  std::shared_ptr<QORAUDIO> stream;
  LLList* memory = nullptr;        // the captured blocks, in order (own lock)
  HANDLE thread = nullptr;         // the capture thread
  HANDLE wake = nullptr;           // set by the stop: the thread leaves its pause at once
  double gain = 1.0;               // enters the level figures only
  char password[132] = {};
  std::atomic<LONG> status{0};     // 0 recording, 2 failed to start
  // The samples' cipher stream and the bytes waiting for a whole block
  // (capture thread, then the stop after the thread has ended).
  BlowfishContext* cipher = nullptr;
  uint8_t tail[8] = {};
  DWORD tailCount = 0;
};

// A sound held in memory; its password is wiped with it.
struct SoundRecord {
  SoundRecord() = default;
  ~SoundRecord();
  SoundRecord(const SoundRecord&) = delete;
  SoundRecord& operator=(const SoundRecord&) = delete;

  std::vector<uint8_t> data;
  SoundInfo info{};
  char password[132] = {};
};

// What a recording-job handle holds.
struct RecordJobRef {
  std::shared_ptr<RecordWaveData> job;
};

// A sound held in memory for page script: one heap block, this header and
// then the samples, so that the handle's destruction (the block freed with
// its contents wiped) frees all of it, password included.
struct SoundMemoryHeader {
  SoundInfo info;
  char password[132];
  DWORD length;  // bytes of samples after the header
};
// The block of a sound (HeapAllocZero), null when it cannot be made.
SoundMemoryHeader* QORSoundMemoryBlock(const SoundRecord& sound);
// The samples of a block; null when the heap does not know the block or it
// is shorter than its header says.
const uint8_t* QORSoundMemorySamples(const SoundMemoryHeader* block);

// Makes and starts a job: with a non-empty path the file is opened (a path
// beginning with '+' continues an existing recording, its trailer and, when
// protected, its cipher stream). Empty when the file cannot be opened or the
// capture thread cannot start.
std::shared_ptr<RecordWaveData> QORRecordSoundBegin(HWND owner, LONG device, LONG channels, LONG samplesPerSecond,
                                                    LONG bitsPerSample, const char* path, const char* password,
                                                    double gain);
// Makes the stream and its capture buffer and starts the capture thread: 1
// when the thread runs. A capture buffer that cannot be made still starts
// the thread, which ends at once.
BOOL QORRecordSoundStart(const std::shared_ptr<RecordWaveData>& job);
// Stops the capture, waits for the capture thread, and completes the file
// (header and trailer with the password's key check). 0.
LONG QORRecordStop(const std::shared_ptr<RecordWaveData>& job);
// The recorded sound of a stopped job (all blocks joined), with the stream's
// format and the job's password; null without a memory list.
std::unique_ptr<SoundRecord> QORRecordTakeSound(const std::shared_ptr<RecordWaveData>& job);
