// Window operations: a procedure subclassed in once and put back with the
// window record; the browser container of a window's child 2000.
#include "ui/window_ops.h"

#include "ui/container_record.h"
#include "ui/window_records.h"

#include <gtest/gtest.h>
#include <plat/testing/user.h>
#include <plat/user.h>

namespace window_ops_test {

int g_firstCalls = 0;
LRESULT FirstProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_USER + 7) ++g_firstCalls;
  WNDPROC previous = GetWindowParam(hwnd)->previousProc;
  return CallWindowProcA(previous, hwnd, msg, wParam, lParam);
}
LRESULT SecondProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}
LRESULT ClassProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_USER + 7) return 77;
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

HWND MakeOpsWindow(DWORD style, HWND parent, LONG_PTR id = 0) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = ClassProc;
  wc.lpszClassName = "WindowOpsTest";
  RegisterClassExA(&wc);
  return CreateWindowExA(0, "WindowOpsTest", "", style, 0, 0, 10, 10, parent, reinterpret_cast<HMENU>(id), nullptr,
                         nullptr);
}

class WindowOps : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(scope_.Leaks(), ""); }
  plat::testing::DesktopScope scope_;
};

TEST_F(WindowOps, SubclassesOnceAndTheRecordPutsTheOldProcedureBack) {
  g_firstCalls = 0;
  HWND w = MakeOpsWindow(WS_POPUP, nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(SubclassWindowOnce(w, FirstProc));
  EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(w, GWLP_WNDPROC)), FirstProc);
  EXPECT_EQ(GetWindowParam(w)->previousProc, ClassProc);
  // A second subclass is refused: the first keeps running and keeps the
  // class procedure as its previous one.
  EXPECT_FALSE(SubclassWindowOnce(w, SecondProc));
  EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(w, GWLP_WNDPROC)), FirstProc);
  EXPECT_EQ(SendMessageA(w, WM_USER + 7, 0, 0), 77);
  EXPECT_EQ(g_firstCalls, 1);
  RemoveWindowParam(w);
  EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrA(w, GWLP_WNDPROC)), ClassProc);
  // After the record is gone the window can be subclassed again.
  EXPECT_TRUE(SubclassWindowOnce(w, SecondProc));
  RemoveWindowParam(w);
  DestroyWindow(w);
  EXPECT_FALSE(SubclassWindowOnce(w, SecondProc));  // not a window any more
  EXPECT_FALSE(SubclassWindowOnce(nullptr, SecondProc));
}

TEST_F(WindowOps, ChildBrowserContainerMustBeTheDirectChild2000AndUsable) {
  HWND top = MakeOpsWindow(WS_POPUP, nullptr);
  HWND other = MakeOpsWindow(WS_CHILD, top, 2001);
  HWND host = MakeOpsWindow(WS_CHILD, top, kBrowserHostControlId);
  HWND inner = MakeOpsWindow(WS_CHILD, host);
  EXPECT_FALSE(HasChildBrowserContainer(top));  // the host carries no container yet
  {
    SharedHandle<QORBASECONTAINER> c(new QORBASECONTAINER);
    c->id = c.GetRegistryId();
    c->window = host;
    c->eventWindow = host;
    QORSetWindowContainer(host, c, false);
    SharedHandle<QORBASECONTAINER> wrong(new QORBASECONTAINER);
    wrong->id = wrong.GetRegistryId();
    wrong->window = other;
    QORSetWindowContainer(other, wrong, false);
    EXPECT_TRUE(HasChildBrowserContainer(top));
    EXPECT_FALSE(HasChildBrowserContainer(host));  // its own child has no id 2000
    EXPECT_FALSE(HasChildBrowserContainer(inner));
    EXPECT_FALSE(HasChildBrowserContainer(nullptr));
    c->state |= QORIBC_CLOSING;
    EXPECT_FALSE(HasChildBrowserContainer(top));
    c->state &= ~QORIBC_CLOSING;
    QORRemoveWindowContainer(host);
    QORRemoveWindowContainer(other);
  }
  EXPECT_FALSE(HasChildBrowserContainer(top));
  DestroyWindow(top);
}

}  // namespace window_ops_test
