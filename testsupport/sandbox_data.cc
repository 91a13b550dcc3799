/*
 * Builds the sandbox's fixed data in two halves that must agree: Kubernetes objects put into a
 * ResourceStore, and the gzip files that an S3 server hands out for them. AddSandboxClusters
 * registers the clusters first, then fills them through small builders for metadata, backups and a
 * whole Velero installation; the first object the store refuses ends the setup with an exception.
 * SandboxObjects repeats the backup and restore names as file keys, so a renamed or added backup
 * needs a change in both functions.
 */
#include "testsupport/sandbox_data.h"

#include "pkg/kube/types.h"
#include "testsupport/gzip.h"

namespace tarnix::testsupport {
namespace {

using nlohmann::json;

// An empty `ns` leaves the "namespace" key out altogether, as cluster-wide objects need; "labels"
// is present even when there are none.
json Meta(const std::string& name, const std::string& ns, json labels = json::object()) {
  json meta = {{"name", name}, {"labels", labels}};
  if (!ns.empty()) meta["namespace"] = ns;
  return meta;
}

// Turns a refused object into an exception, so that setup cannot go on with a partly filled store.
// `what` tells which object it was, as in "sandbox data: secret: " followed by the store's
// message.
void Must(const grpc::Status& st, const std::string& what) {
  if (!st.ok()) throw std::runtime_error("sandbox data: " + what + ": " + st.error_message());
}

// Puts one complete Velero installation into a cluster that must already be registered. Only
// `ready_replicas` and the S3 address vary: the Deployment wants 2 replicas, so 2 makes it ready
// and 1 leaves it at 1 of 2, while the daemon set reports 3 of 3 either way.
void AddVelero(ResourceStore& store, const std::string& cluster, const std::string& s3_endpoint, int ready_replicas) {
  Must(store.Put(cluster, {{"apiVersion", "v1"},
                           {"kind", "Namespace"},
                           {"metadata", Meta("velero", "")},
                           {"status", {{"phase", "Active"}}}}),
       "namespace");
  // An AWS credentials file with the same key pair that the sandbox starts its S3 server with; if
  // the two differed, requests signed from this secret would be refused.
  std::string cloud = std::string("[default]\naws_access_key_id = ") + kSandboxAccessKey +
                      "\naws_secret_access_key = " + kSandboxSecretKey + "\n";
  kube::Secret secret;
  secret.metadata.name = "cloud-credentials";
  secret.metadata.namespace_ = "velero";
  secret.type = "Opaque";
  secret.data["cloud"] = cloud;
  Must(store.Put(cluster, json(secret)), "secret");
  // The pod template's second volume refers to the secret above by name, so "cloud-credentials"
  // has to stay the same in both objects.
  Must(store.Put(
           cluster,
           {{"apiVersion", "apps/v1"},
            {"kind", "Deployment"},
            {"metadata", Meta("velero", "velero", {{"component", "velero"}})},
            {"spec",
             {{"replicas", 2},
              {"template",
               {{"spec",
                 {{"volumes",
                   {{{"name", "plugins"}, {"emptyDir", json::object()}},
                    {{"name", "cloud-credentials"}, {"secret", {{"secretName", "cloud-credentials"}}}}}}}}}}}},
            {"status", {{"replicas", 2}, {"readyReplicas", ready_replicas}, {"availableReplicas", ready_replicas}}}}),
       "deployment");
  Must(store.Put(cluster,
                 {{"apiVersion", "apps/v1"},
                  {"kind", "DaemonSet"},
                  {"metadata", Meta("node-agent", "velero")},
                  {"status", {{"desiredNumberScheduled", 3}, {"numberReady", 3}, {"currentNumberScheduled", 3}}}}),
       "daemon set");
  // Ties the cluster to the S3 server: bucket and region are the constants that the server and its
  // objects are set up with. The flag "s3ForcePathStyle" is the string "true", not a boolean,
  // because Velero's config is a map of strings.
  Must(store.Put(cluster,
                 {{"apiVersion", "velero.io/v1"},
                  {"kind", "BackupStorageLocation"},
                  {"metadata", Meta("default", "velero")},
                  {"spec",
                   {{"provider", "aws"},
                    {"default", true},
                    {"objectStorage", {{"bucket", kSandboxBucket}}},
                    {"config", {{"region", kSandboxRegion}, {"s3ForcePathStyle", "true"}, {"s3Url", s3_endpoint}}}}},
                  {"status", {{"phase", "Available"}, {"lastValidationTime", "2024-05-01T10:00:00Z"}}}}),
       "storage location");
  // Of the two snapshot classes, only this one has the label by which Velero picks a class for CSI
  // snapshots; the next one has no labels, so both cases can be seen.
  Must(store.Put(cluster,
                 {{"apiVersion", "snapshot.storage.k8s.io/v1"},
                  {"kind", "VolumeSnapshotClass"},
                  {"metadata", Meta("csi-hostpath-snapclass", "", {{"velero.io/csi-volumesnapshot-class", "true"}})},
                  {"driver", "hostpath.csi.k8s.io"},
                  {"deletionPolicy", "Delete"}}),
       "snapshot class");
  Must(store.Put(cluster, {{"apiVersion", "snapshot.storage.k8s.io/v1"},
                           {"kind", "VolumeSnapshotClass"},
                           {"metadata", Meta("csi-rbd-snapclass", "")},
                           {"driver", "rbd.csi.ceph.com"},
                           {"deletionPolicy", "Retain"}}),
       "snapshot class");
}

// Builds a finished backup that ran for 90 seconds. `day` is pasted into the dates of May and June
// 2024, so it needs two digits and may not pass "30": "03" gives a start of 2024-05-03T02:00:00Z
// and an expiration of 2024-06-03T02:00:00Z. An empty `schedule` means a backup made by hand and
// leaves the schedule label out. Only the phase "Completed" shows 42 of 42 items; any other shows
// 17 of 42.
json Backup(const std::string& name, const std::string& schedule, const std::string& phase, const std::string& day) {
  json labels = {{"velero.io/storage-location", "default"}};
  if (!schedule.empty()) labels["velero.io/schedule-name"] = schedule;
  json meta = Meta(name, "velero", labels);
  meta["creationTimestamp"] = "2024-05-" + day + "T02:00:00Z";
  return {{"apiVersion", "velero.io/v1"},
          {"kind", "Backup"},
          {"metadata", meta},
          {"spec",
           {{"includedNamespaces", {"app"}},
            {"storageLocation", "default"},
            {"ttl", "720h0m0s"},
            {"snapshotVolumes", true},
            {"defaultVolumesToFsBackup", false}}},
          {"status",
           {{"phase", phase},
            {"startTimestamp", "2024-05-" + day + "T02:00:00Z"},
            {"completionTimestamp", "2024-05-" + day + "T02:01:30Z"},
            {"expiration", "2024-06-" + day + "T02:00:00Z"},
            {"progress", {{"totalItems", 42}, {"itemsBackedUp", phase == "Completed" ? 42 : 17}}},
            {"version", 1},
            {"formatVersion", "1.1.0"}}}};
}

}  // namespace

void AddSandboxClusters(ResourceStore& store, const std::string& s3_endpoint) {
  // Clusters come before objects, since the store answers an unknown cluster with an error, which
  // Must would turn into an exception.
  store.AddCluster("member-1");
  store.AddCluster("member-2");
  store.AddCluster("member-3");
  store.AddCluster("member-4", false);
  AddVelero(store, "member-1", s3_endpoint, 2);
  AddVelero(store, "member-2", s3_endpoint, 1);
  // The stopped member-4 gets these namespaces too. "velero" is not in the list because AddVelero
  // creates it, so member-3 and member-4 end up without one.
  for (const auto& cluster : {"member-1", "member-2", "member-3", "member-4"}) {
    for (const auto& ns : {"default", "kube-system", "app"}) {
      Must(store.Put(cluster, {{"apiVersion", "v1"},
                               {"kind", "Namespace"},
                               {"metadata", Meta(ns, "")},
                               {"status", {{"phase", "Active"}}}}),
           "namespace");
    }
  }
  // Both nightly backups carry the label of the schedule "nightly" put below, whose "lastBackup"
  // equals the start of the second one; the restore names that second backup as its source.
  Must(store.Put("member-1", Backup("nightly-20240501020000", "nightly", "Completed", "01")), "backup");
  Must(store.Put("member-1", Backup("nightly-20240502020000", "nightly", "Completed", "02")), "backup");
  Must(store.Put("member-1", Backup("before-upgrade", "", "PartiallyFailed", "03")), "backup");
  Must(store.Put(
           "member-1",
           {{"apiVersion", "velero.io/v1"},
            {"kind", "Schedule"},
            {"metadata", Meta("nightly", "velero")},
            {"spec",
             {{"schedule", "0 2 * * *"},
              {"paused", false},
              {"template", {{"includedNamespaces", {"app"}}, {"ttl", "720h0m0s"}, {"storageLocation", "default"}}}}},
            {"status", {{"phase", "Enabled"}, {"lastBackup", "2024-05-02T02:00:00Z"}}}}),
       "schedule");
  Must(store.Put("member-1", {{"apiVersion", "velero.io/v1"},
                              {"kind", "Restore"},
                              {"metadata", Meta("restore-app", "velero")},
                              {"spec", {{"backupName", "nightly-20240502020000"}, {"includedNamespaces", {"app"}}}},
                              {"status",
                               {{"phase", "Completed"},
                                {"startTimestamp", "2024-05-02T08:00:00Z"},
                                {"completionTimestamp", "2024-05-02T08:00:40Z"}}}}),
       "restore");
  Must(store.Put("member-2", Backup("manual-1", "", "Completed", "04")), "backup");
}

std::vector<S3Object> SandboxObjects() {
  std::vector<S3Object> objects;
  // The names of the backups in both clusters: member-1 and member-2 share one bucket, so manual-1
  // of member-2 lies beside the others. A key repeats the name, as in
  // "backups/manual-1/manual-1-logs.gz".
  for (const char* b : {"nightly-20240501020000", "nightly-20240502020000", "before-upgrade", "manual-1"}) {
    objects.push_back(
        {kSandboxBucket, std::string("backups/") + b + "/" + b + "-logs.gz", Gzip(std::string("log of ") + b + "\n")});
  }
  // Restore files have an extra "restore-" before the restore's name, hence the doubled word for
  // "restore-app".
  objects.push_back({kSandboxBucket, "restores/restore-app/restore-restore-app-logs.gz", Gzip("restore log\n")});
  objects.push_back({kSandboxBucket, "restores/restore-app/restore-restore-app-results.gz", Gzip("{\"errors\":{}}\n")});
  return objects;
}

}  // namespace tarnix::testsupport
