/*
 * Checks the flags end to end: each test feeds arguments through a CLI11 app into an Options
 * record and compares what ServerOptions hands to the server, or expects the parse to fail. The
 * helper Parse builds a new app per call, so no parser state passes from one case to the next.
 * Values refused while parsing are told apart from those that parse and are refused only by
 * Validate.
 */
#include "cmd/apiserver/app/options/options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/util/net/answer_budget.h"

namespace tarnix::options {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Parses args (without the program name) into fresh options; false when CLI11 refuses them.
bool Parse(std::vector<std::string> args, Options& options) {
  CLI::App app;
  options.Flags(app);
  // The first entry stands for the program name, which CLI11 skips. The others point into args,
  // which is held by value and so lives until the parse is over.
  std::vector<const char*> argv = {"tarnix-apiserver"};
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    // The values land in options through the bindings made by Flags, so they remain after the app
    // is destroyed on return.
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError&) {
    return false;
  }
  return true;
}

// The second half gives each flag a value different from its neighbours' defaults and mixes the
// accepted forms: the value after "=", the value as a separate argument, the units ms, s and m,
// and a bare 2 read as seconds.
TEST(TimeoutFlags, DefaultsAndValuesReachTheServerOptions) {
  Options defaults;
  ASSERT_TRUE(Parse({}, defaults));
  apiserver::ServerOptions d = defaults.ServerOptions();
  EXPECT_EQ(d.timeouts.vorlan.total, seconds(30));
  EXPECT_EQ(d.timeouts.ingress.total, seconds(30));
  EXPECT_EQ(d.timeouts.s3.total, seconds(10));
  EXPECT_EQ(d.timeouts.redirect_probe.total, seconds(3));
  EXPECT_EQ(d.timeouts.velero_probe, seconds(5));

  Options set;
  ASSERT_TRUE(Parse({"--vorlan-timeout=2s", "--vorlan-connect-timeout", "1500ms", "--ingress-timeout=1m",
                     "--ingress-connect-timeout=2", "--s3-timeout=500ms", "--s3-connect-timeout=250ms",
                     "--redirect-probe-timeout=1s", "--velero-probe-timeout=7s"},
                    set));
  apiserver::ServerOptions o = set.ServerOptions();
  EXPECT_EQ(o.timeouts.vorlan.total, seconds(2));
  EXPECT_EQ(o.timeouts.vorlan.connect, milliseconds(1500));
  EXPECT_EQ(o.timeouts.ingress.total, std::chrono::minutes(1));
  EXPECT_EQ(o.timeouts.ingress.connect, seconds(2));
  EXPECT_EQ(o.timeouts.s3.total, milliseconds(500));
  EXPECT_EQ(o.timeouts.s3.connect, milliseconds(250));
  EXPECT_EQ(o.timeouts.redirect_probe.total, seconds(1));
  EXPECT_EQ(o.timeouts.redirect_probe.connect, seconds(1));  // never longer than the probe
  EXPECT_EQ(o.timeouts.velero_probe, seconds(7));
}

// One flag has to reach three separate limits, so all three are compared, both by default and when
// set.
TEST(TimeoutFlags, TheAnswerLimitReachesEveryHTTPClientsLimits) {
  Options defaults;
  ASSERT_TRUE(Parse({}, defaults));
  apiserver::ServerOptions d = defaults.ServerOptions();
  EXPECT_EQ(d.timeouts.ingress.max_answer_bytes, 33554432u);
  EXPECT_EQ(d.timeouts.s3.max_answer_bytes, 33554432u);
  EXPECT_EQ(d.timeouts.redirect_probe.max_answer_bytes, 33554432u);

  Options set;
  ASSERT_TRUE(Parse({"--max-answer-bytes=1048576"}, set));
  apiserver::ServerOptions o = set.ServerOptions();
  EXPECT_EQ(o.timeouts.ingress.max_answer_bytes, 1048576u);
  EXPECT_EQ(o.timeouts.s3.max_answer_bytes, 1048576u);
  EXPECT_EQ(o.timeouts.redirect_probe.max_answer_bytes, 1048576u);
  EXPECT_EQ(o.timeouts.ingress.total, std::chrono::seconds(30));  // the time limits are untouched

  // Each text is tried through the flag and on the parser directly. The last has 19 digits and is
  // refused for its length, before its size matters; " 5" fails because a space is not a digit.
  for (const char* bad : {"0", "-1", "1MiB", "64M", "", " 5", "1e6", "9999999999999999999"}) {
    Options options;
    EXPECT_FALSE(Parse({std::string("--max-answer-bytes=") + bad}, options)) << bad;
    EXPECT_FALSE(ParseByteCount(bad).has_value()) << bad;
  }
}

