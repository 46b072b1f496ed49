// Focus and keyboard input of a page (input.h).
#include "platform/browser/input.h"

#include "platform/browser/layout.h"

#include <plat/codepage.h>
#include <plat/user.h>

#include <algorithm>
#include <climits>
#include <string>

namespace plat::browser {

// The page's focus: the focused element and what typing did to it.
class InputState {
 public:
  InputState() = default;
  ~InputState() {
    if (focus) focus->Release();
  }
  InputState(const InputState&) = delete;
  InputState& operator=(const InputState&) = delete;

  Node* focus = nullptr;       // counted
  std::u16string valueAtFocus;  // the focused field's value when it got the focus
  bool edited = false;          // typing changed the focused field
  bool dropChar = false;        // a cancelled keydown drops the next character
  size_t caret = 0;             // in the focused text field's value (UTF-16 units)
};

namespace {

// Creates the state on first use. FocusedElement reads doc.input directly instead, so asking for
// the focus does not create it.
InputState& StateOf(DocState& doc) {
  if (!doc.input) doc.input = std::make_shared<InputState>();
  return *doc.input;
}

// Tests for presence and ignores the value: disabled="false" still disables.
bool HasAttr(const Node* n, const char16_t* name) { return n->FindSlot(name, false) >= 0; }

// A tabindex attribute as a number; false when absent or not a number.
bool TabIndexOf(const Node* n, LONG* value) {
  if (!HasAttr(n, u"tabindex")) return false;
  const std::u16string text = n->Attr(u"tabindex");
  // Accepts leading blanks, one sign and then digits, and ignores what follows: " -2x" gives -2,
  // while "x2" and "-" are not numbers.
  size_t i = text.find_first_not_of(u" \t\r\n");
  if (i == std::u16string::npos) return false;
  const bool negative = text[i] == u'-';
  if (negative || text[i] == u'+') ++i;
  if (i >= text.size() || text[i] < u'0' || text[i] > u'9') return false;
  long long v = 0;
  // Clamping after each digit keeps the sum within INT_MAX, so neither the next step nor the
  // negation can overflow, however long the attribute is.
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) v = std::min<long long>(v * 10 + (text[i] - u'0'), INT_MAX);
  *value = static_cast<LONG>(negative ? -v : v);
  return true;
}

// A numeric tabindex makes other elements focusable, even a negative one: the mouse or script can
// then focus the element, while TabOrder leaves it out.
bool FocusableByKind(const Node* n) {
  if (n->tag == u"input") return Lower(n->Attr(u"type")) != u"hidden";
  if (n->tag == u"textarea" || n->tag == u"select" || n->tag == u"button") return true;
  if (n->tag == u"a" && HasAttr(n, u"href")) return true;
  LONG ignored = 0;
  return TabIndexOf(n, &ignored);
}

bool IsFormControl(const Node* n) {
  return n->tag == u"input" || n->tag == u"textarea" || n->tag == u"select" || n->tag == u"button";
}

// INPUT text or password (an unknown type is a text field, as a missing one
// is) and TEXTAREA.
bool IsTextField(const Node* n) {
  if (n->tag == u"textarea") return true;
  if (n->tag != u"input") return false;
  static const char16_t* const kOther[] = {u"checkbox", u"radio", u"submit", u"reset", u"button",
                                           u"image",    u"hidden", u"file"};
  const std::u16string type = Lower(n->Attr(u"type"));
  return std::none_of(std::begin(kOther), std::end(kOther), [&](const char16_t* t) { return type == t; });
}

Node* BodyOf(DocState& doc) {
  if (!doc.root) return nullptr;
  std::vector<Node*> bodies;
  doc.root->Collect(u"body", bodies);
  return bodies.empty() ? nullptr : bodies[0];
}

EventObj* NewEvent() { return new EventObj(); }

// Returns false when the event was cancelled. A target that cannot receive it counts as not
// cancelled, so callers that go on after a true result must test doc.closed themselves.
bool FirePlain(DocState& doc, Node* target, const char16_t* type) {
  if (!target || doc.closed || !target->Connected()) return true;
  EventObj* ev = NewEvent();
  const bool ok = doc.Fire(target, type, ev);
  ev->Release();
  return ok;
}

// Writes the field's value through its own dispatch, as script would: the
// engine's change events for a value write follow.
void PutFieldValue(Node* field, const std::u16string& value) {
  BSTR name = SysAllocString(u"value");
  DISPID id = 0;
  if (SUCCEEDED(field->GetDispID(name, fdexNameCaseSensitive, &id))) {
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
    DISPID put = DISPID_PROPERTYPUT;
    // A property put passes its value as an argument named DISPID_PROPERTYPUT, hence one argument
    // and one name.
    DISPPARAMS dp{&arg, &put, 1, 1};
    (void)field->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, &dp, nullptr, nullptr, nullptr);
    VariantClear(&arg);
  }
  SysFreeString(name);
}

