/*
 * Carries calls from INVITE to BYE on both sides, with redirects, holds and cancels between.
 * Network messages enter through the dispatch table that SIPInstallCallHandlers fills, while
 * script enters through SIPInviteTarget, SIPAcceptInvite, SIPPutOnHold and the like. The usual
 * step is to push a transaction tied to its call, move its state and, once the move is granted,
 * compose a message on it and send it; a refused move ends the step. Requests inside a dialog run
 * on transactions of their own, but SDP records, hold flags and voice engine in use are those of
 * the call. The hold lock of a call keeps its re-INVITEs and their ACKs in order.
 */
#include "sip/sip_call.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/log.h"
#include "sip/sip_builder.h"
#include "sip/sip_events.h"
#include "sip/sip_headers.h"
#include "sip/sip_listener.h"
#include "sip/sip_match.h"
#include "sip/sip_parser.h"
#include "sip/sip_qorsip.h"
#include "sip/sip_rtp.h"
#include "sip/sip_sdp.h"
#include "sip/sip_send.h"
#include "sip/sip_socket.h"
#include "sip/sip_state.h"
#include "sip/sip_session.h"
#include "sip/sip_text.h"
#include "sip/sip_uri.h"

namespace {

// Status 0 means no outcome has been recorded yet. It is read atomically because the callers ask
// without holding the list lock; an empty handle counts as not open.
bool IsOpen(const SIPHandle& h) { return h && __atomic_load_n(&h->Status, __ATOMIC_SEQ_CST) == 0; }

// A re-INVITE of ours: its first related transaction is the live call.
bool IsReInvite(const SIPHandle& h) { return h && h->related1 && SIPIsTransactionLive(h->related1); }

// Sends the message just composed on h; a server transaction keeps its last
// answer as the text its retransmission timers and retransmitted requests resend.
int Send(const SIPHandle& h) {
  int r = SendSIPMessage(h, 0, nullptr);
  SIPListLock g;  // the listener may resend it from another thread
  // Direction 0 together with a message that is not a request means we have just answered as the
  // server. Requests we send leave retransmission alone.
  if (SIPGetTransactionDirection(h) == 0 && !SIPIsRequestKind(h->messageKind)) h->retransmission = h->lastSent;
  return r;
}

// Answers the request h outside a dialog.
int Respond(int code, const SIPHandle& h, const char* contentType = nullptr, const char* body = nullptr) {
  // If composing fails, nothing is sent and the result is 0, so a caller comparing with 1 sees the
  // failure.
  if (!SIPPrepareResponseBuffer(code, nullptr, contentType, body, h)) return 0;
  return Send(h);
}

// Falls back to a plain answer when there is no dialog. A result of 0 does not mean silence on the
// wire: the request may have been answered with the 500 instead of the asked code.
int RespondInDialog(int code, const SIPDialogHandle& d, const SIPHandle& h, const char* contentType = nullptr,
                    const char* body = nullptr) {
  if (!d.get()) return Respond(code, h, contentType, body);
  if (!SIPPrepareDialogResponseBuffer(code, nullptr, contentType, body, d.get(), h)) {
    // An out-of-order request gets the 500 composed in place of the answer.
    if (SIPBuiltOutOfOrderAnswer(h)) Send(h);
    return 0;
  }
  return Send(h);
}

// Finds the subscription of the transfer that caused this call, by way of related2. With no hook
// or no related2 the handle is empty, and the callers' validity test then takes the branch for an
// ordinary call.
SIPSubscriptionHandle TransferSubscription(const SIPHandle& h) {
  const SIPServiceHooks& k = SIPGetServiceHooks();
  if (!h || !h->related2 || !k.findSubscription) return SIPSubscriptionHandle();
  return k.findSubscription(h->related2);
}

// The selector goes with the record that holds the peer's description: 1 where it is
// kSIPSDPAnswer, 2 where it is kSIPSDPRequest. Without an installed hook no media starts and no
// error is raised.
void SessionStart(const SIPHandle& h, int selector) {
  if (auto f = SIPGetMediaHooks().sessionStart) f(h, selector);
}
void AdjustAudioDevices(const SIPHandle& h) {
  if (auto f = SIPGetMediaHooks().adjustAudioDevices) f(h);
}
void UpdateActivity(const SIPHandle& h) {
  if (auto f = SIPGetMediaHooks().updateActivity) f(h);
}
void SignalToTerminate(const SIPHandle& h) {
  if (auto f = SIPGetServiceHooks().sessionSignalToTerminate) f(h);
}

// Each value is placed at the current size, that is, appended, so script receives local hold,
// remote hold and held-from-above at positions 0, 1 and 2. The order is part of the event's
// contract.
SIPEventArgs HoldArgs(const SIPHandle& call) {
  SIPEventArgs a;
  QORArgListAddUInt(&a, call->localHold ? 1 : 0, a.size());
  QORArgListAddUInt(&a, call->remoteHold ? 1 : 0, a.size());
  QORArgListAddUInt(&a, SIPIsHeldAboveTransaction(call.get()) ? 1 : 0, a.size());
  return a;
}

// The body is a bare status line, for example "SIP/2.0 180 Ringing", 19 characters. snprintf cuts
// a longer reason to fit the 64 bytes, terminator included.
void SipfragNotify(const SIPSubscriptionHandle& s, int code, const char* reason) {
  const SIPServiceHooks& k = SIPGetServiceHooks();
  char body[64];
  snprintf(body, sizeof body, "%s %d %s", "SIP/2.0", code, reason);
  if (k.sendSubscriptionNotify) k.sendSubscriptionNotify(s, "message/sipfrag", body);
}

// The session version of the peer's latest description of the call. The two
// records hold the peer's offer and answer, but also ours (our first offer of
// a call we placed, our answer to a re-INVITE): those carry our session id.
bool PeerSessionVersion(const SIPHandle& call, uint32_t* version) {
  // version is written only when a record of the peer is found, so callers must test the result
  // first. With two such records the higher number wins: 5 and 7 give 7.
  bool found = false;
  SIPListLock g;  // the records are replaced whole under it
  for (int slot : {kSIPSDPRequest, kSIPSDPAnswer}) {
    const SIPSDPRecord& r = call->call.sdp[slot];
    if (!r.text[0] || static_cast<uint32_t>(r.sessionId) == call->sdpSessionId) continue;
    const uint32_t v = static_cast<uint32_t>(r.sessionVersion);
    if (!found || v > *version) *version = v;
    found = true;
  }
  return found;
}

// Records the status of a call ended by BYE (4, remapped by the account's TestOptions).
void SetFinalized(const SIPHandle& call) { SIPSetTransactionStatus(4, false, call); }

}  // namespace

// The state tests here read under the list lock, as state changes on other threads. The answer can
// be out of date once the lock is released, so code that acts on it still has to win
// SIPSetTransactionState.
bool SIPIsStateProceeding(const SIPHandle& h) {
  if (!h) return false;
  SIPListLock g;
  return h->state == kSIPProceeding;
}
bool SIPIsStateCompleted(const SIPHandle& h) {
  if (!h) return false;
  SIPListLock g;
  return h->state == kSIPCompleted;
}
bool SIPIsStateAccepted(const SIPHandle& h) {
  if (!h) return false;
  SIPListLock g;
  return h->state == kSIPAccepted;
}

void SIPResendLastMessage(const SIPHandle& h) {
  if (!h) return;
  {
    SIPListLock g;  // another thread may be answering on the record now
    // Only the choice of text needs the lock, which is released before the send. A record that
    // never kept an answer repeats its last sent text; one with neither has nothing to repeat.
    if (h->retransmission.empty()) h->retransmission = h->lastSent;
    if (h->retransmission.empty()) return;
  }
  SendSIPMessage(h, kSIPResend, nullptr);
}

