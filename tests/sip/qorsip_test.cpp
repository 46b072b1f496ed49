// The QORSIP script object driven through IDispatchEx::InvokeEx, as page script drives it.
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
#include "htmlhost/browser_container.h"
#include "qorsip_fixture.h"
#include "script/variant_bridge.h"
#include "sip/sip_destroy.h"
#include "sip/sip_events.h"
#include "sip/sip_qorsip.h"
#include "sip/sip_state.h"
#include "sip_test_util.h"

using namespace qorsiptest;

namespace {

class QorsipTest : public QorsipObjectTest {
 protected:
  QorsipTest() : QorsipObjectTest("QorsipTestContainer") {}
};

// The forms each member is served as: M method, G get, P put.
const std::map<DISPID, std::string>& ServedForms() {
  // The table is built once, on first use. A DISPID that is absent here is expected to be unknown
  // to the object, so a new member has to be added or the sweep below fails.
  static const std::map<DISPID, std::string> forms = [] {
    std::map<DISPID, std::string> f;
    for (DISPID id : {3, 4, 10, 11, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 125, 165, 166, 200, 201, 55200})
      f[id] = "M";
    for (DISPID id : {1, 2, 5, 105, 106, 107, 108, 126, 127, 128, 129, 130, 131, 132, 133, 134, 135, 164, 139, 145,
                      148, 149, 150, 136, 137, 138, 140, 141})
      f[id] = "G";
    for (DISPID id : {115, 109, 110, 111, 112, 113, 114, 151, 152, 153, 167, 154, 155, 156, 158, 160, 162, 116, 117,
                      118, 119, 120, 123, 124, 161, 163, 121, 143, 159, 142, 144, 203, 204, 206, 205})
      f[id] = "GP";
    // 168, ReasonSIPError, can be written but not read. What it stores is read back through 131.
    f[168] = "P";
    return f;
  }();
  return forms;
}

// Refusals come in two kinds. An unknown DISPID, or a method used as a property, gives
// DISP_E_MEMBERNOTFOUND: reading 10 is such a case. A known property used in a form it lacks gives
// DISP_E_TYPEMISMATCH: writing 107 or calling it as a method are such cases.
TEST_F(QorsipTest, EveryDispidAndFlagCombination) {
  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  std::vector<DISPID> ids;
  // The sweep runs through the gaps as well, such as 6 to 9, and then takes 55200 together with
  // its unused neighbour 55201.
  for (DISPID id = 0; id <= 210; ++id) ids.push_back(id);
  ids.push_back(55200);
  ids.push_back(55201);
  const WORD kFlags[] = {DISPATCH_METHOD, DISPATCH_PROPERTYGET, DISPATCH_PROPERTYPUT};
  for (DISPID id : ids) {
    auto it = ServedForms().find(id);
    for (WORD flags : kFlags) {
      HRESULT expected;
      if (it == ServedForms().end()) {
        expected = DISP_E_MEMBERNOTFOUND;
      } else if (it->second == "M") {
        if (flags == DISPATCH_METHOD) continue;  // served: run by the member tests
        expected = DISP_E_MEMBERNOTFOUND;
      } else {
        const bool served = (flags == DISPATCH_PROPERTYGET && it->second.find('G') != std::string::npos) ||
                            (flags == DISPATCH_PROPERTYPUT && it->second.find('P') != std::string::npos);
        if (served) continue;
        expected = DISP_E_TYPEMISMATCH;
      }
      VARIANT r;
      VariantInit(&r);
      std::vector<VARIANT> args;
      // The put carries one value as a real one would, so a refusal is due to the form and not to
      // a missing argument.
      if (flags == DISPATCH_PROPERTYPUT) args.push_back(VInt(1));
      EXPECT_EQ(Call(account, id, flags, args, &r), expected) << "DISPID " << id << " flags " << flags;
      VariantClear(&r);
    }
  }
  // Names resolve to their DISPIDs; the doubly registered name once.
  const std::pair<const WCHAR*, DISPID> names[] = {{u"IsReplacement", 141}, {u"SetCodecs", 55200},
                                                   {u"ConnectionInfo", 145}, {u"ReasonSIPError", 168}};
  for (const auto& [name, want] : names) {
    DISPID id = 0;
    BSTR b = SysAllocString(name);
    EXPECT_EQ(account->GetDispID(b, fdexNameCaseSensitive, &id), S_OK);
    EXPECT_EQ(id, want);
    SysFreeString(b);
  }
  size_t count = 0;
  const QORSIPMember* members = QORSIPMembers(&count);
  int replacement = 0;
  // The member table holds two entries with id 141, yet the name lookup above gives a single
  // DISPID. Removing one entry changes this count.
  for (size_t i = 0; i < count; ++i) replacement += members[i].id == 141 ? 1 : 0;
  EXPECT_EQ(replacement, 2);
  account->Release();
}

TEST_F(QorsipTest, ConstructionForms) {
  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  EXPECT_TRUE(account->success());
  EXPECT_EQ(account->errorCode(), 0u);
  EXPECT_EQ(account->systemErrorCode(), 0xFFFFFFFFu);
  SIPHandle root = TransactionOf(account);
  ASSERT_TRUE(root);
  // An object made without arguments is an account: its transaction is based on no other. One made
  // from an account object is a call based on that account, as checked below.
  EXPECT_FALSE(root->basedOn);
  EXPECT_EQ(root->userHandled, 1);

  VARIANT arg;
  VariantInit(&arg);
  VariantSetDispatch(&arg, static_cast<IDispatchEx*>(account));
  CQORDispatchEx* call = Construct({arg});
  VariantClear(&arg);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(TransactionOf(call)->basedOn, root);
  // 106 gives an object for the base transaction. It need not be the same object as account, so
  // the transactions are compared and not the pointers.
  VARIANT based = Get(call, 106);
  CQORDispatchEx* b = QORVariantToDispatchEx(based);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(TransactionOf(b), root);
  b->Release();
  VariantClear(&based);

  // The count is taken before the failing constructions, to show that a refused argument leaves no
  // transaction behind. An argument that is not an object gives no object, and two arguments are
  // refused by their number.
  const LONG before = SIPAllocatedTransactions();
  EXPECT_EQ(Construct({VInt(5)}), nullptr);
  EXPECT_EQ(SIPAllocatedTransactions(), before);
  HRESULT hr = S_OK;
  EXPECT_EQ(Construct({VInt(1), VInt(2)}, &hr), nullptr);
  EXPECT_EQ(hr, DISP_E_BADPARAMCOUNT);
  call->Release();
  account->Release();
}

TEST_F(QorsipTest, ObjectsOfOneTransactionShareIdentityAndExpandos) {
  CQORDispatchEx* first = Construct({});
  ASSERT_NE(first, nullptr);
  SIPHandle h = TransactionOf(first);
  // No window is passed here, yet the new object must report the account's window as its owner.
  CQORDispatchEx* second = QORSIP::CreateForTransaction(nullptr, h);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->owner(), window_);
  VARIANT a = Get(first, 1), b = Get(second, 1);
  EXPECT_EQ(a.vt, VT_UI4);
  EXPECT_EQ(a.ulVal, b.ulVal);
  EXPECT_EQ(a.ulVal, h->serial);
  a = Get(first, 2);
  b = Get(second, 2);
  EXPECT_EQ(a.ulVal, b.ulVal);
  EXPECT_EQ(a.ulVal, h->weakId);
  // WeakId must not be the low half of the transaction's address, so script cannot take it for a
  // pointer.
  EXPECT_NE(static_cast<uintptr_t>(a.ulVal), reinterpret_cast<uintptr_t>(h.get()) & 0xFFFFFFFFu);

