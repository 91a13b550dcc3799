// Download links for the files Velero keeps in a storage location's object storage: a backup's log
// and a restore's log and results.
//
// A link is either a presigned GET URL (valid 24 hours) of the object, handed out only after a HEAD
// of the object succeeded, or, when the server holds no S3 client for the location, the location's
// download address with the object key in Base64:
//   "<s3Url after the redirect probe>/api/v1/buckets/<bucket>/objects/download?prefix=<Base64 key>"
//
// The link context of a storage location (S3 client, download base address, bucket) is worked out
// per request by LinkContexts, once per location: every backup or restore gets the context of its
// own location, so a page that spans several locations never hands out a link into another bucket.
// A location whose "s3Url" names a scheme other than http or https gets no links at all (nothing is
// fetched from it); an empty "s3Url" means AWS S3 and one without a scheme https (see s3::Client).
//
// The links of a page are worked out together by a LinkBatch: the HEADs run concurrently (at most
// kLinkConcurrency at once, over the S3 endpoint's shared connections), all within one S3 limit, and
// all end when the request is cancelled.
//
// Links are extras of an answer whose items were read already: a request's link work (the reads of
// its link contexts, the redirect probes and the S3 checks) runs within a LinkWork, which ends it in
// time for the request to answer before its deadline. What is not worked out by then is left
// without a link, as when the S3 limit runs out; the request still answers with its items.
//
// Secrets: the cluster's S3 secret key is only handed to the S3 client; it is never logged, put in
// an error text or returned. Only signed URLs leave the server.
//
// Layers: a service used by the backup and restore handlers; calls the storage-location, backup and
// cluster services, the redirect probe (pkg/util/net) and the S3 client (pkg/engine).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/engine/s3.h"
#include "pkg/services/backup/backup.h"
#include "pkg/services/backupstoragelocation/backupstoragelocation.h"
#include "pkg/services/kubernetes/kubernetes.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/statusor.h"
#include "pkg/util/workerpool/executor.h"
#include "pkg/velero/types.h"

namespace tarnix::services::s3link {

// Object keys in the bucket (each %s is the object's name).
inline constexpr char kBackupLogKeyFormat[] = "backups/%s/%s-logs.gz";
inline constexpr char kRestoreLogKeyFormat[] = "restores/%s/restore-%s-logs.gz";
inline constexpr char kRestoreResultsKeyFormat[] = "restores/%s/restore-%s-results.gz";

// HEADs of one page running at once.
inline constexpr std::size_t kLinkConcurrency = 16;

// How long a presigned link is valid.
inline constexpr std::chrono::seconds kPresignExpiry{86400};

// The S3 settings a storage location keeps in its config.
inline constexpr char kS3URLConfigKey[] = "s3Url";
inline constexpr char kRegionConfigKey[] = "region";
inline constexpr char kS3ForcePathStyleConfigKey[] = "s3ForcePathStyle";

// What the links of one storage location are made from. No client and an empty base: no links.
struct LinkContext {
  std::shared_ptr<const engine::S3Client> client;  // null when none could be built
  std::string base_url;                            // download base address, "" when unknown
  std::string bucket;
};

// "<s3Url>/api/v1/buckets/<bucket>/objects/download?".
std::string DownloadBaseURL(const std::string& s3_url, const std::string& bucket);
// The fallback link: base + "prefix=" + standard Base64 (with padding, no further escaping) of key.
std::string DownloadURL(const std::string& base_url, const std::string& key);
// Velero's "s3ForcePathStyle" text as a boolean: "0", "f", "F", "FALSE", "false", "False" are
// false; everything else, the empty text included, is true.
bool ParsePathStyle(const std::string& text);

// The time a request's link work leaves before the request's deadline for the rest of the request,
// out of `left`, the time left when the link work starts: a fifth of it, at most kMaxAnswerReserve.
//
// After its links, a request still converts its page, and the answer is encoded and written; the
// deadline is checked before the answer goes out (middleware::Unary, the JSON gateway), so link work
// that ran up to the deadline would turn a page that was read into code 4. The rest itself takes
// milliseconds; what it may wait for is the scheduler: the threads of the S3 checks ending and the
// request's thread running again, which on a busy machine takes a few time slices. A fifth keeps
// most of a short deadline for links while the rest gets room in proportion; past 2 s the reserve
// stays at kMaxAnswerReserve, well above what the rest takes, so a long deadline gives up no more
// link time than that.
inline constexpr std::chrono::milliseconds kMaxAnswerReserve{400};
std::chrono::milliseconds AnswerReserve(std::chrono::milliseconds left);

// The time limit of one request's link work: ends AnswerReserve(time left) before the request's
// deadline (no limit of its own when the request has no deadline; each call keeps its own limit).
// Its Context carries the request's authorization and follows the request's cancellation (a caller
// that went away ends the link work at once); running out of time ends only the link work, never
// the request.
//
// Made by the request's thread once its items are read, before its LinkContexts and LinkBatch,
// which must not outlive it.
class LinkWork {
 public:
  explicit LinkWork(const contextutil::Context& request);
  LinkWork(const LinkWork&) = delete;
  LinkWork& operator=(const LinkWork&) = delete;

