/*
 * Converts times and durations to and from their JSON texts. ParseTime moves one position through
 * the text with ReadDigits and Expect, while ParseDuration cuts number and unit pairs off the
 * front and sums them in 128-bit arithmetic. Both must consume the whole text and answer nullopt
 * otherwise. FormatDuration picks its unit by magnitude and leaves the decimals to FractionDigits.
 */
#include "pkg/velero/time.h"

#include <date/date.h>

#include <cstddef>
#include <limits>

namespace tarnix::velero {

namespace {

// Reads exactly `count` ASCII digits. `pos` and `out` change only on success.
bool ReadDigits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// Digits after the decimal point, without trailing zeros; empty when `fraction` is 0.
std::string FractionDigits(std::uint64_t fraction, int width) {
  // Filling from the right keeps leading zeros: 5 at width 3 gives "005", hence ".005". The width
  // must match the divisor that produced the fraction.
  std::string digits(width, '0');
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? digits : "." + digits;
}

}  // namespace

// Time counts whole seconds in UTC, so %T prints no fraction and the literal Z is correct.
std::string FormatTime(Time time) { return date::format("%FT%TZ", time); }

std::optional<Time> ParseTime(std::string_view text) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  // Short-circuiting stops at the first mismatch; the fields are read later only if every one was
  // set.
  if (!ReadDigits(text, pos, 4, year) || !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, day) || !Expect(text, pos, 'T') ||
      !ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, minute) ||
      !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, second)) {
    return std::nullopt;
  }
  // Skipping the digits rounds towards the past even before 1970, because the fraction always adds
  // to the second. A point without digits is refused.
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  int offset_seconds = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int offset_hours, offset_minutes;
    if (!ReadDigits(text, pos, 2, offset_hours) || !Expect(text, pos, ':') ||
        !ReadDigits(text, pos, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      return std::nullopt;
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 03:00:03+02:00
    // becomes 01:00:03Z.
    offset_seconds = sign * (offset_hours * 3600 + offset_minutes * 60);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // Without this check the sum below would carry 24:00:00 into the next day. A leap second, 60, is
  // refused too.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  return Time{date::sys_days{ymd}} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
         std::chrono::seconds{second} - std::chrono::seconds{offset_seconds};
}

std::int64_t UnixSeconds(const std::optional<Time>& time) {
  return time ? time->time_since_epoch().count() : kZeroTimeUnixSeconds;
}

std::string FormatDuration(Duration duration) {
  std::int64_t count = duration.count();
  // Zero would otherwise come out as "0ns" from the nanosecond branch.
  if (count == 0) return "0s";
  bool negative = count < 0;
  // Negating in unsigned arithmetic also works for the minimum, whose magnitude 2^63 has no signed
  // 64-bit counterpart.
  std::uint64_t magnitude = negative ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);
  std::string sign = negative ? "-" : "";
  if (magnitude < 1000) return sign + std::to_string(magnitude) + "ns";
  if (magnitude < 1000'000) return sign + std::to_string(magnitude / 1000) + FractionDigits(magnitude % 1000, 3) + "µs";
  if (magnitude < 1000'000'000) {
    return sign + std::to_string(magnitude / 1000'000) + FractionDigits(magnitude % 1000'000, 6) + "ms";
  }
  std::uint64_t seconds = magnitude / 1000'000'000;
  // Built from the right: 5405 seconds give "5s", then "30m5s", then "1h30m5s". Zero minutes stay
  // once there are hours, and hours don't roll over into days.
  std::string text = std::to_string(seconds % 60) + FractionDigits(magnitude % 1000'000'000, 9) + "s";
  std::uint64_t minutes = seconds / 60;
  if (minutes > 0) {
    text = std::to_string(minutes % 60) + "m" + text;
    std::uint64_t hours = minutes / 60;
    if (hours > 0) text = std::to_string(hours) + "h" + text;
  }
  return sign + text;
}

std::optional<Duration> ParseDuration(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '-' || text.front() == '+') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (text == "0") return Duration{0};
  if (text.empty()) return std::nullopt;
  // 2^63 is the magnitude of the smallest Duration and one more than the largest.
  constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(1) << 63;
  unsigned __int128 total = 0;
  while (!text.empty()) {
    unsigned __int128 whole = 0;
    bool any_digit = false;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      whole = whole * 10 + static_cast<unsigned>(text.front() - '0');
      // Checking after each digit keeps `whole` small enough for the 128-bit product with the
      // unit.
      if (whole > kLimit) return std::nullopt;
      any_digit = true;
      text.remove_prefix(1);
    }
    unsigned __int128 fraction = 0, scale = 1;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
        // Digits beyond the eighteenth are still consumed but not counted, which bounds `fraction
        // * nanoseconds`.
        if (scale < static_cast<unsigned __int128>(1000'000'000'000'000'000ULL)) {  // further digits cannot matter
          fraction = fraction * 10 + static_cast<unsigned>(text.front() - '0');
          scale *= 10;
        }
        any_digit = true;
        text.remove_prefix(1);
      }
    }
    if (!any_digit) return std::nullopt;
    std::size_t unit_length = 0;
    // The unit runs up to the next digit or point, so in "1h 30m" it is "h " with the space, which
    // matches no unit.
    while (unit_length < text.size() && text[unit_length] != '.' &&
           (text[unit_length] < '0' || text[unit_length] > '9')) {
      ++unit_length;
    }
    std::string_view unit = text.substr(0, unit_length);
    text.remove_prefix(unit_length);
    std::uint64_t nanoseconds;
    if (unit == "ns") {
      nanoseconds = 1;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      nanoseconds = 1000;
    } else if (unit == "ms") {
      nanoseconds = 1000'000;
    } else if (unit == "s") {
      nanoseconds = 1000'000'000;
    } else if (unit == "m") {
      nanoseconds = 60ULL * 1000'000'000;
    } else if (unit == "h") {
      nanoseconds = 3600ULL * 1000'000'000;
    } else {
      return std::nullopt;
    }
    // For "1.5h", 3600 seconds plus 5 * 3600 / 10 = 1800 seconds, in nanoseconds. Multiplying
    // before dividing keeps precision; the remainder is cut off.
    unsigned __int128 value = whole * nanoseconds + fraction * nanoseconds / scale;
    total += value;
    if (total > kLimit) return std::nullopt;
  }
  if (!negative && total == kLimit) return std::nullopt;
  if (negative) {
    // 2^63 can't be cast and negated as a signed value, so the minimum is returned directly.
    return Duration{total == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(total)};
  }
  return Duration{static_cast<std::int64_t>(total)};
}

}  // namespace tarnix::velero
