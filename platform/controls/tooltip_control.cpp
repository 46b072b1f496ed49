// The tooltip control ("tooltips_class32"): tools, hover timing, tracking
// tips, text callbacks and plain painting.
#include <plat/gdi.h>
#include <plat/tooltip.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#ifndef WM_PRINTCLIENT
// Used only when the platform headers do not define the message; ToolTipProc needs it to paint
// into a DC it is handed.
#define WM_PRINTCLIENT 0x0318u
#endif

namespace tooltip_impl {

constexpr UINT_PTR kHoverTimer = 1;
// Blank pixels between the one-pixel border and the content. Bubble and PaintInto both add them,
// so a change here moves the window size and the drawing origin together.
constexpr int kPadX = 3;
constexpr int kPadY = 2;
constexpr int kCursorDrop = 20;  // the tip shows this far below the cursor
constexpr COLORREF kTipBackground = 0x00E1FFFFu;

// One registered tool. The pair `hwnd` and `id` is its key (see FindTool); `hwnd` also receives
// the tool's WM_NOTIFY messages, even when the tool covers another window.
struct TipTool {
  UINT flags = 0;
  HWND hwnd = nullptr;
  UINT_PTR id = 0;
  RECT rect{};
  HINSTANCE hinst = nullptr;
  std::string text;
  // When set, `text` stays empty and ToolText asks `hwnd` for the text each time it is needed.
  bool callback = false;
  LPARAM lParam = 0;

