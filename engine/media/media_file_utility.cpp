/*
 * Reads and writes audio as WAV, raw 16-bit PCM, iLBC and pre-encoded frames over streams the
 * caller passes in, and audio and video in AVI files opened by name. An Init call comes first for
 * each kind: it handles the header where the format has one, fills the codec fields and sets
 * _isReading or _isWriting, after which each read or write call moves one block or frame. WAV, PCM
 * and iLBC reads that run dry or reach _stopMs rewind the stream and run their Init again from
 * _startMs; a stream that cannot rewind ends the play. Codec, position and block size are shared
 * between the formats, so one object suits one play or one recording at a time. A WAV header gets
 * its real size from UpdateWavHeader, and an AVI file is finished when its writer is deleted.
 */
#include "engine/media/media_file_utility.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/media/avi_file.h"
#include "engine/media/media_file.h"
#include "engine/voice/trace.h"

// The macro picks up _id from the place it is used, so it works in non-static members of the class
// but not in the free helpers below. It is undefined again at the end of the file.
#define MFU_TRACE(level, ...) Trace::Write(level, kTraceFile, _id, __VA_ARGS__)

namespace vox {

namespace {

// 10 ms of two-channel 16-bit audio at 48 kHz: the largest WAV block read.
constexpr int32_t kMaxWavBlockBytes = 1920;
// 10 ms of 16-bit audio at 32 kHz: the largest raw PCM block.
constexpr int32_t kMaxPcmBlockBytes = 640;
// 12 bytes of RIFF and WAVE ids, 24 bytes of fmt chunk (8 of chunk header, 16 of content) and 8
// bytes of data chunk header make 44. WriteWavHeader fills exactly these offsets.
constexpr uint32_t kWavHeaderBytes = 44;

// Bytes are put together one by one, so the result depends neither on the byte order of the host
// nor on the alignment of p.
uint16_t ReadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t ReadLe32(const uint8_t* p) {
  // Each byte is widened to uint32_t before the shift. Left as int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
// Writes the low 16 bits and drops the rest, so callers must pass values that fit the field.
void PutLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ASCII names compared without regard to case.
bool SameName(const char* a, const char* b) {
  // The difference test comes before the end test, so names of unequal length part at the shorter
  // one's terminator and nothing is read behind it. Both names must be terminated; "l16" and "L16"
  // are equal.
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// Compares four raw bytes, so id needs no terminator. Case and trailing spaces count, as in "fmt
// ".
bool IsChunk(const uint8_t* id, const char* name) { return std::memcmp(id, name, 4) == 0; }

// Chunk ids that WAV writers put in files; one of them at the position right
// behind an odd-sized chunk means the writer left out the pad byte.
bool IsKnownChunkId(const uint8_t* id) {
  static const char* const kKnown[] = {"fmt ", "data", "LIST", "fact", "JUNK", "PAD ", "cue ",
                                       "bext", "smpl", "inst", "id3 ", "ID3 ", "plst", "acid"};
  for (const char* known : kKnown)
    if (IsChunk(id, known)) return true;
  return false;
}

void SetCodec(CodecInst& codec, int32_t pltype, const char* name, int32_t plfreq, int32_t pacsize, int32_t channels,
              int32_t rate) {
  // codec is changed in place, field by field. The name is cleared over its full width first, so
  // that no characters of a longer earlier name stay behind the new terminator; snprintf cuts a
  // name that is too long and still terminates it.
  codec.pltype = pltype;
  std::memset(codec.plname, 0, sizeof(codec.plname));
  std::snprintf(codec.plname, sizeof(codec.plname), "%s", name);
  codec.plfreq = plfreq;
  codec.pacsize = pacsize;
  codec.channels = channels;
  codec.rate = rate;
}

// These lines are both the signature of an iLBC file and the record of its frame length. Each has
// 9 characters including the newline, and that count is written out in InitCompressedWriting.
constexpr char kIlbc20Line[] = "#!iLBC20\n";
constexpr char kIlbc30Line[] = "#!iLBC30\n";

}  // namespace

// The cleared _codecInfo matters beyond tidiness: its plfreq of 0 makes InitPCMReading fail on a
// new object when the frequency is not one SetPcmCodec knows.
ModuleFileUtility::ModuleFileUtility(int32_t id) : _id(id) {
  std::memset(&_codecInfo, 0, sizeof(_codecInfo));
  _codecInfo.pltype = -1;
  MFU_TRACE(kTraceMemory, "ModuleFileUtility::ModuleFileUtility()");
}

// The AVI objects belong to this class and are released here if CloseAviFiles has not done it. The
// streams given to the read and write methods are not kept and stay with the caller.
ModuleFileUtility::~ModuleFileUtility() {
  MFU_TRACE(kTraceMemory, "ModuleFileUtility::~ModuleFileUtility()");
  delete _aviAudioIn;
  delete _aviVideoIn;
  // A writer still here (a recording refused after its start) finishes its
  // file and closes it.
  delete _aviOut;
}

// Moves forward by reading and discarding, in steps of at most 256 bytes. A count of 600 takes
// reads of 256, 256 and 88. The count can come straight from a file and be close to 4 GB; the
// first short read ends the loop with false.
bool ModuleFileUtility::Skip(InStream& in, uint32_t count) {
  uint8_t scratch[256];
  while (count > 0) {
    const int step = count < sizeof(scratch) ? static_cast<int>(count) : static_cast<int>(sizeof(scratch));
    if (in.Read(scratch, step) != step) return false;
    count -= static_cast<uint32_t>(step);
  }
  return true;
}

// Walks the chunks up to the data chunk and leaves the stream at the first audio byte, with the
// format, _dataChunkBytes and _blockBytes set. It reads from the current position, so a stream
// used before must be rewound first. Chunks behind the data are not looked at.
int32_t ModuleFileUtility::ReadWavHeader(InStream& wav) {
  // The results of an earlier pass are dropped first, because looping runs this method again on
  // the same object.
  _dataChunkBytes = 0;
  _wavFormat = WavFormat();
  _headerBytes = 0;
  uint8_t riff[12];
  if (wav.Read(riff, 12) != 12) {
    MFU_TRACE(kTraceError, "Not a wave file (too short)");
    return -1;
  }
  if (!IsChunk(riff, "RIFF")) {
    MFU_TRACE(kTraceError, "Not a wave file (does not have RIFF)");
    return -1;
  }
  if (!IsChunk(riff + 8, "WAVE")) {
    MFU_TRACE(kTraceError, "Not a wave file (does not have WAVE)");
    return -1;
  }
  // From here _headerBytes follows the offset in the stream: 8 for each chunk header, the chunk's
  // size, and 1 for a pad byte. The size check further down depends on it being exact.
  _headerBytes = 12;
  int64_t dataBytes = 0;
  uint8_t head[8];
  int got = wav.Read(head, 8);
  while (got == 8) {
    const uint32_t size = ReadLe32(head + 4);
    _headerBytes += 8;
    if (IsChunk(head, "fmt ")) {
      uint8_t fmt[16];
      // Smaller chunks are refused before the read; otherwise size - 16 would wrap around to a
      // huge unsigned count in Skip.
      if (size < 16) {
        MFU_TRACE(kTraceError, "File corrupted, fmt chunk of %u bytes", size);
        return -1;
      }
      // A fmt chunk may be longer than the 16 bytes used here, for example 18 with an extension
      // size field. The remainder is skipped so that the next read starts at a chunk header.
      if (wav.Read(fmt, 16) != 16 || !Skip(wav, size - 16)) {
        MFU_TRACE(kTraceError, "File corrupted, reached EOF (reading fmt)");
        return -1;
      }
      _wavFormat.formatTag = ReadLe16(fmt);
      _wavFormat.channels = ReadLe16(fmt + 2);
      _wavFormat.samplesPerSec = ReadLe32(fmt + 4);
      _wavFormat.avgBytesPerSec = ReadLe32(fmt + 8);
      _wavFormat.blockAlign = ReadLe16(fmt + 12);
      _wavFormat.bitsPerSample = ReadLe16(fmt + 14);
    } else if (IsChunk(head, "data")) {
      // The size is only noted here, and the loop is left before _headerBytes grows by it, so
      // _headerBytes ends up as the offset of the audio.
      dataBytes = size;
      break;
    } else if (!Skip(wav, size)) {
      MFU_TRACE(kTraceError, "File corrupted, reached EOF (reading other)");
      return -1;
    }
    _headerBytes += size;
    got = wav.Read(head, 8);
    // A chunk of odd size is followed by a pad byte. Writers that leave it
    // out are still read when a known chunk id stands right behind the data.
    if ((size & 1) != 0 && got >= 1 && !(got == 8 && IsKnownChunkId(head))) {
      // The first of the 8 bytes was the pad, so the other 7 move down and one more byte is read
      // to complete the header. If that byte is missing, got becomes 7 and the loop ends as at the
      // end of the file.
      std::memmove(head, head + 1, 7);
      const int more = got == 8 ? wav.Read(head + 7, 1) : 0;
      got = got - 1 + (more > 0 ? more : 0);
      _headerBytes += 1;
    }
  }

  if (_wavFormat.formatTag != 1 && _wavFormat.formatTag != 6 && _wavFormat.formatTag != 7) {
    MFU_TRACE(kTraceError, "Coding formatTag value=%d not supported!", _wavFormat.formatTag);
    return -1;
  }
  if (_wavFormat.channels != 1 && _wavFormat.channels != 2) {
    MFU_TRACE(kTraceError, "nChannels value=%d not supported!", _wavFormat.channels);
    return -1;
  }
  if (_wavFormat.bitsPerSample != 8 && _wavFormat.bitsPerSample != 16) {
    MFU_TRACE(kTraceError, "nBitsPerSample value=%d not supported!", _wavFormat.bitsPerSample);
    return -1;
  }
  // The duration divides by the byte rate in ms; a block alignment of 0
  // describes no sample at all.
  if (_wavFormat.avgBytesPerSec < 1000) {
    MFU_TRACE(kTraceError, "nAvgBytesPerSec value=%u not supported!", _wavFormat.avgBytesPerSec);
    return -1;
  }
  if (_wavFormat.blockAlign == 0) {
    MFU_TRACE(kTraceError, "nBlockAlign value=0 not supported!");
    return -1;
  }
  // A negative _inputFileBytes means the size is not known, and the comparison is left out. With a
  // header of 44 bytes and a data chunk of 1000, a file of 1044 bytes passes and one of 1043 is
  // refused. dataBytes has 64 bits, so the sum cannot wrap.
  if (dataBytes > INT32_MAX || (_inputFileBytes >= 0 && _headerBytes + dataBytes > _inputFileBytes)) {
    MFU_TRACE(kTraceError, "File corrupted, data chunk of %lld bytes beyond the end of the file",
              static_cast<long long>(dataBytes));
    return -1;
  }
  _dataChunkBytes = static_cast<int32_t>(dataBytes);

  // One block is 10 ms of audio. 44100 Hz would give 441 samples but is set to 440, in step with
  // the 44000 Hz that InitWavCodec reports for such files.
  uint32_t samplesPer10ms = _wavFormat.samplesPerSec / 100;
  if (_wavFormat.formatTag == 1) {
    if (_wavFormat.samplesPerSec == 11025) samplesPer10ms = 110;
    if (_wavFormat.samplesPerSec == 22050) samplesPer10ms = 220;
    if (_wavFormat.samplesPerSec == 44100) samplesPer10ms = 440;
  }
  // For 16 bits, two channels and 48000 Hz this is 2 * 2 * 480 = 1920 bytes, just the limit. For 8
  // bits, one channel and 8000 Hz it is 80.
  const uint64_t block = uint64_t{_wavFormat.bitsPerSample} / 8 * _wavFormat.channels * samplesPer10ms;
  // A block over the limit is stored as limit + 1 and is not an error yet: InitWavReading refuses
  // it, while FileDurationMs can still work out a duration from the same header.
  _blockBytes = block > kMaxWavBlockBytes ? kMaxWavBlockBytes + 1 : static_cast<int32_t>(block);
  return 0;
}

// Turns the format fields of a WAV or AVI header into _codecInfo and _fileCodecId. PCM is limited
// to the rates in the switch, while for the tags 6 and 7 the rate is taken over as it is.
int32_t ModuleFileUtility::InitWavCodec(uint32_t rate, uint32_t channels, uint32_t bits, uint32_t formatTag) {
  _codecInfo.pltype = -1;
  _codecInfo.plfreq = static_cast<int32_t>(rate);
  _codecInfo.channels = static_cast<int32_t>(channels);
  _codecInfo.rate = static_cast<int32_t>(rate * bits);
  if (formatTag == 1) {
    SetCodec(_codecInfo, -1, "L16", static_cast<int32_t>(rate), static_cast<int32_t>(bits * (rate / 100) / 8),
             static_cast<int32_t>(channels), static_cast<int32_t>(rate * bits));
    switch (rate) {
      case 8000: _fileCodecId = 4; break;
      case 16000: _fileCodecId = 5; break;
      case 32000: _fileCodecId = 6; break;
      // The 11025, 22050 and 44100 Hz rates are reported rounded down to 11000, 22000 and 44000,
      // so that 10 ms is a whole number of samples: 110, 220 and 440.
      case 11025:
        _codecInfo.plfreq = 11000;
        _codecInfo.pacsize = 110;
        _fileCodecId = 5;
        break;
      case 22050:
        _codecInfo.plfreq = 22000;
        _codecInfo.pacsize = 220;
        _fileCodecId = 5;
        break;
      case 44100:
        _codecInfo.plfreq = 44000;
        _codecInfo.pacsize = 440;
        _fileCodecId = 5;
        break;
      case 48000:
        _codecInfo.pacsize = 480;
        _fileCodecId = 5;
        break;
      default: MFU_TRACE(kTraceError, "Unsupported PCM frequency!"); return -1;
    }
    return 0;
  }
  if (formatTag == 6) {
    SetCodec(_codecInfo, 8, "PCMA", static_cast<int32_t>(rate), static_cast<int32_t>(rate / 100),
             static_cast<int32_t>(channels), static_cast<int32_t>(rate * bits));
    _fileCodecId = 8;
    return 0;
  }
  if (formatTag == 7) {
    SetCodec(_codecInfo, 0, "PCMU", static_cast<int32_t>(rate), static_cast<int32_t>(rate / 100),
             static_cast<int32_t>(channels), static_cast<int32_t>(rate * bits));
    _fileCodecId = 7;
    return 0;
  }
  MFU_TRACE(kTraceError, "unknown WAV format TAG!");
  return -1;
}

// Prepares a play from startMs, and is called again by ReadWavData for every loop. _isReading is
// cleared first and set last, so a failure on the way leaves the object not reading.
int32_t ModuleFileUtility::InitWavReading(InStream& wav, uint32_t startMs, uint32_t stopMs) {
  _isReading = false;
  if (ReadWavHeader(wav) != 0) {
    MFU_TRACE(kTraceError, "failed to read WAV header!");
    return -1;
  }
  _positionMs = 0;
  _dataBytesRead = 0;
  // This must stay ahead of the skip loop: the loop reads _blockBytes into a local array of
  // kMaxWavBlockBytes, and a block of 0 would let it count time without consuming data. A rate
  // below 100 Hz gives such a block.
  if (_blockBytes <= 0 || _blockBytes > kMaxWavBlockBytes) {
    MFU_TRACE(kTraceError, "WAV blocks of %d bytes per 10 ms not supported!", _blockBytes);
    return -1;
  }
  if (startMs > 0) {
    uint8_t block[kMaxWavBlockBytes];
    // The start is rounded up to whole blocks: a startMs of 25 skips three and leaves the position
    // at 30. The bytes left in the data chunk are checked before each read, so chunks behind the
    // audio are not taken for samples.
    while (_positionMs < startMs) {
      if (_dataChunkBytes - _dataBytesRead < _blockBytes || wav.Read(block, _blockBytes) != _blockBytes) {
        MFU_TRACE(kTraceError, "InitWavReading(), EOF before start position");
        return -1;
      }
      _dataBytesRead += _blockBytes;
      _positionMs += 10;
    }
  }
  if (InitWavCodec(_wavFormat.samplesPerSec, _wavFormat.channels, _wavFormat.bitsPerSample, _wavFormat.formatTag) !=
      0)
    return -1;
  _sampleBytes = _wavFormat.bitsPerSample / 8;
  _startMs = startMs;
  _stopMs = stopMs;
  _isReading = true;
  return 0;
}

// Delivers one block and returns its size, 0 when the play has ended and -1 on failure. length
// must be the block size of the open file, since each call counts as 10 ms whatever its length.
int32_t ModuleFileUtility::ReadWavData(InStream& wav, uint8_t* buffer, uint32_t length) {
  MFU_TRACE(kTraceStream, "ModuleFileUtility::ReadWavData(wav= %p, buffer= %p, dataLen= %ld)",
            static_cast<void*>(&wav), static_cast<void*>(buffer), static_cast<long>(length));
  if (!buffer) {
    MFU_TRACE(kTraceError, "ReadWavDataAsMono: output buffer NULL!");
    return -1;
  }
  const int32_t wanted = static_cast<int32_t>(length);
  // The tail of the data chunk shorter than a block is not played.
  if (_dataChunkBytes - _dataBytesRead < wanted) {
    // The rewind has to come before InitWavReading, which expects the RIFF header at the current
    // position. A stream that refuses it is at its normal end, hence 0 and not -1.
    if (wav.Rewind() != 0) {
      _isReading = false;
      return 0;
    }
    if (InitWavReading(wav, _startMs, _stopMs) != 0) {
      _isReading = false;
      return -1;
    }
    // A file that holds no whole block from its start point ends here
    // instead of rewinding on every call.
    if (_dataChunkBytes - _dataBytesRead < wanted) {
      _isReading = false;
      return 0;
    }
  }
  int got = wav.Read(buffer, wanted);
  if (got < 0) {
    _isReading = false;
    return -1;
  }
  // The data chunk promised a whole block but the stream ran out. The play starts over once and
  // reads the block anew from the start of buffer, so no part of the short read is kept; a second
  // short read is a failure.
  if (got < wanted) {
    if (wav.Rewind() != 0 || InitWavReading(wav, _startMs, _stopMs) != 0) {
      _isReading = false;
      return -1;
    }
    got = wav.Read(buffer, wanted);
    if (got != wanted) {
      _isReading = false;
      return -1;
    }
  }
  _positionMs += 10;
  _dataBytesRead += got;
  // The stop point is tested after the block is read, so the block that reaches it is still
  // returned: a stopMs of 25 plays three blocks. The stream is then put back to the start point
  // for the next call. If that fails, this block still goes out and the next call finds _isReading
  // false.
  if (_stopMs > 0 && _positionMs >= _stopMs) {
    if (wav.Rewind() != 0 || InitWavReading(wav, _startMs, _stopMs) != 0) _isReading = false;
  }
  return got;
}

// Returns one 10 ms block as a single channel. A mono file is read straight into buffer; a stereo
// file goes through _mixScratch and is averaged, so buffer needs just half a block, for example
// 960 bytes for a block of 1920. The size is checked before the read, so a refused call consumes
// no audio.
int32_t ModuleFileUtility::ReadWavDataAsMono(InStream& wav, int8_t* buffer, uint32_t size) {
  MFU_TRACE(kTraceStream, "ModuleFileUtility::ReadWavDataAsMono(wav= %p, buffer= %p, bufSize= %lu)",
            static_cast<void*>(&wav), static_cast<void*>(buffer), static_cast<unsigned long>(size));
  const uint32_t resultBytes =
      static_cast<uint32_t>(_wavFormat.channels == 2 ? _blockBytes / 2 : _blockBytes);
  if (size < resultBytes) {
    MFU_TRACE(kTraceError, "ReadWavDataAsMono: output buffer is too short!");
    return -1;
  }
  if (!buffer) {
    MFU_TRACE(kTraceError, "ReadWavDataAsMono: output buffer NULL!");
    return -1;
  }
  if (!_isReading) {
    MFU_TRACE(kTraceError, "ReadWavDataAsMono: no longer reading file.");
    return -1;
  }
  const bool stereo = _wavFormat.channels == 2;
  uint8_t* target = stereo ? _mixScratch : reinterpret_cast<uint8_t*>(buffer);
  const int32_t got = ReadWavData(wav, target, static_cast<uint32_t>(_blockBytes));
  if (got == 0) return 0;
  if (got < 0) {
    MFU_TRACE(kTraceError, "ReadWavDataAsMono: failed to read data from WAV file.");
    return -1;
  }
  if (stereo) {
    // The + 1 rounds halves up: 100 and 101 give 202 >> 1 = 101.
    if (_sampleBytes == 1) {
      for (uint32_t i = 0; i < resultBytes; ++i)
        buffer[i] = static_cast<int8_t>((_mixScratch[2 * i] + _mixScratch[2 * i + 1] + 1) >> 1);
    } else {
      for (uint32_t i = 0; i < resultBytes / 2; ++i) {
        // The cast to int16_t restores the sign, and the sum is made in 32 bits so that two loud
        // samples cannot overflow. -3 and -4 give -6 >> 1 = -3.
        const int32_t left = static_cast<int16_t>(ReadLe16(_mixScratch + 4 * i));
        const int32_t right = static_cast<int16_t>(ReadLe16(_mixScratch + 4 * i + 2));
        PutLe16(reinterpret_cast<uint8_t*>(buffer) + 2 * i, static_cast<uint16_t>((left + right + 1) >> 1));
      }
    }
  }
  return static_cast<int32_t>(resultBytes);
}

// Splits one interleaved block into two buffers. size is the room in each of them, and the result
// is the bytes per channel, not the total. Unlike the mono version it returns -1 at the end of the
// file too, because a 0 from ReadWavData is treated like a failure.
int32_t ModuleFileUtility::ReadWavDataAsStereo(InStream& wav, int8_t* left, int8_t* right, uint32_t size) {
  MFU_TRACE(kTraceStream, "ModuleFileUtility::ReadWavDataAsStereo(wav= %p, left= %p, right= %p, bufSize= %lu)",
            static_cast<void*>(&wav), static_cast<void*>(left), static_cast<void*>(right),
            static_cast<unsigned long>(size));
  if (!left || !right) {
    MFU_TRACE(kTraceError, "ReadWavDataAsMono: an input buffer is NULL!");
    return -1;
  }
  if (_wavFormat.channels != 2) {
    MFU_TRACE(kTraceError, "ReadWavDataAsStereo: WAV file does not contain stereo data!");
    return -1;
  }
  if (!_isReading) {
    MFU_TRACE(kTraceError, "ReadWavDataAsStereo: no longer reading file.");
    return -1;
  }
  const uint32_t perChannel = static_cast<uint32_t>(_blockBytes / 2);
  if (size < perChannel) {
    MFU_TRACE(kTraceError, "ReadWavData: Output buffers are too short!");
    return -1;
  }
  if (ReadWavData(wav, _mixScratch, static_cast<uint32_t>(_blockBytes)) <= 0) {
    MFU_TRACE(kTraceError, "ReadWavDataAsStereo: failed to read data from WAV file.");
    return -1;
  }
  if (_sampleBytes == 1) {
    for (uint32_t i = 0; i < perChannel; ++i) {
      left[i] = static_cast<int8_t>(_mixScratch[2 * i]);
      right[i] = static_cast<int8_t>(_mixScratch[2 * i + 1]);
    }
  } else if (_sampleBytes == 2) {
    // A 16-bit stereo frame is four bytes, left sample first. The bytes are copied in the file's
    // own little-endian order, without conversion.
    for (uint32_t i = 0; i < perChannel / 2; ++i) {
      std::memcpy(left + 2 * i, _mixScratch + 4 * i, 2);
      std::memcpy(right + 2 * i, _mixScratch + 4 * i + 2, 2);
    }
  } else {
    MFU_TRACE(kTraceError, "ReadWavStereoData: unsupported sample size %d!", _sampleBytes);
    return -1;
  }
  return static_cast<int32_t>(perChannel);
}

// set_codec_info comes first: it stores the codec that UpdateWavHeader reads back when the
// recording ends. It also knows codecs that have no WAV form here, such as G722, and those are
// refused by the last branch.
int32_t ModuleFileUtility::InitWavWriting(OutStream& wav, const CodecInst& codec) {
  if (set_codec_info(codec) != 0) {
    MFU_TRACE(kTraceError, "codecInst identifies unsupported codec!");
    return -1;
  }
  _isWriting = false;
  const uint32_t channels = codec.channels == 0 ? 1 : static_cast<uint32_t>(codec.channels);
  if (SameName(codec.plname, "PCMU")) {
    _sampleBytes = 1;
    // The length of 0 is provisional. It stays in the file until UpdateWavHeader replaces it.
    WriteWavHeader(wav, 8000, 1, channels, 7, 0);
  } else if (SameName(codec.plname, "PCMA")) {
    _sampleBytes = 1;
    WriteWavHeader(wav, 8000, 1, channels, 6, 0);
  } else if (SameName(codec.plname, "L16")) {
    _sampleBytes = 2;
    WriteWavHeader(wav, static_cast<uint32_t>(codec.plfreq), 2, channels, 1, 0);
  } else {
    MFU_TRACE(kTraceError, "codecInst identifies unsupported codec for WAV file!");
    return -1;
  }
  _isWriting = true;
  _dataBytesWritten = 0;
  return 0;
}

int32_t ModuleFileUtility::WriteWavHeader(OutStream& wav, uint32_t rate, uint32_t bytesPerSample, uint32_t channels,
                                          uint32_t formatTag, uint32_t length) {
  // The data size covers whole 10 ms frames only.
  const uint32_t frame = rate / 100 * bytesPerSample * channels;
  // With 16000 Hz, 2 bytes and one channel a frame is 320 bytes, so a length of 1000 is recorded
  // as 960. The test for 0 keeps a rate below 100 Hz from dividing by zero.
  const uint32_t dataSize = frame == 0 ? 0 : frame * (length / frame);
  uint8_t header[kWavHeaderBytes];
  std::memcpy(header, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, so of the 44-byte header 36 are counted.
  PutLe32(header + 4, dataSize + 36);
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  PutLe32(header + 16, 16);
  PutLe16(header + 20, formatTag);
  PutLe16(header + 22, channels);
  PutLe32(header + 24, rate);
  PutLe32(header + 28, rate * bytesPerSample * channels);
  PutLe16(header + 32, bytesPerSample * channels);
  PutLe16(header + 34, bytesPerSample * 8);
  std::memcpy(header + 36, "data", 4);
  PutLe32(header + 40, dataSize);
  // Not checked: a stream that cannot be written fails at the first data write.
  wav.Write(header, sizeof(header));
  return 0;
}

// Bytes are counted only after a successful write, since _dataBytesWritten becomes the data size
// in the final header.
int32_t ModuleFileUtility::WriteWavData(OutStream& wav, const int8_t* buffer, uint32_t length) {
  MFU_TRACE(kTraceStream, "ModuleFileUtility::WriteWavData(out= %p, buf= %p, dataLen= %lu)",
            static_cast<void*>(&wav), static_cast<const void*>(buffer), static_cast<unsigned long>(length));
  if (!buffer) {
    MFU_TRACE(kTraceError, "WriteWavData: input buffer NULL!");
    return -1;
  }
  if (!wav.Write(buffer, static_cast<int>(length))) return -1;
  _dataBytesWritten += length;
  return static_cast<int32_t>(length);
}

// Overwrites the provisional header with one of the same length, built from the stored codec and
// the bytes counted so far. It must be the last step of a recording, because it leaves the stream
// behind the header and not at the end of the audio. If the rewind fails, the size in the file
// stays 0.
int32_t ModuleFileUtility::UpdateWavHeader(OutStream& wav) {
  if (wav.Rewind() != 0) return -1;
  const uint32_t channels = _codecInfo.channels == 0 ? 1 : static_cast<uint32_t>(_codecInfo.channels);
  if (SameName(_codecInfo.plname, "L16"))
    return WriteWavHeader(wav, static_cast<uint32_t>(_codecInfo.plfreq), 2, channels, 1, _dataBytesWritten);
  if (SameName(_codecInfo.plname, "PCMU")) return WriteWavHeader(wav, 8000, 1, channels, 7, _dataBytesWritten);
  if (SameName(_codecInfo.plname, "PCMA")) return WriteWavHeader(wav, 8000, 1, channels, 6, _dataBytesWritten);
  return 0;
}

void ModuleFileUtility::SetPcmCodec(uint32_t frequency) {
  switch (frequency) {
    case 8000:
      SetCodec(_codecInfo, -1, "L16", 8000, 160, 1, 128000);
      _fileCodecId = 4;
      break;
    case 16000:
      SetCodec(_codecInfo, -1, "L16", 16000, 320, 1, 256000);
      _fileCodecId = 5;
      break;
    case 32000:
      SetCodec(_codecInfo, -1, "L16", 32000, 320, 1, 512000);
      _fileCodecId = 6;
      break;
    // An unlisted frequency leaves codec and id as they were. InitPCMWriting therefore checks the
    // frequency before it calls this method.
    default: break;
  }
}

// Raw PCM carries no header, so the sample rate has to come from the caller. As with WAV,
// ReadPCMData calls this again after each rewind, and _isReading turns true only at the end.
int32_t ModuleFileUtility::InitPCMReading(InStream& pcm, uint32_t startMs, uint32_t stopMs, uint32_t frequency) {
  MFU_TRACE(kTraceInfo, "ModuleFileUtility::InitPCMReading(pcm= %p, start=%u, stop=%u, freq=%u)",
            static_cast<void*>(&pcm), startMs, stopMs, frequency);
  _positionMs = 0;
  _startMs = startMs;
  _stopMs = stopMs;
  _isReading = false;
  SetPcmCodec(frequency);
  // 10 ms is plfreq / 100 samples of 2 bytes, which is plfreq / 50: 320 bytes at 16000 Hz. The
  // limit below also protects the local array used for skipping.
  _blockBytes = _codecInfo.plfreq / 50;
  if (_blockBytes <= 0 || _blockBytes > kMaxPcmBlockBytes) return -1;
  if (startMs > 0) {
    uint8_t block[kMaxPcmBlockBytes];
    while (_positionMs < startMs) {
      if (pcm.Read(block, _blockBytes) != _blockBytes) return -1;
      _positionMs += 10;
    }
  }
  _isReading = true;
  return 0;
}

// Returns one 10 ms block. The result can be shorter when the stream ends inside a block and
// cannot start over; that remainder is handed out once, and the next call returns -1.
int32_t ModuleFileUtility::ReadPCMData(InStream& pcm, int8_t* buffer, uint32_t size) {
  MFU_TRACE(kTraceStream, "ModuleFileUtility::ReadPCMData(pcm= %p, buffer= %p, bufSize= %lu)",
            static_cast<void*>(&pcm), static_cast<void*>(buffer), static_cast<unsigned long>(size));
  if (!buffer) {
    MFU_TRACE(kTraceError, "buffer NULL");
    return -1;
  }
  const int32_t block = _codecInfo.plfreq / 50;
  if (size < static_cast<uint32_t>(block)) {
    MFU_TRACE(kTraceError, "ReadPCMData: buffer not long enough for a 10ms frame.");
    return -1;
  }
  // Reading ended at a stop point of a stream that could not rewind.
  if (!_isReading) {
    MFU_TRACE(kTraceStream, "ReadPCMData: end of file");
    return -1;
  }
  int got = pcm.Read(buffer, block);
  // A read error is handled like the end of the data, so that the arithmetic below does not work
  // with a negative count.
  if (got < 0) got = 0;
  if (got < block) {
    if (pcm.Rewind() == 0) {
      // A looping file goes on from its start point within the same block.
      const int32_t frequency = _codecInfo.plfreq;
      // The restart moves the stream to the start point but leaves buffer alone. With 100 bytes of
      // a 320-byte block already read, the next 220 come from the start point and the loop has no
      // gap.
      const bool restarted = InitPCMReading(pcm, _startMs, _stopMs, static_cast<uint32_t>(frequency)) == 0;
      const int more = restarted ? pcm.Read(buffer + got, block - got) : -1;
      if (more == block - got) {
        got = block;
      } else {
        _isReading = false;
        if (got == 0) {
          MFU_TRACE(kTraceError, "ReadPCMData: Failed to rewind audio file.");
          return -1;
        }
      }
    } else {
      _isReading = false;
      if (got == 0) {
        MFU_TRACE(kTraceStream, "ReadPCMData: end of file");
        return -1;
      }
    }
  }
  // The restart above has set the position back to the start point, so this counts the current
  // block as the first of the new round.
  _positionMs += 10;
  if (_stopMs > 0 && _positionMs >= _stopMs) {
    if (pcm.Rewind() == 0) {
      if (InitPCMReading(pcm, _startMs, _stopMs, static_cast<uint32_t>(_codecInfo.plfreq)) != 0) _isReading = false;
    } else {
      _isReading = false;  // the play ends at its stop point
    }
  }
  return got;
}

// pcm is unused because raw PCM has no header to write.
int32_t ModuleFileUtility::InitPCMWriting(OutStream& pcm, uint32_t frequency) {
  (void)pcm;
  if (frequency != 8000 && frequency != 16000 && frequency != 32000) {
    MFU_TRACE(kTraceError, "CodecInst is not 8KHz PCM or 16KHz PCM!");
    return -1;
  }
  SetPcmCodec(frequency);
  _isWriting = true;
  _dataBytesWritten = 0;
  return 0;
}

int32_t ModuleFileUtility::WritePCMData(OutStream& pcm, const int8_t* buffer, uint32_t length) {
  MFU_TRACE(kTraceStream, "ModuleFileUtility::WritePCMData(out= %p, buf= %p, dataLen= %lu)",
            static_cast<void*>(&pcm), static_cast<const void*>(buffer), static_cast<unsigned long>(length));
  if (!buffer) {
    MFU_TRACE(kTraceError, "buffer NULL");
    return -1;
  }
  if (!pcm.Write(buffer, static_cast<int>(length))) return -1;
  _dataBytesWritten += length;
  return static_cast<int32_t>(length);
}

// Reads a byte at a time so that nothing behind the newline is consumed; the first frame follows
// right there. The newline stays in the line, since the signatures include it. The loop leaves the
// last byte of the array at 0, so the text is terminated even when no newline turns up.
bool ModuleFileUtility::ReadCompressedHeader(InStream& in) {
  std::memset(_compressedLine, 0, sizeof(_compressedLine));
  for (size_t i = 0; i + 1 < sizeof(_compressedLine); ++i) {
    char c = 0;
    if (in.Read(&c, 1) != 1) return false;
    _compressedLine[i] = c;
    if (c == '\n') return true;
  }
  return false;
}

// The signature line decides the frame size for the whole file: 38 bytes for 20 ms or 50 bytes for
// 30 ms. The stream must be at its beginning, which is why ReadCompressedData rewinds before
// calling this again.
int32_t ModuleFileUtility::InitCompressedReading(InStream& in, uint32_t startMs, uint32_t stopMs) {
  MFU_TRACE(kTraceDebug, "ModuleFileUtility::InitCompressedReading(in= %p, start= %u, stop= %u)",
            static_cast<void*>(&in), startMs, stopMs);
  _startMs = startMs;
  _stopMs = stopMs;
  _fileCodecId = 0;
  _positionMs = 0;
  _isReading = false;
  if (!ReadCompressedHeader(in)) return -1;
  int32_t frameBytes = 0;
  uint32_t frameMs = 0;
  if (std::strcmp(_compressedLine, kIlbc20Line) == 0) {
    SetCodec(_codecInfo, 102, "ilbc", 8000, 160, 1, 13300);
    _fileCodecId = 9;
    frameBytes = 38;
    frameMs = 20;
  } else if (std::strcmp(_compressedLine, kIlbc30Line) == 0) {
    SetCodec(_codecInfo, 102, "ilbc", 8000, 240, 1, 13300);
    _fileCodecId = 10;
    frameBytes = 50;
    frameMs = 30;
  } else {
    return -1;
  }
  if (startMs > 0) {
    // 50 bytes hold the larger of the two frame sizes.
    uint8_t frame[50];
    while (_positionMs <= startMs) {
      if (in.Read(frame, frameBytes) != frameBytes) return -1;
      _positionMs += frameMs;
    }
  }
  _isReading = true;
  return 0;
}

// Delivers exactly one frame or fails. A frame cut short by the end of the file is dropped, and
// the first frame from the start point is read over it after a rewind.
int32_t ModuleFileUtility::ReadCompressedData(InStream& in, int8_t* buffer, uint32_t size) {
  MFU_TRACE(kTraceStream, "ModuleFileUtility::ReadCompressedData(in=%p, outData=%p, bytes=%lu)",
            static_cast<void*>(&in), static_cast<void*>(buffer), static_cast<unsigned long>(size));
  if (!_isReading) {
    MFU_TRACE(kTraceError, "not currently reading!");
    return -1;
  }
  if (_fileCodecId != 9 && _fileCodecId != 10) {
    MFU_TRACE(kTraceError, "ReadCompressedData() no bytes read, codec not supported");
    return -1;
  }
  const int32_t frameBytes = _fileCodecId == 9 ? 38 : 50;
  const uint32_t frameMs = _fileCodecId == 9 ? 20 : 30;
  if (size < static_cast<uint32_t>(frameBytes)) {
    MFU_TRACE(kTraceError, "output buffer is too short to read ILBC compressed data.");
    return -1;
  }
  if (!buffer) {
    MFU_TRACE(kTraceError, "buffer NULL");
    return -1;
  }
  if (in.Read(buffer, frameBytes) != frameBytes) {
    if (in.Rewind() != 0 || InitCompressedReading(in, _startMs, _stopMs) != 0 ||
        in.Read(buffer, frameBytes) != frameBytes) {
      _isReading = false;
      return -1;
    }
  }
  _positionMs += frameMs;
  // As in the WAV reader, the frame that reaches the stop point is still returned, and the rewind
  // prepares the next call.
  if (_stopMs > 0 && _positionMs >= _stopMs) {
    if (in.Rewind() != 0 || InitCompressedReading(in, _startMs, _stopMs) != 0) _isReading = false;
  }
  return frameBytes;
}

int32_t ModuleFileUtility::InitCompressedWriting(OutStream& out, const CodecInst& codec) {
  MFU_TRACE(kTraceDebug, "ModuleFileUtility::InitCompressedWriting(out= %p, codecName= %s)",
            static_cast<void*>(&out), codec.plname);
  _isWriting = false;
  const char* line = nullptr;
  if (SameName(codec.plname, "ilbc")) {
    if (codec.pacsize == 160) {
      line = kIlbc20Line;
      _fileCodecId = 9;
    } else if (codec.pacsize == 240) {
      line = kIlbc30Line;
      _fileCodecId = 10;
    }
  }
  // line stays null both for another codec and for an iLBC packet size other than 160 or 240
  // samples, so one test covers both.
  if (!line) {
    MFU_TRACE(kTraceError, "codecInst defines unsupported compression codec!");
    return -1;
  }
  // 9 is the text without its terminator; sizeof would give 10 and put a zero byte in front of the
  // first frame.
  out.Write(line, 9);
  _codecInfo = codec;
  _isWriting = true;
  return 0;
}

int32_t ModuleFileUtility::WriteCompressedData(OutStream& out, const int8_t* buffer, uint32_t length) {
  MFU_TRACE(kTraceStream, "ModuleFileUtility::WriteCompressedData(out= %p, buf= %p, dataLen= %lu)",
            static_cast<void*>(&out), static_cast<const void*>(buffer), static_cast<unsigned long>(length));
  if (!buffer) {
    MFU_TRACE(kTraceError, "buffer NULL");
    return -1;
  }
  if (!out.Write(buffer, static_cast<int>(length))) return -1;
  return static_cast<int32_t>(length);
}

// The file starts with one byte that holds the codec id. set_codec_info turns the caller's codec
// into an id in _fileCodecId, and the two must agree: a file that starts with 7 opens only for
// PCMU.
int32_t ModuleFileUtility::InitPreEncodedReading(InStream& in, const CodecInst& codec) {
  uint8_t id = 0;
  const bool gotId = in.Read(&id, 1) == 1;
  if (set_codec_info(codec) != 0) {
    MFU_TRACE(kTraceError, "Pre-encoded file send codec mismatch!");
    return -1;
  }
  if (!gotId || id != _fileCodecId) {
    MFU_TRACE(kTraceError, "Pre-encoded file format codec mismatch!");
    return -1;
  }
  _isReading = true;
  return 0;
}

// Each frame is a 16-bit little-endian length followed by that many bytes, so the frame size can
// change from call to call. The return value is the payload without the length field.
int32_t ModuleFileUtility::ReadPreEncodedData(InStream& in, int8_t* buffer, uint32_t size) {
  MFU_TRACE(kTraceStream, "ModuleFileUtility::ReadPreEncodedData(in= %p, outData= %p, bufferSize= %lu)",
            static_cast<void*>(&in), static_cast<void*>(buffer), static_cast<unsigned long>(size));
  if (!buffer) {
    MFU_TRACE(kTraceError, "output buffer NULL");
    return -1;
  }
  if (!_isReading) {
    MFU_TRACE(kTraceError, "not currently reading!");
    return -1;
  }
  // The second pass starts over behind the id byte (a looping stream); a
  // file without one whole frame in a pass ends.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      uint8_t id = 0;
      if (in.Rewind() != 0 || in.Read(&id, 1) != 1) break;
    }
    uint8_t lengthBytes[2];
    // continue moves on to the second pass, which rewinds; in the second pass it leaves the loop
    // and the play ends.
    if (in.Read(lengthBytes, 2) != 2) continue;
    const uint32_t frameBytes = ReadLe16(lengthBytes);
    if (frameBytes > size) {
      MFU_TRACE(kTraceError, "buffer not large enough to read %u bytes of pre-encoded data!", frameBytes);
      return -1;
    }
    // A frame cut short by the end of the file is not handed out.
    if (in.Read(buffer, static_cast<int>(frameBytes)) == static_cast<int>(frameBytes))
      return static_cast<int32_t>(frameBytes);
  }
  _isReading = false;
  return -1;
}

int32_t ModuleFileUtility::InitPreEncodedWriting(OutStream& out, const CodecInst& codec) {
  if (set_codec_info(codec) != 0) {
    MFU_TRACE(kTraceError, "CodecInst not recognized!");
    return -1;
  }
  _isWriting = true;
  // The count starts at 1 for the id byte written below.
  _dataBytesWritten = 1;
  const uint8_t id = static_cast<uint8_t>(_fileCodecId);
  out.Write(&id, 1);
  return 0;
}

int32_t ModuleFileUtility::WritePreEncodedData(OutStream& out, const int8_t* buffer, uint32_t length) {
  MFU_TRACE(kTraceStream, "ModuleFileUtility::WritePreEncodedData(out= %p, inData= %p, dataLen= %lu)",
            static_cast<void*>(&out), static_cast<const void*>(buffer), static_cast<unsigned long>(length));
  if (!buffer) {
    MFU_TRACE(kTraceError, "buffer NULL");
    return -1;
  }
  // The length field has 16 bits: a longer frame would corrupt the file.
  if (length > 0xFFFF) {
    MFU_TRACE(kTraceError, "pre-encoded frame of %lu bytes too long!", static_cast<unsigned long>(length));
    return -1;
  }
  uint8_t lengthBytes[2];
  PutLe16(lengthBytes, length);
  if (!out.Write(lengthBytes, 2) || !out.Write(buffer, static_cast<int>(length))) return -1;
  _dataBytesWritten += length + 2;
  // The result includes the 2 bytes of the length field, unlike the other audio writers: 160 bytes
  // of payload return 162.
  return static_cast<int32_t>(length + 2);
}

// Opens the same file up to twice, with one reader for video and one for audio, so each stream
// advances on its own. When a step after the opening fails, the reader stays in its member with
// _isReading false, and the destructor releases it.
int32_t ModuleFileUtility::InitAviReading(const char* fileName, bool videoOnly, bool loop) {
  _isReading = false;
  delete _aviVideoIn;
  _aviVideoIn = new (std::nothrow) AviFile();
  if (!_aviVideoIn || _aviVideoIn->Open(AviFile::kVideo, fileName, loop) != 0) {
    Trace::Write(kTraceError, kTraceVideo, -1, "Unable to open AVI file (video)");
    delete _aviVideoIn;
    _aviVideoIn = nullptr;
    return -1;
  }
  AviStreamHeader videoHeader;
  AviBitmapHeader bitmap;
  uint8_t config[64];
  int32_t configSize = sizeof(config);
  if (_aviVideoIn->GetVideoFormat(videoHeader, bitmap, config, configSize) != 0) return -1;
  _videoCodec = VideoCodec();
  _videoCodec.width = static_cast<uint16_t>(videoHeader.right);
  _videoCodec.height = static_cast<uint16_t>(videoHeader.bottom);
  _videoCodec.maxFramerate = static_cast<uint8_t>(videoHeader.rate);
  if (bitmap.compression == MakeFourCc('I', '4', '2', '0')) {
    std::snprintf(_videoCodec.plName, sizeof(_videoCodec.plName), "I420");
    _videoCodec.codecType = kVideoCodecI420;
  } else if (bitmap.compression == MakeFourCc('V', 'P', '8', '0')) {
    std::snprintf(_videoCodec.plName, sizeof(_videoCodec.plName), "VP8");
    _videoCodec.codecType = kVideoCodecVP8;
  } else {
    return -1;
  }
  if (videoOnly) {
    _isReading = true;
    return 0;
  }
  delete _aviAudioIn;
  _aviAudioIn = new (std::nothrow) AviFile();
  if (!_aviAudioIn || _aviAudioIn->Open(AviFile::kAudio, fileName, loop) != 0) {
    Trace::Write(kTraceError, kTraceVideo, -1, "Unable to open AVI file (audio)");
    delete _aviAudioIn;
    _aviAudioIn = nullptr;
    return -1;
  }
  // The audio format goes through the same mapping as a WAV header, so codec_info works for AVI
  // files too.
  AviWaveFormat wave;
  if (_aviAudioIn->GetAudioFormat(wave) != 0 ||
      InitWavCodec(wave.samplesPerSec, wave.channels, wave.bitsPerSample, wave.formatTag) != 0)
    return -1;
  _isReading = true;
  return 0;
}

int32_t ModuleFileUtility::ReadAviAudioData(int8_t* buffer, uint32_t size) {
  if (!_aviAudioIn) {
    Trace::Write(kTraceError, kTraceVideo, -1, "AVI file not opened.");
    return -1;
  }
  // AviFile takes a signed length. Without the clamp a size above INT32_MAX would turn negative in
  // the cast.
  int32_t length = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
  if (_aviAudioIn->ReadAudio(reinterpret_cast<uint8_t*>(buffer), length) != 0) return -1;
  return length;
}

int32_t ModuleFileUtility::ReadAviVideoData(int8_t* buffer, uint32_t size) {
  if (!_aviVideoIn) {
    Trace::Write(kTraceError, kTraceVideo, -1, "AVI file not opened.");
    return -1;
  }
  int32_t length = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
  if (_aviVideoIn->ReadVideo(reinterpret_cast<uint8_t*>(buffer), length) != 0) return -1;
  return length;
}

// Describes the streams first and creates the file last, so an unsupported codec or rate is
// refused before Create is called.
int32_t ModuleFileUtility::InitAviWriting(const char* fileName, const CodecInst& codec, const VideoCodec& videoCodec,
                                          bool videoOnly) {
  _isWriting = false;
  delete _aviOut;
  _aviOut = new (std::nothrow) AviFile();
  if (!_aviOut) return -1;

  AviStreamHeader videoHeader;
  // A length of 7 takes in the terminator, so the match is exact and case matters, unlike in
  // SameName.
  if (std::strncmp(videoCodec.plName, "I420", 7) == 0) {
    videoHeader.handler = MakeFourCc('I', '4', '2', '0');
  } else if (std::strncmp(videoCodec.plName, "VP8", 7) == 0) {
    videoHeader.handler = MakeFourCc('V', 'P', '8', '0');
  } else {
    MFU_TRACE(kTraceError, "InitAviWriting() Codec not supported");
    return -1;
  }
  // The main header's time per frame divides by the frame rate.
  if (videoCodec.maxFramerate == 0) {
    MFU_TRACE(kTraceError, "InitAviWriting() video frame rate 0 not supported");
    return -1;
  }
  const uint32_t width = videoCodec.width, height = videoCodec.height;
  videoHeader.type = MakeFourCc('v', 'i', 'd', 's');
  videoHeader.scale = 1;
  videoHeader.rate = videoCodec.maxFramerate;
  // An I420 picture takes 12 bits per pixel: 640 x 480 gives 480 * 320 * 3 = 460800 bytes, the
  // same as sizeImage below. The VP8 stream gets the same figure.
  videoHeader.suggestedBufferSize = height * (width / 2) * 3;
  videoHeader.quality = 0xFFFFFFFF;
  // A sample size of 0 is the AVI way of saying that the samples vary in size.
  videoHeader.sampleSize = 0;
  videoHeader.right = static_cast<int16_t>(width);
  videoHeader.bottom = static_cast<int16_t>(height);
  AviBitmapHeader bitmap;
  bitmap.size = 40;
  bitmap.width = static_cast<int32_t>(width);
  bitmap.height = static_cast<int32_t>(height);
  bitmap.planes = 1;
  bitmap.bitCount = 12;
  bitmap.compression = videoHeader.handler;
  bitmap.sizeImage = width * height * 12 / 8;
  if (_aviOut->SetVideoStream(videoHeader, bitmap, nullptr, 0) != 0) return -1;

  if (!videoOnly) {
    AviStreamHeader audioHeader;
    AviWaveFormat wave;
    audioHeader.type = MakeFourCc('a', 'u', 'd', 's');
    audioHeader.scale = 1;
    audioHeader.quality = 0xFFFFFFFF;
    wave.channels = 1;
    if (std::strncmp(codec.plname, "PCMU", 4) == 0 || std::strncmp(codec.plname, "PCMA", 4) == 0) {
      audioHeader.rate = 8000;
      audioHeader.suggestedBufferSize = 80;
      audioHeader.sampleSize = 1;
      // The fourth letter tells the two names apart: PCMU gets tag 7, PCMA gets tag 6.
      wave.formatTag = codec.plname[3] == 'U' ? 7 : 6;
      wave.samplesPerSec = 8000;
      wave.avgBytesPerSec = 8000;
      wave.blockAlign = 1;
      wave.bitsPerSample = 8;
    } else if (std::strncmp(codec.plname, "L16", 3) == 0) {
      // For 16000 Hz this gives 320 bytes per 10 ms and 32000 bytes per second. A rate
      // InitWavCodec does not know fails below.
      const uint32_t rate = static_cast<uint32_t>(codec.plfreq);
      audioHeader.rate = rate;
      audioHeader.suggestedBufferSize = rate / 100 * 2;
      audioHeader.sampleSize = 2;
      wave.formatTag = 1;
      wave.samplesPerSec = rate;
      wave.avgBytesPerSec = rate * 2;
      wave.blockAlign = 2;
      wave.bitsPerSample = 16;
    } else {
      return -1;
    }
    if (_aviOut->SetAudioStream(audioHeader, wave) != 0 ||
        InitWavCodec(wave.samplesPerSec, wave.channels, wave.bitsPerSample, wave.formatTag) != 0)
      return -1;
  }
  // A file that cannot be created fails at the first chunk written, which
  // ends the recording.
  _aviOut->Create(fileName);
  _isWriting = true;
  return 0;
}

int32_t ModuleFileUtility::WriteAviAudioData(const int8_t* buffer, uint32_t length) {
  if (!_aviOut) {
    MFU_TRACE(kTraceError, "AVI file not initialized");
    return -1;
  }
  if (length > INT32_MAX) return -1;
  return _aviOut->WriteAudioChunk(reinterpret_cast<const uint8_t*>(buffer), static_cast<int32_t>(length));
}

int32_t ModuleFileUtility::WriteAviVideoData(const int8_t* buffer, uint32_t length) {
  if (!_aviOut) {
    MFU_TRACE(kTraceError, "AVI file not initialized");
    return -1;
  }
  if (length > INT32_MAX) return -1;
  return _aviOut->WriteVideoChunk(reinterpret_cast<const uint8_t*>(buffer), static_cast<int32_t>(length));
}

// Goes by the flags and not by the pointers, so it must run while _isReading or _isWriting is
// still set. The pointers are cleared, which makes a second call harmless.
int32_t ModuleFileUtility::CloseAviFiles() {
  if (_isReading) {
    delete _aviAudioIn;
    _aviAudioIn = nullptr;
    delete _aviVideoIn;
    _aviVideoIn = nullptr;
  }
  if (_isWriting) {
    delete _aviOut;  // finishes the file
    _aviOut = nullptr;
  }
  return 0;
}

int32_t ModuleFileUtility::VideoCodecInst(VideoCodec& codec) const {
  MFU_TRACE(kTraceStream, "ModuleFileUtility::CodecInst(codecInst= %p)", static_cast<void*>(&codec));
  if (!_isReading) {
    MFU_TRACE(kTraceError, "CodecInst: not currently reading audio file!");
    return -1;
  }
  codec = _videoCodec;
  return 0;
}

// Maps a codec to the id that pre-encoded files carry in their first byte, so renumbering would
// make existing files unreadable. For some codecs the rate or packet size must match as well: isac
// at 16000 Hz is 1, at 48000 Hz it has no id. A failure leaves _codecInfo unchanged but
// _fileCodecId at 0.
int32_t ModuleFileUtility::set_codec_info(const CodecInst& codec) {
  _fileCodecId = 0;
  const char* name = codec.plname;
  if (SameName(name, "isac")) {
    if (codec.plfreq == 16000) _fileCodecId = 1;
    if (codec.plfreq == 32000) _fileCodecId = 2;
  } else if (SameName(name, "L16")) {
    if (codec.plfreq == 8000) _fileCodecId = 4;
    if (codec.plfreq == 16000) _fileCodecId = 5;
    if (codec.plfreq == 32000) _fileCodecId = 6;
  } else if (SameName(name, "PCMU")) {
    _fileCodecId = 7;
  } else if (SameName(name, "PCMA")) {
    _fileCodecId = 8;
  } else if (SameName(name, "ilbc")) {
    if (codec.pacsize == 160) _fileCodecId = 9;
    if (codec.pacsize == 240) _fileCodecId = 10;
  } else if (SameName(name, "G722")) {
    _fileCodecId = 11;
  } else if (SameName(name, "G729")) {
    _fileCodecId = 20;
  }
  if (_fileCodecId == 0) return -1;
  _codecInfo = codec;
  return 0;
}

int32_t ModuleFileUtility::codec_info(CodecInst& codec) const {
  MFU_TRACE(kTraceStream, "ModuleFileUtility::codec_info(codecInst= %p)", static_cast<void*>(&codec));
  if (!_isReading && !_isWriting) {
    MFU_TRACE(kTraceError, "CodecInst: not currently reading audio file!");
    return -1;
  }
  codec = _codecInfo;
  return 0;
}

// The position moves in whole blocks and falls back to the start point when a file loops.
uint32_t ModuleFileUtility::PlayoutPosition() const {
  MFU_TRACE(kTraceStream, "ModuleFileUtility::PlayoutPosition()");
  return _isReading ? _positionMs : 0;
}

// Returns -1 for a null name and for a file that cannot be opened or measured; a failed ftell
// yields the same -1.
int64_t ModuleFileUtility::FileBytes(const char* fileName) {
  if (!fileName) return -1;
  std::FILE* file = std::fopen(fileName, "rb");
  if (!file) return -1;
  int64_t bytes = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) bytes = std::ftell(file);
  std::fclose(file);
  return bytes;
}

// Estimates the length from the file size, without reading through the audio. It shares
// ReadWavHeader and ReadCompressedHeader with playing and overwrites the members they set, so it
// should not be called on an object that is in the middle of a play.
int32_t ModuleFileUtility::FileDurationMs(const char* fileName, int32_t format) {
  if (!fileName) {
    MFU_TRACE(kTraceError, "filename NULL");
    return -1;
  }
  const int64_t size = FileBytes(fileName);
  if (size < 0) {
    MFU_TRACE(kTraceError, "failed to retrieve file size with stat!");
    return -1;
  }
  FileWrapper* in = FileWrapper::Create();
  if (!in) {
    MFU_TRACE(kTraceMemory, "failed to create InStream object!");
    return -1;
  }
  if (in->OpenFile(fileName, true, false, false) != 0) {
    delete in;
    MFU_TRACE(kTraceError, "failed to open file %s!", fileName);
    return -1;
  }
  int64_t ms = -1;
  switch (format) {
    case kFileFormatWavFile:
      // Gives ReadWavHeader the real size, so a data chunk that reaches beyond the end of the file
      // is refused.
      _inputFileBytes = size;
      if (ReadWavHeader(*in) != 0) {
        MFU_TRACE(kTraceError, "failed to read WAV file header!");
      } else {
        // The 44-byte header of the files this module writes is assumed.
        const int64_t audio = size > kWavHeaderBytes ? size - kWavHeaderBytes : 0;
        // The header check demands at least 1000 bytes per second, so the divisor is at least 1. A
        // file of 32044 bytes at 16000 bytes per second gives 32000 / 16 = 2000 ms.
        ms = audio / (_wavFormat.avgBytesPerSec / 1000);
      }
      break;
    case kFileFormatCompressedFile:
      // The header line counts as audio.
      if (ReadCompressedHeader(*in) && std::strcmp(_compressedLine, kIlbc20Line) == 0) {
        // A 20 ms frame has 38 bytes or 304 bits, so ms = size * 8 * 20 / 304: 380 bytes are 200
        // ms. The 30 ms case below works the same way with 400 bits, and 500 bytes are 300 ms.
        ms = size * 160 / 304;
      } else if (std::strcmp(_compressedLine, kIlbc30Line) == 0) {
        ms = size * 240 / 400;
      } else {
        MFU_TRACE(kTraceError, "cannot determine duration of Pre-Encoded file!");
      }
      break;
    case kFileFormatPreencodedFile:
      MFU_TRACE(kTraceError, "cannot determine duration of Pre-Encoded file!");
      break;
    // 16-bit samples take 32 bytes per ms at 16 kHz and 16 bytes per ms at 8 kHz.
    case kFileFormatPcm16kHzFile: ms = size / 32; break;
    case kFileFormatPcm8kHzFile: ms = size / 16; break;
    default: MFU_TRACE(kTraceError, "unsupported file format %d!", format); break;
  }
  in->CloseFile();
  delete in;
  // Very large files are capped, since the cast could otherwise turn the result negative and make
  // it look like a failure.
  if (ms > INT32_MAX) ms = INT32_MAX;
  return static_cast<int32_t>(ms);
}

}  // namespace vox

#undef MFU_TRACE
