// Element behaviours: the behaviour types a page names through
// "behavior:url(#default#Name)", the factory the document asks for them, and
// the behaviour object attached to an element.
#pragma once
#include "core/sharedhandle.h"
#include "startup/skinrecord.h"
#include "ui/desktop_motion.h"

#include <plat/behavior.h>
#include <plat/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

struct QORBASECONTAINER;
class CQORBehavior;

// ---- behaviour types ----

// Type ids. "QORFrame" and "QORRollover" share one id.
enum : LONG {
  kBehaviorBase = 60000,
  kBehaviorDummy = 60001,
  kBehaviorContainer = 60002,
  kBehaviorWindowBackground = 60003,
  kBehaviorBkColor = 60004,
  kBehaviorText = 60005,
  kBehaviorFrame = 60006,
  kBehaviorButton = 60007,
  kBehaviorRadioButton = 60008,
  kBehaviorCheckBox = 60009,
  kBehaviorRoundRect = 600010,
  kBehaviorForm = 600013,
  kBehaviorAnimatedImage = 600014,
  kBehaviorImage = 600015,
  kBehaviorScrollBar = 600016,
  kBehaviorSnap = 600017,
  kBehaviorListView = 600018,
  kBehaviorTreeView = 600019,
  kBehaviorHeader = 600020,
  kBehaviorAudioMeter = 600021,
  kBehaviorAudioScope = 600022,
  kBehaviorParseInnerText = 600023,
  kBehaviorProgress = 600024,
  kBehaviorOverlayWindow = 600025,
};

// What a behaviour type paints and listens to.
struct BehaviorTypeInfo {
  const char* name;
  LONG typeId;
  LONG zOrder;        // painter z-order
  LONG painterFlags;  // painter flags reported to the document
  LONG eventMask;     // element events its sink handles; 0: no sink
  bool localOrigin;   // drawing origin at the element's top-left corner
  bool needsQor;      // served only in containers with the "qor" option
};

// Splits "Name#variant#more" into the name and the variant with every
// further '#' removed ("QORButton#big#x": "QORButton", "bigx").
void SplitBehaviorName(const WCHAR* full, std::string* name, std::u16string* variant);
// The type of a name (any case); null when the container does not serve it.
// Without the "qor" option only "QORDummy", "QORForm" and "QOROverlayWindow"
// are served.
const BehaviorTypeInfo* FindBehaviorType(const char* name, bool qorOption);
// Every type, in the factory's matching order.
const std::vector<BehaviorTypeInfo>& BehaviorTypes();

// ---- the behaviour object ----

// The behaviour object: its primary face is IElementBehavior; page script
// reaches its members through its IDispatchEx face.
class CQORElementBehavior final : public IElementBehavior, public IDispatchEx, public IElementBehaviorSubmit {
 public:
  CQORElementBehavior();
  CQORElementBehavior(const CQORElementBehavior&) = delete;
  CQORElementBehavior& operator=(const CQORElementBehavior&) = delete;

  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // Keeps the site and its object-model face; S_FALSE and nothing kept when
  // the container is no longer usable.
  HRESULT Init(IElementBehaviorSite* site) override;
  // 0 content ready, 1 document ready; others ignored. Always S_OK.
  HRESULT Notify(LONG event, VARIANT* value) override;
  HRESULT Detach() override;

  // Submission of the form this behaviour's element is in: a "QORForm"
  // behaviour (the submit span a form's hook adds) reports it to the
  // container's script as "QOROnWBFormSubmit", at most once in 2000 ms per
  // form; other types take no part. The submit data is not filled. S_OK.
  HRESULT GetSubmitInfo(IHTMLSubmitData* submitData) override;
  HRESULT Reset() override { return S_OK; }

