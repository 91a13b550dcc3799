// Names that fit a Kubernetes label value.
#pragma once

#include <string>
#include <string_view>

namespace tarnix::services::customresource {

// `name` unchanged when it has at most 63 bytes; otherwise its first 57 bytes followed by the first
// 6 lower-case hexadecimal digits of the SHA-256 digest of the whole name (63 bytes in all).
std::string GetValidName(std::string_view name);

}  // namespace tarnix::services::customresource
