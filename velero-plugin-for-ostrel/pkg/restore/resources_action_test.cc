/*
 * Drives the restore action through its public calls and compares what comes out: the updated
 * item, the error text or the log lines. A test fills a config::PluginConfig by hand, hands it to
 * NewResourcesRestoreItemAction inside a loader that needs no cluster, and passes Execute an item
 * written as JSON. ChangeKeyValues, GroupVersionKindOf and JsonDepthExceeds are also called
 * directly. The helpers ActionWith, ExecuteItem and ErrorOf carry the later tests. Error and log
 * texts are compared letter for letter, apart from a few prefix checks, so rewording a message in
 * the action means changing it here too.
 */
#include "velero-plugin-for-ostrel/pkg/restore/resources_action.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrel::restore {
namespace {

using Map = std::map<std::string, std::string>;
using nlohmann::json;

// Builds an operation in the field order add, remove, replace. The aggregate is filled by
// position, and add and remove have the same type, so swapping those two arguments would compile
// and change what a case tests.
config::Operation Op(Map add, Map remove, std::map<std::string, std::vector<std::string>> replace) {
  return config::Operation{std::move(add), std::move(remove), std::move(replace)};
}

// Walks the edit rules one by one, from a missing map to a combined edit. The order of the steps
// shows in "add then remove": from an empty map, add gives {k:v}, then remove with an empty value
// drops k, so {} is left. Were remove to run first, {k:v} would remain.
TEST(ChangeKeyValuesTest, Table) {
  struct Case {
    std::string name;
    // std::nullopt stands for an item that has no map at all, which is a different input from an
    // empty Map; both start the edit from nothing.
    std::optional<Map> in;
    config::Operation op;
    Map want;
  };
  // The expected map is written out whole, so a key that should be left alone, such as x:1 in the
  // second case, is checked along with the edited one. A replace list is read as old then new:
  // {"old", "new"} turns team:old into team:new but leaves team:x, while an empty first element
  // accepts whatever value is present.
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
      {"elements after the second ignored",
       Map{{"team", "a"}},
       Op({}, {}, {{"team", {"a", "b", "c"}}}),
       {{"team", "b"}}},
      {"absent key not added by replace", Map{}, Op({}, {}, {{"team", {"", "new"}}}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ChangeKeyValues(c.in, c.op), c.want) << c.name;
}

TEST(GroupVersionKindTest, Rendering) {
  EXPECT_EQ(GroupVersionKindOf(json{{"apiVersion", "apps/v1"}, {"kind", "Deployment"}}).String(),
            "apps/v1, Kind=Deployment");
  // An apiVersion without a slash is a version with an empty group: "v1" splits into "" and "v1",
  // and String() still writes the slash between them.
  EXPECT_EQ(GroupVersionKindOf(json{{"apiVersion", "v1"}, {"kind", "Pod"}}).String(), "/v1, Kind=Pod");
}

// Gives a configuration whose skip list holds exactly one kind and whose other settings keep their
// defaults. The concurrency test relies on that length of one.
config::PluginConfig SkipKind(const std::string& kind) {
  config::PluginConfig c;
  c.resources_selector.skip_restore_kinds = {kind};
  return c;
}

// Readers must see either the old or the new configuration while items re-read it concurrently.
TEST(ResourcesActionTest, ConcurrentItemsSeeWholeConfigurations) {
  // Counts loader calls and picks the configuration: even counts skip "deployment", odd ones
  // "pod". Creating the action makes the first call, so it starts from count 0 and "deployment".
  // The counter is atomic because the threads below may run the loader at the same time.
  std::atomic<int> loads{0};
  framework::Logger quiet(framework::Level::kError);
  auto action = NewResourcesRestoreItemAction(
      quiet, [&](const framework::Logger&) { return SkipKind(loads.fetch_add(1) % 2 == 0 ? "deployment" : "pod"); });
  std::vector<std::thread> threads;
  // Mismatches are counted and asserted once after the joins; an assertion in the loop could
  // repeat the same failure up to 800 times for each check.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    // The lambda captures locals by reference, which holds because the threads are joined before
    // those locals go out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        framework::RestoreItemActionExecuteInput in;
        in.item = {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"name", "p"}}}};
        auto out = action->Execute(in);
        // The Pod comes back unchanged under either configuration: "pod" skips it, and
        // "deployment" leaves it with no converter or operation to apply. The result therefore
        // does not depend on which thread re-read the configuration last.
        if (out.updated_item != in.item) ++bad;
        auto sel = action->AppliesTo();
        if (!sel.included_namespaces.empty()) ++bad;
        // Both configurations hold one kind, so another size would mean a record seen half built.
        // The returned shared_ptr keeps that record alive through the whole expression, even if
        // another thread publishes a new one meanwhile.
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
  // The kind is configured as "pod" while the item says "Pod", and the expected error shows that
  // the operation still applies to it.
  c.resources_operation.push_back({{"pod"}, "labels", "", Op({{"a", "1"}}, {}, {})});
  auto action = NewResourcesRestoreItemAction(quiet, [c](const framework::Logger&) { return c; });
  framework::RestoreItemActionExecuteInput in;
  // The value of n is the number 1, not a text, so the label map cannot be read and the edit must
  // fail instead of dropping or converting it.
  in.item = {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", {{"labels", {{"n", 1}}}}}};
  try {
    action->Execute(in);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    // Just the wrapping is compared: each layer puts its own text in front, from the conversion
    // down to reading the metadata. The end of the message is left open here.
    EXPECT_THAT(e.what(), ::testing::StartsWith("failed to convert resource: failed to change resource metadata: "
                                                "failed to get metadata form item: "));
  }
}

