// QORIBC: identity, arguments, document state, zoom, screenshots, freezing,
// access tokens and the container's own audio values, for page script.
#include "htmlhost/members/qoribc_object.h"

#include "core/comptr.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/record.h"
#include "core/textenc.h"
#include "core/variant.h"
#include "core/wbflags.h"
#include "htmlhost/browser/browser_small_ops.h"
#include "htmlhost/browser/navigation.h"
#include "htmlhost/calls/sharing.h"
#include "htmlhost/container_browser.h"
#include "htmlhost/members/qorhs_skiff.h"
#include "htmlhost/members/qorhs_thread.h"
#include "htmlhost/members/qorhs_window_group.h"
#include "script/dispatch.h"
#include "script/injection.h"
#include "script/qorhs.h"
#include "script/variant_bridge.h"
#include "ui/container_record.h"
#include "ui/desktop_capture.h"
#include "ui/registered_messages.h"
#include "ui/skin/skin.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"
#include "ui/window_state.h"

#include <plat/gdi.h>
#include <plat/heap.h>
#include <plat/thread.h>
#include <plat/user.h>
#include <plat/webbrowser.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace qoribc {

// The call kinds a member takes.
constexpr DWORD kM = 1, kG = 2, kP = 4;

// One row of the member table. registeredAs is what the script object is told when the member is
// registered; calls is what QORIBCInvoke lets through later. The two are independent:
// RegisterObject is registered as a property, yet it accepts method calls alone.
struct Member {
  const char16_t* name;
  DISPID id;
  DWORD registeredAs;  // QORMEMBER_METHOD or QORMEMBER_PROPERTY
  DWORD calls;         // kM, kG, kP
};

constexpr DWORD kMeth = QORMEMBER_METHOD, kProp = QORMEMBER_PROPERTY;

// The table drives both registration and the check of each call, so a new member needs a row here
// and a case in Call. Without the row its id goes to the built-in members; without the case Call
// answers DISP_E_MEMBERNOTFOUND. Id carries kM | kG, so a page may read it with or without
// parentheses.
const Member kMembers[] = {
    {u"Id", DISPID_QORIBC_ID, kMeth, kM | kG},
    {u"MSHTMLActivateUI", DISPID_QORIBC_MSHTMLACTIVATEUI, kMeth, kM},
    {u"CreateAccessToken", DISPID_QORIBC_CREATEACCESSTOKEN, kMeth, kM},
    {u"SetAccessToken", DISPID_QORIBC_SETACCESSTOKEN, kMeth, kM},
    {u"DownloadFileAsync", DISPID_QORIBC_DOWNLOADFILEASYNC, kMeth, kM},
    {u"RegisterObject", DISPID_QORIBC_REGISTEROBJECT, kProp, kM},
    {u"QueryLDAPContacts", DISPID_QORIBC_QUERYLDAPCONTACTS, kMeth, kM},
    {u"ThreadObject", DISPID_QORIBC_THREADOBJECT, kProp, kG},
    {u"Name", DISPID_QORIBC_NAME, kProp, kG},
    {u"IsBrowser", DISPID_QORIBC_ISBROWSER, kProp, kG},
    {u"IsDropTarget", DISPID_QORIBC_ISDROPTARGET, kProp, kG},
    {u"Arguments", DISPID_QORIBC_ARGUMENTS, kProp, kG | kP},
    {u"StartArguments", DISPID_QORIBC_STARTARGUMENTS, kProp, kG | kP},
    {u"CloseArguments", DISPID_QORIBC_CLOSEARGUMENTS, kProp, kG | kP},
    {u"LoaderCSS", DISPID_QORIBC_LOADERCSS, kProp, kG},
    {u"StartLocationURL", DISPID_QORIBC_STARTLOCATIONURL, kProp, kG},
    {u"URL", DISPID_QORIBC_URL, kProp, kG},
    {u"NameProp", DISPID_QORIBC_NAMEPROP, kProp, kG},
    {u"Protocol", DISPID_QORIBC_PROTOCOL, kProp, kG},
    {u"Security", DISPID_QORIBC_SECURITY, kProp, kG},
    {u"Domain", DISPID_QORIBC_DOMAIN, kProp, kG},
    {u"MIMEType", DISPID_QORIBC_MIMETYPE, kProp, kG},
    {u"IsTopLevel", DISPID_QORIBC_ISTOPLEVEL, kProp, kG},
    {u"LocationURL", DISPID_QORIBC_LOCATIONURL, kProp, kG | kP},
    {u"LocationName", DISPID_QORIBC_LOCATIONNAME, kProp, kG},
    {u"IsBusy", DISPID_QORIBC_ISBUSY, kProp, kG},
    {u"IsModal", DISPID_QORIBC_ISMODAL, kProp, kG},
    {u"AcceptMouseInput", DISPID_QORIBC_ACCEPTMOUSEINPUT, kProp, kG},
    {u"IsChild", DISPID_QORIBC_ISCHILD, kProp, kG},
    {u"IsDocumentComplete", DISPID_QORIBC_ISDOCUMENTCOMPLETE, kProp, kG},
    {u"StateSet", DISPID_QORIBC_STATESET, kProp, kG | kP},
    {u"SetDefaultStateSet", DISPID_QORIBC_SETDEFAULTSTATESET, kProp, kG | kP},
    {u"SetMaximizedStateSet", DISPID_QORIBC_SETMAXIMIZEDSTATESET, kProp, kG | kP},
    {u"Zoom", DISPID_QORIBC_ZOOM, kProp, kG | kP},
    {u"TakeScreenshot", DISPID_QORIBC_TAKESCREENSHOT, kMeth, kM},
    {u"FreezeUI", DISPID_QORIBC_FREEZEUI, kMeth, kM},
    {u"UnfreezeUI", DISPID_QORIBC_UNFREEZEUI, kMeth, kM},
    {u"Print", DISPID_QORIBC_PRINT, kMeth, kM},
    {u"ShowPrintPreview", DISPID_QORIBC_SHOWPRINTPREVIEW, kMeth, kM},
    {u"ShowPageSetup", DISPID_QORIBC_SHOWPAGESETUP, kMeth, kM},
    {u"SetFocus", DISPID_QORIBC_SETFOCUS, kMeth, kM},
    {u"SkiffClass", DISPID_QORIBC_SKIFFCLASS, kProp, kG},
    {u"OnMouseMoveEvent", DISPID_QORIBC_ONMOUSEMOVEEVENT, kProp, kG | kP},
    {u"OpenAudioDevice", DISPID_QORIBC_OPENAUDIODEVICE, kProp, kM},
    {u"MuteMicrophone", DISPID_QORIBC_MUTEMICROPHONE, kProp, kG | kP},
    {u"MuteSpeaker", DISPID_QORIBC_MUTESPEAKER, kProp, kG | kP},
    {u"MicrophoneVolume", DISPID_QORIBC_MICROPHONEVOLUME, kProp, kG | kP},
    {u"SpeakerVolume", DISPID_QORIBC_SPEAKERVOLUME, kProp, kG | kP},
    {u"MaxMemoryUsage", DISPID_QORIBC_MAXMEMORYUSAGE, kProp, kG | kP},
    {u"PopupBlocker", DISPID_QORIBC_POPUPBLOCKER, kProp, kG | kP},
    {u"QORGlobal", DISPID_QORIBC_QORGLOBAL, kProp, kG},
    {u"CloseAudioDevice", DISPID_QORIBC_CLOSEAUDIODEVICE, kProp, kM},
    {u"MicrophoneAGC", DISPID_QORIBC_MICROPHONEAGC, kProp, kG | kP},
    {u"IsMicrophoneAccessGranted", DISPID_QORIBC_ISMICROPHONEACCESSGRANTED, kProp, kM},
};

