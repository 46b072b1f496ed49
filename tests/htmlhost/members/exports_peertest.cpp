// The container program exports the entry plug-ins call script through, and
// only the entries of its export list.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "testing/needs.h"

namespace {

TEST(ProgramExports, PluginEntryIsExportedAlone) {
  QORHS_NEED_PROGRAMS("nm");
  std::string out;
  FILE* p = popen(("nm -D --defined-only '" + std::string(QORHS_PROGRAM) + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::array<char, 512> line{};
  while (fgets(line.data(), line.size(), p) != nullptr) out += line.data();
  EXPECT_EQ(pclose(p), 0);
  EXPECT_NE(out.find(" T QORPlugInInvokeSZInterface\n"), std::string::npos) << out;
  // Nothing else of the program's own code is exported.
  EXPECT_EQ(out.find("QORInvokeSZInterface"), std::string::npos);
  EXPECT_EQ(out.find("QORDeliverAPC"), std::string::npos);
}

}  // namespace
