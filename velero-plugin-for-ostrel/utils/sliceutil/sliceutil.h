// Small helpers on lists of texts.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::sliceutil {

// Whether `list` holds an entry exactly equal to `value`.
inline bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace ostrel::sliceutil
