// Sound files: layout, key check, information text, rewrites, appends and
// the reader's handling of files from outside.
#include "sound/soundfile.h"

#include "core/crypto.h"
#include "package/vfs.h"

#include <gtest/gtest.h>
#include <plat/errors.h>
#include <plat/file.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/test_dir.h"

namespace {

using qorhs::testing::TestFile;

// A file that cannot be opened reads as an empty vector, so callers notice it by size or content.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the whole file. The stream closes on return, so the code under test can open the path
// at once.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Reads four bytes as a little-endian number: 40 1F 00 00 gives 8000. The top byte is widened to
// unsigned before the shift so that it cannot run into the sign bit of an int. There is no range
// check; at + 3 must lie inside the vector.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A repeatable byte pattern: seed 3 gives 3, 34, 65 and so on, modulo 256. As 31 is odd, the
// pattern repeats only after 256 bytes, so shifted or misplaced samples show up in a comparison.
// Different seeds tell two parts of a recording apart.
std::vector<uint8_t> Samples(size_t n, int seed = 3) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed);
  return v;
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  // Two hex digits and the NUL.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// The reference cipher that the file contents are compared with. It works on its own copy of the
// data and starts a new chain without an IV on each call, so a stream has to be passed whole, not
// in pieces. The length should be a multiple of the 8-byte Blowfish block, and the password must
// not be null because of strlen.
std::vector<uint8_t> Cbc(std::vector<uint8_t> data, const char* password, bool encipher) {
  BlowfishContext ctx;
  BlowfishInit(password, &ctx, static_cast<DWORD>(std::strlen(password)), nullptr);
  if (encipher)
    BlowfishEncryptBuffer(static_cast<DWORD>(data.size()), data.data(), kBlowfishCBC, &ctx, data.data());
  else
    BlowfishDecryptBuffer(static_cast<DWORD>(data.size()), data.data(), kBlowfishCBC, &ctx, data.data());
  return data;
}

// A recording written the way the recorders write one: open, samples, finish.
void Record(const std::string& path, const std::vector<uint8_t>& samples, const char* password, const char* text,
            WORD channels = 1, DWORD rate = 8000, WORD bits = 16) {
  // Zeroed first, so that a null text leaves an empty information text, and a copied one is
  // followed by NULs.
  uint8_t block[kSoundTrailerBlockSize] = {};
  if (text) std::strcpy(reinterpret_cast<char*>(block + kSoundInfoTextOffset), text);
  DWORD error = 0;
  HANDLE f = QORSoundFileOpenForWrite(path.c_str(), block, &error);
  // An ASSERT in this helper returns from Record alone; the calling test goes on, and its later
  // size or content checks fail too.
  ASSERT_NE(f, INVALID_HANDLE_VALUE) << error;
  DWORD written = 0;
  // The samples go to the file as given. The password reaches only QORSoundFileFinish, so a test
  // that needs real cipher text must encipher before calling Record.
  ASSERT_TRUE(VFSWriteFile(&written, f, samples.data(), static_cast<DWORD>(samples.size())));
  ASSERT_TRUE(QORSoundFileFinish(&f, block, password, channels, rate, bits));
  // Finishing resets the caller's handle, so nothing is left to close here.
  EXPECT_EQ(f, INVALID_HANDLE_VALUE);
}

// Returns the trailer block without the tag and length in front of it. Key check bytes are at 0 to
// 7 and the text starts at 9. The file must be at least one block long, or the iterator would
// start before its beginning.
std::vector<uint8_t> Trailer(const std::vector<uint8_t>& file) {
  return std::vector<uint8_t>(file.end() - kSoundTrailerBlockSize, file.end());
}

