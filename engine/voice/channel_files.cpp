// Files on a channel: a file played as the channel's microphone or into its
// playout, the playout recorded to a file, the file callbacks, and the dumps
// of received and sent packets.
#include <plat/crt.h>

#include <cstring>

#include "engine/voice/audio_frame_operations.h"
#include "engine/voice/audio_level.h"
#include "engine/voice/channel.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/file_player.h"
#include "engine/voice/file_recorder.h"
#include "engine/voice/output_mixer.h"
#include "engine/voice/rtp_dump.h"
#include "engine/voice/voe_errors.h"

namespace vox {

// Plays a named file into the channel's playout. The player is created for the format, started,
// given this channel as its callback and flagged as playing, all under fileCritSect_; only then
// does AddFileToMixer tell the mixer. A second start during playback fails with -1, unlike the
// microphone form, which answers 0.
int32_t Channel::StartPlayingFileLocally(const char* fileName, bool loop, int32_t format, int32_t startPosition,
                                         float volumeScaling, int32_t stopPosition, const CodecInst* codecInst) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_,
               "Channel::StartPlayingFileLocally(fileNameUTF8[]=%s, loop=%d, format=%d, volumeScaling=%5.3f, "
               "startPosition=%d, stopPosition=%d)",
               fileName ? fileName : "", loop, format, static_cast<double>(volumeScaling), startPosition,
               stopPosition);
  if (outputFilePlaying_) {
    SetError(VE_ALREADY_PLAYING, kTraceError, "StartPlayingFileLocally() is already playing");
    return -1;
  }
  {
    // The block ends before AddFileToMixer is called, so the mixer is not entered with
    // fileCritSect_ held, and the failure path there can take the lock itself.
    ScopedLock guard(fileCritSect_);
    // A file that ran to its end leaves its player behind with only the flag cleared, so the old
    // player has to go before the pointer is overwritten.
    ReleaseFilePlayer(outputFilePlayerPtr_);
    outputFilePlayerPtr_ = FilePlayer::CreateFilePlayer(static_cast<uint32_t>(outputFilePlayerId_), format);
    // No player means the format was not accepted. The playing flag is still false here, so
    // nothing else needs undoing.
    if (!outputFilePlayerPtr_) {
      SetError(VE_INVALID_ARGUMENT, kTraceError, "StartPlayingFileLocally() filePlayer format is not correct");
      return -1;
    }
    // A player that could not open its file is released at once, so a failed start does not leave
    // an idle player for the position query or the mixing code to find.
    if (outputFilePlayerPtr_->StartPlayingFile(fileName, loop, static_cast<uint32_t>(startPosition), volumeScaling,
                                               0, static_cast<uint32_t>(stopPosition), codecInst) != 0) {
      SetError(VE_BAD_FILE, kTraceError, "StartPlayingFile() failed to start file playout");
      ReleaseFilePlayer(outputFilePlayerPtr_);
      return -1;
    }
    // Registered only after a successful start, so an attempt that failed above has no callback to
    // this channel.
    outputFilePlayerPtr_->RegisterModuleFileCallback(this);
    // Set before the mixer is asked; AddFileToMixer takes it back if the mixer refuses.
    outputFilePlaying_ = true;
  }
  return AddFileToMixer();
}

// The same sequence for audio read from a stream. There is no loop argument in this form, and the
// stream must be non-null because it is dereferenced when the player starts.
int32_t Channel::StartPlayingFileLocally(InStream* stream, int32_t format, int32_t startPosition,
                                         float volumeScaling, int32_t stopPosition, const CodecInst* codecInst) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_,
               "Channel::StartPlayingFileLocally(format=%d, volumeScaling=%5.3f, startPosition=%d, stopPosition=%d)",
               format, static_cast<double>(volumeScaling), startPosition, stopPosition);
  // Tested before the playing flag, so a null stream is reported as VE_BAD_FILE even while another
  // file plays.
  if (!stream) {
    SetError(VE_BAD_FILE, kTraceError, "StartPlayingFileLocally() NULL as input stream");
    return -1;
  }
  if (outputFilePlaying_) {
    SetError(VE_ALREADY_PLAYING, kTraceError, "StartPlayingFileLocally() is already playing");
    return -1;
  }
  {
    ScopedLock guard(fileCritSect_);
    ReleaseFilePlayer(outputFilePlayerPtr_);
    outputFilePlayerPtr_ = FilePlayer::CreateFilePlayer(static_cast<uint32_t>(outputFilePlayerId_), format);
    if (!outputFilePlayerPtr_) {
      SetError(VE_INVALID_ARGUMENT, kTraceError, "StartPlayingFileLocally() filePlayer format isnot correct");
      return -1;
    }
    if (outputFilePlayerPtr_->StartPlayingFile(*stream, static_cast<uint32_t>(startPosition), volumeScaling, 0,
                                               static_cast<uint32_t>(stopPosition), codecInst) != 0) {
      SetError(VE_BAD_FILE, kTraceError, "StartPlayingFile() failed to start file playout");
      ReleaseFilePlayer(outputFilePlayerPtr_);
      return -1;
    }
    outputFilePlayerPtr_->RegisterModuleFileCallback(this);
    outputFilePlaying_ = true;
  }
  return AddFileToMixer();
}

