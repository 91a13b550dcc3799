/*
 * Collects list settings in a builder and turns them into Kubernetes list options. The setters
 * only store: paging goes into options_, while sorting, fuzzy names and the remaining-count flag
 * join the caller's labels in labels_. Nothing is checked until Options, which validates the
 * stored keys and values, renders one requirement per key and joins them in key order.
 * BuildListOptionsByQueryPage drives the same setters from a QueryPage.
 */
#include "pkg/services/query/list_options.h"

#include <absl/strings/str_cat.h>
#include <absl/strings/str_join.h>

#include <algorithm>

#include "pkg/services/query/query.h"

namespace tarnix::services::query {
namespace {

// A field selector key or value must not carry selector syntax of its own.
bool IsPlainFieldText(const std::string& s) {
  // Empty text passes, so Options tests for an empty key separately. The cast matters because
  // std::isspace is undefined for negative char values.
  return std::none_of(s.begin(), s.end(), [](char c) {
    return c == ',' || c == '=' || c == '!' || c == '(' || c == ')' || std::isspace(static_cast<unsigned char>(c));
  });
}

// One requirement per key: "k=v" for fewer than two values, "k in (a,b)" (sorted) for more.
void AddRequirements(const std::map<std::string, std::vector<std::string>>& in,
                     std::vector<std::pair<std::string, std::string>>& out) {
  // Each text travels with its key so that JoinSorted can order by key alone. Duplicates are kept:
  // {"b","a","b"} gives "k in (a,b,b)". A key with no values still yields a requirement, "k=".
  for (const auto& [key, values] : in) {
    if (values.size() < 2) {
      out.emplace_back(key, key + "=" + (values.empty() ? std::string() : values[0]));
      continue;
    }
    std::vector<std::string> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    out.emplace_back(key, absl::StrCat(key, " in (", absl::StrJoin(sorted, ","), ")"));
  }
}

std::string JoinSorted(std::vector<std::pair<std::string, std::string>> parts) {
  // Stability keeps requirements with equal keys in the order they were added, so the same input
  // gives the same string.
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return absl::StrJoin(parts, ",", [](std::string* out, const auto& part) { out->append(part.second); });
}

}  // namespace

listOptions& listOptions::RemainingCount() {
  labels_[kSearchLabelWithRemainingCount].push_back("true");
  return *this;
}

listOptions& listOptions::Limit(int64_t n) {
  if (n > 0) options_.limit = n;
  return *this;
}

listOptions& listOptions::Offset(int64_t n) {
  // The offset travels as the continue token; a negative n leaves the earlier token in place.
  if (n >= 0) options_.continue_ = std::to_string(n);
  return *this;
}

listOptions& listOptions::OrderBy(const std::string& field, bool desc) {
  if (!field.empty()) labels_[kSearchLabelOrderBy].push_back(desc ? field + "_desc" : field);
  return *this;
}

listOptions& listOptions::FuzzyNames(const std::vector<std::string>& names) {
  // operator[] creates the key even for an empty list, and Options would then render it as "key=".
  // Callers with nothing to search for should not call this.
  auto& values = labels_[kSearchLabelFuzzyName];
  values.insert(values.end(), names.begin(), names.end());
  return *this;
}

listOptions& listOptions::LabelSelector(const std::string& key, const std::vector<std::string>& values) {
  // Values accumulate over calls: "a" then "b" for one key becomes "key in (a,b)", not two
  // requirements.
  auto& v = labels_[key];
  v.insert(v.end(), values.begin(), values.end());
  return *this;
}

listOptions& listOptions::FieldSelector(const std::string& key, const std::vector<std::string>& values) {
  auto& v = fieldSelector_[key];
  v.insert(v.end(), values.begin(), values.end());
  return *this;
}

listOptions& listOptions::Selector(const kube::LabelSelector& selector) {
  // Replaces any earlier base selector, unlike the label and field setters, which append.
  labelSelector_ = selector;
  return *this;
}

// Every step that can fail runs before the first write to out, so an error leaves out unchanged.
// The builder is not modified either, so Options can be called again.
grpc::Status listOptions::Options(kube::ListOptions& out) const {
  for (const auto& [key, values] : labels_) {
    if (!kube::IsValidLabelKey(key)) return InvalidArgumentError("invalid label key \"" + key + "\"");
    for (const auto& v : values) {
      if (!kube::IsValidLabelValue(v))
        return InvalidArgumentError("invalid label value \"" + v + "\" of key \"" + key + "\"");
    }
  }
  for (const auto& [key, values] : fieldSelector_) {
    if (key.empty() || !IsPlainFieldText(key))
      return InvalidArgumentError("invalid field selector key \"" + key + "\"");
    for (const auto& v : values) {
      if (!IsPlainFieldText(v))
        return InvalidArgumentError("invalid field selector value \"" + v + "\" of key \"" + key + "\"");
    }
  }
  std::vector<std::pair<std::string, std::string>> parts;
  if (labelSelector_ && !labelSelector_->empty()) {
    // The base selector's requirements, one text per requirement, to be sorted with the others.
    for (const auto& [k, v] : labelSelector_->matchLabels) {
      // A selector holding a single entry makes SelectorText render just that requirement, which
      // can then be sorted by its key among the builder's own.
      kube::LabelSelector one;
      one.matchLabels[k] = v;
      TARNIX_ASSIGN_OR_RETURN(auto text, kube::SelectorText(one));
      parts.emplace_back(k, text);
    }
    for (const auto& expr : labelSelector_->matchExpressions) {
      kube::LabelSelector one;
      one.matchExpressions.push_back(expr);
      TARNIX_ASSIGN_OR_RETURN(auto text, kube::SelectorText(one));
      parts.emplace_back(expr.key, text);
    }
  }
  AddRequirements(labels_, parts);
  // For a key present in both sources, the base selector's requirement comes first and both are
  // kept.
  out.labelSelector = JoinSorted(std::move(parts));
  std::vector<std::pair<std::string, std::string>> fields;
  AddRequirements(fieldSelector_, fields);
  out.fieldSelector = JoinSorted(std::move(fields));
  out.limit = options_.limit;
  out.continue_ = options_.continue_;
  return grpc::Status::OK;
}

std::unique_ptr<listOptions> NewListOptions() { return std::make_unique<listOptions>(); }

std::unique_ptr<listOptions> BuildListOptionsByQueryPage(const QueryPage* page) {
  auto builder = NewListOptions();
  if (page == nullptr) return builder;
  // With MaxPageSize or a size below 1, no limit, offset or remaining count is requested.
  // Otherwise page 3 of size 10 gives limit 10 and offset 20. Page 0 gives -10, which Offset
  // ignores, so no continue token is set.
  if (page->PageSize > 0 && page->PageSize != MaxPageSize) {
    // PageSize * (Page - 1) in 32-bit arithmetic (wrapping), then widened.
    uint32_t offset = static_cast<uint32_t>(page->PageSize) * (static_cast<uint32_t>(page->Page) - 1u);
    builder->RemainingCount().Limit(page->PageSize).Offset(static_cast<int64_t>(static_cast<int32_t>(offset)));
  }
  if (!page->SortBy.empty()) builder->OrderBy(page->SortBy, page->SortDir == "desc");
  std::string name = page->Name;
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  // Trims a copy, leaving the page untouched. A name of blanks only becomes empty here and adds no
  // fuzzy search.
  name.erase(name.begin(), std::find_if(name.begin(), name.end(), not_space));
  name.erase(std::find_if(name.rbegin(), name.rend(), not_space).base(), name.end());
  // With another search type the name is not put into the list options at all.
  if (!name.empty() && page->NameSearchType == DefaultNameSearchType) builder->FuzzyNames({name});
  if (!page->KubernetesVersion.empty()) builder->FieldSelector("status.kubernetesVersion", {page->KubernetesVersion});
  if (!page->Phase.empty()) builder->FieldSelector("status.phase", {page->Phase});
  for (const auto& [key, value] : page->Labels) builder->LabelSelector(key, {value});
  // Values for a key already set above are merged with it: Phase "Running" plus "status.phase"
  // {"Failed"} gives "status.phase in (Failed,Running)". Keys without values are skipped, as they
  // would otherwise render as "key=".
  for (const auto& [key, values] : page->FieldSelector) {
    if (!values.empty()) builder->FieldSelector(key, values);
  }
  // Labels and LabelSelector both apply here, whereas ConvertRequest uses the selector only when
  // Labels is empty.
  if (page->LabelSelector) builder->Selector(*page->LabelSelector);
  return builder;
}

}  // namespace tarnix::services::query
