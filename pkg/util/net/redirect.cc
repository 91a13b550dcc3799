#include "pkg/util/net/redirect.h"
namespace tarnix::util::net {
std::string GetRedirectURL(const std::string& address) { return address; }
std::string GetRedirectURL(const std::string& address, std::chrono::milliseconds) { return address; }
}  // namespace tarnix::util::net
