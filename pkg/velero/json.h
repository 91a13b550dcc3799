// Reading and writing the Velero records of pkg/velero/types.h as JSON text.
//
//   DecodeJSON<T>(text)   fills a new, empty T from one JSON object. Unknown keys are ignored and
//                         null reads like an absent key (of a key given twice, the last counts).
//                         Empty text, malformed JSON, text after the value, a top-level value that
//                         is not an object (or null), and a value of the wrong type for a known key
//                         are errors: code 2 (UNKNOWN) with a text that names the problem (and the
//                         key path, for a type mismatch). It reads the text straight into the record
//                         (json_decode.cc); only a text it refuses goes through DecodeJSONTree, which
//                         gives the error (or, should the two ever disagree, the value).
//   DecodeJSONTree<T>(text)
//                         the same through a whole nlohmann-json tree: the reference the fast reader
//                         is tested against, and the reader of the error texts.
//   StructToString(v)     the JSON text of v, compact, keys in alphabetical order, empty values
//                         left out. Never fails: text that is not valid UTF-8 is written with
//                         U+FFFD in place of the bad bytes.
//
// T is one of the top-level records: Backup, Restore, Schedule, BackupStorageLocation,
// DeleteBackupRequest, VolumeSnapshotClass and their lists. All are pure functions, safe from any
// thread (DecodeJSON keeps one parser and one text buffer per thread).
#pragma once

#include "pkg/util/helper/json_error.h"
#include "pkg/util/statusor.h"
#include "pkg/velero/types.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tarnix::velero {

// The text of a JSON library error without its "[json.exception...] " tag.
using ::tarnix::util::helper::JsonErrorText;

// Parses `text` into a JSON object (or null); the errors of DecodeJSON.
StatusOr<nlohmann::json> ParseJSONObject(std::string_view text);

template <typename T>
StatusOr<T> DecodeJSONTree(std::string_view text) {
  TARNIX_ASSIGN_OR_RETURN(nlohmann::json parsed, ParseJSONObject(text));
  T value{};
  if (parsed.is_null()) return value;
  try {
    from_json(parsed, value);
  } catch (const nlohmann::json::exception& error) {
    return UnknownError("decode JSON: " + JsonErrorText(error));
  }
  return value;
}

// Defined for the top-level records named above. The std::string overload reads in place when the
// string's spare capacity holds the reader's padding; otherwise the text is copied into a buffer of
// the calling thread.
template <typename T>
StatusOr<T> DecodeJSON(std::string_view text);
template <typename T>
StatusOr<T> DecodeJSON(const std::string& text);
template <typename T>
StatusOr<T> DecodeJSON(const char* text) {
  return DecodeJSON<T>(std::string_view(text));
}

// Decodes into `out`, which must be empty (T{}): a list decodes its items in place. Same rules and
// errors as DecodeJSON; `out` is unspecified after an error.
template <typename T>
grpc::Status DecodeJSONInto(std::string_view text, T& out);
template <typename T>
grpc::Status DecodeJSONInto(const std::string& text, T& out);

template <typename T>
std::string StructToString(const T& value) {
  nlohmann::json json;
  to_json(json, value);
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tarnix::velero
