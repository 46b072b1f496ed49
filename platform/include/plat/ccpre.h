// Conditional compilation of legacy page script (@cc_on, @if, @set, ...).
// Every script text of a realm passes through the realm's pre-processor
// before the engine compiles it; its switch and variables persist across the
// realm's script blocks.
#pragma once
#include <map>
#include <string>

namespace plat::script {

class CcPreprocessor {
 public:
  // A variable's value: a number, a boolean, or undefined (reads as NaN).
  struct Value {
    enum Kind { kUndefined, kNumber, kBool } kind = kUndefined;
    double number = 0;
  };

  CcPreprocessor();

  // Rewrites text into out. Removed text becomes blanks (line breaks kept,
  // so line numbers stay); @name becomes its value literal. On a syntax
  // error answers false with the message in error and out untouched.
  bool Process(const std::u16string& text, std::u16string& out, std::u16string& error);

  bool On() const { return on_; }
  // The literal a variable substitutes ("true", "5.8", "NaN").
  static std::u16string Literal(const Value& value);

 private:
  bool on_ = false;
  std::map<std::u16string, Value> vars_;
};

}  // namespace plat::script
