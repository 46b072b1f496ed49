// Snap layout of element behaviours: an element with a "QORSnap" behaviour
// names another element ("Snap", inside "SnapParent" when given) and its
// inline position and size follow that target's inner box whenever the
// target moves or resizes.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>

#include <string>

class CQORElementBehavior;

// An element's box in view coordinates: the sums of offsetLeft + clientLeft
// and offsetTop + clientTop along the offset-parent chain less the scroll
// offsets along it; its client width and height; the scroll sums.
struct ElementOffsetSums {
  LONG left = 0;
  LONG top = 0;
  LONG width = 0;
  LONG height = 0;
  LONG scrollLeft = 0;
  LONG scrollTop = 0;
};
ElementOffsetSums GetElementOffsetSums(IDispatch* element);

// "SnapPosition" text as its four words: commas and semicolons count as
// blanks; each word is "a" unless given; at most 16 characters are read.
void ParseSnapPositionWords(const char* text, std::string words[4]);
// The owner's box in the target's box: the padded inner box, the position
// words (a word starting with 'a' keeps the start; a number, or with '%' a
// percentage of the inner width or height; a negative left or top counts
// from the right or bottom), then the expansion. Every value is clamped to
// the 32-bit pixel range.
struct SnapBox {
  LONG x = 0;
  LONG y = 0;
  LONG width = 0;
  LONG height = 0;
};
SnapBox ComputeSnapBox(const ElementOffsetSums& target, const int padding[4], const int expand[4],
                       const std::string words[4]);

// Links the owner's element to its target's snap behaviour and places it.
// Nothing happens without a "Snap" value or a target.
void LayoutSnap(CQORElementBehavior* owner, IDispatch* element);
// Rewrites the owner element's inline position and size from the target's
// box. Runs while the snap behaviour is linked; a chain of snapped elements
// is followed through the layout passes its writes cause, and stops where it
// comes back to an element it already wrote (elements snapped to each other).
void SnapRelayout(CQORElementBehavior* snap, IDispatch* target);
// Unlinks a behaviour that detaches from its partner.
void SnapUnlink(CQORElementBehavior* behavior);
