// Cross-checks MD5-sess digest responses against python3's hashlib.
#include <gtest/gtest.h>

#include "testing/needs.h"
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sip/sip_digest.h"
#include "sip_test_util.h"

namespace {

// Takes its ten values in the order of the argument list. The session hash is fed the raw 16 bytes
// of the first digest, while the later steps use 32 hex digits; mixing these up changes every
// result. The body counts only for auth-int.
const char* kScript = R"PY(
import hashlib, sys
user, realm, password, nonce, cnonce, nc, qop, method, uri, body = sys.argv[1:11]
h = lambda b: hashlib.md5(b).hexdigest()
ha1 = h(hashlib.md5(f"{user}:{realm}:{password}".encode()).digest() + f":{nonce}:{cnonce}".encode())
a2 = f"{method}:{uri}"
if qop.lower() == "auth-int":
    a2 += ":" + h(body.encode())
print(h(f"{ha1}:{nonce}:{nc}:{cnonce}:{qop}:{h(a2.encode())}".encode()))
)PY";

// Runs python3 (bounded to 20 s) with the arguments; its first output line.
std::string RunPython(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  pid_t pid = fork();
  // The child writes its standard output into the pipe. If exec fails, _exit leaves without
  // running the test program's exit handlers, and the parent reads an empty string.
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<const char*> argv = {"timeout", "20", "/usr/bin/python3", "-c", kScript};
    for (auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    execv("/usr/bin/timeout", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  // The parent must drop its write end, or the read loop would never see the end of the output.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Reaps the child. The status is not examined, so a failed script shows only through its output.
  waitpid(pid, &status, 0);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(SipDigestPeer, Md5SessMatchesPython) {
  QORHS_NEED(access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
  for (const char* qop : {"auth", "auth-int"}) {
    // A fresh account and transaction for each qop, so the nonce count starts again at 1.
    SIPHandle account = MakeAccount("bob", "biloxi.com");
    account->settings.SetPassword("zanzibar");
    SIPHandle t = SIPNewTransactionBasedOn(account, SIPHandle(), SIPHandle());
    std::string m = std::string("SIP/2.0 407 Proxy Authentication Required\r\n"
                                "Proxy-Authenticate: Digest realm=\"biloxi.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                                "algorithm=MD5-sess, qop=\"") + qop + "\"\r\n\r\n";
    ASSERT_TRUE(SIPCreateParsed(m, "", t, SIPHandle()));
    const char* body = "v=0\r\no=bob 1 1 IN IP4 1.2.3.4\r\n";
    // The second round answers the same nonce again, so the count must rise to 00000002 and enter
    // the hash.
    for (int round = 1; round <= 2; ++round) {
      SIPComputeDigestResponse("sip:bob@biloxi.com", "INVITE", body, t);
      const SIPCredentials& k = t->msg.credentials;
      EXPECT_EQ(std::string(k.nc), round == 1 ? "00000001" : "00000002");
      // The cnonce comes from the code under test, so the script is given the values it actually
      // used.
      std::string want = RunPython({"bob", "biloxi.com", "zanzibar", k.nonce, k.cnonce, k.nc, k.qop, "INVITE",
                                    k.digestUri, body});
      // An MD5 in hex has 32 digits; anything else means the script did not run properly, not that
      // the digest is wrong.
      ASSERT_EQ(want.size(), 32u) << "python3 gave: " << want;
      EXPECT_EQ(std::string(k.response), want) << qop << " round " << round;
    }
  }
}

}  // namespace
