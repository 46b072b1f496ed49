// The instance channel in one process: its pipe server answers waiting
// requests on their connection, sends replies of callback requests to the
// sender's pipe, stops on its own id or at its end, drops what it cannot
// read, and replies find their callbacks by key.
#include "services/ipc_channel.h"

#include "services/pipe_send.h"
#include "tests/testing/test_dir.h"

#include <plat/file.h>
#include <plat/pipe.h>
#include <plat/user.h>
#include <plat/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace ipc_channel_test {

// Runs real channel servers and their clients in a single process and checks what reaches the
// script hooks. The fixture installs four hook functions that write into one Seen record under its
// lock, while tests act as clients through Exchange, IPCMsgSend or QORHSSendIPCMessage. An answer
// on the connection shows that a handled request's hook has run; without such an answer, tests
// wait with Seen::WaitFor. TearDown stops the channels made with Make, and a test that calls
// IPCPipeServerCreate itself has to end that channel itself.
constexpr DWORD kLongWait = 60000;  // bounds a hang, never expected to run out

// What the script hooks saw.
struct Seen {
  // Guards the fields below, which hooks may fill from other threads. Tests read without it once
  // an answer, a finished wait or the end of the server thread shows that the expected calls are
  // done.
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> messages;                                // "channel|text|wait"
  std::vector<std::pair<std::string, IPCMsgParameters>> events;     // name, parameters
  std::vector<std::pair<uint64_t, IPCMsgParameters>> callbacks;     // window|cookie, parameters
  std::vector<DWORD> released;
  std::string answer = "pong";
  bool answerIsString = true;

  // The condition runs with the lock held, so it must not lock again itself. The result is false
  // if 60 seconds pass without it holding. OnRelease does not notify, so a wait on released could
  // sleep through the change.
  template <class F>
  bool WaitFor(F condition) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, std::chrono::milliseconds(kLongWait), condition);
  }
};
// The hooks are plain functions without a context argument, so they find the running test's record
// here. It must be set before the hooks are installed and stay set until the servers have stopped,
// because the hooks do not check it for null.
Seen* g_seen = nullptr;

bool OnMessage(const std::string& channel, const std::string& text, bool wait, std::string* reply, bool* isString) {
  std::lock_guard<std::mutex> g(g_seen->lock);
  g_seen->messages.push_back(channel + "|" + text + "|" + (wait ? "wait" : "nowait"));
  *reply = g_seen->answer + ":" + text;
  *isString = g_seen->answerIsString;
  g_seen->changed.notify_all();
  return true;
}
void OnEvent(const std::string& name, const IPCMsgParameters& parameters) {
  std::lock_guard<std::mutex> g(g_seen->lock);
  g_seen->events.emplace_back(name, parameters);
  g_seen->changed.notify_all();
}
// Packs both values into the layout used for registration, cookie in the high 32 bits and window
// in the low 32, so tests can compare with what they registered. Cookie 7 with window 0x10 becomes
// 0x700000010.
bool OnCallback(DWORD window, DWORD cookie, const IPCMsgParameters& parameters) {
  std::lock_guard<std::mutex> g(g_seen->lock);
  g_seen->callbacks.emplace_back((uint64_t{cookie} << 32) | window, parameters);
  g_seen->changed.notify_all();
  return true;
}
void OnRelease(DWORD cookie) {
  std::lock_guard<std::mutex> g(g_seen->lock);
  g_seen->released.push_back(cookie);
}

LRESULT ChannelWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (IPCMsgOnWindowMessage(msg, wParam, lParam)) return 0;
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

class IPCChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", qorhs::testing::TestDir().c_str(), 1);
    g_seen = &seen_;
    IPCScriptHooks hooks;
    hooks.message = OnMessage;
    hooks.event = OnEvent;
    hooks.callback = OnCallback;
    hooks.releaseCallback = OnRelease;
    IPCSetScriptHooks(hooks);
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ChannelWindowProc;
    wc.lpszClassName = "IPCChannelTestWindow";
    RegisterClassExA(&wc);
    window_ = CreateWindowExA(0, "IPCChannelTestWindow", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
  }
  // Servers are stopped first because their threads may call hooks, which use g_seen without a
  // check. Clearing channels_ while the hooks are still installed lets callbacks left in a channel
  // be given back through OnRelease.
  void TearDown() override {
    for (const IPCChannel& c : channels_) Stop(c);
    channels_.clear();
    if (window_ != nullptr) DestroyWindow(window_);
    UnregisterClassA("IPCChannelTestWindow", nullptr);
    IPCSetScriptHooks(IPCScriptHooks());
    g_seen = nullptr;
  }
  // For servers expected to run: running is already 1 when creation returns, so the caller can
  // connect at once. A failed expectation does not leave the function, so the result can be null.
  IPCChannel Make(const std::string& id, HWND window = nullptr) {
    IPCChannel c = IPCPipeServerCreate(window, id);
    EXPECT_NE(c, nullptr);
    if (c != nullptr) {
      EXPECT_EQ(c->running.load(), 1u) << id;
      channels_.push_back(c);
    }
    return c;
  }
  static void Stop(const IPCChannel& c) {
    IPCMsgSendOnDestroy(c.get());
    EXPECT_EQ(WaitForSingleObject(c->serverThread, kLongWait), WAIT_OBJECT_0) << c->id;
  }
  // One connection: writes text, then reads until the server drops it.
  // Returns the answers; *readFailed tells whether the last read failed.
  static std::vector<std::string> Exchange(const std::string& id, const std::string& text) {
    std::vector<std::string> answers;
    HANDLE h = IPCMsgOpenPipe(id.c_str());
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << id;
    if (h == INVALID_HANDLE_VALUE) return answers;
    DWORD n = 0;
    EXPECT_TRUE(plat::pipe::Write(h, text.data(), static_cast<DWORD>(text.size()), &n));
    std::vector<char> buffer(70000);
    while (plat::pipe::Read(h, buffer.data(), static_cast<DWORD>(buffer.size()), &n)) answers.emplace_back(buffer.data(), n);
    CloseHandle(h);
    return answers;
  }
  // Builds the JSON by hand around the formatted parameter list, so t and cb go in unescaped and
  // must not hold quotes. The text itself is Base64: Request("c", "a") gives
  // {"t":"c","c":"Message","p":["YQ=="]}. With cb null, the request asks for an answer on its own
  // connection.
  static std::string Request(const char* t, const std::string& text, const char* cb = nullptr) {
    IPCMessage m;
    std::string s = "{\"t\":\"" + std::string(t) + "\",\"c\":\"Message\",";
    if (cb != nullptr) s += "\"cb\":\"" + std::string(cb) + "\",";
    IPCMsgAddString(&m.parameters, text);
    return s + IPCMsgFormatParameters(m.parameters) + "}";
  }
  // Pumps this thread's messages until done() holds.
  template <class F>
  static bool PumpUntil(F done) {
    for (int i = 0; i < 600000 && !done(); ++i) {
      MSG msg;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
      // The 1 ms limit matters because done may become true on another thread, which posts nothing
      // here to end the wait.
      if (!done()) MsgWaitForMultipleObjects(0, nullptr, FALSE, 1, QS_ALLINPUT);
    }
    return done();
  }

  Seen seen_;
  HWND window_ = nullptr;
  std::vector<IPCChannel> channels_;
};

TEST_F(IPCChannelTest, WaitingRequestIsAnsweredOnItsConnection) {
  Make("chan.wait");
  const auto answers = Exchange("chan.wait", Request("c", "ping"));
  ASSERT_EQ(answers.size(), 1u);
  IPCMessage reply;
  ASSERT_TRUE(IPCMsgDispatch(answers[0], &reply)) << answers[0];
  EXPECT_EQ(reply.type, kIPCMsgReply);
  EXPECT_EQ(IPCMsgGetMessageText(reply), "pong:ping");
  ASSERT_EQ(seen_.messages.size(), 1u);
  EXPECT_EQ(seen_.messages[0], "chan.wait|ping|wait");
}

