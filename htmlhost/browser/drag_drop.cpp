// Drag and drop for page script: the start answer, the data object and its
// format enumerator, the container's drop target, the element under the
// cursor and the drag of a behaviour element.
#include "htmlhost/browser/drag_drop.h"

#include "htmlhost/browser/browser_small_ops.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/calls/sharing.h"
#include "htmlhost/container_control.h"
#include "script/dispatch.h"
#include "script/return_data.h"
#include "ui/container_record.h"
#include <plat/codepage.h>
#include <plat/dragdrop.h>
#include <plat/heap.h>
#include <plat/sync.h>
#include <plat/thread.h>
#include <plat/user.h>
#include <plat/webbrowser.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A file group descriptor of one entry: the item count, then the entry,
// whose file name starts 72 bytes in and holds 260 bytes.
constexpr size_t kDragDescriptorSize = 336;
// 4 bytes of count and 72 of the entry put the name at 76; with its 260 bytes that ends exactly at
// 336, the size of the whole descriptor.
constexpr size_t kDragDescriptorNameAt = 4 + 72;
constexpr size_t kDragDescriptorNameSize = 260;

// Text of blanks alone lets both ends meet and gives an empty string.
std::string DragTrim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return s.substr(b, e - b);
}

// Trimmed, then one pair of surrounding double quotes removed.
std::string DragField(const std::string& s) {
  std::string t = DragTrim(s);
  // The length test keeps a lone quote from counting as both the opening and the closing one.
  // Blanks inside the quotes are kept.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  return t;
}

// Reads leading decimal digits: "12abc" gives 12, while "abc", "-1" and an empty field give 0.
// Larger values wrap at 32 bits, so 4294967297 becomes 1.
DWORD DragNumber(const std::string& s) {
  const std::string t = DragField(s);
  DWORD value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<DWORD>(c - '0');
  }
  return value;
}