// Null means the id is not one of this object's own members; QORIBCInvoke then passes the call to
// QORInvokeBuiltinMember.
const Member* FindMember(DISPID id) {
  for (const Member& m : kMembers) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

// Guards g_services and the maps for tokens, grants, audio states and state-set names. The mutex
// is not recursive, so a service pointer is copied out under it and called after it is released; a
// service that came back into this code with the lock held would deadlock.
std::mutex g_lock;
// Replaced as a whole by QORIBCSetServices. An entry may be null, and each use tests for that
// before calling.
QORIBCServices g_services;
// The process-wide automatic gain control value.
std::atomic<LONG> g_agc{0};

// ---- access tokens ----

struct AccessToken {
  QORRecordHeader header{};
  DWORD word = 0;
  DWORD relateToThread = 0;
  LONG number = 0;
  DWORD creator = 0;  // registry id of the creating container
  // The containerId text of the container the token is meant for. SetToken compares it with the
  // asking container before it grants; the extra byte holds the terminating zero.
  char target[kQORIBCTokenTargetMax + 1] = {};
  AccessToken() { std::strncpy(header.tag, QOR_TAG_ACCESSTOKEN, kQORTagMax); }
};

// Live tokens by their registry id (script holds the id, never an address),
// and the tokens granted to each container (by its registry id).
std::map<DWORD, SharedHandle<AccessToken>>& Tokens() {
  // Allocated once and not deleted, so no destructor runs at process exit under a thread that
  // still uses the map. Callers hold g_lock around the call and for as long as they use an
  // iterator or reference into the map.
  static auto* tokens = new std::map<DWORD, SharedHandle<AccessToken>>;
  return *tokens;
}
// The outer key is the container and the set holds token ids. SetToken adds and removes entries,
// QORIBCHasAccessToken reads them, and QORIBCForgetContainer drops the whole set when the
// container goes. Callers hold g_lock.
std::map<DWORD, std::set<DWORD>>& Granted() {
  static auto* granted = new std::map<DWORD, std::set<DWORD>>;
  return *granted;
}

// Tells whether the list holds the word as a whole piece between spaces, commas, colons or
// semicolons. The list is lowered first, so word must be given in lower case. "Foo,
// RelateToThread" splits into "foo", "" and "relatetothread"; a longer word that merely contains
// the option does not match.
bool HasOptionWord(const std::string& list, const char* word) {
  std::string lowered;
  for (char c : list) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = 0;
  // The bound includes size() because a list may end in a separator. For "a," the second round
  // starts at 2, the length of the list, where substr still gives an empty piece and the search
  // finds no further end.
  while (at <= lowered.size()) {
    const std::size_t end = lowered.find_first_of(" ,:;", at);
    const std::string piece = lowered.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (piece == word) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

// The value of a property write: its first argument (the named put value
// included), or null.
const VARIANT* PutValue(const DISPPARAMS* params) {
  if (params == nullptr || params->cArgs == 0 || params->rgvarg == nullptr) return nullptr;
  // IDispatch passes arguments in reverse order, so the first one is the last element. A plain
  // property put has cArgs 1 and its value at index 0.
  const VARIANT* v = &params->rgvarg[params->cArgs - 1];
  // One level of reference to another VARIANT is followed. The pointer returned points into the
  // caller's arguments and lasts only as long as they do.
  return v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr ? v->pvarVal : v;
}

// The voice-engine host of containers (by registry id): the process-wide one
// until a container opens its own or closes its device.
struct AudioState {
  // Keeps AudioHostOf from falling back to the process-wide host once the container has opened or
  // closed a device of its own.
  bool closed = false;
  std::shared_ptr<QORIBCAudioHost> own;
};
std::map<DWORD, AudioState>& AudioStates() {
  static auto* states = new std::map<DWORD, AudioState>;
  return *states;
}

std::shared_ptr<QORIBCAudioHost> AudioHostOf(const SharedHandle<QORBASECONTAINER>& c) {
  std::shared_ptr<QORIBCAudioHost> (*shared)() = nullptr;
  {
    // The order of the tests matters: the container's own host wins, then a closed device gives
    // null, and only a container with neither reaches the process-wide host. The shared getter is
    // called after the lock is released.
    std::lock_guard<std::mutex> g(g_lock);
    const auto it = AudioStates().find(c->id);
    if (it != AudioStates().end()) {
      if (it->second.own) return it->second.own;
      if (it->second.closed) return nullptr;
    }
    shared = g_services.sharedAudioHost;
  }
  return shared != nullptr ? shared() : nullptr;
}

// Releases the container's own host (never the process-wide one); with
// reopen a new one of its own takes its place. The released host ends
// outside the lock.
std::shared_ptr<QORIBCAudioHost> ReplaceOwnAudioHost(const SharedHandle<QORBASECONTAINER>& c, bool reopen) {
  std::shared_ptr<QORIBCAudioHost> released;
  std::shared_ptr<QORIBCAudioHost> (*open)() = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    // The index creates the entry when the container has none, so a close is remembered even for a
    // container that had been using the process-wide host until now.
    AudioState& state = AudioStates()[c->id];
    released = std::move(state.own);
    state.own.reset();
    // Set on a reopen as well. If opening then fails, own stays empty and the container has no
    // host at all, instead of slipping back to the process-wide one.
    state.closed = true;
    open = g_services.openAudioHost;
  }
  c->ownOutputGain = kQORNoHostGain;
  // The old host is let go before a new one is opened. Unless another caller still holds a
  // reference, its destructor runs here, so the old and the new host of one container do not
  // overlap.
  released.reset();
  if (!reopen || open == nullptr) return nullptr;
  std::shared_ptr<QORIBCAudioHost> made = open();
  if (made) {
    // The host and its gain are published under one lock, which PublishOwnOutputGain also takes,
    // so the gain in the record belongs to the host stored beside it.
    std::lock_guard<std::mutex> g(g_lock);
    AudioStates()[c->id].own = made;
    c->ownOutputGain = made->OutputGain();
  }
  return made;
}

// The container's calls play with the gain of its own host (the
// process-wide host's gain reaches them through their own host).
void PublishOwnOutputGain(const SharedHandle<QORBASECONTAINER>& c, const std::shared_ptr<QORIBCAudioHost>& host) {
  std::lock_guard<std::mutex> g(g_lock);
  const auto it = AudioStates().find(c->id);
  // The comparison skips two cases: host is the process-wide one, or the container's own host was
  // replaced after the caller fetched this one. In both the recorded gain must stay as it is.
  if (it != AudioStates().end() && it->second.own == host) c->ownOutputGain = host->OutputGain();
}

// OpenAudioDevice: a new host of the container's own on the container's
// recording and playout devices.
bool OpenAudioDevice(const SharedHandle<QORBASECONTAINER>& c) {
  std::shared_ptr<QORIBCAudioHost> host = ReplaceOwnAudioHost(c, true);
  // A host that reports device -1 makes the call fail, but it remains the container's own host
  // until the next open or close.
  if (!host || host->Device() == -1) return false;
  // Both devices are set before the results are combined, so a failure on the recording side does
  // not keep the playout device from being chosen.
  const bool recording = host->SetRecordingDevice(c->recordingDevice.load()) == 0;
  const bool playout = host->SetPlayoutDevice(c->playoutDevice.load()) == 0;
  return recording && playout;
}


// The default and maximized state-set names of containers (by registry id).
struct StateSetNames {
  // An empty name counts as not set; QORIBCLookName answers false for it.
  std::string normal, maximized;
};
std::map<DWORD, StateSetNames>& StateSetNamesOf() {
  static auto* names = new std::map<DWORD, StateSetNames>;
  return *names;
}

// ---- values ----

std::string Ansi(const VARIANT* v) {
  // Copies the converted text and frees the converter's buffer, which comes from the process heap.
  // A missing argument and a failed conversion both come out as "", so callers can't tell them
  // apart from empty text.
  if (v == nullptr) return "";
  char* a = VariantToAnsi(*v, 0);
  std::string out = a != nullptr ? a : "";
  if (a != nullptr) HeapFree(GetProcessHeap(), 0, a);
  return out;
}

void SetText(VARIANT* result, const std::string& text) {
  if (result == nullptr) return;
  WCHAR* w = AnsiToWide(text.c_str(), 0);
  // A failed conversion still yields an empty string, so script gets text here and not an
  // undefined value.
  VariantSetBSTR(result, w != nullptr ? w : u"");
  if (w != nullptr) HeapFree(GetProcessHeap(), 0, w);
}
void SetWide(VARIANT* result, const std::u16string& text) {
  if (result != nullptr) VariantSetBSTR(result, text.c_str());
}
void SetBool(VARIANT* result, bool value) {
  if (result != nullptr) VariantSetBool(result, value ? TRUE : FALSE);
}
void SetInt(VARIANT* result, LONG value) {
  if (result != nullptr) VariantSetInt(result, value);
}

// A volume as percent of 255 (-1 without a host or on failure); a put
// sets percent x 255 / 100.
void AudioVolume(const SharedHandle<QORBASECONTAINER>& c, bool microphone, bool put, const VARIANT* value,
                 VARIANT* result) {
  std::shared_ptr<QORIBCAudioHost> host = AudioHostOf(c);
  if (put) {
    // Without a host a put is dropped silently and result is left as it was; the call still
    // succeeds for the page.
    if (!host) return;
    const LONG percent = value != nullptr ? VariantToInt(*value) : 0;
    // The product is taken in 64 bits so that a huge percent from script can't overflow, then
    // clamped. 50 gives 12750 / 100 = 127, 200 gives 510 and is held at 255, and -5 gives -12 and
    // is held at 0.
    const auto volume = static_cast<uint32_t>(std::clamp<int64_t>(static_cast<int64_t>(percent) * 255 / 100, 0, 255));
    if (microphone) {
      host->SetMicrophoneVolume(volume);
    } else {
      host->SetSpeakerVolume(volume);
      // Only the speaker volume bears on the output gain, so the microphone branch has nothing to
      // publish.
      PublishOwnOutputGain(c, host);
    }
    return;
  }
  const int32_t volume = !host ? -1 : microphone ? host->MicrophoneVolume() : host->SpeakerVolume();
  // Division truncates here as it does on the put: 127 reads as 12700 / 255 = 49, while 255 reads
  // as exactly 100.
  SetInt(result, volume < 0 ? -1 : static_cast<LONG>(static_cast<int64_t>(volume) * 100 / 255));
}

// The script object stores a registry id and not a handle, so a page that keeps the object does
// not keep the container alive. Each call looks the container up again and gets an empty handle
// once the id is no longer valid or the container is not usable.
SharedHandle<QORBASECONTAINER> ContainerOf(CQORDispatchEx* object) {
  const auto* id = static_cast<const DWORD*>(object->instanceData());
  if (id == nullptr) return SharedHandle<QORBASECONTAINER>();
  BOOL valid = TRUE;
  SharedHandle<QORBASECONTAINER> c =
      SharedHandle<QORBASECONTAINER>::FromTemp(SharedHandleBase::FromRegistryIdEx(*id, &valid));
  return valid && QORBaseContainerIsUsable(c) ? c : SharedHandle<QORBASECONTAINER>();
}

// A property of the container's document read by name, as text ("" when
// there is no document or no such property).
std::u16string DocumentText(const SharedHandle<QORBASECONTAINER>& c, const char16_t* name) {
  ContainerBrowser* browser = IBCGetWebBrowser(c);
  IDispatchEx* document = browser != nullptr ? GetDocumentFromBrowser(browser) : nullptr;
  if (document == nullptr) return u"";
  std::u16string out;
  BSTR member = SysAllocString(name);
  DISPID id = 0;
  // The name is matched without regard to case. The BSTR, the variant and the document reference
  // are released on the way out whether or not the lookup succeeds.
  if (document->GetDispID(member, fdexNameCaseInsensitive, &id) == S_OK) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT v;
    VariantInit(&v);
    // The value is converted in place to a string, so a property that is not text by itself still
    // comes back as text. A failed conversion leaves the answer empty.
    if (document->InvokeEx(id, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr) == S_OK &&
        VariantChangeType(&v, &v, 0, VT_BSTR) == S_OK && v.bstrVal != nullptr) {
      out = v.bstrVal;
    }
    VariantClear(&v);
  }
  SysFreeString(member);
  document->Release();
  return out;
}

// The name of the document's window ("" when it has none).
std::u16string WindowName(const SharedHandle<QORBASECONTAINER>& c) {
  ContainerBrowser* browser = IBCGetWebBrowser(c);
  IDispatchEx* window = browser != nullptr ? browser->ScriptWindow() : nullptr;
  if (window == nullptr) return u"";
  std::u16string out;
  BSTR member = SysAllocString(u"name");
  DISPID id = 0;
  // Unlike DocumentText this lookup respects case and takes the value only when it is already a
  // string. An object or number found under "name" counts as no name, and the Name member then
  // falls back to the container id.
  if (window->GetDispID(member, fdexNameCaseSensitive, &id) == S_OK) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT v;
    VariantInit(&v);
    if (window->InvokeEx(id, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr) == S_OK && v.vt == VT_BSTR &&
        v.bstrVal != nullptr) {
      out = v.bstrVal;
    }
    VariantClear(&v);
  }
  SysFreeString(member);
  window->Release();
  return out;
}

