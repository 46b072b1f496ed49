// DrawTextA and DrawTextW over the text cells of TextOutA and TextOutW.
#include <plat/gdi.h>

#include <cstring>
#include <string>
#include <vector>

namespace draw_text {

// Lays out and draws text as a single line: DrawLine removes prefix ampersands, splits the rest at
// tabs, measures the runs, aligns the total width in the rectangle and outputs each run. The
// Extent and Out overloads choose the narrow or wide call by character type, so one template
// serves both DrawTextA and DrawTextW.
BOOL Extent(HDC dc, const char* s, int n, SIZE* size) { return GetTextExtentPoint32A(dc, s, n, size); }
BOOL Extent(HDC dc, const WCHAR* s, int n, SIZE* size) { return GetTextExtentPoint32W(dc, s, n, size); }
BOOL Out(HDC dc, int x, int y, const char* s, int n) { return TextOutA(dc, x, y, s, n); }
BOOL Out(HDC dc, int x, int y, const WCHAR* s, int n) { return TextOutW(dc, x, y, s, n); }

template <typename Char>
int DrawLine(HDC dc, const Char* text, int count, RECT* rect, UINT format) {
  if (text == nullptr || rect == nullptr) return 0;
  const size_t length =
      count < 0 ? std::char_traits<Char>::length(text) : static_cast<size_t>(count);
  TEXTMETRICA metrics{};
  GetTextMetricsA(dc, &metrics);
  const int tabStop = 8 * (metrics.tmAveCharWidth > 0 ? metrics.tmAveCharWidth : 8);
  // The shown characters.
  std::basic_string<Char> line;
  line.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const Char c = text[i];
    if (c == '&' && (format & DT_NOPREFIX) == 0) {
      // A doubled ampersand shows as one; a single one is dropped and no underline is drawn.
      if (i + 1 < length && text[i + 1] == '&') {
        line += '&';
        ++i;
      }
      continue;
    }
    line += c;
  }
  // Runs between tabs, each with its pixel offset.
  struct Run {
    size_t start, end;
    int x;
  };
  int width = 0;
  std::vector<Run> pieces;
  size_t start = 0;
  // Runs one step past the end so that the last run is recorded too.
  for (size_t i = 0; i <= line.size(); ++i) {
    const bool tab = i < line.size() && line[i] == '\t' && (format & DT_EXPANDTABS) != 0;
    if (i < line.size() && !tab) continue;
    SIZE size{};
    Extent(dc, line.data() + start, static_cast<int>(i - start), &size);
    pieces.push_back(Run{start, i, width});
    width += size.cx;
    // Moves to the next stop strictly beyond the current width: with stops of 64, both 64 and 70
    // lead to 128.
    if (tab) width = (width / tabStop + 1) * tabStop;
    start = i + 1;
  }
  const int height = metrics.tmHeight > 0 ? metrics.tmHeight : 0;
  int x = rect->left;
  if (format & DT_CENTER) x = rect->left + (rect->right - rect->left - width) / 2;
  else if (format & DT_RIGHT) x = rect->right - width;
  int y = rect->top;
  // Vertical alignment applies only with DT_SINGLELINE; otherwise the text starts at the top.
  if (format & DT_SINGLELINE) {
    if (format & DT_VCENTER) y = rect->top + (rect->bottom - rect->top - height) / 2;
    else if (format & DT_BOTTOM) y = rect->bottom - height;
  }
  for (const Run& r : pieces)
    if (r.end > r.start) Out(dc, x + r.x, y, line.data() + r.start, static_cast<int>(r.end - r.start));
  return height;
}

}  // namespace draw_text

int DrawTextA(HDC dc, LPCSTR text, int count, RECT* rect, UINT format) {
  return draw_text::DrawLine(dc, text, count, rect, format);
}

int DrawTextW(HDC dc, const WCHAR* text, int count, RECT* rect, UINT format) {
  return draw_text::DrawLine(dc, text, count, rect, format);
}
