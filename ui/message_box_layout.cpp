// The words of the container's message boxes and the box's size.
#include "ui/message_box_layout.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <vector>

#include "core/text.h"

namespace {

// Holds the button sets of message boxes, parses their description strings and computes sizes and
// button places, without touching any window. The button bits of the type index this table
// directly, so the order of its rows is fixed. Label, result and default button are then found by
// one shared index, where 0 is the rightmost button. Parsed body, check box and details values and
// measured texts are meant to meet in MessageBoxComputeSize, whose width and height the button
// placement can then build on.
const MessageBoxButtonSet kBoxSets[] = {
    {1, {"OK", nullptr, nullptr}, {1, 0, 0}, "alert", 85},
    {2, {"Cancelar", "OK", nullptr}, {2, 1, 0}, "alert", 170},
    {3, {"Ignorar", "Repetir", "Abortar"}, {5, 4, 3}, "error", 255},
    {3, {"Cancelar", "N\xE3o", "Sim"}, {2, 7, 6}, "question", 255},
    {2, {"N\xE3o", "Sim", nullptr}, {7, 6, 0}, "question", 170},
    {2, {"Cancelar", "Repetir", nullptr}, {2, 4, 0}, "alert", 170},
    {3, {"Continuar", "Tentar", "Cancelar"}, {11, 10, 2}, "alert", 255},
};
// Chosen for set 9, which lies outside the table's unbroken range of 0 to 6.
const MessageBoxButtonSet kBoxCancelOnly = {1, {"Cancelar", nullptr, nullptr}, {2, 0, 0}, "error", 85};
// Its OK button gives the same result as closing the box with 0.
const MessageBoxButtonSet kBoxUnknownSet = {1, {"OK", nullptr, nullptr}, {kMessageBoxClosedResult, 0, 0}, "alert", 85};

// atoi's reading (blanks, a sign, digits), kept within the int range.
int BoxDecimal(const char* begin, const char* end) {
  const char* p = begin;
  while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  // One sign at most is taken; in "-+5" the plus ends the number and the result is 0.
  if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  long long value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // Capping at one above INT_MAX stops overflow on long digit runs and still lets "-2147483648"
    // come out exactly, while "2147483648" is clamped to 2147483647.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Unlike the input, the buffer may be edited in place; the result is read from its start.
std::string BoxTrimQuotes(std::string text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  StrTrimQuotes(buffer.data());
  return std::string(buffer.data());
}

// Only the given kind is uppercased, so the names must be in capitals: "ed" matches "EDIT",
// "EDITOR" does not. A length of 0 matches whatever name is tried first.
bool BoxKindMatches(const char* kind, size_t length, const char* name) {
  // Over the length of the given kind: a prefix selects, a longer text does not.
  if (length > std::strlen(name)) return false;
  for (size_t i = 0; i < length; ++i)
    if (std::toupper(static_cast<unsigned char>(kind[i])) != static_cast<unsigned char>(name[i])) return false;
  return true;
}

}  // namespace

const MessageBoxButtonSet& MessageBoxButtons(DWORD type) {
  const DWORD set = type & kMessageBoxTypeButtons;
  if (set < sizeof kBoxSets / sizeof kBoxSets[0]) return kBoxSets[set];
  if (set == 9) return kBoxCancelOnly;
  return kBoxUnknownSet;
}

std::string MessageBoxButtonLabel(DWORD type, int index, const char* given) {
  const MessageBoxButtonSet& set = MessageBoxButtons(type);
  if (index < 0 || index >= set.count) return {};
  // A given label replaces the words alone; the number of buttons and their results still come
  // from the set.
  if (given != nullptr && *given != '\0') return given;
  return set.labels[index];
}

int MessageBoxButtonResult(DWORD type, int id) {
  const MessageBoxButtonSet& set = MessageBoxButtons(type);
  const int index = id - kMessageBoxFirstButtonId;
  // Ids outside the set give 0, so 0 means that no button of this box was pressed.
  if (index < 0 || index >= set.count) return 0;
  return set.results[index];
}

int MessageBoxDefaultButton(DWORD type) {
  // The default bits shifted down are a button index: 1 names the second button. In a set with one
  // button that is out of range and gives 0, no default.
  const int index = static_cast<int>((type & kMessageBoxTypeDefault) >> 8);
  return index < MessageBoxButtons(type).count ? kMessageBoxFirstButtonId + index : 0;
}

int MessageBoxCloseResult(WPARAM value) {
  return value == 0 ? kMessageBoxClosedResult : static_cast<int>(value);
}

bool MessageBoxHoldsOwnerBusy(DWORD type, bool hasOwner) { return hasOwner && (type & kMessageBoxModeless) == 0; }

MessageBoxBody ParseMessageBoxBody(const char* desc) {
  MessageBoxBody body;
  if (desc == nullptr) return body;
  const char* commas[4] = {nullptr, nullptr, nullptr, nullptr};
  const char* p = desc;
  int found = 0;
  // Splits at the first four commas only, so the content may hold commas itself:
  // "COMBOBOX,-2,24,0,a,b" gives width -2, height 24, style 0 and content "a,b".
  for (; found < 4; ++found) {
    p = std::strchr(p, ',');
    if (p == nullptr) break;
    commas[found] = p++;
  }
  const char* end = desc + std::strlen(desc);
  auto fieldEnd = [&](int i) { return i < found ? commas[i] : end; };
  // Numbers are taken as far as they are present: "EDIT,200" sets the width, but the kind stays
  // unset because the content is missing.
  if (found >= 1) body.width = BoxDecimal(commas[0] + 1, fieldEnd(1));
  if (found >= 2) body.height = BoxDecimal(commas[1] + 1, fieldEnd(2));
  // Read as a signed number, so a style with the top bit set has to be written as a negative one.
  if (found >= 3) body.style = static_cast<DWORD>(BoxDecimal(commas[2] + 1, fieldEnd(3)));
  if (found < 4) return body;
  body.content = commas[3] + 1;
  const size_t kindLength = static_cast<size_t>(commas[0] - desc);
  static constexpr struct {
    const char* name;
    MessageBoxBodyKind kind;
  } kKinds[] = {{"WEBBROWSER", MessageBoxBodyKind::kWebBrowser},
                {"IMAGE", MessageBoxBodyKind::kImage},
                {"EDIT", MessageBoxBodyKind::kEdit},
                {"COMBOBOX", MessageBoxBodyKind::kComboBox},
                {"TRACKBAR", MessageBoxBodyKind::kTrackBar}};
  for (const auto& k : kKinds) {
    if (BoxKindMatches(desc, kindLength, k.name)) {
      body.kind = k.kind;
      break;
    }
  }
  return body;
}

// These names must stay in step with the classes CreateMessageBoxBodyControl uses; null means no
// control.
const char* MessageBoxBodyClass(MessageBoxBodyKind kind) {
  switch (kind) {
    case MessageBoxBodyKind::kWebBrowser:
    case MessageBoxBodyKind::kImage:
      return "STATIC";
    case MessageBoxBodyKind::kEdit:
      return "EDIT";
    case MessageBoxBodyKind::kComboBox:
      return "COMBOBOX";
    case MessageBoxBodyKind::kTrackBar:
      return "msctls_trackbar32";
    case MessageBoxBodyKind::kNone:
      break;
  }
  return nullptr;
}

MessageBoxCheckBox ParseMessageBoxCheckBox(const char* field) {
  MessageBoxCheckBox out;
  if (field == nullptr) return out;
  // Without such a comma the whole field is the label and the box starts unchecked.
  const char* comma = StrFindOneCharOutsideQuotes(',', field, TRUE, TRUE);
  if (comma == nullptr) {
    out.label = BoxTrimQuotes(field);
    return out;
  }
  out.label = BoxTrimQuotes(std::string(field, comma));
  std::string rest = BoxTrimQuotes(comma + 1);
  // The length test must come first, as std::equal takes its length from rest and could otherwise
  // read past the literal. "TRUE" checks the box, "1" does not.
  out.checked = rest.size() == 4 && std::equal(rest.begin(), rest.end(), "true", [](char a, char b) {
                  return std::tolower(static_cast<unsigned char>(a)) == b;
                });
  return out;
}

MessageBoxDetails ParseMessageBoxDetails(const char* field) {
  MessageBoxDetails out;
  if (field == nullptr) return out;
  const char* comma = StrFindOneCharOutsideQuotes(',', field, TRUE, TRUE);
  // A field without a comma means no details at all, whereas the check box accepts a label alone.
  if (comma == nullptr) return out;
  out.present = true;
  // The label is kept as written, quotes included; only the text is trimmed.
  out.label = std::string(field, comma);
  out.text = BoxTrimQuotes(comma + 1);
  return out;
}

MessageBoxSize MessageBoxComputeSize(const MessageBoxSizeInput& given) {
  // Sizes come from script and skins: held to a range where no sum below
  // can overflow.
  constexpr int kLimit = 1 << 20;
  MessageBoxSizeInput in = given;
  for (int* v : {&in.screenWidth, &in.screenHeight, &in.textWidth, &in.textHeight, &in.iconWidth, &in.iconHeight,
                 &in.minimumRowWidth, &in.minimumTextWidth, &in.globalWidth, &in.globalHeight, &in.bodyWidth,
                 &in.bodyHeight, &in.detailsHeight, &in.checkBoxHeight, &in.linkHeight, &in.buttonWidths[0],
                 &in.buttonWidths[1], &in.buttonWidths[2]})
    *v = std::clamp(*v, -kLimit, kLimit);
  MessageBoxSize out;
  const int gap = in.iconWidth > 0 ? 4 : 0;
  const int widest = in.screenWidth - in.screenWidth / 5;
  int textWidth = in.textWidth;
  // A negative global size means none is set; otherwise it acts as a minimum, not as a fixed
  // width.
  if (in.globalWidth >= 0) textWidth = std::max(textWidth, in.globalWidth);
  textWidth = std::max(textWidth, in.minimumTextWidth);
  int total = std::max(textWidth + gap + in.iconWidth, in.minimumRowWidth);
  total = std::min(total, widest);
  const bool hasBody = in.bodyHeight >= 1;
  // -1 takes the text width as it stands here, before the narrowing below.
  int bodyWidth = in.bodyWidth == -1 ? textWidth : in.bodyWidth;
  if (hasBody) total = std::min(std::max(total, bodyWidth), widest);
  const int beside = total - in.iconWidth - gap;
  // When the screen limit bites, the text gives way to the icon: 800 wide with a 32-pixel icon and
  // a gap of 4 leaves 764.
  if (beside < textWidth) textWidth = std::max(beside, 0);
  int buttons = 0;
  for (int i = 0; i < std::clamp(in.buttonCount, 0, 3); ++i) buttons += in.buttonWidths[i] + (i > 0 ? 4 : 0);
  // Applied after the screen limit, so the button row fits even when that makes the box wider:
  // three buttons of 80 need 248.
  total = std::max({total, buttons, 100});

  int textHeight = std::min(in.textHeight, in.screenHeight - in.screenHeight / 3);
  // Raised after the two-thirds cap, so a larger global height wins over it.
  if (in.globalHeight >= 0) textHeight = std::max(textHeight, in.globalHeight);
  // Each bottom row that is present brings its own 4-pixel gap.
  const int bottomRows = in.detailsHeight + in.checkBoxHeight + in.linkHeight + (in.detailsHeight > 0 ? 4 : 0) +
                         (in.checkBoxHeight > 0 ? 4 : 0) + (in.linkHeight > 0 ? 4 : 0);
  int above = textHeight + (hasBody ? in.bodyHeight + 4 : 0) + (in.iconWidth > 0 ? 4 : 0);
  int height = above + bottomRows + (in.skinned ? 0 : 30);
  // Makes room for an icon taller than what stands beside it: 20 pixels beside a 32-pixel icon add
  // 12 + 4.
  if (above < in.iconHeight) height += in.iconHeight - above + 4;

  out.textWidth = textWidth;
  out.textHeight = textHeight;
  // The body shares the row with the icon, so its width is held to what the icon and gap leave.
  out.bodyWidth = hasBody ? std::min(bodyWidth, std::max(total - in.iconWidth - gap, 0)) : 0;
  out.width = total;
  out.height = height;
  return out;
}

// A 40-pixel label without extra would need 66 and gets 80; a 70-pixel one gets 96.
int MessageBoxButtonWidth(int labelWidth, int skinExtra) { return std::max(skinExtra + labelWidth + 26, 80); }

void MessageBoxPlaceButtons(const RECT& area, const int* widths, int count, RECT* out) {
  // Centres the 30-pixel buttons vertically; in a lower area they start at its top.
  const LONG top = area.top + std::max<LONG>((area.bottom - area.top - 30) / 2, 0);
  LONG right = area.right;
  // Goes leftwards from the right edge: with the edge at 396 and widths of 80, the first spans 316
  // to 396 and the second 232 to 312. The out array needs room for up to three.
  for (int i = 0; i < std::clamp(count, 0, 3); ++i) {
    out[i] = RECT{right - widths[i], top, right, top + 30};
    right -= widths[i] + 4;
  }
}

RECT MessageBoxPlainButtonArea(int clientWidth, int clientHeight) {
  // A strip 34 high, so a 30-pixel button sits 2 below its top, with 4 pixels free at the right.
  return RECT{0, clientHeight - 34, clientWidth - 4, clientHeight};
}

std::string MessageBoxMarkupText(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\r' || *p == '\n') {
      out += "[br]";
      // Skips the second half of a "\r\n" pair, so it makes one break, while "\n\n" makes two.
      if (*p == '\r' && p[1] == '\n') ++p;
    } else {
      out += *p;
    }
  }
  return out;
}