TEST(ResourcesActionTest, ErrorTexts) {
  framework::Logger quiet(framework::Level::kError);
  config::PluginConfig c;
  // One action serves the whole table: the converter meets the two Ingresses, and the operation
  // names the kinds of the other two items.
  c.resources_converter.push_back({config::Converter{true, ""}});
  c.resources_operation.push_back({{"deployment", "cronjob"}, "labels", "resourceSpec", Op({{"a", "1"}}, {}, {})});
  auto action = NewResourcesRestoreItemAction(quiet, [c](const framework::Logger&) { return c; });
  // Pairs an item with its complete error text. The prefixes show the step that failed: the
  // Ingress errors follow "failed to convert resource: " directly, while the workload errors also
  // carry "failed to change resource spec: ".
  const std::vector<std::pair<json, std::string>> cases = {
      {json::parse(R"({"apiVersion":"extensions/v1beta1","kind":"Ingress","spec":{"rules":"x"}})"),
       "failed to convert resource: json: cannot unmarshal string into Go struct field IngressSpec.spec.rules of "
       "type []v1beta1.IngressRule"},
      {json::parse(
           R"({"apiVersion":"extensions/v1beta1","kind":"Ingress","spec":{"backend":{"serviceName":"s","servicePort":[1]}}})"),
       "failed to convert resource: json: cannot unmarshal array into Go struct field "
       "IngressSpec.spec.backend.servicePort "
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
  // The resource backend moves to defaultBackend with its content unchanged, and serviceName "s"
  // becomes service.name. The path's backend gave no servicePort, so the converted service has no
  // port entry. The empty status.loadBalancer is expected although the input has no status.
  json want = json::parse(R"({"apiVersion":"networking.k8s.io/v1","kind":"Ingress","metadata":{"name":"i"},
    "spec":{"defaultBackend":{"resource":{"apiGroup":"k8s.example.com","kind":"StorageBucket","name":"static"}},
            "rules":[{"http":{"paths":[{"path":"/x","pathType":"Exact","backend":{"service":{"name":"s"}}}]}}]},
    "status":{"loadBalancer":{}}})");
  EXPECT_EQ(action->Execute(in).updated_item, want);
}

// Collects the action's log messages.
struct Lines {
  // Guards messages, which the logger's sink writes and the query methods read.
  std::mutex mu;
  std::vector<std::string> messages;
  // Returns a logger whose sink captures this, so the Lines object must outlive the logger and an
  // action built with it. Declare it before the action, as locals are destroyed in reverse order.
  framework::Logger Logger() {
    return framework::Logger(framework::Level::kInfo, [this](std::string_view line) {
      // A line arrives as a JSON object with the message under "@message". It is parsed before the
      // lock is taken, so the lock covers little more than the append.
      json parsed = json::parse(line);
      std::lock_guard<std::mutex> lock(mu);
      messages.push_back(parsed["@message"].get<std::string>());
    });
  }
  bool Has(const std::string& message) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }
  std::vector<std::string> StartingWith(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& m : messages) {
      // rfind with start position 0 can match only at the beginning, which makes it a prefix test
      // that does not search the rest of the message.
      if (m.rfind(prefix, 0) == 0) out.push_back(m);
    }
    return out;
  }
};

