// Apart from cron_test.cc: the local zone is read once per process, so this binary sets it first.
#include "pkg/cron/cron.h"

#include "pkg/velero/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include "testsupport/status_matchers.h"

namespace tarnix::cron {
namespace {
using ::tarnix::testing::IsOk;

TEST(CronLocalZone, WithoutAZoneTheTZVariableDecides) {
  ASSERT_EQ(setenv("TZ", "Asia/Tokyo", 1), 0);
  StatusOr<Schedule> schedule = Parse("0 1 * * *");
  ASSERT_THAT(schedule, IsOk());
  std::optional<std::chrono::sys_seconds> next = schedule->Next(*velero::ParseTime("2024-05-01T00:00:00Z"));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(velero::FormatTime(*next), "2024-05-01T16:00:00Z");  // 01:00 on May 2 in Tokyo
}

}  // namespace
}  // namespace tarnix::cron
