// What an element behaviour's frame animation reads from its element: the
// frame size and the numbers of its definition (attribute first, then the
// element's current style).
#pragma once
#include <plat/gdi.h>
#include <plat/types.h>

struct IDispatch;

// The element's "QORMotionFrameSize" ("width,height"): 1 with the size
// written, 0 when the element gives none.
LONG MotionGetFrameSize(IDispatch* element, SIZE* size);
// The named attribute or current style property as a number (strtod), else
// the default.
double DefinitionGetDouble(const char* name, double defaultValue, IDispatch* element);
