// The words of the container's message boxes: button sets with their labels
// and results, the type and option words, the body description, the check
// box and details fields, and the box's size and button row.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

#include <string>

// Control ids of a box.
constexpr int kMessageBoxTextId = 5000;
constexpr int kMessageBoxDetailsButtonId = 5011;
constexpr int kMessageBoxBodyId = 5012;
constexpr int kMessageBoxFirstButtonId = 5013;  // rightmost; 5014 and 5015 follow to the left
constexpr int kMessageBoxCheckBoxId = 5016;
constexpr int kMessageBoxLinkId = 5017;
constexpr int kMessageBoxIconId = 5018;

// Type word bits above the button set, icon and default-button fields.
constexpr DWORD kMessageBoxTypeButtons = 0x0000000Fu;
constexpr DWORD kMessageBoxTypeIcon = 0x000000F0u;
constexpr DWORD kMessageBoxTypeNoIcon = 0x000000F0u;
constexpr DWORD kMessageBoxTypeDefault = 0x00000F00u;
constexpr DWORD kMessageBoxSystemModal = 0x00001000u;
constexpr DWORD kMessageBoxModeless = 0x00002000u;
constexpr DWORD kMessageBoxNarrowText = 0x00010000u;
constexpr DWORD kMessageBoxBodyFocus = 0x00020000u;
constexpr DWORD kMessageBoxTopmost = 0x00040000u;
constexpr DWORD kMessageBoxCentreOnOwner = 0x00080000u;

// Option word.
constexpr DWORD kMessageBoxOptionModeless = 0x08u;
constexpr DWORD kMessageBoxOptionPlainText = 0x20u;
constexpr DWORD kMessageBoxOptionChildModal = 0x40u;
constexpr DWORD kMessageBoxOptionWorkArea = 0x80u;

// A box closed other than by one of its buttons.
constexpr int kMessageBoxClosedResult = 8;

// One button set: buttons 5013, 5014 and 5015 from right to left.
struct MessageBoxButtonSet {
  int count;
  const char* labels[3];
  int results[3];
  const char* icon;  // skin image name used when the caller names none
  int minimumRowWidth;
};

// The set of the type word's low four bits (unknown sets: one "OK" giving 8).
const MessageBoxButtonSet& MessageBoxButtons(DWORD type);
// The label a button shows: the caller's when not empty, else the set's.
// Index 0 is button 5013. Empty for a button the set does not have.
std::string MessageBoxButtonLabel(DWORD type, int index, const char* given);
// The result of a button id; 0 for ids that are not a button of the set.
int MessageBoxButtonResult(DWORD type, int id);
// The default button's id from the default-button bits, or 0 when the set
// has no such button.
int MessageBoxDefaultButton(DWORD type);
// The result a close with this value stores (0: closed otherwise, 8).
int MessageBoxCloseResult(WPARAM value);
// Whether the box holds its owner busy. Creation and destruction both ask
// this, so a box that began no busy state ends none.
bool MessageBoxHoldsOwnerBusy(DWORD type, bool hasOwner);

// The body description "kind,width,height,style,content".
enum class MessageBoxBodyKind { kNone, kWebBrowser, kImage, kEdit, kComboBox, kTrackBar };
struct MessageBoxBody {
  MessageBoxBodyKind kind = MessageBoxBodyKind::kNone;  // none without four commas or for an unknown kind
  int width = 0;
  int height = 0;
  DWORD style = 0;
  std::string content;  // everything after the fourth comma
};
MessageBoxBody ParseMessageBoxBody(const char* desc);
// The class name of a body kind ("STATIC" for the browser view and the
// image), null for none.
const char* MessageBoxBodyClass(MessageBoxBodyKind kind);

// The check-box field: a label, optionally followed by a comma and "true".
struct MessageBoxCheckBox {
  std::string label;  // quotes trimmed
  bool checked = false;
};
MessageBoxCheckBox ParseMessageBoxCheckBox(const char* field);

// The details field: the button label, a comma, then the pane's text. Without
// a comma outside double quotes the box has no details button.
struct MessageBoxDetails {
  bool present = false;
  std::string label;
  std::string text;  // quotes trimmed
};
MessageBoxDetails ParseMessageBoxDetails(const char* field);

// What the size of a box depends on, all measured beforehand.
struct MessageBoxSizeInput {
  int screenWidth = 0;
  int screenHeight = 0;
  int textWidth = 0;
  int textHeight = 0;
  int iconWidth = 0;  // 0: no icon
  int iconHeight = 0;
  int minimumRowWidth = 0;   // of the button set
  int minimumTextWidth = 0;  // of the box's skin
  int globalWidth = -1;      // "%qormbwidth%", -1 when not set
  int globalHeight = -1;     // "%qormbheight%", -1 when not set
  int bodyWidth = 0;         // -1: the text width
  int bodyHeight = 0;        // a body counts only from height 1 on
  int detailsHeight = 0;     // 0: no such element
  int checkBoxHeight = 0;
  int linkHeight = 0;
  int buttonWidths[3] = {0, 0, 0};
  int buttonCount = 0;
  bool skinned = false;
};
struct MessageBoxSize {
  int textWidth = 0;
  int textHeight = 0;
  int bodyWidth = 0;
  int width = 0;  // the content, without margins
  int height = 0;
};
MessageBoxSize MessageBoxComputeSize(const MessageBoxSizeInput& in);

// The width of a button: the skin's extra width plus the label width plus
// 26, at least 80.
int MessageBoxButtonWidth(int labelWidth, int skinExtra);

// Places the buttons, 30 pixels high, right-aligned in the area, 4 pixels
// apart; out[0] is button 5013 (rightmost).
void MessageBoxPlaceButtons(const RECT& area, const int* widths, int count, RECT* out);
// The button area of a box without skin: the client's bottom 34 pixels, 4
// pixels in from the right edge.
RECT MessageBoxPlainButtonArea(int clientWidth, int clientHeight);

// A box text as the markup renderer takes it: each line break ("\r\n",
// "\n" or "\r") becomes the break tag "[br]", so a message of several lines
// shows them as written.
std::string MessageBoxMarkupText(const char* text);
