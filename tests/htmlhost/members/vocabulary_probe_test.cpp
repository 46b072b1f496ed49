// The conformance probe over what a page of a container sees: the QORHS
// object, every class object of the vocabulary, the instances the classes
// make, handle objects and binary objects. Each class name resolves on its
// target; every member accepts the form it declares, except the departures
// pinned below.
#include "tests/htmlhost/container_fixture.h"

#include "htmlhost/renderer.h"

#include "tests/script/conformance_probe.h"
#include "script/handle_object.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using VocabularyProbe = BrowserContainerTest;

// The object a global of the page holds (one reference), or null.
CQORDispatchEx* GlobalObject(IDispatchEx* target, const char16_t* name) {
  BSTR b = SysAllocString(name);
  DISPID id = 0;
  CQORDispatchEx* out = nullptr;
  if (target->GetDispID(b, fdexNameCaseSensitive, &id) == S_OK) {
    VARIANT v;
    VariantInit(&v);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (target->InvokeEx(id, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr) == S_OK)
      out = QORVariantToDispatchEx(v);
    VariantClear(&v);
  }
  SysFreeString(b);
  return out;
}

TEST_F(VocabularyProbe, EveryObjectOfThePageAcceptsItsDeclaredForms) {
  HWND w = Open("<html><QOR:Initialize /><body></body></html>");
  ASSERT_NE(w, nullptr);
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  IDispatchEx* window = GetDocumentScriptDispatch(IBCGetWebBrowser(c));
  ASSERT_NE(window, nullptr);

  std::vector<Finding> findings;
  int probed = 0;
  // Every call carries the container's site, as the page's own calls do.
  IServiceProvider* site = static_cast<IServiceProvider*>(c->renderer);
  Probe("QORHS", c->external, findings, probed, site);

  const char16_t* const onWindow[] = {u"prompt", u"QORHSObjectScope", u"QORHSGlobal", u"QORGlobal"};
  const char16_t* const onScript[] = {
      u"echo",          u"QORRegKey",   u"QORHTTP",         u"QORPackage",    u"QORSystemService",
      u"QORSQLite",     u"QORThread",   u"QORBinary",       u"QORList",       u"QORBinaryList",
      u"QORINIFile",    u"QORDictionary", u"QORRadio",      u"QORMenu",       u"QORImageList",
      u"QORSIP",        u"QORSkiff",    u"QORNetworkMonitor", u"QORHostMonitor", u"QORHTTPServer",
      u"QORWebSocketServer"};
  std::vector<const char16_t*> classes(std::begin(onWindow), std::end(onWindow));
  classes.insert(classes.end(), std::begin(onScript), std::end(onScript));
  ASSERT_EQ(classes.size(), 25u);
  std::vector<std::string> missing;
  std::vector<std::string> made;
  for (const char16_t* name : classes) {
    // The page's window and its script global object are one realm here.
    CQORDispatchEx* cls = GlobalObject(window, name);
    if (cls == nullptr) {
      missing.push_back(Narrow(name));
      continue;
    }
    Probe(Narrow(name).c_str(), cls, findings, probed, site);
    // An instance where the class makes one (no arguments).
    VARIANT r;
    VariantInit(&r);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (cls->InvokeEx(DISPID_VALUE, 0x409, DISPATCH_CONSTRUCT, &none, &r, nullptr, nullptr) == S_OK) {
      if (CQORDispatchEx* instance = QORVariantToDispatchEx(r)) {
        made.push_back(Narrow(name));
        Probe((Narrow(name) + " instance").c_str(), instance, findings, probed, site);
        instance->Release();
      }
    }
    VariantClear(&r);
    cls->Release();
  }
  EXPECT_TRUE(missing.empty()) << missing.front();
  EXPECT_NE(std::find(made.begin(), made.end(), "QORBinary"), made.end());

  SharedHandle<DispatchMemberTable> noTable;
  CQORDispatchEx* download = QORCreateHandleObject(nullptr, 0, kQORHandleKindDownload, 0, 4001, noTable);
  CQORDispatchEx* socket = QORCreateHandleObject(nullptr, 0, kQORHandleKindSocket, 9, 9, noTable);
  ASSERT_NE(download, nullptr);
  ASSERT_NE(socket, nullptr);
  Probe("QORHandle (download)", download, findings, probed, site);
  Probe("QORHandle (socket)", socket, findings, probed, site);
  // The probe's calls check their arguments first: nothing was closed.
  VARIANT v;
  VariantInit(&v);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(socket->InvokeEx(DISPID_QORHANDLE_ID, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr), S_OK);
  EXPECT_EQ(v.vt, VT_UI4);
  download->Release();
  socket->Release();

  // Known departures, pinned so that any change shows: the two debug names
  // are registered but no group answers them; Define and Based are declared
  // by every object but only the container and scope objects' procedures
  // answer them (the calls here do carry the site); Cancel belongs
  // to downloads only; the result members answer calls as well as reads.
  std::set<std::string> known = {
      "QORHS.QORSetDebugMethod: declared callable, refuses calls",
      "QORHS.QORGetDebugMethod: declared callable, refuses calls",
      "QORHS.Define: declared callable, refuses calls",
      "QORHS.Based: declared readable, refuses reads",
      "QORBinary instance.Define: declared callable, refuses calls",
      "QORBinary instance.Based: declared readable, refuses reads",
      "QORBinary instance.Success: accepts both, not declared dual",
      "QORBinary instance.Error: accepts both, not declared dual",
      "QORBinary instance.ErrorCode: accepts both, not declared dual",
      "QORBinary instance.SystemErrorCode: accepts both, not declared dual",
      "QORBinary instance.ErrorDescription: accepts both, not declared dual",
      "QORHSGlobal instance.Define: declared callable, refuses calls",
      "QORHSGlobal instance.Based: declared readable, refuses reads",
      "QORHSGlobal instance.Success: accepts both, not declared dual",
      "QORHSGlobal instance.Error: accepts both, not declared dual",
      "QORHSGlobal instance.ErrorCode: accepts both, not declared dual",
      "QORHSGlobal instance.SystemErrorCode: accepts both, not declared dual",
      "QORHSGlobal instance.ErrorDescription: accepts both, not declared dual",
      "QORGlobal instance.Define: declared callable, refuses calls",
      "QORGlobal instance.Based: declared readable, refuses reads",
      "QORGlobal instance.Success: accepts both, not declared dual",
      "QORGlobal instance.Error: accepts both, not declared dual",
      "QORGlobal instance.ErrorCode: accepts both, not declared dual",
      "QORGlobal instance.SystemErrorCode: accepts both, not declared dual",
      "QORGlobal instance.ErrorDescription: accepts both, not declared dual",
      "QORHandle (download).Define: declared callable, refuses calls",
      "QORHandle (download).Based: declared readable, refuses reads",
      "QORHandle (socket).Define: declared callable, refuses calls",
      "QORHandle (socket).Based: declared readable, refuses reads",
      "QORHandle (socket).Cancel: declared callable, refuses calls",
  };
  // Instances of the data classes answer the same built-ins as binary
  // objects; the list members that only resolve refuse every call, and a
  // keyed list refuses adds whose key is no text or number.
  for (const char* object : {"QORList instance", "QORBinaryList instance", "QORSQLite instance"}) {
    const std::string o = object;
    known.insert(o + ".Define: declared callable, refuses calls");
    known.insert(o + ".Based: declared readable, refuses reads");
    for (const char* m : {"Success", "Error", "ErrorCode", "SystemErrorCode", "ErrorDescription"})
      known.insert(o + "." + m + ": accepts both, not declared dual");
  }
  // Skiff objects answer the result built-ins and Define for both forms.
  for (const char* m : {"Define", "Success", "Error", "ErrorCode", "SystemErrorCode", "ErrorDescription"})
    known.insert(std::string("QORSkiff instance.") + m + ": accepts both, not declared dual");
  for (const char* object : {"QORList instance", "QORBinaryList instance"}) {
    for (const char* m : {"Find", "Join", "IncRefCounter", "DecRefCounter", "RefCounter"})
      known.insert(std::string(object) + "." + m + ": declared callable, refuses calls");
  }
  for (const char* m : {"AddFirst", "AddLast", "AddToken", "Change", "Insert"})
    known.insert(std::string("QORBinaryList instance.") + m + ": declared callable, refuses calls");
  std::set<std::string> seen;
  for (const Finding& f : findings) {
    const std::string brief = f.object + "." + f.member + ": " + f.problem.substr(0, f.problem.find(" ("));
    seen.insert(brief);
    if (known.count(brief) == 0) ADD_FAILURE() << brief << f.problem.substr(f.problem.find(" ("));
  }
  for (const std::string& k : known) EXPECT_EQ(seen.count(k), 1u) << "no longer found: " << k;
  EXPECT_GE(probed, 30);  // the members above, with the built-ins each object answers
  window->Release();
  DestroyWindow(w);
}

}  // namespace
