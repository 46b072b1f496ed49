// An enciphered log span read back by an independent Blowfish: python3's
// cryptography package (OpenSSL) deciphers the base64 text of the log file.
#include "core/crypto_key.h"
#include "core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <plat/testing/clock.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The script gets the base64 text and the key in hex as arguments, and cuts the key to 56 bytes,
// the longest Blowfish takes. It strips no padding, so the zero bytes that fill the last block
// stay in the output and must be in the expected text too. The result is printed as hex so that
// bytes such as 0xE9 pass through stdout unchanged.
const char kDecipher[] = R"PY(
import base64, sys, warnings
warnings.simplefilter("ignore")
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish
from cryptography.hazmat.primitives.ciphers import Cipher, modes
data = base64.b64decode(sys.argv[1])
key = bytes.fromhex(sys.argv[2])[:56]
plain = Cipher(Blowfish(key), modes.CBC(bytes(8))).decryptor().update(data)
sys.stdout.write(plain.hex())
)PY";

// The loop variable is unsigned because 0xE9 as a signed char would be negative and c >> 4 would
// index before the table. The digits are lower case, as Python's bytes.hex() prints them.
std::string Hex(const std::string& s) {
  static const char k[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += k[c >> 4];
    h += k[c & 15];
  }
  return h;
}

// The key goes to the shell as hex, so quotes and spaces in it cannot break the command line, and
// the base64 alphabet has no single quote. A script that fails leaves its output empty or short,
// and the caller's comparison then fails.
std::string DecipherWithPython(const std::string& base64, const std::string& key) {
  std::string script = ::testing::TempDir() + std::to_string(getpid()) + "_qorhs_log_peer.py";
  std::ofstream(script) << kDecipher;
  std::string cmd = "timeout 60 /usr/bin/python3 " + script + " '" + base64 + "' " + Hex(key);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<no python>";
  std::string out;
  std::array<char, 512> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // pclose waits for the child to end, so the script file is removed only after Python is done
  // with it.
  pclose(p);
  std::remove(script.c_str());
  return out;
}

// Returns what stands between the two marks without the marks themselves, or an empty string if
// either is absent. The base64 text may hold a '/', but never a '}', so the end mark cannot turn
// up inside it.
std::string SpanIn(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  size_t a = text.find("{{\\");
  size_t b = text.find("/}}", a);
  return (a == std::string::npos || b == std::string::npos) ? "" : text.substr(a + 3, b - a - 3);
}

void LineTo(QORHSLogger* logger, const char* text) { LogWriteV(text, logger, 1, nullptr); }

TEST(LogPeer, SpanDeciphersWithIndependentBlowfish) {
  plat::testing::VirtualClock clock(1000);
  // The key follows the comma, in double quotes, single quotes or none; quotes let it hold a comma
  // of its own. The first key has 58 characters, so the script drops the last two.
  struct {
    const char* line;
    std::string plain;
    std::string key;
  } cases[] = {
      {"login {{\\s3cr\xE9t pass, \"a key of more than fifty-six characters, all of them used?\"/}} ok",
       "s3cr\xE9t pass", "a key of more than fifty-six characters, all of them used?"},
      {"short {{\\abc,kkey/}}", "abc", "kkey"},
      {"exact {{\\12345678,'eight'/}}", "12345678", "eight"},
  };
  for (const auto& c : cases) {
    std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_qorhs_log_peer.log";
    std::remove(path.c_str());
    QORHSLogger logger;
    LogInit(&logger);
    ASSERT_TRUE(LogOpen(&logger, path.c_str(), TRUE));
    LineTo(&logger, c.line);
    LogClose(&logger);
    LogFree(&logger);
    std::string span = SpanIn(path);
    std::remove(path.c_str());
    ASSERT_FALSE(span.empty()) << c.line;
    // One to eight zero bytes are added, never none: "abc" gets 5 and makes 8 bytes, the 11-byte
    // first text gets 5 and makes 16, and "12345678" gets a whole extra block of 8.
    std::string padded = c.plain + std::string(8 - c.plain.size() % 8, '\0');
    EXPECT_EQ(DecipherWithPython(span, c.key), Hex(padded)) << c.line;
  }
  // The default key (no key in the span) is the built-in key setting.
  char key[kKeyTextSize];
  GetDefaultPackageKey(key, 0);
  std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_qorhs_log_peer.log";
  QORHSLogger logger;
  LogInit(&logger);
  ASSERT_TRUE(LogOpen(&logger, path.c_str(), TRUE));
  LineTo(&logger, "default {{\\only text/}}");
  LogClose(&logger);
  LogFree(&logger);
  std::string span = SpanIn(path);
  std::remove(path.c_str());
  EXPECT_EQ(DecipherWithPython(span, key), Hex(std::string("only text") + std::string(7, '\0')));
}

}  // namespace
