// S3 clients for log and result links, built per request from a storage location's settings.
#pragma once

#include <memory>
#include <string>

#include "pkg/engine/timeouts.h"
#include "pkg/s3/client.h"
#include "pkg/util/statusor.h"

namespace tarnix::engine {

// The settings of one S3 client. AccessKey and SecretKey are never logged.
struct S3Config {
  std::string AccessKey;
  std::string SecretKey;
  std::string S3URL;   // endpoint URL; "" for AWS, "https://" when it names no scheme
  std::string Bucket;  // not part of the client
  std::string Region;
  bool S3ForcePathStyle = false;
  util::net::Limits Limits = Timeouts().s3;
};

using S3Client = s3::Client;

// An S3 client with static credentials, the endpoint S3URL (see s3::ClientOptions), the region, path
// style and limits of the config. When the client cannot be set up (an endpoint that is not an
// http(s) URL) it logs the
// structured error line "failed to create session" and returns the error.
StatusOr<std::unique_ptr<S3Client>> NewS3Client(const S3Config& config);

}  // namespace tarnix::engine
