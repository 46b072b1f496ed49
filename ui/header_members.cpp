/*
 * Answers script calls on a Windows header control. HeaderMembersInvoke checks the member number,
 * the call kind, the argument count and the window, then turns the arguments into a header message
 * or a change of the sort marks. Texts, widths and parameters of the columns live in the control;
 * the sort column and mode are window properties, written by HeaderSetSortMarks and read by
 * HeaderSortMark. The result is a number, except for the column query, which gives a list.
 */
#include "ui/header_members.h"

#include <plat/header.h>
#include <plat/user.h>

#include <cstdint>
#include <string>

#include "core/variant.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "startup/object_args.h"

namespace {

constexpr char kSortedMark[] = "HEADER::SORTED";
constexpr char kSortedModeMark[] = "HEADER::SORTEDMODE";

// A missing argument counts as 0.
LONG HeaderIntArg(const DISPPARAMS* params, UINT i) {
  const VARIANT* v = QORHSArg(params, i);
  return v != nullptr ? VariantToInt(*v) : 0;
}

void SetIntResult(VARIANT* result, LONG value) {
  if (result == nullptr) return;
  VariantInit(result);
  result->vt = VT_I4;
  result->lVal = value;
}

// Changes the masked fields of one column; the control answers nothing back
// to script (the members answer 0 either way).
void SetColumn(HWND header, LONG index, HDITEMA* item) {
  SendMessageA(header, HDM_SETITEMA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(item));
}

void GetColumn(HWND header, LONG index, VARIANT* result) {
  char text[kHeaderColumnTextMax + 1] = {};
  HDITEMA item{};
  item.mask = HDI_TEXT | HDI_WIDTH | HDI_LPARAM;
  item.pszText = text;
  item.cchTextMax = static_cast<int>(sizeof text);
  JSARRAY list;
  // A negative index is stopped here because the cast to WPARAM would make it a huge positive one.
  // On failure the list holds just the number 2 in place of text, width and parameter.
  if (index < 0 ||
      !SendMessageA(header, HDM_GETITEMA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item))) {
    QORArgListAddInt(&list, 2, QORARG_END);
  } else {
    QORArgListAddString(&list, text);
    QORArgListAddInt(&list, item.cxy, QORARG_END);
    QORArgListAddInt(&list, static_cast<LONG>(item.lParam), QORARG_END);
  }
  if (result != nullptr) QORArgListToVariant(result, &list);
}

// The count must match exactly. The default also covers unknown numbers, so the range check has to
// come before this call, and a new member with another count needs its own case.
UINT ArgumentsOf(DISPID id) {
  switch (id) {
    case 602002: return 4;  // QORAddColumn
    case 602000:            // QORInitialize
    case 602001:            // QORSetMode
    case 602003: return 1;  // QORGetColumn
    default: return 2;      // QORSetSort and the three setters
  }
}

}  // namespace

void HeaderSetSortMarks(HWND header, LONG column, LONG mode, bool clear) {
  if (clear) {
    RemovePropA(header, kSortedMark);
    RemovePropA(header, kSortedModeMark);
  } else {
    // The values travel as handle-sized numbers; a column of -1 gives 0.
    SetPropA(header, kSortedMark, reinterpret_cast<HANDLE>(static_cast<intptr_t>(column) + 1));
    // The mode is stored unshifted, unlike the column. Column 2 with mode 1 is kept as 3 and 1.
    SetPropA(header, kSortedModeMark, reinterpret_cast<HANDLE>(static_cast<intptr_t>(mode)));
  }
  InvalidateRect(header, nullptr, TRUE);
}

// Answers the stored number as it is, so a reader of the column mark must subtract 1. A property
// that is not set gives 0.
LONG HeaderSortMark(HWND header, const char* name) {
  return static_cast<LONG>(reinterpret_cast<intptr_t>(GetPropA(header, name)));
}

HRESULT HeaderMembersInvoke(HWND header, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) {
  if (id < kHeaderMemberFirst || id > kHeaderMemberLast) return DISP_E_MEMBERNOTFOUND;
  if ((flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
  if (QORHSArgCount(params) != ArgumentsOf(id)) return DISP_E_BADPARAMCOUNT;
  if (header == nullptr || !IsWindow(header)) return DISP_E_MEMBERNOTFOUND;
  const LONG index = HeaderIntArg(params, 0);
  LONG answer = 0;
  HDITEMA item{};
  std::string text;
  switch (id) {
    case 602002:  // QORAddColumn: index, text, width, parameter
      text = ScriptArgAnsi(QORHSArg(params, 1));
      item.mask = HDI_TEXT | HDI_WIDTH | HDI_LPARAM | HDI_FORMAT;
      item.pszText = text.data();
      item.cxy = HeaderIntArg(params, 2);
      item.lParam = HeaderIntArg(params, 3);
      // With HDF_OWNERDRAW the control's parent paints the column, while the text is still stored
      // and can be queried.
      item.fmt = HDF_OWNERDRAW | HDF_STRING;
      if (SendMessageA(header, HDM_INSERTITEMA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item)) < 0)
        answer = 2;
      break;
    case 602003:  // QORGetColumn
      GetColumn(header, index, result);
      // Returns at once, because SetIntResult below would replace the list with a number.
      return S_OK;
    case 602004: {  // QORSetSort: column, mode
      const LONG mode = HeaderIntArg(params, 1);
      // Mode 0 removes both marks, whatever the column.
      HeaderSetSortMarks(header, index, mode, mode == 0);
      break;
    }
    case 602005:  // QORSetColumnWidth
      item.mask = HDI_WIDTH;
      item.cxy = HeaderIntArg(params, 1);
      SetColumn(header, index, &item);
      break;
    case 602006:  // QORSetColumnText
      text = ScriptArgAnsi(QORHSArg(params, 1));
      item.mask = HDI_TEXT;
      item.pszText = text.data();
      SetColumn(header, index, &item);
      break;
    case 602007:  // QORSetColumnParam
      item.mask = HDI_LPARAM;
      item.lParam = HeaderIntArg(params, 1);
      SetColumn(header, index, &item);
      break;
    default:  // QORInitialize and QORSetMode do nothing
      break;
  }
  SetIntResult(result, answer);
  return S_OK;
}
