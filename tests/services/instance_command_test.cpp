// Instance commands over a named file mapping: the block the receiver
// serves, the sender's wait, the retrying mapping creation and the
// per-process exclusive section.
#include "services/instance_command.h"

#include "core/file_fakes.h"
#include "tests/testing/test_dir.h"

#include <plat/clock.h>
#include <plat/errors.h>
#include <plat/heap.h>
#include <plat/mapping.h>
#include <plat/testing/clock.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace instance_command_test {

// What the receiving instance's script answers.
class FakeTarget : public InstanceCommandTarget {
 public:
  // The values all differ, so a field written to the wrong offset shows up in the test that reads
  // the block.
  void GetInfo(InstanceInfo* info) override {
    info->appId = 77;
    info->name = "Hello App";
    info->version = "1.2.3";
    info->versionName = "Spring";
    info->publisherId = 9;
    info->loaderMode = 4;
    info->signatureWord = 0xA1B2C3D4u;
    info->executable = "/opt/hello/hello";
  }
  bool InstanceMessage(const std::string& text, LONG* result) override {
    Record(QORHSMC_QORHSINSTANCEMSG, text);
    *result = 0x2002;
    // The return value says whether a handler took the message; with false, the result set above
    // does not reach the sender.
    return live;
  }
  bool UserMessage(LONG id, const std::string& text, bool* isText, std::string* reply, LONG* result) override {
    Record(id, text);
    // The hook runs on the thread that serves the block, before the reply is handed over. Record
    // has released the lock by now, so the hook may call Seen().
    if (onUser) onUser(id);
    *isText = replyIsText;
    *reply = replyText;
    *result = replyValue;
    return live;
  }
  void LateMessage(LONG id) override {
    Record(id, "<late>");
    // A promise takes one value, so a second late message to the same target would throw. The id
    // is recorded first, so whoever waits on the future finds it in Seen().
    late.set_value(id);
  }
  void Record(LONG id, const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    seen.emplace_back(id, text);
  }
  std::vector<std::pair<LONG, std::string>> Seen() {
    std::lock_guard<std::mutex> g(lock);
    return seen;
  }

  // The tests set the reply fields and the hook between sends; only `seen` is kept under the lock,
  // because the receiver thread appends to it while a test may read it.
  bool live = true;
  bool replyIsText = true;
  std::string replyText;
  LONG replyValue = 0;
  std::function<void(LONG)> onUser;
  std::promise<LONG> late;
  std::mutex lock;
  std::vector<std::pair<LONG, std::string>> seen;
};

// The window procedure has no parameter for its target and finds it here. SetUp sets the pointer
// and TearDown clears it.
FakeTarget* g_target = nullptr;
// Sender and receiver both derive the mapping's name from this id, here
// Local\QORHS.receiver-instance, so they have to use the same one.
const char kOwnId[] = "receiver-instance";

