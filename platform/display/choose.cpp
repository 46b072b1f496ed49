// Which backend the process uses, the fixed keysym table and title text.
#include <plat/codepage.h>
#include <plat/testing/display.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/display/display_internal.h"

namespace plat::display {

// Chooses the display backend, pumps its input on a thread, and converts keysyms, cursor ids and
// text for it. A "headless" request wins over any display name, and a null or empty name also
// means headless. Current makes this choice once, on first use, unless a DisplayScope has put
// another backend in front. The scope runs its own pump and raises the generation when it begins
// and ends, so holders of state from an earlier backend can notice the swap. DumpScreenPng draws
// whichever backend is current.
const char* ChooseBackend(const char* display, const char* qorhsDisplay) {
  if (qorhsDisplay != nullptr && std::strcmp(qorhsDisplay, "headless") == 0) return "headless";
  if (display == nullptr || display[0] == '\0') return "headless";
  return "x11";
}

namespace {
std::atomic<Backend*> g_override{nullptr};
std::atomic<uint64_t> g_generation{1};
}  // namespace

// The override is checked on every call, while the static is set up once, so later changes to the
// environment have no effect. A failed X11 start is reported on stderr and falls back to headless.
Backend& Current() {
  if (Backend* b = g_override.load(std::memory_order_acquire)) return *b;
  static Backend* backend = [] {
    const char* display = std::getenv("DISPLAY");
    if (std::strcmp(ChooseBackend(display, std::getenv("QORHS_DISPLAY")), "x11") == 0) {
      std::string error;
      if (std::unique_ptr<Backend> x = MakeX11(nullptr, &error)) {
        Backend* made = x.release();
        // Being static, the pump lasts until process exit, when its destructor joins the thread.
        // The backend was released from its owner and is not deleted here, so the thread cannot
        // outlive it.
        static InputPump pump(*made);
        return made;
      }
      std::fprintf(stderr, "display: %s; going on headless\n", error.c_str());
    }
    return MakeHeadless().release();
  }();
  return *backend;
}

uint64_t CurrentGeneration() { return g_generation.load(std::memory_order_acquire); }

// Held through a pointer, so the thread can keep a fixed address to it.
struct InputPump::State {
  Backend* backend;
  std::atomic<bool> stop{false};
  std::thread thread;
};

InputPump::InputPump(Backend& backend) : state_(std::make_unique<State>()) {
  state_->backend = &backend;
  // A negative handle means there is nothing to wait on: no thread starts, and the destructor
  // finds none to join.
  if (backend.WaitHandle() < 0) return;
  State* s = state_.get();
  s->thread = std::thread([s] {
    while (!s->stop.load(std::memory_order_acquire)) {
      // Asked again in each round, because the handle can turn negative while the thread runs.
      const int fd = s->backend->WaitHandle();
      if (fd < 0) {
        // The display went away: the last pump tells so, and nothing more
        // will come.
        s->backend->Pump();
        break;
      }
      pollfd p{fd, POLLIN, 0};
      // A bounded wait, so that stopping never waits on the display; Pump
      // runs either way, since events already read into the client's queue
      // leave the descriptor quiet.
      poll(&p, 1, 50);
      s->backend->Pump();
    }
  });
}

// The loop sees the flag after at most one 50 ms wait plus a Pump. The join must come before
// state_ is freed, since the thread uses it, and destroying a joinable std::thread would end the
// process.
InputPump::~InputPump() {
  state_->stop.store(true, std::memory_order_release);
  if (state_->thread.joinable()) state_->thread.join();
}

// Tries the ranges first, then the table, and returns 0 for a keysym in neither. F5 is 0xFFC2, 4
// past 0xFFBE, so it gives 0x74. Shifted signs such as ':' have no row and give 0.
uint8_t VirtualKeyOfKeysym(unsigned long keysym) {
  // Letters of either case and digits are their own upper-case ASCII codes.
  if (keysym >= 'a' && keysym <= 'z') return static_cast<uint8_t>(keysym - 'a' + 'A');
  if ((keysym >= 'A' && keysym <= 'Z') || (keysym >= '0' && keysym <= '9') || keysym == ' ')
    return static_cast<uint8_t>(keysym);
  // Function keys F1..F24.
  if (keysym >= 0xFFBE && keysym <= 0xFFD5) return static_cast<uint8_t>(0x70 + (keysym - 0xFFBE));
  // Keypad digits.
  if (keysym >= 0xFFB0 && keysym <= 0xFFB9) return static_cast<uint8_t>(0x60 + (keysym - 0xFFB0));
  // Several keysyms may share one key code: 0xFFE1 and 0xFFE2 both give 0x10, and 0xFF51 and
  // 0xFF96 both give 0x25. The mapping therefore cannot be reversed.
  static constexpr struct {
    unsigned long keysym;
    uint8_t vk;
  } kTable[] = {
      {0xFF08, 0x08}, {0xFF09, 0x09}, {0xFE20, 0x09}, {0xFF0D, 0x0D}, {0xFF8D, 0x0D}, {0xFF13, 0x13},
      {0xFF14, 0x91}, {0xFF1B, 0x1B}, {0xFF50, 0x24}, {0xFF51, 0x25}, {0xFF52, 0x26}, {0xFF53, 0x27},
      {0xFF54, 0x28}, {0xFF55, 0x21}, {0xFF56, 0x22}, {0xFF57, 0x23}, {0xFF61, 0x2C}, {0xFF63, 0x2D},
      {0xFF67, 0x5D}, {0xFF7F, 0x90}, {0xFFFF, 0x2E}, {0xFF95, 0x24}, {0xFF96, 0x25}, {0xFF97, 0x26},
      {0xFF98, 0x27}, {0xFF99, 0x28}, {0xFF9A, 0x21}, {0xFF9B, 0x22}, {0xFF9C, 0x23}, {0xFF9E, 0x2D},
      {0xFF9F, 0x2E}, {0xFFAA, 0x6A}, {0xFFAB, 0x6B}, {0xFFAC, 0x6C}, {0xFFAD, 0x6D}, {0xFFAE, 0x6E},
      {0xFFAF, 0x6F}, {0xFFE1, 0x10}, {0xFFE2, 0x10}, {0xFFE3, 0x11}, {0xFFE4, 0x11}, {0xFFE5, 0x14},
      {0xFFE9, 0x12}, {0xFFEA, 0x12}, {0xFE03, 0x12}, {0xFFEB, 0x5B}, {0xFFEC, 0x5C}, {';', 0xBA},
      {'=', 0xBB}, {',', 0xBC}, {'-', 0xBD}, {'.', 0xBE}, {'/', 0xBF}, {'`', 0xC0}, {'[', 0xDB},
      {'\\', 0xDC}, {']', 0xDD}, {'\'', 0xDE},
  };
  for (const auto& row : kTable)
    if (row.keysym == keysym) return row.vk;
  return 0;
}

// Ids without a row, such as 32647, get the arrow, so callers always have a shape to show.
PointerShape PointerShapeOfSystemCursor(unsigned id) {
  static constexpr struct {
    unsigned id;
    PointerShape shape;
  } kTable[] = {
      {32512, PointerShape::kArrow},    {32513, PointerShape::kIBeam},       {32514, PointerShape::kWait},
      {32515, PointerShape::kCross},    {32516, PointerShape::kUpArrow},     {32642, PointerShape::kSizeNWSE},
      {32643, PointerShape::kSizeNESW}, {32644, PointerShape::kSizeWE},      {32645, PointerShape::kSizeNS},
      {32646, PointerShape::kSizeAll},  {32648, PointerShape::kNo},          {32649, PointerShape::kHand},
      {32650, PointerShape::kAppStarting}, {32651, PointerShape::kHelp},
  };
  for (const auto& row : kTable)
    if (row.id == id) return row.shape;
  return PointerShape::kArrow;
}

std::string Utf8From1252(std::string_view text) {
  if (text.empty()) return {};
  // The length goes to the API as an int, so it is capped at 1 << 20 bytes; longer text is cut
  // there.
  const int n = static_cast<int>(std::min<size_t>(text.size(), 1u << 20));
  // One UTF-16 unit per input byte is enough for a single-byte code page.
  std::u16string wide(static_cast<size_t>(n), u'\0');
  const int w = MultiByteToWideChar(CP_WINANSI, 0, text.data(), n, wide.data(), n);
  if (w <= 0) return {};
  // This first call only measures. Byte 0xE9 as é is one UTF-16 unit but two UTF-8 bytes, so the
  // output size cannot be taken from the input. As w is passed explicitly, no terminator is
  // counted.
  const int u = WideCharToMultiByte(CP_UTF8, 0, wide.data(), w, nullptr, 0, nullptr, nullptr);
  if (u <= 0) return {};
  std::string out(static_cast<size_t>(u), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), w, out.data(), u, nullptr, nullptr);
  return out;
}

}  // namespace plat::display

