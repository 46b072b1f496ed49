// Script injection into documents and namespaces, and the directive prefixes.
#include "script/injection.h"

#include "core/text.h"
#include "core/list.h"
#include "core/variant.h"
#include "core/vars.h"

#include <plat/guids.h>
#include <plat/heap.h>

#include <cstring>
#include <vector>

namespace {

// Drives a document through late-bound automation calls and turns settings entries into script
// text. The small helpers resolve a name to its DISPID and then get, put or call it; the exported
// functions chain them, from an anchor or document to the window, the new element and its parent.
// A failing step ends the chain with a failure value. The namespace functions share PutNamespace,
// which creates a missing name, and both prefix builders share the list walk in Directives.
constexpr LCID kLcid = 1033;

// DISPID of a name through plain IDispatch, so any document implementation serves.
bool IdOf(IDispatch* obj, const WCHAR* name, DISPID* id) {
  LPOLESTR n = const_cast<LPOLESTR>(name);
  return obj && SUCCEEDED(obj->GetIDsOfNames(IID_NULL, &n, 1, kLcid, id));
}

bool GetProp(IDispatch* obj, const WCHAR* name, VARIANT* out) {
  VariantInit(out);
  DISPID id = 0;
  if (!IdOf(obj, name, &id)) return false;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  return SUCCEEDED(obj->Invoke(id, IID_NULL, kLcid, DISPATCH_PROPERTYGET, &none, out, nullptr, nullptr));
}

// Answers the object with a reference of its own, which the caller must release; a property that
// holds no object counts as missing.
IDispatch* GetObjectProp(IDispatch* obj, const WCHAR* name) {
  VARIANT v;
  if (!GetProp(obj, name, &v)) return nullptr;
  IDispatch* out = nullptr;
  if (v.vt == VT_DISPATCH && v.pdispVal) {
    out = v.pdispVal;
    out->AddRef();
  }
  VariantClear(&v);
  return out;
}

bool PutProp(IDispatch* obj, const WCHAR* name, const VARIANT& value) {
  DISPID id = 0;
  if (!IdOf(obj, name, &id)) return false;
  // A shallow copy: the value stays the caller's to clear.
  VARIANT arg = value;
  // Automation requires the new value of a put to be named DISPID_PROPERTYPUT, even as the single
  // argument.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS dp{&arg, &named, 1, 1};
  return SUCCEEDED(obj->Invoke(id, IID_NULL, kLcid, DISPATCH_PROPERTYPUT, &dp, nullptr, nullptr, nullptr));
}

bool PutText(IDispatch* obj, const WCHAR* name, const WCHAR* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text ? text : u"");
  const bool ok = PutProp(obj, name, v);
  VariantClear(&v);
  return ok;
}

// Calls a method with arguments in script order.
bool CallMethod(IDispatch* obj, const WCHAR* name, std::vector<VARIANT> args, VARIANT* result) {
  // Set before the first return, so callers may clear the result even after a failure.
  if (result) VariantInit(result);
  DISPID id = 0;
  if (!IdOf(obj, name, &id)) return false;
  // DISPPARAMS holds arguments last first: insertBefore(script, anchor) is passed with the anchor
  // at index 0.
  std::vector<VARIANT> rev(args.rbegin(), args.rend());
  DISPPARAMS dp{rev.data(), nullptr, static_cast<UINT>(rev.size()), 0};
  EXCEPINFO ei;
  std::memset(&ei, 0, sizeof ei);
  const HRESULT hr = obj->Invoke(id, IID_NULL, kLcid, DISPATCH_METHOD, &dp, result, &ei, nullptr);
  // The record was zeroed above and SysFreeString accepts null, so strings the callee left unset
  // do no harm.
  SysFreeString(ei.bstrDescription);
  SysFreeString(ei.bstrSource);
  SysFreeString(ei.bstrHelpFile);
  return SUCCEEDED(hr);
}

// Wraps the pointer without AddRef for the length of one call. Such a variant must not be cleared,
// or it would release a reference it never took.
VARIANT Borrowed(IDispatch* d) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = d;
  return v;
}

