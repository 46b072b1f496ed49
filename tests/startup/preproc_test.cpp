// The loader pre-processor: imports in pages and scripts, the "@exit" and
// "@noclose" rewrites, the initialisation tag, the charset rewrite, the MIME
// table and the text routines.
#include "startup/preproc.h"

#include "package/vfstable.h"
#include "core/diag.h"
#include "core/heap.h"
#include "core/proplist.h"
#include "startup/dict.h"
#include "startup/loaderpage.h"
#include "startup/macros.h"
#include "startup/settings.h"

#include <gtest/gtest.h>

#include "testing/needs.h"

#include <unistd.h>
#include <plat/heap.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Checks the path of a loader page from source file to served text. ExpandLoaderDirectives
// rewrites imports, tags, macros and charset; BuildLoaderPage wraps a script into a page held in
// memory, which is served through the same pre-processor afterwards. Most tests go through
// Preprocess, which hands over a text together with the path it should seem to come from.
// Definition store, macros, memory pages, cookie path and virtual file table are process-wide, so
// tests set or reset what they depend on. Text returned by the routines lies on the process heap
// and is freed by the test.
std::string Fixture(const char* name) {
  return std::string(QORHS_SOURCE_DIR) + "/tests/startup/fixtures/loader/" + name;
}
// The resolved form of a fixture path as the pre-processor writes it (normalised, forward slashes).
std::string Resolved(const char* name) {
  // The normalised path is a heap block owned by the caller, so it is copied into a string and
  // freed at once.
  char* n = NormalizeDefinitionPath(Fixture(name).c_str());
  std::string s = n;
  HeapFree(GetProcessHeap(), 0, n);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// Outcome of one run: the return value and the text. The text is kept after a failure too, because
// a failed import must leave it unchanged.
struct Result {
  LONG ok = 0;
  std::string text;
};

// Runs the pre-processor on a given text as if it were the file at path.
Result Preprocess(const std::string& path, const std::string& text, DWORD flags) {
  // One zeroed byte more than the text, so the buffer is also a terminated string.
  char* buffer = static_cast<char*>(HeapAllocZero(text.size() + 1));
  std::memcpy(buffer, text.data(), text.size());
  DWORD length = static_cast<DWORD>(text.size());
  Result r;
  // Buffer and length are passed by address because the result can be longer than the input. The
  // path is still needed with a given text: its extension decides which rules apply and its folder
  // is where relative imports start.
  r.ok = ExpandLoaderDirectives(path.c_str(), &buffer, &length, flags | kPreprocGivenText);
  r.text.assign(buffer, length);
  HeapFree(GetProcessHeap(), 0, buffer);
  return r;
}

// Resets the definition state on both sides of a test, so that strings or settings left by one
// cannot change what another expands.
class PreprocTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDefinitionState(); }
  void TearDown() override {
    // The store is detached before the reset, so no test leaves its own store behind as the
    // process's current one.
    SetProcessDefinitionStore(nullptr);
    ResetDefinitionState();
  }
};

