#include "pkg/services/s3link/s3link.h"

#include <absl/strings/escaping.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "pkg/log/log.h"
#include "pkg/util/net/redirect.h"
#include "pkg/velero/names.h"

namespace tarnix::services::s3link {
namespace {

// Long-lived helper threads for the HEADs of link batches, shared by all requests. A batch hands
// work only to a helper that is free right now (starting one while under the cap), never queues
// behind another request: when none is free the request's own thread does the work. So steady load
// creates no threads, and a request never waits for another one's S3 calls. A helper idle for a
// while ends.
class LinkHelpers {
 public:
  static LinkHelpers& Get() {
    static auto* helpers = new LinkHelpers();  // lives as long as the process
    return *helpers;
  }

  // Runs fn on a free helper; false (fn not run) when none is free and the cap is reached.
  bool TryRun(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_ == 0) {
      if (threads_ >= kMaxThreads) return false;
      try {
        std::thread([this] { Loop(); }).detach();
      } catch (const std::system_error& e) {
        TLOG_ERROR << "cannot start a link worker: " << e.what();
        return false;
      }
      ++threads_;
      ++free_;
    }
    --free_;  // reserved for fn: every queued task has a helper of its own
    tasks_.push_back(std::move(fn));
    ready_.notify_one();
    return true;
  }

 private:
  static constexpr std::size_t kMaxThreads = 32;
  static constexpr std::chrono::seconds kIdleExpiry{30};

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!ready_.wait_for(lock, kIdleExpiry, [this] { return !tasks_.empty(); })) {
        if (free_ > 0) {  // not reserved by a TryRun in flight: end
          --free_;
          --threads_;
          return;
        }
        continue;
      }
      std::function<void()> fn = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      ++free_;
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_ ABSL_GUARDED_BY(mu_);
  std::size_t threads_ ABSL_GUARDED_BY(mu_) = 0;
  std::size_t free_ ABSL_GUARDED_BY(mu_) = 0;  // helpers neither running nor reserved
};

// The key format with `name` in both places.
std::string objectKey(std::string_view format, const std::string& name) {
  std::string key;
  key.reserve(format.size() + 2 * name.size());
  int used = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && used < 2) {
      key += name;
      ++used;
      ++i;
    } else {
      key += format[i];
    }
  }
  return key;
}

std::string objectURL(const contextutil::Context& ctx, const engine::S3Client* client, const std::string& baseURL,
                      const std::string& bucket, const std::string& name, std::string_view keyFormat,
                      const char* presignFailure) {
  const std::string key = objectKey(keyFormat, name);
  if (client != nullptr && !bucket.empty()) {
    if (!client->HeadObject(ctx, bucket, key).ok()) return "";
    StatusOr<std::string> url = client->PresignGetObject(bucket, key, kPresignExpiry);
    if (url.ok()) return std::move(*url);
    TLOG_ERROR_S(url.status().error_message(), presignFailure,
                 {{"baseURL", baseURL}, {"bucket", bucket}, {"name", name}});
  }
  return downloadURL(baseURL, key);
}

std::string configValue(const velero::StringMap& config, const char* key) {
  auto it = config.find(key);
  return it == config.end() ? std::string() : it->second;
}

}  // namespace

std::string downloadBaseURL(const std::string& s3Url, const std::string& bucket) {
  return s3Url + "/api/v1/buckets/" + bucket + "/objects/download?";
}

std::string downloadURL(const std::string& baseURL, const std::string& key) {
  return baseURL + "prefix=" + absl::Base64Escape(key);
}

bool parsePathStyle(const std::string& text) {
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* f : kFalse) {
    if (text == f) return false;
  }
  return true;
}

std::string getBackupLogURL(const contextutil::Context& ctx, const engine::S3Client* client, const std::string& baseURL,
                            const std::string& bucket, const std::string& name) {
  return objectURL(ctx, client, baseURL, bucket, name, kBackupLogKeyFormat, "backup log s3 client pre sign object");
}

std::string getRestoreLogURL(const contextutil::Context& ctx, const engine::S3Client* client,
                             const std::string& baseURL, const std::string& bucket, const std::string& name) {
  return objectURL(ctx, client, baseURL, bucket, name, kRestoreLogKeyFormat, "restore log s3 client object pre sign");
}

std::string getRestoreResultsURL(const contextutil::Context& ctx, const engine::S3Client* client,
                                 const std::string& baseURL, const std::string& bucket, const std::string& name) {
  return objectURL(ctx, client, baseURL, bucket, name, kRestoreResultsKeyFormat,
                   "restore results s3 client object pre sign");
}

void LinkBatch::Add(const LinkContext& link, Kind kind, const std::string& name, std::string* out) {
  items_.push_back(Item{&link, kind, name, out});
}

