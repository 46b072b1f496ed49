/*
 * Reads an element's animation settings as text through the style helpers and turns them into a
 * size or a number, with HasStyleValue telling a missing value from a given one.
 */
#include "htmlhost/behaviors/desktop_motion_style.h"

#include "htmlhost/behaviors/behavior_style.h"
#include "startup/defaccess.h"

#include <cstdlib>
#include <string>

LONG MotionGetFrameSize(IDispatch* element, SIZE* size) {
  constexpr char kName[] = "QORMotionFrameSize";
  if (size == nullptr || element == nullptr || !HasStyleValue(element, kName)) return 0;
  const POINT p = ParsePointText(GetStyleString(element, kName, "").c_str());
  size->cx = p.x;
  size->cy = p.y;
  return 1;
}

double DefinitionGetDouble(const char* name, double defaultValue, IDispatch* element) {
  if (name == nullptr || element == nullptr || !HasStyleValue(element, name)) return defaultValue;
  const std::string text = GetStyleString(element, name, "");
  // Text that is present but does not start with a number gives 0, not the default.
  return std::strtod(text.c_str(), nullptr);
}
