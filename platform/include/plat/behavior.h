// Element behaviours as the document engine offers them to their host: the
// behaviour object, its site, and the site's object-model face through which
// a behaviour registers, creates and fires its own events.
//
// Our own declarations: each interface carries the methods callers use; the
// interface ids are the ones hosts compare against. Event objects travel as
// IDispatch (the engine's event objects answer by member name).
#pragma once
#include <plat/ole.h>
#include <plat/painter.h>
#include <plat/webbrowser.h>

inline constexpr IID IID_IElementBehavior = {0x3050F425, 0x98B5, 0x11CF, {0xBB, 0x82, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x0B}};
inline constexpr IID IID_IElementBehaviorSite = {0x3050F427, 0x98B5, 0x11CF, {0xBB, 0x82, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x0B}};
inline constexpr IID IID_IElementBehaviorSiteOM = {0x3050F489, 0x98B5, 0x11CF, {0xBB, 0x82, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x0B}};

struct IElementBehaviorSite;

// A behaviour attached to an element. A behaviour that belongs to a host
// window also answers IOleWindow with that window.
struct IElementBehavior : IUnknown {
  virtual HRESULT Init(IElementBehaviorSite* site) = 0;
  virtual HRESULT Notify(LONG event, VARIANT* value) = 0;
  virtual HRESULT Detach() = 0;

 protected:
  ~IElementBehavior() = default;
};

// The site of one behaviour on one element.
struct IElementBehaviorSite : IUnknown {
  // The element (one reference).
  virtual HRESULT GetElement(IHTMLElement** element) = 0;
  virtual HRESULT RegisterNotification(LONG event) = 0;

 protected:
  ~IElementBehaviorSite() = default;
};

// The object-model face of a behaviour site.
struct IElementBehaviorSiteOM : IUnknown {
  // Registers an event of the behaviour (flag 1: it bubbles); its cookie.
  virtual HRESULT RegisterEvent(const WCHAR* name, LONG flags, LONG* cookie) = 0;
  // The cookie of a registered event; a failure when the name is not registered.
  virtual HRESULT GetEventCookie(const WCHAR* name, LONG* cookie) = 0;
  // Fires a registered event to the page's handlers of the element.
  virtual HRESULT FireEvent(LONG cookie, IDispatch* eventObject) = 0;
  // A new event object (one reference).
  virtual HRESULT CreateEventObject(IDispatch** eventObject) = 0;
  virtual HRESULT RegisterName(const WCHAR* name) = 0;
  virtual HRESULT RegisterUrn(const WCHAR* urn) = 0;

 protected:
  ~IElementBehaviorSiteOM() = default;
};

// Behaviours that take part in form submission: asked for their submit data
// when their form is submitted.
inline constexpr IID IID_IElementBehaviorSubmit = {0x3050F646, 0x98B5, 0x11CF, {0xBB, 0x82, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x0B}};
struct IHTMLSubmitData;
struct IElementBehaviorSubmit : IUnknown {
  virtual HRESULT GetSubmitInfo(IHTMLSubmitData* submitData) = 0;
  virtual HRESULT Reset() = 0;
};

inline constexpr IID IID_IElementBehaviorFactory = {0x3050F429, 0x98B5, 0x11CF, {0xBB, 0x82, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x0B}};

// Creates the behaviour an element names in its style (one per name and element).
struct IElementBehaviorFactory : IUnknown {
  virtual HRESULT FindBehavior(const WCHAR* name, const WCHAR* url, IElementBehaviorSite* site,
                               IElementBehavior** behavior) = 0;

 protected:
  ~IElementBehaviorFactory() = default;
};

