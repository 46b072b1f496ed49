// G.729 binding and wrapper: frame sizes, payload remainders (SID and lost
// frames), re-initialisation and the hand-over of DTX to generic comfort noise.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/coding/acm_codec_db.h"
#include "engine/coding/acm_g729.h"
#include "engine/coding/codecs/g729_glue.h"
#include "speech/alloc.h"
#include "speech/cpu.h"
#include "speech/primitive.h"
#include "tests/engine/voice/trace_capture.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the bytes its allocator has handed out.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vox {
namespace {

std::vector<int16_t> Voiced(int n, double amplitude = 6000) {
  std::vector<int16_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int h = 1; h <= 8; ++h) s += std::sin(2 * M_PI * 140.0 * h * i / 8000.0) / h;
    v[i] = static_cast<int16_t>(amplitude * s);
  }
  return v;
}

struct Glue {
  G729GlueInstance* enc = nullptr;
  G729GlueInstance* dec = nullptr;
  Glue() {
    EXPECT_EQ(G729Glue_CreateEncoder(&enc), 0);
    EXPECT_EQ(G729Glue_CreateDecoder(&dec), 0);
    EXPECT_EQ(G729Glue_InitEncoder(enc, 0), 0);
    EXPECT_EQ(G729Glue_InitDecoder(dec), 0);
  }
  ~Glue() {
    G729Glue_Free(enc);
    G729Glue_Free(dec);
  }
  std::vector<uint8_t> Encode(const std::vector<int16_t>& pcm) {
    std::vector<uint8_t> out(pcm.size() / 8 + 10);
    const int16_t n = G729Glue_Encode(enc, pcm.data(), static_cast<int16_t>(pcm.size()), out.data());
    EXPECT_GE(n, 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }
};

TEST(G729Binding, FrameSizes) {
  Glue g;
  EXPECT_EQ(g.Encode(Voiced(240)).size(), 30u);
  EXPECT_EQ(g.Encode(Voiced(80)).size(), 10u);
  std::vector<uint8_t> bits = g.Encode(Voiced(160));
  ASSERT_EQ(bits.size(), 20u);
  std::vector<int16_t> out(160 + 16, 0x5A5A);
  int16_t type = 77;
  EXPECT_EQ(G729Glue_Decode(g.dec, bits.data(), 20, out.data(), &type), 160);
  EXPECT_EQ(type, 77) << "speech type is not written";
  for (int i = 160; i < 176; ++i) EXPECT_EQ(out[i], 0x5A5A) << "written past the frames";
}

TEST(G729Binding, RemaindersDecodeAsSidOrLostFrames) {
  Glue g;
  const std::vector<uint8_t> speech = g.Encode(Voiced(160));
  // An Annex B SID frame: LSF indices and an energy index of 20.
  const uint8_t sid[2] = {0x4A, 0x50};
  struct Case { std::vector<uint8_t> payload; int samples; };
  std::vector<uint8_t> withSid = speech;
  withSid.insert(withSid.end(), sid, sid + 2);
  std::vector<uint8_t> withThree = speech;
  withThree.insert(withThree.end(), {1, 2, 3});
  const Case cases[] = {
      {std::vector<uint8_t>(sid, sid + 2), 80},
      {withSid, 240},
      {withThree, 240},
      {std::vector<uint8_t>{9}, 80},
  };
  for (const Case& c : cases) {
    G729GlueInstance* dec = nullptr;
    ASSERT_EQ(G729Glue_CreateDecoder(&dec), 0);
    ASSERT_EQ(G729Glue_InitDecoder(dec), 0);
    // Exactly sized copy: a read past the payload is an ASan report.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.payload.size()]);
    std::copy(c.payload.begin(), c.payload.end(), exact.get());
    std::vector<int16_t> out(c.samples + 80, 0x5A5A);
    EXPECT_EQ(G729Glue_Decode(dec, exact.get(), static_cast<int16_t>(c.payload.size()), out.data(), nullptr),
              c.samples);
    for (int i = c.samples; i < c.samples + 80; ++i) ASSERT_EQ(out[i], 0x5A5A);
    G729Glue_Free(dec);
  }
}

TEST(G729Binding, SidFrameGivesComfortNoise) {
  Glue g;
  // Speech first, then a SID with a clear energy: the last 80 samples are
  // noise, neither silence nor a copy of the speech.
  std::vector<uint8_t> payload = g.Encode(Voiced(400));
  payload.push_back(0x4A);
  payload.push_back(0x50);
  std::vector<int16_t> out(480);
  ASSERT_EQ(G729Glue_Decode(g.dec, payload.data(), static_cast<int16_t>(payload.size()), out.data(), nullptr), 480);
  double e = 0;
  for (int i = 400; i < 480; ++i) e += double(out[i]) * out[i];
  EXPECT_GT(e / 80, 1.0);
  // The same speech followed by a 3-byte remainder is concealed instead: the
  // first 400 samples agree, the last 80 do not.
  G729GlueInstance* other = nullptr;
  ASSERT_EQ(G729Glue_CreateDecoder(&other), 0);
  ASSERT_EQ(G729Glue_InitDecoder(other), 0);
  payload.back() = 0x00;
  payload.push_back(0x00);
  std::vector<int16_t> concealed(480);
  ASSERT_EQ(G729Glue_Decode(other, payload.data(), static_cast<int16_t>(payload.size()), concealed.data(), nullptr),
            480);
  G729Glue_Free(other);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 400, concealed.begin()));
  EXPECT_FALSE(std::equal(out.begin() + 400, out.end(), concealed.begin() + 400));
}

