// Conditional compilation pre-processor. A single pass over the text that
// skips strings, comments and regular-expression literals (so an @ inside
// them is text), blanks every construct it consumes and substitutes
// variables with their value literals.
#include <plat/ccpre.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace plat::script {
namespace {

using Value = CcPreprocessor::Value;

// Units from 0x80 up count as identifier characters without a table, so names in other scripts,
// and both halves of a surrogate pair, stay in one word.
bool IsIdentStart(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_' || c == u'$' || c >= 0x80; }
bool IsIdentPart(char16_t c) { return IsIdentStart(c) || (c >= u'0' && c <= u'9'); }
bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0x0B || c == 0x0C || c == 0xA0; }
bool IsNewline(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029; }

// Undefined becomes NaN, so arithmetic on it gives NaN and comparisons such as < or == come out
// false.
double Num(const Value& v) {
  if (v.kind == Value::kUndefined) return NAN;
  return v.number;
}
// NaN is unequal to itself, so d == d filters it out: undefined, NaN and 0 count as false, other
// numbers as true.
bool Truthy(const Value& v) {
  const double d = Num(v);
  return d == d && d != 0;
}
Value MakeNum(double d) { return Value{Value::kNumber, d}; }
Value MakeBool(bool b) { return Value{Value::kBool, b ? 1.0 : 0.0}; }
// Wraps modulo 2^32, because casting an out-of-range double straight to int32_t is undefined
// behaviour. 4294967295 comes out as -1; -1 is first raised to 4294967295 and gives -1 too. NaN
// and the infinities give 0.
int32_t ToInt32(double d) {
  if (!(d == d) || std::isinf(d)) return 0;
  const double m = std::fmod(std::trunc(d), 4294967296.0);
  const double u = m < 0 ? m + 4294967296.0 : m;
  return static_cast<int32_t>(static_cast<uint32_t>(u));
}

// Thrown from inside the recursive parser and caught in Process. The message is not owned, so it
// has to point to static text.
struct Fail {
  const char16_t* message;
};

class Pass {
 public:
  Pass(const std::u16string& in, bool& on, std::map<std::u16string, Value>& vars) : in_(in), on_(on), vars_(vars) {}

  void Run(std::u16string& out);

 private:
  // One open @if. For "@if (false) A @elif (true) B @else C @end" the three flags go 1,0,0, then
  // 1,1,1, then 1,1,0, so B alone is kept.
  struct Frame {
    bool parentActive;
    // Stays set once a branch has been chosen, which shuts out the branches after it.
    bool taken;
    bool active;
  };
  // The innermost frame is enough, since a frame becomes active only when its parent was.
  bool Emitting() const { return frames_.empty() || frames_.back().active; }
  // Gives 0 past the end, so lookahead needs no bounds checks of its own.
  char16_t Peek(size_t k = 0) const { return pos_ + k < in_.size() ? in_[pos_ + k] : 0; }
  // Copies n input units to the output (blanked when not emitting).
  void Copy(size_t n) {
    // Line breaks survive in skipped branches as well, so line numbers in script errors still
    // match the input.
    for (size_t i = 0; i < n && pos_ < in_.size(); ++i, ++pos_) {
      const char16_t c = in_[pos_];
      out_->push_back(Emitting() || IsNewline(c) ? c : u' ');
    }
  }
  // Consumes n input units, leaving blanks (line breaks kept).
  void Blank(size_t n) {
    for (size_t i = 0; i < n && pos_ < in_.size(); ++i, ++pos_) out_->push_back(IsNewline(in_[pos_]) ? in_[pos_] : u' ');
  }
  void BlankSpaces() {
    while (pos_ < in_.size() && IsSpace(in_[pos_])) Blank(1);
  }
  // Leaves exactly name.size() blanks at the end of the output; Directive counts on that when it
  // substitutes a variable.
  std::u16string ReadName() {
    std::u16string name;
    while (pos_ < in_.size() && IsIdentPart(in_[pos_])) {
      name.push_back(in_[pos_]);
      Blank(1);
    }
    return name;
  }
  void Directive();
  Value Expr(int minPrec);
  Value Unary();
  Value Primary();
  bool ReadOperator(std::u16string& op, int& prec);