// ---- Outgoing calls ----

int SIPINVITESendRequest(const SIPURIRecord* target, int retry, const SIPHandle& h) {
  if (!SIPIsTransactionLive(h)) {
    LogPrint("OUTGOING INVITE: [NOT ACTIVE] - SIP: %08X - CallID: %s, ToTag: %s, FromTag: %s", SIPWeakId(h),
             h ? h->msg.replaces.callId : "", h ? h->msg.replaces.toTag : "", h ? h->msg.replaces.fromTag : "");
    return 0;
  }
  // Type 4 marks an INVITE we send and type 3 one we received. SIPFinalizeINVITE, the CANCEL
  // handler and the ACK search all decide by these numbers.
  SIPPushTransaction(h, SIPHandle(), SIPHandle(), 4);
  if (!SIPSetTransactionState(h, kSIPCalling)) return SIPErrorSendindRequest(h);
  // Every attempt takes a new number, as a retry with credentials must (RFC 3261 22.2). A record
  // at 0 sends CSeq 1 and, if nothing else changes it, the authenticated retry sends 2.
  h->msg.cseq++;
  // A retry passes a null target: the To was already set by the first attempt and script has
  // already agreed, so neither is done again.
  if (retry == 0) {
    SIPSetRequestTo(h, target);
    SIPSubscriptionHandle s = TransferSubscription(h);
    if (SIPSubscriptionHandleValid(s)) {
      // The transfer INVITE has its own channel, prepared before it was
      // called; the referring call's running media is left alone.
      h->transfer = 1;
      SIPEventArgs args;
      SIPDialogRecord* d = s->dialog.get();
      ArgListAddSIPObject(&args, d ? d->transaction : SIPHandle(), 0);
      if (SIPInvokeEvent(h, "QOROnSIPTransfer", "", 1, args, 0x200) != QORACTION_CONTINUE)
        return SIPErrorSendindRequest(h);
    } else if (SIPInvokeEvent(h, "QOROnSIPInvite", "", 2, SIPEventArgs(), 0x200) != QORACTION_CONTINUE) {
      return SIPErrorSendindRequest(h);
    }
  }
  AdjustAudioDevices(h);
  std::string body;
  // Failures from here on return what SIPErrorSendindRequest gives. Callers such as
  // SIPINVITEProccessRedirect take only 1 to mean that the INVITE went out.
  if (!SIPPrepareSDP(true, h, &body)) return SIPErrorSendindRequest(h);
  if (!SIPPrepareRequestBuffer("INVITE", "application/sdp", body.c_str(), h)) return SIPErrorSendindRequest(h);
  return SendSIPMessage(h, 0, nullptr);
}

int SIPINVITEProccess1xxResponse(int code, const SIPHandle& response, const SIPHandle& invite) {
  // Provisional answers to a re-INVITE are ignored, because its call is already up and must not
  // ring or start early media again.
  if (!invite || IsReInvite(invite)) return 1;
  // A tag in To opens an early dialog (RFC 3261 12.1.2); a plain 100 without one opens none. When
  // a later provisional answer finds the dialog, its route set is rebuilt and no second dialog is
  // created.
  if (response && response->msg.to.tag[0]) {
    SIPDialogHandle d = SIPFindDialog(invite);
    if (d.get()) SIPBuildDialogRouteSet(d.get(), invite);
    else SIPCreateDialog(invite);
  }
  // A description in a provisional answer starts early media. If it cannot be used, the 488 event
  // is raised but the ringing report below still runs.
  if (SIPHasSDPBody(response)) {
    if (SIPParseSDPCodecs(&invite->call.sdp[kSIPSDPAnswer], -1, true, invite)) SessionStart(invite, 1);
    else SIPFireErrorEvent(invite, 488, 0);
  }
  // ringingReported allows one report per call: a second 180 changes nothing, and neither does a
  // 183. A call that already has an outcome is not reported as ringing.
  if (invite->call.ringingReported == 0 && code == 180 && IsOpen(invite)) {
    SIPSubscriptionHandle s = TransferSubscription(invite);
    if (SIPSubscriptionHandleValid(s)) {
      SIPEventArgs args;
      SIPDialogRecord* d = s->dialog.get();
      ArgListAddSIPObject(&args, d ? d->transaction : SIPHandle(), 0);
      // The ringing event of a transfer is raised on the subscription's transaction, that of an
      // ordinary call on the INVITE itself.
      SIPInvokeEvent(s->transaction, "QOROnSIPTransferRinging", "", 1, args, 0x200);
      const SIPServiceHooks& k = SIPGetServiceHooks();
      if (k.subscriptionSetState) k.subscriptionSetState(s, 2, "");
      SipfragNotify(s, 180, "Ringing");
      SIPSubscriptionUpdate(s);
    } else {
      SIPInvokeEvent(invite, "QOROnSIPInviteRinging", "", 1, SIPEventArgs(), 0x200);
    }
    invite->call.ringingReported = 1;
  }
  return 1;
}

namespace {

struct HoldLock {
  // The guard keeps its own handle, so it leaves the section of the record it entered even if the
  // caller's variable is assigned meanwhile.
  explicit HoldLock(const SIPHandle& h) : h_(h) { EnterCriticalSection(&h_->call.holdLock); }
  ~HoldLock() { LeaveCriticalSection(&h_->call.holdLock); }
  SIPHandle h_;
};

// The 200 of our re-INVITE. The transaction completes and its ACK leaves
// under the call's hold lock: a hold or resume started meanwhile on another
// thread sees the re-INVITE pending until then, so its own re-INVITE never
// goes before this ACK (RFC 3261 14.1), and a BYE cannot overtake it.
int ReInviteAnswered(const SIPHandle& response, const SIPHandle& invite) {
  SIPHandle call = invite->related1;
  if (!call) return 1;
  // The lock covers the state move, the ACK and the copy of the answer. Starting media is put off
  // through this flag until the lock is free, since media work may wait on other threads.
  bool restart = false;
  {
    HoldLock lock(call);
    if (!SIPSetTransactionState(invite, kSIPCompleted)) {
      LogPrint("SIPINVITEProccess200Response: SIP: %08X - state change refused", SIPWeakId(invite));
      return 1;
    }
    SIPDialogHandle d = SIPFindDialog(invite);
    if (!d.get()) {
      LogPrint("SIPINVITEProccessRequest: SIP: %08X - [200] - Transaction/dialog doesn\xB4t exist...",
               SIPWeakId(invite));
      return 1;
    }
    SIPACKSendRequest(d, invite);
    if (SIPHasSDPBody(response)) {
      // The answer was parsed into the re-INVITE's own record. It has to reach the call's record
      // before SessionStart, which is given the call and not the re-INVITE.
      call->call.sdp[kSIPSDPAnswer] = invite->call.sdp[kSIPSDPAnswer];
      restart = true;
    }
  }
  if (restart) SessionStart(call, 1);
  return 1;
}

}  // namespace

