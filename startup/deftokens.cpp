// The indented line grammar of definition texts.
#include "startup/deftokens.h"

#include "startup/textview.h"

#include <cstring>
#include <plat/crt.h>
#include <utility>

using qorhs::startup_text::Cut;
using qorhs::startup_text::IsBlank;
using qorhs::startup_text::Trim;

// Splits a definition text into tokens, one line at a time. Next pulls lines through ReadLine and
// tests each against the directive words, then as an item, then as a value or a section. Once the
// reader calls AcceptBlock for a value, the following lines are gathered until IsBlockEnd matches,
// and they come back as one Block token. The views in a token point into the caller's text, which
// must outlive both tokenizer and tokens; a null text counts as empty.
DefTokenizer::DefTokenizer(const char* text, size_t length, std::vector<const char*> directives, size_t nameLimit,
                           size_t blockLimit)
    : text_(text ? text : ""),
      length_(text ? length : 0),
      directives_(std::move(directives)),
      nameLimit_(nameLimit),
      blockLimit_(blockLimit) {}

// Empty lines are returned and counted too, so lineNumber_ matches the source. A text that ends
// with a line break yields no extra empty line, because pos_ then equals length_.
bool DefTokenizer::ReadLine(std::string_view* line) {
  if (done_ || pos_ >= length_) return false;
  size_t end = pos_;
  while (end < length_ && text_[end] != '\r' && text_[end] != '\n' && text_[end] != 0) ++end;
  *line = std::string_view(text_ + pos_, end - pos_);
  if (end >= length_ || text_[end] == 0) {
    // pos_ stays in front of a NUL, so this flag is what stops the next call from reading the same
    // line again.
    done_ = true;
  } else {
    if (text_[end] == '\r' && end + 1 < length_ && text_[end + 1] == '\n') ++end;
    pos_ = end + 1;
  }
  ++lineNumber_;
  return true;
}

// "%*[- \t@]word %[^\r\n]": at least one of "- \t@", the word, blanks, an argument.
bool DefTokenizer::Directive(std::string_view rest, const char* word, std::string_view* arg) const {
  size_t j = 0;
  while (j < rest.size() && rest[j] && std::strchr("- \t@", rest[j])) ++j;
  if (j == 0) return false;
  size_t n = std::strlen(word);
  // The word must match in exact case and be followed by a blank, so "@imports x" is no directive
  // for "import".
  if (rest.substr(j, n) != word) return false;
  size_t k = j + n;
  if (k >= rest.size() || !IsBlank(rest[k])) return false;
  while (k < rest.size() && IsBlank(rest[k])) ++k;
  if (k >= rest.size()) return false;
  *arg = rest.substr(k);
  return true;
}

// "%*[- \t#]end%[^\r\n]" with the block's name (any case).
bool DefTokenizer::IsBlockEnd(std::string_view line) const {
  size_t j = 0;
  while (j < line.size() && line[j] && std::strchr("- \t#", line[j])) ++j;
  // An "end" without a leading blank, '-' or '#' stays part of the block's text.
  if (j == 0 || line.substr(j, 3) != "end") return false;
  std::string_view name = Trim(line.substr(j + 3));
  return !name.empty() && name.size() == blockName_.size() &&
         _strnicmp(name.data(), blockName_.data(), name.size()) == 0;
}

void DefTokenizer::AcceptBlock(const DefToken& opening) {
  std::string_view name = opening.name;
  // The '-' of a disabled opening is dropped, so "-title: #begin" is closed by "end title".
  if (!name.empty() && name[0] == '-') name.remove_prefix(1);
  inBlock_ = true;
  blockName_ = Cut(name, nameLimit_);
  blockIndent_ = opening.indent;
  blockText_.clear();
  opening_ = opening;
  opening_.block.clear();
}

bool DefTokenizer::Next(DefToken* token) {
  std::string_view line;
  while (ReadLine(&line)) {
    if (inBlock_) {
      if (IsBlockEnd(line)) {
        inBlock_ = false;
        *token = opening_;
        token->kind = DefTokenKind::Block;
        token->lineNumber = lineNumber_;
        token->line = Trim(line);
        token->block = std::move(blockText_);
        blockText_.clear();
        return true;
      }
      // Removes at most as many blanks as the opening line had, so deeper indentation inside the
      // block survives.
      size_t i = 0;
      while (i < line.size() && i < blockIndent_ && IsBlank(line[i])) ++i;
      // The size is tested before the append, so the text may pass the limit by one line.
      if (blockText_.size() < blockLimit_) {
        blockText_.append(line.substr(i));
        blockText_ += "\r\n";
      }
      continue;
    }
    size_t i = 0, level = 0;
    while (i < line.size() && IsBlank(line[i])) {
      // Only tabs raise the level, while spaces count towards the indent alone: two tabs and a
      // space give level 2, indent 3.
      if (line[i] == '\t') ++level;
      ++i;
    }
    std::string_view rest = Trim(line.substr(i));
    if (rest.empty()) continue;
    DefToken t;
    t.lineNumber = lineNumber_;
    t.line = rest;
    t.level = level;
    t.indent = i;
    t.disabled = rest[0] == '-';
    // Directives are tried first, so a ':' inside an argument does not turn the line into a value.
    for (const char* word : directives_) {
      if (Directive(rest, word, &t.arg)) {
        t.kind = DefTokenKind::Directive;
        t.word = word;
        *token = std::move(t);
        return true;
      }
    }
    if (rest[0] == ':') {
      t.kind = DefTokenKind::Item;
      t.value = rest.substr(1);
      *token = std::move(t);
      return true;
    }
    size_t colon = rest.find(':');
    std::string_view name = colon == std::string_view::npos ? rest : Trim(rest.substr(0, colon));
    t.percent = name.size() >= 2 && name.front() == '%' && name.back() == '%';
    if (t.percent) name = Trim(name.substr(1, name.size() - 2));
    t.name = name;
    if (colon == std::string_view::npos) {
      t.kind = DefTokenKind::Section;
    } else {
      // A run of colons counts as one separator, while later colons stay in the value: "a:: b:c"
      // gives "b:c".
      size_t v = colon;
      while (v < rest.size() && rest[v] == ':') ++v;
      t.kind = DefTokenKind::Value;
      t.value = Trim(rest.substr(v));
      t.opensBlock = t.value == "#begin";
    }
    *token = std::move(t);
    return true;
  }
  return false;
}