// Last step of both local starts, called once fileCritSect_ is free. A channel that is not playing
// returns 0 without asking the mixer. If the mixer refuses, the start is rolled back in full, so
// the caller's -1 means that no file is playing.
int32_t Channel::AddFileToMixer() {
  // While its file plays, a playing channel is always mixed.
  if (!playing_ || outputMixer_->SetAnonymousMixabilityStatus(*this, true) == 0) return 0;
  // Flag and player are undone under one lock, so the audio code cannot get at the player halfway
  // through the rollback.
  ScopedLock guard(fileCritSect_);
  outputFilePlaying_ = false;
  SetError(VE_AUDIO_CONF_MIX_MODULE_ERROR, kTraceError,
           "StartPlayingFile() failed to add participant as file to mixer");
  ReleaseFilePlayer(outputFilePlayerPtr_);
  return -1;
}

// Stops the player first and takes the channel out of the mixer's anonymous set afterwards.
// Stopping when nothing plays records a warning but returns 0, so callers may stop twice.
int32_t Channel::StopPlayingFileLocally() {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::StopPlayingFileLocally()");
  if (!outputFilePlaying_) {
    SetError(VE_INVALID_OPERATION, kTraceWarning, "StopPlayingFileLocally() isnot playing");
    return 0;
  }
  {
    ScopedLock guard(fileCritSect_);
    // If the player refuses to stop, both it and the flag stay as they were, so the channel still
    // counts as playing and the stop can be tried again.
    if (outputFilePlayerPtr_ && outputFilePlayerPtr_->StopPlayingFile() != 0) {
      SetError(VE_STOP_RECORDING_FAILED, kTraceError, "StopPlayingFile() could not stop playing");
      return -1;
    }
    ReleaseFilePlayer(outputFilePlayerPtr_);
    outputFilePlaying_ = false;
  }
  // Done outside the lock, as in the start. A -1 from here concerns the mixer alone: the player
  // has been released and the flag is already false.
  if (outputMixer_->SetAnonymousMixabilityStatus(*this, false) != 0) {
    SetError(VE_AUDIO_CONF_MIX_MODULE_ERROR, kTraceError,
             "StopPlayingFile() failed to stop participant from playing asfile in the mixer");
    return -1;
  }
  return 0;
}

// Answers from the flag and not from the player's existence, so it turns false as soon as
// PlayFileEnded has run, although the player is still there.
bool Channel::IsPlayingFileLocally() const {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::IsPlayingFileLocally()");
  return outputFilePlaying_;
}

int32_t Channel::ScaleLocalFilePlayout(float scale) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::ScaleLocalFilePlayout(scale=%5.3f)",
               static_cast<double>(scale));
  // Taken before the flag is read, so the player cannot be released between the checks and the
  // scaling call.
  ScopedLock guard(fileCritSect_);
  if (!outputFilePlaying_) {
    SetError(VE_INVALID_OPERATION, kTraceError, "ScaleLocalFilePlayout() isnot playing");
    return -1;
  }
  // The range of scale is not checked here; a value the player rejects comes back as
  // VE_BAD_ARGUMENT.
  if (!outputFilePlayerPtr_ || outputFilePlayerPtr_->SetAudioScaling(scale) != 0) {
    SetError(VE_BAD_ARGUMENT, kTraceError, "SetAudioScaling() failed to scale the playout");
    return -1;
  }
  return 0;
}

