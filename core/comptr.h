// COM pointers and the global interface table.
//
// Interfaces never cross threads as raw pointers: the owner registers them in
// the process's global interface table and passes the 32-bit cookie; the
// receiving thread fetches its own interface with the cookie. Every helper
// answers 0, null or false when there is no table, the cookie is unknown or
// revoked, or the interface is not supported.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>

// The browser-side interfaces fetched by cookie; their declarations belong to
// the browser library, so the getters answer them as IDispatch / IUnknown.
inline constexpr IID kIIDWebBrowserAutomation = {0xD30C1661, 0xCDAF, 0x11D0, {0x8A, 0x3E, 0x00, 0xC0, 0x4F, 0xC9, 0xE2, 0x6E}};
inline constexpr IID kIIDHTMLDocumentInterface = {0x3050F489, 0x98B5, 0x11CF, {0xBB, 0x82, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x0B}};

// The process-wide table pointer (null until start-up sets it). Setting keeps a
// reference; null clears it.
IGlobalInterfaceTable* QORGlobalInterfaceTable();
void QORSetGlobalInterfaceTable(IGlobalInterfaceTable* table);

// Table primitives.
DWORD GITRegisterUnknown(IUnknown* unknown);
IUnknown* GITGetUnknown(DWORD cookie);
BOOL RevokeGITCookie(DWORD cookie);

// Null gives 0; otherwise the object's IUnknown is registered; the cookie or 0.
DWORD GITRegisterInterface(IUnknown* anyInterface);
// The interface fetched by cookie (one reference for the caller) or null.
IDispatch* GITGetDispatch(DWORD cookie);
IDispatchEx* GITGetDispatchEx(DWORD cookie);
IDispatch* GITGetWebBrowser(DWORD cookie);
IUnknown* GITGetHTMLInterface(DWORD cookie);

// False when either is null; else whether both answer the same IUnknown.
BOOL ComIsSameObject(IUnknown* a, IUnknown* b);

// Interface slots: a pointer field that owns one reference (or is null).
// Stores the pointer without adding a reference; returns the slot.
IUnknown** ComPtrAttach(IUnknown** slot, IUnknown* pointer);
// Same object (ComIsSameObject): nothing changes and the held pointer is returned;
// otherwise the held one is released and the new one stored without a reference.
IUnknown* ComPtrAssign(IUnknown** slot, IUnknown* pointer);
// Releases and clears the slot; the result of Release, or 0 for an empty slot.
ULONG ComPtrRelease(IUnknown** slot);
// Releases and clears the slot and returns its address for an out parameter.
void** ComPtrReleaseForOutput(IUnknown** slot);

// Typed forms of the slot helpers.
template <class I>
I** ComPtrAttach(I** slot, I* pointer) {
  *slot = pointer;
  return slot;
}
template <class I>
I* ComPtrAssign(I** slot, I* pointer) {
  return static_cast<I*>(ComPtrAssign(reinterpret_cast<IUnknown**>(slot), static_cast<IUnknown*>(pointer)));
}
template <class I>
ULONG ComPtrRelease(I** slot) {
  return ComPtrRelease(reinterpret_cast<IUnknown**>(slot));
}
template <class I>
void** ComPtrReleaseForOutput(I** slot) {
  return ComPtrReleaseForOutput(reinterpret_cast<IUnknown**>(slot));
}
