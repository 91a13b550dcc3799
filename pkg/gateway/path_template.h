// Path templates of HTTP rules ("/apis/tarnix.io/v1alpha1/clusters/{cluster}/schedules/{name}:pause")
// and their matching against the segments of a request path.
//
// Supported syntax: literal segments, "{field.path}" (or "{field.path=*}") variables that take one
// whole segment, "*" for an anonymous segment, and one optional ":verb" after the last segment.
// Multi-segment forms ("**", "{x=a/*}") are refused when the template is parsed.
//
// A PathTemplate is immutable once parsed and safe to share between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/util/statusor.h"

namespace tarnix::gateway {

// Captured path parameters in template order: (field path, text).
using PathParams = std::vector<std::pair<std::string, std::string>>;

class PathTemplate {
 public:
  struct Segment {
    bool variable = false;
    std::string text;  // the literal, or the variable's field path ("" for "*")
  };

  // Parses a template; errors are code 3 with a text that names the template.
  static StatusOr<PathTemplate> Parse(std::string_view tmpl);

  // Matches the segments of a percent-decoded path (split at every "/" after the leading one).
  // The segment count must equal the template's; literals match exactly (case matters); a
  // variable takes its whole segment, which may be empty. With a verb, the last segment must end
  // in ":" + verb with at least one character before that colon, and the variable there takes the
  // segment without the suffix; without a verb the last segment is taken whole, colons included.
  // On a match, params (if not null) receives the captures in template order.
  bool Match(const std::vector<std::string_view>& segments, PathParams* params) const;

  const std::string& text() const { return text_; }
  const std::string& verb() const { return verb_; }
  const std::vector<Segment>& segments() const { return segments_; }
  // The field paths of the named variables, in template order.
  std::vector<std::string> VariableNames() const;

 private:
  std::string text_;
  std::vector<Segment> segments_;
  std::string verb_;
};

// Splits a request path as the gateway does: the leading "/" dropped, the rest split at every "/".
// "/a/b/" gives {"a", "b", ""}; "/" gives {""}.
std::vector<std::string_view> SplitPath(std::string_view path);

}  // namespace tarnix::gateway
