// A container made by QORIBCCreate carries the script target through which
// native modules reach its page: the event's arguments arrive as the
// function's arguments in order, the answer comes back as a code, from the
// document's own thread and from another one; a queued event runs later; a
// closed container answers without calling anything.
#include "htmlhost/container_events.h"

#include "core/variant.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/calls/apc.h"
#include "script/variant_bridge.h"
#include "startup/macros.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "container_fixture.h"

namespace {

const char kPage[] =
    "<html><script>\n"
    "var got = [];\n"
    "function three(a, b, c) { got.push([typeof a, a, b, c].join(':')); return 8194; }\n"
    "function yes() { got.push('yes'); return true; }\n"
    "function no() { return false; }\n"
    "function nothing() { got.push('nothing'); }\n"
    "</script></html>";

class ContainerEventsTest : public BrowserContainerTest {
 protected:
  // Three arguments: 7 (unsigned), "text", -3.
  static std::vector<VARIANT> Arguments() {
    std::vector<VARIANT> v(3);
    VariantSetUInt(&v[0], 7);
    VariantFromString("text", &v[1]);
    VariantSetInt(&v[2], -3);
    return v;
  }
  static void Clear(std::vector<VARIANT>& v) {
    for (VARIANT& x : v) VariantClear(&x);
  }
};

TEST_F(ContainerEventsTest, EventsReachThePageWithTheirArgumentsAndAnswerCodes) {
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  std::shared_ptr<QORScriptTarget> target = QORContainerScriptTarget(GetWindowContainer(w));
  ASSERT_TRUE(target);
  std::vector<VARIANT> args = Arguments();
  // The caller's delivery flags (as the SIP layer passes them) do not change
  // how the arguments arrive.
  for (DWORD flags : {0x300u, 0x500u}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(8194, target->InvokeEvent("three", args.data(), 3, flags));
  }
  EXPECT_EQ(Eval(w, u"got.join(' ')"), "number:7:text:-3 number:7:text:-3");
  const struct {
    const char* name;
    LONG code;
  } answers[] = {
      {"yes", QORAPC_TRUE},
      {"no", QORAPC_FALSE},
      {"nothing", QORAPC_NOTALLOWED},  // an answer that is no number or boolean
      {"absent", QORAPC_NOTFOUND},
  };
  for (const auto& a : answers) EXPECT_EQ(a.code, target->InvokeEvent(a.name, nullptr, 0, 0x500)) << a.name;
  Clear(args);
  DestroyWindow(w);
}

TEST_F(ContainerEventsTest, AnotherThreadWaitsForTheAnswerWhileTheDocumentThreadRuns) {
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  std::shared_ptr<QORScriptTarget> target = QORContainerScriptTarget(GetWindowContainer(w));
  ASSERT_TRUE(target);
  std::atomic<LONG> answer{-1};
  std::thread caller([&] {
    std::vector<VARIANT> args = Arguments();
    answer = target->InvokeEvent("three", args.data(), 3, 0x500);
    Clear(args);
  });
  // The document's thread serves the call while it runs its messages.
  for (int i = 0; i < 2000 && answer.load() == -1; ++i) {
    Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  caller.join();
  EXPECT_EQ(8194, answer.load());
  EXPECT_EQ(Eval(w, u"got.join(' ')"), "number:7:text:-3");
  DestroyWindow(w);
}

TEST_F(ContainerEventsTest, AQueuedEventRunsOnALaterMessageTurn) {
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  std::shared_ptr<QORScriptTarget> target = QORContainerScriptTarget(GetWindowContainer(w));
  ASSERT_TRUE(target);
  EXPECT_EQ(0, target->InvokeEvent("yes", nullptr, 0, 0x301));
  EXPECT_EQ(Eval(w, u"got.join(' ')"), "");
  Pump();
  EXPECT_EQ(Eval(w, u"got.join(' ')"), "yes");
  DestroyWindow(w);
}

TEST_F(ContainerEventsTest, AClosedContainerCallsNothing) {
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  std::shared_ptr<QORScriptTarget> target = QORContainerScriptTarget(GetWindowContainer(w));
  ASSERT_TRUE(target);
  DestroyWindow(w);
  Pump();
  EXPECT_EQ(QORAPC_NOTFOUND, target->InvokeEvent("yes", nullptr, 0, 0x500));
  // The target keeps no container alive: it names the window only.
  EXPECT_FALSE(GetWindowContainer(w).HasObject());
}

}  // namespace
