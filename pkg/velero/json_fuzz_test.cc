// Decoding never fails other than with a status, and whatever decodes survives a round trip:
// run over the fixtures and deterministic random mutations of them.
#include "pkg/velero/json.h"
#include "testsupport/json_mutation.h"
#include "testsupport/velero/json_decode_agreement.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include "testsupport/status_matchers.h"

namespace tarnix::velero {
namespace {
using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator("pkg/velero/testdata")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    seeds.push_back(text.str());
  }
  return seeds;
}

// TARNIX_FUZZ_ITERATIONS raises the number of random inputs for a longer local run.
int Iterations() {
  const char* env = std::getenv("TARNIX_FUZZ_ITERATIONS");
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 5000;
}

std::string Mutate(std::string text, std::mt19937& random) {
  static const char* const kFragments[] = {"null",
                                           "1.5",
                                           "-1",
                                           "\"\"",
                                           "[]",
                                           "{}",
                                           "\"1h\"",
                                           "\"x\"",
                                           "true",
                                           "18446744073709551616",
                                           "\"2024-02-30T00:00:00Z\"",
                                           "\xff",
                                           "\"0s\""};
  return testsupport::MutateJson(std::move(text), random, kFragments, 4);
}

template <typename T>
void CheckOne(const std::string& input) {
  StatusOr<T> decoded = DecodeJSON<T>(input);
  if (!decoded.ok()) {
    EXPECT_THAT(decoded.status(), StatusIs(grpc::StatusCode::UNKNOWN));
    return;
  }
  std::string encoded = StructToString(*decoded);
  StatusOr<T> again = DecodeJSON<T>(encoded);
  ASSERT_THAT(again, IsOk()) << encoded;
  EXPECT_TRUE(*again == *decoded) << input << "\n" << encoded;
}

TEST(VeleroJsonFuzz, MutatedFixturesDecodeOrFailCleanly) {
  std::vector<std::string> seeds = Seeds();
  ASSERT_FALSE(seeds.empty());
  std::mt19937 random(20240501);
  for (int i = 0; i < Iterations(); ++i) {
    std::string input = Mutate(seeds[random() % seeds.size()], random);
    CheckOne<Backup>(input);
    CheckOne<Restore>(input);
    CheckOne<Schedule>(input);
    CheckOne<BackupStorageLocation>(input);
    CheckOne<VolumeSnapshotClass>(input);
    if (HasFailure()) break;
  }
}

// DecodeJSON's fast reader agrees with the tree decoder on every mutated input: it accepts none that
// the tree refuses, reads the same values, and DecodeJSON answers with the tree's error texts.
TEST(VeleroJsonFuzz, FastReaderAgreesWithTheTreeOnMutatedFixtures) {
  std::vector<std::string> seeds = Seeds();
  ASSERT_FALSE(seeds.empty());
  std::mt19937 random(20240501);
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < Iterations(); ++i) {
    std::string input = Mutate(seeds[random() % seeds.size()], random);
    for (testsupport::velero::Agreement agreement :
         {testsupport::velero::CompareWithTree<Backup>(input), testsupport::velero::CompareWithTree<Restore>(input),
          testsupport::velero::CompareWithTree<Schedule>(input),
          testsupport::velero::CompareWithTree<BackupStorageLocation>(input),
          testsupport::velero::CompareWithTree<VolumeSnapshotClass>(input)}) {
      ++counts[static_cast<int>(agreement)];
    }
    if (HasFailure()) break;
  }
  // Valid mutations are nearly all read by the fast reader itself.
  EXPECT_GT(counts[0], 0);
  EXPECT_LT(counts[1], counts[0] / 20 + 1) << "fast " << counts[0] << ", tree only " << counts[1];
  std::printf("fast %d, tree only %d, both refuse %d\n", counts[0], counts[1], counts[2]);
}

}  // namespace
}  // namespace tarnix::velero