TEST(SoundFile, PathExtensionIsComparedWithoutCase) {
  EXPECT_TRUE(QORSoundPathHasExtension("ring.wav", "wav"));
  EXPECT_TRUE(QORSoundPathHasExtension("C:\\a.b\\RING.WaV", "wav"));
  EXPECT_TRUE(QORSoundPathHasExtension("x.tar.mp3", "mp3"));
  EXPECT_FALSE(QORSoundPathHasExtension("ring.wave", "wav"));
  EXPECT_FALSE(QORSoundPathHasExtension("ring.wa", "wav"));
  // A bare "wav" has no dot, so it counts as a name and not as an extension.
  EXPECT_FALSE(QORSoundPathHasExtension("wav", "wav"));
  EXPECT_FALSE(QORSoundPathHasExtension("ring.", "wav"));
  EXPECT_FALSE(QORSoundPathHasExtension("ring.wav.bak", "wav"));
}

TEST(SoundFile, ProtectedRecordingLayoutAndKeyCheck) {
  const std::string path = TestFile("a.wav");
  Record(path, Samples(1600), "secret", "note");
  const std::vector<uint8_t> f = ReadBytes(path);
  // 44 header bytes, the samples, then 4114 bytes of trailer: 4 for the tag, 4 for the length and
  // 4106 for the block.
  ASSERT_EQ(f.size(), 44u + 1600 + 4114);
  EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "RIFF");
  // The RIFF size stops at the samples, so other readers see the trailer as bytes after the chunk.
  EXPECT_EQ(U32(f, 4), 36u + 1600);
  EXPECT_EQ(U32(f, 24), 8000u);
  // Bytes per second: 8000 samples of one channel at 2 bytes.
  EXPECT_EQ(U32(f, 28), 16000u);
  EXPECT_EQ(U32(f, 40), 1600u);
  EXPECT_EQ(std::string(f.end() - 4114, f.end() - 4110), "xQOR");
  EXPECT_EQ(U32(f, f.size() - 4110), 4106u);
  const std::vector<uint8_t> block = Trailer(f);
  // The peer test expects this same value for other samples, so the key check depends on the
  // password and format and not on the sound.
  EXPECT_EQ(Hex(block.data(), 8), "41a253e151b75a3f");
  EXPECT_EQ(block[8], 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(block.data() + 9), "note");

  // Case matters in a password, and neither an empty nor a null one opens a block that has a key
  // check.
  struct Case {
    const char* password;
    BOOL opens;
  } cases[] = {{"secret", 1}, {"Secret", 0}, {"", 0}, {nullptr, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(QORSoundFileCheckPassword(block.data(), c.password, 1, 8000, 16), c.opens) << (c.password ? c.password : "null");
  // A check neither changes the block nor holds for another format.
  EXPECT_EQ(Hex(block.data(), 8), "41a253e151b75a3f");
  EXPECT_EQ(QORSoundFileCheckPassword(block.data(), "secret", 2, 8000, 16), 0);
}

TEST(SoundFile, FileWithoutTrailer) {
  const std::string path = TestFile("plain.wav");
  HANDLE f = QORSoundFileOpenForWrite(path.c_str(), nullptr, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  const std::vector<uint8_t> s = Samples(320);
  DWORD written = 0;
  ASSERT_TRUE(VFSWriteFile(&written, f, s.data(), 320));
  // With a null block no trailer is written, so the password given here leaves no trace in the
  // file.
  ASSERT_TRUE(QORSoundFileFinish(&f, nullptr, "ignored", 1, 8000, 16));
  EXPECT_EQ(ReadBytes(path).size(), 44u + 320);

  SoundInfo info;
  ASSERT_TRUE(QORSoundFileReadInfo(path.c_str(), &info));
  EXPECT_EQ(info.hasTrailer, 0);
  EXPECT_FALSE(QORSoundTrailerHasKeyCheck(info.trailer));
  // 320 bytes at 16 bytes per millisecond.
  EXPECT_FLOAT_EQ(info.durationMs, 20.0f);
  // A block without a key check opens with the empty password and refuses a nonempty one.
  EXPECT_EQ(QORSoundFileCheckPassword(info.trailer, "", 1, 8000, 16), 1);
  EXPECT_EQ(QORSoundFileCheckPassword(info.trailer, "x", 1, 8000, 16), 0);
}

TEST(SoundFile, ReadTrailerOfWrittenFiles) {
  // With a trailer the block comes back as written; without one, and for a
  // file shorter than a trailer, the block is all zero whatever it held.
  const std::string with = TestFile("trailer_with.wav");
  Record(with, Samples(64), "pw", "the text");
  const std::string without = TestFile("trailer_without.wav");
  // 5000 bytes are more than the 4114 of a trailer, so the reader finds ordinary bytes where the
  // tag would be. The 10-byte file below covers the case where a trailer cannot fit at all.
  WriteBytes(without, Samples(5000));
  const std::string tiny = TestFile("trailer_tiny.wav");
  WriteBytes(tiny, Samples(10));
  struct Case {
    const std::string* path;
    BOOL found;
  };
  for (const Case& c : {Case{&with, 1}, Case{&without, 0}, Case{&tiny, 0}}) {
    SCOPED_TRACE(*c.path);
    HANDLE f = CreateFileExt(c.path->c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, FALSE);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    uint8_t block[kSoundTrailerBlockSize];
    // Filled with a nonzero value so that the all-zero check below proves that the reader cleared
    // the block.
    std::memset(block, 0x5A, sizeof block);
    // A stale error is planted first; the ERROR_SUCCESS expected below can then only come from the
    // calls after it.
    SetLastError(ERROR_ACCESS_DENIED);
    EXPECT_EQ(QORSoundFileReadTrailer(f, block), c.found);
    // Taken before the handle is closed, since closing may change the last error.
    const DWORD error = GetLastError();
    VFSCloseHandle(&f);
    if (c.found) {
      EXPECT_EQ(std::vector<uint8_t>(block, block + sizeof block), Trailer(ReadBytes(with)));
      EXPECT_STREQ(reinterpret_cast<const char*>(block + kSoundInfoTextOffset), "the text");
    } else {
      EXPECT_TRUE(std::all_of(block, block + sizeof block, [](uint8_t b) { return b == 0; }));
      EXPECT_EQ(error, ERROR_SUCCESS) << "no trailer is not a failed read";
    }
  }
}

TEST(SoundFile, ReadTrailerTellsAnUnreadableEnd) {
  // A handle that cannot read answers 0 with the failure in the last error,
  // so the writers and readers do not take the file for one without trailer.
  const std::string path = TestFile("trailer_unreadable.wav");
  Record(path, Samples(64), "", "text");
  // Opened for writing only, so the read of the trailer must fail although the file has one.
  HANDLE f = CreateFileExt(path.c_str(), GENERIC_WRITE, 0, OPEN_EXISTING, 0, FALSE);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  uint8_t block[kSoundTrailerBlockSize];
  // Starts from success, so a nonzero error afterwards belongs to the failed read.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(QORSoundFileReadTrailer(f, block), 0);
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);
  EXPECT_TRUE(std::all_of(block, block + sizeof block, [](uint8_t b) { return b == 0; }));
  VFSCloseHandle(&f);
}

TEST(SoundFile, KeyCheckWithZeroFirstByteStillCounts) {
  // Any set byte marks a key check, not only the first.
  uint8_t block[kSoundTrailerBlockSize] = {};
  EXPECT_FALSE(QORSoundTrailerHasKeyCheck(block));
  // The last of the eight key check bytes; the first seven stay zero.
  block[7] = 1;
  EXPECT_TRUE(QORSoundTrailerHasKeyCheck(block));
  // With a key check present, the empty password no longer opens the block.
  EXPECT_EQ(QORSoundFileCheckPassword(block, "", 1, 8000, 16), 0);
}

TEST(SoundFile, RewriteTable) {
  struct Case {
    size_t plain;   // plain bytes written first
    // Enciphering rounds the length up to whole 8-byte blocks: 1600 stays, 1604 becomes 1608 and 6
    // becomes 8.
    size_t first;   // after enciphering with "pw"
  } cases[] = {{1600, 1600}, {1604, 1608}, {6, 8}};
  for (const Case& c : cases) {
    const std::string path = TestFile("rewrite.wav");
    const std::vector<uint8_t> plain = Samples(c.plain);
    Record(path, plain, "", "text");
    ASSERT_EQ(QORSoundFileRewrite(path.c_str(), "", "pw"), kSoundOk);
    std::vector<uint8_t> f = ReadBytes(path);
    // The data length in the header must grow with the padding, or readers would lose the end of
    // the last cipher block.
    ASSERT_EQ(U32(f, 40), c.first) << c.plain;
    std::vector<uint8_t> expect = plain;
    // The padding is zero bytes, added before enciphering, so the expected plain text has to carry
    // them too.
    expect.resize(c.first, 0);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 44, f.begin() + 44 + c.first), Cbc(expect, "pw", true));
    EXPECT_EQ(QORSoundFileCheckPassword(Trailer(f).data(), "pw", 1, 8000, 16), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(Trailer(f).data() + 9), "text");

    // The same password as old and new: the length stays, the samples too.
    ASSERT_EQ(QORSoundFileRewrite(path.c_str(), "pw", "pw"), kSoundOk);
    f = ReadBytes(path);
    ASSERT_EQ(U32(f, 40), c.first);
    EXPECT_EQ(f.size(), 44 + c.first + 4114);
    EXPECT_EQ(Cbc(std::vector<uint8_t>(f.begin() + 44, f.begin() + 44 + c.first), "pw", false), expect);

    // Back to plain: key check cleared, text kept.
    ASSERT_EQ(QORSoundFileRewrite(path.c_str(), "pw", ""), kSoundOk);
    f = ReadBytes(path);
    // Going back to plain does not remove the padding: the 1604-byte case still has its 4 zero
    // bytes at the end, because the original length is not restored.
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 44, f.begin() + 44 + c.first), expect);
    EXPECT_FALSE(QORSoundTrailerHasKeyCheck(Trailer(f).data()));
    EXPECT_STREQ(reinterpret_cast<const char*>(Trailer(f).data() + 9), "text");
  }
}

