// The travel log of a browser control (see travel_log.h).
#include "platform/browser/travel_log.h"

#include <algorithm>

namespace plat::browser {

namespace {

// A snapshot of selected entries.
class TravelEnum final : public IEnumTravelLogEntry {
 public:
  // The snapshot holds its own reference on each entry, so an entry the log drops while a host
  // enumerates stays alive until the enumerator goes.
  explicit TravelEnum(std::vector<TravelEntry*> entries) : entries_(std::move(entries)) {
    for (TravelEntry* e : entries_) e->AddRef();
  }
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IEnumTravelLogEntry) return E_NOINTERFACE;
    *out = static_cast<IEnumTravelLogEntry*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is copied first because refs_ is gone once the object deletes itself.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT Next(ULONG count, ITravelLogEntry** out, ULONG* fetched) override {
    if (out == nullptr) return E_POINTER;
    ULONG n = 0;
    // With three entries and the position at 2, a request for five stores one entry, reports 1
    // through fetched and returns S_FALSE; the other slots of out are left untouched.
    for (; n < count && next_ < entries_.size(); ++n, ++next_) {
      out[n] = entries_[next_];
      out[n]->AddRef();
    }
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    // The position is clamped to the end, which keeps Next and Clone within the snapshot.
    next_ = std::min(entries_.size(), next_ + count);
    return next_ < entries_.size() ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    next_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumTravelLogEntry** copy) override {
    if (copy == nullptr) return E_POINTER;
    // The constructor takes the copy's own references; the copy starts at this position and then
    // advances independently.
    auto* c = new TravelEnum(entries_);
    c->next_ = next_;
    *copy = c;
    return S_OK;
  }

 private:
  ~TravelEnum() {
    for (TravelEntry* e : entries_) e->Release();
  }
  std::vector<TravelEntry*> entries_;
  std::size_t next_ = 0;
  std::atomic<ULONG> refs_{1};
};

}  // namespace

TravelLog::~TravelLog() {
  for (TravelEntry* e : entries_) e->Release();
}

HRESULT TravelLog::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid != IID_IUnknown && riid != IID_ITravelLogStg) return E_NOINTERFACE;
  *out = static_cast<ITravelLogStg*>(this);
  AddRef();
  return S_OK;
}

ULONG TravelLog::Release() {
  const ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

void TravelLog::Visited(const std::u16string& url, const std::u16string& title) {
  // With four entries and current_ at 1, the entries at 3 and 2 are dropped and the new page lands
  // at index 2. In an empty log current_ is -1, so nothing is dropped and the page gets index 0.
  while (static_cast<int>(entries_.size()) > current_ + 1) {
    entries_.back()->Release();
    entries_.pop_back();
  }
  // A new entry starts with one reference, which becomes the log's.
  entries_.push_back(new TravelEntry(url, title));
  current_ = static_cast<int>(entries_.size()) - 1;
}

bool TravelLog::MakeCurrent(ITravelLogEntry* entry) {
  const int i = IndexOf(entry);
  if (i < 0) return false;
  current_ = i;
  return true;
}

TravelEntry* TravelLog::Relative(int offset) {
  if (current_ < 0) return nullptr;
  // The sum is widened because a host may pass an offset near the limits of int.
  const long long i = static_cast<long long>(current_) + offset;
  if (i < 0 || i >= static_cast<long long>(entries_.size())) return nullptr;
  TravelEntry* e = entries_[static_cast<std::size_t>(i)];
  e->AddRef();
  return e;
}

std::u16string TravelLog::UrlOf(const TravelEntry* entry) { return entry != nullptr ? entry->url_ : u""; }

void TravelLog::SetCurrentTitle(const std::u16string& title) {
  // Without a current entry the title is dropped.
  if (current_ >= 0) entries_[static_cast<std::size_t>(current_)]->title_ = title;
}

int TravelLog::IndexOf(const ITravelLogEntry* entry) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // Identity alone decides: the argument is compared as a pointer and not dereferenced, so null
    // or another log's entry just gives -1.
    if (static_cast<const ITravelLogEntry*>(entries_[i]) == entry) return static_cast<int>(i);
  }
  return -1;
}

