// Recording fakes of the document engine's page objects, for unit tests of
// code that drives documents (script injection, the browser site, containers):
// a document, its window, elements and event objects. Each is an IDispatchEx
// answering by member name the way the engine's objects do; each records the
// puts and calls made on it, in order, and answers what the test set.
#pragma once
#include <plat/ole.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace browser_fakes {

// Text of a VARIANT for call logs: "I4:5", "BSTR:x", "BOOL:true", "NULL",
// "EMPTY", "R8:1.5", "DISPATCH:<class>" (a fake) or "DISPATCH".
std::string Describe(const VARIANT& v);
std::string Narrow(const std::u16string& s);

class FakeDispatch;

// A call on a fake: the arguments in script order (by-reference values
// followed), the result to fill, and the object called.
struct FakeCall {
  FakeDispatch& self;
  std::vector<const VARIANT*> args;
  VARIANT* result;
  const VARIANT* Arg(size_t i) const { return i < args.size() ? args[i] : nullptr; }
  std::u16string Text(size_t i) const;
  LONG Long(size_t i, LONG fallback = 0) const;
};
using FakeMethod = std::function<HRESULT(FakeCall& call)>;
using FakeGetter = std::function<void(VARIANT* out)>;

// The common base: named properties (stored values or getters), methods,
// expandos made by fdexNameEnsure, and the call log. Heap objects with a
// reference count starting at 1.
class FakeDispatch : public IDispatchEx {
 public:
  explicit FakeDispatch(std::string className);
  FakeDispatch(const FakeDispatch&) = delete;
  FakeDispatch& operator=(const FakeDispatch&) = delete;

  const std::string& ClassName() const { return class_; }

  // Stored property values (a copy is kept; objects are AddRef'd).
  void Set(const std::u16string& name, const VARIANT& value);
  void SetText(const std::u16string& name, const std::u16string& text);
  void SetLong(const std::u16string& name, LONG value);
  void SetBool(const std::u16string& name, bool value);
  void SetObject(const std::u16string& name, IDispatch* object);  // null gives VT_NULL
  // A property computed at each get (for back links that must not own).
  void SetGetter(const std::u16string& name, FakeGetter getter);
  // A callable member.
  void SetMethod(const std::u16string& name, FakeMethod method);
  // Puts of this name fail with the result (and change nothing).
  void FailPut(const std::u16string& name, HRESULT hr);
  // The stored value (VT_EMPTY when none); the text form of it.
  VARIANT Value(const std::u16string& name) const;  // a copy the caller clears
  std::u16string Text(const std::u16string& name) const;
  bool Has(const std::u16string& name) const;

  // "put <name>=<value>" and "<name>(<arg>,...)" in order; gets are not recorded.
  std::vector<std::string> calls;
  // When set, every entry is also appended here as "<class>.<entry>".
  std::vector<std::string>* sharedLog = nullptr;
  ULONG refs() const { return refs_; }

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // IDispatch
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override;
  // IDispatchEx
  HRESULT GetDispID(BSTR name, DWORD flags, DISPID* id) override;
  HRESULT InvokeEx(DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                   IServiceProvider* caller) override;
  HRESULT DeleteMemberByName(BSTR name, DWORD flags) override;
  HRESULT DeleteMemberByDispID(DISPID id) override;
  HRESULT GetMemberProperties(DISPID id, DWORD fetchMask, DWORD* properties) override;
  HRESULT GetMemberName(DISPID id, BSTR* name) override;
  HRESULT GetNextDispID(DWORD flags, DISPID id, DISPID* next) override;
  HRESULT GetNameSpaceParent(IUnknown** parent) override;

 protected:
  virtual ~FakeDispatch();
  void Record(const std::string& entry);

 private:
  struct Member {
    std::u16string name;
    VARIANT value;
    FakeGetter getter;
    FakeMethod method;
    HRESULT putFailure = S_OK;
    bool deleted = false;
  };
  Member* Find(const std::u16string& name, bool caseSensitive);
  Member& Ensure(const std::u16string& name);
  const Member* FindConst(const std::u16string& name) const;

  std::string class_;
  std::vector<Member> members_;  // DISPID = index + 1000
  ULONG refs_ = 1;
};

