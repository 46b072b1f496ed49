// The legacy date texts the prelude accepts (Date.parse and new Date(text))
// give the instants python3's datetime gives for the same texts, in local
// time under several time zones (daylight saving included) and in UTC for
// the GMT form.
#include <gtest/gtest.h>
#include <plat/ole.h>
#include <plat/script.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>
#include "testing/test_dir.h"

namespace {

// One date text together with the way Python should read it. When utc is set the fields are taken
// as UTC, otherwise as local time in the current zone.
struct Form {
  const char* text;
  const char* format;  // strptime format of the same text
  bool utc;
};

// Both sides paste these texts between single quotes, so a text or format must not contain one.
// Among the cases are 12:30 AM, a leap day and two days on which daylight saving starts: 3/8/2026
// in New York and 3/29/2026 in Berlin.
const Form kForms[] = {
    {"12/13/2026 01:02:03", "%m/%d/%Y %H:%M:%S", false},
    {"01/02/1999 00:00:00", "%m/%d/%Y %H:%M:%S", false},
    {"12/13/2026 1:02 PM", "%m/%d/%Y %I:%M %p", false},
    {"12/13/2026 12:30 AM", "%m/%d/%Y %I:%M %p", false},
    {"7/4/2026 11:59:59 PM", "%m/%d/%Y %I:%M:%S %p", false},
    {"3/8/2026 12:30 PM", "%m/%d/%Y %I:%M %p", false},
    {"3/29/2026 04:00", "%m/%d/%Y %H:%M", false},
    {"2/3/2027", "%m/%d/%Y", false},
    {"2/29/2028", "%m/%d/%Y", false},
    {"12/31/1971 23:59:59", "%m/%d/%Y %H:%M:%S", false},
    {"2026/12/13", "%Y/%m/%d", false},
    {"1998/06/30", "%Y/%m/%d", false},
    {"Dec 13, 2026", "%b %d, %Y", false},
    {"Jul 4, 2026", "%b %d, %Y", false},
    {"December 1 1999", "%B %d %Y", false},
    {"Sun, 13 Dec 2026 01:02:03 GMT", "%a, %d %b %Y %H:%M:%S GMT", true},
    {"Tue, 30 Jun 1998 23:00:00 GMT", "%a, %d %b %Y %H:%M:%S GMT", true},
};

// Milliseconds since 1970 for each form, by python3 in the current TZ.
std::vector<long long> PythonInstants() {
  // Writes a small script that prints one number per form, runs it and collects the output. The
  // child process inherits TZ from the environment, so the caller sets the zone first. On failure
  // the vector is empty or short, which the size check in the test reports.
  std::ostringstream py;
  py << "import calendar, datetime\n"
     << "forms = [";
  for (const Form& f : kForms) py << "('" << f.text << "', '" << f.format << "', " << (f.utc ? "True" : "False") << "),";
  py << "]\n"
     << "for text, fmt, utc in forms:\n"
     << "    d = datetime.datetime.strptime(text, fmt)\n"
     << "    s = calendar.timegm(d.timetuple()) if utc else d.timestamp()\n"
     << "    print(int(round(s * 1000)))\n";
  const std::string path = qorhs::testing::TestDir() + "/script_dates_peer.py";
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return {};
  std::fputs(py.str().c_str(), f);
  std::fclose(f);
  std::vector<long long> out;
  FILE* p = popen(("timeout 20 python3 " + path).c_str(), "r");
  if (!p) return out;
  long long v = 0;
  while (std::fscanf(p, "%lld", &v) == 1) out.push_back(v);
  pclose(p);
  std::remove(path.c_str());
  return out;
}

// Switches the process to a time zone for one scope. The tzset calls are needed because the C
// library caches the zone.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    old_ = old ? old : "";
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    setenv("TZ", old_.c_str(), 1);
    tzset();
  }

 private:
  std::string old_;
};

TEST(ScriptDatesPeer, LegacyFormsAgreeWithPythonDatetime) {
  for (const char* tz : {"UTC", "America/New_York", "Europe/Berlin", "Asia/Kolkata", "Australia/Sydney"}) {
    TimeZone zone(tz);
    const std::vector<long long> expected = PythonInstants();
    ASSERT_EQ(expected.size(), std::size(kForms)) << tz;
    // Created after the zone is set, with a new realm for each zone.
    plat::script::ScriptRealm realm;
    for (size_t i = 0; i < expected.size(); ++i) {
      const std::string text = kForms[i].text;
      // The script compares Date.parse with the Date constructor and answers NaN if they differ,
      // so one returned number covers both.
      const std::u16string code = u"var t = '" + std::u16string(text.begin(), text.end()) +
                                  u"'; Date.parse(t) === new Date(t).getTime() ? Date.parse(t) : NaN";
      VARIANT r;
      ASSERT_EQ(realm.Eval(code, &r, nullptr), S_OK) << text;
      // Whole numbers within 32 bits arrive as VT_I4 and larger ones as VT_R8. Even the 1971 entry
      // is about 63 billion milliseconds, beyond 32 bits.
      double ms = r.vt == VT_I4 ? r.lVal : (r.vt == VT_R8 ? r.dblVal : -1);
      EXPECT_EQ(static_cast<long long>(ms), expected[i]) << tz << ": " << text;
      VariantClear(&r);
    }
  }
}

}  // namespace
