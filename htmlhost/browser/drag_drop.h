// Drag and drop between page script and OLE: a behaviour element starts a
// drag that script describes ("QOROnDragStart") and steers (CDropSource in
// browser_small_ops.h); a container's drop target reports entering, moving,
// leaving and dropping to its page, naming the element under the cursor.
#pragma once
#include "core/sharedhandle.h"
#include <plat/dragdrop.h>
#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

#include <string>
#include <vector>

struct QORBASECONTAINER;
struct JSARRAY;

// Drag kinds, shared by the source, the data object and the target.
constexpr DWORD kDragKindFiles = 1;  // CF_HDROP
constexpr DWORD kDragKindOwn = 2;    // the container's own format
constexpr DWORD kDragKindText = 4;   // CF_TEXT
constexpr DWORD kDragKindsAll = kDragKindFiles | kDragKindOwn | kDragKindText;

// Script calls of drag and drop are made with these call flags.
constexpr DWORD kDragCallFlags = 0x40;

// The container's own format, registered under a private name so that it
// travels between the containers of this process; and the file-descriptor
// format that names the virtual file of such data.
UINT QORDragOwnFormat();
UINT QORDragFileDescriptorFormat();

// What a "QOROnDragStart" answer asks to drag: "kind, effects, data" where
// kind and effects are decimal fields (trimmed, unquoted; commas inside
// double quotes do not split). Kind 1: the data is a comma-separated list of
// paths, each trimmed and unquoted, packed as a double-zero-terminated list
// (empty paths are left out: they would end the list early). Kind 2: "text
// <name>", the text before the last "<" and the virtual file name up to the
// following ">". Other kinds: the rest as it is.
struct DragStartRequest {
  DWORD kind = 0;
  DWORD effects = 0;
  std::string data;         // the bytes to drag (the file list for kind 1)
  std::string virtualName;  // kind 2 only
  bool hasVirtualName = false;
};
DragStartRequest ParseDragStartAnswer(const std::string& answer);

// One FORMATETC of TYMED_HGLOBAL and DVASPECT_CONTENT.
FORMATETC DragFormat(UINT format);

// The data of a drag: a text, a file list or the container's own data, and
// an optional virtual file name. Counted (starts at 1).
class CDataObject final : public IDataObject {
 public:
  // Copies the name (may be null) and size bytes of data.
  CDataObject(const char* virtualName, const void* data, size_t size, DWORD kind);
  CDataObject(const CDataObject&) = delete;
  CDataObject& operator=(const CDataObject&) = delete;

  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override;
  HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) override;
  HRESULT QueryGetData(FORMATETC* format) override;
  HRESULT GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) override;
  HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) override;
  // DATADIR_GET lists the formats the object really holds.
  HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) override;
  HRESULT DAdvise(FORMATETC* format, DWORD flags, IAdviseSink* sink, DWORD* connection) override;
  HRESULT DUnadvise(DWORD connection) override;
  HRESULT EnumDAdvise(IEnumSTATDATA** advises) override;

  // The formats QueryGetData accepts, in order.
  std::vector<UINT> Formats() const;

 private:
  ~CDataObject() = default;
  LONG refs_ = 1;
  std::string virtualName_;
  bool hasVirtualName_ = false;
  std::string data_;
  DWORD kind_ = 0;
};

// An enumerator over copies of the formats (target devices copied too).
HRESULT CreateEnumFormatEtc(UINT count, const FORMATETC* formats, IEnumFORMATETC** out);

// The drop target of a container window: accepts every kind and reports to
// the container's page. Counted (starts at 1).
class CDropTarget final : public IDropTarget {
 public:
  explicit CDropTarget(HWND window);
  CDropTarget(const CDropTarget&) = delete;
  CDropTarget& operator=(const CDropTarget&) = delete;

  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT DragEnter(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) override;
  HRESULT DragOver(DWORD keyState, POINTL point, DWORD* effect) override;
  HRESULT DragLeave() override;
  HRESULT Drop(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) override;

  // The kind the data offers first among files, own data and text, limited
  // to the accepted kinds; 0 for none.
  DWORD SelectDropEffect(IDataObject* data);
  DWORD Kind() const { return kind_; }

 private:
  ~CDropTarget() = default;
  // Calls the event with the element under the cursor, the kind, the key
  // state and the effect; the answer (a number) becomes the effect.
  void Report(const WCHAR* name, DWORD keyState, DWORD* effect);
  HWND window_;
  LONG refs_ = 1;
  DWORD kind_ = 0;
  DWORD accepted_ = 0xFFFFFFFFu;
};

// Calls a drag event on the page of the container (call flags
// kDragCallFlags); result may be null. QORAPC code of the call.
LONG DragDropCall(const SharedHandle<QORBASECONTAINER>& container, const WCHAR* name, JSARRAY* args,
                  VARIANT* result);
// True when the window under the cursor belongs to the process of the
// application's main window (this process when there is none).
bool DragCursorOverThisProcess();

// The innermost element at a point of a document, descending into frames
// and inline frames (one reference; null for none). When the document does
// not answer elementFromPoint, its body stands for the element.
IDispatch* WalkDocumentFrames(IDispatch* document, LONG x, LONG y);
// The element under the cursor in the window's browser (one reference; null
// without a visible "Shell Embedding" child or document).
IDispatch* ElementFromCursor(HWND window);
IDispatch* DragDropElementFromPoint(HWND window);

// Runs one drag of the element from start to end; the number and the text
// go to script unchanged. Answers DoDragDrop's result (S_FALSE when no drag
// started).
HRESULT BehaviorStartDragDrop(HWND window, IUnknown* element, LONG number, const char* text);
