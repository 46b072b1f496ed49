// The sound side of the page's "QORAudioMeter" elements: at its start a
// meter reads its source ("SourceData", "SourceType") and refreshes its
// level from that source every "Interval" milliseconds (100 by default);
// the element shows the level.
#pragma once

// Registers the meter's start with the element behaviours (the application
// calls it at start); the remove takes it away again.
void QORSoundInstallMeterBehaviors();
void QORSoundRemoveMeterBehaviors();
