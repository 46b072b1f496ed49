// AVI files (RIFF form "AVI ") with at most one video stream (I420 or VP8
// frames) and one audio stream (16-bit linear PCM, A-law or mu-law).
//
// Writing: SetVideoStream / SetAudioStream, Create, one chunk per
// WriteVideoChunk / WriteAudioChunk, and Close, which completes the sizes,
// the frame counts and the index; until then the file is not a valid AVI.
// The header lists take a fixed space, so the first data chunk always
// starts at offset 2048.
//
// Reading: Open as a video or an audio reader; each read returns the next
// chunk of that stream only. A looping reader starts again at the first
// chunk behind "movi" when it reaches the end of the file.
//
// Every public operation holds the object's lock.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

namespace vox {

class CriticalSection;

// Little-endian four-character code.
constexpr uint32_t MakeFourCc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

// "avih" content, 56 bytes in the file.
struct AviMainHeader {
  uint32_t microSecPerFrame = 0;
  uint32_t maxBytesPerSec = 0;
  uint32_t paddingGranularity = 0;
  uint32_t flags = 0;
  uint32_t totalFrames = 0;
  uint32_t initialFrames = 0;
  uint32_t streams = 0;
  uint32_t suggestedBufferSize = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t reserved[4] = {};
};

// "strh" content, 56 bytes in the file.
struct AviStreamHeader {
  uint32_t type = 0;     // "vids", "auds", ...
  uint32_t handler = 0;  // "I420", "VP80", or 0
  uint32_t flags = 0;
  uint16_t priority = 0;
  uint16_t language = 0;
  uint32_t initialFrames = 0;
  uint32_t scale = 0;
  uint32_t rate = 0;
  uint32_t start = 0;
  uint32_t length = 0;  // chunks of the stream
  uint32_t suggestedBufferSize = 0;
  uint32_t quality = 0;
  uint32_t sampleSize = 0;
  int16_t left = 0, top = 0, right = 0, bottom = 0;
};

// Video "strf" content, 40 bytes in the file.
struct AviBitmapHeader {
  uint32_t size = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint16_t planes = 0;
  uint16_t bitCount = 0;
  uint32_t compression = 0;
  uint32_t sizeImage = 0;
  int32_t xPelsPerMeter = 0;
  int32_t yPelsPerMeter = 0;
  uint32_t clrUsed = 0;
  uint32_t clrImportant = 0;
};

// Audio "strf" content, 18 bytes as written (16 or more as read).
struct AviWaveFormat {
  uint16_t formatTag = 0;
  uint16_t channels = 0;
  uint32_t samplesPerSec = 0;
  uint32_t avgBytesPerSec = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
  uint16_t extraSize = 0;
};

class AviFile {
 public:
  enum StreamKind : int32_t { kAudio = 0, kVideo = 1 };

  // Main header flags.
  static constexpr uint32_t kHasIndex = 0x10;
  static constexpr uint32_t kMustUseIndex = 0x20;
  static constexpr uint32_t kIsInterleaved = 0x100;
  static constexpr uint32_t kTrustChunkType = 0x800;
  static constexpr uint32_t kWasCaptureFile = 0x10000;

  // Offset of the first data chunk in a written file.
  static constexpr int32_t kMoviDataOffset = 2048;
  // Largest file written: offsets and sizes stay within 31 bits.
  static constexpr int64_t kMaxFileBytes = INT32_MAX;

  AviFile();
  ~AviFile();
  AviFile(const AviFile&) = delete;
  AviFile& operator=(const AviFile&) = delete;

  // Writing. Both refuse (-1) on a reader or a file already created. A
  // configuration of length > 0 is copied.
  int32_t SetVideoStream(const AviStreamHeader& header, const AviBitmapHeader& format, const uint8_t* config,
                         int32_t configLength);
  int32_t SetAudioStream(const AviStreamHeader& header, const AviWaveFormat& format);
  // Creates the file (UTF-8 name) and writes everything up to the first
  // data chunk.
  int32_t Create(const char* fileName);
  // Bytes written for the chunk (8 + length + pad when all writes succeed),
  // or -1.
  int32_t WriteAudioChunk(const uint8_t* data, int32_t length);
  int32_t WriteVideoChunk(const uint8_t* data, int32_t length);

