// Test helper: gzip (RFC 1952) compression and decompression of whole texts with zlib, for the
// stand-ins' objects that Velero stores compressed (backup and restore logs, restore results) and
// for tests that read them back.
//
// Thread safety: plain functions, no shared state.
#pragma once

#include <string>
#include <string_view>

#include "pkg/util/statusor.h"

namespace tarnix::testsupport {

// The gzip form of `text` (one member, default compression).
std::string Gzip(std::string_view text);

// The text of a gzip stream. Code 3 (INVALID_ARGUMENT) naming zlib's reason when `data` is not a
// complete gzip stream.
StatusOr<std::string> Gunzip(std::string_view data);

}  // namespace tarnix::testsupport
