// The details pane of a message box: its dialog template, its layout and
// the loop that runs while it shows.
#pragma once
#include <plat/dialog.h>
#include <plat/types.h>
#include <plat/user.h>

constexpr int kMessageBoxDetailsCloseId = 5100;  // the pane's "Fechar" button
constexpr int kMessageBoxDetailsTextId = 5000;

// The "MESSAGEBOXDETAILS" template: a captionless tool popup of 61 by 38
// dialog units in Tahoma 8 with the button and the text static.
const DLGTEMPLATE* MessageBoxDetailsTemplate();

struct MessageBoxDetailsLayout {
  int width = 0;  // the pane, margins included
  int height = 0;
  RECT text{};    // static 5000
  RECT button{};  // button 5100
};
// Lays the pane out around its measured text: the text at least 68 pixels
// (and the skin's minimum) and at most 80 % of the screen wide, the text
// area 20 pixels higher than the text and at most two thirds of the screen
// high; the 60-by-20 button right-aligned 4 pixels below the text.
MessageBoxDetailsLayout MessageBoxDetailsPlace(int textWidth, int textHeight, int screenWidth, int screenHeight,
                                               int skinMinimumWidth, const RECT& margins);

enum class MessageBoxDetailsEnd { kHidden, kClickOutside, kQuit, kError };
// Pumps the thread's messages while the pane shows. A button press (client
// or non-client, left or right) on a window of another top-level window ends
// it and goes on to that window again, except one on the details button
// itself, which only ends it; WM_QUIT ends it and is posted again.
MessageBoxDetailsEnd RunMessageBoxDetailsLoop(HWND pane, HWND detailsButton);
