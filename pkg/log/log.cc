/*
 * Turns each finished message into one complete text line and sends it to standard error, log
 * files or both, as the stored settings say. Write builds the line and picks the targets; the file
 * helpers below it open files on first use, start them anew at the size limit and flush them.
 * Configure parses the options into a fresh settings value and installs it only once all of them
 * are accepted, so it must run before other threads log. Settings are then read without a lock,
 * file state is guarded by one mutex, and the verbosity is an atomic that can change at run time.
 */
#include "pkg/log/log.h"

#include <errno.h>
#include <execinfo.h>
#include <fnmatch.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"

namespace tarnix::log {
namespace {

// Both tables are indexed by the numeric value of Severity, so their order must follow the enum.
// The names also appear in log file names and are the words stderrthreshold accepts.
constexpr int kSeverities = 4;
constexpr const char* kSeverityNames[kSeverities] = {"INFO", "WARNING", "ERROR", "FATAL"};
constexpr char kLetters[kSeverities] = {'I', 'W', 'E', 'F'};

struct VModuleEntry {
  std::string pattern;
  bool full_path;  // the pattern names a path (holds "/"), matched against the file name without extension
  int level;
};

// Settings of Configure. Written only by Configure, before other threads log; read without locks.
struct Settings {
  bool logtostderr = true;
  bool alsologtostderr = false;
  int stderr_threshold = 2;
  bool add_dir_header = false;
  bool skip_headers = false;
  bool one_output = false;
  bool skip_log_headers = false;
  // In bytes, while the option is in megabytes; 0 turns the limit off.
  uint64_t max_bytes = 1800ull << 20;
  std::string log_dir;
  std::string log_file;
  std::vector<VModuleEntry> vmodule;
  std::string backtrace_file;
  // -1 matches no line, which turns the stack trace off.
  int backtrace_line = -1;
};

Settings g_settings;
// Kept apart from g_settings because SetVerbosity may be called while other threads are logging.
std::atomic<int> g_verbosity{0};

// One open log file.
struct LogFile {
  std::FILE* file = nullptr;
  // Counts what was written since the file was opened, header block included.
  uint64_t bytes = 0;
};

std::mutex g_files_mu;
LogFile g_files[kSeverities] ABSL_GUARDED_BY(g_files_mu);  // per severity; with log_file, only [0] is used

// Returns a pointer into `path`, not a copy, so the result lives only as long as the argument.
const char* Basename(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

std::string StripExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot counts only after the last slash: "log/log.cc" becomes "log/log", while "a.b/log" stays
  // as it is.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) name = name.substr(0, dot);
  return std::string(name);
}

void WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    // A signal may interrupt the write before any byte is out, so it is tried again. Any other
    // error drops the rest of the data, and a short write goes on from the new offset.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

std::string ProgramName() {
  return program_invocation_short_name != nullptr ? program_invocation_short_name : "tarnix-apiserver";
}

// The local time now, in a strftime format.
std::string LocalTimeNow(const char* format) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof(text), format, &tm);
  return text;
}

std::string HostName() {
  char host[256] = "unknown";
  // One byte less than the buffer, whose tail is zero-filled, so a cut-off name still ends in a
  // null.
  gethostname(host, sizeof(host) - 1);
  return host;
}

std::string FileHeader() {
  std::string out = "Log file created at: ";
  out += LocalTimeNow("%Y/%m/%d %H:%M:%S");
  out += "\nRunning on machine: ";
  out += HostName();
  out += "\nBinary: ";
  out += ProgramName();
  out += "\nLog line format: [IWEF]mmdd hh:mm:ss.uuuuuu pid file:line] msg\n";
  return out;
}

// Opens the file for one severity (or the single --log-file). Caller holds g_files_mu.
bool OpenFile(int index, bool truncate) {
  LogFile& lf = g_files[index];
  if (lf.file != nullptr) {
    std::fclose(lf.file);
    lf.file = nullptr;
  }
  std::string path;
  if (!g_settings.log_file.empty()) {
    path = g_settings.log_file;
  } else {
    std::string dir = g_settings.log_dir;
    if (dir.empty()) {
      // An empty TMPDIR counts as unset.
      const char* tmp = std::getenv("TMPDIR");
      dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    }
    path = dir + "/" + ProgramName() + "." + HostName() + ".log." + kSeverityNames[index] + "." +
           LocalTimeNow("%Y%m%d-%H%M%S") + "." + std::to_string(getpid());
  }
  lf.file = std::fopen(path.c_str(), truncate ? "w" : "a");
  lf.bytes = 0;
  if (lf.file == nullptr) {
    std::string msg = "log: cannot open log file " + path + ": " + std::strerror(errno) + "\n";
    // Goes straight to standard error: Write could come back to g_files_mu, which the caller
    // already holds, and deadlock. The file stays null, so the next line for it tries to open it
    // again.
    WriteAll(STDERR_FILENO, msg);
    return false;
  }
  if (!g_settings.skip_log_headers) {
    std::string header = FileHeader();
    std::fwrite(header.data(), 1, header.size(), lf.file);
    lf.bytes += header.size();
  }
  return true;
}

