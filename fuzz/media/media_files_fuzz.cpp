// Media files come from outside: any bytes played as a WAV, raw PCM, iLBC
// or pre-encoded file, looping or not, must be refused or read to their end
// (or for a bounded time when looping) without reading out of bounds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/media/media_file.h"

namespace {

// The input as a stream; a looping stream rewinds, like a file opened with
// the loop flag.
class FuzzStream : public vox::InStream {
 public:
  FuzzStream(const uint8_t* data, size_t size, bool loop) : data_(data), size_(size), loop_(loop) {}
  int Read(void* buffer, int length) override {
    if (length < 0) return -1;
    const size_t n = std::min(size_ - at_, static_cast<size_t>(length));
    if (n > 0) std::memcpy(buffer, data_ + at_, n);
    at_ += n;
    return static_cast<int>(n);
  }
  int Rewind() override {
    if (!loop_) return -1;
    at_ = 0;
    return 0;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  bool loop_;
};

vox::CodecInst MakeCodec(const char* name, int32_t plfreq, int32_t pacsize) {
  vox::CodecInst codec{};
  codec.pltype = 0;
  std::strncpy(codec.plname, name, sizeof(codec.plname) - 1);
  codec.plfreq = plfreq;
  codec.pacsize = pacsize;
  codec.channels = 1;
  codec.rate = 64000;
  return codec;
}

void PlayToTheEnd(vox::MediaFile& module, const uint8_t* data, size_t size, int32_t format,
                  const vox::CodecInst* codec, bool loop, uint32_t start, uint32_t stop) {
  FuzzStream stream(data, size, loop);
  if (module.StartPlayingAudioStream(stream, 20, format, codec, start, stop) != 0) return;
  std::vector<int8_t> left(2000), right(2000);
  const bool stereo = module.IsStereo();
  for (int i = 0; i < 400 && module.IsPlaying(); ++i) {
    uint32_t length = static_cast<uint32_t>(left.size());
    if (stereo && (i & 1)) {
      module.PlayoutStereoData(left.data(), right.data(), length);
    } else {
      module.PlayoutAudioData(left.data(), length);
    }
    if (length > left.size()) __builtin_trap();
  }
  module.StopPlaying();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the start and stop points; the rest is the file.
  const uint8_t choice = data[0];
  const uint32_t start = (choice & 0x0F) * 10;
  const uint32_t stop = (choice & 0x10) ? start + 20 + (choice >> 5) * 10 : 0;
  ++data;
  --size;
  vox::MediaFile* module = vox::MediaFile::CreateMediaFile(1);
  if (!module) return 0;
  const vox::CodecInst pcm8 = MakeCodec("L16", 8000, 80);
  const vox::CodecInst pcm16 = MakeCodec("L16", 16000, 160);
  const vox::CodecInst pcm32 = MakeCodec("L16", 32000, 320);
  const vox::CodecInst pcmu = MakeCodec("PCMU", 8000, 160);
  const vox::CodecInst ilbc = MakeCodec("ilbc", 8000, 240);
  for (bool loop : {false, true}) {
    PlayToTheEnd(*module, data, size, vox::kFileFormatWavFile, nullptr, loop, start, stop);
    PlayToTheEnd(*module, data, size, vox::kFileFormatCompressedFile, nullptr, loop, start, stop);
    PlayToTheEnd(*module, data, size, vox::kFileFormatPcm8kHzFile, &pcm8, loop, start, stop);
    PlayToTheEnd(*module, data, size, vox::kFileFormatPcm16kHzFile, &pcm16, loop, start, stop);
    PlayToTheEnd(*module, data, size, vox::kFileFormatPcm32kHzFile, &pcm32, loop, start, stop);
    PlayToTheEnd(*module, data, size, vox::kFileFormatPreencodedFile, &pcmu, loop, start, stop);
    PlayToTheEnd(*module, data, size, vox::kFileFormatPreencodedFile, &ilbc, loop, start, stop);
  }
  delete module;
  return 0;
}