// A VARIANT_BOOL or text read from the browser control.
template <class Read>
bool BrowserFlag(const SharedHandle<QORBASECONTAINER>& c, Read read) {
  // Runs one getter on the browser and releases the browser afterwards. A missing browser, a
  // failed getter and a false flag all give false.
  IWebBrowser2* browser = IBCGetWebBrowser2(c);
  if (browser == nullptr) return false;
  VARIANT_BOOL flag = VARIANT_FALSE;
  const bool ok = read(browser, &flag) == S_OK && flag != VARIANT_FALSE;
  browser->Release();
  return ok;
}
template <class Read>
std::u16string BrowserText(const SharedHandle<QORBASECONTAINER>& c, Read read) {
  IWebBrowser2* browser = IBCGetWebBrowser2(c);
  if (browser == nullptr) return u"";
  BSTR text = nullptr;
  std::u16string out;
  // The text is copied before the BSTR is freed. SysFreeString accepts null, so a getter that set
  // nothing needs no separate path.
  if (read(browser, &text) == S_OK && text != nullptr) out = text;
  SysFreeString(text);
  browser->Release();
  return out;
}

// ---- the members ----

HRESULT CreateToken(const SharedHandle<QORBASECONTAINER>& c, DISPPARAMS* params, VARIANT* result) {
  // The arguments are the option words, a number and the target container's id, in that order. The
  // answer is the new token's registry id, or 0 for a target that is too long. Creating a token
  // grants it to nobody; that takes a SetToken call from the target container.
  if (QORHSArgCount(params) != 3) return DISP_E_BADPARAMCOUNT;
  const std::string target = Ansi(QORHSArg(params, 2));
  // The record holds at most 263 characters: a longer target is refused
  // rather than cut (a cut text could match another container's id).
  if (target.size() > kQORIBCTokenTargetMax) {
    SetInt(result, 0);
    return S_OK;
  }
  auto* token = new AccessToken;
  token->relateToThread = HasOptionWord(Ansi(QORHSArg(params, 0)), "relatetothread") ? 1 : 0;
  const VARIANT* number = QORHSArg(params, 1);
  token->number = number != nullptr ? VariantToInt(*number) : 0;
  token->creator = c->id;
  // Copies the terminating zero too. It fits because the length was checked against
  // kQORIBCTokenTargetMax above and the array is one longer.
  std::memcpy(token->target, target.c_str(), target.size() + 1);
  SharedHandle<AccessToken> handle(token);
  const DWORD id = handle.GetRegistryId();
  {
    std::lock_guard<std::mutex> g(g_lock);
    // The map's copy of the handle keeps the token alive after the local handle goes out of scope,
    // so the id given to script goes on naming it.
    Tokens()[id] = handle;
  }
  if (result != nullptr) VariantSetUInt(result, id);
  return S_OK;
}

