// The QORSkiff script class (see qorhs_skiff.h).
#include "htmlhost/members/qorhs_skiff.h"

#include "core/variant.h"
#include "core/vars.h"
#include "htmlhost/browser_container.h"
#include "script/qorhs.h"
#include "script/qorhs_globals.h"
#include "startup/defaccess.h"
#include "startup/protocol.h"
#include "startup/skiff.h"
#include "ui/container_record.h"
#include "ui/skin/skin.h"
#include "ui/skin/skin_record_ops.h"
#include "ui/window_helpers.h"

#include <plat/heap.h>
#include <plat/sync.h>
#include <plat/user.h>

#include <cctype>
#include <cstring>
#include <string>

namespace skiff_object {

// Backs a script object whose instance data is one shared skin handle, and edits the skin behind
// that handle. A call enters through QORSkiffObject::Invoke, which deals with teardown,
// construction and built-in members before CallMember checks the id, flags and argument count and
// picks the function to run. LoadHDC can bind a class to an object that has none; until a skin is
// bound the setters only return kNotPrepared. Setters change the shared record under its lock and
// repaint afterwards. The last part binds a skin to an element's behaviour from style values,
// through the same FindSkinClass lookup.
constexpr DISPID kSkiffId = 1;
// Id 2 is not given out. CallMember treats 3 to 8 as one range of methods, so a new method id
// needs the range check there moved with it.
constexpr DISPID kSkiffMerge = 3;
constexpr DISPID kSkiffLoadHDC = 4;
constexpr DISPID kSkiffSetStateColor = 5;
constexpr DISPID kSkiffSetImage = 6;
constexpr DISPID kSkiffSetImageMaskPosition = 7;
constexpr DISPID kSkiffSetLayerVisibility = 8;

constexpr DWORD kSkiffObjectFlags = QORDISPEX_RESULTS | QORDISPEX_NAMES;
constexpr char16_t kSkiffClassName[] = u"QORSkiff";
constexpr LONG kNoError = 0;
// These codes reach script as the call's integer value together with S_OK; wrong counts and
// argument types come back as failing HRESULTs instead.
constexpr LONG kGeneralFailure = 2;
constexpr LONG kNotPrepared = 309;
// Longest source path LoadHDC takes.
constexpr std::size_t kMaxSourcePath = 2048;
// The layer property bit that hides a layer.
constexpr LONG kLayerHidden = 1;

using SkinHandle = SharedHandle<QORBASESKIN>;

// Points at the heap-allocated handle that MakeSkiff stores. The pointer is null once the object
// is torn down, and the handle itself may hold no skin, so CallMember tests both.
SkinHandle* BoundOf(CQORDispatchEx* object) { return static_cast<SkinHandle*>(object->instanceData()); }

// BoundOf casts without checking, so the class name is compared by value before the instance data
// is taken for a SkinHandle.
bool IsSkiffObject(CQORDispatchEx* d) {
  return d != nullptr && d->name() != nullptr && std::u16string(d->name()) == kSkiffClassName &&
         d->instanceData() != nullptr;
}

void RegisterSkiffMembers(CQORDispatchEx* object) {
  CQORDispatchEx::RegisterMember(u"Id", object, kSkiffId, QORMEMBER_PROPERTY);
  CQORDispatchEx::RegisterMember(u"Merge", object, kSkiffMerge, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"LoadHDC", object, kSkiffLoadHDC, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"SetStateColor", object, kSkiffSetStateColor, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"SetImage", object, kSkiffSetImage, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"SetImageMaskPosition", object, kSkiffSetImageMaskPosition, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"SetLayerVisibility", object, kSkiffSetLayerVisibility, QORMEMBER_METHOD);
}

// The new object starts with an empty handle. Its reference belongs to the caller, and null is
// passed on when the object cannot be made.
CQORDispatchEx* MakeSkiff(HWND owner) {
  CQORDispatchEx* made = CQORDispatchEx::New(kSkiffClassName, owner, QORSkiffObject::LookupName,
                                             QORSkiffObject::Invoke, kSkiffObjectFlags);
  if (made == nullptr) return nullptr;
  made->setInstanceData(new SkinHandle);
  RegisterSkiffMembers(made);
  return made;
}

// Returns a plain copy that takes no reference on a string or object inside it. The argument array
// still owns those, so the copy must not be cleared or kept after the call. A missing argument
// reads as VT_EMPTY.
VARIANT Arg(const DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  if (v != nullptr) return *v;
  VARIANT empty;
  VariantInit(&empty);
  return empty;
}
// The converted text is a process heap block, freed here after copying; a null one becomes an
// empty string.
std::string AnsiText(const VARIANT& v) {
  char* t = VariantToAnsi(v, 0);
  std::string s = t != nullptr ? t : "";
  if (t != nullptr) HeapFree(GetProcessHeap(), 0, t);
  return s;
}
void SkiffReturnCode(VARIANT* result, LONG code) { QORHSReturnInt(result, code); }

// The container record that owns the classes a page loads.
void* ClassOwner(CQORDispatchEx* object) {
  SharedHandle<QORBASECONTAINER> c = GetBaseContainer(FindBaseContainerWindow(object->owner()));
  // The returned pointer carries no reference of its own, since c gives up its handle on return.
  return c.HasObject() ? static_cast<void*>(c.get()) : nullptr;
}

// Class definition text rather than a file: it holds a line break or a
// definition line.
bool IsDefinitionText(const std::string& source) {
  return source.find('\n') != std::string::npos || source.find("@define") != std::string::npos;
}

// A failed parse returns kGeneralFailure and leaves the present binding alone. Without a class
// name the definitions are only loaded. A name that yields no skin still returns kNoError, and the
// object is then unbound.
LONG LoadHDC(CQORDispatchEx* object, SkinHandle* bound, const DISPPARAMS* params) {
  std::string source = AnsiText(Arg(params, 0));
  if (source.empty()) return kGeneralFailure;
  const std::string className = QORHSArgCount(params) > 1 ? AnsiText(Arg(params, 1)) : "";
  void* owner = ClassOwner(object);
  std::string prefix;
  if (IsDefinitionText(source)) {
    // Text is passed with its size and a path with size 0; in both cases a return of 0 counts as
    // failure.
    if (ParseSkiffClasses(owner, source.c_str(), static_cast<DWORD>(source.size()), nullptr) == 0)
      return kGeneralFailure;
  } else {
    char* resolved = VariantToPath(Arg(params, 0), 0, FALSE);
    std::string path = resolved != nullptr ? resolved : "";
    if (resolved != nullptr) HeapFree(GetProcessHeap(), 0, resolved);
    if (path.size() > kMaxSourcePath) path.resize(kMaxSourcePath);
    if (path.empty() || ParseSkiffClasses(owner, path.c_str(), 0, nullptr) == 0) return kGeneralFailure;
    // Classes of a file are keyed by the path text as written.
    prefix = source.size() > kMaxSourcePath ? source.substr(0, kMaxSourcePath) : source;
  }
  if (!className.empty()) {
    SkinHandle found;
    // No separator is added between the two parts: source "a.txt" with class "Btn" looks up
    // "a.txtBtn". For definition text the prefix is empty and the class name stands alone.
    FindSkinClass((prefix + className).c_str(), &found, owner);
    *bound = found;
    if (found.HasObject()) SkinLoadImages(found.get());
  }
  return kNoError;
}

// ASCII letters compared without case.
bool SameLetters(const std::string& text, const char* word) {
  // Equal length keeps word[i] in range and stops "overlay" from matching "over".
  if (text.size() != std::strlen(word)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the text is lowered, so word must already be lower-case. The cast is needed because
    // tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  }
  return true;
}

// The state entries a text selects: 0 default, 1 over, 2 down, -1 all.
int StateIndex(const std::string& text) {
  static constexpr const char* kNames[] = {"default", "over", "down"};
  for (int i = 0; i < 3; ++i) {
    if (SameLetters(text, kNames[i])) return i;
  }
  // Empty or unknown text ends here too, so SetStateColor then writes every state.
  return -1;
}

// Exchanges the lowest and third bytes and keeps the other two: 0xFF112233 becomes 0xFF332211.
DWORD SwappedColor(const VARIANT& v) {
  const DWORD argb = static_cast<DWORD>(VariantToInt(v));
  return (argb & 0xFF00FF00u) | ((argb & 0xFFu) << 16) | ((argb >> 16) & 0xFFu);
}

// The skin may have no window, or one already destroyed, so the handle is tested first. The
// setters call this after leaving the skin's lock.
void Repaint(QORBASESKIN* skin) {
  if (skin->ownerWindow != nullptr && IsWindow(skin->ownerWindow)) {
    InvalidateRectSafe(skin->ownerWindow, nullptr, TRUE);
  }
}

// The layer argument: 0..count-1 (true), -1 when allowed (true, *shared),
// anything else false.
bool LayerArg(const QORBASESKIN* skin, const DISPPARAMS* params, bool allowShared, LONG* layer) {
  *layer = VariantToInt(Arg(params, 0));
  if (*layer == -1 && allowShared) return true;
  // With a layerCount of 3, layers 0 to 2 pass and 3 fails; kSkinLayers caps the index as well.
  return *layer >= 0 && *layer < skin->layerCount && *layer < kSkinLayers;
}

// Takes (layer, state, back) or (layer, state, fore, back). The last argument is the back colour
// in both forms, and with three arguments the fore colour stays as it was.
HRESULT SetStateColor(QORBASESKIN* skin, const DISPPARAMS* params, VARIANT* result) {
  LONG layer = 0;
  if (!LayerArg(skin, params, false, &layer)) return DISP_E_OVERFLOW;
  const int state = StateIndex(AnsiText(Arg(params, 1)));
  const bool both = QORHSArgCount(params) == 4;
  const DWORD colour2 = SwappedColor(Arg(params, both ? 3 : 2));
  const DWORD colour1 = both ? SwappedColor(Arg(params, 2)) : 0;
  SkinReset(skin);
  EnterCriticalSection(&skin->lock);
  for (int s = 0; s < kSkinStates; ++s) {
    // State 1 lets only entry 1 through; with -1 the first test is false and no entry is skipped.
    if (state >= 0 && s != state) continue;
    SkinStateColors& c = skin->Colors(layer, s);
    c.back = colour2;
    if (both) c.fore = colour1;
  }
  LeaveCriticalSection(&skin->lock);
  Repaint(skin);
  SkiffReturnCode(result, kNoError);
  return S_OK;
}

HRESULT SetImage(QORBASESKIN* skin, const DISPPARAMS* params, VARIANT* result) {
  LONG layer = 0;
  if (!LayerArg(skin, params, true, &layer)) return DISP_E_TYPEMISMATCH;
  char* path = VariantToPath(Arg(params, 1), 0, FALSE);
  std::string file = path != nullptr ? path : "";
  if (path != nullptr) HeapFree(GetProcessHeap(), 0, path);
  if (file.size() > kMaxSourcePath) file.resize(kMaxSourcePath);
  SkinReset(skin);
  // A reference into the skin, so the writes below land in the record itself. Layer -1 means the
  // main image and must be picked out before it could be used as an index.
  SkinImageRef& slot = layer == -1 ? skin->mainImage : skin->layers[layer].image;
  if (file.empty()) {
    EnterCriticalSection(&skin->lock);
    slot.file.Assign(nullptr);
    slot.image.Release();
    LeaveCriticalSection(&skin->lock);
  } else {
    // Another thread may paint with this skin: the slot changes under its lock.
    EnterCriticalSection(&skin->lock);
    slot.file.Assign(file.c_str());
    SkinLoadImageFile(&slot, skin, &slot.image, file.c_str(), slot.width);
    LeaveCriticalSection(&skin->lock);
  }
  Repaint(skin);
  SkiffReturnCode(result, kNoError);
  return S_OK;
}

HRESULT SetMask(QORBASESKIN* skin, const DISPPARAMS* params, VARIANT* result) {
  LONG layer = 0;
  if (!LayerArg(skin, params, true, &layer)) return DISP_E_TYPEMISMATCH;
  const std::string text = AnsiText(Arg(params, 1));
  const RECT r = text.empty() ? RECT{0, 0, 0, 0} : ParseRectText(text.c_str());
  SkinReset(skin);
  EnterCriticalSection(&skin->lock);
  // The main image also drops its mask file and region; a layer changes only its rectangle.
  if (layer == -1) {
    skin->mainImage.maskPosition = r;
    skin->mainImage.maskFile.Assign(nullptr);
    skin->mainImage.maskRegion.Release();
  } else {
    skin->layers[layer].image.maskPosition = r;
  }
  LeaveCriticalSection(&skin->lock);
  Repaint(skin);
  SkiffReturnCode(result, kNoError);
  return S_OK;
}

HRESULT SetVisibility(QORBASESKIN* skin, const DISPPARAMS* params, VARIANT* result) {
  LONG layer = 0;
  if (!LayerArg(skin, params, false, &layer)) return DISP_E_TYPEMISMATCH;
  const bool visible = VariantToBool(Arg(params, 1)) != FALSE;
  EnterCriticalSection(&skin->lock);
  LONG& property = skin->layers[layer].property;
  // The bit means hidden, so showing clears it and the other bits survive: 5 becomes 4 when shown,
  // and 4 becomes 5 when hidden.
  property = visible ? (property & ~kLayerHidden) : (property | kLayerHidden);
  LeaveCriticalSection(&skin->lock);
  Repaint(skin);
  SkiffReturnCode(result, kNoError);
  return S_OK;
}

// The source is checked before this object's own skin, so a wrong argument is a type mismatch even
// on an unbound object. The local handle holds the source skin during the copy.
HRESULT Merge(QORBASESKIN* skin, const DISPPARAMS* params, VARIANT* result) {
  SkinHandle from;
  DispatchGetSkin(&from, Arg(params, 0));
  if (!from.HasObject()) return DISP_E_TYPEMISMATCH;
  if (skin == nullptr) {
    SkiffReturnCode(result, kNotPrepared);
    return S_OK;
  }
  SkinCopyStateSets(from.get(), skin);
  Repaint(skin);
  SkiffReturnCode(result, kNoError);
  return S_OK;
}

// Checks run in the order id, call kind, argument count, bound skin. An unbound object called with
// a wrong count therefore gets DISP_E_BADPARAMCOUNT, not kNotPrepared.
HRESULT CallMember(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) {
  SkinHandle* bound = BoundOf(object);
  QORBASESKIN* skin = bound != nullptr && bound->HasObject() ? bound->get() : nullptr;
  const UINT count = QORHSArgCount(params);
  if (id == kSkiffId) {
    if ((flags & DISPATCH_PROPERTYGET) == 0) return DISP_E_TYPEMISMATCH;
    if (count != 0) return DISP_E_BADPARAMCOUNT;
    if (skin == nullptr) {
      SkiffReturnCode(result, kNotPrepared);
    } else if (result != nullptr) {
      VariantClear(result);
      result->vt = VT_UI4;
      result->ulVal = static_cast<ULONG>(skin->Serial());
    }
    return S_OK;
  }
  if (id < kSkiffMerge || id > kSkiffSetLayerVisibility) return DISP_E_MEMBERNOTFOUND;
  if ((flags & DISPATCH_METHOD) == 0) return DISP_E_TYPEMISMATCH;
  // These two are split off because they accept an unbound object: LoadHDC does the binding, and
  // Merge makes its own null test.
  switch (id) {
    case kSkiffMerge:
      if (count != 1) return DISP_E_BADPARAMCOUNT;
      return Merge(skin, params, result);
    case kSkiffLoadHDC:
      if (count < 1 || count > 2) return DISP_E_BADPARAMCOUNT;
      SkiffReturnCode(result, LoadHDC(object, bound, params));
      return S_OK;
    default:
      break;
  }
  const bool colours = id == kSkiffSetStateColor;
  if (colours ? (count < 3 || count > 4) : count != 2) return DISP_E_BADPARAMCOUNT;
  if (skin == nullptr) {
    SkiffReturnCode(result, kNotPrepared);
    return S_OK;
  }
  switch (id) {
    case kSkiffSetStateColor:
      return SetStateColor(skin, params, result);
    case kSkiffSetImage:
      return SetImage(skin, params, result);
    case kSkiffSetImageMaskPosition:
      return SetMask(skin, params, result);
    default:
      return SetVisibility(skin, params, result);
  }
}

}  // namespace skiff_object

namespace QORSkiffObject {

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

// One entry point serves the class and its objects. Teardown and other callbacks must be sorted
// out first, as they are not script calls.
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider* caller) {
  using namespace skiff_object;
  if (object->inCallback() & QORDISPEX_DESTROYING) {
    // Deleting null does nothing, which covers an object without a handle. Clearing the pointer
    // afterwards keeps BoundOf from returning freed memory.
    delete BoundOf(object);
    object->setInstanceData(nullptr);
    return S_OK;
  }
  if (object->inCallback() != 0) return S_OK;
  if (flags & DISPATCH_CONSTRUCT) {
    if (QORHSArgCount(params) != 0) return DISP_E_BADPARAMCOUNT;
    CQORDispatchEx* made = MakeSkiff(object->owner());
    if (result != nullptr) {
      VariantClear(result);
      if (made != nullptr) {
        result->vt = VT_DISPATCH;
        result->pdispVal = static_cast<IDispatchEx*>(made);
        // The reference now belongs to the result, so the Release below must be skipped; it is for
        // a caller that wants no result.
        made = nullptr;
      } else {
        result->vt = VT_NULL;
      }
    }
    if (made != nullptr) made->Release();
    return S_OK;
  }
  if (BoundOf(object) == nullptr) return DISP_E_MEMBERNOTFOUND;
  const HRESULT builtin = QORInvokeBuiltinMember(caller, params, object, id, flags, result);
  // Only S_OK ends the call here. After any other code CallMember tries the id, and its answer is
  // the one returned.
  if (builtin == S_OK) return S_OK;
  return CallMember(object, id, flags, params, result);
}

}  // namespace QORSkiffObject

