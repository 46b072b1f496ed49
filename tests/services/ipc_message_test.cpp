// Instance message texts: the writer's exact forms, the reader's type letters,
// callback ids and parameter kinds, and the refusals that drop a message whole.
#include "services/ipc_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {
namespace ipc_message_test {

// Checks the text form of messages in both directions without opening a pipe. Writing tests fill
// an IPCMessage and compare the formatted text, with Dq turning single quotes into double ones so
// that expected JSON stays readable. Reading tests go through Read, which expects IPCMsgDispatch
// to accept the text, or call it directly when a refusal is expected. Round trips join the two,
// and the remaining tests cover the text helpers.
std::string Dq(std::string s) {
  for (char& c : s) {
    if (c == '\'') c = '"';
  }
  return s;
}

// A refusal is recorded as a failure but does not stop the test; the caller then gets the record
// as IPCMsgDispatch left it.
IPCMessage Read(const std::string& text) {
  IPCMessage m;
  EXPECT_TRUE(IPCMsgDispatch(text, &m)) << text;
  return m;
}

TEST(IPCMessageFormat, ExamplesByteExact) {
  IPCMessage request(kIPCMsgCommand | kIPCMsgAsync, "Message");
  request.callbackName = "7";
  request.callbackData = 0x1f;
  IPCMsgAddString(&request.parameters, "abc");
  // IPCMsgFormat leaves %id% where a request's sender belongs, and IPCMsgReplaceId fills it in.
  // The reply below needs no such step, as its callback id has no sender part. The data 0x1f is
  // written as hex digits without a prefix.
  EXPECT_EQ(IPCMsgReplaceId("alpha", IPCMsgFormat(request)),
            Dq("{'t':'c a','c':'Message','cb':'alpha:7:1f','p':['YWJj']}"));

  IPCMessage reply(kIPCMsgReply, nullptr);
  reply.callbackName = "7";
  reply.callbackData = 0x1f;
  IPCMsgAddString(&reply.parameters, "ok");
  EXPECT_EQ(IPCMsgFormat(reply), Dq("{'t':'r','cb':'7:1f','p':['b2s=']}"));

  reply.parameters.clear();
  reply.type |= kIPCMsgUnhandled;
  EXPECT_EQ(IPCMsgFormat(reply), Dq("{'t':'r u','cb':'7:1f','p':[]}"));

  EXPECT_EQ(IPCMsgFormat(IPCMessage(kIPCMsgEvent | kIPCMsgAsync, "OnDestroy")),
            Dq("{'t':'e a','c':'OnDestroy','p':[]}"));
  EXPECT_EQ(IPCMsgFormat(IPCMessage(kIPCMsgReply, nullptr)), Dq("{'t':'r','p':[]}"));
  EXPECT_EQ(IPCMsgFormat(IPCMessage(kIPCMsgGet, "x")), Dq("{'t':'g','c':'x','p':[]}"));
}

TEST(IPCMessageFormat, ParameterKindsAndOtherTypes) {
  IPCMsgParameters p;
  // Written as a subtraction because 2147483648 does not fit an int, so a minus sign would apply
  // to a wider type.
  IPCMsgAddInt(&p, -2147483647 - 1);
  IPCMsgAddDouble(&p, 1.5);
  IPCMsgAddBool(&p, true);
  IPCMsgAddBool(&p, false);
  IPCMsgAddParameter(&p, u"x", u"'1'");
  IPCMsgAddDouble(&p, std::numeric_limits<double>::infinity());
  IPCMsgAddDouble(&p, std::nan(""));
  // The raw value '1' of kind x has its single quotes turned into double ones. Infinity and NaN
  // have no JSON form, so both become null.
  EXPECT_EQ(IPCMsgFormatParameters(p), Dq("'p':[-2147483648,1.500000,true,false,{'t':'x','v':'1'},null,null]"));

  IPCMessage m;
  ASSERT_TRUE(IPCMsgDispatch("{\"t\":\"e\",\"c\":\"x\"," + IPCMsgFormatParameters(p) + "}", &m));
  ASSERT_EQ(m.parameters.size(), 5u) << "the two null doubles are no arguments";
  EXPECT_EQ(IPCMsgGetParameterInt(m.parameters, 0), -2147483648LL);
  EXPECT_DOUBLE_EQ(IPCMsgGetParameterDouble(m.parameters, 1), 1.5);
  EXPECT_TRUE(IPCMsgGetParameterBool(m.parameters, 2));
  EXPECT_FALSE(IPCMsgGetParameterBool(m.parameters, 3));
  EXPECT_EQ(m.parameters[4].first, u"x");
  EXPECT_EQ(m.parameters[4].second, u"1");
  EXPECT_EQ(IPCMsgGetParameterInt(m.parameters, 9), 0) << "past the end";
  EXPECT_FALSE(IPCMsgGetParameterBool(m.parameters, 9));
}

TEST(IPCMessageFormat, CallbackDataAllBitsRoundTrips) {
  IPCMessage m(kIPCMsgCommand, "Message");
  m.callbackName = "12";
  m.callbackData = ~uint64_t{0};
  const std::string text = IPCMsgReplaceId("me", IPCMsgFormat(m));
  EXPECT_NE(text.find("\"cb\":\"me:12:ffffffffffffffff\""), std::string::npos) << text;
  const IPCMessage back = Read(text);
  EXPECT_EQ(back.senderId, "me");
  EXPECT_EQ(back.callbackName, "12");
  EXPECT_EQ(back.callbackData, ~uint64_t{0});
}

TEST(IPCMessageRead, TypeLettersAndFlags) {
  struct Case {
    const char* t;
    DWORD type;
  } cases[] = {
      {"c a u", kIPCMsgCommand | kIPCMsgAsync | kIPCMsgUnhandled},
      {"r a", kIPCMsgReply | kIPCMsgAsync},
      {"g", kIPCMsgGet},
      {"s", kIPCMsgSet},
      {"e a", kIPCMsgEvent | kIPCMsgAsync},
      {"c r", kIPCMsgReply},             // a reply whatever else it says
      {"'r' c", kIPCMsgCommand},         // quoted letters do not count
      {"x", 0},
  };
  for (const Case& c : cases) {
    const IPCMessage m = Read("{\"t\":\"" + std::string(c.t) + "\",\"c\":\"Message\"}");
    EXPECT_EQ(m.type, c.type) << c.t;
    // A reply drops its command even when the text holds one; an unknown letter gives type 0 but
    // is still read.
    EXPECT_EQ(m.command, (c.type & kIPCMsgReply) != 0 ? "" : "Message") << c.t;
  }
}

// A request's id splits into sender, key and hexadecimal data, a reply's into key and data. So
// alpha:7:ff is sender alpha, key 7, data 255 in a request, but key alpha, data 7 in a reply. A
// single part is the key. Hex reading stops at the first other character: 1fzz gives 0x1f.
TEST(IPCMessageRead, CallbackIdForms) {
  struct Case {
    const char* text;
    const char* sender;
    const char* name;
    uint64_t data;
  } cases[] = {
      {"{\"t\":\"c\",\"cb\":\"alpha:7:ff\"}", "alpha", "7", 255},
      {"{\"t\":\"r\",\"cb\":\"alpha:7:ff\"}", "", "alpha", 7},
      {"{\"t\":\"c\",\"cb\":\"7\"}", "", "7", 0},
      {"{\"t\":\"c\",\"cb\":\"7:1f\"}", "7", "1f", 0},
      {"{\"t\":\"r\",\"cb\":\"7:1fzz\"}", "", "7", 0x1f},
      {"{\"t\":\"r\",\"cb\":\"7:\"}", "", "7", 0},
      {"{\"t\":\"c\",\"cb\":5}", "", "", 0},
  };
  for (const Case& c : cases) {
    const IPCMessage m = Read(c.text);
    EXPECT_EQ(m.senderId, c.sender) << c.text;
    EXPECT_EQ(m.callbackName, c.name) << c.text;
    EXPECT_EQ(m.callbackData, c.data) << c.text;
  }
}

TEST(IPCMessageRead, RefusedTextsLeaveTheRecordEmpty) {
  const char* refused[] = {
      "{'t':'c','c':'Message','p':[]}",                       // single quotes are not JSON
      "[1,2]",                                                // root not an object
      "\"text\"",
      "12",
      "true",
      "{\"t\":\"c\",",                                        // cut short
      "{\"t\":\"e\",\"c\":\"x\",\"p\":[{\"t\":\"x\",\"v\":1}]}",   // object value of another kind
      "{\"t\":\"e\",\"c\":\"x\",\"p\":[\"a\",{\"t\":\"x\",\"v\":[1]}]}",
      "",
  };
  for (const char* text : refused) {
    // Starts filled, so the checks below show that a refused text also clears what the record held
    // before.
    IPCMessage m(kIPCMsgCommand, "stale");
    IPCMsgAddInt(&m.parameters, 1);
    EXPECT_FALSE(IPCMsgDispatch(text, &m)) << text;
    EXPECT_EQ(m.type, 0u) << text;
    EXPECT_TRUE(m.command.empty()) << text;
    EXPECT_TRUE(m.parameters.empty()) << text;
  }
  // The literal null reads as an empty object; a missing "t" is type 0.
  EXPECT_EQ(Read("null").type, 0u);
  const IPCMessage untyped = Read("{\"c\":\"Message\",\"p\":[\"YQ==\"]}");
  EXPECT_EQ(untyped.type, 0u);
  EXPECT_TRUE(untyped.parameters.empty());
  // Comments are accepted, as the reader's default mode does.
  EXPECT_EQ(Read("/* x */ {\"t\":\"e\",\"c\":\"A\"} // y").type, kIPCMsgEvent);
}

TEST(IPCMessageRead, ParameterElements) {
  const IPCMessage m = Read(
      "{\"t\":\"e\",\"c\":\"x\",\"p\":[\"YQ==\",null,[1],7,2147483648,-2147483649,2.5,false,"
      "{\"t\":\"x\",\"v\":\"1\"},{\"t\":\"x\",\"v\":true},{\"t\":\"x\"},{\"v\":\"1\"},{\"t\":\"x\",\"v\":null},"
      "4294967296000]}");
  // Six of the fourteen elements stay. Nulls, nested arrays, objects lacking t or a usable v, and
  // whole numbers outside the signed 32-bit range, such as 2147483648, are skipped without
  // refusing the message.
  const IPCMsgParameters want = {{u"s", u"YQ=="}, {u"i", u"7"},    {u"d", u"2.500000"},
                                 {u"b", u"false"}, {u"x", u"1"}, {u"x", u"true"}};
  EXPECT_EQ(m.parameters, want);
  IPCMsgParameters more;
  EXPECT_TRUE(IPCMsgReadParameters("{\"p\":[1]}", &more));
  EXPECT_TRUE(IPCMsgReadParameters("{\"p\":\"no array\"}", &more));
  EXPECT_FALSE(IPCMsgReadParameters("{\"p\":[1", &more));
  EXPECT_EQ(more, (IPCMsgParameters{{u"i", u"1"}}));
}

TEST(IPCMessageText, StringsRoundTripThroughBase64) {
  // The last text needs its length given because it starts with a zero byte; 0xff is not valid
  // UTF-8, so the bytes must pass unchanged.
  const std::string texts[] = {"", "a", "ab", "abc", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", std::string("\0\xff'\"", 4)};
  for (const std::string& s : texts) {
    IPCMessage m(kIPCMsgCommand, "Message");
    IPCMsgAddString(&m.parameters, s);
    const IPCMessage back = Read(IPCMsgFormat(m));
    EXPECT_EQ(IPCMsgGetMessageText(back), s);
  }
  EXPECT_EQ(Base64EncodeStd("abcd"), "YWJjZA==");
  EXPECT_EQ(Base64DecodeStd("Y W\nJj\tZA=="), "abcd") << "characters outside the alphabet are skipped";
  EXPECT_EQ(IPCMsgGetMessageText(IPCMessage()), "");
}

TEST(IPCMessageText, ReplaceIdAndQuotes) {
  EXPECT_EQ(IPCMsgReplaceId("me", "%id%:%id%x%id"), "me:mex%id");
  EXPECT_EQ(IPCMsgReplaceId("me", "plain"), "plain");
  IPCMessage m(kIPCMsgEvent, "say%id%");
  EXPECT_EQ(IPCMsgReplaceId("B", IPCMsgFormat(m)), "{\"t\":\"e\",\"c\":\"sayB\",\"p\":[]}");
  EXPECT_TRUE(IPCMsgHasLetter('a', "c a"));
  EXPECT_FALSE(IPCMsgHasLetter('a', "c 'a'"));
  EXPECT_FALSE(IPCMsgHasLetter('a', "c \"x\\\"a\""));
  // A backslash keeps a quote from opening or closing a quoted part, so here the a counts, while
  // in the check above it is still inside.
  EXPECT_TRUE(IPCMsgHasLetter('a', "c \\'a"));
  EXPECT_EQ(StdStrFindOutsideQuotes("'a:b':c", ':'), 5u);
}

TEST(IPCMessageText, AnsiConversions) {
  EXPECT_EQ(AnsiToWideStd("\xe9\x80"), u"\u00e9\u20ac");
  // Bytes map as in Windows code page 1252, where 0x80 is the euro sign; a character without a
  // code there, such as U+4E00, becomes a question mark.
  EXPECT_EQ(WideToAnsiStd(u"\u00e9\u20ac\u4e00"), "\xe9\x80?");
  IPCMsgParameters p;
  IPCMsgAddText(&p, "\xe9");
  IPCMsgAddWideText(&p, u"w");
  EXPECT_EQ(IPCMsgGetParameterWide(p, 0), u"\u00e9");
  EXPECT_EQ(IPCMsgGetParameterText(p, 0), "\xe9");
  EXPECT_EQ(IPCMsgGetParameterText(p, 1), "w");
  IPCMsgParameters ints = {{u"i", u"  -42abc"}, {u"i", u"x"}};
  // Leading spaces are skipped and reading stops at the first character after the digits; a text
  // without a number gives 0.
  EXPECT_EQ(IPCMsgGetParameterInt(ints, 0), -42);
  EXPECT_EQ(IPCMsgGetParameterInt(ints, 1), 0);
}

}  // namespace ipc_message_test
}  // namespace
