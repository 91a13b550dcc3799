// Compares Schedule::Next with a minute-by-minute search over random expressions, zones and start
// times (many of them next to daylight-saving changes), and feeds the parser random texts.
#include "pkg/cron/cron.h"

#include "pkg/velero/time.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include "testsupport/status_matchers.h"

namespace tarnix::cron {
namespace {
using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;
using ::testing::IsEmpty;
using ::testing::Not;

using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// One field as written, next to the values it should allow. The values are built separately from
// the parser, so a parsing mistake cannot hide in both.
struct Field {
  std::string text;
  std::set<int> values;
  bool any = false;  // "*"
};

Field RandomField(std::mt19937& random, int min, int max, bool allow_step) {
  Field field;
  switch (random() % (allow_step ? 3 : 2)) {
    case 0:
      field.text = "*";
      field.any = true;
      for (int v = min; v <= max; ++v) field.values.insert(v);
      break;
    case 1: {
      int count = 1 + static_cast<int>(random() % 3);
      for (int i = 0; i < count; ++i) {
        int v = min + static_cast<int>(random() % (max - min + 1));
        field.text += (i > 0 ? "," : "") + std::to_string(v);
        field.values.insert(v);
      }
      break;
    }
    default: {
      // Steps run from 2 to 11, never 1, so leaving any false agrees with the parser.
      int step = 2 + static_cast<int>(random() % 10);
      field.text = "*/" + std::to_string(step);
      for (int v = min; v <= max; v += step) field.values.insert(v);
    }
  }
  return field;
}

// The plain model that Next is compared with: it answers for a single wall-clock minute and does
// no jumping.
struct Expression {
  Field minute, hour, day_of_month, month, day_of_week;

  bool Matches(date::local_seconds local) const {
    date::local_days day = date::floor<date::days>(local);
    date::year_month_day ymd{day};
    date::hh_mm_ss<seconds> clock{local - day};
    bool dom = day_of_month.values.count(static_cast<int>(static_cast<unsigned>(ymd.day())));
    bool dow = day_of_week.values.count(static_cast<int>(date::weekday{day}.c_encoding()));
    // The same rule as Schedule::DayMatches, restated here so that the two can disagree.
    bool day_matches = (day_of_month.any || day_of_week.any) ? dom && dow : dom || dow;
    return clock.seconds().count() == 0 && minute.values.count(static_cast<int>(clock.minutes().count())) &&
           hour.values.count(static_cast<int>(clock.hours().count())) &&
           month.values.count(static_cast<int>(static_cast<unsigned>(ymd.month()))) && day_matches;
  }
};

// Each round checks one random expression from one start time. An activation found by the search
// must equal the result of Next exactly.
TEST(CronReference, NextAgreesWithAMinuteByMinuteSearch) {
  const char* zones[] = {"UTC",          "America/New_York",    "Europe/Berlin",
                         "Asia/Kolkata", "Australia/Lord_Howe", "America/St_Johns"};
  // Start points near daylight-saving changes of these zones, and ordinary ones.
  const char* starts[] = {"2024-03-10T06:00:00Z", "2024-11-03T04:00:00Z", "2024-03-31T00:00:00Z",
                          "2024-10-27T00:00:00Z", "2024-04-06T14:00:00Z", "2024-10-05T15:00:00Z",
                          "2024-02-28T12:34:56Z", "2024-12-31T23:59:59Z", "2024-07-15T08:00:00Z"};
  constexpr int kHorizonMinutes = 4 * 24 * 60;
  // A fixed seed gives the same expressions on each run, so a failure can be repeated.
  std::mt19937 random(424242);
  for (int i = 0; i < 400; ++i) {
    // Braces evaluate the calls from left to right, which keeps the draws in a fixed order. The
    // day and month fields take no steps.
    Expression e{RandomField(random, 0, 59, true), RandomField(random, 0, 23, true), RandomField(random, 1, 31, false),
                 RandomField(random, 1, 12, false), RandomField(random, 0, 6, false)};
    // Keep most expressions frequent enough for the search horizon.
    if (random() % 4 != 0) e.month = Field{"*", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, true};
    const char* zone_name = zones[random() % std::size(zones)];
    const date::time_zone* zone = date::locate_zone(zone_name);
    std::string text = std::string("TZ=") + zone_name + " " + e.minute.text + " " + e.hour.text + " " +
                       e.day_of_month.text + " " + e.month.text + " " + e.day_of_week.text;
    StatusOr<Schedule> schedule = Parse(text);
    ASSERT_THAT(schedule, IsOk()) << text;

    // Adds up to 7199 seconds, so starts fall on either side of a clock change and mostly off the
    // whole minute.
    sys_seconds after = *velero::ParseTime(starts[random() % std::size(starts)]) + seconds{random() % 7200};
    std::optional<sys_seconds> want;
    // The first whole minute strictly after the start: 12:34:56 gives 12:35:00, and 12:00:00 gives
    // 12:01:00.
    sys_seconds t = date::ceil<minutes>(after + seconds{1});
    // Walks real time, so a repeated wall-clock hour is tried twice and a skipped one is never
    // seen.
    for (int m = 0; m < kHorizonMinutes && !want; ++m, t += minutes{1}) {
      if (e.Matches(zone->to_local(t))) want = t;
    }
    std::optional<sys_seconds> got = schedule->Next(after);
    if (want) {
      ASSERT_EQ(got, want) << text << " after " << velero::FormatTime(after) << ": got "
                           << (got ? velero::FormatTime(*got) : "none") << ", want " << velero::FormatTime(*want);
    } else if (got) {
      // Here the loop ran through all 5760 minutes, four days, and t is the first minute it did
      // not try. A result before t would be one the search had ruled out.
      ASSERT_GE(*got, t) << text << " after " << velero::FormatTime(after);
      ASSERT_TRUE(e.Matches(zone->to_local(*got))) << text;
    }
  }
}

// Joins up to 13 pieces into a text. Parse must either refuse it with INVALID_ARGUMENT and a
// message, or return a schedule on which Next ends and moves forward.
TEST(CronReference, RandomTextsParseOrFailCleanly) {
  const char* pieces[] = {"*",      "?",       "/",          "-",   ",",   " ",        "0",
                          "5",      "59",      "60",         "7",   "31",  "jan",      "SUN",
                          "@daily", "@every ", "1h",         "TZ=", "UTC", "CRON_TZ=", "Europe/Berlin",
                          "x",      "\t",      "99999999999"};
  std::mt19937 random(7);
  sys_seconds after = *velero::ParseTime("2024-05-01T00:00:00Z");
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    int count = static_cast<int>(random() % 14);
    for (int j = 0; j < count; ++j) text += pieces[random() % std::size(pieces)];
    StatusOr<Schedule> schedule = Parse(text);
    if (!schedule.ok()) {
      ASSERT_THAT(schedule.status(), StatusIs(grpc::StatusCode::INVALID_ARGUMENT, Not(IsEmpty()))) << text;
      continue;
    }
    // No activation is a valid answer too, as for a day that its month does not have.
    std::optional<sys_seconds> next = schedule->Next(after);
    if (next) {
      ASSERT_GT(*next, after) << text;
    }
  }
}

}  // namespace
}  // namespace tarnix::cron
