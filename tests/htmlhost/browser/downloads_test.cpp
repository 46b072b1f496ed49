// Downloads without a network: the names script is offered (from the
// Content-Disposition header, made safe, or from the URL), the callback's
// interfaces and bind information, and the progress events' 250 ms spacing
// on the virtual clock.
#include "htmlhost/browser/downloads.h"
#include "tests/htmlhost/container_fixture.h"

#include <plat/testing/clock.h>
#include <plat/urlmon.h>

namespace {
namespace downloads_test {

TEST(DownloadName, TheDispositionNameLosesEverythingButItsLastPart) {
  const struct {
    const char* value;
    const char* name;
  } cases[] = {
      {"attachment; filename=\"report.pdf\"", "report.pdf"},
      {"attachment; filename=report.pdf", "report.pdf"},
      {"attachment;filename=report.pdf; size=3", "report.pdf"},
      {"attachment; FileName = \"spaced name.txt\"", "spaced name.txt"},
      {"attachment; filename=a%20b.txt", "a b.txt"},
      {"attachment; filename=\"../../etc/passwd\"", "passwd"},
      {"attachment; filename=\"..\\\\..\\\\boot.ini\"", "boot.ini"},
      {"attachment; filename=..%2F..%2Fetc%2Fpasswd", "passwd"},
      {"attachment; filename=\"C:evil.exe\"", "evil.exe"},
      {"attachment; filename=\"C:\\\\Windows\\\\evil.exe\"", "evil.exe"},
      {"attachment; filename=\"a\x01" "b.txt\"", "ab.txt"},
      // A drive prefix hidden behind a control character, a quote or another
      // prefix goes too.
      {"attachment; filename=\"\x05p:evil.exe\"", "evil.exe"},
      {"attachment; filename=\"'c:evil.exe'\"", "evil.exe"},
      {"attachment; filename=\"c:d:evil.exe\"", "evil.exe"},
      {"attachment; filename=\"..\"", ""},
      {"attachment; filename=\"dir/..\"", ""},
      {"attachment; filename*=UTF-8''a.txt", ""},
      {"attachment; myfilename=a.txt", ""},
      {"inline", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(DownloadNameFromDisposition(c.value), c.name);
  }
  const std::string longName = std::string(400, 'n') + ".pdf";
  const std::string cut = DownloadNameFromDisposition("attachment; filename=" + longName);
  EXPECT_EQ(cut.size(), 259u);
  EXPECT_EQ(cut.substr(cut.size() - 4), ".pdf");
}

TEST(DownloadName, LocationAndNameComeFromTheHeaderOrTheUrl) {
  const struct {
    const char16_t* url;
    const char* disposition;
    const char* location;
    const char* name;
  } cases[] = {
      // With a header name: scheme, host and path, without port or query.
      {u"http://127.0.0.1:8080/named/get?x=1", "attachment; filename=\"report.pdf\"", "http://127.0.0.1/named/get",
       "report.pdf"},
      // Without one: the URL's last part, and the URL up to its last slash.
      {u"http://127.0.0.1:8080/files/data.bin", "", "http://127.0.0.1:8080/files/", "data.bin"},
      {u"http://127.0.0.1/files/a%20b.bin?v=2", "", "http://127.0.0.1/files/", "a b.bin"},
      {u"http://127.0.0.1/files/x.bin", "attachment; filename=\"..\"", "http://127.0.0.1/files/", "x.bin"},
      // The URL's last part loses a drive prefix that a control character hid.
      {u"http://127.0.0.1/files/\x0Dp:at.c", "", "http://127.0.0.1/files/", "at.c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    const DownloadNaming n = NameDownload(c.url, c.disposition);
    EXPECT_EQ(n.location, c.location);
    EXPECT_EQ(n.name, c.name);
  }
}

TEST(DownloadCallback, InterfacesAndBindInformation) {
  IBindStatusCallback* callback = NewDownloadCallback(SharedHandle<QORBASECONTAINER>(), FALSE);
  const struct {
    const IID* iid;
    HRESULT hr;
  } asks[] = {{&IID_IUnknown, S_OK},          {&IID_IBindStatusCallback, S_OK}, {&IID_IAuthenticate, S_OK},
              {&IID_IServiceProvider, S_OK}, {&IID_IHttpNegotiate, E_NOINTERFACE}, {&IID_IDispatch, E_NOINTERFACE}};
  for (const auto& a : asks) {
    IUnknown* out = nullptr;
    EXPECT_EQ(callback->QueryInterface(*a.iid, reinterpret_cast<void**>(&out)), a.hr);
    EXPECT_EQ(out != nullptr, a.hr == S_OK);
    if (out != nullptr) out->Release();
  }
  EXPECT_EQ(callback->QueryInterface(IID_IUnknown, nullptr), E_INVALIDARG);

  IServiceProvider* services = nullptr;
  ASSERT_EQ(callback->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&services)), S_OK);
  IUnknown* negotiate = nullptr;
  EXPECT_EQ(services->QueryService(IID_IHttpNegotiate, IID_IHttpNegotiate, reinterpret_cast<void**>(&negotiate)),
            S_OK);
  ASSERT_NE(negotiate, nullptr);
  negotiate->Release();
  EXPECT_EQ(services->QueryService(IID_IHttpNegotiate, IID_IUnknown, reinterpret_cast<void**>(&negotiate)),
            E_NOINTERFACE);
  EXPECT_EQ(services->QueryService(IID_IUnknown, IID_IHttpNegotiate, reinterpret_cast<void**>(&negotiate)),
            E_NOINTERFACE);
  services->Release();

  DWORD flags = 0;
  BINDINFO info;
  info.dwBindVerb = 7;
  EXPECT_EQ(callback->GetBindInfo(nullptr, &info), E_INVALIDARG);
  EXPECT_EQ(callback->GetBindInfo(&flags, nullptr), E_INVALIDARG);
  BINDINFO empty;
  empty.cbSize = 0;
  EXPECT_EQ(callback->GetBindInfo(&flags, &empty), E_INVALIDARG);
  ASSERT_EQ(callback->GetBindInfo(&flags, &info), S_OK);
  EXPECT_EQ(flags, 0x893u);
  EXPECT_EQ(info.cbSize, sizeof(BINDINFO));
  EXPECT_EQ(info.dwBindVerb, BINDVERB_GET);
  EXPECT_EQ(callback->GetPriority(nullptr), E_NOTIMPL);
  EXPECT_EQ(callback->OnLowResource(0), E_NOTIMPL);
  EXPECT_EQ(callback->Release(), 0u);
}

class DownloadProgressTest : public BrowserContainerTest {};

TEST_F(DownloadProgressTest, ProgressEventsAreAtLeast250MillisecondsApart) {
  HWND w = Open(
      "<html><script>var seen = [];"
      "function QOROnDownloadingFile(a) { seen.push(a[1]); window.seenText = seen.join(','); }"
      "</script></html>");
  ASSERT_NE(w, nullptr);
  plat::testing::VirtualClock clock(0xFFFFFF00u);  // the tick count wraps on the way
  IBindStatusCallback* callback = NewDownloadCallback(GetWindowContainer(w), FALSE);
  const struct {
    uint64_t after;  // ms since the previous notification
    ULONG progress;
  } steps[] = {{0, 1}, {100, 2}, {300, 3}, {250, 4}, {1, 5}, {300, 6}};
  for (const auto& s : steps) {
    clock.Advance(s.after);
    EXPECT_EQ(callback->OnProgress(s.progress, 10, BINDSTATUS_DOWNLOADINGDATA, u"http://127.0.0.1/x"), S_OK);
  }
  Pump();
  // 100 ms after the first: dropped; 300 after: fires; 250 after that: not more than 250, dropped;
  // 1 later (251 since the last event): fires; 300 later: fires.
  EXPECT_EQ(Global(w, u"seenText"), "1,3,5,6");
  callback->Release();
  DestroyWindow(w);
}

}  // namespace downloads_test
}  // namespace
