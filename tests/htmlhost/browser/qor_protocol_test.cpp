// The "qor:" protocol: the reports of a served request and its reads, the
// deferred import error of a missing file, URL parsing and combining, the
// security manager, and pages loading through the registered namespace.
#include "htmlhost/browser/core_script.h"
#include "htmlhost/browser/qor_protocol.h"

#include "tests/htmlhost/container_fixture.h"

#include "core/wbflags.h"
#include "htmlhost/browser/loader_text.h"
#include "package/vfstable.h"
#include "package/package.h"
#include "startup/globals.h"
#include "startup/loaderpage.h"
#include "startup/preproc.h"
#include "startup/settings.h"

#include <plat/urlmon.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {
namespace qor_protocol_test {

std::string Ascii(const WCHAR* text) {
  std::string out;
  for (const WCHAR* c = text; c != nullptr && *c != 0; ++c) out += *c < 0x80 ? static_cast<char>(*c) : '?';
  return out;
}

// The browser's side of a request: records every call in order and answers
// a set window as the binding window.
class RecordingSink final : public IInternetProtocolSink, public IServiceProvider, public IWindowForBindingUI {
 public:
  explicit RecordingSink(HWND window = nullptr) : window_(window) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    *object = nullptr;
    if (riid == IID_IUnknown || riid == IID_IInternetProtocolSink)
      *object = static_cast<IInternetProtocolSink*>(this);
    else if (riid == IID_IServiceProvider)
      *object = static_cast<IServiceProvider*>(this);
    else if (riid == IID_IWindowForBindingUI)
      *object = static_cast<IWindowForBindingUI*>(this);
    else
      return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT QueryService(REFGUID service, REFIID riid, void** object) override {
    if (service != IID_IWindowForBindingUI) return E_NOINTERFACE;
    return QueryInterface(riid, object);
  }
  HRESULT GetWindow(REFGUID reason, HWND* window) override {
    reasonWasAuthenticate = reason == IID_IAuthenticate;
    *window = window_;
    return S_OK;
  }
  HRESULT Switch(PROTOCOLDATA* data) override {
    calls.push_back("Switch " + std::to_string(data->grfFlags));
    switched = *data;
    return S_OK;
  }
  HRESULT ReportProgress(ULONG status, LPCWSTR text) override {
    calls.push_back("ReportProgress " + std::to_string(status) + " " + Ascii(text));
    return S_OK;
  }
  HRESULT ReportData(DWORD flags, ULONG progress, ULONG max) override {
    calls.push_back("ReportData " + std::to_string(flags) + " " + std::to_string(progress) + " " +
                    std::to_string(max));
    return S_OK;
  }
  HRESULT ReportResult(HRESULT result, DWORD, LPCWSTR) override {
    calls.push_back("ReportResult " + std::to_string(result));
    return S_OK;
  }

  ULONG refs = 1;
  HWND window_;
  bool reasonWasAuthenticate = false;
  PROTOCOLDATA switched;
  std::vector<std::string> calls;
};

IInternetProtocol* NewProtocol() {
  IClassFactory* factory = QORNewProtocolFactory();
  IInternetProtocol* p = nullptr;
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IInternetProtocol, reinterpret_cast<void**>(&p)), S_OK);
  factory->Release();
  return p;
}

class QorProtocolTest : public PageHostTest {
 protected:
  void SetUp() override {
    StartHost("qproto");
    CaptureLog();
    previous_ = SetPrepareLoaderTextProc(PrepareLoaderText);
  }
  void TearDown() override {
    SetPrepareLoaderTextProc(previous_);
    ReleaseLog();
    StopBrowser();
    StopHost();
  }
  PrepareLoaderTextProc previous_ = nullptr;
  std::string Url(const std::string& name) const {
    std::string path = "qor:C:" + dir_ + "/" + name;
    for (char& c : path) c = c == '/' ? '\\' : c;
    return path;
  }
};

