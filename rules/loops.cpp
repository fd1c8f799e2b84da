#include "rules/loops.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "rules/lexer.h"
#include "rules/names.h"

namespace gpgpu {
namespace {

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The text of the parenthesised group that starts at `open` ('('), without
// its parentheses, with `close` at its ')'; an empty text with `close` at
// the end of `code` when it never closes.
std::string group(const std::string& code, std::size_t open, std::size_t& close) {
  int depth = 0;
  for (close = open; close < code.size(); close++) {
    if (code[close] == '(') depth++;
    if (code[close] == ')' && --depth == 0) return code.substr(open + 1, close - open - 1);
  }
  return "";
}

std::string trimmed(std::string text) {
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// A piece of the body as a message shows it: on one line, printable, cut.
std::string shown(const std::string& code) {
  std::string line;
  for (char c : trimmed(code)) {
    bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (blank && !line.empty() && line.back() == ' ') continue;
    line += blank ? ' ' : (c < 0x20 || c > 0x7e) ? '?' : c;
  }
  return line.size() > 60 ? line.substr(0, 60) + "..." : line;
}

// A constant GLSL value: an int, uint, float or bool.
struct Constant {
  enum Kind { INT, UINT, FLOAT, BOOL } kind = INT;
  long long i = 0;  // INT and UINT, kept in 32 bits as GLSL wraps them
  float f = 0;
  bool b = false;
  bool number() const { return kind != BOOL; }
  bool whole() const { return kind == INT || kind == UINT; }
  double value() const { return kind == FLOAT ? double(f) : kind == BOOL ? double(b) : double(i); }
};

Constant ofInt(long long v, Constant::Kind kind) {
  Constant c;
  c.kind = kind;
  v &= 0xffffffffLL;
  c.i = kind == Constant::UINT ? v : (v >= 0x80000000LL ? v - 0x100000000LL : v);
  return c;
}
Constant ofFloat(float v) {
  Constant c;
  c.kind = Constant::FLOAT;
  c.f = v;
  return c;
}
Constant ofBool(bool v) {
  Constant c;
  c.kind = Constant::BOOL;
  c.b = v;
  return c;
}
// `v` in the kind of `like` (1 as an int, a uint or a float).
Constant ofKind(double v, Constant::Kind like) {
  return like == Constant::FLOAT ? ofFloat(float(v)) : ofInt((long long)v, like);
}

// The names whose value is known: the consts and #defines of literal values.
using Known = std::map<std::string, Constant, std::less<>>;

// A token of an expression: a name, a number (as written) or an operator.
struct Token {
  enum Kind { NAME, NUMBER, OP } kind;
  std::string text;
};

// The tokens of `text`, or false where it holds what no expression of
// literals does (a bracket, a dot after a name, another byte).
bool tokenize(std::string_view text, std::vector<Token>& tokens) {
  for (const GlslToken& token : glslTokens(text)) {
    std::string_view word = token.in(text);
    if (token.kind == GlslToken::IDENTIFIER) {
      tokens.push_back({Token::NAME, std::string(word)});
    } else if (token.kind == GlslToken::NUMBER) {
      tokens.push_back({Token::NUMBER, std::string(word)});
    } else if (token.kind == GlslToken::PUNCTUATION &&
               std::string_view("+-*/%<>!~&|^?:(),=").find(word[0]) != std::string_view::npos) {
      tokens.push_back({Token::OP, std::string(word)});
    } else {
      return false;
    }
  }
  return true;
}

// The value of a GLSL literal: a decimal, octal or hex int (u: unsigned),
// or a float (f or lf after it, as the newer versions allow).
std::optional<Constant> literal(std::string digits) {
  bool hex = digits.substr(0, 2) == "0x" || digits.substr(0, 2) == "0X";
  char* stop = nullptr;
  if (!hex && digits.find_first_of(".eE") != std::string::npos) {
    for (std::string_view suffix : {"lf", "LF", "f", "F"}) {
      if (digits.size() > suffix.size() &&
          std::string_view(digits).substr(digits.size() - suffix.size()) == suffix) {
        digits.resize(digits.size() - suffix.size());
        break;
      }
    }
    double v = std::strtod(digits.c_str(), &stop);
    if (*stop) return std::nullopt;
    return ofFloat(float(v));
  }
  Constant::Kind kind = Constant::INT;
  if (!digits.empty() && (digits.back() == 'u' || digits.back() == 'U')) {
    kind = Constant::UINT;
    digits.pop_back();
  }
  if (digits.empty() || digits.size() > 12) return std::nullopt;
  long long v = std::strtoll(digits.c_str(), &stop, 0);
  if (*stop) return std::nullopt;
  return ofInt(v, kind);
}

// `a op b` for two constants, with GLSL's types: an int meets a float as a
// float and a uint as a uint; nothing where GLSL would not build it or
// leaves the result undefined (a division of ints by 0).
std::optional<Constant> applied(std::string_view op, const Constant& a, const Constant& b) {
  if (op == "||" || op == "^^" || op == "&&") {
    if (a.kind != Constant::BOOL || b.kind != Constant::BOOL) return std::nullopt;
    return ofBool(op == "||" ? a.b || b.b : op == "&&" ? a.b && b.b : a.b != b.b);
  }
  bool equality = op == "==" || op == "!=";
  if (a.kind == Constant::BOOL || b.kind == Constant::BOOL) {
    if (!equality || a.kind != b.kind) return std::nullopt;
    return ofBool((a.b == b.b) == (op == "=="));
  }
  if (a.kind == Constant::FLOAT || b.kind == Constant::FLOAT) {
    float x = float(a.value()), y = float(b.value());
    if (op == "+") return ofFloat(x + y);
    if (op == "-") return ofFloat(x - y);
    if (op == "*") return ofFloat(x * y);
    if (op == "/") return ofFloat(x / y);
    if (op == "<") return ofBool(x < y);
    if (op == ">") return ofBool(x > y);
    if (op == "<=") return ofBool(x <= y);
    if (op == ">=") return ofBool(x >= y);
    if (equality) return ofBool((x == y) == (op == "=="));
    return std::nullopt;  // % and the bit operators take ints
  }
  Constant::Kind kind =
      a.kind == Constant::UINT || b.kind == Constant::UINT ? Constant::UINT : Constant::INT;
  long long x = ofInt(a.i, kind).i, y = ofInt(b.i, kind).i;
  if (op == "+") return ofInt(x + y, kind);
  if (op == "-") return ofInt(x - y, kind);
  if (op == "*") return ofInt(x * y, kind);
  if (op == "/" || op == "%") {
    if (y == 0) return std::nullopt;
    return ofInt(op == "/" ? x / y : x % y, kind);
  }
  if (op == "<<" || op == ">>") {
    if (b.i < 0 || b.i > 31) return std::nullopt;
    return ofInt(op == "<<" ? a.i << b.i : a.i >> b.i, a.kind);
  }
  if (op == "&") return ofInt(x & y, kind);
  if (op == "|") return ofInt(x | y, kind);
  if (op == "^") return ofInt(x ^ y, kind);
  if (op == "<") return ofBool(x < y);
  if (op == ">") return ofBool(x > y);
  if (op == "<=") return ofBool(x <= y);
  if (op == ">=") return ofBool(x >= y);
  return ofBool((x == y) == (op == "=="));
}

// Folds an expression of literals and known names (and of one name given a
// value, a loop's counter): parentheses, float(), int(), uint() and bool()
// of one value, unary + - ! ~, then * / %, + -, << >>, < > <= >=, == !=,
// &, ^, |, &&, ^^, || and ?: as GLSL binds them.
class Folder {
 public:
  Folder(const std::vector<Token>& tokens, const Known& known, std::string_view name = {},
         Constant value = {})
      : tokens_(tokens), known_(known), name_(name), value_(value) {}

  std::optional<Constant> whole() {
    at_ = 0;
    std::optional<Constant> v = choice();
    if (!v || at_ != tokens_.size()) return std::nullopt;
    return v;
  }

 private:
  bool take(std::string_view op) {
    if (at_ < tokens_.size() && tokens_[at_].kind == Token::OP && tokens_[at_].text == op) {
      at_++;
      return true;
    }
    return false;
  }

  std::optional<Constant> choice() {
    // Deeper nesting than any bound needs is not folded (nor followed down
    // the stack).
    Deeper deeper(depth_);
    if (depth_ > 32) return std::nullopt;
    std::optional<Constant> test = binary(0);
    if (!test || !take("?")) return test;
    std::optional<Constant> yes = choice();
    if (!yes || !take(":")) return std::nullopt;
    std::optional<Constant> no = choice();
    if (!no || test->kind != Constant::BOOL) return std::nullopt;
    return test->b ? yes : no;
  }

  // The binary operators from the loosest to the tightest.
  std::optional<Constant> binary(std::size_t level) {
    static const std::vector<std::vector<std::string_view>> LEVELS = {
        {"||"},       {"^^"},     {"&&"},         {"|"},
        {"^"},        {"&"},      {"==", "!="},   {"<", ">", "<=", ">="},
        {"<<", ">>"}, {"+", "-"}, {"*", "/", "%"}};
    if (level == LEVELS.size()) return unary();
    std::optional<Constant> left = binary(level + 1);
    while (left) {
      std::string_view op;
      for (std::string_view candidate : LEVELS[level]) {
        if (take(candidate)) {
          op = candidate;
          break;
        }
      }
      if (op.empty()) break;
      std::optional<Constant> right = binary(level + 1);
      if (!right) return std::nullopt;
      left = applied(op, *left, *right);
    }
    return left;
  }

  std::optional<Constant> unary() {
    for (std::string_view op : {"-", "+", "!", "~"}) {
      if (!take(op)) continue;
      Deeper deeper(depth_);
      if (depth_ > 32) return std::nullopt;
      std::optional<Constant> v = unary();
      if (!v) return std::nullopt;
      if (op == "!") return v->kind == Constant::BOOL ? std::optional(ofBool(!v->b)) : std::nullopt;
      if (op == "~") return v->whole() ? std::optional(ofInt(~v->i, v->kind)) : std::nullopt;
      if (!v->number()) return std::nullopt;
      if (op == "+") return v;
      return v->kind == Constant::FLOAT ? ofFloat(-v->f) : ofInt(-v->i, v->kind);
    }
    return primary();
  }

  std::optional<Constant> primary() {
    if (at_ >= tokens_.size()) return std::nullopt;
    const Token& token = tokens_[at_++];
    if (token.kind == Token::NUMBER) return literal(token.text);
    if (token.kind == Token::OP) {
      if (token.text != "(") return std::nullopt;
      std::optional<Constant> v = choice();
      return v && take(")") ? v : std::nullopt;
    }
    if (token.text == "true" || token.text == "false") return ofBool(token.text == "true");
    for (std::string_view type : {"float", "int", "uint", "bool"}) {
      if (token.text != type) continue;
      if (!take("(")) return std::nullopt;
      std::optional<Constant> v = choice();
      if (!v || !take(")")) return std::nullopt;
      double x = v->value();
      if (type == "float") return ofFloat(float(x));
      if (type == "bool") return ofBool(x != 0);
      if (!(std::abs(x) < 4294967296.0)) return std::nullopt;
      return ofInt(v->whole() ? v->i : (long long)x,
                   type == "int" ? Constant::INT : Constant::UINT);
    }
    if (!name_.empty() && token.text == name_) return value_;
    auto known = known_.find(token.text);
    if (known != known_.end()) return known->second;
    return std::nullopt;
  }

  struct Deeper {
    explicit Deeper(int& depth) : depth_(++depth) {}
    ~Deeper() { depth_--; }
    int& depth_;
  };

  const std::vector<Token>& tokens_;
  const Known& known_;
  std::string_view name_;
  Constant value_;
  std::size_t at_ = 0;
  int depth_ = 0;
};

std::optional<Constant> folded(std::string_view text, const Known& known) {
  std::vector<Token> tokens;
  if (!tokenize(text, tokens) || tokens.empty()) return std::nullopt;
  return Folder(tokens, known).whole();
}

// The consts and object-like #defines of `code` whose values fold from
// literals and those defined before them. A name defined twice is known by
// neither value.
Known knownNames(const std::string& code) {
  Known known;
  std::vector<std::string> twice;
  auto define = [&](const std::string& name, std::string_view text) {
    std::optional<Constant> v = folded(text, known);
    if (v && !known.emplace(name, *v).second) twice.push_back(name);
  };
  for (std::size_t at : wordsAt(code, "const")) {
    std::size_t end = code.find_first_of(";{}", at);
    if (end == std::string::npos) break;
    std::size_t equals = code.find('=', at);
    if (equals == std::string::npos || equals > end) continue;
    // const [precision] TYPE NAME = VALUE;
    std::vector<Token> words;
    if (!tokenize(std::string_view(code).substr(at, equals - at), words) || words.size() < 3 ||
        !std::all_of(words.begin(), words.end(),
                     [](const Token& t) { return t.kind == Token::NAME; })) {
      continue;
    }
    define(words.back().text, std::string_view(code).substr(equals + 1, end - equals - 1));
  }
  for (std::size_t at = code.find('#'); at != std::string::npos; at = code.find('#', at + 1)) {
    std::size_t end = code.find('\n', at);
    std::string line = code.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    std::size_t word = line.find_first_not_of(" \t");
    if (word == std::string::npos || line.compare(word, 6, "define") != 0) continue;
    std::size_t name = line.find_first_not_of(" \t", word + 6);
    if (name == std::string::npos || name == word + 6 || !isLetter(line[name])) continue;
    std::size_t after = name;
    while (after < line.size() && (isLetter(line[after]) || isDigit(line[after]))) after++;
    // NAME(...) is a macro of arguments.
    if (after < line.size() && line[after] == '(') continue;
    define(line.substr(name, after - name), std::string_view(line).substr(after));
  }
  for (const std::string& name : twice) known.erase(name);
  return known;
}

// A loop condition that folds to true (or, as GLSL would not build it, to
// a number other than 0), or is empty.
bool alwaysTrue(const std::string& condition, const Known& known) {
  if (trimmed(condition).empty()) return true;
  std::optional<Constant> v = folded(condition, known);
  return v && (v->kind == Constant::BOOL ? v->b : v->value() != 0);
}

// Loop steps as llvmpipe counts them against its cap: each turn of a loop
// and each end of one. Sums and products saturate at MANY.
constexpr std::uint64_t MANY = std::uint64_t(1) << 62;
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return std::min(MANY, a + std::min(b, MANY));
}
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > MANY / b ? MANY : a * b;
}

// A loop followed turn by turn stops being followed here, past every cap
// the toolkit measures (its probe counts to 2^20): it counts as MANY turns.
// A text's loops are followed for BUDGET turns in all; those after it
// count as unknown.
constexpr std::uint64_t FOLLOWED = (std::uint64_t(1) << 20) + 1;
constexpr std::uint64_t BUDGET = std::uint64_t(1) << 22;

std::string endless(const std::string& what) {
  return "the kernel has a for loop " + what +
         ": a pass cannot be stopped, and GL gives no result for it; bound the loop, as in "
         "for (int i = 0; i < N; i++)";
}

// Whether `code` writes `counter`: assigns or steps it, or declares a
// variable of that name. A loop whose body moves its counter runs as long
// as the body says, which no header tells.
bool writes(const std::string& code, const std::string& counter) {
  static constexpr std::string_view ASSIGNS[] = {
      "++", "--", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="};
  for (std::size_t at : wordsAt(code, counter)) {
    std::size_t next = code.find_first_not_of(" \t\r\n", at + counter.size());
    std::string_view after = next == std::string::npos ? "" : std::string_view(code).substr(next);
    if (after.substr(0, 1) == "=" && after.substr(0, 2) != "==") return true;
    for (std::string_view op : ASSIGNS) {
      if (after.substr(0, op.size()) == op) return true;
    }
    if (at == 0) continue;
    std::size_t before = code.find_last_not_of(" \t\r\n", at - 1);
    if (before == std::string::npos) continue;
    if (before >= 1 &&
        (code.compare(before - 1, 2, "++") == 0 || code.compare(before - 1, 2, "--") == 0)) {
      return true;
    }
    // TYPE counter declares one of its own; return counter and the like read it.
    if (isLetter(code[before]) || isDigit(code[before])) {
      std::size_t word = before;
      while (word > 0 && (isLetter(code[word - 1]) || isDigit(code[word - 1]))) word--;
      std::string_view previous = std::string_view(code).substr(word, before + 1 - word);
      if (previous != "return" && previous != "else" && previous != "case") return true;
    }
  }
  return false;
}

// What a for loop's header tells: its number of turns where its counter
// starts at, stops at and steps by values that fold, or why it never ends.
struct ForLoop {
  bool counted = false;
  std::uint64_t turns = 0;
  std::string problem;
};

// Whether the tokens hold, outside parentheses, a binary operator that binds
// more loosely than * / %: i = i - 1 + 2 is not i -= (1 + 2).
bool onlyProducts(const std::vector<Token>& tokens) {
  int depth = 0;
  for (std::size_t i = 0; i < tokens.size(); i++) {
    const std::string& t = tokens[i].text;
    if (tokens[i].kind != Token::OP) continue;
    if (t == "(") depth++;
    if (t == ")") depth--;
    bool sign = (t == "+" || t == "-") &&
                (i == 0 || (tokens[i - 1].kind == Token::OP && tokens[i - 1].text != ")"));
    if (depth == 0 && t != "(" && t != ")" && t != "*" && t != "/" && t != "%" && !sign) {
      return false;
    }
  }
  return true;
}

// The for loop of header `inside` and body `body`: for (int i = A; i < B;
// i += S) with A, B and S that fold, any of < <= > >= != (either way
// round), and a step of ++, --, += or -= (or i = i + S), followed in closed
// form; or any other step of i (*=, /=, i = an expression of i), followed
// turn by turn.
ForLoop forLoop(const std::string& inside, const std::string& body, const Known& known,
                std::uint64_t& budget) {
  ForLoop loop;
  std::size_t first = inside.find(';');
  std::size_t second = first == std::string::npos ? first : inside.find(';', first + 1);
  if (second == std::string::npos) return loop;
  std::string init = inside.substr(0, first);
  std::string condition = inside.substr(first + 1, second - first - 1);
  std::string step = inside.substr(second + 1);
  std::vector<Token> initTokens, conditionTokens, stepTokens;
  if (!tokenize(init, initTokens) || !tokenize(condition, conditionTokens) ||
      !tokenize(step, stepTokens) || stepTokens.empty()) {
    return loop;
  }
  // The counter: a name alone on one side of the condition's comparison.
  static constexpr std::string_view COMPARISONS[] = {"<", "<=", ">", ">=", "!="};
  std::string counter, comparison;
  std::vector<Token> bound;
  for (std::size_t i = 0; i < conditionTokens.size(); i++) {
    const Token& t = conditionTokens[i];
    if (t.text == "&&" || t.text == "||" || t.text == "^^" || t.text == "?") return loop;
    if (t.kind != Token::OP || std::find(std::begin(COMPARISONS), std::end(COMPARISONS), t.text) ==
                                   std::end(COMPARISONS)) {
      continue;
    }
    if (!comparison.empty()) return loop;
    comparison = t.text;
    std::vector<Token> left(conditionTokens.begin(), conditionTokens.begin() + long(i));
    std::vector<Token> right(conditionTokens.begin() + long(i) + 1, conditionTokens.end());
    auto isCounter = [&](const std::vector<Token>& side) {
      return side.size() == 1 && side[0].kind == Token::NAME && !known.count(side[0].text) &&
             side[0].text != "true" && side[0].text != "false";
    };
    if (isCounter(left)) {
      counter = left[0].text;
      bound = right;
    } else if (isCounter(right)) {
      counter = right[0].text;
      bound = left;
      comparison = comparison == "<"    ? ">"
                   : comparison == ">"  ? "<"
                   : comparison == "<=" ? ">="
                   : comparison == ">=" ? "<="
                                        : comparison;
    }
  }
  if (counter.empty() || writes(body, counter)) return loop;
  // The step: by a value (additive), or the counter's next value as an
  // expression of it.
  const Token COUNTER{Token::NAME, counter};
  std::vector<Token> by, next;
  bool down = false;
  const std::size_t n = stepTokens.size();
  const std::string& op = n >= 2 ? stepTokens[stepTokens[0].text == counter ? 1 : 0].text : "";
  if (n == 2 && (op == "++" || op == "--") &&
      (stepTokens[0].text == counter || stepTokens[1].text == counter)) {
    by = {{Token::NUMBER, "1"}};
    down = op == "--";
  } else if (n >= 3 && stepTokens[0].text == counter && (op == "+=" || op == "-=")) {
    by.assign(stepTokens.begin() + 2, stepTokens.end());
    down = op == "-=";
  } else if (n >= 3 && stepTokens[0].text == counter && (op == "*=" || op == "/=")) {
    next = {COUNTER, {Token::OP, op.substr(0, 1)}, {Token::OP, "("}};
    next.insert(next.end(), stepTokens.begin() + 2, stepTokens.end());
    next.push_back({Token::OP, ")"});
  } else if (n >= 3 && stepTokens[0].text == counter && op == "=") {
    std::vector<Token> value(stepTokens.begin() + 2, stepTokens.end());
    if (value.size() >= 3 && value[0].text == counter &&
        (value[1].text == "+" || value[1].text == "-") &&
        onlyProducts({value.begin() + 2, value.end()})) {
      by.assign(value.begin() + 2, value.end());
      down = value[1].text == "-";
    } else if (value.size() >= 3 && value.back().text == counter &&
               value[value.size() - 2].text == "+" &&
               onlyProducts({value.begin(), value.end() - 2})) {
      by.assign(value.begin(), value.end() - 2);
    } else {
      next = value;
    }
  } else {
    return loop;
  }
  // An additive step whose value does not fold (i += i) is followed as an
  // expression.
  std::optional<Constant> stepBy = by.empty() ? std::nullopt : Folder(by, known).whole();
  if (!by.empty() && !stepBy) {
    next = {COUNTER, {Token::OP, down ? "-" : "+"}, {Token::OP, "("}};
    next.insert(next.end(), by.begin(), by.end());
    next.push_back({Token::OP, ")"});
    by.clear();
  }
  if (stepBy && !stepBy->number()) return loop;
  // The first value, in the counter's type when the init declares it.
  std::optional<Constant> start;
  std::size_t equals = 0;
  while (equals < initTokens.size() && initTokens[equals].text != "=") equals++;
  bool declares = equals >= 1 && equals + 1 < initTokens.size() &&
                  initTokens[equals - 1].text == counter &&
                  std::all_of(initTokens.begin(), initTokens.begin() + long(equals),
                              [](const Token& t) { return t.kind == Token::NAME; });
  if (declares) {
    start = Folder({initTokens.begin() + long(equals) + 1, initTokens.end()}, known).whole();
    std::string type = equals >= 2 ? initTokens[equals - 2].text : "";
    if (start && !start->number()) start = std::nullopt;
    if (start && type == "float") start = ofFloat(float(start->value()));
    if (start && (type == "int" || type == "uint")) {
      start = start->whole()
                  ? std::optional(ofInt(start->i, type == "int" ? Constant::INT : Constant::UINT))
                  : std::nullopt;
    }
  }
  std::optional<Constant> limit = Folder(bound, known).whole();
  auto holds = [&](const Constant& value) -> std::optional<bool> {
    if (!limit) return std::nullopt;
    std::optional<Constant> v = applied(comparison, value, *limit);
    if (!v || v->kind != Constant::BOOL) return std::nullopt;
    return v->b;
  };
  Constant::Kind kind = start ? start->kind : stepBy ? stepBy->kind : Constant::INT;
  auto following = [&](const Constant& value) -> std::optional<Constant> {
    if (stepBy) return applied(down ? "-" : "+", value, *stepBy);
    std::optional<Constant> v = Folder(next, known, counter, value).whole();
    // The counter keeps its type (i = i * 0.5 does not build for an int i).
    if (!v || v->kind != value.kind) return std::nullopt;
    return v;
  };
  // A step that leaves the counter where it is, whatever it is: such a loop
  // ends before its first turn or never.
  std::vector<Constant> samples;
  if (start) samples.push_back(*start);
  for (double v : {0.0, 1.0, 7.0, -3.0}) samples.push_back(ofKind(v, kind));
  bool moves = false, stepped = false;
  for (const Constant& sample : samples) {
    std::optional<Constant> after = following(sample);
    stepped = stepped || after.has_value();
    moves = moves || (after && after->value() != sample.value());
  }
  std::optional<bool> runs = start ? holds(*start) : std::nullopt;
  if (runs && !*runs) {
    loop.counted = true;
    return loop;
  }
  const std::string named = " its counter '" + counter + "'";
  if (stepped && !moves) {
    loop.problem = endless("whose step (" + shown(step) + ") leaves" + named +
                           " where it is, which never ends");
    return loop;
  }
  if (!runs) return loop;
  // An additive step of an int, or of a float in whole numbers a float
  // holds exactly, in closed form; the wrong way is never-ending (a uint's
  // wraps to its end, and is followed).
  const double from = start->value(), to = limit->value();
  const double s = stepBy ? (down ? -stepBy->value() : stepBy->value()) : 0;
  const bool additive = stepBy && kind != Constant::UINT;
  if (additive) {
    bool wrongWay = ((comparison == "<" || comparison == "<=") && s < 0) ||
                    ((comparison == ">" || comparison == ">=") && s > 0);
    if (wrongWay) {
      loop.problem = endless("whose step (" + shown(step) + ") takes" + named +
                             " away from its bound (" + shown(condition) + "), which never ends");
      return loop;
    }
  }
  const double exact = 16777216.0;  // 2^24: every whole float up to it is exact
  bool closed =
      additive && (kind == Constant::INT ||
                   (std::abs(from) <= exact && std::abs(to) <= exact && std::abs(s) <= exact &&
                    from == std::floor(from) && to == std::floor(to) && s == std::floor(s)));
  if (closed) {
    double span = std::abs(to - from), size = std::abs(s);
    double turns = comparison == "!="                       ? span / size
                   : comparison == "<" || comparison == ">" ? std::ceil(span / size)
                                                            : std::floor(span / size) + 1;
    if (comparison == "!=" && (turns != std::floor(turns) || (to - from) * s < 0)) {
      loop.problem = endless("whose step (" + shown(step) + ") takes" + named +
                             " past its bound (" + shown(condition) +
                             ") without meeting it, "
                             "which never ends");
      return loop;
    }
    loop.counted = true;
    loop.turns = turns >= double(MANY) ? MANY : std::uint64_t(turns);
    return loop;
  }
  // Any other step, followed turn by turn.
  Constant value = *start;
  for (std::uint64_t turns = 0; turns < FOLLOWED; turns++) {
    if (budget == 0) return loop;
    budget--;
    std::optional<bool> again = holds(value);
    if (!again) return loop;
    if (!*again) {
      loop.counted = true;
      loop.turns = turns;
      return loop;
    }
    std::optional<Constant> after = following(value);
    if (!after) return loop;
    if (after->value() == value.value()) {
      loop.problem = endless("whose step (" + shown(step) + ") stops" + named +
                             " short of its bound (" + shown(condition) + "), which never ends");
      return loop;
    }
    value = *after;
  }
  loop.counted = true;
  loop.turns = MANY;
  return loop;
}

// The steps of the loops that run where the loops around them have literal
// bounds too: a loop of unknown turns around others counts none of theirs.
struct Tally {
  std::uint64_t turns = 0, ends = 0;
  bool literal = false;  // a for loop of literal bounds was counted
  std::uint64_t all() const { return add(turns, ends); }
  Tally& operator+=(const Tally& other) {
    turns = add(turns, other.turns);
    ends = add(ends, other.ends);
    literal = literal || other.literal;
    return *this;
  }
};

// Walks the statements of a body or prelude (with its comments gone).
class Walk {
 public:
  // A walk that counts follows the for loops it meets; one that does not
  // only finds where statements end.
  Walk(const std::string& code, const Known& known, bool counts)
      : code_(code), known_(known), counts_(counts) {}

  Tally block(std::size_t begin, std::size_t end) {
    Tally tally;
    for (std::size_t at = begin; at < end;) {
      std::size_t next = statement(at, end, tally);
      at = next > at ? next : at + 1;
    }
    return tally;
  }

  // Where the statement at `at` ends, its loops' steps added to `tally`.
  std::size_t statement(std::size_t at, std::size_t end, Tally& tally) {
    at = skipBlanks(at, end);
    if (at >= end) return end;
    char c = code_[at];
    if (c == '#') {
      // A directive, to its line's end, past any backslashed line ends.
      std::size_t line = at;
      do {
        line = code_.find('\n', line + 1);
      } while (line != std::string::npos && line < end && code_[line - 1] == '\\');
      return line == std::string::npos ? end : std::min(line + 1, end);
    }
    if (c == '{') {
      std::size_t close = matching(at, end);
      tally += block(at + 1, close);
      return std::min(close + 1, end);
    }
    if (c == ';' || c == '}' || c == ')' || c == ']') return at + 1;
    std::string word = wordAt(at);
    std::size_t after = at + word.size();
    if (word == "for" || word == "while" || word == "if" || word == "switch") {
      std::size_t open = skipBlanks(after, end);
      if (open >= end || code_[open] != '(') return plain(at, end, tally);
      std::size_t close = matching(open, end);
      std::string inside = code_.substr(open + 1, close - open - 1);
      Tally inner;
      std::size_t stop = statement(close + 1, end, inner);
      if (word == "for" && counts_) {
        ForLoop loop = forLoop(inside, code_.substr(close + 1, stop - close - 1), known_, budget_);
        if (loop.counted) {
          tally.turns = add(tally.turns, add(loop.turns, times(loop.turns, inner.turns)));
          tally.ends = add(tally.ends, add(1, times(loop.turns, inner.ends)));
          tally.literal = true;
        }
      } else if (word == "while") {
        std::optional<Constant> test = folded(inside, known_);
        if (test && test->kind == Constant::BOOL && !test->b) tally.ends = add(tally.ends, 1);
      } else if (word == "switch") {
        tally += inner;
      } else {
        // One branch or the other: the longer counts.
        std::size_t other = skipBlanks(stop, end);
        Tally otherwise;
        if (wordAt(other) == "else") stop = statement(other + 4, end, otherwise);
        bool literal = inner.literal || otherwise.literal;
        tally += inner.all() >= otherwise.all() ? inner : otherwise;
        tally.literal = tally.literal || literal;
      }
      return stop;
    }
    if (word == "do") {
      Tally inner;
      std::size_t stop = skipBlanks(statement(after, end, inner), end);
      if (wordAt(stop) != "while") return stop;
      std::size_t open = skipBlanks(stop + 5, end);
      if (open >= end || code_[open] != '(') return stop;
      std::size_t close = matching(open, end);
      std::optional<Constant> test = folded(code_.substr(open + 1, close - open - 1), known_);
      if (test && test->kind == Constant::BOOL && !test->b) {
        tally += inner;  // the body once
        tally.ends = add(tally.ends, 1);
      }
      std::size_t semicolon = skipBlanks(close + 1, end);
      return semicolon < end && code_[semicolon] == ';' ? semicolon + 1 : close + 1;
    }
    if (word == "else") return after;
    if (word == "case" || word == "default") {
      std::size_t colon = code_.find(':', after);
      return colon == std::string::npos || colon >= end ? end : colon + 1;
    }
    return plain(at, end, tally);
  }

 private:
  std::size_t skipBlanks(std::size_t at, std::size_t end) const {
    while (at < end && std::strchr(" \t\r\n", code_[at]) && code_[at]) at++;
    return at;
  }

  std::string wordAt(std::size_t at) const {
    std::size_t end = at;
    while (end < code_.size() && (isLetter(code_[end]) || (end > at && isDigit(code_[end])))) {
      end++;
    }
    return code_.substr(at, end - at);
  }

  // The bracket that closes the one at `open`, or `end`.
  std::size_t matching(std::size_t open, std::size_t end) const {
    int depth = 0;
    for (std::size_t i = open; i < end; i++) {
      char c = code_[i];
      if (c == '(' || c == '[' || c == '{') depth++;
      if ((c == ')' || c == ']' || c == '}') && --depth == 0) return i;
    }
    return end;
  }

  // Any other statement: to its semicolon, or through the braces of a
  // function's or a struct's body, whose loops count.
  std::size_t plain(std::size_t at, std::size_t end, Tally& tally) {
    int depth = 0;
    for (std::size_t i = at; i < end; i++) {
      char c = code_[i];
      if (c == '(' || c == '[') depth++;
      if (c == ')' || c == ']') depth--;
      if (depth > 0) continue;
      if (c == ';') return i + 1;
      if (c == '}') return i;
      if (c == '{') {
        std::size_t close = matching(i, end);
        tally += block(i + 1, close);
        return std::min(close + 1, end);
      }
    }
    return end;
  }

  const std::string& code_;
  const Known& known_;
  bool counts_;
  std::uint64_t budget_ = BUDGET;
};

}  // namespace

std::string unboundedLoop(const std::string& code) {
  Known known = knownNames(code);
  Walk walk(code, known, false);
  std::uint64_t budget = BUDGET;
  for (const char* word : {"for", "while"}) {
    for (std::size_t at : wordsAt(code, word)) {
      std::size_t open = code.find_first_not_of(" \t\r\n", at + std::strlen(word));
      if (open == std::string::npos || code[open] != '(') continue;
      std::size_t close = 0;
      std::string inside = group(code, open, close);
      std::string condition = inside;
      if (word == std::string_view("for")) {
        std::size_t first = inside.find(';');
        std::size_t second = first == std::string::npos ? first : inside.find(';', first + 1);
        if (second == std::string::npos) continue;
        condition = inside.substr(first + 1, second - first - 1);
      }
      if (alwaysTrue(condition, known)) {
        return std::string("the kernel has a ") + word + " loop whose condition is " +
               (trimmed(condition).empty() ? "empty" : "always true") +
               ", which never ends: a pass cannot be stopped, and GL gives no result for it; "
               "bound the loop, as in for (int i = 0; i < N; i++)";
      }
      if (word == std::string_view("for") && close < code.size()) {
        Tally ignored;
        std::size_t stop = walk.statement(close + 1, code.size(), ignored);
        ForLoop loop = forLoop(inside, code.substr(close + 1, stop - close - 1), known, budget);
        if (!loop.problem.empty()) return loop.problem;
      }
    }
  }
  return "";
}

LoopSteps literalLoopSteps(std::string_view body, std::string_view prelude) {
  std::string code = withoutComments(body), shared = withoutComments(prelude);
  Known known = knownNames(code + "\n" + shared);
  Tally tally = Walk(code, known, true).block(0, code.size());
  tally += Walk(shared, known, true).block(0, shared.size());
  LoopSteps loops;
  loops.literal = tally.literal;
  // The count llvmpipe's cap matches: every turn and every end of a loop but
  // the last one (a single loop runs to the cap whole).
  loops.steps = tally.ends == 0 ? tally.turns : add(tally.turns, tally.ends - 1);
  return loops;
}

std::string loopCapProblem(const LoopSteps& loops, int cap) {
  if (cap <= 0 || loops.steps <= std::uint64_t(cap)) return "";
  std::string steps = loops.steps >= MANY ? "more than " + std::to_string(FOLLOWED - 1)
                                          : std::to_string(loops.steps);
  return "the kernel's loops take " + steps +
         " steps a texel (each turn of a loop, nested loops multiplied, and each end of a loop "
         "but the last), past this OpenGL's loop cap of " +
         std::to_string(cap) +
         ", after which it ends loops early without an error; lower the bounds or split the work "
         "over several passes";
}

}  // namespace gpgpu
