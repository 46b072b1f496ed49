// The coordination members of the QORHS object in a real page: named event
// objects (shared by name, waited on while pumping), named profilers,
// messages to other instances over a fake channel, the recording client and
// the recording-name filter member.
#include "htmlhost/members/system_sharing.h"

#include "core/comptr.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/calls/apc.h"

#include <plat/testing/clock.h>
#include <plat/testing/com.h>
#include <plat/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/htmlhost/container_fixture.h"
#include "tests/htmlhost/ui_thread.h"

namespace {

const char kPage[] =
    "<html><script>var log = [];\n"
    "function arr(x) { return x === undefined ? [] : new VBArray(x).toArray(); }\n"
    "function run(code) { try { return String((0, eval)(code)); } catch (e) { return 'throw ' + e.number; } }\n"
    "</script><body></body></html>";

// The fake channel: what it was handed, and what it answers.
struct Sent {
  std::string target, type, text;
  uint64_t reply = 0;
  int calls = 0;
};
Sent g_sent;
LONG g_answer = 0;
LONG FakeSend(const char* target, const char* type, const char* text, uint64_t reply) {
  g_sent.target = target;
  g_sent.type = type;
  g_sent.text = text;
  g_sent.reply = reply;
  ++g_sent.calls;
  return g_answer;
}

class SystemSharingTest : public PageHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHost("qsys"));
    CaptureLog();
    w_ = OpenPage("sys", WritePage(kPage));
    ASSERT_NE(w_, nullptr);
  }
  void TearDown() override {
    QORStopRecordService();
    QORSetInstanceChannel(nullptr);
    if (w_ != nullptr && IsWindow(w_)) DestroyWindow(w_);
    StopBrowser();
    ReleaseLog();
    QORSetProcessState(0);
    StopHost();
  }
  std::string Js(const std::string& code) { return JsIn(w_, code); }
  static std::string JsIn(HWND w, const std::string& code) {
    std::string quoted;
    for (char c : code) {
      if (c == '\\' || c == '"') quoted += '\\';
      quoted += c;
    }
    return Eval(w, Wide("run(\"" + quoted + "\")").c_str());
  }
  // A second container on its own UI thread.
  HWND OpenOther(UiThread& thread, const char* name) {
    HWND w = nullptr;
    const std::string path = WritePage(kPage, name);
    EXPECT_TRUE(thread.Run([&] { w = OpenPage("sys2", path); }));
    return w;
  }
  HWND w_ = nullptr;
};

TEST_F(SystemSharingTest, EventsOfOneNameShareOneEvent) {
  EXPECT_EQ(Js("var a = arr(external.QORCreateEventObject('door')); var b = arr(external.QORCreateEventObject('door', "
               "false)); a[0] + ',' + b[0] + ',' + (a[1] !== b[1])"),
            "0,0,true");
  // A wait of 0 on an event that is not signalled times out.
  EXPECT_EQ(Js("external.QORWaitEventObject(a[1], 0, 0)"), "201");
  EXPECT_EQ(Js("external.QORSignalEventObject(b[1], 'hello')"), "0");
  EXPECT_EQ(Js("external.QORWaitEventObject(a[1], 0, 1)"), "0");
  // The signalled text is what the waiter's handle reports.
  EXPECT_EQ(Js("arr(external.QORGetIdInfo(a[1]))[3]"), "hello");
  EXPECT_EQ(Js("external.QORResetEventObject(a[1])"), "0");
  EXPECT_EQ(Js("external.QORWaitEventObject(b[1], 0, 1)"), "201");
  // Opening: a listed name gives a handle of the same event, an unknown one [104].
  EXPECT_EQ(Js("var c = arr(external.QOROpenEventObject('door')); c[0]"), "0");
  EXPECT_EQ(Js("arr(external.QOROpenEventObject('never made')).join()"), "104");
  // Arguments that are no event handles.
  EXPECT_EQ(Js("external.QORWaitEventObject(5, 0, 0)"), "2");
  EXPECT_EQ(Js("external.QORSignalEventObject('x', '')"), "2");
  EXPECT_EQ(Js("external.QORResetEventObject(null)"), "2");
  EXPECT_EQ(Js("external.QORDestroyEventObject(7)"), "2");
  EXPECT_EQ(Js("external.QORCreateEventObject()"), "throw -2147352562");
  // An empty name makes a new, unshared event.
  EXPECT_EQ(Js("var u = arr(external.QORCreateEventObject('')); arr(external.QORGetIdInfo(u[1]))[2].indexOf("
               "'QORHS.QOREVENT.') == 0"),
            "true");
}

