// Cron expressions and their activation times.
//
// Accepted texts (the standard cron form):
// - five blank-separated fields: minute (0-59), hour (0-23), day of month (1-31), month (1-12 or
//   jan..dec) and day of week (0-6, 0 is Sunday, or sun..sat); names are case-insensitive. A field
//   is a comma-separated list of "*" or "?", a number or name, a range "a-b", each optionally
//   followed by a step "/n" ("5/15" means 5-59/15). When either day field holds "*" or "?" (with
//   no step above 1), a day must match both day fields; otherwise matching either one is enough
//   ("0 0 13 * 5" runs on the 13th and on every Friday).
// - a descriptor: "@yearly"/"@annually", "@monthly", "@weekly", "@daily"/"@midnight", "@hourly",
//   or "@every <duration>" (Velero's duration text, e.g. "1h30m"; rounded down to whole seconds,
//   at least one second), which activates every <duration> after the given time.
// - either led by "TZ=<zone> " or "CRON_TZ=<zone> " naming an IANA time zone; without it the
//   expression is read in the server's local time zone (TZ environment variable, else the system
//   zone, else UTC).
// Activations fall on whole minutes of the zone's wall clock. A wall-clock time skipped by a
// daylight-saving change never activates; one that repeats activates each time.
//
// A parsed Schedule is immutable and safe to share between threads.
#pragma once

#include "pkg/util/statusor.h"

#include <bitset>
#include <chrono>
#include <optional>
#include <string_view>

namespace date {
class time_zone;
}

namespace tarnix::cron {

class Schedule {
 public:
  // The first activation strictly after `after`, or nullopt when there is none within five years
  // of it (e.g. "0 0 30 2 *").
  std::optional<std::chrono::sys_seconds> Next(std::chrono::sys_seconds after) const;

 private:
  friend StatusOr<Schedule> Parse(std::string_view text);

  // Whether a day (1-31, weekday 0-6 from Sunday) is one of the schedule's days.
  bool DayMatches(unsigned day_of_month, unsigned weekday) const;

  const date::time_zone* zone_ = nullptr;
  std::chrono::seconds every_{0};  // non-zero: an "@every" schedule, the fields are unused
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_of_month_;  // bits 1-31
  std::bitset<13> months_;         // bits 1-12
  std::bitset<7> days_of_week_;
  bool any_day_of_month_ = false;  // the field began with "*" or "?" and had no step above 1
  bool any_day_of_week_ = false;
};

// Parses a cron text. Errors are code 3 (INVALID_ARGUMENT) with a text that names the problem:
// "empty spec string", "expected exactly 5 fields, found 4: [...]", "unrecognized descriptor:
// @often", "provided bad location Mars/Base: ...", "end of range (60) above maximum (59): 60", ...
StatusOr<Schedule> Parse(std::string_view text);

}  // namespace tarnix::cron