  // Script members (names matched exactly).
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argError) override;
  HRESULT GetDispID(BSTR name, DWORD flags, DISPID* id) override;
  HRESULT InvokeEx(DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                   IServiceProvider* caller) override;
  HRESULT DeleteMemberByName(BSTR name, DWORD flags) override;
  HRESULT DeleteMemberByDispID(DISPID id) override;
  HRESULT GetMemberProperties(DISPID id, DWORD fetchMask, DWORD* properties) override;
  HRESULT GetMemberName(DISPID id, BSTR* name) override;
  HRESULT GetNextDispID(DWORD flags, DISPID id, DISPID* next) override;
  HRESULT GetNameSpaceParent(IUnknown** parent) override;

  // Set by the factory.
  void Configure(const BehaviorTypeInfo& type, const std::string& name, const std::u16string& variant,
                 const SharedHandle<QORBASECONTAINER>& container);

  // The registry id of a live behaviour (what attributes and script see).
  DWORD Id() const { return id_; }
  // The live behaviour of an id, with a reference; null for any other id.
  static CQORElementBehavior* FromId(DWORD id);
  // Live behaviours of the process.
  static LONG Instances();

  LONG TypeId() const { return typeId_; }
  LONG ZOrder() const { return zOrder_; }
  LONG PainterFlags() const { return painterFlags_; }
  // More painter flags; the document hears them when it asks the painter's
  // information again.
  void AddPainterFlags(LONG flags) { painterFlags_ |= flags; }
  LONG EventMask() const { return eventMask_; }
  bool LocalOrigin() const { return localOrigin_; }
  const std::string& Name() const { return name_; }
  const std::u16string& Variant() const { return variant_; }
  const SharedHandle<QORBASECONTAINER>& Container() const { return container_; }
  bool DocumentReady() const { return documentReady_; }
  bool StylesChanged() const { return stylesChanged_; }
  const std::string& ElementTag() const { return tag_; }
  const std::string& ElementId() const { return elementId_; }
  const std::string& DocumentUrl() const { return documentUrl_; }
  // The picture file of the behaviour's web image once it was downloaded
  // (empty before); the painter shows it in place of the web address. Read
  // and written on the container's UI thread.
  const std::string& ImagePath() const { return imagePath_; }
  void SetImagePath(const std::string& path) { imagePath_ = path; }
  // The Skiff class text the element's class style named at the type's
  // start ("" when none).
  const std::string& SkiffClassText() const { return skiffClassText_; }
  const std::vector<std::u16string>& RegisteredEvents() const { return events_; }
  LONG SnapCookie() const { return snapCookie_; }
  void SetSnapCookie(LONG cookie) { snapCookie_ = cookie; }
  LONG ForcedState() const { return forcedState_; }
  // A submit of this form behaviour's form: true when it is to be reported,
  // false within 2000 ms of the last reported one.
  bool TakeSubmit();
  bool Checked() const { return checked_; }
  void SetChecked(bool checked) { checked_ = checked; }
  // Reads "-qor-{variant}-z-order" (the scroll bar always has z-order 1); true
  // when the painter z-order changed. An unchanged text does nothing.
  bool ReadZOrder(IDispatch* element);
  // The element (one reference) while a site is held; null otherwise.
  IDispatch* Element() const;
  // The paint face of the site (one reference) while a site is held; null
  // otherwise or when the site has none.
  IHTMLPaintSite* PaintSite() const;
  // The window of the element's document (the container's browser window,
  // parent of the behaviour's windows), as the site gave it at Init.
  HWND BrowserWindow() const { return browserWindow_; }
  // The behaviour's own window: its hosted control or its child container's
  // host window; null when it has none.
  HWND Window() const;
  // Repaints the whole element through the paint site and, without erasing,
  // the behaviour's own window when it has one.
  void Invalidate();

  // What the type's start gave at content ready. The skinned types hold the
  // skin of the element's Skiff class, or an empty skin when no class was
  // found; the animated image holds its motion record.
  // What the element sink keeps: the state word (low 16 bits the mouse state
  // 0 normal, 1 over, 2 down; 0x10000000 disabled; 0x20000000 focused), the
  // hover and pressed flags, the flags its property changes re-read, the
  // click protection and the scroll-bar drag origin (-1: no drag).
  struct ElementEventState {
    DWORD stateWord = 0;
    bool hover = false;
    bool pressed = false;
    bool disabled = false;
    bool drawEnabled = true;
    bool blink = false;
    bool protectLatch = false;
    DWORD lastClickTick = 0;
    LONG dragX = -1;
    LONG dragY = -1;
  };
  ElementEventState& EventState() { return eventState_; }
  const ElementEventState& EventState() const { return eventState_; }
  // The snap link (htmlhost/behaviors/behavior_snap.cpp). On the snap behaviour of a
  // target: the owner's registry id, the linked flag (the layout runs only
  // while it is set), the target's padding, the owner's expansion, no-size
  // flag and position words. On the owner: the snap behaviour's id.
  struct SnapState {
    DWORD partner = 0;
    bool linked = false;
    int padding[4] = {0, 0, 0, 0};
    int expand[4] = {0, 0, 0, 0};
    bool noSize = false;
    std::string position[4] = {"a", "a", "a", "a"};
  };
  SnapState& Snap() { return snap_; }
  // Resizes made by autosize whose notification is still to come.
  void AddResizeSkip() { ++resizeSkips_; }
  LONG ResizeSkips() const { return resizeSkips_; }
  // The painter's resize notification: true (and one fewer to come) when
  // autosize caused it.
  bool TakeResizeSkip() {
    if (resizeSkips_ <= 0) return false;
    --resizeSkips_;
    return true;
  }
  // The site's object-model face (no reference); null after Detach.
  IElementBehaviorSiteOM* SiteOM() const { return siteOM_; }
  // Whether the element sink is connected.
  bool EventSinkConnected() const;
  // Runs the type's start again (a class change) and marks the styles
  // changed, repainting the element.
  void Restart(IDispatch* element);
  // Marks the styles changed: the painter's cached drawing goes and it reads
  // its styles again at its next pass, the element repaints, and a type
  // with settings above this layer reads them again (its restyle).
  void MarkStylesDirty();
  // The same, for a forced interface update.
  void ResetPaintCache();
  // Whether the behaviour stands in its container's behaviour list.
  bool Listed() const { return listEntry_ != nullptr; }
  // "QORParseInnerText": the inner text expanded again unless an expansion runs.
  void ReExpandInnerText(IDispatch* element) {
    if (innerTextBusy_) return;
    stylesChanged_ = true;
    ExpandInnerText(element);
  }
  void SetForcedState(LONG state) { forcedState_ = state; }
  // A submit of the element's form reported to the container's script as
  // "QOROnWBFormSubmit" with the form (null: none).
  void ReportSubmit(IDispatch* form);

  // State a type's start (above this layer) keeps with the behaviour: the
  // release runs once, at Detach or when replaced.
  void SetTypeState(void* state, void (*release)(void* state));
  // The level meter's level in percent: the painter shows it and the
  // element repaints.
  void SetMeterLevel(LONG level);
  // The audio scope's painter record (null for other types).
  struct ScopeState* PainterScope();
  // The state its type's start keeps (null: none).
  void* TypeState() const { return typeState_; }

  const SharedHandle<QORBASESKIN>& Skin() const { return skin_; }
  bool SkinClassFound() const { return skinClassFound_; }
  // The animated image's motion record: the painter's once it has one.
  MotionRecord* Motion() const;

 private:
  ~CQORElementBehavior();
  void ContentReady();
  void StartType(IDispatch* element);
  void ExpandInnerText(IDispatch* element);
  void DocumentReadyStart();
  void StartFormHook(IDispatch* form);
  HRESULT RegisterEventMember(const VARIANT* name, const VARIANT* options, VARIANT* result);
  HRESULT FireEventMember(const VARIANT* name, const VARIANT* data, VARIANT* result);

  std::atomic<LONG> refs_{1};
  DWORD id_ = 0;
  LONG typeId_ = -1;
  LONG zOrder_ = 0;
  LONG painterFlags_ = 0;
  LONG eventMask_ = 0;
  bool localOrigin_ = false;
  bool stylesChanged_ = true;
  bool documentReady_ = false;
  LONG snapCookie_ = -1;
  LONG forcedState_ = -2;
  bool checked_ = false;
  bool submitReported_ = false;
  DWORD lastSubmitTick_ = 0;
  std::string name_;
  std::u16string variant_;
  std::string tag_;
  std::string elementId_;
  std::string imagePath_;
  std::string documentUrl_;
  std::string skiffClassText_;
  std::string zOrderText_;
  std::vector<std::u16string> events_;
  SharedHandle<QORBASECONTAINER> container_;
  IElementBehaviorSite* site_ = nullptr;
  class CQORBehaviorPainter* painter_ = nullptr;  // made at the first painter query; released at Detach
  IElementBehaviorSiteOM* siteOM_ = nullptr;
  IHTMLPaintSite* paintSite_ = nullptr;
  HWND browserWindow_ = nullptr;
  SharedHandle<QORBASESKIN> skin_;
  bool skinClassFound_ = false;
  MotionHolder motion_;
  bool innerTextBusy_ = false;
  bool restyling_ = false;
  ElementEventState eventState_;
  SnapState snap_;
  LONG resizeSkips_ = 0;
  class CBehaviorEventSink* sink_ = nullptr;
  // The behaviour's entry in its container's behaviour list, from document
  // ready to Detach (the entry holds a reference to the behaviour).
  std::shared_ptr<CQORBehavior> listEntry_;
  // A "QORWindowBackground" behaviour's entry in the background list of its
  // window's base container, and that container.
  std::shared_ptr<CQORBehavior> backgroundEntry_;
  SharedHandle<QORBASECONTAINER> backgroundBase_;
  void* typeState_ = nullptr;
  void (*typeStateRelease_)(void*) = nullptr;
};