int SIPINVITEProccess200Response(const SIPHandle& response, const SIPHandle& invite) {
  if (!invite) return 1;
  LogPrint("SIPINVITEProccess200Response: SIP( Incoming: %08X, This: %08X ) - #0", SIPWeakId(response),
           SIPWeakId(invite));
  // A repeated 200 finds the INVITE completed and stops here, so it cannot create a second dialog,
  // restart media or raise the accept event twice. The test comes before the re-INVITE branch and
  // so covers both kinds.
  if (SIPIsStateCompleted(invite)) {
    SIPResendLastMessage(invite);
    return 1;
  }
  if (IsReInvite(invite)) return ReInviteAnswered(response, invite);
  if (!SIPSetTransactionState(invite, kSIPCompleted)) {
    LogPrint("SIPINVITEProccess200Response: SIP: %08X - state change refused", SIPWeakId(invite));
    return 1;
  }
  SIPDialogHandle d = SIPFindDialog(invite);
  // A provisional answer with a tag may already have made the dialog; otherwise it begins with
  // this 200.
  if (d.get()) SIPBuildDialogRouteSet(d.get(), invite);
  else d = SIPCreateDialog(invite);
  if (!IsOpen(invite)) {
    // Cancelled, but the far end answered first: acknowledge and end the call
    // it now holds (RFC 3261 9.1).
    LogPrint("SIPINVITEProccessRequest: SIP: %08X - [200] - CANCELLED but 200 received...", SIPWeakId(invite));
    SIPACKSendRequest(d, invite);
    SIPBYESendRequest(invite);
    return 1;
  }
  if (!SIPParseSDPCodecs(&invite->call.sdp[kSIPSDPAnswer], -1, false, invite)) {
    LogPrint("SIPINVITEProccessRequest: SIP: %08X - [200] - Failed to proccess SDP...", SIPWeakId(invite));
    // The ACK goes out even though the description is unusable, because the far end repeats its
    // 200 until it is acknowledged.
    SIPACKSendRequest(d, invite);
    SIPFireErrorEvent(invite, 488, 0);
    return 1;
  }
  SessionStart(invite, 1);
  SIPACKSendRequest(d, invite);
  SIPSubscriptionHandle s = TransferSubscription(invite);
  if (SIPSubscriptionHandleValid(s)) {
    const SIPServiceHooks& k = SIPGetServiceHooks();
    // The subscription's state is changed before the last report goes out. A 200 in the sipfrag
    // tells the party that asked for the transfer that it succeeded (RFC 3515).
    if (k.subscriptionSetState) k.subscriptionSetState(s, 4, "noresource");
    SipfragNotify(s, 200, "OK");
    SIPSubscriptionUpdate(s);
    SIPEventArgs args;
    SIPDialogRecord* sd = s->dialog.get();
    ArgListAddSIPObject(&args, sd ? sd->transaction : SIPHandle(), 0);
    SIPInvokeEvent(invite, "QOROnAcceptSIPTransfer", "", 1, args, 1);
  } else {
    SIPInvokeEvent(invite, "QOROnAcceptSIPInvite", "", 1, SIPEventArgs(), 1);
  }
  return 1;
}

// Builds the ACK on a transaction of its own. With a dialog it is composed from the dialog, as a
// 2xx needs; with an empty handle it is composed from the INVITE's fields, as a redirect or other
// refusal needs. Returns 0 if the INVITE is no longer live or composing fails.
int SIPACKSendRequest(const SIPDialogHandle& dialog, const SIPHandle& invite) {
  LogPrint("SIPACKSendRequest: SIP( This: %08X, Dialog: %08X ) - #0", SIPWeakId(invite),
           dialog.get() ? SIPWeakId(dialog.get()->transaction) : 0u);
  if (!SIPIsTransactionLive(invite)) {
    LogPrint("SIPACKSendRequest: SIP: %08X - Transaction is not active... (%s)", SIPWeakId(invite),
             invite ? invite->live : "");
    return 0;
  }
  SIPHandle ack = SIPNewTransactionBasedOn(invite, SIPHandle(), SIPHandle());
  // The ACK only gets its method and is not pushed to the transaction list: SIP sends no response
  // to an ACK, so none has to be matched to it later.
  SIPSetTransactionMethod(ack, SIPHandle(), SIPHandle(), 22);
  SIPCopyParsedMessage(ack, invite);
  ack->companion = invite->companion;
  // Ties the ACK to the INVITE as it was sent; where no such record was kept, one is made from the
  // transaction.
  ack->invite = invite->invite ? invite->invite : SIPNewTransaction(invite);
  SIPHandle built = dialog.get() ? SIPPrepareDialogRequestBuffer("ACK", nullptr, nullptr, dialog.get(), ack)
                                 : SIPPrepareRequestBuffer("ACK", nullptr, nullptr, ack);
  if (!built) return 0;
  return SendSIPMessage(ack, 0, nullptr);
}

int SIPINVITEProccessRedirect(int code, const SIPHandle& response, const SIPHandle& invite) {
  if (!invite || !response) return 1;
  SIPURIRecord contact = response->msg.contact.uri;
  std::string contactText = SIPFormatURI(&contact, kSIPURIDefaultScheme);
  // Only the text shown to script is cut: a contact of 600 characters reaches the event as 512,
  // while the new INVITE uses the parsed address.
  if (contactText.size() > 512) contactText.resize(512);
  // A Contact without a scheme names a SIP address, as script is told.
  if (!contact.scheme[0]) SIPCopy(contact.scheme, "sip");
  if (SIPSetTransactionState(invite, kSIPCompleted)) {
    SIPACKSendRequest(SIPDialogHandle(), invite);
    // The next attempt is a new transaction under the root, not under the refused INVITE, which is
    // destroyed below. What it needs from the first attempt is therefore copied: local address,
    // RTP port range and codecs.
    SIPHandle root = SIPGetRootTransaction(invite);
    SIPHandle next = SIPNewTransactionBasedOn(root, SIPHandle(), SIPHandle());
    SIPCopy(next->call.localAddress, invite->call.localAddress);
    next->call.rtpFirst = invite->call.rtpFirst;
    next->call.rtpLast = invite->call.rtpLast;
    {
      // The redirected call offers the codecs of the first attempt.
      std::lock_guard<std::mutex> g(invite->call.codecLock);
      // Both codec locks are held for the copy, the old call's first. Code that takes both must
      // keep this order, or two threads could block each other.
      std::lock_guard<std::mutex> g2(next->call.codecLock);
      next->call.codecs = invite->call.codecs;
    }
    // The old call gives up its network and channel before SIPSetRTP runs for the new one, which
    // was given the same port range. In the other order the two calls could compete for one port.
    SIPResetRTP(invite);
    next->userHandled = 1;
    SIPEventArgs args;
    ArgListAddSIPObject(&args, next, 0);
    QORArgListAddUInt(&args, static_cast<uint32_t>(code), 1);
    SIPEventArg text;
    text.kind = SIPEventArg::kText;
    text.text = contactText;
    args.push_back(text);
    LONG r = SIPInvokeEvent(invite, "QOROnSIPInviteRedirect", "", 1, args, 0x200);
    bool sent = false;
    // The old INVITE records how the redirect ended: 2 when script cancels, 1 when the new call
    // cannot get media or be sent, 8 when the call went on to the new address.
    if (r == QORACTION_CANCEL) {
      SIPSetTransactionStatus(2, false, invite);
    } else if (!SIPSetRTP(next, next->call.localAddress)) {
      SIPSetTransactionStatus(1, false, invite);
    } else if (SIPINVITESendRequest(&contact, 0, next) == 1) {
      SIPSetTransactionStatus(8, false, invite);
      sent = true;
    } else {
      SIPSetTransactionStatus(1, false, invite);
    }
    // Script hears of an error, with the redirect's own code such as 302, only when no new INVITE
    // went out.
    if (!sent) SIPFireErrorEvent(invite, code, 0);
  }
  // The redirected INVITE is destroyed on every outcome, even when its state move was refused.
  QORInvokeSIPDestroyTransactionEvent(invite, nullptr, false, 0x200);
  return 1;
}

