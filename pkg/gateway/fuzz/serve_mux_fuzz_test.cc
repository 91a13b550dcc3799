// Runs the fuzz entry points over the seed corpus and over deterministic random mutations of it
// (g++ has no libFuzzer; with clang the same entry builds as a libFuzzer target).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "pkg/gateway/fuzz/serve_mux_fuzzer.h"
#include "tarnix.io/api/velero/v1alpha1/backup.pb.h"

namespace {

std::vector<std::string> LoadCorpus() {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator("pkg/gateway/testdata/serve_mux_corpus")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    seeds.push_back(s.str());
  }
  return seeds;
}

// TARNIX_FUZZ_ITERATIONS raises the number of random inputs for a longer local run.
int Iterations() {
  const char* env = std::getenv("TARNIX_FUZZ_ITERATIONS");
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 20000;
}

void RunOne(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

// A few random edits: byte changes, insertions of characters that matter to the parsers,
// deletions, duplications and splices with another seed.
std::string Mutate(std::mt19937& rng, const std::vector<std::string>& seeds) {
  static const std::string kInteresting =
      "/%?&=;:{}[]\",.+\\ \n\r\t\x00\xff\xc3"
      "0123456789abcdefAF";
  std::string s = seeds[rng() % seeds.size()];
  int edits = 1 + rng() % 4;
  for (int i = 0; i < edits; ++i) {
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng());
        break;
      case 1: s.insert(s.begin() + pos, kInteresting[rng() % kInteresting.size()]); break;
      case 2:
        if (pos < s.size()) s.erase(pos, 1 + rng() % 8);
        break;
      case 3:
        if (pos < s.size()) s.insert(pos, s.substr(pos, 1 + rng() % 16));
        break;
      case 4: {
        const std::string& other = seeds[rng() % seeds.size()];
        size_t from = other.empty() ? 0 : rng() % other.size();
        s.insert(pos, other.substr(from, 1 + rng() % 32));
        break;
      }
      default:
        if (pos < s.size()) s.resize(pos);
        break;
    }
  }
  return s;
}

TEST(ServeMuxFuzzTest, SeedCorpusAndMutationsNeverCrash) {
  const std::vector<std::string> seeds = LoadCorpus();
  ASSERT_GE(seeds.size(), 5u);
  for (const auto& s : seeds) RunOne(s);
  std::mt19937 rng(20240601);
  for (int i = 0, n = Iterations(); i < n; ++i) RunOne(Mutate(rng, seeds));
}

TEST(JsonWriterFuzzTest, ArbitraryWireBytesAlwaysGiveValidJson) {
  google::protobuf::SetLogHandler(nullptr);  // parse failures of mutated bytes are expected
  // Seeds: a real list, serialized, then mutated.
  ::tarnix::io::api::velero::v1alpha1::ListBackupsResponse list;
  auto* b = list.add_items();
  b->mutable_metadata()->set_name("weekly\xc3\xa9");
  (*b->mutable_metadata()->mutable_labels())["k"] = "v";
  b->mutable_spec()->set_ttl(-1);
  b->mutable_status()->set_phase(static_cast<::tarnix::io::api::velero::v1alpha1::BackupStatus_BackupPhase>(42));
  std::vector<std::string> seeds = {list.SerializeAsString(), std::string("\x0a\x05\x0a\x03\x0a\x01\xff", 7)};
  std::mt19937 rng(7);
  for (int i = 0, n = Iterations(); i < n; ++i) {
    std::string s = Mutate(rng, seeds);
    tarnix::gateway::fuzz::FuzzJsonWriter(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
}

}  // namespace