// Grants a token to the calling container or takes it back, and answers 0 when that was done, 2
// when not. A grant needs a known token whose target equals this container's containerId; taking
// back needs only that the container holds it.
HRESULT SetToken(const SharedHandle<QORBASECONTAINER>& c, DISPPARAMS* params, VARIANT* result) {
  if (QORHSArgCount(params) != 2) return DISP_E_BADPARAMCOUNT;
  const VARIANT* tokenArg = QORHSArg(params, 0);
  const VARIANT* grantArg = QORHSArg(params, 1);
  const double number = tokenArg != nullptr ? VariantToDouble(*tokenArg) : 0.0;
  // The id is read as a double because script numbers above 2147483647 do not fit a signed 32-bit
  // value; 3000000000 arrives whole this way. The range is tested before the cast, since
  // converting an out-of-range double is undefined; NaN fails both tests and becomes 0.
  const DWORD id = number >= 1.0 && number <= 4294967295.0 ? static_cast<DWORD>(number) : 0;
  const bool grant = grantArg != nullptr && VariantToBool(*grantArg);
  LONG code = 2;
  std::lock_guard<std::mutex> g(g_lock);
  auto token = Tokens().find(id);
  if (token != Tokens().end()) {
    std::set<DWORD>& granted = Granted()[c->id];
    if (!grant) {
      // erase reports how many entries it removed, so taking back a token the container does not
      // hold answers 2.
      code = granted.erase(id) != 0 ? 0 : 2;
    } else if (c->containerId == token->second->target) {
      // Granting a token twice changes nothing in the set and answers 0 again.
      granted.insert(id);
      code = 0;
    }
  }
  SetInt(result, code);
  return S_OK;
}

HRESULT Download(const SharedHandle<QORBASECONTAINER>& c, DISPPARAMS* params, VARIANT* result) {
  const UINT n = QORHSArgCount(params);
  if (n < 1 || n > 1024) return DISP_E_BADPARAMCOUNT;
  // The address is the last argument, whatever comes before it. With one argument it is the first
  // as well; with three it is the argument at index 2, and the earlier ones are not read here.
  const std::string url = Ansi(QORHSArg(params, n - 1));
  bool started = false;
  if (!url.empty()) {
    QORIBCServices services;
    {
      // The services are copied under the lock and called without it, so a download that takes its
      // time does not block the other members, and the service may itself call functions that take
      // g_lock.
      std::lock_guard<std::mutex> g(g_lock);
      services = g_services;
    }
    started = services.downloadFileAsync != nullptr && services.downloadFileAsync(c, url);
  }
  SetBool(result, started);
  return S_OK;
}

HRESULT QueryContacts(const SharedHandle<QORBASECONTAINER>& c, DISPPARAMS* params, VARIANT* result) {
  const UINT n = QORHSArgCount(params);
  // A call with no arguments answers 0 without reaching the service. Otherwise exactly nine are
  // required, and 2 is the answer when no service is installed.
  if (n == 0) {
    SetInt(result, 0);
    return S_OK;
  }
  if (n != 9) return DISP_E_BADPARAMCOUNT;
  QORIBCServices services;
  {
    std::lock_guard<std::mutex> g(g_lock);
    services = g_services;
  }
  SetInt(result, services.queryLDAPContacts != nullptr ? services.queryLDAPContacts(c, params) : 2);
  return S_OK;
}

HRESULT RegisterObject(const SharedHandle<QORBASECONTAINER>& c, DISPPARAMS* params, VARIANT* result) {
  if (QORHSArgCount(params) != 2) return DISP_E_BADPARAMCOUNT;
  const std::string name = Ansi(QORHSArg(params, 0));
  const VARIANT* value = QORHSArg(params, 1);
  bool done = false;
  // Only an object of the host's own dispatch class can be registered; for other values native
  // stays null and the answer is false. The pointer is used as a test and released below, while
  // the object itself is passed on through the variant.
  CQORDispatchEx* native = value != nullptr ? QORVariantToDispatchEx(*value) : nullptr;
  ContainerBrowser* browser = IBCGetWebBrowser(c);
  IDispatchEx* window = browser != nullptr ? browser->ScriptWindow() : nullptr;
  if (native != nullptr && window != nullptr && !name.empty()) {
    WCHAR* wide = AnsiToWide(name.c_str(), 0);
    done = wide != nullptr && QORGlobalAddObject(window, value->pdispVal, wide) != nullptr;
    if (wide != nullptr) HeapFree(GetProcessHeap(), 0, wide);
  }
  if (window != nullptr) window->Release();
  if (native != nullptr) native->Release();
  SetBool(result, done);
  return S_OK;
}

HRESULT Screenshot(const SharedHandle<QORBASECONTAINER>& c, DISPPARAMS* params, VARIANT* result) {
  if (QORHSArgCount(params) != 3) return DISP_E_BADPARAMCOUNT;
  const std::string path = Ansi(QORHSArg(params, 0));
  const VARIANT* w = QORHSArg(params, 1);
  const VARIANT* h = QORHSArg(params, 2);
  // Missing sizes become 0, which QORIBCTakeScreenshot refuses, so the page gets false rather than
  // an error.
  SetBool(result, QORIBCTakeScreenshot(c->window, path.c_str(), w != nullptr ? VariantToInt(*w) : 0,
                                       h != nullptr ? VariantToInt(*h) : 0));
  return S_OK;
}

