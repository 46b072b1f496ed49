// Downloads into files that page script chooses, against a python3 server on
// loopback that sends 1 MB slowly with a Content-Disposition header: the name
// and location the page is offered (the name as curl -OJ picks it), the file
// equal to the served bytes (also over a longer existing file), a declining
// answer, Cancel through the download's handle, and the thread of its own.
#include "tests/htmlhost/container_fixture.h"
#include "htmlhost/browser/downloads.h"
#include "testing/child_process.h"
#include "testing/pattern_http_server.h"
#include "testing/needs.h"
#include "ui/registered_messages.h"
#include "ui/window_events.h"

#include <plat/path.h>
#include <plat/testing/inet.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {
namespace downloads_peertest {

const char kPage[] =
    "<html><script>\n"
    "var ev = [], target = '', answer = 'path', cancelAt = -1, handle = null, progress = 0, done = '';\n"
    "var cancelAtEnd = false;\n"
    "function note(t) { ev.push(t); window.evText = ev.join(';'); }\n"
    "function QOROnBeginDownloadFile(a) {\n"
    "  handle = a[0];\n"
    "  note('begin ' + [typeof a[0], a[1], a[2], a[3], a[4]].join('|'));\n"
    "  return answer == 'number' ? 5 : target;\n"
    "}\n"
    "function QOROnDownloadingFile(a) {\n"
    "  progress++;\n"
    "  if (cancelAt >= 0 && a[1] >= cancelAt) { cancelAt = -1; a[0].Cancel(); }\n"
    "}\n"
    "function QOROnEndDownloadFile(a) { note('end'); done = 'end'; if (cancelAtEnd) a[0].Cancel(); }\n"
    "function QOROnCancelDownloadFile(a) { note('cancel ' + a[1]); done = 'cancel ' + a[1]; }\n"
    "</script><body></body></html>";

class DownloadPeerTest : public BrowserContainerTest {
 protected:
  void SetUp() override {
    BrowserContainerTest::SetUp();
    QORHS_NEED_PROGRAMS("/usr/bin/python3", "curl", "cmp");
    served_ = dir_ + "/served.bin";
  }
  void TearDown() override {
    if (w_ != nullptr && IsWindow(w_)) DestroyWindow(w_);
    BrowserContainerTest::TearDown();
  }
  void Serve(std::size_t size, double delay) {
    server_ = std::make_unique<qorhs::testing::PatternHttpServer>(size, delay, served_);
    ASSERT_GT(server_->port(), 0);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    w_ = Open(kPage);
    ASSERT_NE(w_, nullptr);
  }
  // The page's path form of a host path, escaped for a script string.
  static std::string ScriptPath(const std::string& host) {
    std::string out = "C:";
    for (char c : host) out += c == '/' ? std::string("\\\\") : std::string(1, c);
    return out;
  }
  // Starts the download and runs messages until the page saw its end or its
  // cancellation; what it saw.
  std::string Download(const std::string& url, BOOL ownThread) {
    if (StartDownloadFileAsync(ownThread, GetWindowContainer(w_), Wide(url).c_str()) != 1) return "<not started>";
    const bool ended = qorhs::testing::StepUntil([&] { return !Global(w_, u"done").empty(); }, [] {
      HANDLE none = nullptr;
      WaitForHandleExt(&none, 20, nullptr, QORWAIT_ALLINPUT);
      Pump();
    });
    return ended ? Global(w_, u"evText") : "<no end>";
  }
  static int Run(const std::string& command) { return std::system(command.c_str()); }