// The loader owns a copy of the configuration, because the action keeps the loader after this
// function has returned. A re-read gives back an equal configuration, so the settings stay fixed
// for the test.
std::shared_ptr<ResourcesAction> ActionWith(const framework::Logger& logger, config::PluginConfig c) {
  return NewResourcesRestoreItemAction(logger, [c](const framework::Logger&) { return c; });
}

json ExecuteItem(ResourcesAction& action, const json& item) {
  framework::RestoreItemActionExecuteInput in;
  in.item = item;
  return action.Execute(in).updated_item;
}

// Turns the outcome into text: the message of a std::runtime_error, or "no error" when the item
// went through. Another exception type is not caught here and reaches the test framework.
std::string ErrorOf(ResourcesAction& action, const json& item) {
  try {
    ExecuteItem(action, item);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

// After the conversion every line names the converted item's group and version.
TEST(ResourcesActionTest, LinesAfterTheIngressConversionNameTheConvertedItem) {
  for (const std::string from : {"extensions/v1beta1", "networking.k8s.io/v1beta1"}) {
    SCOPED_TRACE(from);
    Lines lines;
    config::PluginConfig c;
    c.resources_converter.push_back({config::Converter{true, ""}});
    // The two operations are told apart by their label: the empty scope edits the item's own
    // metadata with a, and "resourceSpec" aims at a template with b.
    c.resources_operation.push_back({{"ingress"}, "labels", "", Op({{"a", "1"}}, {}, {})});
    c.resources_operation.push_back({{"ingress"}, "labels", "resourceSpec", Op({{"b", "2"}}, {}, {})});
    auto action = ActionWith(lines.Logger(), c);
    json out = ExecuteItem(*action, {{"apiVersion", from}, {"kind", "Ingress"}, {"metadata", {{"name", "i"}}}});
    EXPECT_EQ(out["apiVersion"], "networking.k8s.io/v1");
    // Label a arrives and b does not, since an Ingress has no pod or job template for the
    // resourceSpec operation to edit. That step is still logged, as the checks below show.
    EXPECT_EQ(out["metadata"]["labels"], json({{"a", "1"}}));

    const std::string before = GroupVersionKindOf(json{{"apiVersion", from}, {"kind", "Ingress"}}).String();
    const std::string after = "networking.k8s.io/v1, Kind=Ingress";
    EXPECT_TRUE(lines.Has("starting plugin velero.io/ostrel execute resource GVK:" + before));
    EXPECT_TRUE(lines.Has("starting plugin velero.io/ostrel execute converter ingress GVK:" + before));
    // The message goes on after the name, so it is found by prefix, and the count of one shows
    // that the converter reported the item once. The item has no namespace, hence "/i".
    EXPECT_EQ(
        lines.StartingWith("plugin velero.io/ostrel execute converter resource GVK:" + before + " name:/i").size(), 1u);
    EXPECT_TRUE(lines.Has("starting plugin velero.io/ostrel execute change resource GVK:" + after));
    EXPECT_TRUE(lines.Has("starting plugin velero.io/ostrel execute resource metadata GVK:" + after));
    EXPECT_TRUE(lines.Has("plugin velero.io/ostrel execute resource metadata GVK:" + after +
                          " name: /i, labels: map[a:1], annotations map[]"));
    EXPECT_TRUE(lines.Has("starting plugin velero.io/ostrel execute change resource spec GVK:" + after));
    EXPECT_TRUE(lines.Has("plugin velero.io/ostrel execute GVK:" + after));
    // The change step must not announce itself under the old version as well.
    EXPECT_TRUE(lines.StartingWith("starting plugin velero.io/ostrel execute change resource GVK:" + before).empty());
  }
}

// A CronJob whose known fields do not fit the batch/v1 type fails; unknown fields do not matter.
TEST(ResourcesActionTest, CronJobThatDoesNotDecodeFails) {
  framework::Logger quiet(framework::Level::kError);
  const std::string prefix = "failed to convert resource: failed to change resource spec: ";
  struct Case {
    // The domain is the map that the operation is set to edit, item the JSON text without
    // apiVersion and kind, and want the error text after the common prefix.
    std::string name, domain, item, want;
  };
  // A bad field fails the item even when the edit would not touch it: "finalizers" selects neither
  // map, and a wrong schedule still fails. 4294967296 is 2^32, above the int32 maximum of
  // 2147483647; like 1.5 it is quoted in the text, while a wrong JSON type is reported by its type
  // name. With schedule and suspend both wrong, schedule is the one reported.
  const std::vector<Case> cases = {
      {"schedule a number", "labels", R"({"spec":{"schedule":5}})",
       "json: cannot unmarshal number into Go struct field CronJob.spec.schedule of type string"},
      {"job template a text", "labels", R"({"spec":{"jobTemplate":"x"}})",
       "json: cannot unmarshal string into Go struct field CronJob.spec.jobTemplate of type object"},
      {"no map edited, still decoded", "finalizers", R"({"spec":{"schedule":true}})",
       "json: cannot unmarshal bool into Go struct field CronJob.spec.schedule of type string"},
      {"suspend a text", "annotations", R"({"spec":{"suspend":"yes"}})",
       "json: cannot unmarshal string into Go struct field CronJob.spec.suspend of type bool"},
      {"history limit with a fraction", "labels", R"({"spec":{"successfulJobsHistoryLimit":1.5}})",
       "json: cannot unmarshal number 1.5 into Go struct field CronJob.spec.successfulJobsHistoryLimit of type int32"},
      {"history limit beyond int32", "labels", R"({"spec":{"failedJobsHistoryLimit":4294967296}})",
       "json: cannot unmarshal number 4294967296 into Go struct field CronJob.spec.failedJobsHistoryLimit of type "
       "int32"},
      {"deadline a text", "labels", R"({"spec":{"startingDeadlineSeconds":"10"}})",
       "json: cannot unmarshal string into Go struct field CronJob.spec.startingDeadlineSeconds of type int64"},
      {"item labels not texts", "labels", R"({"metadata":{"labels":{"a":1}}})",
       "json: cannot unmarshal number into Go struct field CronJob.metadata.labels of type string"},
      {"template labels not texts", "annotations", R"({"spec":{"jobTemplate":{"metadata":{"labels":["a"]}}}})",
       "json: cannot unmarshal array into Go struct field CronJob.spec.jobTemplate.metadata.labels of type "
       "map[string]string"},
      {"containers a text", "labels", R"({"spec":{"jobTemplate":{"spec":{"template":{"spec":{"containers":"c"}}}}}})",
       "json: cannot unmarshal string into Go struct field CronJob.spec.jobTemplate.spec.template.spec.containers of "
       "type array"},
      {"container image a number", "labels",
       R"({"spec":{"jobTemplate":{"spec":{"template":{"spec":{"containers":[{"name":"c","image":7}]}}}}}})",
       "json: cannot unmarshal number into Go struct field CronJob.spec.jobTemplate.spec.template.spec.containers."
       "image of type string"},
      {"volumes not objects", "labels", R"({"spec":{"jobTemplate":{"spec":{"template":{"spec":{"volumes":[1]}}}}}})",
       "json: cannot unmarshal number into Go struct field CronJob.spec.jobTemplate.spec.template.spec.volumes of "
       "type object"},
      {"status time not a time", "labels", R"({"status":{"lastScheduleTime":"yesterday"}})",
       "parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\" at CronJob.status.lastScheduleTime: not an RFC "
       "3339 time"},
      {"first field in order", "labels", R"({"spec":{"schedule":1,"suspend":"x"}})",
       "json: cannot unmarshal number into Go struct field CronJob.spec.schedule of type string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::PluginConfig conf;
    conf.resources_operation.push_back({{"cronjob"}, c.domain, "resourceSpec", Op({{"a", "1"}}, {}, {})});
    auto action = ActionWith(quiet, conf);
    json item = json::parse(c.item);
    item["apiVersion"] = "batch/v1";
    item["kind"] = "CronJob";
    EXPECT_EQ(ErrorOf(*action, item), prefix + c.want);
  }
}

TEST(ResourcesActionTest, CronJobEditKeepsFieldsTheTypeLacks) {
  framework::Logger quiet(framework::Level::kError);
  config::PluginConfig conf;
  conf.resources_operation.push_back({{"cronjob"}, "annotations", "resourceSpec", Op({{"a", "1"}}, {}, {})});
  auto action = ActionWith(quiet, conf);
  // Mixes fields that the edit must carry through: unknown ones at four levels (x-extra, future,
  // newField, unknown), a null suspend, the whole number 30.0 in an integer field, and a time with
  // a fraction and an offset.
  json item = json::parse(R"({"apiVersion":"batch/v1","kind":"CronJob","x-extra":{"keep":true},
    "metadata":{"name":"c","creationTimestamp":"2024-05-01T10:00:00Z","labels":{"l":"v"}},
    "spec":{"schedule":"*/5 * * * *","suspend":null,"future":[1,2],"startingDeadlineSeconds":30.0,
            "jobTemplate":{"metadata":{"annotations":{"b":"2"}},
                           "spec":{"backoffLimit":3,"template":{"spec":{"restartPolicy":"Never","newField":"x",
                             "containers":[{"name":"c","image":"busybox","resources":{"limits":{"cpu":1,"memory":"1Gi"}},
                                            "ports":[{"containerPort":80}],"unknown":{}}]}}}}},
    "status":{"lastScheduleTime":"2024-05-01T10:05:00.5+02:00"}})");
  json want = item;
  // The added annotation joins b:2 in the job template's metadata; the rest must equal the input.
  // Numbers compare by value in this library, so 30.0 and 30 would count as equal.
  want["spec"]["jobTemplate"]["metadata"]["annotations"]["a"] = "1";
  EXPECT_EQ(ExecuteItem(*action, item), want);
}

// The metadata step reads and writes only the map of its own domain.
TEST(ResourcesActionTest, MetadataEditTouchesOnlyItsDomain) {
  framework::Logger quiet(framework::Level::kError);
  struct Case {
    std::string name, domain, item, want;
  };
  // A labels edit neither reads nor repairs annotations, and the reverse, so values of the wrong
  // shape in the other map survive as they are. For absent or null metadata the labels edit yields
  // {"labels":{"a":"1"}}, while the domain "finalizers" leaves it absent or null.
  const std::vector<Case> cases = {
      {"labels edit beside annotations that are not texts", "labels",
       R"({"metadata":{"name":"p","annotations":{"n":1,"m":["x"]}}})",
       R"({"metadata":{"name":"p","annotations":{"n":1,"m":["x"]},"labels":{"a":"1"}}})"},
      {"annotations edit beside labels that are not a map", "annotations", R"({"metadata":{"labels":"x"}})",
       R"({"metadata":{"labels":"x","annotations":{"a":"1"}}})"},
      {"other domain leaves an absent metadata absent", "finalizers", R"({})", R"({})"},
      {"other domain leaves a null metadata", "finalizers", R"({"metadata":null})", R"({"metadata":null})"},
      {"other domain leaves maps that are not texts", "finalizers", R"({"metadata":{"labels":{"n":1}}})",
       R"({"metadata":{"labels":{"n":1}}})"},
      {"labels edit creates an absent metadata", "labels", R"({})", R"({"metadata":{"labels":{"a":"1"}}})"},
      {"labels edit fills a null metadata", "labels", R"({"metadata":null})", R"({"metadata":{"labels":{"a":"1"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::PluginConfig conf;
    conf.resources_operation.push_back({{"pod"}, c.domain, "", Op({{"a", "1"}}, {}, {})});
    auto action = ActionWith(quiet, conf);
    json item = json::parse(c.item);
    item["apiVersion"] = "v1";
    item["kind"] = "Pod";
    json want = json::parse(c.want);
    want["apiVersion"] = "v1";
    want["kind"] = "Pod";
    EXPECT_EQ(ExecuteItem(*action, item), want);
  }

  // Metadata that is not an object still fails, whatever the domain.
  for (const std::string domain : {"labels", "finalizers"}) {
    config::PluginConfig conf;
    conf.resources_operation.push_back({{"pod"}, domain, "", Op({{"a", "1"}}, {}, {})});
    auto action = ActionWith(quiet, conf);
    // "finalizers" selects neither map, yet the same error is expected, so the object check must
    // not depend on the domain.
    EXPECT_EQ(ErrorOf(*action, {{"apiVersion", "v1"}, {"kind", "Pod"}, {"metadata", "x"}}),
              "failed to convert resource: failed to change resource metadata: failed to get metadata form item: "
              "metadata is a string, not an object")
        << domain;
  }
}

TEST(JsonDepthTest, Limits) {
  // Wraps the number 1 in depth arrays or objects: depth 2 gives [[1]] or {"a":{"a":1}}. The
  // innermost number adds no level.
  auto nested = [](int depth, bool arrays) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += arrays ? "[" : "{\"a\":";
    text += "1";
    for (int i = 0; i < depth; ++i) text += arrays ? "]" : "}";
    return json::parse(text);
  };
  // A scalar has no level, so even a limit of 0 is not exceeded, whereas an empty object is
  // already one level.
  EXPECT_FALSE(JsonDepthExceeds(json(1), 0));
  EXPECT_FALSE(JsonDepthExceeds(json::object(), 1));
  EXPECT_TRUE(JsonDepthExceeds(json::object(), 0));
  for (bool arrays : {true, false}) {
    // The limit itself is allowed: 1000 levels pass and 1001 do not.
    EXPECT_FALSE(JsonDepthExceeds(nested(kMaxItemDepth, arrays), kMaxItemDepth)) << arrays;
    EXPECT_TRUE(JsonDepthExceeds(nested(kMaxItemDepth + 1, arrays), kMaxItemDepth)) << arrays;
  }
  // A wide item is not a deep one.
  json wide = json::array();
  // An element such as {"k":[7]} adds two levels under the outer array, three in total, however
  // many elements there are.
  for (int i = 0; i < 5000; ++i) wide.push_back(json::object({{"k", json::array({i})}}));
  EXPECT_FALSE(JsonDepthExceeds(wide, 3));
  EXPECT_TRUE(JsonDepthExceeds(wide, 2));

  framework::Logger quiet(framework::Level::kError);
  // The action skips Pods, and the deep item is still refused, so the depth check has to come
  // ahead of the skip decision.
  auto action = ActionWith(quiet, SkipKind("pod"));
  // The item is level 1 and spec adds 1000 more, which makes 1001, one too many.
  json deep = {{"apiVersion", "v1"}, {"kind", "Pod"}, {"spec", nested(kMaxItemDepth, true)}};
  // The text holds the number 1000, so it must change along with kMaxItemDepth.
  EXPECT_EQ(ErrorOf(*action, deep), "failed to convert resource: the item is nested deeper than 1000 levels");
  // Here 1 + 998 gives 999 levels, within the limit.
  json fits = {{"apiVersion", "v1"}, {"kind", "Pod"}, {"spec", nested(kMaxItemDepth - 2, true)}};
  EXPECT_EQ(ErrorOf(*action, fits), "no error");
}

}  // namespace
}  // namespace ostrel::restore
