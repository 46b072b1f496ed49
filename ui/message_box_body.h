// The input controls of a message box's body (an edit field, a drop-down
// list or a slider) and the collection of the box's input when it closes.
#pragma once
#include "ui/message_box_layout.h"
#include "ui/message_box_record.h"

#include <plat/types.h>
#include <plat/user.h>

#include <string>

struct QORBASESKIN;

// The property that lets the box read the text of a password edit.
constexpr LONG kMessageBoxPasswordMagic = 23310;

struct MessageBoxBodyControl {
  HWND control = nullptr;  // control 5012, made with zero size; null when none was made
  bool hidden = false;     // an HTML body whose browser could not be attached stays hidden
  int width = 0;           // -1: the box's text width
  int height = 0;
};

// Makes the body control on the box. An HTML ("WEBBROWSER") body is a static
// marked "WEBBROWSER" to which the installed browser procedure attaches a
// browser container showing the content's address (quotes trimmed); an
// "IMAGE" body a static showing the picture the content names
// (MessageBoxImageName with the box's skin), none when it names none, a
// height of -1 taking the picture's; the edit shows the content (quotes trimmed) selected whole; the list
// holds the content's items with the marked one selected, and a width of -2
// becomes its widest item plus 30; the slider runs 0 to 100 at 10 with the
// selection 0 to 40. Other kinds make nothing here.
MessageBoxBodyControl CreateMessageBoxBodyControl(HWND box, const MessageBoxBody& body);

// The picture a box names: a URL or path as it is, any other name the box
// skin's "image.<name>" key (quotes trimmed, at most 260 characters); empty
// when the skin has no such key or there is no skin.
std::string MessageBoxImageName(const std::string& name, const QORBASESKIN* skin);

// Reads the box's input into the record: an edit body's whole text (a
// password edit's too), a list body's selected index in decimal ("-1"
// without one), and the check box's state. Nothing for a window of another
// process.
void CollectMessageBoxInput(HWND box, QORMESSAGEBOX* record);

// Attaches a browser container to an HTML body's static (the record is the
// box's), showing the address, with the container options given; true when
// attached. Installed by the HTML host; null uninstalls; answers the
// previous procedure.
using QORMessageBoxBrowserProc = bool (*)(HWND body, QORMESSAGEBOX* record, const char* address, DWORD options);
QORMessageBoxBrowserProc QORSetMessageBoxBrowserProc(QORMessageBoxBrowserProc proc);
// True for the static of an HTML body.
bool IsMessageBoxBrowserBody(HWND body);