// Splits at commas outside double quotes.
std::vector<std::string> DragSplit(const std::string& s, size_t most) {
  // At least one part is returned, even for empty text, so callers may use parts[0] without a
  // test. Quotes stay in the parts and DragField takes them off later.
  std::vector<std::string> parts;
  std::string cur;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') quoted = !quoted;
    // Once one part is left to fill, commas are ordinary text. With a limit of 3, the text 1,2,a,b
    // becomes "1", "2" and "a,b".
    if (c == ',' && !quoted && parts.size() + 1 < most) {
      parts.push_back(cur);
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  parts.push_back(cur);
  return parts;
}

std::u16string DragWide(const std::string& s) {
  // The length is given explicitly, so no terminator is counted and zero bytes inside are kept.
  // Empty or unconvertible text gives 0 and an empty result.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::u16string out(n > 0 ? static_cast<size_t>(n) : 0, u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

HGLOBAL DragBlock(const void* data, size_t size) {
  // OLE data transfer and the clipboard expect movable memory. The block belongs to the caller
  // until it is put into a storage medium.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DDESHARE, size);
  if (block == nullptr) return nullptr;
  if (size != 0 && data != nullptr) std::memcpy(GlobalLock(block), data, size);
  GlobalUnlock(block);
  return block;
}

// Walks over its own deep copy of the format list, so it stays valid after the data object that
// made it is gone. CreateEnumFormatEtc checks Valid before handing one out.
class CEnumFormatEtc final : public IEnumFORMATETC {
 public:
  CEnumFormatEtc(UINT count, const FORMATETC* formats) {
    // Room for at least one entry is requested, so an empty list is not mistaken for a failed
    // allocation.
    items_ = static_cast<FORMATETC*>(CoTaskMemAlloc(sizeof(FORMATETC) * (count != 0 ? count : 1)));
    if (items_ == nullptr) return;
    for (UINT i = 0; i < count; ++i) {
      items_[i] = formats[i];
      // The struct copy alone would share the caller's device block, which the destructor would
      // then free a second time.
      items_[i].ptd = CopyDevice(formats[i].ptd);
    }
    // Set last: after a failed allocation it stays 0 and the destructor touches no entry.
    count_ = count;
  }
  bool Valid() const { return items_ != nullptr; }

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IEnumFORMATETC) return E_NOINTERFACE;
    *out = static_cast<IEnumFORMATETC*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG Release() override {
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }
  HRESULT Next(ULONG count, FORMATETC* formats, ULONG* fetched) override {
    // The entries handed out carry their own device copies, which the caller frees with
    // CoTaskMemFree. S_FALSE tells that fewer than the wanted number were left.
    if (formats == nullptr) return E_INVALIDARG;
    ULONG copied = 0;
    while (copied < count && position_ < count_) {
      formats[copied] = items_[position_];
      formats[copied].ptd = CopyDevice(items_[position_].ptd);
      ++copied;
      ++position_;
    }
    if (fetched != nullptr) *fetched = copied;
    return copied == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    // Stops at the end of the list: with 3 formats and position 1, skipping 5 finds 2 left, moves
    // to 3 and answers S_FALSE.
    const ULONG left = count_ - position_;
    position_ = static_cast<WORD>(position_ + (count < left ? count : left));
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumFORMATETC** copy) override {
    if (copy == nullptr) return E_INVALIDARG;
    *copy = nullptr;
    IEnumFORMATETC* made = nullptr;
    const HRESULT hr = CreateEnumFormatEtc(count_, items_, &made);
    if (FAILED(hr)) return hr;
    // The cast holds because CreateEnumFormatEtc makes this class and no other. The copy continues
    // from the same position as the original.
    static_cast<CEnumFormatEtc*>(made)->position_ = position_;
    *copy = made;
    return S_OK;
  }

 private:
  ~CEnumFormatEtc() {
    for (UINT i = 0; i < count_; ++i) CoTaskMemFree(items_[i].ptd);
    CoTaskMemFree(items_);
  }
  static DVTARGETDEVICE* CopyDevice(const DVTARGETDEVICE* device) {
    // A device block carries its own length in tdSize, so a value too small to cover even that
    // field is treated as no device.
    if (device == nullptr || device->tdSize < sizeof(DWORD)) return nullptr;
    auto* copy = static_cast<DVTARGETDEVICE*>(CoTaskMemAlloc(device->tdSize));
    if (copy != nullptr) std::memcpy(copy, device, device->tdSize);
    return copy;
  }
  LONG refs_ = 1;
  WORD position_ = 0;
  UINT count_ = 0;
  FORMATETC* items_ = nullptr;
};

// A named member of a dispatch object, read or called with arguments given
// in order. False when the member is missing or fails.
bool DragInvoke(IDispatch* object, const char16_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
  // Accepting a null object lets callers chain lookups without testing each step, as
  // WalkDocumentFrames does with a frame's window and document.
  if (object == nullptr) return false;
  DISPID id = 0;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return false;
  // IDispatch expects the arguments last to first, so the call with x and y passes y, x. The
  // variants are copied bitwise and not cleared here; the integers passed today own nothing, but a
  // string or object argument would stay the caller's to free.
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS params{};
  params.rgvarg = reversed.empty() ? nullptr : reversed.data();
  params.cArgs = static_cast<UINT>(reversed.size());
  // Reached only when the name was found. On a false return the result may be uninitialised, so
  // callers leave it alone.
  VariantInit(result);
  return SUCCEEDED(object->Invoke(id, IID_NULL, 0, flags, &params, result, nullptr, nullptr));
}

// The IDispatch a property holds (one reference), null for anything else.
IDispatch* DragObjectMember(IDispatch* object, const char16_t* name, std::vector<VARIANT> args = {},
                            WORD flags = DISPATCH_PROPERTYGET) {
  VARIANT v;
  if (!DragInvoke(object, name, flags, std::move(args), &v)) return nullptr;
  IDispatch* out = nullptr;
  if (v.vt == VT_DISPATCH && v.pdispVal != nullptr) {
    out = v.pdispVal;
    // The extra reference is taken first because clearing the variant releases the one it holds.
    out->AddRef();
  }
  VariantClear(&v);
  return out;
}

LONG DragNumberMember(IDispatch* object, const char16_t* name) {
  VARIANT v;
  if (!DragInvoke(object, name, DISPATCH_PROPERTYGET, {}, &v)) return 0;
  // A missing member or a value that cannot become an integer counts as 0; text such as "12" is
  // converted to 12.
  VARIANT n;
  VariantInit(&n);
  const LONG value = SUCCEEDED(VariantChangeType(&n, &v, 0, VT_I4)) ? n.lVal : 0;
  VariantClear(&v);
  return value;
}

bool DragIsFrameTag(IDispatch* element) {
  VARIANT v;
  if (!DragInvoke(element, u"tagName", DISPATCH_PROPERTYGET, {}, &v)) return false;
  bool frame = false;
  if (v.vt == VT_BSTR && v.bstrVal != nullptr) {
    std::u16string tag(v.bstrVal);
    // The tag is folded to capitals for the comparison, since documents may report it in either
    // case.
    for (char16_t& c : tag) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    frame = tag == u"FRAME" || tag == u"IFRAME";
  }
  VariantClear(&v);
  return frame;
}

VARIANT DragIntArg(LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}

// Adds the element of an event as a scoped script object of the container.
void DragAddElement(JSARRAY* args, IDispatch* element, const SharedHandle<QORBASECONTAINER>& container) {
  // If no scope object can be made, the bare element is passed, so the event still has its first
  // argument.
  CQORDispatchEx* scope = QORHSObjectScope::Create(element, container);
  if (scope != nullptr) {
    QORArgListAddDispatch(args, static_cast<IDispatch*>(static_cast<IDispatchEx*>(scope)), QORARG_END);
    scope->Release();
  } else {
    QORArgListAddDispatch(args, element, QORARG_END);
  }
}

bool DragFetch(IDataObject* data, UINT format, std::string* bytes) {
  FORMATETC f = DragFormat(format);
  STGMEDIUM medium{};
  // Format 0 is what a failed registration returns, so it is refused before the source is asked.
  if (format == 0 || data->GetData(&f, &medium) != S_OK) return false;
  bool ok = false;
  if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal != nullptr) {
    // This is the size of the memory block, which can be larger than what the source stored.
    // Callers that want text therefore cut it with DragText.
    const SIZE_T size = GlobalSize(medium.hGlobal);
    const char* p = static_cast<const char*>(GlobalLock(medium.hGlobal));
    if (p != nullptr) {
      bytes->assign(p, size);
      ok = true;
    }
    GlobalUnlock(medium.hGlobal);
  }
  // Once GetData has succeeded the medium is ours to free, also when its type turned out to be
  // unusable.
  ReleaseStgMedium(&medium);
  return ok;
}