  HWND w_ = nullptr;
  std::string served_, base_;
  std::unique_ptr<qorhs::testing::PatternHttpServer> server_;
};

TEST_F(DownloadPeerTest, NamedDownloadLandsWholeUnderTheNameCurlPicks) {
  ASSERT_NO_FATAL_FAILURE(Serve(1 << 20, 0.03));
  // curl -OJ names the file from the header in its working folder.
  const std::string curlDir = dir_ + "/curl";
  ASSERT_EQ(Run("mkdir -p '" + curlDir + "' && cd '" + curlDir + "' && curl -sS -OJ '" + base_ +
                "/named/get?x=1'"),
            0);
  std::vector<std::string> curlNames;
  for (const auto& e : std::filesystem::directory_iterator(curlDir)) curlNames.push_back(e.path().filename());
  ASSERT_EQ(curlNames, std::vector<std::string>{"report.pdf"});

  const std::string target = dir_ + "/out.pdf";
  Eval(w_, Wide("target = '" + ScriptPath(target) + "'").c_str());
  const std::string seen = Download(base_ + "/named/get?x=1", FALSE);
  EXPECT_EQ(seen, "begin object|" + base_ + "/named/get?x=1|http://127.0.0.1/named/get|" + curlNames[0] +
                      "|1048576;end");
  EXPECT_EQ(Run("cmp -s '" + target + "' '" + served_ + "'"), 0);
  EXPECT_EQ(Run("cmp -s '" + target + "' '" + curlDir + "/report.pdf'"), 0);
  EXPECT_GT(std::stoi(Eval(w_, u"progress")), 0);
  // Closing the download's handle releases the callback it held; a Cancel
  // after the end changes nothing.
  Eval(w_, u"handle.Cancel()");
  Pump();
  EXPECT_EQ(Global(w_, u"evText"), seen);
  const LONG held = DownloadHandleCount();
  ASSERT_GE(held, 1);
  Eval(w_, u"handle.Close()");
  EXPECT_EQ(DownloadHandleCount(), held - 1);
}

// The page cancels as soon as it hears of the end while the transfer is
// still handing over its last data (held there for a moment, as on a busy
// machine), on the container's thread and on a thread of its own: the
// download has ended, and no cancel follows.
TEST_F(DownloadPeerTest, CancelRightAtTheEndReportsNoCancel) {
  ASSERT_NO_FATAL_FAILURE(Serve(64 << 10, 0.0));
  plat::testing::SetMonikerEndPause(300);
  Eval(w_, u"cancelAtEnd = true");
  for (BOOL ownThread : {FALSE, TRUE}) {
    const std::string target = dir_ + "/end" + std::to_string(ownThread) + ".bin";
    Eval(w_, Wide("ev = []; done = ''; target = '" + ScriptPath(target) + "'").c_str());
    const std::string seen = Download(base_ + "/files/data.bin", ownThread);
    // The pause ends and the stop arrives meanwhile.
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Pump();
    }
    EXPECT_EQ(Global(w_, u"evText"), seen) << ownThread;
    EXPECT_EQ(seen.substr(seen.rfind(';') + 1), "end") << ownThread;
    EXPECT_EQ(std::filesystem::file_size(target), 64u << 10) << ownThread;
    Eval(w_, u"handle.Close()");
  }
  plat::testing::SetMonikerEndPause(0);
}

TEST_F(DownloadPeerTest, ALongerExistingTargetIsCutToTheDownload) {
  ASSERT_NO_FATAL_FAILURE(Serve(1 << 20, 0.01));
  const std::string target = dir_ + "/old.bin";
  ASSERT_EQ(Run("head -c 3000000 /dev/zero | tr '\\0' 'x' > '" + target + "'"), 0);
  Eval(w_, Wide("target = '" + ScriptPath(target) + "'").c_str());
  const std::string seen = Download(base_ + "/files/data.bin", FALSE);
  EXPECT_EQ(seen, "begin object|" + base_ + "/files/data.bin|" + base_ + "/files/|data.bin|1048576;end");
  EXPECT_EQ(std::filesystem::file_size(target), 1u << 20);
  EXPECT_EQ(Run("cmp -s '" + target + "' '" + served_ + "'"), 0);
}

