// The flag of a member cluster's share of the handler threads: its default follows
// --handler-threads, a value given is taken as it is, and a negative one is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/apiserver/app/options/options.h"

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

TEST(ClusterHandlerThreadsFlag, ReachesTheServerOptions) {
  struct Case {
    std::vector<std::string> args;
    std::size_t handler_threads;
    std::size_t cluster_handler_threads;
  };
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
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Options options;
    ASSERT_TRUE(Parse(c.args, options));
    EXPECT_TRUE(options.Serving.Validate().empty());
    apiserver::ServerOptions o = options.ServerOptions();
    EXPECT_EQ(o.handler_threads, c.handler_threads);
    EXPECT_EQ(o.cluster_handler_threads, c.cluster_handler_threads);
  }
}

TEST(ClusterHandlerThreadsFlag, ANegativeValueIsRefused) {
  Options options;
  ASSERT_TRUE(Parse({"--cluster-handler-threads=-1"}, options));
  EXPECT_EQ(options.Serving.Validate(), std::vector<std::string>{"--cluster-handler-threads must not be negative"});
}

}  // namespace
}  // namespace tarnix::options