TEST_F(PreprocTest, ImportTable) {
  const std::string page = Fixture("page.html");
  const std::string script = Fixture("main.js");
  const std::string a = Resolved("lib/a.js");
  const std::string util = Resolved("lib/util.js");
  // The path chooses the form of the result: a page gets a script tag, a .js file gets a
  // QORInclude call, and a .css file keeps its text even though the import names a missing file.
  // "ok" is 0 only where an import fails without "nofail".
  struct Case {
    const char* name;
    std::string path;
    std::string text;
    LONG ok;
    std::string expected;  // the whole result
  } cases[] = {
      {"tag with forward slashes", page, "<p>\n@import lib\\a.js\n</p>", 1,
       "<p>\n<script language=\"javascript\" type=\"text/javascript\" src=\"" + a + "\" ></script>\n</p>"},
      {"defer", page, "@import \"lib/a.js\", defer", 1,
       "<script language=\"javascript\" type=\"text/javascript\" src=\"" + a + "\" defer></script>"},
      {"inline", page, "@import lib/a.js, inline", 1,
       "<script language=\"javascript\" type=\"text/javascript\" >\r\n\r\nvar a = 1;\n\r\n\r\n</script>"},
      {"inline untagged", page, "  @import   lib/a.js,  inline untagged  \nx", 1, "var a = 1;\n\nx"},
      {"script include", script, "@import lib/util.js\nrun();", 1,
       "QORInclude( \"" + util + "\", \"JScript\", false );\nrun();"},
      {"script include defer", script, "@import lib/util.js, defer", 1,
       "QORInclude( \"" + util + "\", \"JScript\", true );"},
      {"script inline", script, "@import lib/a.js, inline\nrun();", 1, "var a = 1;\n\nrun();"},
      {"not a directive", script, "var x; // @import y.js", 1, "var x; // @import y.js"},
      {"nofail html comment", page, "@import nothere.js, nofail\n<p>", 1, "<!--@import nothere.js, nofail-->\r\n\n<p>"},
      {"nofail script comment", script, "@import nothere.js, nofail", 1, "//@import nothere.js, nofail\r\n"},
      {"missing fails", page, "@import nothere.js", 0, "@import nothere.js"},
      {"missing inline fails", script, "@import nothere.js, inline", 0, "@import nothere.js, inline"},
      {"inline cycle ends", script, "@import lib/self.js, inline", 0, "@import lib/self.js, inline"},
      {"css untouched", Fixture("x.css"), "@import nothere.css;", 1, "@import nothere.css;"},
  };
  for (const Case& c : cases) {
    // Only the directive is replaced and the line break after it stays. An untagged inline import
    // of "var a = 1;\n" before "\nx" therefore gives "var a = 1;\n\nx".
    Result r = Preprocess(c.path, c.text, 0);
    EXPECT_EQ(c.ok, r.ok) << c.name;
    EXPECT_EQ(c.expected, r.text) << c.name;
  }
}

TEST_F(PreprocTest, ImportFromFile) {
  char* text = nullptr;
  DWORD length = 0;
  // Without kPreprocGivenText the routine reads the file itself and allocates the buffer, so both
  // outputs start empty.
  ASSERT_EQ(1, ExpandLoaderDirectives(Fixture("index.html").c_str(), &text, &length, 0));
  std::string out(text, length);
  HeapFree(GetProcessHeap(), 0, text);
  EXPECT_NE(out.find("src=\"" + Resolved("lib/a.js") + "\""), std::string::npos) << out;
  // The initialisation tag becomes the core script header, defer kept.
  EXPECT_EQ(out.find("<QOR:Initialize"), std::string::npos);
  EXPECT_NE(out.find("id=\"QORInitialize\" style=\"behavior: url( #default#QORBase )\" src=\"qor:/QORHSCore.js\" "
                     "defer></script>\r\n"),
            std::string::npos)
      << out;
  // The meta charset is rewritten; the same words in the page's text are not.
  EXPECT_NE(out.find("content=\"text/html; charset=UTF-8\""), std::string::npos) << out;
  EXPECT_NE(out.find("<p>charset=utf-16 stays in text</p>"), std::string::npos) << out;
}

TEST_F(PreprocTest, InitializeTagWithoutAttributes) {
  // The tag has no "defer" here, so only a blank is left before the closing bracket of the script
  // tag.
  Result r = Preprocess(Fixture("page.html"), "<html><QOR:Initialize />", 0);
  ASSERT_EQ(1, r.ok);
  EXPECT_EQ(
      "<html><meta http-equiv=\"X-UA-Compatible\" content=\"IE=EmulateIE9; IE=EmulateIE8; IE=EmulateIE7;\"><script "
      "language=\"javascript\" type=\"text/javascript\" id=\"QORInitialize\" style=\"behavior: url( #default#QORBase )\" "
      "src=\"qor:/QORHSCore.js\" ></script>\r\n",
      r.text);
  // A .js file keeps the tag text.
  EXPECT_EQ("x = '<QOR:Initialize />';", Preprocess(Fixture("main.js"), "x = '<QOR:Initialize />';", 0).text);
}

// The tag is found as a tag: any case, blanks allowed after the "<".
TEST_F(PreprocTest, InitializeTagFoundWithBlanksAfterTheBracket) {
  Result r = Preprocess(Fixture("page.html"), "<html>\r\n<  qor:initialize defer />\r\n<body>", 0);
  ASSERT_EQ(1, r.ok);
  // The id in the replacement is written "QORInitialize" with a capital I, so this lower-case
  // search can only hit what is left of the original tag.
  EXPECT_EQ(r.text.find("initialize"), std::string::npos) << r.text;
  // The first line break belongs to the replacement and the second is the one that stood after the
  // tag in the page.
  EXPECT_NE(r.text.find("src=\"qor:/QORHSCore.js\" defer></script>\r\n\r\n<body>"), std::string::npos) << r.text;
}

