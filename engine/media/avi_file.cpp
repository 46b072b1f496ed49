/*
 * Writes and reads AVI files (RIFF containers) holding at most one video and one audio stream. To
 * write, the stream formats are set first, Create lays out the headers and starts the movi list,
 * chunks are appended, and Close fills in the sizes and counts and adds the index. To read, Open
 * parses the headers up to the movi data, after which each read scans forward for the next chunk
 * of the chosen stream. One object does one of these at a time: the mode is 0 when idle, 1 for
 * reading and 2 for writing, and only Close brings it back to 0. Public calls hold one lock
 * throughout, and the helpers below them rely on it being held.
 */
#include "engine/media/avi_file.h"

#include <algorithm>
#include <cstring>

#include "engine/voice/critical_section.h"
#include "engine/voice/trace.h"

#define AVI_TRACE(level, ...) Trace::Write(level, kTraceVideo, -1, __VA_ARGS__)

namespace vox {

namespace {

constexpr uint32_t kRiff = MakeFourCc('R', 'I', 'F', 'F');
constexpr uint32_t kAviForm = MakeFourCc('A', 'V', 'I', ' ');
constexpr uint32_t kList = MakeFourCc('L', 'I', 'S', 'T');
constexpr uint32_t kHdrl = MakeFourCc('h', 'd', 'r', 'l');
constexpr uint32_t kAvih = MakeFourCc('a', 'v', 'i', 'h');
constexpr uint32_t kStrl = MakeFourCc('s', 't', 'r', 'l');
constexpr uint32_t kStrh = MakeFourCc('s', 't', 'r', 'h');
constexpr uint32_t kStrf = MakeFourCc('s', 't', 'r', 'f');
constexpr uint32_t kStrd = MakeFourCc('s', 't', 'r', 'd');
constexpr uint32_t kStrn = MakeFourCc('s', 't', 'r', 'n');
constexpr uint32_t kVids = MakeFourCc('v', 'i', 'd', 's');
constexpr uint32_t kAuds = MakeFourCc('a', 'u', 'd', 's');
constexpr uint32_t kJunk = MakeFourCc('J', 'U', 'N', 'K');
constexpr uint32_t kMovi = MakeFourCc('m', 'o', 'v', 'i');
constexpr uint32_t kIdx1 = MakeFourCc('i', 'd', 'x', '1');
constexpr uint32_t kI420 = MakeFourCc('I', '4', '2', '0');
constexpr uint32_t kM4S2 = MakeFourCc('M', '4', 'S', '2');

// Sizes as stored in the file, not sizeof of the structs. The parsers' byte offsets, the Put
// functions and HeaderListBytes all depend on them, so a change to a stored field has to be made
// in each.
constexpr size_t kMainHeaderBytes = 56;
constexpr size_t kStreamHeaderBytes = 56;
constexpr size_t kBitmapHeaderBytes = 40;
constexpr size_t kWaveFormatBytes = 16;  // without the extra size
constexpr size_t kWaveFormatExBytes = 18;
// "hdrl" list and "JUNK" together fill the space up to the movi list.
constexpr int64_t kHeaderSpace = 2008;
// The stream name: the text, zero-terminated and zero-filled to 12 bytes.
constexpr char kStreamName[] = "Vox.avi ";
constexpr uint32_t kStreamNameBytes = 12;
// Counts the terminating zero, so the longest accepted name has 1023 characters.
constexpr size_t kMaxFileNameBytes = 1024;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would
// overflow an int. The result does not depend on the machine's byte order: the bytes 44 ac 00 00
// give 44100.
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Needs 56 readable bytes: ten 32-bit fields and four reserved ones. Callers with a shorter chunk
// pass a zero-filled buffer, so missing fields come out as 0.
AviMainHeader ParseMainHeader(const uint8_t* p) {
  AviMainHeader h;
  h.microSecPerFrame = Le32(p);
  h.maxBytesPerSec = Le32(p + 4);
  h.paddingGranularity = Le32(p + 8);
  h.flags = Le32(p + 12);
  h.totalFrames = Le32(p + 16);
  h.initialFrames = Le32(p + 20);
  h.streams = Le32(p + 24);
  h.suggestedBufferSize = Le32(p + 28);
  h.width = Le32(p + 32);
  h.height = Le32(p + 36);
  for (int i = 0; i < 4; ++i) h.reserved[i] = Le32(p + 40 + 4 * i);
  return h;
}

// Needs 56 readable bytes. The frame rectangle at the end is four signed 16-bit values, hence the
// casts: the bytes ff ff mean -1, not 65535.
AviStreamHeader ParseStreamHeader(const uint8_t* p) {
  AviStreamHeader h;
  h.type = Le32(p);
  h.handler = Le32(p + 4);
  h.flags = Le32(p + 8);
  h.priority = Le16(p + 12);
  h.language = Le16(p + 14);
  h.initialFrames = Le32(p + 16);
  h.scale = Le32(p + 20);
  h.rate = Le32(p + 24);
  h.start = Le32(p + 28);
  h.length = Le32(p + 32);
  h.suggestedBufferSize = Le32(p + 36);
  h.quality = Le32(p + 40);
  h.sampleSize = Le32(p + 44);
  h.left = static_cast<int16_t>(Le16(p + 48));
  h.top = static_cast<int16_t>(Le16(p + 50));
  h.right = static_cast<int16_t>(Le16(p + 52));
  h.bottom = static_cast<int16_t>(Le16(p + 54));
  return h;
}

// Needs 40 readable bytes. Width and height are signed in this format, where a negative height
// marks a top-down picture, so they must not be kept as unsigned values.
AviBitmapHeader ParseBitmapHeader(const uint8_t* p) {
  AviBitmapHeader h;
  h.size = Le32(p);
  h.width = static_cast<int32_t>(Le32(p + 4));
  h.height = static_cast<int32_t>(Le32(p + 8));
  h.planes = Le16(p + 12);
  h.bitCount = Le16(p + 14);
  h.compression = Le32(p + 16);
  h.sizeImage = Le32(p + 20);
  h.xPelsPerMeter = static_cast<int32_t>(Le32(p + 24));
  h.yPelsPerMeter = static_cast<int32_t>(Le32(p + 28));
  h.clrUsed = Le32(p + 32);
  h.clrImportant = Le32(p + 36);
  return h;
}

// The chunk id of a stream read: the second character is the stream's
// number (1 or 2; any other number keeps '0').
uint32_t StreamChunkId(int32_t streamIndex, char c, char d) {
  // The index counts from 0, so a second stream's audio is looked up as "01wb" and a first
  // stream's video as "00dc" or "00db".
  const char digit = streamIndex == 1 ? '1' : streamIndex == 2 ? '2' : '0';
  return MakeFourCc('0', digit, c, d);
}

}  // namespace

AviFile::AviFile() : _fileLock(CriticalSection::Create()) {}

// Close takes the lock itself, so the lock can be deleted only after it has returned. Destroying
// an object that is still writing therefore also finishes the file.
AviFile::~AviFile() {
  Close();
  delete _fileLock;
}

// Puts every field back to the idle state so the object can be used again. It only forgets the
// stream pointer, so the caller must have closed the stream first or the handle leaks.
void AviFile::ResetFields() {
  _stream = nullptr;
  _mainHeader = AviMainHeader();
  _videoHeader = AviStreamHeader();
  _audioHeader = AviStreamHeader();
  _bitmapInfo = AviBitmapHeader();
  _waveFormat = AviWaveFormat();
  std::memset(_videoConfig, 0, sizeof(_videoConfig));
  _videoConfigSize = 0;
  std::memset(_videoName, 0, sizeof(_videoName));
  std::memset(_audioConfig, 0, sizeof(_audioConfig));
  _audioConfigSize = 0;
  std::memset(_audioName, 0, sizeof(_audioName));
  _videoStreamIndex = 0;
  _audioStreamIndex = 0;
  _streamsTaken = 0;
  _readOffset = 0;
  _fileBytes = 0;
  _moviDataStart = 0;
  _chunksRead = 0;
  _videoChunksWritten = 0;
  _audioChunksWritten = 0;
  _readOpen = false;
  _readKind = kAudio;
  _looping = false;
  _writeOffset = 0;
  _riffSizePos = 0;
  _moviSizePos = 0;
  _totalFramesPos = 0;
  _videoLengthPos = 0;
  _audioLengthPos = 0;
  _moviOffset = 0;
  _hasAudio = false;
  _hasVideo = false;
  _fileMode = 0;
  _extraConfig.clear();
  _extraConfig.shrink_to_fit();
  _videoChunkId = 0;
  _audioChunkId = 0;
  _isCreated = false;
  _index.clear();
  _index.shrink_to_fit();
}

// ---- writing ----

int32_t AviFile::SetVideoStream(const AviStreamHeader& header, const AviBitmapHeader& format, const uint8_t* config,
                                int32_t configLength) {
  ScopedLock lock(_fileLock);
  // Refused while reading and once the file exists, since the headers are already on disk by then.
  // Entering mode 2 here is what makes Create possible and blocks Open until Close.
  if (_fileMode == 1 || _isCreated) return -1;
  _fileMode = 2;
  _hasVideo = true;
  _videoHeader = header;
  _bitmapInfo = format;
  if (config && configLength > 0) _extraConfig.assign(config, config + configLength);
  return 0;
}

int32_t AviFile::SetAudioStream(const AviStreamHeader& header, const AviWaveFormat& format) {
  ScopedLock lock(_fileLock);
  // Same rule as for the video stream. The two may be set in either order, because Create always
  // writes the video list first.
  if (_fileMode == 1 || _isCreated) return -1;
  _fileMode = 2;
  _hasAudio = true;
  _audioHeader = header;
  _waveFormat = format;
  return 0;
}

// Returns the bytes actually accepted, which may be fewer than asked for. _writeOffset grows by
// that count alone, which lets Create detect any short header write with one comparison at the end
// instead of testing every call.
int32_t AviFile::PutBytes(const void* data, size_t length) {
  if (!_stream || length == 0) return 0;
  const size_t n = std::fwrite(data, 1, length, _stream);
  _writeOffset += static_cast<int64_t>(n);
  return static_cast<int32_t>(n);
}

int32_t AviFile::PutLE16(uint32_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return PutBytes(b, 2);
}

int32_t AviFile::PutLE32(uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return PutBytes(b, 4);
}

// Writes in pieces of up to 256 bytes: 1796 zeros take seven full pieces and one of 4.
int32_t AviFile::PutZeros(size_t count) {
  static const uint8_t kZeros[256] = {};
  int32_t written = 0;
  while (count > 0) {
    const size_t step = std::min(count, sizeof(kZeros));
    written += PutBytes(kZeros, step);
    count -= step;
  }
  return written;
}

// Patches a field in place and returns to where writing stood, so appending can go on. It bypasses
// PutBytes because overwritten bytes must not count in _writeOffset.
void AviFile::PutLE32At(int64_t offset, uint32_t value) {
  const long current = std::ftell(_stream);
  if (current < 0 || std::fseek(_stream, static_cast<long>(offset), SEEK_SET) != 0) return;
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  std::fwrite(b, 1, 4, _stream);
  std::fseek(_stream, current, SEEK_SET);
}

// Finishes a chunk or list whose size was first written as 0. sizePos is the position just behind
// the size field, so the size is everything written since then and the field itself lies at
// sizePos - 4. For a list this includes the four-character type. Returns the size, or -1 when the
// position cannot be read or set.
int32_t AviFile::CompleteSize(int64_t sizePos) {
  const long current = std::ftell(_stream);
  if (current < 0) return -1;
  const int64_t size = current - sizePos;
  if (std::fseek(_stream, static_cast<long>(sizePos - 4), SEEK_SET) != 0) return -1;
  const uint8_t b[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                        static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 24)};
  std::fwrite(b, 1, 4, _stream);
  if (std::fseek(_stream, current, SEEK_SET) != 0) return -1;
  return static_cast<int32_t>(size);
}