// A WM_CHAR code as UTF-16: the window classes are ANSI, so 0x80..0xFF are
// Windows-1252 characters.
char16_t CharOf(WPARAM wparam) {
  // Code 0x80 becomes U+20AC, the euro sign. Codes below 0x80 or above 0xFF, and a byte that fails
  // to convert, pass through as they are.
  const unsigned code = static_cast<unsigned>(wparam & 0xFFFF);
  if (code < 0x80 || code > 0xFF) return static_cast<char16_t>(code);
  const char byte = static_cast<char>(code);
  WCHAR wide = 0;
  if (MultiByteToWideChar(1252, 0, &byte, 1, &wide, 1) != 1) return static_cast<char16_t>(code);
  return static_cast<char16_t>(wide);
}

// The caller owns the returned event and must release it. One VARIANT serves for each field in
// turn because it holds plain numbers and booleans, which need no clearing.
EventObj* KeyEvent(LONG keyCode, bool repeat) {
  EventObj* ev = NewEvent();
  VARIANT v;
  SetLong(&v, keyCode);
  ev->SetField(u"keyCode", &v);
  SetBool(&v, (GetKeyState(VK_SHIFT) & 0x8000) != 0);
  ev->SetField(u"shiftKey", &v);
  SetBool(&v, (GetKeyState(VK_CONTROL) & 0x8000) != 0);
  ev->SetField(u"ctrlKey", &v);
  SetBool(&v, (GetKeyState(VK_MENU) & 0x8000) != 0);
  ev->SetField(u"altKey", &v);
  SetBool(&v, repeat);
  ev->SetField(u"repeat", &v);
  return ev;
}

// Enter in a single-line field: the form's first submit button is clicked
// (its onclick may cancel, its default action submits); a form without one
// is submitted when the field is its only single-line text field.
void SubmitByEnter(DocState& doc, Node* field) {
  Node* form = field->FormOf();
  if (!form) return;
  std::vector<Node*> all;
  form->Collect(u"*", all);
  Node* button = nullptr;
  int fields = 0;
  for (Node* n : all) {
    // A disabled button is passed over, so a form whose submit buttons are all disabled falls back
    // to the count of single-line fields, password fields included.
    if (!button && IsSubmitButton(n) && !HasAttr(n, u"disabled")) button = n;
    if (n->tag == u"input" && IsTextField(n)) ++fields;
  }
  // The form and the button are held across the click, since its handlers may remove either from
  // the page.
  form->AddRef();
  if (button) {
    button->AddRef();
    if (FirePlain(doc, button, u"click") && !doc.closed) SubmitFromButton(doc, button);
    button->Release();
  } else if (fields == 1) {
    SubmitForm(doc, form);
  }
  form->Release();
}

// What a character does to a text field.
// The caret position one character before or after `at` (a surrogate pair
// is one character).
size_t CaretStep(const std::u16string& value, size_t at, bool forward) {
  // For "a" followed by a surrogate pair (three units), stepping back from 3 gives 1 and stepping
  // forward from 1 gives 3. An unpaired surrogate counts as one character.
  const auto high = [](char16_t c) { return c >= 0xD800 && c <= 0xDBFF; };
  const auto low = [](char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; };
  if (forward) {
    if (at >= value.size()) return value.size();
    return at + (high(value[at]) && at + 1 < value.size() && low(value[at + 1]) ? 2 : 1);
  }
  if (at == 0) return 0;
  return at - (at >= 2 && low(value[at - 1]) && high(value[at - 2]) ? 2 : 1);
}