  BSTR name = SysAllocString(u"note");
  DISPID id1 = 0, id2 = 0;
  // fdexNameEnsure creates the name on the first object. The second lookup passes no flag and so
  // can find only a name that exists, which shows that both objects use one table.
  ASSERT_EQ(first->GetDispID(name, fdexNameEnsure, &id1), S_OK);
  Put(first, id1, VText(u"kept"));
  ASSERT_EQ(second->GetDispID(name, 0, &id2), S_OK);
  VARIANT v = Get(second, id2);
  EXPECT_EQ(Text(v), "kept");
  VariantClear(&v);
  SysFreeString(name);
  second->Release();
  first->Release();
}

// A call's shared table stays while the call lives (a later object of it
// sees the first one's expandos) and leaves with the call's end and its last
// object, in either order.
TEST_F(QorsipTest, EndedCallLeavesNoSharedTableBehind) {
  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  const SIPHandle root = TransactionOf(account);
  // Both counts are taken with the account alive, so its own table and object are part of the
  // baseline and only what the call adds shows up.
  const size_t sides = SIPScriptSideCount();
  const size_t objects = QORDispatchExLiveCount();
  for (bool destroyFirst : {false, true}) {
    SCOPED_TRACE(destroyFirst ? "ended before its last object" : "ended after its last object");
    // Each pass starts with a fresh call, so the table it finds cannot be left over from the pass
    // before.
    SIPHandle call = SIPNewTransactionBasedOn(root, SIPHandle(), SIPHandle());
    CQORDispatchEx* first = QORSIP::CreateForTransaction(window_, call);
    ASSERT_NE(first, nullptr);
    BSTR name = SysAllocString(u"note");
    DISPID id = 0;
    ASSERT_EQ(first->GetDispID(name, fdexNameEnsure, &id), S_OK);
    Put(first, id, VText(u"kept"));
    first->Release();
    // No object of the call is left at this point, but the call itself lives and keeps its table:
    // one more than the baseline.
    EXPECT_EQ(SIPScriptSideCount(), sides + 1);
    CQORDispatchEx* second = QORSIP::CreateForTransaction(window_, call);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(second->GetDispID(name, 0, &id), S_OK);
    VARIANT v = Get(second, id);
    EXPECT_EQ(Text(v), "kept");
    VariantClear(&v);
    SysFreeString(name);
    if (destroyFirst) {
      SIPDestroyTransaction(call);
      // The call has ended while second still uses the table, so it must stay. Releasing second
      // then removes it at once.
      EXPECT_EQ(SIPScriptSideCount(), sides + 1);
      second->Release();
    } else {
      second->Release();
      // Here the last object goes first and the living call keeps the table. Ending the call is
      // then not checked by itself, because the cleanup waits for another object.
      EXPECT_EQ(SIPScriptSideCount(), sides + 1);
      SIPDestroyTransaction(call);
      // The next object made or destroyed drops it.
      CQORDispatchEx* other = QORSIP::CreateForTransaction(window_, root);
      // other belongs to the account, whose table is already counted, so making it adds no table
      // that could hide the removal.
      ASSERT_NE(other, nullptr);
      other->Release();
    }
    EXPECT_EQ(SIPScriptSideCount(), sides);
    EXPECT_EQ(QORDispatchExLiveCount(), objects);
  }
  account->Release();
}