TEST_F(QorProtocolTest, ServedPageReportsThenReadsOutIn4096BytePieces) {
  std::string page = "<html><body>";
  page.append(10000, 'x');
  page += "</body></html>";
  std::ofstream(dir_ + "/big.html", std::ios::binary) << page;
  const std::string url = Url("big.html");
  const std::u16string wide(url.begin(), url.end());
  RecordingSink sink;
  IInternetProtocol* p = NewProtocol();
  ASSERT_EQ(p->Start(wide.c_str(), &sink, nullptr, 0, 0), S_OK);
  // Served text carries its byte-order mark in front.
  const std::string served = "\xEF\xBB\xBF" + page;
  const std::string n = std::to_string(served.size());
  const std::vector<std::string> expected = {
      "ReportProgress 48 " + url, "ReportProgress 1 " + url, "ReportProgress 2 " + url,
      "ReportProgress 11 " + url, "ReportProgress 13 text/html;charset=utf-8",
      "ReportData 8 " + n + " " + n, "ReportResult 0"};
  EXPECT_EQ(sink.calls, expected);
  std::string read;
  char chunk[4096];
  ULONG got = 0;
  int pieces = 0;
  while (p->Read(chunk, sizeof chunk, &got) == S_OK) {
    read.append(chunk, got);
    ++pieces;
  }
  EXPECT_EQ(read, served);
  EXPECT_EQ(pieces, static_cast<int>((served.size() + 4095) / 4096));
  got = 77;
  EXPECT_EQ(p->Read(chunk, sizeof chunk, &got), S_FALSE);
  EXPECT_EQ(got, 77u);  // not written at the end
  EXPECT_EQ(p->Terminate(0), S_OK);
  EXPECT_EQ(sink.refs, 1u);  // the sink's reference went with Terminate
  p->Release();
}

TEST_F(QorProtocolTest, ParseUrlFlagAndObjectRules) {
  RecordingSink sink;
  IInternetProtocol* p = NewProtocol();
  EXPECT_EQ(p->Start(u"qor:C:\\nowhere\\x.html", &sink, nullptr, PI_PARSE_URL, 0), S_OK);
  EXPECT_TRUE(sink.calls.empty());
  EXPECT_EQ(p->Start(u"qor:C:\\nowhere\\x.html", nullptr, nullptr, 0, 0), E_POINTER);
  void* out = nullptr;
  EXPECT_EQ(p->QueryInterface(IID_IWinInetInfo, &out), E_NOINTERFACE);
  EXPECT_EQ(p->QueryInterface(IID_IInternetProtocolInfo, nullptr), E_POINTER);
  EXPECT_EQ(p->Suspend(), E_NOTIMPL);
  p->Release();
  IClassFactory* factory = QORNewProtocolFactory();
  IUnknown* outer = reinterpret_cast<IUnknown*>(&sink);
  EXPECT_EQ(factory->CreateInstance(outer, IID_IInternetProtocol, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IInternetProtocol, nullptr), E_POINTER);
  factory->Release();
}

// A missing file: the request switches, and Continue fires the page's
// QOROnImportFileError only in a container with the native interface.
TEST_F(QorProtocolTest, MissingFileFiresImportErrorOnlyWithTheNativeInterface) {
  const std::string handler =
      "<html><script>var got = 'none'; function QOROnImportFileError(url, code) {"
      " got = url + '|' + code; return 0x2001; }</script></html>";
  const std::string url = Url("missing.js");
  const std::u16string wide(url.begin(), url.end());
  for (DWORD flags : {kQor, static_cast<DWORD>(WB_MAINWINDOW)}) {
    HWND w = OpenPage("import", WritePage(handler), flags);
    ASSERT_NE(w, nullptr);
    RecordingSink sink(w);
    IInternetProtocol* p = NewProtocol();
    ASSERT_EQ(p->Start(wide.c_str(), &sink, nullptr, 0, 0), S_OK);
    ASSERT_EQ(sink.calls, std::vector<std::string>{"Switch 65536"});
    EXPECT_EQ(p->Continue(&sink.switched), S_OK);
    EXPECT_EQ(sink.calls.back(), "ReportResult 1");
    if (flags & WB_ALLOWSQOR) {
      EXPECT_TRUE(sink.reasonWasAuthenticate);
      EXPECT_EQ(Global(w, u"got"), url + "|2147483664");
    } else {
      EXPECT_EQ(Global(w, u"got"), "none");
    }
    p->Terminate(0);
    p->Release();
    DestroyWindow(w);
    Pump();
  }
}

