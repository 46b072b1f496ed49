// OLE drag and drop within the process: data objects, drag sources and drop
// targets, DoDragDrop as a modal loop on the synthetic mouse and keyboard,
// and the DROPFILES file lists of CF_HDROP in global blocks.
//
// Differs from Windows: drops of other programs come from the X display
// (files of a URI list as a CF_HDROP list of UTF-16 names, text as CF_TEXT
// of UTF-8 bytes; the target's calls run on its window's thread), and the
// testing hooks (plat/testing/dragdrop.h) play them too; a drag started here
// that goes over no window of this process is offered to the X window there
// (its files as local file URIs, else its text) and dropped there when that
// window takes it. Drop targets are registered per window of this
// process; a drag that ends over no registered target, or over one that
// chose DROPEFFECT_NONE, is cancelled. Registered clipboard formats are
// process-wide names without a clipboard behind them.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

#include <cstddef>
#include <string>
#include <vector>

#ifndef CF_TEXT
#define CF_TEXT 1u
#endif
#define CF_HDROP 15u

#define DATADIR_GET 1u
#define DATADIR_SET 2u

#define DROPEFFECT_NONE 0u
#define DROPEFFECT_COPY 1u
#define DROPEFFECT_MOVE 2u
#define DROPEFFECT_LINK 4u

#ifndef MK_SHIFT
#define MK_SHIFT 0x0004u
#endif
#ifndef MK_CONTROL
#define MK_CONTROL 0x0008u
#endif
#ifndef MK_MBUTTON
#define MK_MBUTTON 0x0010u
#endif
#ifndef VK_MBUTTON
#define VK_MBUTTON 0x04
#endif

#define DRAGDROP_S_DROP QORHS_HR(0x00040100u)
#define DRAGDROP_S_CANCEL QORHS_HR(0x00040101u)
#define DRAGDROP_S_USEDEFAULTCURSORS QORHS_HR(0x00040102u)
#define DRAGDROP_E_NOTREGISTERED QORHS_HR(0x80040100u)
#define DRAGDROP_E_ALREADYREGISTERED QORHS_HR(0x80040101u)
#define DRAGDROP_E_INVALIDHWND QORHS_HR(0x80040102u)
#define DV_E_FORMATETC QORHS_HR(0x80040064u)
#define OLE_E_ADVISENOTSUPPORTED QORHS_HR(0x80040003u)

inline constexpr IID IID_IEnumFORMATETC = {0x00000103, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDropSource = {0x00000121, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDropTarget = {0x00000122, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

struct POINTL {
  LONG x;
  LONG y;
};

struct IAdviseSink;
struct IEnumSTATDATA;

struct IEnumFORMATETC : IUnknown {
  virtual HRESULT Next(ULONG count, FORMATETC* formats, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumFORMATETC** copy) = 0;

 protected:
  ~IEnumFORMATETC() = default;
};

struct IDataObject : IUnknown {
  virtual HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT QueryGetData(FORMATETC* format) = 0;
  virtual HRESULT GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) = 0;
  virtual HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) = 0;
  virtual HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) = 0;
  virtual HRESULT DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) = 0;
  virtual HRESULT DUnadvise(DWORD connection) = 0;
  virtual HRESULT EnumDAdvise(IEnumSTATDATA** advises) = 0;

 protected:
  ~IDataObject() = default;
};

struct IDropSource : IUnknown {
  virtual HRESULT QueryContinueDrag(BOOL escapePressed, DWORD keyState) = 0;
  virtual HRESULT GiveFeedback(DWORD effect) = 0;

 protected:
  ~IDropSource() = default;
};

struct IDropTarget : IUnknown {
  virtual HRESULT DragEnter(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) = 0;
  virtual HRESULT DragOver(DWORD keyState, POINTL point, DWORD* effect) = 0;
  virtual HRESULT DragLeave() = 0;
  virtual HRESULT Drop(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) = 0;

 protected:
  ~IDropTarget() = default;
};

// The header of a CF_HDROP block: the file list starts pFiles bytes into the
// block and is a run of zero-terminated names ended by an empty one (ANSI
// bytes, or UTF-16 when fWide is set). 20 bytes.
struct DROPFILES {
  DWORD pFiles;
  POINT pt;
  BOOL fNC;
  BOOL fWide;
};
static_assert(sizeof(DROPFILES) == 20);
using HDROP = HGLOBAL;

// Registers the window's drop target (one reference kept until
// RevokeDragDrop or the window's destruction, which revokes it). DRAGDROP_E_INVALIDHWND for a handle that is not a window
// of this process, E_INVALIDARG for a null target,
// DRAGDROP_E_ALREADYREGISTERED when the window has one.
HRESULT RegisterDragDrop(HWND hwnd, IDropTarget* target);
// DRAGDROP_E_NOTREGISTERED when the window has none.
HRESULT RevokeDragDrop(HWND hwnd);

// Runs a drag until the source ends it. Each turn reads the synthetic key
// and button state (GetKeyState) and asks the source's QueryContinueDrag;
// while it answers S_OK the target is the registered drop target of the
// window under the cursor (WindowFromPoint) or of its nearest ancestor,
// told DragEnter, DragOver (when the cursor or the key state changed) and
// DragLeave as the cursor crosses windows (each call made on the thread of
// the target's window, as an apartment call), and the source gets
// GiveFeedback with the target's effect (limited to okEffects). Mouse and
// key messages of the thread are consumed by the loop, others dispatched;
// without input the loop waits for the thread's messages up to 50 ms.
// Answers DRAGDROP_S_DROP with *effect from the target's Drop, or
// DRAGDROP_S_CANCEL (DROPEFFECT_NONE) when the source cancels, no target is
// under the cursor at the drop or the target's effect is DROPEFFECT_NONE;
// over no window of this process the display's window there is the target
// (its effect what it said it takes, the drop waited for up to 10 s);
// E_INVALIDARG for a null argument; a failure of the source ends the drag
// with that code. A WM_QUIT met in the loop is posted again and cancels.
HRESULT DoDragDrop(IDataObject* data, IDropSource* source, DWORD okEffects, DWORD* effect);

// Frees the medium: through pUnkForRelease when set, else the global block
// or the stream.
void ReleaseStgMedium(STGMEDIUM* medium);

// index 0xFFFFFFFF: the number of files. Otherwise the length of the
// index-th name (without the terminator) when buffer is null, or the name
// copied (cut to size - 1 bytes and terminated) and the bytes copied. 0 for
// a block that is not a well-formed DROPFILES list (plat::ParseDropFiles) or
// an index past the end.
UINT DragQueryFileA(HDROP drop, UINT index, char* buffer, UINT size);

// A format number for the name, the same for the same name (without case)
// in this process, from 0xC000 up; 0 for a null or empty name.
UINT RegisterClipboardFormatA(const char* name);

namespace plat {
// Reads a DROPFILES block of size bytes: the header must fit, the list must
// start at or after it and inside the block, and every name and the closing
// empty name must end inside the block (UTF-16 names are read in 2-byte
// units from an even offset and handed over as UTF-8). False for any
// violation, with *files left empty.
bool ParseDropFiles(const void* block, size_t size, std::vector<std::string>* files);
// A DROPFILES block of ANSI (or, wide set, UTF-16 from UTF-8) names with the
// given point and non-client flag.
std::string MakeDropFiles(const std::vector<std::string>& files, POINT at, bool nonClient, bool wide);
}  // namespace plat
