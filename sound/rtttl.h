// Ring-tone text (RTTTL): "name:d=<duration>,o=<octave>,b=<tempo>:<notes>",
// each note "[duration]<note>[octave][.]" with notes p (pause), c, c#, d,
// d#, e, f, f#, g, g#, a, a#, b in lower case. Ring-tone texts come from
// page script: a name over 243 characters, a header value or note token over
// 19, a missing or non-positive duration or tempo, a token without note
// letters or an unknown note stop the parse, and nothing is played.
#pragma once
#include <plat/types.h>

#include <vector>

struct RTTTLNote {
  DWORD frequency;  // Hz, 0 for a pause
  DWORD lengthMs;
};

constexpr size_t kRTTTLMaxName = 243;
constexpr size_t kRTTTLMaxField = 19;

// The notes of a text; false (and no notes) when the text stops the parse.
bool RTTTLParse(const char* text, std::vector<RTTTLNote>* notes);
