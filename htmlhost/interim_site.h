// The site of a container's browser and its event sink: what the container
// tells the document engine (host flags and style, window.external, page
// message boxes, script errors) and what it does on the browser's events
// (document complete, window closing).
#pragma once
#include "core/sharedhandle.h"

#include <plat/ole.h>
#include <plat/types.h>

#include <string>

struct QORBASECONTAINER;

// Host flags (DOCHOSTUIFLAG) of a container with and without WB_ALLOWSQOR;
// SCROLL_NO is added when the creation flags allow no scroll bars.
constexpr DWORD kHostFlagsQor = 0x0C012094u;
constexpr DWORD kHostFlagsOther = 0x0C876096u;
constexpr DWORD kHostFlagScrollNo = 0x8u;
// Download-control values answered for the ambient DLCONTROL property.
constexpr LONG kDownloadControlQor = 0x44070;
constexpr LONG kDownloadControlOther = 0x42070;

// True for "qor:" addresses of the application's content and local content
// ("file:" addresses and plain paths); false for web addresses, "qor:"
// addresses that wrap one, and every other scheme.
bool IsQorOrLocalAddress(const std::u16string& url);

class InterimSite {
 public:
  InterimSite(const SharedHandle<QORBASECONTAINER>& container, DWORD flags);
  InterimSite(const InterimSite&) = delete;
  InterimSite& operator=(const InterimSite&) = delete;

  DWORD HostFlags() const { return hostFlags_; }
  // The container's window (null once the container is gone).
  HWND Window() const;
  // Host flags, the host style sheet and the element-behaviour namespaces.
  void GetHostInfo(DWORD* flags, std::u16string* styleSheet, std::u16string* namespaces) const;
  // window.external for a document of that address: the container's script
  // object with one reference, only for a WB_ALLOWSQOR container showing
  // "qor:" or local content; null otherwise.
  IDispatch* GetExternal(const std::u16string& documentUrl);
  // The container's script object (one reference), or null.
  IDispatch* ContainerObject();
  // A page's alert or confirm through the container's message box; the answer.
  int ShowMessage(const std::u16string& text, UINT type);
  // A script error the page did not handle: logged (message and address
  // enciphered) and, in a WB_ALLOWSQOR container whose page has no
  // "QOROnScriptError" function, reported as error 0x80000017 (not fatal).
  // True: the page's script keeps running.
  bool OnScriptError(LONG line, LONG character, const std::u16string& message, LONG code,
                     const std::u16string& url);
  // A top-level document finished loading (after its onload): the container
  // takes interface calls and the page's "QOROnContainerReady" runs, once
  // per load.
  void OnNavigateStarted();
  // A top-level document of that address exists and its script has not run
  // yet: a WB_ALLOWSQOR container showing "qor:" or local content gives it
  // the global vocabulary.
  void OnDocumentCreated(const std::u16string& url);
  void OnDocumentComplete();
  // A page that could not be loaded (logged).
  void OnNavigateError(const std::u16string& url);
  // The page asked to close its window: the container closes (posted).
  void OnWindowClosing();

  // Loads that reached QOROnContainerReady (tests).
  int ReadyCalls() const { return readyCalls_; }

 private:
  // Calls a function of the page's script with the arguments (in script
  // order); S_OK when it ran, DISP_E_UNKNOWNNAME when the page has none.
  HRESULT CallPageFunction(const WCHAR* name, VARIANT* args, UINT count, VARIANT* result);

  SharedHandle<QORBASECONTAINER> container_;
  DWORD flags_;
  DWORD hostFlags_;
  bool readyPending_ = false;
  int readyCalls_ = 0;
};
