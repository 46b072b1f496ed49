// The loader pre-processor and its text routines.
#include "startup/textview.h"
#include "core/pathurl.h"
#include "package/vfstable.h"
#include "package/vfsfile.h"
#include "package/vfs.h"
#include "startup/preproc.h"

#include "core/file.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/proplist.h"
#include "core/text.h"
#include "core/textenc.h"
#include "core/vars.h"
#include "startup/dict.h"
#include "startup/protocol.h"
#include "startup/settings.h"

#include <plat/heap.h>
#include <plat/urlmon.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <plat/crt.h>
#include <vector>

namespace {

using qorhs::startup_text::IsBlank;
using qorhs::startup_text::Trim;

// Turns a loader file or a given text into the text to be served. ExpandLoaderDirectives gets the
// bytes, brings marked text to UTF-8, replaces directives, import lines and the initialize tag,
// then expands tokens and variables and calls the installed prepare step. ExpandImports calls it
// again for inline or recursive imports, and t_chain records the files in progress on the thread
// so that a cycle is noticed. The remaining functions are text, MIME type and virtual file
// helpers, some of which the pre-processor uses itself.
constexpr size_t kMaxOptions = 260;
constexpr size_t kMaxImportPath = 2048;
// Compared with the size of t_chain: with 32 files in progress, the next one is refused.
constexpr size_t kMaxNesting = 32;

std::atomic<PrepareLoaderTextProc> g_prepare{nullptr};
// Files being pre-processed on this thread (normalised): an inline import of
// one of them would never end.
thread_local std::vector<std::string> t_chain;

// Used as a printf format whose %s takes the attributes written in the tag, so a literal percent
// sign added here must be doubled.
const char kInitializeHeader[] =
    "<meta http-equiv=\"X-UA-Compatible\" content=\"IE=EmulateIE9; IE=EmulateIE8; IE=EmulateIE7;\"><script "
    "language=\"javascript\" type=\"text/javascript\" id=\"QORInitialize\" style=\"behavior: url( #default#QORBase )\" "
    "src=\"qor:/QORHSCore.js\" %s></script>\r\n";

// Bytes from 0x80 up count as word characters, so a directive that touches a non-ASCII UTF-8
// letter is taken as part of a word.
bool IsIdent(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The size test comes first because a string_view need not end in a zero, and the comparison must
// not run past it.
bool StartsNoCase(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && _strnicmp(s.data(), p.data(), p.size()) == 0;
}

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = AsciiLower(c);
  return r;
}

size_t FindNoCase(const std::string& text, std::string_view needle, size_t from) {
  if (needle.empty() || text.size() < needle.size()) return std::string::npos;
  for (size_t i = from; i + needle.size() <= text.size(); ++i)
    if (_strnicmp(text.data() + i, needle.data(), needle.size()) == 0) return i;
  return std::string::npos;
}

// A dot in front of the last separator belongs to a folder, so "a.b/file" has no extension, while
// "X.HTM" gives "htm".
std::string ExtensionOf(const char* path) {
  if (!path) return std::string();
  const char* dot = std::strrchr(path, '.');
  const char* sep = std::max(std::strrchr(path, '\\'), std::strrchr(path, '/'));
  if (!dot || (sep && sep > dot)) return std::string();
  return Lower(dot + 1);
}

bool OneOf(const std::string& ext, std::initializer_list<const char*> list) {
  for (const char* e : list)
    if (ext == e) return true;
  return false;
}

// Decides whether an import needs RemoteImportsAllowed. A leading "qor:" is skipped first, so a
// web address behind it still counts as remote, as does a target that starts with two slashes and
// has no scheme.
bool IsWebAddress(std::string_view s) {
  if (StartsNoCase(s, "qor:")) s.remove_prefix(4);
  return StartsNoCase(s, "http:") || StartsNoCase(s, "https:") || StartsNoCase(s, "ftp:") ||
         StartsNoCase(s, "www.") || (s.size() >= 2 && s[0] == '/' && s[1] == '/');
}

// The entries of t_chain and the paths looked up in it must both go through here, or two spellings
// of one file would not match.
std::string NormalizedKey(const std::string& path) {
  char* n = NormalizeDefinitionPath(path.c_str());
  std::string s = n ? n : path;
  if (n) HeapFree(GetProcessHeap(), 0, n);
  return s;
}

// Replaces "@exit" / "@noclose" where they stand as statements: not inside a
// string or comment, not part of a longer word or address ("user@exit.com").
std::string RewriteExitDirectives(const std::string& in) {
  struct Rule {
    const char* word;
    const char* replacement;
  };
  // The replacements end in a line comment, so whatever follows the directive on its line is
  // disabled: "if (x) @exit; y();" becomes "if (x) break QORLOADER; // @exit; y();". The break is
  // valid script only inside a statement labelled QORLOADER.
  static const Rule kRules[] = {{"@exit", "break QORLOADER; // @exit"},
                                {"@noclose", "document.body.onload = null; // @noclose"}};
  std::string out;
  out.reserve(in.size() + 64);
  char quote = 0;
  bool blockComment = false;
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c == '\n' || c == '\r') quote = 0;  // strings do not run over lines
    // Tested before quotes, so an apostrophe inside a block comment does not open a string.
    if (blockComment) {
      if (c == '*' && i + 1 < in.size() && in[i + 1] == '/') {
        out += "*/";
        i += 2;
        blockComment = false;
        continue;
      }
      out += c;
      ++i;
      continue;
    }
    if (quote) {
      out += c;
      // Copies the escaped character together with its backslash, so an escaped quote does not end
      // the string. A line break is left to the next round, which resets quote.
      if (c == '\\' && i + 1 < in.size() && in[i + 1] != '\n' && in[i + 1] != '\r') {
        out += in[i + 1];
        i += 2;
        continue;
      }
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      out += c;
      ++i;
      continue;
    }
    if (c == '/' && i + 1 < in.size() && in[i + 1] == '*') {
      blockComment = true;
      out += "/*";
      i += 2;
      continue;
    }
    if (c == '/' && i + 1 < in.size() && in[i + 1] == '/') {
      // Stops in front of the line break, which the main loop then copies like other text.
      size_t end = in.find_first_of("\r\n", i);
      if (end == std::string::npos) end = in.size();
      out.append(in, i, end - i);
      i = end;
      continue;
    }
    if (c == '@') {
      bool done = false;
      for (const Rule& r : kRules) {
        size_t n = std::strlen(r.word);
        if (in.compare(i, n, r.word) != 0) continue;
        // A blank stands in for the missing neighbour at either end of the text, so a directive
        // there is still replaced.
        char before = i > 0 ? in[i - 1] : ' ';
        char after = i + n < in.size() ? in[i + n] : ' ';
        if (IsIdent(before) || before == '.' || before == '@' || IsIdent(after) || after == '.' || after == '@' ||
            after == '-')
          continue;
        out += r.replacement;
        i += n;
        done = true;
        break;
      }
      if (done) continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// "charset=utf-16" becomes "charset=UTF-8" only inside "<meta ...>" tags.
void RewriteMetaCharset(std::string* text) {
  size_t pos = 0;
  for (;;) {
    size_t at = FindNoCase(*text, "charset=utf-16", pos);
    if (at == std::string::npos) return;
    // Looks back for the nearest '<' and forward from it for '>'. The match is inside that tag
    // only if the '>' comes after it.
    size_t open = text->rfind('<', at);
    size_t close = open == std::string::npos ? std::string::npos : text->find('>', open);
    bool inMeta = open != std::string::npos && close != std::string::npos && close > at &&
                  StartsNoCase(std::string_view(*text).substr(open), "<meta");
    if (inMeta) {
      // The new text has 13 characters against 14 before, hence the different steps for pos in the
      // two branches.
      text->replace(at, 14, "charset=UTF-8");
      pos = at + 13;
    } else {
      pos = at + 14;
    }
  }
}

// Makes the option search in ExpandImports work, as it looks for "as html" with a single blank:
// "as   html" is reduced to that form. Blanks within double quotes stay, because they may belong
// to a file name.
std::string CollapseBlanksOutsideQuotes(std::string_view s) {
  std::string out;
  bool quoted = false;
  for (char c : s) {
    if (c == '"') quoted = !quoted;
    if (!quoted && IsBlank(c)) {
      if (!out.empty() && out.back() == ' ') continue;
      c = ' ';
    }
    out += c;
  }
  return out;
}

std::string StripQuotes(std::string_view s) {
  s = Trim(s);
  // Removes one matching pair and trims again inside it. The size test keeps a lone quote from
  // counting as both ends.
  if (s.size() >= 2 && ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\'')))
    s = Trim(s.substr(1, s.size() - 2));
  return std::string(s);
}