HRESULT Freeze(const SharedHandle<QORBASECONTAINER>& c, bool freeze, VARIANT* result) {
  HWND shell = FindShellEmbeddingWindow(c->window);
  // The window property owns the snapshot. It is taken off before the bitmap is deleted, so no
  // painter can find a dead handle there, and a second freeze replaces the first picture without
  // leaking it. QORIBCForgetContainer frees one that is still attached at the end.
  auto* previous = static_cast<HBITMAP>(RemovePropA(c->window, kQORFrozenPaintingProperty));
  if (previous != nullptr) DeleteObject(previous);
  if (freeze) {
    // The picture is taken before the browser window is hidden, while its content is still on
    // show. If no bitmap can be made, the browser is hidden all the same and the member still
    // answers true.
    if (HBITMAP snapshot = QORIBCWindowBitmap(c->window)) SetPropA(c->window, kQORFrozenPaintingProperty, snapshot);
    if (shell != nullptr) SetWindowPos(shell, nullptr, 0, 0, 0, 0, SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE);
  } else if (shell != nullptr) {
    SetWindowPos(shell, nullptr, 0, 0, 0, 0, SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE);
  }
  SetBool(result, true);
  return S_OK;
}

bool FocusBrowser(const SharedHandle<QORBASECONTAINER>& c) {
  HWND parent = GetParent(c->window);
  // Focus is refused while the container or its parent is hidden. The desktop is left out of the
  // parent test because it stands for having no real parent.
  if (!IsWindowVisible(c->window) || (parent != nullptr && parent != GetDesktopWindow() && !IsWindowVisible(parent))) {
    return false;
  }
  HWND server = FindIEServerWindow(c->window);
  if (server == nullptr) return false;
  // The top-level window is made active first, since activating a window can move the focus; the
  // browser's inner window then gets it last.
  SetActiveWindow(GetAncestor(server, GA_ROOT));
  SetFocus(server);
  return true;
}

// A property that reads and writes one value of the container record.
HRESULT LongValue(LONG* field, WORD flags, DISPPARAMS* params, VARIANT* result) {
  if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0) {
    const VARIANT* v = PutValue(params);
    *field = v != nullptr ? VariantToInt(*v) : 0;
    return S_OK;
  }
  SetInt(result, *field);
  return S_OK;
}