TEST(SoundFile, RewriteWithoutTrailerGetsDefaultText) {
  const std::string path = TestFile("bare.wav");
  HANDLE f = QORSoundFileOpenForWrite(path.c_str(), nullptr, nullptr);
  const std::vector<uint8_t> s = Samples(16);
  DWORD written = 0;
  VFSWriteFile(&written, f, s.data(), 16);
  ASSERT_TRUE(QORSoundFileFinish(&f, nullptr, "", 1, 8000, 16));
  ASSERT_EQ(QORSoundFileRewrite(path.c_str(), "", "k"), kSoundOk);
  const std::vector<uint8_t> b = ReadBytes(path);
  // A file that had no trailer gets one when a password is set, since the key check needs a place,
  // and its text is this default.
  EXPECT_STREQ(reinterpret_cast<const char*>(Trailer(b).data() + 9), "1234567890");
  EXPECT_EQ(QORSoundFileCheckPassword(Trailer(b).data(), "k", 1, 8000, 16), 1);
}

TEST(SoundFile, RewriteRefusals) {
  const std::string good = TestFile("good.wav");
  Record(good, Samples(64), "right", nullptr);
  const std::vector<uint8_t> before = ReadBytes(good);
  EXPECT_EQ(QORSoundFileRewrite(good.c_str(), "wrong", "new"), kSoundWrongPassword);
  // The password is checked before anything is written, so a refused rewrite leaves the file byte
  // for byte as it was.
  EXPECT_EQ(ReadBytes(good), before);

  const std::string other = TestFile("good.mp3");
  // The bytes are those of a valid recording; the extension alone makes the rewrite refuse it.
  WriteBytes(other, before);
  EXPECT_EQ(QORSoundFileRewrite(other.c_str(), "right", ""), kSoundNotPcmWav);
  EXPECT_EQ(QORSoundFileRewrite(TestFile("missing.wav").c_str(), "", "x"), kSoundCannotOpen);

  const std::string text = TestFile("text.wav");
  WriteBytes(text, std::vector<uint8_t>(100, 'a'));
  // Bytes that are no RIFF file give kSoundFailed, while a readable header with another format tag
  // gives kSoundNotPcmWav, as the float case below shows.
  EXPECT_EQ(QORSoundFileRewrite(text.c_str(), "", "x"), kSoundFailed);

  std::vector<uint8_t> float32 = before;
  float32[20] = 3;  // format tag 3
  const std::string f32 = TestFile("float.wav");
  WriteBytes(f32, float32);
  EXPECT_EQ(QORSoundFileRewrite(f32.c_str(), "right", ""), kSoundNotPcmWav);

  std::vector<uint8_t> list = before;
  // Offset 36 is the chunk id that follows a 16-byte format chunk. Renaming it leaves the format
  // valid but the samples unfindable.
  std::memcpy(list.data() + 36, "LIST", 4);  // no data chunk after the format
  const std::string nodata = TestFile("nodata.wav");
  WriteBytes(nodata, list);
  EXPECT_EQ(QORSoundFileRewrite(nodata.c_str(), "right", ""), kSoundFailed);
}