// Predicts the size that Create will later measure for the "hdrl" list, so that an oversized one
// is refused before a file is opened. Uncompressed video without configuration gives 68 + 144 =
// 212 bytes, and audio adds 122 for a total of 334. It must stay in step with PutMainHeader and
// the two stream list functions.
int64_t AviFile::HeaderListBytes() const {
  int64_t bytes = 4 + 8 + kMainHeaderBytes;  // "hdrl", "avih"
  const int64_t config = static_cast<int64_t>(_extraConfig.size());
  if (_hasVideo) {
    const bool m4s2 = _videoHeader.handler == kM4S2;
    // For M4S2 the configuration is part of the format chunk; for other codecs it gets an "strd"
    // chunk of its own. Both places count the pad byte of an odd length.
    const int64_t strf = kBitmapHeaderBytes + (m4s2 ? config : 0);
    bytes += 12 + 8 + kStreamHeaderBytes + 8 + strf + (strf & 1);
    if (config > 0 && !m4s2) bytes += 8 + config + (config & 1);
    bytes += 8 + kStreamNameBytes;
  }
  if (_hasAudio) bytes += 12 + 8 + kStreamHeaderBytes + 8 + kWaveFormatExBytes + 8 + kStreamNameBytes;
  return bytes;
}

void AviFile::PutMainHeader() {
  _mainHeader = AviMainHeader();
  if (_hasVideo) {
    const uint32_t scale = _videoHeader.scale == 0 ? 1 : _videoHeader.scale;
    // Both divisions are integer ones: a rate of 30000 with a scale of 1001 gives 29 frames per
    // second and so 34482 microseconds. A quotient of 0 would divide by zero here, which is why
    // Create turns it away first.
    _mainHeader.microSecPerFrame = 1000000u / (_videoHeader.rate / scale);  // rate checked by Create
    _mainHeader.suggestedBufferSize = _videoHeader.suggestedBufferSize;
    _mainHeader.width = static_cast<uint32_t>(_videoHeader.right - _videoHeader.left);
    _mainHeader.height = static_cast<uint32_t>(_videoHeader.bottom - _videoHeader.top);
  }
  const bool both = _hasVideo && _hasAudio;
  _mainHeader.flags = kHasIndex | kTrustChunkType | kWasCaptureFile | (both ? kIsInterleaved : 0);
  _mainHeader.streams = both ? 2 : 1;

  PutLE32(kAvih);
  PutLE32(0);
  const long sizePos = std::ftell(_stream);
  PutLE32(_mainHeader.microSecPerFrame);
  PutLE32(_mainHeader.maxBytesPerSec);
  PutLE32(_mainHeader.paddingGranularity);
  PutLE32(_mainHeader.flags);
  // The frame count is not known yet, so its place is kept for Close to fill in.
  _totalFramesPos = std::ftell(_stream);
  PutLE32(_mainHeader.totalFrames);
  PutLE32(_mainHeader.initialFrames);
  PutLE32(_mainHeader.streams);
  PutLE32(_mainHeader.suggestedBufferSize);
  PutLE32(_mainHeader.width);
  PutLE32(_mainHeader.height);
  for (uint32_t reserved : _mainHeader.reserved) PutLE32(reserved);
  CompleteSize(sizePos);
}

