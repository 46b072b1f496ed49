// One key normalisation for virtual files: every form of a location that
// names a stored entry finds it, through the table and the file helpers.
#include "package/vfsfile.h"
#include "package/vfstable.h"

#include <gtest/gtest.h>

namespace {

TEST(VFSKeyForms, EveryFormFindsTheStoredEntry) {
  QORVFSTable* table = QORVirtualFiles();
  ASSERT_TRUE(table->Put("C:\\keyforms\\dir\\page.html", "<html></html>", 13));
  const char* forms[] = {
      "C:\\keyforms\\dir\\page.html",        "qor:C:\\keyforms\\dir\\page.html",
      "QOR:C:/keyforms/dir/page.html",       "file:///C:/keyforms/dir/page.html",
      "qor:file:///C:/keyforms/dir/page.html", "C:\\keyforms\\dir\\sub\\..\\page.html",
      "qor:C:\\keyforms\\.\\dir\\page.html",
  };
  for (const char* form : forms) {
    EXPECT_TRUE(table->Contains(form)) << form;
    EXPECT_TRUE(QORHSVFSEntryExists(form)) << form;
  }
  EXPECT_FALSE(table->Contains("C:\\keyforms\\dir\\other.html"));
  EXPECT_FALSE(QORHSVFSEntryExists("qor:C:\\keyforms\\page.html"));
  table->Clear();
}

}  // namespace