TEST(SoundFile, RewriteReadsNoMoreThanTheFileHolds) {
  // A data length far beyond the file: the rewrite takes what is there.
  const std::string path = TestFile("long.wav");
  Record(path, Samples(40), "", nullptr);
  std::vector<uint8_t> b = ReadBytes(path);
  // Offsets 40 to 43 hold the data length, which becomes 0x7FFFFFFF here.
  b[40] = b[41] = b[42] = 0xFF;
  b[43] = 0x7F;
  WriteBytes(path, b);
  ASSERT_EQ(QORSoundFileRewrite(path.c_str(), "", "x"), kSoundOk);
  b = ReadBytes(path);
  // 40 bytes are present and are already a multiple of 8, so no padding is added and the header is
  // corrected to the true length.
  EXPECT_EQ(U32(b, 40), 40u);
  EXPECT_EQ(b.size(), 44u + 40 + 4114);
}

TEST(SoundFile, SetInfo) {
  const std::string path = TestFile("info.wav");
  HANDLE f = QORSoundFileOpenForWrite(path.c_str(), nullptr, nullptr);
  DWORD written = 0;
  const std::vector<uint8_t> s = Samples(80);
  VFSWriteFile(&written, f, s.data(), 80);
  ASSERT_TRUE(QORSoundFileFinish(&f, nullptr, "", 1, 8000, 16));

  ASSERT_EQ(QORSoundFileSetInfo(path.c_str(), "", "first"), kSoundOk);
  std::vector<uint8_t> b = ReadBytes(path);
  ASSERT_EQ(b.size(), 44u + 80 + 4114);
  // Adding a text alone sets no key check: its 8 bytes and the one before the text stay zero.
  EXPECT_EQ(Hex(Trailer(b).data(), 9), "000000000000000000");
  EXPECT_STREQ(reinterpret_cast<const char*>(Trailer(b).data() + 9), "first");
  // The new trailer goes after the samples, so the data length does not change.
  EXPECT_EQ(U32(b, 40), 80u);

  // A second text replaces the first; the file keeps one trailer.
  ASSERT_EQ(QORSoundFileSetInfo(path.c_str(), "", "2nd"), kSoundOk);
  b = ReadBytes(path);
  EXPECT_EQ(b.size(), 44u + 80 + 4114);
  EXPECT_STREQ(reinterpret_cast<const char*>(Trailer(b).data() + 9), "2nd");

  // Too long a text is cut at 4095 characters, the block keeps its NUL.
  const std::string longText(5000, 'z');
  ASSERT_EQ(QORSoundFileSetInfo(path.c_str(), "", longText.c_str()), kSoundOk);
  b = ReadBytes(path);
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(Trailer(b).data() + 9)), 4095u);

  const std::string locked = TestFile("locked.wav");
  Record(locked, Samples(80), "pw", "old");
  // Changing the text needs the file's password as well, and the key check survives the change.
  EXPECT_EQ(QORSoundFileSetInfo(locked.c_str(), "nope", "new"), kSoundWrongPassword);
  ASSERT_EQ(QORSoundFileSetInfo(locked.c_str(), "pw", "new"), kSoundOk);
  b = ReadBytes(locked);
  EXPECT_STREQ(reinterpret_cast<const char*>(Trailer(b).data() + 9), "new");
  EXPECT_EQ(QORSoundFileCheckPassword(Trailer(b).data(), "pw", 1, 8000, 16), 1);

  // A missing file is reported as kSoundFailed here, where the rewrite answers kSoundCannotOpen.
  EXPECT_EQ(QORSoundFileSetInfo(TestFile("none.wav").c_str(), "", "x"), kSoundFailed);
}

