// The QORMenu script class.
#include "ui/menu_object.h"

#include "core/text.h"
#include "core/variant.h"
#include "script/qorhs.h"
#include "script/qorhs_globals.h"
#include "startup/object_args.h"
#include "script/return_data.h"
#include "ui/menu_edit_context.h"
#include "ui/menu_records.h"
#include "ui/menu_track.h"
#include "ui/router_standard.h"
#include "ui/window_helpers.h"

#include <plat/user.h>

#include <string>

namespace {

// Script calls enter through Invoke, which separates the object's end, construction and ordinary
// member calls. Construction makes a registry record and a new dispatch object whose holder
// carries the record's id. Member calls turn that id back into a live record and hand the work to
// the menu record and tracking functions. Because the holder keeps an id and no pointer, an object
// can outlive its record, and its calls then answer kDeadMenu. Objects made by script construction
// free the record when they end, while those made over an existing record leave it alone.
constexpr DWORD kMenuObjectFlags = QORDISPEX_RESULTS | QORDISPEX_NAMES;
// Returned as an ordinary number with S_OK, so a script sees a 2 and no error.
constexpr LONG kDeadMenu = 2;

// What a QORMenu object keeps: the record's registry id and whether this
// object's end frees the record.
struct MenuHolder {
  // 0 after Destroy. Record ids start at 0x40000001, so 0 resolves to no record and freeing it
  // does nothing.
  DWORD recordId = 0;
  // Read when the object ends. Destroy frees the record whatever this says.
  bool owns = false;
};

MenuHolder* HolderOf(CQORDispatchEx* object) { return static_cast<MenuHolder*>(object->instanceData()); }

// Looks the id up afresh on each call. The pointer is borrowed from the registry and dangles once
// the record is freed, so keep the id when something must last longer.
MenuRecord* RecordOf(CQORDispatchEx* object) {
  MenuHolder* holder = HolderOf(object);
  return holder != nullptr ? MenuRecordFromId(holder->recordId) : nullptr;
}

// The instance data is cast without a check in HolderOf, so an object from a script value has to
// pass this test first. The callback comparison ties it to the Invoke below, whose objects carry a
// MenuHolder or nothing.
bool IsMenuObject(CQORDispatchEx* object) {
  return object != nullptr && object->invokeCallback() == QORMenu::Invoke && IsDispatchObjectNamed(object, u"QORMenu");
}

// The live record behind a script value holding a QORMenu object, else null.
MenuRecord* RecordOfValue(const VARIANT* value) {
  if (value == nullptr) return nullptr;
  CQORDispatchEx* object = QORVariantToDispatchEx(*value);
  MenuRecord* record = IsMenuObject(object) ? RecordOf(object) : nullptr;
  // Gives back the reference taken by the conversion. The record does not depend on it, since the
  // registry holds the record until MenuRecordFree.
  if (object != nullptr) object->Release();
  return record;
}

bool IsObjectValue(const VARIANT* value) {
  return value != nullptr && ((value->vt & ~VT_BYREF) == VT_DISPATCH || (value->vt & ~VT_BYREF) == VT_UNKNOWN);
}

// Returns a borrowed pointer without AddRef. MenuInsertItem takes its own reference when it stores
// an image list. Reading punkVal also serves VT_DISPATCH values, because IDispatch derives from
// IUnknown and both share the variant's pointer slot.
IUnknown* ObjectOfValue(const VARIANT* value) {
  if (!IsObjectValue(value)) return nullptr;
  if (value->vt & VT_BYREF) return value->ppunkVal != nullptr ? *value->ppunkVal : nullptr;
  return value->punkVal;
}

// An argument that is absent reads as 0. Callers that need another default must test QORHSArg
// themselves, as Construct does for the sizes.
LONG IntArg(const DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  return v != nullptr ? VariantToInt(*v) : 0;
}

std::string TextArg(const DISPPARAMS* params, UINT i) { return ScriptArgAnsi(QORHSArg(params, i)); }

// Does nothing for a menu that has no window yet or whose window is gone. Size and position stay
// as they are, since both flags tell the call to ignore the zeros.
void ShowMenuWindow(const MenuRecord* record, bool show) {
  HWND window = record->menuWindow;
  if (window == nullptr || !IsWindow(window)) return;
  if (show) {
    SetWindowPosSafe(window, SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE, nullptr, 0, 0, 0, 0);
    // A second call, because showing and raising into the topmost band are separate steps here.
    SetWindowPosSafe(window, SWP_NOMOVE | SWP_NOSIZE, HWND_TOPMOST, 0, 0, 0, 0);
  } else {
    SetWindowPosSafe(window, SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE, nullptr, 0, 0, 0, 0);
  }
}

// The item methods: append (2, 4 or 6 arguments) and insert (3, 5 or 7, the
// position third). Script items take their script where the others take the id.
LONG AddItem(MenuRecord* record, const DISPPARAMS* params, bool insert, bool script) {
  const UINT count = QORHSArgCount(params);
  const UINT base = insert ? 3 : 2;
  const LONG position = insert ? IntArg(params, 2) : kMenuAtEnd;
  // An unexpected count, such as AppendString with 3 arguments or InsertString with 4, is no
  // error: an empty item with an automatic id goes to the end and that id is returned. The
  // position is ignored in this case.
  if (count != base && count != base + 2 && count != base + 4) {
    const LONG id = MenuNextAutoId();
    MenuInsertItem(0, nullptr, record, id, "", nullptr, kMenuAtEnd, -1, nullptr);
    return id;
  }
  IUnknown* imageList = nullptr;
  LONG iconIndex = -1;
  std::string data, options;
  if (count == base + 2) {
    // The two extra arguments are either image list and icon index or data and options, and the
    // type of the first decides. AppendString(text, id, "x", "bold") therefore sets data "x" and
    // the bold flag, while an object in third place makes the fourth an icon index.
    if (IsObjectValue(QORHSArg(params, base))) {
      imageList = ObjectOfValue(QORHSArg(params, base));
      iconIndex = IntArg(params, base + 1);
    } else {
      data = TextArg(params, base);
      options = TextArg(params, base + 1);
    }
  } else if (count == base + 4) {
    imageList = ObjectOfValue(QORHSArg(params, base));
    iconIndex = IntArg(params, base + 1);
    data = TextArg(params, base + 2);
    options = TextArg(params, base + 3);
  }
  // Parsed before the id is chosen, because the sub-menu flag changes what the second argument
  // means.
  const DWORD flags = MenuParseItemKeywords(options.c_str());
  const std::string text = TextArg(params, 0);
  std::string scriptText;
  LONG id = 0;
  if (script) {
    scriptText = TextArg(params, 1);
    id = MenuNextAutoId();
  } else if (flags & kMenuSubMenu) {
    // The sub-menu is named by its record's registry id.
    MenuRecord* sub = RecordOfValue(QORHSArg(params, 1));
    // A menu named as its own sub-menu, or a value without a live record, gets an automatic id
    // instead. Those count up from 1, far below the record ids, so the item opens no unrelated
    // menu.
    id = sub != nullptr && sub != record ? static_cast<LONG>(sub->id) : MenuNextAutoId();
  } else {
    id = IntArg(params, 1);
    // Passing -1 asks for an automatic id, and the caller learns it from the return value.
    if (id == -1) id = MenuNextAutoId();
  }
  MenuInsertItem(flags, imageList, record, id, text.c_str(), script ? scriptText.c_str() : nullptr, position,
                 iconIndex, data.empty() ? nullptr : data.c_str());
  return id;
}

// Track: at most six arguments (see the shapes below); answers a script
// array of 0 and, unless "nomodal", the chosen id or the area object.
void TrackFromScript(CQORDispatchEx* object, MenuRecord* record, const DISPPARAMS* params, VARIANT* result) {
  const UINT count = QORHSArgCount(params);
  // The forms without coordinates pass -1 for both to the tracker.
  LONG x = -1, y = -1;
  const VARIANT* element = nullptr;
  DWORD placement = 0;
  std::string options;
  switch (count) {
    case 1: options = TextArg(params, 0); break;
    case 2: element = QORHSArg(params, 0); options = TextArg(params, 1); break;
    case 3:
      element = QORHSArg(params, 0);
      placement = static_cast<DWORD>(IntArg(params, 1));
      options = TextArg(params, 2);
      break;
    case 5:
    case 6:
      x = IntArg(params, 0);
      y = IntArg(params, 1);
      element = QORHSArg(params, 2);
      placement = static_cast<DWORD>(IntArg(params, 3));
      // The options come last: index 4 of five arguments, index 5 of six. In the longer form the
      // argument at index 4 is not read.
      options = TextArg(params, count - 1);
      break;
    default: break;  // none, or four that are all ignored
  }
  DWORD trackFlags = 0;
  // The visible default applies to an empty text alone. "nomodal" gives just kMenuTrackNoModal, so
  // a script that also wants the menu visible must say so, as in "nomodal,visible".
  if (options.empty()) {
    trackFlags = kMenuTrackVisible;
  } else {
    static const struct {
      const char* word;
      DWORD flag;
    } kOptions[] = {{"takefocus", kMenuTrackTakeFocus},
                    {"calculatearea", kMenuTrackCalculateArea},
                    {"nomodal", kMenuTrackNoModal},
                    {"visible", kMenuTrackVisible}};
    for (const auto& o : kOptions) {
      if (StrFindListItem(options.c_str(), o.word, FALSE) != nullptr) trackFlags |= o.flag;
    }
  }
  // A by-reference object does not match VT_DISPATCH and counts as no element.
  IDispatch* elementObject = element != nullptr && element->vt == VT_DISPATCH ? element->pdispVal : nullptr;
  VARIANT area;
  // Needed even when no area is requested, because the type is tested after tracking and the
  // variant is cleared at the end.
  VariantInit(&area);
  // The record is not read again after this call; the answer is built from locals.
  const LONG chosen = QORTrackMenu(record, x, y, MenuNoTarget(), placement, trackFlags,
                                   (trackFlags & kMenuTrackCalculateArea) ? &area : nullptr, elementObject);
  JSARRAY answer;
  QORArgListAddInt(&answer, 0, QORARG_END);
  // The answer is [0] with "nomodal", [0, area] when the tracker filled in an area object, and
  // otherwise [0, chosen].
  if (!(trackFlags & kMenuTrackNoModal)) {
    if (area.vt == VT_DISPATCH) {
      QORArgListAddVariant(&answer, &area);
    } else {
      QORArgListAddInt(&answer, chosen, QORARG_END);
    }
  }
  VariantClear(&area);
  (void)object;
  if (result != nullptr) QORArgListToVariant(result, &answer);
}

// Works in two passes over the id. The first sets the argument limits, so unknown members and bad
// calls are refused before the record is looked up; the second does the work. A new method needs a
// case in both. Cases that break answer 0, while those that return have set their own result.
HRESULT CallMember(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) {
  UINT minCount = 0, maxCount = 0;
  switch (id) {
    case DISPID_QORMENU_APPENDSTRING:
    case DISPID_QORMENU_APPENDSCRIPT:
    case DISPID_QORMENU_INSERTSTRING:
    // The widest range over the four methods. AddItem sorts out which counts fit which method.
    case DISPID_QORMENU_INSERTSCRIPT: minCount = 2; maxCount = 7; break;
    case DISPID_QORMENU_APPENDSEPARATOR: maxCount = 1; break;
    case DISPID_QORMENU_INSERTSEPARATOR: minCount = 1; maxCount = 2; break;
    case DISPID_QORMENU_SHOW: minCount = maxCount = 1; break;
    case DISPID_QORMENU_TRACK: maxCount = 6; break;
    case DISPID_QORMENU_RESET:
    case DISPID_QORMENU_DESTROY: break;
    default: return DISP_E_MEMBERNOTFOUND;  // registered members without behaviour, and unknown ids
  }
  const HRESULT check = QORHSCheckCall(flags, params, minCount, maxCount);
  if (check != S_OK) return check;
  MenuRecord* record = RecordOf(object);
  if (record == nullptr) {
    QORHSReturnInt(result, kDeadMenu);
    return S_OK;
  }
  switch (id) {
    case DISPID_QORMENU_APPENDSTRING:
    case DISPID_QORMENU_APPENDSCRIPT:
    case DISPID_QORMENU_INSERTSTRING:
    case DISPID_QORMENU_INSERTSCRIPT: {
      const bool insert = id == DISPID_QORMENU_INSERTSTRING || id == DISPID_QORMENU_INSERTSCRIPT;
      const bool script = id == DISPID_QORMENU_APPENDSCRIPT || id == DISPID_QORMENU_INSERTSCRIPT;
      QORHSReturnInt(result, AddItem(record, params, insert, script));
      return S_OK;
    }
    case DISPID_QORMENU_APPENDSEPARATOR: {
      const std::string label = TextArg(params, 0);
      QORMenuInsertFlaggedItem(record, label.c_str(), kMenuAtEnd);
      break;
    }
    case DISPID_QORMENU_INSERTSEPARATOR: {
      const std::string label = TextArg(params, 1);
      // The position comes first and the label second, unlike InsertString, which takes its
      // position third.
      QORMenuInsertFlaggedItem(record, label.c_str(), IntArg(params, 0));
      break;
    }
    case DISPID_QORMENU_SHOW: {
      const VARIANT* v = QORHSArg(params, 0);
      ShowMenuWindow(record, v != nullptr && VariantToInt(*v) != 0);
      break;
    }
    case DISPID_QORMENU_TRACK: TrackFromScript(object, record, params, result); return S_OK;
    case DISPID_QORMENU_RESET: MenuClearItems(record); break;
    case DISPID_QORMENU_DESTROY: {
      // Frees the record even when this object does not own it, so other objects over the same
      // menu find it dead from then on.
      MenuRecordFree(record->id);
      HolderOf(object)->recordId = 0;
      break;
    }
    default: break;
  }
  QORHSReturnInt(result, 0);
  return S_OK;
}

// Members are registered on each new object, and LookupName finds them there. Names without a case
// in CallMember, such as UpdateItem, still resolve to an id, but calling them gives
// DISP_E_MEMBERNOTFOUND.
void RegisterMenuMembers(CQORDispatchEx* made) {
  static const struct {
    const char16_t* name;
    DISPID id;
  } kMembers[] = {
      {u"AppendString", DISPID_QORMENU_APPENDSTRING},     {u"AppendSeparator", DISPID_QORMENU_APPENDSEPARATOR},
      {u"AppendScript", DISPID_QORMENU_APPENDSCRIPT},     {u"InsertString", DISPID_QORMENU_INSERTSTRING},
      {u"InsertSeparator", DISPID_QORMENU_INSERTSEPARATOR}, {u"InsertScript", DISPID_QORMENU_INSERTSCRIPT},
      {u"UpdateItem", DISPID_QORMENU_UPDATEITEM},         {u"SelectItem", DISPID_QORMENU_SELECTITEM},
      {u"RemoveItem", DISPID_QORMENU_REMOVEITEM},         {u"SetPosition", DISPID_QORMENU_SETPOSITION},
      {u"SetSelection", DISPID_QORMENU_SETSELECTION},     {u"Show", DISPID_QORMENU_SHOW},
      {u"Track", DISPID_QORMENU_TRACK},                   {u"EnumItems", DISPID_QORMENU_ENUMITEMS},
      {u"Reset", DISPID_QORMENU_RESET},                   {u"SendInput", DISPID_QORMENU_SENDINPUT},
      {u"Destroy", DISPID_QORMENU_DESTROY},
  };
  for (const auto& m : kMembers) CQORDispatchEx::RegisterMember(m.name, made, m.id, QORMEMBER_METHOD);
}

// On null the record stays with the caller, who must free it if it was made for this object.
// Otherwise the holder belongs to the object and is deleted in the destroying branch of Invoke.
CQORDispatchEx* NewMenuObject(const WCHAR* name, HWND owner, DWORD recordId, bool owns) {
  CQORDispatchEx* made = CQORDispatchEx::New(name, owner, QORMenu::LookupName, QORMenu::Invoke, kMenuObjectFlags);
  if (made == nullptr) return nullptr;
  RegisterMenuMembers(made);
  auto* holder = new MenuHolder;
  holder->recordId = recordId;
  holder->owns = owns;
  made->setInstanceData(holder);
  if (MenuRecordFromId(recordId) != nullptr) CQORDispatchEx::SetSuccess(made);
  return made;
}

HRESULT Construct(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  const UINT count = QORHSArgCount(params);
  // Three arguments are refused, since a width needs its height.
  if (count != 1 && count != 2 && count != 4 && count != 5 && count != 6) return DISP_E_BADPARAMCOUNT;
  // With six arguments the name is at index 1, the class name at 2, the sizes at 3 and 4 and the
  // options at 5; with five, each sits one lower.
  const UINT at = count == 6 ? 1 : 0;  // the owner comes first in the six-argument form
  const std::string name = TextArg(params, at);
  const std::string className = count >= 2 ? TextArg(params, at + 1) : std::string();
  LONG width = kMenuSizeFromContent, height = kMenuSizeFromContent;
  if (count >= 4) {
    // Tested here because IntArg would turn an absent width into 0, where the meaning wanted is
    // "from content".
    width = QORHSArg(params, at + 2) != nullptr ? IntArg(params, at + 2) : kMenuSizeFromContent;
    height = QORHSArg(params, at + 3) != nullptr ? IntArg(params, at + 3) : kMenuSizeFromContent;
  }
  const std::string options = count >= 5 ? TextArg(params, at + 4) : std::string();
  MenuRecord* record = MenuRecordCreate(name.c_str(), className.c_str(), object->owner(), width, height);
  if (StrFindListItem(options.c_str(), "shadow", FALSE) != nullptr) record->shadow = 1;
  // A sticky menu is left showing by HidePopupMenu.
  if (StrFindListItem(options.c_str(), "ignoreautohide", FALSE) != nullptr) record->sticky = 1;
  if (count == 6) {
    MenuRecord* ownerMenu = RecordOfValue(QORHSArg(params, 0));
    if (ownerMenu != nullptr) {
      // Copies the window as it is now, which is null if the owner menu has none yet.
      record->owningMenuWindow = ownerMenu->menuWindow;
      // An owner keeps one attached menu at a time, so the previous one is hidden before its id is
      // replaced. It is not freed, and an id of 0 or of a freed menu resolves to null and is
      // skipped.
      if (MenuRecord* attached = MenuRecordFromId(ownerMenu->attachedMenu)) ShowMenuWindow(attached, false);
      ownerMenu->attachedMenu = record->id;
    }
  }
  CQORDispatchEx* made = NewMenuObject(object->name(), object->owner(), record->id, true);
  if (made == nullptr) {
    // No object exists to own the record, so it is freed here. The script gets null with S_OK. An
    // owner's attachedMenu may still hold this id, which no longer resolves.
    MenuRecordFree(record->id);
    if (result != nullptr) result->vt = VT_NULL;
    return S_OK;
  }
  if (result != nullptr) {
    result->vt = VT_DISPATCH;
    result->pdispVal = static_cast<IDispatchEx*>(made);
  } else {
    // Nobody receives the object, so its reference is dropped. Its end then frees the new record
    // through Invoke.
    made->Release();
  }
  return S_OK;
}

}  // namespace

