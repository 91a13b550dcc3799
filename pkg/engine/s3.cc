/*
 * Copies the config's settings into client options, leaving Bucket out, and logs and passes on the
 * status when creation fails.
 */
#include "pkg/engine/s3.h"

#include "pkg/log/log.h"

namespace tarnix::engine {

StatusOr<std::unique_ptr<S3Client>> NewS3Client(const S3Config& config) {
  s3::ClientOptions options;
  options.credentials.access_key_id = config.AccessKey;
  options.credentials.secret_access_key = config.SecretKey;
  options.endpoint = config.S3URL;
  options.region = config.Region;
  options.force_path_style = config.S3ForcePathStyle;
  options.limits = config.Limits;
  auto client = s3::Client::Create(std::move(options));
  if (!client.ok()) {
    TLOG_ERROR_S(client.status().error_message(), "failed to create session");
    return client.status();
  }
  // The unique_ptr inside the StatusOr cannot be copied, so it is moved out.
  return std::move(*client);
}

}  // namespace tarnix::engine
