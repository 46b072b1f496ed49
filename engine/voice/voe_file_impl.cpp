/*
 * Plays files into channels, records playout and microphone to files, and converts between file
 * formats. Play and record calls are traced and passed to a channel through CallOnChannel; where
 * channel -1 is allowed, it goes to the transmit mixer for microphone work or the output mixer for
 * playout. Recording the microphone also starts the audio device if nothing feeds it yet. The
 * conversions use no channel: ConvertStreams and ConvertFiles wrap their ends in small callbacks,
 * and the shared Convert loop moves 10 ms blocks from a file player to a file recorder. The object
 * keeps no playback state of its own, just the engine pointer.
 */
#include <cstdio>
#include <cstring>

#include "engine/device/audio_device.h"
#include "engine/media/media_file.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/file_player.h"
#include "engine/voice/file_recorder.h"
#include "engine/voice/output_mixer.h"
#include "engine/voice/trace.h"
#include "engine/voice/transmit_mixer.h"
#include "engine/voice/voe_channel_call.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voe_file.h"
#include "engine/voice/voice_engine_impl.h"

namespace vox {

namespace {

constexpr uint32_t kConversionRateHz = 16000;
// 10 ms at the conversion rate: 16000 / 100 = 160. The two constants have to change together, as
// the conversion loop takes any other block length as the end of the input.
constexpr int32_t kConversionBlockSamples = 160;

// The linear record the conversions write raw PCM and WAV files with.
CodecInst LinearConversionCodec() {
  // The braces zero the whole record, so a field not set below has a defined value.
  CodecInst codec{};
  codec.pltype = 94;
  // Bounded by the size of the field, so the name is terminated and can be traced with %s.
  std::snprintf(codec.plname, sizeof(codec.plname), "L16");
  codec.plfreq = 16000;
  // 160 samples are one 10 ms packet at 16000 Hz, the same size as a conversion block.
  codec.pacsize = 160;
  codec.channels = 1;
  // Bits per second for 16-bit mono: 16000 * 16 * 1 = 256000. It has to follow the sample rate and
  // channel count above.
  codec.rate = 256000;
  return codec;
}

// What one conversion reads and writes and the texts of its failures.
struct ConversionKind {
  // Starts the texts for a player or recorder that could not be created; the two error texts below
  // are traced as they stand.
  const char* name;
  // The file player is created with the input format and the file recorder with the output format,
  // so swapping the two reverses the conversion.
  int32_t inFormat;
  int32_t outFormat;
  const char* frameError;
  const char* writeError;
};

// A conversion reads its input once: a stream that can rewind would
// otherwise be played in a loop and the conversion would never end.
class ReadOnceStream final : public InStream {
 public:
  // Holds a reference, not a copy, so the source has to outlive this wrapper.
  explicit ReadOnceStream(InStream& source) : source_(source) {}
  int Read(void* buffer, int length) override { return source_.Read(buffer, length); }
  // The refusal does not touch the source, which therefore stays at its end after the conversion.
  int Rewind() override { return -1; }

 private:
  InStream& source_;
};

// Passing a null pointer to %s is undefined, so a missing file name is traced as a fixed text. The
// result is for traces; the calls themselves get the original pointer.
const char* VoEFileNameText(const char* text) { return text ? text : "(null)"; }

// One object per GetInterface: it holds its own engine reference and goes
// with the Release that drops it.
class VoEFileImpl final : public VoEFile {
 public:
  explicit VoEFileImpl(VoiceEngineImpl* engine) : engine_(engine) { engine_->AddRef(); }

  int32_t Release() override {
    // The count is taken before the delete, since engine_ can't be read afterwards.
    const int32_t left = engine_->Release();
    delete this;
    return left;
  }