  // Reading (kind: kAudio or kVideo).
  int32_t Open(int32_t kind, const char* fileName, bool loop);
  // The next chunk of the stream into buffer; size: the buffer's size on
  // entry, the chunk's size on return (0 on failure).
  int32_t ReadAudio(uint8_t* buffer, int32_t& size);
  int32_t ReadVideo(uint8_t* buffer, int32_t& size);
  // configSize: the buffer's size on entry, the configuration's length on
  // return (0 when it does not fit).
  int32_t GetVideoFormat(AviStreamHeader& header, AviBitmapHeader& format, uint8_t* config, int32_t& configSize);
  int32_t GetAudioFormat(AviWaveFormat& format);

  // Finishes a written file or closes a read one; back to the empty state.
  int32_t Close();

 private:
  struct IndexEntry {
    uint32_t id;
    uint32_t flags;
    uint32_t offset;  // of the chunk's id, from the "movi" fourcc
    uint32_t size;
  };

  void CloseLocked();
  void ResetFields();
  int32_t WriteChunk(uint32_t id, const uint8_t* data, int32_t length);

  // Writing helpers: each adds the bytes written to _writeOffset and
  // returns them.
  int32_t PutBytes(const void* data, size_t length);
  int32_t PutLE16(uint32_t value);
  int32_t PutLE32(uint32_t value);
  int32_t PutZeros(size_t count);
  // Completes the size field that ends at sizePos with the bytes written
  // behind it; returns that size, or -1 when the position is lost.
  int32_t CompleteSize(int64_t sizePos);
  // Writes a 32-bit value at offset and returns to the current position.
  void PutLE32At(int64_t offset, uint32_t value);
  void PutMainHeader();
  void PutStreamHeader(const AviStreamHeader& header, int64_t& lengthPos);
  void PutVideoStreamList();
  void PutAudioStreamList();
  void PutStreamName();
  // Bytes of the "hdrl" list behind its size field for the configured
  // streams.
  int64_t HeaderListBytes() const;

  // Reading helpers: each counts the bytes in _readOffset; false at the
  // end of the file.
  bool GetBytes(void* data, size_t length);
  bool GetLE16(uint16_t& value);
  bool GetLE32(uint32_t& value);
  // Moves to offset (not beyond the end of the file).
  bool SeekTo(int64_t offset);
  // Moves behind the chunk of size bytes at start and its pad byte; false
  // when the chunk runs past end.
  bool EndChunk(int64_t start, uint32_t size, int64_t end);
  // The same for the chunk at the read position.
  bool SkipChunk(uint32_t size, int64_t end);
  int32_t OpenLocked(const char* fileName);
  bool ReadMainHeader(int64_t listEnd);
  bool ReadStreamList(int64_t headerListEnd);
  bool ReadVideoFormat(int64_t listEnd);
  bool ReadAudioFormat(int64_t listEnd);
  // strn/strd and other sub-chunks up to the end of a stream list.
  bool ReadStreamExtras(int64_t listEnd, char* name, uint8_t* config, int32_t* configSize);
  int32_t ReadMoviSubChunk(uint8_t* buffer, int32_t& size, uint32_t id, uint32_t id2);

  CriticalSection* _fileLock;
  std::FILE* _stream = nullptr;
  AviMainHeader _mainHeader;
  AviStreamHeader _videoHeader;
  AviStreamHeader _audioHeader;
  AviBitmapHeader _bitmapInfo;
  AviWaveFormat _waveFormat;
  uint8_t _videoConfig[64] = {};
  int32_t _videoConfigSize = 0;
  char _videoName[32] = {};
  uint8_t _audioConfig[64] = {};
  int32_t _audioConfigSize = 0;
  char _audioName[32] = {};
  int32_t _videoStreamIndex = 0;
  int32_t _audioStreamIndex = 0;
  int32_t _streamsTaken = 0;
  int64_t _readOffset = 0;
  int64_t _fileBytes = 0;  // size of the file being read
  int64_t _moviDataStart = 0;
  int32_t _chunksRead = 0;
  int32_t _videoChunksWritten = 0;
  int32_t _audioChunksWritten = 0;
  bool _readOpen = false;
  int32_t _readKind = kAudio;
  bool _looping = false;
  int64_t _writeOffset = 0;
  int64_t _riffSizePos = 0;
  int64_t _moviSizePos = 0;
  int64_t _totalFramesPos = 0;
  int64_t _videoLengthPos = 0;
  int64_t _audioLengthPos = 0;
  int64_t _moviOffset = 0;
  bool _hasAudio = false;
  bool _hasVideo = false;
  int32_t _fileMode = 0;  // 0 none, 1 reading, 2 writing
  std::vector<uint8_t> _extraConfig;
  uint32_t _videoChunkId = 0;
  uint32_t _audioChunkId = 0;
  bool _isCreated = false;
  std::vector<IndexEntry> _index;
};

}  // namespace vox