TEST_F(QorsipTest, AccountProperties) {
  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  SIPHandle root = TransactionOf(account);

  // Outer blanks and one pair of single or double quotes are removed, so a blank-padded \"bob\" in
  // quotes reads back as bob. Property 114 is the exception and keeps its quotes.
  struct TextCase {
    DISPID id;
    const WCHAR* in;
    const char* out;
  } texts[] = {
      {110, u"  \"bob\" ", "bob"},        {109, u"'Bob B'", "Bob B"},          {113, u"\"example.org\"", "example.org"},
      {155, u" \"10.0.0.1\"", "10.0.0.1"}, {156, u"'stun.example'", "stun.example"},
      {114, u"\"sip:proxy\"", "\"sip:proxy\""},
  };
  for (const TextCase& c : texts) {
    Put(account, c.id, VText(c.in));
    VARIANT v = Get(account, c.id);
    EXPECT_EQ(Text(v), c.out) << c.id;
    VariantClear(&v);
  }
  // User also set the authentication user; a later put keeps a different one.
  EXPECT_STREQ(root->settings.AuthenticationUser, "bob");
  // Setting User filled in the authentication user because none had been given. Setting 111
  // afterwards changes that one alone and leaves User as it was.
  Put(account, 111, VText(u"bob-auth"));
  EXPECT_STREQ(root->settings.AuthenticationUser, "bob-auth");
  EXPECT_STREQ(root->settings.User, "bob");

  // Texts are cut to their fields.
  std::u16string longText(500, u'x');
  Put(account, 155, VText(longText.c_str()));
  // A text of 500 characters is cut so that the terminating zero still fits in the field.
  EXPECT_EQ(strlen(root->settings.SDPIP), sizeof(root->settings.SDPIP) - 1);

  // 153 and 167 take milliseconds and keep whole seconds, with 6 as the least: 30000 becomes 30,
  // while 100 and 0 become 6. For 158 a small positive value is raised, 5 to 10, but 0 and -20
  // pass unchanged. The other rows read back what was written.
  struct IntCase {
    DISPID id;
    LONG in;
    LONG out;
  } ints[] = {{153, 30000, 30}, {153, 100, 6}, {167, 45000, 45}, {167, 0, 6},   {158, 5, 10},
              {158, 0, 0},      {158, -20, -20}, {158, 40, 40},   {151, 600, 600}, {124, 5070, 5070},
              {115, 2, 2},      {152, 3, 3},    {154, 96, 96},   {160, 15, 15},  {117, 4, 4},
              {118, 46, 46},    {119, 34, 34},  {120, 7, 7},     {123, 1, 1},    {162, 2, 2},
              {116, 1, 1}};
  for (const IntCase& c : ints) {
    Put(account, c.id, VInt(c.in));
    VARIANT v = Get(account, c.id);
    EXPECT_EQ(VariantToInt(v), c.out) << c.id << " " << c.in;
  }
  EXPECT_EQ(root->settings.CallingTimeout, 6);
  // The last write to 115 was 2, and it must have reached the transport and not just the settings.
  EXPECT_EQ(root->transport.kind, 2);

  // The password is stored but never read back.
  Put(account, 112, VText(u"s3cret"));
  EXPECT_STREQ(root->settings.Password(), "s3cret");
  // A new value replaces the old one whole; an empty one leaves no password.
  Put(account, 112, VText(u"p\u00e4ss"));
  EXPECT_STREQ(root->settings.Password(), "p\xc3\xa4ss");
  // The length counts UTF-8 bytes: the umlaut takes two, so four characters make 5. The stored
  // text is also shorter than the one before, so leftovers of the old value would show.
  EXPECT_EQ(root->settings.AuthenticationPassword.length, 5);
  Put(account, 112, VText(u""));
  EXPECT_STREQ(root->settings.Password(), "");
  // A password is stored again first, so the empty text read below shows that it is withheld and
  // not that none is set.
  Put(account, 112, VText(u"s3cret"));
  VARIANT pw = Get(account, 112);
  EXPECT_EQ(pw.vt, VT_BSTR);
  EXPECT_EQ(Text(pw), "");
  VariantClear(&pw);

  // A put on a call object changes its account.
  SIPHandle call = SIPNewTransactionBasedOn(root, SIPHandle(), SIPHandle());
  CQORDispatchEx* callObject = QORSIP::CreateForTransaction(nullptr, call);
  ASSERT_NE(callObject, nullptr);
  Put(callObject, 113, VText(u"call.example"));
  EXPECT_STREQ(root->settings.Domain, "call.example");
  // Only an account can listen. StartListener on a call object is refused with an error code as
  // its result, and the account's listener must not have been started by it.
  VARIANT code = Method(callObject, 10, {VInt(0)});
  EXPECT_EQ(VariantToInt(code), QORERROR_INVALIDARGUMENT);
  HANDLE listener = root->transport.listenerThread.load();
  // Both null and INVALID_HANDLE_VALUE stand for no running listener thread, so either is
  // accepted.
  EXPECT_TRUE(listener == nullptr || listener == INVALID_HANDLE_VALUE);
  callObject->Release();
  account->Release();
}