// Depends on the player and not on the playing flag, so the position can still be asked for after
// a file has ended by itself, until a stop or a new start. On failure positionMs keeps the
// caller's value.
int32_t Channel::GetLocalPlayoutPosition(int32_t& positionMs) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::GetLocalPlayoutPosition(position=?)");
  ScopedLock guard(fileCritSect_);
  if (!outputFilePlayerPtr_) {
    SetError(VE_INVALID_OPERATION, kTraceError, "GetLocalPlayoutPosition() filePlayer instance doesnot exist");
    return -1;
  }
  uint32_t position = 0;
  if (outputFilePlayerPtr_->GetPlayoutPosition(position) != 0) {
    SetError(VE_BAD_FILE, kTraceError, "GetLocalPlayoutPosition() failed");
    return -1;
  }
  // The player counts in unsigned and the caller gets a signed value; positions up to 2147483647
  // ms, nearly 25 days, carry over unchanged.
  positionMs = static_cast<int32_t>(position);
  return 0;
}

// Starts a file whose audio MixOrReplaceAudioWithFile later puts into audioFrame_. No mixer is
// involved, so there is no second step after the player has started. If a file is already playing,
// the call returns 0 with a warning: the new file is ignored and the first one goes on.
int32_t Channel::StartPlayingFileAsMicrophone(const char* fileName, bool loop, int32_t format,
                                              int32_t startPosition, float volumeScaling, int32_t stopPosition,
                                              const CodecInst* codecInst) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_,
               "Channel::StartPlayingFileAsMicrophone(fileNameUTF8[]=%s, loop=%d, format=%d, volumeScaling=%5.3f, "
               "startPosition=%d, stopPosition=%d)",
               fileName ? fileName : "", loop, format, static_cast<double>(volumeScaling), startPosition,
               stopPosition);
  if (inputFilePlaying_) {
    SetError(VE_ALREADY_PLAYING, kTraceWarning, "StartPlayingFileAsMicrophone() filePlayer is playing");
    return 0;
  }
  // Held to the end of the method, so the audio code sees either no new player or one that has
  // been started and registered.
  ScopedLock guard(fileCritSect_);
  // Clears away the player of an earlier file that ended without a stop.
  ReleaseFilePlayer(inputFilePlayerPtr_);
  inputFilePlayerPtr_ = FilePlayer::CreateFilePlayer(static_cast<uint32_t>(inputFilePlayerId_), format);
  if (!inputFilePlayerPtr_) {
    SetError(VE_INVALID_ARGUMENT, kTraceError, "StartPlayingFileAsMicrophone() filePlayer format isnot correct");
    return -1;
  }
  if (inputFilePlayerPtr_->StartPlayingFile(fileName, loop, static_cast<uint32_t>(startPosition), volumeScaling, 0,
                                            static_cast<uint32_t>(stopPosition), codecInst) != 0) {
    SetError(VE_BAD_FILE, kTraceError, "StartPlayingFile() failed to start file playout");
    // Without this release, MixOrReplaceAudioWithFile, which tests the pointer and not the flag,
    // would read from a player that never started.
    ReleaseFilePlayer(inputFilePlayerPtr_);
    return -1;
  }
  inputFilePlayerPtr_->RegisterModuleFileCallback(this);
  inputFilePlaying_ = true;
  return 0;
}

// The stream form of the microphone file, without looping. A null stream fails with -1 even while
// a file is playing, because that test comes before the one that answers 0.
int32_t Channel::StartPlayingFileAsMicrophone(InStream* stream, int32_t format, int32_t startPosition,
                                              float volumeScaling, int32_t stopPosition,
                                              const CodecInst* codecInst) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_,
               "Channel::StartPlayingFileAsMicrophone(format=%d, volumeScaling=%5.3f, startPosition=%d, "
               "stopPosition=%d)",
               format, static_cast<double>(volumeScaling), startPosition, stopPosition);
  if (!stream) {
    SetError(VE_BAD_FILE, kTraceError, "StartPlayingFileAsMicrophone NULL as input stream");
    return -1;
  }
  if (inputFilePlaying_) {
    SetError(VE_ALREADY_PLAYING, kTraceWarning, "StartPlayingFileAsMicrophone() is playing");
    return 0;
  }
  ScopedLock guard(fileCritSect_);
  ReleaseFilePlayer(inputFilePlayerPtr_);
  inputFilePlayerPtr_ = FilePlayer::CreateFilePlayer(static_cast<uint32_t>(inputFilePlayerId_), format);
  if (!inputFilePlayerPtr_) {
    SetError(VE_INVALID_ARGUMENT, kTraceError, "StartPlayingInputFile() filePlayer format isnot correct");
    return -1;
  }
  // The flag is still false at this point, so a failure only has to release the player.
  if (inputFilePlayerPtr_->StartPlayingFile(*stream, static_cast<uint32_t>(startPosition), volumeScaling, 0,
                                            static_cast<uint32_t>(stopPosition), codecInst) != 0) {
    SetError(VE_BAD_FILE, kTraceError, "StartPlayingFile() failed to start file playout");
    ReleaseFilePlayer(inputFilePlayerPtr_);
    return -1;
  }
  inputFilePlayerPtr_->RegisterModuleFileCallback(this);
  inputFilePlaying_ = true;
  return 0;
}

