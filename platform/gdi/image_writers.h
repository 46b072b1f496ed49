// GIF and TIFF writers behind Gdiplus::Image::Save.
#pragma once
#include <plat/gdiplus.h>

#include <string>

namespace plat::gdi {

// A GIF87a of the image on a fixed palette of 6 x 6 x 6 colours (each channel
// rounded to the nearest of 0, 51, ..., 255; alpha dropped). False for an
// image larger than 65535 pixels on a side or when giflib fails.
bool EncodeGif(const Gdiplus::Image& image, std::string* out);
// An uncompressed baseline TIFF: 8-bit RGB, or RGBA with unassociated alpha
// for the formats that keep alpha. False when libtiff fails.
bool EncodeTiff(const Gdiplus::Image& image, std::string* out);

}  // namespace plat::gdi
