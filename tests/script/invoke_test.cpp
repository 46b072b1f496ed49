/*
 * Drives CQORDispatchEx objects through Invoke and InvokeEx to check which DISPIDs the object
 * answers itself, which it passes to its callback and which it refuses. Objects are made with
 * CQORDispatchEx::New from a name, a window, the callbacks Standard and Container, and a flag word
 * that changes which built-in members apply. Container notes the ids that reach it in g_reached,
 * and a log sink gathers lines in g_lines; the fixture empties both before a test. Where the
 * container matters, a FakeContainerSource ties a fake window to its settings, and a caller
 * context supplies the QORHS object that identifies the caller.
 */
#include "core/log.h"
#include "script/dispatch.h"
#include "script/return_data.h"
#include "script/variant_bridge.h"
#include "script_fakes.h"

#include <plat/errors.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace invoke_test {

// Name callback handed to New. It ignores the lookup flags and leaves the search to the shared
// member table of CQORDispatchEx.
HRESULT Standard(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

// A container-style callback: built-in members first, then its own; DISPID
// 50 throws, 51 fills the result and the exception texts before throwing.
std::vector<DISPID> g_reached;
HRESULT Container(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                  EXCEPINFO* ei, IServiceProvider* caller) {
  // Done before any exit, so an id without a branch below still answers S_OK with a valid VT_EMPTY
  // result.
  if (result) VariantInit(result);
  // While inCallback() is set, the call is a notice about the object itself and not a member
  // access. It must return before the push below, or g_reached would hold ids that no test asked
  // for.
  if (object->inCallback()) {
    if (object->inCallback() == QORDISPEX_CONSTRUCTING) QORRegisterEventMembers(object);
    return S_OK;
  }
  g_reached.push_back(id);
  // One id throws a standard exception and the other a plain int, so a guard that caught
  // std::exception alone would let the second one through.
  if (id == 50) throw std::runtime_error("member failed");
  if (id == 51) {
    VariantSetBSTR(result, u"half");
    ei->bstrDescription = SysAllocString(u"partial");
    ei->bstrSource = SysAllocString(u"source");
    throw 7;
  }
  // These ids come back from the callback to the shared implementation. The caller's service
  // provider goes along because the built-in members check who is calling.
  if (id >= DISPID_QOR_DEFINE && id <= DISPID_QOR_FIREEVENT)
    return QORInvokeBuiltinMember(caller, params, object, id, flags, result);
  return S_OK;
}

std::vector<std::string> g_lines;
// Copies the line, so the tests can read it after the logging call has returned.
void Sink(const char* line, void*) { g_lines.emplace_back(line); }

class InvokeTest : public ComFixture {
 protected:
  void SetUp() override {
    ComFixture::SetUp();
    g_reached.clear();
    g_lines.clear();
    previousSink_ = SetLogSink(Sink, nullptr, &previousContext_);
  }
  // Puts the old sink back first, so anything logged while the base fixture closes down no longer
  // lands in g_lines.
  void TearDown() override {
    SetLogSink(previousSink_, previousContext_);
    ComFixture::TearDown();
  }
  // Passes no DISPPARAMS, which a plain property read must accept. The caller owns the returned
  // VARIANT and has to clear it when it holds a string or an object.
  static VARIANT Get(CQORDispatchEx* o, DISPID id, HRESULT expected = S_OK) {
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(o->InvokeEx(id, 0, DISPATCH_PROPERTYGET, nullptr, &v, nullptr, nullptr), expected);
    return v;
  }
  // Sends the value as a property put with no result, exception or caller arguments, so the
  // members used through it must cope with all three being null.
  static HRESULT Put(CQORDispatchEx* o, DISPID id, VARIANT value) {
    Args a({value});
    return o->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, a.Put(), nullptr, nullptr, nullptr);
  }
  LogSink previousSink_ = nullptr;
  void* previousContext_ = nullptr;
};

