// The document engine end to end: a document on the test thread with the
// virtual clock, a recording site, and helpers that pump the thread's
// messages so timers run.
#pragma once
#include <plat/behavior.h>
#include <plat/browser.h>
#include <plat/testing/clock.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace browser_test {

inline std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// The "id" of the element a behaviour site stands for; "?" when it has none.
inline std::string SiteElementId(IElementBehaviorSite* site) {
  IHTMLElement* element = nullptr;
  if (FAILED(site->GetElement(&element)) || !element) return "?";
  LPOLESTR names[1] = {const_cast<LPOLESTR>(u"id")};
  DISPID id = 0;
  std::string text = "?";
  if (SUCCEEDED(element->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT v;
    VariantInit(&v);
    if (SUCCEEDED(element->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr)) &&
        v.vt == VT_BSTR)
      text = Narrow(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)));
    VariantClear(&v);
  }
  element->Release();
  return text;
}

// An object property of a dispatch object (the reference moves to the
// caller), or null when it has none or it is not an object.
inline IDispatch* ObjectProperty(IDispatch* d, const char16_t* name) {
  DISPID id = 0;
  LPOLESTR n = const_cast<LPOLESTR>(name);
  if (!d || FAILED(d->GetIDsOfNames(IID_NULL, &n, 1, 0, &id))) return nullptr;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT r;
  VariantInit(&r);
  if (FAILED(d->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr)) || r.vt != VT_DISPATCH) {
    VariantClear(&r);
    return nullptr;
  }
  return r.pdispVal;
}

class TestSite : public plat::browser::DocumentSite {
 public:
  int ShowMessage(const std::u16string& text, UINT type) override {
    messages.push_back(Narrow(text) + "/" + std::to_string(type));
    return answer;
  }
  IDispatch* GetExternal() override {
    ++externalAsked;
    if (external) external->AddRef();
    return external;
  }
  bool OnScriptError(const plat::browser::ScriptError& e) override {
    errors.push_back(Narrow(e.message) + "@" + std::to_string(e.line));
    return keepRunning;
  }
  void OnNavigate(const std::u16string& url) override { navigations.push_back(Narrow(url)); }
  std::u16string UserAgent() override { return userAgent; }
  std::vector<std::string> messages;
  std::vector<std::string> errors;
  std::vector<std::string> navigations;
  std::u16string userAgent;
  int answer = 1;
  bool keepRunning = true;
  int externalAsked = 0;
  IDispatch* external = nullptr;
};

class BrowserHarness {
 public:
  BrowserHarness() : doc(&site) {}
  void Load(const std::u16string& html) { doc.LoadText(html, u"qor://test/page.htm"); }
  // Runs posted work and due timers until nothing is left to do now.
  void RunUntilIdle() {
    MSG m;
    for (int guard = 0; guard < 100000 && PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE); ++guard) DispatchMessageA(&m);
  }
  // Moves the virtual clock in 10 ms steps (the timer resolution), running
  // what falls due at each step, as a thread that keeps pumping would.
  void Advance(uint64_t ms) {
    RunUntilIdle();
    for (uint64_t done = 0; done < ms; done += 10) {
      clock.Advance(ms - done < 10 ? ms - done : 10);
      RunUntilIdle();
    }
  }
  // Evaluates global code: the value as text, or "error:<message>".
  std::string Eval(const std::u16string& js) {
    VARIANT r;
    EXCEPINFO ei;
    std::memset(&ei, 0, sizeof ei);
    const HRESULT hr = doc.Eval(js, &r, &ei);
    std::string out;
    if (FAILED(hr)) {
      out = "error:" + (ei.bstrDescription ? Narrow(std::u16string(ei.bstrDescription, SysStringLen(ei.bstrDescription)))
                                           : std::to_string(hr));
    } else if (r.vt == VT_EMPTY) {
      out = "undefined";
    } else if (r.vt == VT_NULL) {
      out = "null";
    } else if (r.vt == VT_BOOL) {
      out = r.boolVal ? "true" : "false";
    } else {
      VARIANT t;
      VariantInit(&t);
      if (SUCCEEDED(VariantChangeType(&t, &r, 0, VT_BSTR)) && t.bstrVal)
        out = Narrow(std::u16string(t.bstrVal, SysStringLen(t.bstrVal)));
      VariantClear(&t);
    }
    VariantClear(&r);
    SysFreeString(ei.bstrDescription);
    SysFreeString(ei.bstrSource);
    SysFreeString(ei.bstrHelpFile);
    return out;
  }
  std::vector<std::string> ScriptErrors() const {
    std::vector<std::string> out;
    for (const auto& e : doc.Errors()) out.push_back(Narrow(e.message) + "@" + std::to_string(e.line));
    return out;
  }

  plat::testing::VirtualClock clock;
  TestSite site;
  plat::browser::Document doc;
};

}  // namespace browser_test