bool PutNamespace(IDispatchEx* ns, const WCHAR* name, VARIANT* value) {
  if (!ns || !name) return false;
  BSTR n = SysAllocString(name);
  DISPID id = 0;
  HRESULT hr = ns->GetDispID(n, fdexNameEnsure | fdexNameCaseSensitive, &id);
  SysFreeString(n);
  if (FAILED(hr)) return false;
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS dp{value, &named, 1, 1};
  hr = ns->InvokeEx(id, kLcid, DISPATCH_PROPERTYPUT, &dp, nullptr, nullptr, nullptr);
  return SUCCEEDED(hr);
}

// Walks the "compiler.directives.<kind>.<name>" entries with a value, in list order.
template <typename Piece>
LONG Directives(LLListHolder* defs, const char* kind, Piece piece) {
  if (!defs || !defs->list) return 0;
  const std::string prefix = std::string("compiler.directives.") + kind + ".";
  LLList* list = defs->list;
  for (LONG i = 0; i < LLListCount(list); ++i) {
    LLITEM* item = LLListGetItemRecord(list, i);
    const char* key = item ? static_cast<const char*>(item->data) : nullptr;
    const char* value = item ? static_cast<const char*>(item->param) : nullptr;
    // The match is case-sensitive. For kind cc, the key compiler.directives.cc.debug with value 1
    // passes on debug and 1.
    if (!key || !value || !value[0] || std::strncmp(key, prefix.c_str(), prefix.size()) != 0) continue;
    // Names longer than 512 characters are cut there.
    const std::string raw(key + prefix.size(), strnlen(key + prefix.size(), 512));
    if (raw.empty()) continue;
    char* text = StrDupEx(raw.c_str(), 0);
    if (!text) continue;
    LONG length = static_cast<LONG>(raw.size()), growth = 0;
    // Expansion may move the text to another block, so the returned pointer replaces the old one.
    // Only the name is expanded; the value goes out as stored.
    text = ExpandVariables(nullptr, text, &length, &growth, kExpandGrow);
    const std::string name = text ? text : "";
    HeapFree(GetProcessHeap(), 0, text);
    if (!name.empty()) piece(name, value);
  }
  return 1;
}

}  // namespace

LONG QORExecScript(BSTR code, IDispatch* document) {
  if (!code || SysStringLen(code) == 0 || !document) return 2;
  IDispatch* window = GetObjectProp(document, u"parentWindow");
  if (!window) return 2;
  VARIANT c, lang;
  VariantInit(&c);
  c.vt = VT_BSTR;
  c.bstrVal = code;  // borrowed
  VariantInit(&lang);
  lang.vt = VT_BSTR;
  lang.bstrVal = SysAllocString(u"JScript");
  VARIANT r;
  const bool ok = CallMethod(window, u"execScript", {c, lang}, &r);
  // CallMethod has initialised r on each path, so it can be cleared; c is left out because the
  // code string belongs to the caller.
  VariantClear(&r);
  VariantClear(&lang);
  window->Release();
  return ok ? 0 : 2;
}

