// The sound side of the page's "QORAudioMeter" and "QORAudioScope"
// elements. At its start a meter reads its source ("SourceData",
// "SourceType") and refreshes its level from that source every "Interval"
// milliseconds (100 by default); the element shows the level. A scope reads
// its "AS*" settings and source ("ASSourceData", "ASSourceType") at its
// start; script's "QORPlay" starts its sample fetch at the source's
// interval and "QORStop" ends it with the last viewer. Both read their
// settings and source again whenever their element changes, so a source
// that script sets after the page loaded is the one shown.
#pragma once

// Registers the meter's start with the element behaviours (the application
// calls it at start); the remove takes it away again.
void QORSoundInstallMeterBehaviors();
void QORSoundRemoveMeterBehaviors();
