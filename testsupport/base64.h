// Test helper: standard Base64 (with padding) by OpenSSL, independent of the encoder the code under
// test uses.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <string>

namespace tarnix::testsupport {

inline std::string Base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace tarnix::testsupport
