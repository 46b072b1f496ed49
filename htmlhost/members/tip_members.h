// Tips: tracking tooltips that page script creates, fills, places and
// hides itself (QORCreateTip, QORShowTip, QORHideTip, QORDestroyTip), each
// held by a script handle; a click on a tip reaches the page as
// "QOROnToolTipClick".
#pragma once
#include <plat/types.h>

class CQORDispatchEx;

// Adds the tip members to the QORHS object's system group and installs the
// destruction of tip handles (process-wide).
void QORInstallTipMembers();

// Hides every tip of the process that is tracking (the container windows'
// moves, sizes, activations, presses and destruction call it).
void QORHideTrackingTips(int reason);

// A new handle object (one reference) for a tooltip window made by the tip
// members; its Id is the tooltip window. Null when the window is no tip.
CQORDispatchEx* QORCreateTipHandle(HWND owner, HWND tip);
