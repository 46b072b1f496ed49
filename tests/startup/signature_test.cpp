// Signing executables and the start-up check of the signature resource.
#include "startup/signature.h"

#include "core/crypto_key.h"
#include "core/log.h"
#include "startup/brand.h"
#include "startup/globals.h"
#include "startup/loaderpage.h"
#include "package/package.h"
#include "package/packagekey.h"
#include "startup/settings.h"

#include <plat/heap.h>
#include <plat/module.h>
#include <plat/resource.h>
#include <plat/testing/clock.h>
#include <plat/testing/files.h>
#include <plat/testing/resource.h>
#include <plat/version.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Collects log lines for as long as it lives and then puts the earlier sink back. The logger holds
// this object's address as its context, so it must not be copied or moved, and nested captures
// have to end in reverse order.
struct LogCapture {
  std::vector<std::string> lines;
  LogSink previous;
  void* previousContext = nullptr;
  LogCapture() {
    // The lambda captures nothing, which lets it convert to a plain function pointer. The object
    // reaches it through the context argument.
    previous = SetLogSink([](const char* line, void* c) { static_cast<LogCapture*>(c)->lines.emplace_back(line); },
                          this, &previousContext);
  }
  ~LogCapture() { SetLogSink(previous, previousContext); }
  // Counts lines that contain the text, not occurrences: a line holding it twice adds one.
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  bool Has(const std::string& text) const { return Count(text) > 0; }
};

std::vector<uint8_t> VersionBlock() {
  VS_FIXEDFILEINFO f{};
  f.dwSignature = VS_FFI_SIGNATURE;
  f.dwStrucVersion = VS_FFI_STRUCVERSION;
  f.dwFileVersionMS = 0x00030007;
  f.dwFileVersionLS = 0x00840000;
  return plat::ver::MakeBlock(f, "040904B0",
                              {{"CompanyName", "Qorhs"},
                               {"FileDescription", "QORHS"},
                               {"FileVersion", "3.7.132.0"},
                               {"InternalName", "qorhs"},
                               {"ProductName", "QORHS"},
                               {"ProductVersion", "3.7.132.0"}},
                              64);
}