namespace QORMenu {

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  // Done before the branches, so an early return leaves an empty value in the result.
  if (result != nullptr) VariantInit(result);
  // Comes first because the object's end must be handled whatever id and flags arrive with it.
  if (object->inCallback() & QORDISPEX_DESTROYING) {
    if (MenuHolder* holder = HolderOf(object)) {
      if (holder->owns) MenuRecordFree(holder->recordId);
      delete holder;
    }
    // Leaves no pointer to the deleted holder, and HolderOf then answers null.
    object->setInstanceData(nullptr);
    return S_OK;
  }
  // Other callback notifications are accepted without action and must not be taken for member
  // calls.
  if (object->inCallback() != 0) return S_OK;
  if (flags & DISPATCH_CONSTRUCT) return Construct(object, params, result);
  if (HolderOf(object) == nullptr) return DISP_E_MEMBERNOTFOUND;  // the class object itself
  return CallMember(object, id, flags, params, result);
}

}  // namespace QORMenu

// A stale id is refused before an object is made. The record can still be freed later while the
// object lives, and its methods then answer kDeadMenu.
CQORDispatchEx* QORMenuObjectForRecord(DWORD recordId, HWND owner) {
  if (MenuRecordFromId(recordId) == nullptr) return nullptr;
  return NewMenuObject(u"QORMenu", owner, recordId, false);
}

DWORD QORMenuRecordIdOf(CQORDispatchEx* object) {
  if (!IsMenuObject(object)) return 0;
  // Goes through the live record, so an object whose menu has been freed gives 0 and not its old
  // id.
  MenuRecord* record = RecordOf(object);
  return record != nullptr ? record->id : 0;
}

void QORMenuInstallClass() {
  // The same callback pair that NewMenuObject gives each object. IsMenuObject compares against
  // this Invoke, so the two places must stay in step.
  QORHSSetClassCallbacks(u"QORMenu", QORMenu::LookupName, QORMenu::Invoke);
  QORSetTrackEditMenuProc(MenuTrackEditContextMenu);  // the router's edit fields track theirs here
}
