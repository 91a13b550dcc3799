/*
 * Defines the list option builder: the chained setters hand back the same object without keeping
 * their arguments, and Options answers UNIMPLEMENTED and leaves the kube::ListOptions it is given
 * untouched, so callers must check its status.
 */
#include "pkg/util/builder/list_options.h"
namespace tarnix::util::builder {
listOptions& listOptions::RemainingCount() { return *this; }
listOptions& listOptions::Limit(int64_t) { return *this; }
listOptions& listOptions::Offset(int64_t) { return *this; }
listOptions& listOptions::OrderBy(const std::string&, bool) { return *this; }
listOptions& listOptions::FuzzyNames(const std::vector<std::string>&) { return *this; }
listOptions& listOptions::LabelSelector(const std::string&, const std::vector<std::string>&) { return *this; }
listOptions& listOptions::FieldSelector(const std::string&, const std::vector<std::string>&) { return *this; }
listOptions& listOptions::Selector(const kube::LabelSelector&) { return *this; }
grpc::Status listOptions::Options(kube::ListOptions&) const { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
std::unique_ptr<listOptions> NewListOptions() { return std::make_unique<listOptions>(); }
// The page is not read, so a null pointer gives the same new builder as a filled one.
std::unique_ptr<listOptions> BuildListOptionsByQueryPage(const QueryPage*) { return NewListOptions(); }
}  // namespace tarnix::util::builder
