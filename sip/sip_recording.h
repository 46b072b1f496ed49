// Call recording data writer: stores one block of mixed call audio into the
// recording of a call, enciphered when a recording password is set, either in
// a list in memory (memory mode) or straight into the open recording file.
//
// Encipherment: the recorded audio is one Blowfish CBC stream (zero initial
// vector) in the order of the blocks. Blocks whose length is not a multiple of
// 8 are never stored in clear: the bytes past the last whole 8-byte block are
// held in the recording and go in front of the next block; when the recording
// stops, SIPRecordFlushTail zero-fills the held bytes to one 8-byte block
// (at most 7 zero bytes, i.e. silence, after the audio) and stores it.
#pragma once
#include "core/crypto.h"
#include "core/lock.h"

#include <plat/types.h>

struct LLList;

// The recording fields of a call (part of the call's transaction record).
struct SIPRecording {
  // Non-zero while a recording runs; stored atomically, so the capture tap
  // reads it before it tries the lock.
  LONG active;
  NamedLock* lock;            // "SIPREC"; guards every field here
  HANDLE file;                // open recording file, or 0 / INVALID_HANDLE_VALUE
  LONG sampleRate;            // samples per second; set by the first block when unset
  LONG memoryMode;            // the recording is held in memory until it stops
  LLList* memory;             // memory-mode blocks, oldest first
  BlowfishContext* cipher;    // present when a recording password is set
  uint8_t tail[8];            // plain bytes waiting for a whole cipher block
  DWORD tailCount;            // 0 to 7
  LONG writeFailed;           // a store failed during this recording (logged once)
  uint8_t* trailer;           // trailer block of the recording file (heap), or null
};

// Makes the lock ("SIPREC"); everything else cleared.
void SIPRecordingInit(SIPRecording* recording);
// Frees the cipher context (wiped), the memory list, the trailer block and
// the lock; closes nothing.
void SIPRecordingFree(SIPRecording* recording);
// Keys a new cipher context from the password with a zero initial vector
// (null or empty password: no cipher); any earlier context and held tail
// bytes are discarded.
void SIPRecordSetPassword(SIPRecording* recording, const char* password);

// Stores one block (length bytes at the given sample rate). With a cipher the
// block is enciphered; when nothing is held from an earlier block and the
// length is a multiple of 8 this happens in place, so the caller's buffer
// holds the enciphered bytes afterwards. Returns 1, or 0 when a store failed
// (the write error is logged once per recording and writeFailed is set).
BOOL SIPRecordWriteBlock(SIPRecording* recording, void* block, DWORD length, LONG sampleRate);
// Stores the held tail bytes, zero-filled to one cipher block; called when
// the recording stops, before the file is finished. 1 when nothing failed.
BOOL SIPRecordFlushTail(SIPRecording* recording);

// What script set for a call's next recording: the file name, the custom
// data of the file's trailer and the password text (wiped when the settings
// go). The recording itself is the call's SIPRecording.
struct SIPRecordSettings {
  SIPRecordSettings();
  ~SIPRecordSettings();
  SIPRecordSettings(const SIPRecordSettings&) = delete;
  SIPRecordSettings& operator=(const SIPRecordSettings&) = delete;

  char fileName[261];
  char customData[4097];
  char password[129];
};

// Whether the record-upload client is configured: the process-wide switch the
// recording members read (file names then carry a one-character prefix). It
// is on while the upload client runs, or while set here.
void SIPSetRecordUploadConfigured(bool on);
bool SIPRecordUploadConfigured();

// Starts the recording of a call to settings->fileName: a name beginning with
// '*' records into memory (the file, named without the '*', is written when
// the recording stops); any other name is opened now. The file's trailer
// carries settings->customData as its information text; a name beginning
// with '+' continues an existing recording (its trailer and its text are
// kept, and a protected recording's cipher stream goes on from its last
// block). Nothing happens when the name is empty or a recording runs.
// Returns 0 only when the file could not be opened (*openError holds the
// system error), else 1.
BOOL SIPRecordStart(SIPRecording* recording, const SIPRecordSettings* settings, DWORD* openError);
// Ends a running recording: memory blocks go to the file, the held cipher
// tail is stored, the header and the trailer (with the password's key check)
// are completed and the file closed (mono, 16 bits); the cipher
// context is freed and memory mode ends. Returns 1 when every write
// succeeded, 0 otherwise (the last error then holds the reason); 1 when no
// recording ran.
BOOL SIPRecordStop(SIPRecording* recording, const SIPRecordSettings* settings);