TEST_F(InvokeTest, ResultStateModes) {
  struct Case {
    DWORD code, expected, mode;
    bool success;
    DWORD errorCode;
  };
  // Mode 1 succeeds when code and expected are equal, mode 2 when they differ; both report the
  // code itself, so 5/4 in mode 2 is a success with error code 5. Mode 4 reports its own codes: 0
  // for 1/1, and 2 for 0/1 and 1/0.
  const Case cases[] = {
      {5, 5, 1, true, 5},   {5, 4, 1, false, 5}, {0, 0, 1, true, 0},  {5, 4, 2, true, 5},
      {5, 5, 2, false, 5},  {1, 1, 4, true, 0},  {0, 1, 4, false, 2}, {1, 0, 4, false, 2},
      {7, 3, 3, false, 7},  // bit 0x1 decides when both are set
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.code << "/" << c.expected << " mode " << c.mode);
    CQORDispatchEx* r = QORCreateReturnObject(nullptr, c.code, c.expected, 0, c.mode);
    VARIANT s = Get(r, DISPID_QOR_SUCCESS);
    EXPECT_EQ(s.vt, VT_BOOL);
    EXPECT_EQ(s.boolVal, c.success ? VARIANT_TRUE : VARIANT_FALSE);
    // Error is the opposite of Success in each row, so script can test whichever it likes.
    VARIANT e = Get(r, DISPID_QOR_ERROR);
    EXPECT_EQ(e.boolVal, c.success ? VARIANT_FALSE : VARIANT_TRUE);
    VARIANT code = Get(r, DISPID_QOR_ERRORCODE);
    EXPECT_EQ(code.vt, VT_UI4);
    EXPECT_EQ(code.ulVal, c.errorCode);
    r->Release();
  }
  // A failed object starts with error code 2 and system code 1. SetSuccess then turns the flag and
  // also clears the error code; the system code is not checked afterwards.
  CQORDispatchEx* failed = QORCreateFailedReturnObject(nullptr);
  EXPECT_FALSE(failed->success());
  EXPECT_EQ(failed->errorCode(), 2u);
  EXPECT_EQ(failed->systemErrorCode(), 1u);
  CQORDispatchEx::SetSuccess(failed);
  EXPECT_TRUE(failed->success());
  EXPECT_EQ(failed->errorCode(), 0u);
  failed->Release();
  // A null object must be accepted; the check is that the call returns.
  CQORDispatchEx::SetSuccess(nullptr);
}

TEST_F(InvokeTest, ErrorDescriptionFollowsTheSystemErrorCode) {
  CQORDispatchEx* r = QORCreateReturnObject(nullptr, 0, 0, 2, QORRESULT_EQUAL);
  VARIANT d = Get(r, DISPID_QOR_ERRORDESCRIPTION);
  ASSERT_EQ(d.vt, VT_BSTR);
  // The expected text is fetched at run time from the same system table instead of being written
  // out here, so the test does not depend on its wording.
  const char* text = plat::SystemMessageText(2);
  ASSERT_NE(text, nullptr);
  std::string expected(text);
  EXPECT_EQ(std::u16string(d.bstrVal), std::u16string(expected.begin(), expected.end()));
  // Cleared before d is assigned again below, since copying over a VARIANT does not free the BSTR
  // it holds.
  VariantClear(&d);
  // An unknown code leaves the description as it was; -1 empties it.
  CQORDispatchEx::SetResultState(r, 0, 0, 0x7ABCDEF0, QORRESULT_EQUAL);
  EXPECT_EQ(std::string(r->errorDescription()), expected);
  CQORDispatchEx::SetResultState(r, 0, 0, static_cast<DWORD>(-1), QORRESULT_EQUAL);
  d = Get(r, DISPID_QOR_ERRORDESCRIPTION);
  EXPECT_EQ(std::u16string(d.bstrVal), u"");
  VariantClear(&d);
  r->Release();
}