int SIPINVITEAuthenticate(const SIPHandle& h) {
  if (!h) return 0;
  if (IsReInvite(h)) {
    // The hold re-INVITE goes out again, now with credentials.
    SIPHandle call = h->related1;
    // SIPPutOnHold creates a fresh re-INVITE and copies its credentials and attempt count from the
    // call, so both must be stored there first. The last argument forces the send: the wanted hold
    // state may already equal localHold, which would otherwise end it early.
    call->msg.credentials = h->msg.credentials;
    call->authAttempts = h->authAttempts;
    return SIPPutOnHold(call, call->localHold != 0, nullptr, true);
  }
  // Dialogs left by the challenged attempt are dropped, so the answers to the retry start a dialog
  // of their own.
  SIPRemoveTransactionDialogs(h);
  return SIPINVITESendRequest(nullptr, 1, h);
}

// ---- Incoming calls ----

int SIPINVITEProccessRequest(const SIPHandle& h) {
  if (!h) return 1;
  // A repeat of an INVITE already being handled gets the last answer again while that one is
  // proceeding or accepted. In other states it is swallowed, and either way it is not treated as a
  // new call.
  SIPHandle other = SIPFindMatchingTransaction(false, false, h);
  if (other && SIPIsOtherTransaction(other, h)) {
    if (SIPIsStateProceeding(other) || SIPIsStateAccepted(other)) SIPResendLastMessage(other);
    return 1;
  }
  // A tag in To means the peer addresses an existing dialog, so this is a re-INVITE. An unknown
  // dialog gets 481; a call whose own INVITE has not finished gets 500.
  if (h->msg.to.tag[0]) {
    LogPrint("SIPINVITEProccessRequest: SIP: %08X - Received RE-INVITE request...", SIPWeakId(h));
    SIPDialogHandle d = SIPFindDialog(h);
    if (!d.get()) {
      LogPrint("SIPINVITEProccessRequest: SIP: %08X - [RE-INVITE] - Dialog not found...", SIPWeakId(h));
      Respond(481, h);
      return 1;
    }
    SIPHandle call = d.get()->transaction;
    if (!SIPIsTransactionCompleted(call)) {
      LogPrint("SIPINVITEProccessRequest: SIP: %08X - [RE-INVITE] - Server Internal Error...", SIPWeakId(h));
      Respond(500, h);
      return 1;
    }
    // Any INVITE of the dialog still pending, ours or theirs, is a glare.
    if (SIPDialogHasPendingRequest("INVITE", d, call)) {
      LogPrint("SIPINVITEProccessRequest: SIP: %08X - [RE-INVITE] - Request Pending...", SIPWeakId(h));
      RespondInDialog(491, d, h);
      return 1;
    }
    // The request is tied to the call only after the glare test. Its own answer and ACK then
    // belong to it, while the call keeps its state.
    SIPPushTransaction(h, call, SIPHandle(), 3);
    if (!SIPSetTransactionState(h, kSIPProceeding)) return 1;
    // A re-INVITE older than the dialog's last request gets 500 before its
    // offer touches the call (RFC 3261 12.2.2).
    if (!SIPDialogCheckRemoteCSeq(d, h)) {
      LogPrint("SIPINVITEProccessRequest: SIP: %08X - [RE-INVITE] - Out of order...", SIPWeakId(h));
      SIPSetTransactionState(h, kSIPCompleted);
      return 1;
    }
    std::string body;
    bool ok = true;
    if (SIPHasSDPBody(h)) {
      const SIPSDPRecord& offer = h->call.sdp[kSIPSDPRequest];
      if (!offer.text[0]) {
        ok = false;
      } else {
        uint32_t previous = 0;
        // Must run before the peer's record is replaced below, as it compares with the old
        // version. An offer repeating version 3 after 3 leaves our version alone, since nothing
        // changed; an offer with 4 raises ours by one, which marks our answer as new.
        if (!PeerSessionVersion(call, &previous) || previous != static_cast<uint32_t>(offer.sessionVersion))
          call->sdpSessionVersion++;
        call->call.sdp[kSIPSDPRequest] = offer;
        int before = call->remoteHold;
        // Any direction other than 0 counts as the peer holding. Comparing with the old flag makes
        // the event fire on a change only, not on each refresh.
        call->remoteHold = offer.direction != 0 ? 1 : 0;
        if (call->remoteHold != before) {
          SIPInvokeEvent(call, "QOROnSIPHoldChange", "", 1, HoldArgs(call), 1);
          // On a hold change the payload type now being sent is handed to the parser in place of
          // -1, and the answer is composed from the explicit hold flags.
          ok = SIPParseSDPCodecs(&call->call.sdp[kSIPSDPRequest], call->call.voice.SendCodec().pltype, false, call) &&
               SIPPrepareSDPOffer(false, call->localHold != 0, call->remoteHold != 0, call, &body);
        } else {
          ok = SIPParseSDPCodecs(&call->call.sdp[kSIPSDPRequest], -1, false, call) &&
               SIPPrepareSDP(false, call, &body);
        }
        if (ok) SessionStart(call, 2);
      }
    } else {
      // No offer: ours goes in the 200 and the answer comes in the ACK (RFC 3264 5).
      SIPPrepareSDPOffer(false, call->localHold != 0, call->remoteHold != 0, call, &body);
      h->call.sdp[kSIPSDPRequest] = SIPSDPRecord{};
      // Tells SIPACKProccessRequest that the description in the coming ACK answers our offer. The
      // re-INVITE's own record is cleared, since the request brought no offer.
      h->offerInOk = 1;
    }
    if (!ok) {
      LogPrint("SIPINVITEProccessRequest: SIP: %08X - [RE-INVITE] - Not Accepted here...", SIPWeakId(h));
      Respond(488, h);
      return 1;
    }
    // The ACK search accepts only INVITEs in this state, so the move comes before the 200 leaves;
    // a quick ACK would otherwise find nothing to confirm.
    SIPSetTransactionState(h, kSIPAccepted);
    RespondInDialog(200, d, h, "application/sdp", body.c_str());
    return 1;
  }
  // A new call.
  char tag[33];
  // Our tag has to be in To before the dialog is created and before the first answer, since
  // dialogs are told apart by their tags and all answers must carry the same one. The buffer holds
  // up to 32 characters and the terminator.
  SIPMakeCallIdOrTag(tag, sizeof tag);
  SIPCopy(h->msg.to.tag, tag);
  SIPCreateDialog(h);
  h->userHandled = 1;
  LONG result = 0;
  SIPPushTransaction(h, SIPHandle(), SIPHandle(), 3);
  if (SIPSetTransactionState(h, kSIPProceeding)) {
    // The 100 goes out before script is asked, so that the caller stops repeating its INVITE while
    // the event handler takes its time.
    Respond(100, h);
    if (h->msg.replaces.callId[0]) {
      SIPDialogHandle target = SIPLookupDialog(SIPGetTransactionDirection(h), h->msg.replaces.callId,
                                               h->msg.replaces.toTag, h->msg.replaces.fromTag);
      // A Replaces header naming an unknown dialog ends the call with 481 (RFC 3891), without
      // asking script.
      if (!target.get()) {
        LogPrint("SIPINVITEProccessRequest: SIP: %08X - [REPLACES] - Dialog not found...", SIPWeakId(h));
        SIPSetTransactionState(h, kSIPCompleted);
        SIPSetTransactionStatus(1, false, h);
        Respond(481, h);
        return 0;
      }
      SIPEventArgs args;
      ArgListAddSIPObject(&args, target.get()->transaction, 0);
      result = SIPInvokeEvent(h, "QOROnReplaceSIPInvite", "", 1, args, 0x200);
    } else {
      result = SIPInvokeEvent(h, "QOROnSIPInvite", "", 1, SIPEventArgs(), 0x200);
    }
  }
  if (result == QORACTION_CANCEL) {
    if (SIPSetTransactionState(h, kSIPCompleted)) {
      // Script refused the call. If no outcome was recorded meanwhile the caller gets 480;
      // otherwise nothing more is sent and the message's status code is kept as the error.
      if (IsOpen(h)) {
        h->LastError = 480;
        SIPSetTransactionStatus(1, false, h);
        Respond(480, h);
      } else {
        h->LastError = h->msg.statusCode;
      }
    }
  } else if (SIPIsTransactionPending(h)) {
    if (SIPParseSDPCodecs(&h->call.sdp[kSIPSDPRequest], -1, true, h)) {
      AdjustAudioDevices(h);
      Respond(180, h);
    } else {
      SIPFireErrorEvent(h, 488, 0);
    }
  }
  return 1;
}