// Formats twice, first to measure and then to write; the extra byte in the second call is the
// string's own ending zero. The format must be a fixed text with at most two %s, whereas percent
// signs in a and b are harmless because they are arguments.
std::string Format(const char* format, const std::string& a, const std::string& b = std::string()) {
  int n = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str());
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, format, a.c_str(), b.c_str());
  return out;
}

// What ExpandImports needs to know about the importing text. At most one of html and script is
// set, and that choice decides the form an import line is replaced by.
struct Context {
  std::string path;
  bool html = false;
  bool script = false;
  DWORD flags = 0;
};

// Expands the import lines of text; false when an import fails.
bool ExpandImports(const Context& ctx, std::string* text) {
  const std::string folder = PathFolderOf(ctx.path);
  size_t pos = 0;
  for (;;) {
    size_t at = FindNoCase(*text, "@import", pos);
    if (at == std::string::npos) return true;
    size_t lineStart = text->find_last_of("\r\n", at);
    lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
    size_t lineEnd = text->find_first_of("\r\n", at);
    if (lineEnd == std::string::npos) lineEnd = text->size();
    char* held = ExtractLine(text->c_str() + at, text->c_str(), TRUE);
    std::string line = held ? held : "";
    if (held) HeapFree(GetProcessHeap(), 0, held);
    // The directive must open its line and be followed by a blank or the line's end, so "x @import
    // a.js" and "@importer" are passed over. The step of 7 is the length of "@import".
    if (!StartsNoCase(line, "@import") || (line.size() > 7 && !IsBlank(line[7]))) {
      pos = at + 7;
      continue;
    }
    std::string rest = CollapseBlanksOutsideQuotes(Trim(std::string_view(line).substr(7)));
    char* fields[2] = {nullptr, nullptr};
    // Two fields are asked for, so the second keeps further commas: "a,b.js", inline, nofail with
    // the name in double quotes gives that name and then "inline, nofail".
    SplitFields(rest.c_str(), ',', kMaxImportPath, 2, fields);
    std::string target = fields[0] ? StripQuotes(fields[0]) : std::string();
    std::string options = fields[1] ? StripQuotes(fields[1]) : std::string();
    for (char* f : fields)
      if (f) HeapFree(GetProcessHeap(), 0, f);
    if (options.size() > kMaxOptions) options.resize(kMaxOptions);
    const std::string opt = Lower(options);
    // This option counts when it is the whole option text, while the words below are searched for
    // anywhere in it: "inline, nofail" sets both. The caller's flags add to the line's options,
    // and the line cannot switch them off.
    const bool defer = opt == "defer";
    const bool isInline = opt.find("inline") != std::string::npos || (ctx.flags & kPreprocInline);
    const bool recursive = opt.find("recursive") != std::string::npos || (ctx.flags & kPreprocRecursive);
    const bool untagged = opt.find("untagged") != std::string::npos;
    const bool nofail = opt.find("nofail") != std::string::npos;
    const bool asHtml = opt.find("as html") != std::string::npos || (ctx.flags & kPreprocAsHtml);
    const bool asScript = opt.find("as js") != std::string::npos || opt.find("as qor") != std::string::npos ||
                          (ctx.flags & (kPreprocAsJs | kPreprocAsQor));

    std::string resolved;
    bool exists = false;
    std::string inner;
    bool innerFailed = false;
    const bool remote = IsWebAddress(target);
    if (target.empty() || target.size() > kMaxImportPath) {
      exists = false;
    } else if (remote && !RemoteImportsAllowed()) {
      // exists stays false here, so a refused address is handled like a missing file further down,
      // and nofail applies to it too.
      LogPrint("ExpandLoaderDirectives: \"%s\" - Remote import \"%s\" is not allowed", ctx.path.c_str(),
               target.c_str());
      resolved = target;
    } else {
      char* p = static_cast<char*>(HeapAllocZero(target.size() + 1));
      std::memcpy(p, target.data(), target.size());
      DWORD capacity = static_cast<DWORD>(HeapBlockSize(p));
      ResolveLoaderPath(&p, &capacity, folder.empty() ? nullptr : folder.c_str());
      resolved = p ? p : "";
      if (p) HeapFree(GetProcessHeap(), 0, p);
      // Local paths are brought to one form; a web address keeps its text, because this
      // normalisation is meant for file paths.
      if (!remote) resolved = NormalizedKey(resolved);
      exists = QORFileExists(resolved.c_str()) != 0;
      // A plain import becomes a reference, so it is enough that the file exists. The text itself
      // is loaded only for inline or recursive imports.
      if (exists && (isInline || recursive)) {
        std::string source = resolved;
        char cachePath[MAX_PATH + 1] = {};
        QORWebAccess* web = QORGetWebAccess();
        if (remote) {
          // The downloaded copy is what gets read, while resolved keeps the address for messages
          // and for a src attribute.
          if (web && web->Download(resolved.c_str(), cachePath, sizeof cachePath))
            source = cachePath;
          else
            exists = false;
        }
        // The importing file is in the chain as well, so a file that inlines itself is caught. If
        // a.js inlines b.js and that inlines a.js, the chain holds both and the second a.js is
        // treated as not found.
        if (exists && std::find(t_chain.begin(), t_chain.end(), NormalizedKey(source)) != t_chain.end()) {
          LogPrint("ExpandLoaderDirectives: \"%s\" - Import cycle at \"%s\"", ctx.path.c_str(), resolved.c_str());
          exists = false;
        } else if (exists) {
          // The inner text must stay UTF-8 because it is pasted into this body, whose own prepare
          // step comes later. kPreprocInline is not handed down, so nested imports go by their own
          // options, whereas recursive and the text kind are passed on.
          DWORD innerFlags = kPreprocKeepUtf8 | (recursive ? kPreprocRecursive : 0) | (asHtml ? kPreprocAsHtml : 0) |
                             (asScript ? kPreprocAsJs : 0);
          char* innerText = nullptr;
          DWORD innerLength = 0;
          if (!ExpandLoaderDirectives(source.c_str(), &innerText, &innerLength, innerFlags)) {
            innerFailed = true;
          } else {
            inner.assign(innerText ? innerText : "", innerLength);
          }
          if (innerText) HeapFree(GetProcessHeap(), 0, innerText);
        }
      }
    }
    // Fails the whole import even with nofail, which covers a target that is not found but not an
    // error inside one that is.
    if (innerFailed) {
      LogPrint("ExpandLoaderDirectives: \"%s\" - Import of \"%s\" [FAILED]", ctx.path.c_str(), target.c_str());
      return false;
    }
    std::string replacement;
    if (!exists) {
      if (!nofail) {
        LogPrint("ExpandLoaderDirectives: \"%s\" - Import \"%s\" not found [FAILED]", ctx.path.c_str(),
                 target.c_str());
        return false;
      }
      // The import line stays visible as a comment in the language of the surrounding text.
      replacement = ctx.html ? Format("<!--%s-->\r\n", line) : ctx.script ? Format("//%s\r\n", line) : std::string();
    } else {
      std::string slashed = resolved;
      // The path goes into a quoted script string or a src attribute; in the string a backslash
      // would start an escape sequence.
      std::replace(slashed.begin(), slashed.end(), '\\', '/');
      if (ctx.html) {
        if (!isInline)
          replacement = Format(
              "<script language=\"javascript\" type=\"text/javascript\" src=\"%s\" %s></script>", slashed,
              defer ? "defer" : "");
        else if (!untagged)
          replacement = Format("<script language=\"javascript\" type=\"text/javascript\" %s>\r\n\r\n", defer ? "defer" : "") +
                        inner + "\r\n\r\n</script>";
        else
          replacement = inner;
      } else if (ctx.script) {
        // In script, recursive or untagged is enough to choose the imported text itself, while in
        // HTML the choice depends on inline.
        if (!isInline && !recursive && !untagged)
          replacement = Format("QORInclude( \"%s\", \"JScript\", %s );", slashed, defer ? "true" : "false");
        else
          replacement = inner;
      }
    }
    if (replacement.empty()) {
      // Goes on behind the line, since the unchanged "@import" would otherwise be found again
      // without end.
      pos = lineEnd;
      continue;
    }
    text->replace(lineStart, lineEnd - lineStart, replacement);
    // Continues behind the inserted text. Inlined text has had its imports expanded in its own
    // call, and the comment form still contains "@import".
    pos = lineStart + replacement.size();
  }
}

}  // namespace


