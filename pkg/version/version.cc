/*
 * Builds a record describing this binary and renders it as one line of text. Build-supplied macros
 * provide the version, commit, tree state and date, while the compiler's predefined macros provide
 * the toolchain and architecture. Get() gathers these into an Info, and Info::String() quotes each
 * value through AppendQuoted.
 */
#include "pkg/version/version.h"

#include <cstdio>
#include <string_view>

#include <absl/strings/str_join.h>

#ifndef TARNIX_GIT_VERSION
#define TARNIX_GIT_VERSION "v0.0.0-master"
#endif
#ifndef TARNIX_GIT_COMMIT
#define TARNIX_GIT_COMMIT "unknown"
#endif
#ifndef TARNIX_GIT_TREE_STATE
#define TARNIX_GIT_TREE_STATE "unknown"
#endif
#ifndef TARNIX_BUILD_DATE
#define TARNIX_BUILD_DATE "unknown"
#endif

namespace tarnix::version {
namespace {

// Covers a macro that is defined but expands to "", which the #ifndef defaults above do not catch.
// The result views one of the arguments, so it must not outlive them.
std::string_view OrDefault(std::string_view value, std::string_view fallback) {
  return value.empty() ? fallback : value;
}

// Double-quoted with backslash escapes for quotes, backslashes and control characters.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // Unsigned matters: with a signed char, bytes from 0x80 up would compare below 0x20 and be
  // escaped, whereas here UTF-8 passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          // Byte 0x1b becomes \x1b: four characters plus the terminator, which fits buf.
          std::snprintf(buf, sizeof(buf), "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

const char* Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

}  // namespace

Info Get() {
  Info info;
  info.GitVersion = OrDefault(TARNIX_GIT_VERSION, "v0.0.0-master");
  info.GitCommit = OrDefault(TARNIX_GIT_COMMIT, "unknown");
  info.GitTreeState = OrDefault(TARNIX_GIT_TREE_STATE, "unknown");
  info.BuildDate = OrDefault(TARNIX_BUILD_DATE, "unknown");
#if defined(__clang__)
  // Clang also defines __GNUC__, so its branch has to come before the GCC one.
  info.ToolchainVersion = "clang " __clang_version__;
  info.Compiler = "clang++";
#elif defined(__GNUC__)
  info.ToolchainVersion = "gcc " __VERSION__;
  info.Compiler = "g++";
#else
  info.ToolchainVersion = "unknown";
  info.Compiler = "unknown";
#endif
  info.Platform = std::string("linux/") + Arch();
  return info;
}

std::string Info::String() const {
  std::string out = "version.Info{";
  // Array order is output order; the pointers avoid copying the strings.
  const std::pair<const char*, const std::string*> fields[] = {
      {"GitVersion", &GitVersion},
      {"GitCommit", &GitCommit},
      {"GitTreeState", &GitTreeState},
      {"BuildDate", &BuildDate},
      {"ToolchainVersion", &ToolchainVersion},
      {"Compiler", &Compiler},
      {"Platform", &Platform},
  };
  out += absl::StrJoin(fields, ", ", [](std::string* text, const auto& field) {
    text->append(field.first);
    text->push_back(':');
    AppendQuoted(*text, *field.second);
  });
  out.push_back('}');
  return out;
}

}  // namespace tarnix::version
