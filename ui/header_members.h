// The members that page script calls on the header control's behaviour
// object (602000 to 602007): columns added, read and changed through the
// header window's item messages, and the sorted-column marks kept as
// properties of the header window.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>

constexpr DISPID kHeaderMemberFirst = 602000;
constexpr DISPID kHeaderMemberLast = 602007;

// Column texts read back by QORGetColumn hold at most this many characters.
constexpr int kHeaderColumnTextMax = 128;

// Sets "HEADER::SORTED" = column + 1 and "HEADER::SORTEDMODE" = mode on the
// header window; clear removes both. The header is repainted.
void HeaderSetSortMarks(HWND header, LONG column, LONG mode, bool clear);
// Reads a mark back; 0 when it is not set.
LONG HeaderSortMark(HWND header, const char* name);

// Answers one member call on the header window. DISP_E_MEMBERNOTFOUND for
// numbers outside the header's range or a call other than a method,
// DISP_E_BADPARAMCOUNT for a wrong number of arguments; otherwise S_OK with
// the member's result (an integer, or an array for QORGetColumn).
HRESULT HeaderMembersInvoke(HWND header, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result);
