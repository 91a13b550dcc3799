// Reading and writing the Velero records of pkg/velero/types.h as JSON text.
//
//   DecodeJSON<T>(text)   fills a new, empty T from one JSON object. Unknown keys are ignored and
//                         null reads like an absent key. Empty text, malformed JSON, text after the
//                         value, a top-level value that is not an object (or null), and a value of
//                         the wrong type for a known key are errors: code 2 (UNKNOWN) with a text
//                         that names the problem (and the key path, for a type mismatch).
//   StructToString(v)     the JSON text of v, compact, keys in alphabetical order, empty values
//                         left out. Never fails: text that is not valid UTF-8 is written with
//                         U+FFFD in place of the bad bytes.
//
// Both are pure functions, safe from any thread.
#pragma once

#include "pkg/util/statusor.h"
#include "pkg/velero/types.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tarnix::velero {

// The text of a JSON library error without its "[json.exception...] " tag.
std::string JsonErrorText(const nlohmann::json::exception& error);

// Parses `text` into a JSON object (or null); the errors of DecodeJSON.
StatusOr<nlohmann::json> ParseJSONObject(std::string_view text);

template <typename T>
StatusOr<T> DecodeJSON(std::string_view text) {
  StatusOr<nlohmann::json> parsed = ParseJSONObject(text);
  if (!parsed.ok()) return parsed.status();
  T value{};
  if (parsed->is_null()) return value;
  try {
    from_json(*parsed, value);
  } catch (const nlohmann::json::exception& error) {
    return UnknownError("decode JSON: " + JsonErrorText(error));
  }
  return value;
}

template <typename T>
std::string StructToString(const T& value) {
  nlohmann::json json;
  to_json(json, value);
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarnix::velero
