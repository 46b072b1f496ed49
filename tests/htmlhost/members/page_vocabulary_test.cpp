// The include group, handle objects and the binary class as page script of a
// real container sees them, with the native answers behind them.
#include "tests/htmlhost/container_fixture.h"

#include "script/binary_object.h"
#include "script/handle_object.h"
#include "script/injection.h"
#include "script/qorhs.h"
#include "script/qorhs_include.h"

#include <plat/heap.h>

#include <string>
#include <vector>

namespace {

// A resource kind whose destruction the tests watch (the mixer kind: its
// subsystem installs no procedures in these tests).
constexpr LONG kWatchedKind = kQORHandleKindMixer;
// The destroy procedure is a plain function with no context argument, so it reaches the running
// test's list through this pointer. Null outside a test makes it record nothing.
std::vector<UINT_PTR>* g_destroyed = nullptr;
void WatchDestroy(QORHANDLE* record) {
  if (g_destroyed != nullptr) g_destroyed->push_back(record->nativeValue);
}

// Puts a recording destroy procedure in place of the mixer kind's own, so tests can see when a
// native resource is destroyed and how often. The helpers reach the page's external object, hand
// native objects to script and read a handle's share count.
class PageVocabularyTest : public BrowserContainerTest {
 protected:
  // The list is connected before the procedure is installed, so no destruction can be missed. The
  // old procedures are kept for tear-down.
  void SetUp() override {
    BrowserContainerTest::SetUp();
    g_destroyed = &destroyed_;
    QORHandleKindProcs procs;
    procs.destroy = WatchDestroy;
    previous_ = QORHandleSetKindProcs(kWatchedKind, procs);
  }
  // The old procedures go back before the list is disconnected and the base closes down, so a
  // handle that lives until then is no longer recorded in this test's list.
  void TearDown() override {
    QORHandleSetKindProcs(kWatchedKind, previous_);
    g_destroyed = nullptr;
    BrowserContainerTest::TearDown();
  }
  // The pointer is borrowed: no reference is added for the caller. Whoever uses it after the
  // container closes must call AddRef first.
  static CQORDispatchEx* External(HWND w) {
    SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
    return c.HasObject() ? c->external : nullptr;
  }
  // Makes the object a global of the page.
  static void PutGlobal(HWND w, const char16_t* name, IDispatch* object) {
    IDispatchEx* window = GetDocumentScriptDispatch(IBCGetWebBrowser(GetWindowContainer(w)));
    // This assertion leaves only the helper, not the calling test, which carries on without the
    // global.
    ASSERT_NE(window, nullptr);
    EXPECT_NE(QORGlobalAddObject(window, object, name), nullptr);
    window->Release();
  }
  // Adding zero reads the count without changing it. The local h does not show in the result: two
  // handle objects on one resource give 2.
  static LONG Count(CQORDispatchEx* handleObject) {
    SharedHandle<QORHANDLE> h;
    QORHandleOfObject(handleObject, &h);
    return QORHandleTableAddRef(0, nullptr, h);
  }