// Covers the ways out of ParseDuration: zero with and without a unit, no leading digit, an unknown
// unit ("5h", and ".5s" left over from "1.5s"), and eleven digits where nine are the limit.
TEST(TimeoutFlags, MalformedOrZeroDurationsAreRefused) {
  for (const char* bad : {"0s", "0", "-1s", "abc", "5h", "1.5s", "", "99999999999s"}) {
    Options options;
    EXPECT_FALSE(Parse({std::string("--s3-timeout=") + bad}, options)) << bad;
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
}

// The answer budget: its default, a value reaching the server options, and the values it refuses.
TEST(AnswerBudgetFlag, DefaultAndValueReachTheServerOptions) {
  Options defaults;
  ASSERT_TRUE(Parse({}, defaults));
  // The literal fixes the number itself, and the next line ties it to the budget's own constant,
  // so changing one default without the other fails here.
  EXPECT_EQ(defaults.ServerOptions().timeouts.answer_budget_bytes, 536870912u);
  EXPECT_EQ(defaults.ServerOptions().timeouts.answer_budget_bytes, util::net::kDefaultAnswerBudgetBytes);

  Options set;
  ASSERT_TRUE(Parse({"--max-answer-budget-bytes=1073741824"}, set));
  apiserver::ServerOptions o = set.ServerOptions();
  EXPECT_EQ(o.timeouts.answer_budget_bytes, 1073741824u);
  EXPECT_EQ(o.timeouts.ingress.max_answer_bytes, 33554432u);  // the answer limit is its own flag

  // Both budget flags share the same parsing and must refuse the same texts.
  for (const char* bad : {"0", "-1", "256MiB", "", "1e9", "9999999999999999999"}) {
    Options options;
    EXPECT_FALSE(Parse({std::string("--max-answer-budget-bytes=") + bad}, options)) << bad;
    EXPECT_FALSE(Parse({std::string("--cluster-answer-budget-bytes=") + bad}, options)) << bad;
  }
}

// A cluster's part of the answer budget: half of the budget unless given, and what reaches the
// process's budget at start-up.
TEST(AnswerBudgetFlag, AClustersPartIsHalfTheBudgetUnlessGiven) {
  struct Case {
    std::vector<std::string> flags;
    std::size_t part;
  };
  // The first two expect half of the total, 536870912 / 2 = 268435456 and 1073741824 / 2 =
  // 536870912. In the last two the given part wins, also when the total is set beside it.
  const Case cases[] = {
      {{}, 268435456u},
      {{"--max-answer-budget-bytes=1073741824"}, 536870912u},
      {{"--cluster-answer-budget-bytes=1048576"}, 1048576u},
      {{"--max-answer-budget-bytes=1073741824", "--cluster-answer-budget-bytes=104857600"}, 104857600u},
  };
  for (const Case& c : cases) {
    Options options;
    ASSERT_TRUE(Parse(c.flags, options));
    // Asks through the method and not the field, since the half is derived there.
    EXPECT_EQ(options.ServerOptions().timeouts.ClusterAnswerBudgetBytes(), c.part);
  }
}

// A member cluster's share of the handler threads: its default follows --handler-threads, a value
// given is taken as it is, and a negative one is refused.
TEST(ClusterHandlerThreadsFlag, ReachesTheServerOptions) {
  struct Case {
    std::vector<std::string> args;
    std::size_t handler_threads;
    std::size_t cluster_handler_threads;
  };
  // An explicit 0 must act like an absent flag. 7 / 2 rounds down to 3, and 1 / 2 would be 0 but
  // is raised to 1. In the row with only 40 given, the total stays 0, as the executor's default is
  // not written back.
  const std::vector<Case> cases = {
      {{}, 0, 512},  // half of the executor's default cap
      {{"--handler-threads=256"}, 256, 128},
      {{"--handler-threads=256", "--cluster-handler-threads=0"}, 256, 128},
      {{"--handler-threads=7"}, 7, 3},
      {{"--handler-threads=1"}, 1, 1},
      {{"--cluster-handler-threads=40"}, 0, 40},
      {{"--handler-threads=16", "--cluster-handler-threads=8"}, 16, 8},
  };
  for (const Case& c : cases) {
    // Adds the arguments to a failure message, as the rows share the same assertions.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options options;
    ASSERT_TRUE(Parse(c.args, options));
    // Each accepted row must also pass validation, which parsing alone does not show.
    EXPECT_TRUE(options.Serving.Validate().empty());
    apiserver::ServerOptions o = options.ServerOptions();
    EXPECT_EQ(o.handler_threads, c.handler_threads);
    EXPECT_EQ(o.cluster_handler_threads, c.cluster_handler_threads);
  }
}

// The parse succeeds because -1 is a valid int; the refusal comes from Validate. Comparing the
// whole vector also proves that no other check complains about the defaults.
TEST(ClusterHandlerThreadsFlag, ANegativeValueIsRefused) {
  Options options;
  ASSERT_TRUE(Parse({"--cluster-handler-threads=-1"}, options));
  EXPECT_EQ(options.Serving.Validate(), std::vector<std::string>{"--cluster-handler-threads must not be negative"});
}

}  // namespace
}  // namespace tarnix::options
