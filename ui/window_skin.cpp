// A window taking its skin: styles, font, children and the layer tooltip.
#include "ui/window_skin.h"

#include "core/marshal.h"
#include "startup/skinrecord.h"
#include "ui/image_stream.h"
#include "ui/subclass.h"
#include "ui/window_framework.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <plat/gdi.h>
#include <plat/tooltip.h>

#include <atomic>
#include <cstring>

namespace {

// Fits a window to its skin and handles the image and tooltips that go with it.
// CreateToolTipWindow runs the main path: flags in the window's base record choose the styles, the
// skin gives the font face and the region, and a tooltip, where needed, is made last and handed to
// ToolTipAddTool. Image loading goes through a procedure held in one atomic pointer; the loaded
// block stays in a window property until ReleaseWindowImage takes it off.
constexpr DWORD kSkinWsSysMenu = 0x00080000u;
constexpr DWORD kSkinWsMinimizeBox = 0x00020000u;
constexpr DWORD kSkinWsMaximizeBox = 0x00010000u;
constexpr DWORD kSkinWsExToolWindow = 0x00000080u;
constexpr BYTE kSkinDefaultCharset = 1;
constexpr BYTE kSkinOutPrecision = 5;
constexpr BYTE kSkinClearTypeQuality = 5;
constexpr UINT kSkinTipInitialDelay = 600;

// The window's font: the height of DEFAULT_GUI_FONT, weight 400, the face of
// the skin's title settings.
HFONT MakeSkinWindowFont(HWND window, const QORBASESKIN* skin) {
  // The stock font is selected only to be measured, and the old object goes back before the DC is
  // released.
  HDC dc = GetDC(window);
  HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  TEXTMETRICA tm{};
  const BOOL measured = GetTextMetricsA(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(window, dc);
  if (!measured) return nullptr;
  LOGFONTA lf{};
  // A negative height asks for the character height without internal leading, so a measured
  // tmHeight of 16 becomes -16 and the cell grows by whatever leading the new font has.
  lf.lfHeight = -tm.tmHeight;
  lf.lfWeight = 400;
  lf.lfCharSet = kSkinDefaultCharset;
  lf.lfOutPrecision = kSkinOutPrecision;
  lf.lfQuality = kSkinClearTypeQuality;
  // Copies one byte less than the array holds into a zeroed structure, so a long face name is cut
  // but stays terminated.
  if (skin != nullptr) std::strncpy(lf.lfFaceName, skin->titleFont.face.c_str(), sizeof lf.lfFaceName - 1);
  return CreateFontIndirectA(&lf);
}

}  // namespace

bool SkinHasLayerTips(const QORBASESKIN* skin) {
  if (skin == nullptr) return false;
  for (const SkinLayer& layer : skin->layers)
    if (layer.present && layer.tip.length > 0 && layer.tip.text != nullptr && *layer.tip.text != '\0') return true;
  return false;
}

// An empty skin handle falls back to the skin in the base record. Without a base record nothing is
// changed; past that check the answer is true even when the font or the tooltip could not be made.
bool CreateToolTipWindow(HWND window, const char* title, const SharedHandle<QORBASESKIN>& skin) {
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (!base.HasObject()) return false;
  const DWORD flags = base->windowFlags;

  // The skin draws the caption and the borders.
  DWORD style = static_cast<DWORD>(GetWindowLongPtrA(window, GWL_STYLE));
  style &= ~(WS_BORDER | WS_DLGFRAME);
  style |= kSkinWsSysMenu;
  if (flags & (QORWF_MAXIMIZE | QORWF_RESIZABLE)) style |= WS_THICKFRAME;
  if (flags & QORWF_MINIMIZE) style |= kSkinWsMinimizeBox;
  if (flags & QORWF_MAXIMIZE) style |= kSkinWsMaximizeBox;
  SetWindowLongPtrA(window, GWL_STYLE, static_cast<LONG_PTR>(style));
  const ULONG_PTR classStyle = GetClassLongPtrA(window, GCL_STYLE);
  // The class style is shared by all windows of the class. Without these bits a resize no longer
  // invalidates the whole client area.
  SetClassLongPtrA(window, GCL_STYLE, static_cast<LONG_PTR>(classStyle & ~static_cast<ULONG_PTR>(CS_HREDRAW | CS_VREDRAW)));

  DWORD exStyle = static_cast<DWORD>(GetWindowLongPtrA(window, GWL_EXSTYLE));
  if (flags & QORWF_TASKBAR) exStyle = (exStyle | WS_EX_APPWINDOW) & ~kSkinWsExToolWindow;
  else exStyle = (exStyle | kSkinWsExToolWindow) & ~WS_EX_APPWINDOW;
  SetWindowLongPtrA(window, GWL_EXSTYLE, static_cast<LONG_PTR>(exStyle));

  // The font made in the next step is stored in the base record and is not sent to the window
  // here.
  if (SendMessageA(window, WM_GETFONT, 0, 0) == 0)
    SendMessageA(window, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), 0);
  if (HFONT font = MakeSkinWindowFont(window, skin.HasObject() ? skin.get() : base->skin.get())) {
    // The new font takes the slot before the old one is deleted; when creation fails, the old font
    // stays.
    HANDLE previous = base->fonts[0];
    base->fonts[0] = font;
    if (previous != nullptr) DeleteObject(previous);
  }