// Runs one member on the container's own thread. QORIBCInvoke has already matched the flags
// against the table, refused puts without a value and emptied result, so a case that writes
// nothing leaves an empty variant. result may be null when the caller wants no answer; the Set
// helpers allow for that, and direct writes test it first.
HRESULT Call(const SharedHandle<QORBASECONTAINER>& c, CQORDispatchEx* object, DISPID id, WORD flags,
             DISPPARAMS* params, VARIANT* result) {
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  // For a put this is the assigned value, otherwise the first argument in script order, or null.
  const VARIANT* first = put ? PutValue(params) : QORHSArg(params, 0);
  switch (id) {
    case DISPID_QORIBC_ID:
      if (result != nullptr) VariantSetUInt(result, c->id);
      return S_OK;
    case DISPID_QORIBC_MSHTMLACTIVATEUI:
      if (HWND server = FindIEServerWindow(c->window)) {
        SendSetActiveIEServer(server);
      }
      return S_OK;
    case DISPID_QORIBC_CREATEACCESSTOKEN:
      return CreateToken(c, params, result);
    case DISPID_QORIBC_SETACCESSTOKEN:
      return SetToken(c, params, result);
    case DISPID_QORIBC_DOWNLOADFILEASYNC:
      return Download(c, params, result);
    case DISPID_QORIBC_REGISTEROBJECT:
      return RegisterObject(c, params, result);
    case DISPID_QORIBC_QUERYLDAPCONTACTS:
      return QueryContacts(c, params, result);
    case DISPID_QORIBC_THREADOBJECT:
      // The container of a QORThread names its thread object on its window.
      if ((c->flags & WB_ALWAYSHIDDEN) != 0 && result != nullptr) {
        if (auto* thread = static_cast<IDispatchEx*>(GetOwnWindowProp(QORContainerFrameWindow(c->window), kQORThreadObjectProperty)))
          VariantSetDispatch(result, thread);
      }
      return S_OK;
    case DISPID_QORIBC_NAME: {
      std::u16string name = WindowName(c);
      // The container id is widened one byte at a time, which holds for plain ASCII ids. The
      // result, from either source, is then cut to 512 characters.
      if (name.empty()) name.assign(c->containerId.begin(), c->containerId.end());
      if (name.size() > 512) name.resize(512);
      SetWide(result, name);
      return S_OK;
    }
    case DISPID_QORIBC_ISBROWSER:
      SetBool(result, BrowserFlag(c, [](IWebBrowser2* b, VARIANT_BOOL* f) { return b->get_RegisterAsBrowser(f); }));
      return S_OK;
    case DISPID_QORIBC_ISDROPTARGET:
      SetBool(result,
              BrowserFlag(c, [](IWebBrowser2* b, VARIANT_BOOL* f) { return b->get_RegisterAsDropTarget(f); }));
      return S_OK;
    case DISPID_QORIBC_ARGUMENTS:
    case DISPID_QORIBC_STARTARGUMENTS:
      // Arguments and StartArguments are two names for one value; a put through one is read back
      // through the other.
      if (put) {
        QORIBCSetArguments(c, first);
        SetBool(result, true);
      } else if (result != nullptr) {
        QORIBCGetArguments(c, result);
      }
      return S_OK;
    case DISPID_QORIBC_CLOSEARGUMENTS:
      if (put) {
        QORIBCSetCloseArguments(c, first);
        SetBool(result, true);
      } else if (result != nullptr) {
        QORIBCGetCloseArguments(c, result);
      }
      return S_OK;
    case DISPID_QORIBC_LOADERCSS:
      SetText(result, c->loaderCss);
      return S_OK;
    case DISPID_QORIBC_STARTLOCATIONURL:
      SetWide(result, c->page);
      return S_OK;
    case DISPID_QORIBC_URL:
      SetWide(result, DocumentText(c, u"URL"));
      return S_OK;
    case DISPID_QORIBC_NAMEPROP:
      SetWide(result, DocumentText(c, u"nameProp"));
      return S_OK;
    case DISPID_QORIBC_PROTOCOL:
      SetWide(result, DocumentText(c, u"protocol"));
      return S_OK;
    case DISPID_QORIBC_SECURITY:
      SetWide(result, DocumentText(c, u"security"));
      return S_OK;
    case DISPID_QORIBC_DOMAIN:
      SetWide(result, DocumentText(c, u"domain"));
      return S_OK;
    case DISPID_QORIBC_MIMETYPE:
      SetWide(result, DocumentText(c, u"mimeType"));
      return S_OK;
    case DISPID_QORIBC_ISTOPLEVEL:
      // The control of a container is always its window's top-level browser.
      SetBool(result, IBCGetWebBrowser(c) != nullptr);
      return S_OK;
    case DISPID_QORIBC_LOCATIONURL:
      if (put) {
        // A 0 from the renavigation check ends the put here: the page gets false and the current
        // document stays.
        if (QORIBCCheckRenavigation(c) == 0) {
          SetBool(result, false);
          return S_OK;
        }
        VARIANT value;
        VariantInit(&value);
        // Works on a copy, so clearing it afterwards leaves the caller's argument untouched.
        if (first != nullptr) VariantCopy(&value, const_cast<VARIANT*>(first));
        char* expanded = VariantToExpandedString(0, value);
        VariantClear(&value);
        std::string url = expanded != nullptr ? expanded : "";
        if (expanded != nullptr) HeapFree(GetProcessHeap(), 0, expanded);
        // The parameter is unsigned because isspace is undefined for negative values, which plain
        // char gives for bytes above 127.
        const auto notBlank = [](unsigned char ch) { return !std::isspace(ch); };
        url.erase(url.begin(), std::find_if(url.begin(), url.end(), notBlank));
        // base() turns the reverse iterator into the position just after the last character that
        // is not blank, so "a b  " keeps "a b". Text made only of blanks is already empty after
        // the first erase, and an empty address is not navigated to.
        url.erase(std::find_if(url.rbegin(), url.rend(), notBlank).base(), url.end());
        if (url.size() > 2048) url.resize(2048);
        // WB_ASYNC is masked out for this call only; the container's stored flags keep it. The
        // assignment answers true only when the navigation returns S_OK.
        SetBool(result, !url.empty() && QORIBCNavigate(c->flags & ~WB_ASYNC, nullptr, url.c_str(), nullptr, nullptr,
                                                       c, SharedHandle<QORBASECONTAINER>()) == S_OK);
      } else {
        SetWide(result, BrowserText(c, [](IWebBrowser2* b, BSTR* t) { return b->get_LocationURL(t); }));
      }
      return S_OK;
    case DISPID_QORIBC_LOCATIONNAME:
      SetWide(result, BrowserText(c, [](IWebBrowser2* b, BSTR* t) { return b->get_LocationName(t); }));
      return S_OK;
    case DISPID_QORIBC_ISBUSY:
      SetBool(result, BrowserFlag(c, [](IWebBrowser2* b, VARIANT_BOOL* f) { return b->get_Busy(f); }));
      return S_OK;
    case DISPID_QORIBC_ISMODAL: {
      // An open modal child (a modal message box or window) keeps the busy
      // count above 0; a simulated busy child the disabled count.
      SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(c->window);
      // The counts are plain fields of the window record, so they are read through atomic_ref in
      // case another thread changes them meanwhile.
      SetBool(result, base.HasObject() && (std::atomic_ref<LONG>(base->busyCount).load() > 0 ||
                                           std::atomic_ref<LONG>(base->disabledCount).load() > 0));
      return S_OK;
    }
    case DISPID_QORIBC_ACCEPTMOUSEINPUT:
      SetBool(result, WindowFireUserInputEnabled(c->window) != 0);
      return S_OK;
    case DISPID_QORIBC_ISCHILD: {
      HWND parent = GetParent(c->window);
      // The style tested is the parent's, so the answer is true only when the parent is a child
      // window itself. A container directly under a top-level window answers false.
      SetBool(result, parent != nullptr && parent != GetDesktopWindow() &&
                          (GetWindowLongPtrA(parent, GWL_STYLE) & WS_CHILD) != 0);
      return S_OK;
    }
    case DISPID_QORIBC_ISDOCUMENTCOMPLETE:
      SetBool(result, (c->state.load() & 0x8000000u) != 0);
      return S_OK;
    case DISPID_QORIBC_STATESET:
    {
      // The window's skin, shared with its painters, changes and is read
      // under its lock.
      SharedHandle<QORBASESKIN> skin = c->skin;
      std::string current;
      if (skin.HasObject()) {
        EnterCriticalSection(&skin->lock);
        if (put) {
          // The container's own window lays itself out for the new set.
          SkinSetStateSetFor(skin.get(), Ansi(first).c_str(), GetAncestor(c->window, GA_ROOT));
        } else if (skin->currentStateSet != nullptr) {
          // The name is copied while the lock is held, because another user of the skin may
          // replace the string once it is released.
          current = skin->currentStateSet;
        }
        LeaveCriticalSection(&skin->lock);
      }
      if (!put) SetText(result, current);
      return S_OK;
    }
    case DISPID_QORIBC_SETDEFAULTSTATESET:
    case DISPID_QORIBC_SETMAXIMIZEDSTATESET: {
      // These cases only store or return the names; applying one is left to the callers of
      // QORIBCLookName. A read also creates an entry, but with empty names, which QORIBCLookName
      // treats like no entry.
      std::lock_guard<std::mutex> g(g_lock);
      StateSetNames& names = StateSetNamesOf()[c->id];
      std::string& name = id == DISPID_QORIBC_SETDEFAULTSTATESET ? names.normal : names.maximized;
      if (put) {
        name = Ansi(first);
      } else {
        SetText(result, name);
      }
      return S_OK;
    }
    case DISPID_QORIBC_ZOOM:
      if (put) {
        // The value is stored before the message is posted, because the message itself carries no
        // zoom. A read right after the put returns the new value even if the message has not been
        // handled yet.
        c->zoom = first != nullptr ? VariantToInt(*first) : 0;
        PostMessageA(c->window, QORMessageId(QORMsg::IBCZoom), 0, 0);
      } else {
        SetInt(result, c->zoom);
      }
      return S_OK;
    case DISPID_QORIBC_TAKESCREENSHOT:
      return Screenshot(c, params, result);
    case DISPID_QORIBC_FREEZEUI:
    case DISPID_QORIBC_UNFREEZEUI:
      return Freeze(c, id == DISPID_QORIBC_FREEZEUI, result);
    case DISPID_QORIBC_PRINT:
    case DISPID_QORIBC_SHOWPRINTPREVIEW:
    case DISPID_QORIBC_SHOWPAGESETUP: {
      const QORMsg message = id == DISPID_QORIBC_PRINT              ? QORMsg::IBCPrint
                             : id == DISPID_QORIBC_SHOWPRINTPREVIEW ? QORMsg::IBCPrintPreview
                                                                    : QORMsg::IBCShowPageSetup;
      // Members run on the container's thread: the router runs the command
      // now, so the answer says whether it happened. Each answers false
      // when nothing was shown or printed; a preview or page setup that the
      // browser refuses is logged once, and the page goes on.
      const auto hr = static_cast<HRESULT>(SendMessageA(c->window, QORMessageId(message), 0, 0));
      if (message != QORMsg::IBCPrint && hr != S_OK) {
        // Static flags, so each kind is logged once in the life of the process and not once for
        // each container. exchange returns the old value, which lets exactly one caller see false
        // and write the line.
        static std::atomic<bool> previewLogged{false}, setupLogged{false};
        const bool preview = message == QORMsg::IBCPrintPreview;
        if (!(preview ? previewLogged : setupLogged).exchange(true)) {
          LogPrint("*** %s: nothing was shown (%08X)", preview ? "ShowPrintPreview" : "ShowPageSetup",
                   static_cast<unsigned>(hr));
        }
      }
      SetBool(result, hr == S_OK);
      return S_OK;
    }
    case DISPID_QORIBC_SETFOCUS:
      SetBool(result, FocusBrowser(c));
      return S_OK;
    case DISPID_QORIBC_SKIFFCLASS:
      if (c->skin.HasObject() && result != nullptr) {
        if (CQORDispatchEx* skiff = CreateQORSkiffObject(object->owner(), c->skin)) {
          VariantSetDispatch(result, skiff);
          // Gives up the reference held since creation now that the variant has the object.
          skiff->Release();
        }
      }
      return S_OK;
    case DISPID_QORIBC_ONMOUSEMOVEEVENT:
      if (put) {
        c->mouseMoveEvents = first != nullptr && VariantToBool(*first) ? 1 : 0;
      } else {
        SetBool(result, c->mouseMoveEvents.load() != 0);
      }
      return S_OK;
    case DISPID_QORIBC_OPENAUDIODEVICE:
      if (QORHSArgCount(params) != 0) return DISP_E_BADPARAMCOUNT;
      SetBool(result, OpenAudioDevice(c));
      return S_OK;
    case DISPID_QORIBC_CLOSEAUDIODEVICE:
      if (QORHSArgCount(params) != 0) return DISP_E_BADPARAMCOUNT;
      // With no reopen the container is left without a host: volume reads give -1 and volume puts
      // do nothing until OpenAudioDevice succeeds.
      ReplaceOwnAudioHost(c, false);
      SetBool(result, true);
      return S_OK;
    case DISPID_QORIBC_MUTEMICROPHONE:
    case DISPID_QORIBC_MUTESPEAKER: {
      // The record stores whether the device is on, while the property says whether it is muted,
      // so both directions invert: putting true stores 0, and a stored 0 reads as true.
      std::atomic<LONG>& on = id == DISPID_QORIBC_MUTEMICROPHONE ? c->microphoneOn : c->speakerOn;
      if (put) {
        on = first != nullptr && VariantToBool(*first) ? 0 : 1;
      } else {
        SetBool(result, on.load() == 0);
      }
      return S_OK;
    }
    case DISPID_QORIBC_MICROPHONEVOLUME:
    case DISPID_QORIBC_SPEAKERVOLUME:
      AudioVolume(c, id == DISPID_QORIBC_MICROPHONEVOLUME, put, first, result);
      return S_OK;
    case DISPID_QORIBC_MAXMEMORYUSAGE:
      return LongValue(&c->maxMemoryUsage, flags, params, result);
    case DISPID_QORIBC_POPUPBLOCKER:
      return LongValue(&c->popupBlocker, flags, params, result);
    case DISPID_QORIBC_QORGLOBAL:
      if (result != nullptr) {
        if (CQORDispatchEx* global = QORNewFamilyGlobalObject(c->window)) {
          VariantSetDispatch(result, global);
          global->Release();
        }
      }
      return S_OK;
    case DISPID_QORIBC_MICROPHONEAGC: {
      std::shared_ptr<QORIBCAudioHost> host = AudioHostOf(c);
      if (put) {
        const bool on = first != nullptr && VariantToBool(*first);
        // The value is kept for the whole process even when this container has no host, so a later
        // read still returns what was put.
        g_agc = on ? 1 : 0;
        if (host) host->SetAutomaticGain(on);
      } else {
        bool on = false;
        // A host that answers is the better source and refreshes the shared value. Without one, or
        // when it fails, the last known value is returned.
        if (host && host->AutomaticGain(&on) == 0) g_agc = on ? 1 : 0;
        SetBool(result, g_agc.load() != 0);
      }
      return S_OK;
    }
    case DISPID_QORIBC_ISMICROPHONEACCESSGRANTED: {
      if (QORHSArgCount(params) != 1) return DISP_E_BADPARAMCOUNT;
      std::shared_ptr<QORIBCAudioHost> host = AudioHostOf(c);
      bool available = false;
      if (host && host->RecordingAvailable(&available) == 0 && available) {
        SetInt(result, 1);
        return S_OK;
      }
      // Refused: the main window tells the user.
      const DWORD error = GetLastError();
      if (HWND main = QORGetMainWindow())
        PostMessageA(main, QORMessageId(QORMsg::MicAccessDenied), 0, static_cast<LPARAM>(error));
      SetInt(result, 0);
      return S_OK;
    }
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

HRESULT Lookup(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

}  // namespace qoribc

// Null for an empty handle, and also for a container whose device is closed or when no
// process-wide host exists.
std::shared_ptr<QORIBCAudioHost> QORIBCContainerAudioHost(const SharedHandle<QORBASECONTAINER>& container) {
  if (!container.HasObject()) return nullptr;
  return qoribc::AudioHostOf(container);
}

HRESULT QORIBCInvoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                     EXCEPINFO*, IServiceProvider* caller) {
  using namespace qoribc;
  // The dispatch object calls this same function for its own construction and destruction, so
  // these two states are handled before id, flags or instance data are looked at.
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    QORRegisterInterfaceMember(object);
    QORRegisterEventMembers(object);
    for (const Member& m : kMembers) CQORDispatchEx::RegisterMember(m.name, object, m.id, m.registeredAs, m.calls);
    return S_OK;
  }
  if (object->inCallback() == QORDISPEX_DESTROYING) {
    // Frees the id that NewQORIBCObject allocated and clears the pointer, so a later lookup
    // through this object finds no container.
    delete static_cast<DWORD*>(object->instanceData());
    object->setInstanceData(nullptr);
    return S_OK;
  }
  if ((flags & 0x4000) != 0) return DISP_E_UNKNOWNINTERFACE;
  // Emptied once here, so early returns and members without an answer do not leave the caller with
  // an uninitialized variant.
  if (result != nullptr) VariantInit(result);
  // Forwarded page functions travel to the container's thread; a call to a
  // container that has gone is dropped there.
  if (id == DISPID_QOR_REGISTERINTERFACE || id >= DISPID_QOR_FORWARDED_BASE) {
    // This path comes before the usual container checks, so a container that has gone is passed on
    // as an empty handle and does not end in DISP_E_EXCEPTION.
    const auto* containerId = static_cast<const DWORD*>(object->instanceData());
    BOOL valid = TRUE;
    SharedHandle<QORBASECONTAINER> target =
        containerId != nullptr
            ? SharedHandle<QORBASECONTAINER>::FromTemp(SharedHandleBase::FromRegistryIdEx(*containerId, &valid))
            : SharedHandle<QORBASECONTAINER>();
    return QORInvokeCrossThread(caller, object, params, id, flags, result,
                                valid ? target : SharedHandle<QORBASECONTAINER>());
  }
  SharedHandle<QORBASECONTAINER> c = ContainerOf(object);
  if (!c.HasObject()) return DISP_E_EXCEPTION;
  // A call posted from another thread passed this check where it was made.
  ScriptContainerInfo calling;
  if (!QORRunningPostedMemberCall() && !QORGetObjectContainer(caller, &calling)) return DISP_E_EXCEPTION;
  const Member* member = FindMember(id);
  if (member == nullptr) return QORInvokeBuiltinMember(caller, params, object, id, flags, result);
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  // A caller may set the method and property-get flags together, and one match is enough. Print
  // (kM) accepts such a call through its method bit and Zoom (kG | kP) through its get bit; Zoom
  // called with the method flag alone gets DISP_E_TYPEMISMATCH.
  const bool accepted = (put && (member->calls & kP) != 0) ||
                        (!put && (flags & DISPATCH_METHOD) != 0 && (member->calls & kM) != 0) ||
                        (!put && (flags & DISPATCH_PROPERTYGET) != 0 && (member->calls & kG) != 0);
  if (!accepted) return DISP_E_TYPEMISMATCH;
  // Call relies on this: past this point a put has a value to read.
  if (put && PutValue(params) == nullptr) return DISP_E_BADPARAMCOUNT;
  // A member of a container on another thread runs there, later; the call
  // is taken at once and its result dropped.
  if (GetWindowThreadProcessId(c->window, nullptr) != GetCurrentThreadId()) {
    QORPostMemberCall(object, id, flags, params, c->window);
    return S_OK;
  }
  return Call(c, object, id, flags, params, result);
}

