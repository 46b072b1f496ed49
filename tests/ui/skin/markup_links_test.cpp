// Link items of laid-out marked-up text with the fixed-metric test font
// (12 points: 16 pixels a line, 8 a character): one item a run, links with
// their address, hovered links kept over a new layout and drawn in the
// hover colour.
#include "ui/skin/markup_links.h"

#include "ui/skin/skin_window_hooks.h"
#include "ui/text_out_window.h"

#include <plat/gdi.h>
#include <plat/stdctl.h>
#include <plat/user.h>
#include <plat/testing/gdi.h>

#include "tests/testing/dib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

namespace markup_links_test {

MarkupLayout* LayOut(const char* text, int width, DWORD flags = 0) {
  MarkupLayout* layout = nullptr;
  RECT r{0, 0, width, 100};
  MarkupBlend blend;  // no DC: laid out only
  EXPECT_EQ(DrawTextAsMarkup(&layout, &blend, text, -1, &r, "QORHS Test", 12, 400, 0xFF000000u, flags), 1);
  return layout;
}

const QORTextItem* LinkItem(const QORTextOutRecord& record) {
  for (const QORTextItem* item = record.items; item != nullptr; item = item->next)
    if (item->data != nullptr && item->data->linkIndex >= 0) return item;
  return nullptr;
}

TEST(MarkupLinks, ItemsFollowTheRunsAndKeepTheHoverOverANewLayout) {
  plat::testing::UseTestFont font;
  QORTextOutRecord record{};
  TextOutRecordInit(&record, nullptr);
  const char* text = "ab [link href=\"js:go()\"]cd[/link]";
  MarkupLayout* first = LayOut(text, 200);
  ASSERT_NE(first, nullptr);
  MarkupLayoutLinkItems(*first, &record, RECT{0, 0, 200, 100});
  const QORTextItem* link = LinkItem(record);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->data->type, kTextItemLinkBox);
  ASSERT_NE(link->data->link, nullptr);
  EXPECT_STREQ(link->data->link, "js:go()");
  EXPECT_EQ(FindItemAtPoint(&record, POINT{static_cast<LONG>(link->data->x) + 4, 8}), link);
  EXPECT_EQ(FindItemAtPoint(&record, POINT{4, 8})->data->linkIndex, -1);  // "ab" is no link

  // Hovered, then laid out anew (a menu item changing its state): the new
  // items of the link are still hovered.
  link->data->hovered = TRUE;
  MarkupLayout* second = LayOut(text, 200);
  MarkupLayoutLinkItems(*second, &record, RECT{0, 0, 200, 100});
  ASSERT_NE(LinkItem(record), nullptr);
  EXPECT_TRUE(LinkItem(record)->data->hovered);

  // Drawn: the hovered link's run in the hover colour, the other text not.
  qorhs::testing::DibCanvas canvas(200, 100, 0xFFFFFFFFu);
  MarkupBlend draw;
  draw.dc = canvas.dc;
  DrawMarkupLayoutLinks(second, &draw, &record);
  const auto count = [&](int x0, int x1, uint32_t colour) {
    int n = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = x0; x < x1; ++x) n += (canvas.At(x, y) & 0xFFFFFFu) == (colour & 0xFFFFFFu) ? 1 : 0;
    return n;
  };
  const int linkLeft = static_cast<int>(LinkItem(record)->data->x);
  EXPECT_GT(count(linkLeft, linkLeft + 16, kTextOutHoverColour), 0);
  EXPECT_EQ(count(0, 16, kTextOutHoverColour), 0);
  EXPECT_GT(count(0, 16, 0xFF000000u), 0);
  MarkupLayoutDelete(first);
  MarkupLayoutDelete(second);
  TimedItemFree(&record);
}

// A marked-up text window narrower than its text wraps it within its
// width, as a message box measures it: its runs lie on more than one line
// and none passes the right edge.
TEST(MarkupLinks, TextWindowWrapsItsTextWithinItsWidth) {
  plat::RegisterStandardControlClasses();
  QORInstallSkinWindowHooks();
  HWND parent = CreateWindowExA(0, WC_STATICA, "", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, nullptr, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(parent, nullptr);
  HWND text = CreateWindowExA(0, WC_STATICA, "um dois tres quatro cinco seis sete oito", WS_CHILD | WS_VISIBLE, 0, 0,
                              80, 150, parent, nullptr, nullptr, nullptr);
  ASSERT_NE(text, nullptr);
  ASSERT_TRUE(QORMakeMarkupTextWindow(text));
  UpdateWindow(text);
  auto* record = static_cast<QORTextOutRecord*>(GetPropA(text, "WINDOW::QORTEXTOUT"));
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->items, nullptr);
  float lowest = 0;
  for (const QORTextItem* item = record->items; item != nullptr; item = item->next) {
    ASSERT_NE(item->data, nullptr);
    lowest = std::max(lowest, item->data->y);
    EXPECT_LE(item->data->x + item->data->width, 81.0f);
  }
  EXPECT_GT(lowest, record->items->data->y);
  DestroyWindow(parent);
}

}  // namespace markup_links_test
