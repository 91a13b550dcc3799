/*
 * Exercises the configuration decoder and formatter purely in memory: JSON text goes in, and a
 * struct, an exception text or a one-line rendering comes out. The cases that decode cover key
 * matching, nulls and type errors, while the formatting cases build their input through the same
 * decoder or from the default configuration. Error and rendering texts are compared whole, so a
 * change of wording, spacing or field order in either function shows up here. No cluster or
 * environment variable is involved.
 */
#include "velero-plugin-for-ostrel/utils/config/plugin_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::config {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Two keys differ from their usual spelling only by case and must still fill their fields. Unknown
// keys appear both at the top level and inside an operation, and neither may cause an error.
TEST(DecodePluginConfigTest, FullDocumentWithCaseInsensitiveAndUnknownKeys) {
  PluginConfig c = DecodePluginConfig(R"({
    "ResourcesSelector": {"includedNamespaces": ["a"], "SKIPRESTOREKINDS": ["pod"], "labelSelector": "x=y"},
    "resourcesConverter": [{"ingress": {"enabled": true, "apiVersion": "networking.k8s.io/v1"}}],
    "resourcesOperation": [{"kinds": ["deployment"], "domain": "labels", "scope": "resourceSpec",
      "operation": {"add": {"a": "1"}, "remove": {"b": ""}, "replace": {"team": ["old", "new"]}},
      "extra": {"ignored": true}}],
    "somethingElse": [1, 2]
  })");
  EXPECT_THAT(c.resources_selector.included_namespaces, ElementsAre("a"));
  EXPECT_THAT(c.resources_selector.skip_restore_kinds, ElementsAre("pod"));
  EXPECT_EQ(c.resources_selector.label_selector, "x=y");
  // The size is asserted, not just expected, because the next line indexes element 0.
  ASSERT_EQ(c.resources_converter.size(), 1u);
  EXPECT_TRUE(c.resources_converter[0].ingress.enabled);
  ASSERT_EQ(c.resources_operation.size(), 1u);
  const ResourcesOperation& op = c.resources_operation[0];
  EXPECT_THAT(op.kinds, ElementsAre("deployment"));
  EXPECT_EQ(op.domain, "labels");
  EXPECT_EQ(op.scope, "resourceSpec");
  EXPECT_THAT(op.operation.add, ElementsAre(Pair("a", "1")));
  EXPECT_THAT(op.operation.remove, ElementsAre(Pair("b", "")));
  EXPECT_THAT(op.operation.replace, ElementsAre(Pair("team", ElementsAre("old", "new"))));
}

// "LabelSelector" and "labelSelector" both match one field, and the exact spelling must supply its
// value, "b".
TEST(DecodePluginConfigTest, ExactKeyIsPreferredAndNullLeavesFieldsEmpty) {
  PluginConfig c = DecodePluginConfig(
      R"({"resourcesSelector": {"LabelSelector": "a", "labelSelector": "b", "includedNamespaces": null}, "resourcesOperation": null})");
  EXPECT_EQ(c.resources_selector.label_selector, "b");
  EXPECT_TRUE(c.resources_selector.included_namespaces.empty());
  EXPECT_TRUE(c.resources_operation.empty());
}

// Type errors name the struct that holds the bad field, then the JSON keys leading to it, without
// list positions or map keys: a number under add's "a" is reported at operation.add.
TEST(DecodePluginConfigTest, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {R"({"resourcesOperation": [)", "unexpected end of JSON input"},
      {R"([1])", "json: cannot unmarshal array into Go value of type config.PluginConfig"},
      {R"({"resourcesOperation": [{"kinds": "deployment"}]})",
       "json: cannot unmarshal string into Go struct field ResourcesOperation.resourcesOperation.kinds of type "
       "[]string"},
      {R"({"resourcesConverter": [{"ingress": {"enabled": "yes"}}]})",
       "json: cannot unmarshal string into Go struct field Converter.resourcesConverter.ingress.enabled of type bool"},
      {R"({"resourcesOperation": [{"operation": {"add": {"a": 1}}}]})",
       "json: cannot unmarshal number into Go struct field Operation.resourcesOperation.operation.add of type string"},
      {R"({"resourcesSelector": "x"})",
       "json: cannot unmarshal string into Go struct field PluginConfig.resourcesSelector of type "
       "config.ResourcesSelector"},
  };
  for (const auto& [text, want] : cases) {
    try {
      DecodePluginConfig(text);
      // This failure is not fatal, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), want) << text;
    }
  }
  // Malformed or trailing text only has to raise the right exception type; its wording is left
  // open here.
  EXPECT_THROW(DecodePluginConfig("{oops"), std::runtime_error);
  EXPECT_THROW(DecodePluginConfig("{} trailing"), std::runtime_error);
}

TEST(FormatPluginConfigTest, ShowsFieldNames) {
  EXPECT_EQ(FormatPluginConfig(DefaultPluginConfig()),
            "&{ResourcesSelector:{IncludedNamespaces:[] ExcludedNamespaces:[] IncludedResources:[] "
            "ExcludedResources:[] SkipRestoreKinds:[] LabelSelector:} ResourcesConverter:[] ResourcesOperation:[]}");
  // The input gives "b" before "a", yet the output reads map[a:1 b:2], because std::map iterates
  // in key order. The absent scope prints as an empty text after its colon.
  PluginConfig c = DecodePluginConfig(
      R"({"resourcesConverter": [{"ingress": {"enabled": true}}], "resourcesOperation": [{"kinds": ["job", "cronjob"],
          "domain": "labels", "operation": {"add": {"b": "2", "a": "1"}, "replace": {"t": ["x", "y"]}}}]})");
  EXPECT_EQ(FormatPluginConfig(c),
            "&{ResourcesSelector:{IncludedNamespaces:[] ExcludedNamespaces:[] IncludedResources:[] "
            "ExcludedResources:[] SkipRestoreKinds:[] LabelSelector:} ResourcesConverter:[{Ingress:{Enabled:true "
            "APIVersion:}}] ResourcesOperation:[{Kinds:[job cronjob] Domain:labels Scope: Operation:{Add:map[a:1 b:2] "
            "Remove:map[] Replace:map[t:[x y]]}}]}");
}

}  // namespace
}  // namespace ostrel::config
