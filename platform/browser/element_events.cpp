// The connection point of document elements: sinks advised on an element's
// default event interface (HTMLElementEvents) receive the element's events
// as Invoke(member id, DISPATCH_METHOD) with the event object as the one
// argument, before the page's handlers of that element.
#include "platform/browser/dom.h"

#include <algorithm>

namespace plat::browser {

// One per element, made when first asked for. Its references are the
// element's: the faces live as long as the node.
class ElementEvents final : public IConnectionPointContainer, public IProvideClassInfo2, public IConnectionPoint {
 public:
  explicit ElementEvents(Node* owner) : owner_(owner) {}
  ~ElementEvents() { Drop(); }
  ElementEvents(const ElementEvents&) = delete;
  ElementEvents& operator=(const ElementEvents&) = delete;

  bool Query(REFIID riid, void** out) {
    if (riid == IID_IConnectionPointContainer) {
      *out = static_cast<IConnectionPointContainer*>(this);
    } else if (riid == IID_IProvideClassInfo || riid == IID_IProvideClassInfo2) {
      *out = static_cast<IProvideClassInfo2*>(this);
    } else {
      return false;
    }
    owner_->AddRef();
    return true;
  }

  // IUnknown, shared by the three faces.
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IConnectionPoint) {
      *out = static_cast<IConnectionPoint*>(this);
      owner_->AddRef();
      return S_OK;
    }
    return owner_->QueryInterface(riid, out);
  }
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }

  // IConnectionPointContainer
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override {
    if (points) *points = nullptr;
    return E_NOTIMPL;
  }
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
    if (!point) return E_POINTER;
    *point = nullptr;
    if (iid != DIID_HTMLElementEvents) return CONNECT_E_NOCONNECTION;
    *point = static_cast<IConnectionPoint*>(this);
    owner_->AddRef();
    return S_OK;
  }

  // IProvideClassInfo2
  HRESULT GetClassInfo(ITypeInfo** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetGUID(DWORD kind, GUID* guid) override {
    if (!guid) return E_POINTER;
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
      *guid = GUID_NULL;
      return E_INVALIDARG;
    }
    *guid = DIID_HTMLElementEvents;
    return S_OK;
  }

  // IConnectionPoint
  HRESULT GetConnectionInterface(IID* iid) override {
    if (!iid) return E_POINTER;
    *iid = DIID_HTMLElementEvents;
    return S_OK;
  }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override {
    if (!container) return E_POINTER;
    *container = static_cast<IConnectionPointContainer*>(this);
    owner_->AddRef();
    return S_OK;
  }
  // A closed document takes no new sinks: nothing would drop them.
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    if (!owner_->doc || owner_->doc->closed) return CONNECT_E_CANNOTCONNECT;
    IDispatch* d = nullptr;
    if (FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d))) || !d) return CONNECT_E_CANNOTCONNECT;
    *cookie = sinks_.Add(d);
    return S_OK;
  }
  HRESULT Unadvise(DWORD cookie) override { return sinks_.Remove(cookie); }
  HRESULT EnumConnections(IEnumConnections** connections) override {
    if (connections) *connections = nullptr;
    return E_NOTIMPL;
  }

  // Each sink advised when the event starts is called once, holding a
  // reference for the call; a sink removed meanwhile is still called.
  void Fire(DISPID id, EventObj* event) {
    if (sinks_.empty()) return;
    for (IDispatch* d : sinks_.Snapshot()) {
      VARIANT arg;
      arg.vt = VT_DISPATCH;
      arg.pdispVal = event;
      DISPPARAMS params{&arg, nullptr, 1, 0};
      VARIANT result;
      VariantInit(&result);
      d->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
      if (result.vt == VT_BOOL && result.boolVal == VARIANT_FALSE) {
        VARIANT no;
        SetBool(&no, false);
        event->SetField(u"returnValue", &no);
      }
      VariantClear(&result);
      d->Release();
    }
  }

  bool Advised() const { return !sinks_.empty(); }

  void Drop() { sinks_.Clear(); }

 private:
  Node* owner_;
  SinkList sinks_;
};

namespace {

// The member ids of the element events sinks receive; 0 for other types.
DISPID ElementEventMember(const std::u16string& type) {
  static const struct {
    const char16_t* type;
    DISPID id;
  } kMembers[] = {
      {u"click", -600},
      {u"dblclick", -601},
      {u"keydown", -602},
      {u"keypress", -603},
      {u"keyup", -604},
      {u"mousedown", -605},
      {u"mousemove", -606},
      {u"mouseup", -607},
      {u"blur", static_cast<DISPID>(0x80010000u)},
      {u"focus", static_cast<DISPID>(0x80010001u)},
      {u"mouseover", static_cast<DISPID>(0x80010008u)},
      {u"mouseout", static_cast<DISPID>(0x80010009u)},
      {u"propertychange", static_cast<DISPID>(0x80010013u)},
      {u"submit", 1007},
      {u"scroll", 1014},
      {u"resize", 1016},
      {u"move", 1035},
  };
  for (const auto& m : kMembers)
    if (type == m.type) return m.id;
  return 0;
}

}  // namespace

bool ElementEventsQuery(Node* element, REFIID riid, void** out) {
  if (!out) return false;
  if (riid != IID_IConnectionPointContainer && riid != IID_IProvideClassInfo && riid != IID_IProvideClassInfo2)
    return false;
  if (!element->sinkPoint) element->sinkPoint = new ElementEvents(element);
  return element->sinkPoint->Query(riid, out);
}

void ElementEventsFire(Node* element, const std::u16string& type, EventObj* event) {
  if (!element->sinkPoint || !event) return;
  const DISPID id = ElementEventMember(type);
  if (id != 0) element->sinkPoint->Fire(id, event);
}

void ElementEventsDrop(Node* element) {
  if (element->sinkPoint) element->sinkPoint->Drop();
}

bool ElementEventsAdvised(const Node* element) { return element->sinkPoint && element->sinkPoint->Advised(); }

void ElementEventsFree(Node* element) {
  delete element->sinkPoint;
  element->sinkPoint = nullptr;
}

}  // namespace plat::browser
