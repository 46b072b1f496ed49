// Link items of laid-out marked-up text (see markup_links.h).
#include "ui/skin/markup_links.h"

#include "ui/text_out_window.h"

#include <algorithm>
#include <vector>

namespace {

// Turns the runs of a laid-out text into link items and draws the layout with its hovered links
// lit. Both entry points use one collector, which walks the record's item list for the link
// indices marked hovered and returns none for a null record. Hover is kept by link index rather
// than by item, so a link split over several runs lights up as a whole.
std::vector<LONG> HoveredLinks(const QORTextOutRecord* record) {
  std::vector<LONG> hovered;
  if (record == nullptr) return hovered;
  for (const QORTextItem* item = record->items; item != nullptr; item = item->next)
    if (item->data != nullptr && item->data->hovered && item->data->linkIndex >= 0)
      hovered.push_back(item->data->linkIndex);
  return hovered;
}

}  // namespace

void MarkupLayoutLinkItems(const MarkupLayout& layout, QORTextOutRecord* record, const RECT& rect) {
  if (record == nullptr) return;
  // Collected before the clear, because the marks live in the items being replaced.
  const std::vector<LONG> hovered = HoveredLinks(record);
  TextOutItemsClear(record);
  record->rect = rect;
  for (const MarkupTokenItem& token : layout.tokens) {
    const MarkupElement* e = token.element.get();
    if (e == nullptr || e->kind != kMarkupRun || e->width <= 0) continue;
    // A run's link is an index into the layout's tokens, so it is range-checked first; a negative
    // index leaves the run plain.
    const MarkupElement* start = e->link >= 0 && static_cast<size_t>(e->link) < layout.tokens.size()
                                     ? layout.tokens[static_cast<size_t>(e->link)].element.get()
                                     : nullptr;
    const bool linked = start != nullptr && !start->href.empty();
    QORTextItem* item = TextOutAddItem(record, 1, e->x, e->y + layout.yOffset, e->width, e->height,
                                       linked ? kTextItemLinkBox : 0, linked ? static_cast<int>(e->link) : -1,
                                       linked ? start->href.c_str() : nullptr);
    if (item != nullptr && item->data != nullptr && linked &&
        std::find(hovered.begin(), hovered.end(), e->link) != hovered.end())
      item->data->hovered = TRUE;
  }
}

void DrawMarkupLayoutLinks(MarkupLayout* layout, const MarkupBlend* blend, const QORTextOutRecord* record) {
  const std::vector<LONG> hovered = HoveredLinks(record);
  DrawMarkupLayout(layout, blend, &hovered, kTextOutHoverColour);
}
