/*
 * Turns a descriptor written as protobuf text into a message type at run time, without generated
 * code for it. The text is parsed to a FileDescriptorProto, built in a pool that rests on the
 * generated one, and handed to a dynamic factory, whose prototype is kept in a static. Each stage
 * needs the one before it, and a failed parse or build ends the process, so KindsPrototype has no
 * error to report.
 */
#include "testsupport/gateway/kinds_message.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include <cstdlib>

namespace tarnix::testsupport::gateway {
namespace {

// A map field is spelt out here in its full form: a repeated message field whose type is a nested
// entry with key = 1, value = 2 and map_entry set. The entry's name must follow from the field's,
// so "int_map" needs "IntMapEntry", or BuildFile rejects the file. A proto3 optional likewise
// needs a oneof of its own: "opt" points to index 1, "_opt", which has to come after the real
// oneof "choice" at index 0. An enum's first value must be 0 in proto3, as RED is.
constexpr char kKindsFile[] = R"pb(
  name: "gwread/kinds.proto"
  package: "gwread"
  syntax: "proto3"
  dependency: "google/protobuf/wrappers.proto"
  dependency: "google/protobuf/timestamp.proto"
  dependency: "google/protobuf/struct.proto"
  enum_type {
    name: "Color"
    value { name: "RED" number: 0 }
    value { name: "GREEN" number: 1 }
  }
  message_type {
    name: "Kinds"
    field { name: "i32" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
    field { name: "u32" number: 2 label: LABEL_OPTIONAL type: TYPE_UINT32 }
    field { name: "i64" number: 3 label: LABEL_OPTIONAL type: TYPE_INT64 }
    field { name: "u64" number: 4 label: LABEL_OPTIONAL type: TYPE_UINT64 }
    field { name: "f" number: 5 label: LABEL_OPTIONAL type: TYPE_FLOAT }
    field { name: "d" number: 6 label: LABEL_OPTIONAL type: TYPE_DOUBLE }
    field { name: "flag" number: 7 label: LABEL_OPTIONAL type: TYPE_BOOL }
    field { name: "text" number: 8 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "raw" number: 9 label: LABEL_OPTIONAL type: TYPE_BYTES }
    field { name: "color" number: 10 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".gwread.Color" }
    field { name: "child" number: 11 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".gwread.Kinds" }
    field { name: "children" number: 12 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".gwread.Kinds" }
    field { name: "data" number: 13 label: LABEL_REPEATED type: TYPE_STRING }
    field { name: "i64s" number: 14 label: LABEL_REPEATED type: TYPE_INT64 }
    field { name: "colors" number: 15 label: LABEL_REPEATED type: TYPE_ENUM type_name: ".gwread.Color" }
    field { name: "labels" number: 16 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".gwread.Kinds.LabelsEntry" }
    field { name: "int_map" number: 17 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".gwread.Kinds.IntMapEntry" }
    field {
      name: "bool_map"
      number: 18
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".gwread.Kinds.BoolMapEntry"
    }
    field {
      name: "color_map"
      number: 19
      label: LABEL_REPEATED
      type: TYPE_MESSAGE
      type_name: ".gwread.Kinds.ColorMapEntry"
    }
    field { name: "a" number: 20 label: LABEL_OPTIONAL type: TYPE_STRING oneof_index: 0 }
    field { name: "c" number: 21 label: LABEL_OPTIONAL type: TYPE_INT64 oneof_index: 0 }
    field { name: "opt" number: 22 label: LABEL_OPTIONAL type: TYPE_INT32 oneof_index: 1 proto3_optional: true }
    field {
      name: "wrapped"
      number: 23
      label: LABEL_OPTIONAL
      type: TYPE_MESSAGE
      type_name: ".google.protobuf.Int64Value"
    }
    field { name: "APIGroup" number: 24 label: LABEL_OPTIONAL type: TYPE_STRING }
    field { name: "s32" number: 25 label: LABEL_OPTIONAL type: TYPE_SINT32 }
    field { name: "fx64" number: 26 label: LABEL_OPTIONAL type: TYPE_FIXED64 }
    field { name: "when" number: 27 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".google.protobuf.Timestamp" }
    field { name: "value" number: 28 label: LABEL_OPTIONAL type: TYPE_MESSAGE type_name: ".google.protobuf.Value" }
    field { name: "values" number: 29 label: LABEL_REPEATED type: TYPE_MESSAGE type_name: ".google.protobuf.Value" }
    field { name: "doubles" number: 30 label: LABEL_REPEATED type: TYPE_DOUBLE }
    nested_type {
      name: "LabelsEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
      options { map_entry: true }
    }
    nested_type {
      name: "IntMapEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_INT32 }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_STRING }
      options { map_entry: true }
    }
    nested_type {
      name: "BoolMapEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_BOOL }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_INT32 }
      options { map_entry: true }
    }
    nested_type {
      name: "ColorMapEntry"
      field { name: "key" number: 1 label: LABEL_OPTIONAL type: TYPE_STRING }
      field { name: "value" number: 2 label: LABEL_OPTIONAL type: TYPE_ENUM type_name: ".gwread.Color" }
      options { map_entry: true }
    }
    oneof_decl { name: "choice" }
    oneof_decl { name: "_opt" }
  }
)pb";

}  // namespace

// The static is initialised once even when several threads call first; the others wait for the
// lambda to return. It holds a plain pointer, so nothing is destroyed at exit while other statics
// might still use the type.
const google::protobuf::Message& KindsPrototype() {
  static const google::protobuf::Message* prototype = [] {
    google::protobuf::FileDescriptorProto file;
    if (!google::protobuf::TextFormat::ParseFromString(kKindsFile, &file)) std::abort();
    // The well-known types it uses, in the generated pool.
    google::protobuf::Int64Value::descriptor();
    // BuildFile finds the three dependencies by file name, and these calls make sure that the
    // generated code which registers them is linked in. Value stands for struct.proto.
    google::protobuf::Timestamp::descriptor();
    google::protobuf::Value::descriptor();
    auto* pool = new google::protobuf::DescriptorPool(google::protobuf::DescriptorPool::generated_pool());
    if (pool->BuildFile(file) == nullptr) std::abort();
    // The factory owns the prototype and must outlive the messages made from it, so it is not
    // freed. It does not delegate to the generated factory, so the Timestamp and Value submessages
    // are dynamic too: read them by reflection, not by a cast to the generated class.
    auto* factory = new google::protobuf::DynamicMessageFactory(pool);
    return factory->GetPrototype(pool->FindMessageTypeByName("gwread.Kinds"));
  }();
  return *prototype;
}

}  // namespace tarnix::testsupport::gateway