// Counterpart of both microphone starts. With nothing playing it warns and returns 0.
int32_t Channel::StopPlayingFileAsMicrophone() {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::StopPlayingFileAsMicrophone()");
  if (!inputFilePlaying_) {
    SetError(VE_INVALID_OPERATION, kTraceWarning, "StopPlayingFileAsMicrophone() isnot playing");
    return 0;
  }
  ScopedLock guard(fileCritSect_);
  // A failed stop keeps the player and the flag, leaving the file playing as far as the channel
  // knows. The missing-player test lets the flag be cleared even when there is nothing to stop.
  if (inputFilePlayerPtr_ && inputFilePlayerPtr_->StopPlayingFile() != 0) {
    SetError(VE_STOP_RECORDING_FAILED, kTraceError, "StopPlayingFile() could not stop playing");
    return -1;
  }
  ReleaseFilePlayer(inputFilePlayerPtr_);
  inputFilePlaying_ = false;
  return 0;
}

// Reports the flag, which PlayFileEnded clears when the file runs out, and so does not tell
// whether a player still exists.
bool Channel::IsPlayingFileAsMicrophone() const {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::IsPlayingFileAsMicrophone()");
  return inputFilePlaying_;
}

int32_t Channel::ScaleFileAsMicrophonePlayout(float scale) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::ScaleFileAsMicrophonePlayout(scale=%5.3f)",
               static_cast<double>(scale));
  // Flag, player and scaling are handled under one lock, so a stop on another thread cannot remove
  // the player in between.
  ScopedLock guard(fileCritSect_);
  if (!inputFilePlaying_) {
    SetError(VE_INVALID_OPERATION, kTraceError, "ScaleFileAsMicrophonePlayout() isnot playing");
    return -1;
  }
  if (!inputFilePlayerPtr_ || inputFilePlayerPtr_->SetAudioScaling(scale) != 0) {
    SetError(VE_BAD_ARGUMENT, kTraceError, "SetAudioScaling() failed to scale playout");
    return -1;
  }
  return 0;
}

// Records the playout to a named file. Without a codec it uses the default recording codec and a
// 16 kHz PCM file; with one, the codec decides the file format through RecordingFileFormat. A
// start during a recording changes nothing and returns 0.
int32_t Channel::StartRecordingPlayout(const char* fileName, const CodecInst* codecInst) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::StartRecordingPlayout(fileName=%s)",
               fileName ? fileName : "");
  if (outputFileRecording_) {
    Trace::Write(kTraceWarning, kTraceVoice, moduleId_, "StartRecordingPlayout() is already recording");
    return 0;
  }
  CodecInst codec = DefaultRecordingCodec();
  int32_t format = kFileFormatPcm16kHzFile;
  if (codecInst) {
    // Mono and stereo are accepted here; the stream form takes mono alone.
    if (codecInst->channels != 1 && codecInst->channels != 2) {
      SetError(VE_BAD_ARGUMENT, kTraceError, "StartRecordingPlayout() invalid compression");
      return -1;
    }
    // Works on a copy, so ending the name below does not alter the caller's structure.
    codec = *codecInst;
    // A name that fills the whole array would have no terminator. This has to come before
    // RecordingFileFormat and the recorder are given the codec.
    codec.plname[sizeof(codec.plname) - 1] = '\0';
    format = RecordingFileFormat(codec);
  }
  ScopedLock guard(fileCritSect_);
  // Drops a recorder left over from a recording that ended by RecordFileEnded, which clears the
  // flag but not the pointer.
  ReleaseFileRecorder(outputFileRecorderPtr_);
  outputFileRecorderPtr_ = FileRecorder::CreateFileRecorder(static_cast<uint32_t>(outputFileRecorderId_), format);
  if (!outputFileRecorderPtr_) {
    SetError(VE_INVALID_ARGUMENT, kTraceError, "StartRecordingPlayout() fileRecorder format isnot correct");
    return -1;
  }
  if (outputFileRecorderPtr_->StartRecordingAudioFile(fileName, codec, 0) != 0) {
    SetError(VE_BAD_FILE, kTraceError, "StartRecordingAudioFile() failed to start file recording");
    // The recorder goes, and the flag was never set, so a later start begins from nothing.
    ReleaseFileRecorder(outputFileRecorderPtr_);
    return -1;
  }
  outputFileRecorderPtr_->RegisterModuleFileCallback(this);
  outputFileRecording_ = true;
  return 0;
}

