/*
 * Formats log messages as JSON lines and hands them to a sink, by default standard error. Log
 * drops messages below the minimum level, then FormatLine builds the line and the sink receives it
 * with its newline. The level parsing and argument search are separate helpers that share no state
 * with the logger.
 */
#include "velero-plugin-for-ostrel/framework/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>

namespace ostrel::framework {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // Taking unsigned char keeps bytes above 127 from reaching tolower as negative values, which
  // would be undefined.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The level name the host understands under "@level".
const char* HostLevelName(Level level) {
  switch (level) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarning: return "warn";
    // Error, fatal and panic all land here; OwnLevelName keeps them apart.
    default: return "error";
  }
}

const char* OwnLevelName(Level level) {
  switch (level) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarning: return "warning";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
    case Level::kPanic: return "panic";
  }
  return "info";
}

// Repeats until all bytes are out, because write may accept only part of the data or be
// interrupted by a signal.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing standard error.
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<Level> ParseLevel(std::string_view name) {
  const std::string n = Lower(name);
  if (n == "trace") return Level::kTrace;
  if (n == "debug") return Level::kDebug;
  if (n == "info") return Level::kInfo;
  if (n == "warn" || n == "warning") return Level::kWarning;
  if (n == "error") return Level::kError;
  if (n == "fatal") return Level::kFatal;
  if (n == "panic") return Level::kPanic;
  return std::nullopt;
}

std::optional<std::string> FindLogLevelArgument(int argc, const char* const* argv) {
  std::optional<std::string> found;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.starts_with("--")) {
      arg.remove_prefix(2);
    } else if (arg.starts_with("-")) {
      arg.remove_prefix(1);
    } else {
      continue;
    }
    if (arg == "log-level") {
      // Advancing i consumes the value, so it is not examined as an argument itself. A final
      // "--log-level" without a value leaves an earlier find in place.
      if (i + 1 < argc) found = argv[++i];
    } else if (arg.starts_with("log-level=")) {
      found = std::string(arg.substr(std::string_view("log-level=").size()));
    }
  }
  return found;
}

Logger::Logger(Level min_level)
    : Logger(min_level, [](std::string_view line) {
        // A line longer than the pipe's atomic size could interleave with another thread's line.
        static std::mutex mu;
        // The mutex is static, so all loggers built with this constructor share it, copies
        // included.
        std::lock_guard<std::mutex> lock(mu);
        WriteAll(STDERR_FILENO, line);
      }) {}

Logger::Logger(Level min_level, Sink sink) : min_level_(min_level), sink_(std::move(sink)) {}

std::string Logger::FormatLine(Level level, std::string_view message) {
  // The compact dump escapes line breaks within the message, so the newline added at the end is
  // the only one and a message stays on one line.
  nlohmann::json line = {
      {"@level", HostLevelName(level)},
      {"@message", message},
      {"level", OwnLevelName(level)},
  };
  // Invalid UTF-8 from outside input must not turn a log line into an exception.
  std::string out = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.push_back('\n');
  return out;
}

void Logger::Log(Level level, std::string_view message) const {
  // Checked first, so a suppressed message costs no JSON formatting.
  if (!Enabled(level)) return;
  sink_(FormatLine(level, message));
}

}  // namespace ostrel::framework