// The stream closes on return, so callers can sign the file straight away. Binary mode keeps the
// byte counts that the padding checks rely on.
void WriteAll(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

// Each test signs a small executable of its own and then examines it in three ways: the raw
// resource through Resource, the decoded record through QORHSGetSignature, and the start-up result
// through Check. Check leaves its outcome in process-wide state, so a test that calls it
// repeatedly resets the process in between when an earlier success could show through. PutResource
// changes stored bytes without signing again.
class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart. The folder is removed first in case an
    // earlier process with the same id left one.
    dir = fs::temp_directory_path() / ("qorhs_sig_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    exe = (dir / "app.exe").string();
    // Type 16 is the version resource and type 14 an icon group, here a header with no entries.
    // Signing also changes the version, so the fixture needs a version block to change.
    ASSERT_TRUE(plat::testing::MakeFixtureExecutable(exe, {{"#16", "#1", 0, VersionBlock()},
                                                           {"#14", "QORHS_MAIN", 0, {0, 0, 1, 0, 0, 0}}}));
    // Sleeping moves the virtual clock forward, so the retry delays cost no real time.
    clock.set_sleep_advances(true);
    ResetSettings();
    QORHSResetProcess();
    ResetLoaderMemoryPages();
    QORHSInstallSignatureHooks();
    // Init comes before the fields are set. Tests then override only what they need, and a test
    // without an attachment relies on the loader path given here.
    descriptor.Init();
    SettingsSetText(descriptor.settings(), sigfield::kName, sigfield::kNameSize, "My App");
    SettingsSetText(descriptor.settings(), sigfield::kVersion, sigfield::kVersionSize, "1.2.3.4");
    SettingsSetText(descriptor.settings(), sigfield::kLoader, sigfield::kLoaderSize, "C:\\app\\loader.htm");
    SettingsSetText(descriptor.settings(), sigfield::kPublisherName, sigfield::kPublisherNameSize, "Publisher");
  }
  void TearDown() override {
    // The application package is a process-wide pointer, so it is cleared even when a test stops
    // early.
    QORSetApplicationPackage(nullptr);
    ResetSettings();
    QORHSResetProcess();
    fs::remove_all(dir);
  }

  // The raw signature resource of the fixture.
  std::vector<uint8_t> Resource() {
    // Maps the file as data only, so none of its code runs.
    HMODULE m = LoadLibraryExA(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    HRSRC r = FindResourceA(m, "IDR_QORHSBASE", "QORSIGNATURE");
    std::vector<uint8_t> out;
    // Without a signature resource the result stays empty, which tests read as size 0.
    if (r) {
      const uint8_t* p = static_cast<const uint8_t*>(LockResource(LoadResource(m, r)));
      // The bytes are copied out because the pointer belongs to the mapping that FreeLibrary ends.
      out.assign(p, p + SizeofResource(m, r));
    }
    FreeLibrary(m);
    return out;
  }
  // Writes the bytes exactly as given, past QORHSSign, so the stored seal is not renewed. This is
  // how tests produce damaged signatures. An ASSERT in here returns from this helper only, not
  // from the test that called it.
  void PutResource(const std::vector<uint8_t>& data) {
    // FALSE keeps the existing resources, so the version and icon entries survive the update.
    HANDLE h = BeginUpdateResourceA(exe.c_str(), FALSE);
    ASSERT_TRUE(UpdateResourceA(h, "QORSIGNATURE", "IDR_QORHSBASE", 0, const_cast<uint8_t*>(data.data()),
                                static_cast<DWORD>(data.size())));
    ASSERT_TRUE(EndUpdateResourceA(h, FALSE));
  }

  // The start-up check examines the running module, so the module path is pointed at the fixture
  // for the length of the call.
  BOOL Check() {
    plat::testing::ScopedModulePath path(exe);
    return QORHSCheckSignature();
  }

  plat::testing::VirtualClock clock;
  fs::path dir;
  std::string exe;
  QORHSSignatureRecord descriptor;
};

TEST_F(SignatureTest, NoAttachmentGivesMarkerBlockAndRecord) {
  ASSERT_TRUE(QORHSSign(exe.c_str(), nullptr, &descriptor, nullptr, 0, 0));
  std::vector<uint8_t> res = Resource();
  // Without an attachment the resource is the marker block followed by the record, 82089 bytes
  // together. Other tests add the padded attachment length to this number.
  ASSERT_EQ(res.size(), 82089u);
  QORHSSignatureRecord record;
  ASSERT_TRUE(QORHSGetSignature(exe.c_str(), &record, nullptr, nullptr));
  EXPECT_EQ(record.kind(), 0);
  EXPECT_EQ(record.attachmentLength(), 0);
  EXPECT_EQ(record.flags(), kSigFlagMarkerBlock);
  EXPECT_STREQ(SettingsText(record.settings(), sigfield::kName), "My App");
  // The settings are stored enciphered, the first 64 bytes plain.
  std::vector<uint8_t> stored(res.end() - kSignatureRecordSize, res.end());
  EXPECT_EQ(std::memcmp(stored.data(), kSignatureMarker, 44), 0);
  // A result equal to end() means the name was not found in readable form. The minus one leaves
  // out the literal's terminating zero, which would make the search narrower than intended.
  EXPECT_EQ(std::search(stored.begin(), stored.end(), std::begin("My App"), std::end("My App") - 1), stored.end());
  // The marker block is enciphered but for its last byte.
  EXPECT_NE(std::memcmp(res.data(), kSignatureMarker, 44), 0);

  // Kind 0: an external loader, started as signed.
  LogCapture log;
  EXPECT_TRUE(Check());
  EXPECT_TRUE(QORHSProcess()->signedBuild);
  EXPECT_STREQ(ApplicationSettings()->loader, "C:\\app\\loader.htm");
  EXPECT_TRUE(log.Has("Signed for External Loader \"C:\\app\\loader.htm\""));
}

TEST_F(SignatureTest, ScriptAttachmentIsPaddedAndBecomesALoaderPage) {
  fs::path script = dir / "load.js";
  WriteAll(script, "run(1234);");  // 10 bytes
  // A size of 0 means the attachment argument is a file path. The package tests pass a memory
  // image with its size instead.
  ASSERT_TRUE(QORHSSign(exe.c_str(), nullptr, &descriptor, script.c_str(), 0, 0));
  std::vector<uint8_t> res = Resource();
  ASSERT_EQ(res.size(), 16u + 82089u);
  EXPECT_EQ(std::string(res.begin(), res.begin() + 10), "run(1234);");
  // The attachment is filled up to a multiple of eight, and each pad byte holds the number of pad
  // bytes: 10 bytes of script take 6 bytes of value 6, giving 16.
  for (int i = 10; i < 16; ++i) EXPECT_EQ(res[i], 6);
  QORHSSignatureRecord record;
  ASSERT_TRUE(QORHSGetSignature(exe.c_str(), &record, nullptr, nullptr));
  EXPECT_EQ(record.kind(), 1);
  EXPECT_EQ(record.attachmentKind(), kAttachScript);
  // The stored length includes the padding. The real length is 16 minus the last byte's value 6,
  // which is 10.
  EXPECT_EQ(record.attachmentLength(), 16);

  ASSERT_TRUE(Check());
  EXPECT_TRUE(QORHSProcess()->signedBuild);
  DWORD length = 0;
  // The loader setting now names a page held in memory. The caller owns the returned buffer and
  // frees it, and its size comes back in length.
  char* page = FindLoaderMemoryPage(ApplicationSettings()->loader, &length);
  ASSERT_NE(page, nullptr);
  std::string text(page, length);
  HeapFree(GetProcessHeap(), 0, page);
  EXPECT_NE(text.find("<title>My App</title>"), std::string::npos);
  // The script is wrapped in a generated page. The closing brace follows directly after the
  // script's text, which shows that the pad bytes were removed.
  EXPECT_NE(text.find("type=\"text/javascript\">\r\n\r\nQORLOADER: {\r\nrun(1234);\r\n}\r\n\r\n</script></body></html>"),
            std::string::npos);
}

TEST_F(SignatureTest, EncipheredPageAttachmentWithPassword) {
  SettingsSetText(descriptor.settings(), sigfield::kPassword, sigfield::kPasswordSize, "secret");
  // The flag in the descriptor asks QORHSSign to encipher the attachment, so it must be set before
  // signing.
  descriptor.setFlags(kSigFlagEnciphered);
  // The upper-case extension is deliberate input: the attachment type is recognised regardless of
  // case.
  fs::path page = dir / "start.HTML";
  const std::string html = "<html><body>start page</body></html>";  // 36 bytes: 4 padding
  WriteAll(page, html);
  ASSERT_TRUE(QORHSSign(exe.c_str(), nullptr, &descriptor, page.c_str(), 0, 0));
  std::vector<uint8_t> res = Resource();
  ASSERT_EQ(res.size(), 40u + 82089u);
  EXPECT_EQ(std::search(res.begin(), res.end(), html.begin(), html.end()), res.end());  // not in the clear
  ASSERT_TRUE(Check());
  DWORD length = 0;
  char* text = FindLoaderMemoryPage(ApplicationSettings()->loader, &length);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text, length), html);
  HeapFree(GetProcessHeap(), 0, text);
  // The password travels inside the record, and the check copies it into the package settings.
  EXPECT_STREQ(QORHSPackageSettings()->password, "secret");
}

