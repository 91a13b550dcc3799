// A small fleet of member clusters with Velero objects, for the sandbox and end-to-end tests.
//
//   member-1: Velero installed and ready; default storage location "default" (Available) on the S3
//             stand-in, bucket "velero"; backups, a schedule, a restore; snapshot classes.
//   member-2: Velero installed, same backend as member-1, deployment not ready (1 of 2 replicas).
//   member-3: no Velero (no namespace "velero").
//   member-4: not running.
#pragma once

#include <string>
#include <vector>

#include "testsupport/resource_store.h"
#include "testsupport/s3_server.h"

namespace tarnix::testsupport {

inline constexpr char kSandboxAccessKey[] = "sandbox-access-key";
inline constexpr char kSandboxSecretKey[] = "sandbox-secret-key";
inline constexpr char kSandboxRegion[] = "minio";
inline constexpr char kSandboxBucket[] = "velero";

// Fills the store; `s3_endpoint` is the storage locations' "s3Url".
void AddSandboxClusters(ResourceStore& store, const std::string& s3_endpoint);

// The log and result files of the sandbox's backups and restores, for the S3 stand-in, gzip-compressed
// as Velero stores them.
std::vector<S3Object> SandboxObjects();

}  // namespace tarnix::testsupport
