#include "pkg/services/customresource/valid_name.h"

#include <gtest/gtest.h>

namespace tarnix::services::customresource {
namespace {

TEST(GetValidName, KeepsShortNamesAndShortensLongOnes) {
  std::string name63(63, 'a');
  EXPECT_EQ(GetValidName(name63), name63);
  EXPECT_EQ(GetValidName(""), "");

  // The first 6 hexadecimal digits of SHA-256("a" x 64) are "ffe054".
  std::string name64(64, 'a');
  std::string valid = GetValidName(name64);
  EXPECT_EQ(valid.size(), 63u);
  EXPECT_EQ(valid, std::string(57, 'a') + "ffe054");

  // Names that share their first 57 bytes still differ.
  EXPECT_NE(GetValidName(std::string(57, 'a') + "-backup-1"), GetValidName(std::string(57, 'a') + "-backup-2"));
}

}  // namespace
}  // namespace tarnix::services::customresource
