// Variable expansion, string-table tokens, field extraction and wildcard lists.
#include "core/vars.h"

#include "core/heap.h"
#include "core/list.h"
#include "core/text.h"
#include "core/textenc.h"

#include <plat/heap.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Rewrites texts by expanding variables and string-table tokens, cuts fields and call arguments
// out of them, and matches names against wildcard lists. Variable replacement works on a
// std::string copy through ReplaceIn, after which StoreInto or a reallocation puts the result back
// into the caller's block. Two things are shared by the process: the variable list, locked during
// expansion, and the lookup, which must be installed before tokens are expanded because they
// otherwise stay as they are. Each pattern of a list goes through WildcardMatch, which picks one
// of two matchers.
std::atomic<StringTableLookup> g_lookup{nullptr};

void FreeHeap(void* p) {
  if (p) HeapFree(GetProcessHeap(), 0, p);
}

std::string Escaped(const char* value) {
  std::string s(value);
  // Makes room for two characters per original one plus a terminator, because the escaping happens
  // in place; the later resize cuts the string back to the real text.
  s.resize(s.size() * 2 + 1, '\0');
  StrEscapeC(s.data(), FALSE);
  s.resize(std::strlen(s.c_str()));
  return s;
}

std::string Lowered(const char* value) {
  std::string s(value);
  for (char& c : s) c = AsciiLower(c);
  return s;
}

// Applies one variable to s (or, when measuring, counts what it would do to s).
void ReplaceIn(std::string& s, const char* name, const char* value, bool measure, long long* delta,
               long long* growth) {
  if (!name) return;
  if (*name == '!') ++name;
  // An empty name would be found at the same position again and again, so the loop below could not
  // end.
  if (!*name) return;
  if (!value) value = "";
  const std::string nm(name);
  const size_t valueLen = std::strlen(value);
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(nm, pos);
    if (hit == std::string::npos) break;
    size_t after = hit + nm.size();
    // The bare name is searched and its neighbours then decide the form. With name ab and value
    // Xy, the text "#ab" has its hit at 1, start 0 and end 3, becomes "xy", and adds 2 to growth
    // and -1 to delta.
    bool doubled = hit > 0 && s[hit - 1] == '%' && after < s.size() && s[after] == '%';
    bool hash = !doubled && hit > 0 && s[hit - 1] == '#';
    std::string inserted = doubled ? Escaped(value) : hash ? Lowered(value) : std::string(value);
    size_t start = (doubled || hash) ? hit - 1 : hit;
    size_t end = doubled ? after + 1 : after;
    *growth += static_cast<long long>(valueLen);
    *delta += static_cast<long long>(inserted.size()) - static_cast<long long>(end - start);
    // Measuring leaves s alone, so the search continues behind the name. When replacing, it
    // continues behind the value, so a value that contains its own name does not expand without
    // end.
    if (measure) {
      pos = end;
    } else {
      s.replace(start, end - start, inserted);
      pos = start + inserted.size();  // search on after the inserted value
    }
  }
}

// The lower limit is -0x7FFFFFFF, so the smallest LONG is not produced.
LONG ClampLong(long long v) {
  if (v > 0x7FFFFFFF) return 0x7FFFFFFF;
  if (v < -0x7FFFFFFF) return -0x7FFFFFFF;
  return static_cast<LONG>(v);
}

// Copies s into a caller block, cut to the block's size when it is a process-heap block.
void StoreInto(char* text, const std::string& s) {
  size_t n = s.size();
  // A size of -1 means that the block's size could not be told; the whole text is then copied and
  // the caller must have provided the room. A block of 8 bytes takes at most 7 characters and the
  // terminator.
  SIZE_T cap = HeapBlockSize(text);
  if (cap != static_cast<SIZE_T>(-1) && n + 1 > cap) n = cap ? cap - 1 : 0;
  std::memcpy(text, s.data(), n);
  text[n] = '\0';
}

void TrimBlanks(std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) {
    s.clear();
    return;
  }
  s = s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool EqualText(const std::string& a, const char* b, bool caseSensitive) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!CharEqual(a[i], b[i], caseSensitive)) return false;
  return true;
}

// Whether c belongs to the characters a set selects: "^xyz" selects x, y, z;
// "xyz" selects everything else. A null or empty set selects nothing.
bool SetSelects(const char* set, char c, bool caretMeansMember) {
  // The test of c matters because strchr also finds the terminator, which would make NUL a member
  // of the set.
  if (!set || !*set || !c) return false;
  if (set[0] == '^') return std::strchr(set + 1, c) != nullptr ? caretMeansMember : !caretMeansMember;
  return std::strchr(set, c) == nullptr ? caretMeansMember : !caretMeansMember;
}

