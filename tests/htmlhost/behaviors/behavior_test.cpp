// Element behaviours: the type table, the factory, the behaviour's life on a
// recording site and the snap behaviour attached from native code.
#include "htmlhost/behaviors/behavior.h"

#include "browser/fakes/html_fakes.h"
#include "core/log.h"
#include "htmlhost/calls/dispatch_property.h"
#include "ui/container_record.h"
#include "ui/window_state.h"
#include "core/list.h"
#include "core/text.h"
#include "core/vars.h"
#include "startup/skiff.h"
#include "htmlhost/behaviors/behavior_events.h"
#include "htmlhost/behaviors/behavior_painter.h"
#include "tests/testing/dib.h"
#include "ui/skin/skin.h"

#include <gtest/gtest.h>
#include <plat/testing/clock.h>
#include <plat/ole.h>
#include <plat/user.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <string>
#include <vector>

namespace behavior_test {

using browser_fakes::FakeHtmlDocument;
using browser_fakes::FakeHtmlElement;

// Target of the log sink while a fixture test runs, null at other times. It points at the
// fixture's own vector, so it must be cleared before the fixture dies.
std::vector<std::string>* g_lines = nullptr;
void KeepLine(const char* line, void*) {
  // The null check covers the gaps at both ends of a test. SetUp installs the sink before it sets
  // g_lines, and TearDown clears g_lines before it puts the old sink back, so a line logged in
  // between is dropped instead of reaching a dead vector.
  if (g_lines) g_lines->push_back(line);
}

// Makes a fresh 10 x 10 window without a parent. The fixture calls this for each test, so from the
// second call in a process on, RegisterClassExA fails because the class exists. Its result is
// ignored on purpose, since the first registration still serves CreateWindowExA.
HWND MakeWindow() {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "BehaviorTestWindow";
  RegisterClassExA(&wc);
  return CreateWindowExA(0, "BehaviorTestWindow", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

// Builds a container record whose id is its own registry id, so that code holding just the id can
// get back to it. The one window serves as both host and event window. The flags decide which
// behaviour types a factory over this container serves, and the fixed containerId is what the log
// test looks for.
SharedHandle<QORBASECONTAINER> NewContainer(HWND window, DWORD flags) {
  SharedHandle<QORBASECONTAINER> h(new QORBASECONTAINER);
  h->id = h.GetRegistryId();
  h->window = window;
  h->eventWindow = window;
  h->flags = flags;
  h->containerId = "behaviour-test";
  return h;
}

// A behaviour site over a recording element: it records the events the
// behaviour registers and the repaints it asks for, and answers the window
// of the element's document.
class RecordingSite final : public IElementBehaviorSite,
                            public IElementBehaviorSiteOM,
                            public IHTMLPaintSite,
                            public IOleWindow {
 public:
  // The creator owns the first reference and must end with Release. A false paintFace makes
  // QueryInterface refuse the paint site, and a null documentWindow makes it refuse IOleWindow, so
  // a test picks the faces a behaviour can find. The site holds a reference on the element for its
  // whole life.
  explicit RecordingSite(FakeHtmlElement* element, bool paintFace = true, HWND documentWindow = nullptr)
      : element_(element), paintFace_(paintFace), documentWindow_(documentWindow) {
    element_->AddRef();
  }
  // Each face needs its own static_cast, because the four bases are separate subobjects with
  // separate addresses. IUnknown is answered through IElementBehaviorSite, which gives the object
  // one stable identity pointer, as COM asks.
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IElementBehaviorSite))
      *out = static_cast<IElementBehaviorSite*>(this);
    else if (IsEqualIID(riid, IID_IElementBehaviorSiteOM))
      *out = static_cast<IElementBehaviorSiteOM*>(this);
    else if (IsEqualIID(riid, IID_IHTMLPaintSite) && paintFace_)
      *out = static_cast<IHTMLPaintSite*>(this);
    else if (IsEqualIID(riid, IID_IOleWindow) && documentWindow_)
      *out = static_cast<IOleWindow*>(this);
    else
      return E_NOINTERFACE;
    // Every face handed out costs one reference on the same counter. The tests rely on this:
    // Refs() tells how many faces a behaviour still holds, on top of the creator's one.
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  // The count is copied to a local first, because refs_ is gone once the object has deleted
  // itself.
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  // The caller gets its own reference and must release it. As the pointer is reinterpreted from
  // IDispatch, a call through any IHTMLElement method past IDispatch's own would run off the
  // vtable.
  HRESULT GetElement(IHTMLElement** element) override {
    // The element face carries only IDispatch's methods.
    element_->AddRef();
    *element = reinterpret_cast<IHTMLElement*>(static_cast<IDispatch*>(element_));
    return S_OK;
  }
  HRESULT RegisterNotification(LONG) override { return S_OK; }
  // The cookie is the one-based position in the list: the first event gets 1, the second 2.
  // Entries are not removed, so a cookie stays good for the site's life. Nothing checks for
  // duplicates, so a name registered twice gets two cookies.
  HRESULT RegisterEvent(const WCHAR* name, LONG flags, LONG* cookie) override {
    registered.push_back({std::u16string(name), flags});
    if (cookie) *cookie = static_cast<LONG>(registered.size());
    return S_OK;
  }
  // Compares names exactly, case included, and gives the first match, so for a doubled name it is
  // the earlier cookie. On E_FAIL the cookie is left as the caller had it.
  HRESULT GetEventCookie(const WCHAR* name, LONG* cookie) override {
    for (size_t i = 0; i < registered.size(); ++i) {
      if (registered[i].first != name) continue;
      *cookie = static_cast<LONG>(i + 1);
      return S_OK;
    }
    return E_FAIL;
  }
  // The two-step cast steps down to the fake behind the event, so the event must be one of the
  // browser fakes, such as the one CreateEventObject makes. A null event stays null through both
  // casts and counts as having no data. Data of another kind than VT_I4 is also recorded as -1, so
  // a test should not fire the number -1 and expect to tell it apart.
  HRESULT FireEvent(LONG cookie, IDispatch* event) override {
    auto* fake = static_cast<browser_fakes::FakeDispatch*>(static_cast<IDispatchEx*>(event));
    VARIANT data = fake ? fake->Value(u"QOREventData") : VARIANT{};
    fired.push_back({cookie, data.vt == VT_I4 ? data.lVal : -1});
    VariantClear(&data);
    return S_OK;
  }
  HRESULT CreateEventObject(IDispatch** event) override {
    *event = new browser_fakes::FakeEventObj();
    return S_OK;
  }
  HRESULT RegisterName(const WCHAR*) override { return S_OK; }
  HRESULT RegisterUrn(const WCHAR*) override { return S_OK; }
  HRESULT InvalidatePainterInfo() override {
    ++painterInfoRequests;
    return S_OK;
  }
  HRESULT InvalidateRect(RECT* rect) override {
    // A null rectangle means the whole element. It is stored as -1 in all four fields so that it
    // can't be mixed up with a real rectangle of the tests.
    invalidated.push_back(rect ? *rect : RECT{-1, -1, -1, -1});
    return S_OK;
  }
  HRESULT InvalidateRegion(HRGN) override {
    // The region itself is not looked at. The -2 fields keep such a request apart from the -1 of a
    // whole-element one.
    invalidated.push_back(RECT{-2, -2, -2, -2});
    return S_OK;
  }
  HRESULT GetWindow(HWND* window) override {
    *window = documentWindow_;
    return S_OK;
  }
  HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  ULONG Refs() const { return refs_; }

  // Event name and flags in order of registration. The index plus one is the cookie that
  // RegisterEvent gave out, so the order must not be disturbed.
  std::vector<std::pair<std::u16string, LONG>> registered;
  std::vector<std::pair<LONG, LONG>> fired;  // cookie, event data (-1: none)
  std::vector<RECT> invalidated;             // {-1, -1, -1, -1}: the whole element
  int painterInfoRequests = 0;

 private:
  // Private, so the site can't live on the stack or be deleted directly, and its end comes through
  // Release. It gives back the element reference taken in the constructor.
  ~RecordingSite() { element_->Release(); }
  ULONG refs_ = 1;
  FakeHtmlElement* element_;
  bool paintFace_;
  HWND documentWindow_;
};

// Asks the factory without a site, as tests attach one later through Init. The result carries a
// reference that the caller must release. When the factory gives nothing, the null initial value
// passes through the downcast unchanged and the reason is in hr.
CQORElementBehavior* Find(IElementBehaviorFactory* factory, const char16_t* name, HRESULT* hr) {
  IElementBehavior* behavior = nullptr;
  *hr = factory->FindBehavior(name, u"", nullptr, &behavior);
  return static_cast<CQORElementBehavior*>(behavior);
}

// Compares addresses of rows, not contents, so BehaviorTypes() must hand out the same table that
// FindBehaviorType searches. A lookup that returned a copy of the row would fail here.
TEST(BehaviorTypes, NamesIgnoreCaseAndQorGatesThePaintedTypes) {
  std::set<std::string> names;
  for (const BehaviorTypeInfo& row : BehaviorTypes()) {
    names.insert(row.name);
    std::string lower(row.name), upper(row.name);
    // The step through unsigned char matters because tolower and toupper are undefined for
    // negative char values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(FindBehaviorType(lower.c_str(), true), &row);
    EXPECT_EQ(FindBehaviorType(upper.c_str(), true), &row);
    // With the second argument false, just these three types may be found. All other rows have to
    // come back null, although their names are in the table.
    const bool everywhere = row.typeId == kBehaviorDummy || row.typeId == kBehaviorForm ||
                            row.typeId == kBehaviorOverlayWindow;
    EXPECT_EQ(FindBehaviorType(row.name, false) != nullptr, everywhere) << row.name;
  }
  // The set counts distinct names, so two rows with the same name would also bring it below 25. A
  // new type means changing this number and the one in the conformance probe.
  EXPECT_EQ(names.size(), 25u);
  // Two names can share one type id and still differ in z-order. A row is therefore identified by
  // its name, and code that goes back from the type id to a row could land on the wrong one.
  EXPECT_EQ(FindBehaviorType("QORFrame", true)->typeId, FindBehaviorType("QORRollover", true)->typeId);
  EXPECT_NE(FindBehaviorType("QORFrame", true)->zOrder, FindBehaviorType("QORRollover", true)->zOrder);
  EXPECT_EQ(FindBehaviorType("QORRoundRect", true)->typeId, 600010);
  EXPECT_EQ(FindBehaviorType("QORUnknown", true), nullptr);
  // A name that is one letter short must not match, which rules out a comparison by prefix.
  EXPECT_EQ(FindBehaviorType("QORButto", true), nullptr);
}

// The text before the first "#" is the name, and everything after it is the variant with further
// "#" signs dropped. So "QORButton#big#x" gives "QORButton" and "bigx", while "QORText##" gives an
// empty variant.
TEST(BehaviorTypes, NameAndVariant) {
  struct Case {
    const char16_t* full;
    const char* name;
    const char16_t* variant;
  } cases[] = {
      {u"QORButton#big#x", "QORButton", u"bigx"},
      {u"QORButton#big", "QORButton", u"big"},
      {u"QORButton", "QORButton", u""},
      {u"QORText##", "QORText", u""},
      {u"#only", "", u"only"},
  };
  for (const Case& c : cases) {
    std::string name;
    // Starts with old text on purpose: for a name without "#", such as "QORButton", the split must
    // empty the variant rather than leave it untouched.
    std::u16string variant = u"stale";
    SplitBehaviorName(c.full, &name, &variant);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(variant, c.variant);
  }
}

// Gives each test a window, a document and two containers on that window, one with QORWB_ALLOWSQOR
// and one without. It also catches log lines and checks at the end that no behaviour was leaked,
// so each test has to release what it finds.
class BehaviorFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = MakeWindow();
    ASSERT_NE(window_, nullptr);
    qor_ = NewContainer(window_, QORWB_ALLOWSQOR);
    plain_ = NewContainer(window_, 0);
    document_ = new FakeHtmlDocument(u"qor://app/index.htm");
    // Taken before the test makes any behaviour. TearDown compares against this number rather than
    // zero, so behaviours alive from elsewhere in the process do no harm.
    instances_ = CQORElementBehavior::Instances();
    previous_ = SetLogSink(KeepLine, nullptr, &previousContext_);
    g_lines = &lines_;
  }
  // The order counts. Log collection stops first, the property leaves the window while the window
  // still exists, and the instance count is compared last, after the document and both containers
  // have been let go.
  void TearDown() override {
    g_lines = nullptr;
    SetLogSink(previous_, previousContext_);
    RemovePropA(window_, kBehaviorInitializeProperty);
    document_->Close();
    document_->Release();
    qor_ = SharedHandle<QORBASECONTAINER>();
    plain_ = SharedHandle<QORBASECONTAINER>();
    DestroyWindow(window_);
    EXPECT_EQ(CQORElementBehavior::Instances(), instances_);
  }
  // Counts lines, not occurrences: a line that holds the text twice still adds one.
  size_t LinesWith(const char* text) const {
    size_t n = 0;
    for (const std::string& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

  HWND window_ = nullptr;
  SharedHandle<QORBASECONTAINER> qor_;
  SharedHandle<QORBASECONTAINER> plain_;
  FakeHtmlDocument* document_ = nullptr;
  LONG instances_ = 0;
  LogSink previous_ = nullptr;
  void* previousContext_ = nullptr;
  std::vector<std::string> lines_;
};

TEST_F(BehaviorFactoryTest, FactoryServesByContainerOption) {
  auto* factory = new CQORRendererFactory(qor_);
  HRESULT hr;
  // Asked for in lower case, the type is still found, and Name() keeps the spelling of the request
  // instead of the table's. The two pieces after the "#" signs arrive joined as "bigx".
  CQORElementBehavior* button = Find(factory, u"qorbutton#big#x", &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(button->TypeId(), kBehaviorButton);
  EXPECT_EQ(button->Name(), "qorbutton");
  EXPECT_EQ(button->Variant(), u"bigx");
  EXPECT_EQ(button->PainterFlags(), 0x22022);
  EXPECT_TRUE(button->LocalOrigin());
  EXPECT_EQ(factory->LastBehavior(), button);
  EXPECT_NE(button->Id(), 0u);
  EXPECT_EQ(CQORElementBehavior::Instances(), instances_ + 1);

  const LONG before = CQORElementBehavior::Instances();
  // A name that matches no row must fail without side effects. The instance count stays as it was,
  // and LastBehavior() still gives the button from the successful call before.
  EXPECT_EQ(Find(factory, u"QORNothing", &hr), nullptr);
  EXPECT_EQ(hr, E_NOINTERFACE);
  EXPECT_EQ(CQORElementBehavior::Instances(), before);  // nothing left behind
  EXPECT_EQ(factory->LastBehavior(), button);
  // The name itself is one that is served, so E_POINTER here comes from the missing out pointer
  // and not from a failed lookup.
  EXPECT_EQ(factory->FindBehavior(u"QORForm", nullptr, nullptr, nullptr), E_POINTER);

  auto* plainFactory = new CQORRendererFactory(plain_);
  // The very name that worked above is refused on the container without QORWB_ALLOWSQOR. QORForm,
  // one of the three types open to every container, still works there.
  EXPECT_EQ(Find(plainFactory, u"QORButton", &hr), nullptr);
  EXPECT_EQ(hr, E_NOINTERFACE);
  CQORElementBehavior* form = Find(plainFactory, u"QORForm", &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(form->TypeId(), kBehaviorForm);
  EXPECT_EQ(form->EventMask(), 0x400);

  IUnknown* unknown = nullptr;
  EXPECT_EQ(factory->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  // The address must equal the factory cast to IUnknown, as COM compares objects by that pointer.
  // The successful query added a reference, which the next line returns.
  EXPECT_EQ(unknown, static_cast<IUnknown*>(factory));
  unknown->Release();
  EXPECT_EQ(factory->QueryInterface(IID_IElementBehaviorSite, reinterpret_cast<void**>(&unknown)), E_NOINTERFACE);
  EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  form->Release();
  button->Release();
  plainFactory->Release();
  factory->Release();
}

TEST_F(BehaviorFactoryTest, LifecycleOnASite) {
  FakeHtmlElement* element = document_->MakeElement(u"div");
  element->SetText(u"id", u"okButton");
  // The property name carries the variant: "#big" turns "-qor-z-order" into "-qor-big-z-order".
  // The value holds two keywords so that the check on ZOrder() below can tell which one wins.
  element->CurrentStyle()->SetText(u"-qor-big-z-order", u"below-flow none");
  auto* site = new RecordingSite(element);
  auto* factory = new CQORRendererFactory(qor_);
  HRESULT hr;
  CQORElementBehavior* b = Find(factory, u"QORButton#big", &hr);
  ASSERT_EQ(hr, S_OK);

  EXPECT_EQ(b->Init(site), S_OK);
  // One reference is the test's own, and Init adds three. The site was made without a document
  // window, so its IOleWindow face is refused and adds nothing.
  EXPECT_EQ(site->Refs(), 4u);  // the site, its object-model and paint faces are kept
  // Notification 0 is where the behaviour reads its element (tag, id, document address and
  // z-order) and registers its click. Notification 1 below does no more in this test than turn
  // DocumentReady() on.
  EXPECT_EQ(b->Notify(0, nullptr), S_OK);
  EXPECT_EQ(b->ElementTag(), "DIV");
  EXPECT_EQ(b->ElementId(), "okButton");
  EXPECT_EQ(b->DocumentUrl(), "qor://app/index.htm");
  ASSERT_EQ(site->registered.size(), 1u);
  EXPECT_EQ(site->registered[0].first, u"onclick");
  EXPECT_EQ(site->registered[0].second, 1);
  EXPECT_EQ(b->ZOrder(), 0);  // "none" is tested first
  EXPECT_FALSE(b->DocumentReady());
  EXPECT_EQ(b->Notify(1, nullptr), S_OK);
  EXPECT_TRUE(b->DocumentReady());
  // A notification code beyond the two used above is answered with S_OK and needs no handling.
  EXPECT_EQ(b->Notify(7, nullptr), S_OK);
  EXPECT_EQ(b->Detach(), S_OK);
  EXPECT_FALSE(b->DocumentReady());
  // Detach has to give back all three references that Init took. The behaviour itself lives on and
  // can be given to Init again, as the closing case below does.
  EXPECT_EQ(site->Refs(), 1u);
  EXPECT_EQ(b->Element(), nullptr);

  // A container that is closing keeps nothing.
  qor_->state.fetch_or(QORIBC_CLOSING);
  EXPECT_EQ(b->Init(site), S_FALSE);
  EXPECT_EQ(site->Refs(), 1u);

  b->Release();
  factory->Release();
  site->Release();
  element->Release();
}

// Two elements with the initialize id start on the same window. The first takes the window
// property, and the second is logged and does not replace it. The id is written in lower case here
// and in mixed case in the next test, and both are recognised.
TEST_F(BehaviorFactoryTest, SecondInitializeElementLogsTwice) {
  auto* factory = new CQORRendererFactory(qor_);
  std::vector<CQORElementBehavior*> made;
  std::vector<RecordingSite*> sites;
  for (int i = 0; i < 2; ++i) {
    FakeHtmlElement* element = document_->MakeElement(u"span");
    element->SetText(u"id", u"qorinitialize");
    sites.push_back(new RecordingSite(element));
    // Letting go at once is fine because the site took its own reference in its constructor.
    element->Release();
    HRESULT hr;
    made.push_back(Find(factory, u"QORBase", &hr));
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(made.back()->Init(sites.back()), S_OK);
    made.back()->Notify(0, nullptr);
  }
  EXPECT_TRUE(sites[0]->registered.empty());  // the base behaviour registers no click
  // Both starts are over at this point, so a count of one means that the pair logged the warning
  // once and the first start passed quietly.
  EXPECT_EQ(LinesWith("*** QORInitialize - Twice Initialization:"), 1u);
  EXPECT_EQ(LinesWith("IBC: \"behaviour-test\""), 1u);
  CQORElementBehavior* sink = GetBehaviorInitializeSink(window_);
  EXPECT_EQ(sink, made[0]);
  // GetBehaviorInitializeSink gives a counted reference. If it were kept, made[0] would outlive
  // its Release below and the lookup after it would still find a sink.
  if (sink) sink->Release();

  made[0]->Detach();
  // After this the window property still holds the id of a destroyed behaviour. The lookup must
  // notice that, and the second behaviour, though alive, does not move up into its place.
  made[0]->Release();
  // The property names a behaviour that is gone: no sink.
  EXPECT_EQ(GetBehaviorInitializeSink(window_), nullptr);
  made[1]->Detach();
  made[1]->Release();
  for (RecordingSite* s : sites) s->Release();
  factory->Release();
}

// The mark 1 that a container sets on its window while no "QORInitialize"
// behaviour holds it names no behaviour, even while behaviours live; an
// initialize element then takes the property over.
TEST_F(BehaviorFactoryTest, TheContainerMarkIsNoInitializeSink) {
  auto* factory = new CQORRendererFactory(qor_);
  FakeHtmlElement* element = document_->MakeElement(u"span");
  element->SetText(u"id", u"QORInitialize");
  auto* site = new RecordingSite(element);
  element->Release();
  std::vector<CQORElementBehavior*> made;
  // Several live behaviours make the test stricter: if the mark were taken for an id, there would
  // be candidates for it to hit. The check inside the loop makes sure that no behaviour gets the
  // mark's value as its id.
  for (int i = 0; i < 3; ++i) {
    HRESULT hr;
    made.push_back(Find(factory, u"QORBase", &hr));
    ASSERT_EQ(hr, S_OK);
    EXPECT_NE(made.back()->Id(), kBehaviorInitializeMark);
  }
  // The property stores a plain number in the handle slot, not a pointer, so nothing may
  // dereference what comes back.
  SetPropA(window_, kBehaviorInitializeProperty, reinterpret_cast<HANDLE>(uintptr_t{kBehaviorInitializeMark}));
  EXPECT_EQ(GetBehaviorInitializeSink(window_), nullptr);
  ASSERT_EQ(made[0]->Init(site), S_OK);
  // Content ready is where the initialize element claims the window. The mark counts as free, so
  // made[0] replaces it, unlike in the test above, where a live behaviour held the property.
  made[0]->Notify(0, nullptr);
  CQORElementBehavior* sink = GetBehaviorInitializeSink(window_);
  EXPECT_EQ(sink, made[0]);
  if (sink) sink->Release();
  made[0]->Detach();
  for (CQORElementBehavior* b : made) b->Release();
  site->Release();
  factory->Release();
}

TEST_F(BehaviorFactoryTest, SnapBehaviourIsAttachedOnce) {
  FakeHtmlElement* element = document_->MakeElement(u"div");
  int attaches = 0;
  std::vector<IElementBehavior*> held;  // what the document keeps
  // Plays the document's part in attaching a behaviour: it takes the factory out of the argument,
  // asks it for the behaviour named in the address and keeps the result. The ASSERT macros return
  // from this lambda alone, so after a failed one the test body goes on and fails on its own
  // checks.
  element->onAddBehavior = [&](const std::u16string& url, const VARIANT* factoryArg) {
    ++attaches;
    ASSERT_TRUE(factoryArg && factoryArg->vt == VT_UNKNOWN);
    IElementBehaviorFactory* f = nullptr;
    ASSERT_EQ(factoryArg->punkVal->QueryInterface(IID_IElementBehaviorFactory, reinterpret_cast<void**>(&f)), S_OK);
    IElementBehavior* b = nullptr;
    // Cuts off the nine characters of "#default#" and passes the rest as the behaviour's name,
    // while the full address goes along as the second argument.
    EXPECT_EQ(f->FindBehavior(url.substr(std::strlen("#default#")).c_str(), url.c_str(), nullptr, &b), S_OK);
    // The reference from FindBehavior stays here until the end of the test. It is the first of the
    // three that the later count on snap->Release() adds up.
    held.push_back(b);
    f->Release();
  };
  auto* factory = new CQORRendererFactory(qor_);
  HRESULT hr;
  CQORElementBehavior* owner = Find(factory, u"QORButton", &hr);
  ASSERT_EQ(hr, S_OK);

  CQORElementBehavior* snap = RegisterSnapBehavior(owner, element);
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->TypeId(), kBehaviorSnap);
  EXPECT_EQ(attaches, 1);
  EXPECT_EQ(owner->SnapCookie(), 1);
  VARIANT stored;
  VariantInit(&stored);
  // The element remembers its snap behaviour by id, as an unsigned number in an attribute. That is
  // how the second registration finds the same behaviour instead of attaching another.
  ASSERT_TRUE(element->GetAttribute(kSnapBehaviorAttribute, &stored, true));
  EXPECT_EQ(stored.vt, VT_UI4);
  EXPECT_EQ(stored.ulVal, snap->Id());
  VariantClear(&stored);

  CQORElementBehavior* again = RegisterSnapBehavior(owner, element);
  EXPECT_EQ(again, snap);
  EXPECT_EQ(attaches, 1);
  // One reference each for the document and the two callers.
  EXPECT_EQ(snap->Release(), 2u);
  again->Release();

  // Values script writes that name no live snap behaviour are ignored.
  for (DWORD bogus : {0x7FFFFF00u, owner->Id()}) {
    VARIANT v;
    v.vt = VT_UI4;
    v.ulVal = bogus;
    element->SetAttribute(kSnapBehaviorAttribute, v);
    const int before = attaches;
    CQORElementBehavior* fresh = RegisterSnapBehavior(owner, element);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, owner);
    EXPECT_EQ(fresh->TypeId(), kBehaviorSnap);
    EXPECT_EQ(attaches, before + 1);
    // Returns the caller's reference. The document's one is still in held, so each round leaves a
    // live snap behaviour that the loop below releases.
    fresh->Release();
  }

  for (IElementBehavior* b : held) b->Release();
  owner->Release();
  factory->Release();
  element->Release();
}

// Calls a member by name with arguments in script order.
HRESULT Call(IDispatchEx* object, const char16_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
  BSTR bname = SysAllocString(name);
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = object->GetDispID(bname, 0, &id);
  SysFreeString(bname);
  if (FAILED(hr)) return hr;
  // Automation passes arguments last first. For a call with ("onchoose", "x:bubble;y") the array
  // handed over starts with "x:bubble;y". Without the turn, members with two arguments would read
  // them swapped.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  hr = object->InvokeEx(id, 0, flags, &params, result, nullptr, nullptr);
  // The reversed vector holds plain copies of the same VARIANTs, sharing their strings. Clearing
  // just args frees each string once, whereas clearing both would free it twice.
  for (VARIANT& v : args) VariantClear(&v);
  return hr;
}

TEST_F(BehaviorFactoryTest, ScriptMembers) {
  FakeHtmlElement* element = document_->MakeElement(u"div");
  auto* site = new RecordingSite(element);
  auto* factory = new CQORRendererFactory(qor_);
  HRESULT hr;
  CQORElementBehavior* b = Find(factory, u"QORButton#big", &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_EQ(b->Init(site), S_OK);
  IDispatchEx* script = nullptr;
  ASSERT_EQ(b->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&script)), S_OK);

  VARIANT r;
  EXPECT_EQ(Call(script, u"QORName", DISPATCH_PROPERTYGET, {}, &r), S_OK);
  ASSERT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(r.bstrVal), u"QORButton");
  VariantClear(&r);
  // QORName exists, but as a property, so calling it as a method is a type mismatch. The next two
  // checks differ in kind: a name in the wrong case, or one that belongs to other types, is not
  // found at all.
  EXPECT_EQ(Call(script, u"QORName", DISPATCH_METHOD, {}, &r), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(Call(script, u"qorname", DISPATCH_PROPERTYGET, {}, &r), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(Call(script, u"QORPlay", DISPATCH_METHOD, {}, &r), DISP_E_UNKNOWNNAME);

  EXPECT_EQ(Call(script, u"QOREventsMask", DISPATCH_PROPERTYGET, {}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_UI4);
  EXPECT_EQ(r.ulVal, 0xFFFFFFFFu);
  EXPECT_EQ(Call(script, u"QOREventsMask", DISPATCH_PROPERTYPUT, {TextVariant(u"over out")}, &r), S_OK);
  // The put takes event words in a text and stores them as a bit mask, which replaces the old mask
  // of all ones rather than adding to it.
  EXPECT_EQ(b->EventMask(), 0x031);

  EXPECT_EQ(Call(script, u"QORForceState", DISPATCH_PROPERTYGET, {}, &r), S_OK);
  // A value of -2 stands for no forced state. It can't be -1, because script may force -1 itself,
  // as the end of this block does.
  EXPECT_EQ(r.lVal, -2);
  EXPECT_EQ(Call(script, u"QORForceState", DISPATCH_METHOD, {LongVariant(2)}, &r), S_OK);
  EXPECT_EQ(b->ForcedState(), 2);
  // The argument count is checked before anything is stored, so the state stays at 2.
  EXPECT_EQ(Call(script, u"QORForceState", DISPATCH_METHOD, {LongVariant(1), LongVariant(2)}, &r), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(b->ForcedState(), 2);
  EXPECT_EQ(Call(script, u"QORForceState", DISPATCH_PROPERTYPUT, {LongVariant(0)}, &r), S_OK);  // ignored
  EXPECT_EQ(b->ForcedState(), 2);
  EXPECT_EQ(Call(script, u"QORForceState", DISPATCH_METHOD, {LongVariant(-1)}, &r), S_OK);
  EXPECT_EQ(b->ForcedState(), -1);

  // Registered events fire with their data; others do nothing and answer 0.
  EXPECT_EQ(Call(script, u"QORRegisterEvent", DISPATCH_METHOD, {TextVariant(u"onchoose"), TextVariant(u"x:bubble;y")}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(Call(script, u"QORRegisterEvent", DISPATCH_METHOD, {TextVariant(u"onquiet"), TextVariant(u"Bubble,bubbles")}, &r), S_OK);
  // Init ran but Notify(0) did not, so the click is not in the list and the two script events have
  // cookies 1 and 2.
  ASSERT_EQ(site->registered.size(), 2u);
  // The flag follows from the second argument. In "x:bubble;y" the word "bubble" stands by itself
  // between separators and gives 1. In "Bubble,bubbles" one word differs in case and the other is
  // longer, so neither counts and the flag is 0.
  EXPECT_EQ(site->registered[0].second, 1);
  EXPECT_EQ(site->registered[1].second, 0);
  // The part "sync:" is not in the registered name, yet the event is found under "onchoose". The
  // site's list is read with no message loop in between, so the event must have fired by the time
  // the call returns.
  EXPECT_EQ(Call(script, u"QORFireEvent", DISPATCH_METHOD, {TextVariant(u"sync:onchoose"), LongVariant(42)}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 0);
  EXPECT_EQ(Call(script, u"QORFireEvent", DISPATCH_METHOD, {TextVariant(u"sync:onquiet")}, &r), S_OK);
  EXPECT_EQ(Call(script, u"QORFireEvent", DISPATCH_METHOD, {TextVariant(u"sync:onnever"), LongVariant(1)}, &r), S_OK);
  EXPECT_EQ(r.lVal, 0);
  // Three calls succeeded but two events arrived: "onnever" was not registered and reached no
  // site. "onquiet" was fired without data, hence its -1.
  ASSERT_EQ(site->fired.size(), 2u);
  EXPECT_EQ(site->fired[0], (std::pair<LONG, LONG>(1, 42)));
  EXPECT_EQ(site->fired[1], (std::pair<LONG, LONG>(2, -1)));
  EXPECT_EQ(Call(script, u"QORFireEvent", DISPATCH_METHOD, {}, &r), DISP_E_BADPARAMCOUNT);

  script->Release();
  b->Detach();
  b->Release();
  factory->Release();
  site->Release();
  element->Release();
}

// The paint face and the document's window come from the site; a forced
// state repaints the whole element; Detach lets both go.
TEST_F(BehaviorFactoryTest, PaintSiteAndBrowserWindowComeFromTheSite) {
  FakeHtmlElement* element = document_->MakeElement(u"div");
  // Passing the window makes the site answer IOleWindow, and that is the path by which
  // BrowserWindow() gets it.
  auto* site = new RecordingSite(element, true, window_);
  auto* factory = new CQORRendererFactory(qor_);
  HRESULT hr;
  CQORElementBehavior* b = Find(factory, u"QORButton", &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(b->PaintSite(), nullptr);  // no site yet
  b->Invalidate();                      // nothing to ask: no failure
  ASSERT_EQ(b->Init(site), S_OK);
  EXPECT_EQ(b->BrowserWindow(), window_);
  IHTMLPaintSite* paint = b->PaintSite();
  EXPECT_EQ(paint, static_cast<IHTMLPaintSite*>(site));
  // PaintSite() hands out a counted reference. If it were kept, the count after Detach would be 2
  // and not 1.
  if (paint) paint->Release();
  IDispatchEx* script = nullptr;
  ASSERT_EQ(b->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&script)), S_OK);
  VARIANT r;
  EXPECT_EQ(Call(script, u"QORForceState", DISPATCH_METHOD, {LongVariant(1)}, &r), S_OK);
  ASSERT_EQ(site->invalidated.size(), 1u);
  EXPECT_EQ(site->invalidated[0].left, -1);  // the whole element
  EXPECT_EQ(Call(script, u"QORForceState", DISPATCH_METHOD, {LongVariant(1), LongVariant(2)}, &r), DISP_E_BADPARAMCOUNT);
  // A call refused for its argument count must not repaint either, so the list keeps its single
  // entry.
  EXPECT_EQ(site->invalidated.size(), 1u);
  script->Release();
  b->Detach();
  EXPECT_EQ(b->PaintSite(), nullptr);
  EXPECT_EQ(b->BrowserWindow(), nullptr);
  EXPECT_EQ(site->Refs(), 1u);
  b->Invalidate();
  EXPECT_EQ(site->invalidated.size(), 1u);

  // A site without a paint face: Init answers that request's failure and
  // keeps the object-model face.
  auto* plain = new RecordingSite(element, false);
  EXPECT_EQ(b->Init(plain), E_NOINTERFACE);
  EXPECT_EQ(b->PaintSite(), nullptr);
  EXPECT_EQ(b->BrowserWindow(), nullptr);
  b->Notify(0, nullptr);
  // Init reported a failure, but the behaviour still registers its click at content ready, through
  // the object-model face it did get. A failed Init therefore still has to be followed by Detach.
  EXPECT_EQ(plain->registered.size(), 1u);
  b->Detach();
  plain->Release();
  b->Release();
  factory->Release();
  site->Release();
  element->Release();
}

// A drag needs the element of a site; without a container none starts.
TEST_F(BehaviorFactoryTest, StartDragDropNeedsAnElement) {
  FakeHtmlElement* element = document_->MakeElement(u"div");
  auto* site = new RecordingSite(element);
  auto* factory = new CQORRendererFactory(qor_);
  HRESULT hr;
  CQORElementBehavior* b = Find(factory, u"QORButton", &hr);
  ASSERT_EQ(hr, S_OK);
  IDispatchEx* script = nullptr;
  ASSERT_EQ(b->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&script)), S_OK);
  VARIANT r;
  EXPECT_EQ(Call(script, u"StartDragDrop", DISPATCH_METHOD, {LongVariant(1), TextVariant(u"t")}, &r), S_OK);
  // The call itself succeeds both with and without a site, so script learns the outcome from the
  // returned value: 2 before Init, 0 with an element in place.
  EXPECT_EQ(r.lVal, 2);  // no site yet
  ASSERT_EQ(b->Init(site), S_OK);
  EXPECT_EQ(Call(script, u"StartDragDrop", DISPATCH_METHOD, {LongVariant(1), TextVariant(u"t")}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_I4);
  EXPECT_EQ(r.lVal, 0);
  EXPECT_EQ(Call(script, u"StartDragDrop", DISPATCH_METHOD, {LongVariant(1)}, &r), DISP_E_BADPARAMCOUNT);
  script->Release();
  b->Detach();
  b->Release();
  factory->Release();
  site->Release();
  element->Release();
}

// ReadZOrder answers whether the code changed, not whether a value was found. For QORText the code
// goes from the type's 2 to 7 with "above-content", and then the same text again, or an unknown
// word, answers false and leaves 7.
TEST_F(BehaviorFactoryTest, ZOrderChangesOnlyWithItsText) {
  FakeHtmlElement* element = document_->MakeElement(u"div");
  auto* factory = new CQORRendererFactory(qor_);
  HRESULT hr;
  CQORElementBehavior* b = Find(factory, u"QORText", &hr);
  CQORElementBehavior* bar = Find(factory, u"QORScrollBar", &hr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(b->ZOrder(), 2);
  EXPECT_FALSE(b->ReadZOrder(element));  // nothing asked: the type's own
  element->CurrentStyle()->SetText(u"-qor-z-order", u"above-content");
  EXPECT_TRUE(b->ReadZOrder(element));
  EXPECT_EQ(b->ZOrder(), 7);
  EXPECT_FALSE(b->ReadZOrder(element));
  element->CurrentStyle()->SetText(u"-qor-z-order", u"sideways");
  EXPECT_FALSE(b->ReadZOrder(element));  // no keyword keeps the code
  EXPECT_EQ(b->ZOrder(), 7);
  // The text is still "sideways", which no other type would act on. The bar answers true because
  // its code moves from the table's value to 1 on this first read.
  EXPECT_TRUE(bar->ReadZOrder(element));  // the scroll bar always has 1
  EXPECT_EQ(bar->ZOrder(), 1);
  bar->Release();
  b->Release();

  // On a site: a changed z-order makes the site ask the painter again; an
  // unchanged one does not.
  auto* site = new RecordingSite(element, true, window_);
  CQORElementBehavior* sited = Find(factory, u"QORText", &hr);
  ASSERT_NE(sited, nullptr);
  ASSERT_EQ(sited->Init(site), S_OK);
  element->CurrentStyle()->SetText(u"-qor-z-order", u"below-flow");
  // The baseline is taken after Init and after the style is set, so just the requests caused by
  // ReadZOrder are counted.
  const int before = site->painterInfoRequests;
  EXPECT_TRUE(sited->ReadZOrder(element));
  EXPECT_EQ(site->painterInfoRequests, before + 1);
  EXPECT_FALSE(sited->ReadZOrder(element));
  EXPECT_EQ(site->painterInfoRequests, before + 1);
  sited->Detach();
  sited->Release();
  site->Release();
  factory->Release();
  element->Release();
}

// A resize that autosize caused passes the painter without releasing its
// drawing cache; the next one releases it.
TEST_F(BehaviorFactoryTest, AutosizeResizesPassThePainter) {
  FakeHtmlElement* element = document_->MakeElement(u"div");
  auto* site = new RecordingSite(element, true, window_);
  auto* factory = new CQORRendererFactory(qor_);
  HRESULT hr;
  CQORElementBehavior* b = Find(factory, u"QORButton", &hr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->Init(site), S_OK);
  IHTMLPainter* face = nullptr;
  ASSERT_EQ(b->QueryInterface(IID_IHTMLPainter, reinterpret_cast<void**>(&face)), S_OK);
  // A QORButton's painter face is implemented by CQORBehaviorPainter, so the downcast holds here.
  // It adds no reference: painter may be used until face is released.
  auto* painter = static_cast<CQORBehaviorPainter*>(face);
  const LONG releases = painter->CacheReleases();
  // Adds one skip. The first resize, to 40 x 20, uses it up and keeps the cache, bringing the
  // count to 0. The second, to 50 x 20, finds none left and releases the cache.
  b->AddResizeSkip();
  EXPECT_EQ(painter->OnResize(SIZE{40, 20}), S_OK);
  EXPECT_EQ(painter->CacheReleases(), releases);
  EXPECT_EQ(b->ResizeSkips(), 0);
  EXPECT_EQ(painter->OnResize(SIZE{50, 20}), S_OK);
  EXPECT_EQ(painter->CacheReleases(), releases + 1);
  face->Release();
  b->Detach();
  b->Release();
  factory->Release();
  site->Release();
  element->Release();
}

TEST_F(BehaviorFactoryTest, OneSubmitReportPerTwoSeconds) {
  // Starting at 500 ms catches a gate that treats "no submit so far" as a submit at time 0: the
  // first one would look only 500 ms old and be swallowed.
  plat::testing::VirtualClock clock(500);  // the first submit comes early in the process's life
  FakeHtmlElement* span = document_->MakeElement(u"span");
  auto* factory = new CQORRendererFactory(plain_);
  HRESULT hr;
  CQORElementBehavior* form = Find(factory, u"QORForm", &hr);
  CQORElementBehavior* other = Find(factory, u"QORDummy", &hr);
  ASSERT_NE(form, nullptr);
  ASSERT_NE(other, nullptr);

  // Without the attribute every submit is reported.
  EXPECT_TRUE(FormSubmitShouldReport(span));
  EXPECT_TRUE(FormSubmitShouldReport(span));

  VARIANT id;
  id.vt = VT_UI4;
  id.ulVal = form->Id();
  // The attribute ties the element to the form behaviour by id. From here on the time of the last
  // report lives with that behaviour, and both FormSubmitShouldReport and TakeSubmit consult it.
  span->SetAttribute(kFormBehaviorAttribute, id);
  // Reported at 500. At 2499 just 1999 ms have passed and both paths refuse. At 2500 the gate
  // opens again, which also shows that refused submits do not restart the interval. The report at
  // 2500 then blocks until 4500.
  EXPECT_TRUE(FormSubmitShouldReport(span));
  clock.Advance(1999);
  EXPECT_FALSE(FormSubmitShouldReport(span));
  EXPECT_FALSE(form->TakeSubmit());  // the form's own submit path shares the gate
  clock.Advance(1);
  EXPECT_TRUE(form->TakeSubmit());
  EXPECT_FALSE(FormSubmitShouldReport(span));
  clock.Advance(2000);
  EXPECT_TRUE(FormSubmitShouldReport(span));

  // Values that name no live form behaviour are ignored: every submit reports.
  for (DWORD bogus : {0x7FFFFF00u, other->Id()}) {
    id.ulVal = bogus;
    span->SetAttribute(kFormBehaviorAttribute, id);
    EXPECT_TRUE(FormSubmitShouldReport(span));
    EXPECT_TRUE(FormSubmitShouldReport(span));
  }
  other->Release();
  form->Release();
  factory->Release();
  span->Release();
}

// One thread turns ids into behaviours while the main thread drops their last references. FromId
// has to give either null or a reference that is properly held. A lookup that found an object
// whose count had already reached zero would bring a dying behaviour back.
TEST_F(BehaviorFactoryTest, IdLookupsRaceTheLastRelease) {
  auto* factory = new CQORRendererFactory(plain_);
  std::vector<CQORElementBehavior*> made;
  std::vector<DWORD> ids;
  for (int i = 0; i < 200; ++i) {
    HRESULT hr;
    made.push_back(Find(factory, u"QORForm", &hr));
    ASSERT_NE(made.back(), nullptr);
    // Ids are kept apart from the pointers because the pointers may not be touched after the
    // release loop, while the ids are still looked up.
    ids.push_back(made.back()->Id());
  }
  std::atomic<bool> done{false};
  std::atomic<int> found{0};
  std::thread lookups([&] {
    while (!done.load()) {
      for (DWORD id : ids) {
        if (CQORElementBehavior* b = CQORElementBehavior::FromId(id)) {
          // The number is not checked afterwards, as the scheduler may let every release finish
          // before the first lookup. Reading the type is what makes the test touch the object it
          // was given.
          if (b->TypeId() == kBehaviorForm) ++found;
          b->Release();
        }
      }
    }
  });
  for (CQORElementBehavior* b : made) b->Release();
  // Set after the last release, so the lookups run through the whole time in which behaviours are
  // dying.
  done = true;
  lookups.join();
  // After the join no borrowed reference is left, so each id must lead nowhere by now.
  for (DWORD id : ids) EXPECT_EQ(CQORElementBehavior::FromId(id), nullptr);
  factory->Release();
}

TEST_F(BehaviorFactoryTest, InputCheckedState) {
  FakeHtmlElement* input = document_->MakeElement(u"input");
  FakeHtmlElement* div = document_->MakeElement(u"div");
  auto* factory = new CQORRendererFactory(qor_);
  HRESULT hr;
  CQORElementBehavior* b = Find(factory, u"QORCheckBox", &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_FALSE(ReadInputCheckedState(input, b));
  EXPECT_FALSE(b->Checked());
  input->SetBool(u"checked", true);
  EXPECT_TRUE(ReadInputCheckedState(input, b));
  EXPECT_TRUE(b->Checked());
  // An element that is no input keeps the flag.
  EXPECT_FALSE(ReadInputCheckedState(div, b));
  EXPECT_TRUE(b->Checked());
  input->SetBool(u"checked", false);
  EXPECT_FALSE(ReadInputCheckedState(input, b));
  EXPECT_FALSE(b->Checked());
  b->Release();
  factory->Release();
  div->Release();
  input->Release();
}

}  // namespace behavior_test

namespace behavior_test {

// The call-form probe over one behaviour of every type on a recording site:
// each member is called as a method with 1100 empty arguments and read as a
// property; the form GetMemberProperties declares must be one the member
// accepts, and "dual" exactly when it accepts both.
bool BehaviorProbeRefused(HRESULT hr) { return hr == DISP_E_MEMBERNOTFOUND || hr == DISP_E_TYPEMISMATCH; }

// Collects mismatches in a list and reports them at the end, so one run shows all wrong
// declarations instead of stopping at the first. A failed ASSERT, by contrast, ends the run at
// once.
TEST_F(BehaviorFactoryTest, ConformanceProbeOverEveryType) {
  auto* factory = new CQORRendererFactory(qor_);
  std::vector<std::string> findings;
  size_t probed = 0;
  std::set<std::string> typesProbed;
  for (const BehaviorTypeInfo& type : BehaviorTypes()) {
    FakeHtmlElement* element = document_->MakeElement(u"div");
    auto* site = new RecordingSite(element);
    // Widens the name one char at a time, which is right for the plain ASCII names in the table.
    const std::u16string name(type.name, type.name + std::strlen(type.name));
    HRESULT hr;
    CQORElementBehavior* b = Find(factory, name.c_str(), &hr);
    ASSERT_EQ(hr, S_OK) << type.name;
    ASSERT_EQ(b->Init(site), S_OK);
    b->Notify(0, nullptr);
    IDispatchEx* script = nullptr;
    ASSERT_EQ(b->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&script)), S_OK);
    DISPID id = DISPID_STARTENUM;
    size_t members = 0;
    // The same variable goes in by value and comes back through the pointer, so each round
    // continues from the member just found, until the answer is no longer S_OK.
    while (script->GetNextDispID(fdexEnumAll, id, &id) == S_OK) {
      ++members;
      ++probed;
      BSTR memberName = nullptr;
      ASSERT_EQ(script->GetMemberName(id, &memberName), S_OK);
      DISPID byName = DISPID_UNKNOWN;
      EXPECT_EQ(script->GetDispID(memberName, fdexNameCaseSensitive, &byName), S_OK);
      EXPECT_EQ(byName, id);
      const std::string label = std::string(type.name) + "." +
                                std::string(memberName, memberName + SysStringLen(memberName));
      SysFreeString(memberName);

      DWORD props = 0;
      const HRESULT mp = script->GetMemberProperties(id, fdexPropCanGet | fdexPropCanCall, &props);
      // Far more arguments than any member takes. A member that accepts calls gets past the form
      // check and then refuses the count, which is not one of the two codes BehaviorProbeRefused
      // looks for. So the probe learns the accepted form without running the member.
      std::vector<VARIANT> empty(1100);
      for (VARIANT& v : empty) VariantInit(&v);
      DISPPARAMS many{empty.data(), nullptr, static_cast<UINT>(empty.size()), 0};
      VARIANT r;
      VariantInit(&r);
      const bool callRefused = BehaviorProbeRefused(script->InvokeEx(id, 0x409, DISPATCH_METHOD, &many, &r, nullptr, nullptr));
      VariantClear(&r);
      DISPPARAMS none{nullptr, nullptr, 0, 0};
      const bool getRefused = BehaviorProbeRefused(script->InvokeEx(id, 0x409, DISPATCH_PROPERTYGET, &none, &r, nullptr, nullptr));
      VariantClear(&r);
      const bool canCall = SUCCEEDED(mp) && (props & fdexPropCanCall);
      const bool canGet = SUCCEEDED(mp) && (props & fdexPropCanGet);
      // Just the first mismatch of a member is recorded. The last branch is reached when the
      // declared forms work but an undeclared one works as well: a member declared readable only
      // that also accepts calls ends up there.
      if (FAILED(mp)) findings.push_back(label + ": no form");
      else if (!canCall && !canGet) findings.push_back(label + ": declares neither form");
      else if (canCall && callRefused) findings.push_back(label + ": declared callable, refuses calls");
      else if (canGet && getRefused) findings.push_back(label + ": declared readable, refuses reads");
      else if (!callRefused && !getRefused && !(canCall && canGet)) findings.push_back(label + ": accepts both, not dual");
    }
    // Twelve is the number of members that every type serves. The two types with play and stop
    // members have more, hence "at least".
    EXPECT_GE(members, 12u) << type.name;
    // The 1100-argument calls changed nothing.
    EXPECT_EQ(b->ForcedState(), -2) << type.name;
    EXPECT_EQ(b->EventMask(), type.eventMask) << type.name;
    typesProbed.insert(type.name);
    script->Release();
    b->Detach();
    b->Release();
    site->Release();
    element->Release();
  }
  EXPECT_EQ(typesProbed.size(), 25u);
  EXPECT_GE(probed, 25u * 12u);
  for (const std::string& f : findings) ADD_FAILURE() << f;
  factory->Release();
}

// The script members of every behaviour type, by the member table: the
// name finds its id exactly when the type serves the member, the walk gives
// the served members in table order, each declares its forms, refuses the
// forms it does not serve and wrong argument counts, and its reads answer
// the table's kind of value.
struct MemberRow {
  // Not unique: QORPlay and QORStop each appear twice with different ids, once for each of two
  // types. A name leads to an id only together with the type.
  const char16_t* name;
  DISPID id;
  LONG onlyType;  // 0: every type
  // Which forms the member declares through GetMemberProperties, and which forms the test expects
  // it to accept.
  bool get, call, put;
  // For members that can't be called both stay 0 and are not used.
  UINT minArgs, maxArgs;  // of a call
};
// The order of the rows is part of the check, since the enumeration must give the ids in this
// sequence. It is not numeric: 209 comes after 600200. A new member needs its row at the place
// where the walk delivers it.
const MemberRow kMemberTable[] = {
    {u"QORName", 600099, 0, true, false, false, 0, 0},
    {u"QORRedraw", 600100, 0, false, true, false, 0, 0},
    {u"QORForceState", 600101, 0, true, true, true, 1, 1},
    {u"QORResetCache", 600107, 0, false, true, false, 0, 0},
    {u"StateSet", 600110, 0, true, false, true, 0, 0},
    {u"QORRegisterEvent", 600111, 0, false, true, false, 1, 2},
    {u"QORFireEvent", 600112, 0, false, true, false, 1, 2},
    {u"StartDragDrop", 600113, 0, false, true, false, 2, 2},
    {u"LockInterface", 600114, 0, false, true, false, 1, 1},
    {u"State", 600115, 0, true, false, false, 0, 0},
    {u"QOREventsMask", 600200, 0, true, false, true, 0, 0},
    {u"SkiffClass", 209, 0, true, false, false, 0, 0},
    {u"QORPlay", 600504, kBehaviorAnimatedImage, false, true, false, 0, 0},
    {u"QORStop", 600505, kBehaviorAnimatedImage, false, true, false, 0, 0},
    {u"QORPlay", 600506, kBehaviorAudioScope, false, true, false, 0, 0},
    {u"QORStop", 600507, kBehaviorAudioScope, false, true, false, 0, 0},
};

// Cuts each UTF-16 unit down to one char, so it is meant for ASCII text such as member and type
// names.
std::string Narrow(const std::u16string& wide) { return std::string(wide.begin(), wide.end()); }

// InvokeEx with `count` empty arguments (a put names its value).
HRESULT CallMember(IDispatchEx* script, DISPID id, WORD flags, UINT count, VARIANT* result) {
  std::vector<VARIANT> args(count);
  for (VARIANT& v : args) VariantInit(&v);
  // A property put must name its value with DISPID_PROPERTYPUT. With a count of 0 there is no
  // value to name, and the call goes out as a put without one, the case that the member table test
  // expects to be refused.
  DISPID put = DISPID_PROPERTYPUT;
  const bool putting = (flags & DISPATCH_PROPERTYPUT) != 0 && count > 0;
  DISPPARAMS params{args.data(), putting ? &put : nullptr, count, putting ? 1u : 0u};
  // Initialised before the call, so the caller can clear the result even when the member fails
  // without writing it.
  VariantInit(result);
  return script->InvokeEx(id, 0x409, flags, &params, result, nullptr, nullptr);
}

TEST_F(BehaviorFactoryTest, EveryTypeServesTheMemberTable) {
  auto* factory = new CQORRendererFactory(qor_);
  size_t typesChecked = 0;
  for (const BehaviorTypeInfo& type : BehaviorTypes()) {
    SCOPED_TRACE(type.name);
    FakeHtmlElement* element = document_->MakeElement(u"div");
    auto* site = new RecordingSite(element);
    const std::u16string typeName(type.name, type.name + std::strlen(type.name));
    HRESULT hr;
    CQORElementBehavior* b = Find(factory, typeName.c_str(), &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_EQ(b->Init(site), S_OK);
    b->Notify(0, nullptr);
    IDispatchEx* script = nullptr;
    ASSERT_EQ(b->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&script)), S_OK);
    // Read after the start, because it decides which kind of value State, StateSet and SkiffClass
    // give: text or an object with a skin, empty without one.
    const bool skinned = b->Skin().HasObject();

    std::vector<DISPID> served;
    for (const MemberRow& row : kMemberTable) {
      SCOPED_TRACE(Narrow(row.name) + " " + std::to_string(row.id));
      const bool serves = row.onlyType == 0 || row.onlyType == type.typeId;
      bool nameServed = false;
      // Finds out whether the type has another member of the same name. For the audio scope the
      // row with id 600504 is not served, yet "QORPlay" is found there as 600506. Without this the
      // test would wrongly expect an unknown name.
      for (const MemberRow& other : kMemberTable)
        nameServed = nameServed || (std::u16string(other.name) == row.name &&
                                    (other.onlyType == 0 || other.onlyType == type.typeId));
      BSTR name = SysAllocString(row.name);
      DISPID id = 0;
      const HRESULT found = script->GetDispID(name, fdexNameCaseSensitive, &id);
      SysFreeString(name);
      VARIANT r;
      if (!serves) {
        // Another type's member: its name finds nothing here (or this
        // type's own member of that name) and its id is refused.
        if (!nameServed) {
          EXPECT_EQ(found, DISP_E_UNKNOWNNAME);
          // The id started as 0, so this shows that a failed lookup writes DISPID_UNKNOWN rather
          // than leaving the variable alone.
          EXPECT_EQ(id, DISPID_UNKNOWN);
        }
        EXPECT_NE(id, row.id);
        // Knowing the id of another type's member must not be enough to call it.
        EXPECT_EQ(CallMember(script, row.id, DISPATCH_METHOD, 0, &r), DISP_E_MEMBERNOTFOUND);
        VariantClear(&r);
        continue;
      }
      served.push_back(row.id);
      EXPECT_EQ(found, S_OK);
      EXPECT_EQ(id, row.id);
      // The declared forms.
      DWORD props = 0;
      ASSERT_EQ(script->GetMemberProperties(row.id, 0xFFFFFFFFu, &props), S_OK);
      EXPECT_EQ((props & fdexPropCanGet) != 0, row.get);
      EXPECT_EQ((props & fdexPropCanCall) != 0, row.call);
      EXPECT_EQ((props & fdexPropCanPut) != 0, row.put);
      // Calls: a wrong count changes nothing and is refused; a member that
      // is no method refuses calls.
      if (row.call) {
        // One argument too many: three for QORRegisterEvent, one for QORRedraw. The count must be
        // refused before the member does anything, which the state checks after the walk rely on.
        EXPECT_EQ(CallMember(script, row.id, DISPATCH_METHOD, row.maxArgs + 1, &r), DISP_E_BADPARAMCOUNT);
        VariantClear(&r);
        // minArgs is unsigned, so for a member without arguments minArgs - 1 would wrap round to
        // about four billion and CallMember would try to allocate that many VARIANTs.
        if (row.minArgs > 0) {
          EXPECT_EQ(CallMember(script, row.id, DISPATCH_METHOD, row.minArgs - 1, &r), DISP_E_BADPARAMCOUNT);
          VariantClear(&r);
        }
      } else {
        const HRESULT refused = CallMember(script, row.id, DISPATCH_METHOD, 0, &r);
        VariantClear(&r);
        // The two refusals differ by member: QORName and SkiffClass answer a type mismatch, and
        // the rest of the members that can't be called say that no such member exists.
        EXPECT_EQ(refused, row.id == 600099 || row.id == 209 ? DISP_E_TYPEMISMATCH : DISP_E_MEMBERNOTFOUND);
      }
      // Reads: the table's kind of value; members that are no property
      // refuse reads.
      const HRESULT read = CallMember(script, row.id, DISPATCH_PROPERTYGET, 0, &r);
      if (!row.get) {
        EXPECT_EQ(read, DISP_E_MEMBERNOTFOUND);
      } else {
        EXPECT_EQ(read, S_OK);
        VARTYPE expected = VT_EMPTY;
        switch (row.id) {
          case 600099: expected = VT_BSTR; break;
          case 600101: expected = VT_I4; break;
          case 600200: expected = VT_UI4; break;
          case 600110:
          case 600115: expected = skinned ? VT_BSTR : VT_EMPTY; break;
          case 209: expected = skinned ? VT_DISPATCH : VT_EMPTY; break;
          // A readable member added to the table without a value kind fails here, so the switch
          // can't fall behind unnoticed.
          default: ADD_FAILURE() << "no value kind in the test's table"; break;
        }
        EXPECT_EQ(r.vt, expected);
        if (row.id == 600099 && r.vt == VT_BSTR) {
          EXPECT_EQ(Narrow(r.bstrVal), type.name);
        }
        if (row.id == 600200 && r.vt == VT_UI4) {
          EXPECT_EQ(r.ulVal, static_cast<ULONG>(type.eventMask));
        }
      }
      VariantClear(&r);
      // A put without its value is refused ("QORForceState" ignores puts).
      if (row.put && row.id != 600101) {
        EXPECT_EQ(CallMember(script, row.id, DISPATCH_PROPERTYPUT, 0, &r), DISP_E_BADPARAMCOUNT);
        VariantClear(&r);
      }
    }
    // The walk gives the served members, in table order, and ends there.
    std::vector<DISPID> walked;
    DISPID id = DISPID_STARTENUM;
    while (script->GetNextDispID(fdexEnumAll, id, &id) == S_OK) walked.push_back(id);
    // The served list was filled while going through the table, so equality checks both the set of
    // ids and their order.
    EXPECT_EQ(walked, served);
    // The end of the walk has to overwrite the id too, so that a caller can't go on from the last
    // member.
    EXPECT_EQ(id, DISPID_UNKNOWN);
    BSTR none = nullptr;
    EXPECT_EQ(script->GetMemberName(12345, &none), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(script->GetNextDispID(fdexEnumAll, 12345, &id), S_FALSE);
    // Nothing the refused calls did stuck.
    EXPECT_EQ(b->ForcedState(), -2);
    EXPECT_EQ(b->EventMask(), type.eventMask);
    ++typesChecked;
    script->Release();
    b->Detach();
    b->Release();
    site->Release();
    element->Release();
  }
  EXPECT_EQ(typesChecked, BehaviorTypes().size());
  factory->Release();
}

}  // namespace behavior_test

namespace behavior_test {

// Each type's start at content ready: the skinned types bind the Skiff class
// their element names ("-qor-{variant}-class"), else an empty skin; the
// animated image readies its motion record by "AutoPlay"; the inner-text
// parser expands its text once.
class BehaviorStartTest : public BehaviorFactoryTest {
 protected:
  // Skin classes are global to the process, so they are reset before the one class of these tests
  // is parsed. The base SetUp comes first and supplies the window, containers and document that
  // Start builds on.
  void SetUp() override {
    BehaviorFactoryTest::SetUp();
    ResetSkinClasses();
    const std::string text = "@define #bhvface as public\n\tlayer1\n\t\tname: a\n";
    ASSERT_EQ(ParseSkiffClasses(nullptr, text.c_str(), static_cast<DWORD>(text.size()), nullptr), 1);
  }
  // Undoes the global state that the tests leave (classes, variables and string table) before the
  // base fixture runs its leak check and destroys the window.
  void TearDown() override {
    ResetSkinClasses();
    LLListClear(GlobalVariableList(), TRUE);
    SetStringTableLookup(nullptr);
    BehaviorFactoryTest::TearDown();
  }
  // A behaviour of the name started on a new element set up by `prepare`.
  CQORElementBehavior* Start(const char16_t* name, const std::function<void(FakeHtmlElement*)>& prepare,
                             FakeHtmlElement** elementOut = nullptr) {
    // The element is prepared before the behaviour sees it, because styles and attributes are read
    // at content ready, inside Start. Changes made afterwards would need another notification.
    FakeHtmlElement* element = document_->MakeElement(u"div");
    prepare(element);
    auto* site = new RecordingSite(element);
    auto* factory = new CQORRendererFactory(qor_);
    HRESULT hr;
    CQORElementBehavior* b = Find(factory, name, &hr);
    // The behaviour has to live on without its factory. The site is also let go below, so after
    // Start it is kept alive by the behaviour's references alone.
    factory->Release();
    if (b) {
      b->Init(site);
      b->Notify(0, nullptr);
    }
    site->Release();
    // With elementOut the caller takes over the creation reference and must release it. Otherwise
    // the site holds the element, and it goes when the site does.
    if (elementOut)
      *elementOut = element;
    else
      element->Release();
    return b;
  }
  // Detach comes first because it lets go of the site, on which nobody else holds a reference
  // after Start. Then the caller's own reference is returned, which the instance count in TearDown
  // depends on.
  static void Finish(CQORElementBehavior* b) {
    b->Detach();
    b->Release();
  }
};

// Mouse movement updates the hover of the skin's layers only when the
// skin's state record asks for it, repainting the placement of each layer
// whose hover changed; the hot layer above index 0 names the click's data.
TEST_F(BehaviorStartTest, LayerHoverRepaintsChangedLayersAndNamesTheHotOne) {
  FakeHtmlElement* element = document_->MakeElement(u"div");
  element->CurrentStyle()->SetText(u"-qor-class", u"#bhvface");
  element->SetLong(u"offsetWidth", 40);
  element->SetLong(u"offsetHeight", 40);
  auto* site = new RecordingSite(element);
  auto* factory = new CQORRendererFactory(qor_);
  HRESULT hr;
  CQORElementBehavior* b = Find(factory, u"QORButton", &hr);
  factory->Release();
  ASSERT_NE(b, nullptr);
  b->Init(site);
  b->Notify(0, nullptr);
  ASSERT_TRUE(b->SkinClassFound());
  QORBASESKIN* skin = b->Skin().get();
  // Two opaque 10 x 10 static layers at the top-left corner of their padded
  // rectangles: 0 at (0, 0), 1 at (20, 20).
  skin->layerCount = 2;
  // Gives both layers the same size and image, so that their places differ by padding alone. The
  // 200 pixels are the whole 20 x 10 bitmap, filled with full alpha so that a hit test by opacity
  // finds the layer.
  for (int i = 0; i < 2; ++i) {
    SkinLayer& l = skin->layers[i];
    l.type = 1;
    l.stateFrames = 1;
    l.staticAlignment = static_cast<LONG>(0x80700000u);  // lefttop
    l.mesh.horizontal[2] = l.mesh.horizontal[3] = 10;
    l.mesh.vertical[2] = l.mesh.vertical[3] = 10;
    uint32_t* pixels = nullptr;
    HBITMAP bitmap = qorhs::testing::Dib32(20, 10, &pixels, false);
    for (int p = 0; p < 200; ++p) pixels[p] = 0xFF808080u;
    l.image.image = SharedHandle<SkinImage>(new SkinImage());
    ImageSlotSet(l.image.image.get(), bitmap, kSkinBitmap);
  }
  // On the 40 x 40 element this leaves layer 1 the rectangle from (20, 20) to (40, 40). The layer
  // is 10 x 10 and sits at the top left of it, so it covers (20, 20) to (30, 30), the rectangle
  // checked below.
  skin->defaultSet.paddings[1] = RECT{20, 20, 0, 0};
  skin->layers[1].name.Assign("knob");
  skin->defaultSet.flags[0] = kSetListed;
  skin->defaultSet.flags[1] = kSetListed;
  // Forgets repaints from the start, so the counts below belong to mouse movement alone.
  site->invalidated.clear();

  // No layer carries the hover flag: nothing is tested.
  EXPECT_TRUE(UpdateLayerHover(b, element, 25, 25));
  EXPECT_EQ(skin->layers[1].mouseOver, 0);
  EXPECT_TRUE(site->invalidated.empty());
  EXPECT_EQ(HotSkinLayerName(b), "");

  // The point (25, 25) was over layer 1 before as well. What changes is this flag, and the same
  // call now marks, repaints and names the layer.
  skin->defaultSet.flags[1] |= kSetHit;
  EXPECT_TRUE(UpdateLayerHover(b, element, 25, 25));
  EXPECT_EQ(skin->layers[1].mouseOver, 1);
  EXPECT_EQ(skin->layers[1].mouseOverChanged, 0);  // repainted and cleared
  ASSERT_EQ(site->invalidated.size(), 1u);
  EXPECT_EQ(site->invalidated[0].left, 20);
  EXPECT_EQ(site->invalidated[0].top, 20);
  EXPECT_EQ(site->invalidated[0].right, 30);
  EXPECT_EQ(site->invalidated[0].bottom, 30);
  EXPECT_EQ(HotSkinLayerName(b), "knob");
  // The same place again changes nothing; over layer 0 both repaint and the
  // hot layer (index 0) names nothing.
  site->invalidated.clear();
  // Still inside layer 1, so the hover state is the same and there is nothing to repaint.
  UpdateLayerHover(b, element, 26, 26);
  EXPECT_TRUE(site->invalidated.empty());
  // Moves out of layer 1 and onto layer 0, so two layers change and two repaints follow. Layer 0
  // does not carry the flag itself: one flagged layer is enough for all of them to be tested.
  UpdateLayerHover(b, element, 5, 5);
  EXPECT_EQ(site->invalidated.size(), 2u);
  EXPECT_EQ(skin->hotLayer, 0);
  EXPECT_EQ(HotSkinLayerName(b), "");
  b->Detach();
  b->Release();
  site->Release();
  element->Release();
}

TEST_F(BehaviorStartTest, SkinnedTypesBindTheirElementsClass) {
  struct Case {
    const char16_t* name;
    const char16_t* property;
    const char16_t* value;
    bool found;
  } cases[] = {
      {u"QORButton#big", u"-qor-big-class", u"#bhvface", true},
      {u"QORButton", u"-qor-class", u"url('#bhvface')", true},
      {u"QORFrame#big", u"-qor-class", u"#bhvface", false},  // the variant's name is not given
      {u"QORCheckBox", u"-qor-class", u"#nosuchclass", false},
      {u"QORImage", u"-qor-class", u"", false},
      {u"QORRollover", u"-qor-class", u"#bhvface", true},
      {u"QORRadioButton", u"-qor-class", u"#bhvface", true},
      {u"QORProgress", u"-qor-class", u"#bhvface", true},
      {u"QORTreeView", u"-qor-class", u"#bhvface", true},
  };
  for (const Case& c : cases) {
    // The class is found through the variant: "QORButton#big" reads "-qor-big-class".
    // "QORFrame#big" with only "-qor-class" set finds nothing, so there is no falling back to the
    // plain property. The url('...') wrapping is stripped from the value.
    CQORElementBehavior* b = Start(c.name, [&](FakeHtmlElement* e) { e->CurrentStyle()->SetText(c.property, c.value); });
    ASSERT_NE(b, nullptr);
    const std::string label(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    EXPECT_EQ(b->SkinClassFound(), c.found) << label;
    // A skinned type has a skin object even when the class is missing or its name is empty. Code
    // may therefore use Skin() after the start, and should ask SkinClassFound() to learn whether a
    // class was bound.
    ASSERT_TRUE(b->Skin().HasObject()) << label;  // an empty skin when no class was found
    const char* className = b->Skin()->className;
    EXPECT_STREQ(className ? className : "", c.found ? "#bhvface" : "") << label;
    b->Detach();
    EXPECT_FALSE(b->Skin().HasObject());  // Detach lets the skin go
    b->Release();
  }
  // Types without a skin get none.
  CQORElementBehavior* text = Start(u"QORText", [](FakeHtmlElement* e) {
    e->CurrentStyle()->SetText(u"-qor-class", u"#bhvface");
  });
  EXPECT_FALSE(text->Skin().HasObject());
  Finish(text);
}

TEST_F(BehaviorStartTest, AnimatedImageReadiesItsMotionByAutoPlay) {
  plat::testing::VirtualClock clock(1000);
  struct Case {
    bool attribute;
    const char16_t* value;
    DWORD playing;
  } cases[] = {{true, u"true", 1}, {false, u"yes", 1}, {true, u"no", 0}, {false, nullptr, 0}};
  // The setting may come from the attribute or from the style, and both "true" and "yes" start the
  // motion. The last row sets neither, which must count as not playing.
  for (const Case& c : cases) {
    CQORElementBehavior* b = Start(u"QORAnimatedImage", [&](FakeHtmlElement* e) {
      if (!c.value) return;
      if (c.attribute) {
        VARIANT v;
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(c.value);
        e->SetAttribute(u"AutoPlay", v);
        VariantClear(&v);
      } else {
        e->CurrentStyle()->SetText(u"AutoPlay", c.value);
      }
    });
    ASSERT_NE(b->Motion(), nullptr);
    EXPECT_TRUE(IsMotionRecord(b->Motion()));
    EXPECT_EQ(b->Motion()->currentFrame.load(), -1);
    EXPECT_EQ(b->Motion()->playing, c.playing);
    // Kept for the check after Detach, when Motion() is null. From then on the pointer serves just
    // as an address to ask about and must not be dereferenced.
    MotionRecord* record = b->Motion();
    b->Detach();
    EXPECT_EQ(b->Motion(), nullptr);
    b->Release();
    // The record goes after the motion's destroy delay.
    clock.Advance(kMotionDestroyDelayMs);
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    EXPECT_FALSE(IsMotionRecord(record));
  }
}

// Knows a single key and answers null for all others. A hit is a fresh StrDupEx copy and not the
// literal, so the string can be freed by whoever receives it.
char* BehaviorTestTable(const char* key) {
  if (std::strcmp(key, "greet") != 0) return nullptr;
  return StrDupEx("Hello", 0);
}

TEST_F(BehaviorStartTest, InnerTextParserExpandsOnceAndLeavesPlainTextAlone) {
  // The variable is stored under "!%user%", with a leading "!", while the text refers to it as
  // "%user%". TearDown empties the global list, so the entry does not reach other tests.
  ASSERT_NE(LLListInsertString(GlobalVariableList(), "!%user%", 0x7FFFFFFF, StrDupEx("Ana", 0), nullptr,
                               LLITEM_PARAM_HEAP),
            nullptr);
  SetStringTableLookup(&BehaviorTestTable);
  FakeHtmlElement* element = nullptr;
  CQORElementBehavior* b = Start(u"QORParseInnerText", [](FakeHtmlElement* e) {
    e->SetText(u"innerText", u"%[t[greet]]%, %user%!");
  }, &element);
  // Two kinds of replacement in one text: "%[t[greet]]%" goes through the string table and becomes
  // "Hello", and "%user%" takes the variable "Ana". The comma and the last "!" lie outside the
  // marks and stay.
  EXPECT_EQ(element->Text(u"innerText"), u"Hello, Ana!");
  EXPECT_FALSE(b->StylesChanged());
  // A second content ready finds the styles read: nothing is written again.
  element->SetText(u"innerText", u"%user%");
  b->Notify(0, nullptr);
  EXPECT_EQ(element->Text(u"innerText"), u"%user%");
  Finish(b);
  element->Release();

  // Nothing to expand: the element's text (and children) are not rewritten.
  b = Start(u"QORParseInnerText", [](FakeHtmlElement* e) { e->SetText(u"innerText", u"plain text"); }, &element);
  size_t puts = 0;
  // Counts the recorded calls that begin with "put innerText", as rfind with position 0 matches at
  // the start only. Looking at the text alone would not reveal a rewrite with equal content, which
  // would still cost the element its children.
  for (const std::string& call : element->calls) puts += call.rfind("put innerText", 0) == 0;
  EXPECT_EQ(puts, 0u);
  Finish(b);
  element->Release();
}

// Global because the start callback is a plain function without a context argument. Each test that
// uses it must set it to zero first.
int g_meterStarts = 0;
void CountMeterStart(CQORElementBehavior* behavior, IDispatch* element) {
  if (behavior && behavior->TypeId() == kBehaviorAudioMeter && element) ++g_meterStarts;
}

TEST_F(BehaviorStartTest, StartsRegisteredFromAboveRunForTheirType) {
  g_meterStarts = 0;
  // The registration is by type and holds for the whole process, so it must be taken back before
  // the test ends. Here that is also a step of the test: the third start, after the callback is
  // set to null, must not count.
  SetBehaviorTypeStart(kBehaviorAudioMeter, &CountMeterStart);
  Finish(Start(u"QORAudioMeter", [](FakeHtmlElement*) {}));
  // Another type started under the same registration. The count staying at 1 shows that the
  // callback does not run for it.
  Finish(Start(u"QORAudioScope", [](FakeHtmlElement*) {}));
  EXPECT_EQ(g_meterStarts, 1);
  SetBehaviorTypeStart(kBehaviorAudioMeter, nullptr);
  Finish(Start(u"QORAudioMeter", [](FakeHtmlElement*) {}));
  EXPECT_EQ(g_meterStarts, 1);
}

int g_scopeRestyles = 0;
// The type and element checks guard just the counter. MarkStylesDirty runs on each call, so
// behavior must not be null here.
void CountScopeRestyle(CQORElementBehavior* behavior, IDispatch* element) {
  if (behavior && behavior->TypeId() == kBehaviorAudioScope && element) ++g_scopeRestyles;
  // Marking the styles again from within the restyle does not run it again.
  behavior->MarkStylesDirty();
}

TEST_F(BehaviorStartTest, RestylesRegisteredFromAboveRunWhenTheStylesAreMarkedChanged) {
  g_scopeRestyles = 0;
  SetBehaviorTypeRestyle(kBehaviorAudioScope, &CountScopeRestyle);
  CQORElementBehavior* scope = Start(u"QORAudioScope", [](FakeHtmlElement*) {});
  CQORElementBehavior* meter = Start(u"QORAudioMeter", [](FakeHtmlElement*) {});
  // Starting may itself run the restyle, so the later counts are taken relative to this number and
  // not to zero.
  const int atStart = g_scopeRestyles;
  scope->MarkStylesDirty();
  EXPECT_EQ(g_scopeRestyles, atStart + 1);
  // Dropping the paint cache also marks the styles as changed in effect: the restyle runs once
  // more without a call to MarkStylesDirty from the test.
  scope->ResetPaintCache();
  EXPECT_EQ(g_scopeRestyles, atStart + 2);
  meter->MarkStylesDirty();
  EXPECT_EQ(g_scopeRestyles, atStart + 2);
  // Takes the callback back before the behaviours are finished, so Detach and later tests can't
  // reach it. The next mark must leave the count where it was.
  SetBehaviorTypeRestyle(kBehaviorAudioScope, nullptr);
  scope->MarkStylesDirty();
  EXPECT_EQ(g_scopeRestyles, atStart + 2);
  Finish(scope);
  Finish(meter);
}

}  // namespace behavior_test
