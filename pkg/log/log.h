// The server's levelled logger.
//
// Every line goes to standard error with the header
//   Lmmdd hh:mm:ss.uuuuuu ppppppp file:line] message
// (L is I, W, E or F; ppppppp the process id right-aligned in seven columns). A fatal line ends the
// process with status 255. Verbosity levels gate TLOG_V lines.
//
// Use:
//   TLOG_INFO << "listening on " << port;
//   TLOG_V(4) << "details";
//   TLOG_ERROR_S(err_text, "failed to list backups", {{"cluster", name}});
#pragma once

#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace tarnix::log {

enum class Severity { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// Current verbosity (-v). Lines of TLOG_V(n) are written when n <= verbosity.
int Verbosity();
void SetVerbosity(int level);
bool VEnabled(int level);

// Writes one finished line (header included) for the given severity; fatal lines end the process.
void Write(Severity severity, const char* file, int line, std::string_view message);

// Builds one log line and writes it when destroyed.
class LogMessage {
 public:
  LogMessage(const char* file, int line, Severity severity) : file_(file), line_(line), severity_(severity) {}
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage() { Write(severity_, file_, line_, stream_.str()); }
  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  Severity severity_;
  std::ostringstream stream_;
};

using KeyValues = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// A structured error line: "<msg>" err="<err>" key="value" ...
void ErrorS(const char* file, int line, std::string_view err, std::string_view msg, KeyValues kvs = {});
// A structured info line: "<msg>" key="value" ...
void InfoS(const char* file, int line, std::string_view msg, KeyValues kvs = {});

// Quotes a value the way structured lines show it.
std::string Quote(std::string_view s);

}  // namespace tarnix::log

#define TLOG_INFO ::tarnix::log::LogMessage(__FILE__, __LINE__, ::tarnix::log::Severity::kInfo).stream()
#define TLOG_WARNING ::tarnix::log::LogMessage(__FILE__, __LINE__, ::tarnix::log::Severity::kWarning).stream()
#define TLOG_ERROR ::tarnix::log::LogMessage(__FILE__, __LINE__, ::tarnix::log::Severity::kError).stream()
#define TLOG_FATAL ::tarnix::log::LogMessage(__FILE__, __LINE__, ::tarnix::log::Severity::kFatal).stream()
#define TLOG_V(n) \
  if (!::tarnix::log::VEnabled(n)) \
    ;                               \
  else                              \
    TLOG_INFO
#define TLOG_ERROR_S(err, msg, ...) ::tarnix::log::ErrorS(__FILE__, __LINE__, (err), (msg), ##__VA_ARGS__)
#define TLOG_INFO_S(msg, ...) ::tarnix::log::InfoS(__FILE__, __LINE__, (msg), ##__VA_ARGS__)
