// Runs every tests/script/js/*.js file in a fresh realm. Globals: assert(cond,
// message), host (a recording native object with property x, method m and
// dual member d), hostLog() (the host's call log since the last read, one
// call a line).
#include "script/recording_dispatch.h"
#include "script/utf8_file.h"

#include <gtest/gtest.h>
#include <plat/ole.h>
#include <plat/script.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::vector<std::string> JsFiles() {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(QORHS_SCRIPT_JS_DIR))
    if (e.path().extension() == ".js") files.push_back(e.path().filename().string());
  // Directory order is unspecified. Sorting gives the tests the same order on each run.
  std::sort(files.begin(), files.end());
  return files;
}

class ScriptJs : public ::testing::TestWithParam<std::string> {};

TEST_P(ScriptJs, Passes) {
  // Binary mode keeps line endings as they are in the file, so the decoder gets the exact bytes.
  std::ifstream in(std::string(QORHS_SCRIPT_JS_DIR) + "/" + GetParam(), std::ios::binary);
  ASSERT_TRUE(in) << GetParam();
  std::stringstream text;
  text << in.rdbuf();

  RecordingDispatch host;
  host.Add(u"x", 1, kProp);
  host.Add(u"m", 2, kMethod);
  host.Add(u"d", 3, fdexPropCanGet | fdexPropCanCall);
  // Reading this property fails with the HRESULT set below, which gives scripts a native error to
  // catch.
  host.Add(u"bad", 4, kProp);
  host.members[u"bad"].getResult = DISP_E_MEMBERNOTFOUND;
  host.Add(u"boom", 5, kMethod);
  host.members[u"boom"].throwsNative = true;
  host.valueProps = fdexPropCanCall | fdexPropCanConstruct;
  int asserts = 0;
  FunctionDispatch assertFn([&](const std::vector<VARIANT*>& args, VARIANT*) {
    ++asserts;
    // Only a real boolean true passes. A truthy value such as 1 or a call without arguments counts
    // as a failure.
    const bool ok = !args.empty() && args[0]->vt == VT_BOOL && args[0]->boolVal;
    if (!ok) {
      std::string msg = args.size() > 1 ? Describe(*args[1]) : "";
      // The failure is not fatal and the call still returns S_OK, so the script runs on and later
      // assertions are checked too.
      ADD_FAILURE() << GetParam() << ": assertion failed: " << msg;
    }
    return S_OK;
  });
  FunctionDispatch logFn([&](const std::vector<VARIANT*>&, VARIANT* result) {
    std::u16string joined;
    for (const auto& line : host.log) {
      if (!joined.empty()) joined += u"\n";
      joined += std::u16string(line.begin(), line.end());
    }
    host.log.clear();
    result->vt = VT_BSTR;
    result->bstrVal = SysAllocStringLen(joined.data(), static_cast<UINT>(joined.size()));
    return S_OK;
  });
  // Declared after the native objects it holds, so it ends first.
  plat::script::ScriptRealm realm;
  // One variant lends all three objects to the realm in turn. It takes no reference of its own, so
  // it must not be cleared.
  VARIANT v;
  v.vt = VT_DISPATCH;
  v.pdispVal = &host;
  realm.SetGlobal(u"host", &v);
  v.pdispVal = &assertFn;
  realm.SetGlobal(u"assert", &v);
  v.pdispVal = &logFn;
  realm.SetGlobal(u"hostLog", &v);

  EXCEPINFO ei{};
  const HRESULT hr = realm.Eval(script_test::Utf8ToUtf16(text.str()), nullptr, &ei);
  if (hr == DISP_E_EXCEPTION) {
    ADD_FAILURE() << GetParam() << ": uncaught "
                  << Narrow(std::u16string(ei.bstrDescription, SysStringLen(ei.bstrDescription)));
    // The description belongs to the caller once Eval reports an exception.
    SysFreeString(ei.bstrDescription);
  }
  EXPECT_EQ(hr, S_OK);
  // Catches a script that ends without error but never reached an assert, which would otherwise
  // pass.
  EXPECT_GT(asserts, 0) << GetParam() << " asserted nothing";
}

INSTANTIATE_TEST_SUITE_P(Files, ScriptJs, ::testing::ValuesIn(JsFiles()),
                         [](const auto& info) {
                           // Drops the three characters of ".js". Test names allow only letters,
                           // digits and underscores, so "for-in.js" becomes "for_in". Two files
                           // that differ only in dash and underscore would clash.
                           std::string n = info.param.substr(0, info.param.size() - 3);
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
