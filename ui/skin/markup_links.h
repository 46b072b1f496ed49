// The link items of laid-out marked-up text: a text-out record gets one item
// per drawn run of a layout (link runs with their address), and a layout is
// drawn with the runs of its hovered links in the hover colour. Windows with
// marked-up text and menu items share them.
#pragma once
#include <plat/gdi.h>
#include <plat/types.h>

#include "ui/skin/markup_layout.h"
#include "ui/text_out.h"

// Replaces the record's items with one per run of the layout; links that
// were hovered keep their mark. The record's rectangle becomes rect.
void MarkupLayoutLinkItems(const MarkupLayout& layout, QORTextOutRecord* record, const RECT& rect);
// Draws the layout into the blend's DC; the runs of the links the record
// marks hovered take the hover colour.
void DrawMarkupLayoutLinks(MarkupLayout* layout, const MarkupBlend* blend, const QORTextOutRecord* record);