TEST_F(QorsipTest, ArgumentCountsAreCheckedFirst) {
  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  const std::pair<DISPID, int> counts[] = {{10, 1}, {11, 1}, {125, 2}, {40, 2}};
  for (const auto& [id, n] : counts) {
    // For a member taking two arguments this tries 0, 1 and 3. For one taking a single argument it
    // tries 0, 0 again and 2.
    for (int given : {0, n - 1, n + 1}) {
      if (given == n) continue;
      std::vector<VARIANT> args(static_cast<size_t>(given), VInt(1));
      // The result starts as 77 and must still be 77 afterwards: a call with the wrong number of
      // arguments is refused before it writes a result.
      VARIANT r = VInt(77);
      EXPECT_EQ(Call(account, id, DISPATCH_METHOD, args, &r), DISP_E_BADPARAMCOUNT) << id << " " << given;
      EXPECT_EQ(r.lVal, 77);
    }
  }
  account->Release();
}

TEST_F(QorsipTest, StatusTextAndLastError) {
  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  SIPHandle h = TransactionOf(account);
  // State and status bits together choose the text. Bit 4 gives finalized in the ready state but
  // not while calling, where the text stays proceeding. The top bit gives destroyed even for a
  // completed transaction.
  struct Case {
    int state;
    uint32_t status;
    const char* text;
  } cases[] = {{kSIPReady, 0, "idle"},          {kSIPCalling, 4, "proceeding"}, {kSIPProceeding, 0, "proceeding"},
               {kSIPCompleted, 0, "completed"}, {kSIPTerminated, 0, "completed"}, {kSIPReady, 2, "cancelled"},
               {kSIPReady, 1, "refused"},       {kSIPReady, 4, "finalized"},     {kSIPReady, 8, "redirected"},
               {kSIPReady, 16, "expired"},      {kSIPCompleted, 0x80000000u, "destroyed"}};
  for (const Case& c : cases) {
    // The fields are set directly, so each combination is reached without any network traffic.
    h->state = c.state;
    h->Status = c.status;
    VARIANT v = Get(account, 107);
    EXPECT_EQ(Text(v), c.text) << c.state << " " << c.status;
    VariantClear(&v);
  }
  h->Status = 0;
  h->LastError = 0;
  h->state = kSIPProceeding;
  // The error code is dropped while the transaction is still proceeding and kept once it is
  // completed: 486 reads back as 0 first and as 486 after the state changes.
  Put(account, 168, VInt(486));
  EXPECT_EQ(Get(account, 131).ulVal, 0u);
  h->state = kSIPCompleted;
  Put(account, 168, VInt(486));
  EXPECT_EQ(Get(account, 131).ulVal, 486u);
  account->Release();
}