TEST_F(SignatureTest, PackageAttachmentOpensFromTheExecutable) {
  SettingsSetText(descriptor.settings(), sigfield::kPassword, sigfield::kPasswordSize, "copy");
  descriptor.setFlags(kSigFlagEnciphered);
  // The package password is the same as the one in the descriptor, and the same again is given to
  // QORPackageOpen.
  QORPackageFile* source = QORPackageCreate(QORPKG_COMPRESS, (dir / "app.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "copy");
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(QORPackageAddData(source, "\\index.htm", "1", "hello", 5));
  DWORD size = 0;
  BYTE* image = QORPackageBuildImage(source, &size);
  ASSERT_NE(image, nullptr);
  // A size other than 0 marks the attachment as a memory image. The image is freed right after the
  // call, so signing must be finished with it by then.
  ASSERT_TRUE(QORHSSign(exe.c_str(), nullptr, &descriptor, image, size, 0));
  HeapFree(GetProcessHeap(), 0, image);
  QORPackageFile::Delete(source);

  QORPackageFile* opened = QORPackageOpen(exe.c_str(), "copy", nullptr, 0);
  ASSERT_NE(opened, nullptr);
  EXPECT_GT(opened->size, 0u);
  // Closing a changed package writes it back into the executable, keeping the
  // record's settings.
  ASSERT_TRUE(QORPackageAddData(opened, "\\more.txt", "1", "more", 4));
  ASSERT_TRUE(QORPackageClose(opened, nullptr, 0));
  // Closing does not destroy the object, so the new size can still be read. It is taken after the
  // close because the added file changes the package.
  DWORD before = opened->size;
  QORPackageFile::Delete(opened);
  QORPackageFile* again = QORPackageOpen(exe.c_str(), "copy", nullptr, 0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->size, before);
  QORPackageFile::Delete(again);
  QORHSSignatureRecord record;
  ASSERT_TRUE(QORHSGetSignature(exe.c_str(), &record, nullptr, nullptr));
  // The write-back on close stored the resource again, so name, kind and attachment kind are
  // checked to have survived it.
  EXPECT_STREQ(SettingsText(record.settings(), sigfield::kName), "My App");
  EXPECT_EQ(record.kind(), 1);
  EXPECT_EQ(record.attachmentKind(), kAttachPackage);

  // A wrong password opens nothing; the start-up check makes it the
  // application package.
  EXPECT_EQ(QORPackageOpen(exe.c_str(), "wrong", nullptr, 0), nullptr);
  ASSERT_TRUE(Check());
  QORPackageFile* app = QORGetApplicationPackage();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->size, before);
  // Detached before it is deleted, so the process is not left with a pointer to a destroyed
  // package.
  QORSetApplicationPackage(nullptr);
  QORPackageFile::Delete(app);
}

// Both the descriptor and the package ask for enciphering. The package image is already
// enciphered, so signing stores it unchanged and clears the flag in the record, and a reader does
// not try to decipher it a second time.
TEST_F(SignatureTest, AlreadyEncipheredPackageIsNotEncipheredAgain) {
  descriptor.setFlags(kSigFlagEnciphered);
  QORPackageFile* source = QORPackageCreate(QORPKG_ENCRYPT, (dir / "app.pkg").c_str(), QORPKG_TYPE_SINGLE, "");
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(QORPackageWriteFile(3, source, "abc"));
  DWORD size = 0;
  BYTE* image = QORPackageBuildImage(source, &size);
  ASSERT_NE(image, nullptr);
  std::vector<uint8_t> plain(image, image + size);
  ASSERT_TRUE(QORHSSign(exe.c_str(), nullptr, &descriptor, image, size, 0));
  HeapFree(GetProcessHeap(), 0, image);
  QORPackageFile::Delete(source);
  QORHSSignatureRecord record;
  ASSERT_TRUE(QORHSGetSignature(exe.c_str(), &record, nullptr, nullptr));
  EXPECT_EQ(record.flags() & kSigFlagEnciphered, 0u);
  std::vector<uint8_t> res = Resource();
  // The attachment is at the start of the resource. Only the image's own length is compared, so
  // padding after it plays no part.
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), res.begin()));
}