TEST(SoundFile, SetInfoLeavesOtherLayoutsAlone) {
  // fmt chunk of 18 bytes: data starts at 46, a 44-byte header would break it.
  std::vector<uint8_t> b(46 + 8 + 20, 0);
  std::memcpy(b.data(), "RIFF", 4);
  // The total is 74 bytes, so the size of 66 fits in one byte and the other three stay zero.
  b[4] = static_cast<uint8_t>(b.size() - 8);
  std::memcpy(b.data() + 8, "WAVEfmt ", 8);
  b[16] = 18;
  b[20] = 1;
  b[22] = 1;
  // Little-endian 0x1F40 is 8000 samples a second; 0x3E80 below is 16000 bytes a second.
  b[24] = 0x40, b[25] = 0x1F;
  b[28] = 0x80, b[29] = 0x3E;
  b[32] = 2;
  b[34] = 16;
  // The format chunk ends at 38. The 8 zero bytes after it read as an empty chunk, so the data
  // header stands at 46 and its 20 bytes run from 54 to the end at 74.
  std::memcpy(b.data() + 38 + 8, "data", 4);
  b[50] = 20;
  const std::string path = TestFile("wide.wav");
  WriteBytes(path, b);
  SoundInfo info;
  ASSERT_TRUE(QORSoundFileReadInfo(path.c_str(), &info));
  EXPECT_EQ(info.samplesPerSecond, 8000u);
  // The reader accepts this layout but the writers do not. Both the text change and the append
  // below must fail without touching a byte.
  EXPECT_EQ(QORSoundFileSetInfo(path.c_str(), "", "x"), kSoundFailed);
  EXPECT_EQ(ReadBytes(path), b);
  DWORD error = 0;
  EXPECT_EQ(QORSoundFileOpenForWrite(("+" + path).c_str(), info.trailer, &error), INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadBytes(path), b);
}