TEST_F(SystemSharingTest, SignalFromAnotherHandleReleasesAPumpingWaiter) {
  ASSERT_EQ(Js("var a = arr(external.QORCreateEventObject('bell')); var b = arr(external.QOROpenEventObject('bell'))[1];"
               " a[0]"),
            "0");
  // Another thread has page script signal the second handle: that call can
  // only run while the wait on the first handle pumps the page's messages.
  std::thread poster([&] {
    QORInvokeSZInterface(w_, u"JS:external.QORSignalEventObject(b, 'ring')", "", QORAPC_NOIBC,
                         SharedHandle<QORBASECONTAINER>());
  });
  EXPECT_EQ(Js("external.QORWaitEventObject(a[1], 20000, 0)"), "0");
  poster.join();
  EXPECT_EQ(Js("arr(external.QORGetIdInfo(a[1]))[3]"), "ring");
  // The event lives while any of its handles does.
  EXPECT_EQ(Js("external.QORDestroyEventObject(b)"), "2");
  EXPECT_EQ(Js("external.QORWaitEventObject(a[1], 0, 1)"), "0");
  EXPECT_EQ(Js("external.QORDestroyEventObject(a[1])"), "0");
  EXPECT_EQ(Js("external.QORWaitEventObject(a[1], 0, 1)"), "2");
  EXPECT_EQ(Js("arr(external.QOROpenEventObject('bell')).join()"), "104");
}

TEST_F(SystemSharingTest, ClosingOneContainersHandleKeepsTheEventForTheOther) {
  UiThread other;
  HWND b = OpenOther(other, "b.html");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(Js("var a = arr(external.QORCreateEventObject('shared door'))[1]; typeof a"), "object");
  std::string seen;
  // The other container closes its handle: the event stays for this one.
  ASSERT_TRUE(other.Run([&] {
    seen = JsIn(b, "var h = arr(external.QOROpenEventObject('shared door'))[1]; external.QORDestroyEventObject(h)");
  }));
  EXPECT_EQ(seen, "2");
  // The closed handle is spent: closing it again, or waiting on it, does nothing.
  ASSERT_TRUE(other.Run([&] {
    seen = JsIn(b, "external.QORDestroyEventObject(h) + ',' + external.QORWaitEventObject(h, 0, 1)");
  }));
  EXPECT_EQ(seen, "2,2");
  // Its object goes with its page; that release takes no second count.
  ASSERT_TRUE(other.Run([&] { DestroyWindow(b); }));
  ASSERT_TRUE(other.Run([] {}));
  Pump();
  EXPECT_EQ(Js("external.QORSignalEventObject(a, 'still') + ',' + external.QORWaitEventObject(a, 0, 1)"), "0,0");
  EXPECT_EQ(Js("arr(external.QORGetIdInfo(a)).slice(1).join('|').replace(/QORHS\\.QOREVENT\\.[0-9A-F]+\\./, '')"),
            "5|shared door|still");
  // The last handle ends the event.
  EXPECT_EQ(Js("external.QORDestroyEventObject(a)"), "0");
  EXPECT_EQ(Js("arr(external.QOROpenEventObject('shared door')).join()"), "104");
}

