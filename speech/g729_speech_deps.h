// The pitch, post-filter and noise primitives that the G.729 frame roads use.
#pragma once
#include "speech/dispersion.h"
#include "speech/noise.h"
#include "speech/pitch_interp.h"
#include "speech/pitch_search.h"
#include "speech/postfilter.h"
