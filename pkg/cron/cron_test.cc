/*
 * Checks the parser and Next against fixed tables of specs. The first table goes through NextText,
 * which parses a spec, asks for the next activation and turns any outcome into text, so that one
 * string comparison covers times, "none" and parse errors. The second calls Parse directly and
 * checks the status code and part of the message. To cover a new case, add a row to the table that
 * fits.
 */
#include "pkg/cron/cron.h"

#include "pkg/velero/time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "testsupport/status_matchers.h"

namespace tarnix::cron {
namespace {
using ::tarnix::testing::StatusIs;

using ::testing::HasSubstr;

// The text must be a valid time, since the result is dereferenced without a check.
std::chrono::sys_seconds At(const char* rfc3339) { return *velero::ParseTime(rfc3339); }

// Times come back in UTC whatever zone the spec names, so the expected values in the table are UTC
// as well.
std::string NextText(const char* spec, const char* after) {
  StatusOr<Schedule> schedule = Parse(spec);
  // Returned as text rather than asserted, so a spec that fails to parse shows its message in the
  // failed comparison.
  if (!schedule.ok()) return "parse error: " + schedule.status().error_message();
  std::optional<std::chrono::sys_seconds> next = schedule->Next(At(after));
  return next ? velero::FormatTime(*next) : "none";
}

// Rows name a zone because the result would otherwise depend on the machine's own; "@every" rows
// can do without one. To work out a row, convert to local time and back: for "30 2" in New York,
// 08:00Z on 9 March is 03:00 there, past 02:30. On the 10th the clock jumps from 02:00 to 03:00,
// so the next 02:30 is on the 11th, by then four hours behind UTC: 06:30Z.
TEST(CronNext, Matrix) {
  struct Case {
    const char* spec;
    const char* after;
    const char* want;
  } cases[] = {
      // Strictly after: an activation at the given time itself is skipped.
      {"TZ=UTC 0 1 * * *", "2024-05-01T00:30:00Z", "2024-05-01T01:00:00Z"},
      {"TZ=UTC 0 1 * * *", "2024-05-01T01:00:00Z", "2024-05-02T01:00:00Z"},
      {"TZ=UTC 0 1 * * *", "2024-05-01T00:59:59Z", "2024-05-01T01:00:00Z"},
      // The zone's wall clock decides: 01:00 in Berlin (summer time) is 23:00 UTC the day before.
      {"CRON_TZ=Europe/Berlin 0 1 * * *", "2024-05-01T00:00:00Z", "2024-05-01T23:00:00Z"},
      {"TZ=Europe/Berlin 0 1 * * *", "2024-01-15T00:00:00Z", "2024-01-16T00:00:00Z"},
      {"TZ=Asia/Kolkata */15 * * * *", "2024-05-01T00:07:00Z", "2024-05-01T00:15:00Z"},
      // Spring forward in New York on 2024-03-10: 02:30 does not exist that day.
      {"TZ=America/New_York 30 2 * * *", "2024-03-09T08:00:00Z", "2024-03-11T06:30:00Z"},
      // Fall back on 2024-11-03: 01:30 happens twice.
      {"TZ=America/New_York 30 1 * * *", "2024-11-03T04:00:00Z", "2024-11-03T05:30:00Z"},
      {"TZ=America/New_York 30 1 * * *", "2024-11-03T05:30:00Z", "2024-11-03T06:30:00Z"},
      {"TZ=America/New_York 30 1 * * *", "2024-11-03T06:30:00Z", "2024-11-04T06:30:00Z"},
      // Impossible and rare dates.
      {"TZ=UTC 0 0 30 2 *", "2024-01-01T00:00:00Z", "none"},
      {"TZ=UTC 0 0 31 4,6,9,11 *", "2024-01-01T00:00:00Z", "none"},
      {"TZ=UTC 0 0 29 2 *", "2024-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      // Day of month and day of week: either one when both are restricted, both when one is "*".
      {"TZ=UTC 0 0 13 * 5", "2024-09-01T00:00:00Z", "2024-09-06T00:00:00Z"},
      {"TZ=UTC 0 0 13 * 5", "2024-09-07T00:00:00Z", "2024-09-13T00:00:00Z"},
      {"TZ=UTC 0 0 * * 5", "2024-09-01T00:00:00Z", "2024-09-06T00:00:00Z"},
      {"TZ=UTC 0 0 ? * 5", "2024-09-01T00:00:00Z", "2024-09-06T00:00:00Z"},
      {"TZ=UTC 0 0 */2 * 5", "2024-09-01T00:00:00Z", "2024-09-03T00:00:00Z"},
      // Names, ranges, lists and steps.
      {"TZ=UTC 0 9 * jan-mar MON-fri", "2024-03-29T10:00:00Z", "2025-01-01T09:00:00Z"},
      {"TZ=UTC 5/20 * * * *", "2024-05-01T10:26:00Z", "2024-05-01T10:45:00Z"},
      {"TZ=UTC 0,30 8-10/2 * * *", "2024-05-01T08:31:00Z", "2024-05-01T10:00:00Z"},
      {"TZ=UTC 59 23 31 12 *", "2024-12-31T23:59:00Z", "2025-12-31T23:59:00Z"},
      // Descriptors.
      {"TZ=UTC @hourly", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z"},
      {"TZ=UTC @daily", "2024-05-01T10:00:00Z", "2024-05-02T00:00:00Z"},
      {"TZ=UTC @midnight", "2024-05-01T10:00:00Z", "2024-05-02T00:00:00Z"},
      {"TZ=UTC @weekly", "2024-05-01T10:00:00Z", "2024-05-05T00:00:00Z"},
      {"TZ=UTC @monthly", "2024-05-01T10:00:00Z", "2024-06-01T00:00:00Z"},
      {"TZ=UTC @yearly", "2024-05-01T10:00:00Z", "2025-01-01T00:00:00Z"},
      {"TZ=UTC @annually", "2024-05-01T10:00:00Z", "2025-01-01T00:00:00Z"},
      {"CRON_TZ=Asia/Tokyo @daily", "2024-05-01T10:00:00Z", "2024-05-01T15:00:00Z"},
      {"@every 90m", "2024-05-01T10:00:07Z", "2024-05-01T11:30:07Z"},
      {"@every 1.5s", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z"},
      {"@every 200ms", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z"},
      {"TZ=Europe/Berlin @every 1h", "2024-05-01T10:00:00Z", "2024-05-01T11:00:00Z"},
      // Blanks around and between fields.
      {"TZ=UTC   0  1 *\t* *  ", "2024-05-01T00:30:00Z", "2024-05-01T01:00:00Z"},
  };
  // EXPECT lets the remaining rows run after a failure, and the spec and start time tell which row
  // it was.
  for (const auto& c : cases) EXPECT_EQ(NextText(c.spec, c.after), c.want) << c.spec << " after " << c.after;
}

// Each row triggers one check, and the order of the checks in Parse decides which message appears.
// Three blanks are not an empty text, so they get as far as the field count and report 0 fields.
// "@every" without a blank and a duration does not match "@every " and ends as an unrecognized
// descriptor. The last row has 11 digits, over the limit of nine, so it fails as a number before
// the bounds are looked at.
TEST(CronParse, ErrorsNameTheProblem) {
  struct Case {
    const char* spec;
    const char* message;
  } cases[] = {
      {"", "empty spec string"},
      {"   ", "expected exactly 5 fields, found 0: []"},
      {"* * * *", "expected exactly 5 fields, found 4: [* * * *]"},
      {"0 0 * * * *", "expected exactly 5 fields, found 6"},
      {"@often", "unrecognized descriptor: @often"},
      {"@every", "unrecognized descriptor: @every"},
      {"@every x", "failed to parse duration @every x"},
      {"TZ=Mars/Base 0 1 * * *", "provided bad location Mars/Base"},
      {"TZ=UTC", "missing expression after time zone"},
      {"60 * * * *", "end of range (60) above maximum (59): 60"},
      {"* 24 * * *", "end of range (24) above maximum (23): 24"},
      {"0 0 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"0 0 * 13 *", "end of range (13) above maximum (12): 13"},
      {"0 0 * * 7", "end of range (7) above maximum (6): 7"},
      {"5-1 * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {"*/0 * * * *", "step of range should be a positive number: */0"},
      {"a * * * *", "failed to parse int from a"},
      {"1-2-3 * * * *", "too many hyphens: 1-2-3"},
      {"1/2/3 * * * *", "too many slashes: 1/2/3"},
      {"0 0 * foo *", "failed to parse int from foo"},
      {"99999999999 * * * *", "failed to parse int from 99999999999"},
  };
  for (const auto& c : cases) {
    StatusOr<Schedule> schedule = Parse(c.spec);
    // Compares a substring, so a row may leave out the tail of a message, such as the list of
    // fields found.
    EXPECT_THAT(schedule.status(), StatusIs(grpc::StatusCode::INVALID_ARGUMENT, HasSubstr(c.message))) << c.spec;
  }
}

}  // namespace
}  // namespace tarnix::cron
