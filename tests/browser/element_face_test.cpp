// Elements of a page answer IHTMLElement with a face that forwards to the
// element itself; documents and text nodes do not.
#include "browser/harness.h"

#include <plat/webbrowser.h>

#include <gtest/gtest.h>

#include <string>

using browser_test::BrowserHarness;

namespace {

// The object an expression gives (one reference), or null.
IDispatch* ObjectOf(BrowserHarness& h, const char16_t* code) {
  VARIANT r;
  VariantInit(&r);
  if (FAILED(h.doc.Eval(code, &r)) || r.vt != VT_DISPATCH || r.pdispVal == nullptr) {
    VariantClear(&r);
    return nullptr;
  }
  IDispatch* out = r.pdispVal;
  out->AddRef();
  VariantClear(&r);
  return out;
}

TEST(ElementFace, ElementsAnswerItAndStayThemselves) {
  BrowserHarness h;
  h.Load(u"<html><body><p id=a>text</p></body></html>");
  IDispatch* p = ObjectOf(h, u"document.getElementById('a')");
  ASSERT_NE(p, nullptr);
  IHTMLElement* element = nullptr;
  ASSERT_EQ(p->QueryInterface(IID_IHTMLElement, reinterpret_cast<void**>(&element)), S_OK);
  ASSERT_NE(element, nullptr);
  // One identity: the face's IUnknown is the element's.
  IUnknown* a = nullptr;
  IUnknown* b = nullptr;
  p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
  element->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
  EXPECT_EQ(a, b);
  a->Release();
  b->Release();
  // Calls through the face reach the element.
  LPOLESTR name = const_cast<LPOLESTR>(u"tagName");
  DISPID id = 0;
  ASSERT_EQ(element->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  VARIANT v;
  VariantInit(&v);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ASSERT_EQ(element->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr), S_OK);
  ASSERT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(v.bstrVal), u"P");
  VariantClear(&v);
  element->Release();
  p->Release();

  for (const char16_t* other : {u"document", u"document.getElementById('a').firstChild"}) {
    IDispatch* o = ObjectOf(h, other);
    ASSERT_NE(o, nullptr);
    IHTMLElement* none = reinterpret_cast<IHTMLElement*>(1);
    EXPECT_EQ(o->QueryInterface(IID_IHTMLElement, reinterpret_cast<void**>(&none)), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    o->Release();
  }
}

}  // namespace