TEST_F(SignatureTest, NakedModeDropsTheSecrets) {
  SettingsSetText(descriptor.settings(), sigfield::kPassword, sigfield::kPasswordSize, "secret");
  ASSERT_TRUE(QORHSSign(exe.c_str(), nullptr, &descriptor, nullptr, 0, 0));
  // A password is already in place before the check, so the empty string expected below proves
  // that it is cleared and not merely left unset.
  std::strcpy(QORHSPackageSettings()->password, "from-def");
  // Set after SetUp has reset the process and before the check that reads it.
  QORHSProcess()->naked = 1;
  ASSERT_TRUE(Check());
  EXPECT_TRUE(QORHSProcess()->signedBuild);
  // Only the loader is replaced, by "%1". The name still comes from the record, and the build
  // still counts as signed.
  EXPECT_STREQ(ApplicationSettings()->loader, "%1");
  EXPECT_STREQ(ApplicationSettings()->name, "My App");
  EXPECT_STREQ(QORHSPackageSettings()->password, "");
}

TEST_F(SignatureTest, UnsignedDroppedAndInvalid) {
  // No resource: passes unsigned.
  EXPECT_TRUE(Check());
  EXPECT_FALSE(QORHSProcess()->signedBuild);
  // Dropped: reads as no signature.
  ASSERT_TRUE(QORHSSign(exe.c_str(), nullptr, &descriptor, nullptr, 0, 0));
  ASSERT_TRUE(QORHSDropSignature(exe.c_str(), nullptr));
  // Dropping leaves a 40-byte resource in place instead of deleting it. That is too short for a
  // record, so it reads as unsigned.
  EXPECT_EQ(Resource().size(), 40u);
  QORHSSignatureRecord record;
  EXPECT_FALSE(QORHSGetSignature(exe.c_str(), &record, nullptr, nullptr));
  EXPECT_TRUE(Check());
  EXPECT_FALSE(QORHSProcess()->signedBuild);
  // Settings that do not decipher to text: "Invalid password".
  SettingsSetText(descriptor.settings(), sigfield::kLoader, sigfield::kLoaderSize, "\x01\x02\x03\xff\xfe");
  // Signing accepts these bytes as they are; it is the start-up check that refuses them. It also
  // shows that a dropped signature can be replaced by a new one.
  ASSERT_TRUE(QORHSSign(exe.c_str(), nullptr, &descriptor, nullptr, 0, 0));
  LogCapture log;
  EXPECT_FALSE(Check());
  EXPECT_TRUE(log.Has("QORHSCheckSignature: Invalid password"));
  EXPECT_TRUE(log.Has("QORHSCheckSignature: [FAILED] - ErrorCode:"));
}

