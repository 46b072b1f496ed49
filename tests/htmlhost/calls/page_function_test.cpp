// Calling a page function by name from native code: synchronously with the
// function's return value, case-sensitively, and queued on the container's
// thread from another thread; nothing is called for a container that is
// not usable.
#include "tests/htmlhost/container_fixture.h"

#include "core/variant.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/calls/page_function.h"
#include "script/return_data.h"

#include <plat/thread.h>

#include <atomic>
#include <thread>

namespace {

const char kCalledPage[] =
    "<html><head><script>\n"
    "var calls = '';\n"
    "function add(a, b) { calls += 'add(' + a + ',' + b + ')'; return a + b; }\n"
    "function Add() { calls += 'Add'; return -1; }\n"
    "function none() { calls += 'none(' + arguments.length + ')'; return 'x'; }\n"
    "</script></head><body></body></html>";

class PageFunctionTest : public BrowserContainerTest {};

TEST_F(PageFunctionTest, SynchronousCallsAnswerTheFunctionsValue) {
  HWND w = Open(kCalledPage);
  ASSERT_NE(w, nullptr);
  JSARRAY args;
  QORArgListAddInt(&args, 2, QORARG_END);
  QORArgListAddInt(&args, 3, QORARG_END);
  VARIANT result;
  VariantInit(&result);
  QORPageCall call;
  call.container = GetWindowContainer(w);
  call.args = &args;
  call.result = &result;
  EXPECT_EQ(QORCallPageFunction(call, u"add"), S_OK);
  EXPECT_EQ(VariantToInt(result), 5);
  VariantClear(&result);
  // Without arguments, and the name compared with case.
  call.args = nullptr;
  EXPECT_EQ(QORCallPageFunction(call, u"none"), S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(result.bstrVal), u"x");
  VariantClear(&result);
  EXPECT_EQ(QORCallPageFunction(call, u"ADD"), static_cast<LONG>(DISP_E_UNKNOWNNAME));
  EXPECT_EQ(Global(w, u"calls"), "add(2,3)none(0)");
  // A container that is gone is not called.
  QORPageCall gone;
  EXPECT_EQ(QORCallPageFunction(gone, u"add"), 1);
  EXPECT_EQ(Global(w, u"calls"), "add(2,3)none(0)");
  DestroyWindow(w);
}

TEST_F(PageFunctionTest, QueuedCallRunsOnTheContainersThread) {
  HWND w = Open(kCalledPage);
  ASSERT_NE(w, nullptr);
  std::atomic<LONG> code{-1};
  std::atomic<bool> done{false};
  const SharedHandle<QORBASECONTAINER> container = GetWindowContainer(w);
  std::thread caller([&] {
    JSARRAY args;
    QORArgListAddInt(&args, 40, QORARG_END);
    QORArgListAddInt(&args, 2, QORARG_END);
    QORPageCall call;
    call.container = container;
    call.args = &args;
    call.options = QORPAGECALL_ASYNC;
    code = QORCallPageFunction(call, u"add");
    done = true;
  });
  // The call travels as a message to the window's thread, which runs it
  // while it pumps.
  for (int i = 0; i < 500 && !done.load(); ++i) {
    Pump();
    Sleep(5);
  }
  caller.join();
  EXPECT_EQ(code.load(), QORAPC_OK);
  EXPECT_EQ(Global(w, u"calls"), "add(40,2)");
  DestroyWindow(w);
}

}  // namespace
