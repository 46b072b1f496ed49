// The `alsa` backend: real sound devices through libasound. Each stream has
// one thread that moves whole periods between the stream and its PCM; a
// completed period signals the stream's boundary event. PCMs that take data
// at once (types NULL and FILE) are paced by the platform clock instead. The
// backend runs on real time only: starting a stream while a virtual clock is
// installed fails.
#include <alsa/asoundlib.h>
#include <plat/clock.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/audio/endpoint_internal.h"
#include "platform/base/wait_internal.h"

namespace plat::audio {

namespace {

// alsa-lib prints its own diagnostics to stderr; the backend logs what
// matters itself.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}
void InstallErrorHandler() {
  static std::once_flag once;
  // The handler is one setting for the whole process, so it is installed once, however many
  // probes, listings and opens run, also when they run on several threads.
  std::call_once(once, [] { snd_lib_error_set_handler(&QuietAlsa); });
}

snd_pcm_stream_t Direction(Flow flow) {
  return flow == Flow::kRender ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
}

std::string ErrorText(int err) { return std::string(snd_strerror(err)) + " (" + std::to_string(err) + ")"; }

// These codes mean that the device or its name is gone, not that it is busy or short of data.
// Callers mark the endpoint as lost on them, so a code added here ends streams that could
// otherwise have been recovered.
bool Vanished(int err) { return err == -ENODEV || err == -ENOENT || err == -ENXIO; }

uint64_t NowNs() { return plat::clock::NowNs(); }

// Whether the PCM accepts 16-bit interleaved frames in this format.
bool Accepts(snd_pcm_t* pcm, const Format& f) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  // Each call starts again from the full configuration space and narrows only its own hw block.
  // Nothing is installed on the PCM, so one open PCM can be tested against many formats in turn.
  // The rate must match exactly (direction 0).
  if (snd_pcm_hw_params_any(pcm, hw) < 0) return false;
  return snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) == 0 &&
         snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) == 0 &&
         snd_pcm_hw_params_set_channels(pcm, hw, f.channels) == 0 &&
         snd_pcm_hw_params_test_rate(pcm, hw, f.rate, 0) == 0;
}

// The card's simple mixer element for the endpoint's volume and mute, where
// the card has one: Master or PCM for playback, Capture for capture.
class CardMixer {
 public:
  ~CardMixer() {
    if (mixer_) snd_mixer_close(mixer_);
  }
  // False means no usable element: elem_ stays null, active() answers false and Apply does
  // nothing. A negative card number, as PCMs without a card report, ends here before any mixer is
  // opened. If the mixer opens but holds no fitting element, it stays open until the destructor
  // closes it.
  bool Open(int card, Flow flow) {
    flow_ = flow;
    if (card < 0) return false;
    const std::string name = "hw:" + std::to_string(card);
    if (snd_mixer_open(&mixer_, 0) < 0) return false;
    if (snd_mixer_attach(mixer_, name.c_str()) < 0 || snd_mixer_selem_register(mixer_, nullptr, nullptr) < 0 ||
        snd_mixer_load(mixer_) < 0) {
      snd_mixer_close(mixer_);
      mixer_ = nullptr;
      return false;
    }
    const char* names[] = {"Master", "PCM", "Capture"};
    for (const char* n : names) {
      // Skips names of the other direction. For render, "Master" gives true != true and is tried,
      // while "Capture" gives true != false and is skipped; for capture only "Capture" passes. The
      // order of the array makes Master win over PCM.
      if ((flow == Flow::kRender) != (std::strcmp(n, "Capture") != 0)) continue;
      snd_mixer_selem_id_t* sid;
      snd_mixer_selem_id_alloca(&sid);
      snd_mixer_selem_id_set_name(sid, n);
      snd_mixer_elem_t* e = snd_mixer_find_selem(mixer_, sid);
      if (e && (flow == Flow::kRender ? snd_mixer_selem_has_playback_volume(e) : snd_mixer_selem_has_capture_volume(e))) {
        elem_ = e;
        return true;
      }
    }
    return false;
  }
  bool active() const { return elem_ != nullptr; }
  // Sets the element to the endpoint's volume (dB) and mute when they changed.
  void Apply(float db, bool mute) {
    // Called once per period from the stream's thread, so unchanged values return before any mixer
    // call. A level that another program sets on the card therefore stays until the endpoint's own
    // volume or mute changes.
    if (!elem_ || (db == lastDb_ && mute == lastMute_)) return;
    lastDb_ = db;
    lastMute_ = mute;
    // ALSA counts in hundredths of a decibel: -6.5 dB becomes -650.
    const long centi = static_cast<long>(std::lround(db * 100.0f));
    if (flow_ == Flow::kRender) {
      snd_mixer_selem_set_playback_dB_all(elem_, centi, 0);
      // The switch is on when sound passes, so mute is written inverted: muted gives 0.
      if (snd_mixer_selem_has_playback_switch(elem_)) snd_mixer_selem_set_playback_switch_all(elem_, mute ? 0 : 1);
    } else {
      snd_mixer_selem_set_capture_dB_all(elem_, centi, 0);
      if (snd_mixer_selem_has_capture_switch(elem_)) snd_mixer_selem_set_capture_switch_all(elem_, mute ? 0 : 1);
    }
  }

