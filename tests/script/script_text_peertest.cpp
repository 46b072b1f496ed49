// Text leaving the script engine as a BSTR has exactly the UTF-16LE bytes
// python3 produces for the same string (lone surrogates kept with
// 'surrogatepass').
#include <gtest/gtest.h>
#include <plat/ole.h>
#include <plat/script.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> PythonUtf16(const std::string& pyLiteral) {
  const std::string cmd = "timeout 20 python3 -c \"import sys; sys.stdout.buffer.write(" + pyLiteral +
                          ".encode('utf-16-le', 'surrogatepass'))\"";
  std::vector<unsigned char> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  int c;
  while ((c = std::fgetc(p)) != EOF) out.push_back(static_cast<unsigned char>(c));
  pclose(p);
  return out;
}

TEST(ScriptTextPeer, BstrBytesEqualPythonUtf16le) {
  plat::script::ScriptRealm realm;
  // Script literal, the same text as a python literal.
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"'plain'", "'plain'"},
      {u"'\\u00e9\\u4e2d'", "'\\u00e9\\u4e2d'"},
      {u"'\\ud83d\\ude00'", "'\\U0001F600'"},
      {u"'\U0001F600'", "'\\U0001F600'"},
      {u"'a\\ud800b'", "'a\\ud800b'"},
      {u"'\\udc00'", "'\\udc00'"},
      {u"'x\\u0000y'", "'x\\x00y'"},
  };
  for (const auto& [js, py] : cases) {
    VARIANT r;
    ASSERT_EQ(realm.Eval(js, &r, nullptr), S_OK) << py;
    ASSERT_EQ(r.vt, VT_BSTR);
    const auto* bytes = reinterpret_cast<const unsigned char*>(r.bstrVal);
    const std::vector<unsigned char> ours(bytes, bytes + SysStringByteLen(r.bstrVal));
    VariantClear(&r);
    const std::vector<unsigned char> theirs = PythonUtf16(py);
    ASSERT_FALSE(theirs.empty()) << py;
    EXPECT_EQ(ours, theirs) << py;
  }
}

}  // namespace