// Applies one character: Backspace deletes before the caret, Enter submits or breaks the line, and
// other control characters do nothing. The new value and caret are worked out first and written
// last, because the write can run handlers.
void TypeInto(DocState& doc, Node* field, char16_t ch) {
  if (HasAttr(field, u"readonly") || HasAttr(field, u"disabled")) return;
  const bool multiLine = field->tag == u"textarea";
  if (ch == u'\r') {
    if (!multiLine) {
      SubmitByEnter(doc, field);
      return;
    }
  } else if (ch < 0x20 && ch != 0x08) {
    return;
  }
  std::u16string value = field->FieldValue();
  InputState& state = StateOf(doc);
  size_t& caret = state.caret;
  // Script may have shortened the value since the last key, so the stored caret is limited to its
  // length. A field without the focus has no caret of its own and is edited at the end.
  caret = state.focus == field ? std::min(caret, value.size()) : value.size();
  if (ch == 0x08) {
    if (caret == 0) return;
    const size_t from = CaretStep(value, caret, false);
    value.erase(from, caret - from);
    caret = from;
  } else if (ch == u'\r') {
    value.insert(caret, u"\r\n");
    // The caret passes both units of the inserted line break.
    caret += 2;
  } else {
    LONG most = 0;
    if (!multiLine && HasAttr(field, u"maxlength")) {
      const std::u16string text = field->Attr(u"maxlength");
      // -1 stands for no limit and is kept when the attribute is empty, has a non-digit or is
      // longer than eight digits; eight digits fit a LONG.
      most = -1;
      if (!text.empty() && text.size() < 9 &&
          std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
        most = 0;
        for (char16_t c : text) most = most * 10 + (c - u'0');
      }
      // The length is counted in UTF-16 units before inserting: with maxlength 5, a value of four
      // units takes one more and a value of five takes none. A limit of 0 refuses all typing.
      if (most >= 0 && static_cast<LONG>(value.size()) >= most) return;
    }
    value.insert(caret, 1, ch);
    ++caret;
  }
  // The flag is set before the write because a handler of that write may move the focus, and
  // FocusElement needs the flag to decide whether onchange is due.
  if (state.focus == field) state.edited = true;
  PutFieldValue(field, value);
}

// Keys that move the caret of a text field or delete at it: Left, Right,
// Home, End, Delete. False for other keys.
bool EditKey(DocState& doc, Node* field, LONG vk) {
  if (vk != VK_LEFT && vk != VK_RIGHT && vk != VK_HOME && vk != VK_END && vk != VK_DELETE) return false;
  InputState& state = StateOf(doc);
  std::u16string value = field->FieldValue();
  size_t& caret = state.caret;
  // The caret may lie past the end if script has shortened the value since it was set.
  caret = std::min(caret, value.size());
  if (vk == VK_LEFT) caret = CaretStep(value, caret, false);
  if (vk == VK_RIGHT) caret = CaretStep(value, caret, true);
  if (vk == VK_HOME) caret = 0;
  if (vk == VK_END) caret = value.size();
  if (vk == VK_DELETE) {
    // True means the key was recognised, even when there is nothing to delete or the field may not
    // be changed.
    if (caret >= value.size() || HasAttr(field, u"readonly") || HasAttr(field, u"disabled")) return true;
    // Delete removes from the caret forward, a surrogate pair as a whole, and leaves the caret
    // where it is.
    value.erase(caret, CaretStep(value, caret, true) - caret);
    state.edited = true;
    PutFieldValue(field, value);
    return true;
  }
  // Moving the caret writes no value, so the layout is marked here for the new position to show.
  MarkLayoutDirty(doc);
  return true;
}

