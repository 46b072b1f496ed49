// Message-box words from page script: the body description, the type and
// option words, the check-box and details fields and the text as markup.
// Every field read stays within the text, only buttons of the set answer
// results, and the size of a box stays within the screen's limits.
#include "ui/message_box_layout.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DWORD type = 0;
  if (size >= 4) {
    std::memcpy(&type, data, 4);
    data += 4;
    size -= 4;
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  const char* t = text.c_str();

  const MessageBoxBody body = ParseMessageBoxBody(t);
  if (body.content.size() > text.size()) std::abort();
  if (body.kind != MessageBoxBodyKind::kNone && MessageBoxBodyClass(body.kind) == nullptr) std::abort();

  const MessageBoxCheckBox check = ParseMessageBoxCheckBox(t);
  if (check.label.size() > text.size()) std::abort();
  const MessageBoxDetails details = ParseMessageBoxDetails(t);
  if (details.label.size() + details.text.size() >= text.size() + (details.present ? 0 : 1)) std::abort();

  // Line breaks become break tags and nothing else changes.
  const std::string markup = MessageBoxMarkupText(t);
  if (markup.find_first_of("\r\n") != std::string::npos || markup.size() > 4 * text.size()) std::abort();

  const MessageBoxButtonSet& set = MessageBoxButtons(type);
  if (set.count < 1 || set.count > 3) std::abort();
  for (int id = 5000; id < 5020; ++id) {
    const int result = MessageBoxButtonResult(type, id);
    const bool button = id >= kMessageBoxFirstButtonId && id < kMessageBoxFirstButtonId + set.count;
    if ((result != 0) != button) std::abort();
    if (button && MessageBoxButtonLabel(type, id - kMessageBoxFirstButtonId, t).empty() && !text.empty())
      std::abort();
  }
  const int def = MessageBoxDefaultButton(type);
  if (def != 0 && MessageBoxButtonResult(type, def) == 0) std::abort();
  if (MessageBoxHoldsOwnerBusy(type, true) != ((type & kMessageBoxModeless) == 0)) std::abort();

  MessageBoxSizeInput in;
  in.screenWidth = 1920;
  in.screenHeight = 1080;
  in.textWidth = body.width;
  in.textHeight = body.height;
  in.bodyWidth = body.width;
  in.bodyHeight = static_cast<int>(body.style & 0xFFFF);
  in.iconWidth = static_cast<int>(type >> 24);
  in.iconHeight = static_cast<int>((type >> 16) & 0xFF);
  in.minimumRowWidth = set.minimumRowWidth;
  in.buttonCount = set.count;
  for (int i = 0; i < set.count; ++i) in.buttonWidths[i] = MessageBoxButtonWidth(static_cast<int>(text.size()), 0);
  const MessageBoxSize box = MessageBoxComputeSize(in);
  if (box.width < 100 || box.textWidth < 0) std::abort();
  if (box.textWidth > 1536 || box.bodyWidth > box.width) std::abort();
  return 0;
}