  int32_t StartPlayingFileLocally(int32_t channel, InStream* stream, int32_t format, float volumeScaling,
                                  int32_t startPointMs, int32_t stopPointMs) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(),
                 "StartPlayingFileLocally(channel=%d, stream, format=%d, volumeScaling=%5.3f, startPointMs=%d, "
                 "stopPointMs=%d)",
                 channel, format, static_cast<double>(volumeScaling), startPointMs, stopPointMs);
    return CallOnChannel(engine_, channel, "StartPlayingFileLocally", [&](Channel& ch) {
      // The argument order changes here: the channel takes the start point before the volume,
      // while the interface has the volume first. Both convert to each other silently, so a mix-up
      // would compile.
      return ch.StartPlayingFileLocally(stream, format, startPointMs, volumeScaling, stopPointMs, nullptr);
    });
  }

  int32_t StartPlayingFileLocally(int32_t channel, const char* fileNameUTF8, bool loop, int32_t format,
                                  float volumeScaling, int32_t startPointMs, int32_t stopPointMs) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(),
                 "StartPlayingFileLocally(channel=%d, fileNameUTF8[]=%s, loop=%d, format=%d, volumeScaling=%5.3f, "
                 "startPointMs=%d, stopPointMs=%d)",
                 channel, VoEFileNameText(fileNameUTF8), loop, format, static_cast<double>(volumeScaling), startPointMs,
                 stopPointMs);
    return CallOnChannel(engine_, channel, "StartPlayingFileLocally", [&](Channel& ch) {
      // The file form has the loop flag in addition to the stream form's arguments, and the same
      // swap of volume and start point.
      return ch.StartPlayingFileLocally(fileNameUTF8, loop, format, startPointMs, volumeScaling, stopPointMs,
                                        nullptr);
    });
  }

  int32_t StopPlayingFileLocally(int32_t channel) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "StopPlayingFileLocally(channel=%d)", channel);
    return CallOnChannel(engine_, channel, "StopPlayingFileLocally",
                         [&](Channel& ch) { return ch.StopPlayingFileLocally(); });
  }

  int32_t IsPlayingFileLocally(int32_t channel) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "IsPlayingFileLocally(channel=%d)", channel);
    // The lambda's return type is spelled out so that the flag reaches the caller as an int32_t 1
    // or 0, leaving -1 free for a failure.
    return CallOnChannel(engine_, channel, "IsPlayingFileLocally",
                         [&](Channel& ch) -> int32_t { return ch.IsPlayingFileLocally() ? 1 : 0; });
  }

  int32_t ScaleLocalFilePlayout(int32_t channel, float scale) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "ScaleLocalFilePlayout(channel=%d, scale=%5.3f)", channel,
                 static_cast<double>(scale));
    return CallOnChannel(engine_, channel, "ScaleLocalFilePlayout",
                         [&](Channel& ch) { return ch.ScaleLocalFilePlayout(scale); });
  }

  int32_t StartPlayingFileAsMicrophone(int32_t channel, InStream* stream, bool mixWithMicrophone, int32_t format,
                                       float volumeScaling) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(),
                 "StartPlayingFileAsMicrophone(channel=%d, stream, mixWithMicrophone=%d, format=%d, "
                 "volumeScaling=%5.3f)",
                 channel, mixWithMicrophone, format, static_cast<double>(volumeScaling));
    // The mixer branch below does not pass through CallOnChannel, so the engine state is checked
    // here for both branches.
    if (!CheckInitialized(engine_)) return -1;
    const char* failure = "StartPlayingFileAsMicrophone() failed to start playing stream";
    if (channel == -1) {
      TransmitMixer* mixer = engine_->transmit_mixer();
      // The two zeros are the start and stop points, which this interface does not offer for
      // microphone files.
      if (mixer->StartPlayingFileAsMicrophone(stream, format, 0, volumeScaling, 0, nullptr) != 0) {
        Trace::Write(kTraceError, kTraceVoice, ApiId(), "%s", failure);
        return -1;
      }
      // Set after a successful start, so a failed call leaves the mixing mode as it was.
      mixer->SetMixWithMicrophone(mixWithMicrophone);
      return 0;
    }
    return CallOnChannel(engine_, channel, "StartPlayingFileAsMicrophone", [&](Channel& ch) -> int32_t {
      // The same sequence as on the mixer, here for one channel. The lambda reports its own
      // failure and returns -1, which keeps the mixing mode from being changed.
      if (ch.StartPlayingFileAsMicrophone(stream, format, 0, volumeScaling, 0, nullptr) != 0) {
        Trace::Write(kTraceError, kTraceVoice, ApiId(), "%s", failure);
        return -1;
      }
      ch.SetMixWithMicrophone(mixWithMicrophone);
      return 0;
    });
  }

  int32_t StartPlayingFileAsMicrophone(int32_t channel, const char* fileNameUTF8, bool loop, bool mixWithMicrophone,
                                       int32_t format, float volumeScaling) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(),
                 "StartPlayingFileAsMicrophone(channel=%d, fileNameUTF8=%s, loop=%d, mixWithMicrophone=%d, "
                 "format=%d, volumeScaling=%5.3f)",
                 channel, VoEFileNameText(fileNameUTF8), loop, mixWithMicrophone, format, static_cast<double>(volumeScaling));
    if (!CheckInitialized(engine_)) return -1;
    const char* failure = "StartPlayingFileAsMicrophone() failed to start playing file";
    if (channel == -1) {
      TransmitMixer* mixer = engine_->transmit_mixer();
      // The branch for the microphone of all channels. It differs from the stream form in the loop
      // flag and in the source being a name.
      if (mixer->StartPlayingFileAsMicrophone(fileNameUTF8, loop, format, 0, volumeScaling, 0, nullptr) != 0) {
        Trace::Write(kTraceError, kTraceVoice, ApiId(), "%s", failure);
        return -1;
      }
      mixer->SetMixWithMicrophone(mixWithMicrophone);
      return 0;
    }
    return CallOnChannel(engine_, channel, "StartPlayingFileAsMicrophone", [&](Channel& ch) -> int32_t {
      // The failure text is captured by reference, which works because the lambda is run before
      // this method returns.
      if (ch.StartPlayingFileAsMicrophone(fileNameUTF8, loop, format, 0, volumeScaling, 0, nullptr) != 0) {
        Trace::Write(kTraceError, kTraceVoice, ApiId(), "%s", failure);
        return -1;
      }
      ch.SetMixWithMicrophone(mixWithMicrophone);
      return 0;
    });
  }

  int32_t StopPlayingFileAsMicrophone(int32_t channel) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "StopPlayingFileAsMicrophone(channel=%d)", channel);
    if (!CheckInitialized(engine_)) return -1;
    // Channel -1 has to stop at the transmit mixer, because that is where the start with -1 put
    // the file; stopping a single channel does not reach it.
    if (channel == -1) return engine_->transmit_mixer()->StopPlayingFileAsMicrophone();
    return CallOnChannel(engine_, channel, "StopPlayingFileAsMicrophone",
                         [&](Channel& ch) { return ch.StopPlayingFileAsMicrophone(); });
  }

  int32_t IsPlayingFileAsMicrophone(int32_t channel) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "IsPlayingFileAsMicrophone(channel=%d)", channel);
    if (!CheckInitialized(engine_)) return -1;
    // The mixer and the channels are asked separately, so a file started with -1 is reported for
    // -1 and not through this branch for a channel number.
    if (channel == -1) return engine_->transmit_mixer()->IsPlayingFileAsMicrophone() ? 1 : 0;
    return CallOnChannel(engine_, channel, "IsPlayingFileAsMicrophone",
                         [&](Channel& ch) -> int32_t { return ch.IsPlayingFileAsMicrophone() ? 1 : 0; });
  }

  int32_t ScaleFileAsMicrophonePlayout(int32_t channel, float scale) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "ScaleFileAsMicrophonePlayout(channel=%d, scale=%5.3f)",
                 channel, static_cast<double>(scale));
    if (!CheckInitialized(engine_)) return -1;
    if (channel == -1) return engine_->transmit_mixer()->ScaleFileAsMicrophonePlayout(scale);
    return CallOnChannel(engine_, channel, "ScaleFileAsMicrophonePlayout",
                         [&](Channel& ch) { return ch.ScaleFileAsMicrophonePlayout(scale); });
  }

  int32_t StartRecordingPlayout(int32_t channel, OutStream* stream, const CodecInst* compression) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "StartRecordingPlayout(channel=%d, stream, compression)",
                 channel);
    if (!CheckInitialized(engine_)) return -1;
    // Channel -1 records from the output mixer, after the channels have been mixed, instead of
    // from one channel. A null compression is passed on as it is.
    if (channel == -1) return engine_->output_mixer()->StartRecordingPlayout(stream, compression);
    return CallOnChannel(engine_, channel, "StartRecordingPlayout",
                         [&](Channel& ch) { return ch.StartRecordingPlayout(stream, compression); });
  }

  int32_t StartRecordingPlayout(int32_t channel, const char* fileNameUTF8, const CodecInst* compression,
                                int32_t maxSizeBytes) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(),
                 "StartRecordingPlayout(channel=%d, fileNameUTF8=%s, compression, maxSizeBytes=%d)", channel,
                 VoEFileNameText(fileNameUTF8), maxSizeBytes);
    if (!CheckInitialized(engine_)) return -1;
    if (channel == -1) return engine_->output_mixer()->StartRecordingPlayout(fileNameUTF8, compression);
    return CallOnChannel(engine_, channel, "StartRecordingPlayout",
                         [&](Channel& ch) { return ch.StartRecordingPlayout(fileNameUTF8, compression); });
  }

  int32_t StopRecordingPlayout(int32_t channel) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "StopRecordingPlayout(channel=%d)", channel);
    if (!CheckInitialized(engine_)) return -1;
    // This has to mirror the branch in StartRecordingPlayout, or a recording of the mixed playout
    // could not be ended with the -1 that began it.
    if (channel == -1) return engine_->output_mixer()->StopRecordingPlayout();
    return CallOnChannel(engine_, channel, "StopRecordingPlayout",
                         [&](Channel& ch) { return ch.StopRecordingPlayout(); });
  }

  int32_t StartRecordingMicrophone(OutStream* stream, const CodecInst* compression) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "StartRecordingMicrophone(stream, compression)");
    if (!CheckInitialized(engine_)) return -1;
    // The mixer's recorder is started before the device, so it is in place when the first recorded
    // audio arrives.
    if (engine_->transmit_mixer()->StartRecordingMicrophone(stream, compression) != 0) {
      Trace::Write(kTraceError, kTraceVoice, ApiId(), "StartRecordingMicrophone() failed to start recording");
      return -1;
    }
    // The result covers the device too: the call succeeds when the device already records, when
    // the host feeds the audio, or when the device could be started.
    return EnsureDeviceRecords();
  }

  int32_t StartRecordingMicrophone(const char* fileNameUTF8, const CodecInst* compression,
                                   int32_t maxSizeBytes) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(),
                 "StartRecordingMicrophone(fileNameUTF8=%s, compression, maxSizeBytes=%d)", VoEFileNameText(fileNameUTF8),
                 maxSizeBytes);
    if (!CheckInitialized(engine_)) return -1;
    if (engine_->transmit_mixer()->StartRecordingMicrophone(fileNameUTF8, compression) != 0) {
      Trace::Write(kTraceError, kTraceVoice, ApiId(), "StartRecordingMicrophone() failed to start recording");
      return -1;
    }
    return EnsureDeviceRecords();
  }

  int32_t StopRecordingMicrophone() override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "StopRecordingMicrophone()");
    if (!CheckInitialized(engine_)) return -1;
    bool deviceStopFailed = false;
    AudioDeviceModule* adm = engine_->audio_device();
    // The device is stopped just when no channel is sending, because sending channels still need
    // the microphone. With one channel sending, the file recording ends and the device runs on.
    if (engine_->NumOfSendingChannels() == 0 && adm->Recording()) {
      if (adm->StopRecording() != 0) {
        engine_->SetLastError(VE_CANNOT_STOP_RECORDING, kTraceError,
                              "StopRecordingMicrophone() failed to stop recording");
        // Remembered instead of returned at once, so that the recording in the mixer is still
        // stopped when the device refuses.
        deviceStopFailed = true;
      }
    }
    if (engine_->transmit_mixer()->StopRecordingMicrophone() != 0) {
      Trace::Write(kTraceError, kTraceVoice, ApiId(), "StopRecordingMicrophone() failed to stop recording to mixer");
      return -1;
    }
    // Reached when the mixer has stopped; a failure of the device still makes the whole call fail.
    return deviceStopFailed ? -1 : 0;
  }

  int32_t GetFileDuration(const char* fileNameUTF8, int32_t& durationMs, int32_t format) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "GetFileDuration(fileNameUTF8=%s, format=%d)",
                 VoEFileNameText(fileNameUTF8), format);
    // Works without a channel, hence the -1, and without checking that the engine is initialized.
    // The object lives for this one measurement.
    MediaFile* file = MediaFile::CreateMediaFile(-1);
    uint32_t duration = 0;
    // The null test comes first, so a failed creation and a failed measurement take the same error
    // path.
    const bool measured = file && file->FileDurationMs(fileNameUTF8, duration, format, kConversionRateHz) == 0;
    // Runs before the result is judged, so both outcomes free the object; deleting a null pointer
    // does nothing.
    delete file;
    if (!measured) {
      engine_->SetLastError(VE_BAD_FILE, kTraceError, "GetFileDuration() failed measure file duration");
      return -1;
    }
    // Written on success alone, so the caller's variable keeps its value when the file can't be
    // measured.
    durationMs = static_cast<int32_t>(duration);
    return 0;
  }

  int32_t GetPlaybackPosition(int32_t channel, int32_t& positionMs) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "GetPlaybackPosition(channel=%d)", channel);
    // The channel pointer is taken from sc, so sc has to stay in scope until the position has been
    // read.
    ScopedChannel sc(engine_->channel_manager(), channel);
    Channel* ch = sc.ChannelPtr();
    if (!ch) {
      engine_->SetLastError(VE_CHANNEL_NOT_VALID, kTraceError, "GetPlaybackPosition() failed to locate channel");
      return -1;
    }
    return ch->GetLocalPlayoutPosition(positionMs);
  }

  int32_t ConvertPCMToWAV(InStream* streamIn, OutStream* streamOut) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "ConvertPCMToWAV(streamIn, streamOut)");
    // The record lives on this stack frame and is passed by address, which holds because the
    // conversion is finished when the call returns.
    const CodecInst codec = LinearConversionCodec();
    return ConvertStreams(kPcmToWavStream, streamIn, streamOut, &codec);
  }
  int32_t ConvertPCMToWAV(const char* fileNameInUTF8, const char* fileNameOutUTF8) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "ConvertPCMToWAV(fileNameInUTF8=%s, fileNameOutUTF8=%s)",
                 VoEFileNameText(fileNameInUTF8), VoEFileNameText(fileNameOutUTF8));
    const CodecInst codec = LinearConversionCodec();
    // File and stream forms differ in their frame error text, so each has its own ConversionKind
    // for this direction.
    return ConvertFiles(kPcmToWav, fileNameInUTF8, fileNameOutUTF8, &codec);
  }
  int32_t ConvertWAVToPCM(InStream* streamIn, OutStream* streamOut) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "ConvertWAVToPCM(streamIn, streamOut)");
    const CodecInst codec = LinearConversionCodec();
    // One ConversionKind serves both forms of this direction, as their texts are the same.
    return ConvertStreams(kWavToPcm, streamIn, streamOut, &codec);
  }
  int32_t ConvertWAVToPCM(const char* fileNameInUTF8, const char* fileNameOutUTF8) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "ConvertWAVToPCM(fileNameInUTF8=%s, fileNameOutUTF8=%s)",
                 VoEFileNameText(fileNameInUTF8), VoEFileNameText(fileNameOutUTF8));
    const CodecInst codec = LinearConversionCodec();
    return ConvertFiles(kWavToPcm, fileNameInUTF8, fileNameOutUTF8, &codec);
  }
  int32_t ConvertPCMToCompressed(InStream* streamIn, OutStream* streamOut, const CodecInst* compression) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "ConvertPCMToCompressed(streamIn, streamOut, compression)");
    // The caller's codec is used in place of the linear one. A null codec is not caught here:
    // Convert turns it into a failure to create the recorder.
    return ConvertStreams(kPcmToCompressed, streamIn, streamOut, compression);
  }
  int32_t ConvertPCMToCompressed(const char* fileNameInUTF8, const char* fileNameOutUTF8,
                                 const CodecInst* compression) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(),
                 "ConvertPCMToCompressed(fileNameInUTF8=%s, fileNameOutUTF8=%s,  compression)", VoEFileNameText(fileNameInUTF8),
                 VoEFileNameText(fileNameOutUTF8));
    return ConvertFiles(kPcmToCompressed, fileNameInUTF8, fileNameOutUTF8, compression);
  }
  int32_t ConvertCompressedToPCM(InStream* streamIn, OutStream* streamOut) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "ConvertCompressedToPCM(file, file);");
    const CodecInst codec = LinearConversionCodec();
    // The linear codec describes the output, the raw PCM that is written. The compressed input is
    // described by the input format alone.
    return ConvertStreams(kCompressedToPcmStream, streamIn, streamOut, &codec);
  }
  int32_t ConvertCompressedToPCM(const char* fileNameInUTF8, const char* fileNameOutUTF8) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(),
                 "ConvertCompressedToPCM(fileNameInUTF8=%s, fileNameOutUTF8=%s)", VoEFileNameText(fileNameInUTF8),
                 VoEFileNameText(fileNameOutUTF8));
    const CodecInst codec = LinearConversionCodec();
    return ConvertFiles(kCompressedToPcm, fileNameInUTF8, fileNameOutUTF8, &codec);
  }

 private:
  ~VoEFileImpl() override = default;

  // Constant tables shared by all objects of this class. The texts are string literals, so Convert
  // may hold a reference for as long as it runs.
  static constexpr ConversionKind kPcmToWav{
      "ConvertPCMToWAV", kFileFormatPcm16kHzFile, kFileFormatWavFile,
      "ConvertPCMToWAV failed during conversion (audio frame)", "ConvertPCMToWAV failed during conversion (write frame)"};
  // Equal to kPcmToWav except for the text of a failed audio frame; the formats of the two have to
  // be kept in step.
  static constexpr ConversionKind kPcmToWavStream{
      "ConvertPCMToWAV", kFileFormatPcm16kHzFile, kFileFormatWavFile,
      "ConvertPCMToWAV failed during conversion (create audio frame)",
      "ConvertPCMToWAV failed during conversion (write frame)"};
  static constexpr ConversionKind kWavToPcm{
      "ConvertWAVToPCM", kFileFormatWavFile, kFileFormatPcm16kHzFile,
      "ConvertWAVToPCM failed during conversion (audio frame)", "ConvertWAVToPCM failed during conversion (write frame)"};
  // The mirror image of kCompressedToPcm: input and output format trade places.
  static constexpr ConversionKind kPcmToCompressed{
      "ConvertPCMToCompressed", kFileFormatPcm16kHzFile, kFileFormatCompressedFile,
      "ConvertPCMToCompressed failed during conversion (audio frame)",
      "ConvertPCMToCompressed failed during conversion (write frame)"};
  static constexpr ConversionKind kCompressedToPcm{
      "ConvertCompressedToPCM", kFileFormatCompressedFile, kFileFormatPcm16kHzFile,
      "ConvertCompressedToPCM failed during conversion (create audio frame)",
      "ConvertCompressedToPCM failed during conversion (write frame)"};
  // The stream counterpart of kCompressedToPcm, again with nothing but the frame error text
  // differing.
  static constexpr ConversionKind kCompressedToPcmStream{
      "ConvertCompressedToPCM", kFileFormatCompressedFile, kFileFormatPcm16kHzFile,
      "ConvertCompressedToPCM failed during conversion (audio frame)",
      "ConvertCompressedToPCM failed during conversion (write frame)"};

  // These traces carry the engine's id with -1 in the channel position, even for calls that name a
  // channel; the channel is in the text.
  int32_t ApiId() const { return VoEId(engine_->instance_id(), -1); }

  // The device records after a microphone recording starts, unless the host
  // feeds the recording itself.
  int32_t EnsureDeviceRecords() {
    AudioDeviceModule* adm = engine_->audio_device();
    // Nothing to do when the device already records, for instance for a sending channel, or when
    // external recording is enabled. Starting it in the second case would bring in a second source
    // beside the host's.
    if (adm->Recording() || engine_->ext_recording()) return 0;
    // The device has to be initialized before it is started, and a failure here keeps
    // StartRecording from being called.
    if (adm->InitRecording() != 0) {
      Trace::Write(kTraceError, kTraceVoice, ApiId(), "StartRecordingMicrophone() failed to initialize recording");
      return -1;
    }
    if (adm->StartRecording() != 0) {
      Trace::Write(kTraceError, kTraceVoice, ApiId(), "StartRecordingMicrophone() failed to start recording");
      return -1;
    }
    return 0;
  }

  int32_t ConvertStreams(const ConversionKind& kind, InStream* in, OutStream* out, const CodecInst* codec) {
    // Both pointers are dereferenced further down, so null has to be caught before the wrapper is
    // built. This path is traced but does not set the last error.
    if (!in || !out) {
      Trace::Write(kTraceError, kTraceVoice, ApiId(), "invalid stream handles");
      return -1;
    }
    // The wrapper sits on this stack frame and the player refers to it. That holds because Convert
    // releases the player before it returns.
    ReadOnceStream once(*in);
    // The callbacks hide whether a stream or a file name is behind them. The player starts at
    // volume 1.0 with start and stop points of 0, so the input is neither scaled nor cut by
    // choice.
    return Convert(
        kind, codec, [&once](FilePlayer& p) { return p.StartPlayingFile(once, 0, 1.0f, 0, 0, nullptr); },
        [out](FileRecorder& r, const CodecInst& c) { return r.StartRecordingAudioFile(*out, c, 0, 2); });
  }

  int32_t ConvertFiles(const ConversionKind& kind, const char* in, const char* out, const CodecInst* codec) {
    // The false is the loop flag. It does for files what ReadOnceStream does for streams, namely
    // letting the input come to an end.
    return Convert(
        kind, codec, [in](FilePlayer& p) { return p.StartPlayingFile(in, false, 0, 1.0f, 0, 0, nullptr); },
        [out](FileRecorder& r, const CodecInst& c) { return r.StartRecordingAudioFile(out, c, 0, 2); });
  }

  // Reads the input 10 ms at a time at 16 kHz and records every block into
  // the output. Every block is tried; the result is -1 when any block failed,
  // and the first failure is traced as an error.
  template <class StartPlayer, class StartRecorder>
  int32_t Convert(const ConversionKind& kind, const CodecInst* codec, StartPlayer startPlayer,
                  StartRecorder startRecorder) {
    // The codec may be null at this point and is dereferenced for the trace, hence the test. The
    // null itself is dealt with when the recorder is set up.
    if (codec) {
      Trace::Write(kTraceInfo, kTraceVoice, ApiId(), "  compression: plname=%s, plfreq=%d, pacsize=%d",
                   codec->plname, codec->plfreq, codec->pacsize);
    }
    // The longest text built here is a 22-character name followed by 33 characters, 55 plus the
    // terminator, so 128 leaves ample room; snprintf would cut a longer one.
    char text[128];
    // The -1 becomes 0xFFFFFFFF as an unsigned id, as the conversion belongs to no channel.
    FilePlayer* player = FilePlayer::CreateFilePlayer(static_cast<uint32_t>(-1), kind.inFormat);
    // The short circuit keeps startPlayer from getting a null player. After a failed creation
    // ReleaseFilePlayer is called with null, so it has to accept that.
    if (!player || startPlayer(*player) != 0) {
      std::snprintf(text, sizeof(text), "%s failed to create player object", kind.name);
      engine_->SetLastError(VE_BAD_FILE, kTraceError, text);
      ReleaseFilePlayer(player);
      return -1;
    }
    FileRecorder* recorder = FileRecorder::CreateFileRecorder(static_cast<uint32_t>(-1), kind.outFormat);
    // Three causes share one error: no recorder, no codec, or an output that could not be opened.
    // The order matters, as startRecorder dereferences both pointers.
    if (!recorder || !codec || startRecorder(*recorder, *codec) != 0) {
      std::snprintf(text, sizeof(text), "%s failed to create recorder object", kind.name);
      engine_->SetLastError(VE_BAD_FILE, kTraceError, text);
      // The player is already running here, so this path has to release it as well as the
      // recorder.
      ReleaseFilePlayer(player);
      ReleaseFileRecorder(recorder);
      return -1;
    }
    int32_t result = 0;
    int16_t block[FilePlayer::kMaxOutSamples];
    // One frame is reused for the whole conversion and refilled from the block on each pass.
    AudioFrame frame;
    for (;;) {
      uint32_t length = 0;
      // A failed read or a block of another length ends the loop and leaves the result alone,
      // since this is how the end of the input shows. With 16100 samples, 100 full blocks make
      // 16000; if the last 100 then come back as a short block, they are not written.
      if (player->Get10msAudioFromFile(block, length, kConversionRateHz) != 0 ||
          length != static_cast<uint32_t>(kConversionBlockSamples)) {
        break;
      }
      // Wraps the block as mono at 16000 Hz, the form the recorder takes. The count passed is the
      // constant, which equals length after the test above.
      if (frame.UpdateFrame(-1, 0, block, kConversionBlockSamples, static_cast<int32_t>(kConversionRateHz), 0, 0, 1,
                            0xFFFFFFFF) != 0) {
        if (result == 0) Trace::Write(kTraceError, kTraceVoice, ApiId(), "%s", kind.frameError);
        result = -1;
        // A block that can't be made into a frame ends the conversion, unlike a failed write,
        // after which the loop goes on with the next block.
        break;
      }
      if (recorder->RecordAudioToFile(frame) != 0) {
        // The result doubles as a marker that a failure was already traced, so ten failed writes
        // leave one error line. The engine's last error is not set for them.
        if (result == 0) Trace::Write(kTraceError, kTraceVoice, ApiId(), "%s", kind.writeError);
        result = -1;
      }
    }
    // Every way out of the loop comes through here, so player and recorder are released after a
    // failure as well. What was written before it stays in the output.
    ReleaseFilePlayer(player);
    ReleaseFileRecorder(recorder);
    return result;
  }

  // Kept alive by the reference that the constructor adds and Release drops.
  VoiceEngineImpl* engine_;
};

}  // namespace

VoEFile* VoEFile::GetInterface(VoiceEngine* voiceEngine) {
  if (!voiceEngine) return nullptr;
  // The object takes its own engine reference, so each successful GetInterface needs one Release.
  // The cast relies on the engine being a VoiceEngineImpl.
  return new VoEFileImpl(static_cast<VoiceEngineImpl*>(voiceEngine));
}

}  // namespace vox