void WriteToFile(int index, std::string_view line, bool flush) {
  LogFile& lf = g_files[index];
  // Files are opened by the first line that needs them. A single --log-file is appended to, so
  // earlier contents survive a restart; a per-severity file is truncated.
  if (lf.file == nullptr && !OpenFile(index, !g_settings.log_file.empty() ? false : true)) return;
  // The check comes before the write and is not repeated after reopening, so a line longer than
  // the whole limit is still written. With a limit of 1 MB (1048576 bytes), 1048500 bytes written
  // and a line of 100, the sum is 1048600 and the file starts anew.
  if (g_settings.max_bytes > 0 && lf.bytes + line.size() > g_settings.max_bytes && lf.bytes > 0) {
    // Start the file anew: a fresh file per severity, or the one --log-file truncated.
    if (!OpenFile(index, true)) return;
  }
  std::fwrite(line.data(), 1, line.size(), lf.file);
  lf.bytes += line.size();
  if (flush) std::fflush(lf.file);
}

void WriteToFiles(Severity severity, std::string_view line) {
  int sev = static_cast<int>(severity);
  bool flush = severity >= Severity::kError;
  std::lock_guard<std::mutex> lock(g_files_mu);
  // A single log file takes precedence over one_output and holds each line once, whatever its
  // severity.
  if (!g_settings.log_file.empty()) {
    WriteToFile(0, line, flush);
    return;
  }
  if (g_settings.one_output) {
    WriteToFile(sev, line, flush);
    return;
  }
  // A line goes to the file of its severity and to every file of a lower severity.
  for (int i = sev; i >= 0; --i) WriteToFile(i, line, flush);
}

std::string StackTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out = "stack trace:\n";
  for (int i = 0; i < n; ++i) {
    out += "  ";
    out += symbols != nullptr ? symbols[i] : "?";
    out += "\n";
  }
  // The symbols are one allocation, so a single free releases them all; free accepts the null of a
  // failed call.
  std::free(symbols);
  return out;
}

bool ParseInt(std::string_view s, long long& out) {
  // strtoll would stop at the end of an empty text and report 0 without an error, so it is refused
  // here.
  if (s.empty()) return false;
  std::string tmp(s);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success. The end check below refuses
  // trailing text such as "12x".
  errno = 0;
  out = std::strtoll(tmp.c_str(), &end, 10);
  return errno == 0 && end != nullptr && *end == '\0';
}

}  // namespace

// Relaxed order is enough because no other data is published through the level.
int Verbosity() { return g_verbosity.load(std::memory_order_relaxed); }
void SetVerbosity(int level) { g_verbosity.store(level, std::memory_order_relaxed); }

bool VEnabledAt(int level, const char* file) {
  // The general verbosity is tested first, so a vmodule entry can raise the level for a file but
  // not lower it.
  if (level <= Verbosity()) return true;
  if (g_settings.vmodule.empty()) return false;
  std::string path = StripExtension(file);
  std::string base = StripExtension(Basename(file));
  for (const auto& entry : g_settings.vmodule) {
    const std::string& subject = entry.full_path ? path : base;
    bool match = entry.full_path ? (fnmatch(entry.pattern.c_str(), subject.c_str(), 0) == 0 ||
                                    fnmatch(("*/" + entry.pattern).c_str(), subject.c_str(), 0) == 0)
                                 : fnmatch(entry.pattern.c_str(), subject.c_str(), 0) == 0;
    // The first matching entry decides, so order in the flag matters. With "types=2,t*=5", level 4
    // in types.cc is off, though the second pattern matches too.
    if (match) return level <= entry.level;
  }
  return false;
}