namespace plat::testing {

bool DumpScreenPng(const std::string& path) {
  display::Backend& d = display::Current();
  std::vector<display::Monitor> monitors = d.Monitors();
  if (monitors.empty()) return false;
  // Starts from a real monitor rather than from zeros, which would wrongly pull the origin into
  // the union. Monitors spanning -1280..0 and 0..1920 give left -1280 and right 1920.
  display::Rect all = monitors.front().monitor;
  for (const display::Monitor& m : monitors) {
    all.left = std::min(all.left, m.monitor.left);
    all.top = std::min(all.top, m.monitor.top);
    all.right = std::max(all.right, m.monitor.right);
    all.bottom = std::max(all.bottom, m.monitor.bottom);
  }
  return display::WritePng(path, d.Compose(all), all.Width(), all.Height());
}

// Puts the backend in front of the process default and remembers the one it replaced. The backend
// must outlive the scope, and nested scopes must end in reverse order, or an outer one would
// restore over an inner one.
DisplayScope::DisplayScope(display::Backend& backend)
    : previous_(display::g_override.exchange(&backend, std::memory_order_acq_rel)),
      pump_(std::make_unique<display::InputPump>(backend)) {
  // Raised after the exchange, so a thread that reads the new number also sees the new override.
  display::g_generation.fetch_add(1, std::memory_order_acq_rel);
}

DisplayScope::~DisplayScope() {
  // Joins the pump thread first, so it has stopped using the backend before the caller can destroy
  // it.
  pump_.reset();
  display::g_override.store(previous_, std::memory_order_release);
  display::g_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace plat::testing
