// Label editing of script lists and trees: script is asked when editing
// starts (it may cancel it or put its own text in the edit window) and
// decides at the end whether the control takes the new text.
#pragma once
#include <plat/types.h>

class ControlEventSink;

// What names the edited entry in the event data: a list row (a signed
// number) or a tree item (an unsigned one).
enum class LabelOwner { ListRow, TreeItem };

// Fires "onbeforelabeledit" with [entry, custom]. Answers 1 (cancel) for a
// false result; a text result replaces the edit window's text and routes
// the edit window through the container's router; 0 otherwise (also
// without a sink).
LRESULT LabelEditStart(ControlEventSink* sink, HWND edit, HWND control, LabelOwner owner, DWORD entry,
                       const char* custom);
// Fires "onafterlabeledit" with [entry, custom, new text] (null in place of
// the text when editing was cancelled); answers the result as a boolean:
// non-zero lets the control take the new text. 0 without a sink.
LRESULT LabelEditEnd(ControlEventSink* sink, const char* newText, const char* custom, HWND control,
                     LabelOwner owner, DWORD entry);