LRESULT ReceiverProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == InstanceNotifyMessage()) {
    // The notification carries the announced block size in wParam and the command id in lParam;
    // the payload itself travels in the named mapping.
    ReceiveInstanceCommand(kOwnId, wParam, lParam, g_target);
    return 0;
  }
  if (msg == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

void RegisterReceiverClass() {
  WNDCLASSEXA wc {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = ReceiverProc;
  wc.lpszClassName = "InstanceCommandTestReceiver";
  RegisterClassExA(&wc);
}

HWND MakeReceiverWindow() {
  return CreateWindowExA(0, "InstanceCommandTestReceiver", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

// A receiver window on a thread of its own, pumping once `open` is set.
class ReceiverThread {
 public:
  // The window is made on the new thread because its messages go to the queue of the thread that
  // created it. The constructor returns once the handle exists, even while the gate is closed, so
  // a test can send to a window that does not pump yet.
  explicit ReceiverThread(std::shared_future<void> gate = {}) {
    std::promise<HWND> made;
    auto window = made.get_future();
    thread_ = std::thread([this, gate, &made] {
      HWND w = MakeReceiverWindow();
      threadId_ = GetCurrentThreadId();
      made.set_value(w);
      // A default-constructed shared_future has no state and must not be waited on; without a gate
      // the thread pumps at once.
      if (gate.valid()) gate.wait();
      MSG m;
      while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
    });
    window_ = window.get();
  }
  // WM_CLOSE makes DefWindowProcA destroy the window, WM_DESTROY then posts the quit message, and
  // GetMessageA returns 0 so that the join can finish. A gate that is still closed would block the
  // join, so it has to be opened before this runs.
  ~ReceiverThread() {
    PostMessageA(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }
  HWND window() const { return window_; }

 private:
  std::thread thread_;
  HWND window_ = nullptr;
  DWORD threadId_ = 0;
};

class InstanceCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_RUNTIME_DIR", qorhs::testing::TestDir().c_str(), 1);
    g_target = &target_;
    RegisterReceiverClass();
  }
  // The locals of a test body, receiver threads among them, are destroyed before this runs, so
  // their windows are gone when the class is unregistered. The sender window is process-wide and
  // is reset for the next test.
  void TearDown() override {
    g_target = nullptr;
    SetInstanceCommandSenderWindow(nullptr);
    UnregisterClassA("InstanceCommandTestReceiver", nullptr);
  }
  struct Sent {
    QORHSCommandHeader header {};
    bool ok = false;
  };
  // Copies the returned header and frees the heap block, so callers own nothing; `ok` is false
  // when the send gave null. A length of -1 takes the length of the text, and the reply comes back
  // in the same buffer.
  Sent Send(HWND target, LONG id, char* buffer, int length, DWORD flags, DWORD timeoutMs = 60000) {
    Sent s;
    QORHSCommandHeader* h = QORHSInstanceSendCommand(kOwnId, length, target, id, buffer, timeoutMs, flags);
    if (h != nullptr) {
      s.header = *h;
      s.ok = true;
      HeapFree(GetProcessHeap(), 0, h);
    }
    return s;
  }
  FakeTarget target_;
  LogCapture log_;
};

TEST_F(InstanceCommandTest, UserCommandsComeBackWithinTheSentLength) {
  struct Case {
    const char* name;
    bool isText;
    std::string reply;
    LONG value;
    DWORD result;
    std::string buffer;  // the 5 bytes that come back
  };
  const Case cases[] = {
      {"longer text is cut", true, "world and more", 0, 0, "world"},
      {"shorter text is terminated", true, "ok", 0, 0, std::string("ok\0\0\0", 5)},
      {"integer value", false, "", 42, 42, std::string(5, '\0')},
      {"negative value", false, "", -7, static_cast<DWORD>(-7), std::string(5, '\0')},
  };
  ReceiverThread receiver;
  // The handle names no real window; it is just a value to find again in the header.
  SetInstanceCommandSenderWindow(reinterpret_cast<HWND>(uintptr_t {0x1234}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    target_.replyIsText = c.isText;
    target_.replyText = c.reply;
    target_.replyValue = c.value;
    char buffer[8] = "hello";
    // Five bytes are sent, so at most five come back: "world and more" ends as "world", and "ok"
    // is filled up with zeros. An integer reply goes to header.result and leaves the five bytes
    // zero.
    Sent s = Send(receiver.window(), 5, buffer, -1, QORHSIC_WAIT);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.header.major, 3u);
    EXPECT_EQ(s.header.minor, 7u);
    EXPECT_EQ(s.header.build, 132u);
    EXPECT_EQ(s.header.senderWindow, 0x1234u);
    EXPECT_EQ(s.header.state, QORHSMR_STATE_DONE);
    EXPECT_EQ(s.header.result, c.result);
    EXPECT_EQ(std::string(buffer, 5), c.buffer);
    EXPECT_EQ(buffer[5], '\0');  // nothing past the n bytes
    EXPECT_EQ(target_.Seen().back(), (std::pair<LONG, std::string>(5, "hello")));
  }
  // Size 30 is the 24-byte header, the five letters and a terminator.
  EXPECT_EQ(log_.Count("QORHSInstanceReceiveCommand: [ENTER] QORHSID: \"Local\\QORHS.receiver-instance\" - Id: 5 - "
                       "Size: 30"),
            4u);
}

TEST_F(InstanceCommandTest, AUserCommandNoHandlerTookIsDoneWithResultTwoAtOnce) {
  // The receiving instance has no handler: the block is done with result 2,
  // so the sender need not wait out its time-out, and the sender's own text
  // does not come back as if it were the answer.
  ReceiverThread receiver;
  target_.live = false;
  char buffer[8] = "hello";
  const uint64_t start = GetTickCount64();
  Sent s = Send(receiver.window(), 5, buffer, -1, QORHSIC_WAIT, 600000);
  ASSERT_TRUE(s.ok);
  // This is real time: half of the 600-second time-out is ample room for a slow machine, yet still
  // tells an immediate answer from one that was waited out.
  EXPECT_LT(GetTickCount64() - start, 300000u);
  EXPECT_EQ(s.header.state, QORHSMR_STATE_DONE);
  EXPECT_EQ(s.header.result, 2u);
  EXPECT_EQ(std::string(buffer, 5), std::string(5, '\0'));
  EXPECT_EQ(target_.Seen().back(), (std::pair<LONG, std::string>(5, "hello")));
  EXPECT_EQ(log_.Count("QORHSInstanceSendCommand: [OK] QORHSID: \"Local\\QORHS.receiver-instance\" - Target QORHS "
                       "Returned: 2"),
            1u);
  // A handler that answers afterwards is served as before.
  target_.live = true;
  target_.replyText = "world";
  // The unanswered send left zeros in the buffer, and -1 would measure those as an empty text, so
  // the word is written again with its terminator.
  std::memcpy(buffer, "hello", 6);
  s = Send(receiver.window(), 5, buffer, -1, QORHSIC_WAIT);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.header.state, QORHSMR_STATE_DONE);
  EXPECT_STREQ(buffer, "world");
}

TEST_F(InstanceCommandTest, AWindowOfTheCallingThreadIsServedBeforeTheWait) {
  HWND window = MakeReceiverWindow();
  ASSERT_NE(window, nullptr);
  target_.replyText = "same";
  char buffer[5] = {'a', 'b', 'c', 'd', 0};
  // No thread pumps here. A notification to a window of the sending thread runs the window
  // procedure inside the send itself, so the block is already done when the wait begins and a
  // time-out of 0 is enough.
  Sent s = Send(window, 0, buffer, 4, QORHSIC_WAIT, 0);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(std::string(buffer, 4), "same");
  EXPECT_EQ(s.header.result, 0u);
  DestroyWindow(window);
}

TEST_F(InstanceCommandTest, InstanceMessageAndOtherNegativeIds) {
  ReceiverThread receiver;
  char line[] = "qorhs --open file.txt";
  Sent s = Send(receiver.window(), QORHSMC_QORHSINSTANCEMSG, line, -1, QORHSIC_WAIT);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.header.result, 0x2002u);
  EXPECT_EQ(target_.Seen().back(), (std::pair<LONG, std::string>(-2, "qorhs --open file.txt")));
  // An unknown negative id changes only the state: result stays 2.
  s = Send(receiver.window(), -9, nullptr, -1, QORHSIC_WAIT);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.header.result, 2u);
  // Just the instance message was recorded: the unknown id never reaches the target.
  EXPECT_EQ(target_.Seen().size(), 1u);
}