// A text block up to its first zero byte.
std::string DragText(const std::string& bytes) { return std::string(bytes.c_str()); }

}  // namespace

UINT QORDragOwnFormat() {
  // Registered once per process. Windows gives the same number for the same name to other
  // processes in the session, so containers in different processes recognise each other's data.
  static const UINT format = RegisterClipboardFormatA("QORHS Container Drag Data");
  return format;
}

UINT QORDragFileDescriptorFormat() {
  static const UINT format = RegisterClipboardFormatA("FileGroupDescriptor");
  return format;
}

DragStartRequest ParseDragStartAnswer(const std::string& answer) {
  DragStartRequest r;
  // The answer reads kind, effects, data. The limit of 3 leaves commas in the data alone.
  const std::vector<std::string> parts = DragSplit(answer, 3);
  r.kind = DragNumber(parts[0]);
  r.effects = parts.size() > 1 ? DragNumber(parts[1]) : 0;
  const std::string rest = parts.size() > 2 ? parts[2] : std::string();
  if (r.kind == kDragKindFiles) {
    // The list is split afresh without a limit and each path is unquoted, so a path containing a
    // comma must be in quotes: a.txt,"b,c.txt" becomes two names.
    for (const std::string& path : DragSplit(rest, static_cast<size_t>(-1))) {
      const std::string name = DragField(path);
      if (name.empty()) continue;
      r.data.append(name.c_str());  // a name stops at a zero byte
      r.data.push_back('\0');
    }
    // An extra zero byte ends the list, as the CF_HDROP layout requires: "a" and "b" are stored as
    // a, 0, b, 0, 0. With no names at all, a second zero is added so the block still ends in two.
    r.data.push_back('\0');
    if (r.data.size() == 1) r.data.push_back('\0');
  } else if (r.kind == kDragKindOwn) {
    // The last '<' starts the virtual name, so the data itself may contain one: "x<y<n.url>" gives
    // the data "x<y" and the name "n.url". Without a '>' the name runs to the end.
    const size_t open = rest.rfind('<');
    if (open == std::string::npos) {
      r.data = rest;
    } else {
      r.data = rest.substr(0, open);
      const size_t close = rest.find('>', open + 1);
      r.virtualName = rest.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
      // Kept apart from the text because "abc<>" has a name that is present but empty, and the
      // data object then still offers a file descriptor.
      r.hasVirtualName = true;
    }
  } else {
    r.data = rest;
  }
  return r;
}

