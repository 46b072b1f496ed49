// Colour texts and colour arithmetic: parsing colour values, lightness
// changes and grey levels.
#pragma once
#include <plat/types.h>

DWORD ParseColor(const char* text, BOOL options);
// Hue-saturation-lightness change of the lightness by percent / 100; alpha kept.
DWORD ColorAdjustLightness(DWORD argb, int percent);
// Grey of (byte0 x 30 + byte1 x 59 + byte2 x 11) / 100 in the three low bytes;
// the top byte is kept.
DWORD ColorToGray(DWORD color);
