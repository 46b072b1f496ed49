// The indented line grammar shared by dictionary texts and class-definition
// files, as a stream of tokens:
//
//   section                 a section at the line's level (its tab count)
//   name: value             a value under the sections of the lower levels
//   :text                   a list item of the enclosing section
//   @word argument          a directive ("import", "language", ...); the
//                           word may follow any of "- \t@"
//   name: #begin ... end name
//                           a block: the lines up to "end name" (after any
//                           of "- \t#") are the value, less the opening
//                           line's indentation
//
// A line that begins with '-' is disabled; "%name%" marks a shared name.
// Lines end at CR, LF or CR LF; a NUL ends the text. What a token means (its
// key, whether a disabled line or a block is taken) is for the store that
// reads the tokens to decide.
#pragma once
#include <plat/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

enum class DefTokenKind {
  Directive,  // word, argument
  Item,       // ":text": value is the text after the ':' (not trimmed)
  Value,      // name, value; opensBlock when the value is "#begin"
  Section,    // name
  Block,      // the end of an accepted block: name and value of its opening line, text its lines
};

struct DefToken {
  DefTokenKind kind = DefTokenKind::Section;
  DWORD lineNumber = 0;    // 1-based; for a block the line of its "end"
  std::string_view line;   // the whole line, blanks around it trimmed
  size_t level = 0;        // tabs among the leading blanks
  size_t indent = 0;       // leading blanks
  bool disabled = false;   // the trimmed line begins with '-'
  std::string_view word;   // directive word
  std::string_view arg;    // directive argument (to the end of the line)
  std::string_view name;   // value, block or section name, "%" marks taken off
  bool percent = false;    // the name was written "%name%"
  std::string_view value;  // value text (trimmed), or the text after ':'
  bool opensBlock = false;
  std::string block;       // a block's text, "\r\n" after every line
};

class DefTokenizer {
 public:
  // directives: the directive words, tried in order. blockLimit: a block's
  // text stops growing once it holds that many bytes. nameLimit: the block
  // name is cut to it.
  DefTokenizer(const char* text, size_t length, std::vector<const char*> directives, size_t nameLimit,
               size_t blockLimit);

  // The next token, skipping empty lines and the lines of a block; false at
  // the end of the text.
  bool Next(DefToken* token);
  // Called for a Value token that opens a block the reader takes: the lines
  // up to the block's end are collected and come back as one Block token.
  // A "#begin" that is not accepted is an ordinary value.
  void AcceptBlock(const DefToken& opening);
  // A block is still open (at the end of the text: it was never closed).
  bool InBlock() const { return inBlock_; }
  const std::string& BlockName() const { return blockName_; }

 private:
  bool ReadLine(std::string_view* line);
  bool IsBlockEnd(std::string_view line) const;
  bool Directive(std::string_view rest, const char* word, std::string_view* arg) const;

  const char* text_;
  size_t length_;
  size_t pos_ = 0;
  bool done_ = false;
  DWORD lineNumber_ = 0;
  std::vector<const char*> directives_;
  size_t nameLimit_;
  size_t blockLimit_;

  bool inBlock_ = false;
  std::string blockName_;
  size_t blockIndent_ = 0;
  std::string blockText_;
  DefToken opening_;  // the accepted opening line (its views point into the text)
};