TEST_F(InstanceCommandTest, GetInfoFillsTheInformationBlock) {
  ReceiverThread receiver;
  // With 24 bytes of header and one of terminator, this payload makes a block of 2460 bytes. The
  // 0x55 filling keeps untouched bytes from passing for zeros or for the end of a text.
  std::vector<char> buffer(2460 - 25, '\x55');
  Sent s = Send(receiver.window(), QORHSMC_GETINFO, buffer.data(), static_cast<int>(buffer.size()), QORHSIC_WAIT);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.header.result, 0u);
  // The offsets count from the start of the block, but the buffer holds only what follows the
  // 24-byte header, hence the subtraction. The word is copied out because its place in the buffer
  // need not be aligned.
  auto word = [&](size_t offset) {
    DWORD v;
    std::memcpy(&v, buffer.data() + offset - 24, 4);
    return v;
  };
  auto text = [&](size_t offset) { return std::string(buffer.data() + offset - 24); };
  EXPECT_EQ(word(kInfoAppId), 77u);
  EXPECT_EQ(text(kInfoAppName), "Hello App");
  EXPECT_EQ(text(kInfoVersion), "1.2.3");
  EXPECT_EQ(text(kInfoVersionName), "Spring");
  EXPECT_EQ(word(kInfoPublisherId), 9u);
  EXPECT_EQ(word(kInfoLoaderMode), 4u);
  EXPECT_EQ(word(kInfoSignatureWord), 0xA1B2C3D4u);
  // This text is not taken from the target: it agrees with major 3, minor 7 and build 132 in the
  // header of a command.
  EXPECT_EQ(text(kInfoContainerVersion), "3.7.132");
  EXPECT_EQ(text(kInfoExecutable), "/opt/hello/hello");
  EXPECT_EQ(text(kInfoPlatformVersion), "2.5.0");
  // A block too short for the answer gets none: result 2, payload as sent.
  char small[40] = "short";
  s = Send(receiver.window(), QORHSMC_GETINFO, small, sizeof small, QORHSIC_WAIT);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.header.result, 2u);
  EXPECT_STREQ(small, "short");
}

