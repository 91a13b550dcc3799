// The whole server in this process with a low rate limit on its member-cluster client: callers with
// short deadlines are answered by their deadlines; those whose token would not come in time are
// refused with code 4 at once, and their requests never reach the ingress; callers who hang up while
// in line move those behind them up.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/apiserver/apiserver.h"
#include "pkg/constants/constants.h"
#include "pkg/util/contextutil/root_context.h"
#include "testsupport/bff/in_process_server.h"
#include "testsupport/http_exchange.h"
#include "testsupport/loopback.h"
#include "testsupport/vorlan_stage.h"

namespace tarnix::apiserver {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr char kToken[] = "Bearer rate-limit-test";
constexpr auto kMargin = 3s;  // for a loaded machine, counted from when a request was sent
constexpr int kCallers = 12;

struct Timed {
  testsupport::HttpAnswer answer;
  Steady::duration took{};
  int code() const {
    auto body = answer.json();
    return body.is_object() && body.contains("code") && body["code"].is_number_integer() ? body["code"].get<int>() : -1;
  }
  std::string message() const {
    auto body = answer.json();
    return body.is_object() ? body.value("message", "") : "";
  }
};

Timed Get(int port, const std::string& path, std::vector<std::string> headers = {}) {
  const auto sent = Steady::now();
  Timed out;
  out.answer =
      testsupport::HttpExchange("GET", "http://127.0.0.1:" + std::to_string(port) + path, "", kToken, 120, headers);
  out.took = Steady::now() - sent;
  return out;
}

// One page of one class: page n asks the ingress for the list from offset n - 1 ("continue"), so
// each caller's request to the ingress tells which caller it came from.
std::string ClassPage(int page) {
  return "/apis/tarnix.io/v1alpha1/clusters/c1/volumesnapshotclasss?page=" + std::to_string(page) + "&page_size=1";
}

// The offsets of the ingress's list requests of volume snapshot classes.
std::set<std::string> ListOffsets(const testsupport::FakeIngress& ingress) {
  std::set<std::string> out;
  for (const auto& request : ingress.Requests()) {
    if (request.api_path.find("/volumesnapshotclasses") == std::string::npos) continue;
    const auto at = request.target.find("continue=");
    if (at == std::string::npos) continue;
    const auto end = request.target.find('&', at);
    out.insert(request.target.substr(at + 9, end == std::string::npos ? std::string::npos : end - at - 9));
  }
  return out;
}

// The variables are read when a cluster's client is built, for this process only (each test of
// this binary runs in a process of its own under ctest).
class IngressRateLimit : public ::testing::Test {
 protected:
  IngressRateLimit(const char* qps, const char* burst) {
    setenv(constants::kVorlanIngressQPSEnv, qps, 1);
    setenv(constants::kVorlanIngressBurstEnv, burst, 1);
  }
  ~IngressRateLimit() override {
    unsetenv(constants::kVorlanIngressQPSEnv);
    unsetenv(constants::kVorlanIngressBurstEnv);
  }
};

class LowIngressRateLimit : public IngressRateLimit {
 protected:
  LowIngressRateLimit() : IngressRateLimit("2", "2") {}
};

class OneRequestASecond : public IngressRateLimit {
 protected:
  OneRequestASecond() : IngressRateLimit("1", "1") {}
};

TEST_F(LowIngressRateLimit, CallersAreAnsweredByTheirDeadlinesAndTheRefusedCallNothing) {
  testsupport::VorlanStage stage({"c1"});
  for (int i = 0; i < kCallers; ++i) {
    stage.Put("c1", {{"apiVersion", "snapshot.storage.k8s.io/v1"},
                     {"kind", "VolumeSnapshotClass"},
                     {"metadata", {{"name", "class-" + std::to_string(i)}}}});
  }
  contextutil::RootContext root;
  const int port =
      testsupport::bff::StartInProcessServer(root, stage.vorlan().address(), stage.ingress().address()).Port();
  // The cluster's client is built first, without a deadline (its API discovery takes tokens too).
  const Timed first = Get(port, ClassPage(1));
  ASSERT_EQ(first.answer.status, 200) << first.answer.body;
  stage.ingress().ClearRequests();

  std::vector<std::future<Timed>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(
        std::async(std::launch::async, Get, port, ClassPage(i + 1), std::vector<std::string>{"Grpc-Timeout: 2S"}));
  }
  std::vector<Timed> answers;
  for (auto& call : calls) answers.push_back(call.get());

