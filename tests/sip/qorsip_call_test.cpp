// The call, message and hold members of the QORSIP object, driven through InvokeEx.
#include <gtest/gtest.h>

#include <plat/ole.h>
#include <plat/user.h>
#include <plat/winsock.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "core/netaddr.h"
#include "core/variant.h"
#include "engine/voice/audio_processing.h"
#include "engine/voice/shared_data.h"
#include "engine/voice/voe_audio_processing_impl.h"
#include "engine/voice/voice_engine.h"
#include "htmlhost/browser_container.h"
#include "qorsip_fixture.h"
#include "script/variant_bridge.h"
#include "sip/sip_call.h"
#include "sip/sip_dialogs.h"
#include "sip/sip_qorsip.h"
#include "sip/sip_session.h"
#include "sip/voice_engine_host.h"
#include "sip/sip_state.h"
#include "sip_test_util.h"

using namespace qorsiptest;

namespace {

class QorsipCallTest : public QorsipObjectTest {
 protected:
  QorsipCallTest() : QorsipObjectTest("QorsipCallTestContainer") {}
};

std::string RetText(const VARIANT& v, const WCHAR* name) {
  CQORDispatchEx* o = QORVariantToDispatchEx(v);
  if (!o) return "<none>";
  DISPID id = 0;
  BSTR b = SysAllocString(name);
  o->GetDispID(b, fdexNameCaseSensitive, &id);
  SysFreeString(b);
  VARIANT r;
  VariantInit(&r);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  o->InvokeEx(id, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr);
  std::string s = r.vt == VT_BOOL ? (r.boolVal ? "true" : "false") : Text(r);
  VariantClear(&r);
  // Gives back the reference that QORVariantToDispatchEx returned.
  o->Release();
  return s;
}

TEST_F(QorsipCallTest, ArgumentCountsOfCallMembers) {
  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  // Pairs of a member's DISPID and the number of arguments it requires.
  const std::pair<DISPID, int> counts[] = {{30, 1}, {31, 0}, {32, 2}, {33, 2}, {34, 2},
                                           {36, 2}, {35, 2}, {37, 1}, {165, 3}, {166, 2}};
  for (const auto& [id, n] : counts) {
    // One argument too few and one too many are tried. Member 31 takes none, so its -1 is skipped,
    // and ten members give 19 calls.
    for (int given : {n - 1, n + 1}) {
      if (given < 0) continue;
      std::vector<VARIANT> args(static_cast<size_t>(given), VInt(1));
      // 77 is a marker: a refused call must leave the result variant as it was.
      VARIANT r = VInt(77);
      EXPECT_EQ(Call(account, id, DISPATCH_METHOD, args, &r), DISP_E_BADPARAMCOUNT) << id << " " << given;
      EXPECT_EQ(r.lVal, 77);
    }
  }
  account->Release();
}

TEST_F(QorsipCallTest, HeadersSetAndRead) {
  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  // The transaction behind the script object, used to look at the header lists directly.
  SIPHandle h = TransactionOf(account);
  // The direction is recognised in spite of quotes, blanks and capitals, so this entry lands in
  // the same list as one set with "out".
  Method(account, 165, {VText(u" \"OUT\" "), VText(u"X-Room"), VText(u"12")});
  Method(account, 165, {VText(u"in"), VText(u"X-Reply"), VText(u"yes")});
  ASSERT_EQ(1u, h->requestHeaders.size());
  EXPECT_EQ("X-Room", h->requestHeaders[0].first);
  EXPECT_EQ("12", h->requestHeaders[0].second);
  ASSERT_EQ(1u, h->responseHeaders.size());
  Method(account, 165, {VText(u"out"), VText(u"X-Room"), VText(u"")});
  EXPECT_TRUE(h->requestHeaders.empty()) << "an empty value removes the entry";
  // Puts an outgoing entry back, so that the next call can show which of the two lists an empty
  // name empties.
  Method(account, 165, {VText(u"out"), VText(u"X-Room"), VText(u"3")});
  Method(account, 165, {VText(u"out"), VText(u""), VText(u"")});
  EXPECT_TRUE(h->responseHeaders.empty()) << "an empty name clears the incoming list";
  EXPECT_EQ(1u, h->requestHeaders.size()) << "and leaves the outgoing one";

  // Before a message has been received, the lookup gives an empty text and not an error.
  EXPECT_EQ("", Text(Method(account, 166, {VText(u"in"), VText(u"Call-ID")})));
  // The header has blanks on both sides of its value, which must be trimmed, and the body repeats
  // the name, which must not be found. The lookup below writes the name in lower case to show that
  // case is ignored.
  h->lastReceived = "INVITE sip:a@b SIP/2.0\r\nCall-ID:   abc@host  \r\nTo: <sip:a@b>\r\n\r\nCall-ID: body";
  h->lastSent = "SIP/2.0 200 OK\r\nCSeq: 4 INVITE\r\n\r\n";
  EXPECT_EQ("abc@host", Text(Method(account, 166, {VText(u"in"), VText(u"call-id")})));
  // "OUT" searches lastSent and "in" searches lastReceived, so each direction needs its own text.
  EXPECT_EQ("4 INVITE", Text(Method(account, 166, {VText(u"OUT"), VText(u"CSeq")})));
  EXPECT_EQ("", Text(Method(account, 166, {VText(u"in"), VText(u"Subject")})));
  account->Release();
}

TEST_F(QorsipCallTest, AddressesAndStateProperties) {
  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  SIPHandle h = TransactionOf(account);
  SIPParseNameAddrHeader(&h->msg.to, "\"Bob B\" <sip:bob@example.com:5070;transport=udp>;tag=t1");
  SIPCopy(h->msg.callId, "cid-1");
  h->msg.cseq = 42;
  VARIANT to = Get(account, 126);
  EXPECT_EQ("Bob B", RetText(to, u"DisplayName"));
  EXPECT_EQ("sip:bob@example.com", RetText(to, u"URI"));
  EXPECT_EQ("t1", RetText(to, u"Tag"));
  VariantClear(&to);
  VARIANT cid = Get(account, 108);
  EXPECT_EQ("cid-1", Text(cid));
  VariantClear(&cid);
  EXPECT_EQ(42, Get(account, 129).lVal);
  VARIANT type = Get(account, 134);
  EXPECT_EQ("Session", Text(type));
  VariantClear(&type);
  // The state is written directly, without a transition. With no other change, the type turns from
  // "Session" to "Early".
  h->state = kSIPProceeding;
  type = Get(account, 134);
  EXPECT_EQ("Early", Text(type));
  VariantClear(&type);
  h->state = 0;
  EXPECT_EQ(VARIANT_FALSE, Get(account, 141).boolVal);
  // A call id in the Replaces data is enough to turn property 141 true.
  SIPCopy(h->msg.replaces.callId, "old");
  EXPECT_EQ(VARIANT_TRUE, Get(account, 141).boolVal);
  // The remote side alone holds, so LocalHold and GlobalHold must both stay false.
  h->remoteHold = 1;
  VARIANT hs = Get(account, 139);
  EXPECT_EQ("false", RetText(hs, u"LocalHold"));
  EXPECT_EQ("true", RetText(hs, u"RemoteHold"));
  EXPECT_EQ("false", RetText(hs, u"GlobalHold"));
  VariantClear(&hs);
  account->Release();
}

TEST_F(QorsipCallTest, RefuseCancelAndFinalizeAnswerAlike) {
  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  // All three members take two arguments and report no error, although no call was started on this
  // object.
  for (DISPID id : {32, 33, 34}) {
    VARIANT r = Method(account, id, {VInt(486), VInt(0)});
    EXPECT_EQ(QORERROR_NOERROR, r.lVal) << id;
  }
  account->Release();
}

TEST_F(QorsipCallTest, AcceptWithoutDialogIsRefused) {
  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  SIPHandle h = TransactionOf(account);
  // The transaction is pushed and moved to proceeding, so that accept finds an INVITE waiting for
  // its answer but no dialog to go with it.
  SIPPushTransaction(h, SIPHandle(), SIPHandle(), 3);
  ASSERT_TRUE(SIPSetTransactionState(h, kSIPProceeding));
  EXPECT_EQ(QORERROR_NOTACCEPTABLE, Method(account, 31, {}).lVal);
  // The refusal itself completes the transaction, which is why the second accept fails with a
  // different code.
  EXPECT_EQ(kSIPCompleted, h->state);
  EXPECT_EQ(QORERROR_NOTALLOWED, Method(account, 31, {}).lVal) << "a second accept finds the INVITE completed";
  // Undoes the push above before the script object is released, so that the transaction does not
  // stay behind for later tests.
  SIPPopTransaction(h);
  account->Release();
}

// Focus walks the voice-engine users of the container: every other call
// that uses the engine is held unless in conference or held by the user; a
// call of the account that does not use the engine is left alone.
TEST_F(QorsipCallTest, FocusHoldsTheOtherCallsOfTheContainer) {
  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  SIPHandle root = TransactionOf(account);
  root->settings.Options = 1;  // hold without re-INVITEs
  std::vector<SIPHandle> calls;
  std::vector<CQORDispatchEx*> objects;
  // Sets up four calls with dialogs. Numbers 0 to 2 are registered with the voice engine and
  // number 3 is not. The To tags differ because the From tag is the same in all of them, and a
  // dialog is identified by its tags together with the Call-ID.
  for (int i = 0; i < 4; ++i) {
    SIPHandle c = SIPNewTransactionBasedOn(root, SIPHandle(), SIPHandle());
    c->typeCode = 4;
    SIPCopy(c->msg.to.tag, ("peer" + std::to_string(i)).c_str());
    SIPCopy(c->msg.from.tag, "me");
    SIPCreateDialog(c);
    calls.push_back(c);
    objects.push_back(QORSIP::CreateForTransaction(window_, c));
    if (i < 3) {
      ASSERT_TRUE(QORVERegister(c, true));
    }
  }
  SIPHandle bystander = calls[3];  // a dialog of the account, no voice-engine user
  // Taken out of calls so that the unregister loop at the end skips it. Its script object stays in
  // objects and is released with the others.
  calls.pop_back();
  Put(objects[2], 163, VInt(1));  // the third is in conference
  // Property 121 is the focus. Call 0 gets it and keeps running, call 1 is held, and call 2 is
  // spared because property 163 has put it in conference.
  Put(objects[0], 121, VInt(1));
  EXPECT_EQ(1, calls[0]->call.focus);
  EXPECT_EQ(0, calls[0]->localHold);
  EXPECT_EQ(1, calls[1]->localHold);
  EXPECT_EQ(0, calls[2]->localHold) << "a call in conference keeps running";
  // The focus moves from call 0 to call 1: the first loses it and is held, the second is resumed
  // in the same step.
  Put(objects[1], 121, VInt(1));
  EXPECT_EQ(1, calls[0]->localHold);
  EXPECT_EQ(0, calls[1]->localHold);
  EXPECT_EQ(0, calls[0]->call.focus);
  // Out of conference without the focus: held.
  Put(objects[2], 163, VInt(0));
  EXPECT_EQ(1, calls[2]->localHold);
  // A user hold survives a focus change.
  Put(objects[0], 161, VInt(1));
  EXPECT_EQ(VARIANT_TRUE, Get(objects[0], 161).boolVal);
  // Focus would normally resume call 0, but property 161 has recorded the user's own hold, so
  // localHold stays 1.
  Put(objects[0], 121, VInt(1));
  EXPECT_EQ(1, calls[0]->localHold);
  EXPECT_EQ(0, bystander->localHold) << "only the engine's users are walked";
  for (auto* o : objects) o->Release();
  // Registrations and dialogs were made by hand and are removed by hand. Calls left registered
  // would be walked by a focus change in a later test.
  for (const SIPHandle& c : calls) QORVERegister(c, false);
  for (const SIPHandle& c : calls) SIPRemoveTransactionDialogs(c);
  SIPRemoveTransactionDialogs(bystander);
  account->Release();
}

// Calls joining and leaving the conference switch the engine's noise
// suppression and echo cancellation: the conference modes while any call of
// the container is in conference, those of a single call once none is. The
// state is read back from the engine.
TEST_F(QorsipCallTest, ConferenceSwitchesTheAudioProcessingModes) {
  // The test runs an engine host of its own, so the modes it reads cannot come from another test's
  // calls.
  VoiceEngineHost* engine = VoiceEngineHost::Create(new VoiceEngineHost, "");
  ASSERT_NE(engine->audioProcessing, nullptr);
  // The interface used below reports noise suppression and the echo mode. The echo suppression
  // level is read from the shared audio processing module, which this cast makes reachable.
  auto* shared = dynamic_cast<vox::SharedData*>(engine->engine);
  ASSERT_NE(shared, nullptr);
  // Host and hooks are process-wide, so both are saved before they are replaced.
  SIPVoiceHost* savedHost = SIPGetVoiceHost();
  const SIPMediaHooks savedHooks = SIPGetMediaHooks();
  SIPSetVoiceHost(engine);
  // Activity updates are passed on to QORVEUpdateActivity, which connects changes of a call with
  // the engine under test.
  SIPGetMediaHooks().updateActivity = [](const SIPHandle& h) { QORVEUpdateActivity(h); };
  // Noise suppression mode as the engine reports it, echo canceller on and
  // its suppression level.
  struct Modes {
    int32_t ns;
    bool ec;
    int32_t ecLevel;
    bool operator==(const Modes& o) const { return ns == o.ns && ec == o.ec && ecLevel == o.ecLevel; }
  };
  auto modes = [&] {
    // The start values match neither expected set, so a read that fails shows up as a mismatch.
    Modes m{-1, false, -1};
    bool nsOn = false;
    int32_t ecMode = -1;
    EXPECT_EQ(0, engine->audioProcessing->GetNsStatus(nsOn, m.ns));
    EXPECT_TRUE(nsOn);
    EXPECT_EQ(0, engine->audioProcessing->GetEcStatus(m.ec, ecMode));
    EXPECT_EQ(3, ecMode) << "the acoustic echo canceller";
    m.ecLevel = shared->audio_processing()->EchoSuppressionLevel();
    return m;
  };
  // GetNsStatus counts its modes from a different base than the processing module, hence the 3
  // added to the noise level. The echo level is compared as it is.
  const Modes single{3 + vox::AudioProcessing::kModerate, true, vox::AudioProcessing::kModerateSuppression};
  const Modes conference{3 + vox::AudioProcessing::kHigh, true, vox::AudioProcessing::kHighSuppression};

  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  SIPHandle root = TransactionOf(account);
  root->settings.Options = 1;  // hold without re-INVITEs
  std::vector<SIPHandle> calls;
  std::vector<CQORDispatchEx*> objects;
  for (int i = 0; i < 3; ++i) {
    SIPHandle c = SIPNewTransactionBasedOn(root, SIPHandle(), SIPHandle());
    c->typeCode = 4;
    SIPCopy(c->msg.to.tag, ("conf" + std::to_string(i)).c_str());
    SIPCopy(c->msg.from.tag, "me");
    SIPCreateDialog(c);
    // In this test every call uses the engine, since the conference is formed among its users.
    ASSERT_TRUE(QORVERegister(c, true));
    calls.push_back(c);
    objects.push_back(QORSIP::CreateForTransaction(window_, c));
  }
  // Puts the engine into the modes of a single call first, so that the first step starts from a
  // known state.
  SIPSetAudioProcessingMode(&calls[0]->call.voice, false);
  EXPECT_EQ(single, modes());
  // One join or leave: the index of the call, the value put, and the modes expected afterwards.
  const struct Step {
    const char* what;
    int call;
    int on;
    Modes want;
  } steps[] = {
      {"first call joins", 0, 1, conference},  {"second call joins", 1, 1, conference},
      {"third call joins", 2, 1, conference},  {"third call leaves", 2, 0, conference},
      {"first call leaves", 0, 0, conference}, {"last call leaves", 1, 0, single},
  };
  // The number of calls in conference goes 1, 2, 3, 2, 1, 0. The modes change at the first join
  // and the last leave. The first call leaves before the second, so the result cannot hang on the
  // call that opened the conference.
  for (const Step& step : steps) {
    Put(objects[static_cast<size_t>(step.call)], 163, VInt(step.on));
    EXPECT_EQ(step.want, modes()) << step.what;
  }
  for (auto* o : objects) o->Release();
  for (const SIPHandle& c : calls) QORVERegister(c, false);
  for (const SIPHandle& c : calls) SIPRemoveTransactionDialogs(c);
  account->Release();
  // The earlier hooks and host are back in place before the engine is deleted, so that neither
  // refers to it afterwards.
  SIPGetMediaHooks() = savedHooks;
  SIPSetVoiceHost(savedHost);
  VoiceEngineHost::Delete(engine);
}

// Script writes `call.Focus = true` and `call.PutOnHold = false`: a VT_BOOL
// put counts as its boolean value, as a non-zero number does.
TEST_F(QorsipCallTest, BooleanPutsTakeScriptBooleans) {
  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  SIPHandle root = TransactionOf(account);
  root->settings.Options = 1;  // hold without re-INVITEs
  // This call is not registered with the voice engine. Focus and hold are checked on the
  // transaction's own fields.
  SIPHandle c = SIPNewTransactionBasedOn(root, SIPHandle(), SIPHandle());
  c->typeCode = 4;
  SIPCopy(c->msg.to.tag, "peer");
  SIPCopy(c->msg.from.tag, "me");
  SIPCreateDialog(c);
  CQORDispatchEx* call = QORSIP::CreateForTransaction(window_, c);
  // Builds what script passes for a boolean. VARIANT_TRUE is -1, while the fields below must hold
  // 1, so the put has to convert the value and not just copy it.
  auto boolean = [](bool on) {
    VARIANT x;
    VariantInit(&x);
    x.vt = VT_BOOL;
    x.boolVal = on ? VARIANT_TRUE : VARIANT_FALSE;
    return x;
  };
  Put(call, 121, boolean(true));
  EXPECT_EQ(1, c->call.focus);
  Put(call, 161, boolean(true));
  EXPECT_EQ(1, c->call.userHold);
  EXPECT_EQ(1, c->localHold);
  // Ending the user hold also clears localHold. The call still has the focus from the first put,
  // so nothing else keeps it held.
  Put(call, 161, boolean(false));
  EXPECT_EQ(0, c->call.userHold);
  EXPECT_EQ(0, c->localHold);
  Put(call, 121, boolean(false));
  EXPECT_EQ(0, c->call.focus);
  // Any non-zero number is reduced to 1: the 2 must not reach the field.
  Put(call, 121, VInt(2));
  EXPECT_EQ(1, c->call.focus);
  call->Release();
  SIPRemoveTransactionDialogs(c);
  account->Release();
}

}  // namespace
