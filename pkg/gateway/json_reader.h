// Decoding of request bodies into request messages: the proto3 JSON mapping, read strictly.
//
// The body is JSON as RFC 8259 defines it (double-quoted strings and keys, no trailing commas, no
// raw control characters in strings, valid UTF-8), and it holds the message as the proto3 JSON
// mapping writes it:
//  - fields by their proto or their JSON name; unknown fields are ignored (their values are still
//    checked as JSON), an empty name is refused; a field given twice, under either name, or two
//    members of one oneof, fail;
//  - null leaves a field unset (and sets google.protobuf.Value and NullValue to null); null inside
//    a list or as a map value fails, and so does null for a list of Value or NullValue (which
//    readers take differently);
//  - 64-bit integers as a JSON string or number, exactly; 32-bit integers as a number or a string;
//    a number with a fraction or an exponent is taken when it is integral (and within 2^53);
//  - floats and doubles as numbers or strings, with "NaN", "Infinity" and "-Infinity";
//  - bools as true and false only; strings as strings only; bytes as standard or URL-safe Base64;
//  - enums by name or number; a name the enum does not declare is ignored like an unknown field;
//  - repeated fields as lists, maps as objects whose keys convert to the key type ("true" and
//    "false" for bool keys, decimal digits for integer keys); a key given twice fails;
//  - wrappers as their bare value; the other well-known types (Timestamp, Duration, Struct, Any,
//    ...) are checked as JSON here and read by protobuf's own JSON parser;
//  - objects and lists nest at most 100 levels deep.
//
// Stateless apart from per-type tables built once (as the JSON writer keeps them) and the calling
// thread's parser: safe to call from any number of threads at once.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <string_view>

namespace tarnix::gateway {

// Decodes the first JSON value of body into msg, which it replaces:
//  - an empty body, or one of white space only, is no error and leaves msg unchanged;
//  - only the first JSON value is read; whatever follows it is ignored;
//  - a value that begins but does not end fails with "unexpected EOF".
// Every failure is code 3 (INVALID_ARGUMENT) with a text that says what is wrong and where: the byte
// offset for what is not JSON ("invalid JSON at byte 7: unexpected '}'"), the field for what the
// mapping refuses ("field backup.spec.snapshotVolumes: expected true or false, got a string").
// After a failure msg holds an unspecified part of the body.
grpc::Status DecodeJsonBody(std::string_view body, google::protobuf::Message* msg);

// The length of the first JSON value at the start of text (after leading white space, which is
// counted), 0 when text holds only white space, or npos when the value does not end. Strings (in
// double quotes) and brackets are followed; a closing bracket that does not match ends the value,
// which the decoder then refuses.
size_t FirstJsonValueLength(std::string_view text);

}  // namespace tarnix::gateway
