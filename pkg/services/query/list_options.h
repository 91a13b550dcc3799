// The list-options builder of the fleetscope search API: paging, sorting and fuzzy name search travel
// as reserved label-selector requirements, beside the caller's own label and field requirements.
//
// A builder belongs to one request; it is not locked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/kube/client.h"
#include "pkg/kube/labels.h"
#include "pkg/util/statusor.h"

namespace tarnix::services::query {

struct QueryPage;

inline constexpr char kSearchLabelOrderBy[] = "search.fleetscope.io/orderby";
inline constexpr char kSearchLabelWithRemainingCount[] = "search.fleetscope.io/with-remaining-count";
inline constexpr char kSearchLabelFuzzyName[] = "internalstorage.fleetscope.io/fuzzy-name";

class ListOptionsInterface {
 public:
  virtual ~ListOptionsInterface() = default;
  // Appends "true" to "search.fleetscope.io/with-remaining-count".
  virtual ListOptionsInterface& RemainingCount() = 0;
  // n > 0: the limit becomes n.
  virtual ListOptionsInterface& Limit(int64_t n) = 0;
  // n >= 0: the continue token becomes n in decimal.
  virtual ListOptionsInterface& Offset(int64_t n) = 0;
  // Non-empty field: appends field (or field + "_desc") to "search.fleetscope.io/orderby".
  virtual ListOptionsInterface& OrderBy(const std::string& field, bool desc) = 0;
  virtual ListOptionsInterface& FuzzyNames(const std::vector<std::string>& names) = 0;
  virtual ListOptionsInterface& LabelSelector(const std::string& key, const std::vector<std::string>& values) = 0;
  virtual ListOptionsInterface& FieldSelector(const std::string& key, const std::vector<std::string>& values) = 0;
  // Makes the selector the base label selector.
  virtual ListOptionsInterface& Selector(const kube::LabelSelector& selector) = 0;
  // Fills the list options: the label selector (base selector's requirements plus one per label key:
  // "k=v", or "k in (a,b)" with sorted values for two or more, all sorted by key and joined by ","),
  // the field selector the same way from the field keys, the limit and the continue token.
  // Fails with code 3 when a label key or value is not valid Kubernetes label syntax (or a field key or
  // value holds one of ",=!()" or a blank), so that no value can add requirements of its own.
  virtual grpc::Status Options(kube::ListOptions& out) const = 0;
};

class listOptions : public ListOptionsInterface {
 public:
  listOptions& RemainingCount() override;
  listOptions& Limit(int64_t n) override;
  listOptions& Offset(int64_t n) override;
  listOptions& OrderBy(const std::string& field, bool desc) override;
  listOptions& FuzzyNames(const std::vector<std::string>& names) override;
  listOptions& LabelSelector(const std::string& key, const std::vector<std::string>& values) override;
  listOptions& FieldSelector(const std::string& key, const std::vector<std::string>& values) override;
  listOptions& Selector(const kube::LabelSelector& selector) override;
  grpc::Status Options(kube::ListOptions& out) const override;

 private:
  kube::ListOptions options_;
  std::map<std::string, std::vector<std::string>> labels_;
  std::optional<kube::LabelSelector> labelSelector_;
  std::map<std::string, std::vector<std::string>> fieldSelector_;
};

std::unique_ptr<listOptions> NewListOptions();

// The builder for a page (null: an empty builder): paging (unless the size is MaxPageSize or below 1),
// sorting, fuzzy name, Phase / KubernetesVersion field filters, Labels, FieldSelector, LabelSelector.
std::unique_ptr<listOptions> BuildListOptionsByQueryPage(const QueryPage* page);

}  // namespace tarnix::services::query