// lengthPos receives the place of the stream's length field. The length written now is the
// caller's, and Close replaces it with the number of chunks written.
void AviFile::PutStreamHeader(const AviStreamHeader& h, int64_t& lengthPos) {
  PutLE32(kStrh);
  PutLE32(0);
  const long sizePos = std::ftell(_stream);
  PutLE32(h.type);
  PutLE32(h.handler);
  PutLE32(h.flags);
  PutLE16(h.priority);
  PutLE16(h.language);
  PutLE32(h.initialFrames);
  PutLE32(h.scale);
  PutLE32(h.rate);
  PutLE32(h.start);
  lengthPos = std::ftell(_stream);
  PutLE32(h.length);
  PutLE32(h.suggestedBufferSize);
  PutLE32(h.quality);
  PutLE32(h.sampleSize);
  PutLE16(static_cast<uint16_t>(h.left));
  PutLE16(static_cast<uint16_t>(h.top));
  PutLE16(static_cast<uint16_t>(h.right));
  PutLE16(static_cast<uint16_t>(h.bottom));
  CompleteSize(sizePos);
}

void AviFile::PutStreamName() {
  PutLE32(kStrn);
  PutLE32(0);
  const long sizePos = std::ftell(_stream);
  PutBytes(kStreamName, sizeof(kStreamName) - 1);
  // The text is 8 bytes long, so 4 zeros follow and the chunk size is 12, as HeaderListBytes
  // assumes.
  PutZeros(kStreamNameBytes - (sizeof(kStreamName) - 1));
  CompleteSize(sizePos);
}