// A page without a handler (104) hands the import error to the page of
// the container that owns its window.
TEST_F(QorProtocolTest, ImportErrorWithoutAHandlerGoesToTheParent) {
  const std::string parentPage = WritePage(
      "<html><script>var got = 'none'; function QOROnImportFileError(url, code) {"
      " got = url + '|' + code; return 0x2001; }</script></html>",
      "parent.html");
  HWND parent = OpenPage("parent", parentPage, kQor);
  ASSERT_NE(parent, nullptr);
  const std::string childPage = WritePage("<html><script>var got = 'none';</script></html>", "child.html");
  ASSERT_TRUE(QORIBCCreate("", "child", childPage.c_str(), -16384, -16384, 0, 0, parent, WB_ALLOWSQOR));
  HWND child = QORIBCLastWindow();
  Pump();
  ASSERT_NE(child, parent);
  const std::string url = Url("gone.js");
  const std::u16string wide(url.begin(), url.end());
  RecordingSink sink(child);
  IInternetProtocol* p = NewProtocol();
  ASSERT_EQ(p->Start(wide.c_str(), &sink, nullptr, 0, 0), S_OK);
  EXPECT_EQ(p->Continue(&sink.switched), S_OK);
  EXPECT_EQ(sink.calls.back(), "ReportResult 1");
  EXPECT_EQ(Global(child, u"got"), "none");
  EXPECT_EQ(Global(parent, u"got"), url + "|2147483664");
  p->Terminate(0);
  p->Release();
  DestroyWindow(child);
  DestroyWindow(parent);
  Pump();
}

TEST_F(QorProtocolTest, CancelledImportErrorEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string url = Url("missing.css");
  const std::u16string wide(url.begin(), url.end());
  const std::string page = WritePage(
      "<html><script>function QOROnImportFileError(url, code) { return 0x2002; }</script></html>");
  EXPECT_EXIT(
      {
        HWND w = OpenPage("cancel", page, kQor);
        RecordingSink sink(w);
        IInternetProtocol* p = NewProtocol();
        p->Start(wide.c_str(), &sink, nullptr, 0, 0);
        p->Continue(&sink.switched);
        std::exit(99);  // not reached when the answer ends the process
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 99; }, "");
}

// What QORHSPreParseData serves by source and kind; empty when it fails.
TEST_F(QorProtocolTest, PreParseDataSourcesAndKinds) {
  std::ofstream(dir_ + "/n.txt", std::ios::binary) << "plain %qorsystemfontsize%";
  std::ofstream(dir_ + "/f.js", std::ios::binary) << "var s = %qorsystemfontsize%;";
  std::ofstream(dir_ + "/p.bin", std::ios::binary) << "QORPACKAGE" << std::string(200, 'x');
  std::ofstream(dir_ + "/q.bin", std::ios::binary) << "qorpackage" << std::string(200, 'y');
  ASSERT_TRUE(QORVirtualFiles()->Put("C:\\ppvfs\\v.css", "a{}", 3));
  const std::string marker01 =
      "\r\n/**<3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01:RTINFO>01</3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01:RTINFO>**/\r\n";
  struct Case {
    std::string url;
    bool ok;
    std::string content;
  } cases[] = {
      {"qor:C:\\ppvfs\\v.css", true, "\xEF\xBB\xBF" "a{}"},  // a virtual file, text content
      {Url("n.txt"), true, "plain %qorsystemfontsize%"},          // no text content: as it is
      {Url("n.txt") + "?x=1#top", true, "plain %qorsystemfontsize%"},
      {Url("f.js"), true, "\xEF\xBB\xBF" "var s = 12;" + marker01},  // marked, then filled in
      {Url("missing.js"), false, ""},
      {Url("p.bin"), false, ""},  // a package item whose header fails
      {Url("q.bin"), false, ""},  // lower case is a package item as well
  };
  for (const Case& c : cases) {
    BYTE* out = nullptr;
    DWORD size = 0;
    EXPECT_EQ(QORHSPreParseData(&out, &size, nullptr, c.url.c_str()), c.ok) << c.url;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), out != nullptr ? size : 0), c.content) << c.url;
    if (out != nullptr) HeapFree(GetProcessHeap(), 0, out);
  }
  EXPECT_NE(LinesWith("QORHSPreParseData - QORPackageCheckHeader has FAILED - File: \"" + Url("q.bin") + "\""), "");
  QORVirtualFiles()->Clear();
}