CQORDispatchEx* CreateQORSkiffObject(HWND owner, const SharedHandle<QORBASESKIN>& skin) {
  using namespace skiff_object;
  CQORDispatchEx* made = MakeSkiff(owner);
  // An empty handle is accepted and gives an unbound object.
  if (made != nullptr) *BoundOf(made) = skin;
  return made;
}

void DispatchGetSkin(SharedHandle<QORBASESKIN>* out, const VARIANT& object) {
  using namespace skiff_object;
  if (out == nullptr) return;
  // Emptied first, so a value of another kind cannot leave an earlier skin in *out.
  out->Release();
  CQORDispatchEx* d = QORVariantToDispatchEx(object);
  if (IsSkiffObject(d)) *out = *BoundOf(d);
  // The conversion hands over a reference, dropped here whether or not the object matched; *out
  // has its own handle on the skin.
  if (d != nullptr) d->Release();
}

void QORSkiffInstallClass() {
  QORHSSetClassCallbacks(skiff_object::kSkiffClassName, QORSkiffObject::LookupName, QORSkiffObject::Invoke);
}

namespace skiff_object {

// A style value read as a file path: blanks and a url( ) wrapper with its
// quotes removed, "%name%" variables expanded, and environment strings,
// protocol prefixes ("loader:", "qor:") and paths rooted at '\' or '/'
// (under the loader's folder) resolved. A bare class name stays as it is.
std::string StylePath(std::string value) {
  auto trim = [](std::string& t) {
    const std::size_t first = t.find_first_not_of(" \t\r\n");
    // For " ab " first is 1 and the last non-blank is at 2, so 2 - 1 + 1 = 2 characters are kept.
    t = first == std::string::npos ? "" : t.substr(first, t.find_last_not_of(" \t\r\n") - first + 1);
  };
  trim(value);
  if (value.size() >= 5 && SameLetters(value.substr(0, 4), "url(") && value.back() == ')') {
    // "url(a.b)" has 8 characters: 4 are skipped in front, and the 3 kept leave out the closing
    // bracket.
    value = value.substr(4, value.size() - 5);
    trim(value);
  }
  // At least two characters are needed, or a lone quote would count as both ends of a pair.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  // Variables are expanded first, so one of them may supply the prefix or root that is then
  // resolved.
  return ResolveLoaderPathText(ExpandVariablesText(value), nullptr);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace skiff_object

bool FindClassForElement(const char* name, SharedHandle<QORBASESKIN>* out, QORSkiffStyleElement* element) {
  if (out == nullptr) return false;
  FindSkinClass(name, out, element != nullptr ? element->ClassOwner() : nullptr);
  return out->HasObject();
}

LONG ApplySkiffClassStyle(QORSkiffStyleElement* element, QORSkiffBehavior* behavior) {
  using namespace skiff_object;
  if (element == nullptr || behavior == nullptr) return 0;
  bool remembered = false;
  std::string stateSet;
  if (behavior->skin.HasObject()) {
    QORBASESKIN* old = behavior->skin.get();
    EnterCriticalSection(&old->lock);
    if (old->currentStateSet != nullptr) {
      remembered = true;
      // The name is copied under the lock because replacing behaviour->skin below may release the
      // old skin and its text.
      stateSet = old->currentStateSet;
    }
    LeaveCriticalSection(&old->lock);
  }
  // No kind gives "-qor-class", not a doubled dash.
  const std::string prefix = Lower(behavior->kind.empty() ? std::string("-qor-") : "-qor-" + behavior->kind + "-");
  // A kind of "Button" reads "-qor-button-class", since the prefix was lowered as a whole.
  behavior->className = StylePath(element->StyleValue(prefix + "class"));
  SkinHandle found;
  const bool known = !behavior->className.empty() && FindClassForElement(behavior->className.c_str(), &found, element);
  // Assigned even when nothing was found, so the behaviour does not keep a skin its style no
  // longer names.
  behavior->skin = found;
  if (!known) return 0;
  // A separate flag tells a remembered set with an empty name from none at all; the former skips
  // both the style and "default".
  if (!remembered) {
    stateSet = element->StyleValue(prefix + "stateset");
    if (stateSet.empty()) stateSet = "default";
  }
  if (!stateSet.empty()) {
    EnterCriticalSection(&found->lock);
    SkinSetStateSet(found.get(), stateSet.c_str());
    LeaveCriticalSection(&found->lock);
  }
  return 1;
}
