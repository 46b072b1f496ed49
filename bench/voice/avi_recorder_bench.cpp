// The AVI recorder writing 640 x 480 VP8 at 25 frames a second with 16 kHz
// audio from raw pictures (ffmpeg's testsrc), paced on the virtual clock so
// that every frame is encoded, beside ffmpeg encoding the same pictures and
// audio with libvpx at the same settings into AVI; and the video file
// player decoding that recording beside `ffmpeg -f null` decoding it (both
// on one thread). Counters: frames per second of wall time; for ffmpeg the
// time is its own transcoding time (`-benchmark` rtime), without starting
// the program.
#include <benchmark/benchmark.h>
#include <plat/testing/clock.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/media/media_file.h"
#include "engine/rtp/rtp_utility.h"
#include "engine/video/i420_frame.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/avi_recorder.h"
#include "engine/voice/file_player.h"

namespace {

using namespace vox;

// Compares the AVI recorder and the file player with ffmpeg doing the same work. BenchFolder makes
// the raw pictures and the audio once, for both recorders. RecordOnce drives the recorder in steps
// of 10 ms on a virtual clock; it serves the recording benchmark and also makes the single file
// that both decoders read. All benchmarks set their time by hand: wall time for the engine, and
// for ffmpeg the time it reports itself. Where the input or the recording could not be made, the
// benchmarks that need it are skipped.
constexpr int kWidth = 640, kHeight = 480, kRate = 25, kFrames = 50, kKbit = 600;

// Holds the input in memory for the recorder and as files for ffmpeg, so both sides code the same
// data. ok() must be checked before pictures() is indexed, as a failed ffmpeg run can leave it
// short or empty.
class BenchFolder {
 public:
  BenchFolder() {
    // A random number in the name keeps runs at the same time out of each other's folders.
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("qorhs_avi_recorder_bench_" + std::to_string(random()));
    std::filesystem::create_directories(path_);
    const std::string yuv = File("input.yuv");
    // timeout ends an ffmpeg that hangs after 120 s with a status other than zero, so ok_ becomes
    // false instead of the benchmark waiting on.
    ok_ = std::system(("timeout 120 ffmpeg -v error -y -f lavfi -i testsrc=size=640x480:rate=25 -frames:v 50 "
                       "-pix_fmt yuv420p -f rawvideo " + yuv + " >/dev/null 2>&1").c_str()) == 0;
    std::ifstream in(yuv, std::ios::binary);
    const std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An I420 picture has a full luma plane and two quarter-size chroma planes: 640 * 480 * 3 / 2
    // = 460800 bytes.
    const size_t size = kWidth * kHeight * 3 / 2;
    // Cuts the file into whole pictures; an incomplete one at the end is left out and shows up in
    // the count check below.
    for (size_t at = 0; at + size <= all.size(); at += size) pictures_.emplace_back(all.begin() + at, all.begin() + at + size);
    ok_ = ok_ && pictures_.size() == kFrames;
    // 2 s of a 440 Hz sine at 16 kHz.
    audio_.resize(32000);
    for (size_t i = 0; i < audio_.size(); ++i)
      audio_[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000)));
    std::ofstream out(File("audio.raw"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(audio_.data()), static_cast<std::streamsize>(audio_.size() * 2));
  }
  ~BenchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  bool ok() const { return ok_; }
  const std::vector<std::vector<uint8_t>>& pictures() const { return pictures_; }
  const std::vector<int16_t>& audio() const { return audio_; }

 private:
  std::filesystem::path path_;
  bool ok_ = false;
  std::vector<std::vector<uint8_t>> pictures_;
  std::vector<int16_t> audio_;
};

// The first call makes the input, which runs ffmpeg. The benchmarks call this ahead of their timed
// loops, so that work is not measured.
BenchFolder& Folder() {
  static BenchFolder* folder = new BenchFolder();
  return *folder;
}

VideoCodec Vp8() {
  VideoCodec codec;
  std::snprintf(codec.plName, sizeof(codec.plName), "VP8");
  codec.codecType = kVideoCodecVP8;
  codec.width = kWidth;
  codec.height = kHeight;
  codec.maxFramerate = kRate;
  // Start and highest rate are the same 600 kbit/s that the ffmpeg command asks for; the two have
  // to be changed together.
  codec.startBitrate = codec.maxBitrate = kKbit;
  codec.minBitrate = 30;
  codec.codecSpecific.VP8.numberOfTemporalLayers = 1;
  return codec;
}

