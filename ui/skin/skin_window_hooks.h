// Installs what the window services of `ui/` ask of the skin layer: the
// frame grid under a point, named state sets and the skin-button layer
// placement, hit test and repaint, the menu items' text measures and paint,
// and the router's painting of skinned windows.
#pragma once

void QORInstallSkinWindowHooks();
