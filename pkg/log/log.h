// The server's levelled logger.
//
// Every line goes to standard error with the header
//   Lmmdd hh:mm:ss.uuuuuu ppppppp file:line] message
// (L is I, W, E or F; ppppppp the process id right-aligned in seven columns). A fatal line ends the
// process with status 255. Verbosity levels (-v, -vmodule) gate TLOG_V lines.
//
// Where lines go is set once at start-up with Configure (the logger's command-line flags): by default
// standard error only, unbuffered, one write per line. Log files are buffered and flushed every 5
// seconds by the daemon of StartFlushDaemon, at once for error and fatal lines, and by Flush.
//
// Thread safety: every function may be called from any thread, except Configure, which must run
// before other threads log.
//
// Use:
//   TLOG_INFO << "listening on " << port;
//   TLOG_V(4) << "details";
//   TLOG_ERROR_S(err_text, "failed to list backups", {{"cluster", name}});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace tarnix::log {

enum class Severity { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// The logger's flags, with their defaults. On the command line they are written with "-" for "_"
// (--log-dir, --skip-headers, -v).
struct Options {
  std::string log_dir;                // write log files in this directory (when not logging to stderr only)
  std::string log_file;               // write all lines to this one file instead of per-severity files
  uint64_t log_file_max_size = 1800;  // megabytes a log file may reach before it is started anew; 0: no limit
  bool logtostderr = true;            // log to standard error instead of files
  bool alsologtostderr = false;       // log to standard error as well as files
  int v = 0;                          // verbosity of TLOG_V lines
  bool add_dir_header = false;        // show the source file's directory in the header
  bool skip_headers = false;          // write no line headers
  bool one_output = false;            // write a line only to the file of its own severity
  bool skip_log_headers = false;      // write no header block at the top of a new log file
  std::string stderrthreshold = "2";  // lines at or above this severity also go to standard error
  std::string vmodule;                // pattern=N,... verbosity per source file (glob on the base name)
  std::string log_backtrace_at;       // file:N: a line logged at that place carries a stack trace
};

// Applies the options; returns an error text for a value it cannot use (nothing is changed then).
std::string Configure(const Options& options);

// Writes out buffered log file contents.
void Flush();

// Starts, once per process, the task that flushes the log files every 5 seconds.
void StartFlushDaemon();

// Routes the gRPC library's own log output into this logger, as info lines.
void RouteGrpcLogs();

// Current verbosity (-v). Lines of TLOG_V(n) are written when n <= verbosity.
int Verbosity();
void SetVerbosity(int level);
// True when lines of TLOG_V(level) are written, honouring -vmodule for the given source file.
bool VEnabledAt(int level, const char* file);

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

// Turns a log stream expression into void (used by TLOG_V).
struct Voidify {
  void operator&(std::ostream&) {}
};

// Quotes a value the way structured lines show it.
std::string Quote(std::string_view s);

}  // namespace tarnix::log

#define TLOG_INFO ::tarnix::log::LogMessage(__FILE__, __LINE__, ::tarnix::log::Severity::kInfo).stream()
#define TLOG_WARNING ::tarnix::log::LogMessage(__FILE__, __LINE__, ::tarnix::log::Severity::kWarning).stream()
#define TLOG_ERROR ::tarnix::log::LogMessage(__FILE__, __LINE__, ::tarnix::log::Severity::kError).stream()
#define TLOG_FATAL ::tarnix::log::LogMessage(__FILE__, __LINE__, ::tarnix::log::Severity::kFatal).stream()
// An expression, so that `if (x) TLOG_V(2) << ...;` needs no braces; the stream operands are not
// evaluated when the level is off.
#define TLOG_V(n) !::tarnix::log::VEnabledAt((n), __FILE__) ? (void)0 : ::tarnix::log::Voidify() & TLOG_INFO
#define TLOG_ERROR_S(err, msg, ...) ::tarnix::log::ErrorS(__FILE__, __LINE__, (err), (msg), ##__VA_ARGS__)
