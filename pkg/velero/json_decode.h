// The fast reader of DecodeJSON on its own, without the tree decoder behind it: for the tests that
// hold it to the tree decoder and for the benchmarks. Not for other callers.
#pragma once

#include <string_view>

#include "pkg/velero/types.h"

namespace tarnix::velero::internal {

// Reads `text` into `out` (which must be empty) and says whether the fast reader accepted it. A
// refused text may still be valid: DecodeJSON then asks the tree decoder.
template <typename T>
bool ReadFast(std::string_view text, T& out);

}  // namespace tarnix::velero::internal
