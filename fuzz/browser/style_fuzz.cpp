// Page text and sheets (outside input) through the style tree: gumbo's
// parse, the mirror made while parsing, linked and imported sheets served
// from the input, litehtml's cascade, then script-like changes and the
// cascade again. Checks: no crash, values read back for every element.
#include "platform/browser/dom.h"
#include "platform/browser/style_tree.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string g_sheet;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  using namespace plat::browser;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // file: URLs would read the machine's files; the input's sheets are served under qor:.
  std::string lower = bytes;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower.find("file:") != std::string::npos) return 0;
  // Before the first NUL: a sheet (the page's <style> and every linked or
  // imported sheet); after it: the page.
  const size_t cut = bytes.find('\0');
  g_sheet = bytes.substr(0, cut);
  const std::string page = cut == std::string::npos ? std::string() : bytes.substr(cut + 1);
  static const bool fetcher = [] {
    SetSchemeFetcher(u"qor", [](const std::u16string&, std::string& out, std::string& mime) {
      out = g_sheet;
      mime = "text/css";
      return true;
    });
    return true;
  }();
  (void)fetcher;
  (void)RewriteNamespacedSelectors(g_sheet);

  DocState doc;
  doc.url = u"qor://fuzz/page.htm";
  doc.root = new Node(&doc, Node::kDocument, u"");
  doc.parsing = true;
  ParseDocument(doc, DecodePage("<style>" + g_sheet + "</style>" + page, "text/html; charset=utf-8"));
  doc.parsing = false;
  std::vector<Node*> all;
  doc.root->Collect(u"*", all);
  for (Node* n : all) n->AddRef();  // removed ones stay readable
  static const char16_t* const kNames[] = {u"color", u"display", u"behavior", u"fontSize", u"-qor-big-z-order",
                                           u"RoundRectLineColor", u"margin-left"};
  std::u16string value;
  for (size_t i = 0; i < all.size() && i < 64; ++i)
    for (const char16_t* name : kNames) {
      const bool found = CascadedValue(doc, all[i], name, &value);
      Check(found || value.empty());
    }
  // Script-like changes, followed in place: values read after them equal
  // those of a tree made anew.
  if (all.size() > 3) {
    VARIANT v;
    SetText(&v, u"c x");
    all[2]->SetSlot(u"class", &v, false);
    VariantClear(&v);
    Node* moved = all.back();
    Node* into = all[1];
    if (!into->Contains(moved) && !moved->Contains(into)) (void)into->InsertBefore(moved, nullptr);
    if (all[3]->parent && !all[3]->Contains(all[1])) all[3]->parent->Remove(all[3]);
  }
  std::vector<std::u16string> followed, fresh;
  for (size_t i = 0; i < all.size() && i < 64; ++i)
    for (const char16_t* name : kNames) {
      (void)CascadedValue(doc, all[i], name, &value);
      followed.push_back(value);
    }
  SetHostStyleSheet(doc, u" ");
  for (size_t i = 0; i < all.size() && i < 64; ++i)
    for (const char16_t* name : kNames) {
      (void)CascadedValue(doc, all[i], name, &value);
      fresh.push_back(value);
    }
  Check(followed == fresh);
  for (Node* n : all) n->Release();
  doc.closed = true;
  doc.root->Release();
  return 0;
}
