// Test helper: holds DecodeJSON's fast reader to the tree decoder on one text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pkg/velero/json.h"
#include "pkg/velero/json_decode.h"

namespace tarnix::testsupport::velero {

enum class Agreement {
  kFast,        // the fast reader read it, with the tree decoder's value
  kSlow,        // the fast reader refused it, the tree decoder read it (DecodeJSON gives the tree's value)
  kBothRefuse,  // an error, the same from DecodeJSON as from the tree decoder
};

inline std::ostream& operator<<(std::ostream& out, Agreement agreement) {
  return out << (agreement == Agreement::kFast ? "Fast" : agreement == Agreement::kSlow ? "Slow" : "BothRefuse");
}

// Checks (with gtest expectations) that the fast reader accepts nothing the tree decoder refuses
// and reads what it accepts into the tree decoder's value, and that DecodeJSON answers as the tree
// decoder does; tells how the text went.
template <typename T>
Agreement CompareWithTree(const std::string& text) {
  StatusOr<T> tree = ::tarnix::velero::DecodeJSONTree<T>(text);
  T fast{};
  const bool accepted = ::tarnix::velero::internal::ReadFast<T>(text, fast);
  if (accepted) {
    EXPECT_TRUE(tree.ok()) << "the fast reader accepted what the tree decoder refuses with \""
                           << tree.status().error_message() << "\": " << text;
    if (tree.ok()) {
      EXPECT_TRUE(fast == *tree) << "the two read different values: " << text
                                 << "\n  fast: " << ::tarnix::velero::StructToString(fast)
                                 << "\n  tree: " << ::tarnix::velero::StructToString(*tree);
    }
  }
  StatusOr<T> decoded = ::tarnix::velero::DecodeJSON<T>(text);
  EXPECT_EQ(decoded.ok(), tree.ok()) << text;
  if (decoded.ok() && tree.ok()) {
    EXPECT_TRUE(*decoded == *tree) << text;
  } else if (!decoded.ok() && !tree.ok()) {
    EXPECT_EQ(decoded.status().error_code(), tree.status().error_code()) << text;
    EXPECT_EQ(decoded.status().error_message(), tree.status().error_message()) << text;
  }
  if (accepted) return Agreement::kFast;
  return tree.ok() ? Agreement::kSlow : Agreement::kBothRefuse;
}

}  // namespace tarnix::testsupport::velero