TEST_F(PreprocTest, ExitAndNocloseRewriteTouchesOnlyDirectives) {
  // A word counts as a directive only when it stands alone in code. A letter before it
  // (user@exit), a name, dot or hyphen after it (@exiting, @exit.com, @exit-x), a string or a
  // comment all keep it as text.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"@exit", "break QORLOADER; // @exit"},
      {"if (done) { @exit; }", "if (done) { break QORLOADER; // @exit; }"},
      {"@noclose\nrun();", "document.body.onload = null; // @noclose\nrun();"},
      {"mail('user@exit.com');", "mail('user@exit.com');"},
      {"var a = user@exit.com;", "var a = user@exit.com;"},
      {"s = \"@exit\"; t = '@noclose';", "s = \"@exit\"; t = '@noclose';"},
      {"// leave with @exit", "// leave with @exit"},
      {"/* @exit\n @noclose */ x", "/* @exit\n @noclose */ x"},
      {"@exit.com @exiting @exit-x", "@exit.com @exiting @exit-x"},
      {"don't\n@exit", "don't\nbreak QORLOADER; // @exit"},  // a quote does not run over lines
  };
  for (const Case& c : cases) {
    // The rewrite has to be asked for by flag; the second run below proves that the same input
    // passes untouched without it.
    Result r = Preprocess(Fixture("main.js"), c.in, kPreprocExitRewrite);
    EXPECT_EQ(1, r.ok) << c.in;
    EXPECT_EQ(c.out, r.text) << c.in;
    // Without the flag nothing changes.
    EXPECT_EQ(c.in, Preprocess(Fixture("main.js"), c.in, 0).text) << c.in;
  }
}

TEST_F(PreprocTest, CharsetRewriteOnlyInMetaTags) {
  // The word is matched in any case and written back in small letters: "Charset=UTF-16" becomes
  // "charset=UTF-8".
  Result r = Preprocess(Fixture("page.html"),
                 "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; Charset=UTF-16\">\n"
                 "<p>see charset=utf-16</p><script>var s = 'charset=utf-16';</script>",
                 0);
  ASSERT_EQ(1, r.ok);
  EXPECT_EQ(
      "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
      "<p>see charset=utf-16</p><script>var s = 'charset=utf-16';</script>",
      r.text);
}

TEST_F(PreprocTest, RemoteImportNeedsSetting) {
  // Never fetched: without the setting the import is refused like a missing file.
  EXPECT_EQ(0, Preprocess(Fixture("page.html"), "@import http://127.0.0.1:9/x.js", 0).ok);
  // With "nofail" the refused address ends as a comment in the page and the run still succeeds,
  // just as for a missing local file.
  Result r = Preprocess(Fixture("page.html"), "@import https://127.0.0.1:9/x.js, inline nofail", 0);
  EXPECT_EQ(1, r.ok);
  EXPECT_EQ("<!--@import https://127.0.0.1:9/x.js, inline nofail-->\r\n", r.text);
  // The setting is read from the process's current store, so a store of its own is enough to
  // switch remote imports on.
  LLListHolder* store = NewDefinitionStore();
  DefSetValue(store, "application.allowremoteimports", "1", nullptr, kDefValueType);
  SetProcessDefinitionStore(store);
  EXPECT_TRUE(RemoteImportsAllowed());
  // Detached before it is released, since the process would otherwise keep pointing at a freed
  // store.
  SetProcessDefinitionStore(nullptr);
  ReleaseDefinitionStore(store);
  EXPECT_FALSE(RemoteImportsAllowed());
}

TEST_F(PreprocTest, BuiltInMacrosAndStringTable) {
  // Only the macro entered with "!" is built-in. In the script it is expanded, while %PPUSER%
  // stays as written.
  ASSERT_EQ(1, SetMacroVariable("!PPBUILTIN", "built-in"));
  ASSERT_EQ(1, SetMacroVariable("PPUSER", "user"));
  // The string-table token %[$[greeting]]% is answered from the shared store, in the script as
  // well as in the plain text file.
  DefSetValue(SharedDefinitionStore(), "greeting", "hello", nullptr, kDefValueType);
  const std::string in = "a %PPBUILTIN% b %PPUSER% c %[$[greeting]]% d";
  EXPECT_EQ("a built-in b %PPUSER% c hello d", Preprocess(Fixture("main.js"), in, 0).text);
  // A text file that is not pre-parsed content keeps macros, not string-table tokens.
  EXPECT_EQ("a %PPBUILTIN% b %PPUSER% c hello d", Preprocess(Fixture("notes.txt"), in, 0).text);
  // Macros live in a process-wide list, so both are taken out again before other tests run.
  SetMacroVariable("-PPBUILTIN", nullptr);
  SetMacroVariable("-PPUSER", nullptr);
}

