// The formats of one media file being read or written: WAV (read as mono or
// two channels; written as 16-bit linear PCM, A-law or mu-law behind a
// 44-byte header), raw 16-bit PCM, iLBC frames behind a text line,
// pre-encoded frames and AVI files. Reading goes one frame at a time; a file
// loops when its stream can rewind. Every call runs under the media file
// module's lock.
#pragma once
#include <cstdint>

#include "engine/rtp/video_codec.h"
#include "engine/voice/codec_inst.h"
#include "engine/voice/file_wrapper.h"

namespace vox {

class AviFile;

class ModuleFileUtility {
 public:
  explicit ModuleFileUtility(int32_t id);
  ~ModuleFileUtility();

  // The size of the file behind the next reading stream, when known (-1 not
  // known): a WAV data chunk that runs past it is refused.
  void SetInputFileBytes(int64_t bytes) { _inputFileBytes = bytes; }

  // WAV. Readers return the bytes placed, 0 at the end of a file, -1 on
  // failure; writers the bytes written or -1.
  int32_t InitWavReading(InStream& wav, uint32_t startMs = 0, uint32_t stopMs = 0);
  int32_t ReadWavDataAsMono(InStream& wav, int8_t* buffer, uint32_t size);
  int32_t ReadWavDataAsStereo(InStream& wav, int8_t* left, int8_t* right, uint32_t size);
  int32_t InitWavWriting(OutStream& wav, const CodecInst& codec);
  int32_t WriteWavData(OutStream& wav, const int8_t* buffer, uint32_t length);
  // Rewrites the header with the final data size (recording stops).
  int32_t UpdateWavHeader(OutStream& wav);

  // Raw 16-bit mono PCM at 8, 16 or 32 kHz.
  int32_t InitPCMReading(InStream& pcm, uint32_t startMs, uint32_t stopMs, uint32_t frequency);
  int32_t ReadPCMData(InStream& pcm, int8_t* buffer, uint32_t size);
  int32_t InitPCMWriting(OutStream& pcm, uint32_t frequency);
  int32_t WritePCMData(OutStream& pcm, const int8_t* buffer, uint32_t length);

  // iLBC frames behind "#!iLBC20\n" or "#!iLBC30\n".
  int32_t InitCompressedReading(InStream& in, uint32_t startMs = 0, uint32_t stopMs = 0);
  int32_t ReadCompressedData(InStream& in, int8_t* buffer, uint32_t size);
  int32_t InitCompressedWriting(OutStream& out, const CodecInst& codec);
  int32_t WriteCompressedData(OutStream& out, const int8_t* buffer, uint32_t length);

  // A codec id byte, then frames each behind a 16-bit length.
  int32_t InitPreEncodedReading(InStream& in, const CodecInst& codec);
  int32_t ReadPreEncodedData(InStream& in, int8_t* buffer, uint32_t size);
  int32_t InitPreEncodedWriting(OutStream& out, const CodecInst& codec);
  int32_t WritePreEncodedData(OutStream& out, const int8_t* buffer, uint32_t length);

  // AVI files, opened by name: reading opens the file twice, as a video
  // reader and (unless video only) as an audio reader; writing makes one
  // file with a video stream and (unless video only) an audio stream,
  // finished by CloseAviFiles. Video: "I420" or "VP8"; audio: "L16",
  // "PCMU" or "PCMA".
  int32_t InitAviReading(const char* fileName, bool videoOnly, bool loop);
  int32_t ReadAviAudioData(int8_t* buffer, uint32_t size);
  int32_t ReadAviVideoData(int8_t* buffer, uint32_t size);
  int32_t InitAviWriting(const char* fileName, const CodecInst& codec, const VideoCodec& videoCodec, bool videoOnly);
  int32_t WriteAviAudioData(const int8_t* buffer, uint32_t length);
  int32_t WriteAviVideoData(const int8_t* buffer, uint32_t length);
  int32_t CloseAviFiles();
  // The video codec of the AVI being read.
  int32_t VideoCodecInst(VideoCodec& codec) const;

  // The file's codec while reading or writing.
  int32_t codec_info(CodecInst& codec) const;
  // Ms read since the start of the file (0 when not reading).
  uint32_t PlayoutPosition() const;
  // Duration of a file by name without playing it, or -1.
  int32_t FileDurationMs(const char* fileName, int32_t format);
  // The size of a file by name, or -1.
  static int64_t FileBytes(const char* fileName);

 private:
  struct WavFormat {
    uint16_t formatTag = 0;
    uint16_t channels = 0;
    uint32_t samplesPerSec = 0;
    uint32_t avgBytesPerSec = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
  };

  ModuleFileUtility(const ModuleFileUtility&) = delete;
  ModuleFileUtility& operator=(const ModuleFileUtility&) = delete;

  int32_t ReadWavHeader(InStream& wav);
  int32_t InitWavCodec(uint32_t rate, uint32_t channels, uint32_t bits, uint32_t formatTag);
  int32_t ReadWavData(InStream& wav, uint8_t* buffer, uint32_t length);
  int32_t WriteWavHeader(OutStream& wav, uint32_t rate, uint32_t bytesPerSample, uint32_t channels,
                         uint32_t formatTag, uint32_t length);
  int32_t set_codec_info(const CodecInst& codec);
  void SetPcmCodec(uint32_t frequency);
  // Reads and drops count bytes; false when the stream ends first.
  bool Skip(InStream& in, uint32_t count);
  // The compressed file's first line into _compressedLine; false without one.
  bool ReadCompressedHeader(InStream& in);

  WavFormat _wavFormat;
  int32_t _dataChunkBytes = 0;
  int32_t _blockBytes = 0;
  int32_t _id;
  uint32_t _stopMs = 0;
  uint32_t _startMs = 0;
  uint32_t _positionMs = 0;
  uint32_t _dataBytesWritten = 0;
  CodecInst _codecInfo;
  int32_t _fileCodecId = 0;
  int32_t _sampleBytes = 0;
  int32_t _dataBytesRead = 0;
  bool _isReading = false;
  bool _isWriting = false;
  uint8_t _mixScratch[1920] = {};
  // Bytes of the WAV header walked up to the first sample.
  int64_t _headerBytes = 0;
  int64_t _inputFileBytes = -1;
  char _compressedLine[64] = {};
  AviFile* _aviAudioIn = nullptr;
  AviFile* _aviVideoIn = nullptr;
  AviFile* _aviOut = nullptr;
  VideoCodec _videoCodec;
};

}  // namespace vox
