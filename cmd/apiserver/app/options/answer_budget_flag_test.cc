// The flag of the answer budget: its default, a value reaching the server options, and the values
// it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/apiserver/app/options/options.h"
#include "pkg/util/net/answer_budget.h"

namespace tarnix::options {
namespace {

// Parses args (without the program name) into fresh options; false when CLI11 refuses them.
bool Parse(std::vector<std::string> args, Options& options) {
  CLI::App app;
  options.Flags(app);
  std::vector<const char*> argv = {"tarnix-apiserver"};
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError&) {
    return false;
  }
  return true;
}

TEST(AnswerBudgetFlag, DefaultAndValueReachTheServerOptions) {
  Options defaults;
  ASSERT_TRUE(Parse({}, defaults));
  EXPECT_EQ(defaults.ServerOptions().timeouts.answer_budget_bytes, 268435456u);
  EXPECT_EQ(defaults.ServerOptions().timeouts.answer_budget_bytes, util::net::kDefaultAnswerBudgetBytes);

  Options set;
  ASSERT_TRUE(Parse({"--max-answer-budget-bytes=1073741824"}, set));
  apiserver::ServerOptions o = set.ServerOptions();
  EXPECT_EQ(o.timeouts.answer_budget_bytes, 1073741824u);
  EXPECT_EQ(o.timeouts.ingress.max_answer_bytes, 67108864u);  // the answer limit is its own flag

  for (const char* bad : {"0", "-1", "256MiB", "", "1e9", "9999999999999999999"}) {
    Options options;
    EXPECT_FALSE(Parse({std::string("--max-answer-budget-bytes=") + bad}, options)) << bad;
  }
}

}  // namespace
}  // namespace tarnix::options