TEST_F(SignatureTest, RecordFieldsAreCheckedAgainstTheResource) {
  fs::path script = dir / "load.js";
  WriteAll(script, "run(1234);");
  ASSERT_TRUE(QORHSSign(exe.c_str(), nullptr, &descriptor, script.c_str(), 0, 0));
  const std::vector<uint8_t> good = Resource();
  // Layout of the resource: 16 bytes of padded script, the marker block, then the record. The
  // offsets in the table count from the start of the record: 48 is the kind, 52 the attachment
  // length and 56 the attachment kind.
  const size_t rec = good.size() - kSignatureRecordSize;
  // Writes the value low byte first, as the record stores it: 0x7FFFFFF0 becomes F0 FF FF 7F.
  auto put32 = [](std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
  };
  // The length 65544 is a multiple of eight and lies inside the resource of 82105 bytes, but
  // leaves only 16561 bytes where marker block and record need 82089. An offset of 0 can stand for
  // none because no case changes the first bytes.
  struct Case {
    const char* what;
    size_t at;  // 0: none
    uint32_t value;
    int padByte;  // -1: keep
  } cases[] = {
      {"length beyond the resource", rec + 52, 0x7FFFFFF0u, -1},
      {"negative length", rec + 52, 0x80000000u, -1},
      {"length without the marker block room", rec + 52, 65544u, -1},
      {"pad byte zero", 0, 0, 0},
      {"pad byte above eight", 0, 0, 9},
      {"unknown kind", rec + 48, 7, -1},
      {"unknown attachment kind", rec + 56, 9, -1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    if (c.at) put32(bad, c.at, c.value);
    // Byte 15 is the last byte of the 16-byte attachment and holds the pad count, 6 when intact.
    // Valid counts run from 1 to 8, so 0 and 9 are the nearest values outside.
    if (c.padByte >= 0) bad[15] = static_cast<uint8_t>(c.padByte);
    PutResource(bad);
    // signedBuild is process-wide, so it is cleared before each case and the expectation below
    // reflects this check alone.
    QORHSResetProcess();
    EXPECT_FALSE(Check()) << c.what;
    EXPECT_FALSE(QORHSProcess()->signedBuild) << c.what;
  }
  // A resource too short for a record reads as unsigned.
  PutResource(std::vector<uint8_t>(100, 'x'));
  EXPECT_TRUE(Check());
}

// The marker block seals the attachment and the record as stored: a signed
// executable changed after signing, or one without the seal, does not start;
// nor does an attached package open.
TEST_F(SignatureTest, ChangedOrUnsealedSignatureIsRefused) {
  fs::path script = dir / "load.js";
  WriteAll(script, "run(1234);");
  ASSERT_TRUE(QORHSSign(exe.c_str(), nullptr, &descriptor, script.c_str(), 0, 0));
  const std::vector<uint8_t> good = Resource();
  const size_t marker = 16;
  const size_t rec = good.size() - kSignatureRecordSize;
  // Cuts the marker block out, so the record follows the attachment directly. The flag at record
  // offset 60 is cleared as well, which makes the record agree with the layout: the case tests a
  // missing seal, not a contradictory record.
  std::vector<uint8_t> unsealed(good.begin(), good.begin() + marker);
  unsealed.insert(unsealed.end(), good.begin() + rec, good.end());
  unsealed[marker + 60] &= static_cast<uint8_t>(~kSigFlagMarkerBlock);
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
  } cases[] = {
      {"attachment", good},
      {"seal", good},
      {"record name", good},
      {"no marker block", unsealed},
  };
  cases[0].data[8] = '5';           // "run(1235);"
  // Flipping one bit changes the byte whatever its value was, which assigning a fixed value would
  // not ensure.
  cases[1].data[marker + 50] ^= 1;  // inside the enciphered seal
  // The record's settings as stored: the name field, which stays plain text
  // after deciphering only by chance, is not what decides.
  cases[2].data[rec + kSignatureSettingsOffset + sigfield::kName + 8] ^= 1;
  for (const Case& c : cases) {
    PutResource(c.data);
    QORHSResetProcess();
    // A new capture for each case, so the message from an earlier case cannot satisfy the check
    // below.
    LogCapture log;
    EXPECT_FALSE(Check()) << c.what;
    EXPECT_FALSE(QORHSProcess()->signedBuild) << c.what;
    // The exact message shows that the seal caused the refusal and not one of the field checks.
    EXPECT_TRUE(log.Has("QORHSCheckSignature: the signed content does not match its seal")) << c.what;
  }
  // The untouched bytes pass again, so the refusals come from the changes and not from rewriting
  // the resource.
  PutResource(good);
  QORHSResetProcess();
  EXPECT_TRUE(Check());
  // The record of an executable that names an external loader is sealed too.
  ASSERT_TRUE(QORHSSign(exe.c_str(), nullptr, &descriptor, nullptr, 0, 0));
  std::vector<uint8_t> external = Resource();
  // There is no attachment now, so the record's position is worked out from the new size instead
  // of reusing rec.
  external[external.size() - kSignatureRecordSize + kSignatureSettingsOffset + sigfield::kName + 8] ^= 1;
  PutResource(external);
  QORHSResetProcess();
  EXPECT_FALSE(Check());
  EXPECT_FALSE(QORHSProcess()->signedBuild);

  // An attached package changed after signing does not open.
  QORPackageFile* source = QORPackageCreate(0, (dir / "app.pkg").c_str(), QORPKG_TYPE_MULTIPLE, "");
  ASSERT_NE(source, nullptr);
  ASSERT_TRUE(QORPackageAddData(source, "\\index.htm", "1", "hello", 5));
  DWORD size = 0;
  BYTE* image = QORPackageBuildImage(source, &size);
  ASSERT_NE(image, nullptr);
  ASSERT_TRUE(QORHSSign(exe.c_str(), nullptr, &descriptor, image, size, 0));
  HeapFree(GetProcessHeap(), 0, image);
  QORPackageFile::Delete(source);
  QORPackageFile* opened = QORPackageOpen(exe.c_str(), "", nullptr, 0);
  ASSERT_NE(opened, nullptr);
  QORPackageFile::Delete(opened);
  std::vector<uint8_t> changed = Resource();
  const std::string hello = "hello";
  auto at = std::search(changed.begin(), changed.end(), hello.begin(), hello.end());
  // Must stop the test on failure, because the next line writes through this position.
  ASSERT_NE(at, changed.end());
  *at = 'j';
  PutResource(changed);
  LogCapture log;
  // The package is opened directly, without the start-up check, so opening has to verify the seal
  // by itself.
  EXPECT_EQ(QORPackageOpen(exe.c_str(), "", nullptr, 0), nullptr);
  EXPECT_TRUE(log.Has("QORHSGetEmbededPackage: the signed content does not match its seal"));
}