TEST_F(SystemSharingTest, DataTextIsReadWhileAnotherContainerSignals) {
  UiThread other;
  HWND b = OpenOther(other, "b.html");
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(Js("var a = arr(external.QORCreateEventObject('race'))[1]; typeof a"), "object");
  std::string made;
  ASSERT_TRUE(other.Run([&] { made = JsIn(b, "var h = arr(external.QOROpenEventObject('race'))[1]; typeof h"); }));
  ASSERT_EQ(made, "object");
  // The other container's thread replaces the shared record's text, starting
  // once this one signals, while this one reads it through its own handle
  // until it sees the last text.
  std::string signalled;
  std::thread signaller([&] {
    other.Run([&] {
      signalled = JsIn(b, "var w = external.QORWaitEventObject(h, 20000, 1), n = 0;"
                          " for (var i = 0; i < 2000; ++i) n += external.QORSignalEventObject(h, 'text number ' + i);"
                          " w + ',' + n");
    });
  });
  const std::string read = Js(
      "external.QORSignalEventObject(a, 'go'); var bad = 0, t = '';"
      " for (var i = 0; i < 1000000 && t !== 'text number 1999'; ++i) {"
      " t = arr(external.QORGetIdInfo(a))[3]; if (t !== 'go' && !/^text number [0-9]+$/.test(t)) ++bad; }"
      " (t === 'text number 1999') + ',' + bad");
  signaller.join();
  EXPECT_EQ(signalled, "0,0");
  EXPECT_EQ(read, "true,0");
  ASSERT_TRUE(other.Run([&] { DestroyWindow(b); }));
}

TEST_F(SystemSharingTest, ProfilersAreSharedByName) {
  EXPECT_EQ(Js("var p = arr(external.QORCreateProfiler('timing')); var q = arr(external.QORCreateProfiler('timing')); "
               "p[0] + ',' + q[0] + ',' + (p[1] !== q[1])"),
            "0,0,true");
  EXPECT_EQ(Js("arr(external.QORGetIdInfo(p[1]))[2] == arr(external.QORGetIdInfo(q[1]))[2]"), "true");
  EXPECT_EQ(Js("var i = arr(external.QORGetProfilerInfo(p[1], 0)); i[0] + ',' + (typeof i[1])"), "0,number");
  {
    // Resetting through one handle restarts the profiler the other one reads.
    plat::testing::VirtualClock clock;
    EXPECT_EQ(Js("external.QORResetProfiler(p[1])"), "0");
    clock.Advance(3000);
    EXPECT_EQ(Js("Math.round(arr(external.QORGetProfilerInfo(q[1], 0))[1])"), "3");
    EXPECT_EQ(Js("external.QORResetProfiler(q[1])"), "0");
    clock.Advance(1000);
    EXPECT_EQ(Js("Math.round(arr(external.QORGetProfilerInfo(p[1], 0))[1])"), "1");
  }
  EXPECT_EQ(Js("arr(external.QORCreateProfiler('')).length"), "0");
  EXPECT_EQ(Js("external.QORResetProfiler(3)"), "2");
  EXPECT_EQ(Js("arr(external.QORGetProfilerInfo('x', 0)).length"), "0");
  // Different names give different profilers.
  EXPECT_EQ(Js("var r = arr(external.QORCreateProfiler('other')); arr(external.QORGetIdInfo(r[1]))[2] != "
               "arr(external.QORGetIdInfo(p[1]))[2]"),
            "true");
}

