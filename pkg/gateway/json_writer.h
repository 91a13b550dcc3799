// The gateway's JSON form of response messages: the proto3 JSON mapping with every field written.
//
//  - fields in declaration order under their JSON names (`creationTimestamp`, `APIGroup`);
//  - fields at their default value are written too: 0, false, "", [], {};
//  - an unset singular message field is null; an unset oneof member is left out;
//  - map entries are written in key order (numeric order for integer keys);
//  - 64-bit integers are strings, enumerations are written by name (a number without a name as a
//    bare number), bytes in base64, NaN and infinities as "NaN", "Infinity", "-Infinity";
//  - the well-known types keep their special forms (wrappers, Timestamp, Duration, Struct, ...).
//
// Driven by the message's descriptor alone, so it serves any message of the pool. Stateless and
// safe to call from any number of threads at once.
#pragma once

#include <google/protobuf/message.h>

#include <string>
#include <string_view>

namespace tarnix::gateway {

// Appends the JSON form of msg to out.
void AppendMessageJson(const google::protobuf::Message& msg, std::string& out);

// The JSON form of msg.
std::string MessageToJson(const google::protobuf::Message& msg);

// True for the well-known types whose JSON form is not an object of their fields (wrappers,
// Timestamp, Duration, FieldMask, Struct, Value, ListValue, Any).
bool HasSpecialJsonForm(const google::protobuf::Descriptor* type);

// Appends s as a JSON string literal (quoted; bytes that are not valid UTF-8 become U+FFFD).
void AppendJsonString(std::string_view s, std::string& out);

}  // namespace tarnix::gateway
