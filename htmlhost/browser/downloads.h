// Downloads into files that page script chooses: a URL moniker is bound with
// a CQORBindStatusCallback that asks the container's page for the target file
// when the data begins ("QOROnBeginDownloadFile"), writes the data there,
// reports progress at most every 250 ms ("QOROnDownloadingFile"), the end
// ("QOROnEndDownloadFile") and a stop with its reason
// ("QOROnCancelDownloadFile"). Script sees a download as a handle object of
// kind 27: the last of its handles going away releases the callback, and its
// Cancel aborts the binding.
#pragma once
#include "core/sharedhandle.h"

#include <plat/types.h>

#include <string>

struct QORBASECONTAINER;
struct IBindStatusCallback;
struct IUnknown;

// Reasons of "QOROnCancelDownloadFile".
constexpr LONG kDownloadDeclined = 1;          // script gave no target path
constexpr LONG kDownloadNoAddress = 106;       // the begin notification named no URL
constexpr LONG kDownloadCancelled = 307;       // the container went away, or Cancel
constexpr LONG kDownloadCannotCreate = 601;    // the target could not be opened
constexpr LONG kDownloadCannotWrite = 604;     // writing failed, or the target is a virtual file

// Starts downloading the URL for the container (whose page receives the
// events): on the calling thread, whose messages must then be pumped, or on a
// thread of its own with its own message loop. 1 when the bind (or the thread)
// started, 0 when the moniker, the bind context or the bind could not be made.
LONG StartDownloadFileAsync(BOOL ownThread, const SharedHandle<QORBASECONTAINER>& container, const WCHAR* url);

// The container object's download service: the URL text (ANSI) downloaded on
// the calling container thread; true when the bind started.
bool DownloadFileAsyncService(const SharedHandle<QORBASECONTAINER>& container, const std::string& url);

// A bind status callback for the container, one reference; with quit set its
// OnStopBinding ends the calling thread's message loop.
IBindStatusCallback* NewDownloadCallback(const SharedHandle<QORBASECONTAINER>& container, BOOL quit);

// The file name that a Content-Disposition value offers in its "filename"
// field (quoted or not), unescaped and made safe: only the part after the
// last '/' or '\', without a drive prefix, control characters or
// surrounding quotes and blanks, at most 259 characters; empty when none is
// left or the name is "." or "..".
std::string DownloadNameFromDisposition(const std::string& value);

// What the page is told about a download: the URL (unescaped and
// normalised), the location and the file name. With a name from the header
// the location is the URL's scheme, host and path; without one the name is
// the URL's last part and the location the URL up to its last slash.
struct DownloadNaming {
  std::string url;
  std::string location;
  std::string name;
};
DownloadNaming NameDownload(const WCHAR* statusText, const std::string& disposition);

// Download callbacks that script handles still hold (tests, diagnostics).
LONG DownloadHandleCount();

// ---- images of element behaviours ----
// Each container has one queue of image requests, worked off one after
// another by the container's image thread (started when a request is queued
// and none runs; it ends when the queue is empty or the container is gone).
// A URL loses a leading "qor:" (any case) and is downloaded into the
// Internet cache. When that succeeds and the request names a behaviour, the
// behaviour layer's hook is given the behaviour and the cache file (it takes
// the file as the behaviour's image, drops its draw cache and asks for a
// redraw), and CMSG_REDRAWBEHAVIOR is posted to the container window with the
// behaviour (one reference the receiver releases) as lParam. A failed
// download leaves the behaviour unchanged.
using BehaviorImageArrived = void (*)(IUnknown* behavior, const char* cacheFile);
// Installs the hook (null: none); answers the previous one.
BehaviorImageArrived SetBehaviorImageArrived(BehaviorImageArrived hook);
// Queues a request (the behaviour may be null; a reference is taken); false
// when the container is not usable or its image thread cannot start.
bool QueueBehaviorImage(const SharedHandle<QORBASECONTAINER>& container, const char* url, IUnknown* behavior);
// Whether the container's image thread is running.
bool BehaviorImageThreadRunning(const SharedHandle<QORBASECONTAINER>& container);