  // Native values in the order of their destruction; a value destroyed twice would appear twice.
  std::vector<UINT_PTR> destroyed_;
  QORHandleKindProcs previous_;
};

TEST_F(PageVocabularyTest, ObjectTypesAndIncludedScripts) {
  // The script counts its own runs, so the page can tell from one global whether an include ran,
  // and how many times.
  std::ofstream(dir_ + "/inc.js", std::ios::binary) << "var included = (typeof included == 'number' ? included : 0) + 1;\n";
  HWND w = Open(
      "<html><QOR:Initialize /><body><div id=anchor></div><script>\n"
      "var a = document.getElementById('anchor'), r = [];\n"
      "var values = [a, external, QORList, prompt, 5, 'x', {}, null, document, window];\n"
      "for (var i = 0; i < values.length; ++i) r.push(external.QORGetObjectType(values[i]));\n"
      "try { external.QORInclude('inc.js', 'JScript', 0); r.push('ran'); } catch (e) { r.push(e.number); }\n"
      "r.push(external.QORInclude('inc.js', 'JScript', 0, {}), typeof included);\n"
      "r.push(external.QORInclude('inc.js', 'JScript', 0, document), typeof included);\n"
      "r.push(external.QORInclude('inc.js', 'JScript', 0, a), included);\n"
      "r.push(a.previousSibling.tagName, a.previousSibling.src, a.previousSibling.type);\n"
      "r.push(external.QORInclude('inc.js', null, null, a), included);\n"
      "r.push(typeof external.QORGetObjectType);\n"
      "var trace = r.join(',');\n"
      "</script></body></html>");
  ASSERT_NE(w, nullptr);
  // Three arguments are a bad count and throw. An empty object or the document as anchor answers 2
  // and runs nothing, so included stays undefined. With the element the script runs before the
  // call returns, giving 0 and 1, and the new SCRIPT element stands just before the anchor. Null
  // language and flags work too and bring the count to 2.
  EXPECT_EQ(Global(w, u"trace"),
            "DHTML,QOR,QOR,QOR,UNKNOWN,UNKNOWN,UNKNOWN,UNKNOWN,UNKNOWN,UNKNOWN,"
            "-2147352562,2,undefined,2,undefined,0,1,SCRIPT,inc.js,text/jscript,0,2,function");

  // The names resolve to their DISPIDs; a property read is not a call.
  CQORDispatchEx* ext = External(w);
  ASSERT_NE(ext, nullptr);
  struct Name {
    const char16_t* name;
    DISPID id;
  } names[] = {{u"QORInclude", DISPID_QORHS_INCLUDE},
               {u"QORGetIdInfo", DISPID_QORHS_GETIDINFO},
               {u"QORGetObjectType", DISPID_QORHS_GETOBJECTTYPE}};
  for (const Name& n : names) {
    BSTR b = SysAllocString(n.name);
    DISPID id = 0;
    EXPECT_EQ(ext->GetDispID(b, fdexNameCaseSensitive, &id), S_OK) << Narrow(n.name);
    EXPECT_EQ(id, n.id) << Narrow(n.name);
    SysFreeString(b);
    EXPECT_EQ(Call(ext, n.id, {Int(1)}, DISPATCH_PROPERTYGET), DISP_E_MEMBERNOTFOUND) << Narrow(n.name);
  }
  // GetObjectType needs its one argument, and GetIdInfo refuses a second.
  EXPECT_EQ(Call(ext, DISPID_QORHS_GETOBJECTTYPE, {}), kBadCount);
  EXPECT_EQ(Call(ext, DISPID_QORHS_GETIDINFO, {Int(1), Int(2)}), kBadCount);
  // A closing container answers none of them.
  ext->AddRef();
  // The extra reference taken just before keeps the object alive while the window and its
  // container go. The call after it has a valid argument count, so the answer comes from the
  // closed state.
  DestroyWindow(w);
  EXPECT_EQ(Call(ext, DISPID_QORHS_GETOBJECTTYPE, {Int(1)}), DISP_E_MEMBERNOTFOUND);
  ext->Release();
}

TEST_F(PageVocabularyTest, InOperatorAnswersForMembersOfTheExternalObject) {
  // This page has no QOR:Initialize element, and the names are found on window.external all the
  // same.
  HWND w = Open(
      "<html><script>\n"
      "var names = ['QORGetVersion', 'QORGetIdInfo', 'QORValidateFSFileName', 'qorgetversion', 'NoSuchMember', ''];\n"
      "var r = [];\n"
      "for (var i = 0; i < names.length; ++i) r.push(names[i] in window.external);\n"
      "var trace = r.join(',');\n"
      "</script></html>");
  ASSERT_NE(w, nullptr);
  // Names compare with case: only the members themselves are in the object.
  EXPECT_EQ(Global(w, u"trace"), "true,true,true,false,false,false");
  DestroyWindow(w);
}

TEST_F(PageVocabularyTest, IncludeOfAMissingFileInsertsTheElementAndReportsNothingRun) {
  // The second value is true when no SCRIPT element stands before the anchor, whether something
  // else does or nothing at all.
  HWND w = Open(
      "<html><body><p id=anchor></p><script>\n"
      "var a = document.getElementById('anchor');\n"
      "var trace = [external.QORInclude('', 'JScript', 0, a), a.previousSibling == null ||\n"
      "             a.previousSibling.tagName != 'SCRIPT'].join(',');\n"
      "</script></body></html>");
  // An empty address inserts nothing.
  EXPECT_EQ(Global(w, u"trace"), "2,true");
  DestroyWindow(w);
}

// Two handle objects with the same kind, value and identity share one record, and a third with
// different ones gets its own. The test follows the count down to zero through native releases and
// the page's reference.
TEST_F(PageVocabularyTest, HandlesShareOneResourceUntilTheLastGoes) {
  HWND w = Open("<html><body></body></html>");
  ASSERT_NE(w, nullptr);
  SharedHandle<DispatchMemberTable> noTable;
  const LONG before = QORHandleTableCount();
  CQORDispatchEx* first = QORCreateHandleObject("Mixer A", 0, kWatchedKind, 0x1234, 77, noTable);
  CQORDispatchEx* second = QORCreateHandleObject(nullptr, 0, kWatchedKind, 0x1234, 77, noTable);
  CQORDispatchEx* other = QORCreateHandleObject(nullptr, 0, kWatchedKind, 0x9999, 78, noTable);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(other, nullptr);
  // Three objects but two records, because the first two share one.
  EXPECT_EQ(QORHandleTableCount(), before + 2);
  EXPECT_EQ(Count(first), 2);
  EXPECT_EQ(Count(second), 2);
  EXPECT_EQ(Count(other), 1);
  SharedHandle<QORHANDLE> named;
  FindNamedQORHandle("mixer a", &named);
  ASSERT_TRUE(named.HasObject());
  EXPECT_EQ(named.get()->identity, 77u);
  // Released early so that this variable keeps nothing alive and can take the second lookup after
  // the resource is gone.
  named.Release();

  PutGlobal(w, u"h", second);
  // h is the second object, made without a name, yet the answer says "Mixer A": the name belongs
  // to the shared record. The array starts with 0 for success, and values that are not handles
  // give an array holding only 2.
  EXPECT_EQ(Eval(w, u"var info = new VBArray(external.QORGetIdInfo(h)).toArray(); info.join('|')"),
            "0|17|Mixer A|");
  EXPECT_EQ(Eval(w, u"typeof info[1]"), "number");
  // A mixer's value is an address: script sees the identity instead.
  EXPECT_EQ(Eval(w, u"h.Id"), "77");
  EXPECT_EQ(Eval(w, u"new VBArray(external.QORGetIdInfo(5)).toArray().join('|')"), "2");
  EXPECT_EQ(Eval(w, u"new VBArray(external.QORGetIdInfo({})).toArray().join('|')"), "2");

  // The first release keeps the resource; the last destroys it, once.
  first->Release();
  EXPECT_TRUE(destroyed_.empty());
  EXPECT_EQ(Count(second), 1);
  EXPECT_EQ(Eval(w, u"h = null; 'dropped'"), "dropped");
  second->Release();
  // The page's own reference goes with its realm; until then the count holds.
  DestroyWindow(w);
  // Pumping lets pending messages run before the list is checked, since closing the page may leave
  // work queued.
  Pump();
  EXPECT_EQ(destroyed_, (std::vector<UINT_PTR>{0x1234}));
  FindNamedQORHandle("Mixer A", &named);
  EXPECT_FALSE(named.HasObject());
  other->Release();
  EXPECT_EQ(destroyed_, (std::vector<UINT_PTR>{0x1234, 0x9999}));
  // Back to the starting count, so neither record was left in the table.
  EXPECT_EQ(QORHandleTableCount(), before);
}

// Unlike a release, Close does not wait for the other holders: the resource goes although h2 still
// refers to it, and both objects then read as empty.
TEST_F(PageVocabularyTest, CloseDestroysAtOnceAndTheOtherHandleReadsEmpty) {
  HWND w = Open("<html><body></body></html>");
  ASSERT_NE(w, nullptr);
  SharedHandle<DispatchMemberTable> noTable;
  CQORDispatchEx* first = QORCreateHandleObject(nullptr, 0, kWatchedKind, 0x55, 90, noTable);
  CQORDispatchEx* second = QORCreateHandleObject(nullptr, 0, kWatchedKind, 0x55, 90, noTable);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  PutGlobal(w, u"h1", first);
  PutGlobal(w, u"h2", second);
  EXPECT_EQ(Eval(w, u"new VBArray(h1.Close()).toArray().join('|')"), "0");
  EXPECT_EQ(destroyed_, (std::vector<UINT_PTR>{0x55}));
  EXPECT_EQ(Eval(w, u"[typeof h2.Id, typeof h1.Id].join(',')"), "undefined,undefined");
  EXPECT_EQ(Eval(w, u"new VBArray(external.QORGetIdInfo(h2)).toArray().join('|')"), "2");
  // A later Close, or the last release, finds nothing more to destroy.
  EXPECT_EQ(Eval(w, u"new VBArray(h2.Close()).toArray().join('|')"), "0");
  // Cancel is a download's; a socket or mixer handle has none.
  EXPECT_EQ(Eval(w, u"try { h2.Cancel(); 'ran' } catch (e) { e.number }"), "-2147352573");
  // Close takes no arguments, so one is a bad count. Id cannot be written, and the attempt gives
  // -2147352573, which is DISP_E_MEMBERNOTFOUND.
  EXPECT_EQ(Eval(w, u"try { h2.Close(1); 'ran' } catch (e) { e.number }"), "-2147352562");
  EXPECT_EQ(Eval(w, u"try { h2.Id = 4; 'ran' } catch (e) { e.number }"), "-2147352573");
  // A handle object cannot be made with new.
  VARIANT r;
  VariantInit(&r);
  EXPECT_EQ(Call(first, DISPID_VALUE, {}, DISPATCH_CONSTRUCT, &r), DISP_E_EXCEPTION);
  first->Release();
  second->Release();
  DestroyWindow(w);
  Pump();
  // Still the single entry from Close: releasing both objects and closing the page destroyed
  // nothing a second time.
  EXPECT_EQ(destroyed_.size(), 1u);
}

TEST_F(PageVocabularyTest, BinaryObjects) {
  // Id reads as undefined, so b.Id() is a call on undefined and script raises a TypeError of its
  // own. The note property shows that each object keeps its own added members: c does not see what
  // was set on b.
  HWND w = Open(
      "<html><QOR:Initialize /><script>\n"
      "var r = [];\n"
      "try { new QORBinary(1); r.push('made'); } catch (e) { r.push(e.number); }\n"
      "var b = new QORBinary(), c = new QORBinary();\n"
      "r.push(typeof b.Id, b.Success, b.ErrorCode, external.QORGetObjectType(b));\n"
      "try { b.Id = 3; r.push('set'); } catch (e) { r.push(e.number); }\n"
      "try { b.Id(); r.push('called'); } catch (e) { r.push(e instanceof TypeError); }\n"
      "b.note = 'kept';\n"
      "r.push(b.note, typeof c.note);\n"
      "var trace = r.join(',');\n"
      "</script></html>");
  EXPECT_EQ(Global(w, u"trace"),
            "-2147352562,undefined,true,0,QOR,-2147352573,true,kept,undefined");
  // Natively: Id answers only a property read, empty.
  CQORDispatchEx* b = nullptr;
  {
    VARIANT v;
    ASSERT_EQ(ReadGlobal(w, u"b", &v), S_OK);
    // The conversion comes before VariantClear, which drops the variant's reference. The object
    // obtained here is released separately at the end of the test.
    b = QORVariantToDispatchEx(v);
    VariantClear(&v);
  }
  ASSERT_NE(b, nullptr);
  VARIANT r;
  VariantInit(&r);
  // A non-empty type is set beforehand so that VT_EMPTY after the call proves the property read
  // wrote the result, and was not just left over from VariantInit.
  r.vt = VT_I4;
  EXPECT_EQ(Call(b, DISPID_QORBINARY_ID, {}, DISPATCH_PROPERTYGET, &r), S_OK);
  EXPECT_EQ(r.vt, VT_EMPTY);
  EXPECT_EQ(Call(b, DISPID_QORBINARY_ID, {}, DISPATCH_METHOD, &r), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(Call(b, DISPID_QORBINARY_ID, {Int(1)}, DISPATCH_PROPERTYPUT, &r), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(Call(b, 7, {}, DISPATCH_PROPERTYGET, &r), DISP_E_MEMBERNOTFOUND);
  b->Release();
  DestroyWindow(w);
}

}  // namespace