LONG QORInjectScript(IDispatch* anchor, const WCHAR* text, const WCHAR* language, BOOL defer, DWORD flags) {
  if (!anchor) return 0;
  IDispatch* document = GetObjectProp(anchor, u"document");
  if (!document) return 0;
  VARIANT tag;
  VariantInit(&tag);
  tag.vt = VT_BSTR;
  tag.bstrVal = SysAllocString(u"SCRIPT");
  VARIANT made;
  const bool created = CallMethod(document, u"createElement", {tag}, &made);
  VariantClear(&tag);
  document->Release();
  if (!created || made.vt != VT_DISPATCH || !made.pdispVal) {
    VariantClear(&made);
    return 0;
  }
  IDispatch* script = made.pdispVal;
  bool ok = PutText(script, u"language", language);
  // With these two values the element's code runs on the window's error event instead of at load.
  if (ok && (flags & kInjectErrorHandler))
    ok = PutText(script, u"htmlFor", u"window") && PutText(script, u"event", u"onerror()");
  if (ok) {
    VARIANT d;
    VariantInit(&d);
    d.vt = VT_BOOL;
    d.boolVal = defer ? VARIANT_TRUE : VARIANT_FALSE;
    ok = PutProp(script, u"defer", d) && PutText(script, u"type", u"text/jscript");
  }
  // Inline wins if both flags are set; with neither, the element goes in without code.
  if (ok && (flags & kInjectInline))
    ok = PutText(script, u"text", text);
  else if (ok && (flags & kInjectSource))
    ok = PutText(script, u"src", text);
  LONG result = 0;
  if (ok) {
    IDispatch* parent = GetObjectProp(anchor, u"parentNode");
    if (parent) {
      VARIANT inserted;
      // Success needs the inserted node back as an object, not merely a call that did not fail.
      if (CallMethod(parent, u"insertBefore", {Borrowed(script), Borrowed(anchor)}, &inserted) &&
          inserted.vt == VT_DISPATCH && inserted.pdispVal)
        result = 1;
      VariantClear(&inserted);
      parent->Release();
    }
  }
  // Drops this function's reference; an inserted element lives on through its document.
  VariantClear(&made);
  return result;
}

LONG QORInjectDocumentScript(IDispatch* anchor, const WCHAR* scriptAddress, const WCHAR* language, BOOL defer,
                             HANDLE sourceContainer) {
  (void)sourceContainer;
  if (!anchor) return 0;
  IDispatch* document = GetObjectProp(anchor, u"document");
  if (!document) return 0;
  DISPID id = 0;
  // The name is only resolved here; nothing is called on the document.
  const bool html = IdOf(document, u"createElement", &id);  // an HTML document makes elements
  document->Release();
  if (!html) return 0;
  return QORInjectScript(anchor, scriptAddress, language, defer, kInjectSource);
}

// The bits are kept but read as unsigned, so -1 reaches script as 4294967295.
LONG QORGlobalAddInt(IDispatchEx* ns, const WCHAR* name, LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = static_cast<ULONG>(value);
  return PutNamespace(ns, name, &v) ? 1 : 0;
}

LONG QORGlobalAddString(IDispatchEx* ns, const WCHAR* name, const char* text) {
  VARIANT v;
  VariantInit(&v);
  if (!VariantFromString(text ? text : "", &v)) return 0;
  const bool ok = PutNamespace(ns, name, &v);
  VariantClear(&v);
  return ok ? 1 : 0;
}

void* QORGlobalAddObject(IDispatchEx* ns, IDispatch* object, const WCHAR* name) {
  VARIANT v;
  VariantInit(&v);
  if (object) {
    v.vt = VT_DISPATCH;
    v.pdispVal = object;
    // This reference belongs to v and goes with VariantClear; the pointer answered at the end
    // carries none of its own.
    object->AddRef();
  } else {
    v.vt = VT_NULL;
  }
  const bool ok = PutNamespace(ns, name, &v);
  VariantClear(&v);
  if (!ok) return nullptr;
  return object ? static_cast<void*>(object) : static_cast<void*>(ns);
}

LONG QORCompileVarDirectives(LLListHolder* defs, std::string* text) {
  if (!text) return 0;
  // Cleared before the list is checked, so an answer of 0 leaves no old text behind.
  text->clear();
  return Directives(defs, "var", [text](const std::string& name, const char* value) {
    *text += "var " + name + "=" + value + ";";
  });
}

LONG QORCompileCCDirectives(LLListHolder* defs, std::string* text) {
  if (!text) return 0;
  text->clear();
  return Directives(defs, "cc", [text](const std::string& name, const char* value) {
    // Separators stand only between pieces: a=1 and b=2 give @set a=1;@set b=2 with nothing after
    // the last.
    if (!text->empty()) *text += ";";
    *text += "@set " + name + "=" + value;
  });
}
