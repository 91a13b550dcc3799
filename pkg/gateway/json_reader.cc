#include "pkg/gateway/json_reader.h"

#include <google/protobuf/util/json_util.h>

#include <string>

#include "pkg/util/statusor.h"

namespace tarnix::gateway {
namespace {

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool EndsScalar(char c) {
  return IsJsonSpace(c) || c == ',' || c == ']' || c == '}' || c == '[' || c == '{' || c == '"' || c == ':';
}

}  // namespace

size_t FirstJsonValueLength(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  if (i == text.size()) return 0;
  char c = text[i];
  if (c == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '{' || c == '[') {
    size_t depth = 0;
    for (; i < text.size(); ++i) {
      char d = text[i];
      if (d == '"') {
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        if (i >= text.size()) return std::string_view::npos;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // A bare scalar (number, true, false, null, or garbage the decoder will refuse).
  size_t start = i;
  while (i < text.size() && !EndsScalar(text[i])) ++i;
  return i == start ? i + 1 : i;
}

grpc::Status DecodeJsonBody(std::string_view body, google::protobuf::Message* msg) {
  size_t len = FirstJsonValueLength(body);
  if (len == 0) return grpc::Status::OK;
  if (len == std::string_view::npos) return InvalidArgumentError("unexpected EOF");
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  auto status =
      google::protobuf::util::JsonStringToMessage(google::protobuf::StringPiece(body.data(), len), msg, options);
  if (!status.ok()) {
    return InvalidArgumentError(std::string(status.message()));
  }
  return grpc::Status::OK;
}

}  // namespace tarnix::gateway
