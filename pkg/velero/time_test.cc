/*
 * Tests the time and duration texts in both directions with tables of values and expected results.
 * The rows concentrate on the edges: the ends of the 64-bit nanosecond range, fractions, offsets
 * and malformed text.
 */
#include "pkg/velero/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarnix::velero {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The minimum Duration is included because its magnitude doesn't fit the signed type.
TEST(DurationText, FormatsAsVeleroWritesIt) {
  struct Case {
    Duration duration;
    const char* text;
  } cases[] = {
      {Duration{0}, "0s"},
      {hours{1}, "1h0m0s"},
      {minutes{2}, "2m0s"},
      {minutes{90} + seconds{5}, "1h30m5s"},
      {hours{720}, "720h0m0s"},
      {milliseconds{1900}, "1.9s"},
      {milliseconds{1500}, "1.5s"},
      {milliseconds{500}, "500ms"},
      {nanoseconds{1500}, "1.5µs"},
      {nanoseconds{7}, "7ns"},
      {-(minutes{1} + seconds{30}), "-1m30s"},
      {Duration{std::numeric_limits<std::int64_t>::min()}, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.duration), c.text) << c.text;
}

TEST(DurationText, ParsesValidTextsAndRejectsTheRest) {
  struct Case {
    const char* text;
    // nullopt marks a text that must be refused.
    std::optional<Duration> want;
  } cases[] = {
      {"1h0m0s", hours{1}},
      {"720h0m0s", hours{720}},
      {"1.5h", minutes{90}},
      {"1h30m", minutes{90}},
      {"1.9s", milliseconds{1900}},
      {"300ms", milliseconds{300}},
      {"2us", nanoseconds{2000}},
      {"2µs", nanoseconds{2000}},
      {"-2m", -minutes{2}},
      {"+5s", seconds{5}},
      {"0", Duration{0}},
      {".5s", milliseconds{500}},
      {"2562047h47m16.854775807s", Duration{std::numeric_limits<std::int64_t>::max()}},
      {"-2562047h47m16.854775808s", Duration{std::numeric_limits<std::int64_t>::min()}},
      {"2562047h47m16.854775808s", std::nullopt},  // one nanosecond too many
      {"", std::nullopt},
      {"5", std::nullopt},
      {"1d", std::nullopt},
      {"h", std::nullopt},
      {".s", std::nullopt},
      {"1h 30m", std::nullopt},
      {"-", std::nullopt},
  };
  // The two longest accepted rows are the exact ends of the range. 2^63 nanoseconds is valid with
  // a minus sign and refused without one.
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;
}

TEST(TimeText, RoundTripsRfc3339AndDropsFractions) {
  Time time = Time{seconds{1714525203}};
  EXPECT_EQ(FormatTime(time), "2024-05-01T01:00:03Z");
  EXPECT_EQ(ParseTime("2024-05-01T01:00:03Z"), time);
  // Two hours come off for the offset, and .999 is dropped, not rounded up to second 4.
  EXPECT_EQ(ParseTime("2024-05-01T03:00:03.999+02:00"), time);
  // A negative offset is added: 20:30:03 plus 4:30 is 01:00:03 on the next day.
  EXPECT_EQ(ParseTime("2024-04-30T20:30:03-04:30"), time);
  // Half a second before the epoch reads as -1; cutting towards zero would give 0.
  EXPECT_EQ(ParseTime("1969-12-31T23:59:59.5Z"), Time{seconds{-1}});
  EXPECT_EQ(UnixSeconds(std::nullopt), -62135596800);
  EXPECT_EQ(UnixSeconds(Time{seconds{0}}), 0);

  // Covers a missing time part, a space for the T, an impossible date, hour 24, a missing zone,
  // trailing text and a point without digits.
  for (const char* bad : {"", "2024-05-01", "2024-05-01 01:00:03Z", "2024-02-30T00:00:00Z", "2024-05-01T24:00:00Z",
                          "2024-05-01T01:00:03", "2024-05-01T01:00:03Zjunk", "2024-05-01T01:00:03.Z", "yesterday"}) {
    EXPECT_EQ(ParseTime(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tarnix::velero