TEST_F(IPCChannelTest, UnhandledRequestsGetReplyWithU) {
  Make("chan.u");
  // In turn: a get, a set, a command of another name, a Message without parameters, and a name in
  // the wrong letter case. They are valid JSON, so the server answers with the u flag instead of
  // dropping them.
  const char* unhandled[] = {
      "{\"t\":\"g\",\"c\":\"Message\",\"p\":[\"YQ==\"]}",
      "{\"t\":\"s\",\"c\":\"x\"}",
      "{\"t\":\"c\",\"c\":\"Other\",\"p\":[\"YQ==\"]}",
      "{\"t\":\"c\",\"c\":\"Message\",\"p\":[]}",
      "{\"t\":\"c\",\"c\":\"message\",\"p\":[\"YQ==\"]}",
  };
  for (const char* text : unhandled) {
    const auto answers = Exchange("chan.u", text);
    ASSERT_EQ(answers.size(), 1u) << text;
    EXPECT_EQ(answers[0], "{\"t\":\"r u\",\"p\":[]}") << text;
  }
  seen_.answerIsString = false;
  EXPECT_EQ(Exchange("chan.u", Request("c", "x")), std::vector<std::string>{"{\"t\":\"r\",\"p\":[]}"})
      << "a return value that is not a string adds nothing";
}

TEST_F(IPCChannelTest, DroppedWithoutAnswer) {
  Make("chan.drop");
  // Base64 makes 43692 characters of the 32769 bytes, so the request is long enough to cut at
  // 32769, one byte past the longest text the server reads.
  const std::string tooLong = Request("c", std::string(32769, 'x')).substr(0, 32769);
  // The request itself is 36 bytes; 32732 trailing spaces, which JSON permits, bring it to 32768
  // without changing its meaning.
  const std::string justFits = "{\"t\":\"c\",\"c\":\"Message\",\"p\":[\"YQ==\"]}" + std::string(32768 - 36, ' ');
  ASSERT_EQ(justFits.size(), 32768u);
  const std::string dropped[] = {tooLong, "not json", "{'t':'c','c':'Message'}", "{\"c\":\"Message\"}", "[1]", "",
                                 "{\"t\":\"e\",\"c\":\"x\",\"p\":[{\"t\":\"x\",\"v\":[1]}]}"};
  for (const std::string& text : dropped) EXPECT_TRUE(Exchange("chan.drop", text).empty()) << text.substr(0, 40);
  EXPECT_TRUE(seen_.events.empty());
  EXPECT_EQ(Exchange("chan.drop", justFits).size(), 1u) << "32768 bytes are read";
  EXPECT_EQ(seen_.messages.size(), 1u);
}

TEST_F(IPCChannelTest, EventsReachTheirScriptFunction) {
  Make("chan.event");
  // The function name is the 10-character prefix QORHSOnIPC plus the command: 57 characters make
  // 67 and are accepted, 58 make 68 and get an unhandled reply.
  const std::string c57(57, 'N');
  const std::string c58(58, 'N');
  Exchange("chan.event", "{\"t\":\"e a\",\"c\":\"Ready\",\"p\":[\"YQ==\",3,true]}");
  Exchange("chan.event", "{\"t\":\"e a\",\"c\":\"" + c57 + "\"}");
  EXPECT_EQ(Exchange("chan.event", "{\"t\":\"e\",\"c\":\"" + c58 + "\"}"),
            std::vector<std::string>{"{\"t\":\"r u\",\"p\":[]}"});
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.events.size() >= 2; }));
  ASSERT_EQ(seen_.events.size(), 2u);
  EXPECT_EQ(seen_.events[0].first, "QORHSOnIPCReady");
  EXPECT_EQ(seen_.events[0].second, (IPCMsgParameters{{u"s", u"YQ=="}, {u"i", u"3"}, {u"b", u"true"}}));
  EXPECT_EQ(seen_.events[1].first, "QORHSOnIPC" + c57);
}

TEST_F(IPCChannelTest, BareIdStopsTheServer) {
  IPCChannel c = Make("chan.stop");
  HANDLE h = IPCMsgOpenPipe("chan.stop");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(plat::pipe::Write(h, "chan.stop", 9, &n));
  CloseHandle(h);
  EXPECT_EQ(WaitForSingleObject(c->serverThread, kLongWait), WAIT_OBJECT_0);
  EXPECT_EQ(c->ended.load(), 1u);
  // Sent after the thread has ended; earlier, the pipe could still exist and the result would
  // depend on timing.
  EXPECT_EQ(IPCMsgSendText("{}", "chan.stop"), kIPCSendNoPipe);
}

