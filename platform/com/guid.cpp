// GUIDs: version-4 creation and the text forms.
#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/testing/com.h>

#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Creates random GUIDs and converts them to and from the braced 38-character text. Creation draws
// 16 bytes, from the system or, while a DeterministicGuids object has switched it on, from a
// seeded generator, then stamps the version and variant bits. Parsing and creation both assemble
// the fields from bytes in text order, most significant first. The mutex guards the mode flag and
// generator state, which all threads share.
std::mutex g_seqMutex;
bool g_deterministic = false;
uint64_t g_state = 0;

uint64_t SplitMix(uint64_t* s) {
  uint64_t z = (*s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void RandomBytes(BYTE* out, size_t n) {
  {
    // Flag and state are read under one lock, so concurrent callers cannot draw the same state.
    // The scope ends before the system call, which runs unlocked.
    std::lock_guard lk(g_seqMutex);
    if (g_deterministic) {
      for (size_t i = 0; i < n; i += 8) {
        uint64_t v = SplitMix(&g_state);
        // The last chunk may be short: n = 12 copies 8 bytes, then 4.
        std::memcpy(out + i, &v, n - i < 8 ? n - i : 8);
      }
      return;
    }
  }
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    // getrandom may deliver fewer bytes than asked, so the loop resumes at the first unfilled one.
    if (r > 0) got += static_cast<size_t>(r);
  }
}

void FormatGuid(const GUID& g, char* buf, size_t size, bool upper, bool braces) {
  const char* fmt = upper ? "%s%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X%s"
                          : "%s%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x%s";
  std::snprintf(buf, size, fmt, braces ? "{" : "", g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7], braces ? "}" : "");
}

int HexValue(OLECHAR c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// Writes *out only once the whole text has matched, so a failed parse leaves it unchanged.
HRESULT ParseGuid(LPCOLESTR text, GUID* out) {
  if (!out) return E_INVALIDARG;
  if (!text) return CO_E_CLASSSTRING;
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  static const char kShape[] = "{........-....-....-....-............}";
  BYTE bytes[16];
  int nibble = 0;
  for (size_t i = 0; i < sizeof kShape - 1; ++i) {
    OLECHAR c = text[i];
    if (c == 0) return CO_E_CLASSSTRING;
    if (kShape[i] == '.') {
      int v = HexValue(c);
      if (v < 0) return CO_E_CLASSSTRING;
      // The high digit assigns the whole byte, so bytes needs no initialising: "4F" stores 0x40,
      // then ORs in 0x0F.
      if (nibble % 2 == 0) bytes[nibble / 2] = static_cast<BYTE>(v << 4);
      else bytes[nibble / 2] |= static_cast<BYTE>(v);
      ++nibble;
    } else if (c != static_cast<OLECHAR>(kShape[i])) {
      return CO_E_CLASSSTRING;
    }
  }
  // Text after the closing brace is rejected too.
  if (text[sizeof kShape - 1] != 0) return CO_E_CLASSSTRING;
  out->Data1 = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  out->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  out->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(out->Data4, bytes + 8, 8);
  return S_OK;
}

}  // namespace

RPC_STATUS UuidCreate(GUID* guid) {
  if (!guid) return 1783;  // RPC_X_NULL_REF_POINTER
  BYTE b[16];
  RandomBytes(b, sizeof b);
  // For example 0xB7 becomes 0x47, so the third text group starts with 4.
  b[6] = static_cast<BYTE>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<BYTE>((b[8] & 0x3F) | 0x80);  // variant 10
  guid->Data1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  guid->Data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  guid->Data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  std::memcpy(guid->Data4, b + 8, 8);
  return RPC_S_OK;
}

HRESULT CoCreateGuid(GUID* guid) {
  if (!guid) return E_INVALIDARG;
  // The result can be ignored because null, its one failure, is excluded above.
  UuidCreate(guid);
  return S_OK;
}

int StringFromGUID2(REFGUID guid, LPOLESTR text, int size) {
  // 39 counts 38 characters plus the terminator, which the loop below copies too.
  if (!text || size < 39) return 0;
  char buf[40];
  FormatGuid(guid, buf, sizeof buf, true, true);
  for (int i = 0; i < 39; ++i) text[i] = static_cast<OLECHAR>(buf[i]);
  return 39;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
  if (!text) return E_INVALIDARG;
  // On success the caller owns this buffer and frees it with CoTaskMemFree.
  auto* buf = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (!buf) return E_OUTOFMEMORY;
  StringFromGUID2(clsid, buf, 39);
  *text = buf;
  return S_OK;
}

HRESULT StringFromIID(REFIID iid, LPOLESTR* text) { return StringFromCLSID(iid, text); }
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) { return ParseGuid(text, clsid); }
HRESULT IIDFromString(LPCOLESTR text, IID* iid) { return ParseGuid(text, iid); }

namespace plat::testing {
// Restarts the sequence, so equal seeds give equal GUIDs, provided no other thread draws in
// between.
DeterministicGuids::DeterministicGuids(uint64_t seed) {
  std::lock_guard lk(g_seqMutex);
  g_deterministic = true;
  g_state = seed;
}
DeterministicGuids::~DeterministicGuids() {
  std::lock_guard lk(g_seqMutex);
  g_deterministic = false;
}
}  // namespace plat::testing