// Writes the "strl" list in the order that ReadStreamList expects: stream header, format, then the
// optional configuration and the name. The outer size is completed last so that it covers all of
// them.
void AviFile::PutVideoStreamList() {
  PutLE32(kList);
  PutLE32(0);
  const long listSizePos = std::ftell(_stream);
  PutLE32(kStrl);
  PutStreamHeader(_videoHeader, _videoLengthPos);

  const bool m4s2 = _videoHeader.handler == kM4S2;
  PutLE32(kStrf);
  PutLE32(0);
  long sizePos = std::ftell(_stream);
  const AviBitmapHeader& b = _bitmapInfo;
  PutLE32(b.size);
  PutLE32(static_cast<uint32_t>(b.width));
  PutLE32(static_cast<uint32_t>(b.height));
  PutLE16(b.planes);
  PutLE16(b.bitCount);
  PutLE32(b.compression);
  PutLE32(b.sizeImage);
  PutLE32(static_cast<uint32_t>(b.xPelsPerMeter));
  PutLE32(static_cast<uint32_t>(b.yPelsPerMeter));
  PutLE32(b.clrUsed);
  PutLE32(b.clrImportant);
  if (m4s2) PutBytes(_extraConfig.data(), _extraConfig.size());
  // Chunks of odd size keep the RIFF word alignment with a pad byte.
  if (CompleteSize(sizePos) & 1) PutZeros(1);

  // The pad byte goes in after the size is completed, so it is not counted in this chunk's size
  // but is counted in the enclosing list's.
  if (!_extraConfig.empty() && !m4s2) {
    PutLE32(kStrd);
    PutLE32(0);
    sizePos = std::ftell(_stream);
    PutBytes(_extraConfig.data(), _extraConfig.size());
    if (CompleteSize(sizePos) & 1) PutZeros(1);
  }
  PutStreamName();
  CompleteSize(listSizePos);
}

void AviFile::PutAudioStreamList() {
  PutLE32(kList);
  PutLE32(0);
  const long listSizePos = std::ftell(_stream);
  PutLE32(kStrl);
  PutStreamHeader(_audioHeader, _audioLengthPos);

  PutLE32(kStrf);
  PutLE32(0);
  const long sizePos = std::ftell(_stream);
  const AviWaveFormat& w = _waveFormat;
  PutLE16(w.formatTag);
  PutLE16(w.channels);
  PutLE32(w.samplesPerSec);
  PutLE32(w.avgBytesPerSec);
  PutLE16(w.blockAlign);
  PutLE16(w.bitsPerSample);
  // This field makes the format chunk 18 bytes rather than 16. No extra bytes follow it.
  PutLE16(w.extraSize);
  CompleteSize(sizePos);
  PutStreamName();
  CompleteSize(listSizePos);
}

// Writes everything up to the first chunk position. The fixed layout is 12 bytes of RIFF header, 8
// + 2008 + 8 for the header list and JUNK together, and 12 for the start of the movi list, which
// is 2048 bytes in all. After a failure the stream settings are kept, so Create can be called
// again with another name.
int32_t AviFile::Create(const char* fileName) {
  ScopedLock lock(_fileLock);
  if (_fileMode != 2 || (!_hasVideo && !_hasAudio) || _isCreated) return -1;
  if (!fileName || std::strlen(fileName) >= kMaxFileNameBytes) return -1;
  if (_hasVideo) {
    const uint32_t scale = _videoHeader.scale == 0 ? 1 : _videoHeader.scale;
    // A rate of 15 with a scale of 30 would come to 0 frames per second, which PutMainHeader
    // cannot divide by.
    if (_videoHeader.rate / scale == 0) {
      AVI_TRACE(kTraceError, "AviFile::Create(): video frame rate %u / %u not supported", _videoHeader.rate,
                _videoHeader.scale);
      return -1;
    }
  }
  // The movi list has a fixed place; header lists that do not fit before it
  // are refused rather than written over.
  const int64_t headerListBytes = HeaderListBytes();
  if (headerListBytes > kHeaderSpace) {
    AVI_TRACE(kTraceError, "AviFile::Create(): stream headers of %lld bytes do not fit",
              static_cast<long long>(headerListBytes));
    return -1;
  }
  // This mode empties an existing file, so the checks on state, name, rate and header size all
  // come before it and leave such a file untouched.
  _stream = std::fopen(fileName, "w+b");
  if (!_stream) return -1;
  _writeOffset = 0;

  PutLE32(kRiff);
  PutLE32(0);
  _riffSizePos = std::ftell(_stream);
  PutLE32(kAviForm);

  PutLE32(kList);
  PutLE32(0);
  const long headerSizePos = std::ftell(_stream);
  PutLE32(kHdrl);
  PutMainHeader();
  if (_hasVideo) PutVideoStreamList();
  if (_hasAudio) PutAudioStreamList();
  const int32_t written = CompleteSize(headerSizePos);
  // If the size could not be completed, the predicted size stands in so that the JUNK chunk still
  // gets a sensible length.
  const int64_t listBytes = written >= 0 ? written : headerListBytes;

  PutLE32(kJunk);
  PutLE32(0);
  const long junkSizePos = std::ftell(_stream);
  // With a header list of 212 bytes this writes 1796 zeros. The minimum keeps the difference from
  // going negative, which would turn into a huge unsigned count.
  PutZeros(static_cast<size_t>(kHeaderSpace - std::min(listBytes, kHeaderSpace)));
  CompleteSize(junkSizePos);

  _isCreated = true;
  if (_hasVideo) {
    // The digits are the stream's position in the header list, and video is always written first.
    // Audio is therefore stream 01 beside video but 00 when alone. I420 frames are marked as
    // uncompressed ("db"), other formats as compressed ("dc").
    _videoChunkId = _videoHeader.handler == kI420 ? MakeFourCc('0', '0', 'd', 'b') : MakeFourCc('0', '0', 'd', 'c');
    _audioChunkId = MakeFourCc('0', '1', 'w', 'b');
  } else {
    _audioChunkId = MakeFourCc('0', '0', 'w', 'b');
  }
  _index.clear();

  PutLE32(kList);
  PutLE32(0);
  _moviSizePos = std::ftell(_stream);
  // Index offsets count from the "movi" type itself, so the first chunk of the file has offset 4.
  _moviOffset = _moviSizePos;
  PutLE32(kMovi);
  // Headers that did not reach the file leave it not created: every chunk
  // write is refused.
  if (std::fflush(_stream) != 0 || std::ferror(_stream) || _writeOffset != kMoviDataOffset) {
    std::fclose(_stream);
    _stream = nullptr;
    _isCreated = false;
    return -1;
  }
  return 0;
}

