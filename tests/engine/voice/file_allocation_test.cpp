// The 10 ms paths of files allocate nothing: player, recorder and the
// channel and mixer steps that use them run 1000 frames with every heap
// allocation of the process refused (the global allocation operators draw
// from the process heap), so one allocation fails the frame.
#include <gtest/gtest.h>
#include <plat/testing/heap.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "engine/voice/file_player.h"
#include "engine/voice/file_recorder.h"
#include "engine/voice/file_test_util.h"
#include "engine/voice/output_mixer.h"
#include "engine/voice/transmit_mixer.h"
#include "tests/engine/voice/voice_call_fixture.h"

namespace vox::testing {
namespace {

using namespace file_testing;

// Runs frames with every heap allocation refused; a frame that allocates
// throws or fails its checks. True when all frames ran.
template <class Frame>
bool RunWithoutAllocations(int frames, Frame frame) {
  // Requests refused before: a frame that asks for memory and copes with
  // the refusal is still caught. (Live-block counts would also see the
  // engine's other threads allocating and freeing meanwhile.)
  const size_t refusedBefore = plat::testing::RefusedAllocationCount();
  bool threw = false;
  {
    // This thread's requests only: the engine's own threads may allocate
    // while their waits and timers run.
    plat::testing::FailAllocations refuse(plat::testing::FailAllocations::kAfter, 0,
                                          plat::testing::FailAllocations::kThisThread);
    try {
      for (int i = 0; i < frames && !::testing::Test::HasFatalFailure(); ++i) frame();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
  }
  EXPECT_FALSE(threw) << "a frame allocated";
  EXPECT_EQ(plat::testing::RefusedAllocationCount(), refusedBefore) << "a frame asked for memory";
  return !threw && !::testing::Test::HasFatalFailure();
}

// Runs the body in a process of its own (the test program started again
// for this test alone, so no thread that an earlier test left behind runs
// while allocations are refused); the child ends with 0 when the body saw
// no failure.
template <class Body>
void InOwnProcess(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        // The parent sees only this process's error output: say what failed.
        if (const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
          const ::testing::TestResult* result = info->result();
          for (int i = 0; i < result->total_part_count(); ++i) {
            const ::testing::TestPartResult& part = result->GetTestPartResult(i);
            if (part.failed()) std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(), part.summary());
          }
        }
        std::fflush(nullptr);
        qorhs::testing::RemoveTestDir();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FileAllocationTest, RefusalIsSeen) {
  InOwnProcess([] {
    bool threw = false;
    {
      plat::testing::FailAllocations refuse(plat::testing::FailAllocations::kAfter, 0);
      try {
        // Called directly: a new-expression may be elided.
        ::operator delete(::operator new(16));
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    EXPECT_TRUE(threw);
  });
}

// Players resampling and decoding, recorders resampling and encoding.
TEST(FileAllocationTest, PlayerAndRecorderFrames) {
  InOwnProcess([&] {
    const std::string wav = Path("tone16k.wav");
    WriteL16Wav(wav, 16000, Tone(500, 16000, 16000));
    FilePlayer* linear = FilePlayer::CreateFilePlayer(1, kFileFormatWavFile);
    ASSERT_EQ(linear->StartPlayingFile(wav.c_str(), true, 0, 1.5f, 0, 0, nullptr), 0);
    MemoryInStream preencoded(PreEncodedMuLaw(Tone(700, 8000, 8000), 240));
    FilePlayer* encoded = FilePlayer::CreateFilePlayer(2, kFileFormatPreencodedFile);
    const CodecInst pcmu240 = Codec(0, "PCMU", 8000, 240, 1, 64000);
    ASSERT_EQ(encoded->StartPlayingFile(preencoded, 0, 1.0f, 0, 0, &pcmu240), 0);
    FileRecorder* pcm = FileRecorder::CreateFileRecorder(3, kFileFormatPcm16kHzFile);
    ASSERT_EQ(pcm->StartRecordingAudioFile(Path("rec.pcm").c_str(), Codec(100, "L16", 16000, 320, 1, 256000), 0), 0);
    FileRecorder* mulaw = FileRecorder::CreateFileRecorder(4, kFileFormatWavFile);
    ASSERT_EQ(mulaw->StartRecordingAudioFile(Path("rec.wav").c_str(), Codec(0, "PCMU", 8000, 160, 1, 64000), 0), 0);

    int16_t out[FilePlayer::kMaxOutSamples];
    AudioFrame stereo48k;
    stereo48k.UpdateFrame(0, 0, nullptr, 480, 48000, 0, 2, 2);
    AudioFrame mono8k;
    mono8k.UpdateFrame(0, 0, nullptr, 80, 8000, 0, 2, 1);
    auto frame = [&] {
      uint32_t length = 0;
      ASSERT_EQ(linear->Get10msAudioFromFile(out, length, 48000), 0);
      ASSERT_EQ(length, 480u);
      ASSERT_EQ(encoded->Get10msAudioFromFile(out, length, 8000), 0);
      ASSERT_EQ(length, 80u);
      ASSERT_EQ(pcm->RecordAudioToFile(stereo48k), 0);
      ASSERT_EQ(mulaw->RecordAudioToFile(mono8k), 0);
    };
    // The first frames set up the resamplers and the coders.
    for (int i = 0; i < 20; ++i) frame();
    EXPECT_TRUE(RunWithoutAllocations(1000, frame));
    FilePlayer::DestroyFilePlayer(linear);
    FilePlayer::DestroyFilePlayer(encoded);
    FileRecorder::DestroyFileRecorder(pcm);
    FileRecorder::DestroyFileRecorder(mulaw);
  });
}

// A channel's send and playout steps with its three files. (The mixers'
// channel loops are left out: they are not file steps.)
TEST_F(VoiceCallTest, ChannelFileStepsAllocateNothing) {
  InOwnProcess([&] {
    const std::string tone = Path("tone8k.wav");
    WriteL16Wav(tone, 8000, Tone(900, 8000, 8000));
    Channel* ch = a.Chan();
    ASSERT_EQ(a.base->StartPlayout(a.channel), 0);
    ASSERT_EQ(ch->StartPlayingFileAsMicrophone(tone.c_str(), true, kFileFormatWavFile, 0, 1.0f, 0, nullptr), 0);
    ASSERT_EQ(ch->StartPlayingFileLocally(tone.c_str(), true, kFileFormatWavFile, 0, 1.0f, 0, nullptr), 0);
    ASSERT_EQ(ch->StartRecordingPlayout(Path("playout.pcm").c_str(), nullptr), 0);

    const std::vector<int16_t> capture = Tone(300, 16000, 160);
    AudioFrame send;
    send.UpdateFrame(a.channel, 0, capture.data(), 160, 16000, 0, 2, 1);
    AudioFrame playout;
    auto frame = [&] {
      ASSERT_EQ(ch->Demultiplex(send), 0);
      ASSERT_EQ(ch->PrepareEncodeAndSend(16000), 0);
      playout.sampleRateHz = 16000;
      ASSERT_EQ(ch->GetAudioFrame(a.channel, playout), 0);
      ASSERT_EQ(playout.samplesPerChannel, 160);
    };
    for (int i = 0; i < 20; ++i) frame();
    EXPECT_TRUE(RunWithoutAllocations(1000, frame));
    EXPECT_TRUE(ch->IsPlayingFileAsMicrophone());
    EXPECT_TRUE(ch->IsPlayingFileLocally());
    EXPECT_TRUE(ch->IsRecordingPlayout());
  });
}

// The transmit mixer's file and recording steps and the output mixer's
// recording, on mixers of their own.
TEST(FileAllocationTest, MixerFileStepsAllocateNothing) {
  InOwnProcess([&] {
    const std::string tone = Path("tone16k.wav");
    WriteL16Wav(tone, 16000, Tone(900, 16000, 16000));
    TransmitMixer* transmit = nullptr;
    ASSERT_EQ(TransmitMixer::Create(transmit, 0), 0);
    OutputMixer* output = nullptr;
    ASSERT_EQ(OutputMixer::Create(output, 0), 0);
    ASSERT_EQ(transmit->StartPlayingFileAsMicrophone(tone.c_str(), true, kFileFormatWavFile, 0, 1.0f, 0, nullptr), 0);
    ASSERT_EQ(transmit->StartRecordingMicrophone(Path("mic.pcm").c_str(), nullptr), 0);
    const CodecInst pcmu = Codec(0, "PCMU", 8000, 160, 1, 64000);
    ASSERT_EQ(output->StartRecordingPlayout(Path("mix.wav").c_str(), &pcmu), 0);

    const std::vector<int16_t> capture = Tone(300, 8000, 80);
    AudioFrame device;
    auto frame = [&] {
      ASSERT_EQ(transmit->PrepareDemux(capture.data(), 80, 1, 8000, 0, 0, 0), 0);
      ASSERT_EQ(output->GetMixedAudio(16000, 2, device), 0);
    };
    ASSERT_EQ(output->MixActiveChannels(), 0);
    for (int i = 0; i < 20; ++i) frame();
    EXPECT_TRUE(RunWithoutAllocations(1000, frame));
    EXPECT_TRUE(transmit->IsPlayingFileAsMicrophone());
    EXPECT_TRUE(transmit->IsRecordingMic());
    EXPECT_EQ(transmit->StopRecordingMicrophone(), 0);
    EXPECT_EQ(ReadAll(Path("mic.pcm")).size(), 1020u * 320);
    TransmitMixer::Destroy(transmit);
    OutputMixer::Destroy(output);
  });
}

}  // namespace
}  // namespace vox::testing
