// INI files, text members and macros as page script of a real container
// uses them.
#include "tests/htmlhost/container_fixture.h"

#include <fstream>
#include <sstream>

namespace {

using TextMembersPageTest = BrowserContainerTest;

TEST_F(TextMembersPageTest, IniFileObjectFromScript) {
  const std::string ini = dir_ + "/app.ini";
  // Binary mode keeps the line ends exact for the byte comparison at the end.
  std::ofstream(ini, std::ios::binary) << "[Main]\r\na=1\r\n";
  HWND w = Open(
      "<html><QOR:Initialize /><script>\n"
      "var r = [];\n"
      "var f = new QORINIFile('" + ini + "');\n"
      "r.push(f.Success, f.Get('main', 'A', 'd').Value, f.Get('Main', 'x', 'd').Value, f.Get('Main', 'x', 'd').Success);\n"
      "r.push(f.Set('Main', 'x', 'new').Success, f.Get('Main', 'x', 'd').Value);\n"
      "r.push(f.Delete('Main', 'a').Success, f.Get('Main', 'a', 'gone').Value);\n"
      "try { f.Get('Main'); r.push('called'); } catch (e) { r.push(e.number); }\n"
      "try { new QORINIFile(); r.push('made'); } catch (e) { r.push(e.number); }\n"
      "var trace = r.join(',');\n"
      "</script></html>");
  ASSERT_NE(w, nullptr);
  // Section and key names match in any case: 'main' and 'A' find a=1. A missing key gives the
  // default, with Success false. Too few arguments, to Get or to the constructor, throw
  // DISP_E_BADPARAMCOUNT.
  EXPECT_EQ(Global(w, u"trace"), "true,1,d,false,true,new,true,gone,-2147352562,-2147352562");
  // The file is read while the page is still open, so Set and Delete must have reached the disk
  // without waiting for the object to go away.
  std::ifstream in(ini, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "[Main]\r\nx=new\r\n");
  DestroyWindow(w);
}

TEST_F(TextMembersPageTest, TextMembersAndMacrosFromScript) {
  HWND w = Open(
      "<html><script>\n"
      "function items(a) { return a === undefined ? [] : new VBArray(a).toArray(); }\n"
      "var r = [];\n"
      "r.push(items(external.QORSplit('a,b,,d', ',', false, '')).join('|'));\n"
      "var rows = items(external.QORSplit('x,\"y,z\"\\r\\n1,2', ',', true, 'ascsv'));\n"
      "r.push(rows[0], items(rows[1]).join('|'), items(rows[2]).join('|'));\n"
      "r.push(items(external.QORMD5('abc'))[1]);\n"
      "var c = items(external.QOREncryptBuffer('secret', 'pw', 0))[1];\n"
      "r.push(c.length, items(external.QORDecryptBuffer(c, 'pw', 0))[1]);\n"
      "r.push(external.QORRegisterMacro('%pagemacro%', 'macro value'));\n"
      "r.push(items(external.QORProcessMacro('[%pagemacro%]'))[1]);\n"
      "r.push(items(external.QORGetBits(171, 4, 1))[1], items(external.QORSetBits(0, 2, 1, 3))[1]);\n"
      "try { external.QORGetBits(1); r.push('called'); } catch (e) { r.push(e.number); }\n"
      "var trace = r.join(',');\n"
      "</script></html>");
  ASSERT_NE(w, nullptr);
  // The first item of each answer array is the error code, hence "0|a|b||d" with the empty field
  // kept. The quoted comma stays inside "y,z". The encrypted text has 12 characters for the 6 of
  // 'secret'. 171 is binary 10101011, whose upper four bits are 10; writing 3 at bit 2 of 0 gives
  // 12.
  EXPECT_EQ(Global(w, u"trace"),
            "0|a|b||d,0,x|y,z,1|2,900150983cd24fb0d6963f7d28e17f72,12,secret,0,[macro value],10,12,-2147352562");
  SetMacroVariable("-%pagemacro%", "");
  DestroyWindow(w);
}

}  // namespace
