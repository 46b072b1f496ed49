// SIP events to script: the gate every event passes, error events and the
// end event of a transaction; the script target of an account; the table of
// services of the transport, media, recording and subscription modules.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sip/sip_dialogs.h"
#include "sip/sip_transaction.h"

constexpr LONG QORACTION_CONTINUE = 8193;
constexpr LONG QORACTION_CANCEL = 8194;
constexpr LONG QORACTION_IGNORE = 8195;

// One argument of an event call.
struct SIPEventArg {
  enum Kind { kUInt, kText, kSIPObject } kind = kUInt;
  uint32_t number = 0;  // the value; for kSIPObject the registry id of the transaction
  std::string text;
};
using SIPEventArgs = std::vector<SIPEventArg>;
void QORArgListAddUInt(SIPEventArgs* list, uint32_t value, size_t position);
// Inserts the script object of the transaction (its registry id) at position.
void ArgListAddSIPObject(SIPEventArgs* list, const SIPHandle& t, size_t position);

// The document that owns an account. InvokeEvent calls the named script
// function on the document's thread and returns its result.
struct QORBASECONTAINER;
struct SIPScriptTarget {
  SIPScriptTarget();
  virtual ~SIPScriptTarget();
  SIPScriptTarget(const SIPScriptTarget&) = delete;
  SIPScriptTarget& operator=(const SIPScriptTarget&) = delete;
  virtual LONG InvokeEvent(const char* name, const SIPEventArgs& args, DWORD flags) = 0;
  // The container record of the document (null when the target has none);
  // valid while the target lives.
  virtual QORBASECONTAINER* ContainerRecord() { return nullptr; }
  // The record that keeps the document's voice-engine users and switches:
  // the container record, or for a target without one a record of the
  // target's own. Valid while the target lives.
  QORBASECONTAINER* VoiceEngineRecord();
  // The container's default recording (capture) or playout device: a wave
  // device index, -1 for the system's default (also without a record).
  int32_t DefaultAudioDevice(bool capture);

 private:
  std::once_flag ownRecordOnce_;
  std::unique_ptr<QORBASECONTAINER> ownRecord_;
};

// Services of other modules of the agent. Every entry is optional; an empty
// one does nothing (and answers 0, false or an empty handle).
struct SIPServiceHooks {
  // Sends a message of the transaction (first or repeated).
  void (*send)(const SIPHandle& t, const std::string& text) = nullptr;
  // Closes the connections of an account.
  void (*closeRootRelatedConnections)(const SIPHandle& root) = nullptr;
  // The registrar host of an account.
  std::string (*registrarHost)(const SIPHandle& root) = nullptr;
  // Drops a running account's key ("user@registrar") when that account holds it.
  void (*removeListenerKey)(const std::string& key, const SIPHandle& root) = nullptr;
  // The "user@domain" text of a connection (trace records).
  std::string (*connectionUserAndDomain)(const SIPHandle& t, const SIPHandle& related) = nullptr;
  // Media session of a call.
  bool (*sessionIsInExclusiveUse)(const SIPHandle& t) = nullptr;
  LONG (*sessionSignalToTerminate)(const SIPHandle& t) = nullptr;
  // Finishes a call recording; the result of the last file write.
  LONG (*finishRecording)(const SIPHandle& t) = nullptr;
  // Subscriptions of SUBSCRIBE, REFER and NOTIFY transactions.
  SIPSubscriptionHandle (*findSubscription)(const SIPHandle& t) = nullptr;
  void (*subscriptionSetState)(const SIPSubscriptionHandle& s, int state, const char* reason) = nullptr;
  void (*sendSubscriptionNotify)(const SIPSubscriptionHandle& s, const char* contentType, const std::string& body) =
      nullptr;
  // Transfer progress: answers a NOTIFY that belongs to a "refer" subscription.
  void (*referNotify)(const SIPSubscriptionHandle& s, const SIPHandle& notify) = nullptr;
  // Replaces the application's shutdown stage (the process state word) when set.
  int (*shutdownStage)() = nullptr;
};
SIPServiceHooks& SIPGetServiceHooks();

LONG SIPInvokeEvent(const SIPHandle& h, const char* name, const char* text, uint32_t code, SIPEventArgs list,
                    DWORD flags);
LONG SIPFireErrorEvent(const SIPHandle& h, int32_t code, DWORD flags);
LONG QORInvokeSIPDestroyTransactionEvent(const SIPHandle& h, const char* name, bool forced, DWORD flags);
// "QOROnSIP" + method word + end-reason word; empty when the method has none.
std::string SIPEndEventName(const SIPTransaction* t);
