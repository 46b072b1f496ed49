/*
 * Ends the use of a transaction record, once. For an account root it also closes related
 * connections, wakes the listener or closes its wake event, and raises the account-level events.
 * Then, for root and non-root records alike, recording stops and the record leaves the dialog and
 * transaction lists, is marked dead and loses its timers, under one list lock. Service hooks that
 * are not set are skipped.
 */
#include "sip/sip_destroy.h"

#include <plat/handles.h>
#include <plat/wait.h>

#include "core/log.h"
#include "sip/sip_dialogs.h"
#include "sip/sip_events.h"
#include "sip/sip_send.h"
#include "sip/sip_state.h"
#include "sip/sip_text.h"

namespace {

bool ListenerRunning(const SIPTransportBlock* b) {
  return b->listenerThread != nullptr && b->listenerThread != INVALID_HANDLE_VALUE;
}

// True when the root transport found for h is the block inside h itself, which makes h an account
// root and not a record below one.
bool IsOwnRoot(const SIPHandle& h) { return SIPGetRootTransport(h.get()) == &h->transport; }

}  // namespace

// A finishRecording hook replaces the built-in stop completely, and it receives the handle even
// when that is null.
LONG SIPFinishRecording(const SIPHandle& h) {
  auto finish = SIPGetServiceHooks().finishRecording;
  if (finish) return finish(h);
  return h ? SIPRecordStop(&h->call.taps.recorder, &h->call.recordSettings) : 0;
}

int SIPReportAccountClosed(const SIPHandle& h) {
  if (!h) return 1;
  SIPTransportBlock* b = SIPGetRootTransport(h.get());
  if (!b) return 1;
  if (ListenerRunning(b)) {
    // The listener ends without having registered.
    if (b->startError != 0) {
      SIPEventArgs list;
      QORArgListAddUInt(&list, static_cast<uint32_t>(b->startError), 0);
      SIPInvokeEvent(h, "!QOROnSIPError", "", 0, list, 0x200);
    }
  } else {
    // Each bit is cleared before its event goes out, so a second report does not raise the same
    // event again.
    if (b->statusBits & 2) {
      b->statusBits &= ~2u;
      SIPInvokeEvent(h, "!QOROnSIPUnRegister", "", 1, SIPEventArgs(), 0x200);
    }
    if (b->statusBits & 1) {
      b->statusBits &= ~1u;
      SIPInvokeEvent(h, "!QOROnSIPRemoteDisconnect", "", 0, SIPEventArgs(), 0x200);
    }
  }
  const SIPServiceHooks& hooks = SIPGetServiceHooks();
  if (hooks.removeListenerKey) {
    SIPAccountSettings* s = SIPGetRootSettings(h.get());
    std::string host = hooks.registrarHost ? hooks.registrarHost(h) : std::string();
    hooks.removeListenerKey(SIPEscapeUser(s ? s->User : "") + "@" + host, h);
  }
  QORInvokeSIPDestroyTransactionEvent(h, nullptr, true, 0x200);
  return 1;
}

int SIPDestroyTransaction(const SIPHandle& h) {
  LogPrint("-SIPDestroyTransaction: [ENTER] SIP: %08X", SIPWeakId(h));
  if (!h) return 1;
  // The first caller wins; the body runs at most once per record.
  if (InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&h->destroyed), 1, 0) != 0) {
    LogPrint("SIPDestroyTransaction: [ALREADY DESTROYED #1] SIP: %08X", SIPWeakId(h));
    return 1;
  }
  // The flag stays set on this path too, so later calls end at the first check.
  if (!SIPIsTransactionLive(h)) {
    LogPrint("SIPDestroyTransaction: [ALREADY DESTROYED #2] SIP: %08X", SIPWeakId(h));
    return 1;
  }
  if (IsOwnRoot(h)) {
    if (auto close = SIPGetServiceHooks().closeRootRelatedConnections) close(h);
    if (ListenerRunning(&h->transport)) {
      // The listener owns the event: wake it so that it sees the account end.
      HANDLE wake = h->transport.wakeEvent;
      if (wake && wake != INVALID_HANDLE_VALUE) SetEvent(wake);
    } else {
      // The exchange hands the handle to one caller, so it is not closed twice.
      HANDLE wake = h->transport.wakeEvent.exchange(nullptr);
      if (wake && wake != INVALID_HANDLE_VALUE) CloseHandle(wake);
    }
    SIPInvokeEvent(h, "!QOROnSIPLocalDisconnect", "", 0, SIPEventArgs(), 0x200);
    if (!ListenerRunning(&h->transport)) SIPReportAccountClosed(h);
    // The account's resolved hosts end with it.
    SIPForgetAccountDestinations(h);
  }
  {
    // SIPRemoveTransactionDialogs takes the dialog lock inside this one, the order
    // SIPDialogHasPendingRequest uses as well; code that needs both should keep to it.
    SIPListLock g;
    if (auto stop = SIPGetServiceHooks().sessionSignalToTerminate) stop(h);
    SIPFinishRecording(h);
    SIPRemoveTransactionDialogs(h);
    SIPPopTransaction(h);
    SIPMarkTransactionDead(h.get());
    SIPTransactionDestroyTimer(kSIPAllTimers, h);
  }
  LogPrint("-SIPDestroyTransaction: [LEAVE] SIP: %08X", SIPWeakId(h));
  return 1;
}