  SetContainerWindowTitle(title, window);
  EnumChildWindows(window, SubclassChildWindows, 0);
  if ((style & WS_CHILD) == 0) ApplySkinWindowRegion(window, skin.HasObject() ? skin.get() : base->skin.get());
  // Windows caches frame data, so the style changes above need SWP_FRAMECHANGED to take effect.
  SetWindowPosSafe(window, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER, nullptr, 0, 0, 0, 0);

  if (base->toolTip == nullptr && SkinHasLayerTips(skin.HasObject() ? skin.get() : base->skin.get())) {
    // Owned by the window, so it goes when the window goes.
    HWND owner = GetAncestor(window, GA_ROOT);
    HWND tip = CreateWindowExA(0, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX | TTS_NOANIMATE,
                               CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                               owner != nullptr ? owner : window, nullptr, nullptr, nullptr);
    if (tip != nullptr) {
      base->toolTip = tip;
      ToolTipAddTool(window, tip);
    }
  }
  return true;
}

HWND ToolTipAddTool(HWND window, HWND toolTip) {
  SetWindowPosSafe(toolTip, SWP_NOMOVE | SWP_NOSIZE, HWND_TOPMOST, 0, 0, 0, 0);
  TOOLINFOA ti{};
  ti.cbSize = sizeof ti;
  // The id is a window handle, and the tooltip subclasses that window to see its mouse messages,
  // so nobody has to relay them.
  ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  const bool child = (GetWindowLongPtrA(window, GWL_STYLE) & WS_CHILD) != 0;
  // This window receives the tooltip's requests for text: the parent for a child window, otherwise
  // the window itself.
  ti.hwnd = child ? GetParent(window) : window;
  ti.uId = reinterpret_cast<UINT_PTR>(window);
  ti.lpszText = LPSTR_TEXTCALLBACKA;
  SendMessageA(toolTip, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&ti));
  SendMessageA(toolTip, TTM_SETDELAYTIME, TTDT_INITIAL, MAKELONG(kSkinTipInitialDelay, 0));
  // Setting a maximum width also lets the tip break into several lines.
  SendMessageA(toolTip, TTM_SETMAXTIPWIDTH, 0, GetSystemMetrics(SM_CXSCREEN));
  return toolTip;
}

namespace {
std::atomic<QORWindowImageProc> g_windowImageProc{nullptr};
}  // namespace

QORWindowImageProc QORSetWindowImageProc(QORWindowImageProc proc) { return g_windowImageProc.exchange(proc); }

BOOL LoadWindowImage(HWND window, const char* image, int* width, int* height) {
  int w = 0, h = 0;
  BOOL loaded = FALSE;
  // Read once, so that another thread swapping the procedure cannot change it between the null
  // test and the call.
  const QORWindowImageProc proc = g_windowImageProc.load();
  if (window != nullptr && image != nullptr && *image != '\0' && proc != nullptr) {
    SetPropA(window, "TRANSPARENT", reinterpret_cast<HANDLE>(1));
    // The old image goes first, so a failed load leaves the window without one.
    ReleaseWindowImage(window);
    loaded = proc(window, image, &w, &h) ? TRUE : FALSE;
    if (!loaded) w = h = 0;
  }
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h;
  return loaded;
}

void ReleaseWindowImage(HWND window) {
  if (window == nullptr) return;
  // RemovePropA hands back the block and drops the property in one step, so a second call finds
  // nothing to free.
  if (HANDLE block = RemovePropA(window, "QORIMAGE::MARSHAL")) FreeMarshalBlock(static_cast<QORHSMARSHAL*>(block));
}

// The font height is rounded to whole pixels by adding half of 72 before dividing: 8 points give
// (768 + 36) / 72, which is 11.
void ToolTipDrawCloseMark(HWND tip, HDC dc, const TOOLINFOA* tool) {
  if (tip == nullptr || dc == nullptr || tool == nullptr) return;
  RECT margin{0, 0, 0, 0};
  SendMessageA(tip, TTM_GETMARGIN, 0, reinterpret_cast<LPARAM>(&margin));
  const LRESULT bubble = SendMessageA(tip, TTM_GETBUBBLESIZE, 0, reinterpret_cast<LPARAM>(tool));
  const int bubbleWidth = LOWORD(bubble), bubbleHeight = HIWORD(bubble);
  RECT window{0, 0, 0, 0};
  GetWindowRect(tip, &window);
  const int bottom = window.bottom - window.top;
  // With a window 60 high, a bubble of 100 by 40 and margins of 5, the mark spans 5 to 95 across
  // and 25 to 55 down. The left and top margins serve for the opposite sides too.
  RECT mark{margin.left, bottom - bubbleHeight + margin.top, bubbleWidth - margin.left, bottom - margin.top};
  if (mark.right <= mark.left || mark.bottom <= mark.top) return;
  // The default UI font's size in points, as pixels at 96 dots per inch.
  HFONT font = CreateFontA(-(GetDefaultUIFontSize() * 96 + 36) / 72, 0, 0, 0, 700, 0, 0, 0, 0, 0, 0, 0, 0,
                           GetDefaultUIFontName());
  HGDIOBJ old = font != nullptr ? SelectObject(dc, font) : nullptr;
  const int oldMode = SetBkMode(dc, TRANSPARENT);
  const COLORREF oldColor = SetTextColor(dc, static_cast<COLORREF>(SendMessageA(tip, TTM_GETTIPTEXTCOLOR, 0, 0)));
  DrawTextA(dc, "x", 1, &mark, DT_RIGHT);
  SetTextColor(dc, oldColor);
  SetBkMode(dc, oldMode);
  if (font != nullptr) {
    // A font must not be deleted while it is selected in a DC.
    SelectObject(dc, old);
    DeleteObject(font);
  }
}
