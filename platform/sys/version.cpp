// Version information blocks: parse, build, query, and read from files.
#include <plat/module.h>
#include <plat/resource.h>
#include <plat/version.h>

#include <cstring>
#include <new>

namespace plat::ver {
namespace {
// Converts version blocks between their byte form and a tree of Node, and answers version queries
// on files and on blocks in memory. ParseBlock descends through ParseNode, while MakeBlock
// assembles a tree that BuildBlock writes out through BuildNode. The file functions copy the
// version resource out of a module loaded as data. VerQueryValueA parses the caller's block into a
// temporary tree, then works out the matching offsets again, so the pointers it returns lie in the
// caller's block and last as long as that does.
constexpr size_t kFixedSize = 52;
// The root has depth 0, so nine levels are accepted; the limit bounds the recursion on malformed
// input.
constexpr int kMaxDepth = 8;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x);
  v[at + 1] = static_cast<uint8_t>(x >> 8);
}
void Put32(uint8_t* p, uint32_t x) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(x >> (8 * i));
}
// Rounds up to a multiple of four: 38 becomes 40, and 40 stays.
size_t Align4(size_t x) { return (x + 3) & ~size_t{3}; }

// Parses one node at [at, at+avail) relative to base; valueAt receives the
// value's offset from base.
bool ParseNode(const uint8_t* base, size_t at, size_t avail, int depth, Node* out, size_t* length,
               std::vector<size_t>* valueOffsets) {
  if (depth > kMaxDepth || avail < 6) return false;
  const uint8_t* p = base + at;
  size_t len = Get16(p);
  size_t valueLen = Get16(p + 2);
  uint16_t type = Get16(p + 4);
  // The length covers header, key, value and children. It must fit into what the parent has left,
  // which keeps nested reads inside the parent.
  if (len < 6 || len > avail || type > 1) return false;
  size_t pos = 6;
  out->key.clear();
  for (;;) {
    if (pos + 2 > len) return false;
    char16_t c = static_cast<char16_t>(Get16(p + pos));
    pos += 2;
    if (c == 0) break;
    out->key.push_back(c);
  }
  // Alignment counts from the start of the block, not of the node, so the node's offset is added
  // before rounding and taken off again.
  pos = Align4(at + pos) - at;
  // Text values are counted in 16-bit characters, binary ones in bytes: a count of 5 means 10
  // bytes of text.
  size_t valueBytes = type == 1 ? valueLen * 2 : valueLen;
  if (pos > len || valueBytes > len - pos) {
    // A text value counted in characters that overshoots is cut to the node.
    if (pos > len) return false;
    if (type != 1) return false;
    // Rounded down to whole characters: a text count of 10 asks for 20 bytes, and with 13 left 12
    // are taken.
    valueBytes = (len - pos) & ~size_t{1};
  }
  out->type = type;
  if (valueOffsets) valueOffsets->push_back(at + pos);
  out->value.assign(p + pos, p + pos + valueBytes);
  pos = Align4(at + pos + valueBytes) - at;
  out->children.clear();
  // Fewer than six bytes cannot hold a header, so such a rest is passed over as padding.
  while (pos + 6 <= len) {
    Node child;
    size_t childLen = 0;
    // One bad child fails the whole parse. Children get no offset list, so only the outermost
    // value's offset can be recorded.
    if (!ParseNode(base, at + pos, len - pos, depth + 1, &child, &childLen, nullptr)) return false;
    out->children.push_back(std::move(child));
    // An accepted child is at least six bytes long, so the loop moves forward each time.
    pos = Align4(at + pos + childLen) - at;
  }
  *length = len;
  return true;
}

void BuildNode(const Node& n, std::vector<uint8_t>& out) {
  while (out.size() % 4) out.push_back(0);
  size_t start = out.size();
  // The header is reserved now and filled in at the end, because the length is known only once the
  // children are written.
  out.resize(start + 6);
  for (char16_t c : n.key) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  while (out.size() % 4) out.push_back(0);
  out.insert(out.end(), n.value.begin(), n.value.end());
  for (const Node& c : n.children) BuildNode(c, out);
  // Padding after a child is added when its next sibling starts, so it counts towards the parent's
  // length and not the child's.
  size_t len = out.size() - start;
  Put16(out, start, static_cast<uint16_t>(len));
  // The counterpart of the parser's rule: "ab" with its terminator is 6 bytes and is written as 3.
  Put16(out, start + 2, static_cast<uint16_t>(n.type == 1 ? n.value.size() / 2 : n.value.size()));
  Put16(out, start + 4, n.type);
}

