// Signing an executable and writing a package into it, with every allocation
// (then every later one, as on exhaustion) and every file call failing in turn: the executable stays as it was and no
// temporary copy is left beside it; a reported success carries a valid
// signature.
#include <gtest/gtest.h>
#include <plat/module.h>
#include <plat/resource.h>
#include <plat/testing/clock.h>
#include <plat/testing/files.h>
#include <plat/testing/resource.h>
#include <plat/version.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/log.h"
#include "startup/brand.h"
#include "startup/globals.h"
#include "startup/loaderpage.h"
#include "package/package.h"
#include "startup/settings.h"
#include "startup/signature.h"
#include "testing/fault_loop.h"

namespace fs = std::filesystem;

namespace signing_faults_test {

std::vector<uint8_t> VersionBlock() {
  VS_FIXEDFILEINFO f{};
  f.dwSignature = VS_FFI_SIGNATURE;
  f.dwStrucVersion = VS_FFI_STRUCVERSION;
  f.dwFileVersionMS = 0x00030007;
  f.dwFileVersionLS = 0x00840000;
  return plat::ver::MakeBlock(f, "040904B0", {{"FileVersion", "3.7.132.0"}, {"ProductName", "QORHS"}}, 64);
}

class SigningFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qorhs_sigfault_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exe_ = (dir_ / "app.exe").string();
    ASSERT_TRUE(plat::testing::MakeFixtureExecutable(
        exe_, {{"#16", "#1", 0, VersionBlock()}, {"#14", "QORHS_MAIN", 0, {0, 0, 1, 0, 0, 0}}}));
    original_ = qorhs_testing::fault_detail::FileState(exe_);
    std::ofstream(dir_ / "load.js", std::ios::binary) << "run(1234);";
    clock_.set_sleep_advances(true);  // retries of failing updates take no real time
    previousSink_ = SetLogSink([](const char*, void*) {}, nullptr, &previousContext_);
    // Lines held for a log file that never opens would count as leaked blocks.
    LogGlobalFree();
    ResetSettings();
    QORHSResetProcess();
    ResetLoaderMemoryPages();
    QORHSInstallSignatureHooks();
    descriptor_.Init();
    SettingsSetText(descriptor_.settings(), sigfield::kName, sigfield::kNameSize, "My App");
    SettingsSetText(descriptor_.settings(), sigfield::kVersion, sigfield::kVersionSize, "1.2.3.4");
  }
  void TearDown() override {
    SetLogSink(previousSink_, previousContext_);
    ResetSettings();
    QORHSResetProcess();
    fs::remove_all(dir_);
  }
  void Restore() {
    std::ofstream f(exe_, std::ios::binary | std::ios::trunc);
    f << original_;
  }
  bool Signed(LONG kind) {
    QORHSSignatureRecord record;
    return QORHSGetSignature(exe_.c_str(), &record, nullptr, nullptr) && record.kind() == kind;
  }
  qorhs_testing::FaultCase Case() {
    qorhs_testing::FaultCase c;
    c.setup = [this] { Restore(); };
    c.unchangedFiles = {exe_};
    c.unchangedFolders = {dir_.string()};
    c.pathPattern = dir_.string() + "/*";
    c.countHandles = true;
    c.countFromSetup = true;
    return c;
  }

  fs::path dir_;
  std::string exe_, original_;
  plat::testing::VirtualClock clock_{1000};
  LogSink previousSink_ = nullptr;
  void* previousContext_ = nullptr;
  QORHSSignatureRecord descriptor_;
};

TEST_F(SigningFaults, SignWithAndWithoutAttachment) {
  for (bool script : {false, true}) {
    SCOPED_TRACE(script ? "script attachment" : "marker block");
    const std::string attachment = (dir_ / "load.js").string();
    qorhs_testing::FaultCase c = Case();
    c.run = [&] { return QORHSSign(exe_.c_str(), nullptr, &descriptor_, script ? attachment.c_str() : nullptr, 0, 0); };
    c.verify = [&] { return Signed(script ? 1 : 0) || (Signed(0) && !script); };
    qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
    EXPECT_EQ(r.fileCalls["move"], 1);  // one new copy of the executable
    if (script) {
      EXPECT_GT(r.reportedFailure, 0);  // the attachment could not be opened or read
    }
    std::printf("signing (%s): %d file calls, %d failure points\n", script ? "script" : "marker", r.TotalFileCalls(),
                r.attempts);
  }
}

