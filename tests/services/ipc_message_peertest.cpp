// Instance message texts read by outside tools: python3's json parses every
// written text, and its string parameters decode with base64 -d to their
// UTF-8 bytes.
#include "services/ipc_message.h"

#include "tests/testing/child_process.h"
#include "tests/testing/needs.h"
#include "tests/testing/test_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace {
namespace ipc_message_peertest {

using qorhs::testing::RunCommand;

std::string Hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

TEST(IPCMessagePeer, PythonJsonReadsEveryWrittenText) {
  QORHS_NEED_PROGRAMS("python3", "base64");
  const std::vector<std::string> strings = {"", "abc", "h\xc3\xa9llo \xe2\x82\xac", "\xf0\x9f\x98\x80 '\"\\"};
  std::vector<std::string> texts;
  for (const std::string& s : strings) {
    IPCMessage m(kIPCMsgCommand | kIPCMsgAsync, "Message");
    m.callbackName = "7";
    m.callbackData = ~uint64_t{0};
    IPCMsgAddString(&m.parameters, s);
    texts.push_back(IPCMsgReplaceId("alpha", IPCMsgFormat(m)));
  }
  IPCMessage event(kIPCMsgEvent | kIPCMsgAsync, "Ready");
  IPCMsgAddInt(&event.parameters, -5);
  IPCMsgAddDouble(&event.parameters, 0.25);
  IPCMsgAddDouble(&event.parameters, std::numeric_limits<double>::quiet_NaN());
  IPCMsgAddBool(&event.parameters, true);
  IPCMsgAddParameter(&event.parameters, u"x", u"'v'");
  texts.push_back(IPCMsgFormat(event));
  IPCMessage reply(kIPCMsgReply | kIPCMsgUnhandled, nullptr);
  reply.callbackName = "3";
  texts.push_back(IPCMsgFormat(reply));

  const std::string file = qorhs::testing::TestFile("texts");
  {
    std::ofstream out(file, std::ios::binary);
    for (const std::string& t : texts) out << t << '\n';
  }
  // Each line: the parsed object back as canonical JSON; strings of a
  // "Message" printed as hex of their base64-decoded bytes.
  const std::string script =
      "import json,sys,base64\n"
      "for line in open(sys.argv[1],'rb').read().decode('ascii').splitlines():\n"
      "  o=json.loads(line)\n"
      "  if o.get('c')=='Message': print(base64.b64decode(o['p'][0],validate=True).hex())\n"
      "  else: print(json.dumps(o,separators=(',',':'),sort_keys=True))\n";
  const std::string py = qorhs::testing::TestFile("read.py");
  std::ofstream(py) << script;
  const std::string got = RunCommand("timeout 60 python3 " + py + " " + file);
  std::string want;
  for (const std::string& s : strings) want += Hex(s) + "\n";
  want += "{\"c\":\"Ready\",\"p\":[-5,0.25,null,true,{\"t\":\"x\",\"v\":\"v\"}],\"t\":\"e a\"}\n";
  want += "{\"cb\":\"3:0\",\"p\":[],\"t\":\"r u\"}\n";
  EXPECT_EQ(got, want);

  // The system's base64 tool decodes a string parameter to the same bytes.
  IPCMsgParameters p;
  IPCMsgAddString(&p, strings[2]);
  const std::string decoded = RunCommand("printf '%s' '" + IPCMsgGetParameterText(p, 0) + "' | timeout 60 base64 -d");
  EXPECT_EQ(decoded, strings[2]);
}

}  // namespace ipc_message_peertest
}  // namespace
