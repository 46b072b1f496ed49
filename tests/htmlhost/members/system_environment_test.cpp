// QORGetEnvironmentData of a real container's QORHS object: the shape, the
// element types and the values under the version and identity hooks.
#include "tests/htmlhost/container_fixture.h"

#include "htmlhost/members/system_shell.h"
#include "script/qorhs.h"
#include "startup/globals.h"

#include <plat/codepage.h>
#include <plat/testing/system.h>

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>

namespace {
namespace system_environment_test {

// The kernel's total memory (MemTotal) in bytes.
uint64_t MemTotal() {
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);) {
    // rfind with start position 0 is a prefix test, and substr(9) drops the nine characters of the
    // label. stoull skips the blanks and stops at the unit, so "MemTotal:  2048 kB" gives 2048 *
    // 1024 = 2097152.
    if (line.rfind("MemTotal:", 0) == 0) return std::stoull(line.substr(9)) * 1024;
  }
  // Zero stands for no such line; the caller asserts a value above it before using it.
  return 0;
}

// Puts known paths and a known command line into the process-wide state that the environment data
// is read from, and restores them afterwards so that later tests in the same process see the
// earlier values.
class SystemEnvironmentTest : public BrowserContainerTest {
 protected:
  void SetUp() override {
    BrowserContainerTest::SetUp();
    QORInstallSystemShellMembers();
    QORHSProcessState* p = QORHSProcess();
    saved_ = *p;
    QORCopyText(p->loaderPath, sizeof p->loaderPath, "C:\\apps\\loader.html");
    // The blanks and tabs at both ends are deliberate: element 12 of the result is expected
    // without them, but with the inner quotes kept.
    QORCopyText(p->receivedCommandLine, sizeof p->receivedCommandLine, " \t\"C:\\apps\\app.exe\" go(1)  \t");
    QORCopyText(p->logPath, sizeof p->logPath, "C:\\apps\\app.log");
  }
  void TearDown() override {
    QORHSProcessState* p = QORHSProcess();
    // Restores just the three fields SetUp overwrote, not the whole structure, so other changes
    // made to the state meanwhile are left alone. A further field set in SetUp needs its own line
    // here.
    std::memcpy(p->loaderPath, saved_.loaderPath, sizeof p->loaderPath);
    std::memcpy(p->receivedCommandLine, saved_.receivedCommandLine, sizeof p->receivedCommandLine);
    std::memcpy(p->logPath, saved_.logPath, sizeof p->logPath);
    BrowserContainerTest::TearDown();
  }
  QORHSProcessState saved_{};
};

// Each element as "type:value" (VT number, then the text of the value).
std::vector<std::string> Elements(const VARIANT& array) {
  std::vector<std::string> out;
  // Any other type gives an empty list, which the callers' size checks then report.
  if (array.vt != (VT_ARRAY | VT_VARIANT)) return out;
  // These start as an empty range, so the loop does not run if the bounds cannot be read.
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(array.parray, 1, &lo);
  SafeArrayGetUBound(array.parray, 1, &hi);
  for (LONG i = lo; i <= hi; ++i) {
    VARIANT e;
    VariantInit(&e);
    // SafeArrayGetElement hands out a copy, strings included, which is why each element is cleared
    // at the end of its pass.
    SafeArrayGetElement(array.parray, &i, &e);
    std::ostringstream text;
    text << e.vt << ':';
    switch (e.vt) {
      case VT_I4: text << e.lVal; break;
      case VT_UI4: text << e.ulVal; break;
      case VT_BOOL: text << (e.boolVal ? "true" : "false"); break;
      case VT_BSTR: text << Narrow(e.bstrVal); break;
      // An unexpected type still adds an entry, so the later positions do not shift and the
      // mismatch shows its type number.
      default: text << '?'; break;
    }
    out.push_back(text.str());
    VariantClear(&e);
  }
  return out;
}

