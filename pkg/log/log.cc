#include "pkg/log/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace tarnix::log {
namespace {

std::atomic<int> g_verbosity{0};

const char* Basename(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

}  // namespace

int Verbosity() { return g_verbosity.load(std::memory_order_relaxed); }
void SetVerbosity(int level) { g_verbosity.store(level, std::memory_order_relaxed); }
bool VEnabled(int level) { return level <= Verbosity(); }

void Write(Severity severity, const char* file, int line, std::string_view message) {
  static constexpr char kLetters[] = {'I', 'W', 'E', 'F'};
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char header[128];
  int n = std::snprintf(header, sizeof(header), "%c%02d%02d %02d:%02d:%02d.%06ld %7d %s:%d] ",
                        kLetters[static_cast<int>(severity)], tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec, static_cast<long>(tv.tv_usec), static_cast<int>(getpid()), Basename(file), line);
  std::string out;
  out.reserve(static_cast<size_t>(n) + message.size() + 1);
  out.append(header, static_cast<size_t>(n));
  out.append(message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  // One write per line keeps lines of concurrent requests whole.
  size_t off = 0;
  while (off < out.size()) {
    ssize_t w = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  if (severity == Severity::kFatal) std::_Exit(255);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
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
std::string Structured(std::string_view msg, const std::string* err, KeyValues kvs) {
  std::string line = Quote(msg);
  if (err != nullptr) {
    line += " err=";
    line += Quote(*err);
  }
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
  std::string e(err);
  Write(Severity::kError, file, line, Structured(msg, &e, kvs));
}

void InfoS(const char* file, int line, std::string_view msg, KeyValues kvs) {
  Write(Severity::kInfo, file, line, Structured(msg, nullptr, kvs));
}

}  // namespace tarnix::log