// What a request serves, as text; empty when it fails.
std::string Served(const std::string& url, IInternetProtocolSink* sink, bool* ok = nullptr) {
  BYTE* out = nullptr;
  DWORD size = 0;
  const bool served = QORHSPreParseData(&out, &size, sink, url.c_str());
  if (ok != nullptr) *ok = served;
  std::string text(reinterpret_cast<const char*>(out), out != nullptr ? size : 0);
  if (out != nullptr) HeapFree(GetProcessHeap(), 0, out);
  return text;
}

// The header that "<QOR:Initialize />" puts into a page loads the Core
// script from this address, in either slash and any case.
TEST_F(QorProtocolTest, TheCoreScriptAddressServesTheCoreScript) {
  LoadCoreScript();
  for (const char* url : {"qor:/QORHSCore.js", "qor:\\qorhscore.js"}) {
    bool ok = false;
    EXPECT_EQ(Served(url, nullptr, &ok), CoreScriptText()) << url;
    EXPECT_TRUE(ok) << url;
  }
}

// The container's loader style sheet goes behind the head tag of the first
// HTML page it is served; the container's flag makes it once.
TEST_F(QorProtocolTest, LoaderStyleSheetGoesIntoTheFirstPageOnly) {
  HWND w = OpenPage("css", WritePage("<html></html>"), kQor);
  ASSERT_NE(w, nullptr);
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  ASSERT_TRUE(c.HasObject());
  std::ofstream(dir_ + "/loader.css", std::ios::binary) << "BODY{margin:0}";
  c->loaderCss = Url("loader.css").substr(4);
  const std::string style = "\r\n<STYLE id=\"QORLoaderCSS\">\r\nBODY{margin:0}\r\n</STYLE>\r\n";
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string page;
    std::string served;
  } cases[] = {
      {"<html><head><title>t</title></head></html>", "<html><head>" + style + "<title>t</title></head></html>"},
      {"<HTML>< \tHEAD id=\"x>y\"><body></body>", "<HTML>< \tHEAD id=\"x>y\">" + style + "<body></body>"},
      {"<html title=\"<head>\"><head></head>", "<html title=\"<head>\"><head>" + style + "</head>"},
      {"<html title=\"a\\\"<head>\"><head>", "<html title=\"a\\\"<head>\"><head>" + style},
      {"<html><body>no head here</body></html>", "<html><body>no head here</body></html>"},
  };
  RecordingSink sink(w);
  int n = 0;
  for (const Case& k : cases) {
    const std::string name = "p" + std::to_string(n++) + ".html";
    std::ofstream(dir_ + "/" + name, std::ios::binary) << k.page;
    c->state.fetch_and(~QORIBC_LOADERCSSINSERTED);
    EXPECT_EQ(Served(Url(name), &sink), bom + k.served) << k.page;
    EXPECT_NE(c->state.load() & QORIBC_LOADERCSSINSERTED, 0u) << k.page;
    // The next page of the same container gets none.
    EXPECT_EQ(Served(Url(name), &sink), bom + k.page) << k.page;
  }
  // A script is no page; a style sheet that cannot be read leaves the page
  // as it is, and the flag is set all the same.
  std::ofstream(dir_ + "/s.js", std::ios::binary) << "<head>";
  c->state.fetch_and(~QORIBC_LOADERCSSINSERTED);
  EXPECT_EQ(Served(Url("s.js"), &sink), bom + "<head>");
  EXPECT_EQ(c->state.load() & QORIBC_LOADERCSSINSERTED, 0u);
  c->loaderCss = Url("gone.css").substr(4);
  EXPECT_EQ(Served(Url("p0.html"), &sink), bom + cases[0].page);
  EXPECT_NE(c->state.load() & QORIBC_LOADERCSSINSERTED, 0u);
  // A style sheet held as text (it goes in through the host style sheet) is
  // never opened as a file.
  c->loaderCss = "BODY { color: blue }";
  c->state.fetch_and(~QORIBC_LOADERCSSINSERTED);
  EXPECT_EQ(Served(Url("p0.html"), &sink), bom + cases[0].page);
  EXPECT_NE(c->state.load() & QORIBC_LOADERCSSINSERTED, 0u);
  EXPECT_EQ(LinesWith("\"BODY { color: blue }\""), "");
  // Without a container in reach nothing is inserted.
  c->loaderCss = Url("loader.css").substr(4);
  c->state.fetch_and(~QORIBC_LOADERCSSINSERTED);
  EXPECT_EQ(Served(Url("p0.html"), nullptr), bom + cases[0].page);
  DestroyWindow(w);
  Pump();
}