TEST_F(IPCChannelTest, EndingStopsAServerThatNeverHadAClient) {
  IPCChannel c = IPCPipeServerCreate(nullptr, "chan.end");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(IPCMsgSendOnDestroy(c.get()), 1u);
  // With no client, the server thread has no request to return from, so ending must wake it;
  // otherwise this wait would run to its limit.
  EXPECT_EQ(WaitForSingleObject(c->serverThread, kLongWait), WAIT_OBJECT_0);
  EXPECT_EQ(IPCMsgSendOnDestroy(c.get()), 1u) << "a second end sends nothing";
  EXPECT_TRUE(seen_.events.empty()) << "the server ends without reading the wake-up";
}

TEST_F(IPCChannelTest, SecondServerOfANameDoesNotRun) {
  Make("chan.twice");
  // Make does not fit here, as it expects a running server. A taken name still yields a channel
  // object, so this case shows as running 0 together with lastError 0.
  IPCChannel second = IPCPipeServerCreate(nullptr, "chan.twice");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->running.load(), 0u);
  EXPECT_EQ(second->lastError.load(), 0u) << "another server owns the name";
  EXPECT_EQ(WaitForSingleObject(second->serverThread, kLongWait), WAIT_OBJECT_0);
  // Ending the second channel sends nothing to the name's owner: the first
  // event the owner sees is the one sent after it.
  IPCMsgSendOnDestroy(second.get());
  ASSERT_EQ(IPCMsgSend("chan.twice", nullptr, IPCMessage(kIPCMsgEvent, "After")), kIPCSent);
  ASSERT_TRUE(seen_.WaitFor([&] { return !seen_.events.empty(); }));
  EXPECT_EQ(seen_.events[0].first, "QORHSOnIPCAfter");
  EXPECT_EQ(IPCPipeServerCreate(nullptr, ""), nullptr);
}

// A waiting request posted to a window that is not pumping: the window goes
// (or the channel ends) before handling it. The client gets an unhandled
// answer, the request is not handled later, and the server ends at once.
TEST_F(IPCChannelTest, WaitingRequestWhoseWindowGoesIsAnsweredUnhandled) {
  // The channel case has to come first: the second pass destroys window_, which the first still
  // needs.
  for (const bool destroyWindow : {false, true}) {
    SCOPED_TRACE(destroyWindow ? "window destroyed" : "channel ended");
    const std::string id = destroyWindow ? "chan.gone" : "chan.ending";
    IPCChannel c = IPCPipeServerCreate(window_, id);
    ASSERT_NE(c, nullptr);
    std::vector<std::string> answers;
    std::thread client([&] { answers = Exchange(id, Request("c", "never handled")); });
    // Waits until the request is in pending; acting earlier could find nothing to abandon, and the
    // test would miss its case. The inner block gives the lock back before sleeping, so the server
    // can add the entry.
    for (int i = 0; i < 60000; ++i) {
      {
        std::lock_guard<std::mutex> g(c->pendingLock);
        if (!c->pending.empty()) break;
      }
      Sleep(1);
    }
    const auto start = std::chrono::steady_clock::now();
    if (destroyWindow) {
      ASSERT_TRUE(DestroyWindow(window_));
      window_ = nullptr;
    } else {
      IPCMsgSendOnDestroy(c.get());
    }
    client.join();
    // Destroying the window gets the request answered but leaves the server running, so the
    // channel is ended here before waiting for its thread.
    if (destroyWindow) IPCMsgSendOnDestroy(c.get());
    EXPECT_EQ(WaitForSingleObject(c->serverThread, kLongWait), WAIT_OBJECT_0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_EQ(answers.size(), 1u);
    IPCMessage reply;
    ASSERT_TRUE(IPCMsgDispatch(answers[0], &reply));
    EXPECT_EQ(reply.type & kIPCMsgTypeMask, kIPCMsgReply);
    EXPECT_NE(reply.type & kIPCMsgUnhandled, 0u);
    // The message still queued (channel ended) is not handled once pumped.
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    EXPECT_TRUE(seen_.messages.empty());
  }
}

TEST_F(IPCChannelTest, CallbackRequestIsAnsweredOnTheSendersPipe) {
  IPCChannel a = Make("chan.a");
  Make("chan.b");
  IPCMessage m(kIPCMsgCommand, "Message");
  IPCMsgAddString(&m.parameters, "hi");
  const uint64_t data1 = (uint64_t{7} << 32) | static_cast<DWORD>(reinterpret_cast<UINT_PTR>(window_));
  const uint64_t data2 = (uint64_t{8} << 32) | static_cast<DWORD>(reinterpret_cast<UINT_PTR>(window_));
  const LONG before = a->callbackCounter.load();
  // The data is registered in a under a new key and the request goes to chan.b, whose server runs
  // the message hook and sends the reply to the pipe chan.a. There the key finds the data again
  // and OnCallback runs.
  ASSERT_EQ(QORHSSendIPCMessage(m, a.get(), "chan.b", data1), kIPCSent);
  ASSERT_EQ(QORHSSendIPCMessage(m, a.get(), "chan.b", data2), kIPCSent);
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.callbacks.size() >= 2; }));
  EXPECT_EQ(a->callbackCounter.load(), before + 2) << "keys n and n+1";
  std::vector<uint64_t> reached;
  for (const auto& [data, parameters] : seen_.callbacks) {
    reached.push_back(data);
    IPCMessage r;
    r.parameters = parameters;
    EXPECT_EQ(IPCMsgGetMessageText(r), "pong:hi");
  }
  // The replies may arrive in either order, so the comparison uses sorted values.
  std::sort(reached.begin(), reached.end());
  EXPECT_EQ(reached, (std::vector<uint64_t>{data1, data2}));
  EXPECT_EQ(seen_.messages, (std::vector<std::string>{"chan.b|hi|wait", "chan.b|hi|wait"}));
  std::lock_guard<std::mutex> g(a->callbackLock);
  EXPECT_TRUE(a->callbacks.empty());
}

