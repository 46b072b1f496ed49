// Text and size rules of the system group's input, image and
// notification-area members, kept apart from the members so that they can
// be tested and fuzzed on their own.
#pragma once
#include <plat/types.h>

#include <cstddef>
#include <string>

// The balloon argument "title,text": split at the first comma, each part
// with its surrounding double quotes trimmed; no comma: all of it is the
// title and the text is empty.
void QORSplitBalloonText(const std::string& balloon, std::string* title, std::string* text);

// Copies at most max characters of text into a field of size bytes (max
// is cut to size - 1) and ends it with a NUL; answers the characters copied.
size_t QORCopyFieldText(char* field, size_t size, const std::string& text, size_t max);

// Largest side of an image the resize member makes.
constexpr LONG kQORResizeMaxSide = 16384;
// The target size of a resize: width, and height or (keepAspect) width x
// source height / source width, truncated. False when the source has no
// area, or the result is not between 1 and kQORResizeMaxSide on each side.
bool QORResizeTargetSize(LONG sourceWidth, LONG sourceHeight, LONG width, LONG height, bool keepAspect,
                         LONG* outWidth, LONG* outHeight);

// The "width,height" text a page's measuring function answers: true and the
// two numbers (as atoi reads them, held to 32 bits) when it holds a comma.
bool QORParseExtentText(const std::string& text, LONG* width, LONG* height);
