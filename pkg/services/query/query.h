// QueryPage: the normalised list query (page, page size, sort, name and label filters, label
// selector) that handlers build with NewPage and its options, and the totals that services write back.
//
// Services encode it in one of two ways: ConvertRequest (a vorlan ListCustomResourcesRequest) or
// BuildListOptionsByQueryPage (pkg/services/query/list_options.h, Kubernetes list options for the
// fleetscope search API through the vorlan ingress).
//
// A QueryPage belongs to one request; it is not locked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/kube/labels.h"
#include "pkg/util/statusor.h"
#include "tarnix.io/api/types/page.pb.h"
#include "vorlan.io/api/apiextensions/v1alpha1/custom_resource_definition.pb.h"
#include "vorlan.io/api/types/page.pb.h"

namespace tarnix::services::query {

inline constexpr int32_t DefaultPage = 1;
inline constexpr int32_t DefaultPageSize = 10;
inline constexpr int32_t MaxPerPageSize = 100;
inline constexpr int32_t MaxPageSize = 2147483647;  // all items

enum NameSearchType : int32_t {
  DefaultNameSearchType = 0,  // fuzzy name search
  NameSearchTypeRoleBinding = 1,
};

struct QueryPage {
  int32_t Page = 0;
  int32_t Pages = 0;  // result
  int32_t PageSize = 0;
  std::string Name;
  std::map<std::string, std::string> Labels;
  std::string Phase;
  std::string SortBy;
  int32_t Total = 0;  // result
  std::string KubernetesVersion;
  std::map<std::string, std::vector<std::string>> FieldSelector;
  std::string SortDir;
  ::tarnix::services::query::NameSearchType NameSearchType = DefaultNameSearchType;
  std::optional<kube::LabelSelector> LabelSelector;

  // Total and Pages take the values.
  void SetTotalAndPages(int32_t total, int32_t pages);
  // Total = (Page - 1) * PageSize + count (+ remain), wrapping like 32-bit two's-complement
  // arithmetic; then, when Total > 0 and PageSize > 0, Pages = ceil(Total / PageSize).
  void SetTotalByRemainCount(int32_t count, std::optional<int64_t> remain);
  // "k=v" for every key and value of FieldSelector, sorted, joined by ","; "" when empty.
  std::string FieldSelectorToString() const;
};

// Pointer-taking forms of the two result setters: nothing happens on a null page.
void SetTotalAndPages(QueryPage* page, int32_t total, int32_t pages);
void SetTotalByRemainCount(QueryPage* page, int32_t count, std::optional<int64_t> remain);

// An option of NewPage.
class QueryPageSelect {
 public:
  virtual ~QueryPageSelect() = default;
  virtual void Apply(QueryPage& page) const = 0;
};

class SelectOption : public QueryPageSelect {
 public:
  explicit SelectOption(std::function<void(QueryPage&)> fc) : fc_(std::move(fc)) {}
  void Apply(QueryPage& page) const override { fc_(page); }

 private:
  std::function<void(QueryPage&)> fc_;
};

using PageOption = std::shared_ptr<const QueryPageSelect>;

// A new QueryPage with the options applied in order.
QueryPage NewPage(std::initializer_list<PageOption> options);
QueryPage NewPage(const std::vector<PageOption>& options);

// Page and size normalised (page < 1 -> 1; page 1 with size -1 -> all items; size < 1 -> 10; size
// above 100 other than MaxPageSize -> 100). sort_by "SORT_BY_UNSPECIFIED" -> "created_at"; for a
// non-empty sort_by the direction becomes "desc" when it is exactly "desc", else "asc"; an empty
// sort_by leaves both as given.
PageOption CommonPageOpts(int32_t page, int32_t size, std::string sort_by, std::string sort_dir);
PageOption WithName(std::string name);
// Merges the labels into Labels (a given key replaces an existing one).
PageOption WithLabels(std::map<std::string, std::string> labels);
PageOption WithLabelSelector(std::optional<kube::LabelSelector> selector);

// tarnix and vorlan declare the same sort fields and directions; every translation from one to the
// other goes through these, by name. A name vorlan lacks (an undeclared tarnix number, a free text)
// becomes vorlan's zero value: SORT_BY_UNSPECIFIED, desc.
vorlan::io::api::types::SortBy VorlanSortBy(const std::string& name);
vorlan::io::api::types::SortDir VorlanSortDir(const std::string& name);
vorlan::io::api::types::SortBy VorlanSortBy(tarnix::io::api::types::SortBy value);
vorlan::io::api::types::SortDir VorlanSortDir(tarnix::io::api::types::SortDir value);

// The vorlan list request for a resource of a cluster (namespace "" -> "velero"; show_detail always
// true; name, paging, sort, label and field selectors from the page when one is given). The label
// selector is made from Labels when it has entries, else from LabelSelector.
// Fails with code 3 when a label key or value is not valid Kubernetes label syntax, so that no value
// can add requirements of its own to the selector.
StatusOr<vorlan::io::api::apiextensions::v1alpha1::ListCustomResourcesRequest> ConvertRequest(
    const std::string& cluster, const std::string& ns, const QueryPage* page, const std::string& group,
    const std::string& version, const std::string& resource);

}  // namespace tarnix::services::query
