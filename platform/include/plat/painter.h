// Rendering behaviours: the painter face an element behaviour offers the
// document engine, and the paint site through which it asks for repaints.
//
// Our own declarations: each interface carries the methods callers use; the
// interface ids are the ones hosts compare against.
#pragma once
#include <plat/gdi.h>
#include <plat/ole.h>

inline constexpr IID IID_IHTMLPainter = {0x3050F6A6, 0x98B5, 0x11CF, {0xBB, 0x82, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x0B}};
inline constexpr IID IID_IHTMLPainterOverlay = {
    0x3050F7E3, 0x98B5, 0x11CF, {0xBB, 0x82, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x0B}};
inline constexpr IID IID_IHTMLPaintSite = {0x3050F6A7, 0x98B5, 0x11CF, {0xBB, 0x82, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x0B}};

// Painter flags.
inline constexpr LONG HTMLPAINTER_OPAQUE = 0x000001;
inline constexpr LONG HTMLPAINTER_TRANSPARENT = 0x000002;
inline constexpr LONG HTMLPAINTER_ALPHA = 0x000004;
inline constexpr LONG HTMLPAINTER_COMPLEX = 0x000008;
inline constexpr LONG HTMLPAINTER_OVERLAY = 0x000010;
inline constexpr LONG HTMLPAINTER_HITTEST = 0x000020;
inline constexpr LONG HTMLPAINTER_SURFACE = 0x000100;
inline constexpr LONG HTMLPAINTER_3DSURFACE = 0x000200;
inline constexpr LONG HTMLPAINTER_NOBAND = 0x000400;
inline constexpr LONG HTMLPAINTER_NODC = 0x001000;
inline constexpr LONG HTMLPAINTER_NOPHYSICALCLIP = 0x002000;
inline constexpr LONG HTMLPAINTER_NOSAVEDC = 0x004000;
inline constexpr LONG HTMLPAINTER_SUPPORTS_XFORM = 0x008000;
inline constexpr LONG HTMLPAINTER_EXPAND = 0x010000;
inline constexpr LONG HTMLPAINTER_NOSCROLLBITS = 0x020000;

// Painter z-orders.
inline constexpr LONG HTMLPAINT_ZORDER_NONE = 0;
inline constexpr LONG HTMLPAINT_ZORDER_REPLACE_ALL = 1;
inline constexpr LONG HTMLPAINT_ZORDER_REPLACE_CONTENT = 2;
inline constexpr LONG HTMLPAINT_ZORDER_REPLACE_BACKGROUND = 3;
inline constexpr LONG HTMLPAINT_ZORDER_BELOW_CONTENT = 4;
inline constexpr LONG HTMLPAINT_ZORDER_BELOW_FLOW = 5;
inline constexpr LONG HTMLPAINT_ZORDER_ABOVE_FLOW = 6;
inline constexpr LONG HTMLPAINT_ZORDER_ABOVE_CONTENT = 7;
inline constexpr LONG HTMLPAINT_ZORDER_WINDOW_TOP = 8;

// How a painter paints: flags, z-order, the draw object it wants (none
// here) and how far its painting reaches beyond the element on each side.
struct HTML_PAINTER_INFO {
  LONG lFlags;
  LONG lZOrder;
  IID iidDrawObject;
  RECT rcExpand;
};

// A rendering behaviour's painter.
struct IHTMLPainter : IUnknown {
  // Paints the element whose box is bounds (device coordinates) within the
  // update rectangle.
  virtual HRESULT Draw(RECT bounds, RECT update, LONG drawFlags, HDC dc, void* drawObject) = 0;
  virtual HRESULT OnResize(SIZE size) = 0;
  virtual HRESULT GetPainterInfo(HTML_PAINTER_INFO* info) = 0;
  // A point in element coordinates.
  virtual HRESULT HitTestPoint(POINT point, BOOL* hit, LONG* partId) = 0;

 protected:
  ~IHTMLPainter() = default;
};

// The face of a painter whose information has HTMLPAINTER_OVERLAY: the
// engine tells it where its element is (device coordinates of the view)
// whenever that changes, as when the page scrolls.
struct IHTMLPainterOverlay : IUnknown {
  virtual HRESULT OnMove(RECT device) = 0;

 protected:
  ~IHTMLPainterOverlay() = default;
};

// What a painter asks of the engine.
struct IHTMLPaintSite : IUnknown {
  // GetPainterInfo is asked again before the next paint.
  virtual HRESULT InvalidatePainterInfo() = 0;
  // A rectangle in element coordinates, or null for the whole element.
  virtual HRESULT InvalidateRect(RECT* rect) = 0;
  virtual HRESULT InvalidateRegion(HRGN region) = 0;

 protected:
  ~IHTMLPaintSite() = default;
};