TEST_F(SystemSharingTest, InstanceMessagesMapTheChannelsResults) {
  EXPECT_EQ(Js("external.QORHSSendIPCMessage('other', 'hi', function () {})"), "2") << "no channel";
  QORSetInstanceChannel(FakeSend);
  g_sent = Sent{};
  struct Case {
    LONG channel;
    const char* code;
  } cases[] = {{0, "0"}, {1, "104"}, {2, "309"}, {3, "2"}, {4, "604"}, {5, "603"}, {6, "701"}, {9, "2"}};
  for (const Case& c : cases) {
    g_answer = c.channel;
    EXPECT_EQ(Js("external.QORHSSendIPCMessage('other', 'h\\u00e9llo', function () {})"), c.code) << c.channel;
  }
  EXPECT_EQ(g_sent.calls, 8);
  EXPECT_EQ(g_sent.target, "other");
  EXPECT_EQ(g_sent.type, "Message");
  EXPECT_EQ(g_sent.text, "h\xc3\xa9llo");  // UTF-8
  // Replies go to the container window, the browser host control.
  EXPECT_EQ(static_cast<DWORD>(g_sent.reply), static_cast<DWORD>(reinterpret_cast<UINT_PTR>(GetBrowserControlWindow(w_))));
  EXPECT_NE(g_sent.reply >> 32, 0u);
  // A failed send and an empty message keep no callback registered; a sent
  // one keeps it for the answer.
  std::size_t cookies = plat::testing::GitEntryCount();
  g_answer = 1;
  EXPECT_EQ(Js("external.QORHSSendIPCMessage('other', 'x', function () {})"), "104");
  EXPECT_EQ(plat::testing::GitEntryCount(), cookies);
  EXPECT_EQ(Js("external.QORHSSendIPCMessage('other', '', function () {})"), "2");
  EXPECT_EQ(plat::testing::GitEntryCount(), cookies);
  EXPECT_EQ(g_sent.calls, 9);  // the empty message was not sent
  g_answer = 0;
  EXPECT_EQ(Js("external.QORHSSendIPCMessage('other', 'x', function () {})"), "0");
  EXPECT_EQ(plat::testing::GitEntryCount(), cookies + 1);
  RevokeGITCookie(static_cast<DWORD>(g_sent.reply >> 32));
  EXPECT_EQ(Js("external.QORHSSendIPCMessage('other', 'x')"), "throw -2147352562");
}

TEST_F(SystemSharingTest, RecordClientAndFilterMembers) {
  EXPECT_EQ(Js("external.QORStopSIPRecordClient()"), "0");
  // Without a record server the start answers 0; the client runs anyway.
  EXPECT_EQ(Js("external.QORStartSIPRecordClient('/tmp/none', '127.0.0.1')"), "0");
  EXPECT_EQ(QORRecordClientAddress(), "127.0.0.1:3261");
  for (int i = 0; i < 2000 && !QORRecordClientThreadRunning(); ++i) Sleep(1);
  EXPECT_TRUE(QORRecordClientThreadRunning());
  EXPECT_EQ(Js("external.QORStartSIPRecordClient('/tmp/none', 'host:99')"), "0");
  EXPECT_EQ(QORRecordClientAddress(), "host:99");
  EXPECT_EQ(Js("external.QORStopSIPRecordClient()"), "1");
  EXPECT_EQ(Js("external.QORStopSIPRecordClient()"), "0");
  EXPECT_EQ(Js("external.QOREvaluateSIPRecordFilter('C:\\\\rec\\\\in [bob] 2026-01-02 03.04.05.wav', 'bob', 0)"),
            "1");
  EXPECT_EQ(Js("external.QOREvaluateSIPRecordFilter('/rec/in [bob] 2026-01-02 03.04.05.wav', 'alice', 0)"), "0");
  EXPECT_EQ(Js("external.QOREvaluateSIPRecordFilter('/rec/', '', 0)"), "0") << "no file name";
  // Periods read the stored date MM-DD-YYYY; period 100 takes the text as a date.
  const std::string stored = "'/rec/[1001] [555] 01-02-2026 03.04.05.wav'";
  EXPECT_EQ(Js("external.QOREvaluateSIPRecordFilter(" + stored + ", '01/02/2026 00:00:00', 100)"), "1");
  EXPECT_EQ(Js("external.QOREvaluateSIPRecordFilter(" + stored + ", '01/03/2026 00:00:00', 100)"), "0");
  EXPECT_EQ(Js("external.QOREvaluateSIPRecordFilter(" + stored + ", '555', 14)"), "1");
  EXPECT_EQ(Js("external.QOREvaluateSIPRecordFilter('/rec/in [bob] 2026-01-02 03.04.05.wav', '', 14)"), "0");
  EXPECT_EQ(Js("external.QOREvaluateSIPRecordFilter('/rec/x.wav', '')"), "throw -2147352562");
}

}  // namespace
