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

// Bodies that reach every kind of field, for the body decoder's differential run.
const std::vector<std::string> kBodySeeds = {
    R"({"cluster": "c1", "backup": {"metadata": {"name": "b", "labels": {"k": "v", "": "e"}},
        "spec": {"storage_location": "a", "includedNamespaces": ["x", "y"], "ttl": "3600",
                 "csiSnapshotTimeout": 6e2, "snapshotVolumes": true, "orderedResources": {"pods": "a/b"},
                 "labelSelector": {"matchExpressions": [{"key": "k", "operator": "In", "values": ["v"]}]},
                 "hooks": {"resources": [{"preHooks": [{"exec": {"onError": "Fail", "timeout": 30}}]}]}},
        "status": {"phase": 6, "version": "2", "progress": {"itemsBackedUp": 1.0}}}})",
    R"({"i32": -7, "u32": "4294967295", "i64": 9007199254740993, "u64": "18446744073709551615", "f": 1.5,
        "d": "-Infinity", "flag": false, "text": "caf\u00e9", "raw": "AQI=", "color": "GREEN", "s32": 1e2,
        "fx64": 0})",
    R"({"child": {"child": {"text": "x"}}, "children": [{}, {"flag": true}], "data": ["a", "b"],
        "i64s": [1, "2"], "colors": ["RED", 1, "NOPE"], "labels": {"k": "v"}, "int_map": {"-1": "a"},
        "bool_map": {"true": 1}, "color_map": {"k": "GREEN"}, "a": "x", "c": null, "opt": 0,
        "wrapped": "5", "APIGroup": "g", "unknown": [1, {"x": null}]})",
    R"({"when": "2024-06-01T00:00:00Z", "value": {"a": [1, "x", null]}, "values": [null, true],
        "doubles": [0.1, "NaN", -0.0]})",
    R"({"backup": {"spec": {"ttl": 1e3}}} {"not": "read"})",
    " ",
};

// Mutations that keep the text JSON-like more often than random bytes do: a token replaced or
// inserted, a span repeated.
std::string MutateJson(std::mt19937& rng, const std::vector<std::string>& seeds) {
  // Tokens between '|', and a few bytes that no JSON string may hold raw.
  static const std::vector<std::string> kTokens = [] {
    std::vector<std::string> tokens = {"\t", "\x01", "\xff"};
    std::string_view list =
        R"(null|true|false|0|-0|-0.0|1.0|1e5|1.5|2147483648|9007199254740993|9007199791611905|18446744073709551616|)"
        R"(-9223372036854775809|3.4028235e38|1e-400|"NaN"|"Infinity"|"1"|"-1"|"+1"|" 1"|"01"|"-0"|"0x1"|".5"|)"
        R"("1e-400"|"3.4028235e38"|"AQI="|"-_"|"QUJ"|"GREEN"|"NOPE"|"true"|[]|{}|[null]|{"k": null}|,|:|'|)"
        R"("text": |"i32": |"int_map": |"a": "x", |"c": 1, |\u0000|\ud800)";
    for (size_t bar; (bar = list.find('|')) != std::string_view::npos; list.remove_prefix(bar + 1)) {
      tokens.emplace_back(list.substr(0, bar));
    }
    tokens.emplace_back(list);
    return tokens;
  }();
  std::string s = seeds[rng() % seeds.size()];
  int edits = 1 + rng() % 3;
  for (int i = 0; i < edits; ++i) {
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    const std::string& token = kTokens[rng() % kTokens.size()];
    switch (rng() % 3) {
      case 0: {
        size_t end = pos;  // replace the run of value characters at pos
        while (end < s.size() && std::string_view(",:{}[] \n").find(s[end]) == std::string_view::npos) ++end;
        s.replace(pos, end - pos, token);
        break;
      }
      case 1: s.insert(pos, token); break;
      default:
        if (pos < s.size()) s.insert(pos, s.substr(pos, 1 + rng() % 24));
        break;
    }
  }
  return s;
}

TEST(JsonBodyFuzzTest, WhatTheDecoderAcceptsProtobufsParserReadsAlike) {
  google::protobuf::SetLogHandler(nullptr);
  for (const auto& body : kBodySeeds) EXPECT_EQ(tarnix::gateway::fuzz::JsonBodyDisagreement(body), "") << body;
  std::mt19937 rng(26);
  for (int i = 0, n = Iterations(); i < n; ++i) {
    std::string body = i % 2 == 0 ? MutateJson(rng, kBodySeeds) : Mutate(rng, kBodySeeds);
    std::string disagreement = tarnix::gateway::fuzz::JsonBodyDisagreement(body);
    ASSERT_EQ(disagreement, "") << body;
  }
}

}  // namespace