// Walks both strings once and remembers only the latest '*' (star) and where its run ends in the
// text (mark). On a mismatch the run takes one more character and matching resumes behind the
// star. For "a*c" and "abcc" the run grows from nothing to "b" and then "bc", after which the last
// c ends both strings.
bool MatchPlain(const std::string& p, const char* t, size_t n, bool cs) {
  size_t m = p.size(), i = 0, j = 0, star = std::string::npos, mark = 0;
  while (j < n) {
    if (i < m && p[i] == '*') {
      star = i++;
      mark = j;
    } else if (i < m && (p[i] == '?' || CharEqual(p[i], t[j], cs))) {
      ++i;
      ++j;
    } else if (star != std::string::npos) {
      i = star + 1;
      j = ++mark;
    } else {
      return false;
    }
  }
  while (i < m && p[i] == '*') ++i;
  return i == m;
}

// Both sides may hold wildcards: dynamic programming over two rows.
bool MatchBothWild(const std::string& p, const char* t, size_t n, bool cs) {
  size_t m = p.size();
  // While row i is computed, next[j] tells whether the pattern from i + 1 matches the text from j,
  // and cur[j] the same for the pattern from i. Both loops count down, so cur[j + 1] is ready
  // before cur[j] needs it.
  std::vector<char> next(n + 1, 0), cur(n + 1, 0);
  for (size_t i = m + 1; i-- > 0;) {
    for (size_t j = n + 1; j-- > 0;) {
      bool r = false;
      if (i == m) {
        // With the pattern used up, the rest of the text may consist only of '*', each of which
        // can stand for nothing.
        r = j == n || (t[j] == '*' && cur[j + 1]);
      } else {
        // A '*' either stands for nothing (next[j]) or takes one more character of the other side
        // (cur[j + 1]); the line below mirrors this for a '*' in the text.
        if (p[i] == '*') r = next[j] || (j < n && cur[j + 1]);
        if (!r && j < n && t[j] == '*') r = cur[j + 1] || next[j];
        if (!r && j < n && (p[i] == '?' || t[j] == '?' || CharEqual(p[i], t[j], cs))) r = next[j + 1];
      }
      cur[j] = r;
    }
    std::swap(next, cur);
  }
  return next[0];
}

}  // namespace

LLList* GlobalVariableList() {
  // Built on first use and never freed, so the pointer stays valid until the process ends.
  static LLList* list = [] {
    auto* l = new LLList{};
    LLListInit(l);
    return l;
  }();
  return list;
}

char* ReplaceVariable(LONG* length, char* text, const char* name, const char* value, LONG* growth, DWORD flags) {
  if (!text || !*text) return text;
  std::string s(text);
  long long delta = 0, grown = 0;
  bool measure = flags & kExpandMeasure;
  ReplaceIn(s, name, value, measure, &delta, &grown);
  if (measure) {
    if (length) *length = ClampLong(static_cast<long long>(*length) + delta);
  } else {
    if (grown) StoreInto(text, s);
    // Counted in the block and not in s, because StoreInto may have cut the text.
    if (length) *length = ClampLong(static_cast<long long>(std::strlen(text)));
  }
  if (growth) *growth = ClampLong(*growth + grown);
  return text;
}

char* ExpandVariables(void* object, char* text, LONG* length, LONG* growth, DWORD flags) {
  (void)object;
  if (growth) *growth = 0;
  if (!text || !*text) return text;
  const std::string original(text);
  std::string s = original;
  long long delta = 0, grown = 0;
  const bool measure = flags & kExpandMeasure;
  LLList* list = GlobalVariableList();
  // The lock spans the whole pass because names and values are read straight from the items. Since
  // s carries over between variables, an inserted value can contain the name of a later variable,
  // which is then expanded too.
  LLListLock(list);
  LONG count = LLListCount(list);
  for (LONG i = 0; i < count; ++i) {
    LLITEM* item = LLListGetItemRecord(list, i);
    // ReplaceIn needs plain char strings, so items without a text key or with a BSTR parameter are
    // passed over.
    if (!item || !(item->type & LLITEM_TEXT) || (item->type & LLITEM_PARAM_BSTR) || !item->data) continue;
    if ((flags & kExpandSelected) && !(item->type & kVariableSelected)) continue;
    ReplaceIn(s, static_cast<const char*>(item->data), static_cast<const char*>(item->param), measure, &delta,
              &grown);
  }
  LLListUnlock(list);
  if (growth) *growth = ClampLong(grown);
  if (measure) {
    if (length) *length = ClampLong(static_cast<long long>(original.size()) + delta);
    return text;
  }
  if (s != original) {
    if (flags & kExpandGrow) {
      // grown counts the values before escaping, so s can be longer than the first sum; the second
      // term guarantees s and its terminator. An original of 10 with 20 grown gives want 4128 and
      // a block of 4126 bytes. After a growth above 1024 the slack is given back.
      size_t want = std::max(original.size() + static_cast<size_t>(grown) + 4098, s.size() + 3);
      text = static_cast<char*>(HeapReAllocZero(text, want - 2));
      std::memcpy(text, s.c_str(), s.size() + 1);
      if (grown > 1024) text = static_cast<char*>(HeapReAllocZero(text, s.size() + 1));  // final length + 3
    } else {
      StoreInto(text, s);
    }
  }
  if (length) *length = ClampLong(static_cast<long long>(std::strlen(text)));
  return text;
}

