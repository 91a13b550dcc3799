#include "testsupport/fake_ingress.h"
namespace tarnix::testsupport {
struct FakeIngress::Impl {};
FakeIngress::FakeIngress(std::shared_ptr<ResourceStore> store, int port) : store_(std::move(store)), port_(port) {}
FakeIngress::~FakeIngress() = default;
std::string FakeIngress::address() const { return "127.0.0.1:" + std::to_string(port_); }
void FakeIngress::FailDiscovery(const std::string&, bool) {}
void FakeIngress::HoldDiscovery(const std::string&) {}
void FakeIngress::ReleaseDiscovery(const std::string&) {}
void FakeIngress::WaitForHeld(const std::string&, int) {}
void FakeIngress::InjectError(const std::string&, const std::string&, int, const std::string&) {}
void FakeIngress::ClearErrors() {}
std::vector<IngressRequest> FakeIngress::Requests() const { return {}; }
int FakeIngress::DiscoveryCount(const std::string&) const { return 0; }
void FakeIngress::ClearRequests() {}
}  // namespace tarnix::testsupport