FORMATETC DragFormat(UINT format) {
  FORMATETC f{};
  f.cfFormat = static_cast<WORD>(format);
  f.ptd = nullptr;
  f.dwAspect = DVASPECT_CONTENT;
  // -1 asks for the whole data and not for one page or item of it.
  f.lindex = -1;
  f.tymed = TYMED_HGLOBAL;
  return f;
}

// ---- CDataObject ----

CDataObject::CDataObject(const char* virtualName, const void* data, size_t size, DWORD kind) : kind_(kind) {
  // Null means that no file descriptor is offered, which differs from an empty name.
  if (virtualName != nullptr) {
    virtualName_ = virtualName;
    hasVirtualName_ = true;
  }
  // Copied with its length, because a file list contains zero bytes.
  if (data != nullptr && size != 0) data_.assign(static_cast<const char*>(data), size);
}

HRESULT CDataObject::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid != IID_IUnknown && riid != IID_IDataObject) return E_NOINTERFACE;
  *out = static_cast<IDataObject*>(this);
  AddRef();
  return S_OK;
}

ULONG CDataObject::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

ULONG CDataObject::Release() {
  const LONG n = InterlockedDecrement(&refs_);
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

// The one place that decides what is offered: QueryGetData, GetData and EnumFormatEtc all rely on
// it. The kind is compared for equality, so a sum of several kinds offers none of them.
std::vector<UINT> CDataObject::Formats() const {
  std::vector<UINT> formats;
  if (kind_ == kDragKindFiles) formats.push_back(CF_HDROP);
  if (kind_ == kDragKindOwn) formats.push_back(QORDragOwnFormat());
  if (kind_ == kDragKindText) formats.push_back(CF_TEXT);
  if (hasVirtualName_) formats.push_back(QORDragFileDescriptorFormat());
  return formats;
}

HRESULT CDataObject::QueryGetData(FORMATETC* format) {
  if (format == nullptr) return E_INVALIDARG;
  // tymed is a set of flags, and the request is fine as long as global memory is among them. A
  // format of 0 is refused so that it cannot match a registration that failed.
  if ((format->tymed & TYMED_HGLOBAL) == 0 || format->cfFormat == 0) return S_FALSE;
  for (UINT f : Formats()) {
    if (f == format->cfFormat) return S_OK;
  }
  return S_FALSE;
}

HRESULT CDataObject::GetData(FORMATETC* format, STGMEDIUM* medium) {
  if (format == nullptr || medium == nullptr) return E_INVALIDARG;
  // Filters out formats that are not offered, before any block is allocated.
  if (QueryGetData(format) != S_OK) return DV_E_FORMATETC;
  HGLOBAL block = nullptr;
  const UINT f = format->cfFormat;
  if ((kind_ == kDragKindText && f == CF_TEXT) || (kind_ == kDragKindOwn && f == QORDragOwnFormat())) {
    // The extra byte is the string's own terminating zero, so text of 5 bytes travels as 6 and
    // receivers can find its end.
    block = DragBlock(data_.data(), data_.size() + 1);
    if (block == nullptr) return E_OUTOFMEMORY;
  } else if (f == QORDragFileDescriptorFormat()) {
    unsigned char descriptor[kDragDescriptorSize] = {};
    // Sets the low byte of the little-endian item count, giving one file.
    descriptor[0] = 1;
    // A name of 260 bytes or more is cut to 259. The descriptor was zeroed, so at least one zero
    // byte ends the name.
    const size_t n = virtualName_.size() < kDragDescriptorNameSize ? virtualName_.size() : kDragDescriptorNameSize - 1;
    std::memcpy(descriptor + kDragDescriptorNameAt, virtualName_.data(), n);
    block = DragBlock(descriptor, sizeof descriptor);
    if (block == nullptr) return E_OUTOFMEMORY;
  } else if (kind_ == kDragKindFiles && f == CF_HDROP) {
    DROPFILES head{};
    // Offset of the names, which follow directly after the header. The closing zeros are already
    // in data_ from ParseDragStartAnswer.
    head.pFiles = sizeof(DROPFILES);
    GetCursorPos(&head.pt);
    head.fNC = TRUE;
    // Tells the receiver that the names are single-byte text, as data_ holds them.
    head.fWide = FALSE;
    std::string bytes(reinterpret_cast<const char*>(&head), sizeof head);
    bytes += data_;
    block = DragBlock(bytes.data(), bytes.size());
    if (block == nullptr) return E_OUTOFMEMORY;
  } else {
    return DV_E_FORMATETC;
  }
  *medium = STGMEDIUM{};
  // The medium was zeroed and so names no release object; the receiver then owns the block and
  // frees it through ReleaseStgMedium.
  medium->tymed = TYMED_HGLOBAL;
  medium->hGlobal = block;
  return S_OK;
}

HRESULT CDataObject::GetDataHere(FORMATETC*, STGMEDIUM*) { return DV_E_FORMATETC; }
HRESULT CDataObject::GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) { return E_NOTIMPL; }
HRESULT CDataObject::SetData(FORMATETC*, STGMEDIUM*, BOOL) { return E_NOTIMPL; }