CQORDispatchEx* NewQORIBCObject(const SharedHandle<QORBASECONTAINER>& container) {
  if (!QORBaseContainerIsUsable(container)) return nullptr;
  CQORDispatchEx* object = CQORDispatchEx::New(u"QORIBC", container->window, qoribc::Lookup, QORIBCInvoke,
                                               QORDISPEX_NAMES, container->topMemberTable);
  // The object finds its container through the handle registry.
  if (object != nullptr) object->setInstanceData(new DWORD(SharedHandle<QORBASECONTAINER>(container).GetRegistryId()));
  return object;
}

// Fills result with a new script object for the container. Only a null result gives false: when
// the container is not usable the function still returns true, so success does not prove that
// there is an object.
bool ReturnContainerObjectVariant(const SharedHandle<QORBASECONTAINER>& container, VARIANT* result) {
  if (result == nullptr) return false;
  VariantInit(result);
  CQORDispatchEx* object = NewQORIBCObject(container);
  VariantSetDispatch(result, object);
  if (object != nullptr) object->Release();
  return true;
}

// Swaps the whole set at once and returns the old one, so a caller can put it back later. A call
// that copied the services before the swap finishes with the old pointers.
QORIBCServices QORIBCSetServices(const QORIBCServices& services) {
  std::lock_guard<std::mutex> g(qoribc::g_lock);
  const QORIBCServices previous = qoribc::g_services;
  qoribc::g_services = services;
  return previous;
}

