/* A plug-in for the module tests: one exported function. */
int QorhsPluginAnswer(int x) { return x * 2 + 1; }
