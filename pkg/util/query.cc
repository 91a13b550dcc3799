/*
 * Gives the query-page functions bodies that ignore their arguments: the setters leave the page as
 * it was, and both NewPage overloads return a value-initialised page without running the options
 * passed in. ConvertRequest always answers with an error status.
 */
#include "pkg/util/query.h"
namespace tarnix::util {
void QueryPage::SetTotalAndPages(int32_t, int32_t) {}
void QueryPage::SetTotalByRemainCount(int32_t, std::optional<int64_t>) {}
std::string QueryPage::FieldSelectorToString() const { return ""; }
void SetTotalAndPages(QueryPage*, int32_t, int32_t) {}
void SetTotalByRemainCount(QueryPage*, int32_t, std::optional<int64_t>) {}
QueryPage NewPage(std::initializer_list<PageOption>) { return {}; }
QueryPage NewPage(const std::vector<PageOption>&) { return {}; }
// The option is a real object whose callback leaves the page untouched, so the pointer is not
// null.
PageOption CommonPageOpts(int32_t, int32_t, std::string, std::string) { return std::make_shared<SelectOption>([](QueryPage&) {}); }
PageOption WithName(std::string) { return std::make_shared<SelectOption>([](QueryPage&) {}); }
PageOption WithLabels(std::map<std::string, std::string>) { return std::make_shared<SelectOption>([](QueryPage&) {}); }
PageOption WithLabelSelector(std::optional<kube::LabelSelector>) { return std::make_shared<SelectOption>([](QueryPage&) {}); }
// The status converts implicitly into a StatusOr whose ok() is false.
StatusOr<vorlan::io::api::apiextensions::v1alpha1::ListCustomResourcesRequest> ConvertRequest(
    const std::string&, const std::string&, const QueryPage*, const std::string&, const std::string&, const std::string&) { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
}  // namespace tarnix::util
