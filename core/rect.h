// Rectangle helpers over left, top, right, bottom rectangles and x, y,
// width, height bounds.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

// A position and a size.
struct QORBOUNDS {
  LONG x;
  LONG y;
  LONG width;
  LONG height;
};

// Moves rect (keeping its size) so that its centre is the frame's centre;
// the halves are integer halves of the size differences.
void CenterRect(RECT* rect, const RECT* frame);
// Moves rect (keeping its size) to the frame's vertical middle with its right
// edge on the frame's right edge.
void CenterRectVertically(const RECT* frame, RECT* rect);
// True for null bounds or bounds without area (width or height 0 or less).
BOOL IsBoundsEmpty(const QORBOUNDS* bounds);
// True when all four values are 0 (null counts as zero).
BOOL IsRectZero(const RECT* rect);
