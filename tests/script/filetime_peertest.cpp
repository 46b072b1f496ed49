// Time texts of result objects against the system's date program, in the
// inherited local time zone, in UTC and in a zone with daylight saving.
#include "script/return_data.h"

#include "script_fakes.h"

#include <gtest/gtest.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace filetime_peertest {

// Asks the shell whether date can be found, so that a missing program can be told from a wrong
// time text.
bool HaveDate() { return std::system("command -v date >/dev/null 2>&1") == 0; }

// The child process inherits TZ from the environment, so a ZoneScope must already be in place. The
// timeout ends a hanging date after 10 seconds.
std::string DateText(long long epoch) {
  std::string cmd = "timeout 10 date -d @" + std::to_string(epoch) + " +'%m/%d/%Y %H:%M:%S'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<no date>";
  std::array<char, 128> buf{};
  std::string out;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Takes the route script takes: add the field, look its name up, read the property. If a step
// fails the text stays empty and the comparison reports it.
std::string OurText(long long epoch) {
  // A FILETIME counts 100-nanosecond steps from 1601, which is 11644473600 seconds before 1970.
  // Epoch -11644473600 wraps in the unsigned sum to exactly 0, the zero time.
  const unsigned long long ft = (static_cast<unsigned long long>(epoch) + 11644473600ULL) * 10000000ULL;
  CQORDispatchEx* r = QORCreateReturnObject(nullptr, 0, 0, 0, QORRESULT_EQUAL);
  QORReturnAddFileTime(r, u"Time", static_cast<DWORD>(ft), static_cast<DWORD>(ft >> 32));
  DISPID id = 0;
  Bstr name(u"Time");
  std::string text;
  VARIANT v;
  VariantInit(&v);
  if (r->GetDispID(name, 0, &id) == S_OK &&
      r->InvokeEx(id, 0, DISPATCH_PROPERTYGET, nullptr, &v, nullptr, nullptr) == S_OK && v.vt == VT_BSTR) {
    for (const WCHAR* p = v.bstrVal; *p; ++p) text += static_cast<char>(*p);
  }
  VariantClear(&v);
  r->Release();
  return text;
}

// Changes TZ for the whole process, so nothing else should be reading local time meanwhile.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    // Remembers whether TZ was set at all, since an unset variable must be unset again and not
    // left empty.
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    if (zone) setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ; localtime_r need not do that itself.
    tzset();
  }
  ~ZoneScope() {
    if (hadOld_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  bool hadOld_ = false;
  std::string old_;
};

class FileTimePeer : public ComFixture {};

TEST_F(FileTimePeer, TextsMatchTheDateProgram) {
  if (!HaveDate()) {
    if (std::getenv("CI")) FAIL() << "the date program is required in CI";
    GTEST_SKIP() << "date not found";
  }
  const long long epochs[] = {
      1,            86399,       951782400,   // 2000-02-29
      1000000000,   1234567890,  1700000000,  2147483647,
      4102444800,   // 2100-01-01
      1130641200,   // around a daylight-saving change in several zones
      1572750000,   1582423200,  1710054000,
  };
  const char* zones[] = {nullptr, "UTC", "America/Sao_Paulo", "Europe/Berlin"};
  for (const char* zone : zones) {
    ZoneScope scope(zone);
    for (long long epoch : epochs) {
      SCOPED_TRACE(::testing::Message() << "zone " << (zone ? zone : "(inherited)") << " epoch " << epoch);
      EXPECT_EQ(OurText(epoch), DateText(epoch));
    }
  }
  EXPECT_EQ(OurText(-11644473600LL), "00/00/0000 00:00:00");  // the zero time
  // The zone really changes the text (so the comparisons above covered local time).
  std::string utc, saoPaulo;
  {
    ZoneScope scope("UTC");
    utc = OurText(1000000000);
  }
  {
    ZoneScope scope("America/Sao_Paulo");
    saoPaulo = OurText(1000000000);
  }
  EXPECT_EQ(utc, "09/09/2001 01:46:40");
  // Three hours behind UTC, 01:46:40 becomes 22:46:40 on the day before, so the date changes too.
  EXPECT_EQ(saoPaulo, "09/08/2001 22:46:40");
}

}  // namespace filetime_peertest
