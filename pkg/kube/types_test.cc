// ReadObjectFast against the tree decoding it stands in for (nlohmann-json parse, then from_json):
// whatever it reads must be what the tree gives, on Kubernetes-shaped answers, on edge cases and on
// random mutations of them.
#include "pkg/kube/types.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/net/allocation_scope.h"
#include "testsupport/json_mutation.h"
#include "testsupport/kube_objects.h"

namespace tarnix::kube {
namespace {

using nlohmann::json;

constexpr const char* kDeployment = testsupport::kDeploymentAnswer;
const char kDaemonSet[] =
    R"({"apiVersion":"apps/v1","kind":"DaemonSet","metadata":{"name":"node-agent","namespace":"velero"},
  "spec":{"template":{"spec":{"volumes":[{"name":"host-pods","hostPath":{"path":"/var/lib/kubelet/pods"}}]}}},
  "status":{"currentNumberScheduled":3,"desiredNumberScheduled":3,"numberReady":2,"numberAvailable":2,"numberMisscheduled":0}})";
const char kSecret[] =
    R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"cloud-credentials","namespace":"velero"},
  "type":"Opaque","data":{"cloud":"W2RlZmF1bHRdCmF3c19hY2Nlc3Nfa2V5X2lkID0gYQo=","empty":""}})";
const char kNamespace[] = R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"velero","labels":{"a":"b"}},
  "spec":{"finalizers":["kubernetes"]},"status":{"phase":"Active"}})";
const char kNamespaceList[] = R"({"apiVersion":"v1","kind":"NamespaceList","metadata":{"resourceVersion":"9"},
  "items":[{"metadata":{"name":"a"},"status":{"phase":"Active"}},null,{"metadata":{"name":"b"}}]})";

enum class Outcome { kFast, kTreeOnly, kBothRefuse };