 private:
  snd_mixer_t* mixer_ = nullptr;
  snd_mixer_elem_t* elem_ = nullptr;
  Flow flow_ = Flow::kRender;
  // No real volume equals this value, so the first Apply reaches the card even when the endpoint
  // is at its defaults.
  float lastDb_ = 1e9f;
  bool lastMute_ = false;
};

// Render data goes from Write into queue_, then a period at a time through TakePeriod and
// transfer_ to the PCM; capture data goes from the PCM through transfer_ into packets_, which
// NextPacket hands out. Open must succeed once before Start. After that the running thread alone
// moves data on the PCM, without holding m_, while the queues, counters and flags shared with
// callers are guarded by m_.
class AlsaStream : public Stream {
 public:
  AlsaStream(std::shared_ptr<Endpoint> ep, Format fmt, uint32_t bufferFrames, uint32_t periodFrames)
      : ep_(std::move(ep)), fmt_(fmt), bufferFrames_(bufferFrames), periodFrames_(periodFrames) {
    CountLiveStream(1);
  }
  ~AlsaStream() override {
    // The thread uses pcm_ and the members, so it has to be joined before the PCM is closed.
    Stop();
    if (pcm_) snd_pcm_close(pcm_);
    CountLiveStream(-1);
  }

  HRESULT Open() {
    const std::string& name = ep_->alsaPcm;
    // Non-blocking mode makes a busy device fail at once with -EBUSY. It also makes later
    // transfers return -EAGAIN instead of sleeping, so the loops can look at stop_ between
    // attempts.
    int err = snd_pcm_open(&pcm_, name.c_str(), Direction(flow()), SND_PCM_NONBLOCK);
    if (err < 0) {
      pcm_ = nullptr;
      AudioLog("alsa: cannot open '" + name + "': " + ErrorText(err));
      // The flag sits on the shared endpoint, so other streams on it also start answering that the
      // device is invalidated.
      if (Vanished(err)) ep_->invalid = true;
      return err == -EBUSY ? AUDCLNT_E_DEVICE_IN_USE : AUDCLNT_E_DEVICE_INVALIDATED;
    }
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t period = periodFrames_;
    // The device is asked for at least two periods, so one can play while the next is written. A
    // 480-frame buffer with 480-frame periods asks for 960; bufferFrames_, which callers see,
    // stays 480.
    snd_pcm_uframes_t buffer = std::max<snd_pcm_uframes_t>(bufferFrames_, 2 * snd_pcm_uframes_t{periodFrames_});
    int dir = 0;
    if ((err = snd_pcm_hw_params_any(pcm_, hw)) < 0 ||
        (err = snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(pcm_, hw, fmt_.channels)) < 0 ||
        (err = snd_pcm_hw_params_set_rate(pcm_, hw, fmt_.rate, 0)) < 0) {
      AudioLog("alsa: '" + name + "' refuses " + std::to_string(fmt_.rate) + " Hz x" +
               std::to_string(fmt_.channels) + ": " + ErrorText(err));
      return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }
    // The device may settle on other sizes than those asked for. The loops don't depend on the
    // result: they still move periodFrames_ at a time and finish partial transfers.
    snd_pcm_hw_params_set_period_size_near(pcm_, hw, &period, &dir);
    snd_pcm_hw_params_set_buffer_size_near(pcm_, hw, &buffer);
    if ((err = snd_pcm_hw_params(pcm_, hw)) < 0) {
      AudioLog("alsa: '" + name + "' hardware setup failed: " + ErrorText(err));
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    if (snd_pcm_sw_params_current(pcm_, sw) == 0) {
      snd_pcm_sw_params_set_avail_min(pcm_, sw, periodFrames_);
      // Playback starts by itself once one whole period has been written, both after Start and
      // after a recovery. Capture is started explicitly with snd_pcm_start.
      snd_pcm_sw_params_set_start_threshold(pcm_, sw, flow() == Flow::kRender ? periodFrames_ : 1);
      snd_pcm_sw_params(pcm_, sw);
    }
    const snd_pcm_type_t type = snd_pcm_type(pcm_);
    // A paced PCM never blocks, so its periods are timed from t0_ instead. It also gets no card
    // mixer, no delay query and no wait for late data.
    paced_ = type == SND_PCM_TYPE_NULL || type == SND_PCM_TYPE_FILE;
    snd_pcm_info_t* info;
    snd_pcm_info_alloca(&info);
    if (!paced_ && snd_pcm_info(pcm_, info) == 0) mixer_.Open(snd_pcm_info_get_card(info), flow());
    transfer_.resize(size_t{periodFrames_} * fmt_.channels);
    return S_OK;
  }

  Flow flow() const override { return ep_->info.flow; }
  Format format() const override { return fmt_; }
  uint32_t BufferFrames() const override { return bufferFrames_; }
  uint32_t PeriodFrames() const override { return periodFrames_; }

  HRESULT Start() override {
    std::lock_guard g(m_);
    if (ep_->invalid) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (running_) return AUDCLNT_E_NOT_STOPPED;
    if (plat::detail::VirtualInstalled()) {
      AudioLog("alsa: '" + ep_->alsaPcm + "' not started: ALSA devices run on real time only");
      return AUDCLNT_E_SERVICE_NOT_RUNNING;
    }
    const int err = snd_pcm_prepare(pcm_);
    if (err < 0) {
      AudioLog("alsa: '" + ep_->alsaPcm + "' cannot start: " + ErrorText(err));
      if (Vanished(err)) ep_->invalid = true;
      return AUDCLNT_E_DEVICE_INVALIDATED;
    }
    running_ = true;
    stop_ = false;
    t0_ = NowNs();
    // The thread is created while m_ is held, so a Stop from another thread cannot look at thread_
    // before it is assigned.
    thread_ = std::thread([this] { flow() == Flow::kRender ? RenderLoop() : CaptureLoop(); });
    return S_OK;
  }

  HRESULT Stop() override {
    std::thread t;
    {
      std::lock_guard g(m_);
      // A thread that ended by itself after a device failure leaves running_ set, so Stop still
      // gets past this test and joins it.
      if (!running_) return S_FALSE;
      stop_ = true;
      running_ = false;
      // The handle is moved out so that the join happens without m_. The loops take m_ to see
      // stop_, and joining under the lock would deadlock.
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) t.join();
    std::lock_guard g(m_);
    // Frames still in the device are discarded; they count as played.
    if (pcm_) snd_pcm_drop(pcm_);
    // With no delay left PlayedLocked equals accepted_. Frames still in queue_ are kept and count
    // as padding; the next Start plays them unless Reset clears them first.
    delayFrames_ = 0;
    return S_OK;
  }

  HRESULT Reset() override {
    std::lock_guard g(m_);
    if (ep_->invalid) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (running_) return AUDCLNT_E_NOT_STOPPED;
    queue_.clear();
    packets_.clear();
    // The counters are cleared together with the queues, since padding and position are
    // differences between them; clearing only some would make the unsigned results wrap.
    written_ = accepted_ = produced_ = delayFrames_ = 0;
    discontinuity_ = false;
    return S_OK;
  }

  HRESULT Padding(uint32_t* frames) override {
    std::lock_guard g(m_);
    if (ep_->invalid) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (flow() == Flow::kRender)
      *frames = static_cast<uint32_t>(written_ - PlayedLocked());
    else
      *frames = static_cast<uint32_t>(packets_.size() * periodFrames_);
    return S_OK;
  }

  HRESULT Write(const int16_t* samples, uint32_t frames, bool silent) override {
    {
      std::lock_guard g(m_);
      if (ep_->invalid) return AUDCLNT_E_DEVICE_INVALIDATED;
      if (flow() != Flow::kRender) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
      // Room is the buffer minus the padding. With a buffer of 1920, 2400 frames written and 960
      // played, the padding is 1440 and 480 frames fit; asking for 481 fails and queues nothing.
      if (frames > bufferFrames_ - (written_ - PlayedLocked())) return AUDCLNT_E_BUFFER_TOO_LARGE;
      const size_t n = size_t{frames} * fmt_.channels;
      if (!samples || silent)
        queue_.insert(queue_.end(), n, 0);
      else
        queue_.insert(queue_.end(), samples, samples + n);
      written_ += frames;
    }
    // Wakes TakePeriod, which may be holding back a short period in the hope of this data.
    cv_.notify_all();
    return S_OK;
  }

  HRESULT NextPacket(Packet* packet) override {
    std::lock_guard g(m_);
    if (ep_->invalid) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (flow() != Flow::kCapture) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
    if (held_) return AUDCLNT_E_OUT_OF_ORDER;
    *packet = Packet{};
    if (packets_.empty()) return AUDCLNT_S_BUFFER_EMPTY;
    const Captured& c = packets_.front();
    // The pointer leads into the packet's own vector and is used after the lock is released. It
    // stays good while the thread adds packets, and the overrun code below passes over a held
    // front packet for this reason.
    packet->data = c.samples.data();
    packet->frames = periodFrames_;
    packet->flags = c.discontinuity ? AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY : 0;
    // Uses up one requested silent packet. The compare-exchange reloads n when another stream
    // changes the count first, so the count never drops below zero and wraps. Only the flag is
    // set; the samples stay as captured.
    for (uint32_t n = ep_->silentPackets; n > 0;)
      if (ep_->silentPackets.compare_exchange_weak(n, n - 1)) {
        packet->flags |= AUDCLNT_BUFFERFLAGS_SILENT;
        break;
      }
    // The position counts frames since the last Reset, including those of packets that were
    // dropped, so a reader can measure a gap from two positions.
    packet->devicePosition = c.first;
    packet->qpcPosition = c.qpc100ns;
    held_ = true;
    return S_OK;
  }

  HRESULT ReleasePacket() override {
    std::lock_guard g(m_);
    if (!held_) return AUDCLNT_E_OUT_OF_ORDER;
    held_ = false;
    packets_.pop_front();
    return S_OK;
  }

  HRESULT NextPacketSize(uint32_t* frames) override {
    std::lock_guard g(m_);
    if (ep_->invalid) return AUDCLNT_E_DEVICE_INVALIDATED;
    *frames = packets_.empty() ? 0 : periodFrames_;
    return S_OK;
  }

  HRESULT Position(uint64_t* frames, uint64_t* qpc) override {
    std::lock_guard g(m_);
    if (ep_->invalid) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (frames) *frames = flow() == Flow::kRender ? PlayedLocked() : produced_;
    // Nanoseconds to the 100 ns units of the interface.
    if (qpc) *qpc = NowNs() / 100;
    return S_OK;
  }

  void SetEventHandle(HANDLE event) override {
    std::lock_guard g(m_);
    event_ = event;
  }

 private:
  struct Captured {
    std::vector<int16_t> samples;
    uint64_t first = 0, qpc100ns = 0;
    bool discontinuity = false;
  };

  // Frames the device has played: accepted minus what it still holds, the
  // device's delay read after the last transfer and run down since.
  uint64_t PlayedLocked() const {
    // Needs m_ held. Example at 48000 Hz: 1440 frames accepted, 960 still in the device when last
    // read, 10 ms ago. 480 have run out since, 480 are left, so 960 count as played.
    if (paced_ || delayFrames_ == 0) return accepted_;
    // A stopped stream treats the whole delay as run down, so everything accepted counts as
    // played.
    const uint64_t since = running_ ? (NowNs() - delayAt_) * fmt_.rate / 1000000000u : delayFrames_;
    const uint64_t left = since >= delayFrames_ ? 0 : delayFrames_ - since;
    // The device may report more delay than this stream has handed over; the clamp keeps the
    // subtraction from going below zero.
    return accepted_ - std::min<uint64_t>(left, accepted_);
  }

  void Boundary() {
    // A stalled endpoint only loses its signals; the loops go on moving periods.
    if (ep_->stalled) return;
    HANDLE event;
    {
      // The handle is copied under the lock and signalled outside it, so a woken caller does not
      // run straight into a held m_.
      std::lock_guard g(m_);
      event = event_;
    }
    if (event) ::SetEvent(event);
  }

  // Waits until the stream is told to stop or the platform clock reaches
  // `deadline`; false when stopping.
  bool SleepUntil(uint64_t deadlineNs) {
    std::unique_lock g(m_);
    while (!stop_) {
      const uint64_t now = NowNs();
      if (now >= deadlineNs) return true;
      // Write also notifies cv_, and waits can end early, so each wake-up checks stop_ and the
      // clock again.
      cv_.wait_for(g, std::chrono::nanoseconds(deadlineNs - now));
    }
    return false;
  }

  // The next transfer's result: an injected failure, or the call itself.
  template <typename F>
  snd_pcm_sframes_t Transfer(F call) {
    // The exchange clears the injected code, so one injection fails one transfer, on whichever
    // stream of the endpoint gets there first. The loops treat it exactly like a result from ALSA.
    if (const int injected = ep_->injectedError.exchange(0)) return injected;
    return call();
  }

  // Deals with a failed transfer: true to go on, false when the stream ended.
  bool Recover(int err) {
    if (err == -EAGAIN) return true;
    if (Vanished(err)) {
      AudioLog("alsa: '" + ep_->alsaPcm + "' vanished: " + ErrorText(err));
      ep_->invalid = true;
      return false;
    }
    if (err == -EPIPE || err == -ESTRPIPE) ++ep_->xruns;
    // Prepares the PCM again after an xrun or suspend; errors it cannot handle come back unchanged
    // as r and end the stream.
    const int r = snd_pcm_recover(pcm_, err, 1);
    if (r < 0) {
      AudioLog("alsa: '" + ep_->alsaPcm + "' failed: " + ErrorText(err));
      if (Vanished(r)) ep_->invalid = true;
      return false;
    }
    // Recovery leaves the PCM prepared but not running. Playback restarts through its start
    // threshold as data is written, whereas capture has to be started here.
    if (flow() == Flow::kCapture && !paced_) snd_pcm_start(pcm_);
    return true;
  }

  // Takes one period from the queue into transfer_, scaled; a queue that
  // runs dry is made up with silence, counted as an underrun. A device
  // that still holds sound waits for the producer until it nearly drains.
  // Returns the silent frames added; the caller books them with the period
  // once it is accepted, so the padding never rises without a write.
  uint64_t TakePeriod() {
    std::unique_lock g(m_);
    const size_t want = size_t{periodFrames_} * fmt_.channels;
    if (!paced_ && queue_.size() < want) {
      // How long to wait for missing data. At 48000 Hz with 480-frame periods and 960 frames in
      // the device, 20 ms are held and the margin is half a period, 5 ms, so the wait ends 15 ms
      // after the delay was read. With no delay the deadline has already passed and silence is
      // added at once.
      const uint64_t heldNs = delayFrames_ * 1000000000ull / fmt_.rate;
      const uint64_t margin = uint64_t{periodFrames_} * 1000000000ull / fmt_.rate / 2;
      const uint64_t deadline = delayAt_ + (heldNs > margin ? heldNs - margin : 0);
      while (!stop_ && queue_.size() < want && NowNs() < deadline)
        cv_.wait_for(g, std::chrono::nanoseconds(deadline - NowNs()));
    }
    const size_t take = std::min(want, queue_.size());
    const double gain = ep_->Gain(mixer_.active());
    // Gain is applied here and not in Write, so a volume change also affects sound that is already
    // queued.
    for (size_t i = 0; i < take; ++i) transfer_[i] = ScaleSample(queue_[i], gain);
    std::fill(transfer_.begin() + static_cast<std::ptrdiff_t>(take), transfer_.end(), 0);
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
    const uint64_t missing = (want - take) / fmt_.channels;
    ep_->underruns += missing;
    return missing;
  }

  void RenderLoop() {
    // Real-time where the kernel permits it, else normal.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    Boundary();  // the producer fills the buffer before the first period
    uint64_t k = 0;
    bool alive = true;
    while (alive) {
      if (paced_) {
        // Deadlines are worked out from t0_ and the period number, not from the previous wake-up,
        // so neither rounding nor a late wake-up adds up. With 480 frames at 48000 Hz they fall at
        // 10, 20 and 30 ms.
        if (!SleepUntil(t0_ + (k + 1) * uint64_t{periodFrames_} * 1000000000ull / fmt_.rate)) break;
      } else {
        {
          std::lock_guard g(m_);
          if (stop_) break;
        }
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
        if (avail < 0) {
          alive = Recover(static_cast<int>(avail));
          continue;
        }
        // A period is taken from the queue only when the device has room for all of it. The wait
        // is limited to 20 ms so that stop_ is seen soon even if the device makes no progress.
        if (static_cast<snd_pcm_uframes_t>(avail) < periodFrames_) {
          const int w = snd_pcm_wait(pcm_, 20);
          if (w < 0) alive = Recover(w);
          continue;
        }
      }
      mixer_.Apply(ep_->volumeDb, ep_->mute);
      const uint64_t silent = TakePeriod();
      uint32_t done = 0;
      while (alive && done < periodFrames_) {
        // The device may take fewer frames than offered; done counts them and the next call
        // continues from that frame.
        const snd_pcm_sframes_t n = Transfer(
            [&] { return snd_pcm_writei(pcm_, transfer_.data() + size_t{done} * fmt_.channels, periodFrames_ - done); });
        if (n >= 0) {
          done += static_cast<uint32_t>(n);
        } else if (n == -EAGAIN) {
          snd_pcm_wait(pcm_, 20);
        } else {
          alive = Recover(static_cast<int>(n));
          if (alive) done = periodFrames_;  // the period is lost with the device's buffer
        }
        std::lock_guard g(m_);
        if (stop_) break;
      }
      {
        std::lock_guard g(m_);
        // Both counters move under one lock. With 300 frames queued and a 480-frame period, 180
        // are silence: written_ goes from 300 to 480 as accepted_ goes from 0 to 480. Without the
        // silence accepted_ would overtake written_ and the padding would wrap.
        accepted_ += periodFrames_;
        written_ += silent;  // the silence counts as played
        ep_->rendered += periodFrames_;
        snd_pcm_sframes_t delay = 0;
        if (!paced_ && snd_pcm_delay(pcm_, &delay) == 0 && delay > 0)
          delayFrames_ = static_cast<uint64_t>(delay);
        else
          delayFrames_ = 0;
        // Delay and time are stored as a pair; PlayedLocked and TakePeriod both count down from
        // this moment.
        delayAt_ = NowNs();
      }
      ++k;
      Boundary();
    }
    if (!alive) Boundary();  // the consumer wakes and finds the device gone
  }

  void CaptureLoop() {
    // Real-time where the kernel permits it, else normal.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    if (!paced_) snd_pcm_start(pcm_);
    uint64_t k = 0;
    bool alive = true;
    while (alive) {
      if (paced_) {
        if (!SleepUntil(t0_ + (k + 1) * uint64_t{periodFrames_} * 1000000000ull / fmt_.rate)) break;
      } else {
        std::lock_guard g(m_);
        if (stop_) break;
      }
      mixer_.Apply(ep_->volumeDb, ep_->mute);
      // PCMs that hand data at once may leave the buffer as it was.
      std::fill(transfer_.begin(), transfer_.end(), 0);
      uint32_t done = 0;
      while (alive && done < periodFrames_) {
        const snd_pcm_sframes_t n = Transfer(
            [&] { return snd_pcm_readi(pcm_, transfer_.data() + size_t{done} * fmt_.channels, periodFrames_ - done); });
        if (n > 0) {
          done += static_cast<uint32_t>(n);
        } else if (n == 0 && paced_) {
          break;  // an input file at its end: the rest of the period stays silent
        } else if (n == -EAGAIN || n == 0) {
          const int w = snd_pcm_wait(pcm_, 20);
          if (w < 0) alive = Recover(w);
        } else {
          alive = Recover(static_cast<int>(n));
          if (alive) {
            std::lock_guard g(m_);
            // Frames were lost in the recovery, so the packet now being filled carries the mark.
            // The flag waits here because that packet does not exist yet.
            discontinuity_ = true;
          }
        }
        std::lock_guard g(m_);
        if (stop_) break;
      }
      if (!alive) break;
      {
        std::lock_guard g(m_);
        // A stop in the middle of a period drops the partial period; a complete one is still
        // delivered.
        if (stop_ && done < periodFrames_) break;
        const double gain = ep_->Gain(mixer_.active());
        Captured c;
        c.samples.resize(transfer_.size());
        for (size_t i = 0; i < transfer_.size(); ++i) c.samples[i] = ScaleSample(transfer_[i], gain);
        c.first = produced_;
        // The stamp is for the packet's first frame, so one period is taken off the present time:
        // 10 ms, or 100000 units, for 480 frames at 48000 Hz.
        c.qpc100ns = (NowNs() - uint64_t{periodFrames_} * 1000000000ull / fmt_.rate) / 100;
        c.discontinuity = discontinuity_;
        discontinuity_ = false;
        produced_ += periodFrames_;
        packets_.push_back(std::move(c));
        // Unread packets beyond the buffer: the oldest go (not one being read).
        const size_t capacity = std::max<uint32_t>(bufferFrames_ / periodFrames_, 1);
        // With a buffer of 1440 and periods of 480, three unread packets are kept. While the front
        // one is held a fourth may stay, and the second is dropped instead of the first.
        while (packets_.size() > capacity && !(held_ && packets_.size() == capacity + 1)) {
          packets_.erase(packets_.begin() + (held_ ? 1 : 0));
          ++ep_->overruns;
          const size_t next = held_ ? 1 : 0;
          // The packet that follows the gap is marked, so the reader learns of the loss where it
          // occurs.
          if (next < packets_.size()) packets_[next].discontinuity = true;
        }
      }
      ++k;
      Boundary();
    }
    if (!alive) Boundary();
  }

  std::shared_ptr<Endpoint> ep_;
  const Format fmt_;
  const uint32_t bufferFrames_, periodFrames_;
  snd_pcm_t* pcm_ = nullptr;
  bool paced_ = false;
  CardMixer mixer_;
  std::vector<int16_t> transfer_;  // the backend thread's period

  // Not held during PCM calls or while the event is signalled, so callers are not blocked by a
  // slow device.
  std::mutex m_;
  std::condition_variable cv_;
  std::thread thread_;
  bool running_ = false, stop_ = false;
  uint64_t t0_ = 0;
  HANDLE event_ = nullptr;
  // render
  std::deque<int16_t> queue_;
  // Frames written by the caller plus silence added, and frames handed to the device. written_
  // must never fall behind accepted_.
  uint64_t written_ = 0, accepted_ = 0;
  uint64_t delayFrames_ = 0, delayAt_ = 0;
  // capture
  std::deque<Captured> packets_;
  uint64_t produced_ = 0;
  bool discontinuity_ = false, held_ = false;
};

}  // namespace

