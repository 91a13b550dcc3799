/*
 * Builds a normalised QueryPage from options, translates it into a vorlan list request and
 * computes the result totals afterwards. NewPage starts from a default page and lets each option
 * change it in turn. ConvertRequest then copies the page's fields, mapping sort names to vorlan's
 * enums and checking labels before they are joined into a selector. Once a service has its
 * results, the total setters write Total and Pages back into the same page.
 */
#include "pkg/services/query/query.h"

#include <absl/strings/str_join.h>

#include <algorithm>

#include "api/enumutil/enumutil.h"

namespace tarnix::services::query {
namespace {

// Two's-complement wrapping to 32 bits (well defined since C++20).
int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

}  // namespace

void QueryPage::SetTotalAndPages(int32_t total, int32_t pages) {
  Total = total;
  Pages = pages;
}

// Rebuilds the overall total from the position of the current page. Page 3 of size 10 with 10
// items and 5 remaining gives 20 + 10 + 5 = 35, hence 4 pages. Unsigned arithmetic is used because
// signed overflow is undefined.
void QueryPage::SetTotalByRemainCount(int32_t count, std::optional<int64_t> remain) {
  // (Page - 1) * PageSize + count [+ remain], each step wrapping at 32 bits.
  uint32_t total = static_cast<uint32_t>(Page) - 1u;
  total *= static_cast<uint32_t>(PageSize);
  total += static_cast<uint32_t>(count);
  if (remain) total += static_cast<uint32_t>(static_cast<uint64_t>(*remain));
  Total = Wrap32(total);
  // Division plus a remainder test rounds up without the overflow that adding PageSize - 1 could
  // cause when PageSize is MaxPageSize. If Total or PageSize is not positive, Pages keeps its
  // earlier value.
  if (Total > 0 && PageSize > 0) Pages = Total / PageSize + (Total % PageSize != 0 ? 1 : 0);
}

// Writes one "k=v" per value, so a key with two values appears twice, unlike the "in" form of the
// list options. Sorting the finished texts makes the result independent of the order of the
// values.
std::string QueryPage::FieldSelectorToString() const {
  std::vector<std::string> parts;
  for (const auto& [key, values] : FieldSelector) {
    for (const auto& value : values) parts.push_back(key + "=" + value);
  }
  std::sort(parts.begin(), parts.end());
  return absl::StrJoin(parts, ",");
}

void SetTotalAndPages(QueryPage* page, int32_t total, int32_t pages) {
  if (page != nullptr) page->SetTotalAndPages(total, pages);
}

void SetTotalByRemainCount(QueryPage* page, int32_t count, std::optional<int64_t> remain) {
  if (page != nullptr) page->SetTotalByRemainCount(count, remain);
}

QueryPage NewPage(std::initializer_list<PageOption> options) {
  QueryPage page;
  // Order matters: when two options set the same field, the later one wins. Null options are
  // skipped.
  for (const auto& option : options) {
    if (option) option->Apply(page);
  }
  return page;
}

QueryPage NewPage(const std::vector<PageOption>& options) {
  QueryPage page;
  for (const auto& option : options) {
    if (option) option->Apply(page);
  }
  return page;
}

PageOption CommonPageOpts(int32_t page, int32_t size, std::string sort_by, std::string sort_dir) {
  return std::make_shared<SelectOption>(
      [page, size, sort_by = std::move(sort_by), sort_dir = std::move(sort_dir)](QueryPage& q) mutable {
        // Works on copies so that the captured values stay as given and the option can be applied
        // to more than one page.
        int32_t p = page;
        int32_t s = size;
        std::string by = sort_by;
        std::string dir = sort_dir;
        if (p <= 0) p = DefaultPage;
        // Must come before the check for s <= 0, which would turn -1 into the default size. Page 0
        // with size -1 also means all items, since p has already become 1; page 2 with size -1
        // gets 10.
        if (p == 1 && s == -1) s = MaxPageSize;
        if (s <= 0) {
          s = DefaultPageSize;
        } else if (s > MaxPerPageSize && s != MaxPageSize) {
          s = MaxPerPageSize;
        }
        q.Page = p;
        q.PageSize = s;
        // Compares with the enum's name because the sort field arrives as text.
        if (by == tarnix::io::api::types::SortBy_Name(tarnix::io::api::types::SORT_BY_UNSPECIFIED)) {
          q.SortBy = "created_at";
          dir = dir == "desc" ? "desc" : "asc";
        } else if (by.empty()) {
          q.SortBy.clear();
        } else {
          q.SortBy = by;
          dir = dir == "desc" ? "desc" : "asc";
        }
        // With an empty sort_by the direction is stored exactly as given, without being reduced to
        // "asc" or "desc".
        q.SortDir = dir;
      });
}

PageOption WithName(std::string name) {
  return std::make_shared<SelectOption>([name = std::move(name)](QueryPage& q) { q.Name = name; });
}

PageOption WithLabels(std::map<std::string, std::string> labels) {
  return std::make_shared<SelectOption>([labels = std::move(labels)](QueryPage& q) {
    for (const auto& [k, v] : labels) q.Labels[k] = v;
  });
}

PageOption WithLabelSelector(std::optional<kube::LabelSelector> selector) {
  // Replaces the whole selector; an empty optional removes one set by an earlier option.
  return std::make_shared<SelectOption>([selector = std::move(selector)](QueryPage& q) { q.LabelSelector = selector; });
}

vorlan::io::api::types::SortBy VorlanSortBy(const std::string& name) {
  vorlan::io::api::types::SortBy value = vorlan::io::api::types::SORT_BY_UNSPECIFIED;
  // Parsing accepts only exact enum names, so free text such as "created_at" counts only if vorlan
  // declares that very name.
  if (!vorlan::io::api::types::SortBy_Parse(name, &value)) value = vorlan::io::api::types::SORT_BY_UNSPECIFIED;
  return value;
}

vorlan::io::api::types::SortDir VorlanSortDir(const std::string& name) {
  vorlan::io::api::types::SortDir value = vorlan::io::api::types::desc;
  if (!vorlan::io::api::types::SortDir_Parse(name, &value)) value = vorlan::io::api::types::desc;
  return value;
}

vorlan::io::api::types::SortBy VorlanSortBy(tarnix::io::api::types::SortBy value) {
  // Going through the name keeps the mapping right even where the two enums number the same name
  // differently.
  return VorlanSortBy(enumutil::EnumName(value));
}

vorlan::io::api::types::SortDir VorlanSortDir(tarnix::io::api::types::SortDir value) {
  return VorlanSortDir(enumutil::EnumName(value));
}

// A null page gives a request with only the resource coordinates, the namespace and show_detail
// set. With a page, a bad label or a selector that cannot be rendered returns an error instead of
// a request.
StatusOr<vorlan::io::api::apiextensions::v1alpha1::ListCustomResourcesRequest> ConvertRequest(
    const std::string& cluster, const std::string& ns, const QueryPage* page, const std::string& group,
    const std::string& version, const std::string& resource) {
  vorlan::io::api::apiextensions::v1alpha1::ListCustomResourcesRequest req;
  req.set_cluster(cluster);
  req.set_group(group);
  req.set_version(version);
  req.set_resource(resource);
  req.set_namespace_(ns.empty() ? "velero" : ns);
  req.set_show_detail(true);
  if (page == nullptr) return req;
  req.set_name(page->Name);
  req.set_page(page->Page);
  req.set_page_size(page->PageSize);
  req.set_sort_by(VorlanSortBy(page->SortBy));
  req.set_sort_dir(VorlanSortDir(page->SortDir));
  // Labels take precedence: when there are some, LabelSelector is not used at all.
  if (!page->Labels.empty()) {
    for (const auto& [key, value] : page->Labels) {
      if (!kube::IsValidLabelKey(key)) return InvalidArgumentError("invalid label key \"" + key + "\"");
      if (!kube::IsValidLabelValue(value))
        return InvalidArgumentError("invalid label value \"" + value + "\" of key \"" + key + "\"");
    }
    // The map iterates in key order, so {b:2, a:1} always becomes "a=1,b=2".
    req.set_label_selector(absl::StrJoin(page->Labels, ",", absl::PairFormatter("=")));
  } else if (page->LabelSelector && !page->LabelSelector->empty()) {
    TARNIX_ASSIGN_OR_RETURN(auto text, kube::SelectorText(*page->LabelSelector));
    req.set_label_selector(text);
  }
  if (!page->FieldSelector.empty()) req.set_field_selector(page->FieldSelectorToString());
  return req;
}

}  // namespace tarnix::services::query