// Describes 16-bit mono at 16 kHz: 16000 * 16 = 256000 bit/s, in packets of 160 samples, or 10 ms.
// These match the blocks RecordOnce passes in.
CodecInst L16() {
  CodecInst c{};
  c.pltype = 100;
  std::snprintf(c.plname, sizeof(c.plname), "L16");
  c.plfreq = 16000;
  c.pacsize = 160;
  c.channels = 1;
  c.rate = 256000;
  return c;
}

// Records the pictures and the audio into path; false on a failure.
bool RecordOnce(const std::string& path) {
  BenchFolder& folder = Folder();
  plat::testing::VirtualClock clock(100000);
  FileRecorder* base = FileRecorder::CreateFileRecorder(1, kFileFormatAviFile);
  if (base == nullptr) return false;
  // The cast is not checked at run time; it relies on the AVI file format giving an AviRecorder.
  AviRecorder* recorder = static_cast<AviRecorder*>(base);
  bool ok = recorder->StartRecordingVideoFile(path.c_str(), L16(), Vp8(), 2, false) == 0;
  const int16_t* samples = folder.audio().data();
  // 50 pictures times 4 make 200 steps of 10 ms, or 2 s. Every fourth step brings a picture, which
  // is 40 ms apart and so 25 a second. A failure in any step ends the loop.
  for (int i = 0; ok && i < kFrames * 4; ++i) {
    if (i % 4 == 0) {
      const std::vector<uint8_t>& p = folder.pictures()[static_cast<size_t>(i / 4)];
      const int sizeY = kWidth * kHeight, sizeC = sizeY / 4;
      I420Frame frame;
      ok = frame.CreateFrame(sizeY, p.data(), sizeC, p.data() + sizeY, sizeC, p.data() + sizeY + sizeC, kWidth,
                             kHeight, kWidth, kWidth / 2, kWidth / 2) == 0;
      frame.set_render_time_ms(GetTickTimeMs64());
      ok = ok && recorder->RecordVideoToFile(frame) == 0;
    }
    AudioFrame audio;
    // The last step, 199, reads samples 31840 to 31999, exactly the end of the 32000 that
    // BenchFolder makes. More frames would need more audio.
    audio.UpdateFrame(1, 0, samples + 160 * i, 160, 16000, AudioFrame::kNormalSpeech, AudioFrame::kVadActive, 1);
    const int64_t now = GetTickTimeMs64();
    ok = ok && recorder->RecordAudioToFile(audio, &now) == 0;
    // The recorder thread has encoded and written what this audio let out.
    ok = ok && clock.WaitForBlocked(1);
    // Time moves on after the recorder's thread has come to rest, so the pace follows the encoder
    // and no picture arrives while earlier work is pending. The 10 ms match the 160 samples just
    // recorded.
    clock.Advance(10);
  }
  // StopRecording stands first so that it is called even after a failure; the other way round, a
  // false ok would skip it.
  ok = recorder->StopRecording() == 0 && ok;
  FileRecorder::DestroyFileRecorder(recorder);
  return ok;
}

double Seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs an ffmpeg command with -benchmark; its transcoding time in seconds,
// or -1.
double FfmpegSeconds(const std::string& arguments) {
  // ffmpeg prints its benchmark line to stderr, so that is what goes into the log. Each run
  // overwrites the log of the one before.
  const std::string log = Folder().File("ffmpeg.log");
  const std::string command =
      "timeout 120 ffmpeg -hide_banner -nostats -benchmark " + arguments + " >/dev/null 2>" + log;
  if (std::system(command.c_str()) != 0) return -1;
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t at = text.find("rtime=");
  // Skips the 6 characters of "rtime="; atof then stops at the unit, so "rtime=0.712s" gives
  // 0.712.
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + 6);
}