TEST_F(InvokeTest, ResultPropertiesArePutAndRead) {
  CQORDispatchEx* r = QORCreateReturnObject(nullptr, 0, 0, 0, QORRESULT_EQUAL);
  // Success and Error are two views of one flag: putting Error to true makes Success read false.
  EXPECT_EQ(Put(r, DISPID_QOR_ERROR, VBool(true)), S_OK);
  VARIANT s = Get(r, DISPID_QOR_SUCCESS);
  EXPECT_EQ(s.boolVal, VARIANT_FALSE);
  // Values are converted on the way in: the text "yes" counts as true, and "107" below becomes the
  // number 107.
  EXPECT_EQ(Put(r, DISPID_QOR_SUCCESS, VStr(u"yes")), S_OK);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(Put(r, DISPID_QOR_ERRORCODE, VStr(u"107")), S_OK);
  EXPECT_EQ(r->errorCode(), 107u);
  // The codes are unsigned, so -1 is kept as 0xFFFFFFFF and not refused.
  EXPECT_EQ(Put(r, DISPID_QOR_SYSTEMERRORCODE, VInt(-1)), S_OK);
  EXPECT_EQ(r->systemErrorCode(), 0xFFFFFFFFu);
  EXPECT_EQ(Put(r, DISPID_QOR_ERRORDESCRIPTION, VStr(u"disk full")), S_OK);
  VARIANT d = Get(r, DISPID_QOR_ERRORDESCRIPTION);
  EXPECT_EQ(std::u16string(d.bstrVal), u"disk full");
  VariantClear(&d);
  // Without the result flag the same DISPIDs reach the callback.
  CQORDispatchEx* plain = CQORDispatchEx::New(u"P", nullptr, Standard, Container, 0x1);
  VARIANT v = Get(plain, DISPID_QOR_SUCCESS);
  EXPECT_EQ(v.vt, VT_EMPTY);
  // Container has no branch for this id, which explains the empty result; the entry here shows
  // that it was asked at all.
  EXPECT_EQ(g_reached, std::vector<DISPID>{DISPID_QOR_SUCCESS});
  plain->Release();
  r->Release();
}

TEST_F(InvokeTest, ReadyStateFiresTheHandlerOnChangeOnly) {
  RecordingFunction handler;
  // The answer is what the handler returns to the object, and SetReadyState reports it to its own
  // caller at the end of the test.
  handler.answer.vt = VT_BOOL;
  handler.answer.boolVal = VARIANT_TRUE;
  CQORDispatchEx* o = CQORDispatchEx::New(u"QORHTTP", nullptr, Standard, Container, 0x10001);
  // A put takes exactly one value. The read that follows shows that the refused call stored
  // nothing.
  Args two({VDisp(&handler), VInt(1)});
  EXPECT_EQ(o->InvokeEx(DISPID_QOR_ONREADYSTATECHANGE, 0, DISPATCH_PROPERTYPUT, two.Put(), nullptr, nullptr,
                        nullptr),
            DISP_E_BADPARAMCOUNT);
  VARIANT none = Get(o, DISPID_QOR_ONREADYSTATECHANGE);
  EXPECT_EQ(none.vt, VT_EMPTY);
  ASSERT_EQ(Put(o, DISPID_QOR_ONREADYSTATECHANGE, VDisp(&handler)), S_OK);
  VARIANT stored = Get(o, DISPID_QOR_ONREADYSTATECHANGE);
  ASSERT_EQ(stored.vt, VT_DISPATCH);
  EXPECT_EQ(stored.pdispVal, static_cast<IDispatch*>(&handler));
  VariantClear(&stored);

  EXPECT_EQ(Put(o, DISPID_QOR_READYSTATE, VInt(0)), S_OK);  // the value it has: nothing fires
  EXPECT_TRUE(handler.calls.empty());
  // The text "4" is converted before it is compared with the current state 0, so this counts as a
  // change and calls the handler once.
  EXPECT_EQ(Put(o, DISPID_QOR_READYSTATE, VStr(u"4")), S_OK);
  ASSERT_EQ(handler.calls.size(), 1u);
  ASSERT_EQ(handler.calls[0].size(), 1u);  // one argument: [extra, object]
  const VARIANT& arg = handler.calls[0][0];
  ASSERT_EQ(arg.vt, VT_ARRAY | VT_VARIANT);
  VARIANT* items = nullptr;
  // Locks the array while its items are read. It has to be unlocked again before the recorded
  // arguments are cleared, because a locked array cannot be destroyed.
  ASSERT_EQ(SafeArrayAccessData(arg.parray, reinterpret_cast<void**>(&items)), S_OK);
  EXPECT_EQ(arg.parray->rgsabound[0].cElements, 2u);
  EXPECT_EQ(items[0].vt, VT_UI4);
  // The first item is 0 for a state that was set by a property put.
  EXPECT_EQ(items[0].ulVal, 0u);
  EXPECT_EQ(items[1].vt, VT_DISPATCH);
  EXPECT_EQ(items[1].pdispVal, static_cast<IDispatch*>(o));
  SafeArrayUnaccessData(arg.parray);
  VARIANT state = Get(o, DISPID_QOR_READYSTATE);
  EXPECT_EQ(state.vt, VT_UI4);
  EXPECT_EQ(state.ulVal, 4u);
  // The same state again, this time as a number: it equals the stored 4, so the call count stays
  // at one.
  EXPECT_EQ(Put(o, DISPID_QOR_READYSTATE, VInt(4)), S_OK);
  EXPECT_EQ(handler.calls.size(), 1u);

  // The setter reports whether the handler answered true.
  EXPECT_TRUE(CQORDispatchEx::SetReadyState(5, o, 9));
  handler.answer.boolVal = VARIANT_FALSE;
  // The handler's answer does not veto the change: the state is already 6 on the next line, which
  // therefore makes no call.
  EXPECT_FALSE(CQORDispatchEx::SetReadyState(6, o, 9));
  EXPECT_TRUE(CQORDispatchEx::SetReadyState(6, o, 9));  // unchanged: true, no call
  // One call each for the changes to 4, 5 and 6.
  EXPECT_EQ(handler.calls.size(), 3u);
  for (auto& call : handler.calls)
    for (auto& v : call) VariantClear(&v);  // drop the object references before it goes
  handler.calls.clear();
  o->Release();
}

