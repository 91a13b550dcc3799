// The link helpers of the S3 link service: path-style texts and the fallback download link.
#include "pkg/services/s3link/s3link.h"

#include <gtest/gtest.h>

#include "testsupport/base64.h"

namespace tarnix::services::s3link {
namespace {

using testsupport::Base64;

TEST(LinkHelpers, PathStyleTexts) {
  struct Case {
    const char* text;
    bool path_style;
  } cases[] = {{"0", false}, {"f", false}, {"F", false},    {"FALSE", false}, {"false", false}, {"False", false},
               {"1", true},  {"t", true},  {"T", true},     {"TRUE", true},   {"true", true},   {"True", true},
               {"", true},   {"no", true}, {"fAlse", true}, {" false", true}};
  for (const Case& c : cases) EXPECT_EQ(ParsePathStyle(c.text), c.path_style) << '"' << c.text << '"';
}

TEST(LinkHelpers, FallbackLinkUsesStandardBase64WithPadding) {
  const std::string base = DownloadBaseURL("http://minio.example:9000", "velero");
  EXPECT_EQ(base, "http://minio.example:9000/api/v1/buckets/velero/objects/download?");
  // "?>?" encodes to "Pz4/" (standard alphabet: '/' stays, no escaping); "a" pads with "==".
  EXPECT_EQ(DownloadURL(base, "?>?"), base + "prefix=Pz4/");
  EXPECT_EQ(DownloadURL(base, "a"), base + "prefix=YQ==");
  const contextutil::Context ctx;  // outside any request
  EXPECT_EQ(getBackupLogURL(ctx, nullptr, base, "velero", "b1"), base + "prefix=" + Base64("backups/b1/b1-logs.gz"));
  EXPECT_EQ(getRestoreLogURL(ctx, nullptr, base, "velero", "r1"),
            base + "prefix=" + Base64("restores/r1/restore-r1-logs.gz"));
  EXPECT_EQ(getRestoreResultsURL(ctx, nullptr, base, "velero", "r1"),
            base + "prefix=" + Base64("restores/r1/restore-r1-results.gz"));
}

}  // namespace
}  // namespace tarnix::services::s3link