TEST_F(DownloadPeerTest, ANumberForAnswerCancelsWithReasonOne) {
  ASSERT_NO_FATAL_FAILURE(Serve(1 << 20, 0.01));
  const std::string target = dir_ + "/never.bin";
  Eval(w_, Wide("target = '" + ScriptPath(target) + "'; answer = 'number'").c_str());
  const std::string seen = Download(base_ + "/named/a", FALSE);
  EXPECT_EQ(seen.substr(seen.rfind(';') + 1), "cancel 1");
  EXPECT_EQ(seen.find("end"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(DownloadPeerTest, CancelOfTheHandleAbortsTheBinding) {
  ASSERT_NO_FATAL_FAILURE(Serve(16 << 20, 0.05));  // some 13 s if it ran to its end
  const std::string target = dir_ + "/part.bin";
  Eval(w_, Wide("target = '" + ScriptPath(target) + "'; cancelAt = 100000").c_str());
  const std::string seen = Download(base_ + "/named/big", FALSE);
  EXPECT_EQ(seen.substr(seen.rfind(';') + 1), "cancel " + std::to_string(kDownloadCancelled));
  EXPECT_LT(std::filesystem::file_size(target), std::uintmax_t{16} << 20);
}

TEST_F(DownloadPeerTest, OnAThreadOfItsOwnTheEventsReachThePage) {
  ASSERT_NO_FATAL_FAILURE(Serve(1 << 20, 0.01));
  const std::string target = dir_ + "/threaded.pdf";
  Eval(w_, Wide("target = '" + ScriptPath(target) + "'").c_str());
  const std::string seen = Download(base_ + "/named/t", TRUE);
  EXPECT_EQ(seen.substr(seen.rfind(';') + 1), "end");
  EXPECT_EQ(Run("cmp -s '" + target + "' '" + served_ + "'"), 0);
}

TEST_F(DownloadPeerTest, AnUnopenableTargetCancelsWith601) {
  ASSERT_NO_FATAL_FAILURE(Serve(1000, 0));
  Eval(w_, Wide("target = '" + ScriptPath(dir_ + "/no/such/folder/x.bin") + "'").c_str());
  const std::string seen = Download(base_ + "/named/c", FALSE);
  EXPECT_EQ(seen.substr(seen.rfind(';') + 1), "cancel " + std::to_string(kDownloadCannotCreate));
}

// ---- images of element behaviours ----

// Stands for a behaviour: only its reference count matters here.
class FakeBehavior final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = riid == IID_IUnknown ? this : nullptr;
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  std::atomic<ULONG> refs{1};
};

std::mutex g_imageSeenLock;
std::vector<std::string> g_arrived;   // "<behaviour index>:<cache file>"
std::vector<IUnknown*> g_redrawn;
FakeBehavior* g_behaviors = nullptr;

void RecordArrival(IUnknown* behavior, const char* cacheFile) {
  std::lock_guard<std::mutex> g(g_imageSeenLock);
  g_arrived.push_back(std::to_string(static_cast<FakeBehavior*>(behavior) - g_behaviors) + ":" + cacheFile);
}

LRESULT RecordRedraw(HWND, WPARAM, LPARAM lParam) {
  auto* behavior = reinterpret_cast<IUnknown*>(lParam);
  {
    std::lock_guard<std::mutex> g(g_imageSeenLock);
    g_redrawn.push_back(behavior);
  }
  behavior->Release();
  return 0;
}

TEST_F(DownloadPeerTest, BehaviorImagesAreFetchedWithoutTheirQorPrefixOneAfterAnother) {
  ASSERT_NO_FATAL_FAILURE(Serve(5000, 0));
  ::setenv("QORHS_INET_DIR", (dir_ + "/cache").c_str(), 1);
  FakeBehavior behaviors[3];
  g_behaviors = behaviors;
  g_arrived.clear();
  g_redrawn.clear();
  const BehaviorImageArrived previousHook = SetBehaviorImageArrived(RecordArrival);
  const QORMessageHandler previousHandler = QORSetMessageHandler(QORMsg::RedrawBehavior, RecordRedraw);
  const SharedHandle<QORBASECONTAINER> container = GetWindowContainer(w_);
  // The second cannot be fetched (nothing listens on port 9): it is skipped.
  EXPECT_TRUE(QueueBehaviorImage(container, ("qor:" + base_ + "/img/a.png").c_str(), &behaviors[0]));
  EXPECT_TRUE(QueueBehaviorImage(container, "QOR:http://127.0.0.1:9/img/b.png", &behaviors[1]));
  EXPECT_TRUE(QueueBehaviorImage(container, (base_ + "/img/c.png").c_str(), &behaviors[2]));
  EXPECT_TRUE(qorhs::testing::StepUntil(
      [&] {
        std::lock_guard<std::mutex> g(g_imageSeenLock);
        return g_redrawn.size() == 2 && !BehaviorImageThreadRunning(container);
      },
      [] {
        HANDLE none = nullptr;
        WaitForHandleExt(&none, 20, nullptr, QORWAIT_ALLINPUT);
        Pump();
      }));
  SetBehaviorImageArrived(previousHook);
  QORSetMessageHandler(QORMsg::RedrawBehavior, previousHandler);
  ::unsetenv("QORHS_INET_DIR");
  ASSERT_EQ(g_arrived.size(), 2u);
  EXPECT_EQ(g_arrived[0].substr(0, 2), "0:");
  EXPECT_EQ(g_arrived[1].substr(0, 2), "2:");
  for (const std::string& a : g_arrived) {
    std::string host;
    ASSERT_EQ(plat::fs::ToHostPath(a.substr(2).c_str(), &host), 0u);
    EXPECT_EQ(Run("cmp -s '" + host + "' '" + served_ + "'"), 0) << host;
  }
  EXPECT_EQ(g_redrawn, (std::vector<IUnknown*>{&behaviors[0], &behaviors[2]}));
  for (const FakeBehavior& b : behaviors) EXPECT_EQ(b.refs.load(), 1u);
  g_behaviors = nullptr;
}

}  // namespace downloads_peertest
}  // namespace