void SetStringTableLookup(StringTableLookup lookup) { g_lookup.store(lookup); }

BOOL ExpandStringTableTokens(char** text, LONG* length, BOOL utf8) {
  StringTableLookup lookup = g_lookup.load();
  if (!text || !*text || !lookup) return TRUE;
  LONG len = static_cast<LONG>(std::min<size_t>(std::strlen(*text), 0x7FFFFFF0));
  LONG pos = 0;
  for (;;) {
    // Read again on each pass, with positions kept as offsets, because the replacement may move
    // the text.
    char* base = *text;
    char* hit = std::strstr(base + pos, "%[");
    if (!hit) break;
    LONG at = static_cast<LONG>(hit - base);
    const char* p = hit + 2;
    // The letter is passed only when a second '[' follows it. In "%[d[abc]]%" p moves from 2 to 3,
    // close is 7, the key is "abc" and tokenLen is 10.
    if (*p && std::strchr("dtn$", *p) && p[1] == '[') ++p;
    const char* close = *p == '[' ? std::strstr(p + 1, "]]%") : nullptr;
    char* v = nullptr;
    if (close && close > p + 1) v = lookup(std::string(p + 1, close).c_str());
    if (!v) {
      // Only the two opening characters are passed, so a token that starts inside an unresolved
      // one is still found.
      pos = at + 2;
      continue;
    }
    if (utf8) {
      char* ansi = Utf8ToAnsi(v, nullptr);
      FreeHeap(v);
      v = ansi;
    }
    LONG tokenLen = static_cast<LONG>(close + 3 - hit);
    char* end = StrBufferReplaceSpan(text, &len, at, tokenLen, v ? v : "", v ? static_cast<LONG>(std::strlen(v)) : 0);
    FreeHeap(v);
    if (!end) break;
    pos = static_cast<LONG>(end - *text);
  }
  if (length) *length = len;
  return TRUE;
}

char* StrExtractField(char* text, const char* name, char* value, size_t valueSize, const char* skipSet,
                      const char* endSet, DWORD flags, DWORD* found) {
  // Cleared before the early returns, so a name that is not found leaves an empty value.
  if (value && valueSize) std::memset(value, 0, valueSize);
  if (found) *found = 0;
  if (!text || !*text) return text;
  const bool cs = flags & kFieldCase;
  auto endsValue = [&](char c) { return SetSelects(endSet, c, true); };
  auto skipped = [&](char c) { return SetSelects(skipSet, c, true); };
  char* start = text;
  char* p = text;
  if (name && *name) {
    const size_t nl = std::strlen(name);
    char* from = text;
    for (;;) {
      // The two search functions take their arguments in opposite order.
      char* hit = cs ? StrFind(name, from) : StrFindNoCase(from, name);
      if (!hit) return text;
      // Goes back to the nearest end character and requires that only blanks and tabs lie between
      // it and the name. With end set "^;" and name "b=", the text "a=1; b=2" matches, while
      // "a=1;xb=2" does not.
      if ((flags & kFieldAlone) && hit != text) {
        char* b = hit;
        while (b > text && !endsValue(b[-1])) --b;
        std::string segment(b, hit + nl);
        TrimBlanks(segment);
        if (!EqualText(segment, name, cs)) {
          from = hit + nl;
          continue;
        }
      }
      start = hit;
      p = hit + nl;
      break;
    }
  }
  if (found) *found |= 1;
  while (*p && skipped(*p)) ++p;
  char* vs = p;
  bool inQuotes = false;
  while (*p) {
    // A quote after a backslash does not switch the state, and the quotes stay in the value. An
    // unclosed quote lets the value run to the end of the text.
    if ((flags & kFieldQuotes) && *p == '"' && (p == text || p[-1] != '\\')) {
      inQuotes = !inQuotes;
      ++p;
      continue;
    }
    if (!inQuotes && endsValue(*p)) break;
    ++p;
  }
  char* ve = p;
  if (value && valueSize) {
    size_t n = std::min(static_cast<size_t>(ve - vs), valueSize - 1);
    std::memcpy(value, vs, n);
    value[n] = '\0';
  }
  const bool toEnd = *ve == '\0';
  char* after = ve;
  if (flags & kFieldPassEnds)
    while (*after && endsValue(*after)) ++after;
  char* pos;
  if (flags & kFieldRemove) {
    std::memmove(start, after, std::strlen(after) + 1);
    pos = start;
    // When the last field goes, the separator before it goes too: removing "b=" from "a=1;b=2"
    // with end set "^;" first leaves "a=1;" and then "a=1".
    if ((flags & kFieldPassEnds) && toEnd) {
      while (pos > text && endsValue(pos[-1])) --pos;
      *pos = '\0';
    }
  } else {
    pos = after;
    if ((flags & kFieldPassEnds) && toEnd)
      while (pos > text && endsValue(pos[-1])) --pos;
  }
  return pos;
}

