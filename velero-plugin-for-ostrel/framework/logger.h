// JSON line logger of the plugin process.
//
// Every line is one JSON object written to standard error with a single write:
//   {"@level":"info","@message":"<text>","level":"info"}
// "@level" is what the backup host reads to show the line at its level ("warn" for warnings,
// "error" for the levels above error); "level" carries the plugin's own level name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::framework {

enum class Level { kTrace, kDebug, kInfo, kWarning, kError, kFatal, kPanic };

// Parses a level name as the "--log-level" flag takes it: trace, debug, info, warn or warning,
// error, fatal, panic, without regard to case. Anything else gives nothing.
std::optional<Level> ParseLevel(std::string_view name);

// The value of "--log-level" in an argument list as the host passes it: "--log-level=x" or
// "--log-level x" (also with a single dash). Every other argument is ignored; the last occurrence
// wins; a missing value gives nothing.
std::optional<std::string> FindLogLevelArgument(int argc, const char* const* argv);

// Immutable after construction; Log may be called from any thread at once (each line is handed to
// the sink whole).
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes lines at `min_level` and above to standard error.
  explicit Logger(Level min_level = Level::kInfo);
  // Hands every line (with its trailing newline) to `sink`, for tests.
  Logger(Level min_level, Sink sink);

  bool Enabled(Level level) const { return level >= min_level_; }
  Level min_level() const { return min_level_; }

  void Log(Level level, std::string_view message) const;
  void Debug(std::string_view message) const { Log(Level::kDebug, message); }
  void Info(std::string_view message) const { Log(Level::kInfo, message); }
  void Warning(std::string_view message) const { Log(Level::kWarning, message); }
  void Error(std::string_view message) const { Log(Level::kError, message); }

  // The JSON line (with newline) for one message; exposed for tests.
  static std::string FormatLine(Level level, std::string_view message);

 private:
  Level min_level_;
  Sink sink_;
};

}  // namespace ostrel::framework
