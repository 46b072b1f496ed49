// Preparation of served text: the run-time marker, the byte-order mark and
// the system-font placeholders.
#include "htmlhost/browser/loader_text.h"

#include <plat/heap.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {
namespace loader_text_test {

// Runs PrepareLoaderText over a heap copy of the text; the result as bytes.
std::string Prepare(const char* name, const std::string& source, DWORD encoding = 0, DWORD flags = 0) {
  char* text = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, source.size() + 1));
  std::memcpy(text, source.data(), source.size());
  DWORD length = static_cast<DWORD>(source.size());
  EXPECT_EQ(PrepareLoaderText(name, &text, &length, encoding, flags), 1);
  std::string out(text, length);
  HeapFree(GetProcessHeap(), 0, text);
  return out;
}

std::string Fill(const char* name, const std::string& source) {
  char* text = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, source.size() + 1));
  std::memcpy(text, source.data(), source.size());
  DWORD length = static_cast<DWORD>(source.size());
  FillSystemFontPlaceholders(name, &text, &length);
  std::string out(text, length);
  HeapFree(GetProcessHeap(), 0, text);
  return out;
}

const std::string kScriptMarker01 =
    "\r\n/**<3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01:RTINFO>01</3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01:RTINFO>**/\r\n";

TEST(LoaderText, MarkerFormsByExtension) {
  struct Case {
    const char* name;
    std::string text;
    std::string marker;  // empty: none appended
  } cases[] = {
      {"a.js", "f(\"%qorsystemfontsize%\")", kScriptMarker01},
      {"a.CSS", "x{font:%qorsystemfontname%}",
       "\r\n/**<3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01:RTINFO>10</3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01:RTINFO>**/\r\n"},
      {"p.html", "%qorsystemfontname% %qorsystemfontsize%",
       "\r\n<!--<3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01:RTINFO>11</3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01:RTINFO>-->\r\n"},
      {"p.htm", "no placeholders", ""},
      {"notes.txt", "%qorsystemfontname%", ""},
      {"noext", "%qorsystemfontsize%", ""},
  };
  for (const Case& c : cases) {
    const std::string out = Prepare(c.name, c.text, 0, 8);
    EXPECT_EQ(out, c.text + c.marker) << c.name;
  }
}

TEST(LoaderText, ClosingTagStartsFiftyOneBytesBeforeTheEnd) {
  const std::string out = Prepare("a.json", "%qorsystemfontsize%", 0, 8);
  EXPECT_EQ(out.compare(out.size() - 51, 46, kRuntimeInfoClose), 0);
  const std::string html = Prepare("a.htc", "%qorsystemfontsize%", 0, 8);
  EXPECT_EQ(html.compare(html.size() - 51, 46, kRuntimeInfoClose), 0);
}

TEST(LoaderText, ByteOrderMarks) {
  // UTF-8 source of N bytes: N + 3 bytes behind EF BB BF.
  EXPECT_EQ(Prepare("a.js", "abc\xC3\xA9"), "\xEF\xBB\xBF" "abc\xC3\xA9");
  // A UTF-16 source comes back as UTF-16LE behind FF FE, without a terminator.
  EXPECT_EQ(Prepare("a.js", "a\xC3\xA9", 0x80000004u), std::string("\xFF\xFE" "a\0\xE9\0", 6));
  // Flag 8 keeps the text as it is.
  EXPECT_EQ(Prepare("a.js", "abc", 0, 8), "abc");
}

TEST(LoaderText, ServedTextGetsTheFontItsMarkerNames) {
  // A marker "01" asks for the size only: the name placeholder stays.
  const std::string source = "a=\"%qorsystemfontsize%\";b=\"%qorsystemfontname%\";c=%qorsystemfontsize%";
  const std::string marked = source + kScriptMarker01;
  EXPECT_EQ(Fill("a.js", marked), "a=\"12\";b=\"%qorsystemfontname%\";c=12" + kScriptMarker01);
  // Both names asked for.
  const std::string both = Prepare("p.html", "<b>%qorsystemfontname%/%qorsystemfontsize%</b>", 0, 8);
  const std::string filled = Fill("p.html", both);
  EXPECT_EQ(filled.rfind("<b>Segoe UI/12</b>", 0), 0u) << filled;
  // No marker, a short text, or a name outside the text files: unchanged.
  EXPECT_EQ(Fill("a.js", source), source);
  EXPECT_EQ(Fill("a.js", "%qorsystemfontsize%"), "%qorsystemfontsize%");
  EXPECT_EQ(Fill("a.txt", marked), marked);
}

TEST(LoaderText, NameTests) {
  for (const char* name : {"a.js", "A.QOR", "x.htm", "x.HTML", "b.htc", "c.css", "d.json"})
    EXPECT_TRUE(IsTextContentFile(name)) << name;
  for (const char* name : {"a.txt", "js", "a.js.bak", "a.hdc", ""}) EXPECT_FALSE(IsTextContentFile(name)) << name;
  EXPECT_TRUE(IsSkiffDefinitionFile("defs.HDC"));
  EXPECT_FALSE(IsSkiffDefinitionFile("defs.hdcx"));
}

}  // namespace loader_text_test
}  // namespace