// Appends one chunk with its header and pad byte and notes it for the index. Returns the bytes
// written including those extras, so 5 bytes of data give 14, or -1 on failure. An empty chunk is
// allowed, and null data is accepted only with length 0.
int32_t AviFile::WriteChunk(uint32_t id, const uint8_t* data, int32_t length) {
  if (!_stream || length < 0 || (!data && length > 0)) return -1;
  const long position = std::ftell(_stream);
  if (position < 0) return -1;
  // Offsets and sizes are 32-bit: a chunk that, with the index written at
  // the close, would take the file past them is refused.
  const int64_t pad = length & 1;
  // Adds this chunk, the 8-byte index header and 16 bytes for every index entry including the new
  // one. A first chunk of 5 bytes at position 2048 gives 2048 + 8 + 5 + 1 + 8 + 16 = 2086.
  const int64_t finalBytes = static_cast<int64_t>(position) + 8 + length + pad + 8 +
                             16 * (static_cast<int64_t>(_index.size()) + 1);
  if (finalBytes > kMaxFileBytes) {
    AVI_TRACE(kTraceError, "AviFile: the file would exceed %lld bytes", static_cast<long long>(kMaxFileBytes));
    return -1;
  }
  const uint32_t offset = static_cast<uint32_t>(position - _moviOffset);
  // The size goes in with the id: a chunk cut short by a failed write then
  // runs past the end of the file and is not read as a shorter one.
  int32_t written = PutLE32(id);
  written += PutLE32(static_cast<uint32_t>(length));
  written += PutBytes(data, static_cast<size_t>(length));
  if (pad) written += PutZeros(1);
  // Buffered bytes that cannot reach the file fail this chunk, not a later
  // one.
  if (std::fflush(_stream) != 0 || std::ferror(_stream)) return -1;
  // Only chunks that reached the file are indexed, and the size is recorded without the pad byte.
  // The entries stay in memory until Close writes them.
  _index.push_back(IndexEntry{id, 0, offset, static_cast<uint32_t>(length)});
  return written;
}

int32_t AviFile::WriteAudioChunk(const uint8_t* data, int32_t length) {
  ScopedLock lock(_fileLock);
  if (_fileMode != 2 || !_isCreated || !_hasAudio) return -1;
  const int32_t written = WriteChunk(_audioChunkId, data, length);
  // Close stores this count as the audio stream's length, so a failed write must not raise it.
  if (written >= 0) ++_audioChunksWritten;
  return written;
}

int32_t AviFile::WriteVideoChunk(const uint8_t* data, int32_t length) {
  ScopedLock lock(_fileLock);
  if (_fileMode != 2 || !_isCreated || !_hasVideo) return -1;
  const int32_t written = WriteChunk(_videoChunkId, data, length);
  if (written >= 0) ++_videoChunksWritten;
  return written;
}

int32_t AviFile::Close() {
  ScopedLock lock(_fileLock);
  CloseLocked();
  return 0;
}

// Expects the lock to be held. A file being written is finished here; until then its list sizes
// are 0 and it has no index.
void AviFile::CloseLocked() {
  if (_fileMode == 1 && _stream) {
    std::fclose(_stream);
  } else if (_fileMode == 2 && _isCreated && _stream) {
    // Has to come before the index is written, since this size runs to the current position and
    // would otherwise take in "idx1" as well.
    CompleteSize(_moviSizePos);
    PutLE32At(_totalFramesPos, static_cast<uint32_t>(_videoChunksWritten));
    if (_hasVideo) PutLE32At(_videoLengthPos, static_cast<uint32_t>(_videoChunksWritten));
    if (_hasAudio) PutLE32At(_audioLengthPos, static_cast<uint32_t>(_audioChunksWritten));
    PutLE32(kIdx1);
    PutLE32(static_cast<uint32_t>(16 * _index.size()));
    for (const IndexEntry& entry : _index) {
      PutLE32(entry.id);
      PutLE32(entry.flags);
      PutLE32(entry.offset);
      PutLE32(entry.size);
    }
    // Comes last because the RIFF size covers the whole rest of the file, index included.
    CompleteSize(_riffSizePos);
    std::fclose(_stream);
  } else if (_stream) {
    std::fclose(_stream);
  }
  ResetFields();
}

// ---- reading ----

bool AviFile::GetBytes(void* data, size_t length) {
  if (length == 0) return true;
  const size_t n = std::fread(data, 1, length, _stream);
  _readOffset += static_cast<int64_t>(n);
  return n == length;
}

bool AviFile::GetLE16(uint16_t& value) {
  uint8_t b[2];
  if (!GetBytes(b, 2)) return false;
  value = Le16(b);
  return true;
}

bool AviFile::GetLE32(uint32_t& value) {
  uint8_t b[4];
  if (!GetBytes(b, 4)) return false;
  value = Le32(b);
  return true;
}

// The end of the file itself is a valid target, so a last chunk that finishes exactly there can be
// skipped.
bool AviFile::SeekTo(int64_t offset) {
  if (offset < 0 || offset > _fileBytes) return false;
  if (std::fseek(_stream, static_cast<long>(offset), SEEK_SET) != 0) return false;
  _readOffset = offset;
  return true;
}