BOOL ExtractCallArguments(char* text, const char* name, char* output, size_t outputSize) {
  if (!text || !name || !*name || !output || outputSize == 0) return FALSE;
  const std::string call = std::string(name) + "(";
  BOOL any = FALSE;
  char* from = text;
  for (;;) {
    char* hit = std::strstr(from, call.c_str());
    if (!hit) break;
    char* arg = hit + call.size();
    char* close = StrFindOneCharOutsideQuotes(')', arg, TRUE, TRUE);
    // An unclosed call stays in the text and ends the search.
    if (!close) break;
    std::string value(arg, close);
    TrimBlanks(value);
    std::memmove(hit, close + 1, std::strlen(close + 1) + 1);
    // Output must hold a terminated text on entry, because arguments are appended to what is
    // there. With outputSize 8 and "abc" present, the blank goes to index 3 and up to 3 characters
    // follow.
    size_t used = strnlen(output, outputSize - 1);
    if (used > 0 && used + 1 < outputSize) output[used++] = ' ';
    size_t n = std::min(value.size(), outputSize - 1 - used);
    std::memcpy(output + used, value.data(), n);
    output[used + n] = '\0';
    any = TRUE;
    // The rest of the text has moved down to hit, so the next search starts there.
    from = hit;
  }
  return any;
}

BOOL WildcardMatch(const char* pattern, const char* text, DWORD flags, LONG* matched) {
  if (matched) *matched = 0;
  if (!pattern || !text) return FALSE;
  // Runs of '*' act as one; shrink them in a copy, never in the caller's pattern.
  std::string p;
  for (const char* c = pattern; *c; ++c)
    if (!(*c == '*' && !p.empty() && p.back() == '*')) p += *c;
  const size_t n = std::strlen(text);
  const bool cs = flags & kWildcardCase;
  bool ok = (flags & kWildcardTextWild) ? MatchBothWild(p, text, n, cs) : MatchPlain(p, text, n, cs);
  if (ok && matched) *matched = ClampLong(static_cast<long long>(n));
  return ok;
}

BOOL MatchWildcardList(const char* list, const char* name, DWORD flags) {
  if (!list || !*list || std::strcmp(list, "*") == 0) return TRUE;
  if (!name) name = "";
  bool lastExclusion = false;
  const char* p = list;
  for (;;) {
    const char* comma = StrFindOneCharOutsideQuotes(',', p, TRUE, TRUE);
    std::string pattern = comma ? std::string(p, comma) : std::string(p);
    // Trimming comes before the quotes are taken off, so blanks inside quotes remain part of the
    // pattern.
    TrimBlanks(pattern);
    if (pattern.size() >= 2 && (pattern.front() == '"' || pattern.front() == '\'') &&
        pattern.back() == pattern.front())
      pattern = pattern.substr(1, pattern.size() - 2);
    bool exclusion = !pattern.empty() && pattern[0] == '-';
    if (exclusion) pattern.erase(0, 1);
    lastExclusion = exclusion;
    if (WildcardMatch(pattern.c_str(), name, flags, nullptr)) return exclusion ? FALSE : TRUE;
    if (!comma) break;
    p = comma + 1;
  }
  // With "-*.tmp" the name a.txt matches nothing and is selected, while a.tmp is refused by the
  // first match. With "*.txt" an unmatched name is refused.
  return lastExclusion ? TRUE : FALSE;
}

std::string ExpandVariablesText(const std::string& text) {
  char* block = static_cast<char*>(HeapAllocZero(text.size() + 1));
  std::memcpy(block, text.c_str(), text.size() + 1);
  LONG length = static_cast<LONG>(text.size());
  // The block may move while growing, so the returned pointer replaces the old one and is the one
  // to free.
  block = ExpandVariables(nullptr, block, &length, nullptr, kExpandGrow);
  std::string out = block != nullptr ? block : text;
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
  return out;
}
