// Path and URL helpers.
#include "core/pathurl.h"

#include "core/file_fakes.h"
#include "core/heap.h"
#include "core/fileext.h"

#include <plat/file.h>
#include <plat/heap.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <cstring>
#include <string>

#include "platform/fs/fs_fixture.h"

namespace {
std::string Smart(const char* text) {
  char* p = SmartNormalizePath(text);
  if (!p) return "<null>";
  std::string s = p;
  HeapFree(GetProcessHeap(), 0, p);
  return s;
}

TEST(Locations, LocalWebAndValidNames) {
  struct {
    const char* text;
    bool local, web, urlOrPath, validName;
  } cases[] = {
      {"C:\\dir\\a.txt", true, false, true, true},
      {"qor:C:/dir/a.txt", true, false, true, false},  // its first ':' is not the second character
      {"z:x", true, false, true, true},
      {"\\\\srv\\share\\f", true, false, true, true},
      {"//srv/share", true, true, true, true},
      {"file:///C:/x", true, false, true, false},
      {"http://h/x", false, true, true, false},
      {"qor:HTTPS://h", false, true, true, false},
      {"www.example.com", false, true, true, false},
      {"url(a.png)", false, false, true, false},
      {"C:\\a?b", true, false, true, false},
      {"relative\\x", false, false, false, false},
      {"\\rooted", false, false, false, false},
      {"", false, false, false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(IsLocalPathA(c.text) != 0, c.local) << c.text;
    EXPECT_EQ(IsWebURLA(c.text) != 0, c.web) << c.text;
    EXPECT_EQ(IsURLOrPath(c.text) != 0, c.urlOrPath) << c.text;
    EXPECT_EQ(IsValidLocalFileName(c.text) != 0, c.validName) << c.text;
  }
  EXPECT_TRUE(IsLocalPathW(u"qor:c:\\x"));
  EXPECT_TRUE(IsWebURLW(u"Www.x"));
  EXPECT_FALSE(IsLocalPathA(nullptr));
  EXPECT_FALSE(IsWebURLW(nullptr));
}

TEST(Locations, NormalisedForms) {
  struct {
    const char* in;
    BOOL fs;
    const char* fsOut;
  } cases[] = {
      {"qor:C:/dir/a.txt", 1, "qor:C:\\dir\\a.txt"},
      {"//server/share", 1, "\\\\server\\share"},
      {"file:///C:/My%20Dir/x.txt", 1, "C:\\My Dir\\x.txt"},
      {"file://srv/share/x", 1, "\\\\srv\\share\\x"},
      {"file:///C|/x", 1, "C|\\x"},
      {"file:///C:/a%20b?q=%20", 1, "C:\\a b?q=%20"},
      {"http://h/a\\b", 0, "http://h/a\\b"},
  };
  for (auto& c : cases) {
    char buf[256];
    std::strcpy(buf, c.in);
    EXPECT_EQ(NormalizePathToFSFormat(buf), c.fs) << c.in;
    EXPECT_STREQ(buf, c.fsOut) << c.in;
  }
  LogCapture log;
  EXPECT_FALSE(NormalizePathToFSFormat(nullptr));
  char empty[1] = "";
  EXPECT_FALSE(NormalizePathToURLFormat(empty));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"@NormalizePathToFSFormat: Path Is Empty",
                                                   "@NormalizePathToURLFormat: Path Is Empty"}));
  char url[64] = "http:\\\\h\\a";
  EXPECT_TRUE(NormalizePathToURLFormat(url));
  EXPECT_STREQ(url, "http://h/a");

  EXPECT_EQ(Smart("qor:C:/dir/a.txt"), "C:\\dir\\a.txt");
  EXPECT_EQ(Smart("C:\\a\\..\\b\\.\\c"), "C:\\b\\c");
  EXPECT_EQ(Smart("http://h/x\\y"), "http://h/x/y");
  EXPECT_EQ(Smart(std::string(300, 'a').c_str()), "<null>");  // too long to canonicalise
}

TEST(Locations, SmartNormaliseInPlace) {
  struct {
    const char* in;
    BOOL result;
    const char* out;
  } cases[] = {
      {"qor:C:/dir/a.txt", 0, "C:\\dir\\a.txt"},
      {"QOR:http:\\\\h\\a", 1, "http://h/a"},
      {"C:\\a\\..\\b", 0, "C:\\a\\..\\b"},  // dots stay
      {"//srv/share", 0, "\\\\srv\\share"},
      {"relative\\x", 0, "relative\\x"},
  };
  for (auto& c : cases) {
    char buf[256];
    std::strcpy(buf, c.in);
    EXPECT_EQ(SmartNormalizePathInPlace(buf, sizeof buf), c.result) << c.in;
    EXPECT_STREQ(buf, c.out) << c.in;
  }
  LogCapture log;
  char empty[1] = "";
  EXPECT_FALSE(SmartNormalizePathInPlace(empty));
  EXPECT_FALSE(SmartNormalizePathInPlace(nullptr));
  EXPECT_EQ(log.Count("@SmartNormalizePath: Path Is Empty"), 2u);
}