TEST_F(InvokeTest, BuiltinMembersNeedTheCallingContainer) {
  FakeContainerSource containers;
  const HWND window = FakeWindow(0x2001);
  ScriptContainerInfo info;
  info.id = 12;
  info.window = window;
  containers.containers.push_back({window, info});
  // Has no callback because it is never invoked. It serves as the script object that a caller from
  // this container can show.
  CQORDispatchEx* qorhs = CQORDispatchEx::New(u"QORHS", window, Standard, nullptr, 0x80001);
  FakeCallerContext caller;
  // The service is how a member learns which container is calling. The stranger offers none, so it
  // cannot be matched to the window.
  caller.SetService(SID_QORContainerScriptObject, static_cast<IDispatchEx*>(qorhs));
  FakeCallerContext stranger;

  CQORDispatchEx* o = CQORDispatchEx::New(u"QORIBC", window, Standard, Container, 0x10001);
  const DISPID builtins[] = {DISPID_QOR_DEFINE, DISPID_QOR_BASED, DISPID_QOR_REGISTEREVENT,
                             DISPID_QOR_ADDEVENTLISTENER, DISPID_QOR_REMOVEEVENTLISTENER, DISPID_QOR_FIREEVENT};
  for (DISPID id : builtins) {
    SCOPED_TRACE(id);
    Args one({VInt(1)});
    VARIANT r;
    // Invoke has no parameter for a service provider, so through it these members have no caller
    // to check and fail, just as they do for the stranger below.
    EXPECT_EQ(o->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, one.Method(), &r, nullptr, nullptr), DISP_E_EXCEPTION);
    EXPECT_EQ(o->InvokeEx(id, 0, DISPATCH_METHOD, one.Method(), &r, nullptr, &stranger), DISP_E_EXCEPTION);
  }

  VARIANT r;
  Args none;
  EXPECT_EQ(o->InvokeEx(DISPID_QOR_DEFINE, 0, DISPATCH_PROPERTYGET, none.Method(), &r, nullptr, &caller), S_OK);
  // Reading Based on an object that stands for no other one succeeds with VT_NULL. It cannot be
  // written, so the put below gives a type mismatch.
  EXPECT_EQ(o->InvokeEx(DISPID_QOR_BASED, 0, DISPATCH_PROPERTYGET, none.Method(), &r, nullptr, &caller), S_OK);
  EXPECT_EQ(r.vt, VT_NULL);
  Args based({VInt(1)});
  EXPECT_EQ(o->InvokeEx(DISPID_QOR_BASED, 0, DISPATCH_PROPERTYPUT, based.Put(), &r, nullptr, &caller),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(o->InvokeEx(DISPID_QOR_REGISTEREVENT, 0, DISPATCH_METHOD, none.Method(), &r, nullptr, &caller), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 0);

  // Listeners: ids from the registry; removing twice answers 104.
  RecordingFunction listener;
  Args add({VStr(u"ready"), VDisp(&listener)});
  ASSERT_EQ(o->InvokeEx(DISPID_QOR_ADDEVENTLISTENER, 0, DISPATCH_METHOD, add.Method(), &r, nullptr, &caller), S_OK);
  ASSERT_EQ(r.vt, VT_I4);
  const LONG listenerId = r.lVal;
  EXPECT_TRUE(QORIsMemberIdRange(listenerId));
  // A listener that is not an object is a normal failure, S_OK with id 0, whereas a wrong call
  // form or argument count below is answered with an error HRESULT.
  Args notObject({VStr(u"ready"), VInt(5)});
  ASSERT_EQ(o->InvokeEx(DISPID_QOR_ADDEVENTLISTENER, 0, DISPATCH_METHOD, notObject.Method(), &r, nullptr, &caller),
            S_OK);
  EXPECT_EQ(r.lVal, 0);
  EXPECT_EQ(o->InvokeEx(DISPID_QOR_ADDEVENTLISTENER, 0, DISPATCH_PROPERTYGET, add.Method(), &r, nullptr, &caller),
            DISP_E_TYPEMISMATCH);
  Args oneArg({VStr(u"ready")});
  EXPECT_EQ(o->InvokeEx(DISPID_QOR_ADDEVENTLISTENER, 0, DISPATCH_METHOD, oneArg.Method(), &r, nullptr, &caller),
            DISP_E_BADPARAMCOUNT);
  // Taken after the add, because the argument lists may hold references of their own. What counts
  // is the difference: removing the listener gives back exactly one.
  const long held = listener.refs.load();
  Args remove({VInt(listenerId)});
  ASSERT_EQ(o->InvokeEx(DISPID_QOR_REMOVEEVENTLISTENER, 0, DISPATCH_METHOD, remove.Method(), &r, nullptr, &caller),
            S_OK);
  EXPECT_EQ(r.lVal, 0);
  EXPECT_EQ(listener.refs.load(), held - 1);
  ASSERT_EQ(o->InvokeEx(DISPID_QOR_REMOVEEVENTLISTENER, 0, DISPATCH_METHOD, remove.Method(), &r, nullptr, &caller),
            S_OK);
  EXPECT_EQ(r.lVal, 104);

  // FireEvent takes 1 to 1024 arguments and answers S_OK whatever delivery gave.
  std::vector<VARIANT> many(1025);
  // Makes the elements valid VT_EMPTY values, as the array is handed over as arguments without
  // further filling.
  for (auto& v : many) VariantInit(&v);
  DISPPARAMS big{many.data(), nullptr, 1025, 0};
  EXPECT_EQ(o->InvokeEx(DISPID_QOR_FIREEVENT, 0, DISPATCH_METHOD, &big, &r, nullptr, &caller), DISP_E_BADPARAMCOUNT);
  // Lowers the count on the same array from one above the limit to the limit itself, so both sides
  // of the boundary are covered.
  big.cArgs = 1024;
  EXPECT_EQ(o->InvokeEx(DISPID_QOR_FIREEVENT, 0, DISPATCH_METHOD, &big, &r, nullptr, &caller), S_OK);
  EXPECT_EQ(o->InvokeEx(DISPID_QOR_FIREEVENT, 0, DISPATCH_METHOD, none.Method(), &r, nullptr, &caller),
            DISP_E_BADPARAMCOUNT);
  // Called directly with the same 1024 empty arguments, delivery answers 2, which shows that the
  // S_OK above does not mean that an event was delivered.
  EXPECT_EQ(QORIBCInvokeRegisteredObject(o, &big, &r), 2);
  o->Release();
  qorhs->Release();
}

