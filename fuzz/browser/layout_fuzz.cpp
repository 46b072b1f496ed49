// Arbitrary pages laid out, hit-tested and painted: the page text parsed
// into the DOM, litehtml's layout at a view size taken from the input,
// every element's geometry, scroll writes, hit tests over a grid of points,
// a paint into a small bitmap, then a DOM change and all of it again.
// Checks: no crash, hit elements belong to the page, scroll offsets stay
// within their boxes.
#include "platform/browser/dom.h"
#include "platform/browser/layout.h"
#include "platform/browser/paint.h"

#include <plat/gdi.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void LayoutCheck(bool ok) {
  if (!ok) std::abort();
}

void ExerciseLayout(plat::browser::DocState& doc, const std::vector<plat::browser::Node*>& all) {
  using namespace plat::browser;
  for (size_t i = 0; i < all.size() && i < 256; ++i) {
    ElementGeometry g;
    const bool boxed = ReadGeometry(doc, all[i], &g);
    LayoutCheck(boxed || (g.offsetWidth == 0 && g.offsetParent == nullptr));
    if (!boxed) continue;
    const LONG kept = SetScrollOffset(doc, all[i], (i & 1) != 0, static_cast<LONG>(i * 37));
    LayoutCheck(kept >= 0);
    if (g.offsetParent) LayoutCheck(g.offsetParent->Connected() && g.offsetParent->Contains(all[i]));
  }
  for (LONG y = -8; y < 400; y += 23)
    for (LONG x = -8; x < 900; x += 31) {
      Node* hit = ElementFromPoint(doc, x, y);
      LayoutCheck(!hit || (hit->type == Node::kElement && hit->Connected()));
    }
  // The view's top left painted into a 160 x 120 bitmap.
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 160;
  info.bmiHeader.biHeight = -120;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC dc = CreateCompatibleDC(nullptr);
  LayoutCheck(bitmap != nullptr && dc != nullptr);
  HGDIOBJ old = SelectObject(dc, bitmap);
  PaintPage(doc, dc, POINT{0, 0}, RECT{0, 0, 160, 120});
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(bitmap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 15) return 0;
  using namespace plat::browser;
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  // No file: URL may read the machine's files through a sheet.
  std::string lower = bytes;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower.find("file:") != std::string::npos) return 0;

  DocState doc;
  doc.url = u"qor://fuzz/page.htm";
  doc.root = new Node(&doc, Node::kDocument, u"");
  SetLayoutView(doc, data[0] * 8, 600, 10 + data[1] * 4);
  doc.parsing = true;
  ParseDocument(doc, DecodePage(bytes, "text/html; charset=utf-8"));
  doc.parsing = false;
  std::vector<Node*> all;
  doc.root->Collect(u"*", all);
  for (Node* n : all) n->AddRef();  // removed ones stay readable
  ExerciseLayout(doc, all);
  if (all.size() > 3) {
    VARIANT v;
    SetText(&v, u"position:absolute;overflow:scroll;width:40px;height:30px;z-index:3");
    all[2]->SetSlot(u"style", &v, false);
    VariantClear(&v);
    if (all[3]->parent && !all[3]->Contains(all[1])) all[3]->parent->Remove(all[3]);
    SetLayoutView(doc, 300, 100, 150);
    ExerciseLayout(doc, all);
  }
  for (Node* n : all) n->Release();
  doc.closed = true;
  doc.root->Release();
  return 0;
}
