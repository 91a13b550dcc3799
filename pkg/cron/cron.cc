/*
 * Turns a cron text into bit sets, one bit for each allowed value of a field, and finds the next
 * activation by testing a moving instant against them. Parse settles the time zone first, replaces
 * a descriptor such as "@daily" with its five fields and hands each field to ParseField; an
 * "@every" text stores an interval instead. Next starts one second after the given time and jumps
 * over a month, day, hour or minute that cannot match, reading the zone's wall clock afresh after
 * each jump.
 */
#include "pkg/cron/cron.h"

#include "pkg/velero/time.h"

#include <date/date.h>
#include <date/tz.h>

#include <absl/strings/str_join.h>

#include <cctype>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace tarnix::cron {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_seconds;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Gives at least one part, so callers may read parts[0] unchecked. Empty parts are kept: "1,,2"
// yields "1", "" and "2", and ParseNumber then refuses the empty one. The parts are views into the
// caller's text.
std::vector<std::string_view> SplitOn(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    std::size_t start = pos;
    while (pos < text.size() && !IsBlank(text[pos])) ++pos;
    // Blanks at the end leave pos equal to start, which must not count as a sixth, empty field.
    if (pos > start) fields.push_back(text.substr(start, pos - start));
  }
  return fields;
}

// The zone of an expression without "TZ=": the TZ environment variable when set (empty means
// UTC), else the system's zone, else UTC.
const date::time_zone* LocalZone() {
  // Worked out once, on first use, so a later change of TZ has no effect. A TZ name that cannot be
  // found throws and goes straight to UTC, not to the system's zone.
  static const date::time_zone* const zone = []() -> const date::time_zone* {
    try {
      if (const char* tz = std::getenv("TZ"); tz != nullptr) {
        std::string_view name = tz;
        if (!name.empty() && name.front() == ':') name.remove_prefix(1);
        if (name.empty()) return date::locate_zone("UTC");
        return date::locate_zone(name);
      }
      return date::current_zone();
    } catch (const std::exception&) {
    }
    try {
      return date::locate_zone("UTC");
    } catch (const std::exception&) {
      return nullptr;  // no time zone database at all: evaluated in UTC
    }
  }();
  return zone;
}

StatusOr<const date::time_zone*> LoadZone(std::string_view name) {
  if (name.empty() || name == "UTC") name = "Etc/UTC";
  // May hand back nullptr with an OK status; Next reads that as UTC.
  if (name == "Local") return LocalZone();
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return InvalidArgumentError("provided bad location " + std::string(name) + ": unknown time zone " +
                                std::string(name));
  }
}

// The range a field may take. When names is set it must hold max - min + 1 entries, since
// ParseNumberOrName indexes it by the distance from min.
struct Bounds {
  int min;
  int max;
  const char* const* names;  // lower-case names of min, min+1, ..., or nullptr
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr Bounds kMinuteBounds{0, 59, nullptr};
constexpr Bounds kHourBounds{0, 23, nullptr};
constexpr Bounds kDayOfMonthBounds{1, 31, nullptr};
constexpr Bounds kMonthBounds{1, 12, kMonthNames};
constexpr Bounds kDayOfWeekBounds{0, 6, kDayNames};

StatusOr<int> ParseNumber(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Nine digits at most keep value within an int, as 999999999 is below 2147483647. Leading zeros
  // count towards the nine.
  if (digits.empty() || digits.size() > 9) {
    return InvalidArgumentError("failed to parse int from " + std::string(text) + ": invalid syntax");
  }
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return InvalidArgumentError("failed to parse int from " + std::string(text) + ": invalid syntax");
    value = value * 10 + (c - '0');
  }
  if (negative && value != 0) {
    return InvalidArgumentError("negative number (-" + std::to_string(value) + ") not allowed: " + std::string(text));
  }
  return value;
}

// Names must match in full: "MAR" is found at index 2 and gives 1 + 2 = 3, while "march" falls
// through to ParseNumber and fails there.
StatusOr<int> ParseNumberOrName(std::string_view text, const Bounds& bounds) {
  if (bounds.names != nullptr) {
    std::string lower(text);
    // tolower is undefined for negative values, which a plain char above 127 can have, hence the
    // cast.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int i = 0; i <= bounds.max - bounds.min; ++i) {
      if (lower == bounds.names[i]) return bounds.min + i;
    }
  }
  return ParseNumber(text);
}