// A record that names no password is sealed under the built-in key: a
// settings file beside the signed executable that names a package password
// does not make its seal unreadable.
TEST_F(SignatureTest, SealOfARecordWithoutPasswordIgnoresTheSettingsPassword) {
  fs::path page = dir / "start.html";
  WriteAll(page, "<html><body>start</body></html>");
  ASSERT_TRUE(QORHSSign(exe.c_str(), nullptr, &descriptor, page.c_str(), 0, 0));
  // Set after signing, so the record itself names no password. The source installed next offers
  // this one while the seal is being read.
  std::strcpy(QORHSPackageSettings()->password, "beside");
  SetPackagePasswordSource([]() -> const char* { return QORHSPackageSettings()->password; });
  EXPECT_TRUE(Check());
  // The password source is process-wide and TearDown does not reset it, so it is removed here
  // before later tests run.
  SetPackagePasswordSource(nullptr);
  EXPECT_TRUE(QORHSProcess()->signedBuild);
}

// Each failure has its own message, so one capture can serve all the cases. The last line confirms
// that none of them left a signature behind.
TEST_F(SignatureTest, SigningFailures) {
  LogCapture log;
  EXPECT_FALSE(QORHSSign(exe.c_str(), nullptr, nullptr, nullptr, 0, 0));
  EXPECT_TRUE(log.Has("QORHSSign: Invalid descriptor"));
  // There is no signature to inherit from yet, so the missing descriptor cannot be filled from the
  // executable.
  EXPECT_FALSE(QORHSSign(exe.c_str(), nullptr, nullptr, nullptr, 0, kSignInherit));
  EXPECT_TRUE(log.Has("QORHSSign: Inherit Signature failed"));
  fs::path text = dir / "notes.txt";
  WriteAll(text, "text");
  EXPECT_FALSE(QORHSSign(exe.c_str(), nullptr, &descriptor, text.c_str(), 0, 0));
  EXPECT_TRUE(log.Has("QORHSSign: Type is invalid"));
  // The extension is an accepted one, so this gets past the type check and fails on the size of
  // the absent file.
  EXPECT_FALSE(QORHSSign(exe.c_str(), nullptr, &descriptor, (dir / "missing.js").c_str(), 0, 0));
  EXPECT_TRUE(log.Has("QORHSSign: Attach file Invalid size"));
  SettingsSetText(descriptor.settings(), sigfield::kVersion, sigfield::kVersionSize, "1.2.3");
  EXPECT_FALSE(QORHSSign(exe.c_str(), nullptr, &descriptor, nullptr, 0, 0));
  EXPECT_TRUE(log.Has("QORHSSign: Change Version failed"));
  EXPECT_EQ(Resource().size(), 0u);
}

