/* A voice engine testing library: its export writes "loaded" to the file
   that VOICE_TESTING_MARKER names and gives no engine. */
#include <stdio.h>
#include <stdlib.h>

void* GetVoiceEngine(void) {
  const char* marker = getenv("VOICE_TESTING_MARKER");
  if (marker != NULL) {
    FILE* f = fopen(marker, "w");
    if (f != NULL) {
      fputs("loaded\n", f);
      fclose(f);
    }
  }
  return NULL;
}