HRESULT CDataObject::EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) {
  if (formats == nullptr) return E_INVALIDARG;
  *formats = nullptr;
  // SetData is not supported, so there are no formats to list for that direction.
  if (direction == DATADIR_SET) return E_NOTIMPL;
  if (direction != DATADIR_GET) return E_INVALIDARG;
  std::vector<FORMATETC> list;
  for (UINT f : Formats()) list.push_back(DragFormat(f));
  // With nothing to offer, the list pointer may be null; a count of 0 makes that acceptable and
  // yields an empty enumerator.
  return CreateEnumFormatEtc(static_cast<UINT>(list.size()), list.data(), formats);
}

HRESULT CDataObject::DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) { return OLE_E_ADVISENOTSUPPORTED; }
HRESULT CDataObject::DUnadvise(DWORD) { return OLE_E_ADVISENOTSUPPORTED; }
HRESULT CDataObject::EnumDAdvise(IEnumSTATDATA**) { return OLE_E_ADVISENOTSUPPORTED; }

HRESULT CreateEnumFormatEtc(UINT count, const FORMATETC* formats, IEnumFORMATETC** out) {
  if (out == nullptr || (count != 0 && formats == nullptr)) return E_INVALIDARG;
  *out = nullptr;
  auto* e = new CEnumFormatEtc(count, formats);
  if (!e->Valid()) {
    // Destroys the object whose list could not be allocated, through the reference it was created
    // with.
    e->Release();
    return E_OUTOFMEMORY;
  }
  *out = e;
  return S_OK;
}

// ---- events and elements ----

LONG DragDropCall(const SharedHandle<QORBASECONTAINER>& container, const WCHAR* name, JSARRAY* args,
                  VARIANT* result) {
  QORBASECONTAINER* c = container.get();
  // Without a usable container nothing is called and the result is left as the caller initialised
  // it. The argument list stays the caller's to clear in either case.
  if (c == nullptr || !QORBaseContainerIsUsable(container)) return QORAPC_NOTFOUND;
  return QORInvokeEvent(c->window, name, args, result, kDragCallFlags, nullptr, 0, nullptr,
                        SharedHandle<QORBASECONTAINER>());
}

bool DragCursorOverThisProcess() {
  POINT at{};
  GetCursorPos(&at);
  HWND under = WindowFromPoint(at);
  if (under == nullptr) return false;
  DWORD process = 0;
  GetWindowThreadProcessId(under, &process);
  // This process is the fallback. If there is a main container window, its process is the one
  // compared, so the answer then refers to the main container's process even when called from
  // another.
  DWORD mine = GetCurrentProcessId();
  if (HWND main = QORIBCMainContainerWindow(); main != nullptr) GetWindowThreadProcessId(main, &mine);
  return process == mine;
}