TEST_F(IPCChannelTest, RepliesFindTheirCallbacksByKey) {
  IPCChannel a = Make("chan.keys");
  const uint64_t window = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(window_));
  const std::string k1 = IPCMsgRegisterCallback(a.get(), (uint64_t{1} << 32) | window);
  const std::string k2 = IPCMsgRegisterCallback(a.get(), (uint64_t{2} << 32) | window);
  EXPECT_EQ(std::stoi(k2), std::stoi(k1) + 1);
  uint64_t registered = 0;
  // Looking up a key leaves its entry in place, which the later reply to k1 relies on.
  EXPECT_EQ(IPCMsgFindCallback(k1, a.get(), &registered), &IPCMsgCallbackThunk);
  EXPECT_EQ(registered, (uint64_t{1} << 32) | window);
  // Replies in the other order, one unhandled; an unknown key calls nothing.
  EXPECT_TRUE(Exchange("chan.keys", "{\"t\":\"r u\",\"cb\":\"" + k2 + ":0\",\"p\":[]}").empty());
  EXPECT_TRUE(Exchange("chan.keys", "{\"t\":\"r\",\"cb\":\"999:0\",\"p\":[\"YQ==\"]}").empty());
  EXPECT_TRUE(Exchange("chan.keys", "{\"t\":\"r\",\"cb\":\"" + k1 + ":ffff\",\"p\":[\"YQ==\"]}").empty());
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.callbacks.size() >= 2; }));
  ASSERT_EQ(seen_.callbacks.size(), 2u);
  EXPECT_EQ(seen_.callbacks[0].first, (uint64_t{2} << 32) | window);
  EXPECT_TRUE(seen_.callbacks[0].second.empty()) << "an unhandled reply brings no arguments";
  EXPECT_EQ(seen_.callbacks[1].first, (uint64_t{1} << 32) | window) << "the registered data, not the reply's";
  EXPECT_EQ(IPCMsgRemoveCallback(k1, a.get()), 0);
}

// The table callback below captures nothing, so it leaves its run count and received data in these
// globals.
std::atomic<int> g_tableCallbackRuns{0};
std::atomic<uint64_t> g_tableCallbackData{0};

// The callback found in the table under the reply's key runs, with the data
// registered beside it, and only for the first reply of that key.
TEST_F(IPCChannelTest, AReplyRunsTheCallbackItsKeyFinds) {
  IPCChannel a = Make("chan.table");
  {
    std::lock_guard<std::mutex> g(a->callbackLock);
    a->callbacks["77"] = {[](const IPCChannel&, const IPCMessage&, uint64_t data) {
                            g_tableCallbackData = data;
                            return ++g_tableCallbackRuns > 0;
                          },
                          0x1234};
  }
  const auto reply = [] {
    // A fresh record for each call: the pointer is handed to IPCMsgTransact and is not deleted or
    // reused here.
    auto* r = new IPCMessage(kIPCMsgReply, nullptr);
    r->callbackName = "77";
    r->callbackData = 9;
    return r;
  };
  // The first reply runs the callback and uses up the entry, giving 1; the second has the same key
  // but finds nothing, giving 0.
  EXPECT_EQ(IPCMsgTransact(reply(), a), 1);
  EXPECT_EQ(IPCMsgTransact(reply(), a), 0);
  EXPECT_EQ(g_tableCallbackRuns.load(), 1);
  EXPECT_EQ(g_tableCallbackData.load(), 0x1234u);
  EXPECT_EQ(IPCMsgFindCallback("77", a.get()), nullptr);
}