PrepareLoaderTextProc SetPrepareLoaderTextProc(PrepareLoaderTextProc proc) { return g_prepare.exchange(proc); }

BOOL RemoteImportsAllowed() {
  LLListHolder* store = ProcessDefinitionStore();
  if (!store) return FALSE;
  LONG found = 0;
  void* v = PropListGetValue(store, "application", "allowremoteimports", nullptr, &found);
  if (!found || !v) return FALSE;
  const char* s = static_cast<const char*>(v);
  // Other values, such as "on", leave remote imports off.
  return (_stricmp(s, "1") == 0 || _stricmp(s, "true") == 0 || _stricmp(s, "yes") == 0) ? TRUE : FALSE;
}

namespace {
// The bytes of a given text: UTF-16 (by its mark) up to its first zero
// character, any other text up to its first zero byte.
DWORD GivenTextSize(const char* text, DWORD length) {
  const DWORD bom = length >= 2 ? DetectBOM(reinterpret_cast<const BYTE*>(text)) : kBomNone;
  // A UTF-16 text cannot be measured with strnlen, since plain Latin letters have a zero byte in
  // each unit. The loop below therefore steps by two bytes and stops at a unit of two zeros.
  if (bom != kBomUtf16LE && bom != kBomUtf16BE) return static_cast<DWORD>(strnlen(text, length));
  DWORD n = 0;
  while (n + 1 < length && (text[n] != '\0' || text[n + 1] != '\0')) n += 2;
  return n;
}
}  // namespace

