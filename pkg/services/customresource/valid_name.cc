/*
 * Shortens a name that is too long for a label value, replacing its tail with digits of a hash
 * over the whole name, so equal names always give equal results.
 */
#include "pkg/services/customresource/valid_name.h"

#include <openssl/sha.h>

#include <cstddef>

namespace tarnix::services::customresource {

namespace {
constexpr std::size_t kMaxLabelValueBytes = 63;
constexpr std::size_t kKeptBytes = 57;
constexpr std::size_t kDigestDigits = 6;
}  // namespace

std::string GetValidName(std::string_view name) {
  if (name.size() <= kMaxLabelValueBytes) return std::string(name);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string result(name.substr(0, kKeptBytes));
  for (std::size_t i = 0; i < kDigestDigits; ++i) {
    unsigned char byte = digest[i / 2];
    // Each byte yields two digits, high half first: the bytes ff, e0 and 54 become "ffe054".
    result.push_back(kHex[i % 2 == 0 ? byte >> 4 : byte & 0x0f]);
  }
  return result;
}

}  // namespace tarnix::services::customresource
