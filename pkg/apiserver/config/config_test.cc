/*
 * Checks configuration loading at two levels. The text-level tests pass strings through
 * ParseConfigText and mostly on to DecodeConfig, without touching files. The directory-level tests
 * write files into a temporary tree and load it with TryLoadFromDirs, which covers search order,
 * overrides and error wrapping. Variables come from an in-memory map passed in as the lookup, and
 * a file must be written before the load that is meant to see it.
 */
#include "pkg/apiserver/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "pkg/constants/constants.h"

namespace tarnix::apiserver::config {
namespace {

namespace fs = std::filesystem;

// The lookup hands out c_str() pointers into the map, so the map sits behind a shared_ptr: copies
// of the returned function share it, and a pointer stays valid while one of them lives.
EnvLookup MapEnv(std::map<std::string, std::string> vars) {
  auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(vars));
  return [shared](const char* name) -> const char* {
    auto it = shared->find(name);
    return it == shared->end() ? nullptr : it->second.c_str();
  };
}

class TempDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps test processes running at the same time out of each other's
    // trees.
    root_ = fs::temp_directory_path() / ("tarnix-config-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a tree left by an aborted run could otherwise add its files to
    // this test.
    fs::remove_all(root_);
    fs::create_directories(root_ / "etc");
    fs::create_directories(root_ / "cwd");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& dir, const std::string& name, const std::string& text) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a later Load reads it.
    std::ofstream(root_ / dir / name) << text;
  }
  StatusOr<Config> Load(std::map<std::string, std::string> env = {}) {
    // The order matters: "etc" is searched before "cwd", mirroring the system directory and the
    // working directory.
    return TryLoadFromDirs({(root_ / "etc").string(), (root_ / "cwd").string()}, MapEnv(std::move(env)));
  }
  fs::path root_;
};

// Every format, keys in mixed case: the server key is taken, the ingress address keeps its default.
TEST(ParseConfigText, EveryFormatGivesTheSameRecord) {
  // The rows also vary how a value is written: JSON gives debug as the string "true", and HCL
  // nests once by blocks and once by object attributes.
  struct Case {
    const char* format;
    const char* text;
  } cases[] = {
      {"json", R"({"Debug": "true", "integrationOPTIONS": {"Vorlan": {"SERVER": "v:1"}}})"},
      {"yaml", "debug: true\nIntegrationOptions:\n  vorlan:\n    server: v:1\n"},
      {"toml", "debug = true\n[integrationoptions.vorlan]\nServer = \"v:1\"\n"},
      {"properties", "# c\ndebug=true\nintegrationOptions.vorlan.server = v:1\n"},
      {"hcl", "debug = true\nIntegrationOptions {\n  vorlan {\n    server = \"v:1\" // c\n  }\n}\n"},
      {"hcl", "debug = true\nIntegrationOptions = { vorlan = { server = \"v:1\" } }\n"},
      {"dotenv", "DEBUG=true\nexport IntegrationOptions.vorlan.server=\"v:1\"\n"},
      {"ini", "debug = true\n[IntegrationOptions.vorlan]\nserver = v:1\n"},
  };
  for (const auto& c : cases) {
    auto tree = ParseConfigText(c.text, c.format);
    ASSERT_TRUE(tree.ok()) << c.format << ": " << tree.status().error_message();
    auto cfg = DecodeConfig(*tree, MapEnv({}));
    ASSERT_TRUE(cfg.ok()) << c.format << ": " << cfg.status().error_message();
    EXPECT_TRUE(cfg->Debug) << c.format;
    EXPECT_EQ(cfg->IntegrationOptions.Vorlan.Server, "v:1") << c.format;
    EXPECT_EQ(cfg->IntegrationOptions.Vorlan.IngressServer, constants::kDefaultVorlanIngressServer) << c.format;
  }
}

