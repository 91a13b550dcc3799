// Test helper: a proto3 message type with a field of every kind that the JSON mapping treats
// apart: integers of each width, float, double, bool, string, bytes, an enum, a message, lists,
// maps with string, integer, bool and enum values, a oneof, a proto3 optional, a wrapper, and
// well-known types of other special forms (Timestamp, Value).
// Built at run time from its descriptor into a pool of its own, which lives until the process ends.
//
// Thread-safe: the type is built once, on first use; a failure to build it aborts.
#pragma once

#include <google/protobuf/message.h>

namespace tarnix::testsupport::gateway {

// An empty message of the type "gwread.Kinds"; New() gives messages of it.
const google::protobuf::Message& KindsPrototype();

}  // namespace tarnix::testsupport::gateway
