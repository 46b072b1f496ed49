// The edit context menu: the router's items for an edit, shown as a menu
// whose message items are sent to the edit itself.
#include "ui/menu_edit_context.h"

#include "ui/menu_records.h"
#include "ui/menu_track.h"

namespace {

const char* EditMenuText(UINT id) {
  switch (id) {
    case 0x304: return "Desfazer";
    case 0x301: return "Copiar";
    case 0x300: return "Recortar";
    case 0x302: return "Colar";
    case 0x303: return "Limpar";
    default: return nullptr;
  }
}

}  // namespace

void MenuTrackEditContextMenu(HWND edit, const std::vector<UINT>& items) {
  if (edit == nullptr || !IsWindow(edit)) return;
  MenuRecord* record =
      MenuRecordCreate("QORHSEditContextMenu", "#qorhs#edit context menu", edit, 300, kMenuSizeFromContent);
  if (record == nullptr) return;
  const DWORD id = record->id;
  for (UINT item : items) {
    const char* text = EditMenuText(item);
    if (text == nullptr) {
      QORMenuInsertFlaggedItem(record, "", kMenuAtEnd);
    } else {
      MenuInsertItem(kMenuMessageItem, nullptr, record, static_cast<LONG>(item), text, nullptr, kMenuAtEnd, -1,
                     nullptr);
    }
  }
  QORTrackMenu(record, -1, -1, edit, 0, kMenuTrackVisible, nullptr, nullptr);
  MenuRecordFree(id);
}