std::vector<TravelEntry*> TravelLog::Selected(DWORD flags) const {
  std::vector<TravelEntry*> out;
  for (int i = 0; i < static_cast<int>(entries_.size()); ++i) {
    // With current_ at 1 of three entries, the back flag picks entry 0, the fore flag entry 2 and
    // the include-current flag entry 1. While current_ is -1, every entry counts as forward. The
    // pointers returned carry no references, so callers must take their own before the log
    // changes.
    const bool pick = i < current_    ? (flags & TLEF_RELATIVE_BACK) != 0
                      : i > current_  ? (flags & TLEF_RELATIVE_FORE) != 0
                                      : (flags & TLEF_RELATIVE_INCLUDE_CURRENT) != 0;
    if (pick) out.push_back(entries_[static_cast<std::size_t>(i)]);
  }
  return out;
}

HRESULT TravelLog::CreateEntry(LPCOLESTR url, LPCOLESTR title, ITravelLogEntry* relativeTo, BOOL prepend,
                               ITravelLogEntry** entry) {
  if (entry != nullptr) *entry = nullptr;
  if (url == nullptr) return E_INVALIDARG;
  // Without relativeTo the entry goes to the end of the log.
  int at = static_cast<int>(entries_.size());
  if (relativeTo != nullptr) {
    const int i = IndexOf(relativeTo);
    if (i < 0) return E_INVALIDARG;
    at = prepend ? i : i + 1;
  }
  auto* e = new TravelEntry(url, title != nullptr ? title : u"");
  entries_.insert(entries_.begin() + at, e);
  // An insertion at or before the current page shifts it: with current_ at 2, prepending to that
  // page inserts at 2 and current_ becomes 3, while inserting after it leaves current_ alone.
  if (at <= current_) ++current_;
  if (entry != nullptr) {
    // The creation reference belongs to the log, so the caller needs a second one.
    e->AddRef();
    *entry = e;
  }
  return S_OK;
}

HRESULT TravelLog::TravelTo(ITravelLogEntry* entry) {
  const int i = IndexOf(entry);
  if (i < 0 || travel_ == nullptr) return E_INVALIDARG;
  // current_ does not move here; the control's callback loads the page, and its result is the
  // host's answer.
  return travel_(travelContext_, entries_[static_cast<std::size_t>(i)]);
}

HRESULT TravelLog::EnumEntries(DWORD flags, IEnumTravelLogEntry** entries) {
  if (entries == nullptr) return E_POINTER;
  *entries = new TravelEnum(Selected(flags));
  return S_OK;
}

HRESULT TravelLog::FindEntries(DWORD flags, LPCOLESTR url, IEnumTravelLogEntry** entries) {
  if (entries == nullptr) return E_POINTER;
  std::vector<TravelEntry*> found;
  for (TravelEntry* e : Selected(flags)) {
    // The match is exact, including case. A null url finds nothing, and the host still gets an
    // empty enumerator with S_OK.
    if (url != nullptr && e->url_ == url) found.push_back(e);
  }
  *entries = new TravelEnum(std::move(found));
  return S_OK;
}

HRESULT TravelLog::GetCount(DWORD flags, DWORD* count) {
  if (count == nullptr) return E_POINTER;
  *count = static_cast<DWORD>(Selected(flags).size());
  return S_OK;
}

HRESULT TravelLog::RemoveEntry(ITravelLogEntry* entry) {
  const int i = IndexOf(entry);
  // The page on show stays in the log.
  if (i < 0 || i == current_) return E_INVALIDARG;
  // Only the log's reference goes, so enumerators or hosts holding the entry can still read it.
  entries_[static_cast<std::size_t>(i)]->Release();
  entries_.erase(entries_.begin() + i);
  // Removing entry 1 while current_ is 3 moves the current page to index 2, so current_ must
  // follow.
  if (i < current_) --current_;
  return S_OK;
}

HRESULT TravelLog::GetRelativeEntry(int offset, ITravelLogEntry** entry) {
  if (entry == nullptr) return E_POINTER;
  *entry = Relative(offset);
  // Relative's reference passes to the caller; E_FAIL covers both an empty log and an offset
  // outside it.
  return *entry != nullptr ? S_OK : E_FAIL;
}

}  // namespace plat::browser