TEST_F(SystemEnvironmentTest, ShapeTypesAndValues) {
  // The three scoped overrides must be in place before the member is called, and they last until
  // the test ends.
  plat::testing::ScopedVersion version(6, 1, 7601);
  plat::testing::ScopedVersionDetails details(1, 0x100, 1, "Service Pack 1");
  plat::testing::ScopedIdentity identity("alice", "HOST7", true);
  HWND w = Open("<html></html>");
  ASSERT_NE(w, nullptr);
  CQORDispatchEx* object = QORHSCreateObject(GetBrowserControlWindow(w));
  ASSERT_NE(object, nullptr);
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(Call(object, DISPID_QORHS_GETENVIRONMENTDATA, {}, DISPATCH_METHOD, &result), S_OK);
  std::vector<std::string> got = Elements(result);
  VariantClear(&result);
  ASSERT_EQ(got.size(), 28u);
  // The executable's own path: only its file name is fixed here.
  EXPECT_NE(got[10].find("tests_htmlhost"), std::string::npos) << got[10];
  // Once checked, the varying path is replaced by a fixed text so that the whole list can be
  // compared in one step.
  got[10] = "8:(executable)";
  const uint64_t memory = MemTotal();
  ASSERT_GT(memory, 0u);
  // The prefixes are VARIANT types: 3 is VT_I4, 8 VT_BSTR, 11 VT_BOOL and 19 VT_UI4. Memory is
  // capped because its element holds 32 bits: 8 GiB is expected as 4294967295, while 2 GiB stays
  // 2147483648.
  const std::vector<std::string> expected = {
      "3:0",
      "19:6", "19:1", "19:7601", "19:2",
      "8:Service Pack 1",
      "19:0", "19:3", "19:7", "19:132",
      "8:(executable)",
      "8:C:\\apps\\loader.html",
      "8:\"C:\\apps\\app.exe\" go(1)",
      "8:C:\\apps\\app.log",
      "3:2", "3:5", "3:0",
      "8:alice", "8:HOST7",
      "8:alice", "8:HOST7",
      "11:true",
      "19:9", "19:" + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)),
      "19:" + std::to_string(memory > 0xFFFFFFFFull ? 0xFFFFFFFFull : memory),
      "8:" + std::to_string(GetACP()),
      "8:9, 1", "8:9, 1",
  };
  EXPECT_EQ(got, expected);
  // No arguments are taken.
  VARIANT one;
  VariantInit(&one);
  one.vt = VT_I4;
  EXPECT_EQ(Call(object, DISPID_QORHS_GETENVIRONMENTDATA, {one}, DISPATCH_METHOD, &result), DISP_E_BADPARAMCOUNT);
  object->Release();
  DestroyWindow(w);
}

// Takes the script route, where VBArray unpacks the result. Indexes 17, 18 and 21 are the user,
// host and boolean positions of the full list above, here with the opposite boolean.
TEST_F(SystemEnvironmentTest, PageScriptReadsIt) {
  plat::testing::ScopedIdentity identity("bob", "HOST8", false);
  HWND w = Open(
      "<html><script>\n"
      "var a = new VBArray(external.QORGetEnvironmentData()).toArray();\n"
      "var trace = [a.length, a[0], a[17], a[18], a[21]].join(',');\n"
      "</script></html>");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Global(w, u"trace"), "28,0,bob,HOST8,false");
  DestroyWindow(w);
}

// A window without the native interface still answers it.
TEST_F(SystemEnvironmentTest, AnsweredWithoutTheApiFlag) {
  HWND w = Open("<html></html>", WB_MAINWINDOW);
  ASSERT_NE(w, nullptr);
  CQORDispatchEx* object = QORHSCreateObject(GetBrowserControlWindow(w));
  ASSERT_NE(object, nullptr);
  BSTR name = SysAllocString(u"QORGetEnvironmentData");
  DISPID id = 0;
  // The id comes from a lookup by name and is then used for the call, so both steps are covered
  // for this kind of window.
  EXPECT_EQ(object->GetDispID(name, fdexNameCaseSensitive, &id), S_OK);
  SysFreeString(name);
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(Call(object, id, {}, DISPATCH_METHOD, &result), S_OK);
  EXPECT_EQ(Elements(result).size(), 28u);
  VariantClear(&result);
  object->Release();
  DestroyWindow(w);
}

}  // namespace system_environment_test
}  // namespace
