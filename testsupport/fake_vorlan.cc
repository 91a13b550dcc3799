#include "testsupport/fake_vorlan.h"
#include <google/protobuf/message.h>
namespace tarnix::testsupport {
struct FakeVorlan::Services {};
std::string VorlanCall::Authorization() const { return ""; }
FakeVorlan::FakeVorlan(std::shared_ptr<ResourceStore> store, int port) : store_(std::move(store)), port_(port) {}
FakeVorlan::~FakeVorlan() = default;
std::string FakeVorlan::address() const { return "127.0.0.1:" + std::to_string(port_); }
void FakeVorlan::InjectError(const std::string&, grpc::Status, int) {}
void FakeVorlan::ClearError(const std::string&) {}
void FakeVorlan::SetRoleSummary(const std::string&, const std::string&) {}
std::vector<VorlanCall> FakeVorlan::Calls() const { return {}; }
std::vector<VorlanCall> FakeVorlan::CallsOf(const std::string&) const { return {}; }
void FakeVorlan::ClearCalls() {}
grpc::Status FakeVorlan::Record(const std::string&, const void*, const google::protobuf::Message&) { return grpc::Status::OK; }
std::string FakeVorlan::RoleSummary(const std::string&) const { return ""; }
}  // namespace tarnix::testsupport
