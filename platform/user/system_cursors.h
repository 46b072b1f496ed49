// The system cursors, known to the window manager by id. The graphics
// library, which stands above the window manager, makes their handles: it
// registers each one it makes and installs the loader that DefWindowProcA
// and drag and drop use to ask for one, and the reader of other cursors'
// images that the display shows.
#pragma once
#include <plat/display.h>
#include <plat/user.h>

namespace plat::user::cursors {

using Loader = HCURSOR (*)(unsigned id);
// Installed once by the graphics library; null removes it.
void SetLoader(Loader loader);
// The system cursor of the id (IDC_ARROW 32512 ...), null without a loader.
HCURSOR System(unsigned id);
// Notes a system cursor's handle and id.
void Register(HCURSOR cursor, unsigned id);
// The id of a system cursor's handle, 0 for any other handle.
unsigned IdOf(HCURSOR cursor);

using ImageReader = bool (*)(HCURSOR cursor, plat::display::CursorImage* image);
// Installed once by the graphics library; null removes it.
void SetImageReader(ImageReader reader);
// The image of a cursor or icon; false for none (or without a reader).
bool ImageOf(HCURSOR cursor, plat::display::CursorImage* image);

}  // namespace plat::user::cursors
