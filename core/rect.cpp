// Rectangle helpers.
#include "core/rect.h"

// Positions rectangles within a frame and tests for empty ones. Both movers take the size before
// they write an edge, since the new edges are derived from it.
void CenterRect(RECT* rect, const RECT* frame) {
  if (!rect || !frame) return;
  const LONG width = rect->right - rect->left;
  const LONG height = rect->bottom - rect->top;
  // The offset may be negative: a width of 100 in a frame from 10 to 60 gives -25, so left is -15
  // and right 85.
  rect->left = frame->left + ((frame->right - frame->left) - width) / 2;
  rect->top = frame->top + ((frame->bottom - frame->top) - height) / 2;
  rect->right = rect->left + width;
  rect->bottom = rect->top + height;
}

void CenterRectVertically(const RECT* frame, RECT* rect) {
  if (!rect || !frame) return;
  const LONG width = rect->right - rect->left;
  const LONG height = rect->bottom - rect->top;
  rect->top = frame->top + ((frame->bottom - frame->top) - height) / 2;
  rect->bottom = rect->top + height;
  rect->right = frame->right;
  rect->left = frame->right - width;
}

BOOL IsBoundsEmpty(const QORBOUNDS* bounds) {
  if (!bounds) return TRUE;
  return bounds->width <= 0 || bounds->height <= 0;
}

BOOL IsRectZero(const RECT* rect) {
  if (!rect) return TRUE;
  return rect->left == 0 && rect->top == 0 && rect->right == 0 && rect->bottom == 0;
}