// Moves to the chunk after the one whose data begins at start, however much of it has been read. A
// 5-byte chunk at 100 leads to 106, pad byte included. If an odd chunk ends exactly at the limit,
// its missing pad is tolerated. A size reaching past the limit fails without moving; the sum is
// 64-bit, so a large size cannot wrap round.
bool AviFile::EndChunk(int64_t start, uint32_t size, int64_t end) {
  int64_t target = start + size;
  if (target > end) return false;
  if ((size & 1) != 0 && target < end) ++target;  // the pad byte
  return SeekTo(target);
}

bool AviFile::SkipChunk(uint32_t size, int64_t end) { return EndChunk(_readOffset, size, end); }

bool AviFile::ReadMainHeader(int64_t listEnd) {
  uint32_t id = 0, size = 0;
  if (!GetLE32(id) || !GetLE32(size) || id != kAvih) return false;
  const int64_t start = _readOffset;
  if (start + size > listEnd) return false;
  // Read by the chunk's own size: a shorter header leaves the rest 0, a
  // longer one is skipped to its end.
  uint8_t bytes[kMainHeaderBytes] = {};
  const size_t take = std::min<size_t>(size, kMainHeaderBytes);
  if (!GetBytes(bytes, take)) return false;
  _mainHeader = ParseMainHeader(bytes);
  if (!EndChunk(start, size, listEnd)) return false;
  // Files that must be played in index order are refused, because reading here follows the order
  // of chunks in the file and never consults the index.
  return (_mainHeader.flags & kMustUseIndex) == 0 && _mainHeader.streams > 0;
}

// Reads the optional chunks left in a stream list, in any order, and skips unknown ones. The
// buffers must hold at least 32 bytes for the name and 64 for the configuration. An "strd" chunk
// replaces a configuration already taken from the format chunk.
bool AviFile::ReadStreamExtras(int64_t listEnd, char* name, uint8_t* config, int32_t* configSize) {
  while (_readOffset < listEnd) {
    uint32_t id = 0, size = 0;
    // One to seven left-over bytes cannot hold a chunk header and make the list invalid.
    if (listEnd - _readOffset < 8 || !GetLE32(id) || !GetLE32(size)) return false;
    const int64_t start = _readOffset;
    if (start + size > listEnd) return false;
    if (id == kStrn) {
      const size_t take = std::min<size_t>(size, 32);
      std::memset(name, 0, 32);
      if (!GetBytes(name, take)) return false;
    } else if (id == kStrd) {
      const size_t take = std::min<size_t>(size, 64);
      if (!GetBytes(config, take)) return false;
      *configSize = static_cast<int32_t>(take);
    }
    // The rest of a sub-chunk larger than what is kept is skipped.
    if (!EndChunk(start, size, listEnd)) return false;
  }
  return true;
}

bool AviFile::ReadVideoFormat(int64_t listEnd) {
  uint32_t id = 0, size = 0;
  if (!GetLE32(id) || !GetLE32(size) || id != kStrf || size < kBitmapHeaderBytes) return false;
  const int64_t start = _readOffset;
  const int64_t end = start + size;
  if (end > listEnd) return false;
  uint8_t bytes[kBitmapHeaderBytes];
  if (!GetBytes(bytes, sizeof(bytes))) return false;
  _bitmapInfo = ParseBitmapHeader(bytes);
  // Bytes behind the header's own size are the codec configuration.
  const int64_t configStart = std::max<int64_t>(_bitmapInfo.size, kBitmapHeaderBytes);
  // With a header size of 40 and a chunk of 58 bytes, the last 18 are the configuration. A header
  // size below 40 counts as 40, so the fields just parsed are never taken for configuration. What
  // exceeds the buffer is dropped.
  if (size > configStart) {
    if (!SeekTo(start + configStart)) return false;
    const size_t take = static_cast<size_t>(std::min<int64_t>(size - configStart, sizeof(_videoConfig)));
    if (!GetBytes(_videoConfig, take)) return false;
    _videoConfigSize = static_cast<int32_t>(take);
  }
  if (!EndChunk(start, size, listEnd)) return false;
  if (!ReadStreamExtras(listEnd, _videoName, _videoConfig, &_videoConfigSize)) return false;
  // Streams are numbered in the order they are accepted, starting at 0, and this number later
  // selects the chunk id to look for.
  _videoStreamIndex = _streamsTaken++;
  return true;
}

bool AviFile::ReadAudioFormat(int64_t listEnd) {
  uint32_t id = 0, size = 0;
  if (!GetLE32(id) || !GetLE32(size) || id != kStrf || size < kWaveFormatBytes) return false;
  const int64_t start = _readOffset;
  const int64_t end = start + size;
  if (end > listEnd) return false;
  uint8_t bytes[kWaveFormatBytes];
  if (!GetBytes(bytes, sizeof(bytes))) return false;
  _waveFormat.formatTag = Le16(bytes);
  _waveFormat.channels = Le16(bytes + 2);
  _waveFormat.samplesPerSec = Le32(bytes + 4);
  _waveFormat.avgBytesPerSec = Le32(bytes + 8);
  _waveFormat.blockAlign = Le16(bytes + 12);
  _waveFormat.bitsPerSample = Le16(bytes + 14);
  _waveFormat.extraSize = 0;
  // The plain 16-byte format has no extra size, and 0 is kept for it. In the longer form the
  // configuration is all that remains of the chunk, whatever the extra size says: a chunk of 30
  // bytes yields 12.
  if (size >= kWaveFormatExBytes) {
    if (!GetLE16(_waveFormat.extraSize)) return false;
    const size_t take = static_cast<size_t>(std::min<int64_t>(end - _readOffset, sizeof(_audioConfig)));
    if (!GetBytes(_audioConfig, take)) return false;
    _audioConfigSize = static_cast<int32_t>(take);
  }
  if (!EndChunk(start, size, listEnd)) return false;
  if (!ReadStreamExtras(listEnd, _audioName, _audioConfig, &_audioConfigSize)) return false;
  _audioStreamIndex = _streamsTaken++;
  return true;
}

