/*
 * Runs MergeCarried over small stored and update objects written as JSON text and checks the
 * merged result against the rules for storage locations, backups and schedules. The cases contrast
 * three outcomes: a field the update replaces, a carried field it clears by leaving it out, and a
 * field kept from the stored object. The last test covers how list elements are paired. The tests
 * share no state and make no calls to a cluster.
 */
#include "pkg/services/customresource/carried.h"

#include <gtest/gtest.h>

namespace tarnix::services::customresource {
namespace {

using nlohmann::json;

// What a stored object holds that the API cannot carry must survive an update; what the API
// carries must take the update's value, also when the update clears it.
TEST(MergeCarried, StorageLocationKeepsWhatTheAPICannotCarry) {
  json stored = json::parse(R"({
    "apiVersion": "velero.io/v1", "kind": "BackupStorageLocation",
    "metadata": {"name": "default", "namespace": "velero", "uid": "u-1", "resourceVersion": "7",
                 "creationTimestamp": "2024-01-02T03:04:05Z", "finalizers": ["f"],
                 "labels": {"old": "1"}, "annotations": {"a": "b"},
                 "ownerReferences": [{"apiVersion": "v1", "kind": "ConfigMap", "name": "owner", "uid": "ou-1",
                                      "blockOwnerDeletion": true}]},
    "spec": {"provider": "aws", "objectStorage": {"bucket": "b1", "prefix": "p", "caCert": "Q0E="},
             "config": {"s3Url": "http://old"}, "default": true, "backupSyncPeriod": "1m0s",
             "validationFrequency": "2m0s", "futureField": {"x": 1}},
    "status": {"phase": "Available", "lastSyncedTime": "2024-01-02T03:04:05Z"}})");
  // What is missing here matters as much as what is present: annotations, prefix and default are
  // left out so that the merge must remove them, while resourceVersion and validationFrequency are
  // left out so that it must keep them. The status differs from the stored one so that a merge
  // that copied it would fail the last check.
  json update = json::parse(R"({
    "apiVersion": "velero.io/v1", "kind": "BackupStorageLocation",
    "metadata": {"name": "default", "namespace": "velero", "labels": {"new": "2"},
                 "ownerReferences": [{"kind": "ConfigMap", "name": "owner", "controller": true},
                                     {"kind": "Secret", "name": "other"}]},
    "spec": {"provider": "aws", "objectStorage": {"bucket": "b2"}, "config": {"s3Url": "http://new"},
             "backupSyncPeriod": "5m0s"},
    "status": {"phase": "Unavailable"}})");

  // The rule function returns a shared pointer by value; that temporary lives until the end of the
  // full expression, so the reference passed in stays valid for the whole merge.
  json merged = MergeCarried(stored, update, *BackupStorageLocationRule());

  EXPECT_EQ(merged["metadata"]["uid"], "u-1");
  EXPECT_EQ(merged["metadata"]["resourceVersion"], "7");  // the update had none
  EXPECT_EQ(merged["metadata"]["creationTimestamp"], "2024-01-02T03:04:05Z");
  EXPECT_EQ(merged["metadata"]["finalizers"], json({"f"}));
  // Labels are replaced as one map, not merged key by key: "old" is gone although the update never
  // mentions it.
  EXPECT_EQ(merged["metadata"]["labels"], json({{"new", "2"}}));
  EXPECT_FALSE(merged["metadata"].contains("annotations"));  // carried, and cleared by the update
  // The ConfigMap reference finds its stored partner by kind and name, so it keeps apiVersion, uid
  // and blockOwnerDeletion and gains controller. The Secret has no partner and comes out exactly
  // as the update gave it.
  EXPECT_EQ(merged["metadata"]["ownerReferences"], json::parse(R"([
    {"apiVersion": "v1", "kind": "ConfigMap", "name": "owner", "uid": "ou-1", "blockOwnerDeletion": true,
     "controller": true},
    {"kind": "Secret", "name": "other"}])"));
  // objectStorage is merged by key: bucket goes from "b1" to "b2", prefix "p" is carried but
  // absent from the update and so disappears, and caCert is not carried and stays.
  EXPECT_EQ(merged["spec"]["objectStorage"], json::parse(R"({"bucket": "b2", "caCert": "Q0E="})"));
  EXPECT_EQ(merged["spec"]["config"], json({{"s3Url", "http://new"}}));
  EXPECT_FALSE(merged["spec"].contains("default"));  // carried: false clears it
  EXPECT_EQ(merged["spec"]["backupSyncPeriod"], "5m0s");
  EXPECT_EQ(merged["spec"]["validationFrequency"], "2m0s");  // never read back by the API: kept
  EXPECT_EQ(merged["spec"]["futureField"], json({{"x", 1}}));
  EXPECT_EQ(merged["status"], stored["status"]);  // status is never written by an update
}

