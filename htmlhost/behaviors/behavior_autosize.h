// Autosize of element behaviours: an element as large as its label text
// needs, between optional bounds ("-qor-{variant}-autosize" and its
// "autosize-width-min/max", "autosize-height-min/max").
#pragma once
#include <plat/ole.h>
#include <plat/types.h>

#include <string>

class CQORElementBehavior;

// Measures the label in the font given (plus the skin's paddings and 2
// pixels of width), applies the bounds and writes the element's pixelWidth
// and pixelHeight when either differs; true when it wrote them. Nothing
// happens unless the element's autosize property is true.
bool ReadAutoSize(CQORElementBehavior* behavior, IDispatch* element, const std::string& label, const char* fontName,
                  LONG fontSize, LONG fontWeight, const char* variant);