void LinkBatch::Run() {
  auto work = [this](const Item& item) {
    const LinkContext& l = *item.link;
    switch (item.kind) {
      case Kind::kBackupLog: *item.out = getBackupLogURL(ctx_, l.client.get(), l.baseURL, l.bucket, item.name); break;
      case Kind::kRestoreLog: *item.out = getRestoreLogURL(ctx_, l.client.get(), l.baseURL, l.bucket, item.name); break;
      case Kind::kRestoreResults:
        *item.out = getRestoreResultsURL(ctx_, l.client.get(), l.baseURL, l.bucket, item.name);
        break;
    }
  };
  // Only items with a client make a request; the rest cost nothing and run here.
  std::vector<const Item*> remote;
  for (const Item& item : items_) {
    if (item.link->client != nullptr && !item.link->bucket.empty()) {
      remote.push_back(&item);
    } else {
      work(item);
    }
  }
  if (remote.size() <= 1 || concurrency_ == 1) {
    for (const Item* item : remote) work(*item);
    items_.clear();
    return;
  }
  // Each worker takes the next item until none is left; every item writes only its own target.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next.fetch_add(1); i < remote.size(); i = next.fetch_add(1)) work(*remote[i]);
  };
  std::mutex mu;
  std::condition_variable finished;
  std::size_t running = 0;  // guarded by mu: helpers still working for this batch
  const std::size_t helpers = std::min(concurrency_, remote.size()) - 1;  // this thread is one of them
  for (std::size_t i = 0; i < helpers; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++running;
    }
    bool handed = LinkHelpers::Get().TryRun([&] {
      worker();
      std::lock_guard<std::mutex> lock(mu);
      if (--running == 0) finished.notify_all();
    });
    if (!handed) {
      std::lock_guard<std::mutex> lock(mu);
      --running;
      break;  // no helper free: the ones handed work (and this thread) do the rest
    }
  }
  worker();
  std::unique_lock<std::mutex> lock(mu);
  finished.wait(lock, [&] { return running == 0; });
  items_.clear();
}

LinkContexts::LinkContexts(const contextutil::Context& ctx, std::string cluster,
                           backupstoragelocation::Service& locations, kubernetes::Service& kubernetes,
                           backup::Service* backups)
    : ctx_(ctx), cluster_(std::move(cluster)), locations_(locations), kubernetes_(kubernetes), backups_(backups) {}

const LinkContext& LinkContexts::ForBackupLabels(const velero::StringMap& labels) {
  auto it = labels.find(velero::kStorageLocationLabel);
  if (it == labels.end() || it->second.empty()) return empty_;
  return forLocation(it->second);
}

const LinkContext& LinkContexts::ForBackup(const std::string& backupName) {
  if (backups_ == nullptr || backupName.empty()) return empty_;
  auto it = locationOfBackup_.find(backupName);
  if (it == locationOfBackup_.end()) {
    std::string location;
    StatusOr<velero::Backup> backup = backups_->GetBackup(ctx_, cluster_, backupName);
    if (backup.ok()) {
      auto label = backup->metadata.labels.find(velero::kStorageLocationLabel);
      if (label != backup->metadata.labels.end()) location = label->second;
    }
    it = locationOfBackup_.emplace(backupName, std::move(location)).first;
  }
  if (it->second.empty()) return empty_;
  return forLocation(it->second);
}

const LinkContext& LinkContexts::forLocation(const std::string& location) {
  auto it = byLocation_.find(location);
  if (it == byLocation_.end()) it = byLocation_.emplace(location, build(location)).first;
  return it->second;
}

LinkContext LinkContexts::build(const std::string& location) {
  LinkContext out;
  StatusOr<velero::BackupStorageLocation> bsl = locations_.GetBackupStorageLocation(ctx_, cluster_, location);
  if (!bsl.ok()) return out;

  const velero::StringMap& config = bsl->spec.config;
  const std::string s3Url = configValue(config, kS3URLConfigKey);
  const std::string region = configValue(config, kRegionConfigKey);
  const std::string pathStyle = configValue(config, kS3ForcePathStyleConfigKey);
  if (bsl->spec.objectStorage.has_value()) out.bucket = bsl->spec.objectStorage->bucket;

  // An address on another protocol (file:, gopher:, ...) is neither fetched nor linked to.
  const std::string scheme = util::net::URLScheme(s3Url);
  if (!scheme.empty() && !util::net::IsHTTPURL(s3Url)) {
    TLOG_V(1) << "storage location " << location << " has an s3Url that is not http(s); no links";
    return out;
  }
  const engine::Timeouts timeouts = kubernetes_.OutboundTimeouts();

  // The download address uses where the storage answers from; the S3 client the configured address.
  out.baseURL = downloadBaseURL(util::net::GetRedirectURL(ctx_, s3Url, timeouts.redirectProbe), out.bucket);

  if (!credentials_.has_value()) {
    credentials_.emplace(
        kubernetes_.GetS3Config(ctx_, cluster_, kubernetes::kVeleroNamespace, kubernetes::kVeleroDeployment));
  }
  if (!credentials_->ok()) return out;

  engine::S3Config s3;
  s3.AccessKey = (*credentials_)->AccessKeyID;
  s3.SecretKey = (*credentials_)->SecretAccessKey;
  s3.S3URL = s3Url;
  s3.Bucket = out.bucket;
  s3.Region = region;
  s3.S3ForcePathStyle = parsePathStyle(pathStyle);
  s3.Limits = timeouts.s3;
  StatusOr<std::unique_ptr<engine::S3Client>> client = engine::NewS3Client(s3);
  if (client.ok()) out.client = std::move(*client);
  return out;
}

}  // namespace tarnix::services::s3link