TEST_F(SignatureTest, InheritKeepsTheRecordAndReplacesTheAttachment) {
  fs::path script = dir / "load.js";
  WriteAll(script, "first();");
  ASSERT_TRUE(QORHSSign(exe.c_str(), nullptr, &descriptor, script.c_str(), 0, 0));
  WriteAll(script, "second();");
  // With kSignInherit the descriptor may be null: the record comes from the signature already in
  // the executable, and only the attachment is new.
  ASSERT_TRUE(QORHSSign(exe.c_str(), nullptr, nullptr, script.c_str(), 0, kSignInherit));
  QORHSSignatureRecord record;
  ASSERT_TRUE(QORHSGetSignature(exe.c_str(), &record, nullptr, nullptr));
  EXPECT_EQ(record.kind(), 1);
  // The new script has 9 bytes and takes 7 bytes of padding, giving 16.
  EXPECT_EQ(record.attachmentLength(), 16);
  EXPECT_STREQ(SettingsText(record.settings(), sigfield::kName), "My App");
}

TEST_F(SignatureTest, EndUpdateResourceExtRetriesAndStops) {
  LogCapture log;
  // The handle was never returned by BeginUpdateResource. Error 6, invalid handle, is final, so a
  // single failure is logged and nothing is retried.
  EXPECT_FALSE(EndUpdateResourceExt(reinterpret_cast<HANDLE>(uintptr_t{0x4444})));
  EXPECT_EQ(log.Count("EndUpdateResourceExt: Failed (6)"), 1);
  EXPECT_TRUE(log.Has("EndUpdateResourceExt: Result: FAILED!"));
  log.lines.clear();
  {
    // The fault fires twice with error 32, a sharing violation, which is worth retrying. Two
    // failures are logged and the third attempt succeeds.
    plat::testing::InjectUpdateFault fault(ERROR_SHARING_VIOLATION, 2);
    HANDLE h = BeginUpdateResourceA(exe.c_str(), FALSE);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(EndUpdateResourceExt(h));
  }
  EXPECT_EQ(log.Count("EndUpdateResourceExt: Failed (32)"), 2);
  EXPECT_TRUE(log.Has("EndUpdateResourceExt: Result: OK!"));
  log.lines.clear();
  {
    // Five faults are prepared but only one is logged: error 110 ends the attempts at once.
    plat::testing::InjectUpdateFault fault(ERROR_OPEN_FAILED, 5);
    HANDLE h = BeginUpdateResourceA(exe.c_str(), FALSE);
    EXPECT_FALSE(EndUpdateResourceExt(h));
    // The failed update was dropped.
    EXPECT_FALSE(EndUpdateResourceA(h, TRUE));
  }
  EXPECT_EQ(log.Count("EndUpdateResourceExt: Failed (110)"), 1);
}

TEST_F(SignatureTest, AddSignatureRetriesABlockedTarget) {
  LogCapture log;
  plat::testing::InjectUpdateFault fault(ERROR_SHARING_VIOLATION, 6);
  // Drop: 5 failed ends in its first attempt, then the add succeeds on retry.
  EXPECT_TRUE(QORHSAddSignature(nullptr, exe.c_str(), "data", 4));
  // The resource holds just the four bytes passed in. QORHSAddSignature stores data as given and
  // adds no marker block or record; those come from QORHSSign.
  EXPECT_EQ(Resource().size(), 4u);
  EXPECT_TRUE(log.Has("QORHSDropSignature: EndUpdateResource - Error: 32"));
  EXPECT_TRUE(log.Has("QORHSDropSignature: Failed - Retrying in 1000 ms"));
}

}  // namespace