TEST_F(QorsipTest, CloseTransactionLeavesAReadableObject) {
  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  SIPHandle h = TransactionOf(account);
  const uint32_t serial = h->serial;
  // The test gives up its own handle before the close, so the object has to answer from what it
  // holds itself. The serial was copied out beforehand for the comparison.
  h.reset();
  VARIANT r = Method(account, 3, {});
  EXPECT_EQ(VariantToInt(r), QORERROR_NOERROR);
  VARIANT alive = Get(account, 5);
  EXPECT_EQ(alive.vt, VT_BOOL);
  EXPECT_EQ(alive.boolVal, VARIANT_FALSE);
  // After CloseTransaction the object says it is not alive, but its Id can still be read and is
  // unchanged.
  EXPECT_EQ(Get(account, 1).ulVal, serial);
  account->Release();
}

TEST_F(QorsipTest, GoneTransactionAnswersWithoutResult) {
  SIPHandle h = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
  CQORDispatchEx* object = QORSIP::CreateForTransaction(window_, h);
  ASSERT_NE(object, nullptr);
  // With the keep undone and the handle dropped, the script object does not hold the transaction
  // alive, and its calls find nothing behind it.
  SIPUnkeepTransaction(h);
  h.reset();
  // Each read succeeds and leaves the caller's VARIANT as it was. Even 999, which is no member,
  // gives S_OK, so the missing transaction is noticed before the DISPID is looked at.
  for (DISPID id : {1, 107, 110, 999}) {
    VARIANT r = VInt(42);
    EXPECT_EQ(Call(object, id, DISPATCH_PROPERTYGET, {}, &r), S_OK) << id;
    EXPECT_EQ(r.vt, VT_I4);
    EXPECT_EQ(r.lVal, 42);
  }
  object->Release();
}