// Text from outside the application passes the package rules: with a
// package password set a plain script outside is refused, one inside the
// application, a virtual file or a file of another kind is served, and an
// enciphered package item goes on to its own header check.
TEST_F(QorProtocolTest, OutsideTextPassesThePackageRules) {
  std::string app = "C:" + dir_ + "/app";
  for (char& ch : app) ch = ch == '/' ? '\\' : ch;
  std::filesystem::create_directories(dir_ + "/app");
  QORSetApplicationPath(app.c_str());
  std::ofstream(dir_ + "/app/in.js", std::ios::binary) << "var a;";
  std::ofstream(dir_ + "/out.js", std::ios::binary) << "var a;";
  std::ofstream(dir_ + "/out.txt", std::ios::binary) << "text";
  ASSERT_TRUE(QORVirtualFiles()->Put("C:\\ptvfs\\v.js", "var a;", 6));
  QORPackageHeader header{};
  std::memcpy(header.magic, "QORPACKAGE", 10);
  header.flags = QORPKG_ENCRYPT;
  std::ofstream(dir_ + "/enc.js", std::ios::binary).write(reinterpret_cast<const char*>(&header), sizeof header);
  header.flags = 0;
  std::ofstream(dir_ + "/plain.js", std::ios::binary).write(reinterpret_cast<const char*>(&header), sizeof header);
  const std::string js = "\xEF\xBB\xBFvar a;";
  struct Case {
    std::string url;
    bool ok;
    std::string served;
  } cases[] = {
      {Url("out.js"), false, ""},
      {Url("app/in.js"), true, js},
      {"qor:C:\\ptvfs\\v.js", true, js},
      {Url("out.txt"), true, "text"},
  };
  char* password = QORHSPackageSettings()->password;
  std::strcpy(password, "secret");
  for (const Case& k : cases) {
    bool ok = false;
    EXPECT_EQ(Served(k.url, nullptr, &ok), k.served) << k.url;
    EXPECT_EQ(ok, k.ok) << k.url;
  }
  bool ok = true;
  Served(Url("enc.js"), nullptr, &ok);
  EXPECT_FALSE(ok);
  Served(Url("plain.js"), nullptr, &ok);
  EXPECT_FALSE(ok);
  // Only the enciphered item reached the package's header check.
  EXPECT_NE(LinesWith("File: \"" + Url("enc.js") + "\""), "");
  EXPECT_EQ(LinesWith("File: \"" + Url("plain.js") + "\""), "");
  password[0] = '\0';
  EXPECT_EQ(Served(Url("out.js"), nullptr, &ok), js);
  EXPECT_TRUE(ok);
  QORVirtualFiles()->Clear();
  QORSetApplicationPath("");
}

