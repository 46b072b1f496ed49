// Skin-button state machine (see window_caption.h).
#include "ui/window_caption.h"

#include "core/wndtimer.h"
#include "startup/skinrecord.h"
#include "ui/container_record.h"
#include "ui/input_checks.h"
#include "ui/registered_messages.h"
#include "ui/window_records.h"
#include "ui/window_state.h"

#include <plat/heap.h>

#include <cstring>
#include <mutex>
#include <string>

namespace {

// Turns pointer commands for a skin's layers into button states, repaints and the action of a
// button released over itself. WindowCaptionCommand copies the installed callbacks, derives a
// state from the command and the pointer's place, then finishes a press left by an earlier call
// before it records the new state or press. What lasts between calls is kept in the skin:
// secondLayer is the pressed layer, the low word of state the last recorded button state, timer
// the running hover timer.
std::mutex g_captionLock;
QORCaptionSkinProcs g_captionProcs;

// Returns a copy, so the callbacks run after the lock is released and one command works with one
// set throughout.
QORCaptionSkinProcs CaptionProcs() {
  std::lock_guard<std::mutex> g(g_captionLock);
  return g_captionProcs;
}

bool CaptionPrimaryDown() {
  // GetAsyncKeyState reads the physical buttons, so with swapped buttons the primary one is the
  // right.
  const int vk = GetSystemMetrics(SM_SWAPBUTTON) != 0 ? VK_RBUTTON : VK_LBUTTON;
  return (GetAsyncKeyState(vk) & 0x8000) != 0;
}

bool IsButtonLayer(const QORBASESKIN* skin, LONG layer) {
  return layer >= 0 && layer < kSkinLayers && skin->layers[layer].onClick.text != nullptr &&
         skin->layers[layer].onClick.text[0] != '\0';
}

// Runs the action of a released button.
void RunButtonAction(QORBASESKIN* skin, LONG layer) {
  const HWND window = skin->ownerWindow;
  const std::string action = skin->layers[layer].onClick.text;
  if (action == "$system.close()") {
    WindowFireClose(window);
  } else if (action == "$system.minimize()") {
    WindowFireMinimize(window, true);
  } else if (action == "$system.maximize()") {
    WindowFireRestoreMaximize(window, true);
  } else if (action[0] != '$') {
    SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
    if (!base.HasObject() || !QORBaseContainerIsUsable(base->container)) return;
    // Blanks around the script are cut, so "  go() " is posted as "go()"; a text of blanks alone
    // posts nothing.
    size_t begin = action.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return;
    const std::string text = action.substr(begin, action.find_last_not_of(" \t\r\n") - begin + 1);
    // The button stays drawn pressed while its script runs.
    skin->layers[layer].forcedLayerState = 2;
    HWND target = base->container->window;
    SetPropA(target, "SKINSTATE::RELATEDSKINWINDOW", window);
    // Stored one higher, because layer 0 would otherwise be a null property, which reads the same
    // as no property.
    SetPropA(target, "SKINSTATE::RELATEDSKINLAYER", reinterpret_cast<HANDLE>(static_cast<intptr_t>(layer + 1)));
    PostAsyncScript(target, text.c_str());
  }
}

}  // namespace

void QORSetCaptionSkinProcs(const QORCaptionSkinProcs& procs) {
  std::lock_guard<std::mutex> g(g_captionLock);
  g_captionProcs = procs;
}

int WindowCaptionCommand(LONG layer, int command, QORBASESKIN* skin) {
  if (skin == nullptr || !IsWindow(skin->ownerWindow)) return 0;
  const HWND window = skin->ownerWindow;
  const bool down = CaptionPrimaryDown();
  // Answered before the press is looked at, so dragging with the button held leaves the pressed
  // layer and its state as they are.
  if (down && (command == QORCAPTION_MOVE || command == QORCAPTION_HOVERTICK)) return 1;
  const QORCaptionSkinProcs procs = CaptionProcs();
  POINT cursor{0, 0};
  GetCursorPos(&cursor);
  ScreenToClient(window, &cursor);
  RECT client{0, 0, 0, 0};
  GetClientRect(window, &client);
  // Edges count as inside.
  const bool outside = cursor.x < client.left || cursor.x > client.right || cursor.y < client.top ||
                       cursor.y > client.bottom;
  LONG state = -1;
  RECT place{0, 0, 0, 0};
  if (layer >= 0 && layer < kSkinLayers && procs.placement != nullptr && procs.placement(skin, layer, client, &place)) {
    const bool in = cursor.x >= place.left && cursor.x <= place.right && cursor.y >= place.top && cursor.y <= place.bottom;
    switch (command) {
      case QORCAPTION_RESET:
      case QORCAPTION_HOVERTICK:
        state = in ? (down ? 2 : 1) : 0;
        break;
      case QORCAPTION_MOVE:
      case QORCAPTION_RELEASE:
        state = in ? 1 : 0;
        break;
      case QORCAPTION_PRESS:
        state = in ? 2 : 0;
        break;
      default:
        state = -1;
        break;
    }
  } else {
    layer = -1;
  }
  bool repaint[kSkinLayers] = {};
  const LONG pressed = skin->secondLayer;
  // A release is recognised by the button being up, whatever the command: a move or hover tick
  // after a missed release also ends the press. The action runs only if the pointer is still on
  // the pressed layer.
  if (!down && pressed >= 0 && pressed < kSkinLayers) {
    const LONG hovered = procs.hitTest != nullptr ? procs.hitTest(skin, cursor, client) : -1;
    skin->hotLayer = hovered;
    if (!outside && IsButtonLayer(skin, pressed) && hovered == pressed) RunButtonAction(skin, pressed);
    skin->state = (skin->state & 0xFFFF0000u) | (static_cast<DWORD>(state) & 0xFFFFu);
    repaint[pressed] = true;
    skin->secondLayer = -1;
  }
  if (layer >= 0) {
    // A layer already in this state is not painted again, which keeps the repeated hover ticks
    // from redrawing it.
    if (IsButtonLayer(skin, layer) && static_cast<LONG>(skin->state & 0xFFFFu) != state) {
      skin->state = (skin->state & 0xFFFF0000u) | (static_cast<DWORD>(state) & 0xFFFFu);
      repaint[layer] = true;
    }
    if (command == QORCAPTION_PRESS) {
      skin->secondLayer = layer;
      repaint[layer] = true;
    }
  }
  for (LONG i = 0; i < kSkinLayers; ++i)
    if (repaint[i] && procs.repaint != nullptr) procs.repaint(skin, i);
  if (state == 1) {
    // Each tick comes back for the hovered layer.
    skin->timer = SetWindowTimer(window, kQORCaptionHoverTimer, 25, nullptr,
                                 reinterpret_cast<void*>(static_cast<intptr_t>(layer)));
  } else if (skin->timer != 0 && outside && state == 0) {
    // Reached only when the pointer has left the client area; over another part of the window the
    // timer keeps running.
    KillWindowTimer(kQORCaptionHoverTimer, window);
    skin->timer = 0;
    skin->state &= 0xFFFF0000u;
    if (procs.repaint != nullptr) procs.repaint(skin, -1);
  }
  return 0;
}
