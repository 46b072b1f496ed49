// The skin buttons of a window: their hover, press and release states, and
// the actions of a button released over itself ("$system.close()",
// "$system.minimize()", "$system.maximize()" or script text run by the page).
#pragma once
#include <plat/types.h>
#include <plat/user.h>

struct QORBASESKIN;

// Commands of the skin-button state machine.
constexpr int QORCAPTION_MOVE = 1;
constexpr int QORCAPTION_PRESS = 3;
constexpr int QORCAPTION_RELEASE = 4;
constexpr int QORCAPTION_RESET = 6;
constexpr int QORCAPTION_HOVERTICK = 7;
// Timer of the hover state on the skin's window.
constexpr UINT_PTR kQORCaptionHoverTimer = 60;

// What the state machine asks of the skin layer (installed by it): the
// placement of a layer within a client rectangle (false when the layer has
// none), the layer under a client point (-1 none) and the repaint of a layer
// (-1: the whole skin).
struct QORCaptionSkinProcs {
  bool (*placement)(QORBASESKIN* skin, LONG layer, const RECT& client, RECT* out) = nullptr;
  LONG (*hitTest)(QORBASESKIN* skin, POINT client, const RECT& area) = nullptr;
  void (*repaint)(QORBASESKIN* skin, LONG layer) = nullptr;
};
void QORSetCaptionSkinProcs(const QORCaptionSkinProcs& procs);

// Runs one command for layer `layer` (-1 none) of the skin: 1 when a move or
// hover tick is ignored while the primary button is held, else 0.
int WindowCaptionCommand(LONG layer, int command, QORBASESKIN* skin);