// Up and Down (and Home, End) choose the option above or below in a list
// box with the focus; the change fires onchange at once.
bool ListKey(DocState& doc, Node* list, LONG vk) {
  if (vk != VK_UP && vk != VK_DOWN && vk != VK_HOME && vk != VK_END) return false;
  if (HasAttr(list, u"disabled")) return true;
  const LONG count = static_cast<LONG>(list->Options().size());
  if (count == 0) return true;
  const LONG at = list->SelectedIndex();
  const LONG to = vk == VK_UP ? at - 1 : vk == VK_DOWN ? at + 1 : vk == VK_HOME ? 0 : count - 1;
  // The index is clamped at both ends. With three options and the last one selected, Down asks for
  // 3, gets 2, and ChooseOption returns without an event because nothing changed.
  ChooseOption(doc, list, std::clamp<LONG>(to, 0, count - 1));
  return true;
}

}  // namespace

// Selects through the element's own dispatch, as a script write would, then fires onchange. An
// index out of range or already selected is ignored, so callers need not filter.
void ChooseOption(DocState& doc, Node* list, LONG to) {
  if (!list || doc.closed || to < 0 || to >= static_cast<LONG>(list->Options().size()) || to == list->SelectedIndex())
    return;
  VARIANT index;
  VariantInit(&index);
  index.vt = VT_I4;
  index.lVal = to;
  BSTR name = SysAllocString(u"selectedIndex");
  DISPID id = 0;
  if (SUCCEEDED(list->GetDispID(name, fdexNameCaseSensitive, &id))) {
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS dp{&index, &put, 1, 1};
    (void)list->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, &dp, nullptr, nullptr, nullptr);
  }
  SysFreeString(name);
  MarkLayoutDirty(doc);
  // The change is reported now: the value the focus saw is the new one.
  if (StateOf(doc).focus == list) StateOf(doc).valueAtFocus = list->FieldValue();
  FirePlain(doc, list, u"change");
}

bool IsFocusable(DocState& doc, Node* element) {
  if (!element || element->type != Node::kElement || doc.closed || element->doc != &doc || !element->Connected())
    return false;
  if (!FocusableByKind(element)) return false;
  // The disabled attribute counts for form controls alone; a link that carries it can still take
  // the focus.
  if (IsFormControl(element) && HasAttr(element, u"disabled")) return false;
  return IsShown(doc, element);
}

Node* FocusedElement(DocState& doc) {
  if (!doc.input || !doc.input->focus) return nullptr;
  Node* n = doc.input->focus;
  // The state keeps its reference when the focused element leaves the page. Such an element is
  // reported as no focus until FocusElement replaces it.
  return n->Connected() && n->doc == &doc ? n : nullptr;
}

Node* ActiveElement(DocState& doc) {
  Node* focus = FocusedElement(doc);
  return focus ? focus : BodyOf(doc);
}

// Moves the focus, or clears it when `element` is null; an element that cannot take it leaves the
// focus as it was. From A to B the events run change (if typing altered the value), focusout on A,
// focusin on B, blur on A, focus on B.
void FocusElement(DocState& doc, Node* element) {
  if (doc.closed) return;
  if (element && !IsFocusable(doc, element)) return;
  InputState& state = StateOf(doc);
  Node* old = state.focus;
  if (old == element) return;
  DocState::Depth depth(&doc);
  // The new focus holds before any handler runs: a handler that moves it
  // again wins, and the events of the move it replaced stop.
  const bool changed = old && state.edited && old->FieldValue() != state.valueAtFocus;
  state.focus = element;
  state.edited = false;
  state.valueAtFocus.clear();
  // :focus rules and the caret follow the focus.
  MarkLayoutDirty(doc);
  if (element) {
    // The state takes its own reference on the new element. The one it held on the old element
    // passes to `old` and is released at the end, after the last event.
    element->AddRef();
    state.valueAtFocus = element->FieldValue();
    state.caret = state.valueAtFocus.size();
  }
  // Asked before the events that follow the change event, since any handler may move the focus or
  // close the page. If A's change handler focuses C, the nested call fires its own events and the
  // rest of the move to B is skipped.
  auto stillFocused = [&] { return !doc.closed && doc.input && doc.input->focus == element; };
  if (old && old->Connected()) {
    if (changed) FirePlain(doc, old, u"change");
    if (stillFocused()) FirePlain(doc, old, u"focusout");
  }
  if (element && stillFocused()) FirePlain(doc, element, u"focusin");
  if (old && old->Connected() && stillFocused()) FirePlain(doc, old, u"blur");
  if (element && stillFocused()) FirePlain(doc, element, u"focus");
  if (old) old->Release();
}