// A page held in memory passes the loader directives under its address:
// "@exit" leaves the loader block.
TEST_F(QorProtocolTest, MemoryPagePassesTheLoaderDirectives) {
  ResetLoaderMemoryPages();
  char* url = BuildLoaderPage("<html><body><script>QORLOADER: {\r\n@exit\r\n}</script></body></html>",
                              WB_USEADDRESSASCODE, nullptr);
  ASSERT_NE(url, nullptr);
  const std::string address = url;
  HeapFree(GetProcessHeap(), 0, url);
  bool ok = false;
  const std::string served = Served(address, nullptr, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(served.rfind("\xEF\xBB\xBF<html>", 0), 0u) << served;
  EXPECT_NE(served.find("break QORLOADER; // @exit"), std::string::npos) << served;
  ResetLoaderMemoryPages();
}

// The loader script is wrapped on its first request inside the application
// (its font placeholders filled in first); a reload is served as it is.
TEST_F(QorProtocolTest, LoaderScriptIsWrappedOnItsFirstRequestOnly) {
  std::string app = "C:" + dir_;
  for (char& ch : app) ch = ch == '/' ? '\\' : ch;
  QORSetApplicationPath(app.c_str());
  std::ofstream(dir_ + "/Loader.js", std::ios::binary) << "var s = %qorsystemfontsize%;";
  const std::string url = Url("Loader.js");
  ResetLoaderMemoryPages();
  char* page = BuildLoaderPage(url.substr(4).c_str(), 0, nullptr);
  ASSERT_NE(page, nullptr);
  HeapFree(GetProcessHeap(), 0, page);
  const std::string marker =
      "\r\n/**<3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01:RTINFO>01</3D1F6A52-9C0E-4a7b-8E21-5B6C7D8E9F01:RTINFO>**/\r\n";
  const std::string body = "var s = 12;" + marker;
  EXPECT_EQ(Served(url, nullptr), "\xEF\xBB\xBFQORLOADER: {\r\n" + body + "\r\n}");
  EXPECT_EQ(Served(url, nullptr), "\xEF\xBB\xBF" + body);
  ResetLoaderMemoryPages();
  QORSetApplicationPath("");
}

TEST(QorProtocolUrls, ParseSecurityUrl) {
  struct Case {
    const char16_t* url;
    HRESULT hr;
    const char* result;
  } cases[] = {
      {u"QOR:c:\\x.htm", S_OK, "file:///c:\\x.htm"},
      {u"qor:www.example.com/a", S_OK, "http://www.example.com/a"},
      {u"qor:https://example.com/p/a.html", S_OK, "http://example.com/p/a.html"},
      {u"qor:http://example.com/", S_OK, "http://example.com/"},
      {u"qor:file:///C:/app/a.html", S_OK, "file:///C:/app/a.html"},
      {u"qor:\\\\server\\share\\a.html", S_OK, "file:///\\\\server\\share\\a.html"},
      {u"qor:page.html", INET_E_DEFAULT_ACTION, ""},
      {u"http://example.com/", INET_E_DEFAULT_ACTION, ""},
  };
  IClassFactory* factory = QORNewProtocolFactory();
  IInternetProtocolInfo* info = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IInternetProtocolInfo, reinterpret_cast<void**>(&info)), S_OK);
  factory->Release();
  for (const Case& c : cases) {
    WCHAR buffer[512] = {};
    DWORD length = 0;
    EXPECT_EQ(info->ParseUrl(c.url, PARSE_SECURITY_URL, 0, buffer, 512, &length, 0), c.hr) << Ascii(c.url);
    EXPECT_EQ(Ascii(buffer), c.result) << Ascii(c.url);
  }
  // Other actions are left to the default; a short buffer asks for more.
  WCHAR small[8] = {};
  DWORD length = 0;
  EXPECT_EQ(info->ParseUrl(u"qor:c:\\x.htm", PARSE_CANONICALIZE, 0, small, 8, &length, 0), INET_E_DEFAULT_ACTION);
  EXPECT_EQ(info->ParseUrl(u"qor:c:\\x.htm", PARSE_SECURITY_URL, 0, small, 8, &length, 0), S_FALSE);
  EXPECT_EQ(length, 8u + 8u + 2u + 2u);  // scheme, text, 2, then 2 more
  EXPECT_EQ(info->CompareUrl(u"qor:a", u"qor:a", 0), INET_E_DEFAULT_ACTION);
  info->Release();
}