TEST(Locations, PathResolverHook) {
  QORPathResolver previous = QORSetPathResolver(nullptr);
  DWORD capacity = 8;
  char* path = static_cast<char*>(HeapAllocZero(capacity));
  std::strcpy(path, "a.png");
  EXPECT_FALSE(QORResolvePath(&path, &capacity));
  EXPECT_STREQ(path, "a.png");
  QORSetPathResolver([](char** p, DWORD* c) -> BOOL {
    HeapFree(GetProcessHeap(), 0, *p);
    *c = 16;
    *p = static_cast<char*>(HeapAllocZero(*c));
    std::strcpy(*p, "C:\\x\\a.png");
    return TRUE;
  });
  EXPECT_TRUE(QORResolvePath(&path, &capacity));
  EXPECT_STREQ(path, "C:\\x\\a.png");
  EXPECT_EQ(capacity, 16u);
  HeapFree(GetProcessHeap(), 0, path);
  QORSetPathResolver(previous);
}

TEST(Locations, WideForms) {
  char16_t a[64] = u"file:///C:/x%20y";
  EXPECT_TRUE(FileURLToPath(a));
  EXPECT_EQ(std::u16string(a), u"C:\\x y");
  char16_t b[64] = u"http://h/x";
  EXPECT_FALSE(FileURLToPath(b));
  EXPECT_TRUE(PathToFileURL(b, 64));  // a web URL keeps its slashes
  EXPECT_EQ(std::u16string(b), u"http://h/x");
  char16_t c[64] = u"C:\\dir\\f";
  EXPECT_FALSE(PathToFileURL(c, 64));
  EXPECT_EQ(std::u16string(c), u"file://C:\\dir\\f");
  char16_t d[64] = u"qor:C:/dir/f";
  EXPECT_TRUE(NormalizeLocationW(d, 64));
  EXPECT_EQ(std::u16string(d), u"C:\\dir\\f");
}

TEST(Locations, SmallTextHelpers) {
  EXPECT_TRUE(IsFileExtension("C:\\dir.d\\readme", "d\\readme"));
  EXPECT_TRUE(IsFileExtension("a.TXT", "txt"));
  EXPECT_FALSE(IsFileExtension("README", "txt"));
  char t[32] = "Qor:abc";
  EXPECT_TRUE(HasQORScheme(t, FALSE));
  EXPECT_STREQ(t, "Qor:abc");
  EXPECT_TRUE(HasQORScheme(t, TRUE));
  EXPECT_STREQ(t, "abc");
  EXPECT_FALSE(HasQORScheme(nullptr, TRUE));
  char s1[] = "C:\\x\\", s2[] = "C:\\x\\\\", s3[] = "a/", s4[] = "a/";
  EXPECT_TRUE(RemoveTrailingSlash(s1));
  EXPECT_STREQ(s1, "C:\\x");
  EXPECT_TRUE(RemoveTrailingSlash(s2));
  EXPECT_STREQ(s2, "C:\\x\\");
  EXPECT_TRUE(RemoveTrailingSlash(s3));
  EXPECT_STREQ(s3, "a");
  EXPECT_TRUE(RemoveTrailingBackslash(s4));
  EXPECT_STREQ(s4, "a/");
  EXPECT_FALSE(RemoveTrailingSlash(nullptr));
}

TEST(Locations, ExtractFileName) {
  char dst[261];
  std::string longName = "C:\\dir\\" + std::string(296, 'n') + ".txt";
  ASSERT_TRUE(ExtractFileName(dst, longName.c_str()));
  EXPECT_EQ(std::strlen(dst), 260u);
  EXPECT_EQ(std::string(dst), std::string(256, 'n') + ".txt");
  ASSERT_TRUE(ExtractFileName(dst, "http://h/p/name.ext"));
  EXPECT_STREQ(dst, "name.ext");
  ASSERT_TRUE(ExtractFileName(dst, "C:/a/b.c"));
  EXPECT_STREQ(dst, "b.c");
  std::strcpy(dst, "same");
  EXPECT_TRUE(ExtractFileName(dst, "relative"));  // neither form: unchanged
  EXPECT_STREQ(dst, "same");
  EXPECT_FALSE(ExtractFileName(dst, "www.host"));  // no separator
}

