/*
 * Turns a path pattern into a flat list of segments plus an optional verb, then compares a
 * request's segments with that list one by one. Parse takes the verb off before it cuts the rest
 * at each "/", and Match strips the same suffix from the last request segment, so both sides
 * compare bare segments. The variable flag and the text together tell the three forms apart: a
 * literal, a named variable, and "*", which is a variable with empty text. Match's captures and
 * VariableNames both leave out the "*" form, so their entries line up by position.
 */
#include "pkg/gateway/path_template.h"

namespace tarnix::gateway {
namespace {

grpc::Status TemplateError(std::string_view tmpl, std::string_view why) {
  return InvalidArgumentError("invalid path template \"" + std::string(tmpl) + "\": " + std::string(why));
}

// at_start is true where a component must begin. There a dot or a digit is refused, so ".a",
// "a..b" and "a.1b" all fail.
bool IsFieldPath(std::string_view s) {
  if (s.empty()) return false;
  bool at_start = true;
  for (char c : s) {
    if (c == '.') {
      if (at_start) return false;
      at_start = true;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (!at_start && c >= '0' && c <= '9');
    if (!ok) return false;
    at_start = false;
  }
  // Still being at a start here means the text ended in a dot.
  return !at_start;
}

}  // namespace

StatusOr<PathTemplate> PathTemplate::Parse(std::string_view tmpl) {
  if (tmpl.empty() || tmpl.front() != '/') return TemplateError(tmpl, "must begin with \"/\"");
  PathTemplate out;
  out.text_ = std::string(tmpl);
  std::string_view rest = tmpl.substr(1);

  // The verb is a ":" after the last "/" that is not inside braces.
  size_t last_slash = rest.rfind('/');
  size_t last_start = last_slash == std::string_view::npos ? 0 : last_slash + 1;
  // Searching from the closing brace keeps a ":" inside the braces from being read as the verb.
  // For "clusters/{name}:pause" last_start is 9, close 14 and colon 15.
  size_t close = rest.find('}', last_start);
  size_t colon = rest.find(':', close == std::string_view::npos ? last_start : close);
  if (colon != std::string_view::npos) {
    out.verb_ = std::string(rest.substr(colon + 1));
    // The first colon starts the verb, so "a:b:c" gives the verb "b:c" and is refused.
    if (out.verb_.empty() || out.verb_.find_first_of("/{}:*") != std::string::npos) {
      return TemplateError(tmpl, "bad verb");
    }
    rest = rest.substr(0, colon);
  }

  size_t pos = 0;
  while (true) {
    size_t end = rest.find('/', pos);
    std::string_view seg = rest.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    Segment s;
    if (seg == "*") {
      s.variable = true;
    } else if (seg == "**") {
      return TemplateError(tmpl, "\"**\" is not supported");
    } else if (!seg.empty() && seg.front() == '{') {
      if (seg.back() != '}') return TemplateError(tmpl, "unterminated variable");
      std::string_view inner = seg.substr(1, seg.size() - 2);
      size_t eq = inner.find('=');
      if (eq != std::string_view::npos) {
        if (inner.substr(eq + 1) != "*") return TemplateError(tmpl, "multi-segment variables are not supported");
        inner = inner.substr(0, eq);
      }
      if (!IsFieldPath(inner)) return TemplateError(tmpl, "bad variable name");
      s.variable = true;
      s.text = std::string(inner);
    } else {
      // This refuses "/" alone, a doubled "/" and a trailing "/".
      if (seg.empty()) return TemplateError(tmpl, "empty segment");
      if (seg.find_first_of("{}*:") != std::string_view::npos) return TemplateError(tmpl, "bad literal segment");
      s.text = std::string(seg);
    }
    out.segments_.push_back(std::move(s));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

bool PathTemplate::Match(const std::vector<std::string_view>& segments, PathParams* params) const {
  if (segments.size() != segments_.size()) return false;
  // Parse stores at least one segment, so for a parsed template equal sizes mean that back() has
  // an element.
  std::string_view last = segments.back();
  if (!verb_.empty()) {
    // ":" + verb with at least one character before the colon.
    if (last.size() < verb_.size() + 2) return false;
    if (last.substr(last.size() - verb_.size()) != verb_) return false;
    if (last[last.size() - verb_.size() - 1] != ':') return false;
    last = last.substr(0, last.size() - verb_.size() - 1);
  }
  // Every literal is compared before params is touched, so a failed match leaves the caller's
  // params as they were.
  for (size_t i = 0; i < segments_.size(); ++i) {
    std::string_view seg = i + 1 == segments_.size() ? last : segments[i];
    if (!segments_[i].variable && seg != segments_[i].text) return false;
  }
  if (params != nullptr) {
    params->clear();
    for (size_t i = 0; i < segments_.size(); ++i) {
      if (!segments_[i].variable || segments_[i].text.empty()) continue;
      std::string_view seg = i + 1 == segments_.size() ? last : segments[i];
      params->emplace_back(segments_[i].text, std::string(seg));
    }
  }
  return true;
}

std::vector<std::string> PathTemplate::VariableNames() const {
  std::vector<std::string> names;
  for (const auto& s : segments_) {
    if (s.variable && !s.text.empty()) names.push_back(s.text);
  }
  return names;
}

// The views point into path, whose text must outlive them. The result has at least one element: an
// empty path gives {""}.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t pos = 0;
  while (true) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) {
      out.push_back(path.substr(pos));
      return out;
    }
    out.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
}

}  // namespace tarnix::gateway