TEST_F(InvokeTest, BasedAnswersTheObjectStoodFor) {
  FakeContainerSource containers;
  const HWND window = FakeWindow(0x2002);
  containers.containers.push_back({window, ScriptContainerInfo{}});
  CQORDispatchEx* qorhs = CQORDispatchEx::New(u"QORHS", window, Standard, nullptr, 0x80001);
  FakeCallerContext caller;
  caller.SetService(SID_QORContainerScriptObject, static_cast<IDispatchEx*>(qorhs));
  RecordingFunction wrapped;
  CQORDispatchEx* scope = CQORDispatchEx::New(u"QORHSObjectScope", window, Standard, Container, 0x1);
  // The object is kept as a cookie of the global interface table and not as a pointer. The table
  // holds the reference, and Based turns the cookie back into the object.
  scope->setBaseCookie(GITRegisterInterface(&wrapped));
  VARIANT r;
  Args none;
  ASSERT_EQ(scope->InvokeEx(DISPID_QOR_BASED, 0, DISPATCH_PROPERTYGET, none.Method(), &r, nullptr, &caller), S_OK);
  ASSERT_EQ(r.vt, VT_DISPATCH);
  EXPECT_EQ(r.pdispVal, static_cast<IDispatch*>(&wrapped));
  VariantClear(&r);
  scope->Release();
  // Only the test's own reference is left: releasing the scope must also have taken the object out
  // of the interface table.
  EXPECT_EQ(wrapped.refs.load(), 1);
  qorhs->Release();
}

