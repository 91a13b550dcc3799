/*
 * Checks how a list query travels from page options to its two encoded forms: the vorlan list
 * request from ConvertRequest and the kube::ListOptions from BuildListOptionsByQueryPage. NewPage
 * applies options to a QueryPage, and both encoders read that page through a pointer that may be
 * null. Most tests are tables run by one loop that streams the failing row into the message. Pages
 * filled in by hand skip the normalisation of CommonPageOpts, which lets the tables hand the
 * encoders raw values.
 */
#include "pkg/services/query/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/services/query/list_options.h"
#include "testsupport/status_matchers.h"

namespace tarnix::services::query {
namespace {

using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;

struct PagingCase {
  int32_t page, size;
  int32_t want_page, want_size;
};

TEST(CommonPageOpts, NormalisesPageAndSize) {
  // A page below 1 becomes 1, a size of 0 becomes 10 and a size over 100 is cut to 100. Size -1
  // asks for everything, but only on page 1: {1, -1} gives MaxPageSize while {2, -1} falls back to
  // 10. MaxPageSize itself passes uncut, although 101 does not.
  const PagingCase cases[] = {
      {0, 0, 1, 10},    {-5, 500, 1, 100}, {1, -1, 1, MaxPageSize}, {2, -1, 2, 10}, {7, MaxPageSize, 7, MaxPageSize},
      {1, 100, 1, 100}, {1, 101, 1, 100},  {3, 20, 3, 20},
  };
  for (const auto& c : cases) {
    QueryPage page = NewPage({CommonPageOpts(c.page, c.size, "", "")});
    EXPECT_EQ(page.Page, c.want_page) << c.page << "/" << c.size;
    EXPECT_EQ(page.PageSize, c.want_size) << c.page << "/" << c.size;
  }
}

TEST(CommonPageOpts, NormalisesSort) {
  struct Case {
    std::string by, dir, want_by, want_dir;
  };
  // Only the exact lower-case "desc" sorts descending, so "DESC" turns into "asc". With an empty
  // sort name the direction is left as given, which is why "foo" survives in the last row.
  const Case cases[] = {
      {"SORT_BY_UNSPECIFIED", "asc", "created_at", "asc"},
      {"SORT_BY_UNSPECIFIED", "desc", "created_at", "desc"},
      {"state", "DESC", "state", "asc"},
      {"state", "desc", "state", "desc"},
      {"", "foo", "", "foo"},
  };
  for (const auto& c : cases) {
    QueryPage page = NewPage({CommonPageOpts(1, 10, c.by, c.dir)});
    EXPECT_EQ(page.SortBy, c.want_by) << c.by << " " << c.dir;
    EXPECT_EQ(page.SortDir, c.want_dir) << c.by << " " << c.dir;
  }
}

TEST(PageOptions, ApplyInOrderAndMergeLabels) {
  // The second WithLabels merges into the first: "b" goes from 2 to 3 and "a" stays. The name
  // keeps its spaces at this stage; they are trimmed later, when the list options are built.
  QueryPage page = NewPage({WithName(" b1 "), WithLabels({{"a", "1"}, {"b", "2"}}), WithLabels({{"b", "3"}})});
  EXPECT_EQ(page.Name, " b1 ");
  EXPECT_EQ(page.Labels, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
}

TEST(QueryPage, SetTotalByRemainCount) {
  struct Case {
    int32_t page, size, count;
    std::optional<int64_t> remain;
    int32_t pages_before, want_total, want_pages;
  };
  // Total is (page - 1) * size + count + remain, and Pages is Total / size rounded up. First row:
  // 1 * 10 + 10 + 5 = 25, which needs 3 pages of 10. An absent remaining count adds 0. In the
  // wrapping row the product comes to -200 in 32 bits.
  const Case cases[] = {
      {2, 10, 10, 5, 0, 25, 3},
      {1, 10, 0, std::nullopt, 7, 0, 7},  // total 0 keeps Pages
      {1, 10, 10, 35, 0, 45, 5},
      {3, 10, 4, 0, 0, 24, 3},
      // 32-bit wrapping: (2^31-1 - 1) * 100 + 0 wraps, as the totals are int32.
      {MaxPageSize, 100, 0, std::nullopt, 9, static_cast<int32_t>(static_cast<uint32_t>(MaxPageSize - 1) * 100u), 9},
      {1, 10, 1, int64_t{1} << 32, 0, 1, 1},  // the remaining count is cut to 32 bits
  };
  for (const auto& c : cases) {
    QueryPage page;
    page.Page = c.page;
    page.PageSize = c.size;
    // Pages starts with a value from the row, so that rows with a zero or negative total can show
    // the old value (7 or 9) is kept rather than recomputed.
    page.Pages = c.pages_before;
    page.SetTotalByRemainCount(c.count, c.remain);
    EXPECT_EQ(page.Total, c.want_total) << c.page << " " << c.count;
    EXPECT_EQ(page.Pages, c.want_pages) << c.page << " " << c.count;
  }
  SetTotalByRemainCount(nullptr, 1, 1);  // nothing happens on an absent page
}

TEST(QueryPage, FieldSelectorToString) {
  QueryPage page;
  EXPECT_EQ(page.FieldSelectorToString(), "");
  // Keys and values are given out of order to show that the text is sorted by both. Each value
  // gets its own key=value term here, unlike the "in (a,b)" form that BuildListOptionsByQueryPage
  // produces.
  page.FieldSelector = {{"b", {"2", "1"}}, {"a", {"3"}}};
  EXPECT_EQ(page.FieldSelectorToString(), "a=3,b=1,b=2");
}

TEST(ConvertRequest, Encodes) {
  QueryPage page = NewPage({CommonPageOpts(2, 20, "created_at", "asc"), WithName("nightly")});
  auto req = ConvertRequest("c1", "", &page, "velero.io", "v1", "backups");
  ASSERT_THAT(req, IsOk());
  EXPECT_EQ(req->cluster(), "c1");
  EXPECT_EQ(req->namespace_(), "velero");
  EXPECT_EQ(req->group(), "velero.io");
  EXPECT_EQ(req->version(), "v1");
  EXPECT_EQ(req->resource(), "backups");
  EXPECT_TRUE(req->show_detail());
  EXPECT_EQ(req->name(), "nightly");
  EXPECT_EQ(req->page(), 2);
  EXPECT_EQ(req->page_size(), 20);
  // These are the wire numbers: created_at is 6 and asc is 1. Names that are not recognised give 0
  // for both, as the table test below shows.
  EXPECT_EQ(req->sort_by(), 6);
  EXPECT_EQ(req->sort_dir(), 1);
  EXPECT_EQ(req->label_selector(), "");
  EXPECT_EQ(req->field_selector(), "");
}

TEST(ConvertRequest, Table) {
  struct Case {
    std::string name;
    QueryPage page;
    int want_sort_by, want_sort_dir;
    std::string want_labels, want_fields;
  };
  QueryPage unknown_sort;
  unknown_sort.SortBy = "size";
  unknown_sort.SortDir = "sideways";
  // Both label sources are set so that the row tells replacing from merging: a merge would also
  // leave app=x in the text.
  QueryPage labels_win;
  labels_win.Labels = {{"velero.io/schedule-name", "s1"}};
  labels_win.LabelSelector = kube::LabelSelector{{{"app", "x"}}, {}};
  QueryPage selector_only;
  // The values go in as b, a and come out sorted as "(a,b)", after the plain app=x term.
  selector_only.LabelSelector = kube::LabelSelector{{{"app", "x"}}, {{"tier", "In", {"b", "a"}}}};
  QueryPage fields;
  fields.FieldSelector = {{"status.phase", {"Completed"}}};
  QueryPage two_labels;
  two_labels.Labels = {{"a", "1"}, {"b", "2"}};
  const Case cases[] = {
      {"unknown sort names give 0", unknown_sort, 0, 0, "", ""},
      {"Labels replace the selector", labels_win, 0, 0, "velero.io/schedule-name=s1", ""},
      {"selector text", selector_only, 0, 0, "app=x,tier in (a,b)", ""},
      {"field selector", fields, 0, 0, "", "status.phase=Completed"},
      {"two labels", two_labels, 0, 0, "a=1,b=2", ""},
  };
  for (const auto& c : cases) {
    auto req = ConvertRequest("c1", "ns1", &c.page, "g", "v", "r");
    ASSERT_THAT(req, IsOk()) << c.name;
    EXPECT_EQ(req->namespace_(), "ns1") << c.name;
    EXPECT_EQ(req->sort_by(), c.want_sort_by) << c.name;
    EXPECT_EQ(req->sort_dir(), c.want_sort_dir) << c.name;
    EXPECT_EQ(req->label_selector(), c.want_labels) << c.name;
    EXPECT_EQ(req->field_selector(), c.want_fields) << c.name;
  }
}

TEST(ConvertRequest, AbsentPageFillsOnlyTheResource) {
  // Without a page the paging and name fields keep their protobuf defaults, while the default
  // namespace and show_detail are still filled in.
  auto req = ConvertRequest("c1", "", nullptr, "velero.io", "v1", "schedules");
  ASSERT_THAT(req, IsOk());
  EXPECT_EQ(req->namespace_(), "velero");
  EXPECT_TRUE(req->show_detail());
  EXPECT_EQ(req->page(), 0);
  EXPECT_EQ(req->page_size(), 0);
  EXPECT_EQ(req->name(), "");
}

// A label value from a request must not add requirements of its own to the selector.
TEST(ConvertRequest, RefusesSelectorInjection) {
  // The first value would end its own requirement at the comma and start another. A space and a
  // parenthesis are not legal in a label value, and 64 characters is one over the Kubernetes limit
  // of 63. The whole request is refused; the value is not escaped or shortened.
  for (const std::string& value :
       {std::string("s1,velero.io/storage-location!=x"), std::string("a b"), std::string("x)"), std::string(64, 'a')}) {
    QueryPage page;
    page.Labels = {{"velero.io/schedule-name", value}};
    auto req = ConvertRequest("c1", "", &page, "velero.io", "v1", "backups");
    EXPECT_THAT(req, StatusIs(grpc::StatusCode::INVALID_ARGUMENT)) << value;
  }
}

// Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions returning
// void. If encoding fails, the test is marked failed and goes on with whatever `out` holds.
kube::ListOptions Encode(const QueryPage* page) {
  kube::ListOptions out;
  EXPECT_THAT(BuildListOptionsByQueryPage(page)->Options(out), IsOk());
  return out;
}

TEST(BuildListOptionsByQueryPage, Table) {
  struct Case {
    std::string name;
    QueryPage page;
    kube::ListOptions want;
  };
  // Page 3 of size 20 starts at offset 2 * 20 = 40, which is sent as the continue token "40".
  // Descending order shows as the suffix "_desc"; ascending order has no suffix, as the fuzzy row
  // shows.
  QueryPage paged = NewPage({CommonPageOpts(3, 20, "created_at", "desc")});
  // Size -1 on page 1 turns into MaxPageSize, which is encoded as no limit, no continue token and
  // no request for the remaining count.
  QueryPage all = NewPage({CommonPageOpts(1, -1, "", "")});
  all.LabelSelector = kube::LabelSelector{{{"app", "velero"}}, {}};
  QueryPage fuzzy = NewPage({CommonPageOpts(1, MaxPageSize, "name", "asc"), WithName("  snap  ")});
  QueryPage filters;
  filters.PageSize = 0;
  filters.Phase = "Ready";
  filters.KubernetesVersion = "v1.27.3";
  filters.Labels = {{"velero.io/csi-volumesnapshot-class", "true"}};
  // A key without values adds no term, so "empty" is missing from the expected text. Two values
  // under one key become a sorted "in" term, and the phase and version are joined with these terms
  // in key order.
  filters.FieldSelector = {{"metadata.namespace", {"b", "a"}}, {"empty", {}}};
  QueryPage role_binding = NewPage({CommonPageOpts(1, MaxPageSize, "", ""), WithName("x")});
  role_binding.NameSearchType = NameSearchTypeRoleBinding;
  QueryPage wrapping = NewPage({CommonPageOpts(MaxPageSize, 100, "", "")});
  const Case cases[] = {
      {"paged and sorted",
       paged,
       {"search.fleetscope.io/orderby=created_at_desc,search.fleetscope.io/with-remaining-count=true", "", 20, "40"}},
      {"everything keeps only the base selector", all, {"app=velero", "", 0, ""}},
      {"fuzzy name trimmed",
       fuzzy,
       {"internalstorage.fleetscope.io/fuzzy-name=snap,search.fleetscope.io/orderby=name", "", 0, ""}},
      {"filters",
       filters,
       {"velero.io/csi-volumesnapshot-class=true",
        "metadata.namespace in (a,b),status.kubernetesVersion=v1.27.3,status.phase=Ready", 0, ""}},
      {"role-binding name search sends no fuzzy name", role_binding, {"", "", 0, ""}},
      // PageSize * (Page - 1) wraps at 32 bits to a negative offset: no continue token.
      {"offset wrapping", wrapping, {"search.fleetscope.io/with-remaining-count=true", "", 100, ""}},
  };
  for (const auto& c : cases) {
    kube::ListOptions got = Encode(&c.page);
    EXPECT_EQ(got.labelSelector, c.want.labelSelector) << c.name;
    EXPECT_EQ(got.fieldSelector, c.want.fieldSelector) << c.name;
    EXPECT_EQ(got.limit, c.want.limit) << c.name;
    EXPECT_EQ(got.continue_, c.want.continue_) << c.name;
  }
  kube::ListOptions none = Encode(nullptr);
  EXPECT_EQ(none.labelSelector, "");
  EXPECT_EQ(none.limit, 0);
}

TEST(ListOptionsBuilder, OperationsAndRefusals) {
  auto b = query::NewListOptions();
  // Zero or negative limits, a negative offset and an empty sort name are ignored without an
  // error, so the chain leaves only the label term in the output.
  b->Limit(0).Limit(-1).Offset(-1).OrderBy("", true).LabelSelector("k", {"b", "a", "c"});
  kube::ListOptions out;
  ASSERT_THAT(b->Options(out), IsOk());
  EXPECT_EQ(out.labelSelector, "k in (a,b,c)");
  EXPECT_EQ(out.limit, 0);
  EXPECT_EQ(out.continue_, "");

  // The comma in the name would start a second label requirement carrying its own orderby. The
  // builder is still returned, and the refusal only shows when Options is called, so callers must
  // check that status.
  QueryPage injected = NewPage({CommonPageOpts(1, 10, "", ""), WithName("x,search.fleetscope.io/orderby=y")});
  EXPECT_THAT(BuildListOptionsByQueryPage(&injected)->Options(out), StatusIs(grpc::StatusCode::INVALID_ARGUMENT));
}

// tarnix's sort enumerations reach vorlan by name; what vorlan does not name becomes its zero value.
TEST(VorlanSort, MapsByName) {
  namespace tt = ::tarnix::io::api::types;
  namespace vt = ::vorlan::io::api::types;
  EXPECT_EQ(VorlanSortBy(tt::created_at), vt::created_at);
  EXPECT_EQ(VorlanSortBy(tt::namespace_), vt::namespace_);
  EXPECT_EQ(VorlanSortBy(tt::SORT_BY_UNSPECIFIED), vt::SORT_BY_UNSPECIFIED);
  EXPECT_EQ(VorlanSortBy(static_cast<tt::SortBy>(42)), vt::SORT_BY_UNSPECIFIED);
  EXPECT_EQ(VorlanSortBy(std::string("field_name")), vt::field_name);
  // The match is on vorlan's own spelling: "field_name" is known to it, "name" is not.
  EXPECT_EQ(VorlanSortBy(std::string("name")), vt::SORT_BY_UNSPECIFIED);
  EXPECT_EQ(VorlanSortDir(tt::asc), vt::asc);
  EXPECT_EQ(VorlanSortDir(tt::desc), vt::desc);
  // An unknown direction falls back to desc, so it cannot be told from a real desc. Names are
  // case-sensitive, which is why "ASC" also ends up as desc.
  EXPECT_EQ(VorlanSortDir(static_cast<tt::SortDir>(7)), vt::desc);
  EXPECT_EQ(VorlanSortDir(std::string("ASC")), vt::desc);
}

}  // namespace
}  // namespace tarnix::services::query