class FakeHtmlDocument;

// An event object: settable fields (positions, button, keys, propertyName,
// the error fields); writes such as cancelBubble and returnValue are recorded
// and kept; expandos.
class FakeEventObj final : public FakeDispatch {
 public:
  FakeEventObj() : FakeDispatch("event") {}
};

// An element: tag, id, class, innerText, geometry and style texts as
// properties; an attribute bag (getAttribute flag 1: case-sensitive names);
// tree links; recorded setAttribute, focus, insertBefore, appendChild,
// addBehavior and fireEvent.
class FakeHtmlElement final : public FakeDispatch {
 public:
  FakeHtmlElement(FakeHtmlDocument* document, const std::u16string& tag);

  // The attribute bag, by written name.
  void SetAttribute(const std::u16string& name, const VARIANT& value);
  bool GetAttribute(const std::u16string& name, VARIANT* out, bool caseSensitive) const;
  // Links the child at the end of this element's children (no log entry).
  void AddChild(FakeHtmlElement* child);
  FakeHtmlElement* Parent() const { return parent_; }
  const std::vector<FakeHtmlElement*>& Children() const { return children_; }
  // The style and currentStyle objects (their properties are the texts).
  FakeDispatch* Style() const { return style_; }
  FakeDispatch* CurrentStyle() const { return currentStyle_; }
  void Detach();  // drops the links to the document

  // fireEvent(name, event): runs this with the event object (a new one when
  // the caller gave none), then answers fireResult.
  std::function<void(const std::u16string& name, FakeDispatch* event)> onFireEvent;
  bool fireResult = true;
  // addBehavior(url, factory): answers the next cookie; runs this first when set.
  std::function<void(const std::u16string& url, const VARIANT* factory)> onAddBehavior;
  LONG nextBehaviorCookie = 1;

 private:
  ~FakeHtmlElement() override;
  bool Insert(FakeHtmlElement* child, FakeHtmlElement* before);
  struct Attribute {
    std::u16string name;
    VARIANT value;
  };
  FakeHtmlDocument* document_;
  FakeHtmlElement* parent_ = nullptr;
  std::vector<FakeHtmlElement*> children_;  // each holds a reference
  std::vector<Attribute> attributes_;
  FakeDispatch* style_;
  FakeDispatch* currentStyle_;
};

// The script window: document, event (the current event object, settable),
// external, name; execScript is recorded and runs onExecScript when set.
class FakeHtmlWindow final : public FakeDispatch {
 public:
  explicit FakeHtmlWindow(FakeHtmlDocument* document);
  void SetEvent(FakeDispatch* event);  // null: no current event
  // execScript(code, language): its answer (S_OK when unset).
  std::function<HRESULT(const std::u16string& code, const std::u16string& language, VARIANT* result)> onExecScript;
  void Detach() { document_ = nullptr; }

 private:
  FakeHtmlDocument* document_;
};

// A document with its window (parentWindow and Script) and a BODY; elements
// made by createElement belong to it; getElementById finds any element whose
// id property matches, in the order they were made.
class FakeHtmlDocument final : public FakeDispatch {
 public:
  explicit FakeHtmlDocument(const std::u16string& url = u"about:blank");
  FakeHtmlWindow* Window() const { return window_; }
  FakeHtmlElement* Body() const { return body_; }
  // A new element of the document (a reference for the caller); not logged.
  FakeHtmlElement* MakeElement(const std::u16string& tag);
  // Sends the log entries of the document, its window and its elements
  // (present and future) to the log as well.
  void ShareLog(std::vector<std::string>* log);
  // Elements made by createElement, in order.
  const std::vector<FakeHtmlElement*>& Created() const { return created_; }
  // Breaks the links between the document, its window and its elements;
  // call before the last Release.
  void Close();

 private:
  ~FakeHtmlDocument() override;
  friend class FakeHtmlElement;
  void Forget(FakeHtmlElement* element);
  FakeHtmlWindow* window_;
  FakeHtmlElement* body_;
  std::vector<FakeHtmlElement*> elements_;  // not owned
  std::vector<FakeHtmlElement*> created_;   // owned
};

}  // namespace browser_fakes
