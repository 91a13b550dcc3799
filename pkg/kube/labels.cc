/*
 * Converts label selectors to and from JSON and renders them as the text of a list request.
 * SelectorText checks each key and value with the validators before it builds any text from them,
 * and returns at the first bad one, so no partial text comes out. The JSON functions do no such
 * checking: a selector read by from_json may hold bad keys or unknown operators until SelectorText
 * refuses them. An empty selector renders as an empty string.
 */
#include "pkg/kube/labels.h"

#include <algorithm>
#include <cctype>

#include <absl/strings/str_join.h>

namespace tarnix::kube {
namespace {

// The cast matters: std::isalnum is undefined for negative values, which bytes above 127 become
// where char is signed.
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
    // Catches a leading, trailing or doubled dot, as in "a..b", and keeps front() and back() off
    // an empty view.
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

}  // namespace

void to_json(nlohmann::json& j, const LabelSelectorRequirement& r) {
  j = nlohmann::json{{"key", r.key}, {"operator", r.operator_}};
  if (!r.values.empty()) j["values"] = r.values;
}

void from_json(const nlohmann::json& j, LabelSelectorRequirement& r) {
  r.key = j.value("key", "");
  r.operator_ = j.value("operator", "");
  r.values.clear();
  // A null list is read like an absent one and leaves values empty.
  if (auto it = j.find("values"); it != j.end() && !it->is_null()) r.values = it->get<std::vector<std::string>>();
}

void to_json(nlohmann::json& j, const LabelSelector& s) {
  j = nlohmann::json::object();
  if (!s.matchLabels.empty()) j["matchLabels"] = s.matchLabels;
  if (!s.matchExpressions.empty()) j["matchExpressions"] = s.matchExpressions;
}

void from_json(const nlohmann::json& j, LabelSelector& s) {
  // Starting from a fresh value keeps entries that s held before from surviving when the JSON
  // lacks their key.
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
  // Only the first slash splits, so "a/b/c" fails on its name part "b/c"; an empty prefix, as in
  // "/b", fails too.
  return IsDNS1123Subdomain(key.substr(0, slash)) && IsQualifiedNamePart(key.substr(slash + 1));
}

bool IsValidLabelValue(std::string_view value) { return value.empty() || IsQualifiedNamePart(value); }

StatusOr<std::string> SelectorText(const LabelSelector& selector) {
  // The key is kept beside the text because sorting by the text itself would put "!f" ahead of
  // "a=b".
  std::vector<std::pair<std::string, std::string>> parts;  // key, text
  for (const auto& [key, value] : selector.matchLabels) {
    if (!IsValidLabelKey(key)) return InvalidArgumentError("invalid label key \"" + key + "\"");
    if (!IsValidLabelValue(value))
      return InvalidArgumentError("invalid label value \"" + value + "\" of key \"" + key + "\"");
    parts.emplace_back(key, key + "=" + value);
  }
  for (const auto& expr : selector.matchExpressions) {
    if (!IsValidLabelKey(expr.key)) return InvalidArgumentError("invalid label key \"" + expr.key + "\"");
    std::vector<std::string> values = expr.values;
    for (const auto& v : values) {
      if (!IsValidLabelValue(v))
        return InvalidArgumentError("invalid label value \"" + v + "\" of key \"" + expr.key + "\"");
    }
    // Sorts a copy, so that the same values in another order give the same text; duplicates stay.
    std::sort(values.begin(), values.end());
    if (expr.operator_ == "In" || expr.operator_ == "NotIn") {
      if (values.empty()) return InvalidArgumentError("values: must be specified when `operator` is 'In' or 'NotIn'");
      parts.emplace_back(expr.key,
                         expr.key + (expr.operator_ == "In" ? " in (" : " notin (") + absl::StrJoin(values, ",") + ")");
    } else if (expr.operator_ == "Exists" || expr.operator_ == "DoesNotExist") {
      if (!values.empty())
        return InvalidArgumentError("values: must not be specified when `operator` is 'Exists' or 'DoesNotExist'");
      parts.emplace_back(expr.key, (expr.operator_ == "Exists" ? "" : "!") + expr.key);
    } else {
      return InvalidArgumentError("\"" + expr.operator_ + "\" is not a valid label selector operator");
    }
  }
  // Stable, so requirements on the same key keep their order, those from matchLabels first. With
  // c=1 in matchLabels and the expressions b In [z, y] and a DoesNotExist, the result is "!a,b in
  // (y,z),c=1".
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return absl::StrJoin(parts, ",", [](std::string* out, const auto& part) { out->append(part.second); });
}

}  // namespace tarnix::kube