// The closing bit is set on the container for the length of the checks and cleared again before
// the account is released. While it is set, both a property read and a construction give
// DISP_E_EXCEPTION, and the result stays empty.
TEST_F(QorsipTest, UnusableContainerRefusesEveryCall) {
  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  (*owner_)->state.fetch_or(QORIBC_CLOSING);
  VARIANT r;
  VariantInit(&r);
  EXPECT_EQ(Call(account, 1, DISPATCH_PROPERTYGET, {}, &r), DISP_E_EXCEPTION);
  EXPECT_EQ(r.vt, VT_EMPTY);
  HRESULT hr = S_OK;
  EXPECT_EQ(Construct({}, &hr), nullptr);
  EXPECT_EQ(hr, DISP_E_EXCEPTION);
  (*owner_)->state.fetch_and(~QORIBC_CLOSING);
  account->Release();
}

TEST_F(QorsipTest, ConnectionInfoAndStatus) {
  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  SIPHandle h = TransactionOf(account);
  // Addresses and ports are written straight into the transaction, so the test needs no
  // connection. The listener and proxy values come from the transport, the contact values from the
  // settings.
  SIPCopy(h->transport.proxyAddressText, "192.0.2.1");
  h->transport.proxyPort = 5060;
  SIPCopy(h->transport.listenerAddress, "127.0.0.1");
  h->transport.listenerPort = 5070;
  // 256 is no valid part of an IPv4 address, so ContactIP must be 0, while ContactPort is still
  // reported as 5071.
  SIPCopy(h->settings.contactAddress, "256.1.1.1");
  h->settings.contactPort = 5071;
  h->transport.statusBits = 3;
  VARIANT info = Get(account, 145);
  CQORDispatchEx* ret = QORVariantToDispatchEx(info);
  ASSERT_NE(ret, nullptr);
  const std::pair<const WCHAR*, ULONG> want[] = {{u"ProxyIP", ParseIPv4Address("192.0.2.1")},
                                                 {u"ProxyPort", 5060},
                                                 {u"ListenerIP", ParseIPv4Address("127.0.0.1")},
                                                 {u"ListenerPort", 5070},
                                                 {u"ContactIP", 0},
                                                 {u"ContactPort", 5071}};
  for (const auto& [name, value] : want) {
    DISPID id = 0;
    BSTR b = SysAllocString(name);
    ASSERT_EQ(ret->GetDispID(b, fdexNameCaseSensitive, &id), S_OK);
    SysFreeString(b);
    VARIANT v = Get(ret, id);
    EXPECT_EQ(v.vt, VT_UI4);
    EXPECT_EQ(v.ulVal, value);
  }
  // This guards the comparison above: if parsing gave 0 for a good address too, ProxyIP would
  // match without proving anything.
  EXPECT_NE(ParseIPv4Address("192.0.2.1"), 0u);
  ret->Release();
  VariantClear(&info);
  VARIANT status = Get(account, 130);
  EXPECT_EQ(status.vt, VT_UI4);
  EXPECT_EQ(status.ulVal, 3u);
  account->Release();
}

