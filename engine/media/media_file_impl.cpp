/*
 * Implements the media file module as a state machine that is idle, playing or recording; both
 * starts refuse while either is active, so the two share the utility, format, codec, stereo and
 * notification fields. A start creates a ModuleFileUtility, lets it initialise the chosen format,
 * and only then publishes the stream and sets the active flag. Each read or write then goes
 * through that utility under _lock, advances the millisecond position and works out whether a
 * notification is due or the file has ended. Callbacks follow under _callbackLock once _lock is
 * released. A read that yields nothing or a short write stops the module by itself, as StopPlaying
 * or StopRecording would.
 */
#include "engine/media/media_file_impl.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/media/media_file_utility.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/trace.h"

// Reads the member _id, so it compiles only where an object is at hand. ValidFilePositions and
// ValidFrequency call Trace::Write themselves with the id -1.
#define MFI_TRACE(level, ...) Trace::Write(level, kTraceFile, _id, __VA_ARGS__)

namespace vox {

namespace {

// StartPlayingStream dereferences the codec pointer for exactly these formats. A format that
// starts to read the codec there has to be added here as well, or a null pointer gets through.
bool NeedsCodecInfo(int32_t format) {
  return format == kFileFormatPreencodedFile || format == kFileFormatPcm16kHzFile ||
         format == kFileFormatPcm8kHzFile || format == kFileFormatPcm32kHzFile;
}

// Compares at most count characters, ignoring ASCII case. A count that includes the terminator
// demands the whole name: ("L16", 4) accepts "l16" but not "L16x", because the fourth step
// compares '\0' with 'x'; a count of 3 would accept both.
bool NameIs(const char* name, const char* wanted, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    char a = name[i], b = wanted[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
    // Both characters are equal here, so both names end together; going on would read behind their
    // terminators.
    if (a == '\0') return true;
  }
  return true;
}

// Blanks just the two fields by which codec_info recognises an unknown codec. Rate, packet size
// and channels keep their old values, so they mean something only while a play or a recording is
// active.
void ClearCodec(CodecInst& codec) {
  codec.pltype = 0;
  codec.plname[0] = '\0';
}

}  // namespace

MediaFile* MediaFile::CreateMediaFile(int32_t id) {
  MediaFileImpl* module = new (std::nothrow) MediaFileImpl(id);
  // A constructor cannot return an error, so the new object is asked afterwards. A refused one
  // still runs the destructor, which is why that tests _lock before using it.
  if (module && !module->Valid()) {
    delete module;
    return nullptr;
  }
  return module;
}

MediaFileImpl::MediaFileImpl(int32_t id)
    : _id(id), _lock(CriticalSection::Create()), _callbackLock(CriticalSection::Create()) {
  // A zero payload type together with an empty name makes the codec count as unknown.
  std::memset(&_codecInfo, 0, sizeof(_codecInfo));
  MFI_TRACE(kTraceMemory, "Created");
}

MediaFileImpl::~MediaFileImpl() {
  MFI_TRACE(kTraceMemory, "~MediaFileImpl()");
  // The stop methods take _lock again on the same thread, so the lock has to be re-entrant. The
  // scope must close before the locks are deleted below, since ScopedLock still releases _lock at
  // its end.
  if (_lock) {
    ScopedLock lock(_lock);
    if (_playActive) StopPlaying();
    if (_recordActive) StopRecording();
    delete _fileUtility;
    _fileUtility = nullptr;
    if (_ownsStream) {
      delete _inStream;
      delete _outStream;
      _inStream = nullptr;
      _outStream = nullptr;
      _ownsStream = false;
    }
  }
  delete _lock;
  delete _callbackLock;
}

int32_t MediaFileImpl::ChangeUniqueId(int32_t id) {
  ScopedLock lock(_lock);
  _id = id;
  return 0;
}

int32_t MediaFileImpl::TimeUntilNextProcess() {
  MFI_TRACE(kTraceWarning, "TimeUntilNextProcess: This method is not used by MediaFile class.");
  return -1;
}

int32_t MediaFileImpl::Process() {
  MFI_TRACE(kTraceWarning, "Process: This method is not used by MediaFile class.");
  return -1;
}

bool MediaFileImpl::ValidFilePositions(uint32_t startMs, uint32_t stopMs) {
  // Zero means no stop position, so startMs is free and no minimum length applies.
  if (stopMs == 0) return true;
  if (startMs >= stopMs) {
    Trace::Write(kTraceError, kTraceFile, -1, "startPointMs must be less than stopPointMs!");
    return false;
  }
  // The subtraction cannot wrap, as startMs is below stopMs by now. A range of 1000 to 1019 is
  // refused and 1000 to 1020 is accepted.
  if (stopMs - startMs < 20) {
    Trace::Write(kTraceError, kTraceFile, -1, "minimum play duration for files is 20 ms!");
    return false;
  }
  return true;
}

bool MediaFileImpl::ValidFrequency(uint32_t frequency) {
  if (frequency == 8000 || frequency == 16000 || frequency == 32000) return true;
  Trace::Write(kTraceError, kTraceFile, -1, "Frequency should be 8000, 16000 or 32000 (Hz)");
  return false;
}

void MediaFileImpl::SetFileName(const char* fileName) {
  // A name longer than the array is cut but still terminated. The size comes from sizeof, so
  // _fileName has to remain an array and not become a pointer. In these methods the name serves
  // only the messages of refused starts.
  std::snprintf(_fileName, sizeof(_fileName), "%s", fileName ? fileName : "");
}

int32_t MediaFileImpl::PlayoutAudioData(int8_t* buffer, uint32_t& length) {
  return PlayoutData(buffer, length, false);
}

int32_t MediaFileImpl::PlayoutAVIVideoData(int8_t* buffer, uint32_t& length) {
  return PlayoutData(buffer, length, true);
}

// Expects _lock to be held and reports through its reference parameters, because callbacks must
// wait until the lock is released. Zero and negative byte counts are handled alike: both end the
// play, so a read error also reaches the callback as the end of the file.
void MediaFileImpl::AfterPlayRead(int32_t bytes, bool& notify, uint32_t& positionMs, bool& ended) {
  if (bytes > 0) {
    _playPositionMs = _fileUtility ? _fileUtility->PlayoutPosition() : _playPositionMs;
    // Fires once per start, as the threshold is cleared when it is met. With a threshold of 25 and
    // positions 10, 20 and 30, the notification comes at 30 and reports 30, not 25.
    if (_notifyAtMs != 0 && _playPositionMs >= _notifyAtMs) {
      _notifyAtMs = 0;
      notify = true;
      positionMs = _playPositionMs;
    }
  } else {
    StopPlaying();
    ended = true;
  }
}

// Must be called without _lock. A callback may call back into the module and so takes _lock while
// _callbackLock is held; acquiring the two in the opposite order elsewhere could deadlock two
// threads.
void MediaFileImpl::PlayCallbacks(bool notify, uint32_t positionMs, bool ended) {
  if (!notify && !ended) return;
  ScopedLock lock(_callbackLock);
  if (!_callback) return;
  if (notify) _callback->PlayNotification(_id, positionMs);
  if (ended) _callback->PlayFileEnded(_id);
}

int32_t MediaFileImpl::PlayoutData(int8_t* buffer, uint32_t& length, bool video) {
  MFI_TRACE(kTraceStream, "MediaFileImpl::PlayoutData(buffer= %p, bufLen= %ld)", static_cast<void*>(buffer),
            static_cast<long>(length));
  // The parameter carries the capacity in and the result out. It is saved and zeroed first, so
  // every early return reports no data.
  const uint32_t bufferSize = length;
  length = 0;
  if (!buffer || bufferSize == 0) {
    MFI_TRACE(kTraceError, "Buffer pointer or length is NULL!");
    return -1;
  }
  bool notify = false, ended = false;
  uint32_t positionMs = 0;
  {
    ScopedLock lock(_lock);
    if (!_playActive) {
      MFI_TRACE(kTraceWarning, "Not currently playing!");
      return -1;
    }
    // The active flag without its objects cannot be served, so the play is torn down. No end
    // callback is sent on this path; the caller learns of it from -1.
    if (!_fileUtility || !_inStream) {
      MFI_TRACE(kTraceError, "Playing, but no FileUtility object!");
      StopPlaying();
      return -1;
    }
    int32_t bytes = 0;
    switch (_format) {
      case kFileFormatWavFile: bytes = _fileUtility->ReadWavDataAsMono(*_inStream, buffer, bufferSize); break;
      case kFileFormatCompressedFile:
        bytes = _fileUtility->ReadCompressedData(*_inStream, buffer, bufferSize);
        break;
      case kFileFormatAviFile:
        // The AVI reader works from the file it opened by name, so _inStream is not passed. One
        // module serves both kinds of chunk, and the flag picks the stream.
        bytes = video ? _fileUtility->ReadAviVideoData(buffer, bufferSize)
                      : _fileUtility->ReadAviAudioData(buffer, bufferSize);
        break;
      case kFileFormatPcm16kHzFile:
      case kFileFormatPcm8kHzFile:
      case kFileFormatPcm32kHzFile: bytes = _fileUtility->ReadPCMData(*_inStream, buffer, bufferSize); break;
      case kFileFormatPreencodedFile:
        bytes = _fileUtility->ReadPreEncodedData(*_inStream, buffer, bufferSize);
        // Pre-encoded frames carry no position: no notification.
        if (bytes > 0) {
          length = static_cast<uint32_t>(bytes);
          return 0;
        }
        // Nothing was read, so this format joins the common path after all, where AfterPlayRead
        // stops the play and marks the end.
        break;
      default: break;
    }
    if (bytes > 0) length = static_cast<uint32_t>(bytes);
    AfterPlayRead(bytes, notify, positionMs, ended);
  }
  // The inner scope has released _lock. The end of the file still returns 0, so the caller
  // recognises it by a length of 0; -1 is kept for bad arguments and for a module that is not
  // playing.
  PlayCallbacks(notify, positionMs, ended);
  return 0;
}

int32_t MediaFileImpl::PlayoutStereoData(int8_t* left, int8_t* right, uint32_t& length) {
  MFI_TRACE(kTraceStream, "MediaFileImpl::PlayoutStereoData(Left = %p, Right = %p, Len= %ld)",
            static_cast<void*>(left), static_cast<void*>(right), static_cast<long>(length));
  const uint32_t bufferSize = length;
  length = 0;
  if (!left || !right || bufferSize == 0) {
    MFI_TRACE(kTraceError, "A buffer pointer or the length is NULL!");
    return -1;
  }
  bool notify = false, ended = false;
  uint32_t positionMs = 0;
  {
    ScopedLock lock(_lock);
    // The stereo flag is set at the start from the codec's channel count, so a mono file is
    // refused here without being stopped and can still be read with PlayoutAudioData.
    if (!_playActive || !_stereo) {
      MFI_TRACE(kTraceWarning, "Not currently playing stereo!");
      return -1;
    }
    if (!_fileUtility || !_inStream) {
      MFI_TRACE(kTraceError, "Playing stereo, but the FileUtility objects is NULL!");
      StopPlaying();
      return -1;
    }
    if (_format == kFileFormatWavFile) {
      const int32_t bytes = _fileUtility->ReadWavDataAsStereo(*_inStream, left, right, bufferSize);
      if (bytes > 0) length = static_cast<uint32_t>(bytes);
      AfterPlayRead(bytes, notify, positionMs, ended);
    } else {
      MFI_TRACE(kTraceError, "Trying to read non-WAV as stereo audio (not supported)");
      StopPlaying();
      ended = true;
    }
  }
  PlayCallbacks(notify, positionMs, ended);
  return 0;
}

int32_t MediaFileImpl::StartPlayingAudioFile(const char* fileName, uint32_t notificationMs, bool loop, int32_t format,
                                             const CodecInst* codec, uint32_t startMs, uint32_t stopMs) {
  if (!fileName || fileName[0] == '\0') {
    Trace::Write(kTraceError, kTraceFile, -1, "FileName not specified!");
    return -1;
  }
  if (!codec && NeedsCodecInfo(format)) {
    Trace::Write(kTraceError, kTraceFile, -1, "Codec info required for file format specified!");
    return -1;
  }
  if (!ValidFilePositions(startMs, stopMs)) return -1;
  // For a range of 1000 to 1400 only 400 ms are played, so a notification at 500 could not come
  // and the start is refused.
  if (startMs != 0 && stopMs != 0 && !loop && notificationMs > stopMs - startMs) {
    MFI_TRACE(kTraceError, "specified notification time is longer than amount of ms that will be played");
    return -1;
  }
  FileWrapper* stream = FileWrapper::Create();
  if (!stream) {
    MFI_TRACE(kTraceMemory, "Failed to allocate input stream for file %s", fileName);
    return -1;
  }
  // The AVI reader opens the file itself by name. The wrapper then stays unopened and only gives
  // _inStream a non-null value, which PlayoutData requires.
  if (format != kFileFormatAviFile && stream->OpenFile(fileName, true, loop, false) != 0) {
    delete stream;
    MFI_TRACE(kTraceError, "Could not open input file %s", fileName);
    return -1;
  }
  const int64_t fileBytes = format == kFileFormatWavFile ? ModuleFileUtility::FileBytes(fileName) : -1;
  InStream& in = *stream;
  // The module takes ownership only at the very end of a successful start, so after a failure the
  // stream still belongs to this method and is deleted here exactly once.
  if (StartPlayingStream(in, fileName, loop, notificationMs, format, codec, startMs, stopMs, false, fileBytes, true) !=
      0) {
    if (format != kFileFormatAviFile) stream->CloseFile();
    delete stream;
    return -1;
  }
  return 0;
}

int32_t MediaFileImpl::StartPlayingVideoFile(const char* fileName, bool loop, bool videoOnly, int32_t format) {
  if (!fileName || fileName[0] == '\0') {
    Trace::Write(kTraceError, kTraceFile, -1, "FileName not specified!");
    return -1;
  }
  // This path has no codec parameter and passes null on, so formats that need one are turned away
  // before a file is opened.
  if (NeedsCodecInfo(format)) {
    Trace::Write(kTraceError, kTraceFile, -1, "Codec info required for file format specified!");
    return -1;
  }
  FileWrapper* stream = FileWrapper::Create();
  if (!stream) {
    MFI_TRACE(kTraceMemory, "Failed to allocate input stream for file %s", fileName);
    return -1;
  }
  if (format != kFileFormatAviFile && stream->OpenFile(fileName, true, loop, false) != 0) {
    delete stream;
    MFI_TRACE(kTraceError, "Could not open input file %s", fileName);
    return -1;
  }
  const int64_t fileBytes = format == kFileFormatWavFile ? ModuleFileUtility::FileBytes(fileName) : -1;
  InStream& in = *stream;
  // The zeros mean no notification and no start or stop position: the file plays from its
  // beginning to its end.
  if (StartPlayingStream(in, fileName, loop, 0, format, nullptr, 0, 0, videoOnly, fileBytes, true) != 0) {
    if (format != kFileFormatAviFile) stream->CloseFile();
    delete stream;
    return -1;
  }
  return 0;
}

int32_t MediaFileImpl::StartPlayingAudioStream(InStream& stream, uint32_t notificationMs, int32_t format,
                                               const CodecInst* codec, uint32_t startMs, uint32_t stopMs) {
  return StartPlayingStream(stream, nullptr, false, notificationMs, format, codec, startMs, stopMs, false, -1, false);
}

// Common part of all the play starts. The order matters: refuse when busy, create the utility,
// initialise the format, check the codec, and set the active flag only when nothing can fail any
// more. With owned set, a successful start hands the stream to the module, which deletes it when
// it stops.
int32_t MediaFileImpl::StartPlayingStream(InStream& stream, const char* fileName, bool loop, uint32_t notificationMs,
                                          int32_t format, const CodecInst* codec, uint32_t startMs, uint32_t stopMs,
                                          bool videoOnly, int64_t fileBytes, bool owned) {
  if (!codec && NeedsCodecInfo(format)) {
    Trace::Write(kTraceError, kTraceFile, -1, "Codec info required for file format specified!");
    return -1;
  }
  if (!ValidFilePositions(startMs, stopMs)) return -1;

  ScopedLock lock(_lock);
  if (_playActive || _recordActive) {
    MFI_TRACE(kTraceError, "StartPlaying called, but already playing or recording file %s",
              _fileName[0] ? _fileName : "(name not set)");
    return -1;
  }
  // A utility without an active play or recording is a leftover. This call clears it away and
  // still fails; a later start then finds the module idle.
  if (_fileUtility) {
    MFI_TRACE(kTraceError, "StartPlaying called, but FileUtilityObj already exists!");
    StopPlaying();
    return -1;
  }
  _fileUtility = new (std::nothrow) ModuleFileUtility(_id);
  if (!_fileUtility) {
    MFI_TRACE(kTraceMemory, "Failed to create FileUtilityObj!");
    return -1;
  }
  _fileUtility->SetInputFileBytes(fileBytes);
  const char* failure = nullptr;
  switch (format) {
    case kFileFormatWavFile:
      if (_fileUtility->InitWavReading(stream, startMs, stopMs) != 0) failure = "Not a valid WAV file!";
      break;
    case kFileFormatCompressedFile:
      if (_fileUtility->InitCompressedReading(stream, startMs, stopMs) != 0) failure = "Not a valid Compressed file!";
      break;
    case kFileFormatAviFile:
      if (_fileUtility->InitAviReading(fileName, videoOnly, loop) != 0) failure = "Not a valid AVI file!";
      break;
    case kFileFormatPreencodedFile:
      // The codec pointer is not null here or in the raw PCM cases, because NeedsCodecInfo refused
      // that above.
      if (_fileUtility->InitPreEncodedReading(stream, *codec) != 0) failure = "Not a valid PreEncoded file!";
      break;
    case kFileFormatPcm16kHzFile:
    case kFileFormatPcm8kHzFile:
    case kFileFormatPcm32kHzFile:
      // The codec's frequency decides the rate, whichever raw format is named.
      if (!ValidFrequency(static_cast<uint32_t>(codec->plfreq)) ||
          _fileUtility->InitPCMReading(stream, startMs, stopMs, static_cast<uint32_t>(codec->plfreq)) != 0)
        failure = "Not a valid raw 8 or 16 KHz PCM file!";
      break;
    default: break;
  }
  if (failure) {
    MFI_TRACE(kTraceError, "%s", failure);
    // Serves as the cleanup of a failed start: it deletes the utility and blanks the codec
    // although nothing is playing yet. _ownsStream is not set at this point, so the stream is left
    // to the caller. Its own return value of -1 does not matter here.
    StopPlaying();
    return -1;
  }
  _format = format;
  if (_fileUtility->codec_info(_codecInfo) != 0) {
    MFI_TRACE(kTraceError, "Failed to retrieve codec info!");
    StopPlaying();
    return -1;
  }
  _stereo = _codecInfo.channels == 2;
  if (_stereo && format != kFileFormatWavFile) {
    MFI_TRACE(kTraceWarning, "Stereo is only allowed for WAV files");
    StopPlaying();
    return -1;
  }
  _playActive = true;
  // Taken from the utility, so PlayoutPositionMs has an answer before the first read.
  _playPositionMs = _fileUtility->PlayoutPosition();
  _notifyAtMs = notificationMs;
  _inStream = &stream;
  // From here on StopPlaying deletes the stream; the caller must not do so after a result of 0.
  if (owned) {
    _ownsStream = true;
    SetFileName(fileName);
  }
  return 0;
}

// Frees the utility and an owned stream and forgets a borrowed one. The result tells only whether
// a play was active: with the module idle the cleanup still runs and -1 is returned, which failed
// starts rely on. It sends no PlayFileEnded; that comes only from a read that stops the play.
int32_t MediaFileImpl::StopPlaying() {
  ScopedLock lock(_lock);
  // A recording keeps its utility: it completes the WAV header at its stop.
  if (_recordActive && !_playActive) {
    MFI_TRACE(kTraceWarning, "playing is not active!");
    return -1;
  }
  _stereo = false;
  delete _fileUtility;
  _fileUtility = nullptr;
  if (_ownsStream) {
    delete _inStream;
    _ownsStream = false;
  }
  _inStream = nullptr;
  ClearCodec(_codecInfo);
  if (_playActive) {
    _playActive = false;
    return 0;
  }
  MFI_TRACE(kTraceWarning, "playing is not active!");
  return -1;
}

bool MediaFileImpl::IsPlaying() {
  MFI_TRACE(kTraceStream, "MediaFileImpl::IsPlaying()");
  ScopedLock lock(_lock);
  return _playActive;
}

// Gives the position after the last read that moved it, not a running clock. Without an active
// play the position is 0 and the result -1.
int32_t MediaFileImpl::PlayoutPositionMs(uint32_t& positionMs) const {
  ScopedLock lock(_lock);
  positionMs = 0;
  if (!_playActive) return -1;
  positionMs = _playPositionMs;
  return 0;
}

int32_t MediaFileImpl::IncomingAudioData(const int8_t* buffer, uint32_t length) {
  return IncomingData(buffer, length, false);
}

int32_t MediaFileImpl::IncomingAVIVideoData(const int8_t* buffer, uint32_t length) {
  return IncomingData(buffer, length, true);
}

int32_t MediaFileImpl::IncomingData(const int8_t* buffer, uint32_t length, bool video) {
  MFI_TRACE(kTraceStream, "MediaFile::IncomingData(buffer= %p, bufLen= %lu", static_cast<const void*>(buffer),
            static_cast<unsigned long>(length));
  if (!buffer || length == 0) {
    MFI_TRACE(kTraceError, "Buffer pointer or length is NULL!");
    return -1;
  }
  bool notify = false, ended = false;
  uint32_t recordedMs = 0;
  {
    ScopedLock lock(_lock);
    if (!_recordActive) {
      MFI_TRACE(kTraceWarning, "Not currently recording!");
      return -1;
    }
    if (!_outStream) {
      MFI_TRACE(kTraceError, "Recording is active, but output stream is NULL!");
      return -1;
    }
    // Starts as a failure, so a format without a case below ends the recording instead of passing
    // as written.
    int32_t written = -1;
    // Encoded audio counts as one packet per call, whatever its size in bytes. With a packet size
    // of 240 samples at 8000 Hz, each call adds 240 / 8 = 30 ms.
    uint32_t samples = static_cast<uint32_t>(_codecInfo.pacsize);
    if (_fileUtility) {
      switch (_format) {
        case kFileFormatPcm16kHzFile:
        case kFileFormatPcm8kHzFile:
        case kFileFormatPcm32kHzFile:
          written = _fileUtility->WritePCMData(*_outStream, buffer, length);
          // Samples are 16 bits wide: 320 bytes are 160 samples, which is 10 ms at 16000 Hz.
          if (written > 0) samples = static_cast<uint32_t>(written) / 2;
          break;
        case kFileFormatCompressedFile:
          written = _fileUtility->WriteCompressedData(*_outStream, buffer, length);
          break;
        case kFileFormatWavFile:
          written = _fileUtility->WriteWavData(*_outStream, buffer, length);
          // Linear PCM counts samples per channel.
          if (written > 0 && NameIs(_codecInfo.plname, "L16", 4)) {
            // A stereo block holds a sample for each channel at every instant: 640 bytes are 320
            // values but 160 per channel, again 10 ms at 16000 Hz. Channel counts below 1 are
            // taken as 1, which keeps the division valid.
            const uint32_t channels = _codecInfo.channels > 1 ? static_cast<uint32_t>(_codecInfo.channels) : 1;
            samples = static_cast<uint32_t>(written) / 2 / channels;
          }
          break;
        case kFileFormatPreencodedFile:
          written = _fileUtility->WritePreEncodedData(*_outStream, buffer, length);
          break;
        case kFileFormatAviFile:
          written = video ? _fileUtility->WriteAviVideoData(buffer, length)
                          : _fileUtility->WriteAviAudioData(buffer, length);
          break;
        default: break;
      }
    } else {
      written = _outStream->Write(buffer, static_cast<int>(length)) ? static_cast<int32_t>(length) : -1;
    }
    // Video chunks add no time, so in an AVI file the audio alone drives the duration. The start
    // does not check the rate for AVI, and the test here prevents a division by zero for rates
    // below 1000 Hz. Fractions are dropped at each call: 441 samples at 44100 Hz give 441 / 44 =
    // 10 ms.
    if (!video && _codecInfo.plfreq >= 1000) _recordedMs += samples / static_cast<uint32_t>(_codecInfo.plfreq / 1000);
    if (_notifyAtMs != 0 && _recordedMs >= _notifyAtMs) {
      _notifyAtMs = 0;
      notify = true;
      recordedMs = _recordedMs;
    }
    // A partial write counts as a failure too. The stop finishes the file under _lock, while the
    // callback waits until the lock is released.
    if (written < static_cast<int32_t>(length)) {
      MFI_TRACE(kTraceWarning, "Failed to write all requested bytes!");
      StopRecording();
      ended = true;
    }
  }
  // Follows the same locking rule as PlayCallbacks. One write can both reach the notification time
  // and fail; the notification then goes first, and its time was saved before the stop.
  if (notify || ended) {
    ScopedLock lock(_callbackLock);
    if (_callback) {
      if (notify) _callback->RecordNotification(_id, recordedMs);
      if (ended) _callback->RecordFileEnded(_id);
    }
  }
  return ended ? -1 : 0;
}

int32_t MediaFileImpl::StartRecordingAudioFile(const char* fileName, int32_t format, const CodecInst& codec,
                                               uint32_t notificationMs, uint32_t maxSizeBytes) {
  if (!fileName || fileName[0] == '\0') {
    Trace::Write(kTraceError, kTraceFile, -1, "FileName not specified!");
    return -1;
  }
  FileWrapper* stream = FileWrapper::Create();
  if (!stream) {
    MFI_TRACE(kTraceMemory, "Failed to allocate memory for output stream");
    return -1;
  }
  // As when playing, the AVI writer creates the file by name, and the wrapper only fills the place
  // of the output stream that IncomingData checks.
  if (format != kFileFormatAviFile && stream->OpenFile(fileName, false, false, false) != 0) {
    delete stream;
    MFI_TRACE(kTraceError, "Could not open output file '%s' for writing!", fileName);
    return -1;
  }
  // The limit is passed on as a signed 32-bit value, so 3000000000 is reduced to 2147483647
  // instead of turning negative.
  if (maxSizeBytes != 0) stream->SetMaxFileSize(static_cast<int32_t>(maxSizeBytes > INT32_MAX ? INT32_MAX : maxSizeBytes));
  OutStream& out = *stream;
  // As with the play starts, ownership passes on success only, so a refused stream is closed and
  // deleted here.
  if (StartRecordingStream(out, fileName, format, codec, VideoCodec(), notificationMs, false, true) != 0) {
    if (format != kFileFormatAviFile) stream->CloseFile();
    delete stream;
    return -1;
  }
  return 0;
}

int32_t MediaFileImpl::StartRecordingVideoFile(const char* fileName, int32_t format, const CodecInst& codec,
                                               const VideoCodec& videoCodec, bool videoOnly) {
  if (!fileName || fileName[0] == '\0') {
    Trace::Write(kTraceError, kTraceFile, -1, "FileName not specified!");
    return -1;
  }
  FileWrapper* stream = FileWrapper::Create();
  if (!stream) {
    MFI_TRACE(kTraceMemory, "Failed to allocate memory for output stream");
    return -1;
  }
  if (format != kFileFormatAviFile && stream->OpenFile(fileName, false, false, false) != 0) {
    delete stream;
    MFI_TRACE(kTraceError, "Could not open output file '%s' for writing!", fileName);
    return -1;
  }
  OutStream& out = *stream;
  if (StartRecordingStream(out, fileName, format, codec, videoCodec, 0, videoOnly, true) != 0) {
    if (format != kFileFormatAviFile) stream->CloseFile();
    delete stream;
    return -1;
  }
  return 0;
}

int32_t MediaFileImpl::StartRecordingAudioStream(OutStream& stream, int32_t format, const CodecInst& codec,
                                                 uint32_t notificationMs) {
  return StartRecordingStream(stream, nullptr, format, codec, VideoCodec(), notificationMs, false, false);
}

// Common part of all the recording starts. Nothing of the new recording is published before the
// format, codec and stereo checks have passed, so a failure only has to remove the utility. The
// stream is not deleted here on failure, even when owned is set.
int32_t MediaFileImpl::StartRecordingStream(OutStream& stream, const char* fileName, int32_t format,
                                            const CodecInst& codec, const VideoCodec& videoCodec,
                                            uint32_t notificationMs, bool videoOnly, bool owned) {
  ScopedLock lock(_lock);
  if (_recordActive || _playActive) {
    MFI_TRACE(kTraceError, "StartRecording called, but already recording or playing file %s!", _fileName);
    return -1;
  }
  if (_fileUtility) {
    MFI_TRACE(kTraceError, "StartRecording called, but fileUtilityObj already exists!");
    // Removes the leftover utility but still refuses this call; the next start can go ahead.
    delete _fileUtility;
    _fileUtility = nullptr;
    return -1;
  }
  // The recorded duration divides by the codec's rate in kHz.
  if (format != kFileFormatAviFile && codec.plfreq < 1000) {
    MFI_TRACE(kTraceError, "Codec frequency %d Hz not supported for recording!", codec.plfreq);
    return -1;
  }
  _fileUtility = new (std::nothrow) ModuleFileUtility(_id);
  if (!_fileUtility) {
    MFI_TRACE(kTraceMemory, "Cannot allocate fileUtilityObj!");
    return -1;
  }
  // A working copy, so _codecInfo changes only when the start succeeds. For AVI the utility
  // overwrites it with the codec it reports; other formats keep the caller's.
  CodecInst tmpCodec = codec;
  const char* failure = nullptr;
  switch (format) {
    case kFileFormatWavFile:
      if (_fileUtility->InitWavWriting(stream, codec) != 0) failure = "Failed to initialize WAV file!";
      break;
    case kFileFormatCompressedFile:
      if (_fileUtility->InitCompressedWriting(stream, codec) != 0) failure = "Failed to initialize Compressed file!";
      break;
    case kFileFormatAviFile:
      if (_fileUtility->InitAviWriting(fileName, codec, videoCodec, videoOnly) != 0 ||
          _fileUtility->codec_info(tmpCodec) != 0)
        failure = "Failed to initialize AVI file!";
      break;
    case kFileFormatPreencodedFile:
      if (_fileUtility->InitPreEncodedWriting(stream, codec) != 0) failure = "Failed to initialize Pre-Encoded file!";
      break;
    case kFileFormatPcm16kHzFile:
    case kFileFormatPcm8kHzFile:
      if (!ValidFrequency(static_cast<uint32_t>(codec.plfreq)) ||
          _fileUtility->InitPCMWriting(stream, static_cast<uint32_t>(codec.plfreq)) != 0)
        failure = "Failed to initialize 8 or 16KHz PCM file!";
      break;
    default:
      MFI_TRACE(kTraceError, "Invalid file format %d specified!", format);
      failure = "";
      break;
  }
  if (failure) {
    if (failure[0] != '\0') MFI_TRACE(kTraceError, "%s", failure);
    // StopRecording would refuse, as the recording is not active yet, so the utility is deleted
    // directly.
    delete _fileUtility;
    _fileUtility = nullptr;
    return -1;
  }
  _format = format;
  _stereo = tmpCodec.channels == 2;
  if (_stereo) {
    const char* refusal = nullptr;
    if (format != kFileFormatWavFile) {
      refusal = "Stereo is only allowed for WAV files";
    } else if (!NameIs(tmpCodec.plname, "L16", 4) && !NameIs(tmpCodec.plname, "PCMU", 5) &&
               !NameIs(tmpCodec.plname, "PCMA", 5)) {
      refusal = "Stereo is only allowed for codec PCMU, PCMA and L16 ";
    }
    if (refusal) {
      MFI_TRACE(kTraceWarning, "%s", refusal);
      // Not yet recording: the utility goes here, so a later start is not
      // refused for it.
      _stereo = false;
      delete _fileUtility;
      _fileUtility = nullptr;
      return -1;
    }
  }
  _codecInfo = tmpCodec;
  // IncomingData works only once _recordActive is set; _lock keeps other threads from seeing these
  // fields half updated.
  _outStream = &stream;
  _recordActive = true;
  _notifyAtMs = notificationMs;
  _recordedMs = 0;
  if (owned) {
    _ownsStream = true;
    SetFileName(fileName);
  }
  return 0;
}

int32_t MediaFileImpl::StopRecording() {
  ScopedLock lock(_lock);
  if (!_recordActive) {
    MFI_TRACE(kTraceWarning, "recording is not active!");
    return -1;
  }
  _stereo = false;
  if (_fileUtility) {
    // The header of a WAV file contains sizes that are known only when recording ends. Both this
    // update and the AVI completion need the utility, and the update also needs the stream, so
    // they come before either is deleted.
    if (_format == kFileFormatWavFile && _outStream) {
      _fileUtility->UpdateWavHeader(*_outStream);
    } else if (_format == kFileFormatAviFile) {
      _fileUtility->CloseAviFiles();
    }
    delete _fileUtility;
    _fileUtility = nullptr;
  }
  // A caller's stream is only forgotten below, neither deleted nor closed by this method.
  if (_ownsStream) {
    delete _outStream;
    _ownsStream = false;
  }
  _outStream = nullptr;
  _recordActive = false;
  ClearCodec(_codecInfo);
  return 0;
}

bool MediaFileImpl::IsRecording() {
  MFI_TRACE(kTraceStream, "MediaFileImpl::IsRecording()");
  ScopedLock lock(_lock);
  return _recordActive;
}

int32_t MediaFileImpl::RecordDurationMs(uint32_t& durationMs) {
  ScopedLock lock(_lock);
  durationMs = 0;
  if (!_recordActive) return -1;
  durationMs = _recordedMs;
  return 0;
}

bool MediaFileImpl::IsStereo() {
  MFI_TRACE(kTraceStream, "MediaFileImpl::IsStereo()");
  ScopedLock lock(_lock);
  return _stereo;
}

int32_t MediaFileImpl::SetModuleFileCallback(FileCallback* callback) {
  // Takes the callback lock alone. While a callback runs, a call from another thread waits here,
  // so once it returns the previous object is no longer being called and may be destroyed.
  ScopedLock lock(_callbackLock);
  _callback = callback;
  return 0;
}

int32_t MediaFileImpl::FileDurationMs(const char* fileName, uint32_t& durationMs, int32_t format,
                                      uint32_t frequencyHz) {
  if (!fileName || fileName[0] == '\0') {
    Trace::Write(kTraceError, kTraceFile, -1, "FileName not specified!");
    return -1;
  }
  if (!ValidFrequency(frequencyHz)) return -1;
  // A temporary utility keeps this query apart from a running play or recording, whose utility and
  // position stay untouched.
  ModuleFileUtility* utility = new (std::nothrow) ModuleFileUtility(_id);
  if (!utility) {
    MFI_TRACE(kTraceError, "failed to allocate utility object!");
    return -1;
  }
  const int32_t duration = utility->FileDurationMs(fileName, format);
  delete utility;
  // A negative duration is the utility's failure result and must be caught before the cast, which
  // would turn it into a huge unsigned value.
  if (duration < 0) {
    durationMs = 0;
    return -1;
  }
  durationMs = static_cast<uint32_t>(duration);
  return 0;
}

int32_t MediaFileImpl::codec_info(CodecInst& codec) const {
  ScopedLock lock(_lock);
  if (!_playActive && !_recordActive) {
    MFI_TRACE(kTraceError, "Neither playout nor recording has been initialized!");
    return -1;
  }
  // Both fields have to be blank: payload type 0 alone is a valid value, standing for PCMU in RTP.
  if (_codecInfo.pltype == 0 && _codecInfo.plname[0] == '\0') {
    MFI_TRACE(kTraceError, "The CodecInst for %s is unknown!", _playActive ? "Playback" : "Recording");
    return -1;
  }
  codec = _codecInfo;
  return 0;
}

int32_t MediaFileImpl::VideoCodecInst(VideoCodec& codec) const {
  ScopedLock lock(_lock);
  if (!_playActive && !_recordActive) {
    MFI_TRACE(kTraceError, "Neither playout nor recording has been initialized!");
    return -1;
  }
  // The video codec is not cached in the module as the audio codec is, so it is asked of the
  // utility, with _lock keeping a stop on another thread from deleting it meanwhile.
  if (!_fileUtility) return -1;
  return _fileUtility->VideoCodecInst(codec);
}

}  // namespace vox

#undef MFI_TRACE