TEST(G729Binding, RejectsBadArgumentsAndHugeCounts) {
  Glue g;
  std::vector<int16_t> out(80);
  uint8_t b[10] = {};
  EXPECT_EQ(G729Glue_Decode(nullptr, b, 10, out.data(), nullptr), -1);
  EXPECT_EQ(G729Glue_Decode(g.dec, nullptr, 10, out.data(), nullptr), -1);
  EXPECT_EQ(G729Glue_Decode(g.dec, b, -1, out.data(), nullptr), -1);
  EXPECT_EQ(G729Glue_Decode(g.dec, b, 0, out.data(), nullptr), 0);
  // 4100 bytes would give 32800 samples: more than the 16-bit count holds.
  std::vector<uint8_t> big(4100);
  std::vector<int16_t> bigOut(33000);
  EXPECT_EQ(G729Glue_Decode(g.dec, big.data(), 4100, bigOut.data(), nullptr), -1);
  G729GlueInstance* fresh = nullptr;
  ASSERT_EQ(G729Glue_CreateDecoder(&fresh), 0);
  EXPECT_EQ(G729Glue_Decode(fresh, b, 10, out.data(), nullptr), -1) << "not initialised";
  G729Glue_Free(fresh);
}

TEST(G729Binding, ReinitialisingKeepsOneSetOfBanks) {
  // Count live aligned blocks through the allocator hooks.
  static int live = 0;
  const qorhs::speech::PrimitiveAllocatorHooks saved = qorhs::speech::PrimitiveAllocator;
  qorhs::speech::PrimitiveAllocator.allocate = [](size_t n) {
    ++live;
    return std::malloc(n);
  };
  qorhs::speech::PrimitiveAllocator.release = [](void* p) {
    if (p != nullptr) --live;
    std::free(p);
  };
  live = 0;
  G729GlueInstance* e = nullptr;
  ASSERT_EQ(G729Glue_CreateEncoder(&e), 0);
  ASSERT_EQ(G729Glue_InitEncoder(e, 0), 0);
  const int once = live;
  EXPECT_EQ(once, 2 + e->bankCount);  // information block, bank array, banks
  ASSERT_EQ(G729Glue_InitEncoder(e, 1), 0);
  EXPECT_EQ(live, once);
  G729Glue_Free(e);
  EXPECT_EQ(live, 0);
  qorhs::speech::PrimitiveAllocator = saved;
}