// The answer to the offer we put in the 200 of a re-INVITE, as the ACK
// brings it: the call takes its address, port, direction and codec as it
// would from a re-INVITE's offer.
static void ApplyAckAnswer(const SIPHandle& call, const SIPSDPRecord& answer) {
  if (!answer.text[0]) return;
  // In the call's record the peer's description sits in the request slot on this path, though it
  // came as an answer here. Later code, SessionStart with 2 included, then works as after a
  // re-INVITE with an offer.
  call->call.sdp[kSIPSDPRequest] = answer;
  const int before = call->remoteHold;
  call->remoteHold = answer.direction != 0 ? 1 : 0;
  if (call->remoteHold != before) SIPInvokeEvent(call, "QOROnSIPHoldChange", "", 1, HoldArgs(call), 1);
  // An answer names the codec it took from our offer.
  if (SIPParseSDPCodecs(&call->call.sdp[kSIPSDPRequest], -1, false, call)) SessionStart(call, 2);
}

int SIPACKProccessRequest(const SIPHandle& h) {
  if (!h) return 1;
  SIPHandle invite = SIPFindMatchingTransaction(false, false, h);
  if (invite && SIPIsOtherTransaction(invite, h)) {
    LogPrint("SIPACKProccessRequest: SIP: %08X - [FOUND non-2xx] - Transaction: %08X, Ready: %d...", SIPWeakId(h),
             SIPWeakId(invite), invite->Status);
    if (!IsOpen(invite)) QORInvokeSIPDestroyTransactionEvent(invite, nullptr, false, 0x200);
    else SIPSetTransactionState(invite, kSIPConfirmed);
    return 1;
  }
  SIPDialogHandle d = SIPFindDialog(h);
  SIPHandle call = d.get() ? d.get()->transaction : SIPHandle();
  // The INVITE of the dialog that this ACK confirms: same CSeq number, answered 2xx.
  SIPHandle accepted;
  if (d.get()) {
    for (const SIPHandle& t : SIPPushedTransactions()) {
      // The number separates INVITEs of one dialog: an ACK with CSeq 5 confirms the accepted
      // INVITE 5 and passes over INVITE 4. The dialog lookup comes last, for those that pass the
      // cheaper tests.
      if (t->typeCode != 3 || t->msg.cseq != h->msg.cseq || !SIPIsStateAccepted(t)) continue;
      if (SIPFindDialog(t).get() == d.get()) {
        accepted = t;
        break;
      }
    }
  }
  // Holds only for a re-INVITE. A first INVITE without an offer is the call itself and is handled
  // through its companion further down.
  const bool answersOurOffer = accepted && accepted->offerInOk && accepted != call;
  if (accepted) {
    LogPrint("SIPACKProccessRequest: SIP: %08X - [FOUND 2xx] - Transaction: %08X, Ready: %d, State: %d..",
             SIPWeakId(h), SIPWeakId(accepted), accepted->Status, accepted->state);
    // An INVITE that already has an outcome was only waiting for its ACK and can now be destroyed;
    // an open one just ends its transaction.
    if (!IsOpen(accepted)) QORInvokeSIPDestroyTransactionEvent(accepted, nullptr, false, 0x200);
    else SIPSetTransactionState(accepted, kSIPTerminated);
  } else {
    LogPrint("SIPACKProccessRequest: SIP: %08X - [NOT FOUND 2xx]", SIPWeakId(h));
  }
  if (!call) return 1;
  LogPrint("SIPACKProccessRequest: SIP: %08X - [FOUND Dialog] - Related: %08X, Type: %d", SIPWeakId(h),
           SIPWeakId(call), call->typeCode);
  if (answersOurOffer && SIPHasSDPBody(h)) {
    ApplyAckAnswer(call, h->call.sdp[kSIPSDPAnswer]);
    return 1;
  }
  if (call->typeCode == 3 && SIPHasSDPBody(h)) {
    if (call->companion && !SIPHasSDPBody(call->companion) && h->call.sdp[kSIPSDPAnswer].text[0]) {
      // We offered in the 200 (the INVITE had none): the ACK holds the answer.
      call->call.sdp[kSIPSDPRequest] = h->call.sdp[kSIPSDPAnswer];
    }
    // Media starts here only when both sides' descriptions are present and the peer's can be
    // parsed. An ACK without a body never gets this far.
    if (call->call.sdp[kSIPSDPAnswer].text[0] &&
        SIPParseSDPCodecs(&call->call.sdp[kSIPSDPRequest], -1, false, call))
      SessionStart(call, 2);
  }
  return 1;
}

// ---- End, cancel and hold ----

void SIPResetRTP(const SIPHandle& h) {
  if (!h) return;
  // Stops the same things as the end of SIPFinalizeINVITE, in the same order, and then also calls
  // Finalize on the engine. It is used when the call gives up its voice resources altogether.
  SIPVOICEENGINE& v = h->call.voice;
  v.SetExternalMediaProcessing(false);
  v.StopNetwork();
  v.StopPlayout();
  v.Finalize();
}

// Ends a call with the message its stage requires: a final answer to an INVITE still ringing here,
// CANCEL for ours still pending, BYE for an established call. A call with a recorded outcome gets
// no message. Local media is stopped in each case, even when signalling failed, and the result is
// 1.
int SIPFinalizeINVITE(const SIPHandle& h, int code) {
  if (!h) return 1;
  bool done = false;
  if (!IsOpen(h)) {
    LogPrint("SIPFinalizeINVITE: SIP: %08X - Transaction not ready...", SIPWeakId(h));
  } else if (h->typeCode == 3) {
    if (SIPIsTransactionPending(h)) {
      if (!SIPSetTransactionState(h, kSIPCompleted)) {
        LogPrint("SIPFinalizeINVITE: SIP: %08X - Already COMPLETED...", SIPWeakId(h));
      } else {
        SIPSetTransactionStatus(1, false, h);
        // A code below 300 would not refuse the INVITE, so it becomes 480: 0 gives 480, while 486
        // stays 486.
        h->LastError = code < 300 ? 480 : code;
        done = Respond(h->LastError, h) == 1;
      }
    } else if (SIPIsTransactionCompleted(h)) {
      done = SIPBYESendRequest(h) == 1;
      SignalToTerminate(h);
    } else {
      LogPrint("SIPFinalizeINVITE: SIP: %08X - INVITE IN - Invalid State...", SIPWeakId(h));
    }
  } else if (h->typeCode == 4) {
    if (SIPIsTransactionPending(h)) {
      SIPCANCELSendRequest(h);
      done = true;
      SignalToTerminate(h);
    } else if (SIPIsTransactionCompleted(h)) {
      done = SIPBYESendRequest(h) == 1;
      SignalToTerminate(h);
    } else {
      LogPrint("SIPFinalizeINVITE: SIP: %08X - INVITE OUT - Invalid State...", SIPWeakId(h));
    }
  } else {
    LogPrint("SIPFinalizeINVITE: SIP: %08X - NOT INVITE Transaction...", SIPWeakId(h));
  }
  if (!done)
    LogPrint("SIPFinalizeINVITE: SIP: %08X - There where errors on transaction state, but finalized will be performed "
             "anyway...",
             SIPWeakId(h));
  SIPVOICEENGINE& v = h->call.voice;
  v.SetExternalMediaProcessing(false);
  v.StopNetwork();
  v.StopPlayout();
  return 1;
}