TEST_F(SigningFaults, UpdateEndsWholeOrNotAtAll) {
  qorhs_testing::FaultCase c = Case();
  c.run = [&] {
    HANDLE h = BeginUpdateResourceA(exe_.c_str(), FALSE);
    if (!h) return false;
    if (UpdateResourceA(h, RT_MANIFEST, MAKEINTRESOURCEA(1), 0, const_cast<char*>("<m/>"), 4) &&
        EndUpdateResourceExt(h))
      return true;
    EndUpdateResourceA(h, TRUE);
    return false;
  };
  qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
  EXPECT_GT(r.attempts, 0);  // a single failed write is retried and succeeds
  // Failures that last through every attempt leave the executable as it was.
  Restore();
  HANDLE h = BeginUpdateResourceA(exe_.c_str(), FALSE);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(UpdateResourceA(h, RT_MANIFEST, MAKEINTRESOURCEA(1), 0, const_cast<char*>("<m/>"), 4));
  {
    plat::testing::InjectUpdateFault fault(ERROR_SHARING_VIOLATION, 5);
    EXPECT_FALSE(EndUpdateResourceExt(h));
  }
  EXPECT_TRUE(qorhs_testing::fault_detail::FileState(exe_) == original_);
  EXPECT_FALSE(EndUpdateResourceA(h, TRUE));  // the failed update was dropped
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Branding the executable (version texts, manifest, icon group): each either
// ends whole or leaves the executable as it was, with nothing leaked.
TEST_F(SigningFaults, BrandingEndsWholeOrNotAtAll) {
  // An icon file of two images for the group.
  std::vector<uint8_t> ico = {0, 0, 1, 0, 2, 0};
  const uint32_t sizes[2] = {40, 70};
  uint32_t offset = 6 + 16 * 2;
  for (int i = 0; i < 2; ++i) {
    uint8_t e[16] = {static_cast<uint8_t>(16 * (i + 1)), static_cast<uint8_t>(16 * (i + 1)), 0, 0, 1, 0, 32, 0};
    for (int k = 0; k < 4; ++k) e[8 + k] = static_cast<uint8_t>(sizes[i] >> (8 * k));
    for (int k = 0; k < 4; ++k) e[12 + k] = static_cast<uint8_t>(offset >> (8 * k));
    offset += sizes[i];
    ico.insert(ico.end(), e, e + 16);
  }
  ico.insert(ico.end(), 40, 'a');
  ico.insert(ico.end(), 70, 'b');
  const std::string icon = (dir_ / "new.ico").string();
  std::ofstream(icon, std::ios::binary).write(reinterpret_cast<const char*>(ico.data()),
                                              static_cast<std::streamsize>(ico.size()));
  const std::string manifest = "<assembly manifestVersion=\"1.0\"/>";
  struct Step {
    const char* name;
    std::function<bool()> run;
  };
  const Step steps[] = {
      {"version", [&] { return QORHSChangeVersion(exe_.c_str(), descriptor_.settings(), nullptr) != 0; }},
      {"manifest",
       [&] { return QORHSEmbedManifest(exe_.c_str(), manifest.c_str(), static_cast<DWORD>(manifest.size())) != 0; }},
      {"icon", [&] { return QORHSChangeIcon(icon.c_str(), exe_.c_str()) != 0; }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    qorhs_testing::FaultCase c = Case();
    c.run = step.run;
    qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
    EXPECT_GT(r.attempts, 0);
    std::printf("branding (%s): %d file calls, %d failure points\n", step.name, r.TotalFileCalls(), r.attempts);
  }
}

// A package attached to the executable: opening it, and closing it changed,
// which signs the executable anew with the package's image.
class AttachedPackageFaults : public SigningFaults {
 protected:
  void SetUp() override {
    SigningFaults::SetUp();
    SettingsSetText(descriptor_.settings(), sigfield::kPassword, sigfield::kPasswordSize, "copy");
    descriptor_.setFlags(kSigFlagEnciphered);
    QORPackageFile* source =
        QORPackageCreate(QORPKG_COMPRESS, (dir_ / "app.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "copy");
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(QORPackageAddData(source, "\\index.htm", "1", "hello", 5));
    DWORD size = 0;
    BYTE* image = QORPackageBuildImage(source, &size);
    ASSERT_NE(image, nullptr);
    ASSERT_TRUE(QORHSSign(exe_.c_str(), nullptr, &descriptor_, image, size, 0));
    HeapFree(GetProcessHeap(), 0, image);
    QORPackageFile::Delete(source);
    original_ = qorhs_testing::fault_detail::FileState(exe_);
  }
  // The attached package's plain body size, or 0 when it does not open.
  DWORD AttachedSize() {
    QORPackageFile* p = QORPackageOpen(exe_.c_str(), "copy", nullptr, 0);
    DWORD size = p ? p->size : 0;
    QORPackageFile::Delete(p);
    return size;
  }
};

TEST_F(AttachedPackageFaults, OpeningFailsCleanly) {
  const DWORD size = AttachedSize();
  ASSERT_GT(size, 0u);
  QORPackageFile* p = nullptr;
  qorhs_testing::FaultCase c = Case();
  c.run = [&] {
    p = QORPackageOpen(exe_.c_str(), "copy", nullptr, 0);
    return p != nullptr;
  };
  c.verify = [&] { return p->size == size && p->header.itemCount == 1; };
  c.teardown = [&] {
    QORPackageFile::Delete(p);
    p = nullptr;
  };
  qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
  EXPECT_GT(r.reportedFailure, 0);
  std::printf("attached package open: %d file calls, %d failure points\n", r.TotalFileCalls(), r.attempts);
}

TEST_F(AttachedPackageFaults, ClosingIntoTheExecutableEndsWholeOrNotAtAll) {
  const DWORD size = AttachedSize();
  ASSERT_GT(size, 0u);
  QORPackageFile* p = nullptr;
  DWORD changed = 0;
  qorhs_testing::FaultCase c = Case();
  c.setup = [&] {
    Restore();
    p = QORPackageOpen(exe_.c_str(), "copy", nullptr, 0);
    QORPackageAddData(p, "\\more.txt", "1", "more", 4);
    changed = p->size;
  };
  c.run = [&] { return QORPackageClose(p, nullptr, 0) != 0; };
  c.verify = [&] { return AttachedSize() == changed && Signed(1); };
  c.teardown = [&] {
    QORPackageFile::Delete(p);
    p = nullptr;
  };
  qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
  EXPECT_EQ(r.fileCalls["move"], 1);  // one new copy of the executable
  EXPECT_GT(r.reportedFailure, 0);
  std::printf("attached package close: %d file calls, %d failure points\n", r.TotalFileCalls(), r.attempts);
}

}  // namespace signing_faults_test