TEST_F(InstanceCommandTest, WithoutWaitTheSenderMarksDoneAndALateReceiverGetsTheId) {
  std::promise<void> open;
  // The gate keeps the notification in the receiver's queue while the sender finishes.
  ReceiverThread receiver(open.get_future().share());
  char buffer[] = "later";
  Sent s = Send(receiver.window(), 12, buffer, -1, 0);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.header.state, QORHSMR_STATE_DONE);
  EXPECT_EQ(s.header.result, 0u);
  auto late = target_.late.get_future();
  open.set_value();  // the receiver pumps only now: the block is gone
  ASSERT_EQ(late.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(late.get(), 12);
  EXPECT_EQ(target_.Seen(), (std::vector<std::pair<LONG, std::string>>{{12, "<late>"}}));
}

TEST_F(InstanceCommandTest, AnAbsentTargetGivesNull) {
  // A destroyed window gives a handle that is not null but no longer names anything, which is the
  // second way for a target to be absent.
  HWND gone = MakeReceiverWindow();
  DestroyWindow(gone);
  char buffer[] = "x";
  for (HWND target : {static_cast<HWND>(nullptr), gone}) {
    EXPECT_FALSE(Send(target, 1, buffer, -1, QORHSIC_WAIT).ok);
  }
  EXPECT_EQ(log_.Count("QORHSInstanceSendCommand: [FAILED] SendNotifyMessage failed"), 2u);
  // The section and the mapping were released: a later send goes through.
  ReceiverThread receiver;
  EXPECT_TRUE(Send(receiver.window(), 1, buffer, -1, QORHSIC_WAIT).ok);
}

TEST_F(InstanceCommandTest, NoAnswerWithinTheTimeOutIsAFailure) {
  // The time-out runs on this clock, which moves only when the test advances it, so the 100 ms
  // pass without depending on the machine's speed.
  plat::testing::VirtualClock clock(1000);
  std::promise<void> open;
  ReceiverThread receiver(open.get_future().share());
  // The send blocks until its time-out, so it runs on another thread and leaves this one free to
  // move the clock.
  std::future<Sent> sent = std::async(std::launch::async, [&] {
    char buffer[] = "stuck";
    return Send(receiver.window(), 3, buffer, -1, QORHSIC_WAIT, 100);
  });
  // The sender pauses 10 ms at a time; move the clock past its time-out.
  while (sent.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    // The clock moves only while the sender is seen pausing on it. If the sender has finished
    // instead, nothing is advanced and the loop condition ends the loop.
    if (clock.WaitForBlocked(1, 1000)) clock.Advance(10);
  }
  EXPECT_FALSE(sent.get().ok);
  EXPECT_EQ(log_.Count("Return State is not QORHSMR_STATE_DONE"), 1u);
  // Opened only after the checks, so that no answer could arrive in time, but before the receiver
  // is destroyed, whose join needs the thread to pump.
  open.set_value();
}

TEST_F(InstanceCommandTest, TwoThreadsAreSerialised) {
  ReceiverThread receiver;
  std::promise<void> secondStarted;
  std::future<Sent> second;
  target_.replyIsText = false;
  target_.onUser = [&](LONG id) {
    // The second command passes through this hook too. Without the return it would start another
    // send and set the same promise twice, which throws.
    if (id != 1) return;
    // While the first block is being served, a second thread sends too.
    second = std::async(std::launch::async, [&] {
      secondStarted.set_value();
      char text[] = "two";
      return Send(receiver.window(), 2, text, -1, QORHSIC_WAIT);
    });
    // This waits for the second thread to start, not for its send to end: that send cannot finish
    // before this hook returns and the first block is done, so waiting for it here would deadlock.
    secondStarted.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a chance to overtake, not a condition
  };
  char text[] = "one";
  EXPECT_TRUE(Send(receiver.window(), 1, text, -1, QORHSIC_WAIT).ok);
  EXPECT_TRUE(second.get().ok);
  // The second block was made only after the first was done (below). Its
  // name may still be taken for a moment then, while the receiver lets go of
  // the first block: the sender retries, and neither send fails.
  EXPECT_EQ(log_.Count("[FAILED]"), 0u);
  auto lines = log_.Lines();
  // Zero stands for "not found": if the second sender's line is missing, secondEnter stays 0 and
  // the comparison below fails.
  size_t firstOk = 0, secondEnter = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("[OK]") != std::string::npos && firstOk == 0) firstOk = i;
    if (lines[i].find("[ENTER] QORHSID: \"Local\\QORHS.receiver-instance\" - Id: 2,") != std::string::npos) secondEnter = i;
  }
  EXPECT_GT(secondEnter, firstOk);
}