// Looks only at the grants, not at the live tokens; a container without an entry simply has none.
bool QORIBCHasAccessToken(const SharedHandle<QORBASECONTAINER>& container, DWORD token) {
  if (!container.HasObject()) return false;
  std::lock_guard<std::mutex> g(qoribc::g_lock);
  auto it = qoribc::Granted().find(container->id);
  return it != qoribc::Granted().end() && it->second.count(token) != 0;
}


// Drops what is kept here for a container by its registry id: grants, state-set names and its own
// audio host. The window may already be destroyed, so the snapshot is looked for only while the
// handle is still a window.
void QORIBCForgetContainer(DWORD containerId, HWND window) {
  if (window != nullptr && IsWindow(window)) {
    if (auto* snapshot = static_cast<HBITMAP>(RemovePropA(window, kQORFrozenPaintingProperty))) {
      DeleteObject(snapshot);
    }
  }
  std::shared_ptr<QORIBCAudioHost> ownHost;
  {
    std::lock_guard<std::mutex> g(qoribc::g_lock);
    qoribc::Granted().erase(containerId);
    qoribc::StateSetNamesOf().erase(containerId);
    const auto it = qoribc::AudioStates().find(containerId);
    if (it != qoribc::AudioStates().end()) {
      ownHost = std::move(it->second.own);
      qoribc::AudioStates().erase(it);
    }
  }
  // The container's own host ends outside the lock.
  ownHost.reset();
}

// Gives the name stored through SetDefaultStateSet or SetMaximizedStateSet. name must not be null.
// It is left alone when the container has no entry and is overwritten, possibly with "", when it
// has one; false covers both cases.
bool QORIBCLookName(HWND containerWindow, bool maximized, std::string* name) {
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(containerWindow);
  if (!c.HasObject()) return false;
  std::lock_guard<std::mutex> g(qoribc::g_lock);
  const auto it = qoribc::StateSetNamesOf().find(c->id);
  if (it == qoribc::StateSetNamesOf().end()) return false;
  *name = maximized ? it->second.maximized : it->second.normal;
  return !name->empty();
}

// Renders the window's client area into a new bitmap. The caller owns the result and must delete
// it with DeleteObject. An invalid window, an empty client area or a failed allocation gives null.
HBITMAP QORIBCWindowBitmap(HWND window) {
  RECT area{0, 0, 0, 0};
  if (window == nullptr || !GetClientRect(window, &area)) return nullptr;
  const int width = area.right - area.left, height = area.bottom - area.top;
  if (width <= 0 || height <= 0) return nullptr;
  HDC screen = GetDC(nullptr);
  // Made compatible with the screen and not with the memory DC, whose default bitmap is monochrome
  // and would yield a black-and-white picture.
  HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  HDC memory = CreateCompatibleDC(screen);
  ReleaseDC(nullptr, screen);
  if (bitmap == nullptr || memory == nullptr) {
    if (bitmap != nullptr) DeleteObject(bitmap);
    if (memory != nullptr) DeleteDC(memory);
    return nullptr;
  }
  HGDIOBJ previous = SelectObject(memory, bitmap);
  // White first: what no window paints shows as the page background.
  HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
  FillRect(memory, &area, white);
  DeleteObject(white);
  // The window paints itself and its children into the DC. SendMessage waits for that, so the
  // drawing is complete before the child browsers are gone through below.
  SendMessageA(window, WM_PRINT, reinterpret_cast<WPARAM>(memory), PRF_CLIENT | PRF_CHILDREN);
  // A browser whose window is hidden draws its page through its view.
  QORSnapshotContext context;
  context.window = window;
  context.dc = memory;
  EnumChildWindows(window, PaintChildBrowserProc, reinterpret_cast<LPARAM>(&context));
  // The bitmap must leave the DC before the DC is deleted, and a bitmap can be selected into only
  // one DC at a time; callers select it into theirs.
  SelectObject(memory, previous);
  DeleteDC(memory);
  return bitmap;
}

bool QORIBCTakeScreenshot(HWND window, const char* path, int width, int height) {
  // The file name is checked before anything is drawn: a name for which ImageMimeForFile knows no
  // image type is refused at once, as are sizes of 0 or less.
  if (path == nullptr || *path == 0 || width <= 0 || height <= 0 || ImageMimeForFile(path) == nullptr) return false;
  HBITMAP source = QORIBCWindowBitmap(window);
  if (source == nullptr) return false;
  BITMAP info{};
  GetObjectA(source, sizeof info, &info);
  HDC screen = GetDC(nullptr);
  HDC from = CreateCompatibleDC(screen);
  HDC to = CreateCompatibleDC(screen);
  HBITMAP scaled = CreateCompatibleBitmap(screen, width, height);
  ReleaseDC(nullptr, screen);
  bool saved = false;
  if (from != nullptr && to != nullptr && scaled != nullptr && info.bmWidth > 0) {
    HGDIOBJ oldFrom = SelectObject(from, source);
    HGDIOBJ oldTo = SelectObject(to, scaled);
    RECT all{0, 0, width, height};
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    // The target is filled white because the scaled picture may be shorter than the requested
    // height.
    FillRect(to, &all, white);
    DeleteObject(white);
    // The width decides the scale; the height drawn keeps the aspect.
    const int drawn = static_cast<int>(static_cast<long long>(width) * info.bmHeight / info.bmWidth);
    SetStretchBltMode(to, HALFTONE);
    StretchBlt(to, 0, 0, width, drawn, from, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
    // Both bitmaps are taken out of their DCs before saving, since GDI can't reliably read the
    // bits of a bitmap that is still selected.
    SelectObject(from, oldFrom);
    SelectObject(to, oldTo);
    saved = SaveBitmapForFile(scaled, path) != 0;
  }
  // Each handle is tested on its own, because any of the three may have failed to be created while
  // the others exist.
  if (from != nullptr) DeleteDC(from);
  if (to != nullptr) DeleteDC(to);
  if (scaled != nullptr) DeleteObject(scaled);
  DeleteObject(source);
  return saved;
}
