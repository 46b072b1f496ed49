// HTML bodies of the container's message boxes: the browser container shown
// in the body and the page event asked before such a box closes.
#pragma once

// Installs the box's browser-body attachment and the delivery of
// "QOROnMessageBoxClosing" (ui/message_box_body.h, ui/message_box_window.h).
void QORInstallMessageBoxBrowser();