  const std::u16string& in_;
  // Refers, like vars_, to a working copy in Process, which is committed only if Run does not
  // throw.
  bool& on_;
  std::map<std::u16string, Value>& vars_;
  std::u16string* out_ = nullptr;
  size_t pos_ = 0;
  std::vector<Frame> frames_;
  // Whether a '/' here would start a regular expression and not a division. True at the start,
  // where no operand has come yet.
  bool regexAllowed_ = true;
  bool inCcComment_ = false;  // inside /*@ ... @*/
};

// Higher numbers bind tighter. They start at 1 so that Expr(0) accepts every operator in the
// table; -1 means the text is no operator.
int Precedence(const std::u16string& op) {
  static const std::pair<const char16_t*, int> table[] = {
      {u"||", 1}, {u"&&", 2}, {u"|", 3},  {u"^", 4},   {u"&", 5},    {u"==", 6},  {u"!=", 6}, {u"===", 6},
      {u"!==", 6}, {u"<", 7}, {u"<=", 7}, {u">", 7},   {u">=", 7},   {u"<<", 8},  {u">>", 8}, {u">>>", 8},
      {u"+", 9},  {u"-", 9},  {u"*", 10}, {u"/", 10},  {u"%", 10}};
  for (const auto& [name, prec] : table)
    if (op == name) return prec;
  return -1;
}

// Blanks the spaces in front but leaves the operator itself in the input, so that Expr can still
// turn it down by its precedence.
bool Pass::ReadOperator(std::u16string& op, int& prec) {
  BlankSpaces();
  // Longest match first.
  for (size_t len = 3; len >= 1; --len) {
    // Near the end of the text a longer candidate may not fit while a shorter one still does.
    if (pos_ + len > in_.size()) continue;
    const std::u16string cand = in_.substr(pos_, len);
    const int p = Precedence(cand);
    if (p > 0) {
      op = cand;
      prec = p;
      return true;
    }
  }
  return false;
}

Value Pass::Primary() {
  BlankSpaces();
  const char16_t c = Peek();
  if (c == u'(') {
    Blank(1);
    Value v = Expr(0);
    BlankSpaces();
    if (Peek() != u')') throw Fail{u"Expected ')'"};
    Blank(1);
    return v;
  }
  if (c == u'@') {
    Blank(1);
    const std::u16string name = ReadName();
    if (name.empty()) throw Fail{u"Expected identifier"};
    auto it = vars_.find(name);
    // A name that was never set gives a default Value and no error, so scripts can test for
    // variables that may not exist.
    return it == vars_.end() ? Value{} : it->second;
  }
  if (c >= u'0' && c <= u'9') {
    std::string digits;
    // Takes the whole run first, so "12ab" fails at the *end check and is not read as 12 followed
    // by a name.
    while (pos_ < in_.size() && (IsIdentPart(in_[pos_]) || in_[pos_] == u'.')) {
      digits.push_back(static_cast<char>(in_[pos_] < 0x80 ? in_[pos_] : '?'));
      Blank(1);
    }
    char* end = nullptr;
    // "0x1F" reaches strtoull as "1F" and gives 31. A bare "0x" fails the size test, strtod stops
    // at the 'x', and the result is a syntax error.
    const double d = (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
                         ? static_cast<double>(std::strtoull(digits.c_str() + 2, &end, 16))
                         : std::strtod(digits.c_str(), &end);
    if (!end || *end) throw Fail{u"Syntax error"};
    return MakeNum(d);
  }
  if (IsIdentStart(c)) {
    const std::u16string word = ReadName();
    if (word == u"true") return MakeBool(true);
    if (word == u"false") return MakeBool(false);
    throw Fail{u"Syntax error"};
  }
  throw Fail{u"Syntax error"};
}

// Calls itself for the operand, so prefixes stack and apply from the inside out: "-~1" is -(-2),
// which gives 2.
Value Pass::Unary() {
  BlankSpaces();
  const char16_t c = Peek();
  if (c == u'!' && Peek(1) != u'=') {
    Blank(1);
    return MakeBool(!Truthy(Unary()));
  }
  if (c == u'~') {
    Blank(1);
    return MakeNum(~ToInt32(Num(Unary())));
  }
  if (c == u'-') {
    Blank(1);
    return MakeNum(-Num(Unary()));
  }
  if (c == u'+') {
    Blank(1);
    return MakeNum(Num(Unary()));
  }
  return Primary();
}

// Precedence climbing: the right operand is parsed with the operator's own level as the new
// minimum, so equal levels group to the left. In "10-4-3" the inner Expr(9) returns 4 at the
// second '-', as 9 <= 9; the loop then has 6 and goes on to 3.
Value Pass::Expr(int minPrec) {
  Value left = Unary();
  for (;;) {
    // Input position and output length must go back together, or the blanks would be written twice
    // or lost.
    const size_t save = pos_;
    const size_t saveOut = out_->size();
    std::u16string op;
    int prec = 0;
    if (!ReadOperator(op, prec) || prec <= minPrec) {
      // Not ours: give the blanks back so that the caller sees the text.
      pos_ = save;
      out_->resize(saveOut);
      return left;
    }
    Blank(op.size());
    const Value right = Expr(prec);
    const double a = Num(left), b = Num(right);
    // Both operands are already parsed, even for || and &&, because their text has to be consumed.
    // == compares numbers only, so true == 1 holds, while === also needs the same kind. >>> shifts
    // as unsigned, so -1 >>> 0 gives 4294967295.
    if (op == u"||") left = Truthy(left) ? left : right;
    else if (op == u"&&") left = Truthy(left) ? right : left;
    else if (op == u"|") left = MakeNum(ToInt32(a) | ToInt32(b));
    else if (op == u"^") left = MakeNum(ToInt32(a) ^ ToInt32(b));
    else if (op == u"&") left = MakeNum(ToInt32(a) & ToInt32(b));
    else if (op == u"==" || op == u"===") left = MakeBool(a == b && (op == u"==" || left.kind == right.kind));
    else if (op == u"!=" || op == u"!==") left = MakeBool(!(a == b && (op == u"!=" || left.kind == right.kind)));
    else if (op == u"<") left = MakeBool(a < b);
    else if (op == u"<=") left = MakeBool(a <= b);
    else if (op == u">") left = MakeBool(a > b);
    else if (op == u">=") left = MakeBool(a >= b);
    else if (op == u"<<") left = MakeNum(ToInt32(a) << (ToInt32(b) & 31));
    else if (op == u">>") left = MakeNum(ToInt32(a) >> (ToInt32(b) & 31));
    else if (op == u">>>") left = MakeNum(static_cast<uint32_t>(ToInt32(a)) >> (ToInt32(b) & 31));
    else if (op == u"+") left = MakeNum(a + b);
    else if (op == u"-") left = MakeNum(a - b);
    else if (op == u"*") left = MakeNum(a * b);
    else if (op == u"/") left = MakeNum(a / b);
    else if (op == u"%") left = MakeNum(std::fmod(a, b));
  }
}

// At '@' in code.
void Pass::Directive() {
  Blank(1);
  const std::u16string name = ReadName();
  // Tested before the on_ check, being the one directive allowed while conditional compilation is
  // off.
  if (name == u"cc_on") {
    on_ = true;
    return;
  }
  if (!on_) throw Fail{u"Conditional compilation is turned off"};
  if (name.empty()) throw Fail{u"Expected identifier"};
  auto condition = [&]() {
    BlankSpaces();
    if (Peek() != u'(') throw Fail{u"Expected '('"};
    // Primary and not Expr: reading stops at the matching ')', and an operator after it stays
    // script text.
    return Truthy(Primary());  // the parenthesised expression
  };
  if (name == u"if") {
    const bool parent = Emitting();
    // Evaluated in skipped code too, since its text must be consumed; a syntax error there still
    // fails the block.
    const bool value = condition();
    frames_.push_back(Frame{parent, parent && value, parent && value});
    return;
  }
  if (name == u"elif") {
    if (frames_.empty()) throw Fail{u"Expected '@if'"};
    Frame& f = frames_.back();
    const bool value = condition();
    f.active = f.parentActive && !f.taken && value;
    f.taken = f.taken || f.active;
    return;
  }
  if (name == u"else") {
    if (frames_.empty()) throw Fail{u"Expected '@if'"};
    Frame& f = frames_.back();
    f.active = f.parentActive && !f.taken;
    // Also keeps an @elif or a second @else after this one from becoming active.
    f.taken = true;
    return;
  }
  if (name == u"end") {
    if (frames_.empty()) throw Fail{u"Expected '@if'"};
    frames_.pop_back();
    return;
  }
  if (name == u"set") {
    BlankSpaces();
    if (Peek() == u'@') Blank(1);  // "@set name" as well as "@set @name"
    const std::u16string var = ReadName();
    if (var.empty()) throw Fail{u"Expected identifier"};
    BlankSpaces();
    if (Peek() != u'=') throw Fail{u"Expected '='"};
    Blank(1);
    const Value v = Expr(0);
    // In a skipped branch the expression is read and blanked, but nothing is assigned.
    if (Emitting()) vars_[var] = v;
    return;
  }
  // A variable: its value literal in place of "@name".
  if (!Emitting()) return;
  auto it = vars_.find(name);
  const std::u16string literal = CcPreprocessor::Literal(it == vars_.end() ? Value{} : it->second);
  // The blanks written for "@name" give way to the literal.
  out_->resize(out_->size() - name.size() - 1);
  out_->append(literal);
  // The literal is an operand, so a '/' after it means division.
  regexAllowed_ = false;
}

void Pass::Run(std::u16string& out) {
  out_ = &out;
  out.reserve(in_.size());
  while (pos_ < in_.size()) {
    const char16_t c = in_[pos_];
    if (c == u'"' || c == u'\'') {
      // A backslash takes the next unit along, so an escaped quote does not end the string. An
      // unterminated one ends at the line break, and Copy stops at the end of input if n runs past
      // it.
      size_t n = 1;
      while (pos_ + n < in_.size() && in_[pos_ + n] != c && !IsNewline(in_[pos_ + n])) n += in_[pos_ + n] == u'\\' ? 2 : 1;
      Copy(n + 1);
      regexAllowed_ = false;
      continue;
    }
    if (c == u'/' && Peek(1) == u'*') {
      // compare() throws when its start lies beyond the text. The '@' at offset 2 proves that pos_
      // + 3 is within range, so it must be tested first.
      const bool cc = Peek(2) == u'@' && (on_ || in_.compare(pos_ + 3, 5, u"cc_on") == 0);
      if (cc && !inCcComment_) {
        // "/*@if", "/*@cc_on", "/*@set": the '@' opens the block and is the
        // directive's own too, so it stays for the directive reader.
        Blank(2);
        inCcComment_ = true;
        if (!IsIdentStart(Peek(1))) Blank(1);
        continue;
      }
      const size_t end = in_.find(u"*/", pos_ + 2);
      Copy(end == std::u16string::npos ? in_.size() - pos_ : end + 2 - pos_);
      continue;
    }
    if (c == u'/' && Peek(1) == u'/') {
      const bool cc = Peek(2) == u'@' && (on_ || in_.compare(pos_ + 3, 5, u"cc_on") == 0);
      if (cc) {
        Blank(2);
        if (!IsIdentStart(Peek(1))) Blank(1);
        continue;  // the rest of the line is code
      }
      size_t n = 0;
      while (pos_ + n < in_.size() && !IsNewline(in_[pos_ + n])) ++n;
      Copy(n);
      continue;
    }
    if (c == u'@' && Peek(1) == u'*' && Peek(2) == u'/' && inCcComment_) {
      Blank(3);
      inCcComment_ = false;
      continue;
    }
    if (c == u'/' && regexAllowed_) {
      size_t n = 1;
      // Inside a character class such as [/] a slash does not end the literal.
      bool cls = false;
      while (pos_ + n < in_.size() && !IsNewline(in_[pos_ + n])) {
        const char16_t d = in_[pos_ + n];
        if (d == u'\\') {
          n += 2;
          continue;
        }
        if (d == u'[') cls = true;
        else if (d == u']') cls = false;
        else if (d == u'/' && !cls) break;
        ++n;
      }
      // Steps over the closing slash; the loop below then takes flags such as "gi".
      ++n;
      while (pos_ + n < in_.size() && IsIdentPart(in_[pos_ + n])) ++n;
      Copy(n);
      regexAllowed_ = false;
      continue;
    }
    if (c == u'@') {
      Directive();
      continue;
    }
    if (IsIdentStart(c) || (c >= u'0' && c <= u'9')) {
      size_t n = 0;
      while (pos_ + n < in_.size() && (IsIdentPart(in_[pos_ + n]) || (c >= u'0' && c <= u'9' && in_[pos_ + n] == u'.'))) ++n;
      const std::u16string word = in_.substr(pos_, n);
      // An operand follows these words, so the slash in "return /a/" opens a regular expression,
      // while the one in "x / a" divides.
      static const char16_t* const keywords[] = {u"return", u"typeof", u"instanceof", u"in", u"of", u"new",
                                                 u"delete", u"void", u"throw", u"case", u"do", u"else"};
      regexAllowed_ = false;
      for (const char16_t* k : keywords)
        if (word == k) regexAllowed_ = true;
      Copy(n);
      continue;
    }
    // A closing bracket ends an operand, so '/' then divides. Spaces leave the flag as it was.
    if (!IsSpace(c)) regexAllowed_ = !(c == u')' || c == u']' || c == u'}');
    Copy(1);
  }
  if (!frames_.empty()) throw Fail{u"Expected '@end'"};
}

}  // namespace

CcPreprocessor::CcPreprocessor() {
  vars_[u"_jscript"] = MakeBool(true);
  vars_[u"_jscript_version"] = MakeNum(5.8);
  vars_[u"_jscript_build"] = MakeNum(18702);
  vars_[u"_win32"] = MakeBool(true);
  vars_[u"_x86"] = MakeBool(true);
}

std::u16string CcPreprocessor::Literal(const Value& value) {
  // Handled before Num, which would turn a boolean into 1 or 0.
  if (value.kind == Value::kBool) return value.number != 0 ? u"true" : u"false";
  const double d = Num(value);
  if (d != d) return u"NaN";
  if (std::isinf(d)) return d > 0 ? u"Infinity" : u"-Infinity";
  char buf[40];
  // Fifteen significant digits hide binary rounding: 5.8 prints as "5.8" and not as
  // 5.7999999999999998.
  std::snprintf(buf, sizeof buf, "%.15g", d);
  std::u16string out;
  if (d < 0) out = u"(";  // keeps "x-@v" from turning into a decrement
  for (const char* p = buf; *p; ++p) out.push_back(static_cast<char16_t>(*p));
  if (d < 0) out += u")";
  return out;
}

bool CcPreprocessor::Process(const std::u16string& text, std::u16string& out, std::u16string& error) {
  // Work on copies so that a failing block changes no state.
  bool on = on_;
  auto vars = vars_;
  std::u16string result;
  try {
    Pass pass(text, on, vars);
    pass.Run(result);
  } catch (const Fail& f) {
    error = f.message;
    return false;
  }
  // Committed only now. Both carry over to the next call, so @cc_on or @set in one block holds for
  // later blocks.
  on_ = on;
  vars_.swap(vars);
  out.swap(result);
  return true;
}

}  // namespace plat::script