// Sets the bits of one field; `any` is set when a part is "*" or "?" with no step above 1.
template <std::size_t N>
grpc::Status ParseField(std::string_view field, const Bounds& bounds, std::bitset<N>& bits, bool& any) {
  for (std::string_view part : SplitOn(field, ',')) {
    std::vector<std::string_view> range_and_step = SplitOn(part, '/');
    if (range_and_step.size() > 2) return InvalidArgumentError("too many slashes: " + std::string(part));
    std::vector<std::string_view> low_and_high = SplitOn(range_and_step[0], '-');
    int start, end;
    bool star = false;
    if (range_and_step[0] == "*" || range_and_step[0] == "?") {
      start = bounds.min;
      end = bounds.max;
      star = true;
    } else {
      if (low_and_high.size() > 2) return InvalidArgumentError("too many hyphens: " + std::string(part));
      TARNIX_ASSIGN_OR_RETURN(start, ParseNumberOrName(low_and_high[0], bounds));
      end = start;
      if (low_and_high.size() == 2) {
        TARNIX_ASSIGN_OR_RETURN(end, ParseNumberOrName(low_and_high[1], bounds));
      }
    }
    int step = 1;
    if (range_and_step.size() == 2) {
      TARNIX_ASSIGN_OR_RETURN(step, ParseNumber(range_and_step[1]));
      // "5/20" in the minute field gives 5, 25 and 45. A written range keeps its own end, so
      // "8-10/2" gives 8 and 10.
      if (low_and_high.size() == 1 && !star) end = bounds.max;  // "n/step" runs from n to the maximum
    }
    // Both ends are checked before any bit is set, because bitset::set throws when the position is
    // outside the set.
    if (start < bounds.min) {
      return InvalidArgumentError("beginning of range (" + std::to_string(start) + ") below minimum (" +
                                  std::to_string(bounds.min) + "): " + std::string(part));
    }
    if (end > bounds.max) {
      return InvalidArgumentError("end of range (" + std::to_string(end) + ") above maximum (" +
                                  std::to_string(bounds.max) + "): " + std::string(part));
    }
    // Ranges do not wrap around: "fri-mon" is 5-1 and is refused.
    if (start > end) {
      return InvalidArgumentError("beginning of range (" + std::to_string(start) + ") beyond end of range (" +
                                  std::to_string(end) + "): " + std::string(part));
    }
    if (step <= 0) return InvalidArgumentError("step of range should be a positive number: " + std::string(part));
    // Parts of a list add to the same set, so overlaps and duplicates do no harm. The addition
    // cannot overflow: i is at most 59 and a step has at most nine digits.
    for (int i = start; i <= end; i += step) bits.set(static_cast<std::size_t>(i));
    if (star && step == 1) any = true;
  }
  return grpc::Status::OK;
}

}  // namespace

StatusOr<Schedule> Parse(std::string_view text) {
  if (text.empty()) return InvalidArgumentError("empty spec string");
  Schedule schedule;
  schedule.zone_ = LocalZone();
  // The prefix is recognized only at the very start of the text, and the zone name runs to the
  // first space; a tab does not end it.
  if (text.starts_with("TZ=") || text.starts_with("CRON_TZ=")) {
    std::size_t blank = text.find(' ');
    if (blank == std::string_view::npos) {
      return InvalidArgumentError("missing expression after time zone: " + std::string(text));
    }
    std::size_t equals = text.find('=');
    TARNIX_ASSIGN_OR_RETURN(schedule.zone_, LoadZone(text.substr(equals + 1, blank - equals - 1)));
    text = Trim(text.substr(blank));
  }

  if (text.starts_with("@")) {
    std::string_view fields;
    if (text == "@yearly" || text == "@annually") {
      fields = "0 0 1 1 *";
    } else if (text == "@monthly") {
      fields = "0 0 1 * *";
    } else if (text == "@weekly") {
      fields = "0 0 * * 0";
    } else if (text == "@daily" || text == "@midnight") {
      fields = "0 0 * * *";
    } else if (text == "@hourly") {
      fields = "0 * * * *";
    } else if (text.starts_with("@every ")) {
      std::string_view duration_text = text.substr(7);
      std::optional<velero::Duration> every = velero::ParseDuration(duration_text);
      if (!every) {
        return InvalidArgumentError("failed to parse duration " + std::string(text) + ": invalid duration \"" +
                                    std::string(duration_text) + "\"");
      }
      seconds whole = std::chrono::duration_cast<seconds>(*every);
      // Next tells an "@every" schedule by a non-zero interval, so "200ms", which truncates to 0,
      // has to become one second.
      schedule.every_ = whole < seconds{1} ? seconds{1} : whole;
      return schedule;
    } else {
      return InvalidArgumentError("unrecognized descriptor: " + std::string(text));
    }
    text = fields;
  }

  std::vector<std::string_view> fields = Fields(text);
  if (fields.size() != 5) {
    std::string listed =
        absl::StrJoin(fields, " ", [](std::string* out, std::string_view field) { out->append(field); });
    return InvalidArgumentError("expected exactly 5 fields, found " + std::to_string(fields.size()) + ": [" + listed +
                                "]");
  }
  // Only the two day fields need to know whether they were "*"; the others share this throwaway
  // flag.
  bool unused_any = false;
  TARNIX_RETURN_IF_ERROR(ParseField(fields[0], kMinuteBounds, schedule.minutes_, unused_any));
  TARNIX_RETURN_IF_ERROR(ParseField(fields[1], kHourBounds, schedule.hours_, unused_any));
  TARNIX_RETURN_IF_ERROR(ParseField(fields[2], kDayOfMonthBounds, schedule.days_of_month_, schedule.any_day_of_month_));
  TARNIX_RETURN_IF_ERROR(ParseField(fields[3], kMonthBounds, schedule.months_, unused_any));
  TARNIX_RETURN_IF_ERROR(ParseField(fields[4], kDayOfWeekBounds, schedule.days_of_week_, schedule.any_day_of_week_));
  return schedule;
}