TEST_F(PreprocTest, ReadFailure) {
  char* text = nullptr;
  DWORD length = 0;
  EXPECT_EQ(0, ExpandLoaderDirectives(Fixture("no-such.html").c_str(), &text, &length, 0));
  // A file that cannot be read leaves the caller's pointer null, so there is nothing to free.
  EXPECT_EQ(nullptr, text);
}

// The system's media-type database answers what it knows (Debian's
// media-types); the container's own types answer the rest.
TEST_F(PreprocTest, MimeTable) {
  // Some answers below come from the system's own table, so the test depends on that file being
  // readable.
  QORHS_NEED(access("/etc/mime.types", R_OK) == 0, "/etc/mime.types (media-types)");
  // The extension is taken from the last path part, in any case and without a query: "dir.js/file"
  // has none and gives text/plain, while "doc.pdf?page=2" gives application/pdf.
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"a.js", "text/javascript"},     {"A.QOR", "text/javascript"},       {"x\\index.htm", "text/html"},
      {"index.HTML", "text/html"},     {"s.css", "text/css"},              {"b.htc", "text/x-component"},
      {"ui.hdc", "text/x-skiffdefs"},  {"data.json", "application/json"},  {"noext", "text/plain"},
      {"dir.js/file", "text/plain"},   {"C:\\img\\Photo.PNG", "image/png"}, {"doc.pdf?page=2", "application/pdf"},
      {"unknown.zzqq", "text/plain"},
  };
  for (const Case& c : cases) {
    // Filled with junk first, so that a type which was never written shows up as a mismatch.
    char type[64] = "junk";
    EXPECT_EQ(1, GetContentMimeType(type, c.path)) << c.path;
    EXPECT_STREQ(c.type, type) << c.path;
  }
  char type[64] = "junk";
  EXPECT_EQ(0, GetContentMimeType(type, ""));
  EXPECT_EQ(0, GetContentMimeType(type, nullptr));
}

TEST_F(PreprocTest, TextRoutines) {
  const char* text = "one\r\n  two words\t\nthree";
  // ExtractLine takes a position inside the text and the start of the text, and returns the whole
  // line around that position as a heap copy. TRUE trims blanks at both ends, FALSE keeps them;
  // the line break is left out either way.
  char* line = ExtractLine(std::strstr(text, "words"), text, TRUE);
  EXPECT_STREQ("two words", line);
  HeapFree(GetProcessHeap(), 0, line);
  line = ExtractLine(std::strstr(text, "words"), text, FALSE);
  EXPECT_STREQ("  two words\t", line);
  HeapFree(GetProcessHeap(), 0, line);
  // Starts on the last letter of the text: the last line ends without a break and must still be
  // found whole.
  line = ExtractLine(text + std::strlen(text) - 1, text, TRUE);
  EXPECT_STREQ("three", line);
  HeapFree(GetProcessHeap(), 0, line);

  char* fields[3];
  // At most three fields are made, so the last takes the rest, "d,e". A comma inside quotes does
  // not split, and the quotes stay in the field.
  EXPECT_EQ(3, SplitFields("a,\"b,c\",d,e", ',', 0, 3, fields));
  EXPECT_STREQ("a", fields[0]);
  EXPECT_STREQ("\"b,c\"", fields[1]);
  EXPECT_STREQ("d,e", fields[2]);
  for (char* f : fields) HeapFree(GetProcessHeap(), 0, f);
  // The third argument limits how much is read: 3 stops after "abc", whereas 0 above meant the
  // whole text.
  EXPECT_EQ(1, SplitFields("abcdef", ',', 3, 3, fields));
  EXPECT_STREQ("abc", fields[0]);
  // The array still held the pointers freed above, so a null here shows that unused entries are
  // cleared by the call.
  EXPECT_EQ(nullptr, fields[1]);
  HeapFree(GetProcessHeap(), 0, fields[0]);

  const char* html = "<p>x</p>< Script src=1>";
  // "<p>x</p>" has 8 characters, so the result must point at the bracket itself, although a blank
  // and a capital letter follow it.
  EXPECT_EQ(html + 8, FindTagStart(html, "script"));
  EXPECT_EQ(nullptr, FindTagStart(html, "div"));

  BYTE* data = nullptr;
  DWORD size = 0;
  EXPECT_FALSE(CopyVirtualFile("/no/such/virtual/file", &data, &size));
  EXPECT_EQ(nullptr, data);
}