TEST_F(QorsipTest, ProxyLocalPortTakesTheFirstFreePort) {
  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  // Hold a port so that a range of it alone has no free port.
  SOCKET held = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(ws::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int len = sizeof a;
  ASSERT_EQ(ws::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const LONG port = ntohs(a.sin_port);
  // A range of one taken port has nothing to offer: the result is 0 and no local port is stored.
  VARIANT r = Method(account, 125, {VInt(port), VInt(port)});
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 0);
  EXPECT_EQ(TransactionOf(account)->settings.localPort, 0);
  // The neighbour above is used, or the one below when the held port is 65535. The min and max in
  // the next call keep the range in ascending order either way, and the neighbour must be the port
  // chosen.
  const LONG next = port < 65535 ? port + 1 : port - 1;
  r = Method(account, 125, {VInt(std::min(port, next)), VInt(std::max(port, next))});
  EXPECT_EQ(r.lVal, next);
  EXPECT_EQ(TransactionOf(account)->settings.localPort, next);
  ws::closesocket(held);
  account->Release();
}

TEST_F(QorsipTest, SetPortRangeBelongsToTheObjectsOwnTransaction) {
  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  VARIANT base;
  VariantInit(&base);
  base.vt = VT_DISPATCH;
  base.pdispVal = static_cast<IDispatchEx*>(account);
  // The VARIANT is filled by hand, so the reference it stands for has to be added by hand too.
  account->AddRef();
  CQORDispatchEx* call = Construct({base});
  ASSERT_NE(call, nullptr);
  VARIANT first;
  VariantInit(&first);
  // The first port is given as text and the last as a number. Both must be accepted and stored as
  // numbers.
  VariantSetBSTR(&first, u"20000");
  VARIANT r = Method(call, 40, {first, VInt(20100)});
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, QORERROR_NOERROR);
  // The range is kept on the call and the account's stays 0 to 0. This differs from settings such
  // as the domain, which a call object passes on to its account.
  EXPECT_EQ(TransactionOf(call)->call.rtpFirst, 20000);
  EXPECT_EQ(TransactionOf(call)->call.rtpLast, 20100);
  EXPECT_EQ(TransactionOf(account)->call.rtpFirst, 0);
  EXPECT_EQ(TransactionOf(account)->call.rtpLast, 0);
  call->Release();
  account->Release();
}

// Records what reaches the container's script target.
struct RecordingTarget final : QORScriptTarget {
  std::vector<std::string> names;
  std::vector<std::vector<VARIANT>> calls;
  LONG InvokeEvent(const char* name, VARIANT* args, UINT count, DWORD) override {
    names.push_back(name);
    std::vector<VARIANT> copy(count);
    for (UINT i = 0; i < count; ++i) {
      VariantInit(&copy[i]);
      // VariantCopy duplicates strings and adds references, so the records stay usable after the
      // caller clears its arguments. It clears its destination first, which is why each slot is
      // initialised before.
      VariantCopy(&copy[i], &args[i]);
    }
    // Pushing the vector copies the raw structs, and the local one goes away without clearing
    // them. The stored copies are therefore the owners, and the destructor clears them.
    calls.push_back(copy);
    // An unusual value, so a test can tell that the target's own answer came back through
    // SIPInvokeEvent.
    return 7;
  }
  ~RecordingTarget() override {
    for (auto& c : calls)
      for (VARIANT& v : c) VariantClear(&v);
  }
};