TEST_F(InvokeTest, AmbientPropertiesNeedAContainer) {
  FakeContainerSource containers;
  const HWND window = FakeWindow(0x2003);
  ScriptContainerInfo info;
  // The download control value comes back unchanged from this record; the other ambient values are
  // checked against fixed answers.
  info.hasBrowserSettings = true;
  info.downloadControl = 0x70;
  containers.containers.push_back({window, info});
  CQORDispatchEx* o = CQORDispatchEx::New(u"QORList", window, Standard, Container, 0x10001);
  VARIANT ua = Get(o, DISPID_QOR_AMBIENT_USERAGENT);
  ASSERT_EQ(ua.vt, VT_BSTR);
  // Compares just the first 12 characters, since the rest of the user agent depends on the system.
  EXPECT_EQ(std::u16string(ua.bstrVal).substr(0, 12), u"Mozilla/5.0 ");
  VariantClear(&ua);
  VARIANT dl = Get(o, DISPID_QOR_AMBIENT_DLCONTROL);
  EXPECT_EQ(dl.vt, VT_I4);
  EXPECT_EQ(dl.lVal, 0x70);
  VARIANT offline = Get(o, DISPID_QOR_AMBIENT_OFFLINEIFNOTCONNECTED);
  EXPECT_EQ(offline.boolVal, VARIANT_FALSE);
  VARIANT silent = Get(o, DISPID_QOR_AMBIENT_SILENT);
  EXPECT_EQ(silent.boolVal, VARIANT_TRUE);
  // The object answered all four itself, so the entries checked further down come from the two
  // other objects alone.
  EXPECT_TRUE(g_reached.empty());

  // The QORHS object (0x80000) and objects without a container pass them on.
  CQORDispatchEx* qorhs = CQORDispatchEx::New(u"QORHS", window, Standard, Container, 0x80001);
  Get(qorhs, DISPID_QOR_AMBIENT_USERAGENT);
  // Its window is not in the container list, so there are no settings to answer from.
  CQORDispatchEx* orphan = CQORDispatchEx::New(u"QORList", FakeWindow(0x9999), Standard, Container, 0x10001);
  Get(orphan, DISPID_QOR_AMBIENT_SILENT);
  EXPECT_EQ(g_reached, (std::vector<DISPID>{DISPID_QOR_AMBIENT_USERAGENT, DISPID_QOR_AMBIENT_SILENT}));
  orphan->Release();
  qorhs->Release();
  o->Release();
}

