// A library that a test plug-in needs: it sits beside the plug-in and is found
// through the plug-in's folder only (the plug-in has no run path).
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t QORTestPluginDependencyValue() { return 4321; }