std::vector<AlsaDevice> AlsaDevices() {
  InstallErrorHandler();
  // The two default entries are listed without being opened, so they are present even when no card
  // is found.
  std::vector<AlsaDevice> out{{Flow::kRender, "Default", "default"}, {Flow::kCapture, "Default", "default"}};
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    snd_ctl_t* ctl = nullptr;
    // An unreadable card is skipped; snd_card_next continues from the number in card, so the loop
    // still moves on.
    if (snd_ctl_open(&ctl, ("hw:" + std::to_string(card)).c_str(), 0) < 0) continue;
    snd_ctl_card_info_t* info;
    snd_ctl_card_info_alloca(&info);
    if (snd_ctl_card_info(ctl, info) == 0) {
      const std::string id = snd_ctl_card_info_get_id(info), name = snd_ctl_card_info_get_name(info);
      for (Flow flow : {Flow::kRender, Flow::kCapture}) {
        bool has = false;
        // Stops at the first device of the card that supports the direction, which gives at most
        // one entry per card and direction.
        for (int dev = -1; !has && snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0;) {
          snd_pcm_info_t* pi;
          snd_pcm_info_alloca(&pi);
          snd_pcm_info_set_device(pi, static_cast<unsigned>(dev));
          snd_pcm_info_set_subdevice(pi, 0);
          snd_pcm_info_set_stream(pi, Direction(flow));
          has = snd_ctl_pcm_info(ctl, pi) == 0;
        }
        // The card is addressed by its id instead of its number. The plughw layer lets ALSA
        // convert formats the hardware lacks.
        if (has) out.push_back({flow, name.empty() ? id : name, "plughw:CARD=" + id});
      }
    }
    snd_ctl_close(ctl);
  }
  return out;
}

