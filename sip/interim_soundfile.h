// The sound-file writer the call recorder uses: RIFF/WAVE files with 16-bit
// PCM samples. A file is opened with its 44 header bytes reserved, the
// samples are written after them, and the header is completed last.
#pragma once
#include <plat/coreaudio.h>
#include <plat/types.h>

// Header bytes in front of the samples.
constexpr DWORD kQORSoundHeaderSize = 44;

// Opens fileName for writing. A name that begins with '+' (dropped) is
// appended to: an existing file with at least a header keeps its samples and
// writing goes on at its end; otherwise, and for every other name, the file
// is created anew with the header bytes reserved. customData is the caller's
// trailer text and may be null; this writer keeps no trailer. Returns the
// handle, or INVALID_HANDLE_VALUE with the system error in *error.
HANDLE QORSoundFileOpenForWrite(DWORD* error, const char* fileName, const char* customData);

// Completes the header at the start of file for dataSize bytes of samples in
// format (PCM; the bits per sample given when the format has none). The file
// position is left at the end of the samples. headerData and flags are
// accepted for callers that pass a protection record; this writer has none.
// Returns 1, or 0 with the last error set.
BOOL QORSoundFileWriteHeader(const WAVEFORMATEX* format, HANDLE file, const void* headerData, DWORD flags,
                             DWORD dataSize, WORD bitsPerSample);