TEST(Locations, ParseURL) {
  char text[] = "qor:http://user:pw@host.example:8080/path/to?q=1&r=2";
  URLComponents u;
  ASSERT_TRUE(QORParseURL(text, &u));
  EXPECT_STREQ(u.scheme, "http:");
  EXPECT_STREQ(u.slashes, "//");
  EXPECT_STREQ(u.user, "user:pw@");
  EXPECT_STREQ(u.host, "host.example");
  EXPECT_STREQ(u.port, "8080");
  EXPECT_STREQ(u.path, "/path/to");
  EXPECT_STREQ(u.extra, "?q=1&r=2");
  EXPECT_STREQ(text, "qor:http://user:pw@host.example:8080/path/to");  // cut at '?'
  u.Free();
  EXPECT_EQ(u.host, nullptr);

  char bare[] = "host\\dir\\x";
  ASSERT_TRUE(QORParseURL(bare, &u));
  EXPECT_STREQ(u.scheme, "");
  EXPECT_STREQ(u.host, "host");
  EXPECT_STREQ(u.path, "\\dir\\x");
  u.Free();

  std::string huge = "http://" + std::string(5000, 'h');
  std::vector<char> hb(huge.begin(), huge.end());
  hb.push_back(0);
  ASSERT_TRUE(QORParseURL(hb.data(), &u));
  EXPECT_EQ(std::strlen(u.host), 2050u);  // cut to its field
  u.Free();
  EXPECT_FALSE(QORParseURL(nullptr, &u));
  u.Free();
}

TEST(Locations, AdjustTypedAddress) {
  struct {
    const char* in;
    bool ctrl, shift;
    const char* out;
  } cases[] = {
      {"word", true, false, "http://www.word.com"},
      {"word", false, true, "http://www.word.br"},
      {"word", true, true, "http://www.word.com.br"},
      {"www.site.com", false, true, "http://www.site.com.br"},
      {"host:8080/p", false, false, "http://host:8080/p"},
      {"https://x.org/a", true, false, "https://x.org.com/a"},
  };
  for (auto& c : cases) {
    char buf[512];
    std::strcpy(buf, c.in);
    EXPECT_TRUE(QORAdjustURLStringKeys(buf, 2, c.ctrl, c.shift)) << c.in;
    EXPECT_STREQ(buf, c.out) << c.in;
  }
  char buf[512] = "word";
  EXPECT_TRUE(QORAdjustURLStringKeys(buf, 0, TRUE, TRUE));  // without bit 2 the keys do nothing
  EXPECT_STREQ(buf, "http://word");
  QORSetKeyStateReader([](int vk) -> SHORT { return vk == 0x11 ? static_cast<SHORT>(0x8000) : 0; });
  std::strcpy(buf, "word");
  EXPECT_TRUE(QORAdjustURLString(buf, 2));
  EXPECT_STREQ(buf, "http://www.word.com");
  QORSetKeyStateReader(nullptr);
}

// Without a reader of its own the completion follows the keys the user holds.
TEST(Locations, AdjustTypedAddressReadsTheHeldKeys) {
  struct {
    bool ctrl, shift;
    const char* out;
  } cases[] = {
      {false, false, "http://word"},
      {true, false, "http://www.word.com"},
      {false, true, "http://www.word.br"},
      {true, true, "http://www.word.com.br"},
  };
  for (auto& c : cases) {
    plat::testing::SetKeyDown(VK_CONTROL, c.ctrl);
    plat::testing::SetKeyDown(VK_SHIFT, c.shift);
    char buf[512] = "word";
    EXPECT_TRUE(QORAdjustURLString(buf, 2));
    EXPECT_STREQ(buf, c.out) << c.ctrl << c.shift;
  }
  plat::testing::SetKeyDown(VK_CONTROL, false);
  plat::testing::SetKeyDown(VK_SHIFT, false);
}

TEST(Locations, Escaping) {
  char text[64 + 2049] = "a b c";
  EscapeURL(text);
  EXPECT_STREQ(text, "a%20b%20c");
  char* p = EscapeURLAlloc("x y");
  EXPECT_STREQ(p, "x%20y");
  EXPECT_GE(HeapSize(GetProcessHeap(), 0, p), 3u + 2051u);
  HeapFree(GetProcessHeap(), 0, p);
  std::string spaces(3000, ' ');
  p = EscapeURLAlloc(spaces.c_str());
  EXPECT_EQ(std::strlen(p), 9000u);  // longer than the usual room: still whole
  HeapFree(GetProcessHeap(), 0, p);
}

TEST(PathURL, VirtualFileKeyNormalisesLocationsToOneKey) {
  std::string key;
  for (const char* p : {"C:\\app\\img\\a.png", "qor:C:/app/img/./a.png", "file:///C:/app/img/a.png",
                        "QOR:C:\\app\\x\\..\\img\\a.png"}) {
    ASSERT_TRUE(VirtualFileKey(p, &key)) << p;
    EXPECT_EQ(key, "C:\\app\\img\\a.png") << p;
  }
  EXPECT_FALSE(VirtualFileKey("", &key));
  EXPECT_FALSE(VirtualFileKey(nullptr, &key));
}
}  // namespace
