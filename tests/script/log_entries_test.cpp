// The parseable log-entry reader without a page: attribute lines, the parts
// of an entry and the limits.
#include "script/log_entries.h"

#include "result_values.h"
#include "script_fakes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace log_entries_test {

// Sink state shared with Collect through the void* context. No text in this file holds anywhere
// near 1000 entries, so the default stopAfter lets the reader run to its own end.
struct Collected {
  std::vector<std::string> entries;
  size_t stopAfter = 1000;
};

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Flattens an entry into one line, so a single string comparison covers its fields. A number or V
// is appended just when its VARIANT has the expected type, which makes an absent attribute visible
// as missing text: "A|1|" means no trailer value was stored, while "A|1||V=" means V exists and is
// empty.
bool Collect(CQORDispatchEx* entry, void* context) {
  auto* c = static_cast<Collected*>(context);
  IDispatch* d = static_cast<IDispatchEx*>(entry);
  std::string line = Narrow(NamedText(d, u"Type")) + "|" + Narrow(NamedText(d, u"Id")) + "|" +
                     Narrow(NamedText(d, u"Contents"));
  VARIANT rc = NamedValue(d, u"ResultCode");
  if (rc.vt == VT_UI4) line += "|rc=" + std::to_string(rc.ulVal);
  VARIANT hr = NamedValue(d, u"HRCounter");
  if (hr.vt == VT_I4) line += "|hr=" + std::to_string(hr.lVal);
  VARIANT v = NamedValue(d, u"V");
  if (v.vt == VT_BSTR) line += "|V=" + Narrow(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)));
  VariantClear(&v);
  c->entries.push_back(line);
  // False ends the reading. With stopAfter = 1 the first push gives size 1, and 1 < 1 is false.
  return c->entries.size() < c->stopAfter;
}

class LogEntryReaderTest : public ComFixture {};

TEST_F(LogEntryReaderTest, AttributeLines) {
  struct Case {
    const char* name;
    const char* trailer;
    const char* expected;
  } cases[] = {
      {"hex and counter", "ResultCode=80004005, HRCounter=#7", "A|1||rc=2147500037|hr=7"},
      {"quoted comma", "V=\"a, b\"", "A|1||V=a, b"},
      {"escaped quote stays inside", "V=\"say \\\"hi, there\\\"\"", "A|1||V=say \\\"hi, there\\\""},
      {"single quotes stripped", "V='x'", "A|1||V=x"},
      {"blanks trimmed", "   V =  spaced  ", "A|1||V=spaced"},
      {"no equals", "just words", "A|1|"},
      {"empty value", "V=", "A|1||V="},
      {"counter without digits", "HRCounter=##", "A|1||hr=0"},
  };
  for (const Case& c : cases) {
    Collected got;
    // The trailer is the last line before "/>>", directly after the header line, so Contents stays
    // empty in these rows. In the first row hexadecimal 80004005 comes out as decimal 2147500037,
    // and "#7" as counter 7.
    const std::string text = std::string("<<\\Type=A, Id=1\n") + c.trailer + "\n/>>";
    EXPECT_TRUE(QORReadLogEntriesText(text.data(), text.size(), nullptr, Collect, &got)) << c.name;
    ASSERT_EQ(got.entries.size(), 1u) << c.name;
    EXPECT_EQ(got.entries[0], c.expected) << c.name;
  }
}

TEST_F(LogEntryReaderTest, PartsOfEntriesAndStops) {
  Collected got;
  const std::string text =
      "<<\\Type=A, Id=1\r\nc1\r\nc2\r\nEnd=1\r\n/>>"
      "<<\\Type=B, Id=2\nEnd=1\n/>>"
      "<<\\Type=C, Id=3/>>"  // no line end: the reading ends here
      "<<\\Type=D, Id=4\nEnd=1\n/>>";
  EXPECT_TRUE(QORReadLogEntriesText(text.data(), text.size(), nullptr, Collect, &got));
  // The CRLF between c1 and c2 becomes a single \n, and the trailer End=1 is not part of the
  // contents. D is well formed but follows C, so it is not reached, yet the call still answers
  // true.
  EXPECT_EQ(got.entries, (std::vector<std::string>{"A|1|c1\nc2", "B|2|"}));
  // A sink that answers false stops after that entry.
  Collected first;
  first.stopAfter = 1;
  EXPECT_TRUE(QORReadLogEntriesText(text.data(), text.size(), nullptr, Collect, &first));
  EXPECT_EQ(first.entries.size(), 1u);
  // An unterminated entry and no entries at all.
  Collected none;
  const std::string open = "<<\\Type=A, Id=1\nEnd=1\n";
  // Header and trailer are complete here, but without "/>>" the entry is not handed to the sink.
  EXPECT_FALSE(QORReadLogEntriesText(open.data(), open.size(), nullptr, Collect, &none));
  EXPECT_FALSE(QORReadLogEntriesText("", 0, nullptr, Collect, &none));
  EXPECT_TRUE(none.entries.empty());
}

TEST_F(LogEntryReaderTest, LongNamesAndValuesAreCut) {
  Collected got;
  const std::string text = "<<\\Type=A, Id=1\nV=" + std::string(5000, 'v') + ", " + std::string(3000, 'n') +
                           "=x\n/>>";
  EXPECT_TRUE(QORReadLogEntriesText(text.data(), text.size(), nullptr, Collect, &got));
  ASSERT_EQ(got.entries.size(), 1u);
  // The 5000 characters of V are cut to kLogAttributeMax, and the 3000-character name after the
  // comma must not disturb the value before it.
  EXPECT_EQ(got.entries[0], "A|1||V=" + std::string(kLogAttributeMax, 'v'));
}

}  // namespace log_entries_test