// The start of a type whose work lives above this layer (the sound meters):
// run at the end of content ready with the behaviour and its element. One
// per type id; null removes it.
using BehaviorTypeStart = void (*)(CQORElementBehavior* behavior, IDispatch* element);
void SetBehaviorTypeStart(LONG typeId, BehaviorTypeStart start);
// What such a type does when its behaviour's styles are marked changed (a
// property or style change of its element): it reads its settings again.
// One per type id; null removes it.
using BehaviorTypeRestyle = void (*)(CQORElementBehavior* behavior, IDispatch* element);
void SetBehaviorTypeRestyle(LONG typeId, BehaviorTypeRestyle restyle);

// The window class the element's "qorWindowClass" names, applied to its
// container's window: a window without a class's skin takes the class; one
// with a skin takes the class's state sets and caption, and repaints.
void ApplyBehaviorWindowClass(const SharedHandle<QORBASECONTAINER>& container, IDispatch* element);

// Reads the "checked" property of an input element into the behaviour's
// checked flag; true when checked. An element without the property leaves
// the flag as it is and gives false.
// "QORPlay" (play true) and "QORStop" of an audio scope, served by the
// sound layer: true when the scope's timer was started (play) or its sound
// source is bound (stop). Null: scopes answer 2.
using BehaviorScopeControl = bool (*)(CQORElementBehavior* behavior, bool play);
void SetBehaviorScopeControl(BehaviorScopeControl control);

