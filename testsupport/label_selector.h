// The text form of label and field selectors ("a=b,c in (d,e),!f") as the stand-ins parse and
// evaluate it.
//
// A Selector is a plain value; no locking is needed. Parse fails with code 3 (INVALID_ARGUMENT).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/kube/labels.h"
#include "pkg/util/statusor.h"

namespace tarnix::testsupport {

// A parsed text selector, as the stand-ins evaluate the label and field selectors of list requests.
class Selector {
 public:
  // Parses "k=v", "k==v", "k!=v", "k in (a,b)", "k notin (a,b)", "k", "!k", joined by ",".
  // Fails with code 3 on a syntax error.
  static StatusOr<Selector> Parse(std::string_view text);

  bool Matches(const std::map<std::string, std::string>& labels) const;
  bool empty() const { return requirements_.empty(); }
  const std::vector<kube::LabelSelectorRequirement>& requirements() const { return requirements_; }

  // Removes every requirement on the key and returns the values that "=" / "==" / "in" gave it.
  std::vector<std::string> Take(const std::string& key);

 private:
  std::vector<kube::LabelSelectorRequirement> requirements_;
};

}  // namespace tarnix::testsupport
