// The browser a container drives: the document engine of the platform behind
// the few operations the container needs. Its events and site questions go
// to the container's InterimSite.
#pragma once
#include <plat/ole.h>

#include <functional>
#include <memory>
#include <string>

class InterimSite;

class InterimBrowser {
 public:
  // A browser for the site, on the calling thread; null when none can be made.
  static std::unique_ptr<InterimBrowser> Create(InterimSite* site);
  virtual ~InterimBrowser() = default;
  // Loads the address (script runs, onload, then the site's document-complete
  // event). False when the address cannot be loaded.
  virtual bool Navigate(const std::u16string& url) = 0;
  // The current document and its script window, one reference each, or null.
  virtual IDispatchEx* Document() = 0;
  virtual IDispatchEx* ScriptWindow() = 0;
  // The document's script global object (document.Script), one reference, or null.
  virtual IDispatchEx* ScriptObject() = 0;
  virtual std::u16string LocationUrl() const = 0;
  // Unloads the document; no event reaches the site afterwards.
  virtual void Close() = 0;
};

// Replaces the browser that Create makes for new containers (tests give
// containers browsers of their own this way); an empty function restores the
// document engine.
using InterimBrowserFactory = std::function<std::unique_ptr<InterimBrowser>(InterimSite* site)>;
void InterimBrowserSetFactory(InterimBrowserFactory factory);