// A one-file virtual file table.
struct OneFileTable : QORVirtualFileTable {
  std::string contents = "virtual contents";
  QORVFSEntry* Find(const char* key) override {
    // The entry is only a handle that must not be null. Size and Read ignore it, so the table's
    // own address will do and is never read as an entry.
    return std::strstr(key, "virt.txt") ? reinterpret_cast<QORVFSEntry*>(this) : nullptr;
  }
  DWORD Size(QORVFSEntry*) override { return static_cast<DWORD>(contents.size()); }
  DWORD Read(QORVFSEntry*, DWORD offset, void* buffer, DWORD count) override {
    // Must come before the subtraction below, which is unsigned and would wrap to a huge count for
    // an offset past the end.
    if (offset >= contents.size()) return 0;
    // Near the end the count shrinks: of these 16 bytes, a read of 16 from offset 10 yields 6.
    DWORD n = std::min<DWORD>(count, static_cast<DWORD>(contents.size()) - offset);
    std::memcpy(buffer, contents.data() + offset, n);
    return n;
  }
};
OneFileTable g_table;

TEST_F(PreprocTest, CopyVirtualFileCopiesAtMostTheLength) {
  QORVirtualFileTable* previousTable = QORSetVirtualFileTable(&g_table);
  BYTE* data = nullptr;
  // The length works both ways: going in it is the most to copy, coming out it is what was copied.
  // Here 7 of the 16 bytes make "virtual".
  DWORD length = 7;
  ASSERT_TRUE(CopyVirtualFile("qor:/app/virt.txt", &data, &length));
  EXPECT_EQ(7u, length);
  EXPECT_EQ("virtual", std::string(reinterpret_cast<char*>(data), length));
  HeapFree(GetProcessHeap(), 0, data);
  // A length of 0 sets no limit, so the whole file is copied and its size comes back.
  length = 0;
  ASSERT_TRUE(CopyVirtualFile("qor:/app/virt.txt", &data, &length));
  EXPECT_EQ(g_table.contents, std::string(reinterpret_cast<char*>(data), length));
  HeapFree(GetProcessHeap(), 0, data);
  EXPECT_FALSE(CopyVirtualFile("qor:/app/other.txt", &data, &length));
  // The table is shared by the process, so the previous one is put back for later tests.
  QORSetVirtualFileTable(previousTable);
}