  // The Context of every call the link work makes.
  const contextutil::Context& ctx() const { return limited_.ctx(); }

 private:
  engine::LimitedContext limited_;
};

// The links of one object. With a client and a bucket: HEAD the object ("" when that fails), then
// presign a GET for kPresignExpiry; a presign failure is logged (message, "baseURL", "bucket",
// "name") and falls back to DownloadURL. Without a client or bucket: DownloadURL. Callers ask only
// when the base address is not empty.
// The HEAD runs for the request of ctx.
std::string getBackupLogURL(const contextutil::Context& ctx, const engine::S3Client* client,
                            const std::string& base_url, const std::string& bucket, const std::string& name);
std::string getRestoreLogURL(const contextutil::Context& ctx, const engine::S3Client* client,
                             const std::string& base_url, const std::string& bucket, const std::string& name);
std::string getRestoreResultsURL(const contextutil::Context& ctx, const engine::S3Client* client,
                                 const std::string& base_url, const std::string& bucket, const std::string& name);

// The links of one page. Add names a link and where it goes; Run works them all out, the HEADs
// concurrently on the executor (as a task group of the request), and writes each into its target
// (the answer's items keep their order and each its own location's link; a failed HEAD leaves only
// its own target empty).
//
// The HEADs of a page share one time budget (the S3 limit): what is still waiting when it runs out
// gets no link, so a hung S3 costs a page one S3 limit, however many items it has.
//
// The budget counts from Run and is cut to the end of the request's link work (LinkWork).
//
// Thread safety: belongs to one request thread. The targets and link contexts must live until Run
// returns.
class LinkBatch {
 public:
  enum class Kind { kBackupLog, kRestoreLog, kRestoreResults };

  // executor may be null (every HEAD then runs on the request's thread).
  LinkBatch(const LinkWork& work, util::Executor* executor, std::chrono::milliseconds budget,
            std::size_t concurrency = kLinkConcurrency)
      : ctx_(work.ctx()), executor_(executor), budget_(budget), concurrency_(concurrency == 0 ? 1 : concurrency) {}

  // Queues the link of object `name` of the given kind; `out` is set by Run. Asks only when the
  // base address is not empty (as the functions above).
  void Add(const LinkContext& link, Kind kind, const std::string& name, std::string* out);

  // Works out every queued link; returns when all are written. Never fails.
  void Run();

 private:
  struct Item {
    const LinkContext* link;
    Kind kind;
    std::string name;
    std::string* out;
  };
  const contextutil::Context& ctx_;
  util::Executor* const executor_;
  const std::chrono::milliseconds budget_;
  const std::size_t concurrency_;
  std::vector<Item> items_;
};

// The link contexts of one request for one cluster, cached by storage location name (and, for
// restores, the storage location of each backup by backup name); the cluster's S3 credentials are
// read at most once. Link computation never fails the request: whatever cannot be read leaves the
// context empty or without a client. Every read runs within the request's link work.
//
// Thread safety: belongs to one request thread; not locked. The services must outlive it.
class LinkContexts {
 public:
  LinkContexts(const LinkWork& work, std::string cluster, backupstoragelocation::Service& locations,
               kubernetes::Service& kubernetes, backup::Service* backups = nullptr);

  // The context of the storage location named by the label "velero.io/storage-location"; empty
  // when the label is missing or empty, the location cannot be read, or the link work's time ran
  // out while its context was being worked out.
  const LinkContext& ForBackupLabels(const velero::StringMap& labels);
  // The context of the storage location of the named backup (read with the backup service, which
  // must have been given); empty when the backup cannot be read.
  const LinkContext& ForBackup(const std::string& backup_name);

 private:
  const LinkContext& ForLocation(const std::string& location);
  LinkContext build(const std::string& location);

  const contextutil::Context& ctx_;
  const std::string cluster_;
  backupstoragelocation::Service& locations_;
  kubernetes::Service& kubernetes_;
  backup::Service* backups_;

  const LinkContext empty_;
  std::map<std::string, LinkContext> by_location_;
  std::map<std::string, std::string> location_of_backup_;  // backup name -> location name ("" unknown)
  std::optional<StatusOr<kubernetes::S3Credentials>> credentials_;
};

}  // namespace tarnix::services::s3link
