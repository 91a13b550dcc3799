#include "velero-plugin-for-ostrel/pkg/restore/resources_action.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::restore {
namespace {

using Map = std::map<std::string, std::string>;
using nlohmann::json;

config::Operation Op(Map add, Map remove, std::map<std::string, std::vector<std::string>> replace) {
  return config::Operation{std::move(add), std::move(remove), std::move(replace)};
}

TEST(ChangeKeyValuesTest, Table) {
  struct Case {
    std::string name;
    std::optional<Map> in;
    config::Operation op;
    Map want;
  };
  const std::vector<Case> cases = {
      {"no map gives an empty one", std::nullopt, Op({}, {}, {}), {}},
      {"add to an absent key", Map{{"x", "1"}}, Op({{"k", "v"}}, {}, {}), {{"x", "1"}, {"k", "v"}}},
      {"add keeps a present key", Map{{"k", "old"}}, Op({{"k", "v"}}, {}, {}), {{"k", "old"}}},
      {"remove with empty value", Map{{"k", "any"}}, Op({}, {{"k", ""}}, {}), {}},
      {"remove with equal value", Map{{"k", "v"}}, Op({}, {{"k", "v"}}, {}), {}},
      {"remove with other value", Map{{"k", "w"}}, Op({}, {{"k", "v"}}, {}), {{"k", "w"}}},
      {"add then remove", Map{}, Op({{"k", "v"}}, {{"k", ""}}, {}), {}},
      {"replace old with new", Map{{"team", "old"}}, Op({}, {}, {{"team", {"old", "new"}}}), {{"team", "new"}}},
      {"replace leaves another value", Map{{"team", "x"}}, Op({}, {}, {{"team", {"old", "new"}}}), {{"team", "x"}}},
      {"replace from any value", Map{{"team", "x"}}, Op({}, {}, {{"team", {"", "new"}}}), {{"team", "new"}}},
      {"one element sets the empty text", Map{{"team", "x"}}, Op({}, {}, {{"team", {"new"}}}), {{"team", ""}}},
      {"empty list changes nothing", Map{{"team", "x"}}, Op({}, {}, {{"team", {}}}), {{"team", "x"}}},
      {"elements after the second ignored", Map{{"team", "a"}}, Op({}, {}, {{"team", {"a", "b", "c"}}}), {{"team", "b"}}},
      {"absent key not added by replace", Map{}, Op({}, {}, {{"team", {"", "new"}}}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ChangeKeyValues(c.in, c.op), c.want) << c.name;
}

TEST(GroupVersionKindTest, Rendering) {
  EXPECT_EQ(GroupVersionKindOf(json{{"apiVersion", "apps/v1"}, {"kind", "Deployment"}}).String(),
            "apps/v1, Kind=Deployment");
  EXPECT_EQ(GroupVersionKindOf(json{{"apiVersion", "v1"}, {"kind", "Pod"}}).String(), "/v1, Kind=Pod");
}

config::PluginConfig SkipKind(const std::string& kind) {
  config::PluginConfig c;
  c.resources_selector.skip_restore_kinds = {kind};
  return c;
}

// Readers must see either the old or the new configuration while items re-read it concurrently.
TEST(ResourcesActionTest, ConcurrentItemsSeeWholeConfigurations) {
  std::atomic<int> loads{0};
  framework::Logger quiet(framework::Level::kError);
  auto action = NewResourcesRestoreItemAction(quiet, [&](const framework::Logger&) {
    return SkipKind(loads.fetch_add(1) % 2 == 0 ? "deployment" : "pod");
  });
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        framework::RestoreItemActionExecuteInput in;
        in.item = {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", "p"}}}};
        auto out = action->Execute(in);
        if (out.updated_item != in.item) ++bad;
        auto sel = action->AppliesTo();
        if (!sel.included_namespaces.empty()) ++bad;
        if (action->ConfigInForce()->resources_selector.skip_restore_kinds.size() != 1) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(ResourcesActionTest, MetadataThatIsNotAMapOfTextsIsAnError) {
  framework::Logger quiet(framework::Level::kError);
  config::PluginConfig c;
  c.resources_operation.push_back({{"pod"}, "labels", "", Op({{"a", "1"}}, {}, {})});
  auto action = NewResourcesRestoreItemAction(quiet, [c](const framework::Logger&) { return c; });
  framework::RestoreItemActionExecuteInput in;
  in.item = {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"labels", {{"n", 1}}}}}};
  try {
    action->Execute(in);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("failed to convert resource: failed to change resource metadata: "
                                                "failed to get metadata form item: "));
  }
}

TEST(ResourcesActionTest, ErrorTexts) {
  framework::Logger quiet(framework::Level::kError);
  config::PluginConfig c;
  c.resources_converter.push_back({config::Converter{true, ""}});
  c.resources_operation.push_back({{"deployment", "cronjob"}, "labels", "resourceSpec", Op({{"a", "1"}}, {}, {})});
  auto action = NewResourcesRestoreItemAction(quiet, [c](const framework::Logger&) { return c; });
  const std::vector<std::pair<json, std::string>> cases = {
      {json::parse(R"({"apiVersion":"extensions/v1beta1","kind":"Ingress","spec":{"rules":"x"}})"),
       "failed to convert resource: json: cannot unmarshal string into Go struct field IngressSpec.spec.rules of "
       "type []v1beta1.IngressRule"},
      {json::parse(R"({"apiVersion":"extensions/v1beta1","kind":"Ingress","spec":{"backend":{"serviceName":"s","servicePort":[1]}}})"),
       "failed to convert resource: json: cannot unmarshal array into Go struct field IngressSpec.spec.backend.servicePort "
       "of type intstr.IntOrString"},
      {json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment","spec":{"template":{"metadata":{"labels":"x"}}}})"),
       "failed to convert resource: failed to change resource spec: failed to get nested string map: "
       ".spec.template.metadata.labels accessor error: \"x\" is of the type string, expected map[string]interface{}"},
      {json::parse(R"({"apiVersion":"batch/v1","kind":"CronJob","spec":{"jobTemplate":"x"}})"),
       "failed to convert resource: failed to change resource spec: json: cannot unmarshal string into Go struct field "
       "CronJob.spec.jobTemplate of type object"},
  };
  for (const auto& [item, want] : cases) {
    framework::RestoreItemActionExecuteInput in;
    in.item = item;
    try {
      action->Execute(in);
      ADD_FAILURE() << "no error for " << item.dump();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
  }
}

TEST(ResourcesActionTest, IngressResourceBackendAndPathsWithoutBackend) {
  framework::Logger quiet(framework::Level::kError);
  config::PluginConfig c;
  c.resources_converter.push_back({config::Converter{true, ""}});
  auto action = NewResourcesRestoreItemAction(quiet, [c](const framework::Logger&) { return c; });
  framework::RestoreItemActionExecuteInput in;
  in.item = json::parse(R"({"apiVersion":"networking.k8s.io/v1beta1","kind":"Ingress","metadata":{"name":"i"},
    "spec":{"backend":{"resource":{"apiGroup":"k8s.example.com","kind":"StorageBucket","name":"static"}},
            "rules":[{"http":{"paths":[{"path":"/x","pathType":"Exact","backend":{"serviceName":"s"}}]}}]}})");
  json want = json::parse(R"({"apiVersion":"networking.k8s.io/v1","kind":"Ingress","metadata":{"name":"i"},
    "spec":{"defaultBackend":{"resource":{"apiGroup":"k8s.example.com","kind":"StorageBucket","name":"static"}},
            "rules":[{"http":{"paths":[{"path":"/x","pathType":"Exact","backend":{"service":{"name":"s"}}}]}}]},
    "status":{"loadBalancer":{}}})");
  EXPECT_EQ(action->Execute(in).updated_item, want);
}

}  // namespace
}  // namespace ostrel::restore
