// Small skin drawing and state steps shared by the caption buttons and the
// painting of skinned windows.
#pragma once
#include "startup/skinrecord.h"
#include "ui/gdip_shapes.h"

#include <plat/gdi.h>
#include <plat/types.h>

// Fills the rectangle, less the layer's paddings in the current state set,
// with the back colour of the layer's state (the state capped to the layer's
// frames, the layer to the skin's layers), blended by its alpha. 1 when
// something was filled; 0 for a skin without layers, an empty rectangle or a
// transparent colour.
LONG SkinFillStateRect(const RECT* rect, QORBASESKIN* skin, HDC dc, LONG layer, LONG stateIndex);
// The skin steps' gradient: a linear gradient over the rectangle from the
// fill's first to its second colour at the angle (degrees); at 0 with the
// dual flag first, second, first.
void SkinFillGradient(HDC dc, int left, int top, int right, int bottom, QORFill fill, int angle);
// Clears every layer's mouse-over flag and the hot layer; without the
// primary mouse button down the pressed layer is cleared too.
void SkinResetHoverStates(QORBASESKIN* skin);
// Invalidates the layer's placement within the rectangle (client
// coordinates of the skin's window); 0 when the skin has no window or the
// layer no placement.
LONG SkinInvalidateLayer(QORBASESKIN* skin, LONG layer, const RECT* rect);
// Intersects the DC's clip region with the rectangle less the skin's
// content margins (the caption lies inside the top margin); the region type
// of the result, RGN_ERROR for a null DC or rectangle.
int SkinClipToClient(HDC dc, const RECT* rect, const QORBASESKIN* skin);

// Copies another skin's state sets into the skin: each of its four sets
// (default, focus, disabled and the named one, with the named set's name)
// that the other skin has, with its image and label, and the other skin's
// label when it has one. What the other skin lacks stays as the skin has
// it. One skin's lock at a time. 1; 0 for a null skin or the same skin.
LONG SkinCopyStateSets(QORBASESKIN* from, QORBASESKIN* to);
