// Concealment quality of the jitter buffer on real speech (espeak-ng through
// sox, as 20 ms PCMU), measured by an independent numpy model against
// silence insertion and repetition of the last packet; and telephone-event
// tones decoded by multimon-ng.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/coding/codecs/g711.h"
#include "engine/coding/jbuf/jbuf.h"
#include "engine/coding/jbuf/jbuf_internal.h"
#include "tests/engine/coding/coding_test_util.h"
#include "tests/engine/coding/jbuf_test_util.h"
#include "tests/testing/needs.h"

namespace {

using coding_test::ReadPcm;
using coding_test::RunBounded;
using coding_test::TempDir;
using coding_test::WritePcm;
using jbuf_test::Def;
using jbuf_test::Jbuf;

// The Debian interpreter (with python3-numpy) even when another python3 comes first.
std::string Python() {
  return qorhs::testing::HaveProgram("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}
bool HaveNumpy() {
  // Success takes both a clean exit from the import and an end within 60 seconds, so a missing
  // interpreter, a missing module and a hang alike count as no numpy.
  return std::system(("timeout 60 " + Python() + " -c 'import numpy' >/dev/null 2>&1").c_str()) == 0;
}

// The exit status and stderr are dropped, so a failed or timed-out command shows up only as short
// or empty output. Callers therefore have to check the text they get back.
std::string RunCapture(const std::string& cmd) {
  std::string out;
  FILE* f = popen(("timeout 120 " + cmd + " 2>/dev/null").c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  while (fgets(buf, sizeof(buf), f) != nullptr) out += buf;
  pclose(f);
  return out;
}

// 20 ms at 8 kHz: 160 samples, which are also 160 payload bytes, as PCMU takes one byte per
// sample.
constexpr int kPacket = 160;

std::vector<int16_t> Speech(const TempDir& dir) {
  const std::string wav = dir.File("speech.wav"), raw = dir.File("speech.raw");
  // The text is placed between double quotes in the command below, so it must not contain a double
  // quote itself.
  const std::string text =
      "The quick brown fox jumps over the lazy dog. A jitter buffer hides the gaps of a lossy network "
      "so that speech keeps flowing. Every packet that does not arrive in time is concealed.";
  if (!RunBounded("espeak-ng -v en -s 150 -w " + wav + " \"" + text + "\"")) return {};
  // -D: no dither, so the figures repeat exactly.
  if (!RunBounded("sox -D " + wav + " -t raw -r 8000 -e signed -b 16 -c 1 " + raw)) return {};
  std::vector<int16_t> pcm = ReadPcm(raw);
  // Cuts the tail to whole packets, 1000 samples to 960 for instance, so that encoding 160 samples
  // at a time stays inside the vector.
  pcm.resize(pcm.size() / kPacket * kPacket);
  return pcm;
}

// Plays the packets through a jitter buffer, skipping the lost ones; two
// output calls per packet and one second of calls after the last.
std::vector<int16_t> Play(const std::vector<std::vector<uint8_t>>& packets, const std::vector<bool>& lost,
                          uint32_t* expandSamples) {
  Jbuf b;
  const JbufCodecDef pcmu = Def(kJbufDecoderPcmu, 0, 8000, nullptr, jbuf_test::DecodeU);
  EXPECT_EQ(VoxJbuf_CodecDbAdd(b.inst(), &pcmu), 0);
  std::vector<int16_t> out;
  uint32_t expanded = 0;
  auto call = [&]() {
    int16_t block[320];
    int16_t len = 0;
    EXPECT_EQ(VoxJbuf_RecOut(b.inst(), block, &len), 0);
    // Takes 80 samples per call whatever len says. That keeps the index in the output equal to
    // elapsed time, so runs with and without loss can be compared sample by sample.
    out.insert(out.end(), block, block + 80);
    // True once per 100 calls, that is once per second of output; the rates read at these points
    // are added up.
    if (out.size() % 8000 == 0) {
      JbufNetworkStatistics st{};
      VoxJbuf_GetNetworkStatistics(b.inst(), &st);
      expanded += static_cast<uint32_t>(st.expandRate);
    }
  };
  for (size_t k = 0; k < packets.size(); ++k) {
    if (!lost[k]) {
      // Sequence number and timestamp come from k, not from a count of packets sent, so a skipped
      // packet leaves a visible gap in both.
      EXPECT_EQ(b.RecIn(0, static_cast<uint16_t>(k), static_cast<uint32_t>(k * kPacket), packets[k]), 0);
    }
    call();
    call();
  }
  // 100 calls add 8000 samples. They leave room behind the speech for the delayed end of the
  // signal, and bring exactly one more statistics reading after the last packet.
  for (int i = 0; i < 100; ++i) call();
  if (expandSamples != nullptr) *expandSamples = expanded;
  return out;
}

// Seeded losses of the given share of packets: single packets and bursts of
// two or three, placed at random with a received packet between runs.
std::vector<bool> Losses(size_t n, double rate, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0, 1);
  // Both bounds are inclusive. Ten packets at the start stay intact, so a lost run has a received
  // packet before it, and a run of three from n - 10 still ends inside the vector. This needs n of
  // at least 20.
  std::uniform_int_distribution<size_t> where(10, n - 10);
  std::vector<bool> lost(n, false);
  // Rounds to the nearest whole packet: 5 % of 310 is 15.5, which gives 16.
  const size_t want = static_cast<size_t>(rate * static_cast<double>(n) + 0.5);
  size_t count = 0;
  // The cap on tries ends the search when free places run out at a high rate; the result then
  // holds fewer losses than wanted.
  for (int tries = 0; count < want && tries < 100000; ++tries) {
    const double r = u(gen);
    size_t run = r < 0.6 ? 1 : (r < 0.8 ? 2 : 3);
    // Trims the last run so that the total does not overshoot the wanted count.
    if (run > want - count) run = want - count;
    const size_t at = where(gen);
    bool free = true;
    // Looks at the run and one packet on each side. Without the neighbours two runs could touch
    // and form a longer burst than three.
    for (size_t i = at - 1; i <= at + run && free; ++i) free = !lost[i];
    if (!free) continue;
    for (size_t i = 0; i < run; ++i) lost[at + i] = true;
    count += run;
  }
  return lost;
}

// Counts 10 ms blocks that are entirely zero, from the given sample on; an incomplete block at the
// end is left out.
int ZeroBlocks(const std::vector<int16_t>& x, size_t from) {
  int n = 0;
  for (size_t at = from; at + 80 <= x.size(); at += 80)
    if (std::all_of(x.begin() + static_cast<long>(at), x.begin() + static_cast<long>(at + 80),
                    [](int16_t v) { return v == 0; }))
      ++n;
  return n;
}

// Margins fixed from the measured figures (bench/coding/README.md): the
// spectral distance of the concealment is some 22 dB below that of silence
// insertion; waveform SNR over whole lost stretches stays near 0 dB for any
// concealment (silence is 0 dB by definition), so it must only not fall
// clearly below silence and must beat repetition of the last packet.
constexpr double kLsdMargin = 15.0;
constexpr double kSnrSlack = 1.0;

struct Scores {
  // In dB both; a higher snr is better, a lower lsd is better.
  double snr, lsd;
};

TEST(JbufConcealPeer, SpeechWithLossBeatsSilenceInsertion) {
  QORHS_NEED_PROGRAMS("espeak-ng", "sox");
  QORHS_NEED(HaveNumpy(), "python3 module numpy");
  TempDir dir;
  const std::vector<int16_t> speech = Speech(dir);
  // Also catches a failed synthesis, which returns no samples. Five seconds are 250 packets,
  // enough for the range that Losses draws from.
  ASSERT_GT(speech.size(), 8000u * 5);
  std::vector<std::vector<uint8_t>> packets;
  std::vector<int16_t> decoded;
  // PCMU loses precision, so the buffer's output has to be compared with speech that went through
  // the codec, not with the original samples.
  for (size_t at = 0; at < speech.size(); at += kPacket) {
    std::vector<uint8_t> p(kPacket);
    VoxG711_EncodeU(nullptr, speech.data() + at, kPacket, p.data());
    std::vector<int16_t> d(kPacket);
    int16_t type = 0;
    VoxG711_DecodeU(nullptr, p.data(), kPacket, d.data(), &type);
    decoded.insert(decoded.end(), d.begin(), d.end());
    packets.push_back(std::move(p));
  }
  const std::vector<int16_t> ref = Play(packets, std::vector<bool>(packets.size(), false), nullptr);
  // The loss-free output is the decoded input, delayed.
  int delay = -1;
  // Tries delays from 0 to 799 samples and keeps the first exact match. Only the second half is
  // compared, so differences while the buffer starts up do not matter.
  for (int d = 0; d < 800 && delay < 0; ++d) {
    bool same = true;
    for (size_t i = decoded.size() / 2; i < decoded.size() && same; ++i)
      same = ref[i + static_cast<size_t>(d)] == decoded[i];
    if (same) delay = d;
  }
  ASSERT_GE(delay, 0);
  WritePcm(dir.File("ref.raw"), ref);

  for (double rate : {0.05, 0.10, 0.20}) {
    const std::vector<bool> lost = Losses(packets.size(), rate, 1234u + static_cast<unsigned>(rate * 100));
    uint32_t expandRate = 0;
    const std::vector<int16_t> test = Play(packets, lost, &expandRate);
    EXPECT_GT(expandRate, 0u) << rate;
    // Plays on: no more silent blocks than the loss-free output has.
    EXPECT_LE(ZeroBlocks(test, 800), ZeroBlocks(ref, 800)) << rate;

    // Both rivals start as copies of the loss-free output and differ from it only inside the lost
    // stretches.
    std::vector<int16_t> silence = ref, repeat = ref;
    std::ostringstream stretches;
    int lostCount = 0;
    for (size_t k = 0; k < packets.size();) {
      if (!lost[k]) {
        ++k;
        continue;
      }
      size_t run = 0;
      while (k + run < packets.size() && lost[k + run]) ++run;
      lostCount += static_cast<int>(run);
      // Moves the stretch from packet time to output time. With a delay of 80, two packets lost
      // from k = 12 give start 2000 and length 320.
      const size_t start = k * kPacket + static_cast<size_t>(delay), length = run * kPacket;
      stretches << start << ' ' << length << '\n';
      for (size_t i = 0; i < length; ++i) {
        silence[start + i] = 0;
        // The modulo replays the last received packet for each packet of a longer run.
        repeat[start + i] = ref[start - kPacket + i % kPacket];
      }
      k += run;
    }
    const std::string tag = std::to_string(static_cast<int>(rate * 100));
    WritePcm(dir.File("test" + tag + ".raw"), test);
    WritePcm(dir.File("silence" + tag + ".raw"), silence);
    WritePcm(dir.File("repeat" + tag + ".raw"), repeat);
    coding_test::WriteFile(dir.File("stretches" + tag + ".txt"), stretches.str().data(), stretches.str().size());
    const std::string report =
        RunCapture(Python() + " " + std::string(QORHS_SOURCE_DIR) + "/tests/engine/coding/jbuf_conceal_measure.py " +
                   dir.File("ref.raw") + " " + dir.File("test" + tag + ".raw") + " " +
                   dir.File("silence" + tag + ".raw") + " " + dir.File("repeat" + tag + ".raw") + " " +
                   dir.File("stretches" + tag + ".txt"));
    std::istringstream in(report);
    std::string name;
    double snr = 0, lsd = 0;
    int segments = 0;
    Scores jbuf{}, sil{}, rep{};
    int parsed = 0;
    // Expects one line per method: name, SNR, spectral distance, segment count. Parsing stops at
    // the first line that does not fit, which the count of three then exposes.
    while (in >> name >> snr >> lsd >> segments) {
      Scores& s = name == "jbuf" ? jbuf : (name == "silence" ? sil : rep);
      s = {snr, lsd};
      ++parsed;
      ASSERT_GT(segments, 10) << name;
    }
    ASSERT_EQ(parsed, 3) << report;
    std::printf("loss %s%% (%d of %zu packets): segSNR jbuf %.2f silence %.2f repeat %.2f dB; "
                "LSD jbuf %.2f silence %.2f repeat %.2f dB\n",
                tag.c_str(), lostCount, packets.size(), jbuf.snr, sil.snr, rep.snr, jbuf.lsd, sil.lsd, rep.lsd);
    EXPECT_LT(jbuf.lsd, sil.lsd - kLsdMargin) << rate;
    EXPECT_GT(jbuf.snr, sil.snr - kSnrSlack) << rate;
    EXPECT_GT(jbuf.snr, rep.snr) << rate;
  }
}

// RFC 4733 event payload.
std::vector<uint8_t> Event(int digit, bool end, int volume, int duration) {
  // Digit 5 ended at volume 10 after 800 samples gives 05 8A 03 20. The volume must stay below 64
  // to keep clear of the two top bits.
  return {static_cast<uint8_t>(digit), static_cast<uint8_t>((end ? 0x80 : 0) | volume),
          static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration & 0xFF)};
}

TEST(JbufConcealPeer, TelephoneEventsPlayAsDigitsMultimonDecodes) {
  QORHS_NEED_PROGRAMS("multimon-ng", "sox");
  Jbuf b;
  const JbufCodecDef pcmu = Def(kJbufDecoderPcmu, 0, 8000, nullptr, jbuf_test::DecodeU);
  ASSERT_EQ(VoxJbuf_CodecDbAdd(b.inst(), &pcmu), 0);
  const JbufCodecDef avt = Def(kJbufDecoderAvt, 101, 8000);
  ASSERT_EQ(VoxJbuf_CodecDbAdd(b.inst(), &avt), 0);
  ASSERT_EQ(VoxJbuf_SetAVTPlayout(b.inst(), 1), 0);
  const std::vector<int> digits = {1, 5, 9, 0, 11, 10, 3, 7};  // 1 5 9 0 # * 3 7
  std::vector<int16_t> out;
  uint16_t seq = 0;
  uint32_t ts = 0;
  const std::vector<uint8_t> quiet(kPacket, 0xFF);  // PCMU silence
  // Two 10 ms calls match the 20 ms that one packet covers.
  auto tick = [&]() {
    int16_t block[320];
    int16_t len = 0;
    EXPECT_EQ(VoxJbuf_RecOut(b.inst(), block, &len), 0);
    out.insert(out.end(), block, block + 80);
    EXPECT_EQ(VoxJbuf_RecOut(b.inst(), block, &len), 0);
    out.insert(out.end(), block, block + 80);
  };
  for (int i = 0; i < 10; ++i, ts += kPacket) {
    ASSERT_EQ(b.RecIn(0, seq++, ts, quiet), 0);
    tick();
  }
  for (int digit : digits) {
    // 100 ms of tone (events every 20 ms, the last three marked ended), then 100 ms of silence.
    const uint32_t start = ts;
    // The timestamp stays at the start of the event while the duration grows from 160 to 800; ts
    // moves on, so the silence begins where the tone ends.
    for (int i = 1; i <= 5; ++i) {
      ASSERT_EQ(b.RecIn(101, seq++, start, Event(digit, i == 5, 10, i * kPacket)), 0);
      ts += kPacket;
      tick();
    }
    // Repeats of the end packet carry new sequence numbers but no new duration, and no output is
    // drawn for them.
    for (int r = 0; r < 2; ++r) ASSERT_EQ(b.RecIn(101, seq++, start, Event(digit, true, 10, 5 * kPacket)), 0);
    for (int i = 0; i < 5; ++i, ts += kPacket) {
      ASSERT_EQ(b.RecIn(0, seq++, ts, quiet), 0);
      tick();
    }
  }
  // Another 200 ms of output lets what is still buffered play out.
  for (int i = 0; i < 10; ++i) tick();
  TempDir dir;
  WritePcm(dir.File("tones.raw"), out);
  // multimon-ng reads raw input as 16-bit mono at 22050 Hz, hence the resampling.
  ASSERT_TRUE(RunBounded("sox -t raw -r 8000 -e signed -b 16 -c 1 " + dir.File("tones.raw") +
                         " -t raw -r 22050 -e signed -b 16 -c 1 " + dir.File("tones22.raw")));
  const std::string report = RunCapture("multimon-ng -q -a DTMF -t raw " + dir.File("tones22.raw"));
  std::string got;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("DTMF: ", 0) == 0) got += line.substr(6, 1);
  // Each digit must appear once and in order, so a tone broken in two or dropped would change the
  // string.
  EXPECT_EQ(got, "1590#*37") << report;
}

}  // namespace