TEST(QorProtocolUrls, CombineUrl) {
  struct Case {
    const char16_t* base;
    const char16_t* relative;
    HRESULT hr;
    const char* result;
  } cases[] = {
      {u"qor:C:\\app\\pages\\index.html", u"lib\\a.js", S_OK, "C:\\app\\pages\\lib\\a.js"},
      {u"qor:C:\\app\\pages\\index.html", u"#top", S_OK, "qor:C:\\app\\pages\\index.html#top"},
      {u"qor:file:///C:/app/index.html", u"a.css", S_OK, "C:\\app\\a.css"},
      {u"qor:https://example.com/p/index.html", u"a.js", S_OK, "https://example.com/p/a.js"},
      {u"qor:C:\\app\\index.html", u"", INET_E_DEFAULT_ACTION, ""},
  };
  IClassFactory* factory = QORNewProtocolFactory();
  IInternetProtocolInfo* info = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IInternetProtocolInfo, reinterpret_cast<void**>(&info)), S_OK);
  factory->Release();
  for (const Case& c : cases) {
    WCHAR buffer[512] = {};
    DWORD length = 0;
    EXPECT_EQ(info->CombineUrl(c.base, c.relative, 0, buffer, 512, &length, 0), c.hr) << Ascii(c.relative);
    EXPECT_EQ(Ascii(buffer), c.result) << Ascii(c.relative);
    if (c.hr == S_OK) {
      EXPECT_EQ(length, std::strlen(c.result) + 1);
    }
  }
  WCHAR small[4] = {};
  DWORD length = 0;
  EXPECT_EQ(info->CombineUrl(u"qor:a.html", u"#x", 0, small, 4, &length, 0), S_FALSE);
  EXPECT_EQ(length, 10u + 2u + 3u);
  EXPECT_EQ(info->CombineUrl(u"qor:a.html", nullptr, 0, small, 4, &length, 0), INET_E_DEFAULT_ACTION);
  info->Release();
}

TEST(QorSecurityManager, ZonesIdsAndActions) {
  IInternetSecurityManager* m = QORNewSecurityManager();
  DWORD zone = 77;
  EXPECT_EQ(m->MapUrlToZone(u"QOR:C:\\app\\a.html", &zone, 0), S_OK);
  EXPECT_EQ(zone, URLZONE_LOCAL_MACHINE);
  // A qor: URL that wraps a web address keeps the web origin.
  for (const char16_t* url : {u"qor:https://example.com/", u"qor:www.example.com", u"http://example.com/"}) {
    EXPECT_EQ(m->MapUrlToZone(url, &zone, 0), INET_E_DEFAULT_ACTION) << Ascii(url);
  }
  BYTE id[16];
  std::memset(id, 0xAA, sizeof id);
  DWORD size = 15;
  EXPECT_EQ(m->GetSecurityId(u"qor:C:\\app\\a.html", id, &size, 0), INET_E_DEFAULT_ACTION);
  size = 16;
  EXPECT_EQ(m->GetSecurityId(u"qor:C:\\app\\a.html", id, &size, 0), S_OK);
  EXPECT_EQ(size, 9u);
  EXPECT_EQ(std::memcmp(id, "file:\0\0\0\0", 9), 0);
  size = 16;
  EXPECT_EQ(m->GetSecurityId(u"qor:https://example.com/", id, &size, 0), INET_E_DEFAULT_ACTION);
  const BYTE zeros[16] = {};
  EXPECT_EQ(std::memcmp(id, zeros, 16), 0);  // cleared all the same
  DWORD policy = 3;
  EXPECT_EQ(m->ProcessUrlAction(u"qor:C:\\a.html", 0x1400, reinterpret_cast<BYTE*>(&policy), 4, nullptr, 0, 0, 0),
            S_OK);
  EXPECT_EQ(policy, URLPOLICY_ALLOW);
  EXPECT_EQ(m->ProcessUrlAction(u"qor:C:\\a.html", 0x1400, reinterpret_cast<BYTE*>(&policy), 2, nullptr, 0, 0, 0),
            INET_E_DEFAULT_ACTION);
  EXPECT_EQ(m->SetSecuritySite(nullptr), INET_E_DEFAULT_ACTION);
  m->Release();
}

// End to end: a page's script file and a missing one load through the
// namespace the browser host registered.
TEST_F(QorProtocolTest, PageSubResourcesLoadThroughTheNamespace) {
  std::ofstream(dir_ + "/lib.js", std::ios::binary) << "var fromLib = 'lib';\n";
  HWND w = OpenPage("page",
                    WritePage("<html><script>var errors = '';"
                              "</script><script src=\"lib.js\"></script><script src=\"gone.js\"></script>"
                              "<script>var seen = fromLib;</script></html>"));
  ASSERT_NE(w, nullptr);
  // The missing script is an empty one: the page goes on behind it.
  EXPECT_EQ(Global(w, u"seen"), "lib");
  DestroyWindow(w);
}

}  // namespace qor_protocol_test
}  // namespace
