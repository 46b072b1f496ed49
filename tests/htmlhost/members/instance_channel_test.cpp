// Parameters of instance messages as script arguments: one per convertible
// parameter, in order, strings decoded from base64 and read as UTF-8.
#include "htmlhost/members/instance_channel.h"

#include "script/return_data.h"

#include <plat/ole.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {
namespace instance_channel_test {

TEST(InstanceChannelArguments, ParametersBecomeScriptValues) {
  IPCMsgParameters p;
  IPCMsgAddString(&p, "h\xc3\xa9llo \xf0\x9f\x98\x80");
  IPCMsgAddInt(&p, -7);
  IPCMsgAddParameter(&p, u"i", u"4294967297");  // cut to 32 bits
  IPCMsgAddDouble(&p, 2.5);
  IPCMsgAddDouble(&p, std::numeric_limits<double>::infinity());  // no argument
  IPCMsgAddBool(&p, true);
  IPCMsgAddParameter(&p, u"x", u"1");  // another type: no argument
  IPCMsgAddBool(&p, false);
  JSARRAY list;
  IPCMsgParametersToArgList(p, &list);
  // A value that cannot be given adds no argument: later values move down.
  ASSERT_EQ(QORArgListCount(&list), 6);
  const VARIANT* s = QORArgListAt(&list, 0);
  ASSERT_EQ(s->vt, VT_BSTR);
  EXPECT_EQ(std::u16string(s->bstrVal, SysStringLen(s->bstrVal)), u"h\u00e9llo \U0001F600");
  ASSERT_EQ(QORArgListAt(&list, 1)->vt, VT_I4);
  EXPECT_EQ(QORArgListAt(&list, 1)->lVal, -7);
  EXPECT_EQ(QORArgListAt(&list, 2)->lVal, 1);
  ASSERT_EQ(QORArgListAt(&list, 3)->vt, VT_R8);
  EXPECT_DOUBLE_EQ(QORArgListAt(&list, 3)->dblVal, 2.5);
  ASSERT_EQ(QORArgListAt(&list, 4)->vt, VT_BOOL);
  EXPECT_EQ(QORArgListAt(&list, 4)->boolVal, VARIANT_TRUE);
  ASSERT_EQ(QORArgListAt(&list, 5)->vt, VT_BOOL);
  EXPECT_EQ(QORArgListAt(&list, 5)->boolVal, VARIANT_FALSE);
  JSARRAY none;
  IPCMsgParametersToArgList({}, &none);
  EXPECT_EQ(QORArgListCount(&none), 0);
}

}  // namespace instance_channel_test
}  // namespace
