// Installs what the window services of `ui/` ask of the skin layer: the
// frame grid under a point, named state sets and the skin-button layer
// placement, hit test and repaint, and the menu items' text measures and paint.
#pragma once

void QORInstallSkinWindowHooks();
