// Sound files: RIFF/WAVE PCM with an optional protection trailer.
//
// Layout written here: the canonical 44-byte header ("RIFF", size, "WAVE",
// a 16-byte "fmt " chunk, "data", length), the samples, and optionally a
// 4114-byte trailer after the RIFF chunk: "xQOR", 4106, then the trailer
// block. RIFF size and data length never count the trailer.
//
// Trailer block (4106 bytes): 8 bytes of key check, a 0 byte, 4096 bytes of
// information text (ANSI, NUL-terminated and padded) and one reserved byte
// carried over unchanged. The key check is the text "%02X%04X%02X" of
// channels, sample rate and bits per sample (its first 8 characters),
// Blowfish-CBC enciphered (zero initial vector) under the 32 lowercase hex
// characters of MD5(password); 8 zero bytes when the file has no password.
// A protected file's samples are one Blowfish-CBC stream (zero initial
// vector) under the password's own characters, from the first data byte on.
//
// Files read here are outside input: chunk sizes are checked against the
// file and nothing is allocated beyond what the file holds.
#pragma once
#include <plat/types.h>

#include <cstdint>
#include <vector>

constexpr DWORD kSoundHeaderSize = 44;
constexpr DWORD kSoundTrailerBlockSize = 4106;
constexpr DWORD kSoundTrailerSize = kSoundTrailerBlockSize + 8;
constexpr DWORD kSoundInfoTextOffset = 9;
constexpr DWORD kSoundInfoTextSize = 4096;

// Result codes of the rewrite and set-info operations.
constexpr DWORD kSoundOk = 0;
constexpr DWORD kSoundFailed = 2;
constexpr DWORD kSoundCannotOpen = 104;
constexpr DWORD kSoundWrongPassword = 501;
constexpr DWORD kSoundNotPcmWav = 502;

// What the information reader finds in a file.
struct SoundInfo {
  LONG hasTrailer;                         // 1 when the file ends with a trailer
  uint8_t trailer[kSoundTrailerBlockSize];  // the trailer block, zero without one
  WORD formatTag;
  WORD channels;
  DWORD samplesPerSecond;
  DWORD averageBytesPerSecond;
  WORD blockAlign;
  WORD bitsPerSample;
  float durationMs;
};

// Opens a recording for writing. The path is put in file-system form. A path
// beginning with '+' continues an existing file: when trailer is given and the
// file has one, it is read into trailer and cut off, and the position is left
// at the end so that new samples follow the earlier ones. An existing file
// that is not in the 44-byte layout is refused (ERROR_INVALID_DATA); one shorter
// than a header starts over. Any other path is created anew. A new file is 44
// bytes long (a zero placeholder for the header) with the position at 44.
// lastError (optional) receives the error after the open, or the failure's.
// INVALID_HANDLE_VALUE on failure.
HANDLE QORSoundFileOpenForWrite(const char* path, uint8_t* trailer, DWORD* lastError);

// Writes the 44-byte header with the sizes of the file's current length and,
// when trailer is given, the trailer at the end: its key check is made from
// password (8 zero bytes for an empty one) into the caller's block. 0 when the
// file is shorter than 44 bytes or a write fails.
BOOL QORSoundFileWriteHeader(uint8_t* trailer, HANDLE file, const char* password, WORD channels,
                             DWORD samplesPerSecond, WORD bitsPerSample);

// QORSoundFileWriteHeader, then closes *file and sets it invalid.
BOOL QORSoundFileFinish(HANDLE* file, uint8_t* trailer, const char* password, WORD channels, DWORD samplesPerSecond,
                        WORD bitsPerSample);

// Zeroes block, then reads the trailer block when the file ends with "xQOR":
// 1, else 0. The position is left after the trailer. After 0 the last error
// tells a file without trailer (ERROR_SUCCESS) from one whose end could not
// be read, which must not be taken for a file without trailer.
BOOL QORSoundFileReadTrailer(HANDLE file, uint8_t* block);

// True when any of the block's 8 key-check bytes is set.
bool QORSoundTrailerHasKeyCheck(const uint8_t* block);

// 1 when the password opens the block (the block is left as it is): a block
// without key check opens with an empty password only.
BOOL QORSoundFileCheckPassword(const uint8_t* block, const char* password, WORD channels, DWORD samplesPerSecond,
                               WORD bitsPerSample);

// Whether the path's extension (after its last '.') is ext, compared without
// regard to case.
bool QORSoundPathHasExtension(const char* path, const char* ext);

// 1 when the file is a readable WAV file with a data chunk; info is filled.
BOOL QORSoundFileReadInfo(const char* path, SoundInfo* info);

// QORSoundFileReadInfo, and the samples of the data chunk (as many as the
// file holds before its trailer) into samples.
BOOL QORSoundFileReadSamples(const char* path, SoundInfo* info, std::vector<uint8_t>* samples);

// By the extension (any case): "wav" reads the file; "mp3" opens a media
// file graph on wave output device 0 and answers only its duration (the
// rest zero), 0 when the graph cannot be built; any other extension 0.
BOOL QORSoundGetInfo(const char* path, SoundInfo* info);

// Deciphers the samples with oldPassword (when the file is protected) and
// enciphers them with newPassword (when non-empty); the file then is in the
// 44-byte layout with its samples rounded up to whole cipher blocks.
// kSoundOk, kSoundFailed, kSoundCannotOpen, kSoundWrongPassword, kSoundNotPcmWav.
DWORD QORSoundFileRewrite(const char* path, const char* oldPassword, const char* newPassword);

// Sets the information text (cut at 4095 characters) of a WAV file in the
// 44-byte layout; the file always has a trailer afterwards, whose key check
// is made with password. kSoundOk, kSoundFailed, kSoundWrongPassword.
DWORD QORSoundFileSetInfo(const char* path, const char* password, const char* text);

// Byte offset of a play position in milliseconds, at most dataLength.
LONG SoundPositionToByteOffset(const SoundInfo& info, LONG dataLength, double positionMs);

// The chaining value that continues a protected recording's cipher stream
// after its samples so far: the last 8 bytes of a data part whose length is a
// non-zero multiple of 8, as two big-endian words. false (iv zeroed) when
// there is nothing to continue. The file position is left at the end.
bool QORSoundFileCipherChain(HANDLE file, uint32_t iv[2]);
