// Test helper: the Velero objects under pkg/velero/testdata as their JSON texts (tests run from the
// repository's root).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tarnix::testsupport::velero {

// The text of pkg/velero/testdata/<name>; a missing file fails the test and gives "".
inline std::string ReadFixture(const std::string& name) {
  std::ifstream in("pkg/velero/testdata/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace tarnix::testsupport::velero