TEST(ParseConfigText, DecodingRules) {
  struct Case {
    const char* json;
    const char* error;  // empty: decodes
    // Compared only when error is empty. The number 8080 must decode to the string "8080", while
    // null leaves the default in place.
    const char* server;
  } cases[] = {
      {R"({"debug": "maybe"})", "cannot parse 'debug' as bool", constants::kDefaultVorlanServer},
      {R"({"debug": {"a": 1}})", "'debug' expected type 'bool'", ""},
      {R"({"integrationoptions": {"vorlan": {"server": {"x": 1}}}})", "'IntegrationOptions.vorlan.server' expected",
       ""},
      {R"({"integrationoptions": {"vorlan": {"server": 8080}}})", "", "8080"},
      {R"({"integrationoptions": {"vorlan": {"server": null}}})", "", constants::kDefaultVorlanServer},
      {R"({"debug": 1, "unknown": [1, 2]})", "", constants::kDefaultVorlanServer},
  };
  for (const auto& c : cases) {
    auto tree = ParseConfigText(c.json, "json");
    // Parsing must succeed even for the rows that fail, since a wrong type is reported by the
    // decoding step.
    ASSERT_TRUE(tree.ok());
    auto cfg = DecodeConfig(*tree, MapEnv({}));
    if (*c.error != '\0') {
      ASSERT_FALSE(cfg.ok()) << c.json;
      EXPECT_NE(cfg.status().error_message().find(c.error), std::string::npos) << cfg.status().error_message();
    } else {
      ASSERT_TRUE(cfg.ok()) << c.json << ": " << cfg.status().error_message();
      EXPECT_EQ(cfg->IntegrationOptions.Vorlan.Server, c.server);
    }
  }
}

TEST(ParseConfigText, MalformedTextIsAParseError) {
  // Each pair is format, then text. "- just a list" is valid YAML, but its root is a list rather
  // than a map of keys.
  const char* cases[][2] = {{"json", "{"},         {"yaml", "a: [1"},  {"toml", "a = "},         {"hcl", "a {"},
                            {"dotenv", "novalue"}, {"ini", "[broken"}, {"yaml", "- just a list"}};
  for (const auto& c : cases) EXPECT_FALSE(ParseConfigText(c[1], c[0]).ok()) << c[0] << " " << c[1];
}

TEST_F(TempDirs, NoFileIsNotFoundAndEnvIsIgnored) {
  auto cfg = Load({{"TARNIX_INTEGRATIONOPTIONS_VORLAN_SERVER", "env:1"}});
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.status().error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(TempDirs, SystemDirectoryFirstThenExtensionOrder) {
  // The directory outranks the extension: yaml in "etc" wins although json comes earlier in the
  // extension order.
  Write("etc", "tarnix.yaml", "integrationOptions: {vorlan: {server: etc-yaml}}\n");
  Write("cwd", "tarnix.json", R"({"integrationOptions": {"vorlan": {"server": "cwd-json"}}})");
  EXPECT_EQ(Load()->IntegrationOptions.Vorlan.Server, "etc-yaml");
  fs::remove(root_ / "etc" / "tarnix.yaml");
  Write("cwd", "tarnix.yaml", "integrationOptions: {vorlan: {server: cwd-yaml}}\n");
  EXPECT_EQ(Load()->IntegrationOptions.Vorlan.Server, "cwd-json");
  // A directory of the file's name is passed over.
  fs::remove(root_ / "cwd" / "tarnix.json");
  fs::create_directories(root_ / "cwd" / "tarnix.json");
  EXPECT_EQ(Load()->IntegrationOptions.Vorlan.Server, "cwd-yaml");
}

TEST_F(TempDirs, EnvironmentOverridesOnlyKeysOfTheFile) {
  Write("cwd", "tarnix.json", R"({"IntegrationOptions": {"vorlan": {"server": "file:1"}}})");
  // The file holds server but not ingressServer, so only the first variable takes effect.
  auto cfg = Load({{"TARNIX_INTEGRATIONOPTIONS_VORLAN_SERVER", "env:1"},
                   {"TARNIX_INTEGRATIONOPTIONS_VORLAN_INGRESSSERVER", "env:2"}});
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->IntegrationOptions.Vorlan.Server, "env:1");
  EXPECT_EQ(cfg->IntegrationOptions.Vorlan.IngressServer, constants::kDefaultVorlanIngressServer);
  // A variable set to the empty string counts as unset, so the file's value returns.
  cfg = Load({{"TARNIX_INTEGRATIONOPTIONS_VORLAN_SERVER", ""}});
  EXPECT_EQ(cfg->IntegrationOptions.Vorlan.Server, "file:1");
}

TEST_F(TempDirs, UnparsableFileIsWrapped) {
  Write("cwd", "tarnix.toml", "this is = = not toml");
  auto cfg = Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_NE(cfg.status().error_code(), grpc::StatusCode::NOT_FOUND);
  // rfind with position 0 can match only at the start, making this a prefix test.
  EXPECT_EQ(cfg.status().error_message().rfind("error parsing configuration file ", 0), 0u)
      << cfg.status().error_message();
}

}  // namespace
}  // namespace tarnix::apiserver::config