TEST_F(IPCChannelTest, CallbackEntriesAreFreedAtChannelEnd) {
  {
    // Kept out of channels_, whose extra reference would outlive this block and delay the release
    // of the entries.
    IPCChannel c = IPCPipeServerCreate(nullptr, "chan.free");
    ASSERT_NE(c, nullptr);
    IPCMsgRegisterCallback(c.get(), uint64_t{41} << 32);
    IPCMsgRegisterCallback(c.get(), 5);  // no cookie: nothing to give back
    // A reply whose window is gone releases its cookie.
    const std::string k = IPCMsgRegisterCallback(c.get(), (uint64_t{42} << 32) | 0xFFFFFFu);
    Exchange("chan.free", "{\"t\":\"r\",\"cb\":\"" + k + ":0\",\"p\":[]}");
    Stop(c);
  }
  // Cookie 42 is released through its reply and 41 at the channel's end, so the list is sorted
  // before comparing. The server thread has finished by now, so no lock is needed.
  std::sort(seen_.released.begin(), seen_.released.end());
  EXPECT_EQ(seen_.released, (std::vector<DWORD>{41, 42}));
  EXPECT_TRUE(seen_.callbacks.empty());
}

TEST_F(IPCChannelTest, SendingToNoServerIsOne) {
  IPCChannel a = Make("chan.alone");
  IPCMessage m(kIPCMsgCommand, "Message");
  IPCMsgAddString(&m.parameters, "x");
  // The request has to carry the key of its callback entry, so a send that finds no target must
  // take that entry out again.
  EXPECT_EQ(QORHSSendIPCMessage(m, a.get(), "nobody.serves.this", 1), kIPCNoTarget);
  std::lock_guard<std::mutex> g(a->callbackLock);
  EXPECT_TRUE(a->callbacks.empty()) << "a request that never left keeps no entry";
}

TEST_F(IPCChannelTest, AsyncCallbackWithoutSenderIsNotAnswered) {
  Make("chan.nosender");
  // A cb of 7 alone is a key without a sender, so there is no pipe to send the reply to. The hook
  // still runs, but the connection closes without an answer, so the test has to wait on the
  // record.
  EXPECT_TRUE(Exchange("chan.nosender", Request("c", "q", "7")).empty());
  ASSERT_TRUE(seen_.WaitFor([&] { return !seen_.messages.empty(); }));
  EXPECT_EQ(seen_.messages[0], "chan.nosender|q|wait");
  // "7:1f" names sender 7: the reply goes to the pipe named 7.
  IPCChannel seven = Make("7");
  EXPECT_TRUE(Exchange("chan.nosender", Request("c", "r", "7:1f")).empty());
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.messages.size() >= 2; }));
  // Channel 7 gets the reply for key 1f, which it never registered: nothing is called.
  EXPECT_TRUE(seen_.callbacks.empty());
}

TEST_F(IPCChannelTest, WindowThreadHandlesWaitingRequests) {
  // Giving the window moves handling to this thread: OnMessage runs while PumpUntil dispatches the
  // posted request. The client therefore needs its own thread, as Exchange would block the pumping
  // it waits for.
  Make("chan.window", window_);
  std::vector<std::string> answers;
  std::atomic<bool> done{false};
  std::thread client([&] {
    answers = Exchange("chan.window", Request("c", "via window"));
    done = true;
  });
  EXPECT_TRUE(PumpUntil([&] { return done.load(); }));
  client.join();
  ASSERT_EQ(answers.size(), 1u);
  IPCMessage reply;
  ASSERT_TRUE(IPCMsgDispatch(answers[0], &reply));
  EXPECT_EQ(IPCMsgGetMessageText(reply), "pong:via window");
  ASSERT_EQ(seen_.messages.size(), 1u);
}

}  // namespace ipc_channel_test
}  // namespace
