// Streamed media comes from outside (files and web servers): whatever the
// bytes, opening and decoding them piece by piece ends, keeps to its bounds
// and answers whole frames of a format the endpoints accept.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/audio/mp3decode.h"

namespace {

// The input handed out in small pieces, as a network stream arrives.
class Pieces final : public plat::audio::ByteSource {
 public:
  Pieces(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int Read(uint8_t* to, int size) override {
    const size_t take = std::min<size_t>({static_cast<size_t>(size), size_ - at_, size_t{1000}});
    std::memcpy(to, data_ + at_, take);
    at_ += take;
    return static_cast<int>(take);
  }
  int64_t Size() const override { return static_cast<int64_t>(size_); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto stream = plat::audio::MediaStream::Open(std::make_unique<Pieces>(data, size));
  if (!stream) return 0;
  const uint32_t rate = stream->Rate();
  if (stream->Channels() < 1 || stream->Channels() > 2) std::abort();
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 44100 && rate != 48000) std::abort();
  std::vector<int16_t> piece;
  for (int i = 0; i < 100000 && stream->Next(&piece); ++i) {
    if (piece.empty() || piece.size() % stream->Channels() != 0) std::abort();
    piece.clear();
  }
  return 0;
}
