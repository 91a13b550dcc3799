/*
 * Turns selector text into a list of requirements with a small hand-written lexer and evaluates
 * that list against a map of labels. Parse reads the text once from left to right and stops at the
 * first error, Matches requires every requirement to hold, and Take pulls the requirements on one
 * key out of the list. All of them compare operators by their spelling, so a new operator needs a
 * branch in Parse and in Matches, which skips spellings it does not list.
 */
#include "testsupport/label_selector.h"

#include <algorithm>
#include <cctype>

namespace tarnix::testsupport {
namespace {

struct Lexer {
  std::string_view in;
  size_t pos = 0;
  void SkipBlanks() {
    while (pos < in.size() && std::isspace(static_cast<unsigned char>(in[pos]))) ++pos;
  }
  bool AtEnd() {
    SkipBlanks();
    return pos >= in.size();
  }
  // A word: anything up to a blank or one of ",=!()".
  std::string Word() {
    // Returns an empty string, without moving past the delimiter, when the next character is a
    // delimiter or the text has ended; the caller decides whether that is an error.
    SkipBlanks();
    size_t start = pos;
    while (pos < in.size()) {
      char c = in[pos];
      if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '=' || c == '!' || c == '(' || c == ')')
        break;
      ++pos;
    }
    return std::string(in.substr(start, pos - start));
  }
  bool Consume(std::string_view token) {
    SkipBlanks();
    if (in.substr(pos, token.size()) == token) {
      pos += token.size();
      return true;
    }
    return false;
  }
};

}  // namespace

StatusOr<Selector> Selector::Parse(std::string_view text) {
  Selector selector;
  Lexer lex{text};
  if (lex.AtEnd()) return selector;
  while (true) {
    kube::LabelSelectorRequirement req;
    if (lex.Consume("!")) {
      req.key = lex.Word();
      req.operator_ = "!";
    } else {
      req.key = lex.Word();
      // "==" has to be tried before "=": otherwise "a==b" would consume one "=", read an empty
      // value at the second and fail as unexpected text.
      if (lex.Consume("==")) {
        req.operator_ = "==";
      } else if (lex.Consume("!=")) {
        req.operator_ = "!=";
      } else if (lex.Consume("=")) {
        req.operator_ = "=";
      } else {
        size_t save = lex.pos;
        std::string word = lex.Word();
        if (word == "in" || word == "notin") {
          req.operator_ = word;
          if (!lex.Consume("("))
            return InvalidArgumentError("expected '(' after " + word + " in selector \"" + std::string(text) + "\"");
          // "in ()" is accepted with no values; such an "in" then matches nothing and such a
          // "notin" everything.
          if (!lex.Consume(")")) {
            while (true) {
              req.values.push_back(lex.Word());
              if (lex.Consume(")")) break;
              if (!lex.Consume(","))
                return InvalidArgumentError("expected ',' or ')' in selector \"" + std::string(text) + "\"");
            }
          }
        } else {
          // The word was only a look-ahead. Going back lets the code after the branch judge it: "a
          // b" fails there as unexpected text, while "a,b" goes on at the comma.
          lex.pos = save;
          req.operator_ = "exists";
        }
      }
      // These operators get exactly one value, possibly empty ("a="), which FilterObjects relies
      // on when it reads values[0].
      if (req.operator_ == "=" || req.operator_ == "==" || req.operator_ == "!=") req.values.push_back(lex.Word());
    }
    if (req.key.empty()) return InvalidArgumentError("missing key in selector \"" + std::string(text) + "\"");
    selector.requirements_.push_back(std::move(req));
    if (lex.AtEnd()) break;
    if (!lex.Consume(",")) return InvalidArgumentError("unexpected text in selector \"" + std::string(text) + "\"");
  }
  return selector;
}

bool Selector::Matches(const std::map<std::string, std::string>& labels) const {
  for (const auto& r : requirements_) {
    auto it = labels.find(r.key);
    bool has = it != labels.end();
    // False when the key is absent, so "!=" and "notin" hold for an object without the label.
    auto in_values = [&] { return has && std::find(r.values.begin(), r.values.end(), it->second) != r.values.end(); };
    if (r.operator_ == "=" || r.operator_ == "==" || r.operator_ == "in") {
      if (!in_values()) return false;
    } else if (r.operator_ == "!=" || r.operator_ == "notin") {
      if (in_values()) return false;
    } else if (r.operator_ == "exists") {
      if (!has) return false;
    } else if (r.operator_ == "!") {
      if (has) return false;
    }
  }
  return true;
}

std::vector<std::string> Selector::Take(const std::string& key) {
  std::vector<std::string> values;
  std::vector<kube::LabelSelectorRequirement> rest;
  for (auto& r : requirements_) {
    if (r.key != key) {
      rest.push_back(std::move(r));
      continue;
    }
    // Other operators on the key are removed without adding a value: taking "a" from "a in
    // (x,y),a!=z,b" returns x and y and leaves only "b".
    if (r.operator_ == "=" || r.operator_ == "==" || r.operator_ == "in") {
      values.insert(values.end(), r.values.begin(), r.values.end());
    }
  }
  requirements_ = std::move(rest);
  return values;
}

}  // namespace tarnix::testsupport