TEST_F(PreprocTest, BuildLoaderPageForScript) {
  ResetLoaderMemoryPages();
  // The blank is deliberate: in the page's address it has to appear as %20.
  SetInstanceCookiePath("C:\\cookie dir");
  const std::string source = Fixture("loader.js");
  char* url = BuildLoaderPage(source.c_str(), WB_QORLOADERWINDOW, nullptr);
  ASSERT_NE(nullptr, url);
  std::string address = url;
  HeapFree(GetProcessHeap(), 0, url);
  EXPECT_EQ(0u, address.find("qor:C:\\cookie%20dir\\load\\mm\\")) << address;
  // ".html" has 5 characters, so finding it at size - 5 means that the address ends with it.
  EXPECT_EQ(address.size() - 5, address.find(".html"));
  // The page has a media file path of the instance: process id plus a number of its own.
  const size_t digits = std::strlen("qor:C:\\cookie%20dir\\load\\mm\\");
  // stoul stops at the dot, so just the number is compared. It must be above the bare process id,
  // which the media path below uses, so the two names differ.
  EXPECT_GT(std::stoul(address.substr(digits)), static_cast<unsigned long>(getpid())) << address;
  char media[128];
  MakeMediaFilePath(nullptr, media, sizeof media, "wav");
  EXPECT_EQ("qor:C:\\cookie%20dir\\load\\mm\\" + std::to_string(getpid()) + ".wav", std::string(media));
  DWORD length = 0;
  char* page = FindLoaderMemoryPage(address.c_str(), &length);
  // The page is kept in memory under exactly the address that was returned; the lookup gives a
  // heap copy and its length.
  ASSERT_NE(nullptr, page);
  std::string text(page, length);
  HeapFree(GetProcessHeap(), 0, page);
  // The stored page still holds the initialisation tag, "@import" and "@exit" as written. They are
  // expanded only when the page is served, which the end of this test plays through.
  const std::string expected =
      "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\r\n<html><QOR:Initialize />\r\n<head>\r\n"
      "<meta http-equiv=\"Content-Type\" content=\"text/html;charset=UTF-8\">\r\n<title>" +
      source +
      "</title>\r\n</head><body onload=\"window.external.QORHSExit( 0 );\">\r\n"
      "<script language=\"javascript\" type=\"text/javascript\" defer=\"false\">\r\nQORLOADER: {\r\n"
      "@import lib/util.js\nWScript.Echo(\"x\");\n@exit\n\r\n}\r\n</script>\r\n</body></html>";
  EXPECT_EQ(expected, text);
  // Building a page from a script also records the script's path, here unchanged.
  char* current = GetCurrentLoaderScript();
  ASSERT_NE(nullptr, current);
  EXPECT_EQ(source, current);
  HeapFree(GetProcessHeap(), 0, current);

  // The protocol then serves the page through the pre-processor (flags 0x600):
  // "@exit" leaves the QORLOADER block; the import becomes a script tag.
  Result served = Preprocess(Fixture("load.html"), text, 0x600);
  ASSERT_EQ(1, served.ok);
  EXPECT_NE(served.text.find("break QORLOADER; // @exit"), std::string::npos);
  EXPECT_NE(served.text.find("src=\"" + Resolved("lib/util.js") + "\""), std::string::npos) << served.text;
  EXPECT_NE(served.text.find("src=\"qor:/QORHSCore.js\""), std::string::npos);
  EXPECT_NE(served.text.find("onload=\"window.external.QORHSExit( 0 );\""), std::string::npos);
}

TEST_F(PreprocTest, BuildLoaderPageOtherSources) {
  ResetLoaderMemoryPages();
  SetInstanceCookiePath("/run/cookie");
  char* url = BuildLoaderPage("/app/index.html", 0, nullptr);
  // A page that is already HTML is not wrapped. Its path comes back as a new heap string, plain
  // without flags and with "qor:" in front for the loader window.
  ASSERT_NE(nullptr, url);
  EXPECT_STREQ("/app/index.html", url);
  HeapFree(GetProcessHeap(), 0, url);
  url = BuildLoaderPage("/app/index.html", WB_QORLOADERWINDOW, nullptr);
  EXPECT_STREQ("qor:/app/index.html", url);
  HeapFree(GetProcessHeap(), 0, url);
  // Here the first argument is the page text itself: it is stored unwrapped in memory and only its
  // address is returned.
  url = BuildLoaderPage("<html>code</html>", WB_USEADDRESSASCODE, nullptr);
  ASSERT_NE(nullptr, url);
  DWORD length = 0;
  char* page = FindLoaderMemoryPage(url, &length);
  ASSERT_NE(nullptr, page);
  EXPECT_STREQ("<html>code</html>", page);
  HeapFree(GetProcessHeap(), 0, page);
  HeapFree(GetProcessHeap(), 0, url);
  // A script has to be read to be wrapped, so a missing one gives null, and so does a null source.
  EXPECT_EQ(nullptr, BuildLoaderPage("/no/such/loader.js", 0, nullptr));
  EXPECT_EQ(nullptr, BuildLoaderPage(nullptr, 0, nullptr));
}

}  // namespace