CodecParams G729Params(bool dtx, bool vad) {
  CodecParams p{};
  ACMCodecDB::Codec(ACMCodecDB::kG729, &p.codecInst);
  p.enableDtx = dtx;
  p.enableVad = vad;
  p.vadMode = 3;
  return p;
}

ACMEncodingType EncodeSilentPacket(ACMGenericCodec& w, uint32_t ts, int16_t* length) {
  std::vector<int16_t> zeros(80, 0);
  for (int b = 0; b < 3; ++b) EXPECT_EQ(w.Add10MsData(ts + 80u * b, zeros.data(), 80, 1), 0);
  uint8_t bits[kAcmMaxPayloadBytes];
  uint32_t stamp = 0;
  ACMEncodingType type = kNoEncoding;
  EXPECT_GE(w.Encode(bits, length, &stamp, &type), 0);
  return type;
}

TEST(G729Wrapper, InternalDtxKeepsFramesAndReplacementUsesComfortNoise) {
  ACMG729 w(ACMCodecDB::kG729);
  EXPECT_TRUE(w.HasInternalDtx());
  bool replaced = true;
  w.InternalDtxReplaced(&replaced);
  EXPECT_FALSE(replaced);
  CodecParams p = G729Params(true, true);
  ASSERT_EQ(w.InitEncoder(&p, false), 0);
  EXPECT_TRUE(w.DtxEnabled());
  int16_t len = 0;
  // The codec runs without its VAD: silence still goes out as 10-byte frames.
  EncodeSilentPacket(w, 0, &len);
  EXPECT_EQ(len, 30);

  ASSERT_GE(w.ReplaceInternalDtx(true), 0);
  w.InternalDtxReplaced(&replaced);
  EXPECT_TRUE(replaced);
  EXPECT_FALSE(w.HasInternalDtx());
  EXPECT_TRUE(w.DtxEnabled());
  EXPECT_TRUE(w.VadEnabled());
  const ACMEncodingType type = EncodeSilentPacket(w, 240, &len);
  EXPECT_EQ(type, kPassiveDTXNB);
  EXPECT_EQ(len, 9);
  // Replacing again changes nothing; handing DTX back restores it.
  EXPECT_EQ(w.ReplaceInternalDtx(true), 0);
  ASSERT_GE(w.ReplaceInternalDtx(false), 0);
  EXPECT_TRUE(w.HasInternalDtx());
  EncodeSilentPacket(w, 480, &len);
  EXPECT_EQ(len, 30);
}

TEST(G729Wrapper, DefinitionDecodesThroughTheBinding) {
  ACMG729 w(ACMCodecDB::kG729);
  CodecParams p = G729Params(false, false);
  JbufCodecDef def{};
  EXPECT_EQ(w.CodeDef(def, p.codecInst), -1);
  ASSERT_EQ(w.InitDecoder(&p, false), 0);
  ASSERT_EQ(w.CodeDef(def, p.codecInst), 0);
  EXPECT_EQ(def.decoder, 21);
  EXPECT_EQ(def.payloadType, 18);
  EXPECT_EQ(def.sampleRate, 8000);
  EXPECT_EQ(def.state, w.DecoderInstance());
  ASSERT_NE(def.conceal, nullptr);
  int16_t out[80];
  EXPECT_EQ(def.conceal(def.state, out, 1), 0);
  ASSERT_NE(def.reset, nullptr);
  EXPECT_EQ(def.reset(def.state), 0);
  uint8_t frames[20] = {};
  std::vector<int16_t> pcm(160);
  int16_t type = 0;
  EXPECT_EQ(def.decode(def.state, frames, 20, pcm.data(), &type), 160);
  // EnableDTX re-initialises the encoder but the frames stay 10 bytes.
  ASSERT_EQ(w.InitEncoder(&p, false), 0);
  EXPECT_EQ(w.SetVAD(true, false, 0), 0);
  EXPECT_TRUE(w.DtxEnabled());
  EXPECT_FALSE(w.VadEnabled());
  std::vector<int16_t> v = Voiced(80);
  uint8_t bits[10];
  EXPECT_EQ(G729Glue_Encode(w.EncoderInstance(), v.data(), 80, bits), 10);
  w.ReleaseEncoder();
  EXPECT_EQ(w.EncoderInstance(), nullptr);
  EXPECT_FALSE(w.EncoderInitialized());
}