void BlurElement(DocState& doc, Node* element) {
  // Blurring an element that does not have the focus leaves the real focus alone.
  if (element && FocusedElement(doc) == element) FocusElement(doc, nullptr);
}

// Climbs from the clicked element to the nearest one that can take the focus, so a click on a bold
// word inside a link focuses the link. When there is none, the focus is cleared.
void FocusFromMouse(DocState& doc, Node* target) {
  Node* to = nullptr;
  for (Node* n = target; n && n->type == Node::kElement; n = n->parent)
    if (IsFocusable(doc, n)) {
      to = n;
      break;
    }
  if (to == nullptr && FocusedElement(doc) == nullptr) return;
  FocusElement(doc, to);
}

// Lists positive tabindex values in ascending order, then elements with 0 or no usable number in
// the order collected; negative ones are left out. Values 2, none, 1, 2 give the third, first,
// fourth and second element. The pointers carry no references.
std::vector<Node*> TabOrder(DocState& doc) {
  std::vector<Node*> all;
  if (!doc.root || doc.closed) return all;
  doc.root->Collect(u"*", all);
  std::vector<std::pair<LONG, Node*>> positive;
  std::vector<Node*> rest;
  for (Node* n : all) {
    if (!IsFocusable(doc, n)) continue;
    LONG index = 0;
    if (!TabIndexOf(n, &index)) index = 0;
    if (index < 0) continue;
    if (index > 0)
      positive.emplace_back(index, n);
    else
      rest.push_back(n);
  }
  // The sort must be stable so that elements with equal tabindex keep their collected order.
  std::stable_sort(positive.begin(), positive.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Node*> order;
  order.reserve(positive.size() + rest.size());
  for (const auto& p : positive) order.push_back(p.second);
  order.insert(order.end(), rest.begin(), rest.end());
  return order;
}

void MoveFocusByTab(DocState& doc, bool backward) {
  const std::vector<Node*> order = TabOrder(doc);
  if (order.empty()) return;
  const auto at = std::find(order.begin(), order.end(), FocusedElement(doc));
  size_t next;
  // With no focus, or a focus outside the order such as an element with tabindex -1, Tab starts at
  // the first element and Shift+Tab at the last.
  if (at == order.end()) {
    next = backward ? order.size() - 1 : 0;
  } else {
    const size_t i = static_cast<size_t>(at - order.begin());
    // Both directions wrap around: from the last of three elements Tab goes to index 0, and from
    // index 0 Shift+Tab goes to 2.
    next = backward ? (i == 0 ? order.size() - 1 : i - 1) : (i + 1 == order.size() ? 0 : i + 1);
  }
  Node* to = order[next];
  // The list holds bare pointers and focus handlers may remove the element, so it is held for the
  // whole move.
  to->AddRef();
  FocusElement(doc, to);
  to->Release();
}

void KeyInput(DocState& doc, UINT message, WPARAM wparam, LPARAM lparam) {
  if (doc.closed || !doc.root) return;
  if (message != WM_KEYDOWN && message != WM_KEYUP && message != WM_CHAR) return;
  // Without a focused element the body receives the key events. The default actions below compare
  // with FocusedElement, so nothing is typed into the body.
  Node* target = ActiveElement(doc);
  if (!target) return;
  DocState::Depth depth(&doc);
  InputState& state = StateOf(doc);
  // Handlers may remove the target, so it is held until the message is done.
  target->AddRef();
  if (message == WM_KEYDOWN) {
    const LONG vk = static_cast<LONG>(wparam & 0xFF);
    // Bit 30 of lparam says the key was already down, which marks an automatic repeat.
    EventObj* ev = KeyEvent(vk, (lparam & 0x40000000) != 0);
    const bool ok = doc.Fire(target, u"keydown", ev);
    ev->Release();
    // The input state is tested again because the handler may have taken it away. Each keydown
    // sets the flag anew, so an earlier cancellation does not affect a later key.
    if (doc.input) doc.input->dropChar = !ok;
    // The default action needs an open page and an uncancelled event. The editing branches also
    // require the target to have kept the focus, so a handler that moves it stops the key from
    // acting on the old field.
    if (ok && !doc.closed && vk == VK_TAB && (GetKeyState(VK_CONTROL) & 0x8000) == 0 &&
        (GetKeyState(VK_MENU) & 0x8000) == 0)
      MoveFocusByTab(doc, (GetKeyState(VK_SHIFT) & 0x8000) != 0);
    else if (ok && !doc.closed && target == FocusedElement(doc) && IsTextField(target))
      (void)EditKey(doc, target, vk);
    else if (ok && !doc.closed && target == FocusedElement(doc) && target->tag == u"select" &&
             !OpenListKey(doc, target, vk))
      (void)ListKey(doc, target, vk);
  } else if (message == WM_KEYUP) {
    EventObj* ev = KeyEvent(static_cast<LONG>(wparam & 0xFF), false);
    (void)doc.Fire(target, u"keyup", ev);
    ev->Release();
  } else {
    const bool drop = state.dropChar;
    // Cleared as it is read: one cancelled keydown drops one character.
    state.dropChar = false;
    char16_t ch = CharOf(wparam);
    // Tab acted on its keydown; other control characters (Ctrl+letter)
    // type nothing.
    if (!drop && ch != u'\t' && (ch >= 0x20 || ch == 0x08 || ch == u'\r' || ch == 0x1B)) {
      bool go = true;
      // Backspace skips onkeypress but still edits the field. Escape does fire it, and TypeInto
      // then ignores the character.
      if (ch != 0x08) {
        EventObj* ev = KeyEvent(ch, false);
        go = doc.Fire(target, u"keypress", ev);
        // A handler may have replaced the character.
        const VARIANT* code = ev->SlotValue(u"keyCode", true);
        // The value belongs to the event, so it is read before the release. A replacement outside
        // 1 to 0xFFFF becomes 0, which types nothing; setting keyCode to 65 types "A".
        const LONG now = code ? ToLong(code, ch) : ch;
        ch = now > 0 && now <= 0xFFFF ? static_cast<char16_t>(now) : 0;
        ev->Release();
      }
      if (go && ch != 0 && !doc.closed && target == FocusedElement(doc) && IsTextField(target))
        TypeInto(doc, target, ch);
    }
  }
  target->Release();
}

bool FieldCaret(DocState& doc, Node* field, size_t* caret) {
  // The stored caret belongs to the focused field alone. For any other field the result is false
  // and *caret is left unset.
  if (!field || field != FocusedElement(doc) || !IsTextField(field)) return false;
  *caret = std::min(doc.input->caret, field->FieldValue().size());
  return true;
}

bool IsSubmitButton(Node* element) {
  if (!element || element->type != Node::kElement) return false;
  const std::u16string type = Lower(element->Attr(u"type"));
  if (element->tag == u"input") return type == u"submit" || type == u"image";
  // A BUTTON without a type submits, while an INPUT without one is a text field and does not.
  if (element->tag == u"button") return type.empty() || type == u"submit";
  return false;
}

void SubmitFromButton(DocState& doc, Node* button) {
  // Disabled is tested here as well because SubmitByEnter calls this after the click handlers,
  // which may have disabled the button. A button outside a form does nothing.
  if (doc.closed || !IsSubmitButton(button) || HasAttr(button, u"disabled")) return;
  Node* form = button->FormOf();
  if (form) SubmitForm(doc, form);
}

}  // namespace plat::browser