  const std::set<std::string> reached = ListOffsets(stage.ingress());
  int answered = 0;
  int refused = 0;
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE("caller " + std::to_string(i));
    const Timed& got = answers[i];
    EXPECT_LE(got.took, 2s + kMargin);
    if (got.answer.status == 200) {
      ++answered;
      EXPECT_EQ(reached.count(std::to_string(i)), 1u);
      continue;
    }
    // No token in time: code 4; refused by the limiter, it sent nothing to the ingress.
    EXPECT_EQ(got.answer.status, 504) << got.answer.body;
    EXPECT_EQ(got.code(), 4) << got.answer.body;
    if (got.message().find("rate limit") != std::string::npos) {
      ++refused;
      EXPECT_EQ(reached.count(std::to_string(i)), 0u) << got.answer.body;
    }
  }
  // Two tokens a second, two stored: within about two seconds some callers get one, and not all.
  EXPECT_GE(answered, 1);
  EXPECT_GE(refused, 1);
  EXPECT_LE(reached.size(), static_cast<std::size_t>(kCallers - refused));
}

// Thirty callers stand in line for the cluster, one token a second, and hang up after a second. The
// caller who came after them, with a minute to wait, is then next: served within a few seconds, not
// half a minute, and before a caller who comes two seconds later and finds the tokens given back.
TEST_F(OneRequestASecond, CallersWhoHangUpMoveThoseBehindThemUp) {
  constexpr int kHangUps = 30;
  testsupport::VorlanStage stage({"c1"});
  stage.Put("c1", {{"apiVersion", "snapshot.storage.k8s.io/v1"},
                   {"kind", "VolumeSnapshotClass"},
                   {"metadata", {{"name", "class-0"}}}});
  contextutil::RootContext root;
  const int port =
      testsupport::bff::StartInProcessServer(root, stage.vorlan().address(), stage.ingress().address()).Port();
  const Timed warm = Get(port, ClassPage(1));  // builds the cluster's client
  ASSERT_EQ(warm.answer.status, 200) << warm.answer.body;

  const std::string request =
      "GET " + ClassPage(1) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + std::string(kToken) + "\r\n\r\n";
  std::vector<int> hang_ups;
  for (int i = 0; i < kHangUps; ++i) {
    const int fd = testsupport::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    hang_ups.push_back(fd);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }
  const Steady::time_point sent = Steady::now();
  auto first = std::async(std::launch::async, Get, port, ClassPage(1), std::vector<std::string>{"Grpc-Timeout: 60S"});
  std::this_thread::sleep_until(sent + 1s);
  for (int fd : hang_ups) ::close(fd);
  std::this_thread::sleep_until(sent + 3s);
  const Steady::time_point late_sent = Steady::now();
  const Timed late = Get(port, ClassPage(1), {"Grpc-Timeout: 60S"});
  const Timed got = first.get();

  ASSERT_EQ(got.answer.status, 200) << got.answer.body;
  ASSERT_EQ(late.answer.status, 200) << late.answer.body;
  // A second in line behind the hang-ups, then a token or two (the hang-ups may have held one).
  const auto seconds = [](Steady::duration d) { return std::to_string(std::chrono::duration<double>(d).count()); };
  EXPECT_LE(got.took, 3s + kMargin) << "served after " << seconds(got.took) << " s";
  // Not served after the one who came later.
  EXPECT_LE(got.took, (late_sent - sent) + late.took)
      << "served after " << seconds(got.took) << " s, the later caller " << seconds(late_sent - sent)
      << " s after it and " << seconds(late.took) << " s after its own call";
}

}  // namespace
}  // namespace tarnix::apiserver