TEST_F(InvokeTest, ExceptionsNeverLeaveInvoke) {
  CQORDispatchEx* o = CQORDispatchEx::New(u"QORList", nullptr, Standard, Container, 0x10001);
  VARIANT r;
  Args none;
  // Starts zeroed, so the null strings checked after DISPID 51 mean that the texts its callback
  // had set were freed and reset.
  EXCEPINFO ei{};
  EXPECT_EQ(o->InvokeEx(50, 0, DISPATCH_METHOD, none.Method(), &r, &ei, nullptr), DISP_E_EXCEPTION);
  EXPECT_EQ(o->InvokeEx(51, 0, DISPATCH_METHOD, none.Method(), &r, &ei, nullptr), DISP_E_EXCEPTION);
  EXPECT_EQ(r.vt, VT_EMPTY);  // the half-made result was freed
  EXPECT_EQ(ei.bstrDescription, nullptr);
  EXPECT_EQ(ei.bstrSource, nullptr);
  // Invoke needs the same guard as InvokeEx, and it must work without an EXCEPINFO to fill.
  EXPECT_EQ(o->Invoke(50, IID_NULL, 0, DISPATCH_METHOD, none.Method(), &r, nullptr, nullptr), DISP_E_EXCEPTION);
  // One line for each of the three calls that threw.
  ASSERT_EQ(g_lines.size(), 3u);
  EXPECT_NE(g_lines[0].find("!CQORDispatchEx::CommonInvoke: Unexpected exception..."), std::string::npos);
  o->Release();
}

TEST_F(InvokeTest, GlobalObjectRefusesObjectValuesFromOrdinaryContainers) {
  FakeContainerSource containers;
  const HWND ordinary = FakeWindow(0x3001), privileged = FakeWindow(0x3002);
  ScriptContainerInfo plain, special;
  // The state word is the one difference between the two containers, so it alone decides whether
  // objects may be stored.
  special.state = 0x800;
  containers.containers.push_back({ordinary, plain});
  containers.containers.push_back({privileged, special});
  RecordingFunction f;
  for (HWND window : {ordinary, privileged}) {
    CQORDispatchEx* g = CQORDispatchEx::New(u"QORHSGlobal", window, Standard, Container, 0x10001);
    DISPID id = 0;
    Bstr name(u"shared");
    ASSERT_EQ(g->GetDispID(name, fdexNameEnsure, &id), S_OK);
    // A plain number is accepted in both containers; the restriction concerns object values.
    EXPECT_EQ(Put(g, id, VInt(1)), S_OK);
    EXPECT_EQ(Put(g, id, VDisp(&f)), window == ordinary ? DISP_E_BADCALLEE : S_OK);
    // A refused put leaves a name that had a value, and adds no new one.
    EXPECT_EQ(g->GetDispID(name, 0, &id), S_OK);
    Bstr fresh(u"fresh");
    // The name is created before its value is put, so a refusal has to take it away again.
    // Otherwise the ordinary container would keep an empty entry, and the lookup below would
    // succeed.
    ASSERT_EQ(g->GetDispID(fresh, fdexNameEnsure, &id), S_OK);
    EXPECT_EQ(Put(g, id, VDisp(&f)), window == ordinary ? DISP_E_BADCALLEE : S_OK);
    EXPECT_EQ(g->GetDispID(fresh, 0, &id), window == ordinary ? DISP_E_UNKNOWNNAME : S_OK);
    g->Release();
  }
  // Both lines come from the ordinary container, one for each refused put. The privileged one logs
  // nothing.
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].rfind("QORGLOBAL - Bad Callee: ", 0), 0u) << g_lines[0];
  // Back to the test's own reference: the refused puts kept none, and releasing the global object
  // dropped those it had stored.
  EXPECT_EQ(f.refs.load(), 1);
}

TEST_F(InvokeTest, NoCallbackMeansNoMembers) {
  CQORDispatchEx* o = CQORDispatchEx::New(u"T", nullptr, Standard, nullptr, 0x10001);
  VARIANT r;
  // Even an id that result objects answer themselves is unknown here, as this object has neither
  // the result flag nor a callback to ask.
  EXPECT_EQ(o->InvokeEx(DISPID_QOR_SUCCESS, 0, DISPATCH_PROPERTYGET, nullptr, &r, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  o->Release();
}

}  // namespace invoke_test