// Widens byte by byte without decoding, which suits ASCII keys; string values go through FromUtf8
// instead.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// UTF-8 to UTF-16 (invalid bytes become U+FFFD).
std::u16string FromUtf8(const std::string& s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // These defaults stand for an unknown lead byte or a sequence cut off by the end of the text:
    // one replacement character, then decoding resumes at the next byte.
    uint32_t cp = 0xFFFD;
    size_t n = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3F);
      n = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      n = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      n = 4;
    }
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      cp -= 0x10000;
      // U+1F600 less 0x10000 is 0xF600, which gives the pair D83D DE00.
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp > 0xFFFF ? 0xFFFD : cp));
    }
    i += n;
  }
  return out;
}
}  // namespace

std::u16string Utf8ToUtf16(const std::string& text) { return FromUtf8(text); }

// Bytes after the root node's own length are ignored, so size may exceed the block.
bool ParseBlock(const uint8_t* data, size_t size, Node* root) {
  if (!data) return false;
  size_t len = 0;
  return ParseNode(data, 0, size, 0, root, &len, nullptr);
}

std::vector<uint8_t> BuildBlock(const Node& root) {
  std::vector<uint8_t> out;
  BuildNode(root, out);
  return out;
}

bool GetFixed(const Node& root, VS_FIXEDFILEINFO* f) {
  if (root.value.size() < kFixedSize || Get32(root.value.data()) != VS_FFI_SIGNATURE) return false;
  // The structure is accessed as 13 consecutive DWORDs, 52 bytes in all, so its fields must keep
  // the order of the block. SetFixed relies on the same layout.
  DWORD* fields = &f->dwSignature;
  for (size_t i = 0; i < 13; ++i) fields[i] = Get32(root.value.data() + 4 * i);
  return true;
}

void SetFixed(Node* root, const VS_FIXEDFILEINFO& f) {
  root->value.assign(kFixedSize, 0);
  const DWORD* fields = &f.dwSignature;
  for (size_t i = 0; i < 13; ++i) Put32(root->value.data() + 4 * i, fields[i]);
  // Binary type, so that BuildNode writes the value length as 52 bytes rather than 26 characters.
  root->type = 0;
}

std::vector<uint8_t> TextValue(const std::u16string& text, size_t spare) {
  std::vector<uint8_t> v;
  for (char16_t c : text) {
    v.push_back(static_cast<uint8_t>(c));
    v.push_back(static_cast<uint8_t>(c >> 8));
  }
  // One terminator plus the spare characters, all zero: "1.0" with a spare of 2 takes 6 + 6 = 12
  // bytes. ValueText stops at the first zero and so does not show the spare room.
  v.resize(v.size() + 2 * (1 + spare), 0);
  return v;
}

