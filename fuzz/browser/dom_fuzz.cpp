// Page bytes to a document tree (page text is outside input): decoding by
// the charset rule, gumbo's parse and the engine's tree walk, then the
// serializers, fragment parsing and the list of a web page's parts. No
// script runs: the state has no realm. Checks: no crash, parent links
// consistent, depth bounded.
#include "platform/browser/dom.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Walk(const plat::browser::Node* n, int depth) {
  Check(n->type != plat::browser::Node::kElement || depth <= plat::browser::kMaxDepth);
  for (const plat::browser::Node* k : n->kids) {
    Check(k->parent == n);
    Walk(k, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 18) return 0;
  using namespace plat::browser;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks the MIME charset, so each decoding path is reached.
  static const char* const kMimes[] = {"text/html",
                                       "text/html; charset=utf-8",
                                       "text/html; charset=utf-16",
                                       "text/html; charset=windows-1252",
                                       "text/html; charset=shift_jis",
                                       "text/html; charset=iso-2022-jp",
                                       "text/html; charset=windows-1251",
                                       "text/html; charset=euc-jp"};
  const std::string mime = size ? kMimes[data[0] & 7] : kMimes[0];
  DocState doc;
  doc.root = new Node(&doc, Node::kDocument, u"");
  doc.parsing = true;
  const std::u16string page = DecodePage(bytes, mime);
  ParseDocument(doc, page);
  Walk(doc.root, 0);
  // The parts a web page loads with it: bounded in number, all absolute.
  for (const std::u16string& part : PageParts(page, u"http://fuzz.test/dir/page.htm", 8)) Check(!part.empty());
  std::vector<std::u16string> frames;
  const std::vector<std::u16string> parts = PageParts(page, u"http://fuzz.test/", 8, &frames);
  Check(parts.size() <= 8);
  // The frames are some of the parts, in the same order.
  size_t at = 0;
  for (const std::u16string& frame : frames) {
    while (at < parts.size() && parts[at] != frame) ++at;
    Check(at < parts.size());
  }
  const std::u16string html = doc.root->InnerHtml();
  std::vector<Node*> all;
  doc.root->Collect(u"*", all);
  // Text of the first elements only: every element of a deep tree would make
  // the run quadratic in its depth (the root's text already walks it all).
  for (size_t i = 0; i < all.size() && i < 64; ++i) (void)all[i]->InnerText();
  // The serialization parses again as a fragment.
  std::vector<Node*> again = ParseFragment(doc, html);
  for (Node* n : again) {
    Walk(n, 1);
    n->Release();
  }
  doc.closed = true;
  doc.root->Release();
  return 0;
}