TEST(MergeCarried, BackupKeepsTimeoutsAndUnknownFields) {
  json stored = json::parse(R"({
    "metadata": {"name": "b", "resourceVersion": "3"},
    "spec": {"includedNamespaces": ["a"], "csiSnapshotTimeout": "10m0s", "defaultVolumesToRestic": true,
             "itemOperationTimeout": "4h0m0s", "ttl": "720h0m0s",
             "hooks": {"resources": [{"name": "h", "includedNamespaces": ["a"],
                                      "pre": [{"exec": {"container": "c", "command": ["x"], "timeout": "30s"}}]}]}},
    "status": {"phase": "Completed", "csiVolumeSnapshotsAttempted": 2}})");
  json update = json::parse(R"({
    "metadata": {"name": "b", "resourceVersion": "4"},
    "spec": {"includedNamespaces": ["b"], "ttl": "1h0m0s",
             "hooks": {"resources": [{"name": "h", "pre": [{"exec": {"container": "c2", "command": ["y"],
                                                                     "onError": "Fail"}}]}]}}})");

  json merged = MergeCarried(stored, update, *BackupRule());

  // The update's version wins when it has one, here "4" over the stored "3". Kubernetes uses this
  // value to detect conflicting writes, so silently putting back the stored version would hide
  // that the caller worked from another one.
  EXPECT_EQ(merged["metadata"]["resourceVersion"], "4");
  EXPECT_EQ(merged["spec"]["includedNamespaces"], json({"b"}));
  EXPECT_EQ(merged["spec"]["ttl"], "1h0m0s");
  EXPECT_EQ(merged["spec"]["csiSnapshotTimeout"], "10m0s");
  EXPECT_EQ(merged["spec"]["defaultVolumesToRestic"], true);
  EXPECT_EQ(merged["spec"]["itemOperationTimeout"], "4h0m0s");
  // Both resources are at position 0 and are named "h", so they pair, and so do their first "pre"
  // entries. Container and command are replaced, onError is added and the time-out "30s" survives,
  // while the hook's own includedNamespaces is carried and therefore cleared.
  EXPECT_EQ(merged["spec"]["hooks"]["resources"][0], json::parse(R"({"name": "h",
    "pre": [{"exec": {"container": "c2", "command": ["y"], "onError": "Fail", "timeout": "30s"}}]})"));
  EXPECT_EQ(merged["status"], stored["status"]);
}

TEST(MergeCarried, ScheduleTemplateAndPausedAreCarried) {
  json stored = json::parse(R"({"metadata": {"name": "s"},
    "spec": {"schedule": "@daily", "paused": true, "skipImmediately": true,
             "template": {"csiSnapshotTimeout": "5m0s", "storageLocation": "old"}},
    "status": {"phase": "Enabled"}})");
  json update = json::parse(R"({"metadata": {"name": "s"},
    "spec": {"schedule": "0 1 * * *", "template": {"storageLocation": "new"}}})");

  json merged = MergeCarried(stored, update, *ScheduleRule());

  // Comparing the whole spec also proves what is gone: paused was true and the update omits it, so
  // it is removed, while skipImmediately and the template's csiSnapshotTimeout stay.
  EXPECT_EQ(merged["spec"], json::parse(R"({"schedule": "0 1 * * *", "skipImmediately": true,
    "template": {"csiSnapshotTimeout": "5m0s", "storageLocation": "new"}})"));
  EXPECT_EQ(merged["status"]["phase"], "Enabled");
}

TEST(MergeCarried, ListsPairElementsAsTheirRuleSays) {
  // A hook spec of another name at the same position is a new element: nothing of the stored one
  // leaks into it.
  json stored = json::parse(R"({"spec": {"hooks": {"resources": [
      {"name": "old", "pre": [{"exec": {"timeout": "1s"}}]}]}}})");
  json update =
      json::parse(R"({"spec": {"hooks": {"resources": [{"name": "new", "pre": [{"exec": {"container": "c"}}]}]}}})");
  // Position 0 holds "old" in one list and "new" in the other, so no pair is made and the stored
  // time-out "1s" must not show up in the result.
  json merged = MergeCarried(stored, update, *BackupRule());
  EXPECT_EQ(merged["spec"]["hooks"]["resources"], update["spec"]["hooks"]["resources"]);

  // Owner references pair by kind and name, whatever their order.
  stored = json::parse(R"({"metadata": {"ownerReferences": [{"kind": "A", "name": "a", "uid": "1"},
                                                           {"kind": "B", "name": "b", "uid": "2"}]}})");
  update =
      json::parse(R"({"metadata": {"ownerReferences": [{"kind": "B", "name": "b"}, {"kind": "A", "name": "a"}]}})");
  // The result follows the update's order, B then A. Pairing by position would give B the uid "1"
  // that belongs to A.
  merged = MergeCarried(stored, update, *BackupRule());
  EXPECT_EQ(merged["metadata"]["ownerReferences"][0]["uid"], "2");
  EXPECT_EQ(merged["metadata"]["ownerReferences"][1]["uid"], "1");
}

}  // namespace
}  // namespace tarnix::services::customresource
