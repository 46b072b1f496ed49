// Helpers of the AVI tests: RIFF images built chunk by chunk, and a walker
// that lists the chunks of a file.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/media/media_test_util.h"

namespace avi_testing {

using Bytes = std::vector<uint8_t>;

inline void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

inline Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

// A chunk: id, size, data and a pad byte after an odd size (unless pad is
// false).
inline Bytes Chunk(const char* id, const Bytes& data, bool pad = true) {
  Bytes b = Text(id);
  media_testing::PutLe32(b, static_cast<uint32_t>(data.size()));
  Append(b, data);
  if (pad && (data.size() & 1)) b.push_back(0);
  return b;
}

// A chunk whose size field says `size` whatever the data holds.
inline Bytes ChunkSized(const char* id, uint32_t size, const Bytes& data) {
  Bytes b = Text(id);
  media_testing::PutLe32(b, size);
  Append(b, data);
  return b;
}

inline Bytes List(const char* type, const Bytes& content) {
  Bytes data = Text(type);
  Append(data, content);
  return Chunk("LIST", data);
}

inline Bytes MainHeader(uint32_t flags, uint32_t streams, uint32_t size = 56) {
  Bytes b;
  const uint32_t fields[14] = {66666, 0, 0, flags, 10, 0, streams, 0, 176, 144, 0, 0, 0, 0};
  for (uint32_t f : fields) media_testing::PutLe32(b, f);
  b.resize(size, 0);
  return Chunk("avih", b);
}

inline Bytes StreamHeader(const char* type, const char* handler, uint32_t rate, uint32_t length, int16_t right = 0,
                          int16_t bottom = 0) {
  Bytes b = Text(type);
  if (handler) {
    Append(b, Text(handler));
  } else {
    media_testing::PutLe32(b, 0);
  }
  media_testing::PutLe32(b, 0);  // flags
  media_testing::PutLe32(b, 0);  // priority, language
  media_testing::PutLe32(b, 0);  // initial frames
  media_testing::PutLe32(b, 1);  // scale
  media_testing::PutLe32(b, rate);
  media_testing::PutLe32(b, 0);  // start
  media_testing::PutLe32(b, length);
  media_testing::PutLe32(b, 0);  // suggested buffer size
  media_testing::PutLe32(b, 0xFFFFFFFF);
  media_testing::PutLe32(b, 0);  // sample size
  media_testing::PutLe16(b, 0);
  media_testing::PutLe16(b, 0);
  media_testing::PutLe16(b, static_cast<uint16_t>(right));
  media_testing::PutLe16(b, static_cast<uint16_t>(bottom));
  return Chunk("strh", b);
}

// Bitmap header (40 bytes) and the bytes that follow it in "strf".
inline Bytes BitmapFormat(int32_t width, int32_t height, const char* compression, const Bytes& extra = {}) {
  Bytes b;
  media_testing::PutLe32(b, 40);
  media_testing::PutLe32(b, static_cast<uint32_t>(width));
  media_testing::PutLe32(b, static_cast<uint32_t>(height));
  media_testing::PutLe16(b, 1);
  media_testing::PutLe16(b, 12);
  Append(b, Text(compression));
  media_testing::PutLe32(b, static_cast<uint32_t>(width * height * 3 / 2));
  for (int i = 0; i < 4; ++i) media_testing::PutLe32(b, 0);
  Append(b, extra);
  return Chunk("strf", b);
}

// Wave format: 16 bytes, or 18 and more with the extra size and bytes.
inline Bytes WaveFormat(uint16_t tag, uint32_t rate, uint16_t bits, bool withExtraSize, const Bytes& extra = {}) {
  Bytes b;
  media_testing::PutLe16(b, tag);
  media_testing::PutLe16(b, 1);
  media_testing::PutLe32(b, rate);
  media_testing::PutLe32(b, rate * bits / 8);
  media_testing::PutLe16(b, bits / 8);
  media_testing::PutLe16(b, bits);
  if (withExtraSize) {
    media_testing::PutLe16(b, static_cast<uint32_t>(extra.size()));
    Append(b, extra);
  }
  return Chunk("strf", b);
}

inline Bytes VideoList(const char* compression, uint32_t length, const Bytes& extras = {}) {
  Bytes content = StreamHeader("vids", compression, 15, length, 176, 144);
  Append(content, BitmapFormat(176, 144, compression));
  Append(content, extras);
  return List("strl", content);
}

inline Bytes AudioList(uint16_t tag, uint32_t rate, uint16_t bits, const Bytes& extras = {}) {
  Bytes content = StreamHeader("auds", nullptr, rate, 10);
  Append(content, WaveFormat(tag, rate, bits, false));
  Append(content, extras);
  return List("strl", content);
}

// RIFF "AVI ": the header list (main header and stream lists), what stands
// between it and the movi list, the movi content, then an index.
inline Bytes AviImage(const Bytes& mainHeader, const Bytes& streamLists, const Bytes& movi,
                      const Bytes& beforeMovi = Chunk("JUNK", Bytes(16, 0))) {
  Bytes hdrl = mainHeader;
  Append(hdrl, streamLists);
  Bytes form = Text("AVI ");
  Append(form, List("hdrl", hdrl));
  Append(form, beforeMovi);
  Append(form, List("movi", movi));
  Append(form, Chunk("idx1", Bytes(16, 0)));
  return Chunk("RIFF", form);
}

// A payload whose bytes tell chunks apart.
inline Bytes Payload(size_t size, int seed) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7);
  return b;
}

struct ChunkAt {
  std::string id;    // the chunk id; for RIFF and LIST id + "/" + type
  size_t at;         // offset of the id
  uint32_t size;     // the size field
  int depth;
};

// Every chunk of the file in order, descending into RIFF and LIST.
inline void WalkChunks(const Bytes& b, size_t from, size_t to, int depth, std::vector<ChunkAt>& out) {
  size_t at = from;
  while (at + 8 <= to) {
    const std::string id(reinterpret_cast<const char*>(&b[at]), 4);
    const uint32_t size = media_testing::Le32(b, at + 4);
    const bool isList = (id == "RIFF" || id == "LIST") && at + 12 <= to;
    const std::string type = isList ? std::string(reinterpret_cast<const char*>(&b[at + 8]), 4) : "";
    out.push_back({isList ? id + "/" + type : id, at, size, depth});
    const size_t end = at + 8 + static_cast<size_t>(size);
    if (isList) WalkChunks(b, at + 12, end < to ? end : to, depth + 1, out);
    at = end + (size & 1);
  }
}

inline std::vector<ChunkAt> Chunks(const Bytes& b) {
  std::vector<ChunkAt> out;
  WalkChunks(b, 0, b.size(), 0, out);
  return out;
}

// The chunks with the id, in order.
inline std::vector<ChunkAt> Find(const std::vector<ChunkAt>& chunks, const std::string& id) {
  std::vector<ChunkAt> found;
  for (const auto& c : chunks)
    if (c.id == id) found.push_back(c);
  return found;
}

inline std::string FourCc(const Bytes& b, size_t at) { return std::string(reinterpret_cast<const char*>(&b[at]), 4); }

}  // namespace avi_testing