  // The window the mouse must be over. With TTF_IDISHWND the id itself is a window handle and the
  // whole window is the tool; otherwise the tool is `rect` within `hwnd`.
  HWND Window() const { return (flags & TTF_IDISHWND) ? reinterpret_cast<HWND>(id) : hwnd; }
};

// State of one tooltip window, made in WM_NCCREATE and deleted in WM_DESTROY. Relay turns mouse
// messages into `hover` and starts the timer; the timer calls Show, which sets `shown` and
// `lines`; PaintInto draws from those. `hover` and `shown` are indexes into `tools`, or -1, so
// code that removes a tool has to renumber them.
struct TipState {
  std::vector<TipTool> tools;
  bool active = true;
  UINT delays[4] = {500, 100, 5000, 500};  // by TTDT_ index
  int hover = -1;     // tool under the mouse
  int shown = -1;     // tool whose tip shows
  // Set by a button press and cleared when the mouse moves to another tool or leaves. While it is
  // set, the hover timer shows no tip.
  bool pressed = false;
  POINT mouse{};      // last mouse point, screen coordinates
  // Screen position for tracking tips. It is kept even while none shows, so the position may be
  // set before the tip is activated.
  POINT trackAt{};
  bool tracking = false;
  COLORREF background = kTipBackground;
  COLORREF foreground = 0;
  // Widest line in pixels before words wrap. Zero or less turns wrapping off, so only line feeds
  // break lines.
  int maxWidth = -1;
  RECT margin{};
  HFONT font = nullptr;
  // Kept so that a repaint draws the stored lines and does not send a callback tool's window
  // another text request.
  std::vector<std::string> lines;  // of the tip that shows
  int titleIcon = TTI_NONE;
  std::string title;
};

constexpr int kIconSide = 16;
constexpr int kIconGap = 4;      // between the icon and the title
constexpr int kTitleGap = 2;     // between the title line and the text
constexpr size_t kTitleMax = 99;  // characters of a title that are kept
// The icons' colours (COLORREF): info blue, warning amber, error red.
constexpr COLORREF kInfoColour = 0x00D06020u;
constexpr COLORREF kWarningColour = 0x0000B0F0u;
constexpr COLORREF kErrorColour = 0x002020D0u;

// Tool windows watched for TTF_SUBCLASS tools: window -> tooltips.
std::mutex g_watchMutex;
// Call with g_watchMutex held. The multiset holds one entry per watching tool, so a window with
// two tools of one tooltip stays watched until both are gone. The map is allocated once and not
// destroyed, so it remains usable while static objects are torn down at exit.
std::map<HWND, std::multiset<HWND>>& Watched() {
  static auto* m = new std::map<HWND, std::multiset<HWND>>();
  return *m;
}

// Receives window messages and passes those of watched windows on to their tooltips as
// TTM_RELAYEVENT, the same path a program uses when it relays by hand.
void TipObserver(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::vector<HWND> tips;
  {
    // The lock covers only the copying. A relayed WM_NCDESTROY leads through DropTools to Unwatch,
    // which takes the same non-recursive mutex, so sending with it held would deadlock.
    std::lock_guard lk(g_watchMutex);
    auto it = Watched().find(hwnd);
    if (it == Watched().end()) return;
    tips.assign(it->second.begin(), it->second.end());
    // The multiset is sorted, so equal handles are adjacent and unique leaves one each. A tooltip
    // with several tools on this window then gets the message once.
    tips.erase(std::unique(tips.begin(), tips.end()), tips.end());
  }
  // Time and point stay zero: Relay reads only the window, the message and lParam.
  MSG m{hwnd, msg, wParam, lParam, 0, {}};
  for (HWND tip : tips)
    if (IsWindow(tip)) SendMessageA(tip, TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(&m));
}

// Adds one entry for one TTF_SUBCLASS tool; each call needs a matching Unwatch with the same
// window. Every call hands over the same observer function.
void Watch(HWND tip, HWND window) {
  std::lock_guard lk(g_watchMutex);
  Watched()[window].insert(tip);
  plat::user::SetMessageObserver(TipObserver);
}

// Removes a single entry, by iterator: erasing by value would drop the entries of the tooltip's
// other tools on this window too. An unknown window or tooltip is ignored, and the map entry goes
// with its last watcher.
void Unwatch(HWND tip, HWND window) {
  std::lock_guard lk(g_watchMutex);
  auto it = Watched().find(window);
  if (it == Watched().end()) return;
  auto one = it->second.find(tip);
  if (one != it->second.end()) it->second.erase(one);
  if (it->second.empty()) Watched().erase(it);
}

// Null before WM_NCCREATE and again after WM_DESTROY; ToolTipProc and Show rely on that to tell
// whether the state still exists.
TipState* State(HWND tip) { return reinterpret_cast<TipState*>(GetWindowLongPtrA(tip, 0)); }

// Compares the owner window and the id, not Window(). Answers the index or -1; the index holds
// only until a tool is removed.
int FindTool(const TipState& s, HWND hwnd, UINT_PTR id) {
  for (size_t i = 0; i < s.tools.size(); ++i)
    if (s.tools[i].hwnd == hwnd && s.tools[i].id == id) return static_cast<int>(i);
  return -1;
}

int FindTool(const TipState& s, const TOOLINFOA* ti) {
  if (ti == nullptr) return -1;
  return FindTool(s, ti->hwnd, ti->uId);
}

// Accepts the shorter structure that ends before lParam; code that touches lParam checks cbSize
// again.
bool ReadsTool(const TOOLINFOA* ti) {
  return ti != nullptr && ti->cbSize >= offsetof(TOOLINFOA, lParam);
}

// The hovered tool at a point of the window's client area (tracking tools
// never hover).
int ToolAt(const TipState& s, HWND window, POINT client) {
  // The first match in list order wins, so of two overlapping rectangles the one added earlier is
  // hit. Right and bottom edges are outside: a rect from 0 to 10 holds x = 9 but not x = 10.
  for (size_t i = 0; i < s.tools.size(); ++i) {
    const TipTool& t = s.tools[i];
    if (t.flags & TTF_TRACK) continue;
    if (t.flags & TTF_IDISHWND) {
      if (t.Window() == window) return static_cast<int>(i);
    } else if (t.hwnd == window && client.x >= t.rect.left && client.x < t.rect.right && client.y >= t.rect.top &&
               client.y < t.rect.bottom) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Sends synchronously, so the owner's handler may call back into this tooltip before the send
// returns. Callers pass a copy of the tool, because its slot in `tools` may change meanwhile.
void Notify(HWND tip, const TipTool& t, UINT code) {
  NMHDR hdr{tip, t.id, code};
  SendMessageA(t.hwnd, WM_NOTIFY, static_cast<WPARAM>(t.id), reinterpret_cast<LPARAM>(&hdr));
}

// The tool's text now: its own, or what its window answers to TTN_GETDISPINFOA.
std::string ToolText(HWND tip, const TipTool& t) {
  if (!t.callback) return t.text;
  NMTTDISPINFOA info{};
  info.hdr = NMHDR{tip, t.id, TTN_GETDISPINFOA};
  info.hinst = t.hinst;
  info.uFlags = t.flags;
  info.lParam = t.lParam;
  // The owner may write into szText, or point lpszText at a string of its own; starting at szText
  // makes both work through the one pointer.
  info.lpszText = info.szText;
  SendMessageA(t.hwnd, WM_NOTIFY, static_cast<WPARAM>(t.id), reinterpret_cast<LPARAM>(&info));
  // Ends the buffer even if the owner filled it to the last byte, so reading it as a string stops
  // inside the structure.
  info.szText[sizeof info.szText - 1] = '\0';
  // A small number is a string-resource id, which this control does not load.
  if (info.lpszText == nullptr || info.lpszText == LPSTR_TEXTCALLBACKA ||
      reinterpret_cast<uintptr_t>(info.lpszText) < 0x10000)
    return {};
  return info.lpszText;
}

HFONT TipFont(const TipState& s) {
  return s.font != nullptr ? s.font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

// Lines of a tip: line feeds break, and with a maximum width words wrap.
std::vector<std::string> LayOut(HDC dc, const std::string& text, int maxWidth) {
  // An empty text gives one empty line, and a final line feed gives an empty last line, as the
  // loop runs once more after each break found.
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    if (maxWidth > 0 && !line.empty()) {
      while (!line.empty()) {
        size_t cut = line.size();
        SIZE size{};
        // Moves the cut back one blank at a time until the piece fits. With room for about seven
        // letters, "one two three" is cut at 7, giving "one two" and then "three". A word too wide
        // by itself has no blank to cut at and stays whole on its own line. A failed measurement
        // also ends the search.
        while (GetTextExtentPoint32A(dc, line.c_str(), static_cast<int>(cut), &size) && size.cx > maxWidth) {
          const size_t space = line.rfind(' ', cut - 1);
          if (space == std::string::npos || space == 0) break;
          cut = space;
        }
        out.push_back(line.substr(0, cut));
        line.erase(0, std::min(cut + 1, line.size()));  // the blank at the cut goes
      }
    } else {
      out.push_back(line);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The title's font: the tip's font in bold (the caller deletes it).
HFONT TitleFont(const TipState& s) {
  LOGFONTA lf{};
  // Null when the font cannot be read; TitleSize and PaintInto then use the plain tip font, and
  // both must make the same choice for the measured and drawn title to agree.
  if (GetObjectA(TipFont(s), sizeof lf, &lf) == 0) return nullptr;
  lf.lfWeight = 700;
  return CreateFontIndirectA(&lf);
}

bool HasTitle(const TipState& s) { return !s.title.empty() || s.titleIcon != TTI_NONE; }

// The size of the title line (icon, gap, bold title), 0 by 0 without one.
SIZE TitleSize(const TipState& s, HDC dc) {
  // No title means no gap either, so the text starts right at the top padding.
  if (!HasTitle(s)) return SIZE{0, 0};
  LONG width = s.titleIcon != TTI_NONE ? kIconSide : 0;
  LONG height = s.titleIcon != TTI_NONE ? kIconSide : 0;
  if (!s.title.empty()) {
    HFONT bold = TitleFont(s);
    HGDIOBJ old = SelectObject(dc, bold != nullptr ? bold : TipFont(s));
    SIZE size{};
    GetTextExtentPoint32A(dc, s.title.c_str(), static_cast<int>(s.title.size()), &size);
    TEXTMETRICA tm{};
    GetTextMetricsA(dc, &tm);
    // The bold font must be out of the DC before it is deleted.
    SelectObject(dc, old);
    if (bold != nullptr) DeleteObject(bold);
    // The gap is added only when an icon precedes the title. An icon with a title 60 wide and 13
    // high gives 16 + 4 + 60 = 80 by max(16, 13) + 2 = 18.
    width += (width > 0 ? kIconGap : 0) + size.cx;
    height = std::max<LONG>(height, tm.tmHeight);
  }
  return SIZE{width, height + kTitleGap};
}

// Window size for the title and the given lines. The fixed 2 in each direction is the one-pixel
// border on both sides. One line of 50 by 13 without title or margins gives 50 + 6 + 2 = 58 by 13
// + 4 + 2 = 19. PaintInto lays out with the same terms, so change both together.
SIZE Bubble(const TipState& s, const std::vector<std::string>& lines) {
  HDC dc = CreateCompatibleDC(nullptr);
  const SIZE title = TitleSize(s, dc);
  HGDIOBJ old = SelectObject(dc, TipFont(s));
  TEXTMETRICA tm{};
  GetTextMetricsA(dc, &tm);
  LONG widest = title.cx;
  for (const std::string& line : lines) {
    SIZE size{};
    if (GetTextExtentPoint32A(dc, line.c_str(), static_cast<int>(line.size()), &size)) widest = std::max(widest, size.cx);
  }
  SelectObject(dc, old);
  DeleteDC(dc);
  return SIZE{widest + 2 * kPadX + 2 + s.margin.left + s.margin.right,
              title.cy + static_cast<LONG>(lines.size()) * tm.tmHeight + 2 * kPadY + 2 + s.margin.top +
                  s.margin.bottom};
}

// A title icon at (x, y): a disc (info, error) or a triangle (warning) in
// the icon's colour, row by row, with its mark in the middle.
void PaintIcon(HDC dc, int icon, int x, int y) {
  const COLORREF colour = icon == TTI_INFO ? kInfoColour : icon == TTI_WARNING ? kWarningColour : kErrorColour;
  HBRUSH brush = CreateSolidBrush(colour);
  const double r = kIconSide / 2.0;
  for (int row = 0; row < kIconSide; ++row) {
    int half = 0;
    if (icon == TTI_WARNING) {
      // Half the width grows by one every two rows: row 0 gives 0 and is skipped, row 1 gives 1,
      // and row 15 gives 8, the full 16 pixels.
      half = (row + 1) / 2;
    } else {
      // Measured from the centre of the row, with 0.5 added to round. Row 0 has dy = -7.5 and
      // half-width 3; row 7 has dy = -0.5 and half-width 8.
      const double dy = row + 0.5 - r;
      half = static_cast<int>(std::sqrt(std::max(0.0, r * r - dy * dy)) + 0.5);
    }
    const RECT span{x + kIconSide / 2 - half, y + row, x + kIconSide / 2 + half, y + row + 1};
    if (half > 0) FillRect(dc, &span, brush);
  }
  DeleteObject(brush);
  const char* mark = icon == TTI_INFO ? "i" : icon == TTI_WARNING ? "!" : "x";
  SIZE size{};
  // The mark uses whatever font the DC holds, so the caller selects the tip font first.
  GetTextExtentPoint32A(dc, mark, 1, &size);
  SetTextColor(dc, icon == TTI_WARNING ? 0x00000000u : 0x00FFFFFFu);
  TextOutA(dc, x + (kIconSide - size.cx) / 2, y + (kIconSide - size.cy) / 2 + (icon == TTI_WARNING ? 2 : 0), mark, 1);
}

// Measures with the same font that PaintInto draws with; another font here would wrap at the wrong
// places.
std::vector<std::string> Lines(const TipState& s, const std::string& text) {
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, TipFont(s));
  std::vector<std::string> lines = LayOut(dc, text, s.maxWidth);
  SelectObject(dc, old);
  DeleteDC(dc);
  return lines;
}

// Does nothing when no tip shows. The tool is copied and `shown` reset before TTN_POP goes out, so
// a handler that hides the tip again returns at once and sends no second TTN_POP.
void Hide(HWND tip, TipState& s) {
  if (s.shown < 0) return;
  const TipTool tool = s.tools[static_cast<size_t>(s.shown)];
  s.shown = -1;
  s.tracking = false;
  ShowWindow(tip, SW_HIDE);
  Notify(tip, tool, TTN_POP);
}

// Fetches the text, lays it out, then sizes and shows the window at `at` (screen coordinates).
// Hover tips pass keepOnScreen; tracking tips go exactly where the program put them. An empty text
// hides any tip that shows.
void Show(HWND tip, TipState& s, int index, POINT at, bool keepOnScreen) {
  // A copy, because ToolText may send a message whose handler changes or frees the list.
  const TipTool tool = s.tools[static_cast<size_t>(index)];
  const std::string text = ToolText(tip, tool);
  if (State(tip) != &s) return;  // the callback destroyed the tooltip
  index = FindTool(s, tool.hwnd, tool.id);  // or removed the tool
  if (text.empty() || index < 0) {
    Hide(tip, s);
    return;
  }
  s.lines = Lines(s, text);
  const SIZE size = Bubble(s, s.lines);
  if (keepOnScreen) {
    const int sw = GetSystemMetrics(SM_CXSCREEN);
    const int sh = GetSystemMetrics(SM_CYSCREEN);
    if (at.x + size.cx > sw) at.x = sw - size.cx;
    // Undoes the cursor drop and puts the tip above the mouse. On a screen 1080 high with the
    // mouse at 1070, a tip 20 high would start at 1090; it moves to 1090 - 20 - 20 = 1050 and ends
    // at the mouse.
    if (at.y + size.cy > sh) at.y = at.y - kCursorDrop - size.cy;
    // Comes last, so a tip larger than the screen keeps its left and top edges visible.
    at.x = std::max<LONG>(at.x, 0);
    at.y = std::max<LONG>(at.y, 0);
  }
  s.shown = index;
  // Raised above other windows but not activated, so the keyboard focus stays where it was.
  SetWindowPos(tip, HWND_TOPMOST, at.x, at.y, size.cx, size.cy, SWP_NOACTIVATE | SWP_SHOWWINDOW);
  InvalidateRect(tip, nullptr, TRUE);
  Notify(tip, tool, TTN_SHOW);
}

void StopHover(HWND tip) { KillTimer(tip, kHoverTimer); }

// Forgets the tools that cover or belong to a window being destroyed. Hiding comes first, while
// the index in `shown` still points at its tool.
void DropTools(HWND tip, TipState& s, HWND window) {
  if (s.shown >= 0 && s.tools[static_cast<size_t>(s.shown)].Window() == window) Hide(tip, s);
  if (s.hover >= 0 && s.tools[static_cast<size_t>(s.hover)].Window() == window) StopHover(tip);
  const TipTool* shown = s.shown >= 0 ? &s.tools[static_cast<size_t>(s.shown)] : nullptr;
  // Removal shifts the indexes, so the shown tool is remembered by its key and looked up again in
  // the new list.
  const HWND shownHwnd = shown ? shown->hwnd : nullptr;
  const UINT_PTR shownId = shown ? shown->id : 0;
  std::vector<TipTool> kept;
  for (const TipTool& t : s.tools) {
    if (t.Window() == window || t.hwnd == window) {
      if (t.flags & TTF_SUBCLASS) Unwatch(tip, t.Window());
      continue;
    }
    kept.push_back(t);
  }
  s.tools.swap(kept);
  s.hover = -1;
  s.shown = shown ? FindTool(s, shownHwnd, shownId) : -1;
}

// Drives hovering from one message of a tool's window, whether it came from the observer or from
// the program. `m.hwnd` is the window under the mouse, and positions in lParam are relative to it.
void Relay(HWND tip, TipState& s, const MSG& m) {
  const UINT msg = m.message;
  // Non-client mouse messages carry screen coordinates and client ones carry client coordinates,
  // so each kind is converted the other way. WM_MOUSELEAVE and WM_NCDESTROY carry no point and are
  // left alone.
  const bool nonClient = msg >= WM_NCMOUSEMOVE && msg <= 0x00ADu;
  // The casts through short keep the sign: a point left of or above the origin arrives as, for
  // example, 0xFFFB and must read as -5.
  POINT client{static_cast<short>(LOWORD(m.lParam)), static_cast<short>(HIWORD(m.lParam))};
  POINT screen = client;
  if (nonClient) {
    ScreenToClient(m.hwnd, &client);
  } else if (msg != WM_MOUSELEAVE && msg != WM_NCDESTROY) {
    ClientToScreen(m.hwnd, &screen);
  }
  switch (msg) {
    case WM_NCDESTROY:
      DropTools(tip, s, m.hwnd);
      return;
    case WM_MOUSELEAVE:
      if (s.hover >= 0 && s.tools[static_cast<size_t>(s.hover)].Window() == m.hwnd) {
        StopHover(tip);
        if (s.shown == s.hover) Hide(tip, s);
        s.hover = -1;
        s.pressed = false;
      }
      return;
    case WM_MOUSEMOVE:
    case WM_NCMOUSEMOVE: {
      s.mouse = screen;
      const int at = ToolAt(s, m.hwnd, client);
      // Moving within one tool updates only the mouse point. The delay therefore counts from
      // entering the tool, and the tip appears at the latest position.
      if (at == s.hover) return;
      StopHover(tip);
      // A tip is taken down only if it belongs to the tool being left, so a tracking tip of
      // another tool stays.
      if (s.shown >= 0 && s.shown == s.hover) Hide(tip, s);
      s.hover = at;
      s.pressed = false;
      if (at >= 0 && s.active) SetTimer(tip, kHoverTimer, s.delays[TTDT_INITIAL], nullptr);
      return;
    }
    default:
      break;
  }
  const bool press = msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN || msg == WM_MBUTTONDOWN ||
                     msg == WM_NCLBUTTONDOWN || msg == WM_NCRBUTTONDOWN || msg == 0x00A7u /* WM_NCMBUTTONDOWN */;
  if (press) {
    StopHover(tip);
    // A press dismisses a hover tip but leaves a tracking tip, which the program controls.
    if (s.shown >= 0 && !s.tracking) Hide(tip, s);
    s.pressed = true;
  }
}

// Draws the background, border, title and stored lines into the given DC, for both WM_PAINT and
// WM_PRINTCLIENT. Each font is deselected again before the DC goes back.
void PaintInto(HWND tip, const TipState& s, HDC dc) {
  RECT rc{};
  GetClientRect(tip, &rc);
  HBRUSH back = CreateSolidBrush(s.background);
  HBRUSH edge = CreateSolidBrush(s.foreground);
  FillRect(dc, &rc, back);
  const RECT sides[4] = {{rc.left, rc.top, rc.right, rc.top + 1},
                         {rc.left, rc.bottom - 1, rc.right, rc.bottom},
                         {rc.left, rc.top, rc.left + 1, rc.bottom},
                         {rc.right - 1, rc.top, rc.right, rc.bottom}};
  for (const RECT& side : sides) FillRect(dc, &side, edge);
  DeleteObject(back);
  DeleteObject(edge);
  SetBkMode(dc, TRANSPARENT);
  // Border, padding and margin, the same terms that Bubble adds up.
  int y = 1 + kPadY + s.margin.top;
  if (HasTitle(s)) {
    const SIZE title = TitleSize(s, dc);
    int x = 1 + kPadX + s.margin.left;
    if (s.titleIcon != TTI_NONE) {
      HGDIOBJ plain = SelectObject(dc, TipFont(s));
      // title.cy includes the gap below the title, which is taken off before centring. With a
      // title line of 18 the icon starts at (18 - 2 - 16) / 2 = 0 and a 13-pixel text at 1.
      PaintIcon(dc, s.titleIcon, x, y + (title.cy - kTitleGap - kIconSide) / 2);
      SelectObject(dc, plain);
      x += kIconSide + kIconGap;
    }
    if (!s.title.empty()) {
      HFONT bold = TitleFont(s);
      HGDIOBJ before = SelectObject(dc, bold != nullptr ? bold : TipFont(s));
      TEXTMETRICA tm{};
      GetTextMetricsA(dc, &tm);
      SetTextColor(dc, s.foreground);
      TextOutA(dc, x, y + (title.cy - kTitleGap - tm.tmHeight) / 2, s.title.c_str(), static_cast<int>(s.title.size()));
      SelectObject(dc, before);
      if (bold != nullptr) DeleteObject(bold);
    }
    y += title.cy;
  }
  HGDIOBJ old = SelectObject(dc, TipFont(s));
  TEXTMETRICA tm{};
  GetTextMetricsA(dc, &tm);
  SetTextColor(dc, s.foreground);
  for (const std::string& line : s.lines) {
    TextOutA(dc, 1 + kPadX + s.margin.left, y, line.c_str(), static_cast<int>(line.size()));
    y += tm.tmHeight;
  }
  SelectObject(dc, old);
}

// Copies a tool out to the caller. Only a callback tool sets lpszText; for the others the pointer
// stays as the caller left it, and TTM_GETTEXTA delivers the text.
void FillInfo(const TipTool& t, TOOLINFOA* ti) {
  ti->uFlags = t.flags;
  ti->hwnd = t.hwnd;
  ti->uId = t.id;
  ti->rect = t.rect;
  ti->hinst = t.hinst;
  if (t.callback) ti->lpszText = LPSTR_TEXTCALLBACKA;
  // Writes lParam only when the caller's cbSize says the structure reaches that far; a shorter one
  // would be overrun.
  if (ti->cbSize >= sizeof(TOOLINFOA) - sizeof(void*)) ti->lParam = t.lParam;
}

// Copies the string, so the caller's buffer need not outlive the call. Null and values below
// 0x10000, which are resource ids and not pointers, leave the text empty.
void SetText(TipTool& t, const TOOLINFOA* ti) {
  t.callback = ti->lpszText == LPSTR_TEXTCALLBACKA;
  t.hinst = ti->hinst;
  t.text.clear();
  if (!t.callback && ti->lpszText != nullptr && reinterpret_cast<uintptr_t>(ti->lpszText) >= 0x10000)
    t.text = ti->lpszText;
}

LRESULT ToolTipProc(HWND tip, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    SetWindowLongPtrA(tip, 0, reinterpret_cast<LONG_PTR>(new TipState()));
    return DefWindowProcA(tip, msg, wParam, lParam);
  }
  TipState* s = State(tip);
  // Messages before WM_NCCREATE and after WM_DESTROY find no state and get default handling.
  if (s == nullptr) return DefWindowProcA(tip, msg, wParam, lParam);
  switch (msg) {
    case WM_DESTROY: {
      // The last message that still reaches the window's extra bytes.
      KillTimer(tip, kHoverTimer);
      for (const TipTool& t : s->tools)
        if (t.flags & TTF_SUBCLASS) Unwatch(tip, t.Window());
      // The pointer is cleared before the delete, so messages that still follow, such as
      // WM_NCDESTROY, find null and do not touch freed memory.
      SetWindowLongPtrA(tip, 0, 0);
      delete s;
      return 0;
    }
    case WM_TIMER:
      if (wParam == kHoverTimer) {
        // Timers repeat, so it is stopped here to fire once per hover. The state is tested
        // afterwards, since a press or deactivation may have come in between.
        KillTimer(tip, kHoverTimer);
        if (s->hover >= 0 && s->active && !s->pressed && s->shown != s->hover)
          Show(tip, *s, s->hover, POINT{s->mouse.x, s->mouse.y + kCursorDrop}, true);
        return 0;
      }
      break;
    case WM_PAINT: {
      PAINTSTRUCT ps{};
      if (HDC dc = BeginPaint(tip, &ps)) PaintInto(tip, *s, dc);
      EndPaint(tip, &ps);
      return 0;
    }
    case WM_PRINTCLIENT:
      if (wParam != 0) PaintInto(tip, *s, reinterpret_cast<HDC>(wParam));
      return 0;
    case WM_MOUSEACTIVATE:
      // A click on the tip does not take activation from the program's window.
      return MA_NOACTIVATE;
    case WM_SETFONT:
      s->font = reinterpret_cast<HFONT>(wParam);
      if (LOWORD(lParam)) InvalidateRect(tip, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(s->font);
    case TTM_ACTIVATE:
      s->active = wParam != 0;
      if (!s->active) {
        StopHover(tip);
        Hide(tip, *s);
      }
      return 0;
    case TTM_SETDELAYTIME: {
      // Read as a signed 16-bit value; a negative one restores the defaults.
      const int value = static_cast<short>(LOWORD(lParam));
      const UINT initial = value < 0 ? 500u : static_cast<UINT>(value);
      if (wParam == TTDT_AUTOMATIC) {
        // One value sets all the delays in fixed proportion: 200 gives 200 initial, 2000 autopop
        // and 40 reshow. A negative value gives 500, 5000 and 100, the same as the defaults.
        s->delays[TTDT_AUTOMATIC] = s->delays[TTDT_INITIAL] = initial;
        s->delays[TTDT_AUTOPOP] = initial * 10;
        s->delays[TTDT_RESHOW] = initial / 5;
      } else if (wParam <= TTDT_INITIAL) {
        static constexpr UINT kDefaults[4] = {500, 100, 5000, 500};
        s->delays[wParam] = value < 0 ? kDefaults[wParam] : static_cast<UINT>(value);
      }
      return 0;
    }
    case TTM_GETDELAYTIME:
      return wParam <= TTDT_INITIAL ? static_cast<LRESULT>(s->delays[wParam]) : 0;
    case TTM_ADDTOOLA: {
      const auto* ti = reinterpret_cast<const TOOLINFOA*>(lParam);
      if (!ReadsTool(ti)) return FALSE;
      TipTool t;
      t.flags = ti->uFlags;
      t.hwnd = ti->hwnd;
      t.id = ti->uId;
      t.rect = ti->rect;
      // A structure too short to hold lParam is still accepted and stores 0.
      t.lParam = ti->cbSize >= sizeof(TOOLINFOA) - sizeof(void*) ? ti->lParam : 0;
      SetText(t, ti);
      // Adding a known key replaces the tool in its place, so `hover` and `shown` keep their
      // meaning. The old watch is dropped first, which keeps one watch entry per tool.
      const int old = FindTool(*s, t.hwnd, t.id);
      if (old >= 0) {
        if (s->tools[static_cast<size_t>(old)].flags & TTF_SUBCLASS) Unwatch(tip, s->tools[static_cast<size_t>(old)].Window());
        s->tools[static_cast<size_t>(old)] = t;
      } else {
        s->tools.push_back(t);
      }
      if (t.flags & TTF_SUBCLASS) Watch(tip, t.Window());
      return TRUE;
    }
    case TTM_DELTOOLA: {
      const auto* ti = reinterpret_cast<const TOOLINFOA*>(lParam);
      const int i = FindTool(*s, ti);
      if (i < 0) return 0;
      // Hide reads the tool through `shown`, so it must run before the erase.
      if (s->shown == i) Hide(tip, *s);
      if (s->hover == i) StopHover(tip);
      const TipTool gone = s->tools[static_cast<size_t>(i)];
      s->tools.erase(s->tools.begin() + i);
      if (gone.flags & TTF_SUBCLASS) Unwatch(tip, gone.Window());
      // Renumbers after the erase: with i = 1, an index of 2 becomes 1, an index of 1 becomes -1,
      // and 0 stays.
      auto shift = [i](int& v) { v = v == i ? -1 : v > i ? v - 1 : v; };
      shift(s->shown);
      shift(s->hover);
      return 0;
    }
    case TTM_NEWTOOLRECTA: {
      const auto* ti = reinterpret_cast<const TOOLINFOA*>(lParam);
      const int i = FindTool(*s, ti);
      if (i >= 0) s->tools[static_cast<size_t>(i)].rect = ti->rect;
      return 0;
    }
    case TTM_RELAYEVENT:
      if (lParam != 0) Relay(tip, *s, *reinterpret_cast<const MSG*>(lParam));
      return 0;
    case TTM_GETTOOLINFOA: {
      auto* ti = reinterpret_cast<TOOLINFOA*>(lParam);
      const int i = ReadsTool(ti) ? FindTool(*s, ti) : -1;
      if (i < 0) return FALSE;
      FillInfo(s->tools[static_cast<size_t>(i)], ti);
      return TRUE;
    }
    case TTM_SETTOOLINFOA: {
      const auto* ti = reinterpret_cast<const TOOLINFOA*>(lParam);
      const int i = ReadsTool(ti) ? FindTool(*s, ti) : -1;
      if (i < 0) return 0;
      TipTool& t = s->tools[static_cast<size_t>(i)];
      const bool watched = (t.flags & TTF_SUBCLASS) != 0;
      // Taken before the flags change, because Window() depends on them and Unwatch needs the
      // window that was watched earlier.
      const HWND watchedWindow = t.Window();
      t.flags = ti->uFlags;
      t.rect = ti->rect;
      if (ti->cbSize >= sizeof(TOOLINFOA) - sizeof(void*)) t.lParam = ti->lParam;
      SetText(t, ti);
      if (watched) Unwatch(tip, watchedWindow);
      if (t.flags & TTF_SUBCLASS) Watch(tip, t.Window());
      return 0;
    }
    case TTM_HITTESTA: {
      auto* hit = reinterpret_cast<TTHITTESTINFOA*>(lParam);
      if (hit == nullptr) return FALSE;
      const int i = ToolAt(*s, hit->hwnd, hit->pt);
      if (i < 0) return FALSE;
      hit->ti.cbSize = sizeof(TOOLINFOA);
      FillInfo(s->tools[static_cast<size_t>(i)], &hit->ti);
      return TRUE;
    }
    case TTM_GETTEXTA: {
      auto* ti = reinterpret_cast<TOOLINFOA*>(lParam);
      const int i = FindTool(*s, ti);
      if (i < 0 || ti->lpszText == nullptr || ti->lpszText == LPSTR_TEXTCALLBACKA) return 0;
      const size_t room = wParam != 0 ? wParam : 80;  // callers without a size pass an 80-character buffer
      const std::string text = ToolText(tip, s->tools[static_cast<size_t>(i)]);
      // Leaves one place for the terminator: "Hello" with room 5 is stored as "Hell" and answers
      // 4.
      const size_t n = std::min(text.size(), room - 1);
      std::memcpy(ti->lpszText, text.data(), n);
      ti->lpszText[n] = '\0';
      return static_cast<LRESULT>(n);
    }
    case TTM_UPDATETIPTEXTA: {
      const auto* ti = reinterpret_cast<const TOOLINFOA*>(lParam);
      const int i = FindTool(*s, ti);
      if (i < 0) return 0;
      SetText(s->tools[static_cast<size_t>(i)], ti);
      if (s->shown == i) {
        // Painting uses the stored lines, so a visible tip must be laid out anew for the changed
        // text to appear.
        s->lines = Lines(*s, ToolText(tip, s->tools[static_cast<size_t>(i)]));
        InvalidateRect(tip, nullptr, TRUE);
      }
      return 0;
    }
    case TTM_GETTOOLCOUNT:
      return static_cast<LRESULT>(s->tools.size());
    case TTM_ENUMTOOLSA: {
      auto* ti = reinterpret_cast<TOOLINFOA*>(lParam);
      if (ti == nullptr || wParam >= s->tools.size()) return FALSE;
      FillInfo(s->tools[wParam], ti);
      return TRUE;
    }
    case TTM_GETCURRENTTOOLA: {
      if (s->shown < 0) return FALSE;
      auto* ti = reinterpret_cast<TOOLINFOA*>(lParam);
      if (ti != nullptr) FillInfo(s->tools[static_cast<size_t>(s->shown)], ti);
      return TRUE;
    }
    case TTM_TRACKACTIVATE: {
      const int i = FindTool(*s, reinterpret_cast<const TOOLINFOA*>(lParam));
      if (i < 0) return 0;
      if (wParam != 0) {
        StopHover(tip);
        if (s->shown >= 0 && s->shown != i) Hide(tip, *s);
        // Set after Hide, which clears it, and before Show, so the owner already finds the tip
        // tracking when it is notified.
        s->tracking = true;
        Show(tip, *s, i, s->trackAt, false);
        if (s->shown != i) s->tracking = false;
      } else if (s->shown == i) {
        Hide(tip, *s);
      }
      return 0;
    }
    case TTM_TRACKPOSITION:
      // Signed, so the tip can be placed at negative screen coordinates. A visible tracking tip
      // moves at once; otherwise the point waits for the next activation.
      s->trackAt = POINT{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
      if (s->tracking && s->shown >= 0)
        SetWindowPos(tip, nullptr, s->trackAt.x, s->trackAt.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    case TTM_SETTIPBKCOLOR:
      s->background = static_cast<COLORREF>(wParam);
      InvalidateRect(tip, nullptr, TRUE);
      return 0;
    case TTM_SETTIPTEXTCOLOR:
      s->foreground = static_cast<COLORREF>(wParam);
      InvalidateRect(tip, nullptr, TRUE);
      return 0;
    case TTM_GETTIPBKCOLOR:
      return static_cast<LRESULT>(s->background);
    case TTM_GETTIPTEXTCOLOR:
      return static_cast<LRESULT>(s->foreground);
    case TTM_SETMAXTIPWIDTH: {
      const int old = s->maxWidth;
      // Applies from the next layout; lines already stored are not wrapped again.
      s->maxWidth = static_cast<int>(lParam);
      return old;
    }
    case TTM_GETMAXTIPWIDTH:
      return s->maxWidth;
    case TTM_SETMARGIN:
      if (lParam != 0) s->margin = *reinterpret_cast<const RECT*>(lParam);
      return 0;
    case TTM_GETMARGIN:
      if (lParam != 0) *reinterpret_cast<RECT*>(lParam) = s->margin;
      return 0;
    case TTM_POP:
      StopHover(tip);
      Hide(tip, *s);
      return 0;
    case TTM_UPDATE:
      InvalidateRect(tip, nullptr, TRUE);
      return 0;
    case TTM_SETTITLEA: {
      // Icon handles (numbers above the three kinds) are not drawn.
      s->titleIcon = wParam <= TTI_ERROR ? static_cast<int>(wParam) : TTI_NONE;
      const char* title = reinterpret_cast<const char*>(lParam);
      s->title = title != nullptr ? std::string(title).substr(0, kTitleMax) : std::string();
      if (s->shown >= 0) {
        // The title takes part in the window size, so a visible tip is resized in place. Its text
        // lines are unaffected and are reused.
        const SIZE size = Bubble(*s, s->lines);
        SetWindowPos(tip, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        InvalidateRect(tip, nullptr, TRUE);
      }
      return TRUE;
    }
    case TTM_GETBUBBLESIZE: {
      const int i = FindTool(*s, reinterpret_cast<const TOOLINFOA*>(lParam));
      if (i < 0) return 0;
      // Measures the tool as Show would, without showing it; a callback tool's window is asked for
      // the text.
      const SIZE size = Bubble(*s, Lines(*s, ToolText(tip, s->tools[static_cast<size_t>(i)])));
      return MAKELONG(size.cx, size.cy);
    }
    default:
      break;
  }
  return DefWindowProcA(tip, msg, wParam, lParam);
}

}  // namespace tooltip_impl

BOOL plat::RegisterToolTipClass() {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = tooltip_impl::ToolTipProc;
  // Room for the one TipState pointer that State reads at offset 0.
  wc.cbWndExtra = sizeof(void*);
  wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  wc.lpszClassName = TOOLTIPS_CLASSA;
  if (RegisterClassExA(&wc) != 0) return TRUE;
  // A repeated registration counts as success, so this may be called more than once.
  return GetLastError() == ERROR_CLASS_ALREADY_EXISTS ? TRUE : FALSE;
}