std::optional<sys_seconds> Schedule::Next(sys_seconds after) const {
  // The interval is elapsed time, so the zone plays no part: 90 minutes after 10:00:07 is
  // 11:30:07.
  if (every_.count() > 0) return after + every_;

  // Wall-clock view of an instant in the schedule's zone (UTC without a zone database).
  auto to_local = [this](sys_seconds t) {
    return zone_ != nullptr ? zone_->to_local(t) : date::local_seconds{t.time_since_epoch()};
  };
  auto to_sys = [this](date::local_seconds t) {
    // A local time that occurs twice maps to its first occurrence; one that is skipped maps to the
    // instant of the clock change.
    return zone_ != nullptr ? zone_->to_sys(t, date::choose::earliest) : sys_seconds{t.time_since_epoch()};
  };

  sys_seconds t = after + seconds{1};
  // The search ends with the fifth calendar year after the starting one: from 2024 it gives up on
  // reaching 2030. Without a limit, 30 February would loop forever.
  const int year_limit = static_cast<int>(date::year_month_day{date::floor<date::days>(to_local(t))}.year()) + 5;
  while (true) {
    date::local_seconds local = to_local(t);
    date::local_days day = date::floor<date::days>(local);
    date::year_month_day ymd{day};
    if (static_cast<int>(ymd.year()) > year_limit) return std::nullopt;
    date::hh_mm_ss<seconds> clock{local - day};
    sys_seconds next = t;
    // The largest unit is tested first so that a mismatch skips the most time: a January schedule
    // goes from 10 April straight to 1 May.
    if (!months_.test(static_cast<unsigned>(ymd.month()))) {
      date::year_month first_of_next = date::year_month{ymd.year(), ymd.month()} + date::months{1};
      next = to_sys(date::local_days{first_of_next / 1});
    } else if (!DayMatches(static_cast<unsigned>(ymd.day()), date::weekday{day}.c_encoding())) {
      next = to_sys(day + date::days{1});
    } else if (!hours_.test(static_cast<std::size_t>(clock.hours().count()))) {
      // Moves in real time, not on the wall clock, so an hour that the clock repeats is visited
      // twice. 10:26:40 goes to 11:00:00.
      next = t + hours{1} - clock.minutes() - clock.seconds();
    } else if (!minutes_.test(static_cast<std::size_t>(clock.minutes().count())) || clock.seconds().count() != 0) {
      next = t + minutes{1} - clock.seconds();
    } else {
      return t;
    }
    // Where a clock change repeats midnight, the earliest occurrence may lie at or before t;
    // stepping one minute instead keeps the loop moving forward.
    t = next > t ? next : t + minutes{1};
  }
}

bool Schedule::DayMatches(unsigned day_of_month_number, unsigned weekday) const {
  bool day_of_month = days_of_month_.test(day_of_month_number);
  bool day_of_week = days_of_week_.test(weekday);
  // A "*" field has all its bits set, so requiring both leaves the other field to decide. With "0
  // 0 13 * 5" neither flag is set, and the 13th or a Friday is enough.
  if (any_day_of_month_ || any_day_of_week_) return day_of_month && day_of_week;
  return day_of_month || day_of_week;
}

}  // namespace tarnix::cron