int SIPCANCELSendRequest(const SIPHandle& invite) {
  if (!SIPIsTransactionLive(invite)) return 0;
  // A CANCEL may be sent only after a provisional answer (RFC 3261 9.1). The result is 0 here
  // although the call has ended locally.
  if (!SIPIsStateProceeding(invite)) {
    // Nothing was heard from the far end yet: the INVITE ends here.
    SIPSetTransactionStatus(2, false, invite);
    QORInvokeSIPDestroyTransactionEvent(invite, nullptr, false, 0x200);
    SIPPopTransaction(invite);
    return 0;
  }
  SIPHandle cancel = SIPNewTransactionBasedOn(invite, SIPHandle(), SIPHandle());
  SIPCopyParsedMessage(cancel, invite);
  // The CANCEL names the INVITE as sent: its request URI, branch and CSeq number.
  if (invite->invite) {
    cancel->msg.requestUri = invite->invite->msg.requestUri;
    memcpy(cancel->msg.via, invite->invite->msg.via, sizeof cancel->msg.via);
    cancel->msg.cseq = invite->invite->msg.cseq;
    cancel->msg.to = invite->invite->msg.to;
    cancel->msg.from = invite->invite->msg.from;
  }
  SIPPushTransaction(cancel, invite, SIPHandle(), 6);
  if (!SIPSetTransactionState(cancel, kSIPTrying)) return SIPErrorSendindRequest(cancel);
  // The cancelled status is recorded before the CANCEL leaves. If the far end's 200 crosses it,
  // SIPINVITEProccess200Response sees the INVITE closed and answers with ACK and BYE.
  SIPSetTransactionStatus(2, false, invite);
  // Limits the wait for the INVITE's final answer to 64 times the usual 500 ms, 32,000 ms in all
  // (RFC 3261 9.1), since a far end may never send its 487.
  DWORD id = SIPTransactionCreateTimer(kSIPTimerCancel, 32000, SIPTransactionTimeoutTimer, QORTIMER_ONESHOT, invite);
  if (id) invite->timers[kSIPTimerCancel] = id;
  SIPLogTimer("SIPTransactionCreateTimer:", invite, id);
  if (!SIPPrepareRequestBuffer("CANCEL", nullptr, nullptr, cancel)) return SIPErrorSendindRequest(cancel);
  return SendSIPMessage(cancel, 0, nullptr);
}

int SIPCANCELProccess200Response(const SIPHandle&, const SIPHandle& cancel) {
  SIPSetTransactionState(cancel, kSIPCompleted);
  return 1;
}

int SIPCANCELProccessRequest(const SIPHandle& h) {
  if (!h) return 1;
  // The first search looks for a repeat of this CANCEL and resends its answer. The second, with
  // the flag set, looks for the INVITE that the CANCEL names.
  SIPHandle other = SIPFindMatchingTransaction(false, false, h);
  if (other && SIPIsOtherTransaction(other, h)) {
    SIPResendLastMessage(other);
    return 1;
  }
  SIPHandle invite = SIPFindMatchingTransaction(false, true, h);
  if (!invite || !SIPIsOtherTransaction(invite, h) || invite->typeCode != 3) {
    // No call of that branch: one answer only, 481 (RFC 3261 9.2).
    LogPrint("SIPCANCELProccessRequest: SIP: %08X - [CANCEL] - Transaction doesn't exist...", SIPWeakId(h));
    SIPPushTransaction(h, SIPHandle(), SIPHandle(), 5);
    if (SIPSetTransactionState(h, kSIPTrying)) {
      Respond(481, h);
      SIPSetTransactionState(h, kSIPCompleted);
    }
    return 1;
  }
  SIPPushTransaction(h, SIPHandle(), SIPHandle(), 5);
  if (!SIPSetTransactionState(h, kSIPTrying)) return 1;
  Respond(200, h);
  SIPSetTransactionState(h, kSIPCompleted);
  // The CANCEL has its own 200 by now, whatever becomes of the call. A call already answered stays
  // up; otherwise the state move decides between this and an accept on another thread, and only
  // the winner answers the INVITE.
  if (!SIPEqualsNoCase(invite->msg.cseqMethod, "INVITE") || SIPIsTransactionCompleted(invite) ||
      !SIPSetTransactionState(invite, kSIPCompleted))
    return 1;
  SIPSetTransactionStatus(2, false, invite);
  SIPCopyReason(invite, h);
  Respond(487, invite);
  return 1;
}

int SIPBYESendRequest(const SIPHandle& call) {
  if (!SIPIsTransactionLive(call)) return 0;
  SIPDialogHandle d = SIPFindDialog(call);
  if (!d.get()) return 0;
  // The BYE is related to the call, and SIPBYEProccess200Response reads that link to find the call
  // to destroy.
  SIPHandle bye = SIPNewTransactionBasedOn(call, call, SIPHandle());
  SIPCopyParsedMessage(bye, call);
  SIPPushTransaction(bye, call, SIPHandle(), 8);
  if (!SIPSetTransactionState(bye, kSIPTrying)) return SIPErrorSendindRequest(bye);
  // The call is marked ended before the BYE goes out rather than when its 200 arrives, so a lost
  // answer does not leave it looking open.
  SetFinalized(call);
  if (!SIPPrepareDialogRequestBuffer("BYE", nullptr, nullptr, d.get(), bye)) return SIPErrorSendindRequest(bye);
  return SendSIPMessage(bye, 0, nullptr);
}

int SIPBYEProccessRequest(const SIPHandle& h) {
  if (!h) return 1;
  SIPHandle other = SIPFindMatchingTransaction(false, false, h);
  if (other && SIPIsOtherTransaction(other, h)) {
    SIPResendLastMessage(other);
    return 1;
  }
  SIPDialogHandle d = SIPFindDialog(h);
  if (!d.get()) {
    LogPrint("SIPBYEProccessRequest: SIP: %08X - [BYE] - Dialog doesn\xB4t exist...", SIPWeakId(h));
    Respond(481, h);
    return 1;
  }
  SIPHandle call = d.get()->transaction;
  SIPPushTransaction(h, call, SIPHandle(), 7);
  if (SIPSetTransactionState(h, kSIPTrying)) {
    // A BYE older than the last request of the dialog gets 500 and leaves the call up.
    if (!SIPDialogCheckRemoteCSeq(d, h)) {
      SIPSetTransactionState(h, kSIPCompleted);
      return 1;
    }
    SetFinalized(call);
    SIPCopyReason(call, h);
    // The peer gets its 200 before the media is stopped and the call destroyed. As SetFinalized
    // came first, SIPFinalizeINVITE finds the call closed and sends no BYE back.
    RespondInDialog(200, d, h);
    SIPSetTransactionState(h, kSIPCompleted);
  }
  SIPFinalizeINVITE(call, 0);
  QORInvokeSIPDestroyTransactionEvent(call, nullptr, false, 0x200);
  return 1;
}

