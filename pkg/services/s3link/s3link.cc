/*
 * Works out links to Velero's logs and results in object storage: a presigned S3 URL where a
 * client is available, otherwise a download address. LinkContexts turns a backup or its labels
 * into a storage location and caches one LinkContext for each location. LinkBatch collects items
 * that point to those contexts, and Run writes each link to its target, checking objects in
 * parallel. The contexts and targets must therefore outlive Run. LinkWork ends this work before
 * the request's deadline, leaving time to send the answer.
 */
#include "pkg/services/s3link/s3link.h"

#include <absl/strings/escaping.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/util/net/answer_budget.h"
#include "pkg/util/net/redirect.h"
#include "pkg/velero/names.h"

namespace tarnix::services::s3link {
namespace {

// The key format with `name` in both places.
std::string ObjectKey(std::string_view format, const std::string& name) {
  // Replaces the first two "%s" and copies everything else, so "a/%s/b-%s" with name "n" gives
  // "a/n/b-n". The name is not scanned again, so a "%s" inside it stays as text. The bounds check
  // covers a format that ends in '%'.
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

// Has three outcomes. If the HEAD fails for whatever reason, the result is empty and no link is
// offered. If the object is there but signing fails, the error is logged and the download address
// is used. Without a client or bucket the download address is returned with no check at all.
std::string ObjectURL(const contextutil::Context& ctx, const engine::S3Client* client, const std::string& base_url,
                      const std::string& bucket, const std::string& name, std::string_view key_format,
                      const char* presignFailure) {
  const std::string key = ObjectKey(key_format, name);
  if (client != nullptr && !bucket.empty()) {
    if (!client->HeadObject(ctx, bucket, key).ok()) return "";
    StatusOr<std::string> url = client->PresignGetObject(bucket, key, kPresignExpiry);
    if (url.ok()) return std::move(*url);
    TLOG_ERROR_S(url.status().error_message(), presignFailure,
                 {{"baseURL", base_url}, {"bucket", bucket}, {"name", name}});
  }
  return DownloadURL(base_url, key);
}

// Where a request's link work ends: AnswerReserve before the request's deadline.
contextutil::Context::Clock::time_point LinkWorkEnd(const contextutil::Context& request) {
  using Clock = contextutil::Context::Clock;
  // A request without a deadline puts no time limit on the link work.
  if (!request.has_deadline()) return Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  // A deadline already passed is returned as it is, since there is no time left to share out.
  if (request.deadline() <= now) return request.deadline();
  // With 10 s left a fifth is 2 s, so link work ends 8 s from now, or later if kMaxAnswerReserve
  // is below 2 s.
  const auto left = std::chrono::floor<std::chrono::milliseconds>(request.deadline() - now);
  return request.deadline() - std::chrono::duration_cast<Clock::duration>(AnswerReserve(left));
}

// A missing key and an empty value look the same to the caller.
std::string ConfigValue(const velero::StringMap& config, const char* key) {
  auto it = config.find(key);
  return it == config.end() ? std::string() : it->second;
}

}  // namespace

std::string DownloadBaseURL(const std::string& s3_url, const std::string& bucket) {
  // Ends in "?" so that DownloadURL can append its query parameter directly.
  return s3_url + "/api/v1/buckets/" + bucket + "/objects/download?";
}

std::string DownloadURL(const std::string& base_url, const std::string& key) {
  return base_url + "prefix=" + absl::Base64Escape(key);
}

// Path style is the default: only these six exact spellings turn it off. An empty text, as from a
// location without the setting, gives true, and so does "no".
bool ParsePathStyle(const std::string& text) {
  static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* f : kFalse) {
    if (text == f) return false;
  }
  return true;
}

// The three getters differ only in the key format and in the message logged when signing fails.
std::string getBackupLogURL(const contextutil::Context& ctx, const engine::S3Client* client,
                            const std::string& base_url, const std::string& bucket, const std::string& name) {
  return ObjectURL(ctx, client, base_url, bucket, name, kBackupLogKeyFormat, "backup log s3 client pre sign object");
}

std::string getRestoreLogURL(const contextutil::Context& ctx, const engine::S3Client* client,
                             const std::string& base_url, const std::string& bucket, const std::string& name) {
  return ObjectURL(ctx, client, base_url, bucket, name, kRestoreLogKeyFormat, "restore log s3 client object pre sign");
}

std::string getRestoreResultsURL(const contextutil::Context& ctx, const engine::S3Client* client,
                                 const std::string& base_url, const std::string& bucket, const std::string& name) {
  return ObjectURL(ctx, client, base_url, bucket, name, kRestoreResultsKeyFormat,
                   "restore results s3 client object pre sign");
}

std::chrono::milliseconds AnswerReserve(std::chrono::milliseconds left) {
  if (left.count() <= 0) return std::chrono::milliseconds(0);
  // Integer division rounds down: 12 ms left reserves 2 ms, and 4 ms left reserves nothing.
  return std::min(left / 5, kMaxAnswerReserve);
}

LinkWork::LinkWork(const contextutil::Context& request) : limited_(request, LinkWorkEnd(request)) {}

// Keeps the addresses of `link` and `out`, not copies, so neither may move or be destroyed before
// Run.
void LinkBatch::Add(const LinkContext& link, Kind kind, const std::string& name, std::string* out) {
  items_.push_back(Item{&link, kind, name, out});
}

void LinkBatch::Run() {
  // One budget for the page's HEADs: each is cut to what is left of it.
  const engine::LimitedContext budget(ctx_, budget_);
  const contextutil::Context& ctx = budget.ctx();
  auto work = [&ctx](const Item& item) {
    const LinkContext& l = *item.link;
    switch (item.kind) {
      case Kind::kBackupLog: *item.out = getBackupLogURL(ctx, l.client.get(), l.base_url, l.bucket, item.name); break;
      case Kind::kRestoreLog: *item.out = getRestoreLogURL(ctx, l.client.get(), l.base_url, l.bucket, item.name); break;
      case Kind::kRestoreResults:
        *item.out = getRestoreResultsURL(ctx, l.client.get(), l.base_url, l.bucket, item.name);
        break;
    }
  };
  {
    // Only items with a client make a request; the rest cost nothing and run here. Each item writes
    // only its own target.
    util::TaskGroup heads(executor_, concurrency_);
    for (const Item& item : items_) {
      if (item.link->client != nullptr && !item.link->bucket.empty()) {
        // `item` refers to the element in items_, not to a loop copy, so the task may use it after
        // the loop moves on. items_ must not change until Wait returns.
        heads.Spawn([&work, &item] { work(item); });
      } else {
        work(item);
      }
    }
    heads.Wait();
  }
  // Cleared only after Wait, when no task refers to the items any longer. A later Run then does
  // not write to the old targets again.
  items_.clear();
}

LinkContexts::LinkContexts(const LinkWork& work, std::string cluster, backupstoragelocation::Service& locations,
                           kubernetes::Service& kubernetes, backup::Service* backups)
    : ctx_(work.ctx()),
      cluster_(std::move(cluster)),
      locations_(locations),
      kubernetes_(kubernetes),
      backups_(backups) {}

const LinkContext& LinkContexts::ForBackupLabels(const velero::StringMap& labels) {
  auto it = labels.find(velero::kStorageLocationLabel);
  if (it == labels.end() || it->second.empty()) return empty_;
  return ForLocation(it->second);
}

const LinkContext& LinkContexts::ForBackup(const std::string& backup_name) {
  // `backups` may be null, in which case no backup can be looked up and the shared empty context
  // is returned.
  if (backups_ == nullptr || backup_name.empty()) return empty_;
  auto it = location_of_backup_.find(backup_name);
  if (it == location_of_backup_.end()) {
    std::string location;
    StatusOr<velero::Backup> backup = backups_->GetBackup(ctx_, cluster_, backup_name);
    if (backup.ok()) {
      auto label = backup->metadata.labels.find(velero::kStorageLocationLabel);
      if (label != backup->metadata.labels.end()) location = label->second;
    }
    // An empty location is cached too, whether the lookup failed or the label was missing, so many
    // restores of one backup cost a single GetBackup.
    it = location_of_backup_.emplace(backup_name, std::move(location)).first;
  }
  if (it->second.empty()) return empty_;
  return ForLocation(it->second);
}

const LinkContext& LinkContexts::ForLocation(const std::string& location) {
  auto it = by_location_.find(location);
  if (it == by_location_.end()) {
    LinkContext built = build(location);
    // The link work ran out of time (or the caller went away) while the context was worked out:
    // its reads were cut short, so nothing is linked to, not even the download address, which
    // would go out unchecked.
    if (ctx_.IsCancelled()) built = LinkContext{};
    // The emptied context is cached as well, so asking for this location again starts no further
    // reads.
    it = by_location_.emplace(location, std::move(built)).first;
  }
  return it->second;
}

// Fills the context step by step, and each early return keeps what is already set. A failed
// location read leaves it empty, a refused scheme leaves only the bucket, and missing credentials
// leave the bucket and download address but no client.
LinkContext LinkContexts::build(const std::string& location) {
  LinkContext out;
  StatusOr<velero::BackupStorageLocation> bsl = locations_.GetBackupStorageLocation(ctx_, cluster_, location);
  if (!bsl.ok()) return out;

  const velero::StringMap& config = bsl->spec.config;
  const std::string s3_url = ConfigValue(config, kS3URLConfigKey);
  const std::string region = ConfigValue(config, kRegionConfigKey);
  const std::string path_style = ConfigValue(config, kS3ForcePathStyleConfigKey);
  if (bsl->spec.objectStorage.has_value()) out.bucket = bsl->spec.objectStorage->bucket;

  // An address on another protocol (file:, gopher:, ...) is neither fetched nor linked to.
  const std::string scheme = util::net::URLScheme(s3_url);
  // An address without a scheme passes this check; only a scheme other than http or https is
  // turned away.
  if (!scheme.empty() && !util::net::IsHTTPURL(s3_url)) {
    TLOG_V(1) << "storage location " << location << " has an s3Url that is not http(s); no links";
    return out;
  }
  engine::Timeouts timeouts = kubernetes_.OutboundTimeouts();
  // The storage's answers count towards the cluster whose location it is.
  const util::net::AnswerBudget::Account account = util::net::AnswerBudget::Process().For(cluster_);
  timeouts.redirect_probe.account = account;
  timeouts.s3.account = account;

  // The download address uses where the storage answers from; the S3 client the configured address.
  out.base_url = DownloadBaseURL(util::net::GetRedirectURL(ctx_, s3_url, timeouts.redirect_probe), out.bucket);

  // Credentials belong to the cluster, not to a location, so they are read once and shared by the
  // locations built here. A failure is kept as well: it is not retried, and later locations get no
  // client either.
  if (!credentials_.has_value()) {
    credentials_.emplace(
        kubernetes_.GetS3Config(ctx_, cluster_, kubernetes::kVeleroNamespace, kubernetes::kVeleroDeployment));
  }
  if (!credentials_->ok()) return out;

  engine::S3Config s3;
  s3.AccessKey = (*credentials_)->AccessKeyID;
  s3.SecretKey = (*credentials_)->SecretAccessKey;
  s3.S3URL = s3_url;
  s3.Bucket = out.bucket;
  s3.Region = region;
  s3.S3ForcePathStyle = ParsePathStyle(path_style);
  s3.Limits = timeouts.s3;
  StatusOr<std::unique_ptr<engine::S3Client>> client = engine::NewS3Client(s3);
  // A client that cannot be built is not an error here: the context keeps its base_url, and
  // ObjectURL falls back to the download address.
  if (client.ok()) out.client = std::move(*client);
  return out;
}

}  // namespace tarnix::services::s3link