// Records the playout to a stream. Default codec, repeated start and final steps match the file
// form, but the codec must be mono.
int32_t Channel::StartRecordingPlayout(OutStream* stream, const CodecInst* codecInst) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::StartRecordingPlayout()");
  if (outputFileRecording_) {
    Trace::Write(kTraceWarning, kTraceVoice, moduleId_, "StartRecordingPlayout() is already recording");
    return 0;
  }
  CodecInst codec = DefaultRecordingCodec();
  int32_t format = kFileFormatPcm16kHzFile;
  if (codecInst) {
    // A codec with 2 channels passes in the file form and gets VE_BAD_ARGUMENT here.
    if (codecInst->channels != 1) {
      SetError(VE_BAD_ARGUMENT, kTraceError, "StartRecordingPlayout() invalid compression");
      return -1;
    }
    codec = *codecInst;
    codec.plname[sizeof(codec.plname) - 1] = '\0';
    format = RecordingFileFormat(codec);
  }
  // Comes after the codec test, so with both arguments bad the caller hears about the codec. It
  // must come before the stream is dereferenced below.
  if (!stream) {
    SetError(VE_BAD_FILE, kTraceError, "StartRecordingPlayout() failed to start file recording");
    return -1;
  }
  ScopedLock guard(fileCritSect_);
  ReleaseFileRecorder(outputFileRecorderPtr_);
  outputFileRecorderPtr_ = FileRecorder::CreateFileRecorder(static_cast<uint32_t>(outputFileRecorderId_), format);
  if (!outputFileRecorderPtr_) {
    SetError(VE_INVALID_ARGUMENT, kTraceError, "StartRecordingPlayout() fileRecorder format isnot correct");
    return -1;
  }
  if (outputFileRecorderPtr_->StartRecordingAudioFile(*stream, codec, 0) != 0) {
    SetError(VE_BAD_FILE, kTraceError, "StartRecordingPlayout() failed to start file recording");
    ReleaseFileRecorder(outputFileRecorderPtr_);
    return -1;
  }
  outputFileRecorderPtr_->RegisterModuleFileCallback(this);
  outputFileRecording_ = true;
  return 0;
}

// Unlike the two playing stops, this one returns -1 when nothing is recorded, and it writes only a
// trace, without setting the error. The same happens after RecordFileEnded has cleared the flag.
int32_t Channel::StopRecordingPlayout() {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::StopRecordingPlayout()");
  if (!outputFileRecording_) {
    Trace::Write(kTraceError, kTraceVoice, moduleId_, "StopRecordingPlayout() isnot recording");
    return -1;
  }
  ScopedLock guard(fileCritSect_);
  // If the recorder cannot stop, it is kept and the flag stays true, so the call can be repeated.
  if (outputFileRecorderPtr_ && outputFileRecorderPtr_->StopRecording() != 0) {
    SetError(VE_STOP_RECORDING_FAILED, kTraceError, "StopRecording() could not stop recording");
    return -1;
  }
  ReleaseFileRecorder(outputFileRecorderPtr_);
  outputFileRecording_ = false;
  return 0;
}

// Progress reports are only traced; no channel state depends on them.
void Channel::PlayNotification(int32_t id, uint32_t durationMs) {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_, "Channel::PlayNotification(id=%d, durationMs=%d)", id,
               static_cast<int>(durationMs));
}