std::u16string ValueText(const Node& n) {
  std::u16string s;
  for (size_t i = 0; i + 1 < n.value.size(); i += 2) {
    char16_t c = static_cast<char16_t>(Get16(n.value.data() + i));
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

// The root carries the fixed data and two children: StringFileInfo with one table of strings, and
// VarFileInfo with the Translation value that VerQueryValueA looks up.
std::vector<uint8_t> MakeBlock(const VS_FIXEDFILEINFO& fixed, const std::string& tableKey,
                               const std::vector<StringEntry>& strings, size_t spare) {
  Node root;
  root.key = u"VS_VERSION_INFO";
  SetFixed(&root, fixed);
  Node sfi;
  sfi.key = u"StringFileInfo";
  sfi.type = 1;
  Node table;
  table.key = Wide(tableKey);
  table.type = 1;
  for (const StringEntry& e : strings) {
    Node s;
    s.key = Wide(e.key);
    s.type = 1;
    s.value = TextValue(FromUtf8(e.value), spare);
    table.children.push_back(std::move(s));
  }
  sfi.children.push_back(std::move(table));
  root.children.push_back(std::move(sfi));
  Node vfi;
  vfi.key = u"VarFileInfo";
  vfi.type = 1;
  Node var;
  var.key = u"Translation";
  var.type = 0;
  uint32_t lang = 0x0409, cp = 0x04B0;
  // An eight-character key is read as two hex halves: "040904B0" gives 0x0409 and 0x04B0, stored
  // as the bytes 09 04 B0 04. With a key of another length the defaults above stay.
  if (tableKey.size() == 8) {
    lang = static_cast<uint32_t>(std::strtoul(tableKey.substr(0, 4).c_str(), nullptr, 16));
    cp = static_cast<uint32_t>(std::strtoul(tableKey.substr(4).c_str(), nullptr, 16));
  }
  var.value.resize(4);
  Put32(var.value.data(), lang | (cp << 16));
  vfi.children.push_back(std::move(var));
  root.children.push_back(std::move(vfi));
  return BuildBlock(root);
}

}  // namespace plat::ver

namespace {
// The module stays loaded (its file open) only while the resource is copied:
// it is freed on every path, also when the copy runs out of memory.
bool ReadVersionResource(LPCSTR path, std::vector<uint8_t>* out) {
  HMODULE m = LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (!m) return false;
  struct Loaded {
    HMODULE m;
    ~Loaded() {
      // Kept across FreeLibrary, so the caller sees the error of a failed lookup and not one set
      // by the clean-up.
      DWORD err = GetLastError();
      FreeLibrary(m);
      SetLastError(err);
    }
  } loaded{m};
  HRSRC r = FindResourceExA(m, RT_VERSION, MAKEINTRESOURCEA(1), 0);
  if (!r) return false;
  const uint8_t* p = static_cast<const uint8_t*>(LockResource(LoadResource(m, r)));
  DWORD n = SizeofResource(m, r);
  if (!p) return false;
  // Copied because the resource's bytes belong to the module, which is freed on return.
  out->assign(p, p + n);
  return true;
}
}  // namespace

// An exhausted heap fails these with ERROR_NOT_ENOUGH_MEMORY, as on Windows;
// no exception leaves them.
DWORD GetFileVersionInfoSizeA(LPCSTR path, LPDWORD handle) {
  if (handle) *handle = 0;
  try {
    std::vector<uint8_t> block;
    if (!ReadVersionResource(path, &block)) return 0;
    return static_cast<DWORD>(block.size());
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

BOOL GetFileVersionInfoA(LPCSTR path, DWORD, DWORD len, LPVOID data) {
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    std::vector<uint8_t> block;
    if (!ReadVersionResource(path, &block)) return FALSE;
    // A buffer shorter than the block receives only its first len bytes, and the call still
    // succeeds.
    std::memcpy(data, block.data(), std::min<size_t>(len, block.size()));
    return TRUE;
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL VerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* value, UINT* len) {
  if (!block || !subBlock || !value || !len) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint8_t* b = static_cast<const uint8_t*>(block);
  // No size is passed in, so the block's own length word is used; the caller's memory must hold
  // that many bytes.
  size_t size = static_cast<size_t>(b[0] | (b[1] << 8));
  plat::ver::Node root;
  if (!plat::ver::ParseBlock(b, size, &root)) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return FALSE;
  }
  // The root's value lies right after its key, 4-aligned.
  size_t rootValue = (6 + 2 * (root.key.size() + 1) + 3) & ~size_t{3};
  if (std::strcmp(subBlock, "\\") == 0) {
    if (root.value.size() < 52) {
      SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
      return FALSE;
    }
    *value = const_cast<uint8_t*>(b + rootValue);
    *len = 52;
    return TRUE;
  }
  // The match is exact, and a path other than this one and the root ends in the not-found error
  // below.
  if (std::strcmp(subBlock, "\\VarFileInfo\\Translation") == 0) {
    // Walk the root's children in the block itself to find the value's address.
    size_t pos = (rootValue + root.value.size() + 3) & ~size_t{3};
    // The parser kept the children in block order, so pos advances in step with them. The rounding
    // here must stay the same as in ParseNode, or the offsets drift from the nodes.
    for (const plat::ver::Node& c : root.children) {
      size_t clen = static_cast<size_t>(b[pos] | (b[pos + 1] << 8));
      if (c.key == u"VarFileInfo") {
        size_t cpos = (pos + 6 + 2 * (c.key.size() + 1) + 3) & ~size_t{3};
        // Steps over the node's own value, if it has one, to reach its first child.
        cpos = (cpos + c.value.size() + 3) & ~size_t{3};
        for (const plat::ver::Node& v : c.children) {
          size_t vlen = static_cast<size_t>(b[cpos] | (b[cpos + 1] << 8));
          if (v.key == u"Translation") {
            *value = const_cast<uint8_t*>(b + ((cpos + 6 + 2 * (v.key.size() + 1) + 3) & ~size_t{3}));
            *len = static_cast<UINT>(v.value.size());
            return TRUE;
          }
          cpos = (cpos + vlen + 3) & ~size_t{3};
        }
      }
      pos = (pos + clen + 3) & ~size_t{3};
    }
  }
  SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
  return FALSE;
}