TEST(InstanceCommandBlock, RepliesStayWithinTheBlock) {
  // A 30-byte block inside guard bytes, answered with 1000 characters and
  // announced as far larger.
  std::vector<unsigned char> memory(30 + 64, 0xEE);
  unsigned char* block = memory.data() + 32;
  std::memset(block, 0, 30);
  std::memcpy(block + 24, "hello", 5);
  FakeTarget target;
  target.replyText = std::string(1000, 'x');
  EXPECT_EQ(ServeInstanceCommandBlock(block, 30, 0, &target), 0);
  // Thirty bytes less the 24-byte header leave six, and a longer reply fills them all, with no
  // terminator.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block + 24), 6), "xxxxxx");
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(memory[i], 0xEE) << i;
  for (size_t i = 62; i < memory.size(); ++i) EXPECT_EQ(memory[i], 0xEE) << i;
  // A block shorter than its header is left alone.
  unsigned char tiny[10] = {};
  EXPECT_EQ(ServeInstanceCommandBlock(tiny, sizeof tiny, 0, &target), 0);
  // The one entry comes from the first block; the ten-byte one never reached the target.
  EXPECT_EQ(target.Seen().size(), 1u);
}

TEST_F(InstanceCommandTest, TheReceiverKeepsToTheMappingItOpened) {
  // A 30-byte mapping announced as 65561 bytes.
  HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 30,
                                      InstanceMappingName(kOwnId).c_str());
  ASSERT_NE(mapping, nullptr);
  // A length of 0 maps the whole object. View and handle stay open during the call, since the name
  // lasts only as long as the mapping is held.
  auto* view = static_cast<unsigned char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  std::memcpy(view + 24, "hello", 5);
  target_.replyText = std::string(1000, 'y');
  // Called directly, with no sender or window. The reply must follow the size of the mapping that
  // was opened, not the announced 65561, so six letters fit again.
  EXPECT_TRUE(ReceiveInstanceCommand(kOwnId, 65561, 5, &target_));
  QORHSCommandHeader h;
  std::memcpy(&h, view, sizeof h);
  EXPECT_EQ(h.state, QORHSMR_STATE_DONE);
  EXPECT_EQ(h.result, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(view + 24), 6), "yyyyyy");
  UnmapViewOfFile(view);
  CloseHandle(mapping);
}

TEST_F(InstanceCommandTest, AMappingNameInUseIsTriedTwentyOneTimes) {
  plat::testing::VirtualClock clock(1000);
  // Each sleep moves the clock by its own length, so the ten seconds of retries take no real time.
  clock.set_sleep_advances(true);
  HANDLE held = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, "Local\\QORHS.busy");
  ASSERT_NE(held, nullptr);
  HANDLE h = CreateFileMappingExt("Local\\QORHS.busy", 64);
  // Giving up is reported as INVALID_HANDLE_VALUE, so a check for null alone would miss it.
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The first try is followed by twenty more, each after a pause: 1000 + 20 * 500 = 11000.
  EXPECT_EQ(GetTickCount64(), 11000u);  // twenty pauses of 500 ms
  EXPECT_EQ(log_.Count("CreateFileMappingExt: Name: \"Local\\QORHS.busy\" - Return - Error 183"), 21u);
  EXPECT_EQ(log_.Count("CreateFileMappingExt: Name: \"Local\\QORHS.busy\" - Failed (183) - Retrying in 500 ms"), 21u);
  // A sender to that target fails after the same budget, leaving the section.
  ReceiverThread receiver;
  char text[] = "t";
  // Called without the Send helper, which is tied to kOwnId, because this send needs the name that
  // is held.
  QORHSCommandHeader* r = QORHSInstanceSendCommand("busy", -1, receiver.window(), 1, text, 1000, QORHSIC_WAIT);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(log_.Count("CreateFileMapping failed, QORHSID: \"Local\\QORHS.busy\" - LastError: 183"), 1u);
  // Closing the last handle releases the name.
  CloseHandle(held);
  // Free again: made at once, no retry.
  const uint64_t before = GetTickCount64();
  h = CreateFileMappingExt("Local\\QORHS.busy", 64);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  // An unchanged clock proves that there was no pause, as any sleep would have advanced it.
  EXPECT_EQ(GetTickCount64(), before);
  CloseHandle(h);
}

}  // namespace instance_command_test