// The tree's answer: from_json over the parsed text; nullopt when parsing or decoding fails.
template <typename T>
std::optional<json> Tree(const std::string& text) {
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  try {
    json out;
    to_json(out, parsed.get<T>());
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <typename T>
Outcome Compare(const std::string& text) {
  std::optional<json> tree = Tree<T>(text);
  T fast;
  if (ReadObjectFast(text, fast)) {
    EXPECT_TRUE(tree.has_value()) << "read fast what the tree refuses: " << text;
    json written;
    to_json(written, fast);
    if (tree) EXPECT_EQ(written, *tree) << text;
    return Outcome::kFast;
  }
  return tree ? Outcome::kTreeOnly : Outcome::kBothRefuse;
}

TEST(KubeReadObjectFast, AnswersAreReadFastAsTheTreeReadsThem) {
  EXPECT_EQ(Compare<Deployment>(kDeployment), Outcome::kFast);
  EXPECT_EQ(Compare<DaemonSet>(kDaemonSet), Outcome::kFast);
  EXPECT_EQ(Compare<Secret>(kSecret), Outcome::kFast);
  EXPECT_EQ(Compare<Namespace>(kNamespace), Outcome::kFast);
  EXPECT_EQ(Compare<NamespaceList>(kNamespaceList), Outcome::kFast);
  Secret secret;
  ASSERT_TRUE(ReadObjectFast(kSecret, secret));
  EXPECT_EQ(secret.data.at("cloud"), "[default]\naws_access_key_id = a\n");
  Deployment deployment;
  ASSERT_TRUE(ReadObjectFast(kDeployment, deployment));
  ASSERT_EQ(deployment.spec.template_.spec.volumes.size(), 3u);
  EXPECT_EQ(deployment.spec.template_.spec.volumes[1].secret->secretName, "cloud-credentials");
  EXPECT_EQ(deployment.spec.replicas, std::optional<int32_t>(1));
}

TEST(KubeReadObjectFast, EdgesAgreeWithTheTree) {
  struct Case {
    std::string text;
    Outcome want;
  } cases[] = {
      {R"({"kind":null,"apiVersion":"x","apiVersion":null,"metadata":{"name":"a","name":"b"}})", Outcome::kFast},
      {R"({"metadata":{"labels":{"a":"1"},"labels":{"b":"2"}},"spec":{"replicas":null}})", Outcome::kFast},
      {R"({"metadata":{"labels":{"a":"1","a":"2"}},"status":{"replicas":-2147483648}})", Outcome::kFast},
      {R"({"m\u0065tadata":{"name":"\u00e9"}})", Outcome::kFast},
      {R"({"spec":{"replicas":1.5}})", Outcome::kTreeOnly},  // from_json converts; the tree decides
      {R"({"spec":{"replicas":true}})", Outcome::kTreeOnly},
      {R"({"status":{"replicas":4294967297}})", Outcome::kTreeOnly},
      {R"({"metadata":"x"})", Outcome::kTreeOnly},
      {"null", Outcome::kTreeOnly},
      {"[]", Outcome::kTreeOnly},
      {R"({"metadata":{"name":1}})", Outcome::kBothRefuse},
      {R"({"metadata":{"labels":{"a":null}}})", Outcome::kBothRefuse},
      {R"({"spec":{"template":{"spec":{"volumes":{}}}}})", Outcome::kBothRefuse},
      {R"({"x":01})", Outcome::kBothRefuse},
      {R"({"x":1e400})", Outcome::kBothRefuse},
      {R"({"x":"\ud800"})", Outcome::kBothRefuse},
      {"{} {}", Outcome::kBothRefuse},
      {"", Outcome::kBothRefuse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(static_cast<int>(Compare<Deployment>(c.text)), static_cast<int>(c.want));
  }
  EXPECT_EQ(Compare<Secret>(R"({"data":{"cloud":"not base64!"}})"), Outcome::kBothRefuse);
  EXPECT_EQ(Compare<Secret>(R"({"data":{"a":"YQ=="},"data":null})"), Outcome::kFast);
}

// A text over 1 MiB makes the thread's parser anew each time, its buffers taken at once. Read inside
// a scope charged to a cluster while another thread keeps filling that cluster's part to just under
// its limit and giving it back, every read either gives the whole Secret or is refused as code 8 for
// the cluster; none may fail otherwise (a buffer the parser never got once crashed the reader), and
// nothing stays charged after.
TEST(KubeReadObjectFast, ReadsAtItsClustersLimitAreWholeOrRefused) {
  const std::string text = testsupport::SecretAnswer(64, 16'000);
  ASSERT_GT(text.size(), std::size_t{1} << 20);

  constexpr std::size_t kPart = std::size_t{16} << 20;
  util::net::AnswerBudget budget(std::size_t{64} << 20, kPart);
  const util::net::AnswerBudget::Account account = budget.For("c1");
  std::atomic<bool> stop{false};
  std::thread filler([&] {
    util::net::AnswerBudget::Charge fill(account);
    while (!stop.load()) {
      const std::size_t used = budget.in_use("c1");
      if (used + (64 << 10) < kPart) fill.Grow(kPart - used - (64 << 10));
      std::this_thread::yield();
      fill.Reset();
    }
  });

  int read = 0;
  int refused = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto read_once = [&] {
    util::net::AnswerBudget::Charge charge(account);
    Secret out;
    bool fast = false;
    grpc::Status status = util::net::RunCharged(charge, "Get secret: ", [&] {
      fast = ReadObjectFast(text, out);
      return grpc::Status::OK;
    });
    // What stays charged is the record; the parser's buffers, taken ahead, went back with the scope.
    EXPECT_LT(charge.held(), 2 * text.size());
    if (status.ok()) {
      EXPECT_TRUE(fast);
      EXPECT_EQ(out.data.size(), 64u);
      EXPECT_EQ(out.data["key-3"], std::string(16'000, 'd'));
      ++read;
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
      EXPECT_NE(status.error_message().find("cluster \"c1\""), std::string::npos) << status.error_message();
      ++refused;
    }
  };
  // A few seconds of reads against the filler, and at least one refused.
  while ((refused == 0 || std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(60) && !HasFailure()) {
    read_once();
  }
  stop = true;
  filler.join();
  RecordProperty("read", read);
  RecordProperty("refused", refused);
  EXPECT_GT(refused, 0);
  const int read_before = read;
  read_once();  // with the part free again, the text is read whole
  EXPECT_EQ(read, read_before + 1);
  EXPECT_EQ(budget.in_use("c1"), 0u);
  EXPECT_EQ(budget.in_use(), 0u);
}

// Reads `text` into a record of its own inside the thread's allocation scope; `built` is what the
// scope held with the record still there.
template <typename T>
bool ReadInScope(const std::string& text, std::size_t& built) {
  T record;
  const bool fast = ReadObjectFast(text, record);
  built = util::net::AllocationScope::Current()->live();
  return fast;
}

// A fast read that would build far more than its cluster's part stops at its next look at the
// budget: what it built when it gave up stays within the part, the call ends as code 8, and what it
// built goes back.
TEST(KubeReadObjectFast, AReadPastItsClustersPartStopsAtItsNextLook) {
  const auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    out.pop_back();  // the last comma
    return out;
  };
  std::string secret_data;
  for (int i = 0; i < 150'000; ++i) secret_data += "\"k" + std::to_string(i) + "\":\"YQ==\",";
  secret_data.pop_back();
  struct Case {
    const char* what;
    std::string text;
    bool (*read)(const std::string& text, std::size_t& built);
  };
  const Case cases[] = {
      {"a list of null volumes", R"({"spec":{"template":{"spec":{"volumes":[)" + repeat("null,", 600'000) + "]}}}}",
       ReadInScope<Deployment>},
      {"a list of empty namespaces", R"({"items":[)" + repeat("{},", 1'000'000) + "]}", ReadInScope<NamespaceList>},
      {"a secret of many keys", R"({"data":{)" + secret_data + "}}", ReadInScope<Secret>},
  };
  constexpr std::size_t kPart = std::size_t{32} << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    util::net::AnswerBudget budget(std::size_t{1} << 30, kPart);
    util::net::AnswerBudget::Charge charge(budget.For("c1"));
    bool fast = true;
    std::size_t built = 0;
    grpc::Status status = util::net::RunCharged(charge, "", [&] {
      fast = c.read(c.text, built);
      return grpc::Status::OK;
    });
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
    EXPECT_FALSE(fast);
    EXPECT_LT(built, kPart);
    EXPECT_LT(charge.held(), std::size_t{64} << 10);  // what the read built went with it
  }
}

// Secret data keeps the Base64 rule it has always had: standard alphabet, a length that is a multiple
// of 4, spaces and tabs in front and white space or '-' at the end dropped, '=' read as zero bits.
TEST(KubeSecret, DataIsReadByItsBase64Rule) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // nullopt: std::invalid_argument
  };
  const std::vector<Case> cases = {
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"", ""},
      {"+/+/", "\xfb\xff\xbf"},
      {"    YWJj", "abc"},
      {"YWJj\r\n  ", "abc"},
      {"YWJj----", "abc"},
      {"YQ==    ", std::string("a\0\0", 3)},
      {"Y=Q=", std::string("`", 1) + std::string("\x04", 1)},
      {"====", std::string("\0", 1)},
      {"YQ=", std::nullopt},
      {"YQ", std::nullopt},
      {"YW Jj   ", std::nullopt},
      {"\n\n\n\nYWJj", std::nullopt},
      {"-_-_", std::nullopt},
      {"YQ..", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json j = {{"data", {{"k", c.text}}}};
    if (c.bytes) {
      EXPECT_EQ(j.get<Secret>().data["k"], *c.bytes);
    } else {
      EXPECT_THROW(j.get<Secret>(), std::invalid_argument);
    }
  }
}

std::string Mutate(std::string text, std::mt19937& random) {
  static const char* const kFragments[] = {"null", "1.5",   "-1",   "\"\"",       "[]",
                                           "{}",   "\"x\"", "true", "4294967297", "\xff"};
  return testsupport::MutateJson(std::move(text), random, kFragments, 3);
}

TEST(KubeReadObjectFast, MutatedAnswersAgreeWithTheTree) {
  const std::string seeds[] = {kDeployment, kDaemonSet, kSecret, kNamespace, kNamespaceList};
  std::mt19937 random(20240502);
  int fast = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string input = Mutate(seeds[random() % std::size(seeds)], random);
    for (Outcome outcome : {Compare<Deployment>(input), Compare<DaemonSet>(input), Compare<Secret>(input),
                            Compare<Namespace>(input), Compare<NamespaceList>(input)}) {
      fast += outcome == Outcome::kFast;
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(fast, 0);
}

}  // namespace
}  // namespace tarnix::kube
