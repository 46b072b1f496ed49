// The voice-engine wrapper of a call and the call fields of a transaction.
#include <atomic>

#include "core/log.h"
#include "sip/sip_media.h"

namespace {
std::atomic<SIPVoiceHost*> g_host{nullptr};
}

void SIPSetVoiceHost(SIPVoiceHost* host) { g_host = host; }
SIPVoiceHost* SIPGetVoiceHost() { return g_host; }

SIPMediaHooks& SIPGetMediaHooks() {
  static SIPMediaHooks hooks;
  return hooks;
}

SIPVOICEENGINE::~SIPVOICEENGINE() { Finalize(); }

int32_t SIPVOICEENGINE::Initialize() {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || !host->HasBase()) return -1;
  if (initialized_) return initialized_;
  channel_ = host->CreateChannel();
  if (channel_ == -1)
    LogPrint("SIPVOICEENGINE (%08X) Initialize: CreateChannel - Error: %d", 0u, host->LastError());
  else
    LogPrint("SIPVOICEENGINE (%08X) Initialize: CreateChannel: %d - OK!", 0u, channel_);
  initialized_ = 1;
  return initialized_;
}

int32_t SIPVOICEENGINE::Finalize() {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || !host->HasBase()) return -1;
  if (channel_ != -1) {
    if (externalMedia_) host->SetExternalMediaProcessing(channel_, false);
    host->DeleteChannel(channel_);
  }
  externalMedia_ = false;
  channel_ = -1;
  receiving_ = sending_ = playing_ = 0;
  initialized_ = 0;
  return 1;
}

int32_t SIPVOICEENGINE::SetLocalReceiver(int32_t port) {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || !host->HasBase() || channel_ == -1) return -1;
  return host->SetLocalReceiver(channel_, port, -1, nullptr, nullptr);
}

int32_t SIPVOICEENGINE::GetLocalReceiver(int32_t& port, int32_t& rtcpPort, char address[64]) {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || !host->HasBase() || channel_ == -1) return -1;
  return host->GetLocalReceiver(channel_, port, rtcpPort, address);
}

int32_t SIPVOICEENGINE::StopNetwork() {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || !host->HasBase() || channel_ == -1) return -1;
  int32_t r = host->StopSend(channel_);
  if (r == 0) sending_ = 0;
  int32_t r2 = host->StopReceive(channel_);
  if (r2 == 0) receiving_ = 0;
  return r != 0 ? r : r2;
}

int32_t SIPVOICEENGINE::StopPlayout() {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || !host->HasBase() || channel_ == -1) return -1;
  int32_t r = host->StopPlayout(channel_);
  if (r == 0) playing_ = 0;
  return r;
}

int32_t SIPVOICEENGINE::SetOnHold(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || !host->HasBase() || channel_ == -1) return -1;
  return host->SetOnHoldStatus(channel_, on, 2);
}

int32_t SIPVOICEENGINE::SendDTMF(int32_t event, bool outOfBand) {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || channel_ == -1) return -1;
  return host->SendTelephoneEvent(channel_, event, outOfBand, 160, 10);
}

int32_t SIPVOICEENGINE::SetExternalMediaProcessing(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  SIPVoiceHost* host = Host();
  if (!host || channel_ == -1) return -1;
  int32_t r = host->SetExternalMediaProcessing(channel_, on);
  if (r == 0) externalMedia_ = on;
  return r;
}

int32_t SIPVOICEENGINE::SetSendCodec(const SIPCodecInst& codec) {
  std::lock_guard<std::mutex> g(mu_);
  codec_ = codec;
  codecSet_ = 1;
  return 1;
}

SIPCodecInst SIPVOICEENGINE::SendCodec() const {
  std::lock_guard<std::mutex> g(mu_);
  return codec_;
}

int32_t SIPVOICEENGINE::LastError() {
  SIPVoiceHost* host = Host();
  if (!host || !host->HasBase()) return -1;
  return host->LastError();
}

SIPCallFields::SIPCallFields() { plat::InitializeNamedCriticalSection(&holdLock, "SIPHOLD"); }
SIPCallFields::~SIPCallFields() { DeleteCriticalSection(&holdLock); }
