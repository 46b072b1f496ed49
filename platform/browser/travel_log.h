// The travel log of a browser control: its top-level pages in the order they
// were visited, with the current one, offered to hosts as ITravelLogStg.
// Lives on the control's thread like the control.
#pragma once
#include <plat/webbrowser.h>

#include <plat/heap.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace plat::browser {

// One page of the log: its URL and title.
class TravelEntry final : public ITravelLogEntry {
 public:
  TravelEntry(std::u16string url, std::u16string title) : url_(std::move(url)), title_(std::move(title)) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_ITravelLogEntry) return E_NOINTERFACE;
    *out = static_cast<ITravelLogEntry*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetTitle(LPOLESTR* title) override { return Copy(title_, title); }
  HRESULT GetURL(LPOLESTR* url) override { return Copy(url_, url); }

  std::u16string url_;
  std::u16string title_;

 private:
  ~TravelEntry() = default;
  static HRESULT Copy(const std::u16string& text, LPOLESTR* out) {
    if (out == nullptr) return E_POINTER;
    auto* p = static_cast<OLECHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
    if (p == nullptr) return E_OUTOFMEMORY;
    std::memcpy(p, text.c_str(), (text.size() + 1) * sizeof(OLECHAR));
    *out = p;
    return S_OK;
  }
  std::atomic<ULONG> refs_{1};
};

class TravelLog final : public ITravelLogStg {
 public:
  // One reference, for the control.
  TravelLog() = default;
  TravelLog(const TravelLog&) = delete;
  TravelLog& operator=(const TravelLog&) = delete;

  // A page was loaded by a navigation: the entries after the current one
  // go and the page becomes the new current entry.
  void Visited(const std::u16string& url, const std::u16string& title);
  // The entry (still in the log) becomes the current one; false when it is
  // no longer there.
  bool MakeCurrent(ITravelLogEntry* entry);
  // The entry at an offset from the current one (one reference), or null.
  TravelEntry* Relative(int offset);
  static std::u16string UrlOf(const TravelEntry* entry);
  // Gives the current entry the page's title (it may change while loading).
  void SetCurrentTitle(const std::u16string& title);

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override;
  // ITravelLogStg
  HRESULT CreateEntry(LPCOLESTR url, LPCOLESTR title, ITravelLogEntry* relativeTo, BOOL prepend,
                      ITravelLogEntry** entry) override;
  HRESULT TravelTo(ITravelLogEntry* entry) override;
  HRESULT EnumEntries(DWORD flags, IEnumTravelLogEntry** entries) override;
  HRESULT FindEntries(DWORD flags, LPCOLESTR url, IEnumTravelLogEntry** entries) override;
  HRESULT GetCount(DWORD flags, DWORD* count) override;
  HRESULT RemoveEntry(ITravelLogEntry* entry) override;
  HRESULT GetRelativeEntry(int offset, ITravelLogEntry** entry) override;

  // What TravelTo asks of the control: load the entry's page and make it
  // current. Set by the control (null: TravelTo fails).
  using TravelCall = HRESULT (*)(void* context, TravelEntry* entry);
  void SetTraveller(TravelCall call, void* context) {
    travel_ = call;
    travelContext_ = context;
  }

 private:
  ~TravelLog();
  // The entries a TLEF_ selection picks, in log order.
  std::vector<TravelEntry*> Selected(DWORD flags) const;
  int IndexOf(const ITravelLogEntry* entry) const;

  std::atomic<ULONG> refs_{1};
  std::vector<TravelEntry*> entries_;  // one reference each
  int current_ = -1;
  TravelCall travel_ = nullptr;
  void* travelContext_ = nullptr;
};

}  // namespace plat::browser
