#include "pkg/kube/labels.h"

#include <algorithm>
#include <cctype>

#include <absl/strings/str_join.h>

namespace tarnix::kube {
namespace {

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// [A-Za-z0-9]([-A-Za-z0-9_.]*[A-Za-z0-9])? of at most 63 characters.
bool IsQualifiedNamePart(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  if (!IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.'; });
}

// A DNS-1123 subdomain: lower-case labels [a-z0-9]([-a-z0-9]*[a-z0-9])? joined by ".", at most 253.
bool IsDNS1123Subdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_alnum(label.front()) || !lower_alnum(label.back())) return false;
    for (char c : label) {
      if (!lower_alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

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
    SkipBlanks();
    size_t start = pos;
    while (pos < in.size()) {
      char c = in[pos];
      if (std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '=' || c == '!' || c == '(' || c == ')') break;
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

void to_json(nlohmann::json& j, const LabelSelectorRequirement& r) {
  j = nlohmann::json{{"key", r.key}, {"operator", r.operator_}};
  if (!r.values.empty()) j["values"] = r.values;
}

void from_json(const nlohmann::json& j, LabelSelectorRequirement& r) {
  r.key = j.value("key", "");
  r.operator_ = j.value("operator", "");
  r.values.clear();
  if (auto it = j.find("values"); it != j.end() && !it->is_null()) r.values = it->get<std::vector<std::string>>();
}

void to_json(nlohmann::json& j, const LabelSelector& s) {
  j = nlohmann::json::object();
  if (!s.matchLabels.empty()) j["matchLabels"] = s.matchLabels;
  if (!s.matchExpressions.empty()) j["matchExpressions"] = s.matchExpressions;
}

void from_json(const nlohmann::json& j, LabelSelector& s) {
  s = LabelSelector{};
  if (auto it = j.find("matchLabels"); it != j.end() && !it->is_null()) {
    s.matchLabels = it->get<std::map<std::string, std::string>>();
  }
  if (auto it = j.find("matchExpressions"); it != j.end() && !it->is_null()) {
    s.matchExpressions = it->get<std::vector<LabelSelectorRequirement>>();
  }
}

bool IsValidLabelKey(std::string_view key) {
  size_t slash = key.find('/');
  if (slash == std::string_view::npos) return IsQualifiedNamePart(key);
  return IsDNS1123Subdomain(key.substr(0, slash)) && IsQualifiedNamePart(key.substr(slash + 1));
}

bool IsValidLabelValue(std::string_view value) { return value.empty() || IsQualifiedNamePart(value); }

StatusOr<std::string> SelectorText(const LabelSelector& selector) {
  std::vector<std::pair<std::string, std::string>> parts;  // key, text
  for (const auto& [key, value] : selector.matchLabels) {
    if (!IsValidLabelKey(key)) return InvalidArgumentError("invalid label key \"" + key + "\"");
    if (!IsValidLabelValue(value)) return InvalidArgumentError("invalid label value \"" + value + "\" of key \"" + key + "\"");
    parts.emplace_back(key, key + "=" + value);
  }
  for (const auto& expr : selector.matchExpressions) {
    if (!IsValidLabelKey(expr.key)) return InvalidArgumentError("invalid label key \"" + expr.key + "\"");
    std::vector<std::string> values = expr.values;
    for (const auto& v : values) {
      if (!IsValidLabelValue(v)) return InvalidArgumentError("invalid label value \"" + v + "\" of key \"" + expr.key + "\"");
    }
    std::sort(values.begin(), values.end());
    if (expr.operator_ == "In" || expr.operator_ == "NotIn") {
      if (values.empty()) return InvalidArgumentError("values: must be specified when `operator` is 'In' or 'NotIn'");
      parts.emplace_back(expr.key, expr.key + (expr.operator_ == "In" ? " in (" : " notin (") + absl::StrJoin(values, ",") + ")");
    } else if (expr.operator_ == "Exists" || expr.operator_ == "DoesNotExist") {
      if (!values.empty()) return InvalidArgumentError("values: must not be specified when `operator` is 'Exists' or 'DoesNotExist'");
      parts.emplace_back(expr.key, (expr.operator_ == "Exists" ? "" : "!") + expr.key);
    } else {
      return InvalidArgumentError("\"" + expr.operator_ + "\" is not a valid label selector operator");
    }
  }
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return absl::StrJoin(parts, ",", [](std::string* out, const auto& part) { out->append(part.second); });
}

StatusOr<Selector> Selector::Parse(std::string_view text) {
  Selector selector;
  Lexer lex{text};
  if (lex.AtEnd()) return selector;
  while (true) {
    LabelSelectorRequirement req;
    if (lex.Consume("!")) {
      req.key = lex.Word();
      req.operator_ = "!";
    } else {
      req.key = lex.Word();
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
          if (!lex.Consume("(")) return InvalidArgumentError("expected '(' after " + word + " in selector \"" + std::string(text) + "\"");
          if (!lex.Consume(")")) {
            while (true) {
              req.values.push_back(lex.Word());
              if (lex.Consume(")")) break;
              if (!lex.Consume(",")) return InvalidArgumentError("expected ',' or ')' in selector \"" + std::string(text) + "\"");
            }
          }
        } else {
          lex.pos = save;
          req.operator_ = "exists";
        }
      }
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
  std::vector<LabelSelectorRequirement> rest;
  for (auto& r : requirements_) {
    if (r.key != key) {
      rest.push_back(std::move(r));
      continue;
    }
    if (r.operator_ == "=" || r.operator_ == "==" || r.operator_ == "in") {
      values.insert(values.end(), r.values.begin(), r.values.end());
    }
  }
  requirements_ = std::move(rest);
  return values;
}

}  // namespace tarnix::kube