void Channel::RecordNotification(int32_t id, uint32_t durationMs) {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_, "Channel::RecordNotification(id=%d, durationMs=%d)", id,
               static_cast<int>(durationMs));
}

// Reached through the callback registered at start. The id tells which player has finished: the
// microphone file or the local one. Any other id is traced and otherwise ignored.
void Channel::PlayFileEnded(int32_t id) {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_, "Channel::PlayFileEnded(id=%d)", id);
  // Only the flag changes: the player stays until the next start, stop or
  // the channel's end.
  if (id == inputFilePlayerId_) {
    ScopedLock guard(fileCritSect_);
    // The call comes from the player itself, so releasing it here would pull it away in the middle
    // of its own call.
    inputFilePlaying_ = false;
    Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_,
                 "Channel::PlayFileEnded() => input file player module is shutdown");
  } else if (id == outputFilePlayerId_) {
    ScopedLock guard(fileCritSect_);
    outputFilePlaying_ = false;
    Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_,
                 "Channel::PlayFileEnded() => output file player module is shutdown");
  }
}

// The id is traced but not compared: the playout recording is marked as ended whatever id arrives.
// The recorder object stays until the next start releases it.
void Channel::RecordFileEnded(int32_t id) {
  Trace::Write(kTraceStream, kTraceVoice, moduleId_, "Channel::RecordFileEnded(id=%d)", id);
  ScopedLock guard(fileCritSect_);
  outputFileRecording_ = false;
  Trace::Write(kTraceStateInfo, kTraceVoice, moduleId_,
               "Channel::RecordFileEnded() => output file recorder module is shutdown");
}

// Puts one 10 ms block of the microphone file into audioFrame_, either mixed with the captured
// audio or in its place, as mixFileWithMicrophone_ says. The player is asked for samples at
// mixingFrequency, so 16000 Hz gives 160 for a full block. When there is no player, a failed read
// or no samples, audioFrame_ stays as it was.
int32_t Channel::MixOrReplaceAudioWithFile(int32_t mixingFrequency) {
  int16_t fileBuffer[FilePlayer::kMaxOutSamples];
  uint32_t fileSamples = 0;
  {
    // Guards the player only. The samples land in a local buffer, so the mixing below runs without
    // the lock.
    ScopedLock guard(fileCritSect_);
    if (!inputFilePlayerPtr_) {
      Trace::Write(kTraceWarning, kTraceVoice, moduleId_,
                   "Channel::MixOrReplaceAudioWithFile() fileplayer doesnt exist");
      return -1;
    }
    if (inputFilePlayerPtr_->Get10msAudioFromFile(fileBuffer, fileSamples, static_cast<uint32_t>(mixingFrequency)) !=
        0) {
      Trace::Write(kTraceWarning, kTraceVoice, moduleId_, "Channel::MixOrReplaceAudioWithFile() file mixing failed");
      return -1;
    }
    // An ended file is not a failure: 0 is returned and the captured audio goes on unchanged.
    if (fileSamples == 0) {
      Trace::Write(kTraceWarning, kTraceVoice, moduleId_, "Channel::MixOrReplaceAudioWithFile() file is ended");
      return 0;
    }
  }
  if (mixFileWithMicrophone_) {
    // Only as many positions as both blocks have.
    const int32_t count = std::min<int32_t>(static_cast<int32_t>(fileSamples), audioFrame_.samplesPerChannel);
    // The file side is passed as one channel. With 160 positions in the frame and 320 from the
    // file, count is 160 and the rest of the file block is dropped.
    MixWithSat(audioFrame_.data, audioFrame_.numChannels, fileBuffer, 1, count);
  } else {
    // Replacing also changes the shape of the frame: it becomes mono, with the file's sample count
    // and rate, even if the captured block was stereo.
    audioFrame_.UpdateFrame(channelId_, 0xFFFFFFFFu, fileBuffer, static_cast<int32_t>(fileSamples), mixingFrequency,
                            AudioFrame::kNormalSpeech, AudioFrame::kVadUnknown, 1);
  }
  return 0;
}