void BM_AviRecorderVp8WithAudio(benchmark::State& state) {
  if (!Folder().ok()) {
    state.SkipWithError("ffmpeg could not make the input pictures");
    return;
  }
  int64_t frames = 0;
  for (auto _ : state) {
    // The recorder encodes on its own thread, which the benchmark's default CPU time would miss,
    // so wall time is used. It covers creating, stopping and destroying the recorder as well.
    const auto start = std::chrono::steady_clock::now();
    if (!RecordOnce(Folder().File("ours.avi"))) state.SkipWithError("recording failed");
    state.SetIterationTime(Seconds(start));
    frames += kFrames;
  }
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AviRecorderVp8WithAudio)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FfmpegLibvpxIntoAvi(benchmark::State& state) {
  if (!Folder().ok()) {
    state.SkipWithError("ffmpeg could not make the input pictures");
    return;
  }
  // The recorder's encoder settings: CBR, one thread, real-time deadline,
  // CPU speed -6, no lag, no alternate reference.
  const std::string arguments =
      "-y -f rawvideo -pix_fmt yuv420p -s 640x480 -r 25 -i " + Folder().File("input.yuv") +
      " -f s16le -ar 16000 -ac 1 -i " + Folder().File("audio.raw") +
      " -c:v libvpx -b:v 600k -minrate 600k -maxrate 600k -bufsize 600k -qmin 2 -qmax 56 -threads 1 -g 3000"
      " -deadline realtime -cpu-used -6 -lag-in-frames 0 -static-thresh 1 -max-intra-rate 900 -undershoot-pct 100"
      " -overshoot-pct 15 -auto-alt-ref 0 -vtag VP80 -c:a pcm_s16le " +
      Folder().File("ffmpeg.avi");
  int64_t frames = 0;
  for (auto _ : state) {
    const double seconds = FfmpegSeconds(arguments);
    // Catches the -1 of a failed run and also a time of 0, from which no rate could be worked out.
    if (seconds <= 0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
    state.SetIterationTime(seconds);
    frames += kFrames;
  }
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FfmpegLibvpxIntoAvi)->UseManualTime()->Unit(benchmark::kMillisecond);

const std::string& Recording() {
  // Made on the first call and then shared by both decoding benchmarks. An empty path means that
  // the input or the recording failed, and both check for it before their loops.
  static const std::string path = [] {
    const std::string p = Folder().File("played.avi");
    return Folder().ok() && RecordOnce(p) ? p : std::string();
  }();
  return path;
}

void BM_VideoFilePlayerDecode(benchmark::State& state) {
  if (Recording().empty()) {
    state.SkipWithError("no recording to play");
    return;
  }
  FilePlayer* player = FilePlayer::CreateFilePlayer(1, kFileFormatAviFile);
  int64_t frames = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (player->StartPlayingVideoFile(Recording().c_str(), false, true) != 0) state.SkipWithError("not played");
    I420Frame frame;
    // A negative time means that no video frame is left. The time itself is not waited for, so the
    // file is decoded as fast as possible.
    while (player->TimeUntilNextVideoFrame() >= 0) {
      if (player->GetVideoFromFile(frame) != 0) {
        state.SkipWithError("decode failed");
        break;
      }
      ++frames;
    }
    player->StopPlayingFile();
    // Opening and closing the file are part of the measured time, as StartPlayingVideoFile and
    // StopPlayingFile lie inside it.
    state.SetIterationTime(Seconds(start));
  }
  FilePlayer::DestroyFilePlayer(player);
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VideoFilePlayerDecode)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FfmpegDecodeToNull(benchmark::State& state) {
  if (Recording().empty()) {
    state.SkipWithError("no recording to play");
    return;
  }
  // Only the video is mapped, so ffmpeg does not spend time on the audio, and the null output
  // throws the decoded pictures away. One thread matches the player.
  const std::string arguments = "-threads 1 -i " + Recording() + " -map 0:v -f null -";
  int64_t frames = 0;
  for (auto _ : state) {
    const double seconds = FfmpegSeconds(arguments);
    if (seconds <= 0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
    state.SetIterationTime(seconds);
    // Assumes that the recording holds all 50 pictures; ffmpeg's own frame count is not read.
    frames += kFrames;
  }
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FfmpegDecodeToNull)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
