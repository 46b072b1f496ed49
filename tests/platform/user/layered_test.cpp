// The window manager's entries of the dynamic table: layered windows,
// foreground permission and DPI awareness are found and work; a window that
// is gone fails with 1400.
#include <plat/layered.h>
#include <plat/module.h>
#include <plat/user.h>

#include <gtest/gtest.h>

namespace layered_test {

// Hands back a plain popup at (0, 0), 50 by 40, with extended style 0, so any layered state comes
// from the calls a test makes. The registration result is ignored: on a repeat call the class
// already exists and creation still finds it by name. The caller must destroy the window.
HWND MakeLayeredWindow() {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "LayeredTestWindow";
  RegisterClassExA(&wc);
  return CreateWindowExA(0, "LayeredTestWindow", "", WS_POPUP, 0, 0, 50, 40, nullptr, nullptr, nullptr, nullptr);
}

TEST(UserExports, TheDynamicTableFindsTheWindowManagersEntries) {
  // Fills the table before the library handle is taken and names are looked up in it.
  plat::user::RegisterUserExports();
  HMODULE user = LoadLibraryA("user32.dll");
  ASSERT_NE(user, nullptr);
  const struct {
    const char* name;
    FARPROC fn;
  } kEntries[] = {
      {"SetLayeredWindowAttributes", reinterpret_cast<FARPROC>(&SetLayeredWindowAttributes)},
      {"UpdateLayeredWindow", reinterpret_cast<FARPROC>(&UpdateLayeredWindow)},
      {"AllowSetForegroundWindow", reinterpret_cast<FARPROC>(&AllowSetForegroundWindow)},
      {"SetProcessDPIAware", reinterpret_cast<FARPROC>(&SetProcessDPIAware)},
  };
  // Comparing addresses shows that a lookup by name reaches the very function a direct call would.
  for (const auto& e : kEntries) EXPECT_EQ(GetProcAddress(user, e.name), e.fn) << e.name;
  using Allow = BOOL (*)(DWORD);
  using Aware = BOOL (*)();
  // FARPROC carries no parameter types, so each pointer is cast back to its entry's signature
  // before the call.
  EXPECT_TRUE(reinterpret_cast<Allow>(GetProcAddress(user, "AllowSetForegroundWindow"))(0xFFFFFFFFu));
  EXPECT_TRUE(reinterpret_cast<Aware>(GetProcAddress(user, "SetProcessDPIAware"))());
}

TEST(UserExports, LayeredAttributesAndUpdates) {
  HWND w = MakeLayeredWindow();
  ASSERT_NE(w, nullptr);
  // Starting values differ from those expected later (flags 9 against 3), so a read that succeeds
  // without writing is noticed.
  COLORREF key = 1;
  BYTE alpha = 0;
  DWORD flags = 9;
  // A live window with no attributes set yet fails with a different error than a destroyed one.
  EXPECT_FALSE(GetLayeredWindowAttributes(w, &key, &alpha, &flags));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(SetLayeredWindowAttributes(w, 0x00FF00FFu, 128, LWA_ALPHA | LWA_COLORKEY));
  ASSERT_TRUE(GetLayeredWindowAttributes(w, &key, &alpha, &flags));
  EXPECT_EQ(key, 0x00FF00FFu);
  EXPECT_EQ(alpha, 128);
  EXPECT_EQ(flags, LWA_ALPHA | LWA_COLORKEY);
  // Every value differs from the creation rectangle, so both the move and the resize show.
  POINT at{30, 20};
  SIZE size{200, 100};
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 77, AC_SRC_ALPHA};
  EXPECT_TRUE(UpdateLayeredWindow(w, nullptr, &at, &size, nullptr, nullptr, 0, &blend, ULW_ALPHA));
  RECT r{};
  GetWindowRect(w, &r);
  EXPECT_EQ(r.left, 30);
  EXPECT_EQ(r.top, 20);
  EXPECT_EQ(r.right - r.left, 200);
  EXPECT_EQ(r.bottom - r.top, 100);
  // Null outputs are accepted, and the blend's constant alpha, 77, has replaced the earlier 128.
  ASSERT_TRUE(GetLayeredWindowAttributes(w, nullptr, &alpha, nullptr));
  EXPECT_EQ(alpha, 77);
  // Neither position nor size: nothing moves.
  EXPECT_TRUE(UpdateLayeredWindow(w, nullptr, nullptr, nullptr, nullptr, nullptr, 0, &blend, ULW_ALPHA));
  GetWindowRect(w, &r);
  EXPECT_EQ(r.left, 30);
  DestroyWindow(w);
  // Clears the error so that the code read next must come from the failing call.
  SetLastError(0);
  EXPECT_FALSE(SetLayeredWindowAttributes(w, 0, 255, LWA_ALPHA));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(UpdateLayeredWindow(w, nullptr, &at, &size, nullptr, nullptr, 0, &blend, ULW_ALPHA));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(GetLayeredWindowAttributes(w, &key, &alpha, &flags));
}

}  // namespace layered_test