bool ReadInputCheckedState(IDispatch* element, CQORElementBehavior* behavior);

// The window property of a container window that holds the id of its
// "QORInitialize" base behaviour, or the mark 1 the container sets while no
// such behaviour has taken it (no behaviour ever has id 1).
inline constexpr char kBehaviorInitializeProperty[] = "CQORBASEBEHAVIOR::QORInitialize";
inline constexpr DWORD kBehaviorInitializeMark = 1;
// The "QORInitialize" base behaviour of a container window, with a reference;
// null for the container's mark and for a behaviour that is gone.
CQORElementBehavior* GetBehaviorInitializeSink(HWND window);

// ---- the factory ----

// The element-behaviour factory of one browser container.
class CQORRendererFactory final : public IElementBehaviorFactory {
 public:
  explicit CQORRendererFactory(const SharedHandle<QORBASECONTAINER>& container);

  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // S_OK and the new behaviour, or E_NOINTERFACE for a name the container
  // does not serve. The url and site are not used.
  HRESULT FindBehavior(const WCHAR* name, const WCHAR* url, IElementBehaviorSite* site,
                       IElementBehavior** behavior) override;

  // The behaviour the latest successful FindBehavior created (no reference).
  CQORElementBehavior* LastBehavior() const { return last_; }

 private:
  ~CQORRendererFactory() = default;
  std::atomic<LONG> refs_{1};
  SharedHandle<QORBASECONTAINER> container_;
  CQORElementBehavior* last_ = nullptr;
};

// The element attribute that holds the registry id of its snap behaviour.
inline constexpr char16_t kSnapBehaviorAttribute[] = u"QORSnap_A4C81E37-2B9D-4F60-9E13-7C5D2A8B1F46";
// The snap behaviour of an element, with a reference for the caller,
// attaching it through addBehavior first when the element has none; null
// when it cannot be attached. An attribute that names no live behaviour is
// ignored.
CQORElementBehavior* RegisterSnapBehavior(CQORElementBehavior* owner, IDispatch* element);

// The attribute of a form's submit span that holds the registry id of the
// form behaviour.
inline constexpr char16_t kFormBehaviorAttribute[] = u"QORForm_A4C81E37-2B9D-4F60-9E13-7C5D2A8B1F46";
// Whether a submit that the span's behaviour sees is reported: through the
// gate of the live "QORForm" behaviour its attribute names, else always (a
// value that names no live form behaviour is ignored).
bool FormSubmitShouldReport(IDispatch* span);

// Fetches a behaviour's web picture on its container's image thread; when it
// arrives the container's window gives the behaviour the downloaded file as
// its image path and repaints the element. False when the container cannot
// take the request.
bool QueueBehaviorWebImage(CQORElementBehavior* behavior, const char* url);