// Finds the innermost element at a point given in the document's own coordinates and returns it
// with one reference for the caller to release. Frames are entered by recursion, with the point
// shifted into each one.
IDispatch* WalkDocumentFrames(IDispatch* document, LONG x, LONG y) {
  if (document == nullptr) return nullptr;
  IDispatch* element = DragObjectMember(document, u"elementFromPoint", {DragIntArg(x), DragIntArg(y)},
                                        DISPATCH_METHOD);
  // Where no element is hit, the body stands in, so events still have a target.
  if (element == nullptr) return DragObjectMember(document, u"body");
  if (!DragIsFrameTag(element)) return element;
  // Either step may give null, for instance when access to the frame's document is refused. The
  // frame element itself is then the result.
  IDispatch* window = DragObjectMember(element, u"contentWindow");
  IDispatch* inner = DragObjectMember(window, u"document");
  if (window != nullptr) window->Release();
  const LONG left = DragNumberMember(element, u"offsetLeft");
  const LONG top = DragNumberMember(element, u"offsetTop");
  const LONG width = DragNumberMember(element, u"offsetWidth");
  const LONG height = DragNumberMember(element, u"offsetHeight");
  // A frame at 100,50 sized 300 by 200 contains the point 120,80, which becomes 20,30 in the inner
  // document. The comparisons are strict, so a point exactly on the edge belongs to the frame
  // element.
  if (inner != nullptr && x > left && y > top && x < left + width && y < top + height) {
    IDispatch* found = WalkDocumentFrames(inner, x - left, y - top);
    inner->Release();
    if (found != nullptr) {
      element->Release();
      return found;
    }
    // Nothing was found inside, not even a body, so the frame element is returned with the
    // reference it already has.
    return element;
  }
  if (inner != nullptr) inner->Release();
  return element;
}

IDispatch* ElementFromCursor(HWND window) {
  HWND embedding = FindShellEmbeddingWindow(window);
  // While the browser is hidden or not there, no element is reported, and the drop target then
  // sends no events.
  if (embedding == nullptr || !IsWindowVisible(embedding)) return nullptr;
  SharedHandle<QORBASECONTAINER> container = GetWindowContainer(window);
  IWebBrowser2* browser = QORContainerWebBrowser(container);
  if (browser == nullptr) return nullptr;
  IDispatch* document = nullptr;
  // The result code is not needed: document starts as null and is tested below.
  browser->get_Document(&document);
  browser->Release();
  if (document == nullptr) return nullptr;
  POINT at{};
  GetCursorPos(&at);
  // The cursor position is in screen coordinates, while the document's lookup works from the
  // window's corner.
  ScreenToClient(window, &at);
  IDispatch* element = WalkDocumentFrames(document, at.x, at.y);
  document->Release();
  return element;
}

IDispatch* DragDropElementFromPoint(HWND window) { return ElementFromCursor(window); }

// ---- CDropTarget ----

CDropTarget::CDropTarget(HWND window) : window_(window) {}

HRESULT CDropTarget::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid != IID_IUnknown && riid != IID_IDropTarget) return E_NOINTERFACE;
  *out = static_cast<IDropTarget*>(this);
  AddRef();
  return S_OK;
}

ULONG CDropTarget::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

