// Keyboard input and focus of a page: the focused element, focus and blur
// with their events, the Tab order, keys from the control's
// "Internet Explorer_Server" window to the focused element, typing into text
// fields and the default action of submit buttons.
#pragma once
#include "platform/browser/dom.h"

#include <vector>

namespace plat::browser {

// Whether the element can take the focus: INPUT (not hidden), TEXTAREA,
// SELECT, BUTTON, A with href, or any element with a tabindex; in the
// document, shown (displayed and visible) and not disabled.
bool IsFocusable(DocState& doc, Node* element);
// The focused element; null when none is (not counted).
Node* FocusedElement(DocState& doc);
// document.activeElement: the focused element, else the body (null when the
// page has none). Not counted.
Node* ActiveElement(DocState& doc);
// Moves the focus to the element (null: to none). A change fires, in this
// order: onchange on the old element when typing changed its value since it
// got the focus, onfocusout on the old, onfocusin on the new, onblur on the
// old, onfocus on the new. An element that cannot take the focus leaves it
// where it is.
void FocusElement(DocState& doc, Node* element);
// element.blur(): the focus goes to none when the element has it.
void BlurElement(DocState& doc, Node* element);
// The default action of a mouse down on the target: the focus goes to the
// nearest element at or above it that can take it, else to none.
void FocusFromMouse(DocState& doc, Node* target);
// The elements Tab visits: positive tabindex first in ascending order, then
// those without one (or 0), each group in document order; negative tabindex
// is left out.
std::vector<Node*> TabOrder(DocState& doc);
// Tab (or Shift+Tab when `backward`): the focus moves to the next (previous)
// element of the Tab order, wrapping at the ends.
void MoveFocusByTab(DocState& doc, bool backward);

// Keys of the control's window (WM_KEYDOWN, WM_KEYUP, WM_CHAR with their
// wParam and lParam) to the focused element, else the body: onkeydown,
// onkeypress (characters, Enter and Escape), onkeyup, each with keyCode,
// shiftKey, ctrlKey and altKey. A keydown that a handler cancelled drops
// the character that follows it; a keypress handler may change keyCode (0
// drops the character). Default actions: Tab and Shift+Tab move the focus;
// in a text field (INPUT text or password, TEXTAREA; not read-only or
// disabled) characters go in at the caret (at the end of the value when
// the field gets the focus), Left, Right, Home and End move the caret,
// Backspace and Delete delete before and after it, and Enter adds a line
// break to a TEXTAREA or submits a single-line field's form; in a SELECT,
// Up, Down, Home and End choose another option and fire onchange.
void KeyInput(DocState& doc, UINT message, WPARAM wparam, LPARAM lparam);

// A SELECT's option `index` becomes the chosen one; a change fires
// onchange at once.
void ChooseOption(DocState& doc, Node* list, LONG index);
// The caret of a text field that has the focus, in UTF-16 units of its
// value; false when the field has no focus or is no text field.
bool FieldCaret(DocState& doc, Node* field, size_t* caret);
// INPUT type=submit or image, and BUTTON without a type or of type submit.
bool IsSubmitButton(Node* element);
// The default action of a click on a submit button: its form is submitted
// (SubmitForm: onsubmit may cancel). Nothing happens outside a form or for a
// disabled button.
void SubmitFromButton(DocState& doc, Node* button);

}  // namespace plat::browser