// Reads one "strl" list, which must begin with its stream header. False means the header list is
// malformed or a stream that was to be used is not usable; a stream that is merely of no interest
// still gives true.
bool AviFile::ReadStreamList(int64_t headerListEnd) {
  uint32_t id = 0, size = 0;
  if (!GetLE32(id) || !GetLE32(size) || id != kList) return false;
  const int64_t listEnd = _readOffset + size;
  if (listEnd > headerListEnd) return false;
  uint32_t type = 0, headerId = 0, headerSize = 0;
  if (!GetLE32(type) || type != kStrl) return false;
  if (!GetLE32(headerId) || !GetLE32(headerSize) || headerId != kStrh) return false;
  const int64_t headerStart = _readOffset;
  if (headerStart + headerSize > listEnd) return false;
  uint8_t bytes[kStreamHeaderBytes] = {};
  if (!GetBytes(bytes, std::min<size_t>(headerSize, kStreamHeaderBytes))) return false;
  const AviStreamHeader header = ParseStreamHeader(bytes);
  if (!EndChunk(headerStart, headerSize, listEnd)) return false;

  if (header.type == kVids && _videoHeader.type != kVids) {
    _videoHeader = header;
    // The format is read right after the stream header because it must be the next chunk. A video
    // stream that declares no frames is refused.
    if (!ReadVideoFormat(listEnd) || _videoHeader.length == 0) return false;
  } else if (header.type == kAuds && _audioHeader.type != kAuds) {
    _audioHeader = header;
    if (!ReadAudioFormat(listEnd)) return false;
  }
  // Other streams, and a second video or audio stream, are passed over.
  return EndChunk(listEnd - size, size, headerListEnd);
}

// Parses from the RIFF header to the start of the movi data and leaves the file positioned at the
// first chunk. Each failure path after the file was opened closes it and clears _stream, so
// CloseLocked does not close it twice.
int32_t AviFile::OpenLocked(const char* fileName) {
  if (!fileName) {
    AVI_TRACE(kTraceError, "\tfileName not valid!");
    return -1;
  }
  // A name that is too long leaves the stream null and is reported like a file that cannot be
  // opened.
  if (std::strlen(fileName) < kMaxFileNameBytes) _stream = std::fopen(fileName, "rb");
  if (!_stream) {
    AVI_TRACE(kTraceError, "Could not open file!");
    return -1;
  }
  long fileBytes = -1;
  if (std::fseek(_stream, 0, SEEK_END) == 0) fileBytes = std::ftell(_stream);
  // An unknown file length becomes 0, and the bound check on the header list below then rejects
  // the file.
  if (fileBytes < 0 || std::fseek(_stream, 0, SEEK_SET) != 0) fileBytes = 0;
  _fileBytes = fileBytes;
  _readOffset = 0;

  uint32_t id = 0, size = 0;
  if (!GetLE32(id) || id != kRiff) {
    AVI_TRACE(kTraceError, "Not a RIFF file!");
    std::fclose(_stream);
    _stream = nullptr;
    return -1;
  }
  if (!GetLE32(size) || !GetLE32(id) || id != kAviForm) {
    AVI_TRACE(kTraceError, "Not an AVI file!");
    std::fclose(_stream);
    _stream = nullptr;
    return -1;
  }

  bool valid = false;
  // Runs once; the loop only gives every failed step a common way out through break.
  do {
    uint32_t type = 0;
    if (!GetLE32(id) || !GetLE32(size) || id != kList) break;
    const int64_t headerListEnd = _readOffset + size;
    if (headerListEnd > _fileBytes || !GetLE32(type) || type != kHdrl) break;
    if (!ReadMainHeader(headerListEnd)) break;
    bool streams = true;
    for (uint32_t i = 0; i < _mainHeader.streams && streams; ++i) streams = ReadStreamList(headerListEnd);
    if (!streams) break;
    if (_videoHeader.type != kVids && _audioHeader.type != kAuds) break;
    // Whatever else the header list holds is passed over by its size.
    if (!EndChunk(headerListEnd - size, size, _fileBytes)) break;
    if (!GetLE32(id) || !GetLE32(size)) break;
    // One JUNK chunk may lie between the header list and the movi list, as in the files Create
    // writes. Any other chunk there makes the file unsupported.
    if (id == kJunk) {
      if (!SkipChunk(size, _fileBytes) || !GetLE32(id) || !GetLE32(size)) break;
    }
    if (id != kList || !GetLE32(type) || type != kMovi) break;
    // Looping playback returns to this position. The size of the movi list is not used, so reading
    // is bounded by the length of the file.
    _moviDataStart = _readOffset;
    valid = true;
  } while (false);
  if (!valid) {
    AVI_TRACE(kTraceError, "Unsupported or corrupt AVI format");
    std::fclose(_stream);
    _stream = nullptr;
    return -1;
  }
  return 0;
}

int32_t AviFile::Open(int32_t kind, const char* fileName, bool loop) {
  AVI_TRACE(kTraceStateInfo, "OpenAVIFile(%s)", fileName ? fileName : "");
  ScopedLock lock(_fileLock);
  if (_fileMode != 0) return -1;
  // Set before parsing and kept when parsing fails, so Close is needed before the object can open
  // another file. Until then _readOpen stays false and reads are refused.
  _fileMode = 1;
  if (OpenLocked(fileName) != 0) return -1;
  _readKind = kind;
  _looping = loop;
  _readOpen = true;
  return 0;
}

