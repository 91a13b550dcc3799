// Kubernetes label selectors: the API form (`LabelSelector`, as objects carry it) and the text form
// that list requests send ("a=b,c in (d,e),!f").
//
// Everything here is a plain value; no locking is needed.
#pragma once

#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/statusor.h"

namespace tarnix::kube {

// One requirement of a selector. Operator is one of "In", "NotIn", "Exists", "DoesNotExist" (API
// form) or, in a text selector parsed by the stand-ins (testsupport/label_selector.h), "=", "==",
// "!=", "in", "notin", "exists", "!".
struct LabelSelectorRequirement {
  std::string key;
  std::string operator_;  // JSON "operator"
  std::vector<std::string> values;
};

// The API form of a label selector (metav1.LabelSelector). Empty: matches everything.
struct LabelSelector {
  std::map<std::string, std::string> matchLabels;
  std::vector<LabelSelectorRequirement> matchExpressions;

  bool empty() const { return matchLabels.empty() && matchExpressions.empty(); }
};

void to_json(nlohmann::json& j, const LabelSelectorRequirement& r);
void from_json(const nlohmann::json& j, LabelSelectorRequirement& r);
void to_json(nlohmann::json& j, const LabelSelector& s);
void from_json(const nlohmann::json& j, LabelSelector& s);

// True for a valid label key: an optional DNS-1123 subdomain prefix (at most 253 characters) and "/",
// then a name of 1 to 63 characters [A-Za-z0-9] with '-', '_', '.' inside.
bool IsValidLabelKey(std::string_view key);
// True for a valid label value: empty, or 1 to 63 characters [A-Za-z0-9] with '-', '_', '.' inside.
bool IsValidLabelValue(std::string_view value);

// The text form of a selector: one requirement per matchLabels entry ("k=v") and per expression
// ("k in (a,b)", "k notin (a,b)", "k", "!k"; values sorted), all sorted by key and joined by ",".
// Fails with code 3 (INVALID_ARGUMENT) for an invalid key or value or an unknown operator, so that
// no key or value can add requirements of its own to the text.
StatusOr<std::string> SelectorText(const LabelSelector& selector);

}  // namespace tarnix::kube
