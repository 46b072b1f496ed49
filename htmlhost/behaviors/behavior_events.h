// Event sinks on document elements: the connect and disconnect operations
// every sink of the container uses, and the element sink of a behaviour,
// which turns the element's events into the behaviour's mouse and focus
// state, its own "onclick" (with protection against accidental clicks), and
// the re-reading of style properties that script changes.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>
#include <plat/webbrowser.h>

#include <atomic>
#include <string>

class CQORElementBehavior;

// Element event member ids.
inline constexpr DISPID kElementEventClick = -600;
inline constexpr DISPID kElementEventDblClick = -601;
inline constexpr DISPID kElementEventKeyDown = -602;
inline constexpr DISPID kElementEventKeyPress = -603;
inline constexpr DISPID kElementEventKeyUp = -604;
inline constexpr DISPID kElementEventMouseDown = -605;
inline constexpr DISPID kElementEventMouseMove = -606;
inline constexpr DISPID kElementEventMouseUp = -607;
inline constexpr DISPID kElementEventBlur = static_cast<DISPID>(0x80010000u);
inline constexpr DISPID kElementEventFocus = static_cast<DISPID>(0x80010001u);
inline constexpr DISPID kElementEventMouseOver = static_cast<DISPID>(0x80010008u);
inline constexpr DISPID kElementEventMouseOut = static_cast<DISPID>(0x80010009u);
inline constexpr DISPID kElementEventPropertyChange = static_cast<DISPID>(0x80010013u);
inline constexpr DISPID kElementEventSubmit = 1007;
inline constexpr DISPID kElementEventScroll = 1014;
inline constexpr DISPID kElementEventResize = 1016;
inline constexpr DISPID kElementEventMove = 1035;

// State-word bits.
inline constexpr DWORD kBehaviorStateDisabled = 0x10000000u;
inline constexpr DWORD kBehaviorStateFocused = 0x20000000u;

// The record every event sink of the container shares: its source (counted),
// its owner (counted), the connection cookie and the interface the source's
// connection point named. Invoke is the sink's own.
class CBaseEventSink : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;

  IDispatch* Source() const { return source_; }
  IUnknown* Owner() const { return owner_; }
  DWORD Cookie() const { return cookie_; }
  bool Connected() const { return cookie_ != 0; }

 protected:
  CBaseEventSink() = default;
  virtual ~CBaseEventSink();

 private:
  friend bool ConnectEventSink(IUnknown* owner, CBaseEventSink* sink, IDispatch* source);
  friend void DisconnectEventSink(CBaseEventSink* sink);
  std::atomic<LONG> refs_{1};
  IDispatch* source_ = nullptr;
  IUnknown* owner_ = nullptr;
  DWORD cookie_ = 0;
  IID iid_ = GUID_NULL;
};

// Keeps the source and the owner (a reference each), finds the source's
// connection point for its default source interface and advises the sink.
// A source without those interfaces stays unconnected (false).
bool ConnectEventSink(IUnknown* owner, CBaseEventSink* sink, IDispatch* source);
// Unadvises a held source and releases the source and the owner.
void DisconnectEventSink(CBaseEventSink* sink);

// The element sink of a behaviour. Invoke always answers S_OK.
class CBehaviorEventSink final : public CBaseEventSink {
 public:
  CBehaviorEventSink() = default;
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argError) override;

 private:
  ~CBehaviorEventSink() override = default;
};

// Cancels an event: cancelBubble true, returnValue false, and false in the
// result when there is one.
void CancelEventObject(IDispatch* event, VARIANT* result);

// Mouse movement over a skinned behaviour at (x, y) in its element: when a
// layer of the skin's current state record carries the hover flag (first 15
// layers), the layers are hit-tested in hover mode and each layer whose
// hover changed has its placement repainted through the paint site. True.
bool UpdateLayerHover(CQORElementBehavior* behavior, IDispatch* element, LONG x, LONG y);
// The name of the skin layer under the mouse (the skin's hot layer, when its
// index is above 0); empty otherwise.
std::string HotSkinLayerName(const CQORElementBehavior* behavior);