TEST(SoundFile, AppendToProtectedRecordingKeepsOneTrailer) {
  const std::string path = TestFile("call.wav");
  // Both lengths are multiples of 8, so the cut between the parts falls on a cipher block
  // boundary.
  const std::vector<uint8_t> first = Samples(800, 1), second = Samples(480, 9);
  // Both parts are one CBC stream: the second continues from the first's last block.
  std::vector<uint8_t> all = first;
  all.insert(all.end(), second.begin(), second.end());
  const std::vector<uint8_t> cipher = Cbc(all, "secret", true);
  Record(path, std::vector<uint8_t>(cipher.begin(), cipher.begin() + 800), "secret", "earlier text");

  // Starts empty; opening for append fills it with the trailer block already in the file.
  uint8_t block[kSoundTrailerBlockSize] = {};
  DWORD error = 0;
  HANDLE f = QORSoundFileOpenForWrite(("+" + path).c_str(), block, &error);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_EQ(error, 183u);  // the file existed
  EXPECT_STREQ(reinterpret_cast<const char*>(block + 9), "earlier text");
  // Opening for append has cut the old trailer off, so new samples follow the old ones directly.
  EXPECT_EQ(VFSGetFileSize(f), 44u + 800);
  // Two 32-bit words make the 8 bytes of one cipher block.
  uint32_t iv[2];
  // Fetched before new samples are written, while the last old cipher block is still the end of
  // the file.
  ASSERT_TRUE(QORSoundFileCipherChain(f, iv));
  BlowfishContext ctx;
  BlowfishInit("secret", &ctx, 6, iv);
  std::vector<uint8_t> more = second;
  BlowfishEncryptBuffer(static_cast<DWORD>(more.size()), more.data(), kBlowfishCBC, &ctx, more.data());
  DWORD written = 0;
  ASSERT_TRUE(VFSWriteFile(&written, f, more.data(), static_cast<DWORD>(more.size())));
  // The block still carries the earlier text, so finishing writes it back behind the longer
  // samples.
  ASSERT_TRUE(QORSoundFileFinish(&f, block, "secret", 1, 8000, 16));

  const std::vector<uint8_t> b = ReadBytes(path);
  ASSERT_EQ(b.size(), 44u + 1280 + 4114);
  EXPECT_EQ(U32(b, 40), 1280u);
  // Equal to the stream enciphered in one go, which would fail from byte 800 on if the second part
  // had started a new chain.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 44, b.begin() + 44 + 1280), cipher);
  EXPECT_STREQ(reinterpret_cast<const char*>(Trailer(b).data() + 9), "earlier text");
  EXPECT_EQ(Hex(Trailer(b).data(), 8), "41a253e151b75a3f");
  // No second "xQOR" inside the samples or before the trailer.
  EXPECT_EQ(std::search(b.begin(), b.end() - 4114, "xQOR", "xQOR" + 4) - b.begin(), static_cast<long>(b.size() - 4114));
}

