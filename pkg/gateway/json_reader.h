// Decoding of request bodies into request messages (the proto3 JSON mapping).
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <string_view>

namespace tarnix::gateway {

// Decodes the first JSON value of body into msg, which it replaces:
//  - an empty body, or one of white space only, is no error and leaves msg unchanged;
//  - only the first JSON value is read; whatever follows it is ignored;
//  - a value that begins but does not end fails with "unexpected EOF";
//  - fields may be named by their proto or their JSON name; unknown fields are ignored.
// Failures are code 3 (INVALID_ARGUMENT) with the decoder's text.
grpc::Status DecodeJsonBody(std::string_view body, google::protobuf::Message* msg);

// The length of the first JSON value at the start of text (after leading white space, which is
// counted), 0 when text holds only white space, or npos when the value does not end.
// Only strings and brackets are followed; the value's syntax is checked by the decoder.
size_t FirstJsonValueLength(std::string_view text);

}  // namespace tarnix::gateway