int SIPBYEProccess200Response(const SIPHandle&, const SIPHandle& bye) {
  if (!bye) return 1;
  SIPSetTransactionState(bye, kSIPCompleted);
  SIPHandle call = bye->related1;
  if (!call) return 1;
  SetFinalized(call);
  QORInvokeSIPDestroyTransactionEvent(call, nullptr, false, 0x200);
  return 1;
}

// Accepts a request as the newest of its dialog, or answers it with 500. A stored 0 means none was
// seen yet. After 7, a 6 is refused, 7 passes again, and 8 passes and becomes the new mark. False
// with an empty handle means nothing was sent.
bool SIPDialogCheckRemoteCSeq(const SIPDialogHandle& dialog, const SIPHandle& request) {
  SIPDialogRecord* d = dialog.get();
  if (!d || !request) return false;
  bool lower;
  {
    // Comparing and storing form one step under the dialog lock, so two requests handled at once
    // cannot both be measured against the old number. The 500 is sent after the lock is released.
    SIPDialogLock g;
    lower = d->remoteCSeq != 0 &&
            static_cast<uint32_t>(request->msg.cseq) < static_cast<uint32_t>(d->remoteCSeq);
    if (!lower) {
      d->remoteCSeq = request->msg.cseq;
      SIPCopy(d->remoteCSeqMethod, request->msg.cseqMethod);
    }
  }
  if (lower) {
    // Answered with its own CSeq: the dialog's number belongs to a later request.
    SIPPrepareResponseBuffer(500, "Server Internal Error", nullptr, nullptr, request);
    Send(request);
    return false;
  }
  return true;
}

bool SIPCopyReason(const SIPHandle& target, const SIPHandle& source) {
  if (!SIPHandleHasObject(target) || !SIPHandleHasObject(source)) return false;
  // The header is copied as it stands: a source without a reason clears one the target had.
  target->msg.reasonHeader = source->msg.reasonHeader;
  return true;
}

namespace {

unsigned HoldTimer(QORTIMER* timer, bool on) {
  SIPHandle call = SIPTransactionFromTimer(timer);
  // The timer is passed on so that SIPPutOnHold can tell a current retry from one replaced or
  // cancelled while this callback was starting.
  if (call) SIPPutOnHold(call, on, timer);
  return 0;
}

}  // namespace

unsigned SIPHoldTimerHold(QORTIMER* timer) { return HoldTimer(timer, true); }
unsigned SIPHoldTimerResume(QORTIMER* timer) { return HoldTimer(timer, false); }

int SIPPutOnHold(const SIPHandle& call, bool hold, QORTIMER* timer) { return SIPPutOnHold(call, hold, timer, false); }

// Changes the local hold state and, when the call has a dialog, tells the peer with a re-INVITE.
// Returns 1 when the wanted state is reached or a pending opposite change is dropped, and 0 when
// the call is closed, the timer is stale or the change must wait. again repeats the re-INVITE
// though the state is unchanged.
int SIPPutOnHold(const SIPHandle& call, bool hold, QORTIMER* timer, bool again) {
  if (!call) return 0;
  bool fire = false;
  {
    HoldLock lock(call);
    if (!SIPIsTransactionLive(call) || !IsOpen(call)) return 0;
    if (timer) {
      if (call->timers[kSIPTimerHold] != timer->id) return 0;  // cancelled meanwhile
      call->timers[kSIPTimerHold] = 0;
    } else if (call->timers[kSIPTimerHold]) {
      // A change still waiting for its timer has not touched localHold yet. If hold is pending and
      // resume is asked, cancelling the timer is enough and nothing is sent; if hold is asked
      // again, the timer is dropped and the hold tried at once.
      const bool pendingOn = call->call.holdRetryOn != 0;
      QORKillTimer(&call->timers[kSIPTimerHold]);
      if (pendingOn != hold) {
        LogPrint("SIPPutOnHold: SIP: %08X - pending %s cancelled", SIPWeakId(call), pendingOn ? "hold" : "resume");
        return 1;
      }
    }
    if ((call->localHold != 0) == hold && !again) return 1;
    SIPAccountSettings* s = SIPGetRootSettings(call.get());
    // With option bit 1 set the dialog is left empty, so the hold is applied locally and the peer
    // is not told.
    SIPDialogHandle d = (s && (s->Options & 1)) ? SIPDialogHandle() : SIPFindDialog(call);
    if (d.get()) {
      SIPHandle owner = d.get()->transaction;
      // Two INVITEs may not overlap in one dialog (RFC 3261 14.1). The change is kept in
      // holdRetryOn and tried again after 500 ms, as often as needed.
      if (!SIPIsTransactionCompleted(owner) || SIPDialogHasPendingRequest("INVITE", d, owner)) {
        call->call.holdRetryOn = hold ? 1 : 0;
        DWORD id = SIPTransactionCreateTimer(kSIPTimerHold, 500, hold ? SIPHoldTimerHold : SIPHoldTimerResume,
                                             QORTIMER_ONESHOT, call);
        call->timers[kSIPTimerHold] = id;
        LogPrint("SIPPutOnHold: [LEAVE] [CREATED TIMER to %s] SIP: %08X, Id: %08X", hold ? "ENABLE" : "DISABLE",
                 SIPWeakId(call), id);
        return 0;
      }
      SIPHandle re = SIPNewTransactionBasedOn(call, call, SIPHandle());
      SIPCopyParsedMessage(re, call);
      SIPPushTransaction(re, call, SIPHandle(), 4);
      if (SIPSetTransactionState(re, kSIPCalling)) {
        re->msg.credentials = call->msg.credentials;
        re->authAttempts = call->authAttempts;
        // A new offer needs a higher session version than the last one. The wanted state is passed
        // to the offer as hold, because localHold is only updated further down.
        call->sdpSessionVersion++;
        std::string body;
        SIPPrepareSDPOffer(true, hold, call->remoteHold != 0, call, &body);
        if (SIPPrepareDialogRequestBuffer("INVITE", "application/sdp", body.c_str(), d.get(), re))
          SendSIPMessage(re, 0, nullptr);
        else
          SIPErrorSendindRequest(re);
      }
    }
    call->localHold = hold ? 1 : 0;
    call->call.voice.SetOnHold(hold);
    fire = true;
  }
  // The event and the recount run outside the hold lock.
  UpdateActivity(call);
  // Only calls marked userHandled report the change. Source 2 marks it as made on our side, where
  // the handlers for the peer's changes pass 1.
  if (fire && call->userHandled) SIPInvokeEvent(call, "QOROnSIPHoldChange", "", 2, HoldArgs(call), 1);
  return 1;
}

int SIPSetCallFocus(bool focus, const SIPHandle& call) {
  if (!call) return 1;
  call->call.focus = focus ? 1 : 0;
  // Focus follows hold except for conference members and calls the user put on hold: such a call
  // gets its focus flag, but is neither held nor resumed by it.
  if (!call->call.conference && !call->call.userHold) SIPPutOnHold(call, !focus, nullptr);
  return 1;
}

