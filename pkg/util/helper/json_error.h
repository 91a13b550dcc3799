// The text of a JSON library error as a caller may see it: nlohmann-json's own tag
// ("[json.exception.type_error.302] ") taken off, the library's words kept ("type must be string,
// but is number"). Callers put in front which object could not be read. Pure; safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tarnix::util::helper {

inline std::string JsonErrorText(const nlohmann::json::exception& error) {
  std::string_view text = error.what();
  if (!text.empty() && text.front() == '[') {
    std::size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace tarnix::util::helper