TEST(SoundFile, AppendStartsNewOrShortFiles) {
  const std::string fresh = TestFile("fresh.wav");
  uint8_t block[kSoundTrailerBlockSize] = {};
  HANDLE f = QORSoundFileOpenForWrite(("+" + fresh).c_str(), block, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // A leading "+" on a path that does not exist creates the file, with room for the 44-byte header
  // already in it.
  EXPECT_EQ(VFSGetFileSize(f), 44u);
  VFSCloseHandle(&f);

  const std::string stub = TestFile("stub.wav");
  // Three bytes cannot hold a header, so the append starts the file over instead of adding to it.
  WriteBytes(stub, {'R', 'I', 'F'});
  f = QORSoundFileOpenForWrite(("+" + stub).c_str(), block, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  EXPECT_EQ(VFSGetFileSize(f), 44u);
  VFSCloseHandle(&f);

  // Neither a lone "+" nor an empty string names a file.
  EXPECT_EQ(QORSoundFileOpenForWrite("+", block, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(QORSoundFileOpenForWrite("", block, nullptr), INVALID_HANDLE_VALUE);
}

TEST(SoundFile, ReaderSkipsOddChunksAndRefusesBrokenFiles) {
  // fmt, an odd-sized "junk" chunk with its pad byte, then data.
  std::vector<uint8_t> b;
  // Appends raw bytes, so put32 and put16 give the little-endian order of a WAV file on a
  // little-endian host.
  auto put = [&](const void* p, size_t n) { b.insert(b.end(), (const uint8_t*)p, (const uint8_t*)p + n); };
  auto put32 = [&](uint32_t v) { put(&v, 4); };
  auto put16 = [&](uint16_t v) { put(&v, 2); };
  put("RIFF", 4);
  // A placeholder; the real size is patched in at offset 4 once all chunks are in place.
  put32(0);
  put("WAVEfmt ", 8);
  put32(16);
  // PCM, stereo, 44100 Hz, 176400 bytes a second, 4 bytes a frame, 16 bits.
  put16(1), put16(2), put32(44100), put32(44100 * 4), put16(4), put16(16);
  put("junk", 4);
  // The size says 3 but 4 bytes follow, since the pad byte is not counted. A reader that steps 3
  // would miss the data chunk.
  put32(3);
  put("abc\0", 4);
  put("data", 4);
  put32(44100 * 4);
  b.resize(b.size() + 44100 * 4, 0);
  const uint32_t riff = static_cast<uint32_t>(b.size() - 8);
  std::memcpy(b.data() + 4, &riff, 4);
  const std::string path = TestFile("odd.wav");
  WriteBytes(path, b);
  SoundInfo info;
  ASSERT_TRUE(QORSoundFileReadInfo(path.c_str(), &info));
  EXPECT_EQ(info.channels, 2);
  EXPECT_EQ(info.samplesPerSecond, 44100u);
  EXPECT_FLOAT_EQ(info.durationMs, 1000.0f);
  // The expected offset uses whole bytes per millisecond: 176400 / 1000 is cut to 176, so 1500 ms
  // give 264000 and not 264600.
  EXPECT_EQ(SoundPositionToByteOffset(info, 44100 * 4 * 10, 1500.0), 176 * 1500);
  // A position past the end is held to the given data length.
  EXPECT_EQ(SoundPositionToByteOffset(info, 1000, 1500.0), 1000);
  EXPECT_TRUE(QORSoundGetInfo(path.c_str(), &info));

  struct Broken {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
  } broken[] = {
      {"not RIFF", 0, {'R', 'I', 'F', 'X'}},
      {"empty fmt", 16, {0, 0, 0, 0}},
      {"chunk size past the file", 40, {0xF0, 0xFF, 0xFF, 0xFF}},
  };
  // Each case overwrites a few bytes in a fresh copy of the good file, so one fault is tested at a
  // time. The oversized chunk claims 0xFFFFFFF0 bytes from offset 44; added in 32 bits that would
  // wrap to 28 and send the reader back into the file.
  for (const Broken& c : broken) {
    std::vector<uint8_t> x = b;
    std::copy(c.bytes.begin(), c.bytes.end(), x.begin() + static_cast<long>(c.at));
    WriteBytes(path, x);
    EXPECT_FALSE(QORSoundFileReadInfo(path.c_str(), &info)) << c.what;
  }
  // A data length beyond the file: the duration of what the file holds.
  std::vector<uint8_t> x = b;
  const uint32_t huge = 0x7FFFFFF0;
  std::memcpy(x.data() + 56, &huge, 4);
  WriteBytes(path, x);
  ASSERT_TRUE(QORSoundFileReadInfo(path.c_str(), &info));
  EXPECT_FLOAT_EQ(info.durationMs, 1000.0f);

  const std::string mp3 = TestFile("song.mp3");
  // The same good WAV bytes under another extension: QORSoundGetInfo goes by the name and refuses
  // them.
  WriteBytes(mp3, b);
  EXPECT_FALSE(QORSoundGetInfo(mp3.c_str(), &info));
}

TEST(SoundFile, HighRateHeaderInThirtyTwoBits) {
  const std::string path = TestFile("hi.wav");
  // 1920 bytes are 10 ms at 192000 bytes a second. The rate does not fit in 16 bits, so a header
  // written through a 16-bit value would show here.
  Record(path, Samples(96000 * 2 / 100), "", nullptr, 1, 96000, 16);
  const std::vector<uint8_t> b = ReadBytes(path);
  EXPECT_EQ(U32(b, 24), 96000u);
  EXPECT_EQ(U32(b, 28), 192000u);
  SoundInfo info;
  ASSERT_TRUE(QORSoundFileReadInfo(path.c_str(), &info));
  EXPECT_FLOAT_EQ(info.durationMs, 10.0f);
  // The key check of such a rate still fits its 8 bytes and opens.
  uint8_t block[kSoundTrailerBlockSize] = {};
  // Without a leading "+" the existing recording is replaced by a new one.
  HANDLE f = QORSoundFileOpenForWrite(path.c_str(), block, nullptr);
  ASSERT_TRUE(QORSoundFileFinish(&f, block, "pw", 1, 96000, 16));
  // Finishing puts the key check into the caller's block, so it can be tested without reading the
  // file back. The byte after it must stay zero.
  EXPECT_EQ(block[8], 0);
  EXPECT_EQ(QORSoundFileCheckPassword(block, "pw", 1, 96000, 16), 1);
}

}  // namespace
