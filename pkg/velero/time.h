// Times and durations in the text forms Velero and Kubernetes write into their JSON objects.
//
//   Time      a point in time in whole seconds (a fraction read from JSON is dropped, rounding
//             towards the past). Written as RFC 3339 in UTC, "2024-05-01T01:00:00Z".
//   Duration  a signed span in nanoseconds (the range of a 64-bit nanosecond count). Written as
//             hours, minutes and seconds with unit letters: "1h0m0s", "2m0s", "1.9s", "0s",
//             "-1m30s", "500ms".
//
// Every function here is pure and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnix::velero {

using Time = std::chrono::sys_seconds;
using Duration = std::chrono::nanoseconds;

// The zero time of year 1 (0001-01-01T00:00:00Z) in Unix seconds: what an unset time reads as.
inline constexpr std::int64_t kZeroTimeUnixSeconds = -62135596800;

// RFC 3339 text in UTC with whole seconds.
std::string FormatTime(Time time);

// Parses an RFC 3339 time ("2024-05-01T01:00:00Z", "2024-05-01T03:00:00.5+02:00"); a fraction of
// a second is dropped. Returns nullopt for any other text.
std::optional<Time> ParseTime(std::string_view text);

// Seconds since 1970-01-01T00:00:00Z of a set time, kZeroTimeUnixSeconds of an unset one.
std::int64_t UnixSeconds(const std::optional<Time>& time);

// The duration text: "1h0m0s", "1m30s", "1.9s", "0s", sub-second values in "ms", "µs" or "ns".
std::string FormatDuration(Duration duration);

// Parses a duration text: an optional sign and a sequence of decimal numbers, each with an
// optional fraction and one of the units "ns", "us", "µs", "μs", "ms", "s", "m", "h"
// ("1h30m", "1.5h", "-2m", "300ms", and "0" alone). Returns nullopt for any other text and for a
// value outside the 64-bit nanosecond range.
std::optional<Duration> ParseDuration(std::string_view text);

}  // namespace tarnix::velero