void SIPInstallCallHandlers() {
  // The handlers below discard the int results, so a handler has to send its own error answers.
  // ackSend passes an empty dialog and so yields the ACK form used for refusals.
  SIPInstallSDPHooks();
  SIPDispatchTable& d = SIPGetDispatchTable();
  d.invite = [](const SIPHandle& r) { SIPINVITEProccessRequest(r); };
  d.ack = [](const SIPHandle& r) { SIPACKProccessRequest(r); };
  d.cancel = [](const SIPHandle& r) { SIPCANCELProccessRequest(r); };
  d.bye = [](const SIPHandle& r) { SIPBYEProccessRequest(r); };
  d.invite1xx = [](int code, const SIPHandle& r, const SIPHandle& c) { SIPINVITEProccess1xxResponse(code, r, c); };
  d.invite200 = [](int, const SIPHandle& r, const SIPHandle& c) { SIPINVITEProccess200Response(r, c); };
  d.bye200 = [](int, const SIPHandle& r, const SIPHandle& c) { SIPBYEProccess200Response(r, c); };
  d.cancel200 = [](int, const SIPHandle& r, const SIPHandle& c) { SIPCANCELProccess200Response(r, c); };
  d.redirect = [](int code, const SIPHandle& r, const SIPHandle& c) { SIPINVITEProccessRedirect(code, r, c); };
  d.ackSend = [](const SIPHandle& c) { SIPACKSendRequest(SIPDialogHandle(), c); };
}

// ---- What the call members of the script object do ----

LONG SIPInviteTarget(const SIPHandle& h, const char* target) {
  if (!h) return QORERROR_NOERROR;
  // Media is set up before the INVITE because the offer has to name the local address and port.
  // The later failures here do not undo it.
  if (!SIPSetRTP(h)) return QORERROR_OUTOFRANGE;
  std::string text = target ? target : "";
  SIPURIRecord uri{};
  SIPParseNameAddr(&uri, text);
  if (!uri.scheme[0]) {
    LogPrint("SIPPrepareINVITERequestURI: [ERROR] Empty Type \"%s\"", uri.scheme);
    return QORERROR_GENERALFAILURE;
  }
  SIPCleanURIHost(&uri);
  return SIPINVITESendRequest(&uri, 0, h) == 1 ? QORERROR_NOERROR : QORERROR_NOTALLOWED;
}

LONG SIPAcceptInvite(const SIPHandle& h) {
  if (!h) return QORERROR_NOERROR;
  SIPDialogHandle dialog = SIPFindDialog(h);
  // An incoming call gets its dialog on arrival. Without one it cannot be accepted and is refused
  // with 488, provided the state can still move.
  if (!dialog.get()) {
    if (!SIPSetTransactionState(h, kSIPCompleted)) return QORERROR_NOTALLOWED;
    SIPSetTransactionStatus(1, false, h);
    Respond(488, h);
    return QORERROR_NOTACCEPTABLE;
  }
  SIPHandle d = dialog.get()->transaction;
  if (!SIPSetRTP(d)) {
    // No channel or port for the call (every channel of the engine in use):
    // the caller gets a final answer and the call keeps nothing of the engine.
    LogPrint("SIPAcceptInvite: SIP: %08X - No voice channel, refused busy...", SIPWeakId(d));
    SIPResetRTP(d);
    SIPFinalizeINVITE(d, 486);
    return QORERROR_OUTOFRANGE;
  }
  if (!SIPParseSDPCodecs(&d->call.sdp[kSIPSDPRequest], -1, true, d)) return QORERROR_GENERALFAILURE;
  std::string body;
  if (!SIPPrepareSDP(false, d, &body)) return QORERROR_GENERALFAILURE;
  // Whatever can fail is done before this move, since accepting commits the call. A refusal means
  // that a CANCEL or another ending came first, and then neither media nor a 200 follows.
  if (!SIPSetTransactionState(d, kSIPAccepted)) return QORERROR_NOTALLOWED;
  SessionStart(d, 2);
  RespondInDialog(200, dialog, d, "application/sdp", body.c_str());
  SIPInvokeEvent(d, "QOROnAcceptSIPInvite", "", 2, SIPEventArgs(), 1);
  return QORERROR_NOERROR;
}

LONG SIPRedirectInvite(const SIPHandle& h, const char* target) {
  if (!h) return QORERROR_NOERROR;
  SIPURIRecord uri{};
  SIPParseNameAddr(&uri, target ? target : "");
  if (!uri.host[0]) return QORERROR_GENERALFAILURE;
  std::string text = SIPFormatURI(&uri, 1);
  // The address is formatted, cut to 259 characters and parsed again into the Contact header. The
  // second host check catches text that no longer parses, and as both checks precede the state
  // move, a bad target leaves the call unanswered.
  if (text.size() > 259) text.resize(259);
  h->msg.contact = SIPNameAddr{};
  SIPParseNameAddrHeader(&h->msg.contact, text);
  if (!h->msg.contact.uri.host[0]) return QORERROR_GENERALFAILURE;
  if (!SIPSetTransactionState(h, kSIPCompleted)) return QORERROR_NOTALLOWED;
  SIPSetTransactionStatus(8, false, h);
  return Respond(302, h) == 1 ? QORERROR_NOERROR : QORERROR_GENERALFAILURE;
}

LONG SIPSendDTMFDigit(const SIPHandle& h, int digit, int pressed) {
  if (!h) return QORERROR_NOERROR;
  SIPAccountSettings* s = SIPGetRootSettings(h.get());
  if (!s || !s->container) return QORERROR_GENERALFAILURE;
  // A digit is sent only while the call has exclusive use of the session and is not held.
  // Otherwise it is dropped and the result still reads as success.
  auto inUse = SIPGetServiceHooks().sessionIsInExclusiveUse;
  if (!inUse || !inUse(h) || SIPIsTransactionHeld(h, true))
    return QORERROR_NOERROR;
  // Only the press sends anything; the release is accepted and ignored, as the length does not
  // depend on it.
  if (pressed != 1) return QORERROR_NOERROR;
  switch (h->call.dtmfMode) {
    case 1: h->call.voice.SendDTMF(digit, false); break;
    case 2: h->call.voice.SendDTMF(digit, true); break;
    case 3: {
      char body[128];
      // The digit is written as a plain number, so 5 gives "Signal=5" and 10 gives "Signal=10".
      // The INFO travels in the dialog, and without one the digit is dropped quietly.
      snprintf(body, sizeof body, "Signal=%d\r\nDuration=250", digit);
      SIPDialogHandle d = SIPFindDialog(h);
      if (!d.get()) break;
      SIPHandle info = SIPNewTransactionBasedOn(h, h, SIPHandle());
      info->userHandled = 1;
      SIPCopyParsedMessage(info, h);
      SIPPushTransaction(info, h, SIPHandle(), 20);
      if (!SIPSetTransactionState(info, kSIPTrying)) break;
      if (SIPPrepareDialogRequestBuffer("INFO", "application/dtmf-relay", body, d.get(), info))
        SendSIPMessage(info, 0, nullptr);
      break;
    }
    default: break;
  }
  return QORERROR_NOERROR;
}

int SIPPutOnFocus(const SIPHandle& h, bool on) {
  if (!h) return 1;
  // The calls that use the voice engine in this call's container, taken
  // from its user list before any of them changes: holding one takes its
  // hold lock and may wait for its media session, which registers with the
  // same list, so the list's lock is not kept meanwhile.
  for (const SIPHandle& t : QORVEUsers(h))
    if (t != h && SIPIsTransactionLive(t)) SIPSetCallFocus(false, t);
  // This call gets its turn after the others have been put out of focus, so they are asked to hold
  // before it resumes.
  SIPSetCallFocus(on, h);
  UpdateActivity(h);
  return 1;
}
