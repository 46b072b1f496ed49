// The container's share of painting a list row.
#include "ui/skin/list_paint.h"

#include "ui/skin/skin.h"

namespace {

// Font creation values: default character set, device precision, default
// clipping, ClearType quality, default pitch.
constexpr DWORD kRowCharSet = 1;
constexpr DWORD kRowOutPrecision = 5;
constexpr DWORD kRowClipPrecision = 0;
constexpr DWORD kRowQuality = 5;
constexpr DWORD kRowPitch = 0;

}  // namespace

bool ListRowBeforePaint(HDC dc, ListViewItem* record, COLORREF* textColor, COLORREF* textBackground) {
  if (!IsListViewItemRecord(record)) return false;
  // A font already in the record is kept, so a second call before the row is finished neither
  // loses it nor overwrites previousFont with the row's own font.
  if (record->fontFace[0] && dc && !record->font) {
    HFONT font = CreateFontA(-record->fontSize, 0, 0, 0, record->fontWeight, record->italic, record->underline,
                             record->strikeOut, kRowCharSet, kRowOutPrecision, kRowClipPrecision, kRowQuality,
                             kRowPitch, record->fontFace);
    if (font) {
      record->previousFont = SelectObject(dc, font);
      record->font = font;
    }
  }
  // Zero stands for no colour of its own, so a record cannot ask for black (0) here; the control's
  // colour then stays in place.
  if (record->textColor && textColor) *textColor = record->textColor;
  if (record->textBackground && textBackground) *textBackground = record->textBackground;
  return true;
}

bool ListRowAfterPaint(HDC dc, ListViewItem* record, const ListRowAfter& paint) {
  if (!IsListViewItemRecord(record)) return false;
  if (dc) {
    HBRUSH brush = CreateSolidBrush(paint.background);
    FillRect(dc, &paint.icon, brush);
    DeleteObject(brush);
    if (record->checkBox && paint.checkBox) {
      const RECT box{paint.icon.left, paint.icon.top, paint.icon.left + 16, paint.icon.top + 16};
      paint.checkBox(dc, box, record->checked != 0);
    }
    TreeImageStrip strip;
    if (record->imageList && paint.imageStrip && paint.imageStrip(record->imageList, &strip) && strip.image &&
        strip.frameWidth > 0 && strip.frameHeight > 0 && record->imageIndex >= 0) {
      // With an icon rectangle of 0..40 by 0..20 and 16 x 16 frames, x is 40 - 16 - 2 = 22 and y
      // is 0 + (20 - 16) / 2 - 2 = 0.
      const LONG x = paint.icon.right - strip.frameWidth - 2;
      const LONG y = paint.icon.top + (paint.icon.bottom - paint.icon.top - strip.frameHeight) / 2 - 2;
      const RECT dest{x, y, x + strip.frameWidth, y + strip.frameHeight};
      SkinBlit blit;
      blit.dc = dc;
      blit.image = strip.image;
      // Cells lie side by side, so image 3 of a strip with 16 pixel frames starts at source column
      // 48.
      blit.sx = record->imageIndex * strip.frameWidth;
      blit.sw = strip.frameWidth;
      blit.sh = strip.frameHeight;
      DrawBitmapAlpha(&dest, strip.frameHeight, &blit);
    }
  }
  // ListRowBeforePaint left the font selected, so the previous one goes back first: GDI does not
  // delete a font that is selected into a DC.
  if (record->font) {
    if (dc) SelectObject(dc, record->previousFont);
    DeleteObject(record->font);
  }
  // Cleared fields let the next ListRowBeforePaint create a font again.
  record->font = nullptr;
  record->previousFont = nullptr;
  return true;
}
