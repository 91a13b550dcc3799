// Order of precedence of the options: built-in default < configuration file (with its environment
// override) < command-line flag.
#include "cmd/apiserver/app/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "pkg/constants/constants.h"

namespace tarnix::app {
namespace {

namespace fs = std::filesystem;

// One row of the precedence table: files and env are put in place before the command is built,
// args are parsed afterwards, and the want_ fields are compared with the options that result.
struct Case {
  const char* name;
  std::map<std::string, std::string> files;  // in the working directory
  std::map<std::string, std::string> env;
  std::vector<std::string> args;
  std::string want_server;
  std::string want_ingress;
  bool want_debug;
};

// Gives each row an empty working directory, because NewAPIServerCommand picks up a tarnix.* file
// from the current directory.
class Precedence : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // The process id keeps test processes running at the same time apart. Rows of one process
    // share the path, so it is emptied before each use.
    dir_ = fs::temp_directory_path() / ("tarnix-app-test-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Must come before the removal: the next SetUp asks for the current path, which fails once
    // that directory is gone.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    // Variables are unset, not put back to an earlier value, so a row should name only variables
    // that nothing else in the process relies on.
    for (const auto& [k, v] : GetParam().env) unsetenv(k.c_str());
  }
  fs::path old_cwd_, dir_;
};

TEST_P(Precedence, EffectiveOptions) {
  // A configuration found there could supply values that the rows do not expect.
  if (fs::exists(constants::kConfigSystemDir)) GTEST_SKIP() << "a system configuration directory exists";
  const Case& c = GetParam();
  // Each temporary stream closes at the end of its statement, so the file is complete on disk
  // before the command reads it.
  for (const auto& [name, text] : c.files) std::ofstream(dir_ / name) << text;
  for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
  // Configuration is loaded inside this call, so files and environment have to be ready by now.
  // Flags are bound to the loaded options and overwrite them only during parse.
  auto cmd = NewAPIServerCommand();
  std::vector<std::string> args = c.args;
  std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last-first
  // Calls the parser directly, without the rewriting in ParseArguments, so the rows give a flag
  // and its value as two arguments.
  ASSERT_NO_THROW(cmd->command->parse(args));
  EXPECT_EQ(cmd->options->Config.IntegrationOptions.Vorlan.Server, c.want_server);
  EXPECT_EQ(cmd->options->Config.IntegrationOptions.Vorlan.IngressServer, c.want_ingress);
  EXPECT_EQ(cmd->options->Debug, c.want_debug);
}

const std::string kServer = constants::kDefaultVorlanServer;
const std::string kIngress = constants::kDefaultVorlanIngressServer;
// Overrides the key integrationoptions.vorlan.server: in env_over_file the file says "f:1", the
// variable says "env:1", and "env:1" is expected.
const char* kEnv = "TARNIX_INTEGRATIONOPTIONS_VORLAN_SERVER";

// The rows add one source at a time: with "f:1" in the file, "env:1" in the environment and
// "flag:1" on the command line, the flag wins. Row names become test names, so they must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Precedence,
    ::testing::Values(
        Case{"defaults", {}, {}, {}, kServer, kIngress, false},
        Case{"env_without_file_ignored", {}, {{kEnv, "env:1"}}, {}, kServer, kIngress, false},
        Case{"json_file_mixed_case",
             {{"tarnix.json", R"({"INTEGRATIONOPTIONS": {"Vorlan": {"Server": "f:1"}}})"}},
             {},
             {},
             "f:1",
             kIngress,
             false},
        Case{"yaml_file",
             {{"tarnix.yaml", "integrationOptions:\n  vorlan:\n    ingressServer: i:2\n"}},
             {},
             {},
             kServer,
             "i:2",
             false},
        Case{"json_before_yaml",
             {{"tarnix.json", R"({"integrationoptions":{"vorlan":{"server":"json"}}})"},
              {"tarnix.yaml", "integrationoptions: {vorlan: {server: yaml}}\n"}},
             {},
             {},
             "json",
             kIngress,
             false},
        Case{"ini_file",
             {{"tarnix.ini", "[integrationoptions.vorlan]\nserver = ini:3\n"}},
             {},
             {},
             "ini:3",
             kIngress,
             false},
        Case{"env_over_file",
             {{"tarnix.toml", "[integrationOptions.vorlan]\nserver = \"f:1\"\n"}},
             {{kEnv, "env:1"}},
             {},
             "env:1",
             kIngress,
             false},
        Case{"empty_env_keeps_file",
             {{"tarnix.toml", "[integrationOptions.vorlan]\nserver = \"f:1\"\n"}},
             {{kEnv, ""}},
             {},
             "f:1",
             kIngress,
             false},
        Case{"flag_over_env_and_file",
             {{"tarnix.toml", "[integrationOptions.vorlan]\nserver = \"f:1\"\n"}},
             {{kEnv, "env:1"}},
             {"--vorlan-server", "flag:1"},
             "flag:1",
             kIngress,
             false},
        Case{"file_debug_has_no_effect", {{"tarnix.json", R"({"debug": true})"}}, {}, {}, kServer, kIngress, false},
        Case{"debug_flag", {}, {}, {"--debug"}, kServer, kIngress, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The command-line forms beyond the parser's own: empty "=" values, "-v=2", the last of repeated flags.
TEST(CommandLine, Forms) {
  if (fs::exists(constants::kConfigSystemDir)) GTEST_SKIP() << "a system configuration directory exists";
  // The defaults are the values expected when no flag is given, so a row lists only what its
  // arguments change, in the order of declaration.
  struct Want {
    std::string server = kServer, ingress = kIngress;
    int port = 8000, v = 0;
    bool debug = false;
    std::string log_dir = "";
  };
  struct FormCase {
    const char* name;
    std::vector<std::string> args;
    Want want;
  };
  // In the first row "--vorlan-ingress-server=" becomes the name and an empty argument, so
  // "--insecure-port" is not swallowed as the address and 23100 reaches the port.
  // "--vorlan-server=a=b" passes through unchanged, since its first "=" is not its last character.
  const FormCase cases[] = {
      {"empty ingress then a flag",
       {"--vorlan-ingress-server=", "--insecure-port", "23100"},
       {.ingress = "", .port = 23100}},
      {"empty text value", {"--log-dir=", "--vorlan-server=", "-v", "1"}, {.server = "", .v = 1}},
      {"value holding =", {"--vorlan-server=a=b"}, {.server = "a=b"}},
      {"empty argument as the value", {"--vorlan-ingress-server", ""}, {.ingress = ""}},
      {"port twice", {"--insecure-port", "8000", "--insecure-port", "9000"}, {.port = 9000}},
      {"port twice in both forms", {"--insecure-port=1", "--insecure-port", "2", "--insecure-port=3"}, {.port = 3}},
      {"text twice", {"--vorlan-server", "a", "--vorlan-server=b"}, {.server = "b"}},
      {"empty after a value", {"--vorlan-ingress-server", "i:1", "--vorlan-ingress-server="}, {.ingress = ""}},
      {"debug twice", {"--debug", "--debug"}, {.debug = true}},
      {"v with =", {"-v=2"}, {.v = 2}},
      {"v with a blank", {"-v", "2"}, {.v = 2}},
      {"v joined", {"-v3"}, {.v = 3}},
      {"v long", {"--v=4", "-v=5"}, {.v = 5}},
      {"log dir", {"--log-dir=/var/log/x", "--log-dir", "/tmp"}, {.log_dir = "/tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new command for each row, as parsing writes into its options and values would otherwise
    // carry over to the next row.
    auto cmd = NewAPIServerCommand();
    ASSERT_NO_THROW(ParseArguments(*cmd, c.args));
    const options::Options& o = *cmd->options;
    // All six values are checked in every row, which also catches a flag that changes an option
    // other than its own.
    EXPECT_EQ(o.Config.IntegrationOptions.Vorlan.Server, c.want.server);
    EXPECT_EQ(o.Config.IntegrationOptions.Vorlan.IngressServer, c.want.ingress);
    EXPECT_EQ(o.ServerRun.InsecurePort, c.want.port);
    EXPECT_EQ(o.Log.v, c.want.v);
    EXPECT_EQ(o.Debug, c.want.debug);
    EXPECT_EQ(o.Log.log_dir, c.want.log_dir);
  }

  // Still refused: the "_" forms, a missing value, a bad value, "-v=" on its own.
  const std::vector<std::vector<std::string>> refused = {
      {"--log_dir", "/tmp"}, {"--vorlan-server"}, {"--insecure-port="}, {"-v=x"}, {"-v="}, {"--debug=maybe"}};
  for (const auto& args : refused) {
    auto cmd = NewAPIServerCommand();
    // "--insecure-port=" and "-v=" already throw in SplitValue, before the parser runs; "-v=x" is
    // split into "-v" and "x" and refused by the parser. Both routes end in a ParseError.
    EXPECT_THROW(ParseArguments(*cmd, args), CLI::ParseError) << args[0];
  }

  // "--flag=" followed by the help flag asks for the help; the help text is no address.
  auto cmd = NewAPIServerCommand();
  // CallForHelp is itself a ParseError, so the exact type is named to tell a help request from a
  // refused argument.
  EXPECT_THROW(ParseArguments(*cmd, {"--vorlan-ingress-server=", "--help"}), CLI::CallForHelp);
  // The empty text must have replaced the default even though parse ended with an exception.
  EXPECT_EQ(cmd->options->Config.IntegrationOptions.Vorlan.IngressServer, "");
}

TEST(Options, Validate) {
  options::ServerRunOptions o;
  EXPECT_TRUE(o.Validate().empty());
  o.InsecurePort = 0;
  o.SecurePort = 443;
  EXPECT_TRUE(o.Validate().empty());
  // InsecurePort is still 0 from the step above, so now both ports are off.
  o.SecurePort = 0;
  // An assertion that stops the test, because the next line reads the first element.
  ASSERT_EQ(o.Validate().size(), 1u);
  EXPECT_EQ(o.Validate()[0], "insecure and secure port can not be disabled at the same time");
}

}  // namespace
}  // namespace tarnix::app