// Works on a copy of its own and writes *text and *length after the last step that can fail, which
// is how the caller's text survives an error.
LONG ExpandLoaderDirectives(const char* path, char** text, DWORD* length, DWORD flags) {
  if (!text || !length) return 0;
  const std::string filePath = path ? path : "";
  if (t_chain.size() >= kMaxNesting) {
    LogPrint("ExpandLoaderDirectives: \"%s\" - Imports nested too deeply [FAILED]", filePath.c_str());
    return 0;
  }
  BYTE* data = nullptr;
  DWORD size = 0;
  if (flags & kPreprocGivenText) {
    if (!*text) return 0;
    size = GivenTextSize(*text, *length);
    // The four extra zero bytes give DetectBOM, which is told no length, something to look at even
    // when the text is empty.
    data = static_cast<BYTE*>(HeapAllocZero(size + 4));
    std::memcpy(data, *text, size);
  } else if (!ReadFileToHeap(filePath.c_str(), &data, &size) || !data) {
    LogPrint("ExpandLoaderDirectives: \"%s\" - Cannot read the file [FAILED]", filePath.c_str());
    return 0;
  }
  const std::string ext = ExtensionOf(filePath.c_str());
  const bool preParsed = OneOf(ext, {"js", "qor", "htm", "html", "htc", "css", "json"});
  DWORD encoding = 0;
  // Replaces data and size by the UTF-8 form. The result is kept for the prepare step, and stays 0
  // when no mark was found or the file type is not converted.
  if ((preParsed || (flags & kPreprocHtml)) && DetectBOM(data) != kBomNone) encoding = TextToUtf8(&data, &size);
  std::string body(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  HeapFree(GetProcessHeap(), 0, data);

  // Runs before the imports are expanded, and the flag is not passed to inner calls, so only
  // directives written in this text are rewritten.
  if (flags & kPreprocExitRewrite) body = RewriteExitDirectives(body);

  Context ctx;
  ctx.path = filePath;
  ctx.flags = flags;
  // The HTML flags win over a script extension: a .js file with kPreprocAsHtml is treated as HTML,
  // and script is then off.
  ctx.html = OneOf(ext, {"htm", "html", "htc"}) || (flags & (kPreprocHtml | kPreprocAsHtml));
  ctx.script = !ctx.html && (OneOf(ext, {"js", "qor"}) || (flags & (kPreprocAsJs | kPreprocAsQor)));
  if (ctx.html || ctx.script) {
    std::string key = filePath.empty() ? std::string() : NormalizedKey(filePath);
    if (!key.empty()) t_chain.push_back(key);
    bool ok = ExpandImports(ctx, &body);
    // Popped before the result is tested, so a failed import leaves the chain balanced for the
    // next call on this thread.
    if (!key.empty()) t_chain.pop_back();
    if (!ok) return 0;
  }

  if (OneOf(ext, {"htm", "html", "qor"}) || (flags & kPreprocHtml)) {
    const char* found = FindTagStart(body.c_str(), "QOR:Initialize");
    if (found) {
      // In "< QOR:Initialize defer />", tag is the '<' and word skips the blank and the name,
      // leaving "defer" as the attributes. The replacement covers the tag up to and including
      // "/>"; without that ending the text stays as it is.
      const size_t tag = static_cast<size_t>(found - body.c_str());
      size_t word = tag + 1;
      while (IsBlank(body[word])) ++word;
      word += std::strlen("QOR:Initialize");
      size_t close = body.find("/>", word);
      if (close != std::string::npos) {
        std::string attributes(Trim(std::string_view(body).substr(word, close - word)));
        body.replace(tag, close + 2 - tag, Format(kInitializeHeader, attributes));
      }
    }
    RewriteMetaCharset(&body);
  }

  char* out = static_cast<char*>(HeapAllocZero(body.size() + 1));
  std::memcpy(out, body.data(), body.size());
  LONG outLength = static_cast<LONG>(body.size());
  SharedDefinitionStore();
  // Inlined text has been through this in its own call and passes through again as part of the
  // body.
  ExpandStringTableTokens(&out, &outLength, FALSE);
  if (preParsed || ext == "hdc" || (flags & kPreprocHtml)) {
    LONG growth = 0;
    // The returned pointer replaces out, because the block may change when the text grows.
    out = ExpandVariables(nullptr, out, &outLength, &growth, kExpandSelected | kExpandGrow);
  }
  DWORD resultLength = static_cast<DWORD>(std::strlen(out));
  if (preParsed || (flags & kPreprocHtml)) {
    // Read once into a local, so another thread that swaps the step cannot change it between the
    // test and the call.
    PrepareLoaderTextProc prepare = g_prepare.load();
    if (prepare && !prepare(filePath.c_str(), &out, &resultLength, encoding, flags)) {
      HeapFree(GetProcessHeap(), 0, out);
      return 0;
    }
  }
  // The given block is released only now, behind the last error return, and must come from the
  // process heap.
  if ((flags & kPreprocGivenText) && *text) HeapFree(GetProcessHeap(), 0, *text);
  *text = out;
  *length = resultLength;
  return 1;
}

LONG GetContentMimeType(char* result, const char* path) {
  if (!result) return 0;
  result[0] = 0;
  if (!path || !*path) return 0;
  // The system's media-type database first; the container's own types after.
  WCHAR* wide = AnsiToWide(path, 0);
  LPWSTR found = nullptr;
  const HRESULT hr = wide != nullptr ? FindMimeFromData(nullptr, wide, nullptr, 0, nullptr, 0, &found, 0) : E_FAIL;
  if (wide != nullptr) HeapFree(GetProcessHeap(), 0, wide);
  if (SUCCEEDED(hr) && found != nullptr) {
    size_t n = 0;
    for (; found[n] != 0 && n < 127; ++n) result[n] = found[n] < 0x80 ? static_cast<char>(found[n]) : '_';
    result[n] = 0;
    // FindMimeFromData allocates this text with the COM task allocator, so HeapFree would be the
    // wrong call for it.
    CoTaskMemFree(found);
    return 1;
  }
  const std::string ext = ExtensionOf(path);
  // Stays for an unknown or absent extension, so a path without a known type still gets an answer.
  const char* type = "text/plain";
  if (ext == "js" || ext == "qor")
    type = "text/javascript";
  else if (ext == "htm" || ext == "html")
    type = "text/html";
  else if (ext == "css")
    type = "text/css";
  else if (ext == "htc")
    type = "text/x-component";
  else if (ext == "hdc")
    type = "text/x-skiffdefs";
  std::strcpy(result, type);
  return 1;
}

// A position on a line break gives the line that ends there. Both pointers must lie in the same
// zero-ended text, because the scan runs back to textStart and forward to the zero.
char* ExtractLine(const char* position, const char* textStart, BOOL trim) {
  if (!position || !textStart || position < textStart) return nullptr;
  const char* start = position;
  while (start > textStart && start[-1] != '\r' && start[-1] != '\n') --start;
  const char* end = position;
  while (*end && *end != '\r' && *end != '\n') ++end;
  std::string_view line(start, static_cast<size_t>(end - start));
  if (trim) line = Trim(line);
  char* out = static_cast<char*>(HeapAllocZero(line.size() + 1));
  std::memcpy(out, line.data(), line.size());
  return out;
}

int SplitFields(const char* text, char separator, size_t limit, int count, char** outputs) {
  if (!outputs || count <= 0) return 0;
  // Cleared before the text is looked at, so a caller can free whatever is not null after any
  // result.
  for (int i = 0; i < count; ++i) outputs[i] = nullptr;
  if (!text) return 0;
  int n = 0;
  const char* start = text;
  bool quoted = false;
  for (const char* p = text;; ++p) {
    if (*p == '"') quoted = !quoted;
    // Once the last field is reached, separators no longer split: a,"b,c",d with a count of 2
    // gives a and "b,c",d. Quotes stay in the field, an unclosed quote hides later separators, and
    // an empty text gives one empty field.
    bool last = n == count - 1;
    if (*p == 0 || (!quoted && *p == separator && !last)) {
      size_t len = static_cast<size_t>(p - start);
      if (limit && len > limit) len = limit;
      outputs[n] = static_cast<char*>(HeapAllocZero(len + 1));
      std::memcpy(outputs[n], start, len);
      ++n;
      if (*p == 0) break;
      start = p + 1;
    }
  }
  return n;
}

const char* FindTagStart(const char* text, const char* word) {
  if (!text || !word || !*word) return nullptr;
  const size_t n = std::strlen(word);
  for (const char* p = std::strchr(text, '<'); p; p = std::strchr(p + 1, '<')) {
    const char* q = p + 1;
    while (IsBlank(*q)) ++q;
    // Compares only the beginning, so a longer word that starts with the given one matches too.
    if (_strnicmp(q, word, n) == 0) return p;
  }
  return nullptr;
}

BOOL CopyVirtualFile(const char* path, BYTE** data, DWORD* length) {
  if (!data || !length) return FALSE;
  *data = nullptr;
  QORVirtualFileTable* table = QORGetVirtualFileTable();
  QORVFSEntry* entry = (table && path) ? QORHSVFSFindEntry(path) : nullptr;
  if (!entry) {
    *length = 0;
    return FALSE;
  }
  DWORD size = table->Size(entry);
  // *length is a limit on entry and the result on return: for a file of 100 bytes, 10 copies 10
  // and 0 copies 100. The block gets two more zero bytes, which are not counted in *length.
  if (*length && *length < size) size = *length;
  *data = static_cast<BYTE*>(HeapAllocZero(size + 2));
  *length = table->Read(entry, 0, *data, size);
  return TRUE;
}
