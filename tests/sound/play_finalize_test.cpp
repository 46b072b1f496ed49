// The end notice of a play job in a real container: the window procedure
// hands "CMSG_QORPSFINALIZE" to the finaliser, the page's
// QOROnPlaySoundFinalize gets a kind-9 handle of the job, and the page's
// last handle of a running job stops it.
#include "sound/play_job.h"

#include "../htmlhost/container_fixture.h"
#include "core/marshal.h"
#include "script/handle_object.h"

namespace {

class PlayFinalize : public PageHostTest {
 protected:
  void SetUp() override {
    StartHost("qorhs_playfin_");
    QORInstallPlaySound();
  }
  void TearDown() override {
    QORSetContainerMessageHandler(QORPlaySoundFinalizeMessage(), nullptr);
    QORHandleSetKindProcs(kQORHandleKindPlaySound, QORHandleKindProcs{});
    StopBrowser();
    StopHost();
  }
  // Posts the end notice of job to the window, as a job's thread does.
  static void PostEnd(HWND w, SharedHandle<PlaySoundData>& job) {
    QORHSMARSHAL* block = job.Marshal(TRUE);
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(PostMessageA(w, QORPlaySoundFinalizeMessage(), 0, reinterpret_cast<LPARAM>(block)));
  }
};

TEST_F(PlayFinalize, PageGetsOneHandleAndItsLastHandleStopsTheJob) {
  const std::string page = WritePage(
      "<html><head><script>var __r = ''; var kept = null;"
      "function QOROnPlaySoundFinalize(h) { __r += typeof h + ':' + (h === null ? 'null' : 'handle') + ';';"
      " kept = h; }"
      "</script></head><body></body></html>");
  HWND w = OpenPage("PlayFinalize", page);
  ASSERT_NE(w, nullptr);
  const size_t blocks = LiveMarshalBlockCount();
  const LONG handles = QORHandleTableCount();
  SharedHandle<PlaySoundData> job(new PlaySoundData);
  PostEnd(GetWindowContainer(w)->window, job);  // the page's host window, as a job has it
  Pump();
  EXPECT_EQ(Global(w, u"__r"), "object:handle;");
  // The page holds the job: one table entry, one more reference.
  EXPECT_EQ(QORHandleTableCount(), handles + 1);
  EXPECT_EQ(job->alive.load(), 1);
  // The page lets its handle go: the job is stopped and released.
  EXPECT_EQ(RunAndRead(w, u"kept.Close(); kept = null; __r = 'closed';"), "closed");
  EXPECT_EQ(job->alive.load(), 0);
  EXPECT_EQ(QORHandleTableCount(), handles);
  EXPECT_EQ(job.UseCount(), 1);
  EXPECT_EQ(LiveMarshalBlockCount(), blocks);
  DestroyWindow(w);
  Pump();
}

// A notice for a window without a usable container frees its block.
TEST_F(PlayFinalize, NoticeWithoutContainerIsDropped) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "PlayFinalizePlain";
  RegisterClassExA(&wc);
  HWND plain = CreateWindowExA(0, wc.lpszClassName, "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(plain, nullptr);
  const size_t blocks = LiveMarshalBlockCount();
  SharedHandle<PlaySoundData> job(new PlaySoundData);
  QORPlaySoundFinalize(plain, reinterpret_cast<LPARAM>(job.Marshal(TRUE)));
  EXPECT_EQ(job.UseCount(), 1);
  EXPECT_EQ(LiveMarshalBlockCount(), blocks);
  DestroyWindow(plain);
}

}  // namespace
