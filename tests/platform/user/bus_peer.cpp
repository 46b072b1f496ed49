// The other process of the desktop bus test: serves one top-level window
// over the bus and reports on standard output what its window receives,
// until it is asked to quit.
#include <plat/bus.h>
#include <plat/user.h>

#include <cstdio>
#include <unistd.h>

namespace {

constexpr char kBusClass[] = "Bus Test Window";
constexpr char kBusTitle[] = "Bus Test Title";

void Report(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

LRESULT BusPeerProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  static const UINT ping = plat::bus::AcceptMessage("BusTestPing");
  static const UINT quit = plat::bus::AcceptMessage("BusTestQuit");
  static const UINT local = RegisterWindowMessageA("BusTestLocalOnly");  // registered, not accepted
  if (m == local) Report("local\n");
  if (m == ping) {
    char line[96];
    std::snprintf(line, sizeof line, "ping %llu %lld %s\n", static_cast<unsigned long long>(w),
                  static_cast<long long>(l), InSendMessage() ? "sent" : "posted");
    Report(line);
    return 0;
  }
  if (m == quit) {
    DestroyWindow(h);
    return 0;
  }
  if (m == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProcA(h, m, w, l);
}

}  // namespace

int main() {
  WNDCLASSEXA wc {};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = BusPeerProc;
  wc.lpszClassName = kBusClass;
  if (RegisterClassExA(&wc) == 0) return 2;
  HWND h = CreateWindowExA(0, kBusClass, kBusTitle, WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  if (h == nullptr || !plat::bus::Start()) return 3;
  Report("up\n");
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  plat::bus::Stop();
  return 0;
}
