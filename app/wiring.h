// The application's wiring: the one place that knows every subsystem. It
// fills start-up's host table (browser host and containers, window
// procedures, instance commands, voice-engine host), gives page script the
// QORSIP class, installs the loader-text preparer of the HTML host and the
// hooks through which the package library reaches start-up (packages inside
// executables, class definitions of dictionary files, extracted programs).
#pragma once

// Installs everything; QORAppRemoveServices undoes what can be undone.
void QORAppInstallServices();
void QORAppRemoveServices();

// The host table that QORAppInstallServices installs.
struct QORHostServices;
QORHostServices QORAppHostServices();