// On entry size is the capacity of the buffer, on success the length of the chunk, and on failure
// 0.
int32_t AviFile::ReadAudio(uint8_t* buffer, int32_t& size) {
  AVI_TRACE(kTraceDebug, "AviFile::ReadAudio()");
  ScopedLock lock(_fileLock);
  if (_fileMode != 1) {
    size = 0;
    return -1;
  }
  if (_readKind != kAudio) {
    size = 0;
    AVI_TRACE(kTraceDebug, "File not open as audio!");
    return -1;
  }
  // The 0 means that there is no second id to accept; video passes one for compressed and one for
  // uncompressed frames.
  return ReadMoviSubChunk(buffer, size, StreamChunkId(_audioStreamIndex, 'w', 'b'), 0);
}

int32_t AviFile::ReadVideo(uint8_t* buffer, int32_t& size) {
  AVI_TRACE(kTraceDebug, "AviFile::ReadVideo()");
  ScopedLock lock(_fileLock);
  if (_fileMode != 1) {
    size = 0;
    return -1;
  }
  if (_readKind != kVideo) {
    size = 0;
    AVI_TRACE(kTraceDebug, "File not open as video!");
    return -1;
  }
  return ReadMoviSubChunk(buffer, size, StreamChunkId(_videoStreamIndex, 'd', 'c'),
                          StreamChunkId(_videoStreamIndex, 'd', 'b'));
}

// Walks the chunks from the current position, skipping those with other ids, until one matches. At
// the end of the data it fails, or when looping goes back to the first chunk and searches on. A
// matching chunk of length 0 is a success with size 0.
int32_t AviFile::ReadMoviSubChunk(uint8_t* buffer, int32_t& size, uint32_t id, uint32_t id2) {
  if (!_readOpen) {
    AVI_TRACE(kTraceDebug, "AviFile::ReadMoviSubChunk(): File not open!");
    size = 0;
    return -1;
  }
  // A null buffer counts as having no room, so only empty chunks can be returned into it.
  const int64_t capacity = buffer ? std::max<int32_t>(size, 0) : 0;
  for (;;) {
    uint32_t chunkId = 0, chunkSize = 0;
    bool atEnd = !GetLE32(chunkId) || !GetLE32(chunkSize);
    if (!atEnd) {
      if (chunkId == id || (id2 != 0 && chunkId == id2)) {
        if (chunkSize > capacity) {
          AVI_TRACE(kTraceDebug, "AviFile::ReadMoviSubChunk(): AVI read buffer too small!");
          // The chunk is passed over even though it is not delivered, so the next call carries on
          // with the one after it.
          SkipChunk(chunkSize, _fileBytes);
          size = 0;
          return -1;
        }
        // A chunk cut short by the end of the file is not returned.
        const int64_t start = _readOffset;
        if (start + chunkSize <= _fileBytes && GetBytes(buffer, chunkSize)) {
          EndChunk(start, chunkSize, _fileBytes);
          size = static_cast<int32_t>(chunkSize);
          ++_chunksRead;
          return 0;
        }
        atEnd = true;
      } else if (!SkipChunk(chunkSize, _fileBytes)) {
        atEnd = true;  // a LIST within movi and idx1 are skipped whole too
      }
    }
    if (!atEnd) continue;
    // Clears the stream's end-of-file and error marks, left by the read that hit the end, before
    // any further reading.
    std::clearerr(_stream);
    if (!_looping) {
      AVI_TRACE(kTraceDebug, "AviFile::ReadMoviSubChunk(): Reached end of AVI                             file!");
      size = 0;
      return -1;
    }
    // A whole pass without a chunk of the stream: the file holds none, and
    // starting over would search for ever.
    if (_chunksRead == 0) {
      AVI_TRACE(kTraceDebug, "AviFile::ReadMoviSubChunk(): No chunk of the stream in the AVI file!");
      size = 0;
      return -1;
    }
    AVI_TRACE(kTraceDebug,
              "AviFile::ReadMoviSubChunk(): Reached end of AVI                              data file, starting from "
              "the beginning.");
    if (!SeekTo(_moviDataStart)) {
      size = 0;
      return -1;
    }
    // Counts afresh for each pass, so the check above judges only the pass that has just ended.
    _chunksRead = 0;
  }
}

int32_t AviFile::GetVideoFormat(AviStreamHeader& header, AviBitmapHeader& format, uint8_t* config,
                                int32_t& configSize) {
  ScopedLock lock(_fileLock);
  if (!_readOpen && !_isCreated) return -1;
  header = _videoHeader;
  format = _bitmapInfo;
  // On entry configSize is the room in the caller's buffer. If the configuration does not fit,
  // none of it is copied and configSize becomes 0, yet the call still succeeds with the header and
  // format. While writing it is 0 as well, because the configuration given to SetVideoStream is
  // kept elsewhere.
  if (_videoConfigSize <= configSize && (config || _videoConfigSize == 0)) {
    if (_videoConfigSize > 0) std::memcpy(config, _videoConfig, static_cast<size_t>(_videoConfigSize));
    configSize = _videoConfigSize;
  } else {
    configSize = 0;
  }
  return 0;
}

int32_t AviFile::GetAudioFormat(AviWaveFormat& format) {
  ScopedLock lock(_fileLock);
  // Answers in read mode only, and only after Open has succeeded.
  if (_fileMode != 1 || (!_readOpen && !_isCreated)) return -1;
  format = _waveFormat;
  return 0;
}

}  // namespace vox

#undef AVI_TRACE