// A stand-in processor of the reference vendor with the given cpuid leaf-1 ECX.
struct StandInCpu {
  static inline uint32_t ecx = 0;
  static void Cpuid(uint32_t* r, uint32_t leaf, uint32_t) {
    r[0] = r[1] = r[2] = r[3] = 0;
    if (leaf == 0) {
      r[0] = 13;
      r[1] = qorhs::speech::kReferenceVendorWords[0];
      r[3] = qorhs::speech::kReferenceVendorWords[1];
      r[2] = qorhs::speech::kReferenceVendorWords[2];
    }
    if (leaf == 1) {
      r[2] = ecx;
      r[3] = (1u << 23) | (1u << 25) | (1u << 26);  // MMX, SSE, SSE2
    }
  }
  static uint64_t Xgetbv() { return 7; }
};

// Encoder creation chooses the processor level from the processor and logs
// it; decoder creation leaves the level alone and logs nothing.
// The wrapper frees an encoder instance it is handed, and takes null.
TEST(G729Wrapper, FreesAnEncoderInstanceItIsHanded) {
  ACMG729 w(ACMCodecDB::kG729);
  // The sanitizers' allocator keeps its own count; the C library's is empty there.
  const auto inUse = []() -> size_t {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
  };
  G729GlueInstance* inst = nullptr;
  ASSERT_EQ(G729Glue_CreateEncoder(&inst), 0);
  ASSERT_NE(inst, nullptr);
  ASSERT_EQ(G729Glue_InitEncoder(inst, 0), 0);  // attaches the codec's memory banks
  const size_t held = inUse();
  w.InternalFreeEncoderInstance(inst);
  const size_t after = inUse();
  ASSERT_LT(after, held);
  EXPECT_GE(held - after, 1024u);
  w.InternalFreeEncoderInstance(nullptr);
}

TEST(G729Binding, EncoderCreationChoosesAndLogsTheLevel) {
  using qorhs::speech::CpuDispatchLevel;
  const int32_t saved = CpuDispatchLevel.load();
  qorhs::speech::CpuProbe probe;
  probe.cpuid = &StandInCpu::Cpuid;
  probe.xgetbv0 = &StandInCpu::Xgetbv;
  struct Row {
    uint32_t ecx;
    int32_t level;
    const char* line;
  };
  const Row rows[] = {
      {0, 1, "processor level 1 (SSE2)"},
      {(1u << 0) | (1u << 22), 2, "processor level 2 (SSE3)"},  // MOVBE plays no part
      {(1u << 0) | (1u << 9) | (1u << 19), 4, "processor level 4 (SSE41)"},
      {(1u << 19) | (1u << 27) | (1u << 28), 5, "processor level 5 (AVX)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    StandInCpu::ecx = row.ecx;
    qorhs::speech::SetCpuProbeForTesting(&probe);
    CpuDispatchLevel.store(0);
    testing::ScopedTraceCapture capture;
    G729GlueInstance* dec = nullptr;
    ASSERT_EQ(G729Glue_CreateDecoder(&dec), 0);
    EXPECT_EQ(CpuDispatchLevel.load(), 0) << "decoder creation chose a level";
    EXPECT_EQ(capture.Count("processor level"), 0);
    G729GlueInstance* enc = nullptr;
    ASSERT_EQ(G729Glue_CreateEncoder(&enc), 0);
    EXPECT_EQ(CpuDispatchLevel.load(), row.level);
    EXPECT_EQ(capture.Count(row.line), 1);
    G729Glue_Free(enc);
    G729Glue_Free(dec);
  }
  qorhs::speech::SetCpuProbeForTesting(nullptr);
  CpuDispatchLevel.store(saved);
}

}  // namespace
}  // namespace vox