void AlsaProbe(Endpoint* ep) {
  InstallErrorHandler();
  snd_pcm_t* pcm = nullptr;
  const int err = snd_pcm_open(&pcm, ep->alsaPcm.c_str(), Direction(ep->info.flow), SND_PCM_NONBLOCK);
  if (err < 0) {
    if (Vanished(err)) {
      ep->info.state = DEVICE_STATE_NOTPRESENT;
      AudioLog("alsa: '" + ep->alsaPcm + "' is not present: " + ErrorText(err));
    }
    return;  // busy or refused for now: the usual formats, tried at open
  }
  // Filtering keeps the order of the endpoint's list, so the first format accepted, which becomes
  // the mix format below, is also the one listed earliest.
  std::vector<Format> accepted;
  for (const Format& f : ep->info.formats)
    if (Accepts(pcm, f)) accepted.push_back(f);
  snd_pcm_close(pcm);
  if (accepted.empty()) {
    AudioLog("alsa: '" + ep->alsaPcm + "' accepts none of the 16-bit formats");
    ep->info.state = DEVICE_STATE_DISABLED;
    return;
  }
  ep->info.formats = accepted;
  ep->info.mix = accepted.front();
}

std::shared_ptr<Stream> OpenAlsaStream(std::shared_ptr<Endpoint> ep, const Format& fmt, uint32_t bufferFrames,
                                       uint32_t periodFrames, HRESULT* hr) {
  InstallErrorHandler();
  auto s = std::make_shared<AlsaStream>(std::move(ep), fmt, bufferFrames, periodFrames);
  *hr = s->Open();
  // Dropping the only reference closes whatever Open left open and takes the stream off the live
  // count.
  if (*hr != S_OK) return nullptr;
  return s;
}

}  // namespace plat::audio
