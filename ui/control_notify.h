// Notices of the list, tree and header controls turned into script events
// of the behaviour that owns the control: the events, the answers that let
// script refuse a drag of a column divider, and the freeing of item records
// when the control deletes their items.
#pragma once
#include <plat/header.h>
#include <plat/ole.h>
#include <plat/treeview.h>
#include <plat/types.h>

struct JSARRAY;

// The behaviour side: how events reach the page. A control without a
// behaviour has no sink.
class ControlEventSink {
 public:
  virtual ~ControlEventSink() = default;
  // Runs the handler before the action goes on; false when the event could
  // not be fired. *result is the handler's value (VT_EMPTY for none).
  virtual bool FireSync(HWND control, const WCHAR* event, JSARRAY* data, VARIANT* result) = 0;
  // Queues the event for later; data may be null.
  virtual void Post(HWND control, const WCHAR* event, JSARRAY* data) = 0;
  // A DOM event on the behaviour's element; data may be null.
  virtual void FireElement(HWND control, const WCHAR* event, JSARRAY* data) = 0;
  // Runs the behaviour's drag and drop of a list row or tree item with its
  // custom text; answers what the control's begin-drag notice answers. A
  // sink that cannot drag answers 0 and nothing is dragged.
  virtual LRESULT StartDrag(HWND control, DWORD entry, const char* custom) {
    (void)control;
    (void)entry;
    (void)custom;
    return 0;
  }
};

enum class ControlKind { None, List, Tree, Header, Tab };
// The kind of a control from its class name (without case).
ControlKind ControlKindOf(HWND control);

// Notice whose header is followed by the sender's new rectangle.
constexpr UINT kControlSizeNotice = 1793;

#ifndef NM_SETFOCUS
#define NM_SETFOCUS (0u - 7u)
#endif
#ifndef NM_KILLFOCUS
#define NM_KILLFOCUS (0u - 8u)
#endif
#ifndef LVN_COLUMNCLICK
#define LVN_COLUMNCLICK (0u - 108u)
#endif

// Longest tree item text an info tip shows.
constexpr int kTreeInfoTipText = 1023;

// Moves a tree's selection for the user's mouse (TVC_BYMOUSE) or keyboard
// (TVC_BYKEYBOARD). The control's select message names no cause in its
// notices, so the cause is kept on the tree while the message runs and the
// selection events of that item report it. The control's answer.
BOOL TreeSelectItemBy(HWND tree, HTREEITEM item, UINT cause);

// Handles one WM_NOTIFY that the receiver got. *passOn is set when the
// notice must also go to the receiver's previous procedure, whose answer
// then counts instead of this one. Item records are freed on their delete
// notices also when the control has no sink.
LRESULT HandleControlNotify(ControlEventSink* sink, const NMHDR* notice, BOOL* passOn, HWND receiver);