namespace {
namespace preproc_wrap_test {

// The loader script's wrap keeps a byte-order mark in front and writes
// itself in the text's own encoding.
TEST(LoaderScriptWrap, KeepsTheMarkAndTheEncoding) {
  // The lengths are given because UTF-16 text holds zero bytes, at which a plain literal would
  // end. The front is 14 characters of two bytes, hence 28, and the back is 3 characters, hence 6.
  const std::string utf16Body("v\0;\0", 4);
  const std::string utf16Front("Q\0O\0R\0L\0O\0A\0D\0E\0R\0:\0 \0{\0\r\0\n\0", 28);
  const std::string utf16Back("\r\0\n\0}\0", 6);
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"var a;", "QORLOADER: {\r\nvar a;\r\n}"},
      {"\xEF\xBB\xBFvar a;", "\xEF\xBB\xBFQORLOADER: {\r\nvar a;\r\n}"},
      {"", "QORLOADER: {\r\n\r\n}"},
      {"\xFF\xFE" + utf16Body, "\xFF\xFE" + utf16Front + utf16Body + utf16Back},
  };
  for (const Case& c : cases) {
    DWORD size = static_cast<DWORD>(c.in.size());
    // Has to be a heap block: WrapLoaderScript takes it over and returns the block to use from
    // then on, with the new length in size.
    BYTE* block = static_cast<BYTE*>(HeapAllocZero(size + 1));
    std::memcpy(block, c.in.data(), size);
    block = WrapLoaderScript(block, &size);
    // Compared by length, not as a terminated string, since the UTF-16 case has zero bytes in the
    // middle.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block), size), c.out) << c.in;
    HeapFree(GetProcessHeap(), 0, block);
  }
}

// The recorded loader script is matched once, any case, with or without
// "qor:"; the record is then gone.
TEST(LoaderScriptWrap, RecordIsTakenOnce) {
  char tmpl[] = "/tmp/qwrapXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string script = std::string(tmpl) + "/Loader.js";
  FILE* f = std::fopen(script.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("var a = 1;", f);
  std::fclose(f);
  ResetLoaderMemoryPages();
  // Building the page is what records the script; the address itself is not needed here and is
  // freed.
  char* url = BuildLoaderPage(script.c_str(), 0, nullptr);
  ASSERT_NE(url, nullptr);
  HeapFree(GetProcessHeap(), 0, url);
  std::string upper = "QOR:" + script;
  // Turns prefix and path to capitals alike, so a match proves that case is ignored in both.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  // Neither a different path nor null may use up the record, otherwise the real match two lines on
  // would fail.
  EXPECT_FALSE(TakeLoaderScriptRecord((script + ".other").c_str()));
  EXPECT_FALSE(TakeLoaderScriptRecord(nullptr));
  EXPECT_TRUE(TakeLoaderScriptRecord(upper.c_str()));
  EXPECT_FALSE(TakeLoaderScriptRecord(script.c_str()));  // once only
  // Taking the record also ends the current loader script, as both calls look at the same entry.
  EXPECT_EQ(GetCurrentLoaderScript(), nullptr);
  ResetLoaderMemoryPages();
  // The file goes first, because a directory can be removed only when it is empty.
  std::remove(script.c_str());
  std::remove(tmpl);
}

// The built page says UTF-8: a script saved in ANSI reaches it converted, one
// in UTF-8 (with or without a mark) unchanged.
TEST(LoaderScriptWrap, ScriptTextBecomesUtf8) {
  char tmpl[] = "/tmp/qwrapXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string script = std::string(tmpl) + "/Loader.js";
  // The expected bytes in UTF-8: the two accented letters take two bytes each, C3 A7 and C3 A3,
  // where the ANSI form has E7 and E3.
  const std::string wanted = "var s = \"a\xC3\xA7\xC3\xA3o\";";
  for (const std::string& saved :
       {std::string("var s = \"a\xE7\xE3o\";"), wanted, "\xEF\xBB\xBF" + wanted}) {
    FILE* f = std::fopen(script.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(saved.data(), 1, saved.size(), f);
    std::fclose(f);
    // Every round starts without pages or a recorded script, so the text found below comes from
    // the file just written.
    ResetLoaderMemoryPages();
    char* url = BuildLoaderPage(script.c_str(), 0, nullptr);
    ASSERT_NE(url, nullptr);
    DWORD length = 0;
    char* page = FindLoaderMemoryPage(url, &length);
    HeapFree(GetProcessHeap(), 0, url);
    ASSERT_NE(page, nullptr);
    const std::string text(page, length);
    HeapFree(GetProcessHeap(), 0, page);
    // The script must follow the opening line directly, so the case saved with a byte-order mark
    // also shows that the mark does not end up inside the block.
    EXPECT_NE(text.find("QORLOADER: {\r\n" + wanted + "\r\n}"), std::string::npos) << text;
  }
  ResetLoaderMemoryPages();
  std::remove(script.c_str());
  std::remove(tmpl);
}

}  // namespace preproc_wrap_test
}  // namespace