// Adds one 10 ms block of the local file to a playout frame owned by the caller. It is stricter
// than the microphone path: the lengths must be equal, and on any -1 the frame has not been
// touched.
int32_t Channel::MixAudioWithFile(AudioFrame& audioFrame, int32_t mixingFrequency) {
  int16_t fileBuffer[FilePlayer::kMaxOutSamples];
  uint32_t fileSamples = 0;
  {
    ScopedLock guard(fileCritSect_);
    // A missing player and a failed read end alike. The pointer is tested and used under the lock
    // that the stop needs to release it.
    if (!outputFilePlayerPtr_ ||
        outputFilePlayerPtr_->Get10msAudioFromFile(fileBuffer, fileSamples, static_cast<uint32_t>(mixingFrequency)) !=
            0) {
      Trace::Write(kTraceWarning, kTraceVoice, moduleId_, "Channel::MixAudioWithFile() file mixing failed");
      return -1;
    }
  }
  // A file that gave no samples is caught here too: a frame of 160 against 0 returns -1 with this
  // warning, where the microphone path would return 0.
  if (audioFrame.samplesPerChannel != static_cast<int32_t>(fileSamples)) {
    Trace::Write(kTraceWarning, kTraceVoice, moduleId_,
                 "Channel::MixAudioWithFile() samples_per_channel_(%d) != fileSamples(%d)",
                 audioFrame.samplesPerChannel, static_cast<int>(fileSamples));
    return -1;
  }
  MixWithSat(audioFrame.data, audioFrame.numChannels, fileBuffer, 1, static_cast<int32_t>(fileSamples));
  return 0;
}

// Starts a dump of received or sent packets, the direction choosing between the channel's two dump
// objects.
int32_t Channel::StartRTPDump(const char* fileNameUTF8, RTPDirections direction) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::StartRTPDump()");
  // Checked first because the choice below treats every value other than kRtpIncoming as outgoing.
  if (direction != kRtpIncoming && direction != kRtpOutgoing) {
    SetError(VE_INVALID_ARGUMENT, kTraceError, "StartRTPDump() invalid RTP direction");
    return -1;
  }
  RtpDump* dump = direction == kRtpIncoming ? rtpDumpIn_ : rtpDumpOut_;
  if (!dump) return -1;
  // A running dump is stopped before the new file is opened, so a second start switches files. If
  // opening then fails, the earlier dump is not resumed.
  if (dump->IsActive()) dump->Stop();
  if (dump->Start(fileNameUTF8) != 0) {
    SetError(VE_BAD_FILE, kTraceError, "StartRTPDump() failed to create file");
    return -1;
  }
  return 0;
}

// Stopping a dump that is missing or inactive counts as success. Otherwise the result of the
// dump's own stop is passed on, without setting an error.
int32_t Channel::StopRTPDump(RTPDirections direction) {
  Trace::Write(kTraceInfo, kTraceVoice, moduleId_, "Channel::StopRTPDump()");
  if (direction != kRtpIncoming && direction != kRtpOutgoing) {
    SetError(VE_INVALID_ARGUMENT, kTraceError, "StopRTPDump() invalid RTP direction");
    return -1;
  }
  RtpDump* dump = direction == kRtpIncoming ? rtpDumpIn_ : rtpDumpOut_;
  if (!dump || !dump->IsActive()) return 0;
  return dump->Stop();
}

// False can mean an idle dump, no dump object or a bad direction; only the last of these sets an
// error.
bool Channel::RTPDumpIsActive(RTPDirections direction) {
  if (direction != kRtpIncoming && direction != kRtpOutgoing) {
    SetError(VE_INVALID_ARGUMENT, kTraceError, "RTPDumpIsActive() invalid RTP direction");
    return false;
  }
  RtpDump* dump = direction == kRtpIncoming ? rtpDumpIn_ : rtpDumpOut_;
  return dump && dump->IsActive();
}

// Writes one packet to a dump if that dump is active. Nothing is returned: a failure costs a
// warning with the caller's text, and the packet's own handling is not affected.
void Channel::DumpPacket(RtpDump* dump, const void* data, int32_t length, const char* failure) {
  if (!dump || !dump->IsActive()) return;
  // The dump takes a 16-bit length, so the range is tested before the cast: 65535 is the longest
  // accepted, while 65536 would turn into 0.
  if (length <= 0 || length > 0xFFFF ||
      dump->DumpPacket(static_cast<const uint8_t*>(data), static_cast<uint16_t>(length)) == -1) {
    // The text goes in as an argument and not as the format, so a percent sign in it is printed as
    // it is.
    Trace::Write(kTraceWarning, kTraceVoice, moduleId_, "%s", failure);
  }
}

}  // namespace vox