ULONG CDropTarget::Release() {
  const LONG n = InterlockedDecrement(&refs_);
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

DWORD CDropTarget::SelectDropEffect(IDataObject* data) {
  // The kind is remembered because DragOver gets no data object; Report and Drop depend on what
  // was chosen when the drag entered. It stays 0 if nothing fits, which silences Report and makes
  // Drop refuse.
  kind_ = 0;
  if (data == nullptr) return 0;
  FORMATETC f = DragFormat(CF_HDROP);
  // The order sets the priority: files, then our own format, then plain text. Data offered as both
  // own format and text is taken as own if accepted_ contains both flags. The value returned is
  // the kind, not a drop effect.
  if ((accepted_ & kDragKindFiles) != 0 && data->QueryGetData(&f) == S_OK) return kind_ = kDragKindFiles;
  f = DragFormat(QORDragOwnFormat());
  if ((accepted_ & kDragKindOwn) != 0 && data->QueryGetData(&f) == S_OK) return kind_ = kDragKindOwn;
  f = DragFormat(CF_TEXT);
  if ((accepted_ & kDragKindText) != 0 && data->QueryGetData(&f) == S_OK) return kind_ = kDragKindText;
  return 0;
}

void CDropTarget::Report(const WCHAR* name, DWORD keyState, DWORD* effect) {
  // On each early exit the effect proposed by the caller stays as it is.
  if (kind_ == 0 || effect == nullptr) return;
  SharedHandle<QORBASECONTAINER> container = GetWindowContainer(window_);
  if (!container.HasObject()) return;
  // Looked up afresh for each event, since the cursor may have moved to another element or frame.
  IDispatch* element = ElementFromCursor(window_);
  if (element == nullptr) return;
  JSARRAY args;
  DragAddElement(&args, element, container);
  element->Release();
  QORArgListAddUInt(&args, kind_, QORARG_END);
  QORArgListAddUInt(&args, keyState, QORARG_END);
  QORArgListAddUInt(&args, *effect, QORARG_END);
  VARIANT answer;
  VariantInit(&answer);
  DragDropCall(container, name, &args, &answer);
  QORArgListClear(&args);
  VARIANT n;
  VariantInit(&n);
  // An empty answer, or one that is no number, keeps the proposed effect. The page can thus refuse
  // the drop by answering 0, which is DROPEFFECT_NONE.
  if (answer.vt != VT_EMPTY && SUCCEEDED(VariantChangeType(&n, &answer, 0, VT_I4))) *effect = static_cast<DWORD>(n.lVal);
  VariantClear(&answer);
}

HRESULT CDropTarget::DragEnter(IDataObject* data, DWORD keyState, POINTL, DWORD* effect) {
  // Must come before Report, which does nothing while the kind is 0.
  SelectDropEffect(data);
  Report(u"QOROnDragEnter", keyState, effect);
  return S_OK;
}

HRESULT CDropTarget::DragOver(DWORD keyState, POINTL, DWORD* effect) {
  Report(u"QOROnDragOver", keyState, effect);
  return S_OK;
}

HRESULT CDropTarget::DragLeave() {
  SharedHandle<QORBASECONTAINER> container = GetWindowContainer(window_);
  if (!container.HasObject()) return S_OK;
  // Used only as a test that the page is visible and has a document; the event itself carries no
  // arguments.
  IDispatch* element = ElementFromCursor(window_);
  if (element == nullptr) return S_OK;
  element->Release();
  DragDropCall(container, u"QOROnDragLeave", nullptr, nullptr);
  return S_OK;
}

HRESULT CDropTarget::Drop(IDataObject* data, DWORD keyState, POINTL, DWORD* effect) {
  // Asks for the format that matches the kind chosen in DragEnter, not for whatever else the
  // source offers.
  const UINT format = kind_ == kDragKindFiles ? CF_HDROP
                      : kind_ == kDragKindOwn ? QORDragOwnFormat()
                      : kind_ == kDragKindText ? CF_TEXT
                                               : 0;
  std::string bytes;
  std::vector<std::string> files;
  if (data == nullptr || format == 0 || !DragFetch(data, format, &bytes) ||
      (kind_ == kDragKindFiles && !plat::ParseDropFiles(bytes.data(), bytes.size(), &files))) {
    // The effect is cleared on refusal, so the source is not told that its data was copied or
    // moved.
    if (effect != nullptr) *effect = DROPEFFECT_NONE;
    return E_UNEXPECTED;
  }
  SharedHandle<QORBASECONTAINER> container = GetWindowContainer(window_);
  IDispatch* element = container.HasObject() ? ElementFromCursor(window_) : nullptr;
  // The data was readable but there is no element to report it to, so the drop ends quietly
  // without an event.
  if (element == nullptr) return S_OK;
  JSARRAY args;
  DragAddElement(&args, element, container);
  element->Release();
  QORArgListAddUInt(&args, kind_, QORARG_END);
  QORArgListAddUInt(&args, keyState, QORARG_END);
  QORArgListAddUInt(&args, effect != nullptr ? *effect : 0, QORARG_END);
  if (kind_ == kDragKindFiles) {
    for (std::string& name : files) {
      // Long names are cut before they are converted and handed to script.
      if (name.size() > MAX_PATH) name.resize(MAX_PATH);
      QORArgListAddBSTR(&args, DragWide(name).c_str(), QORARG_END);
    }
  } else if (kind_ == kDragKindOwn) {
    std::string descriptor;
    std::string text = DragText(bytes);
    // The descriptor is optional. Without it, or when it is shorter than the 336 bytes needed to
    // reach the end of the name field, the page gets the bare text.
    if (DragFetch(data, QORDragFileDescriptorFormat(), &descriptor) &&
        descriptor.size() >= kDragDescriptorNameAt + kDragDescriptorNameSize) {
      // The length is bounded because a foreign source may fill all 260 bytes without a
      // terminating zero.
      std::string name(descriptor.data() + kDragDescriptorNameAt,
                       strnlen(descriptor.data() + kDragDescriptorNameAt, kDragDescriptorNameSize));
      // The search runs on a lower-case copy so that ".URL" is found as well, while the name given
      // to the page keeps its own case.
      std::string lower = name;
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      const size_t url = lower.find(".url");
      if (url != std::string::npos) name.resize(url);
      // With the name "Shop.url" and the text "abc" the page receives "Shop<abc>". The name stands
      // first here, while in the drag start answer it stands in the brackets.
      text = name + "<" + text + ">";
    }
    QORArgListAddBSTR(&args, DragWide(text).c_str(), QORARG_END);
  } else {
    QORArgListAddBSTR(&args, DragWide(DragText(bytes)).c_str(), QORARG_END);
  }
  // No result is asked for, so the page cannot change the effect at this point.
  DragDropCall(container, u"QOROnDrop", &args, nullptr);
  QORArgListClear(&args);
  return S_OK;
}

// ---- the drag of a behaviour element ----

HRESULT BehaviorStartDragDrop(HWND window, IUnknown* element, LONG number, const char* text) {
  SharedHandle<QORBASECONTAINER> container = GetWindowContainer(window);
  if (!container.HasObject() || element == nullptr) return S_FALSE;
  IDispatch* dispatch = nullptr;
  if (FAILED(element->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))) || dispatch == nullptr)
    return S_FALSE;
  const std::string given = text != nullptr ? text : "";
  const std::u16string givenWide = DragWide(given);
  // Builds the three leading arguments that the start event and the closing event share. The list
  // is cleared in between and filled again.
  auto eventArgs = [&](JSARRAY* args) {
    DragAddElement(args, dispatch, container);
    QORArgListAddInt(args, number, QORARG_END);
    QORArgListAddBSTR(args, givenWide.c_str(), QORARG_END);
  };
  JSARRAY args;
  eventArgs(&args);
  VARIANT answer;
  VariantInit(&answer);
  DragDropCall(container, u"QOROnDragStart", &args, &answer);
  QORArgListClear(&args);
  std::string answerText;
  if (answer.vt == VT_BSTR && answer.bstrVal != nullptr) {
    const std::u16string w(answer.bstrVal);
    // Converted to UTF-8, which DragWide reads back on the receiving side.
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    answerText.assign(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), answerText.data(), n, nullptr,
                                   nullptr);
  }
  VariantClear(&answer);
  // An empty answer, or one that is not a string, means the page does not want a drag, and none is
  // started.
  if (answerText.empty()) {
    dispatch->Release();
    return S_FALSE;
  }
  const DragStartRequest request = ParseDragStartAnswer(answerText);
  // The effects from the page's answer go to the drop source; DoDragDrop below is given copy, move
  // and link alike.
  CDropSource* source = CDropSource::CDropSourceForElement(window, element, request.effects, text);
  auto* data = new CDataObject(request.hasVirtualName ? request.virtualName.c_str() : nullptr, request.data.data(),
                               request.data.size(), request.kind);
  DWORD effect = DROPEFFECT_NONE;
  // Blocks until the user drops or cancels, running its own message loop. Page events and calls to
  // our own drop target can therefore arrive during it.
  const HRESULT hr =
      DoDragDrop(data, source, DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK, &effect);
  eventArgs(&args);
  // The source's page hears of a drop with two further arguments: whether the cursor is over our
  // own process, and the final effect. This is a different argument list from the one
  // CDropTarget::Drop sends under the same event name. A cancelled or failed drag is reported as
  // the end of the drag, without them.
  if (hr == DRAGDROP_S_DROP) {
    QORArgListAddBool(&args, DragCursorOverThisProcess() ? TRUE : FALSE, QORARG_END);
    QORArgListAddUInt(&args, effect, QORARG_END);
    DragDropCall(container, u"QOROnDrop", &args, nullptr);
  } else {
    DragDropCall(container, u"QOROnDragEnd", &args, nullptr);
  }
  QORArgListClear(&args);
  // Gives back the creation reference; a target that still holds the data object keeps it alive by
  // its own.
  data->Release();
  source->Release();
  dispatch->Release();
  return hr;
}