TEST_F(QorsipTest, AccountEventsGoToTheContainersScriptTarget) {
  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  SIPHandle root = TransactionOf(account);
  ASSERT_TRUE(root->settings.container);
  // No script target yet: the event is not delivered.
  SIPEventArgs none;
  // With no target set the event gets the default answer QORACTION_IGNORE, not an error.
  EXPECT_EQ(SIPInvokeEvent(root, "!QOROnSIPLocalConnect", "", 0, none, 0x200), QORACTION_IGNORE);

  auto target = std::make_shared<RecordingTarget>();
  QORContainerSetScriptTarget(*owner_, target);
  SIPHandle gone = SIPNewTransactionBasedOn(root, SIPHandle(), SIPHandle());
  SIPEventArgs args;
  QORArgListAddUInt(&args, 42, 0);
  SIPEventArg text;
  text.kind = SIPEventArg::kText;
  text.text = "note";
  args.push_back(text);
  ArgListAddSIPObject(&args, gone, args.size());
  gone.reset();  // its object cannot be made any more: the entry adds nothing
  // Four arguments are expected: the account's object, the code 3, the number 42 and the text. The
  // leading exclamation mark is not part of the name the target receives.
  EXPECT_EQ(SIPInvokeEvent(root, "!QOROnSIPLocalConnect", "", 3, args, 0x200), 7);
  ASSERT_EQ(target->names.size(), 1u);
  EXPECT_EQ(target->names[0], "QOROnSIPLocalConnect");
  const std::vector<VARIANT>& got = target->calls[0];
  ASSERT_EQ(got.size(), 4u);
  CQORDispatchEx* first = QORVariantToDispatchEx(got[0]);
  ASSERT_NE(first, nullptr);
  // The event brings an object made for the occasion, so it is matched with the account by Id.
  EXPECT_EQ(Get(first, 1).ulVal, Get(account, 1).ulVal);
  EXPECT_EQ(first->owner(), window_);
  first->Release();
  EXPECT_EQ(got[1].vt, VT_UI4);
  EXPECT_EQ(got[1].ulVal, 3u);
  EXPECT_EQ(got[2].ulVal, 42u);
  EXPECT_EQ(Text(got[3]), "note");

  // A container that is closing takes no events.
  (*owner_)->state |= QORIBC_CLOSING;
  EXPECT_EQ(SIPInvokeEvent(root, "!QOROnSIPLocalConnect", "", 3, none, 0x200), QORACTION_IGNORE);
  (*owner_)->state &= ~QORIBC_CLOSING;
  // Still the one call from before: the event sent while the container was closing did not reach
  // the target.
  EXPECT_EQ(target->names.size(), 1u);
  QORContainerSetScriptTarget(*owner_, nullptr);
  Method(account, 4, {});
  account->Release();
}

// A call without devices of its own uses the container's default devices.
TEST_F(QorsipTest, AccountReadsTheContainersDefaultDevices) {
  CQORDispatchEx* account = Construct({});
  ASSERT_NE(account, nullptr);
  SIPHandle root = TransactionOf(account);
  ASSERT_TRUE(root->settings.container);
  // Both devices start as -1, meaning none chosen. True asks for the recording device and false
  // for the playout device, as the values 2 and 1 show below. They are set after the account was
  // made and still seen, so the account reads them from the container each time.
  EXPECT_EQ(-1, root->settings.container->DefaultAudioDevice(true));
  EXPECT_EQ(-1, root->settings.container->DefaultAudioDevice(false));
  (*owner_)->recordingDevice = 2;
  (*owner_)->playoutDevice = 1;
  EXPECT_EQ(2, root->settings.container->DefaultAudioDevice(true));
  EXPECT_EQ(1, root->settings.container->DefaultAudioDevice(false));
  Method(account, 4, {});
  account->Release();
}

}  // namespace