std::string Configure(const Options& options) {
  Settings s;
  s.logtostderr = options.logtostderr;
  s.alsologtostderr = options.alsologtostderr;
  s.add_dir_header = options.add_dir_header;
  s.skip_headers = options.skip_headers;
  s.one_output = options.one_output;
  s.skip_log_headers = options.skip_log_headers;
  // Megabytes to bytes: 1800 becomes 1887436800, and 0 stays 0 for no limit.
  s.max_bytes = options.log_file_max_size << 20;
  s.log_dir = options.log_dir;
  s.log_file = options.log_file;

  // stderrthreshold: a severity name or its number.
  {
    std::string t = options.stderrthreshold;
    // Upper case makes "warning" match "WARNING"; a number such as "2" passes through unchanged
    // and is parsed below.
    for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    int found = -1;
    for (int i = 0; i < kSeverities; ++i) {
      if (t == kSeverityNames[i]) found = i;
    }
    long long n = 0;
    if (found < 0 && ParseInt(t, n) && n >= 0 && n < kSeverities) found = static_cast<int>(n);
    if (found < 0) return "invalid value \"" + options.stderrthreshold + "\" for stderrthreshold";
    s.stderr_threshold = found;
  }

  // vmodule: comma-separated pattern=N.
  if (!options.vmodule.empty()) {
    std::string_view rest = options.vmodule;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      // Stray commas are allowed: "a=1,,b=2" gives two entries.
      if (item.empty()) continue;
      size_t eq = item.find('=');
      long long level = 0;
      if (eq == std::string_view::npos || eq == 0 || !ParseInt(item.substr(eq + 1), level) || level < 0) {
        return "invalid value \"" + options.vmodule + "\" for vmodule: expected pattern=N";
      }
      std::string pattern(item.substr(0, eq));
      // "foo.cc" and "foo" name the same file.
      pattern = StripExtension(pattern);
      bool full_path = pattern.find('/') != std::string::npos;
      s.vmodule.push_back({pattern, full_path, static_cast<int>(level)});
    }
  }

  // log_backtrace_at: file:N.
  if (!options.log_backtrace_at.empty()) {
    size_t colon = options.log_backtrace_at.rfind(':');
    long long line = 0;
    if (colon == std::string::npos || colon == 0 ||
        !ParseInt(std::string_view(options.log_backtrace_at).substr(colon + 1), line) || line < 0) {
      return "invalid value \"" + options.log_backtrace_at + "\" for log_backtrace_at: expected file:N";
    }
    // Write compares this with the base name of the source file, extension included, unlike a
    // vmodule pattern: "log.cc:12" is the form that matches.
    s.backtrace_file = options.log_backtrace_at.substr(0, colon);
    s.backtrace_line = static_cast<int>(line);
  }

  {
    std::lock_guard<std::mutex> lock(g_files_mu);
    // Closing and resetting the files makes the next line reopen them under the new settings.
    for (auto& lf : g_files) {
      if (lf.file != nullptr) std::fclose(lf.file);
      lf = LogFile{};
    }
    g_settings = std::move(s);
  }
  SetVerbosity(options.v);
  return "";
}

void Flush() {
  std::lock_guard<std::mutex> lock(g_files_mu);
  for (auto& lf : g_files) {
    if (lf.file != nullptr) std::fflush(lf.file);
  }
}

void StartFlushDaemon() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      // Signals are handled by the process's signal watcher, never by this task.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        Flush();
      }
    }).detach();
  });
}

void Write(Severity severity, const char* file, int line, std::string_view message) {
  const Settings& s = g_settings;
  std::string out;
  out.reserve(96 + message.size());
  if (!s.skip_headers) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    const char* name = s.add_dir_header ? file : Basename(file);
    char header[64];
    // The fields take 30 characters with a process id of up to seven digits. `n` is used as the
    // length to copy, so a longer format must still fit the buffer.
    int n = std::snprintf(header, sizeof(header), "%c%02d%02d %02d:%02d:%02d.%06ld %7d ",
                          kLetters[static_cast<int>(severity)], tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec, static_cast<long>(tv.tv_usec), static_cast<int>(getpid()));
    out.append(header, static_cast<size_t>(n));
    out.append(name);
    out.push_back(':');
    out.append(std::to_string(line));
    out.append("] ");
  }
  out.append(message);
  // A message that already ends in a newline gets no second one, so no blank line follows it.
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  if (s.backtrace_line >= 0 && line == s.backtrace_line && s.backtrace_file == Basename(file)) {
    out += StackTrace();
  }

  if (s.logtostderr) {
    // One write per line keeps lines of concurrent requests whole.
    WriteAll(STDERR_FILENO, out);
  } else {
    // The threshold matters only when logging to files. At its default of 2 a warning goes to
    // files alone and an error to both; the highest threshold is 3, so fatal lines always reach
    // standard error.
    if (s.alsologtostderr || static_cast<int>(severity) >= s.stderr_threshold) WriteAll(STDERR_FILENO, out);
    WriteToFiles(severity, out);
  }
  if (severity == Severity::kFatal) {
    // _Exit runs no exit handlers and does not flush stdio buffers, so the files must be flushed
    // first.
    Flush();
    std::_Exit(255);
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    // Escaping newlines keeps a structured entry on one line, and escaping quotes and backslashes
    // keeps the end of a value unambiguous. Other bytes pass unchanged.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

namespace {
// Keys are written as given and only values are quoted, as in "failed" err="timeout" cluster="c1".
std::string Structured(std::string_view msg, std::string_view err, KeyValues kvs) {
  std::string line = Quote(msg);
  line += " err=";
  line += Quote(err);
  for (const auto& [k, v] : kvs) {
    line.push_back(' ');
    line.append(k);
    line.push_back('=');
    line += Quote(v);
  }
  return line;
}
}  // namespace

void ErrorS(const char* file, int line, std::string_view err, std::string_view msg, KeyValues kvs) {
  // Structured takes the message before the error, the reverse of this function; both are string
  // views, so swapping them would still compile.
  Write(Severity::kError, file, line, Structured(msg, err, kvs));
}

}  // namespace tarnix::log
